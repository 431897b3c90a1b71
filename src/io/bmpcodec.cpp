// The BMP reader: a BMP file of any common kind to a packed DIB of the library's data model.
//
// Headers of 12 bytes (core), 16 to 64 bytes (the second OS/2 header), 40, 52, 56, 108 and 124
// bytes are read; the DIB always gets a 40-byte header, the masks of a BI_BITFIELDS image after it
// and the colour table in RGBQUAD form. Pixels: BI_RGB at 1, 2 (widened to 4), 4, 8, 16, 24 and
// 32 bits, BI_BITFIELDS and the alpha variant at 16 and 32 bits, BI_RLE8 and BI_RLE4 decoded,
// top-down rows turned bottom-up. Every offset and size is computed in 64 bits and checked
// against the file before it is used; nothing is read outside the bytes given. The pixels are
// read in bmppixels.cpp; BMP files are written in bmpwrite.cpp.
//
// Index:
//   BMPBYTES, Get16, Get32, Refuse      the first bytes of the file; refusals
//   CompressionName, ReadHeaders        the file header and the info header of any size
//   MaskIsContiguous, ReadMasks         bitfield masks
//   BMPLAYOUT, PlaceTable               where the colour table and the pixels are
//   Plausible                           densities a device could have
//   ReadBmp, SniffBmp

#include "iocodec.h"

#include <bit>
#include <cstring>

namespace
{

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
    return GetU16(file.p + nAt, true);
}

uint32_t
Get32(const BMPBYTES &file, int64_t nAt)
{
    return GetU32(file.p + nAt, true);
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
            return Refuse(pOut, "it is an OS/2 bitmap array, which this library does not read");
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
                                " image inside the BMP file, which this library does not read");
    int64_t b = header.nBitCount;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
        return Refuse(pOut,
                      std::to_string(b) + " bits per pixel is not a depth this library reads");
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
                                "-compressed, which this library does not read");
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
            bOk = DecodeBmpRle(&pixels, header, pBits, nDstStride, pOut);
        else if (b == 32)
            bOk = SplitBmpRows32(&pixels, header, pBits, nDstStride, pAlphaBits, alphaShape.nStride,
                                 pOut);
        else
            bOk = CopyBmpRows(&pixels, header, pBits, nDstStride, pOut);
        if (bOk && nDstBits <= 8)
            CheckBmpIndices(pBits, nDstStride, w, h, nDstBits, layout.nEntries, pOut);
        if (bOk && pAlpha &&
            !FinishBmpAlpha(pBits, nDstStride, pAlphaBits, alphaShape.nStride, w, h, pOut,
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
