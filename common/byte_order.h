// Rows read eight bytes at a time: a big-endian 64-bit load, the first
// byte (the row's leftmost pixels) in the top byte, for the scans of the
// layer coders.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

inline uint64_t fltReadBe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}
