// LumoResample: separable convolution resampling of 1-, 4-, 8- and 24-bit images by five filters.
//
// Each direction has a table of taps (RESAMPLETAPS): for output sample o the filter is centred
// on source position c = (o + 0.5) x scale - 0.5 (scale = source / result size) and widened by
// the scale when shrinking; the weight of source sample i is f((i - c) / widening), and a tap
// outside the source counts for the edge sample (edge pixels replicated). The weights are
// normalised in double precision, rounded to 14-bit fixed point and corrected so that each
// output's weights sum to exactly 2^14; every sum is an integer, rounded and clamped to 8 bits, so
// the plain and vector kernels agree to the bit at any thread count.
//
// The rows pass runs first, into an intermediate image of the source rows that the columns pass
// reads (its results already 8-bit), then the columns pass into the result. A direction whose
// size does not change is copied instead of filtered. Palette images are expanded to 24 bits
// (grey 8-bit ones to their grey levels) row by row as the rows pass reads them.
//
// Index:
//   ResampleFilter, ResampleSupport, SinPi     the five filters
//   BuildResampleTaps                          one direction's table
//   HorizontalRow*, VerticalRow*               the two passes' row kernels, plain and AVX2
//   HorizontalRowWith, VerticalRowWith         each kernel on its own (tests, benchmarks)
//   ResampleWork, LumoResample                 the export

#include "geometry.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

#include <math.h>

namespace
{

// The rows pass: 22-bit weights, each split into a signed high and an unsigned 11-bit low half
// for the vector multiply-adds (255 x the weights' absolute sum stays below 2^31 for every
// filter). The columns pass reads rows that are already 8-bit: 14-bit weights suffice there.
const int32_t SPLIT_BITS = 11;
const int32_t SPLIT_MASK = (1 << SPLIT_BITS) - 1;
const int32_t COLUMN_BITS = 22;
const int32_t ROW_BITS = 14;
// Bytes past a row that the vector row kernels may read (never use) with their whole loads.
const int32_t ROW_SLACK = 64;

// ClampByte: an integer sum of weight x sample products of nBits-bit weights, rounded, as a byte.
inline BYTE
ClampByte(int32_t nSum, int32_t nBits)
{
    int32_t v = (nSum + (1 << (nBits - 1))) >> nBits;
    return (BYTE)(v < 0 ? 0 : v > 255 ? 255 : v);
}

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

// BuildTaps: the table of nOut outputs from nIn source samples of shape into *pTaps, its arrays
// in blocks of the caller's WORKBLOCKs. false when a block cannot be had.
//
// Each output's weights are folded onto the source samples [0, nIn) (a tap past an edge counts
// for the edge sample), their zero ends dropped; nTaps is the longest such window, and every
// output's window is that long, moved left where it would pass the last sample, so it always lies
// inside the source. The weights are normalised in double precision, rounded to nBits-bit fixed
// point and the largest corrected so that their sum is exactly 2^nBits.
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
    for (int32_t o = 0; o < nOut; o++)
    {
        double c = ((double)o + 0.5) * dScale - 0.5;
        int64_t nLow = (int64_t)floor(c - dSupport) - 1, nHigh = (int64_t)ceil(c + dSupport) + 1;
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
    for (int32_t o = 0; o < nOut; o++)
    {
        double c = ((double)o + 0.5) * dScale - 0.5;
        int64_t nLow = (int64_t)floor(c - dSupport) - 1, nHigh = (int64_t)ceil(c + dSupport) + 1;
        int32_t nStart = pStart[o] < nIn - nTaps ? pStart[o] : nIn - nTaps;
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
        int32_t *pOut = pWeights + (ptrdiff_t)o * nTaps;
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
    pTaps->nGroups = 0;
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

namespace
{

// HorizontalRowPlain: outputs [nFrom, nTo) of one row from the source row pSrc (samples of
// nBytesPerPixel bytes), one output pixel at a time.
void
HorizontalRowPlain(const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel, const BYTE *pSrc, BYTE *pDst,
                   int32_t nFrom, int32_t nTo)
{
    int32_t nTaps = pTaps->nTaps, nBits = pTaps->nBits;
    for (int32_t x = nFrom; x < nTo; x++)
    {
        const int32_t *pW = pTaps->pWeights + (ptrdiff_t)x * nTaps;
        const BYTE *p = pSrc + (ptrdiff_t)pTaps->pStart[x] * nBytesPerPixel;
        if (nBytesPerPixel == 3)
        {
            int32_t b = 0, g = 0, r = 0;
            for (int32_t k = 0; k < nTaps; k++)
            {
                b += pW[k] * p[3 * k];
                g += pW[k] * p[3 * k + 1];
                r += pW[k] * p[3 * k + 2];
            }
            pDst[3 * x] = ClampByte(b, nBits);
            pDst[3 * x + 1] = ClampByte(g, nBits);
            pDst[3 * x + 2] = ClampByte(r, nBits);
        }
        else
        {
            int32_t s = 0;
            for (int32_t k = 0; k < nTaps; k++)
                s += pW[k] * p[k];
            pDst[x] = ClampByte(s, nBits);
        }
    }
}

// VerticalRowPlain: bytes [nFrom, nTo) of one output row from the nTaps rows pRow0 + k x nStep.
void
VerticalRowPlain(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0,
                 ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    for (int32_t j = nFrom; j < nTo; j++)
    {
        int32_t s = 0;
        const BYTE *p = pRow0 + j;
        for (int32_t k = 0; k < nTaps; k++, p += nStep)
            s += pW[k] * *p;
        pDst[j] = ClampByte(s, nBits);
    }
}

#if LUMO_CPU_X86
// JoinSplitSums: the sum of a weight x sample products from the sums of their high and low
// halves' products, rounded and shifted to bytes as ClampByte does, in each 32-bit lane.
__attribute__((target("avx2"))) inline __m128i
JoinSplitSums(__m128i hi, __m128i lo, int32_t nBits)
{
    __m128i s = _mm_add_epi32(_mm_slli_epi32(hi, SPLIT_BITS), lo);
    s = _mm_add_epi32(s, _mm_set1_epi32(1 << (nBits - 1)));
    return _mm_sra_epi32(s, _mm_cvtsi32_si128(nBits));
}

// SplitWeightPair: the weights w0 and w1 (of more than 15 bits) as 16-bit pairs of their high
// halves (w >> SPLIT_BITS) in *pHi and of their SPLIT_BITS low halves in *pLo, in every lane.
__attribute__((target("avx2"), always_inline)) inline void
SplitWeightPair(int32_t w0, int32_t w1, __m256i *pHi, __m256i *pLo)
{
    *pHi = _mm256_set1_epi32(
        (int32_t)(((uint32_t)(uint16_t)(w1 >> SPLIT_BITS) << 16) | (uint16_t)(w0 >> SPLIT_BITS)));
    *pLo = _mm256_set1_epi32(
        (int32_t)(((uint32_t)(w1 & SPLIT_MASK) << 16) | (uint32_t)(w0 & SPLIT_MASK)));
}

// StoreSums16: 16 bytes at pDst from the 32-bit sums of the unpacked low (lo) and high (hi)
// 16-bit halves, already shifted, saturated to bytes in order.
__attribute__((target("avx2"), always_inline)) inline void
StoreSums16(__m256i lo, __m256i hi, BYTE *pDst)
{
    __m256i v = _mm256_packs_epi32(lo, hi); // samples 0-7 | 8-15 in order
    v = _mm256_packus_epi16(v, v);
    v = _mm256_permute4x64_epi64(v, 0x08);
    _mm_storeu_si128((__m128i *)pDst, _mm256_castsi256_si128(v));
}

// StoreSplitSums16: StoreSums16 of the sums joined from their high-half (hiLo, hiHi) and
// low-half (loLo, loHi) products, rounded by kRound and shifted by kShift.
__attribute__((target("avx2"), always_inline)) inline void
StoreSplitSums16(__m256i hiLo, __m256i hiHi, __m256i loLo, __m256i loHi, __m256i kRound,
                 __m128i kShift, BYTE *pDst)
{
    __m256i lo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hiLo, SPLIT_BITS), loLo), kRound);
    __m256i hi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hiHi, SPLIT_BITS), loHi), kRound);
    StoreSums16(_mm256_sra_epi32(lo, kShift), _mm256_sra_epi32(hi, kShift), pDst);
}

