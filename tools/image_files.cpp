/*
 * Turns PNM, PAM and PNG bytes held in memory into packed images, and images back into such bytes;
 * nothing here opens a file. Reading picks a decoder from the first bytes, checks the header and
 * the size, then stores samples through the packed-sample helpers together with a palette and
 * notes about the source. Writing picks a layout from the requested kind and the bits per pixel,
 * then emits a header and rows. Both directions share one convention: samples lie most significant
 * bit first, a 1-bit sample of 1 is black, and palette entries are blue, green, red, 0. Failures
 * return false with a message.
 */
#include "tools/image_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#ifndef FLT_HAVE_PNG
// A build that does not define this gets no PNG code at all: PNG input and output are then refused
// with a message, while the PNM and PAM paths work unchanged.
#define FLT_HAVE_PNG 0
#endif

#if FLT_HAVE_PNG
#include <csetjmp>
#include <png.h>
#endif

namespace jbt {

// The codec's makeImage fills only the base part through the reference cast; whatever jbt::Image
// adds to it keeps its default value.
Image makeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    Image image;
    static_cast<jbigcodec::Image&>(image) = jbigcodec::makeImage(width, height, bitsPerPixel);
    return image;
}

namespace {

// Images larger than this in either direction are refused before any
// allocation (the JBIG header itself stops at 65535).
constexpr uint32_t kMaxDimension = 1u << 20;
// And so are images whose packed pixels would exceed this many bytes.
constexpr std::size_t kMaxImageBytes = std::size_t(1) << 30;

// Always returns false, so a caller can report and leave in one statement. A null error pointer is
// allowed and just drops the message.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// White, black: the palette of a bi-level image whose 1 means black.
std::vector<uint8_t> bilevelPalette() { return {255, 255, 255, 0, 0, 0, 0, 0}; }

// 2^bits grey entries; value v maps to v * 255 / maxval (clipped above maxval).
std::vector<uint8_t> greyPalette(uint32_t bits, uint32_t maxval) {
    // The shift also sets the index range callers may use: every value that fits in the given bits
    // has an entry, even those above maxval.
    const uint32_t count = 1u << bits;
    std::vector<uint8_t> palette(std::size_t(count) * 4, 0);
    for (uint32_t v = 0; v < count; ++v) {
        // Adding maxval / 2 rounds to the nearest level. With maxval 7, value 4 gives (1020 + 3) /
        // 7 = 146, where plain truncation would give 145. The comparison with maxval comes first
        // so that no result can pass 255.
        const uint32_t level = v >= maxval ? 255u : (v * 255u + maxval / 2) / maxval;
        palette[v * 4 + 0] = uint8_t(level);
        palette[v * 4 + 1] = uint8_t(level);
        palette[v * 4 + 2] = uint8_t(level);
    }
    return palette;
}

// The gate that both decoders pass before pixel memory is taken: it rejects empty and oversized
// images, and touches *image only once the size is accepted.
bool checkedImage(uint32_t width, uint32_t height, uint32_t bits, jbt::Image* image,
                  std::string* error) {
    if (width == 0 || height == 0) return fail(error, "the image has no pixels");
    if (width > kMaxDimension || height > kMaxDimension)
        return fail(error, "the image is too large (" + std::to_string(width) + "x" +
                               std::to_string(height) + ")");
    // Rows are rounded up to whole bytes: 10 pixels of 3 bits are 30 bits, so (30 + 7) / 8 = 4
    // bytes.
    const std::size_t row = (std::size_t(width) * bits + 7) / 8;
    // Dividing the limit instead of multiplying row by height keeps the test free of overflow. The
    // earlier zero check is what makes this division valid. At 32 bits and full width a row is
    // 2^22 bytes, so 256 rows pass and 257 do not.
    if (row > kMaxImageBytes / height) return fail(error, "the image is too large");
    *image = jbt::makeImage(width, height, bits);
    return true;
}

// Stores one colour in the byte order of the packed rows, which kLineOrderBgr fixes for the whole
// program. getColour is the exact inverse, so the two must change together.
void putColour(uint8_t* out, uint8_t r, uint8_t g, uint8_t b) {
    if (kLineOrderBgr) {
        out[0] = b;
        out[1] = g;
        out[2] = r;
    } else {
        out[0] = r;
        out[1] = g;
        out[2] = b;
    }
}

void getColour(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b) {
    if (kLineOrderBgr) {
        *b = in[0];
        *g = in[1];
        *r = in[2];
    } else {
        *r = in[0];
        *g = in[1];
        *b = in[2];
    }
}

// ---- PNM header tokens ----------------------------------------------------
struct Cursor {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool atEnd() const { return pos >= size; }
    // Meaningful only while pos does not exceed size; the subtraction is unsigned and would wrap
    // to a huge count otherwise.
    std::size_t left() const { return size - pos; }
};

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A comment may start anywhere between tokens and runs up to the line end. The line end itself is
// left for the next turn of the loop, which takes it as white space.
void skipSpaceAndComments(Cursor* c) {
    while (!c->atEnd()) {
        const uint8_t ch = c->data[c->pos];
        if (ch == '#') {
            while (!c->atEnd() && c->data[c->pos] != '\n' && c->data[c->pos] != '\r') ++c->pos;
        } else if (isSpace(ch)) {
            ++c->pos;
        } else {
            break;
        }
    }
}

// A decimal number of at most 9 digits' worth of value (up to 2^31 - 1).
bool readNumber(Cursor* c, uint32_t* value) {
    // Leading space and comments are skipped, but the character after the last digit is left
    // unread. The raw formats depend on that, since exactly one white space character separates
    // their header from the pixels.
    skipSpaceAndComments(c);
    if (c->atEnd() || !std::isdigit(c->data[c->pos])) return false;
    uint64_t v = 0;
    while (!c->atEnd() && std::isdigit(c->data[c->pos])) {
        v = v * 10 + uint32_t(c->data[c->pos] - '0');
        // Tested after each digit, so v is at most 2^31 - 1 before the next multiplication by ten
        // and the 64-bit sum cannot overflow, however long the run of digits is.
        if (v > 0x7FFFFFFFu) return false;
        ++c->pos;
    }
    *value = uint32_t(v);
    return true;
}

// ---- Sample placement ------------------------------------------------------
// Stores grey sample values (already checked against maxval) into the packed
// image at P = image->bitsPerPixel; P = 1 means a bi-level image whose
// source value 0 is black.
void storeGrey(jbt::Image* image, uint32_t y, uint32_t x, uint32_t value) {
    // For 1 bit only black is written, by setting a bit; white leaves the row as it is. The row
    // must therefore start as zeros, and the sense is inverted: source 0 becomes 1, source 1 stays
    // 0.
    uint8_t* row = image->row(y);
    if (image->bitsPerPixel == 1) {
        if (value == 0) row[x >> 3] |= uint8_t(0x80u >> (x & 7));
    } else {
        putPacked(row, x, image->bitsPerPixel, value);
    }
}

// The defaults of maxval and depth describe a bi-level file, whose header carries neither, so the
// later checks on maxval hold for P1 and P4 without a special case.
struct PnmHeader {
    char kind = 0;  // '1'..'7'
    uint32_t width = 0, height = 0, maxval = 1, depth = 1;
    std::string tupleType;
};

// Reads keyword lines in whatever order they come, until ENDHDR, and leaves the cursor on the
// first pixel byte. The four flags record which required fields were seen, because the defaults in
// PnmHeader could not be told from given values. A field given twice keeps its last value.
bool readPamHeader(Cursor* c, PnmHeader* h, std::string* error) {
    bool haveW = false, haveH = false, haveD = false, haveM = false;
    for (;;) {
        // One line: keyword and value.
        while (!c->atEnd() && isSpace(c->data[c->pos])) ++c->pos;
        if (c->atEnd()) return fail(error, "PAM header has no ENDHDR");
        if (c->data[c->pos] == '#') {
            while (!c->atEnd() && c->data[c->pos] != '\n') ++c->pos;
            continue;
        }
        std::string key;
        while (!c->atEnd() && !isSpace(c->data[c->pos])) key += char(c->data[c->pos++]);
        if (key == "ENDHDR") {
            while (!c->atEnd() && c->data[c->pos] != '\n') ++c->pos;
            if (c->atEnd()) return fail(error, "file ends after the PAM header");
            // Steps over the newline that ends the ENDHDR line. The samples start right after it
            // and may themselves look like white space, so nothing more may be skipped.
            ++c->pos;
            break;
        }
        if (key == "TUPLTYPE") {
            while (!c->atEnd() && (c->data[c->pos] == ' ' || c->data[c->pos] == '\t')) ++c->pos;
            std::string value;
            while (!c->atEnd() && c->data[c->pos] != '\n' && c->data[c->pos] != '\r')
                value += char(c->data[c->pos++]);
            while (!value.empty() && isSpace(uint8_t(value.back()))) value.pop_back();
            // Several TUPLTYPE lines add up to one type, joined by single spaces. The joined text
            // is later compared whole, so two lines of RGB give 'RGB RGB', which is refused.
            if (!h->tupleType.empty()) h->tupleType += ' ';
            h->tupleType += value;
            continue;
        }
        uint32_t v = 0;
        // Only blanks and tabs may stand between keyword and value. The digit test before
        // readNumber matters because readNumber itself would skip line ends and comments and take
        // a number from a later line.
        if (key == "WIDTH" || key == "HEIGHT" || key == "DEPTH" || key == "MAXVAL") {
            while (!c->atEnd() && (c->data[c->pos] == ' ' || c->data[c->pos] == '\t')) ++c->pos;
            if (c->atEnd() || !std::isdigit(c->data[c->pos]) || !readNumber(c, &v))
                return fail(error, "PAM header has a bad " + key);
        } else {
            return fail(error, "PAM header has an unknown line '" + key + "'");
        }
        if (key == "WIDTH") h->width = v, haveW = true;
        if (key == "HEIGHT") h->height = v, haveH = true;
        if (key == "DEPTH") h->depth = v, haveD = true;
        if (key == "MAXVAL") h->maxval = v, haveM = true;
    }
    if (!haveW || !haveH || !haveD || !haveM)
        return fail(error, "PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    return true;
}

// Needs at least two bytes, with the kind digit in the second; readImage checks this before
// calling. The steps are header, meaning of the samples, depth, size check, length check and only
// then the pixels, each relying on the ones before it.
bool readPnm(const std::vector<uint8_t>& bytes, jbt::Image* image, SourceInfo* info,
             std::string* error) {
    Cursor c{bytes.data(), bytes.size()};
    PnmHeader h;
    h.kind = char(bytes[1]);
    c.pos = 2;
    if (h.kind == '7') {
        if (c.atEnd() || !isSpace(bytes[c.pos])) return fail(error, "not a PAM file");
        if (!readPamHeader(&c, &h, error)) return false;
    } else {
        if (!readNumber(&c, &h.width) || !readNumber(&c, &h.height))
            return fail(error, "PNM header has no valid width and height");
        // Bi-level files have no maxval in their header, so reading one here would consume pixel
        // data.
        if (h.kind != '1' && h.kind != '4') {
            if (!readNumber(&c, &h.maxval)) return fail(error, "PNM header has no valid maxval");
        }
        h.depth = (h.kind == '3' || h.kind == '6') ? 3 : 1;
        // One whitespace character ends the header of a raw file.
        if (h.kind >= '4') {
            if (c.atEnd() || !isSpace(bytes[c.pos])) return fail(error, "PNM header is not terminated");
            // Just one character is skipped: a raw sample may have the value of a space or
            // newline, and skipping more would shift all the pixels.
            ++c.pos;
        }
    }
    // Also protects greyPalette, which divides by maxval, and keeps every sample within the two
    // bytes that a raw file gives it.
    if (h.maxval == 0 || h.maxval > 65535) return fail(error, "maxval must be 1 to 65535");

    // What the samples mean.
    enum class Type { Bilevel, Grey, Rgb, Rgba } type = Type::Grey;
    switch (h.kind) {
        case '1': case '4': type = Type::Bilevel; info->format = h.kind == '1' ? "PBM (P1)" : "PBM (P4)"; break;
        case '2': case '5': type = Type::Grey; info->format = h.kind == '2' ? "PGM (P2)" : "PGM (P5)"; break;
        case '3': case '6': type = Type::Rgb; info->format = h.kind == '3' ? "PPM (P3)" : "PPM (P6)"; break;
        case '7':
            info->format = "PAM " + h.tupleType;
            // PAM states the meaning of its samples in the tuple type, and each accepted type
            // fixes the depth. The sample loops below rely on that depth for the number of values
            // in a pixel.
            if (h.tupleType == "BLACKANDWHITE") {
                if (h.depth != 1 || h.maxval != 1) return fail(error, "PAM BLACKANDWHITE needs DEPTH 1 and MAXVAL 1");
                type = Type::Grey;  // maxval 1, 0 = black: stored as bi-level below
            } else if (h.tupleType == "GRAYSCALE") {
                if (h.depth != 1) return fail(error, "PAM GRAYSCALE needs DEPTH 1");
                type = Type::Grey;
            } else if (h.tupleType == "RGB") {
                if (h.depth != 3) return fail(error, "PAM RGB needs DEPTH 3");
                type = Type::Rgb;
            } else if (h.tupleType == "RGB_ALPHA") {
                if (h.depth != 4) return fail(error, "PAM RGB_ALPHA needs DEPTH 4");
                type = Type::Rgba;
            } else {
                return fail(error, "PAM tuple type '" + h.tupleType +
                                       "' is not supported (GRAYSCALE, RGB, RGB_ALPHA, BLACKANDWHITE)");
            }
            break;
        default: return fail(error, "not a PNM file");
    }
    if ((type == Type::Rgb || type == Type::Rgba) && h.maxval != 255)
        return fail(error, "colour images need maxval 255 (this one has " + std::to_string(h.maxval) + ")");

    uint32_t bits = 1;
    // Grey takes the smallest depth that bitsForMaxval offers: maxval 1 gives a bi-level image, 5
    // gives 3 bits, 1000 gives 12 bits. Colour has one byte per channel, which is why other
    // maxvals were turned away above.
    if (type == Type::Grey) bits = bitsForMaxval(h.maxval);
    if (type == Type::Rgb) bits = 24;
    if (type == Type::Rgba) bits = 32;
    // Zero tells the caller that no grey scale applies, which is the case for bi-level PBM and for
    // colour.
    info->maxval = (type == Type::Grey) ? h.maxval : 0;
    if (!checkedImage(h.width, h.height, bits, image, error)) return false;

    const bool plain = h.kind == '1' || h.kind == '2' || h.kind == '3';
    const uint32_t samples = h.depth;
    const std::size_t totalSamples = std::size_t(h.width) * h.height * samples;
    // Raw samples take two bytes, high byte first, as soon as maxval exceeds 255. The length test
    // that follows covers the whole pixel block, so the raw loops need no end check of their own.
    const std::size_t sampleBytes = h.maxval > 255 ? 2 : 1;
    // Even a plain file needs at least one character per sample.
    if (plain ? totalSamples > c.left()
              : (h.kind == '4' ? image->rowBytes() * h.height > c.left()
                               : totalSamples * sampleBytes > c.left()))
        return fail(error, "file ends inside the pixel data");

    if (type == Type::Bilevel) {
        if (h.kind == '4') {
            // P4 rows have the layout of the packed image already: eight pixels to a byte,
            // leftmost in the top bit, 1 for black, each row padded to a full byte.
            std::memcpy(image->pixels.data(), bytes.data() + c.pos, image->pixels.size());
            // Clear the padding bits after the last pixel of each row.
            if (h.width % 8) {
                // Keeps the top width % 8 bits of the last byte. For a width of 10, 0xFF00 >> 2 is
                // 0x3FC0, cut to 0xC0, so the two real pixels stay and six padding bits become
                // zero.
                const uint8_t mask = uint8_t(0xFF00u >> (h.width % 8));
                for (uint32_t y = 0; y < h.height; ++y) image->row(y)[image->rowBytes() - 1] &= mask;
            }
        } else {
            for (uint32_t y = 0; y < h.height; ++y) {
                uint8_t* row = image->row(y);
                for (uint32_t x = 0; x < h.width; ++x) {
                    // P1 digits may follow each other with no space between them, so readNumber is
                    // unusable here: it would take '10' for ten. Each pixel is a single character,
                    // with optional space and comments before it.
                    while (!c.atEnd() && (isSpace(bytes[c.pos]) || bytes[c.pos] == '#')) {
                        if (bytes[c.pos] == '#') skipSpaceAndComments(&c);
                        else ++c.pos;
                    }
                    if (c.atEnd()) return fail(error, "file ends inside the pixel data");
                    const uint8_t ch = bytes[c.pos++];
                    if (ch != '0' && ch != '1') return fail(error, "PBM pixel is neither 0 nor 1");
                    if (ch == '1') row[x >> 3] |= uint8_t(0x80u >> (x & 7));
                }
            }
        }
        image->palette = bilevelPalette();
        return true;
    }

    // Grey, RGB and RGBA samples.
    const uint8_t* raw = bytes.data() + c.pos;
    std::size_t rawPos = 0;
    // Delivers the next sample from one of two positions: plain files advance the cursor and can
    // fail on bad text, raw files advance rawPos and cannot fail, as their length was checked
    // beforehand.
    auto next = [&](uint32_t* value) -> bool {
        if (plain) {
            if (!readNumber(&c, value)) return false;
        } else if (sampleBytes == 2) {
            *value = uint32_t(raw[rawPos]) << 8 | raw[rawPos + 1];
            rawPos += 2;
        } else {
            *value = raw[rawPos++];
        }
        return true;
    };
    if (type == Type::Grey) {
        // In these two cases the file's bytes equal the packed row, so whole rows are copied. A
        // maxval of 256 to 4095 also has two-byte samples but is stored in 12 bits, and so takes
        // the slow loop.
        const bool fast8 = !plain && bits == 8 && sampleBytes == 1;
        const bool fast16 = !plain && bits == 16;
        for (uint32_t y = 0; y < h.height; ++y) {
            if (fast8 || fast16) {
                const std::size_t n = image->rowBytes();
                std::memcpy(image->row(y), raw + rawPos, n);
                rawPos += n;
                continue;
            }
            for (uint32_t x = 0; x < h.width; ++x) {
                uint32_t v = 0;
                if (!next(&v)) return fail(error, "bad or missing sample in the pixel data");
                if (v > h.maxval) return fail(error, "a sample exceeds maxval");
                storeGrey(image, y, x, v);
            }
        }
        // The copy above looked at no values, so the range check happens here in a second pass.
        // The 16-bit value is put together high byte first, as getPacked does.
        if (fast8 || fast16) {
            // Values above maxval are refused for the fast paths too.
            for (uint32_t y = 0; y < h.height; ++y) {
                const uint8_t* row = image->row(y);
                for (uint32_t x = 0; x < h.width; ++x) {
                    const uint32_t v = fast8 ? row[x] : (uint32_t(row[2 * x]) << 8 | row[2 * x + 1]);
                    if (v > h.maxval) return fail(error, "a sample exceeds maxval");
                }
            }
        }
        // Palettes exist only up to 8 bits. For 1 bit the entries run from white to black, because
        // storeGrey inverted the samples; for more bits they rise from black to white.
        if (bits == 1) image->palette = bilevelPalette();
        else if (bits <= 8) image->palette = greyPalette(bits, h.maxval);
        return true;
    }
    for (uint32_t y = 0; y < h.height; ++y) {
        uint8_t* row = image->row(y);
        for (uint32_t x = 0; x < h.width; ++x) {
            uint32_t v[4] = {0, 0, 0, 0};
            for (uint32_t s = 0; s < samples; ++s) {
                if (!next(&v[s])) return fail(error, "bad or missing sample in the pixel data");
                if (v[s] > h.maxval) return fail(error, "a sample exceeds maxval");
            }
            // At 24 and 32 bits the bytes per pixel equal the samples per pixel, so samples serves
            // as the stride. The fourth byte, alpha, keeps its place whatever the colour order.
            uint8_t* out = row + std::size_t(x) * samples;
            putColour(out, uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]));
            if (samples == 4) out[3] = uint8_t(v[3]);
        }
    }
    return true;
}

