/*
 * wintest.h: what the Windows test and bench programs share that load LumoBase.dll and
 * LumoFx.dll at run time: the progress hooks record and the types of the exports they call, the
 * pass/fail tally and the full path that LoadLibraryExA wants.
 */
#ifndef WINTEST_H
#define WINTEST_H

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

/* The layout of LUMOPROGRESSHOOKS, for a program that does not link the libraries. */
typedef struct HOOKS
{
    int32_t(WINAPI *pfnOpen)(void *, INT_PTR, INT_PTR);
    int32_t(WINAPI *pfnProcess)(void *, int32_t);
    void(WINAPI *pfnClose)(void *);
    void *pContext;
} HOOKS;

typedef int32_t(WINAPI *OPENPROC)(INT_PTR, INT_PTR);
typedef int32_t(WINAPI *PROCESSPROC)(int32_t);
typedef void(WINAPI *CLOSEPROC)(void);
typedef int32_t(WINAPI *SETTHREADSPROC)(int32_t);
typedef int32_t(WINAPI *REVERSEPROC)(HGLOBAL, INT_PTR, INT_PTR);

static int g_nPassed, g_nFailed;

/* Check: counts a passed or failed step; a failed one is printed as "FAIL pszWhat". */
static inline void
Check(int bOk, const char *pszWhat)
{
    if (bOk)
        g_nPassed++;
    else
    {
        g_nFailed++;
        printf("FAIL %s\n", pszWhat);
    }
}

/* FullPath: pszPath as a full Windows path in szFull (MAX_PATH characters); 0 when it does not
 * fit. */
static inline int
FullPath(const char *pszPath, char *szFull)
{
    DWORD nFull = GetFullPathNameA(pszPath, MAX_PATH, szFull, NULL);
    int i;
    if (nFull == 0 || nFull >= MAX_PATH)
        return 0;
    for (i = 0; szFull[i]; i++)
        if (szFull[i] == '/')
            szFull[i] = '\\';
    return 1;
}

/* SetDib24Header: fills *pbi (zeroed before) as the header of an uncompressed nWidth x nHeight
 * 24-bit DIB. */
static inline void
SetDib24Header(BITMAPINFOHEADER *pbi, int32_t nWidth, int32_t nHeight)
{
    pbi->biSize = 40;
    pbi->biWidth = nWidth;
    pbi->biHeight = nHeight;
    pbi->biPlanes = 1;
    pbi->biBitCount = 24;
}

#endif /* WINTEST_H */
