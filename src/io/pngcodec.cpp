// PNG files to and from packed DIBs, through libpng, streamed: rows are decoded one at a time
// straight into the destination block and encoded one at a time from the locked block.
//
// Palette images of 1, 2, 4, 8 bits become 1-, 4- (2 bits widened), 8-bit DIBs with their
// palette; grey images 8-bit with a grey table; colour images 24-bit. Transparency is flattened
// onto the background (with a notice), unless the host keeps the alpha plane, which then comes
// apart with the colours as the file has them. Ancillary chunks that are not carried are skipped
// as they stream past; carried ones (iCCP, eXIf, tEXt, zTXt, iTXt, with LUMOIO_KEEP_METADATA) are
// each bounded to LUMOIO_MAX_METADATA_BYTES; the chunks after the image data are read too, to
// IEND, so text placed there is kept and a file cut short is refused. An iTXt chunk keyed
// XML:com.adobe.xmp is the XMP packet; sRGB, gAMA and cHRM are the colour statement.
//
// Writing: palette, grey, grey and alpha, RGB or RGBA rows (see WritePng), pHYs from the DIB's
// density, and what the record carries. libpng's benign complaints (a profile it finds
// questionable) are notices, never a failed write. libpng writes the chunks before the image data;
// the image data itself is filtered and deflated in pngidat.cpp.
//
// libpng reports errors by longjmp. Each routine keeps everything that must survive a jump in a
// context record whose address libpng holds, declares every C++ object before setjmp and
// creates none after it, so that a jump skips no destructor and finds every value in memory.
//
// Index:
//   PNGCONTEXT, OnError, OnWarning      one read or write, and libpng's handlers
//   WatchChunk, ReadData                the chunks as they stream in (oversized ones skipped)
//   WriteData, FlushData                libpng's output to the sink
//   PNGTARGET, PNGBACK, ConvertRow      decoded rows into DIB rows, transparency flattened or split
//   IsUtf8BeyondAscii, KeepBytes, KeepMetadataOf   the chunks carried, read
//   DecodeInto                          the libpng part of reading
//   SetMetadata, EncodeInto             the chunks carried, written; the chunks before the rows
//   SniffPng, ReadPng, WritePng

#include "iocodec.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace
{

// The state of one read or write, reachable from libpng's callbacks.
struct PNGCONTEXT
{
    IOSOURCE *pSource = nullptr;         // reading
    IOSINK *pSink = nullptr;             // writing
    std::string sError;                  // libpng's message
    std::vector<BYTE> row;               // one decoded row, or one row being encoded
    std::vector<RGBQUAD> table;          // reading: the DIB's colour table
    std::vector<BYTE> tableAlpha;        // reading: the palette's alpha
    std::vector<png_color> palette;      // writing: the PNG's palette
    std::vector<png_text> texts;         // writing
    std::vector<std::string> textValues; // writing: the texts NUL-terminated, as libpng reads them
    HGLOBAL hDib = nullptr;              // reading: the destination, freed on failure
    HGLOBAL hAlpha = nullptr;
    BYTE *pDib = nullptr; // locked
    BYTE *pAlpha = nullptr;
    // Reading: where libpng is in the stream, and where the next chunk begins.
    bool bWatching = true;
    int64_t nStreamAt = 0;
    int64_t nNextChunkAt = 8;
    // Reading: the colour chunks seen in the stream (libpng also reports values it derives, such
    // as the gamma of an sRGB chunk, that the file does not state).
    bool bSawSrgb = false, bSawGama = false, bSawChrm = false;
};

// The keyword of the iTXt chunk that holds an XMP packet.
const char *const PNG_XMP_KEY = "XML:com.adobe.xmp";

// Chunks that libpng would read into memory and this reader does not use.
const png_byte g_abUnused[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0hIST\0pCAL\0sCAL\0tIME\0oFFs\0";
const int g_nUnused = 11;
// Of them, the ones carried with LUMOIO_KEEP_METADATA (the first five).
const int g_nCarried = 5;

// OnError: libpng error handler: keeps the message and jumps back to the caller.
void
OnError(png_structp png, png_const_charp pszMessage)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_error_ptr(png);
    pContext->sError = pszMessage;
    png_longjmp(png, 1);
}

// OnWarning: libpng's warnings of reading are not shown but a wrong CRC of a critical chunk after
// the rows (IEND, as earlier versions of this library wrote it); those of writing (a profile
// libpng finds questionable, a chunk it leaves out) become notices of the sink.
void
OnWarning(png_structp png, png_const_charp pszMessage)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_error_ptr(png);
    if (pContext->pSource)
    {
        if ((strncmp(pszMessage, "IEND", 4) == 0 || strncmp(pszMessage, "IDAT", 4) == 0) &&
            strstr(pszMessage, "CRC error"))
            SourceNotice(pContext->pSource,
                         std::string("its ") + std::string(pszMessage, 4) +
                             " chunk after the image data has a wrong CRC; the image data checked "
                             "out and is read");
        return;
    }
    // It writes the profile it was given, as it should: nothing to tell.
    if (strcmp(pszMessage, "profile matches sRGB but writing iCCP instead") == 0)
        return;
    if (pContext->pSink)
        pContext->pSink->notices.push_back(std::string("libpng: ") + pszMessage);
}

