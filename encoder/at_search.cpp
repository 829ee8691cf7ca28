// The AT search of the lowest-resolution layer (encoder/at_search.h), and
// the template choice that runs it over a sample of the image
// (encChooseLowestTemplate, encoder/encoder_state.h).
//
// Ranking: a halftone screen or a hatch of horizontal period p repeats at
// the pixel p to the left, so the offsets whose pixel disagrees least with
// the pixel coded are the ones worth trying. The counts are exact
// popcounts over 64 pixels at a time. Choosing: the ranking is only a
// guide (the template's other pixels may predict the same pixels already),
// so the best few are coded on trial by the cost counter from the coder's
// own contexts, and the fewest bits win.
#include "encoder/at_search.h"

#include <bit>
#include <cstring>

#include "common/cpu_features.h"
#include "common/file_layout.h"
#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "encoder/lowest_line_coder.h"

namespace {

enum : uint32_t { CX_SLNTP_THREE = 0x0E5, CX_SLNTP_TWO = 0x195 };

inline uint64_t rowByte(const uint8_t* row, int64_t j, uint32_t bytes) {
    return (row != nullptr && j >= 0 && j < int64_t(bytes)) ? row[j] : 0u;
}

// Bytes j .. j + n - 1 of a row (n <= 8), the first one highest; bytes
// outside the row are 0.
inline uint64_t rowBytes(const uint8_t* row, int64_t j, uint32_t n, uint32_t bytes) {
    if (row != nullptr && j >= 0 && j + 8 <= int64_t(bytes)) {
        uint64_t v;
        std::memcpy(&v, row + j, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        return n == 8 ? v : v >> (64 - 8 * n);
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 8) | rowByte(row, j + int64_t(i), bytes);
    return v;
}

// Set bits of v. Built without a popcount instruction, std::popcount is a
// library call.
inline uint32_t popcount64(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return uint32_t((v * 0x0101010101010101u) >> 56);
}

bool rowsEqual(const uint8_t* a, const uint8_t* b, uint32_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

bool rowIsZero(const uint8_t* a, uint32_t bytes) {
    for (uint32_t k = 0; k < bytes; ++k)
        if (a[k] != 0) return false;
    return true;
}

// Lines from .. to - 1 of the stripe through the cost counter with offset
// tx; *previousTypical: the typical flag of the line before `from`, and
// after the call that of line to - 1.
void trialCode(EncCostCoder* coder, const EncAtStripe* s, uint32_t from, uint32_t to, uint32_t tx,
               bool* previousTypical) {
    const uint32_t b = s->bytes;
    const uint32_t cxSlntp = s->twoLine ? CX_SLNTP_TWO : CX_SLNTP_THREE;
    for (uint32_t i = from; i < to; ++i) {
        const uint64_t y = uint64_t(s->y0) + i;
        const uint8_t* line = s->first + std::size_t(i) * b;
        const uint8_t* above1 = y >= 1 ? line - b : nullptr;
        const uint8_t* above2 = y >= 2 ? line - 2 * std::size_t(b) : nullptr;
        if (s->tpbon) {
            const bool typical = above1 ? rowsEqual(line, above1, b) : rowIsZero(line, b);
            encCostEncode(coder, cxSlntp, typical == *previousTypical ? 1 : 0);
            *previousTypical = typical;
            if (typical) continue;
        }
        encCodeLowestLineAt(coder, nullptr, line, above1, above2, s->width, b, s->twoLine != 0, tx, false,
                            s->bmi2 != 0);
    }
}

void trialCode(EncCostCoder* coder, const EncAtStripe* s, uint32_t lines, uint32_t tx) {
    bool previousTypical = s->previousTypical != 0;
    trialCode(coder, s, 0, lines, tx, &previousTypical);
}

// A trial that goes on into the second round: its coder and contexts.
struct Finalist {
    uint32_t offset;
    uint64_t cost;
    uint32_t a;
    uint64_t bits;
    bool previousTypical;
    uint8_t contexts[4096];
};

[[gnu::always_inline]] inline void countAtMismatches(const EncAtStripe* s, uint32_t first, uint32_t last,
                                                     uint64_t* mismatches) {
    const uint32_t b = s->bytes;
    for (uint32_t i = 0; i < s->count; ++i) {
        const uint8_t* line = s->first + std::size_t(i) * b;
        const uint8_t* above = uint64_t(s->y0) + i >= 1 ? line - b : nullptr;
        // 64 pixels a step: pixel x0 + i at bit 63 - i of `pixels`; `before`
        // holds the 32 pixels before them, so the line k to the left is
        // (pixels >> k) | (before << (64 - k)), 1 <= k <= 32.
        for (uint32_t x0 = 0; x0 < s->width; x0 += 64) {
            const int64_t j = x0 >> 3;
            const uint64_t pixels = rowBytes(line, j, 8, b);
            const uint64_t before = rowBytes(line, j - 4, 4, b);
            // The line above from two pixels to the right: bytes j .. j + 8.
            const uint64_t upHead = rowBytes(above, j, 8, b);
            const uint64_t up = (upHead << 2) | (rowByte(above, j + 8, b) >> 6);
            if ((pixels | before | up) == 0) continue;  // white: every reference agrees
            const uint64_t valid = s->width - x0 >= 64 ? ~uint64_t(0) : ~(~uint64_t(0) >> (s->width - x0));
            mismatches[0] += popcount64((pixels ^ up) & valid);
            for (uint32_t k = first; k <= last; ++k)
                mismatches[k] += popcount64((pixels ^ ((pixels >> k) | (before << (64 - k)))) & valid);
        }
    }
}

#if FLT_BMI2_BUILD
// countAtMismatches() where popcount64 is one instruction (common/cpu_features.h).
FLT_BMI2_TARGET void countAtMismatchesBmi2(const EncAtStripe* s, uint32_t first, uint32_t last,
                                           uint64_t* mismatches) {
    countAtMismatches(s, first, last, mismatches);
}
#endif

}  // namespace

int32_t encCountAtMismatches(const EncAtStripe* s, uint32_t first, uint32_t last,
                             uint64_t* mismatches) {
    if (last > ENC_AT_LARGEST) last = ENC_AT_LARGEST;
#if FLT_BMI2_BUILD
    if (s->bmi2 != 0) {
        countAtMismatchesBmi2(s, first, last, mismatches);
        return FLT_SUCCESS;
    }
#endif
    countAtMismatches(s, first, last, mismatches);
    return FLT_SUCCESS;
}

int32_t encSearchAtOffset(const EncAtStripe* s, const uint8_t* contexts, uint8_t* scratch,
                          uint32_t* offset, uint64_t* bits) {
    const uint32_t first = s->twoLine ? 5 : 3;
    const uint32_t last = s->mx > ENC_AT_LARGEST ? ENC_AT_LARGEST : s->mx;
    const uint32_t current = s->current;
    *offset = current;
    if (bits) *bits = 0;
    if (s->count == 0 || last < first) return FLT_SUCCESS;

    uint64_t mismatches[ENC_AT_LARGEST + 1] = {};
    (void)encCountAtMismatches(s, first, last, mismatches);

    // The current offset, the default place, then the best ranked.
    uint32_t tried[ENC_AT_TRIED + 2];
    uint32_t n = 0;
    tried[n++] = current;
    if (current != 0) tried[n++] = 0;
    bool taken[ENC_AT_LARGEST + 1] = {};
    taken[current] = true;
    taken[0] = true;
    bool currentLeast = true;
    for (uint32_t k = first; k <= last; ++k)
        if (mismatches[k] < mismatches[current]) currentLeast = false;
    if (mismatches[0] < mismatches[current]) currentLeast = false;
    if (currentLeast) return FLT_SUCCESS;
    for (uint32_t r = 0; r < ENC_AT_TRIED; ++r) {
        uint32_t best = 0;
        for (uint32_t k = first; k <= last; ++k)
            if (!taken[k] && (best == 0 || mismatches[k] < mismatches[best])) best = k;
        if (best == 0) break;
        taken[best] = true;
        tried[n++] = best;
    }

    // Round one: every offset over the first lines; round two: the two
    // cheapest go on to ENC_AT_TRIAL_LINES lines, each from its own state.
    const uint32_t lines = s->count < ENC_AT_TRIAL_LINES ? s->count : ENC_AT_TRIAL_LINES;
    const uint32_t roundOne = lines < ENC_AT_FIRST_ROUND_LINES ? lines : ENC_AT_FIRST_ROUND_LINES;
    Finalist finalists[2];
    uint32_t kept = 0;
    for (uint32_t t = 0; t < n; ++t) {
        std::memcpy(scratch, contexts, 4096);
        EncCostCoder coder{scratch, 0x10000, 0};
        bool previousTypical = s->previousTypical != 0;
        trialCode(&coder, s, 0, roundOne, tried[t], &previousTypical);
        const uint64_t cost = coder.bits + (tried[t] != current ? uint64_t(ENC_AT_MOVE_BITS) : 0u);
        // Its place among the finalists (earlier trials win ties).
        uint32_t at = kept;
        while (at > 0 && cost < finalists[at - 1].cost) --at;
        if (at >= 2) continue;
        if (kept < 2) ++kept;
        for (uint32_t k = kept - 1; k > at; --k) finalists[k] = finalists[k - 1];
        Finalist& f = finalists[at];
        f.offset = tried[t];
        f.cost = cost;
        f.a = coder.a;
        f.bits = coder.bits;
        f.previousTypical = previousTypical;
        std::memcpy(f.contexts, scratch, 4096);
    }
    uint64_t bestBits = ~uint64_t(0);
    for (uint32_t k = 0; k < kept; ++k) {
        Finalist& f = finalists[k];
        EncCostCoder coder{f.contexts, f.a, f.bits};
        trialCode(&coder, s, roundOne, lines, f.offset, &f.previousTypical);
        const uint64_t cost = coder.bits + (f.offset != current ? uint64_t(ENC_AT_MOVE_BITS) : 0u);
        if (cost < bestBits) {
            bestBits = cost;
            *offset = f.offset;
        }
    }
    if (bits) *bits = bestBits;
    return FLT_SUCCESS;
}

int32_t encTemplateTrialStripe(EncTemplateTrial* trial, uint32_t twoLine, const EncAtStripe* stripe,
                               uint8_t* scratch) {
    EncAtStripe s = *stripe;
    s.twoLine = twoLine;
    s.current = trial->offset;
    s.previousTypical = 0;
    const uint32_t b = s.bytes;
    if (s.y0 >= 2)
        s.previousTypical = rowsEqual(s.first - b, s.first - 2 * std::size_t(b), b) ? 1 : 0;
    else if (s.y0 == 1)
        s.previousTypical = rowIsZero(s.first - b, b) ? 1 : 0;
    uint32_t offset = s.current;
    (void)encSearchAtOffset(&s, trial->contexts, scratch, &offset, nullptr);
    if (offset != trial->offset) trial->bits += ENC_AT_MOVE_BITS;
    trial->offset = offset;
    EncCostCoder coder{trial->contexts, 0x10000, 0};
    trialCode(&coder, &s, s.count, offset);
    trial->bits += coder.bits;
    return FLT_SUCCESS;
}

namespace {

enum : uint32_t {
    TEMPLATE_SAMPLE_EVERY = 8,  // stripes 0, 8, 16, ... are coded on trial
    TWO_LINE_MARGIN_OF = 50,    // two-line wins below 49/50 of the three-line bits
};

struct ChoiceBlocks {
    const Allocator* allocator;
    uint8_t* window;
    uint8_t* three;
    uint8_t* two;
    uint8_t* scratch;
};

void releaseChoice(ChoiceBlocks* b) {
    uint8_t* blocks[4] = {b->window, b->three, b->two, b->scratch};
    for (uint8_t* block : blocks)
        if (block != nullptr) b->allocator->release(b->allocator->context, block);
}

// Lines y0 - 2 .. y0 + count - 1 of the image into window (rows above the
// image left 0), each cut or padded to `bytes` with the bits after the last
// pixel cleared.
int32_t fetchStripe(const EncLineSource* source, uint8_t* window, uint32_t y0, uint32_t count,
                    uint32_t width, uint32_t bytes) {
    const uint8_t lastMask = uint8_t(0xFFu << (8u * bytes - width));
    for (uint32_t k = 0; k < count + 2u; ++k) {
        uint8_t* row = window + std::size_t(k) * bytes;
        std::memset(row, 0, bytes);
        if (y0 + k < 2u) continue;
        const uint8_t* line = nullptr;
        uint32_t length = 0;
        const int32_t status = source->fetch(source->context, y0 + k - 2u, &line, &length);
        if (status != FLT_SUCCESS) return status;
        if (line != nullptr) std::memcpy(row, line, length < bytes ? length : bytes);
        row[bytes - 1] &= lastMask;
    }
    return FLT_SUCCESS;
}

}  // namespace

int32_t encChooseLowestTemplate(EncSetupParams* params, const EncLineSource* source) {
    if (params == nullptr || source == nullptr || source->fetch == nullptr) return FLT_ERR_PARAM;
    EncSettings* settings = &params->settings;
    if (settings->lowestTemplate != ENC_TEMPLATE_CHOOSE) return FLT_SUCCESS;
    // The layer plan exactly as encSetup makes it.
    EncSetupParams plan = *params;
    plan.settings.lowestTemplate = ENC_TEMPLATE_THREE_LINE;
    EncoderState state;
    int32_t status = encSetup(&state, &plan);
    const uint32_t reductions = state.reductions, planes = state.planes, l0 = state.l0;
    const uint32_t stripes = state.stripes, width = state.width, height = state.height;
    const uint32_t mx = state.mx, tpbon = (state.options & OPT_TPBON) ? 1u : 0u, bmi2 = state.bmi2;
    encRelease(&state);
    if (status != FLT_SUCCESS) return status;
    settings->lowestTemplate = ENC_TEMPLATE_THREE_LINE;
    if (reductions != 0 || planes != 1) return FLT_SUCCESS;

    const uint32_t bytes = (width + 7u) >> 3;
    ChoiceBlocks b{&params->allocator, nullptr, nullptr, nullptr, nullptr};
    const uint64_t windowBytes = uint64_t(l0 + 2u) * bytes;
    if (windowBytes <= 0xFFFFFFFFu)
        b.window = static_cast<uint8_t*>(b.allocator->allocate(b.allocator->context, uint32_t(windowBytes)));
    b.three = static_cast<uint8_t*>(b.allocator->allocate(b.allocator->context, 4096));
    b.two = static_cast<uint8_t*>(b.allocator->allocate(b.allocator->context, 4096));
    b.scratch = static_cast<uint8_t*>(b.allocator->allocate(b.allocator->context, 4096));
    if (b.window == nullptr || b.three == nullptr || b.two == nullptr || b.scratch == nullptr) {
        releaseChoice(&b);
        return FLT_ERR_NOMEM;
    }
    std::memset(b.three, 0, 4096);
    std::memset(b.two, 0, 4096);
    EncTemplateTrial three{b.three, 0, 0};
    EncTemplateTrial two{b.two, 0, 0};
    for (uint32_t s = 0; s < stripes && status == FLT_SUCCESS; s += TEMPLATE_SAMPLE_EVERY) {
        const uint32_t y0 = s * l0;
        const uint32_t count = height - y0 < l0 ? height - y0 : l0;
        status = fetchStripe(source, b.window, y0, count, width, bytes);
        if (status != FLT_SUCCESS) break;
        EncAtStripe stripe{};
        stripe.first = b.window + 2u * std::size_t(bytes);
        stripe.y0 = y0;
        stripe.count = count;
        stripe.width = width;
        stripe.bytes = bytes;
        stripe.tpbon = tpbon;
        stripe.mx = mx;
        stripe.bmi2 = bmi2;
        (void)encTemplateTrialStripe(&three, 0, &stripe, b.scratch);
        (void)encTemplateTrialStripe(&two, 1, &stripe, b.scratch);
    }
    releaseChoice(&b);
    if (status != FLT_SUCCESS) return status;
    // The sample's verdict is trusted when the two-line template gains 2% or
    // more: closer calls went either way on whole images (within 3%), and
    // three-line files decode faster.
    if (two.bits * TWO_LINE_MARGIN_OF < three.bits * (TWO_LINE_MARGIN_OF - 1u))
        settings->lowestTemplate = ENC_TEMPLATE_TWO_LINE;
    return FLT_SUCCESS;
}
