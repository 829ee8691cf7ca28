// The library API (jbigcodec/jbigcodec.h): reading, decoding at full size,
// at a wanted size, progressively and in pieces; what a truncated, aborted,
// foreign or oversized file gives; encoding with the module's exact bytes;
// allocators and limits; threads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_api.h"
#include "jbigcodec/jbigcodec.h"
#include "tests/support/test_files.h"

namespace {

using jbigcodec::DecodeOptions;
using jbigcodec::DecodeResult;

// The pixel bytes are taken over unchanged, so the comparisons made with the result hold only
// while both image types lay out their rows alike.
jbigcodec::Image toLibrary(const host::Image& h) {
    jbigcodec::Image image;
    image.width = h.width;
    image.height = h.height;
    image.bitsPerPixel = h.bitsPerPixel;
    image.pixels = h.pixels;
    return image;
}

// A small 1-bit picture with structure in every stripe.
jbigcodec::Image picture(uint32_t width, uint32_t height) {
    // The loops only set bits, so the picture relies on makeImage handing back cleared pixels.
    jbigcodec::Image image = jbigcodec::makeImage(width, height, 1);
    // Bits run from the high end of each byte: x = 10 falls in byte 1 under mask 0x80 >> 2 = 0x20.
    // Squares of 16 pixels alternate between solid black and a sloping pattern. In row 0, x = 16
    // is black since 112 % 11 = 2, and x = 17 is white since 119 % 11 = 9.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if ((x * 7 + y * 3) % 11 < 3 || (x / 16 + y / 16) % 2 == 0)
                image.row(y)[x / 8] |= uint8_t(0x80u >> (x % 8));
    return image;
}

// A failed encode is recorded but does not end the calling test: gtest's ASSERT macros return
// without a value and so cannot be used in a function that returns a vector. The caller then goes
// on with whatever bytes there are.
std::vector<uint8_t> encoded(const jbigcodec::Image& image, uint32_t layers = 0) {
    std::vector<uint8_t> file;
    jbigcodec::EncodeOptions options;
    options.layers = layers;
    const jbigcodec::Status s = jbigcodec::encode(image, &file, options);
    EXPECT_TRUE(s) << s.message;
    return file;
}

TEST(Library, DecodesEveryConformanceFile) {
    // Each manifest row names a stream and then the picture it must decode to, both relative to
    // the conformance directory, so a new row adds a case without a change here.
    for (const auto& row : testfiles::manifestRows("conformance/MANIFEST.tsv")) {
        const std::string jbg = row[0];
        const std::string expected = row[1];
        SCOPED_TRACE(jbg);
        const host::Image want = testfiles::fixtureImage("conformance/" + expected);
        const std::vector<uint8_t> bytes = testfiles::fixtureBytes("conformance/" + jbg);
        const DecodeResult r = jbigcodec::decode(bytes.data(), bytes.size());
        // These two checks are fatal because the lines below dereference the image; a failure here
        // ends the whole loop, and SCOPED_TRACE names the file it happened on.
        ASSERT_TRUE(r.status) << r.status.message;
        ASSERT_NE(r.image(), nullptr);
        EXPECT_EQ(r.image()->width, want.width);
        EXPECT_EQ(r.image()->height, want.height);
        EXPECT_EQ(r.image()->pixels, want.pixels);
        EXPECT_TRUE(r.images.back().complete);
    }
}

// Valid streams the module's header check refuses (MX 127, 70000 wide) and
// NEWLEN cases: every layer follows the new height, wherever NEWLEN stands.
TEST(Library, ReadsWhatTheModulesHeaderCheckRefuses) {
    for (const auto& row : testfiles::manifestRows("conformance-reader/MANIFEST.tsv")) {
        const std::string jbg = row[0];
        SCOPED_TRACE(jbg);
        const host::Image want = testfiles::fixtureImage("conformance-reader/" + row[1]);
        const std::vector<uint8_t> bytes = testfiles::fixtureBytes("conformance-reader/" + jbg);
        // Progressive decoding delivers the lower layers as well, which the size checks further
        // down need.
        DecodeOptions progressive;
        progressive.progressive = true;
        const DecodeResult r = jbigcodec::decode(bytes.data(), bytes.size(), progressive);
        ASSERT_TRUE(r.status) << r.status.message;
        // The height reported after decoding must be the final one, which for a NEWLEN file is the
        // height that segment sets.
        EXPECT_EQ(r.info.header.height, want.height);
        const jbigcodec::Image& top = *r.image();
        EXPECT_EQ(top.width, want.width);
        EXPECT_EQ(top.height, want.height);
        EXPECT_EQ(top.pixels, want.pixels);
        // Each lower layer is the new height halved, rounded up.
        for (const jbigcodec::DecodedImage& d : r.images) {
            // The number of halvings between this layer and the full picture. With one halving, a
            // width of 75 gives (75 + 1) >> 1 = 38; with none, the formula gives the full size
            // itself.
            const uint32_t down = r.info.header.highestLayer - d.layer;
            EXPECT_EQ(d.image.width, (want.width + (1u << down) - 1) >> down) << "layer " << d.layer;
            EXPECT_EQ(d.image.height, (want.height + (1u << down) - 1) >> down) << "layer " << d.layer;
            EXPECT_TRUE(d.complete) << "layer " << d.layer;
        }
        // readInfo must succeed on these files too: that the module would refuse a file is
        // reported as a finding in the info, not as a failed call.
        jbigcodec::FileInfo info;
        ASSERT_TRUE(jbigcodec::readInfo(bytes.data(), bytes.size(), &info));
        // The module refuses MX above 32, widths above 65535, and a file
        // that ends with its NEWLEN segment rather than a stripe.
        const std::map<std::string, bool> moduleReads = {
            {"newlen-two-layers.jbg", true},  {"newlen-after-last-stripe.jbg", false},
            {"newlen-after-last-stripe-two-layers.jbg", true}, {"mx127-three-line.jbg", false},
            {"mx127-two-line.jbg", false},    {"wide-70000.jbg", false}};
        // Makes a manifest file without an entry in the map fail with a plain message; without
        // this check, at() below would throw.
        ASSERT_EQ(moduleReads.count(jbg), 1u);
        EXPECT_EQ(info.moduleReadable, moduleReads.at(jbg)) << info.moduleRefusal;
    }
}

TEST(Library, ImagesWiderThanTheModuleReadsRoundTrip) {
    // The width is above 65535, while 16 rows keep the picture small: 8750 bytes a row, 140000 in
    // all.
    const jbigcodec::Image wide = picture(70000, 16);
    const std::vector<uint8_t> file = encoded(wide);
    const DecodeResult r = jbigcodec::decode(file.data(), file.size());
    ASSERT_TRUE(r.status) << r.status.message;
    EXPECT_EQ(r.image()->pixels, wide.pixels);
    jbigcodec::FileInfo info;
    ASSERT_TRUE(jbigcodec::readInfo(file.data(), file.size(), &info));
    // The library both wrote and read this file, so the verdict concerns the module alone, and the
    // refusal has to name the width as its reason.
    EXPECT_FALSE(info.moduleReadable);
    EXPECT_NE(info.moduleRefusal.find("wider than 65535"), std::string::npos) << info.moduleRefusal;
}

// The library writes the module's files byte for byte, and reads them back.
TEST(Library, EncodesTheModulesBytesAndReadsThemBack) {
    for (const char* name : {"fax-gnucobol-p060_std.pbm", "mb-grey8-camera_512.pgm", "syn_checker1_1024.pbm"}) {
        const host::Image source = testfiles::fixtureImage(std::string("corpus/") + name);
        for (uint32_t layers : {0u, 3u}) {
            SCOPED_TRACE(std::string(name) + ", layers " + std::to_string(layers));
            host::SaveOptions hs;
            hs.layerCount = layers;
            // The target is the source's own size, so that both encoders are asked for the same
            // picture; otherwise the bytes could not be compared.
            hs.targetSize = {source.width, source.height};
            std::vector<uint8_t> module;
            // The host call reports success as status 1, unlike the library's Status, which is
            // tested as a boolean.
            ASSERT_EQ(host::saveBytes(source, &module, hs).status, 1);
            const std::vector<uint8_t> library = encoded(toLibrary(source), layers);
            // Since the bytes must be equal, the decode that follows checks the module's file as
            // much as the library's.
            EXPECT_EQ(library, module);
            const DecodeResult r = jbigcodec::decode(library.data(), library.size());
            ASSERT_TRUE(r.status) << r.status.message;
            EXPECT_EQ(r.image()->pixels, source.pixels);
        }
    }
}

TEST(Library, AnySplitOfTheInputDecodesTheSame) {
    const jbigcodec::Image image = picture(150, 90);
    const std::vector<uint8_t> file = encoded(image, 2);
    // Pieces of one byte split every marker and header field. Pieces of seven end at bytes 14 and
    // 21, so one of them straddles the end of the 20-byte header.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1000)}) {
        SCOPED_TRACE(piece);
        jbigcodec::Decoder decoder;
        // The last piece is shortened to what is left: 10 bytes in pieces of 7 would go in as 7
        // and 3. Without the min, feed would read past the end of the vector.
        for (std::size_t at = 0; at < file.size(); at += piece)
            ASSERT_TRUE(decoder.feed(file.data() + at, std::min(piece, file.size() - at)));
        // finish comes after the last feed, since only the caller knows that no more bytes will
        // follow; the result is read after that.
        ASSERT_TRUE(decoder.finish());
        EXPECT_TRUE(decoder.done());
        EXPECT_EQ(decoder.result().image()->pixels, image.pixels);
    }
}

