// The layer decoders on hand-built decoder states.
//
// A reference encoder written pixel by pixel from the template tables (no
// shift registers) codes small images through the project's arithmetic
// encoder; a small stand-in for the stripe-data parser feeds the stream to
// decSingleLayer or decMultiLayer in pieces split anywhere, ends stripes the
// way the parser does, and the decoded layers must equal the images.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoder/arith_decoder.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"
#include "decoder_test_util.h"
#include "host/host_api.h"
#include "pscd_writer.h"
#include "tables/prediction_table.h"
#include "tables/reduction_table.h"

namespace {

// Bits of the options byte. The reference encoder and the decoder state both take them from
// StreamSpec::options, so the two sides of a test agree on the coding.
enum : uint8_t {
    LRLTWO = 0x40,
    VLENGTH = 0x20,
    TPDON = 0x10,
    TPBON = 0x08,
    DPON = 0x04,
};

// ---- Images, one byte per pixel -------------------------------------------

struct Bitmap {
    // Pixels are 0 for white and 1 for black. The encoder ORs them straight into context numbers,
    // so no other value may be stored.
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    Bitmap() = default;
    Bitmap(uint32_t width, uint32_t height) : w(width), h(height), px(size_t(width) * height, 0) {}
    // Everything outside the image reads as white. The templates can therefore reach past the
    // left, right and top edges without special cases. Coordinates are signed so that x - 1 at x =
    // 0 gives -1 and does not wrap.
    int at(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) return 0;
        return px[size_t(y) * w + size_t(x)];
    }
    // Unlike at(), this has no range check; callers clip first.
    void set(int64_t x, int64_t y, int v) { px[size_t(y) * w + size_t(x)] = uint8_t(v); }
    uint32_t rowBytes() const { return (w + 7) / 8; }
    // The leftmost pixel goes into the highest bit and the unused bits of the last byte stay 0.
    // Ten black pixels give FF C0. Comparisons with decoder output are byte by byte, so those
    // padding bits count too.
    std::vector<uint8_t> packedRow(uint32_t y) const {
        std::vector<uint8_t> row(rowBytes(), 0);
        for (uint32_t x = 0; x < w; ++x)
            if (at(x, y)) row[x >> 3] |= uint8_t(0x80u >> (x & 7));
        return row;
    }
};

// Rectangles of black and white over a white page, with sparse noise; some
// rows are repeated so that lines are typical.
Bitmap blobs(uint32_t w, uint32_t h, uint32_t seed, double noise) {
    // A fixed seed repeats the same image from run to run with one standard library. The real
    // distribution used below may differ between libraries, which does no harm: the expected image
    // and the stream come from the same run.
    std::mt19937 rng(seed);
    Bitmap b(w, h);
    // 37 x 11 is 407 pixels, so 2 + 1 = 3 rectangles.
    const uint32_t count = 2 + (w * h) / 300;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t x0 = uint32_t(rng() % w), y0 = uint32_t(rng() % h);
        // x1 and y1 are exclusive. The inner + 1 keeps the modulus above zero for width 1, the
        // outer one makes the rectangle at least one pixel wide, and min() clips it so that set()
        // stays inside the image.
        const uint32_t x1 = std::min<uint32_t>(w, x0 + 1 + uint32_t(rng() % (w / 2 + 1)));
        const uint32_t y1 = std::min<uint32_t>(h, y0 + 1 + uint32_t(rng() % (h / 3 + 1)));
        // Two rectangles in three are black on average; the white ones cut holes into those drawn
        // before.
        const int v = int(rng() % 3 != 0);
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) b.set(x, y, v);
    }
    std::uniform_real_distribution<double> u(0, 1);
    for (uint32_t y = 0; y < h; ++y) {
        // About one row in four copies the finished row above, noise included, and skips its own
        // noise. With noise added afterwards the two rows would differ and the line would no
        // longer be typical.
        if (y > 0 && rng() % 4 == 0) {
            for (uint32_t x = 0; x < w; ++x) b.set(x, y, b.at(x, y - 1));
            continue;
        }
        for (uint32_t x = 0; x < w; ++x)
            if (u(rng) < noise) b.set(x, y, 1 - b.at(x, y));
    }
    return b;
}

// A white page with small marks and a few rules, as text leaves it: long
// white runs in every layer, each ended by a mark somewhere along it.
Bitmap sparse(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Bitmap b(w, h);
    // 611 x 40 pixels give 1 + 24440 / 700 = 35 marks of at most 5 x 4 pixels, so most of the page
    // stays white.
    const uint32_t marks = 1 + (w * h) / 700;
    for (uint32_t k = 0; k < marks; ++k) {
        const uint32_t x0 = uint32_t(rng() % w), y0 = uint32_t(rng() % h);
        const uint32_t x1 = std::min<uint32_t>(w, x0 + 1 + uint32_t(rng() % 5));
        const uint32_t y1 = std::min<uint32_t>(h, y0 + 1 + uint32_t(rng() % 4));
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) b.set(x, y, 1);
    }
    // A horizontal rule at rows 7, 26, 45 and so on, at least 40 pixels long unless the right edge
    // cuts it short.
    for (uint32_t y = 7; y < h; y += 19) {
        const uint32_t x0 = uint32_t(rng() % w), x1 = std::min<uint32_t>(w, x0 + 40 + uint32_t(rng() % w));
        for (uint32_t x = x0; x < x1; ++x) b.set(x, y, 1);
    }
    return b;
}

// Halving with the reduction table, pixel by pixel from its index layout.
Bitmap reduce(const Bitmap& hi) {
    // Odd sizes round up: 23 x 17 becomes 12 x 9. The missing column or row reads as white through
    // at().
    Bitmap lo((hi.w + 1) / 2, (hi.h + 1) / 2);
    for (uint32_t i = 0; i < lo.h; ++i)
        for (uint32_t x = 0; x < lo.w; ++x) {
            // (c, r) is the upper left pixel of the 2 x 2 block that becomes low pixel (x, i).
            // Bits 0 to 8 are the 3 x 3 high pixels around it, with (c, r) itself in bit 4.
            const int64_t c = 2 * int64_t(x), r = 2 * int64_t(i);
            uint32_t index = 0;
            index |= uint32_t(hi.at(c + 1, r + 1)) << 0 | uint32_t(hi.at(c, r + 1)) << 1 |
                     uint32_t(hi.at(c - 1, r + 1)) << 2;
            index |= uint32_t(hi.at(c + 1, r)) << 3 | uint32_t(hi.at(c, r)) << 4 |
                     uint32_t(hi.at(c - 1, r)) << 5;
            index |= uint32_t(hi.at(c + 1, r - 1)) << 6 | uint32_t(hi.at(c, r - 1)) << 7 |
                     uint32_t(hi.at(c - 1, r - 1)) << 8;
            // Bits 9 to 11 are low pixels decided earlier: left, above, and above left. The loops
            // must therefore run row by row from left to right.
            index |= uint32_t(lo.at(int64_t(x) - 1, i)) << 9 | uint32_t(lo.at(x, int64_t(i) - 1)) << 10 |
                     uint32_t(lo.at(int64_t(x) - 1, int64_t(i) - 1)) << 11;
            lo.set(x, i, jbigReductionTable[index]);
        }
    return lo;
}

// ---- What a stream holds ----------------------------------------------------

struct AtChange {
    // The line counts from the top of the stripe, at the layer's own resolution. The new offset
    // holds from that line until another change or a fresh stripe; tx = 0 puts the AT pixel back
    // in its usual place.
    uint32_t layer, stripe, line;
    int32_t tx;
};

