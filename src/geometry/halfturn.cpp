// Half turn and mirrors at 1, 4, 8 and 24 bits. The result keeps the source's size and stride,
// so the work goes row by row: the half turn and the horizontal mirror reverse each row with
// LumoBase's row-reversal routine of the depth through a line buffer; the vertical flip moves
// whole rows, padding included.

#include "geometry.h"

namespace
{

typedef void(LUMOBASE_CALL *INVERTLINEFN)(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);

// ReverseRows: work row i = source row h - 1 - i (bHalfTurn) or i, its w pixels reversed by
// pfnInvert into a line buffer of S bytes (cleared before each row when bClearLine, for the
// routines that OR pixels in) and copied whole into the work row. Reports (100 x i) / h after
// each row and 100 at the end. Returns 1, or 0 on cancel or when the line buffer cannot be
// allocated or locked; the line buffer is freed on every path.
int32_t
ReverseRows(BYTE *pWork, const BYTE *pSrc, int32_t w, int32_t h, int32_t S, bool bHalfTurn,
            INVERTLINEFN pfnInvert, bool bClearLine)
{
    BYTE *pLine = nullptr;
    int32_t nResult = 0;
    HGLOBAL hLine = AllocWorkBlock(S, &pLine);
    if (!hLine)
        return 0;
    for (int32_t i = 0; i < h; i++)
    {
        int32_t nFrom = bHalfTurn ? h - 1 - i : i;
        if (bClearLine)
            memset(pLine, 0, (size_t)S);
        pfnInvert(pSrc + (ptrdiff_t)nFrom * S, pLine, w);
        memcpy(pWork + (ptrdiff_t)i * S, pLine, (size_t)S);
        if (!PercentDlgProcess(ProgressPercent(i, h)))
            goto cleanup;
    }
    PercentDlgProcess(100);
    nResult = 1;

cleanup:
    FreeWorkBlock(hLine);
    return nResult;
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

// FlipRows: see geometry.h.
int32_t
FlipRows(BYTE *pWork, const BYTE *pSrc, int32_t h, int32_t S)
{
    for (int32_t i = 0; i < h; i++)
    {
        memcpy(pWork + (ptrdiff_t)i * S, pSrc + (ptrdiff_t)(h - 1 - i) * S, (size_t)S);
        if (!PercentDlgProcess(ProgressPercent(i, h)))
            return 0;
    }
    PercentDlgProcess(100);
    return 1;
}
