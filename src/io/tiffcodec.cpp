// TIFF files to and from packed DIBs, through libtiff.
//
// Reading (the first page; a notice when there are more): palette images of 1, 2, 4 and 8 bits
// keep their colour map (2 bits widened to 4), grey images of 1, 4 and 8 bits become DIBs with a
// grey table (white-is-zero files with the table reversed), 8-bit RGB becomes 24 bits; strips
// and tiles, every compression libtiff was built with. Any other layout (YCbCr, CMYK, 16-bit
// samples, separate planes) goes through libtiff's RGBA reader to 24 bits. An alpha sample goes
// to the alpha plane with LUMOIO_KEEP_ALPHA, else it is flattened onto the background. The ICC
// profile and the ASCII tags ImageDescription, Artist, Software, DateTime and Copyright are kept
// with LUMOIO_KEEP_METADATA (the text entries take the tag's name as key). libtiff seeks through
// the file: a regular file or memory is read in place, a pipe is read into memory first.
//
// Writing: palette TIFF at 1, 4 and 8 bits, grey for an 8-bit image with the grey ramp, RGB
// (with an alpha sample when an alpha plane comes with it) otherwise; LZW with the horizontal
// predictor; the ICC profile and the text entries named after those tags. libtiff writes its
// directory after the pixels and goes back to link it, so the file is made in memory and then
// written to the sink.

#include "iocodec.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstring>

namespace
{

const int64_t TIFF_MAX_FILE_BYTES = (int64_t)1 << 32;
// A strip or tile buffer may always be this large, whatever the image's size.
const int64_t TIFF_MAX_BUFFER_BYTES = (int64_t)16 << 20;

// The ASCII tags carried as text entries.
struct TEXTTAG
{
    ttag_t nTag;
    const char *pszKey;
};
const TEXTTAG g_aTextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
};

// A TIFF stream: the source (read through SourceSeek/SourceRead, or memory), or a growing byte
// vector being written.
struct TIFFSTREAM
{
    IOSOURCE *pSource = nullptr;
    const BYTE *pMemory = nullptr; // reading from memory
    size_t nMemory = 0;
    std::vector<BYTE> *pOut = nullptr; // writing
    int64_t nAt = 0;
    std::string sError; // libtiff's last error message
};

thread_local TIFFSTREAM *t_pStream = nullptr; // for libtiff's error handler

tmsize_t
StreamRead(thandle_t h, void *pDest, tmsize_t nBytes)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    if (nBytes <= 0)
        return 0;
    if (p->pMemory)
    {
        if (p->nAt >= (int64_t)p->nMemory)
            return 0;
        size_t n = (size_t)nBytes;
        if ((int64_t)n > (int64_t)p->nMemory - p->nAt)
            n = (size_t)((int64_t)p->nMemory - p->nAt);
        memcpy(pDest, p->pMemory + p->nAt, n);
        p->nAt += (int64_t)n;
        return (tmsize_t)n;
    }
    if (p->pSource)
    {
        if (p->pSource->nOffset != p->nAt && !SourceSeek(p->pSource, p->nAt))
            return -1;
        size_t n = SourceRead(p->pSource, pDest, (size_t)nBytes);
        p->nAt += (int64_t)n;
        return p->pSource->nError == LUMO_ERR_NONE ? (tmsize_t)n : -1;
    }
    return -1;
}

tmsize_t
StreamWrite(thandle_t h, void *pData, tmsize_t nBytes)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    if (!p->pOut || nBytes < 0)
        return -1;
    size_t nEnd = (size_t)p->nAt + (size_t)nBytes;
    if (p->pOut->size() < nEnd)
        p->pOut->resize(nEnd);
    memcpy(p->pOut->data() + p->nAt, pData, (size_t)nBytes);
    p->nAt = (int64_t)nEnd;
    return nBytes;
}

toff_t
StreamSize(thandle_t h)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    if (p->pOut)
        return p->pOut->size();
    if (p->pMemory)
        return p->nMemory;
    return p->pSource && p->pSource->nSize >= 0 ? (toff_t)p->pSource->nSize : 0;
}

