// What every fuzz target uses, the library's as well (which links nothing
// of the module or the test kernel): a loud failure check and a reader of
// the fuzzer's bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzzing {

// Fails the run loudly (libFuzzer records the input as a crash).
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(cond)                               \
    do {                                               \
        if (!(cond)) ::fuzzing::fail(#cond);           \
    } while (0)

// Consumes the fuzzer's bytes from the front; past the end it yields zeros.
struct Reader {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return uint16_t(hi << 8 | u8());
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    std::vector<uint8_t> rest() {
        std::vector<uint8_t> out(data + (at < size ? at : size), data + size);
        at = size;
        return out;
    }
    std::size_t left() const { return at < size ? size - at : 0; }
};

}  // namespace fuzzing
