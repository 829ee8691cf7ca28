// Stripe encoder of a differential layer: typical prediction of line pairs,
// deterministic prediction, the adaptive-template choice, and the 12-bit
// contexts over this layer and the one below.
//
// Six shift registers carry the rows: lines y, y - 1, y - 2 of this layer
// with pixel x + k at bit 15 - k while pixel x is handled (one byte loaded
// per eight pixels; line y's register is 64 bits wide, so that the AT pixel
// may sit up to 32 pixels to the left), and lower rows yl - 1, yl, yl + 1
// with lower pixel xl + k at bit 15 - k (one byte per sixteen pixels, one
// shift per pair of pixels).
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "common/byte_order.h"
#include "common/cpu_features.h"
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/adaptive_template.h"
#include "encoder/encoder_state.h"
#include "encoder/row_scan.h"
#include "tables/jbig_tables.h"

namespace {

enum : uint32_t {
    CX_TPD = 0xC3F,
    FIRST_CANDIDATE = 3,
};

struct LayerRows {
    const uint8_t* line;    // line y
    const uint8_t* above1;  // line y - 1, null above the layer
    const uint8_t* above2;  // line y - 2, null above the layer
    const uint8_t* lowPrev; // lower row yl - 1, null above the lower layer
    const uint8_t* lowCur;  // lower row yl
    const uint8_t* lowNext; // lower row yl + 1, or yl where it is replaced
};

// Byte k of a row: 0 past its end.
inline uint32_t byteOf(const uint8_t* row, uint32_t k, uint32_t bytes) { return k < bytes ? row[k] : 0u; }

// The eight pixel pairs of 16 pixels (pixel i at bit 15 - i) as eight
// bits, pair k at bit 7 - k: bit 14 - 2k of v carries the pair.
inline uint32_t foldPairs(uint32_t v) {
    v &= 0x5555u;
    v = (v | (v >> 1)) & 0x3333u;
    v = (v | (v >> 2)) & 0x0F0Fu;
    return (v | (v >> 4)) & 0x00FFu;
}


// foldPairs for 32 pairs: the pair of pixels at bits 63 - 2k and 62 - 2k,
// carried by bit 62 - 2k, to bit 31 - k.
inline uint64_t foldPairs64(uint64_t v) {
    v &= 0x5555555555555555u;
    v = (v | (v >> 1)) & 0x3333333333333333u;
    v = (v | (v >> 2)) & 0x0F0F0F0F0F0F0F0Fu;
    v = (v | (v >> 4)) & 0x00FF00FF00FF00FFu;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFu;
    return (v | (v >> 16)) & 0xFFFFFFFFu;
}

// Typical prediction of the pair of lines y and y + 1 (second may be line y
// itself), eight lower pixels at a time: a lower pixel whose 3 x 3
// neighbourhood is uniform must have a 2 x 2 block of that colour, and its
// pair of pixels is skipped on both lines (its bit in skip[] set; the bits
// past the last lower pixel are set too). False as soon as a uniform
// neighbourhood has a block that differs.
bool pairIsTypical(const LayerRows& r, const uint8_t* second, uint32_t bytes, uint32_t lowWidth,
                   uint32_t lowBytes, uint8_t* skip) {
    // OR and AND of the three lower rows, bytes j - 1, j, j + 1 at bits
    // 16..23, 8..15, 0..7 (0 outside the rows).
    const uint32_t p0 = r.lowPrev ? r.lowPrev[0] : 0u;
    uint32_t any = (p0 | r.lowCur[0] | r.lowNext[0]) << 8;
    uint32_t all = (p0 & r.lowCur[0] & r.lowNext[0]) << 8;
    const uint8_t* prev = r.lowPrev ? r.lowPrev : r.lowCur;  // only ORed: the row itself adds nothing
    for (uint32_t j = 0; j < lowBytes; ++j) {
        const size_t hj = size_t(2) * j;  // the first high-resolution byte over lower byte j
        // Eight lower bytes at once where all three rows are white around
        // them: every block must be white.
        if ((any & 0xFFFF00u) == 0 && j + 8 < lowBytes) {
            uint64_t p, c, n, a0, a1, b0, b1;
            std::memcpy(&p, prev + j + 1, 8);
            std::memcpy(&c, r.lowCur + j + 1, 8);
            std::memcpy(&n, r.lowNext + j + 1, 8);
            if ((p | c | n) == 0) {
                std::memcpy(&a0, r.line + hj, 8);
                std::memcpy(&a1, r.line + hj + 8, 8);
                std::memcpy(&b0, second + hj, 8);
                std::memcpy(&b1, second + hj + 8, 8);
                if ((a0 | a1 | b0 | b1) != 0) return false;
                std::memset(skip + j, 0xFF, 8);
                j += 7;
                any = 0;
                all = 0;
                continue;
            }
        }
        if (j + 8 < lowBytes) {
            // Lower bytes j .. j + 7 in 64-bit words, their neighbours at
            // the ends from byte j - 1 (in any, all) and byte j + 8.
            const uint64_t p = r.lowPrev ? fltReadBe64(r.lowPrev + j) : 0u;
            const uint64_t c = fltReadBe64(r.lowCur + j);
            const uint64_t n = fltReadBe64(r.lowNext + j);
            const uint32_t p8 = r.lowPrev ? r.lowPrev[j + 8] : 0u;
            const uint32_t anyNext = p8 | r.lowCur[j + 8] | r.lowNext[j + 8];
            const uint32_t allNext = p8 & r.lowCur[j + 8] & r.lowNext[j + 8];
            const uint64_t any64 = p | c | n;
            const uint64_t all64 = p & c & n;
            const uint64_t anyLeft = any64 >> 1 | uint64_t(any >> 16 & 1u) << 63;
            const uint64_t allLeft = all64 >> 1 | uint64_t(all >> 16 & 1u) << 63;
            const uint64_t white = ~(any64 | anyLeft | (any64 << 1 | anyNext >> 7));
            const uint64_t black = all64 & allLeft & (all64 << 1 | allNext >> 7);
            const uint64_t a0 = fltReadBe64(r.line + hj), a1 = fltReadBe64(r.line + hj + 8);
            const uint64_t b0 = fltReadBe64(second + hj), b1 = fltReadBe64(second + hj + 8);
            const uint64_t blockAny =
                foldPairs64((a0 | b0) | ((a0 | b0) >> 1)) << 32 | foldPairs64((a1 | b1) | ((a1 | b1) >> 1));
            const uint64_t blockAll =
                foldPairs64((a0 & b0) & ((a0 & b0) >> 1)) << 32 | foldPairs64((a1 & b1) & ((a1 & b1) >> 1));
            if (((white & blockAny) | (black & ~blockAll)) != 0) return false;
            const uint64_t marks = white | black;
            for (uint32_t t = 0; t < 8; ++t) skip[j + t] = uint8_t(marks >> (56 - 8 * t));
            any = uint32_t(any64 & 0xFFu) << 16 | anyNext << 8;
            all = uint32_t(all64 & 0xFFu) << 16 | allNext << 8;
            j += 7;
            continue;
        }
        if (j + 1 < lowBytes) {
            const uint32_t p = r.lowPrev ? r.lowPrev[j + 1] : 0u;
            any |= p | r.lowCur[j + 1] | r.lowNext[j + 1];
            all |= p & r.lowCur[j + 1] & r.lowNext[j + 1];
            // All white below, and so all eight blocks white, or not typical.
            if ((any & 0xFFFFFFu) == 0) {
                if ((r.line[hj] | r.line[hj + 1] | second[hj] | second[hj + 1]) != 0) return false;
                skip[j] = 0xFF;
                any <<= 8;
                all <<= 8;
                continue;
            }
        }
        const uint32_t white = ~((any << 1) | any | (any >> 1)) >> 8 & 0xFFu;
        const uint32_t black = ((all << 1) & all & (all >> 1)) >> 8 & 0xFFu;
        const uint32_t ha = uint32_t(r.line[hj]) << 8 | byteOf(r.line, 2 * j + 1, bytes);
        const uint32_t hb = uint32_t(second[hj]) << 8 | byteOf(second, 2 * j + 1, bytes);
        const uint32_t blockAny = foldPairs((ha | hb) | ((ha | hb) >> 1));
        const uint32_t blockAll = foldPairs((ha & hb) & ((ha & hb) >> 1));
        const uint32_t tail = lowWidth - 8 * j;  // lower pixels in this byte, if under 8
        const uint32_t valid = tail >= 8 ? 0xFFu : (0xFF00u >> tail) & 0xFFu;
        if (((white & blockAny) | (black & ~blockAll)) & valid) return false;
        skip[j] = uint8_t(white | black | ~valid);
        any <<= 8;
        all <<= 8;
    }
    return true;
}

// Bytes k - n + 1 .. k of a row as a register at the top of a chunk: byte
// k at bits 8..15, each earlier one 8 bits higher (0 before the row).
inline uint64_t registerAt(const uint8_t* row, uint32_t k, uint32_t n) {
    uint64_t v = 0;
    if (row == nullptr) return 0;
    for (uint32_t i = n; i-- > 0;)
        if (k >= i) v = (v << 8) | row[k - i];
        else v <<= 8;
    return v << 8;
}

// v >> n for n >= 0, v << -n for n < 0 (n a constant once unrolled).
inline uint64_t shr(uint64_t v, int n) { return n >= 0 ? v >> n : v << -n; }

// The contexts of a whole chunk, worked out before its decisions: pixel
// 4g + k of the chunk in bits 16k .. 16k + 15 of word g, its context in
// bits 0..11 and its own value in bit 15.
//
// Each row's part of the four contexts of a group comes from one table
// entry, indexed by the few pixels of the row that the group's pixels
// reach: line y's pixels x0 - 2 .. x0 + 3 (x0 the group's first pixel),
// lines y - 1 and y - 2 together (x0 - 1 .. x0 + 4 and x0 .. x0 + 3), and
// the two lower rows together (lower pixels x0 / 2 - 1 .. x0 / 2 + 2). In
// an index the leftmost pixel of a row is the highest bit.

// Line y, pixel x0 + d (d = -2 .. 3) at index bit 3 - d: pixels x - 1 and
// x - 2 at bits 0 and 1, the pixel itself at bit 15.
constexpr std::array<uint64_t, 64> buildCurrentLanes() {
    std::array<uint64_t, 64> t{};
    for (uint32_t i = 0; i < 64; ++i)
        for (int k = 0; k < 4; ++k) {
            auto px = [i](int d) { return uint64_t((i >> (3 - d)) & 1u); };
            t[i] |= (px(k - 1) | px(k - 2) << 1 | px(k) << 15) << (16 * k);
        }
    return t;
}

// Line y - 1, pixel x0 + d (d = -1 .. 4) at index bit 8 - d, and line
// y - 2, pixel x0 + d (d = 0 .. 3) at bit 3 - d: x + 1, x, x - 1 above at
// bits 2, 3, 4, x two lines up at bit 5.
constexpr std::array<uint64_t, 1024> buildAboveLanes() {
    std::array<uint64_t, 1024> t{};
    for (uint32_t i = 0; i < 1024; ++i)
        for (int k = 0; k < 4; ++k) {
            auto up1 = [i](int d) { return uint64_t((i >> (8 - d)) & 1u); };
            auto up2 = [i](int d) { return uint64_t((i >> (3 - d)) & 1u); };
            t[i] |= (up1(k + 1) << 2 | up1(k) << 3 | up1(k - 1) << 4 | up2(k) << 5) << (16 * k);
        }
    return t;
}

// Lower rows yl and yl + 1, lower pixel x0 / 2 + e (e = -1 .. 2) at index
// bits 6 - e and 2 - e: pixel x0 + k reads lower pixels c - 1 and c, c =
// ceil(k / 2), at bits 7 and 6 (row yl) and 9 and 8 (row yl + 1).
constexpr std::array<uint64_t, 256> buildLowerLanes() {
    std::array<uint64_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 0; k < 4; ++k) {
            auto cur = [i](int e) { return uint64_t((i >> (6 - e)) & 1u); };
            auto next = [i](int e) { return uint64_t((i >> (2 - e)) & 1u); };
            const int c = (k + 1) / 2;
            t[i] |= (cur(c) << 6 | cur(c - 1) << 7 | next(c) << 8 | next(c - 1) << 9) << (16 * k);
        }
    return t;
}

