// LumoRGB: per-channel offsets with clamping, on pixels and colour tables, and the frame.

#include "fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace
{

// Clamped: the channel rule, obviously right: v + offset in 64 bits, clamped to 0 ... 255.
uint32_t
Clamped(uint32_t v, int32_t nOffset)
{
    // Widening comes first: 255 + INT_MAX overflows 32 bits, and without the cast the sum would be
    // unsigned and never below zero. For v = 15 and offset -20 the sum is -5, which gives 0.
    int64_t n = (int64_t)v + nOffset;
    return (uint32_t)(n < 0 ? 0 : (n > 255 ? 255 : n));
}

uint32_t
ShiftedPixel(uint32_t rgb, int32_t nRed, int32_t nGreen, int32_t nBlue)
{
    // Pixels are held as 0xRRGGBB, and each channel is clamped before it is shifted back, so no
    // carry reaches its neighbour. 0xFA640F with 10, 0, -20 gives 255, 100 and 0, that is
    // 0xFF6400.
    return (Clamped((rgb >> 16) & 255, nRed) << 16) | (Clamped((rgb >> 8) & 255, nGreen) << 8) |
           Clamped(rgb & 255, nBlue);
}

TEST(RGB, OffsetsOfOnePixel)
{
    // The INT_MAX and INT_MIN rows would wrap round in 32-bit sums. The last row sends red up,
    // green down and leaves blue alone, so offsets given to the wrong channel show up.
    struct
    {
        int32_t nRed, nGreen, nBlue;
        uint32_t rgbIn, rgbOut;
    } cases[] = {
        {10, 0, -20, 0xFA640F, 0xFF6400}, // red 250 + 10, green 100, blue 15 - 20
        {300, 300, 300, 0x000102, 0xFFFFFF},
        {-300, -300, -300, 0xFFFEFD, 0x000000},
        {INT_MAX, INT_MAX, INT_MAX, 0xFF80FF, 0xFFFFFF},
        {INT_MIN, INT_MIN, INT_MIN, 0x00FF01, 0x000000},
        {INT_MAX, INT_MIN, 0, 0x102030, 0xFF0030},
    };
    for (const auto &c : cases)
    {
        HGLOBAL h = OnePixel(c.rgbIn);
        ASSERT_EQ(LumoRGB(h, 0, 0, c.nRed, c.nGreen, c.nBlue), 1);
        EXPECT_EQ(PixelAt(BlockBytes(h), 0, 0), c.rgbOut)
            << c.nRed << " " << c.nGreen << " " << c.nBlue;
        GlobalFree(h);
    }
}

TEST(RGB, RandomImagesMatchThePlainRule)
{
    std::mt19937 rng(5);
    // Widths lie around 16, 32, 48 and 64 pixels, to reach both whole vector steps and leftovers;
    // 1, 2 and 3 are rows too short for a step of 16 bytes.
    for (int32_t nWidth : {1, 2, 3, 15, 16, 17, 31, 33, 48, 65})
    {
        DIBSPEC spec;
        spec.nWidth = nWidth;
        spec.nHeight = 3;
        spec.nSeed = (uint32_t)nWidth;
        spec.bRandomPadding = true;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        // rng() is unsigned, so the remainder is cast before 300 is taken away. Red and green
        // range over -300 to 300 and can saturate a whole channel; blue stays within -50 to 50,
        // where most values are shifted without clamping.
        int32_t nRed = (int32_t)(rng() % 601) - 300;
        int32_t nGreen = (int32_t)(rng() % 601) - 300;
        int32_t nBlue = (int32_t)(rng() % 101) - 50;
        ASSERT_EQ(LumoRGB(h, 0, 0, nRed, nGreen, nBlue), 1);
        std::vector<uint8_t> after = BlockBytes(h);
        DIBLAYOUT l = LayoutOf(after);
        for (int32_t y = 0; y < spec.nHeight; y++)
        {
            for (int32_t x = 0; x < nWidth; x++)
                ASSERT_EQ(PixelAt(after, x, y),
                          ShiftedPixel(PixelAt(before, x, y), nRed, nGreen, nBlue))
                    << "width " << nWidth << " pixel " << x << ", " << y;
            // Rows are padded to four bytes: width 3 has 9 pixel bytes in 12, so three are
            // checked, and width 16 fills its 48 exactly, so the loop does not run. The source
            // padding was random, so zeros must have been written.
            for (int32_t i = 3 * nWidth; i < l.nStride; i++)
                EXPECT_EQ(after[l.nBitsOffset + (size_t)y * l.nStride + i], 0) << "padding";
        }
        GlobalFree(h);
    }
}

TEST(RGB, ZeroOffsetsKeepPixelsAndZeroThePadding)
{
    DIBSPEC spec;
    // Five pixels take 15 bytes of a 16-byte row, which leaves one padding byte at index 15.
    spec.nWidth = 5;
    spec.nHeight = 4;
    std::vector<uint8_t> bytes = MakeDibBytes(spec);
    for (int32_t r = 0; r < 4; r++)
        bytes[40 + 16 * (size_t)r + 15] = 0xAB; // the one padding byte of each row
    HGLOBAL h = BlockFromBytes(bytes);
    std::vector<uint8_t> before = BlockBytes(h);
    // Offsets of zero are no reason to return early: the rows are still written, which clears the
    // padding.
    ASSERT_EQ(LumoRGB(h, 0, 0, 0, 0, 0), 1);
    std::vector<uint8_t> after = BlockBytes(h);
    for (int32_t r = 0; r < 4; r++)
    {
        size_t nRow = 40 + 16 * (size_t)r;
        EXPECT_TRUE(
            std::equal(after.begin() + nRow, after.begin() + nRow + 15, before.begin() + nRow));
        EXPECT_EQ(after[nRow + 15], 0);
    }
    GlobalFree(h);
}

TEST(RGB, PaletteImagesChangeOnlyBlueGreenRedOfTheirTable)
{
    for (int32_t nBits : {1, 4, 8})
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        // A count of 0 in a DIB header stands for the full table of the depth, so only the 8-bit
        // image gets a shortened one.
        spec.nClrUsed = nBits == 8 ? 16 : 0;
        spec.nWidth = 9;
        int32_t nColors = SpecColorCount(spec);
        for (int32_t i = 0; i < nColors; i++)
            spec.colors.push_back(RGBQUAD{(BYTE)(16 * i), (BYTE)(i), (BYTE)(240 + i), 99});
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        // The arguments come as red, green, blue, while the table stores blue first. Blue 96 of
        // entry 6 falls to 0 and blue 112 of entry 7 to 12; red 245 of entry 5 reaches exactly
        // 255, and later entries are clamped there.
        ASSERT_EQ(LumoRGB(h, 0, 0, 10, INT_MIN, -100), 1);
        std::vector<uint8_t> after = BlockBytes(h);
        for (int32_t i = 0; i < nColors; i++)
        {
            RGBQUAD q = ColorAt(after, i);
            EXPECT_EQ(q.rgbBlue, Clamped(16 * i, -100));
            EXPECT_EQ(q.rgbGreen, 0);
            EXPECT_EQ(q.rgbRed, Clamped(240 + i, 10));
            EXPECT_EQ(q.rgbReserved, 99);
        }
        // Pixels start after the header and the table: byte 48 for 2 colours, 104 for 16.
        size_t nBits0 = 40 + 4 * (size_t)nColors;
        EXPECT_TRUE(std::equal(after.begin() + nBits0, after.end(), before.begin() + nBits0));
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 40, before.begin()));
        GlobalFree(h);
    }
}

TEST(RGB, ProgressAndCancel)
{
    // Four rows give four reports that end at 75; unlike LumoColorReverse, no closing 100 is
    // expected.
    ExpectProgress([](HGLOBAL h, LUMOPROGARG n1, LUMOPROGARG n2)
                   { return LumoRGB(h, n1, n2, 1, 2, 3); },
                   {{24, 0, 4, {0, 25, 50, 75}}});
    ExpectCancelsLeaveTheImage([](HGLOBAL h) { return LumoRGB(h, 0, 0, 50, 50, 50); }, {1, 2, 4});
}

TEST(RGB, DeepImagesAreRefusedAfterTheDialog)
{
    ExpectDeepImagesRefused([](HGLOBAL h) { return LumoRGB(h, 0, 0, 1, 1, 1); });
}

} // namespace
