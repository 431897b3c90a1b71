// lumofx._lumofx: the compiled half of the Python module.
//
// It keeps images as packed DIBs in movable blocks (class Dib), converts numpy-style buffers to
// and from them exactly, and calls the library's exports with the interpreter lock released. Each
// call installs progress hooks for the calling thread only: they call the Python progress
// callback there (with the lock taken again) and watch for Ctrl-C on the main thread. The Python
// half (lumofx/__init__.py) picks the image kinds apart and puts them together again.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "lumobase.h"
#include "api/operations.h"
#include "lumofx.h"
#include "lumoplatform.h"
#ifdef LUMO_HAVE_IO
#include "lumoio.h"
#endif
#ifdef LUMO_HAVE_XCLIP
#include "lumoxclip.h"
#ifdef LUMO_HAVE_IO
#include "cliptargets.h"
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <signal.h>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

#ifndef LUMO_ERR_NONE
// Until the library reports its last error, the binding names the export that failed.
#define LUMO_ERR_NONE 0
#define LUMO_ERR_IMAGE 2
#define LUMO_ERR_DEPTH 3
#define LUMO_ERR_LOCK 6
#define LUMO_ERR_CANCELLED 8
#define LUMO_NO_LAST_ERROR 1
#endif

namespace
{

const int64_t MAX_DIB_BYTES = 0x7FFFFFFF; // the largest block the library reads or builds

// ---- blocks ------------------------------------------------------------------------------------

// DIB: owns one movable block holding a packed DIB, or nothing once an export has taken it.
struct DIB
{
    HGLOBAL hDib = nullptr;

    DIB() = default;
    explicit DIB(HGLOBAL h) : hDib(h) {}
    DIB(const DIB &) = delete;
    DIB &operator=(const DIB &) = delete;
    ~DIB()
    {
        if (hDib)
            GlobalFree(hDib);
    }
    // Take: the block, now the caller's to free.
    HGLOBAL Take()
    {
        HGLOBAL h = hDib;
        hDib = nullptr;
        return h;
    }
};

#ifdef LUMO_HAVE_IO
// CARRIED: what a file carries besides its image (alpha plane, ICC profile, EXIF, text), kept
// to be written with the image; owns the record (its hDib is always 0).
struct CARRIED
{
    LUMOIOIMAGE image = {};

    CARRIED() = default;
    CARRIED(const CARRIED &) = delete;
    CARRIED &operator=(const CARRIED &) = delete;
    ~CARRIED()
    {
        image.hDib = nullptr;
        LumoIoFreeImage(&image);
    }
};

#endif

// LOCKED: a block locked for the lifetime of the object.
struct LOCKED
{
    HGLOBAL hDib;
    BYTE *p;
    explicit LOCKED(HGLOBAL h) : hDib(h), p((BYTE *)GlobalLock(h)) {}
    ~LOCKED()
    {
        if (p)
            GlobalUnlock(hDib);
    }
    LOCKED(const LOCKED &) = delete;
    LOCKED &operator=(const LOCKED &) = delete;
};

// Stride: bytes per DIB row of nBits x nWidth, padded to 4.
int64_t
Stride(int32_t nBits, int64_t nWidth)
{
    return (nBits * nWidth + 31) / 32 * 4;
}

// NewBlock: a movable block of nBytes, not zero-filled; raises MemoryError when refused.
HGLOBAL
NewBlock(int64_t nBytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
    if (!h)
        throw std::bad_alloc();
    return h;
}

// The shape of a packed DIB, as far as the binding reads it.
struct SHAPE
{
    int32_t nWidth, nHeight, nBits, nColors;
    int64_t nStride, nTableOffset, nBitsOffset;
    bool bMasks;
};

// ShapeOf: the shape of the packed DIB p of nBlock bytes; false with *pWhy when the binding
// cannot read it as a bottom-up image of 1, 4, 8, 16, 24 or 32 bits that fits its block.
bool
ShapeOf(const BYTE *p, int64_t nBlock, SHAPE *pShape, std::string *pWhy)
{
    BITMAPINFOHEADER bi;
    if (nBlock < (int64_t)sizeof(bi))
    {
        *pWhy = "the block is shorter than a 40-byte header";
        return false;
    }
    memcpy(&bi, p, sizeof(bi));
    int32_t nBits = bi.biBitCount;
    if (bi.biSize != 40)
    {
        *pWhy = "its header is " + std::to_string(bi.biSize) + " bytes, not 40";
        return false;
    }
    if (bi.biWidth < 1 || bi.biHeight < 1)
    {
        *pWhy = "it is " + std::to_string(bi.biWidth) + " x " + std::to_string(bi.biHeight) +
                " pixels (top-down and empty images are not read here)";
        return false;
    }
    if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32)
    {
        *pWhy = "it has " + std::to_string(nBits) + " bits per pixel";
        return false;
    }
    bool bMasks = bi.biCompression == BI_BITFIELDS && (nBits == 16 || nBits == 32);
    if (bi.biCompression != BI_RGB && !bMasks)
    {
        *pWhy = "its pixels are compressed (" + std::to_string(bi.biCompression) + ")";
        return false;
    }
    int64_t nColors = bi.biClrUsed ? (int64_t)bi.biClrUsed : (nBits <= 8 ? 1 << nBits : 0);
    int64_t nStride = Stride(nBits, bi.biWidth);
    int64_t nTable = 40 + (bMasks ? 12 : 0);
    int64_t nOffset = nTable + 4 * nColors;
    if (nOffset > nBlock || nStride > (nBlock - nOffset) / bi.biHeight)
    {
        *pWhy = "its block of " + std::to_string(nBlock) + " bytes is shorter than its header says";
        return false;
    }
    *pShape =
        SHAPE{bi.biWidth, bi.biHeight, nBits, (int32_t)nColors, nStride, nTable, nOffset, bMasks};
    return true;
}

// WriteHeader: the 40-byte header and zero padding of a new image into p.
void
WriteHeader(BYTE *p, int64_t nWidth, int64_t nHeight, int32_t nBits, int32_t nColors,
            int32_t nXPels, int32_t nYPels)
{
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = (LONG)nWidth;
    bi.biHeight = (LONG)nHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)nBits;
    bi.biCompression = BI_RGB;
    bi.biSizeImage = (DWORD)(Stride(nBits, nWidth) * nHeight);
    bi.biXPelsPerMeter = nXPels;
    bi.biYPelsPerMeter = nYPels;
    // As the command's readers write it: 0 for the depth's full table, else the count.
    bi.biClrUsed = nBits <= 8 && nColors != (1 << nBits) ? (DWORD)nColors : 0;
    memcpy(p, &bi, sizeof(bi));
}

// ---- errors ------------------------------------------------------------------------------------

py::object g_errorClass, g_cancelledClass;

// RaiseError: raises lumofx.Error (lumofx.Cancelled for LUMO_ERR_CANCELLED) with nCode and sWhat.
[[noreturn]] void
RaiseError(int32_t nCode, const std::string &sWhat)
{
    py::object cls = nCode == LUMO_ERR_CANCELLED ? g_cancelledClass : g_errorClass;
    py::object error = cls(nCode, sWhat);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

// The library's messages name the C parameters; a Python caller reads the names of its own
// arguments instead.
const struct
{
    const char *pszExport, *pszC, *pszPython;
} g_aArgumentNames[] = {
    {"LumoMosaic", "nBlock", "block"},
    {"LumoImageSize", "nWidth and nHeight", "the width and the height"},
    {"LumoImageSize", "nWidth", "the width"},
    {"LumoRotation", "nMode must be ROTATE_180 (0) to FLIP_HORIZONTAL (4)",
     "how must be one of lumofx.ROTATIONS"},
    {"LumoFilter", "nKind must be FILTER_BLUR (0) to FILTER_LAPLACIAN (4)",
     "kind must be one of lumofx.FILTERS"},
    {"LumoResample", "nWidth and nHeight", "the width and the height"},
    {"LumoResample", "nFilter LUMO_RESAMPLE_BOX (1) to LUMO_RESAMPLE_LANCZOS3 (5)",
     "filter one of lumofx.RESAMPLE_FILTERS"},
    {"LumoCrop", "x and y must be 0 or more, nWidth and nHeight 1 or more",
     "the box must have left < right and top < bottom, from 0"},
    {"LumoGaussianBlur", "nSigmaHundredths must be 1 to 50000", "sigma must be 0.01 to 500"},
    {"LumoSharpen", "nSigmaHundredths must be 1 to 50000, nAmountPercent 0 to 10000 and nThreshold",
     "sigma must be 0.01 to 500, amount 0 to 10000 and threshold"},
    {"LumoLevels", "nBlack and nWhite", "black and white"},
    {"LumoLevels", "nGammaHundredths must be 1 to 100000", "gamma must be 0.01 to 1000"},
};

// PythonNames: sMessage of pszExport with its C parameter names replaced by the Python ones.
std::string
PythonNames(const char *pszExport, std::string sMessage)
{
    for (const auto &name : g_aArgumentNames)
    {
        if (strcmp(name.pszExport, pszExport) != 0)
            continue;
        for (size_t n = sMessage.find(name.pszC); n != std::string::npos;
             n = sMessage.find(name.pszC, n + strlen(name.pszPython)))
            sMessage.replace(n, strlen(name.pszC), name.pszPython);
    }
    return sMessage;
}

// RaiseLastError: lumofx.Error from the library's last error on this thread; pszExport names the
// export when the library reports none.
[[noreturn]] void
RaiseLastError(const char *pszExport)
{
#ifdef LUMO_NO_LAST_ERROR
    RaiseError(LUMO_ERR_NONE, std::string(pszExport) + " failed");
#else
    char szMessage[512] = "";
    int32_t nCode = LumoFxLastError(szMessage, (int32_t)sizeof(szMessage));
    if (nCode == LUMO_ERR_NONE || !szMessage[0])
        RaiseError(nCode, std::string(pszExport) + " failed");
    RaiseError(nCode, PythonNames(pszExport, szMessage));
#endif
}

// RaiseForFile: rethrows e, raised by a read or write of the file at path (bytes), with a message
// that names the file: lumofx.FileError (an OSError) when the system refused the file with
// nErrno, lumofx.Error with the same code otherwise. Cancellation and other exceptions are
// rethrown as they are.
[[noreturn]] void
RaiseForFile(py::error_already_set &e, const py::bytes &path, int nErrno)
{
    if (!e.matches(g_errorClass) || e.matches(g_cancelledClass))
        throw;
    py::object name =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.ptr())));
    if (!name)
        throw py::error_already_set();
    py::object error = e.value();
    int32_t nCode = error.attr("code").cast<int32_t>();
    std::string sMessage = error.attr("message").cast<std::string>();
    std::string sName = name.cast<std::string>();
    py::object raised;
    if (nErrno != 0 && nCode == LUMO_ERR_ARGUMENT)
        raised = py::module_::import("lumofx._errors").attr("_file_error")(nErrno, name, sMessage);
    else if (sMessage.find(sName) != std::string::npos) // the library named it already
        raised = g_errorClass(nCode, sMessage);
    else
        raised = g_errorClass(nCode, sName + ": " + sMessage);
    PyErr_SetObject((PyObject *)Py_TYPE(raised.ptr()), raised.ptr());
    throw py::error_already_set();
}

// ---- one call of the library -------------------------------------------------------------------

