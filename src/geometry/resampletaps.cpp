// The resampling's weights: the five filters, each direction's table of taps (RESAMPLETAPS) for
// the resampling and the Gaussian blur, and the vector rows kernels' layouts of those weights.
//
// For output sample o the filter is centred on source position c = (o + 0.5) x scale - 0.5
// (scale = source / result size) and widened by the scale when shrinking; the weight of source
// sample i is f((i - c) / widening), and a tap outside the source counts for the edge sample
// (edge pixels replicated). The weights are normalised in double precision, rounded to nBits-bit
// fixed point and corrected so that each output's weights sum to exactly 2^nBits.
//
// Index:
//   SinPi, ResampleSupport, ResampleFilter     the five filters
//   TAPSHAPE, BuildTaps                        one direction's table of any shape
//   SAMEOFFSETS, FindSameOffset, NoteOffset    outputs whose weights BuildTaps works out once
//   FilterWeight, GaussianWeight               the two shapes' weights
//   BuildResampleTaps, BuildGaussianTaps       the tables of a filter and of a Gaussian
//   LaneSpan, LaneOutputs, BuildLaneGroups     the weights laid out for the AVX-512 rows kernel
//   BuildResampleGroups(For)                   the weights laid out for a vector rows kernel

#include "geometry.h"

#include <math.h>

namespace
{

// SinPiSeries: sin(pi x) for |x| <= 0.5 by its Taylor series (basic operations only, so every
// build gives the same bits).
double
SinPiSeries(double x)
{
    const double dPi = 3.14159265358979323846;
    double t = dPi * x, t2 = t * t, dTerm = t, dSum = t;
    for (int32_t n = 1; n <= 12; n++)
    {
        dTerm = -dTerm * t2 / (double)((2 * n) * (2 * n + 1));
        dSum += dTerm;
    }
    return dSum;
}

} // namespace

// SinPi: see geometry.h.
double
SinPi(double x)
{
    double n = floor(x + 0.5);
    double r = x - n;
    double s = SinPiSeries(r);
    return fmod(n, 2.0) == 0.0 ? s : -s;
}

namespace
{

// Sinc: sin(pi x) / (pi x), 1 at 0.
double
Sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    return SinPi(x) / (3.14159265358979323846 * x);
}

} // namespace

// ResampleSupport: the half-width of filter nFilter (LUMO_RESAMPLE_BOX ... LANCZOS3) at scale 1.
double
ResampleSupport(int32_t nFilter)
{
    switch (nFilter)
    {
    case LUMO_RESAMPLE_BOX:
        return 0.5;
    case LUMO_RESAMPLE_TRIANGLE:
        return 1.0;
    case LUMO_RESAMPLE_CATMULLROM:
    case LUMO_RESAMPLE_MITCHELL:
        return 2.0;
    default:
        return 3.0;
    }
}

// ResampleFilter: the weight of filter nFilter at distance x (in source samples at scale 1).
double
ResampleFilter(int32_t nFilter, double x)
{
    double a = x < 0.0 ? -x : x;
    switch (nFilter)
    {
    case LUMO_RESAMPLE_BOX:
        return x > -0.5 && x <= 0.5 ? 1.0 : 0.0;
    case LUMO_RESAMPLE_TRIANGLE:
        return a < 1.0 ? 1.0 - a : 0.0;
    case LUMO_RESAMPLE_CATMULLROM:
        // The cubic convolution with a = -0.5.
        if (a < 1.0)
            return (1.5 * a - 2.5) * a * a + 1.0;
        if (a < 2.0)
            return ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
        return 0.0;
    case LUMO_RESAMPLE_MITCHELL:
        // B = C = 1/3.
        if (a < 1.0)
            return ((7.0 * a - 12.0) * a * a + 16.0 / 3.0) / 6.0;
        if (a < 2.0)
            return (((-7.0 / 3.0 * a + 12.0) * a - 20.0) * a + 32.0 / 3.0) / 6.0;
        return 0.0;
    default:
        return x >= -3.0 && x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
    }
}

