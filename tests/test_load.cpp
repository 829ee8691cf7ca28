// fltLoad through the host kernel: palettes, failures of every kind,
// truncated files, reduced and progressive loads, capped reads, the
// allocation cap and failing allocations.
#include <gtest/gtest.h>

#include "decoder_test_util.h"
#include "filter/entry_points.h"
#include "support/test_files.h"
#include "tests/support/nothing_held.h"

using namespace dectest;

namespace {

std::vector<uint8_t> conformance(const std::string& name) { return testfiles::fixtureBytes("conformance/" + name); }

class Load : public testsupport::NothingHeld {};

host::Image pattern(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    host::Image im = host::makeImage(w, h, bpp);
    uint32_t x = seed;
    for (uint32_t y = 0; y < h; ++y)
        for (size_t k = 0; k < im.rowBytes(); ++k) {
            x = x * 1103515245u + 12345u;
            // Mostly smooth content, some noise: every coding path is used.
            im.row(y)[k] = ((y / 8 + k) % 5 == 0) ? uint8_t(x >> 16) : uint8_t((y & 16) ? 0xF0 : 0x00);
        }
    const uint32_t tail = (w * bpp) % 8;
    if (tail)
        for (uint32_t y = 0; y < h; ++y) im.row(y)[im.rowBytes() - 1] &= uint8_t(0xFF << (8 - tail));
    return im;
}

TEST_F(Load, RefusesWhatItCannotOpenOrRead) {
    LoadRequest request{};
    BitmapRecord bitmap{};
    request.bitmap = &bitmap;
    request.lineCallback = [](uint32_t, BitmapRecord*, const uint8_t*, uint32_t, uint32_t, uint32_t,
                              uint32_t) KRN_CALL -> int32_t { return 1; };
    EXPECT_EQ(fltLoad(&request), FLT_ERR_NO_FILENAME);
    request.fileName = "mem:no-such-file";
    EXPECT_EQ(fltLoad(&request), FLT_ERR_OPEN);
    EXPECT_EQ(fltLoad(nullptr), FLT_ERR_PARAM);

    const auto good = conformance("newlen.jbg");
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t status;
    };
    const Case cases[] = {
        {"empty", {}, FLT_ERR_READ},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 19), FLT_ERR_READ},
        {"fill byte", with([](auto& b) { b[3] = 1; }), FLT_ERR_FORMAT},
        {"order 1", with([](auto& b) { b[18] = 1; }), FLT_ERR_FORMAT},
        {"DL above 0", with([](auto& b) { b[0] = 1, b[1] = 1; }), FLT_ERR_FORMAT},
        {"DPPRIV", with([](auto& b) { b[19] |= OPT_DPPRIV | OPT_DPON; }), FLT_ERR_FORMAT},
        {"VLENGTH cleared: NEWLEN refused", with([](auto& b) { b[19] &= uint8_t(~OPT_VLENGTH); }), FLT_ERR_DATA},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::loadBytes(c.bytes).status, c.status) << c.name;
        testsupport::expectNothingHeld();
    }
}