// L0 counts lines of the lowest layer, so a stripe of layer d has L0 << d lines. Entries in `at`
// are written in vector order and should be listed by rising line within a stripe.
struct StreamSpec {
    uint32_t D = 0;
    uint32_t L0 = 4;
    uint8_t options = 0;
    std::vector<AtChange> at;
    std::set<std::pair<uint32_t, uint32_t>> sdrst;  // (layer, stripe) ending with SDRST
    bool isSdrst(uint32_t d, uint32_t s) const { return sdrst.count({d, s}) != 0; }
};

// Divides by 2^n and rounds up: 23 with n = 1 gives 24 >> 1 = 12.
uint32_t ceilShift(uint32_t x, uint32_t n) { return (x + (1u << n) - 1) >> n; }

// Every layer has the same number of stripes, so the lowest one settles it. For yd = 17, D = 1 and
// L0 = 3 there are 9 low lines and (9 + 2) / 3 = 3 stripes.
uint32_t stripeCountOf(const StreamSpec& spec, uint32_t yd) {
    const uint32_t lowest = ceilShift(yd, spec.D);
    return (lowest + spec.L0 - 1) / spec.L0;
}

// ---- Reference encoder -------------------------------------------------------

// What the last encodeStream settled by prediction, so that tests can make
// sure typical and deterministic prediction really took part.
struct EncodeStats {
    size_t tpSkipped = 0;
    size_t dpSettled = 0;
};
// encodeStream clears this and encodeDifferentialStripe adds to it, so it must be read before the
// next encodeStream call.
EncodeStats lastStats;

// Coder state that passes from stripe to stripe of one layer and returns to these defaults at a
// fresh stripe. It starts as "not typical", which is why a typical first line is coded as a
// change.
struct Coding {
    int32_t tx = 0;
    int typical = 1;  // LNTP, or the pair's flag (0 = typical)
};

// Writes all moves of the stripe before its first coded pixel, whatever line they are for. applyAt
// puts them into effect when that line is reached.
void writeAtMoves(PscdWriter& w, const StreamSpec& spec, uint32_t d, uint32_t s) {
    for (const AtChange& a : spec.at)
        if (a.layer == d && a.stripe == s) w.atMove(a.line, a.tx);
}

void applyAt(const StreamSpec& spec, uint32_t d, uint32_t s, uint32_t i, Coding& c) {
    for (const AtChange& a : spec.at)
        if (a.layer == d && a.stripe == s && a.line == i) c.tx = a.tx;
}

void encodeLowestStripe(PscdWriter& w, const Bitmap& img, const StreamSpec& spec, uint32_t s,
                        bool fresh, Coding& c) {
    const bool twoLine = (spec.options & LRLTWO) != 0;
    // The last stripe takes what is left: 11 lines with L0 = 4 split into 4, 4 and 3.
    const uint32_t y0 = s * spec.L0;
    const uint32_t n = std::min(spec.L0, img.h - y0);
    if (fresh) c = Coding{};
    // Lines above a fresh stripe read as white.
    auto P = [&](int64_t x, int64_t y) { return (fresh && y < int64_t(y0)) ? 0 : img.at(x, y); };
    writeAtMoves(w, spec, 0, s);
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t y = y0 + i;
        applyAt(spec, 0, s, i, c);
        if (spec.options & TPBON) {
            bool typical = true;
            // The comparison goes through P, so the first line of a fresh stripe is typical only
            // if it is all white.
            for (uint32_t x = 0; x < img.w; ++x) typical = typical && P(x, y) == P(x, y - 1);
            const int lntp = typical ? 0 : 1;
            // SLNTP says whether the state stayed the same: 1 if LNTP equals the previous line's
            // value, 0 if it changed. Starting from 1, a run of typical lines codes 0, 1, 1 and so
            // on.
            const int slntp = lntp == 1 ? c.typical : 1 - c.typical;
            // The decision is coded in a fixed context that depends on the template. These numbers
            // must match the decoder's, or everything after the first line goes wrong.
            w.encode(twoLine ? 0x195 : 0x0E5, uint32_t(slntp));
            c.typical = lntp;
            // A typical line has no pixel decisions; the decoder repeats the line above.
            if (typical) continue;
        }
        for (int64_t x = 0; x < int64_t(img.w); ++x) {
            uint32_t cx;
            if (twoLine) {
                // tx = 0 takes the usual place, two to the right on the line above. Any other tx
                // takes the pixel that many columns back on the current line, which the decoder
                // already knows.
                const int a = c.tx == 0 ? P(x + 2, y - 1) : P(x - c.tx, y);
                // Bits 0 to 3 are the four pixels to the left, bit 4 the AT pixel, and bits 5 to 9
                // the line above from x + 1 back to x - 3.
                cx = P(x - 1, y) | P(x - 2, y) << 1 | P(x - 3, y) << 2 | P(x - 4, y) << 3 | a << 4 |
                     P(x + 1, y - 1) << 5 | P(x, y - 1) << 6 | P(x - 1, y - 1) << 7 |
                     P(x - 2, y - 1) << 8 | P(x - 3, y - 1) << 9;
            } else {
                const int a = c.tx == 0 ? P(x + 2, y - 1) : P(x - c.tx, y);
                // Bits 0 and 1 are the pixels to the left, bit 2 the AT pixel, bits 3 to 6 the
                // line above, and bits 7 to 9 the line two above. Both templates use ten bits, but
                // the AT pixel sits in a different one.
                cx = P(x - 1, y) | P(x - 2, y) << 1 | a << 2 | P(x + 1, y - 1) << 3 |
                     P(x, y - 1) << 4 | P(x - 1, y - 1) << 5 | P(x - 2, y - 1) << 6 |
                     P(x + 1, y - 2) << 7 | P(x, y - 2) << 8 | P(x - 1, y - 2) << 9;
            }
            w.encode(cx, uint32_t(P(x, y)));
        }
    }
}

