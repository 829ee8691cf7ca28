// Memory for the codec. Every block the decoder and the encoder use comes
// from `allocate` and goes back through `release`, each called with the
// owner's `context`; the codec calls nothing else for memory. The module
// passes the kernel's services, the library its own or the caller's.
#pragma once
#include <cstdint>

struct Allocator {
    void* (*allocate)(void* context, uint32_t size);  // null when refused; contents undefined
    void (*release)(void* context, void* block);      // never called with null
    void* context;
};
