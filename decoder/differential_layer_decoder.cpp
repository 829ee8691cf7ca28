// The layer decoder of layered files: layer 0 with the lowest-layer rules,
// every higher layer as a differential layer over the complete layer below
// it, with typical prediction of line pairs (TPDON) and deterministic
// prediction (DPON).
//
// Six 32-bit registers carry the pixels: lineBits, above1, above2 for lines
// y, y - 1, y - 2 of the layer (as in the lowest layer), and lowerPrev,
// lowerCur, lowerNext for the lower rows yl - 1, yl, yl + 1, where lower
// pixel xl + k sits at bit 15 - k while pixel x is decoded (xl = x >> 1).
// The lower registers shift once per pixel pair and take one byte per
// sixteen pixels. An AT pixel more than 32 pixels back is read from the
// line's bytes already stored (the far form).
//
// Whole bytes of lines without DP go through diffBytes: the context bits
// the rows give a byte's eight pixels are gathered once per byte (a lane
// per pixel), runs of white bytes and of typical pairs over one colour are
// settled at once, and each pixel's two possible context bytes are read
// before the pixel ahead of it is decided. Below noisy lines the decisions
// are worked out with masks instead of branches. The pixel loop
// (diffLinePixels) keeps the tail of each line, a resumption inside a
// byte and lines under DP; both leave the registers alike at every pixel,
// so a decode may stop anywhere (the `suspend:` comments) and go on in
// either.
#include <array>
#include <bit>
#include <cstring>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "decoder/decoder_state.h"
#include "decoder/inline_decision.h"
#include "decoder/layer_decoding.h"
#include "decoder/layer_images.h"
#include "tables/jbig_tables.h"