// ---- PNG -------------------------------------------------------------------
#if FLT_HAVE_PNG
struct PngSource {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

// Feeds libpng from memory. png_error does not return, so the copy below runs only when enough
// bytes are left.
void pngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (count > src->size - src->pos) png_error(png, "file ends inside the PNG data");
    std::memcpy(out, src->data + src->pos, count);
    src->pos += count;
}

void pngError(png_structp png, png_const_charp message) {
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    // Some callers build their text in this same buffer and pass it on as the message; copying it
    // onto itself with snprintf would be undefined. The limit of 200 must match the message arrays
    // in readPng and writing's pngEncode.
    if (text != message) std::snprintf(text, 200, "%s", message);
    // An error callback must not return to libpng. This jump lands at the setjmp of pngDecode or
    // pngEncode, which frees the libpng structures and reports the text.
    png_longjmp(png, 1);
}
// Warnings are dropped on purpose of the empty body; with a null callback libpng would print them
// to stderr.
void pngWarning(png_structp, png_const_charp) {}

// The PNG header facts checked before any pixel memory is taken.
struct PngLayout {
    uint32_t width, height;
    int depth, colourType, interlace;
    // Kept so that readPng can return a grey image to the depth it had before writePng scaled it
    // up.
    int sigBits;  // grey significant bits from sBIT, or 0
    int paletteCount;
    png_color palette[256];
    bool transparency;  // a tRNS chunk
};

