// Resolution reduction: one low-resolution row from two high-resolution
// rows, the row above them and the low-resolution row above, through the
// reduction table.
//
// Eight low-resolution pixels (one output byte) are computed from one
// 64-bit word. Pixel k of the byte owns seven bits of it, a "step", at bit
// 7 * (7 - k); from the top of the step down they are the three rows'
// pixels of high-resolution column 2x (row above, upper row, lower row),
// the low-resolution pixel x of the row above, and the three rows' pixels
// of column 2x + 1. The four lowest bits of the step before (column 2x - 1
// and low-resolution pixel x - 1 above) sit right on top, so the eleven
// bits at a step's position are everything the table needs but the pixel
// just computed. The word is put together from one spreading-table lookup
// per source byte; the bits of its first step's predecessor come from the
// previous word.
//
// A permuted copy of the table, indexed by those eleven bits, holds both
// results of a pixel (after a 0 and after a 1), so the eight lookups of a
// byte do not wait for one another; a second table then walks the
// previous-pixel chain four pixels at a time. Output bytes whose source
// bytes are white in all four rows, with a 0 before them, are 0: runs of
// them, up to eight at a time, are found from 64-bit words of the rows and
// written without lookups.
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "common/byte_order.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "tables/reduction_table.h"

namespace {

// Pixels of a high-resolution byte at their places in four steps (the
// lower row's bits; the upper row's are one above, the row above's two).
constexpr std::array<uint32_t, 256> buildHighSpread() {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (uint32_t c = 0; c < 8; ++c)
            if ((b >> (7u - c)) & 1u) v |= 1u << (7u * (3u - (c >> 1)) + ((c & 1u) != 0 ? 0u : 4u));
        t[b] = v;
    }
    return t;
}

// Pixels of a low-resolution byte of the row above at bit 3 of their steps.
constexpr std::array<uint64_t, 256> buildLowSpread() {
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (uint32_t k = 0; k < 8; ++k)
            if ((b >> (7u - k)) & 1u) v |= uint64_t(1) << (7u * (7u - k) + 3u);
        t[b] = v;
    }
    return t;
}

// The table's index from the eleven window bits (bit 9, the previous
// pixel, left 0).
constexpr uint32_t tableIndex(uint32_t w) {
    auto bit = [w](uint32_t n) { return (w >> n) & 1u; };
    return bit(0) << 0 | bit(4) << 1 | bit(7) << 2 |    // lower row: 2x + 1, 2x, 2x - 1
           bit(1) << 3 | bit(5) << 4 | bit(8) << 5 |    // upper row
           bit(2) << 6 | bit(6) << 7 | bit(9) << 8 |    // row above
           bit(3) << 10 | bit(10) << 11;                // low row above: x, x - 1
}

// Entry w of table k: the results after a 0 (bit 2k) and after a 1 (bit
// 2k + 1) for window bits w, in the place of pixel k of a group of four.
constexpr std::array<std::array<uint8_t, 2048>, 4> buildWindowTables() {
    std::array<std::array<uint8_t, 2048>, 4> t{};
    for (uint32_t w = 0; w < 2048; ++w) {
        const uint32_t index = tableIndex(w);
        const uint32_t pair = jbigReductionTable[index] | jbigReductionTable[index | 0x200u] << 1;
        for (uint32_t k = 0; k < 4; ++k) t[k][w] = uint8_t(pair << (2u * (3u - k)));
    }
    return t;
}

// Four pixels from their result pairs (pixel 0 in bits 7..6) and the pixel
// before them (bit 8 of the index): the four pixels in bits 3..0, pixel 0
// in bit 3, and the last of them again in bit 4.
constexpr std::array<uint8_t, 512> buildChainTable() {
    std::array<uint8_t, 512> t{};
    for (uint32_t i = 0; i < 512; ++i) {
        uint32_t p = i >> 8;
        uint32_t out = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            p = (i >> (2u * (3u - k) + p)) & 1u;
            out = out * 2u + p;
        }
        t[i] = uint8_t(out | p << 4);
    }
    return t;
}

constexpr std::array<uint32_t, 256> HIGH_SPREAD = buildHighSpread();
constexpr std::array<uint64_t, 256> LOW_SPREAD = buildLowSpread();
constexpr std::array<std::array<uint8_t, 2048>, 4> WINDOW_TABLES = buildWindowTables();
constexpr std::array<uint8_t, 512> CHAIN_TABLE = buildChainTable();

