// The decoder's inner operations, shared by the set-up, the stripe-data
// parser, the layer decoders and the line delivery: where the stripe data
// stand, the two layer decoders, and the delivery of finished lines.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "common/layers.h"
#include "decoder/decoder_state.h"

// The stripe, layer and plane of the SDE being read.
struct DecPosition {
    uint32_t stripe;
    uint32_t layer;
    uint32_t plane;
    uint32_t layerIndex;  // layer - DL: index into the per-layer arrays
};

// The current SDE, read from the loop counters through the order
// permutation. decSetup takes only orders that have a permutation; for one
// without, the plane returned is P, which no plane is.
inline DecPosition decCurrentPosition(const DecoderState* state) {
    const DecCounterPositions at = DEC_ORDER_POSITIONS[state->order & 7u];
    if (at.stripe < 0) return DecPosition{0, state->DL, state->P, 0};
    DecPosition position;
    position.stripe = state->loopCounters[at.stripe];
    position.layer = state->loopCounters[at.layer];
    position.plane = state->loopCounters[at.plane];
    position.layerIndex = position.layer - state->DL;
    return position;
}

// Lines per stripe in `layer`: L0 * 2^(layer) (as many as any layer has
// lines, from 32 doublings on).
inline uint64_t decStripeLines(const DecoderState* state, uint32_t layer) {
    return layer >= 32 ? uint64_t(1) << 32 : uint64_t(state->L0) << layer;
}
// Height of `layer` as it stands (NEWLEN may have lowered YD).
inline uint32_t decLayerHeight(const DecoderState* state, uint32_t layer) {
    return fltLayerSize(state->YD, uint32_t(state->D) - layer);
}
// Lines of the stripe at `pos` that lie inside its layer.
inline uint32_t decStripeLineCount(const DecoderState* state, const DecPosition& pos) {
    const uint64_t perStripe = decStripeLines(state, pos.layer);
    const uint64_t first = uint64_t(pos.stripe) * perStripe;
    const uint32_t height = decLayerHeight(state, pos.layer);
    if (first >= height) return 0;
    return height - first < perStripe ? uint32_t(height - first) : uint32_t(perStripe);
}

// True when the per-plane lists of the position's plane and layer exist
// (the layer decoders decode nothing otherwise).
inline bool decPlaneReady(const DecoderState* state, const DecPosition& pos) {
    if (pos.plane >= state->P || pos.layer < state->DL || pos.layer > state->D) return false;
    if (state->planeDecoders == nullptr || state->planeDecoders[pos.plane] == nullptr ||
        state->planeAtTx == nullptr || state->planeAtTx[pos.plane] == nullptr ||
        state->planeTypical == nullptr || state->planeTypical[pos.plane] == nullptr ||
        state->planeSdrst == nullptr || state->planeSdrst[pos.plane] == nullptr)
        return false;
    return state->planeDecoders[pos.plane][pos.layerIndex].contexts != nullptr;
}

// The layer decoders decSetup chooses between: lowest-layer stripes into
// stripe buffers (single-layer files), or every layer into whole-layer
// images.
uint32_t decSingleLayer(DecoderState* state, const uint8_t* bytes, uint32_t count);
uint32_t decMultiLayer(DecoderState* state, const uint8_t* bytes, uint32_t count);

// Hands lines first .. first + count - 1 of `layer` to the sink, the planes
// merged, with the pass in the flags. FLT_SUCCESS, FLT_ERR_NOMEM,
// FLT_ERR_DATA (a plane's buffer is missing, or the lines are not in it), or
// the sink's status when that is not 1.
int32_t decDeliverLines(DecoderState* state, uint32_t layer, uint32_t count, uint32_t first, uint32_t pass);
// Merges rowCount rows of `planes` bit planes into P-bit pixels, plane P - 1
// in each pixel's most significant bit; stops when the output is full.
int32_t decMergePlanes(uint32_t planes, uint8_t* output, uint32_t outputLength,
                       const uint8_t* const* rows, uint32_t rowLength, uint32_t rowCount);

// One stripe of the lowest layer, wherever its lines are stored. lines is
// stripe line 0; the lines above it (the previous stripe's last lines) sit
// one and two strides before it whenever they exist.
struct DecLowestStripe {
    uint8_t* lines;
    uint32_t bytesPerLine;
    uint32_t width;
    uint32_t lineCount;   // lines of this stripe inside the layer (at most L0)
    uint32_t firstLine;   // layer line of stripe line 0
    uint32_t stripe;
    ArithDecoder* decoder;
    int32_t* tx;          // the layer's AT offset
    uint8_t* typical;     // the layer's LNTP
    uint8_t sdrst;        // the previous stripe of this layer ended with SDRST
};

