// Stripe encoders of the lowest and the differential layers.
//
// The strongest check is a round trip: small images are encoded stripe by
// stripe and decoded again by a plain reference decoder written here, pixel
// by pixel from the template tables (no shift registers), on top of the
// module's arithmetic decoder. The reference decoder also records every
// prediction decision, so tests can look at what was decided.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "encoder/adaptive_template.h"
#include "encoder/encoder_state.h"
#include "host/host_api.h"
#include "tests/support/codec_io.h"
#include "tests/support/output_sink.h"
#include "tests/support/processor_builds.h"
#include "tables/prediction_table.h"
#include "tables/reduction_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum : uint8_t { TPBON = 0x08, TPDON = 0x10, DPON = 0x04, LRLTWO = 0x40 };

// ---- Images ---------------------------------------------------------------

struct Bitmap {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rows;
    Bitmap() = default;
    Bitmap(uint32_t width, uint32_t height)
        : w(width), h(height), rows(size_t(bytes()) * height, 0) {}
    uint32_t bytes() const { return (w + 7) / 8; }
    int get(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) return 0;
        return (rows[size_t(y) * bytes() + size_t(x >> 3)] >> (7 - (x & 7))) & 1;
    }
    void set(uint32_t x, uint32_t y, int v) {
        uint8_t& b = rows[size_t(y) * bytes() + (x >> 3)];
        const uint8_t m = uint8_t(0x80 >> (x & 7));
        b = v ? uint8_t(b | m) : uint8_t(b & ~m);
    }
    const uint8_t* row(uint32_t y) const { return rows.data() + size_t(y) * bytes(); }
    bool operator==(const Bitmap& o) const { return w == o.w && h == o.h && rows == o.rows; }
};

// Spots: a black pixel in about 200, so long white runs on every line;
// Period5Spots: a period of 5 on the left half, spots on the rest;
// Rectangles: black and white rectangles of 83 x 29 with rarer spots.
enum class Fill { Noise, Sparse, Blocks, Period5, Period4, WhiteBands, Spots, Period5Spots, Rectangles };

Bitmap makeBitmap(uint32_t w, uint32_t h, Fill fill, uint32_t seed) {
    Bitmap b(w, h);
    std::mt19937 rng(seed);
    std::vector<int> pattern(5);
    for (uint32_t y = 0; y < h; ++y) {
        for (int& p : pattern) p = int(rng() & 1);
        const bool whiteLine = fill == Fill::WhiteBands && (y / 5) % 2 == 0;
        const bool repeatLine = fill == Fill::WhiteBands && y % 7 == 3 && y > 0;
        for (uint32_t x = 0; x < w; ++x) {
            int v = 0;
            switch (fill) {
                case Fill::Noise: v = int(rng() & 1); break;
                case Fill::Sparse: v = rng() % 23 == 0; break;
                case Fill::Blocks: v = ((x / 6) + (y / 5)) % 3 == 0 || rng() % 41 == 0; break;
                case Fill::Period5: v = pattern[x % 5]; break;
                case Fill::Period4: v = pattern[x % 4]; break;
                case Fill::WhiteBands:
                    v = whiteLine ? 0 : repeatLine ? b.get(x, y - 1) : (rng() % 3 == 0);
                    break;
                case Fill::Spots: v = rng() % 199 == 0; break;
                case Fill::Period5Spots: v = x < w / 2 ? pattern[x % 5] : rng() % 199 == 0; break;
                case Fill::Rectangles: v = int((x / 83 + y / 29) % 2) ^ (rng() % 401 == 0); break;
            }
            b.set(x, y, v);
        }
    }
    return b;
}

// The reduction of a whole image through the reduction table, from the
// table's documented index (rows above the image and columns beyond it read
// 0; the last row counts twice when the height is odd).
Bitmap reduce(const Bitmap& hi) {
    Bitmap lo((hi.w + 1) / 2, (hi.h + 1) / 2);
    for (uint32_t i = 0; i < lo.h; ++i) {
        const int64_t r0 = 2 * int64_t(i) - 1, r1 = 2 * int64_t(i);
        const int64_t r2 = (2 * i + 1 < hi.h) ? r1 + 1 : r1;
        for (uint32_t x = 0; x < lo.w; ++x) {
            const int64_t c = 2 * int64_t(x);
            uint32_t idx = 0;
            idx |= uint32_t(hi.get(c + 1, r2)) << 0 | uint32_t(hi.get(c, r2)) << 1 |
                   uint32_t(hi.get(c - 1, r2)) << 2;
            idx |= uint32_t(hi.get(c + 1, r1)) << 3 | uint32_t(hi.get(c, r1)) << 4 |
                   uint32_t(hi.get(c - 1, r1)) << 5;
            idx |= uint32_t(hi.get(c + 1, r0)) << 6 | uint32_t(hi.get(c, r0)) << 7 |
                   uint32_t(hi.get(c - 1, r0)) << 8;
            idx |= uint32_t(lo.get(int64_t(x) - 1, i)) << 9 | uint32_t(lo.get(x, int64_t(i) - 1)) << 10 |
                   uint32_t(lo.get(int64_t(x) - 1, int64_t(i) - 1)) << 11;
            lo.set(x, i, jbigReductionTable[idx]);
        }
    }
    return lo;
}

// ---- Encoding -------------------------------------------------------------

// An EncoderState for one plane, with the output in memory.
struct EncoderRig : codecio::OutputSink {
    EncoderState s{};
    std::vector<uint8_t> contexts = std::vector<uint8_t>(4096, 0);
    ArithEncoder coder{};
    uint8_t atOffset = 0xEE;  // stripe 0 must set it
    std::vector<uint8_t> tpMarks;

