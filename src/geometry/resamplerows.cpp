// The resampling's row kernels and their choice: the plain kernels of the two passes (one output
// at a time, the obvious sums that the vector kernels are tested against) and the choice between
// them and the AVX2 kernels of resampleavx2.cpp, which give the same bytes.
//
// Index:
//   ClampByte, HorizontalRowPlain, VerticalRowPlain   the plain kernels
//   UseAvx2, UseAvx512                     whether the vector kernels run
//   HorizontalRange, SpanRow                   a range of the rows pass, a sliding span of it
//   VerticalRow                                an output row of the columns pass
//   HorizontalRowWith, VerticalRowWith         each kernel on its own (tests, benchmarks)

#include "geometry.h"

namespace
{

// ClampByte: an integer sum of weight x sample products of nBits-bit weights, rounded, as a byte.
inline BYTE
ClampByte(int32_t nSum, int32_t nBits)
{
    int32_t v = (nSum + (1 << (nBits - 1))) >> nBits;
    return (BYTE)(v < 0 ? 0 : v > 255 ? 255 : v);
}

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

} // namespace

// VerticalRowPlain: see geometry.h.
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

// UseAvx2: see geometry.h.
bool
UseAvx2()
{
#if LUMO_CPU_X86
    return CpuHasAvx2();
#else
    return false;
#endif
}

// UseAvx512: see geometry.h.
bool
UseAvx512()
{
#if LUMO_CPU_X86
    return CpuHasAvx2() && CpuHasAvx512Vbmi() && CpuHasAvx512Vnni();
#else
    return false;
#endif
}

// HorizontalRange: see geometry.h.
void
HorizontalRange(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel,
                const BYTE *pSrc, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
#if LUMO_CPU_X86
    if (nKernel != RESAMPLE_KERNEL_PLAIN && pTaps->pGroups)
    {
        if (pTaps->nGroupKernel == RESAMPLE_KERNEL_AVX512)
            HorizontalRow24Avx512(pTaps, pSrc, pDst, nFrom, nTo);
        else if (nBytesPerPixel == 3)
            HorizontalRow24Avx2(pTaps, pSrc, pDst, nFrom, nTo);
        else
            HorizontalRow8Avx2(pTaps, pSrc, pDst, nFrom, nTo);
        return;
    }
#endif
    (void)nKernel;
    HorizontalRowPlain(pTaps, nBytesPerPixel, pSrc, pDst, nFrom, nTo);
}

// SpanRow: see geometry.h.
void
SpanRow(int32_t nKernel, const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pSrc,
        int32_t nBytesPerPixel, BYTE *pDst, int32_t nBytes)
{
#if LUMO_CPU_X86
    if (nKernel == RESAMPLE_KERNEL_AVX2 && IsSymmetric(pW, nTaps))
    {
        SymmetricSumAvx2(pW, nTaps, nBits, true, pSrc, nBytesPerPixel, pDst, 0, nBytes);
        return;
    }
    if (nKernel == RESAMPLE_KERNEL_AVX2)
    {
        SpanRowSplitAvx2(pW, nTaps, nBits, pSrc, nBytesPerPixel, pDst, nBytes);
        return;
    }
#endif
    (void)nKernel;
    VerticalRowPlain(pW, nTaps, nBits, pSrc, nBytesPerPixel, pDst, 0, nBytes);
}

// HorizontalRowWith: the rows pass of one row by kernel nKernel (RESAMPLE_KERNEL_PLAIN, _AVX2 or
// _AVX512); false, writing nothing, when that kernel cannot run or the taps have no groups for it.
bool
HorizontalRowWith(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel,
                  const BYTE *pSrc, BYTE *pDst)
{
    bool bRuns = nKernel == RESAMPLE_KERNEL_PLAIN ||
                 (pTaps->pGroups && pTaps->nGroupKernel == nKernel &&
                  (nKernel == RESAMPLE_KERNEL_AVX2 ? UseAvx2() : UseAvx512()));
    if (bRuns)
        HorizontalRange(nKernel, pTaps, nBytesPerPixel, pSrc, pDst, 0, pTaps->nOut);
    return bRuns;
}

// VerticalRow: see geometry.h.
void
VerticalRow(int32_t nKernel, const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0,
            ptrdiff_t nStep, BYTE *pDst, int32_t nBytes)
{
#if LUMO_CPU_X86
    // Its 16-bit weight pairs hold weights of at most 15 bits.
    if (nKernel == RESAMPLE_KERNEL_AVX512 && nBits <= ROW_BITS)
    {
        VerticalRowAvx512(pW, nTaps, nBits, pRow0, nStep, pDst, 0, nBytes);
        return;
    }
    if (nKernel == RESAMPLE_KERNEL_AVX2 && nBits <= ROW_BITS)
    {
        if (IsSymmetric(pW, nTaps))
            SymmetricSumAvx2(pW, nTaps, nBits, false, pRow0, nStep, pDst, 0, nBytes);
        else
            VerticalRowAvx2(pW, nTaps, nBits, pRow0, nStep, pDst, 0, nBytes);
        return;
    }
#endif
    (void)nKernel;
    VerticalRowPlain(pW, nTaps, nBits, pRow0, nStep, pDst, 0, nBytes);
}

// VerticalRowWith: the columns pass of output y over nBytes bytes by kernel nKernel, source
// sample i of the taps in row pRows + i x nStep; false when that kernel cannot run.
bool
VerticalRowWith(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t y, const BYTE *pRows,
                ptrdiff_t nStep, BYTE *pDst, int32_t nBytes)
{
    const int32_t *pW = pTaps->pWeights + (ptrdiff_t)y * pTaps->nTaps;
    const BYTE *pRow0 = pRows + (ptrdiff_t)pTaps->pStart[y] * nStep;
    bool bRuns =
        nKernel == RESAMPLE_KERNEL_PLAIN ||
        (pTaps->nBits <= ROW_BITS &&
         (nKernel == RESAMPLE_KERNEL_AVX2 ? UseAvx2()
                                          : nKernel == RESAMPLE_KERNEL_AVX512 && UseAvx512()));
    if (!bRuns)
        return false;
    VerticalRow(nKernel, pW, pTaps->nTaps, pTaps->nBits, pRow0, nStep, pDst, nBytes);
    return true;
}
