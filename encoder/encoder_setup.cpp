// Encoder set-up and release: the layer plan of a save (halvings before
// storing, differential layers, stripe height, stripe count), the fixed
// coding parameters, the per-plane blocks; and the file's beginning and end
// (the BIH written from the state, the palette segment, the output block).
#include "common/cpu_features.h"
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "encoder/encoder_memory.h"
#include "encoder/encoder_state.h"
#include "tables/jbig_tables.h"
#include "tables/prediction_table.h"
#include "tables/reduction_table.h"

namespace {

enum : uint32_t {
    CONTEXT_BYTES = 4096,
    LOWEST_LAYER_MIN = 8,     // the lowest layer must be at least 8 x 8
    MAX_ROW_BYTES = 65535,    // row lengths are 16-bit quantities
    MAX_STRIPES = 65535,      // the stripe count is 16-bit
};

// Halvings from the bitmap towards the (already clamped) target size.
int32_t halvingsTowards(uint32_t width, uint32_t height, uint32_t targetWidth,
                        uint32_t targetHeight) {
    if (targetWidth == 0 && targetHeight != 0) return fltHalvings(height, targetHeight);
    if (targetWidth != 0 && targetHeight == 0) return fltHalvings(width, targetWidth);
    const int32_t byWidth = fltHalvings(width, targetWidth != 0 ? targetWidth : 1u);
    const int32_t byHeight = fltHalvings(height, targetHeight != 0 ? targetHeight : 1u);
    return byWidth > byHeight ? byWidth : byHeight;
}

// A 1-bit palette whose first colour is dark: brightness (B + G + R) / 3
// of 126 or less.
bool firstColourIsDark(const uint8_t* entries) {
    return (uint32_t(entries[0]) + entries[1] + entries[2]) / 3u <= 126u;
}

// The palette segment: head, the 1-bit palette test, the 2^P entries.
int32_t writePaletteSegment(EncoderState* state, uint8_t* palette, uint8_t flagByte) {
    const EncOutput* out = &state->sink;
    uint8_t head[PALETTE_HEAD_SIZE];
    fltBuildPaletteHead(head, state->planes, flagByte);
    if (out->write(out->context, head, PALETTE_HEAD_SIZE) != int32_t(PALETTE_HEAD_SIZE))
        return FLT_ERR_WRITE;
    if (palette == nullptr) return FLT_ERR_PARAM;
    // A reduced 1-bit image is stored with white as 0: a dark first entry
    // swaps the two colours and every line is inverted while fetched.
    if (state->bitsPerPixel == 1 && state->reductions > 0 && firstColourIsDark(palette)) {
        palette[0] = palette[1] = palette[2] = 255;
        palette[4] = palette[5] = palette[6] = 0;
        state->invert = 1;
    }
    const uint32_t bytes = 4u << state->planes;
    if (out->write(out->context, palette, bytes) != int32_t(bytes)) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}

}  // namespace

EncSettings encDefaultSettings() {
    EncSettings settings;
    settings.lowestTemplate = ENC_TEMPLATE_THREE_LINE;
    settings.mx = 0;
    settings.atStrategy = ENC_AT_RULE;
    settings.l0 = 0;
    settings.tpbon = ENC_TPBON_ON;
    return settings;
}

int32_t encCheckSettings(const EncSettings* settings) {
    if (settings == nullptr) return FLT_ERR_PARAM;
    if (settings->lowestTemplate > ENC_TEMPLATE_TWO_LINE) return FLT_ERR_PARAM;
    if (settings->mx > ENC_MX_LARGEST) return FLT_ERR_PARAM;
    if (settings->atStrategy > ENC_AT_FIXED) return FLT_ERR_PARAM;
    if (settings->l0 > ENC_L0_LARGEST) return FLT_ERR_PARAM;
    if (settings->tpbon > ENC_TPBON_OFF) return FLT_ERR_PARAM;
    return FLT_SUCCESS;
}

