// LumoBase's row reversal against a pixel-by-pixel model, at widths that reach the word paths:
// the pixels land reversed, they are ORed into what the target held, and no byte past the row
// is read into the result or written.

#include "lumobase.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

typedef void(LUMOBASE_CALL *INVERTLINEFN)(const BYTE *, BYTE *, int32_t);

uint32_t
ModelPixel(const std::vector<BYTE> &row, int32_t nBits, int32_t x)
{
    switch (nBits)
    {
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
        return (x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4;
    case 8:
        return row[x];
    default:
        return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
    }
}

void
ModelOrPixel(std::vector<BYTE> &row, int32_t nBits, int32_t x, uint32_t v)
{
    switch (nBits)
    {
    case 1:
        row[x >> 3] |= (BYTE)(v << (7 - (x & 7)));
        break;
    case 4:
        row[x >> 1] |= (BYTE)((x & 1) ? v : v << 4);
        break;
    case 8:
        row[x] = (BYTE)v;
        break;
    default:
        row[3 * x] = (BYTE)v;
        row[3 * x + 1] = (BYTE)(v >> 8);
        row[3 * x + 2] = (BYTE)(v >> 16);
        break;
    }
}

TEST(InvertLine, EveryDepthAndWidthMatchesPixelModel)
{
    const struct
    {
        int32_t nBits;
        INVERTLINEFN pfn;
    } depths[] = {{1, InvertLine1}, {4, InvertLine4}, {8, InvertLine8}, {24, InvertLine0}};
    std::mt19937 rng(11);
    for (const auto &d : depths)
        for (int32_t w = 1; w <= 300; w++)
        {
            SCOPED_TRACE(testing::Message() << d.nBits << " bits, width " << w);
            size_t nBytes = (size_t)(((int64_t)d.nBits * w + 7) / 8);
            // The row sits at the very end of its buffer, so a read past it shows up under the
            // sanitizer; the target has guard bytes after it.
            std::vector<BYTE> src(nBytes);
            for (BYTE &b : src)
                b = (BYTE)rng();
            std::vector<BYTE> dst(nBytes + 16);
            for (BYTE &b : dst)
                b = d.nBits <= 4 ? (BYTE)(rng() & rng() & rng()) : (BYTE)rng();
            std::vector<BYTE> expected = dst;
            for (int32_t x = 0; x < w; x++)
                ModelOrPixel(expected, d.nBits, x, ModelPixel(src, d.nBits, w - 1 - x));
            std::vector<BYTE> srcCopy = src;
            d.pfn(src.data(), dst.data(), w);
            EXPECT_EQ(dst, expected);
            EXPECT_EQ(src, srcCopy) << "the source row changed";
        }
}

} // namespace
