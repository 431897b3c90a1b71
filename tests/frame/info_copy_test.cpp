// LumoImageInfo, LumoImageInfo2 and LumoCopy.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(ImageInfo, KindsAndGeometry)
{
    struct
    {
        int32_t nBits, nWidth, nHeight;
        bool bGray;
        // nImageSize is stride times height, without header or table: 33 pixels at 1 bit take 8
        // bytes a row, and two rows 16. The type depends on the table as well as the depth, so 4
        // and 8 bits each appear with a grey table and without.
        int32_t nType, nLineBytes, nImageSize;
    } cases[] = {
        {1, 33, 2, false, LUMO_TYPE_MONO, 8, 16},
        {4, 5, 3, false, LUMO_TYPE_COLOR16, 4, 12},
        {4, 5, 3, true, LUMO_TYPE_GRAY16, 4, 12},
        {8, 5, 3, false, LUMO_TYPE_COLOR256, 8, 24},
        {8, 5, 3, true, LUMO_TYPE_GRAY256, 8, 24},
        {24, 5, 3, false, LUMO_TYPE_FULLCOLOR, 16, 48},
        {16, 5, 3, false, LUMO_TYPE_HIGHCOLOR, 12, 36},
        {32, 5, 3, false, LUMO_TYPE_TRUECOLOR, 20, 60},
    };
    for (const auto &c : cases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        spec.bGrayTable = c.bGray;
        HGLOBAL h = MakeDib(spec);
        // No case expects -1, so a field left unwritten fails the comparisons below.
        LumoImageInfoRec info = {-1, -1, -1, -1, -1};
        ASSERT_EQ(LumoImageInfo(h, &info), 1);
        EXPECT_EQ(info.nWidth, c.nWidth);
        EXPECT_EQ(info.nHeight, c.nHeight);
        EXPECT_EQ(info.nType, c.nType) << c.nBits << " bits";
        EXPECT_EQ(info.nLineBytes, c.nLineBytes);
        EXPECT_EQ(info.nImageSize, c.nImageSize);

        int32_t w = 0, hgt = 0, t = -1, lb = 0, sz = 0;
        ASSERT_EQ(LumoImageInfo2(h, &w, &hgt, &t, &lb, &sz), 1);
        EXPECT_EQ(w, info.nWidth);
        EXPECT_EQ(hgt, info.nHeight);
        EXPECT_EQ(t, info.nType);
        EXPECT_EQ(lb, info.nLineBytes);
        EXPECT_EQ(sz, info.nImageSize);
        GlobalFree(h);
    }
}

// Headers whose figures a host could not use are refused, nothing written: a depth outside the
// model, a width or height below 1, a stride or size past the 32-bit range (before, a 40-byte
// "30000 x 30000 x 24" answered nImageSize -1594967296 and width -5 answered nLineBytes -8). A
// header alone, without its rows, is still answered, up to the largest representable size.
TEST(ImageInfo, UnrepresentableHeadersAreRefused)
{
    struct
    {
        const char *pszWhat;
        int32_t nWidth, nHeight;
        uint16_t nBitCount;
        // 30000 x 30000 at 16 bits is 60000 x 30000 = 1800000000 bytes and passes; at 24 bits it
        // is 2700000000 and is refused. 23170 is the largest square at 32 bits, as 23171 would
        // need 2147580964. A row of INT32_MAX pixels at 8 bits is refused for its stride, because
        // rounding up to 4 bytes makes it 2147483648.
        int32_t nLineBytes, nImageSize; // 0: refused
    } cases[] = {
        {"2 bits", 17, 3, 2, 0, 0},
        {"0 bits", 17, 3, 0, 0, 0},
        {"128 bits", 1 << 30, 1 << 30, 128, 0, 0},
        {"width -5", -5, 3, 24, 0, 0},
        {"width 0", 0, 3, 24, 0, 0},
        {"height 0", 3, 0, 24, 0, 0},
        {"top-down", 3, -3, 24, 0, 0},
        {"30000 x 30000 x 24", 30000, 30000, 24, 0, 0},
        {"a stride past 2^31", INT32_MAX, 1, 8, 0, 0},
        {"40000 x 40000 x 16, rows absent", 40000, 40000, 16, 0, 0},
        {"30000 x 30000 x 16, rows absent", 30000, 30000, 16, 60000, 1800000000},
        {"25000 x 25000 x 32", 25000, 25000, 32, 0, 0},
        {"23170 x 23170 x 32", 23170, 23170, 32, 92680, 2147395600},
        {"header only, 1000 x 1000 x 24", 1000, 1000, 24, 3000, 3000000},
        {"header only, 7 x 9 x 1", 7, 9, 1, 4, 36},
    };
    for (const auto &c : cases)
    {
        std::vector<uint8_t> bytes = HeaderBytes(c.nWidth, c.nHeight, c.nBitCount, 40);
        // Room for the two 4-byte table entries of a 1-bit image. Its rows are still absent,
        // though 36 bytes of them are answered.
        if (c.nBitCount == 1)
            bytes.resize(48);
        HGLOBAL h = BlockFromBytes(bytes);
        // All five fields start at 7, so a sum of 35 after a refusal shows them untouched.
        LumoImageInfoRec info = {7, 7, 7, 7, 7};
        int32_t a = 7, b = 7, t = 7, d = 7, e = 7;
        if (c.nLineBytes == 0)
        {
            EXPECT_EQ(LumoImageInfo(h, &info), 0) << c.pszWhat;
            EXPECT_EQ(info.nWidth + info.nHeight + info.nType + info.nLineBytes + info.nImageSize,
                      35)
                << c.pszWhat;
            EXPECT_EQ(LumoImageInfo2(h, &a, &b, &t, &d, &e), 0) << c.pszWhat;
            EXPECT_EQ(a + b + t + d + e, 35) << c.pszWhat;
        }
        else
        {
            ASSERT_EQ(LumoImageInfo(h, &info), 1) << c.pszWhat;
            EXPECT_EQ(info.nWidth, c.nWidth);
            EXPECT_EQ(info.nHeight, c.nHeight);
            EXPECT_EQ(info.nLineBytes, c.nLineBytes) << c.pszWhat;
            EXPECT_EQ(info.nImageSize, c.nImageSize) << c.pszWhat;
            ASSERT_EQ(LumoImageInfo2(h, &a, &b, &t, &d, &e), 1) << c.pszWhat;
            EXPECT_EQ(e, c.nImageSize);
        }
        GlobalFree(h);
    }
}

