// Arithmetic decoder: one decision per call, resumable at any input byte.
//
// Renormalisation is deferred to the start of the next decision, so a
// decision that runs out of bytes half way through its shifts keeps the
// shifts already made and carries on with them when it is called again.
#include "decoder/arith_decoder.h"

#include <bit>

#include "common/status_codes.h"
#include "tables/jbig_tables.h"

int32_t arithDecoderReset(ArithDecoder* decoder) {
    if (decoder == nullptr) return FLT_ERR_PARAM;
    if (decoder->keepContexts != 1 && decoder->contexts != nullptr) {
        uint8_t* ctx = decoder->contexts;
        for (uint32_t i = 0; i < ARITH_CONTEXTS; ++i) ctx[i] = 0;
    }
    if (decoder->keepContexts != 1) decoder->busyLine = 0;
    decoder->c = 0;
    decoder->a = 1;
    decoder->ct = 0;
    decoder->startPending = 1;
    decoder->inputState = ARITH_INPUT_NORMAL;
    return FLT_SUCCESS;
}

int32_t arithDecode(ArithDecoder* decoder, uint32_t context) {
    uint32_t c = decoder->c;
    uint32_t a = decoder->a;
    uint8_t ct = decoder->ct;

    // The usual renormalisation needs no byte on the way: all its shifts at once.
    if (a < 0x8000u && decoder->startPending == 0) {
        const uint32_t n = uint32_t(std::countl_zero(a)) - 16u;
        if (ct >= n || decoder->inputState == ARITH_INPUT_MARKER) {
            c <<= n;
            a <<= n;
            ct = uint8_t(ct - n);
        }
    }
    while (a < 0x8000u || decoder->startPending != 0) {
        if (ct == 0 && decoder->inputState != ARITH_INPUT_MARKER) {
            const uint8_t* cur = decoder->cur;
            if (cur >= decoder->end) {
                // suspend: no byte for this shift; the shifts made so far stay made
                decoder->c = c;
                decoder->a = a;
                decoder->ct = ct;
                decoder->inputState = ARITH_INPUT_EXHAUSTED;
                return FLT_ERR_PARAM;
            }
            const uint32_t b = *cur;
            if (b != 0xFFu) {
                decoder->cur = cur + 1;
                c |= b << 8;
                ct = 8;
                decoder->inputState = ARITH_INPUT_NORMAL;
            } else if (cur + 1 >= decoder->end) {
                // suspend: a final 0xFF whose successor is not known yet
                decoder->c = c;
                decoder->a = a;
                decoder->ct = ct;
                decoder->inputState = ARITH_INPUT_EXHAUSTED;
                return FLT_ERR_PARAM;
            } else if (cur[1] != 0) {
                // A marker: leave it for the parser, zero bits from now on.
                decoder->inputState = ARITH_INPUT_MARKER;
            } else {
                decoder->cur = cur + 2;
                c |= 0xFFu << 8;
                ct = 8;
                decoder->inputState = ARITH_INPUT_NORMAL;
            }
        }
        c <<= 1;
        a <<= 1;
        ct = uint8_t(ct - 1);
        if (a == 0x10000u) decoder->startPending = 0;
    }

    uint8_t* cx = decoder->contexts + (context & (ARITH_CONTEXTS - 1));
    const uint32_t byte = *cx;
    const uint32_t st = byte & 0x7Fu;
    if (st >= QE_STATES) {
        decoder->c = c;
        decoder->a = a;
        decoder->ct = ct;
        return FLT_ERR_PARAM;
    }
    const uint32_t mps = byte >> 7;
    const uint32_t q = jbigQe[st];
    a -= q;
    int32_t result;
    if ((c >> 16) < a) {
        if (a >= 0x8000u) {
            result = int32_t(mps);
        } else if (q > a) {
            *cx = uint8_t(jbigNlps[st] ^ (mps << 7));
            result = int32_t(1 - mps);
        } else {
            *cx = uint8_t((mps << 7) | jbigNmps[st]);
            result = int32_t(mps);
        }
    } else {
        c -= a << 16;
        if (q > a) {
            *cx = uint8_t((mps << 7) | jbigNmps[st]);
            result = int32_t(mps);
        } else {
            *cx = uint8_t(jbigNlps[st] ^ (mps << 7));
            result = int32_t(1 - mps);
        }
        a = q;
    }
    decoder->c = c;
    decoder->a = a;
    decoder->ct = ct;
    return result;
}
