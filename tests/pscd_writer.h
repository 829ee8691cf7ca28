// Test helper: stripe data written with the project's arithmetic encoder
// into an in-memory file, with markers and raw segments between stripes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/arith_encoder.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"

class PscdWriter {
public:
    PscdWriter() : contexts_(ARITH_CONTEXT_COUNT, 0) {
        static int serial = 0;
        name_ = "mem:pscd-" + std::to_string(++serial);
        ok_ = outOpen(&out_, name_.c_str(), KRN_OPEN_CREATE, KRN_MODE_READ | KRN_MODE_WRITE) == 1;
        encoder_.contexts = contexts_.data();
        arithEncoderReset(&encoder_, 1);
    }
    PscdWriter(const PscdWriter&) = delete;
    PscdWriter& operator=(const PscdWriter&) = delete;
    ~PscdWriter() {
        if (!closed_) outClose(&out_);
        host::removeMemoryFile(name_);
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
        outClose(&out_);
        closed_ = true;
        return host::memoryFile(name_);
    }

private:
    enum { ARITH_CONTEXT_COUNT = 4096 };
    std::vector<uint8_t> contexts_;
    std::string name_;
    OutputBuffer out_{};
    ArithEncoder encoder_{};
    bool ok_ = false;
    bool closed_ = false;
};
