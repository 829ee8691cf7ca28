// Stripe encoder of the lowest-resolution layer: typical prediction of
// whole lines, the adaptive-template choice with its ATMOVE segment (the
// module's rule, or the search of encoder/at_search.h), and the three-line
// (or two-line) template contexts (encoder/lowest_line_coder.h).
#include <cstddef>
#include <cstring>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/adaptive_template.h"
#include "encoder/at_search.h"
#include "encoder/encoder_state.h"
#include "encoder/lowest_line_coder.h"
#include "encoder/lowest_stripe.h"

namespace {

enum : uint32_t {
    // A line coded in more bits than 1/4 of its width has the next line's
    // whole bytes coded without a branch on the symbol (noisy bit planes);
    // under it the branching decision is faster.
    FLAT_NUMERATOR = 2,
    FLAT_DENOMINATOR = 8,
    CX_SLNTP_THREE = 0x0E5,
    CX_SLNTP_TWO = 0x195,
};

// Line i of a stripe whose first line is at first (i may be -1 or -2 for
// the lines above the stripe).
inline const uint8_t* lineAt(const uint8_t* first, uint32_t bytes, int64_t i) {
    return first + i * int64_t(bytes);
}

bool rowsEqual(const uint8_t* a, const uint8_t* b, uint32_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

bool rowIsZero(const uint8_t* a, uint32_t bytes) {
    for (uint32_t k = 0; k < bytes; ++k)
        if (a[k] != 0) return false;
    return true;
}

}  // namespace

int32_t encLowestStripe(EncoderState* state, uint32_t stripe, uint32_t plane) {
    return encLowestStripeHinted(state, stripe, plane, state->lines, nullptr);
}

int32_t encLowestStripeHinted(EncoderState* state, uint32_t stripe, uint32_t plane,
                              const uint8_t* lines, uint8_t* hints) {
    const uint32_t w = fltCeilHalf(state->width, state->reductions);
    const uint32_t h = fltCeilHalf(state->height, state->reductions);
    const uint32_t b = (w + 7) >> 3;
    const uint64_t y0 = uint64_t(stripe) * state->l0;
    uint32_t count = 0;  // lines of this stripe
    if (y0 < h) count = (h - y0 < state->l0) ? uint32_t(h - y0) : state->l0;
    // A stripe window of the bitmap starts two lines above the stripe, or
    // at line 0 for a stripe that starts on line 1.
    const uint8_t* first = lines;
    if (state->reductions == 0 && stripe > 0) first += (y0 < 2 ? y0 : 2) * std::size_t(b);

    ArithEncoder* coder = &state->coders[plane];
    OutputBuffer* out = state->output;
    const bool twoLine = (state->options & OPT_LRLTWO) != 0;
    const bool tpbon = (state->options & OPT_TPBON) != 0;

    arithEncoderReset(coder, stripe == 0);
    if (stripe == 0) state->atOffset[plane] = 0;

    // Typical-prediction state carried over from the lines above the stripe.
    bool previousTypical = false;
    if (stripe > 0 && y0 >= 2)
        previousTypical = rowsEqual(lineAt(first, b, -1), lineAt(first, b, -2), b);
    else if (stripe > 0 && y0 == 1)
        previousTypical = rowIsZero(lineAt(first, b, -1), b);

    // The AT decision: the module's rule over the stripe's own lines, or
    // the search, which moves the AT pixel from the stripe's line 0.
    const uint32_t mx = state->mx;
    const uint32_t firstCandidate = twoLine ? 5 : 3;
    uint32_t newOffset = 0;
    int64_t announced = -1;
    if (state->atSearch) {
        EncAtStripe s;
        s.first = first;
        s.y0 = uint32_t(y0);
        s.count = count;
        s.width = w;
        s.bytes = b;
        s.twoLine = twoLine ? 1 : 0;
        s.tpbon = tpbon ? 1 : 0;
        s.previousTypical = previousTypical ? 1 : 0;
        s.mx = mx;
        s.current = state->atOffset[plane];
        s.bmi2 = state->bmi2;
        (void)encSearchAtOffset(&s, coder->contexts, state->searchScratch, &newOffset, nullptr);
        if (newOffset != s.current) {
            announced = 0;
            (void)encPutAtMove(out, 0, newOffset);
        }
    } else {
        announced = encDecideAtMove(out, first, b, count, y0, w > 2 ? w - 2 : 0, firstCandidate,
                                    mx, state->atOffset[plane], &newOffset, state->bmi2);
    }
    if (announced >= 0) {
        ++state->atMoves;
        state->atMoveOffsets |= uint64_t(1) << (newOffset & 63u);
    }
    const uint32_t cxSlntp = twoLine ? CX_SLNTP_TWO : CX_SLNTP_THREE;
    bool flat = hints != nullptr && hints[plane] != 0;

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
        const uint32_t completed = coder->completed, ct = coder->ct;
        encCodeLowestLineAt(coder, out, line, above1, above2, w, b, twoLine, tx, flat, state->bmi2 != 0);
        const uint64_t bits = uint64_t(8u * (coder->completed - completed) + ct - coder->ct);
        flat = bits * FLAT_DENOMINATOR > uint64_t(w) * FLAT_NUMERATOR;
    }
    if (hints != nullptr) hints[plane] = flat ? 1 : 0;
    return encEndStripe(coder, out);
}
