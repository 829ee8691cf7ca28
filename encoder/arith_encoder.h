// Arithmetic encoder of the JBIG stripe coded data; its bytes go to the
// 1024-byte output buffer (encoder/output_buffer.h).
#pragma once
#include <array>
#include <bit>
#include <cstdint>

#include "encoder/output_buffer.h"
#include "tables/jbig_tables.h"

struct ArithEncoder {
    uint32_t c;          // code register: bits 19..26 next byte, bit 27 carry
    uint32_t a;          // interval register
    uint8_t* contexts;   // 4096 context bytes
    uint32_t sc;         // 0xFF bytes held back behind heldByte
    uint32_t ct;         // shifts until the next byte is complete
    int32_t heldByte;    // last completed byte not yet written, -1 when none
    uint32_t completed;  // code bytes completed since set-up (wraps): C's shifts are
                         // 8 x completed - ct, up to a constant
};

void arithEncoderReset(ArithEncoder* encoder, int clearContexts);
void arithEncode(ArithEncoder* encoder, uint32_t context, uint32_t bit, OutputBuffer* out);
void arithEncoderFlush(ArithEncoder* encoder, OutputBuffer* out);

// arithEncode for the stripe encoders' pixel loops: a more probable symbol
// that leaves A at 0x8000 or more is settled here, inline; everything else
// goes to arithEncode. Same bytes, same context updates.
inline void arithEncodeInline(ArithEncoder* encoder, uint32_t context, uint32_t bit,
                              OutputBuffer* out) {
    const uint32_t s = encoder->contexts[context & 0xFFF];
    const uint32_t a = encoder->a - jbigQe[s & 0x7F];
    if ((bit & 1) == (s >> 7) && a >= 0x8000) {
        encoder->a = a;
        return;
    }
    arithEncode(encoder, context, bit, out);
}

// The end of a stripe data entity: the coder's last bytes, ESC SDNORM, and
// the block written out. FLT_ERR_WRITE from the first write that fails.
int32_t encEndStripe(ArithEncoder* coder, OutputBuffer* out);

// The registers of an encoder held in locals while a stripe encoder codes
// a line: arithLive loads them, arithLiveStore writes them back, and
// arithCode makes decisions on them with the same bytes and context
// updates as arithEncode.
//
// In locals C is 64 bits wide and up to ARITH_PENDING completed code bytes
// stay in it above the byte being formed (a carry runs through them as
// through any bits of C), so that the renormalisations go out of line
// once per ARITH_PENDING bytes, not once per byte: ct counts the shifts
// until one more byte would complete. arithLiveStore, and the shift that
// would complete it (arithSettle), hand the completed bytes to the
// held-byte logic.
enum : uint32_t { ARITH_PENDING = 4 };

struct ArithLive {
    uint8_t* contexts;
    uint32_t a;
    uint32_t ct;
    uint64_t c;
    ArithEncoder* encoder;  // held byte and 0xFF count; its ct is CT as at arithLive
    OutputBuffer* out;
};

inline ArithLive arithLive(ArithEncoder* e, OutputBuffer* out) {
    return ArithLive{e->contexts, e->a, e->ct + 8u * ARITH_PENDING, e->c, e, out};
}

// The completed bytes held in a live C (c, ct as in ArithLive) go to the
// encoder, whose CT is then as after arithEncode; returns the C that is
// left. By value, so that the registers of the callers' loops stay in
// registers.
uint64_t arithSettle(ArithEncoder* encoder, OutputBuffer* out, uint64_t c, uint32_t ct);

inline void arithLiveStore(ArithLive& r) {
    if (r.ct != r.encoder->ct + 8u * ARITH_PENDING) {
        r.c = arithSettle(r.encoder, r.out, r.c, r.ct);
        r.ct = r.encoder->ct + 8u * ARITH_PENDING;
    }
    r.encoder->a = r.a;
    r.encoder->c = uint32_t(r.c);
}

// `shifts` renormalising shifts of C, shifts >= ct: the code bytes they
// complete go out. Returns the new C (low half) and CT (high half).
uint64_t arithShiftOut(ArithEncoder* encoder, OutputBuffer* out, uint32_t c, uint32_t ct,
                       uint32_t shifts);

// Renormalisation of 0 < a < 0x10000 in one step (no shift when a >= 0x8000).
// a is never 0, so the leading-zero count needs no test for it.
inline void arithRenormalise(ArithLive& r, uint32_t a) {
    const uint32_t shifts = uint32_t(__builtin_clz(a)) - 16u;
    r.a = a << shifts;
    if (__builtin_expect(shifts < r.ct, 1)) {
        r.c <<= shifts;
        r.ct -= shifts;
    } else {
        // Settled, C has room for ARITH_PENDING bytes more, and one
        // decision shifts at most 15 times.
        r.c = arithSettle(r.encoder, r.out, r.c, r.ct) << shifts;
        r.ct = r.encoder->ct + 8u * ARITH_PENDING - shifts;
    }
}

