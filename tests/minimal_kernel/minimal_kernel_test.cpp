// A second, deliberately plain kernel: the built module is loaded with
// dlopen and its kernel services resolve to the functions below, not to
// our stand-in kernel (this program does not link it). Handles are the
// lowest free slot from 0 up, as a kernel built on descriptor-style tables
// hands them out, so the first file every entry point opens is handle 0.
// Each case checks that nothing is left afterwards: no block, no open
// handle, no close of a handle that was not open.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "filter/kernel_records.h"

namespace {

// ---- The kernel's own state ------------------------------------------------
struct Slot {
    // A closed slot keeps its place in the table, and its name, until krnOpen fills it again.
    bool open = false;
    std::string name;
    uint32_t position = 0;
    bool writable = false;
};

// SetUp creates one of these for each test and TearDown deletes it. The services reach it through
// the global pointer, because their signatures have no context argument.
struct Kernel {
    std::set<void*> blocks;
    // Refused allocations count too, so failAt can be compared directly with this number.
    std::size_t allocations = 0;
    std::size_t failAt = 0;  // allocation number that returns null; 0 = none
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> readOnlyNames;  // creating these fails
    int64_t writeBudget = -1;             // bytes that may still be written; -1 = unlimited
    std::vector<Slot> slots;
    // Grows by one for every successful open and is not touched by a close, so a test can see
    // which handles were given out after they are gone.
    std::vector<int32_t> openedHandles;
    std::size_t strayCloses = 0;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> palettes;

    std::size_t openCount() const {
        return std::size_t(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.open; }));
    }
    // Gives null for a negative handle, one beyond the table and one already closed. The pointer
    // leads into the vector, so it must not be kept across krnOpen, which may grow the table.
    Slot* slot(int32_t h) {
        if (h < 0 || std::size_t(h) >= slots.size() || !slots[std::size_t(h)].open) return nullptr;
        return &slots[std::size_t(h)];
    }
};

// Set only between SetUp and TearDown. The services use it without a null test, so none of them
// may be called outside that span.
Kernel* kernel = nullptr;

}  // namespace

