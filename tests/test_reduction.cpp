// Resolution reduction against its definition: every low-resolution pixel is
// the reduction rule (tables/reduction_table.h) applied to the 3 x 3
// high-resolution pixels around (2x, 2i) and three low-resolution pixels
// already computed, with everything outside the image 0 and an odd last row
// counted twice.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "tables/reduction_table.h"

namespace {

struct BitImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
    uint32_t rowBytes() const { return (width + 7) / 8; }
    int get(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= int64_t(width) || y >= int64_t(height)) return 0;
        return (bytes[size_t(y) * rowBytes() + size_t(x >> 3)] >> (7 - (x & 7))) & 1;
    }
    void set(uint32_t x, uint32_t y) { bytes[size_t(y) * rowBytes() + (x >> 3)] |= uint8_t(0x80 >> (x & 7)); }
};

BitImage blank(uint32_t w, uint32_t h) {
    BitImage im;
    im.width = w;
    im.height = h;
    im.bytes.assign(size_t(im.rowBytes()) * h, 0);
    return im;
}

// Random pixels with density `percent`, plus solid blocks so that every
// table region is reached; bits after the last pixel stay 0.
BitImage randomImage(uint32_t w, uint32_t h, uint32_t seed, int percent) {
    std::mt19937 rng(seed);
    BitImage im = blank(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool block = ((x / 5 + y / 3) % 7) == 0;
            if (block || int(rng() % 100) < percent) im.set(x, y);
        }
    return im;
}

BitImage referenceReduce(const BitImage& hi) {
    BitImage lo = blank((hi.width + 1) / 2, (hi.height + 1) / 2);
    auto hiPixel = [&](int64_t x, int64_t y) {
        if (y == int64_t(hi.height) && (hi.height & 1)) y = hi.height - 1;  // odd height
        return hi.get(x, y);
    };
    for (uint32_t i = 0; i < lo.height; ++i)
        for (uint32_t x = 0; x < lo.width; ++x) {
            const int64_t cx = 2 * int64_t(x), cy = 2 * int64_t(i);
            uint32_t index = 0;
            index |= uint32_t(hiPixel(cx + 1, cy + 1)) << 0;
            index |= uint32_t(hiPixel(cx, cy + 1)) << 1;
            index |= uint32_t(hiPixel(cx - 1, cy + 1)) << 2;
            index |= uint32_t(hiPixel(cx + 1, cy)) << 3;
            index |= uint32_t(hiPixel(cx, cy)) << 4;
            index |= uint32_t(hiPixel(cx - 1, cy)) << 5;
            index |= uint32_t(hiPixel(cx + 1, cy - 1)) << 6;
            index |= uint32_t(hiPixel(cx, cy - 1)) << 7;
            index |= uint32_t(hiPixel(cx - 1, cy - 1)) << 8;
            index |= uint32_t(lo.get(int64_t(x) - 1, i)) << 9;
            index |= uint32_t(lo.get(x, int64_t(i) - 1)) << 10;
            index |= uint32_t(lo.get(int64_t(x) - 1, int64_t(i) - 1)) << 11;
            if (jbigReduceRule(index)) lo.set(x, i);
        }
    return lo;
}

// Row by row through encReduceLinePair, every row in a block of its own
// exact length so that a read past a row's end is caught.
BitImage reduceByPairs(const BitImage& hi) {
    BitImage lo = blank((hi.width + 1) / 2, (hi.height + 1) / 2);
    const uint32_t rb = hi.rowBytes(), lrb = lo.rowBytes();
    auto hiRow = [&](uint32_t y) {
        return std::vector<uint8_t>(hi.bytes.begin() + size_t(y) * rb, hi.bytes.begin() + size_t(y + 1) * rb);
    };
    std::vector<uint8_t> lowAbove(lrb, 0);
    for (uint32_t i = 0; i < lo.height; ++i) {
        std::vector<uint8_t> upper = hiRow(2 * i);
        std::vector<uint8_t> lower = 2 * i + 1 < hi.height ? hiRow(2 * i + 1) : upper;
        std::vector<uint8_t> above = i > 0 ? hiRow(2 * i - 1) : std::vector<uint8_t>(rb, 0);
        std::vector<uint8_t> low(lrb, 0xA5);  // every byte is written
        LinePairReduction pair{lower.data(), upper.data(), above.data(), lowAbove.data(), low.data(),
                               hi.width};
        encReduceLinePair(&pair);
        std::copy(low.begin(), low.end(), lo.bytes.begin() + size_t(i) * lrb);
        lowAbove = low;
    }
    return lo;
}

BitImage reduceWhole(const BitImage& hi) {
    BitImage lo = blank((hi.width + 1) / 2, (hi.height + 1) / 2);
    lo.bytes.assign(lo.bytes.size(), 0x5A);  // every byte is written
    EXPECT_EQ(encReduceImage(hi.bytes.data(), lo.bytes.data(), hi.width, hi.height), FLT_SUCCESS);
    return lo;
}

