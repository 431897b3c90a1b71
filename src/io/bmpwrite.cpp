// BMP files written from packed DIBs: the 14-byte file header and the DIB's bytes as they lie in
// the block; with an alpha plane, a 32-bit file with a 124-byte header and an alpha mask.
//
// Index:
//   WriteBmpWithAlpha   the colours of any depth expanded to 32 bits beside the alpha plane
//   WriteBmp

#include "iocodec.h"

#include <cstring>

namespace
{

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
    PutU32(aHeader + 2, (uint32_t)(nOffBits + nRowBytes * h), true);
    PutU32(aHeader + 10, nOffBits, true);
    BYTE *pV5 = aHeader + FILE_HEADER_BYTES;
    PutU32(pV5, BMP_V5_HEADER_BYTES, true);
    PutU32(pV5 + 4, (uint32_t)w, true);
    PutU32(pV5 + 8, (uint32_t)h, true);
    PutU16(pV5 + 12, 1, true);
    PutU16(pV5 + 14, 32, true);
    PutU32(pV5 + 16, 3, true); // BI_BITFIELDS
    PutU32(pV5 + 20, (uint32_t)(nRowBytes * h), true);
    PutU32(pV5 + 24, (uint32_t)bi.biXPelsPerMeter, true);
    PutU32(pV5 + 28, (uint32_t)bi.biYPelsPerMeter, true);
    PutU32(pV5 + 40, 0x00FF0000, true);
    PutU32(pV5 + 44, 0x0000FF00, true);
    PutU32(pV5 + 48, 0x000000FF, true);
    PutU32(pV5 + 52, 0xFF000000u, true);
    PutU32(pV5 + 56, 0x73524742, true); // 'sRGB'
    PutU32(pV5 + 108, 4, true);         // LCS_GM_IMAGES
    if (!SinkWrite(pSink, aHeader, sizeof(aHeader)))
        return false;
    // Rows of about BMP_BAND_BYTES at a time: blue, green, red expanded in place from the end.
    int64_t nBand = BmpBandRows(nRowBytes);
    std::vector<BYTE> band((size_t)(nBand * nRowBytes));
    for (int64_t y0 = 0; y0 < h; y0 += nBand)
    {
        int64_t nRows = h - y0 < nBand ? h - y0 : nBand;
        for (int64_t i = 0; i < nRows; i++)
        {
            int64_t y = y0 + i;
            BYTE *pOut = band.data() + i * nRowBytes;
            GetBgrRowAnyDepth(job.pDib, shape, (int32_t)y, pOut);
            AddAlphaInPlace(pOut, w, AlphaRowOf(job, y), false);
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
