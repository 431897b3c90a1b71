// Plain models of the effects for the tests: pixel by pixel, in the arithmetic the operations are
// defined by, with no attempt at speed.
#ifndef LUMOFX_TESTS_EFFECTSMODEL_H
#define LUMOFX_TESTS_EFFECTSMODEL_H

#include "fixture.h"

#include "effects/effects.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Row access on DIB bytes.
inline uint8_t *
RowOf(std::vector<uint8_t> &dib, int32_t y)
{
    // The layout is read from the header at each call, so the header in the bytes must be valid.
    // Row y counts in memory order, from the first stored row.
    DIBLAYOUT l = LayoutOf(dib);
    return dib.data() + l.nBitsOffset + (size_t)y * l.nStride;
}

// The overload for read-only bytes: the models read the source through it while they write rows of
// a separate copy.
inline const uint8_t *
RowOf(const std::vector<uint8_t> &dib, int32_t y)
{
    DIBLAYOUT l = LayoutOf(dib);
    return dib.data() + l.nBitsOffset + (size_t)y * l.nStride;
}

// ModelBlurKernel: the 64-entry 13-tap blur kernel (tap offset k at index 32 + k).
// ModelFilter: the packed DIB after filter kind nKind (24-bit or 8-bit bytes).
// ModelEmboss: the packed DIB after the emboss (8-bit), or the input unchanged when the range is 0.

inline std::vector<float>
ModelBlurKernel()
{
    float aHalf[7];
    MakeLowPassKernel(aHalf, 7, 0.01f, 1.0f, 1.0f, 1.0f);
    NormalizeKernel(aHalf, aHalf, 7);
    std::vector<float> kernel(64, 0.0f);
    // Only half the kernel is built, with the centre at index 0, and mirrored here: taps -6 and 6
    // both take aHalf[6]. Indices 26 to 38 are filled and the rest stay 0.
    for (int32_t k = -6; k <= 6; k++)
        kernel[32 + k] = aHalf[k < 0 ? -k : k];
    return kernel;
}

inline uint8_t
ModelBlurByte(double dSum)
{
    // The sum is narrowed to float before it is clamped and cut to a whole number, and that order
    // matters for exact bytes: 127.99999999 becomes 128.0 as a float and gives 128, where cutting
    // the double would give 127. There is no rounding to nearest, so 254.9 gives 254.
    float f = (float)dSum;
    if (f < 0.0f)
        f = 0.0f;
    if (f > 255.0f)
        f = 255.0f;
    return (uint8_t)(int32_t)f;
}

inline std::vector<uint8_t>
ModelFilter(const std::vector<uint8_t> &dib, int32_t nKind)
{
    DIBLAYOUT l = LayoutOf(dib);
    int32_t bpp = l.nBitCount / 8;
    int32_t w = l.nWidth, h = l.nHeight;
    // The copy keeps the header and colour table; the rows are then cleared, padding included.
    // Border pixels that kinds above 2 never write therefore end as 0.
    std::vector<uint8_t> out = dib;
    for (int32_t y = 0; y < h; y++)
        memset(RowOf(out, y), 0, (size_t)l.nStride);
    auto P = [&](int32_t x, int32_t y, int32_t c) { return (int32_t)RowOf(dib, y)[x * bpp + c]; };

    if (nKind <= 2)
    {
        std::vector<float> blur = ModelBlurKernel();
        std::vector<float> one(64, 0.0f);
        one[32] = 1.0f;
        // Kind 2 replaces the row kernel by a single 1 and kind 1 does so for the column kernel,
        // so both kinds still go through two passes, one of which changes nothing.
        const std::vector<float> &rowK = nKind == 2 ? one : blur;
        const std::vector<float> &colK = nKind == 1 ? one : blur;
        int32_t nRowHalf = nKind == 2 ? 0 : 6, nColHalf = nKind == 1 ? 0 : 6;
        // The row pass is stored as bytes, so its fractions are lost before the column pass. One
        // sum over both directions would give different results.
        std::vector<uint8_t> inter((size_t)w * h * bpp);
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
                for (int32_t c = 0; c < bpp; c++)
                {
                    double s = 0.0;
                    for (int32_t k = -nRowHalf; k <= nRowHalf; k++)
                    {
                        // A tap outside the row takes the centre pixel, not the nearest edge
                        // pixel: at width 10, x = 8 and k = 3 it reads column 8, not 9. The column
                        // pass does the same with rows.
                        int32_t xx = x + k >= 0 && x + k < w ? x + k : x;
                        s += (double)P(xx, y, c) * (double)rowK[32 + k];
                    }
                    inter[((size_t)y * w + x) * bpp + c] = ModelBlurByte(s);
                }
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
                for (int32_t c = 0; c < bpp; c++)
                {
                    double s = 0.0;
                    for (int32_t k = -nColHalf; k <= nColHalf; k++)
                    {
                        int32_t yy = y + k >= 0 && y + k < h ? y + k : y;
                        s += (double)inter[((size_t)yy * w + x) * bpp + c] * (double)colK[32 + k];
                    }
                    RowOf(out, y)[x * bpp + c] = ModelBlurByte(s);
                }
    }
    else if (nKind == 3)
    {
        for (int32_t y = 0; y + 1 < h; y++)
            for (int32_t x = 0; x + 1 < w; x++)
                for (int32_t c = 0; c < bpp; c++)
                {
                    int32_t a = std::abs(P(x, y, c) - P(x + 1, y + 1, c));
                    int32_t b = std::abs(P(x + 1, y, c) - P(x, y + 1, c));
                    // The value wraps instead of being clamped: a + b = 60 gives 300, stored as
                    // 44. The last row and column have no diagonal neighbour and stay 0.
                    RowOf(out, y)[x * bpp + c] = (uint8_t)(((a + b) * 5) % 256);
                }
    }
    else
    {
        for (int32_t y = 1; y + 1 < h; y++)
            for (int32_t x = 1; x + 1 < w; x++)
                for (int32_t c = 0; c < bpp; c++)
                {
                    int32_t v = 4 * P(x, y, c) - P(x, y - 1, c) - P(x, y + 1, c) - P(x - 1, y, c) -
                                P(x + 1, y, c);
                    // Wraps as well: v = -200 gives 200 + 128 = 328, stored as 72. A flat area
                    // gives 128, while the one-pixel border stays 0.
                    RowOf(out, y)[x * bpp + c] = (uint8_t)((std::abs(v) + 128) % 256);
                }
    }
    return out;
}

