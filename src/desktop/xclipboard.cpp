// The desktop's CLIPBOARD selection over X11 with xcb: reading a target (TARGETS first, INCR for
// large transfers) and serving offers (in the foreground, or from a server process of its own).
// See lumoxclip.h.
//
// Index:
//   Connect, Disconnect   a connection with an unmapped window of our own and the atoms
//   NextEvent             the next event, waiting at most until a deadline
//   ReadProperty          the whole value of a property of our window, deleted once read
//   RequestTarget         one ConvertSelection and its answer, INCR included
//   LumoXClipGet          the best target the holder offers
//   ServeSelection        the serving loop: requests, INCR chunks, losing the selection
//   LumoXClipServe        foreground, or a detached server process

#include "lumoxclip.h"

#include <xcb/xcb.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// The atoms every call uses, in the order of ATOM_NAMES.
enum
{
    A_CLIPBOARD,
    A_TARGETS,
    A_INCR,
    A_TIMESTAMP,
    A_ATOM,
    A_INTEGER,
    A_PROPERTY, // the property of our window that transfers land in
    A_COUNT
};

const char *const ATOM_NAMES[A_COUNT] = {
    "CLIPBOARD", "TARGETS", "INCR", "TIMESTAMP", "ATOM", "INTEGER", "LUMOFX_SELECTION"};

const int64_t OWNER_CHECK_MS = 250; // how often a reader checks that the holder is still there
const size_t SERVE_CHUNK_BYTES = 256 * 1024;
const int64_t SERVE_TRANSFER_IDLE_MS = 30000; // an INCR requestor that stops reading is dropped

struct XCONN
{
    xcb_connection_t *pConn = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t aAtoms[A_COUNT] = {};
    size_t nMaxRequestBytes = 0;
    LUMOXCLIPSTOPPROC pfnStop = nullptr;
    void *pContext = nullptr;
    bool bStopped = false; // pfnStop answered nonzero
};

// SetMessage: formats one line into pszMessage (nMessage bytes; NULL ignored).
void
SetMessage(char *pszMessage, size_t nMessage, const char *pszFormat, ...)
{
    if (!pszMessage || nMessage == 0)
        return;
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(pszMessage, nMessage, pszFormat, args);
    va_end(args);
}

// NowMs: a monotonic clock in milliseconds.
int64_t
NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// InternAtom: the atom of a name, made when missing; XCB_ATOM_NONE on failure.
xcb_atom_t
InternAtom(xcb_connection_t *pConn, const char *pszName)
{
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(pConn, 0, (uint16_t)strlen(pszName), pszName);
    xcb_intern_atom_reply_t *pReply = xcb_intern_atom_reply(pConn, cookie, nullptr);
    xcb_atom_t atom = pReply ? pReply->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(pReply);
    return atom;
}

// AtomName: the name of an atom ("" when unknown).
std::string
AtomName(xcb_connection_t *pConn, xcb_atom_t atom)
{
    xcb_get_atom_name_reply_t *pReply =
        xcb_get_atom_name_reply(pConn, xcb_get_atom_name(pConn, atom), nullptr);
    std::string s;
    if (pReply)
        s.assign(xcb_get_atom_name_name(pReply), (size_t)xcb_get_atom_name_name_length(pReply));
    free(pReply);
    return s;
}

// Disconnect: closes what Connect opened.
void
Disconnect(XCONN *pX)
{
    if (pX->pConn)
        xcb_disconnect(pX->pConn);
    pX->pConn = nullptr;
}

