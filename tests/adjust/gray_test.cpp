// LumoSetGray: luminance in fixed point, the new 8-bit images, the 4-bit table in place, and the
// images that come back as they are.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

// Luminance: the grey of (red, green, blue), obviously right.
uint32_t
Luminance(uint32_t r, uint32_t g, uint32_t b)
{
    // The weights add up to 65536, so white stays 255, and 32768 is the half that rounds to
    // nearest. Pure red gives (19595 * 255 + 32768) / 65536 = 76. The largest sum is below 2^24,
    // far from overflowing 32 bits.
    return (19595 * r + 38470 * g + 7471 * b + 32768) / 65536;
}

// Copies the header out of the byte vector instead of casting the pointer, which avoids alignment
// and aliasing trouble. The vector must hold at least 40 bytes.
BITMAPINFOHEADER
HeaderOf(const std::vector<uint8_t> &dib)
{
    BITMAPINFOHEADER bi;
    memcpy(&bi, dib.data(), sizeof(bi));
    return bi;
}

// Requires entry i to be the grey i with a zero reserved byte, for all 256 entries. With such a
// table a pixel's index is its grey value, which lets the tests compare indices with Luminance. A
// failed ASSERT leaves only this helper; the calling test goes on.
void
ExpectGrayTable(const std::vector<uint8_t> &dib)
{
    for (int32_t i = 0; i < 256; i++)
    {
        RGBQUAD q = ColorAt(dib, i);
        ASSERT_TRUE(q.rgbBlue == i && q.rgbGreen == i && q.rgbRed == i && q.rgbReserved == 0)
            << "grey table entry " << i;
    }
}

TEST(SetGray, LuminanceOfSomeColours)
{
    struct
    {
        // Written as 0xRRGGBB, so 0x1E140A is red 30, green 20, blue 10.
        uint32_t rgb, nGray;
    } cases[] = {
        {0xFF0000, 76},  {0x00FF00, 150}, {0x0000FF, 29},
        {0xFFFFFF, 255}, {0x000000, 0},   {0x1E140A, 22}, // red 30, green 20, blue 10
    };
    for (const auto &c : cases)
    {
        HGLOBAL h = OnePixel(c.rgb);
        HGLOBAL hGray = LumoSetGray(h, 0, 0);
        ASSERT_NE(hGray, h);
        // A successful conversion frees the source block, so only the new handle is left to free.
        EXPECT_FALSE(IsLive(h));
        std::vector<uint8_t> out = BlockBytes(hGray);
        // The first pixel lies behind the 40-byte header and 256 table entries of 4 bytes: 40 +
        // 1024 = 1064.
        EXPECT_EQ(out[1064], c.nGray) << std::hex << c.rgb;
        GlobalFree(hGray);
    }
}

TEST(SetGray, From24BitsHeaderTableAndRandomPixels)
{
    // The widths cover all four remainders modulo 4, hence rows with 0 to 3 padding bytes, and
    // both very short and longer rows.
    for (int32_t nWidth : {1, 3, 4, 33, 34, 35, 66, 100})
    {
        DIBSPEC spec;
        spec.nWidth = nWidth;
        spec.nHeight = 3;
        spec.nSeed = (uint32_t)nWidth;
        spec.bRandomPadding = true;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        HGLOBAL hGray = LumoSetGray(h, 0, 0);
        ASSERT_NE(hGray, h);
        std::vector<uint8_t> out = BlockBytes(hGray);
        // Rounds up to a multiple of 4: width 33 gives a stride of 36, width 100 stays 100.
        int32_t nStride8 = (nWidth + 3) & ~3;
        ASSERT_EQ(out.size(), 1064 + (size_t)nStride8 * 3);
        BITMAPINFOHEADER bi = HeaderOf(out);
        EXPECT_EQ(bi.biSize, 40u);
        EXPECT_EQ(bi.biWidth, nWidth);
        EXPECT_EQ(bi.biHeight, 3);
        EXPECT_EQ(bi.biPlanes, 1);
        EXPECT_EQ(bi.biBitCount, 8);
        EXPECT_EQ(bi.biCompression, (DWORD)BI_RGB);
        EXPECT_EQ(bi.biSizeImage, (DWORD)(nStride8 * 3));
        EXPECT_EQ(bi.biXPelsPerMeter, 0);
        EXPECT_EQ(bi.biYPelsPerMeter, 0);
        EXPECT_EQ(bi.biClrUsed, 0u);
        EXPECT_EQ(bi.biClrImportant, 0u);
        ExpectGrayTable(out);
        for (int32_t y = 0; y < 3; y++)
        {
            for (int32_t x = 0; x < nWidth; x++)
            {
                uint32_t rgb = PixelAt(before, x, y);
                // The source pixel is unpacked from red in the high byte down to blue in the low
                // one.
                ASSERT_EQ(PixelAt(out, x, y), Luminance(rgb >> 16, (rgb >> 8) & 255, rgb & 255))
                    << "width " << nWidth << " pixel " << x << ", " << y;
            }
            // The source padding was random, so zeros here show that the new rows do not carry it
            // over.
            for (int32_t x = nWidth; x < nStride8; x++)
                EXPECT_EQ(out[1064 + (size_t)y * nStride8 + x], 0) << "padding";
        }
        GlobalFree(hGray);
    }
}

