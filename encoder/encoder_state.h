// The encoder's interface and the state of one encode: the layer plan, the
// fixed coding parameters and the per-plane blocks the stripe encoders use.
//
// An encode runs encSetup, encBeginFile (header and palette segment),
// encEncodeImage (every layer's stripe data) and encEndFile, and ends with
// encRelease on every path. Lines come from an EncLineSource, bytes go to
// an EncOutput and memory comes from the Allocator given at set-up; the
// encoder calls nothing else.
#pragma once
#include <cstdint>

#include "common/allocator.h"
#include "encoder/arith_encoder.h"
#include "encoder/output_buffer.h"

struct EncLineSource {
    // Line `index` (0 = top) of the full-size image, P bits per pixel packed MSB first.
    // *line points to it, *length is its byte count (bytes missing at the end count as 0,
    // extra bytes are ignored). Returns 1, or a status that ends the encode
    // (also a positive one other than 1).
    int32_t (*fetch)(void* context, uint32_t index, const uint8_t** line, uint32_t* length);
    void* context;
};

struct EncOutput {
    int32_t (*write)(void* context, const uint8_t* bytes, uint32_t count);  // bytes written; fewer is a failure
    int32_t (*seek)(void* context, int32_t offset, int32_t origin);         // 0 start, 1 current, 2 end; new position or negative
    int32_t (*read)(void* context, uint8_t* buffer, uint32_t count);        // bytes read, negative on failure
    int32_t (*truncate)(void* context);                                     // end the file at the current position; 1 or negative
    void* context;
};

enum : int32_t { ENC_SEEK_START = 0, ENC_SEEK_CURRENT = 1, ENC_SEEK_END = 2 };

// Coding choices beyond the module's fixed ones. The default (encDefaultSettings, or all zero) is
// what the module saves with: three-line template, MX 8 with the module's AT rule, the module's L0,
// TPBON. Whatever the settings, files keep DL 0, MY 0 and MX <= 32, and at most one ATMOVE per
// stripe and plane, so the module's own header check and any T.82 decoder take them.
enum : uint32_t {
    ENC_TEMPLATE_THREE_LINE = 0,  // lowest layer: three-line template (the module's)
    ENC_TEMPLATE_TWO_LINE = 1,    // lowest layer: two-line template (LRLTWO)
    ENC_TEMPLATE_CHOOSE = 2,      // the one that codes a sample of the image cheaper: encChooseLowestTemplate
                                  // resolves it before encSetup, which refuses it unresolved
};
enum : uint32_t {
    ENC_AT_RULE = 0,    // the module's AT rule in every layer (moves only on a clear majority)
    ENC_AT_SEARCH = 1,  // lowest layer: per stripe the offset that codes cheapest (encoder/at_search.h);
                        // differential layers: the module's rule
    ENC_AT_FIXED = 2,   // the AT pixel stays in its default place; MX 0 (mx is not used)
};
enum : uint32_t { ENC_TPBON_ON = 0, ENC_TPBON_OFF = 1 };
enum : uint32_t { ENC_MX_MODULE = 8, ENC_MX_LARGEST = 32, ENC_L0_LARGEST = 65535 };

struct EncSettings {
    uint32_t lowestTemplate;  // ENC_TEMPLATE_*
    uint32_t mx;              // MX, the largest AT offset: 1 .. 32; 0 means the module's 8
    uint32_t atStrategy;      // ENC_AT_*
    uint32_t l0;              // lines per stripe of the lowest layer, 1 .. 65535 (at most the lowest
                              // layer's height: more gives one stripe); 0 means the module's rule
    uint32_t tpbon;           // ENC_TPBON_ON or ENC_TPBON_OFF (typical prediction of lowest-layer lines)
};

struct EncSetupParams {
    uint32_t width, height, bitsPerPixel;
    uint32_t layerCount;        // D + 1 (its low byte), 0 = one layer at full size
    uint32_t targetWidth, targetHeight;  // in: wanted lowest-layer size (0 x 0 = none); out: clamped to the image's size (layerCount not 0)
    Allocator allocator;
    EncSettings settings;
};

