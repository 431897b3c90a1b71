// Colour-depth conversion, the paths one by one: the adaptive palettes' rules (median cut and
// popularity), expansion and the mending of short tables, the dispatcher's routing and refusals,
// and round trips through expansion and reduction on random images of every depth pair.

#include "convertmodel.h"
#include "convertrun.h"
#include "fixture.h"

#include "convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace convertrun;

namespace
{

// ---------------------------------------------------------------------------------------------
// Median cut.

TEST(ConvertMedianCut, OneColourImageGetsAFullPalette)
{
    for (int32_t nDst : {8, 4})
    {
        CONVERTED white = ConvertBytes(
            MakeDibBytes(Spec(24, 6, 5, [](int32_t, int32_t) { return Grey(255); })), nDst, 0, 1);
        int32_t nEntries = nDst == 8 ? 256 : 16;
        EXPECT_EQ(HeaderOf(white.dib).biClrUsed, 0u);
        EXPECT_EQ(white.dib.size(), (size_t)(40 + 4 * nEntries + 5 * (nDst == 8 ? 8 : 4)));
        for (int32_t y = 0; y < 5; y++)
            for (int32_t x = 0; x < 6; x++)
                EXPECT_EQ(ColorOfPixel(white.dib, x, y), Grey(254));
        // Boxes without pixels give colours that are not in the image.
        int32_t nWhite = 0;
        for (int32_t i = 0; i < nEntries; i++)
        {
            RGBQUAD q = ColorAt(white.dib, i);
            nWhite += q.rgbRed == 254 && q.rgbGreen == 254 && q.rgbBlue == 254;
        }
        EXPECT_GE(nWhite, 1);
        EXPECT_LT(nWhite, nEntries);
    }
}

// A channel is 0 only where the box reaches no further than cell 0: the black pixels' box also
// holds cells above 0 on green and red and gets 2 there.
TEST(ConvertMedianCut, ChannelIsZeroOnlyAtCellZero)
{
    CONVERTED got = ConvertBytes(
        MakeDibBytes(
            Spec(24, 5, 5, [](int32_t, int32_t y) { return y == 4 ? Rgb(50, 100, 200) : 0u; })),
        4, 0, 0);
    for (int32_t x = 0; x < 5; x++)
    {
        EXPECT_EQ(ColorOfPixel(got.dib, x, 0), Rgb(2, 2, 0));
        EXPECT_EQ(ColorOfPixel(got.dib, x, 4), Rgb(50, 102, 202));
    }
}

// A box's colour is the median cell of its pixels on each channel, at the cell's centre
// 4 x (v / 4) + 2: two colours far apart, two pixels each, keep their cells.
TEST(ConvertMedianCut, PaletteEntriesAreCellCentres)
{
    CONVERTED got =
        ConvertBytes(MakeDibBytes(Spec(24, 4, 1,
                                       [](int32_t x, int32_t)
                                       { return x < 2 ? Rgb(10, 20, 30) : Rgb(240, 130, 9); })),
                     4, 0, 0);
    for (int32_t x = 0; x < 4; x++)
        EXPECT_EQ(ColorOfPixel(got.dib, x, 0), x < 2 ? Rgb(10, 22, 30) : Rgb(242, 130, 10));
}

// ---------------------------------------------------------------------------------------------
// Popularity.

// An 8-bit image whose palette entry i is colors[i] and whose pixels are given by index.
std::vector<uint8_t>
PaletteImage(const std::vector<uint32_t> &colors, int32_t w, int32_t h,
             std::function<uint32_t(int32_t, int32_t)> pixel)
{
    DIBSPEC spec = Spec(8, w, h, std::move(pixel));
    for (uint32_t c : colors)
        spec.colors.push_back(RGBQUAD{(BYTE)c, (BYTE)(c >> 8), (BYTE)(c >> 16), 0});
    return MakeDibBytes(spec);
}

std::vector<uint32_t>
PaletteOf(const std::vector<uint8_t> &dib, int32_t n)
{
    std::vector<uint32_t> colors;
    for (int32_t i = 0; i < n; i++)
    {
        RGBQUAD q = ColorAt(dib, i);
        colors.push_back(Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue));
    }
    return colors;
}

