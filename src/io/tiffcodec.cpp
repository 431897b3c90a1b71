// TIFF files to and from packed DIBs, through libtiff.
//
// Reading (the first page; a notice when there are more): palette images of 1, 2, 4 and 8 bits
// keep their colour map (2 bits widened to 4), grey images of 1, 4 and 8 bits become DIBs with a
// grey table (white-is-zero files with the table reversed); grey and RGB of 8 or 16 bits or of
// 32- or 64-bit floating point (0 ... 1) become 8-bit grey and 24-bit colour, every 16-bit value
// reduced by Sample16To8; strips (row by row) and tiles, contiguous or separate planes, every
// compression libtiff was built with, each strip or tile decoded once. An alpha sample goes to
// the alpha plane with LUMOIO_KEEP_ALPHA, else it is flattened onto the background; associated
// alpha is unweighed from the file's samples first. Other layouts (YCbCr, CMYK, Lab, odd depths)
// go through libtiff's RGBA reader to 24 bits, a strip or a row of tiles at a time. Rows come in
// the file's order (a notice names an orientation other than the usual). The density is kept; with
// LUMOIO_KEEP_METADATA the ICC profile, the XMP packet, the descriptive tags (under the shared text
// keys) and an EXIF block made of the first directory's descriptive tags and the EXIF and GPS
// directories. libtiff seeks through the file: a regular file or memory is read in place; a pipe is
// read into memory first, its header looked at before.
//
// Writing: palette TIFF at 1, 4 and 8 bits, grey for an 8-bit image with the grey ramp, RGB
// (with an alpha sample when an alpha plane comes with it) otherwise; LZW with the
// horizontal predictor; the density, the ICC profile, the XMP packet, the chromaticities, the
// text entries that have a tag and the EXIF block's directories (the file then takes the block's
// byte order). libtiff writes its directory after the pixels and goes back to link it, so the
// file is made in memory and then written to the sink.

#include "iocodec.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <new>

namespace
{

const int64_t TIFF_MAX_FILE_BYTES = (int64_t)1 << 32;
// A strip or tile buffer may always be this large, whatever the image's size.
const int64_t TIFF_MAX_BUFFER_BYTES = (int64_t)16 << 20;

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

// StreamRead: libtiff's read callback: up to nBytes at the stream's position into pDest; returns
// how many were read, 0 at or past the end, -1 on a read error of the source.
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
        // Past the end is the end (0 bytes), as from memory: libtiff counts -1 as bytes read.
        if (p->nAt >= p->pSource->nSize)
            return 0;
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

// ---- metadata ---------------------------------------------------------------------------------

// The ASCII tags carried as text entries, under the keys every format shares.
struct TEXTTAG
{
    ttag_t nTag;
    const char *pszKey;
    const char *pszTagName; // also taken as the key when writing
};
const TEXTTAG g_aTextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, IOTEXT_DESCRIPTION, "ImageDescription"},
    {TIFFTAG_MAKE, IOTEXT_MAKE, "Make"},
    {TIFFTAG_MODEL, IOTEXT_MODEL, "Model"},
    {TIFFTAG_SOFTWARE, IOTEXT_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, IOTEXT_CREATION_TIME, "DateTime"},
    {TIFFTAG_ARTIST, IOTEXT_AUTHOR, "Artist"},
    {TIFFTAG_COPYRIGHT, IOTEXT_COPYRIGHT, "Copyright"},
};

// Tags of the first directory that the EXIF block holds besides the pointers to its own
// directories.
const uint16_t g_anExifFirstTags[] = {270, 271, 272, 274, 282, 283, 296, 305, 306, 315, 33432};
const uint16_t EXIF_IFD_TAG = 34665, GPS_IFD_TAG = 34853, INTEROP_IFD_TAG = 40965;
const uint16_t ORIENTATION_TAG = 274;
// Entries a directory of the EXIF block may have, and how deep its directories may nest.
const uint32_t EXIF_MAX_ENTRIES = 1000;
const int EXIF_MAX_DEPTH = 3;

// One directory entry of an EXIF block: its value's bytes in the block's byte order, or the
// directory it points to.
struct EXIFENTRY
{
    uint16_t nTag = 0, nType = 0;
    uint32_t nCount = 0;
    std::vector<BYTE> value;
    int32_t nChild = -1; // index of the directory pointed to
};

// An EXIF block's directories as a tree (directory 0 the first).
struct EXIFTREE
{
    bool bLittle = true;
    std::vector<std::vector<EXIFENTRY>> dirs;
    size_t nBytes = 0;       // of values, against LUMOIO_MAX_METADATA_BYTES
    bool bThumbnail = false; // the first directory links a second (a thumbnail's)
};

// TypeBytes: bytes of one value of a TIFF field type; 0 for a type unknown.
uint32_t
TypeBytes(uint16_t nType)
{
    static const uint32_t s_anBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return nType < sizeof(s_anBytes) / sizeof(s_anBytes[0]) ? s_anBytes[nType] : 0;
}

uint32_t
Get16(const BYTE *p, bool bLittle)
{
    return bLittle ? (uint32_t)p[0] | (uint32_t)p[1] << 8 : (uint32_t)p[0] << 8 | p[1];
}

uint32_t
Get32(const BYTE *p, bool bLittle)
{
    return bLittle ? Get16(p, true) | Get16(p + 2, true) << 16
                   : Get16(p, false) << 16 | Get16(p + 2, false);
}

void
Put16(BYTE *p, uint32_t v, bool bLittle)
{
    p[bLittle ? 0 : 1] = (BYTE)v;
    p[bLittle ? 1 : 0] = (BYTE)(v >> 8);
}

void
Put32(BYTE *p, uint32_t v, bool bLittle)
{
    Put16(p + (bLittle ? 0 : 2), v & 0xFFFF, bLittle);
    Put16(p + (bLittle ? 2 : 0), v >> 16, bLittle);
}

// A reader of a classic TIFF's bytes: fnRead(offset, bytes, destination) is true when all were
// there.
using BYTESAT = std::function<bool(uint64_t, size_t, BYTE *)>;

// ParseExifDir: the directory at nOffset (and those it points to) into the tree; pnKeep, when
// given, lists the only tags kept besides the pointers. Returns its index, or -1 when it cannot
// be read.
int32_t
ParseExifDir(const BYTESAT &fnRead, uint64_t nOffset, int nDepth, const uint16_t *pnKeep,
             size_t nKeep, EXIFTREE *pTree)
{
    BYTE ab[12];
    if (nDepth > EXIF_MAX_DEPTH || pTree->dirs.size() > 16 || !fnRead(nOffset, 2, ab))
        return -1;
    uint32_t nEntries = Get16(ab, pTree->bLittle);
    if (nEntries > EXIF_MAX_ENTRIES)
        return -1;
    int32_t nIndex = (int32_t)pTree->dirs.size();
    pTree->dirs.emplace_back();
    for (uint32_t i = 0; i < nEntries; i++)
    {
        if (!fnRead(nOffset + 2 + 12 * (uint64_t)i, 12, ab))
            return -1;
        EXIFENTRY entry;
        entry.nTag = (uint16_t)Get16(ab, pTree->bLittle);
        entry.nType = (uint16_t)Get16(ab + 2, pTree->bLittle);
        entry.nCount = Get32(ab + 4, pTree->bLittle);
        bool bPointer = entry.nTag == EXIF_IFD_TAG || entry.nTag == GPS_IFD_TAG ||
                        entry.nTag == INTEROP_IFD_TAG;
        bool bKept = bPointer || !pnKeep;
        for (size_t k = 0; k < nKeep && !bKept; k++)
            bKept = pnKeep[k] == entry.nTag;
        uint64_t nBytes = (uint64_t)TypeBytes(entry.nType) * entry.nCount;
        if (!bKept || nBytes == 0)
            continue;
        if (bPointer && (entry.nType == TIFF_LONG || entry.nType == TIFF_IFD) && entry.nCount == 1)
        {
            entry.nChild =
                ParseExifDir(fnRead, Get32(ab + 8, pTree->bLittle), nDepth + 1, nullptr, 0, pTree);
            if (entry.nChild < 0)
                continue;
        }
        else
        {
            if (pTree->nBytes + nBytes > (uint64_t)LUMOIO_MAX_METADATA_BYTES)
                return -1;
            entry.value.resize((size_t)nBytes);
            if (nBytes <= 4)
                memcpy(entry.value.data(), ab + 8, (size_t)nBytes);
            else if (!fnRead(Get32(ab + 8, pTree->bLittle), (size_t)nBytes, entry.value.data()))
                continue;
            pTree->nBytes += (size_t)nBytes;
        }
        pTree->dirs[(size_t)nIndex].push_back(std::move(entry));
    }
    return nIndex;
}

