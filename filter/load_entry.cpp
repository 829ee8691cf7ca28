// fltLoad: reads a JBIG file by name, sets the bitmap's palette and feeds
// the stripe data, 1024 bytes at a time, to the decoder, which hands the
// image to the kernel line by line.
//
// The adapter between the kernel and the decoder: the decoder's memory is
// the kernel's (krnAlloc, krnFree) and its line sink calls the request's
// lineCallback.
#include "common/file_layout.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"

namespace {

constexpr uint32_t READ_BLOCK = 1024;

// The decoder's flags are the kernel's, so lines go on unchanged.
static_assert(uint32_t(DEC_LINE_FIRST) == LINE_FIRST && uint32_t(DEC_LINE_LAST) == LINE_LAST);
static_assert(uint32_t(DEC_PASS_HIGHER) == PASS_HIGHER && uint32_t(DEC_PASS_LOWEST) == PASS_LOWEST &&
              uint32_t(DEC_PASS_FINAL_OF_SEVERAL) == PASS_FINAL_OF_SEVERAL &&
              uint32_t(DEC_PASS_FINAL) == PASS_FINAL);

void* kernelAllocate(void*, uint32_t size) { return krnAlloc(size); }
void kernelRelease(void*, void* block) { krnFree(block); }

// The line sink over the kernel's callback. A callback result above 1 ends
// only the delivery of the current stripe's lines: the lines that remain of
// that stripe are not passed on, and the next stripe's lines are (the
// decoder delivers every stripe's lines together, from its first line, a
// multiple of the stripe's line count).
struct KernelSink {
    LoadRequest* request;
    uint32_t lowestStripeLines;  // L0
    bool singleLayer;            // D = 0: every stripe has L0 lines
    bool skippingStripe;         // the callback answered above 1 in this stripe
};

int32_t deliverToKernel(void* context, const DecLine* line) {
    KernelSink* sink = static_cast<KernelSink*>(context);
    if (sink->skippingStripe) {
        const uint64_t perStripe =
            sink->singleLayer ? uint64_t(sink->lowestStripeLines) : uint64_t(sink->lowestStripeLines) << line->layer;
        if (line->index % perStripe != 0) return 1;
        sink->skippingStripe = false;
    }
    LoadRequest* request = sink->request;
    const int32_t r = request->lineCallback(request->callbackContext, request->bitmap, line->pixels, line->flags,
                                            line->index, 1, request->callbackArg);
    if (r > 1) {
        sink->skippingStripe = true;
        return 1;
    }
    return r;
}

// Reads until `count` bytes are in or the file ends; the kernel may return
// fewer bytes per call than asked. Bytes read, or a negative result of
// krnRead when it failed before anything was read.
int32_t readFully(KrnFile file, uint8_t* buffer, uint32_t count) {
    uint32_t got = 0;
    while (got < count) {
        const int32_t r = krnRead(file, buffer + got, count - got);
        if (r < 0) return got > 0 ? int32_t(got) : r;
        if (r == 0) break;
        got += uint32_t(r) < count - got ? uint32_t(r) : count - got;
    }
    return int32_t(got);
}

struct LoadHeld {
    KrnFile file = -1;
    DecoderState* state = nullptr;
    uint8_t* palette = nullptr;
    uint8_t* block = nullptr;
};

int32_t finish(LoadHeld* held, int32_t status) {
    if (held->palette != nullptr) krnFree(held->palette);
    if (held->block != nullptr) krnFree(held->block);
    if (held->state != nullptr) decRelease(held->state);
    if (held->file >= 0) krnClose(held->file);
    return status;
}

// Palette segment or default palette (P <= 8).
int32_t setPalette(LoadHeld* held, LoadRequest* request, uint32_t planes) {
    BitmapRecord* bitmap = request->bitmap;
    uint8_t head[PALETTE_HEAD_SIZE];
    const int32_t got = readFully(held->file, head, PALETTE_HEAD_SIZE);
    if (got < 0) return FLT_ERR_READ;
    const uint32_t entries = uint32_t(1) << planes;
    if (uint32_t(got) == PALETTE_HEAD_SIZE && fltIsPaletteHead(head)) {
        const uint32_t n = fltPaletteContentBytes(head);
        // The kernel reads 2^P entries whatever the segment holds; entries
        // the segment does not carry stay 0.
        const uint32_t size = 4u * n > 4u * entries ? 4u * n : 4u * entries;
        held->palette = static_cast<uint8_t*>(krnAlloc(size));
        if (held->palette == nullptr) return FLT_ERR_NOMEM;
        for (uint32_t i = 0; i < size; ++i) held->palette[i] = 0;
        if (readFully(held->file, held->palette, n) != int32_t(n)) return FLT_ERR_READ;
        bitmap->paletteCount = entries;
        bitmap->palette = krnCreatePalette(held->palette, entries);
        bitmap->flagByte = head[6];
        return FLT_SUCCESS;
    }
    // Not a palette segment: the bytes are stripe data. A file whose stripe
    // data are shorter than a segment head is still a file.
    if (got > 0 && krnSeek(held->file, -got, KRN_SEEK_CUR) < 0) return FLT_ERR_READ;
    if (planes == 1) {
        const uint8_t whiteBlack[8] = {255, 255, 255, 0, 0, 0, 0, 0};
        bitmap->palette = krnCreatePalette(whiteBlack, 2);
    } else {
        bitmap->palette = krnDefaultPalette(planes);
    }
    bitmap->flagByte = 0;
    return FLT_SUCCESS;
}

}  // namespace

