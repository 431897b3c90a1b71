// The progress window of LumoBase.dll: shown with and without an owner, fed, cancelled by its
// Cancel button, Escape and the close box, replaced by hooks, and an export cancelled through it;
// kept on the work area, centred on a minimized owner's restored place, owning a child window's
// frame, never owning a window of another thread, counting the dialogs on one owner across
// threads, set off from a window already open, and laid out from the dialog font (the DPI of the
// run: Win32.ProgressWindowAt144Dpi runs these tests again at 144 DPI).

#include "fixture.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

const char HOST_CLASS[] = "LumoTestHost";
const UINT WM_CLICK_CANCEL = WM_APP + 1;

// WM_ENABLE messages the host windows received: how often they were disabled and enabled.
LONG g_nHostDisables = 0;
LONG g_nHostEnables = 0;

struct FINDWINDOW
{
    HWND hFound;
};

BOOL CALLBACK
FindProgressProc(HWND hWnd, LPARAM lParam)
{
    char szClass[64] = {};
    GetClassNameA(hWnd, szClass, sizeof(szClass));
    if (std::string(szClass) == "LumoBaseProgress")
    {
        ((FINDWINDOW *)lParam)->hFound = hWnd;
        return FALSE;
    }
    return TRUE;
}

// FindProgressWindow: this thread's progress window, or NULL.
HWND
FindProgressWindow()
{
    FINDWINDOW find = {NULL};
    EnumThreadWindows(GetCurrentThreadId(), FindProgressProc, (LPARAM)&find);
    return find.hFound;
}

std::string
TextOf(HWND hWnd)
{
    char szText[256] = {};
    GetWindowTextA(hWnd, szText, sizeof(szText));
    return szText;
}

// The host window clicks Cancel of the progress window when it receives WM_CLICK_CANCEL, which a
// test posts before calling an export: the message arrives while the progress window pumps.
LRESULT CALLBACK
HostWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CLICK_CANCEL)
    {
        HWND hProgress = FindProgressWindow();
        if (hProgress)
            SendMessageA(GetDlgItem(hProgress, IDCANCEL), BM_CLICK, 0, 0);
        return 0;
    }
    if (uMsg == WM_ENABLE)
        InterlockedIncrement(wParam ? &g_nHostEnables : &g_nHostDisables);
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// A visible top-level window standing for the host's main window, at x, y, nWidth x nHeight.
HWND
CreateHostWindow(int32_t x = 10, int32_t y = 10, int32_t nWidth = 400, int32_t nHeight = 300)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = HostWndProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = HOST_CLASS;
    RegisterClassA(&wc);
    HWND hWnd = CreateWindowExA(0, HOST_CLASS, "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y,
                                nWidth, nHeight, NULL, NULL, wc.hInstance, NULL);
    return hWnd;
}

// WorkAreaOf: the work area of the monitor hWnd is on (NULL: the primary monitor).
RECT
WorkAreaOf(HWND hWnd)
{
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoA(hWnd ? MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST)
                         : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY),
                    &mi);
    return mi.rcWork;
}

std::string
RectText(const RECT &rc)
{
    return "(" + std::to_string(rc.left) + ", " + std::to_string(rc.top) + ")-(" +
           std::to_string(rc.right) + ", " + std::to_string(rc.bottom) + ")";
}

bool
Inside(const RECT &rc, const RECT &rcArea)
{
    return rc.left >= rcArea.left && rc.top >= rcArea.top && rc.right <= rcArea.right &&
           rc.bottom <= rcArea.bottom;
}

RECT
WindowRectOf(HWND hWnd)
{
    RECT rc = {0, 0, 0, 0};
    GetWindowRect(hWnd, &rc);
    return rc;
}