TEST(Library, TruncatedAbortedAndForeignFilesAreFailures) {
    const jbigcodec::Image image = picture(120, 100);
    const std::vector<uint8_t> file = encoded(image);

    // Cut inside the stripe data: a failure with the lines so far.
    const DecodeResult cut = jbigcodec::decode(file.data(), file.size() / 2);
    // The message is matched in two parts because the number of the last line decoded depends on
    // how the data was coded; only the total of 100 is fixed.
    EXPECT_EQ(cut.status.code, jbigcodec::ERR_TRUNCATED);
    EXPECT_NE(cut.status.message.find("the file ends after line "), std::string::npos) << cut.status.message;
    EXPECT_NE(cut.status.message.find(" of 100"), std::string::npos) << cut.status.message;
    // A truncated file still yields an image next to the failing status, so callers must look at
    // the status or the complete flag and not just at whether there is an image.
    ASSERT_NE(cut.image(), nullptr);
    EXPECT_FALSE(cut.images.back().complete);

    // An ABORT marker after the first stripe.
    std::vector<uint8_t> aborted(file.begin(), file.end());
    // The search starts behind the 20-byte header, so header bytes cannot be mistaken for the FF
    // 02 that ends a stripe. If the marker stands at byte 50, the copy is cut to 52 bytes and FF
    // 04 makes it 54.
    std::size_t firstEnd = 20;
    while (firstEnd + 1 < aborted.size() && !(aborted[firstEnd] == 0xFF && aborted[firstEnd + 1] == 0x02)) ++firstEnd;
    aborted.resize(firstEnd + 2);
    aborted.push_back(0xFF);
    aborted.push_back(0x04);
    EXPECT_EQ(jbigcodec::decode(aborted.data(), aborted.size()).status.code, jbigcodec::ERR_ABORTED);

    // Each case pairs the bytes with the error code and with a fragment the message must contain,
    // so that a refusal for the wrong reason also fails the test.
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t code;
        const char* words;
    };
    // Exactly the header and nothing behind it: long enough to pass the length check, so the
    // changed byte 18 has to be what is refused.
    std::vector<uint8_t> badOrder(file.begin(), file.begin() + 20);
    badOrder[18] = 0x30;
    const std::vector<Case> cases = {
        {{}, jbigcodec::ERR_FORMAT, "empty"},
        {{0, 0, 1, 0, 0}, jbigcodec::ERR_FORMAT, "5 bytes are too few for the 20-byte header"},
        {std::vector<uint8_t>(40, 'x'), jbigcodec::ERR_FORMAT, "not a JBIG file"},
        {badOrder, jbigcodec::ERR_FORMAT, "order byte"},
    };
    for (const Case& c : cases) {
        // For the empty case data() may be a null pointer; decode must then go by the size of zero
        // and report an empty file.
        const DecodeResult r = jbigcodec::decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.status.code, c.code) << c.words;
        EXPECT_NE(r.status.message.find(c.words), std::string::npos) << r.status.message;
    }
}

