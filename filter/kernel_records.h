// The kernel's request records and callback types.
//
// The kernel lays these records out; in a 32-bit build every field sits at
// the kernel's offset (checked below). Gaps are the kernel's own fields and
// are neither read nor written by the module. On 64-bit hosts the same
// declarations compile with 8-byte pointers, so offsets after the first
// pointer move; nothing in the module depends on the absolute offsets.
#pragma once
#include <cstddef>
#include <cstdint>

// Calling conventions. The kernel is a 32-bit Windows program that finds
// the entry points by their plain names and calls them, the kernel services
// and the callbacks with the Windows API convention, __stdcall: arguments
// pushed right to left, the callee pops them, results in EAX. DllMain must
// use it anyway, so one convention serves every call across the boundary.
// The compiler decorates such names (_fltLoad@4); the DLL is linked with
// --kill-at so that its export table holds the plain names (fltLoad), and
// the kernel's import library maps krnAlloc@4 to the plain krnAlloc.
// Empty on every other build.
#if defined(_WIN32) && !defined(_WIN64)
#ifndef FLT_CALL
#define FLT_CALL __stdcall
#endif
#ifndef KRN_CALL
#define KRN_CALL __stdcall
#endif
#endif
#ifndef FLT_CALL
#define FLT_CALL
#endif
#ifndef KRN_CALL
#define KRN_CALL
#endif

extern "C" {

// Opaque kernel palette handle: the module only passes it to the bitmap.
typedef struct KrnPaletteObject* KrnPalette;

// Kernel file handle: 0 or more when open, negative on failure.
typedef int32_t KrnFile;

struct SizePair {
    uint32_t width;
    uint32_t height;
};

struct BitmapRecord {
    uint8_t reserved00[0x08];
    uint32_t width;         // 0x08 save: image width; load: wanted width
    uint32_t height;        // 0x0C save: image height; load: wanted height
    uint8_t reserved10[0x24 - 0x10];
    uint32_t paletteCount;  // 0x24 load: 2^P when the file carries a palette segment
    KrnPalette palette;     // 0x28 load: the palette made for the image
    uint32_t prepareFlag;   // 0x2C load: set to 0; save: non-zero asks for krnPrepareBitmap
    uint32_t flagByte;      // 0x30 save: low byte goes to the palette segment; load: set from it
};

struct FileInfoRecord {
    uint32_t formatId;      // 0x00 115
    uint8_t reserved04[0x14 - 0x04];
    uint32_t width;         // 0x14
    uint32_t height;        // 0x18
    uint32_t bitsPerPixel;  // 0x1C
    uint8_t reserved20[0x24 - 0x20];
    uint32_t imageSize;     // 0x24
    char formatName[0x3C - 0x28];  // 0x28 "JBIG"
    uint32_t reservedZero;  // 0x3C
    uint32_t flagByte;      // 0x40
};

struct InfoRequest {
    uint8_t reserved000[0x004];
    KrnFile fileHandle;       // 0x004 open file to describe
    FileInfoRecord* info;     // 0x008
    uint8_t reserved00C[0x448 - 0x00C];
    uint32_t requestedWidth;  // 0x448 clamped in place to XD
    uint32_t requestedHeight; // 0x44C clamped in place to YD
};

// lineCallback(callbackContext, bitmap, line, flags, lineIndex, 1, callbackArg)
typedef int32_t(KRN_CALL* LineCallback)(uint32_t callbackContext, BitmapRecord* bitmap,
                                        const uint8_t* line, uint32_t flags,
                                        uint32_t lineIndex, uint32_t lineCount,
                                        uint32_t callbackArg);

// beginSave(bitmap, &conversionRecord, bitsPerPixel, &kernelArg0, &lineBuffer, 1,
//           kernelArg1, kernelArg2, &paletteBlock)
typedef int32_t(KRN_CALL* BeginSaveCallback)(BitmapRecord* bitmap, uint8_t** conversionRecord,
                                             uint32_t bitsPerPixel, uint32_t* kernelArg0,
                                             uint8_t** lineBuffer, uint32_t one,
                                             uint32_t kernelArg1, uint32_t kernelArg2,
                                             uint8_t** paletteBlock);

// fetchLine(bitmap, conversionRecord, lineBuffer, lineIndex, 1, kernelArg0,
//           kernelArg1, kernelArg2, paletteBlock)
typedef int32_t(KRN_CALL* FetchLineCallback)(BitmapRecord* bitmap, uint8_t* conversionRecord,
                                             uint8_t* lineBuffer, uint32_t lineIndex,
                                             uint32_t lineCount, uint32_t kernelArg0,
                                             uint32_t kernelArg1, uint32_t kernelArg2,
                                             uint8_t* paletteBlock);

// endSave(bitmap, &conversionRecord, &kernelArg0, &lineBuffer, &paletteBlock)
typedef int32_t(KRN_CALL* EndSaveCallback)(BitmapRecord* bitmap, uint8_t** conversionRecord,
                                           uint32_t* kernelArg0, uint8_t** lineBuffer,
                                           uint8_t** paletteBlock);

// Offset of the line length in the kernel's conversion record.
enum : uint32_t { CONVERSION_LINE_LENGTH_OFFSET = 0x14 };
// Palette entries start at this byte of the kernel's palette block.
enum : uint32_t { PALETTE_BLOCK_ENTRIES_OFFSET = 8 };

struct LoadRequest {
    const char* fileName;       // 0x000
    BitmapRecord* bitmap;       // 0x004
    LineCallback lineCallback;  // 0x008
    uint32_t callbackArg;       // 0x00C
    uint8_t reserved010[0x01C - 0x010];
    int32_t layerLimit;         // 0x01C images of a progressive load; negative = all
    uint8_t reserved020[0x46C - 0x020];
    uint32_t callbackContext;   // 0x46C
};

struct SaveRequest {
    const char* fileName;       // 0x000
    BitmapRecord* bitmap;       // 0x004
    uint32_t bitsPerPixel;      // 0x008
    uint8_t reserved00C[0x010 - 0x00C];
    uint32_t kernelArg0;        // 0x010
    uint32_t kernelArg1;        // 0x014
    uint32_t kernelArg2;        // 0x018
    uint8_t reserved01C[0x460 - 0x01C];
    BeginSaveCallback beginSave;  // 0x460
    EndSaveCallback endSave;      // 0x464
    FetchLineCallback fetchLine;  // 0x468
    uint8_t reserved46C[0x47C - 0x46C];
    uint32_t layerCount;        // 0x47C D + 1; 0 = one layer at full size
    SizePair* targetSize;       // 0x480 clamped in place to the bitmap's size
};

struct DimensionRequest {
    const char* fileName;  // 0x000
    SizePair* sizes;       // 0x004 may be null; room for D + 1 entries
    int32_t* count;        // 0x008 receives D + 1
};

}  // extern "C"

