// Layer geometry: the size of a dimension after n halvings, and the number
// of halvings that brings a size near a wanted one.
#pragma once
#include <cstdint>

// ceil(x / 2^n); only the low five bits of n count.
uint32_t fltCeilHalf(uint32_t x, uint8_t n);

// Number of halvings from size towards wanted (0.05 tolerance, partly in
// single precision); -1 when size / wanted is 0.05 or less.
int32_t fltHalvings(uint32_t size, uint32_t wanted);
