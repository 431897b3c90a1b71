// Image files to and from packed DIBs: the BMP reader and writer, the PNG reader and writer, and
// the description of a packed DIB held in bytes. Pure functions over bytes: nothing here touches
// files, global memory or the library, so each can be tested on its own.
//
// Index:
//   DescribeDibBytes   checks a packed DIB in bytes and says where its parts are
//   DecodeBmp          a BMP file (any common header, RLE, bitfields) to a packed DIB
//   EncodeBmp          a packed DIB to a BMP file: the 14-byte file header and the DIB unchanged
//   MakeBmpFileHeader  the 14-byte file header alone, for writing the DIB where it lies
//   DecodePng          a PNG file to a packed DIB (alpha flattened onto a background)
//   EncodePng          a packed DIB to a PNG file (palette PNG for 1/4/8 bits, RGB otherwise)
//   GetBgrRow          one row of a 16-, 24- or 32-bit DIB as blue, green, red bytes
#ifndef LUMOFX_TOOLS_IMAGECODEC_H
#define LUMOFX_TOOLS_IMAGECODEC_H

#include "lumoplatform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Limits of every image that the readers accept: each side, and the whole packed DIB (the
// library's own limit). Sizes are computed in 64 bits and checked against these before anything
// is allocated.
const int64_t CODEC_MAX_SIDE = 1 << 20;
const int64_t CODEC_MAX_DIB_BYTES = 0x7FFFFFFF;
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

// A file decoded into a packed DIB.
struct DECODEDDIB
{
    std::vector<BYTE> dib;            // 40-byte header, masks, colour table, bottom-up rows
    std::vector<std::string> notices; // harmless faults and how they were read
    std::string sError;               // why the file was refused; empty on success
};

// Background onto which the PNG reader flattens transparency.
struct BACKGROUND
{
    BYTE nRed = 255, nGreen = 255, nBlue = 255;
};

// DescribeDibBytes: checks the nBytes at pDib as a packed DIB of the library's data model (40-byte
// header, 1/4/8/16/24/32 bits, BI_RGB or BI_BITFIELDS at 16/32, a table the depth allows, every
// row present) and fills *pShape. Returns false with *pError set when it is not one.
bool DescribeDibBytes(const BYTE *pDib, size_t nBytes, DIBSHAPE *pShape, std::string *pError);

// DecodeBmp: reads the nFileBytes at pFile as a BMP file. Returns true with pOut->dib filled, or
// false with pOut->sError saying why; never reads outside the bytes given.
bool DecodeBmp(const BYTE *pFile, size_t nFileBytes, DECODEDDIB *pOut);

// EncodeBmp: the BMP file of a packed DIB that DescribeDibBytes accepts: BITMAPFILEHEADER, then
// the DIB's bytes exactly. Returns false with *pError set for a block that is not a DIB.
bool EncodeBmp(const BYTE *pDib, size_t nBytes, std::vector<BYTE> *pFile, std::string *pError);

// MakeBmpFileHeader: the BITMAPFILEHEADER of a packed DIB that DescribeDibBytes accepts, and
// the number of the DIB's bytes that follow it in the file. Returns false with *pError set.
bool MakeBmpFileHeader(const BYTE *pDib, size_t nBytes, BITMAPFILEHEADER *pHeader,
                       size_t *pnDibBytes, std::string *pError);

// DecodePng: reads the nFileBytes at pFile as a PNG file. Palette images of 1, 2, 4, 8 bits become
// 1-, 4- (2 bits widened), 8-bit DIBs with their palette; grey images 8-bit with a grey table;
// colour images 24-bit. Transparency is flattened onto background (with a notice).
bool DecodePng(const BYTE *pFile, size_t nFileBytes, const BACKGROUND &background,
               DECODEDDIB *pOut);

// EncodePng: the PNG file of a packed DIB: a palette PNG at 1, 4 and 8 bits, RGB at 16, 24 and
// 32 bits. Returns false with *pError set when the DIB is not one or libpng fails.
bool EncodePng(const BYTE *pDib, size_t nBytes, std::vector<BYTE> *pFile, std::string *pError);

// GetBgrRow: memory row y of a 16-, 24- or 32-bit DIB described by shape, as 3 x nWidth bytes
// blue, green, red; mask channels are scaled to 0 ... 255 with rounding.
void GetBgrRow(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pBgr);

#endif // LUMOFX_TOOLS_IMAGECODEC_H
