// fltInfo and fltEnumDimensions on arbitrary bytes. The first four bytes
// are the requested width and height.
#include "fuzz/fuzz_common.h"

#include "common/layers.h"

// Registers the input left after two 16-bit size requests as an in-memory file, then queries it
// twice: image info for the requested size, then the list of sizes it offers. Successful answers
// are compared with values recomputed from the raw header bytes, and the two statuses with each
// other. Each query is followed by a check for leftover blocks and handles, so a leak is pinned to
// one call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzing;
    setUpOnce();
    Reader in{data, size};
    const uint32_t requestedWidth = in.u16();
    const uint32_t requestedHeight = in.u16();
    const std::vector<uint8_t> file = in.rest();
    const std::string name = "mem:fuzz-info";
    host::addMemoryFile(name, file);

    const host::InfoResult info = host::info(name, requestedWidth, requestedHeight);
    checkClean();
    FUZZ_CHECK(info.status == FLT_SUCCESS || info.status == FLT_ERR_READ ||
               info.status == FLT_ERR_FORMAT);
    // The size test must come first, since the indexing below it would underflow on an empty or
    // one-byte file.
    const bool trailerOk = file.size() >= 2 && file[file.size() - 2] == 0xFF &&
                           (file.back() == 0x02 || file.back() == 0x03);
    if (file.size() < 20 && info.status == FLT_SUCCESS) fail("info accepted a file without a header");
    if (info.status == FLT_SUCCESS) {
        FUZZ_CHECK(trailerOk);
        const uint32_t xd = be32(&file[4]), yd = be32(&file[8]);
        FUZZ_CHECK(info.info.formatId == 115);
        FUZZ_CHECK(info.info.bitsPerPixel == file[2]);
        // Only bounds are checked, because the requested size may lead to a smaller layer than the
        // full one.
        FUZZ_CHECK(info.info.width >= 1 && info.info.width <= xd);
        FUZZ_CHECK(info.info.height >= 1 && info.info.height <= yd);
        FUZZ_CHECK(std::memcmp(info.info.formatName, "JBIG", 5) == 0);
        FUZZ_CHECK(info.requestedWidthAfter <= xd && info.requestedHeightAfter <= yd);
        FUZZ_CHECK(info.info.reservedZero == 0);
        // Rows of P bits per pixel padded to 4 bytes, wrapping in 32 bits.
        const uint32_t rowBytes = ((info.info.width * uint32_t(file[2]) + 31u) >> 3) & ~3u;
        // For example, width 10 at 12 bits is 120 bits: (120 + 31) >> 3 is 18, masked to 16 bytes.
        FUZZ_CHECK(info.info.imageSize == rowBytes * info.info.height);
        uint32_t flag = 0;
        if (file[2] == 12) flag = 2;
        if (file[2] == 16 && std::memcmp(&file[27], "JBG", 3) == 0) flag = file[26];
        FUZZ_CHECK(info.info.flagByte == flag);
    }

    const host::DimensionsResult dims = host::dimensions(name);
    checkClean();
    FUZZ_CHECK(dims.status == FLT_SUCCESS || dims.status == FLT_ERR_READ ||
               dims.status == FLT_ERR_FORMAT);
    // Both entry points make the same trailer and header checks.
    FUZZ_CHECK((dims.status == FLT_SUCCESS) == (info.status == FLT_SUCCESS) ||
               (info.status == FLT_ERR_READ && file[2] == 16));
    if (dims.status == FLT_SUCCESS) {
        // Sizes run from smallest to full: with d = 2, entries 0 and 1 are reduced by 2 and 1
        // steps, and entry 2 equals the header's size.
        const uint32_t d = file[1];
        FUZZ_CHECK(dims.count == int32_t(d) + 1);
        FUZZ_CHECK(dims.sizes.size() == d + 1);
        FUZZ_CHECK(dims.sizes[d].width == be32(&file[4]) && dims.sizes[d].height == be32(&file[8]));
        for (uint32_t i = 0; i < d; ++i) {
            FUZZ_CHECK(dims.sizes[i].width == fltCeilHalf(be32(&file[4]), uint8_t(d - i)));
            FUZZ_CHECK(dims.sizes[i].height == fltCeilHalf(be32(&file[8]), uint8_t(d - i)));
        }
    }
    host::removeMemoryFile(name);
    return 0;
}
