// The packed-DIB model: stride, colour tables, where rows start, and the block check.

#include "dib.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(Dib, StrideOfEveryDepth)
{
    // Rows round up to whole 4-byte units: 33 pixels at 1 bit need two units, 8 bytes. The 24-bit
    // row of 100000000 pixels holds 2400000000 bits, more than an int32_t can, though its stride
    // in bytes fits.
    struct
    {
        int32_t nBits, nWidth, nStride;
    } cases[] = {{1, 1, 4},  {1, 32, 4},  {1, 33, 8},  {4, 5, 4},
                 {8, 5, 8},  {24, 3, 12}, {24, 4, 12}, {24, 5, 16},
                 {16, 3, 8}, {32, 3, 12}, {2, 17, 8},  {24, 100000000, 300000000}};
    for (const auto &c : cases)
        EXPECT_EQ(DibStride(c.nBits, c.nWidth), c.nStride) << c.nBits << " bits x " << c.nWidth;
}

TEST(Dib, RowsStartAfterTableAndMasks)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nClrUsed = 16;
    HGLOBAL h = MakeDib(spec);
    DIBVIEW view;
    ASSERT_EQ(LockDib(h, &view), DIB_LOCKED);
    // The 40-byte header is followed by 16 entries of 4 bytes, 40 + 64 = 104. Taking the full 256
    // entries of an 8-bit image would put the rows at 1064.
    EXPECT_EQ(view.pBits - view.pBlock, 104);
    EXPECT_EQ((BYTE *)view.pColors - view.pBlock, 40);
    EXPECT_EQ(view.nColors, 16);
    UnlockDib(h);
    GlobalFree(h);

    DIBSPEC masked;
    masked.nBitCount = 16;
    masked.nCompression = BI_BITFIELDS;
    masked.masks = {0xF800, 0x07E0, 0x001F};
    h = MakeDib(masked);
    ASSERT_EQ(LockDib(h, &view), DIB_LOCKED);
    // Three 4-byte masks stand between the header and the rows, 40 + 12.
    EXPECT_EQ(view.pBits - view.pBlock, 52);
    UnlockDib(h);
    GlobalFree(h);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

// Each header field that the check looks at, set to a value it must accept or refuse.
TEST(Dib, CheckAcceptsTheDataModelAndRefusesTheRest)
{
    struct
    {
        const char *pszWhat;
        int32_t nBits;
        // Offset 0 is also where biSize lies, so the pair 0, 0 means no change while 0 with 12
        // overwrites biSize. The other offsets are 4 biWidth, 8 biHeight, 16 biCompression and 32
        // biClrUsed.
        size_t nOffset; // header field to overwrite, or 0
        // 0x40000000 entries of 4 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic. A width
        // of 0x20000000 at 24 bits gives rows of 1610612736 bytes, so two rows already pass 2^31.
        uint32_t nValue;
        // Where one table entry too many is claimed, 4 more bytes make room for it, so that the
        // count gets the block refused and not its length.
        int32_t nSizeChange;
        bool bAccept;
    } cases[] = {
        {"24-bit image", 24, 0, 0, 0, true},
        {"1-bit image", 1, 0, 0, 0, true},
        {"block with spare bytes", 8, 0, 0, 5, true},
        {"one byte short", 8, 0, 0, -1, false},
        {"biSize 12", 8, 0, 12, 0, false},
        {"biSize 124", 24, 0, 124, 0, false},
        {"height 0", 4, 8, 0, 0, false},
        {"negative width", 4, 4, (uint32_t)-5, 0, false},
        {"BI_RLE4", 4, 16, BI_RLE4, 0, false},
        {"BI_BITFIELDS at 24 bits", 24, 16, BI_BITFIELDS, 0, false},
        {"table on a 24-bit image", 24, 32, 1, 4, false},
        {"3 entries on a 1-bit image", 1, 32, 3, 4, false},
        {"17 entries on a 4-bit image", 4, 32, 17, 4, false},
        {"huge biClrUsed", 8, 32, 0x40000000, 0, false},
        {"size past 2^31", 24, 4, 0x20000000, 0, false},
    };
    for (const auto &c : cases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        std::vector<uint8_t> bytes = MakeDibBytes(spec);
        if (c.nOffset || c.nValue)
            memcpy(bytes.data() + c.nOffset, &c.nValue, 4);
        // nSizeChange is converted to size_t, where adding -1 wraps round to one byte less. Bytes
        // added at the end are 0.
        bytes.resize(bytes.size() + c.nSizeChange);
        EXPECT_EQ(CheckDibBlock(bytes.data(), bytes.size()), c.bAccept) << c.pszWhat;
    }
    uint8_t tiny[39] = {};
    EXPECT_FALSE(CheckDibBlock(tiny, sizeof(tiny)));
}

