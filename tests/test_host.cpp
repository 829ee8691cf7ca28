// The stand-in kernel: file services over disk and memory, the memory
// account and its faults, palettes, PNM files and status messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"
#include "tests/support/nothing_held.h"
#include "tests/support/test_files.h"

namespace {

// Drives the krn* services and the host:: helpers from the caller's side and checks returned
// values, file contents and counters. A fixture hands out disk and "mem:" names and removes them
// again at teardown. Parameterised suites run one body over both file backends, several bit depths
// or several read sizes. The later namespaces save generated images to bytes, load those bytes
// back and compare pixels, line records and statuses. Read cap, write limit and allocation faults
// are settings of the host rather than of a handle, so a test that sets one has to lift it before
// unrelated work follows.
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Names are recorded when they are handed out, not when a file is created, so a test that stops at
// a failed ASSERT still has its files removed.
class HostTest : public testsupport::NothingHeld {
protected:
    // Replaces the base TearDown, so it must call that one itself, and does so last, after this
    // test's files are gone. Names without a file are expected here: some tests never create
    // theirs, and one removes its memory file early. The result of unlink is therefore ignored.
    void TearDown() override {
        for (const std::string& p : cleanup_) ::unlink(p.c_str());
        for (const std::string& m : memNames_) host::removeMemoryFile(m);
        NothingHeld::TearDown();
    }
    // Returns a copy, so the caller's path stays valid when a later call makes cleanup_
    // reallocate.
    std::string diskPath(const std::string& stem) {
        cleanup_.push_back(testfiles::tempPath(stem));
        return cleanup_.back();
    }
    // The "mem:" prefix is what sends a name to the in-memory files: memName("ro") gives "mem:ro".
    // Tests that pass the result straight on get it again from memNames_.back().
    std::string memName(const std::string& stem) {
        memNames_.push_back("mem:" + stem);
        return memNames_.back();
    }
    std::vector<std::string> cleanup_;
    std::vector<std::string> memNames_;
};

// ---- Opening -------------------------------------------------------------

TEST_F(HostTest, OpenRefusesFlagBitsOutsideReadAndCreate) {
    // The file is created first, so on disk a refusal has to come from the flags and not from a
    // missing file.
    const std::string path = diskPath("flags");
    { std::ofstream(path) << "x"; }
    // O_WRONLY, O_APPEND, O_EXCL, an unknown high bit, and create without
    // read-write access.
    for (int32_t flags : {0x8001, 0x8008, 0x8702, 0x18000, 0x8100, 0x8200, 0x8303}) {
        EXPECT_LT(krnOpen(path.c_str(), flags, KRN_MODE_WRITE), 0) << std::hex << flags;
        EXPECT_LT(krnOpen("mem:flags", flags, KRN_MODE_WRITE), 0) << std::hex << flags;
    }
    // A refused open must not leave an empty entry behind, even where the flags asked for
    // creation.
    EXPECT_FALSE(host::hasMemoryFile("mem:flags"));
    EXPECT_LT(krnOpen(nullptr, KRN_OPEN_READ, KRN_MODE_READ), 0);
}

TEST_F(HostTest, OpenReadOnlyNeedsAnExistingFile) {
    EXPECT_LT(krnOpen(diskPath("missing").c_str(), KRN_OPEN_READ, KRN_MODE_READ), 0);
    EXPECT_LT(krnOpen("mem:missing", KRN_OPEN_READ, KRN_MODE_READ), 0);
}

TEST_F(HostTest, CreatedDiskFileIsReadableAfterwardsEvenWithWriteOnlyMode) {
    const std::string path = diskPath("created");
    KrnFile f = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE);
    // 0 is a valid handle and failures are negative, so success is tested as >= 0. A test for
    // nonzero would reject the first file opened.
    ASSERT_GE(f, 0);
    ASSERT_EQ(krnWrite(f, "hello", 5), 5);
    // Read back through the same handle, as the encoder driver does.
    ASSERT_EQ(krnSeek(f, 0, KRN_SEEK_SET), 0);
    // Zero-filled and longer than the text: the five bytes read are followed by zeros, which lets
    // EXPECT_STREQ treat the buffer as a string.
    char back[8] = {};
    EXPECT_EQ(krnRead(f, back, sizeof back), 5);
    EXPECT_STREQ(back, "hello");
    krnClose(f);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode passed was write only, yet the owner must get both permission bits; otherwise the
    // file could not be opened for reading afterwards.
    EXPECT_NE(st.st_mode & S_IRUSR, 0u);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(testfiles::readFileBytes(path), bytesOf("hello"));
}

TEST_F(HostTest, CreateFlagsEmptyAnExistingFile) {
    const std::string path = diskPath("truncated");
    { std::ofstream(path) << "old contents"; }
    KrnFile f = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE);
    ASSERT_GE(f, 0);
    // Seeking to the end returns the file's length, so 0 shows that the open itself emptied the
    // file, before any write.
    EXPECT_EQ(krnSeek(f, 0, KRN_SEEK_END), 0);
    krnClose(f);
    EXPECT_TRUE(testfiles::readFileBytes(path).empty());
}

TEST_F(HostTest, ReadOnlyHandleRefusesWrites) {
    const std::string path = diskPath("ro");
    { std::ofstream(path) << "abc"; }
    host::addMemoryFile(memName("ro"), bytesOf("abc"));
    // The same checks run against a disk file and a registered memory file; both must end with
    // their three bytes untouched.
    for (const std::string& name : {path, memNames_.back()}) {
        KrnFile f = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
        ASSERT_GE(f, 0) << name;
        EXPECT_LT(krnWrite(f, "z", 1), 0) << name;
        EXPECT_LT(krnWrite(f, nullptr, 0), 0) << name;  // no truncation through it either
        krnClose(f);
    }
    EXPECT_EQ(testfiles::readFileBytes(path), bytesOf("abc"));
    EXPECT_EQ(host::memoryFile(memNames_.back()), bytesOf("abc"));
}

// Handle 0 counts as unknown only while no file is open, because numbers are given out from 0. A
// handle left open earlier in the process would turn it into a valid one.
TEST_F(HostTest, UnknownHandlesFail) {
    char b[4];
    for (KrnFile h : {0, -1, 12345678}) {
        EXPECT_LT(krnRead(h, b, 4), 0);
        EXPECT_LT(krnWrite(h, b, 4), 0);
        EXPECT_LT(krnSeek(h, 0, KRN_SEEK_SET), 0);
        krnClose(h);  // harmless, and counted as a stray close
    }
    // The three closes in the loop were deliberate, so they are accepted before the fixture is
    // torn down.
    acceptStrayCloses();
}