// EmitExifDir: directory nDir of the tree (and those it points to) appended to *pOut, whose
// byte 0 lies at nBase in the file; returns the directory's offset in the file.
uint32_t
EmitExifDir(const EXIFTREE &tree, int32_t nDir, uint64_t nBase, std::vector<BYTE> *pOut)
{
    const std::vector<EXIFENTRY> &entries = tree.dirs[(size_t)nDir];
    if (pOut->size() % 2)
        pOut->push_back(0);
    size_t nAt = pOut->size();
    pOut->resize(nAt + 2 + 12 * entries.size() + 4, 0);
    Put16(pOut->data() + nAt, (uint32_t)entries.size(), tree.bLittle);
    for (size_t i = 0; i < entries.size(); i++)
    {
        const EXIFENTRY &e = entries[i];
        BYTE ab[12] = {};
        Put16(ab, e.nTag, tree.bLittle);
        Put16(ab + 2, e.nType, tree.bLittle);
        Put32(ab + 4, e.nCount, tree.bLittle);
        if (e.nChild >= 0)
            Put32(ab + 8, EmitExifDir(tree, e.nChild, nBase, pOut), tree.bLittle);
        else if (e.value.size() <= 4)
            memcpy(ab + 8, e.value.data(), e.value.size());
        else
        {
            if (pOut->size() % 2)
                pOut->push_back(0);
            Put32(ab + 8, (uint32_t)(nBase + pOut->size()), tree.bLittle);
            pOut->insert(pOut->end(), e.value.begin(), e.value.end());
        }
        memcpy(pOut->data() + nAt + 2 + 12 * i, ab, 12);
    }
    return (uint32_t)(nBase + nAt);
}

// ExifTreeOfBlock: the directories of an EXIF block (TIFF header first). False when it has none
// that can be read.
bool
ExifTreeOfBlock(const std::vector<BYTE> &exif, EXIFTREE *pTree)
{
    if (exif.size() < 8 ||
        !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M')))
        return false;
    pTree->bLittle = exif[0] == 'I';
    if (Get16(exif.data() + 2, pTree->bLittle) != 42)
        return false;
    BYTESAT fnRead = [&exif](uint64_t nAt, size_t n, BYTE *pDest)
    {
        if (nAt > exif.size() || exif.size() - nAt < n)
            return false;
        memcpy(pDest, exif.data() + nAt, n);
        return true;
    };
    uint32_t nFirst = Get32(exif.data() + 4, pTree->bLittle);
    if (ParseExifDir(fnRead, nFirst, 0, nullptr, 0, pTree) != 0)
        return false;
    BYTE ab[4];
    size_t nNextAt = nFirst + 2 + 12 * (size_t)Get16(exif.data() + nFirst, pTree->bLittle);
    pTree->bThumbnail = fnRead(nNextAt, 4, ab) && Get32(ab, pTree->bLittle) != 0;
    return true;
}

// ReadExifBlock: the EXIF block of a classic TIFF file read through the stream: the descriptive
// tags and orientation of its first directory and the EXIF and GPS directories it points to,
// laid out as an EXIF block in the file's byte order. Empty when the file has no EXIF directory.
std::vector<BYTE>
ReadExifBlock(TIFFSTREAM *pStream)
{
    std::vector<BYTE> block;
    EXIFTREE tree;
    BYTESAT fnRead = [pStream](uint64_t nAt, size_t n, BYTE *pDest)
    {
        if (StreamSeek((thandle_t)pStream, nAt, SEEK_SET) != nAt)
            return false;
        return StreamRead((thandle_t)pStream, pDest, (tmsize_t)n) == (tmsize_t)n;
    };
    BYTE abHead[8];
    if (!fnRead(0, 8, abHead) || !(abHead[0] == 'I' || abHead[0] == 'M'))
        return block;
    tree.bLittle = abHead[0] == 'I';
    if (Get16(abHead + 2, tree.bLittle) != 42) // BigTIFF
        return block;
    if (ParseExifDir(fnRead, Get32(abHead + 4, tree.bLittle), 0, g_anExifFirstTags,
                     sizeof(g_anExifFirstTags) / sizeof(g_anExifFirstTags[0]), &tree) != 0)
        return block;
    bool bExif = false;
    for (const EXIFENTRY &e : tree.dirs[0])
        bExif = bExif || (e.nChild >= 0 && e.nTag == EXIF_IFD_TAG);
    if (!bExif)
        return block;
    block = {abHead[0], abHead[1], 0, 0, 0, 0, 0, 0};
    Put16(block.data() + 2, 42, tree.bLittle);
    Put32(block.data() + 4, 8, tree.bLittle);
    EmitExifDir(tree, 0, 0, &block);
    if (block.size() > (size_t)LUMOIO_MAX_METADATA_BYTES)
        block.clear();
    return block;
}

// SetDensity: the file's resolution (in inches or centimetres) as the DIB's pixels per metre,
// when it is one a device could have.
void
SetDensity(TIFF *tif, BYTE *pDib)
{
    float fX = 0, fY = 0;
    uint16_t nUnit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &nUnit);
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &fX) ||
        !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &fY))
        return;
    double dScale = nUnit == RESUNIT_INCH ? 1 / 0.0254 : nUnit == RESUNIT_CENTIMETER ? 100 : 0;
    double dX = fX * dScale + 0.5, dY = fY * dScale + 0.5;
    if (dX < 1 || dY < 1 || dX > 1000000 || dY > 1000000)
        return;
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pDib;
    pbi->biXPelsPerMeter = (LONG)dX;
    pbi->biYPelsPerMeter = (LONG)dY;
}

// KeepMetadataOf: the profile, XMP packet, text tags and EXIF block of the current directory
// into *pMeta, each at most LUMOIO_MAX_METADATA_BYTES.
void
KeepMetadataOf(TIFF *tif, TIFFSTREAM *pStream, IOMETADATA *pMeta)
{
    uint32_t nBytes = 0;
    void *pData = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &nBytes, &pData) && pData &&
        nBytes <= (uint32_t)LUMOIO_MAX_METADATA_BYTES)
        pMeta->icc.assign((const BYTE *)pData, (const BYTE *)pData + nBytes);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &nBytes, &pData) && pData &&
        nBytes <= (uint32_t)LUMOIO_MAX_METADATA_BYTES)
        pMeta->xmp.assign((const BYTE *)pData, (const BYTE *)pData + nBytes);
    for (const TEXTTAG &tag : g_aTextTags)
    {
        const char *psz = nullptr;
        if (TIFFGetField(tif, tag.nTag, &psz) && psz)
            pMeta->texts.push_back(
                TextEntry(tag.pszKey, psz, strnlen(psz, LUMOIO_MAX_METADATA_BYTES)));
    }
    float *pWhite = nullptr, *pPrimaries = nullptr;
    if (TIFFGetField(tif, TIFFTAG_WHITEPOINT, &pWhite) && pWhite &&
        TIFFGetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, &pPrimaries) && pPrimaries)
    {
        bool bPlausible = true;
        for (int i = 0; i < 8; i++)
        {
            float f = i < 2 ? pWhite[i] : pPrimaries[i - 2];
            bPlausible = bPlausible && f >= 0 && f <= 1;
            pMeta->colour.aChromaticities[i] = (uint32_t)(f * 100000 + 0.5f);
        }
        pMeta->colour.bChromaticities = bPlausible ? 1 : 0;
    }
    pMeta->exif = ReadExifBlock(pStream);
}

