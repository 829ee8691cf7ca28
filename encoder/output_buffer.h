// The 1024-byte buffered writer through which every stripe byte reaches the
// output. A full block is written when its last byte arrives; outFlush
// writes what is held at the end of every stripe. After a failed block
// write the block stays full and further bytes are refused, so nothing is
// ever stored past the block.
#pragma once
#include <cstdint>

#include "common/allocator.h"

struct EncOutput;

struct OutputBuffer {
    uint8_t* data;            // 1024-byte block, null when not allocated
    uint32_t capacity;        // 1024
    uint32_t count;           // bytes held, 0..1024
    const EncOutput* sink;    // where full blocks and flushes go
};

enum : uint32_t { OUT_BLOCK_SIZE = 1024 };

// Takes the block from the allocator for writing to sink: FLT_SUCCESS, or
// FLT_ERR_NOMEM with data null, count 0 and sink set (outClose is then a
// no-op).
int32_t outOpen(OutputBuffer* out, const EncOutput* sink, const Allocator* allocator);
int32_t outPutByte(OutputBuffer* out, uint8_t byte);
int32_t outFlush(OutputBuffer* out);
// Writes what is held and gives the block back, also when that write fails
// (FLT_ERR_WRITE). Closes nothing.
int32_t outClose(OutputBuffer* out, const Allocator* allocator);
