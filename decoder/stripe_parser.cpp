// decFeed: walks the stripe data piece by piece, hands PSCD to the layer
// decoder, collects and acts on marker segments, ends stripes, delivers
// their lines and moves the loop counters through the SDEs of the file.
//
// Every place where the parser stops for lack of data is marked "suspend:";
// what it has collected so far (a half-read marker segment, the rest of a
// COMMENT, the layer decoder's position) stays in the state, and the next
// piece continues from exactly there.
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"
#include "tables/jbig_tables.h"

namespace {

constexpr int32_t GO_ON = FLT_NEED_DATA;  // internal: keep reading

struct Sde {
    uint32_t stripe;
    uint32_t layer;
    uint32_t plane;
};

Sde currentSde(const DecoderState* st) {
    const DecCounterPositions pos = DEC_ORDER_POSITIONS[st->order & 7u];
    return Sde{st->loopCounters[uint32_t(pos.stripe)], st->loopCounters[uint32_t(pos.layer)],
               st->loopCounters[uint32_t(pos.plane)]};
}

uint32_t layerWidth(const DecoderState* st, uint32_t layer) { return fltLayerSize(st->XD, st->D - layer); }
uint32_t layerHeight(const DecoderState* st, uint32_t layer) { return fltLayerSize(st->YD, st->D - layer); }

uint32_t recountStripes(const DecoderState* st) {
    const uint32_t lowest = fltLayerSize(st->YD, st->D);
    return lowest / st->L0 + (lowest % st->L0 != 0 ? 1u : 0u);
}

// Stripes that are read past without decoding: in order 0 with several
// planes those of layers above the target (their planes' images stop at the
// target), and stripes that a NEWLEN has put wholly below the image.
bool sdeSkipped(const DecoderState* st, const Sde& sde) {
    if (st->perLayerImages && st->targetLayer != DEC_NO_TARGET && sde.layer > st->targetLayer) return true;
    const uint32_t perStripe = st->D == 0 ? st->L0 : st->L0 << sde.layer;
    return uint64_t(sde.stripe) * perStripe >= layerHeight(st, sde.layer);
}

// Per-layer mode: point the images the layer decoder uses at the current
// plane's images of this layer and the one below.
void bindLayerImages(DecoderState* st) {
    if (!st->perLayerImages) return;
    const Sde sde = currentSde(st);
    if (sdeSkipped(st, sde)) return;
    uint8_t** own = st->planeLayerImages[sde.plane];
    st->layerImages[sde.layer & 1u][sde.plane] = own[sde.layer];
    if (sde.layer > 0) st->layerImages[(sde.layer - 1u) & 1u][sde.plane] = own[sde.layer - 1u];
}

// AT offsets the templates define: 0 (the default pixel), or from the
// first column left of the template's own line pixels up to MX.
bool atOffsetDefined(const DecoderState* st, const Sde& sde, int32_t tx) {
    if (tx == 0) return true;
    const bool twoLine = sde.layer == 0 && (st->options & OPT_LRLTWO) != 0;
    const int32_t lowest = twoLine ? 5 : 3;
    return tx >= lowest && tx <= int32_t(st->MX);
}

// Hands the finished lines of the stripe that just ended to the kernel.
int32_t deliverStripe(DecoderState* st, LoadRequest* request, const Sde& sde, bool lastStripe) {
    const uint32_t lastPlane = uint32_t(st->P) - 1u;
    if (st->D == 0) {
        const uint32_t first = sde.stripe * st->L0;  // below 2^32: see decSetup
        const uint32_t count = first < st->YD ? (st->YD - first < st->L0 ? st->YD - first : st->L0) : 0u;
        if (!st->wholeLayers && !lastStripe) {
            // The stripe's last two lines become the lines above the next
            // stripe; forwards, so that L0 = 1 (overlapping) is right too.
            const uint32_t row = (st->XD >> 3) + ((st->XD & 7u) != 0 ? 1u : 0u);
            uint8_t* buffer = st->stripeBuffers[sde.plane];
            const uint8_t* from = buffer + uint64_t(st->L0) * row;
            for (uint32_t i = 0; i < 2u * row; ++i) buffer[i] = from[i];
        }
        if (sde.plane == lastPlane && count > 0)
            return decDeliverLines(st, request, count, first, PASS_FINAL);
        return FLT_SUCCESS;
    }

    const uint32_t perStripe = st->L0 << sde.layer;
    const uint32_t first = sde.stripe * perStripe;
    const uint32_t height = layerHeight(st, sde.layer);
    const uint32_t count = first < height ? (height - first < perStripe ? height - first : perStripe) : 0u;
    if (sde.plane != lastPlane) return FLT_SUCCESS;
    // A new layer of the last plane: one progressive pass fewer to give.
    if (sde.layer != st->lastLayerSeen) {
        st->lastLayerSeen = sde.layer;
        if (st->passesLeft > 0) st->passesLeft -= 1;
    }
    if (count == 0) return FLT_SUCCESS;
    if (sde.layer == st->targetLayer) {
        const uint32_t pass =
            (st->targetLayer == 0 || st->passesRequested == 0) ? PASS_FINAL : PASS_FINAL_OF_SEVERAL;
        return decDeliverLines(st, request, count, first, pass);
    }
    if (st->passesLeft > 0 && sde.layer < st->targetLayer)
        return decDeliverLines(st, request, count, first, sde.layer == 0 ? PASS_LOWEST : PASS_HIGHER);
    return FLT_SUCCESS;
}

// Moves the counters to the next SDE like an odometer. False when the last
// SDE of the file has been passed.
bool advanceCounters(DecoderState* st) {
    const DecCounterPositions pos = DEC_ORDER_POSITIONS[st->order & 7u];
    uint32_t first[3];
    uint32_t last[3];
    first[uint32_t(pos.stripe)] = 0;
    last[uint32_t(pos.stripe)] = st->stripeCount - 1u;  // stripeCount >= 1
    first[uint32_t(pos.layer)] = st->DL;
    last[uint32_t(pos.layer)] = st->D;
    first[uint32_t(pos.plane)] = 0;
    last[uint32_t(pos.plane)] = uint32_t(st->P) - 1u;
    for (int k = 2; k >= 0; --k) {
        // A NEWLEN may have left the stripe counter at or past its new last
        // value: it ends the layer there.
        if (st->loopCounters[k] < last[k]) {
            st->loopCounters[k] += 1;
            return true;
        }
        st->loopCounters[k] = first[k];
    }
    return false;
}

// ESC SDNORM or ESC SDRST has been read in full.
int32_t endStripe(DecoderState* st, LoadRequest* request, DecLayerDecoder layerDecoder, bool sdrst) {
    const Sde sde = currentSde(st);
    const bool skipped = sdeSkipped(st, sde);
    const bool lastStripe = sde.stripe + 1u >= st->stripeCount;

    // 1. The layer decoder sees the marker and completes the stripe from
    // zero bits.
    if (!skipped) layerDecoder(st, st->markerBytes, 2, request);

    // 2. Lines to deliver.
    if (!skipped) {
        const int32_t status = deliverStripe(st, request, sde, lastStripe);
        if (status < 1) return status;
    }

    // 3, 4. The stripe's decoder starts afresh; contexts carry on only
    // into the next stripe of the same layer after SDNORM.
    const uint32_t index = sde.layer - st->DL;
    ArithDecoder* decoder = &st->planeDecoders[sde.plane][index];
    decoder->keepContexts = (lastStripe || sdrst) ? 0 : 1;
    arithDecoderReset(decoder);
    st->planeSdrst[sde.plane][index] = sdrst ? 1 : 0;

    // 5. Position at the start of the next stripe.
    st->lineX = 0;
    st->stripeLine = 0;
    st->lineStartPending = 1;
    st->atMoveCount = 0;
    for (uint32_t& r : st->savedRegisters) r = 0;

    // 6. Next SDE.
    if (!advanceCounters(st)) {
        st->markerLength = 0;
        st->finished = 1;
        return FLT_SUCCESS;
    }
    // 7.
    st->markerLength = 0;

    // 8. Early stop at the wanted size: when the layer that forms the
    // final image has been given, the next layer (of the last plane, for
    // order 0) is not decoded.
    const Sde next = currentSde(st);
    if (st->D > 0 && next.layer > sde.layer) {
        const bool layerOutermost = DEC_ORDER_POSITIONS[st->order & 7u].layer == 0;
        if (layerOutermost || next.plane == uint32_t(st->P) - 1u) {
            const uint32_t l = next.layer;
            if (layerWidth(st, l) > st->bitmapWidth || layerHeight(st, l) > st->bitmapHeight) {
                st->finished = 1;
                return FLT_SUCCESS;
            }
            if (st->targetLayer < l) {
                st->targetLayer = DEC_NO_TARGET;
                st->finished = 1;
                return FLT_SUCCESS;
            }
        }
    }

    // Deterministic prediction of differential layers needs the standard's
    // default table, which this build does not have (see jbig_tables.h).
    if (next.layer > 0 && (st->options & OPT_DPON) != 0 && !JBIG_TABLES_ARE_STANDARD &&
        !st->dpDerivedAllowed && !sdeSkipped(st, next))
        return FLT_ERR_FORMAT;

    bindLayerImages(st);
    return GO_ON;
}

// A floating marker segment (or ABORT) whose ESC was set aside while the
// stripe's arithmetic decoder was waiting for a byte. Had the marker come in
// the same piece as the bytes before it, the decoder would have met it and
// gone on from zero bits; it meets it now, so that the split of the data
// does not change what is decoded.
void tellDecoderOfMarker(DecoderState* st, LoadRequest* request, DecLayerDecoder layerDecoder) {
    const Sde sde = currentSde(st);
    if (sdeSkipped(st, sde)) return;
    const ArithDecoder* decoder = &st->planeDecoders[sde.plane][sde.layer - st->DL];
    if (decoder->inputState == ARITH_INPUT_EXHAUSTED) layerDecoder(st, st->markerBytes, 2, request);
}

// Bytes a marker segment occupies (its head), by code.
uint32_t segmentBytes(uint8_t code) {
    switch (code) {
        case MARK_NEWLEN:
        case MARK_COMMENT:
            return 6;
        case MARK_ATMOVE:
            return 8;
        default:
            return 2;
    }
}

// A whole marker segment is in markerBytes: act on it.
int32_t actOnSegment(DecoderState* st, LoadRequest* request, DecLayerDecoder layerDecoder) {
    const uint8_t code = st->markerBytes[1];
    switch (code) {
        case MARK_ABORT:
            st->markerLength = 0;
            st->finished = 1;
            return FLT_ABORTED;
        case MARK_NEWLEN: {
            const uint32_t y = fltReadBe32(st->markerBytes + 2);
            // A height of 0 would leave no stripe at all.
            if ((st->options & OPT_VLENGTH) == 0 || y > st->YD || y == 0) return FLT_ERR_DATA;
            st->YD = y;
            st->stripeCount = recountStripes(st);
            break;
        }
        case MARK_ATMOVE: {
            if (st->atMoveCount >= DEC_MAX_ATMOVES) return FLT_ERR_DATA;
            const int32_t tx = int8_t(st->markerBytes[6]);
            if (!atOffsetDefined(st, currentSde(st), tx)) return FLT_ERR_DATA;
            st->atMoveLine[st->atMoveCount] = fltReadBe32(st->markerBytes + 2);
            st->atMoveTx[st->atMoveCount] = tx;
            st->atMoveCount += 1;
            break;
        }
        case MARK_COMMENT:
            st->commentSkip = fltReadBe32(st->markerBytes + 2);
            break;
        case MARK_SDNORM:
        case MARK_SDRST:
            return endStripe(st, request, layerDecoder, code == MARK_SDRST);
        default:
            return FLT_ERR_DATA;
    }
    st->markerLength = 0;
    return GO_ON;
}

}  // namespace

