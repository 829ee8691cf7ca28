// Services the module imports from the kernel. They are left undefined in
// the module and resolved by whichever kernel loads it (host/ in our tests
// and tools). The module calls nothing else for memory, files or palettes.
#pragma once
#include <cstdint>

#include "filter/kernel_records.h"

// Open flags and modes the module passes to krnOpen.
enum : int32_t {
    KRN_OPEN_READ = 0x8000,    // O_BINARY, read-only
    KRN_OPEN_CREATE = 0x8302,  // O_BINARY | O_RDWR | O_CREAT | O_TRUNC
    KRN_MODE_READ = 0x100,     // S_IREAD
    KRN_MODE_WRITE = 0x80,     // S_IWRITE
};

enum : int32_t { KRN_SEEK_SET = 0, KRN_SEEK_CUR = 1, KRN_SEEK_END = 2 };

extern "C" {
void* KRN_CALL krnAlloc(uint32_t size);
void KRN_CALL krnFree(void* block);
KrnFile KRN_CALL krnOpen(const char* name, int32_t flags, int32_t mode);
int32_t KRN_CALL krnRead(KrnFile file, void* buffer, uint32_t count);
int32_t KRN_CALL krnWrite(KrnFile file, const void* buffer, uint32_t count);
int32_t KRN_CALL krnSeek(KrnFile file, int32_t offset, int32_t origin);
void KRN_CALL krnClose(KrnFile file);
KrnPalette KRN_CALL krnCreatePalette(const uint8_t* entries, uint32_t count);
KrnPalette KRN_CALL krnDefaultPalette(uint32_t bitsPerPixel);
void KRN_CALL krnPrepareBitmap(uint32_t zero, BitmapRecord* bitmap, uint32_t zero2);
}