namespace
{

// TAPSHAPE: the weights of one direction: output o centred on source position
// (o + 0.5) x dScale - 0.5, source sample i weighted pfnWeight(pShape, i - centre), zero beyond
// dSupport.
struct TAPSHAPE
{
    double dScale;
    double dSupport;
    double (*pfnWeight)(const TAPSHAPE *pShape, double d);
    int32_t nFilter;         // resampling: the filter
    double dInverse;         // resampling: 1 / widening
    double dTwoSigmaSquared; // Gaussian: 2 sigma^2
    const double *pWhole;    // Gaussian: the weights at whole distances 0 ... nWhole - 1
    int32_t nWhole;
};

// SAMEOFFSETS: the last SAME_RECENT outputs whose taps lie inside the source, by the fraction of
// their centre: output aOutput[i % SAME_RECENT] centred on aCentre[...], nNoted in all.
const int32_t SAME_RECENT = 8;
struct SAMEOFFSETS
{
    int32_t aOutput[SAME_RECENT];
    double aCentre[SAME_RECENT];
    int32_t nNoted;
};

// FindSameOffset: the recent output whose centre has the fraction of c, or -1.
int32_t
FindSameOffset(const SAMEOFFSETS *pSame, double c)
{
    double f = c - floor(c);
    int32_t nFrom = pSame->nNoted > SAME_RECENT ? pSame->nNoted - SAME_RECENT : 0;
    for (int32_t i = nFrom; i < pSame->nNoted; i++)
    {
        double d = pSame->aCentre[i % SAME_RECENT];
        if (d - floor(d) == f)
            return pSame->aOutput[i % SAME_RECENT];
    }
    return -1;
}

// NoteOffset: output o, centred on c, as the most recent.
void
NoteOffset(SAMEOFFSETS *pSame, int32_t o, double c)
{
    pSame->aOutput[pSame->nNoted % SAME_RECENT] = o;
    pSame->aCentre[pSame->nNoted % SAME_RECENT] = c;
    pSame->nNoted++;
}

// BuildTaps: the table of nOut outputs from nIn source samples of shape into *pTaps, its arrays
// in blocks of the caller's WORKBLOCKs. false when a block cannot be had.
//
// Each output's weights are folded onto the source samples [0, nIn) (a tap past an edge counts
// for the edge sample), their zero ends dropped; nTaps is the longest such window, and every
// output's window is that long, moved left where it would pass the last sample, so it always lies
// inside the source. The weights are normalised in double precision, rounded to nBits-bit fixed
// point and the largest corrected so that their sum is exactly 2^nBits.
//
// An output whose taps all lie inside the source and whose centre has the same fraction as a
// recent such output's takes that one's window and weights, moved: its distances i - c are the
// same doubles (c less its whole part is exact, and i - c the rounding of the same value), so
// they are the weights it would work out (whole-factor scales and the blur work out one).
bool
BuildTaps(int32_t nIn, int32_t nOut, const TAPSHAPE *pShape, int32_t nBits, RESAMPLETAPS *pTaps,
          WORKBLOCK &starts, WORKBLOCK &weights, WORKBLOCK &scratch)
{
    const int32_t nOne = 1 << nBits;
    double dScale = pShape->dScale, dSupport = pShape->dSupport;
    int64_t nSpan = (int64_t)ceil(dSupport) * 2 + 3; // taps looked at per output
    int64_t nMaxTaps = nSpan < nIn ? nSpan : nIn;
    if (!starts.Alloc((int64_t)nOut * 2 * (int64_t)sizeof(int32_t)) ||
        !scratch.Alloc(nMaxTaps * (int64_t)sizeof(double)))
        return false;
    int32_t *pStart = (int32_t *)starts.pMem;
    int32_t *pCount = pStart + nOut;
    double *pFold = (double *)scratch.pMem;
    // First the windows, to learn nTaps.
    int32_t nTaps = 1;
    SAMEOFFSETS same = {};
    for (int32_t o = 0; o < nOut; o++)
    {
        double c = ((double)o + 0.5) * dScale - 0.5;
        int64_t nLow = (int64_t)floor(c - dSupport) - 1, nHigh = (int64_t)ceil(c + dSupport) + 1;
        bool bInside = nLow >= 0 && nHigh < nIn;
        int32_t nSame = bInside ? FindSameOffset(&same, c) : -1;
        if (nSame >= 0)
        {
            double dSame = ((double)nSame + 0.5) * dScale - 0.5;
            pStart[o] = pStart[nSame] + (int32_t)(floor(c) - floor(dSame));
            pCount[o] = pCount[nSame];
            continue;
        }
        if (bInside)
            NoteOffset(&same, o, c);
        int64_t nFirst = -1, nLast = -1;
        for (int64_t i = nLow; i <= nHigh; i++)
            if (pShape->pfnWeight(pShape, (double)i - c) != 0.0)
            {
                int64_t j = i < 0 ? 0 : i >= nIn ? nIn - 1 : i;
                if (nFirst < 0)
                    nFirst = j;
                nLast = j;
            }
        if (nFirst < 0) // no weight at all (cannot happen for these shapes): the nearest sample
            nFirst = nLast = c < 0.0 ? 0 : c >= nIn ? nIn - 1 : (int64_t)(c + 0.5);
        pStart[o] = (int32_t)nFirst;
        pCount[o] = (int32_t)(nLast - nFirst + 1);
        if (pCount[o] > nTaps)
            nTaps = pCount[o];
    }
    if (!weights.Alloc((int64_t)nOut * nTaps * (int64_t)sizeof(int32_t)))
        return false;
    int32_t *pWeights = (int32_t *)weights.pMem;
    same = {};
    for (int32_t o = 0; o < nOut; o++)
    {
        double c = ((double)o + 0.5) * dScale - 0.5;
        int64_t nLow = (int64_t)floor(c - dSupport) - 1, nHigh = (int64_t)ceil(c + dSupport) + 1;
        int32_t nStart = pStart[o] < nIn - nTaps ? pStart[o] : nIn - nTaps;
        int32_t *pOut = pWeights + (ptrdiff_t)o * nTaps;
        bool bInside = nLow >= 0 && nHigh < nIn && nStart == pStart[o];
        int32_t nSame = bInside ? FindSameOffset(&same, c) : -1;
        if (nSame >= 0)
        {
            memcpy(pOut, pWeights + (ptrdiff_t)nSame * nTaps, (size_t)nTaps * sizeof(int32_t));
            continue;
        }
        if (bInside)
            NoteOffset(&same, o, c);
        for (int32_t k = 0; k < nTaps; k++)
            pFold[k] = 0.0;
        double dTotal = 0.0;
        for (int64_t i = nLow; i <= nHigh; i++)
        {
            double w = pShape->pfnWeight(pShape, (double)i - c);
            if (w == 0.0)
                continue;
            int64_t j = i < 0 ? 0 : i >= nIn ? nIn - 1 : i;
            pFold[j - nStart] += w;
            dTotal += w;
        }
        int32_t nSum = 0, nBiggest = 0;
        for (int32_t k = 0; k < nTaps; k++)
        {
            pOut[k] = (int32_t)floor(pFold[k] / dTotal * nOne + 0.5);
            nSum += pOut[k];
            if (pOut[k] > pOut[nBiggest])
                nBiggest = k;
        }
        pOut[nBiggest] += nOne - nSum;
        pStart[o] = nStart;
    }
    pTaps->nOut = nOut;
    pTaps->nTaps = nTaps;
    pTaps->nBits = nBits;
    pTaps->pStart = pStart;
    pTaps->pWeights = pWeights;
    pTaps->pGroups = nullptr;
    pTaps->pGroupOf = nullptr;
    pTaps->nGroups = 0;
    pTaps->nPerVector = 1;
    pTaps->nGroupKernel = RESAMPLE_KERNEL_PLAIN;
    return true;
}

// FilterWeight: the resampling filter's weight at distance d, widened.
double
FilterWeight(const TAPSHAPE *pShape, double d)
{
    return ResampleFilter(pShape->nFilter, d * pShape->dInverse);
}

// ExpSeries: e^x for 0 <= x <= 5 by its series (basic operations only, so every build gives the
// same bits).
double
ExpSeries(double x)
{
    double dTerm = 1.0, dSum = 1.0;
    for (int32_t n = 1; n <= 40; n++)
    {
        dTerm = dTerm * x / (double)n;
        dSum += dTerm;
    }
    return dSum;
}

// GaussianWeight: exp(-d^2 / 2 sigma^2) within the support (3 sigma), else 0.
double
GaussianWeight(const TAPSHAPE *pShape, double d)
{
    if (d > pShape->dSupport || d < -pShape->dSupport)
        return 0.0;
    double a = d < 0.0 ? -d : d;
    if (pShape->pWhole && a < pShape->nWhole && a == floor(a))
        return pShape->pWhole[(int32_t)a];
    return 1.0 / ExpSeries(d * d / pShape->dTwoSigmaSquared);
}

} // namespace