// ---- Operations on disk and in-memory files alike -------------------------

enum class Backend { Disk, Memory };

// Runs each test body once per backend. Bodies take their names from name() and look at results
// through contents(), so they need no branch on the backend themselves.
class FileOps : public HostTest, public ::testing::WithParamInterface<Backend> {
protected:
    std::string name(const std::string& stem) {
        return GetParam() == Backend::Disk ? diskPath(stem) : memName(stem);
    }
    // Reads the file without going through a krn handle, so a mistake in krnRead or krnSeek cannot
    // hide a wrong write. The tests close their handle before calling it.
    std::vector<uint8_t> contents(const std::string& n) {
        return GetParam() == Backend::Disk ? testfiles::readFileBytes(n) : host::memoryFile(n);
    }
    // Despite the write mode the handle can also read, which the seek test relies on. A file
    // already under that name is emptied.
    KrnFile create(const std::string& n) { return krnOpen(n.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE); }
};

// Ten bytes are written, then the position moves 10, 3, 5, 2 and 8 as each seek is applied to the
// result of the one before. Changing one step shifts the relative seeks after it.
TEST_P(FileOps, SeekOriginsReturnTheNewPosition) {
    const std::string n = name("seek");
    KrnFile f = create(n);
    ASSERT_GE(f, 0);
    ASSERT_EQ(krnWrite(f, "0123456789", 10), 10);
    EXPECT_EQ(krnSeek(f, 0, KRN_SEEK_CUR), 10);
    EXPECT_EQ(krnSeek(f, 3, KRN_SEEK_SET), 3);
    EXPECT_EQ(krnSeek(f, 2, KRN_SEEK_CUR), 5);
    EXPECT_EQ(krnSeek(f, -3, KRN_SEEK_CUR), 2);
    // 10 - 2 = 8, so the next read returns "89" and leaves the position at 10, the value the last
    // seek expects.
    EXPECT_EQ(krnSeek(f, -2, KRN_SEEK_END), 8);
    char two[2];
    EXPECT_EQ(krnRead(f, two, 2), 2);
    EXPECT_EQ(std::memcmp(two, "89", 2), 0);
    // The end of the file is reported as 0 bytes, distinct from the negative result of a bad
    // handle.
    EXPECT_EQ(krnRead(f, two, 2), 0);  // at the end
    // 10 - 11 = -1, one byte before the start.
    EXPECT_LT(krnSeek(f, -11, KRN_SEEK_END), 0);  // before the start
    EXPECT_LT(krnSeek(f, 0, 3), 0);               // no such origin
    EXPECT_EQ(krnSeek(f, 0, KRN_SEEK_CUR), 10);   // failed seeks leave the position
    krnClose(f);
}

TEST_P(FileOps, WriteOfZeroBytesEndsTheFileAtThePosition) {
    const std::string n = name("trunc");
    KrnFile f = create(n);
    ASSERT_GE(f, 0);
    ASSERT_EQ(krnWrite(f, "0123456789", 10), 10);
    ASSERT_EQ(krnSeek(f, 4, KRN_SEEK_SET), 4);
    // A write of zero bytes is the truncate operation, not a no-op, and its buffer may be null. At
    // position 4 it drops "456789".
    EXPECT_EQ(krnWrite(f, nullptr, 0), 0);
    // The new length is visible through the same handle, without closing it first.
    EXPECT_EQ(krnSeek(f, 0, KRN_SEEK_END), 4);
    krnClose(f);
    EXPECT_EQ(contents(n), bytesOf("0123"));
}

TEST_P(FileOps, WriteBeyondTheEndFillsTheGapWithZeros) {
    const std::string n = name("gap");
    KrnFile f = create(n);
    ASSERT_GE(f, 0);
    ASSERT_EQ(krnWrite(f, "ab", 2), 2);
    // Seeking past the end is allowed and returns the position asked for, 5, though the file has
    // only 2 bytes. The write that follows makes it 7 long, with zeros at offsets 2 to 4.
    ASSERT_EQ(krnSeek(f, 5, KRN_SEEK_SET), 5);
    ASSERT_EQ(krnWrite(f, "cd", 2), 2);
    krnClose(f);
    EXPECT_EQ(contents(n), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 'c', 'd'}));
}

TEST_P(FileOps, OverwriteInTheMiddleKeepsTheRest) {
    const std::string n = name("middle");
    KrnFile f = create(n);
    ASSERT_GE(f, 0);
    ASSERT_EQ(krnWrite(f, "0123456789", 10), 10);
    ASSERT_EQ(krnSeek(f, 2, KRN_SEEK_SET), 2);
    ASSERT_EQ(krnWrite(f, "xy", 2), 2);
    // The write advanced the position from 2 to 4 and neither shortened the file nor moved to its
    // end.
    EXPECT_EQ(krnSeek(f, 0, KRN_SEEK_CUR), 4);
    krnClose(f);
    EXPECT_EQ(contents(n), bytesOf("01xy456789"));
}

// Expects exact numbers, so no other handle may be open when the test starts.
TEST_P(FileOps, HandlesAreTheLowestFreeNumbersFromZero) {
    const std::string n = name("handles");
    KrnFile w = create(n);
    ASSERT_EQ(w, 0);  // the first file opened gets 0, as a descriptor-style kernel gives
    ASSERT_EQ(krnWrite(w, "x", 1), 1);
    std::vector<KrnFile> open;
    // The writer keeps handle 0, so the twenty readers get 1 to 20 and 21 handles are open in all.
    for (int i = 0; i < 20; ++i) {
        KrnFile h = krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
        ASSERT_EQ(h, i + 1);
        open.push_back(h);
    }
    EXPECT_EQ(host::openHandles(), 21u);
    // A closed handle is the next one handed out again.
    krnClose(open[4]);
    // open[4] is handle 5. The reopened file gets that same number, so the entry in the vector is
    // valid again and the closing loop below releases it.
    EXPECT_EQ(krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ), open[4]);
    krnClose(w);
    // Closing the writer freed 0, which is now the lowest free number although this open is for
    // reading. It is not in the vector, hence the separate krnClose(0).
    EXPECT_EQ(krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ), 0);
    for (KrnFile h : open) krnClose(h);
    krnClose(0);
    EXPECT_EQ(host::openHandles(), 0u);
}

