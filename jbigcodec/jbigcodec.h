// jbigcodec: read and write JBIG files (the bi-level image coding of
// ITU-T T.82) from a program, without an imaging kernel.
//
// One header; everything lives in namespace jbigcodec. Link with the
// jbigcodec library (CMake: find_package(jbigcodec), target
// jbigcodec::jbigcodec; pkg-config: jbigcodec).
//
// Images are rows of packed pixels: P bits per pixel, most significant bit
// first, each row padded to a whole byte (Image::rowBytes()). For one bit
// per pixel a 1 is the bit as coded in the file; the palette says which
// colour it is (the usual one: 0 white, 1 black). Images of 1 to 8, 12,
// 16, 24 and 32 bits per pixel are stored as that many bit planes; images
// of up to 8 bits carry their palette in the file.
//
// Every operation returns a Status: code 1 (OK) on success, a negative
// code and a plain message otherwise. There is no global state: threads
// may decode and encode independently, each with its own objects.
//
// Reading:
//   FileInfo info;                      // header fields, layer sizes, palette
//   Status s = readInfoFile("page.jbg", &info);
//   DecodeResult r = decodeFile("page.jbg");
//   if (!r.status) fprintf(stderr, "%s\n", r.status.message.c_str());
//   const Image& page = r.images.back().image;
// A file that ends early or carries an ABORT marker is a failure
// (ERR_TRUNCATED, ERR_ABORTED) with the lines decoded so far in
// r.images: never success.
//
// Incremental reading (bytes as they arrive from a pipe or a network):
//   Decoder decoder(options);
//   while (more) decoder.feed(piece, pieceSize);   // any pieces
//   Status s = decoder.finish();                   // ERR_TRUNCATED when incomplete
//   DecodeResult r = decoder.take();
//
// Writing:
//   std::vector<uint8_t> file;
//   Status s = encode(image, &file);              // or encodeFile(image, path)
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(JBIGCODEC_BUILDING)
#define JBIGCODEC_API __attribute__((visibility("default")))
#else
#define JBIGCODEC_API
#endif

namespace jbigcodec {

// ---- Status --------------------------------------------------------------
enum : int32_t {
    OK = 1,
    ERR_NOMEM = -1,        // memory refused (by the system, the allocator or the memory limit)
    ERR_WRITE = -5,        // the output could not be written
    ERR_READ = -7,         // the input could not be read
    ERR_FORMAT = -9,       // not a JBIG file, or one this library does not read
    ERR_OPEN = -10,        // the input file could not be opened
    ERR_PARAM = -13,       // an argument, setting or requested size that cannot be met
    ERR_CREATE = -14,      // the output file could not be created
    ERR_DATA = -23,        // stripe data that cannot be decoded
    ERR_TRUNCATED = -30,   // the data end before the image is complete
    ERR_ABORTED = -31,     // the file carries an ABORT marker
    ERR_LIMIT = -32,       // the image is larger than the decode limits allow
    ERR_STOPPED = -33,     // a line callback asked to stop
};

struct Status {
    int32_t code = OK;
    std::string message;   // empty on success, else one line of plain words
    explicit operator bool() const { return code == OK; }
};
// The code's name: "OK", "ERR_TRUNCATED", ...; "status N" for another value.
JBIGCODEC_API std::string statusName(int32_t code);

// ---- Images and palettes ---------------------------------------------------
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 1;
    std::vector<uint8_t> pixels;  // height rows of rowBytes() bytes
    std::size_t rowBytes() const { return (std::size_t(width) * bitsPerPixel + 7) / 8; }
    uint8_t* row(uint32_t y) { return pixels.data() + std::size_t(y) * rowBytes(); }
    const uint8_t* row(uint32_t y) const { return pixels.data() + std::size_t(y) * rowBytes(); }
};
// A zero-filled image.
JBIGCODEC_API Image makeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

