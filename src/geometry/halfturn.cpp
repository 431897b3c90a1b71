// Half turn and mirrors at 1, 4, 8 and 24 bits. The result keeps the source's size and stride,
// so the work goes row by row into a work area whose every byte the kernels write, padding
// included (it is not cleared first): the vertical flip moves whole rows; the half turn and the
// horizontal mirror reverse each row, at 24 and 8 bits straight into the work row, at 1 and 4
// bits with LumoBase's row-reversal routine through a cleared line buffer.
//
// Index:
//   ReverseRow24Ssse3              one 24-bit row reversed, 16 pixels a step
//   ReverseRow24, ReverseRow8      the row reversals of the half turn and mirror at 24 and 8 bits
//   StreamRowBands                 banded work rows with streaming stores and the reports
//   ReverseRowsDirect              half turn or mirror at 24 or 8 bits, straight into the work
//   ReverseRows, ReverseDepthRows  half turn or mirror through a line buffer (1 and 4 bits)
//   HalfTurn, MirrorRows, FlipRows the kernels of LumoRotation

#include "geometry.h"
#include "pool.h"
#include "vecstore.h"

#if LUMO_CPU_X86
#include <tmmintrin.h>
#endif

namespace
{

// RowGrain: the rows of a band group of stride nStride: about 256 KiB of them, so that the fence
// after each group costs nothing next to its stores.
inline int32_t
RowGrain(int32_t nStride)
{
    int32_t nRows = (256 << 10) / (nStride > 0 ? nStride : 1);
    return nRows > 1 ? nRows : 1;
}

} // namespace

#if LUMO_CPU_X86
// ReverseRow24Ssse3: see geometry.h. Target pixels x to x + 15 are the 16 source pixels that
// start at byte b = 3 (w - 16 - x), in reverse order. Each 16 target bytes take the bytes of two
// overlapping 16-byte windows of those 48 source bytes (at b + 30 and b + 32, b + 15 and b + 17,
// b and b + 2), each window shuffled into the target bytes it holds and the two ORed. Streaming,
// the pixels before the first 16-byte boundary of pDst go one by one so that the steps store
// aligned; the pixels after the last whole step go one by one in either case.
__attribute__((target("ssse3"))) void
ReverseRow24Ssse3(BYTE *pDst, const BYTE *pSrc, const BYTE *pAhead, int32_t nWidth, bool bStream)
{
    const char Z = (char)0x80; // a shuffle index that gives 0
    const __m128i nOrder0a = _mm_setr_epi8(15, Z, Z, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0);
    const __m128i nOrder0b = _mm_setr_epi8(Z, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m128i nOrder1a = _mm_setr_epi8(Z, Z, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1);
    const __m128i nOrder1b = _mm_setr_epi8(14, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m128i nOrder2a = _mm_setr_epi8(Z, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2);
    const __m128i nOrder2b = _mm_setr_epi8(15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    int32_t x = 0;
    if (bStream)
        for (; x < nWidth && ((uintptr_t)(pDst + 3 * (ptrdiff_t)x) & 15) != 0; x++)
            memcpy(pDst + 3 * (ptrdiff_t)x, pSrc + 3 * (ptrdiff_t)(nWidth - 1 - x), 3);
    for (; x + 16 <= nWidth; x += 16)
    {
        ptrdiff_t b = 3 * (ptrdiff_t)(nWidth - 16 - x);
        const BYTE *p = pSrc + b;
        _mm_prefetch((const char *)(pAhead + b), _MM_HINT_T0);
        __m128i v0 =
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 30)), nOrder0a),
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 32)), nOrder0b));
        __m128i v1 =
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 15)), nOrder1a),
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 17)), nOrder1b));
        __m128i v2 =
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), nOrder2a),
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 2)), nOrder2b));
        Store48((__m128i *)(pDst + 3 * (ptrdiff_t)x), v0, v1, v2, bStream);
    }
    for (; x < nWidth; x++)
        memcpy(pDst + 3 * (ptrdiff_t)x, pSrc + 3 * (ptrdiff_t)(nWidth - 1 - x), 3);
}
#endif

namespace
{

// ReverseRow24: the nWidth pixels of the 24-bit row pSrc in reverse order into pDst, with the
// vector kernel where the processor has it (streaming when bStream), else with InvertLine0.
void
ReverseRow24(BYTE *pDst, const BYTE *pSrc, const BYTE *pAhead, int32_t nWidth, bool bStream)
{
#if LUMO_CPU_X86
    if (CpuHasSsse3())
    {
        ReverseRow24Ssse3(pDst, pSrc, pAhead, nWidth, bStream);
        return;
    }
#endif
    (void)pAhead;
    (void)bStream;
    InvertLine0(pSrc, pDst, nWidth);
}

// ReverseRow8: the nWidth bytes of pSrc in reverse order into pDst (InvertLine8).
void
ReverseRow8(BYTE *pDst, const BYTE *pSrc, const BYTE *, int32_t nWidth, bool)
{
    InvertLine8(pSrc, pDst, nWidth);
}

typedef void (*REVERSEROWFN)(BYTE *pDst, const BYTE *pSrc, const BYTE *pAhead, int32_t nWidth,
                             bool bStream);

// StreamRowBands: row(i, bStream) for each work row i of nHeight rows of nStride bytes, in bands
// of whole row groups over the threads in force; bStream (streaming stores, fenced at the end of
// each band) for a large result. Reports (100 x i) / nHeight after each row and 100 at the end.
// Returns 1, or 0 on cancel.
template <typename ROW>
int32_t
StreamRowBands(int32_t nHeight, int32_t nStride, ROW &&row)
{
    int64_t nBytes = (int64_t)nHeight * nStride;
    bool bStream = UseStream(nBytes);
    int32_t nGrain = RowGrain(nStride);
    int32_t nDone = ForEachBand(
        nHeight, nGrain, PlanLoopThreads(nHeight, nGrain, nBytes),
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t i = nBegin; i < nEnd; i++)
                row(i, bStream);
            StreamFence(bStream);
            return true;
        },
        ProgressOfRow(nHeight));
    if (nDone != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}

