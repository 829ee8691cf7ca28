// Encoder settings beyond the module's: every setting's files must decode,
// through our decoder, to exactly what the default file of the same image
// decodes to (one layer, layers read at full size and progressively, an
// image stored reduced), with the header and the ATMOVE segments the
// setting asks for; settings out of range are refused with nothing held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "host/host_api.h"
#include "tests/support/codec_io.h"
#include "tests/support/test_files.h"

namespace {

// Hands out pointers straight into the image's rows, with no copy, so the image must outlive each
// use of the source. Any line can be fetched again, which encodeWith needs: the template choice
// and the encode both read through the same source.
struct Lines {
    const host::Image* image;
    static int32_t fetch(void* context, uint32_t index, const uint8_t** line, uint32_t* length) {
        const host::Image* im = static_cast<Lines*>(context)->image;
        *line = im->row(index);
        *length = uint32_t(im->rowBytes());
        // The encoder goes on while a fetch returns 1; another value would end the encode and
        // become its status.
        return FLT_SUCCESS;
    }
};

// All zeros means one layer at full size, where the target is not looked at.
struct Layout {
    uint32_t layerCount = 0;
    uint32_t targetWidth = 0, targetHeight = 0;
};

// The encode as the library runs it: the template choice, set-up, file.
int32_t encodeWith(const host::Image& image, const Layout& layout, EncSettings settings,
                   std::vector<uint8_t>* bytes) {
    codecio::TestAllocator memory;
    codecio::MemoryOutput file;
    Lines lines{&image};
    const EncLineSource source{&Lines::fetch, &lines};
    EncSetupParams p{};
    p.width = image.width;
    p.height = image.height;
    p.bitsPerPixel = image.bitsPerPixel;
    p.layerCount = layout.layerCount;
    p.targetWidth = layout.targetWidth;
    p.targetHeight = layout.targetHeight;
    p.allocator = memory.allocator();
    p.settings = settings;
    // Must run before encSetup, which refuses ENC_TEMPLATE_CHOOSE. The choice is written into
    // p.settings, so the set-up below sees a definite template.
    int32_t status = encChooseLowestTemplate(&p, &source);
    EncoderState state;
    if (status == FLT_SUCCESS) status = encSetup(&state, &p);
    // No encRelease on this path: a refused choice or set-up must already have given back its
    // blocks, and the count checks that.
    if (status != FLT_SUCCESS) {
        EXPECT_EQ(memory.live(), 0u);
        return status;
    }
    std::vector<uint8_t> palette = host::defaultPalette(image.bitsPerPixel).entries;
    // Four bytes per entry: 8 bytes at 1 bit, 32 at 3 bits. Above 8 bits the vector is empty and
    // encBeginFile gets a null palette. It is a local copy because encBeginFile may rewrite a
    // 1-bit palette.
    palette.resize(image.bitsPerPixel <= 8 ? std::size_t(4) << image.bitsPerPixel : 0);
    const EncOutput output = file.output();
    status = encBeginFile(&state, &output, palette.empty() ? nullptr : palette.data(), 0);
    if (status == FLT_SUCCESS) status = encEncodeImage(&state, &source);
    // Runs after a failure too, since it gives back the output block that encBeginFile took. Its
    // own status counts only if nothing failed earlier.
    const int32_t ended = encEndFile(&state);
    if (status == FLT_SUCCESS) status = ended;
    encRelease(&state);
    EXPECT_EQ(memory.live(), 0u);
    *bytes = file.bytes;
    return status;
}

// A page of everything the settings are for: text-like blocks, a screen of
// period 13 (three-line AT territory), a dither of period 4 with a drift
// (two-line territory), a hatch of period 24, and white bands.
host::Image page(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    // Pixels are set by OR alone, so the drawing relies on rows that start as zeros. At 210 lines
    // the bands are rows 0 to 51, 52 to 104, 105 to 156 and a last one where v stays 0.
    host::Image im = host::makeImage(w, h, bpp);
    std::mt19937 rng(seed);
    std::vector<int> cell(13);
    for (int& c : cell) c = int(rng() & 1);
    for (uint32_t y = 0; y < h; ++y) {
        // A new shift on each line spoils the match with the line above, while the pixel 13 to the
        // left in the same row still agrees. It is drawn for every row, used or not, so removing
        // the draw would change the rest of the picture.
        const uint32_t phase = rng() % 13;
        for (uint32_t x = 0; x < w; ++x) {
            int v = 0;
            if (y < h / 4)
                v = ((x / 5 + y / 7) % 4 == 0) && (rng() % 9 != 0);
            else if (y < h / 2)
                v = x < w / 2 ? cell[(x + phase) % 13] : ((x + y) % 4 == 0) ^ (rng() % 31 == 0);
            else if (y < 3 * h / 4)
                v = (x + 3 * y) % 24 < 3;
            // Odd bits of a pixel are flipped wherever x + b is a multiple of 5, so the planes
            // differ from each other; at 1 bit there is no odd plane and v is stored as it is. The
            // packing is most significant bit first: at 3 bits, x = 4 and b = 1 give bit 13, which
            // is mask 0x04 of byte 1, and this one is flipped as 4 + 1 = 5.
            for (uint32_t b = 0; b < bpp; ++b)
                if (v ^ int((b & 1) && (x + b) % 5 == 0)) {
                    const uint64_t bit = uint64_t(x) * bpp + b;
                    im.row(y)[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
                }
        }
    }
    return im;
}

// largestTx stays 0 when the file has no ATMOVE, so the upper bound on it then holds by itself.
struct Header {
    JbigHeader bih;
    uint32_t atMoves = 0;
    uint32_t largestTx = 0;
};

// The BIH, and the ATMOVE segments of the stripe data (after the palette
// segment; the coded data holds no other 0xFF 0x06).
Header readHeader(const std::vector<uint8_t>& f) {
    Header h;
    h.bih = fltParseHeader(f.data());
    std::size_t at = BIH_SIZE;
    // The palette segment is skipped whole, because its entries are free bytes and could look like
    // a marker. Its length field counts what follows the first six bytes: with two entries it is 4
    // * 3 = 12, so the scan starts at 20 + 18 = 38.
    if (f.size() > at + 6 && f[at] == 0xFF && f[at + 1] == 0x07) at += 6 + fltReadBe32(f.data() + at + 2);
    // An ATMOVE takes eight bytes: the two marker bytes, a four-byte line number, tx and ty. The
    // bound therefore keeps the read of tx at offset 6 inside the file, and the step of 7 plus the
    // loop's own lands just after the segment.
    for (; at + 8 <= f.size(); ++at)
        if (f[at] == 0xFF && f[at + 1] == 0x06) {
            ++h.atMoves;
            if (f[at + 6] > h.largestTx) h.largestTx = f[at + 6];
            at += 7;
        } else if (f[at] == 0xFF) {
            ++at;  // stuffing or a marker: its second byte is not a segment start
        }
    return h;
}

// Starts from the defaults, so a field that is not a parameter here keeps its default value.
EncSettings settingsOf(uint32_t lowestTemplate, uint32_t mx, uint32_t strategy, uint32_t l0,
                       uint32_t tpbon) {
    EncSettings s = encDefaultSettings();
    s.lowestTemplate = lowestTemplate;
    s.mx = mx;
    s.atStrategy = strategy;
    s.l0 = l0;
    s.tpbon = tpbon;
    return s;
}

struct Setting {
    const char* name;
    EncSettings settings;
    uint32_t mx;          // MX in the header
    bool twoLine;         // LRLTWO in the header (unless the template is chosen)
    bool movesBeyond16;   // some ATMOVE with tx above 16 (single-layer one-bit image)
};

// The header's MX is not simply the setting's: 0 asks for the default and is written as 8, and
// ENC_AT_FIXED is written as 0 even when 32 was asked. The twoLine value of SearchChosenTemplate
// is not compared.
const Setting kSettings[] = {
    {"TwoLineRule", settingsOf(ENC_TEMPLATE_TWO_LINE, 0, ENC_AT_RULE, 0, ENC_TPBON_ON), 8, true, false},
    {"RuleMx32", settingsOf(ENC_TEMPLATE_THREE_LINE, 32, ENC_AT_RULE, 0, ENC_TPBON_ON), 32, false, false},
    {"SearchThreeLine", settingsOf(ENC_TEMPLATE_THREE_LINE, 32, ENC_AT_SEARCH, 0, ENC_TPBON_ON), 32, false, true},
    {"SearchTwoLine", settingsOf(ENC_TEMPLATE_TWO_LINE, 32, ENC_AT_SEARCH, 0, ENC_TPBON_ON), 32, true, true},
    {"SearchChosenTemplate", settingsOf(ENC_TEMPLATE_CHOOSE, 32, ENC_AT_SEARCH, 0, ENC_TPBON_ON), 32, false, true},
    {"SearchL0One", settingsOf(ENC_TEMPLATE_THREE_LINE, 32, ENC_AT_SEARCH, 1, ENC_TPBON_ON), 32, false, true},
    {"SearchL0Five", settingsOf(ENC_TEMPLATE_TWO_LINE, 24, ENC_AT_SEARCH, 5, ENC_TPBON_ON), 24, true, true},
    {"SearchOneStripe", settingsOf(ENC_TEMPLATE_THREE_LINE, 32, ENC_AT_SEARCH, 60000, ENC_TPBON_ON), 32, false, true},
    {"SearchNoTypicalPrediction", settingsOf(ENC_TEMPLATE_THREE_LINE, 32, ENC_AT_SEARCH, 0, ENC_TPBON_OFF), 32, false, true},
    {"FixedAt", settingsOf(ENC_TEMPLATE_THREE_LINE, 32, ENC_AT_FIXED, 0, ENC_TPBON_ON), 0, false, false},
    // Stripes whose last is one line (one layer: 209 + 1) or two (three
    // layers: 52 lowest lines are 208 top lines, of 210).
    {"L0LastStripeOneLine", settingsOf(ENC_TEMPLATE_THREE_LINE, 0, ENC_AT_RULE, 209, ENC_TPBON_ON), 8, false, false},
    {"L0LastStripeTwoLines", settingsOf(ENC_TEMPLATE_TWO_LINE, 32, ENC_AT_SEARCH, 52, ENC_TPBON_ON), 32, true, true},
};

// One full-size layer; three layers of a 300 x 210 page, the lowest 75 x 53; and one layer stored
// after a single halving, 150 x 105.
const Layout kLayouts[] = {{0, 0, 0}, {3, 300, 210}, {1, 150, 0}};

// In these tests a limit of -1 gives the progressive images, the full-size one last, and 0 gives
// just that last image.
std::vector<host::Image> decodeAll(const std::vector<uint8_t>& bytes, int32_t layerLimit) {
    host::LoadOptions o;
    o.layerLimit = layerLimit;
    const host::LoadResult r = host::loadBytes(bytes, o);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    return r.images;
}

class EncoderSettings : public testing::TestWithParam<Setting> {};

// Compares decoded pixels, not file bytes, since a setting is free to change the coded data. The
// header checks come first, so that a setting which was silently ignored does not pass merely
// because the picture is right.
TEST_P(EncoderSettings, FilesDecodeToWhatTheDefaultFileDecodesTo) {
    const Setting& c = GetParam();
    for (const uint32_t bpp : {1u, 3u}) {
        const host::Image im = page(300, 210, bpp, 7 + bpp);
        for (const Layout& layout : kLayouts) {
            SCOPED_TRACE(testing::Message() << "bpp " << bpp << " layers " << layout.layerCount
                                            << " target width " << layout.targetWidth);
            std::vector<uint8_t> reference, file;
            ASSERT_EQ(encodeWith(im, layout, encDefaultSettings(), &reference), FLT_SUCCESS);
            ASSERT_EQ(encodeWith(im, layout, c.settings, &file), FLT_SUCCESS);
            const Header h = readHeader(file);
            EXPECT_EQ(h.bih.mx, c.mx);
            EXPECT_EQ(h.bih.my, 0u);
            EXPECT_EQ(h.bih.dl, 0u);
            EXPECT_EQ(fltCheckHeader(file.data()), FLT_SUCCESS);
            // The layout {1, 150, 0} also stores one layer, but a reduced one, so it is not
            // counted as single: its pixels cannot equal the source's.
            const bool single = layout.layerCount == 0;
            // A chosen template depends on the layout and the number of planes, so the table
            // cannot hold one expected value for it.
            if (c.settings.lowestTemplate != ENC_TEMPLATE_CHOOSE) {
                EXPECT_EQ((h.bih.options & OPT_LRLTWO) != 0, c.twoLine);
            }
            if (c.settings.tpbon == ENC_TPBON_OFF) {
                EXPECT_EQ(h.bih.options & OPT_TPBON, 0u);
            }
            // The stored height halved D times, rounding up: 210 lines with D = 2 give 105, then
            // 53.
            const uint32_t lowestHeight = fltCeilHalf(h.bih.yd, h.bih.d);
            // L0 is capped at the lowest layer's height: 60000 becomes 210 for the single layer,
            // and 209 becomes 53 with three layers. With 0 the encoder picks L0 itself, and no
            // value is expected here.
            if (c.settings.l0 != 0) {
                EXPECT_EQ(h.bih.l0, std::min(c.settings.l0, lowestHeight));
            }
            // The hatch of period 24 is what gives the search a match beyond 16. Halving the page
            // would shorten that period to 12, so the check is limited to the full-size single
            // layer.
            if (bpp == 1 && single && c.movesBeyond16) {
                EXPECT_GT(h.largestTx, 16u);
            }
            // MX is the file's own promise about tx. For FixedAt it is 0, so no move there may
            // carry a positive tx.
            EXPECT_LE(h.largestTx, c.mx);
            // At most one ATMOVE per stripe, plane and layer.
            const uint32_t stripes = (lowestHeight + h.bih.l0 - 1) / h.bih.l0;
            // With L0 = 52, three layers and three planes, the lowest 53 lines make (53 + 51) / 52
            // = 2 stripes, so at most 2 * 3 * 3 = 18 moves.
            EXPECT_LE(h.atMoves, stripes * (h.bih.d + 1) * bpp);

            const std::vector<host::Image> want = decodeAll(reference, -1);
            const std::vector<host::Image> got = decodeAll(file, -1);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].width, want[i].width);
                EXPECT_EQ(got[i].pixels, want[i].pixels) << "image " << i;
            }
            // Reading straight to the full size must give the same pixels as the last progressive
            // image.
            const std::vector<host::Image> full = decodeAll(file, 0);
            ASSERT_EQ(full.size(), 1u);
            EXPECT_EQ(full[0].pixels, want.back().pixels);
            if (single) {
                EXPECT_EQ(full[0].pixels, im.pixels);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderSettings, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

TEST(EncoderSettingsRange, RefusesWhatIsOutOfRangeWithNothingHeld) {
    // Each entry has one field just past its range and the others valid, so a refusal can come
    // only from that field.
    const EncSettings refused[] = {
        settingsOf(3, 0, ENC_AT_RULE, 0, ENC_TPBON_ON),
        settingsOf(ENC_TEMPLATE_THREE_LINE, 33, ENC_AT_RULE, 0, ENC_TPBON_ON),
        settingsOf(ENC_TEMPLATE_THREE_LINE, 0, 3, 0, ENC_TPBON_ON),
        settingsOf(ENC_TEMPLATE_THREE_LINE, 0, ENC_AT_RULE, 65536, ENC_TPBON_ON),
        settingsOf(ENC_TEMPLATE_THREE_LINE, 0, ENC_AT_RULE, 0, 2),
    };
    const host::Image im = page(64, 40, 1, 1);
    for (const EncSettings& s : refused) {
        EXPECT_EQ(encCheckSettings(&s), FLT_ERR_PARAM);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(encodeWith(im, {}, s, &bytes), FLT_ERR_PARAM);
    }
    // The template left to choose is refused by the set-up itself.
    EncSettings choose = encDefaultSettings();
    choose.lowestTemplate = ENC_TEMPLATE_CHOOSE;
    EXPECT_EQ(encCheckSettings(&choose), FLT_ERR_PARAM);
    codecio::TestAllocator memory;
    EncSetupParams p{};
    p.width = 64;
    p.height = 40;
    p.bitsPerPixel = 1;
    p.allocator = memory.allocator();
    p.settings = choose;
    EncoderState state;
    EXPECT_EQ(encSetup(&state, &p), FLT_ERR_PARAM);
    // Releasing a state whose set-up was refused is allowed and must free nothing.
    encRelease(&state);
    EXPECT_EQ(memory.live(), 0u);
    // The edges are taken.
    const EncSettings taken[] = {
        settingsOf(ENC_TEMPLATE_TWO_LINE, 32, ENC_AT_SEARCH, 65535, ENC_TPBON_OFF),
        settingsOf(ENC_TEMPLATE_THREE_LINE, 1, ENC_AT_FIXED, 1, ENC_TPBON_ON),
    };
    // On this 40-line page an L0 of 65535 ends up as one stripe, and an L0 of 1 makes 40 stripes
    // of one line.
    for (const EncSettings& s : taken) {
        EXPECT_EQ(encCheckSettings(&s), FLT_SUCCESS);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(encodeWith(im, {}, s, &bytes), FLT_SUCCESS);
    }
}

TEST(EncoderSettingsChoice, TheChosenTemplateFollowsThePicture) {
    // A screen the two-line template follows better (period 4 at a drift,
    // noisy), and a fax page; more than one plane and a reduced image always
    // get the three-line template.
    host::Image dither = host::makeImage(400, 256, 1);
    std::mt19937 rng(3);
    for (uint32_t y = 0; y < dither.height; ++y)
        for (uint32_t x = 0; x < dither.width; ++x)
            if ((((x + 3 * y) % 4 == 0) || ((x + y) % 7 == 0)) ^ (rng() % 29 == 0))
                dither.row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
    const host::Image text = testfiles::fixtureImage("fax-page-crop.pbm");
    struct Case {
        const host::Image* image;
        Layout layout;
        uint32_t bpp;
        uint32_t expected;
    };
    const host::Image grey = page(200, 100, 3, 2);
    // The third case reuses the picture of the first with two layers, so the layout alone turns
    // the answer from two lines to three.
    const Case cases[] = {
        {&dither, {}, 1, ENC_TEMPLATE_TWO_LINE},
        {&text, {}, 1, ENC_TEMPLATE_THREE_LINE},
        {&dither, {2, 400, 256}, 1, ENC_TEMPLATE_THREE_LINE},
        {&grey, {}, 3, ENC_TEMPLATE_THREE_LINE},
    };
    for (const Case& c : cases) {
        codecio::TestAllocator memory;
        Lines lines{c.image};
        const EncLineSource source{&Lines::fetch, &lines};
        EncSetupParams p{};
        p.width = c.image->width;
        p.height = c.image->height;
        p.bitsPerPixel = c.bpp;
        p.layerCount = c.layout.layerCount;
        p.targetWidth = c.layout.targetWidth;
        p.targetHeight = c.layout.targetHeight;
        p.allocator = memory.allocator();
        p.settings = settingsOf(ENC_TEMPLATE_CHOOSE, 32, ENC_AT_SEARCH, 0, ENC_TPBON_ON);
        // Called without any set-up: the answer comes back in p.settings, and there is no state to
        // release, so the choice itself must give back whatever it took from the allocator.
        ASSERT_EQ(encChooseLowestTemplate(&p, &source), FLT_SUCCESS);
        EXPECT_EQ(p.settings.lowestTemplate, c.expected);
        EXPECT_EQ(memory.live(), 0u);
    }
}

}  // namespace
