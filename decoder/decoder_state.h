// The decoder's interface and the state of one decode: the BIH parameters,
// the position reached in the stripe data, and the buffers of every bit
// plane and resolution layer.
//
// The caller sets the decoder up from the 20 header bytes, feeds it the
// stripe data in pieces of any size (decFeed) and gets the finished lines
// through its line sink, one call per line. Memory comes only from the
// allocator given at set-up.
//
// The decoder resumes at any byte: every place where it can stop for lack
// of input saves what it needs here (and in the stripe's ArithDecoder) and
// returns; the next piece continues from exactly that point.
#pragma once
#include <cstdint>

#include "common/allocator.h"
#include "decoder/arith_decoder.h"

// Line flags: first and last line of the delivered layer, and in bits 0..1
// which pass of the load the line belongs to.
enum : uint32_t { DEC_LINE_FIRST = 4, DEC_LINE_LAST = 8 };
enum : uint32_t {
    DEC_PASS_HIGHER = 0,            // an earlier image, from a layer above 0
    DEC_PASS_LOWEST = 1,            // an earlier image, from layer 0
    DEC_PASS_FINAL_OF_SEVERAL = 2,  // the final image of a progressive load
    DEC_PASS_FINAL = 3,             // the final image of a load that asked for one (or whose target is layer 0)
};

struct DecLine {
    const uint8_t* pixels;  // the line: P bits per pixel, MSB first, in the delivery buffer
    uint32_t bytes;         // bytes at pixels (the delivery buffer: P * ceil(wantedWidth / 8))
    uint32_t layer;         // resolution layer of the line (0 = lowest)
    uint32_t index;         // line number within that layer
    uint32_t width;         // width of that layer
    uint32_t height;        // height of that layer as it stands now (NEWLEN may have lowered it)
    uint32_t flags;         // pass in bits 0..1, DEC_LINE_FIRST, DEC_LINE_LAST
};
struct DecLineSink {
    // 1 to go on; any other value ends the decode and decFeed returns it.
    int32_t (*deliver)(void* context, const DecLine* line);
    void* context;
};
struct DecSetupParams {
    uint32_t wantedWidth;    // the width and height wanted: they choose the layer delivered last
    uint32_t wantedHeight;   // (XD, YD for full size); lines are cut to wantedWidth
    int32_t layerLimit;      // images in all: negative = every layer up to the target, 0 or 1 = the target alone,
                             // n = the n - 1 lowest layers, then the target
    Allocator allocator;
    DecLineSink sink;
    // The layer to end at, chosen by the caller (clamped to D); -1: chosen
    // from wantedHeight, as a kernel's bitmap chooses it. The wanted size
    // still stops the decode before a layer that exceeds it.
    int32_t targetLayer = -1;
};

enum : uint32_t {
    DEC_MAX_ATMOVES = 64,
    DEC_NO_TARGET = 0xFF,
};

// Where the parser stands between two bytes of the stripe data.
enum DecStage : uint8_t {
    DEC_STAGE_DATA,     // protected stripe coded data: it goes to the layer decoder
    DEC_STAGE_ESCAPE,   // an ESC has been read; the byte that says what it starts comes next
    DEC_STAGE_SEGMENT,  // a marker segment is being collected (markerLength of its bytes are in markerBytes)
    DEC_STAGE_COMMENT,  // the content of a COMMENT is being skipped (commentSkip bytes are left)
    DEC_STAGE_ENDED,    // decFeed has returned endStatus, and returns it again on every later call
};

