// Encoder driver: fetches the bitmap one stripe window at a time, splits it
// into bit planes, builds the lower layers, calls the stripe encoders layer
// by layer from the top down, and finally moves the layers in the file so
// that the lowest comes first.
#include <cstddef>
#include <cstring>

#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_memory.h"
#include "encoder/encoder_state.h"
#include "encoder/lowest_stripe.h"

namespace {

enum : uint32_t { TRANSFER_BYTES = 1024 };

// Buffers the driver holds itself; released before it returns.
struct DriverBuffers {
    uint8_t** halfImage;     // per plane: layers reductions - 1, - 3, ...
    uint8_t** quarterImage;  // per plane: layers reductions - 2, - 4, ...
    uint32_t* layerStart;    // file position where each encoded layer begins
    uint8_t* packedWindow;   // the delivered lines of one stripe, before the split
    uint8_t* zeroRow;        // row above the image, top layer
    uint8_t* zeroLowRow;     // row above the image, layer below the top
    uint8_t* transfer;       // one chunk of the final reordering
    uint8_t* noisy;          // per plane: its last lowest-layer line was noisy (a speed hint)
};

struct LayerGeometry {
    uint32_t width;
    uint32_t height;
    uint32_t rowBytes;
};

LayerGeometry layerGeometry(const EncoderState* state, uint32_t layer) {
    const uint8_t s = uint8_t(state->reductions - layer);
    LayerGeometry g;
    g.width = fltCeilHalf(state->width, s);
    g.height = fltCeilHalf(state->height, s);
    g.rowBytes = (g.width + 7u) >> 3;
    return g;
}

void fillBytes(uint8_t* p, size_t n, uint8_t value) {
    for (size_t k = 0; k < n; ++k) p[k] = value;
}

// An array of n null pointers.
template <typename T>
T** allocPointers(const EncoderState* state, uint32_t n) {
    T** array = static_cast<T**>(encAllocate(state, uint64_t(n) * sizeof(T*)));
    if (array != nullptr)
        for (uint32_t k = 0; k < n; ++k) array[k] = nullptr;
    return array;
}

void freePlaneImages(const EncoderState* state, uint8_t** images) {
    if (images == nullptr) return;
    for (uint32_t p = 0; p < state->planes; ++p) encFree(state, images[p]);
    encFree(state, images);
}

void releaseBuffers(const EncoderState* state, DriverBuffers* b) {
    freePlaneImages(state, b->halfImage);
    freePlaneImages(state, b->quarterImage);
    encFree(state, b->layerStart);
    encFree(state, b->packedWindow);
    encFree(state, b->zeroRow);
    encFree(state, b->zeroLowRow);
    encFree(state, b->transfer);
    encFree(state, b->noisy);
    *b = DriverBuffers{};
}

// The whole image of layer `layer` (below the top) for plane p.
uint8_t* layerImage(const EncoderState* state, const DriverBuffers* b, uint32_t layer,
                    uint32_t plane) {
    const uint32_t s = state->reductions - layer;
    return (s & 1u) != 0 ? b->halfImage[plane] : b->quarterImage[plane];
}

// Releases plane p's window of the current stripe, once its top-layer
// stripe is encoded.
void releaseWindow(EncoderState* state, uint32_t p) {
    encFree(state, state->windows[p]);
    state->windows[p] = nullptr;
}

// Fetches stripe j's window of the top layer into one buffer per plane
// (state->windows), splits multi-bit lines and clears the bits after the
// last pixel.
int32_t fetchWindow(EncoderState* state, const EncLineSource* source, DriverBuffers* b,
                    uint32_t j, uint32_t h, uint32_t* firstOut) {
    const uint32_t planes = state->planes;
    const uint32_t height = state->height;
    // The stripe's lines and those around it, as far as the image has
    // them: before the last stripe only a one- or two-line stripe may follow.
    const uint32_t first = j * h >= 2u ? j * h - 2u : 0u;
    const uint32_t count = h + 3u < height - first ? h + 3u : height - first;
    *firstOut = first;

    const uint32_t w = (state->width + 7u) >> 3;
    const uint8_t mask = uint8_t(0xFFu << (8u * w - state->width));
    const uint32_t packedLength = planes * w;  // below 65536 (set-up)

    uint8_t** windows = state->windows;
    for (uint32_t p = 0; p < planes; ++p) {
        windows[p] = static_cast<uint8_t*>(encAllocate(state, uint64_t(count) * w));
        if (windows[p] == nullptr) return FLT_ERR_NOMEM;
    }
    uint8_t* rows = windows[0];
    if (planes > 1) {
        b->packedWindow = static_cast<uint8_t*>(encAllocate(state, uint64_t(count) * packedLength));
        if (b->packedWindow == nullptr) return FLT_ERR_NOMEM;
        rows = b->packedWindow;
    }
    const uint32_t rowLength = planes > 1 ? packedLength : w;
    const uint8_t flip = (planes == 1 && state->invert != 0) ? 0xFF : 0x00;

    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* delivered = nullptr;
        uint32_t length = 0;
        const int32_t status = source->fetch(source->context, first + k, &delivered, &length);
        if (status != 1) return status;
        // Copies that the row's stores cannot reach (the source has the
        // addresses of the originals), so that the copy below is vectorised.
        const uint8_t* const line = delivered;
        const uint32_t n = length < rowLength ? length : rowLength;
        if (line == nullptr && n != 0) return FLT_ERR_PARAM;
        uint8_t* row = rows + size_t(k) * rowLength;
        for (uint32_t x = 0; x < n; ++x) row[x] = uint8_t(line[x] ^ flip);
        // Bytes the source did not deliver are cleared, never left stale.
        fillBytes(row + n, rowLength - n, 0);
        if (planes == 1) row[w - 1] &= mask;
    }
    if (planes > 1) {
        const int32_t status =
            encSplitPlanes(uint8_t(planes), b->packedWindow, packedLength, windows, uint16_t(w), count);
        if (status < 1) return status;
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t k = 0; k < count; ++k) windows[p][size_t(k) * w + w - 1] &= mask;
        encFree(state, b->packedWindow);
        b->packedWindow = nullptr;
    }
    return FLT_SUCCESS;
}