constexpr std::array<uint64_t, 64> kCurrentLanes = buildCurrentLanes();
constexpr std::array<uint64_t, 1024> kAboveLanes = buildAboveLanes();
constexpr std::array<uint64_t, 256> kLowerLanes = buildLowerLanes();

constexpr uint64_t inLanes(uint64_t v) { return v * 0x0001000100010001u; }

// The AT pixel of four lanes: a 16-bit window of line y times SPREAD_HIGH
// puts a copy of it in every lane moved up by k (the copies 17 bits apart,
// so without carries), and each lane finds its AT pixel at one place.
constexpr uint64_t SPREAD_HIGH = 1u | uint64_t(1) << 17 | uint64_t(1) << 34 | uint64_t(1) << 51;

// The factor as a value the compiler cannot see through: one multiply, not
// the six shifts and adds it would make of the constant.
inline uint64_t opaque(uint64_t v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// wc, w1, w2: lines y, y - 1, y - 2 with pixel x + p at bit 23 - p (line
// y holding 32 pixels more to the left for the AT pixel); qc, qn: lower
// rows yl, yl + 1 with lower pixel xl + i at bit 15 - i; fixed: the bits
// every lane has (line parity, and odd pixels' bit 10).
template <bool MOVED>
inline void chunkContexts(uint64_t wc, uint64_t w1, uint64_t w2, uint32_t qc, uint32_t qn, uint32_t tx,
                          uint64_t fixed, uint64_t (&cx)[4]) {
#pragma GCC unroll 4
    for (uint32_t g = 0; g < 4; ++g) {
        const uint32_t s = 20 - 4 * g;  // pixel 4g + 3 at bit 0
        const uint32_t above = uint32_t(w1 >> (s - 1) & 0x3Fu) << 4 | uint32_t(w2 >> s & 0xFu);
        const uint32_t lower = (qc >> (9 - 2 * g) & 0xF0u) | (qn >> (13 - 2 * g) & 0xFu);
        uint64_t v = fixed | kCurrentLanes[wc >> s & 0x3Fu] | kAboveLanes[above] | kLowerLanes[lower];
        if constexpr (MOVED) {
            v &= ~inLanes(0x10);
            v |= (uint64_t(uint16_t(wc >> (s - 5 + tx))) * opaque(SPREAD_HIGH)) >> 4 & inLanes(0x10);
        }
        cx[g] = v;
    }
}

struct LineCoding {
    uint32_t width;
    uint32_t bytes;
    uint32_t lowBytes;
    uint32_t yOdd;        // 1 on odd lines
    uint32_t tx;          // AT offset, 0 in its default place
    const uint8_t* skip;  // the pair's skip bits when it is typical, else null
    const uint8_t* dp;    // deterministic-prediction table, null without DPON
};

// n pairs of white pixels, each the more probable symbol of its context
// (even pixel, then odd), both contexts on MPS 0: A goes down by the two
// Qe per pair, and only where it would drop below 0x8000 is a pair coded
// decision by decision.
inline void codeWhitePairs(ArithLive& r, uint32_t even, uint32_t odd, uint32_t n) {
    while (n != 0) {
        const uint32_t q = jbigQe[r.contexts[even]] + uint32_t(jbigQe[r.contexts[odd]]);
        const uint32_t room = r.a - 0x8000u;
        if (n * q <= room) {
            r.a -= n * q;
            return;
        }
        const uint32_t free = room / q;
        r.a -= free * q;
        n -= free;
        arithCode(r, even, 0);
        arithCode(r, odd, 0);
        --n;
    }
}

// One line, sixteen pixels (one lower byte) at a time: a chunk whose eight
// pairs are all skipped costs a shift, one whose pixels and contexts are
// all white (without DP) settles eight pairs at once; others go pair by
// pair. At the top of chunk j the high-resolution registers hold byte 2j
// at bits 8..15 and the lower ones byte j at bits 8..15; the chunk loads
// byte 2j + 1 (lower: j + 1) into bits 0..7, and byte 2j + 2 half way.
//
// EDGE: the layer's first two lines, where rows above may be missing; the
// others have all six rows.
template <bool DP, bool MOVED, bool FLAT, bool EDGE>
[[gnu::always_inline]] inline void codeDifferentialLineBody(ArithEncoder* coder, OutputBuffer* out,
                                                            const LayerRows& r, const LineCoding& lc) {
    const bool has1 = !EDGE || r.above1 != nullptr;
    const bool has2 = !EDGE || r.above2 != nullptr;
    const bool hasPrev = !EDGE || r.lowPrev != nullptr;
    ArithLive live = arithLive(coder, out);
    const uint32_t* const flatSteps = arithSteps();
    uint64_t rc = uint64_t(r.line[0]) << 8;
    uint32_t r1 = has1 ? uint32_t(r.above1[0]) << 8 : 0;
    uint32_t r2 = has2 ? uint32_t(r.above2[0]) << 8 : 0;
    uint32_t qp = hasPrev ? uint32_t(r.lowPrev[0]) << 8 : 0;
    uint32_t qc = uint32_t(r.lowCur[0]) << 8;
    uint32_t qn = uint32_t(r.lowNext[0]) << 8;
    const uint32_t yBit = lc.yOdd << 11;
    const uint32_t cxEven = yBit, cxOdd = 0x400u | yBit;
    const uint32_t tx = MOVED ? lc.tx : 0;
    const uint32_t mask1 = MOVED ? 0xCu : 0x1Cu;
    const uint32_t shiftAt = tx + 11;
    const uint64_t fixedBits = inLanes(yBit) | uint64_t(0x400) << 16 | uint64_t(0x400) << 48;
    // Line y bits the contexts of a chunk read: x - 2 (or x - tx) .. x + 15.
    const uint64_t whiteCur = (uint64_t(2) << (15 + (tx > 2 ? tx : 2))) - 1u;
    const uint8_t* dpEven = nullptr;
    const uint8_t* dpOdd = nullptr;
    if constexpr (DP) {
        dpEven = lc.dp + (lc.yOdd ? DP_PHASE2_START : DP_PHASE0_START);
        dpOdd = lc.dp + (lc.yOdd ? DP_PHASE3_START : DP_PHASE1_START);
    }
    // Line y - 2 bits of the DP index: phases 2 and 3 only.
    const uint32_t dpMask2Even = lc.yOdd ? 0x700 : 0;
    const uint32_t dpMask2Odd = lc.yOdd ? 0xE00 : 0;
    const uint32_t width = lc.width;
    const uint32_t bytes = lc.bytes;
    const uint32_t lowBytes = lc.lowBytes;
    const uint8_t* line = r.line;
    const uint8_t* above1 = r.above1;
    const uint8_t* above2 = r.above2;
    // White runs look at all rows; a row above the layer is the line itself there.
    const uint8_t* scan1 = has1 ? above1 : line;
    const uint8_t* scan2 = has2 ? above2 : line;
    // The registers as they stand at lower byte j, after a run jumped there.
    auto reloadAt = [&](uint32_t j) {
        const uint32_t kn = 2 * j;
        if (j >= 4) {
            // Whole words ending at the bytes wanted: the same registers.
            rc = fltReadBe64(line + kn - 7) << 8 & 0x00FFFFFFFFFFFF00u;
            r1 = has1 ? fltReadBe32(above1 + kn - 3) << 8 : 0u;
            r2 = has2 ? fltReadBe32(above2 + kn - 3) << 8 : 0u;
            qp = hasPrev ? fltReadBe32(r.lowPrev + j - 3) << 8 : 0u;
            qc = fltReadBe32(r.lowCur + j - 3) << 8;
            qn = fltReadBe32(r.lowNext + j - 3) << 8;
            return;
        }
        rc = registerAt(line, kn, 6);
        r1 = uint32_t(registerAt(above1, kn, 3));
        r2 = uint32_t(registerAt(above2, kn, 3));
        qp = uint32_t(registerAt(r.lowPrev, j, 3));
        qc = uint32_t(registerAt(r.lowCur, j, 3));
        qn = uint32_t(registerAt(r.lowNext, j, 3));
    };
    for (uint32_t j = 0, x = 0; x < width; ++j, x += 16) {
        const uint32_t k = 2 * j;
        if (k + 1 < bytes) {
            rc |= line[k + 1];
            if (has1) r1 |= above1[k + 1];
            if (has2) r2 |= above2[k + 1];
        }
        if (j + 1 < lowBytes) {
            if (hasPrev) qp |= r.lowPrev[j + 1];
            qc |= r.lowCur[j + 1];
            qn |= r.lowNext[j + 1];
        }
        const uint32_t skip = lc.skip ? lc.skip[j] : 0u;
        if (skip == 0xFF) {
            // Skipped chunks j .. j + m - 1: the registers as at the top of
            // chunk j + m.
            const uint32_t m = encFullBytes(lc.skip, j, lowBytes);
            if (m > 1) {
                j += m;
                x += 16 * m;
                if (x >= width) break;
                reloadAt(j);
                --j;
                x -= 16;
                continue;
            }
        }
        bool settled = skip == 0xFF;
        if (!DP && skip == 0 && width - x >= 16 && (rc & whiteCur) == 0) {
            const uint32_t after1 = has1 ? byteOf(above1, k + 2, bytes) >> 7 : 0u;  // x + 16
            if (((r1 & 0x1FFFFu) | after1 | (r2 & 0xFFFFu) | ((qc | qn) & 0x1FF80u)) == 0 &&
                (live.contexts[cxEven] | live.contexts[cxOdd]) < 0x80) {
                // In a pair that is not typical, the chunks after it that are
                // white in all five rows, but for the last one before a chunk
                // that is not, whose first pixels may reach its contexts.
                uint32_t m = 1;
                if (lc.skip == nullptr) {
                    const uint32_t full = width >> 4;
                    const uint32_t high = encZeroBytesEnd(line, scan1, scan2, k + 2, 2 * full) >> 1;
                    const uint32_t low = encZeroBytesEnd(r.lowCur, r.lowNext, r.lowCur, j + 1, full);
                    uint32_t e = high < low ? high : low;
                    if (e > j + 1 && ((has1 ? byteOf(above1, 2 * e, bytes) & 0x80u : 0u) |
                                      ((byteOf(r.lowCur, e, lowBytes) | byteOf(r.lowNext, e, lowBytes)) & 0x80u)))
                        --e;
                    m = e - j;
                }
                codeWhitePairs(live, cxEven, cxOdd, 8 * m);
                if (m > 1) {
                    j += m;
                    x += 16 * m;
                    if (x >= width) break;
                    reloadAt(j);
                    --j;
                    x -= 16;
                    continue;
                }
                settled = true;
            }
        }
        if (settled) {
            rc <<= 16;
            r1 <<= 16;
            r2 <<= 16;
            if (k + 2 < bytes) {
                rc |= uint64_t(line[k + 2]) << 8;
                if (has1) r1 |= uint32_t(above1[k + 2]) << 8;
                if (has2) r2 |= uint32_t(above2[k + 2]) << 8;
            }
            qp <<= 8;
            qc <<= 8;
            qn <<= 8;
            continue;
        }
        const uint32_t left = width - x;
        if (left >= 16) {
            // A whole chunk, unrolled. Wide copies of the high-resolution
            // registers also hold byte 2j + 2 (at bits 0..7, the rest moved
            // up by 8), so that pixel x + p reads its bits at fixed places
            // p further right; the registers move once, by the chunk.
            const uint64_t nextC = k + 2 < bytes ? line[k + 2] : 0u;
            const uint64_t wc = rc << 8 | nextC;
            const uint64_t w1 = uint64_t(r1) << 8 | (has1 && k + 2 < bytes ? above1[k + 2] : 0u);
            const uint64_t w2 = uint64_t(r2) << 8 | (has2 && k + 2 < bytes ? above2[k + 2] : 0u);
            if constexpr (!DP) {
                uint64_t cx[4];
                chunkContexts<MOVED>(wc, w1, w2, qc, qn, tx, fixedBits, cx);
#pragma GCC unroll 8
                for (uint32_t i = 0; i < 8; ++i) {
                    if ((skip & (0x80u >> i)) != 0) continue;
                    const uint32_t pair = uint32_t(cx[i >> 1] >> (32 * (i & 1)));
                    if constexpr (FLAT) {
                        arithCodeFlat(live, flatSteps, pair & 0xFFFu, (pair >> 15) & 1u);
                        arithCodeFlat(live, flatSteps, (pair >> 16) & 0xFFFu, pair >> 31);
                    } else {
                        arithCode<EXCHANGE_BY_MASK>(live, pair & 0xFFFu, (pair >> 15) & 1u);
                        arithCode<EXCHANGE_BY_MASK>(live, (pair >> 16) & 0xFFFu, pair >> 31);
                    }
                }
            }
#pragma GCC unroll 8
            for (uint32_t i = 0; i < 8 && DP; ++i) {
                if ((skip & (0x80u >> i)) != 0) continue;
                const int e = int(2 * i);  // the even pixel's place in the chunk
                const uint32_t common = (uint32_t(shr(wc, 24 - e)) & 3) | (uint32_t(shr(w1, 20 - e)) & mask1) |
                                        (uint32_t(shr(w2, 18 - e)) & 0x20) | yBit;
                uint32_t lowDp = 0;
                if constexpr (DP) lowDp = (uint32_t(qp >> (15 - i)) & 3) | (uint32_t(qc >> (13 - i)) & 0xC);
                bool coded = true;
                if constexpr (DP) {
                    const uint32_t index = lowDp | (uint32_t(shr(wc, 20 - e)) & 0x10) |
                                           (uint32_t(shr(w1, 17 - e)) & 0xE0) |
                                           (uint32_t(shr(w2, 14 - e)) & dpMask2Even);
                    coded = dpEven[index] >= 2;
                }
                if (coded) {
                    const uint32_t at = MOVED ? uint32_t(shr(wc, int(shiftAt) + 8 - e)) & 0x10u : 0u;
                    arithCode<EXCHANGE_BY_MASK>(
                        live, common | at | (uint32_t(qc >> (9 - i)) & 0xC0) | (uint32_t(qn >> (7 - i)) & 0x300),
                        uint32_t(shr(wc, 23 - e)) & 1u);
                }
                const int o = e + 1;  // the odd pixel's
                coded = true;
                if constexpr (DP) {
                    const uint32_t index = lowDp | (uint32_t(shr(wc, 20 - o)) & 0x30) |
                                           (uint32_t(shr(w1, 17 - o)) & 0x1C0) |
                                           (uint32_t(shr(w2, 14 - o)) & dpMask2Odd);
                    coded = dpOdd[index] >= 2;
                }
                if (coded) {
                    const uint32_t cx = (uint32_t(shr(wc, 24 - o)) & 3) | (uint32_t(shr(w1, 20 - o)) & mask1) |
                                        (MOVED ? uint32_t(shr(wc, int(shiftAt) + 8 - o)) & 0x10u : 0u) |
                                        (uint32_t(shr(w2, 18 - o)) & 0x20) | (uint32_t(qc >> (8 - i)) & 0xC0) |
                                        (uint32_t(shr(qn, 6 - int(i))) & 0x300) | 0x400 | yBit;
                    arithCode<EXCHANGE_BY_MASK>(live, cx, uint32_t(shr(wc, 23 - o)) & 1u);
                }
            }
            rc = (rc << 16) | nextC << 8;
            r1 = uint32_t(w1 << 8);
            r2 = uint32_t(w2 << 8);
            qp <<= 8;
            qc <<= 8;
            qn <<= 8;
            continue;
        }
        const uint32_t pairs = (left + 1) >> 1;
        for (uint32_t i = 0; i < pairs; ++i) {
            if (i == 4 && k + 2 < bytes) {
                rc |= line[k + 2];
                if (has1) r1 |= above1[k + 2];
                if (has2) r2 |= above2[k + 2];
            }
            if (((skip << i) & 0x80u) == 0) {
                const uint32_t common = (uint32_t(rc >> 16) & 3) | ((r1 >> 12) & mask1) |
                                        ((r2 >> 10) & 0x20) | yBit;
                const uint32_t at = MOVED ? uint32_t(rc >> shiftAt) & 0x10u : 0u;
                uint32_t lowDp = 0;
                if constexpr (DP) lowDp = ((qp >> 15) & 3) | ((qc >> 13) & 0xC);
                // Pixel x (even).
                bool coded = true;
                if constexpr (DP) {
                    const uint32_t index = lowDp | (uint32_t(rc >> 12) & 0x10) | ((r1 >> 9) & 0xE0) |
                                           ((r2 >> 6) & dpMask2Even);
                    coded = dpEven[index] >= 2;
                }
                if (coded)
                    arithCode<EXCHANGE_BY_MASK>(live, common | at | ((qc >> 9) & 0xC0) | ((qn >> 7) & 0x300),
                                                uint32_t(rc >> 15));
                rc <<= 1;
                r1 <<= 1;
                r2 <<= 1;
                // Pixel x + 1 (odd).
                if (2 * i + 1 < left) {
                    coded = true;
                    if constexpr (DP) {
                        const uint32_t index = lowDp | (uint32_t(rc >> 12) & 0x30) |
                                               ((r1 >> 9) & 0x1C0) | ((r2 >> 6) & dpMask2Odd);
                        coded = dpOdd[index] >= 2;
                    }
                    if (coded) {
                        const uint32_t cx = (uint32_t(rc >> 16) & 3) | ((r1 >> 12) & mask1) |
                                            (MOVED ? uint32_t(rc >> shiftAt) & 0x10u : 0u) |
                                            ((r2 >> 10) & 0x20) | ((qc >> 8) & 0xC0) |
                                            ((qn >> 6) & 0x300) | 0x400 | yBit;
                        arithCode<EXCHANGE_BY_MASK>(live, cx, uint32_t(rc >> 15));
                    }
                }
                rc <<= 1;
                r1 <<= 1;
                r2 <<= 1;
            } else {
                rc <<= 2;
                r1 <<= 2;
                r2 <<= 2;
            }
            qp <<= 1;
            qc <<= 1;
            qn <<= 1;
        }
    }
    arithLiveStore(live);
}

// The line coder for any processor, and (where built) for one with BMI2
// (common/cpu_features.h), which the busy lines take.
template <bool DP, bool MOVED, bool FLAT, bool EDGE>
void codeDifferentialLine(ArithEncoder* coder, OutputBuffer* out, const LayerRows& r, const LineCoding& lc) {
    codeDifferentialLineBody<DP, MOVED, FLAT, EDGE>(coder, out, r, lc);
}

#if FLT_BMI2_BUILD
template <bool DP, bool MOVED, bool FLAT, bool EDGE>
FLT_BMI2_TARGET void codeDifferentialLineBmi2(ArithEncoder* coder, OutputBuffer* out, const LayerRows& r,
                                              const LineCoding& lc) {
    codeDifferentialLineBody<DP, MOVED, FLAT, EDGE>(coder, out, r, lc);
}
#endif

}  // namespace