// ---- The services the module imports ----------------------------------------
extern "C" {
// Default visibility lets the dynamic linker bind the module's import to this definition. The
// counter rises before the comparison, so failAt = 1 refuses the very first request.
__attribute__((visibility("default"))) void* krnAlloc(uint32_t size) {
    ++kernel->allocations;
    if (kernel->failAt != 0 && kernel->allocations == kernel->failAt) return nullptr;
    // A request for 0 bytes still takes one byte, because malloc(0) may return null and that would
    // look like a failure.
    void* p = std::malloc(size ? size : 1);
    if (p) kernel->blocks.insert(p);
    return p;
}

__attribute__((visibility("default"))) void krnFree(void* block) {
    if (block == nullptr) return;
    kernel->blocks.erase(block);
    std::free(block);
}

// Returns the handle, or -1 when the name is null, the file may not be created, or a file to be
// opened does not exist. A refused open takes no slot and is not recorded.
__attribute__((visibility("default"))) int32_t krnOpen(const char* name, int32_t flags, int32_t) {
    if (name == nullptr) return -1;
    const bool create = (flags & 0x0100) != 0;
    if (create) {
        if (kernel->readOnlyNames.count(name)) return -1;
        // The index operator adds a missing file and clear empties an existing one, so creating
        // always starts from zero bytes.
        kernel->files[name].clear();
    } else if (!kernel->files.count(name)) {
        return -1;
    }
    // Finds the lowest closed slot: with 0 and 2 open and 1 closed, the result is 1. If all are
    // open, h ends at the table's size and a slot is appended.
    std::size_t h = 0;
    while (h < kernel->slots.size() && kernel->slots[h].open) ++h;
    if (h == kernel->slots.size()) kernel->slots.emplace_back();
    // Replacing the whole slot also puts the position back to 0, so nothing of the slot's previous
    // file carries over.
    kernel->slots[h] = Slot{true, name, 0, (flags & 0x0002) != 0};
    kernel->openedHandles.push_back(int32_t(h));
    return int32_t(h);
}

// Reading a 1500-byte file with a count of 4096 gives 700, 700, 100 and then 0; only the 0 means
// the end.
__attribute__((visibility("default"))) int32_t krnRead(int32_t handle, void* buffer, uint32_t count) {
    Slot* s = kernel->slot(handle);
    if (s == nullptr) return -1;
    const std::vector<uint8_t>& bytes = kernel->files[s->name];
    // krnSeek may leave the position beyond the end, where the unsigned subtraction would wrap to
    // a huge count, so that case is made 0 first.
    const uint32_t left = s->position < bytes.size() ? uint32_t(bytes.size()) - s->position : 0;
    // Short reads: at most 700 bytes a call, which no reader may take for the end.
    const uint32_t n = std::min({count, left, 700u});
    if (n) std::memcpy(buffer, bytes.data() + s->position, n);
    s->position += n;
    return int32_t(n);
}

__attribute__((visibility("default"))) int32_t krnWrite(int32_t handle, const void* buffer, uint32_t count) {
    Slot* s = kernel->slot(handle);
    if (s == nullptr || !s->writable) return -1;
    std::vector<uint8_t>& bytes = kernel->files[s->name];
    // A write of no bytes sets the file's length to the current position, which cuts off whatever
    // follows.
    if (count == 0) {
        bytes.resize(s->position);
        return 0;
    }
    uint32_t n = count;
    // With 19 bytes of budget left, a write of 20 stores 19 and returns 19, and the next one
    // returns 0. A full disk therefore shows as a short count and not as -1.
    if (kernel->writeBudget >= 0) {
        n = uint32_t(std::min<int64_t>(kernel->writeBudget, count));
        kernel->writeBudget -= n;
    }
    // After a seek beyond the end, the gap is filled with zeros.
    if (bytes.size() < s->position + n) bytes.resize(s->position + n);
    if (n) std::memcpy(bytes.data() + s->position, buffer, n);
    s->position += n;
    return int32_t(n);
}

__attribute__((visibility("default"))) int32_t krnSeek(int32_t handle, int32_t offset, int32_t origin) {
    Slot* s = kernel->slot(handle);
    if (s == nullptr) return -1;
    const int64_t size = int64_t(kernel->files[s->name].size());
    const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(s->position) : size;
    const int64_t target = base + offset;
    // A target before the start is refused and the position stays as it was; one beyond the end is
    // accepted.
    if (target < 0) return -1;
    s->position = uint32_t(target);
    return int32_t(target);
}

__attribute__((visibility("default"))) void krnClose(int32_t handle) {
    Slot* s = kernel->slot(handle);
    // The lookup fails for a negative handle, an unknown one and one closed before, so all three
    // count as stray.
    if (s == nullptr) {
        ++kernel->strayCloses;
        return;
    }
    s->open = false;
}

__attribute__((visibility("default"))) KrnPalette krnCreatePalette(const uint8_t* entries, uint32_t count) {
    // The entries, four bytes each, are copied. The copy belongs to the Kernel and not to blocks,
    // so a palette still alive is not counted as a held block.
    kernel->palettes.push_back(std::make_unique<std::vector<uint8_t>>(entries, entries + 4 * count));
    return reinterpret_cast<KrnPalette>(kernel->palettes.back().get());
}

__attribute__((visibility("default"))) KrnPalette krnDefaultPalette(uint32_t) {
    // Only the address matters: it gives a palette value that is not null and differs from those
    // of krnCreatePalette.
    static uint8_t defaultPalette;
    return reinterpret_cast<KrnPalette>(&defaultPalette);
}

__attribute__((visibility("default"))) void krnPrepareBitmap(uint32_t, BitmapRecord*, uint32_t) {}
}