// BuildResampleTaps: see geometry.h.
bool
BuildResampleTaps(int32_t nIn, int32_t nOut, int32_t nFilter, int32_t nBits, RESAMPLETAPS *pTaps,
                  WORKBLOCK &starts, WORKBLOCK &weights, WORKBLOCK &scratch)
{
    TAPSHAPE shape = {};
    shape.dScale = (double)nIn / (double)nOut;
    double dWiden = shape.dScale > 1.0 ? shape.dScale : 1.0;
    shape.dInverse = 1.0 / dWiden;
    shape.dSupport = ResampleSupport(nFilter) * dWiden;
    shape.pfnWeight = FilterWeight;
    shape.nFilter = nFilter;
    return BuildTaps(nIn, nOut, &shape, nBits, pTaps, starts, weights, scratch);
}

// BuildGaussianTaps: see geometry.h.
bool
BuildGaussianTaps(int32_t n, double dSigma, int32_t nBits, RESAMPLETAPS *pTaps, WORKBLOCK &starts,
                  WORKBLOCK &weights, WORKBLOCK &scratch)
{
    TAPSHAPE shape = {};
    shape.dScale = 1.0;
    shape.dSupport = 3.0 * dSigma;
    shape.dTwoSigmaSquared = 2.0 * dSigma * dSigma;
    shape.pfnWeight = GaussianWeight;
    // Every output is centred on a sample, so every distance is whole: each weight is worked out
    // once (the same function, so the same bits).
    WORKBLOCK whole;
    int32_t nWhole = (int32_t)floor(shape.dSupport) + 1;
    if (!whole.Alloc((int64_t)nWhole * (int64_t)sizeof(double)))
        return false;
    double *pWhole = (double *)whole.pMem;
    for (int32_t k = 0; k < nWhole; k++)
        pWhole[k] = GaussianWeight(&shape, (double)k);
    shape.pWhole = pWhole;
    shape.nWhole = nWhole;
    return BuildTaps(n, n, &shape, nBits, pTaps, starts, weights, scratch);
}

