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
    int32_t *pColumnMap;  // source column of each result column, or one band of them per slot
    int32_t nMapColumns;  // W, or (1 and 4 bits) the band a slot's map holds, refilled per row
    int32_t nSrcWidth;    // w
    float fScaleX;        // sx = w / W
    int32_t nSrcStride;   // S
    int32_t nDstStride;   // T
    const BYTE *pSrcBits; // source memory row 0
    BYTE *pDstBits;       // work memory row 0
    float fScaleY;        // sy = h / V
};

// Columns of the map of a 1- or 4-bit result whose whole map would be larger than the result:
// each thread's map then holds one band of this many columns (a multiple of 8), refilled row by
// row.
const int32_t RESIZE_MAP_BAND = 16384;

// BandMap: the map that the thread of slot nSlot reads: the whole map, or its own band.
int32_t *
BandMap(const RESIZESTATE *pState, int32_t W, int32_t nSlot)
{
    return pState->nMapColumns < W ? pState->pColumnMap + (ptrdiff_t)nSlot * pState->nMapColumns
                                   : pState->pColumnMap;
}

// FillColumnBand: pMap[x - nFrom] = the source column of result column x, for x in [nFrom, nTo),
// as MakeColumnMap gives them.
void
FillColumnBand(const RESIZESTATE *pState, int32_t *pMap, int32_t nFrom, int32_t nTo)
{
    for (int32_t x = nFrom; x < nTo; x++)
        pMap[x - nFrom] = ScaledIndex(x, pState->fScaleX, pState->nSrcWidth);
}

// Result rows nBegin ... nEnd - 1 of W pixels from the h source rows, on the thread of slot nSlot.
typedef void (*SCALEROWSFN)(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin,
                            int32_t nEnd, int32_t nSlot);

// ScaleRows1: the 1-bit result rows, each byte built from its 8 (or fewer) pixels and stored
// into the work row, band by band of the column map.
void
ScaleRows1(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd,
           int32_t nSlot)
{
    int32_t *pMap = BandMap(pState, W, nSlot);
    int32_t nBand = pState->nMapColumns;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        const BYTE *pFrom =
            pState->pSrcBits + (ptrdiff_t)ScaledIndex(y, pState->fScaleY, h) * pState->nSrcStride;
        BYTE *pTo = pState->pDstBits + (ptrdiff_t)y * pState->nDstStride;
        for (int32_t xb = 0; xb < W; xb += nBand)
        {
            int32_t nBandEnd = W - xb < nBand ? W : xb + nBand;
            if (nBand < W)
                FillColumnBand(pState, pMap, xb, nBandEnd);
            for (int32_t x0 = xb; x0 < nBandEnd; x0 += 8)
            {
                int32_t nByteEnd = nBandEnd - x0 < 8 ? nBandEnd : x0 + 8;
                uint32_t nByte = 0;
                for (int32_t x = x0; x < nByteEnd; x++)
                {
                    int32_t u = pMap[x - xb];
                    nByte |= (uint32_t)((pFrom[u >> 3] >> (7 - (u & 7))) & 1) << (7 - (x & 7));
                }
                pTo[x0 >> 3] = (BYTE)nByte;
            }
        }
    }
}

