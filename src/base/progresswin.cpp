// The progress dialog of the Windows build: a real window with the percentage, a bar and a Cancel
// button, or, while a host has installed hooks, the hooks instead. Progress argument 1 is the
// owner window (0, or a value that is not a window: none), progress argument 2 the address of a
// caption string (0, or a value below 65536: the default caption). The owner is disabled while the
// window is open, as for a modal dialog, and PercentDlgProcess pumps the thread's messages, so
// that the window paints and a click on Cancel (or Escape, or the close box) makes the next report
// answer 0. Whether a dialog is open is kept per thread, as in the native build.

#ifdef _WIN32

#include "lumobase.h"

#include <stdio.h>

namespace
{

const char PROGRESS_CLASS[] = "LumoBaseProgress";
const char DEFAULT_CAPTION[] = "Progress";
const int32_t ID_PERCENT = 100;
const int32_t CLIENT_WIDTH = 320;
const int32_t CLIENT_HEIGHT = 112;
const int32_t MARGIN = 12;
const int32_t BAR_TOP = 36;
const int32_t BAR_HEIGHT = 18;
const int32_t BUTTON_WIDTH = 88;
const int32_t BUTTON_HEIGHT = 26;
const uintptr_t LOWEST_POINTER = 0x10000; // below it Windows maps no memory
const ULONGLONG PUMP_INTERVAL_MS = 15;    // between message pumps while the percentage stays

// What one thread's open dialog is.
struct DIALOGSTATE
{
    bool bOpen;
    bool bHooked;          // the hooks run this dialog, not the window
    HWND hWnd;             // the progress window
    HWND hOwner;           // owner window, or NULL
    bool bOwnerDisabled;   // we disabled hOwner and enable it again on close
    volatile bool bCancel; // the user asked to stop
    int32_t nPercent;      // what the window shows
    ULONGLONG nLastPump;   // GetTickCount64 at the last message pump
};

SRWLOCK g_hookLock = SRWLOCK_INIT;
LUMOPROGRESSHOOKS g_hooks;
bool g_bHooked = false;
thread_local DIALOGSTATE t_dialog;
thread_local bool t_bThreadHooked = false; // this thread's own hooks are installed
thread_local LUMOPROGRESSHOOKS t_threadHooks;

// ModuleInstance: LumoBase's own module handle, which owns the window class.
HINSTANCE
ModuleInstance()
{
    HMODULE hModule = NULL;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)&ModuleInstance, &hModule);
    return (HINSTANCE)hModule;
}

// CurrentHooks: this thread's own hooks, else a copy of the process-wide ones; *pbHooked tells
// whether any are installed.
LUMOPROGRESSHOOKS
CurrentHooks(bool *pbHooked)
{
    if (t_bThreadHooked)
    {
        *pbHooked = true;
        return t_threadHooks;
    }
    AcquireSRWLockShared(&g_hookLock);
    LUMOPROGRESSHOOKS hooks = g_hooks;
    *pbHooked = g_bHooked;
    ReleaseSRWLockShared(&g_hookLock);
    return hooks;
}

