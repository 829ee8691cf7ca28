// One line of the lowest-resolution layer through the arithmetic encoder,
// or through a cost counter that follows the same contexts and interval
// register and counts code bits instead of writing them (the AT search's
// trial coding).
//
// Lines are carried in 64-bit shift registers, one byte loaded per eight
// pixels. In every register the pixel x + k of its line sits at bit 15 - k
// while pixel x is being handled, so the pixels already coded on the
// current line lie above bit 15 (back to x - 48) and each context bit comes
// from a fixed position; the AT pixel may sit up to 32 pixels to the left.
#pragma once
#include <bit>
#include <cstdint>

#include "common/cpu_features.h"
#include "encoder/adaptive_template.h"
#include "encoder/arith_encoder.h"
#include "encoder/row_scan.h"
#include "tables/jbig_tables.h"

// The contexts and A of an arithmetic encoder; bits counts A's
// renormalising shifts, which are the code bits the encoder would write.
struct EncCostCoder {
    uint8_t* contexts;  // 4096 context bytes
    uint32_t a;
    uint64_t bits;
};

inline void encCostEncode(EncCostCoder* c, uint32_t context, uint32_t bit) {
    uint8_t* slot = c->contexts + (context & 0xFFF);
    const uint32_t s = *slot;
    const uint32_t st = s & 0x7F;
    const uint32_t q = jbigQe[st];
    uint32_t a = c->a - q;
    if ((bit & 1) == (s >> 7)) {
        if (a >= 0x8000) {
            c->a = a;
            return;
        }
        if (a < q) a = q;
        *slot = uint8_t(jbigNmps[st] | (s & 0x80));
    } else {
        if (a >= q) a = q;
        *slot = uint8_t(jbigNlps[st] ^ (s & 0x80));
    }
    // 0 < a < 0x8000 here: shift until bit 15 is set.
    const uint32_t shifts = uint32_t(std::countl_zero(a)) - 16u;
    c->a = a << shifts;
    c->bits += shifts;
}

// A coder's registers in locals while one line is coded: the arithmetic
// encoder's (ArithLive), or the cost counter's.
struct EncCostLive {
    uint8_t* contexts;
    uint32_t a;
    uint64_t bits;
    EncCostCoder* coder;
};

inline ArithLive encLive(ArithEncoder* coder, OutputBuffer* out) { return arithLive(coder, out); }
inline EncCostLive encLive(EncCostCoder* coder, OutputBuffer*) {
    return EncCostLive{coder->contexts, coder->a, coder->bits, coder};
}
inline void encLiveStore(ArithLive& r) { arithLiveStore(r); }
inline void encLiveStore(const EncCostLive& r) {
    r.coder->a = r.a;
    r.coder->bits = r.bits;
}

inline void encLiveCode(ArithLive& r, uint32_t context, uint32_t bit) { arithCode(r, context, bit); }

inline void encLiveCode(EncCostLive& r, uint32_t context, uint32_t bit) {
    EncCostCoder c{r.contexts, r.a, r.bits};
    encCostEncode(&c, context, bit);
    r.a = c.a;
    r.bits = c.bits;
}

inline void encLiveCodeFlat(ArithLive& r, const uint32_t* steps, uint32_t context, uint32_t bit) {
    arithCodeFlat(r, steps, context, bit);
}
inline void encLiveCodeFlat(EncCostLive& r, const uint32_t*, uint32_t context, uint32_t bit) {
    encLiveCode(r, context, bit);
}

inline void encLiveWhiteRun(ArithLive& r, uint64_t n) { arithCodeWhiteRun(r, n); }
inline void encLiveWhiteRun(EncCostLive& r, uint64_t n) {
    while (n != 0) {
        const uint32_t q = jbigQe[r.contexts[0]];
        const uint32_t room = r.a - 0x8000u;
        if (n <= room && uint32_t(n) * q <= room) {
            r.a -= uint32_t(n) * q;
            return;
        }
        const uint32_t free = room / q;
        r.a -= free * q;
        n -= free;
        encLiveCode(r, 0, 0);
        --n;
    }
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
    uint64_t whiteCur;
    uint64_t whiteAbove1;
    uint64_t whiteAbove2;
};