// WaitPumping: waits up to nMs for hObject while dispatching this thread's messages; true when it
// was signalled.
bool
WaitPumping(HANDLE hObject, DWORD nMs)
{
    ULONGLONG nStart = GetTickCount64();
    for (;;)
    {
        ULONGLONG nSpent = GetTickCount64() - nStart;
        if (nSpent >= nMs)
            return WaitForSingleObject(hObject, 0) == WAIT_OBJECT_0;
        DWORD dw =
            MsgWaitForMultipleObjects(1, &hObject, FALSE, (DWORD)(nMs - nSpent), QS_ALLINPUT);
        if (dw == WAIT_OBJECT_0)
            return true;
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

LUMOPROGARG
AsArg(const void *p)
{
    return (LUMOPROGARG)(intptr_t)p;
}

TEST(Win32Progress, WindowWithoutHostShowsThePercentage)
{
    LumoBaseSetProgressHooks(nullptr);
    ASSERT_EQ(FindProgressWindow(), (HWND)NULL);
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    EXPECT_TRUE(IsWindowVisible(hWnd));
    EXPECT_EQ(GetWindow(hWnd, GW_OWNER), (HWND)NULL);
    EXPECT_EQ(TextOf(hWnd), "Progress") << "default caption";
    EXPECT_EQ(PercentDlgOpen(0, 0), 0) << "one dialog at a time";
    // A new percentage is shown within the redraw interval while reports go on; the last one at
    // once.
    for (int32_t nPercent : {0, 1, 33, 99})
    {
        EXPECT_EQ(PercentDlgProcess(nPercent), 1);
        std::string want = std::to_string(nPercent) + "%";
        ULONGLONG nStart = GetTickCount64();
        while (TextOf(GetDlgItem(hWnd, 100)) != want && GetTickCount64() - nStart < 1000)
            EXPECT_EQ(PercentDlgProcess(nPercent), 1);
        EXPECT_EQ(TextOf(GetDlgItem(hWnd, 100)), want);
    }
    EXPECT_EQ(PercentDlgProcess(100), 1);
    EXPECT_EQ(TextOf(GetDlgItem(hWnd, 100)), "100%") << "the last report is shown at once";
    EXPECT_EQ(SendDlgItemMessageA(hWnd, 101, PBM_GETPOS, 0, 0), 100);
    EXPECT_NE(GetDlgItem(hWnd, IDCANCEL), (HWND)NULL);
    EXPECT_EQ(TextOf(GetDlgItem(hWnd, IDCANCEL)), "Cancel");
    PercentDlgClose();
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(FindProgressWindow(), (HWND)NULL);
    PercentDlgClose(); // a second close does nothing
    EXPECT_EQ(PercentDlgProcess(5), 1) << "a report outside the dialog";
}

// Counts the texts set on the window it is put on (the percentage), then passes every message on.
WNDPROC g_pfnStaticProc;
int g_nTextsSet;

LRESULT CALLBACK
CountTextsProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_SETTEXT)
        g_nTextsSet++;
    return CallWindowProcA(g_pfnStaticProc, hWnd, uMsg, wParam, lParam);
}

TEST(Win32Progress, ReportsRedrawAtABoundedRate)
{
    LumoBaseSetProgressHooks(nullptr);
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    HWND hText = GetDlgItem(hWnd, 100);
    g_nTextsSet = 0;
    g_pfnStaticProc =
        (WNDPROC)SetWindowLongPtrA(hText, GWLP_WNDPROC, (LONG_PTR)(void *)CountTextsProc);
    ASSERT_NE(g_pfnStaticProc, (WNDPROC)NULL);
    // Every percentage 0-100, ten reports each, as fast as they come: a redraw at most every
    // 20 ms and one for the last report.
    ULONGLONG nStart = GetTickCount64();
    for (int32_t nPercent = 0; nPercent <= 100; nPercent++)
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(PercentDlgProcess(nPercent), 1);
    ULONGLONG nElapsed = GetTickCount64() - nStart;
    EXPECT_LE(g_nTextsSet, (int)(nElapsed / 20) + 2) << nElapsed << " ms";
    EXPECT_GE(g_nTextsSet, 1);
    EXPECT_EQ(TextOf(hText), "100%");
    SetWindowLongPtrA(hText, GWLP_WNDPROC, (LONG_PTR)(void *)g_pfnStaticProc);
    PercentDlgClose();
    EXPECT_FALSE(IsWindow(hWnd));
}

