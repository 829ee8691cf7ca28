/*
 * Turns the tool's settings into calls of the codec library, and the results into records with
 * messages about the file. Storing encodes the image and then reads the new header back. The two
 * decode forms share their options and the conversion of the result; one passes the whole file,
 * the other feeds pieces until the decoder is done. Describing works from the header and walks the
 * stripe data only when the file does not end with a stripe. After some failures, helpers here
 * look for a plainer explanation than the library's.
 */
#include "tools/codec.h"

#include <algorithm>
#include <cstdio>

#include "common/file_layout.h"
#include "common/layers.h"

namespace jbt {

namespace {

std::string sizeText(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// A failure of the library, in its words; its status for -v.
CodecError libraryError(const jbigcodec::Status& status) {
    CodecError error;
    error.message = status.message;
    error.detail = jbigcodec::statusName(status.code);
    return error;
}

// What the store refused: the same plan as the encoder's set-up (halvings
// towards the target, then one per layer below the top), told with the
// limit that is not met. Empty when none of the limits explains it.
std::string storeLimit(const jbt::Image& image, const StoreSettings& settings) {
    constexpr uint32_t kLowestMin = 8, kMaxRowBytes = 65535;
    const uint32_t w = image.width, h = image.height;
    // The limits are tested in the order in which they arise: the image itself, the target size,
    // the number of layers, the row width. The first one not met is the one told.
    if (w < kLowestMin || h < kLowestMin)
        return sizeText(w, h) + " is too small: the lowest layer must be at least 8x8";
    uint32_t toTarget = 0;
    // With layers at 0 the target plays no part and toTarget stays 0.
    if (settings.layers > 0) {
        const uint32_t tw = settings.haveTarget ? std::min(settings.targetWidth, w) : w;
        const uint32_t th = settings.haveTarget ? std::min(settings.targetHeight, h) : h;
        int32_t n = 0;
        // A target side of 0 leaves the choice to the other side; with both given, the side that
        // needs more halvings decides.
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
    // The top layer already costs toTarget halvings and each further layer one more: toTarget 1
    // with 3 layers puts the lowest at 1 + 3 - 1 = 3.
    const uint32_t halvings = toTarget + layers - 1;
    if (!fits(halvings)) {
        // fits(toTarget + most) asks whether one layer more than most would fit. For 64x48 without
        // a target the halved sizes are 32x24, 16x12 and 8x6, so the third test fails and most
        // ends at 3.
        uint32_t most = 1;
        while (most < 255 && fits(toTarget + most)) ++most;
        return "with " + std::to_string(layers) + " layers the lowest would be " +
               sizeText(fltLayerSize(w, halvings), fltLayerSize(h, halvings)) +
               ", but it must be at least 8x8: at most " + std::to_string(most) +
               (most == 1 ? " layer fits" : " layers fit");
    }
    // One plane's row is rounded up to whole bytes before it is multiplied by the planes: 1001
    // pixels at 4 bits take 126 * 4 = 504 bytes. The sum is done in 64 bits, as a width near the
    // top of uint32_t would wrap.
    const uint64_t rowBytes = (uint64_t(w) + 7) / 8 * image.bitsPerPixel;
    // The widest image is found by dividing first: at 24 bits 65535 / 24 = 2730 bytes per plane,
    // so 21840 pixels. A depth of 0 gives rowBytes 0 and never reaches that division.
    if (rowBytes > kMaxRowBytes)
        return std::to_string(w) + " pixels at " + std::to_string(image.bitsPerPixel) +
               " bits per pixel is too wide: a row of all bit planes must fit in 65535 bytes (at most " +
               std::to_string(kMaxRowBytes / image.bitsPerPixel * 8) + " pixels)";
    return "";
}

bool isPng(const std::vector<uint8_t>& b) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is tested first, since std::equal would read 8 bytes of a shorter vector.
    return b.size() >= 8 && std::equal(signature, signature + 8, b.begin());
}

bool isPnm(const std::vector<uint8_t>& b) {
    return b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
           (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t');
}

// A decode or description that failed, in words about the file: the
// library's, with a hint when the file is an image the tool stores.
CodecError readError(const jbigcodec::Status& status, const std::vector<uint8_t>& bytes) {
    CodecError error = libraryError(status);
    // The hint replaces the message for these two codes only; detail keeps the library's status
    // name. At most 8 bytes are looked at, so the first piece of a stream is enough.
    if (status.code == jbigcodec::ERR_FORMAT || status.code == jbigcodec::ERR_TRUNCATED) {
        if (isPng(bytes)) error.message = "not a JBIG file: it is a PNG image ('jbigtool encode' stores one)";
        else if (isPnm(bytes)) error.message = "not a JBIG file: it is a PNM image ('jbigtool encode' stores one)";
    }
    return error;
}

// Where the stripes of a file end: a walk over the stripe data and the
// marker segments between them, from the end of the header (and palette
// segment) on.
struct StripeWalk {
    uint32_t stripes = 0;       // complete stripes (ended by SDNORM or SDRST)
    std::size_t lastEnd = 0;    // offset just after the last one
    bool aborted = false;       // an ABORT marker stopped the data
    int badMarker = -1;         // a marker byte this walk does not know
};

// Steps from marker to marker without decoding. lastEnd moves only at the end of a stripe, so
// whatever follows the last one can be counted from there.
StripeWalk walkStripes(const std::vector<uint8_t>& b, std::size_t start) {
    StripeWalk walk;
    walk.lastEnd = start;
    std::size_t i = start;
    const std::size_t n = b.size();
    // A marker takes two bytes, so an ESC that is the very last byte ends the walk.
    while (i + 1 < n) {
        if (b[i] != MARK_ESC) {
            ++i;
            continue;
        }
        const uint8_t marker = b[i + 1];
        // An escaped ESC that belongs to the coded data, not a marker.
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
            // The two marker bytes and a four-byte line count. A jump past the end of the data is
            // caught by the loop's condition.
            i += 6;
        } else if (marker == MARK_ATMOVE) {
            // Two marker bytes, a four-byte line number and one byte for each of the two offsets.
            i += 8;
        } else if (marker == MARK_COMMENT && i + 6 <= n) {
            // The length field counts just the text after it: a comment of 10 bytes advances 6 +
            // 10 = 16. The text is skipped unread because it may contain ESC bytes.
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
    // An ABORT or unknown marker stops the walk early, so both are told before the stripe count is
    // judged; otherwise the file would be called cut short.
    if (walk.aborted) return "an ABORT marker ends the data after " + done;
    if (walk.badMarker >= 0) {
        char marker[16];
        std::snprintf(marker, sizeof marker, "0x%02X", unsigned(walk.badMarker) & 0xFFu);
        return std::string("an unknown marker (ESC ") + marker + ") after " + done;
    }
    // With 3 complete stripes of 8 the text says the data end inside stripe 4 of 8.
    if (walk.stripes < expected)
        return "the data end inside stripe " + std::to_string(walk.stripes + 1) + of + ": the file is cut short";
    const std::size_t stray = bytes.size() - walk.lastEnd;
    const bool zeros = std::all_of(bytes.begin() + long(walk.lastEnd), bytes.end(), [](uint8_t v) { return v == 0; });
    return std::to_string(stray) + (stray == 1 ? " byte" : " bytes") + (zeros ? " of zeros" : "") +
           " after the last of " + std::to_string(walk.stripes) + " stripes";
}

}  // namespace

Stored storeImage(const jbt::Image& image, const StoreSettings& settings) {
    Stored stored;
    jbigcodec::EncodeOptions options;
    options.layers = settings.layers;
    // Without a target the options keep the library's own default size.
    if (settings.haveTarget) {
        options.targetWidth = settings.targetWidth;
        options.targetHeight = settings.targetHeight;
    }
    // Only depths up to 8 bits pass their palette on; the flag byte goes along at any depth.
    if (image.bitsPerPixel <= 8) options.palette.entries = image.palette;
    options.palette.flagByte = uint8_t(image.flagByte & 0xFFu);
    if (settings.best) options.settings = jbigcodec::bestSettings();
    // The encoder writes its choices straight into the record returned here, which outlives the
    // call.
    options.choices = &stored.choices;
    const jbigcodec::Status s = jbigcodec::encode(image, &stored.bytes, options);
    if (!s) {
        stored.bytes.clear();
        stored.error = libraryError(s);
        // storeLimit repeats the set-up to find the limit behind a refused parameter. If it finds
        // none, the library's message stands.
        if (s.code == jbigcodec::ERR_PARAM) {
            const std::string limit = storeLimit(image, settings);
            if (!limit.empty()) stored.error.message = limit;
        }
        return stored;
    }
    jbigcodec::FileInfo info;
    const jbigcodec::Status read = jbigcodec::readInfo(stored.bytes.data(), stored.bytes.size(), &info);
    if (!read) {
        stored.error = libraryError(read);
        stored.error.message = "the file written cannot be read back: " + read.message;
        stored.bytes.clear();
        return stored;
    }
    // Taken from the header rather than the image, because a target size can make the stored top
    // layer smaller.
    stored.width = info.header.width;
    stored.height = info.header.height;
    // A refusal is only noted; the store still counts as a success.
    if (!info.moduleReadable) stored.moduleRefusal = info.moduleRefusal;
    stored.ok = true;
    return stored;
}

namespace {

jbigcodec::DecodeOptions decodeOptions(const ReadSettings& settings) {
    jbigcodec::DecodeOptions options;
    options.wantedWidth = settings.wantWidth;
    options.wantedHeight = settings.wantHeight;
    // A limit of 0 asks for a plain decode, 3 for a progressive one with 3 as its number of
    // images, and -1 for a progressive one with 0 as that number.
    options.progressive = settings.layerLimit != 0;
    options.progressiveImages = settings.layerLimit < 0 ? 0u : uint32_t(settings.layerLimit);
    options.limits.maxPixels = settings.maxPixels;
    return options;
}

// The images of a finished decode, with the file's palette, or the failure.
Decoded decodedFrom(jbigcodec::DecodeResult result, const std::vector<uint8_t>& firstBytes,
                    const ReadSettings& settings) {
    Decoded decoded;
    if (!result.status) {
        decoded.error = readError(result.status, firstBytes);
        // The hint is left out when no limit was set by maxPixels, as lifting it would change
        // nothing.
        if (result.status.code == jbigcodec::ERR_LIMIT && settings.maxPixels != 0)
            decoded.error.message += " (--max-pixels 0 lifts the limit)";
        return decoded;
    }
    const jbigcodec::Palette& palette = result.info.palette;
    for (jbigcodec::DecodedImage& d : result.images) {
        jbt::Image image;
        // Moves the codec's part of the image without copying pixels; the palette and flag byte,
        // which the tool's type adds, are filled in below for each image.
        static_cast<jbigcodec::Image&>(image) = std::move(d.image);
        image.palette = palette.entries;
        image.flagByte = palette.flagByte;
        decoded.images.push_back(std::move(image));
        decoded.layers.push_back(d.layer);
    }
    decoded.ok = true;
    return decoded;
}

}  // namespace

Decoded decodeJbig(const std::vector<uint8_t>& bytes, const ReadSettings& settings) {
    return decodedFrom(jbigcodec::decode(bytes.data(), bytes.size(), decodeOptions(settings)), bytes, settings);
}

Decoded decodeJbigStream(const PieceReader& read, const ReadSettings& settings) {
    jbigcodec::Decoder decoder(decodeOptions(settings));
    std::vector<uint8_t> first;  // the first bytes, for the words of a failure
    std::vector<uint8_t> buffer(1u << 16);
    jbigcodec::Status fed;
    // Ends when a feed fails, the decoder has what it wants or the input runs out. A read error
    // returns at once with the reader's own words.
    while (fed && !decoder.done()) {
        std::string error;
        const long n = read(buffer.data(), buffer.size(), &error);
        if (n < 0) {
            Decoded failed;
            failed.error.message = error;
            return failed;
        }
        if (n == 0) break;
        // Short pieces add up here until at least 16 bytes are held or the input ends, since
        // readError needs the start of the file after the buffer has been reused.
        if (first.size() < 16) first.insert(first.end(), buffer.begin(), buffer.begin() + std::min<long>(n, 16));
        fed = decoder.feed(buffer.data(), std::size_t(n));
    }
    // Also reached after a failed feed; the outcome is then taken from the decoder, not from fed.
    decoder.finish();
    return decodedFrom(decoder.take(), first, settings);
}

Description describeJbig(const std::vector<uint8_t>& bytes, uint32_t wantWidth, uint32_t wantHeight) {
    Description d;
    jbigcodec::FileInfo info;
    const jbigcodec::Status s = jbigcodec::readInfo(bytes.data(), bytes.size(), &info);
    if (!s) {
        d.error = readError(s, bytes);
        return d;
    }
    // Parsed only after readInfo has accepted the data, as this call is given no size to check
    // against.
    d.header = fltParseHeader(bytes.data());
    const JbigHeader& h = d.header;
    if (!info.endsWithStripe) {
        std::size_t start = BIH_SIZE;
        // The palette has to be skipped, or its bytes could be taken for markers. It holds 4 bytes
        // for each of 2^planes entries: 4 << 4 = 64 for 4 planes.
        if (h.planes <= 8 && bytes.size() >= BIH_SIZE + PALETTE_HEAD_SIZE && fltIsPaletteHead(bytes.data() + BIH_SIZE))
            start += PALETTE_HEAD_SIZE + (std::size_t(4) << h.planes);
        // A file that ends inside its palette would otherwise start the walk past its end.
        start = std::min(start, bytes.size());
        const StripeWalk walk = walkStripes(bytes, start);
        // Stripes per layer, times the layers from DL to D, times the planes. A lowest layer of
        // 100 lines with L0 = 32 has 4 stripes; with D = 2, DL = 0 and one plane 4 * 3 * 1 = 12
        // are expected.
        const uint32_t perLayer = (fltLayerSize(h.yd, h.d) + h.l0 - 1) / h.l0;
        const uint32_t expected = perLayer * (uint32_t(h.d) - h.dl + 1) * h.planes;
        d.oddEnd = describeEnd(bytes, walk, expected);
    }
    // The layer a wanted size selects, as a kernel's request for file
    // information has it: halvings by the width if given, else the height.
    uint32_t width = h.xd, height = h.yd;
    if (wantWidth != 0 || wantHeight != 0) {
        const uint32_t w = std::min(wantWidth, h.xd), hh = std::min(wantHeight, h.yd);
        int32_t n = w != 0 ? fltHalvings(h.xd, w) : fltHalvings(h.yd, hh);
        // The file holds no layer more than D - DL halvings below its top: with D = 3 and DL = 1
        // the selection stops at 2.
        n = std::clamp<int32_t>(n, 0, int32_t(h.d) - h.dl);
        width = fltLayerSize(h.xd, uint32_t(n));
        height = fltLayerSize(h.yd, uint32_t(n));
    }
    d.width = width;
    d.height = height;
    d.bitsPerPixel = h.planes;
    // Rows are padded to a multiple of 4 bytes: 100 pixels at 1 bit give (100 + 31) >> 3 = 16
    // bytes, times the height.
    d.imageSize = (((width * uint32_t(h.planes) + 31u) >> 3) & ~3u) * height;
    // Tested at any depth, because the same segment head means a palette up to 8 planes but
    // supplies just the flag byte at 16.
    const bool paletteHead =
        bytes.size() >= BIH_SIZE + PALETTE_HEAD_SIZE && fltIsPaletteHead(bytes.data() + BIH_SIZE) != 0;
    d.paletteSegment = h.planes <= 8 && paletteHead;
    // The flag byte as a kernel's file information gives it: 2 for 12 bits,
    // the segment head's for 16 bits, else 0.
    d.flagByte = 0;
    if (h.planes == 12) d.flagByte = 2;
    else if (h.planes == 16 && paletteHead) d.flagByte = bytes[BIH_SIZE + 6];
    // Stripes per layer: ceil(ceil(YD / 2^D) / L0).
    const uint32_t lowest = fltLayerSize(h.yd, h.d);
    d.stripes = h.l0 ? (lowest + h.l0 - 1) / h.l0 : 0;
    d.layerSizes = info.layers;
    if (!info.moduleReadable) d.moduleRefusal = info.moduleRefusal;
    d.ok = true;
    return d;
}

}  // namespace jbt