std::atomic<uint32_t> g_nInterrupts{0};
struct sigaction g_pythonAction; // the interpreter's SIGINT handler while a call watches Ctrl-C
int32_t g_nWatchDepth = 0;       // main-thread calls watching Ctrl-C (nested from a callback)
unsigned long g_nMainThread = 0;

// OnInterrupt: counts the Ctrl-C for the running call and hands it on to the interpreter's own
// handler, which raises KeyboardInterrupt once the call returns.
void
OnInterrupt(int nSignal, siginfo_t *pInfo, void *pContext)
{
    g_nInterrupts.fetch_add(1, std::memory_order_relaxed);
    if (g_pythonAction.sa_flags & SA_SIGINFO)
        g_pythonAction.sa_sigaction(nSignal, pInfo, pContext);
    else if (g_pythonAction.sa_handler != SIG_DFL && g_pythonAction.sa_handler != SIG_IGN)
        g_pythonAction.sa_handler(nSignal);
}

// What the progress hooks of one call know and record.
struct CALLSTATE
{
    PyObject *pProgress = nullptr; // the callback, borrowed; NULL: none
    bool bWatchInterrupt = false;  // the main thread: Ctrl-C cancels
    uint32_t nInterruptsAtStart = 0;
    int32_t nLastPercent = -1;
    bool bCancelled = false;
    PyObject *pType = nullptr, *pValue = nullptr, *pTrace = nullptr; // raised by the callback
};

// ProgressReport: the pfnProcess hook: 0 (cancel) on Ctrl-C, when the callback answers False or
// raises; the callback hears each percentage once.
int32_t LUMOBASE_CALL
ProgressReport(void *pContext, int32_t nPercent)
{
    CALLSTATE *pState = (CALLSTATE *)pContext;
    if (pState->bCancelled)
        return 0;
    if (pState->bWatchInterrupt &&
        g_nInterrupts.load(std::memory_order_relaxed) != pState->nInterruptsAtStart)
    {
        pState->bCancelled = true;
        return 0;
    }
    if (!pState->pProgress || nPercent == pState->nLastPercent)
        return 1;
    pState->nLastPercent = nPercent;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *pResult = PyObject_CallFunction(pState->pProgress, "i", (int)nPercent);
    if (!pResult)
    {
        PyErr_Fetch(&pState->pType, &pState->pValue, &pState->pTrace);
        pState->bCancelled = true;
    }
    else
    {
        if (pResult != Py_None)
        {
            int nTrue = PyObject_IsTrue(pResult);
            if (nTrue < 0)
            {
                PyErr_Fetch(&pState->pType, &pState->pValue, &pState->pTrace);
                pState->bCancelled = true;
            }
            else if (nTrue == 0)
                pState->bCancelled = true;
        }
        Py_DECREF(pResult);
    }
    PyGILState_Release(gil);
    return pState->bCancelled ? 0 : 1;
}

// CheckProgress: the progress argument: None or a callable.
void
CheckProgress(const py::object &progress)
{
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be a callable taking the percentage, or None");
}

// RunCall: runs fnCall with the interpreter lock released and this thread's progress hooks
// routed to the callback (and, on the main thread, Ctrl-C watched). fnCall returns true on
// success. Afterwards raises, in this order: the callback's exception, a pending
// KeyboardInterrupt, lumofx.Cancelled, or (failure) lumofx.Error for pszExport. fnUndo, when
// given, frees what a successful call made before an exception is raised.
template <typename CALL, typename UNDO>
void
RunCall(const py::object &progress, const char *pszExport, CALL fnCall, UNDO fnUndo)
{
    CheckProgress(progress);
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
    CALLSTATE state;
    state.pProgress = progress.is_none() ? nullptr : progress.ptr();
    state.bWatchInterrupt = PyThread_get_thread_ident() == g_nMainThread;
    bool bWatching = false; // this call installed the Ctrl-C watch
    if (state.bWatchInterrupt && g_nWatchDepth == 0)
    {
        struct sigaction current;
        sigaction(SIGINT, nullptr, &current);
        if (!(current.sa_flags & SA_SIGINFO) &&
            (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            state.bWatchInterrupt = false; // Ctrl-C keeps its default meaning
        else
        {
            struct sigaction ours = {};
            ours.sa_sigaction = OnInterrupt;
            ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&ours.sa_mask);
            g_pythonAction = current;
            sigaction(SIGINT, &ours, nullptr);
            bWatching = true;
        }
    }
    if (state.bWatchInterrupt)
        g_nWatchDepth++;
    state.nInterruptsAtStart = g_nInterrupts.load();

    LUMOPROGRESSHOOKS hooks = {nullptr, ProgressReport, nullptr, &state};
    bool bOk = false;
    {
        py::gil_scoped_release release;
        // FALSE: a dialog is open on this thread (a call from inside a progress callback); the
        // library then refuses to open a second one and the call fails.
        BOOL bHooked = LumoBaseSetThreadProgressHooks(&hooks);
        // Calls that report through a progress procedure of their own (the file library's) get
        // the same report function and state as the hooks.
        if constexpr (std::is_invocable_v<CALL, int32_t (*)(void *, int32_t), void *>)
            bOk = fnCall(ProgressReport, &state);
        else
            bOk = fnCall();
        if (bHooked)
            LumoBaseSetThreadProgressHooks(nullptr);
    }
    if (state.bWatchInterrupt)
        g_nWatchDepth--;
    if (bWatching)
        sigaction(SIGINT, &g_pythonAction, nullptr);

    if (state.pType)
    {
        if (bOk)
            fnUndo();
        PyErr_Restore(state.pType, state.pValue, state.pTrace);
        throw py::error_already_set();
    }
    if (PyErr_CheckSignals() != 0)
    {
        if (bOk)
            fnUndo();
        throw py::error_already_set();
    }
    if (state.bCancelled)
    {
        if (bOk)
            fnUndo();
        std::string sMessage = std::string(pszExport) + " was cancelled";
#ifndef LUMO_NO_LAST_ERROR
        char szMessage[512] = "";
        if (LumoFxLastError(szMessage, (int32_t)sizeof(szMessage)) == LUMO_ERR_CANCELLED &&
            szMessage[0])
            sMessage = szMessage;
#endif
        RaiseError(LUMO_ERR_CANCELLED, sMessage);
    }
    if (!bOk)
        RaiseLastError(pszExport);
}

// Taken: the block of an image that an export is about to own; raises ValueError when an
// earlier call took it already.
HGLOBAL
Taken(DIB &dib)
{
    if (!dib.hDib)
        throw py::value_error("this Dib was handed to an operation already");
    return dib.hDib;
}

#ifdef LUMO_HAVE_IO
// CopyBytes: a malloc'd copy of s in *ppData and *pnBytes (NULL and 0 when s is empty), for a
// record that LumoIoFreeImage frees; raises MemoryError when refused.
void
CopyBytes(const std::string &s, uint8_t **ppData, size_t *pnBytes)
{
    *ppData = nullptr;
    *pnBytes = 0;
    if (s.empty())
        return;
    *ppData = (uint8_t *)malloc(s.size());
    if (!*ppData)
        throw std::bad_alloc();
    memcpy(*ppData, s.data(), s.size());
    *pnBytes = s.size();
}

// NewCarried: what to write with an image: the alpha plane of alpha (None: none; the Dib's block
// is taken, last, so that a failure leaves the Dib as it was), the ICC profile and EXIF bytes
// (empty: none) and the text entries as (key, value). The record owns copies of the bytes.
std::unique_ptr<CARRIED>
NewCarried(const py::object &alpha, const std::string &sIcc, const std::string &sExif,
           const std::vector<std::pair<std::string, std::string>> &texts)
{
    DIB *pAlpha = alpha.is_none() ? nullptr : alpha.cast<DIB *>();
    if (pAlpha)
        Taken(*pAlpha);
    for (const auto &text : texts)
        if (text.first.empty() || text.first.find('\0') != std::string::npos)
            throw py::value_error("a text entry's key is not empty and holds no NUL character");
    auto pCarried = std::make_unique<CARRIED>();
    LUMOIOIMAGE &image = pCarried->image;
    CopyBytes(sIcc, &image.pIcc, &image.nIccBytes);
    CopyBytes(sExif, &image.pExif, &image.nExifBytes);
    if (!texts.empty())
    {
        image.pTexts = (LUMOIOTEXT *)calloc(texts.size(), sizeof(LUMOIOTEXT));
        if (!image.pTexts)
            throw std::bad_alloc();
        image.nTexts = (int32_t)texts.size(); // entries still zero are freed as NULL
        for (size_t i = 0; i < texts.size(); i++)
        {
            image.pTexts[i].pszKey = strdup(texts[i].first.c_str());
            if (!image.pTexts[i].pszKey)
                throw std::bad_alloc();
            CopyBytes(texts[i].second, &image.pTexts[i].pValue, &image.pTexts[i].nValueBytes);
        }
    }
    if (pAlpha)
        image.hAlpha = pAlpha->Take();
    return pCarried;
}

// BytesOrNone: the nBytes at p as bytes, or None when there are none.
py::object
BytesOrNone(const uint8_t *p, size_t nBytes)
{
    if (!p || !nBytes)
        return py::none();
    return py::bytes((const char *)p, nBytes);
}
#endif

// The three result conventions of the exports, each returning the new image.

// InPlace: an export that changes the block and returns 1 or 0.
template <typename FN>
std::unique_ptr<DIB>
InPlace(DIB &dib, const py::object &progress, const char *pszExport, FN fn)
{
    HGLOBAL h = Taken(dib);
    RunCall(
        progress, pszExport, [&]() { return fn(h) != 0; }, []() {});
    return std::make_unique<DIB>(dib.Take());
}

// Replacing: an export that returns a new block (freeing the caller's, and pSecond's when given:
// the map, the second image) or the caller's own handle on failure.
template <typename FN>
std::unique_ptr<DIB>
Replacing(DIB &dib, DIB *pSecond, const py::object &progress, const char *pszExport, FN fn)
{
    HGLOBAL h = Taken(dib);
    HGLOBAL hSecond = pSecond ? Taken(*pSecond) : nullptr;
    HGLOBAL hResult = nullptr;
    RunCall(
        progress, pszExport,
        [&]()
        {
            hResult = fn(h, hSecond);
            return hResult && hResult != h;
        },
        [&]()
        {
            GlobalFree(hResult);
            dib.Take();
            if (pSecond)
                pSecond->Take();
        });
    dib.Take();
    if (pSecond)
        pSecond->Take();
    return std::make_unique<DIB>(hResult);
}

// ---- numpy-style buffers to DIBs ---------------------------------------------------------------

// A read-only view of a 2- or 3-dimensional byte buffer, strides in bytes (any sign); or, with
// ppRows, of an image whose rows are anywhere (a Pillow image's row table).
struct VIEW
{
    const BYTE *p;
    int64_t nHeight, nWidth, nChannels;
    int64_t nStrideY, nStrideX, nStrideC;
    const BYTE *const *ppRows = nullptr;
};

// RowOf: the first byte of row y (from the top) of the view.
inline const BYTE *
RowOf(const VIEW &v, int64_t y)
{
    return v.ppRows ? v.ppRows[y] : v.p + y * v.nStrideY;
}

// ViewOf: the view of info, which must be H x W or H x W x C bytes of format B (or ? with
// bBool); raises TypeError or ValueError.
VIEW
ViewOf(const py::buffer_info &info, bool bAllowBool)
{
    bool bBool = info.format == "?";
    if (info.itemsize != 1 || (info.format != "B" && !(bAllowBool && bBool)))
        throw py::type_error("image arrays hold uint8 values" +
                             std::string(bAllowBool ? " (or bool, for black and white)" : "") +
                             ", not format '" + info.format + "'");
    if (info.ndim != 2 && info.ndim != 3)
        throw py::value_error("an image array is H x W or H x W x C, not " +
                              std::to_string(info.ndim) + "-dimensional");
    VIEW v = {(const BYTE *)info.ptr,
              info.shape[0],
              info.shape[1],
              info.ndim == 3 ? info.shape[2] : 1,
              info.strides[0],
              info.strides[1],
              info.ndim == 3 ? info.strides[2] : 1};
    if (v.nHeight < 1 || v.nWidth < 1)
        throw py::value_error("an image has at least one pixel; this one is " +
                              std::to_string(v.nWidth) + " x " + std::to_string(v.nHeight));
    if (v.nHeight > 0x7FFFFFFF || v.nWidth > 0x7FFFFFFF)
        throw py::value_error("the image is wider or higher than the library takes");
    return v;
}

// CheckSize: raises ValueError when an image of these dimensions would not fit a block.
int64_t
BlockBytes(int64_t nWidth, int64_t nHeight, int32_t nBits, int32_t nColors)
{
    int64_t nStride = Stride(nBits, nWidth);
    int64_t nBytes = 40 + 4 * (int64_t)nColors;
    if (nStride > (MAX_DIB_BYTES - nBytes) / nHeight)
        throw py::value_error("a " + std::to_string(nWidth) + " x " + std::to_string(nHeight) +
                              " image of " + std::to_string(nBits) +
                              " bits is larger than the library takes (2 GiB)");
    return nBytes + nStride * nHeight;
}

// Blend: a channel value with alpha a over the background value, as the command flattens.
inline BYTE
Blend(int32_t nValue, int32_t nAlpha, int32_t nBackground)
{
    return (BYTE)((nValue * nAlpha + nBackground * (255 - nAlpha) + 127) / 255);
}

struct BACKGROUND
{
    int32_t nRed, nGreen, nBlue;
};

// GrayTable: the 256-grey colour table.
void
WriteGrayTable(BYTE *p)
{
    for (int i = 0; i < 256; i++)
    {
        p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = (BYTE)i;
        p[4 * i + 3] = 0;
    }
}

// SwapRowSsse3: nWidth contiguous 3-byte pixels with their first and third bytes exchanged (RGB
// to BGR and back), 5 pixels a step through one 16-byte shuffle; the last pixels byte by byte, so
// that no step reads or writes past either row.
__attribute__((target("ssse3"))) void
SwapRowSsse3(const BYTE *pSrc, int64_t nWidth, BYTE *pDst)
{
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += 5, pSrc += 15, pDst += 15)
        _mm_storeu_si128((__m128i *)pDst,
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle));
    for (; x < nWidth; x++, pSrc += 3, pDst += 3)
    {
        BYTE r = pSrc[0], g = pSrc[1], b = pSrc[2];
        pDst[0] = b;
        pDst[1] = g;
        pDst[2] = r;
    }
}

