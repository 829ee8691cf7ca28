// Reading and writing the image files jbigtool works with: the PNM family
// (PBM, PGM, PPM in plain and raw form, PAM) and PNG, to and from the host's
// packed images (P bits per pixel, MSB first, rows padded to a byte).
//
// Conventions of the packed image:
//   1 bit     1 = black (as JBIG stores bi-level images); palette white, black.
//   2..16     raw sample values (0 = black for grey input).
//   24 bits   three bytes per pixel in the kernel's order (see kLineOrderBgr).
//   32 bits   four bytes per pixel: those three colour bytes, then alpha.
//   Palettes  4 bytes per entry, blue, green, red, 0 (the kernel's order).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "jbigcodec/jbigcodec.h"

namespace jbt {

// An image as the tool handles it: the library's pixels, with the palette
// (4 bytes per entry: blue, green, red, 0) and flag byte that travel with
// it in the file.
struct Image : jbigcodec::Image {
    std::vector<uint8_t> palette;
    uint32_t flagByte = 0;
};
Image makeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

// Order of the colour bytes in 24- and 32-bit lines: false for red, green,
// blue (, alpha), true for blue, green, red (, alpha). It matches the host's
// PNM reader, so a file stored by the tool and one stored from
// host::readPnm hold the same planes.
inline constexpr bool kLineOrderBgr = false;

enum class FileKind { Pbm, Pgm, Ppm, Pam, Pnm, Png };

// What a reader found, besides the pixels.
struct SourceInfo {
    std::string format;    // "PBM (P4)", "PNG indexed", ... for messages
    uint32_t maxval = 0;   // PGM/PAM grey maxval, 0 when not applicable
    std::vector<std::string> warnings;  // what the image had and the file will not keep
};

// Reads a PNM (P1..P7) or PNG image from bytes, chosen by its signature.
// On failure returns false with a one-line reason in *error.
bool readImage(const std::vector<uint8_t>& bytes, jbt::Image* image, SourceInfo* info,
               std::string* error);

// The smallest P among 1..8, 12, 16 with 2^P - 1 >= maxval (maxval <= 65535).
uint32_t bitsForMaxval(uint32_t maxval);

// Output format for a file name by its extension; false if the extension is
// not one of .pbm .pgm .ppm .pam .pnm .png (any case).
bool kindForName(const std::string& name, FileKind* kind);
// Extension (with the dot) that writeImage would pick for the natural PNM of
// this image, or for the given kind.
std::string extensionFor(FileKind kind, const jbt::Image& image, bool throughPalette);

// Whether the tool was built with PNG support.
bool havePng();

// Whether an image of 8 bits per pixel or fewer has a palette of its own:
// one that differs from the default (white and black for 1 bit, an even
// grey ramp from black for 2 to 8), so that its raw values alone would not
// show what it looks like.
bool hasOwnPalette(const jbt::Image& image);

// Encodes the image in the given format. With throughPalette (only for
// images of 8 bits per pixel or fewer) pixels are looked up in the image's
// palette and written as colour (PNM: RGB; PNG: indexed). Without it raw
// sample values are written: PBM for 1 bit, PGM with maxval 2^P - 1 for
// 2..16, PPM for 24, PAM RGB_ALPHA for 32. A PNM kind that asks for more
// than the image holds renders it through its palette instead: .ppm for
// up to 8 bits (RGB), .pgm for 1 bit or with throughPalette (the palette's
// grey levels, maxval 255).
bool writeImage(const jbt::Image& image, FileKind kind, bool throughPalette,
                std::vector<uint8_t>* bytes, std::string* error);

// Helpers shared with the tests.
uint32_t samplesPerPixel(const jbt::Image& image);
// Sample s (0-based within the row's samples) of a packed row of P bits per
// sample, MSB first; P in 1..16.
uint32_t getPacked(const uint8_t* row, std::size_t index, uint32_t bits);
void putPacked(uint8_t* row, std::size_t index, uint32_t bits, uint32_t value);

}  // namespace jbt