// libpng reports errors by longjmp; this function holds no object with a
// destructor between setjmp and the calls that may jump, and the rows are
// given to it from the caller's frame.
bool pngDecode(const std::vector<uint8_t>& bytes, PngLayout* layout, jbt::Image* image,
               char* message, std::string* error) {
    PngSource src{bytes.data(), bytes.size(), 0};
    std::string sizeError;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, pngError, pngWarning);
    if (!png) return fail(error, "out of memory");
    png_infop pinfo = png_create_info_struct(png);
    // The pointer changes after setjmp and is read again after a longjmp. Without volatile its
    // value there would be indeterminate, and the delete[] could act on a stale pointer.
    png_bytep* volatile rows = nullptr;
    // All later libpng errors come back to this point. If pinfo is null, setjmp is never called
    // and message is still empty, which is why the report has a fallback text.
    if (!pinfo || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, pinfo ? &pinfo : nullptr, nullptr);
        delete[] rows;
        return fail(error, std::string("PNG: ") + (message[0] ? message : "cannot read"));
    }
    png_set_read_fn(png, &src, pngRead);
    // Makes libpng itself reject a larger width or height while it reads the header, ahead of the
    // byte-size test in checkedImage.
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_read_info(png, pinfo);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, pinfo, &w, &h, &depth, &colourType, &interlace, nullptr, nullptr);
    layout->width = w;
    layout->height = h;
    layout->depth = depth;
    layout->colourType = colourType;
    layout->interlace = interlace;
    layout->sigBits = 0;
    layout->paletteCount = 0;
    layout->transparency = png_get_valid(png, pinfo, PNG_INFO_tRNS) != 0;
    png_color_8p sig = nullptr;
    if (colourType == PNG_COLOR_TYPE_GRAY && png_get_sBIT(png, pinfo, &sig) && sig)
        layout->sigBits = sig->gray;
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        if (png_get_PLTE(png, pinfo, &entries, &count) && count > 0) {
            layout->paletteCount = std::min(count, 256);
            // The entries belong to libpng and go away with the read structure, so they are copied
            // for use after this function returns.
            std::memcpy(layout->palette, entries, sizeof(png_color) * std::size_t(layout->paletteCount));
        }
    }
    // Grey and indexed images are accepted at every depth PNG allows them. Grey with alpha and
    // 16-bit colour are refused, since the packed image has no matching layout.
    const bool supported = (colourType == PNG_COLOR_TYPE_GRAY) ||
                           (colourType == PNG_COLOR_TYPE_PALETTE) ||
                           ((colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGBA) && depth == 8);
    if (!supported) {
        std::snprintf(message, 200, "colour type %d at %d bits is not supported "
                      "(grey, indexed, 8-bit RGB or RGBA)", colourType, depth);
        png_error(png, message);
    }
    const uint32_t bits = colourType == PNG_COLOR_TYPE_RGB    ? 24u
                          : colourType == PNG_COLOR_TYPE_RGBA ? 32u
                                                              : uint32_t(depth);
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, pinfo);
    // libpng writes this many bytes through each row pointer, so a size other than the packed row
    // size would overrun the image's rows or leave gaps in them.
    if (png_get_rowbytes(png, pinfo) != (std::size_t(w) * bits + 7) / 8) png_error(png, "unexpected row layout");
    // Sizes are checked before the pixels are allocated.
    if (!checkedImage(w, h, bits, image, &sizeError)) {
        std::snprintf(message, 200, "%s", sizeError.c_str());
        png_error(png, message);
    }
    // The non-throwing form turns a failed allocation into a png_error, which runs the common
    // clean-up at the setjmp.
    rows = new (std::nothrow) png_bytep[h];
    if (!rows) png_error(png, "out of memory");
    // The rows point straight into the image, so libpng decodes in place. An interlaced file
    // visits rows several times, which is why all the row pointers are handed over at once.
    for (uint32_t y = 0; y < h; ++y) rows[y] = image->row(y);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &pinfo, nullptr);
    delete[] rows;
    return true;
}

