// Fixed tables of the JBIG coders, shared read-only by decoder and encoder.
#pragma once
#include <cstdint>

// Probability estimation: 113 states, three parallel tables indexed by the
// state, and tables by context byte derived from them (constexpr, in
// tables/probability_table.h). NLPS carries the state's SWTCH flag in bit
// 7, so that NLPS[st] ^ (mps << 7) is directly the context byte after an LPS.
#include "tables/probability_table.h"

// The resolution-reduction table (tables/reduction_table.h) and the
// deterministic-prediction table derived from it (tables/prediction_table.h)
// are constexpr arrays, so lookups fold into the coders.
enum : uint32_t { RR_TABLE_SIZE = 4096 };
enum : uint32_t {
    DP_TABLE_SIZE = 6912,
    DP_PHASE0_START = 0,     // y even, x even: 256 entries
    DP_PHASE1_START = 256,   // y even, x odd: 512 entries
    DP_PHASE2_START = 768,   // y odd, x even: 2048 entries
    DP_PHASE3_START = 2816,  // y odd, x odd: 4096 entries
};

// True only when jbigReductionTable is the standard's own table (and so
// jbigDpTable its default DP table). While false, files that rely on the
// standard's default DP table are neither written nor decoded.
inline constexpr bool JBIG_TABLES_ARE_STANDARD = false;
