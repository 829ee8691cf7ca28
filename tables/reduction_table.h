// Resolution-reduction table: 4096 entries of 0 or 1.
//
// Index bits (bit 0 least significant), for low-resolution pixel x of row i:
//   bits 0..2  high-resolution row 2i+1, columns 2x+1, 2x, 2x-1
//   bits 3..5  high-resolution row 2i,   columns 2x+1, 2x, 2x-1
//   bits 6..8  high-resolution row 2i-1, columns 2x+1, 2x, 2x-1
//   bit 9      low-resolution (x-1, i), the pixel just computed
//   bit 10     low-resolution (x, i-1)
//   bit 11     low-resolution (x-1, i-1)
//
// This project's table is generated from a weighted rule. Lettering the
// 3 x 3 high-resolution pixels a b c / d e f / g h i from the top left
// (a = bit 8, e = bit 4, i = bit 0) and the low-resolution ones C = bit 9,
// B = bit 10, A = bit 11, the pixel is 1 exactly when
//   4e + 2(b + d + f + h) + (a + c + g + i) - 3(B + C) - A > 4.5.
// This is the one file to replace when the standard's own table is used
// (and then JBIG_TABLES_ARE_STANDARD flips in tables/jbig_tables.h); the
// deterministic-prediction table follows from it by derivation.
#pragma once
#include <array>
#include <cstdint>

#include "tables/jbig_tables.h"

constexpr uint8_t jbigReduceRule(uint32_t index) {
    auto bit = [index](int n) { return int((index >> n) & 1u); };
    const int e = bit(4);
    const int edges = bit(7) + bit(5) + bit(3) + bit(1);    // b d f h
    const int corners = bit(8) + bit(6) + bit(2) + bit(0);  // a c g i
    const int lowSides = bit(10) + bit(9);                   // B C
    const int lowCorner = bit(11);                           // A
    // Doubled to stay in integers: sum > 4.5 <=> 2 * sum > 9.
    return 2 * (4 * e + 2 * edges + corners - 3 * lowSides - lowCorner) > 9 ? 1 : 0;
}

constexpr std::array<uint8_t, RR_TABLE_SIZE> jbigBuildReductionTable() {
    std::array<uint8_t, RR_TABLE_SIZE> t{};
    for (uint32_t i = 0; i < RR_TABLE_SIZE; ++i) t[i] = jbigReduceRule(i);
    return t;
}

inline constexpr std::array<uint8_t, RR_TABLE_SIZE> jbigReductionTable = jbigBuildReductionTable();
