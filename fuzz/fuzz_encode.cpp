// The library's encoder under every setting it accepts, on images shaped to
// reach its fast paths: the file must decode back to the image exactly
// (whole, in pieces of a size the input chooses, and progressively), be the
// same bytes whether the image came whole or line by line, keep within what
// the settings allow (MX, L0, TPBON, template) and be a file the kernel's
// module reads too.
//
// Input: mode, MX, L0 (2), layers (low two bits; bit 7 chooseLayers),
// width (2), height (2), shape parameter, then the bytes the image is made
// from (cycled).
//   mode bits 0-1  template: 0 three-line, 1 two-line, 2 and 3 chosen per image
//   mode bit 2     AT search (else the module's rule)
//   mode bit 3     TPBON off
//   mode bits 4-5  shape: noise, spots on white, a tilted periodic screen,
//                  rows of runs repeated a few times
//   mode bit 6     2 bits per pixel (else 1); bit 7 with bit 6: 8 bits
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_reader.h"
#include "jbigcodec/jbigcodec.h"

namespace {

using fuzzing::Reader;

// The image's bytes, cycled from the rest of the input.
struct Source {
    const std::vector<uint8_t>& bytes;
    std::size_t at = 0;
    uint8_t next() {
        if (bytes.empty()) return 0;
        const uint8_t b = bytes[at];
        at = (at + 1) % bytes.size();
        return b;
    }
};

void setPixel(jbigcodec::Image* im, uint32_t x, uint32_t y) {
    if (x < im->width && y < im->height) im->row(y)[x / 8] |= uint8_t(0x80u >> (x % 8));
}

jbigcodec::Image makeShape(uint32_t width, uint32_t height, uint32_t bits, uint32_t shape, uint8_t param,
                           Source& src) {
    jbigcodec::Image im = jbigcodec::makeImage(width, height, bits);
    const std::size_t rowBytes = im.rowBytes();
    switch (shape) {
    case 0:  // noise: every byte from the input
        for (uint8_t& b : im.pixels) b = src.next();
        break;
    case 1: {  // spots on white: long white runs, rare black
        const uint32_t spots = 1 + param % 24u;
        for (uint32_t s = 0; s < spots; ++s) {
            const uint32_t x = (uint32_t(src.next()) << 8 | src.next()) % (width * bits);
            const uint32_t y = src.next() % height;
            const uint32_t w = 1 + src.next() % 12u, h = 1 + src.next() % 6u;
            for (uint32_t dy = 0; dy < h; ++dy)
                for (uint32_t dx = 0; dx < w; ++dx) setPixel(&im, x + dx, y + dy);
        }
        break;
    }
    case 2: {  // a screen of period p, shifted by t per row, with a few flips
        const uint32_t period = 2 + param % 39u, tilt = src.next() % period;
        std::vector<uint8_t> cell(period);
        for (uint8_t& c : cell) c = src.next() & 1u;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width * bits; ++x)
                if (cell[(x + y * tilt) % period]) setPixel(&im, x, y);
        const uint32_t flips = src.next() % 16u;
        for (uint32_t f = 0; f < flips; ++f) {
            const uint32_t x = (uint32_t(src.next()) << 8 | src.next()) % (width * bits);
            const uint32_t y = src.next() % height;
            im.row(y)[x / 8] ^= uint8_t(0x80u >> (x % 8));
        }
        break;
    }
    default: {  // rows of runs, each row repeated a few times (typical lines)
        uint32_t y = 0;
        while (y < height) {
            std::vector<uint8_t> row(rowBytes, 0);
            bool black = src.next() & 1u;
            for (uint32_t x = 0; x < width * bits;) {
                const uint32_t run = 1 + src.next() % (8u + param);
                if (black)
                    for (uint32_t k = x; k < std::min(x + run, width * bits); ++k)
                        row[k / 8] |= uint8_t(0x80u >> (k % 8));
                x += run;
                black = !black;
            }
            const uint32_t repeat = 1 + src.next() % 5u;
            for (uint32_t r = 0; r < repeat && y < height; ++r, ++y)
                std::copy(row.begin(), row.end(), im.row(y));
        }
        break;
    }
    }
    // Bits past the width in each row's last byte stay 0, as the decoder gives them.
    const uint32_t tail = (width * bits) % 8;
    if (tail)
        for (uint32_t y = 0; y < height; ++y) im.row(y)[rowBytes - 1] &= uint8_t(0xFF00u >> tail);
    return im;
}

bool pullLine(void* context, uint32_t index, const uint8_t** line, std::size_t* length) {
    const auto* im = static_cast<const jbigcodec::Image*>(context);
    *line = im->row(index);
    *length = im->rowBytes();
    return true;
}