// Rgbx4ToBgrSsse3: nWidth 4-byte pixels (R, G, B, pad: a Pillow "RGB" row) as 3-byte BGR, 4
// pixels a step; the last pixels byte by byte, so that no step writes past the row.
__attribute__((target("ssse3"))) void
Rgbx4ToBgrSsse3(const BYTE *pSrc, int64_t nWidth, BYTE *pDst)
{
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += 4, pSrc += 16, pDst += 12)
        _mm_storeu_si128((__m128i *)pDst,
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle));
    for (; x < nWidth; x++, pSrc += 4, pDst += 3)
    {
        pDst[0] = pSrc[2];
        pDst[1] = pSrc[1];
        pDst[2] = pSrc[0];
    }
}

// BgrToRgbx4Ssse3: nWidth 3-byte BGR pixels as 4-byte R, G, B, 255, 4 pixels a step; the last
// pixels byte by byte, so that no step reads past the row.
__attribute__((target("ssse3"))) void
BgrToRgbx4Ssse3(const BYTE *pSrc, int64_t nWidth, BYTE *pDst)
{
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i pad = _mm_set1_epi32((int)0xFF000000);
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += 4, pSrc += 12, pDst += 16)
        _mm_storeu_si128(
            (__m128i *)pDst,
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle), pad));
    for (; x < nWidth; x++, pSrc += 3, pDst += 4)
    {
        pDst[0] = pSrc[2];
        pDst[1] = pSrc[1];
        pDst[2] = pSrc[0];
        pDst[3] = 255;
    }
}

const bool g_bSsse3 = __builtin_cpu_supports("ssse3");

// RowBgr: one row of RGB pixels (x stride sx, channel stride sc) as BGR; also BGR to RGB.
inline void
RowBgr(const BYTE *pSrc, int64_t sx, int64_t sc, int64_t nWidth, BYTE *pDst)
{
    if (sx == 3 && sc == 1)
    {
        if (g_bSsse3)
        {
            SwapRowSsse3(pSrc, nWidth, pDst);
            return;
        }
        for (int64_t x = 0; x < nWidth; x++, pSrc += 3, pDst += 3)
        {
            BYTE r = pSrc[0], g = pSrc[1], b = pSrc[2];
            pDst[0] = b;
            pDst[1] = g;
            pDst[2] = r;
        }
        return;
    }
    for (int64_t x = 0; x < nWidth; x++, pSrc += sx, pDst += 3)
    {
        pDst[0] = pSrc[2 * sc];
        pDst[1] = pSrc[sc];
        pDst[2] = pSrc[0];
    }
}

// FromPixels: a new DIB from H x W grey, H x W x 2 grey + alpha, H x W x 3 RGB or H x W x 4 RGBA
// pixels; alpha is flattened onto the background (grey + alpha stays grey over a grey one).
HGLOBAL
FromPixels(const VIEW &v, const BACKGROUND &bg, int32_t nXPels, int32_t nYPels)
{
    int64_t c = v.nChannels;
    if (c < 1 || c > 4)
        throw py::value_error("an image array has 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) "
                              "channels, not " +
                              std::to_string(c));
    bool bGrayBg = bg.nRed == bg.nGreen && bg.nGreen == bg.nBlue;
    int32_t nBits = c == 1 || (c == 2 && bGrayBg) ? 8 : 24;
    int32_t nColors = nBits == 8 ? 256 : 0;
    int64_t nBytes = BlockBytes(v.nWidth, v.nHeight, nBits, nColors);
    HGLOBAL h = NewBlock(nBytes);
    LOCKED lock(h);
    if (!lock.p)
    {
        GlobalFree(h);
        throw std::bad_alloc();
    }
    {
        py::gil_scoped_release release;
        WriteHeader(lock.p, v.nWidth, v.nHeight, nBits, nColors, nXPels, nYPels);
        if (nColors)
            WriteGrayTable(lock.p + 40);
        int64_t nStride = Stride(nBits, v.nWidth);
        int64_t nRowBytes = nBits / 8 * v.nWidth;
        BYTE *pBits = lock.p + 40 + 4 * nColors;
        for (int64_t y = 0; y < v.nHeight; y++)
        {
            const BYTE *pSrc = RowOf(v, y);
            BYTE *pDst = pBits + (v.nHeight - 1 - y) * nStride;
            const int64_t sx = v.nStrideX, sc = v.nStrideC;
            if (c == 1)
            {
                if (sx == 1)
                    memcpy(pDst, pSrc, (size_t)v.nWidth);
                else
                    for (int64_t x = 0; x < v.nWidth; x++)
                        pDst[x] = pSrc[x * sx];
            }
            else if (c == 2 && nBits == 8)
                for (int64_t x = 0; x < v.nWidth; x++)
                    pDst[x] = Blend(pSrc[x * sx], pSrc[x * sx + sc], bg.nRed);
            else if (c == 2)
                for (int64_t x = 0; x < v.nWidth; x++)
                {
                    int32_t g = pSrc[x * sx], a = pSrc[x * sx + sc];
                    pDst[3 * x] = Blend(g, a, bg.nBlue);
                    pDst[3 * x + 1] = Blend(g, a, bg.nGreen);
                    pDst[3 * x + 2] = Blend(g, a, bg.nRed);
                }
            else if (c == 3 && sx == 4 && sc == 1 && g_bSsse3)
                Rgbx4ToBgrSsse3(pSrc, v.nWidth, pDst);
            else if (c == 3)
                RowBgr(pSrc, sx, sc, v.nWidth, pDst);
            else
                for (int64_t x = 0; x < v.nWidth; x++)
                {
                    const BYTE *q = pSrc + x * sx;
                    int32_t a = q[3 * sc];
                    pDst[3 * x] = Blend(q[2 * sc], a, bg.nBlue);
                    pDst[3 * x + 1] = Blend(q[sc], a, bg.nGreen);
                    pDst[3 * x + 2] = Blend(q[0], a, bg.nRed);
                }
            memset(pDst + nRowBytes, 0, (size_t)(nStride - nRowBytes));
        }
    }
    return h;
}

