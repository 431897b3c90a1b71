// The clipboard of the lumofx command: the desktop's CLIPBOARD selection when a desktop session
// is reachable (see desktopclip.cpp), else, or with --private, the library's own clipboard
// (LumoSetToClipBrd, LumoGetFromClipBrd over the platform's private clipboard).
#ifndef LUMOFX_TOOLS_CLIPBOARD_H
#define LUMOFX_TOOLS_CLIPBOARD_H

#include "lumoplatform.h"

#include <string>

// How the command's clipboard behaves: --private forces the library's own clipboard, --wait keeps
// a put in the foreground, serving the desktop until another program takes the selection.
struct CLIPBOARDOPTIONS
{
    bool bPrivate = false;
    bool bWait = false;
};

// ClipboardSetOptions: the options of every later ClipboardPut / ClipboardGet of the command.
void ClipboardSetOptions(const CLIPBOARDOPTIONS &options);

// ClipboardPut: puts a copy of the image hDib (left as it is) on the clipboard. Returns EXIT_DONE
// (*pMessage may carry a notice), or EXIT_REFUSED / EXIT_CANCELLED with *pMessage saying why.
int ClipboardPut(HGLOBAL hDib, std::string *pMessage);

// ClipboardGet: the clipboard's image as a new block in *phDib (the caller's). Returns EXIT_DONE
// (*pMessage may carry a notice), or EXIT_REFUSED (the private clipboard holds no image),
// EXIT_FILES (the desktop's holds none, or its data is not an image that can be read) or
// EXIT_CANCELLED, with *pMessage saying why.
int ClipboardGet(HGLOBAL *phDib, std::string *pMessage);

// ClipboardWhich: which clipboard the command uses, in one line. Returns EXIT_DONE, or
// EXIT_REFUSED when there is none it can use.
int ClipboardWhich(std::string *pText);

#endif // LUMOFX_TOOLS_CLIPBOARD_H
