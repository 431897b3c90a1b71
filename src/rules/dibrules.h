// The packed-DIB rules, written once for every part of the library: the operations and the
// frame (through dib.h), LumoBase (the colour-table count), the platform layer (the stand-ins'
// size checks), the file library, the command, the Python module and the fuzzers. Header-only,
// on the Windows types of lumoplatform.h; it includes nothing of the library, so that every
// layer may include it (src/rules sits below the platform and LumoBase).
//
// Index:
//   DIB_HEADER_BYTES, DIB_MASK_BYTES, DIB_MAX_BYTES   the fixed sizes and the block limit
//   DIB_MAX_SIDE             the longest side of an image in a file
//   DibStride64, DibStride   row stride of a depth and width (DibStrideWide: of 64-bit values)
//   DibTableEntries          colour-table length counted from the header (biClrUsed or 2/16/256)
//   DibMaskBytes             12 for a 16/32-bit BI_BITFIELDS image, else 0
//   IsDibDepth               whether a depth is one of the data model's
//   DIBPARTS, DibBlockFault  whether bytes hold a whole image of the data model, and its parts
//   WriteDibHeader           a 40-byte header built from scratch
#ifndef LUMOFX_RULES_DIBRULES_H
#define LUMOFX_RULES_DIBRULES_H

#include "lumoplatform.h"

#include <stdint.h>
#include <string.h>

// Largest block the library reads or builds: sizes are computed in 64 bits and refused beyond it.
const int64_t DIB_MAX_BYTES = 0x7FFFFFFF;
const int32_t DIB_HEADER_BYTES = 40;
const int32_t DIB_MASK_BYTES = 12;
// Longest side of an image that the file library reads or writes (and that the command makes).
const int64_t DIB_MAX_SIDE = 1 << 20;

// DibStride: bytes per row for nBitCount bits per pixel and nWidth pixels, padded to 4 bytes.
// Computed in 64 bits; the result fits 32 bits for every image that CheckDibBlock accepts.
inline int64_t
DibStride64(int32_t nBitCount, int32_t nWidth)
{
    int64_t nBits = (int64_t)nBitCount * nWidth;
    int64_t q = nBits / 32;
    return q * 32 == nBits ? 4 * q : 4 * q + 4;
}

// DibStrideWide: DibStride64 for a depth and width not yet known to fit 32 bits (a host's array,
// a size asked for), the product formed in 64 bits.
inline int64_t
DibStrideWide(int64_t nBitCount, int64_t nWidth)
{
    return (nBitCount * nWidth + 31) / 32 * 4;
}

inline int32_t
DibStride(int32_t nBitCount, int32_t nWidth)
{
    return (int32_t)DibStride64(nBitCount, nWidth);
}

