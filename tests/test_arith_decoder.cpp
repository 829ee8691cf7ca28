// The arithmetic decoder: STUFF, markers, input that ends anywhere, and
// round trips through the project's arithmetic encoder at every split.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "decoder/inline_decision.h"
#include "host/host_api.h"
#include "pscd_writer.h"
#include "tables/jbig_tables.h"

namespace {

struct TestDecoder {
    std::vector<uint8_t> contexts = std::vector<uint8_t>(ARITH_CONTEXTS, 0);
    ArithDecoder d{};
    TestDecoder() {
        d.contexts = contexts.data();
        d.keepContexts = 0;
        arithDecoderReset(&d);
    }
    void window(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
        d.cur = bytes.data() + from;
        d.end = bytes.data() + to;
    }
    size_t offset(const std::vector<uint8_t>& bytes) const { return size_t(d.cur - bytes.data()); }
};

struct Decision {
    uint32_t context;
    uint32_t bit;
};

// Decisions in a few contexts of very different skew, so that states climb
// and fall, exchanges happen and code bytes of every value come out.
std::vector<Decision> randomDecisions(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::vector<Decision> out;
    const uint32_t contexts[6] = {0, 1, 0x195, 0x7FF, 0xC3F, 4095};
    const double ones[6] = {0.5, 0.02, 0.98, 0.2, 0.001, 0.7};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t which = rng() % 6;
        out.push_back({contexts[which], u(rng) < ones[which] ? 1u : 0u});
    }
    return out;
}

std::vector<uint8_t> encodeWithMarker(const std::vector<Decision>& decisions) {
    PscdWriter w;
    EXPECT_TRUE(w.ok());
    for (const Decision& d : decisions) w.encode(d.context, d.bit);
    w.endStripe(0x02, true);
    return w.finish();
}

size_t findStuff(const std::vector<uint8_t>& bytes) {
    for (size_t k = 0; k + 1 < bytes.size(); ++k)
        if (bytes[k] == 0xFF && bytes[k + 1] == 0x00) return k;
    return bytes.size();
}

struct Decoded {
    std::vector<uint32_t> bits;
    size_t endOffset = 0;  // the decoder's cur after the last decision
    uint32_t windows = 0;  // windows presented
};

// Decodes the contexts of `decisions` from data, presenting windows that end
// at the given boundaries (ascending, the last one data.size()). A decision
// that runs out is repeated with a window from where the decoder stopped to
// the next boundary, which is what the parser hands on.
Decoded decodeSplit(const std::vector<uint8_t>& data, const std::vector<Decision>& decisions,
                    const std::vector<size_t>& boundaries) {
    TestDecoder t;
    Decoded out;
    size_t b = 0;
    t.window(data, 0, boundaries[0]);
    out.windows = 1;
    for (const Decision& d : decisions) {
        for (;;) {
            const int32_t bit = arithDecode(&t.d, d.context);
            if (bit >= 0) {
                out.bits.push_back(uint32_t(bit));
                break;
            }
            EXPECT_EQ(t.d.inputState, ARITH_INPUT_EXHAUSTED);
            if (++b >= boundaries.size()) return out;  // truly out of data
            t.window(data, t.offset(data), boundaries[b]);
            ++out.windows;
        }
    }
    out.endOffset = t.offset(data);
    return out;
}

std::vector<uint32_t> bitsOf(const std::vector<Decision>& decisions) {
    std::vector<uint32_t> bits;
    for (const Decision& d : decisions) bits.push_back(d.bit);
    return bits;
}

class ArithDecoderTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(host::account().liveBlocks, 0u);
        EXPECT_EQ(host::openHandles(), 0u);
    }
};

// ---- Hand-made bytes ------------------------------------------------------

