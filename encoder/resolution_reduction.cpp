// Resolution reduction: one low-resolution row from two high-resolution
// rows, the row above them and the low-resolution row above, through the
// reduction table.
//
// Each high-resolution row runs through a shift register in which, for the
// low-resolution pixel x being computed, column 2x - 1 sits at bit 10,
// column 2x at bit 9 and column 2x + 1 at bit 8; the register moves two bits
// per pixel and takes the next source byte (at bits 9..2) every four pixels.
// The low-resolution row above has column x at bit 9 and x - 1 at bit 10,
// moves one bit per pixel and takes a byte every eight pixels.
#include <cstddef>

#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "tables/reduction_table.h"

namespace {

struct RowSources {
    const uint8_t* lower;      // row 2i + 1
    const uint8_t* upper;      // row 2i
    const uint8_t* above;      // row 2i - 1 (any readable row when aboveMask is 0)
    const uint8_t* lowAbove;   // low row i - 1 (any readable row when lowAboveMask is 0)
    uint8_t aboveMask;         // 0xFF, or 0 for the row above the image
    uint8_t lowAboveMask;
};

// One low-resolution pixel from the registers; returns the new pixel.
inline uint32_t reducePixel(uint32_t lower, uint32_t upper, uint32_t above, uint32_t lowAbove,
                            uint32_t previous) {
    const uint32_t index = ((lower >> 8) & 7u) | (((upper >> 8) & 7u) << 3) |
                           (((above >> 8) & 7u) << 6) | (previous << 9) |
                           (((lowAbove >> 9) & 3u) << 10);
    return jbigReductionTable[index];
}

void reduceRow(const RowSources& src, uint8_t* lowRow, uint32_t width) {
    const uint32_t lowWidth = fltHalfUp(width);
    const uint32_t fullBytes = lowWidth >> 3;
    const uint32_t tail = lowWidth & 7u;
    const uint8_t aboveMask = src.aboveMask;
    const uint8_t lowAboveMask = src.lowAboveMask;

    uint32_t lower = 0, upper = 0, above = 0, lowAbove = 0;
    uint32_t previous = 0;

    uint32_t q = 0;
    for (; q < fullBytes; ++q) {
        lowAbove |= uint32_t(src.lowAbove[q] & lowAboveMask) << 2;
        uint32_t out = 0;
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t m = 2 * q + half;
            lower |= uint32_t(src.lower[m]) << 2;
            upper |= uint32_t(src.upper[m]) << 2;
            above |= uint32_t(src.above[m] & aboveMask) << 2;
            for (uint32_t k = 0; k < 4; ++k) {
                previous = reducePixel(lower, upper, above, lowAbove, previous);
                out = (out << 1) | previous;
                lower <<= 2;
                upper <<= 2;
                above <<= 2;
                lowAbove <<= 1;
            }
        }
        lowRow[q] = uint8_t(out);
    }
    if (tail != 0) {
        // The last, partial output byte: its first four pixels need source
        // byte 2q, the rest byte 2q + 1 (present exactly when tail > 4).
        lowAbove |= uint32_t(src.lowAbove[q] & lowAboveMask) << 2;
        uint32_t out = 0;
        for (uint32_t k = 0; k < tail; ++k) {
            if ((k & 3u) == 0) {
                const uint32_t m = 2 * q + (k >> 2);
                lower |= uint32_t(src.lower[m]) << 2;
                upper |= uint32_t(src.upper[m]) << 2;
                above |= uint32_t(src.above[m] & aboveMask) << 2;
            }
            previous = reducePixel(lower, upper, above, lowAbove, previous);
            out = (out << 1) | previous;
            lower <<= 2;
            upper <<= 2;
            above <<= 2;
            lowAbove <<= 1;
        }
        lowRow[q] = uint8_t(out << (8u - tail));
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
