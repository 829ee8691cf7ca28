// fltLoad and fltSave under the kernel's fault settings: every allocation
// failing in turn, reads that return a few bytes at a time, writes that fail
// part way, files cut at every length, single corrupted bytes, and a header
// that asks for more memory than the kernel has.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "host/host_api.h"
#include "tests/support/nothing_held.h"
#include "tests/support/test_files.h"

namespace {

class FaultInjection : public testsupport::NothingHeld {};

// After every call under a fault: nothing held.
#define EXPECT_NOTHING_HELD() testsupport::expectNothingHeld()

// A piece of a corpus image, so that the coder sees real content.
host::Image cropOf(const std::string& corpusName, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    const host::Image whole = testfiles::fixtureImage("corpus/" + corpusName);
    host::Image out = host::makeImage(w, h, whole.bitsPerPixel);
    const uint32_t bpp = whole.bitsPerPixel;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t b = 0; b < bpp; ++b) {
                const size_t from = size_t(x0 + x) * bpp + b, to = size_t(x) * bpp + b;
                if ((whole.row(y0 + y)[from >> 3] >> (7 - (from & 7))) & 1)
                    out.row(y)[to >> 3] |= uint8_t(0x80 >> (to & 7));
            }
    return out;
}

// The representative saves: one layer, three layers, several planes with
// two layers, and a reduced save.
struct SaveCase {
    const char* what;
    host::Image image;
    host::SaveOptions options;
};

std::vector<SaveCase> saveCases() {
    std::vector<SaveCase> cases;
    host::SaveOptions single;
    host::SaveOptions layered;
    layered.layerCount = 3;
    layered.targetSize = {160, 120};
    host::SaveOptions planes;
    planes.layerCount = 2;
    planes.targetSize = {48, 40};
    host::SaveOptions reduced;
    reduced.layerCount = 1;
    reduced.targetSize = {80, 0};
    cases.push_back({"single layer", cropOf("fax-crc-p010_fine.pbm", 480, 1700, 200, 150), single});
    cases.push_back({"three layers", cropOf("ht-ladybird_fs.pbm", 800, 600, 160, 120), layered});
    cases.push_back({"8 planes, two layers", cropOf("mb-grey8-camera_512.pgm", 200, 200, 48, 40), planes});
    cases.push_back({"reduced once", cropOf("la-ps-schematic_300dpi.pbm", 96, 900, 160, 100), reduced});
    host::SaveOptions fourLayers;
    fourLayers.layerCount = 4;
    fourLayers.targetSize = {64, 64};
    host::SaveOptions byWidth;
    byWidth.layerCount = 2;
    byWidth.targetSize = {20, 0};
    host::Image threeBits = cropOf("mb-grey8-camera_512.pgm", 100, 300, 64, 64);
    threeBits.bitsPerPixel = 8;  // the crop's bytes, stored at 3 bits: the low bits of each value
    host::Image low = host::makeImage(64, 64, 3);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t v = threeBits.row(y)[x] >> 5;
            for (uint32_t b = 0; b < 3; ++b)
                if ((v >> (2 - b)) & 1u) {
                    const size_t bit = size_t(x) * 3 + b;
                    low.row(y)[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
                }
        }
    cases.push_back({"3 planes, four layers", low, fourLayers});
    cases.push_back({"two layers towards a width", cropOf("fax-gnucobol-p060_std.pbm", 300, 200, 80, 70), byWidth});
    return cases;
}

struct FileCase {
    std::string what;
    std::vector<uint8_t> bytes;
};

// Files to load: the saves above, and two files of the independent encoder
// (several planes in order 0; three layers in order 0).
std::vector<FileCase> fileCases() {
    std::vector<FileCase> files;
    for (const SaveCase& c : saveCases()) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(host::saveBytes(c.image, &bytes, c.options).status, FLT_SUCCESS) << c.what;
        files.push_back({c.what, bytes});
    }
    for (const char* name : {"grey8-order0.jbg", "grey8-two-layers.jbg", "three-layers-order0.jbg",
                             "sdrst-and-comment.jbg"}) {
        files.push_back({name, testfiles::fixtureBytes(std::string("conformance/") + name)});
    }
    return files;
}

