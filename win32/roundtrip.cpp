// The module DLL as a 32-bit Windows kernel uses it, run under Wine in CI:
//
//  1. fltjbig.dll is loaded with LoadLibrary; its entry points are found
//     by their plain names with GetProcAddress (decorated names are not
//     there) and DllMain answers TRUE for every reason.
//  2. Every image of the test corpus (tests/data/corpus) is saved and
//     loaded back through the DLL (the host API is linked against its
//     import library) as one layer and as three layers, to a file on disk,
//     and must come back unchanged (images under 8 pixels in either
//     direction must be refused);
//     fltInfo and fltEnumDimensions, called through the GetProcAddress
//     pointers, must describe the saved file.
//  3. Every conformance file (tests/data/conformance) decodes to its
//     expected image. A manifest that cannot be read or lists nothing is a
//     failure. (A folder given as the first argument replaces tests/data.)
//
// After each call no kernel memory block and no file handle may remain.
// Prints one line per case and exits with 0 only when all pass.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace {

typedef int32_t(FLT_CALL* InfoEntry)(InfoRequest*);
typedef int32_t(FLT_CALL* DimensionsEntry)(DimensionRequest*);
typedef int32_t(FLT_CALL* LoadEntry)(LoadRequest*);
typedef int32_t(FLT_CALL* SaveEntry)(SaveRequest*);
typedef int32_t(FLT_CALL* MainEntry)(void*, uint32_t, void*);

int failures = 0;

void report(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

bool clean(const std::string& what) {
    const host::Account account = host::account();
    const std::size_t handles = host::openHandles();
    if (account.liveBlocks == 0 && handles == 0) return true;
    report(false, what + ": " + std::to_string(account.liveBlocks) + " blocks and " +
                      std::to_string(handles) + " handles left");
    return false;
}

std::vector<std::vector<std::string>> readTsv(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    if (!in) {
        report(false, path + ": cannot be read");
        return rows;
    }
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header || line.empty()) {
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, '\t')) fields.push_back(field);
        rows.push_back(fields);
    }
    if (rows.empty()) report(false, path + ": lists no files");
    return rows;
}

bool samePixels(const host::Image& a, const host::Image& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel &&
           a.pixels == b.pixels;
}

struct Module {
    HMODULE handle = nullptr;
    InfoEntry info = nullptr;
    DimensionsEntry dimensions = nullptr;
    LoadEntry load = nullptr;
    SaveEntry save = nullptr;
    MainEntry main = nullptr;
};

