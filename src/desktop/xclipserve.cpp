// Serving the desktop's CLIPBOARD selection over X11 with xcb: answering requests (TARGETS,
// TIMESTAMP, the offers, INCR in chunks for large ones) until another program takes the
// selection, in the foreground or from a detached server process. See lumoxclip.h.
//
// Index:
//   TRANSFER, SendNotify, AnswerRequest   one request and its answer
//   ServeSelection        the serving loop: requests, INCR chunks, losing the selection
//   TakeSelection         becoming the holder
//   WriteStatus, RunServer   the detached server process and its report to the caller
//   LumoXClipServe        foreground, or a detached server process

#include "xconn.h"
#include "../rules/monoclock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

const size_t SERVE_CHUNK_BYTES = 256 * 1024;
const int64_t SERVE_TRANSFER_IDLE_MS = 30000; // an INCR requestor that stops reading is dropped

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
                {pRequest->requestor, property, pRequest->target, pOffer, 0, MonotonicMs()});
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
        offerAtoms.push_back(XClipInternAtom(pX->pConn, aOffers[i].pszTarget));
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
        xcb_generic_event_t *pEvent = XClipNextEvent(pX, nDeadline);
        if (!pEvent && (pX->bStopped || xcb_connection_has_error(pX->pConn)))
            return;
        if (!pEvent)
        {
            // Requestors that stopped reading are dropped.
            int64_t nNow = MonotonicMs();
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
                t.nLastMs = MonotonicMs();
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
    int64_t nDeadline = MonotonicMs() + 5000;
    while (!time)
    {
        xcb_generic_event_t *pEvent = XClipNextEvent(pX, nDeadline);
        if (!pEvent)
        {
            XClipSetMessage(pszMessage, nMessage, "the X display did not answer");
            return 0;
        }
        if ((pEvent->response_type & 0x7F) == XCB_PROPERTY_NOTIFY)
            time = ((xcb_property_notify_event_t *)pEvent)->time;
        free(pEvent);
    }
    xcb_set_selection_owner(pX->pConn, pX->window, pX->aAtoms[A_CLIPBOARD], time);
    if (XClipSelectionOwner(pX) != pX->window)
    {
        XClipSetMessage(pszMessage, nMessage,
                        "the X display did not give this program the clipboard");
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
    if (!XClipConnect(&x, szMessage, sizeof(szMessage)))
    {
        WriteStatus(fdStatus, szMessage);
        _exit(1);
    }
    xcb_timestamp_t ownedSince = TakeSelection(&x, szMessage, sizeof(szMessage));
    WriteStatus(fdStatus, ownedSince ? "" : szMessage);
    close(fdStatus);
    if (ownedSince)
        ServeSelection(&x, aOffers, nOffers, ownedSince);
    XClipDisconnect(&x);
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
        if (!XClipConnect(&x, pszMessage, nMessage))
            return LUMOXCLIP_NO_DESKTOP;
        x.pfnStop = pfnStop;
        x.pContext = pContext;
        xcb_timestamp_t ownedSince = TakeSelection(&x, pszMessage, nMessage);
        if (ownedSince)
            ServeSelection(&x, aOffers, nOffers, ownedSince);
        bool bStopped = x.bStopped;
        XClipDisconnect(&x);
        if (bStopped)
            XClipSetMessage(pszMessage, nMessage, "stopped");
        return !ownedSince ? LUMOXCLIP_FAILED : bStopped ? LUMOXCLIP_STOPPED : LUMOXCLIP_OK;
    }
    // A desktop that cannot be reached is told before anything is forked.
    char szWhat[256];
    if (!LumoXClipDesktop(szWhat, sizeof(szWhat)))
    {
        XClipSetMessage(pszMessage, nMessage, "%s", szWhat);
        return LUMOXCLIP_NO_DESKTOP;
    }
    // Two forks: the middle process exits at once, so the server is nobody's child to reap and
    // outlives the caller; the pipe carries the server's process id and first word.
    int aPipe[2];
    if (pipe2(aPipe, O_CLOEXEC) != 0)
    {
        XClipSetMessage(pszMessage, nMessage, "no pipe for the clipboard server (%s)",
                        strerror(errno));
        return LUMOXCLIP_FAILED;
    }
    pid_t nMiddle = fork();
    if (nMiddle < 0)
    {
        XClipSetMessage(pszMessage, nMessage, "the clipboard server cannot be started (%s)",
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
        XClipSetMessage(pszMessage, nMessage, "the clipboard server cannot be started");
        return LUMOXCLIP_FAILED;
    }
    size_t nEnd = sRead.find('\0', sizeof(int32_t));
    if (nEnd == std::string::npos)
    {
        XClipSetMessage(pszMessage, nMessage,
                        "the clipboard server stopped before it took the clipboard");
        return LUMOXCLIP_FAILED;
    }
    std::string sWord = sRead.substr(sizeof(int32_t), nEnd - sizeof(int32_t));
    if (!sWord.empty())
    {
        XClipSetMessage(pszMessage, nMessage, "%s", sWord.c_str());
        return LUMOXCLIP_FAILED;
    }
    if (pnServerPid)
        *pnServerPid = nPid;
    return LUMOXCLIP_OK;
}