// ScaleRows4: the 4-bit result rows, two pixels per byte; as ScaleRows1 otherwise.
void
ScaleRows4(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd,
           int32_t nSlot)
{
    int32_t *pMap = BandMap(pState, W, nSlot);
    int32_t nBand = pState->nMapColumns;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        const BYTE *pFrom =
            pState->pSrcBits + (ptrdiff_t)ScaledIndex(y, pState->fScaleY, h) * pState->nSrcStride;
        BYTE *pTo = pState->pDstBits + (ptrdiff_t)y * pState->nDstStride;
        for (int32_t xb = 0; xb < W; xb += nBand)
        {
            int32_t nBandEnd = W - xb < nBand ? W : xb + nBand;
            if (nBand < W)
                FillColumnBand(pState, pMap, xb, nBandEnd);
            for (int32_t x = xb; x < nBandEnd; x += 2)
            {
                int32_t u = pMap[x - xb];
                uint32_t nByte = (u & 1 ? pFrom[u >> 1] & 0x0F : pFrom[u >> 1] >> 4) << 4;
                if (x + 1 < nBandEnd)
                {
                    u = pMap[x + 1 - xb];
                    nByte |= u & 1 ? pFrom[u >> 1] & 0x0F : pFrom[u >> 1] >> 4;
                }
                pTo[x >> 1] = (BYTE)nByte;
            }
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
ScaleRows8(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd, int32_t)
{
    ScaleRowsBytes(pState, h, W, nBegin, nEnd, 1);
}

void
ScaleRows24(const RESIZESTATE *pState, int32_t h, int32_t W, int32_t nBegin, int32_t nEnd, int32_t)
{
    ScaleRowsBytes(pState, h, W, nBegin, nEnd, 3);
}

// IsResizeDepth: whether the resize has kernels for nBitCount.
bool
IsResizeDepth(int32_t nBitCount)
{
    return nBitCount == 1 || nBitCount == 4 || nBitCount == 8 || nBitCount == 24;
}

// AcceptResize: the depth test, made as soon as the dialog is open and before anything is
// allocated.
FRAMESTATUS
AcceptResize(const DIBVIEW &src)
{
    return IsResizeDepth(src.nBitCount) ? FRAME_OK : FRAME_DEPTH;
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
    int64_t nRowBytes = ((int64_t)src.nBitCount * nDstWidth + 7) / 8; // the rest is padding
    // The work is the result's bytes and the source rows it samples: a reduction reads more than
    // it writes.
    int64_t nSampledRows = nDstHeight < src.nHeight ? nDstHeight : src.nHeight;
    int32_t nThreads = PlanLoopThreads(nDstHeight, 1, nImageBytes + nSampledRows * src.nStride);
    // A whole map at 1 and 4 bits is 32 and 8 times a result row: where that is more than the
    // whole result, each thread's map holds one band of columns instead.
    int32_t nMapColumns = nDstWidth;
    if (src.nBitCount <= 4 && (int64_t)nDstWidth * 4 > nImageBytes && nDstWidth > RESIZE_MAP_BAND)
        nMapColumns = RESIZE_MAP_BAND;
    int64_t nMapEntries = nMapColumns < nDstWidth ? (int64_t)nThreads * nMapColumns : nDstWidth;

    // Every byte of the result is written below (rows, their padding, header and table), so the
    // block is not zeroed first.
    if (!work.AllocRaw(nHeaderBytes + nImageBytes))
        return FRAME_MEMORY;
    if (!columnMap.Alloc(nMapEntries * 4))
        return FRAME_MEMORY;
    state.pColumnMap = (int32_t *)columnMap.pMem;
    state.nMapColumns = nMapColumns;
    state.nSrcWidth = src.nWidth;
    state.fScaleX = ScaleFactor(src.nWidth, nDstWidth);
    if (nMapColumns == nDstWidth)
        MakeColumnMap(state.pColumnMap, src.nWidth, nDstWidth);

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
    int32_t nDone = ForEachBand(
        nDstHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
        {
            pfnScale(&state, src.nHeight, nDstWidth, nBegin, nEnd, nSlot);
            for (int32_t y = nBegin; y < nEnd; y++)
                memset(state.pDstBits + (ptrdiff_t)y * nDstStride + nRowBytes, 0,
                       (size_t)(nDstStride - nRowBytes));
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
LumoImageSize(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nWidth, int32_t nHeight)
{
    FRAMEPLAN plan = {FRAME_DIALOG_THEN_CHECK, true,
                      nWidth >= 1 && nHeight >= 1 ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nWidth and nHeight must be 1 or more, nWidth at most 536870911, and the "
                      "result must fit 2147483647 bytes"};
    return RunReplacing(plan, hDib, nProg1, nProg2, AcceptResize,
                        [=](const DIBVIEW &src, HGLOBAL *phResult)
                        { return ResizeWork(src, nWidth, nHeight, phResult); });
}
