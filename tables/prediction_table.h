// Deterministic-prediction table, derived from the reduction table.
//
// For a pixel (x, y) of a differential layer, the low-resolution pixel
// L(xl, yl) it lies under (xl = x >> 1, yl = y >> 1) was made by the
// reduction from the 3 x 3 high-resolution pixels around (2xl, 2yl) and
// three low-resolution neighbours. The DP index of the pixel's phase fixes
// some of those inputs and the value of L(xl, yl). An entry is 0 or 1 when,
// over every value of the reduction inputs that the index leaves open, only
// that value of the pixel lets the reduction give L(xl, yl); otherwise 2
// (the pixel is coded).
//
// Each phase is described by where its index bits land in the reduction
// index (see tables/reduction_table.h), which reduction bit the pixel is,
// and which reduction bits are still unknown when the pixel is coded.
#pragma once
#include <array>
#include <cstdint>

#include "tables/reduction_table.h"

namespace jbig_dp_detail {

inline constexpr int TARGET = -1;  // the index bit holding L(xl, yl)

struct Phase {
    uint32_t start;
    int indexBits;
    int toReduction[12];  // reduction bit of each index bit, or TARGET
    int pixelBit;         // reduction bit of the pixel itself
    int unknownBits[4];
    int unknownCount;
};

// Index bits common to every phase: 0 L(xl, yl-1), 1 L(xl-1, yl-1),
// 2 L(xl, yl), 3 L(xl-1, yl).
inline constexpr Phase kPhases[4] = {
    // y even, x even: pixel (2xl, 2yl). Index 4 (x-1,y) 5 (x+1,y-1)
    // 6 (x,y-1) 7 (x-1,y-1). Row 2yl+1 and (2xl+1, 2yl) are not yet known.
    {DP_PHASE0_START, 8, {10, 11, TARGET, 9, 5, 6, 7, 8}, 4, {0, 1, 2, 3}, 4},
    // y even, x odd: pixel (2xl+1, 2yl). Index 4 (x-1,y) 5 (x-2,y)
    // 6 (x,y-1) 7 (x-1,y-1) 8 (x-2,y-1). Row 2yl+1 is not yet known.
    {DP_PHASE1_START, 9, {10, 11, TARGET, 9, 4, 5, 6, 7, 8}, 3, {0, 1, 2}, 3},
    // y odd, x even: pixel (2xl, 2yl+1). Index 4 (x-1,y) 5 (x+1,y-1)
    // 6 (x,y-1) 7 (x-1,y-1) 8 (x+1,y-2) 9 (x,y-2) 10 (x-1,y-2).
    // (2xl+1, 2yl+1) is not yet known.
    {DP_PHASE2_START, 11, {10, 11, TARGET, 9, 2, 3, 4, 5, 6, 7, 8}, 1, {0}, 1},
    // y odd, x odd: pixel (2xl+1, 2yl+1). Index 4 (x-1,y) 5 (x-2,y)
    // 6 (x,y-1) 7 (x-1,y-1) 8 (x-2,y-1) 9 (x,y-2) 10 (x-1,y-2) 11 (x-2,y-2).
    {DP_PHASE3_START, 12, {10, 11, TARGET, 9, 1, 2, 3, 4, 5, 6, 7, 8}, 0, {}, 0},
};

constexpr uint8_t deriveEntry(const Phase& ph, uint32_t index) {
    uint32_t fixed = 0;
    int target = 0;
    for (int k = 0; k < ph.indexBits; ++k) {
        const uint32_t b = (index >> k) & 1u;
        if (ph.toReduction[k] == TARGET)
            target = int(b);
        else
            fixed |= b << ph.toReduction[k];
    }
    bool possible[2] = {false, false};
    for (uint32_t value = 0; value < 2; ++value) {
        for (uint32_t open = 0; open < (1u << ph.unknownCount) && !possible[value]; ++open) {
            uint32_t r = fixed | (value << ph.pixelBit);
            for (int u = 0; u < ph.unknownCount; ++u) r |= ((open >> u) & 1u) << ph.unknownBits[u];
            if (jbigReductionTable[r] == target) possible[value] = true;
        }
    }
    if (possible[0] && !possible[1]) return 0;
    if (possible[1] && !possible[0]) return 1;
    return 2;
}

constexpr std::array<uint8_t, DP_TABLE_SIZE> build() {
    std::array<uint8_t, DP_TABLE_SIZE> t{};
    for (const Phase& ph : kPhases)
        for (uint32_t i = 0; i < (1u << ph.indexBits); ++i) t[ph.start + i] = deriveEntry(ph, i);
    return t;
}

}  // namespace jbig_dp_detail

inline constexpr std::array<uint8_t, DP_TABLE_SIZE> jbigDpTable = jbig_dp_detail::build();
