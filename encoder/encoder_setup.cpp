// Encoder set-up and release: the layer plan of a save (halvings before
// storing, differential layers, stripe height, stripe count), the fixed
// coding parameters, the per-plane blocks, and the BIH written from them.
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "filter/kernel_services.h"
#include "tables/jbig_tables.h"
#include "tables/prediction_table.h"
#include "tables/reduction_table.h"

namespace {

enum : uint32_t {
    CONTEXT_BYTES = 4096,
    LOWEST_LAYER_MIN = 8,     // the lowest layer must be at least 8 x 8
    MAX_ROW_BYTES = 65535,    // row lengths are 16-bit quantities
    MAX_STRIPES = 65535,      // the stripe count is 16-bit
};

// Halvings from the bitmap towards the (already clamped) target size.
int32_t halvingsTowards(uint32_t width, uint32_t height, uint32_t targetWidth,
                        uint32_t targetHeight) {
    if (targetWidth == 0 && targetHeight != 0) return fltHalvings(height, targetHeight);
    if (targetWidth != 0 && targetHeight == 0) return fltHalvings(width, targetWidth);
    const int32_t byWidth = fltHalvings(width, targetWidth != 0 ? targetWidth : 1u);
    const int32_t byHeight = fltHalvings(height, targetHeight != 0 ? targetHeight : 1u);
    return byWidth > byHeight ? byWidth : byHeight;
}

void freeBlock(void* block) {
    if (block != nullptr) krnFree(block);
}

}  // namespace

int32_t encSetup(EncoderState* state, SaveRequest* request) {
    if (state == nullptr) return FLT_ERR_PARAM;
    state->output = nullptr;
    state->atOffset = nullptr;
    state->coders = nullptr;
    state->lines = nullptr;
    state->lowerLines = nullptr;
    state->sdeTable = nullptr;
    state->tpMarks = nullptr;
    state->invert = 0;
    if (request == nullptr || request->bitmap == nullptr) return FLT_ERR_PARAM;

    const BitmapRecord* bitmap = request->bitmap;
    state->width = bitmap->width;
    state->height = bitmap->height;
    state->planes = uint8_t(request->bitsPerPixel & 0xFFu);
    state->dl = 0;
    state->d = request->layerCount != 0 ? uint8_t((request->layerCount & 0xFFu) - 1u) : 0;

    // Halvings from the bitmap to the lowest layer.
    if (request->layerCount == 0) {
        state->reductions = 0;
    } else {
        uint32_t targetWidth = 0;
        uint32_t targetHeight = 0;
        if (request->targetSize != nullptr) {
            SizePair* target = request->targetSize;
            if (target->width > state->width) target->width = state->width;
            if (target->height > state->height) target->height = state->height;
            targetWidth = target->width;
            targetHeight = target->height;
        }
        int32_t n = halvingsTowards(state->width, state->height, targetWidth, targetHeight);
        if (n < 0) n = 0;  // only an empty bitmap gives -1; it is refused below
        state->reductions = uint8_t(state->d + uint32_t(n));
    }
    if (state->d > state->reductions) state->d = state->reductions;

    const uint32_t r = state->reductions;
    const uint32_t lowestWidth = fltLayerSize(state->width, r);
    const uint32_t lowestHeight = fltLayerSize(state->height, r);
    if (lowestWidth < LOWEST_LAYER_MIN || lowestHeight < LOWEST_LAYER_MIN) return FLT_ERR_PARAM;
    // With the lowest layer at least 8 wide, r is at most 29 from here on.

    // Rows of the top layer (and of the packed lines the kernel delivers)
    // must fit 16 bits; a depth of 0 planes has nothing to store.
    const uint64_t rowBytes = (uint64_t(state->width) + 7u) >> 3;
    if (state->planes == 0 || rowBytes * state->planes > MAX_ROW_BYTES) return FLT_ERR_PARAM;

    // Stripe height of the lowest layer.
    uint32_t l0 = state->height / 35u;
    if (l0 > 32) l0 = 32;
    if (l0 < 3) l0 = 3;
    const uint64_t topLines = uint64_t(l0) << r;
    if (topLines > 128u || topLines > uint64_t(state->height) + 4u) l0 = 3;
    state->l0 = l0;

    state->mx = 8;
    state->my = 0;
    state->order = ORDER_ILEAVE | ORDER_SMID;
    // Deterministic prediction only with the standard's own tables: another
    // decoder would apply the standard's default DP table to our reduction.
    state->options = JBIG_TABLES_ARE_STANDARD ? uint8_t(OPT_TPDON | OPT_TPBON | OPT_DPON)
                                              : uint8_t(OPT_TPDON | OPT_TPBON);
    state->dpTable = jbigDpTable.data();
    state->rrTable = jbigReductionTable.data();

    const uint32_t stripes = (lowestHeight + l0 - 1u) / l0;
    if (stripes > MAX_STRIPES) return FLT_ERR_PARAM;
    state->stripes = uint16_t(stripes);

    // Per-plane blocks.
    const uint32_t planes = state->planes;
    state->coders = static_cast<ArithEncoder*>(krnAlloc(planes * uint32_t(sizeof(ArithEncoder))));
    if (state->coders == nullptr) return FLT_ERR_NOMEM;
    for (uint32_t p = 0; p < planes; ++p) {
        ArithEncoder* coder = &state->coders[p];
        coder->c = 0;
        coder->a = 0x10000;
        coder->contexts = nullptr;
        coder->sc = 0;
        coder->ct = 11;
        coder->heldByte = -1;
    }
    int32_t status = FLT_SUCCESS;
    const uint32_t halfWidth = fltHalfUp(state->width);
    state->atOffset = static_cast<uint8_t*>(krnAlloc(planes));
    if (state->atOffset == nullptr) {
        status = FLT_ERR_NOMEM;
    } else {
        for (uint32_t p = 0; p < planes; ++p) state->atOffset[p] = 0;
        state->tpMarks = static_cast<uint8_t*>(krnAlloc(halfWidth != 0 ? halfWidth : 1u));
    }
    if (status == FLT_SUCCESS && state->tpMarks == nullptr) status = FLT_ERR_NOMEM;
    if (status == FLT_SUCCESS) {
        for (uint32_t x = 0; x < halfWidth; ++x) state->tpMarks[x] = 2;
        state->output = static_cast<OutputBuffer*>(krnAlloc(uint32_t(sizeof(OutputBuffer))));
        if (state->output == nullptr) status = FLT_ERR_NOMEM;
    }
    if (status == FLT_SUCCESS) {
        state->output->data = nullptr;
        state->output->capacity = OUT_BLOCK_SIZE;
        state->output->count = 0;
        state->output->handle = -1;
        for (uint32_t p = 0; p < planes && status == FLT_SUCCESS; ++p) {
            state->coders[p].contexts = static_cast<uint8_t*>(krnAlloc(CONTEXT_BYTES));
            if (state->coders[p].contexts == nullptr) status = FLT_ERR_NOMEM;
        }
    }
    if (status != FLT_SUCCESS) {
        encRelease(state);
        return status;
    }
    return FLT_SUCCESS;
}