TEST(SetGray, From8BitColourImageWithSixteenEntries)
{
    for (int32_t nWidth : {6, 37, 70})
    {
        DIBSPEC spec;
        spec.nBitCount = 8;
        // The source has a table of 16 entries while the result always gets 256, so the pixels
        // move from offset 104 to 1064.
        spec.nClrUsed = 16;
        spec.nWidth = nWidth;
        spec.nHeight = 3;
        // A nonzero resolution makes the header comparison below meaningful: it must be carried
        // into the new image.
        spec.nXPelsPerMeter = 1234;
        spec.nSeed = (uint32_t)nWidth;
        spec.bAnyIndex = true; // some pixels name entries past the table: they read as black
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        HGLOBAL hGray = LumoSetGray(h, 0, 0);
        ASSERT_NE(hGray, h);
        EXPECT_FALSE(IsLive(h));
        std::vector<uint8_t> out = BlockBytes(hGray);
        int32_t nStride8 = (nWidth + 3) & ~3;
        ASSERT_EQ(out.size(), 1064 + (size_t)nStride8 * 3);
        BITMAPINFOHEADER bi = HeaderOf(out);
        BITMAPINFOHEADER biBefore = HeaderOf(before);
        EXPECT_EQ(bi.biClrUsed, 0u);
        // The one field meant to differ, 16 in the source and 0 in the result, is levelled in the
        // copy so that memcmp can compare all 40 bytes at once.
        biBefore.biClrUsed = 0;
        EXPECT_EQ(memcmp(&bi, &biBefore, 40), 0) << "every other header field as in the source";
        ExpectGrayTable(out);
        int32_t nPastTable = 0;
        for (int32_t y = 0; y < 3; y++)
        {
            for (int32_t x = 0; x < nWidth; x++)
            {
                uint32_t nIndex = PixelAt(before, x, y);
                // Indices of 16 and up have no table entry and count as black, whose luminance is
                // 0.
                uint32_t nExpect = 0;
                if (nIndex < 16)
                {
                    RGBQUAD q = ColorAt(before, (int32_t)nIndex);
                    nExpect = Luminance(q.rgbRed, q.rgbGreen, q.rgbBlue);
                }
                else
                    nPastTable++;
                ASSERT_EQ(PixelAt(out, x, y), nExpect)
                    << "width " << nWidth << " pixel " << x << ", " << y;
            }
            for (int32_t x = nWidth; x < nStride8; x++)
                EXPECT_EQ(out[1064 + (size_t)y * nStride8 + x], 0) << "padding";
        }
        EXPECT_GT(nPastTable, 0) << "the fixture named no entry past the table; pick a seed";
        GlobalFree(hGray);
    }
}

TEST(SetGray, FourBitColourTableGreyedInPlacePixelsKept)
{
    DIBSPEC spec;
    spec.nBitCount = 4;
    spec.nWidth = 7;
    spec.nHeight = 3;
    // The values stay within a byte up to i = 15 (225, 185, 105), and the reserved 55 is there to
    // be seen cleared.
    for (int32_t i = 0; i < 16; i++)
        spec.colors.push_back(RGBQUAD{(BYTE)(15 * i), (BYTE)(200 - i), (BYTE)(7 * i), 55});
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    ProgressRecorder rec;
    ASSERT_EQ(LumoSetGray(h, 0, 0), h);
    std::vector<uint8_t> after = BlockBytes(h);
    for (int32_t i = 0; i < 16; i++)
    {
        RGBQUAD q = ColorAt(after, i);
        // RGBQUAD lists blue first but Luminance takes red first, hence the reversed order. Entry
        // 1 has red 7, green 199, blue 15 and becomes 121. Unlike LumoBright, this conversion
        // clears the reserved byte.
        BYTE y = (BYTE)Luminance(7 * i, 200 - i, 15 * i);
        EXPECT_TRUE(q.rgbBlue == y && q.rgbGreen == y && q.rgbRed == y && q.rgbReserved == 0)
            << "entry " << i;
    }
    // Pixel indices start at 40 + 16 * 4 = 104 and keep their values; only the table between
    // header and pixels changes.
    EXPECT_TRUE(std::equal(after.begin() + 104, after.end(), before.begin() + 104));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 40, before.begin()));
    std::vector<int32_t> expect;
    // One report for each table entry, truncated: 0, 6, 12, 18, 25 and so on to 93. The final 100
    // makes 17.
    for (int32_t i = 0; i < 16; i++)
        expect.push_back(100 * i / 16);
    expect.push_back(100);
    EXPECT_EQ(rec.reports, expect);
    GlobalFree(h);
}