TEST(Win32Progress, CancelButtonStopsTheNextReport)
{
    LumoBaseSetProgressHooks(nullptr);
    ASSERT_NE(PercentDlgOpen(0, AsArg("Rotating")), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    EXPECT_EQ(TextOf(hWnd), "Rotating");
    EXPECT_EQ(PercentDlgProcess(10), 1);
    PostMessageA(GetDlgItem(hWnd, IDCANCEL), BM_CLICK, 0, 0);
    EXPECT_EQ(PercentDlgProcess(11), 0);
    EXPECT_EQ(PercentDlgProcess(12), 0) << "a cancel stays";
    PercentDlgClose();
    EXPECT_FALSE(IsWindow(hWnd));

    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    EXPECT_EQ(PercentDlgProcess(0), 1) << "a new dialog starts uncancelled";
    // While the percentage stays, the window still gets its messages now and then.
    hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    PostMessageA(GetDlgItem(hWnd, IDCANCEL), BM_CLICK, 0, 0);
    ULONGLONG nStart = GetTickCount64();
    int32_t nAnswer = 1;
    while (nAnswer != 0 && GetTickCount64() - nStart < 2000)
        nAnswer = PercentDlgProcess(0);
    EXPECT_EQ(nAnswer, 0) << "a click seen while the same percentage is reported";
    PercentDlgClose();
}

TEST(Win32Progress, EscapeAndCloseBoxCancel)
{
    LumoBaseSetProgressHooks(nullptr);
    struct
    {
        const char *pszWhat;
        UINT uMsg;
        WPARAM wParam;
        bool bToButton;
    } ways[] = {
        {"Escape", WM_KEYDOWN, VK_ESCAPE, true},
        {"close box", WM_SYSCOMMAND, SC_CLOSE, false},
    };
    for (const auto &way : ways)
    {
        ASSERT_NE(PercentDlgOpen(0, 0), 0);
        HWND hWnd = FindProgressWindow();
        ASSERT_NE(hWnd, (HWND)NULL);
        EXPECT_EQ(PercentDlgProcess(1), 1);
        PostMessageA(way.bToButton ? GetDlgItem(hWnd, IDCANCEL) : hWnd, way.uMsg, way.wParam, 0);
        EXPECT_EQ(PercentDlgProcess(2), 0) << way.pszWhat;
        EXPECT_TRUE(IsWindow(hWnd)) << "the window stays until the close";
        PercentDlgClose();
        EXPECT_FALSE(IsWindow(hWnd));
    }
}

TEST(Win32Progress, QuitMessageCancelsAndStaysForTheHost)
{
    LumoBaseSetProgressHooks(nullptr);
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    EXPECT_EQ(PercentDlgProcess(1), 1);
    PostQuitMessage(3);
    EXPECT_EQ(PercentDlgProcess(2), 0);
    PercentDlgClose();
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE))
        << "the host's loop still gets its WM_QUIT";
    EXPECT_EQ(msg.wParam, 3u);
}