// How the file's samples become DIB rows.
enum TIFFKIND
{
    TK_PACKED,  // palette or grey indices of 1, 4 or 8 bits, as the DIB packs them
    TK_WIDEN2,  // 2-bit indices widened to 4
    TK_RGB8,    // 8-bit RGB, contiguous, with an unassociated alpha sample or none
    TK_SAMPLES, // grey or RGB of 8 or 16 bits or floating point, any alpha, either plane layout
    TK_RGBA     // anything else, through libtiff's RGBA reader
};

// What ReadPage makes of a directory: the samples, and where they go.
struct TIFFPLAN
{
    TIFFKIND kind = TK_RGBA;
    uint32_t w = 0, h = 0;
    uint16_t nBps = 1, nSpp = 1, nFormat = SAMPLEFORMAT_UINT;
    int32_t nColours = 3;     // colour samples a pixel: 1 (grey) or 3
    bool bAlpha = false;      // the sample after the colours is alpha
    bool bAssociated = false; // ... and the colours are weighed by it
    bool bPlanar = false;     // one plane per sample
    bool bInvert = false;     // grey of white-is-zero
    bool bSplit = false;      // alpha goes to its own plane (else it is flattened)
    int64_t nDstBits = 24;
    int32_t aBack[3] = {255, 255, 255};
};

// Where the rows go: the DIB's rows and the alpha plane's (or none), by picture row.
struct TIFFROWS
{
    BYTE *pBits = nullptr;
    int64_t nStride = 0;
    BYTE *pAlphaBits = nullptr;
    int64_t nAlphaStride = 0;
    uint32_t h = 0;
    BYTE *Row(int64_t r) const
    {
        return pBits + (int64_t)(h - 1 - r) * nStride;
    }
    BYTE *AlphaRow(int64_t r) const
    {
        return pAlphaBits ? pAlphaBits + (int64_t)(h - 1 - r) * nAlphaStride : nullptr;
    }
};

// PlainReason: libtiff's last message as a reader of the file would put it (libtiff counts rows
// from 4294967295 before the first and names its own routines).
std::string
PlainReason(const TIFFSTREAM *pStream)
{
    const std::string &s = pStream->sError;
    auto Has = [&](const char *psz) { return s.find(psz) != std::string::npos; };
    if (s.empty())
        return "the file is damaged or truncated";
    if (Has("Read error") || Has("Seek error") || Has("Not enough data") || Has("short") ||
        Has("Premature") || Has("end of"))
        return "the file ends before its pixel data does (it is truncated, or its strips or "
               "tiles point past its end)";
    if (Has("Decoding error") || Has("orrupt") || Has("ogus") || Has("nvalid") || Has("Wrong") ||
        Has("bad"))
        return "its compressed pixel data is damaged";
    std::string sPlain = s;
    size_t nAt = sPlain.find(": ");
    if (nAt != std::string::npos && nAt < 24 && sPlain.find(' ') > nAt)
        sPlain = sPlain.substr(nAt + 2); // "ZIPDecode: ..." names a routine
    for (size_t n; (n = sPlain.find(" 4294967295")) != std::string::npos;)
        sPlain.erase(n, 11);
    return sPlain;
}

// UnitsOfSamples: n samples of the plan's format at pSrc as 0 ... 65535; floating-point samples
// are clamped to 0 ... 1 (NaN as 0) and scaled.
void
UnitsOfSamples(const TIFFPLAN &plan, const BYTE *pSrc, size_t n, uint16_t *pUnits)
{
    if (plan.nBps == 8)
        for (size_t i = 0; i < n; i++)
            pUnits[i] = (uint16_t)(pSrc[i] * 257);
    else if (plan.nBps == 16)
        memcpy(pUnits, pSrc, 2 * n);
    else
        for (size_t i = 0; i < n; i++)
        {
            double v;
            if (plan.nBps == 32)
            {
                float f;
                memcpy(&f, pSrc + 4 * i, 4);
                v = f;
            }
            else
                memcpy(&v, pSrc + 8 * i, 8);
            v = v > 0 ? (v < 1 ? v : 1) : 0; // NaN fails both tests: 0
            pUnits[i] = (uint16_t)(v * 65535 + 0.5);
        }
}

// Unweigh: a colour unit weighed by alpha nAlpha (both 0 ... 65535) unweighed, rounded; a
// transparent pixel keeps what it has.
inline uint32_t
Unweigh(uint32_t nColour, uint32_t nAlpha)
{
    if (nAlpha == 0 || nAlpha == 65535)
        return nColour;
    uint32_t v = (nColour * 65535 + nAlpha / 2) / nAlpha;
    return v > 65535 ? 65535 : v;
}

// PutColour: the 8-bit colours c (grey in c[0] when the plan has one colour) of one pixel at
// column x of a DIB row, flattened with alpha nAlpha8 unless the plane keeps it (bFlatten).
inline void
PutColour(const TIFFPLAN &plan, BYTE *c, bool bFlatten, BYTE nAlpha8, BYTE *pDst, int64_t x)
{
    if (plan.nColours == 1)
        c[1] = c[2] = c[0];
    if (bFlatten)
        for (int k = 0; k < 3; k++)
            c[k] = Blend(c[k], nAlpha8, plan.aBack[k]);
    if (plan.nDstBits == 8)
        pDst[x] = c[0];
    else
    {
        pDst[3 * x] = c[2];
        pDst[3 * x + 1] = c[1];
        pDst[3 * x + 2] = c[0];
    }
}

// PutUnits: nCols contiguous pixels of units (plan.nSpp a pixel) into a DIB row pDst and the
// alpha row pA (NULL: flattened when the file has alpha).
void
PutUnits(const TIFFPLAN &plan, const uint16_t *pUnits, int64_t nCols, BYTE *pDst, BYTE *pA)
{
    for (int64_t x = 0; x < nCols; x++)
    {
        const uint16_t *s = pUnits + x * plan.nSpp;
        uint32_t a = plan.bAlpha ? s[plan.nColours] : 65535;
        BYTE c[3] = {0, 0, 0};
        for (int32_t k = 0; k < plan.nColours; k++)
        {
            uint32_t v = plan.bInvert ? 65535u - s[k] : s[k];
            c[k] = Sample16To8(plan.bAssociated ? Unweigh(v, a) : v);
        }
        BYTE a8 = Sample16To8(a);
        if (pA)
            pA[x] = a8;
        PutColour(plan, c, plan.bAlpha && !pA, a8, pDst, x);
    }
}

// PutRgb8: nCols pixels of 8-bit RGB (and an unassociated alpha) to blue, green, red.
void
PutRgb8(const TIFFPLAN &plan, const BYTE *pSrc, int64_t nCols, BYTE *pDst, BYTE *pA)
{
    for (int64_t x = 0; x < nCols; x++)
    {
        const BYTE *s = pSrc + x * plan.nSpp;
        BYTE r = s[0], g = s[1], b = s[2];
        if (plan.bAlpha && !pA)
        {
            r = Blend(r, s[3], plan.aBack[0]);
            g = Blend(g, s[3], plan.aBack[1]);
            b = Blend(b, s[3], plan.aBack[2]);
        }
        else if (pA)
            pA[x] = s[3];
        pDst[3 * x] = b;
        pDst[3 * x + 1] = g;
        pDst[3 * x + 2] = r;
    }
}

// PutWiden2: nCols 2-bit indices to 4-bit ones at the start of pDst.
void
PutWiden2(const BYTE *pSrc, int64_t nCols, BYTE *pDst)
{
    for (int64_t x = 0; x < nCols; x++)
    {
        BYTE v = (BYTE)((pSrc[x / 4] >> (6 - 2 * (x % 4))) & 3);
        if (x % 2)
            pDst[x / 2] = (BYTE)((pDst[x / 2] & 0xF0) | v);
        else
            pDst[x / 2] = (BYTE)(v << 4);
    }
}

// TIFFTILES: a tiled image's tile width and height, and the bytes of a tile and of a tile's row.
struct TIFFTILES
{
    uint32_t nW = 0, nH = 0;
    tmsize_t nBytes = 0, nRow = 0;
};

