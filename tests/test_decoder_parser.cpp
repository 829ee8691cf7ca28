// The stripe-data parser, the decoder set-up and the line delivery, driven
// directly with hand-made stripe data. Most cases use a raw stand-in layer
// decoder (every PSCD byte is the next image byte), so that the parser's
// own work - markers, stripe ends, counters, delivery, resumption - is seen
// without the arithmetic coder.
#include <gtest/gtest.h>

#include "decoder_test_util.h"
#include "tables/jbig_tables.h"

using namespace dectest;

namespace {

// The reset in TearDown matters most to the tests that set an allocation cap, because they leave
// it in place when they end. Without it the cap would carry over into whichever test runs next.
class Parser : public ::testing::Test {
protected:
    void TearDown() override {
        host::resetFaults();
        expectNothingHeld();
    }
};

// Changes only the decoder of the options it is given and returns a copy, so a test can set a
// split, a piece size or a wanted size before or after the call.
FeedOptions raw(FeedOptions o = {}) {
    o.decoder = rawLayerDecoder;
    return o;
}

std::vector<uint8_t> segment(std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); }

// The segment is six bytes, with no length field: the escape byte, the code and the height as a
// big-endian 32-bit number. newlen(37) ends in 00 00 00 25.
std::vector<uint8_t> newlen(uint32_t y) {
    std::vector<uint8_t> s = {0xFF, MARK_NEWLEN, 0, 0, 0, 0};
    fltWriteBe32(s.data() + 2, y);
    return s;
}
// The segment is eight bytes: escape, code, the big-endian line number within the stripe, the
// horizontal offset as a signed byte, and a vertical offset of 0. A tx of -1 is stored as FF,
// which is how the marker test sends negative offsets.
std::vector<uint8_t> atmove(uint32_t line, int8_t tx) {
    std::vector<uint8_t> s = {0xFF, MARK_ATMOVE, 0, 0, 0, 0, uint8_t(tx), 0};
    fltWriteBe32(s.data() + 2, line);
    return s;
}
// The length field counts the text alone, not the six bytes in front of it, so an empty text gives
// a segment of exactly six bytes. The text is copied unescaped, and a 0xFF in it stays a single
// byte.
std::vector<uint8_t> comment(const std::string& text) {
    std::vector<uint8_t> s(6 + text.size());
    s[0] = 0xFF;
    s[1] = MARK_COMMENT;
    fltWriteBe32(s.data() + 2, uint32_t(text.size()));
    for (size_t i = 0; i < text.size(); ++i) s[6 + i] = uint8_t(text[i]);
    return s;
}

// The images a feed delivered, split at DEC_LINE_FIRST: (pass, lines).
struct Image {
    // The low two bits of the line flags, which hold one of the DEC_PASS values.
    uint32_t pass;
    std::vector<std::vector<uint8_t>> lines;
};
// Groups delivered lines into images and checks the numbering on the way: line indexes must run 0,
// 1, 2 and so on within each image, and all its lines must carry the same pass. The test for an
// empty list opens an image even when the first line lacks DEC_LINE_FIRST, so that back() has
// something to refer to.
std::vector<Image> images(const FeedResult& r) {
    std::vector<Image> out;
    for (const Delivered& l : r.lines) {
        if ((l.flags & DEC_LINE_FIRST) || out.empty()) out.push_back({l.flags & 3u, {}});
        EXPECT_EQ(l.index, out.back().lines.size());
        EXPECT_EQ(l.flags & 3u, out.back().pass);
        out.back().lines.push_back(l.bytes);
    }
    return out;
}

// ---- Set-up -------------------------------------------------------------

TEST_F(Parser, SetupRefusesWhatItCannotDecode) {
    // Every field a valid stream may hold is taken, however far it lies
    // beyond the module's header check; invalid fields and the features this
    // decoder lacks are refused, and named.
    enum Kind { TAKEN, INVALID, UNSUPPORTED };
    struct Case {
        const char* name;
        Bih bih;
        Kind kind;
        // Null for TAKEN cases, where both checks must return null and no phrase is looked up.
        const char* phrase;  // part of the phrase that names the reason
    };
    // Starts from the default header and applies one change, so that a refusal can only come from
    // the fields the case names.
    auto with = [](auto change) {
        Bih b;
        change(b);
        return b;
    };
    static_assert(!JBIG_TABLES_ARE_STANDARD, "revisit the DPON cases when the tables change");
    // Several cases sit on both sides of a limit: a width of 0xFFFFFFF0 is taken and 0xFFFFFFF1
    // refused, MX 127 is taken and 128 refused, P 32 is taken and 33 refused. The shift case has
    // 0xFFFF << 17, which is 0x1FFFE0000 and needs 33 bits.
    const Case cases[] = {
        {"plain", Bih{}, TAKEN, nullptr},
        {"XD above 65535", with([](Bih& b) { b.xd = 70000; }), TAKEN, nullptr},
        {"XD of 2^32 - 16", with([](Bih& b) { b.xd = 0xFFFFFFF0, b.yd = 1; }), TAKEN, nullptr},
        {"XD of 2^32 - 15", with([](Bih& b) { b.xd = 0xFFFFFFF1, b.yd = 1; }), UNSUPPORTED, "width"},
        {"YD above 65535", with([](Bih& b) { b.yd = 70000, b.l0 = 1; }), TAKEN, nullptr},
        {"L0 above YD's third byte", with([](Bih& b) { b.yd = 0x1FF, b.l0 = 0x300; }), TAKEN, nullptr},
        {"L0 of 65536 and more", with([](Bih& b) { b.l0 = 0x10000; }), TAKEN, nullptr},
        {"L0 << D past 32 bits", with([](Bih& b) { b.d = 17, b.l0 = 0xFFFF, b.yd = 0xFFFF; }), TAKEN, nullptr},
        {"MX 127", with([](Bih& b) { b.mx = 127; }), TAKEN, nullptr},
        {"MX 127, two-line", with([](Bih& b) { b.mx = 127, b.options = OPT_LRLTWO; }), TAKEN, nullptr},
        {"DPON in one layer", with([](Bih& b) { b.options = OPT_DPON; }), TAKEN, nullptr},
        {"D 31, L0 1", with([](Bih& b) { b.d = 31, b.l0 = 1, b.yd = 3; }), TAKEN, nullptr},
        {"P 32", with([](Bih& b) { b.p = 32; }), TAKEN, nullptr},
        {"XD 0", with([](Bih& b) { b.xd = 0; }), INVALID, "XD"},
        {"YD 0", with([](Bih& b) { b.yd = 0; }), INVALID, "YD"},
        {"L0 0", with([](Bih& b) { b.l0 = 0; }), INVALID, "L0"},
        {"P 0", with([](Bih& b) { b.p = 0; }), INVALID, "P"},
        {"DL above D", with([](Bih& b) { b.dl = 2, b.d = 1; }), INVALID, "DL"},
        {"fill byte", with([](Bih& b) { b.fill = 1; }), INVALID, "fill"},
        {"MX 128", with([](Bih& b) { b.mx = 128; }), INVALID, "MX"},
        {"order bit 4", with([](Bih& b) { b.order = 0x13; }), INVALID, "order"},
        {"options bit 7", with([](Bih& b) { b.options = 0x80; }), INVALID, "options"},
        {"order 1", with([](Bih& b) { b.order = 1; }), INVALID, "SMID"},
        {"HITOLO", with([](Bih& b) { b.order = ORDER_HITOLO | 3; }), UNSUPPORTED, "HITOLO"},
        {"SEQ", with([](Bih& b) { b.order = ORDER_SEQ; }), UNSUPPORTED, "SEQ"},
        {"MY 1", with([](Bih& b) { b.my = 1; }), UNSUPPORTED, "MY"},
        {"DPPRIV", with([](Bih& b) { b.options = OPT_DPON | OPT_DPPRIV; }), UNSUPPORTED, "DPPRIV"},
        {"DL above 0", with([](Bih& b) { b.dl = 1, b.d = 1; }), UNSUPPORTED, "DL"},
        {"DPON with layers (refused at its first differential stripe)",
         with([](Bih& b) { b.d = 1, b.options = OPT_DPON | OPT_TPDON; }), TAKEN, nullptr},
        {"P 33", with([](Bih& b) { b.p = 33; }), UNSUPPORTED, "planes"},
        {"D 32", with([](Bih& b) { b.d = 32, b.l0 = 1, b.yd = 3; }), UNSUPPORTED, "layers"},
    };
    // The cap is 16 MiB. It is why a TAKEN case below may end in FLT_ERR_NOMEM as well as success:
    // the header was accepted and only the memory was refused.
    host::setAllocationCap(size_t(16) << 20);  // the widest images are refused memory, cheaply
    for (const Case& c : cases) {
        const auto header = makeBih(c.bih);
        const JbigHeader parsed = fltParseHeader(header.data());
        const char* invalid = decInvalidHeaderField(&parsed);
        const char* unsupported = decUnsupportedFeature(&parsed);
        const char* named = c.kind == INVALID ? invalid : unsupported;
        if (c.kind == TAKEN) {
            EXPECT_EQ(invalid, nullptr) << c.name;
            EXPECT_EQ(unsupported, nullptr) << c.name;
        } else {
            // An unsupported header must first pass the validity check, so that the two kinds of
            // refusal stay apart. Nothing is asked the other way round: an INVALID case may also
            // be reported as unsupported.
            if (c.kind == UNSUPPORTED) {
                EXPECT_EQ(invalid, nullptr) << c.name;
            }
            ASSERT_NE(named, nullptr) << c.name;
            EXPECT_NE(std::string(named).find(c.phrase), std::string::npos) << c.name << ": " << named;
        }
        // Only the set-up: a huge image's buffers are not wanted here.
        DecoderState st;
        const DecSetupParams params = setupParams(16, 8);
        const int32_t status = decSetup(&st, header.data(), &params);
        // Runs after refused set-ups too, so decSetup has to leave the state in a form that
        // decRelease accepts even when it fails early.
        decRelease(&st);
        if (c.kind == TAKEN)
            EXPECT_TRUE(status == FLT_SUCCESS || status == FLT_ERR_NOMEM) << c.name << ": " << status;
        else
            EXPECT_EQ(status, FLT_ERR_FORMAT) << c.name;
        // Checked after each case and not only in TearDown, so a leak shows up beside the case
        // that caused it.
        expectNothingHeld();
    }
}

