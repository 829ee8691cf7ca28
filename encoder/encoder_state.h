// State of one save: the layer plan, the fixed coding parameters and the
// per-plane blocks the stripe encoders use.
#pragma once
#include <cstdint>

#include "encoder/arith_encoder.h"
#include "filter/kernel_records.h"

struct EncoderState {
    uint8_t reductions;        // halvings from the bitmap to the lowest layer
    uint8_t dl;                // DL, always 0
    uint8_t d;                 // D: number of differential layers
    uint8_t planes;            // P
    uint32_t width;            // bitmap width
    uint32_t height;           // bitmap height
    uint32_t l0;               // lines per stripe in the lowest layer
    uint16_t stripes;          // stripes in every layer
    uint8_t mx;                // 8
    uint8_t my;                // 0
    uint8_t order;             // 3 (ILEAVE, SMID)
    uint8_t options;           // TPDON | TPBON, plus DPON with the standard's tables
    const uint8_t* dpTable;    // deterministic-prediction table
    OutputBuffer* output;
    const uint8_t* rrTable;    // resolution-reduction table
    uint8_t* atOffset;         // per plane, current AT offset tx
    ArithEncoder* coders;      // per plane, shared by all layers of the plane
    uint8_t* lines;            // lines of the layer being coded
    uint8_t* lowerLines;       // lines of the layer below
    uint8_t**** sdeTable;      // [stripe][layer][plane] stripe windows of the top layer
    uint8_t* tpMarks;          // per half-width pixel: 0, 1 or 2
    uint32_t invert;           // 1: complement every fetched line
};

// Parameters and layout.
int32_t encSetup(EncoderState* state, SaveRequest* request);
void encRelease(EncoderState* state);
// Frees the coders with their context arrays, atOffset and tpMarks (what
// both encRelease and encDriverRelease release), setting each to null.
void encReleaseCoders(EncoderState* state);
int32_t fltWriteHeader(EncoderState* state);

// Driver.
int32_t encEncodeImage(EncoderState* state, SaveRequest* request, uint8_t* conversionRecord,
                       uint8_t* paletteBlock, uint8_t* lineBuffer);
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

// Shared by the stripe encoders: adaptive-template statistics of one line
// (counters[0] for (x + 2, y - 1), counters[k] for (x - k, y), over
// xFrom <= x < xTo; *sampled counts the pixels), the AT decision (the offset
// to move to, or -1 to keep the current one), the ATMOVE segment, and the
// close of a stripe (flush, ESC SDNORM, empty block; FLT_ERR_WRITE from the
// first write that fails).
enum : uint32_t { ENC_AT_COUNTERS = 256 };
int32_t encSampleAtLine(uint32_t* counters, uint32_t* sampled, const uint8_t* line,
                        const uint8_t* above, uint32_t bytes, uint32_t xFrom, uint32_t xTo,
                        uint32_t firstCandidate, uint32_t lastCandidate);
int32_t encChooseAtOffset(const uint32_t* counters, uint32_t firstCandidate,
                          uint32_t lastCandidate, uint32_t sampled, uint32_t current);
int32_t encPutAtMove(OutputBuffer* out, uint32_t line, uint32_t tx);
// Statistics over the stripe's lines (first, `bytes` per line, `count`
// lines from layer line y0; pixels mx <= x < xTo sampled) and the AT
// decision with its ATMOVE segment. Returns the line of the stripe from
// which *newOffset applies, or -1 when the offset stays.
int64_t encDecideAtMove(OutputBuffer* out, const uint8_t* first, uint32_t bytes, uint32_t count,
                        uint32_t y0, uint32_t xTo, uint32_t firstCandidate, uint32_t mx,
                        uint32_t current, uint32_t* newOffset);
int32_t encEndStripe(ArithEncoder* coder, OutputBuffer* out);
