// fltLoad: reads a JBIG file by name, sets the bitmap's palette and feeds
// the stripe data, 1024 bytes at a time, to the decoder, which hands the
// image to the kernel line by line.
#include "common/file_layout.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"

namespace {

constexpr uint32_t READ_BLOCK = 1024;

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
    // 1.
    if (request->fileName == nullptr) return FLT_ERR_NO_FILENAME;
    if (request->bitmap == nullptr || request->lineCallback == nullptr) return FLT_ERR_PARAM;

    LoadHeld held;
    // 2.
    held.file = krnOpen(request->fileName, KRN_OPEN_READ, KRN_MODE_READ);
    if (held.file < 0) return FLT_ERR_OPEN;

    // 3.
    uint8_t bih[BIH_SIZE];
    if (readFully(held.file, bih, BIH_SIZE) != int32_t(BIH_SIZE)) return finish(&held, FLT_ERR_READ);
    if (fltCheckHeader(bih) != FLT_SUCCESS) return finish(&held, FLT_ERR_FORMAT);

    // 4.
    DecoderState state;
    const int32_t setup = decSetup(&state, bih, request);
    if (setup < 1) return finish(&held, setup);
    held.state = &state;

    // 5.
    const uint32_t planes = fltParseHeader(bih).planes;
    if (planes <= 8) {
        const int32_t status = setPalette(&held, request, planes);
        if (status < 1) return finish(&held, status);
    } else {
        request->bitmap->flagByte = 0;
    }
    // 6.
    request->bitmap->prepareFlag = 0;

    // 7.
    held.block = static_cast<uint8_t*>(krnAlloc(READ_BLOCK));
    if (held.block == nullptr) return finish(&held, FLT_ERR_NOMEM);

    // Whole-layer images (every layered file, and single-layer files whose
    // planes are not interleaved stripe by stripe) go with decMultiLayer.
    const DecLayerDecoder layerDecoder = state.wholeLayers ? decMultiLayer : decSingleLayer;

    // 8.
    for (;;) {
        const int32_t got = krnRead(held.file, held.block, READ_BLOCK);
        if (got < 0) return finish(&held, FLT_ERR_READ);
        if (got == 0) break;
        const uint16_t length = uint16_t(uint32_t(got) < READ_BLOCK ? uint32_t(got) : READ_BLOCK);
        uint16_t consumed = 0;
        const int32_t status = decFeed(&state, held.block, length, &consumed, request, layerDecoder);
        if (status < 0) return finish(&held, status);
        if (status != FLT_NEED_DATA) break;
    }
    // 9.
    return finish(&held, FLT_SUCCESS);
}
