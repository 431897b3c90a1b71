// Colour-depth conversion: every depth pair and flag against the plain path on random images,
// the palettes, indices and progress of small images, the adaptive palettes' rules, the
// dispatcher's routing and refusals, and round trips through expansion and reduction.

#include "convertmodel.h"
#include "fixture.h"

#include "convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace
{

struct CONVERTED
{
    std::vector<uint8_t> dib;
    std::vector<int32_t> reports;
};

// Run: LumoConvertColor on a block holding src; expects a new handle, the input freed and the
// dialog opened and closed once.
CONVERTED
ConvertBytes(const std::vector<uint8_t> &src, int32_t nBits, int32_t bFixed, int32_t bDither)
{
    CONVERTED out;
    ProgressRecorder rec;
    HGLOBAL h = BlockFromBytes(src);
    HGLOBAL hNew = LumoConvertColor(h, nBits, bFixed, bDither, 5, 6);
    EXPECT_NE(hNew, h) << "conversion refused or failed";
    EXPECT_NE(hNew, nullptr);
    EXPECT_FALSE(IsLive(h)) << "caller's block not freed";
    EXPECT_EQ(rec.nOpens, 1);
    EXPECT_EQ(rec.nCloses, 1);
    EXPECT_EQ(rec.nArg1, 5);
    EXPECT_EQ(rec.nArg2, 6);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    if (hNew && hNew != h)
    {
        out.dib = BlockBytes(hNew);
        GlobalFree(hNew);
    }
    else if (IsLive(h))
        GlobalFree(h);
    out.reports = rec.reports;
    return out;
}

DIBSPEC
Spec(int32_t nBits, int32_t w, int32_t h, std::function<uint32_t(int32_t, int32_t)> pixel = {})
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = w;
    spec.nHeight = h;
    spec.pixel = std::move(pixel);
    return spec;
}

uint32_t
Grey(int32_t v)
{
    return (uint32_t)(v | (v << 8) | (v << 16));
}

uint32_t
Rgb(int32_t r, int32_t g, int32_t b)
{
    return (uint32_t)(b | (g << 8) | (r << 16));
}

BITMAPINFOHEADER
Header(const std::vector<uint8_t> &dib)
{
    BITMAPINFOHEADER bi;
    memcpy(&bi, dib.data(), 40);
    return bi;
}

