// The blur of LumoFilter: the 13-tap windowed-sinc blur of 24-bit and grey 8-bit images, both
// directions, rows only or columns only.
//
// The blur weights are single precision and each sample's sum of products is formed in double
// precision and rounded to single precision. Every weight is a whole multiple of 2^-28 below
// 2^-3, so each product of a byte and a weight, and every partial sum, is exact in double
// precision: the sum is the integer I = sum(byte x weight x 2^28) scaled by 2^-28. BlurSpan forms
// I in 32-bit lanes (32 or 16 bytes a group) or in 64-bit integers and rounds it to single
// precision by the exact rule, so every kernel gives the double-precision result bit for bit, at
// the ends of the rows too, whose taps are gathered first. BlurSpanPlain, the plain double form,
// serves kernels without that form and is the tests' model.
//
// The passes go row by row: each thread keeps its latest sixteen row-pass rows in a ring and forms
// each output row from thirteen of them, so no intermediate image is written or read.
//
// Index:
//   BLURPASS, BlurByte, BlurRowPixel, BlurRowEdge, BlurRow     the row pass
//   BlurColumn                                                 the column pass of a row
//   SetSingleTap, SetBlurTaps                                  the row and column kernels
//   SumHalf, LiftedLanes, BlurSpanAvx2                         the exact sums, 16 bytes a group
//   SumHalf512, LiftedLanes512, BlurSpanAvx512      the same, 32 bytes a group
//   BlurSpanInteger                                            the same, one sample at a time
//   MakeLowPassKernel, NormalizeKernel, PrepareBlurFast        the kernel and its integer form
//   BlurSpanWith, BlurSpan, BlurSpanPlain                      one span of samples
//   BLURRING, BLURJOB, RingRow, BlurRows                       both passes over a band of rows
//   BlurImage                                                  the blur of an image

#include "effects.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

#include <math.h>

