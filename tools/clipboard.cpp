// The clipboard of the lumofx command; see clipboard.h.

#include "clipboard.h"

#include "operations.h"
#include "progress.h"

#include "lumofx.h"
#include "lumoio.h"

#ifdef LUMO_HAVE_XCLIP
#include "clipimage.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

CLIPBOARDOPTIONS g_options;

// ---- the private clipboard --------------------------------------------------------------------

// PrivateTransfer: LumoSetToClipBrd of *phDib (bPut) or LumoGetFromClipBrd into *phDib, with
// what the platform refused when it fails.
int
PrivateTransfer(bool bPut, HGLOBAL *phDib, std::string *pMessage)
{
    bool bDone = bPut ? LumoSetToClipBrd(nullptr, *phDib) != 0
                      : (*phDib = LumoGetFromClipBrd(nullptr)) != nullptr;
    std::string sProblem = LumoClipboardLastProblem();
    if (bDone)
    {
        if (!sProblem.empty())
            *pMessage = "private clipboard: " + sProblem;
        return EXIT_DONE;
    }
    if (CancelRequested())
        return EXIT_CANCELLED;
    std::string sExport =
        bPut ? "LumoSetToClipBrd returned 0: " : "LumoGetFromClipBrd returned 0: ";
    char szWhy[256], szDir[4096];
    if (bPut && sProblem.empty())
    {
        LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
        *pMessage = sExport + "the image could not be copied for the clipboard: " + szWhy;
    }
    else if (sProblem.empty())
        *pMessage = sExport + "the clipboard holds no image (put one there with `lumofx "
                              "clipboard put FILE`)";
    else if (bPut || !LumoClipboardDirectory(szDir, sizeof(szDir)))
        *pMessage = sExport + "the private clipboard cannot be used: " + sProblem;
    else
        *pMessage = sExport + sProblem;
    return EXIT_REFUSED;
}

#ifdef LUMO_HAVE_XCLIP

// ---- the desktop clipboard ----------------------------------------------------------------

// StopOnCtrlC: the stop callback of the desktop clipboard: Ctrl-C.
int
StopOnCtrlC(void *)
{
    return CancelRequested() ? 1 : 0;
}

// UseDesktop: whether the command uses the desktop's clipboard; *pWhat says which desktop, or
// why there is none.
bool
UseDesktop(std::string *pWhat)
{
    if (g_options.bPrivate)
    {
        *pWhat = "--private";
        return false;
    }
    char szWhat[512];
    bool bDesktop = LumoXClipDesktop(szWhat, sizeof(szWhat)) != 0;
    *pWhat = szWhat;
    return bDesktop;
}

// DesktopPut: offers the image as image/png and image/bmp on the desktop's clipboard, served by
// a background process of the command (or in the foreground with --wait).
int
DesktopPut(HGLOBAL hDib, const std::string &sDesktop, std::string *pMessage)
{
    int nServer = 0;
    std::string sWhy;
    CLIPIMAGERESULT nResult =
        PutImageOnDesktop(hDib, !g_options.bWait, StopOnCtrlC, nullptr, &nServer, &sWhy);
    if (nResult == CLIPIMAGE_STOPPED)
        return EXIT_DONE; // --wait ended with Ctrl-C: the image was served until then
    if (nResult == CLIPIMAGE_NOT_IMAGE)
    {
        *pMessage = "the image cannot be encoded for the desktop clipboard: " + sWhy;
        return EXIT_REFUSED;
    }
    if (nResult != CLIPIMAGE_OK)
    {
        *pMessage = "the desktop clipboard (" + sDesktop + ") cannot be used: " + sWhy;
        return EXIT_REFUSED;
    }
    if (g_options.bWait)
        *pMessage = "another program took the desktop clipboard (" + sDesktop + ")";
    else
        *pMessage = "the desktop clipboard (" + sDesktop + ") holds the image; process " +
                    std::to_string(nServer) +
                    " serves it until another program takes the clipboard";
    return EXIT_DONE;
}