TEST(ImageInfo, FailureWritesNothing)
{
    HGLOBAL hShort = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 39);
    HGLOBAL hFreed = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
    // Freed after both allocations, as a block allocated later could be given the same handle
    // value and make the stale handle valid again.
    GlobalFree(hFreed);
    // Null, a block one byte short of the header, a stale handle and a number that is no handle
    // must each give 0.
    for (HGLOBAL h : {(HGLOBAL) nullptr, hShort, hFreed, (HGLOBAL)(uintptr_t)0x12345678})
    {
        LumoImageInfoRec info = {7, 7, 7, 7, 7};
        EXPECT_EQ(LumoImageInfo(h, &info), 0);
        EXPECT_EQ(info.nWidth + info.nHeight + info.nType + info.nLineBytes + info.nImageSize, 35);
    }
    GlobalFree(hShort);
}

TEST(Copy, EqualsTheSourceWithItsPaddingAndReportsEachRow)
{
    ProgressRecorder rec;
    DIBSPEC spec;
    spec.nBitCount = 4;
    spec.nWidth = 3;
    spec.nHeight = 4;
    // Three pixels of 4 bits use 12 of the row's 32 bits. With the other 20 random, a copy that
    // cleared the padding would differ from the source.
    spec.bRandomPadding = true;
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    HGLOBAL hCopy = LumoCopy(h, 11, 12);
    ASSERT_NE(hCopy, nullptr);
    EXPECT_NE(hCopy, h);
    EXPECT_EQ(BlockBytes(hCopy), before);
    EXPECT_EQ(BlockBytes(h), before);
    // One report for each of the 4 rows, row y as y x 100 / 4, so 100 itself is not reported.
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25, 50, 75}));
    EXPECT_EQ(rec.nArg1, 11);
    EXPECT_EQ(rec.nArg2, 12);
    FreeBlocks({h, hCopy});
}

TEST(Copy, BitfieldsImageKeepsItsMasks)
{
    DIBSPEC spec;
    spec.nBitCount = 16;
    spec.nWidth = 5;
    spec.nHeight = 3;
    spec.nCompression = BI_BITFIELDS;
    spec.masks = {0xF800, 0x07E0, 0x001F};
    HGLOBAL h = MakeDib(spec);
    HGLOBAL hCopy = LumoCopy(h, 0, 0);
    ASSERT_NE(hCopy, nullptr);
    std::vector<uint8_t> copy = BlockBytes(hCopy);
    // Header, three masks and 3 rows: 5 pixels of 16 bits are 10 bytes, rounded up to 12.
    EXPECT_EQ(copy.size(), 40u + 12u + 3u * 12u);
    uint32_t masks[3];
    memcpy(masks, copy.data() + 40, 12);
    EXPECT_EQ(masks[0], 0xF800u);
    EXPECT_EQ(masks[2], 0x001Fu);
    EXPECT_EQ(copy, BlockBytes(h));
    FreeBlocks({h, hCopy});
}

TEST(Copy, CancelLeavesNoBlock)
{
    ProgressRecorder rec;
    // The second report is answered with a cancel, so the list below ends at 33, the second of
    // three rows, and 66 does not follow.
    rec.nCancelAt = 2;
    HGLOBAL h = MakeDib(DIBSPEC{});
    // Counted with the source already made, so an equal count afterwards means the unfinished copy
    // was freed and the source kept.
    size_t nLive = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoCopy(h, 0, 0), nullptr);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 33}));
    // A cancelled call must still close its progress, and just once.
    EXPECT_EQ(rec.nCloses, 1);
    GlobalFree(h);
}

} // namespace