struct EncoderState {
    uint8_t reductions;        // halvings from the bitmap to the lowest layer
    uint8_t dl;                // DL, always 0
    uint8_t d;                 // D: number of differential layers
    uint8_t planes;            // P: the low byte of bitsPerPixel
    uint32_t bitsPerPixel;     // as given (the 1-bit palette test looks at all of it)
    uint32_t width;            // bitmap width
    uint32_t height;           // bitmap height
    uint32_t l0;               // lines per stripe in the lowest layer
    uint16_t stripes;          // stripes in every layer
    uint8_t mx;                // MX: 8, or as the settings say (0 .. 32)
    uint8_t my;                // 0
    uint8_t order;             // 3 (ILEAVE, SMID)
    uint8_t options;           // TPDON | TPBON, plus DPON with the standard's tables; LRLTWO and
                               // TPBON as the settings say
    const uint8_t* dpTable;    // deterministic-prediction table
    OutputBuffer* output;
    const uint8_t* rrTable;    // resolution-reduction table
    uint8_t* atOffset;         // per plane, current AT offset tx
    ArithEncoder* coders;      // per plane, shared by all layers of the plane
    uint8_t* lines;            // lines of the layer being coded
    uint8_t* lowerLines;       // lines of the layer below
    uint8_t** windows;         // per plane, the current stripe's window of the top layer
    uint8_t* tpMarks;          // skip bits of a typical pair, one per half-width pixel (MSB first)
    uint32_t invert;           // 1: complement every fetched line
    Allocator allocator;       // every block of the encode comes from here
    EncOutput sink;            // the output given to encBeginFile
    uint32_t atSearch;         // 1: the AT search of encoder/at_search.h instead of the module's rule
    uint32_t bmi2;             // 1: lines go through the line coders' BMI2 builds (common/cpu_features.h)
    uint8_t* searchScratch;    // 4096 bytes for the search's trial coding
    uint32_t atMoves;          // ATMOVE segments written so far, every layer and plane
    uint64_t atMoveOffsets;    // bit k: some ATMOVE moved the AT pixel to offset k (0: default place)
};

// The settings the module saves with (a zero-initialised record is the same).
EncSettings encDefaultSettings();
// FLT_SUCCESS when encSetup takes the settings (every field in range, the template resolved),
// FLT_ERR_PARAM otherwise.
int32_t encCheckSettings(const EncSettings* settings);
// Resolves ENC_TEMPLATE_CHOOSE in params->settings (other values stay): the two-line template
// when it codes every eighth stripe of the image in 2% fewer bits than the three-line one (under the
// settings' MX, L0 and TPBON, each sampled stripe at the offset the AT search finds), else the
// three-line one, which images of more than one plane or stored reduced (the lowest layer is not
// the image) always get. Lines come from source (random access), memory from params->allocator.
// FLT_SUCCESS, FLT_ERR_PARAM (what encSetup refuses), FLT_ERR_NOMEM, or a status of the source.
int32_t encChooseLowestTemplate(EncSetupParams* params, const EncLineSource* source);

// Parameters and layout: FLT_SUCCESS, FLT_ERR_PARAM or FLT_ERR_NOMEM, with
// nothing held on failure. Clamps params' target size in place (when
// layerCount is not 0) before anything is refused.
int32_t encSetup(EncoderState* state, EncSetupParams* params);
// Frees whatever the state still holds; a second call frees nothing.
void encRelease(EncoderState* state);
// Frees the coders with their context arrays, atOffset and tpMarks (what
// both encRelease and encDriverRelease release), setting each to null.
void encReleaseCoders(EncoderState* state);

// The file's layout belongs to the encoder: header (fltWriteHeader), palette segment, stripe data.
// palette: 2^P entries of 4 bytes (B, G, R, 0), for P <= 8; null otherwise. The encoder may rewrite
// the first two entries in place (a dark first colour of a reduced 1-bit image is swapped with the
// second, and the lines inverted).
// encBeginFile takes the output block, then writes the header and, for P <= 8, the palette segment
// straight to the output. On failure the block stays until encEndFile or encRelease.
int32_t encBeginFile(EncoderState* state, const EncOutput* output, uint8_t* palette, uint8_t flagByte);
// Every layer's stripes, then the reordering that puts the lowest layer first. Releases the coders
// and the driver's buffers before it returns, on every path: an encode runs it once.
int32_t encEncodeImage(EncoderState* state, const EncLineSource* source);
// Writes what is buffered, releases the output block (does not close anything).
int32_t encEndFile(EncoderState* state);

// The 20-byte BIH from the state, with one write straight to the output.
int32_t fltWriteHeader(EncoderState* state);

// Driver.
int32_t encSplitPlanes(uint8_t planes, const uint8_t* packed, uint32_t packedLength,
                       uint8_t* const* planeRows, uint16_t planeLength, uint32_t rows);
void encDriverRelease(EncoderState* state);

// Resolution reduction.
struct LinePairReduction {
    const uint8_t* lowerRow;     // high-resolution row 2i + 1
    const uint8_t* upperRow;     // high-resolution row 2i
    const uint8_t* aboveRow;     // high-resolution row 2i - 1
    const uint8_t* lowAboveRow;  // low-resolution row i - 1
    uint8_t* lowRow;             // low-resolution row i (written)
    uint32_t width;              // high-resolution width
};
void encReduceLinePair(const LinePairReduction* pair);
int32_t encReduceImage(const uint8_t* source, uint8_t* destination, uint32_t width,
                       uint32_t height);

// Stripe encoders.
int32_t encLowestStripe(EncoderState* state, uint32_t stripe, uint32_t plane);
int32_t encDifferentialStripe(EncoderState* state, uint32_t stripe, uint32_t layer,
                              uint32_t plane);
