// Scans over the rows of a stripe window, eight bytes at a time: where a
// run of white bytes (or of skipped pixel pairs) ends.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

// The index of the first byte at or after `from`, and before `to`, that is
// not 0 in one of the rows a, b, c; `to` when there is none.
inline uint32_t encZeroBytesEnd(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t from,
                                uint32_t to) {
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        uint64_t u, v, w;
        std::memcpy(&u, a + k, 8);
        std::memcpy(&v, b + k, 8);
        std::memcpy(&w, c + k, 8);
        const uint64_t any = u | v | w;
        if (any != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return k + uint32_t(std::countr_zero(any)) / 8u;
            else
                return k + uint32_t(std::countl_zero(any)) / 8u;
        }
    }
    for (; k < to; ++k)
        if ((a[k] | b[k] | c[k]) != 0) return k;
    return to;
}

// The number of 0xFF bytes in bytes[from ..], at most to - from.
inline uint32_t encFullBytes(const uint8_t* bytes, uint32_t from, uint32_t to) {
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        uint64_t v;
        std::memcpy(&v, bytes + k, 8);
        if (v != ~uint64_t(0)) {
            if constexpr (std::endian::native == std::endian::little)
                return k - from + uint32_t(std::countr_one(v)) / 8u;
            else
                return k - from + uint32_t(std::countl_one(v)) / 8u;
        }
    }
    while (k < to && bytes[k] == 0xFF) ++k;
    return k - from;
}
