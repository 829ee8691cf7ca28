// The 1024-byte buffered writer over the output file. A full block is
// written when its last byte arrives; outFlush writes what is held at the
// end of every stripe. After a failed block write the block stays full and
// further bytes are refused, so nothing is ever stored past the block.
#include "common/status_codes.h"
#include "encoder/arith_encoder.h"
#include "filter/kernel_services.h"

int32_t outOpen(OutputBuffer* out, const char* fileName, int32_t flags, int32_t mode) {
    out->handle = krnOpen(fileName, flags, mode);
    if (out->handle < 0) return FLT_ERR_CREATE;
    out->count = 0;
    out->capacity = OUT_BLOCK_SIZE;
    out->data = static_cast<uint8_t*>(krnAlloc(OUT_BLOCK_SIZE));
    if (!out->data) return FLT_ERR_NOMEM;
    return FLT_SUCCESS;
}

int32_t outPutByte(OutputBuffer* out, uint8_t byte) {
    const uint32_t count = out->count;
    // A block left full by a failed write, or no block at all.
    if (count >= out->capacity || !out->data) return FLT_ERR_WRITE;
    out->data[count] = byte;
    if (count + 1 < out->capacity) {
        out->count = count + 1;
        return FLT_SUCCESS;
    }
    out->count = out->capacity;
    if (krnWrite(out->handle, out->data, out->capacity) != int32_t(out->capacity))
        return FLT_ERR_WRITE;
    out->count = 0;
    return FLT_SUCCESS;
}

int32_t outFlush(OutputBuffer* out) {
    if (krnWrite(out->handle, out->data, out->count) != int32_t(out->count)) return FLT_ERR_WRITE;
    out->count = 0;
    return FLT_SUCCESS;
}

int32_t outClose(OutputBuffer* out) {
    if (out->count != 0) {
        if (krnWrite(out->handle, out->data, out->count) != int32_t(out->count)) {
            krnClose(out->handle);
            out->handle = -1;
            if (out->data) krnFree(out->data);
            out->data = nullptr;
            return FLT_ERR_WRITE;
        }
        out->count = 0;
    }
    // Any handle of 0 or more is an open file; a negative one never was.
    if (out->handle >= 0) krnClose(out->handle);
    out->handle = -1;
    if (out->data) {
        krnFree(out->data);
        out->data = nullptr;
    }
    return FLT_SUCCESS;
}