TEST(ConvertPopularity, CellKeepsTheLastColourCounted)
{
    std::vector<uint32_t> colors = {Grey(50), Grey(10)};
    // The odd pixel last in scan order (rightmost of the top row): its colour wins.
    CONVERTED last = ConvertBytes(
        PaletteImage(colors, 4, 3, [](int32_t x, int32_t y) { return x == 3 && y == 2; }), 4, 0, 0);
    EXPECT_EQ(PaletteOf(last.dib, 1)[0], Grey(10));
    // The odd pixel first (bottom left): the common colour wins.
    CONVERTED first = ConvertBytes(
        PaletteImage(colors, 4, 3, [](int32_t x, int32_t y) { return x == 0 && y == 0; }), 4, 0, 0);
    EXPECT_EQ(PaletteOf(first.dib, 1)[0], Grey(50));
}

TEST(ConvertPopularity, EqualCountsKeepTheHeapsortOrder)
{
    // Cell 5 (green 1, blue 1) and cell 9 (green 2, blue 1), 10 pixels each.
    std::vector<uint32_t> colors = {Rgb(0, 70, 70), Rgb(0, 140, 70)};
    CONVERTED two = ConvertBytes(
        PaletteImage(colors, 5, 4, [](int32_t x, int32_t y) { return (x + 5 * y) % 2; }), 4, 0, 0);
    std::vector<uint32_t> want = {Rgb(0, 140, 70), Rgb(0, 70, 70)};
    want.resize(16, 0);
    EXPECT_EQ(PaletteOf(two.dib, 16), want);

    // Cells 0, 21, 42 with 7 pixels each and cell 63 with 3.
    std::vector<uint32_t> four = {Rgb(10, 20, 30), Rgb(70, 80, 90), Rgb(130, 140, 150),
                                  Rgb(200, 210, 220)};
    CONVERTED ordered = ConvertBytes(PaletteImage(four, 8, 3,
                                                  [](int32_t x, int32_t y)
                                                  {
                                                      int32_t n = 8 * y + x;
                                                      return (uint32_t)(n < 21 ? n % 3 : 3);
                                                  }),
                                     4, 0, 0);
    std::vector<uint32_t> got = PaletteOf(ordered.dib, 4);
    EXPECT_EQ(got, four);
}

TEST(ConvertPopularity, FewCellsLeaveBlackEntriesAndBlackTakesTheLowest)
{
    // Three colours in three cells and one black pixel: 13 of the 16 entries are black (the
    // black cell and 12 empty ones), and the black pixel takes the first of them.
    std::vector<uint32_t> colors = {Rgb(250, 10, 10), Rgb(10, 250, 10), Rgb(200, 200, 200), 0};
    CONVERTED got = ConvertBytes(PaletteImage(colors, 6, 2,
                                              [](int32_t x, int32_t y)
                                              { return (uint32_t)(y == 1 && x == 5 ? 3 : x % 3); }),
                                 4, 0, 0);
    std::vector<uint32_t> palette = PaletteOf(got.dib, 16);
    EXPECT_EQ(std::count(palette.begin(), palette.end(), 0u), 13);
    uint32_t nFirstBlack =
        (uint32_t)(std::find(palette.begin(), palette.end(), 0u) - palette.begin());
    EXPECT_EQ(PixelAt(got.dib, 5, 1), nFirstBlack);
}

TEST(ConvertPopularity, HeapsortOrdersLargestFirst)
{
    std::mt19937 rng(3);
    for (int32_t nTrial = 0; nTrial < 200; nTrial++)
    {
        std::vector<POPCELL> cells(64);
        for (int32_t i = 0; i < 64; i++)
            cells[i] = POPCELL{(BYTE)i, 0, 0, (DWORD)(rng() % (nTrial % 2 ? 4 : 1000))};
        std::vector<DWORD> counts;
        for (const POPCELL &c : cells)
            counts.push_back(c.nCount);
        SortPopularCells(cells.data(), 64);
        std::vector<DWORD> sorted;
        for (const POPCELL &c : cells)
            sorted.push_back(c.nCount);
        std::sort(counts.begin(), counts.end(), std::greater<DWORD>());
        EXPECT_EQ(sorted, counts);
    }
}

// ---------------------------------------------------------------------------------------------
// Expansion.

