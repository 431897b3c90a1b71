// The blur of LumoFilter: the 13-tap windowed-sinc blur of 24-bit and grey 8-bit images, both
// directions, rows only or columns only.
//
// The blur weights are single precision and each sample's sum of products is formed in double
// precision and rounded to single precision. Every weight is a whole multiple of 2^-28 below
// 2^-3, so each product of a byte and a weight, and every partial sum, is exact in double
// precision: the sum is the integer I = sum(byte x weight x 2^28) scaled by 2^-28. BlurSpan forms
// I in 32-bit lanes and rounds it to single precision by the exact rule, so the vector kernel gives
// the double-precision result bit for bit; BlurSpanPlain is the plain double form, used at the
// image borders, on processors without AVX2 and by the tests as the model.
//
// Index:
//   BLURPASS, BlurByte, BlurRowPixel, BlurRow, BlurColumnRow   the two passes, row by row
//   SetSingleTap, SetBlurTaps                                  the row and column kernels
//   BlurSpanAvx2, BlurSpanInteger                              the exact integer sample sums
//   MakeLowPassKernel, NormalizeKernel, PrepareBlurFast        the kernel and its integer form
//   BlurSpan, BlurSpanPlain                                    one span of samples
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
    // Interior pixels [nFirst, nEnd) have every tap inside the row and take the exact vector path.
    int32_t nFirst = 0, nEnd = 0;
    if (pPass->fast.bValid && nWidth > 2 * nHalf && (nWidth - 2 * nHalf) * nBytesPerPixel >= 16)
    {
        nFirst = nHalf;
        nEnd = nWidth - nHalf;
        const BYTE *apTap[BLUR_TAPS];
        for (int32_t k = 0; k < BLUR_TAPS; k++)
            apTap[k] = pSrc + (nFirst + k - 6) * nBytesPerPixel;
        BlurSpan(apTap, pDst + nFirst * nBytesPerPixel, (nEnd - nFirst) * nBytesPerPixel,
                 &pPass->fast);
    }
    for (int32_t x = 0; x < nFirst; x++)
        BlurRowPixel(pSrc, pDst, x, nWidth, nBytesPerPixel, pPass->pKernel, nHalf);
    for (int32_t x = nEnd > nFirst ? nEnd : nFirst; x < nWidth; x++)
        BlurRowPixel(pSrc, pDst, x, nWidth, nBytesPerPixel, pPass->pKernel, nHalf);
}

