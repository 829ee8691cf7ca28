// Stripe encoder of a differential layer: typical prediction of line pairs,
// deterministic prediction, the adaptive-template choice, and the 12-bit
// contexts over this layer and the one below.
//
// Six shift registers carry the rows: lines y, y - 1, y - 2 of this layer
// with pixel x + k at bit 15 - k while pixel x is handled (one byte loaded
// per eight pixels; line y's register is 64 bits wide, so that the AT pixel
// may sit up to 32 pixels to the left), and lower rows yl - 1, yl, yl + 1
// with lower pixel xl + k at bit 15 - k (one byte per sixteen pixels, one
// shift per pair of pixels).
#include <cstddef>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/adaptive_template.h"
#include "encoder/encoder_state.h"
#include "tables/jbig_tables.h"

namespace {

enum : uint32_t {
    CX_TPD = 0xC3F,
    FIRST_CANDIDATE = 3,
};

struct LayerRows {
    const uint8_t* line;    // line y
    const uint8_t* above1;  // line y - 1, null above the layer
    const uint8_t* above2;  // line y - 2, null above the layer
    const uint8_t* lowPrev; // lower row yl - 1, null above the lower layer
    const uint8_t* lowCur;  // lower row yl
    const uint8_t* lowNext; // lower row yl + 1, or yl where it is replaced
};

// Typical prediction of the pair of lines y and y + 1 (second may be line y
// itself): marks each lower pixel whose 3 x 3 neighbourhood is uniform with
// the value of its 2 x 2 block, or 2 when mixed. False as soon as a uniform
// neighbourhood has a block that differs.
bool pairIsTypical(const LayerRows& r, const uint8_t* second, uint32_t bytes, uint32_t lowWidth,
                   uint32_t lowBytes, uint8_t* marks) {
    uint32_t n0 = r.lowPrev ? uint32_t(r.lowPrev[0]) << 8 : 0;
    uint32_t n1 = uint32_t(r.lowCur[0]) << 8;
    uint32_t n2 = uint32_t(r.lowNext[0]) << 8;
    uint32_t hA = uint32_t(r.line[0]) << 8;
    uint32_t hB = uint32_t(second[0]) << 8;
    for (uint32_t xl = 0; xl < lowWidth; ++xl) {
        if ((xl & 7) == 0 && (xl >> 3) + 1 < lowBytes) {
            const uint32_t k = (xl >> 3) + 1;
            if (r.lowPrev) n0 |= r.lowPrev[k];
            n1 |= r.lowCur[k];
            n2 |= r.lowNext[k];
        }
        if ((xl & 3) == 0 && (xl >> 2) + 1 < bytes) {
            const uint32_t k = (xl >> 2) + 1;
            hA |= r.line[k];
            hB |= second[k];
        }
        const uint32_t hood = ((n0 >> 14) & 7) | ((n1 >> 11) & 0x38) | ((n2 >> 8) & 0x1C0);
        const uint32_t block = ((hA >> 14) & 3) | ((hB >> 12) & 0xC);
        if (hood == 0) {
            if (block != 0) return false;
            marks[xl] = 0;
        } else if (hood == 0x1FF) {
            if (block != 0xF) return false;
            marks[xl] = 1;
        } else {
            marks[xl] = 2;
        }
        n0 <<= 1;
        n1 <<= 1;
        n2 <<= 1;
        hA <<= 2;
        hB <<= 2;
    }
    return true;
}

struct LineCoding {
    uint32_t width;
    uint32_t bytes;
    uint32_t lowBytes;
    uint32_t yOdd;        // 1 on odd lines
    uint32_t mask1;       // line y - 1 bits of the context, from (r1 >> 12)
    uint32_t shiftAt;     // AT pixel (x - tx, y) from the current line
    uint32_t maskAt;      // 0 when the AT pixel is in its default place
    bool typical;         // the pair is typical: skip marked pairs
    const uint8_t* marks;
    const uint8_t* dp;    // deterministic-prediction table, null without DPON
};

void codeDifferentialLine(ArithEncoder* coder, OutputBuffer* out, const LayerRows& r,
                          const LineCoding& lc) {
    uint64_t rc = uint64_t(r.line[0]) << 8;
    uint32_t r1 = r.above1 ? uint32_t(r.above1[0]) << 8 : 0;
    uint32_t r2 = r.above2 ? uint32_t(r.above2[0]) << 8 : 0;
    uint32_t qp = r.lowPrev ? uint32_t(r.lowPrev[0]) << 8 : 0;
    uint32_t qc = uint32_t(r.lowCur[0]) << 8;
    uint32_t qn = uint32_t(r.lowNext[0]) << 8;
    const uint32_t yBit = lc.yOdd << 11;
    const uint8_t* dpEven = nullptr;
    const uint8_t* dpOdd = nullptr;
    if (lc.dp) {
        dpEven = lc.dp + (lc.yOdd ? DP_PHASE2_START : DP_PHASE0_START);
        dpOdd = lc.dp + (lc.yOdd ? DP_PHASE3_START : DP_PHASE1_START);
    }
    // Line y - 2 bits of the DP index: phases 2 and 3 only.
    const uint32_t dpMask2Even = lc.yOdd ? 0x700 : 0;
    const uint32_t dpMask2Odd = lc.yOdd ? 0xE00 : 0;
    const uint32_t width = lc.width;
    ArithLive live = arithLive(coder, out);
    for (uint32_t x = 0; x < width; x += 2) {
        if ((x & 15) == 0 && (x >> 4) + 1 < lc.lowBytes) {
            const uint32_t k = (x >> 4) + 1;
            if (r.lowPrev) qp |= r.lowPrev[k];
            qc |= r.lowCur[k];
            qn |= r.lowNext[k];
        }
        if ((x & 7) == 0 && (x >> 3) + 1 < lc.bytes) {
            const uint32_t k = (x >> 3) + 1;
            rc |= r.line[k];
            if (r.above1) r1 |= r.above1[k];
            if (r.above2) r2 |= r.above2[k];
        }
        if (lc.typical && lc.marks[x >> 1] < 2) {
            rc <<= 2;
            r1 <<= 2;
            r2 <<= 2;
            qp <<= 1;
            qc <<= 1;
            qn <<= 1;
            continue;
        }
        const uint32_t lowDp = ((qp >> 15) & 3) | ((qc >> 13) & 0xC);
        const uint32_t common = (uint32_t(rc >> 16) & 3) | ((r1 >> 12) & lc.mask1) |
                                ((r2 >> 10) & 0x20) | yBit;
        // Pixel x (even).
        bool coded = true;
        if (dpEven) {
            const uint32_t index = lowDp | (uint32_t(rc >> 12) & 0x10) | ((r1 >> 9) & 0xE0) |
                                   ((r2 >> 6) & dpMask2Even);
            coded = dpEven[index] >= 2;
        }
        if (coded) {
            const uint32_t cx = common | (uint32_t(rc >> lc.shiftAt) & lc.maskAt) |
                                ((qc >> 9) & 0xC0) | ((qn >> 7) & 0x300);
            arithCode(live, cx, uint32_t(rc >> 15));
        }
        rc <<= 1;
        r1 <<= 1;
        r2 <<= 1;
        // Pixel x + 1 (odd).
        if (x + 1 < width) {
            coded = true;
            if (dpOdd) {
                const uint32_t index = lowDp | (uint32_t(rc >> 12) & 0x30) |
                                       ((r1 >> 9) & 0x1C0) | ((r2 >> 6) & dpMask2Odd);
                coded = dpOdd[index] >= 2;
            }
            if (coded) {
                const uint32_t cx = (uint32_t(rc >> 16) & 3) | ((r1 >> 12) & lc.mask1) |
                                    (uint32_t(rc >> lc.shiftAt) & lc.maskAt) |
                                    ((r2 >> 10) & 0x20) | ((qc >> 8) & 0xC0) |
                                    ((qn >> 6) & 0x300) | 0x400 | yBit;
                arithCode(live, cx, uint32_t(rc >> 15));
            }
        }
        rc <<= 1;
        r1 <<= 1;
        r2 <<= 1;
        qp <<= 1;
        qc <<= 1;
        qn <<= 1;
    }
    arithLiveStore(live);
}

}  // namespace