// HorizontalRow24Avx2: the 24-bit rows pass, four taps a step: the 16 bytes from the step's first
// tap go to both lanes, the low lane takes taps 0 and 1 and the high lane taps 2 and 3 as 16-bit
// pairs of each channel, multiplied by the pairs of the weights' high and low halves of pGroups
// (zero past the window) and added. Reads up to ROW_SLACK bytes past the last window.
__attribute__((target("avx2"))) void
HorizontalRow24Avx2(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                    int32_t nTo)
{
    const __m256i kPairs =
        _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1, 6, -1, 9, -1, 7,
                         -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    int32_t nGroups = pTaps->nGroups;
    for (int32_t x = nFrom; x < nTo; x++)
    {
        const __m256i *pW = (const __m256i *)pTaps->pGroups + (ptrdiff_t)x * nGroups * 2;
        const BYTE *p = pSrc + 3 * (ptrdiff_t)pTaps->pStart[x];
        __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
        for (int32_t g = 0; g < nGroups; g++)
        {
            __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(p + 12 * g)));
            v = _mm256_shuffle_epi8(v, kPairs);
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(v, _mm256_loadu_si256(pW + 2 * g)));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(v, _mm256_loadu_si256(pW + 2 * g + 1)));
        }
        __m128i s = JoinSplitSums(
            _mm_add_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)),
            _mm_add_epi32(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
            pTaps->nBits);
        s = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        uint32_t nPixel = (uint32_t)_mm_cvtsi128_si32(s);
        pDst[3 * x] = (BYTE)nPixel;
        pDst[3 * x + 1] = (BYTE)(nPixel >> 8);
        pDst[3 * x + 2] = (BYTE)(nPixel >> 16);
    }
}

// HorizontalRow8Avx2: the 8-bit rows pass, eight taps a step in 16-bit lanes against the high and
// low halves of the weights of pGroups (eight a step, zero past the window), the lanes added at
// the end.
__attribute__((target("avx2"))) void
HorizontalRow8Avx2(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                   int32_t nTo)
{
    int32_t nGroups = pTaps->nGroups;
    for (int32_t x = nFrom; x < nTo; x++)
    {
        const __m128i *pW = (const __m128i *)pTaps->pGroups + (ptrdiff_t)x * nGroups * 2;
        const BYTE *p = pSrc + (ptrdiff_t)pTaps->pStart[x];
        __m128i hi = _mm_setzero_si128(), lo = _mm_setzero_si128();
        for (int32_t g = 0; g < nGroups; g++)
        {
            __m128i v = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(p + 8 * g)));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(v, _mm_loadu_si128(pW + 2 * g)));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(v, _mm_loadu_si128(pW + 2 * g + 1)));
        }
        hi = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, 0x4E));
        hi = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, 0xB1));
        lo = _mm_add_epi32(lo, _mm_shuffle_epi32(lo, 0x4E));
        lo = _mm_add_epi32(lo, _mm_shuffle_epi32(lo, 0xB1));
        int32_t v = _mm_cvtsi128_si32(JoinSplitSums(hi, lo, pTaps->nBits));
        pDst[x] = (BYTE)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// VerticalRowAvx2: the columns pass over bytes [nFrom, nTo), 16 bytes a step: each pair of rows