// ReverseRowsDirect: work row i = source row nHeight - 1 - i (bHalfTurn) or i, its nWidth pixels
// of nPixelBytes (3 or 1) reversed by pfnReverse straight into the work row, whose padding bytes
// are set to 0, through StreamRowBands. Returns 1, or 0 on cancel.
int32_t
ReverseRowsDirect(BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight, int32_t nStride,
                  bool bHalfTurn, int32_t nPixelBytes, REVERSEROWFN pfnReverse)
{
    size_t nUsed = (size_t)nWidth * (size_t)nPixelBytes;
    return StreamRowBands(nHeight, nStride,
                          [&](int32_t i, bool bStream)
                          {
                              int32_t nFrom = bHalfTurn ? nHeight - 1 - i : i;
                              int32_t nNext = bHalfTurn ? (nFrom > 0 ? nFrom - 1 : nFrom)
                                                        : (nFrom + 1 < nHeight ? nFrom + 1 : nFrom);
                              BYTE *pRow = pWork + (ptrdiff_t)i * nStride;
                              pfnReverse(pRow, pSrc + (ptrdiff_t)nFrom * nStride,
                                         pSrc + (ptrdiff_t)nNext * nStride, nWidth, bStream);
                              memset(pRow + nUsed, 0, (size_t)nStride - nUsed);
                          });
}

typedef void(LUMOBASE_CALL *INVERTLINEFN)(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);

// ReverseRows: work row i = source row nHeight - 1 - i (bHalfTurn) or i, its nWidth pixels
// reversed by pfnInvert into a line buffer of nStride bytes, cleared before each row (the 1- and
// 4-bit routines OR pixels in), and copied whole into the work row. The rows go in bands over
// the threads in force, each with a line buffer of its own (one block holds them all). Reports
// (100 x i) / nHeight after each row and 100 at the end. Returns 1, or 0 on cancel or when the
// line buffers cannot be allocated or locked; they are freed on every path.
int32_t
ReverseRows(BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight, int32_t nStride,
            bool bHalfTurn, INVERTLINEFN pfnInvert)
{
    BYTE *pLines = nullptr;
    int32_t nThreads = PlanLoopThreads(nHeight, 1, (int64_t)nHeight * nStride);
    HGLOBAL hLines = AllocWorkBlock((int64_t)nStride * nThreads, &pLines);
    if (!hLines)
        return 0;
    int32_t nDone = ForEachBand(
        nHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
        {
            BYTE *pLine = pLines + (size_t)nSlot * nStride;
            for (int32_t i = nBegin; i < nEnd; i++)
            {
                int32_t nFrom = bHalfTurn ? nHeight - 1 - i : i;
                memset(pLine, 0, (size_t)nStride);
                pfnInvert(pSrc + (ptrdiff_t)nFrom * nStride, pLine, nWidth);
                memcpy(pWork + (ptrdiff_t)i * nStride, pLine, (size_t)nStride);
            }
            return true;
        },
        ProgressOfRow(nHeight));
    FreeWorkBlock(hLines);
    if (nDone != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}

// ReverseDepthRows: the half turn (bHalfTurn) or mirror at nBitCount: 24 and 8 bits straight
// into the work rows, 1 and 4 bits through a line buffer with InvertLine1 and InvertLine4.
int32_t
ReverseDepthRows(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
                 int32_t nStride, bool bHalfTurn)
{
    switch (nBitCount)
    {
    case 1:
        return ReverseRows(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, InvertLine1);
    case 4:
        return ReverseRows(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, InvertLine4);
    case 8:
        return ReverseRowsDirect(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, 1, ReverseRow8);
    default:
        return ReverseRowsDirect(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, 3, ReverseRow24);
    }
}

} // namespace

// HalfTurn, MirrorRows: see geometry.h.
int32_t
HalfTurn(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
         int32_t nSrcStride, int32_t)
{
    return ReverseDepthRows(nBitCount, pWork, pSrc, nWidth, nHeight, nSrcStride, true);
}

int32_t
MirrorRows(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
           int32_t nSrcStride, int32_t)
{
    return ReverseDepthRows(nBitCount, pWork, pSrc, nWidth, nHeight, nSrcStride, false);
}

// FlipRows: see geometry.h. The rows go through StreamRowBands; a large image is copied with
// streaming stores, each row prefetching the source row that comes next.
int32_t
FlipRows(int32_t, BYTE *pWork, const BYTE *pSrc, int32_t, int32_t nHeight, int32_t nSrcStride,
         int32_t)
{
    return StreamRowBands(nHeight, nSrcStride,
                          [&](int32_t i, bool bStream)
                          {
                              BYTE *pRow = pWork + (ptrdiff_t)i * nSrcStride;
                              const BYTE *pFrom = pSrc + (ptrdiff_t)(nHeight - 1 - i) * nSrcStride;
#if LUMO_CPU_SSE2
                              if (bStream)
                              {
                                  CopyRowStreamSse2(pRow, pFrom,
                                                    i + 1 < nHeight ? pFrom - nSrcStride : pFrom,
                                                    (size_t)nSrcStride);
                                  return;
                              }
#endif
                              memcpy(pRow, pFrom, (size_t)nSrcStride);
                          });
}
