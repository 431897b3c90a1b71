// The conversion of a read image to sRGB through LittleCMS: pixels described by an RGB profile
// (24-bit rows, or the colour table of a palette image) or a grey profile (8-bit grey rows, their
// levels through a grey profile with sRGB's tone curve) become sRGB, and the image then carries
// the sRGB profile. Relative colorimetric intent.

#include "iocodec.h"

#include <lcms2.h>

#include <string.h>

namespace
{

// Per-thread message of LittleCMS's last error, for the refusal's reason.
thread_local std::string t_sCmsError;

void
OnCmsError(cmsContext, cmsUInt32Number, const char *pszText)
{
    t_sCmsError = pszText ? pszText : "";
}

// CMSHANDLES: what one conversion holds, closed by its destructor.
struct CMSHANDLES
{
    cmsContext context = nullptr;
    cmsHPROFILE hIn = nullptr, hOut = nullptr;
    cmsHTRANSFORM hTransform = nullptr;
    cmsToneCurve *pCurve = nullptr;
    ~CMSHANDLES()
    {
        if (hTransform)
            cmsDeleteTransform(hTransform);
        if (hIn)
            cmsCloseProfile(hIn);
        if (hOut)
            cmsCloseProfile(hOut);
        if (pCurve)
            cmsFreeToneCurve(pCurve);
        if (context)
            cmsDeleteContext(context);
    }
};

// SrgbGreyProfile: a grey profile with sRGB's tone curve and white point.
cmsHPROFILE
SrgbGreyProfile(CMSHANDLES *pCms)
{
    // IEC 61966-2-1: Y = ((X + 0.055) / 1.055)^2.4 above 0.04045, X / 12.92 below.
    const cmsFloat64Number aParams[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    pCms->pCurve = cmsBuildParametricToneCurve(pCms->context, 4, aParams);
    if (!pCms->pCurve)
        return nullptr;
    return cmsCreateGrayProfileTHR(pCms->context, cmsD50_xyY(), pCms->pCurve);
}

// ProfileBytes: the bytes of profile h into *pBytes; false when they cannot be made.
bool
ProfileBytes(cmsHPROFILE h, std::vector<BYTE> *pBytes)
{
    cmsUInt32Number n = 0;
    if (!cmsSaveProfileToMem(h, nullptr, &n) || n == 0)
        return false;
    pBytes->resize(n);
    return cmsSaveProfileToMem(h, pBytes->data(), &n) != 0;
}

} // namespace

// ConvertToSrgb: see iocodec.h.
bool
ConvertToSrgb(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    IOMETADATA &meta = pResult->meta;
    if (!(pSource->options.fFlags & LUMOIO_KEEP_METADATA))
    {
        meta.exif.clear();
        meta.xmp.clear();
        meta.texts.clear();
        meta.colour = LUMOIOCOLOURINFO{};
    }
    if (meta.icc.empty() || !pResult->hDib)
        return true;
    CMSHANDLES cms;
    t_sCmsError.clear();
    cms.context = cmsCreateContext(nullptr, nullptr);
    if (!cms.context)
        return SourceFail(pSource, LUMO_ERR_MEMORY, "LittleCMS could not start");
    cmsSetLogErrorHandlerTHR(cms.context, OnCmsError);
    cms.hIn =
        cmsOpenProfileFromMemTHR(cms.context, meta.icc.data(), (cmsUInt32Number)meta.icc.size());
    if (!cms.hIn)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its ICC profile cannot be read" +
                              (t_sCmsError.empty() ? std::string() : ": " + t_sCmsError));
    BYTE *p = (BYTE *)GlobalLock(pResult->hDib);
    if (!p)
        return SourceFail(pSource, LUMO_ERR_LOCK, "its image block could not be locked");
    DIBSHAPE shape;
    std::string sError;
    bool bOk = DescribeDibBytes(p, GlobalSize(pResult->hDib), &shape, &sError);
    cmsColorSpaceSignature nSpace = cmsGetColorSpace(cms.hIn);
    bool bGreyRows = false;
    if (bOk && shape.nBitCount == 8)
    {
        const RGBQUAD *pTable = (const RGBQUAD *)(p + shape.nTableOffset);
        bGreyRows = shape.nColors == 256;
        for (int32_t i = 0; bGreyRows && i < 256; i++)
            bGreyRows = pTable[i].rgbRed == i && pTable[i].rgbGreen == i && pTable[i].rgbBlue == i;
    }
    std::string sWhy;
    if (!bOk)
        sWhy = "its image is not a packed DIB: " + sError;
    else if (nSpace == cmsSigGrayData && !bGreyRows)
        sWhy = "its ICC profile describes grey levels, and its pixels are not grey";
    else if (nSpace == cmsSigRgbData && shape.nBitCount != 24 && shape.nBitCount > 8)
        sWhy = "its pixels are not 24-bit or palette colours";
    else if (nSpace != cmsSigRgbData && nSpace != cmsSigGrayData)
        sWhy = "its ICC profile describes neither RGB nor grey colours";
    if (sWhy.empty())
    {
        bool bGrey = nSpace == cmsSigGrayData;
        cms.hOut = bGrey ? SrgbGreyProfile(&cms) : cmsCreate_sRGBProfileTHR(cms.context);
        if (cms.hOut)
            cms.hTransform = cmsCreateTransformTHR(
                cms.context, cms.hIn, bGrey ? TYPE_GRAY_8 : TYPE_BGR_8, cms.hOut,
                bGrey ? TYPE_GRAY_8 : TYPE_BGR_8, INTENT_RELATIVE_COLORIMETRIC, 0);
        if (!cms.hTransform)
            sWhy = "its ICC profile cannot be used" +
                   (t_sCmsError.empty() ? std::string() : ": " + t_sCmsError);
    }
    if (sWhy.empty())
    {
        if (shape.nBitCount <= 8 && !bGreyRows)
        {
            // A palette image: its table's blue, green and red, four bytes an entry.
            RGBQUAD *pTable = (RGBQUAD *)(p + shape.nTableOffset);
            for (int32_t i = 0; i < shape.nColors; i++)
            {
                BYTE aIn[3] = {pTable[i].rgbBlue, pTable[i].rgbGreen, pTable[i].rgbRed}, aOut[3];
                cmsDoTransform(cms.hTransform, aIn, aOut, 1);
                pTable[i].rgbBlue = aOut[0];
                pTable[i].rgbGreen = aOut[1];
                pTable[i].rgbRed = aOut[2];
            }
        }
        else
            for (int32_t y = 0; y < shape.nHeight; y++)
            {
                BYTE *pRow = p + shape.nBitsOffset + (int64_t)y * shape.nStride;
                cmsDoTransform(cms.hTransform, pRow, pRow, (cmsUInt32Number)shape.nWidth);
            }
    }
    GlobalUnlock(pResult->hDib);
    if (!sWhy.empty())
        return SourceFail(pSource, LUMO_ERR_IMAGE, sWhy);
    // The image now carries the profile it was turned into: sRGB, or for grey rows the grey
    // profile of sRGB's curve.
    if (!ProfileBytes(cms.hOut, &meta.icc))
        meta.icc.clear();
    meta.colour = LUMOIOCOLOURINFO{};
    return true;
}
