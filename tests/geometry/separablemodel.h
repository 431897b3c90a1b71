// The double-precision model of the separable filters (resampling, Gaussian blur): two passes,
// rows first, each rounded and clamped to 8 bits, edges replicated, samples as ranges where a sum
// lies on a half.
#ifndef LUMOFX_TESTS_SEPARABLEMODEL_H
#define LUMOFX_TESTS_SEPARABLEMODEL_H

#include "fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace separablemodel
{

// MODELIMAGE: samples of nChannels per pixel, memory rows bottom-up, each as the range
// [lo, hi] that the model allows: one value, or the two neighbours of a sum that lies on (within
// rounding error of) a half, which either rounding of the sum may give.
struct MODELIMAGE
{
    int32_t nWidth, nHeight, nChannels;
    std::vector<int32_t> lo, hi;
    size_t Index(int32_t x, int32_t y, int32_t c) const
    {
        return ((size_t)y * nWidth + x) * nChannels + c;
    }
};

// ModelRound: the range of bytes a sum rounds and clamps to.
inline void
ModelRound(double v, int32_t *pLo, int32_t *pHi)
{
    const double dTie = 1e-7;
    *pLo = (int32_t)std::floor(v + 0.5 - dTie);
    *pHi = (int32_t)std::floor(v + 0.5 + dTie);
    *pLo = std::min(std::max(*pLo, 0), 255);
    *pHi = std::min(std::max(*pHi, 0), 255);
}

// ModelPassOf: one direction filtered to nTo samples, output o centred on c = (o + 0.5) x n / nTo
// - 0.5: weights of every source index i, an index outside the source reading the edge sample,
// the sum divided by the weights' total, rounded and clamped (the lowest and highest sums of the
// inputs' ranges). bAcross: along x.
// pfnWeight(d) weighs a sample at distance d (source samples) from the centre; it is zero
// beyond dSupport. bAlways: the pass runs when the size stays too.
template <typename WEIGHT>
MODELIMAGE
ModelPassOf(const MODELIMAGE &in, int32_t nTo, double dSupport, WEIGHT &&weight, bool bAcross,
            bool bAlways)
{
    int32_t n = bAcross ? in.nWidth : in.nHeight;
    MODELIMAGE out = in;
    if (n == nTo && !bAlways)
        return out;
    (bAcross ? out.nWidth : out.nHeight) = nTo;
    out.lo.assign((size_t)out.nWidth * out.nHeight * out.nChannels, 0);
    out.hi = out.lo;
    double dScale = (double)n / nTo;
    int32_t nOther = bAcross ? in.nHeight : in.nWidth;
    for (int32_t o = 0; o < nTo; o++)
    {
        double c = (o + 0.5) * dScale - 0.5;
        for (int32_t q = 0; q < nOther; q++)
            for (int32_t ch = 0; ch < in.nChannels; ch++)
            {
                double dLow = 0, dHigh = 0, dTotal = 0;
                for (int32_t i = (int32_t)std::floor(c - dSupport) - 2;
                     i <= (int32_t)std::ceil(c + dSupport) + 2; i++)
                {
                    double w = weight((double)i - c);
                    int32_t j = std::min(std::max(i, 0), n - 1);
                    size_t k = bAcross ? in.Index(j, q, ch) : in.Index(q, j, ch);
                    dLow += w * (w > 0 ? in.lo[k] : in.hi[k]);
                    dHigh += w * (w > 0 ? in.hi[k] : in.lo[k]);
                    dTotal += w;
                }
                size_t k = bAcross ? out.Index(o, q, ch) : out.Index(q, o, ch);
                int32_t nUnused;
                ModelRound(dLow / dTotal, &out.lo[k], &nUnused);
                ModelRound(dHigh / dTotal, &nUnused, &out.hi[k]);
            }
    }
    return out;
}

// ModelSource: the picture of a DIB's bytes as samples: grey levels for grey 8-bit images, else
// blue, green, red.
inline MODELIMAGE
ModelSource(const std::vector<uint8_t> &dib, bool bGrey)
{
    DIBLAYOUT l = LayoutOf(dib);
    MODELIMAGE m = {l.nWidth, l.nHeight, bGrey ? 1 : 3, {}, {}};
    m.lo.resize((size_t)l.nWidth * l.nHeight * m.nChannels);
    for (int32_t y = 0; y < l.nHeight; y++)
        for (int32_t x = 0; x < l.nWidth; x++)
        {
            uint32_t v = PixelAt(dib, x, y);
            if (l.nBitCount != 24)
            {
                RGBQUAD q =
                    v < (uint32_t)l.nColors ? ColorAt(dib, (int32_t)v) : RGBQUAD{0, 0, 0, 0};
                v = (uint32_t)q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue;
            }
            if (bGrey)
                m.lo[m.Index(x, y, 0)] = (int32_t)(v & 0xFF);
            else
                for (int32_t c = 0; c < 3; c++)
                    m.lo[m.Index(x, y, c)] = (int32_t)((v >> (8 * c)) & 0xFF);
        }
    m.hi = m.lo;
    return m;
}

// ModelDistance: how far byte v lies outside sample k's range (0 inside).
inline int32_t
ModelDistance(const MODELIMAGE &m, size_t k, int32_t v)
{
    return v < m.lo[k] ? m.lo[k] - v : v > m.hi[k] ? v - m.hi[k] : 0;
}

} // namespace separablemodel

#endif // LUMOFX_TESTS_SEPARABLEMODEL_H
