// Save and load back: every image of the shared corpus and a table of
// synthetic images, at every depth, layer count and reduction, must come
// back with identical pixels at full size and at every layer; a reduced save
// must give the reduction of the bitmap, plane by plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "filter/save_entry.h"
#include "host/host_api.h"
#include "tests/decoder_test_util.h"
#include "tests/jbig_file_checks.h"
#include "tests/support/test_files.h"
#include "tests/support/nothing_held.h"

namespace {

// Adds nothing to NothingHeld; it gives the suite its name and runs the base's set-up and
// tear-down around each test.
class RoundTrip : public testsupport::NothingHeld {};

// ---- Expected layers --------------------------------------------------------

using Plane = std::vector<uint8_t>;  // one-bit rows of ceil(width / 8) bytes

// Reads the pixel's bits high bit first, and a pixel may straddle bytes: at 3 bits, pixel 5 takes
// bits 15 to 17, the last bit of byte 1 and the first two of byte 2. The bit offset is 64 bits
// wide so that x * bitsPerPixel cannot wrap.
uint32_t pixelOf(const host::Image& im, uint32_t x, uint32_t y) {
    const uint8_t* row = im.row(y);
    uint32_t v = 0;
    for (uint32_t i = 0; i < im.bitsPerPixel; ++i) {
        const uint64_t bit = uint64_t(x) * im.bitsPerPixel + i;
        v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return v;
}

// Plane p collects bit p of each value, so plane 0 is the least significant. The planes start at
// zero and only pixels inside the width are set, which leaves the padding bits 0.
std::vector<Plane> planesOf(const host::Image& im) {
    const uint32_t rb = (im.width + 7) / 8;
    std::vector<Plane> planes(im.bitsPerPixel, Plane(size_t(rb) * im.height, 0));
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x) {
            const uint32_t v = pixelOf(im, x, y);
            for (uint32_t p = 0; p < im.bitsPerPixel; ++p)
                if ((v >> p) & 1u) planes[p][size_t(y) * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    return planes;
}

// The inverse of planesOf. It only ORs bits in, so it relies on makeImage returning cleared rows.
host::Image merge(const std::vector<Plane>& planes, uint32_t width, uint32_t height, uint32_t bpp) {
    host::Image im = host::makeImage(width, height, bpp);
    const uint32_t rb = (width + 7) / 8;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t v = 0;
            for (uint32_t p = 0; p < bpp; ++p)
                v |= uint32_t((planes[p][size_t(y) * rb + x / 8] >> (7 - x % 8)) & 1) << p;
            for (uint32_t i = 0; i < bpp; ++i)
                if ((v >> (bpp - 1 - i)) & 1u) {
                    const uint64_t bit = uint64_t(x) * bpp + i;
                    im.row(y)[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
                }
        }
    return im;
}

// The layers of the file, 0 .. d: layer k is the bitmap reduced
// (reductions - k) times, plane by plane, after the inversion of a 1-bit
// image with a dark palette.
std::vector<host::Image> expectedLayers(const host::Image& im, uint32_t reductions, uint32_t d,
                                        bool invert) {
    std::vector<Plane> planes = planesOf(im);
    if (invert) {
        const uint32_t rb = (im.width + 7) / 8;
        // Keeps the real pixels of the last byte: width 35 has 5 bytes and 5 spare bits, so the
        // mask is 0xE0. A width divisible by 8 shifts by 0 and keeps the whole byte.
        const uint8_t mask = uint8_t(0xFF << (8 * rb - im.width));
        for (uint32_t y = 0; y < im.height; ++y)
            for (uint32_t b = 0; b < rb; ++b) {
                // Only plane 0 is inverted, so invert may be set for 1-bit images only.
                uint8_t& byte = planes[0][size_t(y) * rb + b];
                // Without the mask the inversion would turn the padding after the last pixel into
                // ones.
                byte = uint8_t(~byte & (b + 1 == rb ? mask : 0xFF));
            }
    }
    std::vector<host::Image> layers(d + 1);
    uint32_t w = im.width, h = im.height;
    // s counts the halvings done so far. With reductions = 5 and d = 3, s = 0 and 1 stand for
    // layers 5 and 4, which the file does not hold and which are skipped; s = 2 fills layers[3]
    // and s = 5 fills layers[0]. Reductions must be at least d, or the top entries stay empty.
    for (uint32_t s = 0;; ++s) {
        const uint32_t layer = reductions - s;
        if (layer <= d) layers[layer] = merge(planes, w, h, im.bitsPerPixel);
        // Leaves before the next reduction: layer 0 may already be too small for encReduceImage to
        // accept, and one more step would wrap the unsigned layer number.
        if (layer == 0) break;
        const uint32_t lw = (w + 1) / 2, lh = (h + 1) / 2;
        for (Plane& p : planes) {
            Plane low(size_t((lw + 7) / 8) * lh);
            // The expected layers come from the encoder's own reduction, so these tests prove the
            // coding and the choice of layers. The reduction itself is held to its definition in
            // tests/test_reduction.cpp.
            EXPECT_EQ(encReduceImage(p.data(), low.data(), w, h), FLT_SUCCESS);
            p = std::move(low);
        }
        // Changed only after the loop over the planes, because each plane must be reduced from the
        // same input size.
        w = lw;
        h = lh;
    }
    return layers;
}

::testing::AssertionResult sameImage(const host::Image& got, const host::Image& want) {
    // Sizes are compared first so that the pixel loop, which runs over want's coordinates, stays
    // inside got.
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", want "
                                             << want.width << "x" << want.height;
    for (uint32_t y = 0; y < want.height; ++y)
        for (uint32_t x = 0; x < want.width; ++x)
            if (pixelOf(got, x, y) != pixelOf(want, x, y))
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                                     << pixelOf(got, x, y) << ", want " << pixelOf(want, x, y);
    return ::testing::AssertionSuccess();
}

// ---- One save and its loads -----------------------------------------------

struct Plan {
    // The defaults describe a plain save: layer count 0, no target, one layer and no reduction.
    uint32_t layerCount = 0;
    SizePair target{0, 0};
    // d is the number of the top layer in the file; reductions - d is how often the bitmap is
    // halved before that layer. A 36 x 36 image with d = 1 and reductions = 2 is stored as 18 x 18
    // and 9 x 9.
    uint32_t d = 0, reductions = 0;  // what the save must make of it
};

// Saves, checks the file's layout, and loads it back at full size, at
// every layer and progressively.
void roundTrip(const host::Image& im, const Plan& plan) {
    // A failed ASSERT here ends this function only; the calling test goes on to its next case.
    host::SaveOptions o;
    o.layerCount = plan.layerCount;
    o.targetSize = plan.target;
    std::vector<uint8_t> file;
    const host::SaveResult saved = host::saveBytes(im, &file, o);
    ASSERT_EQ(saved.status, FLT_SUCCESS);
    ASSERT_EQ(saved.endSaveCalls, 1u);

    // The mean of the first entry's three colour bytes decides, in integer division: a sum of 380
    // gives 126 and counts as dark, 381 gives 127 and does not. The check for an empty palette
    // must come before the indexing.
    const bool darkFirst = im.bitsPerPixel == 1 && !im.palette.empty() &&
                           (im.palette[0] + im.palette[1] + im.palette[2]) / 3 <= 126;
    // A dark palette alone changes nothing: without a reduction the bits are stored as they are.
    const bool invert = darkFirst && plan.reductions > 0;
    const std::vector<host::Image> layers = expectedLayers(im, plan.reductions, plan.d, invert);

    filechecks::Expected e;
    e.d = plan.d;
    e.planes = im.bitsPerPixel;
    // Taken from the expected top layer and not from the image, since the two differ when
    // reductions exceeds d.
    e.xd = layers[plan.d].width;
    e.yd = layers[plan.d].height;
    filechecks::checkFile(file, e);

    // Full size.
    host::LoadResult full = host::loadBytes(file);
    ASSERT_EQ(full.status, FLT_SUCCESS);
    ASSERT_FALSE(full.images.empty());
    EXPECT_TRUE(sameImage(full.images.back(), layers[plan.d])) << "full size";
    if (im.bitsPerPixel <= 8) {
        std::vector<uint8_t> palette = im.palette;
        // An image without a palette is saved with the kernel's default, so the palette the save
        // reported is the one to expect.
        if (palette.empty()) palette = saved.paletteWritten;
        if (invert) {
            // After an inversion entry 0 must load as white and entry 1 as black, to match the
            // flipped bits. The fourth byte of each entry keeps its value.
            palette[0] = palette[1] = palette[2] = 255;
            palette[4] = palette[5] = palette[6] = 0;
        }
        // Four bytes per entry: 8 bytes at one bit, 1024 at eight. Both sides get the same length,
        // so only entries a pixel can name are compared.
        palette.resize(4u << im.bitsPerPixel);
        std::vector<uint8_t> loaded = full.images.back().palette;
        loaded.resize(palette.size());
        EXPECT_EQ(loaded, palette);
        EXPECT_EQ(full.flagByte, im.flagByte & 0xFF);
    }
    if (plan.d == 0) return;

    // Every layer, as the wanted height chooses it.
    for (uint32_t k = 0; k < plan.d; ++k) {
        host::LoadOptions lo;
        lo.wantedWidth = layers[k].width;
        lo.wantedHeight = layers[k].height;
        // The layer follows from the ratio of heights. For a file 36 high with d = 2, a wanted
        // height of 9 gives two halvings and layer 0, and 18 gives one and layer 1. The clamp
        // covers -1, which fltHalvings can return, and counts beyond the layers present.
        const int32_t n = std::clamp(fltHalvings(e.yd, lo.wantedHeight), 0, int32_t(plan.d));
        const uint32_t chosen = plan.d - uint32_t(n);
        host::LoadResult r = host::loadBytes(file, lo);
        ASSERT_EQ(r.status, FLT_SUCCESS);
        ASSERT_FALSE(r.images.empty());
        EXPECT_TRUE(sameImage(r.images.back(), layers[chosen])) << "layer " << chosen;
    }
    // Progressively: every layer from 0 to d, in order.
    host::LoadOptions progressive;
    // With -1 the load delivers one image per layer, lowest first, so d + 1 images are expected.
    progressive.layerLimit = -1;
    host::LoadResult r = host::loadBytes(file, progressive);
    ASSERT_EQ(r.status, FLT_SUCCESS);
    ASSERT_EQ(r.images.size(), size_t(plan.d + 1));
    for (uint32_t k = 0; k <= plan.d; ++k) EXPECT_TRUE(sameImage(r.images[k], layers[k])) << "pass " << k;
}

// ---- Synthetic images -------------------------------------------------------

// Text-like strokes, solid blocks, blank bands and a noisy patch, so that
// typical prediction, deterministic situations, AT moves and plain coding
// all occur; values of several bits vary by region.
host::Image synthetic(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    // The seed fixes the sequence of std::mt19937, so a failing case gives the same image on each
    // run.
    host::Image im = host::makeImage(w, h, bpp);
    std::mt19937 rng(seed);
    // Shifting a 32-bit value by 32 is undefined, so 32 bits per pixel needs its own branch.
    const uint32_t maxValue = bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
    // Writes the value high bit first, the order pixelOf reads. It can only set bits, so a pixel
    // may be put once.
    auto put = [&](uint32_t x, uint32_t y, uint32_t v) {
        for (uint32_t i = 0; i < bpp; ++i)
            if ((v >> (bpp - 1 - i)) & 1u) {
                const uint64_t bit = uint64_t(x) * bpp + i;
                im.row(y)[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
            }
    };
    const uint32_t regionValue = uint32_t(rng()) & maxValue;
    for (uint32_t y = 0; y < h; ++y) {
        // Rows 33 to 43, 77 to 87 and so on stay empty; an image of 33 rows or fewer has no such
        // band.
        if ((y / 11) % 4 == 3) continue;  // blank band
        for (uint32_t x = 0; x < w; ++x) {
            // Vertical strokes two pixels wide repeat each nine columns and break for three rows
            // in fifteen; horizontal ones lie in rows 2, 15, 28 and cover 12 of 17 columns.
            const bool stroke = (x % 9 < 2 && (y / 3) % 5 != 0) || (y % 13 == 2 && x % 17 < 12);
            const bool block = (x / 23 + y / 19) % 5 == 0;
            // The random draw happens only in the lower right quarter, where about a third of the
            // pixels pass.
            const bool noisy = x > w / 2 && y > h / 2 && (rng() % 3 == 0);
            // One-bit blocks are put as 1 and not as regionValue, which may be 0 and would make
            // them vanish.
            if (bpp == 1) {
                if (stroke || block || noisy) put(x, y, 1);
            } else if (stroke) {
                put(x, y, maxValue);
            } else if (block) {
                put(x, y, regionValue);
            } else if (noisy) {
                put(x, y, uint32_t(rng()) & maxValue);
            }
        }
    }
    return im;
}

struct Synthetic {
    uint32_t w, h, bpp, layerCount;
    SizePair target;
    int32_t status;  // of the save
    uint32_t d, reductions;
    int palette;     // 1-bit palettes: 0 none (kernel default), 1 dark first, 2 light first
};

std::string describe(const Synthetic& c) {
    std::ostringstream s;
    s << c.w << "x" << c.h << " " << c.bpp << " bits, layerCount " << c.layerCount << ", target "
      << c.target.width << "x" << c.target.height << ", palette " << c.palette;
    return s.str();
}

TEST_F(RoundTrip, SyntheticImages) {
    // How d and reductions follow from a row: 1729 x 1727 with target height 432 is halved twice
    // (1727, 864, 432), and four layers mean d = 3, three more halvings, so reductions is 5 and
    // the lowest layer is 55 x 54.
    const Synthetic cases[] = {
        // Sizes at the edges of bytes and stripes, one bit per pixel.
        {8, 8, 1, 0, {0, 0}, FLT_SUCCESS, 0, 0, 0},
        {9, 9, 1, 0, {0, 0}, FLT_SUCCESS, 0, 0, 2},
        {35, 36, 1, 1, {35, 36}, FLT_SUCCESS, 0, 0, 1},
        {36, 35, 1, 2, {36, 35}, FLT_SUCCESS, 1, 1, 1},
        {1727, 40, 1, 3, {0, 0}, FLT_ERR_PARAM, 0, 0, 0},  // both targets 0: n = 10
        {1727, 40, 1, 3, {1727, 40}, FLT_SUCCESS, 2, 2, 2},
        {40, 1729, 1, 2, {20, 0}, FLT_SUCCESS, 1, 2, 1},     // halved once, 2 layers
        {1729, 1727, 1, 4, {0, 432}, FLT_SUCCESS, 3, 5, 1},  // halved twice, 4 layers
        {1727, 1729, 1, 2, {432, 0}, FLT_SUCCESS, 1, 3, 2},  // halved twice, light palette
        {1729, 1729, 1, 0, {0, 0}, FLT_SUCCESS, 0, 0, 1},    // dark palette, stored as it is
        {36, 36, 1, 1, {18, 0}, FLT_SUCCESS, 0, 1, 1},       // halved once, one layer, inverted
        // Every depth.
        {36, 36, 2, 2, {36, 36}, FLT_SUCCESS, 1, 1, 0},
        {35, 35, 3, 3, {35, 35}, FLT_SUCCESS, 2, 2, 0},
        {36, 9, 4, 0, {0, 0}, FLT_SUCCESS, 0, 0, 0},
        {9, 36, 5, 1, {9, 36}, FLT_SUCCESS, 0, 0, 0},
        {35, 36, 6, 2, {18, 0}, FLT_SUCCESS, 1, 2, 0},
        {36, 35, 7, 0, {0, 0}, FLT_SUCCESS, 0, 0, 0},
        {35, 36, 8, 3, {35, 36}, FLT_SUCCESS, 2, 2, 0},
        {1727, 36, 8, 1, {1727, 36}, FLT_SUCCESS, 0, 0, 0},
        {36, 36, 12, 2, {36, 36}, FLT_SUCCESS, 1, 1, 0},
        {35, 9, 16, 0, {0, 0}, FLT_SUCCESS, 0, 0, 0},
        {36, 36, 24, 2, {18, 18}, FLT_SUCCESS, 1, 2, 0},
        {35, 36, 32, 3, {35, 36}, FLT_SUCCESS, 2, 2, 0},
        {72, 40, 32, 1, {36, 0}, FLT_SUCCESS, 0, 1, 0},
        // The lowest layer must be at least 8 x 8.
        {1, 40, 1, 0, {0, 0}, FLT_ERR_PARAM, 0, 0, 0},
        {7, 40, 1, 0, {0, 0}, FLT_ERR_PARAM, 0, 0, 0},
        {40, 1, 8, 0, {0, 0}, FLT_ERR_PARAM, 0, 0, 0},
        {40, 7, 24, 0, {0, 0}, FLT_ERR_PARAM, 0, 0, 0},
        {8, 8, 1, 4, {8, 8}, FLT_ERR_PARAM, 0, 0, 0},
    };
    uint32_t seed = 100;
    for (const Synthetic& c : cases) {
        SCOPED_TRACE(describe(c));
        host::Image im = synthetic(c.w, c.h, c.bpp, seed++);
        // Four bytes per entry. Palette 1 puts black first, which roundTrip counts as dark;
        // palette 2 puts white first.
        if (c.palette == 1) im.palette = {0, 0, 0, 0, 255, 255, 255, 0};
        if (c.palette == 2) im.palette = {255, 255, 255, 0, 0, 0, 0, 0};
        // seed has already moved on, so the first image is drawn from 100 and carries 101.
        im.flagByte = seed & 0xFF;
        if (c.status != FLT_SUCCESS) {
            const std::string name = "mem:refused-save";
            const host::SaveResult r = host::save(name, im, {c.layerCount, c.target});
            EXPECT_EQ(r.status, c.status);
            // A refused save must not leave a file behind, not even an empty one.
            EXPECT_FALSE(host::hasMemoryFile(name));
            continue;
        }
        Plan plan;
        plan.layerCount = c.layerCount;
        plan.target = c.target;
        plan.d = c.d;
        plan.reductions = c.reductions;
        roundTrip(im, plan);
    }
}

// ---- The corpus -------------------------------------------------------------

TEST_F(RoundTrip, CorpusImages) {
    size_t images = 0;
    for (const auto& row : testfiles::manifestRows("corpus/MANIFEST.tsv")) {
        // The first three columns are name, width and height; further columns are ignored.
        ASSERT_GE(row.size(), 3u) << row[0];
        const std::string& name = row[0];
        const uint32_t width = uint32_t(std::stoul(row[1])), height = uint32_t(std::stoul(row[2]));
        SCOPED_TRACE(name);
        const host::Image im = testfiles::fixtureImage("corpus/" + name);
        ASSERT_EQ(im.width, width);
        ASSERT_EQ(im.height, height);
        ++images;
        // Too small to be saved even as a single layer, so the refusal is the expected result.
        if (width < 8 || height < 8) {
            std::vector<uint8_t> bytes;
            EXPECT_EQ(host::saveBytes(im, &bytes, {}).status, FLT_ERR_PARAM);
            continue;
        }
        // As one layer, and as three layers of which the top is the image.
        Plan single;
        roundTrip(im, single);
        Plan three;
        // The target equals the image size, so nothing is halved before the top layer. The lowest
        // layer is a quarter of the size and must still be 8 x 8, so a corpus image that gets this
        // far needs at least 29 pixels each way: 29 gives 8, 28 gives 7.
        three.layerCount = 3;
        three.target = {width, height};
        three.d = 2;
        three.reductions = 2;
        roundTrip(im, three);
    }
    // Keeps the test from passing on an empty or shortened manifest.
    EXPECT_GE(images, 8u);
}

// ---- Deterministic prediction (test mode) -----------------------------------

// A minimal kernel for fltSaveWithOptions: lines of an image, as they lie.
struct DirectSave {
    // The callbacks receive only a BitmapRecord pointer and cast it back to DirectSave, which
    // works only while this member stays first.
    BitmapRecord bitmap;  // first: the callbacks get back to the rest
    // Not owned; the image must outlive the save.
    const host::Image* image;
    std::vector<uint8_t> conversion = std::vector<uint8_t>(0x20, 0);
    std::vector<uint8_t> line;
    std::vector<uint8_t> paletteBlock;
};
static_assert(std::is_standard_layout_v<BitmapRecord>);

int32_t KRN_CALL directBegin(BitmapRecord* bitmap, uint8_t** conversion, uint32_t, uint32_t*,
                             uint8_t** line, uint32_t, uint32_t, uint32_t, uint8_t** palette) {
    DirectSave* s = reinterpret_cast<DirectSave*>(bitmap);
    const uint32_t length = uint32_t(s->image->rowBytes());
    s->line.assign(length, 0);
    // Stores the line length as four bytes, lowest first: 300 would become 0x2C, 0x01, 0, 0.
    for (int i = 0; i < 4; ++i) s->conversion[CONVERSION_LINE_LENGTH_OFFSET + i] = uint8_t(length >> (8 * i));
    // Each colour byte is 200, so the first entry's mean is above the 126 at which a palette
    // counts as dark.
    s->paletteBlock.assign(8 + 4 * 256, 200);  // light: no inversion
    *conversion = s->conversion.data();
    *line = s->line.data();
    *palette = s->paletteBlock.data();
    return 1;
}

int32_t KRN_CALL directFetch(BitmapRecord* bitmap, uint8_t*, uint8_t* line, uint32_t index, uint32_t,
                             uint32_t, uint32_t, uint32_t, uint8_t*) {
    DirectSave* s = reinterpret_cast<DirectSave*>(bitmap);
    const uint8_t* row = s->image->row(index);
    // Copies a whole row; directBegin sized the line buffer from the same rowBytes, so it fits.
    std::copy(row, row + s->image->rowBytes(), line);
    return 1;
}

// Nothing to release: the buffers are vectors inside DirectSave and go with it.
int32_t KRN_CALL directEnd(BitmapRecord*, uint8_t**, uint32_t*, uint8_t**, uint8_t**) { return 1; }

TEST_F(RoundTrip, DeterministicPredictionInTestMode) {
    for (uint32_t bpp : {1u, 3u}) {
        SCOPED_TRACE(bpp);
        const host::Image im = synthetic(200, 150, bpp, 7 + bpp);
        DirectSave s{};
        s.image = &im;
        s.bitmap.width = im.width;
        s.bitmap.height = im.height;
        // The request keeps plain pointers to target, name and s.bitmap, so these locals must live
        // until the save returns.
        SizePair target{im.width, im.height};
        SaveRequest request{};
        const std::string name = "mem:dp-on";
        request.fileName = name.c_str();
        request.bitmap = &s.bitmap;
        request.bitsPerPixel = bpp;
        request.beginSave = &directBegin;
        request.endSave = &directEnd;
        request.fetchLine = &directFetch;
        request.layerCount = 3;
        request.targetSize = &target;
        ASSERT_EQ(fltSaveWithOptions(&request, OPT_DPON), FLT_SUCCESS);
        const std::vector<uint8_t> file = host::memoryFile(name);
        // Removed as soon as the bytes are copied, so a failed ASSERT further down leaves no file
        // behind.
        host::removeMemoryFile(name);
        filechecks::Expected e;
        e.d = 2;
        e.planes = bpp;
        e.xd = im.width;
        e.yd = im.height;
        // The test option adds DP to the two typical-prediction flags and does not replace them.
        e.options = OPT_TPDON | OPT_TPBON | OPT_DPON;
        filechecks::checkFile(file, e);

        // With DP the pixels that the lower layer determines are not coded,
        // so the file must be shorter than without.
        std::vector<uint8_t> plain;
        ASSERT_EQ(host::saveBytes(im, &plain, {3, target}).status, FLT_SUCCESS);
        EXPECT_LT(file.size(), plain.size());

        // Decode directly, with the decoder's test switch for our DP table.
        const std::vector<host::Image> layers = expectedLayers(im, 2, 2, false);
        const std::vector<uint8_t> header(file.begin(), file.begin() + BIH_SIZE);
        // Starts at the computed offset and not at BIH_SIZE, because other data may lie between
        // header and stripes.
        const std::vector<uint8_t> data(file.begin() + dectest::stripeDataOffset(file), file.end());
        dectest::FeedOptions o;
        o.derivedDp = true;
        o.pieces = {333};  // pieces of odd sizes, so markers and code bytes straddle them
        const dectest::FeedResult r = dectest::feed(header, data, o);
        EXPECT_EQ(r.status, FLT_SUCCESS);
        host::Image decoded = host::makeImage(im.width, im.height, bpp);
        ASSERT_EQ(r.lines.size(), size_t(im.height));
        for (uint32_t y = 0; y < im.height; ++y) {
            // Must hold before the copy below, which writes as many bytes as the line has into a
            // row of rowBytes.
            ASSERT_EQ(r.lines[y].bytes.size(), im.rowBytes());
            std::copy(r.lines[y].bytes.begin(), r.lines[y].bytes.end(), decoded.row(y));
        }
        // Reductions equals d here, so layers[2] is the unreduced image itself.
        EXPECT_TRUE(sameImage(decoded, layers[2]));
    }
}

}  // namespace
