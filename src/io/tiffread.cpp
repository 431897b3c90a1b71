// TIFF files read into packed DIBs through libtiff, once it has opened them (tiffcodec.cpp).
//
// The first page is read (a notice when there are more): palette images of 1, 2, 4 and 8 bits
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
// Index:
//   SetDensity, KeepMetadataOf          the resolution; the profile, XMP, text tags and EXIF
//   TIFFKIND, TIFFPLAN, TIFFROWS        how the samples become rows, and where the rows go
//   UnitsOfSamples, Unweigh             samples of any depth as 16-bit units; associated alpha
//   PutColour, PutUnits, PutRgb8, PutWiden2   units and bytes into a DIB row
//   TIFFTILES, ReadTileLayout           a tiled image's tiles
//   ReadPlane, InGroups, ReadPlaneGroups   a plane, or the planes together, strip or tile at a time
//   ReadSamples, ReadThroughRgba        the pixels of a plan
//   PlanOf, ReadTiffPage                the plan from the tags; the page

#include "iocodec.h"

#include <tiffio.h>

#include <cstring>
#include <new>

namespace
{

// A strip or tile buffer may always be this large, whatever the image's size.
const int64_t TIFF_MAX_BUFFER_BYTES = (int64_t)16 << 20;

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
    for (const TIFFTEXTTAG &tag : g_aTiffTextTags)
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

// What ReadTiffPage makes of a directory: the samples, and where they go.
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
                                          ": " + PlainTiffReason(pStream));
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
                                  std::to_string(plan.h) + ": " + PlainTiffReason(pStream));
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
                                              ": " + PlainTiffReason(pStream));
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
                                      std::to_string(plan.h) + ": " + PlainTiffReason(pStream));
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
                                 PlainTiffReason(pStream));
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

} // namespace

// ReadTiffPage: see iocodec.h.
bool
ReadTiffPage(TIFF *tif, IOSOURCE *pSource, TIFFSTREAM *pStream, IOREADRESULT *pResult)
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
