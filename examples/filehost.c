/* filehost [-a] IN OUT: reads IN, paints its top-left pixel red through the locked block, turns
   it a quarter turn clockwise and writes OUT in the format OUT's name says, with what IN carries
   (ICC profile, EXIF, XMP, text). -a keeps IN's transparency as an alpha plane (turned with the
   image and written where OUT's format holds one); without it transparency is flattened onto
   mid grey. Progress and the file library's notes go to standard error. Exit status 0, or the
   library's error code. Build: cc filehost.c $(pkg-config --cflags --libs lumoio) */
#include "lumoio.h"

#include <stdio.h>
#include <string.h>

/* Progress: called by reading and writing with 0 ... 100, band by band (each quarter shown); an
   answer of 0 would cancel. */
static int32_t
Progress(void *pContext, int32_t nPercent)
{
    if (nPercent % 25 == 0)
        fprintf(stderr, "%s: %d%%\n", (const char *)pContext, (int)nPercent);
    return 1;
}

/* Notice: a harmless fault of a file, or what a format could not hold. */
static void
Notice(void *pContext, const char *pszNotice)
{
    fprintf(stderr, "%s: note: %s\n", (const char *)pContext, pszNotice);
}

/* PaintTopLeftRed: sets the top-left pixel of a 24-bit image to red; 1, or 0 when the block is
   not 24-bit or cannot be locked. */
static int
PaintTopLeftRed(HGLOBAL hDib)
{
    LumoImageInfoRec info;
    if (!LumoImageInfo(hDib, &info) || info.nType != LUMO_TYPE_FULLCOLOR)
        return 0;
    BYTE *pBlock = (BYTE *)GlobalLock(hDib);
    if (!pBlock)
        return 0;
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)pBlock;
    /* The rows follow the header (and, at 1, 4, 8 bits, the colour table; at 16 and 32 bits with
       BI_BITFIELDS, three masks), bottom-up: the top row is the last. A pixel is blue, green,
       red. */
    BYTE *pBits = pBlock + pbi->biSize;
    BYTE *pTopRow = pBits + (size_t)(info.nHeight - 1) * (size_t)info.nLineBytes;
    pTopRow[0] = 0;   /* blue */
    pTopRow[1] = 0;   /* green */
    pTopRow[2] = 255; /* red */
    GlobalUnlock(hDib);
    return 1;
}

int
main(int argc, char **argv)
{
    int bKeepAlpha = argc == 4 && strcmp(argv[1], "-a") == 0;
    const char *pszIn = argv[argc - 2], *pszOut = argv[argc - 1];
    if (argc != 3 + bKeepAlpha)
    {
        fprintf(stderr, "usage: filehost [-a] IN OUT\n");
        return 2;
    }

    LUMOIOOPTIONS reading = {0};
    /* 16- and 32-bit files become 24-bit, a JPEG is turned as its EXIF orientation says, and what
       the file carries besides its pixels is kept in the record. */
    reading.fFlags = LUMO_NORMALIZE_TO24 | LUMOIO_AUTO_ORIENT | LUMOIO_KEEP_METADATA;
    if (bKeepAlpha)
        reading.fFlags |= LUMOIO_KEEP_ALPHA;
    reading.nMaxPixels = 100000000; /* refuse larger images from their header (0: 2^28) */
    reading.bBackground = 1;        /* flattened transparency goes onto this colour (0: white) */
    reading.nRed = reading.nGreen = reading.nBlue = 128;
    reading.pfnProgress = Progress;
    reading.pfnNotice = Notice;
    reading.pContext = (void *)pszIn;

    LUMOIOIMAGE image;
    int nExit = 1;             /* the exit status: 0 once OUT is written */
    const char *pszAt = pszIn; /* the file a failure is about */
    if (!LumoIoReadFile(pszIn, &reading, &image))
        goto done; /* image is zeroed: nothing to free */
    fprintf(stderr, "%s: %s, %d bits per sample, ICC %zu bytes, EXIF %zu bytes, %d texts\n", pszIn,
            image.szFormat, (int)image.nFileBits, image.nIccBytes, image.nExifBytes,
            (int)image.nTexts);

    /* Pixels: a 24-bit copy to paint on (a replacing export: the handle it returns is the image
       now, the old one has been freed; on failure the old one is returned, still ours). */
    LumoImageInfoRec info;
    if (LumoImageInfo(image.hDib, &info) && info.nType != LUMO_TYPE_FULLCOLOR)
    {
        HGLOBAL h24 = LumoConvertColor(image.hDib, 24, 0, 0, 0, 0);
        if (h24 == image.hDib)
            goto done;
        image.hDib = h24;
    }
    if (!PaintTopLeftRed(image.hDib))
        goto done;
    HGLOBAL hTurned = LumoRotation(image.hDib, 0, 0, ROTATE_90_CW);
    if (hTurned == image.hDib)
        goto done;
    image.hDib = hTurned;
    if (image.hAlpha)
    {
        HGLOBAL hAlpha = LumoRotation(image.hAlpha, 0, 0, ROTATE_90_CW);
        if (hAlpha == image.hAlpha)
            goto done;
        image.hAlpha = hAlpha;
    }

    LUMOIOOPTIONS writing = {0};
    writing.nQuality = 85;       /* JPEG, lossy WebP: 1-100 (0: the format's default) */
    writing.bSetCompression = 1; /* PNG: zlib level 9 instead of 6 */
    writing.nCompression = 9;
    writing.pfnProgress = Progress;
    writing.pfnNotice = Notice;
    writing.pContext = (void *)pszOut;
    pszAt = pszOut;
    if (!LumoIoWriteFile(&image, pszOut, NULL, &writing)) /* the format from OUT's extension */
        goto done;
    nExit = 0;

done:
    if (nExit)
    {
        char szWhy[256] = "";
        int32_t nCode = LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
        fprintf(stderr, "filehost: %s: %s\n", pszAt, szWhy[0] ? szWhy : "the image is not 24-bit");
        nExit = nCode != LUMO_ERR_NONE ? (int)nCode : 1;
    }
    LumoIoFreeImage(&image); /* the blocks and bytes it still holds */
    return nExit;
}
