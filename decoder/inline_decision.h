// The arithmetic decision of arithDecode on registers held in locals, for
// the pixel loops of the layer decoders: they load the ArithDecoder's
// registers once per call, decide inline and store them back when they
// return. Every step is the one arithDecode takes, so both decide alike and
// a decode may pass from one to the other at any decision.
#pragma once
#include <bit>
#include <cstdint>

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
};

inline void loadRegisters(CoderRegisters& r, const ArithDecoder* d) {
    r.c = d->c;
    r.a = d->a;
    r.ct = d->ct;
    r.startPending = d->startPending;
    r.inputState = d->inputState;
    r.cur = d->cur;
    r.end = d->end;
    r.contexts = d->contexts;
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

// One decision in `context` on renormalised registers.
inline int32_t inlineDecideRenormalised(CoderRegisters& r, uint32_t context) {
    uint8_t* cx = r.contexts + (context & (ARITH_CONTEXTS - 1));
    const uint32_t byte = *cx;
    const uint32_t st = byte & 0x7Fu;
    if (st >= QE_STATES) return 0;  // never written by the decoder
    const uint32_t mps = byte >> 7;
    const uint32_t q = jbigQe[st];
    uint32_t a = r.a - q;
    if ((r.c >> 16) < a) {
        r.a = a;
        if (a >= 0x8000u) return int32_t(mps);
        if (q > a) {
            *cx = uint8_t(jbigNlps[st] ^ (mps << 7));
            return int32_t(1 - mps);
        }
        *cx = uint8_t((mps << 7) | jbigNmps[st]);
        return int32_t(mps);
    }
    r.c -= a << 16;
    r.a = q;
    if (q > a) {
        *cx = uint8_t((mps << 7) | jbigNmps[st]);
        return int32_t(mps);
    }
    *cx = uint8_t(jbigNlps[st] ^ (mps << 7));
    return int32_t(1 - mps);
}

// The decision of arithDecode on local registers, step for step. Returns the
// bit, or -1 when the input ran out (the caller repeats it later).
inline int32_t inlineDecide(CoderRegisters& r, uint32_t context) {
    if (!inlineRenormalise(r)) return -1;
    return inlineDecideRenormalised(r, context);
}

// What A may lose to decisions in a row that each return the more probable
// symbol and change nothing but A: while A stays at 0x8000 or more (no
// renormalisation, so no context update) and above the code value (the
// lower sub-interval). 0 when A is not renormalised, or at the start.
inline uint32_t settleRoom(const CoderRegisters& r) {
    if (r.startPending != 0 || r.a < 0x8000u) return 0;
    const uint32_t high = r.c >> 16;
    const uint32_t floor = high >= 0x8000u ? high + 1u : 0x8000u;
    return r.a >= floor ? r.a - floor : 0u;
}

// True when one more such decision, taking q off A, can be made (q may be
// the sum of several: A only falls).
inline bool settles(const CoderRegisters& r, uint32_t q) { return q != 0 && settleRoom(r) >= q; }
