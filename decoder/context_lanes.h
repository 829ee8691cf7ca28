// The part of the lowest-layer contexts that the lines above give, for the
// eight pixels of a byte at once: one 64-bit word with a lane of 8 bits per
// pixel, so that a pixel loop takes each pixel's context as its lane, moved
// into place, with the current line's pixels added.
//
// The registers of the lines above are those of the lowest-layer decoder:
// at pixel x, pixel x + k of the line at bit 15 - k (k from -16 on). Lane k
// (bits 8k .. 8k + 7) holds, for pixel x + k:
//   three-line template: context bits 9 .. 2, that is line y - 2 from
//     x + k - 1 to x + k + 1 (lane bits 7 .. 5) and line y - 1 from
//     x + k - 2 to x + k + 2 (lane bits 4 .. 0); the context is
//     lane << 2 | the current line's bits;
//   two-line template: context bits 9 .. 4, line y - 1 from x + k - 3 to
//     x + k + 2 (lane bits 5 .. 0); the context is lane << 4 | the current
//     line's bits.
// With the AT pixel moved, the pixel it replaces (x + k + 2 of line y - 1,
// lane bit 0 in both templates) is left out.
//
// Each lane is a window of a few bits sliding over the line's bits, and the
// four lanes of either half of the word come from one 8- or 9-bit piece of
// the line: tables of 4 lanes by piece give the word in four loads (two for
// the two-line template).
#pragma once
#include <array>
#include <cstdint>

namespace lanes_detail {

// table[i], lane k (k = 0 .. 3): bits (3 - k) .. (3 - k) + width - 1 of i,
// moved up by `up` within the lane.
template <uint32_t SIZE>
constexpr std::array<uint32_t, SIZE> windows(uint32_t width, uint32_t up) {
    std::array<uint32_t, SIZE> t{};
    for (uint32_t i = 0; i < SIZE; ++i)
        for (uint32_t k = 0; k < 4; ++k) t[i] |= ((i >> (3 - k)) & ((1u << width) - 1u)) << (8 * k + up);
    return t;
}

// Line y - 1 in the three-line template (5 pixels), line y - 2 (3 pixels),
// line y - 1 in the two-line template (6 pixels).
inline constexpr std::array<uint32_t, 256> kThreeLineAbove1 = windows<256>(5, 0);
inline constexpr std::array<uint32_t, 64> kThreeLineAbove2 = windows<64>(3, 5);
inline constexpr std::array<uint32_t, 512> kTwoLineAbove1 = windows<512>(6, 0);

// The first piece's pixel fills the top of lane 0, the last one the bottom
// of lane 3.
static_assert(kThreeLineAbove1[0x80] == 0x10u && kThreeLineAbove1[0x01] == 0x01000000u);
static_assert(kThreeLineAbove2[0x20] == 0x80u && kThreeLineAbove2[0x01] == 0x20000000u);
static_assert(kTwoLineAbove1[0x100] == 0x20u && kTwoLineAbove1[0x01] == 0x01000000u);

}  // namespace lanes_detail

// The lanes of pixels x .. x + 7 from the registers of lines y - 1 and
// y - 2 at pixel x (above2 is not read for the two-line template).
// MOVED_AT: the AT pixel is away from its default place.
template <bool TWO_LINE, bool MOVED_AT>
inline uint64_t contextLanes(uint32_t above1, uint32_t above2) {
    using namespace lanes_detail;
    uint64_t lanes;
    if constexpr (TWO_LINE) {
        // Pixels x - 3 .. x + 9: pixel x + k at bit 9 - k.
        const uint32_t w = (above1 >> 6) & 0x1FFFu;
        lanes = uint64_t(kTwoLineAbove1[w >> 4]) | uint64_t(kTwoLineAbove1[w & 0x1FFu]) << 32;
        (void)above2;
    } else {
        // Line y - 1, pixels x - 2 .. x + 9, and line y - 2, pixels
        // x - 1 .. x + 8: pixel x + k at bit 9 - k and 8 - k.
        const uint32_t w1 = (above1 >> 6) & 0xFFFu;
        const uint32_t w2 = (above2 >> 7) & 0x3FFu;
        lanes = uint64_t(kThreeLineAbove1[w1 >> 4] | kThreeLineAbove2[w2 >> 4]) |
                uint64_t(kThreeLineAbove1[w1 & 0xFFu] | kThreeLineAbove2[w2 & 0x3Fu]) << 32;
    }
    if constexpr (MOVED_AT) lanes &= 0xFEFEFEFEFEFEFEFEull;
    return lanes;
}

// Where a lane goes in the context.
template <bool TWO_LINE>
inline constexpr uint32_t kLaneShift = TWO_LINE ? 4u : 2u;
