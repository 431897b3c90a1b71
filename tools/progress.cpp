// Progress bar and Ctrl-C for the lumofx command, through the LumoBase progress hooks.
//
// The library reports whole percentages between PercentDlgOpen and PercentDlgClose. The hooks
// draw a bar when asked to, and answer 0 (cancel) once SIGINT has arrived; the library then stops
// the operation and leaves the image as it was.

#include "progress.h"

#include "lumobase.h"
#include "monoclock.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

volatile sig_atomic_t g_bCancel = 0;

// What the hooks draw; one instance, handed to LumoBase as the hooks' context.
struct PROGRESSBAR
{
    bool bShow = false;
    int32_t nLast = -1;     // percentage last drawn
    int32_t nStep = 0;      // progress argument 1: the step being run
    int32_t nSteps = 0;     // progress argument 2: the number of steps
    int64_t nLastDrawn = 0; // when the bar was last drawn, in milliseconds
    int nWidth = 0;         // characters of the line last drawn (0: no bar is on the line)
    char szLabel[96] = "";
};

PROGRESSBAR g_bar;

const int BAR_CELLS = 30;
// The bar is redrawn at most this often, so that thousands of short steps cost no output.
const int64_t REDRAW_MS = 40;

// OnInterrupt: the SIGINT handler; it only sets the flag that the hooks read.
void
OnInterrupt(int)
{
    g_bCancel = 1;
}

// DrawBar: the bar of pBar at nPercent on standard error, over the line it last drew.
void
DrawBar(PROGRESSBAR *pBar, int32_t nPercent)
{
    if (nPercent < 0)
        nPercent = 0;
    if (nPercent > 100)
        nPercent = 100;
    char szStep[32] = "";
    if (pBar->nSteps > 1)
        snprintf(szStep, sizeof(szStep), " [%d/%d]", pBar->nStep, pBar->nSteps);
    char szLine[256];
    int nLength = snprintf(szLine, sizeof(szLine), "lumofx: %s%s [%s] %3d%%", pBar->szLabel, szStep,
                           BarCells(nPercent * BAR_CELLS / 100, BAR_CELLS).c_str(), nPercent);
    OverwriteLine(szLine, nLength, &pBar->nWidth);
    pBar->nLast = nPercent;
    pBar->nLastDrawn = MonotonicMs();
}

// OnOpen: the dialog opens (refused once Ctrl-C has arrived); draws the bar at 0.
int32_t LUMOBASE_CALL
OnOpen(void *pContext, LUMOPROGARG nArg1, LUMOPROGARG nArg2)
{
    PROGRESSBAR *pBar = (PROGRESSBAR *)pContext;
    pBar->nStep = nArg1;
    pBar->nSteps = nArg2;
    pBar->nLast = -1;
    if (g_bCancel)
        return 0;
    if (pBar->bShow && MonotonicMs() - pBar->nLastDrawn >= REDRAW_MS)
        DrawBar(pBar, 0);
    return 1;
}

// OnProcess: one report: 0 (cancel) once Ctrl-C has arrived, else redraws the bar.
int32_t LUMOBASE_CALL
OnProcess(void *pContext, int32_t nPercent)
{
    PROGRESSBAR *pBar = (PROGRESSBAR *)pContext;
    if (g_bCancel)
        return 0;
    if (pBar->bShow && nPercent != pBar->nLast && MonotonicMs() - pBar->nLastDrawn >= REDRAW_MS)
        DrawBar(pBar, nPercent);
    return 1;
}

// OnClose: the bar stays on the line for the next step of a chain; the command clears it before
// it prints anything and when it ends.
void LUMOBASE_CALL
OnClose(void *)
{
}

} // namespace

// InstallProgress: see progress.h.
void
InstallProgress(bool bShowBar)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read returns, and the flag is seen
    sigaction(SIGINT, &action, nullptr);

    g_bar.bShow = bShowBar;
    LUMOPROGRESSHOOKS hooks;
    hooks.pfnOpen = OnOpen;
    hooks.pfnProcess = OnProcess;
    hooks.pfnClose = OnClose;
    hooks.pContext = &g_bar;
    LumoBaseSetProgressHooks(&hooks);
}

// SetProgressLabel: see progress.h.
void
SetProgressLabel(const std::string &sLabel)
{
    // A new label is drawn at once; the same label again (a chain of one operation) waits
    // for the redraw interval as the reports do.
    if (sLabel != g_bar.szLabel)
        g_bar.nLastDrawn = 0;
    snprintf(g_bar.szLabel, sizeof(g_bar.szLabel), "%s", sLabel.c_str());
}

// ReportFileProgress: see progress.h. A file is one step of its own: no step count is shown.
bool
ReportFileProgress(int nPercent)
{
    if (g_bCancel)
        return false;
    if (nPercent == 0)
    {
        g_bar.nStep = 0;
        g_bar.nSteps = 0;
    }
    if (g_bar.bShow && nPercent != g_bar.nLast && MonotonicMs() - g_bar.nLastDrawn >= REDRAW_MS)
        DrawBar(&g_bar, nPercent);
    return true;
}

// CancelRequested: see progress.h.
bool
CancelRequested()
{
    return g_bCancel != 0;
}

// ClearProgressLine: see progress.h.
void
ClearProgressLine()
{
    EraseLine(&g_bar.nWidth);
}

// BarCells: see progress.h.
std::string
BarCells(int nFull, int nCells)
{
    std::string s;
    for (int i = 0; i < nCells; i++)
        s += i < nFull ? '#' : '.';
    return s;
}

// OverwriteLine: see progress.h.
void
OverwriteLine(const char *pszLine, int nLength, int *pnWidth)
{
    fprintf(stderr, "\r%s%*s", pszLine, *pnWidth > nLength ? *pnWidth - nLength : 0, "");
    fflush(stderr);
    *pnWidth = nLength;
}

// EraseLine: see progress.h.
void
EraseLine(int *pnWidth)
{
    if (*pnWidth == 0)
        return;
    fprintf(stderr, "\r%*s\r", *pnWidth, "");
    fflush(stderr);
    *pnWidth = 0;
}