// Reduces the line pairs of stripe j of the top layer into the layer below.
int32_t reduceStripe(const EncoderState* state, DriverBuffers* b, uint32_t j, uint32_t h,
                     uint32_t first) {
    const uint32_t w = (state->width + 7u) >> 3;
    const uint32_t halfWidth = fltHalfUp(state->width);
    const uint32_t lowRowBytes = (halfWidth + 7u) >> 3;
    if (j == 0) {
        b->zeroRow = static_cast<uint8_t*>(encAllocate(state, w));
        b->zeroLowRow = static_cast<uint8_t*>(encAllocate(state, lowRowBytes));
        if (b->zeroRow == nullptr || b->zeroLowRow == nullptr) return FLT_ERR_NOMEM;
        fillBytes(b->zeroRow, w, 0);
        fillBytes(b->zeroLowRow, lowRowBytes, 0);
    }
    uint8_t** windows = state->windows;
    for (uint32_t q = 0; q < state->planes; ++q) {
        const uint8_t* window = windows[q];
        uint8_t* low = b->halfImage[q];
        for (uint32_t l = 0; l < h; l += 2) {
            const uint32_t m = j * h + l;
            if (m >= state->height) break;
            LinePairReduction pair;
            const uint8_t* upper = window + size_t(m - first) * w;
            pair.upperRow = upper;
            pair.lowerRow = m + 1u < state->height ? upper + w : upper;
            pair.aboveRow = m == 0 ? b->zeroRow : upper - w;
            pair.lowRow = low + size_t(m >> 1) * lowRowBytes;
            pair.lowAboveRow = m == 0 ? b->zeroLowRow : pair.lowRow - lowRowBytes;
            pair.width = state->width;
            encReduceLinePair(&pair);
        }
    }
    if (j == 0) {
        encFree(state, b->zeroRow);
        encFree(state, b->zeroLowRow);
        b->zeroRow = nullptr;
        b->zeroLowRow = nullptr;
    }
    return FLT_SUCCESS;
}

// Copies `length` bytes from `source` to the end of the file.
int32_t appendCopy(const EncOutput* out, uint8_t* buffer, uint32_t source, uint32_t length) {
    void* const c = out->context;
    while (length > 0) {
        const uint32_t chunk = length < TRANSFER_BYTES ? length : TRANSFER_BYTES;
        if (out->seek(c, int32_t(source), ENC_SEEK_START) != int32_t(source)) return FLT_ERR_READ;
        if (out->read(c, buffer, chunk) != int32_t(chunk)) return FLT_ERR_READ;
        if (out->seek(c, 0, ENC_SEEK_END) < 0) return FLT_ERR_WRITE;
        if (out->write(c, buffer, chunk) != int32_t(chunk)) return FLT_ERR_WRITE;
        source += chunk;
        length -= chunk;
    }
    return FLT_SUCCESS;
}

