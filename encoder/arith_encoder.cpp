// Arithmetic encoder of the JBIG stripe coded data.
//
// C holds the code: bits 19..26 are the next code byte, bit 27 the carry
// into the byte before it. A completed byte is held back in heldByte while
// a later carry may still raise it, and 0xFF bytes behind it are only
// counted (sc), because a carry turns all of them into 0x00 at once.
#include "encoder/arith_encoder.h"

#include "common/file_layout.h"
#include "common/status_codes.h"
#include "tables/jbig_tables.h"

namespace {

// Appends one byte to the output block. The common case stores in place;
// the block's last byte, and any byte after a failed block write, go
// through outPutByte, which writes the full block or refuses the byte.
inline void emit(OutputBuffer* out, uint32_t byte) {
    const uint32_t count = out->count;
    if (count + 1 < out->capacity && out->data) {
        out->data[count] = uint8_t(byte);
        out->count = count + 1;
    } else {
        (void)outPutByte(out, uint8_t(byte));
    }
}

// A code byte of 0xFF is always followed by a stuffed 0x00, so the coded
// data never holds a marker.
inline void emitCode(OutputBuffer* out, uint32_t byte) {
    emit(out, byte);
    if (byte == 0xFF) emit(out, 0x00);
}

void emitHeldFFs(OutputBuffer* out, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
        emit(out, 0xFF);
        emit(out, 0x00);
    }
}

void emitZeros(OutputBuffer* out, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) emit(out, 0x00);
}

// One code byte is complete in C bits 19..27.
void byteOut(ArithEncoder* e, OutputBuffer* out, uint32_t c) {
    const uint32_t t = c >> 19;
    if (t > 0xFF) {
        // Carry: the held byte goes up by one, the held-back 0xFF bytes
        // become 0x00.
        if (e->heldByte >= 0) emitCode(out, uint32_t(e->heldByte) + 1);
        emitZeros(out, e->sc);
        e->sc = 0;
        e->heldByte = int32_t(t & 0xFF);
    } else if (t == 0xFF) {
        ++e->sc;
    } else {
        if (e->heldByte >= 0) emitCode(out, uint32_t(e->heldByte));
        emitHeldFFs(out, e->sc);
        e->sc = 0;
        e->heldByte = int32_t(t);
    }
}

}  // namespace

void arithEncoderReset(ArithEncoder* encoder, int clearContexts) {
    if (clearContexts) {
        uint8_t* contexts = encoder->contexts;
        for (uint32_t k = 0; k < 4096; ++k) contexts[k] = 0;
    }
    encoder->c = 0;
    encoder->a = 0x10000;
    encoder->sc = 0;
    encoder->ct = 11;
    encoder->heldByte = -1;
}

uint64_t arithShiftOut(ArithEncoder* encoder, OutputBuffer* out, uint32_t c, uint32_t ct,
                       uint32_t shifts) {
    // The shifts are made ct at a time, each batch completing a byte, as
    // one shift at a time would: C gains no bits between them.
    do {
        c <<= ct;
        shifts -= ct;
        ++encoder->completed;
        byteOut(encoder, out, c);
        c &= 0x7FFFF;
        ct = 8;
    } while (shifts >= ct);
    return uint64_t(ct - shifts) << 32 | (c << shifts);
}

uint64_t arithSettle(ArithEncoder* e, OutputBuffer* out, uint64_t c, uint32_t liveCt) {
    // Shifts since arithLive (or the last settling), and the bytes they completed.
    const uint32_t ct0 = e->ct;
    const uint32_t shifted = ct0 + 8u * ARITH_PENDING - liveCt;
    uint32_t ct = ct0 - shifted;
    if (shifted >= ct0) {
        const uint32_t k = 1u + (shifted - ct0) / 8u;
        ct = 8u - (shifted - ct0) % 8u;
        // The oldest byte k sits under the carry into the byte before it;
        // the base is where the newest byte ends.
        const uint32_t base = 27u - ct;
        const uint64_t v = c >> base;
        // The common case at once: no carry into the held byte, none of
        // the k bytes 0xFF, nothing held back behind the held byte, and
        // room in the block short of its last byte (which writes it).
        const uint64_t bytes = v & ((uint64_t(1) << (8u * k)) - 1u);
        const uint64_t low = 0x0101010101010101ull >> (64u - 8u * k);
        const uint64_t ones = ~bytes & (low * 0xFFu);  // a zero byte where bytes has 0xFF
        const bool anyFF = ((ones - low) & ~ones & (low << 7)) != 0;
        if ((v >> (8u * k)) == 0 && !anyFF && e->heldByte >= 0 && e->sc == 0 && out->data != nullptr &&
            out->count + k < out->capacity) {
            uint8_t* to = out->data + out->count;
            to[0] = uint8_t(e->heldByte);
            for (uint32_t j = k; j >= 2; --j) to[k + 1u - j] = uint8_t(v >> (8u * (j - 1u)));
            out->count += k;
            e->heldByte = int32_t(v & 0xFFu);
            e->completed += k;
            e->ct = ct;
            return c & ((uint64_t(1) << base) - 1u);
        }
        for (uint32_t j = k; j >= 1; --j) {
            const uint32_t t = uint32_t(v >> (8u * (j - 1u))) & (j == k ? 0x1FFu : 0xFFu);
            ++e->completed;
            byteOut(e, out, t << 19);
        }
        c &= (uint64_t(1) << base) - 1u;
    }
    e->ct = ct;
    return c;
}

