// The Python binding, the clipboard pair: the desktop's clipboard where one is reachable (through
// the image bridge of src/desktop/clipimage.h), else the library's private clipboard.

#include "binding.h"

// ---- the clipboard ------------------------------------------------------------------------------

// The desktop's clipboard needs the X11 module and the file library (which encodes and decodes
// what goes over it).
#if defined(LUMO_HAVE_XCLIP) && defined(LUMO_HAVE_IO)
#define LUMO_DESKTOP_CLIPBOARD 1

// DesktopReachable: whether a desktop's clipboard can be used; *psWhat (may be NULL) says which
// desktop, or why there is none.
bool
DesktopReachable(std::string *psWhat)
{
    char szWhat[512] = "";
    bool bDesktop;
    {
        py::gil_scoped_release release;
        bDesktop = LumoXClipDesktop(szWhat, sizeof(szWhat)) != 0;
    }
    if (psWhat)
        *psWhat = szWhat;
    return bDesktop;
}

// StopOnInterrupt: the stop callback of a transfer: Ctrl-C since the call began (pContext: the
// interrupt count then).
int
StopOnInterrupt(void *pContext)
{
    return g_nInterrupts.load(std::memory_order_relaxed) != *(const uint32_t *)pContext ? 1 : 0;
}

// DesktopPut: offers the image of hDib (left as it is) as image/png and image/bmp on the
// desktop's clipboard, served by a background process until another program takes it. Called
// without the interpreter lock; false with the last error recorded.
bool
DesktopPut(HGLOBAL hDib)
{
    std::string sWhy;
    CLIPIMAGERESULT nResult = PutImageOnDesktop(hDib, true, nullptr, nullptr, nullptr, &sWhy);
    if (nResult == CLIPIMAGE_NO_TRANSFER || nResult == CLIPIMAGE_STOPPED)
        LumoFxSetLastError(LUMO_ERR_DEVICE,
                           ("the desktop clipboard cannot be used: " + sWhy).c_str());
    return nResult == CLIPIMAGE_OK;
}

// DesktopGet: the desktop clipboard's image as a new block in *phDib (the caller's), decoded by
// the file library. Called without the interpreter lock; false with the last error recorded
// (nothing recorded when Ctrl-C stopped it).
bool
DesktopGet(HGLOBAL *phDib)
{
    uint32_t nInterrupts = g_nInterrupts.load(std::memory_order_relaxed);
    std::string sWhy;
    CLIPIMAGERESULT nResult = GetImageFromDesktop(StopOnInterrupt, &nInterrupts, phDib, &sWhy);
    if (nResult == CLIPIMAGE_NO_TRANSFER)
        LumoFxSetLastError(LUMO_ERR_DEVICE, sWhy.c_str());
    else if (nResult == CLIPIMAGE_NOT_IMAGE)
        LumoFxSetLastError(LUMO_ERR_IMAGE, sWhy.c_str());
    return nResult == CLIPIMAGE_OK;
}
#else
// Without the desktop's clipboard in the build, UsesDesktop is false and these are not called.
bool
DesktopPut(HGLOBAL)
{
    return false;
}

bool
DesktopGet(HGLOBAL *)
{
    return false;
}
#endif // desktop clipboard

// UsesDesktop: whether the clipboard pair uses the desktop's clipboard: one is reachable and the
// private one is not asked for (bPrivate).
bool
UsesDesktop(bool bPrivate)
{
#ifdef LUMO_DESKTOP_CLIPBOARD
    return !bPrivate && DesktopReachable(nullptr);
#else
    (void)bPrivate;
    return false;
#endif
}

// ClipboardWhich: which clipboard the clipboard pair uses (bPrivate: the private one), in one line,
// as `lumofx clipboard --which` says it. Raises lumofx.Error when there is none.
std::string
ClipboardWhich(bool bPrivate)
{
    std::string sWhyNot = "this build has no desktop clipboard";
#ifdef LUMO_DESKTOP_CLIPBOARD
    std::string sDesktop = "private=True";
    if (!bPrivate && DesktopReachable(&sDesktop))
        return "desktop clipboard: the CLIPBOARD selection of " + sDesktop;
    sWhyNot = sDesktop;
#else
    (void)bPrivate;
#endif
    char szDir[4096];
    bool bFound = LumoClipboardDirectory(szDir, sizeof(szDir)) != 0;
    std::string sProblem = LumoClipboardLastProblem();
    if (!bFound)
        RaiseError(LUMO_ERR_DEVICE, "no clipboard: no desktop (" + sWhyNot +
                                        "), and the private clipboard cannot be used: " + sProblem);
    std::string sText = std::string("private clipboard in ") + szDir;
    if (!sProblem.empty())
        sText += " (" + sProblem + ")";
    return sText + "; no desktop clipboard: " + sWhyNot;
}

// RegisterClipboard: see binding.h.
void
RegisterClipboard(py::module_ &m)
{
    m.def(
        "_clipboard_put",
        [](DIB &d, bool bPrivate)
        {
            HGLOBAL h = Taken(d);
            bool bDesktop = UsesDesktop(bPrivate);
            RunCall(
                py::none(), bDesktop ? "LumoXClipServe" : "LumoSetToClipBrd",
                [&]() { return bDesktop ? DesktopPut(h) : LumoSetToClipBrd(nullptr, h) != 0; },
                []() {});
        },
        py::arg("dib"), py::arg("private"));
    m.def(
        "_clipboard_get",
        [](bool bPrivate)
        {
            HGLOBAL h = nullptr;
            bool bDesktop = UsesDesktop(bPrivate);
            RunCall(
                py::none(), bDesktop ? "LumoXClipGet" : "LumoGetFromClipBrd",
                [&]()
                {
                    if (bDesktop)
                        return DesktopGet(&h);
                    h = LumoGetFromClipBrd(nullptr);
                    return h != nullptr;
                },
                [&]() { GlobalFree(h); });
            return std::make_unique<DIB>(h);
        },
        py::arg("private"));
    m.def("_clipboard_which", &ClipboardWhich, py::arg("private"));
}
