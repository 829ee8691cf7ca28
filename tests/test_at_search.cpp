// The AT search of the lowest layer: its cost counter against the real
// arithmetic encoder, its mismatch counts against a pixel-by-pixel count,
// and its choice on images whose period it must find.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/status_codes.h"
#include "encoder/at_search.h"
#include "encoder/lowest_line_coder.h"
#include "tests/support/codec_io.h"
#include "tests/support/processor_builds.h"

namespace {

struct Image {
    uint32_t w, h, b;
    std::vector<uint8_t> rows;
    Image(uint32_t width, uint32_t height)
        : w(width), h(height), b((width + 7) / 8), rows(size_t(b) * height, 0) {}
    int get(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) return 0;
        return (rows[size_t(y) * b + size_t(x >> 3)] >> (7 - (x & 7))) & 1;
    }
    void set(uint32_t x, uint32_t y, int v) {
        if (v) rows[size_t(y) * b + (x >> 3)] |= uint8_t(0x80 >> (x & 7));
    }
    const uint8_t* row(uint32_t y) const { return rows.data() + size_t(y) * b; }
};

// Each line a random pattern of period p at a random phase, so that only
// the pixel p to the left predicts it; a little noise (1 in `noise` pixels
// flipped) when noise is not 0.
Image periodic(uint32_t w, uint32_t h, uint32_t p, uint32_t noise, uint32_t seed) {
    Image im(w, h);
    std::mt19937 rng(seed);
    std::vector<int> cell(p);
    for (int& c : cell) c = int(rng() & 1);
    cell[0] = 1;  // never all white
    if (p > 1) cell[1] = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t phase = rng() % p;
        for (uint32_t x = 0; x < w; ++x) {
            int v = cell[(x + phase) % p];
            if (noise && rng() % noise == 0) v ^= 1;
            im.set(x, y, v);
        }
    }
    return im;
}

EncAtStripe stripeOf(const Image& im, uint32_t y0, uint32_t count, bool twoLine, uint32_t current) {
    EncAtStripe s{};
    s.first = im.row(y0);
    s.y0 = y0;
    s.count = count;
    s.width = im.w;
    s.bytes = im.b;
    s.twoLine = twoLine ? 1 : 0;
    s.tpbon = 1;
    s.previousTypical = 0;
    s.mx = 32;
    s.current = current;
    return s;
}

TEST(AtSearch, CostCounterCountsTheBitsTheEncoderWrites) {
    // The same lines through the cost counter and through the encoder, from
    // the same contexts: the bits counted are the bytes written, give or take
    // the flush and the 0x00 stuffed after 0xFF bytes.
    // A periodic image, and one of rare spots whose lines are long white
    // runs, which both coders settle a run at a time.
    Image spots(997, 60);
    std::mt19937 rng(3);
    for (uint32_t y = 0; y < spots.h; ++y)
        for (uint32_t x = 0; x < spots.w; ++x) spots.set(x, y, rng() % 151 == 0);
    const Image images[] = {periodic(700, 40, 11, 9, 5), spots};
    for (const Image& im : images) {
        for (const bool twoLine : {false, true})
            for (const uint32_t tx : {0u, 11u, 32u}) {
                std::vector<uint8_t> costContexts(4096, 0), realContexts(4096, 0);
                EncCostCoder cost{costContexts.data(), 0x10000, 0};
                ArithEncoder real{};
                real.contexts = realContexts.data();
                arithEncoderReset(&real, 1);
                codecio::TestAllocator memory;
                const Allocator allocator = memory.allocator();
                codecio::MemoryOutput file;
                const EncOutput sink = file.output();
                OutputBuffer out{};
                ASSERT_EQ(outOpen(&out, &sink, &allocator), FLT_SUCCESS);
                for (uint32_t y = 0; y < im.h; ++y) {
                    const uint8_t* a1 = y >= 1 ? im.row(y - 1) : nullptr;
                    const uint8_t* a2 = y >= 2 ? im.row(y - 2) : nullptr;
                    encCodeLowestLineAt(&cost, nullptr, im.row(y), a1, a2, im.w, im.b, twoLine, tx);
                    encCodeLowestLineAt(&real, &out, im.row(y), a1, a2, im.w, im.b, twoLine, tx);
                }
                arithEncoderFlush(&real, &out);
                ASSERT_EQ(outClose(&out, &allocator), FLT_SUCCESS);
                const double written = double(file.bytes.size());
                EXPECT_EQ(costContexts, realContexts) << "twoLine " << twoLine << " tx " << tx;
                EXPECT_NEAR(double(cost.bits) / 8.0, written, 3.0 + written / 100.0)
                    << "twoLine " << twoLine << " tx " << tx;
                EXPECT_GT(written, 100.0);
            }
    }
}

