// The X connection that reading and serving the desktop's CLIPBOARD selection share
// (xclipboard.cpp, xclipserve.cpp): our own unmapped window, the atoms every call uses, waiting
// for events, and the one-line messages of lumoxclip.h.
//
// Index:
//   A_CLIPBOARD ... A_COUNT   the atoms of every call
//   XCONN                     one connection with its window and atoms
//   XClipSetMessage           formats the message of a call
//   XClipInternAtom, XClipAtomName   an atom by name, a name by atom
//   XClipConnect, XClipDisconnect    open and close a connection
//   XClipNextEvent            the next event, waiting at most until a deadline
//   XClipSelectionOwner       the window that holds CLIPBOARD
#ifndef LUMOFX_DESKTOP_XCONN_H
#define LUMOFX_DESKTOP_XCONN_H

#include "lumoxclip.h"

#include <xcb/xcb.h>

#include <stddef.h>
#include <stdint.h>

#include <string>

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

// XClipSetMessage: formats one line into pszMessage (nMessage bytes; NULL ignored).
void XClipSetMessage(char *pszMessage, size_t nMessage, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// XClipInternAtom: the atom of a name, made when missing; XCB_ATOM_NONE on failure.
xcb_atom_t XClipInternAtom(xcb_connection_t *pConn, const char *pszName);

// XClipAtomName: the name of an atom ("" when unknown).
std::string XClipAtomName(xcb_connection_t *pConn, xcb_atom_t atom);

// XClipConnect: connects to $DISPLAY, makes an unmapped window that reports its property
// changes, and interns the atoms. Returns false with the reason in pszMessage (nothing left
// open). XClipDisconnect: closes what XClipConnect opened.
bool XClipConnect(XCONN *pX, char *pszMessage, size_t nMessage);
void XClipDisconnect(XCONN *pX);

// XClipNextEvent: the next event (free it), waiting until nDeadlineMs at most (-1: no limit).
// nullptr on timeout, when the connection broke (xcb_connection_has_error tells) or when the
// stop callback answered nonzero (bStopped).
xcb_generic_event_t *XClipNextEvent(XCONN *pX, int64_t nDeadlineMs);

// XClipSelectionOwner: the window that holds CLIPBOARD now (XCB_WINDOW_NONE when none).
xcb_window_t XClipSelectionOwner(XCONN *pX);

#endif
