// Hostile files: headers, marker segments and requests that a careless
// decoder turns into out-of-bounds access, huge loops or leaks. Every case
// must end with a status the load may give, lines that lie inside the
// layers the header announces, and nothing left allocated or open. Run
// under the sanitizers, these cases also prove the absence of overruns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "host/host_api.h"
#include "tests/support/nothing_held.h"

namespace {

class HostileInput : public testsupport::NothingHeld {};

struct Bih {
    uint8_t dl = 0, d = 0, p = 1;
    uint32_t xd = 64, yd = 8, l0 = 8;
    uint8_t mx = 8, order = 3, options = 0;
};

std::vector<uint8_t> header(const Bih& h) {
    std::vector<uint8_t> b(20, 0);
    auto put = [&](size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24);
        b[at + 1] = uint8_t(v >> 16);
        b[at + 2] = uint8_t(v >> 8);
        b[at + 3] = uint8_t(v);
    };
    b[0] = h.dl;
    b[1] = h.d;
    b[2] = h.p;
    put(4, h.xd);
    put(8, h.yd);
    put(12, h.l0);
    b[16] = h.mx;
    b[18] = h.order;
    b[19] = h.options;
    return b;
}

std::vector<uint8_t> file(const Bih& h, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f = header(h);
    f.reserve(f.size() + data.size());
    for (uint8_t b : data) f.push_back(b);  // (insert trips a false -Warray-bounds in gcc 12)
    return f;
}