TEST_P(FileOps, ClosingAHandleThatIsNotOpenIsCounted) {
    // Counts are compared with this starting value, so stray closes made by earlier tests do not
    // matter.
    const std::size_t before = host::strayCloses();
    KrnFile w = create(name("stray"));
    ASSERT_GE(w, 0);
    krnClose(w);
    EXPECT_EQ(host::strayCloses(), before);
    krnClose(w);   // twice
    krnClose(-1);  // a failed open's handle
    EXPECT_EQ(host::strayCloses(), before + 2);
    acceptStrayCloses();
}

TEST_P(FileOps, ReadCapLimitsEveryRead) {
    const std::string n = name("readcap");
    KrnFile w = create(n);
    ASSERT_GE(w, 0);
    ASSERT_EQ(krnWrite(w, "0123456789", 10), 10);
    krnClose(w);
    // The cap belongs to the host and applies to reads on handles opened later too. It limits each
    // call and does not add up across calls.
    host::setReadCap(3);
    KrnFile f = krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
    ASSERT_GE(f, 0);
    char b[10];
    // The four reads return 3, 2, 3 and 2 bytes: capped, smaller than the cap, capped again, and
    // cut by the end of the file. Together they make up the 10 bytes, so a short read loses
    // nothing.
    EXPECT_EQ(krnRead(f, b, 10), 3);
    EXPECT_EQ(krnRead(f, b + 3, 2), 2);
    EXPECT_EQ(krnRead(f, b + 5, 10), 3);
    EXPECT_EQ(krnRead(f, b + 8, 10), 2);
    EXPECT_EQ(std::memcmp(b, "0123456789", 10), 0);
    // 0 means no cap; the full 10 bytes then arrive in one call.
    host::setReadCap(0);
    ASSERT_EQ(krnSeek(f, 0, KRN_SEEK_SET), 0);
    EXPECT_EQ(krnRead(f, b, 10), 10);
    krnClose(f);
}

TEST_P(FileOps, WriteLimitMakesWritesShortLikeAFullDisk) {
    const std::string n = name("full");
    KrnFile f = create(n);
    ASSERT_GE(f, 0);
    // Unlike the read cap this is a budget shared by successive writes: 6 bytes allow 4, then 2 of
    // the next 4, then none.
    host::setWriteLimit(6);
    EXPECT_EQ(krnWrite(f, "abcd", 4), 4);
    EXPECT_EQ(krnWrite(f, "efgh", 4), 2);
    EXPECT_EQ(krnWrite(f, "ijkl", 4), 0);
    // -1 lifts the limit. The position moved only by the bytes really written, so "mn" lands
    // directly after "abcdef".
    host::setWriteLimit(-1);
    EXPECT_EQ(krnWrite(f, "mn", 2), 2);
    krnClose(f);
    EXPECT_EQ(contents(n), bytesOf("abcdefmn"));
}

INSTANTIATE_TEST_SUITE_P(Backends, FileOps, ::testing::Values(Backend::Disk, Backend::Memory),
                         [](const auto& info) { return info.param == Backend::Disk ? "Disk" : "Memory"; });

// ---- In-memory files -------------------------------------------------------

TEST_F(HostTest, RegisteredMemoryFileIsReadOnly) {
    const std::string n = memName("registered");
    host::addMemoryFile(n, bytesOf("data"));
    // A file put in with addMemoryFile cannot be opened for creation, unlike one that was itself
    // created through krnOpen. The refusal must also leave its contents alone.
    EXPECT_LT(krnOpen(n.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE), 0);
    EXPECT_EQ(host::memoryFile(n), bytesOf("data"));
    KrnFile f = krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
    ASSERT_GE(f, 0);
    char b[8];
    EXPECT_EQ(krnRead(f, b, 8), 4);
    krnClose(f);
}

TEST_F(HostTest, CreatingAMemoryFileEmptiesAnEarlierWritableOne) {
    const std::string n = memName("recreate");
    KrnFile f = krnOpen(n.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE);
    ASSERT_GE(f, 0);
    ASSERT_EQ(krnWrite(f, "first", 5), 5);
    krnClose(f);
    // A created memory file outlives its handle; it goes only when its name is removed.
    ASSERT_TRUE(host::hasMemoryFile(n));
    f = krnOpen(n.c_str(), KRN_OPEN_CREATE, KRN_MODE_WRITE);
    ASSERT_GE(f, 0);
    // Checked while the new handle is open and before any write, so it is the open that discards
    // "first".
    EXPECT_TRUE(host::memoryFile(n).empty());
    krnClose(f);
}

TEST_F(HostTest, RemovedMemoryFileStaysReadableThroughAnOpenHandle) {
    const std::string n = memName("removed");
    host::addMemoryFile(n, bytesOf("keep"));
    KrnFile f = krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
    ASSERT_GE(f, 0);
    // Removal takes away the name only. New opens fail, while the handle opened before keeps the
    // data readable until it is closed, much like unlink on a POSIX file.
    host::removeMemoryFile(n);
    EXPECT_FALSE(host::hasMemoryFile(n));
    EXPECT_LT(krnOpen(n.c_str(), KRN_OPEN_READ, KRN_MODE_READ), 0);
    char b[4];
    EXPECT_EQ(krnRead(f, b, 4), 4);
    EXPECT_EQ(std::memcmp(b, "keep", 4), 0);
    krnClose(f);
}

// ---- Memory account ----------------------------------------------------------

TEST_F(HostTest, AccountTracksLiveBlocksBytesAndPeak) {
    // Blocks may already be live when the test starts, so live and peak figures are compared
    // relative to this snapshot. The allocation count is compared as an absolute 2 and needs the
    // reset that follows.
    const host::Account before = host::account();
    host::resetAccountCounters();
    void* a = krnAlloc(100);
    void* b = krnAlloc(50);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    host::Account now = host::account();
    EXPECT_EQ(now.liveBlocks, before.liveBlocks + 2);
    EXPECT_EQ(now.liveBytes, before.liveBytes + 150);
    EXPECT_EQ(now.peakBytes, before.liveBytes + 150);
    EXPECT_EQ(now.allocations, 2u);
    krnFree(a);
    void* c = krnAlloc(20);
    now = host::account();
    // 150 - 100 + 20 = 70 bytes are live, while the peak keeps the earlier 150.
    EXPECT_EQ(now.liveBytes, before.liveBytes + 70);
    EXPECT_EQ(now.peakBytes, before.liveBytes + 150);  // the peak stays
    host::resetPeak();
    // Resetting the peak brings it down to what is live now, not to zero.
    EXPECT_EQ(host::account().peakBytes, before.liveBytes + 70);
    krnFree(b);
    krnFree(c);
    // Freeing null must be accepted and leave the account unchanged.
    krnFree(nullptr);
    EXPECT_EQ(host::account().liveBytes, before.liveBytes);
}