TEST(Reduction, TableFollowsTheWeightedRule) {
    // The table is the rule's; a few entries worked by hand from the rule.
    for (uint32_t i = 0; i < RR_TABLE_SIZE; ++i) ASSERT_EQ(jbigReductionTable[i], jbigReduceRule(i)) << i;
    EXPECT_EQ(jbigReduceRule(0x000), 0);  // nothing set
    EXPECT_EQ(jbigReduceRule(0x010), 0);  // centre alone: 4 is not above 4.5
    EXPECT_EQ(jbigReduceRule(0x018), 1);  // centre and right: 6
    EXPECT_EQ(jbigReduceRule(0x1FF), 1);  // all nine high pixels: 16
    EXPECT_EQ(jbigReduceRule(0xFFF), 1);  // 16 - 6 - 1 = 9
    EXPECT_EQ(jbigReduceRule(0x010 | 0x008 | 0x001 | 0x200), 0);  // 4 + 2 + 1 - 3 = 4
    EXPECT_EQ(jbigReduceRule(0xE00), 0);
}

TEST(Reduction, MatchesTheDefinitionAtEveryShape) {
    struct Shape { uint32_t w, h; int percent; };
    // Widths of 16k + 1 .. 16k + 8 end on an output byte with one source
    // byte per row; a density of 1% leaves mostly all-zero bytes.
    const Shape shapes[] = {
        {8, 8, 50},    {9, 9, 50},    {15, 10, 30}, {16, 16, 50},  {17, 11, 60}, {24, 9, 50},
        {31, 8, 50},   {33, 13, 40},  {64, 9, 20},  {100, 12, 50}, {255, 17, 10}, {257, 8, 90},
        {600, 21, 1},  {1729, 9, 5},
    };
    uint32_t seed = 1;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const BitImage hi = randomImage(s.w, s.h, seed++, s.percent);
        const BitImage expected = referenceReduce(hi);
        EXPECT_EQ(reduceWhole(hi).bytes, expected.bytes);
        EXPECT_EQ(reduceByPairs(hi).bytes, expected.bytes);
    }
}

TEST(Reduction, SpotsBetweenLongWhiteStretches) {
    // White stretches of 128 pixels and more in all rows are reduced eight
    // output bytes at once: small blocks at random places (in the first
    // row, at stretch ends, near the row's end) must still come out as
    // the definition says, and no stretch may read past a row.
    uint32_t seed = 100;
    for (uint32_t w : {300u, 1000u, 1729u, 2550u}) {
        SCOPED_TRACE(w);
        std::mt19937 rng(seed++);
        BitImage hi = blank(w, 24);
        for (uint32_t n = 0; n < w / 40; ++n) {
            // Strokes in one row as well as blocks over two or three.
            // Near the edges of 16-pixel groups, which end the stretches.
            const uint32_t x = (16 * (rng() % (w / 16)) + rng() % 5 + w - 2) % (w - 6), y = rng() % 22;
            const uint32_t width = 1 + rng() % 6, height = 1 + rng() % 3;
            for (uint32_t dy = 0; dy < height; ++dy)
                for (uint32_t dx = 0; dx < width; ++dx) hi.set(x + dx, y + dy);
        }
        for (uint32_t x = w - 3; x < w; ++x) hi.set(x, 23);
        const BitImage expected = referenceReduce(hi);
        EXPECT_EQ(reduceWhole(hi).bytes, expected.bytes);
        EXPECT_EQ(reduceByPairs(hi).bytes, expected.bytes);
    }
    // A pixel at column 127, the last of a stretch, in the row above or
    // the lower row lifts the upper row's pixel at column 128 to a 1 below;
    // one at column 15, before the stretch, must not do so for column 144.
    BitImage hi = blank(600, 16);
    hi.set(127, 3);
    hi.set(128, 4);
    hi.set(127, 9);
    hi.set(128, 8);
    hi.set(15, 12);
    hi.set(144, 12);
    const BitImage expected = referenceReduce(hi);
    ASSERT_EQ(expected.get(64, 2) + expected.get(64, 4), 2);
    ASSERT_EQ(expected.get(72, 6), 0);
    EXPECT_EQ(reduceWhole(hi).bytes, expected.bytes);
    EXPECT_EQ(reduceByPairs(hi).bytes, expected.bytes);
}