namespace
{

const int32_t KERNEL_CENTRE = 32;  // index of tap offset 0 in a row or column kernel
const int32_t KERNEL_ENTRIES = 64; // floats in a row or column kernel (256 bytes)
const int32_t HALF_ENTRIES = 128;  // floats in the half-kernel block (512 bytes)
const int32_t HALF_TAPS = 7;       // w[0] ... w[6]
const int32_t BLUR_TAPS = 13;
const int32_t EDGE_BYTES = 64; // gathered taps of BlurRowEdge, per tap
const float BLUR_CUTOFF = 0.01f;
const float BLUR_WINDOW = 1.0f; // c0 = c1 = c2

// The blur's work per byte, against the byte copies the split threshold is measured with.
const int64_t BLUR_COST = 8;

// BLURPASS: one pass of a blur: its kernel and, when it has the form, its exact integer form.
struct BLURPASS
{
    const float *pKernel; // 64 entries, tap offset k at index 32 + k
    int32_t nTaps;        // 13 or 1
    BLURFAST fast;
};

// BlurByte: the stored byte of a sum: rounded to single precision, clamped, truncated.
inline BYTE
BlurByte(double dSum)
{
    float f = (float)dSum;
    if (f < 0.0f)
        f = 0.0f;
    if (f > 255.0f)
        f = 255.0f;
    return (BYTE)(int32_t)f;
}

// BlurRowPixel: the row pass at pixel x of one row, every channel, in plain double precision;
// a tap outside 0 ... nWidth-1 takes the centre pixel's own sample.
void
BlurRowPixel(const BYTE *pSrc, BYTE *pDst, int32_t x, int32_t nWidth, int32_t nBytesPerPixel,
             const float *pKernel, int32_t nHalf)
{
    for (int32_t c = 0; c < nBytesPerPixel; c++)
    {
        double dSum = 0.0;
        BYTE nCentre = pSrc[x * nBytesPerPixel + c];
        for (int32_t k = -nHalf; k <= nHalf; k++)
        {
            int32_t nPos = x + k;
            BYTE nSample = nPos >= 0 && nPos < nWidth ? pSrc[nPos * nBytesPerPixel + c] : nCentre;
            dSum += (double)nSample * (double)pKernel[KERNEL_CENTRE + k];
        }
        pDst[x * nBytesPerPixel + c] = BlurByte(dSum);
    }
}

// BlurRowEdge: the row pass at pixels [xBegin, xEnd) of one row (at most EDGE_BYTES bytes) by
// the exact span kernel: the taps of each pixel are gathered first, a tap outside the row taking
// the pixel's own sample.
void
BlurRowEdge(const BYTE *pSrc, BYTE *pDst, int32_t xBegin, int32_t xEnd, int32_t nWidth,
            int32_t nBytesPerPixel, const BLURFAST *pFast)
{
    BYTE aTaps[BLUR_TAPS][EDGE_BYTES];
    const BYTE *apTap[BLUR_TAPS];
    for (int32_t k = 0; k < BLUR_TAPS; k++)
        apTap[k] = aTaps[k];
    for (int32_t x = xBegin; x < xEnd; x++)
        for (int32_t k = -6; k <= 6; k++)
        {
            int32_t nPos = x + k >= 0 && x + k < nWidth ? x + k : x;
            for (int32_t c = 0; c < nBytesPerPixel; c++)
                aTaps[k + 6][(x - xBegin) * nBytesPerPixel + c] = pSrc[nPos * nBytesPerPixel + c];
        }
    BlurSpan(apTap, pDst + xBegin * nBytesPerPixel, (xEnd - xBegin) * nBytesPerPixel, pFast);
}

// BlurRow: the row pass over one row of nWidth pixels.
void
BlurRow(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nBytesPerPixel, const BLURPASS *pPass)
{
    int32_t nHalf = pPass->nTaps / 2;
    if (pPass->nTaps == 1 && pPass->pKernel[KERNEL_CENTRE] == 1.0f)
    {
        // One tap of weight 1.0: every sum is the sample itself.
        memcpy(pDst, pSrc, (size_t)nWidth * nBytesPerPixel);
        return;
    }
    if (!pPass->fast.bValid)
    {
        for (int32_t x = 0; x < nWidth; x++)
            BlurRowPixel(pSrc, pDst, x, nWidth, nBytesPerPixel, pPass->pKernel, nHalf);
        return;
    }
    // Interior pixels, every tap inside the row, take the span kernel on the row itself; the six
    // at each end, or every pixel of a short row, their gathered taps.
    if (nWidth > 2 * nHalf && (nWidth - 2 * nHalf) * nBytesPerPixel >= 16)
    {
        const BYTE *apTap[BLUR_TAPS];
        for (int32_t k = 0; k < BLUR_TAPS; k++)
            apTap[k] = pSrc + (nHalf + k - 6) * nBytesPerPixel;
        BlurSpan(apTap, pDst + nHalf * nBytesPerPixel, (nWidth - 2 * nHalf) * nBytesPerPixel,
                 &pPass->fast);
        BlurRowEdge(pSrc, pDst, 0, nHalf, nWidth, nBytesPerPixel, &pPass->fast);
        BlurRowEdge(pSrc, pDst, nWidth - nHalf, nWidth, nWidth, nBytesPerPixel, &pPass->fast);
        return;
    }
    int32_t nChunk = EDGE_BYTES / nBytesPerPixel;
    for (int32_t x = 0; x < nWidth; x += nChunk)
        BlurRowEdge(pSrc, pDst, x, x + nChunk < nWidth ? x + nChunk : nWidth, nWidth,
                    nBytesPerPixel, &pPass->fast);
}

// BlurColumn: the column pass of one row of nRowBytes bytes: pDst[j] from the bytes apTap[k][j],
// apTap[6] the row itself.
void
BlurColumn(const BYTE *const apTap[13], BYTE *pDst, int32_t nRowBytes, const BLURPASS *pPass)
{
    if (pPass->fast.bValid)
        BlurSpan(apTap, pDst, nRowBytes, &pPass->fast);
    else
        BlurSpanPlain(apTap, pDst, nRowBytes, pPass->pKernel);
}

// SetSingleTap: a kernel of one tap of weight 1.0.
void
SetSingleTap(float *pKernel)
{
    pKernel[KERNEL_CENTRE] = 1.0f;
}

// SetBlurTaps: the 13-tap kernel w[|k|] for k = -6 ... 6.
void
SetBlurTaps(float *pKernel, const float *pHalf)
{
    for (int32_t k = -(HALF_TAPS - 1); k <= HALF_TAPS - 1; k++)
        pKernel[KERNEL_CENTRE + k] = pHalf[k < 0 ? -k : k];
}

#if LUMO_CPU_X86
// PairWeights: two 16-bit weights as the multiply-add takes them, a for the even and b for the
// odd 16-bit element of each 32-bit lane.
inline int32_t
PairWeights(int16_t a, int16_t b)
{
    return (int32_t)((uint32_t)(uint16_t)a | ((uint32_t)(uint16_t)b << 16));
}

// BlurWeightPairs: the weights of pFast as the multiply-adds take them: the pairs of the high
// halves of tap offsets (0, 1), (2, 3), (4, 5) and (6, none), then those of the low halves.
void
BlurWeightPairs(const BLURFAST *pFast, int32_t aPairs[8])
{
    for (int32_t h = 0; h < 2; h++)
    {
        const int16_t *pHalf = h == 0 ? pFast->aHigh : pFast->aLow;
        for (int32_t i = 0; i < 4; i++)
            aPairs[4 * h + i] = PairWeights(pHalf[2 * i], 2 * i + 1 < 7 ? pHalf[2 * i + 1] : 0);
    }
}

// SumHalf: for the eight samples of the interleaved tap pairs (c0, c1), (c2, c3), (c4, c5),
// (c6, 0) in a01 ... a6, the high and low halves of I = sum(c x w x 2^28): *pHigh the sum of the
// products with the high 16 bits of the weights (w[0 ... 3]), *pLow with the low 16 bits
// (w[4 ... 7]).
__attribute__((target("avx2"), always_inline)) inline void
SumHalf(__m256i a01, __m256i a23, __m256i a45, __m256i a6, const __m256i *w, __m256i *pHigh,
        __m256i *pLow)
{
    *pHigh = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(a01, w[0]), _mm256_madd_epi16(a23, w[1])),
        _mm256_add_epi32(_mm256_madd_epi16(a45, w[2]), _mm256_madd_epi16(a6, w[3])));
    *pLow = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(a01, w[4]), _mm256_madd_epi16(a23, w[5])),
        _mm256_add_epi32(_mm256_madd_epi16(a45, w[6]), _mm256_madd_epi16(a6, w[7])));
}