// Same lines, in the same order, with the same flags and content.
void expectSameLoad(const host::LoadResult& got, const host::LoadResult& want) {
    EXPECT_EQ(got.status, want.status);
    ASSERT_EQ(got.lines.size(), want.lines.size());
    for (size_t i = 0; i < got.lines.size(); ++i) {
        EXPECT_EQ(got.lines[i].flags, want.lines[i].flags) << "line call " << i;
        EXPECT_EQ(got.lines[i].index, want.lines[i].index) << "line call " << i;
    }
    ASSERT_EQ(got.images.size(), want.images.size());
    for (size_t i = 0; i < got.images.size(); ++i) EXPECT_TRUE(got.images[i].pixels == want.images[i].pixels) << "image " << i;
}

// Every allocation of every representative call fails in turn: the call
// reports FLT_ERR_NOMEM and leaves nothing held; one past the last, it
// succeeds with the same result.
TEST_F(FaultInjection, EveryAllocationFailsInTurn) {
    struct Operation {
        std::string what;
        std::function<int32_t(std::vector<uint8_t>* result)> run;  // status; the file or the lines' digest
    };
    std::vector<Operation> operations;
    for (const SaveCase& c : saveCases())
        operations.push_back({"save, " + std::string(c.what), [c](std::vector<uint8_t>* out) {
                                  const host::SaveResult r = host::saveBytes(c.image, out, c.options);
                                  EXPECT_EQ(r.beginSaveCalls, r.endSaveCalls);
                                  return r.status;
                              }});
    for (const FileCase& f : fileCases())
        for (const int32_t layerLimit : {0, -1})
            operations.push_back({"load, " + f.what + (layerLimit < 0 ? ", progressive" : ""),
                                  [f, layerLimit](std::vector<uint8_t>* out) {
                                      host::LoadOptions o;
                                      o.layerLimit = layerLimit;
                                      const host::LoadResult r = host::loadBytes(f.bytes, o);
                                      out->clear();
                                      for (const host::Image& image : r.images)
                                          out->insert(out->end(), image.pixels.begin(), image.pixels.end());
                                      return r.status;
                                  }});
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.what);
        host::resetAccountCounters();
        std::vector<uint8_t> clean;
        ASSERT_EQ(op.run(&clean), FLT_SUCCESS);
        const size_t calls = host::account().allocations;
        ASSERT_GT(calls, 2u);
        for (size_t n = 1; n <= calls; ++n) {
            host::failAllocation(n);
            std::vector<uint8_t> result;
            const int32_t status = op.run(&result);
            host::failAllocation(0);
            EXPECT_EQ(status, FLT_ERR_NOMEM) << "allocation " << n << " of " << calls;
            testsupport::expectNothingHeld("after allocation " + std::to_string(n) + " failed");
            host::releasePalettes();
            if (HasFailure()) return;
        }
        host::failAllocation(calls + 1);
        std::vector<uint8_t> again;
        EXPECT_EQ(op.run(&again), FLT_SUCCESS);
        host::failAllocation(0);
        EXPECT_TRUE(again == clean);
    }
}

TEST_F(FaultInjection, ShortReadsGiveTheSameLines) {
    for (const FileCase& f : fileCases()) {
        SCOPED_TRACE(f.what);
        host::LoadOptions progressive;
        progressive.layerLimit = -1;
        const host::LoadResult want = host::loadBytes(f.bytes, progressive);
        ASSERT_EQ(want.status, FLT_SUCCESS);
        for (uint32_t cap : {1u, 7u, 1023u}) {
            SCOPED_TRACE("read cap " + std::to_string(cap));
            host::setReadCap(cap);
            const host::LoadResult got = host::loadBytes(f.bytes, progressive);
            host::setReadCap(0);
            expectSameLoad(got, want);
            EXPECT_NOTHING_HELD();
        }
    }
}

