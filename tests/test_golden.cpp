// Frozen outputs: a hash of every file the encoder writes for the test
// corpus and a set of synthetic images, and of every line the decoder
// delivers for those files and for the conformance files. Any change of a
// single byte, written or delivered, fails the case that made it; speed work
// on the coders must leave every entry of tests/data/golden.txt as it is.
//
// FLT_GOLDEN_REGENERATE=1 runs every case and rewrites the data file
// instead of comparing (do that only after a deliberate change of output).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "host/host_api.h"
#include "tests/support/test_files.h"
#include "tests/support/nothing_held.h"

namespace {

// ---- Hashing -----------------------------------------------------------------

struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void byte(uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    void bytes(const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) byte(p[i]);
    }
    void u32(uint32_t v) {
        for (int k = 0; k < 4; ++k) byte(uint8_t(v >> (8 * k)));
    }
};

std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Status, every delivered line's flags and index, and the pixels and
// palette of every delivered image.
std::string loadDigest(const host::LoadResult& r) {
    Fnv f;
    f.u32(uint32_t(r.status));
    f.u32(uint32_t(r.lines.size()));
    for (const host::DeliveredLine& l : r.lines) {
        f.u32(l.flags);
        f.u32(l.index);
    }
    f.u32(uint32_t(r.images.size()));
    for (std::size_t i = 0; i < r.images.size(); ++i) {
        const host::Image& im = r.images[i];
        f.u32(im.width);
        f.u32(im.height);
        f.u32(im.bitsPerPixel);
        f.u32(r.passes[i]);
        f.bytes(im.pixels.data(), im.pixels.size());
    }
    if (!r.images.empty()) f.bytes(r.images.back().palette.data(), r.images.back().palette.size());
    f.u32(r.flagByte);
    std::ostringstream s;
    s << "status=" << r.status << " images=" << r.images.size() << " lines=" << r.lines.size() << " "
      << hex(f.h);
    return s.str();
}

std::string fileDigest(int32_t status, const std::vector<uint8_t>& bytes) {
    Fnv f;
    f.bytes(bytes.data(), bytes.size());
    std::ostringstream s;
    s << "status=" << status << " bytes=" << bytes.size() << " " << hex(f.h);
    return s.str();
}

// ---- The frozen data -------------------------------------------------------------

std::string goldenPath() {
    return (std::filesystem::path(__FILE__).parent_path() / "data" / "golden.txt").string();
}

bool regenerating() {
    const char* v = std::getenv("FLT_GOLDEN_REGENERATE");
    return v != nullptr && std::string(v) == "1";
}

// key -> digest, one "key<TAB>digest" line each.
std::map<std::string, std::string> readGolden() {
    std::map<std::string, std::string> m;
    std::ifstream in(goldenPath());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        m[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return m;
}

std::mutex produced_mutex;
std::map<std::string, std::string>& produced() {
    static std::map<std::string, std::string> m;
    return m;
}

// Compares one digest with the frozen one (or records it when regenerating).
void check(const std::string& key, const std::string& digest) {
    if (regenerating()) {
        std::lock_guard<std::mutex> lock(produced_mutex);
        produced()[key] = digest;
        return;
    }
    static const std::map<std::string, std::string> golden = readGolden();
    const auto it = golden.find(key);
    ASSERT_NE(it, golden.end()) << key << " has no frozen digest in " << goldenPath()
                                << " (run with FLT_GOLDEN_REGENERATE=1 after a deliberate change)";
    EXPECT_EQ(digest, it->second) << key;
}

// Writes the data file when regenerating, once all cases have run.
class GoldenEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (!regenerating()) return;
        std::map<std::string, std::string> merged = readGolden();
        for (const auto& [k, v] : produced()) merged[k] = v;
        std::ofstream out(goldenPath());
        out << "# Digests of the encoder's files and the decoder's lines; see tests/test_golden.cpp.\n";
        for (const auto& [k, v] : merged) out << k << '\t' << v << '\n';
        std::printf("golden: wrote %zu entries to %s\n", merged.size(), goldenPath().c_str());
    }
};
[[maybe_unused]] const auto* const golden_env = ::testing::AddGlobalTestEnvironment(new GoldenEnvironment);

// ---- Images ----------------------------------------------------------------------