// The table follows two rules. The wanted height picks the layer: 50 gives layer 1, 0 gives layer
// 0, and 2000 stays at the top layer. The passes before the final one are the smaller of
// layerLimit - 1 and the target layer, so a limit of 2 gives 1 and a limit of 9 still gives 2. A
// limit of -1 means as many as there are layers below the target, and 0 means none.
TEST_F(Parser, SetupChoosesTargetAndPasses) {
    struct Case {
        uint32_t wantHeight;
        int32_t layerLimit;
        uint8_t target;
        uint32_t passes;
    };
    // D = 2, YD = 100: layers of 25, 50 and 100 lines.
    const Case cases[] = {
        {100, 0, 2, 0}, {2000, 0, 2, 0}, {50, 0, 1, 0}, {0, 0, 0, 0}, {25, -1, 0, 0},
        {100, -1, 2, 2}, {100, 1, 2, 0}, {100, 2, 2, 1}, {100, 3, 2, 2}, {100, 9, 2, 2}, {50, 2, 1, 1},
    };
    Bih b;
    b.d = 2, b.yd = 100, b.xd = 40, b.l0 = 8;
    for (const Case& c : cases) {
        const DecSetupParams params = setupParams(40, c.wantHeight, c.layerLimit);
        DecoderState st;
        ASSERT_EQ(decSetup(&st, makeBih(b).data(), &params), FLT_SUCCESS);
        EXPECT_EQ(st.targetLayer, c.target) << c.wantHeight << " " << c.layerLimit;
        EXPECT_EQ(st.passesLeft, c.passes) << c.wantHeight << " " << c.layerLimit;
        // The count is the same in each layer, because stripe heights double along with the
        // layers: 25 lines by 8, 50 by 16 and 100 by 32 all give 4.
        EXPECT_EQ(st.stripeCount, 4u);  // ceil(25 / 8)
        decRelease(&st);
        decRelease(&st);  // a second release finds nothing to free
    }
    // With one layer and a wanted size of 0 by 0 there is no target layer. The stripe buffers are
    // still allocated, but no image is held for layer 0.
    b.d = 0;
    const DecSetupParams params = setupParams(0, 0);
    DecoderState st;
    ASSERT_EQ(decSetup(&st, makeBih(b).data(), &params), FLT_SUCCESS);
    EXPECT_EQ(st.targetLayer, DEC_NO_TARGET);
    EXPECT_NE(st.stripeBuffers, nullptr);
    EXPECT_EQ(st.layerImages[0], nullptr);
    decRelease(&st);
}

// A first set-up that succeeds counts the allocations, then the set-up is repeated once for each
// of them with exactly that one refused. The four headers differ in planes, layers and order so
// that set-up takes a different mix of buffers for each.
TEST_F(Parser, SetupFailingAtEveryAllocationLeavesNothing) {
    struct Case {
        const char* name;
        Bih bih;
    };
    Bih stripes, parity, perLayer, planes;
    stripes.p = 2;
    parity.p = 2, parity.d = 2, parity.yd = 40;
    perLayer.p = 3, perLayer.d = 2, perLayer.yd = 40, perLayer.order = 0;
    planes.p = 2, planes.order = 2;
    const Case cases[] = {{"stripe buffers", stripes}, {"parity images", parity},
                          {"per-layer images", perLayer}, {"whole planes", planes}};
    for (const Case& c : cases) {
        const auto header = makeBih(c.bih);
        const DecSetupParams params = setupParams(c.bih.xd, c.bih.yd);
        // Clears the counters so that the number read after the set-up belongs to this header
        // alone and not to the cases before it.
        host::resetAccountCounters();
        DecoderState st;
        ASSERT_EQ(decSetup(&st, header.data(), &params), FLT_SUCCESS);
        const size_t n = host::account().allocations;
        decRelease(&st);
        // Guards the loop below: if set-up stopped using the counted allocator, n would be 0 and
        // the loop would pass without testing anything.
        ASSERT_GT(n, 8u) << c.name;
        for (size_t k = 1; k <= n; ++k) {
            // No decRelease follows the refused set-up, so decSetup has to give back whatever it
            // already holds before it returns. That is what the count of live blocks checks.
            host::failAllocation(k);
            EXPECT_EQ(decSetup(&st, header.data(), &params), FLT_ERR_NOMEM) << c.name << " " << k;
            host::failAllocation(0);
            EXPECT_EQ(host::account().liveBlocks, 0u) << c.name << " " << k;
        }
    }
}

