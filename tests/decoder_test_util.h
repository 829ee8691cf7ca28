// Helpers for the decoder tests: BIH building, a raw stand-in layer decoder,
// stripe data made from raw layer images, a driver that feeds decFeed in
// pieces and records every delivered line, and SDE re-ordering of files.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace dectest {

// The decoder's memory from the test kernel, so that its account and its
// allocation faults (host::failAllocation, setAllocationCap) apply.
inline void* kernelAllocate(void*, uint32_t size) { return krnAlloc(size); }
inline void kernelRelease(void*, void* block) { krnFree(block); }
inline Allocator kernelAllocator() { return Allocator{kernelAllocate, kernelRelease, nullptr}; }

inline int32_t acceptLine(void*, const DecLine*) { return 1; }

// Set-up parameters for a wanted size and layer limit; lines go nowhere
// unless a sink is given.
inline DecSetupParams setupParams(uint32_t wantedWidth, uint32_t wantedHeight, int32_t layerLimit = 0,
                                  DecLineSink sink = DecLineSink{acceptLine, nullptr}) {
    DecSetupParams params;
    params.wantedWidth = wantedWidth;
    params.wantedHeight = wantedHeight;
    params.layerLimit = layerLimit;
    params.allocator = kernelAllocator();
    params.sink = sink;
    return params;
}

struct Bih {
    uint8_t dl = 0, d = 0, p = 1, fill = 0;
    uint32_t xd = 16, yd = 8, l0 = 4;
    uint8_t mx = 8, my = 0, order = 3, options = 0;
};

inline std::vector<uint8_t> makeBih(const Bih& b) {
    std::vector<uint8_t> h(BIH_SIZE, 0);
    h[0] = b.dl;
    h[1] = b.d;
    h[2] = b.p;
    h[3] = b.fill;
    fltWriteBe32(h.data() + 4, b.xd);
    fltWriteBe32(h.data() + 8, b.yd);
    fltWriteBe32(h.data() + 12, b.l0);
    h[16] = b.mx;
    h[17] = b.my;
    h[18] = b.order;
    h[19] = b.options;
    return h;
}

inline uint32_t halved(uint32_t x, uint32_t n) { return n >= 32 ? (x ? 1u : 0u) : fltCeilHalf(x, uint8_t(n)); }
inline uint32_t rowBytes(uint32_t w) { return (w + 7) / 8; }

struct Position {
    uint32_t stripe, layer, plane;
};

// Stand-in layer decoder: every PSCD byte (0xFF as FF 00) is the next byte
// of the stripe's lines, stored where the real decoders store them. A
// marker completes the stripe with zero bytes. It marks context 1 of the
// stripe's decoder as used, so tests can see whether contexts survive.
inline uint32_t rawLayerDecoder(DecoderState* st, const uint8_t* bytes, uint32_t count) {
    const DecPosition pos = decCurrentPosition(st);
    const uint32_t halvings = st->D - pos.layer;
    const uint32_t width = halved(st->XD, halvings), height = halved(st->YD, halvings);
    const uint32_t row = rowBytes(width);
    const uint64_t perStripe = uint64_t(st->L0) << pos.layer;
    const uint64_t first = pos.stripe * perStripe;
    const uint32_t lines = first >= height ? 0 : uint32_t(std::min<uint64_t>(perStripe, height - first));
    auto dest = [&](uint32_t i) -> uint8_t* {
        if (!st->wholeLayers) return st->stripeBuffers[pos.plane] + (uint64_t(i) + 2) * row;
        return st->layerImages[pos.layer & 1][pos.plane] + (first + i) * row;
    };
    uint32_t at = 0;
    bool marker = false;
    while (st->stripeLine < lines) {
        uint8_t value = 0;
        if (!marker) {
            if (at >= count) break;
            if (bytes[at] == 0xFF) {
                if (at + 1 >= count) break;
                if (bytes[at + 1] != 0) {
                    marker = true;
                    continue;
                }
                value = 0xFF;
                at += 2;
            } else {
                value = bytes[at++];
            }
            st->planeDecoders[pos.plane][pos.layer].contexts[1] = 0x2A;
        }
        uint8_t* line = dest(st->stripeLine);
        const uint32_t x = st->lineX / 8;
        line[x] = value;
        if (x + 1 == row) {
            if (width % 8) line[x] &= uint8_t(0xFF << (8 - width % 8));
            st->lineX = 0;
            st->stripeLine += 1;
        } else {
            st->lineX += 8;
        }
    }
    return at;
}