struct Lcg {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

void setPixel(host::Image& im, uint32_t x, uint32_t y, uint32_t v) {
    const uint32_t p = im.bitsPerPixel;
    for (uint32_t i = 0; i < p; ++i) {
        const uint64_t bit = uint64_t(x) * p + i;
        uint8_t& b = im.row(y)[bit >> 3];
        const uint8_t m = uint8_t(0x80 >> (bit & 7));
        if ((v >> (p - 1 - i)) & 1u)
            b |= m;
        else
            b &= uint8_t(~m);
    }
}

// Text-like page: rows of small black blocks ("words") on white, with
// horizontal rules, so typical prediction, the AT choice and long white runs
// all take part.
host::Image textPage(uint32_t w, uint32_t h, uint64_t seed) {
    host::Image im = host::makeImage(w, h, 1);
    Lcg r{seed};
    for (uint32_t y0 = 8; y0 + 12 < h; y0 += 17) {
        for (uint32_t x = 6; x + 10 < w;) {
            const uint32_t len = 3 + r.next() % 30;
            for (uint32_t y = y0; y < y0 + 9 + r.next() % 3 && y < h; ++y)
                for (uint32_t k = 0; k < len && x + k < w; ++k)
                    if ((r.next() & 7) != 0) setPixel(im, x + k, y, 1);
            x += len + 4 + r.next() % 6;
        }
        if (r.next() % 5 == 0)
            for (uint32_t x = 0; x < w; ++x) setPixel(im, x, y0 + 14 < h ? y0 + 14 : h - 1, 1);
    }
    return im;
}

host::Image noise(uint32_t w, uint32_t h, uint32_t bpp, uint32_t percent, uint64_t seed) {
    host::Image im = host::makeImage(w, h, bpp);
    Lcg r{seed};
    const uint32_t maxv = bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (r.next() % 100 < percent) setPixel(im, x, y, r.next() & maxv);
    return im;
}

// Smooth ramp with some noise: the upper planes are mostly typical.
host::Image gradient(uint32_t w, uint32_t h, uint32_t bpp, uint64_t seed) {
    host::Image im = host::makeImage(w, h, bpp);
    Lcg r{seed};
    const uint64_t maxv = (uint64_t(1) << bpp) - 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint64_t v = (uint64_t(x + y) * maxv) / (w + h);
            if (r.next() % 8 == 0) v ^= r.next() & 3;
            setPixel(im, x, y, uint32_t(v & maxv));
        }
    if (bpp <= 8) {
        im.palette.resize(4u << bpp);
        for (uint32_t i = 0; i < (1u << bpp); ++i)
            for (int c = 0; c < 3; ++c) im.palette[4 * i + c] = uint8_t(i * 255 / maxv);
    }
    return im;
}

// ---- Cases -----------------------------------------------------------------------

struct SaveCase {
    const char* suffix;
    uint32_t layerCount;
    int halveTarget;  // 0: full size; n: target size halved n times
};
const SaveCase kSaves[] = {{"layers0", 0, 0}, {"layers3", 3, 0}, {"layers2-reduced1", 2, 1}};

// Saves the image in every way of kSaves and loads each file back at full
// size, at its lowest layer and progressively, checking every digest.
void saveAndLoad(const std::string& name, const host::Image& im, bool allSaves) {
    for (const SaveCase& sc : kSaves) {
        if (!allSaves && sc.halveTarget != 0) continue;
        host::SaveOptions o;
        o.layerCount = sc.layerCount;
        // A layered save keeps the bitmap's size unless the target is smaller.
        o.targetSize = SizePair{im.width >> sc.halveTarget, im.height >> sc.halveTarget};
        std::vector<uint8_t> file;
        const host::SaveResult saved = host::saveBytes(im, &file, o);
        const std::string key = name + "/save-" + sc.suffix;
        check(key, fileDigest(saved.status, file));
        if (saved.status != FLT_SUCCESS) continue;

        check(key + "/load-full", loadDigest(host::loadBytes(file)));
        if (sc.layerCount > 0) {
            host::LoadOptions low;
            low.wantedWidth = 1;
            low.wantedHeight = 1;
            check(key + "/load-lowest", loadDigest(host::loadBytes(file, low)));
            host::LoadOptions prog;
            prog.layerLimit = -1;
            check(key + "/load-progressive", loadDigest(host::loadBytes(file, prog)));
        }
    }
}

// The parameter lists; a missing manifest gives one case that fails naming it.
std::vector<std::string> corpusFiles() { return testfiles::manifestNames("corpus/MANIFEST.tsv"); }
std::vector<std::string> conformanceFiles() { return testfiles::manifestNames("conformance/MANIFEST.tsv"); }

class Golden : public testsupport::NothingHeld {};

