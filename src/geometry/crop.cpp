// LumoCrop: a rectangle of an image of any depth as a new image, its header, masks and colour
// table the caller's with the new size. 1- and 4-bit rows are shifted to the rectangle's first
// pixel, whatever its x; deeper rows are plain copies. No progress: the work is one copy.

#include "geometry.h"

namespace
{

// CopyBitRun: nBits bits of pSrc from bit nFirst (bit 7 of byte 0 is bit 0) to the start of
// pDst, the bits of its last byte past them cleared. pSrc holds nSrcBytes bytes.
void
CopyBitRun(BYTE *pDst, const BYTE *pSrc, int64_t nSrcBytes, int64_t nFirst, int64_t nBits)
{
    int64_t nByte = nFirst / 8, nBytes = (nBits + 7) / 8;
    int32_t nShift = (int32_t)(nFirst % 8);
    if (nShift == 0)
        memcpy(pDst, pSrc + nByte, (size_t)nBytes);
    else
        for (int64_t i = 0; i < nBytes; i++)
        {
            uint32_t v = (uint32_t)pSrc[nByte + i] << nShift;
            if (nByte + i + 1 < nSrcBytes)
                v |= (uint32_t)pSrc[nByte + i + 1] >> (8 - nShift);
            pDst[i] = (BYTE)v;
        }
    if (nBits % 8 != 0)
        pDst[nBytes - 1] &= (BYTE)(0xFF << (8 - nBits % 8));
}

// AcceptCrop: the rectangle must lie wholly inside the picture.
FRAMESTATUS
AcceptCrop(const DIBVIEW &src, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight)
{
    return (int64_t)x + nWidth <= src.nWidth && (int64_t)y + nHeight <= src.nHeight
               ? FRAME_OK
               : FRAME_ARGUMENT;
}

// CropWork: the rectangle of src at (x, y) from the top-left corner, nWidth x nHeight, in a new
// block, unlocked, in *phResult. FRAME_OK when made; src is never written.
FRAMESTATUS
CropWork(const DIBVIEW &src, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
         HGLOBAL *phResult)
{
    WORKBLOCK result;
    int64_t nStride = DibStride64(src.nBitCount, nWidth);
    int64_t nImageBytes = nStride * nHeight;
    if (!result.AllocRaw(src.nHeaderBytes + nImageBytes))
        return FRAME_MEMORY;
    memcpy(result.pMem, src.pBlock, (size_t)src.nHeaderBytes);
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)result.pMem;
    pbi->biWidth = nWidth;
    pbi->biHeight = nHeight;
    pbi->biSizeImage = (DWORD)nImageBytes;
    // Result memory row r is source memory row r + (height - y - nHeight): the rows are
    // bottom-up and y counts from the top.
    int32_t nRowOffset = src.nHeight - y - nHeight;
    int64_t nRunBits = (int64_t)nWidth * src.nBitCount, nUsed = (nRunBits + 7) / 8;
    for (int32_t r = 0; r < nHeight; r++)
    {
        BYTE *pDst = result.pMem + src.nHeaderBytes + (ptrdiff_t)r * nStride;
        const BYTE *pSrc = src.pBits + (ptrdiff_t)(r + nRowOffset) * src.nStride;
        CopyBitRun(pDst, pSrc, src.nStride, (int64_t)x * src.nBitCount, nRunBits);
        memset(pDst + nUsed, 0, (size_t)(nStride - nUsed));
    }
    *phResult = result.Release();
    return FRAME_OK;
}

} // namespace

// LumoCrop: the nWidth x nHeight rectangle of hDib at (x, y) from its top-left corner in a new
// block, hDib freed; on refusal (a rectangle not wholly inside) and failure hDib, unchanged.
HGLOBAL LUMOFX_CALL
LumoCrop(HGLOBAL hDib, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight)
{
    bool bArguments = x >= 0 && y >= 0 && nWidth >= 1 && nHeight >= 1;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, false, bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      nullptr,
                      "x and y must be 0 or more, nWidth and nHeight 1 or more, and the rectangle "
                      "must lie inside the image"};
    return RunReplacing(
        plan, hDib, 0, 0,
        [=](const DIBVIEW &src) { return AcceptCrop(src, x, y, nWidth, nHeight); },
        [=](const DIBVIEW &src, HGLOBAL *phResult)
        { return CropWork(src, x, y, nWidth, nHeight, phResult); });
}
