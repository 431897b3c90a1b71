// The progress dialog of the Windows build: a real window with the percentage, a progress bar and a
// Cancel button, or, while a host has installed hooks, the hooks instead. Progress argument 1 is
// the owner window (0, or a value that is not a window: none), progress argument 2 the address of
// a caption string (0, or a value below 65536: the default caption). PercentDlgProcess pumps the
// thread's messages, so that the window paints and a click on Cancel (or Escape, or the close box)
// makes the next report answer 0. Whether a dialog is open is kept per thread, as in the native
// build.
//
// Ownership: the window is owned by the top-level window of the one passed (a child window's frame
// is what must stop taking input), which is disabled while the window is open, as under a modal
// dialog. A window of another thread is never owned or disabled: owning it would attach the two
// threads' input queues and disabling it sends it a message, either of which hangs a worker whose
// UI thread waits for it without pumping messages. The window is then shown unowned, centred on
// the window passed. Owners are counted across threads: an owner is enabled again when the last
// dialog on it closes, and only if it was enabled before the first.
//
// Layout: in dialog units of the message font of the system (which follows the system DPI), the
// window kept inside the work area of its owner's monitor, a second window open at the same time
// set off from the first by the height of a caption. The controls are made inside the activation
// context of LumoBase's manifest (progresswin.rc), so that they have the visual styles of the
// system's own dialogs whether or not the host asks for them.

#ifdef _WIN32

#include "lumobase.h"
#include "win32/threadstate.h"

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char DIALOG_CLASS[] = "LumoBaseProgress";
const char DEFAULT_CAPTION[] = "Progress";
const char CANCEL_TEXT[] = "Cancel";
const int32_t ID_PERCENT = 100;
const int32_t ID_BAR = 101;
const int32_t STYLES_MANIFEST_ID = 2; // progresswin.rc: the manifest asking for common controls 6
const uintptr_t LOWEST_POINTER = 0x10000; // below it Windows maps no memory
const ULONGLONG PUMP_INTERVAL_MS = 15;    // between message pumps while nothing is waiting
const ULONGLONG REDRAW_INTERVAL_MS = 20;  // between two percentages shown
const size_t MAX_OWNERS = 64;             // owners disabled at one time, across threads
const size_t MAX_OPEN = 64;               // windows placed at one time, across threads
const int32_t MAX_OFFSETS = 16;           // places tried for a window that would cover another

// DIALOGUNITS: the window's layout in dialog units (4 per average character width, 8 per
// character height), top to bottom.
struct DIALOGUNITS
{
    int32_t nClientWidth;
    int32_t nMargin; // around the text, the bar and the button
    int32_t nTextHeight;
    int32_t nTextGap; // between the text and the bar
    int32_t nBarHeight;
    int32_t nButtonGap; // between the bar and the button
    int32_t nButtonWidth;
    int32_t nButtonHeight;
    int32_t nButtonPadding; // each side of the button text, at the least
};

const DIALOGUNITS DLU = {186, 7, 8, 3, 10, 7, 50, 14, 6};

// What one thread's open dialog is.
struct DIALOGSTATE
{
    bool bOpen;
    bool bHooked;          // the hooks run this dialog, not the window
    HWND hWnd;             // the progress window
    HWND hOwner;           // owner window (disabled while open), or NULL
    HFONT hFont;           // the controls' font, deleted with the window
    HMODULE hComctl;       // common controls, loaded while the window is open
    volatile bool bCancel; // the user asked to stop
    int32_t nPercent;      // what the window shows
    int32_t nReported;     // the percentage of the last report
    ULONGLONG nLastPump;   // GetTickCount64 at the last message pump
    ULONGLONG nLastRedraw; // GetTickCount64 when the percentage shown last changed
};

// An owner disabled by open progress windows.
struct OWNERENTRY
{
    HWND hOwner;
    int32_t nDialogs; // open windows on it
    bool bWasEnabled; // enabled before the first; enabled again after the last
};

