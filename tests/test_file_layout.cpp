// The header check (in its order), the palette segment head and the trailer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "common/file_layout.h"
#include "common/status_codes.h"

namespace {

using Bih = std::array<uint8_t, BIH_SIZE>;

// 1000 x 800, D = 3, P = 1, L0 = 32, MX = 8, order 3, options 0x18.
Bih validBih() {
    // Value initialization zeroes all the bytes, so the fields not set below (DL, the fill byte,
    // MY and the high bytes of the sizes) are 0, and a test case has to touch only the bytes it is
    // about.
    Bih b{};
    b[1] = 3;
    b[2] = 1;
    fltWriteBe32(&b[4], 1000);
    fltWriteBe32(&b[8], 800);
    fltWriteBe32(&b[12], 32);
    b[16] = 8;
    b[18] = 3;
    b[19] = 0x18;
    return b;
}

}  // namespace

// The baseline for the two tables below: their rows start from this header, so a refusal there can
// be put down to the row's own change only while this one passes.
TEST(CheckHeader, AcceptsAValidHeader) { EXPECT_EQ(fltCheckHeader(validBih().data()), FLT_SUCCESS); }

TEST(CheckHeader, RefusesEachFaultyField) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*mutate)(Bih&);
    };
    const Case cases[] = {
        {"compound document signature", [](Bih& b) {
             // These eight bytes also cover DL, D, P, the fill byte and XD. DL becomes 0xD0 and D
             // 0xCF, so the header breaks other rules as well, with the same status.
             const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
             std::memcpy(b.data(), sig, 8);
         }},
        {"fill byte 1", [](Bih& b) { b[3] = 1; }},
        {"order SEQ", [](Bih& b) { b[18] = ORDER_SEQ; }},
        {"order HITOLO", [](Bih& b) { b[18] = ORDER_HITOLO | ORDER_ILEAVE; }},
        {"options bit 7", [](Bih& b) { b[19] = 0x80; }},
        {"L0 65536", [](Bih& b) { fltWriteBe32(&b[12], 65536); }},
        {"XD 65536", [](Bih& b) { fltWriteBe32(&b[4], 65536); }},
        {"YD 65536", [](Bih& b) { fltWriteBe32(&b[8], 65536); }},
        {"XD 0", [](Bih& b) { fltWriteBe32(&b[4], 0); }},
        {"YD 0", [](Bih& b) { fltWriteBe32(&b[8], 0); }},
        {"L0 0", [](Bih& b) { fltWriteBe32(&b[12], 0); }},
        {"P 0", [](Bih& b) { b[2] = 0; }},
        {"D below DL", [](Bih& b) { b[0] = 4; }},
        {"L0 256 with YD 255", [](Bih& b) { fltWriteBe32(&b[8], 255); fltWriteBe32(&b[12], 256); }},
        {"P 9", [](Bih& b) { b[2] = 9; }},
        {"P 13", [](Bih& b) { b[2] = 13; }},
        {"MX 33", [](Bih& b) { b[16] = 33; }},
        {"MY 1", [](Bih& b) { b[17] = 1; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, so that one row's fault can't carry over and hide that the
        // next is accepted.
        Bih b = validBih();
        c.mutate(b);
        EXPECT_EQ(fltCheckHeader(b.data()), FLT_ERR_FORMAT) << c.what;
    }
}

TEST(CheckHeader, AcceptsTheEdgesThatPass) {
    struct Case {
        const char* what;
        void (*mutate)(Bih&);
    };
    const Case cases[] = {
        {"XD 65535", [](Bih& b) { fltWriteBe32(&b[4], 65535); }},
        {"P 12", [](Bih& b) { b[2] = 12; }},
        {"P 32", [](Bih& b) { b[2] = 32; }},
        {"MX 32", [](Bih& b) { b[16] = 32; }},
        {"order 1 (refused later, by the decoder)", [](Bih& b) { b[18] = 1; }},
        // Only the second bytes of YD and L0 are compared.
        {"L0 300 with YD 290", [](Bih& b) { fltWriteBe32(&b[8], 290); fltWriteBe32(&b[12], 300); }},
    };
    // In the last row 300 >> 8 and 290 >> 8 are both 1, so L0 passes although it is larger than
    // YD. The refused pair, 256 with 255, compares 1 with 0.
    for (const Case& c : cases) {
        Bih b = validBih();
        c.mutate(b);
        EXPECT_EQ(fltCheckHeader(b.data()), FLT_SUCCESS) << c.what;
    }
}

// Every field at its place, big-endian, and back.
TEST(HeaderRecord, FormatsAndParsesEveryField) {
    // The bytes within XD and YD all differ, so a swapped or misplaced byte shows up. The values
    // needn't pass fltCheckHeader: this XD is far above 65535, and formatting and parsing still
    // have to carry it unchanged.
    JbigHeader h{};
    h.dl = 1;
    h.d = 3;
    h.planes = 8;
    h.fill = 0;
    h.xd = 0x01020304;
    h.yd = 0x0A0B0C0D;
    h.l0 = 0x00FF0080;
    h.mx = 127;
    h.my = 2;
    h.order = ORDER_ILEAVE | ORDER_SMID;
    h.options = OPT_TPBON | OPT_VLENGTH;
    uint8_t bytes[BIH_SIZE];
    fltFormatHeader(&h, bytes);
    const uint8_t want[BIH_SIZE] = {1, 3, 8, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0xFF, 0, 0x80, 127, 2, 3, 0x28};
    EXPECT_EQ(std::memcmp(bytes, want, BIH_SIZE), 0);
    const JbigHeader back = fltParseHeader(bytes);
    EXPECT_EQ(back.dl, h.dl);
    EXPECT_EQ(back.d, h.d);
    EXPECT_EQ(back.planes, h.planes);
    EXPECT_EQ(back.xd, h.xd);
    EXPECT_EQ(back.yd, h.yd);
    EXPECT_EQ(back.l0, h.l0);
    EXPECT_EQ(back.mx, h.mx);
    EXPECT_EQ(back.my, h.my);
    EXPECT_EQ(back.order, h.order);
    EXPECT_EQ(back.options, h.options);
}

TEST(PaletteHead, LayoutAndLength) {
    uint8_t head[PALETTE_HEAD_SIZE];
    // One plane has two palette entries of 4 bytes. The length field counts those 8 bytes plus the
    // 4 bytes from 0x5A to 'G', which makes 12.
    fltBuildPaletteHead(head, 1, 0x5A);
    const uint8_t expected1[PALETTE_HEAD_SIZE] = {0xFF, 0x07, 0, 0, 0, 12, 0x5A, 'J', 'B', 'G'};
    EXPECT_EQ(std::memcmp(head, expected1, sizeof head), 0);
    EXPECT_TRUE(fltIsPaletteHead(head));
    EXPECT_EQ(fltPaletteContentBytes(head), 8u);  // two entries

    fltBuildPaletteHead(head, 8, 0);
    // 256 entries of 4 bytes are 1024, and 4 more give 1028. The marker and the length field, 6
    // bytes, are not counted in it.
    EXPECT_EQ(fltReadBe32(head + 2), 1028u);  // segment of 1034 bytes
    EXPECT_EQ(fltPaletteContentBytes(head), 1024u);

    // Lc of 2 gives 65534 bytes to read: only the low 16 bits of Lc count.
    const uint8_t odd[PALETTE_HEAD_SIZE] = {0xFF, 0x07, 0x12, 0x34, 0, 2, 0, 'J', 'B', 'G'};
    // The low half of 0x12340002 is 2, and 2 - 4 wraps in 16 bits to 65534.
    EXPECT_EQ(fltPaletteContentBytes(odd), 65534u);
    // Marker and length are valid here, so the last letter alone decides.
    const uint8_t notOurs[PALETTE_HEAD_SIZE] = {0xFF, 0x07, 0, 0, 0, 12, 0, 'J', 'B', 'X'};
    EXPECT_FALSE(fltIsPaletteHead(notOurs));
}

TEST(Trailer, AcceptsSdnormAndSdrstOnly) {
    // The refused pairs each differ from SDNORM in one byte, so both bytes must be checked.
    const uint8_t sdnorm[2] = {0xFF, 0x02}, sdrst[2] = {0xFF, 0x03}, abort[2] = {0xFF, 0x04},
                  other[2] = {0xFE, 0x02};
    EXPECT_EQ(fltCheckTrailer(sdnorm), FLT_SUCCESS);
    EXPECT_EQ(fltCheckTrailer(sdrst), FLT_SUCCESS);
    EXPECT_EQ(fltCheckTrailer(abort), FLT_ERR_FORMAT);
    EXPECT_EQ(fltCheckTrailer(other), FLT_ERR_FORMAT);
}
