// Checks of the layout of a file written by fltSave: its BIH, the palette
// segment, and the stripe data entities (one per layer, stripe and plane,
// each an optional ATMOVE, code bytes with 0xFF always stuffed, ESC SDNORM).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/file_layout.h"

namespace filechecks {

struct Expected {
    uint32_t d = 0;       // BIH D
    uint32_t planes = 1;  // BIH P
    uint32_t xd = 0, yd = 0;
    uint8_t options = OPT_TPDON | OPT_TPBON;
};

struct Layout {
    uint32_t l0 = 0;
    size_t stripeDataStart = 0;  // first byte after the BIH and palette segment
    size_t entities = 0;         // SDEs found
    size_t atMoves = 0;
};

inline uint32_t ceilHalf(uint32_t x, uint32_t n) { return uint32_t((uint64_t(x) + (1ull << n) - 1) >> n); }

// Checks everything and returns what was found; failures are reported
// through gtest.
inline Layout checkFile(const std::vector<uint8_t>& f, const Expected& e) {
    Layout out;
    if (f.size() < BIH_SIZE + 2) {
        ADD_FAILURE() << "file of " << f.size() << " bytes";
        return out;
    }
    EXPECT_EQ(f[0], 0) << "DL";
    EXPECT_EQ(f[1], e.d) << "D";
    EXPECT_EQ(f[2], e.planes) << "P";
    EXPECT_EQ(f[3], 0) << "fill";
    EXPECT_EQ(fltReadBe32(&f[4]), e.xd) << "XD";
    EXPECT_EQ(fltReadBe32(&f[8]), e.yd) << "YD";
    out.l0 = fltReadBe32(&f[12]);
    EXPECT_GE(out.l0, 3u) << "L0";
    EXPECT_LE(out.l0, 32u) << "L0";
    if (out.l0 == 0) return out;
    EXPECT_LE(uint64_t(out.l0) << e.d, 128u) << "lines per stripe at the top layer";
    EXPECT_EQ(f[16], 8) << "MX";
    EXPECT_EQ(f[17], 0) << "MY";
    EXPECT_EQ(f[18], ORDER_ILEAVE | ORDER_SMID) << "order";
    EXPECT_EQ(f[19], e.options) << "options";

    size_t pos = BIH_SIZE;
    if (e.planes <= 8) {
        const uint32_t entries = 1u << e.planes;
        EXPECT_GE(f.size(), pos + 10 + 4 * entries);
        if (f.size() < pos + 10 + 4 * entries) return out;
        EXPECT_EQ(f[pos], MARK_ESC);
        EXPECT_EQ(f[pos + 1], MARK_COMMENT);
        EXPECT_EQ(fltReadBe32(&f[pos + 2]), 4 * (entries + 1)) << "Lc";
        EXPECT_EQ(fltIsPaletteHead(&f[pos]), 1);
        pos += 10 + 4 * entries;
    }
    out.stripeDataStart = pos;

    // Walk the stripe data: code bytes, STUFF, ATMOVE before any code byte
    // of an entity, and SDNORM closing it. Nothing else may appear.
    bool inEntity = false;
    bool codeSeen = false;
    while (pos < f.size()) {
        if (f[pos] != MARK_ESC) {
            inEntity = codeSeen = true;
            ++pos;
            continue;
        }
        if (pos + 1 >= f.size()) {
            ADD_FAILURE() << "lone ESC at the end";
            return out;
        }
        const uint8_t code = f[pos + 1];
        if (code == MARK_STUFF) {
            inEntity = codeSeen = true;
            pos += 2;
        } else if (code == MARK_SDNORM) {
            ++out.entities;
            inEntity = codeSeen = false;
            pos += 2;
        } else if (code == MARK_ATMOVE) {
            EXPECT_FALSE(codeSeen) << "ATMOVE after code bytes at " << pos;
            EXPECT_LE(pos + 8, f.size());
            if (pos + 8 <= f.size()) {
                EXPECT_EQ(f[pos + 7], 0) << "ty";
            }
            ++out.atMoves;
            inEntity = true;
            pos += 8;
        } else {
            ADD_FAILURE() << "marker 0x" << std::hex << int(code) << " at " << std::dec << pos;
            return out;
        }
    }
    EXPECT_FALSE(inEntity) << "the last entity is not closed by SDNORM";
    EXPECT_EQ(f[f.size() - 2], MARK_ESC);
    EXPECT_EQ(f[f.size() - 1], MARK_SDNORM);

    // One entity per layer, stripe and plane; the stripe count follows the
    // lowest layer's height and L0.
    const uint32_t lowestHeight = ceilHalf(e.yd, e.d);
    const uint64_t stripes = (lowestHeight + out.l0 - 1) / out.l0;
    EXPECT_EQ(out.entities, uint64_t(e.d + 1) * stripes * e.planes) << "stripe data entities";
    return out;
}

}  // namespace filechecks
