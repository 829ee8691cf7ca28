/*
 * Backs the encoder's Allocator and EncOutput with plain functions that find their object through
 * the context pointer. Both tables carry the address of the object that made them, so it must stay
 * in place and outlive their use. Writes, reads, seeks and truncation share one position.
 */
#include "tests/support/codec_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace codecio {

namespace {

// Fresh blocks are filled with this, so that code relying on zeroed memory
// shows itself.
constexpr int FRESH_BLOCK_FILL = 0xA5;

}  // namespace

TestAllocator::~TestAllocator() {
    for (void* block : live_) std::free(block);
}

Allocator TestAllocator::allocator() { return Allocator{&allocate, &release, this}; }

void* TestAllocator::allocate(void* context, uint32_t size) {
    TestAllocator* a = static_cast<TestAllocator*>(context);
    // Recorded before the refusal, so refused requests are counted too.
    a->sizes_.push_back(size);
    // Counts down: with failAt_ = 2 the first request passes and the second gets null. It then
    // stands at 0, so later requests succeed again.
    if (a->failAt_ != 0 && --a->failAt_ == 0) return nullptr;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) return nullptr;
    std::memset(block, FRESH_BLOCK_FILL, size);
    a->live_.insert(block);
    return block;
}

void TestAllocator::release(void* context, void* block) {
    TestAllocator* a = static_cast<TestAllocator*>(context);
    // An unknown or already released block is reported but not freed, which avoids a double free.
    if (block == nullptr || a->live_.erase(block) == 0) {
        ADD_FAILURE() << "release of a block that is not live: " << block;
        return;
    }
    std::free(block);
}

namespace {

MemoryOutput& self(void* context) { return *static_cast<MemoryOutput*>(context); }

int32_t memoryWrite(void* context, const uint8_t* bytes, uint32_t count) {
    MemoryOutput& m = self(context);
    ++m.writeCalls;
    uint32_t allowed = count;
    // With a limit of 10, two writes of 8 store 8 and then 2.
    if (m.writeLimit >= 0) {
        allowed = uint32_t(std::min<int64_t>(m.writeLimit, count));
        m.writeLimit -= allowed;
    }
    if (allowed == 0) return 0;
    const std::size_t end = std::size_t(m.position) + allowed;
    if (m.bytes.size() < end) m.bytes.resize(end, 0);
    std::memcpy(m.bytes.data() + m.position, bytes, allowed);
    m.position += allowed;
    return int32_t(allowed);
}

int32_t memorySeek(void* context, int32_t offset, int32_t origin) {
    MemoryOutput& m = self(context);
    int64_t base = 0;
    switch (origin) {
        case ENC_SEEK_START: base = 0; break;
        case ENC_SEEK_CURRENT: base = m.position; break;
        case ENC_SEEK_END: base = int64_t(m.bytes.size()); break;
        default: return -1;
    }
    const int64_t target = base + offset;
    // The position is returned as int32_t, so larger targets are refused and the position is kept.
    if (target < 0 || target > INT32_MAX) return -1;
    m.position = target;
    return int32_t(target);
}

int32_t memoryRead(void* context, uint8_t* buffer, uint32_t count) {
    MemoryOutput& m = self(context);
    uint32_t want = count;
    if (m.readCap != 0) want = std::min(want, m.readCap);
    // A position beyond the end makes the difference negative; the clamp turns it into a read of 0
    // bytes.
    const int64_t n = std::clamp<int64_t>(int64_t(m.bytes.size()) - m.position, 0, want);
    if (n > 0) std::memcpy(buffer, m.bytes.data() + m.position, std::size_t(n));
    m.position += n;
    return int32_t(n);
}

int32_t memoryTruncate(void* context) {
    MemoryOutput& m = self(context);
    ++m.truncations;
    // If the position lies beyond the end, this lengthens the data with zeros.
    m.bytes.resize(std::size_t(m.position));
    return 1;
}

}  // namespace

EncOutput MemoryOutput::output() {
    return EncOutput{&memoryWrite, &memorySeek, &memoryRead, &memoryTruncate, this};
}

}  // namespace codecio