// With every window bit and the previous pixel 0 the table gives 0, so an
// all-zero word makes a zero byte and leaves the previous pixel at 0.
constexpr bool ZERO_STAYS_ZERO = jbigReductionTable[0] == 0;

struct RowSources {
    const uint8_t* lower;      // row 2i + 1
    const uint8_t* upper;      // row 2i
    const uint8_t* above;      // row 2i - 1 (any readable row when aboveMask is 0)
    const uint8_t* lowAbove;   // low row i - 1 (any readable row when lowAboveMask is 0)
    uint8_t aboveMask;         // 0xFF, or 0 for the row above the image
    uint8_t lowAboveMask;
};

inline uint32_t highBits(uint32_t above, uint32_t upper, uint32_t lower) {
    return HIGH_SPREAD[above] << 2 | HIGH_SPREAD[upper] << 1 | HIGH_SPREAD[lower];
}

// One output byte from its word; `previous` is the pixel before it.
inline uint32_t reduceByte(uint64_t word, uint32_t& previous) {
    auto window = [word](uint32_t k) { return uint32_t(word >> (7u * (7u - k))) & 0x7FFu; };
    const uint32_t first = WINDOW_TABLES[0][window(0)] | WINDOW_TABLES[1][window(1)] |
                           WINDOW_TABLES[2][window(2)] | WINDOW_TABLES[3][window(3)];
    const uint32_t second = WINDOW_TABLES[0][window(4)] | WINDOW_TABLES[1][window(5)] |
                            WINDOW_TABLES[2][window(6)] | WINDOW_TABLES[3][window(7)];
    const uint32_t high = CHAIN_TABLE[previous << 8 | first];
    const uint32_t low = CHAIN_TABLE[(high & 0x10u) << 4 | second];
    previous = low >> 4;
    return (high & 0xFu) << 4 | (low & 0xFu);
}

