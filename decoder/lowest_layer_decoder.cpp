// Lowest-resolution layer: the three-line and two-line templates with the
// AT pixel, and typical prediction of whole lines (TPBON).
//
// Pixels travel through three 32-bit registers: lineBits holds the current
// line (newest pixel in bit 0); above1 and above2 hold the two lines above,
// pixel x + k at bit 15 - k when pixel x is being decoded. One byte of each
// line above is loaded per eight pixels and one output byte stored per
// eight pixels; the registers go back to the state only when we return.
// On 64-bit targets the usual form decides on a WideCode (decideWide()): C
// with bits read ahead, A renormalised after each decision; its white runs
// go on through renormalisations (whiteRunWide()).
// A pixel's four possible context bytes (its pixels x - 1 and x - 2 not
// yet decided) are read as one 32-bit word, and the two bits just decided
// pick one.
// An AT pixel more than 32 pixels back (MX up to 127) is beyond lineBits: it
// is read from the line's bytes already stored, in a form of the decoder of
// its own that the usual files never enter. Lines below noisy ones
// (halftones) go through a form without branches on the decisions.
#include <array>
#include <bit>
#include <cstring>

#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "decoder/context_lanes.h"
#include "decoder/decoder_state.h"
#include "decoder/inline_decision.h"
#include "decoder/layer_decoding.h"
#include "decoder/layer_images.h"
#include "tables/jbig_tables.h"