// The name an oversized ancillary chunk is given on its way to libpng: a private ancillary chunk
// that libpng does not know, so that it is skipped as it streams past (its CRC no longer matches;
// libpng drops an ancillary chunk with a bad CRC with a warning).
const png_byte g_abSkipped[4] = {'l', 'u', 'M', 'o'};

// WatchChunk: looks at the bytes libpng reads at a chunk boundary (it reads each chunk's length
// and type in one call of 8 bytes): an ancillary chunk longer than LUMOIO_MAX_METADATA_BYTES is
// renamed so that libpng never holds it in memory. Any other pattern of reads stops the watch.
void
WatchChunk(PNGCONTEXT *pContext, png_bytep pData, png_size_t nLength)
{
    if (!pContext->bWatching)
        return;
    int64_t nAt = pContext->nStreamAt;
    pContext->nStreamAt += (int64_t)nLength;
    if (nAt < pContext->nNextChunkAt)
    {
        if (pContext->nStreamAt > pContext->nNextChunkAt)
            pContext->bWatching = false; // a read across a boundary: no longer in step
        return;
    }
    if (nAt != pContext->nNextChunkAt || nLength != 8)
    {
        pContext->bWatching = false;
        return;
    }
    uint32_t nChunk =
        (uint32_t)pData[0] << 24 | (uint32_t)pData[1] << 16 | (uint32_t)pData[2] << 8 | pData[3];
    pContext->nNextChunkAt = nAt + 12 + (int64_t)nChunk;
    pContext->bSawSrgb = pContext->bSawSrgb || memcmp(pData + 4, "sRGB", 4) == 0;
    pContext->bSawGama = pContext->bSawGama || memcmp(pData + 4, "gAMA", 4) == 0;
    pContext->bSawChrm = pContext->bSawChrm || memcmp(pData + 4, "cHRM", 4) == 0;
    bool bAncillary = (pData[4] & 0x20) != 0;
    if (bAncillary && nChunk > (uint32_t)LUMOIO_MAX_METADATA_BYTES)
    {
        bool bCarried = false;
        for (int i = 0; i < g_nCarried; i++)
            bCarried = bCarried || memcmp(pData + 4, g_abUnused + 5 * i, 4) == 0;
        if (bCarried && KeepMetadata(pContext->pSource))
            SourceNotice(pContext->pSource, "its " + std::string((const char *)pData + 4, 4) +
                                                " chunk of " + std::to_string(nChunk) +
                                                " bytes is larger than the " +
                                                std::to_string(LUMOIO_MAX_METADATA_BYTES) +
                                                " bytes kept; it is skipped");
        memcpy(pData + 4, g_abSkipped, 4);
    }
}

// ReadData: libpng reads from the source; the end of the file is an error.
void
ReadData(png_structp png, png_bytep pData, png_size_t nLength)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_io_ptr(png);
    if (SourceRead(pContext->pSource, pData, nLength) != nLength)
        png_error(png, "the file is truncated");
    WatchChunk(pContext, pData, nLength);
}

// WriteData, FlushData: libpng writes to the sink.
void
WriteData(png_structp png, png_bytep pData, png_size_t nLength)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_io_ptr(png);
    if (!SinkWrite(pContext->pSink, pData, nLength))
        png_error(png, "the output could not be written");
}

void
FlushData(png_structp)
{
}

// How the decoded rows become DIB rows.
enum PNGTARGET
{
    TARGET_PACKED,    // palette rows of 1, 4 or 8 bits, copied as they are
    TARGET_WIDEN2,    // 2-bit palette rows unpacked to a byte per pixel, packed into nibbles
    TARGET_GRAY,      // one grey byte per pixel
    TARGET_GRAYALPHA, // grey, alpha: flattened to grey (or split)
    TARGET_BGR,       // blue, green, red
    TARGET_BGRA       // blue, green, red, alpha: flattened (or split)
};

// The background of flattened transparency.
struct PNGBACK
{
    int32_t nRed, nGreen, nBlue;
    bool bSplit; // keep the colours and put alpha in the alpha plane instead
};