// Where an open progress window was put.
struct OPENWINDOW
{
    DWORD dwThread;
    int32_t x;
    int32_t y;
};

// The layout of the window's client area, in pixels.
struct PROGRESSLAYOUT
{
    int32_t nClientWidth;
    int32_t nClientHeight;
    RECT rcText;
    RECT rcBar;
    RECT rcButton;
};

SRWLOCK g_hookLock = SRWLOCK_INIT;
LUMOPROGRESSHOOKS g_hooks;
bool g_bHooked = false;

// What one thread keeps: its dialog and its own hooks, in a block of the module's per-thread
// storage (given back when the DLL unloads).
struct THREADSTATE
{
    DIALOGSTATE dialog;
    bool bThreadHooked; // this thread's own hooks are installed
    LUMOPROGRESSHOOKS threadHooks;
};
THREADSLOT g_stateSlot = THREADSLOT_INIT(THREADSTATE);

INIT_ONCE g_stylesOnce = INIT_ONCE_STATIC_INIT;
HANDLE g_hStylesContext = INVALID_HANDLE_VALUE; // activation context of the manifest, made once

SRWLOCK g_windowLock = SRWLOCK_INIT; // guards the two tables below
OWNERENTRY g_aOwners[MAX_OWNERS];
size_t g_nOwners = 0;
OPENWINDOW g_aOpen[MAX_OPEN];
size_t g_nOpen = 0;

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

// ThisThread: the calling thread's state, made on its first use; NULL when memory is short.
THREADSTATE *
ThisThread()
{
    return (THREADSTATE *)ThreadBlock(&g_stateSlot);
}

// Dialog: the calling thread's dialog, on a thread whose state exists (one that opened a dialog).
DIALOGSTATE &
Dialog()
{
    return ThisThread()->dialog;
}

// CurrentHooks: this thread's own hooks, else a copy of the process-wide ones; *pbHooked tells
// whether any are installed.
LUMOPROGRESSHOOKS
CurrentHooks(bool *pbHooked)
{
    const THREADSTATE *pState = ThisThread();
    if (pState && pState->bThreadHooked)
    {
        *pbHooked = true;
        return pState->threadHooks;
    }
    AcquireSRWLockShared(&g_hookLock);
    LUMOPROGRESSHOOKS hooks = g_hooks;
    *pbHooked = g_bHooked;
    ReleaseSRWLockShared(&g_hookLock);
    return hooks;
}

// ProgressWndProc: Cancel, Escape and the close box ask the operation to stop. The window is
// destroyed only by PercentDlgClose.
LRESULT CALLBACK
ProgressWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL)
        {
            Dialog().bCancel = true;
            EnableWindow(GetDlgItem(hWnd, IDCANCEL), FALSE);
            return 0;
        }
        break;
    case WM_CLOSE:
        Dialog().bCancel = true;
        return 0;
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
    if (GetClassInfoExA(hInstance, DIALOG_CLASS, &wc))
        return true;
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ProgressWndProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = DIALOG_CLASS;
    return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// LoadCommonControls: loads the common controls and registers the progress bar class; the module
// (to be freed after the window is gone), or NULL.
HMODULE
LoadCommonControls()
{
    typedef BOOL(WINAPI * INITCOMMONCONTROLSEX_FN)(const INITCOMMONCONTROLSEX *);
    HMODULE hComctl = LoadLibraryA("comctl32.dll");
    if (!hComctl)
        return NULL;
    INITCOMMONCONTROLSEX_FN pfnInit =
        (INITCOMMONCONTROLSEX_FN)(void (*)(void))GetProcAddress(hComctl, "InitCommonControlsEx");
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_PROGRESS_CLASS};
    if (!pfnInit || !pfnInit(&icc))
    {
        FreeLibrary(hComctl);
        return NULL;
    }
    return hComctl;
}

