// Reading the desktop's CLIPBOARD selection over X11 with xcb: the holder's TARGETS first, then
// the best target, INCR followed for large transfers. Serving offers is in xclipserve.cpp, the
// connection they share in xconn.cpp. See lumoxclip.h.
//
// Index:
//   ReadProperty          the whole value of a property of our window, deleted once read
//   WAITER, WaiterNext    waiting for a transfer's events, watching the holder and an idle limit
//   RequestTarget         one ConvertSelection and its answer, INCR included
//   LumoXClipDesktop, LumoXClipFree   whether a desktop is reachable; freeing a reading
//   LumoXClipGet          the best target the holder offers

#include "xconn.h"
#include "../rules/monoclock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

const int64_t OWNER_CHECK_MS = 250; // how often a reader checks that the holder is still there

// What one read of a transfer gave.
struct READING
{
    std::vector<unsigned char> bytes;
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t nFormat = 0;
};

// ReadProperty: appends the whole value of our window's transfer property to pReading->bytes
// (its type and format too) and deletes the property. False when the connection failed or
// nMaxBytes would be passed (*pbTooLarge then set).
bool
ReadProperty(XCONN *pX, READING *pReading, size_t nMaxBytes, bool *pbTooLarge)
{
    uint32_t nOffset = 0; // in 4-byte units
    for (;;)
    {
        xcb_get_property_cookie_t cookie =
            xcb_get_property(pX->pConn, 0, pX->window, pX->aAtoms[A_PROPERTY],
                             XCB_GET_PROPERTY_TYPE_ANY, nOffset, 1 << 22);
        xcb_get_property_reply_t *pReply = xcb_get_property_reply(pX->pConn, cookie, nullptr);
        if (!pReply)
            return false;
        pReading->type = pReply->type;
        pReading->nFormat = pReply->format;
        size_t nBytes = (size_t)xcb_get_property_value_length(pReply); // in bytes
        if (pReading->bytes.size() + nBytes + pReply->bytes_after > nMaxBytes)
        {
            *pbTooLarge = true;
            free(pReply);
            return false;
        }
        const unsigned char *p = (const unsigned char *)xcb_get_property_value(pReply);
        pReading->bytes.insert(pReading->bytes.end(), p, p + nBytes);
        uint32_t nAfter = pReply->bytes_after;
        free(pReply);
        if (nAfter == 0)
            break;
        nOffset += (uint32_t)(nBytes / 4);
    }
    xcb_delete_property(pX->pConn, pX->window, pX->aAtoms[A_PROPERTY]);
    xcb_flush(pX->pConn);
    return true;
}

// WAITER: waits for events of a transfer with an idle limit, watching that the holder stays.
struct WAITER
{
    XCONN *pX;
    xcb_window_t owner;
    int64_t nIdleMs;
    int64_t nLastProgress;
    int nResult = LUMOXCLIP_OK; // why Next gave nullptr
};

// WaiterNext: the next event, or nullptr with pWaiter->nResult LUMOXCLIP_TIMEOUT (no progress
// for nIdleMs) or LUMOXCLIP_FAILED (the holder went away, or the connection broke).
xcb_generic_event_t *
WaiterNext(WAITER *pWaiter)
{
    for (;;)
    {
        int64_t nIdleEnd = pWaiter->nLastProgress + pWaiter->nIdleMs;
        int64_t nNow = MonotonicMs();
        int64_t nDeadline = nNow + OWNER_CHECK_MS < nIdleEnd ? nNow + OWNER_CHECK_MS : nIdleEnd;
        xcb_generic_event_t *pEvent = XClipNextEvent(pWaiter->pX, nDeadline);
        if (pEvent)
            return pEvent;
        if (pWaiter->pX->bStopped)
        {
            pWaiter->nResult = LUMOXCLIP_STOPPED;
            return nullptr;
        }
        if (xcb_connection_has_error(pWaiter->pX->pConn))
        {
            pWaiter->nResult = LUMOXCLIP_FAILED;
            return nullptr;
        }
        if (XClipSelectionOwner(pWaiter->pX) != pWaiter->owner)
        {
            pWaiter->nResult = LUMOXCLIP_FAILED;
            return nullptr;
        }
        if (MonotonicMs() >= nIdleEnd)
        {
            pWaiter->nResult = LUMOXCLIP_TIMEOUT;
            return nullptr;
        }
    }
}

