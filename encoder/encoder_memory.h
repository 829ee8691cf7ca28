// Blocks of an encode, through the allocator the set-up was given.
#pragma once
#include <cstdint>

#include "encoder/encoder_state.h"

// A block of `size` bytes (1 for 0); sizes that do not fit 32 bits are
// refused like a refused allocation (null).
inline void* encAllocate(const EncoderState* state, uint64_t size) {
    if (size > 0xFFFFFFFFu) return nullptr;
    return state->allocator.allocate(state->allocator.context, size != 0 ? uint32_t(size) : 1u);
}

// Gives a block back; null is ignored.
inline void encFree(const EncoderState* state, void* block) {
    if (block != nullptr) state->allocator.release(state->allocator.context, block);
}
