// The arithmetic decision of arithDecode on registers held in locals, for
// the pixel loops of the layer decoders: they load the ArithDecoder's
// registers once per call, decide inline and store them back when they
// return. Every step is the one arithDecode takes, so both decide alike and
// a decode may pass from one to the other at any decision.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "common/byte_order.h"
#include "decoder/arith_decoder.h"
#include "tables/jbig_tables.h"

// The arithmetic decoder's registers as locals for the length of a call.
struct CoderRegisters {
    uint32_t c;
    uint32_t a;
    uint32_t ct;
    uint32_t startPending;
    int32_t inputState;
    const uint8_t* cur;
    const uint8_t* end;
    uint8_t* contexts;
    const uint32_t* steps;  // decisionSteps()
};

// The probability table by context byte (tables/probability_table.h).
inline const uint32_t* decisionSteps() { return jbigSteps.data(); }

inline void loadRegisters(CoderRegisters& r, const ArithDecoder* d) {
    r.c = d->c;
    r.a = d->a;
    r.ct = d->ct;
    r.startPending = d->startPending;
    r.inputState = d->inputState;
    r.cur = d->cur;
    r.end = d->end;
    r.contexts = d->contexts;
    r.steps = decisionSteps();
}

inline void storeRegisters(const CoderRegisters& r, ArithDecoder* d) {
    d->c = r.c;
    d->a = r.a;
    d->ct = uint8_t(r.ct);
    d->startPending = uint16_t(r.startPending);
    d->inputState = r.inputState;
    d->cur = r.cur;
}

// The renormalisation before a decision, with the bytes it reads. Returns
// false when the input ran out (the shifts made so far stay made).
inline bool inlineRenormalise(CoderRegisters& r) {
    // The usual renormalisation needs no byte on the way: all its shifts at once.
    if (r.a < 0x8000u && r.startPending == 0) {
        const uint32_t n = uint32_t(std::countl_zero(r.a)) - 16u;
        if (r.ct >= n || r.inputState == ARITH_INPUT_MARKER) {
            r.c <<= n;
            r.a <<= n;
            r.ct = (r.ct - n) & 0xFFu;
        }
    }
    while (r.a < 0x8000u || r.startPending != 0) {
        if (r.ct == 0 && r.inputState != ARITH_INPUT_MARKER) {
            if (r.cur >= r.end) {
                // suspend: no byte for this shift (shifts so far are kept)
                r.inputState = ARITH_INPUT_EXHAUSTED;
                return false;
            }
            const uint32_t b = r.cur[0];
            if (b != 0xFFu) {
                r.cur += 1;
                r.c |= b << 8;
                r.ct = 8;
                r.inputState = ARITH_INPUT_NORMAL;
            } else if (r.cur + 1 >= r.end) {
                // suspend: a final 0xFF, its successor not yet known
                r.inputState = ARITH_INPUT_EXHAUSTED;
                return false;
            } else if (r.cur[1] != 0) {
                r.inputState = ARITH_INPUT_MARKER;
            } else {
                r.cur += 2;
                r.c |= 0xFFu << 8;
                r.ct = 8;
                r.inputState = ARITH_INPUT_NORMAL;
            }
        }
        r.c <<= 1;
        r.a <<= 1;
        r.ct = (r.ct - 1) & 0xFFu;
        if (r.a == 0x10000u) r.startPending = 0;
    }
    return true;
}

// One decision on renormalised registers, in the context whose byte is at
// cx: byte is that byte, step its entry of decisionSteps().
inline int32_t decideRenormalised(CoderRegisters& r, uint8_t* cx, uint32_t byte, uint32_t step) {
    const uint32_t mps = byte >> 7;
    const uint32_t q = step & 0xFFFFu;
    const uint32_t a = r.a - q;
    if ((r.c >> 16) < a) {
        r.a = a;
        if (a >= 0x8000u) return int32_t(mps);
        if (q > a) {
            *cx = uint8_t(step >> 24);
            return int32_t(mps ^ 1u);
        }
        *cx = uint8_t(step >> 16);
        return int32_t(mps);
    }
    r.c -= a << 16;
    r.a = q;
    if (q > a) {
        *cx = uint8_t(step >> 16);
        return int32_t(mps);
    }
    *cx = uint8_t(step >> 24);
    return int32_t(mps ^ 1u);
}

// decideStarted for a context whose byte the caller has read already.
inline int32_t decidePicked(CoderRegisters& r, uint32_t context, uint32_t byte) {
    if (r.a < 0x8000u && !inlineRenormalise(r)) return -1;
    return decideRenormalised(r, r.contexts + context, byte, r.steps[byte]);
}

