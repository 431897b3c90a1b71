// The clipboard of the lumofx command; see clipboard.h.

#include "clipboard.h"

#include "operations.h"
#include "progress.h"

#include "lumofx.h"

namespace
{

CLIPBOARDOPTIONS g_options;

// PrivatePut: LumoSetToClipBrd, with what the platform refused when it fails.
int
PrivatePut(HGLOBAL hDib, std::string *pMessage)
{
    int32_t nResult = LumoSetToClipBrd(nullptr, hDib);
    std::string sProblem = LumoClipboardLastProblem();
    if (nResult)
    {
        if (!sProblem.empty())
            *pMessage = "private clipboard: " + sProblem;
        return EXIT_DONE;
    }
    if (CancelRequested())
        return EXIT_CANCELLED;
    if (sProblem.empty())
        *pMessage = "LumoSetToClipBrd returned 0: the image could not be copied for the clipboard "
                    "(likely reason: not enough memory)";
    else
        *pMessage =
            "LumoSetToClipBrd returned 0: the private clipboard cannot be used: " + sProblem;
    return EXIT_REFUSED;
}

// PrivateGet: LumoGetFromClipBrd, with what the platform refused when it fails.
int
PrivateGet(HGLOBAL *phDib, std::string *pMessage)
{
    *phDib = LumoGetFromClipBrd(nullptr);
    std::string sProblem = LumoClipboardLastProblem();
    if (*phDib)
    {
        if (!sProblem.empty())
            *pMessage = "private clipboard: " + sProblem;
        return EXIT_DONE;
    }
    if (CancelRequested())
        return EXIT_CANCELLED;
    char szDir[4096];
    if (!sProblem.empty() && !LumoClipboardDirectory(szDir, sizeof(szDir)))
        *pMessage =
            "LumoGetFromClipBrd returned 0: the private clipboard cannot be used: " + sProblem;
    else if (!sProblem.empty())
        *pMessage = "LumoGetFromClipBrd returned 0: " + sProblem;
    else
        *pMessage = "LumoGetFromClipBrd returned 0: the clipboard holds no image (put one there "
                    "with `lumofx clipboard put FILE`)";
    return EXIT_REFUSED;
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
    return PrivatePut(hDib, pMessage);
}

// ClipboardGet: see clipboard.h.
int
ClipboardGet(HGLOBAL *phDib, std::string *pMessage)
{
    return PrivateGet(phDib, pMessage);
}

// ClipboardWhich: see clipboard.h.
int
ClipboardWhich(std::string *pText)
{
    char szDir[4096];
    bool bFound = LumoClipboardDirectory(szDir, sizeof(szDir)) != 0;
    std::string sProblem = LumoClipboardLastProblem();
    if (!bFound)
    {
        *pText = "no clipboard: the private clipboard cannot be used: " + sProblem;
        return EXIT_REFUSED;
    }
    *pText = std::string("private clipboard in ") + szDir;
    if (!sProblem.empty())
        *pText += " (" + sProblem + ")";
    return EXIT_DONE;
}