TEST(Library, DeterministicPredictionInLayersOnlyForTheLowestLayer) {
    // Three layers give 24x16, 48x32 and 96x64.
    std::vector<uint8_t> file = encoded(picture(96, 64), 3);
    // The bit is set in the finished file's options byte, so the coded data behind it stays as the
    // encoder wrote it.
    file[19] |= 0x04;  // DPON, with our own reduction table
    const DecodeResult full = jbigcodec::decode(file.data(), file.size());
    EXPECT_EQ(full.status.code, jbigcodec::ERR_FORMAT);
    EXPECT_NE(full.status.message.find("DPON"), std::string::npos) << full.status.message;
    DecodeOptions lowest;
    // 24x16 is exactly the lowest layer. Deterministic prediction works from the layer below, and
    // this one has none, so the bit that makes the full decode fail does not matter here.
    lowest.wantedWidth = 24;
    lowest.wantedHeight = 16;
    const DecodeResult low = jbigcodec::decode(file.data(), file.size(), lowest);
    ASSERT_TRUE(low.status) << low.status.message;
    EXPECT_EQ(low.images.back().layer, 0u);
}

TEST(Library, LimitsStopAHugeAnnouncedImageBeforeDecoding) {
    // 32 bytes announcing 65535 x 65535.
    const std::vector<uint8_t> bomb = {0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0x80,
                                       8, 0, 3, 0x1C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x02};
    // No limits are passed, so the defaults must refuse the size. At one bit per pixel the picture
    // would take 8192 x 65535 bytes, about 537 million. Getting ERR_LIMIT and not ERR_TRUNCATED
    // shows that the size is judged before the missing data is noticed.
    const DecodeResult r = jbigcodec::decode(bomb.data(), bomb.size());
    EXPECT_EQ(r.status.code, jbigcodec::ERR_LIMIT);
    EXPECT_NE(r.status.message.find("65535x65535"), std::string::npos) << r.status.message;

    // The memory limit: a layered file needs whole layers in memory.
    const std::vector<uint8_t> file = encoded(picture(400, 300), 2);
    DecodeOptions tight;
    // The full layer alone needs 50 bytes x 300 rows = 15000 bytes, well above this limit.
    tight.limits.maxMemory = 4096;
    const DecodeResult small = jbigcodec::decode(file.data(), file.size(), tight);
    EXPECT_EQ(small.status.code, jbigcodec::ERR_LIMIT);
    EXPECT_NE(small.status.message.find("memory limit"), std::string::npos) << small.status.message;
    DecodeOptions planes;
    // A limit of zero must not mean that no plane is allowed: the file has one plane and still
    // decodes.
    planes.limits.maxPlanes = 0;
    EXPECT_TRUE(jbigcodec::decode(file.data(), file.size(), planes).status);
}

