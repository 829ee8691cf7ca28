#include "tools/codec.h"

#include <algorithm>
#include <atomic>

#include "common/layers.h"
#include "common/status_codes.h"

namespace jbt {

namespace {

// The largest width or height of a JBIG file the codec reads.
constexpr uint32_t kLargestLayer = 65535;

const char* statusName(int32_t status) {
    switch (status) {
        case FLT_SUCCESS: return "FLT_SUCCESS";
        case FLT_ERR_NOMEM: return "FLT_ERR_NOMEM";
        case FLT_ERR_WRITE: return "FLT_ERR_WRITE";
        case FLT_ERR_READ: return "FLT_ERR_READ";
        case FLT_ERR_NO_FILENAME: return "FLT_ERR_NO_FILENAME";
        case FLT_ERR_FORMAT: return "FLT_ERR_FORMAT";
        case FLT_ERR_OPEN: return "FLT_ERR_OPEN";
        case FLT_ERR_PARAM: return "FLT_ERR_PARAM";
        case FLT_ERR_CREATE: return "FLT_ERR_CREATE";
        case FLT_ERR_DATA: return "FLT_ERR_DATA";
        case FLT_NEED_DATA: return "FLT_NEED_DATA";
        case FLT_ABORTED: return "FLT_ABORTED";
        default: return nullptr;
    }
}

CodecError statusError(int32_t status) {
    CodecError error;
    error.message = host::statusMessage(status);
    if (const char* name = statusName(status)) error.message += std::string(" (") + name + ")";
    else error.message += " (status " + std::to_string(status) + ")";
    return error;
}

// Bytes given to the codec as a file of its own for the length of one call.
class MemoryFile {
public:
    explicit MemoryFile(const std::vector<uint8_t>& bytes)
        : name_("mem:jbigtool-" + std::to_string(++serial_)) {
        host::addMemoryFile(name_, bytes);
    }
    ~MemoryFile() { host::removeMemoryFile(name_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& name() const { return name_; }

private:
    static inline std::atomic<uint64_t> serial_{0};
    std::string name_;
};

}  // namespace

Stored storeImage(const host::Image& image, const StoreSettings& settings) {
    Stored stored;
    host::SaveOptions options;
    options.layerCount = settings.layers;
    options.targetSize = settings.haveTarget ? SizePair{settings.targetWidth, settings.targetHeight}
                                             : SizePair{image.width, image.height};
    const host::SaveResult saved = host::saveBytes(image, &stored.bytes, options);
    if (saved.status < 1) {
        stored.bytes.clear();
        stored.error = statusError(saved.status);
        return stored;
    }
    // Every file the tool writes must be one it reads back.
    MemoryFile file(stored.bytes);
    const host::InfoResult check = host::info(file.name());
    if (check.status < 1) {
        std::string reason = "the module cannot read back the file it wrote";
        if (saved.targetAfter.width > kLargestLayer || saved.targetAfter.height > kLargestLayer ||
            image.width > kLargestLayer || image.height > kLargestLayer)
            reason += " (JBIG files of this module hold at most 65535 x 65535 pixels; use --layers and --size to store it smaller)";
        stored.error.message = reason + ": " + host::statusMessage(check.status);
        stored.bytes.clear();
        return stored;
    }
    stored.width = check.info.width;
    stored.height = check.info.height;
    stored.ok = true;
    return stored;
}

Decoded decodeJbig(const std::vector<uint8_t>& bytes, const ReadSettings& settings) {
    Decoded decoded;
    MemoryFile file(bytes);
    uint32_t wantW = settings.wantWidth, wantH = settings.wantHeight;
    // A size with one part 0 asks for the layer that the other part selects.
    if ((wantW == 0) != (wantH == 0)) {
        const host::InfoResult chosen = host::info(file.name(), wantW, wantH);
        if (chosen.status >= 1) {
            wantW = chosen.info.width;
            wantH = chosen.info.height;
        } else {
            // Without the information (a file without its usual ending, say)
            // the given part alone decides: the other is left unlimited.
            if (wantW == 0) wantW = kLargestLayer;
            if (wantH == 0) wantH = kLargestLayer;
        }
    }
    host::LoadOptions options;
    // No layer is larger than 65535 in either direction, so a larger wish
    // means the same; the module sizes its line buffer from the width.
    options.wantedWidth = std::min(wantW, kLargestLayer);
    options.wantedHeight = std::min(wantH, kLargestLayer);
    options.layerLimit = settings.layerLimit;
    host::LoadResult loaded = host::load(file.name(), options);
    if (loaded.status < 1) {
        decoded.error = statusError(loaded.status);
        return decoded;
    }
    if (loaded.images.empty() || loaded.lines.empty()) {
        decoded.error.message =
            "no image was decoded (the file holds no complete stripe, or no layer fits the wanted size)";
        return decoded;
    }
    if (!(loaded.lines.back().flags & LINE_LAST)) {
        decoded.error.message = "the image is incomplete: the data end after line " +
                                std::to_string(loaded.lines.back().index + 1) + " of the layer";
        return decoded;
    }
    // Layer numbers of the delivered images, by their size.
    std::vector<SizePair> layerSizes;
    if (loaded.images.size() > 1) {
        const host::DimensionsResult dims = host::dimensions(file.name());
        if (dims.status >= 1) layerSizes = dims.sizes;
    }
    for (std::size_t i = 0; i < loaded.images.size(); ++i) {
        const host::Image& image = loaded.images[i];
        uint32_t layer = uint32_t(i);
        for (std::size_t d = 0; d < layerSizes.size(); ++d)
            if (layerSizes[d].width == image.width && layerSizes[d].height >= image.height) {
                layer = uint32_t(d);
                break;
            }
        decoded.layers.push_back(layer);
    }
    decoded.images = std::move(loaded.images);
    decoded.ok = true;
    return decoded;
}

Description describeJbig(const std::vector<uint8_t>& bytes, uint32_t wantWidth, uint32_t wantHeight) {
    Description d;
    MemoryFile file(bytes);
    const host::InfoResult info = host::info(file.name(), wantWidth, wantHeight);
    if (info.status < 1) {
        d.error = statusError(info.status);
        return d;
    }
    const host::DimensionsResult dims = host::dimensions(file.name());
    if (dims.status < 1) {
        d.error = statusError(dims.status);
        return d;
    }
    if (bytes.size() < BIH_SIZE) {
        d.error = statusError(FLT_ERR_READ);
        return d;
    }
    d.width = info.info.width;
    d.height = info.info.height;
    d.bitsPerPixel = info.info.bitsPerPixel;
    d.imageSize = info.info.imageSize;
    d.flagByte = info.info.flagByte;
    d.header = fltParseHeader(bytes.data());
    d.paletteSegment = d.header.planes <= 8 && bytes.size() >= BIH_SIZE + PALETTE_HEAD_SIZE &&
                       fltIsPaletteHead(bytes.data() + BIH_SIZE);
    // Stripes per layer: ceil(ceil(YD / 2^D) / L0).
    const uint32_t lowest = fltLayerSize(d.header.yd, d.header.d);
    d.stripes = d.header.l0 ? (lowest + d.header.l0 - 1) / d.header.l0 : 0;
    d.layerSizes = dims.sizes;
    d.ok = true;
    return d;
}

bool codecReleasedEverything(std::string* leftover) {
    const auto account = host::account();
    const auto handles = host::openHandles();
    if (account.liveBlocks == 0 && handles == 0) return true;
    *leftover = std::to_string(account.liveBlocks) + " blocks still allocated, " + std::to_string(handles) +
                " files still open";
    return false;
}

}  // namespace jbt
