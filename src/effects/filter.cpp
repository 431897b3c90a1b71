// LumoFilter: five fixed neighbourhood filters on 24-bit and grey 8-bit images, in place through a
// work image: the 13-tap windowed-sinc blur (both directions, rows only, columns only; blur.cpp),
// the Roberts cross edge filter and the absolute Laplacian.

#include "effects.h"

#include <math.h>

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

// EdgeRowPlain: bytes [nFrom, nTo) of the edge filter for one row pair.
inline void
EdgeRowPlain(const BYTE *pRow, const BYTE *pAbove, BYTE *pDst, int32_t nFrom, int32_t nTo,
             int32_t nBytesPerPixel)
{
    for (int32_t j = nFrom; j < nTo; j++)
    {
        int32_t a = pRow[j] - pAbove[j + nBytesPerPixel];
        int32_t b = pRow[j + nBytesPerPixel] - pAbove[j];
        pDst[j] = (BYTE)(((a < 0 ? -a : a) + (b < 0 ? -b : b)) * 5);
    }
}

#if LUMO_CPU_X86
// EdgeRowAvx2: the edge filter on 32 bytes at a time; ((a + b) x 5) mod 256 is formed in
// wrapping byte arithmetic, which keeps exactly the low eight bits.
__attribute__((target("avx2"))) void
EdgeRowAvx2(const BYTE *pRow, const BYTE *pAbove, BYTE *pDst, int32_t nBytes,
            int32_t nBytesPerPixel)
{
    int32_t j = 0;
    for (; j + 32 <= nBytes; j += 32)
    {
        __m256i p0 = _mm256_loadu_si256((const __m256i *)(pRow + j));
        __m256i p1 = _mm256_loadu_si256((const __m256i *)(pRow + j + nBytesPerPixel));
        __m256i q0 = _mm256_loadu_si256((const __m256i *)(pAbove + j));
        __m256i q1 = _mm256_loadu_si256((const __m256i *)(pAbove + j + nBytesPerPixel));
        __m256i a = _mm256_sub_epi8(_mm256_max_epu8(p0, q1), _mm256_min_epu8(p0, q1));
        __m256i b = _mm256_sub_epi8(_mm256_max_epu8(p1, q0), _mm256_min_epu8(p1, q0));
        __m256i s = _mm256_add_epi8(a, b);
        __m256i s4 = _mm256_add_epi8(s, s);
        s4 = _mm256_add_epi8(s4, s4);
        _mm256_storeu_si256((__m256i *)(pDst + j), _mm256_add_epi8(s, s4));
    }
    EdgeRowPlain(pRow, pAbove, pDst, j, nBytes, nBytesPerPixel);
}

// LaplacianHalfAvx2: (|4 P - U - D - L - R| + 128) mod 256 in 16-bit lanes, one sample per lane.
__attribute__((target("avx2"))) inline __m256i
LaplacianHalfAvx2(__m256i p, __m256i u, __m256i d, __m256i l, __m256i r)
{
    __m256i p2 = _mm256_add_epi16(p, p);
    __m256i v = _mm256_sub_epi16(_mm256_add_epi16(p2, p2),
                                 _mm256_add_epi16(_mm256_add_epi16(u, d), _mm256_add_epi16(l, r)));
    return _mm256_add_epi16(_mm256_abs_epi16(v), _mm256_set1_epi16(128));
}