// Colours of the pixel values: 4 bytes per entry, blue, green, red, 0.
struct Palette {
    std::vector<uint8_t> entries;  // 2^P entries for P <= 8; empty for deeper images
    uint8_t flagByte = 0;          // a byte of the application's, stored beside the palette
    bool stored = false;           // true: read from the file; false: the default below
};
// The default colours: 1 bit white (0) then black (1); 2 to 8 bits a grey
// ramp from black (0) to white (2^P - 1); none for deeper images.
JBIGCODEC_API Palette defaultPalette(uint32_t bitsPerPixel);

// ---- Reading without decoding ------------------------------------------------
struct Header {
    uint32_t width = 0;           // XD: the full-size image
    uint32_t height = 0;          // YD as announced (a NEWLEN segment may lower it)
    uint32_t bitsPerPixel = 0;    // P, the number of bit planes
    uint32_t lowestLayer = 0;     // DL
    uint32_t highestLayer = 0;    // D; the file holds layers DL .. D
    uint32_t stripeHeight = 0;    // L0: lines per stripe in the lowest layer
    uint32_t maxAtOffset = 0;     // MX
    uint32_t maxAtLines = 0;      // MY
    uint8_t order = 0;            // the header's order byte (HITOLO 8, SEQ 4, ILEAVE 2, SMID 1)
    uint8_t options = 0;          // the header's options byte (LRLTWO 0x40, VLENGTH 0x20, TPDON 0x10,
                                  // TPBON 0x08, DPON 0x04, DPPRIV 0x02, DPLAST 0x01)
};
struct LayerSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
struct FileInfo {
    Header header;
    std::vector<LayerSize> layers;  // every layer the file holds, lowest first
    Palette palette;                // the file's own, or the default
    // Whether an imaging kernel's JBIG module reads the file too (its header
    // check is stricter than this library's reader), and if not, why.
    bool moduleReadable = false;
    std::string moduleRefusal;
    // Whether the file ends with the end of a stripe (ESC SDNORM or SDRST),
    // as files normally do; if not, what the last bytes are.
    bool endsWithStripe = false;
    std::string endNote;
};
// From the first bytes of a file (at least the 20-byte header; the palette
// segment and the last bytes are read when they are there).
JBIGCODEC_API Status readInfo(const uint8_t* data, std::size_t size, FileInfo* info);
JBIGCODEC_API Status readInfoFile(const std::string& path, FileInfo* info);

// ---- Limits --------------------------------------------------------------
// A decode refuses (ERR_LIMIT) an image whose decoded layer is larger than
// maxPixels, deeper than maxPlanes, or that needs more than maxMemory
// bytes of working memory; the check is made from the header before any
// stripe data is decoded. 0 turns a limit off.
struct Limits {
    uint64_t maxPixels = uint64_t(1) << 28;  // 268 million pixels: a 600 dpi A1 page is 278 M
    uint32_t maxPlanes = 32;
    uint64_t maxMemory = uint64_t(1) << 30;  // 1 GiB
};
inline constexpr uint64_t DEFAULT_MAX_PIXELS = uint64_t(1) << 28;

// ---- Memory ----------------------------------------------------------------
// Where the codec's working memory comes from; by default the C library's
// malloc and free. Every block goes back before the call that took it
// returns (or, for Decoder, when it is destroyed).
struct Allocator {
    void* (*allocate)(void* context, std::size_t size) = nullptr;  // null when refused
    void (*release)(void* context, void* block) = nullptr;
    void* context = nullptr;
};

// ---- Decoding --------------------------------------------------------------
// One decoded line, as it is handed to a line callback.
struct Line {
    const uint8_t* pixels = nullptr;  // P bits per pixel, MSB first, rowBytes of its layer
    uint32_t layer = 0;               // resolution layer (0 = lowest)
    uint32_t index = 0;               // line number within the layer
    uint32_t width = 0;               // the layer's width
    uint32_t height = 0;              // the layer's height as it stands (NEWLEN may lower it)
    bool first = false;               // the layer's first line
    bool last = false;                // the layer's last line
};
// Returns true to go on; false stops the decode with ERR_STOPPED.
typedef bool (*LineCallback)(void* context, const Line& line);

