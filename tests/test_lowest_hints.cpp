// The lowest-layer stripe encoder with the driver's hints
// (encLowestStripeHinted): whatever the hints say, the same bytes in the
// same writes and the same AT offsets as encLowestStripe, over plane
// counts, widths, stripes, templates, typical prediction and AT moves; and
// the hint left for the next stripe follows the plane's noise.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "encoder/encoder_state.h"
#include "encoder/lowest_stripe.h"
#include "tests/support/codec_io.h"
#include "tests/support/output_sink.h"
#include "tables/prediction_table.h"
#include "tables/reduction_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum : uint8_t { TPBON = 0x08, LRLTWO = 0x40 };

// Noise: every pixel random; Sparse: one in 23 black; Period: a random
// pattern of period 5 (4 with the two-line template) on every line, which
// moves the AT pixel; Period7: period 7 with one pixel in 5 flipped, noisy
// enough to be coded flat; Bands: white bands and repeated lines (typical
// lines).
enum class Fill { Noise, Sparse, Period, Period7, Bands };

std::vector<uint8_t> makePlane(uint32_t w, uint32_t h, Fill fill, uint32_t period, uint32_t seed) {
    const uint32_t b = (w + 7) / 8;
    std::vector<uint8_t> rows(size_t(b) * h, 0);
    std::mt19937 rng(seed);
    std::vector<int> pattern(period > 7 ? period : 7);
    for (uint32_t y = 0; y < h; ++y) {
        for (int& p : pattern) p = int(rng() & 1);
        const bool white = fill == Fill::Bands && (y / 4) % 3 == 0;
        const bool repeat = fill == Fill::Bands && y % 5 == 2 && y > 0;
        for (uint32_t x = 0; x < w; ++x) {
            int v = 0;
            switch (fill) {
                case Fill::Noise: v = int(rng() & 1); break;
                case Fill::Sparse: v = rng() % 23 == 0; break;
                case Fill::Period: v = pattern[x % period]; break;
                case Fill::Period7: v = pattern[x % 7] ^ (rng() % 5 == 0); break;
                case Fill::Bands:
                    v = white ? 0 : repeat ? (rows[size_t(y - 1) * b + x / 8] >> (7 - x % 8)) & 1 : int(rng() % 3 == 0);
                    break;
            }
            if (v) rows[size_t(y) * b + x / 8] |= uint8_t(0x80u >> (x % 8));
        }
    }
    return rows;
}

// An encoder state of `planes` planes (the lowest layer the image itself),
// with the output in memory.
struct PlanesRig : codecio::OutputSink {
    EncoderState s{};
    std::vector<std::vector<uint8_t>> contexts;
    std::vector<ArithEncoder> coders;
    std::vector<uint8_t> atOffset;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(4096, 0);

    PlanesRig(uint32_t planes, uint32_t width, uint32_t height, uint32_t l0, uint8_t options,
              uint8_t mx, bool search)
        : contexts(planes, std::vector<uint8_t>(4096, 0)), coders(planes), atOffset(planes, 0xEE) {
        s.planes = uint8_t(planes);
        s.width = width;
        s.height = height;
        s.l0 = l0;
        s.mx = mx;
        s.order = 3;
        s.options = options;
        s.dpTable = jbigDpTable.data();
        s.rrTable = jbigReductionTable.data();
        s.output = &out;
        s.allocator = allocator;
        for (uint32_t p = 0; p < planes; ++p) coders[p].contexts = contexts[p].data();
        s.coders = coders.data();
        s.atOffset = atOffset.data();
        s.atSearch = search ? 1 : 0;
        s.searchScratch = scratch.data();
    }
    Bytes finish() { return close(); }
};

struct Case {
    const char* what;
    uint32_t width, height, l0;
    uint8_t options;
    uint8_t mx;
    bool search;
    std::vector<Fill> fills;  // one per plane
};

// Where stripe j's window of a plane starts: two lines above the stripe
// (line 0 for stripe 0), as the driver hands it over.
const uint8_t* windowOf(const std::vector<uint8_t>& plane, uint32_t bytes, uint64_t y0) {
    return plane.data() + size_t(y0 >= 2 ? y0 - 2 : 0) * bytes;
}

// How the hints go into each stripe: none (encLowestStripe), carried from
// stripe to stripe as the driver does, or all set before every stripe.
enum class Hints { None, Carried, AllSet };

