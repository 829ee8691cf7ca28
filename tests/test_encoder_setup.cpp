// Encoder set-up: the layer plan, stripe height and count, the limits that
// are refused, the blocks it takes and gives back, and the BIH it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_layout.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace {

struct Request {
    BitmapRecord bitmap{};
    SizePair target{0, 0};
    SaveRequest save{};

    Request(uint32_t width, uint32_t height, uint32_t bpp, uint32_t layerCount, SizePair t) {
        bitmap.width = width;
        bitmap.height = height;
        target = t;
        save.bitmap = &bitmap;
        save.bitsPerPixel = bpp;
        save.layerCount = layerCount;
        save.targetSize = &target;
    }
};

class EncoderSetup : public ::testing::Test {
protected:
    void SetUp() override { host::resetFaults(); }
    void TearDown() override {
        host::resetFaults();
        EXPECT_EQ(host::account().liveBlocks, 0u);
        EXPECT_EQ(host::openHandles(), 0u);
    }
};

TEST_F(EncoderSetup, LayerAndStripeRulesOfTheExamples) {
    struct Case {
        uint32_t width, height, layerCount;
        SizePair target;
        int32_t status;
        uint8_t d, reductions;
        uint32_t l0, stripes;
    };
    const Case cases[] = {
        {1728, 2339, 0, {5, 5}, FLT_SUCCESS, 0, 0, 32, 74},
        {1728, 2339, 3, {1728, 2339}, FLT_SUCCESS, 2, 2, 32, 19},
        {1728, 2339, 3, {864, 0}, FLT_SUCCESS, 2, 3, 3, 98},
        {100, 100, 1, {0, 0}, FLT_ERR_PARAM, 0, 0, 0, 0},
        {200, 90, 0, {0, 0}, FLT_SUCCESS, 0, 0, 3, 30},
        // One layer at full size when the target is the bitmap.
        {1728, 2339, 1, {1728, 2339}, FLT_SUCCESS, 0, 0, 32, 74},
        // Halved once before storing, a single layer.
        {1000, 800, 1, {500, 0}, FLT_SUCCESS, 0, 1, 22, 19},
        // More layers wanted than the image allows: D is lowered to what is
        // left after the halvings, the lowest layer still at least 8 x 8.
        {64, 64, 4, {64, 64}, FLT_SUCCESS, 3, 3, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " layers " +
                     std::to_string(c.layerCount));
        Request r(c.width, c.height, 1, c.layerCount, c.target);
        EncoderState s;
        ASSERT_EQ(encSetup(&s, &r.save), c.status);
        if (c.status != FLT_SUCCESS) continue;
        EXPECT_EQ(s.d, c.d);
        EXPECT_EQ(s.reductions, c.reductions);
        EXPECT_EQ(s.l0, c.l0);
        EXPECT_EQ(s.stripes, c.stripes);
        EXPECT_EQ(s.dl, 0);
        EXPECT_EQ(s.planes, 1);
        encRelease(&s);
    }
}

TEST_F(EncoderSetup, StripeHeightLimitAtTheTopLayer) {
    // Reductions 2: 66 lines become 32 and 32 x 4 = 128 keeps L0 at 32;
    // reductions 3: 32 x 8 = 256 is above 128 and L0 becomes 3.
    Request two(1728, 2339, 3, 3, {432, 0});
    Request three(1728, 2339, 3, 4, {0, 0});
    three.target = {1728, 2339};
    EncoderState s;
    ASSERT_EQ(encSetup(&s, &two.save), FLT_SUCCESS);
    EXPECT_EQ(s.reductions, 4);  // d 2 plus 2 halvings before storing
    EXPECT_EQ(s.l0, 3u);
    encRelease(&s);
    two.save.layerCount = 1;
    two.target = {432, 0};
    ASSERT_EQ(encSetup(&s, &two.save), FLT_SUCCESS);
    EXPECT_EQ(s.reductions, 2);
    EXPECT_EQ(s.l0, 32u);
    EXPECT_EQ(s.stripes, 19u);  // 585 lines: 18 of 32 and one of 9
    encRelease(&s);
    ASSERT_EQ(encSetup(&s, &three.save), FLT_SUCCESS);
    EXPECT_EQ(s.reductions, 3);
    EXPECT_EQ(s.l0, 3u);
    encRelease(&s);
}