// Decodes first and then adapts the result to the packed image's conventions: palette order,
// bi-level sense, original grey depth and colour byte order.
bool readPng(const std::vector<uint8_t>& bytes, jbt::Image* image, SourceInfo* info,
             std::string* error) {
    char message[200] = {0};
    PngLayout layout{};
    if (!pngDecode(bytes, &layout, image, message, error)) return false;
    const uint32_t bits = image->bitsPerPixel;
    if (layout.transparency)
        info->warnings.push_back("the PNG's transparency (tRNS) is not stored: JBIG files hold none; the colours are kept");
    if (layout.colourType == PNG_COLOR_TYPE_PALETTE) {
        info->format = "PNG indexed " + std::to_string(bits) + "-bit";
        // Four bytes for each of the 2^bits entries, so 16 entries at 4 bits take 64 bytes.
        // Entries that the file does not define stay black.
        image->palette.assign(std::size_t(4) << bits, 0);
        for (int i = 0; i < layout.paletteCount && i < (1 << bits); ++i) {
            image->palette[std::size_t(i) * 4 + 0] = layout.palette[i].blue;
            image->palette[std::size_t(i) * 4 + 1] = layout.palette[i].green;
            image->palette[std::size_t(i) * 4 + 2] = layout.palette[i].red;
        }
        // Indices beyond the palette would show nothing defined.
        for (uint32_t y = 0; y < image->height; ++y)
            for (uint32_t x = 0; x < image->width; ++x)
                if (getPacked(image->row(y), x, bits) >= uint32_t(std::max(layout.paletteCount, 1)))
                    return fail(error, "PNG: a pixel indexes past the palette");
        return true;
    }
    if (layout.colourType == PNG_COLOR_TYPE_GRAY) {
        info->format = "PNG grey " + std::to_string(bits) + "-bit";
        // Starts as the full range of the stored depth and is lowered below if the samples are
        // narrowed, so that greyPalette scales by the final value.
        info->maxval = (1u << bits) - 1;
        if (bits == 1) {
            // PNG grey 0 is black; the bi-level image stores 1 for black.
            for (auto& b : image->pixels) b = uint8_t(~b);
            // The inversion above also turned the padding bits into ones; this puts them back to
            // zero, with the same mask as for P4 rows.
            if (image->width % 8) {
                const uint8_t mask = uint8_t(0xFF00u >> (image->width % 8));
                for (uint32_t y = 0; y < image->height; ++y) image->row(y)[image->rowBytes() - 1] &= mask;
            }
            image->palette = bilevelPalette();
            return true;
        }
        // A significant-bits chunk of 3, 5, 6, 7 (in 8) or 12 (in 16) gives
        // back the original depth: the samples were scaled up by bit copying.
        const int sig = layout.sigBits;
        const bool narrow = (bits == 8 && (sig == 3 || sig == 5 || sig == 6 || sig == 7)) ||
                            (bits == 16 && sig == 12);
        if (narrow) {
            jbt::Image reduced = jbt::makeImage(image->width, image->height, uint32_t(sig));
            // Scaling up kept the original bits on top, so a right shift recovers them: a 3-bit 5
            // was written as 182, and 182 >> 5 is 5 again.
            const uint32_t shift = bits - uint32_t(sig);
            for (uint32_t y = 0; y < image->height; ++y)
                for (uint32_t x = 0; x < image->width; ++x)
                    putPacked(reduced.row(y), x, uint32_t(sig), getPacked(image->row(y), x, bits) >> shift);
            *image = std::move(reduced);
            info->maxval = (1u << sig) - 1;
            info->format += " (" + std::to_string(sig) + " significant)";
        }
        if (image->bitsPerPixel <= 8) image->palette = greyPalette(image->bitsPerPixel, info->maxval);
        return true;
    }
    info->format = bits == 24 ? "PNG RGB" : "PNG RGBA";
    // PNG stores red first. When packed rows are blue first, the outer two bytes of each pixel
    // change places; green and alpha stay where they are.
    if (kLineOrderBgr) {
        const std::size_t step = bits / 8;
        for (std::size_t i = 0; i + step <= image->pixels.size(); i += step)
            std::swap(image->pixels[i], image->pixels[i + 2]);
    }
    return true;
}