// Codes one stripe of a differential layer. Pixels that deterministic
// prediction settles take the predicted value in hi, so that hi ends up as
// what a decoder must produce.
void encodeDifferentialStripe(PscdWriter& w, Bitmap& hi, const Bitmap& lo, const StreamSpec& spec,
                              uint32_t d, uint32_t s, bool fresh, Coding& c) {
    // With L0 = 3 and d = 1 a stripe has 6 lines, so a 17-line layer splits into 6, 6 and 5.
    const uint32_t per = spec.L0 << d;
    const uint32_t y0 = s * per;
    const uint32_t n = std::min(per, hi.h - y0);
    if (fresh) c = Coding{};
    auto H = [&](int64_t x, int64_t y) { return (fresh && y < int64_t(y0)) ? 0 : hi.at(x, y); };
    // Lower pixel at column xl, row yl + r (r = -1, 0, 1) for stripe line i.
    auto L = [&](int64_t xl, uint32_t i, int r) {
        const int64_t y = int64_t(y0) + i;
        const int64_t yl = y >> 1;
        // From the stripe's second line pair on, the low row above lies inside the stripe. For the
        // first pair it is in the stripe before, and reads as white at the top of the image or in
        // a fresh stripe.
        if (r < 0) return (i > 1 || (y > 1 && !fresh)) ? lo.at(xl, yl - 1) : 0;
        if (r > 0) {
            const bool lastPair = (i >> 1) + 1 >= per / 2;
            if (!lastPair && yl + 1 < int64_t(lo.h)) return lo.at(xl, yl + 1);
        }
        return lo.at(xl, yl);
    };
    auto uniform = [&](int64_t xl, uint32_t i, int* value) {
        // Adds up the 3 x 3 low pixels around (xl, row). A sum of 0 or 9 means they all agree, and
        // *value is then that colour; with any other sum *value means nothing.
        int sum = 0;
        for (int r = -1; r <= 1; ++r)
            for (int k = -1; k <= 1; ++k) sum += L(xl + k, i, r);
        *value = sum == 9 ? 1 : 0;
        return sum == 0 || sum == 9;
    };
    writeAtMoves(w, spec, d, s);
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t y = y0 + i;
        applyAt(spec, d, s, i, c);
        // One flag covers two high lines, the pair that shares a low row. It is coded ahead of the
        // pair's first pixel, so the search looks one line forward; in a layer of odd height the
        // last pair has a single line.
        if ((spec.options & TPDON) && (i & 1) == 0) {
            bool typical = true;
            for (uint32_t k = i; k < std::min(i + 2, n); ++k)
                for (int64_t x = 0; x < int64_t(hi.w); ++x) {
                    int v;
                    // One high pixel that differs from its uniform low surroundings makes the
                    // whole pair untypical.
                    if (uniform(x >> 1, k, &v) && H(x, y0 + k) != v) typical = false;
                }
            // Coded as it is, unlike SLNTP in the lowest layer, which codes the change against the
            // previous line.
            c.typical = typical ? 0 : 1;
            w.encode(0xC3F, uint32_t(c.typical));
        }
        for (int64_t x = 0; x < int64_t(hi.w); ++x) {
            const int64_t xl = x >> 1;
            int v;
            // Must come before deterministic prediction. The flag has shown that hi already holds
            // v here, so nothing is written or coded, and later DP writes cannot upset the flag
            // because they touch only pixels that are not uniform.
            if ((spec.options & TPDON) && c.typical == 0 && uniform(xl, i, &v)) {
                ++lastStats.tpSkipped;
                continue;
            }
            if (spec.options & DPON) {
                // Bits 0 to 4 are shared by all phases: four low pixels and the high pixel to the
                // left. The parities of y and x then choose a phase, which adds high pixels for 8,
                // 9, 11 or 12 index bits in all.
                uint32_t idx = L(xl, i, -1) | L(xl - 1, i, -1) << 1 | L(xl, i, 0) << 2 |
                               L(xl - 1, i, 0) << 3 | H(x - 1, y) << 4;
                uint32_t start;
                const bool oddY = (y & 1) != 0, oddX = (x & 1) != 0;
                if (!oddY && !oddX) {
                    start = DP_PHASE0_START;
                    idx |= H(x + 1, y - 1) << 5 | H(x, y - 1) << 6 | H(x - 1, y - 1) << 7;
                } else if (!oddY) {
                    start = DP_PHASE1_START;
                    idx |= H(x - 2, y) << 5 | H(x, y - 1) << 6 | H(x - 1, y - 1) << 7 |
                           H(x - 2, y - 1) << 8;
                } else if (!oddX) {
                    start = DP_PHASE2_START;
                    idx |= H(x + 1, y - 1) << 5 | H(x, y - 1) << 6 | H(x - 1, y - 1) << 7 |
                           H(x + 1, y - 2) << 8 | H(x, y - 2) << 9 | H(x - 1, y - 2) << 10;
                } else {
                    start = DP_PHASE3_START;
                    idx |= H(x - 2, y) << 5 | H(x, y - 1) << 6 | H(x - 1, y - 1) << 7 |
                           H(x - 2, y - 1) << 8 | H(x, y - 2) << 9 | H(x - 1, y - 2) << 10 |
                           H(x - 2, y - 2) << 11;
                }
                // 0 or 1 means that the colour follows from the neighbours; other values mean that
                // the pixel has to be coded.
                const uint8_t p = jbigDpTable[start + idx];
                if (p < 2) {
                    ++lastStats.dpSettled;
                    // The prediction can differ from the image, for example below the top of a
                    // fresh stripe, where lines above read as white here while reduce() saw the
                    // real ones. The decoder takes the prediction, so hi must too, before later
                    // pixels use it as a neighbour.
                    hi.set(x, y, p);
                    continue;
                }
            }
            // Odd columns look at low columns xl + 1 and xl, even ones at xl and xl - 1: x = 5
            // reads low columns 3 and 2, x = 4 reads 2 and 1. Bits 10 and 11 hold the parities,
            // giving each of the four positions its own contexts.
            const bool odd = (x & 1) != 0;
            const int a = c.tx == 0 ? H(x - 1, y - 1) : H(x - c.tx, y);
            const uint32_t cx =
                H(x - 1, y) | H(x - 2, y) << 1 | H(x + 1, y - 1) << 2 | H(x, y - 1) << 3 | a << 4 |
                H(x, y - 2) << 5 | (odd ? L(xl + 1, i, 0) : L(xl, i, 0)) << 6 |
                (odd ? L(xl, i, 0) : L(xl - 1, i, 0)) << 7 |
                (odd ? L(xl + 1, i, 1) : L(xl, i, 1)) << 8 | (odd ? L(xl, i, 1) : L(xl - 1, i, 1)) << 9 |
                uint32_t(odd) << 10 | uint32_t(y & 1) << 11;
            w.encode(cx, uint32_t(H(x, y)));
        }
    }
}

// Codes every layer (order 3, one plane): layers[d] is layer d, layers[D]
// the full image. Returns the stream; layers become what must be decoded.
std::vector<uint8_t> encodeStream(const StreamSpec& spec, std::vector<Bitmap>& layers) {
    PscdWriter w;
    EXPECT_TRUE(w.ok());
    lastStats = EncodeStats{};
    const uint32_t stripes = stripeCountOf(spec, layers[spec.D].h);
    // Lowest layer first, and the order matters: a differential stripe may change its layer
    // through prediction, and the next layer must be coded against the changed pixels, as a
    // decoder sees them.
    for (uint32_t d = 0; d <= spec.D; ++d) {
        Coding c;
        for (uint32_t s = 0; s < stripes; ++s) {
            // A stripe is fresh at the top of the layer or after SDRST. Lines above it then read
            // as white, and the AT offset and typical state start over.
            const bool fresh = s == 0 || spec.isSdrst(d, s - 1);
            if (d == 0)
                encodeLowestStripe(w, layers[0], spec, s, fresh, c);
            else
                encodeDifferentialStripe(w, layers[d], layers[d - 1], spec, d, s, fresh, c);
            const bool sdrst = spec.isSdrst(d, s);
            // The second argument is true after SDRST and after the layer's last stripe, the same
            // condition under which MiniParser::endStripe clears keepContexts. The two must change
            // together.
            w.endStripe(sdrst ? 0x03 : 0x02, sdrst || s + 1 == stripes);
        }
    }
    return w.finish();
}

// Reduces from the top down, so layers[0] is the smallest. For D = 0 the result is the image
// alone.
std::vector<Bitmap> pyramid(const Bitmap& top, uint32_t D) {
    std::vector<Bitmap> layers(D + 1);
    layers[D] = top;
    for (uint32_t d = D; d > 0; --d) layers[d - 1] = reduce(layers[d]);
    return layers;
}

// ---- A hand-built decoder state ------------------------------------------------

struct Harness {
    DecoderState st{};
    bool singleLayer = false;  // stripe buffers and decSingleLayer
    uint32_t layers = 1;
    std::vector<std::vector<ArithDecoder>> decoders;
    std::vector<std::vector<uint8_t>> contexts;
    std::vector<ArithDecoder*> decoderList;
    std::vector<std::vector<int32_t>> tx;
    std::vector<int32_t*> txList;
    std::vector<std::vector<uint8_t>> sdrst, typical;
    std::vector<uint8_t*> sdrstList, typicalList;
    std::vector<std::vector<uint8_t>> images[2];
    std::vector<uint8_t*> imageList[2];
    std::vector<std::vector<uint8_t>> stripeBuffers;
    std::vector<uint8_t*> stripeList;
    // Single-layer mode: the lines delivered at every stripe end.
    std::vector<std::vector<uint8_t>> delivered;