// Colour of pixel (x, y) of a palette result, as 0xRRGGBB.
uint32_t
ColorOfPixel(const std::vector<uint8_t> &dib, int32_t x, int32_t y)
{
    RGBQUAD q = ColorAt(dib, (int32_t)PixelAt(dib, x, y));
    return Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

// ---------------------------------------------------------------------------------------------
// Every pair and flag against the plain path.

struct PAIR
{
    int32_t nSrc, nDst;
};
const PAIR PAIRS[] = {{1, 4},  {1, 8},  {1, 24}, {4, 8}, {4, 24}, {8, 24},
                      {24, 8}, {24, 4}, {24, 1}, {8, 4}, {8, 1},  {4, 1}};

struct SIZE2
{
    int32_t w, h;
};

// Images of three kinds: random pixels, a few colours (empty boxes, shared slices and ties), and
// a noisy gradient; palette sources get a short table with indices past its end now and then.
DIBSPEC
RandomSpec(int32_t nBits, SIZE2 size, int32_t nKind, uint32_t nSeed)
{
    DIBSPEC spec = Spec(nBits, size.w, size.h);
    spec.nSeed = nSeed;
    spec.bRandomPadding = true;
    if (nKind == 1)
    {
        auto rng = std::make_shared<std::mt19937>(nSeed);
        std::vector<uint32_t> colors = {Rgb(255, 255, 255), 0, Rgb(200, 30, 30), Rgb(20, 20, 240),
                                        Rgb(128, 128, 128)};
        spec.pixel = [rng, colors, nBits](int32_t, int32_t)
        {
            uint32_t k = (*rng)() % colors.size();
            return nBits == 24 ? colors[k] : k;
        };
    }
    else if (nKind == 2)
    {
        auto rng = std::make_shared<std::mt19937>(nSeed);
        spec.pixel = [rng, nBits](int32_t x, int32_t y)
        {
            int32_t v = (x * 9 + y * 5 + (int32_t)((*rng)() % 24)) & 255;
            return nBits == 24 ? Rgb(v, (v * 3) & 255, 255 - v) : (uint32_t)v;
        };
        if (nBits <= 8)
        {
            spec.nClrUsed = nBits == 1 ? 1 : (nBits == 4 ? 11 : 150);
            spec.bAnyIndex = true;
        }
    }
    return spec;
}

TEST(ConvertModel, EveryPairAndFlagMatchesThePlainPath)
{
    const SIZE2 sizes[] = {{1, 1}, {1, 6}, {9, 1}, {7, 5}, {33, 4}};
    uint32_t nSeed = 100;
    for (const PAIR &pair : PAIRS)
        for (int32_t bFixed = 0; bFixed < 2; bFixed++)
            for (int32_t bDither = 0; bDither < 2; bDither++)
                for (const SIZE2 &size : sizes)
                    for (int32_t nKind = 0; nKind < 3; nKind++)
                    {
                        SCOPED_TRACE(testing::Message()
                                     << pair.nSrc << " to " << pair.nDst << " fixed " << bFixed
                                     << " dither " << bDither << " size " << size.w << "x" << size.h
                                     << " kind " << nKind);
                        std::vector<uint8_t> src =
                            MakeDibBytes(RandomSpec(pair.nSrc, size, nKind, nSeed++));
                        convertmodel::RESULT want =
                            convertmodel::Convert(src, pair.nDst, bFixed, bDither);
                        CONVERTED got = ConvertBytes(src, pair.nDst, bFixed, bDither);
                        ASSERT_EQ(got.dib, want.dib);
                        ASSERT_EQ(got.reports, want.reports);
                    }
}

// Larger images, where the splits and the error diffusion have room: still the plain path.
TEST(ConvertModel, LargerImagesMatchThePlainPath)
{
    struct CASE
    {
        PAIR pair;
        int32_t bFixed, bDither, nKind;
    };
    const CASE cases[] = {
        {{24, 8}, 0, 1, 0}, {{24, 8}, 0, 0, 2}, {{24, 4}, 0, 1, 2}, {{24, 4}, 0, 0, 0},
        {{24, 8}, 1, 1, 2}, {{24, 4}, 1, 1, 0}, {{8, 4}, 0, 1, 0},  {{8, 4}, 0, 1, 2},
        {{8, 4}, 1, 1, 0},  {{24, 1}, 1, 1, 2}, {{4, 1}, 1, 1, 0},  {{8, 24}, 0, 0, 2},
    };
    uint32_t nSeed = 7;
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.pair.nSrc << " to " << c.pair.nDst << " fixed "
                                        << c.bFixed << " dither " << c.bDither);
        std::vector<uint8_t> src =
            MakeDibBytes(RandomSpec(c.pair.nSrc, SIZE2{61, 47}, c.nKind, nSeed++));
        convertmodel::RESULT want = convertmodel::Convert(src, c.pair.nDst, c.bFixed, c.bDither);
        CONVERTED got = ConvertBytes(src, c.pair.nDst, c.bFixed, c.bDither);
        ASSERT_EQ(got.dib, want.dib);
        ASSERT_EQ(got.reports, want.reports);
    }
}

// A sweep through the colour space (every fourth value of each channel), so that the 16-entry
// choice meets cells whose colours all go to one entry and cells split between entries.
TEST(ConvertModel, ColourSweepTo16EntriesMatchesThePlainPath)
{
    std::vector<uint8_t> src = MakeDibBytes(
        Spec(24, 256, 64, [](int32_t x, int32_t y) { return Rgb(4 * (y % 64), x, 4 * (x % 64)); }));
    for (int32_t bFixed = 0; bFixed < 2; bFixed++)
        for (int32_t bDither = 0; bDither < 2; bDither++)
        {
            SCOPED_TRACE(testing::Message() << "fixed " << bFixed << " dither " << bDither);
            convertmodel::RESULT want = convertmodel::Convert(src, 4, bFixed, bDither);
            CONVERTED got = ConvertBytes(src, 4, bFixed, bDither);
            ASSERT_EQ(got.dib, want.dib);
        }
}

// ---------------------------------------------------------------------------------------------
// Fixed palettes: single colours without dithering.

