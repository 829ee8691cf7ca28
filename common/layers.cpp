#include "common/layers.h"

#include <cmath>

uint32_t fltCeilHalf(uint32_t x, uint8_t n) {
    const uint32_t shift = n & 31u;
    const uint32_t lowBits = x & ((uint32_t(1) << shift) - 1u);
    return (x >> shift) + (lowBits != 0 ? 1u : 0u);
}

int32_t fltHalvings(uint32_t size, uint32_t wanted) {
    double divisor = double(wanted);
    if (divisor < 1.0) divisor = 1.0;
    const double ratio = double(size) / divisor;
    const double whole = std::trunc(ratio);
    const float single = float(ratio);
    // A ratio at most 0.05 above a whole number counts as that number; the
    // difference is exact (single-precision value minus an integer).
    const float v = (std::fabs(double(single) - whole) <= 0.05) ? float(whole) : single;
    const float ceiling = std::ceil(v);
    int exponent = 0;
    std::frexp(double(ceiling), &exponent);
    return exponent - 1;
}