// Writes fail once n bytes have gone through. Below the bytes a save
// writes in all (the stripe data are written, then moved so that the
// lowest layer comes first) the result is FLT_ERR_WRITE; from there on the
// save succeeds and writes the same file.
TEST_F(FaultInjection, SaveReportsEveryFailedWrite) {
    for (const SaveCase& c : saveCases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> clean;
        ASSERT_EQ(host::saveBytes(c.image, &clean, c.options).status, FLT_SUCCESS);
        auto saveWithLimit = [&](int64_t n, std::vector<uint8_t>* bytes) {
            host::setWriteLimit(n);
            const host::SaveResult r = host::saveBytes(c.image, bytes, c.options);
            host::setWriteLimit(-1);
            EXPECT_EQ(r.beginSaveCalls, 1u);
            EXPECT_EQ(r.endSaveCalls, 1u);
            EXPECT_NOTHING_HELD();
            return r.status;
        };
        // The least limit that lets the save through.
        int64_t lo = 0, hi = int64_t(clean.size()) * 4 + 4096;
        ASSERT_EQ(saveWithLimit(hi, nullptr), FLT_SUCCESS);
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (saveWithLimit(mid, nullptr) == FLT_SUCCESS) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        const int64_t total = lo;
        EXPECT_GE(total, int64_t(clean.size()));
        RecordProperty(std::string("bytesWritten_") + std::to_string(clean.size()), std::to_string(total));

        const int64_t palette = c.image.bitsPerPixel <= 8 ? 10 + (int64_t(4) << c.image.bitsPerPixel) : 0;
        std::vector<int64_t> limits = {0, 1, 10, 19, 20, 21, 25, 29, 20 + palette - 1, 20 + palette,
                                       20 + palette + 1, 20 + palette + 100, int64_t(clean.size()) / 2,
                                       int64_t(clean.size()) - 1024, int64_t(clean.size()) - 1,
                                       int64_t(clean.size()), total - 1024, total - 513, total - 2, total - 1};
        std::mt19937 rng(7);
        for (int i = 0; i < 12; ++i) limits.push_back(int64_t(rng() % uint64_t(total)));
        for (int64_t n : limits) {
            if (n < 0 || n >= total) continue;
            EXPECT_EQ(saveWithLimit(n, nullptr), FLT_ERR_WRITE) << "write limit " << n << " of " << total;
        }
        std::vector<uint8_t> again;
        EXPECT_EQ(saveWithLimit(total, &again), FLT_SUCCESS);
        EXPECT_TRUE(again == clean);
    }
}

// A file cut anywhere loads the lines of its complete stripes (a prefix of
// what the whole file gives) or fails with FLT_ERR_READ before any line.
TEST_F(FaultInjection, TruncatedFilesLoadAPrefix) {
    for (const FileCase& f : fileCases()) {
        SCOPED_TRACE(f.what);
        const host::LoadResult whole = host::loadBytes(f.bytes);
        ASSERT_EQ(whole.status, FLT_SUCCESS);
        // Every length for small files, a dense spread for larger ones.
        const size_t step = f.bytes.size() > 6000 ? 7 : 1;
        for (size_t len = 0; len < f.bytes.size(); len += step) {
            const std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + ptrdiff_t(len));
            const host::LoadResult r = host::loadBytes(cut);
            EXPECT_NOTHING_HELD();
            if (len < 20) {
                EXPECT_EQ(r.status, FLT_ERR_READ) << "length " << len;
            } else {
                EXPECT_TRUE(r.status == FLT_SUCCESS || r.status == FLT_ERR_READ) << "length " << len << ": " << r.status;
            }
            if (r.status == FLT_ERR_READ) {
                EXPECT_TRUE(r.lines.empty()) << "length " << len;
            }
            ASSERT_LE(r.lines.size(), whole.lines.size()) << "length " << len;
            for (size_t i = 0; i < r.lines.size(); ++i) {
                ASSERT_EQ(r.lines[i].index, whole.lines[i].index) << "length " << len << ", call " << i;
                ASSERT_EQ(r.lines[i].flags, whole.lines[i].flags) << "length " << len << ", call " << i;
            }
            // Complete images are those of the whole file.
            for (size_t i = 0; i + 1 < r.images.size(); ++i)
                ASSERT_TRUE(r.images[i].pixels == whole.images[i].pixels) << "length " << len;
            if (!r.images.empty()) {
                const host::Image& part = r.images.back();
                const host::Image& full = whole.images[r.images.size() - 1];
                if (part.rowBytes() == full.rowBytes()) {
                    ASSERT_LE(part.pixels.size(), full.pixels.size());
                    ASSERT_TRUE(std::equal(part.pixels.begin(), part.pixels.end(), full.pixels.begin()))
                        << "length " << len;
                }
            }
            if (HasFailure()) return;
        }
    }
}