// ReadTileLayout: the tiles of a tiled image into *pTiles; false with the source's error set
// when they are malformed (or their width is not a multiple of 16).
bool
ReadTileLayout(TIFF *tif, IOSOURCE *pSource, TIFFTILES *pTiles)
{
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &pTiles->nW);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &pTiles->nH);
    pTiles->nBytes = TIFFTileSize(tif);
    pTiles->nRow = TIFFTileRowSize(tif);
    if (pTiles->nW == 0 || pTiles->nH == 0 || pTiles->nBytes <= 0 || pTiles->nRow <= 0 ||
        pTiles->nW % 16 != 0)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "its tiles are malformed");
    return true;
}

// ReadPlane: sample plane nPlane (0 for contiguous samples) of the image, strip by strip in
// rows, or tile by tile: fnPut(r, x0, nCols, pSamples) gets each row's part in turn, and
// progress counts rows from nDoneBefore of nTotal. One pass over the file's data. False with the
// source's error set.
template <typename PUT>
bool
ReadPlane(TIFF *tif, const TIFFPLAN &plan, IOSOURCE *pSource, TIFFSTREAM *pStream, uint16_t nPlane,
          int64_t nDoneBefore, int64_t nTotal, PUT fnPut)
{
    std::vector<BYTE> buffer;
    if (TIFFIsTiled(tif))
    {
        TIFFTILES t;
        if (!ReadTileLayout(tif, pSource, &t))
            return false;
        buffer.resize((size_t)t.nBytes);
        for (uint32_t ty = 0; ty < plan.h; ty += t.nH)
        {
            for (uint32_t tx = 0; tx < plan.w; tx += t.nW)
            {
                if (TIFFReadTile(tif, buffer.data(), tx, ty, 0, nPlane) < 0)
                    return SourceFail(pSource, LUMO_ERR_IMAGE,
                                      "its tiles cannot be read at row " + std::to_string(ty) +
                                          ": " + PlainReason(pStream));
                uint32_t nCols = plan.w - tx < t.nW ? plan.w - tx : t.nW;
                for (uint32_t i = 0; i < t.nH && ty + i < plan.h; i++)
                    fnPut(ty + i, tx, nCols, buffer.data() + (size_t)i * (size_t)t.nRow);
            }
            uint32_t nDone = plan.h - ty < t.nH ? plan.h : ty + t.nH;
            if (!SourceProgress(pSource, nDoneBefore + nDone, nTotal))
                return false;
        }
        return true;
    }
    // Strips row by row: libtiff decodes each strip once, in order, whatever its size.
    tmsize_t nScan = TIFFScanlineSize(tif);
    if (nScan <= 0)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "its rows are malformed");
    buffer.resize((size_t)nScan + 16);
    for (uint32_t r = 0; r < plan.h; r++)
    {
        if (TIFFReadScanline(tif, buffer.data(), r, nPlane) < 0)
            return SourceFail(pSource, LUMO_ERR_IMAGE,
                              "its rows cannot be read after " + std::to_string(r) + " of " +
                                  std::to_string(plan.h) + ": " + PlainReason(pStream));
        fnPut(r, 0, plan.w, buffer.data());
        if (!SourceProgress(pSource, nDoneBefore + r + 1, nTotal))
            return false;
    }
    return true;
}

// Separate planes are read together, a strip or tile of each at a time, when those of all the
// planes read take at most this; else one plane after another.
const int64_t TIFF_MAX_GROUP_BYTES = (int64_t)64 << 20;

// InGroups: whether the planes are read together: their strips (or tiles) take at most
// TIFF_MAX_GROUP_BYTES, and a plane is more than one strip (a plane in one strip, read with
// the others, would hold every plane whole at once).
bool
InGroups(TIFF *tif, const TIFFPLAN &plan, int32_t nPlanes)
{
    if (TIFFIsTiled(tif))
        return nPlanes * (int64_t)TIFFTileSize64(tif) <= TIFF_MAX_GROUP_BYTES;
    uint32_t nRows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &nRows);
    return nRows < plan.h && nPlanes * (int64_t)TIFFStripSize64(tif) <= TIFF_MAX_GROUP_BYTES;
}

// ReadPlaneGroups: planes 0 ... nPlanes - 1 of a separate-plane image together, a strip (or
// tile) of each at a time: fnPut(r, x0, nCols, apRows) gets each row's part of every plane.
// Each strip or tile is decoded once. False with the source's error set.
template <typename PUT>
bool
ReadPlaneGroups(TIFF *tif, const TIFFPLAN &plan, IOSOURCE *pSource, TIFFSTREAM *pStream,
                int32_t nPlanes, PUT fnPut)
{
    std::vector<std::vector<BYTE>> buffers((size_t)nPlanes);
    const BYTE *apRows[16] = {};
    if (TIFFIsTiled(tif))
    {
        TIFFTILES t;
        if (!ReadTileLayout(tif, pSource, &t))
            return false;
        for (std::vector<BYTE> &b : buffers)
            b.resize((size_t)t.nBytes);
        for (uint32_t ty = 0; ty < plan.h; ty += t.nH)
        {
            for (uint32_t tx = 0; tx < plan.w; tx += t.nW)
            {
                for (int32_t p = 0; p < nPlanes; p++)
                    if (TIFFReadTile(tif, buffers[(size_t)p].data(), tx, ty, 0, (uint16_t)p) < 0)
                        return SourceFail(pSource, LUMO_ERR_IMAGE,
                                          "its tiles cannot be read at row " + std::to_string(ty) +
                                              ": " + PlainReason(pStream));
                uint32_t nCols = plan.w - tx < t.nW ? plan.w - tx : t.nW;
                for (uint32_t i = 0; i < t.nH && ty + i < plan.h; i++)
                {
                    for (int32_t p = 0; p < nPlanes; p++)
                        apRows[p] = buffers[(size_t)p].data() + (size_t)i * (size_t)t.nRow;
                    fnPut(ty + i, tx, nCols, apRows);
                }
            }
            if (!SourceProgress(pSource, plan.h - ty < t.nH ? plan.h : ty + t.nH, plan.h))
                return false;
        }
        return true;
    }
    uint32_t nRows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &nRows);
    if (nRows == 0 || nRows > plan.h)
        nRows = plan.h;
    tmsize_t nScan = TIFFScanlineSize(tif);
    if (nScan <= 0)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "its rows are malformed");
    for (std::vector<BYTE> &b : buffers)
        b.resize((size_t)nScan * nRows);
    for (uint32_t r0 = 0; r0 < plan.h; r0 += nRows)
    {
        uint32_t n = plan.h - r0 < nRows ? plan.h - r0 : nRows;
        for (int32_t p = 0; p < nPlanes; p++)
            if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, r0, (uint16_t)p),
                                     buffers[(size_t)p].data(), (tmsize_t)n * nScan) < 0)
                return SourceFail(pSource, LUMO_ERR_IMAGE,
                                  "its rows cannot be read after " + std::to_string(r0) + " of " +
                                      std::to_string(plan.h) + ": " + PlainReason(pStream));
        for (uint32_t i = 0; i < n; i++)
        {
            for (int32_t p = 0; p < nPlanes; p++)
                apRows[p] = buffers[(size_t)p].data() + (size_t)i * (size_t)nScan;
            fnPut(r0 + i, 0, plan.w, apRows);
        }
        if (!SourceProgress(pSource, r0 + n, plan.h))
            return false;
    }
    return true;
}