TEST(ConvertExpand, BlackAndWhiteTo24Bits)
{
    DIBSPEC spec =
        Spec(1, 11, 3, [](int32_t x, int32_t y) { return (uint32_t)((x + y) % 3 == 0); });
    spec.colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    CONVERTED got = ConvertBytes(MakeDibBytes(spec), 24, 1, 1);
    EXPECT_EQ(HeaderOf(got.dib).biClrUsed, 0u);
    EXPECT_EQ(got.dib.size(), (size_t)(40 + 3 * 36));
    for (int32_t y = 0; y < 3; y++)
        for (int32_t x = 0; x < 11; x++)
            EXPECT_EQ(PixelAt(got.dib, x, y), (x + y) % 3 == 0 ? 0xFFFFFFu : 0u);
}

TEST(ConvertExpand, To24BitsGivesEachPixelItsTableColourAndZeroPadding)
{
    // The grey ramp (colour i = i, i, i) and random tables at 1, 4 and 8 bits; widths on both
    // sides of the 16-pixel vector steps, and sizes whose result is written with streaming stores
    // (rows starting at every 4-byte alignment), with random source padding.
    std::vector<RGBQUAD> ramp;
    for (int32_t i = 0; i < 256; i++)
        ramp.push_back(RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0});
    const SIZE2 sizes[] = {{1, 2},  {15, 3}, {16, 2},      {17, 3},
                           {33, 2}, {50, 3}, {1401, 1000}, {1402, 999}};
    uint32_t nSeed = 70;
    for (int32_t nBits : {1, 4, 8})
        for (bool bRamp : {false, true})
            for (SIZE2 size : sizes)
            {
                if (bRamp && nBits != 8)
                    continue;
                SCOPED_TRACE(testing::Message() << nBits << " bits, " << size.w << " x " << size.h
                                                << (bRamp ? ", grey ramp" : ""));
                DIBSPEC spec = Spec(nBits, size.w, size.h);
                spec.nSeed = nSeed++;
                spec.bRandomPadding = true;
                if (bRamp)
                    spec.colors = ramp;
                std::vector<uint8_t> src = MakeDibBytes(spec);
                CONVERTED got = ConvertBytes(src, 24, 1, 0);
                ASSERT_EQ(got.dib.size(), 40 + (size_t)size.h * ((3 * size.w + 3) & ~3));
                DIBLAYOUT l = LayoutOf(got.dib);
                for (int32_t y = 0; y < size.h; y++)
                {
                    for (int32_t x = 0; x < size.w; x++)
                    {
                        RGBQUAD q = ColorAt(src, (int32_t)PixelAt(src, x, y));
                        uint32_t nColor =
                            ((uint32_t)q.rgbRed << 16) | (q.rgbGreen << 8) | q.rgbBlue;
                        ASSERT_EQ(PixelAt(got.dib, x, y), nColor) << x << "," << y;
                    }
                    for (int32_t k = 3 * size.w; k < l.nStride; k++)
                        ASSERT_EQ(got.dib[l.nBitsOffset + (size_t)y * l.nStride + k], 0)
                            << "padding byte " << k << " of row " << y;
                }
            }
}

TEST(ConvertExpand, PaletteTargetsKeepIndicesAndTable)
{
    // 1 to 4 bits: two entries, nibbles high first.
    DIBSPEC mono = Spec(1, 5, 2, [](int32_t x, int32_t) { return (uint32_t)(x % 2); });
    CONVERTED four = ConvertBytes(MakeDibBytes(mono), 4, 0, 0);
    EXPECT_EQ(HeaderOf(four.dib).biClrUsed, 2u);
    EXPECT_EQ(four.dib[40 + 8], 0x01);
    EXPECT_EQ(four.dib[40 + 9], 0x01);
    EXPECT_EQ(four.dib[40 + 10], 0x00);

    // 4 bits with five entries to 8 bits: the five entries and biClrUsed 5 stay; odd width reads
    // the high nibble of the last byte only.
    DIBSPEC five = Spec(4, 3, 2, [](int32_t x, int32_t y) { return (uint32_t)((x + y) % 5); });
    five.nClrUsed = 5;
    five.bRandomPadding = true;
    std::vector<uint8_t> src = MakeDibBytes(five);
    CONVERTED eight = ConvertBytes(src, 8, 0, 0);
    EXPECT_EQ(HeaderOf(eight.dib).biClrUsed, 5u);
    EXPECT_EQ(eight.dib.size(), (size_t)(40 + 20 + 2 * 4));
    EXPECT_EQ(memcmp(eight.dib.data() + 40, src.data() + 40, 20), 0);
    for (int32_t y = 0; y < 2; y++)
        for (int32_t x = 0; x < 3; x++)
            EXPECT_EQ(PixelAt(eight.dib, x, y), (uint32_t)((x + y) % 5));
    EXPECT_EQ(eight.dib[60 + 3], 0) << "padding byte";
}