bool sameImage(const jbigcodec::Image& a, const jbigcodec::Image& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel && a.pixels == b.pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t mode = in.u8();
    const uint8_t mx = in.u8();
    const uint16_t l0 = in.u16();
    const uint8_t layerByte = in.u8();
    const uint16_t w = in.u16(), h = in.u16();
    const uint8_t param = in.u8();
    const std::vector<uint8_t> rest = in.rest();

    const uint32_t bits = (mode & 0x40) ? ((mode & 0x80) ? 8u : 2u) : 1u;
    // Small enough for many runs a second: up to 300 x 300 one-bit pixels.
    const uint32_t side = bits == 1 ? 300u : bits == 2 ? 120u : 40u;
    const uint32_t width = 1 + w % side, height = 1 + h % side;

    jbigcodec::EncodeOptions options;
    options.settings.lowestTemplate = (mode & 3) >= 2 ? jbigcodec::TEMPLATE_CHOOSE : mode & 3u;
    options.settings.atStrategy = (mode & 4) ? jbigcodec::AT_SEARCH : jbigcodec::AT_MODULE_RULE;
    options.settings.typicalPrediction = !(mode & 8);
    options.settings.maxAtOffset = mx % 34u;  // 33 is out of range
    options.settings.stripeHeight = l0 % 3 == 0 ? 0u : l0 % 300u;
    options.layers = layerByte % 4u;
    options.settings.chooseLayers = (layerByte & 0x80) != 0;
    jbigcodec::EncodeChoices choices;
    options.choices = &choices;

    Source src{rest};
    const jbigcodec::Image image = makeShape(width, height, bits, (mode >> 4) & 3u, param, src);

    std::vector<uint8_t> file;
    const jbigcodec::Status s = jbigcodec::encode(image, &file, options);
    // Refused exactly when the plan says so, for the same reason.
    jbigcodec::Status planned;
    if (jbigcodec::plannedLayers(width, height, bits, options, &planned).empty()) {
        FUZZ_CHECK(planned.code == jbigcodec::ERR_PARAM && !planned.message.empty());
        FUZZ_CHECK(s.code == planned.code && s.message == planned.message);
        FUZZ_CHECK(file.empty());
        return 0;
    }
    FUZZ_CHECK(options.settings.maxAtOffset <= 32);
    FUZZ_CHECK(s.code == jbigcodec::OK);

    // The same bytes from a line source.
    std::vector<uint8_t> fromLines;
    FUZZ_CHECK(jbigcodec::encodeLines(width, height, bits, pullLine, const_cast<jbigcodec::Image*>(&image),
                                      &fromLines, options).code == jbigcodec::OK);
    FUZZ_CHECK(fromLines == file);

    // What the header says keeps within the settings, and the module reads it.
    jbigcodec::FileInfo info;
    FUZZ_CHECK(jbigcodec::readInfo(file.data(), file.size(), &info).code == jbigcodec::OK);
    FUZZ_CHECK(info.moduleReadable);
    FUZZ_CHECK(info.endsWithStripe);
    FUZZ_CHECK(info.header.maxAtOffset <= options.settings.maxAtOffset);
    FUZZ_CHECK(info.header.maxAtOffset == choices.maxAtOffset);
    FUZZ_CHECK(info.header.maxAtLines == 0 && info.header.lowestLayer == 0);
    // n layers (n >= 1) are layers 0 .. n - 1; 0 asks for one, or with
    // chooseLayers for a one-bit image one, two or three, as said.
    const bool chosen = options.settings.chooseLayers && options.layers == 0 && bits == 1;
    const uint32_t stored = chosen ? choices.layers : std::max(options.layers, 1u);
    FUZZ_CHECK(stored >= 1 && stored <= 3 && choices.layers == stored);
    FUZZ_CHECK(info.header.highestLayer == stored - 1);
    FUZZ_CHECK(((info.header.options & 0x08) != 0) == options.settings.typicalPrediction);
    if (options.settings.lowestTemplate != jbigcodec::TEMPLATE_CHOOSE)
        FUZZ_CHECK(((info.header.options & 0x40) != 0) == (options.settings.lowestTemplate == jbigcodec::TEMPLATE_TWO_LINE));
    // A stripe taller than the lowest layer becomes the whole layer.
    if (options.settings.stripeHeight != 0)
        FUZZ_CHECK(info.header.stripeHeight == std::min(options.settings.stripeHeight, info.layers[0].height));
    if (options.settings.maxAtOffset == 0) FUZZ_CHECK(choices.atMoves == 0);

    // Back to the image: whole, in pieces, and every layer on the way.
    const jbigcodec::DecodeResult whole = jbigcodec::decode(file.data(), file.size());
    FUZZ_CHECK(whole.status.code == jbigcodec::OK);
    FUZZ_CHECK(whole.image() != nullptr && sameImage(*whole.image(), image));

    jbigcodec::DecodeOptions progressive;
    progressive.progressive = true;
    jbigcodec::Decoder decoder(progressive);
    const std::size_t step = std::size_t(param % 29u) + 1;
    for (std::size_t at = 0; at < file.size(); at += step)
        FUZZ_CHECK(decoder.feed(file.data() + at, std::min(step, file.size() - at)));
    decoder.finish();
    const jbigcodec::DecodeResult& layered = decoder.result();
    FUZZ_CHECK(layered.status.code == jbigcodec::OK);
    FUZZ_CHECK(layered.images.size() == stored);
    for (std::size_t i = 0; i < layered.images.size(); ++i) {
        FUZZ_CHECK(layered.images[i].layer == i && layered.images[i].complete);
        FUZZ_CHECK(layered.images[i].image.width == info.layers[i].width);
        FUZZ_CHECK(layered.images[i].image.height == info.layers[i].height);
    }
    FUZZ_CHECK(sameImage(layered.images.back().image, image));
    return 0;
}