// RequestTarget: asks the holder for target and reads the answer into *pReading (INCR
// transfers followed to their end). Returns LUMOXCLIP_OK, LUMOXCLIP_NO_MATCH (the holder
// refused the target), LUMOXCLIP_TIMEOUT or LUMOXCLIP_FAILED with pszMessage set.
int
RequestTarget(XCONN *pX, xcb_window_t owner, xcb_atom_t target, const char *pszTarget,
              size_t nMaxBytes, int64_t nIdleMs, READING *pReading, char *pszMessage,
              size_t nMessage)
{
    xcb_delete_property(pX->pConn, pX->window, pX->aAtoms[A_PROPERTY]);
    xcb_convert_selection(pX->pConn, pX->window, pX->aAtoms[A_CLIPBOARD], target,
                          pX->aAtoms[A_PROPERTY], XCB_CURRENT_TIME);
    xcb_flush(pX->pConn);
    WAITER waiter = {pX, owner, nIdleMs, MonotonicMs()};
    bool bTooLarge = false;
    bool bIncr = false;
    int nResult = LUMOXCLIP_OK;
    for (;;)
    {
        xcb_generic_event_t *pEvent = WaiterNext(&waiter);
        if (!pEvent)
        {
            nResult = waiter.nResult;
            break;
        }
        uint8_t nType = pEvent->response_type & 0x7F;
        if (!bIncr && nType == XCB_SELECTION_NOTIFY)
        {
            xcb_selection_notify_event_t *pNotify = (xcb_selection_notify_event_t *)pEvent;
            bool bOurs = pNotify->requestor == pX->window &&
                         pNotify->selection == pX->aAtoms[A_CLIPBOARD] && pNotify->target == target;
            bool bRefused = pNotify->property == XCB_ATOM_NONE;
            free(pEvent);
            if (!bOurs)
                continue;
            if (bRefused)
            {
                XClipSetMessage(pszMessage, nMessage, "the clipboard's holder refused %s",
                                pszTarget);
                return LUMOXCLIP_NO_MATCH;
            }
            if (!ReadProperty(pX, pReading, nMaxBytes, &bTooLarge))
                break;
            if (pReading->type != pX->aAtoms[A_INCR])
                return LUMOXCLIP_OK;
            // INCR: the value was a size hint; deleting it (done) asks for the first chunk.
            bIncr = true;
            pReading->bytes.clear();
            waiter.nLastProgress = MonotonicMs();
            continue;
        }
        if (bIncr && nType == XCB_PROPERTY_NOTIFY)
        {
            xcb_property_notify_event_t *pProperty = (xcb_property_notify_event_t *)pEvent;
            bool bChunk = pProperty->window == pX->window &&
                          pProperty->atom == pX->aAtoms[A_PROPERTY] &&
                          pProperty->state == XCB_PROPERTY_NEW_VALUE;
            free(pEvent);
            if (!bChunk)
                continue;
            size_t nBefore = pReading->bytes.size();
            if (!ReadProperty(pX, pReading, nMaxBytes, &bTooLarge))
                break;
            if (pReading->bytes.size() == nBefore && pReading->type != XCB_ATOM_NONE)
                return LUMOXCLIP_OK; // the zero-length chunk ends the transfer
            waiter.nLastProgress = MonotonicMs();
            continue;
        }
        free(pEvent);
    }
    if (nResult == LUMOXCLIP_STOPPED)
    {
        XClipSetMessage(pszMessage, nMessage, "stopped");
        return LUMOXCLIP_STOPPED;
    }
    if (bTooLarge)
    {
        XClipSetMessage(pszMessage, nMessage,
                        "the clipboard's %s data passes the limit of %zu bytes", pszTarget,
                        nMaxBytes);
        return LUMOXCLIP_FAILED;
    }
    if (nResult == LUMOXCLIP_TIMEOUT)
    {
        XClipSetMessage(pszMessage, nMessage,
                        "the clipboard's holder %s for %lld ms (%zu bytes of %s received); gave up",
                        bIncr ? "stopped sending in mid-transfer" : "did not answer",
                        (long long)nIdleMs, pReading->bytes.size(), pszTarget);
        return LUMOXCLIP_TIMEOUT;
    }
    if (xcb_connection_has_error(pX->pConn))
        XClipSetMessage(pszMessage, nMessage, "the X display closed the connection");
    else
        XClipSetMessage(pszMessage, nMessage,
                        "the program that held the clipboard went away or gave it up in "
                        "mid-transfer (%zu bytes of %s received)",
                        pReading->bytes.size(), pszTarget);
    return LUMOXCLIP_FAILED;
}

} // namespace

// LumoXClipDesktop: see lumoxclip.h.
int
LumoXClipDesktop(char *pszWhat, size_t nWhat)
{
    XCONN x;
    char szWhy[256];
    if (!XClipConnect(&x, szWhy, sizeof(szWhy)))
    {
        XClipSetMessage(pszWhat, nWhat, "%s", szWhy);
        return 0;
    }
    XClipSetMessage(pszWhat, nWhat, "X display %s", getenv("DISPLAY"));
    XClipDisconnect(&x);
    return 1;
}