// DibTableEntries: the colour-table length as the conversions count it: biClrUsed when not 0,
// else 2, 16 or 256 entries for 1, 4 or 8 bits and none for deeper images.
inline int32_t
DibTableEntries(const BITMAPINFOHEADER *pbi)
{
    if (pbi->biClrUsed != 0)
        return (int32_t)pbi->biClrUsed;
    switch (pbi->biBitCount)
    {
    case 1:
        return 2;
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

// DibMaskBytes: 12 for a 16- or 32-bit BI_BITFIELDS image (its three colour masks), else 0.
inline int32_t
DibMaskBytes(const BITMAPINFOHEADER *pbi)
{
    return (pbi->biBitCount == 16 || pbi->biBitCount == 32) && pbi->biCompression == BI_BITFIELDS
               ? DIB_MASK_BYTES
               : 0;
}

// IsDibDepth: whether nBitCount is one of the depths of the data model: 1, 4, 8, 16, 24, 32.
inline bool
IsDibDepth(int32_t nBitCount)
{
    return nBitCount == 1 || nBitCount == 4 || nBitCount == 8 || nBitCount == 16 ||
           nBitCount == 24 || nBitCount == 32;
}

// Where the parts of a packed DIB are, as DibBlockFault finds them.
struct DIBPARTS
{
    int32_t nWidth, nHeight, nBitCount;
    DWORD nCompression;   // BI_RGB, or BI_BITFIELDS at 16 and 32 bits
    int32_t nColors;      // colour-table entries (DibTableEntries)
    int32_t nMaskBytes;   // DibMaskBytes
    int64_t nStride;      // bytes per row
    int64_t nTableOffset; // the first colour-table entry, after the header and any masks
    int64_t nBitsOffset;  // memory row 0, the bottom row
    int64_t nTotalBytes;  // header, masks, table and rows
};

// DibBlockFault: nullptr when the nBlockBytes at pBlock hold a whole image of the data model (a
// 40-byte header, width and height of at least 1, a depth of 1, 4, 8, 16, 24 or 32 bits, BI_RGB
// or BI_BITFIELDS at 16 and 32 bits, a colour table the depth allows, every row, the whole within
// DIB_MAX_BYTES), with its parts in *pLayout when given; else the rule broken, a short phrase.
inline const char *
DibBlockFault(const BYTE *pBlock, size_t nBlockBytes, DIBPARTS *pLayout = nullptr)
{
    if (!pBlock || nBlockBytes < (size_t)DIB_HEADER_BYTES)
        return "the block is shorter than a 40-byte header";
    BITMAPINFOHEADER bi;
    memcpy(&bi, pBlock, sizeof(bi));
    if (bi.biSize != (DWORD)DIB_HEADER_BYTES)
        return "biSize is not 40 (only 40-byte headers are taken)";
    if (bi.biWidth < 1 || bi.biHeight < 1)
        return "biWidth or biHeight is below 1 (top-down rows are not taken)";
    int32_t nBitCount = bi.biBitCount;
    if (!IsDibDepth(nBitCount))
        return "biBitCount is not 1, 4, 8, 16, 24 or 32";
    bool bMaskDepth = nBitCount == 16 || nBitCount == 32;
    if (bi.biCompression != BI_RGB && !(bi.biCompression == BI_BITFIELDS && bMaskDepth))
        return "biCompression is not BI_RGB (or BI_BITFIELDS at 16 and 32 bits)";
    // biClrUsed as it is (DibTableEntries would read a huge count as a negative int32_t).
    int64_t nColors = bi.biClrUsed != 0 ? (int64_t)bi.biClrUsed : DibTableEntries(&bi);
    int64_t nMaxColors = nBitCount <= 8 ? (int64_t)1 << nBitCount : nBitCount == 24 ? 0 : 256;
    if (nColors > nMaxColors)
        return "biClrUsed is more than the depth's colour table holds";
    // At most 32 x (2^31 - 1) bits a row: the stride fits 64 bits; the rows are bounded by
    // division before the one product is formed.
    int64_t nTableOffset = DIB_HEADER_BYTES + DibMaskBytes(&bi);
    int64_t nHeadBytes = nTableOffset + 4 * nColors;
    int64_t nStride = DibStride64(nBitCount, bi.biWidth);
    if (nStride > DIB_MAX_BYTES - nHeadBytes ||
        bi.biHeight > (DIB_MAX_BYTES - nHeadBytes) / nStride)
        return "the image is larger than 2147483647 bytes";
    int64_t nTotalBytes = nHeadBytes + (int64_t)bi.biHeight * nStride;
    if ((uint64_t)nTotalBytes > (uint64_t)nBlockBytes)
        return "the block is shorter than the image its header describes";
    if (pLayout)
        *pLayout = DIBPARTS{bi.biWidth,       bi.biHeight,       nBitCount, bi.biCompression,
                            (int32_t)nColors, DibMaskBytes(&bi), nStride,   nTableOffset,
                            nHeadBytes,       nTotalBytes};
    return nullptr;
}

// WriteDibHeader: a header built from scratch: biSize 40, the size, one plane, the depth and
// compression, biSizeImage height x stride, no resolution, nClrUsed entries, biClrImportant 0.
inline void
WriteDibHeader(BITMAPINFOHEADER *pbi, int32_t nWidth, int32_t nHeight, int32_t nBitCount,
               DWORD nCompression = BI_RGB, DWORD nClrUsed = 0)
{
    memset(pbi, 0, sizeof(*pbi));
    pbi->biSize = DIB_HEADER_BYTES;
    pbi->biWidth = nWidth;
    pbi->biHeight = nHeight;
    pbi->biPlanes = 1;
    pbi->biBitCount = (WORD)nBitCount;
    pbi->biCompression = nCompression;
    pbi->biSizeImage = (DWORD)((int64_t)nHeight * DibStride64(nBitCount, nWidth));
    pbi->biClrUsed = nClrUsed;
}

#endif // LUMOFX_RULES_DIBRULES_H