// LiftedLanes: all ones in each lane whose sum, of integer part qi and low half lo, rounds to
// single precision as the next whole number; only lanes in cand can be.
__attribute__((target("avx2"), always_inline)) inline __m256i
LiftedLanes(__m256i qi, __m256i lo, __m256i cand)
{
    // Lifted when 2^16 - rem <= half an ulp of the sum's binade in units of 2^-28, that is
    // (0xFFFF - rem) >> 3 below the highest power of two in 2q + 1.
    __m256i kRem = _mm256_set1_epi32(0xFFFF);
    __m256i x = _mm256_srli_epi32(_mm256_sub_epi32(kRem, _mm256_and_si256(lo, kRem)), 3);
    __m256i y = _mm256_or_si256(_mm256_add_epi32(qi, qi), _mm256_set1_epi32(1));
    return _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_andnot_si256(x, y), x), cand);
}

// BlurSpanAvx2: BlurSpan on 16 bytes at a time; nBytes at least 16 (the last group overlaps).
__attribute__((target("avx2"))) void
BlurSpanAvx2(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast)
{
    int32_t aPairs[8];
    BlurWeightPairs(pFast, aPairs);
    __m256i aWeight[8];
    for (int32_t i = 0; i < 8; i++)
        aWeight[i] = _mm256_set1_epi32(aPairs[i]);
    // Read through a volatile pointer, the weights stay in memory: the multiply-adds take them
    // as operands, which leaves the registers to the samples.
    const __m256i *volatile pWeight = aWeight;
    const __m256i *w = pWeight;
    const __m256i kFrac = _mm256_set1_epi32(0xFFF);

#define LUMO_TAP(p) _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)((p) + j)))
    for (int32_t j = 0;; j += 16)
    {
        if (j > nBytes - 16)
            j = nBytes - 16;
        // Pair sums of the symmetric taps: at most 510, so 16-bit lanes hold them.
        __m256i c[7];
        c[0] = LUMO_TAP(apTap[6]);
#pragma GCC unroll 6
        for (int32_t k = 1; k < 7; k++)
            c[k] = _mm256_add_epi16(LUMO_TAP(apTap[6 - k]), LUMO_TAP(apTap[6 + k]));
        __m256i z = _mm256_setzero_si256();
        __m256i hi0, lo0, hi1, lo1;
        SumHalf(_mm256_unpacklo_epi16(c[0], c[1]), _mm256_unpacklo_epi16(c[2], c[3]),
                _mm256_unpacklo_epi16(c[4], c[5]), _mm256_unpacklo_epi16(c[6], z), w, &hi0, &lo0);
        SumHalf(_mm256_unpackhi_epi16(c[0], c[1]), _mm256_unpackhi_epi16(c[2], c[3]),
                _mm256_unpackhi_epi16(c[4], c[5]), _mm256_unpackhi_epi16(c[6], z), w, &hi1, &lo1);
        // I = hi x 2^16 + lo; t = floor(I / 2^16); the integer part of the sum is t >> 12.
        __m256i t0 = _mm256_add_epi32(hi0, _mm256_srai_epi32(lo0, 16));
        __m256i t1 = _mm256_add_epi32(hi1, _mm256_srai_epi32(lo1, 16));
        __m256i q0 = _mm256_srli_epi32(t0, 12);
        __m256i q1 = _mm256_srli_epi32(t1, 12);
        // Rounding to single precision can lift the sum to the next integer only when its
        // fraction is within 2^-17 of 1: bits 16 ... 27 of I all set.
        __m256i cand0 = _mm256_cmpeq_epi32(_mm256_and_si256(t0, kFrac), kFrac);
        __m256i cand1 = _mm256_cmpeq_epi32(_mm256_and_si256(t1, kFrac), kFrac);
        __m256i cand = _mm256_or_si256(cand0, cand1);
        if (__builtin_expect(!_mm256_testz_si256(cand, cand), 0))
        {
            q0 = _mm256_sub_epi32(q0, LiftedLanes(q0, lo0, cand0));
            q1 = _mm256_sub_epi32(q1, LiftedLanes(q1, lo1, cand1));
        }
        // Unsigned saturation clamps at 255 and restores the pixel order of the unpacks.
        __m256i r16 = _mm256_packus_epi32(q0, q1);
        __m128i r8 =
            _mm_packus_epi16(_mm256_castsi256_si128(r16), _mm256_extracti128_si256(r16, 1));
        _mm_storeu_si128((__m128i *)(pOut + j), r8);
        if (j + 16 >= nBytes)
            break;
    }
#undef LUMO_TAP
}