TEST_F(HostTest, BlocksAreWritableToTheirFullSizeAndZeroSizeBlocksAreDistinct) {
    uint8_t* a = static_cast<uint8_t*>(krnAlloc(4096));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0x5A, 4096);  // the sanitizer build checks the bounds
    // Null is how a failed allocation shows, so a block of size 0 needs a real address, and one of
    // its own, to be freed separately.
    void* z1 = krnAlloc(0);
    void* z2 = krnAlloc(0);
    ASSERT_NE(z1, nullptr);
    ASSERT_NE(z2, nullptr);
    EXPECT_NE(z1, z2);
    krnFree(a);
    krnFree(z1);
    krnFree(z2);
}

TEST_F(HostTest, NthAllocationFailsOnlyOnce) {
    // Counts allocations from this call on: the third one returns null, and the fault is then used
    // up, so the fourth succeeds. c is null and needs no free.
    host::failAllocation(3);
    void* a = krnAlloc(8);
    void* b = krnAlloc(8);
    void* c = krnAlloc(8);
    void* d = krnAlloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    krnFree(a);
    krnFree(b);
    krnFree(d);
}

TEST_F(HostTest, AllocationCapBoundsLiveBytes) {
    // The cap is on all live bytes, so it is set 1000 above what is already in use.
    host::setAllocationCap(host::account().liveBytes + 1000);
    void* a = krnAlloc(600);
    ASSERT_NE(a, nullptr);
    // 600 + 401 = 1001 is one byte over and refused. The next request, 600 + 400 = 1000, meets the
    // cap exactly and succeeds, which also shows that the refused block was not charged.
    EXPECT_EQ(krnAlloc(401), nullptr);
    void* b = krnAlloc(400);
    EXPECT_NE(b, nullptr);
    krnFree(a);
    // Freeing the 600 bytes makes room again: 400 + 600 is once more exactly 1000.
    void* c = krnAlloc(600);
    EXPECT_NE(c, nullptr);
    // Added in 32 bits, this size would wrap to one less than the live bytes and slip under the
    // cap, so the sum has to be made in a wider type or compared another way.
    EXPECT_EQ(krnAlloc(0xFFFFFFFFu), nullptr);
    krnFree(b);
    krnFree(c);
    host::resetFaults();
    EXPECT_EQ(krnAlloc(0xFFFFFFFFu), nullptr);  // above the default cap
}

TEST_F(HostTest, FreeingAForeignBlockStopsTheProcess) {
    int local = 0;
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so the account of this process is not disturbed.
    EXPECT_DEATH(krnFree(&local), "not a live block");
}

// ---- Palettes --------------------------------------------------------------

TEST_F(HostTest, DefaultPalettes) {
    // Entries are four bytes each with the last one 0. One bit per pixel has white at index 0 and
    // black at index 1, the reverse of the deeper palettes, which rise from black to white.
    const host::Palette one = host::defaultPalette(1);
    EXPECT_EQ(one.count, 2u);
    EXPECT_EQ(one.entries, (std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 0, 0}));
    for (uint32_t bpp : {2u, 4u, 8u}) {
        const host::Palette p = host::defaultPalette(bpp);
        ASSERT_EQ(p.count, 1u << bpp);
        ASSERT_EQ(p.entries.size(), 4u * p.count);
        EXPECT_EQ(p.entries[0], 0);
        EXPECT_EQ(p.entries[4 * (p.count - 1)], 255);
        for (uint32_t i = 0; i < p.count; ++i) {
            const uint8_t* e = &p.entries[4 * i];
            EXPECT_EQ(e[0], e[1]);
            EXPECT_EQ(e[1], e[2]);
            EXPECT_EQ(e[3], 0);
            // Entry 0 has no predecessor to compare with. Strict growth over the others also rules
            // out two indexes sharing one grey.
            if (i) {
                EXPECT_GT(e[0], p.entries[4 * (i - 1)]) << bpp << " bits, entry " << i;
            }
        }
    }
    // Two bits give four greys in steps of 255 / 3 = 85, and byte 4 is the first byte of entry 1.
    EXPECT_EQ(host::defaultPalette(2).entries[4], 85);
    // Depths above 8 bits have no palette, reported as a count of 0.
    EXPECT_EQ(host::defaultPalette(16).count, 0u);
}

TEST_F(HostTest, KernelDefaultPaletteHandleIsStablePerDepth) {
    KrnPalette p4 = krnDefaultPalette(4);
    // Asking twice for one depth must give the same handle, so callers can compare handles;
    // another depth gets a different one.
    EXPECT_EQ(krnDefaultPalette(4), p4);
    EXPECT_NE(krnDefaultPalette(8), p4);
    const host::Palette* p = host::palette(p4);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isDefault);
    EXPECT_EQ(p->bitsPerPixel, 4u);
    EXPECT_EQ(p->entries, host::defaultPalette(4).entries);
}

