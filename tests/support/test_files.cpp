/*
 * Finds test data below one directory and reads it as bytes, images or tab-separated manifests.
 * The fixture functions go through fixturePath and throw FixtureError, naming the path, when a
 * file is absent or unusable, so a broken fixture cannot pass for an empty input. manifestNames
 * and readFileBytes do not report a missing file that way: they return a substitute name or no
 * bytes.
 */
#include "tests/support/test_files.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testfiles {

namespace {

[[noreturn]] void missing(const std::string& path, const std::string& why) {
    throw FixtureError("test fixture " + path + ": " + why);
}

bool readManifest(const std::string& path, std::vector<std::vector<std::string>>* rows) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        // Removes the carriage return of a CRLF file, which would otherwise stay in the last
        // field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream s(line);
        std::string field;
        while (std::getline(s, field, '\t')) fields.push_back(field);
        // A row is kept only when its first field has text, so callers can rely on row[0].
        if (!fields.empty() && !fields[0].empty()) rows->push_back(fields);
    }
    return true;
}

}  // namespace

std::string dataPath(const std::string& rel) { return std::string(FLT_TEST_DATA_DIR) + "/" + rel; }

std::string fixturePath(const std::string& rel) {
    const std::string path = dataPath(rel);
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as missing and no
    // filesystem exception is thrown.
    if (!std::filesystem::is_regular_file(path, ec)) missing(path, "no such file");
    return path;
}

std::vector<uint8_t> fixtureBytes(const std::string& rel) {
    const std::string path = fixturePath(rel);
    std::ifstream in(path, std::ios::binary);
    if (!in) missing(path, "cannot be opened");
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty()) missing(path, "empty");
    return bytes;
}

host::Image fixtureImage(const std::string& rel) {
    const std::string path = fixturePath(rel);
    host::Image image;
    std::string error;
    if (!host::readPnm(path, &image, &error)) missing(path, "not read as an image: " + error);
    return image;
}

std::vector<std::vector<std::string>> manifestRows(const std::string& rel) {
    const std::string path = fixturePath(rel);
    std::vector<std::vector<std::string>> rows;
    if (!readManifest(path, &rows)) missing(path, "cannot be opened");
    if (rows.empty()) missing(path, "lists no files");
    return rows;
}

std::vector<std::string> manifestNames(const std::string& rel) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> names;
    if (readManifest(dataPath(rel), &rows))
        for (const auto& row : rows) names.push_back(row[0]);
    // The list is never empty: without a usable manifest it holds the manifest's own file name.
    // manifestRows throws for the same manifest.
    if (names.empty()) names.push_back(std::filesystem::path(rel).filename().string());
    return names;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tempPath(const std::string& stem) {
    // The process id separates programs running at once and the atomic serial separates calls
    // within one, even from several threads. Only a name is made; no file is created.
    static std::atomic<unsigned> serial{0};
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/flt-" + std::to_string(::getpid()) + "-" +
           std::to_string(++serial) + "-" + stem;
}

}  // namespace testfiles