// The start-up of the stripe's coder (A from 1 up to 0x10000, two bytes),
// made ahead of the decision that would make it: the pixel loops make it on
// entry, so that their decisions need not ask for it. Equal to letting that
// decision make it, as long as a decision follows. false when the input
// ran out.
inline bool inlineStart(CoderRegisters& r) { return r.startPending == 0 || inlineRenormalise(r); }

// A decision of the pixel loops, after inlineStart: the bit, or -1 when the
// input ran out (the caller repeats it later).
inline int32_t decideStarted(CoderRegisters& r, uint32_t context) {
    const uint32_t cx = context & (ARITH_CONTEXTS - 1);
    return decidePicked(r, cx, r.contexts[cx]);
}

// The decision of arithDecode on local registers, step for step. Returns the
// bit, or -1 when the input ran out (the caller repeats it later).
inline int32_t inlineDecide(CoderRegisters& r, uint32_t context) {
    if (!inlineStart(r)) return -1;
    return decideStarted(r, context);
}

// What A may lose to decisions in a row that each return the more probable
// symbol and change nothing but A: while A stays at 0x8000 or more (no
// renormalisation, so no context update) and above the code value (the
// lower sub-interval). 0 when A is not renormalised, or at the start.
// roomAbove: the same for A and C's top 16 bits (high) given apart.
inline uint32_t roomAbove(uint32_t a, uint32_t high) {
    const uint32_t floor = high >= 0x8000u ? high + 1u : 0x8000u;
    return a >= floor ? a - floor : 0u;
}
inline uint32_t settleRoom(const CoderRegisters& r) {
    if (r.startPending != 0 || r.a < 0x8000u) return 0;
    return roomAbove(r.a, r.c >> 16);
}

// True when one more such decision, taking q off A, can be made (q may be
// the sum of several: A only falls).
inline bool settles(const CoderRegisters& r, uint32_t q) { return q != 0 && settleRoom(r) >= q; }

// The branch-free forms of the layer decoders decide on A kept at the top
// of 32 bits (a = A << 16), which makes C >= A - Qe the upper sub-interval
// and the leading zeros of A the renormalisation's shifts. A's start value
// 0x10000 (before a stripe's first decision) becomes 0: the first decision
// reads it only as A - Qe, which modulo 2^32 is still right, and after any
// decision A is below 0x10000 and above 0 again. Entries by context byte
// from jbigAlignedSteps.
inline const uint64_t* alignedSteps() { return jbigAlignedSteps.data(); }

// The noisy forms' code register: 64 bits where the processor has such
// registers, 32 elsewhere (32-bit x86 builds, the Windows module among
// them), where a 64-bit C takes pairs of instructions at every step.
using CodeWord = std::conditional_t<(UINTPTR_MAX > 0xFFFFFFFFu), uint64_t, uint32_t>;
inline constexpr uint32_t kCodeUp = 8 * sizeof(CodeWord) - 32;  // C's place in a CodeWord

// The noisy form's registers: C as arithDecode keeps it in the top 32 bits
// of c, A at the top of 32 bits (decideAligned()). Below C's top 16 bits
// lie ct bits of coded data still to come. arithDecode keeps at most 8
// there, a byte at a time; a 64-bit c holds up to 48, read ahead in whole
// bytes before the next 0xFF (topUp(), once per output byte), so that a
// renormalisation rarely asks for a byte. A 32-bit c reads no byte ahead,
// and a renormalisation that needs one more byte takes it inline.
struct WideCode {
    CodeWord c;
    uint32_t a;
    uint32_t ct;
    const uint8_t* cur;
};

// From arithDecode's registers (renormalised, or at the start with A =
// 0x10000). After a marker C takes zero bits without end, and arithDecode's
// CT only counts down (modulo 256): ct is 64 more, so that the shifts of
// many decisions find it large enough.
inline WideCode wideCode(const CoderRegisters& r) {
    const uint32_t ct = r.inputState == ARITH_INPUT_MARKER ? 64u + r.ct : r.ct;
    return WideCode{CodeWord(r.c) << kCodeUp, r.a << 16, ct, r.cur};
}

// Back to arithDecode's registers: the whole bytes read ahead are given
// back (none is 0xFF, so each was one byte of input), C keeps the bits of
// the byte arithDecode would have read last, A is a's top 16 bits (a of 0:
// the start value 0x10000, before any decision).
inline void narrowCode(const WideCode& g, CoderRegisters& r) {
    r.a = g.a != 0 ? g.a >> 16 : 0x10000u;
    if (r.inputState == ARITH_INPUT_MARKER) {
        r.c = uint32_t(g.c >> kCodeUp);
        r.ct = (g.ct - 64u) & 0xFFu;
        r.cur = g.cur;
    } else {
        const uint32_t ct = g.ct & 7u;
        r.c = uint32_t(g.c >> kCodeUp) & (0xFFFFFFFFu << (16u - ct));
        r.ct = ct;
        r.cur = g.cur - (g.ct >> 3);
    }
}

