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

class Parser : public ::testing::Test {
protected:
    void TearDown() override {
        host::resetFaults();
        expectNothingHeld();
    }
};

FeedOptions raw(FeedOptions o = {}) {
    o.decoder = rawLayerDecoder;
    return o;
}

std::vector<uint8_t> segment(std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); }

std::vector<uint8_t> newlen(uint32_t y) {
    std::vector<uint8_t> s = {0xFF, MARK_NEWLEN, 0, 0, 0, 0};
    fltWriteBe32(s.data() + 2, y);
    return s;
}
std::vector<uint8_t> atmove(uint32_t line, int8_t tx) {
    std::vector<uint8_t> s = {0xFF, MARK_ATMOVE, 0, 0, 0, 0, uint8_t(tx), 0};
    fltWriteBe32(s.data() + 2, line);
    return s;
}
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
    uint32_t pass;
    std::vector<std::vector<uint8_t>> lines;
};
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
    struct Case {
        const char* name;
        Bih bih;
        int32_t status;
    };
    auto with = [](auto change) {
        Bih b;
        change(b);
        return b;
    };
    const Case cases[] = {
        {"plain", Bih{}, FLT_SUCCESS},
        {"DL above 0", with([](Bih& b) { b.dl = 1, b.d = 1; }), FLT_ERR_FORMAT},
        {"order 1", with([](Bih& b) { b.order = 1; }), FLT_ERR_FORMAT},
        {"DPPRIV", with([](Bih& b) { b.options = OPT_DPON | OPT_DPPRIV; }), FLT_ERR_FORMAT},
        {"XD 0", with([](Bih& b) { b.xd = 0; }), FLT_ERR_FORMAT},
        {"D 31, L0 1", with([](Bih& b) { b.d = 31, b.l0 = 1, b.yd = 3; }), FLT_SUCCESS},
        {"D 32", with([](Bih& b) { b.d = 32, b.l0 = 1, b.yd = 3; }), FLT_ERR_FORMAT},
        {"L0 << D past 32 bits", with([](Bih& b) { b.d = 17, b.l0 = 0xFFFF, b.yd = 0xFFFF; }), FLT_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        const FeedResult r = feed(makeBih(c.bih), {0xFF, 0x02}, raw());
        EXPECT_EQ(r.setup, c.status) << c.name;
        expectNothingHeld();
    }
}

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
        EXPECT_EQ(st.stripeCount, 4u);  // ceil(25 / 8)
        decRelease(&st);
        decRelease(&st);  // a second release finds nothing to free
    }
    b.d = 0;
    const DecSetupParams params = setupParams(0, 0);
    DecoderState st;
    ASSERT_EQ(decSetup(&st, makeBih(b).data(), &params), FLT_SUCCESS);
    EXPECT_EQ(st.targetLayer, DEC_NO_TARGET);
    EXPECT_NE(st.stripeBuffers, nullptr);
    EXPECT_EQ(st.layerImages[0], nullptr);
    decRelease(&st);
}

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
        host::resetAccountCounters();
        DecoderState st;
        ASSERT_EQ(decSetup(&st, header.data(), &params), FLT_SUCCESS);
        const size_t n = host::account().allocations;
        decRelease(&st);
        ASSERT_GT(n, 8u) << c.name;
        for (size_t k = 1; k <= n; ++k) {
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
    std::function<bool(size_t)> sdrst;
    uint32_t headerYd = 0;  // not 0: the header announces this height (VLENGTH)
};