// Outputs of the AVX-512 rows kernel a vector: five outputs' three channels fill 15 of its 16
// 32-bit lanes, and every output's first sample lies within LANE_REACH samples of the first
// output's, so that one 64-byte load holds a pair of taps of all of them.
const int32_t LANE_OUTPUTS = 5;
const int32_t LANE_REACH = 19;

// LaneSpan: the first and last start of the outputs [o0, o0 + n) of pTaps (starts need not rise:
// an output on a sample can have a shorter window).
void
LaneSpan(const RESAMPLETAPS *pTaps, int32_t o0, int32_t n, int32_t *pLow, int32_t *pHigh)
{
    *pLow = *pHigh = pTaps->pStart[o0];
    for (int32_t o = o0 + 1; o < o0 + n && o < pTaps->nOut; o++)
    {
        *pLow = pTaps->pStart[o] < *pLow ? pTaps->pStart[o] : *pLow;
        *pHigh = pTaps->pStart[o] > *pHigh ? pTaps->pStart[o] : *pHigh;
    }
}

// LaneOutputs: the most outputs (1 to LANE_OUTPUTS) that every vector of pTaps can take.
int32_t
LaneOutputs(const RESAMPLETAPS *pTaps)
{
    int32_t n = LANE_OUTPUTS;
    for (int32_t v = 0; n > 1 && v * n < pTaps->nOut; v++)
    {
        int32_t nLow, nHigh;
        LaneSpan(pTaps, v * n, n, &nLow, &nHigh);
        if (nHigh - nLow > LANE_REACH)
        {
            n--;
            v = -1;
        }
    }
    return n;
}