TEST(SetGray, CancelledFourBitConversionRestoresEveryEntryWhole)
{
    // The first report, one in the middle and the sixteenth, which is the last before the closing
    // 100.
    for (int32_t nCancelAt : {1, 5, 16})
    {
        DIBSPEC spec;
        spec.nBitCount = 4;
        // The reserved bytes are nonzero and differ by entry. Since the conversion clears them,
        // restoring just the three colours would fail the comparison.
        for (int32_t i = 0; i < 16; i++)
            spec.colors.push_back(RGBQUAD{(BYTE)i, (BYTE)(100 + i), 3, (BYTE)(i + 1)});
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        ProgressRecorder rec;
        rec.nCancelAt = nCancelAt;
        EXPECT_EQ(LumoSetGray(h, 0, 0), h);
        EXPECT_EQ(BlockBytes(h), before) << "cancel at report " << nCancelAt;
        // A cancel ends the reporting at once, and the dialog is still closed exactly once.
        EXPECT_EQ((int32_t)rec.reports.size(), nCancelAt);
        EXPECT_EQ(rec.nCloses, 1);
        GlobalFree(h);
    }
}

TEST(SetGray, ImagesThatComeBackAsTheyAre)
{
    struct
    {
        const char *pszWhat;
        int32_t nBits;
        bool bGray;
        // Grey and 1-bit images are returned before a dialog appears, whereas 16- and 32-bit ones
        // are turned down only after it has opened. In both cases closes must match opens.
        bool bOpens;
    } cases[] = {
        {"grey 8-bit", 8, true, false}, {"grey 4-bit", 4, true, false}, {"1-bit", 1, false, false},
        {"16-bit", 16, false, true},    {"32-bit", 32, false, true},
    };
    for (const auto &c : cases)
    {
        ProgressRecorder rec;
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        spec.bGrayTable = c.bGray;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        size_t nLive = LumoGlobalLiveBlocks();
        EXPECT_EQ(LumoSetGray(h, 0, 0), h) << c.pszWhat;
        EXPECT_EQ(BlockBytes(h), before) << c.pszWhat;
        EXPECT_EQ(rec.nOpens, c.bOpens ? 1 : 0) << c.pszWhat;
        EXPECT_EQ(rec.nCloses, rec.nOpens) << c.pszWhat;
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
        GlobalFree(h);
    }
}

// Both depths count rows here, so four rows give steps of 25 and then 100. For the 8-bit image
// that differs from LumoBright, which counts table entries.
TEST(SetGray, ProgressOfReplacingConversions)
{
    for (int32_t nBits : {24, 8})
    {
        ProgressRecorder rec;
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nHeight = 4;
        HGLOBAL h = MakeDib(spec);
        HGLOBAL hGray = LumoSetGray(h, 1, 2);
        ASSERT_NE(hGray, h);
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into separate macro arguments.
        EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25, 50, 75, 100})) << nBits << " bits";
        EXPECT_EQ(rec.nArg1, 1);
        EXPECT_EQ(rec.nArg2, 2);
        GlobalFree(hGray);
    }
}

TEST(SetGray, CancelledConversionKeepsTheCallersHandle)
{
    ProgressRecorder rec;
    rec.nCancelAt = 3;
    DIBSPEC spec;
    spec.nHeight = 4;
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    size_t nLive = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoSetGray(h, 0, 0), h);
    EXPECT_EQ(BlockBytes(h), before);
    // The source is still live and no block was added, so the unfinished grey image has been
    // freed.
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25, 50}));
    GlobalFree(h);
}

} // namespace
