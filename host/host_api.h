// Our stand-in for the imaging kernel: the kernel services the module
// imports (krnAlloc, krnOpen, ... in filter/kernel_services.h, implemented in
// host/), plus a small C++ API that tests, the tool and the benchmarks use to
// load and save whole images through the module's entry points.
//
// Layout: host/krn_*.cpp build libhostkrn.so (the kernel services and the
// account, faults, in-memory files and palettes below); host/api_*.cpp build
// the static host_api library (images, PNM files, load, save, info,
// messages), linked beside the module.
//
// Everything here is process-wide; the account and the fault settings are
// what tests inspect. The kernel services, the account, the file table and
// the palette table are guarded by locks, so loads and saves may run on
// several threads at once (fault settings then apply to all of them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/kernel_records.h"

namespace host {

// ---- Memory account and faults -------------------------------------------
struct Account {
    std::size_t liveBlocks = 0;
    std::size_t liveBytes = 0;
    std::size_t peakBytes = 0;     // peak live bytes since the last resetPeak()
    std::size_t allocations = 0;   // krnAlloc calls since the last resetAccountCounters()
};
Account account();
void resetPeak();                  // peak := current live bytes
void resetAccountCounters();       // allocations := 0 and peak := live

// The n-th krnAlloc from now (1-based) returns null; 0 turns it off.
void failAllocation(std::size_t n);
// krnAlloc returns null when live bytes would exceed the cap (default 1 GiB).
void setAllocationCap(std::size_t bytes);
constexpr std::size_t DEFAULT_ALLOCATION_CAP = std::size_t(1) << 30;

// Reads return at most k bytes per call (0: no limit).
void setReadCap(uint32_t k);
// Writes report short once n bytes in total have been written from now on
// (a full disk); a negative n turns it off.
void setWriteLimit(int64_t n);
// Restores every fault setting to its default (no failures, 1 GiB cap).
void resetFaults();

// ---- In-memory files -----------------------------------------------------
// Names starting with "mem:" live in memory and never touch the disk. A
// read-only file is registered with its bytes; opening a "mem:" name with
// the create flags makes (or empties) a growable one.
void addMemoryFile(const std::string& name, std::vector<uint8_t> bytes);
bool hasMemoryFile(const std::string& name);
std::vector<uint8_t> memoryFile(const std::string& name);
void removeMemoryFile(const std::string& name);
// Handles currently open (tests assert 0 after every entry point). Handles
// are the lowest free number from 0 up, so the first file opened is 0.
std::size_t openHandles();
// krnClose calls, since the process started, with a handle that was not
// open (a negative one, or one closed twice); tests assert it stays 0.
std::size_t strayCloses();

// ---- Palettes ------------------------------------------------------------
struct Palette {
    std::vector<uint8_t> entries;  // 4 bytes per entry, as given to krnCreatePalette
    uint32_t count = 0;
    bool isDefault = false;        // made by krnDefaultPalette
    uint32_t bitsPerPixel = 0;     // for defaults
};
// The palette behind a handle, or null for an unknown handle.
const Palette* palette(KrnPalette handle);
// Documented defaults: 1 bit white then black; 2 to 8 bits a grey ramp from
// black (0) to white (2^P - 1); other depths an empty palette.
Palette defaultPalette(uint32_t bitsPerPixel);
std::size_t prepareBitmapCalls();
// Forgets every palette made by krnCreatePalette (handles become unknown);
// the defaults stay. For long runs such as the fuzzer.
void releasePalettes();

// ---- Images --------------------------------------------------------------
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 1;
    std::vector<uint8_t> palette;  // 4 bytes per entry (B, G, R, 0 as the kernel stores it)
    uint32_t flagByte = 0;
    std::vector<uint8_t> pixels;   // rows of rowBytes(), P bits per pixel, MSB first, padded
    std::size_t rowBytes() const { return (std::size_t(width) * bitsPerPixel + 7) / 8; }
    uint8_t* row(uint32_t y) { return pixels.data() + std::size_t(y) * rowBytes(); }
    const uint8_t* row(uint32_t y) const { return pixels.data() + std::size_t(y) * rowBytes(); }
};
// A zero-filled image of that size and depth.
Image makeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