TEST(Reduction, OneMarkAtEveryPlaceOfAWhiteRow) {
    // Runs of white output bytes are found from the rows' 64-bit words, up
    // to eight bytes at once and fewer towards a row's end. A mark at any
    // column of any row must end the run at its byte: a single pixel, and a
    // 3 x 2 block, which also makes a 1 in the low row that the next low
    // row reads. Widths: 129 (one window of eight output bytes), 200 and
    // 250 (windows cut short before the row's end).
    int failures = 0;
    for (uint32_t w : {129u, 200u, 250u})
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (const bool block : {false, true}) {
                    BitImage hi = blank(w, 8);
                    hi.set(x, y);
                    if (block)
                        for (uint32_t dy = 0; dy < 2; ++dy)
                            for (uint32_t dx = 0; dx < 3 && x + dx < w; ++dx) hi.set(x + dx, y + dy);
                    const BitImage expected = referenceReduce(hi);
                    if (reduceWhole(hi).bytes == expected.bytes && reduceByPairs(hi).bytes == expected.bytes)
                        continue;
                    ADD_FAILURE() << "width " << w << ", " << (block ? "block" : "pixel") << " at " << x << ", " << y;
                    if (++failures == 5) return;
                }
}

TEST(Reduction, LowPixelAboveTheEndOfAWhiteRun) {
    // Low row 2 is white in its high rows up to column 16j + 15, and the
    // low row above has a 1 at pixel x = 8j + 7 (from a block in rows 1 and
    // 2). That 1 is the neighbour above-left of pixel x + 1, whose high
    // pixels (2x + 2, 4) and (2x + 3, 5) alone would make it a 1: with the 1
    // above-left it is a 0. A white run must stop before pixel x's byte, or
    // pixel x + 1 loses it. j = 3: in a run's first eight bytes; j = 15,
    // after a mark at the start of byte 12: in a run that starts six bytes
    // before the row's last whole byte (18).
    for (const uint32_t j : {3u, 15u}) {
        SCOPED_TRACE(j);
        const uint32_t x = 8 * j + 7;
        BitImage alone = blank(300, 8);
        alone.set(2 * x + 2, 4);
        alone.set(2 * x + 3, 5);
        if (j == 15) alone.set(192, 4);
        BitImage hi = alone;
        for (uint32_t y = 1; y < 3; ++y)
            for (uint32_t c = 2 * x - 1; c <= 2 * x + 1; ++c) hi.set(c, y);
        const BitImage expected = referenceReduce(hi);
        ASSERT_EQ(expected.get(x, 1), 1);
        ASSERT_EQ(expected.get(x + 1, 2), 0);
        ASSERT_EQ(referenceReduce(alone).get(x + 1, 2), 1);
        EXPECT_EQ(reduceWhole(hi).bytes, expected.bytes);
        EXPECT_EQ(reduceByPairs(hi).bytes, expected.bytes);
    }
}

TEST(Reduction, UniformImages) {
    for (uint32_t w : {8u, 9u, 16u, 23u}) {
        for (uint32_t h : {8u, 9u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            BitImage zero = blank(w, h);
            EXPECT_EQ(reduceWhole(zero).bytes, blank((w + 1) / 2, (h + 1) / 2).bytes);
            BitImage ones = blank(w, h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) ones.set(x, y);
            const BitImage lo = reduceWhole(ones);
            EXPECT_EQ(lo.bytes, referenceReduce(ones).bytes);
            // The bits after the last pixel of each output row are 0.
            const uint32_t lw = (w + 1) / 2;
            for (uint32_t y = 0; y < lo.height; ++y)
                EXPECT_EQ(lo.bytes[size_t(y) * lo.rowBytes() + lo.rowBytes() - 1] &
                              uint8_t(0xFF >> (lw - 8 * (lo.rowBytes() - 1))),
                          0)
                    << y;
        }
    }
}

TEST(Reduction, OddLastRowCountsTwice) {
    // H = 9: the fifth row sees row 8 as rows 8 and 9. A pattern only in row
    // 8 must reduce as if row 9 repeated it.
    BitImage hi = blank(16, 9);
    for (uint32_t x = 4; x < 12; ++x) hi.set(x, 8);
    BitImage doubled = blank(16, 10);
    for (uint32_t x = 4; x < 12; ++x) {
        doubled.set(x, 8);
        doubled.set(x, 9);
    }
    const BitImage lo = reduceWhole(hi);
    EXPECT_EQ(lo.bytes, reduceWhole(doubled).bytes);
    EXPECT_NE(lo.bytes[4], 0);  // the two rows of ones give ones below
}

TEST(Reduction, RefusesSmallImagesAndMissingBuffers) {
    std::vector<uint8_t> src(64, 0xFF), dst(64, 0x77);
    EXPECT_EQ(encReduceImage(src.data(), dst.data(), 7, 8), FLT_ERR_PARAM);
    EXPECT_EQ(encReduceImage(src.data(), dst.data(), 8, 7), FLT_ERR_PARAM);
    EXPECT_EQ(encReduceImage(nullptr, dst.data(), 8, 8), FLT_ERR_PARAM);
    EXPECT_EQ(encReduceImage(src.data(), nullptr, 8, 8), FLT_ERR_PARAM);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x77));
}

}  // namespace