namespace {

enum : uint32_t {
    OPT_TPDON = 0x10,
    OPT_DPON = 0x04,
    CX_TPDON = 0xC3F,
};

struct DiffLayer {
    uint8_t* image;          // layer d
    const uint8_t* lower;    // layer d - 1, or null: read as white
    uint32_t width;          // wd
    uint32_t bytesPerLine;   // bd
    uint32_t lowerBytes;     // bytes per lower line
    uint32_t lowerHeight;    // lines of layer d - 1
    uint32_t lineCount;      // lines of this stripe inside the layer
    uint64_t firstLine;      // layer line of stripe line 0
    uint64_t pairsPerStripe; // L0 * 2^(d - 1)
    uint32_t stripe;
    ArithDecoder* decoder;
    int32_t* tx;
    uint8_t* typical;        // 0: the current pair is typical
    uint8_t sdrst;
};

// Where the template reads its AT pixel: its default place (x - 1, y - 1);
// pixel x - tx of the current line out of lineBits, for tx from 8 to 32 or
// an offset the template does not define (no pixel) (AT_NEAR), or for tx
// from 3 to 7, inside the byte being decoded (AT_CLOSE); or out of the
// line's stored bytes (tx from 33 to 127).
enum AtPlace { AT_DEFAULT, AT_NEAR, AT_CLOSE, AT_FAR };

inline bool farAt(int32_t tx) { return tx > int32_t(DEC_AT_NEAR_LIMIT) && tx <= int32_t(DEC_AT_MAX); }
inline bool closeAt(int32_t tx) { return tx >= 3 && tx <= 7; }

// Context bits 2 .. 9 of the eight pixels of an output byte are known
// before the byte is decoded: lines y - 1 and y - 2, the lower rows, and an
// AT pixel 8 or more pixels back. They are gathered into one 64-bit word,
// a byte lane per pixel (pixel x + k in lane k, bits 8k .. 8k + 7 holding
// context bits 2 .. 9); these tables spread a row's window over the lanes.
struct LaneTables {
    // Line y - 1, pixels x - 1 .. x + 8 in bits 9 .. 0: lane k gets pixels
    // x + k + 1, x + k, x + k - 1 in bits 0, 1, 2 (context bits 2, 3, 4).
    uint64_t above[1024];
    // Eight pixels in bits 7 .. 0: pixel k in bit 0 of lane k.
    uint64_t spread[256];
    // A lower row, pixels xl - 1 .. xl + 4 in bits 5 .. 0: lane k gets
    // lower pixels xl + j and xl + j - 1 in bits 0 and 1, j = (k + 1) / 2
    // (context bits 6, 7 from row yl; 8, 9 from row yl + 1).
    uint64_t lower[64];
    // Such a window: bit p when lower pixels xl + p - 1 .. xl + p + 1 are
    // all 0 (pixels 2p and 2p + 1 of the byte have a white neighbourhood).
    uint8_t whitePairs[64];
};

constexpr LaneTables makeLaneTables() {
    LaneTables t{};
    for (uint32_t w = 0; w < 1024; ++w)
        for (uint32_t k = 0; k < 8; ++k) t.above[w] |= uint64_t((w >> (7 - k)) & 7u) << (8 * k);
    for (uint32_t w = 0; w < 256; ++w)
        for (uint32_t k = 0; k < 8; ++k) t.spread[w] |= uint64_t((w >> (7 - k)) & 1u) << (8 * k);
    for (uint32_t w = 0; w < 64; ++w) {
        for (uint32_t k = 0; k < 8; ++k) t.lower[w] |= uint64_t((w >> (4 - (k + 1) / 2)) & 3u) << (8 * k);
        for (uint32_t p = 0; p < 4; ++p)
            if (((w >> (3 - p)) & 7u) == 0) t.whitePairs[w] = uint8_t(t.whitePairs[w] | (1u << p));
    }
    return t;
}
inline constexpr LaneTables kLanes = makeLaneTables();

// Lane bit 2 (context bit 4) of every lane: the default AT pixel.
inline constexpr uint64_t LANE_AT_BITS = 0x0404040404040404ull;

// Pixels x - tx .. x - tx + 7 of line `out` (tx from 33 to 127, x at least
// tx - 7 past the line start when any of them is inside the line) in bits
// 7 .. 0, read from the line's bytes already stored; pixels before the
// line's start are 0.
inline uint32_t storedWindow(const uint8_t* out, uint32_t x, uint32_t tx) {
    if (x >= tx) {
        const uint32_t f = x - tx;
        const uint32_t v = uint32_t(out[f >> 3]) << 8 | out[(f >> 3) + 1];
        return (v >> (8u - (f & 7u))) & 0xFFu;
    }
    if (x + 8 <= tx) return 0;
    return uint32_t(out[0]) >> (tx - x);
}

// AT pixel (x - tx, y) onto context bit 4: ((lineBits << left) >> right) & 16
// for tx up to 32, the pixels lineBits holds. tx 0 keeps (x - 1, y - 1)
// there; offsets the template does not define give 0.
struct DiffAt {
    uint32_t aboveMask;
    uint32_t left;
    uint32_t right;
    uint32_t atMask;
};

inline DiffAt diffAt(int32_t tx) {
    DiffAt at{0x1Cu, 0, 0, 0};
    if (tx == 0) return at;
    at.aboveMask = 0x0Cu;
    if (tx >= 3 && tx <= int32_t(DEC_AT_NEAR_LIMIT)) {
        at.atMask = 0x10u;
        if (tx >= 5)
            at.right = uint32_t(tx - 5);
        else
            at.left = uint32_t(5 - tx);
    }
    return at;
}

// What the pixel loop of a line reads.
struct DiffLine {
    uint32_t width;
    uint32_t lastLoad;        // x below this loads the next byte above
    uint32_t lastLowerLoad;   // xl below this loads the next lower byte
    uint32_t bytesPerLine;    // of the line and the lines above
    uint32_t lowerBytes;      // of the lower rows
    const uint8_t* up1;       // lines y - 1 and y - 2, lower rows yl - 1, yl, yl + 1
    const uint8_t* up2;       // (through a zero mask when missing)
    const uint8_t* lowPrev;
    const uint8_t* lowCur;
    const uint8_t* lowNext;
    uint32_t mask1;
    uint32_t mask2;
    uint32_t maskLow;
    uint32_t maskPrev;
    uint8_t* out;             // line y
    uint32_t yBit;            // context bit 11: the line's parity
    const uint8_t* dpEven;    // the line's deterministic-prediction phases
    const uint8_t* dpOdd;
    bool oddLine;
    DiffAt at;
    uint32_t tx;              // the AT offset (read by the far form)
    uint32_t whiteLine;       // lineBits bits that the contexts of a white byte read
    uint32_t atWindowShift;   // AT_NEAR: (lineBits >> shift) & mask are the AT pixels
    uint32_t atWindowMask;    // of a byte's eight pixels (mask 0: no AT pixel)
    bool noisy;               // decisions the processor cannot guess: diffBytes' noisy form
};

// Context bit 4, the AT pixel, at pixel x of line `out`; the above-line
// bits of the template (bits 2 and 3, and bit 4 in its default place) are
// added by the caller through aboveMask.
template <AtPlace AT>
inline uint32_t atBit(uint32_t lineBits, const DiffLine& ln, uint32_t x) {
    if constexpr (AT == AT_FAR) {
        // Pixel x - tx is in a byte of this line already stored.
        const uint32_t from = x - ln.tx;
        return x >= ln.tx ? ((uint32_t(ln.out[from >> 3]) >> (7u - (from & 7u))) & 1u) << 4 : 0u;
    } else if constexpr (AT == AT_NEAR || AT == AT_CLOSE) {
        (void)x;
        return ((lineBits << ln.at.left) >> ln.at.right) & ln.at.atMask;
    } else {
        (void)lineBits, (void)ln, (void)x;
        return 0;
    }
}

// Byte k of a row through its mask; 0 outside the row's n bytes.
inline uint32_t rowByte(const uint8_t* row, uint32_t mask, uint32_t k, uint32_t n) {
    return k < n ? row[k] & mask : 0u;
}

// Runs of whole bytes from output byte x / 8 on, which the caller has found
// settled by the registers: how many bytes in all (at least 1) are settled
// by the same rule, each later one judged from the rows' bytes.
//
// A typical pair over a lower neighbourhood of one colour is that colour:
// byte c settles when lower pixels 4c - 1 .. 4c + 4 of all three lower rows
// are `black` (1) or white (0). (Lower pixels from 4c + 5 on that differ
// end the run; those before it are the run's own.)
inline uint32_t typicalRun(const DiffLine& ln, uint32_t x, bool black) {
    const uint32_t n = ln.lowerBytes;
    const uint32_t first = x >> 3;
    const uint32_t flip = black ? 0xFFu : 0u;
    const uint32_t whole = ln.width >> 3;
    // Byte c needs lower pixels up to 4c + 4: those up to 4 whole + 4 decide.
    const uint64_t p = decFirstSetPixel(
        4 * uint64_t(first) + 5, 4 * uint64_t(whole) + 5, n,
        [&ln, flip](uint32_t k) {
            return ((ln.lowPrev[k] & ln.maskPrev) ^ flip) | ((ln.lowCur[k] & ln.maskLow) ^ flip) |
                   ((ln.lowNext[k] & ln.maskLow) ^ flip);
        },
        [&ln, flip](uint32_t k) {
            const uint64_t f = uint64_t(0) - (flip & 1u);
            return (decRowWord(ln.lowPrev, ln.maskPrev, k) ^ f) | (decRowWord(ln.lowCur, ln.maskLow, k) ^ f) |
                   (decRowWord(ln.lowNext, ln.maskLow, k) ^ f);
        });
    // Pixels beyond the lower rows are white: a black run ends there.
    const uint64_t end = p == DEC_NO_PIXEL && black ? 8 * uint64_t(n) : p;
    uint64_t last = end == DEC_NO_PIXEL ? end : (end - 5) >> 2;  // byte c needs 4c + 4 < end
    if (last >= whole) last = whole - 1;
    return uint32_t(last - first + 1);
}

// White pixels outside typical pairs: when the eight contexts of a byte are
// the two of an all-white neighbourhood (even and odd pixels) and both
// predict white, each decision is the more probable symbol without a
// renormalisation while A stays at 0x8000 or more and above the code value:
// it returns MPS and changes nothing but A, which drops by Qe. The run
// covers byte x / 8 and every later whole byte c whose lines y - 1 (pixels
// 8c - 1 .. 8c + 8) and y - 2 (8c .. 8c + 7) and lower rows yl, yl + 1
// (4c - 1 .. 4c + 4) are white too. There the decisions that change
// nothing but A are settled while A allows, and the one that renormalises
// is made (decideWide(), in its phase's context), and the run goes on with
// the contexts' new states, until the bytes end, a decision is black or the
// input runs out: so it may end inside a byte. Apart from the pixel loop,
// whose registers it would take.
[[gnu::noinline]] WideRun whiteRun(WideCode g, CoderRegisters& r, const DiffLine& ln, uint32_t x, uint32_t cxEven,
                                   uint32_t cxOdd) {
    WideRun run{g, 0, 0, true};
    uint32_t se = r.contexts[cxEven];
    uint32_t so = r.contexts[cxOdd];
    if (se >= QE_STATES || so >= QE_STATES) return run;  // an MPS of 1, or a state out of range
    // The pixel loop renormalises before a decision, the run after each.
    if (!wideRenormaliseBefore(run.g, r)) {
        run.more = false;  // no run (the shifts made are kept)
        return run;
    }
    const uint32_t first = x >> 3;
    const uint32_t n = ln.lowerBytes;
    const uint32_t bd = ln.bytesPerLine;
    uint64_t last = (ln.width >> 3) - 1;
    // The lines above first: they end most runs, and are scanned together
    // (pixel p of line y - 2 ends the run where pixel p + 1 of line y - 1
    // does).
    if (last > first) {
        const uint64_t q = decFirstSetPixelOfRowPair(8 * uint64_t(first) + 9, 8 * last + 9, bd, ln.up1, ln.mask1,
                                                     ln.up2, ln.mask2);
        if (q != DEC_NO_PIXEL && (q - 9) >> 3 < last) last = (q - 9) >> 3;
    }
    if (last > first) {
        const uint64_t p = decFirstSetPixel(
            4 * uint64_t(first) + 5, 4 * last + 5, n,
            [&ln](uint32_t k) { return (ln.lowCur[k] | ln.lowNext[k]) & ln.maskLow; },
            [&ln](uint32_t k) { return decRowWord(ln.lowCur, ln.maskLow, k) | decRowWord(ln.lowNext, ln.maskLow, k); });
        if (p != DEC_NO_PIXEL && (p - 5) >> 2 < last) last = (p - 5) >> 2;
    }
    const uint32_t total = 8 * uint32_t(last - first + 1);
    for (;;) {
        // Pixels from run.pixels on alternate between the phases, the first
        // in its own: what k of them take off A.
        const uint32_t qe = jbigQe[se];  // (no state has a Qe of 0)
        const uint32_t qo = jbigQe[so];
        const uint32_t qFirst = (run.pixels & 1u) != 0 ? qo : qe;
        auto cost = [=](uint32_t k) { return uint64_t(k >> 1) * (qe + qo) + ((k & 1u) != 0 ? qFirst : 0u); };
        const uint32_t room = wideSettleRoom(run.g);
        const uint32_t left = total - run.pixels;
        // Most runs end before A needs a renormalisation: no division then.
        if (cost(left) <= room) {
            run.g.a -= uint32_t(cost(left)) << 16;
            run.pixels = total;
            return run;
        }
        // The most that A allows (fewer than left, since all would not fit).
        const uint32_t pairs = room / (qe + qo);
        const uint32_t n = 2 * pairs + (room - pairs * (qe + qo) >= qFirst ? 1u : 0u);
        run.g.a -= uint32_t(cost(n)) << 16;
        run.pixels += n;
        // The decision that renormalises, in the phase of pixel run.pixels.
        uint8_t* const cx = r.contexts + ((run.pixels & 1u) != 0 ? cxOdd : cxEven);
        const uint32_t byte = *cx;
        run.lastBit = decideWide(run.g, r, cx, byte, r.steps[byte], run.more);
        ++run.pixels;
        if (run.lastBit != 0 || !run.more || run.pixels == total) return run;
        se = r.contexts[cxEven];  // (still predicting white: only a black pixel exchanges the MPS)
        so = r.contexts[cxOdd];
    }
}

// The six registers at byte boundary x of the line (x a multiple of 8
// inside it), from the bytes stored: as the pixel loop has them there
// before it loads the next byte of the lines above (and, at a multiple of
// 16, of the lower rows).
[[gnu::always_inline]] inline void registersAt(DecDifferentialRegisters& g, const DiffLine& ln, uint32_t x) {
    const uint32_t b = x >> 3;
    const uint32_t j = x >> 4;
    const uint32_t n = ln.lowerBytes;
    const bool mid = (x & 15) != 0;
    if (j >= 3 && j + (mid ? 1u : 0u) < n) {
        // Far enough into the line and the lower rows: each register from
        // one word ending at the last byte it takes.
        // (Both always inline: gcc had made calls of them once registersAt
        // was inlined into the byte loop.)
        auto word = [](const uint8_t* row, uint32_t last, uint32_t mask) __attribute__((always_inline)) {
            return fltReadBe32(row + last - 3) & (mask * 0x01010101u);
        };
        g.lineBits = word(ln.out, b - 1, 0xFFu);
        g.above1 = word(ln.up1, b, ln.mask1) << 8;
        g.above2 = word(ln.up2, b, ln.mask2) << 8;
        auto lower = [&](const uint8_t* row, uint32_t mask) __attribute__((always_inline)) {
            return mid ? word(row, j + 1, mask) << 4 : word(row, j, mask) << 8;
        };
        g.lowerPrev = lower(ln.lowPrev, ln.maskPrev);
        g.lowerCur = lower(ln.lowCur, ln.maskLow);
        g.lowerNext = lower(ln.lowNext, ln.maskLow);
        return;
    }
    auto above = [b](const uint8_t* row, uint32_t mask) {
        uint32_t v = uint32_t(row[b]) << 8 | uint32_t(row[b - 1]) << 16;
        if (b >= 2) v |= uint32_t(row[b - 2]) << 24;
        return v & (mask * 0x01010101u);
    };
    const uint8_t* const out = ln.out;
    g.lineBits = uint32_t(out[b - 1]) | (b >= 2 ? uint32_t(out[b - 2]) << 8 : 0u) |
                 (b >= 3 ? uint32_t(out[b - 3]) << 16 : 0u) | (b >= 4 ? uint32_t(out[b - 4]) << 24 : 0u);
    g.above1 = above(ln.up1, ln.mask1);
    g.above2 = above(ln.up2, ln.mask2);
    // Lower pixel xl + k at bit 15 - k, xl = x / 2: byte j = x / 16 holds
    // xl (x % 16 == 0) or xl - 4 (x % 16 == 8, when byte j + 1 is in too).
    auto lower = [j, n, mid](const uint8_t* row, uint32_t mask) {
        uint64_t v = uint64_t(rowByte(row, mask, j, n)) << 8;
        if (j >= 1) v |= uint64_t(rowByte(row, mask, j - 1, n)) << 16;
        if (j >= 2) v |= uint64_t(rowByte(row, mask, j - 2, n)) << 24;
        if (mid) v = (v | (j + 1 < n ? rowByte(row, mask, j + 1, n) : 0u)) << 4;
        return uint32_t(v);
    };
    g.lowerPrev = lower(ln.lowPrev, ln.maskPrev);
    g.lowerCur = lower(ln.lowCur, ln.maskLow);
    g.lowerNext = lower(ln.lowNext, ln.maskLow);
}

// Whole bytes of a line without DP, from byte boundary x (x + 8 within
// the line) for as long as whole bytes are left: for each, the context
// bits 2 .. 9 that the lines above, the lower rows and an AT pixel 8 or more
// back give its eight pixels are gathered first (one lane each, kLanes);
// each pixel adds the two before it, its phase and, for AT_CLOSE, its AT
// pixel. Typical pairs (TP) and white runs are settled as in the pixel
// loop. Registers come from and go back to g (as the pixel loop has them
// at the x returned), the coder's C, A and CT live in a WideCode meanwhile,
// C with up to 48 bits read ahead where it is 64 bits wide.
// Returns the pixel reached; *stopped when the input ran out there.
template <AtPlace AT, bool TP, bool NOISY>
[[gnu::noinline]] uint32_t diffBytes(CoderRegisters& r, DecDifferentialRegisters& g, uint32_t x, const DiffLine& ln,
                                     bool* stopped) {
    uint32_t lineBits = g.lineBits;
    uint32_t above1 = g.above1;
    uint32_t above2 = g.above2;
    uint32_t lowerPrev = g.lowerPrev;
    uint32_t lowerCur = g.lowerCur;
    uint32_t lowerNext = g.lowerNext;
    const uint32_t wd = ln.width;
    uint8_t* const out = ln.out;
    uint8_t* const contexts = r.contexts + ln.yBit;
    const uint32_t* const steps = r.steps;
    const uint64_t* const aligned = alignedSteps();  // (the noisy form's, and decideWideSplit's)
    // C, A and CT meanwhile, C with bits read ahead (w.a 0: the start
    // value 0x10000). A is renormalised before a decision, as arithDecode
    // does it.
    WideCode w = wideCode(r);
    uint32_t k = 0;
    uint64_t lanes = 0;
    *stopped = false;
    // AT_CLOSE: pixel x - tx is bit tx - 1 of lineBits at pixel x.
    const uint32_t atFrom = AT == AT_CLOSE ? ln.tx - 1u : 0u;

    // The renormalisation before a decision: all its shifts at once when
    // C has the bits for them, else after reading bytes ahead, else as
    // decideStarted makes it. false when the input ran out.
    auto renormalise = [&]() { return wideRenormaliseBefore(w, r); };
    // Context bits 2 .. 9 (the lane) and 10 (the phase) of pixel x + lane
    // choose among the context bytes four apart; bits 0 and 1 (and 4 for
    // AT_CLOSE) are added to this.
    auto laneAt = [&](uint32_t lane) {
        return contexts + ((lane & 1u) << 10) + 4 * size_t(uint8_t(lanes >> (8 * lane)));
    };
    // Pixel x + lane's decision; false when the input ran out before it.
    auto decide = [&](uint32_t lane) {
        if (!renormalise()) return false;
        size_t low = lineBits & 3u;
        if constexpr (AT == AT_CLOSE) low |= ((lineBits >> atFrom) & 1u) << 4;
        uint8_t* const at = laneAt(lane) + low;
        const uint32_t byte = *at;
        const uint32_t bit = decideWideOnly(w, at, byte, steps[byte]);
        lineBits = (lineBits << 1) | bit;
        return true;
    };
    // After a run of `bytes` bytes of `fill` from x. (Always inline: gcc
    // left it out of line in the instances without typical pairs, and a
    // lambda out of line keeps every register it takes by reference in
    // memory.)
    auto afterRun = [&](uint32_t bytes, uint32_t fill) __attribute__((always_inline)) {
        x += 8 * bytes;
        if (bytes == 1) {
            lineBits = (lineBits << 8) | fill;
            above1 <<= 8;
            above2 <<= 8;
            lowerPrev <<= 4;
            lowerCur <<= 4;
            lowerNext <<= 4;
        } else if (x < wd) {
            registersAt(g, ln, x);
            lineBits = g.lineBits;
            above1 = g.above1;
            above2 = g.above2;
            lowerPrev = g.lowerPrev;
            lowerCur = g.lowerCur;
            lowerNext = g.lowerNext;
        }
    };
    // At byte boundary x: the next byte of the lines above (and, at a
    // multiple of 16, of the lower rows).
    auto loadNext = [&]() {
        if ((x & 15) == 0 && (x >> 1) < ln.lastLowerLoad) {
            const uint32_t j = (x >> 4) + 1;
            lowerPrev |= ln.lowPrev[j] & ln.maskPrev;
            lowerCur |= ln.lowCur[j] & ln.maskLow;
            lowerNext |= ln.lowNext[j] & ln.maskLow;
        }
        if (x < ln.lastLoad) {
            const uint32_t j = (x >> 3) + 1;
            above1 |= ln.up1[j] & ln.mask1;
            above2 |= ln.up2[j] & ln.mask2;
        }
    };

    do {
        loadNext();
        uint32_t settled = 0;
        uint32_t black = 0;
        if constexpr (TP) {
            // Typical pairs over a lower neighbourhood of one colour
            // (lower pixels xl - 1 .. xl + 4 of the three rows): settled
            // (bit p for pixels 2p, 2p + 1), and black among them. A byte
            // of one colour begins a run.
            const uint32_t wp = (lowerPrev >> 11) & 0x3Fu;
            const uint32_t wc = (lowerCur >> 11) & 0x3Fu;
            const uint32_t wn = (lowerNext >> 11) & 0x3Fu;
            const uint32_t any = wp | wc | wn;
            const uint32_t all = wp & wc & wn;
            if (any == 0 || all == 0x3Fu) {
                const uint32_t bytes = typicalRun(ln, x, any != 0);
                const uint32_t fill = any != 0 ? 0xFFu : 0u;
                std::memset(out + (x >> 3), int(fill), bytes);
                afterRun(bytes, fill);
                continue;
            }
            black = kLanes.whitePairs[~all & 0x3Fu];
            settled = kLanes.whitePairs[any] | black;
        } else if constexpr (AT != AT_FAR) {
            // Eight pixels whose contexts read only white pixels: the
            // line's last pixels (and the AT pixel's), lines y - 1 (x - 1
            // .. x + 8) and y - 2 (x .. x + 7), lower rows yl and yl + 1
            // (xl - 1 .. xl + 4).
            if (((lineBits & ln.whiteLine) | (above1 & 0x1FF80u) | (above2 & 0xFF00u) |
                 ((lowerCur | lowerNext) & 0x1F800u)) == 0) {
                const WideRun run = whiteRun(w, r, ln, x, ln.yBit, 0x400u | ln.yBit);
                w = run.g;
                if (run.pixels != 0) {
                    const uint32_t bytes = run.pixels >> 3;
                    std::memset(out + (x >> 3), 0, bytes);
                    if ((run.pixels & 7) == 0) {
                        out[(x >> 3) + bytes - 1] = uint8_t(run.lastBit);  // (its last pixel may be black)
                        afterRun(bytes, run.lastBit);
                        k = 0;
                        if (!run.more) goto suspend;  // suspend: pixel x, the renormalisation after x - 1 first
                        continue;
                    }
                    // Inside byte x / 8 + bytes: its first pixels decided,
                    // the rest for the pixel loop. The registers as the
                    // loop has them there: the byte's loads made (at the
                    // top of the loop for this byte), then moved on.
                    if (bytes != 0) {
                        afterRun(bytes, 0);
                        loadNext();
                    }
                    k = run.pixels & 7;
                    lineBits = (lineBits << k) | run.lastBit;
                    *stopped = !run.more;  // (suspend: pixel x + k, the renormalisation after x + k - 1 first)
                    goto within;
                }
            }
        }
        lanes = kLanes.above[(above1 >> 7) & 0x3FFu] | kLanes.spread[(above2 >> 8) & 0xFFu] << 3 |
                kLanes.lower[(lowerCur >> 11) & 0x3Fu] << 4 | kLanes.lower[(lowerNext >> 11) & 0x3Fu] << 6;
        if constexpr (AT != AT_DEFAULT) lanes &= ~LANE_AT_BITS;
        if constexpr (AT == AT_NEAR) lanes |= kLanes.spread[(lineBits >> ln.atWindowShift) & ln.atWindowMask] << 2;
        if constexpr (AT == AT_FAR) lanes |= kLanes.spread[storedWindow(out, x, ln.tx)] << 2;
        if (NOISY) {
            // The noisy form: no branch on the decision, which is worked
            // out with masks (and conditional moves) on A kept at the top of
            // 32 bits and C in a CodeWord, as the lowest layer's noisy form
            // keeps them (WideCode), topped up before each run of
            // decisions; both table entries that pixel x + k + 1 may use
            // (its context's bit 0 is pixel x + k) are read while pixel
            // x + k is decided, and the bit picks one. A is renormalised
            // after each decision (before the first of a run of them too),
            // by all its shifts at once while C has the bits for them
            // (wideRenormalise()), the usual way otherwise. Typical pairs
            // (TP) take no decision.
            size_t low = 0;
            uint8_t* at = nullptr;
            uint64_t step = 0;
            // The context byte and entry of pixel x + k from lineBits.
            auto fetch = [&]() {
                low = lineBits & 3u;
                if constexpr (AT == AT_CLOSE) low |= ((lineBits >> atFrom) & 1u) << 4;
                at = laneAt(k) + low;
                step = aligned[*at];
            };
            // Decides pixel x + k (context byte at, entry step): its bit
            // into lineBits, A renormalised after it. false when the
            // input ran out during that renormalisation.
            auto decideMasked = [&]() {
                const uint32_t bit = decideAligned(w.c, w.a, step, at);
                lineBits = (lineBits << 1) | bit;
                if (wideRenormalise(w, r)) [[likely]]
                    return true;
                return renormalise();
            };
            // Pixel x + k decided, the two entries pixel x + k + 1 may use
            // read meanwhile; the bit picks one. false as decideMasked().
            auto decideAhead = [&]() {
                size_t nextLow = (lineBits & 1u) << 1;
                if constexpr (AT == AT_CLOSE) nextLow |= ((lineBits >> (atFrom - 1u)) & 1u) << 4;
                uint8_t* const next = laneAt(k + 1) + nextLow;
                const uint64_t step0 = aligned[next[0]];
                const uint64_t step1 = aligned[next[1]];
                const bool more = decideMasked();
                const uint32_t bit = lineBits & 1u;
                // A mask, not a conditional: gcc made a branch on the bit
                // out of `bit != 0 ? step1 : step0` here (with
                // __builtin_expect_with_probability too). The lowest layer's
                // noisy form keeps the conditional, a conditional move there.
                step = step0 ^ ((step0 ^ step1) & (0u - uint64_t(bit)));
                at = next + bit;
                return more;
            };
            if (settled == 0) {
                k = 0;
                if (!renormalise()) goto suspend;  // suspend: pixel x of the byte
                topUp(w, r);
                fetch();
#pragma GCC unroll 7
                for (k = 0; k < 7; ++k)
                    if (!decideAhead()) {
                        ++k;  // suspend: pixel x + k, its renormalisation begun
                        goto suspend;
                    }
                if (!decideMasked()) {
                    k = 8;  // suspend: after the byte, its last renormalisation begun
                    goto suspend;
                }
            } else {
#pragma GCC unroll 4
                for (uint32_t p = 0; p < 4; ++p) {
                    if (((settled >> p) & 1u) != 0) {
                        lineBits = (lineBits << 2) | (((black >> p) & 1u) * 3u);
                        continue;
                    }
                    k = 2 * p;
                    if (!renormalise()) goto suspend;  // suspend: even pixel x + k of the byte
                    topUp(w, r);
                    fetch();
                    if (!decideAhead()) {
                        k = 2 * p + 1;  // suspend: odd pixel x + k, its renormalisation begun
                        goto suspend;
                    }
                    k = 2 * p + 1;
                    if (!decideMasked()) {
                        k = 2 * p + 2;  // suspend: pixel x + k, its renormalisation begun
                        goto suspend;
                    }
                }
            }
        } else if (settled == 0) {
            // Both context bytes that pixel x + k + 1 may read (its bit 0
            // is pixel x + k) are fetched before pixel x + k is decided, and
            // the decided bit picks one: the decision does not wait for the
            // next one's load. Neither of them is the byte that pixel
            // x + k's decision may rewrite: the two pixels differ in phase
            // (context bit 10).
            // One test tells the likely decision (the more probable symbol,
            // nothing else done) from the others, which are worked out
            // without a branch and renormalise at once, so that A is half or
            // more before each decision of the byte after the first.
            size_t low = lineBits & 3u;
            if constexpr (AT == AT_CLOSE) low |= ((lineBits >> atFrom) & 1u) << 4;
            uint8_t* at = laneAt(0) + low;
            uint32_t byte = *at;
            k = 0;
            if (!renormalise()) goto suspend;  // suspend: pixel x of the byte
            uint32_t likelyAbove = wideLikelyAbove(w);
#pragma GCC unroll 8
            for (; k < 8; ++k) {
                uint8_t* next = at;
                uint32_t pair = 0;
                if (k < 7) {
                    size_t nextLow = (lineBits & 1u) << 1;
                    if constexpr (AT == AT_CLOSE) nextLow |= ((lineBits >> (atFrom - 1u)) & 1u) << 4;
                    next = laneAt(k + 1) + nextLow;
                    pair = uint32_t(next[0]) | uint32_t(next[1]) << 8;
                }
                bool unlikely;
                const uint32_t bit = decideWideSplit(w, at, byte, aligned[byte], likelyAbove, unlikely);
                lineBits = (lineBits << 1) | bit;
                if (unlikely) [[unlikely]] {
                    if (!wideRenormalise(w, r) && !wideRenormaliseApart(w, r)) [[unlikely]] {
                        ++k;
                        goto suspend;  // suspend: pixel x + k, the renormalisation after x + k - 1 begun
                    }
                    likelyAbove = wideLikelyAbove(w);
                }
                if (k < 7) {
                    next += bit;
                    byte = (pair >> (8 * bit)) & 0xFFu;
                    at = next;
                }
            }
        } else {
            // Typical pairs take no decision.
#pragma GCC unroll 4
            for (uint32_t p = 0; p < 4; ++p) {
                if (((settled >> p) & 1u) != 0) {
                    lineBits = (lineBits << 2) | (((black >> p) & 1u) * 3u);
                    continue;
                }
                k = 2 * p;
                if (!decide(k)) goto suspend;  // suspend: even pixel x + k of the byte
                k = 2 * p + 1;
                if (!decide(k)) goto suspend;  // suspend: odd pixel x + k of the byte
            }
        }
        out[x >> 3] = uint8_t(lineBits);
        x += 8;
        above1 <<= 8;
        above2 <<= 8;
        lowerPrev <<= 4;
        lowerCur <<= 4;
        lowerNext <<= 4;
    } while (x + 8 <= wd);
    goto done;

suspend:
    // The registers as the pixel loop has them at pixel x + k (the byte
    // stored when all eight are in).
    *stopped = true;
within:  // (TP lines have no white runs, and no jump here)
    __attribute__((unused));
    if (k == 8) out[x >> 3] = uint8_t(lineBits);
    x += k;
    above1 <<= k;
    above2 <<= k;
    lowerPrev <<= k >> 1;
    lowerCur <<= k >> 1;
    lowerNext <<= k >> 1;
done:
    narrowCode(w, r);
    g.lineBits = lineBits;
    g.above1 = above1;
    g.above2 = above2;
    g.lowerPrev = lowerPrev;
    g.lowerCur = lowerCur;
    g.lowerNext = lowerNext;
    return x;
}

// The pixels of one line from x on, with the lowest layer's treatment:
// registers in locals, the decision inline, one byte of each line loaded
// per eight pixels (sixteen for the lower rows). TP: the line pair is
// typical (pixels whose lower neighbourhood is one colour are that colour);
// DP: deterministic prediction. Returns false when the input ran out (x is
// then the pixel to decode next), true at the line's end.
template <AtPlace AT, bool TP, bool DP>
[[gnu::always_inline]] inline bool diffLinePixels(CoderRegisters& r, DecDifferentialRegisters& g, uint32_t& xIo,
                                                  const DiffLine& ln) {
    uint32_t lineBits = g.lineBits;
    uint32_t above1 = g.above1;
    uint32_t above2 = g.above2;
    uint32_t lowerPrev = g.lowerPrev;
    uint32_t lowerCur = g.lowerCur;
    uint32_t lowerNext = g.lowerNext;
    uint32_t x = xIo;
    bool complete = true;
    const uint32_t wd = ln.width;
    uint8_t* const out = ln.out;
    const uint32_t aboveMask = AT == AT_DEFAULT ? 0x1Cu : 0x0Cu;
    const uint32_t cxEven = ln.yBit;
    const uint32_t cxOdd = 0x400u | ln.yBit;

    if (!inlineStart(r)) {  // suspend: the coder's start-up, before pixel x
        complete = false;
        goto done;
    }
    while (x < wd) {
        if constexpr (!DP) {
            if ((x & 7) == 0 && x + 8 <= wd) {
                // Whole bytes, up to the line's last whole byte.
                g.lineBits = lineBits;
                g.above1 = above1;
                g.above2 = above2;
                g.lowerPrev = lowerPrev;
                g.lowerCur = lowerCur;
                g.lowerNext = lowerNext;
                bool stopped;
                x = ln.noisy ? diffBytes<AT, TP, true>(r, g, x, ln, &stopped)
                             : diffBytes<AT, TP, false>(r, g, x, ln, &stopped);
                lineBits = g.lineBits;
                above1 = g.above1;
                above2 = g.above2;
                lowerPrev = g.lowerPrev;
                lowerCur = g.lowerCur;
                lowerNext = g.lowerNext;
                if (stopped) {  // suspend: pixel x of the line, inside diffBytes
                    complete = false;
                    break;
                }
                continue;
            }
        }
        if ((x & 1) == 0) {
            if ((x & 15) == 0 && (x >> 1) < ln.lastLowerLoad) {
                const uint32_t k = (x >> 4) + 1;
                lowerPrev |= ln.lowPrev[k] & ln.maskPrev;
                lowerCur |= ln.lowCur[k] & ln.maskLow;
                lowerNext |= ln.lowNext[k] & ln.maskLow;
            }
            if ((x & 7) == 0) {
                if (x < ln.lastLoad) {
                    const uint32_t k = (x >> 3) + 1;
                    above1 |= ln.up1[k] & ln.mask1;
                    above2 |= ln.up2[k] & ln.mask2;
                }
                if (x + 8 <= wd) {  // (lines under DP: others take whole bytes in diffBytes)
                    if constexpr (TP) {
                        // A whole byte of typical pairs over one colour: lower
                        // columns xl - 1 .. xl + 4 (bits 16 .. 11) of all three
                        // rows alike settle the four pairs at once.
                        const uint32_t any = (lowerPrev | lowerCur | lowerNext) & 0x1F800u;
                        const uint32_t all = lowerPrev & lowerCur & lowerNext & 0x1F800u;
                        if (any == 0 || all == 0x1F800u) {
                            const bool black = any != 0;
                            const uint32_t bytes = typicalRun(ln, x, black);
                            for (uint32_t k = 0; k < bytes; ++k) out[(x >> 3) + k] = black ? 0xFFu : 0u;
                            x += 8 * bytes;
                            if (bytes == 1) {
                                lineBits = (lineBits << 8) | (black ? 0xFFu : 0u);
                                above1 <<= 8;
                                above2 <<= 8;
                                lowerPrev <<= 4;
                                lowerCur <<= 4;
                                lowerNext <<= 4;
                            } else if (x < wd) {
                                registersAt(g, ln, x);
                                lineBits = g.lineBits;
                                above1 = g.above1;
                                above2 = g.above2;
                                lowerPrev = g.lowerPrev;
                                lowerCur = g.lowerCur;
                                lowerNext = g.lowerNext;
                            }
                            continue;
                        }
                    }
                }
            }
            if constexpr (TP) {
                const uint32_t nine =
                    ((lowerPrev >> 14) & 7u) | ((lowerCur >> 11) & 0x38u) | ((lowerNext >> 8) & 0x1C0u);
                if (nine == 0 || nine == 0x1FFu) {
                    const uint32_t v = nine & 1u;
                    if (x + 1 < wd) {
                        lineBits = (lineBits << 2) | (v * 3u);
                        above1 <<= 2;
                        above2 <<= 2;
                        x += 2;
                    } else {
                        lineBits = (lineBits << 1) | v;
                        x += 1;
                    }
                    lowerPrev <<= 1;
                    lowerCur <<= 1;
                    lowerNext <<= 1;
                    if ((x & 7) == 0 || x >= wd) out[(x - 1) >> 3] = uint8_t(lineBits);
                    continue;
                }
            }
            // Pixel x, even.
            int32_t bit = 2;
            if constexpr (DP) {
                uint32_t index = ((lowerPrev >> 15) & 3u) | ((lowerCur >> 13) & 0xCu) | ((lineBits & 1u) << 4) |
                                 ((above1 >> 9) & 0xE0u);
                if (ln.oddLine) index |= (above2 >> 6) & 0x700u;
                bit = ln.dpEven[index];
            }
            if (!DP || bit > 1) {
                const uint32_t cx = (lineBits & 3u) | ((above1 >> 12) & aboveMask) | atBit<AT>(lineBits, ln, x) |
                                    ((above2 >> 10) & 0x20u) | ((lowerCur >> 9) & 0xC0u) |
                                    ((lowerNext >> 7) & 0x300u) | cxEven;
                bit = decideStarted(r, cx);
                if (bit < 0) {  // suspend: even pixel x of the line
                    complete = false;
                    break;
                }
            }
            lineBits = (lineBits << 1) | uint32_t(bit);
            above1 <<= 1;
            above2 <<= 1;
            ++x;
            if (x >= wd) {
                out[(x - 1) >> 3] = uint8_t(lineBits);
                break;
            }
        }
        // Pixel x, odd.
        int32_t bit = 2;
        if constexpr (DP) {
            uint32_t index = ((lowerPrev >> 15) & 3u) | ((lowerCur >> 13) & 0xCu) | ((lineBits & 3u) << 4) |
                             ((above1 >> 9) & 0x1C0u);
            if (ln.oddLine) index |= (above2 >> 6) & 0xE00u;
            bit = ln.dpOdd[index];
        }
        if (!DP || bit > 1) {
            const uint32_t cx = (lineBits & 3u) | ((above1 >> 12) & aboveMask) | atBit<AT>(lineBits, ln, x) |
                                ((above2 >> 10) & 0x20u) | ((lowerCur >> 8) & 0xC0u) | ((lowerNext >> 6) & 0x300u) |
                                cxOdd;
            bit = decideStarted(r, cx);
            if (bit < 0) {  // suspend: odd pixel x of the line
                complete = false;
                break;
            }
        }
        lineBits = (lineBits << 1) | uint32_t(bit);
        above1 <<= 1;
        above2 <<= 1;
        lowerPrev <<= 1;
        lowerCur <<= 1;
        lowerNext <<= 1;
        ++x;
        if ((x & 7) == 0 || x >= wd) out[(x - 1) >> 3] = uint8_t(lineBits);
    }

done:
    g.lineBits = lineBits;
    g.above1 = above1;
    g.above2 = above2;
    g.lowerPrev = lowerPrev;
    g.lowerCur = lowerCur;
    g.lowerNext = lowerNext;
    xIo = x;
    return complete;
}

// True when more than 60% of up to 16 bytes spread over the row are
// neither white nor black: in halftones they are, in text and line art
// they are not.
inline bool mostlyMixed(const uint8_t* row, uint32_t bytes) {
    const uint32_t stride = bytes / 16 + 1;
    uint32_t mixed = 0;
    uint32_t seen = 0;
    for (uint32_t k = 0; k < bytes; k += stride, ++seen) mixed += uint32_t(uint8_t(row[k] + 1u) > 1u);
    return 5 * mixed > 3 * seen;
}

// The line's form: typical pairs and deterministic prediction chosen once.
template <AtPlace AT>
inline bool diffLine(CoderRegisters& r, DecDifferentialRegisters& g, uint32_t& x, const DiffLine& ln, bool tp,
                     bool dp) {
    if (tp) {
        if (dp) return diffLinePixels<AT, true, true>(r, g, x, ln);
        return diffLinePixels<AT, true, false>(r, g, x, ln);
    }
    if (dp) return diffLinePixels<AT, false, true>(r, g, x, ln);
    return diffLinePixels<AT, false, false>(r, g, x, ln);
}

// Decodes the stripe's lines with the AT pixel read near (from lineBits) or
// FAR (from the line's bytes). Returns true when it stopped at the start of
// a line whose AT offset needs the other form; it can be called again at
// once, as after running out of input.
template <bool FAR>
bool decodeDifferential(DecoderState* state, const DiffLayer& L) {
    bool otherForm = false;
    ArithDecoder* const decoder = L.decoder;
    CoderRegisters r;
    loadRegisters(r, decoder);
    const uint32_t wd = L.width;
    const uint32_t bd = L.bytesPerLine;
    const uint32_t bl = L.lowerBytes;
    const bool tpdon = (state->options & OPT_TPDON) != 0;
    const uint8_t* const dp = (state->options & OPT_DPON) != 0 ? state->dpTable : nullptr;

    if (state->lineX == 0 && state->stripeLine == 0 && (L.stripe == 0 || L.sdrst != 0)) {
        *L.tx = 0;
        if (state->lineStartPending == 1) *L.typical = 1;
    }

    DecDifferentialRegisters g = state->differentialRegisters;
    uint32_t x = state->lineX;
    const uint8_t* lineFrom = nullptr;  // the input where the line began, when in this call

    while (state->stripeLine < L.lineCount) {
        const uint32_t i = state->stripeLine;
        const uint64_t y = L.firstLine + i;
        const uint32_t yl = uint32_t(y >> 1);
        uint8_t* const out = L.image + size_t(y) * bd;

        if (x == 0) {
            lineFrom = r.cur;
            decApplyAtMoves(state, i, L.tx);
            if (farAt(*L.tx) != FAR) {
                otherForm = true;
                goto suspend;  // suspend: the line starts in the other form
            }
        }

        // Lower row yl + 1, or yl itself in the stripe's last pair and on
        // the lower layer's last line.
        const bool lastPair = uint64_t(i >> 1) + 1 >= L.pairsPerStripe;
        const bool nextExists = !lastPair && yl + 1 < L.lowerHeight;

        if (tpdon && state->lineStartPending == 1) {
            const int32_t bit = inlineDecide(r, CX_TPDON);
            if (bit < 0) goto suspend;  // suspend: TPDON decision of pair i
            *L.typical = uint8_t(bit);
            state->lineStartPending = 0;
        }

        {
            const bool has1 = i > 0 || (y > 0 && L.sdrst == 0);
            const bool has2 = i > 1 || (y > 1 && L.sdrst == 0);
            const bool hasLower = L.lower != nullptr;
            const bool hasPrev = hasLower && (i > 1 || (y > 1 && L.sdrst == 0));
            DiffLine ln;
            ln.width = wd;
            ln.lastLoad = 8 * (bd - 1);
            ln.lastLowerLoad = 8 * (bl - 1);
            ln.bytesPerLine = bd;
            ln.lowerBytes = bl;
            // Rows that do not exist are read from this line through a zero mask.
            ln.up1 = has1 ? out - bd : out;
            ln.up2 = has2 ? out - 2 * size_t(bd) : out;
            ln.lowCur = hasLower ? L.lower + size_t(yl) * bl : out;
            ln.lowPrev = hasPrev ? ln.lowCur - bl : out;
            ln.lowNext = nextExists && hasLower ? ln.lowCur + bl : ln.lowCur;
            ln.mask1 = has1 ? 0xFFu : 0u;
            ln.mask2 = has2 ? 0xFFu : 0u;
            ln.maskLow = hasLower ? 0xFFu : 0u;
            ln.maskPrev = hasPrev ? 0xFFu : 0u;
            ln.out = out;
            if (x == 0) {
                g.lineBits = 0;
                g.above1 = uint32_t(ln.up1[0] & ln.mask1) << 8;
                g.above2 = uint32_t(ln.up2[0] & ln.mask2) << 8;
                g.lowerPrev = uint32_t(ln.lowPrev[0] & ln.maskPrev) << 8;
                g.lowerCur = uint32_t(ln.lowCur[0] & ln.maskLow) << 8;
                g.lowerNext = uint32_t(ln.lowNext[0] & ln.maskLow) << 8;
            }
            ln.at = diffAt(*L.tx);
            ln.tx = uint32_t(*L.tx);
            ln.yBit = uint32_t(y & 1) << 11;
            ln.oddLine = (y & 1) != 0;
            ln.dpEven = dp == nullptr ? nullptr : dp + (ln.oddLine ? DP_PHASE2_START : DP_PHASE0_START);
            ln.dpOdd = dp == nullptr ? nullptr : dp + (ln.oddLine ? DP_PHASE3_START : DP_PHASE1_START);
            // The current line's bits the contexts of pixels x .. x + 7 read
            // at a byte boundary: x - 1, x - 2 and, for a moved AT pixel,
            // back to x - tx.
            const uint32_t back = ln.at.atMask != 0 && ln.tx > 2 ? ln.tx : 2u;
            ln.whiteLine = back >= 32 ? 0xFFFFFFFFu : (1u << back) - 1u;
            // Noisy below a line that took more than 1/4 bit per pixel
            // (ArithDecoder::busyLine of the layer's own decoder; at 1/8,
            // the lowest layer's mark, the clustered-dot halftones lose to
            // the guessing form, at 1/2 error diffusion loses to it) and is
            // mostly bytes neither white nor black. A guess: both forms
            // decode alike.
            ln.noisy = has1 && decoder->busyLine != 0 && mostlyMixed(ln.up1, bd);
            const bool windowAt = *L.tx >= 8 && *L.tx <= int32_t(DEC_AT_NEAR_LIMIT);
            ln.atWindowShift = windowAt ? uint32_t(*L.tx) - 8u : 0u;
            ln.atWindowMask = windowAt ? 0xFFu : 0u;
            const bool tp = tpdon && *L.typical == 0;
            bool complete;
            if constexpr (FAR)
                complete = diffLine<AT_FAR>(r, g, x, ln, tp, dp != nullptr);
            else if (*L.tx == 0)
                complete = diffLine<AT_DEFAULT>(r, g, x, ln, tp, dp != nullptr);
            else if (closeAt(*L.tx))
                complete = diffLine<AT_CLOSE>(r, g, x, ln, tp, dp != nullptr);
            else
                complete = diffLine<AT_NEAR>(r, g, x, ln, tp, dp != nullptr);
            if (!complete) goto suspend;  // suspend: pixel x of line i
            out[bd - 1] = uint8_t(out[bd - 1] << (8 * bd - wd));
            if (lineFrom != nullptr) decoder->busyLine = uint64_t(r.cur - lineFrom) * 32u > wd ? 1 : 0;
            lineFrom = nullptr;
        }
        x = 0;
        if ((i & 1) != 0) state->lineStartPending = 1;
        state->stripeLine = i + 1;
    }

suspend:
    state->differentialRegisters = g;
    state->lineX = x;
    storeRegisters(r, decoder);
    return otherForm;
}

}  // namespace

