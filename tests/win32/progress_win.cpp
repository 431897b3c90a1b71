// The progress window of LumoBase.dll: shown with and without an owner, fed, cancelled by its
// Cancel button, Escape and the close box, replaced by hooks, and an export cancelled through it.

#include "fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const char HOST_CLASS[] = "LumoTestHost";
const UINT WM_CLICK_CANCEL = WM_APP + 1;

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
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// A visible top-level window standing for the host's main window.
HWND
CreateHostWindow()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = HostWndProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = HOST_CLASS;
    RegisterClassA(&wc);
    HWND hWnd = CreateWindowExA(0, HOST_CLASS, "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                400, 300, NULL, NULL, wc.hInstance, NULL);
    return hWnd;
}

int32_t
AsArg(const void *p)
{
    return (int32_t)(intptr_t)p;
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
    for (int32_t nPercent : {0, 1, 33, 99, 100})
    {
        EXPECT_EQ(PercentDlgProcess(nPercent), 1);
        EXPECT_EQ(TextOf(GetDlgItem(hWnd, 100)), std::to_string(nPercent) + "%");
    }
    EXPECT_NE(GetDlgItem(hWnd, IDCANCEL), (HWND)NULL);
    EXPECT_EQ(TextOf(GetDlgItem(hWnd, IDCANCEL)), "Cancel");
    PercentDlgClose();
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(FindProgressWindow(), (HWND)NULL);
    PercentDlgClose(); // a second close does nothing
    EXPECT_EQ(PercentDlgProcess(5), 1) << "a report outside the dialog";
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

} // namespace
