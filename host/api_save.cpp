// host::save: fltSave through a SaveRequest, with beginSave / fetchLine /
// endSave serving the lines of an in-memory image.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "host/host_api.h"

namespace host {

namespace {

constexpr uint32_t KERNEL_ARG0 = 0x0A0A0A0A;  // beginSave stores this through its pointer
// This and KERNEL_ARG2 go out in the request and must come back unchanged in beginSave and
// fetchLine; a difference counts as a bad callback argument.
constexpr uint32_t KERNEL_ARG1 = 0x1B1B1B1B;
constexpr uint32_t KERNEL_ARG2 = 0x2C2C2C2C;
constexpr std::size_t CONVERSION_RECORD_SIZE = 0x20;
// Bytes after a delivered line that are deliberately not zero, so that a
// reader looking past the line length shows itself.
constexpr uint8_t LINE_SLACK_FILL = 0xFF;
constexpr std::size_t LINE_SLACK = 16;

uint32_t getPixel(const uint8_t* row, uint32_t x, uint32_t bpp) {
    uint64_t bit = uint64_t(x) * bpp;
    uint32_t v = 0;
    for (uint32_t i = 0; i < bpp; ++i, ++bit) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
}

// Only sets bits, so the target bits must be zero beforehand. At 4 bits per pixel, x = 1 and v = 5
// set bits 5 and 7 of byte 0, giving 0x05.
void putPixel(uint8_t* row, uint32_t x, uint32_t bpp, uint32_t v) {
    uint64_t bit = uint64_t(x) * bpp;
    for (uint32_t i = 0; i < bpp; ++i, ++bit)
        if ((v >> (bpp - 1 - i)) & 1u) row[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
}

// What the three callbacks share during one save. The pointers are borrowed from save(); the
// vectors own the buffers lent to the module. Their addresses are compared in later callbacks, so
// they must not be reallocated between beginSave and endSave.
struct SaveState {
    const Image* image;
    const SaveOptions* options;
    SaveResult* result;
    uint32_t bitsPerPixel = 0;  // the form beginSave was asked for
    uint32_t lineLength = 0;    // reported at 0x14 of the conversion record
    std::size_t packedBytes = 0;
    std::vector<uint8_t> conversion;
    std::vector<uint8_t> line;
    std::vector<uint8_t> paletteBlock;
    bool begun = false;
    uint32_t* kernelArg0 = nullptr;
};

// The bitmap must stay the first member: the callbacks receive only its address, and stateOf casts
// that back to the whole record.
struct SaveCall {
    BitmapRecord bitmap;
    SaveState* state;
};
// Standard layout is what guarantees that the record and its first member share one address.
static_assert(std::is_standard_layout_v<SaveCall>);

SaveState& stateOf(BitmapRecord* bitmap) { return *reinterpret_cast<SaveCall*>(bitmap)->state; }

// The conversion record must already have its size. The value is copied bytewise, so the offset
// needs no alignment.
void setLineLength(SaveState& s) {
    const uint32_t n = s.lineLength;
    std::memcpy(s.conversion.data() + CONVERSION_LINE_LENGTH_OFFSET, &n, 4);
}

// Calls are counted before the arguments are checked, so refused ones show too. A refusal returns
// before the output pointers are written and leaves begun false.
int32_t KRN_CALL onBeginSave(BitmapRecord* bitmap, uint8_t** conversionRecord, uint32_t bitsPerPixel,
                             uint32_t* kernelArg0, uint8_t** lineBuffer, uint32_t one, uint32_t kernelArg1,
                             uint32_t kernelArg2, uint8_t** paletteBlock) {
    SaveState& s = stateOf(bitmap);
    ++s.result->beginSaveCalls;
    if (!conversionRecord || !kernelArg0 || !lineBuffer || !paletteBlock || one != 1 ||
        kernelArg1 != KERNEL_ARG1 || kernelArg2 != KERNEL_ARG2 || bitsPerPixel == 0 || bitsPerPixel > 32) {
        ++s.result->badCallbackArgs;
        return FLT_ERR_PARAM;
    }
    if (s.options->beginSaveStatus < 1) return s.options->beginSaveStatus;
    const Image& image = *s.image;
    s.bitsPerPixel = bitsPerPixel;
    // Rounded up to whole bytes: 10 pixels at 3 bits are 30 bits, so 4 bytes.
    s.packedBytes = (std::size_t(image.width) * bitsPerPixel + 7) / 8;
    // An option may report another length than the pixels fill. The buffer below is sized for the
    // larger of the two, so copying packedBytes fits even when the reported length is shorter.
    s.lineLength = s.options->deliveredLineLength ? s.options->deliveredLineLength : uint32_t(s.packedBytes);
    s.conversion.assign(CONVERSION_RECORD_SIZE, 0);
    setLineLength(s);
    s.line.assign(std::max<std::size_t>(s.lineLength, s.packedBytes) + LINE_SLACK, LINE_SLACK_FILL);

    // Palette block: 8 header bytes, then 4-byte entries, at least 2^P of
    // them for P <= 8 (256 otherwise); the image's palette, else the default.
    const std::size_t entries = bitsPerPixel <= 8 ? std::size_t(1) << bitsPerPixel : 256;
    // At 4 bits this makes 16 entries, 64 bytes after the header. A shorter source palette leaves
    // the remaining entries zero and a longer one is cut off.
    s.paletteBlock.assign(PALETTE_BLOCK_ENTRIES_OFFSET + 4 * entries, 0);
    const std::vector<uint8_t> fallback = defaultPalette(bitsPerPixel).entries;
    const std::vector<uint8_t>& source = image.palette.empty() ? fallback : image.palette;
    std::copy_n(source.begin(), std::min(source.size(), 4 * entries),
                s.paletteBlock.begin() + PALETTE_BLOCK_ENTRIES_OFFSET);

    *kernelArg0 = KERNEL_ARG0;
    // Kept so that onEndSave can check that it is given the same address.
    s.kernelArg0 = kernelArg0;
    *conversionRecord = s.conversion.data();
    *lineBuffer = s.line.data();
    *paletteBlock = s.paletteBlock.data();
    s.begun = true;
    return 1;
}

// The index is recorded before any check, so refused and deliberately failed fetches are in the
// list as well. The buffers must be the very ones beginSave handed out.
int32_t KRN_CALL onFetchLine(BitmapRecord* bitmap, uint8_t* conversionRecord, uint8_t* lineBuffer,
                             uint32_t lineIndex, uint32_t lineCount, uint32_t kernelArg0, uint32_t kernelArg1,
                             uint32_t kernelArg2, uint8_t* paletteBlock) {
    SaveState& s = stateOf(bitmap);
    s.result->fetchedLines.push_back(lineIndex);
    const Image& image = *s.image;
    if (!s.begun || conversionRecord != s.conversion.data() || lineBuffer != s.line.data() ||
        paletteBlock != s.paletteBlock.data() || lineCount != 1 || kernelArg0 != KERNEL_ARG0 ||
        kernelArg1 != KERNEL_ARG1 || kernelArg2 != KERNEL_ARG2 || lineIndex >= image.height) {
        ++s.result->badCallbackArgs;
        return FLT_ERR_PARAM;
    }
    // A negative failFetchAt turns this off; otherwise the fetch of that line returns the chosen
    // status and the buffer is left as it was.
    if (s.options->failFetchAt >= 0 && int64_t(lineIndex) == s.options->failFetchAt) return s.options->fetchStatus;
    // Refilled for each line, since the buffer is reused and may have been changed since the last
    // fetch.
    std::fill(s.line.begin(), s.line.end(), LINE_SLACK_FILL);
    uint8_t* out = s.line.data();
    const uint8_t* row = image.row(lineIndex);
    if (s.bitsPerPixel == image.bitsPerPixel) {
        std::memcpy(out, row, s.packedBytes);
    } else {
        // Another depth than the image's: the low bits of each value.
        std::memset(out, 0, s.packedBytes);
        // Shifting a 32-bit value by 32 is undefined, so that depth gets its mask directly. Going
        // from 8 bits to 4, the mask is 15 and 0xA7 becomes 7.
        const uint32_t mask = s.bitsPerPixel >= 32 ? 0xFFFFFFFFu : (1u << s.bitsPerPixel) - 1;
        for (uint32_t x = 0; x < image.width; ++x)
            putPixel(out, x, s.bitsPerPixel, getPixel(row, x, image.bitsPerPixel) & mask);
    }
    // Written again with each line, so the record holds the right length even if it was altered in
    // between.
    setLineLength(s);
    return 1;
}

// Returns 1 even for bad arguments; they show only in badCallbackArgs. Before a successful
// beginSave there are no buffers to compare, so only null pointers are counted.
int32_t KRN_CALL onEndSave(BitmapRecord* bitmap, uint8_t** conversionRecord, uint32_t* kernelArg0,
                           uint8_t** lineBuffer, uint8_t** paletteBlock) {
    SaveState& s = stateOf(bitmap);
    ++s.result->endSaveCalls;
    if (!conversionRecord || !kernelArg0 || !lineBuffer || !paletteBlock ||
        (s.kernelArg0 && kernelArg0 != s.kernelArg0)) {
        ++s.result->badCallbackArgs;
        return 1;
    }
    if (s.begun && (*conversionRecord != s.conversion.data() || *lineBuffer != s.line.data() ||
                    *paletteBlock != s.paletteBlock.data()))
        ++s.result->badCallbackArgs;
    // The buffers stay with the state until save() returns, so that the
    // palette block can be reported.
    *conversionRecord = nullptr;
    *lineBuffer = nullptr;
    *paletteBlock = nullptr;
    // From here a further fetchLine is counted as bad and refused.
    s.begun = false;
    return 1;
}

}  // namespace

// The state and the request live on this stack frame, so the module may use them only until
// fltSave returns.
SaveResult save(const std::string& name, const Image& image, const SaveOptions& options) {
    SaveResult result;
    if (image.pixels.size() < image.rowBytes() * image.height) {
        result.status = FLT_ERR_PARAM;  // not a whole image: nothing to hand to the module
        return result;
    }
    SaveState state;
    state.image = &image;
    state.options = &options;
    state.result = &result;

    SaveCall call{};
    call.state = &state;
    call.bitmap.width = image.width;
    call.bitmap.height = image.height;
    call.bitmap.flagByte = image.flagByte;
    call.bitmap.prepareFlag = options.prepareFlag;

    // A copy, because options is const and the request takes a pointer; the value after the call
    // is reported as targetAfter.
    SizePair target = options.targetSize;
    SaveRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &call.bitmap;
    request.bitsPerPixel = image.bitsPerPixel;
    request.kernelArg0 = 0;  // beginSave fills it
    request.kernelArg1 = KERNEL_ARG1;
    request.kernelArg2 = KERNEL_ARG2;
    request.beginSave = &onBeginSave;
    request.endSave = &onEndSave;
    request.fetchLine = &onFetchLine;
    request.layerCount = options.layerCount;
    request.targetSize = &target;
    result.status = fltSave(&request);
    result.targetAfter = target;
    // The block is empty unless beginSave was accepted. When it was, the palette is reported even
    // if the save failed later.
    if (state.paletteBlock.size() > PALETTE_BLOCK_ENTRIES_OFFSET)
        result.paletteWritten.assign(state.paletteBlock.begin() + PALETTE_BLOCK_ENTRIES_OFFSET,
                                     state.paletteBlock.end());
    return result;
}

// The atomic serial gives each call its own memory file name, so saves on several threads do not
// collide. The bytes are fetched before the file is removed, and whatever the status, so callers
// must check it. A null bytes discards the output.
SaveResult saveBytes(const Image& image, std::vector<uint8_t>* bytes, const SaveOptions& options) {
    static std::atomic<uint64_t> serial{0};
    const std::string name = "mem:save-" + std::to_string(++serial);
    SaveResult result = save(name, image, options);
    if (bytes) *bytes = memoryFile(name);
    removeMemoryFile(name);
    return result;
}

}  // namespace host