template <typename T>
T entry(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

Module loadModule() {
    Module m;
    m.handle = LoadLibraryA("fltjbig.dll");
    report(m.handle != nullptr, "LoadLibrary(fltjbig.dll)");
    if (!m.handle) return m;
    m.info = entry<InfoEntry>(m.handle, "fltInfo");
    m.dimensions = entry<DimensionsEntry>(m.handle, "fltEnumDimensions");
    m.load = entry<LoadEntry>(m.handle, "fltLoad");
    m.save = entry<SaveEntry>(m.handle, "fltSave");
    m.main = entry<MainEntry>(m.handle, "DllMain");
    report(m.info && m.dimensions && m.load && m.save && m.main,
           "GetProcAddress finds fltInfo, fltEnumDimensions, fltLoad, fltSave, DllMain");
    const char* decorated[] = {"fltLoad@4", "_fltLoad@4", "DllMain@12", "_DllMain@12"};
    bool none = true;
    for (const char* name : decorated)
        if (GetProcAddress(m.handle, name) != nullptr) none = false;
    report(none, "no decorated export names (fltLoad@4, _DllMain@12, ...)");
    if (m.main) {
        bool allTrue = true;
        for (uint32_t reason : {uint32_t(DLL_PROCESS_ATTACH), uint32_t(DLL_THREAD_ATTACH),
                                uint32_t(DLL_THREAD_DETACH), uint32_t(DLL_PROCESS_DETACH),
                                uint32_t(77)})
            if (m.main(m.handle, reason, nullptr) != TRUE) allTrue = false;
        report(allTrue, "DllMain returns TRUE for every reason");
    }
    return m;
}

// fltInfo and fltEnumDimensions through the GetProcAddress pointers, on a
// saved file of `layers` layers of the image.
void describe(const Module& m, const std::string& path, const host::Image& image,
              uint32_t layers, const std::string& what) {
    if (!m.info || !m.dimensions) return;
    const KrnFile file = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
    if (file < 0) {
        report(false, what + ": cannot open the saved file");
        return;
    }
    FileInfoRecord info{};
    InfoRequest infoRequest{};
    infoRequest.fileHandle = file;
    infoRequest.info = &info;
    const int32_t infoStatus = m.info(&infoRequest);
    krnClose(file);
    const bool infoOk = infoStatus == FLT_SUCCESS && info.formatId == FLT_FORMAT_ID_JBIG &&
                        info.width == image.width && info.height == image.height &&
                        info.bitsPerPixel == image.bitsPerPixel &&
                        std::string(info.formatName) == "JBIG";

    SizePair sizes[256];
    int32_t count = 0;
    DimensionRequest dimRequest{path.c_str(), sizes, &count};
    const int32_t dimStatus = m.dimensions(&dimRequest);
    const bool dimOk = dimStatus == FLT_SUCCESS && count == int32_t(layers) && count >= 1 &&
                       sizes[count - 1].width == image.width &&
                       sizes[count - 1].height == image.height;
    report(infoOk && dimOk && clean(what + " (describe)"),
           what + ": fltInfo " + std::to_string(infoStatus) + " " + std::to_string(info.width) +
               "x" + std::to_string(info.height) + "x" + std::to_string(info.bitsPerPixel) +
               ", fltEnumDimensions " + std::to_string(dimStatus) + " count " +
               std::to_string(count));
}

void roundTrips(const Module& m, const std::string& corpus, const std::string& scratch) {
    for (const auto& row : readTsv(corpus + "/MANIFEST.tsv")) {
        if (row.empty()) continue;
        const std::string name = row[0];
        host::Image image;
        std::string error;
        if (!host::readPnm(corpus + "/" + name, &image, &error)) {
            report(false, name + ": " + error);
            continue;
        }
        // The lowest layer must be at least 8 x 8: smaller images are refused.
        if (image.width < 8 || image.height < 8) {
            const host::SaveResult saved = host::save(scratch + "/small.jbg", image);
            report(saved.status == FLT_ERR_PARAM && clean(name + " (save)"),
                   name + ": " + std::to_string(image.width) + "x" +
                       std::to_string(image.height) + " refused, status " +
                       std::to_string(saved.status));
            continue;
        }
        // One layer, and three layers when the image is big enough to halve
        // twice and keep 8 x 8.
        std::vector<uint32_t> layerCounts = {0};
        if (image.width >= 32 && image.height >= 32) layerCounts.push_back(3);
        for (uint32_t layers : layerCounts) {
            const std::string what = name + (layers ? " (3 layers)" : " (1 layer)");
            const std::string path = scratch + "/roundtrip.jbg";
            host::SaveOptions options;
            options.layerCount = layers;
            options.targetSize = {image.width, image.height};
            const auto started = std::chrono::steady_clock::now();
            const host::SaveResult saved = host::save(path, image, options);
            const auto savedAt = std::chrono::steady_clock::now();
            if (saved.status != FLT_SUCCESS || !clean(what + " (save)")) {
                report(false, what + ": fltSave returned " + std::to_string(saved.status));
                continue;
            }
            const host::LoadResult loaded = host::load(path);
            const auto loadedAt = std::chrono::steady_clock::now();
            const bool same = loaded.status == FLT_SUCCESS && !loaded.images.empty() &&
                              samePixels(loaded.images.back(), image);
            const auto ms = [](auto a, auto b) {
                return std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
            };
            report(same && clean(what + " (load)"),
                   what + ": " + std::to_string(std::filesystem::file_size(path)) +
                       " bytes, save " + ms(started, savedAt) + " ms, load " +
                       ms(savedAt, loadedAt) + " ms, load status " +
                       std::to_string(loaded.status));
            describe(m, path, image, layers ? layers : 1, what);
            std::filesystem::remove(path);
        }
    }
}

void conformance(const std::string& dir) {
    for (const auto& row : readTsv(dir + "/MANIFEST.tsv")) {
        if (row.size() < 2) continue;
        host::Image expected;
        std::string error;
        if (!host::readPnm(dir + "/" + row[1], &expected, &error)) {
            report(false, row[1] + ": " + error);
            continue;
        }
        const host::LoadResult loaded = host::load(dir + "/" + row[0]);
        report(loaded.status == FLT_SUCCESS && !loaded.images.empty() &&
                   samePixels(loaded.images.back(), expected) && clean(row[0]),
               row[0] + ": decoded, status " + std::to_string(loaded.status));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data = argc > 1 ? argv[1] : FLT_TEST_DATA_DIR;
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("fltjbig-win32-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(scratch);

    const Module m = loadModule();
    roundTrips(m, data + "/corpus", scratch.string());
    conformance(data + "/conformance");
    if (m.handle) FreeLibrary(m.handle);
    std::filesystem::remove_all(scratch);

    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "PASSED", failures);
    return failures ? 1 : 0;
}
