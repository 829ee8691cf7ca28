// Round trip: an image, depth, layer count and target size from the input
// are saved with fltSave and loaded back with fltLoad (every layer, as a
// progressive load). The final image must equal the stored layer, that is
// the bitmap halved as often as the header's size shows, and every lower
// image the stored layer halved once more per layer.
#include "fuzz/fuzz_common.h"

#include <algorithm>

#include "tables/reduction_table.h"

namespace {

// One bit plane, a byte per pixel.
struct Plane {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    uint8_t at(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) return 0;
        return px[size_t(y) * w + size_t(x)];
    }
};

// Halves a plane pixel by pixel with the reduction table: the high rows
// 2i - 1, 2i, 2i + 1 (a missing last row repeats row 2i) and the low
// pixels already made.
Plane reduce(const Plane& hi) {
    Plane lo;
    lo.w = (hi.w + 1) / 2;
    lo.h = (hi.h + 1) / 2;
    lo.px.assign(size_t(lo.w) * lo.h, 0);
    for (uint32_t i = 0; i < lo.h; ++i) {
        const int64_t r0 = 2 * int64_t(i) - 1, r1 = 2 * int64_t(i);
        const int64_t r2 = (2 * i + 1 < hi.h) ? r1 + 1 : r1;
        for (uint32_t x = 0; x < lo.w; ++x) {
            const int64_t c = 2 * int64_t(x);
            uint32_t idx = 0;
            idx |= uint32_t(hi.at(c + 1, r2)) << 0;
            idx |= uint32_t(hi.at(c, r2)) << 1;
            idx |= uint32_t(hi.at(c - 1, r2)) << 2;
            idx |= uint32_t(hi.at(c + 1, r1)) << 3;
            idx |= uint32_t(hi.at(c, r1)) << 4;
            idx |= uint32_t(hi.at(c - 1, r1)) << 5;
            idx |= uint32_t(hi.at(c + 1, r0)) << 6;
            idx |= uint32_t(hi.at(c, r0)) << 7;
            idx |= uint32_t(hi.at(c - 1, r0)) << 8;
            idx |= uint32_t(lo.at(int64_t(x) - 1, i)) << 9;
            idx |= uint32_t(lo.at(x, int64_t(i) - 1)) << 10;
            idx |= uint32_t(lo.at(int64_t(x) - 1, int64_t(i) - 1)) << 11;
            lo.px[size_t(i) * lo.w + x] = jbigReductionTable[idx];
        }
    }
    return lo;
}

uint32_t pixel(const host::Image& im, uint32_t x, uint32_t y) {
    const uint8_t* row = im.row(y);
    uint32_t v = 0;
    for (uint32_t b = 0; b < im.bitsPerPixel; ++b) {
        const size_t bit = size_t(x) * im.bitsPerPixel + b;
        v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return v;
}

std::vector<Plane> split(const host::Image& im, bool invert) {
    std::vector<Plane> planes(im.bitsPerPixel);
    for (uint32_t j = 0; j < im.bitsPerPixel; ++j) {
        planes[j].w = im.width;
        planes[j].h = im.height;
        planes[j].px.assign(size_t(im.width) * im.height, 0);
    }
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x) {
            const uint32_t v = pixel(im, x, y);
            for (uint32_t j = 0; j < im.bitsPerPixel; ++j)
                planes[j].px[size_t(y) * im.width + x] = uint8_t(((v >> j) & 1u) ^ (invert ? 1u : 0u));
        }
    return planes;
}

host::Image merge(const std::vector<Plane>& planes) {
    const uint32_t p = uint32_t(planes.size());
    host::Image im = host::makeImage(planes[0].w, planes[0].h, p);
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x)
            for (uint32_t b = 0; b < p; ++b) {
                const size_t bit = size_t(x) * p + b;
                if (planes[p - 1 - b].px[size_t(y) * im.width + x])
                    im.row(y)[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
            }
    return im;
}

std::vector<Plane> reduceAll(std::vector<Plane> planes) {
    for (Plane& p : planes) p = reduce(p);
    return planes;
}