    Harness(const StreamSpec& spec, uint32_t xd, uint32_t yd, uint32_t planes, bool stripeMode) {
        singleLayer = stripeMode;
        st.D = uint8_t(spec.D);
        st.DL = 0;
        st.P = uint8_t(planes);
        st.XD = xd;
        st.YD = yd;
        st.L0 = spec.L0;
        st.stripeCount = stripeCountOf(spec, yd);
        st.MX = 127;
        st.order = 3;
        st.options = spec.options;
        st.dpTable = jbigDpTable.data();
        st.lineStartPending = 1;
        st.targetLayer = spec.D == 0 ? uint8_t(DEC_NO_TARGET) : uint8_t(spec.D);
        layers = spec.D + 1;
        decoders.resize(planes);
        tx.resize(planes);
        sdrst.resize(planes);
        typical.resize(planes);
        for (uint32_t p = 0; p < planes; ++p) {
            decoders[p].resize(layers);
            for (uint32_t l = 0; l < layers; ++l) {
                // Growing the outer vector moves the inner ones and leaves their buffers in place,
                // so the context pointers handed out earlier stay valid.
                contexts.emplace_back(ARITH_CONTEXTS, 0);
                decoders[p][l].contexts = contexts.back().data();
            }
            tx[p].assign(layers, 0x55);  // not set until a stripe starts
            // Junk that is neither 0 nor 1, so that a flag used before it is set is not mistaken
            // for a proper one.
            sdrst[p].assign(layers, 0x77);
            typical[p].assign(layers, 0x99);
        }
        for (uint32_t p = 0; p < planes; ++p) {
            // A second pass, made when the vectors have their final size and each decoder has its
            // contexts.
            for (uint32_t l = 0; l < layers; ++l) arithDecoderReset(&decoders[p][l]);
            decoderList.push_back(decoders[p].data());
            txList.push_back(tx[p].data());
            sdrstList.push_back(sdrst[p].data());
            typicalList.push_back(typical[p].data());
        }
        st.planeDecoders = decoderList.data();
        st.planeAtTx = txList.data();
        st.planeSdrst = sdrstList.data();
        st.planeTypical = typicalList.data();
        const uint32_t row = (xd + 7) / 8;
        if (stripeMode) {
            // Two rows more than a stripe: rows 0 and 1 hold the last two lines of the stripe
            // before, which the templates look up to, and stripe line i is in row i + 2. The 0xA5
            // filling keeps an unwritten row from passing as white.
            for (uint32_t p = 0; p < planes; ++p) stripeBuffers.emplace_back(size_t(row) * (spec.L0 + 2), 0xA5);
            for (auto& b : stripeBuffers) stripeList.push_back(b.data());
            st.stripeBuffers = stripeList.data();
        } else {
            // Two images serve all layers, layer d using image d & 1. With D = 2 the full layer 2
            // lands in image 0, over layer 0, while layer 1 is in image 1. The image for the other
            // parity needs only half the size.
            const uint32_t top = spec.D & 1;
            for (uint32_t p = 0; p < planes; ++p) {
                images[top].emplace_back(size_t(row) * yd, 0xA5);
                const uint32_t halfRow = (ceilShift(xd, 1) + 7) / 8;
                images[top ^ 1].emplace_back(size_t(halfRow) * ceilShift(yd, 1), 0xA5);
            }
            for (int k = 0; k < 2; ++k) {
                for (auto& b : images[k]) imageList[k].push_back(b.data());
                st.layerImages[k] = imageList[k].data();
            }
            st.wholeLayers = 1;
        }
    }

    DecLayerDecoder decoder() const { return singleLayer ? decSingleLayer : decMultiLayer; }

    // Layer d of plane p as decoded (whole-layer mode).
    std::vector<uint8_t> layerBytes(uint32_t d, uint32_t p) const {
        // Valid for layers still held at the end of the stream, the top two, since lower ones have
        // been overwritten.
        const uint32_t w = ceilShift(st.XD, st.D - d), h = ceilShift(st.YD, st.D - d);
        const uint8_t* base = st.layerImages[d & 1][p];
        return std::vector<uint8_t>(base, base + size_t((w + 7) / 8) * h);
    }
};