// BuildLaneGroups: the layout of the AVX-512 rows kernel in a block held by groups: per vector of
// nPerVector outputs its lowest start (pGroupOf[nVectors + v]) and a row of 64 permute indices
// (32-bit lane 3j + c takes channel c of output j from the bytes 3 (start j - lowest) + c and 3
// more, the pair of taps 2p and 2p + 1 of a load 6p bytes past the lowest start) and, per pair of
// taps p, the 16-bit pairs of the weights' high halves in those lanes, then of their low halves;
// vectors of the same row share it. false when the block cannot be had.
bool
BuildLaneGroups(RESAMPLETAPS *pTaps, WORKBLOCK &groups)
{
    int32_t nTaps = pTaps->nTaps, nPairs = (nTaps + 1) / 2, n = LaneOutputs(pTaps);
    int32_t nVectors = (pTaps->nOut + n - 1) / n;
    int64_t nRowBytes = 64 + (int64_t)nPairs * 128;
    int64_t nIndexBytes = ((int64_t)nVectors * 2 * (int64_t)sizeof(int32_t) + 63) & ~(int64_t)63;
    if (!groups.Alloc(nIndexBytes + (int64_t)nVectors * nRowBytes))
        return false;
    int32_t *pRowOf = (int32_t *)groups.pMem, *pLowest = pRowOf + nVectors;
    BYTE *pRows = groups.pMem + nIndexBytes, *pOut = pRows;
    int32_t nRows = 0;
    for (int32_t v = 0; v < nVectors; v++)
    {
        int32_t o0 = v * n, nCount = pTaps->nOut - o0 < n ? pTaps->nOut - o0 : n, nHigh;
        LaneSpan(pTaps, o0, n, &pLowest[v], &nHigh);
        int8_t *pIndex = (int8_t *)pOut;
        int16_t *pWords = (int16_t *)(pOut + 64);
        for (int32_t j = 0; j < nCount; j++)
        {
            const int32_t *pW = pTaps->pWeights + (ptrdiff_t)(o0 + j) * nTaps;
            int32_t nAt = 3 * (pTaps->pStart[o0 + j] - pLowest[v]);
            for (int32_t c = 0; c < 3; c++)
            {
                int32_t nLane = 3 * j + c;
                pIndex[4 * nLane] = (int8_t)(nAt + c);
                pIndex[4 * nLane + 2] = (int8_t)(nAt + c + 3);
                for (int32_t k = 0; k < nTaps; k++)
                {
                    int16_t *pPair = pWords + (ptrdiff_t)(k / 2) * 64 + 2 * nLane + k % 2;
                    pPair[0] = (int16_t)(pW[k] >> SPLIT_BITS);
                    pPair[32] = (int16_t)(pW[k] & SPLIT_MASK);
                }
            }
        }
        pRowOf[v] = -1;
        for (int32_t q = nRows - 1; q >= 0 && q >= nRows - SAME_RECENT && pRowOf[v] < 0; q--)
            if (memcmp(pRows + q * nRowBytes, pOut, (size_t)nRowBytes) == 0)
                pRowOf[v] = q;
        if (pRowOf[v] >= 0)
            memset(pOut, 0, (size_t)nRowBytes);
        else
        {
            pRowOf[v] = nRows++;
            pOut += nRowBytes;
        }
    }
    pTaps->pGroups = (const int16_t *)pRows;
    pTaps->pGroupOf = pRowOf;
    pTaps->nGroups = nPairs;
    pTaps->nPerVector = n;
    pTaps->nGroupKernel = RESAMPLE_KERNEL_AVX512;
    return true;
}