namespace {

using InfoFn = int32_t (*)(InfoRequest*);
using DimensionsFn = int32_t (*)(DimensionRequest*);
using LoadFn = int32_t (*)(LoadRequest*);
using SaveFn = int32_t (*)(SaveRequest*);

// A 1-bit test picture: diagonal stripes and a frame.
std::vector<uint8_t> picture(uint32_t width, uint32_t height) {
    // Rows are rounded up to whole bytes: 97 pixels take 13 bytes, and the last byte uses one bit.
    const uint32_t row = (width + 7) / 8;
    std::vector<uint8_t> pixels(std::size_t(row) * height, 0);
    // The leftmost pixel is the highest bit, so x = 10 sets 0x20 in byte 1 of its row. The frame
    // puts set bits in every row and at both edges, so a row that was never delivered cannot pass
    // for a correct one.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if ((x + y) % 7 < 2 || x == 0 || y == 0 || x + 1 == width || y + 1 == height)
                pixels[std::size_t(y) * row + x / 8] |= uint8_t(0x80u >> (x % 8));
    return pixels;
}

// The kernel's side of a save: serves the picture's lines.
struct SaveSource {
    // Must stay the first member, because sourceOf turns the address of the bitmap back into that
    // of the whole SaveSource.
    BitmapRecord bitmap{};
    const std::vector<uint8_t>* pixels = nullptr;
    uint32_t rowBytes = 0;
    uint8_t conversion[0x20]{};
    std::vector<uint8_t> line;
    uint8_t paletteBlock[8 + 8]{0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0};
};

SaveSource* sourceOf(BitmapRecord* bitmap) { return reinterpret_cast<SaveSource*>(bitmap); }

// The pointers handed out lead into the SaveSource on the stack of save(), so they hold until the
// module's save returns.
int32_t KRN_CALL beginSave(BitmapRecord* bitmap, uint8_t** conversion, uint32_t, uint32_t* arg0,
                           uint8_t** lineBuffer, uint32_t, uint32_t, uint32_t, uint8_t** palette) {
    SaveSource* s = sourceOf(bitmap);
    // The length of a line, 13 bytes for this picture, is copied bytewise because the conversion
    // block is a plain byte array with no promised alignment.
    std::memcpy(s->conversion + CONVERSION_LINE_LENGTH_OFFSET, &s->rowBytes, 4);
    s->line.assign(s->rowBytes, 0);
    *conversion = s->conversion;
    *lineBuffer = s->line.data();
    *palette = s->paletteBlock;
    *arg0 = 0;
    return 1;
}

int32_t KRN_CALL fetchLine(BitmapRecord* bitmap, uint8_t*, uint8_t* lineBuffer, uint32_t index, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint8_t*) {
    SaveSource* s = sourceOf(bitmap);
    // Copies one whole row into the buffer that beginSave sized to rowBytes; index must be below
    // the picture's height.
    std::memcpy(lineBuffer, s->pixels->data() + std::size_t(index) * s->rowBytes, s->rowBytes);
    return 1;
}

// There is nothing to free here, since all buffers belong to the SaveSource.
int32_t KRN_CALL endSave(BitmapRecord*, uint8_t**, uint32_t*, uint8_t**, uint8_t**) { return 1; }

// The kernel's side of a load: gathers the lines of the final pass.
struct LoadTarget {
    // Must stay the first member for the cast in lineCallback.
    BitmapRecord bitmap{};
    std::vector<uint8_t> pixels;
    uint32_t rowBytes = 0;
    // Counts deliveries, not distinct rows, so a row sent twice makes the total too high even when
    // the pixels are right.
    uint32_t finalLines = 0;
};

int32_t KRN_CALL lineCallback(uint32_t, BitmapRecord* bitmap, const uint8_t* line, uint32_t flags,
                              uint32_t index, uint32_t, uint32_t) {
    LoadTarget* t = reinterpret_cast<LoadTarget*>(bitmap);
    // The low two bits of flags tell the pass. Lines of earlier passes, and those beyond the
    // height, are accepted with 1 but not stored.
    const uint32_t pass = flags & 3u;
    if ((pass == PASS_FINAL || pass == PASS_FINAL_OF_SEVERAL) && index < t->bitmap.height) {
        std::memcpy(t->pixels.data() + std::size_t(index) * t->rowBytes, line, t->rowBytes);
        ++t->finalLines;
    }
    return 1;
}

// Neither size is a multiple of 8 and both are odd, so row padding and the halving between layers
// both have to round.
constexpr uint32_t W = 97, H = 61;

class MinimalKernel : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = new Kernel;
        // The Kernel exists before the module is loaded, so a service called during loading would
        // find it. RTLD_NOW makes an unresolved import fail here and not at some later call.
        module_ = dlopen(FLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        info_ = reinterpret_cast<InfoFn>(dlsym(module_, "fltInfo"));
        dimensions_ = reinterpret_cast<DimensionsFn>(dlsym(module_, "fltEnumDimensions"));
        load_ = reinterpret_cast<LoadFn>(dlsym(module_, "fltLoad"));
        save_ = reinterpret_cast<SaveFn>(dlsym(module_, "fltSave"));
        ASSERT_TRUE(info_ && dimensions_ && load_ && save_);
        pixels_ = picture(W, H);
    }
    void TearDown() override {
        // Runs even when an assertion in SetUp failed, which is why module_ may be null below. The
        // Kernel is deleted only after the module is unloaded.
        expectNothingHeld("after the test");
        if (module_) dlclose(module_);
        delete kernel;
        kernel = nullptr;
    }
    void expectNothingHeld(const std::string& where) {
        EXPECT_EQ(kernel->blocks.size(), 0u) << where;
        EXPECT_EQ(kernel->openCount(), 0u) << where;
        // This count is not reset within a test, so one stray close fails every later check as
        // well.
        EXPECT_EQ(kernel->strayCloses, 0u) << where;
    }

