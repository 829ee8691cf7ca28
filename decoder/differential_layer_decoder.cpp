// The layer decoder of layered files: layer 0 with the lowest-layer rules,
// every higher layer as a differential layer over the complete layer below
// it, with typical prediction of line pairs (TPDON) and deterministic
// prediction (DPON).
//
// Six 32-bit registers carry the pixels: lineBits, above1, above2 for lines
// y, y - 1, y - 2 of the layer (as in the lowest layer), and lowerPrev,
// lowerCur, lowerNext for the lower rows yl - 1, yl, yl + 1, where lower
// pixel xl + k sits at bit 15 - k while pixel x is decoded (xl = x >> 1).
// The lower registers shift once per pixel pair and take one byte per
// sixteen pixels. An AT pixel more than 32 pixels back is read from the
// line's bytes already stored (the far form).
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"
#include "decoder/layer_images.h"
#include "tables/jbig_tables.h"

namespace {

enum : uint32_t {
    OPT_TPDON = 0x10,
    OPT_DPON = 0x04,
    CX_TPDON = 0xC3F,
};

// One arithmetic decision; -1 when the input ran out.
inline int32_t decideBit(ArithDecoder* decoder, uint32_t context) {
    const int32_t bit = arithDecode(decoder, context);
    if (bit >= 0) return bit;
    return decoder->inputState == ARITH_INPUT_EXHAUSTED ? -1 : 0;
}

struct DiffLayer {
    uint8_t* image;          // layer d
    const uint8_t* lower;    // layer d - 1, or null: read as white
    uint32_t width;          // wd
    uint32_t bytesPerLine;   // bd
    uint32_t lowerBytes;     // bytes per lower line
    uint32_t lowerHeight;    // lines of layer d - 1
    uint32_t lineCount;      // lines of this stripe inside the layer
    uint64_t firstLine;      // layer line of stripe line 0
    uint64_t pairsPerStripe; // L0 * 2^(d - 1)
    uint32_t stripe;
    ArithDecoder* decoder;
    int32_t* tx;
    uint8_t* typical;        // 0: the current pair is typical
    uint8_t sdrst;
};

// AT pixel (x - tx, y) onto context bit 4: ((lineBits << left) >> right) & 16
// for tx up to 32, the pixels lineBits holds; from the line's stored bytes
// for tx from 33 to 127 (far). tx 0 keeps (x - 1, y - 1) there; other
// offsets give 0.
struct DiffAt {
    uint32_t aboveMask;
    uint32_t left;
    uint32_t right;
    uint32_t atMask;
};

inline DiffAt diffAt(int32_t tx) {
    DiffAt at{0x1Cu, 0, 0, 0};
    if (tx == 0) return at;
    at.aboveMask = 0x0Cu;
    if (tx >= 3 && tx <= int32_t(DEC_AT_NEAR_LIMIT)) {
        at.atMask = 0x10u;
        if (tx >= 5)
            at.right = uint32_t(tx - 5);
        else
            at.left = uint32_t(5 - tx);
    }
    return at;
}

// Context bit 4, the AT pixel, at pixel x of line `out`.
template <bool FAR>
inline uint32_t atBit(uint32_t lineBits, const DiffAt& at, const uint8_t* out, uint32_t x, uint32_t tx) {
    if constexpr (FAR) {
        // Pixel x - tx is in a byte of this line already stored.
        const uint32_t from = x - tx;
        return x >= tx ? ((uint32_t(out[from >> 3]) >> (7u - (from & 7u))) & 1u) << 4 : 0u;
    } else {
        (void)out, (void)x, (void)tx;
        return ((lineBits << at.left) >> at.right) & at.atMask;
    }
}

inline bool farAt(int32_t tx) { return tx > int32_t(DEC_AT_NEAR_LIMIT) && tx <= int32_t(DEC_AT_MAX); }

// Decodes the stripe's lines with the AT pixel read near (from lineBits) or
// FAR (from the line's bytes). Returns true when it stopped at the start of
// a line whose AT offset needs the other form; it can be called again at
// once, as after running out of input.
template <bool FAR>
bool decodeDifferential(DecoderState* state, const DiffLayer& L) {
    bool otherForm = false;
    ArithDecoder* const decoder = L.decoder;
    const uint32_t wd = L.width;
    const uint32_t bd = L.bytesPerLine;
    const uint32_t bl = L.lowerBytes;
    const uint32_t lastLoad = 8 * (bd - 1);
    const uint32_t lastLowerLoad = 8 * (bl - 1);
    const bool tpdon = (state->options & OPT_TPDON) != 0;
    const uint8_t* const dp = (state->options & OPT_DPON) != 0 ? state->dpTable : nullptr;

    if (state->lineX == 0 && state->stripeLine == 0 && (L.stripe == 0 || L.sdrst != 0)) {
        *L.tx = 0;
        if (state->lineStartPending == 1) *L.typical = 1;
    }

    DecDifferentialRegisters& saved = state->differentialRegisters;
    uint32_t lineBits = saved.lineBits;
    uint32_t above1 = saved.above1;
    uint32_t above2 = saved.above2;
    uint32_t lowerPrev = saved.lowerPrev;
    uint32_t lowerCur = saved.lowerCur;
    uint32_t lowerNext = saved.lowerNext;
    uint32_t x = state->lineX;

    while (state->stripeLine < L.lineCount) {
        const uint32_t i = state->stripeLine;
        const uint64_t y = L.firstLine + i;
        const uint32_t yl = uint32_t(y >> 1);
        uint8_t* const out = L.image + size_t(y) * bd;

        if (x == 0) {
            decApplyAtMoves(state, i, L.tx);
            if (farAt(*L.tx) != FAR) {
                otherForm = true;
                goto suspend;  // suspend: the line starts in the other form
            }
        }

        // Lower row yl + 1, or yl itself in the stripe's last pair and on
        // the lower layer's last line.
        const bool lastPair = uint64_t(i >> 1) + 1 >= L.pairsPerStripe;
        const bool nextExists = !lastPair && yl + 1 < L.lowerHeight;

        if (tpdon && state->lineStartPending == 1) {
            const int32_t bit = decideBit(decoder, CX_TPDON);
            if (bit < 0) goto suspend;  // suspend: TPDON decision of pair i
            *L.typical = uint8_t(bit);
            state->lineStartPending = 0;
        }

        {
            const bool has1 = i > 0 || (y > 0 && L.sdrst == 0);
            const bool has2 = i > 1 || (y > 1 && L.sdrst == 0);
            const bool hasLower = L.lower != nullptr;
            const bool hasPrev = hasLower && (i > 1 || (y > 1 && L.sdrst == 0));
            // Rows that do not exist are read from this line through a zero mask.
            const uint8_t* const up1 = has1 ? out - bd : out;
            const uint8_t* const up2 = has2 ? out - 2 * size_t(bd) : out;
            const uint8_t* const lowCur = hasLower ? L.lower + size_t(yl) * bl : out;
            const uint8_t* const lowPrev = hasPrev ? lowCur - bl : out;
            const uint8_t* const lowNext = nextExists && hasLower ? lowCur + bl : lowCur;
            const uint32_t mask1 = has1 ? 0xFFu : 0u;
            const uint32_t mask2 = has2 ? 0xFFu : 0u;
            const uint32_t maskLow = hasLower ? 0xFFu : 0u;
            const uint32_t maskPrev = hasPrev ? 0xFFu : 0u;
            if (x == 0) {
                lineBits = 0;
                above1 = uint32_t(up1[0] & mask1) << 8;
                above2 = uint32_t(up2[0] & mask2) << 8;
                lowerPrev = uint32_t(lowPrev[0] & maskPrev) << 8;
                lowerCur = uint32_t(lowCur[0] & maskLow) << 8;
                lowerNext = uint32_t(lowNext[0] & maskLow) << 8;
            }
            const DiffAt at = diffAt(*L.tx);
            const uint32_t farTx = uint32_t(*L.tx);
            const bool pairTypical = tpdon && *L.typical == 0;
            const uint32_t yBit = uint32_t(y & 1) << 11;
            const uint8_t* const dpEven = dp == nullptr ? nullptr
                                          : dp + ((y & 1) ? DP_PHASE2_START : DP_PHASE0_START);
            const uint8_t* const dpOdd = dp == nullptr ? nullptr
                                         : dp + ((y & 1) ? DP_PHASE3_START : DP_PHASE1_START);
            const bool oddLine = (y & 1) != 0;

            while (x < wd) {
                if ((x & 1) == 0) {
                    if ((x & 15) == 0 && (x >> 1) < lastLowerLoad) {
                        const uint32_t k = (x >> 4) + 1;
                        lowerPrev |= lowPrev[k] & maskPrev;
                        lowerCur |= lowCur[k] & maskLow;
                        lowerNext |= lowNext[k] & maskLow;
                    }
                    if ((x & 7) == 0) {
                        if (x < lastLoad) {
                            const uint32_t k = (x >> 3) + 1;
                            above1 |= up1[k] & mask1;
                            above2 |= up2[k] & mask2;
                        }
                        // A whole byte of typical pairs over one colour: lower
                        // columns xl - 1 .. xl + 4 (bits 16 .. 11) of all three
                        // rows alike settle the four pairs at once.
                        if (pairTypical && x + 8 <= wd) {
                            const uint32_t any = (lowerPrev | lowerCur | lowerNext) & 0x1F800u;
                            const uint32_t all = lowerPrev & lowerCur & lowerNext & 0x1F800u;
                            if (any == 0 || all == 0x1F800u) {
                                lineBits = (lineBits << 8) | (any == 0 ? 0u : 0xFFu);
                                above1 <<= 8;
                                above2 <<= 8;
                                lowerPrev <<= 4;
                                lowerCur <<= 4;
                                lowerNext <<= 4;
                                out[x >> 3] = uint8_t(lineBits);
                                x += 8;
                                continue;
                            }
                        }
                    }
                    if (pairTypical) {
                        const uint32_t nine = ((lowerPrev >> 14) & 7u) | ((lowerCur >> 11) & 0x38u) |
                                              ((lowerNext >> 8) & 0x1C0u);
                        if (nine == 0 || nine == 0x1FFu) {
                            const uint32_t v = nine & 1u;
                            if (x + 1 < wd) {
                                lineBits = (lineBits << 2) | (v * 3u);
                                above1 <<= 2;
                                above2 <<= 2;
                                x += 2;
                            } else {
                                lineBits = (lineBits << 1) | v;
                                x += 1;
                            }
                            lowerPrev <<= 1;
                            lowerCur <<= 1;
                            lowerNext <<= 1;
                            if ((x & 7) == 0 || x >= wd) out[(x - 1) >> 3] = uint8_t(lineBits);
                            continue;
                        }
                    }
                    // Pixel x, even.
                    int32_t bit = 2;
                    if (dpEven != nullptr) {
                        uint32_t index = ((lowerPrev >> 15) & 3u) | ((lowerCur >> 13) & 0xCu) |
                                         ((lineBits & 1u) << 4) | ((above1 >> 9) & 0xE0u);
                        if (oddLine) index |= (above2 >> 6) & 0x700u;
                        bit = dpEven[index];
                    }
                    if (bit > 1) {
                        const uint32_t cx = (lineBits & 3u) | ((above1 >> 12) & at.aboveMask) |
                                            atBit<FAR>(lineBits, at, out, x, farTx) |
                                            ((above2 >> 10) & 0x20u) | ((lowerCur >> 9) & 0xC0u) |
                                            ((lowerNext >> 7) & 0x300u) | yBit;
                        bit = decideBit(decoder, cx);
                        if (bit < 0) goto suspend;  // suspend: even pixel x of line i
                    }
                    lineBits = (lineBits << 1) | uint32_t(bit);
                    above1 <<= 1;
                    above2 <<= 1;
                    ++x;
                    if (x >= wd) {
                        out[(x - 1) >> 3] = uint8_t(lineBits);
                        break;
                    }
                }
                // Pixel x, odd.
                int32_t bit = 2;
                if (dpOdd != nullptr) {
                    uint32_t index = ((lowerPrev >> 15) & 3u) | ((lowerCur >> 13) & 0xCu) |
                                     ((lineBits & 3u) << 4) | ((above1 >> 9) & 0x1C0u);
                    if (oddLine) index |= (above2 >> 6) & 0xE00u;
                    bit = dpOdd[index];
                }
                if (bit > 1) {
                    const uint32_t cx = (lineBits & 3u) | ((above1 >> 12) & at.aboveMask) |
                                        atBit<FAR>(lineBits, at, out, x, farTx) |
                                        ((above2 >> 10) & 0x20u) | ((lowerCur >> 8) & 0xC0u) |
                                        ((lowerNext >> 6) & 0x300u) | 0x400u | yBit;
                    bit = decideBit(decoder, cx);
                    if (bit < 0) goto suspend;  // suspend: odd pixel x of line i
                }
                lineBits = (lineBits << 1) | uint32_t(bit);
                above1 <<= 1;
                above2 <<= 1;
                lowerPrev <<= 1;
                lowerCur <<= 1;
                lowerNext <<= 1;
                ++x;
                if ((x & 7) == 0 || x >= wd) out[(x - 1) >> 3] = uint8_t(lineBits);
            }
            out[bd - 1] = uint8_t(out[bd - 1] << (8 * bd - wd));
        }
        x = 0;
        if ((i & 1) != 0) state->lineStartPending = 1;
        state->stripeLine = i + 1;
    }

suspend:
    saved.lineBits = lineBits;
    saved.above1 = above1;
    saved.above2 = above2;
    saved.lowerPrev = lowerPrev;
    saved.lowerCur = lowerCur;
    saved.lowerNext = lowerNext;
    state->lineX = x;
    return otherForm;
}

}  // namespace