// CreateDialogFont: the message font of the system, which Windows sizes for the system DPI (a
// font of 8 points at nDpi when the system does not say). The caller deletes it.
HFONT
CreateDialogFont(int32_t nDpi, LOGFONTA *pCaptionFont)
{
    NONCLIENTMETRICSA ncm = {};
    ncm.cbSize = sizeof(ncm);
    if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0))
    {
        *pCaptionFont = ncm.lfCaptionFont;
        return CreateFontIndirectA(&ncm.lfMessageFont);
    }
    LOGFONTA lf = {};
    lf.lfHeight = -MulDiv(8, nDpi, 72);
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    strcpy(lf.lfFaceName, "MS Shell Dlg");
    *pCaptionFont = lf;
    return CreateFontIndirectA(&lf);
}

// TextWidth: the width in pixels of pszText in hFont.
int32_t
TextWidth(HDC hdc, HFONT hFont, const char *pszText)
{
    HGDIOBJ hOld = SelectObject(hdc, hFont);
    SIZE size = {0, 0};
    GetTextExtentPoint32A(hdc, pszText, (int)strlen(pszText), &size);
    SelectObject(hdc, hOld);
    return size.cx;
}

// LayOut: the client area in pixels from the dialog units of hFont, wide enough for the caption
// pszCaption in the caption font next to the close box, at most nMaxClientWidth wide.
PROGRESSLAYOUT
LayOut(HDC hdc, HFONT hFont, HFONT hCaptionFont, const char *pszCaption, int32_t nMaxClientWidth)
{
    // Dialog base units: the average width of the Latin letters and the height of the font.
    HGDIOBJ hOld = SelectObject(hdc, hFont);
    TEXTMETRICA tm = {};
    GetTextMetricsA(hdc, &tm);
    SIZE size = {0, 0};
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    GetTextExtentPoint32A(hdc, LETTERS, 52, &size);
    SelectObject(hdc, hOld);
    int32_t nBaseX = (size.cx / 26 + 1) / 2;
    int32_t nBaseY = tm.tmHeight;
    if (nBaseX < 1)
        nBaseX = 1;
    if (nBaseY < 1)
        nBaseY = 1;

    PROGRESSLAYOUT layout = {};
    int32_t nMarginX = MulDiv(DLU.nMargin, nBaseX, 4);
    int32_t nMarginY = MulDiv(DLU.nMargin, nBaseY, 8);
    int32_t nWidth = MulDiv(DLU.nClientWidth, nBaseX, 4);
    // The caption, the close box and a little room between them fit on the caption bar.
    int32_t nCaptionWidth = TextWidth(hdc, hCaptionFont, pszCaption) + GetSystemMetrics(SM_CXSIZE) +
                            3 * GetSystemMetrics(SM_CXSMICON) / 2;
    if (nCaptionWidth > nWidth)
        nWidth = nCaptionWidth;
    if (nWidth > nMaxClientWidth)
        nWidth = nMaxClientWidth;
    int32_t nButtonWidth = MulDiv(DLU.nButtonWidth, nBaseX, 4);
    int32_t nButtonText =
        TextWidth(hdc, hFont, CANCEL_TEXT) + 2 * MulDiv(DLU.nButtonPadding, nBaseX, 4);
    if (nButtonText > nButtonWidth)
        nButtonWidth = nButtonText;

    int32_t y = nMarginY;
    int32_t nTextHeight = MulDiv(DLU.nTextHeight, nBaseY, 8);
    if (nTextHeight < tm.tmHeight + tm.tmExternalLeading)
        nTextHeight = tm.tmHeight + tm.tmExternalLeading;
    layout.rcText = {nMarginX, y, nWidth - nMarginX, y + nTextHeight};
    y += nTextHeight + MulDiv(DLU.nTextGap, nBaseY, 8);
    layout.rcBar = {nMarginX, y, nWidth - nMarginX, y + MulDiv(DLU.nBarHeight, nBaseY, 8)};
    y = layout.rcBar.bottom + MulDiv(DLU.nButtonGap, nBaseY, 8);
    int32_t xButton = (nWidth - nButtonWidth) / 2;
    layout.rcButton = {xButton, y, xButton + nButtonWidth,
                       y + MulDiv(DLU.nButtonHeight, nBaseY, 8)};
    layout.nClientWidth = nWidth;
    layout.nClientHeight = layout.rcButton.bottom + nMarginY;
    return layout;
}

