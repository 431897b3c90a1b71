// LumoEmboss: the relief of a grey 8-bit image, in place. A 3 x 3 diagonal-difference kernel is
// evaluated at every interior pixel twice: the first pass finds the range of its values, the
// second stretches each value to 0 ... 255 and stores it one column left and one row up of its
// centre. The source is read through three rotating one-row buffers, so the second pass writes
// each finished row straight into the caller's rows; a backup of the rows taken before the passes
// puts them back on cancel.
//
// The stretch truncates (v - minimum) / range x 255.0 in double precision. For the ranges that
// occur (1 ... 2040) that is exactly floor(255 (v - minimum) / range), and a single-precision
// (v - minimum) x (255 / range) + 0.5 / range, truncated, gives that floor too: its rounding error
// stays below a tenth of the half step of 1 / range that the bias adds.

#include "effects.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define LUMO_X86 1
#endif

namespace
{

const int32_t EMBOSS_MAX_START = 0;      // the running maximum starts at 0.0
const int32_t EMBOSS_MIN_START = 999999; // and the running minimum at 999999.0

// EmbossValue: v at centre column x + 1 of the rows below (pB), at (pC) and above (pA) the
// centre, x counted from the left neighbour.
inline int32_t
EmbossValue(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t x)
{
    return 2 * pB[x] + pB[x + 1] + pC[x] - pC[x + 2] - pA[x + 1] - 2 * pA[x + 2];
}

// RangeRowPlain: widens [*pMin, *pMax] by the values of outputs [nFrom, nTo) of one centre row.
void
RangeRowPlain(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t nFrom, int32_t nTo,
              int32_t *pMin, int32_t *pMax)
{
    for (int32_t x = nFrom; x < nTo; x++)
    {
        int32_t v = EmbossValue(pB, pC, pA, x);
        if (v > *pMax)
            *pMax = v;
        if (v < *pMin)
            *pMin = v;
    }
}

// StretchRowPlain: outputs [nFrom, nTo) of one centre row, stretched.
void
StretchRowPlain(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t nFrom, int32_t nTo,
                const EMBOSSSTRETCH *pStretch, BYTE *pOut)
{
    for (int32_t x = nFrom; x < nTo; x++)
        pOut[x] = (BYTE)StretchEmbossValue(EmbossValue(pB, pC, pA, x), pStretch);
}

#ifdef LUMO_X86
// EmbossValuesAvx2: v of outputs j ... j+15 in 16-bit lanes (they lie within -1020 ... 1020).
__attribute__((target("avx2"))) inline __m256i
EmbossValuesAvx2(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t j)
{
#define LUMO_LOAD16(p) _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p)))
    __m256i b0 = LUMO_LOAD16(pB + j), b1 = LUMO_LOAD16(pB + j + 1);
    __m256i c0 = LUMO_LOAD16(pC + j), c2 = LUMO_LOAD16(pC + j + 2);
    __m256i a1 = LUMO_LOAD16(pA + j + 1), a2 = LUMO_LOAD16(pA + j + 2);
#undef LUMO_LOAD16
    __m256i plus = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(b0, b0), b1), c0);
    __m256i minus = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(a2, a2), a1), c2);
    return _mm256_sub_epi16(plus, minus);
}

// RangeRowAvx2: RangeRowPlain over outputs 0 ... n-1 (n at least 16; the last group overlaps).
__attribute__((target("avx2"))) void
RangeRowAvx2(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n, int32_t *pMin,
             int32_t *pMax)
{
    __m256i vMin = _mm256_set1_epi16(INT16_MAX), vMax = _mm256_set1_epi16(INT16_MIN);
    for (int32_t j = 0;; j += 16)
    {
        if (j > n - 16)
            j = n - 16;
        __m256i v = EmbossValuesAvx2(pB, pC, pA, j);
        vMin = _mm256_min_epi16(vMin, v);
        vMax = _mm256_max_epi16(vMax, v);
        if (j + 16 >= n)
            break;
    }
    int16_t aMin[16], aMax[16];
    _mm256_storeu_si256((__m256i *)aMin, vMin);
    _mm256_storeu_si256((__m256i *)aMax, vMax);
    for (int32_t i = 0; i < 16; i++)
    {
        if (aMax[i] > *pMax)
            *pMax = aMax[i];
        if (aMin[i] < *pMin)
            *pMin = aMin[i];
    }
}