// DesktopGet: the desktop clipboard's image, read through the file library.
int
DesktopGet(HGLOBAL *phDib, std::string *pMessage)
{
    CLIPIMAGERESULT nResult = GetImageFromDesktop(StopOnCtrlC, nullptr, phDib, pMessage);
    if (nResult == CLIPIMAGE_STOPPED || (nResult != CLIPIMAGE_NO_TRANSFER && CancelRequested()))
    {
        if (*phDib)
            GlobalFree(*phDib);
        *phDib = nullptr;
        return EXIT_CANCELLED;
    }
    return nResult == CLIPIMAGE_OK ? EXIT_DONE : EXIT_FILES;
}

// UnreachedNote: a notice when DISPLAY names a desktop that cannot be reached.
std::string
UnreachedNote(const std::string &sWhy)
{
    const char *pszDisplay = getenv("DISPLAY");
    if (g_options.bPrivate || !pszDisplay || !*pszDisplay)
        return "";
    return sWhy + ": using the private clipboard";
}

#endif // LUMO_HAVE_XCLIP

// WithNote: joins two notices.
std::string
WithNote(const std::string &sFirst, const std::string &sSecond)
{
    if (sFirst.empty() || sSecond.empty())
        return sFirst + sSecond;
    return sFirst + "; " + sSecond;
}

// Transfer: puts *phDib (bPut) or gets the clipboard's image into *phDib, on the desktop's
// clipboard where one is in use, else on the private clipboard, whose success carries the notice
// of a desktop that cannot be reached.
int
Transfer(bool bPut, HGLOBAL *phDib, std::string *pMessage)
{
    std::string sNote;
#ifdef LUMO_HAVE_XCLIP
    std::string sDesktop;
    if (UseDesktop(&sDesktop))
        return bPut ? DesktopPut(*phDib, sDesktop, pMessage) : DesktopGet(phDib, pMessage);
    sNote = UnreachedNote(sDesktop);
#endif
    int nStatus = PrivateTransfer(bPut, phDib, pMessage);
    if (nStatus == EXIT_DONE)
        *pMessage = WithNote(sNote, *pMessage);
    return nStatus;
}

} // namespace

// ClipboardSetOptions: see clipboard.h.
void
ClipboardSetOptions(const CLIPBOARDOPTIONS &options)
{
    g_options = options;
}

// ClipboardPut: see clipboard.h.
int
ClipboardPut(HGLOBAL hDib, std::string *pMessage)
{
    return Transfer(true, &hDib, pMessage);
}

// ClipboardGet: see clipboard.h.
int
ClipboardGet(HGLOBAL *phDib, std::string *pMessage)
{
    return Transfer(false, phDib, pMessage);
}

// ClipboardWhich: see clipboard.h.
int
ClipboardWhich(std::string *pText)
{
    std::string sWhyNot = "this build has no desktop clipboard";
#ifdef LUMO_HAVE_XCLIP
    std::string sDesktop;
    if (UseDesktop(&sDesktop))
    {
        *pText = "desktop clipboard: the CLIPBOARD selection of " + sDesktop;
        return EXIT_DONE;
    }
    sWhyNot = sDesktop;
#endif
    char szDir[4096];
    bool bFound = LumoClipboardDirectory(szDir, sizeof(szDir)) != 0;
    std::string sProblem = LumoClipboardLastProblem();
    if (!bFound)
    {
        *pText = "no clipboard: no desktop (" + sWhyNot +
                 "), and the private clipboard cannot be used: " + sProblem;
        return EXIT_REFUSED;
    }
    *pText = std::string("private clipboard in ") + szDir;
    if (!sProblem.empty())
        *pText += " (" + sProblem + ")";
    *pText += "; no desktop clipboard: " + sWhyNot;
    return EXIT_DONE;
}