// Joins the rows without gaps, the same layout as layerBytes and the joined `delivered` rows.
std::vector<uint8_t> packed(const Bitmap& b) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < b.h; ++y) {
        const std::vector<uint8_t> row = b.packedRow(y);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// ---- Stand-in for the stripe-data parser ---------------------------------------

struct MiniParser {
    // `held` keeps an unfinished marker between calls of feed, so a piece may end inside one. The
    // decoder is handed coded bytes up to a 0xFF, and markers are dealt with here.
    Harness& h;
    uint8_t held[8] = {};
    uint32_t heldLength = 0;
    bool done = false;
    std::string error;

    explicit MiniParser(Harness& harness) : h(harness) {}

    void feed(const uint8_t* data, size_t n) {
        DecoderState& st = h.st;
        size_t pos = 0;
        while (pos < n && !done) {
            if (heldLength == 0) {
                // A 0xFF may open a stuffed pair or a marker, and the byte that tells may come in
                // the next piece, so it is held back.
                if (data[pos] == 0xFF) {
                    held[heldLength++] = data[pos++];
                    continue;
                }
                const uint32_t used = h.decoder()(&st, data + pos, uint32_t(n - pos));
                if (used > n - pos) {
                    fail("consumed more than given");
                    return;
                }
                pos += used;
                // Stopping early is allowed at a 0xFF only. This also ends the loop for a decoder
                // that takes nothing at an ordinary byte, which would otherwise repeat without
                // end.
                if (pos < n && data[pos] != 0xFF) fail("the layer decoder stopped before a marker");
                continue;
            }
            held[heldLength++] = data[pos++];
            const uint8_t code = held[1];
            // FF 00 is a coded 0xFF. It goes to the decoder as one pair, even when its halves came
            // in separate pieces.
            if (code == 0x00) {
                heldLength = 0;
                const uint8_t stuff[2] = {0xFF, 0x00};
                h.decoder()(&st, stuff, 2);
                continue;
            }
            // An ATMOVE takes 8 bytes: the marker, a four-byte line and the offset in byte 6; the
            // eighth is not looked at. SDNORM and SDRST are complete with 2.
            const uint32_t need = code == 0x06 ? 8 : 2;
            if (heldLength < need) continue;
            heldLength = 0;
            if (code == 0x06) {
                st.atMoveLine[st.atMoveCount] = uint32_t(held[2]) << 24 | uint32_t(held[3]) << 16 |
                                                uint32_t(held[4]) << 8 | held[5];
                // The cast to int8_t keeps the sign, so byte 0xFF means -1 and the range is -128
                // to 127.
                st.atMoveTx[st.atMoveCount] = int8_t(held[6]);
                ++st.atMoveCount;
            } else if (code == 0x02 || code == 0x03) {
                endStripe(code == 0x03);
            } else {
                fail("unexpected marker");
            }
        }
    }

    void fail(const char* what) {
        error = what;
        done = true;
    }

    void endStripe(bool isSdrst) {
        DecoderState& st = h.st;
        const uint8_t marker[2] = {0xFF, uint8_t(isSdrst ? 0x03 : 0x02)};
        // Seeing the marker lets the decoder finish lines whose decisions reach past the last
        // coded byte. This must come before the lines are collected and before the position moves
        // on.
        EXPECT_EQ(h.decoder()(&st, marker, 2), 0u) << "a marker is never consumed";
        const DecPosition pos = decCurrentPosition(&st);
        const bool last = pos.stripe + 1 >= st.stripeCount;
        if (h.singleLayer) {
            const uint32_t row = (st.XD + 7) / 8;
            uint8_t* buffer = st.stripeBuffers[pos.plane];
            const uint32_t first = pos.stripe * st.L0;
            // The last stripe may be short: 11 lines with L0 = 4 leave 3 for stripe 2.
            const uint32_t count = std::min(st.L0, st.YD - first);
            for (uint32_t i = 0; i < count; ++i)
                h.delivered.emplace_back(buffer + size_t(i + 2) * row, buffer + size_t(i + 3) * row);
            // Moves the last two rows to the front as the lines above the next stripe. With L0 = 1
            // the ranges overlap (rows 1 and 2 go to 0 and 1), which works because the copy runs
            // upwards from the lower address.
            if (!last)
                for (size_t k = 0; k < 2 * size_t(row); ++k) buffer[k] = buffer[size_t(st.L0) * row + k];
        }
        ArithDecoder* d = &st.planeDecoders[pos.plane][pos.layerIndex];
        // Set ahead of the reset: the contexts live on across SDNORM, but not across SDRST or the
        // end of the layer.
        d->keepContexts = (last || isSdrst) ? 0 : 1;
        arithDecoderReset(d);
        st.planeSdrst[pos.plane][pos.layerIndex] = isSdrst ? 1 : 0;
        st.lineX = 0;
        st.stripeLine = 0;
        st.lineStartPending = 1;
        st.atMoveCount = 0;
        // Order 3: layer (position 0), stripe (1), plane (2).
        uint32_t* c = st.loopCounters;
        if (++c[2] < st.P) return;
        c[2] = 0;
        if (++c[1] < st.stripeCount) return;
        c[1] = 0;
        if (++c[0] <= st.D) return;
        done = true;
    }
};

// Feeds data in pieces ending at the boundaries (ascending, last = size).
std::string feedPieces(Harness& h, const std::vector<uint8_t>& data,
                       const std::vector<size_t>& boundaries) {
    // One parser serves all pieces, since it carries the held bytes across them. An empty string
    // means success; a stream that ends early is reported even if the parser saw no error.
    MiniParser parser(h);
    size_t from = 0;
    for (size_t b : boundaries) {
        if (b > from) parser.feed(data.data() + from, b - from);
        from = b;
    }
    if (!parser.error.empty()) return parser.error;
    if (!parser.done) return "stream ended before the last stripe";
    return "";
}

// Plan 0 is the whole stream, plan 1 single bytes and plan 2 threes; some tests pick plan 1 by its
// index, so the order must stay. The optional plans cut a stream of n bytes at each of its n - 1
// inner places.
std::vector<std::vector<size_t>> splitPlans(size_t size, bool everyTwoPieceSplit) {
    std::vector<std::vector<size_t>> plans;
    plans.push_back({size});
    std::vector<size_t> bytewise;
    for (size_t k = 1; k <= size; ++k) bytewise.push_back(k);
    plans.push_back(bytewise);
    std::vector<size_t> threes;
    // k < size keeps the end from being listed twice when the size is a multiple of 3.
    for (size_t k = 3; k < size; k += 3) threes.push_back(k);
    threes.push_back(size);
    plans.push_back(threes);
    if (everyTwoPieceSplit)
        for (size_t cut = 1; cut < size; ++cut) plans.push_back({cut, size});
    return plans;
}

class LayerDecoderTest : public ::testing::Test {
protected:
    // Runs after each test, so memory or handles still held are charged to the test that left
    // them.
    void TearDown() override {
        EXPECT_EQ(host::account().liveBlocks, 0u);
        EXPECT_EQ(host::openHandles(), 0u);
    }
};

// Decodes a single-layer stream with decSingleLayer (stripe buffers) and with
// decMultiLayer (one whole image), under every split plan.
void checkSingleLayer(const StreamSpec& spec, const Bitmap& image, bool everySplit) {
    std::vector<Bitmap> layers = {image};
    const std::vector<uint8_t> stream = encodeStream(spec, layers);
    // Lowest-layer coding leaves the image as it was, so this equals packed(image).
    const std::vector<uint8_t> want = packed(layers[0]);
    for (const auto& plan : splitPlans(stream.size(), everySplit)) {
        SCOPED_TRACE("pieces " + std::to_string(plan.size()) + ", first ends at " +
                     std::to_string(plan[0]));
        // Both decoders get fresh state for every plan, so nothing from an earlier run can hide a
        // mistake.
        Harness stripes(spec, image.w, image.h, 1, true);
        ASSERT_EQ(feedPieces(stripes, stream, plan), "");
        std::vector<uint8_t> got;
        for (const auto& row : stripes.delivered) got.insert(got.end(), row.begin(), row.end());
        ASSERT_EQ(got, want) << "decSingleLayer";

        Harness whole(spec, image.w, image.h, 1, false);
        ASSERT_EQ(feedPieces(whole, stream, plan), "");
        ASSERT_EQ(whole.layerBytes(0, 0), want) << "decMultiLayer, one layer";
    }
}

void checkLayered(const StreamSpec& spec, const Bitmap& image, bool everySplit) {
    std::vector<Bitmap> layers = pyramid(image, spec.D);
    const std::vector<uint8_t> stream = encodeStream(spec, layers);
    // Guards the test itself: if the image gave prediction no chance, the round trip would pass
    // without having tried it.
    if (spec.options & TPDON) {
        EXPECT_GT(lastStats.tpSkipped, 0u) << "no pair was typical";
    }
    if (spec.options & DPON) {
        EXPECT_GT(lastStats.dpSettled, 0u) << "no pixel was deterministic";
    }
    for (const auto& plan : splitPlans(stream.size(), everySplit)) {
        SCOPED_TRACE("pieces " + std::to_string(plan.size()) + ", first ends at " +
                     std::to_string(plan[0]));
        Harness h(spec, image.w, image.h, 1, false);
        ASSERT_EQ(feedPieces(h, stream, plan), "");
        // Only the top two layers are still in the images at the end.
        for (uint32_t d = spec.D >= 1 ? spec.D - 1 : 0; d <= spec.D; ++d)
            ASSERT_EQ(h.layerBytes(d, 0), packed(layers[d])) << "layer " << d;
    }
}

// ---- Lowest layer -----------------------------------------------------------------

struct LowestCase {
    // `noise` is the chance that a pixel is flipped; at 0.5 the page is random.
    const char* name;
    uint32_t w, h, L0;
    uint8_t options;
    std::vector<AtChange> at;
    std::set<std::pair<uint32_t, uint32_t>> sdrst;
    double noise;
};

TEST_F(LayerDecoderTest, LowestLayerRoundTrips) {
    const LowestCase cases[] = {
        {"three-line plain", 37, 11, 4, 0, {}, {}, 0.1},
        {"two-line plain", 37, 11, 4, LRLTWO, {}, {}, 0.1},
        {"width 1", 1, 13, 3, TPBON, {}, {}, 0.3},
        {"width 7", 7, 9, 2, TPBON, {}, {}, 0.2},
        {"width 9", 9, 9, 4, TPBON | LRLTWO, {}, {}, 0.2},
        {"L0 = 1", 19, 7, 1, TPBON, {}, {}, 0.1},
        {"L0 = 1 with SDRST", 19, 7, 1, TPBON, {}, {{0, 2}, {0, 3}}, 0.1},
        {"TPBON SDRST and SDNORM", 40, 24, 5, TPBON, {}, {{0, 1}}, 0.05},
        {"AT three-line", 50, 12, 6, TPBON, {{0, 0, 0, 5}, {0, 1, 3, 32}, {0, 1, 4, 3}}, {}, 0.2},
        {"AT kept into the next stripe", 50, 12, 4, 0, {{0, 0, 0, 7}}, {}, 0.2},
        {"AT reset by SDRST", 50, 12, 4, 0, {{0, 0, 1, 7}}, {{0, 0}}, 0.2},
        {"AT two-line", 44, 10, 5, LRLTWO | TPBON, {{0, 0, 0, 6}, {0, 1, 2, 5}, {0, 1, 3, 0}}, {}, 0.2},
        {"AT two-line 32", 70, 6, 6, LRLTWO, {{0, 0, 1, 32}}, {}, 0.3},
        // Beyond the 32 pixels of the line register, up to MX = 127; near
        // and far offsets in turn, within a stripe and across stripes.
        {"AT three-line far", 300, 12, 6, TPBON, {{0, 0, 0, 33}, {0, 0, 2, 127}, {0, 1, 1, 8}, {0, 1, 4, 90}}, {}, 0.2},
        {"AT two-line far", 260, 10, 5, LRLTWO | TPBON, {{0, 0, 0, 127}, {0, 1, 1, 6}, {0, 1, 3, 64}}, {}, 0.2},
        {"AT far, narrower than tx", 40, 8, 4, 0, {{0, 0, 0, 100}}, {}, 0.3},
        // Coin tosses: below the first lines every line goes through the
        // branch-free form, which must agree with the usual one: at a
        // stripe's first decision (no TPBON: A still at its start value),
        // in whole and partial bytes, with the AT pixel inside and before
        // the byte, wherever the input runs out.
        {"noisy three-line", 203, 24, 4, 0, {}, {}, 0.5},
        {"noisy three-line, TPBON", 203, 24, 4, TPBON, {}, {}, 0.5},
        {"noisy two-line", 203, 24, 4, LRLTWO, {}, {}, 0.5},
        {"noisy two-line, TPBON, SDRST", 96, 24, 3, LRLTWO | TPBON, {}, {{0, 2}, {0, 4}}, 0.5},
        {"noisy, AT 3, 8 and 32", 203, 24, 4, 0, {{0, 0, 2, 3}, {0, 1, 0, 8}, {0, 2, 1, 32}}, {}, 0.5},
        {"noisy two-line, AT 5 and 20", 203, 24, 4, LRLTWO, {{0, 0, 2, 5}, {0, 2, 1, 20}}, {}, 0.5},
        {"noisy, every split", 37, 8, 2, 0, {}, {}, 0.5},
    };
    for (const LowestCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSpec spec;
        spec.L0 = c.L0;
        spec.options = c.options;
        spec.at = c.at;
        spec.sdrst = c.sdrst;
        // The seed comes from the size, so cases of equal size and noise share an image. Trying
        // every cut is kept for images under 500 pixels: 37 x 11 = 407 gets it, 50 x 12 = 600 does
        // not.
        checkSingleLayer(spec, blobs(c.w, c.h, c.w * 31 + c.h, c.noise), c.w * c.h < 500);
    }
}

TEST_F(LayerDecoderTest, LowestLayerWideImageByteWise) {
    StreamSpec spec;
    spec.L0 = 16;
    spec.options = TPBON;
    spec.at = {{0, 1, 0, 9}};
    // 333 columns are 41 bytes and 5 pixels, so every line ends in a partial byte; 40 lines make
    // stripes of 16, 16 and 8.
    checkSingleLayer(spec, blobs(333, 40, 5, 0.03), false);
}

TEST_F(LayerDecoderTest, TypicalFirstLineCostsOneDecision) {
    // An all-white image with TPBON: every line is one SLNTP decision, the
    // first with SLNTP = 0 and the rest with SLNTP = 1, and nothing else.
    StreamSpec spec;
    spec.L0 = 8;
    spec.options = TPBON;
    PscdWriter w;
    // Written by hand rather than through encodeLowestStripe, so the test also pins down the
    // decisions themselves. The state starts as not typical, so the first line is a change and
    // codes 0.
    w.encode(0x0E5, 0);
    for (int k = 1; k < 8; ++k) w.encode(0x0E5, 1);
    w.endStripe(0x02, true);
    const std::vector<uint8_t> stream = w.finish();
    Harness h(spec, 21, 8, 1, true);
    ASSERT_EQ(feedPieces(h, stream, {stream.size()}), "");
    ASSERT_EQ(h.delivered.size(), 8u);
    for (const auto& row : h.delivered) EXPECT_EQ(row, std::vector<uint8_t>(3, 0));
    EXPECT_EQ(h.st.planeTypical[0][0], 0) << "LNTP after a typical line";
}

TEST_F(LayerDecoderTest, TypicalLineAtStripeStartCopiesOrClears) {
    // Stripe 0: one black line (coded). Stripe 1 starts with a typical line:
    // after SDNORM it repeats the black line, after SDRST it is white.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "SDRST" : "SDNORM");
        Bitmap img(10, 2);
        for (uint32_t x = 0; x < 10; ++x) img.set(x, 0, 1);
        if (!reset)
            for (uint32_t x = 0; x < 10; ++x) img.set(x, 1, 1);
        StreamSpec spec;
        spec.L0 = 1;
        spec.options = TPBON;
        if (reset) spec.sdrst = {{0, 0}};
        std::vector<Bitmap> layers = {img};
        const std::vector<uint8_t> stream = encodeStream(spec, layers);
        Harness h(spec, 10, 2, 1, true);
        ASSERT_EQ(feedPieces(h, stream, {stream.size()}), "");
        ASSERT_EQ(h.delivered.size(), 2u);
        // For SDRST row 1 is white and for SDNORM black. Both count as typical, because the line
        // above reads as white in the first case and as black in the second.
        EXPECT_EQ(h.delivered[1], img.packedRow(1));
        EXPECT_EQ(h.st.planeTypical[0][0], 0) << "line 1 was typical";
    }
}