// BuildResampleGroups: see geometry.h.
bool
BuildResampleGroups(RESAMPLETAPS *pTaps, int32_t nBytesPerPixel, WORKBLOCK &groups)
{
    int32_t nKernel =
        UseAvx512() && nBytesPerPixel == 3 ? RESAMPLE_KERNEL_AVX512 : RESAMPLE_KERNEL_AVX2;
    return BuildResampleGroupsFor(pTaps, nBytesPerPixel, nKernel, groups);
}

// BuildResampleGroupsFor: see geometry.h. For AVX2, at 24 bits a group is a 128-bit lane per
// pair of taps (two), holding each channel's pair of weights and a zero pair; at 8 bits eight
// taps' weights in order. Outputs of the same weights share their row of groups, so that at
// whole-factor scales the rows kernel reads the weights from the first level of cache.
bool
BuildResampleGroupsFor(RESAMPLETAPS *pTaps, int32_t nBytesPerPixel, int32_t nKernel,
                       WORKBLOCK &groups)
{
    if (nKernel == RESAMPLE_KERNEL_AVX512)
        return BuildLaneGroups(pTaps, groups);
    int32_t nTaps = pTaps->nTaps;
    int32_t nPer = nBytesPerPixel == 3 ? 4 : 8;    // taps a group
    int32_t nLanes = nBytesPerPixel == 3 ? 16 : 8; // 16-bit lanes a half
    int32_t nGroups = (nTaps + nPer - 1) / nPer;
    int64_t nRowBytes = (int64_t)nGroups * 2 * nLanes * 2;
    int64_t nIndexBytes = ((int64_t)pTaps->nOut * (int64_t)sizeof(int32_t) + 63) & ~(int64_t)63;
    if (!groups.Alloc(nIndexBytes + (int64_t)pTaps->nOut * nRowBytes))
        return false;
    int32_t *pRowOf = (int32_t *)groups.pMem;
    int16_t *pRows = (int16_t *)(groups.pMem + nIndexBytes), *pOut = pRows;
    int32_t nRows = 0;
    for (int32_t o = 0; o < pTaps->nOut; o++)
    {
        const int32_t *pW = pTaps->pWeights + (ptrdiff_t)o * nTaps;
        // An output with the weights of one of the last few rows laid out shares that row.
        pRowOf[o] = -1;
        for (int32_t q = o - 1; q >= 0 && q >= o - SAME_RECENT && pRowOf[o] < 0; q--)
            if (memcmp(pTaps->pWeights + (ptrdiff_t)q * nTaps, pW,
                       (size_t)nTaps * sizeof(int32_t)) == 0)
                pRowOf[o] = pRowOf[q];
        if (pRowOf[o] >= 0)
            continue;
        pRowOf[o] = nRows++;
        for (int32_t g = 0; g < nGroups; g++)
            for (int32_t nHalf = 0; nHalf < 2; nHalf++)
            {
                auto weight = [&](int32_t k) -> int16_t
                {
                    int32_t w = k < nTaps ? pW[k] : 0;
                    return (int16_t)(nHalf == 0 ? w >> SPLIT_BITS : w & SPLIT_MASK);
                };
                int32_t k0 = g * nPer;
                if (nBytesPerPixel == 3)
                    for (int32_t nLane = 0; nLane < 2; nLane++)
                    {
                        int16_t *pLane = pOut + 8 * nLane;
                        for (int32_t c = 0; c < 3; c++)
                        {
                            pLane[2 * c] = weight(k0 + 2 * nLane);
                            pLane[2 * c + 1] = weight(k0 + 2 * nLane + 1);
                        }
                        pLane[6] = pLane[7] = 0;
                    }
                else
                    for (int32_t k = 0; k < 8; k++)
                        pOut[k] = weight(k0 + k);
                pOut += nLanes;
            }
    }
    pTaps->pGroups = pRows;
    pTaps->pGroupOf = pRowOf;
    pTaps->nGroups = nGroups;
    pTaps->nPerVector = 1;
    pTaps->nGroupKernel = nKernel;
    return true;
}