// Callback flags of lineCallback.
enum : uint32_t {
    LINE_LAST = 8,
    LINE_FIRST = 4,
    PASS_FINAL = 3,
    PASS_FINAL_OF_SEVERAL = 2,
    PASS_LOWEST = 1,
    PASS_HIGHER = 0,
};

enum : uint32_t { FLT_FORMAT_ID_JBIG = 115 };

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(SizePair, height) == 0x04);
static_assert(offsetof(BitmapRecord, width) == 0x08);
static_assert(offsetof(BitmapRecord, height) == 0x0C);
static_assert(offsetof(BitmapRecord, paletteCount) == 0x24);
static_assert(offsetof(BitmapRecord, palette) == 0x28);
static_assert(offsetof(BitmapRecord, prepareFlag) == 0x2C);
static_assert(offsetof(BitmapRecord, flagByte) == 0x30);
static_assert(offsetof(FileInfoRecord, formatId) == 0x00);
static_assert(offsetof(FileInfoRecord, width) == 0x14);
static_assert(offsetof(FileInfoRecord, height) == 0x18);
static_assert(offsetof(FileInfoRecord, bitsPerPixel) == 0x1C);
static_assert(offsetof(FileInfoRecord, imageSize) == 0x24);
static_assert(offsetof(FileInfoRecord, formatName) == 0x28);
static_assert(offsetof(FileInfoRecord, reservedZero) == 0x3C);
static_assert(offsetof(FileInfoRecord, flagByte) == 0x40);
static_assert(offsetof(InfoRequest, fileHandle) == 0x004);
static_assert(offsetof(InfoRequest, info) == 0x008);
static_assert(offsetof(InfoRequest, requestedWidth) == 0x448);
static_assert(offsetof(InfoRequest, requestedHeight) == 0x44C);
static_assert(offsetof(LoadRequest, fileName) == 0x000);
static_assert(offsetof(LoadRequest, bitmap) == 0x004);
static_assert(offsetof(LoadRequest, lineCallback) == 0x008);
static_assert(offsetof(LoadRequest, callbackArg) == 0x00C);
static_assert(offsetof(LoadRequest, layerLimit) == 0x01C);
static_assert(offsetof(LoadRequest, callbackContext) == 0x46C);
static_assert(offsetof(SaveRequest, fileName) == 0x000);
static_assert(offsetof(SaveRequest, bitmap) == 0x004);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 0x008);
static_assert(offsetof(SaveRequest, kernelArg0) == 0x010);
static_assert(offsetof(SaveRequest, kernelArg1) == 0x014);
static_assert(offsetof(SaveRequest, kernelArg2) == 0x018);
static_assert(offsetof(SaveRequest, beginSave) == 0x460);
static_assert(offsetof(SaveRequest, endSave) == 0x464);
static_assert(offsetof(SaveRequest, fetchLine) == 0x468);
static_assert(offsetof(SaveRequest, layerCount) == 0x47C);
static_assert(offsetof(SaveRequest, targetSize) == 0x480);
static_assert(offsetof(DimensionRequest, fileName) == 0x000);
static_assert(offsetof(DimensionRequest, sizes) == 0x004);
static_assert(offsetof(DimensionRequest, count) == 0x008);
#endif
