// State of one load: the BIH parameters, the position reached in the stripe
// data, and the buffers of every bit plane and resolution layer.
//
// The decoder resumes at any byte: every place where it can stop for lack of
// input saves what it needs here (and in the stripe's ArithDecoder) and
// returns; the next piece continues from exactly that point.
#pragma once
#include <cstdint>

#include "decoder/arith_decoder.h"
#include "filter/kernel_records.h"

enum : uint32_t {
    DEC_MAX_ATMOVES = 64,
    DEC_NO_TARGET = 0xFF,
};

struct DecoderState {
    uint8_t D;                  // highest resolution layer
    uint8_t DL;                 // lowest layer present
    uint8_t P;                  // bit planes
    uint32_t XD;                // width of layer D
    uint32_t YD;                // height of layer D; NEWLEN may lower it
    uint32_t L0;                // lines per stripe in the lowest layer
    uint32_t stripeCount;       // stripes per layer and plane
    uint8_t MX;
    uint8_t MY;
    uint8_t order;
    uint8_t options;
    const uint8_t* dpTable;     // deterministic-prediction table, or null
    uint8_t markerBytes[8];     // marker segment being collected
    uint8_t markerLength;
    uint32_t lineX;             // pixel reached in the line being decoded
    uint32_t stripeLine;        // line reached within the current stripe
    uint32_t atMoveCount;
    uint32_t atMoveLine[DEC_MAX_ATMOVES];
    int32_t atMoveTx[DEC_MAX_ATMOVES];
    uint32_t savedRegisters[6]; // layer decoder shift registers at a stop
    uint8_t lineStartPending;   // 1 while the line's TP decision is still to come
    uint32_t loopCounters[3];   // stripe, layer, plane counters by nesting position
    ArithDecoder** planeDecoders;  // per plane, L decoders (entry i: layer DL + i)
    int32_t** planeAtTx;        // per plane, L AT offsets in force
    uint32_t commentSkip;       // COMMENT bytes still to skip
    uint32_t bitmapWidth;       // wanted width
    uint32_t bitmapHeight;      // wanted height
    uint8_t targetLayer;        // layer forming the final image, or DEC_NO_TARGET
    uint8_t** layerImages[2];   // per parity, per plane: a whole-layer image
    uint8_t** planeSdrst;       // per plane, L flags: previous stripe ended with SDRST
    uint8_t** planeTypical;     // per plane, L typical-prediction states
    uint8_t** stripeBuffers;    // single-layer stripe mode: per plane, L0 + 2 lines
    uint32_t lastLayerSeen;
    uint32_t passesLeft;
    uint32_t passesRequested;

    // Set only by tests: decode differential layers with DPON using dpTable
    // although the tables are not the standard's (see tables/jbig_tables.h).
    uint8_t dpDerivedAllowed;

    // 1 when stripes are decoded into whole-layer images (layerImages), with
    // decMultiLayer: every layered file, and single-layer files with several
    // planes whose plane loop lies outside the stripe loop (orders 0 and 2).
    // 0: stripe buffers and decSingleLayer.
    uint8_t wholeLayers;
    // 1 for order 0 with several planes and layers: every plane keeps one
    // image per layer up to the target (planeLayerImages), because the
    // planes run through their layers one after the other and the delivery
    // needs layer d of every plane. layerImages[][p] then only points into
    // planeLayerImages (set by the parser before each stripe) and owns
    // nothing; stripes of layers above the target are skipped, not decoded.
    uint8_t perLayerImages;
    uint8_t*** planeLayerImages;  // per plane, L images (absent above the target)
    // 1 once decFeed has returned FLT_SUCCESS or FLT_ABORTED.
    uint8_t finished;
};

// Layer decoder handed to decFeed: decodes the current stripe from the bytes
// given and returns how many it consumed.
typedef uint32_t (*DecLayerDecoder)(DecoderState* state, const uint8_t* bytes, uint32_t count,
                                    LoadRequest* request);

int32_t decSetup(DecoderState* state, const uint8_t* header, LoadRequest* request);
void decRelease(DecoderState* state);

int32_t decFeed(DecoderState* state, const uint8_t* data, uint16_t length, uint16_t* consumed,
                LoadRequest* request, DecLayerDecoder layerDecoder);

uint32_t decSingleLayer(DecoderState* state, const uint8_t* bytes, uint32_t count,
                        LoadRequest* request);
uint32_t decMultiLayer(DecoderState* state, const uint8_t* bytes, uint32_t count,
                       LoadRequest* request);

int32_t decDeliverLines(DecoderState* state, LoadRequest* request, uint32_t count, uint32_t first,
                        uint32_t pass);
int32_t decMergePlanes(uint32_t planes, uint8_t* output, uint32_t outputLength,
                       const uint8_t* const* rows, uint32_t rowLength, uint32_t rowCount);

// Order permutation: position of the stripe, layer and plane counters in
// loopCounters for each value of (order & 7); -1 for the invalid orders.
struct DecCounterPositions {
    int8_t stripe;
    int8_t layer;
    int8_t plane;
};
inline constexpr DecCounterPositions DEC_ORDER_POSITIONS[8] = {
    {2, 1, 0}, {-1, -1, -1}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {0, 1, 2}, {-1, -1, -1},
};
