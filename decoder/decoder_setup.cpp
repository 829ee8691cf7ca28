// decSetup and decRelease: the decoder state of one load, built from an
// accepted BIH and the load request, and torn down again.
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"
#include "filter/kernel_services.h"
#include "tables/prediction_table.h"

namespace {

constexpr uint32_t MAX_U32 = 0xFFFFFFFFu;

// ceil(x / 2^n) for any n; a layer 32 or more halvings down is one pixel.
// A block of `size` bytes, cleared; null when the kernel refuses it or the
// size does not fit the kernel's 32-bit count.
uint8_t* allocCleared(uint64_t size) {
    if (size == 0) size = 1;
    if (size > MAX_U32) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(krnAlloc(uint32_t(size)));
    if (block == nullptr) return nullptr;
    for (uint64_t i = 0; i < size; ++i) block[i] = 0;
    return block;
}

template <typename T>
T* allocList(uint32_t count) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): T is often a pointer; a list of pointers is meant
    return reinterpret_cast<T*>(allocCleared(uint64_t(count) * sizeof(T)));
}

void freeBlock(void* block) {
    if (block != nullptr) krnFree(block);
}

int32_t failSetup(DecoderState* state) {
    decRelease(state);
    return FLT_ERR_NOMEM;
}

}  // namespace

