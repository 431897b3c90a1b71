// Colour-depth conversion: LumoBit24To8, LumoBit8To4, LumoConvertColor, the dispatcher that
// checks the pair of depths and runs expansion or reduction under the progress dialog, and the
// result assembly that both stages end with.
//
// Index:
//   ConvertDibDepth     checks, dialog, stage, in the call frame
//   WriteOutputHeader   the header every result starts with
//   AllocOutputBlocks   work header block and result block of a stage
//   FreeOutputBlocks    releases them after a failure
//   AssembleResult      replaces the caller's block by the result

#include "convert.h"
#include "device/device.h"

namespace
{

// IsConvertDepth: whether b is one of the depths the library's own pixel code converts.
bool
IsConvertDepth(int32_t b)
{
    return b == 1 || b == 4 || b == 8 || b == 24;
}

// AcceptDepths: a pair of different depths, both of the library's own pixel code.
FRAMESTATUS
AcceptDepths(const CONVSTATE *pcs)
{
    if (pcs->wSrcBitCount != pcs->wDstBitCount && IsConvertDepth(pcs->wSrcBitCount) &&
        IsConvertDepth(pcs->wDstBitCount))
        return FRAME_OK;
    RecordErrorF(LUMO_ERR_DEPTH,
                 "no conversion from %d to %d bits: the library converts between two different "
                 "depths of 1, 4, 8 and 24 bits, and 16 or 32 bits to 24",
                 pcs->wSrcBitCount, pcs->wDstBitCount);
    return FRAME_DEPTH;
}

// ConvertDibDepth: hDib converted to nDstBitCount (1, 4, 8 or 24) with the given palette and
// dither flags. Returns the new handle (hDib freed), 0 for a handle of 0, or hDib unchanged when
// the request is refused, fails or is cancelled. The dialog opens only for an accepted pair.
// image may hold the lock of hDib already. The block check also refuses compressed rows and
// headers that are not 40 bytes, which the stages would otherwise read as plain rows behind a
// 40-byte header.
HGLOBAL
ConvertDibDepth(IMAGELOCK &image, HGLOBAL hDib, int32_t nDstBitCount, int32_t bFixedPalette,
                int32_t bDither, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    CONVSTATE cs = {};
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, FRAME_OK, nullptr,
                      "the converted image must fit 2147483647 bytes"};
    return RunReplacing(
        plan, hDib, nProg1, nProg2,
        [&](const DIBVIEW &src)
        {
            cs.wSrcBitCount = (WORD)src.nBitCount;
            cs.wDstBitCount = (WORD)nDstBitCount; // the target depth is kept in 16 bits
            cs.bFixedPalette = bFixedPalette;
            cs.bDither = bDither;
            return AcceptDepths(&cs);
        },
        [&](const DIBVIEW &src, HGLOBAL *phResult)
        {
            return cs.wDstBitCount > cs.wSrcBitCount ? ExpandDib(&cs, src, phResult)
                                                     : ReduceDib(&cs, src, phResult);
        },
        &image);
}

} // namespace

// WriteOutputHeader: biSize 40, the source's size, one plane, the target depth, BI_RGB, the
// rows' size, no resolution, nClrUsed entries.
void
WriteOutputHeader(CONVSTATE *pcs, DWORD nClrUsed)
{
    WriteDibHeader((BITMAPINFOHEADER *)pcs->pWorkHeader, pcs->nWidth, pcs->nHeight,
                   pcs->wDstBitCount, BI_RGB, nClrUsed);
}