struct PngSink {
    std::vector<uint8_t>* bytes;
    bool failed;
};

void pngWrite(png_structp png, png_bytep data, png_size_t count) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // A C++ exception must not travel through libpng's C frames, so it becomes a flag. png_error
    // is called after the catch block has ended, because jumping out of a handler would skip the
    // release of the exception.
    try {
        sink->bytes->insert(sink->bytes->end(), data, data + count);
    } catch (...) {
        sink->failed = true;
    }
    if (sink->failed) png_error(png, "out of memory");
}
// The sink is a vector, so there is nothing to flush, but libpng is given a callback so it does
// not fall back on its own stdio one.
void pngFlush(png_structp) {}

// rowsIn: the packed rows to write, in PNG layout already.
bool pngEncode(uint32_t width, uint32_t height, int depth, int colourType, int sigBits,
               const png_color* palette, int paletteCount, png_bytep* rows,
               std::vector<uint8_t>* bytes, std::string* error) {
    // No object that owns memory is created between here and the end of the libpng calls; the rows
    // and the output vector belong to the callers, so a longjmp skips no destructor that matters.
    char message[200] = {0};
    PngSink sink{bytes, false};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, pngError, pngWarning);
    if (!png) return fail(error, "out of memory");
    png_infop pinfo = png_create_info_struct(png);
    if (!pinfo || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, pinfo ? &pinfo : nullptr);
        return fail(error, std::string("PNG: ") + (message[0] ? message : "cannot write"));
    }
    png_set_write_fn(png, &sink, pngWrite, pngFlush);
    png_set_IHDR(png, pinfo, width, height, depth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, pinfo, palette, paletteCount);
    // Written before png_write_info, because sBIT is a header chunk and must come ahead of the
    // pixels.
    if (sigBits) {
        png_color_8 sig{};
        sig.gray = png_byte(sigBits);
        png_set_sBIT(png, pinfo, &sig);
    }
    png_write_info(png, pinfo);
    png_write_image(png, rows);
    png_write_end(png, pinfo);
    png_destroy_write_struct(&png, &pinfo);
    return true;
}