TEST_F(ArithDecoderTest, ResetClearsOrKeepsTheContexts) {
    TestDecoder t;
    t.contexts[7] = 0x85;
    t.d.keepContexts = 1;
    arithDecoderReset(&t.d);
    EXPECT_EQ(t.contexts[7], 0x85);
    t.d.keepContexts = 0;
    arithDecoderReset(&t.d);
    EXPECT_EQ(t.contexts[7], 0);
    EXPECT_EQ(t.d.a, 1u);
    EXPECT_EQ(t.d.c, 0u);
    EXPECT_EQ(t.d.ct, 0);
    EXPECT_EQ(t.d.startPending, 1);
    EXPECT_EQ(t.d.inputState, ARITH_INPUT_NORMAL);
    EXPECT_EQ(arithDecoderReset(nullptr), FLT_ERR_PARAM);
}

TEST_F(ArithDecoderTest, StartUpTakesTwoBytesAndResumesAfterTheFirst) {
    const std::vector<uint8_t> data = {0x12, 0x34};
    TestDecoder whole;
    whole.window(data, 0, 2);
    const int32_t expected = arithDecode(&whole.d, 5);
    ASSERT_GE(expected, 0);
    EXPECT_EQ(whole.offset(data), 2u);

    TestDecoder split;
    split.window(data, 0, 1);
    EXPECT_EQ(arithDecode(&split.d, 5), FLT_ERR_PARAM);
    EXPECT_EQ(split.d.inputState, ARITH_INPUT_EXHAUSTED);
    EXPECT_EQ(split.offset(data), 1u);
    EXPECT_EQ(split.d.a, 1u << 8) << "eight shifts were made and kept";
    EXPECT_EQ(split.d.startPending, 1);
    split.window(data, 1, 2);
    EXPECT_EQ(arithDecode(&split.d, 5), expected);
    EXPECT_EQ(split.d.inputState, ARITH_INPUT_NORMAL);
    EXPECT_EQ(split.d.c, whole.d.c);
    EXPECT_EQ(split.d.a, whole.d.a);
    EXPECT_EQ(split.contexts[5], whole.contexts[5]);
}

TEST_F(ArithDecoderTest, StuffPairIsTheDataByteFF) {
    // FF 00 12 must decode exactly as a stream whose first byte is FF.
    const std::vector<uint8_t> stuffed = {0xFF, 0x00, 0x12};
    TestDecoder t;
    t.window(stuffed, 0, 3);
    const int32_t bit = arithDecode(&t.d, 0);
    EXPECT_EQ(t.offset(stuffed), 3u) << "both bytes of the pair and the next byte taken";
    // With A = 0x10000 - Qe[0] and C's top half 0xFF12 the decision is the LPS.
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(t.d.a, uint32_t(jbigQe[0]));
    EXPECT_EQ(t.d.c >> 16, 0xFF12u - (0x10000u - jbigQe[0]));
}

TEST_F(ArithDecoderTest, WindowEndingWithFFLeavesItInPlace) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rest;  // what follows the lone FF
        int32_t state;              // input state after the decision
        size_t consumed;            // of the 4 bytes 12 FF xx yy
    };
    const Case cases[] = {
        {"stuff", {0x00, 0x34}, ARITH_INPUT_NORMAL, 3},
        {"marker", {0x02, 0x00}, ARITH_INPUT_MARKER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = {0x12, 0xFF};
        data.insert(data.end(), c.rest.begin(), c.rest.end());
        TestDecoder whole;
        whole.window(data, 0, data.size());
        const int32_t expected = arithDecode(&whole.d, 9);
        ASSERT_GE(expected, 0);

        TestDecoder split;
        split.window(data, 0, 2);
        EXPECT_EQ(arithDecode(&split.d, 9), FLT_ERR_PARAM);
        EXPECT_EQ(split.d.inputState, ARITH_INPUT_EXHAUSTED);
        EXPECT_EQ(split.offset(data), 1u) << "the FF is not consumed";
        split.window(data, 1, data.size());
        EXPECT_EQ(arithDecode(&split.d, 9), expected);
        EXPECT_EQ(split.d.inputState, c.state);
        EXPECT_EQ(split.offset(data), c.consumed);
        EXPECT_EQ(split.d.c, whole.d.c);
        EXPECT_EQ(split.d.a, whole.d.a);
    }
}