TEST(Win32Progress, OwnerIsDisabledWhileOpen)
{
    LumoBaseSetProgressHooks(nullptr);
    HWND hHost = CreateHostWindow();
    ASSERT_NE(hHost, (HWND)NULL);
    ASSERT_NE(PercentDlgOpen(AsArg(hHost), AsArg("Converting")), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    EXPECT_EQ(GetWindow(hWnd, GW_OWNER), hHost);
    EXPECT_EQ(TextOf(hWnd), "Converting");
    EXPECT_FALSE(IsWindowEnabled(hHost));
    EXPECT_EQ(PercentDlgProcess(50), 1);
    PercentDlgClose();
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_TRUE(IsWindowEnabled(hHost));

    // A host that had disabled its window itself finds it disabled still.
    EnableWindow(hHost, FALSE);
    ASSERT_NE(PercentDlgOpen(AsArg(hHost), 0), 0);
    PercentDlgClose();
    EXPECT_FALSE(IsWindowEnabled(hHost));
    DestroyWindow(hHost);
}

TEST(Win32Progress, ValueThatIsNoWindowMeansNoOwner)
{
    LumoBaseSetProgressHooks(nullptr);
    ASSERT_NE(PercentDlgOpen(12345, 2), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    EXPECT_EQ(GetWindow(hWnd, GW_OWNER), (HWND)NULL);
    EXPECT_EQ(TextOf(hWnd), "Progress") << "a value below 65536 is no caption address";
    PercentDlgClose();
}

TEST(Win32Progress, HooksReplaceTheWindow)
{
    {
        ProgressRecorder rec;
        ASSERT_NE(PercentDlgOpen(7, 8), 0);
        EXPECT_EQ(FindProgressWindow(), (HWND)NULL);
        EXPECT_EQ(PercentDlgProcess(40), 1);
        PercentDlgClose();
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nArg1, 7);
        EXPECT_EQ(rec.nArg2, 8);
        EXPECT_EQ(rec.reports, std::vector<int32_t>{40});
        EXPECT_EQ(rec.nCloses, 1);
    }
    // Hooks with every member NULL: a silent dialog, still no window.
    LUMOPROGRESSHOOKS silent = {};
    LumoBaseSetProgressHooks(&silent);
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    EXPECT_EQ(FindProgressWindow(), (HWND)NULL);
    PercentDlgClose();
    LumoBaseSetProgressHooks(nullptr);
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    EXPECT_NE(FindProgressWindow(), (HWND)NULL) << "NULL gives the window back";
    PercentDlgClose();
}

// An export run under the real window: it succeeds when nobody cancels, and a click on Cancel
// while it runs makes it fail with the image untouched.
TEST(Win32Progress, ExportCancelledThroughTheWindow)
{
    LumoBaseSetProgressHooks(nullptr);
    HWND hHost = CreateHostWindow();
    ASSERT_NE(hHost, (HWND)NULL);
    DIBSPEC spec;
    spec.nBitCount = 24;
    spec.nWidth = 9;
    spec.nHeight = 40;
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    size_t nLive = LumoGlobalLiveBlocks();

    PostMessageA(hHost, WM_CLICK_CANCEL, 0, 0);
    EXPECT_EQ(LumoColorReverse(h, AsArg(hHost), AsArg("Negative")), 0);
    EXPECT_EQ(BlockBytes(h), before);
    EXPECT_EQ(FindProgressWindow(), (HWND)NULL);
    EXPECT_TRUE(IsWindowEnabled(hHost));

    EXPECT_EQ(LumoColorReverse(h, AsArg(hHost), 0), 1);
    EXPECT_NE(BlockBytes(h), before);
    EXPECT_EQ(FindProgressWindow(), (HWND)NULL);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    GlobalFree(h);
    DestroyWindow(hHost);
}

// The window is kept inside the work area of its owner's monitor, wherever the owner is.
TEST(Win32Progress, WindowStaysInsideTheWorkArea)
{
    LumoBaseSetProgressHooks(nullptr);
    RECT rcWork = WorkAreaOf(NULL);
    struct
    {
        const char *pszWhere;
        int32_t x, y;
    } places[] = {
        {"top left", 10, 10},
        {"bottom right edge", rcWork.right - 60, rcWork.bottom - 40},
        {"above and left of the screen", rcWork.left - 350, rcWork.top - 250},
        {"right edge", rcWork.right - 60, 100},
        {"bottom edge", 100, rcWork.bottom - 40},
    };
    for (const auto &place : places)
    {
        HWND hHost = CreateHostWindow(place.x, place.y, 400, 300);
        ASSERT_NE(hHost, (HWND)NULL);
        ASSERT_NE(PercentDlgOpen(AsArg(hHost), AsArg("Rotating")), 0);
        HWND hWnd = FindProgressWindow();
        ASSERT_NE(hWnd, (HWND)NULL);
        RECT rc = WindowRectOf(hWnd);
        RECT rcHostWork = WorkAreaOf(hHost);
        EXPECT_TRUE(Inside(rc, rcHostWork))
            << place.pszWhere << ": " << RectText(rc) << " not inside " << RectText(rcHostWork);
        PercentDlgClose();
        DestroyWindow(hHost);
    }
    // Without an owner: centred on the work area.
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    RECT rc = WindowRectOf(FindProgressWindow());
    EXPECT_TRUE(Inside(rc, rcWork)) << RectText(rc);
    EXPECT_LE(abs((rc.left + rc.right) - (rcWork.left + rcWork.right)), 2);
    EXPECT_LE(abs((rc.top + rc.bottom) - (rcWork.top + rcWork.bottom)), 2);
    PercentDlgClose();
}

// A minimized owner: the window is centred on the place the owner has when restored.
TEST(Win32Progress, MinimizedOwnerCentresOnItsRestoredPlace)
{
    LumoBaseSetProgressHooks(nullptr);
    HWND hHost = CreateHostWindow(100, 120, 500, 400);
    ASSERT_NE(hHost, (HWND)NULL);
    ShowWindow(hHost, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(hHost));
    ASSERT_NE(PercentDlgOpen(AsArg(hHost), 0), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    RECT rc = WindowRectOf(hWnd);
    EXPECT_TRUE(Inside(rc, WorkAreaOf(hHost))) << RectText(rc);
    // Centre of the restored place: (350, 320).
    EXPECT_LE(abs((rc.left + rc.right) / 2 - 350), 2) << RectText(rc);
    EXPECT_LE(abs((rc.top + rc.bottom) / 2 - 320), 2) << RectText(rc);
    EXPECT_EQ(GetWindow(hWnd, GW_OWNER), hHost);
    PercentDlgClose();
    DestroyWindow(hHost);
}

// A child window (a view in a frame, a child of a child) passed as owner: the frame is owned and
// disabled, so that its menus and close box take no input while the operation runs.
TEST(Win32Progress, ChildWindowDisablesItsFrame)
{
    LumoBaseSetProgressHooks(nullptr);
    HWND hFrame = CreateHostWindow();
    ASSERT_NE(hFrame, (HWND)NULL);
    HWND hView = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 0, 0, 200, 150, hFrame,
                                 NULL, GetModuleHandleA(NULL), NULL);
    HWND hInner = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, hView,
                                  NULL, GetModuleHandleA(NULL), NULL);
    ASSERT_NE(hView, (HWND)NULL);
    ASSERT_NE(hInner, (HWND)NULL);
    for (HWND hChild : {hView, hInner})
    {
        ASSERT_NE(PercentDlgOpen(AsArg(hChild), 0), 0);
        HWND hWnd = FindProgressWindow();
        ASSERT_NE(hWnd, (HWND)NULL);
        EXPECT_EQ(GetWindow(hWnd, GW_OWNER), hFrame);
        EXPECT_FALSE(IsWindowEnabled(hFrame)) << "the frame takes no input while open";
        EXPECT_EQ(PercentDlgProcess(10), 1);
        PercentDlgClose();
        EXPECT_TRUE(IsWindowEnabled(hFrame));
        EXPECT_TRUE(IsWindowEnabled(hChild));
    }
    DestroyWindow(hFrame);
}

