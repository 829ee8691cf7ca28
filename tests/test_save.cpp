// fltSave and the encoder driver seen from the kernel: the file's header,
// palette segment and stripe data layout, the 1-bit palette test, the order
// in which lines are fetched, the plane split, and every failure path.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "host/host_api.h"
#include "tests/jbig_file_checks.h"

namespace {

class Save : public ::testing::Test {
protected:
    void SetUp() override { host::resetFaults(); }
    void TearDown() override {
        host::resetFaults();
        EXPECT_EQ(host::account().liveBlocks, 0u);
        EXPECT_EQ(host::openHandles(), 0u);
    }
};

// Random pixels in blocks and noise, so that typical prediction, plain
// coding and the AT statistics all get work.
host::Image pattern(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    host::Image im = host::makeImage(w, h, bpp);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = im.row(y);
        const bool blankRow = (y / 7) % 3 == 1;
        for (size_t b = 0; b < im.rowBytes(); ++b) row[b] = blankRow ? 0 : uint8_t(rng() & rng());
        // Clear the bits after the last pixel, as a kernel delivers them.
        const uint32_t bits = uint32_t((uint64_t(w) * bpp) % 8);
        if (bits) row[im.rowBytes() - 1] &= uint8_t(0xFF << (8 - bits));
    }
    return im;
}

std::vector<uint8_t> savedBytes(const host::Image& im, const host::SaveOptions& o,
                                host::SaveResult* result = nullptr) {
    std::vector<uint8_t> bytes;
    host::SaveResult r = host::saveBytes(im, &bytes, o);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.beginSaveCalls, 1u);
    EXPECT_EQ(r.endSaveCalls, 1u);
    EXPECT_EQ(r.badCallbackArgs, 0u);
    if (result) *result = r;
    return bytes;
}

host::SaveOptions layered(uint32_t layerCount, SizePair target = {0, 0}) {
    host::SaveOptions o;
    o.layerCount = layerCount;
    o.targetSize = target;
    return o;
}

TEST_F(Save, FileLayoutForEachKindOfSave) {
    struct Case {
        const char* what;
        uint32_t w, h, bpp, layerCount;
        SizePair target;
        uint32_t d, xd, yd;
    };
    const Case cases[] = {
        {"single layer", 64, 80, 1, 0, {0, 0}, 0, 64, 80},
        {"three layers", 100, 90, 1, 3, {100, 90}, 2, 100, 90},
        {"reduced once, one layer", 100, 90, 1, 1, {50, 0}, 0, 50, 45},
        {"reduced twice, two layers", 101, 91, 1, 2, {0, 23}, 1, 26, 23},
        {"8 bits, two layers", 40, 36, 8, 2, {40, 36}, 1, 40, 36},
        {"16 bits: no palette", 24, 20, 16, 0, {0, 0}, 0, 24, 20},
        {"3 bits, reduced", 70, 50, 3, 2, {35, 25}, 1, 35, 25},
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::Image im = pattern(c.w, c.h, c.bpp, seed++);
        im.flagByte = 0x1A5;  // only the low byte travels
        const std::vector<uint8_t> f = savedBytes(im, layered(c.layerCount, c.target));
        filechecks::Expected e;
        e.d = c.d;
        e.planes = c.bpp;
        e.xd = c.xd;
        e.yd = c.yd;
        const filechecks::Layout layout = filechecks::checkFile(f, e);
        if (c.bpp <= 8) {
            ASSERT_GT(f.size(), 30u);
            EXPECT_EQ(f[20 + 6], 0xA5) << "flag byte";
            EXPECT_EQ(layout.stripeDataStart, 20u + 10u + (4u << c.bpp));
        } else {
            EXPECT_EQ(layout.stripeDataStart, 20u);
            EXPECT_NE(f[20] == MARK_ESC && f[21] == MARK_COMMENT, true);
        }
    }
}

TEST_F(Save, PaletteSegmentSizesAndEntries) {
    // P = 1: 18 bytes (Lc 12); P = 8: 1034 bytes (Lc 1028); entries copied.
    host::Image one = pattern(16, 16, 1, 3);
    one.palette = {10, 20, 30, 40, 200, 210, 220, 230};
    std::vector<uint8_t> f = savedBytes(one, {});
    const std::vector<uint8_t> seg1(f.begin() + 20, f.begin() + 38);
    const std::vector<uint8_t> expected1 = {0xFF, 0x07, 0, 0, 0, 12, 0, 'J', 'B', 'G',
                                            10, 20, 30, 40, 200, 210, 220, 230};
    EXPECT_EQ(seg1, expected1);

    host::Image eight = pattern(16, 16, 8, 4);
    eight.palette.resize(1024);
    for (size_t i = 0; i < eight.palette.size(); ++i) eight.palette[i] = uint8_t(i * 7);
    f = savedBytes(eight, {});
    EXPECT_EQ(fltReadBe32(&f[22]), 1028u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 30, f.begin() + 30 + 1024), eight.palette);
}

