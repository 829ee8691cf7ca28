// Arithmetic encoder and output buffer: exact byte sequences for held
// bytes, carries, 0xFF stuffing and the final flush; round trips through
// the arithmetic decoder at every split of the data; the 1024-byte block
// and its failure modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "encoder/arith_encoder.h"
#include "tests/support/codec_io.h"
#include "tests/support/output_sink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An output buffer over bytes in memory, and an encoder with its own
// contexts; close() gives the block back and returns the bytes written.
struct Sink : codecio::OutputSink {
    Bytes close(int32_t expected = FLT_SUCCESS) {
        Bytes bytes = OutputSink::close(expected);
        EXPECT_EQ(out.data, nullptr);
        return bytes;
    }
    // Bytes the coder put so far (block not yet written).
    Bytes held() const { return Bytes(out.data, out.data + out.count); }
};

struct Coder {
    std::vector<uint8_t> contexts = std::vector<uint8_t>(4096, 0);
    ArithEncoder e{};
    Coder() {
        e.contexts = contexts.data();
        arithEncoderReset(&e, 1);
    }
};

struct Decision {
    uint32_t context;
    uint32_t bit;
};

Bytes encodeAll(const std::vector<Decision>& decisions) {
    Sink sink;
    Coder coder;
    for (const Decision& d : decisions) arithEncode(&coder.e, d.context, d.bit, &sink.out);
    arithEncoderFlush(&coder.e, &sink.out);
    return sink.close();
}

// Random decisions over a few contexts, each with its own bias, so that
// the states move through the table in both directions and MPS switches.
std::vector<Decision> randomDecisions(uint32_t seed, size_t count, uint32_t contextCount) {
    std::mt19937 rng(seed);
    std::vector<double> bias(contextCount);
    for (double& p : bias) p = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    std::vector<Decision> d(count);
    for (Decision& x : d) {
        x.context = uint32_t(rng() % contextCount) * 37 % 4096;
        x.bit = std::uniform_real_distribution<double>(0.0, 1.0)(rng) <
                bias[x.context % contextCount] ? 1u : 0u;
    }
    return d;
}

}  // namespace