TEST_F(EncoderSetup, TargetIsClampedInPlace) {
    Request r(300, 200, 1, 2, {5000, 7000});
    EncoderState s;
    ASSERT_EQ(encSetup(&s, &r.save), FLT_SUCCESS);
    EXPECT_EQ(r.target.width, 300u);
    EXPECT_EQ(r.target.height, 200u);
    EXPECT_EQ(s.reductions, 1);
    EXPECT_EQ(s.d, 1);
    encRelease(&s);
    // layerCount 0 does not look at the target.
    Request zero(300, 200, 1, 0, {5000, 7000});
    ASSERT_EQ(encSetup(&s, &zero.save), FLT_SUCCESS);
    EXPECT_EQ(zero.target.width, 5000u);
    encRelease(&s);
}

TEST_F(EncoderSetup, FixedParametersAndBlocks) {
    Request r(35, 36, 4, 0, {0, 0});
    EncoderState s;
    ASSERT_EQ(encSetup(&s, &r.save), FLT_SUCCESS);
    EXPECT_EQ(s.mx, 8);
    EXPECT_EQ(s.my, 0);
    EXPECT_EQ(s.order, ORDER_ILEAVE | ORDER_SMID);
    // Our reduction is not the standard's: no DP, so that other decoders,
    // which would use the standard's default DP table, read the file right.
    EXPECT_EQ(s.options, OPT_TPDON | OPT_TPBON);
    EXPECT_EQ(s.invert, 0u);
    EXPECT_NE(s.dpTable, nullptr);
    EXPECT_NE(s.rrTable, nullptr);
    ASSERT_NE(s.coders, nullptr);
    for (uint32_t p = 0; p < 4; ++p) EXPECT_NE(s.coders[p].contexts, nullptr);
    ASSERT_NE(s.atOffset, nullptr);
    ASSERT_NE(s.tpMarks, nullptr);
    for (uint32_t x = 0; x < 18; ++x) EXPECT_EQ(s.tpMarks[x], 2) << x;
    EXPECT_NE(s.output, nullptr);
    EXPECT_EQ(s.lines, nullptr);
    EXPECT_EQ(s.lowerLines, nullptr);
    EXPECT_EQ(s.sdeTable, nullptr);
    // 4 coders' contexts, coders, atOffset, tpMarks, output.
    EXPECT_EQ(host::account().liveBlocks, 8u);
    encRelease(&s);
    EXPECT_EQ(host::account().liveBlocks, 0u);
    encRelease(&s);  // a second release frees nothing twice
    EXPECT_EQ(s.coders, nullptr);
    EXPECT_EQ(s.output, nullptr);
}