// CentreRect: the rectangle to centre on for hCentre (NULL: none, *prc untouched, false): its
// window rectangle, or for a minimized window the rectangle it has when restored, in screen
// coordinates.
bool
CentreRect(HWND hCentre, RECT *prc)
{
    if (!hCentre)
        return false;
    if (!IsIconic(hCentre))
        return GetWindowRect(hCentre, prc) != 0;
    WINDOWPLACEMENT wp = {};
    wp.length = sizeof(wp);
    if (!GetWindowPlacement(hCentre, &wp) || IsRectEmpty(&wp.rcNormalPosition))
        return false;
    RECT rc = wp.rcNormalPosition;
    // The restored rectangle of a top-level window is in workspace coordinates: relative to the
    // work area of its monitor, where screen coordinates are relative to the monitor.
    if (!(GetWindowLongA(hCentre, GWL_EXSTYLE) & WS_EX_TOOLWINDOW))
    {
        MONITORINFO mi = {};
        mi.cbSize = sizeof(mi);
        if (GetMonitorInfoA(MonitorFromRect(&rc, MONITOR_DEFAULTTONEAREST), &mi))
            OffsetRect(&rc, mi.rcWork.left - mi.rcMonitor.left, mi.rcWork.top - mi.rcMonitor.top);
    }
    *prc = rc;
    return true;
}

// WorkArea: the work area of the monitor of prcCentre (NULL: the primary monitor).
RECT
WorkArea(const RECT *prcCentre)
{
    POINT ptOrigin = {0, 0};
    HMONITOR hMonitor = prcCentre ? MonitorFromRect(prcCentre, MONITOR_DEFAULTTONEAREST)
                                  : MonitorFromPoint(ptOrigin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    RECT rcWork;
    if (hMonitor && GetMonitorInfoA(hMonitor, &mi))
        rcWork = mi.rcWork;
    else
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcWork, 0);
    return rcWork;
}

// ClampInto: x, y moved so that a window of nWidth x nHeight lies inside rcWork (its top left
// corner inside where the window is larger).
void
ClampInto(const RECT &rcWork, int32_t nWidth, int32_t nHeight, int32_t *px, int32_t *py)
{
    if (*px > rcWork.right - nWidth)
        *px = rcWork.right - nWidth;
    if (*px < rcWork.left)
        *px = rcWork.left;
    if (*py > rcWork.bottom - nHeight)
        *py = rcWork.bottom - nHeight;
    if (*py < rcWork.top)
        *py = rcWork.top;
}

// PlaceWindow: the top left corner of a window of nWidth x nHeight centred on hCentre (or the
// work area), inside the work area, set off from the windows already open by a caption height;
// the place is recorded as this thread's until ForgetPlace.
POINT
PlaceWindow(HWND hCentre, int32_t nWidth, int32_t nHeight)
{
    RECT rcCentre;
    bool bCentre = CentreRect(hCentre, &rcCentre);
    RECT rcWork = WorkArea(bCentre ? &rcCentre : NULL);
    if (!bCentre)
        rcCentre = rcWork;
    int32_t x0 = rcCentre.left + (rcCentre.right - rcCentre.left - nWidth) / 2;
    int32_t y0 = rcCentre.top + (rcCentre.bottom - rcCentre.top - nHeight) / 2;
    int32_t nStep = GetSystemMetrics(SM_CYCAPTION);
    if (nStep < 8)
        nStep = 8;

    AcquireSRWLockExclusive(&g_windowLock);
    // The centred place, then one step down and right, one up and left, two down and right...:
    // the first that no open window has taken (the centred one when all are).
    int32_t xFirst = x0;
    int32_t yFirst = y0;
    ClampInto(rcWork, nWidth, nHeight, &xFirst, &yFirst);
    POINT pt = {xFirst, yFirst};
    for (int32_t i = 0; i <= 2 * MAX_OFFSETS; i++)
    {
        int32_t nOffset = (i + 1) / 2 * (i % 2 == 1 ? 1 : -1) * nStep;
        int32_t x = x0 + nOffset;
        int32_t y = y0 + nOffset;
        ClampInto(rcWork, nWidth, nHeight, &x, &y);
        bool bTaken = false;
        for (size_t j = 0; j < g_nOpen && !bTaken; j++)
            bTaken = abs(g_aOpen[j].x - x) < nStep / 2 && abs(g_aOpen[j].y - y) < nStep / 2;
        if (!bTaken)
        {
            pt.x = x;
            pt.y = y;
            break;
        }
    }
    if (g_nOpen < MAX_OPEN)
        g_aOpen[g_nOpen++] = {GetCurrentThreadId(), (int32_t)pt.x, (int32_t)pt.y};
    ReleaseSRWLockExclusive(&g_windowLock);
    return pt;
}