// GCC 12's AVX-512 shifts and narrowing start from an undefined vector that its own warnings then
// report as used uninitialized (fixed in later releases); the lanes are all written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// SumHalf512, LiftedLanes512: SumHalf and LiftedLanes on sixteen samples; the multiply-adds
// accumulate in place (VNNI).
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void
SumHalf512(__m512i a01, __m512i a23, __m512i a45, __m512i a6, const __m512i *w, __m512i *pHigh,
           __m512i *pLow)
{
    __m512i hi = _mm512_madd_epi16(a01, w[0]), lo = _mm512_madd_epi16(a01, w[4]);
    hi = _mm512_dpwssd_epi32(hi, a23, w[1]);
    lo = _mm512_dpwssd_epi32(lo, a23, w[5]);
    hi = _mm512_dpwssd_epi32(hi, a45, w[2]);
    lo = _mm512_dpwssd_epi32(lo, a45, w[6]);
    *pHigh = _mm512_dpwssd_epi32(hi, a6, w[3]);
    *pLow = _mm512_dpwssd_epi32(lo, a6, w[7]);
}

__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline __mmask16
LiftedLanes512(__m512i qi, __m512i lo, __mmask16 cand)
{
    __m512i kRem = _mm512_set1_epi32(0xFFFF);
    __m512i x = _mm512_srli_epi32(_mm512_sub_epi32(kRem, _mm512_and_si512(lo, kRem)), 3);
    __m512i y = _mm512_or_si512(_mm512_add_epi32(qi, qi), _mm512_set1_epi32(1));
    return _mm512_mask_cmpgt_epi32_mask(cand, _mm512_andnot_si512(x, y), x);
}

