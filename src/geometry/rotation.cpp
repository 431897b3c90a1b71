// LumoRotation: half and quarter turns and the two mirrors of 1-, 4-, 8- and 24-bit images.
// A kernel of the depth and mode writes the transformed rows into a work image (zero-filled for
// the quarter turns, whose kernels write only the bytes that hold pixels), a
// copy of the caller's header and colour table followed by rows of the result stride; the
// result is that image with its header rewritten (width and height exchanged for a quarter
// turn), or a block of the result rows copied out of it. The caller's block is freed only once
// the result exists.

#include "geometry.h"

namespace
{

// The kernel of each mode, by mode number (ROTATE_180 ... FLIP_HORIZONTAL).
const ROTATEKERNEL ROTATE_KERNELS[] = {HalfTurn, QuarterTurnCcw, QuarterTurnCw, FlipRows,
                                       MirrorRows};
static_assert(sizeof(ROTATE_KERNELS) / sizeof(ROTATE_KERNELS[0]) == FLIP_HORIZONTAL + 1,
              "one kernel per mode");

// ROTATEPLAN: the sizes of one call, worked out from the caller's header and the mode.
struct ROTATEPLAN
{
    int32_t nHeaderBytes; // header and colour table
    int32_t nSrcStride;
    int32_t nTurnStride; // a result row of the source's height in pixels (quarter turns only)
    int32_t nRows;       // rows of the result
    int32_t nRowBytes;   // stride of the result
    int32_t nSkipRows;   // work rows before the first result row
    int32_t nWorkRows;   // rows of the work area that the kernel writes
};

// PlanRotation: fills *pPlan for the image and mode; false for a depth without kernels or for
// sizes that no block of the library can hold.
//
// The work area has the rows of the result stride that the kernel writes: the source's height
// for the half turn and the mirrors; for a quarter turn one per source column at 8 and 24 bits,
// and one per pixel position of the used bytes of a source row at 1 and 4 bits, padding pixels
// included (the rows that a whole padded source row would give past these are never written or
// read, so they are not allocated).
bool
PlanRotation(const DIBVIEW *pSrc, int32_t nMode, ROTATEPLAN *pPlan)
{
    int32_t nWidth = pSrc->nWidth;
    int64_t nPositions = nWidth; // pixel positions of the used bytes of a source row
    switch (pSrc->nBitCount)
    {
    case 1:
        nPositions = 8 * (((int64_t)nWidth + 7) / 8);
        break;
    case 4:
        nPositions = 2 * (((int64_t)nWidth + 1) / 2);
        break;
    case 8:
    case 24:
        break;
    default:
        return false;
    }
    pPlan->nHeaderBytes = pSrc->nHeaderBytes;
    pPlan->nSrcStride = pSrc->nStride;
    pPlan->nTurnStride = 0;
    pPlan->nSkipRows = 0;
    if (nMode == ROTATE_90_CCW || nMode == ROTATE_90_CW)
    {
        int64_t nTurnStride = DibStride64(pSrc->nBitCount, pSrc->nHeight);
        if (nTurnStride > (DIB_MAX_BYTES - pPlan->nHeaderBytes) / nPositions)
            return false;
        pPlan->nTurnStride = (int32_t)nTurnStride;
        pPlan->nRows = nWidth;
        pPlan->nRowBytes = (int32_t)nTurnStride;
        pPlan->nWorkRows = (int32_t)nPositions;
        // The clockwise kernels fill the first work rows with the padding pixels of the last
        // used source byte: the result starts past them.
        if (nMode == ROTATE_90_CW)
            pPlan->nSkipRows = (int32_t)(nPositions - nWidth);
    }
    else
    {
        pPlan->nRows = pSrc->nHeight;
        pPlan->nRowBytes = pSrc->nStride;
        pPlan->nWorkRows = pSrc->nHeight;
    }
    return true;
}

} // namespace

// RotateWork: turns or mirrors the locked image src by nMode into a new block, unlocked, in
// *phResult. FRAME_OK when complete; src is never written and no work block survives.
//
// When the work image holds exactly the result's rows (every half turn and mirror, and a
// quarter turn with no padding pixels in the used source bytes) it becomes the result once its
// header is rewritten; otherwise the result rows, past the skipped rows, are copied into a
// result block of their own.
FRAMESTATUS
RotateWork(const DIBVIEW &src, int32_t nMode, HGLOBAL *phResult)
{
    ROTATEPLAN plan;
    WORKBLOCK work, result;
    if (!PlanRotation(&src, nMode, &plan))
        return src.nBitCount == 1 || src.nBitCount == 4 || src.nBitCount == 8 || src.nBitCount == 24
                   ? FRAME_ARGUMENT
                   : FRAME_DEPTH;

    bool bQuarter = nMode == ROTATE_90_CCW || nMode == ROTATE_90_CW;
    int64_t nWorkBytes = plan.nHeaderBytes + (int64_t)plan.nWorkRows * plan.nRowBytes;
    if (!(bQuarter ? work.Alloc(nWorkBytes) : work.AllocRaw(nWorkBytes)))
        return FRAME_MEMORY;
    memcpy(work.pMem, src.pBlock, (size_t)plan.nHeaderBytes);
    if (!ROTATE_KERNELS[nMode](src.nBitCount, work.pMem + plan.nHeaderBytes, src.pBits, src.nWidth,
                               src.nHeight, plan.nSrcStride, plan.nTurnStride))
        return FRAME_CANCELLED;
    if (bQuarter)
    {
        BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)work.pMem;
        pbi->biWidth = src.nHeight;
        pbi->biHeight = src.nWidth;
        pbi->biSizeImage = (DWORD)((int64_t)plan.nRows * plan.nRowBytes);
    }

    if (plan.nWorkRows == plan.nRows)
    {
        *phResult = work.Release();
        return FRAME_OK;
    }
    if (!result.Alloc(plan.nHeaderBytes + (int64_t)plan.nRows * plan.nRowBytes))
        return FRAME_MEMORY;
    memcpy(result.pMem, work.pMem, (size_t)plan.nHeaderBytes);
    memcpy(result.pMem + plan.nHeaderBytes,
           work.pMem + plan.nHeaderBytes + (ptrdiff_t)plan.nSkipRows * plan.nRowBytes,
           (size_t)plan.nRows * (size_t)plan.nRowBytes);
    *phResult = result.Release();
    return FRAME_OK;
}

// LumoRotation: the image of hDib turned or mirrored by nMode (ROTATE_180 .. FLIP_HORIZONTAL) in
// a new block, hDib freed; on every refusal, failure and cancel hDib itself, unchanged (0 for a
// handle of 0). A mode out of range is refused before anything else.
HGLOBAL LUMOFX_CALL
LumoRotation(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nMode)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true,
                      nMode >= ROTATE_180 && nMode <= FLIP_HORIZONTAL ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nMode must be ROTATE_180 (0) to FLIP_HORIZONTAL (4), and the turned image "
                      "must fit 2147483647 bytes"};
    return RunReplacing(plan, hDib, nProg1, nProg2, AcceptAny,
                        [nMode](const DIBVIEW &src, HGLOBAL *phResult)
                        { return RotateWork(src, nMode, phResult); });
}
