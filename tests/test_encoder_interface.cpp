// The encoder through its own interface, with no kernel: lines from an
// EncLineSource, bytes to an EncOutput in memory, blocks from an
// Allocator. The file must be the one fltSave writes for the same image,
// and every failure of the source, the output or the allocator must end the
// encode with its status and nothing held.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "host/host_api.h"
#include "tests/support/codec_io.h"
#include "tests/support/nothing_held.h"

namespace {

// The lines of an image, as they lie in it, with a fault on demand.
struct ImageLines {
    const host::Image* image = nullptr;
    uint32_t length = 0;            // bytes reported per line (0: the row length)
    std::vector<uint8_t> line;      // the row, then bytes that must be ignored
    int64_t failAt = -1;            // this line index returns failStatus
    int32_t failStatus = 0;
    std::vector<uint32_t> fetched;  // indices asked for, in order

    static int32_t fetch(void* context, uint32_t index, const uint8_t** out, uint32_t* length) {
        ImageLines* s = static_cast<ImageLines*>(context);
        s->fetched.push_back(index);
        if (int64_t(index) == s->failAt) return s->failStatus;
        const std::size_t row = s->image->rowBytes();
        s->line.assign(row + 16, 0xFF);  // what follows the line is not the image's
        std::copy_n(s->image->row(index), row, s->line.begin());
        *out = s->line.data();
        *length = s->length != 0 ? s->length : uint32_t(row);
        return 1;
    }
    EncLineSource source() { return EncLineSource{&fetch, this}; }
};

struct Encoded {
    int32_t status = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> palette;   // after the encode
    std::vector<uint32_t> fetched;
    uint32_t targetWidth = 0, targetHeight = 0;
};

struct Options {
    uint32_t layerCount = 0;
    uint32_t targetWidth = 0, targetHeight = 0;
};

// encSetup, encBeginFile, encEncodeImage, encEndFile and encRelease, as a
// program that embeds the encoder runs them; the first failure is the
// status. Faults come in through `memory`, `file` and `lines`.
Encoded encode(const host::Image& image, const Options& o, codecio::TestAllocator& memory,
               codecio::MemoryOutput& file, ImageLines& lines) {
    Encoded r;
    lines.image = &image;
    EncSetupParams p{};
    p.width = image.width;
    p.height = image.height;
    p.bitsPerPixel = image.bitsPerPixel;
    p.layerCount = o.layerCount;
    p.targetWidth = o.targetWidth;
    p.targetHeight = o.targetHeight;
    p.allocator = memory.allocator();
    p.settings = encDefaultSettings();
    EncoderState state;
    r.status = encSetup(&state, &p);
    r.targetWidth = p.targetWidth;
    r.targetHeight = p.targetHeight;
    if (r.status != FLT_SUCCESS) return r;
    r.palette = image.palette.empty() ? host::defaultPalette(image.bitsPerPixel).entries : image.palette;
    r.palette.resize(image.bitsPerPixel <= 8 ? std::size_t(4) << image.bitsPerPixel : 0);
    const EncOutput output = file.output();
    r.status = encBeginFile(&state, &output, r.palette.empty() ? nullptr : r.palette.data(),
                            uint8_t(image.flagByte));
    if (r.status == FLT_SUCCESS) {
        const EncLineSource source = lines.source();
        r.status = encEncodeImage(&state, &source);
    }
    const int32_t ended = encEndFile(&state);
    if (r.status == FLT_SUCCESS) r.status = ended;
    encRelease(&state);
    r.bytes = file.bytes;
    r.fetched = lines.fetched;
    return r;
}

Encoded encode(const host::Image& image, const Options& o) {
    codecio::TestAllocator memory;
    codecio::MemoryOutput file;
    ImageLines lines;
    Encoded r = encode(image, o, memory, file, lines);
    EXPECT_EQ(memory.live(), 0u);
    return r;
}

host::Image pattern(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    host::Image im = host::makeImage(w, h, bpp);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = im.row(y);
        const bool blankRow = (y / 7) % 3 == 1;
        for (size_t b = 0; b < im.rowBytes(); ++b) row[b] = blankRow ? 0 : uint8_t(rng() & rng());
        const uint32_t bits = uint32_t((uint64_t(w) * bpp) % 8);
        if (bits) row[im.rowBytes() - 1] &= uint8_t(0xFF << (8 - bits));
    }
    return im;
}