// What a worker thread saw of its progress window.
struct WORKERSEEN
{
    HWND hHost;
    HANDLE hOpened;  // set by the worker once its dialog is open
    HANDLE hClose;   // set by the test when the worker may close it (NULL: at once)
    int32_t nOpened; // PercentDlgOpen's answer
    HWND hOwner;     // the owner of the worker's window
    RECT rc;         // the worker's window
    bool bHostEnabled;
    int32_t nProcess;
};

DWORD WINAPI
WorkerDialog(LPVOID pParam)
{
    WORKERSEEN *pSeen = (WORKERSEEN *)pParam;
    LumoBaseSetProgressHooks(nullptr);
    pSeen->nOpened = PercentDlgOpen(AsArg(pSeen->hHost), AsArg("Worker"));
    if (pSeen->nOpened)
    {
        HWND hWnd = FindProgressWindow();
        pSeen->hOwner = hWnd ? GetWindow(hWnd, GW_OWNER) : (HWND)-1;
        pSeen->rc = WindowRectOf(hWnd);
        pSeen->bHostEnabled = IsWindowEnabled(pSeen->hHost) != 0;
        pSeen->nProcess = PercentDlgProcess(50);
    }
    SetEvent(pSeen->hOpened);
    if (pSeen->hClose)
        WaitPumping(pSeen->hClose, 20000);
    PercentDlgClose();
    return 0;
}