int32_t encDifferentialStripe(EncoderState* state, uint32_t stripe, uint32_t layer,
                              uint32_t plane) {
    const uint8_t down = uint8_t(state->reductions - layer);
    const uint32_t w = fltCeilHalf(state->width, down);
    const uint32_t h = fltCeilHalf(state->height, down);
    const uint32_t b = (w + 7) >> 3;
    const uint32_t wl = (w + 1) >> 1;
    const uint32_t hl = fltHalfUp(h);
    const uint32_t bl = (wl + 7) >> 3;
    const uint64_t ln = layer < 32 ? uint64_t(state->l0) << layer : 0;
    const uint64_t y0 = uint64_t(stripe) * ln;
    uint32_t count = 0;
    if (y0 < h) count = (h - y0 < ln) ? uint32_t(h - y0) : uint32_t(ln);
    const uint8_t* first = state->lines;
    if (layer == state->reductions && stripe > 0) first += (y0 < 2 ? y0 : 2) * std::size_t(b);
    const uint8_t* lowFirst = state->lowerLines;  // lower line y0 / 2

    ArithEncoder* coder = &state->coders[plane];
    OutputBuffer* out = state->output;
    const bool tpdon = (state->options & OPT_TPDON) != 0;
    const uint8_t* dp = (state->options & OPT_DPON) ? state->dpTable : nullptr;

    arithEncoderReset(coder, stripe == 0);
    if (stripe == 0) state->atOffset[plane] = 0;

    const uint32_t mx = state->mx;
    uint32_t newOffset = 0;
    const int64_t announced = encDecideAtMove(out, first, b, count, y0, w, FIRST_CANDIDATE, mx,
                                              state->atOffset[plane], &newOffset, state->bmi2);
    if (announced >= 0) {
        ++state->atMoves;
        state->atMoveOffsets |= uint64_t(1) << (newOffset & 63u);
    }

    bool typical = false;
    bool flat = false;
    const uint64_t lastPair = (ln >> 1) - 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t y = y0 + i;
        if (int64_t(i) == announced) state->atOffset[plane] = uint8_t(newOffset);
        LayerRows rows;
        rows.line = first + std::ptrdiff_t(i) * b;
        rows.above1 = y >= 1 ? rows.line - b : nullptr;
        rows.above2 = y >= 2 ? rows.line - 2 * std::ptrdiff_t(b) : nullptr;
        const uint32_t pair = i >> 1;
        const uint64_t yl = y >> 1;
        rows.lowCur = lowFirst + std::ptrdiff_t(pair) * bl;
        rows.lowPrev = y >= 2 ? rows.lowCur - bl : nullptr;
        rows.lowNext = (pair >= lastPair || yl + 1 >= hl) ? rows.lowCur : rows.lowCur + bl;

        if (tpdon && (i & 1) == 0) {
            const uint8_t* second = (y + 1 < h) ? rows.line + b : rows.line;
            typical = pairIsTypical(rows, second, b, wl, bl, state->tpMarks);
            arithEncode(coder, CX_TPD, typical ? 0 : 1, out);
        }

        uint32_t tx = state->atOffset[plane];
        if (tx > ENC_AT_LARGEST) tx = 0;
        LineCoding lc;
        lc.width = w;
        lc.bytes = b;
        lc.lowBytes = bl;
        lc.yOdd = uint32_t(y & 1);
        lc.tx = tx;
        lc.skip = typical ? state->tpMarks : nullptr;
        lc.dp = dp;
        const uint32_t completed = coder->completed, ct = coder->ct;
        if (rows.above2 == nullptr || rows.lowPrev == nullptr) {
            if (dp)
                (tx ? codeDifferentialLine<true, true, false, true>
                    : codeDifferentialLine<true, false, false, true>)(coder, out, rows, lc);
            else
                (tx ? codeDifferentialLine<false, true, false, true>
                    : codeDifferentialLine<false, false, false, true>)(coder, out, rows, lc);
        } else if (dp) {
            (tx ? codeDifferentialLine<true, true, false, false>
                : codeDifferentialLine<true, false, false, false>)(coder, out, rows, lc);
        } else if (flat) {
#if FLT_BMI2_BUILD
            if (state->bmi2 != 0)
                (tx ? codeDifferentialLineBmi2<false, true, true, false>
                    : codeDifferentialLineBmi2<false, false, true, false>)(coder, out, rows, lc);
            else
#endif
                (tx ? codeDifferentialLine<false, true, true, false>
                    : codeDifferentialLine<false, false, true, false>)(coder, out, rows, lc);
        } else {
            (tx ? codeDifferentialLine<false, true, false, false>
                : codeDifferentialLine<false, false, false, false>)(coder, out, rows, lc);
        }
        // Lines below one that took more than 1/4 bit per pixel code their
        // chunks without a branch on the symbol (arithCodeFlat).
        const uint64_t bits = uint64_t(8u * (coder->completed - completed) + ct - coder->ct);
        flat = bits * 4 > w;
    }
    return encEndStripe(coder, out);
}
