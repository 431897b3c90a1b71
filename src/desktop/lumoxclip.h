/*
 * lumoxclip.h: the desktop's CLIPBOARD selection over X11, spoken with xcb (static library
 * lumoxclip, Linux only). Bytes in named targets ("image/png"), nothing about images: the caller
 * encodes what it offers and decodes what it gets. Used by the lumofx command and the Python
 * module.
 *
 * A desktop is reachable when DISPLAY is set and a connection to it succeeds (a Wayland session
 * through XWayland included). Every function connects on its own and disconnects before it
 * returns; none keeps state between calls.
 */
#ifndef LUMOXCLIP_H
#define LUMOXCLIP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Results. */
#define LUMOXCLIP_OK 0
#define LUMOXCLIP_NO_DESKTOP 1 /* DISPLAY is not set or the connection failed */
#define LUMOXCLIP_EMPTY 2      /* no program holds the clipboard */
#define LUMOXCLIP_NO_MATCH 3   /* the holder offers none of the targets asked for */
#define LUMOXCLIP_TIMEOUT 4    /* the holder did not answer, or stopped in mid-transfer */
#define LUMOXCLIP_FAILED 5     /* refused, gone in mid-transfer, too large, out of memory */
#define LUMOXCLIP_STOPPED 6    /* the stop callback answered nonzero */

    /* Asked whenever a wait is woken (by an event, a signal, or a quarter of a second passing):
       nonzero stops the call. Lets a program's Ctrl-C handler end a long transfer or a
       foreground serve. May be NULL. */
    typedef int (*LUMOXCLIPSTOPPROC)(void *pContext);

/* Default time a transfer may go without progress, and the default limit of a transfer. */
#define LUMOXCLIP_IDLE_MS 10000
#define LUMOXCLIP_MAX_BYTES ((size_t)0x7FFFFFFF + 4096)

    /* LumoXClipDesktop: 1 when a desktop is reachable, with pszWhat ("X display :0") set; 0
       otherwise, with pszWhat saying why not. pszWhat may be NULL. */
    int LumoXClipDesktop(char *pszWhat, size_t nWhat);

    /* What LumoXClipGet received: pBytes (malloc'd, free with LumoXClipFree) of nBytes in
       target szTarget. */
    typedef struct LUMOXCLIPDATA
    {
        unsigned char *pBytes;
        size_t nBytes;
        char szTarget[128];
    } LUMOXCLIPDATA;

    /* LumoXClipGet: asks the clipboard's holder for its TARGETS and takes the first of
       apszTargets (in that order of preference) that it offers, reading large transfers with
       INCR. nMaxBytes (0: LUMOXCLIP_MAX_BYTES) bounds the transfer; nIdleMs (0:
       LUMOXCLIP_IDLE_MS) bounds the time without progress. Returns LUMOXCLIP_OK with *pData
       filled, or another result with *pData zeroed and pszMessage (nMessage bytes) saying what
       happened, in one line (for LUMOXCLIP_NO_MATCH: what the holder does offer). */
    int LumoXClipGet(const char *const *apszTargets, int nTargets, size_t nMaxBytes, int nIdleMs,
                     LUMOXCLIPSTOPPROC pfnStop, void *pContext, LUMOXCLIPDATA *pData,
                     char *pszMessage, size_t nMessage);

    /* LumoXClipFree: frees the bytes of *pData and zeroes it. */
    void LumoXClipFree(LUMOXCLIPDATA *pData);

    /* One target offered by LumoXClipServe, its bytes only read. */
    typedef struct LUMOXCLIPOFFER
    {
        const char *pszTarget;
        const unsigned char *pBytes;
        size_t nBytes;
    } LUMOXCLIPOFFER;

    /* LumoXClipServe: takes the CLIPBOARD selection and serves TARGETS, TIMESTAMP and the
       offers (INCR for large ones) until another program takes the selection or the display
       closes. With bBackground, a server process of its own (detached from the caller's
       terminal and standard streams) does it: the call returns once that process owns the
       selection, its process id in *pnServerPid (may be NULL). Without, it returns once the
       selection is lost (or pfnStop stops it: LUMOXCLIP_STOPPED; the background server has no
       stop callback). Returns LUMOXCLIP_OK, or LUMOXCLIP_NO_DESKTOP / LUMOXCLIP_FAILED with
       pszMessage saying why. */
    int LumoXClipServe(const LUMOXCLIPOFFER *aOffers, int nOffers, int bBackground,
                       LUMOXCLIPSTOPPROC pfnStop, void *pContext, int *pnServerPid,
                       char *pszMessage, size_t nMessage);

#ifdef __cplusplus
}
#endif

#endif /* LUMOXCLIP_H */