// LaplacianRowAvx2: the Laplacian on 32 bytes at a time. The even and odd bytes of each load are
// taken apart in 16-bit lanes (low byte masked, high byte shifted down) and the low bytes of the
// results joined again, so no lane crosses.
__attribute__((target("avx2"))) void
LaplacianRowAvx2(const BYTE *pBelow, const BYTE *pRow, const BYTE *pAbove, BYTE *pDst,
                 int32_t nBytes, int32_t nBytesPerPixel)
{
    const __m256i kLow = _mm256_set1_epi16(0xFF);
    int32_t j = 0;
    for (; j + 32 <= nBytes; j += 32)
    {
        __m256i p = _mm256_loadu_si256((const __m256i *)(pRow + j));
        __m256i u = _mm256_loadu_si256((const __m256i *)(pBelow + j));
        __m256i d = _mm256_loadu_si256((const __m256i *)(pAbove + j));
        __m256i l = _mm256_loadu_si256((const __m256i *)(pRow + j - nBytesPerPixel));
        __m256i r = _mm256_loadu_si256((const __m256i *)(pRow + j + nBytesPerPixel));
        __m256i vEven = LaplacianHalfAvx2(_mm256_and_si256(p, kLow), _mm256_and_si256(u, kLow),
                                          _mm256_and_si256(d, kLow), _mm256_and_si256(l, kLow),
                                          _mm256_and_si256(r, kLow));
        __m256i vOdd = LaplacianHalfAvx2(_mm256_srli_epi16(p, 8), _mm256_srli_epi16(u, 8),
                                         _mm256_srli_epi16(d, 8), _mm256_srli_epi16(l, 8),
                                         _mm256_srli_epi16(r, 8));
        _mm256_storeu_si256((__m256i *)(pDst + j), _mm256_or_si256(_mm256_and_si256(vEven, kLow),
                                                                   _mm256_slli_epi16(vOdd, 8)));
    }
    for (; j < nBytes; j++)
    {
        int32_t v = 4 * pRow[j] - pBelow[j] - pAbove[j] - pRow[j - nBytesPerPixel] -
                    pRow[j + nBytesPerPixel];
        pDst[j] = (BYTE)((v < 0 ? -v : v) + 128);
    }
}
#endif

// EdgeImage: kind 3 into the zero-filled pDst: rows 0 ... nHeight-2, columns 0 ... nWidth-2,
// reporting after each row. Returns 1 when done, 0 on cancel.
int32_t
EdgeImage(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nHeight, int32_t nStride,
          int32_t nBytesPerPixel)
{
    bool bAvx2 = CpuHasAvx2();
    int32_t nBytes = (nWidth - 1) * nBytesPerPixel;
    // Rows 0 ... nHeight-2 in bands over the threads in force.
    auto edge = [&](int32_t nBegin, int32_t nEnd, int32_t)
    {
        for (int32_t r = nBegin; r < nEnd; r++)
        {
            const BYTE *pRow = pSrc + (size_t)r * nStride;
            BYTE *pOut = pDst + (size_t)r * nStride;
#if LUMO_CPU_X86
            if (bAvx2)
                EdgeRowAvx2(pRow, pRow + nStride, pOut, nBytes, nBytesPerPixel);
            else
#endif
                EdgeRowPlain(pRow, pRow + nStride, pOut, 0, nBytes, nBytesPerPixel);
        }
        return true;
    };
    (void)bAvx2;
    int32_t nRows = nHeight - 1;
    return ForEachBand(nRows, 1, PlanLoopThreads(nRows, 1, (int64_t)nRows * nBytes), edge,
                       ProgressOfRow(nHeight)) == LOOP_DONE;
}

