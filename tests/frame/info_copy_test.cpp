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

TEST(ImageInfo, UnknownDepthKeepsTheCallersType)
{
    DIBSPEC spec;
    spec.nBitCount = 2;
    spec.nWidth = 17;
    spec.nHeight = 3;
    HGLOBAL h = MakeDib(spec);
    LumoImageInfoRec info = {0, 0, 99, 0, 0};
    ASSERT_EQ(LumoImageInfo(h, &info), 1);
    EXPECT_EQ(info.nType, 99);
    EXPECT_EQ(info.nWidth, 17);
    EXPECT_EQ(info.nLineBytes, 8);
    EXPECT_EQ(info.nImageSize, 24);
    int32_t a = 0, b = 0, t = 42, d = 0, e = 0;
    ASSERT_EQ(LumoImageInfo2(h, &a, &b, &t, &d, &e), 1);
    EXPECT_EQ(t, 42);
    GlobalFree(h);
}

TEST(ImageInfo, FailureWritesNothing)
{
    HGLOBAL hShort = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 39);
    HGLOBAL hFreed = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
    GlobalFree(hFreed);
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
    spec.bRandomPadding = true;
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    HGLOBAL hCopy = LumoCopy(h, 11, 12);
    ASSERT_NE(hCopy, nullptr);
    EXPECT_NE(hCopy, h);
    EXPECT_EQ(BlockBytes(hCopy), before);
    EXPECT_EQ(BlockBytes(h), before);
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
    rec.nCancelAt = 2;
    HGLOBAL h = MakeDib(DIBSPEC{});
    size_t nLive = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoCopy(h, 0, 0), nullptr);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 33}));
    EXPECT_EQ(rec.nCloses, 1);
    GlobalFree(h);
}

} // namespace