// ReadSamples: the pixels of a TK_PACKED, TK_WIDEN2, TK_RGB8 or TK_SAMPLES plan into the rows.
// Separate planes are read together a strip or tile at a time, or, when those are too large, one
// after another with alpha first (the colours need it). False with the source's error set.
bool
ReadSamples(TIFF *tif, const TIFFPLAN &plan, IOSOURCE *pSource, TIFFSTREAM *pStream,
            const TIFFROWS &rows)
{
    std::vector<uint16_t> units;
    std::vector<BYTE> widened;
    int64_t nUsed = (plan.nDstBits * (int64_t)plan.w + 7) / 8; // bytes of a DIB row
    if (plan.kind == TK_PACKED || plan.kind == TK_WIDEN2 || plan.kind == TK_RGB8 ||
        (plan.kind == TK_SAMPLES && !plan.bPlanar))
    {
        if (plan.kind == TK_SAMPLES)
            units.resize((size_t)plan.w * plan.nSpp);
        if (plan.kind == TK_WIDEN2)
            widened.resize((size_t)plan.w / 2 + 8);
        int64_t nPixelBits = (int64_t)plan.nBps * plan.nSpp;
        return ReadPlane(
            tif, plan, pSource, pStream, 0, 0, plan.h,
            [&](uint32_t r, uint32_t x0, uint32_t nCols, const BYTE *pSrc)
            {
                BYTE *pDst = rows.Row(r);
                BYTE *pA = rows.AlphaRow(r);
                if (plan.kind == TK_PACKED)
                {
                    int64_t nAt = x0 * nPixelBits / 8;
                    int64_t nBytes = (nCols * nPixelBits + 7) / 8;
                    memcpy(pDst + nAt, pSrc, (size_t)(nBytes < nUsed - nAt ? nBytes : nUsed - nAt));
                }
                else if (plan.kind == TK_WIDEN2)
                {
                    PutWiden2(pSrc, nCols, widened.data());
                    memcpy(pDst + x0 / 2, widened.data(), (size_t)((nCols + 1) / 2));
                }
                else if (plan.kind == TK_RGB8)
                    PutRgb8(plan, pSrc, nCols, pDst + 3 * (int64_t)x0, pA ? pA + x0 : nullptr);
                else
                {
                    UnitsOfSamples(plan, pSrc, (size_t)nCols * plan.nSpp, units.data());
                    PutUnits(plan, units.data(), nCols, pDst + plan.nDstBits / 8 * (int64_t)x0,
                             pA ? pA + x0 : nullptr);
                }
            });
    }

    int32_t nPlanes = plan.nColours + (plan.bAlpha ? 1 : 0);
    if (InGroups(tif, plan, nPlanes))
    {
        // The planes' samples interleaved, as a contiguous file has them.
        std::vector<uint16_t> planeUnits(plan.w);
        units.assign((size_t)plan.w * plan.nSpp, 0);
        return ReadPlaneGroups(
            tif, plan, pSource, pStream, nPlanes,
            [&](uint32_t r, uint32_t x0, uint32_t nCols, const BYTE *const *apRows)
            {
                for (int32_t p = 0; p < nPlanes; p++)
                {
                    UnitsOfSamples(plan, apRows[p], nCols, planeUnits.data());
                    for (uint32_t x = 0; x < nCols; x++)
                        units[(size_t)x * plan.nSpp + p] = planeUnits[x];
                }
                BYTE *pA = rows.AlphaRow(r);
                PutUnits(plan, units.data(), nCols, rows.Row(r) + plan.nDstBits / 8 * (int64_t)x0,
                         pA ? pA + x0 : nullptr);
            });
    }

    // Planes too large to read together, one after another. The alpha of every pixel is kept
    // while the colours come: in the alpha plane itself, else 8 bits beside it, or 16 when the
    // colours must be unweighed finely.
    size_t nPixels = (size_t)plan.w * plan.h;
    std::vector<BYTE> alpha8;
    std::vector<uint16_t> alpha16;
    try
    {
        if (plan.bAlpha && plan.bAssociated && plan.nBps > 8)
            alpha16.resize(nPixels);
        else if (plan.bAlpha && !plan.bSplit)
            alpha8.resize(nPixels);
    }
    catch (const std::bad_alloc &)
    {
        return SourceFail(pSource, LUMO_ERR_MEMORY,
                          "not enough memory for the alpha of its " + std::to_string(nPixels) +
                              " pixels");
    }
    units.resize(plan.w);
    int64_t nTotal = (int64_t)plan.h * nPlanes;
    for (int32_t i = 0; i < nPlanes; i++)
    {
        int32_t nSample = plan.bAlpha ? (i == 0 ? plan.nColours : i - 1) : i;
        bool bAlphaPlane = plan.bAlpha && nSample == plan.nColours;
        bool bOk = ReadPlane(
            tif, plan, pSource, pStream, (uint16_t)nSample, (int64_t)i * plan.h, nTotal,
            [&](uint32_t r, uint32_t x0, uint32_t nCols, const BYTE *pSrc)
            {
                UnitsOfSamples(plan, pSrc, nCols, units.data());
                size_t nAt = (size_t)r * plan.w + x0;
                BYTE *pA = rows.AlphaRow(r);
                const BYTE *pA8 = pA ? pA + x0 : alpha8.empty() ? nullptr : alpha8.data() + nAt;
                if (bAlphaPlane)
                {
                    for (uint32_t x = 0; x < nCols; x++)
                    {
                        if (!alpha16.empty())
                            alpha16[nAt + x] = units[x];
                        if (pA)
                            pA[x0 + x] = Sample16To8(units[x]);
                        else if (!alpha8.empty())
                            alpha8[nAt + x] = Sample16To8(units[x]);
                    }
                    return;
                }
                BYTE *pDst = rows.Row(r) + plan.nDstBits / 8 * (int64_t)x0;
                bool bFlatten = plan.bAlpha && !pA;
                for (uint32_t x = 0; x < nCols; x++)
                {
                    uint32_t a = !alpha16.empty() ? alpha16[nAt + x] : pA8 ? pA8[x] * 257u : 65535u;
                    uint32_t v = plan.bInvert ? 65535u - units[x] : units[x];
                    BYTE c = Sample16To8(plan.bAssociated ? Unweigh(v, a) : v);
                    BYTE a8 = Sample16To8(a);
                    if (plan.nDstBits == 8)
                        pDst[x] = bFlatten ? Blend(c, a8, plan.aBack[0]) : c;
                    else if (plan.nColours == 1)
                        for (int k = 0; k < 3; k++)
                            pDst[3 * x + 2 - k] = bFlatten ? Blend(c, a8, plan.aBack[k]) : c;
                    else
                        pDst[3 * x + 2 - nSample] =
                            bFlatten ? Blend(c, a8, plan.aBack[nSample]) : c;
                }
            });
        if (!bOk)
            return false;
    }
    return true;
}

// ReadThroughRgba: the pixels of a TK_RGBA plan through libtiff's RGBA reader, one strip or row
// of tiles at a time, so that each is decoded once; rows in the file's order. False with the
// source's error set.
bool
ReadThroughRgba(TIFF *tif, const TIFFPLAN &plan, IOSOURCE *pSource, TIFFSTREAM *pStream,
                const TIFFROWS &rows)
{
    TIFFRGBAImage img;
    char szWhy[1024] = "";
    if (!TIFFRGBAImageOK(tif, szWhy) || !TIFFRGBAImageBegin(&img, tif, 0, szWhy))
    {
        std::string sWhy = szWhy;
        if (!sWhy.empty() && sWhy.rfind("Sorry, can not handle ", 0) == 0)
            sWhy = sWhy.substr(22);
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "it is a TIFF layout this library cannot read: " + sWhy);
    }
    img.req_orientation = img.orientation; // no flips: rows as the file has them
    uint32_t nBand = 0;
    if (TIFFIsTiled(tif))
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &nBand);
    else
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &nBand);
    if (nBand == 0 || nBand > plan.h)
        nBand = plan.h;
    std::vector<uint32_t> rgba;
    bool bOk = true;
    rgba.resize((size_t)plan.w * nBand);
    for (uint32_t r0 = 0; r0 < plan.h && bOk; r0 += nBand)
    {
        uint32_t n = plan.h - r0 < nBand ? plan.h - r0 : nBand;
        img.row_offset = (int)r0;
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, rgba.data(), plan.w, n))
        {
            bOk = SourceFail(pSource, LUMO_ERR_IMAGE,
                             "its pixels cannot be read at row " + std::to_string(r0) + ": " +
                                 PlainReason(pStream));
            break;
        }
        for (uint32_t i = 0; i < n; i++)
        {
            const uint32_t *pSrc = rgba.data() + (size_t)i * plan.w;
            BYTE *pDst = rows.Row(r0 + i);
            BYTE *pA = rows.AlphaRow(r0 + i);
            for (uint32_t x = 0; x < plan.w; x++)
            {
                uint32_t v = pSrc[x];
                BYTE c[3] = {(BYTE)TIFFGetR(v), (BYTE)TIFFGetG(v), (BYTE)TIFFGetB(v)};
                BYTE a = (BYTE)TIFFGetA(v);
                // The RGBA reader gives the colours weighed by alpha.
                for (int k = 0; k < 3; k++)
                {
                    if (pA)
                        c[k] = Sample16To8(Unweigh(c[k] * 257u, a * 257u));
                    else if (plan.bAlpha)
                        c[k] = (BYTE)(c[k] + (plan.aBack[k] * (255 - a) + 127) / 255);
                }
                if (pA)
                    pA[x] = a;
                pDst[3 * x] = c[2];
                pDst[3 * x + 1] = c[1];
                pDst[3 * x + 2] = c[0];
            }
        }
        bOk = SourceProgress(pSource, r0 + n, plan.h);
    }
    TIFFRGBAImageEnd(&img);
    return bOk;
}

