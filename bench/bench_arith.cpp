// The arithmetic coders alone, on the decisions of real pages.
//
// The decision stream of a page is what the lowest-layer stripe encoder
// codes for it as a single layer: one typical-prediction decision per line
// (context 0x0E5) and, for every line that is not a copy of the line above,
// each pixel in its three-line template context with the AT pixel in its
// default place. The encoder benchmarks code the stream; the decoder
// benchmark decodes the PSCD the encoder made of it, with the contexts
// given, and checks that it gets the stream's bits back.
//
// Counters: decisions per second (items_per_second) and ns per decision.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "decoder/arith_decoder.h"
#include "encoder/arith_encoder.h"
#include "encoder/encoder_state.h"
#include "host/host_api.h"

namespace {

struct Stream {
    std::string name;
    std::vector<uint16_t> contexts;
    std::vector<uint8_t> bits;
    std::vector<uint8_t> pscd;  // coded stream followed by ESC SDNORM
    uint64_t pixels = 0;
};

uint32_t pixel(const uint8_t* row, uint32_t x, uint32_t width) {
    if (row == nullptr || x >= width) return 0;
    return (row[x >> 3] >> (7 - (x & 7))) & 1u;
}

// Decisions of a one-bit page, as the lowest-layer encoder makes them with
// typical prediction and the three-line template (AT pixel at x + 2, y - 1).
Stream streamOf(const std::string& name, const host::Image& im) {
    Stream s;
    s.name = name;
    s.pixels = uint64_t(im.width) * im.height;
    const std::size_t rb = im.rowBytes();
    const std::vector<uint8_t> zero(rb, 0);
    bool previousTypical = false;
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t* line = im.row(y);
        const uint8_t* up1 = y >= 1 ? im.row(y - 1) : nullptr;
        const uint8_t* up2 = y >= 2 ? im.row(y - 2) : nullptr;
        const bool typical = std::memcmp(line, up1 ? up1 : zero.data(), rb) == 0;
        s.contexts.push_back(0x0E5);
        s.bits.push_back(typical == previousTypical ? 1 : 0);
        previousTypical = typical;
        if (typical) continue;
        for (uint32_t x = 0; x < im.width; ++x) {
            uint32_t cx = pixel(line, x - 1, im.width) | pixel(line, x - 2, im.width) << 1 |
                          pixel(up1, x + 2, im.width) << 2 | pixel(up1, x + 1, im.width) << 3 |
                          pixel(up1, x, im.width) << 4 | pixel(up1, x - 1, im.width) << 5 |
                          pixel(up1, x - 2, im.width) << 6 | pixel(up2, x + 1, im.width) << 7 |
                          pixel(up2, x, im.width) << 8 | pixel(up2, x - 1, im.width) << 9;
            s.contexts.push_back(uint16_t(cx));
            s.bits.push_back(uint8_t(pixel(line, x, im.width)));
        }
    }
    return s;
}

// An OutputBuffer over bytes in memory that every run rewinds, so they
// stay the size of one stripe.
struct MemoryOutput {
    std::vector<uint8_t> bytes;
    std::size_t position = 0;
    EncOutput sink{&write, &seek, &read, &truncate, this};
    Allocator allocator{&allocate, &release, nullptr};
    OutputBuffer out{};
    MemoryOutput() {
        if (outOpen(&out, &sink, &allocator) != FLT_SUCCESS) std::fprintf(stderr, "bench_arith: no output block\n");
    }
    ~MemoryOutput() { outClose(&out, &allocator); }
    void rewind() { position = 0; }

    static int32_t write(void* context, const uint8_t* data, uint32_t count) {
        MemoryOutput* m = static_cast<MemoryOutput*>(context);
        if (m->bytes.size() < m->position + count) m->bytes.resize(m->position + count);
        if (count != 0) std::memcpy(m->bytes.data() + m->position, data, count);
        m->position += count;
        return int32_t(count);
    }
    static int32_t seek(void*, int32_t, int32_t) { return -1; }
    static int32_t read(void*, uint8_t*, uint32_t) { return -1; }
    static int32_t truncate(void*) { return -1; }
    static void* allocate(void*, uint32_t size) { return std::malloc(size); }
    static void release(void*, void* block) { std::free(block); }
};

// How the stream's decisions are made: arithEncode per decision, the
// inline MPS test in front of it, arithCode on registers in locals
// (ArithLive), as the stripe encoders code their lines, or arithCodeFlat,
// as the lowest layer codes noisy lines.
enum EncodeWay { ENCODE_CALL, ENCODE_INLINE, ENCODE_LIVE, ENCODE_FLAT };

template <EncodeWay Way>
void encodeStream(const Stream& s, ArithEncoder* enc, OutputBuffer* out) {
    arithEncoderReset(enc, 1);
    const uint16_t* cx = s.contexts.data();
    const uint8_t* bit = s.bits.data();
    const std::size_t n = s.contexts.size();
    if constexpr (Way == ENCODE_LIVE) {
        ArithLive live = arithLive(enc, out);
        for (std::size_t i = 0; i < n; ++i) arithCode(live, cx[i], bit[i]);
        arithLiveStore(live);
    } else if constexpr (Way == ENCODE_FLAT) {
        ArithLive live = arithLive(enc, out);
        const uint32_t* steps = arithSteps();
        for (std::size_t i = 0; i < n; ++i) arithCodeFlat(live, steps, cx[i], bit[i]);
        arithLiveStore(live);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (Way == ENCODE_INLINE)
                arithEncodeInline(enc, cx[i], bit[i], out);
            else
                arithEncode(enc, cx[i], bit[i], out);
        }
    }
    arithEncoderFlush(enc, out);
}

std::vector<Stream>& streams() {
    static std::vector<Stream> all;
    return all;
}

