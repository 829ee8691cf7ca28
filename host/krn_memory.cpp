// Memory services of the stand-in kernel: krnAlloc / krnFree with an
// account of live blocks and bytes, an allocation cap and an injectable
// failure of the n-th allocation.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace {

// The live blocks are spread over shards by address, each with its own
// lock, and the account is kept in atomics, so that loads and saves on
// several threads do not queue behind one lock for every block.
constexpr std::size_t SHARDS = 64;

struct Shard {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> blocks;  // block -> size asked for
};

struct MemoryState {
    Shard shards[SHARDS];
    std::atomic<std::size_t> liveBlocks{0};
    std::atomic<std::size_t> liveBytes{0};
    std::atomic<std::size_t> peakBytes{0};
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> failAt{0};  // countdown to the failing allocation, 0 = off
    std::atomic<std::size_t> cap{host::DEFAULT_ALLOCATION_CAP};
};

MemoryState& memory() {
    static MemoryState* state = new MemoryState;  // never destroyed: outlives every static user
    return *state;
}

Shard& shardOf(MemoryState& m, void* block) {
    // Blocks are at least 16-byte aligned; mix the higher bits in.
    const auto a = reinterpret_cast<std::uintptr_t>(block) >> 4;
    return m.shards[(a ^ (a >> 6) ^ (a >> 12)) % SHARDS];
}

void raisePeak(MemoryState& m, std::size_t live) {
    std::size_t peak = m.peakBytes.load();
    while (live > peak && !m.peakBytes.compare_exchange_weak(peak, live)) {
    }
}

// Fresh blocks are filled with this so that code relying on zeroed memory
// shows itself.
constexpr int FRESH_BLOCK_FILL = 0xA5;

}  // namespace

extern "C" void* KRN_CALL krnAlloc(uint32_t size) {
    MemoryState& m = memory();
    ++m.allocations;
    // The n-th allocation fails: whoever counts the countdown from 1 to 0.
    std::size_t countdown = m.failAt.load();
    while (countdown != 0 && !m.failAt.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) return nullptr;
    // Reserve the bytes first, so that the cap holds while the block is made.
    const std::size_t cap = m.cap.load();
    if (size > cap) return nullptr;
    const std::size_t before = m.liveBytes.fetch_add(size);
    if (before > cap - size) {
        m.liveBytes.fetch_sub(size);
        return nullptr;
    }
    raisePeak(m, before + size);
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) {
        m.liveBytes.fetch_sub(size);
        return nullptr;
    }
    std::memset(block, FRESH_BLOCK_FILL, size);
    Shard& shard = shardOf(m, block);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.blocks.emplace(block, size);
    }
    ++m.liveBlocks;
    return block;
}

extern "C" void KRN_CALL krnFree(void* block) {
    if (!block) return;
    MemoryState& m = memory();
    Shard& shard = shardOf(m, block);
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.blocks.find(block);
        if (it == shard.blocks.end()) {
            // A block the kernel never gave out, or one freed twice: stop loudly.
            (void)std::fprintf(stderr, "krnFree: %p is not a live block\n", block);
            std::abort();
        }
        size = it->second;
        shard.blocks.erase(it);
    }
    --m.liveBlocks;
    m.liveBytes.fetch_sub(size);
    std::free(block);
}

namespace host {

Account account() {
    MemoryState& m = memory();
    Account a;
    a.liveBlocks = m.liveBlocks.load();
    a.liveBytes = m.liveBytes.load();
    a.peakBytes = m.peakBytes.load();
    a.allocations = m.allocations.load();
    return a;
}

void resetPeak() {
    MemoryState& m = memory();
    m.peakBytes.store(m.liveBytes.load());
}

void resetAccountCounters() {
    MemoryState& m = memory();
    m.allocations.store(0);
    m.peakBytes.store(m.liveBytes.load());
}

void failAllocation(std::size_t n) { memory().failAt.store(n); }

void setAllocationCap(std::size_t bytes) { memory().cap.store(bytes); }

void resetFaults() {
    failAllocation(0);
    setAllocationCap(DEFAULT_ALLOCATION_CAP);
    setReadCap(0);
    setWriteLimit(-1);
}

}  // namespace host