TEST_F(Load, PaletteFromTheSegmentOrTheDefaults) {
    {
        // P = 1 without a segment: white, black.
        const host::LoadResult r = host::loadBytes(conformance("newlen.jbg"));
        ASSERT_EQ(r.status, FLT_SUCCESS);
        const host::Palette* p = host::palette(r.palette);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->count, 2u);
        EXPECT_EQ(p->entries, (std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 0, 0}));
        EXPECT_EQ(r.flagByte, 0u);
        EXPECT_EQ(r.prepareFlag, 0u);
        EXPECT_EQ(r.paletteCount, 0u);
    }
    {
        // P = 8 without a segment: the kernel's default 8-bit palette.
        const host::LoadResult r = host::loadBytes(conformance("grey8-order0.jbg"));
        ASSERT_EQ(r.status, FLT_SUCCESS);
        const host::Palette* p = host::palette(r.palette);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->isDefault);
        EXPECT_EQ(p->bitsPerPixel, 8u);
    }
    {
        // With the segment: its 256 entries and flag byte.
        const auto file = conformance("grey8-two-layers.jbg");
        const host::LoadResult r = host::loadBytes(file);
        ASSERT_EQ(r.status, FLT_SUCCESS);
        EXPECT_EQ(r.paletteCount, 256u);
        EXPECT_EQ(r.flagByte, file[26]);
        const host::Palette* p = host::palette(r.palette);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->entries.size(), 1024u);
        EXPECT_EQ(std::vector<uint8_t>(p->entries.begin(), p->entries.end()),
                  std::vector<uint8_t>(file.begin() + 30, file.begin() + 30 + 1024));
    }
    {
        // A segment announcing fewer entries than 2^P: the rest are zeros.
        host::Image im = pattern(16, 8, 2, 3);
        im.palette = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
        std::vector<uint8_t> file;
        ASSERT_EQ(host::saveBytes(im, &file).status, FLT_SUCCESS);
        fltWriteBe32(&file[22], 4 * 2 + 4);  // two entries
        file.erase(file.begin() + 30 + 8, file.begin() + 30 + 16);
        const host::LoadResult r = host::loadBytes(file);
        ASSERT_EQ(r.status, FLT_SUCCESS);
        ASSERT_EQ(r.images.size(), 1u);
        EXPECT_TRUE(r.images[0].pixels == im.pixels);
        const host::Palette* p = host::palette(r.palette);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->entries, (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST_F(Load, PaletteLongerThanTheFileIsAReadError) {
    // Lc = 2 announces 65534 palette bytes.
    auto file = conformance("grey8-two-layers.jbg");
    fltWriteBe32(&file[22], 2);
    EXPECT_EQ(host::loadBytes(file).status, FLT_ERR_READ);
}

TEST_F(Load, StripeDataShorterThanASegmentHead) {
    // A one-pixel image whose stripe data are three bytes (a white pixel:
    // a zero byte of PSCD, then SDNORM). No palette segment fits before the
    // end, yet the file is whole.
    Bih b;
    b.xd = 1, b.yd = 1, b.l0 = 1;
    auto file = makeBih(b);
    file.insert(file.end(), {0x00, 0xFF, MARK_SDNORM});
    const host::LoadResult r = host::loadBytes(file);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0].pixels, std::vector<uint8_t>{0});
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].flags, LINE_FIRST | LINE_LAST | PASS_FINAL);
    const host::Palette* p = host::palette(r.palette);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 2u);
}

TEST_F(Load, TruncatedAtEveryLength) {
    for (const char* name : {"sdrst-and-comment.jbg", "two-layers-order2-lrltwo.jbg", "grey8-two-layers.jbg"}) {
        const auto file = conformance(name);
        const host::LoadResult full = host::loadBytes(file);
        ASSERT_EQ(full.status, FLT_SUCCESS);
        const size_t step = file.size() > 4000 ? 13 : 1;
        for (size_t n = 0; n < file.size(); n += step) {
            const host::LoadResult r = host::loadBytes(std::vector<uint8_t>(file.begin(), file.begin() + n));
            // The lines so far, or a clean refusal of a file too short for
            // its header or palette; never more lines than the whole file.
            EXPECT_TRUE(r.status == FLT_SUCCESS || (r.status == FLT_ERR_READ && n < 30 + 1024))
                << name << " at " << n << ": " << r.status;
            EXPECT_LE(r.lines.size(), full.lines.size()) << name << " at " << n;
            for (size_t i = 0; i < r.lines.size(); ++i)
                ASSERT_EQ(r.lines[i].index, full.lines[i].index) << name << " at " << n;
            ASSERT_EQ(host::account().liveBlocks, 0u) << name << " at " << n;
            ASSERT_EQ(host::openHandles(), 0u);
        }
    }
}

TEST_F(Load, AbortEndsTheLoadWithTheLinesBefore) {
    // sdrst-and-comment: L0 = 24; cut after the third SDE and end with ABORT.
    const auto file = conformance("sdrst-and-comment.jbg");
    const auto sdes = splitSdes(std::vector<uint8_t>(file.begin() + BIH_SIZE, file.end()));
    std::vector<uint8_t> cut(file.begin(), file.begin() + BIH_SIZE);
    for (size_t i = 0; i < 3; ++i) cut.insert(cut.end(), sdes[i].begin(), sdes[i].end());
    cut.insert(cut.end(), {0xFF, MARK_ABORT, 0x12, 0x34});
    const host::LoadResult r = host::loadBytes(cut);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.lines.size(), 72u);
}