TEST_F(LayerDecoderTest, UndefinedAtOffsetsAreSafe) {
    // Whatever tx the state holds, decoding stays inside the buffers and
    // gives the same lines as an AT bit of 0 (the chosen meaning of offsets
    // the templates do not define).
    const int32_t offsets[] = {1, 2, -1, -32, 128, 200, -128, 1 << 30, INT32_MIN};
    // Arbitrary coded bytes with one stuffed pair, closed by SDNORM. They are too few to matter as
    // an image; what counts is that each offset gives the same lines.
    const std::vector<uint8_t> data = {0x3C, 0x91, 0xFF, 0x00, 0x7E, 0x12, 0xE4, 0x55, 0xFF, 0x02};
    for (uint8_t options : {uint8_t(0), uint8_t(LRLTWO)}) {
        StreamSpec spec;
        spec.L0 = 6;
        spec.options = options;
        std::vector<uint8_t> reference;
        for (int32_t tx : offsets) {
            SCOPED_TRACE(tx);
            Harness h(spec, 40, 6, 1, true);
            // The move is put into the state directly, because an ATMOVE carries a signed byte and
            // could not express 200, 1 << 30 or INT32_MIN.
            h.st.atMoveCount = 1;
            h.st.atMoveLine[0] = 0;
            h.st.atMoveTx[0] = tx;
            ASSERT_EQ(feedPieces(h, data, {data.size()}), "");
            std::vector<uint8_t> got;
            for (const auto& row : h.delivered) got.insert(got.end(), row.begin(), row.end());
            // The first offset supplies the reference and the others are held against it.
            if (reference.empty())
                reference = got;
            else
                EXPECT_EQ(got, reference);
        }
    }
}