TEST_F(HostTest, CreatedPaletteIsACopy) {
    uint8_t entries[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KrnPalette h = krnCreatePalette(entries, 2);
    ASSERT_NE(h, nullptr);
    // Changing the caller's array after the call shows whether the palette kept its own copy: its
    // first byte must still be 1.
    entries[0] = 99;
    const host::Palette* p = host::palette(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 2u);
    EXPECT_FALSE(p->isDefault);
    EXPECT_EQ(p->entries, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_NE(krnCreatePalette(entries, 2), h);
    // Drops the palettes made with krnCreatePalette, after which their handles look up as null.
    // Default palettes can still be looked up.
    host::releasePalettes();
    EXPECT_EQ(host::palette(h), nullptr);
    EXPECT_NE(host::palette(krnDefaultPalette(4)), nullptr);
    EXPECT_EQ(host::palette(nullptr), nullptr);
}

TEST_F(HostTest, PrepareBitmapIsCounted) {
    const std::size_t before = host::prepareBitmapCalls();
    BitmapRecord bitmap{};
    krnPrepareBitmap(0, &bitmap, 0);
    EXPECT_EQ(host::prepareBitmapCalls(), before + 1);
}

// ---- PNM -------------------------------------------------------------------

host::Image patterned(uint32_t w, uint32_t h, uint32_t bpp) {
    host::Image image = host::makeImage(w, h, bpp);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 37 + 11);
    if (bpp == 1 && w % 8) {  // the padding bits after the last pixel are 0
        // For width 10 two pixels fall in the last byte: 0xFF << 6 keeps 0xC0 and clears the other
        // six bits. The round trip compares whole buffers, so padding must have one fixed value.
        const uint8_t mask = uint8_t(0xFF << (8 - w % 8));
        for (uint32_t y = 0; y < h; ++y) image.row(y)[image.rowBytes() - 1] &= mask;
    }
    return image;
}

// One depth and the PNM kind it must be written as: P4 holds bits, P5 grey samples, P6 RGB
// triples.
struct PnmCase {
    uint32_t bpp;
    const char* magic;
};

class PnmRoundTrip : public HostTest, public ::testing::WithParamInterface<PnmCase> {};

TEST_P(PnmRoundTrip, WriteThenReadGivesTheSameImage) {
    const PnmCase c = GetParam();
    const host::Image image = patterned(10, 3, c.bpp);
    const std::string path = diskPath("round.pnm");
    std::string error;
    ASSERT_TRUE(host::writePnm(path, image, &error)) << error;
    const std::vector<uint8_t> bytes = testfiles::readFileBytes(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), c.magic);
    host::Image back;
    ASSERT_TRUE(host::readPnm(path, &back, &error)) << error;
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_EQ(back.bitsPerPixel, image.bitsPerPixel);
    EXPECT_EQ(back.pixels, image.pixels);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PnmRoundTrip,
                         ::testing::Values(PnmCase{1, "P4"}, PnmCase{8, "P5"}, PnmCase{16, "P5"},
                                           PnmCase{24, "P6"}),
                         [](const auto& info) { return "Bits" + std::to_string(info.param.bpp); });

TEST_F(HostTest, PnmOfFourBitsIsWrittenAsSamplesWithMaxval15) {
    host::Image image = host::makeImage(3, 1, 4);
    // Two pixels share a byte, the first in the high half, so three pixels take two bytes and the
    // low half of 0xA0 is padding.
    image.pixels = {0x1F, 0xA0};  // pixels 1, 15, 10
    const std::string name = memName("four.pgm");
    std::string error;
    ASSERT_TRUE(host::writePnm(name, image, &error)) << error;
    EXPECT_EQ(host::memoryFile(name), bytesOf(std::string("P5\n3 1\n15\n") + "\x01\x0F\x0A"));
    host::Image back;
    ASSERT_TRUE(host::readPnm(name, &back, &error)) << error;
    // The depth does not survive: samples come back as 8 bits. Their values are not stretched to
    // the new range, so 15 stays 15.
    EXPECT_EQ(back.bitsPerPixel, 8u);
    EXPECT_EQ(back.pixels, (std::vector<uint8_t>{1, 15, 10}));
}

TEST_F(HostTest, PnmOfTwelveBitsIsWrittenAsTwoByteSamples) {
    host::Image image = host::makeImage(2, 1, 12);
    // Two 12-bit pixels are packed without a gap into three bytes, 0xAB, 0xC1 and 0x23; the middle
    // one holds the end of the first pixel and the start of the second.
    image.pixels = {0xABC >> 4, ((0xABC & 0xF) << 4) | 0x1, 0x23};  // pixels 0xABC, 0x123
    const std::string name = memName("twelve.pgm");
    std::string error;
    ASSERT_TRUE(host::writePnm(name, image, &error)) << error;
    // Maxval is 2^12 - 1 = 4095. A maxval above 255 means two bytes per sample, high byte first,
    // so 0xABC becomes 0A BC.
    EXPECT_EQ(host::memoryFile(name), bytesOf(std::string("P5\n2 1\n4095\n") + "\x0A\xBC\x01\x23"));
}

TEST_F(HostTest, PnmHeaderWithCommentsIsRead) {
    host::Image image;
    std::string error;
    // One comment follows the magic on its line, one has its own line, and the maxval shares a
    // line with the size. Exactly one whitespace byte separates it from the samples, 7 and 8.
    ASSERT_TRUE(host::readPnmBytes(bytesOf("P5 # grey\n# more\n2 1 255\n\x07\x08"), &image, &error)) << error;
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{7, 8}));
}