// FromBilevel: a new 1-bit black-and-white DIB from H x W values (0 black, else white).
HGLOBAL
FromBilevel(const VIEW &v, int32_t nXPels, int32_t nYPels)
{
    if (v.nChannels != 1)
        throw py::value_error("a black-and-white array is H x W");
    int64_t nBytes = BlockBytes(v.nWidth, v.nHeight, 1, 2);
    HGLOBAL h = NewBlock(nBytes);
    LOCKED lock(h);
    if (!lock.p)
    {
        GlobalFree(h);
        throw std::bad_alloc();
    }
    py::gil_scoped_release release;
    WriteHeader(lock.p, v.nWidth, v.nHeight, 1, 2, nXPels, nYPels);
    const BYTE table[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    memcpy(lock.p + 40, table, 8);
    int64_t nStride = Stride(1, v.nWidth);
    BYTE *pBits = lock.p + 48;
    for (int64_t y = 0; y < v.nHeight; y++)
    {
        const BYTE *pSrc = RowOf(v, y);
        BYTE *pDst = pBits + (v.nHeight - 1 - y) * nStride;
        memset(pDst, 0, (size_t)nStride);
        for (int64_t x = 0; x < v.nWidth; x++)
            if (pSrc[x * v.nStrideX])
                pDst[x >> 3] |= (BYTE)(0x80 >> (x & 7));
    }
    return h;
}

// FromPackedBilevel: a new 1-bit black-and-white DIB from rows packed 8 pixels a byte, most
// significant bit first, each row nRowBytes long (a Pillow "1" image's bytes).
HGLOBAL
FromPackedBilevel(const BYTE *pRows, int64_t nRowBytes, int64_t nWidth, int64_t nHeight,
                  int32_t nXPels, int32_t nYPels)
{
    int64_t nBytes = BlockBytes(nWidth, nHeight, 1, 2);
    HGLOBAL h = NewBlock(nBytes);
    LOCKED lock(h);
    if (!lock.p)
    {
        GlobalFree(h);
        throw std::bad_alloc();
    }
    py::gil_scoped_release release;
    WriteHeader(lock.p, nWidth, nHeight, 1, 2, nXPels, nYPels);
    const BYTE table[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    memcpy(lock.p + 40, table, 8);
    int64_t nStride = Stride(1, nWidth);
    int64_t nUsed = (nWidth + 7) / 8;
    BYTE nLastMask = (BYTE)(0xFF00 >> (nWidth - 8 * (nUsed - 1)));
    for (int64_t y = 0; y < nHeight; y++)
    {
        BYTE *pDst = lock.p + 48 + (nHeight - 1 - y) * nStride;
        memcpy(pDst, pRows + y * nRowBytes, (size_t)nUsed);
        pDst[nUsed - 1] &= nLastMask; // bits past the width are 0 in a DIB row
        memset(pDst + nUsed, 0, (size_t)(nStride - nUsed));
    }
    return h;
}

// FromIndices: a new 1-, 4- or 8-bit DIB from H x W indices and an N x 3 (RGB) palette. nBits 0
// picks the smallest depth that holds both the palette and the largest index; a depth given
// (a Pillow image's "dib_bits") is used when it holds them, else the smallest.
HGLOBAL
FromIndices(const VIEW &v, const VIEW &palette, int32_t nBits, const std::vector<int32_t> &alpha,
            const BACKGROUND &bg, int32_t nXPels, int32_t nYPels)
{
    if (v.nChannels != 1)
        throw py::value_error("palette indices are an H x W array");
    if (palette.nChannels != 1 || palette.nWidth != 3 || palette.nHeight > 256)
        throw py::value_error(
            "a palette is an N x 3 array of RGB entries, N from 1 to 256; this "
            "one is " +
            std::to_string(palette.nHeight) + " x " + std::to_string(palette.nWidth) +
            (palette.nChannels > 1 ? " x " + std::to_string(palette.nChannels) : std::string()));
    int32_t nColors = (int32_t)palette.nHeight;
    BYTE nMax = 0;
    {
        py::gil_scoped_release release;
        for (int64_t y = 0; y < v.nHeight; y++)
        {
            const BYTE *pSrc = RowOf(v, y);
            for (int64_t x = 0; x < v.nWidth; x++)
                nMax = std::max(nMax, pSrc[x * v.nStrideX]);
        }
    }
    int32_t nNeed = std::max<int32_t>(nColors, nMax + 1);
    int32_t nSmallest = nNeed <= 2 ? 1 : (nNeed <= 16 ? 4 : 8);
    if (!((nBits == 1 || nBits == 4 || nBits == 8) && nNeed <= (1 << nBits)))
        nBits = nSmallest;
    int64_t nBytes = BlockBytes(v.nWidth, v.nHeight, nBits, nColors);
    HGLOBAL h = NewBlock(nBytes);
    LOCKED lock(h);
    if (!lock.p)
    {
        GlobalFree(h);
        throw std::bad_alloc();
    }
    py::gil_scoped_release release;
    WriteHeader(lock.p, v.nWidth, v.nHeight, nBits, nColors, nXPels, nYPels);
    for (int32_t i = 0; i < nColors; i++)
    {
        const BYTE *q = palette.p + i * palette.nStrideY;
        int32_t a = i < (int32_t)alpha.size() ? alpha[i] : 255;
        BYTE *pEntry = lock.p + 40 + 4 * i;
        pEntry[0] = Blend(q[2 * palette.nStrideX], a, bg.nBlue);
        pEntry[1] = Blend(q[palette.nStrideX], a, bg.nGreen);
        pEntry[2] = Blend(q[0], a, bg.nRed);
        pEntry[3] = 0;
    }
    int64_t nStride = Stride(nBits, v.nWidth);
    BYTE *pBits = lock.p + 40 + 4 * nColors;
    for (int64_t y = 0; y < v.nHeight; y++)
    {
        const BYTE *pSrc = RowOf(v, y);
        BYTE *pDst = pBits + (v.nHeight - 1 - y) * nStride;
        if (nBits == 8)
        {
            if (v.nStrideX == 1)
                memcpy(pDst, pSrc, (size_t)v.nWidth);
            else
                for (int64_t x = 0; x < v.nWidth; x++)
                    pDst[x] = pSrc[x * v.nStrideX];
            memset(pDst + v.nWidth, 0, (size_t)(nStride - v.nWidth));
            continue;
        }
        memset(pDst, 0, (size_t)nStride);
        for (int64_t x = 0; x < v.nWidth; x++)
        {
            BYTE i = pSrc[x * v.nStrideX];
            if (nBits == 4)
                pDst[x >> 1] |= (BYTE)(x & 1 ? i : i << 4);
            else if (i)
                pDst[x >> 3] |= (BYTE)(0x80 >> (x & 7));
        }
    }
    return h;
}

// FromBytes: a new block holding a copy of the bytes of a packed DIB, unchecked: the library
// judges it.
HGLOBAL
FromBytes(const py::buffer &data)
{
    py::buffer_info info = data.request();
    int64_t nBytes = info.size * info.itemsize;
    if (nBytes > MAX_DIB_BYTES)
        throw py::value_error("a packed DIB is at most 2 GiB");
    bool bContiguous = true;
    int64_t nExpect = info.itemsize;
    for (int64_t i = info.ndim - 1; i >= 0; i--)
    {
        bContiguous = bContiguous && info.strides[i] == nExpect;
        nExpect *= info.shape[i];
    }
    if (!bContiguous)
        throw py::value_error("a packed DIB is a contiguous run of bytes");
    HGLOBAL h = NewBlock(nBytes);
    LOCKED lock(h);
    if (!lock.p && nBytes)
    {
        GlobalFree(h);
        throw std::bad_alloc();
    }
    if (nBytes)
        memcpy(lock.p, info.ptr, (size_t)nBytes);
    return h;
}

// ---- DIBs to numpy arrays and Pillow bytes -----------------------------------------------------

// What an image is, read from its block for the conversions out.
struct READVIEW
{
    SHAPE shape;
    const BYTE *pBlock;
    const RGBQUAD *pTable;
    int32_t nXPels, nYPels;
    bool bGray256; // 8 bits, exactly the 256 greys in order
    bool bBilevel; // 1 bit, exactly black then white
};

// ReadShape: the READVIEW of a locked block; raises lumofx.Error (LUMO_ERR_IMAGE) when the
// binding cannot read it.
READVIEW
ReadShape(const LOCKED &lock)
{
    READVIEW r = {};
    std::string sWhy;
    if (!lock.p)
        RaiseError(LUMO_ERR_IMAGE, "the image's block cannot be locked");
    if (!ShapeOf(lock.p, (int64_t)GlobalSize(lock.hDib), &r.shape, &sWhy))
        RaiseError(LUMO_ERR_IMAGE, "not a packed DIB that can be read: " + sWhy);
    r.pBlock = lock.p;
    r.pTable = (const RGBQUAD *)(lock.p + r.shape.nTableOffset);
    BITMAPINFOHEADER bi;
    memcpy(&bi, lock.p, sizeof(bi));
    r.nXPels = bi.biXPelsPerMeter;
    r.nYPels = bi.biYPelsPerMeter;
    r.bGray256 = r.shape.nBits == 8 && r.shape.nColors == 256;
    for (int32_t i = 0; r.bGray256 && i < 256; i++)
        r.bGray256 =
            r.pTable[i].rgbRed == i && r.pTable[i].rgbGreen == i && r.pTable[i].rgbBlue == i;
    r.bBilevel = r.shape.nBits == 1 && r.shape.nColors == 2 && r.pTable[0].rgbRed == 0 &&
                 r.pTable[0].rgbGreen == 0 && r.pTable[0].rgbBlue == 0 &&
                 r.pTable[1].rgbRed == 255 && r.pTable[1].rgbGreen == 255 &&
                 r.pTable[1].rgbBlue == 255;
    return r;
}

// As24: for a 16- or 32-bit image, a 24-bit copy made by the library (the conversions out read
// 1, 4, 8 and 24 bits); else NULL.
HGLOBAL
As24(HGLOBAL hDib)
{
    int32_t nBits = 0;
    {
        LOCKED lock(hDib);
        READVIEW r = ReadShape(lock);
        nBits = r.shape.nBits;
    }
    if (nBits != 16 && nBits != 32)
        return nullptr;
    HGLOBAL hCopy = LumoCopy(hDib, 0, 0);
    if (!hCopy)
        RaiseLastError("LumoCopy");
    HGLOBAL h24 = nullptr;
    {
        py::gil_scoped_release release;
        h24 = LumoConvertColor(hCopy, 24, 1, 0, 0, 0);
    }
    if (!h24 || h24 == hCopy)
    {
        GlobalFree(hCopy);
        RaiseLastError("LumoConvertColor");
    }
    return h24;
}

// PaletteIndices: one byte per pixel, top row first, from a 1-, 4- or 8-bit image into pDst.
void
PaletteIndices(const READVIEW &r, BYTE *pDst)
{
    const SHAPE &s = r.shape;
    for (int64_t y = 0; y < s.nHeight; y++)
    {
        const BYTE *pRow = r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride;
        BYTE *pOut = pDst + y * s.nWidth;
        if (s.nBits == 8)
            memcpy(pOut, pRow, (size_t)s.nWidth);
        else if (s.nBits == 4)
            for (int64_t x = 0; x < s.nWidth; x++)
                pOut[x] = (BYTE)(x & 1 ? pRow[x >> 1] & 15 : pRow[x >> 1] >> 4);
        else
            for (int64_t x = 0; x < s.nWidth; x++)
                pOut[x] = (BYTE)((pRow[x >> 3] >> (7 - (x & 7))) & 1);
    }
}

// RgbPixels: H x W x 3 RGB bytes, top row first, of a 24-bit image into pDst.
void
RgbPixels(const READVIEW &r, BYTE *pDst)
{
    const SHAPE &s = r.shape;
    // In the block's order (bottom row first), so that the source is read forward.
    for (int64_t y = s.nHeight - 1; y >= 0; y--)
        RowBgr(r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride, 3, 1, s.nWidth,
               pDst + y * 3 * s.nWidth);
}

// PaletteRows: the colour table as RGB rows: nRows entries, black past the image's table.
std::vector<BYTE>
PaletteRows(const READVIEW &r, int32_t nRows)
{
    std::vector<BYTE> rows(3 * (size_t)nRows, 0);
    for (int32_t i = 0; i < nRows && i < r.shape.nColors; i++)
    {
        rows[3 * i] = r.pTable[i].rgbRed;
        rows[3 * i + 1] = r.pTable[i].rgbGreen;
        rows[3 * i + 2] = r.pTable[i].rgbBlue;
    }
    return rows;
}

// NewArray: a new C-contiguous uint8 (or bool) numpy array of the given shape. Large arrays live
// in a movable block of their own, locked for the array's lifetime: the platform keeps recently
// freed large blocks mapped, so a result does not pay a page fault for every 4 KiB of it.
py::object
NewArray(const std::vector<py::ssize_t> &shape, const char *pszDtype)
{
    const int64_t LARGE_ARRAY = 1 << 20;
    int64_t nBytes = 1;
    for (py::ssize_t n : shape)
        nBytes *= n;
    if (nBytes >= LARGE_ARRAY)
    {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
        void *p = h ? GlobalLock(h) : nullptr;
        if (p)
        {
            py::capsule owner(h,
                              [](void *pBlock)
                              {
                                  GlobalUnlock((HGLOBAL)pBlock);
                                  GlobalFree((HGLOBAL)pBlock);
                              });
            return py::array(py::dtype(pszDtype), shape, {}, p, owner);
        }
        if (h)
            GlobalFree(h);
    }
    py::module_ np = py::module_::import("numpy");
    return np.attr("empty")(py::tuple(py::cast(shape)), py::arg("dtype") = pszDtype);
}

BYTE *
ArrayData(const py::object &array)
{
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request(true);
    return (BYTE *)info.ptr;
}

// ToNumpy: the image as numpy: H x W x 3 RGB (24 bits), H x W grey (the 256 greys), H x W bool
// (black and white) or (H x W indices, N x 3 palette).
py::object
ToNumpy(DIB &dib)
{
    HGLOBAL hDib = Taken(dib);
    DIB converted(As24(hDib));
    LOCKED lock(converted.hDib ? converted.hDib : hDib);
    READVIEW r = ReadShape(lock);
    const SHAPE &s = r.shape;
    if (s.nBits == 24)
    {
        py::object a = NewArray({s.nHeight, s.nWidth, 3}, "uint8");
        BYTE *p = ArrayData(a);
        py::gil_scoped_release release;
        RgbPixels(r, p);
        return a;
    }
    py::object indices = NewArray({s.nHeight, s.nWidth}, r.bBilevel ? "bool" : "uint8");
    BYTE *p = ArrayData(indices);
    {
        py::gil_scoped_release release;
        PaletteIndices(r, p);
    }
    if (r.bGray256 || r.bBilevel)
        return indices;
    // The palette has the table's entries (at most the depth's), unless so few that they would
    // read back as a shallower image: then the depth's full table, black past the image's.
    int32_t nRows = std::min(std::max(s.nColors, 1), 1 << s.nBits);
    int32_t nReadBack = nRows <= 2 ? 1 : (nRows <= 16 ? 4 : 8);
    if (nReadBack < s.nBits)
        nRows = 1 << s.nBits;
    std::vector<BYTE> rows = PaletteRows(r, nRows);
    py::object palette = NewArray({nRows, 3}, "uint8");
    memcpy(ArrayData(palette), rows.data(), rows.size());
    return py::make_tuple(indices, palette);
}

// ToPilParts: what a Pillow image of the image is made from: (mode, width, height, the pixels in
// Pillow's raw layout (a flat uint8 array), palette bytes or None, bits, (x, y) pixels per metre).
py::tuple
ToPilParts(DIB &dib, bool bPixels)
{
    HGLOBAL hDib = Taken(dib);
    DIB converted(As24(hDib));
    LOCKED lock(converted.hDib ? converted.hDib : hDib);
    READVIEW r = ReadShape(lock);
    const SHAPE &s = r.shape;
    py::tuple density = py::make_tuple(r.nXPels, r.nYPels);
    if (s.nBits == 24)
    {
        py::object data = py::none();
        if (bPixels)
        {
            data = NewArray({3 * (py::ssize_t)s.nWidth * s.nHeight}, "uint8");
            BYTE *p = ArrayData(data);
            py::gil_scoped_release release;
            RgbPixels(r, p);
        }
        return py::make_tuple("RGB", s.nWidth, s.nHeight, data, py::none(), 24, density);
    }
    if (r.bBilevel)
    {
        int64_t nRowBytes = (s.nWidth + 7) / 8;
        py::object data = py::none();
        if (bPixels)
        {
            data = NewArray({(py::ssize_t)(nRowBytes * s.nHeight)}, "uint8");
            BYTE *p = ArrayData(data);
            for (int64_t y = 0; y < s.nHeight; y++)
                memcpy(p + y * nRowBytes,
                       r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride,
                       (size_t)nRowBytes);
        }
        return py::make_tuple("1", s.nWidth, s.nHeight, data, py::none(), 1, density);
    }
    py::object data = py::none();
    if (bPixels)
    {
        data = NewArray({(py::ssize_t)s.nWidth * s.nHeight}, "uint8");
        BYTE *p = ArrayData(data);
        py::gil_scoped_release release;
        PaletteIndices(r, p);
    }
    if (r.bGray256)
        return py::make_tuple("L", s.nWidth, s.nHeight, data, py::none(), 8, density);
    std::vector<BYTE> rows = PaletteRows(r, std::min(std::max(s.nColors, 1), 256));
    return py::make_tuple("P", s.nWidth, s.nHeight, data,
                          py::bytes((const char *)rows.data(), rows.size()), s.nBits, density);
}

// ---- Pillow images by their row tables ---------------------------------------------------------

// PILLOWLAYOUT: how a Pillow mode keeps a pixel: bytes per pixel, channels used and the offset
// between them ("LA" keeps grey in byte 0 and alpha in byte 3 of 4).
struct PILLOWLAYOUT
{
    const char *pszMode;
    int64_t nPixelBytes, nChannels, nChannelStride;
};

const PILLOWLAYOUT g_aPillowLayouts[] = {{"1", 1, 1, 1},    {"L", 1, 1, 1},    {"P", 1, 1, 1},
                                         {"RGB", 4, 3, 1},  {"RGBA", 4, 4, 1}, {"LA", 4, 2, 3},
                                         {nullptr, 0, 0, 0}};

// PillowView: the view of a w x h Pillow image of mode sMode whose row table is at nRows (its
// unsafe_ptrs "image"); raises ValueError for another mode.
VIEW
PillowView(uintptr_t nRows, const std::string &sMode, int64_t w, int64_t h)
{
    const PILLOWLAYOUT *pLayout = g_aPillowLayouts;
    while (pLayout->pszMode && sMode != pLayout->pszMode)
        pLayout++;
    if (!pLayout->pszMode || !nRows || w < 1 || h < 1 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        throw py::value_error("not a Pillow image the module reads by its rows");
    VIEW v = {nullptr, h, w, pLayout->nChannels, 0, pLayout->nPixelBytes, pLayout->nChannelStride};
    v.ppRows = (const BYTE *const *)nRows;
    return v;
}

// FillPillowRows: the pixels of a 1-, 4-, 8- or 24-bit image into the rows of a new Pillow image
// of the same size made for it (mode "1", "L", "P" or "RGB", as ToPilParts names it).
void
FillPillowRows(DIB &dib, uintptr_t nRows, const std::string &sMode)
{
    HGLOBAL hDib = Taken(dib);
    DIB converted(As24(hDib));
    LOCKED lock(converted.hDib ? converted.hDib : hDib);
    READVIEW r = ReadShape(lock);
    const SHAPE &s = r.shape;
    bool bRgb = sMode == "RGB";
    if (!nRows || bRgb != (s.nBits == 24) ||
        (sMode != "RGB" && sMode != "1" && sMode != "L" && sMode != "P"))
        throw py::value_error("the Pillow image does not fit the DIB");
    BYTE *const *ppRows = (BYTE *const *)nRows;
    py::gil_scoped_release release;
    std::vector<BYTE> indices(bRgb ? 0 : (size_t)s.nWidth);
    for (int64_t y = 0; y < s.nHeight; y++)
    {
        const BYTE *pRow = r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride;
        BYTE *pDst = ppRows[y];
        if (bRgb && g_bSsse3)
        {
            BgrToRgbx4Ssse3(pRow, s.nWidth, pDst);
            continue;
        }
        if (bRgb)
        {
            for (int64_t x = 0; x < s.nWidth; x++, pRow += 3, pDst += 4)
            {
                pDst[0] = pRow[2];
                pDst[1] = pRow[1];
                pDst[2] = pRow[0];
                pDst[3] = 255;
            }
            continue;
        }
        READVIEW one = r;
        one.shape.nHeight = 1;
        one.shape.nBitsOffset = pRow - r.pBlock;
        PaletteIndices(one, pDst);
        if (sMode == "1")
            for (int64_t x = 0; x < s.nWidth; x++)
                pDst[x] = pDst[x] ? 255 : 0;
    }
}

// ---- the exports ------------------------------------------------------------------------------

// Int32: v as an int32_t; raises ValueError beyond it.
int32_t
Int32(int64_t v, const char *pszWhat)
{
    if (v < INT32_MIN || v > INT32_MAX)
        throw py::value_error(std::string(pszWhat) + " must fit 32 bits");
    return (int32_t)v;
}

// HeaderOf: the depth and the pixels per metre of an image's header (0s when the block is not
// an image the binding reads).
void
HeaderOf(HGLOBAL h, int32_t *pnBits, LONG *pnX, LONG *pnY)
{
    *pnBits = 0;
    *pnX = *pnY = 0;
    LOCKED lock(h);
    SHAPE shape;
    std::string sWhy;
    if (!lock.p || !ShapeOf(lock.p, (int64_t)GlobalSize(h), &shape, &sWhy))
        return;
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)lock.p;
    *pnBits = pbi->biBitCount;
    *pnX = pbi->biXPelsPerMeter;
    *pnY = pbi->biYPelsPerMeter;
}

// KeepDensity: the pixels per metre of the image before a depth or colour step, written into
// the header the step made.
void
KeepDensity(DIB &result, LONG nX, LONG nY)
{
    LOCKED lock(result.hDib);
    if (!lock.p || (nX == 0 && nY == 0))
        return;
    ((BITMAPINFOHEADER *)lock.p)->biXPelsPerMeter = nX;
    ((BITMAPINFOHEADER *)lock.p)->biYPelsPerMeter = nY;
}

// DepthStep: a depth conversion to nTarget bits through the replacing export fn, as the command
// runs it: an image already of that depth is given back unchanged, and the result keeps the
// image's pixel density.
template <typename FN>
std::unique_ptr<DIB>
DepthStep(DIB &dib, int32_t nTarget, const py::object &progress, const char *pszExport, FN fn)
{
    int32_t nBits = 0;
    LONG nX = 0, nY = 0;
    HeaderOf(Taken(dib), &nBits, &nX, &nY);
    if (nBits == nTarget)
        return std::make_unique<DIB>(dib.Take());
    std::unique_ptr<DIB> result = Replacing(dib, nullptr, progress, pszExport, fn);
    KeepDensity(*result, nX, nY);
    return result;
}

std::unique_ptr<DIB>
Convert(DIB &dib, int32_t nBits, bool bAdaptive, bool bDither, const py::object &progress)
{
    if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 24)
        throw py::value_error("bits must be 1, 4, 8 or 24, not " + std::to_string(nBits));
    return DepthStep(
        dib, nBits, progress, "LumoConvertColor",
        [&](HGLOBAL h, HGLOBAL)
        { return LumoConvertColor(h, nBits, bAdaptive ? 0 : 1, bDither ? 1 : 0, 0, 0); });
}

// Gray: LumoSetGray replaces 24- and 8-bit colour images, gives a 4-bit colour image a grey
// table in place and leaves grey images (and 1-bit ones) as they are; a 1-bit image with
// colours is refused, as the command refuses it.
std::unique_ptr<DIB>
Gray(DIB &dib, const py::object &progress)
{
    HGLOBAL h = Taken(dib);
    int32_t nBits = 0;
    bool bGrayTable = false;
    {
        LOCKED lock(h);
        if (lock.p && GlobalSize(h) >= 40)
        {
            const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)lock.p;
            nBits = pbi->biBitCount;
            int32_t nColors = DibNumColors(pbi);
            bGrayTable = nBits <= 8 && 40 + 4 * (int64_t)nColors <= (int64_t)GlobalSize(h);
            const RGBQUAD *pTable = (const RGBQUAD *)(lock.p + 40);
            for (int32_t i = 0; bGrayTable && i < nColors; i++)
                bGrayTable = pTable[i].rgbRed == pTable[i].rgbGreen &&
                             pTable[i].rgbGreen == pTable[i].rgbBlue;
        }
    }
    if (nBits == 1 && !bGrayTable)
        RaiseError(LUMO_ERR_DEPTH, "LumoSetGray leaves 1-bit images as they are, and this one "
                                   "has colours: convert it to 8 bits first");
    bool bUnchanged = nBits == 1 || ((nBits == 4 || nBits == 8) && bGrayTable);
    int32_t nHeaderBits = 0;
    LONG nX = 0, nY = 0;
    HeaderOf(h, &nHeaderBits, &nX, &nY);
    HGLOBAL hResult = nullptr;
    RunCall(
        progress, "LumoSetGray",
        [&]()
        {
            hResult = LumoSetGray(h, 0, 0);
            if (hResult && hResult != h)
                return true; // a new image; the caller's block is gone
            if (bUnchanged)
                return hResult == h;
            if (nBits == 4 && hResult == h)
            {
                LumoImageInfoRec info = {0, 0, -1, 0, 0};
                return LumoImageInfo(h, &info) && info.nType == LUMO_TYPE_GRAY16;
            }
            return hResult && hResult != h;
        },
        [&]()
        {
            if (hResult != h)
            {
                GlobalFree(hResult);
                dib.Take();
            }
        });
    if (hResult != h)
        dib.Take();
    else
        return std::make_unique<DIB>(dib.Take());
    std::unique_ptr<DIB> result = std::make_unique<DIB>(hResult);
    KeepDensity(*result, nX, nY);
    return result;
}