// ForgetPlace: drops the place PlaceWindow recorded for this thread.
void
ForgetPlace()
{
    DWORD dwThread = GetCurrentThreadId();
    AcquireSRWLockExclusive(&g_windowLock);
    for (size_t i = 0; i < g_nOpen; i++)
        if (g_aOpen[i].dwThread == dwThread)
        {
            g_aOpen[i] = g_aOpen[--g_nOpen];
            break;
        }
    ReleaseSRWLockExclusive(&g_windowLock);
}

// DisableOwner: counts one more open window on hOwner and disables it at the first, if it is
// enabled. The window message that disabling sends is sent outside the lock.
void
DisableOwner(HWND hOwner)
{
    bool bDisable = false;
    AcquireSRWLockExclusive(&g_windowLock);
    size_t i = 0;
    while (i < g_nOwners && g_aOwners[i].hOwner != hOwner)
        i++;
    if (i < g_nOwners)
        g_aOwners[i].nDialogs++;
    else if (g_nOwners < MAX_OWNERS)
    {
        bDisable = IsWindowEnabled(hOwner) != 0;
        g_aOwners[g_nOwners++] = {hOwner, 1, bDisable};
    }
    ReleaseSRWLockExclusive(&g_windowLock);
    if (bDisable)
        EnableWindow(hOwner, FALSE);
}