// Chooses a PNG depth and colour type, builds rows in that layout in a copy, and passes them to
// pngEncode. The source image is left unchanged.
bool writePng(const jbt::Image& image, bool throughPalette, std::vector<uint8_t>* bytes,
              std::string* error) {
    const uint32_t P = image.bitsPerPixel;
    const uint32_t w = image.width, h = image.height;
    jbt::Image out;  // rows in PNG layout
    int depth = 8, colourType = PNG_COLOR_TYPE_GRAY, sigBits = 0;
    png_color palette[256];
    int paletteCount = 0;
    if (throughPalette && P <= 8) {
        // PNG indices come in 1, 2, 4 or 8 bits, so others go up to the next one: 3-bit pixels use
        // 4-bit indices but still only 8 palette entries. The values themselves are not scaled, as
        // they are indices.
        depth = P <= 1 ? 1 : P <= 2 ? 2 : P <= 4 ? 4 : 8;
        colourType = PNG_COLOR_TYPE_PALETTE;
        paletteCount = 1 << P;
        for (int i = 0; i < paletteCount; ++i) {
            const std::size_t at = std::size_t(i) * 4;
            // A palette too short for this index gives black, the same rule that paletteColour
            // follows.
            palette[i].blue = at + 2 < image.palette.size() ? image.palette[at + 0] : 0;
            palette[i].green = at + 2 < image.palette.size() ? image.palette[at + 1] : 0;
            palette[i].red = at + 2 < image.palette.size() ? image.palette[at + 2] : 0;
        }
        if (uint32_t(depth) == P) {
            out = image;
        } else {
            out = jbt::makeImage(w, h, uint32_t(depth));
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) putPacked(out.row(y), x, uint32_t(depth), getPacked(image.row(y), x, P));
        }
    } else if (P == 24 || P == 32) {
        colourType = P == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
        out = image;
        if (kLineOrderBgr) {
            const std::size_t step = P / 8;
            for (std::size_t i = 0; i + step <= out.pixels.size(); i += step) std::swap(out.pixels[i], out.pixels[i + 2]);
        }
    } else if (P == 1) {
        depth = 1;
        out = image;
        for (auto& b : out.pixels) b = uint8_t(~b);  // PNG grey 0 is black
    } else if (P == 2 || P == 4 || P == 8 || P == 16) {
        // These depths exist in PNG as they are, and the packed order, high bit and high byte
        // first, is PNG's own.
        depth = int(P);
        out = image;
    } else if (P <= 16) {
        // 3, 5, 6, 7 in 8 bits and 12 in 16, scaled up by bit copying; sBIT
        // records the original depth so the tool reads the values back.
        depth = P < 8 ? 8 : 16;
        sigBits = int(P);
        out = jbt::makeImage(w, h, uint32_t(depth));
        const uint32_t shift = uint32_t(depth) - P;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t v = getPacked(image.row(y), x, P);
                uint32_t scaled = v << shift;
                // Repeats the value's bits downwards until the depth is full, so the largest value
                // becomes all ones. For 3-bit 5 (101): 5 << 5 = 160, then 5 << 2 = 20, then the
                // part that fits, 5 >> 1 = 2, in all 182 (10110110).
                for (uint32_t filled = P; filled < uint32_t(depth); filled += P)
                    scaled |= (filled + P <= uint32_t(depth)) ? v << (uint32_t(depth) - filled - P)
                                                              : v >> (filled + P - uint32_t(depth));
                putPacked(out.row(y), x, uint32_t(depth), scaled);
            }
    } else {
        return fail(error, std::to_string(P) + "-bit images cannot be written as PNG");
    }
    // Held in this frame and not in pngEncode, so the vector is released normally even when libpng
    // jumps out of the encoding.
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; ++y) rows[y] = out.row(y);
    return pngEncode(w, h, depth, colourType, sigBits, palette, paletteCount, rows.data(), bytes, error);
}
#endif  // FLT_HAVE_PNG

void append(std::vector<uint8_t>* bytes, const std::string& text) {
    bytes->insert(bytes->end(), text.begin(), text.end());
}

// RGB of a palette entry (4 bytes each: blue, green, red, 0).
void paletteColour(const jbt::Image& image, uint32_t index, uint8_t* r, uint8_t* g, uint8_t* b) {
    // A short or empty palette is no error: an index past its end reads as black.
    const std::size_t at = std::size_t(index) * 4;
    if (at + 2 < image.palette.size()) {
        *b = image.palette[at];
        *g = image.palette[at + 1];
        *r = image.palette[at + 2];
    } else {
        *r = *g = *b = 0;
    }
}

}  // namespace

// Finds the smallest depth from 1 to 8 that holds maxval, then jumps to 12 and 16. So 5 gives 3,
// 200 gives 8, 4095 gives 12 and 4096 gives 16; the depths between are never returned.
uint32_t bitsForMaxval(uint32_t maxval) {
    for (uint32_t p = 1; p <= 8; ++p)
        if ((1u << p) - 1 >= maxval) return p;
    return maxval <= 4095 ? 12 : 16;
}

