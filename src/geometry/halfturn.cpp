// Half turn and mirrors at 1, 4, 8 and 24 bits. The result keeps the source's size and stride,
// so the work goes row by row: the half turn and the horizontal mirror reverse each row with
// LumoBase's row-reversal routine of the depth through a line buffer; the vertical flip moves
// whole rows, padding included.

#include "geometry.h"
#include "pool.h"

namespace
{

typedef void(LUMOBASE_CALL *INVERTLINEFN)(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);

// ReverseRows: work row i = source row nHeight - 1 - i (bHalfTurn) or i, its nWidth pixels
// reversed by pfnInvert into a line buffer of nStride bytes (cleared before each row when
// bClearLine, for the routines that OR pixels in) and copied whole into the work row. The rows go
// in bands over the threads in force, each with a line buffer of its own (one block holds them
// all). Reports (100 x i) / nHeight after each row and 100 at the end. Returns 1, or 0 on cancel or
// when the line buffers cannot be allocated or locked; they are freed on every path.
int32_t
ReverseRows(BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight, int32_t nStride,
            bool bHalfTurn, INVERTLINEFN pfnInvert, bool bClearLine)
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
                if (bClearLine)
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

// ReverseDepthRows: ReverseRows with the row-reversal routine of nBitCount: InvertLine1 and
// InvertLine4 OR pixels into a cleared line, InvertLine8 and InvertLine0 (24 bits) write them.
int32_t
ReverseDepthRows(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
                 int32_t nStride, bool bHalfTurn)
{
    switch (nBitCount)
    {
    case 1:
        return ReverseRows(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, InvertLine1, true);
    case 4:
        return ReverseRows(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, InvertLine4, true);
    case 8:
        return ReverseRows(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, InvertLine8, false);
    default:
        return ReverseRows(pWork, pSrc, nWidth, nHeight, nStride, bHalfTurn, InvertLine0, false);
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

// FlipRows: see geometry.h. The rows go in bands over the threads in force.
int32_t
FlipRows(int32_t, BYTE *pWork, const BYTE *pSrc, int32_t, int32_t nHeight, int32_t nSrcStride,
         int32_t)
{
    int32_t nThreads = PlanLoopThreads(nHeight, 1, (int64_t)nHeight * nSrcStride);
    int32_t nDone = ForEachBand(
        nHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t i = nBegin; i < nEnd; i++)
                memcpy(pWork + (ptrdiff_t)i * nSrcStride,
                       pSrc + (ptrdiff_t)(nHeight - 1 - i) * nSrcStride, (size_t)nSrcStride);
            return true;
        },
        ProgressOfRow(nHeight));
    if (nDone != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}