// interleaved as 16-bit pairs and multiplied by the pair of their weights; the last bytes by the
// plain kernel.
__attribute__((target("avx2"))) void
VerticalRowAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0, ptrdiff_t nStep,
                BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    const __m256i kRound = _mm256_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t j = nFrom;
    for (; j + 16 <= nTo; j += 16)
    {
        __m256i lo = kRound, hi = kRound;
        int32_t k = 0;
        const BYTE *p = pRow0 + j;
        for (; k + 1 < nTaps; k += 2, p += 2 * nStep)
        {
            __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
            __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + nStep)));
            __m256i w = _mm256_set1_epi32(
                (int32_t)(((uint32_t)(uint16_t)pW[k + 1] << 16) | (uint16_t)pW[k]));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
        }
        if (k < nTaps)
        {
            __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
            __m256i z = _mm256_setzero_si256();
            __m256i w = _mm256_set1_epi32((int32_t)(uint16_t)pW[k]);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, z), w));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, z), w));
        }
        StoreSums16(_mm256_sra_epi32(lo, kShift), _mm256_sra_epi32(hi, kShift), pDst + j);
    }
    VerticalRowPlain(pW, nTaps, nBits, pRow0, nStep, pDst, j, nTo);
}

// IsSymmetric: whether the nTaps weights read the same both ways.
inline bool
IsSymmetric(const int32_t *pW, int32_t nTaps)
{
    for (int32_t k = 0; k < nTaps / 2; k++)
        if (pW[k] != pW[nTaps - 1 - k])
            return false;
    return true;
}

// SymmetricTerm: term t of a symmetric sum over 16 bytes from p (rows or samples nStep apart):
// for t below nTaps / 2 the sum of the samples of taps t and nTaps - 1 - t in 16-bit lanes (they
// share a weight), then the centre tap of an odd count; zero past the terms.
__attribute__((target("avx2"))) inline __m256i
SymmetricTerm(const BYTE *p, ptrdiff_t nStep, int32_t nTaps, int32_t t)
{
    int32_t nPairs = nTaps / 2;
    if (t < nPairs)
        return _mm256_add_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + t * nStep))),
            _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + (nTaps - 1 - t) * nStep))));
    if (t == nPairs && (nTaps & 1))
        return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + t * nStep)));
    return _mm256_setzero_si256();
}

// SymmetricSumAvx2: bytes [nFrom, nTo) of the sum over k of pW[k] x pSrc[j + k x nStep] for
// symmetric weights: each pair of taps that share a weight is added first (at most 510 in a
// 16-bit lane) and multiplied once, the terms two at a time; weights of more than 15 bits are
// split into high and low halves as SpanRowSplitAvx2 does (bSplit). The same integer sums as the
// plain kernel, with half the multiplies. The last bytes by the plain kernel.
//
// SymmetricSumBody is its body: for a tap count N (0: nTapsAny) and bSplit fixed at compile time
// the terms' loop unrolls and its weights are hoisted out of the loop over bytes.
template <int32_t N, bool bSplit>
__attribute__((target("avx2"), always_inline)) inline void
SymmetricSumBody(const int32_t *pW, int32_t nTapsAny, int32_t nBits, const BYTE *pSrc,
                 ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    const int32_t nTaps = N ? N : nTapsAny;
    const __m256i kRound = _mm256_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t nTerms = nTaps / 2 + (nTaps & 1);
    int32_t j = nFrom;
    for (; j + 16 <= nTo; j += 16)
    {
        __m256i hiLo = _mm256_setzero_si256(), hiHi = hiLo, loLo = hiLo, loHi = hiLo;
        const BYTE *p = pSrc + j;
        for (int32_t t = 0; t < nTerms; t += 2)
        {
            __m256i a = SymmetricTerm(p, nStep, nTaps, t),
                    b = SymmetricTerm(p, nStep, nTaps, t + 1);
            int32_t w0 = pW[t], w1 = t + 1 < nTerms ? pW[t + 1] : 0;
            __m256i vLo = _mm256_unpacklo_epi16(a, b), vHi = _mm256_unpackhi_epi16(a, b);
            if (bSplit)
            {
                __m256i wHi, wLo;
                SplitWeightPair(w0, w1, &wHi, &wLo);
                hiLo = _mm256_add_epi32(hiLo, _mm256_madd_epi16(vLo, wHi));
                hiHi = _mm256_add_epi32(hiHi, _mm256_madd_epi16(vHi, wHi));
                loLo = _mm256_add_epi32(loLo, _mm256_madd_epi16(vLo, wLo));
                loHi = _mm256_add_epi32(loHi, _mm256_madd_epi16(vHi, wLo));
            }
            else
            {
                __m256i w =
                    _mm256_set1_epi32((int32_t)(((uint32_t)(uint16_t)w1 << 16) | (uint16_t)w0));
                loLo = _mm256_add_epi32(loLo, _mm256_madd_epi16(vLo, w));
                loHi = _mm256_add_epi32(loHi, _mm256_madd_epi16(vHi, w));
            }
        }
        StoreSplitSums16(hiLo, hiHi, loLo, loHi, kRound, kShift, pDst + j);
    }
    VerticalRowPlain(pW, nTaps, nBits, pSrc, nStep, pDst, j, nTo);
}

