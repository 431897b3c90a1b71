// Colour-table count and grey test on a locked packed DIB.

#include "lumobase.h"
#include "../rules/dibrules.h"

extern "C"
{

    // DibNumColors: biClrUsed when set, else the full table of a 1-, 4- or 8-bit image; 0 for
    // deeper images without biClrUsed. The table starts at byte 40.
    LUMOBASE_API int32_t LUMOBASE_CALL DibNumColors(const void *pDib)
    {
        return DibTableEntries((const BITMAPINFOHEADER *)pDib);
    }

    // IsGrayImage: nonzero exactly when the image has 4 or 8 bits per pixel and each of its
    // DibNumColors table entries has equal red, green and blue.
    LUMOBASE_API int32_t LUMOBASE_CALL IsGrayImage(const void *pDib)
    {
        const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)pDib;
        if (pbi->biBitCount != 4 && pbi->biBitCount != 8)
            return 0;
        int32_t nColors = DibNumColors(pDib);
        const RGBQUAD *pTable = (const RGBQUAD *)((const BYTE *)pDib + sizeof(BITMAPINFOHEADER));
        for (int32_t i = 0; i < nColors; i++)
        {
            if (pTable[i].rgbRed != pTable[i].rgbGreen || pTable[i].rgbGreen != pTable[i].rgbBlue)
                return 0;
        }
        return 1;
    }

} // extern "C"