// AllocOutputBlocks: see convert.h. The rows are built straight into the result block, behind
// room for the header and palette, so that a conversion holds no second copy of its output.
int32_t
AllocOutputBlocks(CONVSTATE *pcs, int32_t nPaletteEntries, int32_t nHeaderBytes)
{
    BYTE *pResult = nullptr;
    pcs->hWorkHeader =
        AllocWorkBlock(DIB_HEADER_BYTES + 4 * (int64_t)nPaletteEntries, &pcs->pWorkHeader);
    if (!pcs->hWorkHeader)
        return 0;
    pcs->pWorkPalette = (RGBQUAD *)(pcs->pWorkHeader + DIB_HEADER_BYTES);
    pcs->nHeaderBytes = nHeaderBytes;
    pcs->hResult = AllocWorkBlock(nHeaderBytes + (int64_t)pcs->nHeight * pcs->nDstStride, &pResult);
    if (!pcs->hResult)
    {
        FreeOutputBlocks(pcs);
        return 0;
    }
    pcs->pWorkBits = pResult + nHeaderBytes;
    return 1;
}

// FreeOutputBlocks: unlocks and frees the work header block and the result block.
void
FreeOutputBlocks(CONVSTATE *pcs)
{
    FreeWorkBlock(pcs->hWorkHeader);
    FreeWorkBlock(pcs->hResult);
    pcs->hWorkHeader = pcs->hResult = nullptr;
    pcs->pWorkHeader = pcs->pWorkBits = nullptr;
    pcs->pWorkPalette = nullptr;
}

// AssembleResult: every row is in the result block and the header and palette are in the work
// header block. Puts the header and palette in front of the rows, reports 100 and returns the
// result handle, unlocked; the work header block is freed.
HGLOBAL
AssembleResult(CONVSTATE *pcs)
{
    HGLOBAL hResult = pcs->hResult;
    BYTE *pResult = pcs->pWorkBits - pcs->nHeaderBytes;
    pcs->pSrcDib = pcs->pSrcBits = nullptr;
    memcpy(pResult, pcs->pWorkHeader, (size_t)pcs->nHeaderBytes);
    PercentDlgProcess(100); // the conversion is complete whatever the answer
    GlobalUnlock(hResult);
    FreeWorkBlock(pcs->hWorkHeader);
    pcs->hWorkHeader = pcs->hResult = nullptr;
    pcs->pWorkHeader = pcs->pWorkBits = nullptr;
    pcs->pWorkPalette = nullptr;
    return hResult;
}

// LumoBit24To8: hDib to 8 bits with the colour cube, dithered; the new handle or hDib.
HGLOBAL LUMOFX_CALL
LumoBit24To8(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    IMAGELOCK image;
    return ConvertDibDepth(image, hDib, 8, 1, 1, nProg1, nProg2);
}

// LumoBit8To4: hDib to 4 bits with the 16 standard colours, dithered; the new handle or hDib.
HGLOBAL LUMOFX_CALL
LumoBit8To4(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    IMAGELOCK image;
    return ConvertDibDepth(image, hDib, 4, 1, 1, nProg1, nProg2);
}

// LumoConvertColor: hDib to nBitCount bits. A 16- or 32-bit image with target 24 goes to the
// device-assisted conversion, without dialog; every other request goes to the dispatcher. The new
// handle (hDib freed), or hDib unchanged on every refusal and failure, on the device route too.
HGLOBAL LUMOFX_CALL
LumoConvertColor(HGLOBAL hDib, int32_t nBitCount, int32_t bFixedPalette, int32_t bDither,
                 LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    IMAGELOCK image;
    RecordSuccess();
    if (image.Lock(hDib) != FRAME_OK)
        return hDib;
    int32_t nSrcBitCount = image.view.nBitCount;
    if (nBitCount == 24 && (nSrcBitCount == 16 || nSrcBitCount == 32))
    {
        // The device route gives 0 on failure; this replacing export gives the caller's handle,
        // its image unchanged, like every other failure of it.
        HGLOBAL hResult = DeviceConvertLocked(image, hDib);
        return hResult ? hResult : hDib;
    }
    return ConvertDibDepth(image, hDib, nBitCount, bFixedPalette, bDither, nProg1, nProg2);
}
