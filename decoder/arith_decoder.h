// Arithmetic decoder of the JBIG stripe coded data, resumable at any byte.
//
// arithDecode returns FLT_ERR_PARAM when it could not decide for lack of
// input; inputState then is ARITH_INPUT_EXHAUSTED and the caller repeats the
// same decision, with the same context, once more bytes are presented.
#pragma once
#include <cstdint>

enum : int32_t {
    ARITH_INPUT_NORMAL = 100,
    ARITH_INPUT_MARKER = 101,     // a marker was met: zero bits from now on
    ARITH_INPUT_EXHAUSTED = 102,  // a byte was needed and none was available
};

struct ArithDecoder {
    uint32_t c;              // code register; new bytes enter at bits 8..15
    uint16_t startPending;   // 1 after a reset until A first reaches 0x10000
    uint32_t a;              // interval register
    uint8_t* contexts;       // 4096 context bytes: state in bits 0..6, MPS in bit 7
    uint8_t ct;              // bits of the last byte not yet shifted up (mod 256)
    uint8_t keepContexts;    // 1: the next reset keeps the context array
    uint8_t busyLine;        // not 0: the last line this decoder decoded took many coded bits per pixel
                             //    (over 1/8 in the lowest layer, 2 for over 1/2 there; over 1/4 in a
                             //    differential one); kept with the contexts; a guess for the next
                             //    line's choice of form, whose output is alike either way
    const uint8_t* cur;      // next input byte
    const uint8_t* end;      // one past the last byte of the current window
    int32_t inputState;      // ARITH_INPUT_*
};

enum : uint32_t { ARITH_CONTEXTS = 4096 };

// Decision 0 or 1, or FLT_ERR_PARAM when no decision was made.
int32_t arithDecode(ArithDecoder* decoder, uint32_t context);

// Clears the contexts unless keepContexts is 1; registers to their start.
int32_t arithDecoderReset(ArithDecoder* decoder);