// Connect: connects to $DISPLAY, makes an unmapped window that reports its property changes,
// and interns the atoms. Returns false with the reason in pszMessage (nothing left open).
bool
Connect(XCONN *pX, char *pszMessage, size_t nMessage)
{
    const char *pszDisplay = getenv("DISPLAY");
    if (!pszDisplay || !*pszDisplay)
    {
        SetMessage(pszMessage, nMessage, "DISPLAY is not set: no X desktop is reachable");
        return false;
    }
    int nScreen = 0;
    pX->pConn = xcb_connect(nullptr, &nScreen);
    if (!pX->pConn || xcb_connection_has_error(pX->pConn))
    {
        SetMessage(pszMessage, nMessage, "the X display %s cannot be reached", pszDisplay);
        Disconnect(pX);
        return false;
    }
    const xcb_setup_t *pSetup = xcb_get_setup(pX->pConn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(pSetup);
    for (int i = 0; i < nScreen && it.rem > 1; i++)
        xcb_screen_next(&it);
    xcb_screen_t *pScreen = it.data;
    if (!pScreen)
    {
        SetMessage(pszMessage, nMessage, "the X display %s has no screen", pszDisplay);
        Disconnect(pX);
        return false;
    }
    pX->window = xcb_generate_id(pX->pConn);
    uint32_t nEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(pX->pConn, XCB_COPY_FROM_PARENT, pX->window, pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &nEventMask);
    // Names are interned together: one round trip for all of them.
    xcb_intern_atom_cookie_t aCookies[A_COUNT];
    for (int i = 0; i < A_COUNT; i++)
        aCookies[i] = xcb_intern_atom(pX->pConn, 0, (uint16_t)strlen(ATOM_NAMES[i]), ATOM_NAMES[i]);
    bool bAtoms = true;
    for (int i = 0; i < A_COUNT; i++)
    {
        xcb_intern_atom_reply_t *pReply = xcb_intern_atom_reply(pX->pConn, aCookies[i], nullptr);
        pX->aAtoms[i] = pReply ? pReply->atom : (xcb_atom_t)XCB_ATOM_NONE;
        bAtoms = bAtoms && pReply;
        free(pReply);
    }
    uint32_t nMaxRequest = xcb_get_maximum_request_length(pX->pConn); // in 4-byte units
    pX->nMaxRequestBytes = (size_t)nMaxRequest * 4;
    if (!bAtoms || xcb_connection_has_error(pX->pConn))
    {
        SetMessage(pszMessage, nMessage, "the X display %s closed the connection", pszDisplay);
        Disconnect(pX);
        return false;
    }
    return true;
}

// NextEvent: the next event (free it), waiting until nDeadlineMs at most (-1: no limit).
// nullptr on timeout, when the connection broke (xcb_connection_has_error tells) or when the
// stop callback answered nonzero (bStopped).
xcb_generic_event_t *
NextEvent(XCONN *pX, int64_t nDeadlineMs)
{
    for (;;)
    {
        xcb_generic_event_t *pEvent = xcb_poll_for_event(pX->pConn);
        if (pEvent)
            return pEvent;
        if (xcb_connection_has_error(pX->pConn))
            return nullptr;
        int nWaitMs = -1;
        if (nDeadlineMs >= 0)
        {
            int64_t nLeft = nDeadlineMs - NowMs();
            if (nLeft <= 0)
                return nullptr;
            nWaitMs = nLeft > 1000000 ? 1000000 : (int)nLeft;
        }
        if (pX->pfnStop && (nWaitMs < 0 || nWaitMs > 250))
            nWaitMs = 250;
        struct pollfd pfd = {xcb_get_file_descriptor(pX->pConn), POLLIN, 0};
        int rc = poll(&pfd, 1, nWaitMs);
        if (rc < 0 && errno != EINTR)
            return nullptr;
        if (pX->pfnStop && pX->pfnStop(pX->pContext))
        {
            pX->bStopped = true;
            return nullptr;
        }
    }
}

// SelectionOwner: the window that holds CLIPBOARD now (XCB_WINDOW_NONE when none).
xcb_window_t
SelectionOwner(XCONN *pX)
{
    xcb_get_selection_owner_reply_t *pReply = xcb_get_selection_owner_reply(
        pX->pConn, xcb_get_selection_owner(pX->pConn, pX->aAtoms[A_CLIPBOARD]), nullptr);
    xcb_window_t owner = pReply ? pReply->owner : (xcb_window_t)XCB_WINDOW_NONE;
    free(pReply);
    return owner;
}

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
        int64_t nNow = NowMs();
        int64_t nDeadline = nNow + OWNER_CHECK_MS < nIdleEnd ? nNow + OWNER_CHECK_MS : nIdleEnd;
        xcb_generic_event_t *pEvent = NextEvent(pWaiter->pX, nDeadline);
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
        if (SelectionOwner(pWaiter->pX) != pWaiter->owner)
        {
            pWaiter->nResult = LUMOXCLIP_FAILED;
            return nullptr;
        }
        if (NowMs() >= nIdleEnd)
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
    WAITER waiter = {pX, owner, nIdleMs, NowMs()};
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
                SetMessage(pszMessage, nMessage, "the clipboard's holder refused %s", pszTarget);
                return LUMOXCLIP_NO_MATCH;
            }
            if (!ReadProperty(pX, pReading, nMaxBytes, &bTooLarge))
                break;
            if (pReading->type != pX->aAtoms[A_INCR])
                return LUMOXCLIP_OK;
            // INCR: the value was a size hint; deleting it (done) asks for the first chunk.
            bIncr = true;
            pReading->bytes.clear();
            waiter.nLastProgress = NowMs();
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
            waiter.nLastProgress = NowMs();
            continue;
        }
        free(pEvent);
    }
    if (nResult == LUMOXCLIP_STOPPED)
    {
        SetMessage(pszMessage, nMessage, "stopped");
        return LUMOXCLIP_STOPPED;
    }
    if (bTooLarge)
    {
        SetMessage(pszMessage, nMessage, "the clipboard's %s data passes the limit of %zu bytes",
                   pszTarget, nMaxBytes);
        return LUMOXCLIP_FAILED;
    }
    if (nResult == LUMOXCLIP_TIMEOUT)
    {
        SetMessage(pszMessage, nMessage,
                   "the clipboard's holder %s for %lld ms (%zu bytes of %s received); gave up",
                   bIncr ? "stopped sending in mid-transfer" : "did not answer", (long long)nIdleMs,
                   pReading->bytes.size(), pszTarget);
        return LUMOXCLIP_TIMEOUT;
    }
    if (xcb_connection_has_error(pX->pConn))
        SetMessage(pszMessage, nMessage, "the X display closed the connection");
    else
        SetMessage(pszMessage, nMessage,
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
    if (!Connect(&x, szWhy, sizeof(szWhy)))
    {
        SetMessage(pszWhat, nWhat, "%s", szWhy);
        return 0;
    }
    SetMessage(pszWhat, nWhat, "X display %s", getenv("DISPLAY"));
    Disconnect(&x);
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
    if (!Connect(&x, pszMessage, nMessage))
        return LUMOXCLIP_NO_DESKTOP;
    x.pfnStop = pfnStop;
    x.pContext = pContext;
    int nResult = LUMOXCLIP_OK;
    READING reading;
    std::vector<xcb_atom_t> wanted;
    std::vector<xcb_atom_t> offered;
    int nChosen = -1;
    xcb_window_t owner = SelectionOwner(&x);
    if (owner == XCB_WINDOW_NONE)
    {
        SetMessage(pszMessage, nMessage, "the desktop clipboard is empty");
        nResult = LUMOXCLIP_EMPTY;
        goto cleanup;
    }
    for (int i = 0; i < nTargets; i++)
        wanted.push_back(InternAtom(x.pConn, apszTargets[i]));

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
                sOffered += (nShown++ ? ", " : "") + AtomName(x.pConn, atom);
            }
            SetMessage(pszMessage, nMessage, "the desktop clipboard holds no image (it offers %s)",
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
                SetMessage(pszMessage, nMessage, "not enough memory for %zu bytes of %s",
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
    SetMessage(pszMessage, nMessage, "the desktop clipboard holds no image");

cleanup:
    Disconnect(&x);
    return nResult;
}

namespace
{

// One INCR transfer in progress: the requestor's property, what goes there, how far.
struct TRANSFER
{
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t target;
    const LUMOXCLIPOFFER *pOffer;
    size_t nSent;
    int64_t nLastMs;
};

// SendNotify: tells the requestor that its request is answered (property NONE: refused).
void
SendNotify(XCONN *pX, const xcb_selection_request_event_t *pRequest, xcb_atom_t property)
{
    xcb_selection_notify_event_t notify;
    memset(&notify, 0, sizeof(notify));
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = pRequest->time;
    notify.requestor = pRequest->requestor;
    notify.selection = pRequest->selection;
    notify.target = pRequest->target;
    notify.property = property;
    xcb_send_event(pX->pConn, 0, pRequest->requestor, XCB_EVENT_MASK_NO_EVENT,
                   (const char *)&notify);
}

// AnswerRequest: answers one SelectionRequest: TARGETS, TIMESTAMP, an offer (whole, or INCR
// when larger than a chunk, added to *pTransfers), or a refusal.
void
AnswerRequest(XCONN *pX, const xcb_selection_request_event_t *pRequest,
              const std::vector<xcb_atom_t> &offerAtoms, const LUMOXCLIPOFFER *aOffers,
              xcb_timestamp_t ownedSince, size_t nChunk, std::vector<TRANSFER> *pTransfers)
{
    // Obsolete requestors name no property: the target is the property then.
    xcb_atom_t property =
        pRequest->property == XCB_ATOM_NONE ? pRequest->target : pRequest->property;
    if (pRequest->selection != pX->aAtoms[A_CLIPBOARD] ||
        (pRequest->time != XCB_CURRENT_TIME && pRequest->time < ownedSince))
    {
        SendNotify(pX, pRequest, XCB_ATOM_NONE);
        return;
    }
    if (pRequest->target == pX->aAtoms[A_TARGETS])
    {
        std::vector<xcb_atom_t> atoms = {pX->aAtoms[A_TARGETS], pX->aAtoms[A_TIMESTAMP]};
        atoms.insert(atoms.end(), offerAtoms.begin(), offerAtoms.end());
        xcb_change_property(pX->pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor, property,
                            pX->aAtoms[A_ATOM], 32, (uint32_t)atoms.size(), atoms.data());
        SendNotify(pX, pRequest, property);
        return;
    }
    if (pRequest->target == pX->aAtoms[A_TIMESTAMP])
    {
        xcb_change_property(pX->pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor, property,
                            pX->aAtoms[A_INTEGER], 32, 1, &ownedSince);
        SendNotify(pX, pRequest, property);
        return;
    }
    for (size_t i = 0; i < offerAtoms.size(); i++)
    {
        if (offerAtoms[i] != pRequest->target)
            continue;
        const LUMOXCLIPOFFER *pOffer = &aOffers[i];
        if (pOffer->nBytes <= nChunk)
        {
            xcb_change_property(pX->pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor, property,
                                pRequest->target, 8, (uint32_t)pOffer->nBytes, pOffer->pBytes);
        }
        else
        {
            // INCR: the requestor's deletions of the property ask for each further chunk.
            uint32_t nEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(pX->pConn, pRequest->requestor, XCB_CW_EVENT_MASK,
                                         &nEventMask);
            uint32_t nSize = pOffer->nBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)pOffer->nBytes;
            xcb_change_property(pX->pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor, property,
                                pX->aAtoms[A_INCR], 32, 1, &nSize);
            pTransfers->push_back(
                {pRequest->requestor, property, pRequest->target, pOffer, 0, NowMs()});
        }
        SendNotify(pX, pRequest, property);
        return;
    }
    SendNotify(pX, pRequest, XCB_ATOM_NONE);
}

// ServeSelection: the serving loop over a connection that owns CLIPBOARD since ownedSince.
// Returns once the selection is lost (and no transfer is left), the connection breaks or the
// stop callback stops it.
void
ServeSelection(XCONN *pX, const LUMOXCLIPOFFER *aOffers, int nOffers, xcb_timestamp_t ownedSince)
{
    std::vector<xcb_atom_t> offerAtoms;
    for (int i = 0; i < nOffers; i++)
        offerAtoms.push_back(InternAtom(pX->pConn, aOffers[i].pszTarget));
    size_t nChunk = SERVE_CHUNK_BYTES;
    if (pX->nMaxRequestBytes > 1024 && nChunk > pX->nMaxRequestBytes - 1024)
        nChunk = pX->nMaxRequestBytes - 1024;
    std::vector<TRANSFER> transfers;
    bool bLost = false;
    while (!bLost || !transfers.empty())
    {
        int64_t nDeadline = -1;
        for (const TRANSFER &t : transfers)
            if (nDeadline < 0 || t.nLastMs + SERVE_TRANSFER_IDLE_MS < nDeadline)
                nDeadline = t.nLastMs + SERVE_TRANSFER_IDLE_MS;
        xcb_generic_event_t *pEvent = NextEvent(pX, nDeadline);
        if (!pEvent && (pX->bStopped || xcb_connection_has_error(pX->pConn)))
            return;
        if (!pEvent)
        {
            // Requestors that stopped reading are dropped.
            int64_t nNow = NowMs();
            for (size_t i = transfers.size(); i-- > 0;)
                if (transfers[i].nLastMs + SERVE_TRANSFER_IDLE_MS <= nNow)
                    transfers.erase(transfers.begin() + (long)i);
            continue;
        }
        uint8_t nType = pEvent->response_type & 0x7F;
        if (nType == XCB_SELECTION_REQUEST && !bLost)
            AnswerRequest(pX, (xcb_selection_request_event_t *)pEvent, offerAtoms, aOffers,
                          ownedSince, nChunk, &transfers);
        else if (nType == XCB_SELECTION_REQUEST)
            SendNotify(pX, (xcb_selection_request_event_t *)pEvent, XCB_ATOM_NONE);
        else if (nType == XCB_SELECTION_CLEAR)
        {
            xcb_selection_clear_event_t *pClear = (xcb_selection_clear_event_t *)pEvent;
            if (pClear->selection == pX->aAtoms[A_CLIPBOARD])
                bLost = true;
        }
        else if (nType == XCB_PROPERTY_NOTIFY)
        {
            xcb_property_notify_event_t *pProperty = (xcb_property_notify_event_t *)pEvent;
            for (size_t i = 0; i < transfers.size(); i++)
            {
                TRANSFER &t = transfers[i];
                if (pProperty->state != XCB_PROPERTY_DELETE || pProperty->window != t.requestor ||
                    pProperty->atom != t.property)
                    continue;
                size_t nLeft = t.pOffer->nBytes - t.nSent;
                size_t n = nLeft < nChunk ? nLeft : nChunk;
                xcb_change_property(pX->pConn, XCB_PROP_MODE_REPLACE, t.requestor, t.property,
                                    t.target, 8, (uint32_t)n, t.pOffer->pBytes + t.nSent);
                t.nSent += n;
                t.nLastMs = NowMs();
                if (n == 0)
                    transfers.erase(transfers.begin() + (long)i); // the zero-length chunk sent
                break;
            }
        }
        else if (nType == 0)
        {
            // An error: a requestor window that went away ends its transfer.
            xcb_generic_error_t *pError = (xcb_generic_error_t *)pEvent;
            if (pError->error_code == XCB_WINDOW)
                for (size_t i = transfers.size(); i-- > 0;)
                    if (transfers[i].requestor == pError->resource_id)
                        transfers.erase(transfers.begin() + (long)i);
        }
        free(pEvent);
        xcb_flush(pX->pConn);
    }
}

// TakeSelection: makes our window the owner of CLIPBOARD with a real timestamp (from a property
// change of our own). Returns the timestamp, or 0 with pszMessage set.
xcb_timestamp_t
TakeSelection(XCONN *pX, char *pszMessage, size_t nMessage)
{
    xcb_change_property(pX->pConn, XCB_PROP_MODE_APPEND, pX->window, pX->aAtoms[A_PROPERTY],
                        XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(pX->pConn);
    xcb_timestamp_t time = 0;
    int64_t nDeadline = NowMs() + 5000;
    while (!time)
    {
        xcb_generic_event_t *pEvent = NextEvent(pX, nDeadline);
        if (!pEvent)
        {
            SetMessage(pszMessage, nMessage, "the X display did not answer");
            return 0;
        }
        if ((pEvent->response_type & 0x7F) == XCB_PROPERTY_NOTIFY)
            time = ((xcb_property_notify_event_t *)pEvent)->time;
        free(pEvent);
    }
    xcb_set_selection_owner(pX->pConn, pX->window, pX->aAtoms[A_CLIPBOARD], time);
    if (SelectionOwner(pX) != pX->window)
    {
        SetMessage(pszMessage, nMessage, "the X display did not give this program the clipboard");
        return 0;
    }
    return time;
}

// WriteStatus: the server's first word to the waiting caller: its process id, then "" for
// owning the selection, else why not (NUL-terminated).
void
WriteStatus(int fd, const char *pszMessage)
{
    std::string s(sizeof(int32_t), '\0');
    int32_t nPid = (int32_t)getpid();
    memcpy(&s[0], &nPid, sizeof(nPid));
    s += pszMessage;
    s += '\0';
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0)
    {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return;
        p += k;
        n -= (size_t)k;
    }
}

// RunServer: the detached server process: connects, takes the selection, reports on fdStatus,
// serves, exits. Never returns.
[[noreturn]] void
RunServer(const LUMOXCLIPOFFER *aOffers, int nOffers, int fdStatus)
{
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int fdNull = open("/dev/null", O_RDWR);
    if (fdNull >= 0)
    {
        dup2(fdNull, 0);
        dup2(fdNull, 1);
        dup2(fdNull, 2);
        if (fdNull > 2)
            close(fdNull);
    }
    // Nothing of the caller's stays open here (its pipes would not see their end).
    long nMaxFd = sysconf(_SC_OPEN_MAX);
    if (nMaxFd < 0 || nMaxFd > 65536)
        nMaxFd = 65536;
    for (int fd = 3; fd < nMaxFd; fd++)
        if (fd != fdStatus)
            close(fd);
    XCONN x;
    char szMessage[512] = "";
    if (!Connect(&x, szMessage, sizeof(szMessage)))
    {
        WriteStatus(fdStatus, szMessage);
        _exit(1);
    }
    xcb_timestamp_t ownedSince = TakeSelection(&x, szMessage, sizeof(szMessage));
    WriteStatus(fdStatus, ownedSince ? "" : szMessage);
    close(fdStatus);
    if (ownedSince)
        ServeSelection(&x, aOffers, nOffers, ownedSince);
    Disconnect(&x);
    _exit(0);
}

} // namespace

