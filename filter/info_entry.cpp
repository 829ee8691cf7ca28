// The entry points that only look at a file: fltInfo and fltEnumDimensions,
// and the module entry DllMain.
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"

namespace {

// Reads the last two bytes and the BIH of an open file and checks both.
int32_t readCheckedHeader(KrnFile file, uint8_t* bih) {
    uint8_t trailer[2];
    // The trailer is checked before the header, so a file without a valid ending is refused early.
    // The order also leaves the file position just past the BIH, where fltInfo goes on reading.
    krnSeek(file, -2, KRN_SEEK_END);
    if (krnRead(file, trailer, 2) != 2) return FLT_ERR_READ;
    if (fltCheckTrailer(trailer) != FLT_SUCCESS) return FLT_ERR_FORMAT;
    krnSeek(file, 0, KRN_SEEK_SET);
    if (krnRead(file, bih, BIH_SIZE) != int32_t(BIH_SIZE)) return FLT_ERR_READ;
    return fltCheckHeader(bih);
}

}  // namespace

// Describes a file the kernel has already opened. The handle stays open on every return, and the
// file position has moved.
extern "C" int32_t FLT_CALL fltInfo(InfoRequest* request) {
    if (request == nullptr || request->info == nullptr) return FLT_ERR_PARAM;
    uint8_t bih[BIH_SIZE];
    const int32_t status = readCheckedHeader(request->fileHandle, bih);
    if (status != FLT_SUCCESS) return status;

    const JbigHeader header = fltParseHeader(bih);
    const uint8_t d = header.d;
    const uint8_t planes = header.planes;
    const uint32_t xd = header.xd;
    const uint32_t yd = header.yd;
    // Clamping writes back into the request, so the caller sees the reduced values. A requested 0
    // stays 0 and means no wish for that dimension.
    if (request->requestedWidth > xd) request->requestedWidth = xd;
    if (request->requestedHeight > yd) request->requestedHeight = yd;

    uint32_t width = xd;
    uint32_t height = yd;
    // The width decides when both are given; the height counts only when the width is 0.
    if (request->requestedWidth != 0 || request->requestedHeight != 0) {
        int32_t n = request->requestedWidth != 0 ? fltHalvings(xd, request->requestedWidth)
                                                 : fltHalvings(yd, request->requestedHeight);
        // The requests are clamped to the image, so n is never negative here.
        if (n < 0) n = 0;
        // A file holds at most d halvings. With d = 1 and n = 2, a 1000-pixel width is reported as
        // 500, not 250.
        if (n > d) n = d;
        width = fltCeilHalf(xd, uint8_t(n));
        height = fltCeilHalf(yd, uint8_t(n));
    }

    FileInfoRecord* info = request->info;
    info->formatId = FLT_FORMAT_ID_JBIG;
    info->width = width;
    info->height = height;
    info->bitsPerPixel = planes;

    uint32_t flagByte = 0;
    if (planes == 16) {
        uint8_t head[PALETTE_HEAD_SIZE];
        if (krnRead(request->fileHandle, head, PALETTE_HEAD_SIZE) != int32_t(PALETTE_HEAD_SIZE))
            return FLT_ERR_READ;
        if (fltIsPaletteHead(head)) flagByte = head[6];
    } else if (planes == 12) {
        flagByte = 2;
    }
    info->flagByte = flagByte;
    info->reservedZero = 0;
    // Each row is padded to a multiple of four bytes: width 33 at 1 bit gives 64 >> 3 = 8 bytes.
    info->imageSize = (((width * uint32_t(planes) + 31u) >> 3) & ~3u) * height;

    static const char name[] = "JBIG";
    // sizeof counts the terminating zero, so five bytes are copied.
    for (unsigned i = 0; i < sizeof name; ++i) info->formatName[i] = name[i];
    return FLT_SUCCESS;
}

extern "C" int32_t FLT_CALL fltEnumDimensions(DimensionRequest* request) {
    if (request == nullptr || request->fileName == nullptr || request->count == nullptr)
        return FLT_ERR_PARAM;
    const KrnFile file = krnOpen(request->fileName, KRN_OPEN_READ, KRN_MODE_READ);
    if (file < 0) return FLT_ERR_OPEN;
    uint8_t bih[BIH_SIZE];
    const int32_t status = readCheckedHeader(file, bih);
    // On failure neither count nor sizes has been written.
    if (status != FLT_SUCCESS) {
        krnClose(file);
        return status;
    }
    const JbigHeader header = fltParseHeader(bih);
    const uint8_t d = header.d;
    const uint32_t xd = header.xd;
    const uint32_t yd = header.yd;
    *request->count = int32_t(d) + 1;
    // With sizes null, a caller can learn the count first and then provide the room.
    if (request->sizes != nullptr) {
        // Smallest layer first: for d = 2 and xd = 1001 the widths are 251, 501, 1001.
        for (uint32_t i = 0; i <= d; ++i) {
            request->sizes[i].width = fltCeilHalf(xd, uint8_t(d - i));
            request->sizes[i].height = fltCeilHalf(yd, uint8_t(d - i));
        }
    }
    krnClose(file);
    return FLT_SUCCESS;
}

// Windows treats 0 on process attach as a failed load, so the result must be non-zero.
extern "C" int32_t FLT_CALL DllMain(void*, uint32_t, void*) { return 1; }