toff_t
StreamSeek(thandle_t h, toff_t nOffset, int nWhence)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    int64_t nBase = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? p->nAt : (int64_t)StreamSize(h);
    int64_t nAt = nBase + (int64_t)nOffset;
    if (nAt < 0)
        return (toff_t)-1;
    p->nAt = nAt;
    return (toff_t)nAt;
}

int
StreamClose(thandle_t)
{
    return 0;
}

int
StreamMap(thandle_t, void **, toff_t *)
{
    return 0;
}

void
StreamUnmap(thandle_t, void *, toff_t)
{
}

// OnTiffError: keeps libtiff's message for the refusal; warnings are not shown.
void
OnTiffError(const char *, const char *pszFormat, va_list args)
{
    if (!t_pStream)
        return;
    char sz[512];
    vsnprintf(sz, sizeof(sz), pszFormat, args);
    t_pStream->sError = sz;
}

void
OnTiffWarning(const char *, const char *, va_list)
{
}

// How the file's samples become DIB rows.
enum TIFFTARGET
{
    TT_PACKED, // palette or grey indices of 1, 4 or 8 bits, as the DIB packs them
    TT_WIDEN2, // 2-bit indices widened to 4
    TT_RGB,    // 8-bit RGB (and an alpha sample) to blue, green, red
    TT_RGBA    // anything else, through libtiff's RGBA reader
};

// PutRow: one row of samples pSrc (nSamples a pixel) at picture row r into the DIB (and the alpha
// plane, or flattened).
void
PutRow(TIFFTARGET target, const BYTE *pSrc, int64_t w, int32_t nSamples, BYTE *pDst, BYTE *pA,
       const int32_t *pBack)
{
    if (target == TT_PACKED)
        return; // decoded in place
    if (target == TT_WIDEN2)
    {
        for (int64_t x = 0; x < w; x++)
        {
            BYTE v = (BYTE)((pSrc[x / 4] >> (6 - 2 * (x % 4))) & 3);
            if (x % 2)
                pDst[x / 2] = (BYTE)((pDst[x / 2] & 0xF0) | v);
            else
                pDst[x / 2] = (BYTE)(v << 4);
        }
        return;
    }
    for (int64_t x = 0; x < w; x++)
    {
        const BYTE *s = pSrc + x * nSamples;
        BYTE r = s[0], g = s[1], b = s[2];
        if (nSamples >= 4 && !pA)
        {
            r = Blend(r, s[3], pBack[0]);
            g = Blend(g, s[3], pBack[1]);
            b = Blend(b, s[3], pBack[2]);
        }
        else if (nSamples >= 4)
            pA[x] = s[3];
        pDst[3 * x] = b;
        pDst[3 * x + 1] = g;
        pDst[3 * x + 2] = r;
    }
}

