// LumoEmboss: the relief of a grey 8-bit image, in place. A 3 x 3 diagonal-difference kernel is
// evaluated at every interior pixel twice: the first pass finds the range of its values, the
// second stretches each value to 0 ... 255 and stores it one column left and one row up of its
// centre. The first pass saves each source row into a backup as it reaches it; the second reads
// its source rows from the backup and writes each finished row straight over the caller's, and
// the backup puts them back on cancel.
//
// The stretch truncates (v - minimum) / range x 255.0 in double precision. For the ranges that
// occur (1 ... 2040) that is exactly floor(255 d / range), d = v - minimum: 255 d / range is a
// multiple of 1 / range, more than 10^-4 from the next whole number unless it is one, and at
// whole numbers e the double result fl(fl(e / 255) x 255) is e itself for every e of 0 ... 255.
// The floor is (d x M) >> 23 with M = ceil(255 x 2^23 / range): the excess d (M - 255 x 2^23 /
// range) / 2^23 stays below 1 / range while range^2 < 2^23.

#include "effects.h"
#include "pool.h"

#if LUMO_CPU_X86
#include <immintrin.h>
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

#if LUMO_CPU_X86
// EMBOSSV: v of 32 outputs j ... j+31 as two vectors of 16-bit lanes: lane i of vEven holds
// output j + 2i, of vOdd output j + 2i + 1.
struct EMBOSSV
{
    __m256i vEven, vOdd;
};

// EmbossValuesAvx2: the kernel on 32 outputs from j, reading bytes j ... j+33 of each row. The
// byte-pair multiply-adds form 2 B(x-1) + B(x) and -A(x) - 2 A(x+1) of adjacent bytes; v lies in
// -1020 ... 1020, so 16-bit lanes hold every sum.
__attribute__((target("avx2"))) inline EMBOSSV
EmbossValuesAvx2(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t j)
{
    const __m256i kBelow = _mm256_set1_epi16(0x0102);          // bytes 2, 1
    const __m256i kAbove = _mm256_set1_epi16((int16_t)0xFEFF); // bytes -1, -2
    const __m256i kLow = _mm256_set1_epi16(0x00FF);
    __m256i b0 = _mm256_loadu_si256((const __m256i *)(pB + j));
    __m256i b1 = _mm256_loadu_si256((const __m256i *)(pB + j + 1));
    __m256i a1 = _mm256_loadu_si256((const __m256i *)(pA + j + 1));
    __m256i a2 = _mm256_loadu_si256((const __m256i *)(pA + j + 2));
    __m256i c0 = _mm256_loadu_si256((const __m256i *)(pC + j));
    __m256i c2 = _mm256_loadu_si256((const __m256i *)(pC + j + 2));
    EMBOSSV v;
    // Even outputs: C(x-1) is the low byte of each pair of c0, C(x+1) that of c2.
    v.vEven = _mm256_add_epi16(_mm256_maddubs_epi16(b0, kBelow), _mm256_maddubs_epi16(a1, kAbove));
    v.vEven = _mm256_add_epi16(
        v.vEven, _mm256_sub_epi16(_mm256_and_si256(c0, kLow), _mm256_and_si256(c2, kLow)));
    // Odd outputs: the high bytes.
    v.vOdd = _mm256_add_epi16(_mm256_maddubs_epi16(b1, kBelow), _mm256_maddubs_epi16(a2, kAbove));
    v.vOdd = _mm256_add_epi16(v.vOdd,
                              _mm256_sub_epi16(_mm256_srli_epi16(c0, 8), _mm256_srli_epi16(c2, 8)));
    return v;
}