TEST(AtSearch, MismatchCountsArePixelByPixelCounts) {
    // Widths around the 32-pixel steps, stripes at the top and further down.
    for (const uint32_t w : {9u, 31u, 32u, 33u, 64u, 100u}) {
        const Image im = periodic(w, 12, 7, 4, w);
        for (const uint32_t y0 : {0u, 5u}) {
            uint64_t expected[33] = {};
            for (uint32_t y = y0; y < y0 + 6; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const int v = im.get(x, y);
                    expected[0] += v != im.get(int64_t(x) + 2, int64_t(y) - 1);
                    for (uint32_t k = 3; k <= 32; ++k) expected[k] += v != im.get(int64_t(x) - k, y);
                }
            for (const uint8_t build : codecio::processorBuilds()) {
                EncAtStripe s = stripeOf(im, y0, 6, false, 0);
                s.bmi2 = build;
                uint64_t counted[33] = {};
                ASSERT_EQ(encCountAtMismatches(&s, 3, 32, counted), FLT_SUCCESS);
                for (uint32_t k = 0; k <= 32; ++k)
                    if (k == 0 || k >= 3) {
                        EXPECT_EQ(counted[k], expected[k])
                            << "w " << w << " y0 " << y0 << " k " << k << " build " << int(build);
                    }
            }
        }
    }
}

TEST(AtSearch, FindsThePeriodAndKeepsAnOffsetThatServes) {
    struct Case {
        bool twoLine;
        uint32_t period;
        uint32_t current;
        uint32_t expected;
    };
    // A period the template's own pixels cannot follow is found, up to 32;
    // an offset in force that predicts best is kept, one that no longer
    // serves is left.
    const Case cases[] = {
        {false, 13, 0, 13}, {false, 32, 0, 32}, {true, 19, 0, 19}, {true, 31, 0, 31},
        {false, 13, 13, 13}, {true, 19, 19, 19}, {false, 13, 9, 13}, {true, 19, 7, 19},
    };
    for (const Case& c : cases) {
        const Image im = periodic(3000, 40, c.period, 0, c.period);
        std::vector<uint8_t> contexts(4096, 0), scratch(4096);
        uint64_t firstBits = 0;
        for (const uint8_t build : codecio::processorBuilds()) {
            EncAtStripe s = stripeOf(im, 8, 32, c.twoLine, c.current);
            s.bmi2 = build;
            uint32_t offset = 99;
            uint64_t bits = 0;
            ASSERT_EQ(encSearchAtOffset(&s, contexts.data(), scratch.data(), &offset, &bits), FLT_SUCCESS);
            EXPECT_EQ(offset, c.expected) << "twoLine " << c.twoLine << " period " << c.period << " build " << int(build);
            // Every build counts the same trial bits.
            if (build == 0) firstBits = bits;
            EXPECT_EQ(bits, firstBits) << "build " << int(build);
        }
    }
}

// Lines that repeat the line two above (only the three-line template sees
// line y - 2), or lines of independent random starts where each pixel is
// the XOR of the pixels 3 and 4 to the left (only the two-line template
// sees both).
Image secondLineAbove(uint32_t w, uint32_t h) {
    Image im(w, h);
    std::mt19937 rng(11);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) im.set(x, y, y >= 2 ? im.get(x, y - 2) : int(rng() & 1));
    return im;
}
Image xorOfThreeAndFour(uint32_t w, uint32_t h) {
    Image im(w, h);
    std::mt19937 rng(12);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            im.set(x, y, x < 4 ? int(rng() & 1) : im.get(x - 3, y) ^ im.get(x - 4, y));
    return im;
}

TEST(AtSearch, TemplateTrialPrefersTheTemplateThatSeesThePattern) {
    struct Case {
        Image im;
        bool twoLineWins;
    };
    const Case cases[] = {{secondLineAbove(500, 64), false}, {xorOfThreeAndFour(500, 64), true}};
    for (const Case& c : cases) {
        std::vector<uint8_t> c3(4096, 0), c2(4096, 0), scratch(4096);
        EncTemplateTrial three{c3.data(), 0, 0}, two{c2.data(), 0, 0};
        for (uint32_t y0 = 0; y0 < c.im.h; y0 += 16) {
            const EncAtStripe s = stripeOf(c.im, y0, 16, false, 0);
            ASSERT_EQ(encTemplateTrialStripe(&three, 0, &s, scratch.data()), FLT_SUCCESS);
            ASSERT_EQ(encTemplateTrialStripe(&two, 1, &s, scratch.data()), FLT_SUCCESS);
        }
        if (c.twoLineWins) {
            EXPECT_LT(two.bits * 2, three.bits);
        } else {
            EXPECT_LT(three.bits * 2, two.bits);
        }
    }
}

}  // namespace
