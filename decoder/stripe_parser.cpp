// decFeed: walks the stripe data piece by piece, hands PSCD to the layer
// decoder, collects and acts on marker segments, ends stripes, delivers
// their lines and moves the loop counters through the SDEs of the file.
//
// Every place where the parser stops for lack of data is marked "suspend:";
// where it stands (its stage) and what it has collected so far (a half-read
// marker segment, the rest of a COMMENT, a stripe's lines held for a
// NEWLEN, the layer decoder's position) stay in the state, and the next
// piece continues from exactly there.
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"

namespace {

uint32_t layerWidth(const DecoderState* st, uint32_t layer) { return fltLayerSize(st->XD, st->D - layer); }
uint32_t layerHeight(const DecoderState* st, uint32_t layer) { return decLayerHeight(st, layer); }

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
    return uint64_t(sde.stripe) * decStripeLines(st, sde.layer) >= layerHeight(st, sde.layer);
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

// What the stripe that just ended delivers (waiting = 0: nothing), after
// the bookkeeping of its end: the lines above the next stripe (stripe
// buffers) and the progressive passes.
DecHeldLines stripeDelivery(DecoderState* st, const DecPosition& sde, bool lastStripe) {
    DecHeldLines lines{};
    const uint32_t lastPlane = uint32_t(st->P) - 1u;
    const uint32_t first = uint32_t(uint64_t(sde.stripe) * decStripeLines(st, sde.layer));  // see sdeSkipped
    if (st->D == 0) {
        if (!st->wholeLayers && !lastStripe) {
            // The stripe's last two lines become the lines above the next
            // stripe; forwards, so that L0 = 1 (overlapping) is right too.
            const uint32_t row = fltRowBytes(st->XD);
            uint8_t* buffer = st->stripeBuffers[sde.plane];
            const uint8_t* from = buffer + uint64_t(st->L0) * row;
            for (uint32_t i = 0; i < 2u * row; ++i) buffer[i] = from[i];
        }
        if (sde.plane == lastPlane) lines = DecHeldLines{1, DEC_PASS_FINAL, sde.layer, first};
        return lines;
    }

    if (sde.plane != lastPlane) return lines;
    // A new layer of the last plane: one progressive pass fewer to give.
    if (sde.layer != st->lastLayerSeen) {
        st->lastLayerSeen = sde.layer;
        if (st->passesLeft > 0) st->passesLeft -= 1;
    }
    if (sde.layer == st->targetLayer) {
        const uint8_t pass =
            (st->targetLayer == 0 || st->passesRequested == 0) ? DEC_PASS_FINAL : DEC_PASS_FINAL_OF_SEVERAL;
        lines = DecHeldLines{1, pass, sde.layer, first};
    } else if (st->passesLeft > 0 && sde.layer < st->targetLayer) {
        lines = DecHeldLines{1, uint8_t(sde.layer == 0 ? DEC_PASS_LOWEST : DEC_PASS_HIGHER), sde.layer, first};
    }
    return lines;
}

// Delivers the held lines, if any, as many as lie inside their layer now.
int32_t deliverHeld(DecoderState* st) {
    if (!st->held.waiting) return FLT_SUCCESS;
    st->held.waiting = 0;
    const uint32_t height = layerHeight(st, st->held.layer);
    if (st->held.first >= height) return FLT_SUCCESS;
    const uint64_t perStripe = decStripeLines(st, st->held.layer);
    const uint32_t count = height - st->held.first < perStripe ? height - st->held.first : uint32_t(perStripe);
    return decDeliverLines(st, st->held.layer, count, st->held.first, st->held.pass);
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

// From the SDE at `from` (which has ended, or which a NEWLEN has put below
// the image) on to the next SDE of the file. Stripes that a NEWLEN has put
// below the image are not in the file: the counters pass them, so that the
// next SDE read goes to the next layer (or plane). FLT_NEED_DATA to go on
// reading, FLT_SUCCESS when no SDE is left or no further layer is wanted.
int32_t moveToNextSde(DecoderState* st, const DecPosition& from) {
    do {
        if (!advanceCounters(st)) return FLT_SUCCESS;  // that was the last SDE of the file
    } while (decCurrentPosition(st).stripe >= st->stripeCount);

    // Early stop at the wanted size: when the layer that forms the final
    // image has been given, the next layer (of the last plane, for order 0)
    // is not decoded.
    const DecPosition next = decCurrentPosition(st);
    if (st->D > 0 && next.layer > from.layer) {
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
    // default table, which this build does not have (see jbig_tables.h):
    // the lower layers load, the first differential stripe is refused.
    if (next.layer > 0 && st->refuseDifferential && !sdeSkipped(st, next)) return FLT_ERR_FORMAT;
    bindLayerImages(st);
    return FLT_NEED_DATA;
}

// ESC SDNORM or ESC SDRST has been read in full. FLT_NEED_DATA to go on
// with the next SDE, else the status that ends the feed.
int32_t endStripe(DecoderState* st, bool sdrst) {
    const DecPosition sde = decCurrentPosition(st);
    const bool skipped = sdeSkipped(st, sde);
    const bool lastStripe = sde.stripe + 1u >= st->stripeCount;

    DecHeldLines lines{};
    if (!skipped) {
        // The layer decoder sees the marker and completes the stripe from
        // zero bits.
        st->layerDecoder(st, st->markerBytes, 2);
        lines = stripeDelivery(st, sde, lastStripe);
    }

    // The stripe's decoder starts afresh; contexts carry on only into the
    // next stripe of the same layer after SDNORM.
    ArithDecoder* decoder = &st->planeDecoders[sde.plane][sde.layerIndex];
    decoder->keepContexts = (lastStripe || sdrst) ? 0 : 1;
    arithDecoderReset(decoder);
    st->planeSdrst[sde.plane][sde.layerIndex] = sdrst ? 1 : 0;

    // Position at the start of the next stripe.
    st->lineX = 0;
    st->stripeLine = 0;
    st->lineStartPending = 1;
    st->atMoveCount = 0;
    st->lowestRegisters = DecLowestRegisters{};
    st->differentialRegisters = DecDifferentialRegisters{};
    st->markerLength = 0;
    st->sdeStarted = 0;
    const int32_t status = moveToNextSde(st, sde);

    // The lines go out now, or, while a NEWLEN may still lower the height
    // (VLENGTH), when the next SDE begins.
    st->held = lines;
    if (status == FLT_NEED_DATA && (st->options & OPT_VLENGTH) != 0) return status;
    const int32_t delivered = deliverHeld(st);
    return delivered != FLT_SUCCESS ? delivered : status;
}

// The current SDE begins (or the data end, with ABORT or a bad marker):
// the lines of the previous stripe that were held back go out first.
int32_t startSde(DecoderState* st) {
    if (st->sdeStarted) return FLT_NEED_DATA;
    st->sdeStarted = 1;
    const int32_t status = deliverHeld(st);
    return status == FLT_SUCCESS ? FLT_NEED_DATA : status;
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
            // The stripe held back may now be the layer's last.
            const int32_t delivered = deliverHeld(st);
            if (delivered != FLT_SUCCESS) return delivered;
            // Between SDEs, and the next stripe lies below the new height:
            // the layer ends here.
            const DecPosition next = decCurrentPosition(st);
            if (!st->sdeStarted && next.stripe >= st->stripeCount) {
                st->markerLength = 0;
                st->stage = DEC_STAGE_DATA;
                return moveToNextSde(st, next);
            }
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
                status = startSde(state);
                if (status != FLT_NEED_DATA) break;
                const DecPosition sde = decCurrentPosition(state);
                if (sdeSkipped(state, sde)) {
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
                if (at < length && data[at] != MARK_ESC) {
                    // Coded bytes after the stripe's last decision (an
                    // encoder that keeps the coder's final zero bytes): the
                    // decoder has no use for them. A stripe the decoder could
                    // not complete is refused.
                    if (state->stripeLine < decStripeLineCount(state, sde)) {
                        status = FLT_ERR_DATA;
                        break;
                    }
                    while (at < length && data[at] != MARK_ESC) ++at;
                }
                break;
            }

            case DEC_STAGE_ESCAPE: {
                const uint8_t code = data[at];
                state->markerBytes[1] = code;
                state->markerLength = 2;
                at += 1;
                // Floating marker segments may stand between SDEs, so they
                // leave held lines waiting; anything else begins the next
                // SDE (its coded data, or its end) or ends the data.
                if (code != MARK_NEWLEN && code != MARK_ATMOVE && code != MARK_COMMENT) {
                    status = startSde(state);
                    if (status != FLT_NEED_DATA) break;
                }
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
