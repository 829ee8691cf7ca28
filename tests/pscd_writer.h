// Test helper: stripe data written with the project's arithmetic encoder
// into memory, with markers and raw segments between stripes.
#pragma once
#include <cstdint>
#include <vector>

#include "encoder/arith_encoder.h"
#include "tests/support/codec_io.h"

class PscdWriter {
public:
    PscdWriter() : contexts_(ARITH_CONTEXT_COUNT, 0) {
        output_ = file_.output();
        allocator_ = memory_.allocator();
        ok_ = outOpen(&out_, &output_, &allocator_) == 1;
        encoder_.contexts = contexts_.data();
        arithEncoderReset(&encoder_, 1);
    }
    PscdWriter(const PscdWriter&) = delete;
    PscdWriter& operator=(const PscdWriter&) = delete;
    ~PscdWriter() {
        if (!closed_) outClose(&out_, &allocator_);
    }

    bool ok() const { return ok_; }
    void encode(uint32_t context, uint32_t bit) { arithEncode(&encoder_, context, bit, &out_); }
    // Flushes the coder and writes ESC code; the next stripe starts afresh,
    // with the contexts kept or cleared.
    void endStripe(uint8_t code, bool clearContexts) {
        arithEncoderFlush(&encoder_, &out_);
        raw({0xFF, code});
        arithEncoderReset(&encoder_, clearContexts ? 1 : 0);
    }
    void raw(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) outPutByte(&out_, b);
    }
    void atMove(uint32_t line, int32_t tx) {
        raw({0xFF, 0x06, uint8_t(line >> 24), uint8_t(line >> 16), uint8_t(line >> 8),
             uint8_t(line), uint8_t(tx), 0});
    }
    std::vector<uint8_t> finish() {
        outClose(&out_, &allocator_);
        closed_ = true;
        return file_.bytes;
    }

private:
    enum { ARITH_CONTEXT_COUNT = 4096 };
    std::vector<uint8_t> contexts_;
    codecio::MemoryOutput file_;
    codecio::TestAllocator memory_;
    EncOutput output_{};
    Allocator allocator_{};
    OutputBuffer out_{};
    ArithEncoder encoder_{};
    bool ok_ = false;
    bool closed_ = false;
};