// ReadPage: the current directory of tif into *pResult. False with the source's error set.
bool
ReadPage(TIFF *tif, IOSOURCE *pSource, TIFFSTREAM *pStream, IOREADRESULT *pResult)
{
    uint32_t w = 0, h = 0;
    uint16_t nBps = 1, nSpp = 1, nPhoto = PHOTOMETRIC_MINISBLACK, nPlanar = PLANARCONFIG_CONTIG;
    uint16_t nExtra = 0;
    uint16_t *pExtraTypes = nullptr;
    HGLOBAL hDib = nullptr, hAlpha = nullptr;
    BYTE *pDib = nullptr, *pAlpha = nullptr;
    DIBSHAPE shape = {}, alphaShape = {};
    std::vector<BYTE> buffer;
    std::vector<uint32_t> rgba;
    TIFFTARGET target = TT_RGBA;
    int64_t nDstBits = 24;
    int32_t aBack[3] = {255, 255, 255};
    bool bOk = false, bHasAlpha = false, bSplit = false;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &nBps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &nSpp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &nPlanar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &nExtra, &pExtraTypes);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &nPhoto))
        nPhoto = nSpp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (pSource->options.bBackground)
    {
        aBack[0] = pSource->options.nRed;
        aBack[1] = pSource->options.nGreen;
        aBack[2] = pSource->options.nBlue;
    }
    pResult->nFileBits = nBps;
    if (!CheckImageSize(pSource, w, h, 8, 0, 0))
        return false;
    bool bContig = nPlanar == PLANARCONFIG_CONTIG || nSpp == 1;
    bool bIndexed = (nPhoto == PHOTOMETRIC_PALETTE || nPhoto == PHOTOMETRIC_MINISBLACK ||
                     nPhoto == PHOTOMETRIC_MINISWHITE) &&
                    nSpp == 1 && (nBps == 1 || nBps == 2 || nBps == 4 || nBps == 8);
    if (bIndexed)
    {
        target = nBps == 2 ? TT_WIDEN2 : TT_PACKED;
        nDstBits = nBps == 2 ? 4 : nBps;
    }
    else if (nPhoto == PHOTOMETRIC_RGB && nBps == 8 && (nSpp == 3 || nSpp == 4) && bContig)
    {
        target = TT_RGB;
        bHasAlpha = nSpp == 4;
    }
    else
    {
        target = TT_RGBA;
        bHasAlpha = nExtra > 0;
        if (nBps == 16)
            SourceNotice(pSource, "its 16-bit samples are reduced to 8 bits");
    }
    bSplit = bHasAlpha && KeepAlpha(pSource);
    pResult->nFileBitCount = (int32_t)nBps * nSpp;
    pResult->bFileAlpha = bHasAlpha;

    // libtiff sizes its strip and tile buffers from the header: a strip or tile that would hold
    // more than the whole image (and more than TIFF_MAX_BUFFER_BYTES) is a bomb, refused before
    // libtiff allocates it.
    {
        int64_t nImageBytes = ((int64_t)w * nSpp * nBps + 7) / 8 * (int64_t)h;
        int64_t nAllowed =
            nImageBytes > TIFF_MAX_BUFFER_BYTES ? nImageBytes : TIFF_MAX_BUFFER_BYTES;
        int64_t nBuffer =
            TIFFIsTiled(tif) ? (int64_t)TIFFTileSize64(tif) : (int64_t)TIFFStripSize64(tif);
        if (nBuffer > nAllowed || nSpp < 1 || nSpp > 16 || nBps < 1 || nBps > 32)
            return SourceFail(pSource, LUMO_ERR_IMAGE,
                              "its strips or tiles claim " + std::to_string(nBuffer) +
                                  " bytes, more than the image itself holds");
    }

    // The colour table.
    std::vector<RGBQUAD> table;
    if (bIndexed)
    {
        int32_t nEntries = 1 << nBps;
        if (nPhoto == PHOTOMETRIC_PALETTE)
        {
            uint16_t *pR = nullptr, *pG = nullptr, *pB = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &pR, &pG, &pB))
                return SourceFail(pSource, LUMO_ERR_IMAGE, "its palette is missing");
            // Old writers put 8-bit values in the 16-bit map.
            bool bEight = true;
            for (int32_t i = 0; i < nEntries && bEight; i++)
                bEight = pR[i] < 256 && pG[i] < 256 && pB[i] < 256;
            int nShift = bEight ? 0 : 8;
            for (int32_t i = 0; i < nEntries; i++)
                table.push_back(RGBQUAD{(BYTE)(pB[i] >> nShift), (BYTE)(pG[i] >> nShift),
                                        (BYTE)(pR[i] >> nShift), 0});
        }
        else
        {
            for (int32_t i = 0; i < nEntries; i++)
            {
                BYTE v = (BYTE)(i * 255 / (nEntries - 1));
                if (nPhoto == PHOTOMETRIC_MINISWHITE)
                    v = (BYTE)(255 - v);
                table.push_back(RGBQUAD{v, v, v, 0});
            }
        }
        if (nBps == 2)
            SourceNotice(pSource, "its 2-bit pixels are widened to 4 bits");
    }
    hDib = AllocDibBlock(pSource, w, h, nDstBits, (int64_t)table.size(), false, 0, &pDib, &shape);
    if (!hDib)
        goto cleanup;
    if (!table.empty())
        memcpy(pDib + shape.nTableOffset, table.data(), 4 * table.size());
    if (bSplit)
    {
        hAlpha = AllocGreyBlock(pSource, w, h, &pAlpha, &alphaShape);
        if (!hAlpha)
            goto cleanup;
    }
    {
        BYTE *pBits = pDib + shape.nBitsOffset;
        auto DibRow = [&](int64_t r) { return pBits + (int64_t)(h - 1 - r) * shape.nStride; };
        auto AlphaRow = [&](int64_t r)
        {
            return pAlpha
                       ? pAlpha + alphaShape.nBitsOffset + (int64_t)(h - 1 - r) * alphaShape.nStride
                       : nullptr;
        };
        if (target == TT_RGBA)
        {
            // libtiff's RGBA reader, in bands of rows from the top.
            TIFFRGBAImage img;
            char szWhy[1024] = "";
            if (!TIFFRGBAImageOK(tif, szWhy) || !TIFFRGBAImageBegin(&img, tif, 0, szWhy))
            {
                SourceFail(pSource, LUMO_ERR_IMAGE,
                           std::string("it is a TIFF file this library cannot read: ") + szWhy);
                goto cleanup;
            }
            img.req_orientation = ORIENTATION_TOPLEFT;
            const uint32_t BAND = 64;
            rgba.resize((size_t)w * BAND);
            bool bGoOn = true;
            for (uint32_t r0 = 0; r0 < h && bGoOn; r0 += BAND)
            {
                uint32_t n = h - r0 < BAND ? h - r0 : BAND;
                img.row_offset = (int)r0;
                img.col_offset = 0;
                if (!TIFFRGBAImageGet(&img, rgba.data(), w, n))
                {
                    TIFFRGBAImageEnd(&img);
                    SourceFail(pSource, LUMO_ERR_IMAGE,
                               "its pixels cannot be read: " + (pStream->sError.empty()
                                                                    ? "damaged or truncated"
                                                                    : pStream->sError));
                    goto cleanup;
                }
                for (uint32_t i = 0; i < n; i++)
                {
                    const uint32_t *pSrc = rgba.data() + (size_t)i * w;
                    BYTE *pDst = DibRow(r0 + i);
                    BYTE *pA = AlphaRow(r0 + i);
                    for (uint32_t x = 0; x < w; x++)
                    {
                        uint32_t v = pSrc[x];
                        BYTE r = (BYTE)TIFFGetR(v), g = (BYTE)TIFFGetG(v), b = (BYTE)TIFFGetB(v),
                             a = (BYTE)TIFFGetA(v);
                        if (pA)
                        {
                            // The RGBA reader gives associated alpha: the colours come back
                            // unweighed for the plane.
                            pA[x] = a;
                            if (a > 0 && a < 255)
                            {
                                r = (BYTE)(r * 255 + a / 2 > 255 * a ? 255 : (r * 255 + a / 2) / a);
                                g = (BYTE)(g * 255 + a / 2 > 255 * a ? 255 : (g * 255 + a / 2) / a);
                                b = (BYTE)(b * 255 + a / 2 > 255 * a ? 255 : (b * 255 + a / 2) / a);
                            }
                        }
                        else if (bHasAlpha)
                        {
                            // Associated alpha: the colours are already weighed.
                            r = (BYTE)(r + (aBack[0] * (255 - a) + 127) / 255);
                            g = (BYTE)(g + (aBack[1] * (255 - a) + 127) / 255);
                            b = (BYTE)(b + (aBack[2] * (255 - a) + 127) / 255);
                        }
                        pDst[3 * x] = b;
                        pDst[3 * x + 1] = g;
                        pDst[3 * x + 2] = r;
                    }
                }
                bGoOn = SourceProgress(pSource, r0 + n, h);
            }
            TIFFRGBAImageEnd(&img);
            if (!bGoOn)
                goto cleanup;
        }
        else if (TIFFIsTiled(tif))
        {
            uint32_t nTileW = 0, nTileH = 0;
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &nTileW);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &nTileH);
            tmsize_t nTileBytes = TIFFTileSize(tif);
            tmsize_t nTileRow = TIFFTileRowSize(tif);
            if (nTileW == 0 || nTileH == 0 || nTileBytes <= 0 || nTileW % 16 != 0)
            {
                SourceFail(pSource, LUMO_ERR_IMAGE, "its tiles are malformed");
                goto cleanup;
            }
            buffer.resize((size_t)nTileBytes);
            int64_t nPixelBits = (int64_t)nBps * nSpp;
            std::vector<BYTE> row((size_t)(4 * (int64_t)nTileW + 8));
            for (uint32_t ty = 0; ty < h; ty += nTileH)
            {
                for (uint32_t tx = 0; tx < w; tx += nTileW)
                {
                    if (TIFFReadTile(tif, buffer.data(), tx, ty, 0, 0) < 0)
                    {
                        SourceFail(pSource, LUMO_ERR_IMAGE,
                                   "its tiles cannot be read: " + (pStream->sError.empty()
                                                                       ? "damaged or truncated"
                                                                       : pStream->sError));
                        goto cleanup;
                    }
                    uint32_t nCols = w - tx < nTileW ? w - tx : nTileW;
                    for (uint32_t i = 0; i < nTileH && ty + i < h; i++)
                    {
                        const BYTE *pSrc = buffer.data() + (size_t)i * (size_t)nTileRow;
                        BYTE *pDst = DibRow(ty + i);
                        if (target == TT_PACKED)
                            memcpy(pDst + tx * nPixelBits / 8, pSrc,
                                   (size_t)((nCols * nPixelBits + 7) / 8));
                        else if (target == TT_WIDEN2)
                        {
                            PutRow(target, pSrc, nCols, nSpp, row.data(), nullptr, aBack);
                            memcpy(pDst + tx / 2, row.data(), (size_t)((nCols + 1) / 2));
                        }
                        else
                        {
                            BYTE *pA = AlphaRow(ty + i);
                            PutRow(target, pSrc, nCols, nSpp, pDst + 3 * (int64_t)tx,
                                   pA ? pA + tx : nullptr, aBack);
                        }
                    }
                }
                if (!SourceProgress(pSource, ty + nTileH < h ? ty + nTileH : h, h))
                    goto cleanup;
            }
        }
        else
        {
            tmsize_t nScan = TIFFScanlineSize(tif);
            if (nScan <= 0)
            {
                SourceFail(pSource, LUMO_ERR_IMAGE, "its rows are malformed");
                goto cleanup;
            }
            buffer.resize((size_t)nScan + 16);
            for (uint32_t r = 0; r < h; r++)
            {
                BYTE *pDst = DibRow(r);
                BYTE *pRow =
                    target == TT_PACKED && (int64_t)nScan <= shape.nStride ? pDst : buffer.data();
                if (TIFFReadScanline(tif, pRow, r, 0) < 0)
                {
                    SourceFail(
                        pSource, LUMO_ERR_IMAGE,
                        "its rows cannot be read after " + std::to_string(r) + " of " +
                            std::to_string(h) + ": " +
                            (pStream->sError.empty() ? "damaged or truncated" : pStream->sError));
                    goto cleanup;
                }
                if (target == TT_PACKED && pRow != pDst)
                    memcpy(pDst, pRow, (size_t)shape.nStride);
                else
                    PutRow(target, pRow, w, nSpp, pDst, AlphaRow(r), aBack);
                if (target == TT_PACKED)
                {
                    // The padding of the row stays zero.
                    int64_t nUsed = (nDstBits * (int64_t)w + 7) / 8;
                    memset(pDst + nUsed, 0, (size_t)(shape.nStride - nUsed));
                }
                if (!SourceProgress(pSource, r + 1, h))
                    goto cleanup;
            }
        }
        if (bHasAlpha && !bSplit)
            SourceNotice(pSource, "its transparency is flattened onto " + std::to_string(aBack[0]) +
                                      "," + std::to_string(aBack[1]) + "," +
                                      std::to_string(aBack[2]) +
                                      " (--background R,G,B sets the colour)");
    }
    if (KeepMetadata(pSource))
    {
        uint32_t nIcc = 0;
        void *pIcc = nullptr;
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &nIcc, &pIcc) && pIcc &&
            nIcc <= (uint32_t)LUMOIO_MAX_METADATA_BYTES)
            pResult->meta.icc.assign((const BYTE *)pIcc, (const BYTE *)pIcc + nIcc);
        for (const TEXTTAG &tag : g_aTextTags)
        {
            const char *psz = nullptr;
            if (TIFFGetField(tif, tag.nTag, &psz) && psz)
                pResult->meta.texts.push_back(TextEntry(tag.pszKey, psz, strlen(psz)));
        }
    }
    bOk = true;