TEST_F(EncoderSetup, RefusesWhatCannotBeStored) {
    struct Case {
        const char* what;
        uint32_t width, height, bpp, layerCount;
        SizePair target;
        int32_t status;
    };
    const Case cases[] = {
        {"7 wide", 7, 100, 1, 0, {0, 0}, FLT_ERR_PARAM},
        {"7 high", 100, 7, 1, 0, {0, 0}, FLT_ERR_PARAM},
        {"1 x 1", 1, 1, 1, 0, {0, 0}, FLT_ERR_PARAM},
        {"8 x 8", 8, 8, 1, 0, {0, 0}, FLT_SUCCESS},
        {"lowest layer 7 wide", 14, 100, 1, 2, {14, 100}, FLT_ERR_PARAM},
        {"lowest layer 8 wide", 16, 100, 1, 2, {16, 100}, FLT_SUCCESS},
        {"empty", 0, 0, 1, 0, {0, 0}, FLT_ERR_PARAM},
        {"no planes", 64, 64, 0, 0, {0, 0}, FLT_ERR_PARAM},
        // Rows of 65536 bytes do not fit the 16-bit row lengths.
        {"row 65535 bytes", 524280, 8, 1, 0, {0, 0}, FLT_SUCCESS},
        {"row 65536 bytes", 524281, 8, 1, 0, {0, 0}, FLT_ERR_PARAM},
        {"8 bits, 65528 wide", 65528, 8, 8, 0, {0, 0}, FLT_SUCCESS},
        {"8 bits, 65529 wide", 65529, 8, 8, 0, {0, 0}, FLT_ERR_PARAM},
        {"32 bits, 16377 wide", 16377, 8, 32, 0, {0, 0}, FLT_ERR_PARAM},
        // The stripe count is 16-bit: 32-line stripes, 65535 or 65536 of them.
        {"65535 stripes", 8, 65535u * 32, 1, 0, {0, 0}, FLT_SUCCESS},
        {"65536 stripes", 8, 65535u * 32 + 1, 1, 0, {0, 0}, FLT_ERR_PARAM},
        // 256 layers wanted: D = 255 halvings cannot leave 8 pixels.
        {"255 halvings", 4096, 4096, 1, 256, {4096, 4096}, FLT_ERR_PARAM},
        // Wider or higher than 65535 is stored as asked (other readers).
        {"70000 wide", 70000, 8, 1, 0, {0, 0}, FLT_SUCCESS},
        {"depth 9", 64, 64, 9, 0, {0, 0}, FLT_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r(c.width, c.height, c.bpp, c.layerCount, c.target);
        EncoderState s;
        EXPECT_EQ(encSetup(&s, &r.save), c.status);
        if (c.status == FLT_SUCCESS) encRelease(&s);
        EXPECT_EQ(host::account().liveBlocks, 0u);
    }
}

TEST_F(EncoderSetup, EveryAllocationFailureFreesWhatWasTaken) {
    Request r(40, 40, 3, 2, {40, 40});
    std::size_t n = 1;
    for (;; ++n) {
        host::failAllocation(n);
        EncoderState s;
        const int32_t status = encSetup(&s, &r.save);
        host::failAllocation(0);
        if (status == FLT_SUCCESS) {
            encRelease(&s);
            break;
        }
        ASSERT_EQ(status, FLT_ERR_NOMEM) << n;
        EXPECT_EQ(host::account().liveBlocks, 0u) << n;
        EXPECT_EQ(s.coders, nullptr);
        EXPECT_EQ(s.output, nullptr);
        EXPECT_EQ(s.tpMarks, nullptr);
        EXPECT_EQ(s.atOffset, nullptr);
    }
    // coders, atOffset, tpMarks, output, and three context arrays.
    EXPECT_EQ(n, 8u);
}

std::vector<uint8_t> headerOf(uint32_t width, uint32_t height, uint32_t bpp, uint32_t layerCount,
                              SizePair target) {
    Request r(width, height, bpp, layerCount, target);
    EncoderState s;
    EXPECT_EQ(encSetup(&s, &r.save), FLT_SUCCESS);
    const std::string name = "mem:setup-header";
    s.output->handle = krnOpen(name.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE);
    EXPECT_GE(s.output->handle, 0);
    EXPECT_EQ(fltWriteHeader(&s), FLT_SUCCESS);
    krnClose(s.output->handle);
    encRelease(&s);
    std::vector<uint8_t> bytes = host::memoryFile(name);
    host::removeMemoryFile(name);
    return bytes;
}

TEST_F(EncoderSetup, HeaderFromTheState) {
    // 1001 x 803 at 2 bits, 3 layers, one halving before storing: the stored
    // top layer is 501 x 402, D = 2; 803 / 35 = 22 lines would be 176 at
    // the top, so L0 = 3.
    const std::vector<uint8_t> bih = headerOf(1001, 803, 2, 3, {501, 0});
    const std::vector<uint8_t> expected = {0, 2, 2, 0, 0, 0, 0x01, 0xF5, 0, 0, 0x01, 0x92,
                                           0, 0, 0, 3, 8, 0, 3, 0x18};
    EXPECT_EQ(bih, expected);
    EXPECT_EQ(fltCheckHeader(bih.data()), FLT_SUCCESS);

    // Wider than 65535: written as asked, refused by this module's reader.
    const std::vector<uint8_t> wide = headerOf(70000, 40, 1, 0, {0, 0});
    ASSERT_EQ(wide.size(), 20u);
    EXPECT_EQ(fltReadBe32(wide.data() + 4), 70000u);
    EXPECT_EQ(fltCheckHeader(wide.data()), FLT_ERR_FORMAT);
}

TEST_F(EncoderSetup, ShortHeaderWriteIsReported) {
    Request r(64, 64, 1, 0, {0, 0});
    EncoderState s;
    ASSERT_EQ(encSetup(&s, &r.save), FLT_SUCCESS);
    s.output->handle = krnOpen("mem:setup-short", KRN_OPEN_CREATE, KRN_MODE_WRITE);
    host::setWriteLimit(19);
    EXPECT_EQ(fltWriteHeader(&s), FLT_ERR_WRITE);
    krnClose(s.output->handle);
    encRelease(&s);
    host::removeMemoryFile("mem:setup-short");
}

}  // namespace
