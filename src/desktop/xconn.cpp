// The X connection of the desktop clipboard: see xconn.h.

#include "xconn.h"
#include "../rules/monoclock.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Opens one xcb connection with a window and a set of atoms, then waits for events and asks for
// the clipboard owner over it. XClipConnect has to succeed before the calls that take an XCONN,
// which read the connection and atoms it stored there. It fills aAtoms[i] from entry i of this
// table, so a name and its enum constant have to keep the same position.
const char *const ATOM_NAMES[A_COUNT] = {
    "CLIPBOARD", "TARGETS", "INCR", "TIMESTAMP", "ATOM", "INTEGER", "LUMOFX_SELECTION"};

} // namespace

// XClipSetMessage: see xconn.h.
void
XClipSetMessage(char *pszMessage, size_t nMessage, const char *pszFormat, ...)
{
    if (!pszMessage || nMessage == 0)
        return;
    va_list args;
    va_start(args, pszFormat);
    // Text longer than the buffer is cut to nMessage - 1 characters and still ends in a zero.
    vsnprintf(pszMessage, nMessage, pszFormat, args);
    va_end(args);
}

// XClipInternAtom: see xconn.h.
xcb_atom_t
XClipInternAtom(xcb_connection_t *pConn, const char *pszName)
{
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(pConn, 0, (uint16_t)strlen(pszName), pszName);
    xcb_intern_atom_reply_t *pReply = xcb_intern_atom_reply(pConn, cookie, nullptr);
    xcb_atom_t atom = pReply ? pReply->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(pReply);
    return atom;
}

// XClipAtomName: see xconn.h.
std::string
XClipAtomName(xcb_connection_t *pConn, xcb_atom_t atom)
{
    xcb_get_atom_name_reply_t *pReply =
        xcb_get_atom_name_reply(pConn, xcb_get_atom_name(pConn, atom), nullptr);
    std::string s;
    // The name in the reply has no terminating zero, so its length is passed along.
    if (pReply)
        s.assign(xcb_get_atom_name_name(pReply), (size_t)xcb_get_atom_name_name_length(pReply));
    free(pReply);
    return s;
}

// XClipDisconnect: see xconn.h.
void
XClipDisconnect(XCONN *pX)
{
    if (pX->pConn)
        xcb_disconnect(pX->pConn);
    // Cleared so that a second call does nothing.
    pX->pConn = nullptr;
}

// XClipConnect: see xconn.h.
bool
XClipConnect(XCONN *pX, char *pszMessage, size_t nMessage)
{
    const char *pszDisplay = getenv("DISPLAY");
    if (!pszDisplay || !*pszDisplay)
    {
        XClipSetMessage(pszMessage, nMessage, "DISPLAY is not set: no X desktop is reachable");
        return false;
    }
    int nScreen = 0;
    pX->pConn = xcb_connect(nullptr, &nScreen);
    // xcb_connect reports a failed connection through an object in an error state, which still has
    // to be disconnected.
    if (!pX->pConn || xcb_connection_has_error(pX->pConn))
    {
        XClipSetMessage(pszMessage, nMessage, "the X display %s cannot be reached", pszDisplay);
        XClipDisconnect(pX);
        return false;
    }
    const xcb_setup_t *pSetup = xcb_get_setup(pX->pConn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(pSetup);
    // Stops on the last screen when nScreen is too large: with two screens and nScreen 5, one step
    // leaves rem at 1.
    for (int i = 0; i < nScreen && it.rem > 1; i++)
        xcb_screen_next(&it);
    xcb_screen_t *pScreen = it.data;
    if (!pScreen)
    {
        XClipSetMessage(pszMessage, nMessage, "the X display %s has no screen", pszDisplay);
        XClipDisconnect(pX);
        return false;
    }
    pX->window = xcb_generate_id(pX->pConn);
    uint32_t nEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // An input-only window must have depth 0 and border 0; XCB_COPY_FROM_PARENT is 0 and serves as
    // that depth.
    xcb_create_window(pX->pConn, XCB_COPY_FROM_PARENT, pX->window, pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &nEventMask);
    // Names are interned together: one round trip for all of them.
    xcb_intern_atom_cookie_t aCookies[A_COUNT];
    for (int i = 0; i < A_COUNT; i++)
        aCookies[i] = xcb_intern_atom(pX->pConn, 0, (uint16_t)strlen(ATOM_NAMES[i]), ATOM_NAMES[i]);
    bool bAtoms = true;
    // The loop goes on after a missing reply, so that every cookie is collected and every reply
    // freed.
    for (int i = 0; i < A_COUNT; i++)
    {
        xcb_intern_atom_reply_t *pReply = xcb_intern_atom_reply(pX->pConn, aCookies[i], nullptr);
        pX->aAtoms[i] = pReply ? pReply->atom : (xcb_atom_t)XCB_ATOM_NONE;
        bAtoms = bAtoms && pReply;
        free(pReply);
    }
    uint32_t nMaxRequest = xcb_get_maximum_request_length(pX->pConn); // in 4-byte units
    // For example, 65,535 units give 262,140 bytes.
    pX->nMaxRequestBytes = (size_t)nMaxRequest * 4;
    if (!bAtoms || xcb_connection_has_error(pX->pConn))
    {
        XClipSetMessage(pszMessage, nMessage, "the X display %s closed the connection", pszDisplay);
        XClipDisconnect(pX);
        return false;
    }
    return true;
}

// XClipNextEvent: see xconn.h.
xcb_generic_event_t *
XClipNextEvent(XCONN *pX, int64_t nDeadlineMs)
{
    for (;;)
    {
        // Asked before poll, because xcb may already have read events into its queue, and the
        // socket would not wake for those.
        xcb_generic_event_t *pEvent = xcb_poll_for_event(pX->pConn);
        if (pEvent)
            return pEvent;
        if (xcb_connection_has_error(pX->pConn))
            return nullptr;
        int nWaitMs = -1;
        if (nDeadlineMs >= 0)
        {
            int64_t nLeft = nDeadlineMs - MonotonicMs();
            if (nLeft <= 0)
                return nullptr;
            nWaitMs = nLeft > 1000000 ? 1000000 : (int)nLeft;
        }
        // With a callback the wait is cut into slices: a deadline 1000 ms away is waited for in
        // steps of up to 250 ms, with pfnStop asked after each.
        if (pX->pfnStop && (nWaitMs < 0 || nWaitMs > 250))
            nWaitMs = 250;
        struct pollfd pfd = {xcb_get_file_descriptor(pX->pConn), POLLIN, 0};
        int rc = poll(&pfd, 1, nWaitMs);
        // A signal only starts another round; the deadline is absolute, so interruptions do not
        // extend it.
        if (rc < 0 && errno != EINTR)
            return nullptr;
        if (pX->pfnStop && pX->pfnStop(pX->pContext))
        {
            pX->bStopped = true;
            return nullptr;
        }
    }
}

// XClipSelectionOwner: see xconn.h.
xcb_window_t
XClipSelectionOwner(XCONN *pX)
{
    xcb_get_selection_owner_reply_t *pReply = xcb_get_selection_owner_reply(
        pX->pConn, xcb_get_selection_owner(pX->pConn, pX->aAtoms[A_CLIPBOARD]), nullptr);
    // A failed request also gives XCB_WINDOW_NONE, so the result alone cannot tell it from an
    // unowned selection.
    xcb_window_t owner = pReply ? pReply->owner : (xcb_window_t)XCB_WINDOW_NONE;
    free(pReply);
    return owner;
}
