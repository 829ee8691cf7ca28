// The adaptive template of both stripe encoders: statistics of one line
// for every candidate AT offset, the decision to move the AT pixel, and the
// ATMOVE segment that announces it before the stripe's coded data.
#pragma once
#include <cstdint>

#include "encoder/output_buffer.h"

enum : uint32_t {
    ENC_AT_COUNTERS = 256,
    // The largest AT offset the stripe encoders use (MX 32 is the largest
    // the module's header check takes): pixels x - 1 .. x - 32 of the
    // current line stay in their 64-bit registers.
    ENC_AT_LARGEST = 32,
};

// Statistics of one line: counters[0] for (x + 2, y - 1), counters[k] for
// (x - k, y), firstCandidate <= k <= lastCandidate, over xFrom <= x < xTo;
// *sampled counts the pixels. above may be null (a line of zeros).
int32_t encSampleAtLine(uint32_t* counters, uint32_t* sampled, const uint8_t* line,
                        const uint8_t* above, uint32_t bytes, uint32_t xFrom, uint32_t xTo,
                        uint32_t firstCandidate, uint32_t lastCandidate);
// The offset to move to, or -1 to keep the current one.
int32_t encChooseAtOffset(const uint32_t* counters, uint32_t firstCandidate,
                          uint32_t lastCandidate, uint32_t sampled, uint32_t current);
// ESC ATMOVE: from `line` of the stripe on, tx (ty 0).
int32_t encPutAtMove(OutputBuffer* out, uint32_t line, uint32_t tx);
// Statistics over the stripe's lines (first, `bytes` per line, `count`
// lines from layer line y0; pixels mx <= x < xTo sampled) and the AT
// decision with its ATMOVE segment. Returns the line of the stripe from
// which *newOffset applies, or -1 when the offset stays. bmi2: 1 samples
// in the BMI2 build (common/cpu_features.h), with the same counts.
int64_t encDecideAtMove(OutputBuffer* out, const uint8_t* first, uint32_t bytes, uint32_t count,
                        uint32_t y0, uint32_t xTo, uint32_t firstCandidate, uint32_t mx,
                        uint32_t current, uint32_t* newOffset, uint32_t bmi2);