constexpr uint8_t DEPTHS[] = {1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzing;
    setUpOnce();
    Reader in{data, size};
    const uint8_t mode = in.u8();
    const uint32_t bpp = DEPTHS[in.u8() % sizeof DEPTHS];
    const uint32_t limit = bpp >= 12 ? 40 : 120;
    const uint32_t w = 8 + in.u8() % limit;
    const uint32_t h = 8 + in.u8() % limit;
    host::SaveOptions options;
    options.layerCount = in.u8() % 5;
    options.targetSize = SizePair{in.u8() * (mode & 0x10 ? 1u : 0u), in.u8() * (mode & 0x20 ? 1u : 0u)};

    host::Image image = host::makeImage(w, h, bpp);
    image.flagByte = in.u8();
    if (bpp <= 8) {
        image.palette.assign(size_t(4) << bpp, 0);
        for (size_t i = 0; i < image.palette.size(); ++i) image.palette[i] = in.u8();
    }
    // Pixels: the rest of the input, cycled; some rows blank so that typical
    // prediction has work. Bits after the last pixel stay clear.
    const std::vector<uint8_t> pixels = in.rest();
    const size_t rowBytes = image.rowBytes();
    const uint32_t tail = uint32_t((uint64_t(w) * bpp) % 8);
    size_t k = 0;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = image.row(y);
        const bool blank = pixels.empty() || ((mode & 8) && (y / 3) % 2 == 1);
        for (size_t b = 0; b < rowBytes; ++b) row[b] = blank ? 0 : pixels[k++ % pixels.size()];
        if (tail) row[rowBytes - 1] &= uint8_t(0xFF << (8 - tail));
    }

    std::vector<uint8_t> file;
    const host::SaveResult saved = host::saveBytes(image, &file, options);
    checkClean();
    FUZZ_CHECK(saved.badCallbackArgs == 0);
    FUZZ_CHECK(saved.beginSaveCalls == saved.endSaveCalls);
    // The set-up refuses a lowest layer under 8 x 8 before line fetching.
    if (saved.status == FLT_ERR_PARAM && options.layerCount != 0 && saved.beginSaveCalls == 0)
        return 0;
    FUZZ_CHECK(saved.beginSaveCalls == 1);
    FUZZ_CHECK(saved.status == FLT_SUCCESS);
    FUZZ_CHECK(file.size() >= 22);
    FUZZ_CHECK(file[file.size() - 2] == 0xFF && file.back() == 0x02);

    // The same save again under a fault, chosen by the input's fourth- and
    // fifth-last bytes: writes failing inside the file's bytes, or one of
    // the save's allocations failing.
    if (size >= 5 && (data[size - 4] & 3) != 0) {
        const bool writes = (data[size - 4] & 3) == 1;
        host::resetAccountCounters();
        FUZZ_CHECK(host::saveBytes(image, nullptr, options).status == FLT_SUCCESS);
        const std::size_t allocations = host::account().allocations;
        if (writes) {
            host::setWriteLimit(int64_t((size_t(data[size - 5]) * 257u + data[size - 4]) % file.size()));
        } else {
            host::failAllocation(1 + data[size - 5] % allocations);
        }
        const host::SaveResult faulty = host::saveBytes(image, nullptr, options);
        host::resetFaults();
        host::setAllocationCap(std::size_t(256) << 20);
        checkClean();
        FUZZ_CHECK(faulty.status == (writes ? FLT_ERR_WRITE : FLT_ERR_NOMEM));
        FUZZ_CHECK(faulty.beginSaveCalls == faulty.endSaveCalls && faulty.beginSaveCalls <= 1);
    }

    const uint32_t d = file[1], xd = be32(&file[4]), yd = be32(&file[8]);
    FUZZ_CHECK(file[0] == 0 && file[2] == bpp);
    FUZZ_CHECK(options.layerCount == 0 ? d == 0 : d + 1 == options.layerCount);
    // Halvings before storing, from the stored size.
    uint32_t n = 0, sw = w, sh = h;
    while ((sw != xd || sh != yd) && n < 16) {
        sw = (sw + 1) / 2;
        sh = (sh + 1) / 2;
        ++n;
    }
    FUZZ_CHECK(sw == xd && sh == yd);
    bool invert = false;
    if (bpp == 1 && n + d > 0) invert = (image.palette[0] + image.palette[1] + image.palette[2]) / 3 <= 126;

    std::vector<Plane> stored = split(image, invert);
    for (uint32_t i = 0; i < n; ++i) stored = reduceAll(stored);
    std::vector<std::vector<Plane>> layers(d + 1);
    layers[d] = stored;
    for (uint32_t i = d; i > 0; --i) layers[i - 1] = reduceAll(layers[i]);

    host::LoadOptions lo;
    lo.layerLimit = -1;
    lo.wantedWidth = xd;
    lo.wantedHeight = yd;
    // Mode bit 6: read the file a few bytes at a time.
    if (mode & 0x40) host::setReadCap(1 + (mode & 7));
    const host::LoadResult loaded = host::loadBytes(file, lo);
    host::setReadCap(0);
    checkClean();
    FUZZ_CHECK(loaded.status == FLT_SUCCESS);
    FUZZ_CHECK(loaded.badCallbackArgs == 0);
    FUZZ_CHECK(loaded.images.size() == d + 1);
    for (uint32_t i = 0; i <= d; ++i) {
        const host::Image expected = merge(layers[i]);
        const host::Image& got = loaded.images[i];
        FUZZ_CHECK(got.width == expected.width && got.height == expected.height);
        FUZZ_CHECK(got.pixels == expected.pixels);
    }
    // Mode bit 7: a load at a wanted size and layer limit picked by the
    // input's last bytes. Whatever layers it delivers must be the file's;
    // a layer wider than the bitmap may come truncated to the bitmap's
    // line, so only the bytes of that line are compared.
    if ((mode & 0x80) && size >= 3) {
        host::LoadOptions small;
        small.wantedWidth = 1 + data[size - 1] % (xd + 4);
        small.wantedHeight = 1 + data[size - 2] % (yd + 4);
        small.layerLimit = int32_t(data[size - 3] % 5) - 1;
        const host::LoadResult part = host::loadBytes(file, small);
        checkClean();
        FUZZ_CHECK(part.status == FLT_SUCCESS);
        FUZZ_CHECK(part.badCallbackArgs == 0);
        const size_t lineBytes = size_t(bpp) * ((small.wantedWidth + 7) / 8);
        for (const host::Image& got : part.images) {
            uint32_t k = 0;
            while (k <= d && layers[k][0].h != got.height) ++k;
            FUZZ_CHECK(k <= d);
            const host::Image expected = merge(layers[k]);
            FUZZ_CHECK(got.width == expected.width);
            const size_t compare = std::min(expected.rowBytes(), lineBytes);
            for (uint32_t y = 0; y < got.height; ++y)
                FUZZ_CHECK(std::memcmp(got.row(y), expected.row(y), compare) == 0);
        }
    }
    if (bpp <= 8) {
        std::vector<uint8_t> palette = image.palette;
        if (invert) {
            palette[0] = palette[1] = palette[2] = 255;
            palette[4] = palette[5] = palette[6] = 0;
        }
        FUZZ_CHECK(loaded.images.back().palette == palette);
        FUZZ_CHECK(loaded.flagByte == image.flagByte);
    } else {
        FUZZ_CHECK(loaded.flagByte == 0);
    }
    return 0;
}
