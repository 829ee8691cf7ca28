// readInfo and what goes with it: the header's fields, the layer sizes, the
// palette segment, whether the kernel's module would read the file, and
// plain-word reasons for a header that cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/file_layout.h"
#include "common/layers.h"
#include "jbigcodec/internal.h"

namespace jbigcodec {

Image makeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    Image image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bitsPerPixel;
    // The three fields are set first because rowBytes() reads them. It rounds a row up to whole
    // bytes: 10 pixels of 1 bit take 2 bytes.
    image.pixels.assign(image.rowBytes() * height, 0);
    return image;
}

// Depths of 0 or above 8 match neither branch and give an empty palette.
Palette defaultPalette(uint32_t bitsPerPixel) {
    Palette p;
    if (bitsPerPixel == 1) {
        p.entries = {255, 255, 255, 0, 0, 0, 0, 0};
    } else if (bitsPerPixel >= 2 && bitsPerPixel <= 8) {
        const uint32_t count = 1u << bitsPerPixel;
        const uint32_t top = count - 1;
        p.entries.resize(std::size_t(count) * 4);
        for (uint32_t i = 0; i < count; ++i) {
            // Adding top / 2 rounds to the nearest grey instead of down. For 2 bits top is 3, so
            // the entries are 0, 85, 170 and 255. The fourth byte of each entry keeps the 0 from
            // resize.
            const uint8_t v = uint8_t((i * 255 + top / 2) / top);
            p.entries[i * 4 + 0] = v;
            p.entries[i * 4 + 1] = v;
            p.entries[i * 4 + 2] = v;
        }
    }
    return p;
}

const char* version() { return JBIGCODEC_VERSION; }

Status fail(int32_t code, std::string message) {
    Status s;
    s.code = code;
    s.message = std::move(message);
    return s;
}

// Reads the header without a length, so the caller must have checked that BIH_SIZE bytes are
// there.
std::string moduleHeaderRefusal(const uint8_t* b) {
    static const uint8_t compound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(b, compound, 8) == 0) return "a compound document, not a JBIG file";
    // This check alone decides; the tests below only look for words for a refusal already made,
    // and the first match wins.
    if (fltCheckHeader(b) == FLT_SUCCESS) return "";
    const JbigHeader h = fltParseHeader(b);
    if (h.fill != 0) return "the header's fill byte is not 0";
    if ((h.order & 0xFC) != 0) return "the order byte asks for HITOLO or SEQ, or has reserved bits set";
    if ((h.options & 0x80) != 0) return "the options byte has its reserved bit set";
    if (h.l0 > 0xFFFFu) return "stripes of more than 65535 lines";
    if (h.xd > 0xFFFFu) return "wider than 65535 pixels";
    if (h.yd > 0xFFFFu) return "higher than 65535 lines";
    if (h.xd == 0) return "a width of 0";
    if (h.yd == 0) return "a height of 0";
    if (h.l0 == 0) return "stripes of 0 lines";
    if (h.planes == 0) return "no bit planes";
    if (h.d < h.dl) return "its highest layer is below its lowest";
    // With both values known to fit 16 bits, bytes 10 and 14 are the high bytes of height and
    // stripe height. Height 200 with stripes of 256 lines compares 0 with 1 and stops here; height
    // 300 with stripes of 400 compares 1 with 1 and passes.
    if (b[10] < b[14]) return "a stripe height whose high byte exceeds the height's";
    if (h.planes > 8 && h.planes != 12 && h.planes != 16 && h.planes != 24 && h.planes != 32)
        return std::to_string(h.planes) + " bit planes";
    if (h.mx > 32) return "AT offsets up to " + std::to_string(h.mx) + " (MX above 32)";
    if (h.my != 0) return "AT pixels in lines above (MY above 0)";
    // Reached when the check refused the header but none of the tests above explains it.
    return "its header";
}

std::string tooShortForHeader(std::size_t size) {
    return "not a JBIG file: " + std::to_string(size) + (size == 1 ? " byte is" : " bytes are") +
           " too few for the 20-byte header";
}