    // The request and all it points to live on this stack frame, so they are valid only during the
    // call.
    int32_t save(const char* name, uint32_t layers) {
        SaveSource source;
        source.bitmap.width = W;
        source.bitmap.height = H;
        source.pixels = &pixels_;
        source.rowBytes = (W + 7) / 8;
        SizePair target{W, H};
        SaveRequest request{};
        request.fileName = name;
        request.bitmap = &source.bitmap;
        request.bitsPerPixel = 1;
        request.beginSave = &beginSave;
        request.endSave = &endSave;
        request.fetchLine = &fetchLine;
        request.layerCount = layers;
        request.targetSize = &target;
        return save_(&request);
    }
    // Pass a fresh LoadTarget for each load: the pixels are cleared here, but finalLines is not.
    int32_t load(const char* name, LoadTarget* target) {
        target->bitmap.width = W;
        target->bitmap.height = H;
        target->rowBytes = (W + 7) / 8;
        target->pixels.assign(std::size_t(target->rowBytes) * H, 0);
        LoadRequest request{};
        request.fileName = name;
        request.bitmap = &target->bitmap;
        request.lineCallback = &lineCallback;
        request.layerLimit = -1;
        return load_(&request);
    }

    void* module_ = nullptr;
    InfoFn info_ = nullptr;
    DimensionsFn dimensions_ = nullptr;
    LoadFn load_ = nullptr;
    SaveFn save_ = nullptr;
    std::vector<uint8_t> pixels_;
};

TEST_F(MinimalKernel, SavesDescribesAndLoadsWithHandleZero) {
    for (uint32_t layers : {0u, 3u}) {
        SCOPED_TRACE(layers);
        // Drops the handles of the previous round, so that the next comparison sees those of this
        // save alone.
        kernel->openedHandles.clear();
        ASSERT_EQ(save("page.jbg", layers), FLT_SUCCESS);
        ASSERT_EQ(kernel->openedHandles, std::vector<int32_t>{0});  // the save's file was handle 0
        expectNothingHeld("after fltSave");

        // fltInfo on the caller's handle 0, which it leaves open.
        const int32_t mine = krnOpen("page.jbg", 0x8000, 0x100);
        // The save closed its file, so slot 0 is free again and the caller gets it.
        ASSERT_EQ(mine, 0);
        FileInfoRecord record{};
        InfoRequest info{};
        info.fileHandle = mine;
        info.info = &record;
        ASSERT_EQ(info_(&info), FLT_SUCCESS);
        EXPECT_EQ(record.width, W);
        EXPECT_EQ(record.height, H);
        // The handle belongs to the caller, so it must still be open after fltInfo.
        ASSERT_NE(kernel->slot(mine), nullptr);
        krnClose(mine);
        expectNothingHeld("after fltInfo");

        int32_t count = 0;
        SizePair sizes[8]{};
        DimensionRequest dims{"page.jbg", sizes, &count};
        ASSERT_EQ(dimensions_(&dims), FLT_SUCCESS);
        // A layer count of 0 gives a file with one size, and 3 gives three, with the full size
        // last.
        EXPECT_EQ(count, layers == 0 ? 1 : 3);
        EXPECT_EQ(sizes[count - 1].width, W);
        expectNothingHeld("after fltEnumDimensions");

        LoadTarget target;
        ASSERT_EQ(load("page.jbg", &target), FLT_SUCCESS);
        EXPECT_EQ(target.finalLines, H);
        EXPECT_EQ(target.pixels, pixels_);
        expectNothingHeld("after fltLoad");
    }
}