// ConvertRow: one decoded row pSrc into the DIB row pDst (and the alpha row pAlpha, or NULL).
// pDst may be pSrc itself or lie before it: every pixel is read before its place is written.
void
ConvertRow(PNGTARGET target, const BYTE *pSrc, BYTE *pDst, BYTE *pAlpha, int64_t w,
           const PNGBACK &bg)
{
    switch (target)
    {
    case TARGET_PACKED:
    case TARGET_GRAY:
    case TARGET_BGR:
        break;
    case TARGET_WIDEN2:
        for (int64_t x = 0; x < w; x++)
        {
            BYTE v = (BYTE)(pSrc[x] & 15);
            if (x % 2)
                pDst[x / 2] = (BYTE)((pDst[x / 2] & 0xF0) | v);
            else
                pDst[x / 2] = (BYTE)(v << 4);
        }
        break;
    case TARGET_GRAYALPHA:
        for (int64_t x = 0; x < w; x++)
        {
            BYTE g = pSrc[2 * x], a = pSrc[2 * x + 1];
            if (pAlpha)
                pAlpha[x] = a;
            pDst[x] = bg.bSplit ? g : Blend(g, a, bg.nRed);
        }
        break;
    case TARGET_BGRA:
        for (int64_t x = 0; x < w; x++)
        {
            BYTE b = pSrc[4 * x], g = pSrc[4 * x + 1], r = pSrc[4 * x + 2], a = pSrc[4 * x + 3];
            if (pAlpha)
                pAlpha[x] = a;
            pDst[3 * x] = bg.bSplit ? b : Blend(b, a, bg.nBlue);
            pDst[3 * x + 1] = bg.bSplit ? g : Blend(g, a, bg.nGreen);
            pDst[3 * x + 2] = bg.bSplit ? r : Blend(r, a, bg.nRed);
        }
        break;
    }
}

// IsUtf8BeyondAscii: whether the n bytes at p are valid UTF-8 with at least one character past
// ASCII (such text goes to an iTXt chunk; other bytes to tEXt, whose text is Latin-1).
bool
IsUtf8BeyondAscii(const BYTE *p, size_t n)
{
    bool bBeyond = false;
    size_t i = 0;
    while (i < n)
    {
        BYTE c = p[i];
        if (c < 0x80)
        {
            i++;
            continue;
        }
        size_t nMore;
        uint32_t nCode, nLeast;
        if ((c & 0xE0) == 0xC0)
            nMore = 1, nCode = c & 0x1F, nLeast = 0x80;
        else if ((c & 0xF0) == 0xE0)
            nMore = 2, nCode = c & 0x0F, nLeast = 0x800;
        else if ((c & 0xF8) == 0xF0)
            nMore = 3, nCode = c & 0x07, nLeast = 0x10000;
        else
            return false;
        if (n - i <= nMore)
            return false;
        for (size_t k = 1; k <= nMore; k++)
        {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            nCode = nCode << 6 | (p[i + k] & 0x3F);
        }
        if (nCode < nLeast || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF))
            return false; // overlong, past Unicode or a surrogate
        bBeyond = true;
        i += nMore + 1;
    }
    return bBeyond;
}

// KeepBytes: the bytes of a carried chunk, when within the bound; a notice otherwise.
void
KeepBytes(IOSOURCE *pSource, const char *pszWhat, const BYTE *p, size_t n, std::vector<BYTE> *pOut)
{
    if (n > (size_t)LUMOIO_MAX_METADATA_BYTES)
    {
        SourceNotice(pSource, std::string("its ") + pszWhat + " of " + std::to_string(n) +
                                  " bytes is larger than the " +
                                  std::to_string(LUMOIO_MAX_METADATA_BYTES) +
                                  " bytes kept; it is dropped");
        return;
    }
    pOut->assign(p, p + n);
}

