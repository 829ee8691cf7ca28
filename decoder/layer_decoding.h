// Pieces shared by the decoder: the position lookup of the two layer decoders
// (lowest_layer_decoder.cpp and differential_layer_decoder.cpp).
#pragma once
#include <cstdint>

#include "common/layers.h"
#include "decoder/decoder_state.h"

// The current stripe, layer and plane, read from the loop counters through
// the order permutation. False when the order or a counter is out of range.
struct DecPosition {
    uint32_t stripe;
    uint32_t layer;
    uint32_t plane;
    uint32_t layerIndex;  // layer - DL: index into the per-layer arrays
};
bool decCurrentPosition(const DecoderState* state, DecPosition* position);

// One stripe of the lowest layer, wherever its lines are stored. lines is
// stripe line 0; the lines above it (the previous stripe's last lines) sit
// one and two strides before it whenever they exist.
struct DecLowestStripe {
    uint8_t* lines;
    uint32_t bytesPerLine;
    uint32_t width;
    uint32_t lineCount;   // lines of this stripe inside the layer (at most L0)
    uint32_t firstLine;   // layer line of stripe line 0
    uint32_t stripe;
    ArithDecoder* decoder;
    int32_t* tx;          // the layer's AT offset
    uint8_t* typical;     // the layer's LNTP
    uint8_t sdrst;        // the previous stripe of this layer ended with SDRST
};

// Decodes lines of the stripe from the decoder's input window until the
// stripe is complete or the input runs out. inlineCoder selects the
// register-resident copy of the arithmetic decision (three-line template).
void decDecodeLowestStripe(DecoderState* state, const DecLowestStripe* stripe, bool inlineCoder);

// Applies the ATMOVE entries of stripe line `line` to *tx (the last wins).
inline void decApplyAtMoves(const DecoderState* state, uint32_t line, int32_t* tx) {
    const uint32_t n = state->atMoveCount < DEC_MAX_ATMOVES ? state->atMoveCount : DEC_MAX_ATMOVES;
    for (uint32_t k = 0; k < n; ++k)
        if (state->atMoveLine[k] == line) *tx = state->atMoveTx[k];
}