TEST_F(HostTest, MalformedPnmIsRefusedWithAReason) {
    // Among these are empty input, the text variant P3, a zero width, a header that ends before
    // the height and one with a letter stuck to it. The P6 entry has all six bytes that one pixel
    // of two-byte samples needs, so its length is not the reason for refusal.
    const std::vector<std::string> bad = {
        "",  "P3\n1 1\n255\n0 0 0\n", "P5\n2 1\n255\n\x01",  // short raster
        "P5\n0 1\n255\n",             "P5\n1 1\n0\n\x00",    "P5\n1 1\n70000\n\x00\x00",
        "P6\n1 1\n65535\n012345",     "P4\n8",               "P4\n8 1x\xFF",
    };
    for (const std::string& text : bad) {
        // Declared inside the loop, so a reason left from the previous text cannot satisfy the
        // check for a non-empty error.
        host::Image image;
        std::string error;
        EXPECT_FALSE(host::readPnmBytes(bytesOf(text), &image, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string error;
    host::Image image;
    EXPECT_FALSE(host::readPnm(diskPath("absent.pnm"), &image, &error));
    // Images of 32 bits per pixel have no PNM form here, so writing one fails.
    EXPECT_FALSE(host::writePnm(diskPath("x.pnm"), host::makeImage(2, 2, 32), &error));
}

TEST_F(HostTest, CorpusImagesReadWithTheirManifestSizes) {
    const host::Image image = testfiles::fixtureImage("corpus/mb-grey8-camera_512.pgm");
    EXPECT_EQ(image.width, 512u);
    EXPECT_EQ(image.height, 512u);
    EXPECT_EQ(image.bitsPerPixel, 8u);
}

// ---- Messages ----------------------------------------------------------------

TEST_F(HostTest, EveryStatusHasItsOwnMessage) {
    const int32_t codes[] = {FLT_SUCCESS, FLT_ERR_NOMEM, FLT_ERR_WRITE,  FLT_ERR_READ,   FLT_ERR_NO_FILENAME,
                             FLT_ERR_FORMAT, FLT_ERR_OPEN, FLT_ERR_PARAM, FLT_ERR_CREATE, FLT_ERR_DATA};
    // insert() reports false for a text already in the set, which is how two codes sharing a
    // message are found.
    std::set<std::string> messages;
    for (int32_t c : codes) {
        const std::string m = host::statusMessage(c);
        EXPECT_FALSE(m.empty());
        // "unknown" marks the fallback text, so a listed code must not fall through to it.
        EXPECT_EQ(m.find("unknown"), std::string::npos) << c;
        EXPECT_TRUE(messages.insert(m).second) << c << ": " << m;
    }
    EXPECT_EQ(host::statusMessage(FLT_ERR_FORMAT), "not a JBIG file this module accepts");
    // A code without a message of its own must still show its number, or a failure could not be
    // traced.
    EXPECT_NE(host::statusMessage(-42).find("-42"), std::string::npos);
}

}  // namespace

// ---- Saving through fltSave --------------------------------------------------

namespace save_tests {

// The pattern changes by byte, not by pixel: at y = 0, byte 0 gives 0 & 0xF0 = 0 and thus 0x33,
// byte 3 gives 21 & 0xF0 = 0x10 and thus 0xCC. Unused bits at the end of one-bit rows are cleared;
// width 70 keeps six bits with mask 0xFC.
host::Image checkerboard(uint32_t w, uint32_t h, uint32_t bpp) {
    host::Image image = host::makeImage(w, h, bpp);
    for (uint32_t y = 0; y < h; ++y)
        for (std::size_t i = 0; i < image.rowBytes(); ++i) image.row(y)[i] = uint8_t((y * 31 + i * 7) & 0xF0 ? 0xCC : 0x33);
    if (bpp == 1 && w % 8)
        for (uint32_t y = 0; y < h; ++y) image.row(y)[image.rowBytes() - 1] &= uint8_t(0xFF << (8 - w % 8));
    return image;
}

// Reads four bytes, most significant first, without a bounds check. The caller must make sure that
// at + 3 lies inside the vector.
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// This and the later namespaces reuse the one HostTest fixture. GoogleTest requires tests of one
// suite name to share a single fixture class, so a second HostTest must not be declared here.
TEST_F(HostTest, SaveWritesAFileThroughTheCallbacks) {
    const host::Image image = checkerboard(70, 48, 1);
    std::vector<uint8_t> bytes;
    const host::SaveResult r = host::saveBytes(image, &bytes);
    ASSERT_EQ(r.status, FLT_SUCCESS) << host::statusMessage(r.status);
    EXPECT_EQ(r.beginSaveCalls, 1u);
    EXPECT_EQ(r.endSaveCalls, 1u);
    EXPECT_EQ(r.badCallbackArgs, 0u);
    // A set, because what counts is that each of the 48 lines was asked for, not how often or in
    // which order.
    std::set<uint32_t> fetched(r.fetchedLines.begin(), r.fetchedLines.end());
    EXPECT_EQ(fetched.size(), 48u);
    // 20 bytes of header, 18 of palette segment and 2 at the end. The fatal check comes before the
    // indexing below, which reads up to byte 37.
    ASSERT_GE(bytes.size(), 20u + 18u + 2u);
    EXPECT_EQ(bytes[2], 1);                    // P
    EXPECT_EQ(be32(bytes, 4), 70u);            // XD
    EXPECT_EQ(be32(bytes, 8), 48u);            // YD
    EXPECT_EQ(bytes[20], 0xFF);                // palette segment
    EXPECT_EQ(bytes[21], 0x07);
    // The two palette entries, eight bytes, close the segment: 30 to 37, with 38 = 20 + 18 the
    // first byte after it.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 30, bytes.begin() + 38), host::defaultPalette(1).entries);
    EXPECT_EQ(r.paletteWritten, host::defaultPalette(1).entries);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes[bytes.size() - 1], 0x02);
}

TEST_F(HostTest, SaveWithPrepareFlagCallsPrepareBitmap) {
    const std::size_t before = host::prepareBitmapCalls();
    host::SaveOptions options;
    options.prepareFlag = 1;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(host::saveBytes(checkerboard(16, 16, 1), &bytes, options).status, FLT_SUCCESS);
    EXPECT_EQ(host::prepareBitmapCalls(), before + 1);
}

TEST_F(HostTest, SaveFaultsComeBackAsStatusesAndReleaseEverything) {
    const host::Image image = checkerboard(40, 30, 1);
    {
        host::SaveOptions o;
        // An arbitrary code that must come back unchanged. endSave is still called once after a
        // failed beginSave, and no output file may be left.
        o.beginSaveStatus = -77;
        const host::SaveResult r = host::save(memName("begin-fails"), image, o);
        EXPECT_EQ(r.status, -77);
        EXPECT_EQ(r.endSaveCalls, 1u);
        EXPECT_FALSE(host::hasMemoryFile(memNames_.back()));
    }
    {
        host::SaveOptions o;
        o.failFetchAt = 5;
        o.fetchStatus = 0;
        const host::SaveResult r = host::save(memName("fetch-fails"), image, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.endSaveCalls, 1u);
        ASSERT_FALSE(r.fetchedLines.empty());
        EXPECT_EQ(r.fetchedLines.back(), 5u);
    }
    {
        // 25 bytes cover the 20-byte header but not the 38 that header and palette segment need,
        // so a write near the start of the file comes up short.
        host::setWriteLimit(25);
        const host::SaveResult r = host::save(memName("disk-full"), image);
        host::setWriteLimit(-1);
        EXPECT_EQ(r.status, FLT_ERR_WRITE);
        EXPECT_EQ(r.endSaveCalls, 1u);
    }
    // Checked here as well as at the end of the test, directly after the three failed saves.
    testsupport::expectNothingHeld();
}

}  // namespace save_tests

// ---- Loading through fltLoad -------------------------------------------------

namespace load_tests {

using save_tests::checkerboard;

// The seed fixes the image, so failures can be repeated. Bytes come from bits 16 to 23 of the
// state, since the low bits of such a generator repeat after short periods. Padding is cleared
// because images are compared by whole buffer: 37 pixels of 2 bits are 74 bits, so the last byte
// keeps only its top two.
host::Image noise(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    host::Image image = host::makeImage(w, h, bpp);
    uint32_t x = seed;
    for (uint8_t& b : image.pixels) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    if ((std::size_t(w) * bpp) % 8)  // clear the padding after each row's last pixel
        for (uint32_t y = 0; y < h; ++y)
            image.row(y)[image.rowBytes() - 1] &= uint8_t(0xFF << (8 - (std::size_t(w) * bpp) % 8));
    return image;
}

void expectSameImage(const host::Image& got, const host::Image& want) {
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.bitsPerPixel, want.bitsPerPixel);
    // Compared inside EXPECT_TRUE so that a mismatch prints a short message and not two complete
    // pixel buffers.
    EXPECT_TRUE(got.pixels == want.pixels) << "pixels differ";
}

class RoundTrip : public HostTest, public ::testing::WithParamInterface<uint32_t> {};

// The parameter is the bits per pixel and also seeds the noise. A width of 37 makes rows end
// inside a byte at 1, 2, 4 and 12 bits, so the padding is exercised too.
TEST_P(RoundTrip, SaveThenLoadGivesTheImageAndPaletteBack) {
    const uint32_t bpp = GetParam();
    host::Image image = noise(37, 29, bpp, bpp);
    if (bpp <= 8) {
        image.palette.resize(4u << bpp);
        // Fills the fourth byte of the entries as well, so the complete palette has to survive and
        // not just its colours.
        for (std::size_t i = 0; i < image.palette.size(); ++i) image.palette[i] = uint8_t(i * 13 + 1);
        image.flagByte = 0x5A;
    }
    std::vector<uint8_t> bytes;
    const host::SaveResult s = host::saveBytes(image, &bytes);
    ASSERT_EQ(s.status, FLT_SUCCESS) << host::statusMessage(s.status);
    const host::LoadResult r = host::loadBytes(bytes);
    ASSERT_EQ(r.status, FLT_SUCCESS) << host::statusMessage(r.status);
    EXPECT_EQ(r.badCallbackArgs, 0u);
    ASSERT_EQ(r.images.size(), 1u);
    expectSameImage(r.images[0], image);
    EXPECT_EQ(r.passes[0], PASS_FINAL);
    EXPECT_EQ(r.lines.size(), 29u);
    EXPECT_EQ(r.prepareFlag, 0u);
    if (bpp <= 8) {
        EXPECT_EQ(r.paletteCount, 1u << bpp);
        EXPECT_EQ(r.flagByte, 0x5Au);
        EXPECT_EQ(r.images[0].palette, image.palette);
    } else {
        // Without a palette in the file there is nothing to carry the flag byte, and it is
        // reported as 0.
        EXPECT_EQ(r.flagByte, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, RoundTrip, ::testing::Values(1u, 2u, 4u, 8u, 12u, 16u, 24u),
                         [](const auto& info) { return "Bits" + std::to_string(info.param); });

// Three layers of a 50 by 45 image are delivered smallest first. Each halving rounds up: 45 gives
// 23 and then 12, 50 gives 25 and then 13. The file counts the layers above the lowest, hence 2
// for three layers.
TEST_F(HostTest, ProgressiveLoadDeliversEveryLayerWithItsOwnGeometry) {
    const host::Image image = noise(50, 45, 1, 7);
    host::SaveOptions so;
    so.layerCount = 3;
    so.targetSize = {50, 45};
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(image, &bytes, so).status, FLT_SUCCESS);
    ASSERT_EQ(bytes[1], 2);  // D

    host::LoadOptions lo;
    // -1 asks for the layers one after another instead of a single image.
    lo.layerLimit = -1;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    lo.onImage = [&](const host::Image& im, uint32_t) { seen.emplace_back(im.width, im.height); };
    const host::LoadResult r = host::loadBytes(bytes, lo);
    ASSERT_EQ(r.status, FLT_SUCCESS) << host::statusMessage(r.status);
    ASSERT_EQ(r.images.size(), 3u);
    EXPECT_EQ(r.passes, (std::vector<uint32_t>{PASS_LOWEST, PASS_HIGHER, PASS_FINAL_OF_SEVERAL}));
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{13, 12}, {25, 23}, {50, 45}}));
    expectSameImage(r.images[2], image);
    // First and last lines are flagged within each image's own height.
    std::size_t at = 0;
    // r.lines holds the lines of the images back to back, so at is the start of the current one:
    // 0, then 12, then 35, ending at 12 + 23 + 45 = 80. Line indexes restart with each image.
    for (const auto& [w, h] : seen) {
        (void)w;
        EXPECT_EQ(r.lines[at].flags & LINE_FIRST, LINE_FIRST);
        EXPECT_EQ(r.lines[at + h - 1].flags & LINE_LAST, LINE_LAST);
        EXPECT_EQ(r.lines[at + h - 1].index, h - 1);
        at += h;
    }
    EXPECT_EQ(at, r.lines.size());
}

