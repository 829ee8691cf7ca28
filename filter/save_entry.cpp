// fltSave: stores the kernel's bitmap as a JBIG file (BIH, palette segment,
// stripe data of every layer, lowest layer first).
#include "filter/save_entry.h"

#include "common/file_layout.h"
#include "common/status_codes.h"
#include "encoder/arith_encoder.h"
#include "encoder/encoder_state.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"

namespace {

struct KernelLines {
    uint8_t* conversionRecord;
    uint8_t* lineBuffer;
    uint8_t* paletteBlock;
};

void endLineFetching(SaveRequest* request, KernelLines* k) {
    request->endSave(request->bitmap, &k->conversionRecord, &request->kernelArg0, &k->lineBuffer,
                     &k->paletteBlock);
}

// The palette segment: head, the 1-bit palette test, the 2^P entries.
int32_t writePaletteSegment(EncoderState* state, SaveRequest* request, uint8_t* paletteBlock) {
    uint8_t head[PALETTE_HEAD_SIZE];
    fltBuildPaletteHead(head, state->planes, uint8_t(request->bitmap->flagByte & 0xFFu));
    const KrnFile file = state->output->handle;
    if (krnWrite(file, head, PALETTE_HEAD_SIZE) != int32_t(PALETTE_HEAD_SIZE)) return FLT_ERR_WRITE;
    if (paletteBlock == nullptr) return FLT_ERR_PARAM;
    uint8_t* entries = paletteBlock + PALETTE_BLOCK_ENTRIES_OFFSET;
    // A reduced 1-bit image is stored with white as 0: a dark first entry
    // swaps the two colours and every line is inverted while fetched.
    if (request->bitsPerPixel == 1 && state->reductions > 0) {
        const uint32_t brightness = (uint32_t(entries[0]) + entries[1] + entries[2]) / 3u;
        if (brightness <= 126u) {
            entries[0] = entries[1] = entries[2] = 255;
            entries[4] = entries[5] = entries[6] = 0;
            state->invert = 1;
        }
    }
    const uint32_t bytes = 4u << state->planes;
    if (krnWrite(file, entries, bytes) != int32_t(bytes)) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}

}  // namespace

int32_t fltSaveWithOptions(SaveRequest* request, uint8_t extraOptions) {
    if (request == nullptr || request->beginSave == nullptr || request->endSave == nullptr)
        return FLT_ERR_PARAM;
    EncoderState state;
    int32_t status = encSetup(&state, request);
    if (status < 1) return status;
    state.options = uint8_t(state.options | extraOptions);

    KernelLines k{nullptr, nullptr, nullptr};
    status = request->beginSave(request->bitmap, &k.conversionRecord, request->bitsPerPixel,
                                &request->kernelArg0, &k.lineBuffer, 1, request->kernelArg1,
                                request->kernelArg2, &k.paletteBlock);
    if (status < 1) {
        endLineFetching(request, &k);
        encRelease(&state);
        return status;
    }
    if (request->bitmap->prepareFlag != 0) krnPrepareBitmap(0, request->bitmap, 0);

    status = outOpen(state.output, request->fileName, KRN_OPEN_CREATE, KRN_MODE_WRITE);
    if (status < 1) {
        endLineFetching(request, &k);
        if (status == FLT_ERR_NOMEM) krnClose(state.output->handle);
        encRelease(&state);
        return status;
    }
    status = fltWriteHeader(&state);
    if (status == FLT_SUCCESS && state.planes <= 8)
        status = writePaletteSegment(&state, request, k.paletteBlock);
    if (status < 1) {
        endLineFetching(request, &k);
        outClose(state.output);
        encRelease(&state);
        return status;
    }

    status = encEncodeImage(&state, request, k.conversionRecord, k.paletteBlock, k.lineBuffer);
    endLineFetching(request, &k);
    // Anything but success ends the save with that status, also a positive
    // result of fetchLine other than 1: the file is not complete then.
    if (status != FLT_SUCCESS) {
        outClose(state.output);
        encRelease(&state);
        return status;
    }
    status = outClose(state.output);
    encRelease(&state);
    return status < 1 ? status : FLT_SUCCESS;
}

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) {
    return fltSaveWithOptions(request, 0);
}