TEST_F(Load, CallbackThatStops) {
    // newlen.jbg: 433 lines in stripes of 32. The callback answers at line
    // 40: 0 ends the load as finished, a negative status ends it with that
    // status, and a status above 1 ends only the delivery of that stripe's
    // lines (41 .. 63), the load going on with the next stripe.
    const auto file = conformance("newlen.jbg");
    struct Case {
        int32_t answer;
        int32_t status;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // line ranges delivered, [first, last]
    };
    const Case cases[] = {
        {0, FLT_SUCCESS, {{0, 40}}},
        {-42, -42, {{0, 40}}},
        {2, FLT_SUCCESS, {{0, 40}, {64, 432}}},
        {7, FLT_SUCCESS, {{0, 40}, {64, 432}}},
    };
    for (const Case& c : cases) {
        host::LoadOptions o;
        o.stopAtLine = 40, o.stopStatus = c.answer;
        const host::LoadResult r = host::loadBytes(file, o);
        EXPECT_EQ(r.status, c.status) << c.answer;
        std::vector<uint32_t> want, got;
        for (const auto& range : c.ranges)
            for (uint32_t y = range.first; y <= range.second; ++y) want.push_back(y);
        for (const auto& line : r.lines) got.push_back(line.index);
        EXPECT_EQ(got, want) << c.answer;
    }
}

TEST_F(Load, ReducedLoadGivesExactlyThatLayer) {
    // Order 0, three layers, one plane; and the same as order 3.
    const auto file = conformance("three-layers-order0.jbg");
    host::LoadOptions all;
    all.layerLimit = -1;
    const host::LoadResult progressive = host::loadBytes(file, all);
    ASSERT_EQ(progressive.images.size(), 3u);
    EXPECT_EQ(progressive.passes, (std::vector<uint32_t>{PASS_LOWEST, PASS_HIGHER, PASS_FINAL_OF_SEVERAL}));
    for (uint32_t layer = 0; layer < 3; ++layer) {
        const host::Image& want = progressive.images[layer];
        EXPECT_EQ(want.width, fltCeilHalf(901, uint8_t(2 - layer)));
        EXPECT_EQ(want.height, fltCeilHalf(433, uint8_t(2 - layer)));
        host::LoadOptions o;
        o.wantedWidth = want.width, o.wantedHeight = want.height;
        const host::LoadResult r = host::loadBytes(file, o);
        EXPECT_EQ(r.status, FLT_SUCCESS);
        ASSERT_EQ(r.images.size(), 1u) << layer;
        EXPECT_EQ(r.passes[0], PASS_FINAL);
        EXPECT_TRUE(r.images[0].pixels == want.pixels) << layer;
        ASSERT_EQ(r.lines.size(), want.height);
        for (const host::DeliveredLine& l : r.lines) EXPECT_LT(l.index, want.height);
    }
}

TEST_F(Load, RoundTripsWithCappedReads) {
    // Files of our own encoder: layered, several depths; every read capped.
    struct Case {
        uint32_t w, h, bpp, layers;
    };
    for (const Case& c : {Case{173, 91, 1, 3}, Case{64, 40, 8, 2}, Case{33, 17, 12, 0}, Case{20, 9, 3, 0}}) {
        const host::Image im = pattern(c.w, c.h, c.bpp, c.w);
        std::vector<uint8_t> file;
        host::SaveOptions so;
        so.layerCount = c.layers;
        so.targetSize = {c.w, c.h};
        ASSERT_EQ(host::saveBytes(im, &file, so).status, FLT_SUCCESS);
        for (uint32_t cap : {0u, 1u, 2u, 3u, 1023u}) {
            host::setReadCap(cap);
            const host::LoadResult r = host::loadBytes(file);
            host::setReadCap(0);
            ASSERT_EQ(r.status, FLT_SUCCESS) << c.bpp << " cap " << cap;
            ASSERT_FALSE(r.images.empty());
            EXPECT_TRUE(r.images.back().pixels == im.pixels) << c.bpp << " cap " << cap;
        }
    }
}