cleanup:
    if (pDib)
        GlobalUnlock(hDib);
    if (pAlpha)
        GlobalUnlock(hAlpha);
    if (!bOk)
    {
        if (hDib)
            GlobalFree(hDib);
        if (hAlpha)
            GlobalFree(hAlpha);
        return false;
    }
    pResult->hDib = hDib;
    pResult->hAlpha = hAlpha;
    return true;
}

// InstallHandlers: libtiff's handlers report to the stream of this thread.
void
InstallHandlers(TIFFSTREAM *pStream)
{
    static bool s_bInstalled = []
    {
        TIFFSetErrorHandler(OnTiffError);
        TIFFSetWarningHandler(OnTiffWarning);
        return true;
    }();
    (void)s_bInstalled;
    t_pStream = pStream;
}

} // namespace

// SniffTiff: see iocodec.h: both byte orders, classic and big TIFF.
bool
SniffTiff(const BYTE *pHead, size_t nHead)
{
    if (nHead < 4)
        return false;
    return (pHead[0] == 'I' && pHead[1] == 'I' && (pHead[2] == 42 || pHead[2] == 43) &&
            pHead[3] == 0) ||
           (pHead[0] == 'M' && pHead[1] == 'M' && pHead[2] == 0 &&
            (pHead[3] == 42 || pHead[3] == 43));
}

