// fltInfo, fltEnumDimensions and DllMain on small files held in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "host/host_api.h"
#include "tests/support/nothing_held.h"

namespace {

// The defaults describe a one-plane 1000 x 800 image with no reduced layers (D = 0). Field order
// matters: one test fills the struct by position, as Header{0, 16, 8, 8, 8}.
struct Header {
    uint8_t d = 0;
    uint8_t planes = 1;
    uint32_t xd = 1000, yd = 800, l0 = 32;
};

// A BIH, an optional palette head, and a stripe-data tail ending in `trailer`.
std::vector<uint8_t> file(const Header& h, std::vector<uint8_t> afterHeader = {},
                          std::vector<uint8_t> trailer = {0xFF, 0x02}) {
    // Zeroed first, so the header bytes that are not set below are 0. The sizes are stored
    // big-endian.
    uint8_t bih[BIH_SIZE] = {};
    bih[1] = h.d;
    bih[2] = h.planes;
    fltWriteBe32(&bih[4], h.xd);
    fltWriteBe32(&bih[8], h.yd);
    fltWriteBe32(&bih[12], h.l0);
    bih[16] = 8;
    bih[18] = 3;
    bih[19] = 0x18;
    std::vector<uint8_t> bytes(bih, bih + BIH_SIZE);
    // None of these bytes is 0xFF, so they start no marker ahead of the trailer.
    const uint8_t someStripeData[] = {0x12, 0x34, 0x56};
    for (uint8_t b : afterHeader) bytes.push_back(b);
    for (uint8_t b : someStripeData) bytes.push_back(b);
    for (uint8_t b : trailer) bytes.push_back(b);
    return bytes;
}

class InfoTest : public testsupport::NothingHeld {
protected:
    // Runs after failed assertions too, so the files of a broken test do not reach the next one.
    void TearDown() override {
        for (const std::string& name : names_) host::removeMemoryFile(name);
        NothingHeld::TearDown();
    }
    // Names follow the number of files so far (mem:info-0, mem:info-1), so one test can hold
    // several files at once.
    std::string put(std::vector<uint8_t> bytes) {
        names_.push_back("mem:info-" + std::to_string(names_.size()));
        host::addMemoryFile(names_.back(), std::move(bytes));
        return names_.back();
    }
    std::vector<std::string> names_;
};

}  // namespace

TEST_F(InfoTest, ReportsTheLayerThatTheRequestSelects) {
    Header h;
    // D = 3 offers the widths 1000, 500, 250 and 125.
    h.d = 3;
    const std::string name = put(file(h));
    struct Case {
        uint32_t reqW, reqH, width, height, reqWAfter, reqHAfter;
    };
    // 1000 / 300 is 3.33 and gives n = 2, so 1000 >> 2 = 250 columns, fewer than asked for; 1000 /
    // 330 is 3.03 and stops at n = 1 with 500.
    const Case cases[] = {
        {0, 0, 1000, 800, 0, 0},
        {300, 0, 250, 200, 300, 0},     // n = 2
        {330, 0, 500, 400, 330, 0},     // 3.03 counts as 3: n = 1
        {5000, 0, 1000, 800, 1000, 0},  // clamped in place to XD
        {300, 100, 250, 200, 300, 100}, // the height request is not consulted
        {0, 100, 125, 100, 0, 100},     // n = 3 from the height
        {0, 9000, 1000, 800, 0, 800},
    };
    for (const Case& c : cases) {
        const host::InfoResult r = host::info(name, c.reqW, c.reqH);
        ASSERT_EQ(r.status, FLT_SUCCESS);
        EXPECT_EQ(r.info.width, c.width) << c.reqW << "x" << c.reqH;
        EXPECT_EQ(r.info.height, c.height) << c.reqW << "x" << c.reqH;
        EXPECT_EQ(r.requestedWidthAfter, c.reqWAfter);
        EXPECT_EQ(r.requestedHeightAfter, c.reqHAfter);
        EXPECT_EQ(r.info.formatId, 115u);
        EXPECT_STREQ(r.info.formatName, "JBIG");
        EXPECT_EQ(r.info.reservedZero, 0u);
    }
    // n is clamped to D.
    h.d = 1;
    // A width of 100 would call for more halvings, but D = 1 allows one: 1000 x 800 becomes 500 x
    // 400.
    const host::InfoResult r = host::info(put(file(h)), 100, 0);
    ASSERT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.info.width, 500u);
    EXPECT_EQ(r.info.height, 400u);
}