// A worker passes the UI thread's window while the UI thread waits for it without pumping
// messages: the worker neither owns nor disables that window (either would hang it here), and
// shows its window unowned, centred on the window passed.
TEST(Win32Progress, WorkerNeverOwnsTheWindowOfAnotherThread)
{
    LumoBaseSetProgressHooks(nullptr);
    RECT rcWork = WorkAreaOf(NULL);
    int32_t x = (rcWork.left + rcWork.right) / 2 - 200;
    int32_t y = (rcWork.top + rcWork.bottom) / 2 - 150;
    HWND hHost = CreateHostWindow(x, y, 400, 300);
    ASSERT_NE(hHost, (HWND)NULL);
    LONG nDisables = g_nHostDisables;
    WORKERSEEN seen = {};
    seen.hHost = hHost;
    seen.hOpened = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE hThread = CreateThread(NULL, 0, WorkerDialog, &seen, 0, NULL);
    ASSERT_NE(hThread, (HANDLE)NULL);
    bool bDone = WaitForSingleObject(hThread, 10000) == WAIT_OBJECT_0; // no messages pumped
    EXPECT_TRUE(bDone) << "the worker hung on the UI thread's window";
    if (!bDone)
        WaitPumping(hThread, 20000); // let it finish before the next test
    EXPECT_EQ(seen.nOpened, 1);
    EXPECT_EQ(seen.hOwner, (HWND)NULL) << "no owner of another thread";
    EXPECT_TRUE(seen.bHostEnabled);
    EXPECT_EQ(seen.nProcess, 1);
    EXPECT_EQ(g_nHostDisables, nDisables);
    EXPECT_TRUE(IsWindowEnabled(hHost));
    EXPECT_LE(abs((seen.rc.left + seen.rc.right) / 2 - (x + 200)), 2) << RectText(seen.rc);
    EXPECT_LE(abs((seen.rc.top + seen.rc.bottom) / 2 - (y + 150)), 2) << RectText(seen.rc);
    CloseHandle(hThread);
    CloseHandle(seen.hOpened);
    DestroyWindow(hHost);
}

