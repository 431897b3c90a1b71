// LumoImageInfo and LumoImageInfo2: size, kind and row geometry of an image.

#include "dib.h"
#include "lasterror.h"

namespace
{

// The kind of each depth (LUMO_TYPE_), colour and grey where the colour table decides.
struct DEPTHTYPE
{
    int32_t nBitCount, nColor, nGray;
};
const DEPTHTYPE g_aDepthTypes[] = {
    {1, LUMO_TYPE_MONO, LUMO_TYPE_MONO},
    {4, LUMO_TYPE_COLOR16, LUMO_TYPE_GRAY16},
    {8, LUMO_TYPE_COLOR256, LUMO_TYPE_GRAY256},
    {16, LUMO_TYPE_HIGHCOLOR, LUMO_TYPE_HIGHCOLOR},
    {24, LUMO_TYPE_FULLCOLOR, LUMO_TYPE_FULLCOLOR},
    {32, LUMO_TYPE_TRUECOLOR, LUMO_TYPE_TRUECOLOR},
};

// TypeOf: the LUMO_TYPE_ of the image at pBlock, of a depth of the data model (4 and 8 bits: grey
// when IsGrayImage says so).
int32_t
TypeOf(const BYTE *pBlock, int32_t nBitCount)
{
    for (const DEPTHTYPE &t : g_aDepthTypes)
        if (t.nBitCount == nBitCount)
            return t.nColor != t.nGray && IsGrayImage(pBlock) ? t.nGray : t.nColor;
    return -1;
}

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
    const BYTE *pBlock = LockCallerBlock(hDib);
    if (!pBlock)
        return 0;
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
    pInfo->nType = TypeOf(pBlock, pbi->biBitCount);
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