// BlurSpanAvx512: BlurSpan on 32 bytes at a time, as BlurSpanAvx2 does it on 16; nBytes at least
// 32 (the last group overlaps).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
BlurSpanAvx512(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast)
{
    __m512i w[8];
    int32_t aPairs[8];
    BlurWeightPairs(pFast, aPairs);
    for (int32_t i = 0; i < 8; i++)
        w[i] = _mm512_set1_epi32(aPairs[i]);
    const __m512i kFrac = _mm512_set1_epi32(0xFFF), kOne = _mm512_set1_epi32(1);

#define LUMO_TAP(p) _mm512_cvtepu8_epi16(_mm256_loadu_si256((const __m256i *)((p) + j)))
    for (int32_t j = 0;; j += 32)
    {
        if (j > nBytes - 32)
            j = nBytes - 32;
        __m512i c[7];
        c[0] = LUMO_TAP(apTap[6]);
#pragma GCC unroll 6
        for (int32_t k = 1; k < 7; k++)
            c[k] = _mm512_add_epi16(LUMO_TAP(apTap[6 - k]), LUMO_TAP(apTap[6 + k]));
        __m512i z = _mm512_setzero_si512();
        __m512i hi0, lo0, hi1, lo1;
        SumHalf512(_mm512_unpacklo_epi16(c[0], c[1]), _mm512_unpacklo_epi16(c[2], c[3]),
                   _mm512_unpacklo_epi16(c[4], c[5]), _mm512_unpacklo_epi16(c[6], z), w, &hi0,
                   &lo0);
        SumHalf512(_mm512_unpackhi_epi16(c[0], c[1]), _mm512_unpackhi_epi16(c[2], c[3]),
                   _mm512_unpackhi_epi16(c[4], c[5]), _mm512_unpackhi_epi16(c[6], z), w, &hi1,
                   &lo1);
        __m512i t0 = _mm512_add_epi32(hi0, _mm512_srai_epi32(lo0, 16));
        __m512i t1 = _mm512_add_epi32(hi1, _mm512_srai_epi32(lo1, 16));
        __m512i q0 = _mm512_srli_epi32(t0, 12);
        __m512i q1 = _mm512_srli_epi32(t1, 12);
        __mmask16 cand0 = _mm512_cmpeq_epi32_mask(_mm512_and_si512(t0, kFrac), kFrac);
        __mmask16 cand1 = _mm512_cmpeq_epi32_mask(_mm512_and_si512(t1, kFrac), kFrac);
        if (__builtin_expect((cand0 | cand1) != 0, 0))
        {
            q0 = _mm512_mask_add_epi32(q0, LiftedLanes512(q0, lo0, cand0), q0, kOne);
            q1 = _mm512_mask_add_epi32(q1, LiftedLanes512(q1, lo1, cand1), q1, kOne);
        }
        // The packs work within 128-bit lanes and so restore the order of the unpacks; unsigned
        // saturation clamps at 255.
        __m512i r16 = _mm512_packus_epi32(q0, q1);
        _mm256_storeu_si256((__m256i *)(pOut + j), _mm512_cvtusepi16_epi8(r16));
        if (j + 32 >= nBytes)
            break;
    }
#undef LUMO_TAP
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// BlurSpanInteger: BlurSpan one sample at a time in 64-bit integers, for processors without AVX2.
void
BlurSpanInteger(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast)
{
    int64_t aWeight[7];
    for (int32_t k = 0; k < 7; k++)
        aWeight[k] = (int64_t)pFast->aHigh[k] * 65536 + pFast->aLow[k];
    for (int32_t j = 0; j < nBytes; j++)
    {
        int64_t i = aWeight[0] * apTap[6][j];
        for (int32_t k = 1; k < 7; k++)
            i += aWeight[k] * (apTap[6 - k][j] + apTap[6 + k][j]);
        int64_t q = i >> 28;
        int64_t g = ((int64_t)1 << 28) - (i & (((int64_t)1 << 28) - 1));
        // Half an ulp of the binade of the sum, in units of 2^-28: 2^(floor(log2 q) + 4), or 8
        // below 1.
        int64_t nHalfUlp = 8;
        if (q > 0)
        {
            nHalfUlp = 16;
            for (int64_t v = q; v > 1; v >>= 1)
                nHalfUlp *= 2;
        }
        if (g <= nHalfUlp)
            q++;
        pOut[j] = (BYTE)(q > 255 ? 255 : q);
    }
}

} // namespace

