// The pixels of BMP files read into packed DIBs, once the headers told their layout (bmpcodec.cpp):
// uncompressed rows copied (2 bits widened to 4), 32-bit rows split into colour and alpha under the
// header's masks, RLE8 and RLE4 decoded, every row turned bottom-up; nothing is read or written
// outside the bytes and rows there are.
//
// Index:
//   TakePixels, NoteImageSizeField   the pixel bytes as a stream; the unused image size field
//   CopyBmpRows                      uncompressed rows of 1, 2, 4, 8, 16 and 24 bits
//   SplitBmpRows32, FinishBmpAlpha   32-bit rows under masks; the alpha plane kept or flattened
//   RLEREADER, TakeRle, DecodeBmpRle RLE8 and RLE4
//   CheckBmpIndices                  indices past the colour table

#include "iocodec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace
{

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

} // namespace

// CopyBmpRows: see iocodec.h.
bool
CopyBmpRows(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nDstStride,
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
    int64_t nBand = !bTopDown && bDirect ? BmpBandRows(nSrcStride) : 1;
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
            return SourceFail(pOut, LUMO_ERR_IMAGE,
                              "the file is truncated: its pixels need " + std::to_string(nNeeded) +
                                  " bytes, it holds " + std::to_string(pPixels->nRead));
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

// SplitBmpRows32: see iocodec.h.
bool
SplitBmpRows32(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nDstStride,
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
    int64_t nBand = BmpBandRows(nSrcStride);
    std::vector<BYTE> band((size_t)(nBand * nSrcStride));
    for (int64_t r = 0; r < h; r += nBand)
    {
        int64_t nRows = h - r < nBand ? h - r : nBand;
        int64_t nWanted = nRows * nSrcStride;
        int64_t nGot = (int64_t)TakePixels(pPixels, band.data(), (size_t)nWanted);
        if (pOut->nError != LUMO_ERR_NONE)
            return false;
        if (nGot < nWanted)
            return SourceFail(pOut, LUMO_ERR_IMAGE,
                              "the file is truncated: its pixels need " +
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

// FinishBmpAlpha: see iocodec.h.
bool
FinishBmpAlpha(BYTE *pBits, int64_t nDstStride, const BYTE *pAlpha, int64_t nAlphaStride, int64_t w,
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

namespace
{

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

} // namespace

// DecodeBmpRle: see iocodec.h.
bool
DecodeBmpRle(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nStride,
             IOSOURCE *pOut)
{
    bool bRle4 = header.compression == BMP_RLE4;
    int64_t w = header.nWidth, h = header.nHeight;
    int64_t x = 0, y = 0, nWritten = 0;
    RLEREADER reader;
    reader.pPixels = pPixels;
    reader.nAt = reader.nEnd = 0;
    BYTE pair[2];
    BYTE literal[256];
    // Other writers encode whole stored rows, padding included, so a run may reach into the
    // row's padding: those pixels are dropped; a run past the stored row is refused.
    int64_t nRowPixels = nStride * 8 / (bRle4 ? 4 : 8);
    // Kept: how many of the n pixels from x lie inside the width.
    auto Kept = [&](int64_t n) { return std::max<int64_t>(0, std::min(x + n, w) - x); };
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
                       : SourceFail(pOut, LUMO_ERR_IMAGE,
                                    "its RLE data ends before the end-of-bitmap code");
        int64_t nCount = pair[0];
        BYTE v = pair[1];
        if (nCount > 0)
        {
            if (y >= h || x + nCount > nRowPixels)
                return SourceFail(pOut, LUMO_ERR_IMAGE,
                                  "its RLE data runs past the image at row " + std::to_string(y));
            int64_t nKept = Kept(nCount);
            for (int64_t i = 0; i < nKept; i++)
                Put(x + i, bRle4 ? (BYTE)(i % 2 ? v & 15 : v >> 4) : v);
            nWritten += nKept;
            x += nCount;
            continue;
        }
        if (v == 0) // end of line
        {
            x = 0;
            y++;
            if (y > h)
                return SourceFail(pOut, LUMO_ERR_IMAGE,
                                  "its RLE data has more rows than the image");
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
                           : SourceFail(pOut, LUMO_ERR_IMAGE, "its RLE data ends inside a move");
            x += pair[0];
            y += pair[1];
            if (x > nRowPixels || y > h)
                return SourceFail(pOut, LUMO_ERR_IMAGE, "its RLE data moves past the image");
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
                           : SourceFail(pOut, LUMO_ERR_IMAGE,
                                        "its RLE data ends inside a literal run");
            if (y >= h || x + nLiteral > nRowPixels)
                return SourceFail(pOut, LUMO_ERR_IMAGE,
                                  "its RLE data runs past the image at row " + std::to_string(y));
            int64_t nKept = Kept(nLiteral);
            for (int64_t i = 0; i < nKept; i++)
                Put(x + i,
                    bRle4 ? (BYTE)(i % 2 ? literal[i / 2] & 15 : literal[i / 2] >> 4) : literal[i]);
            nWritten += nKept;
            x += nLiteral;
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

// CheckBmpIndices: see iocodec.h.
void
CheckBmpIndices(const BYTE *pBits, int64_t nStride, int64_t w, int64_t h, int64_t nBitCount,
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
