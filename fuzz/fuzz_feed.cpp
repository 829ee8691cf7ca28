// decFeed with the stripe data cut into pieces at places the input chooses:
// the lines delivered and the final status must be those of the same data
// handed over in one piece.
#include "fuzz/fuzz_common.h"

#include "common/file_layout.h"
#include "decoder/decoder_state.h"
#include "filter/kernel_services.h"

namespace {

struct Outcome {
    int32_t status = FLT_NEED_DATA;
    std::vector<fuzzing::Line> lines;
};

// The decoder's memory from the test kernel, so that its cap and account apply.
void* allocate(void*, uint32_t size) { return krnAlloc(size); }
void release(void*, void* block) { krnFree(block); }

struct Sink {
    fuzzing::Lines lines;
};

int32_t deliver(void* context, const DecLine* line) {
    Sink& sink = *static_cast<Sink*>(context);
    if (line->pixels == nullptr || line->bytes != sink.lines.lineBytes || line->index >= line->height)
        ++sink.lines.badArgs;
    // Reading the whole line lets ASan see a line buffer shorter than the
    // wanted width promises.
    sink.lines.lines.push_back(fuzzing::Line{line->flags, line->index, fuzzing::fnv(line->pixels, line->bytes)});
    return 1;
}

// Feeds `data` in pieces ending at the offsets in `cuts` (ascending) and at
// the end; stops at the first status other than FLT_NEED_DATA, as fltLoad
// does.
Outcome feed(const uint8_t* bih, const std::vector<uint8_t>& data, const std::vector<size_t>& cuts,
             uint32_t width, uint32_t height, int32_t layerLimit, bool dpDerived) {
    Sink sink;
    sink.lines.lineBytes = std::size_t(bih[2]) * ((std::size_t(width) + 7) / 8);
    DecSetupParams params;
    params.wantedWidth = width;
    params.wantedHeight = height;
    params.layerLimit = layerLimit;
    params.allocator = Allocator{allocate, release, nullptr};
    params.sink = DecLineSink{deliver, &sink};
    Outcome out;
    // Deterministic prediction of differential layers runs with the build's
    // own table only when asked: decSetup refuses it (the tables are not the
    // standard's), so the header goes in without DPON and the option is
    // switched on afterwards.
    uint8_t header[20];
    std::memcpy(header, bih, sizeof header);
    if (dpDerived) header[19] &= uint8_t(~OPT_DPON);
    DecoderState state;
    const int32_t setup = decSetup(&state, header, &params);
    if (setup < 1) {
        out.status = setup;
        return out;
    }
    state.options = bih[19];
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size() && from < data.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : data.size();
        if (to <= from) continue;
        uint32_t consumed = 0;
        const int32_t s = decFeed(&state, data.data() + from, uint32_t(to - from), &consumed);
        FUZZ_CHECK(consumed <= to - from);
        if (s == FLT_NEED_DATA) FUZZ_CHECK(consumed == to - from);
        from = to;
        out.status = s;
        if (s != FLT_NEED_DATA) break;
    }
    decRelease(&state);
    FUZZ_CHECK(sink.lines.badArgs == 0);
    out.lines = std::move(sink.lines.lines);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzing;
    setUpOnce();
    Reader in{data, size};
    const uint8_t mode = in.u8();
    const uint16_t wantedWidth = in.u16();
    const uint16_t wantedHeight = in.u16();
    const int32_t layerLimit = int8_t(in.u8());
    // Up to 15 cut points, each a distance from the previous one.
    const uint8_t cutCount = in.u8() & 15;
    std::vector<size_t> steps;
    for (uint8_t i = 0; i < cutCount; ++i) steps.push_back(1 + in.u8() % 64u);

    std::vector<uint8_t> bih;
    if (mode & 1) {
        bih = validHeader(in);
    } else {
        for (int i = 0; i < 20; ++i) bih.push_back(in.u8());
    }
    // Any header the decoder takes, also beyond the module's header check
    // (wide images, MX up to 127, L0 above 65535); decSetup refuses the rest.
    std::vector<uint8_t> stream = in.rest();
    if (stream.empty() || stream.size() > 65535) return 0;
    std::vector<uint8_t> file = bih;
    if (!smallEnough(file)) return 0;

    uint32_t w = wantedWidth, h = wantedHeight;
    if (mode & 2) {
        w = be32(&bih[4]);
        h = be32(&bih[8]);
    }
    // FUZZ_FEED_NO_CUT_AFTER_ESC set: no piece ends with 0xFF or ends right
    // before one, to look past
    // the known fault of fuzz/regressions/feed/floating-marker-in-stripe
    // while it is open.
    static const bool noCutAfterEsc = std::getenv("FUZZ_FEED_NO_CUT_AFTER_ESC") != nullptr;
    std::vector<size_t> cuts;
    size_t at = 0;
    for (size_t s : steps) {
        at += s;
        if (at >= stream.size()) break;
        if (noCutAfterEsc && (stream[at - 1] == 0xFF || stream[at] == 0xFF)) continue;
        cuts.push_back(at);
    }
    const bool dp = (mode & 8) != 0;
    const Outcome whole = feed(bih.data(), stream, {}, w, h, layerLimit, dp);
    checkClean();
    const Outcome split = feed(bih.data(), stream, cuts, w, h, layerLimit, dp);
    checkClean();
    // Every single byte as its own piece, for short streams.
    if ((mode & 4) && stream.size() <= 512 && !noCutAfterEsc) {
        std::vector<size_t> every;
        for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
        const Outcome bytewise = feed(bih.data(), stream, every, w, h, layerLimit, dp);
        checkClean();
        FUZZ_CHECK(bytewise.status == whole.status);
        FUZZ_CHECK(bytewise.lines == whole.lines);
    }
    if (std::getenv("FUZZ_VERBOSE")) {
        std::fprintf(stderr, "whole: status %d, %zu lines; split:", int(whole.status), whole.lines.size());
        for (size_t c : cuts) std::fprintf(stderr, " %zu", c);
        std::fprintf(stderr, " of %zu: status %d, %zu lines\n", stream.size(), int(split.status),
                     split.lines.size());
    }
    FUZZ_CHECK(split.status == whole.status);
    FUZZ_CHECK(split.lines == whole.lines);
    checkLineSequence(whole.lines);
    return 0;
}
