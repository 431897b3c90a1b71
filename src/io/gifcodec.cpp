// GIF files to and from packed DIBs, through giflib, streamed.
//
// Reading: the first frame, on the file's logical screen, as an 8-bit palette image whose colour
// table is the frame's colour map exactly (biClrUsed its length); screen pixels the frame does
// not cover take the background index. A transparent index goes to the alpha plane (0 there,
// 255 elsewhere) with LUMOIO_KEEP_ALPHA; otherwise its table entry becomes the background colour
// (a notice says so). A file with more frames has them counted, their data skipped, with a
// notice. Comment extensions become "Comment" text entries with LUMOIO_KEEP_METADATA.
//
// Writing: 1-, 4- and 8-bit images, the colour table as the colour map (padded to a power of two
// with black, as GIF needs); deeper images are refused with the command that makes them fit.

#include "iocodec.h"

#include <gif_lib.h>

#include <cstring>

namespace
{

// Largest side of a GIF screen or frame (16-bit fields).
const int64_t GIF_MAX_SIDE = 65535;

// ReadData, WriteData: giflib's input and output through the source and the sink.
int
ReadData(GifFileType *pGif, GifByteType *pBytes, int nBytes)
{
    // UserData is the source that ReadGif passed to DGifOpen. giflib takes a count below nBytes as
    // a read error.
    IOSOURCE *pSource = (IOSOURCE *)pGif->UserData;
    return (int)SourceRead(pSource, pBytes, (size_t)nBytes);
}

int
WriteData(GifFileType *pGif, const GifByteType *pBytes, int nBytes)
{
    IOSINK *pSink = (IOSINK *)pGif->UserData;
    // giflib compares the count with what it asked for, so 0 turns a failed sink write into a
    // giflib error that WriteGif sees.
    return SinkWrite(pSink, pBytes, (size_t)nBytes) ? nBytes : 0;
}

// GifWhy: giflib's reason for an error code.
std::string
GifWhy(int nError)
{
    // GifErrorString gives null for a code it does not know, and a std::string must not be built
    // from null.
    const char *psz = GifErrorString(nError);
    return psz ? psz : "giflib failed";
}

// CountFrames: the frames from the image descriptor just announced to the end of the file, their
// compressed data skipped undecoded; counting stops at the first damage.
int32_t
CountFrames(GifFileType *pGif)
{
    int32_t nFrames = 0;
    for (;;)
    {
        int nCodeSize = 0;
        GifByteType *pBlock = nullptr;
        if (DGifGetImageDesc(pGif) == GIF_ERROR)
            return nFrames;
        nFrames++;
        if (DGifGetCode(pGif, &nCodeSize, &pBlock) == GIF_ERROR)
            return nFrames;
        while (pBlock)
            if (DGifGetCodeNext(pGif, &pBlock) == GIF_ERROR)
                return nFrames;
        // The records up to the next image descriptor.
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        while (type != IMAGE_DESC_RECORD_TYPE)
        {
            if (DGifGetRecordType(pGif, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE)
                return nFrames;
            if (type != EXTENSION_RECORD_TYPE)
                continue;
            int nCode = 0;
            GifByteType *pExt = nullptr;
            if (DGifGetExtension(pGif, &nCode, &pExt) == GIF_ERROR)
                return nFrames;
            while (pExt)
                if (DGifGetExtensionNext(pGif, &pExt) == GIF_ERROR)
                    return nFrames;
        }
    }
}

// ReadFrame: the first frame of an opened file into a new block in *phDib (and *phAlpha). False
// with the source's error set; nothing is left allocated then.
bool
ReadFrame(GifFileType *pGif, IOSOURCE *pSource, IOREADRESULT *pResult)
{
    int nTransparent = -1;
    HGLOBAL hDib = nullptr, hAlpha = nullptr;
    BYTE *pDib = nullptr, *pAlpha = nullptr;
    DIBSHAPE shape = {}, alphaShape = {};
    bool bOk = false;
    bool bFrame = false;
    for (;;)
    {
        GifRecordType type;
        if (DGifGetRecordType(pGif, &type) == GIF_ERROR)
        {
            if (bFrame)
                break; // a missing trailer after the frame is harmless
            SourceFail(pSource, LUMO_ERR_IMAGE,
                       "it is not a readable GIF file: " + GifWhy(pGif->Error));
            goto cleanup;
        }
        if (type == TERMINATE_RECORD_TYPE)
            break;
        if (type == EXTENSION_RECORD_TYPE)
        {
            int nCode = 0;
            GifByteType *pExt = nullptr;
            if (DGifGetExtension(pGif, &nCode, &pExt) == GIF_ERROR)
            {
                if (bFrame)
                    break;
                SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated in an extension");
                goto cleanup;
            }
            std::string sComment;
            bool bFirst = true;
            while (pExt)
            {
                if (!bFrame && nCode == GRAPHICS_EXT_FUNC_CODE && bFirst && pExt[0] >= 4)
                    nTransparent = (pExt[1] & 1) ? pExt[4] : -1;
                if (!bFrame && nCode == COMMENT_EXT_FUNC_CODE)
                    sComment.append((const char *)pExt + 1, pExt[0]);
                bFirst = false;
                if (DGifGetExtensionNext(pGif, &pExt) == GIF_ERROR)
                {
                    if (bFrame)
                        break;
                    SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated in an extension");
                    goto cleanup;
                }
            }
            if (!sComment.empty() && KeepMetadata(pSource))
                pResult->meta.texts.push_back(
                    TextEntry(IOTEXT_COMMENT, sComment.data(), sComment.size()));
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (bFrame)
        {
            SourceNotice(pSource, "it holds more than one frame: the first is read");
            pResult->nFrames = 1 + CountFrames(pGif);
            break;
        }
        if (DGifGetImageDesc(pGif) == GIF_ERROR)
        {
            SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated in its image descriptor");
            goto cleanup;
        }
        {
            const GifImageDesc &desc = pGif->Image;
            const ColorMapObject *pMap = desc.ColorMap ? desc.ColorMap : pGif->SColorMap;
            if (!pMap || pMap->ColorCount < 1 || pMap->ColorCount > 256)
            {
                SourceFail(pSource, LUMO_ERR_IMAGE, "its frame has no colour map");
                goto cleanup;
            }
            if (desc.Width < 1 || desc.Height < 1)
            {
                SourceFail(pSource, LUMO_ERR_IMAGE, "its frame is empty");
                goto cleanup;
            }
            // The frame's extent within GIF's own limit, before anything is allocated.
            int64_t nRight = (int64_t)desc.Left + desc.Width;
            int64_t nBottom = (int64_t)desc.Top + desc.Height;
            if (desc.Left < 0 || desc.Top < 0 || nRight > GIF_MAX_SIDE || nBottom > GIF_MAX_SIDE)
            {
                SourceFail(pSource, LUMO_ERR_IMAGE,
                           "its frame of " + std::to_string(desc.Width) + " x " +
                               std::to_string(desc.Height) + " at " + std::to_string(desc.Left) +
                               "," + std::to_string(desc.Top) + " reaches past the " +
                               std::to_string(GIF_MAX_SIDE) + " pixels a side GIF holds");
                goto cleanup;
            }
            int64_t nScreenW = pGif->SWidth > 0 ? pGif->SWidth : desc.Width;
            int64_t nScreenH = pGif->SHeight > 0 ? pGif->SHeight : desc.Height;
            // A frame reaching past the screen widens it, as viewers show it.
            nScreenW = nRight > nScreenW ? nRight : nScreenW;
            nScreenH = nBottom > nScreenH ? nBottom : nScreenH;
            hDib = AllocDibBlock(pSource, nScreenW, nScreenH, 8, pMap->ColorCount, false, 0, &pDib,
                                 &shape);
            if (!hDib)
                goto cleanup;
            RGBQUAD *pTable = (RGBQUAD *)(pDib + shape.nTableOffset);
            for (int i = 0; i < pMap->ColorCount; i++)
                pTable[i] =
                    RGBQUAD{pMap->Colors[i].Blue, pMap->Colors[i].Green, pMap->Colors[i].Red, 0};
            bool bSplit = nTransparent >= 0 && KeepAlpha(pSource);
            if (bSplit)
            {
                hAlpha = AllocGreyBlock(pSource, nScreenW, nScreenH, &pAlpha, &alphaShape);
                if (!hAlpha)
                    goto cleanup;
            }
            BYTE *pBits = pDib + shape.nBitsOffset;
            // Screen pixels the frame does not cover take the background, filled as the frame's
            // rows arrive (their margins) and after its last row (the rows above and below it):
            // a file that ends early has cost no more than the rows it held.
            BYTE nFill = (BYTE)(nTransparent >= 0 ? nTransparent : pGif->SBackGroundColor);
            static const int aStart[4] = {0, 4, 2, 1}, aStep[4] = {8, 8, 4, 2};
            int nPasses = desc.Interlace ? 4 : 1;
            int64_t nRowsDone = 0;
            for (int nPass = 0; nPass < nPasses; nPass++)
            {
                int nFirst = desc.Interlace ? aStart[nPass] : 0;
                int nStep = desc.Interlace ? aStep[nPass] : 1;
                for (int r = nFirst; r < desc.Height; r += nStep)
                {
                    int64_t y = nScreenH - 1 - (desc.Top + r);
                    BYTE *pRow = pBits + y * shape.nStride + desc.Left;
                    if (DGifGetLine(pGif, pRow, desc.Width) == GIF_ERROR)
                    {
                        SourceFail(pSource, LUMO_ERR_IMAGE,
                                   pSource->nError != LUMO_ERR_NONE
                                       ? pSource->sError
                                       : "the file is truncated in its pixels (" +
                                             GifWhy(pGif->Error) + ")");
                        goto cleanup;
                    }
                    memset(pRow - desc.Left, nFill, (size_t)desc.Left);
                    memset(pRow + desc.Width, nFill, (size_t)(nScreenW - nRight));
                    if (!SourceProgress(pSource, ++nRowsDone, desc.Height))
                        goto cleanup;
                }
            }
            for (int64_t r = 0; r < nScreenH; r++)
                if (r < desc.Top || r >= nBottom)
                    memset(pBits + (nScreenH - 1 - r) * shape.nStride, nFill, (size_t)nScreenW);
            if (bSplit)
            {
                for (int64_t y = 0; y < nScreenH; y++)
                {
                    const BYTE *pRow = pBits + y * shape.nStride;
                    BYTE *pA = pAlpha + alphaShape.nBitsOffset + y * alphaShape.nStride;
                    for (int64_t x = 0; x < nScreenW; x++)
                        pA[x] = pRow[x] == nTransparent ? 0 : 255;
                }
            }
            else if (nTransparent >= 0 && nTransparent < pMap->ColorCount)
            {
                BYTE r = 255, g = 255, b = 255;
                if (pSource->options.bBackground)
                {
                    r = pSource->options.nRed;
                    g = pSource->options.nGreen;
                    b = pSource->options.nBlue;
                }
                pTable[nTransparent] = RGBQUAD{b, g, r, 0};
                SourceNotice(pSource,
                             "its transparent colour is shown as " + std::to_string(r) + "," +
                                 std::to_string(g) + "," + std::to_string(b) +
                                 " (bBackground with nRed, nGreen, nBlue sets the colour)");
            }
            bFrame = true;
        }
    }
    if (!bFrame)
    {
        SourceFail(pSource, LUMO_ERR_IMAGE, "it holds no frame");
        goto cleanup;
    }
    bOk = true;

cleanup:
    if (!FinishRead(bOk, hDib, pDib, hAlpha, pAlpha, pResult))
        return false;
    pResult->nFileBits = 8;
    return true;
}

// LastReason: the library's last error message.
std::string
LastReason()
{
    char szWhy[256];
    LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
    return szWhy;
}

// QuantizeAndWrite: writes an image deeper than the palette asked as GIF through the library's
// own colour reduction: an adaptive palette (median cut from colour, popularity from 8 bits) of
// 2^nPaletteBits colours (1 bit: black and white) with error diffusion unless LUMOIO_NO_DITHER,
// on a copy of the image; a notice says so.
bool
QuantizeAndWrite(IOSINK *pSink, const IOWRITEJOB &job)
{
    if (job.shape.nWidth > GIF_MAX_SIDE || job.shape.nHeight > GIF_MAX_SIDE)
        return SinkFail(pSink, LUMO_ERR_IMAGE,
                        "GIF holds at most " + std::to_string(GIF_MAX_SIDE) + " pixels a side");
    int32_t nBits = pSink->options.nPaletteBits ? pSink->options.nPaletteBits : 8;
    bool bDither = !(pSink->options.fFlags & LUMOIO_NO_DITHER);
    bool bOk = false;
    BYTE *pReduced = nullptr;
    IOWRITEJOB reduced = job;
    std::string sWhy;
    HGLOBAL hCopy = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)job.shape.nTotalBytes);
    BYTE *pCopy = hCopy ? (BYTE *)GlobalLock(hCopy) : nullptr;
    if (!pCopy)
    {
        if (hCopy)
            GlobalFree(hCopy);
        return SinkFail(pSink, LUMO_ERR_MEMORY, "not enough memory to reduce its colours");
    }
    memcpy(pCopy, job.pDib, (size_t)job.shape.nTotalBytes);
    GlobalUnlock(hCopy);
    // 16 and 32 bits go to 24 first: the reduction takes 1-, 4-, 8- and 24-bit images.
    if (job.shape.nBitCount == 16 || job.shape.nBitCount == 32)
    {
        HGLOBAL h = LumoNormalizeDib(hCopy, LUMO_NORMALIZE_TO24);
        if (!h)
        {
            SinkFail(pSink, LUMO_ERR_DEVICE, "its conversion to 24 bits failed: " + LastReason());
            goto cleanup;
        }
        hCopy = h;
    }
    {
        HGLOBAL h = LumoConvertColor(hCopy, nBits, nBits == 1 ? 1 : 0, bDither ? 1 : 0, 0, 0);
        if (h == hCopy || !h)
        {
            SinkFail(pSink,
                     LumoFxLastError(nullptr, 0) == LUMO_ERR_CANCELLED ? LUMO_ERR_CANCELLED
                                                                       : LUMO_ERR_MEMORY,
                     "its colours could not be reduced: " + LastReason());
            goto cleanup;
        }
        hCopy = h;
    }
    pReduced = (BYTE *)GlobalLock(hCopy);
    if (!pReduced || !DescribeDibBytes(pReduced, GlobalSize(hCopy), &reduced.shape, &sWhy))
    {
        SinkFail(pSink, LUMO_ERR_LOCK, "the reduced image could not be read: " + sWhy);
        goto cleanup;
    }
    reduced.pDib = pReduced;
    pSink->notices.push_back(
        std::string(nBits == 8 ? "GIF holds up to 256 colours: its " : "its ") +
        std::to_string(job.shape.nBitCount) + "-bit colour is reduced to " +
        (nBits == 1 ? std::string("black and white")
                    : "an adaptive palette of " + std::to_string(1 << nBits) + " colours") +
        (bDither ? ", with error diffusion" : ", without dithering") +
        " (as LumoConvertColor(hDib, " + std::to_string(nBits) + (nBits == 1 ? ", 1, " : ", 0, ") +
        (bDither ? "1" : "0") + ", 0, 0) reduces it)");
    bOk = WriteGif(pSink, reduced);

cleanup:
    if (pReduced)
        GlobalUnlock(hCopy);
    GlobalFree(hCopy);
    return bOk;
}

} // namespace

