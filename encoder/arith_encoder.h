// Arithmetic encoder of the JBIG stripe coded data; its bytes go to the
// 1024-byte output buffer (encoder/output_buffer.h).
#pragma once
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
