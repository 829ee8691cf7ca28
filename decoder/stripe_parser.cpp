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

uint32_t layerWidth(const DecoderState* st, uint32_t layer) { return fltLayerSize(st->XD, st->D - layer); }
uint32_t layerHeight(const DecoderState* st, uint32_t layer) { return fltLayerSize(st->YD, st->D - layer); }

uint32_t recountStripes(const DecoderState* st) {
    const uint32_t lowest = fltLayerSize(st->YD, st->D);
    return lowest / st->L0 + (lowest % st->L0 != 0 ? 1u : 0u);
}

// decFeed's final status: it is returned now and on every later call.
int32_t endFeed(DecoderState* st, int32_t status) {
    st->stage = DEC_STAGE_ENDED;
    st->endStatus = status;
    return status;
}

// Stripes that are read past without decoding: in order 0 with several
// planes those of layers above the target (their planes' images stop at the
// target), and stripes that a NEWLEN has put wholly below the image.
bool sdeSkipped(const DecoderState* st, const DecPosition& sde) {
    if (st->perLayerImages && st->targetLayer != DEC_NO_TARGET && sde.layer > st->targetLayer) return true;
    const uint32_t perStripe = st->D == 0 ? st->L0 : st->L0 << sde.layer;
    return uint64_t(sde.stripe) * perStripe >= layerHeight(st, sde.layer);
}

// Per-layer mode: point the images the layer decoder uses at the current
// plane's images of this layer and the one below.
void bindLayerImages(DecoderState* st) {
    if (!st->perLayerImages) return;
    const DecPosition sde = decCurrentPosition(st);
    if (sdeSkipped(st, sde)) return;
    uint8_t** own = st->planeLayerImages[sde.plane];
    st->layerImages[sde.layer & 1u][sde.plane] = own[sde.layer];
    if (sde.layer > 0) st->layerImages[(sde.layer - 1u) & 1u][sde.plane] = own[sde.layer - 1u];
}

// AT offsets the templates define: 0 (the default pixel), or from the
// first column left of the template's own line pixels up to MX.
bool atOffsetDefined(const DecoderState* st, const DecPosition& sde, int32_t tx) {
    if (tx == 0) return true;
    const bool twoLine = sde.layer == 0 && (st->options & OPT_LRLTWO) != 0;
    const int32_t lowest = twoLine ? 5 : 3;
    return tx >= lowest && tx <= int32_t(st->MX);
}