std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> repeat(const std::vector<uint8_t>& part, int times) {
    std::vector<uint8_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

uint32_t ceilHalf(uint32_t x, uint32_t n) { return uint32_t((uint64_t(x) + (uint64_t(1) << n) - 1) >> n); }

// What every load of a hostile file must satisfy.
void expectSane(const host::LoadResult& r, const Bih& h, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(r.status == FLT_SUCCESS || r.status == FLT_ERR_DATA || r.status == FLT_ERR_FORMAT ||
                r.status == FLT_ERR_READ || r.status == FLT_ERR_NOMEM)
        << r.status;
    EXPECT_EQ(r.badCallbackArgs, 0u);
    for (const host::DeliveredLine& l : r.lines) {
        EXPECT_LT(l.index, h.yd) << "a line beyond the tallest layer";
        EXPECT_EQ((l.flags & LINE_FIRST) != 0, l.index == 0);
    }
    testsupport::expectNothingHeld();
}

// Some stripe coded data that is not all zeros, with 0xFF stuffed.
const std::vector<uint8_t> CODE = {0x12, 0xFF, 0x00, 0x34};
const std::vector<uint8_t> SDNORM = {0xFF, 0x02};

struct Case {
    const char* what;
    Bih bih;
    std::vector<uint8_t> data;
    // Expected status, or 0 when any status that expectSane allows will do.
    int32_t status;
};

std::vector<Case> cases() {
    Bih vlength;
    vlength.options = 0x20;
    Bih layered;
    layered.d = 2;
    layered.xd = 40;
    layered.yd = 36;
    layered.l0 = 3;
    layered.options = 0x18;
    Bih planes;
    planes.p = 8;
    planes.xd = 20;
    planes.yd = 12;
    planes.l0 = 4;
    Bih order0 = layered;
    order0.order = 0;
    order0.p = 2;
    Bih dl1 = layered;
    dl1.dl = 1;
    Bih dppriv;
    dppriv.options = 0x06;
    Bih wide;
    wide.xd = 65535;
    wide.yd = 3;
    wide.l0 = 3;
    Bih tall;
    tall.xd = 3;
    tall.yd = 65535;
    tall.l0 = 1;
    tall.options = 0x08;
    Bih mx0;
    mx0.mx = 0;
    Bih mx32;
    mx32.mx = 32;
    return {
        {"only the header", Bih{}, {}, FLT_SUCCESS},
        {"stripe data without any marker", Bih{}, CODE, FLT_SUCCESS},
        {"a lone ESC at the end", Bih{}, cat({CODE, {0xFF}}), FLT_SUCCESS},
        {"RESERVE", Bih{}, cat({CODE, {0xFF, 0x01}}), FLT_ERR_DATA},
        {"an unknown marker", Bih{}, cat({CODE, {0xFF, 0x80}}), FLT_ERR_DATA},
        {"ESC ESC", Bih{}, cat({CODE, {0xFF, 0xFF, 0x02}}), FLT_ERR_DATA},
        {"ABORT first", Bih{}, {0xFF, 0x04}, FLT_SUCCESS},
        {"COMMENT running past the end", Bih{}, cat({{0xFF, 0x07}, be32(0xFFFFFFFF), CODE}), FLT_SUCCESS},
        {"COMMENT head cut short", Bih{}, {0xFF, 0x07, 0x00, 0x00}, FLT_SUCCESS},
        {"NEWLEN without VLENGTH", Bih{}, cat({{0xFF, 0x05}, be32(8), CODE, SDNORM}), FLT_ERR_DATA},
        {"NEWLEN higher than YD", vlength, cat({{0xFF, 0x05}, be32(9), CODE, SDNORM}), FLT_ERR_DATA},
        {"NEWLEN of 0 before any stripe", vlength, cat({{0xFF, 0x05}, be32(0), CODE, SDNORM}), 0},
        {"NEWLEN of 0 after the stripe", vlength, cat({CODE, SDNORM, {0xFF, 0x05}, be32(0)}), 0},
        {"NEWLEN below the lines decoded", vlength, cat({CODE, {0xFF, 0x05}, be32(2), CODE, SDNORM}), 0},
        {"NEWLEN of 0 in a layered file", Bih{0, 2, 1, 40, 36, 3, 8, 3, 0x38},
         cat({CODE, SDNORM, {0xFF, 0x05}, be32(0), CODE, SDNORM, CODE, SDNORM}), 0},
        {"NEWLEN of 1 in a layered file", Bih{0, 2, 1, 40, 36, 3, 8, 3, 0x38},
         cat({{0xFF, 0x05}, be32(1), CODE, SDNORM, CODE, SDNORM, CODE, SDNORM}), 0},
        {"ATMOVE with tx = MX", Bih{}, cat({{0xFF, 0x06}, be32(0), {8, 0}, CODE, SDNORM}), 0},
        {"ATMOVE with tx = MX + 1", Bih{}, cat({{0xFF, 0x06}, be32(0), {9, 0}, CODE, SDNORM}), FLT_ERR_DATA},
        {"ATMOVE with tx = -MX", Bih{}, cat({{0xFF, 0x06}, be32(3), {0xF8, 0}, CODE, SDNORM}), 0},
        {"ATMOVE with tx 1 and 2", Bih{}, cat({{0xFF, 0x06}, be32(0), {1, 0}, {0xFF, 0x06}, be32(1), {2, 0}, CODE, SDNORM}), 0},
        {"ATMOVE beyond the stripe", Bih{}, cat({{0xFF, 0x06}, be32(0xFFFFFFFF), {5, 0}, CODE, SDNORM}), 0},
        {"ATMOVE with MX 0", mx0, cat({{0xFF, 0x06}, be32(0), {1, 0}, CODE, SDNORM}), FLT_ERR_DATA},
        {"ATMOVE tx 32 on a narrow image", mx32, cat({{0xFF, 0x06}, be32(0), {32, 0}, CODE, SDNORM}), 0},
        {"ATMOVE in a differential layer", layered,
         cat({CODE, SDNORM, {0xFF, 0x06}, be32(1), {6, 0}, CODE, SDNORM, CODE, SDNORM}), 0},
        {"SDRST everywhere", layered, cat({CODE, {0xFF, 0x03}, CODE, {0xFF, 0x03}, CODE, {0xFF, 0x03}}), 0},
        {"many empty stripes", layered, repeat(SDNORM, 100), 0},
        {"8 planes, stripes ending at once", planes, repeat(SDNORM, 24), 0},
        {"order 0, two planes, layers", order0, repeat({0x5A, 0xFF, 0x02}, 40), 0},
        {"lowest layer above 0", dl1, cat({CODE, SDNORM, CODE, SDNORM}), 0},
        {"private DP table", dppriv, cat({std::vector<uint8_t>(1728, 0x55), CODE, SDNORM}), 0},
        {"65535 pixels wide", wide, cat({CODE, SDNORM}), 0},
        {"65535 lines of stripes of 1", tall, cat({CODE, SDNORM, CODE, SDNORM}), 0},
        {"palette head with Lc 2", Bih{}, {0xFF, 0x07, 0, 0, 0, 2, 0, 'J', 'B', 'G'}, FLT_ERR_READ},
        {"palette head with Lc 0", Bih{}, {0xFF, 0x07, 0, 0, 0, 0, 0, 'J', 'B', 'G', 1, 2, 3}, FLT_ERR_READ},
        {"palette with fewer entries than 2^P", Bih{},
         {0xFF, 0x07, 0, 0, 0, 8, 9, 'J', 'B', 'G', 1, 2, 3, 4, 0xFF, 0x02}, 0},
    };
}

TEST_F(HostileInput, CraftedFilesEndCleanly) {
    for (const Case& c : cases()) {
        const std::vector<uint8_t> f = file(c.bih, c.data);
        for (uint32_t cap : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + (cap ? ", one byte per read" : ""));
            host::setReadCap(cap);
            const host::LoadResult r = host::loadBytes(f);
            host::setReadCap(0);
            expectSane(r, c.bih, c.what);
            if (c.status != 0) {
                EXPECT_EQ(r.status, c.status);
            }
        }
    }
}

