// Encoding: an image in memory or given line by line, into memory or a
// file, through the codec's encoder with the settings a kernel's module
// uses by default, or those of EncodeSettings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_layout.h"
#include "common/layers.h"
#include "encoder/encoder_state.h"
#include "jbigcodec/internal.h"
#include "jbigcodec/memory.h"

namespace jbigcodec {

namespace {

// A growable file in memory with a position.
struct MemoryOutput {
    std::vector<uint8_t>* bytes;
    std::size_t position = 0;

    static int32_t write(void* context, const uint8_t* data, uint32_t count) {
        auto* o = static_cast<MemoryOutput*>(context);
        try {
            if (o->bytes->size() < o->position + count) o->bytes->resize(o->position + count);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (count) std::memcpy(o->bytes->data() + o->position, data, count);
        o->position += count;
        return int32_t(count);
    }
    static int32_t seek(void* context, int32_t offset, int32_t origin) {
        auto* o = static_cast<MemoryOutput*>(context);
        const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(o->position) : int64_t(o->bytes->size());
        const int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) return -1;
        o->position = std::size_t(target);
        return int32_t(target);
    }
    static int32_t read(void* context, uint8_t* buffer, uint32_t count) {
        auto* o = static_cast<MemoryOutput*>(context);
        const std::size_t left = o->position < o->bytes->size() ? o->bytes->size() - o->position : 0;
        const std::size_t n = std::min<std::size_t>(left, count);
        if (n) std::memcpy(buffer, o->bytes->data() + o->position, n);
        o->position += n;
        return int32_t(n);
    }
    static int32_t truncate(void* context) {
        auto* o = static_cast<MemoryOutput*>(context);
        o->bytes->resize(std::min(o->position, o->bytes->size()));
        return 1;
    }
};

struct ImageSource {
    const Image* image;
    static int32_t fetch(void* context, uint32_t index, const uint8_t** line, uint32_t* length) {
        const Image& im = *static_cast<ImageSource*>(context)->image;
        *line = im.row(index);
        *length = uint32_t(im.rowBytes());
        return 1;
    }
};

struct CallerSource {
    LineSource source;
    void* context;
    bool stopped = false;
    static int32_t fetch(void* context, uint32_t index, const uint8_t** line, uint32_t* length) {
        auto* s = static_cast<CallerSource*>(context);
        std::size_t n = 0;
        *line = nullptr;
        if (!s->source(s->context, index, line, &n) || *line == nullptr) {
            s->stopped = true;
            return ERR_STOPPED;
        }
        *length = uint32_t(std::min<std::size_t>(n, UINT32_MAX));
        return 1;
    }
};

Status checkDepth(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    if (width == 0 || height == 0) return fail(ERR_PARAM, "the image is empty (" + std::to_string(width) + "x" +
                                                              std::to_string(height) + ")");
    if (bitsPerPixel == 0 || (bitsPerPixel > 8 && bitsPerPixel != 12 && bitsPerPixel != 16 &&
                              bitsPerPixel != 24 && bitsPerPixel != 32))
        return fail(ERR_PARAM, std::to_string(bitsPerPixel) +
                                   " bits per pixel cannot be stored (1 to 8, 12, 16, 24 or 32 can)");
    return Status{};
}

EncSetupParams setupParams(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncodeOptions& options,
                           const MemoryAccount& account) {
    EncSetupParams p{};
    p.width = width;
    p.height = height;
    p.bitsPerPixel = bitsPerPixel;
    p.layerCount = options.layers;
    const bool fullSize = options.targetWidth == 0 && options.targetHeight == 0;
    p.targetWidth = fullSize ? width : options.targetWidth;
    p.targetHeight = fullSize ? height : options.targetHeight;
    p.allocator = *account.codecAllocator();
    p.settings = EncSettings{};
    const EncodeSettings& set = options.settings;
    p.settings.lowestTemplate = set.lowestTemplate;
    p.settings.mx = set.maxAtOffset;
    p.settings.atStrategy = set.maxAtOffset == 0 ? ENC_AT_FIXED : set.atStrategy;
    p.settings.l0 = set.stripeHeight;
    p.settings.tpbon = set.typicalPrediction ? ENC_TPBON_ON : ENC_TPBON_OFF;
    return p;
}

// The settings in plain words when one is out of range.
Status checkSettings(const EncodeSettings& set) {
    if (set.lowestTemplate > TEMPLATE_CHOOSE)
        return fail(ERR_PARAM, "lowestTemplate " + std::to_string(set.lowestTemplate) +
                                   " is none of TEMPLATE_THREE_LINE, TEMPLATE_TWO_LINE, TEMPLATE_CHOOSE");
    if (set.maxAtOffset > ENC_MX_LARGEST)
        return fail(ERR_PARAM, "maxAtOffset " + std::to_string(set.maxAtOffset) + " is out of range: 0 to 32");
    if (set.atStrategy > AT_SEARCH)
        return fail(ERR_PARAM, "atStrategy " + std::to_string(set.atStrategy) +
                                   " is neither AT_MODULE_RULE nor AT_SEARCH");
    if (set.stripeHeight > ENC_L0_LARGEST)
        return fail(ERR_PARAM, "stripeHeight " + std::to_string(set.stripeHeight) + " is out of range: 0 to 65535");
    return Status{};
}

// Why the encoder's set-up refused, in the words of the image and its limit.
Status planFailure(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncodeOptions& options) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (uint64_t(fltRowBytes(width)) * bitsPerPixel > 65535)
        return fail(ERR_PARAM, size + " is too wide at " + std::to_string(bitsPerPixel) +
                                   " bits per pixel: a row may hold at most 65535 bytes");
    if (width < 8 || height < 8)
        return fail(ERR_PARAM, size + " is too small: the lowest layer must be at least 8x8");
    uint32_t most = 1;
    while (most < 32 && fltLayerSize(width, most) >= 8 && fltLayerSize(height, most) >= 8) ++most;
    if (options.layers > most)
        return fail(ERR_PARAM, size + " cannot be stored in " + std::to_string(options.layers) +
                                   " layers: the lowest layer must be at least 8x8, which allows at most " +
                                   std::to_string(most));
    if (options.layers > 0 && (options.targetWidth != 0 || options.targetHeight != 0))
        return fail(ERR_PARAM, size + " halved towards " + std::to_string(options.targetWidth) + "x" +
                                   std::to_string(options.targetHeight) + " in " + std::to_string(options.layers) +
                                   " layers leaves a lowest layer below 8x8");
    return fail(ERR_PARAM, size + " has too many stripes to be stored");
}

Status statusOfCodec(int32_t status, const MemoryAccount& account, bool stopped) {
    if (stopped || status == ERR_STOPPED) return fail(ERR_STOPPED, "stopped by the line source");
    if (status == FLT_ERR_NOMEM && account.ceilingRefused())
        return fail(ERR_LIMIT, "encoding needs more than the memory limit of " + std::to_string(account.ceiling()) +
                                   " bytes");
    return fail(status, codecMessage(status));
}

Status encodeWith(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncLineSource& source,
                  const EncOutput& output, const EncodeOptions& options, const bool* stopped) {
    Status s = checkDepth(width, height, bitsPerPixel);
    if (!s) return s;
    s = checkSettings(options.settings);
    if (!s) return s;
    MemoryAccount account(options.allocator, 0);
    EncSetupParams params = setupParams(width, height, bitsPerPixel, options, account);
    EncoderState state{};
    int32_t status = encChooseLowestTemplate(&params, &source);
    if (status != FLT_SUCCESS && status != FLT_ERR_PARAM)
        return statusOfCodec(status, account, stopped != nullptr && *stopped);
    if (status == FLT_SUCCESS) status = encSetup(&state, &params);
    if (status != FLT_SUCCESS) {
        encRelease(&state);
        if (status == FLT_ERR_PARAM) return planFailure(width, height, bitsPerPixel, options);
        return statusOfCodec(status, account, false);
    }
    std::vector<uint8_t> palette;
    uint8_t flag = 0;
    if (bitsPerPixel <= 8) {
        const Palette fallback = defaultPalette(bitsPerPixel);
        const Palette& given = options.palette.entries.empty() ? fallback : options.palette;
        palette.assign(std::size_t(4) << bitsPerPixel, 0);
        std::copy_n(given.entries.begin(), std::min(given.entries.size(), palette.size()), palette.begin());
        flag = options.palette.flagByte;
    }
    status = encBeginFile(&state, &output, bitsPerPixel <= 8 ? palette.data() : nullptr, flag);
    if (status == FLT_SUCCESS) status = encEncodeImage(&state, &source);
    const int32_t end = encEndFile(&state);
    if (status == FLT_SUCCESS) status = end;
    if (status == FLT_SUCCESS && options.choices != nullptr) {
        EncodeChoices& c = *options.choices;
        c.lowestTemplate = (state.options & OPT_LRLTWO) ? TEMPLATE_TWO_LINE : TEMPLATE_THREE_LINE;
        c.maxAtOffset = state.mx;
        c.stripeHeight = state.l0;
        c.atMoves = state.atMoves;
        c.atMoveOffsets = state.atMoveOffsets;
    }
    encRelease(&state);
    if (status != FLT_SUCCESS) return statusOfCodec(status, account, stopped != nullptr && *stopped);
    return Status{};
}

Status encodeToMemory(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncLineSource& source,
                      std::vector<uint8_t>* file, const EncodeOptions& options, const bool* stopped) {
    if (file == nullptr) return fail(ERR_PARAM, "no place for the file");
    file->clear();
    MemoryOutput memory{file};
    EncOutput output{&MemoryOutput::write, &MemoryOutput::seek, &MemoryOutput::read, &MemoryOutput::truncate,
                     &memory};
    Status s = encodeWith(width, height, bitsPerPixel, source, output, options, stopped);
    if (!s) file->clear();
    return s;
}

Status checkImage(const Image& image) {
    Status s = checkDepth(image.width, image.height, image.bitsPerPixel);
    if (!s) return s;
    if (image.pixels.size() < image.rowBytes() * image.height)
        return fail(ERR_PARAM, "the image holds fewer bytes than its size needs");
    return Status{};
}

}  // namespace

