// decSetup and decRelease: the decoder state of one decode, built from the
// BIH and the caller's wanted size, layer limit, allocator and line sink,
// and torn down again.
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"
#include "tables/jbig_tables.h"
#include "tables/prediction_table.h"

namespace {

constexpr uint32_t MAX_U32 = 0xFFFFFFFFu;

// A block of `size` bytes, cleared; null when the allocator refuses it or
// the size does not fit its 32-bit count.
uint8_t* allocCleared(const Allocator& allocator, uint64_t size) {
    if (size == 0) size = 1;
    if (size > MAX_U32) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(allocator.allocate(allocator.context, uint32_t(size)));
    if (block == nullptr) return nullptr;
    for (uint64_t i = 0; i < size; ++i) block[i] = 0;
    return block;
}

template <typename T>
T* allocList(const Allocator& allocator, uint32_t count) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): T is often a pointer; a list of pointers is meant
    return reinterpret_cast<T*>(allocCleared(allocator, uint64_t(count) * sizeof(T)));
}

void freeBlock(const Allocator& allocator, void* block) {
    if (block != nullptr) allocator.release(allocator.context, block);
}

int32_t failSetup(DecoderState* state) {
    decRelease(state);
    return FLT_ERR_NOMEM;
}

}  // namespace

const char* decInvalidHeaderField(const JbigHeader* h) {
    if (h->fill != 0) return "the fill byte is not 0";
    if (h->xd == 0) return "XD is 0";
    if (h->yd == 0) return "YD is 0";
    if (h->l0 == 0) return "L0 is 0";
    if (h->planes == 0) return "P is 0";
    if (h->dl > h->d) return "DL is above D";
    if (h->mx > 127) return "MX is above 127";
    if ((h->order & 0xF0) != 0) return "reserved bits of the order byte are set";
    if ((h->options & 0x80) != 0) return "a reserved bit of the options byte is set";
    // SMID orders SDEs by stripe within a layer and plane, which only
    // interleaving allows.
    if ((h->order & (ORDER_ILEAVE | ORDER_SMID)) == ORDER_SMID) return "SMID without ILEAVE";
    return nullptr;
}

const char* decUnsupportedFeature(const JbigHeader* h) {
    if ((h->order & ORDER_HITOLO) != 0) return "HITOLO order";
    if ((h->order & ORDER_SEQ) != 0) return "SEQ order";
    if (h->my > 0) return "AT pixels in lines above (MY above 0)";
    if ((h->options & OPT_DPPRIV) != 0) return "a private deterministic-prediction table (DPPRIV)";
    // Layer DL - 1 would be needed, and no file carries it.
    if (h->dl > 0) return "a lowest layer above 0 (DL above 0)";
    if (h->planes > 32) return "more than 32 bit planes";
    if (h->d > 31) return "more than 32 resolution layers";
    if (h->xd > DEC_MAX_WIDTH) return "a width above 4294967280 pixels";
    return nullptr;
}

