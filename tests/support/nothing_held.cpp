/*
 * Compares the host's counts with what a test may leave: no live blocks, no open handles, and no
 * more stray closes than the baseline, which is needed because that count is not reset between
 * tests.
 */
#include "tests/support/nothing_held.h"

#include "host/host_api.h"

namespace testsupport {

namespace {
std::size_t strayBaseline = 0;
}

void expectNothingHeld(const std::string& where) {
    EXPECT_EQ(host::account().liveBlocks, 0u) << "blocks still allocated " << where;
    EXPECT_EQ(host::openHandles(), 0u) << "handles still open " << where;
    EXPECT_EQ(host::strayCloses(), strayBaseline) << "krnClose of a handle that was not open " << where;
}

void NothingHeld::SetUp() {
    host::resetFaults();
    strayBaseline = host::strayCloses();
}

void NothingHeld::acceptStrayCloses() { strayBaseline = host::strayCloses(); }

void NothingHeld::TearDown() {
    host::resetFaults();
    host::releasePalettes();
    expectNothingHeld("at the end of the test");
}

}  // namespace testsupport