// Single bytes of valid files replaced by random values: whatever the
// status, nothing crashes, nothing is left allocated or open.
TEST_F(FaultInjection, CorruptedBytesFailCleanly) {
    std::mt19937 rng(20240601);
    for (const FileCase& f : fileCases()) {
        SCOPED_TRACE(f.what);
        for (int i = 0; i < 500; ++i) {
            std::vector<uint8_t> bad = f.bytes;
            const size_t at = rng() % bad.size();
            bad[at] = uint8_t(bad[at] ^ (1 + rng() % 255));
            host::LoadOptions o;
            o.layerLimit = int32_t(rng() % 4) - 1;
            const host::LoadResult r = host::loadBytes(bad, o);
            EXPECT_TRUE(r.status == FLT_SUCCESS || r.status == FLT_ERR_DATA || r.status == FLT_ERR_FORMAT ||
                        r.status == FLT_ERR_READ || r.status == FLT_ERR_NOMEM)
                << "byte " << at << " = " << int(bad[at]) << ": " << r.status;
            EXPECT_EQ(r.badCallbackArgs, 0u);
            EXPECT_NOTHING_HELD();
            host::releasePalettes();
            if (HasFailure()) return;
        }
    }
}

// A header asking for the largest layers the format allows, in 32 planes:
// the decoder asks the kernel for the memory, is refused, and says so.
TEST_F(FaultInjection, HugeHeaderIsRefusedWithNoMemory) {
    struct Case {
        const char* what;
        uint8_t dl, d, order, options;
        uint32_t l0;
    };
    const Case cases[] = {
        {"one layer, stripes of 65535 lines", 0, 0, 3, 0x08, 65535},
        {"one layer, order 0 (whole planes)", 0, 0, 0, 0x08, 128},
        {"two layers", 0, 1, 3, 0x18, 128},
        {"eight layers", 0, 7, 2, 0x18, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file(20, 0);
        file[0] = c.dl;
        file[1] = c.d;
        file[2] = 32;
        file[6] = file[7] = 0xFF;    // XD 65535
        file[10] = file[11] = 0xFF;  // YD 65535
        file[14] = uint8_t(c.l0 >> 8);
        file[15] = uint8_t(c.l0);
        file[16] = 8;
        file[18] = c.order;
        file[19] = c.options;
        // A little stripe data, and the end of the first stripe.
        for (int i = 0; i < 16; ++i) file.push_back(0);
        file.push_back(0xFF);
        file.push_back(0x02);
        // The first case meets the kernel's own cap (1 GiB, after taking
        // blocks up to it); the others a smaller one, to stay quick.
        const std::size_t cap = &c == &cases[0] ? host::DEFAULT_ALLOCATION_CAP : std::size_t(64) << 20;
        host::setAllocationCap(cap);
        host::resetPeak();
        const host::LoadResult r = host::loadBytes(file);
        host::setAllocationCap(host::DEFAULT_ALLOCATION_CAP);
        EXPECT_EQ(r.status, FLT_ERR_NOMEM);
        EXPECT_TRUE(r.lines.empty());
        EXPECT_LE(host::account().peakBytes, cap);
        EXPECT_NOTHING_HELD();
    }
}

}  // namespace