// SymmetricSumAvx2: see SymmetricSumBody; the blur's usual tap counts by their own instances.
__attribute__((target("avx2"))) void
SymmetricSumAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, bool bSplit, const BYTE *pSrc,
                 ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
#define LUMO_SYMMETRIC_CASE(n)                                                                     \
    case n:                                                                                        \
        if (bSplit)                                                                                \
            SymmetricSumBody<n, true>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);            \
        else                                                                                       \
            SymmetricSumBody<n, false>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);           \
        return;
    switch (nTaps)
    {
        LUMO_SYMMETRIC_CASE(3)
        LUMO_SYMMETRIC_CASE(5)
        LUMO_SYMMETRIC_CASE(7)
        LUMO_SYMMETRIC_CASE(9)
        LUMO_SYMMETRIC_CASE(11)
        LUMO_SYMMETRIC_CASE(13)
        LUMO_SYMMETRIC_CASE(15)
        LUMO_SYMMETRIC_CASE(17)
        LUMO_SYMMETRIC_CASE(19)
        LUMO_SYMMETRIC_CASE(21)
        LUMO_SYMMETRIC_CASE(25)
    default:
        if (bSplit)
            SymmetricSumBody<0, true>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);
        else
            SymmetricSumBody<0, false>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);
    }
#undef LUMO_SYMMETRIC_CASE
}

// SpanRowSplitAvx2: nBytes output bytes, byte j the sum over k of pW[k] x pSrc[j + k x nStep]
// rounded to a byte, for weights of more than 15 bits: each split into its high half (w >> 11)
// and its 11-bit low half, whose products are summed apart and joined; 16 bytes a step, the last
// bytes by the plain kernel. The rows pass of a filter whose windows slide one sample an output
// with the same weights (a blur's inner outputs), nStep the bytes of a sample.
__attribute__((target("avx2"))) void
SpanRowSplitAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pSrc, ptrdiff_t nStep,
                 BYTE *pDst, int32_t nBytes)
{
    const __m256i kRound = _mm256_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t j = 0;
    for (; j + 16 <= nBytes; j += 16)
    {
        __m256i hiLo = _mm256_setzero_si256(), hiHi = hiLo, loLo = hiLo, loHi = hiLo;
        const BYTE *p = pSrc + j;
        for (int32_t k = 0; k < nTaps; k += 2, p += 2 * nStep)
        {
            __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
            __m256i b = k + 1 < nTaps
                            ? _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + nStep)))
                            : _mm256_setzero_si256();
            int32_t w0 = pW[k], w1 = k + 1 < nTaps ? pW[k + 1] : 0;
            __m256i wHi, wLo;
            SplitWeightPair(w0, w1, &wHi, &wLo);
            __m256i vLo = _mm256_unpacklo_epi16(a, b), vHi = _mm256_unpackhi_epi16(a, b);
            hiLo = _mm256_add_epi32(hiLo, _mm256_madd_epi16(vLo, wHi));
            hiHi = _mm256_add_epi32(hiHi, _mm256_madd_epi16(vHi, wHi));
            loLo = _mm256_add_epi32(loLo, _mm256_madd_epi16(vLo, wLo));
            loHi = _mm256_add_epi32(loHi, _mm256_madd_epi16(vHi, wLo));
        }
        StoreSplitSums16(hiLo, hiHi, loLo, loHi, kRound, kShift, pDst + j);
    }
    VerticalRowPlain(pW, nTaps, nBits, pSrc, nStep, pDst, j, nBytes);
}
#endif

// UseAvx2: whether the resampling's AVX2 kernels run.
bool
UseAvx2()
{
#if LUMO_CPU_X86
    return CpuHasAvx2();
#else
    return false;
#endif
}

} // namespace

