/*
 * LumoBase.dll and LumoFx.dll loaded, used and unloaded many times in a row, as hosts that load
 * the library per document do: the thread-local-storage slots and the process's memory must stay
 * where they were.
 *   loadcycles LumoBase.dll LumoFx.dll [CYCLES]
 * Each cycle uses what keeps per-thread state: LumoBase's progress dialog through this thread's
 * own hooks, LumoFx's last error and an operation on one thread. After the cycles of each
 * library, a few more run work on four threads, whose workers leave on their own before the
 * module goes. Prints the figures and "N passed, N failed".
 */
#include "wintest.h"

#include <stdlib.h>

typedef BOOL(WINAPI *SETTHREADHOOKSPROC)(const HOOKS *);
typedef int32_t(WINAPI *LASTERRORPROC)(char *, int32_t);

static int UseFx(HMODULE hFx, int32_t nThreads);

static int32_t WINAPI
CountReport(void *pContext, int32_t nPercent)
{
    (void)nPercent;
    (*(int32_t *)pContext)++;
    return 1;
}

/* FreeTlsSlot: the lowest TLS index free now (taken and given back at once). */
static DWORD
FreeTlsSlot(void)
{
    DWORD nIndex = TlsAlloc();
    if (nIndex != TLS_OUT_OF_INDEXES)
        TlsFree(nIndex);
    return nIndex;
}

/* CommittedPrivateBytes: the process's committed private memory, from a walk of its address
 * space (heaps, thread stacks, the loader's allocations). */
static SIZE_T
CommittedPrivateBytes(void)
{
    SIZE_T nTotal = 0;
    BYTE *p = NULL;
    MEMORY_BASIC_INFORMATION mbi;
    while (VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi))
    {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE)
            nTotal += mbi.RegionSize;
        p = (BYTE *)mbi.BaseAddress + mbi.RegionSize;
        if (p < (BYTE *)mbi.BaseAddress)
            break;
    }
    return nTotal;
}

