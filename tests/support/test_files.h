// Helpers shared by the tests: paths of the shared test material and whole
// file reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testfiles {

// FLT_SHARED_DIR + "/" + rel.
std::string sharedPath(const std::string& rel);
// The whole file; empty when it cannot be read.
std::vector<uint8_t> readFileBytes(const std::string& path);
// A fresh path in the temporary directory for a test's output files.
std::string tempPath(const std::string& stem);

}  // namespace testfiles