TEST_F(ArithDecoderTest, MarkerGivesZeroBitsAndIsNeverConsumed) {
    const std::vector<uint8_t> marker = {0xFF, 0x02};
    const std::vector<uint8_t> zeros(64, 0x00);
    const std::vector<Decision> decisions = randomDecisions(3, 300);
    TestDecoder m, z;
    m.window(marker, 0, 2);
    z.window(zeros, 0, zeros.size());
    for (const Decision& d : decisions) {
        const int32_t fromMarker = arithDecode(&m.d, d.context);
        ASSERT_GE(fromMarker, 0);
        ASSERT_EQ(fromMarker, arithDecode(&z.d, d.context));
    }
    EXPECT_EQ(m.offset(marker), 0u);
    EXPECT_EQ(m.d.inputState, ARITH_INPUT_MARKER);
    EXPECT_EQ(m.contexts, z.contexts);
}

TEST_F(ArithDecoderTest, ContextStateAbove112MakesNoDecision) {
    const std::vector<uint8_t> data = {0x55, 0xAA, 0x55};
    TestDecoder t;
    t.contexts[3] = 113;
    t.window(data, 0, data.size());
    EXPECT_EQ(arithDecode(&t.d, 3), FLT_ERR_PARAM);
    EXPECT_EQ(t.contexts[3], 113);
    EXPECT_EQ(t.d.inputState, ARITH_INPUT_NORMAL);
}

// ---- Round trips through the encoder ---------------------------------------

TEST_F(ArithDecoderTest, RoundTripWholeEndsOnTheMarker) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        const size_t count = seed * seed * 3;  // 3 .. 4800 decisions
        const std::vector<Decision> decisions = randomDecisions(seed, count);
        const std::vector<uint8_t> data = encodeWithMarker(decisions);
        ASSERT_GE(data.size(), 2u);
        const Decoded d = decodeSplit(data, decisions, {data.size()});
        ASSERT_EQ(d.bits, bitsOf(decisions)) << "seed " << seed;
        EXPECT_EQ(d.endOffset, data.size() - 2) << "seed " << seed << ": cur on the marker's FF";
    }
}

TEST_F(ArithDecoderTest, RoundTripWithStuffedBytes) {
    // Search a sequence whose code contains FF 00, so STUFF is really met.
    for (uint32_t seed = 100;; ++seed) {
        ASSERT_LT(seed, 400u) << "no stuffed byte found";
        const std::vector<Decision> decisions = randomDecisions(seed, 2000);
        const std::vector<uint8_t> data = encodeWithMarker(decisions);
        const size_t at = findStuff(data);
        if (at >= data.size() - 2) continue;
        // Split right between FF and 00, and right before FF.
        for (size_t cut : {at, at + 1, at + 2}) {
            const Decoded d = decodeSplit(data, decisions, {cut, data.size()});
            ASSERT_EQ(d.bits, bitsOf(decisions)) << "cut " << cut;
            EXPECT_EQ(d.endOffset, data.size() - 2);
        }
        break;
    }
}

TEST_F(ArithDecoderTest, RoundTripAtEveryTwoPieceSplit) {
    for (uint32_t seed : {7u, 8u, 9u}) {
        const std::vector<Decision> decisions = randomDecisions(seed, 1500);
        const std::vector<uint8_t> data = encodeWithMarker(decisions);
        for (size_t cut = 0; cut <= data.size(); ++cut) {
            const Decoded d = decodeSplit(data, decisions, {cut, data.size()});
            ASSERT_EQ(d.bits, bitsOf(decisions)) << "seed " << seed << " cut " << cut;
            ASSERT_EQ(d.endOffset, data.size() - 2) << "seed " << seed << " cut " << cut;
        }
    }
}

