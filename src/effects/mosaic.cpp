// LumoMosaic: paints an image in square blocks, each with the value of its own bottom-left pixel,
// in place through a work image. Pixel values (colour-table indices or colour triplets) are
// copied, never mixed.

#include "effects.h"
#include "pool.h"

namespace
{

// PaintRow24: one painted row at 24 bits: every pixel of a block of n takes the block's first
// pixel. Writes only the 3 x nWidth pixel bytes: each pixel but the row's last as a 4-byte word
// whose fourth byte the next pixel overwrites, the last as three bytes.
void
PaintRow24(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t n)
{
    if (n == 1)
    {
        memcpy(pDst, pSrc, 3 * (size_t)nWidth);
        return;
    }
    for (int32_t x0 = 0; x0 < nWidth; x0 += n)
    {
        int32_t nEnd = x0 + n < nWidth ? x0 + n : nWidth;
        const BYTE *pSample = pSrc + 3 * (size_t)x0;
        uint32_t nWord =
            (uint32_t)pSample[0] | (uint32_t)pSample[1] << 8 | (uint32_t)pSample[2] << 16;
        int32_t nWords = nEnd < nWidth ? nEnd : nWidth - 1;
        int32_t x = x0;
        for (; x < nWords; x++)
            memcpy(pDst + 3 * (size_t)x, &nWord, 4);
        for (; x < nEnd; x++)
            memcpy(pDst + 3 * (size_t)x, pSample, 3);
    }
}

// PaintRow8: one painted row at 8 bits.
void
PaintRow8(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t n)
{
    if (n == 1)
    {
        memcpy(pDst, pSrc, (size_t)nWidth);
        return;
    }
    for (int32_t x0 = 0; x0 < nWidth; x0 += n)
    {
        int32_t nEnd = x0 + n < nWidth ? x0 + n : nWidth;
        memset(pDst + x0, pSrc[x0], (size_t)(nEnd - x0));
    }
}

// PaintRow4: one painted row at 4 bits, ORed into the zeroed work row: the sample nibble goes to
// the high nibble of an even pixel's byte and the low nibble of an odd one's.
void
PaintRow4(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t n)
{
    for (int32_t x0 = 0; x0 < nWidth; x0 += n)
    {
        int32_t nEnd = x0 + n < nWidth ? x0 + n : nWidth;
        int32_t nSample = GetIndex4(pSrc, x0);
        for (int32_t x = x0; x < nEnd; x++)
            OrIndex4(pDst, x, nSample);
    }
}

// PaintRow1: one painted row at 1 bit: a sample of 1 sets the bits of its block, a sample of 0
// leaves them 0.
void
PaintRow1(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t n)
{
    for (int32_t x0 = 0; x0 < nWidth; x0 += n)
    {
        if (!GetIndex1(pSrc, x0))
            continue;
        int32_t nEnd = x0 + n < nWidth ? x0 + n : nWidth;
        for (int32_t x = x0; x < nEnd; x++)
            OrIndex1(pDst, x, 1);
    }
}

typedef void (*PAINTROW)(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t n);

// PaintBlocks: the mosaic of pSrc, block row by block row from memory row 0 upward, the block
// rows in bands over the threads in force. Every row of a block row is the same, so the work image
// holds one painted row per block row: block row i, painted from source row i x n, is work row i
// (zero-filled before). Reports (100 x y0) / height after each block row. Returns 1 when done, 0
// on cancel.
int32_t
PaintBlocks(PAINTROW pfnPaint, const BYTE *pSrc, BYTE *pWork, int32_t nWidth, int32_t nHeight,
            int32_t nStride, int32_t n)
{
    int32_t nBlockRows = (int32_t)(((int64_t)nHeight + n - 1) / n);
    // The work is counted as the image's bytes: painting a row costs as much as writing it out
    // n times.
    int32_t nThreads = PlanLoopThreads(nBlockRows, 1, (int64_t)nHeight * nStride);
    return ForEachBand(
               nBlockRows, 1, nThreads,
               [&](int32_t nBegin, int32_t nEnd, int32_t)
               {
                   for (int32_t i = nBegin; i < nEnd; i++)
                       pfnPaint(pSrc + (size_t)i * n * nStride, pWork + (size_t)i * nStride, nWidth,
                                n);
                   return true;
               },
               [nHeight, n](int32_t i)
               { return ProgressPercent((int64_t)i * n, nHeight); }) == LOOP_DONE;
}

// CommitMosaic: writes every row y of the caller's image, stride bytes each, from work row y / n;
// the rows in bands over the threads in force.
void
CommitMosaic(const BYTE *pWork, BYTE *pDst, int32_t nHeight, int32_t nStride, int32_t n)
{
    int32_t nThreads = PlanLoopThreads(nHeight, 1, (int64_t)nHeight * nStride);
    ForEachBand(
        nHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t y = nBegin; y < nEnd; y++)
                memcpy(pDst + (size_t)y * nStride, pWork + (size_t)(y / n) * nStride,
                       (size_t)nStride);
            return true;
        },
        NoProgress());
}

// MosaicWork: the mosaic of dib with blocks of n painted into the work image pWork (header, table
// and one row per block row). FRAME_OK when every block row is painted.
FRAMESTATUS
MosaicWork(const DIBVIEW &dib, BYTE *pWork, int32_t n)
{
    PAINTROW pfnPaint = nullptr;
    switch (dib.nBitCount)
    {
    case 1:
        pfnPaint = PaintRow1;
        break;
    case 4:
        pfnPaint = PaintRow4;
        break;
    case 8:
        pfnPaint = PaintRow8;
        break;
    case 24:
        pfnPaint = PaintRow24;
        break;
    default:
        return FRAME_DEPTH;
    }
    return PaintBlocks(pfnPaint, dib.pBits, pWork + dib.nHeaderBytes, dib.nWidth, dib.nHeight,
                       dib.nStride, n)
               ? FRAME_OK
               : FRAME_CANCELLED;
}

} // namespace

// LumoMosaic: paints hDib in place in blocks of nBlock x nBlock pixels. 1 when done; 0 when
// nBlock is below 1 or not below both width and height, on another depth than 1, 4, 8 and 24,
// on failure or cancel (the image then as before).
int32_t LUMOFX_CALL
LumoMosaic(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nBlock)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, FRAME_OK, "1-, 4-, 8- and 24-bit",
                      "nBlock must be at least 1 and smaller than the image's width and height"};
    return RunInPlaceWithCopy(
        plan, hDib, nProg1, nProg2,
        [nBlock](const DIBVIEW &dib) {
            return dib.nWidth > nBlock && dib.nHeight > nBlock && nBlock >= 1 ? FRAME_OK
                                                                              : FRAME_ARGUMENT;
        },
        // Header, table and one row per block row.
        [nBlock](const DIBVIEW &dib)
        { return dib.nHeaderBytes + ((int64_t)dib.nHeight + nBlock - 1) / nBlock * dib.nStride; },
        [nBlock](const DIBVIEW &dib, BYTE *pWork) { return MosaicWork(dib, pWork, nBlock); },
        [nBlock](const DIBVIEW &dib, const BYTE *pWork, int64_t)
        { CommitMosaic(pWork + dib.nHeaderBytes, dib.pBits, dib.nHeight, dib.nStride, nBlock); });
}