struct DecodeOptions {
    // The size wanted: 0 x 0 is the full image; otherwise the decode stops
    // at the layer that this size selects (the one an imaging kernel would
    // pick for a bitmap of that size).
    uint32_t wantedWidth = 0;
    uint32_t wantedHeight = 0;
    // true: every layer up to the wanted one, each as it completes
    // (DecodeResult::images holds them all, lowest first).
    bool progressive = false;
    // With progressive: at most this many images, the lowest layers and
    // then the wanted one; 0: every layer.
    uint32_t progressiveImages = 0;
    // Lines go to this callback as they are decoded, besides being
    // gathered into DecodeResult::images unless collect is false.
    LineCallback onLine = nullptr;
    void* lineContext = nullptr;
    bool collect = true;
    Limits limits;
    Allocator allocator;
};

struct DecodedImage {
    Image image;
    uint32_t layer = 0;     // its resolution layer
    bool complete = false;  // every line of the layer was decoded
};
struct DecodeResult {
    Status status;
    FileInfo info;                     // the header as read; header.height follows NEWLEN
    std::vector<DecodedImage> images;  // the wanted layer last; on failure what was decoded so far
    // The wanted layer, when it is there (also partly, after a failure).
    JBIGCODEC_API const Image* image() const;
};

JBIGCODEC_API DecodeResult decode(const uint8_t* data, std::size_t size, const DecodeOptions& options = {});
JBIGCODEC_API DecodeResult decodeFile(const std::string& path, const DecodeOptions& options = {});

// Incremental decoding: feed the file in any pieces, then finish.
class JBIGCODEC_API Decoder {
public:
    explicit Decoder(const DecodeOptions& options = {});
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;