int32_t encDifferentialStripe(EncoderState* state, uint32_t stripe, uint32_t layer,
                              uint32_t plane) {
    const uint8_t down = uint8_t(state->reductions - layer);
    const uint32_t w = fltCeilHalf(state->width, down);
    const uint32_t h = fltCeilHalf(state->height, down);
    const uint32_t b = (w + 7) >> 3;
    const uint32_t wl = (w + 1) >> 1;
    const uint32_t hl = fltHalfUp(h);
    const uint32_t bl = (wl + 7) >> 3;
    const uint64_t ln = layer < 32 ? uint64_t(state->l0) << layer : 0;
    const uint64_t y0 = uint64_t(stripe) * ln;
    uint32_t count = 0;
    if (y0 < h) count = (h - y0 < ln) ? uint32_t(h - y0) : uint32_t(ln);
    const uint8_t* first = state->lines;
    if (layer == state->reductions && stripe > 0) first += (y0 < 2 ? y0 : 2) * std::size_t(b);
    const uint8_t* lowFirst = state->lowerLines;  // lower line y0 / 2

    ArithEncoder* coder = &state->coders[plane];
    OutputBuffer* out = state->output;
    const bool tpdon = (state->options & OPT_TPDON) != 0;
    const uint8_t* dp = (state->options & OPT_DPON) ? state->dpTable : nullptr;

    arithEncoderReset(coder, stripe == 0);
    if (stripe == 0) state->atOffset[plane] = 0;

    const uint32_t mx = state->mx;
    uint32_t newOffset = 0;
    const int64_t announced = encDecideAtMove(out, first, b, count, y0, w, FIRST_CANDIDATE, mx,
                                              state->atOffset[plane], &newOffset);
    if (announced >= 0) {
        ++state->atMoves;
        state->atMoveOffsets |= uint64_t(1) << (newOffset & 63u);
    }

    bool typical = false;
    const uint64_t lastPair = (ln >> 1) - 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t y = y0 + i;
        if (int64_t(i) == announced) state->atOffset[plane] = uint8_t(newOffset);
        LayerRows rows;
        rows.line = first + std::ptrdiff_t(i) * b;
        rows.above1 = y >= 1 ? rows.line - b : nullptr;
        rows.above2 = y >= 2 ? rows.line - 2 * std::ptrdiff_t(b) : nullptr;
        const uint32_t pair = i >> 1;
        const uint64_t yl = y >> 1;
        rows.lowCur = lowFirst + std::ptrdiff_t(pair) * bl;
        rows.lowPrev = y >= 2 ? rows.lowCur - bl : nullptr;
        rows.lowNext = (pair >= lastPair || yl + 1 >= hl) ? rows.lowCur : rows.lowCur + bl;

        if (tpdon && (i & 1) == 0) {
            const uint8_t* second = (y + 1 < h) ? rows.line + b : rows.line;
            typical = pairIsTypical(rows, second, b, wl, bl, state->tpMarks);
            arithEncode(coder, CX_TPD, typical ? 0 : 1, out);
        }

        uint32_t tx = state->atOffset[plane];
        if (tx > ENC_AT_LARGEST) tx = 0;
        LineCoding lc;
        lc.width = w;
        lc.bytes = b;
        lc.lowBytes = bl;
        lc.yOdd = uint32_t(y & 1);
        lc.mask1 = tx ? 0xC : 0x1C;
        lc.shiftAt = tx + 11;
        lc.maskAt = tx ? 0x10 : 0;
        lc.typical = typical;
        lc.marks = state->tpMarks;
        lc.dp = dp;
        codeDifferentialLine(coder, out, rows, lc);
    }
    return encEndStripe(coder, out);
}
