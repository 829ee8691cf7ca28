// Pieces shared by the fuzz targets: reading fuzzer bytes, making a valid
// header from a few of them, a light line callback that only fingerprints
// the lines, and the checks every target makes after an entry point.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "fuzz/fuzz_reader.h"
#include "filter/kernel_records.h"
#include "host/host_api.h"

namespace fuzzing {

inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint8_t PLANE_CHOICES[] = {1, 1, 1, 1, 2, 3, 4, 8, 12, 16, 24, 32};

// A header the reader accepts, from 8 fuzzer bytes: small sizes so that a
// run stays fast, every order the reader takes and any options.
inline std::vector<uint8_t> validHeader(Reader& in) {
    std::vector<uint8_t> bih(20, 0);
    const uint8_t a = in.u8(), b = in.u8(), c = in.u8();
    const uint8_t d = a & 3;
    bih[0] = (a & 0x80) ? uint8_t(d > 0 ? 1 : 0) : 0;  // DL, mostly 0
    bih[1] = d;
    bih[2] = PLANE_CHOICES[(a >> 2) % sizeof PLANE_CHOICES];
    const uint32_t xd = 1 + in.u8() % 200u;
    const uint32_t yd = 1 + in.u8() % 200u;
    const uint32_t l0 = 1 + in.u8() % 40u;
    putBe32(&bih[4], xd);
    putBe32(&bih[8], yd);
    putBe32(&bih[12], l0);
    bih[16] = (b & 0x80) ? uint8_t(b & 31) : 8;     // MX
    bih[17] = 0;                                  // MY
    static constexpr uint8_t ORDERS[] = {3, 3, 2, 0};
    bih[18] = ORDERS[b & 3];
    bih[19] = uint8_t(c & 0x7F);
    return bih;
}

// Decoding time grows with the pixels a header announces (a stripe is
// completed from zero bits at its marker, so a short file can ask for a
// large image); inputs above this many pixel-planes are not run.
constexpr uint64_t MAX_PIXEL_PLANES = uint64_t(1) << 22;

// True when the file's header (if it has one) is small enough to run.
inline bool smallEnough(const std::vector<uint8_t>& file) {
    if (file.size() < 20) return true;
    const uint64_t xd = be32(&file[4]), yd = be32(&file[8]), p = file[2];
    return xd * yd * (p == 0 ? 1 : p) <= MAX_PIXEL_PLANES;
}

// What the kernel saw of a load: one record per line callback.
struct Line {
    uint32_t flags;
    uint32_t index;
    uint64_t hash;
    bool operator==(const Line&) const = default;
};
struct Lines {
    std::vector<Line> lines;
    std::size_t lineBytes = 0;  // bytes of each delivered line
    std::size_t badArgs = 0;
};

constexpr uint32_t CONTEXT = 0xC0FFEE01;
constexpr uint32_t ARG = 0x5EED0002;

inline uint64_t fnv(const uint8_t* p, std::size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The bitmap record with our gatherer behind it.
struct Bitmap {
    BitmapRecord record;
    Lines* lines;
};

inline int32_t KRN_CALL onLine(uint32_t context, BitmapRecord* bitmap, const uint8_t* line,
                               uint32_t flags, uint32_t index, uint32_t count, uint32_t arg) {
    Lines& l = *reinterpret_cast<Bitmap*>(bitmap)->lines;
    if (context != CONTEXT || arg != ARG || count != 1 || line == nullptr) ++l.badArgs;
    // Reading the whole line lets ASan see a line buffer shorter than the
    // bitmap's width promises.
    l.lines.push_back(Line{flags, index, line ? fnv(line, l.lineBytes) : 0});
    return 1;
}

// A load request for `name` with a bitmap of the wanted size.
struct Load {
    Bitmap bitmap{};
    Lines lines;
    LoadRequest request{};
    std::string name;
    Load(const std::string& fileName, uint32_t width, uint32_t height, uint32_t planes,
         int32_t layerLimit)
        : name(fileName) {
        bitmap.lines = &lines;
        bitmap.record.width = width;
        bitmap.record.height = height;
        lines.lineBytes = std::size_t(planes == 0 ? 1 : planes) * ((std::size_t(width) + 7) / 8);
        request.fileName = name.c_str();
        request.bitmap = &bitmap.record;
        request.lineCallback = &onLine;
        request.callbackArg = ARG;
        request.callbackContext = CONTEXT;
        request.layerLimit = layerLimit;
    }
};

// The lines of every delivered image come in order: each image starts at
// line 0 with LINE_FIRST, goes on one line at a time with one pass value,
// and nothing follows LINE_LAST but the first line of a new image.
inline void checkLineSequence(const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        FUZZ_CHECK(((l.flags & LINE_FIRST) != 0) == (l.index == 0));
        FUZZ_CHECK((l.flags & ~uint32_t(LINE_FIRST | LINE_LAST | 3u)) == 0);
        if (i == 0) {
            FUZZ_CHECK(l.index == 0);
            continue;
        }
        const Line& prev = lines[i - 1];
        if (l.index == 0) continue;  // a new image
        FUZZ_CHECK((prev.flags & LINE_LAST) == 0);
        FUZZ_CHECK(l.index == prev.index + 1);
        FUZZ_CHECK((l.flags & 3u) == (prev.flags & 3u));
    }
}

// Statuses fltLoad may return for a file that opened.
inline bool loadStatusAllowed(int32_t s) {
    return s == FLT_SUCCESS || s == FLT_ERR_READ || s == FLT_ERR_FORMAT || s == FLT_ERR_NOMEM ||
           s == FLT_ERR_DATA;
}

// Every entry point must leave nothing allocated and no handle open.
inline void checkClean() {
    FUZZ_CHECK(host::account().liveBlocks == 0);
    FUZZ_CHECK(host::openHandles() == 0);
    host::releasePalettes();
}

// Process-wide settings for a fuzz run: a modest allocation cap so that a
// header asking for huge layers is refused quickly.
inline void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    host::resetFaults();
    host::setAllocationCap(std::size_t(256) << 20);
}

}  // namespace fuzzing
