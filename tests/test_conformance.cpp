// Files from an independent encoder decode exactly to the images beside
// them: through fltLoad (also with reads capped at a few bytes), fed to
// decFeed split at every byte, and after their SDEs are re-ordered into the
// other orders this decoder accepts.
#include <gtest/gtest.h>

#include "decoder_test_util.h"
#include "support/test_files.h"
#include "tests/support/nothing_held.h"

using namespace dectest;

namespace {

struct Entry {
    std::string file;
    std::string expected;
};

std::vector<Entry> manifest() {
    std::vector<Entry> entries;
    for (const auto& row : testfiles::manifestRows("conformance/MANIFEST.tsv"))
        if (row.size() >= 2) entries.push_back({row[0], row[1]});
    return entries;
}

std::string path(const std::string& name) { return testfiles::fixturePath("conformance/" + name); }
std::vector<uint8_t> bytes(const std::string& name) { return testfiles::fixtureBytes("conformance/" + name); }
host::Image expectedImage(const Entry& e) { return testfiles::fixtureImage("conformance/" + e.expected); }

class Conformance : public testsupport::NothingHeld {};

TEST_F(Conformance, ManifestListsEightFiles) { EXPECT_EQ(manifest().size(), 8u); }

TEST_F(Conformance, EveryFileLoadsExactly) {
    for (const Entry& e : manifest()) {
        const host::Image want = expectedImage(e);
        const std::string file = path(e.file);
        for (uint32_t cap : {0u, 1u, 3u, 1000u}) {
            host::setReadCap(cap);
            const host::LoadResult r = host::load(file);
            host::setReadCap(0);
            EXPECT_EQ(r.status, FLT_SUCCESS) << e.file << " cap " << cap;
            ASSERT_EQ(r.images.size(), 1u) << e.file << " cap " << cap;
            const host::Image& got = r.images.back();
            EXPECT_EQ(got.width, want.width) << e.file;
            EXPECT_EQ(got.height, want.height) << e.file;
            EXPECT_TRUE(got.pixels == want.pixels) << e.file << " cap " << cap;
            EXPECT_EQ(r.passes.back(), PASS_FINAL) << e.file;
            testsupport::expectNothingHeld();
        }
    }
}

TEST_F(Conformance, SplitAnywhereGivesTheSameLines) {
    for (const Entry& e : manifest()) {
        const auto file = bytes(e.file);
        ASSERT_GT(file.size(), BIH_SIZE) << e.file;
        const std::vector<uint8_t> header(file.begin(), file.begin() + BIH_SIZE);
        const std::vector<uint8_t> data(file.begin() + stripeDataOffset(file), file.end());
        const FeedResult whole = feed(header, data);
        ASSERT_EQ(whole.status, FLT_SUCCESS) << e.file;
        // Every split in the first 256 bytes, around every 0xFF (markers
        // and stuffing cut between their bytes), and every 509th.
        std::vector<uint32_t> splits;
        for (uint32_t at = 1; at < data.size(); ++at)
            if (at < 256 || at % 509 == 0 || data[at - 1] == 0xFF || data[at] == 0xFF) splits.push_back(at);
        for (uint32_t at : splits) {
            FeedOptions o;
            o.splitAt = at;
            ASSERT_EQ(feed(header, data, o), whole) << e.file << " split at " << at;
        }
        for (uint32_t piece : {1u, 2u, 3u, 1023u}) {
            FeedOptions o;
            o.pieces = {piece};
            ASSERT_EQ(feed(header, data, o), whole) << e.file << " pieces of " << piece;
        }
    }
}

TEST_F(Conformance, ReaderFilesDecodeExactly) {
    // Streams beyond the module's header check (MX 127 with both templates,
    // 70000 pixels wide) and NEWLEN cases, fed to the decoder itself: the
    // final image's lines are the expected image's rows, its last line
    // flagged with the height NEWLEN left, however the data are split.
    const auto rows = testfiles::manifestRows("conformance-reader/MANIFEST.tsv");
    size_t files = 0;
    for (const auto& row : rows) {
        if (row.size() < 2 || row[0] == "file") continue;
        ++files;
        const auto file = testfiles::fixtureBytes("conformance-reader/" + row[0]);
        const host::Image want = testfiles::fixtureImage("conformance-reader/" + row[1]);
        const std::vector<uint8_t> header(file.begin(), file.begin() + BIH_SIZE);
        const std::vector<uint8_t> data(file.begin() + stripeDataOffset(file), file.end());
        FeedOptions o;
        o.wantWidth = fltReadBe32(&header[4]), o.wantHeight = fltReadBe32(&header[8]);
        const FeedResult whole = feed(header, data, o);
        EXPECT_EQ(whole.status, FLT_SUCCESS) << row[0];
        ASSERT_EQ(whole.lines.size(), size_t(want.height)) << row[0];
        for (uint32_t y = 0; y < want.height; ++y) {
            const Delivered& line = whole.lines[y];
            ASSERT_EQ(line.index, y) << row[0];
            ASSERT_EQ(line.layer, uint32_t(header[1])) << row[0];
            ASSERT_TRUE(std::equal(want.row(y), want.row(y) + want.rowBytes(), line.bytes.begin())) << row[0] << " line " << y;
        }
        EXPECT_EQ(whole.lines.back().height, want.height) << row[0];
        EXPECT_EQ(whole.lines.back().flags, uint32_t(DEC_LINE_LAST) | DEC_PASS_FINAL) << row[0];
        std::vector<FeedOptions> splits;
        for (uint32_t at : {1u, 7u, 255u, 1024u, uint32_t(data.size()) - 1}) {
            splits.push_back(o);
            splits.back().splitAt = at;
        }
        for (uint32_t piece : {1u, 3u, 1023u}) {
            splits.push_back(o);
            splits.back().pieces = {piece};
        }
        for (const FeedOptions& split : splits) ASSERT_EQ(feed(header, data, split), whole) << row[0];
    }
    EXPECT_EQ(files, 6u);
}

TEST_F(Conformance, MarkerSegmentInsidePscdDoesNotDependOnTheSplit) {
    // A COMMENT or ATMOVE in the middle of a stripe's coded data ends that
    // data (the rest of the stripe comes from zero bits) whether or not a
    // piece ends between its ESC and its code.
    const auto file = bytes("sdrst-and-comment.jbg");
    const std::vector<uint8_t> header(file.begin(), file.begin() + BIH_SIZE);
    const std::vector<uint8_t> data(file.begin() + BIH_SIZE, file.end());
    const auto sdes = splitSdes(data);
    ASSERT_GT(sdes.size(), 3u);
    ASSERT_GT(sdes[2].size(), 12u);
    const std::vector<std::vector<uint8_t>> segments = {
        {0xFF, MARK_COMMENT, 0, 0, 0, 2, 'h', 'i'}, {0xFF, MARK_ATMOVE, 0, 0, 0, 9, 4, 0}};
    for (const auto& segment : segments) {
        for (size_t cut : {size_t(5), sdes[2].size() - 2}) {  // inside the PSCD; just before SDNORM
            std::vector<uint8_t> changed;
            for (size_t i = 0; i < sdes.size(); ++i) {
                auto sde = sdes[i];
                if (i == 2) sde.insert(sde.begin() + long(cut), segment.begin(), segment.end());
                changed.insert(changed.end(), sde.begin(), sde.end());
            }
            const FeedResult whole = feed(header, changed);
            for (uint32_t at = 1; at < 400; ++at) {
                FeedOptions o;
                o.splitAt = at;
                ASSERT_EQ(feed(header, changed, o), whole) << int(segment[1]) << " cut " << cut << " split " << at;
            }
        }
    }
}

TEST_F(Conformance, ReorderedFilesDecodeTheSame) {
    // Re-emitting the SDEs in another order gives a valid file of that order;
    // it must decode to the same image, at full size and at every layer.
    for (const Entry& e : manifest()) {
        const auto file = bytes(e.file);
        const uint8_t d = file[1], planes = file[2];
        if (d == 0 && planes == 1) continue;  // one SDE sequence for every order
        const host::Image want = expectedImage(e);
        const uint32_t yd = fltReadBe32(&file[8]);
        for (uint8_t order : {0, 2, 3}) {
            const auto bytes = reorderFile(file, order);
            const host::LoadResult r = host::loadBytes(bytes);
            EXPECT_EQ(r.status, FLT_SUCCESS) << e.file << " as order " << int(order);
            ASSERT_FALSE(r.images.empty()) << e.file << " as order " << int(order);
            EXPECT_TRUE(r.images.back().pixels == want.pixels) << e.file << " as order " << int(order);
            // Progressive loads: every layer, the same in every order.
            host::LoadOptions all;
            all.layerLimit = -1;
            const host::LoadResult a = host::loadBytes(bytes, all);
            const host::LoadResult b = host::loadBytes(file, all);
            EXPECT_EQ(a.status, FLT_SUCCESS);
            ASSERT_EQ(a.images.size(), size_t(d) + 1) << e.file << " as order " << int(order);
            ASSERT_EQ(b.images.size(), size_t(d) + 1) << e.file;
            for (size_t i = 0; i <= d; ++i) {
                EXPECT_TRUE(a.images[i].pixels == b.images[i].pixels) << e.file << " order " << int(order) << " layer " << i;
                EXPECT_EQ(a.passes[i], b.passes[i]);
                // A reduced load stops at that layer and gives the same image.
                host::LoadOptions reduced;
                reduced.wantedWidth = a.images[i].width;
                reduced.wantedHeight = a.images[i].height;
                const host::LoadResult c = host::loadBytes(bytes, reduced);
                EXPECT_EQ(c.status, FLT_SUCCESS);
                ASSERT_EQ(c.images.size(), 1u) << e.file << " order " << int(order) << " layer " << i;
                EXPECT_EQ(c.images[0].height, fltCeilHalf(yd, uint8_t(d - i)));
                EXPECT_TRUE(c.images[0].pixels == a.images[i].pixels) << e.file << " order " << int(order) << " layer " << i;
            }
        }
    }
}

}  // namespace