TEST_F(LayerDecoderTest, UndefinedAtOffsetsAreSafeInDifferentialLayers) {
    // Layer 0 coded properly, then layer 1 from fixed bytes after an ATMOVE
    // with an offset the template does not define: all such offsets decode
    // alike (AT bit 0), none leaves the buffers.
    StreamSpec spec;
    spec.D = 1;
    // 45 x 8 halves to 23 x 4, so each layer is a single stripe with L0 = 4.
    spec.L0 = 4;
    const Bitmap top = blobs(45, 8, 3, 0.1);
    std::vector<Bitmap> layers = pyramid(top, 1);
    std::vector<uint8_t> reference;
    for (int32_t tx : {1, 2, -1, -5, -32, -127, -128}) {
        SCOPED_TRACE(tx);
        PscdWriter w;
        Coding c;
        encodeLowestStripe(w, layers[0], spec, 0, true, c);
        w.endStripe(0x02, true);
        // These offsets fit a signed byte, so they can take the normal way through the stream and
        // the parser.
        w.atMove(0, tx);
        w.raw({0x3C, 0x91, 0xFF, 0x00, 0x7E, 0x12, 0xE4, 0x55, 0x9A, 0x01, 0xFF, 0x02});
        const std::vector<uint8_t> stream = w.finish();
        Harness h(spec, top.w, top.h, 1, false);
        ASSERT_EQ(feedPieces(h, stream, {stream.size()}), "");
        const std::vector<uint8_t> got = h.layerBytes(1, 0);
        if (reference.empty())
            reference = got;
        else
            EXPECT_EQ(got, reference);
    }
}

TEST_F(LayerDecoderTest, NewlenBelowDecodedLinesEndsTheStripe) {
    // Half a stripe decoded, then the height drops below the lines already
    // done: the marker ends the stripe without touching anything more.
    StreamSpec spec;
    spec.L0 = 8;
    const Bitmap img = blobs(30, 8, 9, 0.2);
    std::vector<Bitmap> layers = {img};
    const std::vector<uint8_t> stream = encodeStream(spec, layers);
    for (bool stripeMode : {true, false}) {
        Harness h(spec, 30, 8, 1, stripeMode);
        // Calls the decoder without MiniParser, so the stripe stays open and its state can be
        // changed halfway. `used` may be less than half the stream if a 0xFF comes first.
        const uint32_t used = h.decoder()(&h.st, stream.data(), uint32_t(stream.size() / 2));
        EXPECT_GT(h.st.stripeLine, 0u);
        EXPECT_LT(h.st.stripeLine, 8u);
        const uint32_t reached = h.st.stripeLine;
        // One line fewer than decoded, but at least 1 so that the image does not become empty.
        h.st.YD = reached > 1 ? reached - 1 : 1;
        const uint8_t marker[2] = {0xFF, 0x02};
        EXPECT_EQ(h.decoder()(&h.st, marker, 2), 0u);
        // The rest of the coded data must be left alone too: nothing consumed and no further line.
        EXPECT_EQ(h.decoder()(&h.st, stream.data() + used, uint32_t(stream.size() - used)), 0u);
        EXPECT_EQ(h.st.stripeLine, reached) << "no line decoded past the new height";
    }
}

TEST_F(LayerDecoderTest, SecondPlaneUsesItsOwnDecoderAndBuffer) {
    // Order 3, two planes: the planes' stripes alternate; each must keep its
    // own contexts, AT offset and lines.
    StreamSpec spec;
    spec.L0 = 3;
    spec.options = TPBON;
    const Bitmap a = blobs(20, 7, 1, 0.2), b = blobs(20, 7, 2, 0.2);
    // Code each plane separately, then interleave their stripes.
    auto stripesOf = [&](const Bitmap& img) {
        std::vector<std::vector<uint8_t>> out;
        // A copy, so marking every stripe as SDRST does not change the outer spec.
        StreamSpec one = spec;
        Coding c;
        for (uint32_t s = 0; s < 3; ++s) {
            PscdWriter w;
            // The contexts carry on from stripe to stripe in a real stream;
            // here every stripe is coded after SDRST to keep planes apart.
            one.sdrst = {{0, 0}, {0, 1}, {0, 2}};
            encodeLowestStripe(w, img, one, s, true, c);
            w.endStripe(0x03, true);
            out.push_back(w.finish());
        }
        return out;
    };
    const auto sa = stripesOf(a), sb = stripesOf(b);
    std::vector<uint8_t> stream;
    for (uint32_t s = 0; s < 3; ++s) {
        stream.insert(stream.end(), sa[s].begin(), sa[s].end());
        // Stripe s of plane 0, then stripe s of plane 1, the order in which MiniParser::endStripe
        // steps its counters.
        stream.insert(stream.end(), sb[s].begin(), sb[s].end());
    }
    Harness h(spec, 20, 7, 2, true);
    // Plan 1 feeds single bytes, so decoding is interrupted throughout both planes.
    ASSERT_EQ(feedPieces(h, stream, splitPlans(stream.size(), false)[1]), "");
    ASSERT_EQ(h.delivered.size(), 14u);
    // Delivered in stripe order, plane 0's lines then plane 1's.
    for (uint32_t s = 0; s < 3; ++s)
        for (uint32_t i = 0; i < 3 && s * 3 + i < 7; ++i) {
            const uint32_t y = s * 3 + i;
            // Two full stripes of 3 lines in 2 planes come first, hence s * 6. The last stripe has
            // one line: for s = 2, n = 1, so plane 0 is at index 12 and plane 1 at 13.
            const uint32_t n = std::min(3u, 7 - s * 3);
            EXPECT_EQ(h.delivered[s * 6 + i], a.packedRow(y)) << "plane 0 line " << y;
            EXPECT_EQ(h.delivered[s * 6 + n + i], b.packedRow(y)) << "plane 1 line " << y;
        }
}

// ---- Differential layers -----------------------------------------------------------

struct LayeredCase {
    const char* name;
    uint32_t w, h, D, L0;
    uint8_t options;
    std::vector<AtChange> at;
    std::set<std::pair<uint32_t, uint32_t>> sdrst;
    double noise;
};

TEST_F(LayerDecoderTest, DifferentialLayersRoundTrip) {
    const LayeredCase cases[] = {
        {"plain", 34, 18, 1, 3, 0, {}, {}, 0.1},
        {"TPDON", 34, 18, 1, 3, TPDON | TPBON, {}, {}, 0.05},
        {"DPON", 34, 18, 1, 3, DPON, {}, {}, 0.05},
        {"TPDON and DPON", 48, 20, 2, 2, TPDON | DPON | TPBON, {}, {}, 0.03},
        {"hd odd, wd odd", 23, 17, 1, 3, TPDON | DPON, {}, {}, 0.05},
        {"width 1", 1, 12, 1, 2, TPDON | DPON, {}, {}, 0.2},
        {"width 9, L0 = 1", 9, 11, 2, 1, TPDON | DPON | TPBON, {}, {}, 0.0},
        {"two-line lowest", 40, 16, 1, 2, LRLTWO | TPDON | DPON, {}, {}, 0.005},
        {"SDRST", 36, 24, 1, 3, TPDON | DPON | TPBON, {}, {{1, 0}, {1, 2}, {0, 1}}, 0.05},
        {"AT 4 and 3", 40, 16, 1, 2, TPDON, {{1, 0, 0, 4}, {1, 1, 2, 3}, {1, 2, 1, 0}}, {}, 0.005},
        {"AT carried on", 40, 16, 1, 2, 0, {{1, 0, 1, 8}}, {}, 0.1},
        {"AT 3 and 5", 40, 16, 1, 2, DPON, {{1, 0, 0, 3}, {1, 1, 0, 5}}, {}, 0.15},
        {"SDRST under DP", 36, 24, 1, 3, DPON, {}, {{1, 0}, {1, 1}, {1, 2}}, 0.15},
        {"SDRST under TP", 36, 24, 1, 3, TPDON, {}, {{1, 0}, {1, 1}, {1, 2}}, 0.0},
        {"AT 32", 80, 8, 1, 2, DPON, {{1, 0, 0, 32}}, {}, 0.2},
        {"AT far", 300, 16, 1, 2, DPON | TPDON, {{1, 0, 0, 127}, {1, 1, 1, 40}, {1, 1, 3, 3}, {1, 2, 0, 0}, {1, 3, 0, 33}},
         {}, 0.1},
        {"three layers wide", 130, 20, 2, 2, TPDON | DPON | TPBON, {}, {}, 0.02},
        // Moved AT pixels read byte-wise, away from DP lines: inside the
        // byte, 8 to 32 back and far back, over noise.
        {"AT 8 .. 32 and 6, noisy", 150, 16, 1, 2, 0, {{1, 0, 0, 8}, {1, 0, 3, 31}, {1, 1, 0, 6}, {1, 1, 2, 20}}, {},
         0.3},
        {"AT far, TPDON", 300, 16, 1, 2, TPDON, {{1, 0, 0, 127}, {1, 1, 1, 40}, {1, 1, 3, 33}}, {}, 0.1},
        // Coin tosses: the branch-free form below busy lines, stopped
        // anywhere, with the AT pixel in its place and close.
        {"noisy", 40, 9, 1, 2, 0, {}, {}, 0.5},
        {"noisy, AT 5", 40, 9, 1, 2, 0, {{1, 0, 0, 5}}, {}, 0.5},
    };
    for (const LayeredCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSpec spec;
        spec.D = c.D;
        spec.L0 = c.L0;
        spec.options = c.options;
        spec.at = c.at;
        spec.sdrst = c.sdrst;
        // Every cut is tried below 400 pixels only: 23 x 17 = 391 gets it, 34 x 18 = 612 does not.
        checkLayered(spec, blobs(c.w, c.h, c.w * 7 + c.h, c.noise), c.w * c.h < 400);
    }
}