// MakeLowPassKernel: the windowed-sinc half-kernel (see effects.h).
void
MakeLowPassKernel(float *pWeights, int32_t n, float fCutoff, float c0, float c1, float c2)
{
    for (int32_t i = 0; i < n; i++)
    {
        float u = (float)cos(3.1415926 * i / (2.0 * n));
        double x = i * (double)fCutoff * 6.2831852;
        float s = x == 0.0 ? 1.0f : (float)(sin(x) / x);
        pWeights[i] = ((c2 * u + c1) * u + c0) / (c0 + c1 + c2) * s;
    }
}

// NormalizeKernel: the half-kernel divided by the sum of its full symmetric kernel.
void
NormalizeKernel(const float *pSrc, float *pDst, int32_t n)
{
    float fTotal = 0.0f;
    for (int32_t k = -(n - 1); k <= n - 1; k++)
        fTotal += pSrc[k < 0 ? -k : k];
    for (int32_t i = n - 1; i >= 0; i--)
        pDst[i] = pSrc[i] / fTotal;
}

// PrepareBlurFast: the exact integer form of a 13-tap kernel, when it has one (see effects.h).
void
PrepareBlurFast(const float *pKernel, int32_t nTaps, BLURFAST *pFast)
{
    memset(pFast, 0, sizeof(*pFast));
    if (nTaps != BLUR_TAPS)
        return;
    for (int32_t k = 0; k < 7; k++)
    {
        float w = pKernel[KERNEL_CENTRE + k];
        if (pKernel[KERNEL_CENTRE - k] != w)
            return;
        double dScaled = (double)w * 268435456.0; // w x 2^28
        if (!(dScaled > 0.0 && dScaled < 33554432.0 && dScaled == floor(dScaled)))
            return;
        int32_t nScaled = (int32_t)dScaled;
        int32_t nLow = (int32_t)(int16_t)(uint16_t)(nScaled & 0xFFFF);
        pFast->aLow[k] = (int16_t)nLow;
        pFast->aHigh[k] = (int16_t)((nScaled - nLow) >> 16);
    }
    pFast->bValid = true;
}

// BlurSpanWith: BlurSpan by the kernel asked for (see effects.h).
bool
BlurSpanWith(int32_t nKernel, const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes,
             const BLURFAST *pFast)
{
    switch (nKernel)
    {
    case BLUR_KERNEL_INTEGER:
        BlurSpanInteger(apTap, pOut, nBytes, pFast);
        return true;
#if LUMO_CPU_X86
    case BLUR_KERNEL_AVX2:
        if (nBytes < 16 || !CpuHasAvx2())
            return false;
        BlurSpanAvx2(apTap, pOut, nBytes, pFast);
        return true;
    case BLUR_KERNEL_AVX512:
        if (nBytes < 32 || !CpuHasAvx512Vnni())
            return false;
        BlurSpanAvx512(apTap, pOut, nBytes, pFast);
        return true;
#endif
    default:
        return false;
    }
}

// BlurSpan: the exact blur of a span (see effects.h).
void
BlurSpan(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast)
{
#if LUMO_CPU_X86
    if (nBytes >= 32 && CpuHasAvx512Vnni())
    {
        BlurSpanAvx512(apTap, pOut, nBytes, pFast);
        return;
    }
    if (nBytes >= 16 && CpuHasAvx2())
    {
        BlurSpanAvx2(apTap, pOut, nBytes, pFast);
        return;
    }
#endif
    BlurSpanInteger(apTap, pOut, nBytes, pFast);
}

// BlurSpanPlain: the blur of a span in double precision (see effects.h).
void
BlurSpanPlain(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const float *pKernel)
{
    for (int32_t j = 0; j < nBytes; j++)
    {
        double dSum = 0.0;
        for (int32_t k = -6; k <= 6; k++)
            dSum += (double)apTap[k + 6][j] * (double)pKernel[KERNEL_CENTRE + k];
        pOut[j] = BlurByte(dSum);
    }
}

