/*
 * What the progress window costs a host, under Windows or Wine (run inside an X server there):
 *   progressbench LumoFx.dll [WIDTH HEIGHT [REPEATS]]
 * For a host that opens the window with no owner and a caption: the time of PercentDlgOpen, of
 * 101 reports 0-100 and of PercentDlgClose; then the blur (LumoFilter, FILTER_BLUR) of a WIDTH x
 * HEIGHT 24-bit image (4000 x 3000 by default) at 1 and 4 threads, with the window shown and
 * with silent hooks instead. Each figure is the median of REPEATS runs (5 by default), in ms.
 */
#include "wintest.h"

#include <stdlib.h>
#include <string.h>

typedef void(WINAPI *SETHOOKSPROC)(const HOOKS *);
typedef int32_t(WINAPI *FILTERPROC)(HGLOBAL, INT_PTR, INT_PTR, int32_t);

#define MAX_REPEATS 64

static LARGE_INTEGER g_frequency;

/* Now: milliseconds from an arbitrary start. */
static double
Now(void)
{
    LARGE_INTEGER n;
    QueryPerformanceCounter(&n);
    return (double)n.QuadPart * 1000.0 / (double)g_frequency.QuadPart;
}

static int
CompareDoubles(const void *pA, const void *pB)
{
    double a = *(const double *)pA, b = *(const double *)pB;
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* Median: the median of the n figures of a (sorted in place). */
static double
Median(double *a, int n)
{
    qsort(a, (size_t)n, sizeof(double), CompareDoubles);
    return n % 2 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) / 2;
}

int
main(int argc, char **argv)
{
    const char *pszDll = argc > 1 ? argv[1] : "LumoFx.dll";
    int32_t nWidth = argc > 3 ? atoi(argv[2]) : 4000, nHeight = argc > 3 ? atoi(argv[3]) : 3000;
    int nRepeats = argc > 4 ? atoi(argv[4]) : 5;
    static const char szCaption[] = "Blurring";
    HMODULE hFx, hBase;
    SETHOOKSPROC pfnSetHooks;
    OPENPROC pfnOpen;
    PROCESSPROC pfnProcess;
    CLOSEPROC pfnClose;
    SETTHREADSPROC pfnSetThreads;
    FILTERPROC pfnFilter;
    double aOpen[MAX_REPEATS], aReports[MAX_REPEATS], aClose[MAX_REPEATS];
    HGLOBAL hDib;
    BYTE *p;
    SIZE_T nBytes, i;
    int r, nThreadCase, nWindowCase;
    HOOKS silent = {NULL, NULL, NULL, NULL};
    char szFull[MAX_PATH];

    if (nWidth < 1 || nHeight < 1 || nRepeats < 1 || nRepeats > MAX_REPEATS)
    {
        printf("usage: progressbench LumoFx.dll [WIDTH HEIGHT [REPEATS (1-%d)]]\n", MAX_REPEATS);
        return 2;
    }
    QueryPerformanceFrequency(&g_frequency);
    /* From its full path, so that LumoBase.dll is found beside it. */
    if (!FullPath(pszDll, szFull))
        return 1;
    hFx = LoadLibraryExA(szFull, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    hBase = GetModuleHandleA("LumoBase.dll");
    if (!hFx || !hBase)
    {
        printf("progressbench: %s (and LumoBase.dll beside it) does not load\n", pszDll);
        return 1;
    }
    pfnSetHooks = (SETHOOKSPROC)(void *)GetProcAddress(hBase, "LumoBaseSetProgressHooks");
    pfnOpen = (OPENPROC)(void *)GetProcAddress(hBase, "PercentDlgOpen");
    pfnProcess = (PROCESSPROC)(void *)GetProcAddress(hBase, "PercentDlgProcess");
    pfnClose = (CLOSEPROC)(void *)GetProcAddress(hBase, "PercentDlgClose");
    pfnSetThreads = (SETTHREADSPROC)(void *)GetProcAddress(hFx, "LumoFxSetThreads");
    pfnFilter = (FILTERPROC)(void *)GetProcAddress(hFx, "LumoFilter");
    if (!pfnSetHooks || !pfnOpen || !pfnProcess || !pfnClose || !pfnSetThreads || !pfnFilter)
    {
        printf("progressbench: an export is missing\n");
        return 1;
    }

    for (r = 0; r < nRepeats; r++)
    {
        int32_t nPercent;
        double t0 = Now(), t1, t2;
        if (!pfnOpen(0, (INT_PTR)szCaption))
        {
            printf("progressbench: the window does not open\n");
            return 1;
        }
        t1 = Now();
        for (nPercent = 0; nPercent <= 100; nPercent++)
            pfnProcess(nPercent);
        t2 = Now();
        pfnClose();
        aOpen[r] = t1 - t0;
        aReports[r] = t2 - t1;
        aClose[r] = Now() - t2;
    }
    printf("window alone: open %.2f ms, 101 reports %.2f ms (%.1f us each), close %.2f ms\n",
           Median(aOpen, nRepeats), Median(aReports, nRepeats),
           Median(aReports, nRepeats) * 1000.0 / 101, Median(aClose, nRepeats));

    nBytes = 40 + (SIZE_T)((nWidth * 3 + 3) & ~3) * (SIZE_T)nHeight;
    hDib = GlobalAlloc(GMEM_MOVEABLE, nBytes);
    p = hDib ? (BYTE *)GlobalLock(hDib) : NULL;
    if (!p)
    {
        printf("progressbench: no memory for a %d x %d image\n", (int)nWidth, (int)nHeight);
        return 1;
    }
    memset(p, 0, 40);
    SetDib24Header((BITMAPINFOHEADER *)p, nWidth, nHeight);
    for (i = 40; i < nBytes; i++)
        p[i] = (BYTE)(i * 2654435761u >> 24);
    GlobalUnlock(hDib);

    for (nThreadCase = 0; nThreadCase < 2; nThreadCase++)
    {
        int32_t nThreads = nThreadCase ? 4 : 1;
        double aMs[2];
        pfnSetThreads(nThreads);
        for (nWindowCase = 0; nWindowCase < 2; nWindowCase++)
        {
            double aRuns[MAX_REPEATS];
            pfnSetHooks(nWindowCase ? NULL : &silent);
            for (r = 0; r < nRepeats; r++)
            {
                double t0 = Now();
                if (!pfnFilter(hDib, 0, nWindowCase ? (INT_PTR)szCaption : 0, 0))
                {
                    printf("progressbench: the blur failed\n");
                    return 1;
                }
                aRuns[r] = Now() - t0;
            }
            aMs[nWindowCase] = Median(aRuns, nRepeats);
        }
        printf("blur %d x %d, %d thread%s: %.1f ms without the window, %.1f ms with it (%.2fx)\n",
               (int)nWidth, (int)nHeight, (int)nThreads, nThreads > 1 ? "s" : "", aMs[0], aMs[1],
               aMs[1] / aMs[0]);
    }
    pfnSetHooks(NULL);
    GlobalFree(hDib);
    return 0;
}