std::unique_ptr<DIB>
Resize(DIB &dib, int64_t nWidth, int64_t nHeight, const py::object &progress)
{
    int32_t w = Int32(nWidth, "the width"), hgt = Int32(nHeight, "the height");
    if (w < 1 || hgt < 1)
        throw py::value_error("the new size must be at least 1 x 1, not " + std::to_string(w) +
                              " x " + std::to_string(hgt));
    return Replacing(dib, nullptr, progress, "LumoImageSize",
                     [&](HGLOBAL h, HGLOBAL) { return LumoImageSize(h, 0, 0, w, hgt); });
}

// ResizeTarget: the size that a resize by percent or by one side gives a w x h image, rounded as
// the command rounds it.
py::tuple
ResizeTarget(int64_t w, int64_t h, double dPercent, int64_t nWidth, int64_t nHeight)
{
    if (dPercent > 0)
        return py::make_tuple(std::max<int64_t>(1, std::llround((double)w * dPercent / 100.0)),
                              std::max<int64_t>(1, std::llround((double)h * dPercent / 100.0)));
    if (nWidth == 0)
        nWidth = std::max<int64_t>(1, std::llround((double)nHeight * w / h));
    if (nHeight == 0)
        nHeight = std::max<int64_t>(1, std::llround((double)nWidth * h / w));
    return py::make_tuple(nWidth, nHeight);
}