// BlurColumnRow: the column pass for memory row r: each byte of the row from the same byte of the
// rows r-6 ... r+6, a row outside the image replaced by row r itself.
void
BlurColumnRow(const BYTE *pSrcBits, BYTE *pDst, int32_t r, int32_t nHeight, int32_t nStride,
              int32_t nRowBytes, const BLURPASS *pPass)
{
    const BYTE *pCentre = pSrcBits + (size_t)r * nStride;
    if (pPass->nTaps == 1 && pPass->pKernel[KERNEL_CENTRE] == 1.0f)
    {
        memcpy(pDst, pCentre, (size_t)nRowBytes);
        return;
    }
    int32_t nHalf = pPass->nTaps / 2;
    const BYTE *apTap[BLUR_TAPS] = {};
    if (pPass->fast.bValid && nRowBytes >= 16)
    {
        for (int32_t k = -6; k <= 6; k++)
        {
            int32_t nRow = r + k;
            apTap[k + 6] =
                nRow >= 0 && nRow < nHeight ? pSrcBits + (size_t)nRow * nStride : pCentre;
        }
        BlurSpan(apTap, pDst, nRowBytes, &pPass->fast);
        return;
    }
    for (int32_t j = 0; j < nRowBytes; j++)
    {
        double dSum = 0.0;
        for (int32_t k = -nHalf; k <= nHalf; k++)
        {
            int32_t nRow = r + k;
            BYTE nSample =
                nRow >= 0 && nRow < nHeight ? pSrcBits[(size_t)nRow * nStride + j] : pCentre[j];
            dSum += (double)nSample * (double)pPass->pKernel[KERNEL_CENTRE + k];
        }
        pDst[j] = BlurByte(dSum);
    }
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

// BlurSpanAvx2: BlurSpan on 16 bytes at a time; nBytes at least 16 (the last group overlaps).
__attribute__((target("avx2"))) void
BlurSpanAvx2(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast)
{
    __m256i aWeight[8];
    aWeight[0] = _mm256_set1_epi32(PairWeights(pFast->aHigh[0], pFast->aHigh[1]));
    aWeight[1] = _mm256_set1_epi32(PairWeights(pFast->aHigh[2], pFast->aHigh[3]));
    aWeight[2] = _mm256_set1_epi32(PairWeights(pFast->aHigh[4], pFast->aHigh[5]));
    aWeight[3] = _mm256_set1_epi32(PairWeights(pFast->aHigh[6], 0));
    aWeight[4] = _mm256_set1_epi32(PairWeights(pFast->aLow[0], pFast->aLow[1]));
    aWeight[5] = _mm256_set1_epi32(PairWeights(pFast->aLow[2], pFast->aLow[3]));
    aWeight[6] = _mm256_set1_epi32(PairWeights(pFast->aLow[4], pFast->aLow[5]));
    aWeight[7] = _mm256_set1_epi32(PairWeights(pFast->aLow[6], 0));
    const BYTE *p0 = apTap[0], *p1 = apTap[1], *p2 = apTap[2], *p3 = apTap[3], *p4 = apTap[4];
    const BYTE *p5 = apTap[5], *p6 = apTap[6], *p7 = apTap[7], *p8 = apTap[8], *p9 = apTap[9];
    const BYTE *p10 = apTap[10], *p11 = apTap[11], *p12 = apTap[12];
    // Read through a volatile pointer, the weights stay in memory: the multiply-adds take them
    // as operands, which leaves the registers to the samples.
    const __m256i *volatile pWeight = aWeight;
    const __m256i *w = pWeight;

#define LUMO_TAP(p) _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)((p) + j)))
    for (int32_t j = 0;; j += 16)
    {
        if (j > nBytes - 16)
            j = nBytes - 16;
        // Pair sums of the symmetric taps: at most 510, so 16-bit lanes hold them.
        __m256i c0 = LUMO_TAP(p6);
        __m256i c1 = _mm256_add_epi16(LUMO_TAP(p5), LUMO_TAP(p7));
        __m256i c2 = _mm256_add_epi16(LUMO_TAP(p4), LUMO_TAP(p8));
        __m256i c3 = _mm256_add_epi16(LUMO_TAP(p3), LUMO_TAP(p9));
        __m256i c4 = _mm256_add_epi16(LUMO_TAP(p2), LUMO_TAP(p10));
        __m256i c5 = _mm256_add_epi16(LUMO_TAP(p1), LUMO_TAP(p11));
        __m256i c6 = _mm256_add_epi16(LUMO_TAP(p0), LUMO_TAP(p12));
        __m256i z = _mm256_setzero_si256();
        __m256i q[2];
        for (int32_t h = 0; h < 2; h++)
        {
            __m256i a01 = h ? _mm256_unpackhi_epi16(c0, c1) : _mm256_unpacklo_epi16(c0, c1);
            __m256i a23 = h ? _mm256_unpackhi_epi16(c2, c3) : _mm256_unpacklo_epi16(c2, c3);
            __m256i a45 = h ? _mm256_unpackhi_epi16(c4, c5) : _mm256_unpacklo_epi16(c4, c5);
            __m256i a6 = h ? _mm256_unpackhi_epi16(c6, z) : _mm256_unpacklo_epi16(c6, z);
            __m256i hi = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(a01, w[0]), _mm256_madd_epi16(a23, w[1])),
                _mm256_add_epi32(_mm256_madd_epi16(a45, w[2]), _mm256_madd_epi16(a6, w[3])));
            __m256i lo = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(a01, w[4]), _mm256_madd_epi16(a23, w[5])),
                _mm256_add_epi32(_mm256_madd_epi16(a45, w[6]), _mm256_madd_epi16(a6, w[7])));
            // I = hi x 2^16 + lo; t = floor(I / 2^16); the integer part of the sum is t >> 12.
            __m256i t = _mm256_add_epi32(hi, _mm256_srai_epi32(lo, 16));
            __m256i qi = _mm256_srli_epi32(t, 12);
            // Rounding to single precision can lift the sum to the next integer only when its
            // fraction is within 2^-17 of 1: bits 16 ... 27 of I all set.
            __m256i kFrac = _mm256_set1_epi32(0xFFF);
            __m256i cand = _mm256_cmpeq_epi32(_mm256_and_si256(t, kFrac), kFrac);
            if (!_mm256_testz_si256(cand, cand))
            {
                // Lifted when 2^16 - rem <= half an ulp of the sum's binade in units of 2^-28,
                // that is (0xFFFF - rem) >> 3 below the highest power of two in 2q + 1.
                __m256i kRem = _mm256_set1_epi32(0xFFFF);
                __m256i x =
                    _mm256_srli_epi32(_mm256_sub_epi32(kRem, _mm256_and_si256(lo, kRem)), 3);
                __m256i y = _mm256_or_si256(_mm256_add_epi32(qi, qi), _mm256_set1_epi32(1));
                __m256i up =
                    _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_andnot_si256(x, y), x), cand);
                qi = _mm256_sub_epi32(qi, up);
            }
            q[h] = qi;
        }
        // Unsigned saturation clamps at 255 and restores the pixel order of the unpacks.
        __m256i r16 = _mm256_packus_epi32(q[0], q[1]);
        __m128i r8 =
            _mm_packus_epi16(_mm256_castsi256_si128(r16), _mm256_extracti128_si256(r16, 1));
        _mm_storeu_si128((__m128i *)(pOut + j), r8);
        if (j + 16 >= nBytes)
            break;
    }