int32_t decSetup(DecoderState* state, const uint8_t* header, const DecSetupParams* params) {
    if (state == nullptr) return FLT_ERR_PARAM;
    // Everything absent, so that a release after any failure is safe; no
    // target yet.
    *state = DecoderState{};
    if (header == nullptr || params == nullptr || params->allocator.allocate == nullptr ||
        params->allocator.release == nullptr || params->sink.deliver == nullptr)
        return FLT_ERR_PARAM;
    state->allocator = params->allocator;
    state->sink = params->sink;
    state->targetLayer = DEC_NO_TARGET;
    state->lastLayerSeen = 0;
    state->wantedWidth = params->wantedWidth;
    state->wantedHeight = params->wantedHeight;

    const JbigHeader bih = fltParseHeader(header);
    if (decInvalidHeaderField(&bih) != nullptr || decUnsupportedFeature(&bih) != nullptr) return FLT_ERR_FORMAT;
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
    state->refuseDifferential = (options & OPT_DPON) != 0 && d > 0 && !JBIG_TABLES_ARE_STANDARD ? 1 : 0;

    // Target layer and progressive passes (layered files only).
    if (d > 0) {
        if (params->targetLayer >= 0) {
            state->targetLayer = uint8_t(params->targetLayer < int32_t(d) ? params->targetLayer : d);
        } else {
            const uint32_t wanted = state->wantedHeight == 0 ? 1u : state->wantedHeight;
            int32_t n = fltHalvings(yd, wanted);
            if (n < 0) n = 0;
            if (n > int32_t(d)) n = d;
            state->targetLayer = uint8_t(d - n);
        }
        const int32_t v = params->layerLimit;
        if (v < 0 || v > int32_t(state->targetLayer))
            state->passesLeft = state->targetLayer;
        else if (v == 0)
            state->passesLeft = 0;
        else
            state->passesLeft = uint32_t(v - 1);
        state->passesRequested = state->passesLeft;
    }

    // Stripes per layer and plane.
    const uint32_t lowestHeight = fltLayerSize(yd, d);
    state->stripeCount = lowestHeight / l0 + (lowestHeight % l0 != 0 ? 1u : 0u);

    // Counters at the first SDE.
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

    const Allocator& memory = state->allocator;

    // Per-plane lists.
    state->planeDecoders = allocList<ArithDecoder*>(memory, planes);
    if (state->planeDecoders == nullptr) return failSetup(state);
    state->planeAtTx = allocList<int32_t*>(memory, planes);
    if (state->planeAtTx == nullptr) return failSetup(state);
    state->planeSdrst = allocList<uint8_t*>(memory, planes);
    if (state->planeSdrst == nullptr) return failSetup(state);
    state->planeTypical = allocList<uint8_t*>(memory, planes);
    if (state->planeTypical == nullptr) return failSetup(state);
    if (!state->wholeLayers) {
        state->stripeBuffers = allocList<uint8_t*>(memory, planes);
        if (state->stripeBuffers == nullptr) return failSetup(state);
    } else {
        state->layerImages[0] = allocList<uint8_t*>(memory, planes);
        if (state->layerImages[0] == nullptr) return failSetup(state);
        state->layerImages[1] = allocList<uint8_t*>(memory, planes);
        if (state->layerImages[1] == nullptr) return failSetup(state);
        if (state->perLayerImages) {
            state->planeLayerImages = allocList<uint8_t**>(memory, planes);
            if (state->planeLayerImages == nullptr) return failSetup(state);
        }
    }

    // Per-plane blocks.
    const uint32_t fullRow = fltRowBytes(xd);
    for (uint32_t p = 0; p < planes; ++p) {
        state->planeDecoders[p] = allocList<ArithDecoder>(memory, layers);
        if (state->planeDecoders[p] == nullptr) return failSetup(state);
        state->planeAtTx[p] = allocList<int32_t>(memory, layers);
        if (state->planeAtTx[p] == nullptr) return failSetup(state);
        state->planeSdrst[p] = allocList<uint8_t>(memory, layers);
        if (state->planeSdrst[p] == nullptr) return failSetup(state);
        state->planeTypical[p] = allocList<uint8_t>(memory, layers);
        if (state->planeTypical[p] == nullptr) return failSetup(state);
        if (!state->wholeLayers) {
            state->stripeBuffers[p] = allocCleared(memory, (uint64_t(l0) + 2u) * fullRow);
            if (state->stripeBuffers[p] == nullptr) return failSetup(state);
        } else if (state->perLayerImages) {
            state->planeLayerImages[p] = allocList<uint8_t*>(memory, layers);
            if (state->planeLayerImages[p] == nullptr) return failSetup(state);
            // Layers above the target are skipped and need no image.
            for (uint32_t layer = 0; layer <= state->targetLayer; ++layer) {
                const uint32_t halvings = uint32_t(d) - layer;
                const uint64_t bytes =
                    uint64_t(fltRowBytes(fltLayerSize(xd, halvings))) * fltLayerSize(yd, halvings);
                state->planeLayerImages[p][layer] = allocCleared(memory, bytes);
                if (state->planeLayerImages[p][layer] == nullptr) return failSetup(state);
            }
        } else {
            // The image of parity D & 1 holds layer D; the other one layer
            // D - 1 (every lower layer of a parity is smaller). A
            // single-layer file needs the first only.
            const uint32_t top = d & 1u;
            state->layerImages[top][p] = allocCleared(memory, uint64_t(fullRow) * yd);
            if (state->layerImages[top][p] == nullptr) return failSetup(state);
            if (d > 0) {
                const uint64_t bytes = uint64_t(fltRowBytes(fltLayerSize(xd, 1))) * fltLayerSize(yd, 1);
                state->layerImages[top ^ 1u][p] = allocCleared(memory, bytes);
                if (state->layerImages[top ^ 1u][p] == nullptr) return failSetup(state);
            }
        }
    }

    // Context arrays (already marked absent: the decoder arrays are
    // cleared), then every decoder at its start.
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t i = 0; i < layers; ++i) {
            ArithDecoder* decoder = &state->planeDecoders[p][i];
            decoder->contexts = allocCleared(memory, ARITH_CONTEXTS);
            if (decoder->contexts == nullptr) return failSetup(state);
            decoder->keepContexts = 0;
            arithDecoderReset(decoder);
        }
    }

    // The DP table (DL is always 0 here).
    state->dpTable = jbigDpTable.data();

    // In per-layer mode the first stripe's images are bound here; the
    // parser rebinds them whenever the counters move.
    if (state->perLayerImages) {
        state->layerImages[0][0] = state->planeLayerImages[0][0];
    }

    // Position: the first stripe's first line, stripe data expected.
    state->layerDecoder = state->wholeLayers ? decMultiLayer : decSingleLayer;
    state->stage = DEC_STAGE_DATA;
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
void freeEntry(const Allocator& memory, T** list, uint32_t p) {
    if (list == nullptr) return;
    freeBlock(memory, list[p]);
    list[p] = nullptr;
}
}  // namespace

