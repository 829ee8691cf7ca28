// The one place where jbigtool calls the codec: storing an image as a JBIG
// file, decoding one, and describing one, each from and to memory. Every
// other part of the tool sees only these functions and records, so that
// what stands behind them (today the module's entry points by way of the
// host API) can change without touching the rest.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "host/host_api.h"

namespace jbt {

// Why a codec call failed: plain words for everyone, and the codec's own
// status and words for -v.
struct CodecError {
    std::string message;  // "the data end after line 812 of 2200"
    std::string detail;   // "FLT_ERR_DATA: corrupt stripe data" (may be empty)
};

struct StoreSettings {
    uint32_t layers = 0;             // resolution layers (0: one at full size)
    bool haveTarget = false;         // the stored top layer's size is given
    uint32_t targetWidth = 0, targetHeight = 0;
};

struct Stored {
    bool ok = false;
    CodecError error;
    std::vector<uint8_t> bytes;            // the JBIG file
    uint32_t width = 0, height = 0;        // of the stored top layer
};

// Stores the image as a JBIG file in memory; the file is read back once to
// prove that the tool can decode what it wrote.
Stored storeImage(const host::Image& image, const StoreSettings& settings);

struct ReadSettings {
    uint32_t wantWidth = 0, wantHeight = 0;  // 0 x 0: full size; one part 0: the other decides
    int32_t layerLimit = 0;                  // images a progressive load delivers (see --layer-limit)
};

struct Decoded {
    bool ok = false;
    CodecError error;
    std::vector<host::Image> images;  // every delivered image in order; the last is the result
    std::vector<uint32_t> layers;     // the resolution layer of each image (0: lowest)
};

// Decodes a whole JBIG file from memory. A file whose data end before the
// image is complete is a failure.
Decoded decodeJbig(const std::vector<uint8_t>& bytes, const ReadSettings& settings);

struct Description {
    bool ok = false;
    CodecError error;
    // What the codec reports for the layer the wanted size selects.
    uint32_t width = 0, height = 0, bitsPerPixel = 0, imageSize = 0, flagByte = 0;
    JbigHeader header{};
    bool paletteSegment = false;
    uint32_t stripes = 0;                // per layer and plane
    std::vector<SizePair> layerSizes;    // lowest first
    // What is odd about the file's end, when it does not end with the end of
    // its last stripe (stray bytes, an ABORT, data cut short); else empty.
    std::string oddEnd;
};

// Describes a JBIG file from its header, without decoding it. A file with
// a valid header that does not end as a JBIG file should is described all
// the same, with oddEnd saying why.
Description describeJbig(const std::vector<uint8_t>& bytes, uint32_t wantWidth = 0, uint32_t wantHeight = 0);

// After the work: the codec must have given back all memory and closed
// every file. False with what is left in *leftover.
bool codecReleasedEverything(std::string* leftover);

}  // namespace jbt
