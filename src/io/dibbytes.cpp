// Packed DIBs held in bytes: the shape check that the writers make before they trust a header,
// the 16/32-bit row expansion and the BMP file header.

#include "dibbytes.h"

#include <bit>
#include <cstring>

// DescribeDibBytes: see dibbytes.h.
bool
DescribeDibBytes(const BYTE *pDib, size_t nBytes, DIBSHAPE *pShape, std::string *pError)
{
    // Cleared before the check, so a refused block leaves a shape of zeros, and the masks stay 0
    // at depths that set none below.
    memset(pShape, 0, sizeof(*pShape));
    DIBPARTS layout;
    if (const char *pszFault = DibBlockFault(pDib, nBytes, &layout))
    {
        *pError = std::string("the image block does not hold an image of the library: ") + pszFault;
        return false;
    }
    int32_t nBits = layout.nBitCount;
    pShape->nWidth = layout.nWidth;
    pShape->nHeight = layout.nHeight;
    pShape->nBitCount = nBits;
    pShape->nCompression = layout.nCompression;
    pShape->nColors = layout.nColors;
    pShape->nMaskBytes = layout.nMaskBytes;
    pShape->nStride = layout.nStride;
    pShape->nTableOffset = layout.nTableOffset;
    pShape->nBitsOffset = layout.nBitsOffset;
    pShape->nTotalBytes = layout.nTotalBytes;
    // BI_BITFIELDS masks lie straight after the info header as red, green, blue. Without them the
    // BI_RGB defaults are filled in, so GetBgrRow can go by the masks alone and never looks at
    // nCompression.
    if (pShape->nMaskBytes)
        memcpy(pShape->aMasks, pDib + sizeof(BITMAPINFOHEADER), 12);
    else if (nBits == 16)
    {
        pShape->aMasks[0] = 0x7C00;
        pShape->aMasks[1] = 0x03E0;
        pShape->aMasks[2] = 0x001F;
    }
    else if (nBits == 32)
    {
        pShape->aMasks[0] = 0xFF0000;
        pShape->aMasks[1] = 0x00FF00;
        pShape->aMasks[2] = 0x0000FF;
    }
    return true;
}

// GetBgrRow: see dibbytes.h.
void
GetBgrRow(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pBgr)
{
    // Row 0 is the bottom row. y is not checked here: the caller keeps it within 0 ... nHeight -
    // 1.
    const BYTE *pRow = pDib + shape.nBitsOffset + (int64_t)y * shape.nStride;
    if (shape.nBitCount == 24)
    {
        // Already blue, green, red. The row's padding is left out: at width 5, 15 of the 16 stride
        // bytes are copied.
        memcpy(pBgr, pRow, 3 * (size_t)shape.nWidth);
        return;
    }
    for (int32_t x = 0; x < shape.nWidth; x++)
    {
        uint32_t nPixel;
        // Any depth other than 16 is read as 32 bits here, so palette images must not reach this
        // loop.
        if (shape.nBitCount == 16)
            nPixel = (uint32_t)pRow[2 * x] | (uint32_t)pRow[2 * x + 1] << 8;
        else
            nPixel = (uint32_t)pRow[4 * x] | (uint32_t)pRow[4 * x + 1] << 8 |
                     (uint32_t)pRow[4 * x + 2] << 16 | (uint32_t)pRow[4 * x + 3] << 24;
        // The masks run red, green, blue but the output blue first, hence index 2 here. With the
        // 16-bit defaults, pixel 0x4000 has red 16 of 31 and gives 0, 0, 132.
        pBgr[3 * x] = ScaleChannel(nPixel, shape.aMasks[2]);
        pBgr[3 * x + 1] = ScaleChannel(nPixel, shape.aMasks[1]);
        pBgr[3 * x + 2] = ScaleChannel(nPixel, shape.aMasks[0]);
    }
}

// MakeBmpFileHeader: see dibbytes.h.
bool
MakeBmpFileHeader(const BYTE *pDib, size_t nBytes, BITMAPFILEHEADER *pHeader, size_t *pnDibBytes,
                  std::string *pError)
{
    DIBSHAPE shape;
    // On failure *pHeader and *pnDibBytes stay untouched. The sizes below come from the shape, not
    // from nBytes.
    if (!DescribeDibBytes(pDib, nBytes, &shape, pError))
        return false;
    pHeader->bfType = 0x4D42; // "BM"
    pHeader->bfSize = (DWORD)(sizeof(BITMAPFILEHEADER) + shape.nTotalBytes);
    pHeader->bfReserved1 = 0;
    pHeader->bfReserved2 = 0;
    // Counted from the start of the file: with a 40-byte header and 256 colours, 14 + 1064 = 1078.
    pHeader->bfOffBits = (DWORD)(sizeof(BITMAPFILEHEADER) + shape.nBitsOffset);
    *pnDibBytes = (size_t)shape.nTotalBytes;
    return true;
}
