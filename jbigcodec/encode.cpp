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
        c.layers = uint32_t(state.d) + 1u;
    }
    encRelease(&state);
    if (status != FLT_SUCCESS) return statusOfCodec(status, account, stopped != nullptr && *stopped);
    return Status{};
}

// ---- The layer choice (EncodeSettings::chooseLayers) -------------------------
// Layers pay on clustered-dot screens, grids and hatches, where a lower
// layer predicts the one above; on text and on most dithers they cost 5 to
// 50%. A sample of the image's lines (bands spread over the image), coded
// in one and in two layers, and in three when two beat one, says whether
// the image is a candidate; a candidate is coded in one layer and in the
// layer count its sample favours, and the smaller file is kept. The sample
// only selects: its small files carry the learning of a layered file's
// many contexts, which a whole image pays once (on a page of hatches the
// sample's two layers gain 8-28%, the whole image's 38%). On the
// benchmark's one-bit images the sample ratio two layers / one is 0.95 or
// less on every image where layers gain 8% or more, and 1.04 or more on
// every text page.
enum : uint32_t {
    LAYER_SAMPLE_BAND = 16,    // lines per band of the sample: a multiple of 4, so bands keep their phase
    LAYER_SAMPLE_SHARE = 8,    // the sample holds 1/8 of the image's lines, at least 512
    LAYER_SAMPLE_LEAST = 512,  // and 2^19 pixels (all of them when that is half the image or more),
    LAYER_SAMPLE_MOST_OF = 4,  // but no more than a quarter of the lines,
    LAYER_SAMPLE_PIXELS = 1u << 19,  // unless it takes more for 2^19 pixels
    LAYER_GAIN_PERCENT = 92,   // layers are kept at 92% of the one-layer file or less,
    THIRD_LAYER_PERCENT = 97,  // and a third layer at 97% of the two-layer file or less
};

// The same rule as the encoder's: a reduced one-bit image whose palette
// starts with a dark colour is stored inverted, which would change the
// values a decode gives back; such images keep one layer.
bool firstColourDark(const Palette& palette) {
    if (palette.entries.size() < 3) return false;
    return (uint32_t(palette.entries[0]) + palette.entries[1] + palette.entries[2]) / 3u <= 126u;
}

bool choosesLayers(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncodeOptions& options) {
    return options.settings.chooseLayers && bitsPerPixel == 1 && options.layers == 0 && width >= 32 &&
           height >= 32 && !firstColourDark(options.palette);
}

// The lines of the sample, band after band, as one image; *whole: the
// sample is the image itself.
int32_t sampleLines(uint32_t width, uint32_t height, const EncLineSource& source, Image* sample, bool* whole) {
    const uint32_t least = uint32_t(LAYER_SAMPLE_PIXELS) / width;
    const uint32_t wanted = std::max({height / LAYER_SAMPLE_SHARE, uint32_t(LAYER_SAMPLE_LEAST), least});
    *whole = uint64_t(wanted) * 2u >= height;
    const uint32_t lines = std::max(std::min(wanted, height / LAYER_SAMPLE_MOST_OF), least);
    const uint32_t bandLines = *whole ? height : uint32_t(LAYER_SAMPLE_BAND);
    const uint32_t bands = *whole ? 1u : lines / LAYER_SAMPLE_BAND;
    try {
        *sample = makeImage(width, bands * bandLines, 1);
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NOMEM;
    }
    const std::size_t bytes = sample->rowBytes();
    const uint8_t lastMask = uint8_t(0xFFu << (8u * bytes - width));
    for (uint32_t b = 0; b < bands; ++b) {
        // Band b starts in the middle of the b-th of `bands` equal parts.
        const uint32_t top = *whole ? 0u
                                    : std::min(uint32_t((uint64_t(2u * b + 1u) * height) / (uint64_t(2) * bands)),
                                               height - bandLines) & ~3u;
        for (uint32_t k = 0; k < bandLines; ++k) {
            const uint8_t* line = nullptr;
            uint32_t length = 0;
            const int32_t status = source.fetch(source.context, top + k, &line, &length);
            if (status != FLT_SUCCESS) return status;
            uint8_t* row = sample->row(b * bandLines + k);
            if (line != nullptr) std::memcpy(row, line, std::min<std::size_t>(length, bytes));
            row[bytes - 1] &= lastMask;
        }
    }
    return FLT_SUCCESS;
}