// ReadTiff: see iocodec.h.
bool
ReadTiff(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    TIFFSTREAM stream;
    std::vector<BYTE> file;
    stream.pSource = pSource;
    size_t nMemory = 0;
    stream.pMemory = SourceMemory(pSource, &nMemory);
    stream.nMemory = nMemory;
    if (stream.pMemory)
        stream.pSource = nullptr;
    else if (!pSource->bSeekable)
    {
        if (!SourceSlurp(pSource, TIFF_MAX_FILE_BYTES, &file))
            return false;
        stream.pMemory = file.data();
        stream.nMemory = file.size();
        stream.pSource = nullptr;
    }
    InstallHandlers(&stream);
    TIFF *tif = TIFFClientOpen("file", "rm", (thandle_t)&stream, StreamRead, StreamWrite,
                               StreamSeek, StreamClose, StreamSize, StreamMap, StreamUnmap);
    if (!tif)
    {
        t_pStream = nullptr;
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          pSource->nError != LUMO_ERR_NONE
                              ? pSource->sError
                              : "it is not a readable TIFF file: " + (stream.sError.empty()
                                                                          ? "damaged or truncated"
                                                                          : stream.sError));
    }
    bool bOk = ReadPage(tif, pSource, &stream, pResult);
    if (bOk && TIFFReadDirectory(tif))
        SourceNotice(pSource, "it holds more than one page: the first is read");
    TIFFClose(tif);
    t_pStream = nullptr;
    if (!bOk)
        pResult->meta = IOMETADATA();
    return bOk;
}