int32_t decFeed(DecoderState* state, const uint8_t* data, uint16_t length, uint16_t* consumed,
                LoadRequest* request, DecLayerDecoder layerDecoder) {
    if (state == nullptr || consumed == nullptr || data == nullptr || length == 0 ||
        layerDecoder == nullptr)
        return FLT_ERR_PARAM;
    if (state->finished) return FLT_SUCCESS;
    uint32_t at = *consumed;
    const uint32_t end = length;
    int32_t status = GO_ON;
    while (at < end) {
        // A COMMENT's content, possibly over several pieces.
        if (state->commentSkip > 0) {
            const uint32_t left = end - at;
            const uint32_t n = state->commentSkip < left ? state->commentSkip : left;
            at += n;
            state->commentSkip -= n;
            continue;  // suspend: when the piece ends inside the COMMENT
        }

        if (state->markerLength == 0) {
            if (data[at] == MARK_ESC) {
                state->markerBytes[0] = MARK_ESC;
                state->markerLength = 1;
                at += 1;
                continue;  // suspend: when the 0xFF ends the piece
            }
            if (sdeSkipped(state, currentSde(state))) {
                while (at < end && data[at] != MARK_ESC) ++at;
                continue;
            }
            // suspend: the layer decoder stops at the end of the piece (or
            // before a final 0xFF) and resumes there with the next one.
            const uint32_t left = end - at;
            const uint32_t taken = layerDecoder(state, data + at, left, request);
            if (taken > left) {
                status = FLT_ERR_DATA;
                break;
            }
            at += taken;
            // The stripe is complete, or the decoder cannot go on, yet data
            // that is not a marker follows.
            if (at < end && data[at] != MARK_ESC) {
                status = FLT_ERR_DATA;
                break;
            }
            continue;
        }

        if (state->markerLength < 2) {
            state->markerBytes[state->markerLength] = data[at];
            state->markerLength += 1;
            at += 1;
        }
        const uint8_t code = state->markerBytes[1];
        if (code == MARK_STUFF) {
            // The data byte 0xFF whose ESC was set aside.
            state->markerLength = 0;
            if (!sdeSkipped(state, currentSde(state)))
                layerDecoder(state, state->markerBytes, 2, request);
            continue;
        }
        if (code == MARK_RESERVE || code > MARK_COMMENT) {
            status = FLT_ERR_DATA;
            break;
        }
        if (state->markerLength == 2 && code != MARK_SDNORM && code != MARK_SDRST)
            tellDecoderOfMarker(state, request, layerDecoder);
        const uint32_t need = segmentBytes(code);
        while (state->markerLength < need && at < end) {
            state->markerBytes[state->markerLength] = data[at];
            state->markerLength += 1;
            at += 1;
        }
        if (state->markerLength < need) continue;  // suspend: the segment goes on in the next piece

        status = actOnSegment(state, request, layerDecoder);
        if (status != GO_ON) break;
    }
    *consumed = uint16_t(at);
    return status;
}