int32_t decSetup(DecoderState* state, const uint8_t* header, LoadRequest* request) {
    if (state == nullptr) return FLT_ERR_PARAM;
    // 1. Everything absent (so that a release after any failure is safe);
    // no target yet.
    *state = DecoderState{};
    if (header == nullptr || request == nullptr || request->bitmap == nullptr) return FLT_ERR_PARAM;
    state->targetLayer = DEC_NO_TARGET;
    state->lastLayerSeen = 0;
    state->bitmapWidth = request->bitmap->width;
    state->bitmapHeight = request->bitmap->height;

    // The header is untrusted input here as well: check it again (cheap),
    // then refuse what this decoder cannot decode soundly.
    if (fltCheckHeader(header) != FLT_SUCCESS) return FLT_ERR_FORMAT;

    // 2. Geometry.
    const JbigHeader bih = fltParseHeader(header);
    const uint8_t dl = bih.dl;
    const uint8_t d = bih.d;
    const uint8_t planes = bih.planes;
    const uint32_t xd = bih.xd;
    const uint32_t yd = bih.yd;
    const uint32_t l0 = bih.l0;
    // Coding parameters.
    const uint8_t mx = bih.mx;
    const uint8_t my = bih.my;
    const uint8_t order = bih.order;
    const uint8_t options = bih.options;

    // A lowest layer above 0 needs layer DL - 1, which no file carries.
    if (dl != 0) return FLT_ERR_FORMAT;
    if (DEC_ORDER_POSITIONS[order & 7u].stripe < 0) return FLT_ERR_FORMAT;
    // Private DP tables are not read; the bytes after the BIH would be
    // taken for stripe data.
    if ((options & OPT_DPPRIV) != 0) return FLT_ERR_FORMAT;
    // Lines per stripe at layer d are L0 * 2^d; they must fit 32 bits (which
    // keeps every line number of every layer within 32 bits too).
    if (d > 31 || (uint64_t(l0) << d) > MAX_U32) return FLT_ERR_FORMAT;

    state->DL = dl;
    state->D = d;
    state->P = planes;
    state->XD = xd;
    state->YD = yd;
    state->L0 = l0;
    state->MX = mx;
    state->MY = my;
    state->order = order;
    state->options = options;

    // 3. Target layer and progressive passes (layered files only).
    if (d > 0) {
        const uint32_t wanted = state->bitmapHeight == 0 ? 1u : state->bitmapHeight;
        int32_t n = fltHalvings(yd, wanted);
        if (n < 0) n = 0;
        if (n > int32_t(d)) n = d;
        state->targetLayer = uint8_t(d - n);
        const int32_t v = request->layerLimit;
        if (v < 0 || v > int32_t(state->targetLayer))
            state->passesLeft = state->targetLayer;
        else if (v == 0)
            state->passesLeft = 0;
        else
            state->passesLeft = uint32_t(v - 1);
        state->passesRequested = state->passesLeft;
    }

    // 5. Stripes per layer and plane.
    const uint32_t lowestHeight = fltLayerSize(yd, d);
    state->stripeCount = lowestHeight / l0 + (lowestHeight % l0 != 0 ? 1u : 0u);

    // 6. Counters at the first SDE.
    const DecCounterPositions pos = DEC_ORDER_POSITIONS[order & 7u];
    state->loopCounters[uint32_t(pos.stripe)] = 0;
    state->loopCounters[uint32_t(pos.layer)] = dl;
    state->loopCounters[uint32_t(pos.plane)] = 0;

    // Buffer arrangement. With several planes and the plane loop outside
    // the stripe loop (orders 0 and 2), the other planes' stripes of a line
    // range are long gone when the last plane's stripe ends: keep whole
    // planes instead of stripe buffers.
    const uint32_t orderBits = order & 7u;
    state->wholeLayers = (d > 0 || (planes > 1 && orderBits != 3)) ? 1 : 0;
    state->perLayerImages = (d > 0 && planes > 1 && orderBits == 0) ? 1 : 0;

    const uint32_t layers = uint32_t(d) - dl + 1u;

    // 7. Per-plane lists.
    state->planeDecoders = allocList<ArithDecoder*>(planes);
    if (state->planeDecoders == nullptr) return failSetup(state);
    state->planeAtTx = allocList<int32_t*>(planes);
    if (state->planeAtTx == nullptr) return failSetup(state);
    state->planeSdrst = allocList<uint8_t*>(planes);
    if (state->planeSdrst == nullptr) return failSetup(state);
    state->planeTypical = allocList<uint8_t*>(planes);
    if (state->planeTypical == nullptr) return failSetup(state);
    if (!state->wholeLayers) {
        state->stripeBuffers = allocList<uint8_t*>(planes);
        if (state->stripeBuffers == nullptr) return failSetup(state);
    } else {
        state->layerImages[0] = allocList<uint8_t*>(planes);
        if (state->layerImages[0] == nullptr) return failSetup(state);
        state->layerImages[1] = allocList<uint8_t*>(planes);
        if (state->layerImages[1] == nullptr) return failSetup(state);
        if (state->perLayerImages) {
            state->planeLayerImages = allocList<uint8_t**>(planes);
            if (state->planeLayerImages == nullptr) return failSetup(state);
        }
    }

    // 8. Per-plane blocks.
    const uint32_t fullRow = fltRowBytes(xd);
    for (uint32_t p = 0; p < planes; ++p) {
        state->planeDecoders[p] = allocList<ArithDecoder>(layers);
        if (state->planeDecoders[p] == nullptr) return failSetup(state);
        state->planeAtTx[p] = allocList<int32_t>(layers);
        if (state->planeAtTx[p] == nullptr) return failSetup(state);
        state->planeSdrst[p] = allocList<uint8_t>(layers);
        if (state->planeSdrst[p] == nullptr) return failSetup(state);
        state->planeTypical[p] = allocList<uint8_t>(layers);
        if (state->planeTypical[p] == nullptr) return failSetup(state);
        if (!state->wholeLayers) {
            state->stripeBuffers[p] = allocCleared(uint64_t(l0 + 2u) * fullRow);
            if (state->stripeBuffers[p] == nullptr) return failSetup(state);
        } else if (state->perLayerImages) {
            state->planeLayerImages[p] = allocList<uint8_t*>(layers);
            if (state->planeLayerImages[p] == nullptr) return failSetup(state);
            // Layers above the target are skipped and need no image.
            for (uint32_t layer = 0; layer <= state->targetLayer; ++layer) {
                const uint32_t halvings = uint32_t(d) - layer;
                const uint64_t bytes =
                    uint64_t(fltRowBytes(fltLayerSize(xd, halvings))) * fltLayerSize(yd, halvings);
                state->planeLayerImages[p][layer] = allocCleared(bytes);
                if (state->planeLayerImages[p][layer] == nullptr) return failSetup(state);
            }
        } else {
            // The image of parity D & 1 holds layer D; the other one layer
            // D - 1 (every lower layer of a parity is smaller). A
            // single-layer file needs the first only.
            const uint32_t top = d & 1u;
            state->layerImages[top][p] = allocCleared(uint64_t(fullRow) * yd);
            if (state->layerImages[top][p] == nullptr) return failSetup(state);
            if (d > 0) {
                const uint64_t bytes = uint64_t(fltRowBytes(fltLayerSize(xd, 1))) * fltLayerSize(yd, 1);
                state->layerImages[top ^ 1u][p] = allocCleared(bytes);
                if (state->layerImages[top ^ 1u][p] == nullptr) return failSetup(state);
            }
        }
    }

    // 9. Context arrays (already marked absent: the decoder arrays are
    // cleared), then every decoder at its start.
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t i = 0; i < layers; ++i) {
            ArithDecoder* decoder = &state->planeDecoders[p][i];
            decoder->contexts = allocCleared(ARITH_CONTEXTS);
            if (decoder->contexts == nullptr) return failSetup(state);
            decoder->keepContexts = 0;
            arithDecoderReset(decoder);
        }
    }

    // 10. The DP table (DL is always 0 here).
    state->dpTable = jbigDpTable.data();

    // In per-layer mode the first stripe's images are bound here; the
    // parser rebinds them whenever the counters move.
    if (state->perLayerImages) {
        state->layerImages[0][0] = state->planeLayerImages[0][0];
    }

    // 11. Position.
    state->lineStartPending = 1;
    state->commentSkip = 0;
    state->markerLength = 0;
    state->lineX = 0;
    state->stripeLine = 0;
    state->atMoveCount = 0;
    return FLT_SUCCESS;
}