// Two dialogs on one owner, the worker's opened first and closed first: the owner is disabled
// once, stays disabled while the UI thread's dialog is open, and is enabled once when it closes.
// The second window open at the same time is set off from the first.
TEST(Win32Progress, OwnerCountedAcrossThreadsAndSecondWindowSetOff)
{
    LumoBaseSetProgressHooks(nullptr);
    HWND hHost = CreateHostWindow(200, 150, 400, 300);
    ASSERT_NE(hHost, (HWND)NULL);
    LONG nDisables = g_nHostDisables;
    LONG nEnables = g_nHostEnables;
    WORKERSEEN seen = {};
    seen.hHost = hHost;
    seen.hOpened = CreateEventA(NULL, TRUE, FALSE, NULL);
    seen.hClose = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE hThread = CreateThread(NULL, 0, WorkerDialog, &seen, 0, NULL);
    ASSERT_NE(hThread, (HANDLE)NULL);
    ASSERT_TRUE(WaitPumping(seen.hOpened, 10000));
    EXPECT_EQ(seen.nOpened, 1);

    ASSERT_NE(PercentDlgOpen(AsArg(hHost), AsArg("Main")), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    EXPECT_FALSE(IsWindowEnabled(hHost));
    RECT rc = WindowRectOf(hWnd);
    EXPECT_TRUE(rc.left != seen.rc.left || rc.top != seen.rc.top) << "both at " << RectText(rc);
    EXPECT_GE(abs(rc.left - seen.rc.left) + abs(rc.top - seen.rc.top), 16)
        << RectText(rc) << " and " << RectText(seen.rc);
    EXPECT_TRUE(Inside(rc, WorkAreaOf(hHost))) << RectText(rc);

    SetEvent(seen.hClose);
    EXPECT_TRUE(WaitPumping(hThread, 10000));
    EXPECT_FALSE(IsWindowEnabled(hHost)) << "the main dialog is still open";
    EXPECT_EQ(PercentDlgProcess(60), 1);
    PercentDlgClose();
    EXPECT_TRUE(IsWindowEnabled(hHost));
    EXPECT_EQ(g_nHostDisables - nDisables, 1);
    EXPECT_EQ(g_nHostEnables - nEnables, 1);
    CloseHandle(hThread);
    CloseHandle(seen.hOpened);
    CloseHandle(seen.hClose);
    DestroyWindow(hHost);
}

// ClientRectOf: hChild's rectangle in the client coordinates of its parent hWnd.
RECT
ClientRectOf(HWND hWnd, HWND hChild)
{
    RECT rc = WindowRectOf(hChild);
    MapWindowPoints(NULL, hWnd, (POINT *)&rc, 2);
    return rc;
}

// The layout follows the message font of the system, which follows the system DPI: the text line
// holds a line of it, the button its word with room, the caption its text beside the close box,
// and the bar is the system's progress bar control. Run at 96 DPI and again at 144
// (LUMO_EXPECT_DPI says which the run was set up for).
TEST(Win32Progress, LayoutFollowsTheDialogFontAndDpi)
{
    LumoBaseSetProgressHooks(nullptr);
    HDC hdc = GetDC(NULL);
    int nDpi = GetDeviceCaps(hdc, LOGPIXELSY);
    const char *pszExpect = getenv("LUMO_EXPECT_DPI");
    if (pszExpect)
    {
        ASSERT_EQ(nDpi, atoi(pszExpect)) << "the DPI this run was set up for";
    }
    NONCLIENTMETRICSA ncm = {};
    ncm.cbSize = sizeof(ncm);
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0));

    const char szCaption[] = "Converting the image to 256 colours with dithering";
    ASSERT_NE(PercentDlgOpen(0, AsArg(szCaption)), 0);
    HWND hWnd = FindProgressWindow();
    ASSERT_NE(hWnd, (HWND)NULL);
    HWND hText = GetDlgItem(hWnd, 100);
    HWND hButton = GetDlgItem(hWnd, IDCANCEL);
    HWND hBar = GetDlgItem(hWnd, 101);
    ASSERT_NE(hText, (HWND)NULL);
    ASSERT_NE(hButton, (HWND)NULL);
    ASSERT_NE(hBar, (HWND)NULL);
    char szClass[64] = {};
    GetClassNameA(hBar, szClass, sizeof(szClass));
    EXPECT_NE(strstr(szClass, PROGRESS_CLASSA), nullptr) << "the bar is a " << szClass;
    EXPECT_EQ(PercentDlgProcess(37), 1);
    EXPECT_EQ(SendMessageA(hBar, PBM_GETPOS, 0, 0), 37);
    // The bar comes from the common controls 6 (the visual styles: the side-by-side assembly),
    // though this program has no manifest asking for them.
    HMODULE hComctl = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)GetWindowLongPtrW(hBar, GWLP_WNDPROC), &hComctl);
    char szPath[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameA(hComctl, szPath, sizeof(szPath)), 0u);
    std::string sPath = szPath;
    for (char &c : sPath)
        c = (char)tolower((unsigned char)c);
    EXPECT_NE(sPath.find("microsoft.windows.common-controls_6595b64144ccf1df_6."),
              std::string::npos)
        << "the bar's code is in " << szPath;

    HFONT hFont = (HFONT)SendMessageA(hButton, WM_GETFONT, 0, 0);
    ASSERT_NE(hFont, (HFONT)NULL);
    EXPECT_EQ((HFONT)SendMessageA(hText, WM_GETFONT, 0, 0), hFont);
    LOGFONTA lf = {};
    ASSERT_NE(GetObjectA(hFont, sizeof(lf), &lf), 0);
    EXPECT_EQ(lf.lfHeight, ncm.lfMessageFont.lfHeight) << "the message font at " << nDpi << " DPI";
    EXPECT_STREQ(lf.lfFaceName, ncm.lfMessageFont.lfFaceName);

    HGDIOBJ hOld = SelectObject(hdc, hFont);
    TEXTMETRICA tm = {};
    GetTextMetricsA(hdc, &tm);
    SIZE sizeCancel = {0, 0};
    GetTextExtentPoint32A(hdc, "Cancel", 6, &sizeCancel);
    HFONT hCaptionFont = CreateFontIndirectA(&ncm.lfCaptionFont);
    SelectObject(hdc, hCaptionFont);
    SIZE sizeCaption = {0, 0};
    GetTextExtentPoint32A(hdc, szCaption, (int)strlen(szCaption), &sizeCaption);
    SelectObject(hdc, hOld);
    DeleteObject(hCaptionFont);
    ReleaseDC(NULL, hdc);

    RECT rcClient;
    GetClientRect(hWnd, &rcClient);
    RECT rcText = ClientRectOf(hWnd, hText);
    RECT rcBar = ClientRectOf(hWnd, hBar);
    RECT rcButton = ClientRectOf(hWnd, hButton);
    RECT rcWindow = WindowRectOf(hWnd);
    std::string sWhere = std::to_string(nDpi) + " DPI, font height " + std::to_string(tm.tmHeight) +
                         ": text " + RectText(rcText) + ", bar " + RectText(rcBar) + ", button " +
                         RectText(rcButton) + ", client " + RectText(rcClient);
    EXPECT_GE(rcText.bottom - rcText.top, tm.tmHeight) << sWhere;
    EXPECT_GE(rcButton.bottom - rcButton.top, tm.tmHeight * 3 / 2) << sWhere;
    EXPECT_GE(rcButton.right - rcButton.left, sizeCancel.cx + 2 * tm.tmAveCharWidth) << sWhere;
    EXPECT_GE(rcBar.bottom - rcBar.top, tm.tmHeight / 2) << sWhere;
    EXPECT_GE(rcClient.right, 40 * tm.tmAveCharWidth) << sWhere;
    // One under the other, inside the client area, with a margin of at least a few pixels.
    EXPECT_LE(rcText.bottom, rcBar.top) << sWhere;
    EXPECT_LE(rcBar.bottom, rcButton.top) << sWhere;
    for (const RECT &rc : {rcText, rcBar, rcButton})
    {
        EXPECT_GE(rc.left, tm.tmAveCharWidth) << sWhere;
        EXPECT_LE(rc.right, rcClient.right - tm.tmAveCharWidth) << sWhere;
        EXPECT_GE(rc.top, tm.tmHeight / 2) << sWhere;
        EXPECT_LE(rc.bottom, rcClient.bottom - tm.tmHeight / 2) << sWhere;
    }
    EXPECT_GE(rcWindow.right - rcWindow.left, sizeCaption.cx + GetSystemMetrics(SM_CXSIZE))
        << "the caption beside the close box: " << sizeCaption.cx << " + "
        << GetSystemMetrics(SM_CXSIZE) << ", window " << RectText(rcWindow);
    PercentDlgClose();
}

} // namespace