// Passing the -1 of a refused open on to krnClose would raise strayCloses and fail the checks
// here.
TEST_F(MinimalKernel, FailedOpensAreNeverClosed) {
    kernel->readOnlyNames.insert("locked.jbg");
    EXPECT_EQ(save("locked.jbg", 3), FLT_ERR_CREATE);
    expectNothingHeld("save refused");

    LoadTarget target;
    EXPECT_EQ(load("missing.jbg", &target), FLT_ERR_OPEN);
    int32_t count = 0;
    DimensionRequest dims{"missing.jbg", nullptr, &count};
    EXPECT_EQ(dimensions_(&dims), FLT_ERR_OPEN);
    expectNothingHeld("load and dimensions of a missing file");
}

TEST_F(MinimalKernel, EveryFailurePathReleasesEverything) {
    ASSERT_EQ(save("good.jbg", 3), FLT_SUCCESS);
    const std::vector<uint8_t> good = kernel->files["good.jbg"];
    kernel->files["short.jbg"].assign(good.begin(), good.begin() + long(good.size() / 2));
    kernel->files["text.jbg"] = std::vector<uint8_t>(40, 'x');

    // Every allocation failing in turn, for a save and for a load.
    for (const bool saving : {true, false}) {
        // n rises until the call succeeds, which means that it made fewer than n allocations and
        // each one has had its turn to fail.
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(saving ? "save" : "load") + ", allocation " + std::to_string(n));
            // Restarting the count makes n mean the n-th allocation of this call.
            kernel->allocations = 0;
            kernel->failAt = n;
            LoadTarget target;
            const int32_t status = saving ? save("out.jbg", 3) : load("good.jbg", &target);
            kernel->failAt = 0;
            expectNothingHeld("after a failed allocation");
            if (status == FLT_SUCCESS) break;
            ASSERT_EQ(status, FLT_ERR_NOMEM);
            // Ends the loop if the call never succeeds.
            ASSERT_LT(n, 1000u);
        }
    }
    // A disk that fills at several points of a save.
    for (int64_t budget : {0, 19, 20, 45, 200}) {
        // As offsets in a one-plane file, 19 and 20 lie on either side of the end of the 20-byte
        // BIH, and 45 lies past the 18-byte palette segment that ends at 38.
        SCOPED_TRACE(budget);
        kernel->writeBudget = budget;
        EXPECT_EQ(save("full.jbg", 3), FLT_ERR_WRITE);
        kernel->writeBudget = -1;
        expectNothingHeld("after a short write");
    }
    // Files that are cut short or are not JBIG.
    LoadTarget cut;
    EXPECT_EQ(load("short.jbg", &cut), FLT_SUCCESS);  // the module delivers what the file holds
    EXPECT_LT(cut.finalLines, H);
    LoadTarget target;
    EXPECT_EQ(load("text.jbg", &target), FLT_ERR_FORMAT);
    int32_t count = 0;
    DimensionRequest dims{"text.jbg", nullptr, &count};
    EXPECT_EQ(dimensions_(&dims), FLT_ERR_FORMAT);
    expectNothingHeld("after refused files");
}

}  // namespace