TEST_F(InfoTest, ImageSizeAndFlagByteByDepth) {
    Header h;
    h.xd = 1001;
    h.yd = 7;
    // P = 1 with a palette segment: flagByte stays 0.
    uint8_t head[PALETTE_HEAD_SIZE];
    // 0x77 is there to be ignored: if the palette head were read at P = 1, it would show up in
    // flagByte.
    fltBuildPaletteHead(head, 1, 0x77);
    std::vector<uint8_t> palette(head, head + PALETTE_HEAD_SIZE);
    palette.resize(palette.size() + 8, 0);
    host::InfoResult r = host::info(put(file(h, palette)));
    ASSERT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.info.bitsPerPixel, 1u);
    // Rows are padded to 32 bits: (1001 + 31) >> 5 = 32 words, or 128 bytes, times 7 rows = 896.
    EXPECT_EQ(r.info.imageSize, ((1001u + 31) >> 5) * 4 * 7);
    EXPECT_EQ(r.info.flagByte, 0u);

    h.planes = 12;
    r = host::info(put(file(h)));
    ASSERT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.info.flagByte, 2u);
    // 1001 * 12 + 31 = 12043 bits; >> 3 gives 1505, masked down to 1504 bytes a row, times 7 =
    // 10528.
    EXPECT_EQ(r.info.imageSize, (((1001u * 12 + 31) >> 3) & ~3u) * 7);

    // P = 16 reads the 10 bytes after the header: "JBG" gives byte 6.
    h.planes = 16;
    fltBuildPaletteHead(head, 4, 0x5C);
    r = host::info(put(file(h, std::vector<uint8_t>(head, head + PALETTE_HEAD_SIZE))));
    ASSERT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.info.flagByte, 0x5Cu);
    // Ten bytes without the "JBG" mark are no error; flagByte just falls back to 0.
    r = host::info(put(file(h, std::vector<uint8_t>(10, 0x11))));
    ASSERT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.info.flagByte, 0u);

    // The size arithmetic wraps in 32 bits rather than failing.
    h.planes = 32;
    h.xd = 65535;
    h.yd = 65535;
    h.l0 = 1;
    r = host::info(put(file(h, std::vector<uint8_t>(10, 0))));
    ASSERT_EQ(r.status, FLT_SUCCESS);
    // The true product 17179344900 does not fit; modulo 2^32 it leaves 4294443012.
    EXPECT_EQ(r.info.imageSize, uint32_t(65535u * 4u * 65535u));
}

TEST_F(InfoTest, RefusesBadTrailersHeadersAndShortFiles) {
    Header h;
    EXPECT_EQ(host::info(put(file(h, {}, {0xFF, 0x04}))).status, FLT_ERR_FORMAT);  // ABORT
    EXPECT_EQ(host::info(put(file(h, {}, {0xFF, 0x03}))).status, FLT_SUCCESS);     // SDRST
    // One byte cannot hold the two-byte trailer, so this is a read error and not a format error.
    EXPECT_EQ(host::info(put({0xFF})).status, FLT_ERR_READ);
    EXPECT_EQ(host::info(put({})).status, FLT_ERR_READ);
    // A trailer but no room for the header.
    EXPECT_EQ(host::info(put({0, 0, 1, 0, 0xFF, 0x02})).status, FLT_ERR_READ);
    // 9 planes are refused, while 1, 12, 16 and 32 are accepted in the test above.
    h.planes = 9;
    EXPECT_EQ(host::info(put(file(h))).status, FLT_ERR_FORMAT);
    // P = 16 needs the 10 bytes after the header.
    std::vector<uint8_t> shortFile = file(Header{0, 16, 8, 8, 8});
    // Three bytes and a valid trailer leave five after the header, so the trailer check passes and
    // the ten-byte read is what fails.
    shortFile.resize(BIH_SIZE + 3);
    shortFile.push_back(0xFF);
    shortFile.push_back(0x02);
    EXPECT_EQ(host::info(put(shortFile)).status, FLT_ERR_READ);
}

TEST_F(InfoTest, EnumeratesLayersLowestFirst) {
    Header h;
    h.d = 2;
    const std::string name = put(file(h));
    const host::DimensionsResult r = host::dimensions(name);
    ASSERT_EQ(r.status, FLT_SUCCESS);
    // D = 2 gives D + 1 = 3 layers.
    ASSERT_EQ(r.count, 3);
    const SizePair expected[] = {{250, 200}, {500, 400}, {1000, 800}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.sizes[i].width, expected[i].width);
        EXPECT_EQ(r.sizes[i].height, expected[i].height);
    }

    // With no room for sizes only the count is set.
    int32_t count = 0;
    // Zero-initialised, so the request offers no space for sizes.
    DimensionRequest request{};
    request.fileName = name.c_str();
    request.count = &count;
    EXPECT_EQ(fltEnumDimensions(&request), FLT_SUCCESS);
    EXPECT_EQ(count, 3);
}

TEST_F(InfoTest, EnumerationFailuresCloseTheFile) {
    Header h;
    EXPECT_EQ(host::dimensions("mem:no-such-file").status, FLT_ERR_OPEN);
    // The trailer bytes are swapped here. The cases fail at different stages: opening, trailer
    // contents, trailer length and header.
    EXPECT_EQ(host::dimensions(put(file(h, {}, {0x02, 0xFF}))).status, FLT_ERR_FORMAT);
    EXPECT_EQ(host::dimensions(put({0xFF})).status, FLT_ERR_READ);
    h.xd = 0;
    EXPECT_EQ(host::dimensions(put(file(h))).status, FLT_ERR_FORMAT);
    // TearDown checks that no handle stayed open.
}

TEST(DllMainTest, ReturnsTrueForEveryReason) {
    // 0 to 3 are the reason codes Windows passes: process detach, process attach, thread attach
    // and thread detach.
    for (uint32_t reason = 0; reason < 4; ++reason) EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
}
