// Memory services of the stand-in kernel: krnAlloc / krnFree with an
// account of live blocks and bytes, an allocation cap and an injectable
// failure of the n-th allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace {

struct MemoryState {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> blocks;  // block -> size asked for
    host::Account account;
    std::size_t failAt = 0;  // countdown to the failing allocation, 0 = off
    std::size_t cap = host::DEFAULT_ALLOCATION_CAP;
};

MemoryState& memory() {
    static MemoryState* state = new MemoryState;  // never destroyed: outlives every static user
    return *state;
}

// Fresh blocks are filled with this so that code relying on zeroed memory
// shows itself.
constexpr int FRESH_BLOCK_FILL = 0xA5;

}  // namespace

// The account is settled under the lock; malloc, the fill and free run
// outside it, so that threads allocating large blocks do not queue behind
// each other's memset.
extern "C" void* KRN_CALL krnAlloc(uint32_t size) {
    MemoryState& m = memory();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        ++m.account.allocations;
        if (m.failAt != 0 && --m.failAt == 0) return nullptr;
        if (size > m.cap || m.account.liveBytes > m.cap - size) return nullptr;
        // Reserve the bytes now, so that the cap holds while the block is made.
        m.account.liveBytes += size;
        if (m.account.liveBytes > m.account.peakBytes) m.account.peakBytes = m.account.liveBytes;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block) std::memset(block, FRESH_BLOCK_FILL, size);
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!block) {
        m.account.liveBytes -= size;
        return nullptr;
    }
    m.blocks.emplace(block, size);
    ++m.account.liveBlocks;
    return block;
}

extern "C" void KRN_CALL krnFree(void* block) {
    if (!block) return;
    MemoryState& m = memory();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.blocks.find(block);
        if (it == m.blocks.end()) {
            // A block the kernel never gave out, or one freed twice: stop loudly.
            (void)std::fprintf(stderr, "krnFree: %p is not a live block\n", block);
            std::abort();
        }
        --m.account.liveBlocks;
        m.account.liveBytes -= it->second;
        m.blocks.erase(it);
    }
    std::free(block);
}

namespace host {

Account account() {
    MemoryState& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.account;
}

void resetPeak() {
    MemoryState& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.account.peakBytes = m.account.liveBytes;
}

void resetAccountCounters() {
    MemoryState& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.account.allocations = 0;
    m.account.peakBytes = m.account.liveBytes;
}

void failAllocation(std::size_t n) {
    MemoryState& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.failAt = n;
}

void setAllocationCap(std::size_t bytes) {
    MemoryState& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.cap = bytes;
}

void resetFaults() {
    failAllocation(0);
    setAllocationCap(DEFAULT_ALLOCATION_CAP);
    setReadCap(0);
    setWriteLimit(-1);
}

}  // namespace host
