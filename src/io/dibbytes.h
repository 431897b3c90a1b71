// Packed DIBs held in bytes: the shape check that the writers (and the command) make before they
// trust a header, the 16/32-bit row expansion and the BMP file header. Pure functions over bytes.
//
// Index:
//   DescribeDibBytes   checks a packed DIB in bytes and says where its parts are
//   MakeBmpFileHeader  the 14-byte file header of a DIB, for writing the DIB where it lies
//   GetBgrRow          one row of a 16-, 24- or 32-bit DIB as blue, green, red bytes
//   ScaleChannel       a mask channel of a 16/32-bit pixel scaled to 0 ... 255
//   StrideOf           bytes per row of a depth and width
#ifndef LUMOFX_IO_DIBBYTES_H
#define LUMOFX_IO_DIBBYTES_H

#include "dibrules.h"
#include "lumoplatform.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

// Limits of every image that the readers accept: each side, and the whole packed DIB (the
// library's own limit, dibrules.h). Sizes are computed in 64 bits and checked against these
// before anything is allocated.
const int64_t CODEC_MAX_SIDE = DIB_MAX_SIDE;
const int64_t CODEC_MAX_DIB_BYTES = DIB_MAX_BYTES;
// An RLE image may decode to at most this many bytes per byte of compressed data (or to
// CODEC_RLE_FREE_BYTES, whichever is more): a few bytes cannot claim gigabytes.
const int64_t CODEC_RLE_MAX_RATIO = 1024;
const int64_t CODEC_RLE_FREE_BYTES = 64 << 20;

// Where the parts of a packed DIB are. Every offset is checked against the bytes given.
struct DIBSHAPE
{
    int32_t nWidth;
    int32_t nHeight;
    int32_t nBitCount;
    uint32_t nCompression; // BI_RGB or BI_BITFIELDS (16 and 32 bits)
    int32_t nColors;       // colour-table entries: biClrUsed, or the full table at 1, 4, 8 bits
    int32_t nMaskBytes;    // 12 for BI_BITFIELDS, else 0
    int64_t nStride;       // bytes per row
    int64_t nTableOffset;  // first colour-table entry
    int64_t nBitsOffset;   // memory row 0, the bottom row
    int64_t nTotalBytes;   // header, masks, table and rows
    uint32_t aMasks[3];    // red, green, blue masks at 16 and 32 bits (defaults for BI_RGB)
};

// ScaleChannel: the bits of nPixel under nMask scaled to 0 ... 255 with rounding; 0 for an empty
// mask.
inline BYTE
ScaleChannel(uint32_t nPixel, uint32_t nMask)
{
    if (nMask == 0)
        return 0;
    int nShift = std::countr_zero(nMask);
    uint64_t nMax = (uint64_t)(nMask >> nShift);
    uint64_t v = (uint64_t)((nPixel & nMask) >> nShift);
    return (BYTE)((v * 255 + nMax / 2) / nMax);
}

// StrideOf: bytes per row of nBitCount bits and nWidth pixels, padded to 4 bytes (DibStride64).
inline int64_t
StrideOf(int64_t nBitCount, int64_t nWidth)
{
    return DibStrideWide(nBitCount, nWidth);
}

// DescribeDibBytes: checks the nBytes at pDib as a packed DIB of the library's data model
// (DibBlockFault of dibrules.h) and fills *pShape. Returns false with *pError set to the rule
// broken when it is not one.
bool DescribeDibBytes(const BYTE *pDib, size_t nBytes, DIBSHAPE *pShape, std::string *pError);

// MakeBmpFileHeader: the BITMAPFILEHEADER of a packed DIB that DescribeDibBytes accepts, and
// the number of the DIB's bytes that follow it in the file. Returns false with *pError set.
bool MakeBmpFileHeader(const BYTE *pDib, size_t nBytes, BITMAPFILEHEADER *pHeader,
                       size_t *pnDibBytes, std::string *pError);

// GetBgrRow: memory row y of a 16-, 24- or 32-bit DIB described by shape, as 3 x nWidth bytes
// blue, green, red; mask channels are scaled to 0 ... 255 with rounding.
void GetBgrRow(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pBgr);

#endif // LUMOFX_IO_DIBBYTES_H