namespace {

// arithEncode past the MPS that leaves A at 0x8000 or more: out of line,
// so that the common case needs no stack frame.
__attribute__((noinline)) void encodeRenormalising(ArithEncoder* encoder, uint32_t context,
                                                   uint32_t bit, OutputBuffer* out) {
    // The registers in the record, C 28 bits wide: the reference form of
    // the decision, which the live one (arithCode) gives the same bytes as.
    uint8_t* slot = encoder->contexts + context;
    const uint32_t s = *slot;
    const uint32_t st = s & 0x7F;
    const uint32_t q = jbigQe[st];
    uint32_t a = encoder->a - q;
    if ((bit & 1) == (s >> 7)) {
        // An MPS here renormalises: the caller settled the others.
        if (a < q) {
            encoder->c += a;
            a = q;
        }
        *slot = uint8_t(jbigNmps[st] | (s & 0x80));
    } else {
        if (a >= q) {
            encoder->c += a;
            a = q;
        }
        *slot = uint8_t(jbigNlps[st] ^ (s & 0x80));
    }
    const uint32_t shifts = uint32_t(__builtin_clz(a)) - 16u;
    encoder->a = a << shifts;
    if (shifts < encoder->ct) {
        encoder->c <<= shifts;
        encoder->ct -= shifts;
    } else {
        const uint64_t v = arithShiftOut(encoder, out, encoder->c, encoder->ct, shifts);
        encoder->c = uint32_t(v);
        encoder->ct = uint32_t(v >> 32);
    }
}

}  // namespace

void arithEncode(ArithEncoder* encoder, uint32_t context, uint32_t bit, OutputBuffer* out) {
    const uint32_t s = encoder->contexts[context & 0xFFF];
    const uint32_t a = encoder->a - jbigQe[s & 0x7F];
    if ((bit & 1) == (s >> 7) && a >= 0x8000) {
        encoder->a = a;
        return;
    }
    encodeRenormalising(encoder, context & 0xFFF, bit, out);
}

void arithEncoderFlush(ArithEncoder* encoder, OutputBuffer* out) {
    // The shortest value inside the final interval C .. C + A - 1 that ends
    // in 15 or more zero bits.
    uint32_t t = (encoder->c + encoder->a - 1) & 0xFFFF0000u;
    if (t < encoder->c) t += 0x8000;
    const uint32_t c = t << encoder->ct;
    const bool tail = (c & 0x7FFF800u) != 0;
    if (c > 0x7FFFFFFu) {
        if (encoder->heldByte >= 0) emitCode(out, uint32_t(encoder->heldByte) + 1);
        // Carried-over 0xFF bytes are zeros now; trailing zeros are left out.
        if (tail) emitZeros(out, encoder->sc);
    } else {
        if (encoder->heldByte >= 0) emitCode(out, uint32_t(encoder->heldByte));
        emitHeldFFs(out, encoder->sc);
    }
    if (!tail) return;
    emitCode(out, (c >> 19) & 0xFF);
    if ((c & 0x7F800u) != 0) emitCode(out, (c >> 11) & 0xFF);
}

int32_t encEndStripe(ArithEncoder* coder, OutputBuffer* out) {
    arithEncoderFlush(coder, out);
    if (outPutByte(out, MARK_ESC) != FLT_SUCCESS) return FLT_ERR_WRITE;
    if (outPutByte(out, MARK_SDNORM) != FLT_SUCCESS) return FLT_ERR_WRITE;
    if (outFlush(out) != FLT_SUCCESS) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}