// EnableOwner: counts one window fewer on hOwner and enables it again after the last, if it was
// enabled before the first.
void
EnableOwner(HWND hOwner)
{
    bool bEnable = false;
    AcquireSRWLockExclusive(&g_windowLock);
    for (size_t i = 0; i < g_nOwners; i++)
        if (g_aOwners[i].hOwner == hOwner)
        {
            if (--g_aOwners[i].nDialogs == 0)
            {
                bEnable = g_aOwners[i].bWasEnabled;
                g_aOwners[i] = g_aOwners[--g_nOwners];
            }
            break;
        }
    ReleaseSRWLockExclusive(&g_windowLock);
    if (bEnable && IsWindow(hOwner))
        EnableWindow(hOwner, TRUE);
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
    Dialog().nLastPump = GetTickCount64();
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
    {
        if (msg.message == WM_QUIT)
        {
            PostQuitMessage((int)msg.wParam);
            Dialog().bCancel = true;
            return;
        }
        if (!IsDialogMessageA(hWnd, &msg))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

// StylesContextOnce: creates the activation context of LumoBase's manifest (common controls 6, the
// visual styles), or leaves g_hStylesContext INVALID_HANDLE_VALUE.
BOOL CALLBACK
StylesContextOnce(PINIT_ONCE, PVOID, PVOID *)
{
    ACTCTXA actx = {};
    actx.cbSize = sizeof(actx);
    actx.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    actx.hModule = ModuleInstance();
    actx.lpResourceName = MAKEINTRESOURCEA(STYLES_MANIFEST_ID);
    g_hStylesContext = CreateActCtxA(&actx);
    return TRUE;
}

// CreateProgressWindow: creates the window (hidden) and its controls, owned by hOwner (may be
// NULL), placed for hCentre (may be NULL), and records it in t_dialog; NULL, nothing left, on
// failure. Runs inside the visual-styles activation context, so that the controls and the common
// controls loaded here are the styled ones.
HWND
CreateProgressWindow(HWND hCentre, HWND hOwner, const char *pszCaption)
{
    HINSTANCE hInstance = ModuleInstance();
    HDC hdc = GetDC(NULL);
    int32_t nDpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 96;
    LOGFONTA lfCaption = {};
    HFONT hFont = CreateDialogFont(nDpi > 0 ? nDpi : 96, &lfCaption);
    HFONT hCaptionFont = CreateFontIndirectA(&lfCaption);
    HMODULE hComctl = LoadCommonControls();
    if (!hdc || !hFont || !hCaptionFont || !hComctl)
    {
        if (hdc)
            ReleaseDC(NULL, hdc);
        if (hFont)
            DeleteObject(hFont);
        if (hCaptionFont)
            DeleteObject(hCaptionFont);
        if (hComctl)
            FreeLibrary(hComctl);
        return NULL;
    }

    DWORD dwStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    DWORD dwExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    RECT rcFrame = {0, 0, 0, 0};
    AdjustWindowRectEx(&rcFrame, dwStyle, FALSE, dwExStyle);
    int32_t nFrameWidth = rcFrame.right - rcFrame.left;
    RECT rcCentre;
    RECT rcWork = WorkArea(CentreRect(hCentre, &rcCentre) ? &rcCentre : NULL);
    PROGRESSLAYOUT layout =
        LayOut(hdc, hFont, hCaptionFont, pszCaption, rcWork.right - rcWork.left - nFrameWidth);
    ReleaseDC(NULL, hdc);
    DeleteObject(hCaptionFont);
    int32_t nWidth = layout.nClientWidth + nFrameWidth;
    int32_t nHeight = layout.nClientHeight + rcFrame.bottom - rcFrame.top;
    POINT pt = PlaceWindow(hCentre, nWidth, nHeight);

    HWND hWnd = CreateWindowExA(dwExStyle, DIALOG_CLASS, pszCaption, dwStyle, pt.x, pt.y, nWidth,
                                nHeight, hOwner, NULL, hInstance, NULL);
    HWND hText = NULL;
    HWND hBar = NULL;
    HWND hButton = NULL;
    if (hWnd)
    {
        const RECT &rcT = layout.rcText;
        const RECT &rcP = layout.rcBar;
        const RECT &rcB = layout.rcButton;
        hText = CreateWindowExA(0, "STATIC", "0%", WS_CHILD | WS_VISIBLE | SS_LEFT, rcT.left,
                                rcT.top, rcT.right - rcT.left, rcT.bottom - rcT.top, hWnd,
                                (HMENU)(INT_PTR)ID_PERCENT, hInstance, NULL);
        hBar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, rcP.left, rcP.top,
                               rcP.right - rcP.left, rcP.bottom - rcP.top, hWnd,
                               (HMENU)(INT_PTR)ID_BAR, hInstance, NULL);
        hButton = CreateWindowExA(0, "BUTTON", CANCEL_TEXT,
                                  WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, rcB.left,
                                  rcB.top, rcB.right - rcB.left, rcB.bottom - rcB.top, hWnd,
                                  (HMENU)(INT_PTR)IDCANCEL, hInstance, NULL);
    }
    if (!hWnd || !hText || !hBar || !hButton)
    {
        if (hWnd)
            DestroyWindow(hWnd);
        ForgetPlace();
        DeleteObject(hFont);
        FreeLibrary(hComctl);
        return NULL;
    }
    SendMessageA(hText, WM_SETFONT, (WPARAM)hFont, FALSE);
    SendMessageA(hButton, WM_SETFONT, (WPARAM)hFont, FALSE);
    SendMessageA(hBar, PBM_SETRANGE32, 0, 100);

    DIALOGSTATE &dialog = Dialog();
    dialog.hWnd = hWnd;
    dialog.hOwner = hOwner;
    dialog.hFont = hFont;
    dialog.hComctl = hComctl;
    dialog.bCancel = false;
    dialog.nPercent = 0;
    dialog.nReported = 0;
    dialog.nLastRedraw = 0;
    return hWnd;
}

// OpenProgressWindow: creates and shows the window for the window hArg passed by the host (NULL:
// none) with the caption pszCaption; owns and disables hArg's top-level window when this thread
// made it. Returns false, nothing created or disabled, on failure.
bool
OpenProgressWindow(HWND hArg, const char *pszCaption)
{
    if (!RegisterProgressClass(ModuleInstance()))
        return false;
    HWND hCentre = hArg ? GetAncestor(hArg, GA_ROOT) : NULL;
    if (hArg && !hCentre)
        hCentre = hArg;
    HWND hOwner =
        hCentre && GetWindowThreadProcessId(hCentre, NULL) == GetCurrentThreadId() ? hCentre : NULL;

    // Without the manifest's context (none could be made) the controls are those of the host's.
    InitOnceExecuteOnce(&g_stylesOnce, StylesContextOnce, NULL, NULL);
    ULONG_PTR uCookie = 0;
    bool bActivated =
        g_hStylesContext != INVALID_HANDLE_VALUE && ActivateActCtx(g_hStylesContext, &uCookie);
    HWND hWnd = CreateProgressWindow(hCentre, hOwner, pszCaption);
    if (bActivated)
        DeactivateActCtx(0, uCookie);
    if (!hWnd)
        return false;

    if (hOwner)
        DisableOwner(hOwner);
    ShowWindow(hWnd, SW_SHOWNORMAL);
    UpdateWindow(hWnd);
    SetFocus(GetDlgItem(hWnd, IDCANCEL));
    PumpMessages(hWnd);
    return true;
}

// CloseProgressWindow: enables the owner again when this was the last window on it (before the
// window goes, so that it gets the activation back), destroys the window and frees its font.
//
// The window is destroyed without being hidden first (its visible style taken away, then the
// place it covered repainted): hiding a window makes Wine's X11 driver wait up to 2 s for a
// window manager to acknowledge it, and where none runs the close would always take that long.
void
CloseProgressWindow()
{
    DIALOGSTATE &dialog = Dialog();
    if (dialog.hOwner)
        EnableOwner(dialog.hOwner);
    RECT rcCovered = {};
    bool bCovered = GetWindowRect(dialog.hWnd, &rcCovered) != 0;
    SetWindowLongPtrA(dialog.hWnd, GWL_STYLE,
                      GetWindowLongPtrA(dialog.hWnd, GWL_STYLE) & ~(LONG_PTR)WS_VISIBLE);
    DestroyWindow(dialog.hWnd);
    if (bCovered)
        RedrawWindow(NULL, &rcCovered, NULL,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    ForgetPlace();
    DeleteObject(dialog.hFont);
    FreeLibrary(dialog.hComctl);
    dialog.hWnd = NULL;
    dialog.hOwner = NULL;
    dialog.hFont = NULL;
    dialog.hComctl = NULL;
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
        THREADSTATE *pState = ThisThread();
        if (!pState)
            return pHooks == NULL;
        if (pState->dialog.bOpen)
            return FALSE;
        pState->threadHooks = pHooks ? *pHooks : LUMOPROGRESSHOOKS{};
        pState->bThreadHooked = pHooks != NULL;
        return TRUE;
    }

    // PercentDlgOpen: opens the dialog (window or hooks) for the caller's two progress arguments;
    // nonzero when it is open. A second open on a thread whose dialog is open fails.
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgOpen(LUMOPROGARG nArg1, LUMOPROGARG nArg2)
    {
        THREADSTATE *pState = ThisThread();
        if (!pState || pState->dialog.bOpen)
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
            uintptr_t nCaption = (uintptr_t)nArg2;
            const char *pszCaption =
                nCaption >= LOWEST_POINTER ? (const char *)nCaption : DEFAULT_CAPTION;
            if (!OpenProgressWindow(hOwner, pszCaption))
                return 0;
        }
        pState->dialog.bOpen = true;
        pState->dialog.bHooked = bHooked;
        return 1;
    }

    // PercentDlgProcess: shows nPercent and lets the window run; 0 once the user has cancelled.
    // Outside an open dialog it does nothing and returns 1.
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgProcess(int32_t nPercent)
    {
        THREADSTATE *pState = ThisThread();
        if (!pState || !pState->dialog.bOpen)
            return 1;
        DIALOGSTATE &dialog = pState->dialog;
        if (dialog.bHooked)
        {
            bool bHooked = false;
            LUMOPROGRESSHOOKS hooks = CurrentHooks(&bHooked);
            if (hooks.pfnProcess)
                return hooks.pfnProcess(hooks.pContext, nPercent) != 0;
            return 1;
        }
        // Redrawing and pumping cost far more than an operation's step between two reports, so
        // the window shows a new percentage at most every REDRAW_INTERVAL_MS (and at once when
        // it reaches 100), and messages are pumped then, every PUMP_INTERVAL_MS, and when the
        // percentage moves while input or a posted message (a click on Cancel, WM_QUIT) waits.
        // A report of the same percentage within the interval costs a look at the clock.
        int32_t nShown = nPercent < 0 ? 0 : (nPercent > 100 ? 100 : nPercent);
        ULONGLONG nNow = GetTickCount64();
        bool bMoved = nShown != dialog.nReported;
        dialog.nReported = nShown;
        if (nShown != dialog.nPercent &&
            (nShown == 100 || nNow - dialog.nLastRedraw >= REDRAW_INTERVAL_MS))
        {
            dialog.nPercent = nShown;
            dialog.nLastRedraw = nNow;
            SetPercentText(dialog.hWnd, nShown);
            SendDlgItemMessageA(dialog.hWnd, ID_BAR, PBM_SETPOS, (WPARAM)nShown, 0);
            PumpMessages(dialog.hWnd);
        }
        else if (nNow - dialog.nLastPump >= PUMP_INTERVAL_MS ||
                 (bMoved && (GetQueueStatus(QS_INPUT | QS_POSTMESSAGE) & 0xFFFF) != 0))
            PumpMessages(dialog.hWnd);
        return dialog.bCancel ? 0 : 1;
    }

    // PercentDlgClose: closes the dialog opened on this thread, if any.
    LUMOBASE_API void LUMOBASE_CALL PercentDlgClose(void)
    {
        THREADSTATE *pState = ThisThread();
        if (!pState || !pState->dialog.bOpen)
            return;
        pState->dialog.bOpen = false;
        if (pState->dialog.bHooked)
        {
            bool bHooked = false;
            LUMOPROGRESSHOOKS hooks = CurrentHooks(&bHooked);
            if (hooks.pfnClose)
                hooks.pfnClose(hooks.pContext);
            return;
        }
        CloseProgressWindow();
    }

    // DllMain: nothing to set up. A thread's per-thread block goes when the thread ends; when the
    // library is unloaded while the process goes on, its window class, activation context and
    // per-thread storage go too, so that a later load at another address makes its own and
    // nothing is left behind.
    BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
    {
        if (dwReason == DLL_THREAD_DETACH)
            ReleaseThreadBlocks();
        else if (dwReason == DLL_PROCESS_DETACH && pReserved == NULL)
        {
            UnregisterClassA(DIALOG_CLASS, hInstance);
            if (g_hStylesContext != INVALID_HANDLE_VALUE)
                ReleaseActCtx(g_hStylesContext);
            ReleaseModuleMemory();
        }
        return TRUE;
    }

} // extern "C"

#endif // _WIN32