    EncoderRig(uint32_t width, uint32_t height, uint8_t reductions, uint32_t l0, uint8_t options,
               uint8_t mx = 8)
        : tpMarks((width + 1) / 2, 2) {
        s.reductions = reductions;
        s.d = reductions;
        s.planes = 1;
        s.width = width;
        s.height = height;
        s.l0 = l0;
        s.mx = mx;
        s.order = 3;
        s.options = options;
        s.dpTable = jbigDpTable.data();
        s.rrTable = jbigReductionTable.data();
        s.output = &out;
        coder.contexts = contexts.data();
        s.coders = &coder;
        s.atOffset = &atOffset;
        s.tpMarks = tpMarks.data();
    }
    // Writes what is held (with no write limit left) and gives the block back.
    Bytes finish() {
        file.writeLimit = -1;
        return close();
    }
};

// The stripe window a driver hands over for the top layer: for stripe 0 the
// stripe's own lines, for later stripes from two lines above it; a copy of
// exactly those rows, so that a read outside them is caught.
std::vector<uint8_t> window(const Bitmap& img, uint64_t y0, uint32_t count) {
    const uint64_t first = y0 >= 2 ? y0 - 2 : 0;
    const uint64_t end = y0 + count;
    return std::vector<uint8_t>(img.rows.begin() + ptrdiff_t(first * img.bytes()),
                                img.rows.begin() + ptrdiff_t(end * img.bytes()));
}

uint32_t stripesOf(uint32_t h, uint64_t perStripe) { return uint32_t((h + perStripe - 1) / perStripe); }

// Encodes every stripe of layer 0. top: the layer is the bitmap itself
// (reductions 0, stripe windows); otherwise the whole layer is in memory and
// the bitmap is one halving larger.
Bytes encodeLowest(const Bitmap& img, uint32_t l0, uint8_t options, bool top, uint8_t mx = 8,
                   std::vector<uint8_t>* offsets = nullptr, uint8_t build = 0) {
    EncoderRig rig(top ? img.w : 2 * img.w, top ? img.h : 2 * img.h - 1, top ? 0 : 1, l0,
                   options, mx);
    rig.s.bmi2 = build;
    const uint32_t stripes = stripesOf(img.h, l0);
    for (uint32_t j = 0; j < stripes; ++j) {
        const uint64_t y0 = uint64_t(j) * l0;
        const uint32_t count = uint32_t(std::min<uint64_t>(l0, img.h - y0));
        std::vector<uint8_t> win;
        if (top) {
            win = window(img, y0, count);
            rig.s.lines = win.data();
        } else {
            rig.s.lines = const_cast<uint8_t*>(img.row(uint32_t(y0)));
        }
        EXPECT_EQ(encLowestStripe(&rig.s, j, 0), FLT_SUCCESS);
        EXPECT_EQ(rig.out.count, 0u);
        if (offsets) offsets->push_back(rig.atOffset);
    }
    return rig.finish();
}

// Encodes every stripe of differential layer 1 over its lower layer.
// top: layer 1 is the bitmap (reductions 1, stripe windows); otherwise the
// bitmap is one halving larger and layer 1 is held whole.
Bytes encodeDifferential(const Bitmap& hi, const Bitmap& lo, uint32_t l0, uint8_t options,
                         bool top, uint8_t mx = 8, std::vector<uint8_t>* marks = nullptr, uint8_t build = 0) {
    EncoderRig rig(top ? hi.w : 2 * hi.w, top ? hi.h : 2 * hi.h, top ? 1 : 2, l0, options, mx);
    rig.s.bmi2 = build;
    const uint32_t ln = l0 * 2;
    const uint32_t stripes = stripesOf(hi.h, ln);
    for (uint32_t j = 0; j < stripes; ++j) {
        const uint64_t y0 = uint64_t(j) * ln;
        const uint32_t count = uint32_t(std::min<uint64_t>(ln, hi.h - y0));
        std::vector<uint8_t> win;
        if (top) {
            win = window(hi, y0, count);
            rig.s.lines = win.data();
        } else {
            rig.s.lines = const_cast<uint8_t*>(hi.row(uint32_t(y0)));
        }
        rig.s.lowerLines = const_cast<uint8_t*>(lo.row(uint32_t(y0 / 2)));
        EXPECT_EQ(encDifferentialStripe(&rig.s, j, 1, 0), FLT_SUCCESS);
        EXPECT_EQ(rig.out.count, 0u);
    }
    if (marks) *marks = rig.tpMarks;
    return rig.finish();
}

// ---- Reference decoder ----------------------------------------------------

struct AtMove {
    uint32_t line;
    int32_t tx;
};
struct Sde {
    std::vector<AtMove> moves;
    size_t pscd = 0;    // offset of the PSCD in the file
    size_t marker = 0;  // offset of its ESC SDNORM
};