py::dict
Info(DIB &dib)
{
    HGLOBAL h = Taken(dib);
    LumoImageInfoRec info = {0, 0, -1, 0, 0};
    if (!LumoImageInfo(h, &info))
        RaiseLastError("LumoImageInfo");
    static const char *const apszNames[] = {"mono",    "color16",   "gray16",    "color256",
                                            "gray256", "fullcolor", "highcolor", "truecolor"};
    LOCKED lock(h);
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)lock.p;
    py::dict d;
    d["width"] = info.nWidth;
    d["height"] = info.nHeight;
    d["bits"] = pbi ? (int)pbi->biBitCount : 0;
    d["type"] = info.nType;
    d["type_name"] = info.nType >= 0 && info.nType < 8 ? apszNames[info.nType] : "unknown";
    d["colors"] = pbi ? DibNumColors(pbi) : 0;
    d["bitfields"] = pbi && pbi->biCompression == BI_BITFIELDS;
    d["line_bytes"] = info.nLineBytes;
    d["image_size"] = info.nImageSize;
    return d;
}

// CopyOf: a new DIB with a copy of dib's block (the library's own copy is not used, so that a
// copy is made even of blocks the library refuses).
std::unique_ptr<DIB>
CopyOf(const DIB &dib)
{
    if (!dib.hDib)
        throw py::value_error("this Dib was handed to an operation already");
    SIZE_T nBytes = GlobalSize(dib.hDib);
    HGLOBAL h = NewBlock((int64_t)nBytes);
    LOCKED src(dib.hDib), dst(h);
    if ((!src.p || !dst.p) && nBytes)
    {
        GlobalFree(h);
        RaiseError(LUMO_ERR_LOCK, "the image's block cannot be locked");
    }
    if (nBytes)
        memcpy(dst.p, src.p, nBytes);
    return std::make_unique<DIB>(h);
}

py::bytes
BytesOf(const DIB &dib)
{
    if (!dib.hDib)
        throw py::value_error("this Dib was handed to an operation already");
    LOCKED lock(dib.hDib);
    SIZE_T nBytes = GlobalSize(dib.hDib);
    if (!lock.p && nBytes)
        RaiseError(LUMO_ERR_LOCK, "the image's block cannot be locked");
    return py::bytes((const char *)lock.p, nBytes);
}

BACKGROUND
BackgroundOf(const std::vector<int64_t> &rgb)
{
    if (rgb.size() != 3 ||
        std::any_of(rgb.begin(), rgb.end(), [](int64_t v) { return v < 0 || v > 255; }))
        throw py::value_error("background is (R, G, B) with each value 0 to 255");
    return BACKGROUND{(int32_t)rgb[0], (int32_t)rgb[1], (int32_t)rgb[2]};
}

} // namespace

#ifndef LUMO_ERR_DEVICE
#define LUMO_ERR_DEVICE 9
#endif

// ---- the clipboard ------------------------------------------------------------------------------

// The desktop's clipboard needs the X11 module and the file library (which encodes and decodes
// what goes over it).
#if defined(LUMO_HAVE_XCLIP) && defined(LUMO_HAVE_IO) && !defined(LUMO_NO_LAST_ERROR)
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

// IdleLimitMs: how long a transfer may go without progress: LUMOFX_CLIPBOARD_TIMEOUT seconds,
// else the X11 module's default.
int
IdleLimitMs()
{
    const char *psz = getenv("LUMOFX_CLIPBOARD_TIMEOUT");
    double dSeconds = psz ? atof(psz) : 0;
    return dSeconds > 0 && dSeconds < 86400 ? (int)(dSeconds * 1000 + 0.5) : LUMOXCLIP_IDLE_MS;
}

// StopOnInterrupt: the stop callback of a transfer: Ctrl-C since the call began (pContext: the
// interrupt count then).
int
StopOnInterrupt(void *pContext)
{
    return g_nInterrupts.load(std::memory_order_relaxed) != *(const uint32_t *)pContext ? 1 : 0;
}

// EncodeAs: the image of hDib (left as it is) as a file of pszFormat in *pBytes. False with the
// file library's last error recorded.
bool
EncodeAs(HGLOBAL hDib, const char *pszFormat, std::vector<unsigned char> *pBytes)
{
    LUMOIOIMAGE image = {};
    image.hDib = hDib;
    void *pData = nullptr;
    size_t nData = 0;
    if (!LumoIoWriteMemory(&image, pszFormat, nullptr, &pData, &nData))
        return false;
    pBytes->assign((const unsigned char *)pData, (const unsigned char *)pData + nData);
    LumoIoFreeMemory(pData);
    return true;
}

// DesktopPut: offers the image of hDib (left as it is) as image/png and image/bmp on the
// desktop's clipboard, served by a background process until another program takes it. Called
// without the interpreter lock; false with the last error recorded.
bool
DesktopPut(HGLOBAL hDib)
{
    std::vector<unsigned char> png, bmp;
    if (!EncodeAs(hDib, "png", &png) || !EncodeAs(hDib, "bmp", &bmp))
        return false;
    LUMOXCLIPOFFER aOffers[2] = {{"image/png", png.data(), png.size()},
                                 {"image/bmp", bmp.data(), bmp.size()}};
    char szMessage[512] = "";
    if (LumoXClipServe(aOffers, 2, 1, nullptr, nullptr, nullptr, szMessage, sizeof(szMessage)) ==
        LUMOXCLIP_OK)
        return true;
    LumoFxSetLastError(LUMO_ERR_DEVICE,
                       (std::string("the desktop clipboard cannot be used: ") + szMessage).c_str());
    return false;
}

// DesktopGet: the desktop clipboard's image as a new block in *phDib (the caller's), decoded by
// the file library. Called without the interpreter lock; false with the last error recorded
// (nothing recorded when Ctrl-C stopped it).
bool
DesktopGet(HGLOBAL *phDib)
{
    std::vector<const char *> targets = ClipboardReadTargets();
    uint32_t nInterrupts = g_nInterrupts.load(std::memory_order_relaxed);
    LUMOXCLIPDATA data;
    char szMessage[512] = "";
    int nResult = LumoXClipGet(targets.data(), (int)targets.size(), 0, IdleLimitMs(),
                               StopOnInterrupt, &nInterrupts, &data, szMessage, sizeof(szMessage));
    if (nResult == LUMOXCLIP_STOPPED)
        return false;
    if (nResult != LUMOXCLIP_OK)
    {
        LumoFxSetLastError(LUMO_ERR_DEVICE, szMessage);
        return false;
    }
    *phDib = LumoReadImageMemory(data.pBytes, data.nBytes, 0);
    if (!*phDib)
    {
        char szWhy[256] = "";
        LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
        LumoFxSetLastError(LUMO_ERR_IMAGE, (std::string("the desktop clipboard's ") +
                                            data.szTarget + " data cannot be read: " + szWhy)
                                               .c_str());
    }
    LumoXClipFree(&data);
    return *phDib != nullptr;
}
#endif // desktop clipboard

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