// Reads ahead whole bytes into a 64-bit c, up to 48 bits below C's top 16
// and up to the first 0xFF among the next eight, while eight bytes are left
// in the window and no marker has been met.
[[gnu::always_inline]] inline void topUp(WideCode& g, const CoderRegisters& r) {
    if constexpr (sizeof(CodeWord) == 8) {
        if (r.end - g.cur < 8 || r.inputState != ARITH_INPUT_NORMAL) return;
        const uint64_t w = fltReadBe64(g.cur);
        // 0x80 in each byte of w that is 0xFF (exact for every byte).
        const uint64_t x = ~w;
        const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
        const uint64_t ff = ~(((x & low7) + low7) | x | low7);
        const uint32_t plain = uint32_t(std::countl_zero(ff)) >> 3;  // bytes before the first 0xFF (8: none)
        const uint32_t room = (48u - g.ct) >> 3;
        const uint32_t take = plain < room ? plain : room;
        // Bytes cur[0 .. take) below the ct bits there are.
        g.c |= (w >> 1 >> (63u - 8u * take)) << (48u - g.ct - 8u * take);
        g.cur += take;
        g.ct += 8u * take;
    } else {
        (void)g;
        (void)r;
    }
}

// One such decision in the context whose byte is at slot and whose entry
// is step, with a renormalised: no branch on the outcome. In the upper
// sub-interval A becomes Qe, in the lower one A - Qe, the symbols exchanged
// when A - Qe < Qe; the byte changes with a renormalisation (A below half),
// to the LPS's next byte when the symbol is the less probable one. C is
// in the top 32 bits of c (WideCode). Returns the bit; c and a as the
// decision leaves them (a never 0: Qe > 0, and A >= half > Qe), for
// wideRenormalise.
[[gnu::always_inline]] inline uint32_t decideAligned(CodeWord& c, uint32_t& a, uint64_t step, uint8_t* slot) {
    const uint32_t q = uint32_t(step);
    const uint32_t aq = a - q;
    const uint32_t upper = uint32_t(uint32_t(c >> kCodeUp) >= aq);
    const uint32_t lps = upper ^ uint32_t(q > aq);
    a = upper != 0 ? q : aq;
    c -= CodeWord(aq & (0u - upper)) << kCodeUp;
    const uint32_t change = uint32_t(a < 0x80000000u);
    *slot = uint8_t(step >> (40u + 8u * (change + lps)));
    return (uint32_t(step >> 32) & 1u) ^ lps;
}

// The renormalisation after decideAligned on a WideCode when C has the
// bits for all its shifts, or (32-bit c) when the one byte it needs is an
// ordinary one at cur (not 0xFF, r's input state normal): true. false:
// nothing done (the caller renormalises the usual way, narrowCode,
// inlineRenormalise, wideCode).
[[gnu::always_inline]] inline bool wideRenormalise(WideCode& g, const CoderRegisters& r) {
    const uint32_t n = uint32_t(__builtin_clz(g.a));  // 0 without a renormalisation
    if (g.ct >= n) [[likely]] {
        g.c <<= n;
        g.a <<= n;
        g.ct -= n;
        return true;
    }
    if constexpr (sizeof(CodeWord) == 4) {
        if (n - g.ct <= 8u && g.cur < r.end && *g.cur != 0xFFu && r.inputState == ARITH_INPUT_NORMAL) {
            // ct shifts, the byte into bits 8 .. 15, the other shifts.
            g.c = (g.c << n) | (uint32_t(*g.cur) << (8u + n - g.ct));
            ++g.cur;
            g.a <<= n;
            g.ct = g.ct + 8u - n;
            return true;
        }
    } else {
        (void)r;
    }
    return false;
}

// What A may lose to such decisions on a WideCode (renormalised, or at the
// start with a of 0), as settleRoom.
inline uint32_t wideSettleRoom(const WideCode& g) {
    return roomAbove(g.a != 0 ? g.a >> 16 : 0x10000u, uint32_t(g.c >> (kCodeUp + 16)));
}

// What wideRenormalisedApart() leaves: the coder, and ok false when the
// input ran out (the shifts made so far stay made).
struct WideRenormalised {
    WideCode g;
    bool ok;
};