// KeepMetadataOf: the ICC profile, EXIF, XMP, text entries and colour chunks libpng has read,
// into *pMeta.
void
KeepMetadataOf(PNGCONTEXT *pContext, png_structp png, png_infop info, IOMETADATA *pMeta)
{
    IOSOURCE *pSource = pContext->pSource;
    png_charp pszName = nullptr;
    int nCompression = 0;
    png_bytep pProfile = nullptr;
    png_uint_32 nProfile = 0;
    if (png_get_iCCP(png, info, &pszName, &nCompression, &pProfile, &nProfile))
        KeepBytes(pSource, "ICC profile", pProfile, nProfile, &pMeta->icc);
    png_bytep pExif = nullptr;
    png_uint_32 nExif = 0;
    if (png_get_eXIf_1(png, info, &nExif, &pExif))
        KeepBytes(pSource, "EXIF block", pExif, nExif, &pMeta->exif);
    png_textp pText = nullptr;
    int nText = 0;
    png_get_text(png, info, &pText, &nText);
    for (int i = 0; i < nText; i++)
    {
        bool bInternational = pText[i].compression > 0; // iTXt
        size_t n = bInternational ? pText[i].itxt_length : pText[i].text_length;
        if (bInternational && strcmp(pText[i].key, PNG_XMP_KEY) == 0 && pMeta->xmp.empty())
        {
            KeepBytes(pSource, "XMP packet", (const BYTE *)pText[i].text, n, &pMeta->xmp);
            continue;
        }
        IOTEXTENTRY entry;
        entry.sKey = pText[i].key;
        KeepBytes(pSource, "text entry", (const BYTE *)pText[i].text, n, &entry.value);
        entry.bInternational = bInternational;
        if (bInternational && pText[i].lang)
            entry.sLanguage = pText[i].lang;
        if (bInternational && pText[i].lang_key)
            entry.sTranslatedKey = pText[i].lang_key;
        pMeta->texts.push_back(entry);
    }
    // The colour chunks the file holds (all that libpng reports once the watch lost step).
    LUMOIOCOLOURINFO &c = pMeta->colour;
    bool bAll = !pContext->bWatching;
    int nIntent = 0;
    if ((pContext->bSawSrgb || bAll) && png_get_sRGB(png, info, &nIntent))
    {
        c.bSrgb = 1;
        c.nSrgbIntent = nIntent;
    }
    png_fixed_point nGamma = 0;
    if ((pContext->bSawGama || bAll) && png_get_gAMA_fixed(png, info, &nGamma) && nGamma > 0)
        c.nGamma = (uint32_t)nGamma;
    png_fixed_point a[8] = {};
    if ((pContext->bSawChrm || bAll) &&
        png_get_cHRM_fixed(png, info, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7]))
    {
        c.bChromaticities = 1;
        for (int i = 0; i < 8; i++)
            c.aChromaticities[i] = a[i] > 0 ? (uint32_t)a[i] : 0;
    }
}