// StretchRowAvx2: StretchRowPlain over outputs 0 ... n-1 (n at least 16), the same
// single-precision multiply and add in eight lanes.
__attribute__((target("avx2"))) void
StretchRowAvx2(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n,
               const EMBOSSSTRETCH *pStretch, BYTE *pOut)
{
    const __m256i vMin = _mm256_set1_epi16((int16_t)pStretch->nMin);
    const __m256 vScale = _mm256_set1_ps(pStretch->fScale);
    const __m256 vBias = _mm256_set1_ps(pStretch->fBias);
    for (int32_t j = 0;; j += 16)
    {
        if (j > n - 16)
            j = n - 16;
        __m256i d = _mm256_sub_epi16(EmbossValuesAvx2(pB, pC, pA, j), vMin);
        __m256i d0 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(d));
        __m256i d1 = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(d, 1));
        __m256i e0 = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(d0), vScale), vBias));
        __m256i e1 = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(d1), vScale), vBias));
        __m256i e = _mm256_permute4x64_epi64(_mm256_packus_epi32(e0, e1), 0xD8);
        __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1));
        _mm_storeu_si128((__m128i *)(pOut + j), b);
        if (j + 16 >= n)
            break;
    }
}
#endif

// RangeRow: widens [*pMin, *pMax] by the n values of one centre row.
void
RangeRow(bool bAvx2, const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n, int32_t *pMin,
         int32_t *pMax)
{
#ifdef LUMO_X86
    if (bAvx2 && n >= 16)
    {
        RangeRowAvx2(pB, pC, pA, n, pMin, pMax);
        return;
    }
#endif
    (void)bAvx2;
    RangeRowPlain(pB, pC, pA, 0, n, pMin, pMax);
}

// StretchRow: the n stretched values of one centre row into pOut[0 ... n-1].
void
StretchRow(bool bAvx2, const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n,
           const EMBOSSSTRETCH *pStretch, BYTE *pOut)
{
#ifdef LUMO_X86
    if (bAvx2 && n >= 16)
    {
        StretchRowAvx2(pB, pC, pA, n, pStretch, pOut);
        return;
    }
#endif
    (void)bAvx2;
    StretchRowPlain(pB, pC, pA, 0, n, pStretch, pOut);
}

// EMBOSSROWS: the three rotating row buffers; apRow[0] holds the oldest row.
struct EMBOSSROWS
{
    HGLOBAL ahRow[3];
    BYTE *apRow[3];
};

// LoadRow: copies source row r into the oldest buffer, which becomes the newest.
inline void
LoadRow(EMBOSSROWS *pRows, const BYTE *pBits, int32_t nStride, int32_t nWidth, int32_t r)
{
    BYTE *pOldest = pRows->apRow[0];
    memcpy(pOldest, pBits + (size_t)r * nStride, (size_t)nWidth);
    pRows->apRow[0] = pRows->apRow[1];
    pRows->apRow[1] = pRows->apRow[2];
    pRows->apRow[2] = pOldest;
}

