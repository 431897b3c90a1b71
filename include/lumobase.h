/*
 * lumobase.h: LumoBase, the companion library of LumoFx.
 *
 * A progress dialog (open, report, close) that a host may route through its own hooks, a
 * colour-table count, a grey test and four row-reversal routines.
 */
#ifndef LUMOBASE_H
#define LUMOBASE_H

#include "lumoplatform.h"

#ifdef _WIN32
#ifdef LUMOBASE_BUILD
#define LUMOBASE_API
#else
#define LUMOBASE_API __declspec(dllimport)
#endif
#define LUMOBASE_CALL WINAPI
#else
#define LUMOBASE_API __attribute__((visibility("default")))
#define LUMOBASE_CALL
#endif

#ifdef __cplusplus
extern "C"
{
#endif

    /* Progress hooks: pfnOpen returns nonzero when the dialog is open, pfnProcess 0 when the user
     * cancelled. A member left NULL is silent (opens, never cancels, closes). On Windows installed
     * hooks replace the progress window. */
    typedef struct LUMOPROGRESSHOOKS
    {
        int32_t(LUMOBASE_CALL *pfnOpen)(void *pContext, LUMOPROGARG nArg1, LUMOPROGARG nArg2);
        int32_t(LUMOBASE_CALL *pfnProcess)(void *pContext, int32_t nPercent);
        void(LUMOBASE_CALL *pfnClose)(void *pContext);
        void *pContext;
    } LUMOPROGRESSHOOKS;

    /* Copies *pHooks; NULL restores the default: silent natively, the progress window on Windows
     * (progress argument 1 its owner window or 0, argument 2 its caption string or 0). */
    LUMOBASE_API void LUMOBASE_CALL LumoBaseSetProgressHooks(const LUMOPROGRESSHOOKS *pHooks);

    /* Copies *pHooks as the calling thread's own hooks, used on this thread instead of the
     * process-wide ones (which stay as they are for every other thread); NULL removes them.
     * Returns TRUE, or FALSE with nothing changed while a dialog is open on this thread. */
    LUMOBASE_API BOOL LUMOBASE_CALL LumoBaseSetThreadProgressHooks(const LUMOPROGRESSHOOKS *pHooks);

    /* On Windows, without hooks, PercentDlgOpen shows a progress window for the window nArg1:
     * owned by its top-level window (a child window's frame), which is disabled until the last
     * progress window on it closes and enabled again only if it was enabled before. A window of
     * another thread (a worker passing the UI thread's window) is never owned or disabled, since
     * that would make the worker wait for the UI thread's messages: the progress window is then
     * shown unowned, centred on it, and the UI thread should keep its window from input itself.
     * The window is kept on the work area of its monitor and laid out for the system DPI. */
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgOpen(LUMOPROGARG nArg1, LUMOPROGARG nArg2);
    LUMOBASE_API int32_t LUMOBASE_CALL PercentDlgProcess(int32_t nPercent);
    LUMOBASE_API void LUMOBASE_CALL PercentDlgClose(void);

    /* Colour-table entries of a locked packed DIB: biClrUsed, or the full table of 1, 4 and 8 bits.
     */
    LUMOBASE_API int32_t LUMOBASE_CALL DibNumColors(const void *pDib);
    /* Nonzero for a 4- or 8-bit image whose every table entry has red == green == blue. */
    LUMOBASE_API int32_t LUMOBASE_CALL IsGrayImage(const void *pDib);

    /* Write the nWidth pixels of pSrc to pDst in reverse order: 24, 1, 4 and 8 bits per pixel. */
    LUMOBASE_API void LUMOBASE_CALL InvertLine0(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);
    LUMOBASE_API void LUMOBASE_CALL InvertLine1(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);
    LUMOBASE_API void LUMOBASE_CALL InvertLine4(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);
    LUMOBASE_API void LUMOBASE_CALL InvertLine8(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);

#ifdef __cplusplus
}
#endif

#endif /* LUMOBASE_H */