TEST(Library, ProgressiveAndWantedSizeFollowTheLayers) {
    const jbigcodec::Image image = picture(200, 160);
    const std::vector<uint8_t> file = encoded(image, 3);  // 50x40, 100x80, 200x160

    DecodeOptions progressive;
    progressive.progressive = true;
    const DecodeResult all = jbigcodec::decode(file.data(), file.size(), progressive);
    ASSERT_TRUE(all.status) << all.status.message;
    ASSERT_EQ(all.images.size(), 3u);
    // Images arrive from the lowest layer up. For i = 0 the shift is 2, giving 50x40; for i = 2 it
    // is 0, giving the full 200x160.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all.images[i].layer, i);
        EXPECT_EQ(all.images[i].image.width, 200u >> (2 - i));
        EXPECT_EQ(all.images[i].image.height, 160u >> (2 - i));
        EXPECT_TRUE(all.images[i].complete);
    }
    EXPECT_EQ(all.images[2].image.pixels, image.pixels);

    DecodeOptions half;
    // The wanted size matches the middle layer exactly, so that layer must be the single image
    // returned, without the lowest one it is built on.
    half.wantedWidth = 100;
    half.wantedHeight = 80;
    const DecodeResult mid = jbigcodec::decode(file.data(), file.size(), half);
    ASSERT_TRUE(mid.status) << mid.status.message;
    ASSERT_EQ(mid.images.size(), 1u);
    EXPECT_EQ(mid.images[0].layer, 1u);
    EXPECT_EQ(mid.images[0].image.width, 100u);
    // Stopping at a layer must give the same pixels as passing through it on the way to the full
    // size.
    EXPECT_EQ(mid.images[0].image.pixels, all.images[1].image.pixels);

    // A file cut after the lower layers: the wanted layer decides.
    std::size_t cutAt = file.size() - 8;
    // Progressive decoding runs up to the highest layer, so the eight missing bytes fail the call
    // even where lower layers were finished.
    const DecodeResult cut = jbigcodec::decode(file.data(), cutAt, progressive);
    EXPECT_EQ(cut.status.code, jbigcodec::ERR_TRUNCATED);
}

TEST(Library, InfoReadsTheHeaderPaletteAndLayers) {
    jbigcodec::Image grey = jbigcodec::makeImage(64, 48, 2);
    jbigcodec::EncodeOptions options;
    options.layers = 2;
    // Two bits per pixel make four colours, at four bytes an entry, hence 16 values. They are all
    // told apart except for the fourth byte of each, so a shifted or swapped entry would show.
    options.palette.entries = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
    options.palette.flagByte = 0x5A;
    std::vector<uint8_t> file;
    ASSERT_TRUE(jbigcodec::encode(grey, &file, options));
    jbigcodec::FileInfo info;
    ASSERT_TRUE(jbigcodec::readInfo(file.data(), file.size(), &info));
    EXPECT_EQ(info.header.width, 64u);
    EXPECT_EQ(info.header.height, 48u);
    EXPECT_EQ(info.header.bitsPerPixel, 2u);
    ASSERT_EQ(info.layers.size(), 2u);
    // Layers are listed from the lowest up, so index 0 is the halved one: 64 / 2 = 32.
    EXPECT_EQ(info.layers[0].width, 32u);
    EXPECT_TRUE(info.palette.stored);
    EXPECT_EQ(info.palette.entries, options.palette.entries);
    EXPECT_EQ(info.palette.flagByte, 0x5A);
    EXPECT_TRUE(info.moduleReadable);
    EXPECT_TRUE(info.endsWithStripe);

    // One stray byte is enough: the file no longer ends with the marker of its last stripe. The
    // same info object is passed again, so readInfo has to replace what the first call left in it.
    file.push_back(0);
    ASSERT_TRUE(jbigcodec::readInfo(file.data(), file.size(), &info));
    EXPECT_FALSE(info.endsWithStripe);
    EXPECT_FALSE(info.moduleReadable);
    EXPECT_NE(info.endNote.find("last bytes"), std::string::npos) << info.endNote;
    // The decoder does not mind the byte after the last stripe.
    EXPECT_TRUE(jbigcodec::decode(file.data(), file.size()).status);
}