TEST(Dib, IndexPastTheTableIsBlack)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nClrUsed = 2;
    spec.colors = {{10, 20, 30, 0}, {40, 50, 60, 0}};
    HGLOBAL h = MakeDib(spec);
    DIBVIEW view;
    ASSERT_EQ(LockDib(h, &view), DIB_LOCKED);
    // Left unset, so the zeros found at entries 2 and 255 must have been written by
    // LoadColorTable, past the two entries the image has.
    RGBQUAD table[256];
    LoadColorTable(&view, table);
    EXPECT_EQ(table[1].rgbRed, 60);
    EXPECT_EQ(table[2].rgbRed | table[2].rgbGreen | table[2].rgbBlue, 0);
    EXPECT_EQ(table[255].rgbRed | table[255].rgbGreen | table[255].rgbBlue, 0);
    UnlockDib(h);
    GlobalFree(h);
}

TEST(Dib, PixelAccessAt1And4Bits)
{
    BYTE row[4] = {0xA5, 0x3C, 0, 0};
    int32_t expect1[] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0};
    for (int32_t x = 0; x < 16; x++)
        EXPECT_EQ(GetIndex1(row, x), expect1[x]) << x;
    EXPECT_EQ(GetIndex4(row, 0), 0xA);
    EXPECT_EQ(GetIndex4(row, 1), 0x5);
    EXPECT_EQ(GetIndex4(row, 3), 0xC);
    // The Or functions add bits to what is there, so the row must start as zeros: 0xA0 from 4-bit
    // pixel 0, then 0x04 from 1-bit pixel 5, gives 0xA4.
    BYTE out[2] = {0, 0};
    OrIndex4(out, 0, 0xA);
    OrIndex4(out, 3, 0x7);
    OrIndex1(out, 5, 1);
    EXPECT_EQ(out[0], 0xA4);
    EXPECT_EQ(out[1], 0x07);
}

// Headers whose figures no block can hold: each is refused by its own rule, and the size
// arithmetic never wraps (a 2^30 x 2^30 image at 128 bits has a stride of 2^34 and, in 64 bits,
// a size of 2^64, which wraps to 0). The blocks are 40 bytes or a little more.
TEST(Dib, ImpossibleHeadersAreRefusedByTheirRule)
{
    struct
    {
        const char *pszWhat;
        // The largest pair, 2^31 - 1 each way at 32 bits, comes to 2^64 - 2^34 + 4 bytes, which
        // fits an unsigned 64-bit number but not a signed one.
        int32_t nWidth, nHeight;
        uint16_t nBitCount;
        uint32_t nClrUsed;
        // Part of the expected message, which pins the order of the checks: depth comes before
        // size, and biClrUsed before the block's length, since 257 entries would not fit in 40
        // bytes either.
        const char *pszRule;
    } cases[] = {
        {"2^30 x 2^30 at 128 bits", 1 << 30, 1 << 30, 128, 0, "biBitCount is not 1, 4, 8, 16"},
        {"2 bits", 4, 4, 2, 0, "biBitCount is not 1, 4, 8, 16"},
        {"0 bits", 4, 4, 0, 0, "biBitCount is not 1, 4, 8, 16"},
        {"48 bits", 1, 1, 48, 0, "biBitCount is not 1, 4, 8, 16"},
        {"65535 bits", 1, 1, 65535, 0, "biBitCount is not 1, 4, 8, 16"},
        {"2^30 x 2^30 at 32 bits", 1 << 30, 1 << 30, 32, 0, "larger than 2147483647"},
        {"widest 24-bit row", INT32_MAX, 1, 24, 0, "larger than 2147483647"},
        {"widest 32-bit image, tallest", INT32_MAX, INT32_MAX, 32, 0, "larger than 2147483647"},
        {"2^31 - 1 rows of 4 bytes", 1, INT32_MAX, 8, 0, "larger than 2147483647"},
        {"a whole image only in the header", 1000, 1000, 24, 0, "shorter than the image"},
        {"257 colours at 16 bits", 1, 1, 16, 257, "biClrUsed is more"},
    };
    for (const auto &c : cases)
    {
        std::vector<uint8_t> bytes = HeaderBytes(c.nWidth, c.nHeight, c.nBitCount, 64, c.nClrUsed);
        EXPECT_FALSE(CheckDibBlock(bytes.data(), 40)) << c.pszWhat;
        const char *pszRule = DibBlockFault(bytes.data(), 40);
        ASSERT_NE(pszRule, nullptr) << c.pszWhat;
        EXPECT_NE(std::string(pszRule).find(c.pszRule), std::string::npos)
            << c.pszWhat << ": " << pszRule;

        // The exports refuse it too, with nothing allocated.
        HGLOBAL h = BlockFromBytes(bytes);
        // Counted with h already made. The failed LumoCopy gives null and the failed LumoRotation
        // gives back its argument, so h is still the test's to free.
        size_t nLive = LumoGlobalLiveBlocks();
        EXPECT_EQ(LumoCopy(h, 0, 0), nullptr) << c.pszWhat;
        EXPECT_EQ(LumoRotation(h, 0, 0, ROTATE_180), h) << c.pszWhat;
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive) << c.pszWhat;
        GlobalFree(h);
    }
    // The tallest image that fits is still taken (its header alone is read here).
    std::vector<uint8_t> header = HeaderBytes(1, (int32_t)((DIB_MAX_BYTES - 40) / 4), 32, 40);
    EXPECT_STREQ(DibBlockFault(header.data(), (SIZE_T)DIB_MAX_BYTES),
                 nullptr); // the block is not read past the header
}

} // namespace
