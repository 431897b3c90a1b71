// Colour-depth conversion: every depth pair and flag against the plain path on random images,
// the fixed palettes and their headers, error diffusion on small images, and the progress of
// each path. The adaptive palettes' rules, expansion, the dispatcher and round trips:
// convertpaths_test.cpp.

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
// Every pair and flag against the plain path.

const PAIR PAIRS[] = {{1, 4},  {1, 8},  {1, 24}, {4, 8}, {4, 24}, {8, 24},
                      {24, 8}, {24, 4}, {24, 1}, {8, 4}, {8, 1},  {4, 1}};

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
        BITMAPINFOHEADER bi = HeaderOf(got.dib);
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

} // namespace
