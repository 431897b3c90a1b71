// Rows of a packed DIB in the layouts the encoders of other formats take, and the small EXIF
// reader that the codecs share.

#include "iocodec.h"

#include <cstring>

// IndexAt: the colour-table index of pixel x of a 1-, 4- or 8-bit row.
static inline uint32_t
IndexAt(const BYTE *pRow, int32_t nBitCount, int64_t x)
{
    if (nBitCount == 8)
        return pRow[x];
    // Two pixels share a byte, the even one in the high nibble. Pixel x = 5 is in byte 2, is not
    // shifted, and the mask keeps its low four bits.
    if (nBitCount == 4)
        return (pRow[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    // The leftmost pixel is the top bit: x = 10 lies in byte 1 and is shifted down by 7 - 2 = 5.
    return (pRow[x / 8] >> (7 - x % 8)) & 1;
}

// GetBgrRowAnyDepth: see iocodec.h.
void
GetBgrRowAnyDepth(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pBgr)
{
    // Pixels deeper than 8 bits hold colours, not table indices, so the lookup below does not
    // apply to them.
    if (shape.nBitCount > 8)
    {
        GetBgrRow(pDib, shape, y, pBgr);
        return;
    }
    // y counts rows in the order they are stored; no flip for bottom-up images happens here. The
    // cast makes the offset a 64-bit product.
    const BYTE *pRow = pDib + shape.nBitsOffset + (int64_t)y * shape.nStride;
    const RGBQUAD *pTable = (const RGBQUAD *)(pDib + shape.nTableOffset);
    for (int64_t x = 0; x < shape.nWidth; x++)
    {
        uint32_t i = IndexAt(pRow, shape.nBitCount, x);
        // A table may be shorter than the depth allows: with 16 colours at 8 bits, index 20 gives
        // black instead of reading past the table.
        RGBQUAD c = i < (uint32_t)shape.nColors ? pTable[i] : RGBQUAD{0, 0, 0, 0};
        pBgr[3 * x] = c.rgbBlue;
        pBgr[3 * x + 1] = c.rgbGreen;
        pBgr[3 * x + 2] = c.rgbRed;
    }
}

// GetIndexRow: see iocodec.h.
void
GetIndexRow(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pIndices)
{
    const BYTE *pRow = pDib + shape.nBitsOffset + (int64_t)y * shape.nStride;
    for (int64_t x = 0; x < shape.nWidth; x++)
        pIndices[x] = (BYTE)IndexAt(pRow, shape.nBitCount, x);
}

// IsGreyDib: see iocodec.h.
bool
IsGreyDib(const BYTE *pDib, const DIBSHAPE &shape)
{
    if (shape.nBitCount != 8 || shape.nColors != 256)
        return false;
    const RGBQUAD *pTable = (const RGBQUAD *)(pDib + shape.nTableOffset);
    // The order matters as well as the greyness: a reversed ramp fails, so on success an index is
    // itself the grey level.
    for (int i = 0; i < 256; i++)
    {
        if (pTable[i].rgbRed != i || pTable[i].rgbGreen != i || pTable[i].rgbBlue != i)
            return false;
    }
    return true;
}

// ExifOrientation: see iocodec.h.
int32_t
ExifOrientation(const std::vector<BYTE> &exif, size_t *pnValueOffset)
{
    const BYTE *p = exif.data();
    size_t n = exif.size();
    // The TIFF header takes 8 bytes: byte order, the number 42 and the offset of the first
    // directory. U16 and U32 check no bounds, so every range is tested before they are called.
    if (n < 8)
        return 0;
    bool bLittle = p[0] == 'I' && p[1] == 'I';
    if (!bLittle && !(p[0] == 'M' && p[1] == 'M'))
        return 0;
    auto U16 = [&](size_t o) -> uint32_t
    {
        return bLittle ? (uint32_t)p[o] | (uint32_t)p[o + 1] << 8
                       : (uint32_t)p[o] << 8 | (uint32_t)p[o + 1];
    };
    auto U32 = [&](size_t o) -> uint32_t
    { return bLittle ? U16(o) | U16(o + 2) << 16 : U16(o) << 16 | U16(o + 2); };
    if (U16(2) != 42)
        return 0;
    size_t nIfd = U32(4);
    // Comparing by subtraction, after nIfd > n is ruled out, keeps a huge offset from wrapping
    // around.
    if (nIfd > n || n - nIfd < 2)
        return 0;
    size_t nEntries = U16(nIfd);
    for (size_t i = 0; i < nEntries; i++)
    {
        size_t o = nIfd + 2 + 12 * i;
        if (o > n || n - o < 12)
            return 0;
        // Tag 0x0112 is the orientation and type 3 a 16-bit value, which is stored in the entry
        // itself, 8 bytes in.
        if (U16(o) == 0x0112 && U16(o + 2) == 3)
        {
            uint32_t v = U16(o + 8);
            if (pnValueOffset)
                *pnValueOffset = o + 8;
            return v >= 1 && v <= 8 ? (int32_t)v : 0;
        }
    }
    return 0;
}

// SetExifOrientation: see iocodec.h.
void
SetExifOrientation(std::vector<BYTE> *pExif, int32_t nOrientation)
{
    size_t nAt = 0;
    // Without a valid orientation the block stays as it is; no entry is added.
    if (ExifOrientation(*pExif, &nAt) == 0)
        return;
    // A value of 1 to 8 fits in one byte and the other becomes zero: 6 is stored as 6, 0 in
    // little-endian order and 0, 6 in big-endian.
    bool bLittle = (*pExif)[0] == 'I';
    (*pExif)[nAt] = (BYTE)(bLittle ? nOrientation : 0);
    (*pExif)[nAt + 1] = (BYTE)(bLittle ? 0 : nOrientation);
}