// Requests that choose small layers, progressive passes or odd sizes, over
// a layered file whose lines are longer than the bitmap's: the line buffer
// is sized from the bitmap, and a longer layer row must not overrun it.
TEST_F(HostileInput, OddRequestsOnLayeredFiles) {
    host::Image im = host::makeImage(60, 50, 1);
    for (uint32_t y = 0; y < im.height; ++y)
        for (size_t b = 0; b < im.rowBytes(); ++b) im.row(y)[b] = uint8_t((y * 29 + b * 7) & (b + 1 < im.rowBytes() ? 0xFF : 0xF0));
    host::SaveOptions so;
    so.layerCount = 3;
    so.targetSize = {60, 50};
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(im, &bytes, so).status, FLT_SUCCESS);
    Bih h;
    h.d = 2;
    h.xd = 60;
    h.yd = 50;
    struct Request {
        uint32_t w, h;
        int32_t layerLimit;
    };
    const Request requests[] = {{1, 1, 0}, {1, 50, -1}, {60, 1, 3}, {1, 0, 0},  {0, 1, 2},
                                {8, 13, 1}, {15, 13, -5}, {65535, 65535, 100}, {16, 50, 2}};
    for (const Request& q : requests) {
        SCOPED_TRACE(std::to_string(q.w) + " x " + std::to_string(q.h) + ", limit " + std::to_string(q.layerLimit));
        host::LoadOptions o;
        o.wantedWidth = q.w;
        o.wantedHeight = q.h;
        o.layerLimit = q.layerLimit;
        const host::LoadResult r = host::loadBytes(bytes, o);
        expectSane(r, h, "request");
        EXPECT_EQ(r.status, FLT_SUCCESS);
        EXPECT_FALSE(r.lines.empty());
        // Every delivered layer is one of the file's.
        for (const host::Image& image : r.images) {
            bool known = false;
            for (uint32_t n = 0; n <= 2; ++n) known |= image.height == ceilHalf(50, n);
            EXPECT_TRUE(known) << image.height;
        }
    }
}

