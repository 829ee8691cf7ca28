/*
 * Converts the 20 header bytes to a record and back, and tests whether a header, a file's end or a
 * palette segment head has the form the module takes. Nothing is kept between calls and no buffer
 * length is checked, so callers must supply all the bytes a function touches. Parsing accepts
 * anything; fltCheckHeader is a separate step that works on the raw bytes, not on the record.
 */
#include "common/file_layout.h"

#include "common/status_codes.h"

JbigHeader fltParseHeader(const uint8_t* b) {
    JbigHeader h;
    h.dl = b[0];
    h.d = b[1];
    h.planes = b[2];
    h.fill = b[3];
    h.xd = fltReadBe32(b + 4);
    h.yd = fltReadBe32(b + 8);
    h.l0 = fltReadBe32(b + 12);
    h.mx = b[16];
    h.my = b[17];
    h.order = b[18];
    h.options = b[19];
    return h;
}

void fltFormatHeader(const JbigHeader* h, uint8_t* b) {
    b[0] = h->dl;
    b[1] = h->d;
    b[2] = h->planes;
    b[3] = h->fill;
    fltWriteBe32(b + 4, h->xd);
    fltWriteBe32(b + 8, h->yd);
    fltWriteBe32(b + 12, h->l0);
    b[16] = h->mx;
    b[17] = h->my;
    b[18] = h->order;
    b[19] = h->options;
}

int32_t fltCheckHeader(const uint8_t* b) {
    static const uint8_t compoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    bool compound = true;
    for (int i = 0; i < 8; ++i) compound = compound && b[i] == compoundSignature[i];
    if (compound) return FLT_ERR_FORMAT;
    if (b[3] != 0) return FLT_ERR_FORMAT;                      // fill byte
    if (b[18] & 0xFC) return FLT_ERR_FORMAT;                   // order: only ILEAVE, SMID
    if (b[19] & 0x80) return FLT_ERR_FORMAT;                   // options bit 7
    if (b[12] != 0 || b[13] != 0) return FLT_ERR_FORMAT;       // L0 >= 65536
    if (b[4] != 0 || b[5] != 0) return FLT_ERR_FORMAT;         // XD >= 65536
    if (b[8] != 0 || b[9] != 0) return FLT_ERR_FORMAT;         // YD >= 65536
    if (b[6] == 0 && b[7] == 0) return FLT_ERR_FORMAT;         // XD = 0
    if (b[10] == 0 && b[11] == 0) return FLT_ERR_FORMAT;       // YD = 0
    if (b[14] == 0 && b[15] == 0) return FLT_ERR_FORMAT;       // L0 = 0
    const uint8_t planes = b[2];
    if (planes == 0) return FLT_ERR_FORMAT;
    if (b[1] < b[0]) return FLT_ERR_FORMAT;                    // D below DL
    // Only the high bytes are compared, so L0 may exceed YD by up to 255: YD = 300 (0x012C) passes
    // with L0 = 511 (0x01FF) but not with 512 (0x0200).
    if (b[10] < b[14]) return FLT_ERR_FORMAT;                  // high bytes of YD and L0
    if (planes > 8 && planes != 12 && planes != 16 && planes != 24 && planes != 32)
        return FLT_ERR_FORMAT;
    if (b[16] > 32 || b[17] != 0) return FLT_ERR_FORMAT;       // MX, MY
    return FLT_SUCCESS;
}

int32_t fltCheckTrailer(const uint8_t* lastTwo) {
    if (lastTwo[0] == MARK_ESC && (lastTwo[1] == MARK_SDNORM || lastTwo[1] == MARK_SDRST))
        return FLT_SUCCESS;
    return FLT_ERR_FORMAT;
}

void fltBuildPaletteHead(uint8_t* head, uint8_t planes, uint8_t flag) {
    head[0] = MARK_ESC;
    head[1] = MARK_COMMENT;
    // For 8 planes this is 4 * 257 = 1028: 1024 bytes of palette content and 4 for the flag and
    // the three letters.
    fltWriteBe32(head + 2, 4u * ((uint32_t(1) << planes) + 1u));
    head[6] = flag;
    head[7] = 'J';
    head[8] = 'B';
    head[9] = 'G';
}

// The two marker bytes and the length are not looked at.
int32_t fltIsPaletteHead(const uint8_t* head) {
    return head[7] == 'J' && head[8] == 'B' && head[9] == 'G' ? 1 : 0;
}

uint32_t fltPaletteContentBytes(const uint8_t* head) {
    // A length of 1028 gives 1024; one below 4 wraps, so 0 gives 65532, and the caller must not
    // take the result as a checked size.
    return ((uint32_t(head[4]) << 8 | head[5]) - 4u) & 0xFFFFu;
}
