// LumoImageSize: nearest-neighbour resize of 1-, 4-, 8- and 24-bit images, independently in
// each direction. Every result pixel is a copy of one source pixel, chosen with single-precision
// scale factors and truncation, anchored at the bottom-left pixel; the colour table is carried
// over unchanged.

#include "geometry.h"
#include "pool.h"

namespace
{

// RESIZESTATE: the working values of one call, on the call's stack.
struct RESIZESTATE
{
    const int32_t *pColumnMap; // source column of each result column
    int32_t nSrcStride;        // S
    int32_t nDstStride;        // T
    const BYTE *pSrcBits;      // source memory row 0
    BYTE *pDstBits;            // work memory row 0
    float fScaleY;             // sy = h / V
};

// Result rows nBegin ... nEnd - 1 of W pixels from the h source rows.
typedef void (*SCALEROWSFN)(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin,
                            int32_t nEnd);

// ScaleRows1: the 1-bit result rows, each byte built from its 8 (or fewer) pixels and stored
// into the zero-filled work row.
void
ScaleRows1(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd)
{
    const int32_t *pMap = pState->pColumnMap;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        const BYTE *pFrom =
            pState->pSrcBits + (ptrdiff_t)ScaledIndex(y, pState->fScaleY, h) * pState->nSrcStride;
        BYTE *pTo = pState->pDstBits + (ptrdiff_t)y * pState->nDstStride;
        for (int32_t x0 = 0; x0 < W; x0 += 8)
        {
            int32_t nEnd = W - x0 < 8 ? W : x0 + 8;
            uint32_t nByte = 0;
            for (int32_t x = x0; x < nEnd; x++)
            {
                int32_t u = pMap[x];
                nByte |= (uint32_t)((pFrom[u >> 3] >> (7 - (u & 7))) & 1) << (7 - (x & 7));
            }
            pTo[x0 >> 3] = (BYTE)nByte;
        }
    }
}

// ScaleRows4: the 4-bit result rows, two pixels per byte; as ScaleRows1 otherwise.
void
ScaleRows4(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd)
{
    const int32_t *pMap = pState->pColumnMap;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        const BYTE *pFrom =
            pState->pSrcBits + (ptrdiff_t)ScaledIndex(y, pState->fScaleY, h) * pState->nSrcStride;
        BYTE *pTo = pState->pDstBits + (ptrdiff_t)y * pState->nDstStride;
        for (int32_t x = 0; x < W; x += 2)
        {
            int32_t u = pMap[x];
            uint32_t nByte = (u & 1 ? pFrom[u >> 1] & 0x0F : pFrom[u >> 1] >> 4) << 4;
            if (x + 1 < W)
            {
                u = pMap[x + 1];
                nByte |= u & 1 ? pFrom[u >> 1] & 0x0F : pFrom[u >> 1] >> 4;
            }
            pTo[x >> 1] = (BYTE)nByte;
        }
    }
}

// SampleRow24: the W pixels of one 24-bit result row from source row pFrom. Pixels move as
// 4-byte words while the fourth byte read is still inside the source row and the fourth byte
// written is overwritten by the next pixel; the last pixels go byte by byte.
void
SampleRow24(BYTE *pTo, const BYTE *pFrom, const int32_t *pMap, int32_t W, int32_t nWordPixels)
{
    int32_t x = 0;
#pragma GCC unroll 4
    for (; x < nWordPixels; x++)
    {
        uint32_t v;
        memcpy(&v, pFrom + 3 * (ptrdiff_t)pMap[x], 4);
        memcpy(pTo + 3 * (ptrdiff_t)x, &v, 4);
    }
    for (; x < W; x++)
    {
        const BYTE *pPixel = pFrom + 3 * (ptrdiff_t)pMap[x];
        pTo[3 * x] = pPixel[0];
        pTo[3 * x + 1] = pPixel[1];
        pTo[3 * x + 2] = pPixel[2];
    }
}

// ScaleRowsBytes: the 8-bit (nPixelBytes 1) or 24-bit (nPixelBytes 3) result rows. A result row
// that samples the same source row as the one before it in the same band is the same row, so it is
// copied.
void
ScaleRowsBytes(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd,
               int32_t nPixelBytes)
{
    const int32_t *pMap = pState->pColumnMap;
    int32_t nSrcLast = (int32_t)(((int64_t)pState->nSrcStride - 4) / 3);
    // Pixels that may move as words: not the last of the row, and reading no byte past the row.
    int32_t nWordPixels = W - 1;
    while (nWordPixels > 0 && pMap[nWordPixels - 1] > nSrcLast)
        nWordPixels--;
    size_t nRowBytes = (size_t)W * (size_t)nPixelBytes;
    int32_t rPrevious = -1;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        int32_t r = ScaledIndex(y, pState->fScaleY, h);
        const BYTE *pFrom = pState->pSrcBits + (ptrdiff_t)r * pState->nSrcStride;
        BYTE *pTo = pState->pDstBits + (ptrdiff_t)y * pState->nDstStride;
        if (r == rPrevious)
            memcpy(pTo, pTo - pState->nDstStride, nRowBytes);
        else if (nPixelBytes == 3)
            SampleRow24(pTo, pFrom, pMap, W, nWordPixels);
        else
        {
#pragma GCC unroll 4
            for (int32_t x = 0; x < W; x++)
                pTo[x] = pFrom[pMap[x]];
        }
        rPrevious = r;
    }
}