// Hands the finished lines of the stripe that just ended to the sink.
int32_t deliverStripe(DecoderState* st, const DecPosition& sde, bool lastStripe) {
    const uint32_t lastPlane = uint32_t(st->P) - 1u;
    if (st->D == 0) {
        const uint32_t first = sde.stripe * st->L0;  // below 2^32: see decSetup
        const uint32_t count = first < st->YD ? (st->YD - first < st->L0 ? st->YD - first : st->L0) : 0u;
        if (!st->wholeLayers && !lastStripe) {
            // The stripe's last two lines become the lines above the next
            // stripe; forwards, so that L0 = 1 (overlapping) is right too.
            const uint32_t row = fltRowBytes(st->XD);
            uint8_t* buffer = st->stripeBuffers[sde.plane];
            const uint8_t* from = buffer + uint64_t(st->L0) * row;
            for (uint32_t i = 0; i < 2u * row; ++i) buffer[i] = from[i];
        }
        if (sde.plane == lastPlane && count > 0)
            return decDeliverLines(st, sde.layer, count, first, DEC_PASS_FINAL);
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
            (st->targetLayer == 0 || st->passesRequested == 0) ? DEC_PASS_FINAL : DEC_PASS_FINAL_OF_SEVERAL;
        return decDeliverLines(st, sde.layer, count, first, pass);
    }
    if (st->passesLeft > 0 && sde.layer < st->targetLayer)
        return decDeliverLines(st, sde.layer, count, first, sde.layer == 0 ? DEC_PASS_LOWEST : DEC_PASS_HIGHER);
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

// ESC SDNORM or ESC SDRST has been read in full. FLT_NEED_DATA to go on
// with the next SDE, else the status that ends the feed.
int32_t endStripe(DecoderState* st, bool sdrst) {
    const DecPosition sde = decCurrentPosition(st);
    const bool skipped = sdeSkipped(st, sde);
    const bool lastStripe = sde.stripe + 1u >= st->stripeCount;

    if (!skipped) {
        // The layer decoder sees the marker and completes the stripe from
        // zero bits; then its lines go out.
        st->layerDecoder(st, st->markerBytes, 2);
        const int32_t status = deliverStripe(st, sde, lastStripe);
        if (status != FLT_SUCCESS) return status;
    }

    // The stripe's decoder starts afresh; contexts carry on only into the
    // next stripe of the same layer after SDNORM.
    const uint32_t index = sde.layer - st->DL;
    ArithDecoder* decoder = &st->planeDecoders[sde.plane][index];
    decoder->keepContexts = (lastStripe || sdrst) ? 0 : 1;
    arithDecoderReset(decoder);
    st->planeSdrst[sde.plane][index] = sdrst ? 1 : 0;

    // Position at the start of the next stripe.
    st->lineX = 0;
    st->stripeLine = 0;
    st->lineStartPending = 1;
    st->atMoveCount = 0;
    st->lowestRegisters = DecLowestRegisters{};
    st->differentialRegisters = DecDifferentialRegisters{};
    st->markerLength = 0;
    if (!advanceCounters(st)) return FLT_SUCCESS;  // that was the last SDE of the file

    // Early stop at the wanted size: when the layer that forms the final
    // image has been given, the next layer (of the last plane, for order 0)
    // is not decoded.
    const DecPosition next = decCurrentPosition(st);
    if (st->D > 0 && next.layer > sde.layer) {
        const bool layerOutermost = DEC_ORDER_POSITIONS[st->order & 7u].layer == 0;
        if (layerOutermost || next.plane == uint32_t(st->P) - 1u) {
            const uint32_t l = next.layer;
            if (layerWidth(st, l) > st->wantedWidth || layerHeight(st, l) > st->wantedHeight) return FLT_SUCCESS;
            if (st->targetLayer < l) {
                st->targetLayer = DEC_NO_TARGET;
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
    return FLT_NEED_DATA;
}

// A floating marker segment (or ABORT) whose ESC was set aside while the
// stripe's arithmetic decoder was waiting for a byte. Had the marker come in
// the same piece as the bytes before it, the decoder would have met it and
// gone on from zero bits; it meets it now, so that the split of the data
// does not change what is decoded.
void tellDecoderOfMarker(DecoderState* st) {
    const DecPosition sde = decCurrentPosition(st);
    if (sdeSkipped(st, sde)) return;
    const ArithDecoder* decoder = &st->planeDecoders[sde.plane][sde.layerIndex];
    if (decoder->inputState == ARITH_INPUT_EXHAUSTED) st->layerDecoder(st, st->markerBytes, 2);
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

// A whole marker segment is in markerBytes: act on it. FLT_NEED_DATA to go
// on (the stage is set for the next byte), else the status that ends the
// feed.
int32_t actOnSegment(DecoderState* st) {
    const uint8_t code = st->markerBytes[1];
    switch (code) {
        case MARK_ABORT:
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
            if (!atOffsetDefined(st, decCurrentPosition(st), tx)) return FLT_ERR_DATA;
            st->atMoveLine[st->atMoveCount] = fltReadBe32(st->markerBytes + 2);
            st->atMoveTx[st->atMoveCount] = tx;
            st->atMoveCount += 1;
            break;
        }
        case MARK_COMMENT:
            st->commentSkip = fltReadBe32(st->markerBytes + 2);
            st->markerLength = 0;
            st->stage = st->commentSkip > 0 ? DEC_STAGE_COMMENT : DEC_STAGE_DATA;
            return FLT_NEED_DATA;
        case MARK_SDNORM:
        case MARK_SDRST: {
            const int32_t status = endStripe(st, code == MARK_SDRST);
            st->stage = DEC_STAGE_DATA;
            return status;
        }
        default:
            return FLT_ERR_DATA;
    }
    st->markerLength = 0;
    st->stage = DEC_STAGE_DATA;
    return FLT_NEED_DATA;
}

}  // namespace

int32_t decFeed(DecoderState* state, const uint8_t* data, uint32_t length, uint32_t* consumed) {
    if (state == nullptr || consumed == nullptr || data == nullptr || length == 0) return FLT_ERR_PARAM;
    *consumed = 0;
    if (state->stage == DEC_STAGE_ENDED) return state->endStatus;
    uint32_t at = 0;
    int32_t status = FLT_NEED_DATA;
    while (at < length && status == FLT_NEED_DATA) {
        switch (state->stage) {
            case DEC_STAGE_COMMENT: {
                // A COMMENT's content, possibly over several pieces.
                const uint32_t left = length - at;
                const uint32_t n = state->commentSkip < left ? state->commentSkip : left;
                at += n;
                state->commentSkip -= n;
                if (state->commentSkip == 0) state->stage = DEC_STAGE_DATA;
                break;  // suspend: when the piece ends inside the COMMENT
            }

            case DEC_STAGE_DATA: {
                if (data[at] == MARK_ESC) {
                    state->markerBytes[0] = MARK_ESC;
                    state->markerLength = 1;
                    state->stage = DEC_STAGE_ESCAPE;
                    at += 1;
                    break;  // suspend: when the 0xFF ends the piece
                }
                if (sdeSkipped(state, decCurrentPosition(state))) {
                    while (at < length && data[at] != MARK_ESC) ++at;
                    break;
                }
                // suspend: the layer decoder stops at the end of the piece (or
                // before a final 0xFF) and resumes there with the next one.
                const uint32_t left = length - at;
                const uint32_t taken = state->layerDecoder(state, data + at, left);
                if (taken > left) {
                    status = FLT_ERR_DATA;
                    break;
                }
                at += taken;
                // The stripe is complete, or the decoder cannot go on, yet data
                // that is not a marker follows.
                if (at < length && data[at] != MARK_ESC) status = FLT_ERR_DATA;
                break;
            }

            case DEC_STAGE_ESCAPE: {
                const uint8_t code = data[at];
                state->markerBytes[1] = code;
                state->markerLength = 2;
                at += 1;
                if (code == MARK_STUFF) {
                    // The data byte 0xFF whose ESC was set aside.
                    state->markerLength = 0;
                    state->stage = DEC_STAGE_DATA;
                    if (!sdeSkipped(state, decCurrentPosition(state)))
                        state->layerDecoder(state, state->markerBytes, 2);
                    break;
                }
                if (code == MARK_RESERVE || code > MARK_COMMENT) {
                    status = FLT_ERR_DATA;
                    break;
                }
                if (code != MARK_SDNORM && code != MARK_SDRST) tellDecoderOfMarker(state);
                state->stage = DEC_STAGE_SEGMENT;
                // A segment of two bytes is complete now, at the end of the
                // piece too: on to collecting (and acting on) it.
                [[fallthrough]];
            }

            case DEC_STAGE_SEGMENT: {
                const uint32_t need = segmentBytes(state->markerBytes[1]);
                while (state->markerLength < need && at < length) {
                    state->markerBytes[state->markerLength] = data[at];
                    state->markerLength += 1;
                    at += 1;
                }
                if (state->markerLength < need) break;  // suspend: the segment goes on in the next piece
                status = actOnSegment(state);
                break;
            }

            case DEC_STAGE_ENDED:  // not reached: the feed ended before the loop
                status = state->endStatus;
                break;
        }
    }
    *consumed = at;
    if (status != FLT_NEED_DATA) endFeed(state, status);
    return status;
}