// DecodeInto: the libpng part of ReadPng; returns false with the source's error or
// pContext->sError set. The blocks in pContext are freed by the caller on failure.
bool
DecodeInto(PNGCONTEXT *pContext, IOREADRESULT *pResult)
{
    IOSOURCE *pSource = pContext->pSource;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<RGBQUAD> &table = pContext->table;
    PNGTARGET target = TARGET_BGR;
    PNGBACK bg = {255, 255, 255, KeepAlpha(pSource)};
    if (pSource->options.bBackground)
    {
        bg.nRed = pSource->options.nRed;
        bg.nGreen = pSource->options.nGreen;
        bg.nBlue = pSource->options.nBlue;
    }
    int64_t nDstBits = 24;
    bool bOk = false;
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, pContext, OnError, OnWarning);
    if (!png)
        return SourceFail(pSource, LUMO_ERR_MEMORY, "libpng could not start");
    info = png_create_info_struct(png);
    if (!info)
    {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return SourceFail(pSource, LUMO_ERR_MEMORY, "libpng could not start");
    }
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, pContext, ReadData);
    png_set_user_limits(png, (png_uint_32)CODEC_MAX_SIDE, (png_uint_32)CODEC_MAX_SIDE);
    png_set_chunk_malloc_max(png, (png_alloc_size_t)LUMOIO_MAX_METADATA_BYTES + 64);
    // Unknown chunks, and known ones that are not carried, are skipped as they pass.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    if (KeepMetadata(pSource))
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, g_abUnused + 5 * g_nCarried,
                                    g_nUnused - g_nCarried);
    else
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, g_abUnused, g_nUnused);
    png_read_info(png, info);

    {
        png_uint_32 w = png_get_image_width(png, info);
        png_uint_32 h = png_get_image_height(png, info);
        int nDepth = png_get_bit_depth(png, info);
        int nType = png_get_color_type(png, info);
        bool bTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        bool bBgGray = bg.nRed == bg.nGreen && bg.nGreen == bg.nBlue;
        bool bHasAlpha = false;
        pResult->nFileBits = nDepth;
        pResult->nFileBitCount = nDepth * png_get_channels(png, info);

        // The pixel limit before libpng allocates its row buffers or anything else is made.
        if (!CheckImageSize(pSource, w, h, 8, 0, 0))
        {
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        if (nType == PNG_COLOR_TYPE_PALETTE)
        {
            png_colorp pPalette = nullptr;
            int nPalette = 0;
            png_get_PLTE(png, info, &pPalette, &nPalette);
            png_bytep pAlphaTable = nullptr;
            int nAlpha = 0;
            if (bTrns)
                png_get_tRNS(png, info, &pAlphaTable, &nAlpha, nullptr);
            for (int i = 0; i < nPalette; i++)
            {
                int32_t a = i < nAlpha ? pAlphaTable[i] : 255;
                bHasAlpha = bHasAlpha || a != 255;
                pContext->tableAlpha.push_back((BYTE)a);
                if (bg.bSplit)
                    table.push_back(
                        RGBQUAD{pPalette[i].blue, pPalette[i].green, pPalette[i].red, 0});
                else
                    table.push_back(RGBQUAD{Blend(pPalette[i].blue, a, bg.nBlue),
                                            Blend(pPalette[i].green, a, bg.nGreen),
                                            Blend(pPalette[i].red, a, bg.nRed), 0});
            }
            if (nDepth == 2)
            {
                png_set_packing(png);
                target = TARGET_WIDEN2;
                nDstBits = 4;
                SourceNotice(pSource, "its 2-bit palette pixels are widened to 4 bits");
            }
            else
            {
                target = TARGET_PACKED;
                nDstBits = nDepth;
            }
        }
        else if ((nType == PNG_COLOR_TYPE_GRAY && !bTrns) ||
                 (nType == PNG_COLOR_TYPE_GRAY_ALPHA && (bBgGray || bg.bSplit)) ||
                 (nType == PNG_COLOR_TYPE_GRAY && bTrns && (bBgGray || bg.bSplit)))
        {
            if (nDepth < 8)
                png_set_expand_gray_1_2_4_to_8(png);
            if (nDepth == 16)
                png_set_scale_16(png);
            if (bTrns)
                png_set_tRNS_to_alpha(png);
            bHasAlpha = nType == PNG_COLOR_TYPE_GRAY_ALPHA || bTrns;
            target = bHasAlpha ? TARGET_GRAYALPHA : TARGET_GRAY;
            nDstBits = 8;
            for (int i = 0; i < 256; i++)
                table.push_back(RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0});
        }
        else
        {
            // Colour, or grey with transparency over a colour background: 24 bits.
            if (nDepth == 16)
                png_set_scale_16(png);
            if (nType == PNG_COLOR_TYPE_GRAY || nType == PNG_COLOR_TYPE_GRAY_ALPHA)
            {
                if (nDepth < 8)
                    png_set_expand_gray_1_2_4_to_8(png);
                png_set_gray_to_rgb(png);
            }
            if (bTrns)
                png_set_tRNS_to_alpha(png);
            png_set_bgr(png);
            bHasAlpha = bTrns || (nType & PNG_COLOR_MASK_ALPHA);
            target = bHasAlpha ? TARGET_BGRA : TARGET_BGR;
            nDstBits = 24;
        }
        int nPasses = png_set_interlace_handling(png);
        png_read_update_info(png, info);

        int64_t nRowBytes = (int64_t)png_get_rowbytes(png, info);
        int64_t nStride = StrideOf(nDstBits, w);
        // An interlaced image that must be converted is decoded whole into the block itself,
        // laid out in decoded rows, and converted in place: the block is made large enough for
        // either layout and cut to the DIB afterwards.
        bool bInPlace =
            nPasses > 1 && target != TARGET_PACKED && target != TARGET_GRAY && target != TARGET_BGR;
        int64_t nPitch = nRowBytes > nStride ? nRowBytes : nStride; // of the decoded rows
        int64_t nExtraBytes = bInPlace ? (nPitch - nStride) * (int64_t)h : 0;
        DIBSHAPE shape;
        pContext->hDib = AllocDibBlock(pSource, w, h, nDstBits, (int64_t)table.size(), false,
                                       nExtraBytes, &pContext->pDib, &shape);
        if (!pContext->hDib)
        {
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        if (!table.empty())
            memcpy(pContext->pDib + shape.nTableOffset, table.data(), 4 * table.size());
        BYTE *pBits = pContext->pDib + shape.nBitsOffset;
        DIBSHAPE alphaShape;
        if (bHasAlpha && bg.bSplit)
        {
            pContext->hAlpha = AllocGreyBlock(pSource, w, h, &pContext->pAlpha, &alphaShape);
            if (!pContext->hAlpha)
            {
                png_destroy_read_struct(&png, &info, nullptr);
                return false;
            }
        }
        bool bDirect = target == TARGET_PACKED || target == TARGET_GRAY || target == TARGET_BGR;
        if (!bDirect && !bInPlace)
            pContext->row.resize((size_t)nRowBytes);
        int64_t nCalls = (int64_t)nPasses * h, nCall = 0;
        bool bGoOn = true;
        for (int nPass = 0; nPass < nPasses && bGoOn; nPass++)
        {
            for (png_uint_32 r = 0; r < h && bGoOn; r++)
            {
                int64_t y = (int64_t)h - 1 - r; // memory row of picture row r
                BYTE *pRow = bDirect    ? pBits + y * nStride
                             : bInPlace ? pBits + y * nPitch
                                        : pContext->row.data();
                png_read_row(png, pRow, nullptr);
                if (!bDirect && !bInPlace)
                    ConvertRow(target, pRow, pBits + y * nStride,
                               pContext->pAlpha ? pContext->pAlpha + alphaShape.nBitsOffset +
                                                      y * alphaShape.nStride
                                                : nullptr,
                               w, bg);
                bGoOn = SourceProgress(pSource, ++nCall, nCalls);
            }
        }
        if (bGoOn && bInPlace)
        {
            // Memory row order, ascending: each DIB row lies at or before its decoded row.
            int64_t nUsed = (nDstBits * (int64_t)w + 7) / 8;
            for (int64_t y = 0; y < (int64_t)h; y++)
            {
                ConvertRow(target, pBits + y * nPitch, pBits + y * nStride,
                           pContext->pAlpha
                               ? pContext->pAlpha + alphaShape.nBitsOffset + y * alphaShape.nStride
                               : nullptr,
                           w, bg);
                // The padding keeps no byte of the decoded row.
                memset(pBits + y * nStride + nUsed, 0, (size_t)(nStride - nUsed));
            }
        }
        if (bGoOn && target != TARGET_GRAYALPHA && target != TARGET_BGRA && bHasAlpha)
        {
            // Palette transparency: the alpha plane from the indices; else a notice.
            if (pContext->pAlpha)
            {
                for (int64_t y = 0; y < (int64_t)h; y++)
                {
                    const BYTE *pSrc = pBits + y * nStride;
                    BYTE *pDst = pContext->pAlpha + alphaShape.nBitsOffset + y * alphaShape.nStride;
                    for (int64_t x = 0; x < (int64_t)w; x++)
                    {
                        size_t i = nDstBits == 8   ? pSrc[x]
                                   : nDstBits == 4 ? (pSrc[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                   : (pSrc[x / 8] >> (7 - x % 8)) & 1;
                        pDst[x] = i < pContext->tableAlpha.size() ? pContext->tableAlpha[i] : 255;
                    }
                }
            }
        }
        if (bGoOn)
        {
            // The chunks after the image data, to IEND and its CRC: a file cut short is refused,
            // and text placed after the image is kept with the rest. The rows' data has passed
            // its CRCs: a wrong CRC of a critical chunk from here on is a warning (and a notice).
            png_set_crc_action(png, PNG_CRC_WARN_USE, PNG_CRC_DEFAULT);
            png_read_end(png, info);
            if (KeepMetadata(pSource))
                KeepMetadataOf(pContext, png, info, &pResult->meta);
            png_uint_32 nResX = 0, nResY = 0;
            int nUnit = 0;
            if (png_get_pHYs(png, info, &nResX, &nResY, &nUnit) && nUnit == PNG_RESOLUTION_METER &&
                nResX <= 1000000 && nResY <= 1000000)
            {
                BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pContext->pDib;
                pbi->biXPelsPerMeter = (LONG)nResX;
                pbi->biYPelsPerMeter = (LONG)nResY;
            }
            if (bHasAlpha && !bg.bSplit)
                SourceNotice(pSource,
                             "its transparency is flattened onto " + std::to_string(bg.nRed) + "," +
                                 std::to_string(bg.nGreen) + "," + std::to_string(bg.nBlue) +
                                 " (bBackground with nRed, nGreen, nBlue sets the colour)");
            pResult->nFileBits = nDepth;
            pResult->bFileAlpha = bHasAlpha;
            bOk = true;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return bOk;
}

// SetMetadata: what the PNG carries of *pMeta into libpng's record before png_write_info: the
// ICC profile (or the sRGB statement: a PNG holds one of the two), gamma, chromaticities, EXIF,
// the text entries (tEXt for Latin-1, iTXt for UTF-8 beyond ASCII and for entries with a
// language) and the XMP packet (iTXt). The strings libpng is given live in *pContext and *pMeta.
void
SetMetadata(PNGCONTEXT *pContext, png_structp png, png_infop info, const IOMETADATA &meta)
{
    IOSINK *pSink = pContext->pSink;
    if (!meta.icc.empty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, meta.icc.data(),
                     (png_uint_32)meta.icc.size());
    const LUMOIOCOLOURINFO &c = meta.colour;
    if (c.bSrgb && meta.icc.empty())
        png_set_sRGB(png, info, c.nSrgbIntent >= 0 && c.nSrgbIntent <= 3 ? c.nSrgbIntent : 0);
    else if (c.bSrgb)
        pSink->notices.push_back("the sRGB statement is not written beside the ICC profile (a PNG "
                                 "holds one or the other)");
    if (c.nGamma)
        png_set_gAMA_fixed(png, info, (png_fixed_point)c.nGamma);
    if (c.bChromaticities)
    {
        const uint32_t *p = c.aChromaticities;
        png_set_cHRM_fixed(png, info, (png_fixed_point)p[0], (png_fixed_point)p[1],
                           (png_fixed_point)p[2], (png_fixed_point)p[3], (png_fixed_point)p[4],
                           (png_fixed_point)p[5], (png_fixed_point)p[6], (png_fixed_point)p[7]);
    }
    if (!meta.exif.empty())
        png_set_eXIf_1(png, info, (png_uint_32)meta.exif.size(), (png_bytep)meta.exif.data());
    std::vector<std::string> &values = pContext->textValues;
    values.reserve(meta.texts.size() + 1);
    for (const IOTEXTENTRY &entry : meta.texts)
    {
        // A keyword is 1 to 79 bytes; libpng refuses the write of any other.
        if (entry.sKey.empty() || entry.sKey.size() > 79)
        {
            pSink->notices.push_back("the text entry \"" + entry.sKey.substr(0, 79) +
                                     "\" is not written: a PNG keyword has 1 to 79 characters");
            continue;
        }
        values.push_back(std::string(entry.value.begin(), entry.value.end()).c_str());
        png_text t = {};
        bool bInternational =
            entry.bInternational || IsUtf8BeyondAscii(entry.value.data(), entry.value.size());
        t.compression = bInternational ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
        t.key = (png_charp)entry.sKey.c_str();
        t.text = (png_charp)values.back().c_str();
        t.text_length = values.back().size();
        t.lang = bInternational ? (png_charp)entry.sLanguage.c_str() : nullptr;
        t.lang_key = bInternational ? (png_charp)entry.sTranslatedKey.c_str() : nullptr;
        pContext->texts.push_back(t);
    }
    if (!meta.xmp.empty())
    {
        values.push_back(std::string(meta.xmp.begin(), meta.xmp.end()).c_str());
        png_text t = {};
        t.compression = PNG_ITXT_COMPRESSION_NONE;
        t.key = (png_charp)PNG_XMP_KEY;
        t.text = (png_charp)values.back().c_str();
        t.text_length = values.back().size();
        t.lang = (png_charp) "";
        t.lang_key = (png_charp) "";
        pContext->texts.push_back(t);
    }
    if (!pContext->texts.empty())
        png_set_text(png, info, pContext->texts.data(), (int)pContext->texts.size());
}

// EncodeInto: the work of WritePng: libpng writes the signature and the chunks before the image
// data, WritePngImageData (pngidat.cpp) the rows.
bool
EncodeInto(PNGCONTEXT *pContext, const IOWRITEJOB &job)
{
    PNGLAYOUT layout = IsGreyDib(job.pDib, job.shape) ? job.pAlpha ? LAYOUT_GREYALPHA : LAYOUT_GREY
                       : job.pAlpha                   ? LAYOUT_RGBA
                       : job.shape.nBitCount <= 8     ? LAYOUT_PALETTE
                                                      : LAYOUT_RGB;
    IOSINK *pSink = pContext->pSink;
    const DIBSHAPE &shape = job.shape;
    const BYTE *pDib = job.pDib;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_color> &palette = pContext->palette;
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, pContext, OnError, OnWarning);
    if (!png)
        return SinkFail(pSink, LUMO_ERR_MEMORY, "libpng could not start");
    info = png_create_info_struct(png);
    if (!info)
    {
        png_destroy_write_struct(&png, nullptr);
        return SinkFail(pSink, LUMO_ERR_MEMORY, "libpng could not start");
    }
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, pContext, WriteData, FlushData);
    // A profile or chunk libpng finds questionable is left to a warning (a notice), not an error.
    png_set_benign_errors(png, 1);

    {
        int64_t w = shape.nWidth, h = shape.nHeight;
        const BYTE *pBits = pDib + shape.nBitsOffset;
        const RGBQUAD *pTable = (const RGBQUAD *)(pDib + shape.nTableOffset);
        bool bAlpha = job.pAlpha != nullptr;
        if (layout == LAYOUT_GREY || layout == LAYOUT_GREYALPHA)
            png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8,
                         bAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY,
                         PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        else if (layout == LAYOUT_PALETTE)
        {
            // The palette covers every index in use: entries past the table are black, as the
            // library reads them.
            int64_t nEntries = shape.nColors;
            int64_t nMax = (int64_t)1 << shape.nBitCount;
            for (int64_t y = 0; y < h && nEntries < nMax; y++)
            {
                const BYTE *pRow = pBits + y * shape.nStride;
                for (int64_t x = 0; x < w; x++)
                {
                    int64_t v = shape.nBitCount == 8   ? pRow[x]
                                : shape.nBitCount == 4 ? (pRow[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                       : (pRow[x / 8] >> (7 - x % 8)) & 1;
                    if (v >= nEntries)
                        nEntries = v + 1;
                }
            }
            for (int64_t i = 0; i < nEntries; i++)
            {
                png_color c = {0, 0, 0};
                if (i < shape.nColors)
                    c = png_color{pTable[i].rgbRed, pTable[i].rgbGreen, pTable[i].rgbBlue};
                palette.push_back(c);
            }
            png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, shape.nBitCount,
                         PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_set_PLTE(png, info, palette.data(), (int)palette.size());
        }
        else
            png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8,
                         bAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        BITMAPINFOHEADER bi;
        memcpy(&bi, pDib, sizeof(bi));
        if (bi.biXPelsPerMeter > 0 && bi.biYPelsPerMeter > 0)
            png_set_pHYs(png, info, (png_uint_32)bi.biXPelsPerMeter,
                         (png_uint_32)bi.biYPelsPerMeter, PNG_RESOLUTION_METER);
        if (job.pMeta)
            SetMetadata(pContext, png, info, *job.pMeta);
        png_write_info(png, info);
    }
    // libpng wrote the signature and the chunks before the image data; the rows, the IDAT chunks
    // and IEND follow from here without libpng (so that nothing below can jump).
    png_destroy_write_struct(&png, &info);
    int32_t nLevel = pSink->options.bSetCompression ? pSink->options.nCompression : 6;
    return WritePngImageData(pSink, job, layout, nLevel, &pContext->sError);
}

} // namespace

// SniffPng: see iocodec.h.
bool
SniffPng(const BYTE *pHead, size_t nHead)
{
    return nHead >= 8 && png_sig_cmp(pHead, 0, 8) == 0;
}

// ReadPng: see iocodec.h.
bool
ReadPng(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    PNGCONTEXT context;
    context.pSource = pSource;
    bool bOk = DecodeInto(&context, pResult);
    if (context.pDib)
        GlobalUnlock(context.hDib);
    if (context.pAlpha)
        GlobalUnlock(context.hAlpha);
    if (!bOk)
    {
        if (context.hDib)
            GlobalFree(context.hDib);
        if (context.hAlpha)
            GlobalFree(context.hAlpha);
        if (pSource->nError == LUMO_ERR_NONE)
            SourceFail(pSource, LUMO_ERR_IMAGE, "it is not a readable PNG file: " + context.sError);
        return false;
    }
    // Cut the block to the image (an interlaced image may have had room for more).
    {
        BITMAPINFOHEADER bi;
        BYTE *p = (BYTE *)GlobalLock(context.hDib);
        memcpy(&bi, p, sizeof(bi));
        GlobalUnlock(context.hDib);
        SIZE_T nColors = bi.biClrUsed ? bi.biClrUsed : bi.biBitCount <= 8 ? 1u << bi.biBitCount : 0;
        SIZE_T nBytes = 40 + 4 * nColors + (SIZE_T)bi.biSizeImage;
        if (nBytes < GlobalSize(context.hDib))
        {
            HGLOBAL h = GlobalReAlloc(context.hDib, nBytes, GMEM_MOVEABLE);
            if (h)
                context.hDib = h;
        }
    }
    pResult->hDib = context.hDib;
    pResult->hAlpha = context.hAlpha;
    return true;
}

// WritePng: see iocodec.h. A palette PNG at 1, 4 and 8 bits, grey for an 8-bit image of the grey
// ramp, RGB at 16, 24 and 32 bits; RGBA (grey and alpha for grey) when an alpha plane comes with
// the image.
bool
WritePng(IOSINK *pSink, const IOWRITEJOB &job)
{
    PNGCONTEXT context;
    context.pSink = pSink;
    if (!EncodeInto(&context, job))
    {
        if (pSink->nError == LUMO_ERR_NONE)
            SinkFail(pSink, LUMO_ERR_IMAGE, "libpng could not write it: " + context.sError);
        return false;
    }
    return true;
}
