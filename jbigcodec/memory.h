// The codec's allocator record over the caller's allocator (or malloc),
// with an account of live bytes and a ceiling: a block that would take the
// live total above the ceiling is refused, and the refusal is remembered so
// that a failure can be reported as the memory limit rather than as memory
// the system did not have.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/allocator.h"
#include "jbigcodec/jbigcodec.h"

namespace jbigcodec {

class MemoryAccount {
public:
    MemoryAccount(const jbigcodec::Allocator& allocator, uint64_t ceiling);
    ~MemoryAccount();
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // The record the decoder and encoder take; valid while this lives.
    const ::Allocator* codecAllocator() const { return &record_; }
    bool ceilingRefused() const { return ceilingRefused_; }
    uint64_t ceiling() const { return ceiling_; }
    uint64_t peak() const { return peak_; }

private:
    static void* allocate(void* context, uint32_t size);
    static void release(void* context, void* block);

    jbigcodec::Allocator user_;
    uint64_t ceiling_;
    uint64_t live_ = 0;
    uint64_t peak_ = 0;
    bool ceilingRefused_ = false;
    std::unordered_map<void*, uint32_t> sizes_;
    ::Allocator record_;
};

}  // namespace jbigcodec
