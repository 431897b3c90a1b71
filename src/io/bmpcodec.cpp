// The BMP reader: a BMP file of any common kind to a packed DIB of the library's data model.
//
// Headers of 12 bytes (core), 16 to 64 bytes (the second OS/2 header), 40, 52, 56, 108 and 124
// bytes are read; the DIB always gets a 40-byte header, the masks of a BI_BITFIELDS image after it
// and the colour table in RGBQUAD form. Pixels: BI_RGB at 1, 2 (widened to 4), 4, 8, 16, 24 and
// 32 bits, BI_BITFIELDS and the alpha variant at 16 and 32 bits, BI_RLE8 and BI_RLE4 decoded,
// top-down rows turned bottom-up. Every offset and size is computed in 64 bits and checked
// against the file before it is used; nothing is read outside the bytes given.

#include "iocodec.h"

#include <bit>
#include <cstring>

namespace
{

const int64_t FILE_HEADER_BYTES = 14;

// Compressions as the reader tells them apart (the OS/2 header gives 3 and 4 other meanings).
enum BMPCOMPRESSION
{
    BMP_RGB,
    BMP_RLE8,
    BMP_RLE4,
    BMP_BITFIELDS,
    BMP_ALPHABITFIELDS,
    BMP_JPEG,
    BMP_PNG,
    BMP_HUFFMAN,
    BMP_RLE24,
    BMP_OTHER
};

// What the file's headers say, widened to 64 bits.
struct BMPHEADER
{
    int64_t nHeaderBytes;
    int64_t nOffBits;
    int64_t nWidth;
    int64_t nHeight; // negative: top-down rows
    int64_t nPlanes;
    int64_t nBitCount;
    uint32_t nRawCompression;
    BMPCOMPRESSION compression;
    int64_t nSizeImage;
    int32_t nXPelsPerMeter;
    int32_t nYPelsPerMeter;
    int64_t nClrUsed;
    bool bCore;          // 12-byte header: 3-byte colour entries, 16-bit sizes
    bool bMasksInHeader; // 52-, 56-, 108- and 124-byte headers hold the masks
    uint32_t aMasks[4];  // red, green, blue, alpha
};

// The first bytes of the file (headers, masks, colour table), read before the pixels, with the
// file's length when it is known. Of a stream that goes on past them, the length is taken as
// BMP_UNKNOWN_LENGTH: a truncation then shows when the pixels are read.
struct BMPBYTES
{
    const BYTE *p;
    int64_t nHave; // bytes at p
    int64_t n;     // the file's length, or BMP_UNKNOWN_LENGTH
    bool bKnown;   // n is the real length
};

const int64_t BMP_UNKNOWN_LENGTH = (int64_t)1 << 62;
// Most bytes read ahead of the pixels: headers, masks, the part of a colour table that is used
// and a pixel offset a little past it. An offset further on is reached by skipping.
const int64_t BMP_PREFIX_MAX = 1 << 16;

// Get16, Get32: little-endian values at nAt; the caller has checked that they lie in the file.
uint32_t
Get16(const BMPBYTES &file, int64_t nAt)
{
    return (uint32_t)file.p[nAt] | (uint32_t)file.p[nAt + 1] << 8;
}

uint32_t
Get32(const BMPBYTES &file, int64_t nAt)
{
    return Get16(file, nAt) | Get16(file, nAt + 2) << 16;
}

// Refuse: records why the file is refused and returns false, so that a check reads
// `return Refuse(...)`.
bool
Refuse(IOSOURCE *pOut, const std::string &sWhy)
{
    return SourceFail(pOut, LUMO_ERR_IMAGE, sWhy);
}

// CompressionName: how a message names a compression value.
std::string
CompressionName(BMPCOMPRESSION c, uint32_t nRaw)
{
    switch (c)
    {
    case BMP_JPEG:
        return "JPEG";
    case BMP_PNG:
        return "PNG";
    case BMP_HUFFMAN:
        return "OS/2 Huffman";
    case BMP_RLE24:
        return "OS/2 RLE24";
    default:
        return "type " + std::to_string(nRaw);
    }
}

// ReadHeaders: the file header and the info header of any supported size into *pHeader.
bool
ReadHeaders(const BMPBYTES &file, BMPHEADER *pHeader, IOSOURCE *pOut)
{
    memset(pHeader, 0, sizeof(*pHeader));
    if (file.nHave < 2 || file.p[0] != 'B' || file.p[1] != 'M')
    {
        if (file.nHave >= 2 && file.p[0] == 'B' && file.p[1] == 'A')
            return Refuse(pOut, "it is an OS/2 bitmap array, which lumofx does not read");
        return Refuse(pOut, "it is not a BMP file (no \"BM\" signature)");
    }
    if (file.nHave < FILE_HEADER_BYTES + 4)
        return Refuse(pOut, "the file is truncated inside its header");
    int64_t nFileSize = Get32(file, 2);
    if (file.bKnown && nFileSize != file.n)
        SourceNotice(pOut, "the file header gives a size of " + std::to_string(nFileSize) +
                               " bytes, the file has " + std::to_string(file.n) +
                               "; the size field is ignored");
    pHeader->nOffBits = Get32(file, 10);
    int64_t h = FILE_HEADER_BYTES;
    int64_t nSize = Get32(file, h);
    pHeader->nHeaderBytes = nSize;
    bool bWindows = nSize == 40 || nSize == 52 || nSize == 56 || nSize == 108 || nSize == 124;
    bool bOs2 = !bWindows && nSize >= 16 && nSize <= 64;
    if (nSize != 12 && !bWindows && !bOs2)
        return Refuse(pOut,
                      "its info header has an unknown size of " + std::to_string(nSize) + " bytes");
    if (file.nHave < h + nSize)
        return Refuse(pOut, "the file is truncated inside its info header");

    if (nSize == 12)
    {
        pHeader->bCore = true;
        pHeader->nWidth = Get16(file, h + 4);
        pHeader->nHeight = Get16(file, h + 6);
        pHeader->nPlanes = Get16(file, h + 8);
        pHeader->nBitCount = Get16(file, h + 10);
        pHeader->compression = BMP_RGB;
        return true;
    }

    pHeader->nWidth = (int32_t)Get32(file, h + 4);
    pHeader->nHeight = (int32_t)Get32(file, h + 8);
    pHeader->nPlanes = Get16(file, h + 12);
    pHeader->nBitCount = Get16(file, h + 14);
    // The second OS/2 header may stop after any field; what it leaves out is 0.
    uint32_t nRaw = nSize >= 20 ? Get32(file, h + 16) : 0;
    pHeader->nRawCompression = nRaw;
    pHeader->nSizeImage = nSize >= 24 ? Get32(file, h + 20) : 0;
    pHeader->nXPelsPerMeter = nSize >= 28 ? (int32_t)Get32(file, h + 24) : 0;
    pHeader->nYPelsPerMeter = nSize >= 32 ? (int32_t)Get32(file, h + 28) : 0;
    pHeader->nClrUsed = nSize >= 36 ? Get32(file, h + 32) : 0;

    static const BMPCOMPRESSION aWindows[] = {BMP_RGB,  BMP_RLE8, BMP_RLE4,          BMP_BITFIELDS,
                                              BMP_JPEG, BMP_PNG,  BMP_ALPHABITFIELDS};
    static const BMPCOMPRESSION aOs2[] = {BMP_RGB, BMP_RLE8, BMP_RLE4, BMP_HUFFMAN, BMP_RLE24};
    if (bWindows)
        pHeader->compression = nRaw < 7 ? aWindows[nRaw] : BMP_OTHER;
    else
        pHeader->compression = nRaw < 5 ? aOs2[nRaw] : BMP_OTHER;

    if (nSize >= 52 && bWindows)
    {
        pHeader->bMasksInHeader = true;
        for (int i = 0; i < 3; i++)
            pHeader->aMasks[i] = Get32(file, h + 40 + 4 * i);
        if (nSize >= 56)
            pHeader->aMasks[3] = Get32(file, h + 52);
    }
    if (nSize == 124)
    {
        uint32_t nCsType = Get32(file, h + 56);
        if (nCsType == 0x4D424544 /* 'MBED' */ || nCsType == 0x4C494E4B /* 'LINK' */)
            SourceNotice(pOut, "its colour profile is ignored");
    }
    return true;
}

// MaskIsContiguous: the set bits of a non-zero mask form one run.
bool
MaskIsContiguous(uint32_t nMask)
{
    uint32_t nShifted = nMask >> std::countr_zero(nMask);
    return (nShifted & (nShifted + 1)) == 0;
}

// ReadMasks: the colour masks of a BI_BITFIELDS image, from the header or after it; checks that
// each is one non-empty run inside the pixel and that they do not overlap.
bool
ReadMasks(const BMPBYTES &file, BMPHEADER *pHeader, IOSOURCE *pOut)
{
    if (!pHeader->bMasksInHeader)
    {
        int64_t nAt = FILE_HEADER_BYTES + pHeader->nHeaderBytes;
        int nCount = pHeader->compression == BMP_ALPHABITFIELDS ? 4 : 3;
        if (file.nHave < nAt + 4 * nCount)
            return Refuse(pOut, "the file is truncated inside its colour masks");
        for (int i = 0; i < nCount; i++)
            pHeader->aMasks[i] = Get32(file, nAt + 4 * i);
    }
    static const char *const apszNames[] = {"red", "green", "blue"};
    uint64_t nLimit = pHeader->nBitCount == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t nSeen = 0;
    for (int i = 0; i < 3; i++)
    {
        uint32_t nMask = pHeader->aMasks[i];
        if (nMask == 0)
            return Refuse(pOut, std::string("its ") + apszNames[i] + " mask is empty");
        if (!MaskIsContiguous(nMask) || nMask > nLimit)
            return Refuse(pOut, std::string("its ") + apszNames[i] +
                                    " mask is not one run of bits inside the pixel");
        if (nSeen & nMask)
            return Refuse(pOut, "its colour masks overlap");
        nSeen |= nMask;
    }
    uint32_t nAlpha = pHeader->aMasks[3] & (uint32_t)nLimit;
    pHeader->aMasks[3] = 0;
    if (nAlpha == 0)
        return true;
    if (pHeader->nBitCount == 16)
        SourceNotice(pOut, "its alpha channel is ignored");
    else if (!MaskIsContiguous(nAlpha) || (nSeen & nAlpha))
        SourceNotice(pOut, "its alpha mask is not one run of bits apart from the colours; the "
                           "alpha channel is ignored");
    else
        pHeader->aMasks[3] = nAlpha; // a 32-bit image with a real alpha channel
    return true;
}

// Where the colour table and the pixels are, and how many table entries are read.
struct BMPLAYOUT
{
    int64_t nTableOffset;
    int64_t nEntryBytes;
    int64_t nEntries; // entries copied into the DIB
    int64_t nBitsOffset;
};

// PlaceTable: finds the colour table and the pixel data. A table longer than the depth allows is
// cut (when the file holds it); one shorter than the depth's is read as far as the pixel offset
// lets it. A pixel offset that points inside the headers or past the end is replaced by the
// position right after the table.
bool
PlaceTable(const BMPBYTES &file, const BMPHEADER &header, BMPLAYOUT *pLayout, IOSOURCE *pOut)
{
    int64_t nTableOffset = FILE_HEADER_BYTES + header.nHeaderBytes;
    if (!header.bMasksInHeader && header.compression == BMP_BITFIELDS)
        nTableOffset += 12;
    if (!header.bMasksInHeader && header.compression == BMP_ALPHABITFIELDS)
        nTableOffset += 16;
    int64_t nEntryBytes = header.bCore ? 3 : 4;
    bool bOffsetValid = header.nOffBits >= nTableOffset && header.nOffBits < file.n;
    int64_t nRoom = (bOffsetValid ? header.nOffBits : file.n) - nTableOffset;

    int64_t nEntries = 0;    // entries in the DIB
    int64_t nTableBytes = 0; // bytes the table takes in the file
    if (header.nBitCount <= 8)
    {
        int64_t nMax = (int64_t)1 << header.nBitCount;
        int64_t nDeclared = header.nClrUsed != 0 ? header.nClrUsed : nMax;
        if (header.bCore)
            nDeclared = nMax;
        if (nDeclared > nMax)
        {
            if (nDeclared * nEntryBytes > nRoom)
                return Refuse(pOut, "its colour table of " + std::to_string(nDeclared) +
                                        " entries does not fit in the file");
            SourceNotice(pOut, "its colour table has " + std::to_string(nDeclared) +
                                   " entries; the first " + std::to_string(nMax) + " are used");
            nEntries = nMax;
            nTableBytes = nDeclared * nEntryBytes;
        }
        else if (nDeclared * nEntryBytes > nRoom && bOffsetValid)
        {
            // The pixels start before the declared table ends: a short table.
            nEntries = nRoom / nEntryBytes;
            if (nEntries < 1)
                return Refuse(pOut, "it has no room for a colour table before its pixels");
            SourceNotice(pOut, "its colour table is cut short at " + std::to_string(nEntries) +
                                   " entries by the pixel offset");
            nTableBytes = nEntries * nEntryBytes;
        }
        else
        {
            nEntries = nDeclared;
            nTableBytes = nDeclared * nEntryBytes;
        }
    }
    else if (header.nClrUsed != 0 && !header.bCore)
    {
        // A colour table of a 16-, 24- or 32-bit image is only a display hint: skipped. One of
        // more than 256 entries hints at no palette and is taken as absent, like one the file
        // cannot hold: so a stream, whose length is not known, places the pixels (when the
        // pixel offset is wrong) where a file does.
        nTableBytes = header.nClrUsed * nEntryBytes;
        if (nTableBytes > nRoom || header.nClrUsed > 256)
            nTableBytes = 0;
    }
    if (nTableOffset + nEntries * nEntryBytes > file.nHave)
        return Refuse(pOut, "the file is truncated inside its colour table");

    int64_t nBitsOffset = header.nOffBits;
    if (!bOffsetValid || nBitsOffset < nTableOffset + nEntries * nEntryBytes)
    {
        nBitsOffset = nTableOffset + nTableBytes;
        SourceNotice(pOut, "its pixel offset " + std::to_string(header.nOffBits) +
                               " is wrong; the pixels are read from byte " +
                               std::to_string(nBitsOffset));
    }
    if (nBitsOffset >= file.n)
        return Refuse(pOut, "the file ends before its pixels");
    pLayout->nTableOffset = nTableOffset;
    pLayout->nEntryBytes = nEntryBytes;
    pLayout->nEntries = nEntries;
    pLayout->nBitsOffset = nBitsOffset;
    return true;
}

// The pixel data of the file as a stream: first what the prefix holds past the pixel offset, then
// the source.
struct BMPPIXELS
{
    IOSOURCE *pSource;
    const BYTE *pPrefix; // prefix bytes at and after the pixel offset
    size_t nPrefix;
    int64_t nRead; // pixel bytes taken so far
};

// TakePixels: up to nBytes of pixel data into pDest; returns how many (fewer at the end).
size_t
TakePixels(BMPPIXELS *pPixels, BYTE *pDest, size_t nBytes)
{
    size_t nDone = 0;
    if (pPixels->nPrefix)
    {
        nDone = nBytes < pPixels->nPrefix ? nBytes : pPixels->nPrefix;
        memcpy(pDest, pPixels->pPrefix, nDone);
        pPixels->pPrefix += nDone;
        pPixels->nPrefix -= nDone;
    }
    if (nDone < nBytes)
        nDone += SourceRead(pPixels->pSource, pDest + nDone, nBytes - nDone);
    pPixels->nRead += (int64_t)nDone;
    return nDone;
}

// Rows of a band of uncompressed pixels read in one call: about this many bytes.
const int64_t BMP_BAND_BYTES = 1 << 20;

// NoteImageSizeField: a note when the header's image size field is set and differs from the
// nRowBytes that the file's rows take (the field is not used).
void
NoteImageSizeField(const BMPHEADER &header, int64_t nRowBytes, IOSOURCE *pOut)
{
    if (header.nSizeImage != 0 && header.nSizeImage != nRowBytes)
        SourceNotice(pOut, "its image size field says " + std::to_string(header.nSizeImage) +
                               " bytes, the rows take " + std::to_string(nRowBytes) +
                               "; the field is ignored");
}

// CopyRows: uncompressed rows of the file straight into the DIB's rows, turned bottom-up, 2-bit
// pixels widened to 4 bits, band by band with a progress report between bands. The last row may
// lack its padding. The caller has checked, where the file's length is known, that it holds the
// rows.
bool
CopyRows(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nDstStride,
         IOSOURCE *pOut)
{
    int64_t w = header.nWidth;
    int64_t h = header.nHeight < 0 ? -header.nHeight : header.nHeight;
    bool bTopDown = header.nHeight < 0;
    int64_t nSrcStride = (header.nBitCount * w + 31) / 32 * 4;
    int64_t nRowBytes = (header.nBitCount * w + 7) / 8;
    int64_t nNeeded = (h - 1) * nSrcStride + nRowBytes;
    std::vector<BYTE> row;
    bool bDirect = header.nBitCount != 2;
    if (!bDirect)
        row.resize((size_t)nSrcStride);
    // Bottom-up rows of the same stride lie in the file as in the DIB: a band is one read.
    int64_t nBand = !bTopDown && bDirect ? BMP_BAND_BYTES / nSrcStride : 1;
    if (nBand < 1)
        nBand = 1;
    for (int64_t r = 0; r < h; r += nBand)
    {
        int64_t nRows = h - r < nBand ? h - r : nBand;
        int64_t y = bTopDown ? h - 1 - r : r;
        BYTE *pDst = bDirect ? pBits + y * nDstStride : row.data();
        int64_t nWanted = nRows * nSrcStride;
        // The last row's padding may be missing.
        int64_t nEnough = r + nRows == h ? nWanted - (nSrcStride - nRowBytes) : nWanted;
        int64_t nGot = (int64_t)TakePixels(pPixels, pDst, (size_t)nWanted);
        if (pOut->nError != LUMO_ERR_NONE)
            return false;
        if (nGot < nEnough)
            return Refuse(pOut, "the file is truncated: its pixels need " +
                                    std::to_string(nNeeded) + " bytes, it holds " +
                                    std::to_string(pPixels->nRead));
        if (!bDirect)
        {
            BYTE *pRow = pBits + y * nDstStride;
            for (int64_t x = 0; x < w; x++)
            {
                BYTE v = (BYTE)((row[(size_t)(x / 4)] >> (6 - 2 * (x % 4))) & 3);
                pRow[x / 2] |= (BYTE)(x % 2 ? v : v << 4);
            }
        }
        if (!SourceProgress(pOut, r + nRows, h))
            return false;
    }
    NoteImageSizeField(header, h * nSrcStride, pOut);
    return true;
}

// SplitRows32: the 32-bit rows of the file, band by band, into the 24-bit DIB rows at pBits
// (channels under the header's masks scaled to 8 bits; BI_RGB: blue, green, red, an unused byte)
// and, when pAlpha is given, the channel under the alpha mask into the 8-bit rows at pAlpha,
// turned bottom-up, with a progress report between bands. The caller has checked, where the
// file's length is known, that it holds the rows.
bool
SplitRows32(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nDstStride,
            BYTE *pAlpha, int64_t nAlphaStride, IOSOURCE *pOut)
{
    int64_t w = header.nWidth;
    int64_t h = header.nHeight < 0 ? -header.nHeight : header.nHeight;
    bool bTopDown = header.nHeight < 0;
    int64_t nSrcStride = 4 * w;
    uint32_t aMasks[4] = {0xFF0000, 0xFF00, 0xFF, 0};
    if (header.compression == BMP_BITFIELDS || header.compression == BMP_ALPHABITFIELDS)
        memcpy(aMasks, header.aMasks, sizeof(aMasks));
    // The common layout (8-bit channels at bytes 2, 1, 0 and 3) is a byte shuffle.
    bool bBytes = aMasks[0] == 0xFF0000 && aMasks[1] == 0xFF00 && aMasks[2] == 0xFF &&
                  (aMasks[3] == 0 || aMasks[3] == 0xFF000000u);
    int64_t nBand = BMP_BAND_BYTES / nSrcStride;
    if (nBand < 1)
        nBand = 1;
    std::vector<BYTE> band((size_t)(nBand * nSrcStride));
    for (int64_t r = 0; r < h; r += nBand)
    {
        int64_t nRows = h - r < nBand ? h - r : nBand;
        int64_t nWanted = nRows * nSrcStride;
        int64_t nGot = (int64_t)TakePixels(pPixels, band.data(), (size_t)nWanted);
        if (pOut->nError != LUMO_ERR_NONE)
            return false;
        if (nGot < nWanted)
            return Refuse(pOut, "the file is truncated: its pixels need " +
                                    std::to_string(h * nSrcStride) + " bytes, it holds " +
                                    std::to_string(pPixels->nRead));
        for (int64_t i = 0; i < nRows; i++)
        {
            int64_t y = bTopDown ? h - 1 - (r + i) : r + i;
            const BYTE *pSrc = band.data() + i * nSrcStride;
            BYTE *pDst = pBits + y * nDstStride;
            BYTE *pA = pAlpha ? pAlpha + y * nAlphaStride : nullptr;
            if (bBytes)
            {
                for (int64_t x = 0; x < w; x++)
                {
                    pDst[3 * x] = pSrc[4 * x];
                    pDst[3 * x + 1] = pSrc[4 * x + 1];
                    pDst[3 * x + 2] = pSrc[4 * x + 2];
                }
                if (pA)
                    for (int64_t x = 0; x < w; x++)
                        pA[x] = pSrc[4 * x + 3];
                continue;
            }
            for (int64_t x = 0; x < w; x++)
            {
                uint32_t nPixel = (uint32_t)pSrc[4 * x] | (uint32_t)pSrc[4 * x + 1] << 8 |
                                  (uint32_t)pSrc[4 * x + 2] << 16 | (uint32_t)pSrc[4 * x + 3] << 24;
                pDst[3 * x] = ScaleChannel(nPixel, aMasks[2]);
                pDst[3 * x + 1] = ScaleChannel(nPixel, aMasks[1]);
                pDst[3 * x + 2] = ScaleChannel(nPixel, aMasks[0]);
                if (pA)
                    pA[x] = ScaleChannel(nPixel, aMasks[3]);
            }
        }
        if (!SourceProgress(pOut, r + nRows, h))
            return false;
    }
    NoteImageSizeField(header, h * nSrcStride, pOut);
    return true;
}

// FinishAlpha: after SplitRows32 filled the alpha plane: an alpha of 0 everywhere (a writer that
// set the mask and never the channel) reads as opaque; otherwise the plane is kept for the host
// when it asked for it, or the colours are flattened onto the background. Returns whether the
// plane is kept; when not, the caller frees it. *pbAny: whether the file has any alpha.
bool
FinishAlpha(BYTE *pBits, int64_t nDstStride, const BYTE *pAlpha, int64_t nAlphaStride, int64_t w,
            int64_t h, IOSOURCE *pOut, bool *pbAny)
{
    bool bAny = false;
    for (int64_t y = 0; y < h && !bAny; y++)
    {
        const BYTE *pA = pAlpha + y * nAlphaStride;
        for (int64_t x = 0; x < w && !bAny; x++)
            bAny = pA[x] != 0;
    }
    *pbAny = bAny;
    if (!bAny)
    {
        SourceNotice(pOut, "its alpha channel is 0 everywhere; the image is read as opaque");
        return false;
    }
    if (KeepAlpha(pOut))
        return true;
    BYTE aBack[3] = {255, 255, 255}; // blue, green, red
    if (pOut->options.bBackground)
    {
        aBack[0] = pOut->options.nBlue;
        aBack[1] = pOut->options.nGreen;
        aBack[2] = pOut->options.nRed;
    }
    for (int64_t y = 0; y < h; y++)
    {
        BYTE *pRow = pBits + y * nDstStride;
        const BYTE *pA = pAlpha + y * nAlphaStride;
        for (int64_t x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                pRow[3 * x + c] = Blend(pRow[3 * x + c], pA[x], aBack[c]);
    }
    SourceNotice(pOut, "its transparency is flattened onto " + std::to_string(aBack[2]) + "," +
                           std::to_string(aBack[1]) + "," + std::to_string(aBack[0]) +
                           " (bBackground with nRed, nGreen, nBlue sets the colour)");
    return false;
}

// RLEREADER: the compressed data through a small buffer.
struct RLEREADER
{
    BMPPIXELS *pPixels;
    BYTE aBuffer[4096];
    size_t nAt, nEnd;
};

// TakeRle: the next nBytes (at most 256) of RLE data into pDest; false when the data ends first.
bool
TakeRle(RLEREADER *pReader, BYTE *pDest, size_t nBytes)
{
    if (pReader->nEnd - pReader->nAt < nBytes)
    {
        size_t nLeft = pReader->nEnd - pReader->nAt;
        memmove(pReader->aBuffer, pReader->aBuffer + pReader->nAt, nLeft);
        pReader->nAt = 0;
        pReader->nEnd = nLeft + TakePixels(pReader->pPixels, pReader->aBuffer + nLeft,
                                           sizeof(pReader->aBuffer) - nLeft);
        if (pReader->nEnd < nBytes)
            return false;
    }
    memcpy(pDest, pReader->aBuffer + pReader->nAt, nBytes);
    pReader->nAt += nBytes;
    return true;
}

// DecodeRle: BI_RLE8 or BI_RLE4 data to the end of the file into the DIB's zero-filled rows,
// with a progress report as rows are finished. A run or a move past the image, or data that
// ends before the end-of-bitmap code, refuses the file. Pixels that the data skips keep index 0.
bool
DecodeRle(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nStride, IOSOURCE *pOut)
{
    bool bRle4 = header.compression == BMP_RLE4;
    int64_t w = header.nWidth, h = header.nHeight;
    int64_t x = 0, y = 0, nWritten = 0;
    RLEREADER reader;
    reader.pPixels = pPixels;
    reader.nAt = reader.nEnd = 0;
    BYTE pair[2];
    BYTE literal[256];
    auto Put = [&](int64_t nAt, BYTE v)
    {
        BYTE *pRow = pBits + y * nStride;
        if (bRle4)
            pRow[nAt / 2] |= (BYTE)(nAt % 2 ? v & 15 : v << 4);
        else
            pRow[nAt] = v;
    };
    for (;;)
    {
        if (!TakeRle(&reader, pair, 2))
            return pOut->nError != LUMO_ERR_NONE
                       ? false
                       : Refuse(pOut, "its RLE data ends before the end-of-bitmap code");
        int64_t nCount = pair[0];
        BYTE v = pair[1];
        if (nCount > 0)
        {
            if (y >= h || x + nCount > w)
                return Refuse(pOut, "its RLE data runs past the image at row " + std::to_string(y));
            for (int64_t i = 0; i < nCount; i++)
                Put(x + i, bRle4 ? (BYTE)(i % 2 ? v & 15 : v >> 4) : v);
            x += nCount;
            nWritten += nCount;
            continue;
        }
        if (v == 0) // end of line
        {
            x = 0;
            y++;
            if (y > h)
                return Refuse(pOut, "its RLE data has more rows than the image");
            if (!SourceProgress(pOut, y, h))
                return false;
        }
        else if (v == 1) // end of bitmap
            break;
        else if (v == 2) // move
        {
            if (!TakeRle(&reader, pair, 2))
                return pOut->nError != LUMO_ERR_NONE
                           ? false
                           : Refuse(pOut, "its RLE data ends inside a move");
            x += pair[0];
            y += pair[1];
            if (x > w || y > h)
                return Refuse(pOut, "its RLE data moves past the image");
            if (!SourceProgress(pOut, y, h))
                return false;
        }
        else // a literal run of v pixels, padded to a 16-bit boundary
        {
            int64_t nLiteral = v;
            size_t nBytes = (size_t)(bRle4 ? (nLiteral + 1) / 2 : nLiteral);
            if (!TakeRle(&reader, literal, nBytes))
                return pOut->nError != LUMO_ERR_NONE
                           ? false
                           : Refuse(pOut, "its RLE data ends inside a literal run");
            if (y >= h || x + nLiteral > w)
                return Refuse(pOut, "its RLE data runs past the image at row " + std::to_string(y));
            for (int64_t i = 0; i < nLiteral; i++)
                Put(x + i,
                    bRle4 ? (BYTE)(i % 2 ? literal[i / 2] & 15 : literal[i / 2] >> 4) : literal[i]);
            x += nLiteral;
            nWritten += nLiteral;
            // The padding byte; data that ends here is caught by the next code.
            if (nBytes & 1)
                TakeRle(&reader, pair, 1);
        }
    }
    if (nWritten < w * h)
        SourceNotice(pOut, std::to_string(w * h - nWritten) +
                               " pixels that its RLE data skips read as colour 0");
    return true;
}

// CheckIndices: a notice when pixels name entries past the colour table (they show as black).
void
CheckIndices(const BYTE *pBits, int64_t nStride, int64_t w, int64_t h, int64_t nBitCount,
             int64_t nEntries, IOSOURCE *pOut)
{
    if (nEntries >= ((int64_t)1 << nBitCount))
        return;
    for (int64_t y = 0; y < h; y++)
    {
        const BYTE *pRow = pBits + y * nStride;
        for (int64_t x = 0; x < w; x++)
        {
            int64_t v = nBitCount == 8   ? pRow[x]
                        : nBitCount == 4 ? (pRow[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                         : (pRow[x / 8] >> (7 - x % 8)) & 1;
            if (v >= nEntries)
            {
                SourceNotice(pOut, "some pixels name colours past its " + std::to_string(nEntries) +
                                       "-entry colour table; they show as black");
                return;
            }
        }
    }
}

// Plausible: a density (pixels per metre) that a real device could have: 0, or 1 to 1,000,000.
bool
Plausible(int32_t nPels)
{
    return nPels >= 0 && nPels <= 1000000;
}

} // namespace

// ReadBmp: see iocodec.h. The headers, masks and colour table are read first (at most
// BMP_PREFIX_MAX bytes); the image is checked against the limits and, when the file's length is
// known, against the bytes it holds, before its block is allocated; the rows are then read
// straight into the block.
bool
ReadBmp(IOSOURCE *pOut, IOREADRESULT *pResult)
{
    std::vector<BYTE> prefix((size_t)BMP_PREFIX_MAX);
    int64_t nHave = 0;
    bool bEnded = false;
    HGLOBAL hDib = nullptr, hAlpha = nullptr;
    BYTE *pDib = nullptr, *pAlpha = nullptr;
    DIBSHAPE alphaShape = {};
    bool bOk = false;
    int64_t nLength = SourceRemaining(pOut);
    // Extend: reads the prefix on to nTarget bytes (or the end of the file).
    auto Extend = [&](int64_t nTarget)
    {
        if (nTarget > BMP_PREFIX_MAX)
            nTarget = BMP_PREFIX_MAX;
        if (bEnded || nHave >= nTarget)
            return pOut->nError == LUMO_ERR_NONE;
        size_t n = SourceRead(pOut, prefix.data() + nHave, (size_t)(nTarget - nHave));
        nHave += (int64_t)n;
        bEnded = nHave < nTarget;
        return pOut->nError == LUMO_ERR_NONE;
    };
    // View: the prefix as the header routines see it.
    auto View = [&]()
    {
        BMPBYTES file;
        file.p = prefix.data();
        file.nHave = nHave;
        file.bKnown = nLength >= 0 || bEnded;
        file.n = nLength >= 0 ? nLength : bEnded ? nHave : BMP_UNKNOWN_LENGTH;
        return file;
    };

    if (!Extend(FILE_HEADER_BYTES + 4))
        return false;
    if (nHave >= FILE_HEADER_BYTES + 4)
    {
        int64_t nSize = Get32(View(), FILE_HEADER_BYTES);
        if (nSize <= 124 && !Extend(FILE_HEADER_BYTES + nSize + 16))
            return false;
    }
    BMPBYTES file = View();
    BMPHEADER header;
    if (!ReadHeaders(file, &header, pOut))
        return false;

    if (header.nPlanes != 1)
        return Refuse(pOut, "its plane count is " + std::to_string(header.nPlanes) +
                                "; BMP files have 1");
    if (header.compression == BMP_JPEG || header.compression == BMP_PNG)
        return Refuse(pOut, "it holds a " +
                                CompressionName(header.compression, header.nRawCompression) +
                                " image inside the BMP file, which lumofx does not read");
    int64_t b = header.nBitCount;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
        return Refuse(pOut, std::to_string(b) + " bits per pixel is not a depth lumofx reads");
    switch (header.compression)
    {
    case BMP_RGB:
        break;
    case BMP_RLE8:
    case BMP_RLE4:
        if (b != (header.compression == BMP_RLE8 ? 8 : 4))
            return Refuse(pOut, std::string(header.compression == BMP_RLE8 ? "RLE8" : "RLE4") +
                                    " compression does not go with " + std::to_string(b) +
                                    " bits per pixel");
        if (header.nHeight < 0)
            return Refuse(pOut, "it has RLE compression with top-down rows, which BMP does "
                                "not allow");
        break;
    case BMP_BITFIELDS:
    case BMP_ALPHABITFIELDS:
        if (b != 16 && b != 32)
            return Refuse(pOut,
                          "bitfield masks do not go with " + std::to_string(b) + " bits per pixel");
        break;
    default:
        return Refuse(pOut, "its pixels are " +
                                CompressionName(header.compression, header.nRawCompression) +
                                "-compressed, which lumofx does not read");
    }
    if (header.nWidth < 1)
        return Refuse(pOut, "its width " + std::to_string(header.nWidth) + " is not positive");
    if (header.nHeight == 0)
        return Refuse(pOut, "its height is 0");
    int64_t w = header.nWidth;
    int64_t h = header.nHeight < 0 ? -header.nHeight : header.nHeight;
    if (w > CODEC_MAX_SIDE || h > CODEC_MAX_SIDE)
        return Refuse(pOut, std::to_string(w) + " x " + std::to_string(h) +
                                " pixels is too large (at most " + std::to_string(CODEC_MAX_SIDE) +
                                " a side)");
    bool bMasks = header.compression == BMP_BITFIELDS || header.compression == BMP_ALPHABITFIELDS;
    if (bMasks && !ReadMasks(file, &header, pOut))
        return false;

    // The colour table (its used part) and a pixel offset close behind it come into the prefix.
    {
        int64_t nTableAt = FILE_HEADER_BYTES + header.nHeaderBytes + (bMasks ? 16 : 0);
        int64_t nTarget = nTableAt + 256 * 4;
        if (header.nOffBits > nTarget)
            nTarget = header.nOffBits;
        if (!Extend(nTarget))
            return false;
        file = View();
    }
    BMPLAYOUT layout;
    if (!PlaceTable(file, header, &layout, pOut))
        return false;

    // A 32-bit image becomes 24-bit colour and, when its masks give it a real alpha channel, an
    // alpha plane (kept or flattened as the host asks); 16-bit images keep their masks.
    int64_t nDstBits = b == 2 ? 4 : b == 32 ? 24 : b;
    bool bDibMasks = bMasks && b == 16;
    bool bSplitAlpha = b == 32 && bMasks && header.aMasks[3] != 0; // BI_RGB: never alpha
    if (b == 2)
        SourceNotice(pOut, "its 2-bit pixels are widened to 4 bits");
    int64_t nDstStride = StrideOf(nDstBits, w);
    if (!CheckImageSize(pOut, w, h, nDstBits, layout.nEntries, bDibMasks ? 12 : 0))
        return false;
    bool bRle = header.compression == BMP_RLE8 || header.compression == BMP_RLE4;
    int64_t nPacked = file.bKnown ? file.n - layout.nBitsOffset : -1;
    if (bRle && nPacked >= 0 && h * nDstStride > CODEC_RLE_FREE_BYTES &&
        h * nDstStride > CODEC_RLE_MAX_RATIO * nPacked)
        return Refuse(pOut, "its " + std::to_string(nPacked) + " bytes of RLE data cannot fill " +
                                std::to_string(w) + " x " + std::to_string(h) + " pixels");
    if (!bRle && nPacked >= 0)
    {
        // The rows the file needs against the bytes it has, before anything is allocated.
        int64_t nSrcStride = StrideOf(b, w);
        int64_t nNeeded = (h - 1) * nSrcStride + (b * w + 7) / 8;
        if (nPacked < nNeeded)
            return Refuse(pOut, "the file is truncated: its pixels need " +
                                    std::to_string(nNeeded) + " bytes, it holds " +
                                    std::to_string(nPacked));
    }

    {
        DIBSHAPE shape;
        hDib = AllocDibBlock(pOut, w, h, nDstBits, layout.nEntries, bDibMasks, 0, &pDib, &shape);
        if (!hDib)
            return false;
        BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pDib;
        if (Plausible(header.nXPelsPerMeter) && Plausible(header.nYPelsPerMeter))
        {
            pbi->biXPelsPerMeter = header.nXPelsPerMeter;
            pbi->biYPelsPerMeter = header.nYPelsPerMeter;
        }
        else
            SourceNotice(pOut, "its density of " + std::to_string(header.nXPelsPerMeter) + " x " +
                                   std::to_string(header.nYPelsPerMeter) +
                                   " pixels per metre is implausible; it is dropped");
        if (bDibMasks)
            memcpy(pDib + 40, header.aMasks, 12);
        RGBQUAD *pTable = (RGBQUAD *)(pDib + shape.nTableOffset);
        for (int64_t i = 0; i < layout.nEntries; i++)
        {
            const BYTE *pEntry = prefix.data() + layout.nTableOffset + i * layout.nEntryBytes;
            pTable[i].rgbBlue = pEntry[0];
            pTable[i].rgbGreen = pEntry[1];
            pTable[i].rgbRed = pEntry[2];
            pTable[i].rgbReserved = 0;
        }

        BMPPIXELS pixels = {pOut, nullptr, 0, 0};
        if (layout.nBitsOffset <= nHave)
        {
            pixels.pPrefix = prefix.data() + layout.nBitsOffset;
            pixels.nPrefix = (size_t)(nHave - layout.nBitsOffset);
        }
        else if (!SourceSkip(pOut, layout.nBitsOffset - nHave))
        {
            Refuse(pOut, "the file ends before its pixels");
            goto cleanup;
        }
        BYTE *pBits = pDib + shape.nBitsOffset;
        if (bSplitAlpha)
        {
            hAlpha = AllocGreyBlock(pOut, w, h, &pAlpha, &alphaShape);
            if (!hAlpha)
                goto cleanup;
        }
        BYTE *pAlphaBits = pAlpha ? pAlpha + alphaShape.nBitsOffset : nullptr;
        if (bRle)
            bOk = DecodeRle(&pixels, header, pBits, nDstStride, pOut);
        else if (b == 32)
            bOk = SplitRows32(&pixels, header, pBits, nDstStride, pAlphaBits, alphaShape.nStride,
                              pOut);
        else
            bOk = CopyRows(&pixels, header, pBits, nDstStride, pOut);
        if (bOk && nDstBits <= 8)
            CheckIndices(pBits, nDstStride, w, h, nDstBits, layout.nEntries, pOut);
        if (bOk && pAlpha &&
            !FinishAlpha(pBits, nDstStride, pAlphaBits, alphaShape.nStride, w, h, pOut,
                         &pResult->bFileAlpha))
        {
            GlobalUnlock(hAlpha);
            GlobalFree(hAlpha);
            hAlpha = nullptr;
            pAlpha = nullptr;
        }
    }

cleanup:
    if (!FinishRead(bOk, hDib, pDib, hAlpha, pAlpha, pResult))
        return false;
    pResult->nFileBits = b <= 8 ? (int32_t)b : 8;
    pResult->nFileBitCount = (int32_t)b;
    return true;
}

// SniffBmp: see iocodec.h. "BM", and "BA" (an OS/2 array, refused by name).
bool
SniffBmp(const BYTE *pHead, size_t nHead)
{
    return nHead >= 2 && pHead[0] == 'B' && (pHead[1] == 'M' || pHead[1] == 'A');
}

namespace
{

// Put16, Put32: little-endian values into a header being built.
void
Put16(BYTE *p, uint32_t v)
{
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
}

void
Put32(BYTE *p, uint32_t v)
{
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

const uint32_t BMP_V5_HEADER_BYTES = 124;

// WriteBmpWithAlpha: the image with its alpha plane as a 32-bit BMP with a 124-byte header whose
// masks are 0x00FF0000, 0x0000FF00, 0x000000FF and alpha 0xFF000000 (sRGB, bottom-up rows), as
// other programs write and read transparency in BMP; the colours of any depth are expanded.
bool
WriteBmpWithAlpha(IOSINK *pSink, const IOWRITEJOB &job)
{
    const DIBSHAPE &shape = job.shape;
    int64_t w = shape.nWidth, h = shape.nHeight;
    int64_t nRowBytes = 4 * w;
    if (FILE_HEADER_BYTES + BMP_V5_HEADER_BYTES + nRowBytes * h > 0xFFFFFFFFll)
        return SinkFail(pSink, LUMO_ERR_IMAGE, "it is too large for a 32-bit BMP file");
    BYTE aHeader[FILE_HEADER_BYTES + BMP_V5_HEADER_BYTES] = {};
    BITMAPINFOHEADER bi;
    memcpy(&bi, job.pDib, sizeof(bi));
    uint32_t nOffBits = (uint32_t)sizeof(aHeader);
    aHeader[0] = 'B';
    aHeader[1] = 'M';
    Put32(aHeader + 2, (uint32_t)(nOffBits + nRowBytes * h));
    Put32(aHeader + 10, nOffBits);
    BYTE *pV5 = aHeader + FILE_HEADER_BYTES;
    Put32(pV5, BMP_V5_HEADER_BYTES);
    Put32(pV5 + 4, (uint32_t)w);
    Put32(pV5 + 8, (uint32_t)h);
    Put16(pV5 + 12, 1);
    Put16(pV5 + 14, 32);
    Put32(pV5 + 16, 3); // BI_BITFIELDS
    Put32(pV5 + 20, (uint32_t)(nRowBytes * h));
    Put32(pV5 + 24, (uint32_t)bi.biXPelsPerMeter);
    Put32(pV5 + 28, (uint32_t)bi.biYPelsPerMeter);
    Put32(pV5 + 40, 0x00FF0000);
    Put32(pV5 + 44, 0x0000FF00);
    Put32(pV5 + 48, 0x000000FF);
    Put32(pV5 + 52, 0xFF000000u);
    Put32(pV5 + 56, 0x73524742); // 'sRGB'
    Put32(pV5 + 108, 4);         // LCS_GM_IMAGES
    if (!SinkWrite(pSink, aHeader, sizeof(aHeader)))
        return false;
    // Rows of about BMP_BAND_BYTES at a time: blue, green, red expanded in place from the end.
    int64_t nBand = BMP_BAND_BYTES / nRowBytes;
    if (nBand < 1)
        nBand = 1;
    std::vector<BYTE> band((size_t)(nBand * nRowBytes));
    for (int64_t y0 = 0; y0 < h; y0 += nBand)
    {
        int64_t nRows = h - y0 < nBand ? h - y0 : nBand;
        for (int64_t i = 0; i < nRows; i++)
        {
            int64_t y = y0 + i;
            BYTE *pOut = band.data() + i * nRowBytes;
            GetBgrRowAnyDepth(job.pDib, shape, (int32_t)y, pOut);
            const BYTE *pA = job.pAlpha + job.alphaShape.nBitsOffset + y * job.alphaShape.nStride;
            for (int64_t x = w - 1; x >= 0; x--)
            {
                BYTE nBlue = pOut[3 * x], nGreen = pOut[3 * x + 1], nRed = pOut[3 * x + 2];
                pOut[4 * x] = nBlue;
                pOut[4 * x + 1] = nGreen;
                pOut[4 * x + 2] = nRed;
                pOut[4 * x + 3] = pA[x];
            }
        }
        if (!SinkWrite(pSink, band.data(), (size_t)(nRows * nRowBytes)) ||
            !SinkProgress(pSink, y0 + nRows, h))
            return false;
    }
    return true;
}

} // namespace

// WriteBmp: see iocodec.h. Without an alpha plane: the 14-byte file header, then the DIB's bytes
// as they lie in the block, in bands with a progress report between them. With one: a 32-bit
// file with an alpha mask (WriteBmpWithAlpha).
bool
WriteBmp(IOSINK *pSink, const IOWRITEJOB &job)
{
    if (job.pAlpha)
        return WriteBmpWithAlpha(pSink, job);
    BITMAPFILEHEADER bf;
    size_t nBytes = 0;
    std::string sWhy;
    if (!MakeBmpFileHeader(job.pDib, (size_t)job.shape.nTotalBytes, &bf, &nBytes, &sWhy))
        return SinkFail(pSink, LUMO_ERR_IMAGE, sWhy);
    if (!SinkWrite(pSink, &bf, sizeof(bf)))
        return false;
    const size_t nBand = (size_t)BMP_BAND_BYTES * 4;
    for (size_t nAt = 0; nAt < nBytes; nAt += nBand)
    {
        size_t n = nBytes - nAt < nBand ? nBytes - nAt : nBand;
        if (!SinkWrite(pSink, job.pDib + nAt, n) ||
            !SinkProgress(pSink, (int64_t)(nAt + n), (int64_t)nBytes))
            return false;
    }
    return true;
}