std::vector<Kind> kinds() {
    std::vector<Kind> k;
    Bih b;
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
    l2.d = 2, l2.yd = 45, l2.l0 = 3;
    k.push_back({"three layers, order 3", l2, nullptr, [](size_t i) { return i == 2; }});
    Bih l2o0 = l2;
    l2o0.p = 2, l2o0.order = 0;
    k.push_back({"three layers, two planes, order 0", l2o0, nullptr, nullptr});
    Bih l1o2 = b;
    l1o2.d = 1, l1o2.p = 2, l1o2.order = 2, l1o2.l0 = 1, l1o2.yd = 9;
    k.push_back({"two layers, two planes, order 2, L0 1", l1o2, nullptr, nullptr});
    Bih nl = b;
    nl.options = OPT_VLENGTH;
    k.push_back({"NEWLEN before the last stripe", nl,
                 [](size_t i) { return i == 7 ? newlen(37) : std::vector<uint8_t>{}; }, nullptr, 60});
    return k;
}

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
        ASSERT_EQ(got.size(), 1u) << k.name;
        EXPECT_EQ(got[0].pass, DEC_PASS_FINAL) << k.name;
        EXPECT_EQ(got[0].lines, want) << k.name;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.front().flags & DEC_LINE_FIRST, DEC_LINE_FIRST);
        EXPECT_EQ(r.lines.back().flags & DEC_LINE_LAST, DEC_LINE_LAST) << k.name;
        for (size_t i = 1; i + 1 < r.lines.size(); ++i)
            EXPECT_EQ(r.lines[i].flags & (DEC_LINE_FIRST | DEC_LINE_LAST), 0u) << k.name << " line " << i;
    }
}

