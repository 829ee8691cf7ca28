// Probability estimation table of the QM coder (113 states), as three
// parallel tables, and the per-context-byte tables derived from them.
// Transcribed from the state table in tests/data/tables/qe.tsv;
// tests/test_tables.cpp compares every row. Everything here is constexpr:
// the tables are built by the compiler into read-only data, never at run
// time (the Windows module has no writable data and no C++ runtime for
// guarded static initialisation).
#pragma once
#include <array>
#include <cstdint>

enum : uint32_t { QE_STATES = 113 };

inline constexpr uint16_t jbigQe[QE_STATES] = {
    0x5A1D, 0x2586, 0x1114, 0x080B, 0x03D8, 0x01DA, 0x00E5, 0x006F,
    0x0036, 0x001A, 0x000D, 0x0006, 0x0003, 0x0001, 0x5A7F, 0x3F25,
    0x2CF2, 0x207C, 0x17B9, 0x1182, 0x0CEF, 0x09A1, 0x072F, 0x055C,
    0x0406, 0x0303, 0x0240, 0x01B1, 0x0144, 0x00F5, 0x00B7, 0x008A,
    0x0068, 0x004E, 0x003B, 0x002C, 0x5AE1, 0x484C, 0x3A0D, 0x2EF1,
    0x261F, 0x1F33, 0x19A8, 0x1518, 0x1177, 0x0E74, 0x0BFB, 0x09F8,
    0x0861, 0x0706, 0x05CD, 0x04DE, 0x040F, 0x0363, 0x02D4, 0x025C,
    0x01F8, 0x01A4, 0x0160, 0x0125, 0x00F6, 0x00CB, 0x00AB, 0x008F,
    0x5B12, 0x4D04, 0x412C, 0x37D8, 0x2FE8, 0x293C, 0x2379, 0x1EDF,
    0x1AA9, 0x174E, 0x1424, 0x119C, 0x0F6B, 0x0D51, 0x0BB6, 0x0A40,
    0x5832, 0x4D1C, 0x438E, 0x3BDD, 0x34EE, 0x2EAE, 0x299A, 0x2516,
    0x5570, 0x4CA9, 0x44D9, 0x3E22, 0x3824, 0x32B4, 0x2E17, 0x56A8,
    0x4F46, 0x47E5, 0x41CF, 0x3C3D, 0x375E, 0x5231, 0x4C0F, 0x4639,
    0x415E, 0x5627, 0x50E7, 0x4B85, 0x5597, 0x504F, 0x5A10, 0x5522,
    0x59EB,
};

inline constexpr uint8_t jbigNmps[QE_STATES] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 9, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 32,
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 48,
    81, 82, 83, 84, 85, 86, 87, 71, 89, 90, 91, 92, 93, 94, 86, 96,
    97, 98, 99, 100, 93, 102, 103, 104, 99, 106, 107, 103, 109, 107, 111, 109,
    111,
};

// Next state after an LPS; bit 7 is the state's SWTCH flag.
inline constexpr uint8_t jbigNlps[QE_STATES] = {
    0x81, 0x0E, 0x10, 0x12, 0x14, 0x17, 0x19, 0x1C, 0x1E, 0x21, 0x23, 0x09,
    0x0A, 0x0C, 0x8F, 0x24, 0x26, 0x27, 0x28, 0x2A, 0x2B, 0x2D, 0x2E, 0x30,
    0x31, 0x33, 0x34, 0x36, 0x38, 0x39, 0x3B, 0x3C, 0x3E, 0x3F, 0x20, 0x21,
    0xA5, 0x40, 0x41, 0x43, 0x44, 0x45, 0x46, 0x48, 0x49, 0x4A, 0x4B, 0x4D,
    0x4E, 0x4F, 0x30, 0x32, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3A, 0x3B, 0x3D, 0x3D, 0xC1, 0x50, 0x51, 0x52, 0x53, 0x54, 0x56, 0x57,
    0x57, 0x48, 0x48, 0x4A, 0x4A, 0x4B, 0x4D, 0x4D, 0xD0, 0x58, 0x59, 0x5A,
    0x5B, 0x5C, 0x5D, 0x56, 0xD8, 0x5F, 0x60, 0x61, 0x63, 0x63, 0x5D, 0xDF,
    0x65, 0x66, 0x67, 0x68, 0x63, 0x69, 0x6A, 0x6B, 0x67, 0xE9, 0x6C, 0x6D,
    0x6E, 0x6F, 0xEE, 0x70, 0xF0,
};

// The probability table by context byte (state in bits 0..6, MPS in bit
// 7), so that a decision reads one entry: Qe in bits 0..15, the context
// byte after an MPS renormalisation in bits 16..23 and after an LPS in bits
// 24..31. No decision writes a state above 112; their bytes get state 0's
// entry, so that whatever a context array holds nothing is read out of
// bounds.
inline constexpr std::array<uint32_t, 256> jbigSteps = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t st = (v & 0x7Fu) < QE_STATES ? v & 0x7Fu : 0u;
        const uint32_t mps = v & 0x80u;
        t[v] = uint32_t(jbigQe[st]) | (uint32_t(jbigNmps[st] | mps) << 16) | (uint32_t(jbigNlps[st] ^ mps) << 24);
    }
    return t;
}();

// jbigSteps widened for the decoders' branch-free forms: Qe in bits 0..14,
// the MPS in bit 15, the context byte after an MPS renormalisation in bits
// 16..23, after an LPS in bits 24..31, and the byte itself in bits 32..39,
// so that the byte after any decision is the entry >> 16, 24 or 32.
inline constexpr std::array<uint64_t, 256> jbigWideSteps = [] {
    std::array<uint64_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) t[v] = uint64_t(jbigSteps[v] | ((v >> 7) << 15)) | uint64_t(v) << 32;
    return t;
}();

// jbigSteps for decisions on an A register kept at the top of 32 bits (A
// << 16), the form of the lowest-layer decoder's branch-free loop: Qe << 16
// in bits 0..31, the MPS in bit 32, and the context byte itself in bits
// 40..47, after an MPS renormalisation in bits 48..55 and after an LPS in
// bits 56..63, so that the byte after any decision is the entry >> 40, 48
// or 56.
inline constexpr std::array<uint64_t, 256> jbigAlignedSteps = [] {
    std::array<uint64_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) {
        const uint64_t s = jbigSteps[v];
        t[v] = (s & 0xFFFFu) << 16 | uint64_t(v >> 7) << 32 | uint64_t(v) << 40 | ((s >> 16) & 0xFFu) << 48 |
               (s >> 24) << 56;
    }
    return t;
}();

// Built by the compiler: state 0 with MPS 0 has Qe 0x5A1D, goes to state 1
// after an MPS and, exchanging the MPS, to state 1 after an LPS.
static_assert(jbigSteps[0] == (0x5A1Du | 1u << 16 | 0x81u << 24));
static_assert(jbigAlignedSteps[0x80] == (0x5A1Dull << 16 | 1ull << 32 | 0x80ull << 40 | 0x81ull << 48 | 0x01ull << 56));
static_assert(jbigWideSteps[0x80] == (uint64_t(jbigSteps[0x80] | 1u << 15) | uint64_t(0x80) << 32));