// Invalid fields are looked for before unsupported features, so a header with both is reported as
// not being a JBIG file.
std::string readerHeaderRefusal(const uint8_t* b) {
    static const uint8_t compound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(b, compound, 8) == 0) return "not a JBIG file: a compound document";
    const JbigHeader h = fltParseHeader(b);
    if (const char* field = decInvalidHeaderField(&h)) return std::string("not a JBIG file: ") + field;
    if (const char* feature = decUnsupportedFeature(&h)) return std::string("not supported: ") + feature;
    return "";
}

namespace {

bool isPaletteSegment(const uint8_t* p, std::size_t available) {
    // The length test comes first so that the marker bytes are not read past the end of the data.
    return available >= PALETTE_HEAD_SIZE && p[0] == MARK_ESC && p[1] == MARK_COMMENT &&
           fltIsPaletteHead(p) != 0;
}

// Bytes 0xFF 0x02 become "FF 02"; no bytes give an empty string.
std::string byteNames(const uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace

void readPalette(const uint8_t* afterHeader, std::size_t available, uint32_t planes, Palette* palette) {
    *palette = defaultPalette(planes);
    if (planes > 8 || !isPaletteSegment(afterHeader, available)) return;
    // The length field also counts 4 bytes that are not colours, hence the subtraction.
    const uint32_t content = fltReadBe32(afterHeader + 2) - 4u;
    // Four bytes for each of 2^planes colours: 8 bytes for 1 plane, 1024 for 8. The return above
    // keeps the shift small.
    const std::size_t entries = std::size_t(4) << planes;
    Palette stored;
    stored.stored = true;
    stored.flagByte = afterHeader[6];
    stored.entries.assign(entries, 0);
    const std::size_t have = available - PALETTE_HEAD_SIZE;
    // Copies no more than the segment announces, the palette holds and the input still has.
    // Colours that are cut off stay 0 from the assign above.
    const std::size_t n = std::min<std::size_t>({content, entries, have});
    std::memcpy(stored.entries.data(), afterHeader + PALETTE_HEAD_SIZE, n);
    *palette = std::move(stored);
}

Header headerFields(const JbigHeader& h) {
    Header out;
    out.width = h.xd;
    out.height = h.yd;
    out.bitsPerPixel = h.planes;
    out.lowestLayer = h.dl;
    out.highestLayer = h.d;
    out.stripeHeight = h.l0;
    out.maxAtOffset = h.mx;
    out.maxAtLines = h.my;
    out.order = h.order;
    out.options = h.options;
    return out;
}

std::vector<LayerSize> layerSizes(const Header& h) {
    std::vector<LayerSize> sizes;
    // The second argument is the distance below the top layer: layers 0 to 2 pass 2, 1, 0, which
    // puts the lowest layer first.
    for (uint32_t d = h.lowestLayer; d <= h.highestLayer; ++d)
        sizes.push_back({fltLayerSize(h.width, h.highestLayer - d), fltLayerSize(h.height, h.highestLayer - d)});
    return sizes;
}

// Both ways in meet here: readInfo passes its buffer as both parts, readInfoFile two separate
// pieces. Only the end of the last part is looked at, so it may be the whole file.
Status fileInfoFromParts(const uint8_t* data, std::size_t size, const uint8_t* last, std::size_t lastSize,
                         uint64_t total, FileInfo* info) {  // first bytes, last bytes, size of the whole
    // Null data with size 0 is let through and reported as an empty file below.
    if (info == nullptr || (data == nullptr && size != 0)) return fail(ERR_PARAM, "no place for the result");
    *info = FileInfo{};
    if (size < BIH_SIZE)
        return fail(ERR_FORMAT, size == 0 ? "not a JBIG file: it is empty" : tooShortForHeader(size));
    const std::string refusal = readerHeaderRefusal(data);
    const JbigHeader h = fltParseHeader(data);
    // Filled in before the refusal is returned, so a caller can still show the fields of a header
    // that is turned down.
    info->header = headerFields(h);
    if (!refusal.empty()) return fail(ERR_FORMAT, refusal);
    info->layers = layerSizes(info->header);
    readPalette(data + BIH_SIZE, size - BIH_SIZE, h.planes, &info->palette);
    const std::string module = moduleHeaderRefusal(data);
    info->moduleReadable = module.empty();
    info->moduleRefusal = module;
    // The size test keeps a file that is only a header from having header bytes taken for a stripe
    // end.
    if (lastSize >= 2 && total > BIH_SIZE && fltCheckTrailer(last + lastSize - 2) == FLT_SUCCESS) {
        info->endsWithStripe = true;
    } else {
        // Shows at most 4 bytes and none from the header: a 22-byte file shows 2. The subtraction
        // cannot wrap, as shorter input has already returned.
        const std::size_t n = std::size_t(std::min<uint64_t>({total - BIH_SIZE, lastSize, 4}));
        info->endNote = n == 0 ? "the file ends after its header"
                               : "the file does not end with the end of a stripe: its last bytes are " +
                                     byteNames(last + lastSize - n, n);
        // A reason found in the header is kept; the ending is given only when the header itself
        // was acceptable.
        if (info->moduleReadable) {
            info->moduleReadable = false;
            info->moduleRefusal = "it does not end with the end of a stripe";
        }
    }
    return Status{};
}

Status readInfo(const uint8_t* data, std::size_t size, FileInfo* info) {
    return fileInfoFromParts(data, size, data, size, size, info);
}

Status readFileEnds(const std::string& path, std::size_t head, std::size_t tail, std::vector<uint8_t>* first,
                    std::vector<uint8_t>* last, uint64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ERR_OPEN, path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // errno is saved before close, which may change it. A directory can be opened for reading,
        // so it is caught here and gets EISDIR.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(ERR_OPEN, path + ": " + std::strerror(e));
    }
    // Read everything for pipes and small files; the two ends of a big
    // regular file.
    std::vector<uint8_t> all;
    const bool regular = S_ISREG(st.st_mode);
    // SIZE_MAX stands for reading to the end. A regular file of exactly head + tail bytes is still
    // read whole, so the two ends never overlap.
    const std::size_t want = regular && uint64_t(st.st_size) > head + tail ? head : SIZE_MAX;
    uint8_t buffer[65536];
    while (all.size() < want) {
        const ssize_t n = ::read(fd, buffer, std::min<std::size_t>(sizeof buffer, want - all.size()));
        // A signal interrupted the read before any data came; this is not an error, so try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(ERR_READ, path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        all.insert(all.end(), buffer, buffer + n);
    }
    // The size test above guarantees more than tail bytes, so the offset cannot go below 0.
    if (want != SIZE_MAX) {
        last->resize(tail);
        const ssize_t n = ::pread(fd, last->data(), tail, off_t(uint64_t(st.st_size) - tail));
        // A short count fails too, for example when the file shrank after fstat. It sets no errno,
        // so the message names no cause.
        if (n != ssize_t(tail)) {
            ::close(fd);
            return fail(ERR_READ, path + ": cannot be read");
        }
        *size = uint64_t(st.st_size);
    } else {
        *last = all;
        *size = all.size();
    }
    ::close(fd);
    *first = std::move(all);
    return Status{};
}

Status readInfoFile(const std::string& path, FileInfo* info) {
    std::vector<uint8_t> first, last;
    uint64_t size = 0;
    // 1024 bytes hold the largest palette, 256 colours of 4 bytes, and 4 is the most that the note
    // on the file's end quotes.
    Status s = readFileEnds(path, BIH_SIZE + PALETTE_HEAD_SIZE + 1024, 4, &first, &last, &size);
    if (!s) return s;
    return fileInfoFromParts(first.data(), first.size(), last.data(), last.size(), size, info);
}

}  // namespace jbigcodec
