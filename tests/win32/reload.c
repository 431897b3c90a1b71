/*
 * LumoBase.dll loaded, used, unloaded and loaded again at run time: its progress window class goes
 * with the library, so that the next load registers its own and the window works again.
 * Prints "N passed, N failed".
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

typedef int32_t(WINAPI *OPENPROC)(int32_t, int32_t);
typedef int32_t(WINAPI *PROCESSPROC)(int32_t);
typedef void(WINAPI *CLOSEPROC)(void);

static int g_nPassed, g_nFailed;

static void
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

int
main(int argc, char **argv)
{
    const char *pszDll = argc > 1 ? argv[1] : "LumoBase.dll";
    UseOnce(pszDll);
    UseOnce(pszDll);
    printf("LumoBase reload: %d passed, %d failed\n", g_nPassed, g_nFailed);
    return g_nFailed == 0 ? 0 : 1;
}
