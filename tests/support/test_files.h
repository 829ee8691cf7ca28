// Helpers shared by the tests: the test material under tests/data, whole
// file reads and scratch paths.
//
// Every fixture read goes through fixturePath / fixtureBytes / fixtureImage /
// manifestRows: a missing, unreadable or empty fixture throws FixtureError,
// whose message names the file. GoogleTest catches it and fails the running
// test with that message, so a missing file is never a crash (an empty
// buffer indexed further on) and never a silent pass or skip. Call them from
// a test body, SetUp or a helper of those (not from another thread, and not
// while building a parameter list: use manifestNames there).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace testfiles {

struct FixtureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// FLT_TEST_DATA_DIR + "/" + rel, whether or not the file exists.
std::string dataPath(const std::string& rel);
// dataPath(rel); throws FixtureError when there is no such file.
std::string fixturePath(const std::string& rel);
// The whole file; throws FixtureError when it is missing, unreadable or empty.
std::vector<uint8_t> fixtureBytes(const std::string& rel);
// The PNM image; throws FixtureError (naming the file and the reader's
// complaint) when it is missing or not an image the host reads.
host::Image fixtureImage(const std::string& rel);

// The rows of a tab-separated manifest below its header line, each split
// into its fields. Throws FixtureError when the manifest is missing or has
// no rows, so that a loop over it cannot pass by doing nothing.
std::vector<std::vector<std::string>> manifestRows(const std::string& rel);
// The first field of every row, for INSTANTIATE_TEST_SUITE_P. This runs
// before any test, where nothing may throw: when the manifest is missing or
// lists nothing, the one name returned is the manifest's own file name, so
// that the single case made from it reads the manifest as its fixture and
// fails naming it.
std::vector<std::string> manifestNames(const std::string& rel);

// The whole file; empty when it cannot be read (for files a test wrote).
std::vector<uint8_t> readFileBytes(const std::string& path);
// A fresh path in the temporary directory for a test's output files.
std::string tempPath(const std::string& stem);

}  // namespace testfiles