void
ScaleRows8(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd)
{
    ScaleRowsBytes(pState, h, W, nBegin, nEnd, 1);
}

void
ScaleRows24(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd)
{
    ScaleRowsBytes(pState, h, W, nBegin, nEnd, 3);
}

// ResizeWork: the locked image src scaled to nDstWidth x nDstHeight in a new block, unlocked,
// in *phResult. FRAME_OK when complete; src is never written and no work block survives.
FRAMESTATUS
ResizeWork(const DIBVIEW &src, int32_t nDstWidth, int32_t nDstHeight, HGLOBAL *phResult)
{
    RESIZESTATE state;
    SCALEROWSFN pfnScale = nullptr;
    WORKBLOCK work, columnMap;
    int32_t nHeaderBytes = src.nHeaderBytes;
    int64_t nDstStride = DibStride64(src.nBitCount, nDstWidth);
    // Sizes that no block of the library can hold are refused before anything is allocated.
    if (nDstStride > (DIB_MAX_BYTES - nHeaderBytes) / nDstHeight ||
        (int64_t)nDstWidth * 4 > DIB_MAX_BYTES)
        return FRAME_ARGUMENT;
    int64_t nImageBytes = nDstStride * nDstHeight;

    if (!work.Alloc(nHeaderBytes + nImageBytes))
        return FRAME_MEMORY;
    if (!columnMap.Alloc((int64_t)nDstWidth * 4))
        return FRAME_MEMORY;
    MakeColumnMap((int32_t *)columnMap.pMem, src.nWidth, nDstWidth);

    state.pColumnMap = (const int32_t *)columnMap.pMem;
    state.nSrcStride = src.nStride;
    state.nDstStride = (int32_t)nDstStride;
    state.pSrcBits = src.pBits;
    state.pDstBits = work.pMem + nHeaderBytes;
    state.fScaleY = ScaleFactor(src.nHeight, nDstHeight);
    switch (src.nBitCount)
    {
    case 1:
        pfnScale = ScaleRows1;
        break;
    case 4:
        pfnScale = ScaleRows4;
        break;
    case 8:
        pfnScale = ScaleRows8;
        break;
    case 24:
        pfnScale = ScaleRows24;
        break;
    default:
        return FRAME_DEPTH;
    }
    // The result rows go in bands over the threads in force; (100 x y) / height is reported
    // after each and 100 at the end.
    int32_t nThreads = PlanLoopThreads(nDstHeight, 1, nImageBytes);
    int32_t nDone = ForEachBand(
        nDstHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            pfnScale(&state, src.nHeight, nDstWidth, nBegin, nEnd);
            return true;
        },
        ProgressOfRow(nDstHeight));
    if (nDone != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);

    // The work image has the result's layout: with the caller's header and colour table and
    // the new size written in, it is the result.
    memcpy(work.pMem, src.pBlock, (size_t)nHeaderBytes);
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)work.pMem;
    pbi->biWidth = nDstWidth;
    pbi->biHeight = nDstHeight;
    pbi->biSizeImage = (DWORD)nImageBytes;
    *phResult = work.Release();
    return FRAME_OK;
}

} // namespace

// ScaleFactor: n / nTo rounded once to single precision (the quotient of two 32-bit integers in
// extended precision never lies on a rounding boundary of a float unless it is one).
float
ScaleFactor(int32_t n, int32_t nTo)
{
    return (float)((long double)n / (long double)nTo);
}

// ScaledIndex: trunc(i x fScale), the product formed exactly, held below nLimit: for requests
// past 2^25 pixels the rounded scale can reach one pixel past the source's last.
int32_t
ScaledIndex(int32_t i, float fScale, int32_t nLimit)
{
    int64_t n = (int64_t)((long double)i * (long double)fScale);
    return n < nLimit ? (int32_t)n : nLimit - 1;
}

// MakeColumnMap: entry x = the source column of result column x, for w source and W result
// columns.
void
MakeColumnMap(int32_t *pMap, int32_t w, int32_t W)
{
    float fScale = ScaleFactor(w, W);
    for (int32_t x = 0; x < W; x++)
        pMap[x] = ScaledIndex(x, fScale, w);
}

// LumoImageSize: the image of hDib scaled to nWidth x nHeight in a new block, hDib freed; on
// every refusal, failure and cancel hDib itself, unchanged (0 for a handle of 0).
HGLOBAL LUMOFX_CALL
LumoImageSize(HGLOBAL hDib, int32_t nProg1, int32_t nProg2, int32_t nWidth, int32_t nHeight)
{
    FRAMEPLAN plan = {FRAME_DIALOG_THEN_CHECK, true,
                      nWidth >= 1 && nHeight >= 1 ? FRAME_OK : FRAME_ARGUMENT};
    return RunReplacing(plan, hDib, nProg1, nProg2, AcceptAny,
                        [=](const DIBVIEW &src, HGLOBAL *phResult)
                        { return ResizeWork(src, nWidth, nHeight, phResult); });
}