void decRelease(DecoderState* state) {
    // Without an allocator nothing was ever allocated.
    if (state == nullptr || state->allocator.release == nullptr) return;
    const Allocator& memory = state->allocator;
    const uint32_t planes = state->P;
    const uint32_t layers = uint32_t(state->D) - state->DL + 1u;
    if (state->planeDecoders != nullptr) {
        for (uint32_t p = 0; p < planes; ++p) {
            ArithDecoder* decoders = state->planeDecoders[p];
            if (decoders == nullptr) continue;
            for (uint32_t i = 0; i < layers; ++i) {
                freeBlock(memory, decoders[i].contexts);
                decoders[i].contexts = nullptr;
            }
        }
    }
    for (uint32_t p = 0; p < planes; ++p) {
        freeEntry(memory, state->planeDecoders, p);
        freeEntry(memory, state->planeAtTx, p);
        freeEntry(memory, state->planeSdrst, p);
        freeEntry(memory, state->planeTypical, p);
        freeEntry(memory, state->stripeBuffers, p);
        if (state->planeLayerImages != nullptr && state->planeLayerImages[p] != nullptr) {
            for (uint32_t i = 0; i < layers; ++i) freeBlock(memory, state->planeLayerImages[p][i]);
            freeBlock(memory, state->planeLayerImages[p]);
            state->planeLayerImages[p] = nullptr;
        }
        for (uint32_t k = 0; k < 2; ++k) {
            if (state->layerImages[k] == nullptr) continue;
            // In per-layer mode these only point into planeLayerImages.
            if (!state->perLayerImages) freeBlock(memory, state->layerImages[k][p]);
            state->layerImages[k][p] = nullptr;
        }
    }
    freeBlock(memory, state->planeDecoders);
    freeBlock(memory, state->planeAtTx);
    freeBlock(memory, state->planeSdrst);
    freeBlock(memory, state->planeTypical);
    freeBlock(memory, state->stripeBuffers);
    freeBlock(memory, state->planeLayerImages);
    freeBlock(memory, state->layerImages[0]);
    freeBlock(memory, state->layerImages[1]);
    state->planeDecoders = nullptr;
    state->planeAtTx = nullptr;
    state->planeSdrst = nullptr;
    state->planeTypical = nullptr;
    state->stripeBuffers = nullptr;
    state->planeLayerImages = nullptr;
    state->layerImages[0] = nullptr;
    state->layerImages[1] = nullptr;
}