// One LPS in a fresh context from A = 0x10000 adds A - Qe = 0xA5E3 to C and
// makes a single renormalising shift; with CT = 1 that shift completes the
// code byte t = ((C + 0xA5E3) << 1) >> 19. C is chosen to give each t.
TEST(ArithEncoderByteOut, HeldBytesCarriesAndStuffing) {
    struct Case {
        const char* what;
        int32_t heldBefore;
        uint32_t scBefore;
        uint32_t t;  // the completed code byte, 0x100 being a carry
        Bytes emitted;
        int32_t heldAfter;
        uint32_t scAfter;
    };
    const Case cases[] = {
        {"carry into a held 0xFE", 0xFE, 0, 0x100, {0xFF, 0x00}, 0x00, 0},
        {"carry while three 0xFF are held back", 0x12, 3, 0x100, {0x13, 0x00, 0x00, 0x00}, 0x00, 0},
        {"carry with no byte held", -1, 0, 0x100, {}, 0x00, 0},
        {"0xFF is only counted", 0x34, 2, 0xFF, {}, 0x34, 3},
        {"held 0xFF bytes come out as stuffed pairs", 0x34, 2, 0x56,
         {0x34, 0xFF, 0x00, 0xFF, 0x00}, 0x56, 0},
        {"first byte is held back", -1, 0, 0x56, {}, 0x56, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        Coder coder;
        coder.e.c = (c.t << 18) - 0xA5E3;
        coder.e.ct = 1;
        coder.e.heldByte = c.heldBefore;
        coder.e.sc = c.scBefore;
        arithEncode(&coder.e, 0, 1, &sink.out);
        EXPECT_EQ(sink.held(), c.emitted);
        EXPECT_EQ(coder.e.heldByte, c.heldAfter);
        EXPECT_EQ(coder.e.sc, c.scAfter);
        EXPECT_EQ(coder.e.ct, 8u);
        EXPECT_EQ(coder.e.a, 0xB43Au);
        EXPECT_EQ(coder.e.c, 0u);
        sink.close();
    }
}

TEST(ArithEncoderByteOut, MpsThatKeepsAAboveHalfChangesNothing) {
    Sink sink;
    Coder coder;
    coder.contexts[7] = 0x80 | 20;  // MPS 1, state 20
    arithEncode(&coder.e, 7, 1, &sink.out);
    EXPECT_EQ(coder.contexts[7], 0x80 | 20);
    EXPECT_EQ(coder.e.a, 0x10000u - 0x0CEF);
    EXPECT_EQ(coder.e.c, 0u);
    EXPECT_EQ(coder.e.ct, 11u);
    // Only bit 0 of the decision counts.
    arithEncode(&coder.e, 7, 0xFFFFFFFEu, &sink.out);  // bit 0: the LPS
    EXPECT_NE(coder.contexts[7], 0x80 | 20);
    sink.close();
}

// The flush picks a value inside C .. C + A - 1 ending in at least 15 zero
// bits, shifts it by CT and writes at most two more bytes, leaving out
// trailing zero bytes (and, after a carry, the zeros held back).
TEST(ArithEncoderFlush, FinalBytes) {
    struct Case {
        const char* what;
        int32_t held;
        uint32_t sc;
        uint32_t ct;
        uint32_t c;
        uint32_t a;
        Bytes expected;
    };
    const Case cases[] = {
        {"empty stripe", -1, 0, 11, 0, 0x10000, {}},
        // t = 0x4000000, C = 0x8000000: carry, nothing after it.
        {"carry, held zeros left out", 0x12, 2, 1, 0x3FFFF00, 0x8000, {0x13}},
        {"carry into a held 0xFE", 0xFE, 0, 1, 0x3FFFF00, 0x8000, {0xFF, 0x00}},
        // t = 0x4010000, C = 0x8020000: carry, then bytes 0x00 and 0x40.
        {"carry, held zeros kept before a final byte", 0x12, 2, 1, 0x400FF00, 0x8000,
         {0x13, 0x00, 0x00, 0x00, 0x40}},
        // t = 0x50000 + 0x8000 (t < C), C = 0x5800000: one byte 0xB0.
        {"no carry, held 0xFF pair, one final byte", 0x12, 1, 8, 0x51000, 0x8000,
         {0x12, 0xFF, 0x00, 0xB0}},
        // Same t with CT = 2: C = 0x160000, bytes 0x02 and 0xC0.
        {"two final bytes", -1, 0, 2, 0x51000, 0x8000, {0x02, 0xC0}},
        // t = 0xFF0000, C = 0x7F80000: the final 0xFF is stuffed.
        {"final 0xFF is stuffed", -1, 0, 3, 0xFF0000, 0x8000, {0xFF, 0x00}},
        // t = 0x10000, C = 0x800000 with CT = 7: last byte 0x10, the 0 after it left out.
        {"trailing zero byte left out", 0x20, 0, 7, 0x10000, 0x8000, {0x20, 0x10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        Coder coder;
        coder.e.heldByte = c.held;
        coder.e.sc = c.sc;
        coder.e.ct = c.ct;
        coder.e.c = c.c;
        coder.e.a = c.a;
        arithEncoderFlush(&coder.e, &sink.out);
        EXPECT_EQ(sink.close(), c.expected);
    }
}

TEST(ArithEncoderFlush, ResetRestoresRegistersAndClearsContextsOnlyWhenAsked) {
    Coder coder;
    coder.contexts[5] = 0x93;
    coder.e.c = 123;
    coder.e.a = 0x9000;
    coder.e.sc = 4;
    coder.e.ct = 3;
    coder.e.heldByte = 7;
    arithEncoderReset(&coder.e, 0);
    EXPECT_EQ(coder.contexts[5], 0x93);
    EXPECT_EQ(coder.e.c, 0u);
    EXPECT_EQ(coder.e.a, 0x10000u);
    EXPECT_EQ(coder.e.sc, 0u);
    EXPECT_EQ(coder.e.ct, 11u);
    EXPECT_EQ(coder.e.heldByte, -1);
    arithEncoderReset(&coder.e, 1);
    EXPECT_EQ(coder.contexts[5], 0);
}

// Decoding what the encoder made, followed by a marker, gives the same
// decisions and stops on the marker's 0xFF, for every split of the data
// into two windows.
TEST(ArithEncoderRoundTrip, DecoderReadsEveryDecisionAtEverySplit) {
    struct Case {
        uint32_t seed;
        size_t count;
        uint32_t contexts;
        bool everySplit;
    };
    const Case cases[] = {
        {1, 0, 1, true},     {2, 1, 1, true},      {3, 2, 2, true},     {4, 17, 3, true},
        {5, 300, 1, true},   {6, 400, 5, true},    {7, 1500, 40, true}, {8, 60000, 3, false},
        {9, 60000, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.count) +
                     " decisions");
        const std::vector<Decision> decisions = randomDecisions(c.seed, c.count, c.contexts);
        Bytes data = encodeAll(decisions);
        for (size_t k = 0; k + 1 < data.size(); ++k)
            ASSERT_FALSE(data[k] == 0xFF && data[k + 1] != 0x00) << "marker inside PSCD at " << k;
        if (!data.empty()) {
            ASSERT_NE(data.back(), 0xFF) << "unstuffed final 0xFF";
        }
        const size_t pscd = data.size();
        data.push_back(0xFF);
        data.push_back(0x02);  // ESC SDNORM

        const size_t lastSplit = c.everySplit ? data.size() : 0;
        for (size_t split = 0; split <= lastSplit; ++split) {
            std::vector<uint8_t> contexts(4096, 0);
            ArithDecoder d{};
            d.contexts = contexts.data();
            d.keepContexts = 0;
            arithDecoderReset(&d);
            d.cur = data.data();
            d.end = data.data() + (c.everySplit ? split : data.size());
            bool secondWindow = !c.everySplit;
            size_t k = 0;
            while (k < decisions.size()) {
                const int32_t r = arithDecode(&d, decisions[k].context);
                if (d.inputState == ARITH_INPUT_EXHAUSTED) {
                    ASSERT_FALSE(secondWindow) << "ran out at decision " << k;
                    d.end = data.data() + data.size();  // the rest, from the unconsumed byte
                    secondWindow = true;
                    continue;
                }
                ASSERT_EQ(uint32_t(r), decisions[k].bit) << "decision " << k << " split " << split;
                ++k;
            }
            if (!decisions.empty()) {
                EXPECT_EQ(size_t(d.cur - data.data()), pscd) << "split " << split;
            }
        }
    }
}

// Long runs of one symbol: the code register moves little and many 0xFF
// code bytes and carries arise.
TEST(ArithEncoderRoundTrip, SkewedRunsWithManyHeldBytes) {
    for (uint32_t seed = 20; seed < 26; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Decision> decisions;
        for (int run = 0; run < 200; ++run) {
            const uint32_t bit = rng() & 1;
            const uint32_t length = 1 + rng() % 400;
            for (uint32_t k = 0; k < length; ++k) decisions.push_back({uint32_t(rng() % 2), bit ^ (k % 97 == 96)});
        }
        Bytes data = encodeAll(decisions);
        data.push_back(0xFF);
        data.push_back(0x02);
        std::vector<uint8_t> contexts(4096, 0);
        ArithDecoder d{};
        d.contexts = contexts.data();
        arithDecoderReset(&d);
        d.cur = data.data();
        d.end = data.data() + data.size();
        for (size_t k = 0; k < decisions.size(); ++k)
            ASSERT_EQ(uint32_t(arithDecode(&d, decisions[k].context)), decisions[k].bit)
                << "seed " << seed << " decision " << k;
        EXPECT_EQ(size_t(d.end - d.cur), 2u);
    }
}

// A run of white pixels in context 0 settled at once, and the same run
// coded a decision at a time, from several states and intervals, give the
// same registers, context and bytes, also where the run crosses
// renormalisations and completes code bytes.
TEST(ArithEncoderWhiteRun, SameAsOneDecisionAtATime) {
    const uint32_t states[] = {0, 5, 13, 20, 40, 112};
    const uint64_t lengths[] = {1, 2, 7, 100, 5000, 70000};
    for (const uint32_t st : states)
        for (const uint64_t n : lengths)
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE("state " + std::to_string(st) + ", run " + std::to_string(n) + ", seed " +
                             std::to_string(seed));
                Sink sinks[2];
                Coder coders[2];
                for (int k = 0; k < 2; ++k) {
                    // Some decisions first, so that A, C and CT are anywhere.
                    for (const Decision& d : randomDecisions(seed, 40 * seed, 3))
                        arithEncode(&coders[k].e, d.context + 1, d.bit, &sinks[k].out);
                    coders[k].contexts[0] = uint8_t(st);
                }
                for (uint64_t k = 0; k < n; ++k) arithEncode(&coders[0].e, 0, 0, &sinks[0].out);
                ArithLive live = arithLive(&coders[1].e, &sinks[1].out);
                arithCodeWhiteRun(live, n);
                arithLiveStore(live);
                const ArithEncoder& a = coders[0].e;
                const ArithEncoder& b = coders[1].e;
                EXPECT_EQ(a.a, b.a);
                EXPECT_EQ(a.c, b.c);
                EXPECT_EQ(a.ct, b.ct);
                EXPECT_EQ(a.sc, b.sc);
                EXPECT_EQ(a.heldByte, b.heldByte);
                EXPECT_EQ(coders[0].contexts, coders[1].contexts);
                for (int k = 0; k < 2; ++k) arithEncoderFlush(&coders[k].e, &sinks[k].out);
                EXPECT_EQ(sinks[0].close(), sinks[1].close());
            }
}

// The decision without a branch on the symbol and the branching one give
// the same bytes, registers and context bytes, from contexts that start in
// every state with either MPS, over streams that are noisy, skewed, or
// both in turn.
TEST(ArithEncoderFlat, SameAsTheBranchingDecision) {
    const uint32_t* steps = arithSteps();
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Sink sinks[2];
        Coder coders[2];
        for (uint32_t k = 0; k < 4096; ++k) {
            const uint8_t start = uint8_t(rng() % QE_STATES | (rng() & 0x80));
            coders[0].contexts[k] = start;
            coders[1].contexts[k] = start;
        }
        const std::vector<Decision> decisions = randomDecisions(seed, 20000, seed * seed * 20);
        ArithLive branching = arithLive(&coders[0].e, &sinks[0].out);
        ArithLive flat = arithLive(&coders[1].e, &sinks[1].out);
        for (const Decision& d : decisions) {
            arithCode(branching, d.context, d.bit);
            arithCodeFlat(flat, steps, d.context, d.bit);
        }
        arithLiveStore(branching);
        arithLiveStore(flat);
        EXPECT_EQ(coders[0].contexts, coders[1].contexts);
        EXPECT_EQ(coders[0].e.a, coders[1].e.a);
        EXPECT_EQ(coders[0].e.c, coders[1].e.c);
        for (int k = 0; k < 2; ++k) arithEncoderFlush(&coders[k].e, &sinks[k].out);
        EXPECT_EQ(sinks[0].close(), sinks[1].close());
    }
}