TEST_F(Parser, AllocationCapRefusesHugeLayers) {
    Bih b;
    b.xd = 65535, b.yd = 65535, b.d = 1, b.l0 = 64;
    // One plane at full size takes 8192 bytes by 65535 lines, about 512 MiB, far above this cap of
    // 64 MiB. The refusal must come from set-up, so the stripe data passed to feed play no part.
    host::setAllocationCap(size_t(64) << 20);
    const FeedResult r = feed(makeBih(b), {0xFF, 0x02}, raw());
    EXPECT_EQ(r.setup, FLT_ERR_NOMEM);
}

// ---- Stripes, splits and orders ----------------------------------------------

struct Kind {
    const char* name;
    Bih bih;
    // Marker segments in front of SDE i, and which SDEs end with SDRST.
    std::function<std::vector<uint8_t>(size_t)> before;
    // Either function may be left empty, as every kind but the first does with one or both. An
    // empty one means no extra segments, or SDNORM at the end of each SDE.
    std::function<bool(size_t)> sdrst;
    uint32_t headerYd = 0;  // not 0: the header announces this height (VLENGTH)
};

// The kinds shared by the whole-delivery test and the split test. Each changes something that
// alters the sequence of SDEs or what lies between them, so a new kind added here is covered by
// both tests.
std::vector<Kind> kinds() {
    std::vector<Kind> k;
    Bih b;
    // The sizes are uneven on purpose: 21 pixels leave 3 unused bits in a 3-byte row, and 37 lines
    // in stripes of 5 make 8 stripes, the last with only 2 lines.
    b.xd = 21, b.yd = 37, b.l0 = 5;
    k.push_back({"single layer, markers", b,
                 [](size_t i) {
                     if (i == 1) return comment("spread over several pieces");
                     if (i == 2) return atmove(1, 4);
                     if (i == 4) return comment("");
                     return std::vector<uint8_t>{};
                 },
                 [](size_t i) { return i == 3; }});
    Bih p3 = b;
    p3.p = 3;
    k.push_back({"three planes, order 3", p3, nullptr, [](size_t i) { return i % 4 == 1; }});
    Bih o0 = b;
    o0.p = 2, o0.order = 0;
    k.push_back({"two planes, order 0, single layer", o0, nullptr, nullptr});
    Bih o2 = b;
    o2.p = 3, o2.order = 2, o2.xd = 9;
    k.push_back({"three planes, order 2, single layer", o2, nullptr, nullptr});
    Bih l2 = b;
    // The layers are 12, 23 and 45 lines high with stripes of 3, 6 and 12 lines, so each has 4
    // stripes. The last stripe is full in the lowest layer and short in the other two, with 5 and
    // 9 lines.
    l2.d = 2, l2.yd = 45, l2.l0 = 3;
    k.push_back({"three layers, order 3", l2, nullptr, [](size_t i) { return i == 2; }});
    Bih l2o0 = l2;
    l2o0.p = 2, l2o0.order = 0;
    k.push_back({"three layers, two planes, order 0", l2o0, nullptr, nullptr});
    Bih l1o2 = b;
    // With L0 1 the lower layer has 5 stripes of a single line. The upper one has stripes of 2
    // lines, and its last stripe holds just the ninth line.
    l1o2.d = 1, l1o2.p = 2, l1o2.order = 2, l1o2.l0 = 1, l1o2.yd = 9;
    k.push_back({"two layers, two planes, order 2, L0 1", l1o2, nullptr, nullptr});
    Bih nl = b;
    nl.options = OPT_VLENGTH;
    // The header announces 60 lines, which would be 12 stripes, but the data hold 37 lines in 8.
    // The NEWLEN stands in front of SDE 7, the last, so the parser learns that this stripe is the
    // final one before reading it.
    k.push_back({"NEWLEN before the last stripe", nl,
                 [](size_t i) { return i == 7 ? newlen(37) : std::vector<uint8_t>{}; }, nullptr, 60});
    return k;
}

// The header may deliberately disagree with the data: rawOf builds the stripes from the real
// height in bih, while the header carries headerYd when it is set.
std::vector<uint8_t> headerOf(const Kind& k) {
    Bih b = k.bih;
    if (k.headerYd) b.yd = k.headerYd;
    return makeBih(b);
}

// What the raw file of a kind should deliver at full size: layer D merged.
RawFile rawOf(const Kind& k) { return randomRaw(k.bih, uint32_t(k.bih.xd * 31 + k.bih.p * 7 + k.bih.order)); }

TEST_F(Parser, DeliversEveryKindWhole) {
    for (const Kind& k : kinds()) {
        RawFile f = rawOf(k);
        const auto data = rawStripeData(f, k.sdrst, k.before);
        const FeedResult r = feed(headerOf(k), data, raw());
        ASSERT_EQ(r.setup, FLT_SUCCESS) << k.name;
        EXPECT_EQ(r.status, FLT_SUCCESS) << k.name;
        const auto want = mergedLines(f, k.bih.d);
        const auto got = images(r);
        // A single image is expected even for the layered kinds, since the default options ask for
        // no progressive passes.
        ASSERT_EQ(got.size(), 1u) << k.name;
        EXPECT_EQ(got[0].pass, DEC_PASS_FINAL) << k.name;
        EXPECT_EQ(got[0].lines, want) << k.name;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.front().flags & DEC_LINE_FIRST, DEC_LINE_FIRST);
        EXPECT_EQ(r.lines.back().flags & DEC_LINE_LAST, DEC_LINE_LAST) << k.name;
        // The first and last lines are left out here because they were checked just above. The
        // bound is written i + 1 < size because size() is unsigned.
        for (size_t i = 1; i + 1 < r.lines.size(); ++i)
            EXPECT_EQ(r.lines[i].flags & (DEC_LINE_FIRST | DEC_LINE_LAST), 0u) << k.name << " line " << i;
    }
}

// The unsplit feed is the reference, and the whole FeedResult is compared, not just the lines. A
// marker, a length field or a stuffed byte may be cut at any point, so the parser has to keep its
// place in the DecoderState between calls.
TEST_F(Parser, SameLinesHoweverTheDataIsSplit) {
    for (const Kind& k : kinds()) {
        RawFile f = rawOf(k);
        const auto data = rawStripeData(f, k.sdrst, k.before);
        const auto header = headerOf(k);
        const FeedResult whole = feed(header, data, raw());
        ASSERT_EQ(whole.status, FLT_SUCCESS) << k.name;
        // Starts at 1 and stops before the end, because a cut at either end would not divide the
        // data.
        for (uint32_t at = 1; at < data.size(); ++at) {
            FeedOptions o = raw();
            o.splitAt = at;
            ASSERT_EQ(feed(header, data, o), whole) << k.name << " split at " << at;
        }
        for (uint32_t piece : {1u, 2u, 3u, 1023u}) {
            FeedOptions o = raw();
            o.pieces = {piece};
            ASSERT_EQ(feed(header, data, o), whole) << k.name << " pieces of " << piece;
        }
    }
}