// ---- Loading through fltLoad ---------------------------------------------
struct LoadOptions {
    // Wanted size written into the bitmap record; 0 x 0 means the file's
    // own size (XD x YD from its header).
    uint32_t wantedWidth = 0;
    uint32_t wantedHeight = 0;
    int32_t layerLimit = 0;
    // Called once per complete image delivered (progressive loads deliver
    // several), with the pass value of its lines.
    std::function<void(const Image&, uint32_t pass)> onImage;
    // lineCallback returns this status for the line with this index of the
    // first image (to test a kernel that stops a load); -1: never.
    int64_t stopAtLine = -1;
    int32_t stopStatus = 0;
};
struct DeliveredLine {
    uint32_t flags;
    uint32_t index;
};
struct LoadResult {
    int32_t status = 0;
    std::vector<Image> images;        // every delivered image, in order; last = final
    std::vector<uint32_t> passes;     // pass value of each image
    std::vector<DeliveredLine> lines; // every lineCallback call, in order
    uint32_t paletteCount = 0;        // bitmap record fields after the load
    KrnPalette palette = nullptr;
    uint32_t flagByte = 0;
    uint32_t prepareFlag = 0;
    // lineCallback calls whose context, argument or line count differed
    // from what the request carries.
    std::size_t badCallbackArgs = 0;
};
// A load that ends without LINE_LAST (a truncated file) keeps its last
// image partial: its height is the highest line index received + 1, and any
// line not received within that is zero. Partial images are not passed to
// onImage.
//
// Loads a file (a path, or a "mem:" name). Images are sized from the file's
// header and the number of lines delivered; pixels are raw values
// (1 = black for one bit per pixel, as coded in the file); palette entries
// come from the palette the load set.
LoadResult load(const std::string& name, const LoadOptions& options = {});
// Same, from bytes: registers them as a temporary in-memory file.
LoadResult loadBytes(const std::vector<uint8_t>& bytes, const LoadOptions& options = {});

// ---- Saving through fltSave ----------------------------------------------
struct SaveOptions {
    uint32_t layerCount = 0;
    SizePair targetSize{0, 0};
    uint32_t prepareFlag = 0;
    // Fault injection in the kernel callbacks.
    int32_t beginSaveStatus = 1;   // beginSave returns this
    int64_t failFetchAt = -1;      // fetchLine of this line index returns fetchStatus
    int32_t fetchStatus = 0;
    // Length beginSave reports for a line (0: the image's row length).
    uint32_t deliveredLineLength = 0;
};
struct SaveResult {
    int32_t status = 0;
    std::size_t beginSaveCalls = 0;
    std::size_t endSaveCalls = 0;
    std::vector<uint32_t> fetchedLines;  // line indices in the order fetchLine was asked
    SizePair targetAfter{0, 0};          // targetSize after the call (clamped in place)
    std::vector<uint8_t> paletteWritten; // palette block as it was after fltSave (4-byte entries)
    // Callback calls with arguments other than those beginSave handed out
    // (conversion record, line buffer, palette block, kernel arguments), or
    // a line index outside the image.
    std::size_t badCallbackArgs = 0;
};
SaveResult save(const std::string& name, const Image& image, const SaveOptions& options = {});
// Saves into a fresh in-memory file and returns its bytes in *bytes.
SaveResult saveBytes(const Image& image, std::vector<uint8_t>* bytes,
                     const SaveOptions& options = {});

// ---- PNM files (host/api_pnm.cpp) -----------------------------------------
// Reads P4 (1 bit, 1 = black), P5 (maxval up to 65535: 8 or 16 bits per
// sample as stored) and P6 (24 bits) into an image of that many bits per
// pixel; false with a one-line reason in *error otherwise.
bool readPnm(const std::string& path, Image* image, std::string* error);
bool readPnmBytes(const std::vector<uint8_t>& bytes, Image* image, std::string* error);
// Writes P4 for 1 bit, P5 with maxval 2^P - 1 for 2 to 16 bits, P6 for 24.
bool writePnm(const std::string& path, const Image& image, std::string* error);

// ---- Information ---------------------------------------------------------
struct InfoResult {
    int32_t status = 0;
    FileInfoRecord info{};
    uint32_t requestedWidthAfter = 0;
    uint32_t requestedHeightAfter = 0;
};
InfoResult info(const std::string& name, uint32_t requestedWidth = 0,
                uint32_t requestedHeight = 0);
struct DimensionsResult {
    int32_t status = 0;
    int32_t count = 0;
    std::vector<SizePair> sizes;
};
DimensionsResult dimensions(const std::string& name);

// A short message for every status code ("not a JBIG file this module
// accepts", "file ends before the header", ...).
std::string statusMessage(int32_t status);

}  // namespace host