// Every stripe of every plane: the bytes, the number of writes that took
// them, the AT offsets at the end, the ATMOVE count and the hints left.
struct Encoded {
    Bytes bytes;
    size_t writes = 0;
    std::vector<uint8_t> offsets;
    uint32_t atMoves = 0;
    std::vector<uint8_t> hints;
};

Encoded encodePlanes(const Case& c, const std::vector<std::vector<uint8_t>>& planes, Hints how) {
    const uint32_t n = uint32_t(planes.size());
    PlanesRig rig(n, c.width, c.height, c.l0, c.options, c.mx, c.search);
    const uint32_t b = (c.width + 7) / 8;
    const uint32_t stripes = (c.height + c.l0 - 1) / c.l0;
    std::vector<uint8_t> hints(n, 0);
    for (uint32_t j = 0; j < stripes; ++j) {
        const uint64_t y0 = uint64_t(j) * c.l0;
        if (how == Hints::AllSet) hints.assign(n, 1);
        for (uint32_t p = 0; p < n; ++p) {
            if (how == Hints::None) {
                rig.s.lines = const_cast<uint8_t*>(windowOf(planes[p], b, y0));
                EXPECT_EQ(encLowestStripe(&rig.s, j, p), FLT_SUCCESS);
            } else {
                EXPECT_EQ(encLowestStripeHinted(&rig.s, j, p, windowOf(planes[p], b, y0), hints.data()),
                          FLT_SUCCESS);
            }
            EXPECT_EQ(rig.out.count, 0u);
        }
    }
    Encoded e;
    e.offsets = rig.atOffset;
    e.atMoves = rig.s.atMoves;
    e.writes = rig.file.writeCalls;
    e.hints = hints;
    e.bytes = rig.finish();
    return e;
}

}  // namespace

TEST(LowestStripeHints, SameBytesWhateverTheHints) {
    using F = Fill;
    const Case cases[] = {
        {"two planes, AT move in the second", 131, 40, 20, TPBON, 8, false, {F::Noise, F::Period}},
        {"noisy planes, AT pixels in different places", 150, 60, 20, 0, 8, false, {F::Period7, F::Noise, F::Period7, F::Period}},
        {"three planes, odd width, no typical prediction", 100, 37, 5, 0, 8, false, {F::Noise, F::Noise, F::Sparse}},
        {"eight planes, every fill", 203, 50, 16, TPBON, 8, false,
         {F::Noise, F::Noise, F::Period, F::Noise, F::Bands, F::Sparse, F::Noise, F::Bands}},
        {"narrower than a byte", 7, 9, 3, TPBON, 8, false, {F::Noise, F::Sparse}},
        {"two-line template", 160, 40, 20, LRLTWO | TPBON, 16, false, {F::Period, F::Noise}},
        {"AT search, moves from line 0", 200, 48, 24, TPBON, 16, true, {F::Period, F::Noise, F::Period}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> planes;
        for (size_t p = 0; p < c.fills.size(); ++p)
            planes.push_back(makePlane(c.width, c.height, c.fills[p], (c.options & LRLTWO) ? 4 : 5,
                                       uint32_t(11 * p + c.width)));
        const Encoded plain = encodePlanes(c, planes, Hints::None);
        for (const Hints how : {Hints::Carried, Hints::AllSet}) {
            const Encoded hinted = encodePlanes(c, planes, how);
            EXPECT_EQ(hinted.bytes, plain.bytes);
            EXPECT_EQ(hinted.writes, plain.writes);
            EXPECT_EQ(hinted.offsets, plain.offsets);
            EXPECT_EQ(hinted.atMoves, plain.atMoves);
        }
        // The periodic planes moved their AT pixel.
        bool periodic = false;
        for (const Fill f : c.fills) periodic = periodic || f == Fill::Period || f == Fill::Period7;
        EXPECT_EQ(plain.atMoves > 0, periodic);
    }
}

// After a stripe, a plane of noise leaves the hint set, a periodic one
// (its AT pixel moved, far under a quarter of a bit per pixel) clear, from
// either start.
TEST(LowestStripeHints, HintFollowsTheLastLine) {
    const Case c{"noise and period", 240, 40, 20, TPBON, 8, false, {Fill::Noise, Fill::Period}};
    const std::vector<std::vector<uint8_t>> planes = {makePlane(240, 40, Fill::Noise, 5, 3),
                                                      makePlane(240, 40, Fill::Period, 5, 4)};
    for (const Hints how : {Hints::Carried, Hints::AllSet})
        EXPECT_EQ(encodePlanes(c, planes, how).hints, (std::vector<uint8_t>{1, 0}));
}