TEST(ConvertFixed, SingleColoursTakeTheirNearestEntry)
{
    struct CASE
    {
        int32_t nDst;
        uint32_t nColor; // 0xRRGGBB
        uint32_t nIndex;
        uint32_t nPaletteColor;
    };
    const CASE cases[] = {
        {1, Rgb(127, 127, 128), 0, 0},                  // sum 382: black
        {1, Rgb(127, 128, 128), 1, Rgb(255, 255, 255)}, // sum 383: white
        {1, Rgb(255, 255, 255), 1, Rgb(255, 255, 255)},
        {8, Rgb(255, 26, 25), 11, Rgb(255, 51, 0)}, // levels 0, 1, 5
        {8, Grey(128), 129, Grey(153)},
        {8, Grey(25), 0, 0},
        {8, Grey(26), 43, Grey(51)},
        {8, Grey(229), 172, Grey(204)},
        {8, Grey(230), 215, Grey(255)},
        {4, Grey(128), 7, Grey(127)},           // not 8 (192)
        {4, 0, 0, 0},                           // exact, returned at once
        {4, Rgb(191, 0, 0), 1, Rgb(127, 0, 0)}, // as near 9 (255, 0, 0): lower wins
        {4, Rgb(0, 0, 255), 12, Rgb(0, 0, 255)},
        {4, Grey(160), 8, Grey(192)},
        {4, Rgb(255, 255, 64), 11, Rgb(255, 255, 0)},
    };
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "target " << c.nDst << " colour " << std::hex << c.nColor);
        uint32_t nColor = c.nColor;
        CONVERTED got = ConvertBytes(
            MakeDibBytes(Spec(24, 3, 2, [nColor](int32_t, int32_t) { return nColor; })), c.nDst, 1,
            0);
        for (int32_t y = 0; y < 2; y++)
            for (int32_t x = 0; x < 3; x++)
            {
                EXPECT_EQ(PixelAt(got.dib, x, y), c.nIndex);
                EXPECT_EQ(ColorOfPixel(got.dib, x, y), c.nPaletteColor);
            }
    }
}

TEST(ConvertFixed, PalettesAndHeaders)
{
    std::vector<uint8_t> src = MakeDibBytes(Spec(24, 5, 3));
    struct CASE
    {
        int32_t nDst;
        uint32_t nClrUsed;
        int32_t nEntries;
    };
    for (CASE c : {CASE{8, 216, 216}, CASE{4, 0, 16}, CASE{1, 0, 2}})
    {
        CONVERTED got = ConvertBytes(src, c.nDst, 1, 1);
        BITMAPINFOHEADER bi = Header(got.dib);
        EXPECT_EQ(bi.biSize, 40u);
        EXPECT_EQ(bi.biWidth, 5);
        EXPECT_EQ(bi.biHeight, 3);
        EXPECT_EQ(bi.biPlanes, 1);
        EXPECT_EQ(bi.biBitCount, c.nDst);
        EXPECT_EQ(bi.biCompression, BI_RGB);
        EXPECT_EQ(bi.biClrUsed, c.nClrUsed);
        EXPECT_EQ(bi.biXPelsPerMeter, 0);
        EXPECT_EQ(bi.biYPelsPerMeter, 0);
        EXPECT_EQ(bi.biClrImportant, 0u);
        int32_t nStride = ((c.nDst * 5 + 31) / 32) * 4;
        EXPECT_EQ(bi.biSizeImage, (DWORD)(3 * nStride));
        EXPECT_EQ(got.dib.size(), (size_t)(40 + 4 * c.nEntries + 3 * nStride));
    }
    CONVERTED cube = ConvertBytes(src, 8, 1, 0);
    for (int32_t b = 0; b < 6; b++)
        for (int32_t g = 0; g < 6; g++)
            for (int32_t r = 0; r < 6; r++)
            {
                RGBQUAD q = ColorAt(cube.dib, 36 * b + 6 * g + r);
                EXPECT_EQ(q.rgbBlue, 51 * b);
                EXPECT_EQ(q.rgbGreen, 51 * g);
                EXPECT_EQ(q.rgbRed, 51 * r);
                EXPECT_EQ(q.rgbReserved, 0);
            }
    CONVERTED sixteen = ConvertBytes(src, 4, 1, 0);
    const uint32_t standard[16] = {0,
                                   Rgb(127, 0, 0),
                                   Rgb(0, 127, 0),
                                   Rgb(127, 127, 0),
                                   Rgb(0, 0, 127),
                                   Rgb(127, 0, 127),
                                   Rgb(0, 127, 127),
                                   Grey(127),
                                   Grey(192),
                                   Rgb(255, 0, 0),
                                   Rgb(0, 255, 0),
                                   Rgb(255, 255, 0),
                                   Rgb(0, 0, 255),
                                   Rgb(255, 0, 255),
                                   Rgb(0, 255, 255),
                                   Grey(255)};
    for (int32_t i = 0; i < 16; i++)
    {
        RGBQUAD q = ColorAt(sixteen.dib, i);
        EXPECT_EQ(Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue), standard[i]) << "entry " << i;
    }
}