uint32_t getPacked(const uint8_t* row, std::size_t index, uint32_t bits) {
    if (bits == 8) return row[index];
    if (bits == 16) return uint32_t(row[2 * index]) << 8 | row[2 * index + 1];
    // Samples are packed without gaps and may cross a byte boundary. Sample 2 at 3 bits covers
    // bits 6 to 8, the last two of byte 0 and the first of byte 1, gathered from the top bit down.
    std::size_t bit = index * bits;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i, ++bit) value = value << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return value;
}

void putPacked(uint8_t* row, std::size_t index, uint32_t bits, uint32_t value) {
    if (bits == 8) {
        row[index] = uint8_t(value);
        return;
    }
    if (bits == 16) {
        row[2 * index] = uint8_t(value >> 8);
        row[2 * index + 1] = uint8_t(value);
        return;
    }
    std::size_t bit = index * bits;
    for (uint32_t i = 0; i < bits; ++i, ++bit) {
        // Both ones and zeros are written, so an old sample is fully replaced and its neighbours
        // in the byte are kept. Bits of value above the given width are ignored.
        const uint8_t mask = uint8_t(0x80u >> (bit & 7));
        if ((value >> (bits - 1 - i)) & 1u) row[bit >> 3] |= mask;
        else row[bit >> 3] &= uint8_t(~mask);
    }
}

uint32_t samplesPerPixel(const jbt::Image& image) {
    return image.bitsPerPixel == 24 ? 3 : image.bitsPerPixel == 32 ? 4 : 1;
}

bool havePng() { return FLT_HAVE_PNG != 0; }

// Tells whether the palette says more than the default scale for the depth does. Above 8 bits the
// answer is false, as pixels there are not indices.
bool hasOwnPalette(const jbt::Image& image) {
    const uint32_t P = image.bitsPerPixel;
    if (P > 8) return false;
    const uint32_t count = 1u << P;
    // Too short to compare: an empty palette counts as the default, while a partial one counts as
    // the image's own.
    if (image.palette.size() < std::size_t(count) * 4) return !image.palette.empty();
    for (uint32_t v = 0; v < count; ++v) {
        const uint8_t* e = image.palette.data() + std::size_t(v) * 4;
        // 1 bit: white, then black; more: black up to white in even steps.
        const uint32_t want = P == 1 ? (v ? 0u : 255u) : v * 255u / (count - 1);
        for (int c = 0; c < 3; ++c)
            if (e[c] + 1u < want || e[c] > want + 1u) return true;
    }
    return false;
}