namespace {

enum : uint32_t {
    OPT_LRLTWO = 0x40,
    OPT_TPBON = 0x08,
    CX_SLNTP_THREE = 0x0E5,
    CX_SLNTP_TWO = 0x195,
};

// Byte order of context bytes read as one word.
constexpr bool kWordLowFirst = std::endian::native == std::endian::little;

// Where the template reads its AT pixel: its default place, pixel x - tx
// of the current line out of lineBits (tx up to 32, the pixels lineBits
// holds), or out of the line's stored bytes (tx from 33 to 127).
enum AtPlace { AT_DEFAULT, AT_NEAR, AT_FAR };

// The usual form's coder: a WideCode where C can be 64 bits wide. In 32-bit
// builds it would read no byte ahead, and arithDecode's registers, A
// renormalised before a decision, take fewer instructions there.
constexpr bool kWideLoop = sizeof(CodeWord) == 8;

inline bool farOffset(int32_t tx) { return tx > int32_t(DEC_AT_NEAR_LIMIT) && tx <= int32_t(DEC_AT_MAX); }

// Where AT_NEAR takes the AT pixel for the layer's AT offset (any other
// than 0 keeps the default pixel out of the template). Offsets the template
// does not define (1 and 2, or 3 and 4 for the two-line template, negative
// ones, beyond 127) give an AT bit of 0, as the formulas do for the small
// positive ones.
struct AtShape {
    uint32_t atShift;    // lineBits >> atShift puts pixel x - tx on the AT bit
    uint32_t atMask;     // the AT bit, or 0
};

inline AtShape atShape(int32_t tx, bool twoLine) {
    AtShape s;
    const int32_t lowest = twoLine ? 5 : 3;
    s.atShift = 0;
    s.atMask = 0;
    if (tx != 0) {
        if (tx >= lowest && tx <= int32_t(DEC_AT_NEAR_LIMIT)) {
            s.atShift = uint32_t(tx - lowest);
            s.atMask = twoLine ? 0x10u : 0x04u;
        }
    }
    return s;
}

// The white zone from byte boundary x on: the whole bytes c from x / 8 on,
// up to byte `last` at most, whose template pixels in the lines above are
// white (line y - 1 from 8c - 3 to 8c + 9, line y - 2 from 8c - 1 to 8c + 8),
// the first of them known to be by the caller. Returns the zone's last byte.
template <bool TWO_LINE>
inline uint64_t whiteZone(uint32_t x, uint64_t last, const uint8_t* up1, const uint8_t* up2, uint32_t mask1,
                          uint32_t mask2, uint32_t bytesPerLine) {
    const uint32_t first = x >> 3;
    const uint32_t n = bytesPerLine;
    // The lines are scanned only as far as the run can still reach.
    if (TWO_LINE && last > first) {
        const uint64_t q1 = decFirstSetPixelOfRow(8 * uint64_t(first) + 10, 8 * last + 10, n, up1, mask1);
        if (q1 != DEC_NO_PIXEL && (q1 - 10) >> 3 < last) last = (q1 - 10) >> 3;
    }
    if (!TWO_LINE && last > first) {
        // Both lines in one scan: pixel p of line y - 2 ends the run where
        // pixel p + 1 of line y - 1 does.
        const uint64_t q =
            decFirstSetPixelOfRowPair(8 * uint64_t(first) + 10, 8 * last + 10, n, up1, mask1, up2, mask2);
        if (q != DEC_NO_PIXEL && (q - 10) >> 3 < last) last = (q - 10) >> 3;
    }
    return last;
}

// White pixels in context 0, a run at a time. At a byte boundary x whose
// eight contexts are all 0 (every template pixel white) and with context 0
// predicting white, each decision there is the more probable symbol without
// a renormalisation while A stays at 0x8000 or more and above the code
// value: it returns MPS and changes nothing but A, which drops by Qe. The
// run settles output byte x / 8 and every later byte of the white zone
// (whiteZone()), as far as A allows eight such decisions per byte.
// room: what A may lose (settleRoom()). Returns the bytes settled (0:
// none), q8 the Qe of a byte's eight decisions: the caller takes their Qe
// off A.
template <bool TWO_LINE>
inline uint32_t whiteRun(uint32_t room, const uint8_t* contexts, uint32_t& q8, uint32_t x, const uint8_t* up1,
                         const uint8_t* up2, uint32_t mask1, uint32_t mask2, uint32_t width, uint32_t bytesPerLine) {
    const uint32_t s = contexts[0];
    if (s >= QE_STATES) return 0;  // an MPS of 1, or a state out of range
    q8 = 8u * jbigQe[s];
    if (q8 == 0 || room < q8) return 0;  // no state has a Qe of 0; the test keeps the division defined
    const uint32_t first = x >> 3;
    uint64_t last = first + uint64_t(room / q8) - 1;
    const uint32_t whole = width >> 3;
    if (last >= whole) last = whole - 1;
    return uint32_t(whiteZone<TWO_LINE>(x, last, up1, up2, mask1, mask2, bytesPerLine) - first + 1);
}

// ceil(2^32 / Qe) by state: room * kQeReciprocal[s] >> 32 is room / Qe,
// rounded down, for any room below 2^16 (the error, under room / 2^32, stays
// below 1 / Qe, the gap to the next whole quotient), without a division.
// (2^32 itself for a Qe of 1.)
inline constexpr std::array<uint64_t, QE_STATES> kQeReciprocal = [] {
    std::array<uint64_t, QE_STATES> t{};
    for (uint32_t s = 0; s < QE_STATES; ++s) t[s] = ((uint64_t(1) << 32) + jbigQe[s] - 1) / jbigQe[s];
    return t;
}();
static_assert((uint64_t(0x5A1Du * 2 - 1) * kQeReciprocal[0]) >> 32 == 1 &&
              (uint64_t(0x5A1Du * 2) * kQeReciprocal[0]) >> 32 == 2);

// whiteRun() on a WideCode, through the renormalisations: over the whole
// white zone, the decisions that change nothing but A are settled while A
// allows, and the one that renormalises is made (decideWide(), in context
// 0, as the pixel loop would make it). The run goes on after it, with
// context 0's new state, while that decision returned white and input is
// left. So a run may end inside a byte.
// Apart from the pixel loop, whose registers it would take.
template <bool TWO_LINE>
[[gnu::noinline]] WideRun whiteRunWide(WideCode g, CoderRegisters& r, uint32_t x, const uint8_t* up1,
                                             const uint8_t* up2, uint32_t mask1, uint32_t mask2, uint32_t width,
                                             uint32_t bytesPerLine) {
    WideRun run{g, 0, 0, true};
    uint32_t s = r.contexts[0];
    if (s >= QE_STATES) return run;  // an MPS of 1, or a state out of range
    const uint32_t first = x >> 3;
    const uint64_t last = whiteZone<TWO_LINE>(x, (width >> 3) - 1, up1, up2, mask1, mask2, bytesPerLine);
    const uint32_t total = 8 * uint32_t(last - first + 1);
    for (;;) {
        const uint32_t q = jbigQe[s];  // (no state has a Qe of 0)
        const uint32_t left = total - run.pixels;
        const uint32_t n = uint32_t((wideSettleRoom(run.g) * kQeReciprocal[s]) >> 32);
        if (n >= left) {
            run.g.a -= (left * q) << 16;
            run.pixels = total;
            return run;
        }
        run.g.a -= (n * q) << 16;
        run.pixels += n + 1;
        const uint32_t byte = r.contexts[0];
        run.lastBit = decideWide(run.g, r, r.contexts, byte, r.steps[byte], run.more);
        if (run.lastBit != 0 || !run.more || run.pixels == total) return run;
        s = r.contexts[0];  // (still predicting white: only a black pixel exchanges the MPS)
    }
}

// The register of a line above at byte boundary 8b (b at least 1), before
// the pixel loop loads byte b + 1: bytes b - 2 .. b at bits 31 .. 8.
inline uint32_t aboveAt(const uint8_t* row, uint32_t mask, uint32_t b) {
    uint32_t v = uint32_t(row[b]) << 8 | uint32_t(row[b - 1]) << 16;
    if (b >= 2) v |= uint32_t(row[b - 2]) << 24;
    return v & (mask * 0x01010101u);
}

// The register of a line above at pixel x (any x) as the pixel loop has it
// there: at a byte boundary before it loads the next byte, inside a byte
// with that byte loaded and moved on.
inline uint32_t aboveAtPixel(const uint8_t* row, uint32_t mask, uint32_t x, uint32_t bytesPerLine) {
    const uint32_t b = x >> 3;
    uint32_t v = b >= 1 ? aboveAt(row, mask, b) : (uint32_t(row[0]) & mask) << 8;
    if ((x & 7) != 0 && b + 1 < bytesPerLine) v |= row[b + 1] & mask;
    return v << (x & 7);
}

// reg << n for n up to 64 (0 from 32 on).
inline uint32_t shiftOut(uint32_t reg, uint32_t n) { return n >= 32 ? 0u : reg << n; }

// What the pixel loop of a line reads.
struct LinePixels {
    uint32_t width;
    uint32_t lastLoad;       // x below this loads the next byte above
    const uint8_t* up1;      // lines y - 1 and y - 2 (through a zero mask when missing)
    const uint8_t* up2;
    uint32_t mask1;
    uint32_t mask2;
    uint8_t* out;            // line y
    uint32_t whiteLine;      // lineBits bits that the contexts of a white byte read
    uint32_t bytesPerLine;
    const int32_t* tx;       // the AT offset (read by the far form)
};

// The context of pixel x from the registers (as decodeLinePixels() forms
// it). Not for AT_FAR, whose AT pixel is not in them.
template <bool TWO_LINE, AtPlace AT>
[[gnu::always_inline]] inline uint32_t pixelContext(uint32_t above1, uint32_t above2, uint32_t lineBits,
                                                    uint32_t atShift, uint32_t atMask) {
    if constexpr (AT == AT_DEFAULT) {
        return TWO_LINE ? ((above1 >> 9) & 0x3F0u) | (lineBits & 0xFu)
                        : ((above2 >> 7) & 0x380u) | ((above1 >> 11) & 0x7Cu) | (lineBits & 3u);
    } else if constexpr (TWO_LINE) {
        return ((above1 >> 9) & 0x3E0u) | ((lineBits >> atShift) & atMask) | (lineBits & 0xFu);
    } else {
        return ((above2 >> 7) & 0x380u) | ((above1 >> 11) & 0x78u) | ((lineBits >> atShift) & atMask) |
               (lineBits & 3u);
    }
}

// The pixels of one line from x on. Returns false when the input ran out
// (x is then the pixel to decode next), true at the line's end. AT: where
// the template reads the AT pixel (through `at` when near, lp.tx when far).
template <bool TWO_LINE, AtPlace AT>
[[gnu::always_inline]] inline bool decodeLinePixels(CoderRegisters& rIo, const AtShape& at, uint32_t& lineBitsIo,
                                                    uint32_t& above1Io, uint32_t& above2Io, uint32_t& xIo,
                                                    const LinePixels& lp) {
    // Everything the loop changes lives in locals, and goes back only when
    // it returns.
    CoderRegisters r = rIo;
    uint32_t lineBits = lineBitsIo;
    uint32_t above1 = above1Io;
    uint32_t above2 = above2Io;
    uint32_t x = xIo;
    bool complete = true;
    const uint32_t width = lp.width;
    const uint32_t lastLoad = lp.lastLoad;
    const uint8_t* const up1 = lp.up1;
    const uint8_t* const up2 = lp.up2;
    const uint32_t mask1 = lp.mask1;
    const uint32_t mask2 = lp.mask2;
    uint8_t* const out = lp.out;
    // Register bits that the contexts of pixels x .. x + 7 read, at a byte
    // boundary x: the lines above from x - 2 (x - 3) to x + 9, the current
    // line's last pixels and, for a moved AT pixel, the pixels back to x - tx.
    constexpr uint32_t whiteAbove1 = TWO_LINE ? 0x7FFC0u : 0x3FFC0u;
    constexpr uint32_t whiteAbove2 = TWO_LINE ? 0u : 0x1FF80u;
    const uint32_t whiteLine = lp.whiteLine;
    const uint32_t atShift = at.atShift;
    const uint32_t atMask = at.atMask;
    const bool started = inlineStart(r) && (!kWideLoop || r.a >= 0x8000u || inlineRenormalise(r));
    WideCode g = wideCode(r);  // (not read by the narrow loop)
    bool stalled = false;      // a renormalisation stopped for input
    if (!started) {  // suspend: the coder's start-up (or a renormalisation), before pixel x
        complete = false;
        goto done;
    }
    while (x < width) {
        if ((x & 7) == 0 && x < lastLoad) {
            const uint32_t k = (x >> 3) + 1;
            above1 |= up1[k] & mask1;
            above2 |= up2[k] & mask2;
        }
        // (The eight pixels' AT pixels lie beyond lineBits for AT_FAR. Sums
        // of x stay in 32 bits: widths are at most DEC_MAX_WIDTH.)
        if (AT != AT_FAR && (x & 7) == 0 && x + 8 <= width &&
            ((above1 & whiteAbove1) | (above2 & whiteAbove2) | (lineBits & whiteLine)) == 0) {
            // The run: n pixels from x, all white but the last when lastBit
            // is 1 (the narrow loop's runs are whole white bytes).
            uint32_t n;
            uint32_t lastBit = 0;
            bool more = true;
            if constexpr (kWideLoop) {
                const WideRun run = whiteRunWide<TWO_LINE>(g, r, x, up1, up2, mask1, mask2, width, lp.bytesPerLine);
                g = run.g;
                n = run.pixels;
                lastBit = run.lastBit;
                more = run.more;
            } else {
                uint32_t q8 = 0;
                const uint32_t bytes = whiteRun<TWO_LINE>(settleRoom(r), r.contexts, q8, x, up1, up2, mask1, mask2,
                                                          width, lp.bytesPerLine);
                r.a -= bytes * q8;
                n = 8 * bytes;
            }
            if (n != 0) {
                std::memset(out + (x >> 3), 0, n >> 3);
                lineBits = shiftOut(lineBits, n) | lastBit;
                x += n;
                if ((n & 7) == 0) out[(x - 1) >> 3] = uint8_t(lineBits);  // (its last pixel may be black)
                if (n == 8) {
                    above1 <<= 8;
                    above2 <<= 8;
                } else if (x < width) {
                    // The lines above as the loop has them at pixel x.
                    above1 = aboveAtPixel(up1, mask1, x, lp.bytesPerLine);
                    above2 = aboveAtPixel(up2, mask2, x, lp.bytesPerLine);
                }
                if (!more && x < width) {  // suspend: pixel x, the renormalisation after pixel x - 1 first
                    complete = false;
                    goto done;
                }
                continue;
            }
        }
        const uint32_t stop = ((x | 7) + 1) < width ? ((x | 7) + 1) : width;
        // Pixel x's context but for bits 0 and 1 (pixels x - 1 and x - 2)
        // is formed from `oldest`, the line's pixels before x - 2 (`older`:
        // before x - 1), so that the four bytes it may read are fetched
        // without waiting for the last two decisions, whose bits then pick
        // one. They are read after those decisions have rewritten their
        // context bytes, which may be among them.
        uint32_t older = lineBits & ~1u;
        uint32_t oldest = lineBits & ~3u;
        // One pixel: 1 when the next may follow, 0 when the input ran out
        // in the renormalisation after its decision (the wide loop: the
        // pixel is decided), -1 when it ran out before it (the narrow loop:
        // pixel x waits).
        auto pixel = [&]() __attribute__((always_inline)) -> int32_t {
            uint32_t cxHigh;
            if constexpr (AT == AT_FAR) {
                // Pixel x - tx is in a byte of this line already stored.
                const uint32_t tx = uint32_t(*lp.tx);
                const uint32_t from = x - tx;
                // The rest as for a moved AT pixel near by, none taken from the line's bits.
                const uint32_t bit = x >= tx ? (uint32_t(out[from >> 3]) >> (7u - (from & 7u))) & 1u : 0u;
                cxHigh = pixelContext<TWO_LINE, AT_NEAR>(above1, above2, oldest, 0, 0) | bit << (TWO_LINE ? 4 : 2);
            } else {
                cxHigh = pixelContext<TWO_LINE, AT>(above1, above2, oldest, atShift, atMask);
            }
            const uint32_t last = lineBits & 3u;  // pixels x - 1 (bit 0) and x - 2
            uint32_t quad;
            std::memcpy(&quad, r.contexts + cxHigh, 4);  // cxHigh is a multiple of 4, below 1024
            const uint32_t byte = (quad >> (kWordLowFirst ? 8u * last : 24u - 8u * last)) & 0xFFu;
            uint32_t bit;
            bool more = true;
            if constexpr (kWideLoop) {
                bit = decideWide(g, r, r.contexts + (cxHigh | last), byte, r.steps[byte], more);
            } else {
                const int32_t decided = decidePicked(r, cxHigh | last, byte);
                if (decided < 0) return -1;
                bit = uint32_t(decided);
            }
            oldest = older << 1;
            older = lineBits << 1;
            lineBits = older | bit;
            above1 <<= 1;
            above2 <<= 1;
            ++x;
            return more ? 1 : 0;
        };
        if (kWideLoop && AT != AT_FAR && stop - x == 8) {
            // A whole byte, pixel after pixel without a loop: on a page whose
            // decisions the processor foresees, the loop's exit test was what
            // it missed.
            stalled = pixel() == 0 || pixel() == 0 || pixel() == 0 || pixel() == 0 || pixel() == 0 ||
                      pixel() == 0 || pixel() == 0 || pixel() == 0;
        } else {
            do {
                const int32_t went = pixel();
                if (went < 0) {  // suspend: pixel x of the line
                    complete = false;
                    goto done;
                }
                if (went == 0) [[unlikely]] {
                    stalled = true;  // the loop ends after this pixel
                    break;
                }
            } while (x < stop);
        }
        out[(x - 1) >> 3] = uint8_t(lineBits);
        if (kWideLoop && stalled && x < width) {
            // suspend: pixel x, the renormalisation after pixel x - 1 first
            // (at the line's end it waits for the next decision)
            complete = false;
            goto done;
        }
    }
done:
    if constexpr (kWideLoop) narrowCode(g, r);
    rIo = r;
    lineBitsIo = lineBits;
    above1Io = above1;
    above2Io = above2;
    xIo = x;
    return complete;
}

// inlineRenormalise() out of the pixel loop, whose registers it would take.
[[gnu::noinline]] bool renormaliseApart(CoderRegisters* r) { return inlineRenormalise(*r); }

// The current line's part of the context of the pixel after those in
// `bits` (newest in bit 0): its last two (four) pixels and, with the AT
// pixel moved, pixel x - tx (atShift from atShape()).
template <bool TWO_LINE, AtPlace AT>
[[gnu::always_inline]] inline uint32_t lineContext(uint32_t bits, uint32_t atShift) {
    constexpr uint32_t lowMask = TWO_LINE ? 0xFu : 0x3u;
    constexpr uint32_t atBit = TWO_LINE ? 0x10u : 0x04u;
    if constexpr (AT == AT_NEAR) return (bits & lowMask) | ((bits >> atShift) & atBit);
    (void)atShift;
    return bits & lowMask;
}

// One pixel of noisyLinePixels(): the decision in context cx, whose table
// entry is step (A renormalised), its bit into lineBits and the
// renormalisation after it. NEXT: a pixel of the byte follows, whose
// context takes nextAbove from the lines above; both its candidate entries
// are read after the decision has stored its byte, and cx and step become
// that pixel's context and entry. Returns false when the input ran out (the
// decision is made; its renormalisation waits).
//
// The candidates are read in that order so that one which is the context
// just decided (the next pixel's context is often the same one in smooth
// parts of a plane) gets its new byte from the store: no test and no
// second read of the entry. Reads of other contexts do not wait for the
// store, whose address is known early.
template <bool TWO_LINE, AtPlace AT, bool NEXT>
[[gnu::always_inline]] inline bool noisyPixel(WideCode& g, CoderRegisters& r, uint32_t& cx, uint64_t& step,
                                              uint32_t& lineBits, uint32_t nextAbove, uint32_t atShift,
                                              uint8_t* contexts, const uint64_t* steps) {
    uint32_t base = 0;
    uint64_t step0 = 0;
    uint64_t step1 = 0;
    if constexpr (NEXT) base = nextAbove | lineContext<TWO_LINE, AT>(lineBits << 1, atShift);
    const uint32_t bit = decideAligned(g.c, g.a, step, contexts + cx);
    if constexpr (NEXT) {
        step0 = steps[contexts[base]];
        step1 = steps[contexts[base | 1u]];
    }
    lineBits = (lineBits << 1) | bit;
    if (!wideRenormalise(g, r)) {
        narrowCode(g, r);
        const bool ok = renormaliseApart(&r);
        g = wideCode(r);
        if (!ok) return false;
    }
    if constexpr (NEXT) {
        // The bit picks the next context's entry. gcc makes a conditional
        // move of this conditional, which is shorter on the chain from one
        // decision to the next than the mask the differential layers' noisy
        // form needs (here the mask made loads 5-7% slower). Should a
        // compiler make a branch of it, that is where the time goes.
        cx = base | bit;
        step = bit != 0 ? step1 : step0;
    }
    return true;
}

// The pixels of one line from x on, as decodeLinePixels() decodes them,
// for lines whose decisions the processor cannot guess (halftones): no
// branch on the decision, and the chain from one decision to the next is
// kept short. The lines above give each byte's eight contexts at once
// (contextLanes()), and a whole byte is eight pixels in a row without a
// loop. The next pixel's context is the current one's with the bit being
// decided as its lowest bit, so both candidate context bytes, and their
// table entries, are read while the decision is still being worked out,
// and the bit then picks one (noisyPixel()). C is 64 bits wide on 64-bit
// targets and topped up at each byte (WideCode), so that a renormalisation
// seldom lacks bits; one that does goes the usual way. Returns false when
// the input ran out (x is then the pixel to decode next), true at the
// line's end. The AT pixel, when moved, is one the template defines
// (atShape() gave a mask).
//
// Registers: C (a CodeWord), A, CT and the input pointer; the lanes of the byte;
// lineBits; the context being decided and its table entry. The lines'
// registers above1 and above2 move on once per byte.
template <bool TWO_LINE, AtPlace AT>
[[gnu::always_inline]] inline bool noisyLinePixels(CoderRegisters& rIo, const AtShape& at, uint32_t& lineBitsIo,
                                                   uint32_t& above1Io, uint32_t& above2Io, uint32_t& xIo,
                                                   const LinePixels& lp) {
    static_assert(AT != AT_FAR, "the far AT pixel has a form of its own");
    CoderRegisters r = rIo;
    uint32_t lineBits = lineBitsIo;
    uint32_t above1 = above1Io;
    uint32_t above2 = above2Io;
    uint32_t x = xIo;
    bool complete = true;
    const uint32_t width = lp.width;
    uint8_t* const contexts = r.contexts;
    const uint64_t* const steps = alignedSteps();
    const uint32_t atShift = at.atShift;
    WideCode g = wideCode(r);
    if (x < width) {
        const bool started = inlineStart(r) && (r.a >= 0x8000u || inlineRenormalise(r));
        g = wideCode(r);
        if (!started) {  // suspend: before pixel x
            complete = false;
            goto done;
        }
    }
    {
        // Set for the byte at x while `ready`: the lines' registers with
        // its next byte loaded, its lanes, its first pixel's context and
        // entry. A whole byte followed by more of the line sets them for
        // the next byte during its last pixel, whose decision then reads
        // that pixel's candidate entries ahead, as within a byte.
        bool ready = false;
        uint64_t lanes = 0;
        uint32_t above[8];  // the lanes moved into place: the contexts' above-line parts
        uint32_t cx = 0;
        uint64_t step = 0;
        while (x < width) {
            if (!ready) {
                if ((x & 7) == 0 && x < lp.lastLoad) {
                    const uint32_t k = (x >> 3) + 1;
                    above1 |= lp.up1[k] & lp.mask1;
                    above2 |= lp.up2[k] & lp.mask2;
                }
                lanes = contextLanes<TWO_LINE, AT == AT_NEAR>(above1, above2);
                cx = ((uint32_t(lanes) & 0xFFu) << kLaneShift<TWO_LINE>) | lineContext<TWO_LINE, AT>(lineBits, atShift);
                step = steps[contexts[cx]];
            }
            ready = false;
            topUp(g, r);
            for (uint32_t k = 0; k < 8; ++k) above[k] = (uint32_t(lanes >> (8 * k)) & 0xFFu) << kLaneShift<TWO_LINE>;
            const uint32_t from = x;
            const uint32_t stop = ((x | 7) + 1) < width ? ((x | 7) + 1) : width;
            uint32_t decoded = 0;  // pixels of the byte decoded
            bool ok = true;
            if (stop - from == 8) {
                // A whole byte: lane k + 1 for the pixel after pixel k.
#define NOISY_PIXEL(k)                                                                                          \
    ok = noisyPixel<TWO_LINE, AT, true>(g, r, cx, step, lineBits, above[(k) + 1], atShift, contexts, steps); \
    decoded = (k) + 1;                                                                                        \
    if (!ok) goto byteEnd
                NOISY_PIXEL(0);
                NOISY_PIXEL(1);
                NOISY_PIXEL(2);
                NOISY_PIXEL(3);
                NOISY_PIXEL(4);
                NOISY_PIXEL(5);
                NOISY_PIXEL(6);
#undef NOISY_PIXEL
                if (stop < width) {
                    // The next byte's registers and lanes, for its first
                    // pixel's candidates.
                    const uint32_t k = (stop >> 3) + 1;
                    uint32_t next1 = above1 << 8;
                    uint32_t next2 = above2 << 8;
                    if (stop < lp.lastLoad) {
                        next1 |= lp.up1[k] & lp.mask1;
                        next2 |= lp.up2[k] & lp.mask2;
                    }
                    const uint64_t nextLanes = contextLanes<TWO_LINE, AT == AT_NEAR>(next1, next2);
                    ok = noisyPixel<TWO_LINE, AT, true>(g, r, cx, step, lineBits,
                                                        (uint32_t(nextLanes) & 0xFFu) << kLaneShift<TWO_LINE>,
                                                        atShift, contexts, steps);
                    decoded = 8;
                    if (ok) {
                        above1 = next1;
                        above2 = next2;
                        lanes = nextLanes;
                        ready = true;
                        x = stop;
                        lp.out[(x - 1) >> 3] = uint8_t(lineBits);
                        continue;
                    }
                } else {
                    ok = noisyPixel<TWO_LINE, AT, false>(g, r, cx, step, lineBits, 0, atShift, contexts, steps);
                    decoded = 8;
                }
            } else {
                // The line's last byte, or a byte resumed inside.
                for (;;) {
                    const bool more = from + decoded + 1 < stop;
                    if (more)
                        ok = noisyPixel<TWO_LINE, AT, true>(g, r, cx, step, lineBits, above[decoded + 1], atShift,
                                                            contexts, steps);
                    else
                        ok = noisyPixel<TWO_LINE, AT, false>(g, r, cx, step, lineBits, 0, atShift, contexts, steps);
                    ++decoded;
                    if (!ok || !more) break;
                }
            }
        byteEnd:
            x = from + decoded;
            above1 <<= decoded;
            above2 <<= decoded;
            lp.out[(x - 1) >> 3] = uint8_t(lineBits);
            if (!ok) {  // suspend: pixel x (the renormalisation after pixel x - 1 goes on first)
                complete = false;
                goto done;
            }
        }
    }
done:
    narrowCode(g, r);
    rIo = r;
    lineBitsIo = lineBits;
    above1Io = above1;
    above2Io = above2;
    xIo = x;
    return complete;
}

// The forms of the stripe decoder, each a function of its own so that the
// others' code stays out of its loops: the usual one; the one for noisy
// lines (noisyLinePixels()); and the far one, which has every template
// with any AT offset, the far AT pixel too, for the rare files that move
// it beyond lineBits. FORM_NONE: the stripe is done, or waits for input.
enum Form { FORM_NONE, FORM_USUAL, FORM_NOISY, FORM_FAR };

// How busy a decoded line was (ArithDecoder::busyLine): 2 for more than
// 1/2 coded bit per pixel, 1 for more than 1/8, else 0; `used` its coded
// bytes.
inline uint8_t busyLevel(uint64_t used, uint32_t width) {
    return used * 16u > width ? 2 : used * 64u > width ? 1 : 0;
}

// The form the line about to begin asks for: far for an AT offset beyond
// lineBits; noisy when the last line took more than 1/2 bit per pixel, or
// more than 1/8 (busy) and more than 60% of the bytes of the line above (up
// to 16 looked at, spread over it) are neither white nor black: in
// halftones they are, in text and line art they are not, and the
// decisions below such lines are close to coin tosses (unless the pattern
// is regular, which the coded bytes tell). The busiest lines of the lower
// bit planes of photographs are noisy although many of their bytes are
// white or black, and text and line art have next to none such lines.
// Noisy or usual decode alike. An AT offset that the template does not
// define (its AT bit is 0) is left to the usual form, so that the noisy
// form's function holds nothing else than its own loops.
[[gnu::noinline]] Form lineForm(int32_t tx, bool twoLine, const uint8_t* up1, bool has1, uint32_t busy,
                                uint32_t bytesPerLine) {
    if (farOffset(tx)) return FORM_FAR;
    if (!has1 || busy == 0 || (tx != 0 && atShape(tx, twoLine).atMask == 0)) return FORM_USUAL;
    if (busy >= 2) return FORM_NOISY;
    const uint32_t stride = bytesPerLine / 16 + 1;
    uint32_t mixed = 0;
    uint32_t seen = 0;
    for (uint32_t k = 0; k < bytesPerLine; k += stride, ++seen) mixed += uint32_t(uint8_t(up1[k] + 1u) > 1u);
    return 5 * mixed > 3 * seen ? FORM_NOISY : FORM_USUAL;
}

// Decodes the stripe's lines in form FORM, until a line that begins asks
// for another form (FORM_FAR asks for none): returns that form, and the
// stripe goes on with it, or FORM_NONE.
template <bool TWO_LINE, Form FORM>
[[gnu::noinline]] Form decodeLowest(DecoderState* state, const DecLowestStripe& sp) {
    ArithDecoder* const decoder = sp.decoder;
    CoderRegisters r;
    loadRegisters(r, decoder);

    const uint32_t bpl = sp.bytesPerLine;
    const uint32_t width = sp.width;
    const uint32_t lastLoad = 8 * (bpl - 1);  // x below this loads the next byte above
    const bool tpbon = (state->options & OPT_TPBON) != 0;
    const uint32_t slntpContext = TWO_LINE ? CX_SLNTP_TWO : CX_SLNTP_THREE;

    if (state->lineX == 0 && state->stripeLine == 0 && (sp.stripe == 0 || sp.sdrst != 0)) {
        *sp.tx = 0;
        if (state->lineStartPending == 1) *sp.typical = 1;
    }

    uint32_t lineBits = state->lowestRegisters.lineBits;
    uint32_t above1 = state->lowestRegisters.above1;
    uint32_t above2 = state->lowestRegisters.above2;
    uint32_t x = state->lineX;
    Form next = FORM_NONE;

    while (state->stripeLine < sp.lineCount) {
        const uint32_t i = state->stripeLine;
        const uint32_t y = sp.firstLine + i;
        uint8_t* const out = sp.lines + size_t(i) * bpl;
        const bool has1 = i > 0 || (y > 0 && sp.sdrst == 0);
        const bool has2 = i > 1 || (y > 1 && sp.sdrst == 0);

        if (x == 0) {
            decApplyAtMoves(state, i, sp.tx);
            if (FORM != FORM_FAR) {
                const Form wanted = lineForm(*sp.tx, TWO_LINE, out - bpl, has1, decoder->busyLine, bpl);
                if (wanted != FORM) {  // suspend: the line goes on in that form
                    next = wanted;
                    goto suspend;
                }
            }
        }

        if (tpbon && state->lineStartPending == 1) {
            const int32_t slntp = inlineDecide(r, slntpContext);
            if (slntp < 0) goto suspend;  // suspend: SLNTP of line i
            *sp.typical = (uint32_t(*sp.typical) == uint32_t(slntp)) ? 1 : 0;
            if (*sp.typical == 0) {
                // A typical line repeats the line above (white at the top).
                if (has1) {
                    const uint8_t* up = out - bpl;
                    for (uint32_t k = 0; k < bpl; ++k) out[k] = up[k];
                } else {
                    for (uint32_t k = 0; k < bpl; ++k) out[k] = 0;
                }
                state->stripeLine = i + 1;
                continue;
            }
            state->lineStartPending = 0;
        }

        {
            // Rows that do not exist read through a zero mask from this line.
            const uint8_t* const up1 = has1 ? out - bpl : out;
            const uint8_t* const up2 = has2 ? out - 2 * size_t(bpl) : out;
            const uint32_t mask1 = has1 ? 0xFFu : 0u;
            const uint32_t mask2 = has2 ? 0xFFu : 0u;
            if (x == 0) {
                lineBits = 0;
                above1 = uint32_t(up1[0] & mask1) << 8;
                above2 = uint32_t(up2[0] & mask2) << 8;
            }
            const AtShape at = atShape(*sp.tx, TWO_LINE);
            // The current line's pixels that the contexts of a byte read:
            // the last two (four), and for a moved AT pixel back to x - tx.
            const uint32_t lowBits = TWO_LINE ? 4u : 2u;
            const uint32_t whiteLine = at.atMask != 0 ? (2u << (at.atShift + lowBits)) - 1u : (1u << lowBits) - 1u;

            LinePixels lp;
            lp.width = width;
            lp.lastLoad = lastLoad;
            lp.up1 = up1;
            lp.up2 = up2;
            lp.mask1 = mask1;
            lp.mask2 = mask2;
            lp.out = out;
            lp.whiteLine = whiteLine;
            lp.bytesPerLine = bpl;
            lp.tx = sp.tx;
            // (decoder->cur, rewritten when we return, keeps where a line
            // begun in this call began.)
            decoder->cur = x == 0 ? r.cur : nullptr;
            bool complete;
            if constexpr (FORM == FORM_NOISY) {
                // (lineForm() gave this form for a defined AT pixel only.)
                if (*sp.tx == 0)
                    complete = noisyLinePixels<TWO_LINE, AT_DEFAULT>(r, at, lineBits, above1, above2, x, lp);
                else
                    complete = noisyLinePixels<TWO_LINE, AT_NEAR>(r, at, lineBits, above1, above2, x, lp);
            } else if (FORM == FORM_FAR && farOffset(*sp.tx))
                complete = decodeLinePixels<TWO_LINE, AT_FAR>(r, at, lineBits, above1, above2, x, lp);
            else if (*sp.tx == 0)
                complete = decodeLinePixels<TWO_LINE, AT_DEFAULT>(r, at, lineBits, above1, above2, x, lp);
            else
                complete = decodeLinePixels<TWO_LINE, AT_NEAR>(r, at, lineBits, above1, above2, x, lp);
            if (!complete) goto suspend;  // suspend: pixel x of line i
            if (decoder->cur != nullptr) decoder->busyLine = busyLevel(uint64_t(r.cur - decoder->cur), width);
            out[bpl - 1] = uint8_t(out[bpl - 1] << (8 * bpl - width));
        }
        x = 0;
        state->lineStartPending = 1;
        state->stripeLine = i + 1;
    }

suspend:
    state->lowestRegisters.lineBits = lineBits;
    state->lowestRegisters.above1 = above1;
    state->lowestRegisters.above2 = above2;
    state->lineX = x;
    storeRegisters(r, decoder);
    return next;
}

template <bool TWO_LINE>
void decodeLowestStripe(DecoderState* state, const DecLowestStripe& sp) {
    // A line resumed goes on in the form it asks for as if it began now.
    const uint32_t i = state->stripeLine;
    const bool has1 = i > 0 || (sp.firstLine + i > 0 && sp.sdrst == 0);
    Form form = i < sp.lineCount ? lineForm(*sp.tx, TWO_LINE, sp.lines + size_t(i) * sp.bytesPerLine - sp.bytesPerLine, has1,
                                            sp.decoder->busyLine, sp.bytesPerLine)
                                 : FORM_USUAL;
    while (form != FORM_NONE) {
        if (form == FORM_USUAL)
            form = decodeLowest<TWO_LINE, FORM_USUAL>(state, sp);
        else if (form == FORM_NOISY)
            form = decodeLowest<TWO_LINE, FORM_NOISY>(state, sp);
        else
            form = decodeLowest<TWO_LINE, FORM_FAR>(state, sp);
    }
}

}  // namespace