// Grey palettes reduced to the 16 standard colours stay grey: 0 to 63 give 0, 64 to 159 give 7,
// 160 to 223 give 8 and 224 to 255 give 15, and with diffusion no other index appears.
TEST(ConvertFixed, GreyPaletteTo16ColoursGivesOnlyGreyEntries)
{
    DIBSPEC spec = Spec(8, 16, 16, [](int32_t x, int32_t y) { return (uint32_t)(16 * y + x); });
    spec.bGrayTable = true;
    std::vector<uint8_t> src = MakeDibBytes(spec);
    CONVERTED plain = ConvertBytes(src, 4, 1, 0);
    for (int32_t v = 0; v < 256; v++)
    {
        uint32_t nWant = v <= 63 ? 0 : v <= 159 ? 7 : v <= 223 ? 8 : 15;
        EXPECT_EQ(PixelAt(plain.dib, v % 16, v / 16), nWant) << "grey " << v;
    }
    HGLOBAL h = BlockFromBytes(src);
    HGLOBAL hNew = LumoBit8To4(h, 0, 0);
    ASSERT_NE(hNew, h);
    std::vector<uint8_t> dithered = BlockBytes(hNew);
    GlobalFree(hNew);
    for (int32_t y = 0; y < 16; y++)
        for (int32_t x = 0; x < 16; x++)
        {
            uint32_t i = PixelAt(dithered, x, y);
            EXPECT_TRUE(i == 0 || i == 7 || i == 8 || i == 15) << i;
        }
}

// ---------------------------------------------------------------------------------------------
// Error diffusion on small images.

TEST(ConvertDither, Grey128BecomesACheckerboardOfTheCube)
{
    CONVERTED got = ConvertBytes(
        MakeDibBytes(Spec(24, 8, 6, [](int32_t, int32_t) { return Grey(128); })), 8, 1, 1);
    for (int32_t y = 0; y < 6; y++)
        for (int32_t x = 0; x < 8; x++)
            EXPECT_EQ(PixelAt(got.dib, x, y), (x + y) % 2 == 0 ? 129u : 86u) << x << "," << y;
    // LumoBit24To8 is the same conversion.
    HGLOBAL h = MakeDib(Spec(24, 8, 6, [](int32_t, int32_t) { return Grey(128); }));
    HGLOBAL hNew = LumoBit24To8(h, 0, 0);
    ASSERT_NE(hNew, h);
    EXPECT_EQ(BlockBytes(hNew), got.dib);
    GlobalFree(hNew);
}

// One pixel wide, each pixel passes only its 5/16 share down; grey 128 alternates 129, 86.
TEST(ConvertDither, OnePixelWideColumnPassesOnlyItsShareBelow)
{
    CONVERTED got = ConvertBytes(
        MakeDibBytes(Spec(24, 1, 7, [](int32_t, int32_t) { return Grey(128); })), 8, 1, 1);
    for (int32_t y = 0; y < 7; y++)
        EXPECT_EQ(PixelAt(got.dib, 0, y), y % 2 == 0 ? 129u : 86u) << y;
}

// Negative shares truncate toward zero: grey 31 maps to 51 with error -20, whose 5/16 share is
// -6 (not -7), so grey 83 below becomes 77, level 2 (76 would be level 1).
TEST(ConvertDither, NegativeSharesTruncateTowardZero)
{
    CONVERTED got = ConvertBytes(
        MakeDibBytes(Spec(24, 1, 2, [](int32_t, int32_t y) { return Grey(y == 0 ? 31 : 83); })), 8,
        1, 1);
    EXPECT_EQ(PixelAt(got.dib, 0, 0), 43u);
    EXPECT_EQ(PixelAt(got.dib, 0, 1), 86u);
}

// Odd rows go right to left: on row 1 the error of the rightmost pixel moves left. Grey 100 maps
// to black with error 100, whose 7/16 share 43 makes the next pixel 143, white.
TEST(ConvertDither, OddRowsRunRightToLeft)
{
    CONVERTED got = ConvertBytes(
        MakeDibBytes(Spec(24, 2, 2, [](int32_t, int32_t y) { return y == 0 ? 0u : Grey(100); })), 1,
        0, 1);
    EXPECT_EQ(PixelAt(got.dib, 1, 1), 0u);
    EXPECT_EQ(PixelAt(got.dib, 0, 1), 1u);
}