TEST(ConvertExpand, ReservedBytesAndResolutionDoNotCarryOver)
{
    DIBSPEC spec = Spec(8, 4, 2, [](int32_t x, int32_t) { return (uint32_t)x; });
    spec.colors = {RGBQUAD{1, 2, 3, 99}, RGBQUAD{1, 2, 3, 0}, RGBQUAD{4, 5, 6, 7},
                   RGBQUAD{8, 9, 10, 0}};
    CONVERTED got = ConvertBytes(MakeDibBytes(spec), 24, 0, 0);
    EXPECT_EQ(HeaderOf(got.dib).biXPelsPerMeter, 0);
    EXPECT_EQ(HeaderOf(got.dib).biYPelsPerMeter, 0);
    EXPECT_EQ(PixelAt(got.dib, 0, 0), PixelAt(got.dib, 1, 0));
    EXPECT_EQ(PixelAt(got.dib, 2, 1), Rgb(6, 5, 4));
    // Palette targets set rgbReserved to 0.
    DIBSPEC four = Spec(4, 3, 2);
    four.colors = {RGBQUAD{1, 2, 3, 99}};
    CONVERTED eight = ConvertBytes(MakeDibBytes(four), 8, 0, 0);
    EXPECT_EQ(ColorAt(eight.dib, 0).rgbReserved, 0);
}

// Indices at or past the end of a short colour table read as black.
TEST(ConvertMend, IndexPastTheTableReadsAsBlack)
{
    DIBSPEC spec = Spec(4, 4, 1, [](int32_t x, int32_t) { return (uint32_t)(x == 3 ? 9 : x); });
    spec.nClrUsed = 3;
    spec.bAnyIndex = true;
    spec.colors = {RGBQUAD{255, 255, 255, 0}, RGBQUAD{255, 255, 255, 0}, RGBQUAD{255, 255, 255, 0}};
    CONVERTED wide = ConvertBytes(MakeDibBytes(spec), 24, 0, 0);
    EXPECT_EQ(PixelAt(wide.dib, 2, 0), 0xFFFFFFu);
    EXPECT_EQ(PixelAt(wide.dib, 3, 0), 0u);
    CONVERTED mono = ConvertBytes(MakeDibBytes(spec), 1, 1, 0);
    EXPECT_EQ(PixelAt(mono.dib, 2, 0), 1u);
    EXPECT_EQ(PixelAt(mono.dib, 3, 0), 0u);
}

// A 1-bit row of 2 x 10^9 pixels (250 MB) would need a 24-bit row of 6 x 10^9 bytes, past the
// block limit and past 32 bits: the expansion refuses it instead of building a short block.
TEST(ConvertMend, ExpansionPastTheBlockLimitIsRefused)
{
    const int32_t nWidth = 2000000000;
    size_t nStride = (((size_t)nWidth + 31) / 32) * 4;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 8 + nStride);
    ASSERT_NE(h, nullptr);
    BYTE *p = (BYTE *)GlobalLock(h);
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = nWidth;
    bi.biHeight = 1;
    bi.biPlanes = 1;
    bi.biBitCount = 1;
    memcpy(p, &bi, 40);
    GlobalUnlock(h);
    ProgressRecorder rec;
    size_t nLive = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoConvertColor(h, 24, 0, 0, 0, 0), h);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(rec.nOpens, rec.nCloses);
    GlobalFree(h);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher routing and refusals.

