#include "tools/codec.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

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

std::string sizeText(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The codec's own words, shown with -v.
std::string statusDetail(int32_t status) {
    const char* name = statusName(status);
    return (name ? std::string(name) : "status " + std::to_string(status)) + ": " + host::statusMessage(status);
}

// Plain words for a status where nothing more particular is known.
CodecError statusError(int32_t status) {
    CodecError error;
    switch (status) {
        case FLT_ERR_NOMEM: error.message = "out of memory"; break;
        case FLT_ERR_READ: error.message = "the file ends too early"; break;
        case FLT_ERR_FORMAT: error.message = "not a JBIG file this program reads"; break;
        case FLT_ERR_DATA: error.message = "the stripe data are corrupt"; break;
        case FLT_ERR_PARAM: error.message = "the image cannot be stored with these settings"; break;
        case FLT_ERR_WRITE:
        case FLT_ERR_CREATE: error.message = "the file cannot be written"; break;
        case FLT_ERR_OPEN: error.message = "the file cannot be opened"; break;
        default: error.message = "the codec failed"; break;
    }
    error.detail = statusDetail(status);
    return error;
}

// What the store refused: the same plan as the encoder's set-up (halvings
// towards the target, then one per layer below the top), told with the
// limit that is not met. Empty when none of the limits explains it.
std::string storeLimit(const host::Image& image, const StoreSettings& settings) {
    constexpr uint32_t kLowestMin = 8, kMaxRowBytes = 65535;
    const uint32_t w = image.width, h = image.height;
    if (w < kLowestMin || h < kLowestMin)
        return sizeText(w, h) + " is too small: the lowest layer must be at least 8x8";
    uint32_t toTarget = 0;
    if (settings.layers > 0) {
        const uint32_t tw = settings.haveTarget ? std::min(settings.targetWidth, w) : w;
        const uint32_t th = settings.haveTarget ? std::min(settings.targetHeight, h) : h;
        int32_t n = 0;
        if (tw == 0 && th != 0) n = fltHalvings(h, th);
        else if (tw != 0 && th == 0) n = fltHalvings(w, tw);
        else n = std::max(fltHalvings(w, tw != 0 ? tw : 1u), fltHalvings(h, th != 0 ? th : 1u));
        toTarget = uint32_t(std::max(n, 0));
    }
    auto fits = [&](uint32_t halvings) {
        return fltLayerSize(w, halvings) >= kLowestMin && fltLayerSize(h, halvings) >= kLowestMin;
    };
    if (!fits(toTarget))
        return "--size " + sizeText(settings.targetWidth, settings.targetHeight) + " makes the stored image " +
               sizeText(fltLayerSize(w, toTarget), fltLayerSize(h, toTarget)) +
               ", too small: the lowest layer must be at least 8x8";
    const uint32_t layers = std::max(settings.layers, 1u);
    const uint32_t halvings = toTarget + layers - 1;
    if (!fits(halvings)) {
        uint32_t most = 1;
        while (most < 255 && fits(toTarget + most)) ++most;
        return "with " + std::to_string(layers) + " layers the lowest would be " +
               sizeText(fltLayerSize(w, halvings), fltLayerSize(h, halvings)) +
               ", but it must be at least 8x8: at most " + std::to_string(most) +
               (most == 1 ? " layer fits" : " layers fit");
    }
    const uint64_t rowBytes = (uint64_t(w) + 7) / 8 * image.bitsPerPixel;
    if (rowBytes > kMaxRowBytes)
        return std::to_string(w) + " pixels at " + std::to_string(image.bitsPerPixel) +
               " bits per pixel is too wide: a row of all bit planes must fit in 65535 bytes (at most " +
               std::to_string(kMaxRowBytes / image.bitsPerPixel * 8) + " pixels)";
    return "";
}

bool isPng(const std::vector<uint8_t>& b) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return b.size() >= 8 && std::equal(signature, signature + 8, b.begin());
}