// PlanOf: how the current directory's samples are read, from its tags. False with the source's
// error set when the directory cannot be read at all.
bool
PlanOf(TIFF *tif, IOSOURCE *pSource, TIFFPLAN *pPlan)
{
    TIFFPLAN &plan = *pPlan;
    uint16_t nPhoto = PHOTOMETRIC_MINISBLACK, nPlanar = PLANARCONFIG_CONTIG, nExtra = 0;
    uint16_t nCompression = COMPRESSION_NONE;
    uint16_t *pExtraTypes = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &plan.w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &plan.h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &plan.nBps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &plan.nSpp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &plan.nFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &nPlanar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &nExtra, &pExtraTypes);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &nCompression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &nPhoto))
        nPhoto = plan.nSpp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (pSource->options.bBackground)
    {
        plan.aBack[0] = pSource->options.nRed;
        plan.aBack[1] = pSource->options.nGreen;
        plan.aBack[2] = pSource->options.nBlue;
    }
    if (!CheckImageSize(pSource, plan.w, plan.h, 8, 0, 0))
        return false;
    if (plan.nSpp < 1 || plan.nSpp > 16)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its " + std::to_string(plan.nSpp) +
                              " samples a pixel are not a layout this library reads");
    if (plan.nBps < 1 || plan.nBps > 64)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its " + std::to_string(plan.nBps) +
                              "-bit samples are not a layout this library reads");
    // JPEG-compressed YCbCr: libjpeg gives RGB.
    if (nPhoto == PHOTOMETRIC_YCBCR && nCompression == COMPRESSION_JPEG)
    {
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        nPhoto = PHOTOMETRIC_RGB;
    }
    plan.bPlanar = nPlanar == PLANARCONFIG_SEPARATE && plan.nSpp > 1;
    bool bFloat = plan.nFormat == SAMPLEFORMAT_IEEEFP;
    bool bGrey = nPhoto == PHOTOMETRIC_MINISBLACK || nPhoto == PHOTOMETRIC_MINISWHITE;
    bool bSampleDepth =
        bFloat ? plan.nBps == 32 || plan.nBps == 64 : plan.nBps == 8 || plan.nBps == 16;
    plan.nColours = bGrey ? 1 : 3;
    bool bColourSamples = (bGrey || nPhoto == PHOTOMETRIC_RGB) && plan.nSpp >= plan.nColours;
    if (!bFloat && plan.nSpp == 1 && (bGrey || nPhoto == PHOTOMETRIC_PALETTE) &&
        (plan.nBps == 1 || plan.nBps == 2 || plan.nBps == 4 || plan.nBps == 8))
    {
        plan.kind = plan.nBps == 2 ? TK_WIDEN2 : TK_PACKED;
        plan.nDstBits = plan.nBps == 2 ? 4 : plan.nBps;
        plan.nColours = 1;
    }
    else if (bColourSamples && bSampleDepth)
    {
        plan.kind = TK_SAMPLES;
        plan.bAlpha = plan.nSpp > plan.nColours;
        plan.bAssociated =
            plan.bAlpha && nExtra > 0 && pExtraTypes && pExtraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
        plan.bInvert = nPhoto == PHOTOMETRIC_MINISWHITE;
        if (!bGrey && plan.nBps == 8 && !bFloat && !plan.bPlanar && !plan.bAssociated)
            plan.kind = TK_RGB8;
        if (plan.nBps == 16)
            SourceNotice(pSource, "its 16-bit samples are reduced to 8 bits");
        if (bFloat)
            SourceNotice(pSource, "its " + std::to_string(plan.nBps) +
                                      "-bit floating-point samples are scaled from 0 ... 1 to "
                                      "0 ... 255");
    }
    else
    {
        if (bFloat)
            return SourceFail(pSource, LUMO_ERR_IMAGE,
                              "its " + std::to_string(plan.nBps) +
                                  "-bit floating-point samples are read only as grey or RGB "
                                  "of 32 or 64 bits");
        plan.kind = TK_RGBA;
        plan.bAlpha = nExtra > 0;
        plan.nColours = 3;
    }
    plan.bSplit = plan.bAlpha && KeepAlpha(pSource);
    // Grey stays grey unless its alpha is flattened onto a colour.
    bool bBackGrey = plan.aBack[0] == plan.aBack[1] && plan.aBack[1] == plan.aBack[2];
    if (plan.kind == TK_SAMPLES)
        plan.nDstBits = plan.nColours == 1 && (!plan.bAlpha || plan.bSplit || bBackGrey) ? 8 : 24;
    return true;
}

// ReadPage: the current directory of tif into *pResult. False with the source's error set.
bool
ReadPage(TIFF *tif, IOSOURCE *pSource, TIFFSTREAM *pStream, IOREADRESULT *pResult)
{
    TIFFPLAN plan;
    HGLOBAL hDib = nullptr, hAlpha = nullptr;
    BYTE *pDib = nullptr, *pAlpha = nullptr;
    DIBSHAPE shape = {}, alphaShape = {};
    TIFFROWS rows;
    std::vector<RGBQUAD> table;
    bool bOk = false;
    if (!PlanOf(tif, pSource, &plan))
        return false;
    pResult->nFileBits = plan.nBps;
    pResult->nFileBitCount = (int32_t)plan.nBps * plan.nSpp;
    pResult->bFileAlpha = plan.bAlpha;

    // libtiff sizes its strip and tile buffers from the header: a strip or tile that would
    // decode to more than the whole image (and more than TIFF_MAX_BUFFER_BYTES) is a bomb,
    // refused before libtiff allocates or decodes anything.
    {
        int64_t nImageBytes = ((int64_t)plan.w * plan.nSpp * plan.nBps + 7) / 8 * (int64_t)plan.h;
        int64_t nAllowed =
            nImageBytes > TIFF_MAX_BUFFER_BYTES ? nImageBytes : TIFF_MAX_BUFFER_BYTES;
        int64_t nBuffer =
            TIFFIsTiled(tif) ? (int64_t)TIFFTileSize64(tif) : (int64_t)TIFFStripSize64(tif);
        if (nBuffer > nAllowed)
            return SourceFail(pSource, LUMO_ERR_IMAGE,
                              "its " + std::string(TIFFIsTiled(tif) ? "tiles" : "strips") +
                                  " claim " + std::to_string(nBuffer) +
                                  " bytes each, more than the whole image's " +
                                  std::to_string(nImageBytes));
    }

    // The colour table.
    if (plan.kind == TK_PACKED || plan.kind == TK_WIDEN2)
    {
        uint16_t nPhoto = PHOTOMETRIC_MINISBLACK;
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &nPhoto);
        int32_t nEntries = 1 << plan.nBps;
        if (nPhoto == PHOTOMETRIC_PALETTE)
        {
            uint16_t *pR = nullptr, *pG = nullptr, *pB = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &pR, &pG, &pB))
                return SourceFail(pSource, LUMO_ERR_IMAGE, "its palette is missing");
            // Old writers put 8-bit values in the 16-bit map; others write v * 257 or v << 8,
            // which the high byte reads right either way.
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
        if (plan.nBps == 2)
            SourceNotice(pSource, "its 2-bit pixels are widened to 4 bits");
    }
    else if (plan.nDstBits == 8)
        for (int i = 0; i < 256; i++)
            table.push_back(RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0});
    hDib = AllocDibBlock(pSource, plan.w, plan.h, plan.nDstBits, (int64_t)table.size(), false, 0,
                         &pDib, &shape);
    if (!hDib)
        goto cleanup;
    if (!table.empty())
        memcpy(pDib + shape.nTableOffset, table.data(), 4 * table.size());
    if (plan.bSplit)
    {
        hAlpha = AllocGreyBlock(pSource, plan.w, plan.h, &pAlpha, &alphaShape);
        if (!hAlpha)
            goto cleanup;
        rows.pAlphaBits = pAlpha + alphaShape.nBitsOffset;
        rows.nAlphaStride = alphaShape.nStride;
    }
    rows.pBits = pDib + shape.nBitsOffset;
    rows.nStride = shape.nStride;
    rows.h = plan.h;
    if (plan.kind == TK_RGBA ? !ReadThroughRgba(tif, plan, pSource, pStream, rows)
                             : !ReadSamples(tif, plan, pSource, pStream, rows))
        goto cleanup;
    if (plan.bAlpha && !plan.bSplit)
        SourceNotice(pSource,
                     "its transparency is flattened onto " + std::to_string(plan.aBack[0]) + "," +
                         std::to_string(plan.aBack[1]) + "," + std::to_string(plan.aBack[2]) +
                         " (bBackground with nRed, nGreen, nBlue sets the colour)");
    {
        uint16_t nOrientation = ORIENTATION_TOPLEFT;
        if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &nOrientation) && nOrientation > 1 &&
            nOrientation <= 8)
            SourceNotice(pSource, "its orientation " + std::to_string(nOrientation) +
                                      " is not applied: the rows are as the file stores them");
    }
    SetDensity(tif, pDib);
    if (KeepMetadata(pSource))
        KeepMetadataOf(tif, pStream, &pResult->meta);
    bOk = true;