TEST_F(Save, OneBitPaletteTestAndInversion) {
    struct Case {
        uint8_t r, g, b;
        uint32_t layerCount;
        bool inverted;
    };
    const Case cases[] = {
        {0, 0, 0, 2, true},        // black first, layered: swapped and inverted
        {0, 0, 0, 0, false},       // single layer: stored as it is
        {127, 127, 126, 2, true},  // averages 126: dark
        {127, 127, 127, 2, false}, // averages 127: light
        {255, 255, 255, 3, false},
        {0, 0, 0, 1, false},       // layerCount 1 at full size: reductions 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
                     " layers " + std::to_string(c.layerCount));
        host::Image im = pattern(48, 40, 1, 21);
        im.palette = {c.r, c.g, c.b, 0x11, 250, 251, 252, 0x22};
        host::SaveResult r;
        const std::vector<uint8_t> f = savedBytes(im, layered(c.layerCount, {48, 40}), &r);
        const std::vector<uint8_t> palette(f.begin() + 30, f.begin() + 38);
        const std::vector<uint8_t> swapped = {255, 255, 255, 0x11, 0, 0, 0, 0x22};
        EXPECT_EQ(palette, c.inverted ? swapped : im.palette);
        EXPECT_EQ(r.paletteWritten.size() >= 8 ? std::vector<uint8_t>(r.paletteWritten.begin(),
                                                                      r.paletteWritten.begin() + 8)
                                               : std::vector<uint8_t>{},
                  palette);

        // The stripe data are those of the complemented image when inverted.
        host::Image complement = im;
        if (c.inverted) {
            for (uint32_t y = 0; y < im.height; ++y)
                for (size_t b = 0; b < im.rowBytes(); ++b) complement.row(y)[b] = uint8_t(~im.row(y)[b]);
        }
        complement.palette = {255, 255, 255, 0, 0, 0, 0, 0};  // light: never inverted
        const std::vector<uint8_t> g = savedBytes(complement, layered(c.layerCount, {48, 40}));
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 38, f.end()),
                  std::vector<uint8_t>(g.begin() + 38, g.end()));
    }
}

TEST_F(Save, LinesAreFetchedOneStripeWindowAtATime) {
    auto range = [](uint32_t from, uint32_t to) {
        std::vector<uint32_t> v;
        for (uint32_t i = from; i <= to; ++i) v.push_back(i);
        return v;
    };
    auto concat = [](std::vector<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> v;
        for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    {
        // Halved once (6 lines per stripe at the top), 30 lines, 5 stripes.
        host::SaveResult r;
        savedBytes(pattern(16, 30, 1, 1), layered(1, {8, 0}), &r);
        EXPECT_EQ(r.fetchedLines,
                  concat({range(0, 8), range(4, 12), range(10, 18), range(16, 24), range(22, 29)}));
    }
    {
        // Single layer, L0 3, 10 lines: 4 stripes.
        host::SaveResult r;
        savedBytes(pattern(16, 10, 1, 2), {}, &r);
        EXPECT_EQ(r.fetchedLines, concat({range(0, 5), range(1, 6), range(4, 9), range(7, 9)}));
    }
    {
        // Several planes are fetched once per window, not once per plane.
        host::SaveResult r;
        savedBytes(pattern(16, 16, 4, 2), layered(2, {16, 16}), &r);
        EXPECT_EQ(r.fetchedLines, concat({range(0, 8), range(4, 12), range(10, 15)}));
    }
}

// Pixel x of a packed row of `length` bytes; bits past its end read as 0.
uint32_t pixelOf(const uint8_t* row, uint32_t length, uint32_t x, uint32_t bpp) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bpp; ++i) {
        const uint64_t bit = uint64_t(x) * bpp + i;
        const uint32_t b = bit < uint64_t(length) * 8 ? (row[bit >> 3] >> (7 - (bit & 7))) & 1u : 0u;
        v = (v << 1) | b;
    }
    return v;
}