// WriteTiff: see iocodec.h.
bool
WriteTiff(IOSINK *pSink, const IOWRITEJOB &job)
{
    const DIBSHAPE &shape = job.shape;
    std::vector<BYTE> out;
    TIFFSTREAM stream;
    stream.pOut = &out;
    InstallHandlers(&stream);
    TIFF *tif = TIFFClientOpen("file", "w", (thandle_t)&stream, StreamRead, StreamWrite, StreamSeek,
                               StreamClose, StreamSize, StreamMap, StreamUnmap);
    if (!tif)
    {
        t_pStream = nullptr;
        return SinkFail(pSink, LUMO_ERR_MEMORY, "libtiff could not start: " + stream.sError);
    }
    bool bOk = false;
    bool bGrey = IsGreyDib(job.pDib, shape);
    bool bPalette = shape.nBitCount <= 8 && !bGrey && !job.pAlpha;
    bool bAlpha = job.pAlpha != nullptr;
    int32_t nSpp = bGrey && !bAlpha ? 1 : bPalette ? 1 : bAlpha ? 4 : 3;
    int32_t nBps = bPalette ? shape.nBitCount : 8;
    std::vector<BYTE> row((size_t)(4 * shape.nWidth + 8)), bgr((size_t)(3 * shape.nWidth));
    std::vector<uint16_t> map;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)shape.nWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)shape.nHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, (uint16_t)nBps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)nSpp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (nBps == 8)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (bPalette)
    {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        int32_t nEntries = 1 << shape.nBitCount;
        map.assign((size_t)(3 * nEntries), 0);
        const RGBQUAD *pTable = (const RGBQUAD *)(job.pDib + shape.nTableOffset);
        for (int32_t i = 0; i < nEntries && i < shape.nColors; i++)
        {
            map[(size_t)i] = (uint16_t)(pTable[i].rgbRed * 257);
            map[(size_t)(nEntries + i)] = (uint16_t)(pTable[i].rgbGreen * 257);
            map[(size_t)(2 * nEntries + i)] = (uint16_t)(pTable[i].rgbBlue * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + nEntries,
                     map.data() + 2 * nEntries);
    }
    else
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     nSpp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (bAlpha)
    {
        uint16_t nType = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &nType);
    }
    BITMAPINFOHEADER bi;
    memcpy(&bi, job.pDib, sizeof(bi));
    if (bi.biXPelsPerMeter > 0 && bi.biYPelsPerMeter > 0)
    {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, (float)(bi.biXPelsPerMeter / 100.0));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, (float)(bi.biYPelsPerMeter / 100.0));
    }
    if (job.pMeta)
    {
        if (!job.pMeta->icc.empty())
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)job.pMeta->icc.size(),
                         job.pMeta->icc.data());
        for (const IOTEXTENTRY &entry : job.pMeta->texts)
        {
            bool bWritten = false;
            for (const TEXTTAG &tag : g_aTextTags)
            {
                if (entry.sKey == tag.pszKey)
                {
                    std::string s(entry.value.begin(), entry.value.end());
                    TIFFSetField(tif, tag.nTag, s.c_str());
                    bWritten = true;
                }
            }
            if (!bWritten)
                pSink->notices.push_back("the text entry \"" + entry.sKey +
                                         "\" has no TIFF tag: it is not written");
        }
        if (!job.pMeta->exif.empty())
            pSink->notices.push_back("the EXIF block is not written to TIFF files");
    }
    for (int64_t r = 0; r < shape.nHeight; r++)
    {
        int32_t y = (int32_t)(shape.nHeight - 1 - r);
        const BYTE *pRow = job.pDib + shape.nBitsOffset + (int64_t)y * shape.nStride;
        if (bPalette || (nSpp == 1 && shape.nBitCount == 8))
            memcpy(row.data(), pRow, (size_t)((shape.nBitCount * shape.nWidth + 7) / 8));
        else
        {
            GetBgrRowAnyDepth(job.pDib, shape, y, bgr.data());
            const BYTE *pA = bAlpha ? job.pAlpha + job.alphaShape.nBitsOffset +
                                          (int64_t)y * job.alphaShape.nStride
                                    : nullptr;
            for (int64_t x = 0; x < shape.nWidth; x++)
            {
                if (nSpp == 1)
                    row[(size_t)x] = bgr[3 * x];
                else
                {
                    BYTE *d = row.data() + x * nSpp;
                    d[0] = bgr[3 * x + 2];
                    d[1] = bgr[3 * x + 1];
                    d[2] = bgr[3 * x];
                    if (pA)
                        d[3] = pA[x];
                }
            }
        }
        if (TIFFWriteScanline(tif, row.data(), (uint32_t)r, 0) < 0)
        {
            SinkFail(pSink, LUMO_ERR_IMAGE, "libtiff could not write it: " + stream.sError);
            goto cleanup;
        }
        if (!SinkProgress(pSink, r + 1, shape.nHeight))
            goto cleanup;
    }
    if (!TIFFWriteDirectory(tif))
    {
        SinkFail(pSink, LUMO_ERR_IMAGE, "libtiff could not write it: " + stream.sError);
        goto cleanup;
    }
    bOk = true;

cleanup:
    TIFFClose(tif);
    t_pStream = nullptr;
    if (bOk)
        bOk = SinkWrite(pSink, out.data(), out.size());
    return bOk;
}