// Raw layer images: images[p][d] holds layer d of plane p, rows back to back.
struct RawFile {
    Bih bih;
    std::vector<std::vector<std::vector<uint8_t>>> images;
};

inline RawFile randomRaw(const Bih& b, uint32_t seed) {
    RawFile f;
    f.bih = b;
    uint32_t x = seed * 2654435761u + 1;
    f.images.resize(b.p);
    for (uint32_t p = 0; p < b.p; ++p) {
        f.images[p].resize(b.d + 1);
        for (uint32_t d = 0; d <= b.d; ++d) {
            const uint32_t w = halved(b.xd, b.d - d), h = halved(b.yd, b.d - d), row = rowBytes(w);
            auto& img = f.images[p][d];
            img.resize(size_t(row) * h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t k = 0; k < row; ++k) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    // Plenty of 0xFF bytes, so stuffing is exercised.
                    uint8_t v = (x & 7) == 0 ? 0xFF : uint8_t(x >> 8);
                    if (k + 1 == row && w % 8) v &= uint8_t(0xFF << (8 - w % 8));
                    img[size_t(y) * row + k] = v;
                }
        }
    }
    return f;
}

// The SDEs of a file in its order, as (stripe, layer, plane).
inline std::vector<Position> sdeSequence(const Bih& b) {
    const uint32_t stripes = (halved(b.yd, b.d) + b.l0 - 1) / b.l0;
    const DecCounterPositions at = DEC_ORDER_POSITIONS[b.order & 7];
    uint32_t last[3];
    last[at.stripe] = stripes - 1;
    last[at.layer] = b.d;
    last[at.plane] = b.p - 1u;
    std::vector<Position> seq;
    uint32_t c[3] = {0, 0, 0};
    for (;;) {
        seq.push_back({c[at.stripe], c[at.layer], c[at.plane]});
        int k = 2;
        while (k >= 0 && c[k] == last[k]) c[k--] = 0;
        if (k < 0) break;
        c[k] += 1;
    }
    return seq;
}

// Stripe data for a raw file: each SDE's bytes stuffed, then ESC SDNORM (or
// SDRST when sdrst(index) says so). `before(index)` may put marker segments
// in front of an SDE.
inline std::vector<uint8_t> rawStripeData(const RawFile& f,
                                          std::function<bool(size_t)> sdrst = nullptr,
                                          std::function<std::vector<uint8_t>(size_t)> before = nullptr) {
    const Bih& b = f.bih;
    std::vector<uint8_t> out;
    const auto seq = sdeSequence(b);
    for (size_t i = 0; i < seq.size(); ++i) {
        if (before) {
            const auto extra = before(i);
            out.insert(out.end(), extra.begin(), extra.end());
        }
        const Position& s = seq[i];
        const uint32_t w = halved(b.xd, b.d - s.layer), h = halved(b.yd, b.d - s.layer), row = rowBytes(w);
        const uint64_t per = uint64_t(b.l0) << s.layer;
        const uint64_t first = s.stripe * per;
        const uint64_t end = std::min<uint64_t>(first + per, h);
        const auto& img = f.images[s.plane][s.layer];
        for (uint64_t y = first; y < end; ++y)
            for (uint32_t k = 0; k < row; ++k) {
                const uint8_t v = img[size_t(y) * row + k];
                out.push_back(v);
                if (v == 0xFF) out.push_back(0x00);
            }
        out.push_back(0xFF);
        out.push_back(sdrst && sdrst(i) ? MARK_SDRST : MARK_SDNORM);
    }
    return out;
}