int32_t encSetup(EncoderState* state, EncSetupParams* params) {
    if (state == nullptr) return FLT_ERR_PARAM;
    state->output = nullptr;
    state->atOffset = nullptr;
    state->coders = nullptr;
    state->lines = nullptr;
    state->lowerLines = nullptr;
    state->windows = nullptr;
    state->tpMarks = nullptr;
    state->invert = 0;
    state->sink = EncOutput{};
    state->atSearch = 0;
    state->bmi2 = fltCpuHasBmi2() ? 1u : 0u;
    state->searchScratch = nullptr;
    state->atMoves = 0;
    state->atMoveOffsets = 0;
    if (params == nullptr || params->allocator.allocate == nullptr ||
        params->allocator.release == nullptr)
        return FLT_ERR_PARAM;
    state->allocator = params->allocator;
    const EncSettings* settings = &params->settings;
    if (encCheckSettings(settings) != FLT_SUCCESS) return FLT_ERR_PARAM;

    state->width = params->width;
    state->height = params->height;
    state->bitsPerPixel = params->bitsPerPixel;
    state->planes = uint8_t(params->bitsPerPixel & 0xFFu);
    state->dl = 0;
    state->d = params->layerCount != 0 ? uint8_t((params->layerCount & 0xFFu) - 1u) : 0;

    // Halvings from the bitmap to the lowest layer.
    if (params->layerCount == 0) {
        state->reductions = 0;
    } else {
        if (params->targetWidth > state->width) params->targetWidth = state->width;
        if (params->targetHeight > state->height) params->targetHeight = state->height;
        int32_t n = halvingsTowards(state->width, state->height, params->targetWidth,
                                    params->targetHeight);
        if (n < 0) n = 0;  // only an empty bitmap gives -1; it is refused below
        state->reductions = uint8_t(state->d + uint32_t(n));
    }
    if (state->d > state->reductions) state->d = state->reductions;

    const uint32_t r = state->reductions;
    const uint32_t lowestWidth = fltLayerSize(state->width, r);
    const uint32_t lowestHeight = fltLayerSize(state->height, r);
    if (lowestWidth < LOWEST_LAYER_MIN || lowestHeight < LOWEST_LAYER_MIN) return FLT_ERR_PARAM;
    // With the lowest layer at least 8 wide, r is at most 29 from here on.

    // Rows of the top layer (and of the packed lines the source delivers)
    // must fit 16 bits; a depth of 0 planes has nothing to store.
    const uint64_t rowBytes = (uint64_t(state->width) + 7u) >> 3;
    if (state->planes == 0 || rowBytes * state->planes > MAX_ROW_BYTES) return FLT_ERR_PARAM;

    // Stripe height of the lowest layer.
    uint32_t l0 = state->height / 35u;
    if (l0 > 32) l0 = 32;
    if (l0 < 3) l0 = 3;
    const uint64_t topLines = uint64_t(l0) << r;
    if (topLines > 128u || topLines > uint64_t(state->height) + 4u) l0 = 3;
    if (settings->l0 != 0) l0 = settings->l0 < lowestHeight ? settings->l0 : lowestHeight;
    state->l0 = l0;

    state->mx = uint8_t(settings->mx != 0 ? settings->mx : ENC_MX_MODULE);
    if (settings->atStrategy == ENC_AT_FIXED) state->mx = 0;
    state->atSearch = settings->atStrategy == ENC_AT_SEARCH ? 1u : 0u;
    state->my = 0;
    state->order = ORDER_ILEAVE | ORDER_SMID;
    // Deterministic prediction only with the standard's own tables: another
    // decoder would apply the standard's default DP table to our reduction.
    state->options = JBIG_TABLES_ARE_STANDARD ? uint8_t(OPT_TPDON | OPT_TPBON | OPT_DPON)
                                              : uint8_t(OPT_TPDON | OPT_TPBON);
    if (settings->tpbon == ENC_TPBON_OFF) state->options &= uint8_t(~OPT_TPBON);
    if (settings->lowestTemplate == ENC_TEMPLATE_TWO_LINE) state->options |= OPT_LRLTWO;
    state->dpTable = jbigDpTable.data();
    state->rrTable = jbigReductionTable.data();

    const uint32_t stripes = (lowestHeight + l0 - 1u) / l0;
    if (stripes > MAX_STRIPES) return FLT_ERR_PARAM;
    state->stripes = uint16_t(stripes);

    // Per-plane blocks.
    const uint32_t planes = state->planes;
    state->coders = static_cast<ArithEncoder*>(encAllocate(state, uint64_t(planes) * sizeof(ArithEncoder)));
    if (state->coders == nullptr) return FLT_ERR_NOMEM;
    for (uint32_t p = 0; p < planes; ++p) {
        ArithEncoder* coder = &state->coders[p];
        coder->c = 0;
        coder->a = 0x10000;
        coder->contexts = nullptr;
        coder->sc = 0;
        coder->ct = 11;
        coder->heldByte = -1;
    }
    int32_t status = FLT_SUCCESS;
    const uint32_t halfWidth = fltHalfUp(state->width);
    state->atOffset = static_cast<uint8_t*>(encAllocate(state, planes));
    if (state->atOffset == nullptr) {
        status = FLT_ERR_NOMEM;
    } else {
        for (uint32_t p = 0; p < planes; ++p) state->atOffset[p] = 0;
        state->tpMarks = static_cast<uint8_t*>(encAllocate(state, halfWidth));
    }
    if (status == FLT_SUCCESS && state->tpMarks == nullptr) status = FLT_ERR_NOMEM;
    if (status == FLT_SUCCESS) {
        for (uint32_t x = 0; x < halfWidth; ++x) state->tpMarks[x] = 2;
        state->output = static_cast<OutputBuffer*>(encAllocate(state, sizeof(OutputBuffer)));
        if (state->output == nullptr) status = FLT_ERR_NOMEM;
    }
    if (status == FLT_SUCCESS) {
        state->output->data = nullptr;
        state->output->capacity = OUT_BLOCK_SIZE;
        state->output->count = 0;
        state->output->sink = &state->sink;
        for (uint32_t p = 0; p < planes && status == FLT_SUCCESS; ++p) {
            state->coders[p].contexts = static_cast<uint8_t*>(encAllocate(state, CONTEXT_BYTES));
            if (state->coders[p].contexts == nullptr) status = FLT_ERR_NOMEM;
        }
    }
    if (status == FLT_SUCCESS && state->atSearch) {
        state->searchScratch = static_cast<uint8_t*>(encAllocate(state, CONTEXT_BYTES));
        if (state->searchScratch == nullptr) status = FLT_ERR_NOMEM;
    }
    if (status != FLT_SUCCESS) {
        encRelease(state);
        return status;
    }
    return FLT_SUCCESS;
}