uint32_t decMultiLayer(DecoderState* state, const uint8_t* bytes, uint32_t count) {
    if (state == nullptr || bytes == nullptr) return 0;
    const DecPosition pos = decCurrentPosition(state);
    if (!decPlaneReady(state, pos)) return 0;
    uint8_t* image = decLayerImage(state, pos.plane, pos.layer);
    if (image == nullptr) return 0;

    ArithDecoder* decoder = &state->planeDecoders[pos.plane][pos.layerIndex];
    decoder->cur = bytes;
    decoder->end = bytes + count;

    const uint32_t halvings = uint32_t(state->D) - pos.layer;
    const uint32_t width = fltLayerSize(state->XD, halvings);
    const uint32_t height = fltLayerSize(state->YD, halvings);
    const uint32_t bpl = fltRowBytes(width);
    const uint64_t perStripe = decStripeLines(state, pos.layer);
    const uint64_t first = uint64_t(pos.stripe) * perStripe;
    const uint32_t lineCount = decStripeLineCount(state, pos);
    // The first stripe has nothing above it, like one that follows SDRST.
    const uint8_t sdrst = pos.stripe == 0 ? 1 : state->planeSdrst[pos.plane][pos.layerIndex];

    if (pos.layer == 0) {
        DecLowestStripe sp;
        sp.bytesPerLine = bpl;
        sp.width = width;
        sp.firstLine = first < height ? uint32_t(first) : height;
        sp.lines = image + size_t(sp.firstLine) * bpl;
        sp.lineCount = lineCount;
        sp.stripe = pos.stripe;
        sp.decoder = decoder;
        sp.tx = &state->planeAtTx[pos.plane][pos.layerIndex];
        sp.typical = &state->planeTypical[pos.plane][pos.layerIndex];
        sp.sdrst = sdrst;
        decDecodeLowestStripe(state, &sp);
        return uint32_t(decoder->cur - bytes);
    }

    DiffLayer L;
    L.image = image;
    // The layer below the lowest one in the file was never decoded: it is
    // taken as white.
    L.lower = pos.layer > state->DL ? decLayerImage(state, pos.plane, pos.layer - 1) : nullptr;
    L.width = width;
    L.bytesPerLine = bpl;
    L.lowerBytes = fltRowBytes(fltLayerSize(state->XD, halvings + 1));
    L.lowerHeight = fltLayerSize(state->YD, halvings + 1);
    L.lineCount = lineCount;
    L.firstLine = first < height ? first : height;
    L.pairsPerStripe = perStripe >> 1;
    L.stripe = pos.stripe;
    L.decoder = decoder;
    L.tx = &state->planeAtTx[pos.plane][pos.layerIndex];
    L.typical = &state->planeTypical[pos.plane][pos.layerIndex];
    L.sdrst = sdrst;
    // A stop to change form is at a line start: go on in the other at once.
    bool far = farAt(*L.tx);
    while (far ? decodeDifferential<true>(state, L) : decodeDifferential<false>(state, L)) far = !far;
    return uint32_t(decoder->cur - bytes);
}