uint32_t decMultiLayer(DecoderState* state, const uint8_t* bytes, uint32_t count) {
    if (state == nullptr || bytes == nullptr) return 0;
    const DecPosition pos = decCurrentPosition(state);
    if (!decPlaneReady(state, pos)) return 0;
    uint8_t* image = decLayerImage(state, pos.plane, pos.layer);
    if (image == nullptr) return 0;

    ArithDecoder* decoder = &state->planeDecoders[pos.plane][pos.layerIndex];
    decoder->cur = bytes;
    decoder->end = bytes + count;

    const uint32_t halvings = uint32_t(state->D) - pos.layer;
    const uint32_t width = fltLayerSize(state->XD, halvings);
    const uint32_t height = fltLayerSize(state->YD, halvings);
    const uint32_t bpl = fltRowBytes(width);
    const uint64_t perStripe = decStripeLines(state, pos.layer);
    const uint64_t first = uint64_t(pos.stripe) * perStripe;
    const uint32_t lineCount = decStripeLineCount(state, pos);
    // The first stripe has nothing above it, like one that follows SDRST.
    const uint8_t sdrst = pos.stripe == 0 ? 1 : state->planeSdrst[pos.plane][pos.layerIndex];

    if (pos.layer == 0) {
        DecLowestStripe sp;
        sp.bytesPerLine = bpl;
        sp.width = width;
        sp.firstLine = first < height ? uint32_t(first) : height;
        sp.lines = image + size_t(sp.firstLine) * bpl;
        sp.lineCount = lineCount;
        sp.stripe = pos.stripe;
        sp.decoder = decoder;
        sp.tx = &state->planeAtTx[pos.plane][pos.layerIndex];
        sp.typical = &state->planeTypical[pos.plane][pos.layerIndex];
        sp.sdrst = sdrst;
        decDecodeLowestStripe(state, &sp, false);
        return uint32_t(decoder->cur - bytes);
    }

    DiffLayer L;
    L.image = image;
    // The layer below the lowest one in the file was never decoded: it is
    // taken as white.
    L.lower = pos.layer > state->DL ? decLayerImage(state, pos.plane, pos.layer - 1) : nullptr;
    L.width = width;
    L.bytesPerLine = bpl;
    L.lowerBytes = fltRowBytes(fltLayerSize(state->XD, halvings + 1));
    L.lowerHeight = fltLayerSize(state->YD, halvings + 1);
    L.lineCount = lineCount;
    L.firstLine = first < height ? first : height;
    L.pairsPerStripe = perStripe >> 1;
    L.stripe = pos.stripe;
    L.decoder = decoder;
    L.tx = &state->planeAtTx[pos.plane][pos.layerIndex];
    L.typical = &state->planeTypical[pos.plane][pos.layerIndex];
    L.sdrst = sdrst;
    // A stop to change form is at a line start: go on in the other at once.
    bool far = farAt(*L.tx);
    while (far ? decodeDifferential<true>(state, L) : decodeDifferential<false>(state, L)) far = !far;
    return uint32_t(decoder->cur - bytes);
}