bool readImage(const std::vector<uint8_t>& bytes, jbt::Image* image, SourceInfo* info,
               std::string* error) {
    static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Lets info be null: the decoders write to it without checking, so a local one takes its
    // place.
    SourceInfo local;
    if (!info) info = &local;
    // The decoders allocate pixels, palettes and strings with throwing calls; catching here turns
    // a shortage of memory into an ordinary failure.
    try {
        if (bytes.size() >= 8 && std::memcmp(bytes.data(), pngSignature, 8) == 0) {
#if FLT_HAVE_PNG
            return readPng(bytes, image, info, error);
#else
            return fail(error, "PNG support was not built into this program");
#endif
        }
        if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7')
            return readPnm(bytes, image, info, error);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    return fail(error, "not a PNM or PNG image");
}

// Goes by the extension alone, in either letter case, and leaves *kind alone when the answer is
// false.
bool kindForName(const std::string& name, FileKind* kind) {
    const auto dot = name.find_last_of('.');
    // A slash after the last dot means that the dot belongs to a folder: 'out.d/page' has no
    // extension.
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    // The cast to uint8_t is needed because tolower is undefined for negative values, which a
    // plain char above 127 can have.
    for (auto& ch : ext) ch = char(std::tolower(uint8_t(ch)));
    if (ext == "pbm") *kind = FileKind::Pbm;
    else if (ext == "pgm") *kind = FileKind::Pgm;
    else if (ext == "ppm") *kind = FileKind::Ppm;
    else if (ext == "pam") *kind = FileKind::Pam;
    else if (ext == "pnm") *kind = FileKind::Pnm;
    else if (ext == "png") *kind = FileKind::Png;
    else return false;
    return true;
}

std::string extensionFor(FileKind kind, const jbt::Image& image, bool throughPalette) {
    switch (kind) {
        case FileKind::Pbm: return ".pbm";
        case FileKind::Pgm: return ".pgm";
        case FileKind::Ppm: return ".ppm";
        case FileKind::Pam: return ".pam";
        case FileKind::Png: return ".png";
        case FileKind::Pnm: break;
    }
    // Only the general PNM kind gets here, and the image decides. The order matches the natural
    // choice in writeImage, so the name fits the format written; a change in one must be made in
    // the other.
    const uint32_t P = image.bitsPerPixel;
    if (throughPalette && P <= 8) return ".ppm";
    if (P == 1) return ".pbm";
    if (P <= 16) return ".pgm";
    if (P == 24) return ".ppm";
    return ".pam";
}

bool writeImage(const jbt::Image& image, FileKind kind, bool throughPalette,
                std::vector<uint8_t>* bytes, std::string* error) {
    const uint32_t P = image.bitsPerPixel;
    const uint32_t w = image.width, h = image.height;
    const bool supported = (P >= 1 && P <= 16) || P == 24 || P == 32;
    // The code below reads rowBytes() * h bytes without further checks, so a pixel buffer shorter
    // than that is refused here.
    if (!supported || image.pixels.size() < image.rowBytes() * h)
        return fail(error, "cannot write an image of " + std::to_string(P) + " bits per pixel");
    // Beyond 8 bits the request to go through the palette is ignored, since such pixels are not
    // indices.
    bool palette = throughPalette && P <= 8;
    bytes->clear();
    try {
        if (kind == FileKind::Png) {
#if FLT_HAVE_PNG
            return writePng(image, palette, bytes, error);
#else
            return fail(error, "PNG support was not built into this program");
#endif
        }
        // Which PNM the image becomes; PgmLevels: grey through the palette.
        enum class Out { Pbm, Pgm, PgmLevels, Ppm, PamBw, PamGrey, PamRgb, PamRgba } out;
        const std::string what = std::to_string(P) + "-bit image";
        if (kind == FileKind::Pam) {
            out = palette ? Out::PamRgb : P == 1 ? Out::PamBw : P <= 16 ? Out::PamGrey : P == 24 ? Out::PamRgb : Out::PamRgba;
        } else {
            // The natural format is the one that holds the image exactly. A 32-bit image has no
            // PNM form with alpha, so even the general PNM kind writes it as PAM.
            const Out natural = palette ? Out::Ppm : P == 1 ? Out::Pbm : P <= 16 ? Out::Pgm : P == 24 ? Out::Ppm : Out::PamRgba;
            out = natural;
            bool matches = kind == FileKind::Pnm || (kind == FileKind::Pbm && natural == Out::Pbm) ||
                           (kind == FileKind::Pgm && natural == Out::Pgm) ||
                           (kind == FileKind::Ppm && natural == Out::Ppm);
            // More than the image holds: its palette's colours or grey levels.
            if (!matches && P <= 8 && kind == FileKind::Ppm) {
                out = Out::Ppm;
                // Switches the row loop to palette colours, for instance when a 1-bit image is
                // asked for as PPM. The grey case below needs no such flag, because PgmLevels has
                // its own loop.
                palette = true;
                matches = true;
            } else if (!matches && P <= 8 && kind == FileKind::Pgm) {
                out = Out::PgmLevels;
                matches = true;
            }
            // What is left would lose information or has no rule, such as a 4-bit image as PBM or
            // a 16-bit one as PPM; the message names the format that fits.
            if (!matches) {
                std::string hint = natural == Out::Pbm ? ".pbm" : natural == Out::Pgm ? ".pgm" : natural == Out::Ppm ? ".ppm" : ".pam";
                if (palette) hint += " (through the palette)";
                return fail(error, "a " + what + " cannot be written as " + extensionFor(kind, image, palette).substr(1) +
                                       "; use " + hint + ", .pnm, .pam or .png");
            }
        }
        // The largest value of the depth, 4095 for 12 bits. A PGM reader decides from this number
        // whether samples have one or two bytes, so it must agree with perPixel below.
        const uint32_t maxval = P <= 16 ? (1u << P) - 1 : 255;
        switch (out) {
            case Out::Pbm:
                append(bytes, "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n");
                // P4 shares the packed layout, including 1 for black, so the rows are copied
                // unchanged. Counting by rowBytes() * h leaves out whatever the buffer holds after
                // the last row.
                bytes->insert(bytes->end(), image.pixels.begin(), image.pixels.begin() + image.rowBytes() * h);
                return true;
            case Out::Pgm:
                append(bytes, "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n");
                break;
            case Out::PgmLevels: {
                append(bytes, "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
                uint8_t levels[256];
                for (uint32_t v = 0; v < (1u << P); ++v) {
                    uint8_t r, g, b;
                    paletteColour(image, v, &r, &g, &b);
                    // Weighted brightness in whole numbers; the weights add up to 1000 and 500
                    // rounds. Pure red gives (299 * 255 + 500) / 1000 = 76, and white gives
                    // exactly 255, so the result fits in a byte.
                    levels[v] = uint8_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
                }
                bytes->reserve(bytes->size() + std::size_t(w) * h);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) bytes->push_back(levels[getPacked(image.row(y), x, P)]);
                return true;
            }
            case Out::Ppm:
                append(bytes, "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
                break;
            default: {
                const char* type = out == Out::PamBw ? "BLACKANDWHITE" : out == Out::PamGrey ? "GRAYSCALE"
                                   : out == Out::PamRgb ? "RGB" : "RGB_ALPHA";
                const uint32_t depth = out == Out::PamRgb ? 3 : out == Out::PamRgba ? 4 : 1;
                const uint32_t mv = out == Out::PamBw ? 1 : out == Out::PamGrey ? maxval : 255;
                append(bytes, "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                                  std::to_string(depth) + "\nMAXVAL " + std::to_string(mv) + "\nTUPLTYPE " + type +
                                  "\nENDHDR\n");
                break;
            }
        }
        const std::size_t header = bytes->size();
        const bool rgbOut = out == Out::Ppm || out == Out::PamRgb;
        // Must equal what the loop below writes for one pixel, since the buffer is sized once from
        // it and then filled through a bare pointer with no bounds check.
        const std::size_t perPixel = rgbOut ? 3 : out == Out::PamRgba ? 4 : (out == Out::PamBw ? 1 : (P > 8 ? 2 : 1));
        bytes->resize(header + std::size_t(w) * h * perPixel);
        // Taken after the resize, which may move the buffer; nothing may grow the vector while dst
        // is in use.
        uint8_t* dst = bytes->data() + header;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = image.row(y);
            // Here the packed row is byte for byte the output row, except that 32-bit pixels may
            // need red and blue swapped after the copy. With a palette even 8-bit pixels are
            // indices and must go through the loop.
            if (!palette && (P == 8 || P == 16 || P == 32 || (P == 24 && !kLineOrderBgr))) {
                std::memcpy(dst, row, image.rowBytes());
                if (P == 32 && kLineOrderBgr)
                    for (uint32_t x = 0; x < w; ++x) std::swap(dst[4 * x], dst[4 * x + 2]);
                dst += image.rowBytes();
                continue;
            }
            for (uint32_t x = 0; x < w; ++x) {
                if (palette) {
                    paletteColour(image, getPacked(row, x, P), dst, dst + 1, dst + 2);
                    dst += 3;
                } else if (P == 24) {
                    getColour(row + 3 * std::size_t(x), dst, dst + 1, dst + 2);
                    dst += 3;
                } else if (out == Out::PamBw) {
                    *dst++ = ((row[x >> 3] >> (7 - (x & 7))) & 1u) ? 0 : 1;  // PAM: 1 is white
                } else {
                    // Depths under 8 widen to one byte and 9 to 15 to two, high byte first and
                    // unscaled: the 12-bit value 0xABC becomes 0x0A, 0xBC.
                    const uint32_t v = getPacked(row, x, P);
                    if (P > 8) *dst++ = uint8_t(v >> 8);
                    *dst++ = uint8_t(v);
                }
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
}

}  // namespace jbt
