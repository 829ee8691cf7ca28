// The one place where jbigtool calls the codec library (jbigcodec): storing
// an image as a JBIG file, decoding one, and describing one, each from and
// to memory. Every other part of the tool sees only these functions and
// records.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "jbigcodec/jbigcodec.h"
#include "tools/image_files.h"

namespace jbt {

// Why a codec call failed: plain words for everyone, and the codec's own
// status and words for -v.
struct CodecError {
    std::string message;  // "the data end after line 812 of 2200"
    std::string detail;   // "status -23: the stripe data are corrupt" (may be empty)
};

struct StoreSettings {
    uint32_t layers = 0;             // resolution layers (0: one at full size)
    bool haveTarget = false;         // the stored top layer's size is given
    uint32_t targetWidth = 0, targetHeight = 0;
    bool best = false;               // the strongest settings (jbigcodec::bestSettings) instead of the module's
};

struct Stored {
    bool ok = false;
    CodecError error;
    std::vector<uint8_t> bytes;            // the JBIG file
    uint32_t width = 0, height = 0;        // of the stored top layer
    // Why a kernel's JBIG module would not read the file (it is larger
    // than 65535 in a direction, say); empty when it would.
    std::string moduleRefusal;
    jbigcodec::EncodeChoices choices;      // what the encoder chose
};

// Stores the image as a JBIG file in memory; the file's header is read back
// to say what was stored and whether a kernel's module reads it too.
Stored storeImage(const jbt::Image& image, const StoreSettings& settings);

struct ReadSettings {
    uint32_t wantWidth = 0, wantHeight = 0;  // 0 x 0: full size; one part 0: the other decides
    int32_t layerLimit = 0;                  // images a progressive load delivers (see --layer-limit)
    uint64_t maxPixels = jbigcodec::DEFAULT_MAX_PIXELS;  // the decode limit; 0: none
};

struct Decoded {
    bool ok = false;
    CodecError error;
    std::vector<jbt::Image> images;  // every delivered image in order, with the file's palette; the last is the result
    std::vector<uint32_t> layers;    // the resolution layer of each image (0: lowest)
};

// Decodes a whole JBIG file from memory. A file whose data end before the
// image is complete is a failure.
Decoded decodeJbig(const std::vector<uint8_t>& bytes, const ReadSettings& settings);

// Decodes a JBIG file as its pieces arrive: read(buffer, size, &error) gives
// the next piece (0 at the end of the input, negative with the reason in
// error). Reading stops once the wanted image is complete.
using PieceReader = std::function<long(uint8_t* buffer, std::size_t size, std::string* error)>;
Decoded decodeJbigStream(const PieceReader& read, const ReadSettings& settings);

struct Description {
    bool ok = false;
    CodecError error;
    // What the codec reports for the layer the wanted size selects.
    uint32_t width = 0, height = 0, bitsPerPixel = 0, imageSize = 0, flagByte = 0;
    JbigHeader header{};
    bool paletteSegment = false;
    uint32_t stripes = 0;                // per layer and plane
    std::vector<jbigcodec::LayerSize> layerSizes;  // lowest first
    // What is odd about the file's end, when it does not end with the end of
    // its last stripe (stray bytes, an ABORT, data cut short); else empty.
    std::string oddEnd;
    // Why a kernel's JBIG module would not read the file; empty when it would.
    std::string moduleRefusal;
};

// Describes a JBIG file from its header, without decoding it. A file with
// a valid header that does not end as a JBIG file should is described all
// the same, with oddEnd saying why.
Description describeJbig(const std::vector<uint8_t>& bytes, uint32_t wantWidth = 0, uint32_t wantHeight = 0);

}  // namespace jbt