cleanup:
    if (!FinishRead(bOk, hDib, pDib, hAlpha, pAlpha, pResult))
        return false;
    return true;
}

// ReadStreamTo: bytes of the source appended to *pFile until it holds nUpTo or the source ends.
// False on a read error.
bool
ReadStreamTo(IOSOURCE *pSource, int64_t nUpTo, std::vector<BYTE> *pFile)
{
    BYTE chunk[1 << 16];
    while ((int64_t)pFile->size() < nUpTo)
    {
        int64_t nWanted = nUpTo - (int64_t)pFile->size();
        size_t n = SourceRead(pSource, chunk,
                              nWanted < (int64_t)sizeof(chunk) ? (size_t)nWanted : sizeof(chunk));
        if (pSource->nError != LUMO_ERR_NONE)
            return false;
        if (n == 0)
            return true;
        pFile->insert(pFile->end(), chunk, chunk + n);
    }
    return true;
}

// SlurpStream: a TIFF file from a stream (a pipe) into *pFile, as far as its first page can
// need: its header and first directory are read first, and a directory placed past what an
// image within the pixel limit needs, or an image past the limit, is refused before the rest is
// read. False with the source's error set.
bool
SlurpStream(IOSOURCE *pSource, std::vector<BYTE> *pFile)
{
    const int64_t nMeta = 2 * (int64_t)LUMOIO_MAX_METADATA_BYTES + (1 << 20);
    if (!ReadStreamTo(pSource, 16, pFile))
        return false;
    const BYTE *p = pFile->data();
    if (pFile->size() < 8)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated inside its header");
    bool bLittle = p[0] == 'I', bBig = p[bLittle ? 2 : 3] == 43;
    if (bBig && pFile->size() < 16)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated inside its header");
    uint64_t nIfd = Get32(p + 4, bLittle);
    if (bBig) // 8 bytes at 8
        nIfd = bLittle ? Get32(p + 8, true) | (uint64_t)Get32(p + 12, true) << 32
                       : (uint64_t)Get32(p + 8, false) << 32 | Get32(p + 12, false);
    int64_t nBound = pSource->nMaxPixels * 16 + nMeta;
    // Offset 0 names no directory; a directory that overlaps the header is read by libtiff as
    // from memory.
    if (nIfd == 0)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its first directory is at byte 0: it holds no image");
    if ((int64_t)nIfd > nBound || (int64_t)nIfd > TIFF_MAX_FILE_BYTES)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its first directory is at byte " + std::to_string(nIfd) +
                              ", past what an image within the limit of " +
                              std::to_string(pSource->nMaxPixels) +
                              " pixels needs (nMaxPixels raises it)");
    size_t nEntry = bBig ? 20 : 12, nCountBytes = bBig ? 8 : 2;
    if (!ReadStreamTo(pSource, (int64_t)(nIfd + nCountBytes), pFile))
        return false;
    if (pFile->size() < nIfd + nCountBytes)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file ends before its first directory");
    uint64_t nEntries = Get16(pFile->data() + nIfd, bLittle);
    if (bBig)
        nEntries =
            bLittle ? Get32(pFile->data() + nIfd, true) : Get32(pFile->data() + nIfd + 4, false);
    if (nEntries == 0 || nEntries > 65535)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its first directory has " + std::to_string(nEntries) + " entries");
    int64_t nIfdEnd = (int64_t)(nIfd + nCountBytes + nEntry * nEntries + nCountBytes * 2);
    if (!ReadStreamTo(pSource, nIfdEnd, pFile))
        return false;
    if ((int64_t)pFile->size() < nIfdEnd - (int64_t)nCountBytes * 2)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file ends inside its first directory");
    // The size from the entries (classic TIFF: SHORT or LONG values in place).
    int64_t nLimit = nBound;
    if (!bBig)
    {
        // A tag given twice counts once, as libtiff takes it: the first time. A value this scan
        // cannot tell (another type than BYTE, SHORT or LONG) is left to libtiff, and the bytes
        // read are then bounded by the pixel limit alone.
        int64_t w = -1, h = -1, nSpp = 1;
        bool bWidth = false, bHeight = false, bSpp = false;
        for (uint64_t i = 0; i < nEntries; i++)
        {
            const BYTE *e = pFile->data() + nIfd + 2 + 12 * i;
            uint32_t nTag = Get16(e, bLittle), nType = Get16(e + 2, bLittle);
            int64_t v = -1;
            if (nType == TIFF_BYTE)
                v = e[8];
            else if (nType == TIFF_SHORT)
                v = Get16(e + 8, bLittle);
            else if (nType == TIFF_LONG)
                v = Get32(e + 8, bLittle);
            if (nTag == TIFFTAG_IMAGEWIDTH && !bWidth)
            {
                w = v;
                bWidth = true;
            }
            else if (nTag == TIFFTAG_IMAGELENGTH && !bHeight)
            {
                h = v;
                bHeight = true;
            }
            else if (nTag == TIFFTAG_SAMPLESPERPIXEL && !bSpp)
            {
                nSpp = v < 0 ? 16 : v;
                bSpp = true;
            }
        }
        if (w >= 0 && h >= 0)
        {
            if (!CheckImageSize(pSource, w, h, 8, 0, 0))
                return false;
            // Compressed data may be a little larger than the samples at 64 bits: twice them.
            int64_t nImage = w * h * (nSpp < 16 ? nSpp : 16) * 8;
            nLimit = (int64_t)nIfd + 2 * nImage + nMeta;
        }
    }
    if (nLimit > TIFF_MAX_FILE_BYTES)
        nLimit = TIFF_MAX_FILE_BYTES;
    // What lies past the limit is not the first page's: the stream is left there.
    return ReadStreamTo(pSource, nLimit, pFile);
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
        if (!SlurpStream(pSource, &file))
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
    if (bOk)
    {
        // libtiff walks the chain of directories (and stops at a loop) to count the pages.
        pResult->nFrames = (int32_t)TIFFNumberOfDirectories(tif);
        if (pResult->nFrames > 1)
            SourceNotice(pSource, "it holds more than one page: the first is read");
    }
    TIFFClose(tif);
    t_pStream = nullptr;
    if (!bOk)
        pResult->meta = IOMETADATA();
    return bOk;
}