TEST_F(Load, OwnFilesSplitAnywhere) {
    // Small files of our encoder, fed to decFeed split at every byte and in
    // pieces of 1, 2, 3 and 1023 bytes: the same lines in the same calls.
    struct Case {
        uint32_t w, h, bpp, layers;
        int32_t layerLimit;
    };
    for (const Case& c : {Case{61, 37, 1, 3, -1}, Case{40, 24, 3, 2, 0}, Case{19, 11, 16, 0, 0}}) {
        const host::Image im = pattern(c.w, c.h, c.bpp, c.h);
        std::vector<uint8_t> file;
        host::SaveOptions so;
        so.layerCount = c.layers;
        so.targetSize = {c.w, c.h};
        ASSERT_EQ(host::saveBytes(im, &file, so).status, FLT_SUCCESS);
        const std::vector<uint8_t> header(file.begin(), file.begin() + BIH_SIZE);
        const std::vector<uint8_t> data(file.begin() + stripeDataOffset(file), file.end());
        FeedOptions base;
        base.layerLimit = c.layerLimit;
        const FeedResult whole = feed(header, data, base);
        ASSERT_EQ(whole.status, FLT_SUCCESS);
        ASSERT_GE(whole.lines.size(), size_t(c.h));
        for (uint32_t y = 0; y < c.h; ++y) {
            const auto& line = whole.lines[whole.lines.size() - c.h + y].bytes;
            ASSERT_TRUE(std::equal(line.begin(), line.begin() + im.rowBytes(), im.row(y))) << c.bpp << " line " << y;
        }
        for (uint32_t at = 1; at < data.size(); ++at) {
            FeedOptions o = base;
            o.splitAt = at;
            ASSERT_EQ(feed(header, data, o), whole) << c.bpp << " split at " << at;
        }
        for (uint32_t piece : {1u, 2u, 3u, 1023u}) {
            FeedOptions o = base;
            o.pieces = {piece};
            ASSERT_EQ(feed(header, data, o), whole) << c.bpp << " pieces of " << piece;
        }
    }
}

TEST_F(Load, DeterministicPredictionOnlyForTheLowestLayer) {
    // A layered file marked DPON: its differential layers would need the
    // standard's default table. Layer 0 is coded without DP either way, so
    // a load of the lowest layer works; a full load is refused at the
    // first differential stripe.
    const host::Image im = pattern(96, 64, 1, 5);
    std::vector<uint8_t> file;
    host::SaveOptions so;
    so.layerCount = 3;
    so.targetSize = {96, 64};
    ASSERT_EQ(host::saveBytes(im, &file, so).status, FLT_SUCCESS);
    host::LoadOptions lowest;
    lowest.wantedWidth = 24, lowest.wantedHeight = 16;
    const host::LoadResult plain = host::loadBytes(file, lowest);
    ASSERT_EQ(plain.images.size(), 1u);
    file[19] |= OPT_DPON;
    EXPECT_EQ(host::loadBytes(file).status, FLT_ERR_FORMAT);
    const host::LoadResult r = host::loadBytes(file, lowest);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_TRUE(r.images[0].pixels == plain.images[0].pixels);
}

TEST_F(Load, KeptFinalBytesBeforeEachMarker) {
    // Our own files with zero bytes kept between every stripe's coded data
    // and its marker (as an encoder that does not strip the coder's final
    // zeros writes them): the same image.
    struct Case {
        uint32_t w, h, bpp, layers;
    };
    for (const Case& c : {Case{61, 37, 1, 0}, Case{40, 24, 3, 0}, Case{64, 48, 1, 3}}) {
        const host::Image im = pattern(c.w, c.h, c.bpp, c.w);
        std::vector<uint8_t> file;
        host::SaveOptions so;
        so.layerCount = c.layers;
        so.targetSize = {c.w, c.h};
        ASSERT_EQ(host::saveBytes(im, &file, so).status, FLT_SUCCESS);
        const size_t start = stripeDataOffset(file);
        std::vector<uint8_t> kept(file.begin(), file.begin() + start);
        for (const auto& sde : splitSdes(std::vector<uint8_t>(file.begin() + start, file.end()))) {
            kept.insert(kept.end(), sde.begin(), sde.end() - 2);
            kept.insert(kept.end(), {0x00, 0x00});
            kept.insert(kept.end(), sde.end() - 2, sde.end());
        }
        const host::LoadResult r = host::loadBytes(kept);
        EXPECT_EQ(r.status, FLT_SUCCESS) << c.bpp << " " << c.layers;
        ASSERT_FALSE(r.images.empty());
        EXPECT_TRUE(r.images.back().pixels == im.pixels) << c.bpp << " " << c.layers;
    }
}