inline LowestTemplate encLowestTemplate(bool twoLine, uint32_t tx) {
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
    t.whiteCur = ((uint64_t(2) << (15 + back)) - 1u) & ~uint64_t(0xFF);
    t.whiteAbove1 = twoLine ? 0x7FFC0u : 0x3FFC0u;  // line y - 1, x - 3 (or x - 2) .. x + 9
    t.whiteAbove2 = twoLine ? 0u : 0x1FF80u;        // line y - 2, x - 1 .. x + 8
    return t;
}

// Template kinds of encCodeLowestLine: the masks of `t`, or fixed masks for
// the AT pixel in its default place (three-line or two-line template).
enum LowestTemplateKind { TEMPLATE_MOVED, TEMPLATE_THREE_DEFAULT, TEMPLATE_TWO_DEFAULT };

// The context of pixel x + i, the registers being at pixel x (i < 8).
template <LowestTemplateKind KIND>
inline uint32_t encLowestContext(uint64_t rc, uint64_t r1, uint64_t r2, uint32_t i, const LowestTemplate& t) {
    if constexpr (KIND == TEMPLATE_THREE_DEFAULT)
        return uint32_t(((r2 >> (7 - i)) & 0x380u) | ((r1 >> (11 - i)) & 0x7Cu) | ((rc >> (16 - i)) & 0x3u));
    else if constexpr (KIND == TEMPLATE_TWO_DEFAULT)
        return uint32_t(((r1 >> (9 - i)) & 0x3F0u) | ((rc >> (16 - i)) & 0xFu));
    else
        return uint32_t(((r2 >> (7 - i)) & t.mask2) | ((r1 >> (t.shift1 - i)) & t.mask1) |
                        ((rc >> (t.shiftAt - i)) & t.maskAt) | ((rc >> (16 - i)) & t.maskCur));
}

template <LowestTemplateKind KIND, bool FLAT, class Coder>
[[gnu::always_inline]] inline void encCodeLowestLineBody(Coder* coder, OutputBuffer* out, const uint8_t* line,
                                                         const uint8_t* above1, const uint8_t* above2,
                                                         uint32_t width, uint32_t bytes, const LowestTemplate& t) {
    if (bytes == 0) return;
    auto live = encLive(coder, out);
    const uint32_t* steps = arithSteps();
    uint64_t rc = uint64_t(line[0]) << 8;
    uint64_t r1 = above1 ? uint64_t(above1[0]) << 8 : 0;
    uint64_t r2 = above2 ? uint64_t(above2[0]) << 8 : 0;
    // White runs look at all three rows; a row above the image is the line
    // itself there, which adds nothing.
    const uint8_t* scan1 = above1 ? above1 : line;
    const uint8_t* scan2 = above2 ? above2 : line;
    const uint32_t fullBytes = width >> 3;
    uint32_t x = 0;
    for (uint32_t k = 0; k < bytes; ++k) {
        if (k + 1 < bytes) {
            rc |= line[k + 1];
            if (above1) r1 |= above1[k + 1];
            if (above2) r2 |= above2[k + 1];
        }
        const uint32_t stop = (width - x < 8) ? width : x + 8;
        if (stop - x == 8 && ((rc & t.whiteCur) | (r1 & t.whiteAbove1) | (r2 & t.whiteAbove2)) == 0 &&
            live.contexts[0] < 0x80) {
            // White pixels in context 0, whose MPS is white: bytes k .. k + m - 1.
            // Byte k qualifies; so does every further byte that is 0 in all
            // three rows, but for the last one before a byte that is not,
            // whose first pixels above may still reach its contexts.
            uint32_t end = encZeroBytesEnd(line, scan1, scan2, k + 1, fullBytes);
            if (end > k + 1 && end < bytes &&
                ((above1 ? above1[end] & t.whiteAbove1 : 0) | (above2 ? above2[end] & t.whiteAbove2 : 0)) != 0)
                --end;
            const uint32_t m = end - k;
            encLiveWhiteRun(live, uint64_t(m) * 8u);
            // The registers as after m bytes: only byte k + m is not 0 and
            // still to load.
            const uint32_t shift = 8u * m;
            rc = shift < 64 ? rc << shift : 0;
            r1 = shift < 64 ? r1 << shift : 0;
            r2 = shift < 64 ? r2 << shift : 0;
            if (m >= 2 && end < bytes) {
                rc |= uint64_t(line[end]) << 8;
                if (above1) r1 |= uint64_t(above1[end]) << 8;
                if (above2) r2 |= uint64_t(above2[end]) << 8;
            }
            x += shift;
            k = end - 1;
            continue;
        }
        if (stop - x == 8) {
            // A whole byte, unrolled: pixel x + i reads the registers at
            // fixed positions i places further right, and they move once.
#pragma GCC unroll 8
            for (uint32_t i = 0; i < 8; ++i)
                if constexpr (FLAT)
                    encLiveCodeFlat(live, steps, encLowestContext<KIND>(rc, r1, r2, i, t), uint32_t(rc >> (15 - i)) & 1u);
                else
                    encLiveCode(live, encLowestContext<KIND>(rc, r1, r2, i, t), uint32_t(rc >> (15 - i)) & 1u);
            rc <<= 8;
            r1 <<= 8;
            r2 <<= 8;
            x = stop;
            continue;
        }
        for (; x < stop; ++x) {
            encLiveCode(live, encLowestContext<KIND>(rc, r1, r2, 0, t), uint32_t(rc >> 15) & 1u);
            rc <<= 1;
            r1 <<= 1;
            r2 <<= 1;
        }
    }
    encLiveStore(live);
}