// LumoXClipServe: see lumoxclip.h.
int
LumoXClipServe(const LUMOXCLIPOFFER *aOffers, int nOffers, int bBackground,
               LUMOXCLIPSTOPPROC pfnStop, void *pContext, int *pnServerPid, char *pszMessage,
               size_t nMessage)
{
    if (pnServerPid)
        *pnServerPid = 0;
    if (!bBackground)
    {
        XCONN x;
        if (!Connect(&x, pszMessage, nMessage))
            return LUMOXCLIP_NO_DESKTOP;
        x.pfnStop = pfnStop;
        x.pContext = pContext;
        xcb_timestamp_t ownedSince = TakeSelection(&x, pszMessage, nMessage);
        if (ownedSince)
            ServeSelection(&x, aOffers, nOffers, ownedSince);
        bool bStopped = x.bStopped;
        Disconnect(&x);
        if (bStopped)
            SetMessage(pszMessage, nMessage, "stopped");
        return !ownedSince ? LUMOXCLIP_FAILED : bStopped ? LUMOXCLIP_STOPPED : LUMOXCLIP_OK;
    }
    // A desktop that cannot be reached is told before anything is forked.
    char szWhat[256];
    if (!LumoXClipDesktop(szWhat, sizeof(szWhat)))
    {
        SetMessage(pszMessage, nMessage, "%s", szWhat);
        return LUMOXCLIP_NO_DESKTOP;
    }
    // Two forks: the middle process exits at once, so the server is nobody's child to reap and
    // outlives the caller; the pipe carries the server's process id and first word.
    int aPipe[2];
    if (pipe2(aPipe, O_CLOEXEC) != 0)
    {
        SetMessage(pszMessage, nMessage, "no pipe for the clipboard server (%s)", strerror(errno));
        return LUMOXCLIP_FAILED;
    }
    pid_t nMiddle = fork();
    if (nMiddle < 0)
    {
        SetMessage(pszMessage, nMessage, "the clipboard server cannot be started (%s)",
                   strerror(errno));
        close(aPipe[0]);
        close(aPipe[1]);
        return LUMOXCLIP_FAILED;
    }
    if (nMiddle == 0)
    {
        close(aPipe[0]);
        if (fork() == 0)
            RunServer(aOffers, nOffers, aPipe[1]);
        _exit(0);
    }
    close(aPipe[1]);
    int nStatus = 0;
    while (waitpid(nMiddle, &nStatus, 0) < 0 && errno == EINTR)
    {
    }
    // The server writes its id and its first word; the pipe ends without them when it failed
    // to start or died first.
    std::string sRead;
    char aBuffer[512];
    for (;;)
    {
        ssize_t k = read(aPipe[0], aBuffer, sizeof(aBuffer));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        sRead.append(aBuffer, (size_t)k);
        if (sRead.size() > sizeof(int32_t) &&
            sRead.find('\0', sizeof(int32_t)) != std::string::npos)
            break;
    }
    close(aPipe[0]);
    int32_t nPid = 0;
    if (sRead.size() >= sizeof(nPid))
        memcpy(&nPid, sRead.data(), sizeof(nPid));
    if (nPid <= 0)
    {
        SetMessage(pszMessage, nMessage, "the clipboard server cannot be started");
        return LUMOXCLIP_FAILED;
    }
    size_t nEnd = sRead.find('\0', sizeof(int32_t));
    if (nEnd == std::string::npos)
    {
        SetMessage(pszMessage, nMessage,
                   "the clipboard server stopped before it took the clipboard");
        return LUMOXCLIP_FAILED;
    }
    std::string sWord = sRead.substr(sizeof(int32_t), nEnd - sizeof(int32_t));
    if (!sWord.empty())
    {
        SetMessage(pszMessage, nMessage, "%s", sWord.c_str());
        return LUMOXCLIP_FAILED;
    }
    if (pnServerPid)
        *pnServerPid = nPid;
    return LUMOXCLIP_OK;
}