    // OK while more is welcome (also once the image is done: later bytes
    // are ignored), or the failure; after a failure, feed does nothing and
    // returns it again.
    Status feed(const uint8_t* data, std::size_t size);
    // No more input: OK when the wanted layer is complete, ERR_TRUNCATED
    // (with the line it stopped at) when it is not.
    Status finish();
    // True once the wanted layer is complete.
    bool done() const;
    const DecodeResult& result() const;
    DecodeResult take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Encoding --------------------------------------------------------------
// Coding settings of the lowest resolution layer (the whole image, for a
// file of one layer), and whether the encoder may choose the number of
// layers. The defaults write exactly the files that an imaging kernel's
// JBIG module writes for the same image; bestSettings() writes the
// smallest files. Whatever the settings, files stay plain T.82 that any
// decoder and the kernel's module read: DL 0, MY 0, MX at most 32, at most
// one ATMOVE segment per stripe, layer and plane.
enum : uint32_t {
    TEMPLATE_THREE_LINE = 0,  // the three-line template (the module's)
    TEMPLATE_TWO_LINE = 1,    // the two-line template (LRLTWO); often better on dithers
    // Two-line when it codes every eighth stripe of the image in 2% fewer
    // bits, else three-line: for one-bit images stored at full size in one
    // layer; others get the three-line template.
    TEMPLATE_CHOOSE = 2,
};
enum : uint32_t {
    // The AT pixel moves only when one offset predicts at least seven
    // eighths of a stripe's first pixels (the module's rule), in every layer.
    AT_MODULE_RULE = 0,
    // Per stripe of the lowest layer, the offset whose trial coding of the
    // stripe's first lines costs the fewest bits, among those that predict
    // its pixels best (a screen or hatch of period p: p); the module's rule
    // in the other layers.
    AT_SEARCH = 1,
};
struct EncodeSettings {
    uint32_t lowestTemplate = TEMPLATE_THREE_LINE;  // TEMPLATE_*
    uint32_t maxAtOffset = 8;        // MX: the AT pixel may move up to this far left, 0 to 32 (0: never)
    uint32_t atStrategy = AT_MODULE_RULE;           // AT_MODULE_RULE or AT_SEARCH
    uint32_t stripeHeight = 0;       // L0, lines per stripe of the lowest layer, 1 to 65535 (more than
                                     // the layer has gives one stripe); 0: the module's (height / 35,
                                     // 3 to 32)
    bool typicalPrediction = true;   // TPBON: lines equal to the line above cost one decision
    // For a one-bit image asked for at full size with EncodeOptions::layers
    // 0, whose palette starts with a light colour: two or three resolution
    // layers instead of one when that file is at least 8% smaller (and a
    // third layer only when it gains 3% more). Where a sample of the
    // image's lines coded in one and in two layers says layers may pay
    // (clustered-dot screens, grids, some hatches), the image is coded in
    // one layer and in the layer count the sample favours, and the smaller
    // file is kept; elsewhere (text, fax, dithers) only in one. An image of
    // up to 1024 lines (and 2^20 pixels) is coded in one, two and three
    // layers whole. EncodeChoices::layers says what was stored; layers 1
    // keeps one layer.
    bool chooseLayers = false;
};
// The strongest settings: the template chosen per image, MX 32, the AT
// search, the layer count chosen. On one-bit pages (text, fax, line art,
// halftones) the files are 0-40% smaller than the default's (hatches and
// screens gain most); see the README for encode and decode times.
JBIGCODEC_API EncodeSettings bestSettings();

// What an encode chose (EncodeOptions::choices).
struct EncodeChoices {
    uint32_t lowestTemplate = TEMPLATE_THREE_LINE;  // TEMPLATE_THREE_LINE or TEMPLATE_TWO_LINE
    uint32_t maxAtOffset = 0;                       // MX in the header
    uint32_t stripeHeight = 0;                      // L0 in the header
    uint32_t atMoves = 0;        // ATMOVE segments written (every layer and plane)
    uint64_t atMoveOffsets = 0;  // bit k set: some ATMOVE moved the AT pixel to k left (bit 0: back home)
    uint32_t layers = 1;         // resolution layers in the file (D + 1)
};

struct EncodeOptions {
    // Resolution layers, as a kernel's save request: 0 one layer at full
    // size; n (>= 1) n layers, each half the size of the one above. With
    // layers >= 1 the image is first halved towards targetWidth x
    // targetHeight, which becomes the top layer stored (0 x 0: the full
    // size).
    uint32_t layers = 0;
    uint32_t targetWidth = 0;
    uint32_t targetHeight = 0;
    // For images of up to 8 bits per pixel: the colours stored with the
    // image (empty: the default palette). A 1-bit image reduced to several
    // layers is stored with white as 0: a dark first colour makes the
    // encoder swap the two colours and invert the pixels.
    Palette palette;
    EncodeSettings settings;
    Allocator allocator;
    EncodeChoices* choices = nullptr;  // when set, filled in by a successful encode
};

// Lines to encode, pulled one at a time from the top: *line points to line
// `index` (P bits per pixel, MSB first), *length its bytes. Returns true,
// or false to stop the encode (ERR_STOPPED). With TEMPLATE_CHOOSE the lines
// of every eighth stripe are asked for first, before the encode asks for
// every line from the top; with chooseLayers the lines of a sample first,
// then every line from the top for each layer count tried (two at most).
typedef bool (*LineSource)(void* context, uint32_t index, const uint8_t** line, std::size_t* length);

JBIGCODEC_API Status encode(const Image& image, std::vector<uint8_t>* file, const EncodeOptions& options = {});
JBIGCODEC_API Status encodeFile(const Image& image, const std::string& path, const EncodeOptions& options = {});
// An image given line by line (width x height, bitsPerPixel deep): the
// encoder never holds the full-size image (with chooseLayers it holds a
// sample of an eighth to a quarter of its lines, or all lines of an image of
// up to 1024). The files are those encode() writes for the same image.
JBIGCODEC_API Status encodeLines(uint32_t width, uint32_t height, uint32_t bitsPerPixel, LineSource source,
                   void* context, std::vector<uint8_t>* file, const EncodeOptions& options = {});

// ---- Layer arithmetic --------------------------------------------------------
// The layer sizes an encode with these options would give (lowest first),
// or an empty list with the reason in *status when they cannot be met
// (a lowest layer smaller than 8 x 8, say).
JBIGCODEC_API std::vector<LayerSize> plannedLayers(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                     const EncodeOptions& options, Status* status = nullptr);

// The library's version, "MAJOR.MINOR.PATCH".
JBIGCODEC_API const char* version();

}  // namespace jbigcodec