TEST_F(LayerDecoderTest, WhiteRunsRoundTrip) {
    // Long white runs between small marks: the decoders settle white
    // pixels many at a time and must stop at every mark, at a moved AT
    // pixel, at the line's end and wherever A needs renormalising.
    const LayeredCase cases[] = {
        {"three-line", 611, 40, 0, 16, TPBON, {}, {}, 0},
        {"three-line, AT 12", 611, 40, 0, 16, 0, {{0, 0, 0, 12}, {0, 1, 5, 3}}, {}, 0},
        {"three-line, AT 32", 611, 40, 0, 16, TPBON, {{0, 0, 2, 32}}, {}, 0},
        {"two-line", 611, 40, 0, 16, LRLTWO | TPBON, {}, {}, 0},
        {"two-line, AT 5 and 32", 611, 40, 0, 16, LRLTWO, {{0, 0, 0, 5}, {0, 1, 0, 32}}, {}, 0},
        {"differential", 611, 48, 2, 3, 0, {}, {}, 0},
        {"differential, TPDON", 611, 48, 2, 3, TPDON | TPBON, {}, {}, 0},
        {"differential, AT 9 and 3", 611, 48, 2, 3, 0, {{2, 0, 0, 9}, {2, 1, 0, 3}, {1, 1, 2, 32}}, {}, 0},
        {"differential, DPON", 611, 48, 2, 3, DPON | TPDON, {}, {}, 0},
    };
    for (const LayeredCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSpec spec;
        spec.D = c.D;
        spec.L0 = c.L0;
        spec.options = c.options;
        spec.at = c.at;
        const Bitmap image = sparse(c.w, c.h, c.w + c.h + c.D);
        if (c.D == 0)
            checkSingleLayer(spec, image, false);
        else
            checkLayered(spec, image, false);
    }
}

TEST_F(LayerDecoderTest, TpdonOverWhiteLowerLayerDecodesWithoutPixels) {
    // All white with TPDON: each line pair is one decision (typical) and the
    // layer is white without any other decision.
    StreamSpec spec;
    spec.D = 1;
    // A 31 x 7 image halves to 16 x 4, which makes two stripes of two low lines. Layer 1 then has
    // stripes of 4 and 3 lines.
    spec.L0 = 2;
    spec.options = TPDON;
    PscdWriter w;
    // Layer 0 (16 x 4 over two stripes), coded pixel by pixel in context 0.
    for (int s = 0; s < 2; ++s) {
        // Without TPBON each white pixel is a decision of its own, 16 * 2 a stripe, and with white
        // all round the context number is 0.
        for (int k = 0; k < 16 * 2; ++k) w.encode(0, 0);
        w.endStripe(0x02, s == 1);
    }
    for (int s = 0; s < 2; ++s) {
        // Two flags a stripe, 0 for typical. In the second stripe the last flag covers a single
        // line, as 3 lines make one pair and a half.
        for (int pair = 0; pair < 2; ++pair) w.encode(0xC3F, 0);
        w.endStripe(0x02, s == 1);
    }
    const std::vector<uint8_t> stream = w.finish();
    Harness h(spec, 31, 7, 1, false);
    ASSERT_EQ(feedPieces(h, stream, splitPlans(stream.size(), false)[1]), "");
    EXPECT_EQ(h.layerBytes(1, 0), std::vector<uint8_t>(4 * 7, 0));
}

TEST_F(LayerDecoderTest, KeptFinalBytesBeforeTheMarker) {
    // An encoder that keeps the coder's final zero bytes: each stripe's
    // coded data go on past its last decision up to the marker. Fed to
    // decFeed, the stream gives the same image as without them.
    struct Case {
        const char* name;
        uint32_t w, h, D, L0;
        uint8_t options;
    };
    const Case cases[] = {
        {"one layer, L0 1", 19, 7, 0, 1, TPBON},
        {"one layer", 37, 11, 0, 4, 0},
        {"two layers", 34, 18, 1, 3, TPDON | TPBON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSpec spec;
        spec.D = c.D;
        spec.L0 = c.L0;
        spec.options = c.options;
        std::vector<Bitmap> layers = pyramid(blobs(c.w, c.h, c.w + c.h, 0.1), c.D);
        const std::vector<uint8_t> stream = encodeStream(spec, layers);
        std::vector<uint8_t> kept;
        const auto sdes = dectest::splitSdes(stream);
        for (size_t i = 0; i < sdes.size(); ++i) {
            // Everything but the two marker bytes is copied, then one, two or three zero bytes are
            // slipped in ahead of the marker, changing from stripe to stripe. Put after the marker
            // they would belong to the next stripe.
            kept.insert(kept.end(), sdes[i].begin(), sdes[i].end() - 2);
            kept.insert(kept.end(), 1 + i % 3, 0x00);
            kept.insert(kept.end(), sdes[i].end() - 2, sdes[i].end());
        }
        dectest::Bih b;
        b.d = uint8_t(c.D), b.xd = c.w, b.yd = c.h, b.l0 = c.L0, b.options = c.options;
        const dectest::FeedResult r = dectest::feed(dectest::makeBih(b), kept);
        EXPECT_EQ(r.status, FLT_SUCCESS);
        ASSERT_EQ(r.lines.size(), size_t(c.h));
        // None of these cases uses DPON, so encoding left the top layer unchanged and it still
        // equals the source image.
        for (uint32_t y = 0; y < c.h; ++y) EXPECT_EQ(r.lines[y].bytes, layers[c.D].packedRow(y)) << "line " << y;
        for (uint32_t piece : {1u, 2u, 5u}) {
            dectest::FeedOptions o;
            o.pieces = {piece};
            // Compares the complete result with that of the unsplit feed, so the status and lines
            // must not depend on where the pieces end, even inside the extra zeros.
            EXPECT_EQ(dectest::feed(dectest::makeBih(b), kept, o), r) << "pieces of " << piece;
        }
    }
}

}  // namespace