TEST(Library, PlannedLayersExplainWhatCannotBeMet) {
    jbigcodec::Status s;
    jbigcodec::EncodeOptions three;
    three.layers = 3;
    EXPECT_EQ(jbigcodec::plannedLayers(200, 160, 1, three, &s).size(), 3u);
    EXPECT_TRUE(s);

    jbigcodec::EncodeOptions one;
    one.layers = 1;
    // With a single layer the picture is itself the lowest layer, so the 8x8 minimum applies to it
    // directly. A refusal is an empty list plus the reason in the status.
    EXPECT_TRUE(jbigcodec::plannedLayers(6, 6, 1, one, &s).empty());
    EXPECT_EQ(s.message, "6x6 is too small: the lowest layer must be at least 8x8");

    jbigcodec::EncodeOptions ten;
    ten.layers = 10;
    // The 8x8 minimum allows nine layers: eight halvings of 2550x3300 leave 10x13, while a ninth
    // would leave 5x7.
    EXPECT_TRUE(jbigcodec::plannedLayers(2550, 3300, 1, ten, &s).empty());
    EXPECT_NE(s.message.find("at most 9"), std::string::npos) << s.message;
    std::vector<uint8_t> file;
    // encode refuses the same request and must not leave a partial file in the output.
    EXPECT_EQ(jbigcodec::encode(jbigcodec::makeImage(6, 6, 1), &file, one).code, jbigcodec::ERR_PARAM);
    EXPECT_TRUE(file.empty());
}

// The layers planned are those an encode with the same options writes,
// whatever the settings: with bestSettings (the template chosen per image)
// as with the defaults; out-of-range settings are refused as encode refuses them.
TEST(Library, PlannedLayersFollowTheSettings) {
    jbigcodec::EncodeOptions options;
    options.layers = 3;
    options.settings = jbigcodec::bestSettings();
    jbigcodec::Status s;
    // Only the dimensions and options go in, no pixels, so the plan must not depend on anything
    // the encoder decides from the picture itself.
    const std::vector<jbigcodec::LayerSize> planned = jbigcodec::plannedLayers(200, 160, 1, options, &s);
    ASSERT_TRUE(s) << s.message;
    std::vector<uint8_t> file;
    ASSERT_TRUE(jbigcodec::encode(jbigcodec::makeImage(200, 160, 1), &file, options));
    jbigcodec::FileInfo info;
    ASSERT_TRUE(jbigcodec::readInfo(file.data(), file.size(), &info));
    // Fatal because the loop indexes both lists by the length of the first.
    ASSERT_EQ(planned.size(), info.layers.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(planned[i].width, info.layers[i].width) << "layer " << i;
        EXPECT_EQ(planned[i].height, info.layers[i].height) << "layer " << i;
    }

    // One past the largest offset accepted, 32.
    options.settings.maxAtOffset = 33;
    EXPECT_TRUE(jbigcodec::plannedLayers(200, 160, 1, options, &s).empty());
    EXPECT_EQ(s.code, jbigcodec::ERR_PARAM);
    // Comparing the two messages, and not a fixed text, keeps both entry points giving the same
    // reason.
    EXPECT_EQ(s.message, jbigcodec::encode(jbigcodec::makeImage(200, 160, 1), &file, options).message);
}

// bestSettings: every corpus picture reads back exactly, at one layer and
// at three; the single-layer file is never larger than the module's (by
// more than a stripe's flush here and there), the choices reported are
// those in the header, and a line source gives the same file as an image.
TEST(Library, BestSettingsReadBackAndAreNoLargerThanTheModulesFiles) {
    for (const char* name : {"fax-gnucobol-p060_std.pbm", "crc-p026_300dpi.pbm", "ht-ladybird_fs.pbm",
                             "la-ps-schematic_300dpi.pbm", "mb-grey8-camera_512.pgm"}) {
        const jbigcodec::Image image = toLibrary(testfiles::fixtureImage(std::string("corpus/") + name));
        for (uint32_t layers : {0u, 3u}) {
            SCOPED_TRACE(std::string(name) + ", layers " + std::to_string(layers));
            jbigcodec::EncodeOptions options;
            options.layers = layers;
            options.settings = jbigcodec::bestSettings();
            jbigcodec::EncodeChoices choices;
            // The encoder reports through this pointer, so the choices object has to live until
            // encode returns.
            options.choices = &choices;
            std::vector<uint8_t> best;
            const jbigcodec::Status s = jbigcodec::encode(image, &best, options);
            ASSERT_TRUE(s) << s.message;
            const DecodeResult r = jbigcodec::decode(best.data(), best.size());
            ASSERT_TRUE(r.status) << r.status.message;
            EXPECT_EQ(r.image()->pixels, image.pixels);
            EXPECT_TRUE(r.info.moduleReadable) << r.info.moduleRefusal;
            EXPECT_EQ(r.info.header.maxAtOffset, 32u);
            EXPECT_EQ(choices.maxAtOffset, 32u);
            // The report and the written header must agree; both are compared so that neither can
            // drift from what was really coded.
            EXPECT_EQ(choices.stripeHeight, r.info.header.stripeHeight);
            // Bit 0x40 of the options byte is set exactly when the lowest layer uses the two-line
            // template.
            EXPECT_EQ(choices.lowestTemplate == jbigcodec::TEMPLATE_TWO_LINE,
                      (r.info.header.options & 0x40) != 0);
            if (layers == 0 && image.bitsPerPixel == 1) {
                const std::vector<uint8_t> module = encoded(image);
                // The allowance is one percent, rounded down: a module file of 25000 bytes permits
                // 25250, and one under 100 bytes permits nothing extra.
                EXPECT_LE(best.size(), module.size() + module.size() / 100) << "module " << module.size();
            }
        }
    }
    const jbigcodec::Image image = toLibrary(testfiles::fixtureImage("corpus/la-ps-schematic_300dpi.pbm"));
    jbigcodec::EncodeOptions options;
    options.settings = jbigcodec::bestSettings();
    std::vector<uint8_t> whole, byLines;
    ASSERT_TRUE(jbigcodec::encode(image, &whole, options));
    // The lambda captures nothing, so it converts to a plain function pointer; the image reaches
    // it through the context argument instead.
    auto source = [](void* context, uint32_t index, const uint8_t** line, std::size_t* length) {
        const auto* im = static_cast<const jbigcodec::Image*>(context);
        *line = im->row(index);
        *length = im->rowBytes();
        return true;
    };
    // The cast only serves to pass the image as a void pointer; the callback turns it back into a
    // const image and does not write to it.
    ASSERT_TRUE(jbigcodec::encodeLines(image.width, image.height, 1, source, const_cast<jbigcodec::Image*>(&image),
                                       &byLines, options));
    EXPECT_EQ(byLines, whole);
}