// ---------------------------------------------------------------------------------------------
// Progress of each path.

std::vector<int32_t>
Seq(std::initializer_list<int32_t> v)
{
    return std::vector<int32_t>(v);
}

std::vector<int32_t>
Tail(const std::vector<int32_t> &v, size_t n)
{
    return std::vector<int32_t>(v.end() - (ptrdiff_t)n, v.end());
}

TEST(ConvertProgress, EveryPathReportsItsSequence)
{
    // Expansion, 4 rows.
    EXPECT_EQ(ConvertBytes(MakeDibBytes(Spec(8, 3, 4)), 24, 0, 0).reports,
              Seq({0, 25, 50, 75, 100}));
    // Fixed palette, 10 rows: base 0.
    for (int32_t nDst : {8, 4, 1})
        EXPECT_EQ(ConvertBytes(MakeDibBytes(Spec(24, 3, 10)), nDst, 1, 1).reports,
                  Seq({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // A 1-bit target takes the fixed path whatever the flag.
    EXPECT_EQ(ConvertBytes(MakeDibBytes(Spec(8, 3, 10)), 1, 0, 1).reports,
              Seq({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // Popularity: counted rows 0 to 10, mapped rows from 10.
    EXPECT_EQ(ConvertBytes(MakeDibBytes(Spec(8, 3, 10)), 4, 0, 1).reports,
              Seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 27, 36, 45, 54, 63, 72, 81, 90, 100}));

    // Median cut to 4 bits: histogram, 15 splits, 16 colours, mapped rows from 70.
    std::vector<int32_t> mc4 = ConvertBytes(MakeDibBytes(Spec(24, 3, 10)), 4, 0, 1).reports;
    std::vector<int32_t> want = {0, 3, 6, 9, 12, 15, 18, 21, 24, 27};
    for (int32_t p : {31, 33, 36, 37, 39, 42, 43, 45, 48, 49, 51, 54, 55, 57, 60})
        want.push_back(p);
    for (int32_t p : {60, 60, 61, 62, 62, 63, 64, 64, 65, 66, 66, 67, 68, 68, 69, 70})
        want.push_back(p);
    for (int32_t p : {70, 73, 76, 79, 82, 85, 88, 91, 94, 97, 100})
        want.push_back(p);
    EXPECT_EQ(mc4, want);

    // Median cut to 8 bits: 255 splits from 30 to 60 and 256 colours from 60 to 70.
    std::vector<int32_t> mc8 = ConvertBytes(MakeDibBytes(Spec(24, 3, 10)), 8, 0, 0).reports;
    ASSERT_EQ(mc8.size(), 10u + 255 + 256 + 10 + 1);
    EXPECT_EQ(mc8[10], 30);
    EXPECT_EQ(mc8[10 + 254], 60);
    EXPECT_EQ(mc8[10 + 255], 60);
    EXPECT_EQ(mc8[10 + 255 + 255], 70);
    EXPECT_EQ(Tail(mc8, 11), Seq({70, 73, 76, 79, 82, 85, 88, 91, 94, 97, 100}));
    EXPECT_TRUE(std::is_sorted(mc8.begin(), mc8.end()));
}

// ---------------------------------------------------------------------------------------------
// Median cut.

TEST(ConvertMedianCut, OneColourImageGetsAFullPalette)
{
    for (int32_t nDst : {8, 4})
    {
        CONVERTED white = ConvertBytes(
            MakeDibBytes(Spec(24, 6, 5, [](int32_t, int32_t) { return Grey(255); })), nDst, 0, 1);
        int32_t nEntries = nDst == 8 ? 256 : 16;
        EXPECT_EQ(Header(white.dib).biClrUsed, 0u);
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
    EXPECT_EQ(Header(got.dib).biClrUsed, 0u);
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
    EXPECT_EQ(Header(four.dib).biClrUsed, 2u);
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
    EXPECT_EQ(Header(eight.dib).biClrUsed, 5u);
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
    EXPECT_EQ(Header(got.dib).biXPelsPerMeter, 0);
    EXPECT_EQ(Header(got.dib).biYPelsPerMeter, 0);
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
        EXPECT_EQ(Header(dib).biBitCount, 8);
        EXPECT_EQ(Header(dib).biClrUsed, nSrc == 4 ? 16u : 2u);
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
            EXPECT_EQ(Header(BlockBytes(hNew)).biBitCount, 24);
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