namespace
{

// IsTiffDate: whether a text is in the form of TIFF's DateTime tag, "YYYY:MM:DD HH:MM:SS".
bool
IsTiffDate(const std::vector<BYTE> &value)
{
    const char *pszForm = "0000:00:00 00:00:00";
    if (value.size() != 19)
        return false;
    for (size_t i = 0; i < 19; i++)
        if (pszForm[i] == '0' ? !isdigit(value[i]) : value[i] != (BYTE)pszForm[i])
            return false;
    return true;
}

// SetResolution: pixels per metre as TIFF's resolution: in whole dots per inch when they give
// back the same pixels per metre (the density of most files), else in dots per centimetre.
void
SetResolution(TIFF *tif, int32_t nX, int32_t nY)
{
    double dX = floor(nX * 0.0254 + 0.5), dY = floor(nY * 0.0254 + 0.5);
    bool bInches = (int32_t)(dX / 0.0254 + 0.5) == nX && (int32_t)(dY / 0.0254 + 0.5) == nY;
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, bInches ? RESUNIT_INCH : RESUNIT_CENTIMETER);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, (float)(bInches ? dX : nX / 100.0));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, (float)(bInches ? dY : nY / 100.0));
}

// SetMetadataTags: the profile, XMP packet and text entries of meta as tags of tif, and of the
// EXIF block's first directory (the tree, or NULL) the descriptive tags the texts leave unset
// and the orientation; notes to the sink what has no place.
void
SetMetadataTags(TIFF *tif, const IOMETADATA &meta, const EXIFTREE *pExif, IOSINK *pSink)
{
    if (!meta.icc.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)meta.icc.size(), meta.icc.data());
    if (!meta.xmp.empty())
        TIFFSetField(tif, TIFFTAG_XMLPACKET, (uint32_t)meta.xmp.size(), meta.xmp.data());
    if (meta.colour.bChromaticities)
    {
        float afWhite[2], afPrimaries[6];
        for (int i = 0; i < 8; i++)
            (i < 2 ? afWhite[i] : afPrimaries[i - 2]) =
                (float)(meta.colour.aChromaticities[i] / 100000.0);
        TIFFSetField(tif, TIFFTAG_WHITEPOINT, afWhite);
        TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, afPrimaries);
    }
    if (meta.colour.bSrgb || meta.colour.nGamma)
        pSink->notices.push_back("TIFF holds no sRGB or gamma statement: it is not written");
    std::vector<ttag_t> set;
    for (const IOTEXTENTRY &entry : meta.texts)
    {
        const TEXTTAG *pTag = nullptr;
        for (const TEXTTAG &tag : g_aTextTags)
            if (entry.sKey == tag.pszKey || entry.sKey == tag.pszTagName)
                pTag = &tag;
        if (!pTag)
            pSink->notices.push_back("the text entry \"" + entry.sKey +
                                     "\" has no TIFF tag: it is not written");
        else if (pTag->nTag == TIFFTAG_DATETIME && !IsTiffDate(entry.value))
            pSink->notices.push_back("the text entry \"" + entry.sKey +
                                     "\" is not a date of the form YYYY:MM:DD HH:MM:SS: it is "
                                     "not written");
        else
        {
            std::string sValue(entry.value.begin(), entry.value.end());
            TIFFSetField(tif, pTag->nTag, sValue.c_str());
            set.push_back(pTag->nTag);
        }
    }
    if (!pExif)
        return;
    int32_t nDropped = 0;
    for (const EXIFENTRY &e : pExif->dirs[0])
    {
        bool bText = false;
        for (const TEXTTAG &tag : g_aTextTags)
            bText = bText || tag.nTag == e.nTag;
        if (bText && e.nType == TIFF_ASCII)
        {
            if (std::find(set.begin(), set.end(), (ttag_t)e.nTag) == set.end())
            {
                std::string sValue(e.value.begin(), e.value.end());
                TIFFSetField(tif, e.nTag, sValue.c_str()); // stops at its NUL
            }
        }
        else if (e.nTag == ORIENTATION_TAG && e.nType == TIFF_SHORT && e.nCount == 1)
        {
            uint32_t v = Get16(e.value.data(), pExif->bLittle);
            if (v >= 1 && v <= 8)
                TIFFSetField(tif, TIFFTAG_ORIENTATION, (uint16_t)v);
        }
        else if (e.nChild >= 0 && (e.nTag == EXIF_IFD_TAG || e.nTag == GPS_IFD_TAG))
            TIFFSetField(tif, e.nTag == EXIF_IFD_TAG ? TIFFTAG_EXIFIFD : TIFFTAG_GPSIFD,
                         (uint64_t)0); // linked once the file is whole
        else if (e.nTag != 282 && e.nTag != 283 && e.nTag != 296 && e.nTag != 531)
            nDropped++; // (the density is the image's own; 531 places a JPEG's chroma)
    }
    if (pExif->bThumbnail)
        pSink->notices.push_back("the EXIF block's thumbnail is not written");
    if (nDropped)
        pSink->notices.push_back(std::to_string(nDropped) +
                                 " tags of the EXIF block's first directory describe another "
                                 "image's layout: they are not written");
}

// LinkExifDirs: the EXIF and GPS directories of the tree appended to the classic TIFF file in
// out (written in the tree's byte order), and the pointers to them in its first directory set.
void
LinkExifDirs(const EXIFTREE &tree, std::vector<BYTE> *pOut)
{
    std::vector<BYTE> &out = *pOut;
    bool bLittle = tree.bLittle;
    if (out.size() < 8)
        return;
    uint32_t nIfd = Get32(out.data() + 4, bLittle);
    if (nIfd > out.size() || out.size() - nIfd < 2)
        return;
    uint32_t nEntries = Get16(out.data() + nIfd, bLittle);
    for (uint32_t i = 0; i < nEntries && nIfd + 2 + 12 * (i + 1) <= out.size(); i++)
    {
        size_t nAt = nIfd + 2 + 12 * (size_t)i;
        uint32_t nTag = Get16(out.data() + nAt, bLittle);
        for (const EXIFENTRY &e : tree.dirs[0])
            if (e.nChild >= 0 && e.nTag == nTag)
            {
                uint32_t nDir = EmitExifDir(tree, e.nChild, 0, &out);
                Put32(out.data() + nAt + 8, nDir, bLittle);
            }
    }
}

} // namespace

// WriteTiff: see iocodec.h.
bool
WriteTiff(IOSINK *pSink, const IOWRITEJOB &job)
{
    const DIBSHAPE &shape = job.shape;
    std::vector<BYTE> out;
    TIFFSTREAM stream;
    EXIFTREE exif;
    bool bExif = job.pMeta && !job.pMeta->exif.empty() && ExifTreeOfBlock(job.pMeta->exif, &exif);
    if (job.pMeta && !job.pMeta->exif.empty() && !bExif)
        pSink->notices.push_back("the EXIF block cannot be read: it is not written");
    stream.pOut = &out;
    InstallHandlers(&stream);
    // The file takes the byte order of the EXIF block, whose directories are copied into it.
    TIFF *tif =
        TIFFClientOpen("file", bExif && !exif.bLittle ? "wb" : "wl", (thandle_t)&stream, StreamRead,
                       StreamWrite, StreamSeek, StreamClose, StreamSize, StreamMap, StreamUnmap);
    if (!tif)
    {
        t_pStream = nullptr;
        return SinkFail(pSink, LUMO_ERR_MEMORY, "libtiff could not start: " + stream.sError);
    }
    bool bOk = false;
    bool bGrey = IsGreyDib(job.pDib, shape);
    bool bPalette = shape.nBitCount <= 8 && !bGrey && !job.pAlpha;
    bool bAlpha = job.pAlpha != nullptr;
    // Grey with alpha is written as RGBA: OpenCV, for one, reads no grey and alpha TIFF.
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
        SetResolution(tif, bi.biXPelsPerMeter, bi.biYPelsPerMeter);
    if (job.pMeta)
        SetMetadataTags(tif, *job.pMeta, bExif ? &exif : nullptr, pSink);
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
    if (bOk && bExif)
        LinkExifDirs(exif, &out);
    if (bOk)
        bOk = SinkWrite(pSink, out.data(), out.size());
    return bOk;
}