// The file holds 16x10, 32x20 and 64x40. The request fits the lowest exactly, and because it is
// the only image delivered it is marked PASS_FINAL, not PASS_LOWEST.
TEST_F(HostTest, WantedHeightSelectsALowerLayer) {
    host::SaveOptions so;
    so.layerCount = 3;
    so.targetSize = {64, 40};
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(noise(64, 40, 1, 3), &bytes, so).status, FLT_SUCCESS);
    host::LoadOptions lo;
    lo.wantedWidth = 16;
    lo.wantedHeight = 10;
    const host::LoadResult r = host::loadBytes(bytes, lo);
    ASSERT_EQ(r.status, FLT_SUCCESS) << host::statusMessage(r.status);
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0].width, 16u);
    EXPECT_EQ(r.images[0].height, 10u);
    EXPECT_EQ(r.passes[0], PASS_FINAL);
}

TEST_F(HostTest, LineCallbackStatusStopsTheLoad) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(noise(30, 40, 1, 5), &bytes).status, FLT_SUCCESS);
    for (int32_t stop : {0, -3}) {
        host::LoadOptions lo;
        lo.stopAtLine = 6;
        lo.stopStatus = stop;
        const host::LoadResult r = host::loadBytes(bytes, lo);
        // A callback that stops with 0 ends the load as a success; a negative status is handed
        // back to the caller.
        EXPECT_EQ(r.status, stop == 0 ? FLT_SUCCESS : stop);
        ASSERT_EQ(r.lines.size(), 7u) << stop;
        EXPECT_EQ(r.lines.back().index, 6u);
        ASSERT_EQ(r.images.size(), 1u);  // kept partial
        EXPECT_EQ(r.images[0].height, 7u);
    }
}