TEST_F(ArithDecoderTest, RoundTripOneByteAtATime) {
    for (uint32_t seed : {11u, 12u}) {
        const std::vector<Decision> decisions = randomDecisions(seed, 3000);
        const std::vector<uint8_t> data = encodeWithMarker(decisions);
        std::vector<size_t> boundaries;
        for (size_t k = 1; k <= data.size(); ++k) boundaries.push_back(k);
        const Decoded d = decodeSplit(data, decisions, boundaries);
        ASSERT_EQ(d.bits, bitsOf(decisions));
        EXPECT_EQ(d.endOffset, data.size() - 2);
        EXPECT_GT(d.windows, data.size() / 2) << "the decoder really was starved";
    }
}

TEST_F(ArithDecoderTest, TrailingZeroBytesLeftOutDecodeFromTheMarker) {
    // Decisions that end in a long run of likely symbols make code whose
    // trailing zero bytes the encoder leaves out; the marker supplies them.
    std::vector<Decision> decisions = randomDecisions(21, 200);
    for (int k = 0; k < 3000; ++k) decisions.push_back({0xC3F, 0});
    const std::vector<uint8_t> data = encodeWithMarker(decisions);
    const Decoded d = decodeSplit(data, decisions, {data.size()});
    ASSERT_EQ(d.bits, bitsOf(decisions));
    EXPECT_EQ(d.endOffset, data.size() - 2);
}

// The layer loops' decision split in two (one test, the rest without a
// branch) against decideWideOnly, on every context byte and register
// values at the edges: A at the start (0x10000, kept as 0) and just above
// half; C's top 32 bits at 0, around A - Qe, just below A, and at the
// start all ones (four stuffed 0xFF bytes), which no A - Qe is above.
TEST(InlineDecisions, SplitDecisionDecidesAsDecideWideOnly) {
    const uint32_t as[] = {0u, 0x80000000u, 0x80010000u, 0xA5E30000u, 0xC0000000u, 0xFFFF0000u};
    const CodeWord below = CodeWord(uint64_t(0x5A5A5A5Au) >> (32 - kCodeUp));  // bits read ahead, if c has room
    size_t likely = 0, unlikely = 0;
    for (uint32_t a : as) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t step = jbigSteps[byte];
            const uint32_t aq = a - (step << 16);
            const uint32_t top = a - 1u;  // C's top 32 bits stay below A (any at the start)
            for (uint32_t high : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, aq - 1u, aq, aq + 1u, top}) {
                if (a != 0 && high > top) continue;
                const WideCode start{CodeWord(high) << kCodeUp | below, a, 20, nullptr};
                WideCode want = start;
                uint8_t wantByte = uint8_t(byte);
                const uint32_t wantBit = decideWideOnly(want, &wantByte, byte, step);
                WideCode got = start;
                uint8_t gotByte = uint8_t(byte);
                bool wasUnlikely = false;
                const uint32_t gotBit =
                    decideWideSplit(got, &gotByte, byte, jbigAlignedSteps[byte], wideLikelyAbove(got), wasUnlikely);
                SCOPED_TRACE(::testing::Message() << std::hex << "a " << a << " high " << high << " byte " << byte);
                EXPECT_EQ(gotBit, wantBit);
                EXPECT_EQ(got.a, want.a);
                EXPECT_EQ(got.c, want.c);
                EXPECT_EQ(gotByte, wantByte);
                // The test sends exactly the decisions that change nothing
                // but A, and leave it half or more, the short way.
                const bool plain = wantByte == byte && want.c == start.c && want.a >= 0x80000000u;
                EXPECT_EQ(wasUnlikely, !plain);
                (wasUnlikely ? unlikely : likely) += 1;
            }
        }
    }
    EXPECT_GT(likely, 1000u);
    EXPECT_GT(unlikely, 1000u);
}

}  // namespace
