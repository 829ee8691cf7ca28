// decDeliverLines and decMergePlanes: finished lines of every bit plane are
// merged into pixels and handed to the line sink.
#include <array>
#include <cstring>

#include "common/layers.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "decoder/layer_decoding.h"

namespace {

constexpr uint64_t MAX_U32 = 0xFFFFFFFFu;

// Byte lane k (bits 8k .. 8k + 7) of entry b holds bit 7 - k of b: the
// eight pixels of a plane byte spread out one per lane.
constexpr std::array<uint64_t, 256> buildSpread() {
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (uint32_t k = 0; k < 8; ++k) v |= uint64_t((b >> (7u - k)) & 1u) << (8u * k);
        t[b] = v;
    }
    return t;
}
constexpr std::array<uint64_t, 256> SPREAD = buildSpread();

// Eight pixels (one byte of every plane at column `column`) as P-bit values,
// packed most significant bit first into P bytes at out.
void mergeGroup(uint32_t planes, const uint8_t* const* rows, uint32_t column, uint8_t* out) {
    if (planes <= 8) {
        uint64_t lanes = 0;
        for (uint32_t j = 0; j < planes; ++j) lanes |= SPREAD[rows[j][column]] << j;
        if (planes == 8) {
            for (uint32_t k = 0; k < 8; ++k) out[k] = uint8_t(lanes >> (8u * k));
            return;
        }
        uint64_t packed = 0;
        for (uint32_t k = 0; k < 8; ++k) packed = (packed << planes) | ((lanes >> (8u * k)) & 0xFFu);
        const uint32_t bits = 8u * planes;
        for (uint32_t i = 0; i < planes; ++i) out[i] = uint8_t(packed >> (bits - 8u - 8u * i));
        return;
    }
    // More than eight planes: byte q of each pixel value from planes
    // 8q .. 8q + 7.
    uint32_t values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t q = 0; q * 8u < planes; ++q) {
        uint64_t lanes = 0;
        for (uint32_t i = 0; i < 8u && q * 8u + i < planes; ++i)
            lanes |= SPREAD[rows[q * 8u + i][column]] << i;
        for (uint32_t k = 0; k < 8; ++k) values[k] |= uint32_t((lanes >> (8u * k)) & 0xFFu) << (8u * q);
    }
    uint64_t acc = 0;
    uint32_t held = 0;
    uint32_t o = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        acc = (acc << planes) | values[k];
        held += planes;
        while (held >= 8) {
            held -= 8;
            out[o++] = uint8_t(acc >> held);
        }
    }
}

// Eight pixels of P = 8 B planes (one byte of each plane at `column`): B
// bytes per pixel, most significant first. Eight planes at a time, their
// bytes spread one pixel per lane, give byte q of the eight values.
template <uint32_t B>
inline void mergeWholeBytes(const uint8_t* const* rows, uint32_t column, uint8_t* out) {
    for (uint32_t q = 0; q < B; ++q) {
        const uint8_t* const* planes = rows + std::size_t(8) * q;
        const uint64_t lanes = SPREAD[planes[0][column]] | SPREAD[planes[1][column]] << 1 |
                               SPREAD[planes[2][column]] << 2 | SPREAD[planes[3][column]] << 3 |
                               SPREAD[planes[4][column]] << 4 | SPREAD[planes[5][column]] << 5 |
                               SPREAD[planes[6][column]] << 6 | SPREAD[planes[7][column]] << 7;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (B == 1) {
            std::memcpy(out, &lanes, 8);  // lane k is byte k
            continue;
        }
#endif
        for (uint32_t k = 0; k < 8; ++k) out[k * B + (B - 1u - q)] = uint8_t(lanes >> (8u * k));
    }
}

// One row: the whole groups of eight pixels that fit in the output, then
// what fits of the next. Returns the bytes written.
template <uint32_t B>
uint32_t mergeRow(uint32_t planes, const uint8_t* const* line, uint32_t rowLength, uint8_t* output,
                  uint32_t room) {
    const uint32_t whole = room / planes < rowLength ? room / planes : rowLength;
    uint32_t o = 0;
    for (uint32_t g = 0; g < whole; ++g, o += planes) {
        if (B != 0)
            mergeWholeBytes<B>(line, g, output + o);
        else
            mergeGroup(planes, line, g, output + o);
    }
    if (whole < rowLength && o < room) {
        uint8_t group[32];
        mergeGroup(planes, line, whole, group);
        for (uint32_t i = 0; o < room; ++i) output[o++] = group[i];
    }
    return o;
}

}  // namespace

