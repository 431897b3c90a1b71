/*
 * LumoBase.dll loaded, used, unloaded and loaded again at run time: its progress window class goes
 * with the library, so that the next load registers its own and the window works again. With a
 * second argument, LumoFx.dll the same way after work split over four threads.
 * Prints "N passed, N failed".
 */
#include "wintest.h"

/* UseOnce: loads the library, opens, feeds and closes its window; returns the module handle it
 * had, after unloading it. */
static HMODULE
UseOnce(const char *pszDll)
{
    HMODULE hLib = LoadLibraryA(pszDll);
    WNDCLASSEXA wc;
    OPENPROC pfnOpen;
    PROCESSPROC pfnProcess;
    CLOSEPROC pfnClose;
    Check(hLib != NULL, "LumoBase.dll loads");
    if (!hLib)
        return NULL;
    pfnOpen = (OPENPROC)(void *)GetProcAddress(hLib, "PercentDlgOpen");
    pfnProcess = (PROCESSPROC)(void *)GetProcAddress(hLib, "PercentDlgProcess");
    pfnClose = (CLOSEPROC)(void *)GetProcAddress(hLib, "PercentDlgClose");
    Check(pfnOpen && pfnProcess && pfnClose, "the dialog functions are exported");
    if (pfnOpen && pfnProcess && pfnClose)
    {
        Check(pfnOpen(0, 0) != 0, "the window opens");
        Check(FindWindowA("LumoBaseProgress", NULL) != NULL, "the window exists");
        Check(pfnProcess(50) == 1, "a report goes on");
        pfnClose();
        Check(FindWindowA("LumoBaseProgress", NULL) == NULL, "the window is gone");
    }
    wc.cbSize = sizeof(wc);
    Check(GetClassInfoExA(hLib, "LumoBaseProgress", &wc) != 0, "the class is registered");
    FreeLibrary(hLib);
    Check(GetModuleHandleA("LumoBase.dll") == NULL, "the library is unloaded");
    wc.cbSize = sizeof(wc);
    Check(GetClassInfoExA(hLib, "LumoBaseProgress", &wc) == 0, "the class goes with the library");
    return hLib;
}

/* FxOnce: LumoFx.dll after threaded work: its workers hold the module until they have been idle
 * for a while, then leave, and the library unloads; loaded again it works again. Loads LumoFx.dll
 * from its full path (LumoBase.dll beside it), negates a 24-bit image large enough to be split over
 * four threads twice (the image comes back as it was), unloads it and waits for the module to go.
 */
static void
FxOnce(const char *pszDll)
{
    char szFull[MAX_PATH];
    HMODULE hLib;
    SETTHREADSPROC pfnSetThreads;
    REVERSEPROC pfnReverse;
    const int32_t nWidth = 800, nHeight = 600, nStride = 2400;
    SIZE_T nBytes = 40 + (SIZE_T)nStride * nHeight;
    HGLOBAL h;
    BYTE *p;
    int i, nWaits, bSame = 1;
    if (!FullPath(pszDll, szFull))
    {
        Check(0, "the full path of LumoFx.dll");
        return;
    }
    hLib = LoadLibraryExA(szFull, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    Check(hLib != NULL, "LumoFx.dll loads");
    if (!hLib)
        return;
    pfnSetThreads = (SETTHREADSPROC)(void *)GetProcAddress(hLib, "LumoFxSetThreads");
    pfnReverse = (REVERSEPROC)(void *)GetProcAddress(hLib, "LumoColorReverse");
    Check(pfnSetThreads && pfnReverse, "LumoFxSetThreads and LumoColorReverse are exported");
    h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    p = h ? (BYTE *)GlobalLock(h) : NULL;
    if (pfnSetThreads && pfnReverse && p)
    {
        BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)p;
        SetDib24Header(pbi, nWidth, nHeight);
        for (i = 40; i < (int)nBytes; i++)
            p[i] = (BYTE)(i * 7);
        GlobalUnlock(h);
        Check(pfnSetThreads(4) == 1, "four threads");
        Check(pfnReverse(h, 0, 0) == 1, "the negative is made on four threads");
        p = (BYTE *)GlobalLock(h);
        for (i = 0; p && i < nWidth * 3; i++)
            bSame = bSame && p[40 + i] == (BYTE) ~(BYTE)((40 + i) * 7);
        GlobalUnlock(h);
        Check(bSame, "the first row is negated");
        Check(pfnReverse(h, 0, 0) == 1, "and negated back");
        p = (BYTE *)GlobalLock(h);
        for (i = 40; p && i < (int)nBytes; i++)
            if ((i - 40) % nStride < nWidth * 3)
                bSame = bSame && p[i] == (BYTE)(i * 7);
        GlobalUnlock(h);
        Check(bSame, "the image is as it was");
    }
    if (h)
        GlobalFree(h);
    FreeLibrary(hLib);
    /* The workers leave after two idle seconds; the module goes with the last one. */
    for (nWaits = 0; nWaits < 100 && GetModuleHandleA("LumoFx.dll") != NULL; nWaits++)
        Sleep(100);
    Check(GetModuleHandleA("LumoFx.dll") == NULL, "LumoFx.dll unloads once its workers have left");
}

int
main(int argc, char **argv)
{
    const char *pszDll = argc > 1 ? argv[1] : "LumoBase.dll";
    UseOnce(pszDll);
    UseOnce(pszDll);
    if (argc > 2)
    {
        FxOnce(argv[2]);
        FxOnce(argv[2]);
    }
    printf("LumoBase reload: %d passed, %d failed\n", g_nPassed, g_nFailed);
    return g_nFailed == 0 ? 0 : 1;
}