// The line coder for any processor, and (where built) for one with BMI2
// (common/cpu_features.h).
template <LowestTemplateKind KIND, bool FLAT, class Coder>
void encCodeLowestLine(Coder* coder, OutputBuffer* out, const uint8_t* line, const uint8_t* above1,
                       const uint8_t* above2, uint32_t width, uint32_t bytes, const LowestTemplate& t) {
    encCodeLowestLineBody<KIND, FLAT>(coder, out, line, above1, above2, width, bytes, t);
}

#if FLT_BMI2_BUILD
template <LowestTemplateKind KIND, bool FLAT, class Coder>
FLT_BMI2_TARGET void encCodeLowestLineBmi2(Coder* coder, OutputBuffer* out, const uint8_t* line,
                                           const uint8_t* above1, const uint8_t* above2, uint32_t width,
                                           uint32_t bytes, const LowestTemplate& t) {
    encCodeLowestLineBody<KIND, FLAT>(coder, out, line, above1, above2, width, bytes, t);
}
#endif

template <LowestTemplateKind KIND, bool FLAT, class Coder>
inline void encCodeLowestLineOn(bool bmi2, Coder* coder, OutputBuffer* out, const uint8_t* line,
                                const uint8_t* above1, const uint8_t* above2, uint32_t width, uint32_t bytes,
                                const LowestTemplate& t) {
#if FLT_BMI2_BUILD
    if (bmi2) return encCodeLowestLineBmi2<KIND, FLAT>(coder, out, line, above1, above2, width, bytes, t);
#else
    (void)bmi2;
#endif
    encCodeLowestLine<KIND, FLAT>(coder, out, line, above1, above2, width, bytes, t);
}

// One line with offset tx (0: the AT pixel in its default place); flat
// codes its whole bytes with arithCodeFlat (the cost counter ignores it).
template <class Coder>
inline void encCodeLowestLineAt(Coder* coder, OutputBuffer* out, const uint8_t* line,
                                const uint8_t* above1, const uint8_t* above2, uint32_t width,
                                uint32_t bytes, bool twoLine, uint32_t tx, bool flat = false, bool bmi2 = false) {
    const LowestTemplate t = encLowestTemplate(twoLine, tx);
    if (flat) {
        if (tx != 0)
            encCodeLowestLineOn<TEMPLATE_MOVED, true>(bmi2, coder, out, line, above1, above2, width, bytes, t);
        else if (twoLine)
            encCodeLowestLineOn<TEMPLATE_TWO_DEFAULT, true>(bmi2, coder, out, line, above1, above2, width, bytes, t);
        else
            encCodeLowestLineOn<TEMPLATE_THREE_DEFAULT, true>(bmi2, coder, out, line, above1, above2, width, bytes, t);
    } else if (tx != 0) {
        encCodeLowestLineOn<TEMPLATE_MOVED, false>(bmi2, coder, out, line, above1, above2, width, bytes, t);
    } else if (twoLine) {
        encCodeLowestLineOn<TEMPLATE_TWO_DEFAULT, false>(bmi2, coder, out, line, above1, above2, width, bytes, t);
    } else {
        encCodeLowestLineOn<TEMPLATE_THREE_DEFAULT, false>(bmi2, coder, out, line, above1, above2, width, bytes, t);
    }
}