// Registers in locals keep up to ARITH_PENDING completed code bytes in a
// wide C. Lines of any length coded on them, the registers stored after
// each line and loaded again, give the bytes, shift count and context
// bytes of one arithEncode per decision: on noise, and on skewed runs
// whose carries reach bytes still held in C and run through 0xFF bytes.
TEST(ArithEncoderLive, CodeBytesHeldInCAsOneDecisionAtATime) {
    std::vector<std::vector<Decision>> streams;
    for (uint32_t seed = 1; seed <= 3; ++seed) streams.push_back(randomDecisions(seed, 30000, 400));
    for (uint32_t seed = 20; seed < 24; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Decision> d;
        for (int run = 0; run < 150; ++run) {
            const uint32_t bit = rng() & 1;
            const uint32_t length = 1 + rng() % 400;
            for (uint32_t k = 0; k < length; ++k) d.push_back({uint32_t(rng() % 2), bit ^ (k % 97 == 96)});
        }
        streams.push_back(d);
    }
    const uint32_t* steps = arithSteps();
    const size_t lineLengths[] = {1, 5, 64, 1000, 1000000};
    for (size_t n = 0; n < streams.size(); ++n)
        for (const size_t line : lineLengths) {
            SCOPED_TRACE("stream " + std::to_string(n) + ", line " + std::to_string(line));
            const std::vector<Decision>& decisions = streams[n];
            Sink sinks[2];
            Coder coders[2];
            for (const Decision& d : decisions) arithEncode(&coders[0].e, d.context, d.bit, &sinks[0].out);
            for (size_t first = 0; first < decisions.size(); first += line) {
                ArithLive live = arithLive(&coders[1].e, &sinks[1].out);
                const size_t end = std::min(decisions.size(), first + line);
                for (size_t k = first; k < end; ++k) {
                    // Both decisions in turn: they share the wide C.
                    if (k % 3 == 0)
                        arithCodeFlat(live, steps, decisions[k].context, decisions[k].bit);
                    else
                        arithCode(live, decisions[k].context, decisions[k].bit);
                }
                arithLiveStore(live);
            }
            const ArithEncoder& a = coders[0].e;
            const ArithEncoder& b = coders[1].e;
            EXPECT_EQ(a.a, b.a);
            EXPECT_EQ(a.ct, b.ct);
            EXPECT_EQ(a.completed, b.completed);
            EXPECT_EQ(coders[0].contexts, coders[1].contexts);
            for (int k = 0; k < 2; ++k) arithEncoderFlush(&coders[k].e, &sinks[k].out);
            const Bytes expected = sinks[0].close();
            EXPECT_EQ(sinks[1].close(), expected);
            EXPECT_GT(expected.size(), 100u);
        }
}

