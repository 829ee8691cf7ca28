// Where the whole-layer images of a layered load live.
//
// Layer d of plane p is decoded into layerImages[d & 1][p]; the two parities
// alternate, so a differential layer always finds the complete layer below
// it in the other image. Both the layer decoders and the line delivery go
// through this accessor, so a different arrangement of the images needs a
// change here only.
#pragma once
#include <cstdint>

#include "decoder/decoder_state.h"

inline uint8_t* decLayerImage(const DecoderState* state, uint32_t plane, uint32_t layer) {
    uint8_t** images = state->layerImages[layer & 1u];
    if (images == nullptr || plane >= state->P) return nullptr;
    return images[plane];
}