EncodeSettings bestSettings() {
    EncodeSettings s;
    s.lowestTemplate = TEMPLATE_CHOOSE;
    s.maxAtOffset = ENC_MX_LARGEST;
    s.atStrategy = AT_SEARCH;
    return s;
}

Status encode(const Image& image, std::vector<uint8_t>* file, const EncodeOptions& options) {
    Status s = checkImage(image);
    if (!s) return s;
    ImageSource is{&image};
    EncLineSource source{&ImageSource::fetch, &is};
    return encodeToMemory(image.width, image.height, image.bitsPerPixel, source, file, options, nullptr);
}

Status encodeLines(uint32_t width, uint32_t height, uint32_t bitsPerPixel, LineSource lines, void* context,
                   std::vector<uint8_t>* file, const EncodeOptions& options) {
    if (lines == nullptr) return fail(ERR_PARAM, "no line source");
    CallerSource cs{lines, context};
    EncLineSource source{&CallerSource::fetch, &cs};
    return encodeToMemory(width, height, bitsPerPixel, source, file, options, &cs.stopped);
}

Status encodeFile(const Image& image, const std::string& path, const EncodeOptions& options) {
    std::vector<uint8_t> bytes;
    Status s = encode(image, &bytes, options);
    if (!s) return s;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(ERR_CREATE, path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(ERR_WRITE, path + ": " + std::strerror(e));
        }
        done += std::size_t(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return fail(ERR_WRITE, path + ": " + std::strerror(e));
    }
    return Status{};
}