TEST_F(Parser, SameLinesHoweverTheDataIsSplit) {
    for (const Kind& k : kinds()) {
        RawFile f = rawOf(k);
        const auto data = rawStripeData(f, k.sdrst, k.before);
        const auto header = headerOf(k);
        const FeedResult whole = feed(header, data, raw());
        ASSERT_EQ(whole.status, FLT_SUCCESS) << k.name;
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
    for (int32_t stop : {2, 0, -5}) {
        FeedOptions o = raw();
        o.stopAt = 6, o.stopStatus = stop;
        o.splitAt = uint32_t(half);
        int32_t again = 0;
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
    std::vector<uint8_t> many, tooMany;
    for (int i = 0; i < 64; ++i) {
        const auto s = atmove(uint32_t(i), 3);
        many.insert(many.end(), s.begin(), s.end());
    }
    tooMany = many;
    const auto one = atmove(0, 3);
    tooMany.insert(tooMany.end(), one.begin(), one.end());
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

TEST_F(Parser, ByteAfterACompleteStripeIsRefused) {
    Bih b;
    RawFile f = randomRaw(b, 8);
    auto data = rawStripeData(f);
    data.insert(data.begin() + 8, 0x42);  // one byte too many in SDE 0 (4 lines of 2 bytes)
    EXPECT_EQ(feed(makeBih(b), data, raw()).status, FLT_ERR_DATA);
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
        b.yd = c.d ? 8 : 16;
        b.l0 = 4;
        RawFile f = randomRaw(b, 1);
        const auto data = rawStripeData(f, [&](size_t) { return c.sdrst; });
        const auto first = splitSdes(data).at(0);
        FeedOptions o = raw();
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
    const Case cases[] = {
        {"single layer, after 3 of 5 stripes", 0, 8, 3, 24},
        {"two layers, before the last stripe of layer 1", 1, 4, 9, 32},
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
    sdes[2].insert(sdes[2].end() - 2, cut.begin(), cut.end());
    std::vector<uint8_t> data;
    for (const auto& sde : sdes) data.insert(data.end(), sde.begin(), sde.end());
    const FeedResult r = feed(makeBih(b), data, raw());
    EXPECT_EQ(r.status, FLT_SUCCESS);
    ASSERT_EQ(r.lines.size(), 20u);
    EXPECT_EQ(r.lines.back().flags, uint32_t(DEC_LINE_LAST) | DEC_PASS_FINAL);
    auto want = mergedLines(f, 0);
    want.resize(20);
    EXPECT_EQ(images(r).at(0).lines, want);
}

// ---- Layers: passes, early stop, DP -------------------------------------------

TEST_F(Parser, ProgressivePassesAndTheirFlags) {
    struct Case {
        uint32_t wantHeight;
        int32_t layerLimit;
        std::vector<std::pair<uint32_t, uint32_t>> images;  // (layer, pass)
    };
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
            size_t stopAt = 0;
            while (!(seq[stopAt].layer == 2 && seq[stopAt].plane == planes - 1u)) ++stopAt;
            const auto data = rawStripeData(
                f, nullptr, [&](size_t i) { return i == stopAt ? segment({0xFF, 0x01}) : std::vector<uint8_t>{}; });
            FeedOptions o = raw();
            o.wantWidth = 16, o.wantHeight = 8;  // layer 1
            DecStage stage = DEC_STAGE_DATA;
            o.inspect = [&](DecoderState* st) { stage = st->stage; };
            const FeedResult r = feed(makeBih(b), data, o);
            EXPECT_EQ(r.status, FLT_SUCCESS) << int(order) << " " << int(planes);
            EXPECT_EQ(stage, DEC_STAGE_ENDED);
            const auto got = images(r);
            ASSERT_EQ(got.size(), 1u);
            auto want = mergedLines(f, 1);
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
    EXPECT_EQ(got[0].pass, DEC_PASS_LOWEST);
    EXPECT_EQ(got[0].lines.size(), 4u);
}

TEST_F(Parser, DeterministicPredictionNeedsTheStandardTables) {
    static_assert(!JBIG_TABLES_ARE_STANDARD, "revisit this test when the tables change");
    Bih b;
    b.d = 1, b.yd = 16, b.l0 = 4, b.options = OPT_DPON | OPT_TPDON;
    RawFile f = randomRaw(b, 15);
    const auto data = rawStripeData(f);
    FeedOptions full = raw();
    EXPECT_EQ(feed(makeBih(b), data, full).status, FLT_ERR_FORMAT);
    FeedOptions lowest = raw();
    lowest.wantWidth = 8, lowest.wantHeight = 8;
    const FeedResult r = feed(makeBih(b), data, lowest);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    EXPECT_EQ(r.lines.size(), 8u);
    FeedOptions allowed = raw();
    allowed.dpAllowed = 1;
    EXPECT_EQ(feed(makeBih(b), data, allowed).status, FLT_SUCCESS);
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
    EXPECT_EQ(decFeed(&st, &byte, 0, &consumed), FLT_ERR_PARAM);
    EXPECT_EQ(decFeed(&st, &byte, 1, nullptr), FLT_ERR_PARAM);
    EXPECT_EQ(decFeed(nullptr, &byte, 1, &consumed), FLT_ERR_PARAM);
    decRelease(&st);
    EXPECT_EQ(decSetup(&st, header.data(), nullptr), FLT_ERR_PARAM);
    EXPECT_EQ(decSetup(&st, nullptr, &params), FLT_ERR_PARAM);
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
        for (uint32_t cut : {1u, p + 1, uint32_t(want.size()) - 1}) {
            std::vector<uint8_t> shorter(cut + 1, 0xCC);
            decMergePlanes(p, shorter.data(), cut, rows.data(), rowLength, 1);
            EXPECT_EQ(std::vector<uint8_t>(shorter.begin(), shorter.begin() + cut),
                      std::vector<uint8_t>(want.begin(), want.begin() + cut))
                << p << " cut " << cut;
            EXPECT_EQ(shorter[cut], 0xCC) << "wrote past the output";
        }
    }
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
    feed(header, {0xFF}, raw());
    const size_t setupAllocations = host::account().allocations;
    for (size_t k = 1; k <= 2; ++k) {
        host::failAllocation(setupAllocations + k);
        const FeedResult r = feed(header, data, raw());
        host::failAllocation(0);
        EXPECT_EQ(r.status, FLT_ERR_NOMEM) << k;
        EXPECT_TRUE(r.lines.empty());
        EXPECT_EQ(host::account().liveBlocks, 0u);
    }
}

}  // namespace