// BLURRING: one thread's latest rows of the row pass: row i in slot i % nSlots of pRows, rows
// nFirst ... nNext-1 held.
struct alignas(64) BLURRING // a cache line of its own: each thread updates its ring's bounds
{
    BYTE *pRows;
    int32_t nFirst, nNext;
};

// BLURJOB: what the bands of a blur share.
struct BLURJOB
{
    const BYTE *pSrc;
    BYTE *pDst;
    int32_t nWidth, nHeight, nStride, nBytesPerPixel, nRowBytes;
    int32_t nRingSlots;  // rows of a ring: 16, or the height when smaller
    int64_t nRingStride; // bytes of a ring row: the row rounded up to 64
    const BLURPASS *pRowPass, *pColumnPass;
};

// RingRow: the ring's slot for row-pass row i.
inline BYTE *
RingRow(const BLURJOB *pJob, BLURRING *pRing, int32_t i)
{
    return pRing->pRows + (size_t)(i % pJob->nRingSlots) * (size_t)pJob->nRingStride;
}

// BlurRows: both passes for the image rows [nBegin, nEnd): the row pass of the rows each one's
// column taps read, into the ring (rows it already holds are kept), then the column pass into
// pDst. A one-tap pass is skipped: the other reads the source, or writes pDst, directly.
void
BlurRows(const BLURJOB *pJob, BLURRING *pRing, int32_t nBegin, int32_t nEnd)
{
    const BYTE *pSrc = pJob->pSrc;
    int32_t nHeight = pJob->nHeight, nStride = pJob->nStride;
    bool bRowPass = pJob->pRowPass->nTaps != 1, bColumnPass = pJob->pColumnPass->nTaps != 1;
    for (int32_t r = nBegin; r < nEnd; r++)
    {
        BYTE *pOut = pJob->pDst + (size_t)r * nStride;
        if (!bColumnPass)
        {
            BlurRow(pSrc + (size_t)r * nStride, pOut, pJob->nWidth, pJob->nBytesPerPixel,
                    pJob->pRowPass);
            continue;
        }
        const BYTE *apTap[BLUR_TAPS];
        if (bRowPass)
        {
            int32_t nLow = r - 6 > 0 ? r - 6 : 0, nHigh = r + 6 < nHeight ? r + 6 : nHeight - 1;
            if (pRing->nNext < nLow || pRing->nFirst > nLow)
                pRing->nFirst = pRing->nNext = nLow; // not held: start over
            for (; pRing->nNext <= nHigh; pRing->nNext++)
            {
                BlurRow(pSrc + (size_t)pRing->nNext * nStride, RingRow(pJob, pRing, pRing->nNext),
                        pJob->nWidth, pJob->nBytesPerPixel, pJob->pRowPass);
                if (pRing->nNext - pRing->nFirst >= pJob->nRingSlots)
                    pRing->nFirst++;
            }
            for (int32_t k = -6; k <= 6; k++)
            {
                int32_t i = r + k >= 0 && r + k < nHeight ? r + k : r;
                apTap[k + 6] = RingRow(pJob, pRing, i);
            }
        }
        else
            for (int32_t k = -6; k <= 6; k++)
            {
                int32_t i = r + k >= 0 && r + k < nHeight ? r + k : r;
                apTap[k + 6] = pSrc + (size_t)i * nStride;
            }
        BlurColumn(apTap, pOut, pJob->nRowBytes, pJob->pColumnPass);
    }
}

