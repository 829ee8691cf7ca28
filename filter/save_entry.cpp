// fltSave: stores the kernel's bitmap as a JBIG file. The encoder writes
// the whole file (BIH, palette segment, stripe data of every layer, lowest
// layer first); this adapter opens and closes it, runs the kernel's line
// fetching, and maps the encoder's line source, output and allocator onto
// fetchLine, krnWrite / krnSeek / krnRead and krnAlloc / krnFree.
#include "filter/save_entry.h"

#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"

namespace {

// Memory. The encoder gives its output block back in encEndFile, before
// the file can be closed; the kernel has always seen the file closed first
// and the block freed after, so a release while `holding` is kept back
// until the adapter has closed the file.
struct KernelMemory {
    bool holding;
    void* held;
};

void* kernelAllocate(void*, uint32_t size) { return krnAlloc(size); }

void kernelRelease(void* context, void* block) {
    KernelMemory* memory = static_cast<KernelMemory*>(context);
    if (memory->holding && memory->held == nullptr) {
        memory->held = block;
        return;
    }
    krnFree(block);
}

// The output file.
struct KernelFile {
    KrnFile handle;
};

int32_t fileWrite(void* context, const uint8_t* bytes, uint32_t count) {
    return krnWrite(static_cast<KernelFile*>(context)->handle, bytes, count);
}

int32_t fileSeek(void* context, int32_t offset, int32_t origin) {
    return krnSeek(static_cast<KernelFile*>(context)->handle, offset, origin);
}

int32_t fileRead(void* context, uint8_t* buffer, uint32_t count) {
    return krnRead(static_cast<KernelFile*>(context)->handle, buffer, count);
}

// A write of 0 bytes ends the kernel's file at the current position.
int32_t fileTruncate(void* context) {
    static const uint8_t nothing = 0;
    return krnWrite(static_cast<KernelFile*>(context)->handle, &nothing, 0) == 0 ? FLT_SUCCESS
                                                                               : FLT_ERR_WRITE;
}

// Line fetching, from beginSave to endSave.
struct KernelLines {
    SaveRequest* request;
    uint8_t* conversionRecord;
    uint8_t* lineBuffer;
    uint8_t* paletteBlock;
};

// The kernel's records are little-endian.
uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

// The line is in the line buffer; its length at 0x14 of the conversion record.
int32_t fetchKernelLine(void* context, uint32_t index, const uint8_t** line, uint32_t* length) {
    const KernelLines* k = static_cast<const KernelLines*>(context);
    SaveRequest* request = k->request;
    const int32_t status =
        request->fetchLine(request->bitmap, k->conversionRecord, k->lineBuffer, index, 1,
                           request->kernelArg0, request->kernelArg1, request->kernelArg2,
                           k->paletteBlock);
    if (status != 1) return status;
    *line = k->lineBuffer;
    *length = readLe32(k->conversionRecord + CONVERSION_LINE_LENGTH_OFFSET);
    return 1;
}

void endLineFetching(KernelLines* k) {
    SaveRequest* request = k->request;
    request->endSave(request->bitmap, &k->conversionRecord, &request->kernelArg0, &k->lineBuffer,
                     &k->paletteBlock);
}

// encEndFile, then the file closed, then the output block freed.
int32_t closeOutput(EncoderState* state, KernelMemory* memory, KrnFile file) {
    memory->holding = true;
    const int32_t status = encEndFile(state);
    memory->holding = false;
    krnClose(file);
    if (memory->held != nullptr) {
        krnFree(memory->held);
        memory->held = nullptr;
    }
    return status;
}

}  // namespace

int32_t fltSaveWithOptions(SaveRequest* request, uint8_t extraOptions) {
    if (request == nullptr || request->beginSave == nullptr || request->endSave == nullptr ||
        request->bitmap == nullptr)
        return FLT_ERR_PARAM;
    KernelMemory memory{false, nullptr};
    EncSetupParams params{};
    params.width = request->bitmap->width;
    params.height = request->bitmap->height;
    params.bitsPerPixel = request->bitsPerPixel;
    params.layerCount = request->layerCount;
    SizePair* target = request->targetSize;
    if (target != nullptr) {
        params.targetWidth = target->width;
        params.targetHeight = target->height;
    }
    params.allocator = Allocator{&kernelAllocate, &kernelRelease, &memory};
    params.settings = encDefaultSettings();
    EncoderState state;
    int32_t status = encSetup(&state, &params);
    // The kernel's target size is clamped in place, as the encoder clamped it.
    if (target != nullptr) {
        if (target->width != params.targetWidth) target->width = params.targetWidth;
        if (target->height != params.targetHeight) target->height = params.targetHeight;
    }
    if (status < 1) return status;
    state.options = uint8_t(state.options | extraOptions);

    KernelLines k{request, nullptr, nullptr, nullptr};
    status = request->beginSave(request->bitmap, &k.conversionRecord, request->bitsPerPixel,
                                &request->kernelArg0, &k.lineBuffer, 1, request->kernelArg1,
                                request->kernelArg2, &k.paletteBlock);
    if (status < 1) {
        endLineFetching(&k);
        encRelease(&state);
        return status;
    }
    if (request->bitmap->prepareFlag != 0) krnPrepareBitmap(0, request->bitmap, 0);

    KernelFile file{krnOpen(request->fileName, KRN_OPEN_CREATE, KRN_MODE_WRITE)};
    if (file.handle < 0) {
        endLineFetching(&k);
        encRelease(&state);
        return FLT_ERR_CREATE;
    }
    const EncOutput output{&fileWrite, &fileSeek, &fileRead, &fileTruncate, &file};
    uint8_t* palette =
        k.paletteBlock != nullptr ? k.paletteBlock + PALETTE_BLOCK_ENTRIES_OFFSET : nullptr;
    status = encBeginFile(&state, &output, palette, uint8_t(request->bitmap->flagByte & 0xFFu));
    if (status < 1) {
        endLineFetching(&k);
        closeOutput(&state, &memory, file.handle);
        encRelease(&state);
        return status;
    }

    // Without the kernel's line buffers the encoder gets no source and
    // refuses with FLT_ERR_PARAM, after releasing its coders as on every path.
    const EncLineSource lines{&fetchKernelLine, &k};
    const bool canFetch =
        request->fetchLine != nullptr && k.conversionRecord != nullptr && k.lineBuffer != nullptr;
    status = encEncodeImage(&state, canFetch ? &lines : nullptr);
    endLineFetching(&k);
    // Anything but success ends the save with that status, also a positive
    // result of fetchLine other than 1: the file is not complete then.
    const int32_t closed = closeOutput(&state, &memory, file.handle);
    encRelease(&state);
    if (status != FLT_SUCCESS) return status;
    return closed < 1 ? closed : FLT_SUCCESS;
}

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) {
    return fltSaveWithOptions(request, 0);
}