void reduceRow(const RowSources& src, uint8_t* lowRow, uint32_t width) {
    const uint32_t rowBytes = (width + 7u) >> 3;
    const uint32_t lowWidth = fltHalfUp(width);
    const uint32_t lowRowBytes = (lowWidth + 7u) >> 3;
    const uint8_t aboveMask = src.aboveMask;
    const uint8_t lowAboveMask = src.lowAboveMask;
    // Output bytes whose two source bytes both lie in the row; the last
    // output byte may have only the first (byte 2q always exists).
    const uint32_t fullBytes = rowBytes >> 1 < lowRowBytes ? rowBytes >> 1 : lowRowBytes;

    const uint8_t* const lower = src.lower;
    const uint8_t* const upper = src.upper;
    const uint8_t* const above = src.above;
    const uint8_t* const lowAbove = src.lowAbove;

    const uint64_t aboveMask64 = aboveMask != 0 ? ~uint64_t(0) : 0;
    const uint64_t lowAboveMask64 = lowAboveMask != 0 ? ~uint64_t(0) : 0;

    uint64_t carry = 0;  // bits 56..59: the four low bits of the last word
    uint32_t previous = 0;
    uint32_t q = 0;
    for (; q < fullBytes; ++q) {
        const uint32_t m = 2 * q;
        if (ZERO_STAYS_ZERO && (previous | carry) == 0 && fullBytes >= 8) {
            // The zero output bytes from q on, up to eight (fewer before the
            // row's end): those before the first one whose source bytes in
            // the four rows are not all white. The words end at the last
            // source byte looked at, the leftmost byte highest; the bytes
            // before byte 2q (low row: q) are shifted out.
            const uint32_t n = fullBytes - q < 8 ? fullBytes - q : 8;
            const uint32_t e = 2 * (q + n);
            uint64_t h0 = (fltReadBe64(above + e - 16) & aboveMask64) | fltReadBe64(upper + e - 16) |
                          fltReadBe64(lower + e - 16);
            uint64_t h1 = (fltReadBe64(above + e - 8) & aboveMask64) | fltReadBe64(upper + e - 8) |
                          fltReadBe64(lower + e - 8);
            uint64_t la = fltReadBe64(lowAbove + q + n - 8) & lowAboveMask64;
            if (n < 8) {
                const uint32_t drop = (8u - n) & 7u;  // low bytes before q (n is 1 .. 7)
                const uint32_t s = 16 * drop;         // 16 .. 112
                la <<= 8 * drop;
                if (s >= 64) {
                    h0 = h1 << (s - 64);
                    h1 = 0;
                } else {
                    h0 = h0 << s | (h1 >> 1) >> (63 - s);
                    h1 <<= s;
                }
            }
            const uint32_t whiteHigh = h0 != 0 ? uint32_t(std::countl_zero(h0)) >> 3
                                               : 8u + (uint32_t(std::countl_zero(h1)) >> 3);  // 16 when both are 0
            const uint32_t whiteLow = uint32_t(std::countl_zero(la)) >> 3;                    // 8 when la is 0
            uint32_t white = (whiteHigh >> 1) < whiteLow ? whiteHigh >> 1 : whiteLow;
            if (white > n) white = n;
            if (white != 0) {
                if (n == 8) {
                    std::memset(lowRow + q, 0, 8);  // bytes past the white ones are written again below
                } else {
                    for (uint32_t k = 0; k < white; ++k) lowRow[q + k] = 0;
                }
                q += white - 1;
                continue;
            }
        }
        const uint32_t a0 = above[m] & aboveMask, a1 = above[m + 1] & aboveMask;
        const uint32_t u0 = upper[m], u1 = upper[m + 1];
        const uint32_t l0 = lower[m], l1 = lower[m + 1];
        const uint32_t la = lowAbove[q] & lowAboveMask;
        const uint64_t word = carry | LOW_SPREAD[la] | uint64_t(highBits(a0, u0, l0)) << 28 |
                              highBits(a1, u1, l1);
        carry = (word & 0xFu) << 56;
        lowRow[q] = uint8_t(reduceByte(word, previous));
    }
    if (q < lowRowBytes) {
        // The last output byte with only source byte 2q: zeros move in
        // after it. Its pixels past the low-resolution width are cleared.
        const uint32_t m = 2 * q;
        const uint64_t word =
            carry | LOW_SPREAD[lowAbove[q] & lowAboveMask] |
            uint64_t(highBits(above[m] & aboveMask, upper[m], lower[m])) << 28;
        const uint32_t tailMask = 0xFFu << (8u * lowRowBytes - lowWidth);
        lowRow[q] = uint8_t(reduceByte(word, previous) & tailMask);
    } else if ((lowWidth & 7u) != 0) {
        lowRow[lowRowBytes - 1] &= uint8_t(0xFFu << (8u * lowRowBytes - lowWidth));
    }
}

}  // namespace

void encReduceLinePair(const LinePairReduction* pair) {
    RowSources src;
    src.lower = pair->lowerRow;
    src.upper = pair->upperRow;
    src.above = pair->aboveRow;
    src.lowAbove = pair->lowAboveRow;
    src.aboveMask = 0xFF;
    src.lowAboveMask = 0xFF;
    reduceRow(src, pair->lowRow, pair->width);
}

int32_t encReduceImage(const uint8_t* source, uint8_t* destination, uint32_t width,
                       uint32_t height) {
    if (source == nullptr || destination == nullptr || width < 8 || height < 8)
        return FLT_ERR_PARAM;
    const uint32_t rowBytes = (width + 7u) >> 3;
    const uint32_t lowWidth = fltHalfUp(width);
    const uint32_t lowRowBytes = (lowWidth + 7u) >> 3;
    const uint32_t lowHeight = fltHalfUp(height);

    for (uint32_t i = 0; i < lowHeight; ++i) {
        const uint8_t* upper = source + size_t(2 * i) * rowBytes;
        RowSources src;
        src.upper = upper;
        src.lower = (2 * i + 1 < height) ? upper + rowBytes : upper;
        // Rows above the image read as zeros: the masks clear whatever row
        // the pointer names (here the source's first row).
        src.above = i != 0 ? upper - rowBytes : upper;
        src.aboveMask = i != 0 ? 0xFF : 0;
        uint8_t* lowRow = destination + size_t(i) * lowRowBytes;
        src.lowAbove = i != 0 ? lowRow - lowRowBytes : source;
        src.lowAboveMask = i != 0 ? 0xFF : 0;
        reduceRow(src, lowRow, width);
    }
    return FLT_SUCCESS;
}
