// liblumoio's codec table (one row per format: its names, sniff, read and write routines, what it
// carries and how --formats describes it) and the lookups in it: by name or alias, by a path's
// extension, by index for the public LumoIoFormat.
//
// Index:
//   g_aCodecs, Lower, HasWord          the table; case and word matching
//   Codecs, FindCodec, CodecOfPath     the lookups of iocodec.h
//   SideLimitText                      the sides a format holds
//   LumoIoFormat, LumoIoFormatOfPath, LumoIoFormatByName

#include "iocodec.h"

#include <cctype>

namespace
{

// The formats, in the order LumoIoFormat gives them. A new format is one more row (see
// iocodec.h). What a format reads and writes names the fields and flags of LUMOIOOPTIONS; each
// front end puts its own words for them (src/api/frontwords.h).
const IOCODEC g_aCodecs[] = {
    {"bmp", "BMP", ".bmp .dib", "dib", 2, SniffBmp, ReadBmp, WriteBmp,
     IOCARRY_ALPHA | IOCARRY_DENSITY,
     "1, 2, 4, 8, 16, 24, 32 bits; core, OS/2, 40-, 52-, 56-, 108- and 124-byte headers; RLE4, "
     "RLE8, bitfields; top-down rows; 32 bits as 24-bit colour, an alpha mask's channel "
     "flattened or kept as an alpha plane",
     "the packed DIB as it is (40-byte header, 1, 4, 8, 16, 24, 32 bits); with an alpha plane, "
     "32 bits with an alpha mask (124-byte header)",
     0},
    {"png", "PNG", ".png", "", 8, SniffPng, ReadPng, WritePng,
     IOCARRY_ALPHA | IOCARRY_ICC | IOCARRY_EXIF | IOCARRY_TEXT | IOCARRY_XMP | IOCARRY_COLOURINFO |
         IOCARRY_DENSITY | IOCARRY_GREY | IOCARRY_GREYALPHA,
     "every colour type and depth (16-bit samples reduced to 8), interlaced; transparency "
     "flattened or kept as an alpha plane",
     "palette PNG at 1, 4, 8 bits, RGB at 16, 24, 32 bits, RGBA with an alpha plane", 1000000},
    {"jpeg", "JPEG", ".jpg .jpeg .jpe .jfif", "jpg", 3, SniffJpeg, ReadJpeg, WriteJpeg,
     IOCARRY_ICC | IOCARRY_EXIF | IOCARRY_TEXT | IOCARRY_XMP | IOCARRY_DENSITY | IOCARRY_GREY,
     "baseline and progressive, grey and colour (CMYK turned into RGB); EXIF orientation applied "
     "with LUMOIO_AUTO_ORIENT",
     "24-bit colour or 8-bit grey, nQuality 1-100 (default 90)", 65500},
    {"tiff", "TIFF", ".tif .tiff", "tif", 4, SniffTiff, ReadTiff, WriteTiff,
     IOCARRY_ALPHA | IOCARRY_ICC | IOCARRY_EXIF | IOCARRY_TEXT | IOCARRY_XMP | IOCARRY_COLOURINFO |
         IOCARRY_DENSITY | IOCARRY_GREY,
     "1-, 2-, 4-, 8-bit palette and grey, 8- and 16-bit and floating-point grey and RGB "
     "(16 bits and floats reduced to 8), associated or unassociated alpha, contiguous or separate "
     "planes, strips and tiles, every compression of libtiff; other layouts through its RGBA "
     "reader; the first page",
     "palette at 1, 4, 8 bits, grey, RGB (RGBA with an alpha plane), LZW", 0},
    {"gif", "GIF", ".gif", "", 6, SniffGif, ReadGif, WriteGif, IOCARRY_TEXT,
     "the first frame as an 8-bit palette image, its colour map exact; transparency kept as an "
     "alpha plane or flattened",
     "1-, 4- and 8-bit palette images; deeper images through an adaptive palette with error "
     "diffusion (nPaletteBits 1, 4 or 8, LUMOIO_NO_DITHER)",
     65535},
    {"webp", "WebP", ".webp", "", 12, SniffWebp, ReadWebp, WriteWebp,
     IOCARRY_ALPHA | IOCARRY_ICC | IOCARRY_EXIF | IOCARRY_XMP,
     "lossy and lossless, with alpha; the first frame of an animation",
     "lossy with nQuality 1-100, else lossless (or with LUMOIO_LOSSLESS); every depth, RGBA with "
     "an alpha plane",
     16383},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0},
};