TEST(PlaneSplit, EveryBitLandsInItsPlane) {
    // Packed rows as the driver passes them (P bytes per plane byte), and
    // shorter ones, whose missing pixels come out 0 in every plane.
    std::mt19937 rng(5);
    for (uint32_t bpp : {2u, 3u, 4u, 5u, 7u, 8u, 12u, 16u, 24u, 32u}) {
        SCOPED_TRACE(bpp);
        for (uint32_t width : {1u, 7u, 8u, 9u, 21u}) {
            const uint32_t rows = 3;
            const uint32_t planeLength = (width + 7) / 8;
            const uint32_t fullLength = planeLength * bpp;
            for (uint32_t packedLength : {fullLength, fullLength > 1 ? fullLength * 2 / 3 : 1u}) {
                std::vector<uint8_t> packed(size_t(rows) * packedLength);
                for (auto& b : packed) b = uint8_t(rng());
                std::vector<std::vector<uint8_t>> planes(bpp, std::vector<uint8_t>(rows * planeLength, 0xEE));
                std::vector<uint8_t*> pointers;
                for (auto& p : planes) pointers.push_back(p.data());
                ASSERT_EQ(encSplitPlanes(uint8_t(bpp), packed.data(), packedLength, pointers.data(),
                                         uint16_t(planeLength), rows),
                          FLT_SUCCESS);
                for (uint32_t k = 0; k < rows; ++k)
                    for (uint32_t x = 0; x < planeLength * 8; ++x) {
                        const uint32_t value =
                            pixelOf(packed.data() + size_t(k) * packedLength, packedLength, x, bpp);
                        for (uint32_t p = 0; p < bpp; ++p) {
                            const int bit = (planes[p][k * planeLength + x / 8] >> (7 - x % 8)) & 1;
                            ASSERT_EQ(uint32_t(bit), (value >> p) & 1u)
                                << "width " << width << " packed " << packedLength << " row " << k
                                << " x " << x << " plane " << p;
                        }
                    }
            }
        }
    }
}

TEST(PlaneSplit, ExtremeValuesAndMissingBuffers) {
    // P = 8: 0x80 sets only plane 7, 0x01 only plane 0.
    std::vector<uint8_t> packed = {0x80, 0x01, 0, 0, 0, 0, 0, 0};
    std::vector<std::vector<uint8_t>> planes(8, std::vector<uint8_t>(1, 0xFF));
    std::vector<uint8_t*> pointers;
    for (auto& p : planes) pointers.push_back(p.data());
    ASSERT_EQ(encSplitPlanes(8, packed.data(), 8, pointers.data(), 1, 1), FLT_SUCCESS);
    for (uint32_t p = 0; p < 8; ++p)
        EXPECT_EQ(planes[p][0], p == 7 ? 0x80 : p == 0 ? 0x40 : 0x00) << p;
    EXPECT_EQ(encSplitPlanes(8, nullptr, 8, pointers.data(), 1, 1), FLT_ERR_PARAM);
    EXPECT_EQ(encSplitPlanes(8, packed.data(), 8, nullptr, 1, 1), FLT_ERR_PARAM);
}

TEST_F(Save, DeliveredLineShorterThanTheRow) {
    // The kernel reports 3 of 8 bytes per line; the rest of its buffer holds
    // 0xFF. The file must be that of an image whose other bytes are 0.
    host::Image im = pattern(64, 40, 1, 8);
    host::Image cut = im;
    for (uint32_t y = 0; y < im.height; ++y)
        for (size_t b = 3; b < im.rowBytes(); ++b) cut.row(y)[b] = 0;
    for (uint32_t layers : {0u, 2u}) {
        host::SaveOptions shortLines = layered(layers, {64, 40});
        shortLines.deliveredLineLength = 3;
        EXPECT_EQ(savedBytes(im, shortLines), savedBytes(cut, layered(layers, {64, 40}))) << layers;
    }
    // Several planes: 2 bits per pixel, 16 bytes per line, 5 delivered.
    host::Image two = pattern(64, 40, 2, 9);
    host::Image twoCut = two;
    for (uint32_t y = 0; y < two.height; ++y)
        for (size_t b = 5; b < two.rowBytes(); ++b) twoCut.row(y)[b] = 0;
    host::SaveOptions shortLines;
    shortLines.deliveredLineLength = 5;
    EXPECT_EQ(savedBytes(two, shortLines), savedBytes(twoCut, {}));
}