// LumoXClipFree: see lumoxclip.h.
void
LumoXClipFree(LUMOXCLIPDATA *pData)
{
    if (!pData)
        return;
    free(pData->pBytes);
    memset(pData, 0, sizeof(*pData));
}

// LumoXClipGet: see lumoxclip.h.
int
LumoXClipGet(const char *const *apszTargets, int nTargets, size_t nMaxBytes, int nIdleMs,
             LUMOXCLIPSTOPPROC pfnStop, void *pContext, LUMOXCLIPDATA *pData, char *pszMessage,
             size_t nMessage)
{
    memset(pData, 0, sizeof(*pData));
    if (nMaxBytes == 0)
        nMaxBytes = LUMOXCLIP_MAX_BYTES;
    int64_t nIdle = nIdleMs > 0 ? nIdleMs : LUMOXCLIP_IDLE_MS;
    XCONN x;
    if (!XClipConnect(&x, pszMessage, nMessage))
        return LUMOXCLIP_NO_DESKTOP;
    x.pfnStop = pfnStop;
    x.pContext = pContext;
    int nResult = LUMOXCLIP_OK;
    READING reading;
    std::vector<xcb_atom_t> wanted;
    std::vector<xcb_atom_t> offered;
    int nChosen = -1;
    xcb_window_t owner = XClipSelectionOwner(&x);
    if (owner == XCB_WINDOW_NONE)
    {
        XClipSetMessage(pszMessage, nMessage, "the desktop clipboard is empty");
        nResult = LUMOXCLIP_EMPTY;
        goto cleanup;
    }
    for (int i = 0; i < nTargets; i++)
        wanted.push_back(XClipInternAtom(x.pConn, apszTargets[i]));

    // What the holder offers; a holder that does not answer TARGETS is asked for each target.
    nResult = RequestTarget(&x, owner, x.aAtoms[A_TARGETS], "TARGETS", 1 << 20, nIdle, &reading,
                            pszMessage, nMessage);
    if (nResult == LUMOXCLIP_OK && reading.nFormat == 32)
    {
        for (size_t i = 0; i + 4 <= reading.bytes.size(); i += 4)
        {
            xcb_atom_t atom;
            memcpy(&atom, reading.bytes.data() + i, 4);
            offered.push_back(atom);
        }
        for (int i = 0; i < nTargets && nChosen < 0; i++)
            for (xcb_atom_t atom : offered)
                if (atom == wanted[i] && atom != XCB_ATOM_NONE)
                    nChosen = i;
        if (nChosen < 0)
        {
            std::string sOffered;
            int nShown = 0;
            for (xcb_atom_t atom : offered)
            {
                if (atom == x.aAtoms[A_TARGETS] || atom == x.aAtoms[A_TIMESTAMP])
                    continue;
                if (nShown == 8)
                {
                    sOffered += ", ...";
                    break;
                }
                sOffered += (nShown++ ? ", " : "") + XClipAtomName(x.pConn, atom);
            }
            XClipSetMessage(pszMessage, nMessage,
                            "the desktop clipboard holds no image (it offers %s)",
                            sOffered.empty() ? "nothing" : sOffered.c_str());
            nResult = LUMOXCLIP_NO_MATCH;
            goto cleanup;
        }
    }
    else if (nResult != LUMOXCLIP_OK && nResult != LUMOXCLIP_NO_MATCH)
        goto cleanup;

    for (int i = nChosen >= 0 ? nChosen : 0; i < nTargets; i++)
    {
        reading = READING();
        nResult = RequestTarget(&x, owner, wanted[i], apszTargets[i], nMaxBytes, nIdle, &reading,
                                pszMessage, nMessage);
        if (nResult == LUMOXCLIP_OK)
        {
            pData->pBytes =
                (unsigned char *)malloc(reading.bytes.size() ? reading.bytes.size() : 1);
            if (!pData->pBytes)
            {
                XClipSetMessage(pszMessage, nMessage, "not enough memory for %zu bytes of %s",
                                reading.bytes.size(), apszTargets[i]);
                nResult = LUMOXCLIP_FAILED;
                goto cleanup;
            }
            memcpy(pData->pBytes, reading.bytes.data(), reading.bytes.size());
            pData->nBytes = reading.bytes.size();
            snprintf(pData->szTarget, sizeof(pData->szTarget), "%s", apszTargets[i]);
            goto cleanup;
        }
        if (nResult != LUMOXCLIP_NO_MATCH || nChosen >= 0)
            goto cleanup;
    }
    XClipSetMessage(pszMessage, nMessage, "the desktop clipboard holds no image");

cleanup:
    XClipDisconnect(&x);
    return nResult;
}