// RangeRowAvx2: RangeRowPlain over outputs 0 ... n-1 (n at least 32; the last group overlaps).
__attribute__((target("avx2"))) void
RangeRowAvx2(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n, int32_t *pMin,
             int32_t *pMax)
{
    __m256i vMin = _mm256_set1_epi16(INT16_MAX), vMax = _mm256_set1_epi16(INT16_MIN);
    for (int32_t j = 0;; j += 32)
    {
        if (j > n - 32)
            j = n - 32;
        EMBOSSV v = EmbossValuesAvx2(pB, pC, pA, j);
        vMin = _mm256_min_epi16(vMin, _mm256_min_epi16(v.vEven, v.vOdd));
        vMax = _mm256_max_epi16(vMax, _mm256_max_epi16(v.vEven, v.vOdd));
        if (j + 32 >= n)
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

// StretchRowAvx2: StretchRowPlain over outputs 0 ... n-1 (n at least 32) in 16-bit lanes:
// (d x M) >> 23 as (d x (M >> 16) + ((d x (M & 0xFFFF)) >> 16)) >> 7, whose sum stays below 2^15
// because d x M / 2^23 is at most 255 + 1/128. Even and odd outputs are joined byte by byte.
__attribute__((target("avx2"))) void
StretchRowAvx2(const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n,
               const EMBOSSSTRETCH *pStretch, BYTE *pOut)
{
    const __m256i vMin = _mm256_set1_epi16((int16_t)pStretch->nMin);
    const __m256i vHigh = _mm256_set1_epi16((int16_t)(pStretch->nMultiplier >> 16));
    const __m256i vLow = _mm256_set1_epi16((int16_t)(pStretch->nMultiplier & 0xFFFF));
    for (int32_t j = 0;; j += 32)
    {
        if (j > n - 32)
            j = n - 32;
        EMBOSSV v = EmbossValuesAvx2(pB, pC, pA, j);
        __m256i dEven = _mm256_sub_epi16(v.vEven, vMin); // 0 ... 2040
        __m256i dOdd = _mm256_sub_epi16(v.vOdd, vMin);
        __m256i eEven = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(dEven, vHigh), _mm256_mulhi_epu16(dEven, vLow)), 7);
        __m256i eOdd = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(dOdd, vHigh), _mm256_mulhi_epu16(dOdd, vLow)), 7);
        _mm256_storeu_si256((__m256i *)(pOut + j),
                            _mm256_or_si256(eEven, _mm256_slli_epi16(eOdd, 8)));
        if (j + 32 >= n)
            break;
    }
}
#endif

// RangeRow: widens [*pMin, *pMax] by the n values of one centre row.
void
RangeRow(bool bAvx2, const BYTE *pB, const BYTE *pC, const BYTE *pA, int32_t n, int32_t *pMin,
         int32_t *pMax)
{
#if LUMO_CPU_X86
    if (bAvx2 && n >= 32)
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
#if LUMO_CPU_X86
    if (bAvx2 && n >= 32)
    {
        StretchRowAvx2(pB, pC, pA, n, pStretch, pOut);
        return;
    }
#endif
    (void)bAvx2;
    StretchRowPlain(pB, pC, pA, 0, n, pStretch, pOut);
}

// EmbossRows: the two passes over the caller's rows pBits, which the first pass also saves, row
// by row as it reaches them, into pBackup. The second pass reads the source rows from the backup
// and writes each finished row over the caller's. Returns 1 with the relief in pBits, or 0 on a
// range of 0 or cancel; *pbWritten tells whether any row of pBits was written before (the caller
// then restores them from the backup, which by then holds every row).
int32_t
EmbossRows(BYTE *pBits, BYTE *pBackup, int32_t nWidth, int32_t nHeight, int32_t nStride,
           bool *pbWritten)
{
    int32_t nMax = EMBOSS_MAX_START, nMin = EMBOSS_MIN_START;
    int32_t n = nWidth - 2; // computed columns 1 ... width-2, stored at 0 ... width-3
    int64_t nPassRows = 2 * (int64_t)nHeight;
    bool bAvx2 = CpuHasAvx2();
    EMBOSSSTRETCH stretch;
    *pbWritten = false;

    memcpy(pBackup, pBits, 2 * (size_t)nStride);
    // Both passes go in bands of centre rows over the threads in force (unit u is row u + 2); the
    // range is widened per thread and the threads' ranges joined, which gives the same range.
    int32_t nRows = nHeight - 2;
    int32_t nThreads = PlanLoopThreads(nRows, 1, 4 * (int64_t)nRows * nStride);
    int32_t anMin[THREADS_MAX], anMax[THREADS_MAX];
    for (int32_t t = 0; t < nThreads; t++)
    {
        anMin[t] = nMin;
        anMax[t] = nMax;
    }
    if (ForEachBand(
            nRows, 1, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
            {
                for (int32_t r = nBegin + 2; r < nEnd + 2; r++)
                {
                    const BYTE *pRow = pBits + (size_t)r * nStride;
                    RangeRow(bAvx2, pRow - 2 * (size_t)nStride, pRow - nStride, pRow, n,
                             &anMin[nSlot], &anMax[nSlot]);
                    memcpy(pBackup + (size_t)r * nStride, pRow, (size_t)nStride);
                }
                return true;
            },
            [nPassRows](int32_t u)
            {
                int32_t nPercent = ProgressPercent(u + 2, nPassRows);
                return nPercent < 50 ? nPercent : 50;
            }) != LOOP_DONE)
        return 0;
    for (int32_t t = 0; t < nThreads; t++)
    {
        nMin = anMin[t] < nMin ? anMin[t] : nMin;
        nMax = anMax[t] > nMax ? anMax[t] : nMax;
    }
    if (nMax == nMin)
    {
        RecordError(LUMO_ERR_IMAGE, "the image is uniform: its relief has nothing to stretch");
        return 0;
    }
    PrepareEmbossStretch(nMin, nMax, &stretch);

    // The results of centre row r - 1 land in row r, one column to the left.
    *pbWritten = nRows > 0;
    if (ForEachBand(
            nRows, 1, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t)
            {
                for (int32_t r = nBegin + 2; r < nEnd + 2; r++)
                {
                    const BYTE *pRow = pBackup + (size_t)r * nStride;
                    BYTE *pOut = pBits + (size_t)r * nStride;
                    StretchRow(bAvx2, pRow - 2 * (size_t)nStride, pRow - nStride, pRow, n, &stretch,
                               pOut);
                    pOut[nWidth - 2] = pOut[nWidth - 3];
                    pOut[nWidth - 1] = pOut[nWidth - 3];
                }
                return true;
            },
            [nPassRows](int32_t u)
            {
                int32_t nPercent = ProgressPercent(u + 2, nPassRows) + 50;
                return nPercent < 100 ? nPercent : 100;
            }) != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);

    // Rows 0 and 1 have no results of their own: they repeat rows 2 and 3.
    memcpy(pBits, pBits + 2 * (size_t)nStride, (size_t)nWidth);
    memcpy(pBits + (size_t)nStride, pBits + 3 * (size_t)nStride, (size_t)nWidth);
    return 1;
}