TEST_F(Save, PrepareFlagAsksTheKernel) {
    const std::size_t before = host::prepareBitmapCalls();
    host::SaveOptions o;
    o.prepareFlag = 1;
    savedBytes(pattern(16, 16, 1, 1), o);
    EXPECT_EQ(host::prepareBitmapCalls(), before + 1);
    savedBytes(pattern(16, 16, 1, 1), {});
    EXPECT_EQ(host::prepareBitmapCalls(), before + 1);
}

TEST_F(Save, RefusalsBeforeAnythingIsCreated) {
    struct Case {
        uint32_t w, h, bpp;
    };
    for (const Case& c : {Case{7, 100, 1}, Case{100, 7, 1}, Case{524288 + 8, 8, 1}, Case{2048 * 8 + 1, 8, 32}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        host::Image im = host::makeImage(c.w, c.h, c.bpp);
        const std::string name = "mem:refused";
        const host::SaveResult r = host::save(name, im, {});
        EXPECT_EQ(r.status, FLT_ERR_PARAM);
        EXPECT_EQ(r.beginSaveCalls, 0u);
        EXPECT_EQ(r.endSaveCalls, 0u);
        EXPECT_FALSE(host::hasMemoryFile(name));
    }
}

TEST_F(Save, BeyondWhatThisModuleReads) {
    // Wider or higher than 65535 pixels, or a depth the reader refuses: the
    // file is written as asked (other readers take it), fltLoad refuses it.
    struct Case {
        uint32_t w, h, bpp;
    };
    for (const Case& c : {Case{70000, 16, 1}, Case{16, 70000, 1}, Case{64, 16, 9}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.bpp));
        const std::vector<uint8_t> f = savedBytes(pattern(c.w, c.h, c.bpp, 6), {});
        filechecks::Expected e;
        e.planes = c.bpp;
        e.xd = c.w;
        e.yd = c.h;
        filechecks::checkFile(f, e);
        EXPECT_EQ(host::loadBytes(f).status, FLT_ERR_FORMAT);
    }
}

TEST_F(Save, BeginSaveFailure) {
    for (int32_t status : {int32_t(0), int32_t(-3), int32_t(FLT_ERR_NOMEM)}) {
        host::SaveOptions o;
        o.beginSaveStatus = status;
        const std::string name = "mem:begin-fails";
        const host::SaveResult r = host::save(name, pattern(16, 16, 1, 1), o);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.beginSaveCalls, 1u);
        EXPECT_EQ(r.endSaveCalls, 1u);
        EXPECT_TRUE(r.fetchedLines.empty());
        EXPECT_FALSE(host::hasMemoryFile(name));
    }
}

TEST_F(Save, FetchFailureEndsTheSave) {
    struct Case {
        uint32_t layerCount, bpp;
        int64_t line;
        int32_t status;
    };
    const Case cases[] = {{0, 1, 4, 0}, {0, 1, 0, -3}, {3, 1, 39, 2}, {2, 8, 20, FLT_ERR_READ}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        host::SaveOptions o = layered(c.layerCount, {48, 40});
        o.failFetchAt = c.line;
        o.fetchStatus = c.status;
        std::vector<uint8_t> bytes;
        const host::SaveResult r = host::saveBytes(pattern(48, 40, c.bpp, 2), &bytes, o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.endSaveCalls, 1u);
        ASSERT_FALSE(r.fetchedLines.empty());
        EXPECT_EQ(int64_t(r.fetchedLines.back()), c.line);  // nothing asked after the failure
        EXPECT_EQ(host::account().liveBlocks, 0u);
    }
}

TEST_F(Save, OutputThatCannotBeCreated) {
    const host::SaveResult r =
        host::save("/nonexistent-directory-of-the-test/x.jbg", pattern(16, 16, 1, 1), {});
    EXPECT_EQ(r.status, FLT_ERR_CREATE);
    EXPECT_EQ(r.endSaveCalls, 1u);
}

