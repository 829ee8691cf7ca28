// The adaptive template of both stripe encoders: per line, how often each
// candidate AT pixel agrees with the pixel it would predict; over a stripe,
// whether to move the AT pixel, and the ATMOVE segment that says so.
#include "encoder/adaptive_template.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "common/cpu_features.h"
#include "common/file_layout.h"
#include "common/status_codes.h"

namespace {

// Byte j of a row, 0 outside it (and for a missing row).
uint32_t rowByte(const uint8_t* row, int64_t j, uint32_t bytes) {
    return (row != nullptr && j >= 0 && j < int64_t(bytes)) ? row[j] : 0u;
}

// Bytes j .. j + n - 1 of a row (n <= 8), the first one highest.
uint64_t rowBytes(const uint8_t* row, int64_t j, uint32_t n, uint32_t bytes) {
    if (row != nullptr && j >= 0 && j + 8 <= int64_t(bytes)) {
        uint64_t v;
        std::memcpy(&v, row + j, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        return v >> (64 - 8 * n);
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 8) | rowByte(row, j + i, bytes);
    return v;
}

// Set bits of v. Built without a popcount instruction, std::popcount is a
// library call.
inline uint32_t popcount32(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return (v * 0x01010101u) >> 24;
}

[[gnu::always_inline]] inline void sampleAtLine(uint32_t* counters, uint32_t* sampled, const uint8_t* line,
                                                const uint8_t* above, uint32_t bytes, uint32_t xFrom, uint32_t xTo,
                                                uint32_t firstCandidate, uint32_t lastCandidate) {
    if (xTo <= xFrom || bytes == 0) return;
    if (lastCandidate > ENC_AT_LARGEST) lastCandidate = ENC_AT_LARGEST;
    // Thirty-two pixels at a time, pixel x0 + i at bit 31 - i: agreements
    // are the set bits of ~(pixels ^ reference), counted over the sampled
    // positions. The reference of candidate k is the same line k pixels to
    // the left, that of counters[0] the line above two pixels to the right;
    // pixels outside the rows are 0.
    // Where all the bytes are white every reference agrees: those pixels
    // are only counted (white), and added to every counter at the end.
    uint32_t white = 0;
    for (uint32_t x0 = xFrom & ~31u; x0 < xTo; x0 += 32) {
        const int64_t j = x0 >> 3;
        const uint64_t window = rowBytes(line, j - 4, 8, bytes);  // bytes j - 4 .. j + 3 of the line
        const uint64_t up = rowBytes(above, j, 5, bytes);        // bytes j .. j + 4 of the line above
        const uint32_t pixels = uint32_t(window);
        const uint32_t lo = xFrom > x0 ? xFrom - x0 : 0;
        const uint32_t hi = xTo - x0 < 32 ? xTo - x0 : 32;
        uint32_t valid = 0xFFFFFFFFu >> lo;
        if (hi < 32) valid &= ~(0xFFFFFFFFu >> hi);
        if ((window | up) == 0) {
            white += hi - lo;
            continue;
        }
        counters[0] += popcount32(~(pixels ^ uint32_t(up >> 6)) & valid);
        for (uint32_t k = firstCandidate; k <= lastCandidate; ++k)
            counters[k] += popcount32(~(pixels ^ uint32_t(window >> k)) & valid);
    }
    counters[0] += white;
    for (uint32_t k = firstCandidate; k <= lastCandidate; ++k) counters[k] += white;
    *sampled += xTo - xFrom;
}

#if FLT_BMI2_BUILD
// sampleAtLine() where popcount32 is one instruction (common/cpu_features.h).
FLT_BMI2_TARGET void sampleAtLineBmi2(uint32_t* counters, uint32_t* sampled, const uint8_t* line,
                                      const uint8_t* above, uint32_t bytes, uint32_t xFrom, uint32_t xTo,
                                      uint32_t firstCandidate, uint32_t lastCandidate) {
    sampleAtLine(counters, sampled, line, above, bytes, xFrom, xTo, firstCandidate, lastCandidate);
}
#endif

}  // namespace

int32_t encSampleAtLine(uint32_t* counters, uint32_t* sampled, const uint8_t* line,
                        const uint8_t* above, uint32_t bytes, uint32_t xFrom, uint32_t xTo,
                        uint32_t firstCandidate, uint32_t lastCandidate) {
    sampleAtLine(counters, sampled, line, above, bytes, xFrom, xTo, firstCandidate, lastCandidate);
    return FLT_SUCCESS;
}

int32_t encChooseAtOffset(const uint32_t* counters, uint32_t firstCandidate,
                          uint32_t lastCandidate, uint32_t sampled, uint32_t current) {
    if (lastCandidate > ENC_AT_LARGEST) lastCandidate = ENC_AT_LARGEST;
    uint32_t max = 0;
    uint32_t min = 0xFFFFFFFFu;
    uint32_t best = 0;
    for (uint32_t k = firstCandidate; k <= lastCandidate; ++k) {
        const uint32_t v = counters[k];
        if (v > max) max = v;
        if (v < min) min = v;
        if (v > counters[best]) best = k;
    }
    const uint32_t max2 = max > counters[0] ? max : counters[0];
    const uint32_t min2 = min < counters[0] ? min : counters[0];
    const uint32_t n = sampled;
    const uint32_t c = counters[current < ENC_AT_COUNTERS ? current : 0];
    // Unsigned throughout: a negative difference wraps and passes its test.
    const uint32_t rest = n - max;
    const bool move = rest < (n >> 3) && max - c > rest && max - c > (n >> 4) &&
                      max + c - n > rest && max + c - n > (n >> 4) && max - min > (n >> 2) &&
                      (current != 0 || max2 - min2 > (n >> 3));
    return move ? int32_t(best) : -1;
}

int32_t encPutAtMove(OutputBuffer* out, uint32_t line, uint32_t tx) {
    const uint8_t segment[8] = {MARK_ESC,
                                MARK_ATMOVE,
                                uint8_t(line >> 24),
                                uint8_t(line >> 16),
                                uint8_t(line >> 8),
                                uint8_t(line),
                                uint8_t(tx),
                                0};
    int32_t status = FLT_SUCCESS;
    for (uint8_t byte : segment)
        if (outPutByte(out, byte) != FLT_SUCCESS) status = FLT_ERR_WRITE;
    return status;
}

int64_t encDecideAtMove(OutputBuffer* out, const uint8_t* first, uint32_t bytes, uint32_t count,
                        uint32_t y0, uint32_t xTo, uint32_t firstCandidate, uint32_t mx,
                        uint32_t current, uint32_t* newOffset, uint32_t bmi2) {
    uint32_t counters[ENC_AT_COUNTERS] = {};
    uint32_t sampled = 0;
    for (uint32_t i = 0; i < count && mx != 0; ++i) {
        // The decision is taken at the start of the first line after more
        // than 2048 samples, whatever its outcome.
        if (sampled > 2048) {
            const int32_t best = encChooseAtOffset(counters, firstCandidate, mx, sampled, current);
            if (best < 0) return -1;
            *newOffset = uint32_t(best);
            (void)encPutAtMove(out, i, *newOffset);
            return i;
        }
        const uint8_t* line = first + std::size_t(i) * bytes;
        const uint8_t* above = y0 + i >= 1 ? line - bytes : nullptr;
#if FLT_BMI2_BUILD
        if (bmi2 != 0) {
            sampleAtLineBmi2(counters, &sampled, line, above, bytes, mx, xTo, firstCandidate, mx);
            continue;
        }
#else
        (void)bmi2;
#endif
        (void)encSampleAtLine(counters, &sampled, line, above, bytes, mx, xTo, firstCandidate, mx);
    }
    return -1;
}
