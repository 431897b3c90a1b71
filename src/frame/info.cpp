// LumoImageInfo and LumoImageInfo2: size, kind and row geometry of an image.

#include "dib.h"
#include "lasterror.h"

namespace
{

// ReadImageInfo: fills *pInfo from hDib's header; returns 1, or 0 (nothing written) for a handle
// of 0, one that cannot be locked, a block too short for its header (or, at 4 and 8 bits, for the
// colour table that the grey test reads), or a header whose figures a host could not use: a
// width or height below 1, a depth other than 1, 4, 8, 16, 24 and 32, or a stride or image size
// past the 32-bit range (the reason recorded as the last error). The rows need not be in the
// block.
int32_t
ReadImageInfo(HGLOBAL hDib, LumoImageInfoRec *pInfo)
{
    RecordSuccess();
    if (!hDib)
    {
        RecordError(LUMO_ERR_HANDLE, "the handle is 0");
        return 0;
    }
    const BYTE *pBlock = (const BYTE *)GlobalLock(hDib);
    if (!pBlock)
    {
        if (GlobalSize(hDib) == 0)
            RecordError(LUMO_ERR_HANDLE, "the handle is not a live memory block (freed, or never "
                                         "allocated)");
        else
            RecordError(LUMO_ERR_LOCK, "the image's block could not be locked");
        return 0;
    }
    int32_t nResult = 0;
    int64_t nStride = 0;
    const char *pszRule = nullptr;
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)pBlock;
    SIZE_T nBlockBytes = GlobalSize(hDib);
    if (nBlockBytes < (SIZE_T)DIB_HEADER_BYTES)
    {
        pszRule = "the block is shorter than a 40-byte header";
        goto cleanup;
    }
    if ((pbi->biBitCount == 4 || pbi->biBitCount == 8) &&
        DIB_HEADER_BYTES + 4 * (int64_t)DibTableEntries(pbi) > (int64_t)nBlockBytes)
    {
        pszRule = "the block is shorter than its colour table";
        goto cleanup;
    }
    if (pbi->biWidth < 1 || pbi->biHeight < 1)
    {
        pszRule = "biWidth or biHeight is below 1";
        goto cleanup;
    }
    if (!IsDibDepth(pbi->biBitCount))
    {
        pszRule = "biBitCount is not 1, 4, 8, 16, 24 or 32";
        goto cleanup;
    }
    nStride = DibStride64(pbi->biBitCount, pbi->biWidth);
    if (nStride > INT32_MAX || pbi->biHeight > INT32_MAX / nStride)
    {
        pszRule = "the image's size is past the 32-bit range";
        goto cleanup;
    }

    pInfo->nWidth = pbi->biWidth;
    pInfo->nHeight = pbi->biHeight;
    switch (pbi->biBitCount)
    {
    case 1:
        pInfo->nType = LUMO_TYPE_MONO;
        break;
    case 24:
        pInfo->nType = LUMO_TYPE_FULLCOLOR;
        break;
    case 16:
        pInfo->nType = LUMO_TYPE_HIGHCOLOR;
        break;
    case 32:
        pInfo->nType = LUMO_TYPE_TRUECOLOR;
        break;
    case 4:
        pInfo->nType = IsGrayImage(pBlock) ? LUMO_TYPE_GRAY16 : LUMO_TYPE_COLOR16;
        break;
    case 8:
        pInfo->nType = IsGrayImage(pBlock) ? LUMO_TYPE_GRAY256 : LUMO_TYPE_COLOR256;
        break;
    default:
        break;
    }
    pInfo->nLineBytes = (int32_t)nStride;
    pInfo->nImageSize = (int32_t)(nStride * pbi->biHeight);
    nResult = 1;

cleanup:
    GlobalUnlock(hDib);
    if (pszRule)
        RecordErrorF(LUMO_ERR_IMAGE, "the header cannot be answered for: %s", pszRule);
    return nResult;
}

} // namespace

// LumoImageInfo: fills *pInfo with the image's width, height, type, stride and size; 1 or 0.
int32_t LUMOFX_CALL
LumoImageInfo(HGLOBAL hDib, LumoImageInfoRec *pInfo)
{
    return ReadImageInfo(hDib, pInfo);
}

// LumoImageInfo2: the same five values through five addresses; 1 or 0 (nothing written).
int32_t LUMOFX_CALL
LumoImageInfo2(HGLOBAL hDib, int32_t *pWidth, int32_t *pHeight, int32_t *pType, int32_t *pLineBytes,
               int32_t *pImageSize)
{
    LumoImageInfoRec info;
    info.nType = *pType;
    if (!ReadImageInfo(hDib, &info))
        return 0;
    *pWidth = info.nWidth;
    *pHeight = info.nHeight;
    *pType = info.nType;
    *pLineBytes = info.nLineBytes;
    *pImageSize = info.nImageSize;
    return 1;
}