// Layer d of a raw file merged over its planes as the delivery does it: P
// bits per pixel, plane P - 1 first, one line = P * ceil(w / 8) bytes.
inline std::vector<std::vector<uint8_t>> mergedLines(const RawFile& f, uint32_t d) {
    const Bih& b = f.bih;
    const uint32_t w = halved(b.xd, b.d - d), h = halved(b.yd, b.d - d), row = rowBytes(w);
    std::vector<std::vector<uint8_t>> lines(h, std::vector<uint8_t>(size_t(b.p) * row, 0));
    for (uint32_t y = 0; y < h; ++y) {
        size_t bit = 0;
        for (uint32_t x = 0; x < row * 8; ++x)
            for (int p = b.p - 1; p >= 0; --p, ++bit) {
                const uint8_t v = (f.images[p][d][size_t(y) * row + x / 8] >> (7 - x % 8)) & 1;
                if (v) lines[y][bit / 8] |= uint8_t(0x80 >> (bit % 8));
            }
    }
    return lines;
}

// ---- Feeding decFeed directly -------------------------------------------------
struct Delivered {
    uint32_t flags;
    uint32_t index;
    uint32_t layer;
    uint32_t height;
    std::vector<uint8_t> bytes;
    bool operator==(const Delivered&) const = default;
};
struct FeedResult {
    int32_t setup = 0;
    int32_t status = 0;  // last decFeed status (FLT_NEED_DATA: data ran out)
    std::vector<Delivered> lines;
    bool operator==(const FeedResult&) const = default;
};

struct FeedSink {
    FeedResult* result;
    uint32_t lineBytes;
    int64_t stopAt;       // the sink returns stopStatus at this line index (-1: never)
    int32_t stopStatus;
};

inline int32_t recordLine(void* context, const DecLine* line) {
    FeedSink* sink = static_cast<FeedSink*>(context);
    EXPECT_EQ(line->bytes, sink->lineBytes);
    EXPECT_LT(line->index, line->height);
    sink->result->lines.push_back(
        {line->flags, line->index, line->layer, line->height, std::vector<uint8_t>(line->pixels, line->pixels + line->bytes)});
    if (sink->stopAt >= 0 && int64_t(line->index) == sink->stopAt) return sink->stopStatus;
    return 1;
}

struct FeedOptions {
    uint32_t wantWidth = 0, wantHeight = 0;  // 0 x 0: the file's size
    int32_t layerLimit = 0;
    // Decode DPON in differential layers with the build's own DP table, which
    // decSetup refuses (it is not the standard's; see tables/jbig_tables.h):
    // set up without DPON, then switch it on.
    bool derivedDp = false;
    DecLayerDecoder decoder = nullptr;       // null: the one decSetup chose
    int64_t stopAt = -1;
    int32_t stopStatus = 0;
    // Piece sizes: pieces[i % size], or the whole data in one piece when empty.
    std::vector<uint32_t> pieces;
    uint32_t splitAt = 0;                    // not 0: two pieces, split here
    std::function<void(DecoderState*)> inspect;  // called after the feeding, before release
};

