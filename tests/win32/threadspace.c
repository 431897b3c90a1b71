/*
 * LumoFx at its largest thread count leaves most of the address space free: a 32-bit process has
 * 2 GiB at most (under Wine about 0.5 GiB free), and 1023 workers with the host's default stacks
 * would take all of it. Runs a split negative at LumoFxSetThreads(1024) (LUMOFX_SPLIT_BYTES=0
 * splits it however small), with silent progress hooks, then checks that workers started and that
 * at least half of the address space free before is free still.
 * Prints the figures and "N passed, N failed".
 */
#include "lumobase.h"
#include "lumofx.h"

#include "wintest.h"

#include <tlhelp32.h>

/* FreeAddressSpace: bytes of the address space that nothing reserves. */
static unsigned long long
FreeAddressSpace(void)
{
    unsigned long long nFree = 0;
    BYTE *p = NULL;
    MEMORY_BASIC_INFORMATION mbi;
    while (VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi))
    {
        BYTE *pNext = (BYTE *)mbi.BaseAddress + mbi.RegionSize;
        if (mbi.State == MEM_FREE)
            nFree += mbi.RegionSize;
        if (pNext <= p)
            break;
        p = pNext;
    }
    return nFree;
}

/* ThreadCount: the threads of this process now. */
static DWORD
ThreadCount(void)
{
    DWORD nThreads = 0;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return 0;
    if (Thread32First(hSnapshot, &entry))
        do
            nThreads += entry.th32OwnerProcessID == GetCurrentProcessId();
        while (Thread32Next(hSnapshot, &entry));
    CloseHandle(hSnapshot);
    return nThreads;
}

int
main(void)
{
    const int32_t nWidth = 64, nHeight = 4096;
    SIZE_T nBytes = 40 + (SIZE_T)nWidth * 3 * nHeight;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    BITMAPINFOHEADER *pbi = h ? (BITMAPINFOHEADER *)GlobalLock(h) : NULL;
    LUMOPROGRESSHOOKS silent = {NULL, NULL, NULL, NULL};
    unsigned long long nFreeBefore = FreeAddressSpace(), nFreeAfter;
    DWORD nThreadsBefore = ThreadCount(), nThreadsAfter;
    if (!pbi)
        return 1;
    pbi->biSize = 40;
    pbi->biWidth = nWidth;
    pbi->biHeight = nHeight;
    pbi->biPlanes = 1;
    pbi->biBitCount = 24;
    GlobalUnlock(h);
    LumoBaseSetProgressHooks(&silent);
    Check(LumoFxSetThreads(1024) == 1, "1024 threads");
    Check(LumoColorReverse(h, 0, 0) == 1, "the negative on 1024 threads");
    nThreadsAfter = ThreadCount();
    nFreeAfter = FreeAddressSpace();
    printf("threads %lu -> %lu; free address space %llu -> %llu MiB\n",
           (unsigned long)nThreadsBefore, (unsigned long)nThreadsAfter, nFreeBefore >> 20,
           nFreeAfter >> 20);
    Check(nThreadsAfter >= nThreadsBefore + 16, "the workers started");
    Check(nFreeAfter >= nFreeBefore / 2, "at least half the free address space is left");
    GlobalFree(h);
    printf("thread space: %d passed, %d failed\n", g_nPassed, g_nFailed);
    return g_nFailed == 0 ? 0 : 1;
}