// The renormalisation of a WideCode's A (below half) when C lacks bits for
// it: whole bytes read ahead (topUp), or the usual way when those do not
// suffice. The coder comes and goes by value: a pointer to the pixel
// loop's WideCode would keep it in memory for the whole loop.
[[gnu::noinline]] inline WideRenormalised wideRenormalisedApart(WideCode g, CoderRegisters& r) {
    topUp(g, r);
    if (wideRenormalise(g, r)) return {g, true};
    narrowCode(g, r);
    const bool ok = inlineRenormalise(r);
    return {wideCode(r), ok};
}

// The same on the caller's WideCode: false when the input ran out.
[[gnu::always_inline]] inline bool wideRenormaliseApart(WideCode& g, CoderRegisters& r) {
    const WideRenormalised done = wideRenormalisedApart(g, r);
    g = done.g;
    return done.ok;
}

// The renormalisation before a decision on a WideCode (as arithDecode makes
// it before each): none while A is half or more (a of 0: the start value).
// false when the input ran out.
[[gnu::always_inline]] inline bool wideRenormaliseBefore(WideCode& g, CoderRegisters& r) {
    return g.a - 1u >= 0x7FFFFFFFu || wideRenormalise(g, r) || wideRenormaliseApart(g, r);
}

// The decision of decideRenormalised on a WideCode (A renormalised, or at
// the start), in the context whose byte is at cx (byte, its entry step of
// decisionSteps()): the bit. A may be left below half.
[[gnu::always_inline]] inline uint32_t decideWideOnly(WideCode& g, uint8_t* cx, uint32_t byte, uint32_t step) {
    const uint32_t mps = byte >> 7;
    const uint32_t q = step << 16;  // Qe at the top of 32 bits, as a is
    const uint32_t aq = g.a - q;
    if (uint32_t(g.c >> kCodeUp) < aq) [[likely]] {
        g.a = aq;
        if (aq >= 0x80000000u) [[likely]]
            return mps;
        if (q > aq) {
            *cx = uint8_t(step >> 24);
            return mps ^ 1u;
        }
        *cx = uint8_t(step >> 16);
        return mps;
    }
    g.c -= CodeWord(aq) << kCodeUp;
    g.a = q;
    if (q > aq) {
        *cx = uint8_t(step >> 16);
        return mps;
    }
    *cx = uint8_t(step >> 24);
    return mps ^ 1u;
}

// decideWideOnly and the renormalisation after it: in the pixel loops that
// take it, C holds up to 48 bits read ahead, so that a renormalisation
// seldom stops for a byte. Returns the bit; more false when the input ran
// out during that renormalisation (the decision is made, the rest of the
// renormalisation waits for the next decision's inlineRenormalise).
[[gnu::always_inline]] inline uint32_t decideWide(WideCode& g, CoderRegisters& r, uint8_t* cx, uint32_t byte,
                                                  uint32_t step, bool& more) {
    const uint32_t bit = decideWideOnly(g, cx, byte, step);
    more = true;
    if (g.a < 0x80000000u && !wideRenormalise(g, r)) [[unlikely]]
        more = wideRenormaliseApart(g, r);
    return bit;
}

// A decision on a WideCode (as decideWideOnly()) whose a - Qe is above
// this is the more probable symbol and nothing else happens: a - Qe above
// C's top 32 bits (the lower sub-interval) and at least half (no
// renormalisation). It changes only when C does. (At the start, with A
// 0x10000, C's top 32 bits may all be 1: no a - Qe is above them.)
[[gnu::always_inline]] inline uint32_t wideLikelyAbove(const WideCode& g) {
    const uint32_t high = uint32_t(g.c >> kCodeUp);
    return high > 0x7FFFFFFFu ? high : 0x7FFFFFFFu;
}

// decideWideOnly as one test and, where it fails, decideAligned(): step is
// the context byte's entry of alignedSteps(), likelyAbove wideLikelyAbove()
// of g. The other decisions (the upper sub-interval, or A left below half)
// all renormalise; once the one test has gone their way, the processor
// would often guess further tests wrong as well, and decideAligned has
// none. unlikely is set for them: then A is to be renormalised, and
// likelyAbove worked out again.
[[gnu::always_inline]] inline uint32_t decideWideSplit(WideCode& g, uint8_t* cx, uint32_t byte, uint64_t step,
                                                       uint32_t likelyAbove, bool& unlikely) {
    const uint32_t aq = g.a - uint32_t(step);
    if (aq > likelyAbove) [[likely]] {
        g.a = aq;
        unlikely = false;
        return byte >> 7;
    }
    unlikely = true;
    return decideAligned(g.c, g.a, step, cx);
}

// What a white run through renormalisations decided (the layer decoders'
// wide runs): `pixels` from where it began, all white but the last when
// lastBit is 1; g the coder after them; more false when the input ran out
// in the renormalisation after the last.
struct WideRun {
    WideCode g;
    uint32_t pixels;
    uint32_t lastBit;
    bool more;
};
