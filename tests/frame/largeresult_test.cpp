// Results of several megabytes, which the library writes past the cache (streaming stores), row
// kernels aligning on the destination and the write-back of work copies included: each operation
// on images at widths whose rows start at every 16-byte alignment, against a plain model of its
// result, padding included.

#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

// Clamped: v + n within 0 ... 255.
uint32_t
Clamped(uint32_t v, int32_t n)
{
    int32_t s = (int32_t)v + n;
    return (uint32_t)(s < 0 ? 0 : (s > 255 ? 255 : s));
}

// One operation on a 24-bit image: run(h) returns the result's handle (h itself in place, 0 on
// failure); model(src, x, y) the result's pixel; nResultBits the result's depth.
struct LARGECASE
{
    const char *pszName;
    int32_t nResultBits;
    std::function<HGLOBAL(HGLOBAL)> run;
    std::function<uint32_t(const std::vector<uint8_t> &, int32_t, int32_t)> model;
};

TEST(LargeResults, MatchThePlainModelAtEveryRowAlignment)
{
    std::vector<int32_t> tone = BrightToneTable(0.4);
    const LARGECASE aCases[] = {
        {"copy", 24, [](HGLOBAL h) { return LumoCopy(h, 0, 0); },
         [](const std::vector<uint8_t> &src, int32_t x, int32_t y) { return PixelAt(src, x, y); }},
        {"RGB offsets", 24, [](HGLOBAL h) { return LumoRGB(h, 0, 0, 40, -300, 7) ? h : nullptr; },
         [](const std::vector<uint8_t> &src, int32_t x, int32_t y)
         {
             uint32_t p = PixelAt(src, x, y);
             return Clamped(p >> 16, 40) << 16 | Clamped((p >> 8) & 255, -300) << 8 |
                    Clamped(p & 255, 7);
         }},
        {"brightness", 24, [](HGLOBAL h) { return LumoBright(h, 0, 0, 0.4) ? h : nullptr; },
         [&tone](const std::vector<uint8_t> &src, int32_t x, int32_t y)
         {
             uint32_t p = PixelAt(src, x, y);
             return (uint32_t)(tone[p >> 16] << 16 | tone[(p >> 8) & 255] << 8 | tone[p & 255]);
         }},
        {"mosaic of 8", 24, [](HGLOBAL h) { return LumoMosaic(h, 0, 0, 8) ? h : nullptr; },
         [](const std::vector<uint8_t> &src, int32_t x, int32_t y)
         { return PixelAt(src, x - x % 8, y - y % 8); }},
        {"grey", 8, [](HGLOBAL h) { return LumoSetGray(h, 0, 0); },
         [](const std::vector<uint8_t> &src, int32_t x, int32_t y)
         {
             uint32_t p = PixelAt(src, x, y);
             return (19595 * (p >> 16) + 38470 * ((p >> 8) & 255) + 7471 * (p & 255) + 32768) >> 16;
         }},
    };
    for (const LARGECASE &c : aCases)
    {
        // Grey results are a third of the image: their rows must be as large for the same path.
        int32_t nBase = c.nResultBits == 8 ? 4400 : 1400;
        for (int32_t w = nBase; w < nBase + 2; w++)
        {
            SCOPED_TRACE(testing::Message() << c.pszName << ", width " << w);
            DIBSPEC spec;
            spec.nWidth = w;
            spec.nHeight = 1100;
            spec.nSeed = (uint32_t)w;
            spec.bRandomPadding = true;
            HGLOBAL h = MakeDib(spec);
            std::vector<uint8_t> src = BlockBytes(h);
            HGLOBAL hResult = c.run(h);
            ASSERT_NE(hResult, nullptr);
            std::vector<uint8_t> out = BlockBytes(hResult);
            FreeBlocks({hResult, hResult == h ? nullptr : h});
            DIBLAYOUT l = LayoutOf(out);
            ASSERT_EQ(l.nBitCount, c.nResultBits);
            ASSERT_EQ(l.nWidth, w);
            ASSERT_EQ(l.nHeight, spec.nHeight);
            ASSERT_EQ(out.size(), (size_t)l.nBitsOffset + (size_t)l.nStride * spec.nHeight);
            ASSERT_GE((int64_t)l.nStride * spec.nHeight, 4 << 20) << "not past the cache size";
            int32_t nRowBytes = w * c.nResultBits / 8;
            int64_t nWrong = 0, nPadding = 0;
            for (int32_t y = 0; y < spec.nHeight; y++)
            {
                for (int32_t x = 0; x < w; x++)
                    nWrong += PixelAt(out, x, y) != c.model(src, x, y);
                for (int32_t i = nRowBytes; i < l.nStride; i++)
                    nPadding += out[(size_t)l.nBitsOffset + (size_t)y * l.nStride + i] != 0;
            }
            EXPECT_EQ(nWrong, 0);
            // A copy keeps the padding as it was; the others write 0 there.
            if (c.nResultBits == 24 && std::string(c.pszName) == "copy")
                EXPECT_EQ(out, src);
            else
                EXPECT_EQ(nPadding, 0);
        }
    }
}

} // namespace