void encReleaseCoders(EncoderState* state) {
    if (state->coders != nullptr) {
        for (uint32_t p = 0; p < state->planes; ++p) {
            encFree(state, state->coders[p].contexts);
            state->coders[p].contexts = nullptr;
        }
        encFree(state, state->coders);
        state->coders = nullptr;
    }
    encFree(state, state->atOffset);
    state->atOffset = nullptr;
    encFree(state, state->tpMarks);
    state->tpMarks = nullptr;
    encFree(state, state->searchScratch);
    state->searchScratch = nullptr;
}

void encRelease(EncoderState* state) {
    if (state == nullptr) return;
    encReleaseCoders(state);
    encDriverRelease(state);
    if (state->output != nullptr) {
        // The block is gone after encEndFile; here it is given back unwritten.
        encFree(state, state->output->data);
        encFree(state, state->output);
        state->output = nullptr;
    }
}

int32_t encBeginFile(EncoderState* state, const EncOutput* output, uint8_t* palette,
                     uint8_t flagByte) {
    if (state == nullptr || state->output == nullptr || output == nullptr ||
        output->write == nullptr || output->seek == nullptr || output->read == nullptr ||
        output->truncate == nullptr)
        return FLT_ERR_PARAM;
    state->sink = *output;
    const int32_t status = outOpen(state->output, &state->sink, &state->allocator);
    if (status < 1) return status;
    const int32_t written = fltWriteHeader(state);
    if (written < 1 || state->planes > 8) return written;
    return writePaletteSegment(state, palette, flagByte);
}

int32_t encEndFile(EncoderState* state) {
    if (state == nullptr || state->output == nullptr) return FLT_ERR_PARAM;
    return outClose(state->output, &state->allocator);
}

int32_t fltWriteHeader(EncoderState* state) {
    if (state == nullptr || state->sink.write == nullptr) return FLT_ERR_PARAM;
    const uint8_t stored = uint8_t(state->reductions - state->d);
    JbigHeader header;
    header.dl = state->dl;
    header.d = state->d;
    header.planes = state->planes;
    header.fill = 0;
    header.xd = fltCeilHalf(state->width, stored);
    header.yd = fltCeilHalf(state->height, stored);
    header.l0 = state->l0;
    header.mx = state->mx;
    header.my = state->my;
    header.order = uint8_t(state->order & 0x0Fu);
    header.options = uint8_t(state->options & 0x7Fu);
    uint8_t bih[BIH_SIZE];
    fltFormatHeader(&header, bih);
    const EncOutput* out = &state->sink;
    if (out->write(out->context, bih, BIH_SIZE) != int32_t(BIH_SIZE)) return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}
