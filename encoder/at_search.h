// The AT search of the lowest-resolution layer: per stripe, the offset
// that codes the stripe's first lines in the fewest bits, among the few
// that predict its pixels best; and the template (three-line or
// two-line) that codes a sample of the layer's stripes in fewer bits.
#pragma once
#include <cstdint>

// One stripe of the lowest layer as the search sees it.
struct EncAtStripe {
    const uint8_t* first;     // line 0 of the stripe; the lines above it readable (down to line 0 of the layer)
    uint32_t y0;              // layer line of `first`
    uint32_t count;           // lines in the stripe
    uint32_t width;           // layer width
    uint32_t bytes;           // bytes per line
    uint32_t twoLine;         // 1: two-line template
    uint32_t tpbon;           // 1: typical prediction of lines
    uint32_t previousTypical; // typical flag of the line above the stripe (TPBON)
    uint32_t mx;              // largest offset tried, at most 32
    uint32_t current;         // offset in force at the stripe's start (0: default place)
    uint32_t bmi2;            // 1: counts and trials in their BMI2 builds (common/cpu_features.h)
};

enum : uint32_t {
    ENC_AT_TRIED = 3,         // offsets coded on trial beside the current one and the default place
    ENC_AT_TRIAL_LINES = 16,   // lines of the stripe coded on trial by the two finalists,
    ENC_AT_FIRST_ROUND_LINES = 4,  // and by every offset tried, which picks the finalists
    ENC_AT_MOVE_BITS = 64,    // what an ATMOVE segment costs
};

// Mismatch counts of the stripe: mismatches[0] for the default place
// (x + 2, y - 1), mismatches[k] for (x - k, y), k = first .. last (at most
// 32); pixels outside the layer are 0.
int32_t encCountAtMismatches(const EncAtStripe* stripe, uint32_t first, uint32_t last,
                             uint64_t* mismatches);

// The offset to code the stripe with, from its line 0: of the ENC_AT_TRIED
// offsets with the fewest mismatches, the current offset and the default
// place, the one whose trial coding of the first ENC_AT_TRIAL_LINES lines
// (from `contexts`, the plane coder's contexts at the stripe's start) costs
// the fewest bits, a change counted at ENC_AT_MOVE_BITS. Every offset is
// coded over the first ENC_AT_FIRST_ROUND_LINES lines, and the two cheapest
// there go on. The current offset is kept without trials when it mismatches
// least. `scratch`: 4096 bytes. *bits (may be null): the trial cost of the
// chosen offset.
int32_t encSearchAtOffset(const EncAtStripe* stripe, const uint8_t* contexts, uint8_t* scratch,
                          uint32_t* offset, uint64_t* bits);

// Running cost of one template over sampled stripes of the lowest layer:
// each stripe takes the offset the search finds, and is then coded by the
// cost counter from the contexts the earlier sampled stripes left.
struct EncTemplateTrial {
    uint8_t* contexts;        // 4096 bytes, zero at the start
    uint32_t offset;          // offset in force
    uint64_t bits;            // code bits so far, ATMOVE included
};
// Adds one stripe (stripe->twoLine, stripe->current and stripe->previousTypical are
// taken from the trial and the stripe's own line above). scratch: 4096 bytes.
int32_t encTemplateTrialStripe(EncTemplateTrial* trial, uint32_t twoLine, const EncAtStripe* stripe,
                               uint8_t* scratch);