// Puts the layers, encoded from the top down, into the file lowest first.
int32_t reorderLayers(const EncoderState* state, DriverBuffers* b) {
    const uint32_t d = state->d;
    if (d == 0) return FLT_SUCCESS;  // only layer 0 is in the file
    const EncOutput* out = &state->sink;
    void* const c = out->context;
    b->transfer = static_cast<uint8_t*>(encAllocate(state, TRANSFER_BYTES));
    if (b->transfer == nullptr) return FLT_ERR_NOMEM;
    const uint32_t* start = b->layerStart;

    // Layer k >= 1 lies from start[k] to start[k - 1]: append copies of
    // layers 1 .. d behind layer 0.
    for (uint32_t k = 0; k < d; ++k) {
        const int32_t status = appendCopy(out, b->transfer, start[k + 1], start[k] - start[k + 1]);
        if (status < 1) return status;
    }
    // Move layer 0 and the copies down to where layer d began.
    const int32_t end = out->seek(c, 0, ENC_SEEK_END);
    if (end < 0 || uint32_t(end) < start[0]) return FLT_ERR_READ;
    uint32_t source = start[0];
    uint32_t destination = start[d];
    uint32_t remaining = uint32_t(end) - start[0];
    while (remaining > 0) {
        const uint32_t chunk = remaining < TRANSFER_BYTES ? remaining : TRANSFER_BYTES;
        if (out->seek(c, int32_t(source), ENC_SEEK_START) != int32_t(source)) return FLT_ERR_READ;
        if (out->read(c, b->transfer, chunk) != int32_t(chunk)) return FLT_ERR_READ;
        if (out->seek(c, int32_t(destination), ENC_SEEK_START) != int32_t(destination))
            return FLT_ERR_WRITE;
        if (out->write(c, b->transfer, chunk) != int32_t(chunk)) return FLT_ERR_WRITE;
        source += chunk;
        destination += chunk;
        remaining -= chunk;
    }
    // The file ends where the moved data ends.
    if (out->seek(c, int32_t(destination), ENC_SEEK_START) != int32_t(destination))
        return FLT_ERR_WRITE;
    if (out->truncate(c) != 1) return FLT_ERR_WRITE;
    if (out->seek(c, 0, ENC_SEEK_END) != int32_t(destination)) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}

int32_t markLayerStart(const EncoderState* state, DriverBuffers* b, uint32_t layer) {
    const int32_t position = state->sink.seek(state->sink.context, 0, ENC_SEEK_CURRENT);
    if (position < 0) return FLT_ERR_WRITE;
    b->layerStart[layer] = uint32_t(position);
    return FLT_SUCCESS;
}