struct Case {
    const char* name;
    uint32_t w, h, bpp;
    Options options;
    bool blackFirst;  // a 1-bit palette with black first
};

const Case kCases[] = {
    {"SingleLayer", 200, 150, 1, {0, 0, 0}, false},
    {"ThreeLayers", 160, 120, 1, {3, 160, 120}, false},
    {"ReducedOnceBlackFirst", 160, 100, 1, {1, 80, 0}, true},
    {"EightPlanesTwoLayers", 48, 40, 8, {2, 48, 40}, false},
    {"ThreePlanesReduced", 70, 50, 3, {2, 35, 25}, false},
    {"SixteenBitsNoPalette", 24, 20, 16, {0, 0, 0}, false},
    {"TargetBeyondTheImage", 64, 48, 1, {3, 5000, 7000}, true},
};

// The kernel's save of the same image is the reference.
class EncoderInterface : public testsupport::NothingHeldWithParam<Case> {};

TEST_P(EncoderInterface, WritesTheFileTheModuleWrites) {
    const Case& c = GetParam();
    host::Image im = pattern(c.w, c.h, c.bpp, c.w + c.h);
    im.flagByte = 0x5A;
    if (c.blackFirst) im.palette = {0, 0, 0, 0x11, 250, 251, 252, 0x22};
    host::SaveOptions so;
    so.layerCount = c.options.layerCount;
    so.targetSize = {c.options.targetWidth, c.options.targetHeight};
    std::vector<uint8_t> viaKernel;
    const host::SaveResult k = host::saveBytes(im, &viaKernel, so);
    ASSERT_EQ(k.status, FLT_SUCCESS);

    const Encoded e = encode(im, c.options);
    ASSERT_EQ(e.status, FLT_SUCCESS);
    EXPECT_TRUE(e.bytes == viaKernel);
    EXPECT_EQ(e.fetched, k.fetchedLines);
    EXPECT_EQ(e.targetWidth, k.targetAfter.width);
    EXPECT_EQ(e.targetHeight, k.targetAfter.height);
    ASSERT_LE(e.palette.size(), k.paletteWritten.size());
    EXPECT_TRUE(std::equal(e.palette.begin(), e.palette.end(), k.paletteWritten.begin()));
    if (c.blackFirst && c.options.layerCount != 0) {
        EXPECT_EQ(std::vector<uint8_t>(e.palette.begin(), e.palette.begin() + 8),
                  (std::vector<uint8_t>{255, 255, 255, 0x11, 0, 0, 0, 0x22}));
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, EncoderInterface, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(EncoderLineSource, AStatusOtherThanOneEndsTheEncode) {
    const host::Image im = pattern(48, 40, 1, 2);
    for (int32_t status : {0, -3, 2, int32_t(FLT_ERR_READ)}) {
        for (uint32_t layers : {0u, 3u}) {
            SCOPED_TRACE(std::to_string(status) + ", layers " + std::to_string(layers));
            codecio::TestAllocator memory;
            codecio::MemoryOutput file;
            ImageLines lines;
            lines.failAt = 20;
            lines.failStatus = status;
            const Encoded e = encode(im, {layers, 48, 40}, memory, file, lines);
            EXPECT_EQ(e.status, status);
            ASSERT_FALSE(e.fetched.empty());
            EXPECT_EQ(e.fetched.back(), 20u);  // nothing asked after the failure
            EXPECT_EQ(memory.live(), 0u);
        }
    }
}

TEST(EncoderLineSource, ShortLinesReadAsZerosAndExtraBytesAreIgnored) {
    // The source's buffer holds 0xFF after the row, and the last byte's
    // bits after the last pixel: neither may reach the file.
    host::Image im = pattern(61, 40, 1, 8);
    for (uint32_t y = 0; y < im.height; ++y) im.row(y)[im.rowBytes() - 1] |= 0x07;
    host::Image clean = im;
    host::Image cut = im;
    for (uint32_t y = 0; y < im.height; ++y) {
        clean.row(y)[im.rowBytes() - 1] &= 0xF8;
        for (size_t b = 3; b < im.rowBytes(); ++b) cut.row(y)[b] = 0;
    }
    for (uint32_t layers : {0u, 2u}) {
        SCOPED_TRACE(layers);
        const Options o{layers, 61, 40};
        const Encoded whole = encode(clean, o);
        codecio::TestAllocator memory;
        codecio::MemoryOutput file;
        ImageLines longer;
        longer.length = uint32_t(im.rowBytes()) + 16;
        EXPECT_EQ(encode(im, o, memory, file, longer).bytes, whole.bytes);
        codecio::MemoryOutput file2;
        ImageLines shorter;
        shorter.length = 3;
        EXPECT_EQ(encode(im, o, memory, file2, shorter).bytes, encode(cut, o).bytes);
        EXPECT_EQ(memory.live(), 0u);
    }
}

TEST(EncoderAllocator, EveryRefusedAllocationEndsCleanly) {
    const host::Image im = pattern(64, 64, 3, 5);
    const Options o{4, 64, 64};
    codecio::TestAllocator counting;
    codecio::MemoryOutput first;
    ImageLines lines;
    const Encoded whole = encode(im, o, counting, first, lines);
    ASSERT_EQ(whole.status, FLT_SUCCESS);
    const std::size_t n = counting.allocations();
    ASSERT_GT(n, 20u);
    for (std::size_t k = 1; k <= n; ++k) {
        codecio::TestAllocator memory;
        codecio::MemoryOutput file;
        ImageLines source;
        memory.failAt(k);
        EXPECT_EQ(encode(im, o, memory, file, source).status, FLT_ERR_NOMEM) << k;
        EXPECT_EQ(memory.live(), 0u) << k;
        if (HasFailure()) return;
    }
}

TEST(EncoderOutput, LayersAreReorderedThroughTheOutput) {
    const host::Image im = pattern(128, 96, 1, 4);
    {
        // Three layers: read back in chunks, and the file ends where the moved data end.
        codecio::TestAllocator memory;
        codecio::MemoryOutput file;
        ImageLines lines;
        ASSERT_EQ(encode(im, {3, 128, 96}, memory, file, lines).status, FLT_SUCCESS);
        EXPECT_EQ(file.truncations, 1u);
        EXPECT_EQ(file.position, int64_t(file.bytes.size()));
    }
    {
        // One layer reads nothing back and never truncates.
        codecio::TestAllocator memory;
        codecio::MemoryOutput file;
        file.readCap = 1;
        ImageLines lines;
        ASSERT_EQ(encode(im, {0, 0, 0}, memory, file, lines).status, FLT_SUCCESS);
        EXPECT_EQ(file.truncations, 0u);
    }
    {
        // Short reads while reordering are reported.
        codecio::TestAllocator memory;
        codecio::MemoryOutput file;
        file.readCap = 100;
        ImageLines lines;
        EXPECT_EQ(encode(im, {3, 128, 96}, memory, file, lines).status, FLT_ERR_READ);
        EXPECT_EQ(memory.live(), 0u);
    }
}

TEST(EncoderOutput, AShortWriteAnywhereIsReported) {
    const host::Image im = pattern(64, 48, 1, 77);
    const Options o{3, 64, 48};
    const Encoded whole = encode(im, o);
    ASSERT_EQ(whole.status, FLT_SUCCESS);
    // The reordering writes each layer above 0 twice more than the file holds.
    int64_t limit = 0;
    for (; limit < 100000; limit += limit < 400 ? 1 : 7) {
        codecio::TestAllocator memory;
        codecio::MemoryOutput file;
        file.writeLimit = limit;
        ImageLines lines;
        const Encoded e = encode(im, o, memory, file, lines);
        ASSERT_EQ(memory.live(), 0u) << limit;
        if (e.status == FLT_SUCCESS) {
            EXPECT_EQ(e.bytes, whole.bytes) << limit;
            break;
        }
        ASSERT_EQ(e.status, FLT_ERR_WRITE) << limit;
    }
    EXPECT_GT(limit, int64_t(whole.bytes.size()) + 20);
}

}  // namespace