Status encodeToMemory(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncLineSource& source,
                      std::vector<uint8_t>* file, const EncodeOptions& options, const bool* stopped);

// Files in one, two and three layers (index 0, 1, 2) and what each chose.
struct LayerTrials {
    std::vector<uint8_t> files[3];
    EncodeChoices choices[3];
    bool done[3] = {};
    std::size_t size(uint32_t n) const { return files[n].size(); }
};

// Codes the image of `source` (height lines) in layer count index n.
Status layerTrial(uint32_t width, uint32_t height, const EncLineSource& source, const EncodeOptions& options,
                  uint32_t n, LayerTrials* trials, const bool* stopped) {
    EncodeOptions o = options;
    o.settings.chooseLayers = false;
    o.layers = n == 0 ? 0u : n + 1u;
    o.choices = &trials->choices[n];
    const Status s = encodeToMemory(width, height, 1, source, &trials->files[n], o, stopped);
    trials->done[n] = bool(s);
    return s;
}

// Of the layered trials done, the one the gains above keep (0: one layer).
uint32_t keptTrial(const LayerTrials& t) {
    const bool two = t.done[1] && t.size(1) * 100u <= t.size(0) * LAYER_GAIN_PERCENT;
    const bool three = t.done[2] && t.size(2) * 100u <= t.size(0) * LAYER_GAIN_PERCENT &&
                       (!t.done[1] || t.size(2) * 100u <= t.size(1) * THIRD_LAYER_PERCENT);
    return three ? 2u : two ? 1u : 0u;
}

Status encodeChoosingLayers(uint32_t width, uint32_t height, const EncLineSource& source, std::vector<uint8_t>* file,
                            const EncodeOptions& options, const bool* stopped) {
    Image sample;
    bool whole = false;
    const int32_t fetched = sampleLines(width, height, source, &sample, &whole);
    if (fetched != FLT_SUCCESS)
        return statusOfCodec(fetched, MemoryAccount(options.allocator, 0), stopped != nullptr && *stopped);
    ImageSource is{&sample};
    const EncLineSource sampleSource{&ImageSource::fetch, &is};
    // The image in one layer first (unless the sample is the image): the
    // sample's one layer then takes the template chosen for the image.
    LayerTrials full;
    EncodeOptions sampled1 = options;
    if (!whole) {
        const Status s = layerTrial(width, height, source, options, 0, &full, stopped);
        if (!s) return s;
        sampled1.settings.lowestTemplate = full.choices[0].lowestTemplate;
    }
    LayerTrials sampled;
    const Status s = layerTrial(width, sample.height, sampleSource, sampled1, 0, &sampled, nullptr);
    if (!s) return s;  // the image cannot be stored in one layer either
    // A sample (or an image) too small for two or three layers leaves them undone.
    if (layerTrial(width, sample.height, sampleSource, options, 1, &sampled, nullptr) &&
        sampled.size(1) < sampled.size(0))
        (void)layerTrial(width, sample.height, sampleSource, options, 2, &sampled, nullptr);
    LayerTrials* result = &sampled;
    if (!whole) {
        sample = Image{};
        if (sampled.done[1] && sampled.size(1) < sampled.size(0)) {
            const bool three = sampled.done[2] && sampled.size(2) * 100u <= sampled.size(1) * THIRD_LAYER_PERCENT;
            const Status layered = layerTrial(width, height, source, options, three ? 2u : 1u, &full, stopped);
            if (!layered) return layered;
        }
        result = &full;
    }
    const uint32_t kept = keptTrial(*result);
    *file = std::move(result->files[kept]);
    if (options.choices != nullptr) *options.choices = result->choices[kept];
    return Status{};
}

Status encodeToMemory(uint32_t width, uint32_t height, uint32_t bitsPerPixel, const EncLineSource& source,
                      std::vector<uint8_t>* file, const EncodeOptions& options, const bool* stopped) {
    if (file == nullptr) return fail(ERR_PARAM, "no place for the file");
    file->clear();
    if (choosesLayers(width, height, bitsPerPixel, options)) {
        Status s = checkSettings(options.settings);
        if (!s) return s;
        s = encodeChoosingLayers(width, height, source, file, options, stopped);
        if (!s) file->clear();
        return s;
    }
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
    s.chooseLayers = true;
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