// Lower: s in lower case.
std::string
Lower(const std::string &s)
{
    std::string t = s;
    for (char &c : t)
        c = (char)tolower((unsigned char)c);
    return t;
}

// HasWord: whether the space-separated list holds sWord.
bool
HasWord(const char *pszList, const std::string &sWord)
{
    std::string sList = std::string(" ") + pszList + " ";
    return !sWord.empty() && sList.find(" " + sWord + " ") != std::string::npos;
}

} // namespace

// Codecs: see iocodec.h.
const IOCODEC *
Codecs()
{
    return g_aCodecs;
}

// FindCodec: see iocodec.h.
const IOCODEC *
FindCodec(const std::string &sName)
{
    std::string s = Lower(sName);
    for (const IOCODEC *p = g_aCodecs; p->pszName; p++)
        if (s == p->pszName || HasWord(p->pszAliases, s))
            return p;
    return nullptr;
}

// SideLimitText: see iocodec.h.
std::string
SideLimitText(const IOCODEC *pCodec, int64_t nWidth, int64_t nHeight)
{
    if (!pCodec->nMaxSide || (nWidth <= pCodec->nMaxSide && nHeight <= pCodec->nMaxSide))
        return "";
    return std::string(pCodec->pszTitle) + " holds at most " + std::to_string(pCodec->nMaxSide) +
           " pixels a side; this image is " + std::to_string(nWidth) + " x " +
           std::to_string(nHeight);
}

// CodecOfPath: see iocodec.h.
const IOCODEC *
CodecOfPath(const std::string &sPath)
{
    size_t nSlash = sPath.find_last_of('/');
    size_t nDot = sPath.find_last_of('.');
    if (nDot == std::string::npos || (nSlash != std::string::npos && nDot < nSlash))
        return nullptr;
    std::string sExt = Lower(sPath.substr(nDot));
    for (const IOCODEC *p = g_aCodecs; p->pszName; p++)
        if (HasWord(p->pszExtensions, sExt))
            return p;
    return nullptr;
}

extern "C"
{

    // LumoIoFormat: see lumoio.h.
    LUMOIO_API int32_t LumoIoFormat(int32_t nIndex, LUMOIOFORMAT *pFormat)
    {
        int32_t nCount = (int32_t)(sizeof(g_aCodecs) / sizeof(g_aCodecs[0])) - 1;
        if (nIndex < 0 || nIndex >= nCount || !pFormat)
            return 0;
        const IOCODEC *p = &g_aCodecs[nIndex];
        pFormat->pszName = p->pszName;
        pFormat->pszTitle = p->pszTitle;
        pFormat->pszExtensions = p->pszExtensions;
        pFormat->pszReads = p->pfnRead ? p->pszReads : nullptr;
        pFormat->pszWrites = p->pfnWrite ? p->pszWrites : nullptr;
        return 1;
    }

    // LumoIoFormatOfPath: see lumoio.h.
    LUMOIO_API const char *LumoIoFormatOfPath(const char *pszPath)
    {
        const IOCODEC *p = pszPath ? CodecOfPath(pszPath) : nullptr;
        return p ? p->pszName : nullptr;
    }

    // LumoIoFormatByName: see lumoio.h.
    LUMOIO_API const char *LumoIoFormatByName(const char *pszName)
    {
        const IOCODEC *p = pszName ? FindCodec(pszName) : nullptr;
        return p ? p->pszName : nullptr;
    }
}