// Registers of the lowest-layer decoder while it is stopped inside a line:
// lineBits holds the line's pixels so far (newest in bit 0), above1 and
// above2 the two lines above (pixel x + k at bit 15 - k at pixel x).
struct DecLowestRegisters {
    uint32_t lineBits;
    uint32_t above1;
    uint32_t above2;
};
// Registers of the differential-layer decoder while it is stopped inside a
// line: the three lines of the layer as in the lowest layer, and the lower
// rows yl - 1, yl, yl + 1 (lower pixel xl + k at bit 15 - k at pixel x).
struct DecDifferentialRegisters {
    uint32_t lineBits;
    uint32_t above1;
    uint32_t above2;
    uint32_t lowerPrev;
    uint32_t lowerCur;
    uint32_t lowerNext;
};

// The lines of a finished stripe whose delivery waits for the next SDE to
// begin: in a file with VLENGTH a NEWLEN may follow the stripe and make it
// the last one, which changes its line count and its last line's flag.
struct DecHeldLines {
    uint8_t waiting;   // 1 while lines are held
    uint8_t pass;      // DEC_PASS_* of their delivery
    uint32_t layer;
    uint32_t first;    // first line of the stripe in the layer
};

struct DecoderState;

// A layer decoder: decodes the current stripe from the bytes given and
// returns how many it consumed. It never consumes a marker (0xFF followed by
// a byte other than 0) nor a final lone 0xFF; handed the two bytes of a
// marker, it completes the stripe from zero bits.
typedef uint32_t (*DecLayerDecoder)(DecoderState* state, const uint8_t* bytes, uint32_t count);

struct DecoderState {
    uint8_t D;                  // highest resolution layer
    uint8_t DL;                 // lowest layer present
    uint8_t P;                  // bit planes
    uint32_t XD;                // width of layer D
    uint32_t YD;                // height of layer D; NEWLEN may lower it
    uint32_t L0;                // lines per stripe in the lowest layer
    uint32_t stripeCount;       // stripes per layer and plane
    uint8_t MX;
    uint8_t MY;
    uint8_t order;
    uint8_t options;
    const uint8_t* dpTable;     // deterministic-prediction table, or null
    DecStage stage;             // what the next byte of stripe data is taken for
    int32_t endStatus;          // DEC_STAGE_ENDED: the status decFeed returned
    uint8_t markerBytes[8];     // marker segment being collected
    uint8_t markerLength;
    uint32_t commentSkip;       // COMMENT bytes still to skip
    uint8_t sdeStarted;         // the current SDE's first byte has been read
    DecHeldLines held;
    uint32_t lineX;             // pixel reached in the line being decoded
    uint32_t stripeLine;        // line reached within the current stripe
    uint32_t atMoveCount;
    uint32_t atMoveLine[DEC_MAX_ATMOVES];
    int32_t atMoveTx[DEC_MAX_ATMOVES];
    DecLowestRegisters lowestRegisters;              // lowest-layer decoder stopped in a line
    DecDifferentialRegisters differentialRegisters;  // differential-layer decoder stopped in a line
    uint8_t lineStartPending;   // 1 while the line's TP decision is still to come
    uint32_t loopCounters[3];   // stripe, layer, plane counters by nesting position
    ArithDecoder** planeDecoders;  // per plane, L decoders (entry i: layer DL + i)
    int32_t** planeAtTx;        // per plane, L AT offsets in force
    uint32_t wantedWidth;
    uint32_t wantedHeight;
    uint8_t targetLayer;        // layer forming the final image, or DEC_NO_TARGET
    uint8_t** layerImages[2];   // per parity, per plane: a whole-layer image
    uint8_t** planeSdrst;       // per plane, L flags: previous stripe ended with SDRST
    uint8_t** planeTypical;     // per plane, L typical-prediction states
    uint8_t** stripeBuffers;    // single-layer stripe mode: per plane, L0 + 2 lines
    uint32_t lastLayerSeen;
    uint32_t passesLeft;
    uint32_t passesRequested;
    Allocator allocator;
    DecLineSink sink;

    // The layer decoder decFeed hands the stripe data to, chosen by decSetup
    // (decSingleLayer or decMultiLayer); tests may put a stand-in here.
    DecLayerDecoder layerDecoder;

