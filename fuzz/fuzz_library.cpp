// The library's decoder on arbitrary bytes: decode() of the whole file and
// a Decoder fed in pieces of a size the input chooses must agree on the
// status and on every image (layer, size, pixels, completeness); success
// means the wanted image is complete; readInfo never disagrees with a
// successful decode about the header. The first bytes choose how, as for
// fuzz_load (so its seeds serve here too): whether a valid header is glued
// in front, the wanted size, progressive or not, and the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_reader.h"
#include "jbigcodec/jbigcodec.h"

namespace {

using fuzzing::Reader;

// A header that passes every check, from three bytes: D 0..3, P 1 or 8,
// a small size, L0, TPBON/TPDON/LRLTWO/VLENGTH.
std::vector<uint8_t> validHeader(Reader& in) {
    const uint8_t a = in.u8(), b = in.u8(), c = in.u8();
    std::vector<uint8_t> h(20, 0);
    h[1] = a & 3;
    h[2] = (a & 4) ? 8 : 1;
    h[7] = uint8_t(8 + (b & 0x3F));  // width 8 .. 71
    h[11] = uint8_t(8 + (c & 0x3F)); // height 8 .. 71
    h[15] = uint8_t(1 + ((a >> 3) & 7));
    h[16] = uint8_t((b >> 6) * 8);   // MX 0, 8, 16, 24
    h[18] = 3;
    h[19] = uint8_t(0x08 | ((a & 0x20) ? 0x10 : 0) | ((a & 0x40) ? 0x40 : 0) | ((a & 0x80) ? 0x20 : 0));
    return h;
}

void expectSameResult(const jbigcodec::DecodeResult& a, const jbigcodec::DecodeResult& b) {
    FUZZ_CHECK(a.status.code == b.status.code);
    FUZZ_CHECK(a.images.size() == b.images.size());
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        FUZZ_CHECK(a.images[i].layer == b.images[i].layer);
        FUZZ_CHECK(a.images[i].complete == b.images[i].complete);
        FUZZ_CHECK(a.images[i].image.width == b.images[i].image.width);
        FUZZ_CHECK(a.images[i].image.height == b.images[i].image.height);
        FUZZ_CHECK(a.images[i].image.pixels == b.images[i].image.pixels);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t mode = in.u8();
    const uint16_t wantedWidth = in.u16();
    const uint16_t wantedHeight = in.u16();
    const int8_t layerLimit = int8_t(in.u8());
    const uint8_t piece = in.u8();
    std::vector<uint8_t> file;
    if (mode & 1) file = validHeader(in);
    file.insert(file.end(), data + in.at, data + size);

    jbigcodec::DecodeOptions options;
    if (mode & 2) {
        options.wantedWidth = wantedWidth;
        options.wantedHeight = wantedHeight;
    }
    options.progressive = layerLimit != 0;
    options.progressiveImages = layerLimit > 0 ? uint32_t(layerLimit) : 0;
    options.limits.maxPixels = uint64_t(1) << 22;
    options.limits.maxMemory = uint64_t(64) << 20;

    const jbigcodec::DecodeResult whole = jbigcodec::decode(file.data(), file.size(), options);
    jbigcodec::Decoder decoder(options);
    const std::size_t step = std::size_t(piece % 61) + 1;
    for (std::size_t at = 0; at < file.size(); at += step)
        if (!decoder.feed(file.data() + at, std::min(step, file.size() - at))) break;
    decoder.finish();
    expectSameResult(whole, decoder.result());

    if (whole.status) {
        FUZZ_CHECK(!whole.images.empty());
        FUZZ_CHECK(whole.images.back().complete);
        const jbigcodec::Image& image = whole.images.back().image;
        FUZZ_CHECK(image.pixels.size() == image.rowBytes() * image.height);
        jbigcodec::FileInfo info;
        FUZZ_CHECK(jbigcodec::readInfo(file.data(), file.size(), &info));
        FUZZ_CHECK(info.header.width == whole.info.header.width);
        FUZZ_CHECK(info.header.bitsPerPixel == whole.info.header.bitsPerPixel);
        FUZZ_CHECK(info.layers.size() == whole.info.layers.size());
    } else {
        FUZZ_CHECK(!whole.status.message.empty());
    }
    for (const jbigcodec::DecodedImage& d : whole.images)
        FUZZ_CHECK(d.image.pixels.size() == d.image.rowBytes() * d.image.height);
    return 0;
}
