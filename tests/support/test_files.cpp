#include "tests/support/test_files.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testfiles {

std::string sharedPath(const std::string& rel) { return std::string(FLT_SHARED_DIR) + "/" + rel; }

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tempPath(const std::string& stem) {
    static std::atomic<unsigned> serial{0};
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/flt-" + std::to_string(::getpid()) + "-" +
           std::to_string(++serial) + "-" + stem;
}

}  // namespace testfiles
