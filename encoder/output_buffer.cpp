/*
 * Bytes gather in one heap block and go to the sink in order, through a single helper that leaves
 * the count alone. Each caller sets the count to 0 only after the helper reports success, so a
 * failed write keeps the held bytes.
 */
#include "encoder/output_buffer.h"

#include "common/status_codes.h"
#include "encoder/encoder_state.h"

namespace {

// A short write counts as a failure, since the sink must return exactly count.
int32_t writeHeld(OutputBuffer* out, uint32_t count) {
    const EncOutput* sink = out->sink;
    return sink->write(sink->context, out->data, count) == int32_t(count) ? FLT_SUCCESS
                                                                          : FLT_ERR_WRITE;
}

}  // namespace

int32_t outOpen(OutputBuffer* out, const EncOutput* sink, const Allocator* allocator) {
    out->sink = sink;
    out->count = 0;
    out->capacity = OUT_BLOCK_SIZE;
    out->data = static_cast<uint8_t*>(allocator->allocate(allocator->context, OUT_BLOCK_SIZE));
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
    // Marked full before the write: with 1023 held, byte 1024 makes count 1024, and a failed write
    // leaves it there. Were it still 1023, the next call would overwrite the last byte.
    out->count = out->capacity;
    if (writeHeld(out, out->capacity) != FLT_SUCCESS) return FLT_ERR_WRITE;
    out->count = 0;
    return FLT_SUCCESS;
}

int32_t outFlush(OutputBuffer* out) {
    // Also with nothing held: a write of 0 bytes, as every stripe ends.
    if (writeHeld(out, out->count) != FLT_SUCCESS) return FLT_ERR_WRITE;
    out->count = 0;
    return FLT_SUCCESS;
}

int32_t outClose(OutputBuffer* out, const Allocator* allocator) {
    int32_t status = FLT_SUCCESS;
    // Unlike outFlush, an empty block causes no sink call.
    if (out->count != 0) {
        status = writeHeld(out, out->count);
        if (status == FLT_SUCCESS) out->count = 0;
    }
    if (out->data) {
        allocator->release(allocator->context, out->data);
        out->data = nullptr;
    }
    return status;
}