// Decodes lines of the stripe from the decoder's input window until the
// stripe is complete or the input runs out.
void decDecodeLowestStripe(DecoderState* state, const DecLowestStripe* stripe);

// The widest layer decoded: sums of a pixel position and a few more stay
// within 32 bits in the pixel loops.
enum : uint32_t { DEC_MAX_WIDTH = 0xFFFFFFF0u };

// AT offsets: up to DEC_AT_NEAR_LIMIT the AT pixel is read from the 32-bit
// register of the line being decoded, beyond it (up to MX, at most 127)
// from the line's bytes already stored.
enum : uint32_t { DEC_AT_NEAR_LIMIT = 32, DEC_AT_MAX = 127 };

// Applies the ATMOVE entries of stripe line `line` to *tx (the last wins).
inline void decApplyAtMoves(const DecoderState* state, uint32_t line, int32_t* tx) {
    const uint32_t n = state->atMoveCount < DEC_MAX_ATMOVES ? state->atMoveCount : DEC_MAX_ATMOVES;
    for (uint32_t k = 0; k < n; ++k)
        if (state->atMoveLine[k] == line) *tx = state->atMoveTx[k];
}

// Bytes k .. k + 7 of a row through its mask (0 or 0xFF), byte k in the
// most significant byte.
inline uint64_t decRowWord(const uint8_t* row, uint32_t mask, uint32_t k) {
    return fltReadBe64(row + k) & (uint64_t(0) - (mask & 1u));
}

// The first pixel at or after pixel s and before pixel stop of a row that
// is 1, where byte(k) gives the row's byte k (MSB first) for k < n and
// every pixel from byte n on is 0, and word(k) bytes k .. k + 7 (k + 8 at
// most n) as decRowWord does; DEC_NO_PIXEL when there is none (a pixel at
// or after stop may be returned too). The runs of the layer decoders find
// their ends with it, eight bytes at a time.
inline constexpr uint64_t DEC_NO_PIXEL = ~uint64_t(0);
template <class Byte, class Word>
inline uint64_t decFirstSetPixel(uint64_t s, uint64_t stop, uint32_t n, Byte byte, Word word) {
    uint64_t j = s >> 3;
    const uint64_t end = ((stop + 7) >> 3) < n ? (stop + 7) >> 3 : n;
    if (j >= end) return DEC_NO_PIXEL;
    const uint32_t v = byte(uint32_t(j)) & (0xFFu >> (s & 7));
    if (v != 0) return 8 * j + uint32_t(std::countl_zero(v)) - 24u;
    for (++j; j + 8 <= end; j += 8) {
        const uint64_t w = word(uint32_t(j));
        if (w != 0) return 8 * j + uint32_t(std::countl_zero(w));
    }
    for (; j < end; ++j) {
        const uint32_t b = byte(uint32_t(j));
        if (b != 0) return 8 * j + uint32_t(std::countl_zero(b)) - 24u;
    }
    return DEC_NO_PIXEL;
}

// decFirstSetPixel over one row's bytes through its mask (0 or 0xFF).
inline uint64_t decFirstSetPixelOfRow(uint64_t s, uint64_t stop, uint32_t n, const uint8_t* row, uint32_t mask) {
    return decFirstSetPixel(
        s, stop, n, [row, mask](uint32_t k) { return row[k] & mask; },
        [row, mask](uint32_t k) { return decRowWord(row, mask, k); });
}

// decFirstSetPixel over two rows of n bytes at once: the first pixel p at
// or after s that is 1 in `row`, or whose pixel p - 1 is 1 in `before`
// (as if that row were one pixel further on); s at least 8. The runs of
// the layer decoders whose templates read the line above one pixel
// further than the line above that scan both lines so.
inline uint64_t decFirstSetPixelOfRowPair(uint64_t s, uint64_t stop, uint32_t n, const uint8_t* row, uint32_t mask,
                                          const uint8_t* before, uint32_t beforeMask) {
    // Byte k of the pair: row's byte k, before's byte k moved on by one
    // pixel, with the last pixel of byte k - 1 (the scan reads from byte
    // s / 8 >= 1 on).
    const uint64_t q = decFirstSetPixel(
        s, stop, n,
        [=](uint32_t k) {
            return (row[k] & mask) | (before[k] & beforeMask) >> 1 | (before[k - 1] & beforeMask & 1u) << 7;
        },
        [=](uint32_t k) {
            return decRowWord(row, mask, k) | decRowWord(before, beforeMask, k) >> 1 |
                   uint64_t(before[k - 1] & beforeMask & 1u) << 63;
        });
    // The last pixel of `before` would be pixel 8n, beyond the bytes scanned.
    if (q == DEC_NO_PIXEL && (before[n - 1] & beforeMask & 1u) != 0 && 8 * uint64_t(n) >= s) return 8 * uint64_t(n);
    return q;
}