// arithCode's template argument: the exchange of the two parts (C moves
// up and A becomes Qe) chosen by a mask instead of a branch. It pays where
// decisions often renormalise and the exchange is hard to foretell, as in
// the differential layers, whose coded pixels lie mostly at edges. Where
// renormalising is rare (the lowest layer's usual lines) the branch costs
// less, and the masks also change the register use of the callers' loops.
inline constexpr bool EXCHANGE_BY_MASK = true;

// One decision; context < 4096. Branches on MPS or LPS, for decisions that
// are mostly the more probable symbol.
template <bool MASKED_EXCHANGE = false>
inline void arithCode(ArithLive& r, uint32_t context, uint32_t bit) {
    uint8_t* slot = r.contexts + context;
    const uint32_t s = *slot;
    const uint32_t st = s & 0x7F;
    const uint32_t q = jbigQe[st];
    uint32_t a = r.a - q;
    [[maybe_unused]] uint32_t upper = 0;  // all ones for the exchange (MASKED_EXCHANGE)
    if ((bit & 1) == (s >> 7)) {
        if (a >= 0x8000) {
            r.a = a;
            return;
        }
        if constexpr (MASKED_EXCHANGE) {
            upper = 0u - uint32_t(a < q);
        } else if (a < q) {
            r.c += a;
            a = q;
        }
        *slot = uint8_t(jbigNmps[st] | (s & 0x80));
    } else {
        if constexpr (MASKED_EXCHANGE) {
            upper = 0u - uint32_t(a >= q);
        } else if (a >= q) {
            r.c += a;
            a = q;
        }
        *slot = uint8_t(jbigNlps[st] ^ (s & 0x80));
    }
    if constexpr (MASKED_EXCHANGE) {
        r.c += a & upper;
        a ^= (a ^ q) & upper;
    }
    arithRenormalise(r, a);
}

// The flat decision's table, by symbol and context byte (index
// symbol << 8 | byte): Qe in bits 0..15, bit 16 set when the symbol is the
// byte's LPS, and in bits 24..31 the byte after a renormalisation on that
// symbol (an LPS always renormalises). Bytes of states above the last get
// state 0's entries, as in jbigSteps.
inline constexpr std::array<uint32_t, 512> arithFlatSteps = [] {
    std::array<uint32_t, 512> t{};
    for (uint32_t bit = 0; bit < 2; ++bit)
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t e = jbigSteps[v];
            const uint32_t lps = bit != (v >> 7) ? 1u : 0u;
            const uint32_t next = lps ? e >> 24 : (e >> 16) & 0xFFu;
            t[bit << 8 | v] = (e & 0xFFFFu) | lps << 16 | next << 24;
        }
    return t;
}();
static_assert(arithFlatSteps[0x100] == (0x5A1Du | 1u << 16 | 0x81u << 24));
static_assert(arithFlatSteps[0x000] == (0x5A1Du | 0x01u << 24));

inline const uint32_t* arithSteps() { return arithFlatSteps.data(); }

// One decision without a branch on MPS or LPS, for decisions whose symbol
// is hard to foretell: the interval, the code register and the context
// byte are chosen by arithmetic, and the byte is always written back.
// steps: arithSteps().
inline void arithCodeFlat(ArithLive& r, const uint32_t* steps, uint32_t context, uint32_t bit) {
    uint8_t* slot = r.contexts + context;
    const uint32_t s = *slot;
    const uint32_t e = steps[(bit & 1u) << 8 | s];
    const uint32_t q = e & 0xFFFFu;
    const uint32_t lps = (e >> 16) & 1u;
    const uint32_t a1 = r.a - q;
    // The upper part (C moves up, A becomes Qe) for an MPS whose interval
    // fell under Qe, or an LPS whose did not. Selections are by masks:
    // written as conditions, the compiler may turn them into branches.
    const uint32_t upper = 0u - (lps ^ uint32_t(a1 < q));
    r.c += a1 & upper;
    const uint32_t a = a1 ^ ((a1 ^ q) & upper);
    // The context byte: its successor on this symbol where A
    // renormalises, else unchanged.
    const uint32_t renormalises = 0u - uint32_t(a < 0x8000u);
    *slot = uint8_t(s ^ ((s ^ (e >> 24)) & renormalises));
    arithRenormalise(r, a);
}

// n more probable symbols in context 0 whose MPS is 0 (contexts[0] < 0x80):
// A goes down by n x Qe, and only where A would drop below 0x8000 is one of
// them coded as a decision, which renormalises and moves the state on.
inline void arithCodeWhiteRun(ArithLive& r, uint64_t n) {
    while (n != 0) {
        const uint32_t q = jbigQe[r.contexts[0]];
        const uint32_t room = r.a - 0x8000u;  // A >= 0x8000 between decisions
        if (n <= room && uint32_t(n) * q <= room) {
            r.a -= uint32_t(n) * q;
            return;
        }
        const uint32_t free = room / q;  // MPS that keep A >= 0x8000
        r.a -= free * q;
        n -= free;
        arithCode(r, 0, 0);
        --n;
    }
}