// SniffGif: see iocodec.h.
bool
SniffGif(const BYTE *pHead, size_t nHead)
{
    // The length test comes first so that memcmp does not read past a short head.
    return nHead >= 6 && (memcmp(pHead, "GIF87a", 6) == 0 || memcmp(pHead, "GIF89a", 6) == 0);
}

// ReadGif: see iocodec.h.
bool
ReadGif(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    int nError = 0;
    // DGifOpen already reads the signature and the screen descriptor through ReadData, so the
    // source may hold an error of its own by the time it fails. That error is preferred below.
    GifFileType *pGif = DGifOpen(pSource, ReadData, &nError);
    if (!pGif)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          pSource->nError != LUMO_ERR_NONE
                              ? pSource->sError
                              : "it is not a readable GIF file: " + GifWhy(nError));
    // Checks the screen size before ReadFrame allocates pixels. A zero side passes as 1, because
    // ReadFrame replaces it with the frame's side later.
    if (!CheckImageSize(pSource, pGif->SWidth > 0 ? pGif->SWidth : 1,
                        pGif->SHeight > 0 ? pGif->SHeight : 1, 8, 256, 0))
    {
        DGifCloseFile(pGif, &nError);
        return false;
    }
    bool bOk = ReadFrame(pGif, pSource, pResult);
    // Closes the file whatever ReadFrame returned; a close error does not change the result, as
    // the image is already decoded.
    DGifCloseFile(pGif, &nError);
    if (!KeepMetadata(pSource))
        pResult->meta = IOMETADATA();
    return bOk;
}

