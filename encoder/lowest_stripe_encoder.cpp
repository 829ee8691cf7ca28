// Stripe encoder of the lowest-resolution layer: typical prediction of
// whole lines, the adaptive-template choice with its ATMOVE segment, and
// the three-line (or two-line) template contexts.
//
// Lines are carried in 32-bit shift registers, one byte loaded per eight
// pixels. In every register the pixel x + k of its line sits at bit 15 - k
// while pixel x is being handled, so the pixels already coded on the
// current line lie above bit 15 and each context bit comes from a fixed
// position.
#include <bit>
#include <cstddef>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"

namespace {

enum : uint32_t {
    CX_SLNTP_THREE = 0x0E5,
    CX_SLNTP_TWO = 0x195,
    // Pixels x - 1 .. x - 16 of a line stay in a 32-bit register.
    AT_LARGEST = 16,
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

// Byte j of a row, 0 outside it (and for a missing row).
inline uint32_t rowByte(const uint8_t* row, int64_t j, uint32_t bytes) {
    return (row != nullptr && j >= 0 && j < int64_t(bytes)) ? row[j] : 0u;
}

int32_t encSampleAtLine(uint32_t* counters, uint32_t* sampled, const uint8_t* line,
                        const uint8_t* above, uint32_t bytes, uint32_t xFrom, uint32_t xTo,
                        uint32_t firstCandidate, uint32_t lastCandidate) {
    if (xTo <= xFrom || bytes == 0) return FLT_SUCCESS;
    if (lastCandidate > AT_LARGEST) lastCandidate = AT_LARGEST;
    // Thirty-two pixels at a time, pixel x0 + i at bit 31 - i: agreements
    // are the set bits of ~(pixels ^ reference), counted over the sampled
    // positions. The reference of candidate k is the same line k pixels to
    // the left, that of counters[0] the line above two pixels to the right;
    // pixels outside the rows are 0.
    for (uint32_t x0 = xFrom & ~31u; x0 < xTo; x0 += 32) {
        const int64_t j = x0 >> 3;
        uint64_t window = 0;  // bytes j - 2 .. j + 3 of the line
        for (int64_t n = -2; n < 4; ++n) window = (window << 8) | rowByte(line, j + n, bytes);
        uint64_t up = 0;  // bytes j .. j + 4 of the line above
        for (int64_t n = 0; n < 5; ++n) up = (up << 8) | rowByte(above, j + n, bytes);
        const uint32_t pixels = uint32_t(window);
        const uint32_t lo = xFrom > x0 ? xFrom - x0 : 0;
        const uint32_t hi = xTo - x0 < 32 ? xTo - x0 : 32;
        uint32_t valid = 0xFFFFFFFFu >> lo;
        if (hi < 32) valid &= ~(0xFFFFFFFFu >> hi);
        counters[0] += uint32_t(std::popcount(~(pixels ^ uint32_t(up >> 6)) & valid));
        for (uint32_t k = firstCandidate; k <= lastCandidate; ++k)
            counters[k] += uint32_t(std::popcount(~(pixels ^ uint32_t(window >> k)) & valid));
    }
    *sampled += xTo - xFrom;
    return FLT_SUCCESS;
}

int32_t encChooseAtOffset(const uint32_t* counters, uint32_t firstCandidate,
                          uint32_t lastCandidate, uint32_t sampled, uint32_t current) {
    if (lastCandidate > AT_LARGEST) lastCandidate = AT_LARGEST;
    uint32_t max = 0;
    uint32_t min = 0xFFFFFFFFu;
    uint32_t best = 0;
    for (uint32_t k = firstCandidate; k <= lastCandidate; ++k) {
        const uint32_t v = counters[k];
        if (v > max) max = v;
        if (v < min) min = v;
        if (v > counters[best]) best = k;
    }
    const uint32_t max2 = max > counters[0] ? max : counters[0];
    const uint32_t min2 = min < counters[0] ? min : counters[0];
    const uint32_t n = sampled;
    const uint32_t c = counters[current < ENC_AT_COUNTERS ? current : 0];
    // Unsigned throughout: a negative difference wraps and passes its test.
    const uint32_t rest = n - max;
    const bool move = rest < (n >> 3) && max - c > rest && max - c > (n >> 4) &&
                      max + c - n > rest && max + c - n > (n >> 4) && max - min > (n >> 2) &&
                      (current != 0 || max2 - min2 > (n >> 3));
    return move ? int32_t(best) : -1;
}

int32_t encPutAtMove(OutputBuffer* out, uint32_t line, uint32_t tx) {
    const uint8_t segment[8] = {0xFF,
                                0x06,
                                uint8_t(line >> 24),
                                uint8_t(line >> 16),
                                uint8_t(line >> 8),
                                uint8_t(line),
                                uint8_t(tx),
                                0};
    int32_t status = FLT_SUCCESS;
    for (uint8_t byte : segment)
        if (outPutByte(out, byte) != FLT_SUCCESS) status = FLT_ERR_WRITE;
    return status;
}

int64_t encDecideAtMove(OutputBuffer* out, const uint8_t* first, uint32_t bytes, uint32_t count,
                        uint32_t y0, uint32_t xTo, uint32_t firstCandidate, uint32_t mx,
                        uint32_t current, uint32_t* newOffset) {
    uint32_t counters[ENC_AT_COUNTERS] = {};
    uint32_t sampled = 0;
    for (uint32_t i = 0; i < count && mx != 0; ++i) {
        // The decision is taken at the start of the first line after more
        // than 2048 samples, whatever its outcome.
        if (sampled > 2048) {
            const int32_t best = encChooseAtOffset(counters, firstCandidate, mx, sampled, current);
            if (best < 0) return -1;
            *newOffset = uint32_t(best);
            (void)encPutAtMove(out, i, *newOffset);
            return i;
        }
        const uint8_t* line = lineAt(first, bytes, i);
        (void)encSampleAtLine(counters, &sampled, line, y0 + i >= 1 ? line - bytes : nullptr, bytes,
                              mx, xTo, firstCandidate, mx);
    }
    return -1;
}

int32_t encEndStripe(ArithEncoder* coder, OutputBuffer* out) {
    arithEncoderFlush(coder, out);
    if (outPutByte(out, 0xFF) != FLT_SUCCESS) return FLT_ERR_WRITE;
    if (outPutByte(out, 0x02) != FLT_SUCCESS) return FLT_ERR_WRITE;
    if (outFlush(out) != FLT_SUCCESS) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}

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
        if (tx > AT_LARGEST) tx = 0;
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
