// The coders' fixed tables: the probability estimation table against its
// source, the reduction table against its rule, and the deterministic
// prediction table against what it must guarantee.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tables/jbig_tables.h"
#include "tables/prediction_table.h"
#include "tables/reduction_table.h"
#include "tests/support/test_files.h"

TEST(ProbabilityTable, MatchesEveryRowOfTheSource) {
    const std::string source = testfiles::fixturePath("tables/qe.tsv");
    std::ifstream in(source);
    ASSERT_TRUE(in) << source;
    std::string line;
    uint32_t rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("state", 0) == 0) continue;
        std::istringstream fields(line);
        uint32_t state = 0, nmps = 0, nlps = 0, swtch = 0;
        std::string qe;
        fields >> state >> qe >> nmps >> nlps >> swtch;
        ASSERT_LT(state, QE_STATES);
        EXPECT_EQ(jbigQe[state], std::stoul(qe, nullptr, 16)) << "state " << state;
        EXPECT_EQ(jbigNmps[state], nmps) << "state " << state;
        EXPECT_EQ(jbigNlps[state] & 0x7F, nlps) << "state " << state;
        EXPECT_EQ(jbigNlps[state] >> 7, swtch) << "state " << state;
        ++rows;
    }
    EXPECT_EQ(rows, QE_STATES);
}

TEST(ReductionTable, FollowsTheWeightedRule) {
    // Letters as in the rule: a b c / d e f / g h i, the 3 x 3 high-resolution
    // pixels from the top left; A B / C ?, the low-resolution ones.
    for (uint32_t index = 0; index < RR_TABLE_SIZE; ++index) {
        auto px = [index](int bitNumber) { return double((index >> bitNumber) & 1u); };
        const double i = px(0), h = px(1), g = px(2), f = px(3), e = px(4), d = px(5);
        const double c = px(6), b = px(7), a = px(8), C = px(9), B = px(10), A = px(11);
        const double sum = 4 * e + 2 * (b + d + f + h) + (a + c + g + i) - 3 * (B + C) - A;
        EXPECT_EQ(jbigReductionTable[index], sum > 4.5 ? 1 : 0) << "index " << index;
    }
    // A few by hand: all nine set and nothing above -> 1; only the low
    // neighbours set -> 0; the centre alone (4) stays white; the centre and
    // one edge neighbour (6) becomes black unless a low neighbour is black.
    EXPECT_EQ(jbigReductionTable[0x1FF], 1);
    EXPECT_EQ(jbigReductionTable[0xE00], 0);
    EXPECT_EQ(jbigReductionTable[0x010], 0);
    EXPECT_EQ(jbigReductionTable[0x030], 1);
    EXPECT_EQ(jbigReductionTable[0x230], 0);
}

TEST(PredictionTable, HandWorkedEntries) {
    // y odd, x odd: nothing is unknown. Index 0x84 holds L = 1 and the
    // centre pixel e = 1 (weight 4): only a black pixel (weight 1) makes 5.
    EXPECT_EQ(jbigDpTable[DP_PHASE3_START + 0x84], 1);
    // The same with L = 0: only a white pixel keeps the sum at 4.
    EXPECT_EQ(jbigDpTable[DP_PHASE3_START + 0x80], 0);
    // All white with L = 0: either value keeps the sum below 4.5.
    EXPECT_EQ(jbigDpTable[DP_PHASE3_START + 0x00], 2);
    // y odd, x even: d and f set (index bits 7 and 5), L = 0: the pixel h
    // (weight 2) must be white, whatever the unknown corner i is.
    EXPECT_EQ(jbigDpTable[DP_PHASE2_START + 0xA0], 0);
    // Same with L = 1: h = 0 with i = 1 also gives 5, so nothing is settled.
    EXPECT_EQ(jbigDpTable[DP_PHASE2_START + 0xA4], 2);
    // y even, x even, all white and L = 1: a black L needs pixels that are
    // still unknown, so the centre is not settled.
    EXPECT_EQ(jbigDpTable[DP_PHASE0_START + 0x04], 2);
    for (uint8_t v : jbigDpTable) ASSERT_LE(v, 2);
}

namespace {

// A one-bit image with pixels outside it reading as 0.
struct Bits {
    int w = 0, h = 0;
    std::vector<uint8_t> p;
    int at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 0 : p[size_t(y) * w + x]; }
};