/* HeapBusyBytes: bytes in use in every heap of the process. */
static SIZE_T
HeapBusyBytes(void)
{
    HANDLE ahHeaps[64];
    DWORD nHeaps = GetProcessHeaps(64, ahHeaps), i;
    SIZE_T nTotal = 0;
    for (i = 0; i < nHeaps && i < 64; i++)
    {
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = NULL;
        if (!HeapLock(ahHeaps[i]))
            continue;
        while (HeapWalk(ahHeaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                nTotal += entry.cbData;
        HeapUnlock(ahHeaps[i]);
    }
    return nTotal;
}

/* UseBase: LumoBase's dialog through this thread's own hooks, and with them installed (so that no
 * window is shown) LumoFx's work when hFx is given; 1 when every step answered. */
static int
UseBase(HMODULE hBase, HMODULE hFx, int32_t nThreads)
{
    SETTHREADHOOKSPROC pfnHooks =
        (SETTHREADHOOKSPROC)(void *)GetProcAddress(hBase, "LumoBaseSetThreadProgressHooks");
    OPENPROC pfnOpen = (OPENPROC)(void *)GetProcAddress(hBase, "PercentDlgOpen");
    PROCESSPROC pfnProcess = (PROCESSPROC)(void *)GetProcAddress(hBase, "PercentDlgProcess");
    CLOSEPROC pfnClose = (CLOSEPROC)(void *)GetProcAddress(hBase, "PercentDlgClose");
    int32_t nReports = 0;
    HOOKS hooks = {NULL, CountReport, NULL, NULL};
    int bOk;
    if (!pfnHooks || !pfnOpen || !pfnProcess || !pfnClose)
        return 0;
    hooks.pContext = &nReports;
    bOk = pfnHooks(&hooks) && pfnOpen(0, 0) && pfnProcess(50) == 1;
    pfnClose();
    bOk = bOk && nReports == 1 && (!hFx || UseFx(hFx, nThreads));
    return pfnHooks(NULL) && bOk;
}

/* UseFx: a negative of a small image on nThreads threads and twice back (so that the work is
 * split when nThreads is above 1), and the last error read; 1 when all of it worked. */
static int
UseFx(HMODULE hFx, int32_t nThreads)
{
    SETTHREADSPROC pfnSetThreads = (SETTHREADSPROC)(void *)GetProcAddress(hFx, "LumoFxSetThreads");
    REVERSEPROC pfnReverse = (REVERSEPROC)(void *)GetProcAddress(hFx, "LumoColorReverse");
    LASTERRORPROC pfnLastError = (LASTERRORPROC)(void *)GetProcAddress(hFx, "LumoFxLastError");
    const int32_t nWidth = nThreads > 1 ? 800 : 16, nHeight = nThreads > 1 ? 600 : 8;
    SIZE_T nBytes = 40 + (SIZE_T)nWidth * 3 * nHeight;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    BITMAPINFOHEADER *pbi = h ? (BITMAPINFOHEADER *)GlobalLock(h) : NULL;
    char szMessage[64];
    int bOk = 0;
    if (pbi && pfnSetThreads && pfnReverse && pfnLastError)
    {
        SetDib24Header(pbi, nWidth, nHeight);
        GlobalUnlock(h);
        bOk = pfnSetThreads(nThreads) == 1 && pfnReverse(h, 0, 0) == 1 &&
              pfnLastError(szMessage, sizeof(szMessage)) == 0 && pfnReverse(NULL, 0, 0) == 0 &&
              pfnLastError(szMessage, sizeof(szMessage)) != 0;
    }
    if (h)
        GlobalFree(h);
    return bOk;
}

/* Cycle: loads pszDll (its full path, so that LumoBase.dll is found beside LumoFx.dll), uses it,
 * unloads it and waits until the module has gone (the workers of threaded work hold it until
 * they leave). 1 when every step worked. */
static int
Cycle(const char *pszDll, int bFx, int32_t nThreads)
{
    HMODULE hLib = LoadLibraryExA(pszDll, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    HMODULE hBase;
    int bOk, nWaits;
    if (!hLib)
        return 0;
    hBase = bFx ? GetModuleHandleA("LumoBase.dll") : hLib;
    bOk = hBase && UseBase(hBase, bFx ? hLib : NULL, nThreads);
    FreeLibrary(hLib);
    for (nWaits = 0; nWaits < 100 && GetModuleHandleA(bFx ? "LumoFx.dll" : "LumoBase.dll");
         nWaits++)
        Sleep(100);
    return bOk && !GetModuleHandleA("LumoFx.dll") && !GetModuleHandleA("LumoBase.dll");
}

/* Run: nCycles cycles of one library after a few to settle (for LumoFx.dll the first of them
 * threaded, since the system may keep the stack of a thread that has ended for the next), then the
 * threaded ones; checks that the free TLS slot and the memory are where they were after the
 * settling cycles. */
static void
Run(const char *pszName, const char *pszDll, int bFx, int nCycles)
{
    const int nSettle = 20, nThreaded = 3;
    const SIZE_T nSlackBytes = 256 * 1024;
    char szWhat[160];
    DWORD nSlot;
    SIZE_T nCommitted, nHeap, nCommittedAfter, nHeapAfter;
    int i, nFailedCycles = 0;
    for (i = 0; i < nSettle; i++)
        nFailedCycles += !Cycle(pszDll, bFx, bFx && i == 0 ? 4 : 1);
    nSlot = FreeTlsSlot();
    nCommitted = CommittedPrivateBytes();
    nHeap = HeapBusyBytes();
    for (i = 0; i < nCycles; i++)
        nFailedCycles += !Cycle(pszDll, bFx, 1);
    for (i = 0; bFx && i < nThreaded; i++)
        nFailedCycles += !Cycle(pszDll, bFx, 4);
    nCommittedAfter = CommittedPrivateBytes();
    nHeapAfter = HeapBusyBytes();
    printf("%s: %d cycles; free TLS slot %lu -> %lu; committed private %lu -> %lu KB; heap in use "
           "%lu -> %lu KB\n",
           pszName, nCycles + (bFx ? nThreaded : 0), (unsigned long)nSlot,
           (unsigned long)FreeTlsSlot(), (unsigned long)(nCommitted / 1024),
           (unsigned long)(nCommittedAfter / 1024), (unsigned long)(nHeap / 1024),
           (unsigned long)(nHeapAfter / 1024));
    snprintf(szWhat, sizeof(szWhat), "%s: every cycle loads, works and unloads", pszName);
    Check(nFailedCycles == 0, szWhat);
    snprintf(szWhat, sizeof(szWhat), "%s: no TLS slot is kept", pszName);
    Check(FreeTlsSlot() == nSlot, szWhat);
    snprintf(szWhat, sizeof(szWhat), "%s: committed memory stays flat", pszName);
    Check(nCommittedAfter <= nCommitted + nSlackBytes, szWhat);
    snprintf(szWhat, sizeof(szWhat), "%s: heap in use stays flat", pszName);
    Check(nHeapAfter <= nHeap + nSlackBytes, szWhat);
}

int
main(int argc, char **argv)
{
    char szBase[MAX_PATH], szFx[MAX_PATH];
    int nCycles = argc > 3 ? atoi(argv[3]) : 2000;
    if (argc < 3 || !FullPath(argv[1], szBase) || !FullPath(argv[2], szFx) || nCycles < 1)
    {
        printf("usage: loadcycles LumoBase.dll LumoFx.dll [CYCLES]\n");
        return 2;
    }
    Run("LumoBase.dll", szBase, 0, nCycles);
    Run("LumoFx.dll", szFx, 1, nCycles);
    printf("load cycles: %d passed, %d failed\n", g_nPassed, g_nFailed);
    return g_nFailed == 0 ? 0 : 1;
}