void encReleaseCoders(EncoderState* state) {
    if (state->coders != nullptr) {
        for (uint32_t p = 0; p < state->planes; ++p) {
            freeBlock(state->coders[p].contexts);
            state->coders[p].contexts = nullptr;
        }
        krnFree(state->coders);
        state->coders = nullptr;
    }
    freeBlock(state->atOffset);
    state->atOffset = nullptr;
    freeBlock(state->tpMarks);
    state->tpMarks = nullptr;
}

void encRelease(EncoderState* state) {
    if (state == nullptr) return;
    encReleaseCoders(state);
    freeBlock(state->output);
    state->output = nullptr;
}

int32_t fltWriteHeader(EncoderState* state) {
    if (state == nullptr || state->output == nullptr) return FLT_ERR_PARAM;
    const uint8_t stored = uint8_t(state->reductions - state->d);
    JbigHeader header;
    header.dl = state->dl;
    header.d = state->d;
    header.planes = state->planes;
    header.fill = 0;
    header.xd = fltCeilHalf(state->width, stored);
    header.yd = fltCeilHalf(state->height, stored);
    header.l0 = state->l0;
    header.mx = state->mx;
    header.my = state->my;
    header.order = uint8_t(state->order & 0x0Fu);
    header.options = uint8_t(state->options & 0x7Fu);
    uint8_t bih[BIH_SIZE];
    fltFormatHeader(&header, bih);
    if (krnWrite(state->output->handle, bih, BIH_SIZE) != int32_t(BIH_SIZE)) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}
