// Encoder set-up: the layer plan, stripe height and count, the limits that
// are refused, the blocks it takes and gives back; and the beginning of the
// file (BIH, palette segment) that encBeginFile writes from the state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_layout.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "tables/jbig_tables.h"
#include "tests/support/codec_io.h"

namespace {

struct Size {
    uint32_t width, height;
};

class EncoderSetup : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(memory.live(), 0u); }

    EncSetupParams params(uint32_t width, uint32_t height, uint32_t bpp, uint32_t layerCount,
                          Size target) {
        EncSetupParams p{};
        p.width = width;
        p.height = height;
        p.bitsPerPixel = bpp;
        p.layerCount = layerCount;
        p.targetWidth = target.width;
        p.targetHeight = target.height;
        p.allocator = memory.allocator();
        p.settings = encDefaultSettings();
        return p;
    }

    codecio::TestAllocator memory;
};

TEST_F(EncoderSetup, LayerAndStripeRulesOfTheExamples) {
    struct Case {
        uint32_t width, height, layerCount;
        Size target;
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
        // Only the low byte of the layer count counts: 257 is 1.
        {1728, 2339, 257, {864, 0}, FLT_SUCCESS, 0, 1, 32, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " layers " +
                     std::to_string(c.layerCount));
        EncSetupParams p = params(c.width, c.height, 1, c.layerCount, c.target);
        EncoderState s;
        ASSERT_EQ(encSetup(&s, &p), c.status);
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
    EncoderState s;
    EncSetupParams four = params(1728, 2339, 3, 3, {432, 0});
    ASSERT_EQ(encSetup(&s, &four), FLT_SUCCESS);
    EXPECT_EQ(s.reductions, 4);  // d 2 plus 2 halvings before storing
    EXPECT_EQ(s.l0, 3u);
    encRelease(&s);
    EncSetupParams two = params(1728, 2339, 3, 1, {432, 0});
    ASSERT_EQ(encSetup(&s, &two), FLT_SUCCESS);
    EXPECT_EQ(s.reductions, 2);
    EXPECT_EQ(s.l0, 32u);
    EXPECT_EQ(s.stripes, 19u);  // 585 lines: 18 of 32 and one of 9
    encRelease(&s);
    EncSetupParams three = params(1728, 2339, 3, 4, {1728, 2339});
    ASSERT_EQ(encSetup(&s, &three), FLT_SUCCESS);
    EXPECT_EQ(s.reductions, 3);
    EXPECT_EQ(s.l0, 3u);
    encRelease(&s);
}

TEST_F(EncoderSetup, TargetIsClampedInPlace) {
    EncoderState s;
    EncSetupParams p = params(300, 200, 1, 2, {5000, 7000});
    ASSERT_EQ(encSetup(&s, &p), FLT_SUCCESS);
    EXPECT_EQ(p.targetWidth, 300u);
    EXPECT_EQ(p.targetHeight, 200u);
    EXPECT_EQ(s.reductions, 1);
    EXPECT_EQ(s.d, 1);
    encRelease(&s);
    // layerCount 0 does not look at the target.
    EncSetupParams zero = params(300, 200, 1, 0, {5000, 7000});
    ASSERT_EQ(encSetup(&s, &zero), FLT_SUCCESS);
    EXPECT_EQ(zero.targetWidth, 5000u);
    encRelease(&s);
    // Clamped before anything is refused: 20 x 20 in three layers leaves a
    // lowest layer of 5 x 5.
    EncSetupParams refused = params(20, 20, 1, 3, {500, 21});
    EXPECT_EQ(encSetup(&s, &refused), FLT_ERR_PARAM);
    EXPECT_EQ(refused.targetWidth, 20u);
    EXPECT_EQ(refused.targetHeight, 20u);
}

TEST_F(EncoderSetup, NoDeterministicPredictionAndEveryBlockGivenBackOnce) {
    EncSetupParams p = params(35, 36, 4, 0, {0, 0});
    EncoderState s;
    ASSERT_EQ(encSetup(&s, &p), FLT_SUCCESS);
    // Our reduction is not the standard's: no DP, so that other decoders,
    // which would use the standard's default DP table, read the file right.
    static_assert(!JBIG_TABLES_ARE_STANDARD, "revisit when the tables change");
    EXPECT_EQ(s.options & OPT_DPON, 0);
    // 4 coders' contexts, coders, atOffset, tpMarks, output.
    EXPECT_EQ(memory.live(), 8u);
    encRelease(&s);
    EXPECT_EQ(memory.live(), 0u);
    encRelease(&s);  // a second release frees nothing twice
    EXPECT_EQ(memory.live(), 0u);
}

TEST_F(EncoderSetup, ZeroSettingsAreTheDefault) {
    EncSetupParams withDefault = params(64, 48, 1, 3, {64, 48});
    EncSetupParams zeroed = withDefault;
    zeroed.settings = EncSettings{};
    EncoderState a;
    EncoderState b;
    ASSERT_EQ(encSetup(&a, &withDefault), FLT_SUCCESS);
    ASSERT_EQ(encSetup(&b, &zeroed), FLT_SUCCESS);
    EXPECT_EQ(a.options, b.options);
    EXPECT_EQ(a.l0, b.l0);
    EXPECT_EQ(a.mx, b.mx);
    EXPECT_EQ(a.order, b.order);
    encRelease(&a);
    encRelease(&b);
}

TEST_F(EncoderSetup, RefusesWhatCannotBeStored) {
    struct Case {
        const char* what;
        uint32_t width, height, bpp, layerCount;
        Size target;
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
        EncSetupParams p = params(c.width, c.height, c.bpp, c.layerCount, c.target);
        EncoderState s;
        EXPECT_EQ(encSetup(&s, &p), c.status);
        if (c.status == FLT_SUCCESS) encRelease(&s);
        EXPECT_EQ(memory.live(), 0u);
    }
    EncoderState s;
    EXPECT_EQ(encSetup(&s, nullptr), FLT_ERR_PARAM);
    EncSetupParams noAllocator = params(64, 64, 1, 0, {0, 0});
    noAllocator.allocator.allocate = nullptr;
    EXPECT_EQ(encSetup(&s, &noAllocator), FLT_ERR_PARAM);
    encRelease(&s);  // after a refused set-up: nothing to free
}

TEST_F(EncoderSetup, EveryAllocationFailureFreesWhatWasTaken) {
    EncSetupParams p = params(40, 40, 3, 2, {40, 40});
    EncoderState s;
    ASSERT_EQ(encSetup(&s, &p), FLT_SUCCESS);
    encRelease(&s);
    // coders, atOffset, tpMarks, the output record, then three context
    // arrays: the order and sizes every kernel has seen.
    const std::vector<uint32_t> sizes = {uint32_t(3 * sizeof(ArithEncoder)), 3, 20,
                                         uint32_t(sizeof(OutputBuffer)), 4096, 4096, 4096};
    EXPECT_EQ(memory.sizes(), sizes);
    for (std::size_t n = 1; n <= sizes.size(); ++n) {
        memory.failAt(n);
        EXPECT_EQ(encSetup(&s, &p), FLT_ERR_NOMEM) << n;
        EXPECT_EQ(memory.live(), 0u) << n;
        EXPECT_EQ(s.coders, nullptr);
        EXPECT_EQ(s.output, nullptr);
        EXPECT_EQ(s.tpMarks, nullptr);
        EXPECT_EQ(s.atOffset, nullptr);
    }
    memory.failAt(0);
}

// ---- The beginning of the file ---------------------------------------------

class BeginFile : public EncoderSetup {
protected:
    // Set-up and encBeginFile into `file`; the state stays for the test.
    int32_t begin(uint32_t width, uint32_t height, uint32_t bpp, uint32_t layerCount, Size target,
                  uint8_t* palette, uint8_t flag = 0) {
        EncSetupParams p = params(width, height, bpp, layerCount, target);
        EXPECT_EQ(encSetup(&state, &p), FLT_SUCCESS);
        set = true;
        const EncOutput output = file.output();
        return encBeginFile(&state, &output, palette, flag);
    }
    void TearDown() override {
        if (set) encRelease(&state);
        EncoderSetup::TearDown();
    }
    codecio::MemoryOutput file;
    EncoderState state{};
    bool set = false;
};

TEST_F(BeginFile, HeaderFromTheState) {
    // 1001 x 803 at 16 bits (no palette), 3 layers, one halving before
    // storing: the stored top layer is 501 x 402, D = 2; 803 / 35 = 22 lines
    // would be 176 at the top, so L0 = 3.
    ASSERT_EQ(begin(1001, 803, 16, 3, {501, 0}, nullptr), FLT_SUCCESS);
    const std::vector<uint8_t> expected = {0, 2, 16, 0, 0, 0, 0x01, 0xF5, 0, 0, 0x01, 0x92,
                                           0, 0, 0, 3, 8, 0, 3, 0x18};
    EXPECT_EQ(file.bytes, expected);
    EXPECT_EQ(fltCheckHeader(file.bytes.data()), FLT_SUCCESS);
    EXPECT_EQ(encEndFile(&state), FLT_SUCCESS);
    EXPECT_EQ(file.bytes, expected);
}

TEST_F(BeginFile, WiderThanTheReaderTakes) {
    // Written as asked, refused by this module's reader.
    uint8_t palette[8] = {};
    ASSERT_EQ(begin(70000, 40, 1, 0, {0, 0}, palette), FLT_SUCCESS);
    ASSERT_EQ(file.bytes.size(), 38u);
    EXPECT_EQ(fltReadBe32(file.bytes.data() + 4), 70000u);
    EXPECT_EQ(fltCheckHeader(file.bytes.data()), FLT_ERR_FORMAT);
}

TEST_F(BeginFile, PaletteSegmentFollowsTheHeader) {
    // 2 bits: four entries, Lc = 4 * (4 + 1), the flag byte, "JBG".
    std::vector<uint8_t> palette(16);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(3 * i + 1);
    const std::vector<uint8_t> kept = palette;
    ASSERT_EQ(begin(64, 64, 2, 2, {64, 64}, palette.data(), 0xA5), FLT_SUCCESS);
    ASSERT_EQ(file.bytes.size(), 20u + 10u + 16u);
    const std::vector<uint8_t> head(file.bytes.begin() + 20, file.bytes.begin() + 30);
    EXPECT_EQ(head, (std::vector<uint8_t>{0xFF, 0x07, 0, 0, 0, 20, 0xA5, 'J', 'B', 'G'}));
    EXPECT_EQ(std::vector<uint8_t>(file.bytes.begin() + 30, file.bytes.end()), kept);
    EXPECT_EQ(palette, kept);  // only a 1-bit palette is ever rewritten
    EXPECT_EQ(state.invert, 0u);
}

TEST_F(BeginFile, DarkFirstColourOfAReducedImageIsSwapped) {
    struct Case {
        const char* what;
        uint32_t bpp, layerCount;
        uint8_t grey;
        bool swapped;
    };
    const Case cases[] = {
        {"layered, black first", 1, 2, 0, true},
        {"layered, averages 126", 1, 3, 126, true},
        {"layered, averages 127", 1, 3, 127, false},
        {"one layer at full size", 1, 0, 0, false},
        // Only the low byte of the depth makes P, the test looks at all of it.
        {"depth 257: one plane, not one bit", 257, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> palette = {c.grey, c.grey, c.grey, 0x11, 250, 251, 252, 0x22};
        ASSERT_EQ(begin(48, 40, c.bpp, c.layerCount, {48, 40}, palette.data()), FLT_SUCCESS);
        const std::vector<uint8_t> swapped = {255, 255, 255, 0x11, 0, 0, 0, 0x22};
        const std::vector<uint8_t> original = {c.grey, c.grey, c.grey, 0x11, 250, 251, 252, 0x22};
        EXPECT_EQ(palette, c.swapped ? swapped : original);
        EXPECT_EQ(std::vector<uint8_t>(file.bytes.begin() + 30, file.bytes.end()), palette);
        EXPECT_EQ(state.invert, c.swapped ? 1u : 0u);
        encRelease(&state);
        set = false;
        file = codecio::MemoryOutput{};
    }
}

TEST_F(BeginFile, MissingPaletteIsRefusedAfterItsHead) {
    EXPECT_EQ(begin(64, 64, 1, 0, {0, 0}, nullptr), FLT_ERR_PARAM);
    EXPECT_EQ(file.bytes.size(), 30u);
    // The block stays for encEndFile, which writes nothing more: the set-up's
    // five blocks for one plane, and the output block.
    EXPECT_EQ(memory.live(), 6u);
    EXPECT_EQ(encEndFile(&state), FLT_SUCCESS);
    EXPECT_EQ(memory.live(), 5u);
    EXPECT_EQ(file.bytes.size(), 30u);
}

TEST_F(BeginFile, ShortWritesAreReported) {
    // Every write of the header and the palette segment is checked.
    for (int64_t limit : {0, 19, 20, 29, 30, 37}) {
        SCOPED_TRACE(limit);
        file.writeLimit = limit;
        std::vector<uint8_t> palette(8, 0x80);
        EXPECT_EQ(begin(64, 64, 1, 0, {0, 0}, palette.data()), FLT_ERR_WRITE);
        EXPECT_EQ(int64_t(file.bytes.size()), limit);
        EXPECT_EQ(encEndFile(&state), FLT_SUCCESS);
        encRelease(&state);
        set = false;
        file = codecio::MemoryOutput{};
    }
}

TEST_F(BeginFile, RefusedOutputBlock) {
    EncSetupParams p = params(64, 64, 1, 0, {0, 0});
    ASSERT_EQ(encSetup(&state, &p), FLT_SUCCESS);
    set = true;
    const EncOutput output = file.output();
    memory.failAt(1);
    uint8_t palette[8] = {};
    EXPECT_EQ(encBeginFile(&state, &output, palette, 0), FLT_ERR_NOMEM);
    EXPECT_TRUE(file.bytes.empty());
    EXPECT_EQ(encEndFile(&state), FLT_SUCCESS);
    EXPECT_EQ(file.writeCalls, 0u);
    // An output without all four functions is refused before anything.
    EncOutput partial = output;
    partial.truncate = nullptr;
    EXPECT_EQ(encBeginFile(&state, &partial, palette, 0), FLT_ERR_PARAM);
    EXPECT_EQ(memory.sizes().back(), OUT_BLOCK_SIZE);  // nothing asked after the refusal
}

TEST_F(BeginFile, ReleaseGivesBackABlockThatEndFileDidNotWrite) {
    std::vector<uint8_t> palette(8, 0);
    ASSERT_EQ(begin(64, 64, 1, 0, {0, 0}, palette.data()), FLT_SUCCESS);
    ASSERT_EQ(outPutByte(state.output, 0x42), FLT_SUCCESS);
    encRelease(&state);
    set = false;
    EXPECT_EQ(file.bytes.size(), 38u);  // the held byte is not written
}

}  // namespace
