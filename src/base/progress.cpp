// The progress dialog of the native build: silent by default, or routed through the hooks that a
// host installs, for the whole process or for one thread. Whether a dialog is open is kept per
// thread, so reports and closes that do not follow a successful open on the same thread never
// reach the hooks.

#include "lumobase.h"

#include <mutex>

namespace
{

std::mutex g_hookMutex;
LUMOPROGRESSHOOKS g_hooks;
thread_local bool t_bDialogOpen = false;
thread_local bool t_bThreadHooked = false; // this thread's own hooks are installed
thread_local LUMOPROGRESSHOOKS t_threadHooks;

// CurrentHooks: this thread's own hooks when it has some, else a copy of the process-wide hooks,
// taken under the lock so that a host may replace them from another thread.
LUMOPROGRESSHOOKS
CurrentHooks()
{
    if (t_bThreadHooked)
        return t_threadHooks;
    std::lock_guard<std::mutex> guard(g_hookMutex);
    return g_hooks;
}

} // namespace

extern "C"
{

    // LumoBaseSetProgressHooks: copies *pHooks; NULL restores the silent default.
    LUMOBASE_API void LUMOBASE_CALL LumoBaseSetProgressHooks(const LUMOPROGRESSHOOKS *pHooks)
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        g_hooks = pHooks ? *pHooks : LUMOPROGRESSHOOKS{};
    }

    // LumoBaseSetThreadProgressHooks: copies *pHooks as the calling thread's own hooks, used there
    // instead of the process-wide ones; NULL removes them. FALSE, and nothing changes, while a
    // dialog is open on this thread: its reports and its close go to the hooks that opened it.
    LUMOBASE_API BOOL LUMOBASE_CALL LumoBaseSetThreadProgressHooks(const LUMOPROGRESSHOOKS *pHooks)
    {
        if (t_bDialogOpen)
            return FALSE;
        t_threadHooks = pHooks ? *pHooks : LUMOPROGRESSHOOKS{};
        t_bThreadHooked = pHooks != nullptr;
        return TRUE;
    }

    // PercentDlgOpen: opens the dialog with the caller's two progress arguments; nonzero when it is
    // open. A second open on a thread whose dialog is already open fails.
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgOpen(LUMOPROGARG nArg1, LUMOPROGARG nArg2)
    {
        if (t_bDialogOpen)
            return 0;
        LUMOPROGRESSHOOKS hooks = CurrentHooks();
        if (hooks.pfnOpen && hooks.pfnOpen(hooks.pContext, nArg1, nArg2) == 0)
            return 0;
        t_bDialogOpen = true;
        return 1;
    }

    // PercentDlgProcess: reports nPercent; 0 when the user cancelled. Outside an open dialog it
    // reports nothing and returns 1.
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgProcess(int32_t nPercent)
    {
        if (!t_bDialogOpen)
            return 1;
        LUMOPROGRESSHOOKS hooks = CurrentHooks();
        if (hooks.pfnProcess)
            return hooks.pfnProcess(hooks.pContext, nPercent) != 0;
        return 1;
    }

    // PercentDlgClose: closes the dialog opened on this thread, if any.
    LUMOBASE_API void LUMOBASE_CALL PercentDlgClose(void)
    {
        if (!t_bDialogOpen)
            return;
        t_bDialogOpen = false;
        LUMOPROGRESSHOOKS hooks = CurrentHooks();
        if (hooks.pfnClose)
            hooks.pfnClose(hooks.pContext);
    }

} // extern "C"