int32_t decMergePlanes(uint32_t planes, uint8_t* output, uint32_t outputLength,
                       const uint8_t* const* rows, uint32_t rowLength, uint32_t rowCount) {
    if (output == nullptr || rows == nullptr) return FLT_ERR_PARAM;
    if (planes == 0 || planes > 32) return FLT_ERR_PARAM;
    for (uint32_t j = 0; j < planes; ++j)
        if (rows[j] == nullptr) return FLT_ERR_PARAM;
    for (uint32_t i = 0; i < outputLength; ++i) output[i] = 0;

    // Eight pixels of a row (one byte of each plane) make exactly P output
    // bytes; rows follow one another in the planes and in the output.
    uint32_t o = 0;
    for (uint32_t r = 0; r < rowCount && o < outputLength; ++r) {
        const uint8_t* line[32];
        for (uint32_t j = 0; j < planes; ++j) line[j] = rows[j] + uint64_t(r) * rowLength;
        uint8_t* const out = output + o;
        const uint32_t room = outputLength - o;
        switch (planes) {
            case 8: o += mergeRow<1>(planes, line, rowLength, out, room); break;
            case 16: o += mergeRow<2>(planes, line, rowLength, out, room); break;
            case 24: o += mergeRow<3>(planes, line, rowLength, out, room); break;
            case 32: o += mergeRow<4>(planes, line, rowLength, out, room); break;
            default: o += mergeRow<0>(planes, line, rowLength, out, room); break;
        }
    }
    return FLT_SUCCESS;
}

int32_t decDeliverLines(DecoderState* state, uint32_t layer, uint32_t count, uint32_t first, uint32_t pass) {
    if (state == nullptr || state->sink.deliver == nullptr) return FLT_ERR_PARAM;
    const uint32_t planes = state->P;
    if (planes == 0 || planes > 32) return FLT_ERR_PARAM;
    if (layer > state->D) return FLT_ERR_DATA;
    const uint32_t width = fltLayerSize(state->XD, state->D - layer);
    const uint32_t height = fltLayerSize(state->YD, state->D - layer);
    const uint32_t row = fltRowBytes(width);

    // Never read past the buffers: a stripe buffer holds L0 lines, a layer
    // image the layer's lines.
    if (!state->wholeLayers ? count > state->L0 : uint64_t(first) + count > height) return FLT_ERR_DATA;

    // Work buffers: the line handed out and the rows of the planes. The
    // line is sized from the wanted width; a wider layer is cut to it.
    const Allocator& memory = state->allocator;
    const uint64_t lineBytes = uint64_t(planes) * fltRowBytes(state->wantedWidth);
    if (lineBytes > MAX_U32) return FLT_ERR_NOMEM;
    const uint32_t lineAlloc = lineBytes == 0 ? 1u : uint32_t(lineBytes);
    uint8_t* line = static_cast<uint8_t*>(memory.allocate(memory.context, lineAlloc));
    if (line == nullptr) return FLT_ERR_NOMEM;
    for (uint32_t i = 0; i < lineAlloc; ++i) line[i] = 0;
    const uint8_t** rows =
        static_cast<const uint8_t**>(memory.allocate(memory.context, planes * uint32_t(sizeof(uint8_t*))));
    if (rows == nullptr) {
        memory.release(memory.context, line);
        return FLT_ERR_NOMEM;
    }

    DecLine delivered;
    delivered.pixels = line;
    delivered.bytes = uint32_t(lineBytes);
    delivered.layer = layer;
    delivered.width = width;
    delivered.height = height;

    const uint64_t merged = uint64_t(planes) * row;
    const uint32_t copy = merged < lineBytes ? uint32_t(merged) : uint32_t(lineBytes);
    int32_t status = FLT_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t y = first + i;
        // Line y of every plane.
        for (uint32_t j = 0; j < planes && status == FLT_SUCCESS; ++j) {
            const uint8_t* base = nullptr;
            uint64_t lineIndex = y;
            if (!state->wholeLayers) {
                base = state->stripeBuffers != nullptr ? state->stripeBuffers[j] : nullptr;
                lineIndex = uint64_t(i) + 2u;
            } else if (state->perLayerImages) {
                base = state->planeLayerImages != nullptr && state->planeLayerImages[j] != nullptr
                           ? state->planeLayerImages[j][layer]
                           : nullptr;
            } else {
                base = state->layerImages[layer & 1u] != nullptr ? state->layerImages[layer & 1u][j]
                                                                 : nullptr;
            }
            if (base == nullptr)
                status = FLT_ERR_DATA;
            else
                rows[j] = base + lineIndex * row;
        }
        if (status != FLT_SUCCESS) break;

        // Merged (or copied) into the line buffer; bytes past the merged
        // line stay 0 for every line.
        if (planes == 1) {
            std::memcpy(line, rows[0], copy);  // the line buffer is the delivery's own
        } else {
            decMergePlanes(planes, line, copy, rows, row, 1);
        }

        uint32_t flags = pass;
        if (y == height - 1u) flags |= DEC_LINE_LAST;
        if (y == 0) flags |= DEC_LINE_FIRST;
        delivered.index = y;
        delivered.flags = flags;
        const int32_t r = state->sink.deliver(state->sink.context, &delivered);
        if (r != 1) {
            status = r;
            break;
        }
    }
    memory.release(memory.context, rows);
    memory.release(memory.context, line);
    return status;
}