// Splits stripe data into SDEs: ATMOVE segments, PSCD, ESC SDNORM.
std::vector<Sde> splitSdes(const Bytes& f) {
    std::vector<Sde> out;
    size_t p = 0;
    while (p < f.size()) {
        Sde sde;
        while (p + 1 < f.size() && f[p] == 0xFF && f[p + 1] == 0x06) {
            EXPECT_LE(p + 8, f.size());
            sde.moves.push_back({uint32_t(f[p + 2]) << 24 | uint32_t(f[p + 3]) << 16 |
                                     uint32_t(f[p + 4]) << 8 | f[p + 5],
                                 int32_t(int8_t(f[p + 6]))});
            EXPECT_EQ(f[p + 7], 0) << "ty";
            p += 8;
        }
        sde.pscd = p;
        while (p + 1 < f.size() && !(f[p] == 0xFF && f[p + 1] != 0x00)) p += (f[p] == 0xFF) ? 2 : 1;
        EXPECT_TRUE(p + 1 < f.size() && f[p] == 0xFF && f[p + 1] == 0x02) << "SDE without SDNORM";
        sde.marker = p;
        p += 2;
        out.push_back(sde);
    }
    return out;
}

struct Decoded {
    Bitmap image;
    std::vector<std::vector<int>> predictions;  // per stripe: SLNTP or TPDON decisions
    size_t decisions = 0;                       // arithmetic decisions in all
    std::vector<std::vector<AtMove>> moves;     // per stripe
};

struct RefCoder {
    std::vector<uint8_t> contexts = std::vector<uint8_t>(4096, 0);
    ArithDecoder d{};
    size_t* counter;
    explicit RefCoder(size_t* n) : counter(n) { d.contexts = contexts.data(); }
    void start(const Bytes& f, const Sde& sde, bool keep) {
        d.keepContexts = keep ? 1 : 0;
        arithDecoderReset(&d);
        d.cur = f.data() + sde.pscd;
        d.end = f.data() + sde.marker + 2;
    }
    int decide(uint32_t cx) {
        ++*counter;
        const int32_t r = arithDecode(&d, cx);
        EXPECT_NE(d.inputState, ARITH_INPUT_EXHAUSTED);
        return r == 1 ? 1 : 0;
    }
};

void applyMoves(const Sde& sde, uint32_t line, int32_t* tx) {
    for (const AtMove& m : sde.moves)
        if (m.line == line) *tx = m.tx;
}

Decoded decodeLowest(const Bytes& f, uint32_t w, uint32_t h, uint32_t l0, uint8_t options) {
    Decoded out;
    out.image = Bitmap(w, h);
    Bitmap& im = out.image;
    const std::vector<Sde> sdes = splitSdes(f);
    EXPECT_EQ(sdes.size(), stripesOf(h, l0));
    RefCoder coder(&out.decisions);
    const bool two = options & LRLTWO;
    int32_t tx = 0;
    int lntp = 1;
    for (size_t s = 0; s < sdes.size(); ++s) {
        const Sde& sde = sdes[s];
        out.moves.push_back(sde.moves);
        out.predictions.emplace_back();
        coder.start(f, sde, s > 0);
        if (s == 0) tx = 0;
        for (uint32_t i = 0; i < l0 && s * l0 + i < h; ++i) {
            const int64_t y = int64_t(s * l0 + i);
            applyMoves(sde, i, &tx);
            if (options & TPBON) {
                const int slntp = coder.decide(two ? 0x195 : 0x0E5);
                out.predictions.back().push_back(slntp);
                lntp = (lntp == slntp);
                if (!lntp) {
                    for (uint32_t x = 0; x < w; ++x) im.set(x, uint32_t(y), im.get(x, y - 1));
                    continue;
                }
            }
            for (int64_t x = 0; x < int64_t(w); ++x) {
                auto p = [&](int64_t dx, int64_t dy) { return uint32_t(im.get(x + dx, y + dy)); };
                uint32_t cx;
                if (!two) {
                    const uint32_t at = tx == 0 ? p(2, -1) : p(-tx, 0);
                    cx = p(-1, 0) | p(-2, 0) << 1 | at << 2 | p(1, -1) << 3 | p(0, -1) << 4 |
                         p(-1, -1) << 5 | p(-2, -1) << 6 | p(1, -2) << 7 | p(0, -2) << 8 |
                         p(-1, -2) << 9;
                } else {
                    const uint32_t at = tx == 0 ? p(2, -1) : p(-tx, 0);
                    cx = p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | p(-4, 0) << 3 | at << 4 |
                         p(1, -1) << 5 | p(0, -1) << 6 | p(-1, -1) << 7 | p(-2, -1) << 8 |
                         p(-3, -1) << 9;
                }
                im.set(uint32_t(x), uint32_t(y), coder.decide(cx));
            }
        }
        EXPECT_EQ(size_t(coder.d.cur - f.data()), sde.marker) << "stripe " << s;
    }
    return out;
}