// LaplacianImage: kind 4 into the zero-filled pDst: rows 1 ... nHeight-2, columns 1 ... nWidth-2,
// reporting after each row. Returns 1 when done (also when nothing is computed), 0 on cancel.
int32_t
LaplacianImage(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nHeight, int32_t nStride,
               int32_t nBytesPerPixel)
{
    bool bAvx2 = CpuHasAvx2();
    int32_t nBytes = (nWidth - 2) * nBytesPerPixel; // bytes of columns 1 ... nWidth-2
    // Rows 1 ... nHeight-2 (unit u is row u + 1) in bands over the threads in force.
    auto laplacian = [&](int32_t nBegin, int32_t nEnd, int32_t)
    {
        for (int32_t r = nBegin + 1; r <= nEnd && nBytes > 0; r++)
        {
            const BYTE *pRow = pSrc + (size_t)r * nStride + nBytesPerPixel;
            BYTE *pOut = pDst + (size_t)r * nStride + nBytesPerPixel;
#if LUMO_CPU_X86
            if (bAvx2)
                LaplacianRowAvx2(pRow - nStride, pRow, pRow + nStride, pOut, nBytes,
                                 nBytesPerPixel);
            else
#endif
                for (int32_t j = 0; j < nBytes; j++)
                {
                    int32_t v = 4 * pRow[j] - pRow[j - nStride] - pRow[j + nStride] -
                                pRow[j - nBytesPerPixel] - pRow[j + nBytesPerPixel];
                    pOut[j] = (BYTE)((v < 0 ? -v : v) + 128);
                }
        }
        return true;
    };
    (void)bAvx2;
    int32_t nRows = nHeight - 2;
    return ForEachBand(nRows, 1, PlanLoopThreads(nRows, 1, (int64_t)nRows * nBytes), laplacian,
                       [nHeight](int32_t u)
                       { return ProgressPercent(u + 1, nHeight); }) == LOOP_DONE;
}

// FilterWork: runs kind nKind on the image dib into the work image pWork (header, table, rows).
// FRAME_OK when the work rows hold the result.
FRAMESTATUS
FilterWork(const DIBVIEW &dib, BYTE *pWork, int32_t nKind)
{
    BYTE *pWorkBits = pWork + dib.nHeaderBytes;
    int32_t nBytesPerPixel = dib.nBitCount == 8 ? 1 : 3;
    int32_t nDone = 0;
    switch (nKind)
    {
    case FILTER_BLUR:
    case FILTER_BLUR_HORIZONTAL:
    case FILTER_BLUR_VERTICAL:
        nDone = BlurImage(dib.pBits, pWorkBits, dib.nWidth, dib.nHeight, dib.nStride,
                          nBytesPerPixel, nKind);
        break;
    case FILTER_EDGE:
        nDone =
            EdgeImage(dib.pBits, pWorkBits, dib.nWidth, dib.nHeight, dib.nStride, nBytesPerPixel);
        break;
    case FILTER_LAPLACIAN:
        nDone = LaplacianImage(dib.pBits, pWorkBits, dib.nWidth, dib.nHeight, dib.nStride,
                               nBytesPerPixel);
        break;
    default:
        return FRAME_ARGUMENT;
    }
    return nDone ? FRAME_OK : FRAME_CANCELLED;
}

// AcceptFilter: the kinds are defined for one- and three-byte pixels only: 1-, 4-, 16- and 32-bit
// images are refused, as are 8-bit images whose palette is not grey.
FRAMESTATUS
AcceptFilter(const DIBVIEW &dib)
{
    return AcceptGreyOr24(dib, false);
}

} // namespace

// LumoFilter: filters hDib in place by kind nKind (FILTER_BLUR ... FILTER_LAPLACIAN). 1 when
// done; 0 on refusal (depth other than 24 and grey 8 bits), unknown kind, failure or cancel, the
// image then as before.
int32_t LUMOFX_CALL
LumoFilter(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nKind)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG,
                      true,
                      FRAME_OK,
                      "24-bit and 8-bit grey",
                      "nKind must be FILTER_BLUR (0) to FILTER_LAPLACIAN (4)",
                      "24-bit images and grey 8-bit ones (this 8-bit one is not grey)"};
    return RunInPlaceWithCopy(
        plan, hDib, nProg1, nProg2, AcceptFilter,
        [](const DIBVIEW &dib) { return dib.nHeaderBytes + dib.nImageBytes; },
        [nKind](const DIBVIEW &dib, BYTE *pWork) { return FilterWork(dib, pWork, nKind); },
        CommitWorkCopy);
}
