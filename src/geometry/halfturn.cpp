// Half turn and mirrors at 1, 4, 8 and 24 bits. The result keeps the source's size and stride,
// so the work goes row by row: the half turn and the horizontal mirror reverse each row with
// LumoBase's row-reversal routine of the depth through a line buffer; the vertical flip moves
// whole rows, padding included.

#include "geometry.h"
#include "pool.h"

namespace
{

typedef void(LUMOBASE_CALL *INVERTLINEFN)(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);

// ReverseRows: work row i = source row h - 1 - i (bHalfTurn) or i, its w pixels reversed by
// pfnInvert into a line buffer of S bytes (cleared before each row when bClearLine, for the
// routines that OR pixels in) and copied whole into the work row. The rows go in bands over the
// threads in force, each with a line buffer of its own (one block holds them all). Reports
// (100 x i) / h after each row and 100 at the end. Returns 1, or 0 on cancel or when the line
// buffers cannot be allocated or locked; they are freed on every path.
int32_t
ReverseRows(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S, bool bHalfTurn,
            INVERTLINEFN pfnInvert, bool bClearLine)
{
    BYTE *pLines = nullptr;
    int32_t nThreads = PlanLoopThreads(h, 1, (int64_t)h * S);
    HGLOBAL hLines = AllocWorkBlock((int64_t)S * nThreads, &pLines);
    if (!hLines)
        return 0;
    int32_t nDone = ForEachBand(
        h, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
        {
            BYTE *pLine = pLines + (size_t)nSlot * S;
            for (int32_t i = nBegin; i < nEnd; i++)
            {
                int32_t nFrom = bHalfTurn ? h - 1 - i : i;
                if (bClearLine)
                    memset(pLine, 0, (size_t)S);
                pfnInvert(pSrc + (ptrdiff_t)nFrom * S, pLine, w);
                memcpy(pWork + (ptrdiff_t)i * S, pLine, (size_t)S);
            }
            return true;
        },
        ProgressOfRow(h));
    FreeWorkBlock(hLines);
    if (nDone != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}

} // namespace

// HalfTurn1 .. MirrorRows24: see geometry.h.
int32_t
HalfTurn1(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, true, InvertLine1, true);
}

int32_t
HalfTurn4(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, true, InvertLine4, true);
}

int32_t
HalfTurn8(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, true, InvertLine8, false);
}

int32_t
HalfTurn24(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, true, InvertLine0, false);
}

int32_t
MirrorRows1(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, false, InvertLine1, true);
}

int32_t
MirrorRows4(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, false, InvertLine4, true);
}

int32_t
MirrorRows8(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, false, InvertLine8, false);
}

int32_t
MirrorRows24(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S)
{
    return ReverseRows(pWork, pSrc, w, h, S, false, InvertLine0, false);
}

// FlipRows: see geometry.h. The rows go in bands over the threads in force.
int32_t
FlipRows(BYTE *pWork, const BYTE *pSrc, int32_t h, int32_t S)
{
    int32_t nThreads = PlanLoopThreads(h, 1, (int64_t)h * S);
    int32_t nDone = ForEachBand(
        h, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t i = nBegin; i < nEnd; i++)
                memcpy(pWork + (ptrdiff_t)i * S, pSrc + (ptrdiff_t)(h - 1 - i) * S, (size_t)S);
            return true;
        },
        ProgressOfRow(h));
    if (nDone != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}