inline FeedResult feed(const std::vector<uint8_t>& header, const std::vector<uint8_t>& data,
                       const FeedOptions& o = {}) {
    FeedResult result;
    const uint32_t xd = fltReadBe32(header.data() + 4), yd = fltReadBe32(header.data() + 8);
    const bool own = o.wantWidth == 0 && o.wantHeight == 0;
    const uint32_t width = own ? xd : o.wantWidth;
    const uint32_t height = own ? yd : o.wantHeight;
    FeedSink sink{&result, header[2] * rowBytes(width), o.stopAt, o.stopStatus};
    const DecSetupParams params = setupParams(width, height, o.layerLimit, DecLineSink{recordLine, &sink});
    std::vector<uint8_t> bih = header;
    if (o.derivedDp) bih[19] &= uint8_t(~OPT_DPON);
    DecoderState state;
    result.setup = decSetup(&state, bih.data(), &params);
    if (result.setup != FLT_SUCCESS) return result;
    state.options = header[19];
    if (o.decoder) state.layerDecoder = o.decoder;
    std::vector<uint32_t> sizes = o.pieces;
    if (o.splitAt != 0) sizes.clear();
    size_t at = 0, k = 0;
    result.status = FLT_NEED_DATA;
    while (at < data.size()) {
        size_t n = data.size() - at;
        if (o.splitAt != 0) n = at < o.splitAt ? o.splitAt - at : n;
        else if (!sizes.empty()) n = std::min<size_t>(n, sizes[k++ % sizes.size()]);
        uint32_t consumed = 0;
        result.status = decFeed(&state, data.data() + at, uint32_t(n), &consumed);
        EXPECT_LE(consumed, n);
        if (result.status != FLT_NEED_DATA) break;
        EXPECT_EQ(consumed, n) << "NEED_DATA must take the whole piece";
        at += n;
    }
    if (o.inspect) o.inspect(&state);
    decRelease(&state);
    return result;
}

// ---- Files ---------------------------------------------------------------------
// Offset of the stripe data: after the BIH and, for P <= 8, a palette segment.
inline size_t stripeDataOffset(const std::vector<uint8_t>& file) {
    size_t at = BIH_SIZE;
    if (file.size() >= at + PALETTE_HEAD_SIZE && file[2] <= 8 && fltIsPaletteHead(file.data() + at))
        at += PALETTE_HEAD_SIZE + fltPaletteContentBytes(file.data() + at);
    return at;
}

// The SDEs of stripe data, each with the floating marker segments before it.
inline std::vector<std::vector<uint8_t>> splitSdes(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> sdes(1);
    size_t i = 0;
    while (i < data.size()) {
        auto& cur = sdes.back();
        if (data[i] != 0xFF || i + 1 >= data.size()) {
            cur.push_back(data[i++]);
            continue;
        }
        const uint8_t code = data[i + 1];
        size_t n = 2;
        if (code == MARK_NEWLEN) n = 6;
        if (code == MARK_ATMOVE) n = 8;
        if (code == MARK_COMMENT && i + 6 <= data.size()) n = 6 + fltReadBe32(&data[i + 2]);
        n = std::min(n, data.size() - i);
        cur.insert(cur.end(), data.begin() + i, data.begin() + i + n);
        i += n;
        if (code == MARK_SDNORM || code == MARK_SDRST) sdes.emplace_back();
    }
    if (sdes.back().empty()) sdes.pop_back();
    return sdes;
}

// The same file with its SDEs re-emitted in another order.
inline std::vector<uint8_t> reorderFile(const std::vector<uint8_t>& file, uint8_t newOrder) {
    const size_t start = stripeDataOffset(file);
    Bih b;
    b.dl = file[0];
    b.d = file[1];
    b.p = file[2];
    b.xd = fltReadBe32(&file[4]);
    b.yd = fltReadBe32(&file[8]);
    b.l0 = fltReadBe32(&file[12]);
    b.order = file[18];
    const auto from = sdeSequence(b);
    const auto sdes = splitSdes(std::vector<uint8_t>(file.begin() + start, file.end()));
    EXPECT_EQ(from.size(), sdes.size());
    Bih nb = b;
    nb.order = newOrder;
    std::vector<uint8_t> out(file.begin(), file.begin() + start);
    out[18] = newOrder;
    for (const Position& want : sdeSequence(nb))
        for (size_t k = 0; k < from.size() && k < sdes.size(); ++k)
            if (from[k].stripe == want.stripe && from[k].layer == want.layer && from[k].plane == want.plane)
                out.insert(out.end(), sdes[k].begin(), sdes[k].end());
    return out;
}

inline void expectNothingHeld() {
    EXPECT_EQ(host::account().liveBlocks, 0u);
    EXPECT_EQ(host::openHandles(), 0u);
}

}  // namespace dectest