// WriteGif: see iocodec.h. An image deeper than the palette asked (nPaletteBits; else 8 bits)
// is reduced first (QuantizeAndWrite).
bool
WriteGif(IOSINK *pSink, const IOWRITEJOB &job)
{
    const DIBSHAPE &shape = job.shape;
    int32_t nPaletteBits = pSink->options.nPaletteBits ? pSink->options.nPaletteBits : 8;
    if (nPaletteBits != 1 && nPaletteBits != 4 && nPaletteBits != 8)
        return SinkFail(pSink, LUMO_ERR_ARGUMENT,
                        "a GIF palette has 1, 4 or 8 bits, not " + std::to_string(nPaletteBits));
    if (shape.nBitCount > nPaletteBits)
        return QuantizeAndWrite(pSink, job);
    if (shape.nWidth > GIF_MAX_SIDE || shape.nHeight > GIF_MAX_SIDE)
        return SinkFail(pSink, LUMO_ERR_IMAGE,
                        "GIF holds at most " + std::to_string(GIF_MAX_SIDE) + " pixels a side");
    int nError = 0;
    bool bOk = false;
    ColorMapObject *pMap = nullptr;
    std::vector<BYTE> row((size_t)shape.nWidth);
    GifFileType *pGif = EGifOpen(pSink, WriteData, &nError);
    if (!pGif)
        return SinkFail(pSink, LUMO_ERR_MEMORY, "giflib could not start: " + GifWhy(nError));
    {
        // The colour map: every index in use has an entry (past the table: black).
        int64_t nEntries = shape.nColors;
        int64_t nMax = (int64_t)1 << shape.nBitCount;
        for (int64_t y = 0; y < shape.nHeight && nEntries < nMax; y++)
        {
            GetIndexRow(job.pDib, shape, (int32_t)y, row.data());
            for (int64_t x = 0; x < shape.nWidth; x++)
                if (row[(size_t)x] >= nEntries)
                    nEntries = row[(size_t)x] + 1;
        }
        int nMapSize = 2;
        while (nMapSize < nEntries)
            nMapSize *= 2;
        pMap = GifMakeMapObject(nMapSize, nullptr);
        if (!pMap)
        {
            SinkFail(pSink, LUMO_ERR_MEMORY, "giflib could not make a colour map");
            goto cleanup;
        }
        const RGBQUAD *pTable = (const RGBQUAD *)(job.pDib + shape.nTableOffset);
        for (int i = 0; i < nMapSize; i++)
        {
            RGBQUAD c = i < shape.nColors ? pTable[i] : RGBQUAD{0, 0, 0, 0};
            pMap->Colors[i] = GifColorType{c.rgbRed, c.rgbGreen, c.rgbBlue};
        }
        EGifSetGifVersion(pGif, true);
        if (EGifPutScreenDesc(pGif, (int)shape.nWidth, (int)shape.nHeight, pMap->BitsPerPixel, 0,
                              pMap) == GIF_ERROR)
        {
            SinkFail(pSink, LUMO_ERR_IMAGE, "giflib could not write it: " + GifWhy(pGif->Error));
            goto cleanup;
        }
        // "Comment" text entries become comment extensions, as reading makes them.
        for (size_t i = 0; job.pMeta && i < job.pMeta->texts.size(); i++)
        {
            const IOTEXTENTRY &entry = job.pMeta->texts[i];
            std::string sText(entry.value.begin(), entry.value.end());
            if (entry.sKey != "Comment")
                pSink->notices.push_back("the text entry \"" + entry.sKey +
                                         "\" has no place in a GIF file: it is not written");
            else if (!sText.empty() && EGifPutComment(pGif, sText.c_str()) == GIF_ERROR)
            {
                SinkFail(pSink, LUMO_ERR_IMAGE,
                         "giflib could not write it: " + GifWhy(pGif->Error));
                goto cleanup;
            }
        }
        if (EGifPutImageDesc(pGif, 0, 0, (int)shape.nWidth, (int)shape.nHeight, false, nullptr) ==
            GIF_ERROR)
        {
            SinkFail(pSink, LUMO_ERR_IMAGE, "giflib could not write it: " + GifWhy(pGif->Error));
            goto cleanup;
        }
        for (int64_t r = 0; r < shape.nHeight; r++)
        {
            GetIndexRow(job.pDib, shape, (int32_t)(shape.nHeight - 1 - r), row.data());
            if (EGifPutLine(pGif, row.data(), (int)shape.nWidth) == GIF_ERROR)
            {
                SinkFail(pSink, LUMO_ERR_IMAGE,
                         "giflib could not write it: " + GifWhy(pGif->Error));
                goto cleanup;
            }
            if (!SinkProgress(pSink, r + 1, shape.nHeight))
                goto cleanup;
        }
        bOk = true;
    }

cleanup:
    if (EGifCloseFile(pGif, &nError) == GIF_ERROR && bOk)
    {
        SinkFail(pSink, LUMO_ERR_IMAGE, "giflib could not finish it: " + GifWhy(nError));
        bOk = false;
    }
    if (pMap)
        GifFreeMapObject(pMap);
    return bOk;
}