std::vector<LayerSize> plannedLayers(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                     const EncodeOptions& options, Status* status) {
    std::vector<LayerSize> sizes;
    Status s = checkDepth(width, height, bitsPerPixel);
    if (s) s = checkSettings(options.settings);
    if (s) {
        MemoryAccount account(options.allocator, 0);
        EncSetupParams params = setupParams(width, height, bitsPerPixel, options, account);
        // The sizes do not depend on the template; an encode chooses it
        // before its set-up, which takes only a chosen one.
        if (params.settings.lowestTemplate == TEMPLATE_CHOOSE) params.settings.lowestTemplate = TEMPLATE_THREE_LINE;
        EncoderState state{};
        const int32_t r = encSetup(&state, &params);
        if (r == FLT_SUCCESS) {
            const uint32_t stored = uint32_t(state.reductions) - state.d;
            for (uint32_t i = 0; i <= state.d; ++i) {
                const uint32_t down = stored + (state.d - i);
                sizes.push_back({fltLayerSize(width, down), fltLayerSize(height, down)});
            }
        } else {
            s = r == FLT_ERR_PARAM ? planFailure(width, height, bitsPerPixel, options) : statusOfCodec(r, account, false);
        }
        encRelease(&state);
    }
    if (status) *status = s;
    return sizes;
}

}  // namespace jbigcodec