TEST(ConvertDispatch, RefusedRequestsReturnTheHandleWithoutDialog)
{
    struct CASE
    {
        int32_t nSrc, nDst;
    };
    std::vector<CASE> cases;
    for (int32_t nSrc : {1, 4, 8, 24})
    {
        cases.push_back({nSrc, nSrc});
        for (int32_t nDst : {0, 2, 16, 32, -8})
            cases.push_back({nSrc, nDst});
    }
    for (int32_t nSrc : {16, 32})
        for (int32_t nDst : {1, 4, 8, 16, 32})
            cases.push_back({nSrc, nDst});
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nSrc << " to " << c.nDst);
        ProgressRecorder rec;
        DIBSPEC spec = Spec(c.nSrc, 5, 3);
        if (c.nSrc == 16 || c.nSrc == 32)
        {
            spec.nCompression = BI_BITFIELDS;
            spec.masks = c.nSrc == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                      : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
        }
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        EXPECT_EQ(LumoConvertColor(h, c.nDst, 1, 1, 0, 0), h);
        EXPECT_EQ(BlockBytes(h), before);
        EXPECT_EQ(rec.nOpens, 0);
        GlobalFree(h);
    }
    // The named exports refuse their own target depth as source.
    ProgressRecorder rec;
    HGLOBAL h8 = MakeDib(Spec(8, 3, 3)), h4 = MakeDib(Spec(4, 3, 3));
    EXPECT_EQ(LumoBit24To8(h8, 0, 0), h8);
    EXPECT_EQ(LumoBit8To4(h4, 0, 0), h4);
    EXPECT_EQ(LumoBit24To8(nullptr, 0, 0), nullptr);
    EXPECT_EQ(LumoBit8To4(nullptr, 0, 0), nullptr);
    EXPECT_EQ(LumoConvertColor(nullptr, 8, 1, 1, 0, 0), nullptr);
    EXPECT_EQ(rec.nOpens, 0);
    FreeBlocks({h8, h4});
}

TEST(ConvertDispatch, NamedExportsConvertAnySourceDepth)
{
    // LumoBit24To8 expands palette images: the palette keeps its 16 or 2 entries.
    for (int32_t nSrc : {4, 1})
    {
        HGLOBAL h = MakeDib(Spec(nSrc, 5, 3));
        HGLOBAL hNew = LumoBit24To8(h, 0, 0);
        ASSERT_NE(hNew, h);
        std::vector<uint8_t> dib = BlockBytes(hNew);
        EXPECT_EQ(HeaderOf(dib).biBitCount, 8);
        EXPECT_EQ(HeaderOf(dib).biClrUsed, nSrc == 4 ? 16u : 2u);
        GlobalFree(hNew);
    }
    // LumoBit8To4 on a 24-bit image: the 16 standard colours, dithered.
    std::vector<uint8_t> src = MakeDibBytes(Spec(24, 9, 5));
    HGLOBAL h = BlockFromBytes(src);
    HGLOBAL hNew = LumoBit8To4(h, 0, 0);
    ASSERT_NE(hNew, h);
    EXPECT_EQ(BlockBytes(hNew), convertmodel::Reduce(src, 4, true, true).dib);
    GlobalFree(hNew);
    // A 1-bit target ignores a fixed-palette flag of 0, and no dithering means nearest colour.
    CONVERTED bw = ConvertBytes(src, 1, 0, 0);
    EXPECT_EQ(bw.dib, convertmodel::Reduce(src, 1, true, false).dib);
}

// The target depth is kept in 16 bits: 65536 + 8 asks for 8 bits.
TEST(ConvertDispatch, TargetDepthIsKeptIn16Bits)
{
    std::vector<uint8_t> src = MakeDibBytes(Spec(24, 4, 3));
    EXPECT_EQ(ConvertBytes(src, 65536 + 8, 1, 0).dib, ConvertBytes(src, 8, 1, 0).dib);
}

// A cancelled conversion leaves the image as it was and can be repeated at once.
TEST(ConvertDispatch, CancelThenConvertAgain)
{
    std::vector<uint8_t> src = MakeDibBytes(Spec(24, 6, 4));
    ProgressRecorder rec;
    HGLOBAL h = BlockFromBytes(src);
    rec.nCancelAt = 3;
    EXPECT_EQ(LumoConvertColor(h, 8, 0, 1, 0, 0), h);
    EXPECT_EQ(BlockBytes(h), src);
    rec.Reset();
    HGLOBAL hNew = LumoConvertColor(h, 8, 0, 1, 0, 0);
    ASSERT_NE(hNew, h);
    EXPECT_FALSE(IsLive(h));
    EXPECT_EQ(BlockBytes(hNew), convertmodel::Reduce(src, 8, false, true).dib);
    GlobalFree(hNew);
}

