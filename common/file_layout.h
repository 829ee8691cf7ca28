// The JBIG file container: the 20-byte BIH, the palette segment that follows
// it for images of at most 8 bits per pixel, and the trailer test.
#pragma once
#include <cstdint>

enum : uint32_t {
    BIH_SIZE = 20,
    PALETTE_HEAD_SIZE = 10,   // ESC COMMENT Lc(4) flag "JBG"
};

// BIH order bits.
enum : uint8_t { ORDER_HITOLO = 0x08, ORDER_SEQ = 0x04, ORDER_ILEAVE = 0x02, ORDER_SMID = 0x01 };
// BIH option bits.
enum : uint8_t {
    OPT_LRLTWO = 0x40,
    OPT_VLENGTH = 0x20,
    OPT_TPDON = 0x10,
    OPT_TPBON = 0x08,
    OPT_DPON = 0x04,
    OPT_DPPRIV = 0x02,
    OPT_DPLAST = 0x01,
};

// Marker bytes.
enum : uint8_t {
    MARK_ESC = 0xFF,
    MARK_STUFF = 0x00,
    MARK_RESERVE = 0x01,
    MARK_SDNORM = 0x02,
    MARK_SDRST = 0x03,
    MARK_ABORT = 0x04,
    MARK_NEWLEN = 0x05,
    MARK_ATMOVE = 0x06,
    MARK_COMMENT = 0x07,
};

// Big-endian 32-bit number at p.
inline uint32_t fltReadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void fltWriteBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The 20-byte BIH, field by field. Everything that reads or writes a header
// goes through this record and the two functions below, never by byte index.
struct JbigHeader {
    uint8_t dl;        // lowest resolution layer in the file
    uint8_t d;         // highest resolution layer
    uint8_t planes;    // P: bit planes
    uint8_t fill;      // byte 3, 0 in every valid file
    uint32_t xd;       // width of layer D
    uint32_t yd;       // height of layer D (NEWLEN may lower it later)
    uint32_t l0;       // lines per stripe in the lowest layer
    uint8_t mx;        // largest horizontal AT offset
    uint8_t my;        // largest vertical AT offset
    uint8_t order;     // ORDER_* bits
    uint8_t options;   // OPT_* bits
};

// The fields of the 20 bytes at bih, as they stand (nothing is checked).
JbigHeader fltParseHeader(const uint8_t* bih);
// The 20 bytes of a header.
void fltFormatHeader(const JbigHeader* header, uint8_t* bih);

// FLT_SUCCESS when the module accepts the BIH, else FLT_ERR_FORMAT: the
// kernel's check, which refuses some valid T.82 headers (wide images, L0
// above 65535, MX above 32, HITOLO and SEQ orders).
int32_t fltCheckHeader(const uint8_t* bih);

// FLT_SUCCESS when the last two bytes of a file are ESC SDNORM or ESC SDRST.
int32_t fltCheckTrailer(const uint8_t* lastTwo);

// Palette segment head: ESC COMMENT, Lc = 4 * (2^planes + 1), flag, "JBG".
void fltBuildPaletteHead(uint8_t* head, uint8_t planes, uint8_t flag);

// 1 when the 10 bytes after the BIH are a palette segment head ("JBG" at 7..9).
int32_t fltIsPaletteHead(const uint8_t* head);

// Bytes of palette content announced by a palette head: (Lc bits 0..15) - 4,
// modulo 65536, as the reader takes it.
uint32_t fltPaletteContentBytes(const uint8_t* head);