bool isPnm(const std::vector<uint8_t>& b) {
    return b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
           (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t');
}

// Why a file is not one the codec reads, as far as its first bytes tell.
std::string notJbig(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return "the file is empty";
    if (isPng(bytes)) return "not a JBIG file: it is a PNG image ('jbigtool encode' stores one)";
    if (isPnm(bytes)) return "not a JBIG file: it is a PNM image ('jbigtool encode' stores one)";
    if (bytes.size() < BIH_SIZE)
        return "not a JBIG file: " + std::to_string(bytes.size()) + " bytes are too few for the 20-byte header";
    const JbigHeader h = fltParseHeader(bytes.data());
    const uint32_t p = h.planes;
    if (h.xd == 0 || h.yd == 0) return "not a JBIG file: the header gives no width or height";
    if (h.xd > 65535 || h.yd > 65535)
        return "a JBIG file of " + sizeText(h.xd, h.yd) + ", and this program reads at most 65535x65535";
    if (h.order & (ORDER_HITOLO | ORDER_SEQ))
        return "a JBIG file whose layers are in an order this program does not read (HITOLO or SEQ)";
    if (p != 0 && p <= 32 && (p <= 8 || p == 12 || p == 16 || p == 24 || p == 32)) {
        if (h.mx > 32 || h.my != 0)
            return "a JBIG file whose template offsets (MX " + std::to_string(h.mx) + ", MY " + std::to_string(h.my) +
                   ") this program does not read (MX at most 32, MY 0)";
        if (fltCheckHeader(bytes.data()) != FLT_SUCCESS) return "not a JBIG file: its header is invalid";
        if ((h.options & OPT_DPON) && !(h.options & OPT_DPPRIV) && h.d > h.dl)
            return "a JBIG file whose higher layers use deterministic prediction with the standard table, "
                   "which this program does not read";
        if (fltCheckTrailer(bytes.data() + bytes.size() - 2) != FLT_SUCCESS)
            return "the file does not end as a JBIG file does (with the end of a stripe)";
        return "not a JBIG file this program reads";
    }
    if (p == 0) return "not a JBIG file: the header gives no bit planes";
    return "a JBIG file of " + std::to_string(p) +
           " bit planes, and this program reads 1 to 8, 12, 16, 24 and 32";
}

// A status of a decode or a description, in words about the file.
CodecError readError(int32_t status, const std::vector<uint8_t>& bytes) {
    CodecError error = statusError(status);
    if (status == FLT_ERR_FORMAT) error.message = notJbig(bytes);
    if (status == FLT_ERR_READ) {
        if (bytes.size() < BIH_SIZE) error.message = notJbig(bytes);
        else error.message = "the file ends too early, inside its header or palette";
    }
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

// Where the stripes of a file end: a walk over the stripe data and the
// marker segments between them, from the end of the header (and palette
// segment) on.
struct StripeWalk {
    uint32_t stripes = 0;       // complete stripes (ended by SDNORM or SDRST)
    std::size_t lastEnd = 0;    // offset just after the last one
    bool aborted = false;       // an ABORT marker stopped the data
    int badMarker = -1;         // a marker byte this walk does not know
};

StripeWalk walkStripes(const std::vector<uint8_t>& b, std::size_t start) {
    StripeWalk walk;
    walk.lastEnd = start;
    std::size_t i = start;
    const std::size_t n = b.size();
    while (i + 1 < n) {
        if (b[i] != MARK_ESC) {
            ++i;
            continue;
        }
        const uint8_t marker = b[i + 1];
        if (marker == MARK_STUFF) {
            i += 2;
        } else if (marker == MARK_SDNORM || marker == MARK_SDRST) {
            i += 2;
            ++walk.stripes;
            walk.lastEnd = i;
        } else if (marker == MARK_ABORT) {
            walk.aborted = true;
            break;
        } else if (marker == MARK_NEWLEN) {
            i += 6;
        } else if (marker == MARK_ATMOVE) {
            i += 8;
        } else if (marker == MARK_COMMENT && i + 6 <= n) {
            i += 6 + std::size_t(fltReadBe32(b.data() + i + 2));
        } else {
            walk.badMarker = marker;
            break;
        }
    }
    return walk;
}

// Why the file does not end with its last stripe, in words.
std::string describeEnd(const std::vector<uint8_t>& bytes, const StripeWalk& walk, uint32_t expected) {
    const std::string of = " of " + std::to_string(expected) + " stripes";
    const std::string done = std::to_string(walk.stripes) + of;
    if (walk.aborted) return "an ABORT marker ends the data after " + done;
    if (walk.badMarker >= 0) {
        char marker[16];
        std::snprintf(marker, sizeof marker, "0x%02X", unsigned(walk.badMarker) & 0xFFu);
        return std::string("an unknown marker (ESC ") + marker + ") after " + done;
    }
    if (walk.stripes < expected)
        return "the data end inside stripe " + std::to_string(walk.stripes + 1) + of + ": the file is cut short";
    const std::size_t stray = bytes.size() - walk.lastEnd;
    const bool zeros = std::all_of(bytes.begin() + long(walk.lastEnd), bytes.end(), [](uint8_t v) { return v == 0; });
    return std::to_string(stray) + (stray == 1 ? " byte" : " bytes") + (zeros ? " of zeros" : "") +
           " after the last of " + std::to_string(walk.stripes) + " stripes";
}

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
        if (saved.status == FLT_ERR_PARAM) {
            const std::string limit = storeLimit(image, settings);
            if (!limit.empty()) stored.error.message = limit;
        }
        return stored;
    }
    // Every file the tool writes must be one it reads back.
    MemoryFile file(stored.bytes);
    const host::InfoResult check = host::info(file.name());
    if (check.status < 1) {
        stored.error = statusError(check.status);
        const uint32_t topW = settings.layers ? std::min(saved.targetAfter.width, image.width) : image.width;
        const uint32_t topH = settings.layers ? std::min(saved.targetAfter.height, image.height) : image.height;
        if (topW > kLargestLayer || topH > kLargestLayer || image.width > kLargestLayer || image.height > kLargestLayer)
            stored.error.message = sizeText(image.width, image.height) +
                                   " is too large: this program reads back JBIG files of at most 65535x65535 "
                                   "(--layers and --size store it smaller)";
        else
            stored.error.message = "the file written cannot be read back";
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
        const Description chosen = describeJbig(bytes, wantW, wantH);
        if (chosen.ok) {
            wantW = chosen.width;
            wantH = chosen.height;
        } else {
            // Without the information the given part alone decides: the
            // other is left unlimited.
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
        decoded.error = readError(loaded.status, bytes);
        return decoded;
    }
    if (loaded.images.empty() || loaded.lines.empty()) {
        decoded.error.message =
            "no image was decoded (the file holds no complete stripe, or no layer fits the wanted size)";
        return decoded;
    }
    if (!(loaded.lines.back().flags & LINE_LAST)) {
        // The height the layer being decoded should have, from the header.
        const host::Image& partial = loaded.images.back();
        std::string of = "of the layer";
        if (bytes.size() >= BIH_SIZE) {
            const JbigHeader h = fltParseHeader(bytes.data());
            for (uint32_t n = 0; n <= h.d; ++n)
                if (fltLayerSize(h.xd, n) == partial.width) {
                    of = "of " + std::to_string(fltLayerSize(h.yd, n));
                    break;
                }
        }
        decoded.error.message = "the image is incomplete: the data end after line " +
                                std::to_string(loaded.lines.back().index + 1) + " " + of;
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
    // A file whose header is valid but whose last bytes are not the end of a
    // stripe (which the codec's description refuses) is described from its
    // bytes up to the end of its last stripe, and the oddity reported.
    std::vector<uint8_t> described;
    if (bytes.size() >= BIH_SIZE && fltCheckHeader(bytes.data()) == FLT_SUCCESS &&
        (bytes.size() < BIH_SIZE + 2 || fltCheckTrailer(bytes.data() + bytes.size() - 2) != FLT_SUCCESS)) {
        const JbigHeader h = fltParseHeader(bytes.data());
        std::size_t start = BIH_SIZE;
        if (h.planes <= 8 && bytes.size() >= BIH_SIZE + PALETTE_HEAD_SIZE && fltIsPaletteHead(bytes.data() + BIH_SIZE))
            start += PALETTE_HEAD_SIZE + (std::size_t(4) << h.planes);
        start = std::min(start, bytes.size());
        const StripeWalk walk = walkStripes(bytes, start);
        const uint32_t perLayer = (fltLayerSize(h.yd, h.d) + h.l0 - 1) / h.l0;
        const uint32_t expected = perLayer * (uint32_t(h.d) - h.dl + 1) * h.planes;
        d.oddEnd = describeEnd(bytes, walk, expected);
        described.assign(bytes.begin(), bytes.begin() + long(walk.stripes ? walk.lastEnd : start));
        if (walk.stripes == 0) described.insert(described.end(), {MARK_ESC, MARK_SDNORM});
    }
    MemoryFile file(d.oddEnd.empty() ? bytes : described);
    const host::InfoResult info = host::info(file.name(), wantWidth, wantHeight);
    if (info.status < 1) {
        d.error = readError(info.status, bytes);
        return d;
    }
    const host::DimensionsResult dims = host::dimensions(file.name());
    if (dims.status < 1) {
        d.error = readError(dims.status, bytes);
        return d;
    }
    if (bytes.size() < BIH_SIZE) {
        d.error = readError(FLT_ERR_READ, bytes);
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