void decDecodeLowestStripe(DecoderState* state, const DecLowestStripe* stripe) {
    if ((state->options & OPT_LRLTWO) != 0)
        decodeLowestStripe<true>(state, *stripe);
    else
        decodeLowestStripe<false>(state, *stripe);
}

uint32_t decSingleLayer(DecoderState* state, const uint8_t* bytes, uint32_t count) {
    if (state == nullptr || bytes == nullptr) return 0;
    const DecPosition pos = decCurrentPosition(state);
    if (!decPlaneReady(state, pos) || state->stripeBuffers == nullptr) return 0;
    uint8_t* buffer = state->stripeBuffers[pos.plane];
    if (buffer == nullptr) return 0;

    ArithDecoder* decoder = &state->planeDecoders[pos.plane][pos.layerIndex];
    decoder->cur = bytes;
    decoder->end = bytes + count;

    DecLowestStripe sp;
    sp.bytesPerLine = fltRowBytes(state->XD);
    sp.width = state->XD;
    sp.lines = buffer + 2 * size_t(sp.bytesPerLine);
    const uint64_t first = uint64_t(pos.stripe) * state->L0;
    sp.firstLine = first < state->YD ? uint32_t(first) : state->YD;
    const uint32_t left = state->YD - sp.firstLine;
    sp.lineCount = left < state->L0 ? left : state->L0;
    sp.stripe = pos.stripe;
    sp.decoder = decoder;
    sp.tx = &state->planeAtTx[pos.plane][pos.layerIndex];
    sp.typical = &state->planeTypical[pos.plane][pos.layerIndex];
    // The first stripe has nothing above it, like one that follows SDRST.
    sp.sdrst = pos.stripe == 0 ? 1 : state->planeSdrst[pos.plane][pos.layerIndex];

    decDecodeLowestStripe(state, &sp);
    return uint32_t(decoder->cur - bytes);
}