// EmbossWork: the relief of dib in place, through a backup of its rows. FRAME_OK when done;
// on allocation failure, a range of 0 or cancel the pixel rows are as before.
FRAMESTATUS
EmbossWork(DIBVIEW &dib)
{
    WORKBLOCK backup;
    bool bWritten = false;
    if (!backup.Alloc(dib.nImageBytes))
        return FRAME_MEMORY;
    if (EmbossRows(dib.pBits, backup.pMem, dib.nWidth, dib.nHeight, dib.nStride, &bWritten))
        return FRAME_OK;
    if (bWritten)
        memcpy(dib.pBits, backup.pMem, (size_t)dib.nImageBytes);
    // A uniform image is refused by the pass that measures it; otherwise the user cancelled.
    return LastErrorCode() == LUMO_ERR_IMAGE ? FRAME_IMAGE : FRAME_CANCELLED;
}

// AcceptEmboss: a grey 8-bit image with an interior column and the rows 2 and 3 that rows 0 and
// 1 repeat.
FRAMESTATUS
AcceptEmboss(const DIBVIEW &dib)
{
    if (dib.nBitCount != 8)
        return FRAME_DEPTH;
    if (IsGrayImage(dib.pBlock) == 0 || dib.nWidth < 3 || dib.nHeight < 4)
        return FRAME_IMAGE;
    return FRAME_OK;
}

} // namespace

// PrepareEmbossStretch: the stretch of [nMin, nMax] (see effects.h).
void
PrepareEmbossStretch(int32_t nMin, int32_t nMax, EMBOSSSTRETCH *pStretch)
{
    uint64_t nRange = (uint64_t)(nMax - nMin);
    pStretch->nMin = nMin;
    pStretch->nMultiplier = (uint32_t)(((255ull << 23) + nRange - 1) / nRange);
}

// StretchEmbossValue: one stretched value (see effects.h): (d x M) >> 23 in the two 16-bit halves
// of M that the vector kernel uses.
int32_t
StretchEmbossValue(int32_t v, const EMBOSSSTRETCH *pStretch)
{
    uint32_t d = (uint32_t)(v - pStretch->nMin);
    uint32_t nHigh = pStretch->nMultiplier >> 16, nLow = pStretch->nMultiplier & 0xFFFF;
    return (int32_t)((d * nHigh + ((d * nLow) >> 16)) >> 7);
}

// LumoEmboss: the relief of a grey 8-bit image hDib, in place. 1 when done; 0 on refusal (not a
// grey 8-bit image, or fewer than 3 columns or 4 rows), a uniform result, failure or cancel (the
// image then as before).
int32_t LUMOFX_CALL
LumoEmboss(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG,
                      true,
                      FRAME_OK,
                      "8-bit grey",
                      nullptr,
                      "8-bit grey images of at least 3 x 4 pixels"};
    return RunInPlace(plan, hDib, nProg1, nProg2, AcceptEmboss, EmbossWork);
}
