// Layer geometry: ceil-halving and the number of halvings for a wanted size.
#include <gtest/gtest.h>

#include "common/layers.h"

TEST(CeilHalf, RoundsUpAndUsesFiveBitsOfN) {
    struct Case { uint32_t x; uint8_t n; uint32_t expected; };
    const Case cases[] = {
        {1000, 3, 125}, {1001, 3, 126}, {1, 5, 1}, {0, 4, 0}, {7, 0, 7},
        {7, 33, 4},   // n = 33 acts as n = 1
        {0xFFFFFFFFu, 31, 2}, {0xFFFFFFFFu, 0, 0xFFFFFFFFu}, {65535, 16, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fltCeilHalf(c.x, c.n), c.expected) << c.x << " >> " << int(c.n);
}

TEST(CeilHalf, TwoHalvingsEqualOneCallWithTwo) {
    for (uint32_t x = 0; x < 300; ++x)
        EXPECT_EQ(fltCeilHalf(fltCeilHalf(x, 1), 1), fltCeilHalf(x, 2)) << x;
}

TEST(Halvings, ExamplesAtTheEdgesOfTheTolerance) {
    struct Case { uint32_t size, wanted; int32_t expected; };
    const Case cases[] = {
        {1000, 300, 2},   // 3.33, ceiling 4
        {1000, 330, 1},   // 3.03 counts as 3
        {1000, 350, 1},   // ceiling 3
        {1000, 500, 1},
        {1000, 1000, 0},
        {1000, 0, 9},     // wanted 0 counts as 1
        {100, 32, 2},     // 3.125, ceiling 4
        {100, 34, 1},
        {21, 20, 0},      // 1.05 rounds to a single just under 1.05
        {1000, 952, 1},   // 1.0504 lies more than 0.05 above 1
        {1000, 953, 0},
        {0, 5, -1},
        {1000, 126, 3},   // 7.94: ceiling 8
        {1000, 25000, -1},// ratio 0.04: 0.05 or less
        {1000, 20000, 0}, // 0.05 in single precision lies just above the double 0.05
        {1000, 16000, 0}, // 0.0625: ceiling 1
        {2339, 1, 11},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fltHalvings(c.size, c.wanted), c.expected) << c.size << " / " << c.wanted;
}
