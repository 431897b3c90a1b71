/*
 * win32host: a small 32-bit Windows host of LumoFx.dll.
 *
 *   win32host INPUT.bmp OUTPUT.bmp [PATH\LumoFx.dll]
 *
 * Loads LumoFx.dll at run time, finds each of its exports both by name and by ordinal (they
 * must be the same function; the list is the library's, src/api/operations.inc), reads INPUT.bmp
 * into a movable global block (a BMP file is a 14-byte file header followed by exactly the packed
 * DIB the library takes), converts it to 24 bits unless it has them, turns it 90 degrees clockwise,
 * writes OUTPUT.bmp and prints what it did. Exit status 0 on success.
 */
#include "lumofx.h"

#include <stdio.h>
#include <string.h>

typedef HGLOBAL(WINAPI *CONVERTCOLORPROC)(HGLOBAL, int32_t, int32_t, int32_t, LUMOPROGARG,
                                          LUMOPROGARG);
typedef HGLOBAL(WINAPI *ROTATIONPROC)(HGLOBAL, LUMOPROGARG, LUMOPROGARG, int32_t);
typedef int32_t(WINAPI *IMAGEINFOPROC)(HGLOBAL, LumoImageInfoRec *);

/* The exports, in the order of their ordinals (1, 2, 3 ...). */
static const char *const g_apszExports[] = {
#define LUMO_OPERATION(nOrdinal, Name, szArgs, RESULT, szCommand, szSynopsis, nArgs, ALPHA, HINT)  \
#Name,
#include "api/operations.inc"
};
#define EXPORT_COUNT ((int)(sizeof(g_apszExports) / sizeof(g_apszExports[0])))
/* Ordinals 1 to 19 are in every LumoFx.dll; those after them in the newer ones. */
#define FIRST_EXPORTS 19

/* ReadBmp: the packed DIB of a BMP file in a new movable block, or 0. */
static HGLOBAL
ReadBmp(const char *pszPath)
{
    FILE *f = fopen(pszPath, "rb");
    HGLOBAL h = 0;
    BYTE *p = NULL;
    long nFile;
    size_t nDib;
    BITMAPFILEHEADER bf;
    if (!f)
        return 0;
    if (fseek(f, 0, SEEK_END) != 0 || (nFile = ftell(f)) < (long)sizeof(bf) + 40 ||
        fseek(f, 0, SEEK_SET) != 0 || fread(&bf, sizeof(bf), 1, f) != 1 || bf.bfType != 0x4D42)
        goto cleanup;
    nDib = (size_t)nFile - sizeof(bf);
    h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nDib);
    if (!h || !(p = (BYTE *)GlobalLock(h)) || fread(p, 1, nDib, f) != nDib)
    {
        if (p)
            GlobalUnlock(h);
        if (h)
            GlobalFree(h);
        h = 0;
        goto cleanup;
    }
    GlobalUnlock(h);
cleanup:
    fclose(f);
    return h;
}

/* WriteBmp: writes the packed DIB in h as a BMP file; nonzero on success. */
static int
WriteBmp(const char *pszPath, HGLOBAL h)
{
    const BYTE *p = (const BYTE *)GlobalLock(h);
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)p;
    size_t nDib = GlobalSize(h);
    BITMAPFILEHEADER bf;
    DWORD nColors;
    FILE *f;
    int bOk = 0;
    if (!p)
        return 0;
    nColors = pbi->biClrUsed ? pbi->biClrUsed : (pbi->biBitCount <= 8 ? 1u << pbi->biBitCount : 0);
    memset(&bf, 0, sizeof(bf));
    bf.bfType = 0x4D42;
    bf.bfSize = (DWORD)(sizeof(bf) + nDib);
    bf.bfOffBits = (DWORD)(sizeof(bf) + pbi->biSize + 4 * nColors);
    f = fopen(pszPath, "wb");
    if (f)
    {
        bOk = fwrite(&bf, sizeof(bf), 1, f) == 1 && fwrite(p, 1, nDib, f) == nDib;
        bOk = fclose(f) == 0 && bOk;
    }
    GlobalUnlock(h);
    return bOk;
}

