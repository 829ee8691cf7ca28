// Decoding: the Decoder takes the file in any pieces, sets the codec's
// decoder up from the header, feeds it the rest and gathers the lines it
// hands out into one image per layer, by the layer each line carries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/layers.h"
#include "jbigcodec/internal.h"
#include "jbigcodec/memory.h"
#include "tables/jbig_tables.h"

namespace jbigcodec {

namespace {

// The layer the decode ends at for a wanted size, chosen as a kernel's
// module chooses it: by the halvings from the full height to the wanted
// one, then no layer wider or higher than the wanted size (layer 0 always).
uint32_t chooseLayer(const JbigHeader& h, uint32_t wantedWidth, uint32_t wantedHeight) {
    // With no layers above the lowest, or no wanted size at all, the top layer is taken, which is
    // the full size.
    if (h.d == 0 || (wantedWidth == 0 && wantedHeight == 0)) return h.d;
    const uint32_t w = wantedWidth != 0 ? wantedWidth : h.xd;
    const uint32_t hh = wantedHeight != 0 ? wantedHeight : h.yd;
    // The wanted height decides the starting layer when both sizes are given; the width decides
    // only when it stands alone. For a 1000x800 file with d = 2 and only a width of 300 wanted,
    // the loop below refuses 1000 and 500 and ends at layer 0 with 250.
    int32_t n = wantedHeight != 0 ? fltHalvings(h.yd, hh) : fltHalvings(h.xd, w);
    // Keeps n within 0 to d, so the unsigned subtraction below cannot wrap.
    n = std::clamp<int32_t>(n, 0, h.d);
    uint32_t layer = uint32_t(h.d) - uint32_t(n);
    while (layer > 0 && (fltLayerSize(h.xd, h.d - layer) > w || fltLayerSize(h.yd, h.d - layer) > hh)) --layer;
    return layer;
}

std::string sizeText(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

// Images are appended when their layer hands out its first line, so the last one belongs to the
// layer that began last. The pointer goes into the vector and ends with it, or when another image
// is appended.
const Image* DecodeResult::image() const { return images.empty() ? nullptr : &images.back().image; }

// Everything a decode keeps between calls. It lives on the heap because the codec holds its
// address as the sink context, so it must not move while the decoder is in use.
struct Decoder::State {
    explicit State(const DecodeOptions& o)
        : options(o), account(o.allocator, o.limits.maxMemory) {}
    // The body runs before the members are destroyed, so the account behind the codec's allocator
    // still exists while decRelease gives memory back.
    ~State() {
        if (setUp) decRelease(&decoder);
    }

    DecodeOptions options;
    MemoryAccount account;
    DecodeResult result;
    DecoderState decoder{};
    bool setUp = false;
    bool finished = false;   // the decoder has done all it will do
    // Stays set once a step fails; feed and finish then return the stored status instead of going
    // on.
    bool failed = false;
    uint8_t header[BIH_SIZE]{};
    uint32_t headerBytes = 0;
    JbigHeader bih{};
    uint32_t targetLayer = 0;
    // The first bytes after the header, for the palette segment.
    std::vector<uint8_t> paletteProbe;
    std::size_t paletteProbeWanted = 0;
    // Images by layer: index into result.images.
    std::map<uint32_t, std::size_t> byLayer;
    std::vector<uint32_t> linesIn;  // per result image: lines received
    // The highest line index received plus one, so a line handed out twice does not count twice.
    uint32_t targetLines = 0;       // lines of the target layer received
    bool targetComplete = false;    // its last line has come
    // Remembers that the caller's callback asked to stop, so statusOf can report it even when the
    // codec returns another code.
    int32_t sinkStatus = OK;

    Status setFailure(Status s) {
        failed = true;
        result.status = s;
        return s;
    }
    Status begin();
    Status feedDecoder(const uint8_t* data, std::size_t size);
    Status statusOf(int32_t codec);
    static int32_t onLine(void* context, const DecLine* line);
};

// Runs once, when the last header byte has arrived. The header fields are filled in before the
// first refusal, so a caller can still show them for a file that is turned down. The size limits
// are checked before decSetup, so an image over them is refused before the codec sets anything up.
Status Decoder::State::begin() {
    const std::string refusal = readerHeaderRefusal(header);
    bih = fltParseHeader(header);
    result.info.header = headerFields(bih);
    if (!refusal.empty()) return setFailure(fail(ERR_FORMAT, refusal));
    result.info.layers = layerSizes(result.info.header);
    result.info.palette = defaultPalette(bih.planes);
    // A refusal by the module's rules is only recorded here; the decode goes on.
    const std::string module = moduleHeaderRefusal(header);
    result.info.moduleReadable = module.empty();
    result.info.moduleRefusal = module;

    targetLayer = chooseLayer(bih, options.wantedWidth, options.wantedHeight);
    // Differential layers with deterministic prediction need the standard's
    // default table, which this build does not have; the lowest layer of
    // such a file decodes.
    if ((bih.options & OPT_DPON) != 0 && targetLayer > 0 && !JBIG_TABLES_ARE_STANDARD)
        return setFailure(fail(ERR_FORMAT, "not supported: deterministic prediction in differential layers (DPON); "
                                           "the lowest layer can be decoded"));
    const uint32_t down = uint32_t(bih.d) - targetLayer;
    const uint32_t width = fltLayerSize(bih.xd, down);
    const uint32_t height = fltLayerSize(bih.yd, down);
    const Limits& limits = options.limits;
    if (limits.maxPlanes != 0 && bih.planes > limits.maxPlanes)
        return setFailure(fail(ERR_LIMIT, "the image has " + std::to_string(bih.planes) +
                                              " bit planes, more than the limit of " +
                                              std::to_string(limits.maxPlanes)));
    // Counts the pixels of the target layer, not of the full image or of its planes together. The
    // product needs 64 bits: 65536 x 65536 would wrap to 0 in 32.
    const uint64_t pixels = uint64_t(width) * height;
    if (limits.maxPixels != 0 && pixels > limits.maxPixels)
        return setFailure(fail(ERR_LIMIT, "the image is " + sizeText(width, height) + " (" + std::to_string(pixels) +
                                              " pixels), more than the limit of " +
                                              std::to_string(limits.maxPixels) + " pixels"));

    DecSetupParams params{};
    params.wantedWidth = width;
    params.wantedHeight = height;
    params.targetLayer = int32_t(targetLayer);
    // Not progressive gives 0, progressive without a number gives -1, and a given number is capped
    // at 256, which also keeps the cast from turning negative.
    params.layerLimit = !options.progressive ? 0 : options.progressiveImages == 0 ? -1
                                                 : int32_t(std::min<uint32_t>(options.progressiveImages, 256));
    params.allocator = *account.codecAllocator();
    params.sink.deliver = &State::onLine;
    params.sink.context = this;
    const int32_t status = decSetup(&decoder, header, &params);
    // Set before the status is looked at, so the destructor also releases what a failed set-up
    // left behind.
    setUp = true;  // decRelease is safe after any set-up
    if (status != FLT_SUCCESS) return setFailure(statusOf(status));
    // Room for the segment's head and four bytes for each of the 2^planes colours: 8 bytes for one
    // plane, 1024 for eight. Deeper images have no palette to look for.
    paletteProbeWanted = bih.planes <= 8 ? PALETTE_HEAD_SIZE + (std::size_t(4) << bih.planes) : 0;
    return Status{};
}

// The order matters: running out of memory is first told apart by whether the caller's ceiling
// refused it, and a stop by the callback comes before the codec's general messages.
Status Decoder::State::statusOf(int32_t codec) {
    if (codec == FLT_ERR_NOMEM && account.ceilingRefused())
        return fail(ERR_LIMIT, "decoding needs more than the memory limit of " + std::to_string(account.ceiling()) +
                                   " bytes");
    if (codec == ERR_STOPPED || sinkStatus != OK) return fail(ERR_STOPPED, "stopped by the line callback");
    if (codec == FLT_ABORTED) return fail(ERR_ABORTED, "the file was aborted by its writer (ABORT marker)");
    return fail(codec, codecMessage(codec));
}

// Called by the codec from within decFeed for each line. Progress on the target layer is tracked
// even when no images are collected, because done and finish depend on it.
int32_t Decoder::State::onLine(void* context, const DecLine* line) {
    State& s = *static_cast<State*>(context);
    if (line->layer == s.targetLayer) {
        s.targetLines = std::max(s.targetLines, line->index + 1);
        if ((line->flags & DEC_LINE_LAST) != 0 && line->index + 1 == line->height) s.targetComplete = true;
    }
    if (s.options.collect) {
        auto it = s.byLayer.find(line->layer);
        if (it == s.byLayer.end()) {
            DecodedImage image;
            image.layer = line->layer;
            image.image = makeImage(line->width, line->height, std::max<uint32_t>(s.bih.planes, 1));
            s.result.images.push_back(std::move(image));
            s.linesIn.push_back(0);
            it = s.byLayer.emplace(line->layer, s.result.images.size() - 1).first;
        }
        // Taken only after the push_back above, which may move the images and would leave an
        // earlier reference dangling.
        DecodedImage& target = s.result.images[it->second];
        Image& image = target.image;
        if (line->height < image.height) {  // a NEWLEN lowered the height
            image.height = line->height;
            image.pixels.resize(image.rowBytes() * image.height);
        }
        // Lines past the current height are dropped, since the image has no row for them.
        if (line->index < image.height) {
            const std::size_t n = std::min<std::size_t>(image.rowBytes(), line->bytes);
            std::memcpy(image.row(line->index), line->pixels, n);
            s.linesIn[it->second] = std::max(s.linesIn[it->second], line->index + 1);
        }
        if ((line->flags & DEC_LINE_LAST) != 0 && line->index + 1 == line->height) target.complete = true;
    }
    if (s.options.onLine != nullptr) {
        Line out;
        out.pixels = line->pixels;
        out.layer = line->layer;
        out.index = line->index;
        out.width = line->width;
        out.height = line->height;
        out.first = (line->flags & DEC_LINE_FIRST) != 0;
        out.last = (line->flags & DEC_LINE_LAST) != 0;
        // The line is already stored in its image when the callback sees it, so a stop keeps the
        // line it stopped at.
        if (!s.options.onLine(s.options.lineContext, out)) {
            s.sinkStatus = ERR_STOPPED;
            return ERR_STOPPED;
        }
    }
    return FLT_SUCCESS;
}

// The palette bytes are only copied aside; the decoder still receives them. The probe fills over
// as many calls as it takes.
Status Decoder::State::feedDecoder(const uint8_t* data, std::size_t size) {
    if (paletteProbe.size() < paletteProbeWanted) {
        const std::size_t n = std::min(size, paletteProbeWanted - paletteProbe.size());
        paletteProbe.insert(paletteProbe.end(), data, data + n);
    }
    while (size > 0 && !finished) {
        // decFeed takes a 32-bit size, so a large buffer goes in pieces of at most 2^30 bytes; 3
        // GiB takes three rounds.
        const uint32_t piece = uint32_t(std::min<std::size_t>(size, 1u << 30));
        uint32_t consumed = 0;
        const int32_t status = decFeed(&decoder, data, piece, &consumed);
        if (status == FLT_NEED_DATA) {
            data += piece;
            size -= piece;
            continue;
        }
        // Bytes after this point are ignored, here and in later calls to feed.
        if (status == FLT_SUCCESS) {
            finished = true;
            break;
        }
        return setFailure(statusOf(status));
    }
    return Status{};
}

Decoder::Decoder(const DecodeOptions& options) : state_(std::make_unique<State>(options)) {}
Decoder::~Decoder() = default;
// A move hands over only the pointer, so the State keeps its address and the codec's sink context
// stays valid. The Decoder moved from has no State and may only be assigned to or destroyed.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

// The header may come in pieces. With a 20-byte header, feeds of 12 and 30 bytes put 12 and then 8
// into it, begin runs, and the remaining 22 go to the decoder.
Status Decoder::feed(const uint8_t* data, std::size_t size) {
    State& s = *state_;
    if (s.failed) return s.result.status;
    if (data == nullptr && size != 0) return s.setFailure(fail(ERR_PARAM, "no data"));
    if (size == 0) return Status{};
    if (s.headerBytes < BIH_SIZE) {
        const std::size_t n = std::min<std::size_t>(size, BIH_SIZE - s.headerBytes);
        std::memcpy(s.header + s.headerBytes, data, n);
        s.headerBytes += uint32_t(n);
        data += n;
        size -= n;
        if (s.headerBytes < BIH_SIZE) return Status{};
        Status b = s.begin();
        if (!b) return b;
    }
    if (s.finished || size == 0) return Status{};
    return s.feedDecoder(data, size);
}

// The codec being finished is not enough: without the target layer's last line, finish reports the
// file as truncated.
bool Decoder::done() const {
    const State& s = *state_;
    return s.finished && !s.failed && s.targetComplete;
}

// Ends the decode and settles the result. The palette is read before the check for an earlier
// failure, so it is filled in for a failed decode too; the first failure's status is kept.
Status Decoder::finish() {
    State& s = *state_;
    if (!s.paletteProbe.empty() || s.headerBytes == BIH_SIZE)
        readPalette(s.paletteProbe.data(), s.paletteProbe.size(), s.bih.planes, &s.result.info.palette);
    if (s.failed) return s.result.status;
    if (s.headerBytes < BIH_SIZE)
        return s.setFailure(fail(ERR_FORMAT, s.headerBytes == 0 ? "not a JBIG file: it is empty"
                                                                : tooShortForHeader(s.headerBytes)));
    s.result.info.header.height = s.decoder.YD;  // after any NEWLEN
    if (s.setUp) s.result.info.layers = layerSizes(s.result.info.header);
    // A NEWLEN after a layer's last lines lowers its height once they are in.
    for (DecodedImage& d : s.result.images) {
        const uint32_t height = fltLayerSize(s.decoder.YD, uint32_t(s.bih.d) - d.layer);
        if (height < d.image.height) {
            d.image.height = height;
            d.image.pixels.resize(d.image.rowBytes() * height);
        }
    }
    if (done()) {
        s.result.status = Status{};
        return s.result.status;
    }
    const uint32_t height = fltLayerSize(s.decoder.YD, uint32_t(s.bih.d) - s.targetLayer);
    // Lines may have been counted before the height was lowered, so the number is held to the
    // final height.
    const uint32_t got = std::min(s.targetLines, height);
    std::string where = s.bih.d == 0 ? "" : " in layer " + std::to_string(s.targetLayer);
    if (got == 0)
        return s.setFailure(fail(ERR_TRUNCATED, "the file ends before the first line of " + std::to_string(height) +
                                                    where));
    return s.setFailure(fail(ERR_TRUNCATED, "the file ends after line " + std::to_string(got) + " of " +
                                                std::to_string(height) + where));
}

const DecodeResult& Decoder::result() const { return state_->result; }

// Empties the decoder's result, so it belongs after finish.
DecodeResult Decoder::take() { return std::move(state_->result); }

DecodeResult decode(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
    Decoder decoder(options);
    // A failed feed has already put its status into the result, so finish is left out. Empty input
    // passes feed and is refused by finish.
    if (decoder.feed(data, size)) decoder.finish();
    return decoder.take();
}

DecodeResult decodeFile(const std::string& path, const DecodeOptions& options) {
    DecodeResult r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // A directory can be opened for reading without an error, so errno holds nothing useful
        // and EISDIR is named instead.
        const int e = fd >= 0 && S_ISDIR(st.st_mode) ? EISDIR : errno;
        if (fd >= 0) ::close(fd);
        r.status = fail(ERR_OPEN, path + ": " + std::strerror(e));
        return r;
    }
    Decoder decoder(options);
    std::vector<uint8_t> buffer(1u << 16);
    Status s;
    // Reading stops as soon as the target layer is complete, so the rest of a long file is not
    // read.
    while (s && !decoder.done()) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int e = errno;
            ::close(fd);
            // The lines decoded before the read error stay in the result; only its status is
            // replaced.
            r = decoder.take();
            r.status = fail(ERR_READ, path + ": " + std::strerror(e));
            return r;
        }
        if (n == 0) break;
        s = decoder.feed(buffer.data(), std::size_t(n));
    }
    ::close(fd);
    // Needed after an early end of reading as well, since finish reads the palette and applies the
    // final heights; at the end of the file it also decides whether lines are missing.
    if (s) decoder.finish();
    r = decoder.take();
    if (!r.status) r.status.message = path + ": " + r.status.message;
    return r;
}

}  // namespace jbigcodec