// ---- Output buffer --------------------------------------------------------

TEST(OutputBuffer, TheThousandTwentyFourthByteWritesTheBlock) {
    Sink sink;
    EXPECT_EQ(sink.memory.sizes(), std::vector<uint32_t>{OUT_BLOCK_SIZE});
    for (uint32_t k = 0; k < 1023; ++k) ASSERT_EQ(outPutByte(&sink.out, uint8_t(k)), FLT_SUCCESS);
    EXPECT_EQ(sink.out.count, 1023u);
    EXPECT_TRUE(sink.file.bytes.empty());
    ASSERT_EQ(outPutByte(&sink.out, 0xAB), FLT_SUCCESS);
    EXPECT_EQ(sink.out.count, 0u);
    EXPECT_EQ(sink.file.bytes.size(), 1024u);
    ASSERT_EQ(outPutByte(&sink.out, 0xCD), FLT_SUCCESS);
    ASSERT_EQ(outFlush(&sink.out), FLT_SUCCESS);
    EXPECT_EQ(sink.out.count, 0u);
    ASSERT_EQ(outFlush(&sink.out), FLT_SUCCESS);  // nothing held: still succeeds
    const Bytes file = sink.close();
    ASSERT_EQ(file.size(), 1025u);
    for (uint32_t k = 0; k < 1023; ++k) ASSERT_EQ(file[k], uint8_t(k));
    EXPECT_EQ(file[1023], 0xAB);
    EXPECT_EQ(file[1024], 0xCD);
}

