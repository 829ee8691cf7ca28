/*
 * Wraps the caller's allocator, or malloc and free, in a record whose callbacks get the account
 * back through the context pointer. Granted blocks are entered in sizes_ with the requested size,
 * since release receives only a pointer and must know what to take off live_. Blocks still in the
 * map at destruction go back by the same route.
 */
#include "jbigcodec/memory.h"

#include <cstdlib>
#include <new>

namespace jbigcodec {

MemoryAccount::MemoryAccount(const jbigcodec::Allocator& allocator, uint64_t ceiling)
    : user_(allocator), ceiling_(ceiling) {
    record_.allocate = &MemoryAccount::allocate;
    record_.release = &MemoryAccount::release;
    record_.context = this;
}

MemoryAccount::~MemoryAccount() {
    // The codec returns every block; anything left is released here so that
    // a caller's allocator never leaks through us.
    for (auto& [block, size] : sizes_) {
        (void)size;
        if (user_.release) user_.release(user_.context, block);
        else std::free(block);
    }
}

void* MemoryAccount::allocate(void* context, uint32_t size) {
    auto* self = static_cast<MemoryAccount*>(context);
    // A ceiling of 0 means no limit. With a ceiling of 100 and 60 live, 40 more passes and 41 is
    // refused.
    if (self->ceiling_ != 0 && self->live_ + size > self->ceiling_) {
        self->ceilingRefused_ = true;
        return nullptr;
    }
    // malloc(0) may return null, which would read as a failure; the account still records 0.
    const std::size_t n = size != 0 ? size : 1;
    void* block = self->user_.allocate ? self->user_.allocate(self->user_.context, n) : std::malloc(n);
    if (block == nullptr) return nullptr;
    try {
        self->sizes_.emplace(block, size);
    } catch (const std::bad_alloc&) {
        // release() ignores blocks missing from sizes_, so an unrecorded one has to go back here.
        if (self->user_.release) self->user_.release(self->user_.context, block);
        else std::free(block);
        return nullptr;
    }
    self->live_ += size;
    if (self->live_ > self->peak_) self->peak_ = self->live_;
    return block;
}

void MemoryAccount::release(void* context, void* block) {
    auto* self = static_cast<MemoryAccount*>(context);
    auto it = self->sizes_.find(block);
    if (it == self->sizes_.end()) return;  // not ours: never passed on
    self->live_ -= it->second;
    self->sizes_.erase(it);
    if (self->user_.release) self->user_.release(self->user_.context, block);
    else std::free(block);
}

}  // namespace jbigcodec