Decoded decodeDifferential(const Bytes& f, const Bitmap& lo, uint32_t w, uint32_t h, uint32_t l0,
                           uint8_t options) {
    Decoded out;
    out.image = Bitmap(w, h);
    Bitmap& im = out.image;
    const uint32_t ln = 2 * l0;
    const std::vector<Sde> sdes = splitSdes(f);
    EXPECT_EQ(sdes.size(), stripesOf(h, ln));
    RefCoder coder(&out.decisions);
    int32_t tx = 0;
    int typical = 1;  // 0: the pair is typical
    for (size_t s = 0; s < sdes.size(); ++s) {
        const Sde& sde = sdes[s];
        out.moves.push_back(sde.moves);
        out.predictions.emplace_back();
        coder.start(f, sde, s > 0);
        if (s == 0) tx = 0;
        for (uint32_t i = 0; i < ln && s * ln + i < h; ++i) {
            const int64_t y = int64_t(s * ln + i);
            applyMoves(sde, i, &tx);
            const int64_t yl = y >> 1;
            const bool lastPair = (i >> 1) >= ln / 2 - 1 || yl >= int64_t(lo.h) - 1;
            const int64_t below = lastPair ? yl : yl + 1;
            auto L = [&](int64_t c, int64_t r) { return uint32_t(lo.get(c, r)); };
            if ((options & TPDON) && i % 2 == 0) {
                typical = coder.decide(0xC3F);
                out.predictions.back().push_back(typical);
            }
            for (int64_t x = 0; x < int64_t(w); ++x) {
                const int64_t xl = x >> 1;
                auto p = [&](int64_t dx, int64_t dy) { return uint32_t(im.get(x + dx, y + dy)); };
                if ((options & TPDON) && typical == 0 && x % 2 == 0) {
                    uint32_t ones = 0;
                    for (int64_t r : {yl - 1, yl, below})
                        for (int64_t c = xl - 1; c <= xl + 1; ++c) ones += L(c, r);
                    if (ones == 0 || ones == 9) {
                        im.set(uint32_t(x), uint32_t(y), ones == 9);
                        if (x + 1 < int64_t(w)) im.set(uint32_t(x + 1), uint32_t(y), ones == 9);
                        ++x;
                        continue;
                    }
                }
                const bool odd = x & 1;
                if (options & DPON) {
                    const uint32_t common = L(xl, yl - 1) | L(xl - 1, yl - 1) << 1 | L(xl, yl) << 2 |
                                            L(xl - 1, yl) << 3 | p(-1, 0) << 4;
                    uint32_t idx, start;
                    if (y % 2 == 0 && !odd) {
                        start = DP_PHASE0_START;
                        idx = common | p(1, -1) << 5 | p(0, -1) << 6 | p(-1, -1) << 7;
                    } else if (y % 2 == 0) {
                        start = DP_PHASE1_START;
                        idx = common | p(-2, 0) << 5 | p(0, -1) << 6 | p(-1, -1) << 7 |
                              p(-2, -1) << 8;
                    } else if (!odd) {
                        start = DP_PHASE2_START;
                        idx = common | p(1, -1) << 5 | p(0, -1) << 6 | p(-1, -1) << 7 |
                              p(1, -2) << 8 | p(0, -2) << 9 | p(-1, -2) << 10;
                    } else {
                        start = DP_PHASE3_START;
                        idx = common | p(-2, 0) << 5 | p(0, -1) << 6 | p(-1, -1) << 7 |
                              p(-2, -1) << 8 | p(0, -2) << 9 | p(-1, -2) << 10 | p(-2, -2) << 11;
                    }
                    const uint8_t e = jbigDpTable[start + idx];
                    if (e < 2) {
                        im.set(uint32_t(x), uint32_t(y), e);
                        continue;
                    }
                }
                const uint32_t at = tx == 0 ? p(-1, -1) : p(-tx, 0);
                uint32_t cx = p(-1, 0) | p(-2, 0) << 1 | p(1, -1) << 2 | p(0, -1) << 3 | at << 4 |
                              p(0, -2) << 5 | uint32_t(y & 1) << 11;
                if (!odd)
                    cx |= L(xl, yl) << 6 | L(xl - 1, yl) << 7 | L(xl, below) << 8 |
                          L(xl - 1, below) << 9;
                else
                    cx |= L(xl + 1, yl) << 6 | L(xl, yl) << 7 | L(xl + 1, below) << 8 |
                          L(xl, below) << 9 | 1u << 10;
                im.set(uint32_t(x), uint32_t(y), coder.decide(cx));
            }
        }
        EXPECT_EQ(size_t(coder.d.cur - f.data()), sde.marker) << "stripe " << s;
    }
    return out;
}

// After a load through the host: nothing held.
void expectNothingLeft() {
    EXPECT_EQ(host::account().liveBlocks, 0u);
    EXPECT_EQ(host::openHandles(), 0u);
}

const char* fillName(Fill f) {
    switch (f) {
        case Fill::Noise: return "noise";
        case Fill::Sparse: return "sparse";
        case Fill::Blocks: return "blocks";
        case Fill::Period5: return "period5";
        case Fill::Period4: return "period4";
        case Fill::WhiteBands: return "whitebands";
        case Fill::Spots: return "spots";
        case Fill::Period5Spots: return "period5spots";
        case Fill::Rectangles: return "rectangles";
    }
    return "?";
}

}  // namespace

// ---- Lowest layer ---------------------------------------------------------

TEST(LowestStripeEncoder, RoundTripsThroughTheReferenceDecoder) {
    struct Case {
        uint32_t w, h, l0;
        Fill fill;
        uint8_t options;
    };
    const Case cases[] = {
        {1, 10, 3, Fill::Noise, TPBON},          {7, 20, 1, Fill::Noise, TPBON},
        {9, 33, 4, Fill::WhiteBands, TPBON},     {8, 16, 2, Fill::WhiteBands, 0},
        {64, 100, 32, Fill::Blocks, TPBON},      {200, 90, 3, Fill::Sparse, TPBON},
        {61, 130, 32, Fill::Period5, TPBON},     {130, 70, 20, Fill::Period4, 0},
        {97, 120, 32, Fill::WhiteBands, TPBON},  {40, 300, 32, Fill::Noise, TPBON},
        {75, 90, 32, Fill::Period5, TPBON | LRLTWO}, {33, 50, 5, Fill::WhiteBands, TPBON | LRLTWO},
        {300, 40, 16, Fill::Period5, 0},
        {1000, 60, 16, Fill::Spots, TPBON},      {1003, 40, 40, Fill::Spots, 0},
        {523, 50, 8, Fill::Spots, TPBON | LRLTWO}, {77, 90, 32, Fill::Spots, 0},
        {900, 80, 40, Fill::Period5Spots, 0},    {901, 80, 40, Fill::Period5Spots, LRLTWO},
    };
    for (const Case& c : cases) {
        for (bool top : {true, false}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " L0 " +
                         std::to_string(c.l0) + " " + fillName(c.fill) + " options " +
                         std::to_string(c.options) + (top ? " windows" : " whole layer"));
            const Bitmap img = makeBitmap(c.w, c.h, c.fill, c.w * 31 + c.h);
            const Bytes f = encodeLowest(img, c.l0, c.options, top);
            const Decoded d = decodeLowest(f, c.w, c.h, c.l0, c.options);
            EXPECT_TRUE(d.image == img);
            // Every build of the line coder this processor runs writes the same bytes.
            for (const uint8_t build : codecio::processorBuilds())
                EXPECT_EQ(encodeLowest(img, c.l0, c.options, top, 8, nullptr, build), f) << "build " << int(build);
        }
    }
}