// EmbossRows: the two passes over the caller's rows pBits. Returns 1 with the relief in pBits,
// or 0 on allocation failure, a range of 0 or cancel; *pbWritten tells whether any row of pBits
// was written before the failure (the caller then restores them).
int32_t
EmbossRows(BYTE *pBits, int32_t nWidth, int32_t nHeight, int32_t nStride, bool *pbWritten)
{
    EMBOSSROWS rows = {};
    int32_t nResult = 0;
    int32_t nMax = EMBOSS_MAX_START, nMin = EMBOSS_MIN_START;
    int32_t n = nWidth - 2; // computed columns 1 ... width-2, stored at 0 ... width-3
    int64_t nPassRows = 2 * (int64_t)nHeight;
    bool bAvx2 = CpuHasAvx2();
    EMBOSSSTRETCH stretch;
    *pbWritten = false;

    for (int32_t i = 0; i < 3; i++)
    {
        rows.ahRow[i] = AllocWorkBlock(nWidth, &rows.apRow[i]);
        if (!rows.ahRow[i])
            goto cleanup;
    }

    LoadRow(&rows, pBits, nStride, nWidth, 0);
    LoadRow(&rows, pBits, nStride, nWidth, 1);
    for (int32_t r = 2; r < nHeight; r++)
    {
        LoadRow(&rows, pBits, nStride, nWidth, r);
        RangeRow(bAvx2, rows.apRow[0], rows.apRow[1], rows.apRow[2], n, &nMin, &nMax);
        int32_t nPercent = ProgressPercent(r, nPassRows);
        if (!PercentDlgProcess(nPercent < 50 ? nPercent : 50))
            goto cleanup;
    }
    if (nMax == nMin)
        goto cleanup;
    PrepareEmbossStretch(nMin, nMax, &stretch);

    LoadRow(&rows, pBits, nStride, nWidth, 0);
    LoadRow(&rows, pBits, nStride, nWidth, 1);
    for (int32_t r = 2; r < nHeight; r++)
    {
        // Row r is in its buffer before the results for centre row r - 1 overwrite it.
        LoadRow(&rows, pBits, nStride, nWidth, r);
        BYTE *pOut = pBits + (size_t)r * nStride;
        *pbWritten = true;
        StretchRow(bAvx2, rows.apRow[0], rows.apRow[1], rows.apRow[2], n, &stretch, pOut);
        pOut[nWidth - 2] = pOut[nWidth - 3];
        pOut[nWidth - 1] = pOut[nWidth - 3];
        int32_t nPercent = ProgressPercent(r, nPassRows) + 50;
        if (!PercentDlgProcess(nPercent < 100 ? nPercent : 100))
            goto cleanup;
    }
    PercentDlgProcess(100);

    // Rows 0 and 1 have no results of their own: they repeat rows 2 and 3.
    memcpy(pBits, pBits + 2 * (size_t)nStride, (size_t)nWidth);
    memcpy(pBits + (size_t)nStride, pBits + 3 * (size_t)nStride, (size_t)nWidth);
    nResult = 1;

cleanup:
    for (int32_t i = 0; i < 3; i++)
        FreeWorkBlock(rows.ahRow[i]);
    return nResult;
}

// EmbossDib: the relief of hDib in place. Returns 1 when done, 0 on allocation failure, a range
// of 0 or cancel; the pixel rows are then as before.
int32_t
EmbossDib(HGLOBAL hDib)
{
    DIBVIEW dib;
    HGLOBAL hBackup = nullptr;
    BYTE *pBackup = nullptr;
    bool bWritten = false;
    int32_t nResult = 0;
    if (LockDib(hDib, &dib) != DIB_LOCKED)
        return 0;

    hBackup = AllocWorkBlock(dib.nImageBytes, &pBackup);
    if (!hBackup)
        goto cleanup;
    memcpy(pBackup, dib.pBits, (size_t)dib.nImageBytes);
    nResult = EmbossRows(dib.pBits, dib.nWidth, dib.nHeight, dib.nStride, &bWritten);
    if (!nResult && bWritten)
        memcpy(dib.pBits, pBackup, (size_t)dib.nImageBytes);

cleanup:
    FreeWorkBlock(hBackup);
    UnlockDib(hDib);
    return nResult;
}

} // namespace

// PrepareEmbossStretch: the stretch of [nMin, nMax] (see effects.h).
void
PrepareEmbossStretch(int32_t nMin, int32_t nMax, EMBOSSSTRETCH *pStretch)
{
    float fRange = (float)(nMax - nMin);
    pStretch->nMin = nMin;
    pStretch->fScale = 255.0f / fRange;
    pStretch->fBias = 0.5f / fRange;
}

// StretchEmbossValue: one stretched value (see effects.h); the vector kernel does the same
// multiply and add.
int32_t
StretchEmbossValue(int32_t v, const EMBOSSSTRETCH *pStretch)
{
    float fProduct = (float)(v - pStretch->nMin) * pStretch->fScale;
    return (int32_t)(fProduct + pStretch->fBias);
}

// LumoEmboss: the relief of a grey 8-bit image hDib, in place. 1 when done; 0 on refusal (not a
// grey 8-bit image, or fewer than 3 columns or 4 rows), a uniform result, failure or cancel (the
// image then as before).
int32_t LUMOFX_CALL
LumoEmboss(HGLOBAL hDib, int32_t nProg1, int32_t nProg2)
{
    DIBVIEW dib;
    if (LockDib(hDib, &dib) != DIB_LOCKED)
        return 0;
    // The relief needs an interior column and the rows 2 and 3 that rows 0 and 1 repeat.
    bool bAccepted =
        dib.nBitCount == 8 && IsGrayImage(dib.pBlock) != 0 && dib.nWidth >= 3 && dib.nHeight >= 4;
    UnlockDib(hDib);
    if (!bAccepted)
        return 0;
    if (!PercentDlgOpen(nProg1, nProg2))
        return 0;
    int32_t nResult = EmbossDib(hDib);
    PercentDlgClose();
    return nResult;
}
