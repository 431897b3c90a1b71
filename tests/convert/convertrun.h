// What the colour-depth conversion tests share: LumoConvertColor run on the bytes of an image with
// the checks every call must pass, the image descriptions and colours they are made of, and the
// depth pairs and sizes they are run at.
#ifndef LUMOFX_TESTS_CONVERT_CONVERTRUN_H
#define LUMOFX_TESTS_CONVERT_CONVERTRUN_H

#include "convertmodel.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace convertrun
{

using convertmodel::HeaderOf;

// CONVERTED: the bytes of a conversion's result and its progress reports, as the plain path
// gives them.
using CONVERTED = convertmodel::RESULT;

// ConvertBytes: LumoConvertColor on a block holding src; expects a new handle, the input freed and
// the dialog opened and closed once.
inline CONVERTED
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

inline DIBSPEC
Spec(int32_t nBits, int32_t w, int32_t h, std::function<uint32_t(int32_t, int32_t)> pixel = {})
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = w;
    spec.nHeight = h;
    spec.pixel = std::move(pixel);
    return spec;
}

inline uint32_t
Grey(int32_t v)
{
    return (uint32_t)(v | (v << 8) | (v << 16));
}

inline uint32_t
Rgb(int32_t r, int32_t g, int32_t b)
{
    return (uint32_t)(b | (g << 8) | (r << 16));
}

// Colour of pixel (x, y) of a palette result, as 0xRRGGBB.
inline uint32_t
ColorOfPixel(const std::vector<uint8_t> &dib, int32_t x, int32_t y)
{
    RGBQUAD q = ColorAt(dib, (int32_t)PixelAt(dib, x, y));
    return Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

struct PAIR
{
    int32_t nSrc, nDst;
};

struct SIZE2
{
    int32_t w, h;
};

} // namespace convertrun

#endif
