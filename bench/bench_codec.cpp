// fltSave and fltLoad through the host, in memory, for every image of the
// test corpus (tests/data/corpus; --no-corpus leaves it out) and of any
// folders given with --images DIR (such as a larger collection of pages).
//
//   Save/<image>/layers0|layers3            fltSave of the image
//   Load/<image>/layers0|layers3/full       fltLoad at full size
//   Load/<image>/layers3/reduced            fltLoad at half size (one layer down)
//   Encode/<image>/default|best             the library's encode, with the default settings
//                                           (one layer) or bestSettings (--best: one, two or
//                                           three layers, as it chooses)
//   Load/<image>/best/full                  fltLoad at full size of the bestSettings file
//
// Counters: MPps, megapixels of the full-size image per second for saves
// and of the delivered image for loads; peak_bytes, the peak of live
// module memory during one call (host account); jbig_bytes, the file's size;
// for single-layer loads also stripe_lines_bytes, (L0 + 2) lines per plane,
// and for saves top_layer_bytes, one whole full-size plane set, the two
// figures the memory limits are judged against.
//
// Images the encoder refuses (lowest layer under 8 x 8) have no save and
// no load benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "host/host_api.h"
#include "jbigcodec/jbigcodec.h"

namespace {

// One test image with what the benchmarks need from it, prepared once by addFolder. An empty byte
// vector marks a variant that the encoder refused, and main registers no benchmark for it.
struct Subject {
    std::string name;
    host::Image image;
    std::vector<uint8_t> files[2];  // layers0, layers3 (empty when refused)
    // Name of the memory file that holds files[which], set only when that save succeeded.
    std::string memName[2];
    // The same picture in the library's own image type, so that BM_Encode can call the library
    // without the host.
    jbigcodec::Image libraryImage;
    std::vector<uint8_t> best;      // the file bestSettings writes (empty when refused)
    std::string bestName;
};

// Indexed by the same `which` as kLayerNames, Subject::files and Subject::memName, so the orders
// must agree: 0 is the plain file, 1 the layered one.
const uint32_t kLayerCounts[2] = {0, 3};
const char* const kLayerNames[2] = {"layers0", "layers3"};

// The target size is the image's own size. addFolder and BM_Save both build their options here, so
// the stored file and the timed saves use the same settings.
host::SaveOptions saveOptions(const host::Image& im, int which) {
    host::SaveOptions o;
    o.layerCount = kLayerCounts[which];
    o.targetSize = SizePair{im.width, im.height};
    return o;
}

// Big-endian read without a bounds check: f must hold at least at + 4 bytes. The bytes 00 00 00 80
// give 128.
uint32_t be32(const std::vector<uint8_t>& f, std::size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}

// Registered benchmarks keep pointers to the elements, so nothing may be added once main starts
// registering: growth of the vector would move them.
std::vector<Subject>& subjects() {
    static std::vector<Subject> all;
    return all;
}

// Times host::save into one memory file, whose name is the same in each iteration. The name
// differs from Subject::memName, so the files that the load benchmarks read stay as they are.
void BM_Save(benchmark::State& state, const Subject* s, int which) {
    const host::SaveOptions o = saveOptions(s->image, which);
    const std::string out = "mem:bench-save-" + s->name + "-" + kLayerNames[which];
    std::size_t peak = 0;
    for (auto _ : state) {
        // The level before the call is subtracted from the peak, so memory that was already live
        // does not count. The largest difference over the iterations is reported.
        const std::size_t live = host::account().liveBytes;
        host::resetPeak();
        const host::SaveResult r = host::save(out, s->image, o);
        peak = std::max(peak, host::account().peakBytes - live);
        if (r.status != FLT_SUCCESS) {
            state.SkipWithError("fltSave failed");
            // SkipWithError does not end the loop by itself, so the break is needed.
            break;
        }
    }
    host::removeMemoryFile(out);
    const double pixels = double(s->image.width) * s->image.height;
    // The value is the work of one iteration; the flag makes the library multiply it by the
    // iteration count and divide by the time. An image of 1728 x 2200 is 3.8016 megapixels, so 10
    // ms per save shows as about 380.
    state.counters["MPps"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_bytes"] = double(peak);
    // The size comes from the save made in addFolder, not from the files written in this run.
    state.counters["jbig_bytes"] = double(s->files[which].size());
    // Rows are rounded up to whole bytes: 1728 x 2200 at 1 bit gives 216 * 2200 = 475200 bytes.
    state.counters["top_layer_bytes"] = double((s->image.width + 7) / 8) * s->image.height * s->image.bitsPerPixel;
}

// Loads the file stored by addFolder. Without `reduced` the wanted size keeps its default.
void BM_Load(benchmark::State& state, const Subject* s, int which, bool reduced) {
    host::LoadOptions o;
    if (reduced) {
        // Rounded up, as the layer sizes are: a width of 1729 asks for 865, exactly the layer
        // below the top.
        o.wantedWidth = (s->image.width + 1) / 2;
        o.wantedHeight = (s->image.height + 1) / 2;
    }
    std::size_t peak = 0;
    double delivered = 0;
    for (auto _ : state) {
        const std::size_t live = host::account().liveBytes;
        host::resetPeak();
        const host::LoadResult r = host::load(s->memName[which], o);
        peak = std::max(peak, host::account().peakBytes - live);
        if (r.status != FLT_SUCCESS || r.images.empty()) {
            state.SkipWithError("fltLoad failed");
            break;
        }
        // Pixels are counted from the last image delivered, not from the source, so a reduced load
        // is rated by its smaller output.
        delivered = double(r.images.back().width) * r.images.back().height;
        // Palettes are released in each iteration but outside the measured time.
        state.PauseTiming();
        host::releasePalettes();
        state.ResumeTiming();
    }
    state.counters["MPps"] = benchmark::Counter(delivered * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_bytes"] = double(peak);
    state.counters["jbig_bytes"] = double(s->files[which].size());
    if (which == 0) {
        const std::vector<uint8_t>& f = s->files[which];
        // L0 is read from bytes 12 to 15 of the file itself, since the encoder chose it. With L0 =
        // 128, width 1728 and 1 bit per pixel the figure is 130 * 216 = 28080 bytes.
        const double l0 = double(be32(f, 12));
        state.counters["stripe_lines_bytes"] = (l0 + 2) * ((s->image.width + 7) / 8) * s->image.bitsPerPixel;
    }
}

// Calls the library directly, so no host memory figures are reported. `file` outlives the loop
// because its size and header are read afterwards.
void BM_Encode(benchmark::State& state, const Subject* s, bool best) {
    jbigcodec::EncodeOptions o;
    if (best) o.settings = jbigcodec::bestSettings();
    std::vector<uint8_t> file;
    for (auto _ : state) {
        if (!jbigcodec::encode(s->libraryImage, &file, o)) {
            state.SkipWithError("encode failed");
            break;
        }
    }
    const double pixels = double(s->image.width) * s->image.height;
    state.counters["MPps"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["jbig_bytes"] = double(file.size());
    if (file.size() > 1) state.counters["layers"] = double(file[1]) + 1;  // D + 1 (DL is 0)
}

// The full-size counterpart of BM_Load for the bestSettings file. It takes no memory figures, and
// its rate uses the source image's size.
void BM_LoadBest(benchmark::State& state, const Subject* s) {
    for (auto _ : state) {
        const host::LoadResult r = host::load(s->bestName, host::LoadOptions{});
        if (r.status != FLT_SUCCESS || r.images.empty()) {
            state.SkipWithError("fltLoad failed");
            break;
        }
        state.PauseTiming();
        host::releasePalettes();
        state.ResumeTiming();
    }
    const double pixels = double(s->image.width) * s->image.height;
    state.counters["MPps"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["jbig_bytes"] = double(s->best.size());
}

// The comparison is case-sensitive: "page.pbm" is taken, "page.PBM" is not.
bool isPnm(const std::filesystem::path& p) {
    const std::string e = p.extension().string();
    return e == ".pbm" || e == ".pgm" || e == ".ppm" || e == ".pnm";
}

// Reads the images of one folder, not its subfolders, and makes all their files before any timing
// starts. An unreadable image is reported and skipped.
void addFolder(const std::string& dir, const std::string& prefix) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // If the folder cannot be opened, the iterator equals the end iterator: the loop does not run,
    // the error is printed below, and the program goes on with the other folders.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file() && isPnm(entry.path())) files.push_back(entry.path());
    if (ec) std::fprintf(stderr, "bench_codec: %s: %s\n", dir.c_str(), ec.message().c_str());
    // Directory order is unspecified; sorting gives the benchmarks a repeatable order.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        Subject s;
        s.name = prefix + path.filename().string();
        std::string error;
        if (!host::readPnm(path.string(), &s.image, &error)) {
            std::fprintf(stderr, "bench_codec: %s: %s\n", path.c_str(), error.c_str());
            continue;
        }
        for (int which = 0; which < 2; ++which) {
            std::vector<uint8_t> bytes;
            const host::SaveResult r = host::saveBytes(s.image, &bytes, saveOptions(s.image, which));
            // A refusal leaves files[which] empty and does not stop the other layer count from
            // being tried.
            if (r.status != FLT_SUCCESS) continue;
            s.files[which] = std::move(bytes);
            s.memName[which] = "mem:bench-" + s.name + "-" + kLayerNames[which];
            host::addMemoryFile(s.memName[which], s.files[which]);
        }
        s.libraryImage.width = s.image.width;
        s.libraryImage.height = s.image.height;
        s.libraryImage.bitsPerPixel = s.image.bitsPerPixel;
        s.libraryImage.pixels = s.image.pixels;
        jbigcodec::EncodeOptions best;
        best.settings = jbigcodec::bestSettings();
        // Tried only when the single-layer save succeeded.
        if (!s.files[0].empty() && jbigcodec::encode(s.libraryImage, &s.best, best)) {
            s.bestName = "mem:bench-" + s.name + "-best";
            host::addMemoryFile(s.bestName, s.best);
        }
        subjects().push_back(std::move(s));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the loop below: it removes the flags it knows from argv, so what remains is
    // this program's own.
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> folders;
    bool corpus = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An --images with no folder after it fails this test and ends in the usage message with
        // exit code 2.
        if (a == "--images" && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else if (a == "--no-corpus") {
            corpus = false;
        } else {
            std::fprintf(stderr, "usage: bench_codec [benchmark flags] [--no-corpus] [--images DIR]...\n");
            return 2;
        }
    }
    if (corpus) addFolder(std::string(FLT_TEST_DATA_DIR) + "/corpus", "");
    for (const std::string& f : folders) addFolder(f, "");
    // Runs only after every folder is read, because &s is handed to the benchmarks and must stay
    // valid until they have run.
    for (const Subject& s : subjects()) {
        // Both Encode variants, the default one too, depend on the bestSettings file having been
        // made.
        if (!s.best.empty()) {
            for (const bool best : {false, true})
                benchmark::RegisterBenchmark(("Encode/" + s.name + (best ? "/best" : "/default")).c_str(), BM_Encode,
                                             &s, best)
                    ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Load/" + s.name + "/best/full").c_str(), BM_LoadBest, &s)
                ->Unit(benchmark::kMillisecond);
        }
        for (int which = 0; which < 2; ++which) {
            if (s.files[which].empty()) continue;
            const std::string base = s.name + "/" + kLayerNames[which];
            benchmark::RegisterBenchmark(("Save/" + base).c_str(), BM_Save, &s, which)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Load/" + base + "/full").c_str(), BM_Load, &s, which, false)
                ->Unit(benchmark::kMillisecond);
            // Only the layered file has a smaller layer at which a half-size load can stop.
            if (which == 1)
                benchmark::RegisterBenchmark(("Load/" + base + "/reduced").c_str(), BM_Load, &s, which, true)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
