// An encoder's output buffer over bytes in memory, for tests that drive
// the encoder's parts directly: the block is taken at construction and
// given back by close(), which checks that nothing stays allocated.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/status_codes.h"
#include "encoder/output_buffer.h"
#include "tests/support/codec_io.h"

namespace codecio {

struct OutputSink {
    MemoryOutput file;
    TestAllocator memory;
    EncOutput output = file.output();
    Allocator allocator = memory.allocator();
    OutputBuffer out{};

    OutputSink() { EXPECT_EQ(outOpen(&out, &output, &allocator), FLT_SUCCESS); }
    // Writes what is held and gives the block back (outClose returning
    // `expected`); the bytes written.
    std::vector<uint8_t> close(int32_t expected = FLT_SUCCESS) {
        EXPECT_EQ(outClose(&out, &allocator), expected);
        EXPECT_EQ(memory.live(), 0u);
        return file.bytes;
    }
};

}  // namespace codecio