namespace {
// Frees entry p of a per-plane list, if the list exists, and clears it.
template <typename T>
void freeEntry(T** list, uint32_t p) {
    if (list == nullptr) return;
    freeBlock(list[p]);
    list[p] = nullptr;
}
}  // namespace

void decRelease(DecoderState* state) {
    if (state == nullptr) return;
    const uint32_t planes = state->P;
    const uint32_t layers = uint32_t(state->D) - state->DL + 1u;
    if (state->planeDecoders != nullptr) {
        for (uint32_t p = 0; p < planes; ++p) {
            ArithDecoder* decoders = state->planeDecoders[p];
            if (decoders == nullptr) continue;
            for (uint32_t i = 0; i < layers; ++i) {
                freeBlock(decoders[i].contexts);
                decoders[i].contexts = nullptr;
            }
        }
    }
    for (uint32_t p = 0; p < planes; ++p) {
        freeEntry(state->planeDecoders, p);
        freeEntry(state->planeAtTx, p);
        freeEntry(state->planeSdrst, p);
        freeEntry(state->planeTypical, p);
        freeEntry(state->stripeBuffers, p);
        if (state->planeLayerImages != nullptr && state->planeLayerImages[p] != nullptr) {
            for (uint32_t i = 0; i < layers; ++i) freeBlock(state->planeLayerImages[p][i]);
            freeBlock(state->planeLayerImages[p]);
            state->planeLayerImages[p] = nullptr;
        }
        for (uint32_t k = 0; k < 2; ++k) {
            if (state->layerImages[k] == nullptr) continue;
            // In per-layer mode these only point into planeLayerImages.
            if (!state->perLayerImages) freeBlock(state->layerImages[k][p]);
            state->layerImages[k][p] = nullptr;
        }
    }
    freeBlock(state->planeDecoders);
    freeBlock(state->planeAtTx);
    freeBlock(state->planeSdrst);
    freeBlock(state->planeTypical);
    freeBlock(state->stripeBuffers);
    freeBlock(state->planeLayerImages);
    freeBlock(state->layerImages[0]);
    freeBlock(state->layerImages[1]);
    state->planeDecoders = nullptr;
    state->planeAtTx = nullptr;
    state->planeSdrst = nullptr;
    state->planeTypical = nullptr;
    state->stripeBuffers = nullptr;
    state->planeLayerImages = nullptr;
    state->layerImages[0] = nullptr;
    state->layerImages[1] = nullptr;
}