TEST_F(Load, ReaderStreamsAtTheKernelBoundary) {
    // Streams of an independent encoder beyond the old faults and the
    // header check. NEWLEN after the SDE of the new last stripe, or equal
    // to a lower layer's announced height: the final image's lines stop at
    // the new height (700), its last flagged. MX 127 and a width of 70000:
    // the module's header check refuses them as it always has.
    struct Case {
        const char* file;
        int32_t status;
        bool compareImage;  // the host's image is sized by matching heights: not for NEWLEN = a lower layer's
    };
    const Case cases[] = {
        {"newlen-after-last-stripe", FLT_SUCCESS, true},
        {"newlen-after-last-stripe-two-layers", FLT_SUCCESS, true},
        {"newlen-two-layers", FLT_SUCCESS, false},
        {"mx127-three-line", FLT_ERR_FORMAT, false},
        {"mx127-two-line", FLT_ERR_FORMAT, false},
        {"wide-70000", FLT_ERR_FORMAT, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("conformance-reader/") + c.file;
        const host::LoadResult r = host::load(testfiles::fixturePath(name + ".jbg"));
        EXPECT_EQ(r.status, c.status) << c.file;
        if (c.status != FLT_SUCCESS) {
            EXPECT_TRUE(r.lines.empty()) << c.file;
            continue;
        }
        ASSERT_EQ(r.lines.size(), 700u) << c.file;
        for (uint32_t y = 0; y < 700; ++y) ASSERT_EQ(r.lines[y].index, y) << c.file;
        EXPECT_EQ(r.lines.back().flags, uint32_t(LINE_LAST | PASS_FINAL)) << c.file;
        if (c.compareImage) {
            const host::Image want = testfiles::fixtureImage(name + ".expected.pbm");
            ASSERT_EQ(r.images.size(), 1u) << c.file;
            EXPECT_EQ(r.images[0].width, want.width) << c.file;
            EXPECT_EQ(r.images[0].height, want.height) << c.file;
            EXPECT_TRUE(r.images[0].pixels == want.pixels) << c.file;
        }
    }
}

TEST_F(Load, OwnFilesBeyondTheHeaderCheck) {
    // Our encoder writes images wider or higher than 65535 (and then L0 may
    // pass YD's third byte). The module refuses them, as its header check
    // always has; the decoder itself reads them back exactly.
    struct Case {
        uint32_t w, h, layers;
    };
    for (const Case& c : {Case{70000, 16, 0}, Case{16, 70000, 0}, Case{70001, 40, 2}}) {
        const host::Image im = pattern(c.w, c.h, 1, c.h);
        std::vector<uint8_t> file;
        host::SaveOptions so;
        so.layerCount = c.layers;
        so.targetSize = {c.w, c.h};
        ASSERT_EQ(host::saveBytes(im, &file, so).status, FLT_SUCCESS) << c.w << " x " << c.h;
        EXPECT_EQ(host::loadBytes(file).status, FLT_ERR_FORMAT) << c.w << " x " << c.h;
        const std::vector<uint8_t> header(file.begin(), file.begin() + BIH_SIZE);
        const std::vector<uint8_t> data(file.begin() + stripeDataOffset(file), file.end());
        const FeedResult r = feed(header, data);
        EXPECT_EQ(r.status, FLT_SUCCESS) << c.w << " x " << c.h;
        ASSERT_EQ(r.lines.size(), size_t(c.h)) << c.w << " x " << c.h;
        for (uint32_t y = 0; y < c.h; ++y)
            ASSERT_TRUE(std::equal(im.row(y), im.row(y) + im.rowBytes(), r.lines[y].bytes.begin()))
                << c.w << " x " << c.h << " line " << y;
    }
}

TEST_F(Load, MoreThanTheAllocationCapIsRefused) {
    // 8 planes of 65535 x 65535 in two layers: far above the cap.
    host::setAllocationCap(size_t(256) << 20);
    Bih b;
    b.d = 1, b.p = 8, b.xd = 65535, b.yd = 65535, b.l0 = 128;
    auto file = makeBih(b);
    file.insert(file.end(), {0xFF, 0x02});
    EXPECT_EQ(host::loadBytes(file).status, FLT_ERR_NOMEM);
    // A bitmap far wider than any layer: the line buffer cannot be had.
    host::LoadOptions o;
    o.wantedWidth = 0xFFFFFFF0u, o.wantedHeight = 433;  // 512 MiB per line
    EXPECT_EQ(host::loadBytes(conformance("newlen.jbg"), o).status, FLT_ERR_NOMEM);
}

}  // namespace
