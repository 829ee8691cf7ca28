// The check every test of the entry points ends with: the stand-in kernel
// holds no block and no open handle for the module, and no handle was
// closed that was not open (a negative one, or one closed twice).
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace testsupport {

// Fails the running test, naming `where`, when a block is live, a handle is
// open, or krnClose met a handle that was not open since the running
// NothingHeld fixture began (since the process began outside one).
void expectNothingHeld(const std::string& where = "");

// A fixture that starts with the kernel's faults off and ends with
// expectNothingHeld (after the faults are reset and the palettes dropped).
// Fixtures with more to tidy call NothingHeld::TearDown() last.
class NothingHeld : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // For a test that closes a stray handle on purpose: what it did so far
    // is not held against it.
    void acceptStrayCloses();
};

template <typename T>
class NothingHeldWithParam : public NothingHeld, public ::testing::WithParamInterface<T> {};

}  // namespace testsupport
