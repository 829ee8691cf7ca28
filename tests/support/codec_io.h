// Memory and output for tests that drive the encoder directly: an
// Allocator that keeps an account and refuses an allocation on demand, and
// an EncOutput over bytes in memory with the faults of a full disk and of
// short reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/allocator.h"
#include "encoder/encoder_state.h"

namespace codecio {

class TestAllocator {
public:
    TestAllocator() = default;
    TestAllocator(const TestAllocator&) = delete;
    TestAllocator& operator=(const TestAllocator&) = delete;
    ~TestAllocator();  // frees what a failing test left live

    Allocator allocator();
    std::size_t live() const { return live_.size(); }
    // Allocations asked for (also refused ones) and their sizes, in order.
    std::size_t allocations() const { return sizes_.size(); }
    const std::vector<uint32_t>& sizes() const { return sizes_; }
    // The n-th allocation from now (1-based) returns null; 0 turns it off.
    void failAt(std::size_t n) { failAt_ = n; }

private:
    static void* allocate(void* context, uint32_t size);
    static void release(void* context, void* block);
    std::unordered_set<void*> live_;
    std::vector<uint32_t> sizes_;
    std::size_t failAt_ = 0;
};

struct MemoryOutput {
    std::vector<uint8_t> bytes;
    int64_t position = 0;
    int64_t writeLimit = -1;  // bytes that may still be written (then writes come short); -1: none
    uint32_t readCap = 0;     // reads return at most this many bytes; 0: no cap
    std::size_t writeCalls = 0;
    std::size_t truncations = 0;

    EncOutput output();
};

}  // namespace codecio