// A horizontal period makes the pixel that many places to the left the best
// predictor: the AT pixel moves there at the first line that starts with
// more than 2048 samples (64 pixels wide: 54 samples per line, so line 38).
TEST(LowestStripeEncoder, AtMoveFollowsThePeriodAndNeedsMoreThan2048Samples) {
    struct Case {
        const char* what;
        uint32_t w, h, l0;
        Fill fill;
        uint8_t mx;
        int32_t expectedTx;   // -1: no ATMOVE
        uint32_t expectedLine;
    };
    const Case cases[] = {
        {"decision at line 38", 64, 39, 39, Fill::Period5, 8, 5, 38},
        {"2052 samples only after the last line", 64, 38, 38, Fill::Period5, 8, -1, 0},
        // 64 samples per line: exactly 2048 at the start of line 32 is not enough.
        {"2048 samples do not decide", 74, 40, 40, Fill::Period5, 8, 5, 33},
        {"tie between 4 and 8: the lower offset", 64, 60, 60, Fill::Period4, 8, 4, 38},
        {"MX 0: no statistics", 64, 60, 60, Fill::Period5, 0, -1, 0},
        {"narrower than MX + 3: no samples", 10, 300, 300, Fill::Period5, 8, -1, 0},
        {"noise: no clear winner", 64, 60, 60, Fill::Noise, 8, -1, 0},
        {"two-line template candidates start at 5", 64, 60, 60, Fill::Period4, 8, 8, 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t options = std::string(c.what).find("two-line") != std::string::npos
                                    ? uint8_t(TPBON | LRLTWO) : uint8_t(TPBON);
        const Bitmap img = makeBitmap(c.w, c.h, c.fill, 77);
        std::vector<uint8_t> offsets;
        const Bytes f = encodeLowest(img, c.l0, options, true, c.mx, &offsets);
        const Decoded d = decodeLowest(f, c.w, c.h, c.l0, options);
        EXPECT_TRUE(d.image == img);
        ASSERT_EQ(d.moves.size(), 1u);
        if (c.expectedTx < 0) {
            EXPECT_TRUE(d.moves[0].empty());
            EXPECT_EQ(offsets[0], 0);
        } else {
            ASSERT_EQ(d.moves[0].size(), 1u);
            EXPECT_EQ(d.moves[0][0].tx, c.expectedTx);
            EXPECT_EQ(d.moves[0][0].line, c.expectedLine);
            EXPECT_EQ(offsets[0], c.expectedTx);
        }
    }
}

// The offset carries into later stripes; each stripe decides afresh from its
// own statistics, so a stripe that changes character moves the AT pixel
// again, and stripes that keep it write nothing.
TEST(LowestStripeEncoder, AtOffsetCarriesAcrossStripes) {
    const uint32_t w = 64, l0 = 40;
    Bitmap img = makeBitmap(w, 3 * l0, Fill::Period5, 5);
    const Bitmap p4 = makeBitmap(w, l0, Fill::Period4, 6);
    for (uint32_t y = 0; y < l0; ++y)
        for (uint32_t x = 0; x < w; ++x) img.set(x, 2 * l0 + y, p4.get(x, y));
    std::vector<uint8_t> offsets;
    const Bytes f = encodeLowest(img, l0, TPBON, true, 8, &offsets);
    const Decoded d = decodeLowest(f, w, 3 * l0, l0, TPBON);
    EXPECT_TRUE(d.image == img);
    ASSERT_EQ(d.moves.size(), 3u);
    ASSERT_EQ(d.moves[0].size(), 1u);
    EXPECT_EQ(d.moves[0][0].tx, 5);
    EXPECT_TRUE(d.moves[1].empty());
    ASSERT_EQ(d.moves[2].size(), 1u);
    EXPECT_EQ(d.moves[2][0].tx, 4);
    EXPECT_EQ(offsets, (std::vector<uint8_t>{5, 5, 4}));
}

TEST(AtDecision, Cases) {
    struct Case {
        const char* what;
        std::vector<uint32_t> counters;  // [0] then candidates 3..8
        uint32_t sampled;
        uint32_t current;
        int32_t expected;
    };
    const Case cases[] = {
        {"clear winner", {1500, 1500, 1500, 3000, 1500, 1500, 1500}, 3000, 0, 5},
        {"ties keep the lowest", {1500, 1500, 2990, 1500, 2990, 1500, 1500}, 3000, 0, 4},
        // counters[0] beats every candidate: max - c wraps and passes, best stays 0.
        {"default already best, move to 0", {3000, 2900, 100, 100, 100, 100, 100}, 3000, 0, 0},
        {"spread too small", {1500, 2900, 2500, 2500, 2500, 2500, 2500}, 3000, 0, -1},
        {"winner too weak", {1500, 2500, 1500, 1500, 1500, 1500, 1500}, 3000, 0, -1},
        {"current offset already best", {1500, 1500, 1500, 3000, 1500, 1500, 1500}, 3000, 5, -1},
        {"from a poor current offset", {1500, 1500, 1500, 3000, 1500, 600, 1500}, 3000, 7, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t counters[ENC_AT_COUNTERS] = {};
        counters[0] = c.counters[0];
        for (size_t k = 1; k < c.counters.size(); ++k) counters[k + 2] = c.counters[k];
        EXPECT_EQ(encChooseAtOffset(counters, 3, 8, c.sampled, c.current), c.expected);
    }
}

// The line statistics against a pixel-by-pixel count of agreements, on
// lines with white stretches (settled without counting pixel by pixel) and
// dense parts, at widths and sample ranges around the 32-pixel steps.
TEST(AtSampling, CountsArePixelByPixelAgreements) {
    struct Case {
        uint32_t w, xFrom, xTo;
    };
    const Case cases[] = {{9, 0, 9}, {31, 3, 29}, {64, 8, 62}, {100, 8, 98}, {333, 5, 331}, {1000, 32, 1000}};
    for (const Case& c : cases)
        for (const Fill fill : {Fill::Spots, Fill::Noise, Fill::Rectangles}) {
            SCOPED_TRACE(std::to_string(c.w) + " " + fillName(fill));
            const Bitmap img = makeBitmap(c.w, 3, fill, c.w);
            for (uint32_t y = 0; y < 3; ++y) {
                uint32_t counters[ENC_AT_COUNTERS] = {};
                uint32_t sampled = 0;
                const uint8_t* above = y > 0 ? img.row(y - 1) : nullptr;
                ASSERT_EQ(encSampleAtLine(counters, &sampled, img.row(y), above, img.bytes(), c.xFrom, c.xTo, 3, 32),
                          FLT_SUCCESS);
                EXPECT_EQ(sampled, c.xTo - c.xFrom);
                for (uint32_t k = 0; k <= 32; ++k) {
                    if (k == 1 || k == 2) continue;
                    uint32_t agree = 0;
                    for (uint32_t x = c.xFrom; x < c.xTo; ++x) {
                        const int ref = k == 0 ? img.get(int64_t(x) + 2, int64_t(y) - 1) : img.get(int64_t(x) - k, y);
                        agree += img.get(x, y) == ref;
                    }
                    EXPECT_EQ(counters[k], agree) << "line " << y << " candidate " << k;
                }
            }
        }
}

// Typical prediction of lines: the SLNTP bit is 1 when the line's typical
// flag equals the previous line's; the first stripe starts with "not
// typical", a later one with the state of the lines above it.
TEST(LowestStripeEncoder, TypicalPredictionDecisions) {
    struct Case {
        const char* what;
        std::vector<int> lineKinds;  // 0 white, 1 same as above, 2 new content
        uint32_t l0;
        std::vector<std::vector<int>> expected;
    };
    const Case cases[] = {
        {"white image", {0, 0, 0, 0, 0, 0}, 3, {{0, 1, 1}, {1, 1, 1}}},
        {"content then repeats", {2, 1, 2, 2, 1, 1}, 3, {{1, 0, 0}, {1, 0, 1}}},
        {"L0 1: line 0 decides the next stripe's start", {0, 2, 0, 2}, 1, {{0}, {0}, {1}, {1}}},
        {"L0 1 after content", {2, 2, 1, 1}, 1, {{1}, {1}, {0}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap img(20, uint32_t(c.lineKinds.size()));
        std::mt19937 rng(3);
        for (uint32_t y = 0; y < img.h; ++y)
            for (uint32_t x = 0; x < img.w; ++x) {
                const int k = c.lineKinds[y];
                img.set(x, y, k == 0 ? 0 : k == 1 ? img.get(x, int64_t(y) - 1) : int((rng() & 1) | (x == y)));
            }
        const Bytes f = encodeLowest(img, c.l0, TPBON, true);
        const Decoded d = decodeLowest(f, img.w, img.h, c.l0, TPBON);
        EXPECT_TRUE(d.image == img);
        EXPECT_EQ(d.predictions, c.expected);
    }
}

// ---- Differential layer ---------------------------------------------------

TEST(DifferentialStripeEncoder, RoundTripsThroughTheReferenceDecoder) {
    struct Case {
        uint32_t w, h, l0;
        Fill fill;
        uint8_t options;
    };
    const Case cases[] = {
        {16, 16, 2, Fill::Blocks, TPDON},         {17, 23, 3, Fill::Blocks, TPDON},
        {9, 11, 1, Fill::Sparse, TPDON},          {64, 64, 8, Fill::Noise, TPDON},
        {100, 80, 4, Fill::WhiteBands, TPDON},    {130, 90, 32, Fill::Period5, TPDON},
        {77, 70, 5, Fill::Blocks, 0},             {48, 40, 3, Fill::Sparse, TPDON | DPON},
        {101, 77, 4, Fill::Blocks, TPDON | DPON}, {63, 50, 2, Fill::Noise, DPON},
        {120, 99, 16, Fill::WhiteBands, TPDON | DPON},
        {200, 60, 32, Fill::Period4, TPDON | DPON},
        {1000, 64, 8, Fill::Spots, TPDON},        {517, 50, 4, Fill::Spots, 0},
        {900, 80, 40, Fill::Period5Spots, TPDON}, {333, 41, 7, Fill::Spots, TPDON | DPON},
        {700, 120, 16, Fill::Rectangles, TPDON},  {517, 90, 8, Fill::Rectangles, TPDON},
        {650, 64, 32, Fill::Rectangles, TPDON | DPON},
        // Noise below noise: lines after the first code their chunks
        // branch-free, the line's tail the usual way.
        {203, 40, 8, Fill::Noise, 0},
    };
    for (const Case& c : cases) {
        for (bool top : {true, false}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " L0 " +
                         std::to_string(c.l0) + " " + fillName(c.fill) + " options " +
                         std::to_string(c.options) + (top ? " windows" : " whole layer"));
            const Bitmap hi = makeBitmap(c.w, c.h, c.fill, c.w * 7 + c.h);
            // Without DP any lower layer will do; with DP it must be the
            // reduction, which DP relies on. Spots and rectangles over their
            // reduction make typical pairs with long runs of skipped pixels.
            const bool runs = c.fill == Fill::Spots || c.fill == Fill::Period5Spots ||
                              c.fill == Fill::Rectangles;
            const Bitmap lo = (c.options & DPON) || runs ? reduce(hi)
                                                 : makeBitmap((c.w + 1) / 2, (c.h + 1) / 2,
                                                              Fill::Blocks, c.w);
            const Bytes f = encodeDifferential(hi, lo, c.l0, c.options, top);
            const Decoded d = decodeDifferential(f, lo, c.w, c.h, c.l0, c.options);
            EXPECT_TRUE(d.image == hi);
            for (const uint8_t build : codecio::processorBuilds())
                EXPECT_EQ(encodeDifferential(hi, lo, c.l0, c.options, top, 8, nullptr, build), f)
                    << "build " << int(build);
        }
    }
}

// With DP the pixels the table settles are neither coded nor decoded, so
// fewer decisions are made (our derived table settles few pixels); the
// reduction of the layer is what makes the table's values right.
TEST(DifferentialStripeEncoder, DeterministicPredictionSkipsSettledPixels) {
    const Bitmap hi = makeBitmap(120, 96, Fill::Blocks, 9);
    const Bitmap lo = reduce(hi);
    const Bytes plain = encodeDifferential(hi, lo, 6, 0, true);
    const Bytes dp = encodeDifferential(hi, lo, 6, DPON, true);
    const Decoded a = decodeDifferential(plain, lo, hi.w, hi.h, 6, 0);
    const Decoded b = decodeDifferential(dp, lo, hi.w, hi.h, 6, DPON);
    EXPECT_TRUE(a.image == hi);
    EXPECT_TRUE(b.image == hi);
    EXPECT_EQ(a.decisions, size_t(hi.w) * hi.h);
    EXPECT_LT(b.decisions, a.decisions);
}

// Typical prediction of pairs: one decision per pair of lines, 0 when every
// block under a uniform lower neighbourhood has its colour.
TEST(DifferentialStripeEncoder, TypicalPairDecisionsAndMarks) {
    struct Case {
        const char* what;
        uint32_t w, h;
        int lower;  // 0 white, 1 black, 2 mixed
        bool flipOne;
        std::vector<int> expected;  // TPDON decisions of stripe 0
        int expectedSkip0;          // tpMarks[0] after the last pair: bit 7 - k set when the
                                    // pair over lower pixel k is skipped
        size_t expectedDecisions;
    };
    const Case cases[] = {
        {"white over white: only the pair decisions", 16, 8, 0, false, {0, 0, 0, 0}, 0xFF, 4},
        {"one black pixel under a white neighbourhood", 16, 8, 0, true, {0, 1, 0, 0}, 0xFF, 4 + 16 * 2},
        {"mixed neighbourhoods: typical, every pixel coded", 16, 8, 2, false, {0, 0, 0, 0}, 0x00,
         4 + 16 * 8},
        // Only blocks 1..6 of pairs 1..3 lie under all-black neighbourhoods.
        {"black lower layer: edge blocks read white outside", 16, 8, 1, false, {0, 0, 0, 0}, 0x7E,
         4 + 32 + 3 * 8},
        {"odd height: last line pairs with itself", 15, 7, 0, false, {0, 0, 0, 0}, 0xFF, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap hi(c.w, c.h);
        Bitmap lo((c.w + 1) / 2, (c.h + 1) / 2);
        for (uint32_t y = 0; y < lo.h; ++y)
            for (uint32_t x = 0; x < lo.w; ++x) lo.set(x, y, c.lower == 2 ? int((x + y) % 2) : c.lower);
        if (c.lower == 2)
            for (uint32_t y = 0; y < hi.h; ++y)
                for (uint32_t x = 0; x < hi.w; ++x) hi.set(x, y, int((x / 2 + y / 2) % 2));
        if (c.lower == 1)
            for (uint32_t y = 0; y < hi.h; ++y)
                for (uint32_t x = 0; x < hi.w; ++x) hi.set(x, y, 1);
        if (c.flipOne) hi.set(6, 3, 1);  // pair 1, block 3: neighbourhood all white
        std::vector<uint8_t> marks;
        const Bytes f = encodeDifferential(hi, lo, c.h, TPDON, true, 8, &marks);
        const Decoded d = decodeDifferential(f, lo, c.w, c.h, c.h, TPDON);
        EXPECT_TRUE(d.image == hi);
        ASSERT_EQ(d.predictions.size(), 1u);
        EXPECT_EQ(d.predictions[0], c.expected);
        EXPECT_EQ(marks[0], c.expectedSkip0);
        EXPECT_EQ(d.decisions, c.expectedDecisions);
    }
}

TEST(DifferentialStripeEncoder, AtMoveUsesCandidatesThreeToEight) {
    const Bitmap hi = makeBitmap(64, 64, Fill::Period4, 12);
    const Bitmap lo = makeBitmap(32, 32, Fill::Sparse, 1);
    const Bytes f = encodeDifferential(hi, lo, 32, TPDON, true);
    const Decoded d = decodeDifferential(f, lo, 64, 64, 32, TPDON);
    EXPECT_TRUE(d.image == hi);
    ASSERT_EQ(d.moves.size(), 1u);
    ASSERT_EQ(d.moves[0].size(), 1u);
    EXPECT_EQ(d.moves[0][0].tx, 4);
    // 56 samples per line (x from 8 to 63): the decision at line 37.
    EXPECT_EQ(d.moves[0][0].line, 37u);
}

// ---- Through the module's own decoder ---------------------------------------

namespace {

Bytes bih(uint8_t d, uint32_t xd, uint32_t yd, uint32_t l0, uint8_t options) {
    Bytes b = {0, d, 1, 0};
    for (uint32_t v : {xd, yd, l0})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
    b.insert(b.end(), {8, 0, 3, options});
    return b;
}

}  // namespace

// Files assembled from the stripe encoders' SDEs behind a BIH load through
// fltLoad (parser, layer decoders, delivery) to the image encoded.
TEST(StripeEncoders, FilesDecodeThroughFltLoad) {
    struct Case {
        uint32_t w, h, l0;
        Fill fill;
        uint8_t options;
        bool layered;
    };
    const Case cases[] = {
        {64, 80, 39, Fill::Period5, TPBON, false},
        {123, 77, 5, Fill::WhiteBands, TPBON, false},
        {75, 60, 41, Fill::Period4, TPBON | LRLTWO, false},
        {130, 98, 8, Fill::Blocks, TPBON | TPDON, true},
        {150, 160, 20, Fill::Period5, TPBON | TPDON, true},
        {97, 61, 3, Fill::WhiteBands, TPBON | TPDON, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + fillName(c.fill) +
                     (c.layered ? " two layers" : " one layer"));
        const Bitmap hi = makeBitmap(c.w, c.h, c.fill, c.w + 3 * c.h);
        Bytes file = bih(c.layered ? 1 : 0, c.w, c.h, c.l0, c.options);
        if (!c.layered) {
            const Bytes sdes = encodeLowest(hi, c.l0, c.options, true);
            file.insert(file.end(), sdes.begin(), sdes.end());
        } else {
            const Bitmap lo = reduce(hi);
            const Bytes low = encodeLowest(lo, c.l0, c.options, false);
            const Bytes high = encodeDifferential(hi, lo, c.l0, c.options, true);
            file.insert(file.end(), low.begin(), low.end());
            file.insert(file.end(), high.begin(), high.end());
        }
        const host::LoadResult r = host::loadBytes(file);
        ASSERT_EQ(r.status, FLT_SUCCESS);
        ASSERT_FALSE(r.images.empty());
        const host::Image& im = r.images.back();
        ASSERT_EQ(im.width, c.w);
        ASSERT_EQ(im.height, c.h);
        EXPECT_TRUE(im.pixels == hi.rows);
    }
    expectNothingLeft();
}

// ---- Closing writes -------------------------------------------------------

TEST(StripeEncoders, FailedClosingWritesReturnWriteError) {
    for (int64_t limit : {int64_t(0), int64_t(300)}) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        const Bitmap img = makeBitmap(200, 60, Fill::Noise, 4);  // more than 1024 code bytes
        {
            EncoderRig rig(img.w, img.h, 0, 60, TPBON);
            rig.s.lines = const_cast<uint8_t*>(img.row(0));
            rig.file.writeLimit = limit;
            EXPECT_EQ(encLowestStripe(&rig.s, 0, 0), FLT_ERR_WRITE);
            EXPECT_LE(rig.out.count, OUT_BLOCK_SIZE);
            rig.finish();
        }
        {
            const Bitmap lo = makeBitmap(100, 30, Fill::Blocks, 4);
            EncoderRig rig(img.w, img.h, 1, 30, TPDON);
            rig.s.lines = const_cast<uint8_t*>(img.row(0));
            rig.s.lowerLines = const_cast<uint8_t*>(lo.row(0));
            rig.file.writeLimit = limit;
            EXPECT_EQ(encDifferentialStripe(&rig.s, 0, 1, 0), FLT_ERR_WRITE);
            rig.finish();
        }
    }
    // A stripe small enough to stay in the block: only the final write fails.
    const Bitmap white(16, 3);
    EncoderRig rig(16, 3, 0, 3, TPBON);
    rig.s.lines = const_cast<uint8_t*>(white.row(0));
    rig.file.writeLimit = 0;
    EXPECT_EQ(encLowestStripe(&rig.s, 0, 0), FLT_ERR_WRITE);
    ASSERT_GE(rig.out.count, 2u);  // the code bytes and ESC SDNORM are still held
    EXPECT_EQ(rig.out.data[rig.out.count - 2], 0xFF);
    EXPECT_EQ(rig.out.data[rig.out.count - 1], 0x02);
    const Bytes written = rig.finish();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[written.size() - 2], 0xFF);
    EXPECT_EQ(written.back(), 0x02);
}