TEST_F(Parser, StripesDeliverTheirOwnLines) {
    // YD 100, L0 32: stripes of 32, 32, 32 and 4 lines, each delivered at
    // its end, with the layer's height on every line.
    Bih b;
    b.xd = 10, b.yd = 100, b.l0 = 32;
    RawFile f = randomRaw(b, 5);
    const auto data = rawStripeData(f);
    const auto sdes = splitSdes(data);
    ASSERT_EQ(sdes.size(), 4u);
    std::vector<uint8_t> upTo;
    const size_t delivered[] = {32, 64, 96, 100};
    // Each round feeds a longer prefix to a new decoder, one more SDE each time. Lines therefore
    // have to appear as soon as the marker that ends their stripe is read, without waiting for the
    // next one.
    for (size_t k = 0; k < 4; ++k) {
        upTo.insert(upTo.end(), sdes[k].begin(), sdes[k].end());
        const FeedResult r = feed(makeBih(b), upTo, raw());
        EXPECT_EQ(r.status, k < 3 ? FLT_NEED_DATA : FLT_SUCCESS) << k;
        ASSERT_EQ(r.lines.size(), delivered[k]) << k;
        for (size_t y = 0; y < r.lines.size(); ++y) {
            EXPECT_EQ(r.lines[y].index, y);
            EXPECT_EQ(r.lines[y].layer, 0u);
            EXPECT_EQ(r.lines[y].height, 100u);
        }
    }
    const FeedResult r = feed(makeBih(b), data, raw());
    EXPECT_EQ(r.lines.back().flags, uint32_t(DEC_LINE_LAST) | DEC_PASS_FINAL);
    // Ten pixels fill byte 0 and the top two bits of byte 1. The mask 0x3F covers the six unused
    // bits, which must be delivered as 0.
    EXPECT_EQ(r.lines.back().bytes.size(), 2u);
    EXPECT_EQ(r.lines.back().bytes[1] & 0x3F, 0);
}

TEST_F(Parser, SinkStatusOtherThanOneEndsTheFeed) {
    // The sink refuses line 6 (stripe 1): the feed ends there with its
    // status, and the next piece gets the same status and no line more.
    Bih b;
    b.yd = 20, b.l0 = 4;
    RawFile f = randomRaw(b, 9);
    const auto data = rawStripeData(f);
    const size_t half = data.size() / 2;
    // A positive value, zero and a negative one, because 1 is the only answer that lets delivery
    // go on. Note that 0 ends the feed as well.
    for (int32_t stop : {2, 0, -5}) {
        FeedOptions o = raw();
        o.stopAt = 6, o.stopStatus = stop;
        o.splitAt = uint32_t(half);
        int32_t again = 0;
        // Starts at 99 so that the 0 expected below shows that decFeed wrote it.
        uint32_t consumed = 99;
        o.inspect = [&](DecoderState* st) {
            again = decFeed(st, data.data() + half, uint32_t(data.size() - half), &consumed);
        };
        const FeedResult r = feed(makeBih(b), data, o);
        EXPECT_EQ(r.status, stop);
        EXPECT_EQ(again, stop);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(r.lines.size(), 7u) << stop;
    }
}

TEST_F(Parser, AfterTheLastSdeTheRestIsIgnored) {
    Bih b;
    RawFile f = randomRaw(b, 3);
    auto data = rawStripeData(f);
    // The tail holds FF 01, the RESERVE marker, which gives FLT_ERR_DATA when it is read inside
    // the stripe data. Success therefore shows that parsing really stopped at the last SDE.
    data.insert(data.end(), {0x12, 0xFF, 0x01, 0x34});
    const FeedResult r = feed(makeBih(b), data, raw());
    EXPECT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.lines.size(), 8u);
}

TEST_F(Parser, TruncatedDataAsksForMore) {
    Bih b;
    b.yd = 20, b.l0 = 4;
    RawFile f = randomRaw(b, 4);
    const auto data = rawStripeData(f);
    for (size_t n = 1; n < data.size(); ++n) {
        const FeedResult r = feed(makeBih(b), std::vector<uint8_t>(data.begin(), data.begin() + n), raw());
        EXPECT_TRUE(r.status == FLT_NEED_DATA || r.status == FLT_SUCCESS) << n;
        // Lines leave the decoder a whole stripe at a time, so a prefix that ends inside a stripe
        // yields nothing of it. With L0 4 the count can only be 0, 4, 8, 12, 16 or 20.
        EXPECT_EQ(r.lines.size() % 4, 0u) << n;
    }
}

// ---- Markers -----------------------------------------------------------------

TEST_F(Parser, MarkerSegments) {
    struct Case {
        const char* name;
        uint8_t options;
        uint8_t d;
        size_t at;  // in front of this SDE
        std::vector<uint8_t> bytes;
        int32_t status;
    };
    // One stripe may hold 64 ATMOVEs and the 65th is refused, so both sides of the limit are built
    // here. Their line numbers also run past the stripe's own 4 lines, which is accepted.
    std::vector<uint8_t> many, tooMany;
    for (int i = 0; i < 64; ++i) {
        const auto s = atmove(uint32_t(i), 3);
        many.insert(many.end(), s.begin(), s.end());
    }
    tooMany = many;
    const auto one = atmove(0, 3);
    tooMany.insert(tooMany.end(), one.begin(), one.end());
    // The AT offsets show the accepted range: 0, or from 3 up to MX, which is 8 here. The two-line
    // template needs at least 5, and differential layers go back to 3 whatever the options say.
    // NEWLEN is taken only with OPT_VLENGTH, and only for a height from 1 up to the announced 8.
    const Case cases[] = {
        {"RESERVE", 0, 0, 0, segment({0xFF, 0x01}), FLT_ERR_DATA},
        {"code 08", 0, 0, 1, segment({0xFF, 0x08}), FLT_ERR_DATA},
        {"code FE", 0, 0, 1, segment({0xFF, 0xFE}), FLT_ERR_DATA},
        {"ABORT", 0, 0, 1, segment({0xFF, 0x04}), FLT_ABORTED},
        {"NEWLEN same height", OPT_VLENGTH, 0, 1, newlen(8), FLT_SUCCESS},
        {"NEWLEN one more", OPT_VLENGTH, 0, 1, newlen(9), FLT_ERR_DATA},
        {"NEWLEN without VLENGTH", 0, 0, 1, newlen(8), FLT_ERR_DATA},
        {"NEWLEN 0", OPT_VLENGTH, 0, 1, newlen(0), FLT_ERR_DATA},
        {"COMMENT empty", 0, 0, 1, comment(""), FLT_SUCCESS},
        {"COMMENT with FF bytes", 0, 0, 0, comment("\xFF\x02\xFF"), FLT_SUCCESS},
        {"ATMOVE tx 0", 0, 0, 0, atmove(0, 0), FLT_SUCCESS},
        {"ATMOVE tx MX", 0, 0, 0, atmove(0, 8), FLT_SUCCESS},
        {"ATMOVE tx MX + 1", 0, 0, 0, atmove(0, 9), FLT_ERR_DATA},
        {"ATMOVE tx -1", 0, 0, 0, atmove(0, -1), FLT_ERR_DATA},
        {"ATMOVE tx -MX", 0, 0, 0, atmove(0, -8), FLT_ERR_DATA},
        {"ATMOVE tx 1", 0, 0, 0, atmove(0, 1), FLT_ERR_DATA},
        {"ATMOVE tx 2", 0, 0, 0, atmove(0, 2), FLT_ERR_DATA},
        {"ATMOVE tx 3", 0, 0, 0, atmove(0, 3), FLT_SUCCESS},
        {"two-line tx 4", OPT_LRLTWO, 0, 0, atmove(0, 4), FLT_ERR_DATA},
        {"two-line tx 5", OPT_LRLTWO, 0, 0, atmove(0, 5), FLT_SUCCESS},
        // Differential layers have their own template, whatever LRLTWO says.
        {"differential tx 3", OPT_LRLTWO, 1, 1, atmove(0, 3), FLT_SUCCESS},
        {"differential tx 2", OPT_LRLTWO, 1, 1, atmove(0, 2), FLT_ERR_DATA},
        {"64 ATMOVEs", 0, 0, 0, many, FLT_SUCCESS},
        {"65 ATMOVEs", 0, 0, 0, tooMany, FLT_ERR_DATA},
    };
    for (const Case& c : cases) {
        Bih b;
        b.options = c.options;
        b.d = c.d;
        RawFile f = randomRaw(b, 11);
        // The segment is added in front of SDE c.at only. At 0 it comes before any stripe has been
        // decoded, at 1 it follows a complete one.
        const auto data =
            rawStripeData(f, nullptr, [&](size_t i) { return i == c.at ? c.bytes : std::vector<uint8_t>{}; });
        const FeedResult r = feed(makeBih(b), data, raw());
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == FLT_SUCCESS) {
            EXPECT_EQ(images(r).at(0).lines, mergedLines(f, c.d)) << c.name;
        }
        if (c.status == FLT_ABORTED) {
            EXPECT_EQ(r.lines.size(), 4u) << c.name;  // the stripe before it
        }
    }
}