PYBIND11_MODULE(_lumofx, m)
{
    m.doc() = "The compiled half of lumofx: packed DIBs and the library's exports.";
    py::module_ errors = py::module_::import("lumofx._errors");
    g_errorClass = errors.attr("Error");
    g_cancelledClass = errors.attr("Cancelled");
    m.attr("_version") = LUMOFX_VERSION_STRING;
    g_nMainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::class_<DIB>(m, "Dib",
                    "An image as a packed DIB in a movable block: a 40-byte header, its "
                    "colour table and bottom-up rows padded to 4 bytes.")
        .def_static(
            "frombytes",
            [](const py::buffer &data) { return std::make_unique<DIB>(FromBytes(data)); },
            py::arg("data"),
            "A Dib holding a copy of the bytes of a packed DIB (a BMP file without its "
            "14-byte file header).")
        .def("tobytes", &BytesOf, "The bytes of the packed DIB.")
        .def("__bytes__", &BytesOf)
        .def("copy", &CopyOf, "A new Dib with a copy of the block.")
        .def("__len__",
             [](const DIB &d) { return d.hDib ? (size_t)GlobalSize(d.hDib) : (size_t)0; })
        .def_property_readonly("valid", [](const DIB &d) { return d.hDib != nullptr; });

    m.def("_from_pixels",
          [](const py::buffer &pixels, const std::vector<int64_t> &bg, int32_t x, int32_t y)
          {
              py::buffer_info info = pixels.request();
              return std::make_unique<DIB>(FromPixels(ViewOf(info, false), BackgroundOf(bg), x, y));
          });
    m.def("_from_bilevel",
          [](const py::buffer &pixels, int32_t x, int32_t y)
          {
              py::buffer_info info = pixels.request();
              return std::make_unique<DIB>(FromBilevel(ViewOf(info, true), x, y));
          });
    m.def("_from_packed_bilevel",
          [](const py::bytes &rows, int64_t w, int64_t h, int32_t x, int32_t y)
          {
              if (w < 1 || h < 1 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
                  throw py::value_error("an image has at least one pixel");
              int64_t nRowBytes = (w + 7) / 8;
              if ((int64_t)PyBytes_GET_SIZE(rows.ptr()) < nRowBytes * h)
                  throw py::value_error("too few bytes for the image");
              return std::make_unique<DIB>(FromPackedBilevel(
                  (const BYTE *)PyBytes_AS_STRING(rows.ptr()), nRowBytes, w, h, x, y));
          });
    m.def("_from_indices",
          [](const py::buffer &indices, const py::buffer &palette, int32_t nBits,
             const std::vector<int32_t> &alpha, const std::vector<int64_t> &bg, int32_t x,
             int32_t y)
          {
              py::buffer_info info = indices.request(), pal = palette.request();
              return std::make_unique<DIB>(FromIndices(ViewOf(info, false), ViewOf(pal, false),
                                                       nBits, alpha, BackgroundOf(bg), x, y));
          });
    m.def("_from_pil_rows",
          [](uintptr_t nRows, const std::string &sMode, int64_t w, int64_t h,
             const std::vector<int64_t> &bg, int32_t x, int32_t y, py::object palette,
             int32_t nBits, const std::vector<int32_t> &alpha)
          {
              VIEW v = PillowView(nRows, sMode, w, h);
              if (sMode == "1")
                  return std::make_unique<DIB>(FromBilevel(v, x, y));
              if (sMode == "P")
              {
                  py::buffer_info pal = py::reinterpret_borrow<py::buffer>(palette).request();
                  return std::make_unique<DIB>(
                      FromIndices(v, ViewOf(pal, false), nBits, alpha, BackgroundOf(bg), x, y));
              }
              return std::make_unique<DIB>(FromPixels(v, BackgroundOf(bg), x, y));
          });
    m.def("_fill_pil_rows", &FillPillowRows);
    m.def("_to_numpy", &ToNumpy);
    m.def("_to_pil_parts", &ToPilParts, py::arg("dib"), py::arg("pixels"));
    m.def("_resize_target", &ResizeTarget);

    const py::arg_v none("progress", py::none());
    m.def(
        "_convert",
        [](DIB &d, int32_t b, bool a, bool di, py::object p) { return Convert(d, b, a, di, p); },
        py::arg("dib"), py::arg("bits"), py::arg("adaptive"), py::arg("dither"), none);
    m.def(
        "_to8",
        [](DIB &d, py::object p)
        {
            return DepthStep(d, 8, p, "LumoBit24To8",
                             [](HGLOBAL h, HGLOBAL) { return LumoBit24To8(h, 0, 0); });
        },
        py::arg("dib"), none);
    m.def(
        "_to4",
        [](DIB &d, py::object p)
        {
            return DepthStep(d, 4, p, "LumoBit8To4",
                             [](HGLOBAL h, HGLOBAL) { return LumoBit8To4(h, 0, 0); });
        },
        py::arg("dib"), none);
    m.def(
        "_rotate",
        [](DIB &d, int32_t nMode, py::object p)
        {
            return Replacing(d, nullptr, p, "LumoRotation",
                             [&](HGLOBAL h, HGLOBAL) { return LumoRotation(h, 0, 0, nMode); });
        },
        py::arg("dib"), py::arg("mode"), none);
    m.def("_resize", &Resize, py::arg("dib"), py::arg("width"), py::arg("height"), none);
    m.def(
        "_resample",
        [](DIB &d, int64_t w, int64_t h, int32_t nFilter, py::object p)
        {
            int32_t nW = Int32(w, "the width"), nH = Int32(h, "the height");
            return Replacing(d, nullptr, p, "LumoResample",
                             [&](HGLOBAL hIn, HGLOBAL)
                             { return LumoResample(hIn, 0, 0, nW, nH, nFilter); });
        },
        py::arg("dib"), py::arg("width"), py::arg("height"), py::arg("filter"), none);
    m.def(
        "_crop",
        [](DIB &d, int64_t x, int64_t y, int64_t w, int64_t h)
        {
            int32_t nX = Int32(x, "left"), nY = Int32(y, "top"), nW = Int32(w, "the width"),
                    nH = Int32(h, "the height");
            return Replacing(d, nullptr, py::none(), "LumoCrop",
                             [&](HGLOBAL hIn, HGLOBAL) { return LumoCrop(hIn, nX, nY, nW, nH); });
        },
        py::arg("dib"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"));
    m.def(
        "_rotate_angle",
        [](DIB &d, int64_t nHundredths, const std::vector<int64_t> &bg, int32_t nFilter,
           py::object p)
        {
            BACKGROUND b = BackgroundOf(bg);
            int32_t n = Int32(nHundredths, "the angle");
            return Replacing(
                d, nullptr, p, "LumoRotateAngle",
                [&](HGLOBAL hIn, HGLOBAL)
                { return LumoRotateAngle(hIn, 0, 0, n, RGB(b.nRed, b.nGreen, b.nBlue), nFilter); });
        },
        py::arg("dib"), py::arg("hundredths"), py::arg("background"), py::arg("filter"), none);
    m.def(
        "_gaussian_blur",
        [](DIB &d, int32_t nSigma, py::object p)
        {
            return InPlace(d, p, "LumoGaussianBlur",
                           [&](HGLOBAL h) { return LumoGaussianBlur(h, 0, 0, nSigma); });
        },
        py::arg("dib"), py::arg("sigma_hundredths"), none);
    m.def(
        "_sharpen",
        [](DIB &d, int32_t nSigma, int32_t nAmount, int32_t nThreshold, py::object p)
        {
            return InPlace(d, p, "LumoSharpen",
                           [&](HGLOBAL h)
                           { return LumoSharpen(h, 0, 0, nSigma, nAmount, nThreshold); });
        },
        py::arg("dib"), py::arg("sigma_hundredths"), py::arg("amount"), py::arg("threshold"), none);
    m.def(
        "_levels",
        [](DIB &d, int32_t nBlack, int32_t nWhite, int32_t nGamma, py::object p)
        {
            return InPlace(d, p, "LumoLevels",
                           [&](HGLOBAL h) { return LumoLevels(h, 0, 0, nBlack, nWhite, nGamma); });
        },
        py::arg("dib"), py::arg("black"), py::arg("white"), py::arg("gamma_hundredths"), none);
    m.def(
        "_negate",
        [](DIB &d, py::object p) {
            return InPlace(d, p, "LumoColorReverse",
                           [](HGLOBAL h) { return LumoColorReverse(h, 0, 0); });
        },
        py::arg("dib"), none);
    m.def(
        "_bright",
        [](DIB &d, double dLevel, py::object p)
        {
            if (!std::isfinite(dLevel))
                throw py::value_error("level must be a finite number");
            return InPlace(d, p, "LumoBright",
                           [&](HGLOBAL h) { return LumoBright(h, 0, 0, dLevel); });
        },
        py::arg("dib"), py::arg("level"), none);
    m.def(
        "_rgb",
        [](DIB &d, int64_t r, int64_t g, int64_t b, py::object p)
        {
            int32_t nR = Int32(r, "red"), nG = Int32(g, "green"), nB = Int32(b, "blue");
            return InPlace(d, p, "LumoRGB",
                           [&](HGLOBAL h) { return LumoRGB(h, 0, 0, nR, nG, nB); });
        },
        py::arg("dib"), py::arg("red"), py::arg("green"), py::arg("blue"), none);
    m.def("_gray", &Gray, py::arg("dib"), none);
    m.def(
        "_overlay",
        [](DIB &d, DIB &map, py::object p)
        {
            if (&d == &map)
                throw py::value_error("the image and the map must be two images");
            return Replacing(d, &map, p, "LumoColor24And8",
                             [](HGLOBAL h, HGLOBAL hMap)
                             { return LumoColor24And8(h, hMap, 0, 0); });
        },
        py::arg("dib"), py::arg("map"), none);
    m.def(
        "_mosaic",
        [](DIB &d, int64_t nBlock, py::object p)
        {
            if (nBlock < 1 || nBlock > INT32_MAX)
                throw py::value_error("the block size must be 1 or more pixels");
            return InPlace(d, p, "LumoMosaic",
                           [&](HGLOBAL h) { return LumoMosaic(h, 0, 0, (int32_t)nBlock); });
        },
        py::arg("dib"), py::arg("block"), none);
    m.def(
        "_emboss",
        [](DIB &d, py::object p)
        { return InPlace(d, p, "LumoEmboss", [](HGLOBAL h) { return LumoEmboss(h, 0, 0); }); },
        py::arg("dib"), none);
    m.def(
        "_filter",
        [](DIB &d, int32_t nKind, py::object p) {
            return InPlace(d, p, "LumoFilter",
                           [&](HGLOBAL h) { return LumoFilter(h, 0, 0, nKind); });
        },
        py::arg("dib"), py::arg("kind"), none);
    m.def(
        "_add",
        [](DIB &d, DIB &second, int64_t x, int64_t y, const std::vector<int64_t> &bg, py::object p)
        {
            if (&d == &second)
                throw py::value_error("the two images must be two images");
            BACKGROUND b = BackgroundOf(bg);
            int32_t nX = Int32(x, "x"), nY = Int32(y, "y");
            return Replacing(
                d, &second, p, "LumoImageAdd",
                [&](HGLOBAL h, HGLOBAL h2)
                { return LumoImageAdd(h, h2, nX, nY, b.nRed, b.nGreen, b.nBlue, 0, 0); });
        },
        py::arg("dib"), py::arg("second"), py::arg("x"), py::arg("y"), py::arg("background"), none);
    m.def(
        "_copy",
        [](DIB &d, py::object p)
        {
            HGLOBAL h = Taken(d);
            HGLOBAL hCopy = nullptr;
            RunCall(
                p, "LumoCopy",
                [&]()
                {
                    hCopy = LumoCopy(h, 0, 0);
                    return hCopy != nullptr;
                },
                [&]() { GlobalFree(hCopy); });
            return std::make_unique<DIB>(hCopy);
        },
        py::arg("dib"), none);
    m.def("_info", &Info, py::arg("dib"));
    m.def(
        "_clipboard_put",
        [](DIB &d, bool bPrivate)
        {
            HGLOBAL h = Taken(d);
#ifdef LUMO_DESKTOP_CLIPBOARD
            if (!bPrivate && DesktopReachable(nullptr))
            {
                RunCall(
                    py::none(), "LumoXClipServe", [&]() { return DesktopPut(h); }, []() {});
                return;
            }
#else
            (void)bPrivate;
#endif
            RunCall(
                py::none(), "LumoSetToClipBrd", [&]() { return LumoSetToClipBrd(nullptr, h) != 0; },
                []() {});
        },
        py::arg("dib"), py::arg("private"));
    m.def(
        "_clipboard_get",
        [](bool bPrivate)
        {
            HGLOBAL h = nullptr;
#ifdef LUMO_DESKTOP_CLIPBOARD
            if (!bPrivate && DesktopReachable(nullptr))
            {
                RunCall(
                    py::none(), "LumoXClipGet", [&]() { return DesktopGet(&h); },
                    [&]() { GlobalFree(h); });
                return std::make_unique<DIB>(h);
            }
#else
            (void)bPrivate;
#endif
            RunCall(
                py::none(), "LumoGetFromClipBrd",
                [&]()
                {
                    h = LumoGetFromClipBrd(nullptr);
                    return h != nullptr;
                },
                [&]() { GlobalFree(h); });
            return std::make_unique<DIB>(h);
        },
        py::arg("private"));
    m.def("_clipboard_which", &ClipboardWhich, py::arg("private"));

#ifdef LUMO_HAVE_IO
    m.def(
        "_read",
        [](const py::object &source, const std::vector<int64_t> &bg, py::object progress,
           bool bAutoOrient, int64_t nMaxPixels, int32_t nCarry, bool bToSrgb, int32_t nReduce,
           bool bOnlyProfile) -> py::object
        {
            BACKGROUND b = BackgroundOf(bg);
            std::string sPath;
            py::buffer_info data;
            // bytes: a path (os.fsencode); anything else with a buffer: the file's bytes.
            bool bPath = PyBytes_Check(source.ptr());
            if (bPath)
                sPath = source.cast<std::string>();
            else
                data = py::reinterpret_borrow<py::buffer>(source).request();
            if (bPath && sPath.find('\0') != std::string::npos)
                throw py::value_error("a path holds no NUL character");
            LUMOIOIMAGE image = {};
            int nErrno = 0;
            try
            {
                RunCall(
                    progress, bPath ? "LumoIoReadFile" : "LumoIoReadMemory",
                    [&](LUMOIOPROGRESSPROC pfnProgress, void *pContext)
                    {
                        LUMOIOOPTIONS options = {};
                        options.fFlags = bAutoOrient ? LUMOIO_AUTO_ORIENT : 0;
                        if (nCarry > 0 && !bOnlyProfile)
                            options.fFlags |= LUMOIO_KEEP_METADATA;
                        if (nCarry > 1)
                            options.fFlags |= LUMOIO_KEEP_ALPHA;
                        if (bToSrgb)
                            options.fFlags |= LUMOIO_TO_SRGB;
                        options.nReduceWidth = options.nReduceHeight = nReduce;
                        options.nMaxPixels = nMaxPixels;
                        options.bBackground = 1;
                        options.nRed = (uint8_t)b.nRed;
                        options.nGreen = (uint8_t)b.nGreen;
                        options.nBlue = (uint8_t)b.nBlue;
                        options.pfnProgress = pfnProgress;
                        options.pContext = pContext;
                        errno = 0;
                        bool bRead =
                            bPath ? LumoIoReadFile(sPath.c_str(), &options, &image) != 0
                                  : LumoIoReadMemory(data.ptr, (size_t)(data.size * data.itemsize),
                                                     &options, &image) != 0;
                        nErrno = bRead ? 0 : errno;
                        return bRead;
                    },
                    [&]() { LumoIoFreeImage(&image); });
            }
            catch (py::error_already_set &e)
            {
                if (!bPath)
                    throw;
                RaiseForFile(e, py::reinterpret_borrow<py::bytes>(source), nErrno);
            }
            HGLOBAL h = image.hDib;
            image.hDib = nullptr;
            py::object dib = py::cast(std::make_unique<DIB>(h));
            if (nCarry <= 0)
            {
                LumoIoFreeImage(&image);
                return dib;
            }
            auto pCarried = std::make_unique<CARRIED>();
            pCarried->image = image; // the record's bytes and plane are its now
            return py::make_tuple(dib, py::cast(std::move(pCarried)));
        },
        py::arg("source"), py::arg("background"), none, py::arg("auto_orient") = false,
        py::arg("max_pixels") = 0, py::arg("carry") = 0, py::arg("to_srgb") = false,
        py::arg("reduce") = 0, py::arg("only_profile") = false);
    m.def(
        "_write",
        [](DIB &d, const py::bytes &path, py::object format, py::object progress, int32_t nQuality,
           int32_t nCompression, const CARRIED *pCarried)
        {
            std::string sPath = path;
            HGLOBAL h = Taken(d);
            std::string sFormat =
                format.is_none() ? std::string() : py::str(format).cast<std::string>();
            if (sPath.find('\0') != std::string::npos || sFormat.find('\0') != std::string::npos)
                throw py::value_error("a path or format holds no NUL character");
            int nErrno = 0;
            try
            {
                RunCall(
                    progress, "LumoIoWriteFile",
                    [&](LUMOIOPROGRESSPROC pfnProgress, void *pContext)
                    {
                        LUMOIOIMAGE image = {};
                        if (pCarried)
                            image = pCarried->image; // pointers only: the record keeps its bytes
                        image.hDib = h;
                        LUMOIOOPTIONS options = {};
                        options.nQuality = nQuality;
                        if (nCompression >= 0)
                        {
                            options.bSetCompression = 1;
                            options.nCompression = nCompression;
                        }
                        options.pfnProgress = pfnProgress;
                        options.pContext = pContext;
                        errno = 0;
                        bool bWritten = LumoIoWriteFile(&image, sPath.c_str(),
                                                        sFormat.empty() ? nullptr : sFormat.c_str(),
                                                        &options) != 0;
                        nErrno = bWritten ? 0 : errno;
                        return bWritten;
                    },
                    []() {});
            }
            catch (py::error_already_set &e)
            {
                RaiseForFile(e, path, nErrno);
            }
        },
        py::arg("dib"), py::arg("path"), py::arg("format"), none, py::arg("quality") = 0,
        py::arg("compression") = -1, py::arg("carried") = nullptr);
    py::class_<CARRIED>(m, "_Carried",
                        "What a file read with _read(carry=1 or 2) carries besides its image: the "
                        "alpha plane (carry=2), ICC profile, EXIF and text, for _write(carried=).")
        .def(py::init(&NewCarried), py::arg("alpha"), py::arg("icc"), py::arg("exif"),
             py::arg("texts"),
             "A record to write with an image: alpha (a Dib, taken, or None), the ICC profile and "
             "EXIF bytes (b\"\": none), texts as [(key, value)] bytes.")
        .def_property_readonly(
            "icc", [](const CARRIED &c) { return BytesOrNone(c.image.pIcc, c.image.nIccBytes); },
            "The ICC profile's bytes, or None.")
        .def_property_readonly(
            "exif", [](const CARRIED &c) { return BytesOrNone(c.image.pExif, c.image.nExifBytes); },
            "The EXIF block (TIFF header first), or None.")
        .def_property_readonly(
            "texts",
            [](const CARRIED &c)
            {
                py::list texts;
                for (int32_t i = 0; c.image.pTexts && i < c.image.nTexts; i++)
                {
                    const LUMOIOTEXT &text = c.image.pTexts[i];
                    const char *pszKey = text.pszKey ? text.pszKey : "";
                    texts.append(py::make_tuple(
                        py::bytes(pszKey),
                        py::bytes((const char *)text.pValue, text.pValue ? text.nValueBytes : 0)));
                }
                return texts;
            },
            "The text entries as [(key, value)] bytes, in the file's order.")
        .def_property_readonly(
            "format",
            [](const CARRIED &c) {
                return std::string(c.image.szFormat,
                                   strnlen(c.image.szFormat, sizeof(c.image.szFormat)));
            },
            "The format name of the file read (\"png\"), or \"\" for a record made here.")
        .def(
            "take_alpha",
            [](CARRIED &c) -> py::object
            {
                if (!c.image.hAlpha)
                    return py::none();
                HGLOBAL h = c.image.hAlpha;
                c.image.hAlpha = nullptr;
                return py::cast(std::make_unique<DIB>(h));
            },
            "The alpha plane as an 8-bit grey Dib (now the caller's), or None.")
        .def(
            "put_alpha",
            [](CARRIED &c, DIB &alpha)
            {
                Taken(alpha); // raises when the Dib was handed on already
                if (c.image.hAlpha)
                    GlobalFree(c.image.hAlpha);
                c.image.hAlpha = alpha.Take();
            },
            py::arg("alpha"), "Takes the Dib as the alpha plane written with the image.")
        .def_property_readonly(
            "file_bits", [](const CARRIED &c) { return c.image.nFileBitCount; },
            "The file's bits per pixel (32 for a 32-bit BMP, 64 for a 16-bit RGBA PNG).")
        .def_property_readonly(
            "file_alpha", [](const CARRIED &c) { return c.image.bFileAlpha != 0; },
            "Whether the file's pixels carry transparency (kept or flattened).");
    m.def(
        "_format_holds_alpha",
        [](const std::string &sName)
        {
            const char *pszName = LumoIoFormatByName(sName.c_str());
            LUMOIOFORMAT format;
            for (int32_t i = 0; pszName && LumoIoFormat(i, &format); i++)
                if (strcmp(format.pszName, pszName) == 0)
                    return format.pszWrites && strstr(format.pszWrites, "alpha plane") != nullptr;
            return false;
        },
        py::arg("name"), "Whether files of the format are written with an alpha plane.");
#endif

    m.def("_set_threads", [](int32_t n) { return LumoFxSetThreads(n) != 0; });
    m.def("_get_threads", []() { return LumoFxGetThreads(); });

    // For the tests: the platform's fault injection and a query on a raw handle value.
    m.def("_fault_alloc_after", [](int32_t n) { LumoFaultAllocAfter(n); });
    m.def("_fault_lock_after", [](int32_t n) { LumoFaultLockAfter(n); });
    m.def("_info_of_handle",
          [](uintptr_t nHandle)
          {
              LumoImageInfoRec info = {0, 0, -1, 0, 0};
              if (!LumoImageInfo((HGLOBAL)nHandle, &info))
                  RaiseLastError("LumoImageInfo");
              return info.nWidth;
          });
#ifndef LUMO_NO_LAST_ERROR
    m.def("_last_error",
          []()
          {
              char szMessage[512] = "";
              int32_t nCode = LumoFxLastError(szMessage, (int32_t)sizeof(szMessage));
              return py::make_tuple(nCode, std::string(szMessage));
          });
#endif
    m.def("_live_blocks", []() { return LumoGlobalLiveBlocks(); });

    // The library's list of exports (src/api/operations.inc): one dictionary a row, for the
    // batch runner's operations and the checks of the stubs and documents.
    m.def("_operations",
          []()
          {
              static const char *const apszResults[] = {"inplace", "replacing", "creating",
                                                        "query",   "put",       "state"};
              static const char *const apszAlpha[] = {"moves", "stays", "flattens", "none"};
              py::list rows;
              for (const LUMOOPERATION &row : g_aLumoOperations)
              {
                  py::dict d;
                  d["ordinal"] = row.nOrdinal;
                  d["export"] = row.pszExport;
                  d["takes_image"] = row.pszArgs[0] == 'h';
                  d["result"] = apszResults[row.nResult];
                  d["command"] = row.pszCommand;
                  d["args"] = row.nArgs;
                  d["alpha"] = apszAlpha[row.nAlpha];
                  rows.append(d);
              }
              return rows;
          });
}
