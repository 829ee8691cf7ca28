// PNM files for tests and tools: P4 (1 bit), P5 (8 or 16 bits per sample)
// and P6 (24 bits) in; P4, P5 and P6 out.
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/host_api.h"

namespace host {

namespace {

// Pixel value x of a row packed at bpp bits per pixel, MSB first.
uint32_t getPixel(const uint8_t* row, uint32_t x, uint32_t bpp) {
    // The bit index is 64 bits wide so that x * bpp cannot wrap. At 3 bits per pixel, x = 2 starts
    // at bit 6: it takes the last two bits of byte 0, then the top bit of byte 1.
    uint64_t bit = uint64_t(x) * bpp;
    uint32_t v = 0;
    for (uint32_t i = 0; i < bpp; ++i, ++bit)
        v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
}

// Holds a reference, so the vector must outlive the cursor.
struct Cursor {
    const std::vector<uint8_t>& bytes;
    std::size_t at = 0;
    bool eof() const { return at >= bytes.size(); }
};

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A comment is skipped up to its newline, which the next turn of the loop then takes as white
// space. A comment that runs to the end of the bytes just ends the scan.
void skipSpaceAndComments(Cursor& c) {
    while (!c.eof()) {
        if (isSpace(c.bytes[c.at])) {
            ++c.at;
        } else if (c.bytes[c.at] == '#') {
            while (!c.eof() && c.bytes[c.at] != '\n') ++c.at;
        } else {
            break;
        }
    }
}

// Stops on the first byte that is not a digit and leaves it for the caller, which needs this to
// check the byte before the raster. On failure *value is unchanged.
bool readNumber(Cursor& c, uint32_t* value) {
    skipSpaceAndComments(c);
    if (c.eof() || c.bytes[c.at] < '0' || c.bytes[c.at] > '9') return false;
    uint64_t v = 0;
    while (!c.eof() && c.bytes[c.at] >= '0' && c.bytes[c.at] <= '9') {
        v = v * 10 + (c.bytes[c.at] - '0');
        // Tested after each digit, so v is at most 32 bits wide before the next multiplication and
        // the 64-bit sum cannot wrap.
        if (v > 0xFFFFFFFFu) return false;
        ++c.at;
    }
    *value = uint32_t(v);
    return true;
}

// The result is false in both cases, so callers can return it directly; error may be null.
bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

bool readAll(const std::string& path, std::vector<uint8_t>* bytes) {
    if (path.rfind("mem:", 0) == 0) {
        // Asked first so that a missing memory file is reported as a failure, not read as an empty
        // one.
        if (!hasMemoryFile(path)) return false;
        *bytes = memoryFile(path);
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

// The result is built in a local image and moved out last, so *image is untouched when any check
// fails.
bool readPnmBytes(const std::vector<uint8_t>& bytes, Image* image, std::string* error) {
    Cursor c{bytes};
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '4' && bytes[1] != '5' && bytes[1] != '6'))
        return fail(error, "not a P4, P5 or P6 file");
    const char kind = char(bytes[1]);
    c.at = 2;
    uint32_t width = 0, height = 0, maxval = 1;
    if (!readNumber(c, &width) || !readNumber(c, &height)) return fail(error, "bad PNM header");
    // P4 has no maxval field; reading one would swallow the start of its raster.
    if (kind != '4' && !readNumber(c, &maxval)) return fail(error, "bad PNM header");
    if (width == 0 || height == 0) return fail(error, "PNM image of zero size");
    if (width > 0x1000000 || height > 0x1000000) return fail(error, "PNM image too large");
    // Only one byte may be skipped here. The raster can itself begin with bytes that look like
    // white space or '#', so skipSpaceAndComments must not be used.
    if (c.eof() || !isSpace(bytes[c.at])) return fail(error, "bad PNM header");
    ++c.at;  // the single white-space byte before the raster
    uint32_t bpp;
    if (kind == '4') {
        bpp = 1;
    } else if (maxval == 0 || maxval > 65535) {
        return fail(error, "PNM maxval out of range");
    } else if (kind == '5') {
        // Maxval picks the sample size only; values are not rescaled. A 4-bit image written by
        // writePnm has maxval 15 and comes back as 8 bits per pixel with values 0 to 15.
        bpp = maxval < 256 ? 8 : 16;
    } else {
        if (maxval > 255) return fail(error, "16-bit P6 is not supported");
        bpp = 24;
    }
    Image out = makeImage(width, height, bpp);
    const std::size_t need = out.pixels.size();
    // The subtraction cannot wrap: c.at was inside the bytes before its last step, so it is at
    // most their size. Bytes after the raster are ignored.
    if (bytes.size() - c.at < need) return fail(error, "PNM raster is short");
    std::memcpy(out.pixels.data(), bytes.data() + c.at, need);
    *image = std::move(out);
    return true;
}

bool readPnm(const std::string& path, Image* image, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!readAll(path, &bytes)) return fail(error, "cannot read " + path);
    return readPnmBytes(bytes, image, error);
}

bool writePnm(const std::string& path, const Image& image, std::string* error) {
    const uint32_t bpp = image.bitsPerPixel;
    if (image.width == 0 || image.height == 0) return fail(error, "empty image");
    if (image.pixels.size() < image.rowBytes() * image.height) return fail(error, "image pixels are short");
    std::string header;
    std::vector<uint8_t> raster;
    // These depths are copied as they are packed, whole rows at a time; the other depths up to 15
    // are spread out to one or two bytes per sample.
    if (bpp == 1 || bpp == 24 || bpp == 8 || bpp == 16) {
        header = bpp == 1 ? "P4\n" : bpp == 24 ? "P6\n" : "P5\n";
        header += std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
        if (bpp == 8 || bpp == 24) header += "255\n";
        if (bpp == 16) header += "65535\n";
        raster.assign(image.pixels.data(), image.pixels.data() + image.rowBytes() * image.height);
    } else if (bpp >= 2 && bpp <= 15) {
        // For 12 bits maxval is 4095 and a sample takes two bytes, high byte first: 0xABC is
        // written as 0x0A, 0xBC. For 4 bits maxval is 15 and one byte is enough.
        const uint32_t maxval = (1u << bpp) - 1;
        const std::size_t sample = bpp <= 8 ? 1 : 2;
        header = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                 std::to_string(maxval) + "\n";
        raster.resize(std::size_t(image.width) * image.height * sample);
        std::size_t at = 0;
        for (uint32_t y = 0; y < image.height; ++y) {
            const uint8_t* row = image.row(y);
            for (uint32_t x = 0; x < image.width; ++x) {
                const uint32_t v = getPixel(row, x, bpp);
                if (sample == 2) raster[at++] = uint8_t(v >> 8);
                raster[at++] = uint8_t(v);
            }
        }
    } else {
        return fail(error, "no PNM form for " + std::to_string(bpp) + " bits per pixel");
    }
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), raster.begin(), raster.end());
    if (path.rfind("mem:", 0) == 0) {
        addMemoryFile(path, std::move(bytes));
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(error, "cannot create " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closed before the test because buffered bytes may only be written now, and a failure then
    // shows in the stream's state.
    out.close();
    if (!out) return fail(error, "cannot write " + path);
    return true;
}

}  // namespace host
