// The plain path of the geometry tests: whole result blocks built pixel by pixel from the
// source, to compare the library's kernels against byte for byte.
#ifndef LUMOFX_TESTS_GEOMETRY_PIXELMODEL_H
#define LUMOFX_TESTS_GEOMETRY_PIXELMODEL_H

#include "fixture.h"
#include "dibmodel.h"

#include <cstring>
#include <functional>
#include <vector>

namespace pixelmodel
{

inline int32_t
Stride(int32_t nBitCount, int32_t nWidth)
{
    return ModelStride(nBitCount, nWidth);
}

// SetPixel: writes pixel (x, y) of DIB bytes (index at 1/4/8 bits, 0xRRGGBB at 24 bits).
inline void
SetPixel(std::vector<uint8_t> &dib, int32_t x, int32_t y, uint32_t v)
{
    DIBLAYOUT l = LayoutOf(dib);
    SetPixelInRow(dib.data() + l.nBitsOffset + (size_t)y * l.nStride, l.nBitCount, x, v);
}

// Build: a block of the source's header and table with the given size and zero rows, each
// pixel (x, y) then set to pick(x, y) = (source column, source row).
inline std::vector<uint8_t>
Build(const std::vector<uint8_t> &src, int32_t nWidth, int32_t nHeight,
      const std::function<std::pair<int32_t, int32_t>(int32_t, int32_t)> &pick)
{
    DIBLAYOUT l = LayoutOf(src);
    int32_t nStride = Stride(l.nBitCount, nWidth);
    std::vector<uint8_t> out((size_t)l.nBitsOffset + (size_t)nStride * nHeight, 0);
    memcpy(out.data(), src.data(), (size_t)l.nBitsOffset);
    int32_t v;
    v = nWidth;
    memcpy(out.data() + 4, &v, 4);
    v = nHeight;
    memcpy(out.data() + 8, &v, 4);
    for (int32_t y = 0; y < nHeight; y++)
    {
        for (int32_t x = 0; x < nWidth; x++)
        {
            std::pair<int32_t, int32_t> from = pick(x, y);
            SetPixel(out, x, y, PixelAt(src, from.first, from.second));
        }
    }
    return out;
}

inline void
SetSizeImage(std::vector<uint8_t> &dib, uint32_t nBytes)
{
    memcpy(dib.data() + 20, &nBytes, 4);
}

} // namespace pixelmodel

#endif // LUMOFX_TESTS_GEOMETRY_PIXELMODEL_H
