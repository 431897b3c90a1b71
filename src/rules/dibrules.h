// The packed-DIB rules, written once for every part of the library: the operations and the
// frame (through dib.h), LumoBase (the colour-table count), the platform layer (the stand-ins'
// size checks), the file library, the command, the Python module and the fuzzers. Header-only,
// on the Windows types of lumoplatform.h; it includes nothing of the library, so that every
// layer may include it (src/rules sits below the platform and LumoBase).
//
// Index:
//   DIB_HEADER_BYTES, DIB_MASK_BYTES, DIB_MAX_BYTES   the fixed sizes and the block limit
//   DibStride64, DibStride   row stride of a depth and width
//   DibTableEntries          colour-table length counted from the header (biClrUsed or 2/16/256)
//   DibMaskBytes             12 for a 16/32-bit BI_BITFIELDS image, else 0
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

// DibStride: bytes per row for nBitCount bits per pixel and nWidth pixels, padded to 4 bytes.
// Computed in 64 bits; the result fits 32 bits for every image that CheckDibBlock accepts.
inline int64_t
DibStride64(int32_t nBitCount, int32_t nWidth)
{
    int64_t nBits = (int64_t)nBitCount * nWidth;
    int64_t q = nBits / 32;
    return q * 32 == nBits ? 4 * q : 4 * q + 4;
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