// Patterns for the layer choice of bestSettings.
enum class Pattern { Cross, Diagonal, Strokes };
jbigcodec::Image patterned(Pattern pattern, uint32_t width, uint32_t height) {
    jbigcodec::Image image = jbigcodec::makeImage(width, height, 1);
    // A fixed seed makes the strokes the same on every run, which the expected layer counts depend
    // on.
    uint32_t seed = 7;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            bool black = false;
            // The second hatch runs along x - y. Adding 10 * height keeps the unsigned value from
            // wrapping below zero and, as a multiple of 10, leaves the remainder alone: at height
            // 1600, x = 0, y = 3 gives 15997 % 10 = 7. A wrapped value would shift the pattern,
            // since 2^32 is not a multiple of 10.
            if (pattern == Pattern::Cross) black = (x + y) % 10 == 0 || (x + 10 * height - y) % 10 == 0;
            // Bands two pixels wide, repeating every 12 and moving two pixels left per row: x = 0
            // and 1 are black in row 0, x = 10 and 11 in row 1.
            if (pattern == Pattern::Diagonal) black = (x + 2 * y) % 12 < 2;
            if (black) image.row(y)[x / 8] |= uint8_t(0x80u >> (x % 8));
        }
    if (pattern == Pattern::Strokes)  // short strokes at random, like letters
        for (uint32_t n = 0; n < width * height / 300; ++n) {
            // Unsigned overflow wraps and is intended here. Multiplier and increment are both odd,
            // so the lowest bit flips at each step and the strokes alternate between vertical and
            // horizontal.
            seed = seed * 1103515245u + 12345u;
            // Lengths run from 3 to 11. At 512x2400 the loop draws 1228800 / 300 = 4096 strokes,
            // some of which may overlap.
            const uint32_t x0 = (seed >> 8) % width, y0 = (seed >> 4) % height, length = 3 + seed % 9;
            for (uint32_t t = 0; t < length; ++t)
                for (uint32_t d = 0; d < 2; ++d) {
                    const uint32_t x = (seed & 1) ? x0 + t : x0 + d, y = (seed & 1) ? y0 + d : y0 + t;
                    // A stroke may start close to an edge and run past it: from x0 = 510 in a
                    // picture 512 wide, only two pixels along the row are kept. Without this test
                    // the write would leave the row or the image.
                    if (x < width && y < height) image.row(y)[x / 8] |= uint8_t(0x80u >> (x % 8));
                }
        }
    return image;
}

