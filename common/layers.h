// Layer geometry: the size of a dimension after n halvings, the bytes of a
// one-bit row, and the number of halvings that brings a size near a wanted
// one. Every layer of a file is its full size halved, rounded up, once per
// layer below the top.
#pragma once
#include <cstdint>

// ceil(x / 2), the size one layer down.
inline uint32_t fltHalfUp(uint32_t x) { return (x >> 1) + (x & 1u); }

// ceil(x / 2^n) for any n: a layer 32 or more halvings down is one pixel
// (or none, for x = 0).
inline uint32_t fltLayerSize(uint32_t x, uint32_t n) {
    if (n >= 32) return x != 0 ? 1u : 0u;
    return (x >> n) + ((x & ((1u << n) - 1u)) != 0 ? 1u : 0u);
}

// Bytes of a one-bit row of that width: ceil(width / 8).
inline uint32_t fltRowBytes(uint32_t width) { return (width >> 3) + ((width & 7u) != 0 ? 1u : 0u); }

// ceil(x / 2^n) as the kernel's records have it: only the low five bits of
// n count.
uint32_t fltCeilHalf(uint32_t x, uint8_t n);

// Number of halvings from size towards wanted (0.05 tolerance, partly in
// single precision); -1 when size / wanted is 0.05 or less.
int32_t fltHalvings(uint32_t size, uint32_t wanted);
