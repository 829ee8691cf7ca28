// The built module loaded the way a kernel loads it: dlopen, the entry
// points found by name, the kernel services resolved from this process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"
#include "tests/support/nothing_held.h"

namespace {

using InfoFn = int32_t (*)(InfoRequest*);
using DimensionsFn = int32_t (*)(DimensionRequest*);
using MainFn = int32_t (*)(void*, uint32_t, void*);

// A 1000 x 800 BIH with D = 2, one bit plane, L0 = 100, followed by a
// stand-in for stripe data and the trailer 0xFF 0x02.
std::vector<uint8_t> smallFile() {
    // Multi-byte fields are big-endian: 0x03 0xE8 is 3 * 256 + 232 = 1000.
    return {0, 2, 1, 0,  0, 0, 0x03, 0xE8,  0, 0, 0x03, 0x20,  0, 0, 0, 100,  8, 0, 3, 0x1C,
            0x00, 0x00, 0xFF, 0x02};
}

class ModuleLoad : public testsupport::NothingHeld {
protected:
    void SetUp() override {
        NothingHeld::SetUp();
        // RTLD_NOW resolves the module's undefined functions here, so a kernel service this
        // process does not export fails the load instead of a later call. RTLD_LOCAL keeps the
        // module's symbols out of the global lookup.
        module_ = dlopen(FLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        host::addMemoryFile(name_, smallFile());
    }
    void TearDown() override {
        // Still null when the ASSERT in SetUp failed, since gtest runs TearDown after a fatal
        // failure there too.
        if (module_) dlclose(module_);
        host::removeMemoryFile(name_);
        NothingHeld::TearDown();
    }
    template <typename Fn>
    Fn entry(const char* symbol) {
        // A missing symbol comes back as null, so callers assert on the result before calling
        // through it.
        return reinterpret_cast<Fn>(dlsym(module_, symbol));
    }
    void* module_ = nullptr;
    const std::string name_ = "mem:module-load.jbg";
};

TEST_F(ModuleLoad, InfoThroughTheLoadedModule) {
    auto info = entry<InfoFn>("fltInfo");
    ASSERT_NE(info, nullptr);
    // The loaded module's own copy, not the one linked into this test.
    EXPECT_NE(reinterpret_cast<void*>(info), reinterpret_cast<void*>(&fltInfo));
    KrnFile file = krnOpen(name_.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
    ASSERT_GE(file, 0);
    FileInfoRecord record{};
    InfoRequest request{};
    request.fileHandle = file;
    request.info = &record;
    // 1000 / 300 is 3.33, ceiling 4, which gives two halvings; D = 2 allows both, hence 250 x 200
    // below.
    request.requestedWidth = 300;
    EXPECT_EQ(info(&request), FLT_SUCCESS);
    krnClose(file);  // fltInfo leaves the handle to its owner
    EXPECT_EQ(record.formatId, FLT_FORMAT_ID_JBIG);
    EXPECT_EQ(record.width, 250u);
    EXPECT_EQ(record.height, 200u);
    EXPECT_EQ(record.bitsPerPixel, 1u);
    // 250 pixels of one bit need 32 bytes a row, so 6400 bytes in total.
    EXPECT_EQ(record.imageSize, 32u * 200u);
    EXPECT_STREQ(record.formatName, "JBIG");
}

TEST_F(ModuleLoad, EnumDimensionsThroughTheLoadedModule) {
    auto dims = entry<DimensionsFn>("fltEnumDimensions");
    ASSERT_NE(dims, nullptr);
    // D = 2 means three layers, listed from the smallest up: 250 x 200, 500 x 400, 1000 x 800.
    SizePair sizes[3] = {};
    int32_t count = 0;
    DimensionRequest request{name_.c_str(), sizes, &count};
    EXPECT_EQ(dims(&request), FLT_SUCCESS);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(sizes[0].width, 250u);
    EXPECT_EQ(sizes[0].height, 200u);
    EXPECT_EQ(sizes[1].width, 500u);
    EXPECT_EQ(sizes[2].height, 800u);

    DimensionRequest missing{"mem:no-such-file", nullptr, &count};
    EXPECT_EQ(dims(&missing), FLT_ERR_OPEN);
}

TEST_F(ModuleLoad, DllMainReturnsTrueForEveryReason) {
    auto main = entry<MainFn>("DllMain");
    ASSERT_NE(main, nullptr);
    // The four reasons Windows passes: process detach, process attach, thread attach and thread
    // detach.
    for (uint32_t reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(main(nullptr, reason, nullptr), 1) << reason;
}

TEST_F(ModuleLoad, ExportsTheEntryPointsAndNothingInside) {
    for (const char* exported : {"fltInfo", "fltEnumDimensions", "DllMain"})
        EXPECT_NE(dlsym(module_, exported), nullptr) << exported;
    // dlsym on a handle searches the module and its dependencies but not this program, so copies
    // linked into the test cannot satisfy the lookup.
    for (const char* internal : {"decFeed", "arithDecode", "arithEncode", "fltCheckHeader", "fltCeilHalf",
                                 "fltHalvings", "decSetup", "encSetup", "outPutByte"})
        EXPECT_EQ(dlsym(module_, internal), nullptr) << internal;
}

TEST(ReaderModule, StandsAloneWithoutTheEncoder) {
    // With RTLD_NOW an unresolved reference to an encoder function would make this load fail.
    void* reader = dlopen(FLT_READER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(reader, nullptr) << dlerror();
    EXPECT_NE(dlsym(reader, "fltInfo"), nullptr);
    EXPECT_EQ(dlsym(reader, "fltSave"), nullptr);
    dlclose(reader);
}

}  // namespace
