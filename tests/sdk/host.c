/* A program outside the project: builds a 24-bit image, turns it, inverts it, frees it. */
#include "lumofx.h"

#include <stdio.h>
#include <string.h>

int
main(void)
{
    LumoImageInfoRec info;
    BITMAPINFOHEADER bih;
    HGLOBAL hDib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(bih) + 3 * 12);
    BYTE *pDib = (BYTE *)GlobalLock(hDib);
    int ok;

    memset(&bih, 0, sizeof(bih));
    bih.biSize = sizeof(bih);
    bih.biWidth = 4;
    bih.biHeight = 3;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    memcpy(pDib, &bih, sizeof(bih));
    pDib[sizeof(bih)] = 10; /* blue of the bottom-left pixel */
    GlobalUnlock(hDib);

    hDib = LumoRotation(hDib, 0, 0, ROTATE_90_CW);
    ok = LumoColorReverse(hDib, 0, 0) && LumoImageInfo(hDib, &info) && info.nWidth == 3 &&
         info.nHeight == 4 && info.nType == LUMO_TYPE_FULLCOLOR && info.nLineBytes == 12;
    pDib = (BYTE *)GlobalLock(hDib);
    /* Turned clockwise, the bottom-left pixel goes to the top-left: the last row's first. */
    ok = ok && pDib[sizeof(bih) + 3 * 12] == 245 && pDib[sizeof(bih)] == 255;
    GlobalUnlock(hDib);
    GlobalFree(hDib);
    if (!ok || LumoGlobalLiveBlocks() != 0)
    {
        fprintf(stderr, "host: unexpected result\n");
        return 1;
    }
    printf("host: 4 x 3 turned to %d x %d and inverted\n", info.nWidth, info.nHeight);
    return 0;
}
