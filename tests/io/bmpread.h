// What the BMP tests share: the reader run on an exact-size copy of a file (so that a read past
// its end is caught), the palette the palette files are made with, and the checks of colours.
#ifndef LUMOFX_TESTS_IO_BMPREAD_H
#define LUMOFX_TESTS_IO_BMPREAD_H

#include "iobytes.h"
#include "toolfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bmpread
{

using namespace toolfixture;

// Decode: DecodeBmp on an exact-size heap copy, so that a read past the end is caught by the
// sanitizer build.
inline bool
Decode(const Bytes &file, DECODEDDIB *pOut)
{
    Bytes exact(file);
    exact.shrink_to_fit();
    return DecodeBmp(exact.data(), exact.size(), pOut);
}

// Palette: n colours spread over the cube, for the palette files.
inline std::vector<uint32_t>
Palette(int n)
{
    std::vector<uint32_t> p;
    for (int i = 0; i < n; i++)
        p.push_back((uint32_t)((i * 53 + 7) % 256) << 16 | (uint32_t)((i * 101 + 3) % 256) << 8 |
                    (uint32_t)((i * 29 + 200) % 256));
    return p;
}

// ChannelDistance: the largest difference between the channels of two 0xRRGGBB colours.
inline int
ChannelDistance(uint32_t a, uint32_t b)
{
    int nMax = 0;
    for (int nShift = 0; nShift < 24; nShift += 8)
        nMax = std::max(nMax, std::abs((int)((a >> nShift) & 255) - (int)((b >> nShift) & 255)));
    return nMax;
}

// ExpectColours: every pixel of the decoded DIB has the colour expected(x, y).
inline void
ExpectColours(const DECODEDDIB &decoded, int32_t w, int32_t h,
              const std::function<uint32_t(int32_t, int32_t)> &expected)
{
    ASSERT_TRUE(decoded.sError.empty()) << decoded.sError;
    DIBGEOMETRY g = GeometryOf(decoded.dib);
    ASSERT_EQ(Get32(decoded.dib, 0), 40u);
    ASSERT_EQ(g.w, w);
    ASSERT_EQ(g.h, h);
    ASSERT_EQ(decoded.dib.size(), g.nBits + g.nStride * h);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++)
            ASSERT_EQ(RgbAt(decoded.dib, x, y), expected(x, y)) << "pixel " << x << "," << y;
}

} // namespace bmpread

#endif