extern "C" int32_t FLT_CALL fltLoad(LoadRequest* request) {
    if (request == nullptr) return FLT_ERR_PARAM;
    if (request->fileName == nullptr) return FLT_ERR_NO_FILENAME;
    if (request->bitmap == nullptr || request->lineCallback == nullptr) return FLT_ERR_PARAM;

    LoadHeld held;
    held.file = krnOpen(request->fileName, KRN_OPEN_READ, KRN_MODE_READ);
    if (held.file < 0) return FLT_ERR_OPEN;

    uint8_t bih[BIH_SIZE];
    if (readFully(held.file, bih, BIH_SIZE) != int32_t(BIH_SIZE)) return finish(&held, FLT_ERR_READ);
    if (fltCheckHeader(bih) != FLT_SUCCESS) return finish(&held, FLT_ERR_FORMAT);

    const JbigHeader header = fltParseHeader(bih);
    KernelSink sink{request, header.l0, header.d == 0, false};
    DecSetupParams params;
    params.wantedWidth = request->bitmap->width;
    params.wantedHeight = request->bitmap->height;
    params.layerLimit = request->layerLimit;
    params.allocator = Allocator{kernelAllocate, kernelRelease, nullptr};
    params.sink = DecLineSink{deliverToKernel, &sink};
    DecoderState state;
    const int32_t setup = decSetup(&state, bih, &params);
    if (setup < 1) return finish(&held, setup);
    held.state = &state;

    // The palette: from the palette segment, or the default one.
    const uint32_t planes = header.planes;
    if (planes <= 8) {
        const int32_t status = setPalette(&held, request, planes);
        if (status < 1) return finish(&held, status);
    } else {
        request->bitmap->flagByte = 0;
    }
    request->bitmap->prepareFlag = 0;

    held.block = static_cast<uint8_t*>(krnAlloc(READ_BLOCK));
    if (held.block == nullptr) return finish(&held, FLT_ERR_NOMEM);

    // The stripe data, block by block, until the decoder wants no more (the
    // image is complete, or ABORT) or the file ends; the rest is not read.
    for (;;) {
        const int32_t got = krnRead(held.file, held.block, READ_BLOCK);
        if (got < 0) return finish(&held, FLT_ERR_READ);
        if (got == 0) break;
        const uint32_t length = uint32_t(got) < READ_BLOCK ? uint32_t(got) : READ_BLOCK;
        uint32_t consumed = 0;
        const int32_t status = decFeed(&state, held.block, length, &consumed);
        if (status < 0) return finish(&held, status);
        if (status != FLT_NEED_DATA) break;
    }
    return finish(&held, FLT_SUCCESS);
}
