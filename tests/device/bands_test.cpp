// The device route on several threads. The BI_RGB road in bands of rows: at every thread count the
// result is the bytes of one transfer of the whole image, for bands that divide the rows evenly or
// not, rows with padding, and headers that carry colour entries or a biSizeImage of their own;
// every object and block made for the bands is gone afterwards. The popularity palette counted in
// bands: the palette of one pass, the capped counts included.

#include "convertcheck.h"
#include "device/device.h"
#include "fixture.h"

#include "../threads/threadcount.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

struct BANDCASE
{
    const char *pszWhat;
    int32_t nBitCount;
    int32_t nWidth;
    int32_t nHeight;
    uint32_t nClrUsed;
    int64_t nSizeImage; // written to biSizeImage; -1 keeps the exact size
};

const BANDCASE BAND_CASES[] = {
    {"16 bits, odd width, rows not a multiple of the bands", 16, 37, 17, 0, -1},
    {"32 bits, seven rows", 32, 13, 7, 0, -1},
    {"one row: a single band", 16, 5, 1, 0, -1},
    {"two rows, more threads than rows", 32, 3, 2, 0, -1},
    {"16 colour entries after the header", 16, 6, 9, 16, -1},
    {"256 colour entries, biSizeImage 0", 32, 9, 5, 256, 0},
    {"biSizeImage smaller than the rows", 16, 7, 11, 0, 4},
    {"biSizeImage far larger than the rows", 32, 11, 6, 0, 0x7FFFFFF0},
};

class DeviceBands : public ThreadCountTest
{
};

TEST_P(DeviceBands, SameBytesAsOneTransferOfTheWholeImage)
{
    for (const BANDCASE &c : BAND_CASES)
    {
        SCOPED_TRACE(c.pszWhat);
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        spec.nClrUsed = c.nClrUsed;
        spec.nSeed = 7 + (uint32_t)c.nHeight;
        spec.bRandomPadding = true;
        std::vector<uint8_t> src = MakeDibBytes(spec);
        if (c.nSizeImage >= 0)
        {
            uint32_t nSizeImage = (uint32_t)c.nSizeImage;
            memcpy(src.data() + 20, &nSizeImage, 4);
        }
        std::vector<uint8_t> whole;
        {
            ScopedThreads single(1);
            whole = Convert(src);
        }
        ASSERT_FALSE(whole.empty());
        BITMAPINFOHEADER bi;
        memcpy(&bi, whole.data(), sizeof(bi));
        ASSERT_EQ(bi.biBitCount, 24);
        ASSERT_EQ(bi.biHeight, c.nHeight);
        std::vector<uint8_t> banded = Convert(src);
        EXPECT_EQ(banded, whole) << "the bands' bytes differ from one transfer's";
    }
}

// PaletteRgb: the colours of CreateDibPalette of the image, as 0xRRGGBB.
std::vector<uint32_t>
PaletteRgb(const DIBSPEC &spec)
{
    size_t nBlocks = LumoGlobalLiveBlocks();
    HGLOBAL h = MakeDib(spec);
    HPALETTE hPal = CreateDibPalette(h);
    EXPECT_NE(hPal, nullptr);
    std::vector<PALETTEENTRY> entries(GetPaletteEntries(hPal, 0, 0, nullptr));
    GetPaletteEntries(hPal, 0, (UINT)entries.size(), entries.data());
    DeleteObject(hPal);
    GlobalFree(h);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
    std::vector<uint32_t> rgb;
    for (const PALETTEENTRY &pe : entries)
        rgb.push_back(((uint32_t)pe.peRed << 16) | ((uint32_t)pe.peGreen << 8) | pe.peBlue);
    return rgb;
}

TEST_P(DeviceBands, PopularityPaletteIsThatOfOnePass)
{
    const struct
    {
        const char *pszWhat;
        int32_t nBitCount, nWidth, nHeight;
        std::vector<uint32_t> masks;
    } cases[] = {
        {"16 bits 5-6-5, odd width: the padding values count", 16, 301, 37, {0xF800, 0x07E0, 0x1F}},
        {"16 bits 5-5-5", 16, 64, 50, {0x7C00, 0x03E0, 0x1F}},
        {"32 bits 8-8-8", 32, 97, 41, {0xFF0000, 0xFF00, 0xFF}},
        {"32 bits 10-10-10", 32, 33, 70, {0x3FF00000, 0x000FFC00, 0x3FF}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        spec.nCompression = BI_BITFIELDS;
        spec.masks = c.masks;
        spec.nSeed = 3;
        spec.bRandomPadding = true;
        std::vector<uint32_t> one;
        {
            ScopedThreads single(1);
            one = PaletteRgb(spec);
        }
        ASSERT_EQ(one.size(), 256u);
        EXPECT_EQ(PaletteRgb(spec), one);
    }
}

TEST_P(DeviceBands, CountPastTheCapStaysAtTheCap)
{
    // 300 x 256 pixels: 70,000 of key A (past the cap of 65,535, whatever the bands), then 5,000 of
    // C and the remaining 1,800 of D. Capped, A stays first; a sum that wrapped would put it
    // below C.
    const uint32_t A = 0xF800, C = 0x07E0, D = 0x001F;
    DIBSPEC spec;
    spec.nBitCount = 16;
    spec.nWidth = 300;
    spec.nHeight = 256;
    spec.nCompression = BI_BITFIELDS;
    spec.masks = {0xF800, 0x07E0, 0x001F};
    spec.pixel = [](int32_t x, int32_t y)
    {
        int32_t i = y * 300 + x;
        return i < 70000 ? A : (i < 75000 ? C : D);
    };
    std::vector<uint32_t> rgb = PaletteRgb(spec);
    ASSERT_EQ(rgb.size(), 256u);
    EXPECT_EQ(rgb[0], 0xF80000u);
    EXPECT_EQ(rgb[1], 0x00FC00u);
    EXPECT_EQ(rgb[2], 0x0000F8u);
}

INSTANTIATE_THREAD_COUNTS(DeviceBands);

} // namespace