// Codes every stream once to get its PSCD.
void prepareStream(Stream& s) {
    std::vector<uint8_t> contexts(4096);
    ArithEncoder enc{};
    enc.contexts = contexts.data();
    {
        MemoryOutput mo;
        encodeStream<ENCODE_CALL>(s, &enc, &mo.out);
        outFlush(&mo.out);
        s.pscd = mo.bytes;
    }
    s.pscd.push_back(0xFF);
    s.pscd.push_back(0x02);
}

// Decodes the whole stream; returns the number of decisions that differ.
std::size_t decodeStream(const Stream& s, ArithDecoder* dec, uint64_t* checksum) {
    dec->keepContexts = 0;
    arithDecoderReset(dec);
    dec->cur = s.pscd.data();
    dec->end = s.pscd.data() + s.pscd.size();
    const uint16_t* cx = s.contexts.data();
    const uint8_t* bit = s.bits.data();
    const std::size_t n = s.contexts.size();
    std::size_t wrong = 0;
    uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t d = arithDecode(dec, cx[i]);
        wrong += uint32_t(d) != bit[i];
        sum += uint32_t(d);
    }
    *checksum = sum;
    return wrong;
}

void setCounters(benchmark::State& state, const Stream& s) {
    const double n = double(s.contexts.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.contexts.size()));
    state.counters["ns_per_decision"] =
        benchmark::Counter(n * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["decisions"] = n;
    state.counters["pscd_bytes"] = double(s.pscd.size() - 2);
}

template <EncodeWay Way>
void BM_Encode(benchmark::State& state, const Stream* s) {
    std::vector<uint8_t> contexts(4096);
    ArithEncoder enc{};
    enc.contexts = contexts.data();
    MemoryOutput mo;
    for (auto _ : state) {
        mo.rewind();
        encodeStream<Way>(*s, &enc, &mo.out);
        outFlush(&mo.out);
        benchmark::ClobberMemory();
    }
    setCounters(state, *s);
}

void BM_Decode(benchmark::State& state, const Stream* s) {
    std::vector<uint8_t> contexts(4096);
    ArithDecoder dec{};
    dec.contexts = contexts.data();
    uint64_t sum = 0;
    if (decodeStream(*s, &dec, &sum) != 0) {
        state.SkipWithError("decoded decisions differ from the stream");
        return;
    }
    for (auto _ : state) {
        decodeStream(*s, &dec, &sum);
        benchmark::DoNotOptimize(sum);
    }
    setCounters(state, *s);
}

// A one-bit page as a decision stream; false (with a message) when it
// cannot be read or has more than one bit per pixel.
bool addPage(const std::string& name, const std::string& path) {
    host::Image im;
    std::string error;
    if (!host::readPnm(path, &im, &error)) {
        std::fprintf(stderr, "bench_arith: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    if (im.bitsPerPixel != 1) {
        std::fprintf(stderr, "bench_arith: %s: not a one-bit image\n", path.c_str());
        return false;
    }
    streams().push_back(streamOf(name, im));
    return true;
}

// The lowest bit plane of an 8-bit grey image (a noisy plane) as a stream.
bool addLowestPlane(const std::string& name, const std::string& path) {
    host::Image grey;
    std::string error;
    if (!host::readPnm(path, &grey, &error) || grey.bitsPerPixel != 8) {
        std::fprintf(stderr, "bench_arith: %s: %s\n", path.c_str(), error.empty() ? "not 8-bit grey" : error.c_str());
        return false;
    }
    host::Image plane = host::makeImage(grey.width, grey.height, 1);
    for (uint32_t y = 0; y < grey.height; ++y)
        for (uint32_t x = 0; x < grey.width; ++x)
            if (grey.row(y)[x] & 1u) plane.row(y)[x >> 3] |= uint8_t(0x80u >> (x & 7u));
    streams().push_back(streamOf(name, plane));
    return true;
}

}  // namespace

// Pages: four of the test corpus (tests/data/corpus), the lowest bit plane
// of its grey image, and with --images DIR every one-bit PBM of DIR too
// (named after its file).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--images" && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_arith [benchmark flags] [--images DIR]...\n");
            return 2;
        }
    }
    const char* pages[][2] = {
        {"fax", "fax-crc-p010_fine.pbm"},
        {"text300", "crc-p026_300dpi.pbm"},
        {"halftone", "ht-ladybird_fs.pbm"},
        {"lineart", "la-ps-schematic_300dpi.pbm"},
    };
    for (const auto& p : pages)
        if (!addPage(p[0], std::string(FLT_TEST_DATA_DIR) + "/corpus/" + p[1])) return 1;
    if (!addLowestPlane("greyplane0", std::string(FLT_TEST_DATA_DIR) + "/corpus/mb-grey8-camera_512.pgm")) return 1;
    for (const std::string& folder : folders) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.is_regular_file() && entry.path().extension() == ".pbm") files.push_back(entry.path());
        if (ec) {
            std::fprintf(stderr, "bench_arith: %s: %s\n", folder.c_str(), ec.message().c_str());
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) addPage(f.stem().string(), f.string());
    }
    for (Stream& s : streams()) prepareStream(s);
    for (const Stream& s : streams()) {
        benchmark::RegisterBenchmark(("ArithEncode/" + s.name).c_str(), BM_Encode<ENCODE_CALL>, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ArithEncodeInline/" + s.name).c_str(), BM_Encode<ENCODE_INLINE>, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ArithCodeLive/" + s.name).c_str(), BM_Encode<ENCODE_LIVE>, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ArithCodeFlat/" + s.name).c_str(), BM_Encode<ENCODE_FLAT>, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ArithDecode/" + s.name).c_str(), BM_Decode, &s)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