int32_t runDriver(EncoderState* state, const EncLineSource* source, DriverBuffers* b) {
    if (state->output == nullptr || state->coders == nullptr || source == nullptr ||
        source->fetch == nullptr || state->sink.write == nullptr)
        return FLT_ERR_PARAM;
    const uint32_t r = state->reductions;
    const uint32_t planes = state->planes;
    const uint32_t stripes = state->stripes;
    const uint32_t h = state->l0 << r;  // lines per stripe of the top layer

    // One window per plane, of one stripe at a time.
    if (state->windows == nullptr) {
        state->windows = allocPointers<uint8_t>(state, planes);
        if (state->windows == nullptr) return FLT_ERR_NOMEM;
    }
    if (r >= 1) {
        const LayerGeometry half = layerGeometry(state, r - 1u);
        b->halfImage = allocPointers<uint8_t>(state, planes);
        if (b->halfImage == nullptr) return FLT_ERR_NOMEM;
        for (uint32_t p = 0; p < planes; ++p) {
            b->halfImage[p] =
                static_cast<uint8_t*>(encAllocate(state, uint64_t(half.rowBytes) * half.height));
            if (b->halfImage[p] == nullptr) return FLT_ERR_NOMEM;
        }
        b->layerStart =
            static_cast<uint32_t*>(encAllocate(state, uint64_t(r + 1u) * sizeof(uint32_t)));
        if (b->layerStart == nullptr) return FLT_ERR_NOMEM;
        if (r >= 2) {
            b->quarterImage = allocPointers<uint8_t>(state, planes);
            if (b->quarterImage == nullptr) return FLT_ERR_NOMEM;
        }
    }

    b->noisy = static_cast<uint8_t*>(encAllocate(state, planes));
    if (b->noisy == nullptr) return FLT_ERR_NOMEM;
    fillBytes(b->noisy, planes, 0);

    for (uint32_t i = r + 1u; i-- > 0;) {
        const LayerGeometry g = layerGeometry(state, i);
        const uint32_t s = r - i;
        if (i > 0 && i < r) {
            // The layer below, whole, from this one.
            if (s == 1) {
                const LayerGeometry quarter = layerGeometry(state, r - 2u);
                for (uint32_t p = 0; p < planes; ++p) {
                    b->quarterImage[p] = static_cast<uint8_t*>(
                        encAllocate(state, uint64_t(quarter.rowBytes) * quarter.height));
                    if (b->quarterImage[p] == nullptr) return FLT_ERR_NOMEM;
                }
            }
            for (uint32_t p = 0; p < planes; ++p) {
                const int32_t status = encReduceImage(layerImage(state, b, i, p),
                                                      layerImage(state, b, i - 1u, p), g.width,
                                                      g.height);
                if (status < 1) return status;
            }
        }
        const bool transmitted = i <= state->d;
        if (transmitted && (r >= 1)) {
            const int32_t status = markLayerStart(state, b, i);
            if (status < 1) return status;
        }
        if (!transmitted && i < r) continue;  // computed only to be reduced further

        const uint32_t linesPerStripe = state->l0 << i;
        LayerGeometry lower{};
        if (i > 0) lower = layerGeometry(state, i - 1u);
        for (uint32_t j = 0; j < stripes; ++j) {
            uint32_t first = 0;
            if (i == r) {
                int32_t status = fetchWindow(state, source, b, j, h, &first);
                if (status != FLT_SUCCESS) return status;  // also a fetch result above 1
                if (r >= 1) {
                    status = reduceStripe(state, b, j, h, first);
                    if (status < 1) return status;
                }
            }
            for (uint32_t p = 0; p < planes; ++p) {
                int32_t status = FLT_SUCCESS;
                if (transmitted) {
                    if (i == r)
                        state->lines = state->windows[p];
                    else
                        state->lines = layerImage(state, b, i, p) +
                                       size_t(j) * linesPerStripe * g.rowBytes;
                    if (i == 0) {
                        status = encLowestStripeHinted(state, j, p, state->lines, b->noisy);
                    } else {
                        state->lowerLines = layerImage(state, b, i - 1u, p) +
                                            size_t(j) * (linesPerStripe >> 1) * lower.rowBytes;
                        status = encDifferentialStripe(state, j, i, p);
                    }
                }
                if (i == r) releaseWindow(state, p);
                if (status < 1) return status;
            }
        }
    }
    state->lines = nullptr;
    state->lowerLines = nullptr;
    if (r >= 1) return reorderLayers(state, b);
    return FLT_SUCCESS;
}

// Bit planes of rows whose pixels are whole bytes (P = 8, 16, 24, 32): eight
// pixels at a time, each of their bytes transposed as an 8 x 8 bit matrix.
inline uint64_t transpose8(uint64_t x) {
    x = (x & 0xAA55AA55AA55AA55ull) | ((x & 0x00AA00AA00AA00AAull) << 7) |
        ((x >> 7) & 0x00AA00AA00AA00AAull);
    x = (x & 0xCCCC3333CCCC3333ull) | ((x & 0x0000CCCC0000CCCCull) << 14) |
        ((x >> 14) & 0x0000CCCC0000CCCCull);
    x = (x & 0xF0F0F0F00F0F0F0Full) | ((x & 0x00000000F0F0F0F0ull) << 28) |
        ((x >> 28) & 0x00000000F0F0F0F0ull);
    return x;
}

// Eight pixels of B bytes each from `group` (fewer when `count` < 8, the
// rest 0): byte `lane` of each pixel, pixel 0 in the top byte.
template <uint32_t B>
inline uint64_t gatherLane(const uint8_t* group, uint32_t lane, uint32_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (B == 1 && count == 8) {
        // One byte per pixel: eight bytes in a row, one big-endian word.
        uint64_t x;
        std::memcpy(&x, group, 8);
        return __builtin_bswap64(x);
    }
#endif
    uint64_t x = 0;
    for (uint32_t k = 0; k < count; ++k) x |= uint64_t(group[k * B + lane]) << (56u - 8u * k);
    return x;
}

// Byte t of the transposed lane (from the top) gathers bit 7 - t of the
// eight pixels' byte `lane`: that bit belongs to plane 8 * (B - 1 - lane) + 7 - t.
template <uint32_t B>
inline void storeLane(uint64_t x, uint8_t* const* out, uint32_t lane, uint32_t at) {
    x = transpose8(x);
    uint8_t* const* planeOut = out + std::size_t(8) * (B - 1u - lane);
    for (uint32_t t = 0; t < 8; ++t) planeOut[7u - t][at] = uint8_t(x >> (56u - 8u * t));
}