// bestSettings chooses the layer count: layers where they make the file at
// least 8% smaller (a hatch coded whole, a hatch taller than the sample),
// one layer elsewhere (strokes; a dark first colour, which layers would
// invert; layers 1 asked for) with the bytes of the one-layer file. Every
// file reads back exactly, progressively too, and is one the module reads;
// a line source gives the same file.
TEST(Library, BestSettingsChooseLayersWhereTheyPay) {
    struct Case {
        const char* what;
        Pattern pattern;
        uint32_t width, height;
        bool darkFirst;
        uint32_t layersAsked;
        uint32_t layers;  // what the encoder must choose
    };
    const Case cases[] = {
        {"cross-hatch, coded whole", Pattern::Cross, 96, 1600, false, 0, 2},
        {"diagonal hatch, coded whole", Pattern::Diagonal, 96, 1600, false, 0, 3},
        {"cross-hatch, sampled", Pattern::Cross, 512, 2400, false, 0, 2},
        {"strokes, sampled", Pattern::Strokes, 512, 2400, false, 0, 1},
        {"cross-hatch, dark first colour", Pattern::Cross, 96, 1600, true, 0, 1},
        {"cross-hatch, one layer asked for", Pattern::Cross, 96, 1600, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const jbigcodec::Image image = patterned(c.pattern, c.width, c.height);
        jbigcodec::EncodeOptions options;
        options.settings = jbigcodec::bestSettings();
        options.layers = c.layersAsked;
        // Two entries of four bytes each, the first all zero and therefore dark.
        if (c.darkFirst) options.palette.entries = {0, 0, 0, 0, 255, 255, 255, 0};
        jbigcodec::EncodeChoices choices;
        options.choices = &choices;
        std::vector<uint8_t> best;
        const jbigcodec::Status s = jbigcodec::encode(image, &best, options);
        ASSERT_TRUE(s) << s.message;
        EXPECT_EQ(choices.layers, c.layers);

        // The reference file differs only in that the layer choice is switched off. Clearing the
        // choices pointer keeps this second encode from overwriting the report of the first.
        jbigcodec::EncodeOptions one = options;
        one.settings.chooseLayers = false;
        one.choices = nullptr;
        std::vector<uint8_t> single;
        ASSERT_TRUE(jbigcodec::encode(image, &single, one));
        // Where one layer is expected, the bytes must be identical, so weighing layers may leave
        // no trace in the file. Otherwise the saving is checked in whole numbers: a one-layer file
        // of 1000 bytes allows at most 920.
        if (c.layers == 1) EXPECT_EQ(best, single);
        else EXPECT_LE(best.size() * 100, single.size() * 92) << "one layer " << single.size();

        DecodeOptions progressive;
        progressive.progressive = true;
        // Decoding progressively returns one image per layer, which ties the number of layers in
        // the file to the number chosen.
        const DecodeResult r = jbigcodec::decode(best.data(), best.size(), progressive);
        ASSERT_TRUE(r.status) << r.status.message;
        EXPECT_EQ(r.info.layers.size(), c.layers);
        EXPECT_EQ(r.images.size(), c.layers);
        EXPECT_TRUE(r.info.moduleReadable) << r.info.moduleRefusal;
        ASSERT_NE(r.image(), nullptr);
        EXPECT_EQ(r.image()->pixels, image.pixels);
        // The line source is compared only for files that gained layers, where the encoder must
        // reach the same choice without being handed the whole image.
        if (c.layers == 1) continue;
        auto source = [](void* context, uint32_t index, const uint8_t** line, std::size_t* length) {
            const auto* im = static_cast<const jbigcodec::Image*>(context);
            *line = im->row(index);
            *length = im->rowBytes();
            return true;
        };
        std::vector<uint8_t> byLines;
        ASSERT_TRUE(jbigcodec::encodeLines(image.width, image.height, 1, source,
                                           const_cast<jbigcodec::Image*>(&image), &byLines, options));
        EXPECT_EQ(byLines, best);
    }
}

TEST(Library, SettingsOutOfRangeAreRefusedInPlainWords) {
    struct Case {
        jbigcodec::EncodeSettings settings;
        const char* says;
    };
    // Each case starts from the default settings and changes one field, so the message can only be
    // about that field.
    std::vector<Case> cases(4);
    cases[0].settings.lowestTemplate = 3;
    cases[0].says = "lowestTemplate 3";
    cases[1].settings.maxAtOffset = 33;
    cases[1].says = "maxAtOffset 33 is out of range: 0 to 32";
    cases[2].settings.atStrategy = 2;
    cases[2].says = "atStrategy 2";
    cases[3].settings.stripeHeight = 65536;
    cases[3].says = "stripeHeight 65536 is out of range";
    const jbigcodec::Image image = picture(64, 48);
    for (const Case& c : cases) {
        jbigcodec::EncodeOptions options;
        options.settings = c.settings;
        std::vector<uint8_t> file;
        const jbigcodec::Status s = jbigcodec::encode(image, &file, options);
        EXPECT_EQ(s.code, jbigcodec::ERR_PARAM);
        EXPECT_NE(s.message.find(c.says), std::string::npos) << s.message;
        // A refused setting must leave the output empty, just as a refused size does.
        EXPECT_TRUE(file.empty());
    }
    // The edges: MX 0 (the AT pixel never moves), L0 65535 (one stripe).
    jbigcodec::EncodeOptions edge;
    // These are the extreme values that must still be accepted, next to the 33 and 65536 refused
    // above.
    edge.settings.maxAtOffset = 0;
    edge.settings.stripeHeight = 65535;
    edge.settings.typicalPrediction = false;
    std::vector<uint8_t> file;
    ASSERT_TRUE(jbigcodec::encode(image, &file, edge));
    jbigcodec::FileInfo info;
    ASSERT_TRUE(jbigcodec::readInfo(file.data(), file.size(), &info));
    EXPECT_EQ(info.header.maxAtOffset, 0u);
    // The stripe height asked for is cut down to the image height, so the header says 48 and not
    // 65535.
    EXPECT_EQ(info.header.stripeHeight, 48u);
    // Bit 0x08 of the options byte stands for typical prediction, switched off above.
    EXPECT_EQ(info.header.options & 0x08, 0);
    EXPECT_EQ(jbigcodec::decode(file.data(), file.size()).image()->pixels, image.pixels);
}

// live counts the blocks handed out and not yet returned, calls counts all requests. The counters
// are atomic, so the pair of functions may also be called from several threads.
struct CountingAllocator {
    std::atomic<long> live{0};
    std::atomic<long> calls{0};
    // Static, so that it fits a plain function pointer; the counter object comes back through the
    // context.
    static void* allocate(void* context, std::size_t size) {
        auto* c = static_cast<CountingAllocator*>(context);
        ++c->live;
        ++c->calls;
        return std::malloc(size);
    }
    // The count goes down for a null block as well, so live returns to zero only if release is
    // called once for each allocation and not otherwise.
    static void release(void* context, void* block) {
        --static_cast<CountingAllocator*>(context)->live;
        std::free(block);
    }
};

TEST(Library, CallersAllocatorServesEveryBlockAndGetsThemBack) {
    // The allocator keeps a bare pointer to this counter, so it has to outlive every call and
    // result that uses the allocator.
    CountingAllocator counter;
    jbigcodec::Allocator allocator{&CountingAllocator::allocate, &CountingAllocator::release, &counter};
    const jbigcodec::Image image = picture(130, 70);
    jbigcodec::EncodeOptions eo;
    eo.layers = 2;
    eo.allocator = allocator;
    std::vector<uint8_t> file;
    ASSERT_TRUE(jbigcodec::encode(image, &file, eo));
    DecodeOptions d;
    d.allocator = allocator;
    // The result is a temporary that is destroyed at the end of this statement, so any block it
    // holds must be back before live is read.
    EXPECT_TRUE(jbigcodec::decode(file.data(), file.size(), d).status);
    // Without this check the test would also pass if the allocator were never used, since live
    // would then stay at zero.
    EXPECT_GT(counter.calls.load(), 0);
    EXPECT_EQ(counter.live.load(), 0);
}

TEST(Library, LineCallbackAndLineSourceCanStop) {
    const jbigcodec::Image image = picture(64, 64);
    const std::vector<uint8_t> file = encoded(image);
    struct Count {
        uint32_t lines = 0;
    } count;
    DecodeOptions options;
    // Lines go to the callback only and no images are kept, which is why the image list is empty
    // at the end.
    options.collect = false;
    options.lineContext = &count;
    options.onLine = [](void* context, const jbigcodec::Line& line) {
        auto* c = static_cast<Count*>(context);
        ++c->lines;
        return line.index < 9;
    };
    const DecodeResult r = jbigcodec::decode(file.data(), file.size(), options);
    // A stop asked for by the callback has its own code, so a caller can tell it from a damaged
    // file.
    EXPECT_EQ(r.status.code, jbigcodec::ERR_STOPPED);
    EXPECT_EQ(count.lines, 10u);  // lines 0 .. 9; the tenth says stop
    EXPECT_TRUE(r.images.empty());

    std::vector<uint8_t> out;
    auto source = [](void* context, uint32_t index, const uint8_t** line, std::size_t* length) {
        const auto* im = static_cast<const jbigcodec::Image*>(context);
        if (index == 40) return false;
        *line = im->row(index);
        *length = im->rowBytes();
        return true;
    };
    // Forty lines were already delivered by then, yet nothing of them may appear in the output.
    EXPECT_EQ(jbigcodec::encodeLines(64, 64, 1, source, const_cast<jbigcodec::Image*>(&image), &out).code,
              jbigcodec::ERR_STOPPED);
    EXPECT_TRUE(out.empty());
}

TEST(Library, ThreadsDecodeAndEncodeIndependently) {
    const jbigcodec::Image image = picture(300, 200);
    // Made before any thread starts; the threads share it and the image by reference and only read
    // them.
    const std::vector<uint8_t> want = encoded(image, 2);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each round builds its own options, output and result, so the threads share no object
            // they write to except the counter.
            for (int k = 0; k < 5; ++k) {
                std::vector<uint8_t> file;
                jbigcodec::EncodeOptions options;
                options.layers = 2;
                // A failed or differing round leaves the thread early, before the counter is
                // raised, so good counts only threads that got through all five rounds.
                if (!jbigcodec::encode(image, &file, options) || file != want) return;
                const DecodeResult r = jbigcodec::decode(file.data(), file.size());
                if (!r.status || r.image()->pixels != image.pixels) return;
            }
            ++good;
        });
    // Joining comes before the count is read and before the captured locals go away; destroying a
    // thread that was not joined would end the program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
}

}  // namespace
