// Stripe encoder of the lowest-resolution layer: typical prediction of
// whole lines, the adaptive-template choice with its ATMOVE segment, and
// the three-line (or two-line) template contexts.
//
// Lines are carried in 32-bit shift registers, one byte loaded per eight
// pixels. In every register the pixel x + k of its line sits at bit 15 - k
// while pixel x is being handled, so the pixels already coded on the
// current line lie above bit 15 and each context bit comes from a fixed
// position.
#include <cstddef>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/adaptive_template.h"
#include "encoder/encoder_state.h"

namespace {

enum : uint32_t {
    CX_SLNTP_THREE = 0x0E5,
    CX_SLNTP_TWO = 0x195,
};

// Line i of a stripe whose first line is at first (i may be -1 or -2 for
// the lines above the stripe).
inline const uint8_t* lineAt(const uint8_t* first, uint32_t bytes, int64_t i) {
    return first + i * int64_t(bytes);
}

bool rowsEqual(const uint8_t* a, const uint8_t* b, uint32_t bytes) {
    for (uint32_t k = 0; k < bytes; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

bool rowIsZero(const uint8_t* a, uint32_t bytes) {
    for (uint32_t k = 0; k < bytes; ++k)
        if (a[k] != 0) return false;
    return true;
}

// Context layout of one line: the coding loop is the same for both
// templates and every AT offset; only masks and shifts differ.
struct LowestTemplate {
    uint32_t mask2;    // line y - 2, from (r2 >> 7)
    uint32_t shift1;   // line y - 1
    uint32_t mask1;
    uint32_t shiftAt;  // AT pixel (x - tx, y) from the current line
    uint32_t maskAt;   // 0 when the AT pixel is in its default place
    uint32_t maskCur;  // pixels x - 1 .. of the current line, from (rc >> 16)
    // Register bits that the contexts of pixels x .. x + 7 read at a byte
    // boundary x, with the pixels themselves (rc bits 8..15): all 0 means
    // eight white pixels in context 0.
    uint32_t whiteCur;
    uint32_t whiteAbove1;
    uint32_t whiteAbove2;
};

LowestTemplate lowestTemplate(bool twoLine, uint32_t tx) {
    LowestTemplate t;
    if (twoLine) {
        t.mask2 = 0;
        t.shift1 = 9;
        t.mask1 = tx ? 0x3E0 : 0x3F0;
        t.shiftAt = tx + 11;
        t.maskAt = tx ? 0x10 : 0;
        t.maskCur = 0xF;
    } else {
        t.mask2 = 0x380;
        t.shift1 = 11;
        t.mask1 = tx ? 0x78 : 0x7C;
        t.shiftAt = tx + 13;
        t.maskAt = tx ? 0x4 : 0;
        t.maskCur = 0x3;
    }
    // Pixels x - 1 .. x - back of the current line reach the contexts.
    const uint32_t back = twoLine ? (tx > 4 ? tx : 4) : (tx > 2 ? tx : 2);
    t.whiteCur = ((2u << (15 + back)) - 1u) & ~0xFFu;
    t.whiteAbove1 = twoLine ? 0x7FFC0u : 0x3FFC0u;  // line y - 1, x - 3 (or x - 2) .. x + 9
    t.whiteAbove2 = twoLine ? 0u : 0x1FF80u;        // line y - 2, x - 1 .. x + 8
    return t;
}

// Template kinds of codeLowestLine: the masks of `t`, or fixed masks for the
// AT pixel in its default place (three-line or two-line template).
enum TemplateKind { TEMPLATE_MOVED, TEMPLATE_THREE_DEFAULT, TEMPLATE_TWO_DEFAULT };

template <TemplateKind KIND>
void codeLowestLine(ArithEncoder* coder, OutputBuffer* out, const uint8_t* line,
                    const uint8_t* above1, const uint8_t* above2, uint32_t width,
                    uint32_t bytes, const LowestTemplate& t) {
    if (bytes == 0) return;
    uint32_t rc = uint32_t(line[0]) << 8;
    uint32_t r1 = above1 ? uint32_t(above1[0]) << 8 : 0;
    uint32_t r2 = above2 ? uint32_t(above2[0]) << 8 : 0;
    uint32_t x = 0;
    for (uint32_t k = 0; k < bytes; ++k) {
        if (k + 1 < bytes) {
            rc |= line[k + 1];
            if (above1) r1 |= above1[k + 1];
            if (above2) r2 |= above2[k + 1];
        }
        const uint32_t stop = (width - x < 8) ? width : x + 8;
        if (stop - x == 8 && ((rc & t.whiteCur) | (r1 & t.whiteAbove1) | (r2 & t.whiteAbove2)) == 0) {
            // Eight white pixels in context 0: while context 0 is on white
            // and A stays at 0x8000 or more, they change nothing but A.
            const uint32_t st = coder->contexts[0];
            if (st < QE_STATES && coder->a - 0x8000u >= 8u * jbigQe[st]) {
                coder->a -= 8u * jbigQe[st];
                rc <<= 8;
                r1 <<= 8;
                r2 <<= 8;
                x = stop;
                continue;
            }
        }
        for (; x < stop; ++x) {
            uint32_t cx;
            if constexpr (KIND == TEMPLATE_THREE_DEFAULT)
                cx = ((r2 >> 7) & 0x380u) | ((r1 >> 11) & 0x7Cu) | ((rc >> 16) & 0x3u);
            else if constexpr (KIND == TEMPLATE_TWO_DEFAULT)
                cx = ((r1 >> 9) & 0x3F0u) | ((rc >> 16) & 0xFu);
            else
                cx = ((r2 >> 7) & t.mask2) | ((r1 >> t.shift1) & t.mask1) |
                     ((rc >> t.shiftAt) & t.maskAt) | ((rc >> 16) & t.maskCur);
            arithEncodeInline(coder, cx, rc >> 15, out);
            rc <<= 1;
            r1 <<= 1;
            r2 <<= 1;
        }
    }
}

}  // namespace

int32_t encLowestStripe(EncoderState* state, uint32_t stripe, uint32_t plane) {
    const uint32_t w = fltCeilHalf(state->width, state->reductions);
    const uint32_t h = fltCeilHalf(state->height, state->reductions);
    const uint32_t b = (w + 7) >> 3;
    const uint64_t y0 = uint64_t(stripe) * state->l0;
    uint32_t count = 0;  // lines of this stripe
    if (y0 < h) count = (h - y0 < state->l0) ? uint32_t(h - y0) : state->l0;
    // A stripe window of the bitmap starts two lines above the stripe, or
    // at line 0 for a stripe that starts on line 1.
    const uint8_t* first = state->lines;
    if (state->reductions == 0 && stripe > 0) first += (y0 < 2 ? y0 : 2) * std::size_t(b);

    ArithEncoder* coder = &state->coders[plane];
    OutputBuffer* out = state->output;
    const bool twoLine = (state->options & OPT_LRLTWO) != 0;
    const bool tpbon = (state->options & OPT_TPBON) != 0;

    arithEncoderReset(coder, stripe == 0);
    if (stripe == 0) state->atOffset[plane] = 0;

    // Statistics and AT decision over the stripe's own lines.
    const uint32_t mx = state->mx;
    const uint32_t firstCandidate = twoLine ? 5 : 3;
    uint32_t newOffset = 0;
    const int64_t announced = encDecideAtMove(out, first, b, count, y0, w > 2 ? w - 2 : 0,
                                              firstCandidate, mx, state->atOffset[plane], &newOffset);

    // Typical-prediction state carried over from the lines above the stripe.
    bool previousTypical = false;
    if (stripe > 0 && y0 >= 2)
        previousTypical = rowsEqual(lineAt(first, b, -1), lineAt(first, b, -2), b);
    else if (stripe > 0 && y0 == 1)
        previousTypical = rowIsZero(lineAt(first, b, -1), b);
    const uint32_t cxSlntp = twoLine ? CX_SLNTP_TWO : CX_SLNTP_THREE;

    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t y = y0 + i;
        if (int64_t(i) == announced) state->atOffset[plane] = uint8_t(newOffset);
        const uint8_t* line = lineAt(first, b, i);
        const uint8_t* above1 = y >= 1 ? lineAt(first, b, int64_t(i) - 1) : nullptr;
        const uint8_t* above2 = y >= 2 ? lineAt(first, b, int64_t(i) - 2) : nullptr;
        if (tpbon) {
            const bool typical = above1 ? rowsEqual(line, above1, b) : rowIsZero(line, b);
            arithEncode(coder, cxSlntp, typical == previousTypical ? 1 : 0, out);
            previousTypical = typical;
            if (typical) continue;
        }
        uint32_t tx = state->atOffset[plane];
        if (tx > ENC_AT_LARGEST) tx = 0;
        const LowestTemplate t = lowestTemplate(twoLine, tx);
        if (tx != 0)
            codeLowestLine<TEMPLATE_MOVED>(coder, out, line, above1, above2, w, b, t);
        else if (twoLine)
            codeLowestLine<TEMPLATE_TWO_DEFAULT>(coder, out, line, above1, above2, w, b, t);
        else
            codeLowestLine<TEMPLATE_THREE_DEFAULT>(coder, out, line, above1, above2, w, b, t);
    }
    return encEndStripe(coder, out);
}