inline std::vector<uint8_t>
ModelEmboss(const std::vector<uint8_t> &dib)
{
    DIBLAYOUT l = LayoutOf(dib);
    int32_t w = l.nWidth, h = l.nHeight;
    auto S = [&](int32_t x, int32_t y) { return (int32_t)RowOf(dib, y)[x]; };
    auto V = [&](int32_t x, int32_t y)
    {
        return 2 * S(x - 1, y - 1) + S(x, y - 1) + S(x - 1, y) - S(x + 1, y) - S(x, y + 1) -
               2 * S(x + 1, y + 1);
    };
    // The maximum starts at 0, so it never falls below 0 even when every value is negative. If all
    // values are -5 the range is 5 and not 0, and the image is still rewritten.
    double dMax = 0.0, dMin = 999999.0;
    for (int32_t y = 1; y <= h - 2; y++)
        for (int32_t x = 1; x <= w - 2; x++)
        {
            double v = V(x, y);
            if (v > dMax)
                dMax = v;
            if (v < dMin)
                dMin = v;
        }
    double dRange = dMax - dMin;
    if (dRange == 0.0)
        return dib;
    std::vector<uint8_t> out = dib;
    for (int32_t y = 1; y <= h - 2; y++)
    {
        // Results land one row down and one column left of the pixel they belong to: the value of
        // (1, 1) is stored in row 2, column 0.
        uint8_t *pRow = RowOf(out, y + 1);
        int32_t e = 0;
        for (int32_t x = 1; x <= w - 2; x++)
        {
            // Stretches the values to 0 to 255 and cuts the fraction: with a minimum of -40 and a
            // maximum of 60, a value of 10 gives 127.5 and is stored as 127.
            e = (int32_t)((V(x, y) - dMin) / dRange * 255.0);
            pRow[x - 1] = (uint8_t)e;
        }
        // The last value of the row is repeated in the two columns the shift leaves over. At width
        // 7 the loop fills columns 0 to 4, and 5 and 6 repeat column 4.
        pRow[w - 2] = (uint8_t)e;
        pRow[w - 1] = (uint8_t)e;
    }
    // The loop writes rows 2 to h - 1, so rows 0 and 1 are filled last, from finished rows 2 and
    // 3; the image needs at least 4 rows. Only w bytes are copied, so the padding stays as in the
    // source.
    memcpy(RowOf(out, 0), RowOf(out, 2), (size_t)w);
    memcpy(RowOf(out, 1), RowOf(out, 3), (size_t)w);
    return out;
}

#endif // LUMOFX_TESTS_EFFECTSMODEL_H
