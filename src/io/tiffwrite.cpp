// TIFF files written from packed DIBs through libtiff: palette TIFF at 1, 4 and 8 bits, grey for
// an 8-bit image with the grey ramp, RGB (with an alpha sample when an alpha plane comes with it)
// otherwise; LZW with the horizontal predictor; the density, the ICC profile, the XMP packet, the
// chromaticities, the text entries that have a tag and the EXIF block's directories (the file then
// takes the block's byte order). libtiff writes its directory after the pixels and goes back to
// link it, so the file is made in memory and then written to the sink.
//
// Index:
//   IsTiffDate, SetResolution, SetMetadataTags   what the record carries, as tags
//   WriteTiff

#include "iocodec.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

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
        const TIFFTEXTTAG *pTag = nullptr;
        for (const TIFFTEXTTAG &tag : g_aTiffTextTags)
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
    for (const EXIFNODE &e : pExif->dirs[0])
    {
        bool bText = false;
        for (const TIFFTEXTTAG &tag : g_aTiffTextTags)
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
            uint32_t v = GetU16(e.value.data(), pExif->bLittle);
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
    // The file takes the byte order of the EXIF block, whose directories are copied into it.
    TIFF *tif = OpenTiffStream(&stream, bExif && !exif.bLittle ? "wb" : "wl");
    if (!tif)
        return SinkFail(pSink, LUMO_ERR_MEMORY, "libtiff could not start: " + stream.sError);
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
            const BYTE *pA = bAlpha ? AlphaRowOf(job, y) : nullptr;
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
    CloseTiffStream(tif);
    if (bOk && bExif)
        LinkExifDirs(exif, &out);
    if (bOk)
        bOk = SinkWrite(pSink, out.data(), out.size());
    return bOk;
}