// A write limit at every byte count: every save either fails with
// FLT_ERR_WRITE or succeeds with exactly the file written without limit.
// This covers the BIH, each byte of the palette segment, every stripe and
// every chunk of the reordering.
TEST_F(Save, WriteFailureAtEveryPoint) {
    struct Case {
        uint32_t w, h, bpp, layerCount;
    };
    for (const Case& c : {Case{64, 48, 1, 3}, Case{40, 24, 2, 0}, Case{160, 120, 1, 2}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const host::Image im = pattern(c.w, c.h, c.bpp, 77);
        const host::SaveOptions o = layered(c.layerCount, {c.w, c.h});
        const std::vector<uint8_t> whole = savedBytes(im, o);
        int64_t limit = 0;
        int32_t status = 0;
        // Byte by byte through the BIH, the palette segment and the first
        // stripes; further on (stripes, transfer chunks) at a coarser step.
        for (; limit < 100000; limit += limit < 400 ? 1 : 13) {
            host::setWriteLimit(limit);
            std::vector<uint8_t> bytes;
            const host::SaveResult r = host::saveBytes(im, &bytes, o);
            host::setWriteLimit(-1);
            status = r.status;
            ASSERT_EQ(r.endSaveCalls, 1u);
            ASSERT_EQ(host::account().liveBlocks, 0u) << limit;
            ASSERT_EQ(host::openHandles(), 0u) << limit;
            if (status == FLT_SUCCESS) {
                EXPECT_EQ(bytes, whole) << limit;
                break;
            }
            ASSERT_EQ(status, FLT_ERR_WRITE) << limit;
        }
        EXPECT_EQ(status, FLT_SUCCESS);
        EXPECT_GE(limit, int64_t(whole.size()));
        if (c.layerCount > 1) {
            // The reordering writes each layer above 0 twice more.
            EXPECT_GT(limit, int64_t(whole.size()) + 20);
        }
    }
}

TEST_F(Save, ShortReadWhileReorderingIsReported) {
    const host::Image im = pattern(128, 96, 1, 4);
    host::setReadCap(100);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(host::saveBytes(im, &bytes, layered(3, {128, 96})).status, FLT_ERR_READ);
    // A single layer reads nothing back.
    EXPECT_EQ(host::saveBytes(im, &bytes, {}).status, FLT_SUCCESS);
}

TEST_F(Save, AllocationFailureAtEveryAllocation) {
    struct Case {
        uint32_t w, h, bpp, layerCount;
        SizePair target;
    };
    for (const Case& c : {Case{64, 48, 1, 0, {0, 0}}, Case{64, 64, 3, 4, {64, 64}},
                          Case{80, 70, 1, 2, {20, 0}}}) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bits, layers " + std::to_string(c.layerCount));
        const host::Image im = pattern(c.w, c.h, c.bpp, 5);
        const host::SaveOptions o = layered(c.layerCount, c.target);
        const std::vector<uint8_t> whole = savedBytes(im, o);
        std::size_t n = 1;
        for (; n < 10000; ++n) {
            host::failAllocation(n);
            std::vector<uint8_t> bytes;
            const host::SaveResult r = host::saveBytes(im, &bytes, o);
            host::failAllocation(0);
            ASSERT_EQ(r.beginSaveCalls, r.endSaveCalls) << n;
            ASSERT_EQ(host::account().liveBlocks, 0u) << n;
            ASSERT_EQ(host::openHandles(), 0u) << n;
            if (r.status == FLT_SUCCESS) {
                EXPECT_EQ(bytes, whole);
                break;
            }
            ASSERT_EQ(r.status, FLT_ERR_NOMEM) << n;
        }
        EXPECT_GT(n, 8u);  // the set-up's blocks, the output block and the driver's
    }
}

TEST_F(Save, TopLayerIsNeverHeldWhole) {
    // 1728 x 65000, one layer: the peak stays near a few stripe windows
    // (35 rows of 216 bytes) whatever the height.
    auto peakFor = [](uint32_t height) {
        host::Image im = host::makeImage(1728, height, 1);
        for (uint32_t y = 0; y < height; y += 97)
            for (uint32_t b = (y % 200); b < 216; b += 13) im.row(y)[b] = 0x3C;
        host::resetPeak();
        const std::size_t base = host::account().liveBytes;
        std::vector<uint8_t> bytes;
        EXPECT_EQ(host::saveBytes(im, &bytes, {}).status, FLT_SUCCESS);
        return host::account().peakBytes - base;
    };
    const std::size_t small = peakFor(3500);
    const std::size_t tall = peakFor(65000);
    const std::size_t window = 35 * 216;
    RecordProperty("peak_3500_lines", std::to_string(small));
    RecordProperty("peak_65000_lines", std::to_string(tall));
    EXPECT_LT(tall, 8 * window);
    // Nothing grows with the height: only the current stripe is held.
    EXPECT_EQ(tall, small);
}

}  // namespace