TEST_F(HostTest, TruncatedFileKeepsThePartialImage) {
    const host::Image image = noise(40, 60, 1, 9);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(image, &bytes).status, FLT_SUCCESS);
    // Half the file keeps the header and palette but cuts the coded lines. The load still reports
    // success, so a caller sees the loss only by the smaller height.
    bytes.resize(bytes.size() / 2);
    const host::LoadResult r = host::loadBytes(bytes);
    EXPECT_EQ(r.status, FLT_SUCCESS);
    ASSERT_EQ(r.images.size(), 1u);
    const host::Image& part = r.images[0];
    EXPECT_EQ(part.width, 40u);
    EXPECT_GT(part.height, 0u);
    EXPECT_LT(part.height, 60u);
    EXPECT_EQ(part.height, r.lines.size());
    // Compares only as many bytes as the partial image has. Rows are stored from the top, so the
    // delivered ones must match the start of the original buffer.
    EXPECT_TRUE(std::equal(part.pixels.begin(), part.pixels.end(), image.pixels.begin()));
}

TEST_F(HostTest, LoadOfMissingOrForeignFilesFailsCleanly) {
    EXPECT_EQ(host::load("mem:absent").status, FLT_ERR_OPEN);
    // Three bytes are fewer than the 20-byte header and give a read error. Forty zero bytes are
    // long enough to read but are no valid header, so they give a format error.
    EXPECT_EQ(host::loadBytes({1, 2, 3}).status, FLT_ERR_READ);
    EXPECT_EQ(host::loadBytes(std::vector<uint8_t>(40, 0)).status, FLT_ERR_FORMAT);
    EXPECT_EQ(host::info("mem:absent").status, FLT_ERR_OPEN);
}

TEST_F(HostTest, InfoAndDimensionsOfASavedFile) {
    host::SaveOptions so;
    so.layerCount = 3;
    so.targetSize = {100, 80};
    const std::string name = memName("info.jbg");
    ASSERT_EQ(host::save(name, noise(100, 80, 1, 2), so).status, FLT_SUCCESS);
    // Of the widths 25, 50 and 100, a wanted width of 30 selects 25, although it is smaller than
    // asked. The caller's request itself must stay at 30.
    const host::InfoResult i = host::info(name, 30, 0);
    ASSERT_EQ(i.status, FLT_SUCCESS);
    EXPECT_EQ(i.info.width, 25u);
    EXPECT_EQ(i.info.height, 20u);
    EXPECT_EQ(i.requestedWidthAfter, 30u);
    const host::DimensionsResult d = host::dimensions(name);
    ASSERT_EQ(d.status, FLT_SUCCESS);
    ASSERT_EQ(d.count, 3);
    ASSERT_EQ(d.sizes.size(), 3u);
    // Sizes are listed from the lowest layer up, so index 2 is the full image.
    EXPECT_EQ(d.sizes[0].width, 25u);
    EXPECT_EQ(d.sizes[2].height, 80u);
}

// Files from another encoder decode to their expected images, also when
// every read returns only a few bytes.
class Conformance : public HostTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Conformance, EveryFileDecodesToItsExpectedImage) {
    std::size_t files = 0;
    for (const auto& row : testfiles::manifestRows("conformance/MANIFEST.tsv")) {
        // A row without a second column names no expected image and is skipped; it does not count
        // towards the minimum below.
        if (row.size() < 2) continue;
        const std::string& jbg = row[0];
        const host::Image want = testfiles::fixtureImage("conformance/" + row[1]);
        const std::string path = testfiles::fixturePath("conformance/" + jbg);
        // Set after the expected image has been read and lifted right after the load, so only the
        // load sees short reads.
        host::setReadCap(GetParam());
        const host::LoadResult r = host::load(path);
        host::setReadCap(0);
        // Called for each file with its name, so something left open is reported against the file
        // that caused it.
        testsupport::expectNothingHeld(jbg);
        ++files;
        ASSERT_EQ(r.status, FLT_SUCCESS) << jbg << ": " << host::statusMessage(r.status);
        ASSERT_FALSE(r.images.empty()) << jbg;
        expectSameImage(r.images.back(), want);
    }
    // Without this, an empty manifest would make the loop run zero times and the test pass.
    EXPECT_GE(files, 8u);
}

// Whole 1024-byte blocks, and a kernel whose reads return at most 1 or 23
// bytes: fltLoad reads on until it has what it asked for, and the stripe
// data reaches the parser in odd pieces.
INSTANTIATE_TEST_SUITE_P(ReadSizes, Conformance, ::testing::Values(0u, 1u, 23u), [](const auto& info) {
    return info.param == 0 ? std::string("WholeReads") : "ReadsOf" + std::to_string(info.param);
});

}  // namespace load_tests

// ---- Several threads at once -------------------------------------------------

namespace thread_tests {

TEST_F(HostTest, ParallelLoadsAndSavesShareTheKernel) {
    const host::Image image = load_tests::noise(45, 33, 4, 11);
    std::vector<uint8_t> reference;
    // Made before the threads start; each parallel save must reproduce these bytes exactly.
    ASSERT_EQ(host::saveBytes(image, &reference).status, FLT_SUCCESS);
    constexpr int THREADS = 4;
    // One counter per thread. Each thread writes only its own element, so no lock is needed, and
    // the totals are read after the joins.
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // A round can add two failures, one for the save and one for the load; the load is
            // tried even after a bad save.
            for (int i = 0; i < 10; ++i) {
                std::vector<uint8_t> bytes;
                if (host::saveBytes(image, &bytes).status != FLT_SUCCESS || bytes != reference) ++failures[t];
                const host::LoadResult r = host::loadBytes(bytes);
                if (r.status != FLT_SUCCESS || r.images.size() != 1 || r.images[0].pixels != image.pixels)
                    ++failures[t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
}

}  // namespace thread_tests

namespace narrow_tests {

// The file has a single layer, 40 pixels wide, so asking for 8 cannot be met by a lower one.
// Either outcome is accepted: lines delivered within the narrow buffer, or a load that ends with a
// status below 1.
TEST_F(HostTest, BitmapNarrowerThanTheLayerIsNotOverrun) {
    const host::Image image = load_tests::noise(40, 20, 1, 21);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(image, &bytes).status, FLT_SUCCESS);
    host::LoadOptions lo;
    lo.wantedWidth = 8;  // one byte of line buffer for a five-byte row
    lo.wantedHeight = 20;
    const host::LoadResult r = host::loadBytes(bytes, lo);
    if (r.status == FLT_SUCCESS && !r.images.empty()) {
        const host::Image& got = r.images.back();
        ASSERT_EQ(got.width, 40u);
        // Only the first byte of a row fits the narrow buffer, so only that byte is compared,
        // although the image is reported 40 pixels wide.
        for (uint32_t y = 0; y < got.height; ++y) EXPECT_EQ(got.row(y)[0], image.row(y)[0]) << y;
    } else {
        EXPECT_LT(r.status, 1);
    }
}

}  // namespace narrow_tests