TEST(OutputBuffer, FailedBlockWriteKeepsTheBlockFullAndRefusesMoreBytes) {
    Sink sink;
    sink.file.writeLimit = 100;
    for (uint32_t k = 0; k < 1023; ++k) ASSERT_EQ(outPutByte(&sink.out, 1), FLT_SUCCESS);
    EXPECT_EQ(outPutByte(&sink.out, 2), FLT_ERR_WRITE);
    EXPECT_EQ(sink.out.count, 1024u);
    EXPECT_EQ(sink.out.data[1023], 2);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(outPutByte(&sink.out, 3), FLT_ERR_WRITE);
        EXPECT_EQ(sink.out.count, 1024u);
    }
    // The coder keeps putting bytes without looking; none may land anywhere.
    Coder coder;
    for (uint32_t k = 0; k < 5000; ++k) arithEncode(&coder.e, k % 3, (k * 7) % 5 == 0, &sink.out);
    arithEncoderFlush(&coder.e, &sink.out);
    EXPECT_EQ(sink.out.count, 1024u);
    EXPECT_EQ(outFlush(&sink.out), FLT_ERR_WRITE);
    EXPECT_EQ(sink.out.count, 1024u);
    // The close tries the held block once more, fails, and still gives it back.
    EXPECT_EQ(sink.close(FLT_ERR_WRITE).size(), 100u);
}

TEST(OutputBuffer, ShortFlushKeepsTheBytesCounted) {
    Sink sink;
    for (int k = 0; k < 10; ++k) ASSERT_EQ(outPutByte(&sink.out, uint8_t(k)), FLT_SUCCESS);
    sink.file.writeLimit = 4;
    EXPECT_EQ(outFlush(&sink.out), FLT_ERR_WRITE);
    EXPECT_EQ(sink.out.count, 10u);
    sink.file.writeLimit = -1;
    sink.close();
}

TEST(OutputBuffer, CloseWritesWhatIsLeftAndCloseOnEmptyBlockWritesNothing) {
    {
        Sink sink;
        for (int k = 0; k < 5; ++k) ASSERT_EQ(outPutByte(&sink.out, uint8_t(10 + k)), FLT_SUCCESS);
        EXPECT_EQ(sink.close(), (Bytes{10, 11, 12, 13, 14}));
    }
    {
        Sink sink;
        EXPECT_EQ(sink.close(), Bytes{});
        EXPECT_EQ(sink.file.writeCalls, 0u);
    }
}

TEST(OutputBuffer, RefusedBlock) {
    codecio::MemoryOutput file;
    codecio::TestAllocator memory;
    const EncOutput output = file.output();
    const Allocator allocator = memory.allocator();
    OutputBuffer out{};
    memory.failAt(1);
    EXPECT_EQ(outOpen(&out, &output, &allocator), FLT_ERR_NOMEM);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(outPutByte(&out, 1), FLT_ERR_WRITE);  // no block to store in
    EXPECT_EQ(outClose(&out, &allocator), FLT_SUCCESS);
    EXPECT_TRUE(file.bytes.empty());
    EXPECT_EQ(memory.live(), 0u);
}