    // 1 when stripes are decoded into whole-layer images (layerImages), with
    // decMultiLayer: every layered file, and single-layer files with several
    // planes whose plane loop lies outside the stripe loop (orders 0 and 2).
    // 0: stripe buffers and decSingleLayer.
    uint8_t wholeLayers;
    // 1 for order 0 with several planes and layers: every plane keeps one
    // image per layer up to the target (planeLayerImages), because the
    // planes run through their layers one after the other and the delivery
    // needs layer d of every plane. layerImages[][p] then only points into
    // planeLayerImages (set by the parser before each stripe) and owns
    // nothing; stripes of layers above the target are skipped, not decoded.
    uint8_t perLayerImages;
    // 1 when the header asks for deterministic prediction in differential
    // layers, which needs the standard's default table: this build does not
    // have it (tables/jbig_tables.h), so the first differential stripe is
    // refused; the lower layers load. Tests that switch DPON on after the
    // set-up, to try the derived table, leave it 0.
    uint8_t refuseDifferential;
    uint8_t*** planeLayerImages;  // per plane, L images (absent above the target)
};

struct JbigHeader;

// The first field of a header that no valid stream has (a size of 0, DL
// above D, reserved bits set, MX above 127, ...) as a short phrase such as
// "L0 is 0", or null when every field is valid.
const char* decInvalidHeaderField(const JbigHeader* header);
// The first feature of a valid header that this decoder does not decode, as
// a short phrase such as "HITOLO order", or null when it decodes the stream:
// HITOLO and SEQ orders, MY above 0, DPPRIV, DL above 0, more than 32
// planes or layers, a width above 4294967280. (DPON in a layered file is
// refused later, at its first differential stripe: see refuseDifferential.)
const char* decUnsupportedFeature(const JbigHeader* header);

// header: the 20 bytes of the BIH. Checks only what this decoder cannot decode
// (the module runs fltCheckHeader, the kernel's stricter check, before this).
// FLT_SUCCESS, FLT_ERR_FORMAT (decInvalidHeaderField or
// decUnsupportedFeature names the reason), FLT_ERR_NOMEM (a block the
// allocator refused, or one above 4 GiB) or FLT_ERR_PARAM (no state, header
// or params, or an allocator or sink without its functions); on a failure
// nothing stays allocated.
int32_t decSetup(DecoderState* state, const uint8_t* header, const DecSetupParams* params);
// Frees everything decSetup allocated; safe after a failed set-up and twice.
void decRelease(DecoderState* state);
// Any split of the stripe data; *consumed is where the decoder stopped. Chooses its layer decoder itself.
// Returns FLT_NEED_DATA (took everything, wants more), FLT_SUCCESS (the last SDE, or the wanted layer, is done),
// FLT_ABORTED (ABORT marker), or a negative status (also a sink's status other than 1).
// FLT_ERR_PARAM for no state, data or consumed, or an empty piece. Once it
// has returned anything else than FLT_NEED_DATA or FLT_ERR_PARAM it reads
// nothing more and returns that status again.
// A stripe's lines go to the sink at its end marker; with VLENGTH, when the
// next SDE begins (or the feed ends), since a NEWLEN between them may make
// that stripe its layer's last. A NEWLEN between SDEs below the next
// stripe ends the layer there. Coded bytes after a complete stripe's last
// decision, up to its marker, are passed over.
int32_t decFeed(DecoderState* state, const uint8_t* data, uint32_t length, uint32_t* consumed);

// Order permutation: position of the stripe, layer and plane counters in
// loopCounters for each value of (order & 7); -1 for the invalid orders.
struct DecCounterPositions {
    int8_t stripe;
    int8_t layer;
    int8_t plane;
};
inline constexpr DecCounterPositions DEC_ORDER_POSITIONS[8] = {
    {2, 1, 0}, {-1, -1, -1}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {0, 1, 2}, {-1, -1, -1},
};