#undef LUMO_TAP
}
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

// BlurSpan: the exact blur of a span (see effects.h).
void
BlurSpan(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast)
{
#if LUMO_CPU_X86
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

// BlurImage: kinds 0 to 2 from pSrc into pDst (both nHeight rows of nStride bytes): the row pass
// into an intermediate image, then the column pass into pDst, reporting after every row of each.
// Returns 1 when done, 0 on allocation failure or cancel; pSrc is never written.
int32_t
BlurImage(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nHeight, int32_t nStride,
          int32_t nBytesPerPixel, int32_t nKind)
{
    int32_t nResult = 0;
    float *pHalf = nullptr, *pRowKernel = nullptr, *pColumnKernel = nullptr;
    BYTE *pInter = nullptr;
    HGLOBAL hHalf = nullptr, hRowKernel = nullptr, hColumnKernel = nullptr, hInter = nullptr;
    BLURPASS rowPass = {}, columnPass = {};
    int32_t nRowBytes = nWidth * nBytesPerPixel;
    int64_t nPassRows = 2 * (int64_t)nHeight;

    hHalf = AllocWorkBlock(HALF_ENTRIES * sizeof(float), (BYTE **)&pHalf);
    if (!hHalf)
        goto cleanup;
    hRowKernel = AllocWorkBlock(KERNEL_ENTRIES * sizeof(float), (BYTE **)&pRowKernel);
    if (!hRowKernel)
        goto cleanup;
    hColumnKernel = AllocWorkBlock(KERNEL_ENTRIES * sizeof(float), (BYTE **)&pColumnKernel);
    if (!hColumnKernel)
        goto cleanup;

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

    hInter = AllocWorkBlock((int64_t)nHeight * nStride, &pInter);
    if (!hInter)
        goto cleanup;

    {
        // Each pass in bands of rows over the threads in force; the column pass starts once the
        // row pass is complete, since each of its rows reads thirteen rows of it.
        int32_t nThreads = PlanLoopThreads(nHeight, 1, BLUR_COST * (int64_t)nHeight * nRowBytes);
        if (ForEachBand(
                nHeight, 1, nThreads,
                [&](int32_t nBegin, int32_t nEnd, int32_t)
                {
                    for (int32_t r = nBegin; r < nEnd; r++)
                        BlurRow(pSrc + (size_t)r * nStride, pInter + (size_t)r * nStride, nWidth,
                                nBytesPerPixel, &rowPass);
                    return true;
                },
                [nPassRows](int32_t r) { return ProgressPercent(r, nPassRows); }) != LOOP_DONE)
            goto cleanup;
        if (ForEachBand(
                nHeight, 1, nThreads,
                [&](int32_t nBegin, int32_t nEnd, int32_t)
                {
                    for (int32_t r = nBegin; r < nEnd; r++)
                        BlurColumnRow(pInter, pDst + (size_t)r * nStride, r, nHeight, nStride,
                                      nRowBytes, &columnPass);
                    return true;
                },
                [nPassRows](int32_t r) { return ProgressPercent(r, nPassRows) + 50; }) != LOOP_DONE)
            goto cleanup;
    }
    nResult = 1;

cleanup:
    FreeWorkBlock(hInter);
    FreeWorkBlock(hColumnKernel);
    FreeWorkBlock(hRowKernel);
    FreeWorkBlock(hHalf);
    return nResult;
}