class GoldenCorpus : public Golden, public ::testing::WithParamInterface<std::string> {};

TEST_P(GoldenCorpus, SavedFilesAndDeliveredLines) {
    const host::Image im = testfiles::fixtureImage("corpus/" + GetParam());
    // The large corpus pages are saved in the two common ways only.
    saveAndLoad("corpus/" + GetParam(), im, im.width * uint64_t(im.height) * im.bitsPerPixel < 2000000);
}

INSTANTIATE_TEST_SUITE_P(Corpus, GoldenCorpus, ::testing::ValuesIn(corpusFiles()),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(GoldenManifests, ListEveryFileWithFrozenDigests) {
    // The parameterised cases come from the manifests: a file left out of
    // them would leave its frozen digests unchecked.
    std::set<std::string> listed;
    for (const char* folder : {"corpus", "conformance"})
        for (const auto& row : testfiles::manifestRows(std::string(folder) + "/MANIFEST.tsv"))
            listed.insert(std::string(folder) + "/" + row[0]);
    std::set<std::string> frozen;
    for (const auto& entry : readGolden()) {
        const std::string& key = entry.first;  // folder/file/what...
        if (key.rfind("synthetic/", 0) == 0) continue;
        frozen.insert(key.substr(0, key.find('/', key.find('/') + 1)));
    }
    EXPECT_EQ(frozen.size(), 18u);
    for (const std::string& file : frozen) EXPECT_EQ(listed.count(file), 1u) << file << " is in no manifest";
}

struct SyntheticCase {
    const char* name;
    host::Image (*make)();
};

host::Image darkPaletteText() {
    host::Image im = textPage(421, 300, 11);
    // Black first: a layered save inverts the bits and swaps the palette.
    im.palette = {0, 0, 0, 0, 255, 255, 255, 0};
    return im;
}

const SyntheticCase kSynthetic[] = {
    {"text-1728x600", [] { return textPage(1728, 600, 1); }},
    {"text-odd-613x477", [] { return textPage(613, 477, 2); }},
    {"noise5-301x203", [] { return noise(301, 203, 1, 5, 3); }},
    {"noise50-64x64", [] { return noise(64, 64, 1, 50, 4); }},
    {"narrow-9x500", [] { return noise(9, 500, 1, 20, 5); }},
    {"narrow-33x500", [] { return noise(33, 500, 1, 20, 14); }},
    {"wide-4100x17", [] { return textPage(4100, 17, 6); }},
    {"wide-4100x40", [] { return textPage(4100, 40, 15); }},
    {"white-640x480", [] { return host::makeImage(640, 480, 1); }},
    {"dark-palette-421x300", darkPaletteText},
    {"grey2-100x80", [] { return gradient(100, 80, 2, 7); }},
    {"grey4-257x129", [] { return gradient(257, 129, 4, 8); }},
    {"grey8-160x120", [] { return gradient(160, 120, 8, 9); }},
    {"noise8-33x47", [] { return noise(33, 47, 8, 60, 10); }},
    {"grey12-64x40", [] { return gradient(64, 40, 12, 11); }},
    {"rgb24-48x36", [] { return noise(48, 36, 24, 70, 12); }},
    {"rgba32-40x36", [] { return noise(40, 36, 32, 70, 13); }},
};

class GoldenSynthetic : public Golden, public ::testing::WithParamInterface<SyntheticCase> {};

TEST_P(GoldenSynthetic, SavedFilesAndDeliveredLines) {
    saveAndLoad(std::string("synthetic/") + GetParam().name, GetParam().make(), true);
}

INSTANTIATE_TEST_SUITE_P(Synthetic, GoldenSynthetic, ::testing::ValuesIn(kSynthetic),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

class GoldenConformance : public Golden, public ::testing::WithParamInterface<std::string> {};

TEST_P(GoldenConformance, DeliveredLines) {
    const std::vector<uint8_t> file = testfiles::fixtureBytes("conformance/" + GetParam());
    const std::string key = "conformance/" + GetParam();
    check(key + "/load-full", loadDigest(host::loadBytes(file)));
    host::LoadOptions low;
    low.wantedWidth = 1;
    low.wantedHeight = 1;
    check(key + "/load-lowest", loadDigest(host::loadBytes(file, low)));
    host::LoadOptions prog;
    prog.layerLimit = -1;
    check(key + "/load-progressive", loadDigest(host::loadBytes(file, prog)));
}

INSTANTIATE_TEST_SUITE_P(Conformance, GoldenConformance, ::testing::ValuesIn(conformanceFiles()),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