int
main(int argc, char **argv)
{
    const char *pszDll = argc > 3 ? argv[3] : "LumoFx.dll";
    HMODULE hLib;
    FARPROC apfn[EXPORT_COUNT];
    CONVERTCOLORPROC pfnConvertColor;
    ROTATIONPROC pfnRotation;
    IMAGEINFOPROC pfnImageInfo;
    LumoImageInfoRec info;
    HGLOBAL h, hNew;
    char szFull[MAX_PATH];
    DWORD nFull;
    int i, nStatus = 1;

    if (argc < 3)
    {
        fprintf(stderr, "usage: win32host INPUT.bmp OUTPUT.bmp [LumoFx.dll]\n");
        return 2;
    }
    /* With a path, LumoBase.dll is looked for beside LumoFx.dll first (the altered search
     * path wants a full path with backslashes). */
    nFull = strpbrk(pszDll, "\\/") ? GetFullPathNameA(pszDll, MAX_PATH, szFull, NULL) : 0;
    if (nFull > 0 && nFull < MAX_PATH)
    {
        for (i = 0; szFull[i]; i++)
            if (szFull[i] == '/')
                szFull[i] = '\\';
        hLib = LoadLibraryExA(szFull, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    else
        hLib = LoadLibraryA(pszDll);
    if (!hLib)
    {
        fprintf(stderr, "win32host: cannot load %s (error %lu)\n", pszDll, GetLastError());
        return 1;
    }
    printf("loaded %s\n", pszDll);

    for (i = 0; i < EXPORT_COUNT; i++)
    {
        FARPROC pfnByName = GetProcAddress(hLib, g_apszExports[i]);
        FARPROC pfnByOrdinal = GetProcAddress(hLib, MAKEINTRESOURCEA(i + 1));
        apfn[i] = pfnByName;
        if (i >= FIRST_EXPORTS && !pfnByName && !pfnByOrdinal)
            continue; /* an older LumoFx.dll */
        if (!pfnByName || pfnByName != pfnByOrdinal)
        {
            fprintf(stderr, "win32host: export %s is not at ordinal %d\n", g_apszExports[i], i + 1);
            goto cleanup;
        }
    }
    printf("found all 19 exports by name and by ordinal 1 to 19\n");
    pfnConvertColor = (CONVERTCOLORPROC)(void *)apfn[5];
    pfnImageInfo = (IMAGEINFOPROC)(void *)apfn[12];
    pfnRotation = (ROTATIONPROC)(void *)apfn[16];

    h = ReadBmp(argv[1]);
    if (!h || !pfnImageInfo(h, &info))
    {
        fprintf(stderr, "win32host: %s is not an image the library takes\n", argv[1]);
        if (h)
            GlobalFree(h);
        goto cleanup;
    }
    printf("read %s: %ld x %ld, type %ld\n", argv[1], (long)info.nWidth, (long)info.nHeight,
           (long)info.nType);

    if (info.nType != LUMO_TYPE_FULLCOLOR)
    {
        hNew = pfnConvertColor(h, 24, 0, 0, 0, 0);
        if (hNew == h || !hNew)
        {
            /* A failed conversion gives the caller's image back. */
            fprintf(stderr, "win32host: conversion to 24 bits failed\n");
            if (hNew)
                GlobalFree(hNew);
            goto cleanup;
        }
        h = hNew;
        printf("converted to 24 bits\n");
    }
    hNew = pfnRotation(h, 0, 0, ROTATE_90_CW);
    if (hNew == h)
    {
        fprintf(stderr, "win32host: rotation failed\n");
        GlobalFree(h);
        goto cleanup;
    }
    h = hNew;
    pfnImageInfo(h, &info);
    printf("turned 90 degrees clockwise: %ld x %ld\n", (long)info.nWidth, (long)info.nHeight);
    if (!WriteBmp(argv[2], h))
    {
        fprintf(stderr, "win32host: cannot write %s\n", argv[2]);
        GlobalFree(h);
        goto cleanup;
    }
    printf("wrote %s\n", argv[2]);
    GlobalFree(h);
    nStatus = 0;
cleanup:
    FreeLibrary(hLib);
    return nStatus;
}