// BlurImage: kinds 0 to 2 from pSrc into pDst (both nHeight rows of nStride bytes). Both passes
// run row by row through a small ring of row-pass rows per thread; the reports are those of the
// row pass after each of its rows and then of the column pass after each of its rows, made as
// the rows are done: unit u of the loop is half of row u / 2. Returns 1 when done, 0 on
// allocation failure or cancel; pSrc is never written.
int32_t
BlurImage(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nHeight, int32_t nStride,
          int32_t nBytesPerPixel, int32_t nKind)
{
    WORKBLOCK half, rowKernel, columnKernel, rings; // freed in the reverse order
    BLURPASS rowPass = {}, columnPass = {};
    BLURJOB job = {};
    BLURRING *pRing = nullptr;
    int32_t nRowBytes = nWidth * nBytesPerPixel;
    int64_t nPassRows = 2 * (int64_t)nHeight;
    int32_t nThreads = 1, nBandRows = 1;
    int64_t nWorkBytes = BLUR_COST * (int64_t)nHeight * nRowBytes, nRingHead = 0;

    if (!half.Alloc(HALF_ENTRIES * sizeof(float)) ||
        !rowKernel.Alloc(KERNEL_ENTRIES * sizeof(float)) ||
        !columnKernel.Alloc(KERNEL_ENTRIES * sizeof(float)))
        return 0;
    float *pHalf = (float *)half.pMem, *pRowKernel = (float *)rowKernel.pMem;
    float *pColumnKernel = (float *)columnKernel.pMem;

    MakeLowPassKernel(pHalf, HALF_TAPS, BLUR_CUTOFF, BLUR_WINDOW, BLUR_WINDOW, BLUR_WINDOW);
    NormalizeKernel(pHalf, pHalf, HALF_TAPS);
    rowPass.pKernel = pRowKernel;
    columnPass.pKernel = pColumnKernel;
    rowPass.nTaps = nKind == FILTER_BLUR_VERTICAL ? 1 : BLUR_TAPS;
    columnPass.nTaps = nKind == FILTER_BLUR_HORIZONTAL ? 1 : BLUR_TAPS;
    if (rowPass.nTaps == 1)
        SetSingleTap(pRowKernel);
    else
        SetBlurTaps(pRowKernel, pHalf);
    if (columnPass.nTaps == 1)
        SetSingleTap(pColumnKernel);
    else
        SetBlurTaps(pColumnKernel, pHalf);
    PrepareBlurFast(pRowKernel, rowPass.nTaps, &rowPass.fast);
    PrepareBlurFast(pColumnKernel, columnPass.nTaps, &columnPass.fast);

    job.pSrc = pSrc;
    job.pDst = pDst;
    job.nWidth = nWidth;
    job.nHeight = nHeight;
    job.nStride = nStride;
    job.nBytesPerPixel = nBytesPerPixel;
    job.nRowBytes = nRowBytes;
    job.nRingSlots = nHeight < 16 ? nHeight : 16;
    job.nRingStride = ((int64_t)nRowBytes + 63) & ~(int64_t)63;
    job.pRowPass = &rowPass;
    job.pColumnPass = &columnPass;

    // Bands of whole rows over the threads in force. A band recomputes the row pass of the six
    // rows on each side of it, so that with several threads the bands are long: about three a
    // thread. The rings together never take more memory than the image.
    nThreads = PlanLoopThreads(nHeight, 1, nWorkBytes);
    if (nThreads > nHeight / 16)
        nThreads = nHeight / 16 > 1 ? nHeight / 16 : 1;
    if (nThreads > 1)
    {
        nBandRows = (int32_t)((nHeight + 3 * (int64_t)nThreads - 1) / (3 * (int64_t)nThreads));
        int32_t nPlanned = PlanLoopThreads(nPassRows, 2 * nBandRows, nWorkBytes);
        nThreads = nPlanned < nThreads ? nPlanned : nThreads;
    }
    // The ring bounds, then the rows, from the block's first 64-byte boundary.
    nRingHead = (int64_t)nThreads * sizeof(BLURRING);
    if (!rings.Alloc(64 + nRingHead + (int64_t)nThreads * job.nRingSlots * job.nRingStride))
        return 0;
    pRing = (BLURRING *)(((uintptr_t)rings.pMem + 63) & ~(uintptr_t)63);
    {
        BYTE *pRows = (BYTE *)pRing + nRingHead;
        for (int32_t t = 0; t < nThreads; t++)
        {
            pRing[t].pRows = pRows + (size_t)t * job.nRingSlots * (size_t)job.nRingStride;
            pRing[t].nFirst = pRing[t].nNext = 0;
        }
    }

    int32_t nDone = ForEachBand((int32_t)nPassRows, 2 * nBandRows, nThreads,
                                [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
                                {
                                    BlurRows(&job, &pRing[nSlot], nBegin / 2, (nEnd + 1) / 2);
                                    return true;
                                },
                                [nHeight, nPassRows](int32_t u)
                                {
                                    return u < nHeight
                                               ? ProgressPercent(u, nPassRows)
                                               : ProgressPercent(u - nHeight, nPassRows) + 50;
                                });
    return nDone == LOOP_DONE ? 1 : 0;
}