// A kernel that stops the load part way, with any status.
TEST_F(HostileInput, CallbackStopsTheLoadAnywhere) {
    host::Image im = host::makeImage(40, 40, 4);
    for (size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = uint8_t(i * 37);
    host::SaveOptions so;
    so.layerCount = 2;
    so.targetSize = {40, 40};
    std::vector<uint8_t> bytes;
    ASSERT_EQ(host::saveBytes(im, &bytes, so).status, FLT_SUCCESS);
    Bih h;
    h.d = 1;
    h.yd = 40;
    for (int32_t stopStatus : {0, -1, -23, -999, 2}) {
        for (int64_t line : {0, 1, 10, 19}) {
            SCOPED_TRACE("status " + std::to_string(stopStatus) + " at line " + std::to_string(line));
            host::LoadOptions o;
            o.layerLimit = -1;
            o.stopAtLine = line;
            o.stopStatus = stopStatus;
            const host::LoadResult r = host::loadBytes(bytes, o);
            testsupport::expectNothingHeld();
            // A negative status ends the load with it; 0 or above ends it as
            // finished (2 stops only the stripe's delivery).
            EXPECT_EQ(r.status, stopStatus < 0 ? stopStatus : FLT_SUCCESS);
            EXPECT_LE(r.lines.size(), 60u);
        }
    }
}

// Finding F-1: a COMMENT inside a stripe's coded data. Whether the decoder
// takes the bytes after it or refuses them, it must do the same however
// the kernel's reads cut the file.
TEST_F(HostileInput, FloatingMarkerInsideStripeDoesNotDependOnReadSize) {
    const Bih h;  // 64 x 8, one stripe of 8 lines, no prediction
    const std::vector<uint8_t> f =
        file(h, {0x12, 0x34, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x56, 0x78, 0xFF, 0x02});
    const host::LoadResult whole = host::loadBytes(f);
    for (uint32_t cap : {1u, 3u}) {
        SCOPED_TRACE("read cap " + std::to_string(cap));
        host::setReadCap(cap);
        const host::LoadResult split = host::loadBytes(f);
        host::setReadCap(0);
        EXPECT_EQ(split.status, whole.status);
        ASSERT_EQ(split.lines.size(), whole.lines.size());
        ASSERT_EQ(split.images.size(), whole.images.size());
        for (size_t i = 0; i < split.images.size(); ++i)
            EXPECT_TRUE(split.images[i].pixels == whole.images[i].pixels);
    }
}

// A kernel asking for a bitmap billions of pixels wide: the line buffer's
// size (planes x bytes of the wanted width) does not fit the kernel's 32-bit
// sizes, or not its memory; the load must say so, or deliver lines whose
// buffer really is that long, and never size the buffer from a wrapped
// product.
struct WideCall {
    BitmapRecord bitmap;
    uint32_t lines;
    uint32_t rowBytes;  // bytes of the file's own row, read from each line
    uint32_t sum;
};

int32_t KRN_CALL countLine(uint32_t, BitmapRecord* bitmap, const uint8_t* line, uint32_t, uint32_t,
                           uint32_t, uint32_t) {
    WideCall* call = reinterpret_cast<WideCall*>(bitmap);
    ++call->lines;
    for (uint32_t i = 0; i < call->rowBytes; ++i) call->sum += line[i];
    return 1;
}

TEST_F(HostileInput, HugeWantedWidthDoesNotWrapTheLineBuffer) {
    struct Case {
        uint8_t planes;
        uint32_t wantedWidth;
    };
    // In 32 bits the products wrap to 0, 16, 32 and a little under 4 GiB.
    const Case cases[] = {{8, 0xFFFFFFFFu}, {16, (1u << 31) + 8}, {32, (1u << 30) + 8}, {32, 0xFFFFFFF8u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + " planes, width " + std::to_string(c.wantedWidth));
        Bih h;
        h.p = c.planes;
        h.xd = 64;
        h.yd = 8;
        const std::string name = "mem:hostile-wide";
        host::addMemoryFile(name, file(h, cat({CODE, SDNORM})));
        WideCall call{};
        call.bitmap.width = c.wantedWidth;
        call.bitmap.height = 8;
        call.rowBytes = uint32_t(c.planes) * 8;
        LoadRequest request{};
        request.fileName = name.c_str();
        request.bitmap = &call.bitmap;
        request.lineCallback = &countLine;
        const int32_t status = fltLoad(&request);
        host::removeMemoryFile(name);
        EXPECT_TRUE(status == FLT_ERR_NOMEM || status == FLT_SUCCESS) << status;
        if (status == FLT_ERR_NOMEM) {
            EXPECT_EQ(call.lines, 0u);
        }
        testsupport::expectNothingHeld();
    }
}

}  // namespace