TEST_F(Parser, AtMovesReachTheLayerDecoder) {
    Bih b;
    b.yd = 12;
    RawFile f = randomRaw(b, 2);
    std::vector<uint32_t> lines;
    std::vector<int32_t> offsets;
    const auto data = rawStripeData(f, nullptr, [](size_t i) {
        if (i != 1) return std::vector<uint8_t>{};
        auto s = atmove(2, 5);
        const auto t = atmove(0, 0);
        s.insert(s.end(), t.begin(), t.end());
        return s;
    });
    // Feed up to the first byte of SDE 1's data: the table is filled then.
    const size_t upTo = splitSdes(data).at(0).size() + 16 + 1;
    // The table is read while stripe 1 is still open, after its two 8-byte segments and one byte
    // of its data. The data stop there on purpose, which is why the feed's status is not looked
    // at.
    FeedOptions o = raw();
    o.inspect = [&](DecoderState* st) {
        for (uint32_t k = 0; k < st->atMoveCount; ++k) {
            lines.push_back(st->atMoveLine[k]);
            offsets.push_back(st->atMoveTx[k]);
        }
    };
    feed(makeBih(b), std::vector<uint8_t>(data.begin(), data.begin() + upTo), o);
    EXPECT_EQ(lines, (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(offsets, (std::vector<int32_t>{5, 0}));
}

// A layer decoder that cannot go on: it takes nothing.
uint32_t stuckLayerDecoder(DecoderState*, const uint8_t*, uint32_t) { return 0; }

TEST_F(Parser, BytesAfterACompleteStripeAreSkipped) {
    // Coded bytes after a stripe's last line (an encoder that keeps the
    // coder's final bytes) are not the next stripe's: the same lines, split
    // anywhere. A stripe its decoder cannot complete is refused.
    Bih b;
    b.yd = 12, b.l0 = 4;
    RawFile f = randomRaw(b, 8);
    const auto plain = rawStripeData(f);
    std::vector<uint8_t> kept;
    // One entry for each of the three stripes, so the array must grow if the height or L0 changes.
    // The last entry includes FF 00, a stuffed 0xFF, which must be skipped as data and not taken
    // for a marker.
    const std::vector<uint8_t> extra[] = {{0x00}, {0x00, 0x00, 0x00}, {0x42, 0xFF, 0x00, 0x17}};
    const auto sdes = splitSdes(plain);
    for (size_t i = 0; i < sdes.size(); ++i) {
        // The last two bytes of an SDE are its end marker. The extra bytes go in just before it,
        // so they still belong to the finished stripe.
        kept.insert(kept.end(), sdes[i].begin(), sdes[i].end() - 2);
        kept.insert(kept.end(), extra[i].begin(), extra[i].end());
        kept.insert(kept.end(), sdes[i].end() - 2, sdes[i].end());
    }
    const FeedResult want = feed(makeBih(b), plain, raw());
    ASSERT_EQ(want.status, FLT_SUCCESS);
    EXPECT_EQ(feed(makeBih(b), kept, raw()), want);
    for (uint32_t at = 1; at < kept.size(); ++at) {
        FeedOptions o = raw();
        o.splitAt = at;
        ASSERT_EQ(feed(makeBih(b), kept, o), want) << "split at " << at;
    }
    // The opposite case: a decoder that consumes nothing leaves the stripe short of lines when its
    // end marker comes, and that must be an error, not a silent gap.
    FeedOptions stuck;
    stuck.decoder = stuckLayerDecoder;
    EXPECT_EQ(feed(makeBih(b), plain, stuck).status, FLT_ERR_DATA);
}

TEST_F(Parser, SdrstRestartsContextsSdnormCarriesThem) {
    struct Case {
        const char* name;
        uint8_t d;
        bool sdrst;
        uint8_t context;  // context 1 of layer 0's decoder after SDE 0
        uint8_t flag;
    };
    const Case cases[] = {
        {"SDNORM", 0, false, 0x2A, 0},
        {"SDRST", 0, true, 0, 1},
        // Layer 0 of this layered file has one stripe: its end is the
        // layer's end, so the contexts go even after SDNORM.
        {"SDNORM at the layer's end", 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        Bih b;
        b.d = c.d;
        // The layered case has 8 lines in layer 1 and 4 in layer 0, so with L0 4 layer 0 is a
        // single stripe. The other cases have 4 stripes, so more of the layer follows SDE 0.
        b.yd = c.d ? 8 : 16;
        b.l0 = 4;
        RawFile f = randomRaw(b, 1);
        const auto data = rawStripeData(f, [&](size_t) { return c.sdrst; });
        // Only the first SDE is fed, so the state is seen just after its end marker and the feed
        // must still be asking for data.
        const auto first = splitSdes(data).at(0);
        FeedOptions o = raw();
        // Both start at a value that none of the cases expect, so the test fails if inspect is not
        // called.
        uint8_t context = 0xEE, flag = 0xEE;
        o.inspect = [&](DecoderState* st) {
            context = st->planeDecoders[0][0].contexts[1];
            flag = st->planeSdrst[0][0];
        };
        EXPECT_EQ(feed(makeBih(b), first, o).status, FLT_NEED_DATA) << c.name;
        EXPECT_EQ(context, c.context) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
    }
}

TEST_F(Parser, NewlenBelowDecodedLinesEndsTheLayer) {
    // 40 lines announced. A NEWLEN of 10 after stripes that delivered more
    // lines than that: the remaining stripes lie below the image, nothing
    // more is delivered, nothing is read or written past a buffer.
    struct Case {
        const char* name;
        uint8_t d;
        uint32_t l0;
        size_t at;     // NEWLEN in front of this SDE
        size_t lines;  // delivered in all
    };
    // In the first case stripes 0 and 1 are out, 16 lines, and stripe 2 is held back. In the
    // second, layer 1 has stripes of 8 lines: three are out, 24 lines, and the fourth is held back
    // in the same way when the NEWLEN arrives in front of SDE 9.
    const Case cases[] = {
        // The stripe before the NEWLEN waits for it (VLENGTH) and then lies
        // below the image.
        {"single layer, after 3 of 5 stripes", 0, 8, 3, 16},
        {"two layers, before the last stripe of layer 1", 1, 4, 9, 24},
    };
    for (const Case& c : cases) {
        Bih b;
        b.d = c.d, b.yd = 40, b.l0 = c.l0, b.options = OPT_VLENGTH;
        RawFile f = randomRaw(b, 6);
        const auto data = rawStripeData(f, nullptr,
                                        [&](size_t i) { return i == c.at ? newlen(10) : std::vector<uint8_t>{}; });
        const FeedResult r = feed(makeBih(b), data, raw());
        EXPECT_EQ(r.status, FLT_SUCCESS) << c.name;
        EXPECT_EQ(r.lines.size(), c.lines) << c.name;
    }
    // Inside a stripe already decoded in full: stripe 2 (lines 16..23)
    // ends at line 19, which is the image's last.
    Bih b;
    b.yd = 40, b.l0 = 8, b.options = OPT_VLENGTH;
    RawFile f = randomRaw(b, 7);
    auto sdes = splitSdes(rawStripeData(f));
    const auto cut = newlen(20);
    // Placed after the stripe's coded bytes but before its two-byte end marker, so the new height
    // arrives while stripe 2 is still open. SDEs 3 and 4 still follow and must add no lines.
    sdes[2].insert(sdes[2].end() - 2, cut.begin(), cut.end());
    std::vector<uint8_t> data;
    for (const auto& sde : sdes) data.insert(data.end(), sde.begin(), sde.end());
    const FeedResult r = feed(makeBih(b), data, raw());
    EXPECT_EQ(r.status, FLT_SUCCESS);
    ASSERT_EQ(r.lines.size(), 20u);
    EXPECT_EQ(r.lines.back().flags, uint32_t(DEC_LINE_LAST) | DEC_PASS_FINAL);
    auto want = mergedLines(f, 0);
    // The reference is built from all 40 lines of the raw file and then cut, since the file itself
    // knows nothing of the NEWLEN.
    want.resize(20);
    EXPECT_EQ(images(r).at(0).lines, want);
}

TEST_F(Parser, NewlenAfterTheLastStripeEndsTheLayer) {
    // The header announces more lines than the image has; NEWLEN gives the
    // real height after the SDE of the stripe that holds the new last line,
    // in the first layer (and plane) read. The layer ends there: its lines
    // stop at the new height, the last flagged, and the SDEs that follow go
    // to the next plane or layer. Each image: (layer, height) of its lines.
    struct Case {
        const char* name;
        Bih bih;             // the real image
        // Larger than the real height, so the decoder expects more stripes than the data contain
        // until the NEWLEN corrects it.
        uint32_t announced;  // YD in the header
        int32_t layerLimit;
        std::vector<std::pair<uint32_t, uint32_t>> images;
    };
    auto with = [](auto change) {
        Bih b;
        b.xd = 13, b.l0 = 4, b.options = OPT_VLENGTH;
        change(b);
        return b;
    };
    const Case cases[] = {
        {"one layer, stripe cut short", with([](Bih& b) { b.yd = 10; }), 40, 0, {{0, 10}}},
        {"one layer, stripe full", with([](Bih& b) { b.yd = 12; }), 40, 0, {{0, 12}}},
        {"one layer, L0 1", with([](Bih& b) { b.yd = 5, b.l0 = 1; }), 9, 0, {{0, 5}}},
        {"two planes, order 3", with([](Bih& b) { b.yd = 10, b.p = 2; }), 40, 0, {{0, 10}}},
        {"two planes, order 2", with([](Bih& b) { b.yd = 10, b.p = 2, b.order = 2; }), 40, 0, {{0, 10}}},
        {"two layers", with([](Bih& b) { b.yd = 14, b.d = 1; }), 40, -1, {{0, 7}, {1, 14}}},
        {"three layers, two planes, order 2", with([](Bih& b) { b.yd = 30, b.d = 2, b.p = 2, b.order = 2; }), 61,
         -1, {{0, 8}, {1, 15}, {2, 30}}},
        {"three layers, order 0", with([](Bih& b) { b.yd = 30, b.d = 2, b.order = 0; }), 61, -1,
         {{0, 8}, {1, 15}, {2, 30}}},
        {"two layers, two planes, order 0", with([](Bih& b) { b.yd = 14, b.d = 1, b.p = 2, b.order = 0; }), 40, -1,
         {{0, 7}, {1, 14}}},
        // A 2 x 2 image with one differential layer announced 3 high: the
        // new height 2 is the lower layer's announced one.
        {"new height of a lower layer", with([](Bih& b) { b.xd = 2, b.yd = 2, b.d = 1, b.l0 = 2; }), 3, -1,
         {{0, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        const RawFile f = randomRaw(c.bih, c.announced);
        // The SDEs of the real image, NEWLEN after the last one of the layer
        // (and plane) read first.
        const auto seq = sdeSequence(c.bih);
        // Advances to the last SDE of the opening run that shares one layer and plane. For 10
        // lines with L0 4 in a single layer that is SDE 2, the third.
        size_t after = 0;
        while (after + 1 < seq.size() && seq[after + 1].layer == seq[0].layer && seq[after + 1].plane == seq[0].plane)
            ++after;
        auto data = rawStripeData(f, nullptr, [&](size_t i) { return i == after + 1 ? newlen(c.bih.yd) : std::vector<uint8_t>{}; });
        // When that run is the whole file there is no later SDE to put the NEWLEN in front of, so
        // it is appended to the data instead.
        if (after + 1 == seq.size()) {
            const auto tail = newlen(c.bih.yd);
            data.insert(data.end(), tail.begin(), tail.end());
        }
        Bih announced = c.bih;
        announced.yd = c.announced;
        const auto header = makeBih(announced);
        FeedOptions o = raw();
        o.wantWidth = c.bih.xd, o.wantHeight = c.announced, o.layerLimit = c.layerLimit;
        const FeedResult r = feed(header, data, o);
        EXPECT_EQ(r.status, FLT_SUCCESS) << c.name;
        const auto got = images(r);
        ASSERT_EQ(got.size(), c.images.size()) << c.name;
        // Counts through all delivered lines across the images, while i starts again at 0 for each
        // image.
        size_t line = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            const uint32_t layer = c.images[k].first, height = c.images[k].second;
            auto want = mergedLines(f, layer);
            // Delivered lines have the length of a full-width row for all planes, so lines of a
            // lower layer are padded with zeros. At 13 pixels a row is 2 bytes, while the 7-pixel
            // layer below fills only 1.
            for (auto& l : want) l.resize(size_t(c.bih.p) * rowBytes(c.bih.xd), 0);
            EXPECT_EQ(got[k].lines, want) << c.name << " image " << k;
            for (size_t i = 0; i < got[k].lines.size(); ++i, ++line) {
                const Delivered& d = r.lines[line];
                EXPECT_EQ(d.layer, layer) << c.name << " image " << k;
                // Lines delivered before the NEWLEN was read may still carry the announced, larger
                // height. Only the last line of each image is certain to carry the real one.
                EXPECT_GE(d.height, height) << c.name << " image " << k;
                if (i + 1 == got[k].lines.size()) {
                    EXPECT_EQ(d.height, height) << c.name << " image " << k;
                    EXPECT_NE(d.flags & DEC_LINE_LAST, 0u) << c.name << " image " << k;
                }
            }
        }
        for (uint32_t at = 1; at < data.size(); ++at) {
            FeedOptions split = o;
            split.splitAt = at;
            ASSERT_EQ(feed(header, data, split), r) << c.name << " split at " << at;
        }
    }
}

// ---- Layers: passes, early stop, DP -------------------------------------------

TEST_F(Parser, ProgressivePassesAndTheirFlags) {
    struct Case {
        uint32_t wantHeight;
        int32_t layerLimit;
        std::vector<std::pair<uint32_t, uint32_t>> images;  // (layer, pass)
    };
    // The layers are 6, 12 and 24 lines high. A limit of 2 shows the lowest layer and then the
    // wanted one, leaving out layer 1. When the wanted layer is the lowest, its only pass is
    // marked DEC_PASS_FINAL even with no limit on the passes.
    const Case cases[] = {
        {24, 0, {{2, DEC_PASS_FINAL}}},
        {24, 1, {{2, DEC_PASS_FINAL}}},
        {24, 2, {{0, DEC_PASS_LOWEST}, {2, DEC_PASS_FINAL_OF_SEVERAL}}},
        {24, 3, {{0, DEC_PASS_LOWEST}, {1, DEC_PASS_HIGHER}, {2, DEC_PASS_FINAL_OF_SEVERAL}}},
        {24, -1, {{0, DEC_PASS_LOWEST}, {1, DEC_PASS_HIGHER}, {2, DEC_PASS_FINAL_OF_SEVERAL}}},
        {12, -1, {{0, DEC_PASS_LOWEST}, {1, DEC_PASS_FINAL_OF_SEVERAL}}},
        {6, -1, {{0, DEC_PASS_FINAL}}},
    };
    for (uint8_t order : {3, 2, 0}) {
        for (uint8_t planes : {1, 2}) {
            Bih b;
            b.d = 2, b.xd = 19, b.yd = 24, b.l0 = 2, b.order = order, b.p = planes;
            RawFile f = randomRaw(b, 21);
            const auto data = rawStripeData(f);
            for (const Case& c : cases) {
                FeedOptions o = raw();
                o.wantWidth = 19, o.wantHeight = c.wantHeight, o.layerLimit = c.layerLimit;
                const FeedResult r = feed(makeBih(b), data, o);
                EXPECT_EQ(r.status, FLT_SUCCESS);
                const auto got = images(r);
                ASSERT_EQ(got.size(), c.images.size()) << int(order) << " " << c.layerLimit;
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].pass, c.images[i].second);
                    auto want = mergedLines(f, c.images[i].first);
                    // Lines are cut to (or padded to) the bitmap's width.
                    for (auto& line : want) line.resize(size_t(planes) * 3, 0);
                    EXPECT_EQ(got[i].lines, want) << "order " << int(order) << " P " << int(planes)
                                                  << " limit " << c.layerLimit << " image " << i;
                }
            }
        }
    }
}

TEST_F(Parser, EarlyStopAtTheWantedLayer) {
    for (uint8_t order : {3, 2, 0}) {
        for (uint8_t planes : {1, 3}) {
            Bih b;
            b.d = 2, b.xd = 16, b.yd = 16, b.l0 = 2, b.order = order, b.p = planes;
            RawFile f = randomRaw(b, 13);
            // A RESERVE marker where the last plane's layer 2 begins: read,
            // it would fail the feed.
            const auto seq = sdeSequence(b);
            // The SDEs are listed in the order of the file, so the search finds the first stripe
            // of layer 2 in the last plane. By that point the last plane's layer 1 has been read
            // in each of the orders tried.
            size_t stopAt = 0;
            while (!(seq[stopAt].layer == 2 && seq[stopAt].plane == planes - 1u)) ++stopAt;
            const auto data = rawStripeData(
                f, nullptr, [&](size_t i) { return i == stopAt ? segment({0xFF, 0x01}) : std::vector<uint8_t>{}; });
            FeedOptions o = raw();
            o.wantWidth = 16, o.wantHeight = 8;  // layer 1
            // Starts as a stage other than the one expected, so a missed inspect call cannot pass
            // for a finished decoder.
            DecStage stage = DEC_STAGE_DATA;
            o.inspect = [&](DecoderState* st) { stage = st->stage; };
            const FeedResult r = feed(makeBih(b), data, o);
            EXPECT_EQ(r.status, FLT_SUCCESS) << int(order) << " " << int(planes);
            EXPECT_EQ(stage, DEC_STAGE_ENDED);
            const auto got = images(r);
            ASSERT_EQ(got.size(), 1u);
            auto want = mergedLines(f, 1);
            // Layer 1 is 8 pixels wide, one byte per plane, while the bitmap's 16 pixels need two,
            // so the reference lines are padded with zeros.
            for (auto& line : want) line.resize(size_t(planes) * 2, 0);
            EXPECT_EQ(got[0].lines, want) << int(order) << " " << int(planes);
        }
    }
}

TEST_F(Parser, EarlyStopWhenTheNextLayerIsWiderThanTheBitmap) {
    Bih b;
    b.d = 2, b.xd = 40, b.yd = 16, b.l0 = 2;
    RawFile f = randomRaw(b, 14);
    FeedOptions o = raw();
    o.wantWidth = 19, o.wantHeight = 16, o.layerLimit = -1;  // layer 1 is 20 wide
    const FeedResult r = feed(makeBih(b), rawStripeData(f), o);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    const auto got = images(r);
    ASSERT_EQ(got.size(), 1u);
    // The widths are 10, 20 and 40, and layer 1 misses the 19-pixel bitmap by one pixel. The feed
    // still succeeds with only the 4 lines of layer 0, and their pass stays DEC_PASS_LOWEST: a
    // caller gets no final pass in this case.
    EXPECT_EQ(got[0].pass, DEC_PASS_LOWEST);
    EXPECT_EQ(got[0].lines.size(), 4u);
}

TEST_F(Parser, DeterministicPredictionNeedsTheStandardTables) {
    // DPON in a layered file: the lowest layer decodes, the first
    // differential stripe is refused; with the build's own table switched on
    // (tests only) it all decodes.
    static_assert(!JBIG_TABLES_ARE_STANDARD, "revisit this test when the tables change");
    Bih b;
    b.d = 1, b.yd = 16, b.l0 = 4, b.options = OPT_DPON | OPT_TPDON;
    RawFile f = randomRaw(b, 15);
    const auto data = rawStripeData(f);
    FeedOptions full = raw();
    const FeedResult refused = feed(makeBih(b), data, full);
    // Set-up accepts the header, because the lowest layer can be decoded without the prediction
    // tables. The refusal comes later, from the feed.
    EXPECT_EQ(refused.setup, FLT_SUCCESS);
    EXPECT_EQ(refused.status, FLT_ERR_FORMAT);
    FeedOptions lowest = raw();
    // An 8 by 8 target is layer 0 of this 16-line image, so decoding ends before the first
    // differential stripe and the same file succeeds.
    lowest.wantWidth = 8, lowest.wantHeight = 8;
    const FeedResult low = feed(makeBih(b), data, lowest);
    EXPECT_EQ(low.status, FLT_SUCCESS);
    EXPECT_EQ(images(low).at(0).lines, mergedLines(f, 0));
    FeedOptions allowed = raw();
    allowed.derivedDp = true;
    const FeedResult r = feed(makeBih(b), data, allowed);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(images(r).at(0).lines, mergedLines(f, 1));
}

TEST_F(Parser, MissingArguments) {
    Bih b;
    const auto header = makeBih(b);
    const DecSetupParams params = setupParams(16, 8);
    DecoderState st;
    ASSERT_EQ(decSetup(&st, header.data(), &params), FLT_SUCCESS);
    const uint8_t byte = 0;
    uint32_t consumed = 0;
    EXPECT_EQ(decFeed(&st, nullptr, 1, &consumed), FLT_ERR_PARAM);
    // A piece of length 0 is an error and not an empty step, so a caller must not pass on an empty
    // read.
    EXPECT_EQ(decFeed(&st, &byte, 0, &consumed), FLT_ERR_PARAM);
    EXPECT_EQ(decFeed(&st, &byte, 1, nullptr), FLT_ERR_PARAM);
    EXPECT_EQ(decFeed(nullptr, &byte, 1, &consumed), FLT_ERR_PARAM);
    decRelease(&st);
    EXPECT_EQ(decSetup(&st, header.data(), nullptr), FLT_ERR_PARAM);
    EXPECT_EQ(decSetup(&st, nullptr, &params), FLT_ERR_PARAM);
    // Each copy lacks exactly one callback. decSetup must refuse all three up front, before any of
    // them could be called.
    DecSetupParams noAllocate = params, noRelease = params, noSink = params;
    noAllocate.allocator.allocate = nullptr;
    noRelease.allocator.release = nullptr;
    noSink.sink.deliver = nullptr;
    for (const DecSetupParams* p : {&noAllocate, &noRelease, &noSink}) {
        EXPECT_EQ(decSetup(&st, header.data(), p), FLT_ERR_PARAM);
        decRelease(&st);
    }
    expectNothingHeld();
}

// ---- Delivery ------------------------------------------------------------------

// Bit-by-bit reference merge.
std::vector<uint8_t> referenceMerge(const std::vector<std::vector<uint8_t>>& planes, uint32_t rowLength) {
    const size_t p = planes.size();
    std::vector<uint8_t> out(p * rowLength, 0);
    size_t bit = 0;
    for (uint32_t x = 0; x < rowLength * 8; ++x)
        for (size_t j = p; j-- > 0; ++bit)
            if ((planes[j][x / 8] >> (7 - x % 8)) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    return out;
}

TEST_F(Parser, MergePlanes) {
    // P = 2: plane 0 bit 1, plane 1 bit 0 -> the pixel's bits 0, 1.
    {
        const uint8_t p0[1] = {0x80}, p1[1] = {0x00};
        const uint8_t* rows[2] = {p0, p1};
        // Filled with 0xAA beforehand, so the second byte comes out as 0 only if the merge writes
        // it and does not just set bits in what was there.
        uint8_t out[2] = {0xAA, 0xAA};
        ASSERT_EQ(decMergePlanes(2, out, 2, rows, 1, 1), FLT_SUCCESS);
        EXPECT_EQ(out[0], 0x40);
        EXPECT_EQ(out[1], 0x00);
    }
    // P = 8: one byte per pixel, its top bit from plane 7.
    {
        uint8_t planes[8][1] = {};
        planes[7][0] = 0x80;  // pixel 0: 128
        planes[0][0] = 0x41;  // pixels 1 and 7: 1
        const uint8_t* rows[8];
        for (int j = 0; j < 8; ++j) rows[j] = planes[j];
        uint8_t out[8];
        ASSERT_EQ(decMergePlanes(8, out, 8, rows, 1, 1), FLT_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{128, 1, 0, 0, 0, 0, 0, 1}));
    }
    // Every depth against the reference, whole and cut short.
    uint32_t seed = 77;
    // The depths include 3, 5, 7 and 12, where pixels cross byte boundaries, as well as whole-byte
    // ones up to the limit of 32 planes.
    for (uint32_t p : {1u, 2u, 3u, 5u, 7u, 8u, 12u, 16u, 24u, 32u}) {
        const uint32_t rowLength = 5;
        std::vector<std::vector<uint8_t>> planes(p, std::vector<uint8_t>(rowLength));
        for (auto& plane : planes)
            for (auto& v : plane) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        std::vector<const uint8_t*> rows;
        for (auto& plane : planes) rows.push_back(plane.data());
        const auto want = referenceMerge(planes, rowLength);
        std::vector<uint8_t> out(want.size());
        ASSERT_EQ(decMergePlanes(p, out.data(), uint32_t(out.size()), rows.data(), rowLength, 1), FLT_SUCCESS);
        EXPECT_EQ(out, want) << p;
        // Eight pixels of p planes fill p bytes, so a cut at p + 1 ends one byte into the second
        // group of eight. The other two leave a single byte and all but the last byte.
        for (uint32_t cut : {1u, p + 1, uint32_t(want.size()) - 1}) {
            // One byte longer than the size passed on. It keeps 0xCC unless the merge writes
            // beyond its output.
            std::vector<uint8_t> shorter(cut + 1, 0xCC);
            decMergePlanes(p, shorter.data(), cut, rows.data(), rowLength, 1);
            EXPECT_EQ(std::vector<uint8_t>(shorter.begin(), shorter.begin() + cut),
                      std::vector<uint8_t>(want.begin(), want.begin() + cut))
                << p << " cut " << cut;
            EXPECT_EQ(shorter[cut], 0xCC) << "wrote past the output";
        }
    }
    // In the first call the output is missing, in the second the array of rows. Both must be
    // refused before any row is read.
    const uint8_t* none[1] = {nullptr};
    uint8_t out[1];
    EXPECT_EQ(decMergePlanes(1, nullptr, 1, none, 1, 1), FLT_ERR_PARAM);
    EXPECT_EQ(decMergePlanes(1, out, 1, nullptr, 1, 1), FLT_ERR_PARAM);
}

TEST_F(Parser, LayerWiderThanTheBitmapIsCut) {
    // A 37 pixel wide image into a bitmap 9 wide: every line is cut to the
    // two bytes of the bitmap's line (P = 1) or 2 x 2 (P = 2).
    for (uint8_t planes : {1, 2}) {
        Bih b;
        b.xd = 37, b.yd = 6, b.l0 = 3, b.p = planes;
        RawFile f = randomRaw(b, 17);
        FeedOptions o = raw();
        o.wantWidth = 9, o.wantHeight = 6;
        const FeedResult r = feed(makeBih(b), rawStripeData(f), o);
        EXPECT_EQ(r.status, FLT_SUCCESS);
        auto want = mergedLines(f, 0);
        // A full line is 5 bytes per plane, and the first 2 per plane are kept. The cut is made at
        // a byte, so pixels 9 to 15 of the image stay in the last byte and are not cleared.
        for (auto& line : want) line.resize(size_t(planes) * 2);
        EXPECT_EQ(images(r).at(0).lines, want);
    }
}

TEST_F(Parser, DeliveryAllocationFailureLeavesNothing) {
    Bih b;
    b.p = 2;
    RawFile f = randomRaw(b, 18);
    const auto header = makeBih(b);
    const auto data = rawStripeData(f);
    host::resetAccountCounters();
    // A lone 0xFF is not yet a marker, so this feed does the set-up and delivers nothing. Its
    // count gives the number of allocations before delivery begins.
    feed(header, {0xFF}, raw());
    const size_t setupAllocations = host::account().allocations;
    for (size_t k = 1; k <= 2; ++k) {
        // Aims at the first and then the second allocation after set-up, the ones delivery needs
        // to merge two planes. Both failures must come before any line reaches the sink.
        host::failAllocation(setupAllocations + k);
        const FeedResult r = feed(header, data, raw());
        host::failAllocation(0);
        EXPECT_EQ(r.status, FLT_ERR_NOMEM) << k;
        EXPECT_TRUE(r.lines.empty());
        EXPECT_EQ(host::account().liveBlocks, 0u);
    }
}

}  // namespace