// 16- and 32-bit images with target 24 go to the device-assisted conversion: no dialog, and on
// failure the caller's handle with the image intact, on success a new 24-bit image and the input
// freed.
TEST(ConvertDispatch, DeepImagesTo24BitsTakeTheDeviceRoute)
{
    for (int32_t nSrc : {16, 32})
    {
        ProgressRecorder rec;
        DIBSPEC spec = Spec(nSrc, 5, 3);
        spec.nCompression = BI_BITFIELDS;
        spec.masks = nSrc == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        size_t nLive = LumoGlobalLiveBlocks();
        HGLOBAL hNew = LumoConvertColor(h, 24, 1, 1, 0, 0);
        EXPECT_EQ(rec.nOpens, 0);
        EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
        ASSERT_NE(hNew, nullptr);
        if (hNew == h)
        {
            EXPECT_EQ(BlockBytes(h), before);
            EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
            GlobalFree(h);
        }
        else
        {
            EXPECT_FALSE(IsLive(h));
            EXPECT_EQ(HeaderOf(BlockBytes(hNew)).biBitCount, 24);
            GlobalFree(hNew);
        }
        // A block that cannot be locked comes back as it is.
        HGLOBAL hFreed = MakeDib(spec);
        GlobalFree(hFreed);
        EXPECT_EQ(LumoConvertColor(hFreed, 24, 1, 1, 0, 0), hFreed);
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips on random images of every depth pair.

// A palette the reduction to nBits reproduces exactly: the cube, the 16 standard colours, or
// black and white.
std::vector<RGBQUAD>
ExactPalette(int32_t nBits)
{
    std::vector<uint8_t> any = MakeDibBytes(Spec(24, 1, 1));
    CONVERTED got = ConvertBytes(any, nBits, 1, 0);
    int32_t n = nBits == 8 ? 216 : 1 << nBits;
    std::vector<RGBQUAD> palette;
    for (int32_t i = 0; i < n; i++)
        palette.push_back(ColorAt(got.dib, i));
    return palette;
}

TEST(ConvertRoundTrip, ExpansionThenReductionGivesBackTheIndices)
{
    const PAIR expansions[] = {{1, 4}, {1, 8}, {1, 24}, {4, 8}, {4, 24}, {8, 24}};
    uint32_t nSeed = 500;
    for (const PAIR &pair : expansions)
        for (int32_t bDither = 0; bDither < 2; bDither++)
            for (SIZE2 size : {SIZE2{1, 5}, SIZE2{13, 7}, SIZE2{40, 9}})
            {
                SCOPED_TRACE(testing::Message() << pair.nSrc << " to " << pair.nDst
                                                << " and back, dither " << bDither);
                // The source palette is the palette its own depth reduces to.
                DIBSPEC spec = Spec(pair.nSrc, size.w, size.h);
                spec.nSeed = nSeed++;
                spec.colors = ExactPalette(pair.nSrc);
                spec.nClrUsed = (uint32_t)spec.colors.size();
                std::vector<uint8_t> src = MakeDibBytes(spec);
                CONVERTED wide = ConvertBytes(src, pair.nDst, 1, bDither);
                CONVERTED back = ConvertBytes(wide.dib, pair.nSrc, 1, bDither);
                for (int32_t y = 0; y < size.h; y++)
                    for (int32_t x = 0; x < size.w; x++)
                        ASSERT_EQ(PixelAt(back.dib, x, y), PixelAt(src, x, y)) << x << "," << y;
            }
}

TEST(ConvertRoundTrip, ReducedImagesSurviveExpansionAndReduction)
{
    const PAIR reductions[] = {{24, 8}, {24, 4}, {24, 1}, {8, 4}, {8, 1}, {4, 1}};
    uint32_t nSeed = 900;
    for (const PAIR &pair : reductions)
        for (int32_t bDither = 0; bDither < 2; bDither++)
        {
            const int32_t bFixed = 1;
            SCOPED_TRACE(testing::Message()
                         << pair.nSrc << " to " << pair.nDst << " dither " << bDither);
            DIBSPEC spec = Spec(pair.nSrc, 23, 11);
            spec.nSeed = nSeed++;
            CONVERTED reduced = ConvertBytes(MakeDibBytes(spec), pair.nDst, bFixed, bDither);
            CONVERTED wide = ConvertBytes(reduced.dib, pair.nSrc, 1, 0);
            CONVERTED again = ConvertBytes(wide.dib, pair.nDst, bFixed, bDither);
            for (int32_t y = 0; y < 11; y++)
                for (int32_t x = 0; x < 23; x++)
                    ASSERT_EQ(PixelAt(again.dib, x, y), PixelAt(reduced.dib, x, y))
                        << x << "," << y;
        }
}

} // namespace
