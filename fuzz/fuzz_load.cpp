// fltLoad on arbitrary bytes, through an in-memory file. The first bytes
// choose how: whether a valid header is glued in front (so that the fuzzer
// reaches the stripe data at once), the wanted size, the layer limit and a
// cap on the bytes each read returns.
#include "fuzz/fuzz_common.h"

#include <algorithm>

#include "filter/entry_points.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzing;
    setUpOnce();
    Reader in{data, size};
    const uint8_t mode = in.u8();
    const uint16_t wantedWidth = in.u16();
    const uint16_t wantedHeight = in.u16();
    const int32_t layerLimit = int8_t(in.u8());
    const uint8_t readCap = in.u8();
    // Which allocation fails in the second load (mode bit 3): picked by the
    // last byte, which stays part of the file.
    const uint8_t failPick = size > 0 ? data[size - 1] : 0;

    std::vector<uint8_t> file;
    if (mode & 1) file = validHeader(in);
    const std::vector<uint8_t> rest = in.rest();
    file.insert(file.end(), rest.begin(), rest.end());
    if (!smallEnough(file)) return 0;

    const uint32_t planes = file.size() >= 3 ? file[2] : 1;
    // Mode bit 1: the file's own size (as a kernel asks for a full load).
    uint32_t w = wantedWidth, h = wantedHeight;
    if ((mode & 2) && file.size() >= 20) {
        w = be32(&file[4]);
        h = be32(&file[8]);
    }
    const std::string name = "mem:fuzz-load";
    host::addMemoryFile(name, file);
    host::setReadCap((mode & 4) ? readCap : 0);
    host::resetAccountCounters();
    Load load(name, w, h, planes, layerLimit);
    const int32_t status = fltLoad(&load.request);
    const std::size_t allocations = host::account().allocations;
    // Mode bit 3: the same load again with one of its allocations failing.
    // It must end with FLT_ERR_NOMEM after a prefix of the lines.
    if ((mode & 8) && allocations > 0) {
        checkClean();
        const std::size_t n = 1 + failPick % allocations;
        host::failAllocation(n);
        Load failing(name, w, h, planes, layerLimit);
        const int32_t failed = fltLoad(&failing.request);
        host::failAllocation(0);
        FUZZ_CHECK(failed == FLT_ERR_NOMEM);
        FUZZ_CHECK(failing.lines.lines.size() <= load.lines.lines.size());
        FUZZ_CHECK(std::equal(failing.lines.lines.begin(), failing.lines.lines.end(), load.lines.lines.begin()));
    }
    host::setReadCap(0);
    host::removeMemoryFile(name);

    if (std::getenv("FUZZ_VERBOSE"))
        std::fprintf(stderr, "fltLoad: status %d, %zu lines\n", int(status), load.lines.lines.size());
    FUZZ_CHECK(loadStatusAllowed(status));
    FUZZ_CHECK(load.lines.badArgs == 0);
    checkLineSequence(load.lines.lines);
    for (const Line& l : load.lines.lines) FUZZ_CHECK(l.index < 65536);
    // Header and palette failures come before any line; the only format
    // refusal inside the stripe data is a differential layer that needs the
    // default deterministic-prediction table, which this build lacks.
    if (status == FLT_ERR_READ) FUZZ_CHECK(load.lines.lines.empty());
    if (status == FLT_ERR_FORMAT && !load.lines.lines.empty())
        FUZZ_CHECK(file[1] > 0 && (file[19] & 0x04) != 0);
    checkClean();
    return 0;
}