// PaintBar: the frame of the bar and its filled part, nPercent of its width.
void
PaintBar(HWND hWnd, HDC hdc, int32_t nPercent)
{
    RECT rcClient;
    GetClientRect(hWnd, &rcClient);
    RECT rcBar = {MARGIN, BAR_TOP, rcClient.right - MARGIN, BAR_TOP + BAR_HEIGHT};
    FrameRect(hdc, &rcBar, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT rcFill = {rcBar.left + 1, rcBar.top + 1, rcBar.right - 1, rcBar.bottom - 1};
    RECT rcRest = rcFill;
    rcFill.right = rcFill.left + (rcFill.right - rcFill.left) * nPercent / 100;
    rcRest.left = rcFill.right;
    FillRect(hdc, &rcFill, GetSysColorBrush(COLOR_HIGHLIGHT));
    FillRect(hdc, &rcRest, GetSysColorBrush(COLOR_WINDOW));
}

// ProgressWndProc: paints the bar; Cancel, Escape and the close box ask the operation to stop.
// The window is destroyed only by PercentDlgClose.
LRESULT CALLBACK
ProgressWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL)
        {
            t_dialog.bCancel = true;
            EnableWindow(GetDlgItem(hWnd, IDCANCEL), FALSE);
            return 0;
        }
        break;
    case WM_CLOSE:
        t_dialog.bCancel = true;
        return 0;
    case WM_PAINT:
    {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hWnd, &ps);
        PaintBar(hWnd, hdc, t_dialog.nPercent);
        EndPaint(hWnd, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// RegisterProgressClass: registers the window class once per load of the library; true when it
// is registered.
bool
RegisterProgressClass(HINSTANCE hInstance)
{
    WNDCLASSEXA wc = {};
    if (GetClassInfoExA(hInstance, PROGRESS_CLASS, &wc))
        return true;
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ProgressWndProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = PROGRESS_CLASS;
    return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// SetPercentText: shows nPercent in the window's text line.
void
SetPercentText(HWND hWnd, int32_t nPercent)
{
    char szText[16];
    snprintf(szText, sizeof(szText), "%d%%", (int)nPercent);
    SetDlgItemTextA(hWnd, ID_PERCENT, szText);
}

// PumpMessages: dispatches every message waiting for this thread. A WM_QUIT is posted again for
// the host's own loop and counts as a cancel.
void
PumpMessages(HWND hWnd)
{
    t_dialog.nLastPump = GetTickCount64();
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
    {
        if (msg.message == WM_QUIT)
        {
            PostQuitMessage((int)msg.wParam);
            t_dialog.bCancel = true;
            return;
        }
        if (!IsDialogMessageA(hWnd, &msg))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

// OpenProgressWindow: creates and shows the window, owned by hOwner (may be NULL), with the
// caption pszCaption; disables the owner. Returns false, nothing created, on failure.
bool
OpenProgressWindow(HWND hOwner, const char *pszCaption)
{
    HINSTANCE hInstance = ModuleInstance();
    if (!RegisterProgressClass(hInstance))
        return false;

    DWORD dwStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    DWORD dwExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    RECT rc = {0, 0, CLIENT_WIDTH, CLIENT_HEIGHT};
    AdjustWindowRectEx(&rc, dwStyle, FALSE, dwExStyle);
    int32_t nWidth = rc.right - rc.left;
    int32_t nHeight = rc.bottom - rc.top;

    // Centred on the owner, or on the work area of the screen.
    RECT rcCentre;
    if (!hOwner || !GetWindowRect(hOwner, &rcCentre))
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcCentre, 0);
    int32_t x = rcCentre.left + (rcCentre.right - rcCentre.left - nWidth) / 2;
    int32_t y = rcCentre.top + (rcCentre.bottom - rcCentre.top - nHeight) / 2;

    HWND hWnd = CreateWindowExA(dwExStyle, PROGRESS_CLASS, pszCaption, dwStyle, x, y, nWidth,
                                nHeight, hOwner, NULL, hInstance, NULL);
    if (!hWnd)
        return false;
    HFONT hFont = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
    HWND hText = CreateWindowExA(0, "STATIC", "0%", WS_CHILD | WS_VISIBLE | SS_LEFT, MARGIN, MARGIN,
                                 CLIENT_WIDTH - 2 * MARGIN, 18, hWnd, (HMENU)(INT_PTR)ID_PERCENT,
                                 hInstance, NULL);
    HWND hButton = CreateWindowExA(
        0, "BUTTON", "Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
        (CLIENT_WIDTH - BUTTON_WIDTH) / 2, CLIENT_HEIGHT - MARGIN - BUTTON_HEIGHT, BUTTON_WIDTH,
        BUTTON_HEIGHT, hWnd, (HMENU)(INT_PTR)IDCANCEL, hInstance, NULL);
    if (!hText || !hButton)
    {
        DestroyWindow(hWnd);
        return false;
    }
    SendMessageA(hText, WM_SETFONT, (WPARAM)hFont, FALSE);
    SendMessageA(hButton, WM_SETFONT, (WPARAM)hFont, FALSE);

    t_dialog.hWnd = hWnd;
    t_dialog.hOwner = hOwner;
    t_dialog.bOwnerDisabled = false;
    t_dialog.bCancel = false;
    t_dialog.nPercent = 0;
    if (hOwner && IsWindowEnabled(hOwner))
    {
        EnableWindow(hOwner, FALSE);
        t_dialog.bOwnerDisabled = true;
    }
    ShowWindow(hWnd, SW_SHOWNORMAL);
    UpdateWindow(hWnd);
    SetFocus(hButton);
    PumpMessages(hWnd);
    return true;
}

// CloseProgressWindow: enables the owner again (before the window goes, so that it gets the
// activation back) and destroys the window.
void
CloseProgressWindow()
{
    if (t_dialog.bOwnerDisabled)
        EnableWindow(t_dialog.hOwner, TRUE);
    DestroyWindow(t_dialog.hWnd);
    t_dialog.hWnd = NULL;
    t_dialog.hOwner = NULL;
    t_dialog.bOwnerDisabled = false;
}

} // namespace

extern "C"
{

    // LumoBaseSetProgressHooks: copies *pHooks, which then run the dialog instead of the window
    // (a member left NULL is silent); NULL gives the window back.
    LUMOBASE_API void LUMOBASE_CALL LumoBaseSetProgressHooks(const LUMOPROGRESSHOOKS *pHooks)
    {
        AcquireSRWLockExclusive(&g_hookLock);
        g_hooks = pHooks ? *pHooks : LUMOPROGRESSHOOKS{};
        g_bHooked = pHooks != NULL;
        ReleaseSRWLockExclusive(&g_hookLock);
    }

    // LumoBaseSetThreadProgressHooks: copies *pHooks as the calling thread's own hooks, which run
    // this thread's dialogs instead of the window or the process-wide hooks; NULL removes them.
    // FALSE, and nothing changes, while a dialog is open on this thread.
    LUMOBASE_API BOOL LUMOBASE_CALL LumoBaseSetThreadProgressHooks(const LUMOPROGRESSHOOKS *pHooks)
    {
        if (t_dialog.bOpen)
            return FALSE;
        t_threadHooks = pHooks ? *pHooks : LUMOPROGRESSHOOKS{};
        t_bThreadHooked = pHooks != NULL;
        return TRUE;
    }

    // PercentDlgOpen: opens the dialog (window or hooks) for the caller's two progress arguments;
    // nonzero when it is open. A second open on a thread whose dialog is open fails.
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgOpen(int32_t nArg1, int32_t nArg2)
    {
        if (t_dialog.bOpen)
            return 0;
        bool bHooked = false;
        LUMOPROGRESSHOOKS hooks = CurrentHooks(&bHooked);
        if (bHooked)
        {
            if (hooks.pfnOpen && hooks.pfnOpen(hooks.pContext, nArg1, nArg2) == 0)
                return 0;
        }
        else
        {
            HWND hOwner = (HWND)(intptr_t)nArg1;
            if (hOwner && !IsWindow(hOwner))
                hOwner = NULL;
            uintptr_t nCaption = (uintptr_t)(uint32_t)nArg2;
            const char *pszCaption =
                nCaption >= LOWEST_POINTER ? (const char *)nCaption : DEFAULT_CAPTION;
            if (!OpenProgressWindow(hOwner, pszCaption))
                return 0;
        }
        t_dialog.bOpen = true;
        t_dialog.bHooked = bHooked;
        return 1;
    }

    // PercentDlgProcess: shows nPercent and lets the window run; 0 once the user has cancelled.
    // Outside an open dialog it does nothing and returns 1.
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgProcess(int32_t nPercent)
    {
        if (!t_dialog.bOpen)
            return 1;
        if (t_dialog.bHooked)
        {
            bool bHooked = false;
            LUMOPROGRESSHOOKS hooks = CurrentHooks(&bHooked);
            if (hooks.pfnProcess)
                return hooks.pfnProcess(hooks.pContext, nPercent) != 0;
            return 1;
        }
        // The window is redrawn when the percentage changes; messages are pumped then, and
        // otherwise every PUMP_INTERVAL_MS, so that reports of many rows stay cheap.
        int32_t nShown = nPercent < 0 ? 0 : (nPercent > 100 ? 100 : nPercent);
        if (nShown != t_dialog.nPercent)
        {
            t_dialog.nPercent = nShown;
            SetPercentText(t_dialog.hWnd, nShown);
            InvalidateRect(t_dialog.hWnd, NULL, FALSE);
            PumpMessages(t_dialog.hWnd);
        }
        else if (GetTickCount64() - t_dialog.nLastPump >= PUMP_INTERVAL_MS)
            PumpMessages(t_dialog.hWnd);
        return t_dialog.bCancel ? 0 : 1;
    }

    // PercentDlgClose: closes the dialog opened on this thread, if any.
    LUMOBASE_API void LUMOBASE_CALL PercentDlgClose(void)
    {
        if (!t_dialog.bOpen)
            return;
        t_dialog.bOpen = false;
        if (t_dialog.bHooked)
        {
            bool bHooked = false;
            LUMOPROGRESSHOOKS hooks = CurrentHooks(&bHooked);
            if (hooks.pfnClose)
                hooks.pfnClose(hooks.pContext);
            return;
        }
        CloseProgressWindow();
    }

    // DllMain: nothing to set up; when the library is unloaded while the process goes on, its
    // window class goes too, so that a later load at another address registers its own.
    BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
    {
        if (dwReason == DLL_PROCESS_DETACH && pReserved == NULL)
            UnregisterClassA(PROGRESS_CLASS, hInstance);
        return TRUE;
    }

} // extern "C"

#endif // _WIN32