// Reduction straight from the table's index definition; an odd last row
// counts as both rows of its pair.
Bits reduce(const Bits& hi) {
    Bits lo;
    lo.w = (hi.w + 1) / 2;
    lo.h = (hi.h + 1) / 2;
    lo.p.assign(size_t(lo.w) * lo.h, 0);
    for (int i = 0; i < lo.h; ++i) {
        const int below = 2 * i + 1 < hi.h ? 2 * i + 1 : 2 * i;
        for (int x = 0; x < lo.w; ++x) {
            uint32_t index = 0;
            const int rows[3] = {below, 2 * i, 2 * i - 1};
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k)
                    index |= uint32_t(hi.at(2 * x + 1 - k, rows[r])) << (3 * r + k);
            index |= uint32_t(lo.at(x - 1, i)) << 9;
            index |= uint32_t(lo.at(x, i - 1)) << 10;
            index |= uint32_t(lo.at(x - 1, i - 1)) << 11;
            lo.p[size_t(i) * lo.w + x] = jbigReductionTable[index];
        }
    }
    return lo;
}

// The table entry for pixel (x, y) of `hi` over its reduction `lo`, with the
// index of each phase written out pixel by pixel.
uint8_t dpEntry(const Bits& hi, const Bits& lo, int x, int y) {
    const int xl = x >> 1, yl = y >> 1;
    auto H = [&](int dx, int dy) { return uint32_t(hi.at(x + dx, y + dy)); };
    auto L = [&](int dx, int dy) { return uint32_t(lo.at(xl + dx, yl + dy)); };
    uint32_t index = L(0, -1) | L(-1, -1) << 1 | L(0, 0) << 2 | L(-1, 0) << 3 | H(-1, 0) << 4;
    const int phase = (y & 1) * 2 + (x & 1);
    switch (phase) {
        case 0:
            index |= H(1, -1) << 5 | H(0, -1) << 6 | H(-1, -1) << 7;
            return jbigDpTable[DP_PHASE0_START + index];
        case 1:
            index |= H(-2, 0) << 5 | H(0, -1) << 6 | H(-1, -1) << 7 | H(-2, -1) << 8;
            return jbigDpTable[DP_PHASE1_START + index];
        case 2:
            index |= H(1, -1) << 5 | H(0, -1) << 6 | H(-1, -1) << 7 | H(1, -2) << 8 |
                     H(0, -2) << 9 | H(-1, -2) << 10;
            return jbigDpTable[DP_PHASE2_START + index];
        default:
            index |= H(-2, 0) << 5 | H(0, -1) << 6 | H(-1, -1) << 7 | H(-2, -1) << 8 |
                     H(0, -2) << 9 | H(-1, -2) << 10 | H(-2, -2) << 11;
            return jbigDpTable[DP_PHASE3_START + index];
    }
}

}  // namespace

TEST(PredictionTable, EveryDeterminedPixelHasTheValueTheTableGives) {
    std::mt19937 rng(20261222);
    size_t determined = 0, checked = 0;
    const int sizes[][2] = {{8, 8}, {9, 9}, {33, 17}, {64, 64}, {101, 57}};
    for (const auto& size : sizes) {
        for (double density : {0.05, 0.3, 0.5, 0.7, 0.95}) {
            Bits hi;
            hi.w = size[0];
            hi.h = size[1];
            hi.p.resize(size_t(hi.w) * hi.h);
            std::bernoulli_distribution black(density);
            // Runs of equal pixels as well as noise, so that smooth areas occur.
            for (int y = 0; y < hi.h; ++y)
                for (int x = 0; x < hi.w; ++x)
                    hi.p[size_t(y) * hi.w + x] =
                        (x > 0 && (rng() & 3) != 0) ? hi.p[size_t(y) * hi.w + x - 1] : black(rng);
            const Bits lo = reduce(hi);
            for (int y = 0; y < hi.h; ++y)
                for (int x = 0; x < hi.w; ++x) {
                    const uint8_t entry = dpEntry(hi, lo, x, y);
                    ++checked;
                    if (entry == 2) continue;
                    ++determined;
                    ASSERT_EQ(entry, hi.at(x, y)) << "pixel " << x << "," << y << " of " << hi.w
                                                  << "x" << hi.h << " density " << density;
                }
        }
    }
    // The table must settle a real share of pixels, or the check above says little.
    EXPECT_GT(determined, checked / 20);
}