// BuildResampleGroups: the weights of pTaps laid out for the AVX2 rows kernel of nBytesPerPixel
// in a block held by groups: per output and group of taps (4 at 24 bits, 8 at 8 bits) the 16-bit
// high halves of the weights in the kernel's lanes, then their low halves. false when the block
// cannot be had.
bool
BuildResampleGroups(RESAMPLETAPS *pTaps, int32_t nBytesPerPixel, WORKBLOCK &groups)
{
    int32_t nTaps = pTaps->nTaps;
    int32_t nPer = nBytesPerPixel == 3 ? 4 : 8;    // taps a group
    int32_t nLanes = nBytesPerPixel == 3 ? 16 : 8; // 16-bit lanes a half
    int32_t nGroups = (nTaps + nPer - 1) / nPer;
    if (!groups.Alloc((int64_t)pTaps->nOut * nGroups * 2 * nLanes * 2))
        return false;
    int16_t *pOut = (int16_t *)groups.pMem;
    for (int32_t o = 0; o < pTaps->nOut; o++)
    {
        const int32_t *pW = pTaps->pWeights + (ptrdiff_t)o * nTaps;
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
    pTaps->pGroups = (const int16_t *)groups.pMem;
    pTaps->nGroups = nGroups;
    return true;
}

namespace
{

// HorizontalRange: outputs [nFrom, nTo) of the rows pass of one row by kernel nKernel (the AVX2
// kernel when it is chosen and the taps have its groups, else the plain one).
void
HorizontalRange(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel,
                const BYTE *pSrc, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
#if LUMO_CPU_X86
    if (nKernel == RESAMPLE_KERNEL_AVX2 && pTaps->pGroups)
    {
        if (nBytesPerPixel == 3)
            HorizontalRow24Avx2(pTaps, pSrc, pDst, nFrom, nTo);
        else
            HorizontalRow8Avx2(pTaps, pSrc, pDst, nFrom, nTo);
        return;
    }
#endif
    (void)nKernel;
    HorizontalRowPlain(pTaps, nBytesPerPixel, pSrc, pDst, nFrom, nTo);
}

} // namespace

// HorizontalRowWith: the rows pass of one row by kernel nKernel (RESAMPLE_KERNEL_PLAIN or
// RESAMPLE_KERNEL_AVX2); false, writing nothing, when that kernel cannot run or the taps have no
// groups for it.
bool
HorizontalRowWith(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel,
                  const BYTE *pSrc, BYTE *pDst)
{
    if (nKernel == RESAMPLE_KERNEL_PLAIN)
    {
        HorizontalRowPlain(pTaps, nBytesPerPixel, pSrc, pDst, 0, pTaps->nOut);
        return true;
    }
#if LUMO_CPU_X86
    if (nKernel == RESAMPLE_KERNEL_AVX2 && UseAvx2() && pTaps->pGroups)
    {
        if (nBytesPerPixel == 3)
            HorizontalRow24Avx2(pTaps, pSrc, pDst, 0, pTaps->nOut);
        else
            HorizontalRow8Avx2(pTaps, pSrc, pDst, 0, pTaps->nOut);
        return true;
    }
#endif
    return false;
}

// VerticalRowWith: the columns pass of output y over nBytes bytes by kernel nKernel, source
// sample i of the taps in row pRows + i x nStep; false when that kernel cannot run.
bool
VerticalRowWith(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t y, const BYTE *pRows,
                ptrdiff_t nStep, BYTE *pDst, int32_t nBytes)
{
    const int32_t *pW = pTaps->pWeights + (ptrdiff_t)y * pTaps->nTaps;
    const BYTE *pRow0 = pRows + (ptrdiff_t)pTaps->pStart[y] * nStep;
    if (nKernel == RESAMPLE_KERNEL_PLAIN)
    {
        VerticalRowPlain(pW, pTaps->nTaps, pTaps->nBits, pRow0, nStep, pDst, 0, nBytes);
        return true;
    }
#if LUMO_CPU_X86
    // Its 16-bit weight pairs hold weights of at most 15 bits.
    if (nKernel == RESAMPLE_KERNEL_AVX2 && UseAvx2() && pTaps->nBits <= ROW_BITS)
    {
        if (IsSymmetric(pW, pTaps->nTaps))
            SymmetricSumAvx2(pW, pTaps->nTaps, pTaps->nBits, false, pRow0, nStep, pDst, 0, nBytes);
        else
            VerticalRowAvx2(pW, pTaps->nTaps, pTaps->nBits, pRow0, nStep, pDst, 0, nBytes);
        return true;
    }
#endif
    return false;
}

namespace
{

// RESAMPLEJOB: what the bands of one call share.
struct RESAMPLEJOB
{
    const DIBVIEW *pSrc;
    int32_t nBytesPerPixel; // of the result: 3, or 1 for grey
    bool bExpand;           // source rows are expanded (palette) before the rows pass
    BYTE aLevels[256][3];   // the colour (or grey level) of each index, for expansion
    RESAMPLETAPS columns;   // the rows pass: one output per result column
    RESAMPLETAPS rows;      // the columns pass: one output per result row
    bool bColumns, bRows;   // whether each direction is filtered
    // Outputs [nSlideFrom, nSlideTo) of the rows pass whose windows start nTaps / 2 before them
    // with the same weights: one sliding sum of the row (the blur's inner outputs).
    int32_t nSlideFrom, nSlideTo;
    int32_t nKernel;
    BYTE *pScratch;        // one expanded row (with slack) per thread
    int64_t nScratchBytes; // of each
    const BYTE *pMid;      // rows the columns pass reads: source row i at pMid + i x nMidStep
    ptrdiff_t nMidStep;
    BYTE *pMidRows; // the intermediate rows [nMidFirst, nMidLast], when there are any
    int32_t nMidFirst;
    BYTE *pDst; // result memory row 0
    int32_t nDstStride;
    int32_t nDstRowBytes; // bytes of a result row that hold pixels
    // nullptr, or what is done to each result row y once both passes have made it.
    void (*pfnFinish)(const void *pContext, int32_t y, BYTE *pRow);
    const void *pFinishContext;
};

// SourceRow: memory row r of the source as the rows pass reads it: expanded into the slot's
// scratch for palette images and for the rows less than ROW_SLACK bytes from the end of the block
// (so that whole loads past their pixels stay inside memory of the call), else the source row
// itself.
const BYTE *
SourceRow(const RESAMPLEJOB *pJob, int32_t r, int32_t nSlot)
{
    const DIBVIEW *pSrc = pJob->pSrc;
    const BYTE *pRow = pSrc->pBits + (ptrdiff_t)r * pSrc->nStride;
    int64_t nAfter =
        (int64_t)(pSrc->nHeight - r) * pSrc->nStride - (int64_t)pSrc->nWidth * pJob->nBytesPerPixel;
    if (!pJob->bExpand && nAfter >= ROW_SLACK)
        return pRow;
    BYTE *pOut = pJob->pScratch + (ptrdiff_t)nSlot * pJob->nScratchBytes;
    int32_t w = pSrc->nWidth;
    if (!pJob->bExpand)
        memcpy(pOut, pRow, (size_t)w * (size_t)pJob->nBytesPerPixel);
    else if (pJob->nBytesPerPixel == 1)
        for (int32_t x = 0; x < w; x++)
            pOut[x] = pJob->aLevels[pRow[x]][0];
    else
        for (int32_t x = 0; x < w; x++)
            memcpy(pOut + 3 * x, pJob->aLevels[GetIndex(pRow, x, pSrc->nBitCount)], 3);
    return pOut;
}

// RowsPass: the rows pass of source row r into pOut (a result-width row).
void
RowsPass(const RESAMPLEJOB *pJob, int32_t r, int32_t nSlot, BYTE *pOut)
{
    const BYTE *pRow = SourceRow(pJob, r, nSlot);
    if (!pJob->bColumns)
        memcpy(pOut, pRow, (size_t)pJob->nDstRowBytes);
    else if (pJob->nSlideTo <= pJob->nSlideFrom)
        HorizontalRowWith(pJob->nKernel, &pJob->columns, pJob->nBytesPerPixel, pRow, pOut);
    else
    {
        const RESAMPLETAPS *pTaps = &pJob->columns;
        int32_t nBpp = pJob->nBytesPerPixel, nFrom = pJob->nSlideFrom, nTo = pJob->nSlideTo;
        HorizontalRange(pJob->nKernel, pTaps, nBpp, pRow, pOut, 0, nFrom);
        HorizontalRange(pJob->nKernel, pTaps, nBpp, pRow, pOut, nTo, pTaps->nOut);
        const int32_t *pW = pTaps->pWeights + (ptrdiff_t)nFrom * pTaps->nTaps;
        const BYTE *pSrc = pRow + (ptrdiff_t)pTaps->pStart[nFrom] * nBpp;
        BYTE *pDst = pOut + (ptrdiff_t)nFrom * nBpp;
        int32_t nBytes = (nTo - nFrom) * nBpp;
#if LUMO_CPU_X86
        if (pJob->nKernel == RESAMPLE_KERNEL_AVX2 && IsSymmetric(pW, pTaps->nTaps))
            SymmetricSumAvx2(pW, pTaps->nTaps, pTaps->nBits, true, pSrc, nBpp, pDst, 0, nBytes);
        else if (pJob->nKernel == RESAMPLE_KERNEL_AVX2)
            SpanRowSplitAvx2(pW, pTaps->nTaps, pTaps->nBits, pSrc, nBpp, pDst, nBytes);
        else
#endif
            VerticalRowPlain(pW, pTaps->nTaps, pTaps->nBits, pSrc, nBpp, pDst, 0, nBytes);
    }
}

// SlidingOutputs: the outputs [*pFrom, *pTo) of taps whose windows start nTaps / 2 before them
// with the weights of the first of them (an empty range when there are none).
void
SlidingOutputs(const RESAMPLETAPS *pTaps, int32_t *pFrom, int32_t *pTo)
{
    int32_t nHalf = pTaps->nTaps / 2, nFrom = 0;
    *pFrom = *pTo = 0;
    while (nFrom < pTaps->nOut && pTaps->pStart[nFrom] != nFrom - nHalf)
        nFrom++;
    size_t nRowBytes = (size_t)pTaps->nTaps * sizeof(int32_t);
    const int32_t *pFirst = pTaps->pWeights + (ptrdiff_t)nFrom * pTaps->nTaps;
    int32_t nTo = nFrom;
    while (nTo < pTaps->nOut && pTaps->pStart[nTo] == nTo - nHalf &&
           memcmp(pTaps->pWeights + (ptrdiff_t)nTo * pTaps->nTaps, pFirst, nRowBytes) == 0)
        nTo++;
    *pFrom = nFrom;
    *pTo = nTo;
}

// ZeroPadding: the padding bytes of result row y.
inline void
ZeroPadding(const RESAMPLEJOB *pJob, int32_t y)
{
    BYTE *pRow = pJob->pDst + (ptrdiff_t)y * pJob->nDstStride;
    memset(pRow + pJob->nDstRowBytes, 0, (size_t)(pJob->nDstStride - pJob->nDstRowBytes));
}

// AcceptResample: the depths with kernels, and a result of W x H that a block can hold (refused
// before the dialog opens).
FRAMESTATUS
AcceptResample(const DIBVIEW &src, int32_t W, int32_t H)
{
    if (src.nBitCount != 1 && src.nBitCount != 4 && src.nBitCount != 8 && src.nBitCount != 24)
        return FRAME_DEPTH;
    int32_t nBpp = src.nBitCount == 8 && IsGrayImage(src.pBlock) ? 1 : 3;
    int64_t nDstStride = DibStride64(nBpp * 8, W);
    if ((int64_t)W * nBpp > DIB_MAX_BYTES / 2 ||
        nDstStride > (DIB_MAX_BYTES - DIB_HEADER_BYTES - 1024) / H)
        return FRAME_ARGUMENT;
    return FRAME_OK;
}

// RunSeparable: both passes of job (its taps, source, result and kind filled in) for a W x H
// result: the rows pass into an intermediate image in mid (or straight into the result when the
// columns pass does not run), then the columns pass, each result row finished and its padding
// cleared. Reports (100 x unit) / units over the rows of both passes; FRAME_OK, FRAME_MEMORY or
// FRAME_CANCELLED.
FRAMESTATUS
RunSeparable(RESAMPLEJOB &job, int32_t W, int32_t H, WORKBLOCK &scratch, WORKBLOCK &mid)
{
    (void)W;
    // The rows pass makes the rows that the columns pass reads: into the intermediate image when
    // the columns are filtered, straight into the result when they are not. Without a rows pass
    // to make (no expansion, no filtering of columns), the columns pass reads the source.
    bool bRowsPass = job.bColumns || job.bExpand || !job.bRows;
    int32_t nMidFirst = 0, nMidRows = job.pSrc->nHeight;
    if (job.bRows)
    {
        nMidFirst = job.rows.pStart[0];
        nMidRows = job.rows.pStart[H - 1] + job.rows.nTaps - nMidFirst;
    }
    int64_t nRowCost = (int64_t)job.nDstRowBytes * (job.bColumns ? job.columns.nTaps : 1);
    int32_t nThreads = PlanLoopThreads(nMidRows, 1, nRowCost * nMidRows);
    int32_t nThreadsRows =
        job.bRows ? PlanLoopThreads(H, 1, (int64_t)job.nDstRowBytes * job.rows.nTaps * H) : 1;
    int32_t nSlots = nThreads > nThreadsRows ? nThreads : nThreadsRows;
    job.nScratchBytes =
        (((int64_t)job.pSrc->nWidth * job.nBytesPerPixel + ROW_SLACK) + 63) & ~(int64_t)63;
    if (!scratch.AllocRaw(job.nScratchBytes * nSlots))
        return FRAME_MEMORY;
    job.pScratch = scratch.pMem;
    if (job.bRows && bRowsPass)
    {
        job.nMidStep = (ptrdiff_t)((job.nDstRowBytes + 63) & ~63);
        if (!mid.AllocRaw((int64_t)job.nMidStep * nMidRows + ROW_SLACK))
            return FRAME_MEMORY;
        job.pMidRows = mid.pMem;
        job.nMidFirst = nMidFirst;
        job.pMid = mid.pMem - (ptrdiff_t)nMidFirst * job.nMidStep;
    }
    else if (job.bRows)
    {
        job.pMid = job.pSrc->pBits;
        job.nMidStep = job.pSrc->nStride;
    }

    int64_t nUnits = (bRowsPass ? nMidRows : 0) + (job.bRows ? H : 0);
    if (bRowsPass && ForEachBand(
                         nMidRows, 1, nThreads,
                         [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
                         {
                             for (int32_t i = nBegin; i < nEnd; i++)
                             {
                                 int32_t r = nMidFirst + i;
                                 if (job.bRows)
                                     RowsPass(&job, r, nSlot,
                                              job.pMidRows + (ptrdiff_t)i * job.nMidStep);
                                 else
                                 {
                                     BYTE *pRow = job.pDst + (ptrdiff_t)r * job.nDstStride;
                                     RowsPass(&job, r, nSlot, pRow);
                                     if (job.pfnFinish)
                                         job.pfnFinish(job.pFinishContext, r, pRow);
                                     ZeroPadding(&job, r);
                                 }
                             }
                             return true;
                         },
                         [nUnits](int32_t i) { return ProgressPercent(i, nUnits); }) != LOOP_DONE)
        return FRAME_CANCELLED;
    int64_t nBase = bRowsPass ? nMidRows : 0;
    if (job.bRows &&
        ForEachBand(
            H, 1, nThreadsRows,
            [&](int32_t nBegin, int32_t nEnd, int32_t)
            {
                for (int32_t y = nBegin; y < nEnd; y++)
                {
                    BYTE *pRow = job.pDst + (ptrdiff_t)y * job.nDstStride;
                    VerticalRowWith(job.nKernel, &job.rows, y, job.pMid, job.nMidStep, pRow,
                                    job.nDstRowBytes);
                    if (job.pfnFinish)
                        job.pfnFinish(job.pFinishContext, y, pRow);
                    ZeroPadding(&job, y);
                }
                return true;
            },
            [nUnits, nBase](int32_t i) { return ProgressPercent(nBase + i, nUnits); }) != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);
    return FRAME_OK;
}

// ResampleWork: the locked image src resampled to W x H by nFilter in a new block, unlocked, in
// *phResult. FRAME_OK when complete; src is never written and no work block survives.
FRAMESTATUS
ResampleWork(const DIBVIEW &src, int32_t W, int32_t H, int32_t nFilter, HGLOBAL *phResult)
{
    RESAMPLEJOB job = {};
    WORKBLOCK result, columnStarts, columnWeights, rowStarts, rowWeights, fold, groups, scratch,
        mid;
    bool bGrey = src.nBitCount == 8 && IsGrayImage(src.pBlock);
    int32_t nBpp = bGrey ? 1 : 3;
    int32_t nTableBytes = bGrey ? 256 * 4 : 0;
    int64_t nDstStride = DibStride64(nBpp * 8, W);
    int64_t nImageBytes = nDstStride * H;
    int32_t nHeaderBytes = DIB_HEADER_BYTES + nTableBytes;
    if (!result.AllocRaw(nHeaderBytes + nImageBytes))
        return FRAME_MEMORY;

    job.pSrc = &src;
    job.nBytesPerPixel = nBpp;
    job.bExpand = src.nBitCount != 24 && !(bGrey && IsGreyRampImage(src));
    RGBQUAD aTable[256];
    LoadColorTable(&src, aTable);
    for (int32_t i = 0; i < 256; i++)
    {
        job.aLevels[i][0] = aTable[i].rgbBlue;
        job.aLevels[i][1] = aTable[i].rgbGreen;
        job.aLevels[i][2] = aTable[i].rgbRed;
    }
    job.bColumns = W != src.nWidth;
    job.bRows = H != src.nHeight;
    job.nKernel = UseAvx2() ? RESAMPLE_KERNEL_AVX2 : RESAMPLE_KERNEL_PLAIN;
    if (job.bColumns &&
        (!BuildResampleTaps(src.nWidth, W, nFilter, COLUMN_BITS, &job.columns, columnStarts,
                            columnWeights, fold) ||
         (job.nKernel == RESAMPLE_KERNEL_AVX2 && !BuildResampleGroups(&job.columns, nBpp, groups))))
        return FRAME_MEMORY;
    if (job.bRows && !BuildResampleTaps(src.nHeight, H, nFilter, ROW_BITS, &job.rows, rowStarts,
                                        rowWeights, fold))
        return FRAME_MEMORY;
    fold.Free();
    job.pDst = result.pMem + nHeaderBytes;
    job.nDstStride = (int32_t)nDstStride;
    job.pSrc = &src;
    job.nDstRowBytes = W * nBpp;

    FRAMESTATUS nStatus = RunSeparable(job, W, H, scratch, mid);
    if (nStatus != FRAME_OK)
        return nStatus;

    // The header: the caller's, with the new size and depth; a grey ramp after it for grey.
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)result.pMem;
    memcpy(pbi, src.pHeader, DIB_HEADER_BYTES);
    pbi->biWidth = W;
    pbi->biHeight = H;
    pbi->biBitCount = (WORD)(nBpp * 8);
    pbi->biCompression = BI_RGB;
    pbi->biSizeImage = (DWORD)nImageBytes;
    pbi->biClrUsed = bGrey ? 256 : 0;
    pbi->biClrImportant = 0;
    RGBQUAD *pTable = (RGBQUAD *)(result.pMem + DIB_HEADER_BYTES);
    for (int32_t i = 0; bGrey && i < 256; i++)
        pTable[i] = {(BYTE)i, (BYTE)i, (BYTE)i, 0};
    *phResult = result.Release();
    return FRAME_OK;
}

} // namespace

// IsGreyRampImage: see geometry.h.
bool
IsGreyRampImage(const DIBVIEW &src)
{
    if (src.nBitCount != 8 || src.nColors != 256)
        return false;
    for (int32_t i = 0; i < 256; i++)
        if (src.pColors[i].rgbRed != i || src.pColors[i].rgbGreen != i ||
            src.pColors[i].rgbBlue != i)
            return false;
    return true;
}

// GaussianWork: see geometry.h.
FRAMESTATUS
GaussianWork(const DIBVIEW &src, BYTE *pDstBits, double dSigma, ROWFINISHPROC pfnFinish,
             const void *pContext)
{
    RESAMPLEJOB job = {};
    WORKBLOCK columnStarts, columnWeights, rowStarts, rowWeights, fold, groups, scratch, mid;
    int32_t nBpp = src.nBitCount == 24 ? 3 : 1;
    job.pSrc = &src;
    job.nBytesPerPixel = nBpp;
    job.bColumns = job.bRows = true;
    job.nKernel = UseAvx2() ? RESAMPLE_KERNEL_AVX2 : RESAMPLE_KERNEL_PLAIN;
    if (!BuildGaussianTaps(src.nWidth, dSigma, COLUMN_BITS, &job.columns, columnStarts,
                           columnWeights, fold) ||
        (job.nKernel == RESAMPLE_KERNEL_AVX2 && !BuildResampleGroups(&job.columns, nBpp, groups)) ||
        !BuildGaussianTaps(src.nHeight, dSigma, ROW_BITS, &job.rows, rowStarts, rowWeights, fold))
        return FRAME_MEMORY;
    fold.Free();
    job.pDst = pDstBits;
    job.nDstStride = src.nStride;
    job.nDstRowBytes = src.nWidth * nBpp;
    SlidingOutputs(&job.columns, &job.nSlideFrom, &job.nSlideTo);
    job.pfnFinish = pfnFinish;
    job.pFinishContext = pContext;
    return RunSeparable(job, src.nWidth, src.nHeight, scratch, mid);
}

// LumoResample: the image of hDib resampled to nWidth x nHeight by filter nFilter in a new block,
// hDib freed; on every refusal, failure and cancel hDib itself, unchanged (0 for a handle of 0).
HGLOBAL LUMOFX_CALL
LumoResample(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nWidth, int32_t nHeight,
             int32_t nFilter)
{
    bool bArguments = nWidth >= 1 && nHeight >= 1 && nFilter >= LUMO_RESAMPLE_BOX &&
                      nFilter <= LUMO_RESAMPLE_LANCZOS3;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nWidth and nHeight must be 1 or more, nFilter LUMO_RESAMPLE_BOX (1) to "
                      "LUMO_RESAMPLE_LANCZOS3 (5), and the result must fit 2147483647 bytes"};
    return RunReplacing(
        plan, hDib, nProg1, nProg2,
        [=](const DIBVIEW &src) { return AcceptResample(src, nWidth, nHeight); },
        [=](const DIBVIEW &src, HGLOBAL *phResult)
        { return ResampleWork(src, nWidth, nHeight, nFilter, phResult); });
}