// Rows whose pixels are B whole bytes (P = 8 B); `out` holds each plane's
// row. Writes every byte of the first ceil(pixels / 8) of each plane row.
template <uint32_t B>
void splitWholeBytes(const uint8_t* packed, uint32_t pixels, uint8_t* const* out) {
    const uint32_t groups = pixels >> 3;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint8_t* group = packed + size_t(g) * 8u * B;
        for (uint32_t lane = 0; lane < B; ++lane) storeLane<B>(gatherLane<B>(group, lane, 8), out, lane, g);
    }
    if ((pixels & 7u) != 0) {
        const uint8_t* group = packed + size_t(groups) * 8u * B;
        for (uint32_t lane = 0; lane < B; ++lane)
            storeLane<B>(gatherLane<B>(group, lane, pixels & 7u), out, lane, groups);
    }
}

// Any depth: bit by bit, the first bit of every pixel to the highest plane.
void splitBits(uint32_t planes, const uint8_t* packed, uint32_t packedLength, uint32_t pixels,
               uint8_t* const* planeRows, size_t rowOffset) {
    const uint64_t totalBits = uint64_t(packedLength) * 8u;
    uint64_t bit = 0;
    for (uint32_t x = 0; x < pixels && bit < totalBits; ++x) {
        const uint8_t target = uint8_t(0x80u >> (x & 7u));
        const size_t at = rowOffset + (x >> 3);
        for (uint32_t t = 0; t < planes && bit < totalBits; ++t, ++bit) {
            if ((packed[bit >> 3] >> (7u - (bit & 7u))) & 1u) planeRows[planes - 1u - t][at] |= target;
        }
    }
}

}  // namespace

int32_t encSplitPlanes(uint8_t planes, const uint8_t* packed, uint32_t packedLength,
                       uint8_t* const* planeRows, uint16_t planeLength, uint32_t rows) {
    if (packed == nullptr || planeRows == nullptr) return FLT_ERR_PARAM;
    for (uint32_t p = 0; p < planes; ++p)
        if (planeRows[p] == nullptr) return FLT_ERR_PARAM;
    if (planes == 0) return FLT_SUCCESS;

    const uint64_t packedPixels = uint64_t(packedLength) * 8u / planes;
    const uint64_t planePixels = uint64_t(planeLength) * 8u;
    const bool partialPixel = packedPixels < planePixels && (uint64_t(packedLength) * 8u) % planes != 0;
    const uint32_t pixels = uint32_t(packedPixels < planePixels ? packedPixels : planePixels);
    const bool wholeBytes = (planes & 7u) == 0 && planes <= 32 && !partialPixel;
    // The whole-byte split writes every byte that holds a pixel; only the
    // bytes after them need clearing. The bit-wise split only sets bits.
    const uint32_t written = wholeBytes ? (pixels + 7u) >> 3 : 0u;
    if (written < planeLength)
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t k = 0; k < rows; ++k)
                fillBytes(planeRows[p] + size_t(k) * planeLength + written, planeLength - written, 0);
    for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t* row = packed + size_t(k) * packedLength;
        const size_t rowOffset = size_t(k) * planeLength;
        if (wholeBytes) {
            uint8_t* out[32];
            for (uint32_t p = 0; p < planes; ++p) out[p] = planeRows[p] + rowOffset;
            switch (planes) {
                case 8: splitWholeBytes<1>(row, pixels, out); break;
                case 16: splitWholeBytes<2>(row, pixels, out); break;
                case 24: splitWholeBytes<3>(row, pixels, out); break;
                default: splitWholeBytes<4>(row, pixels, out); break;
            }
        } else {
            splitBits(planes, row, packedLength, pixels + (partialPixel ? 1u : 0u), planeRows,
                      rowOffset);
        }
    }
    return FLT_SUCCESS;
}

void encDriverRelease(EncoderState* state) {
    if (state == nullptr) return;
    encReleaseCoders(state);
    freePlaneImages(state, state->windows);
    state->windows = nullptr;
}

int32_t encEncodeImage(EncoderState* state, const EncLineSource* source) {
    if (state == nullptr) return FLT_ERR_PARAM;
    DriverBuffers buffers{};
    const int32_t status = runDriver(state, source, &buffers);
    releaseBuffers(state, &buffers);
    encDriverRelease(state);
    state->lines = nullptr;
    state->lowerLines = nullptr;
    return status;
}
