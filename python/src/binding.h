// The Python binding's frame, shared by its files: the image class (DIB), blocks and their
// layout, the errors raised to Python, the one way of calling the library (progress callback,
// Ctrl-C, the interpreter lock released) and the result conventions of the exports. Each file
// registers its functions in the module:
//   arrays.cpp      numpy-style buffers and Pillow images to and from packed DIBs
//   operations.cpp  the exports, one function each, and the library's list of them
//   files.cpp       reading and writing image files (liblumoio)
//   clipboard.cpp   the clipboard pair, on the desktop's clipboard or the private one
//   bands.cpp       the binding's own threads for the conversions split in bands
//   module.cpp      the module itself, the thread count and the tests' hooks
#ifndef LUMOFX_PYTHON_BINDING_H
#define LUMOFX_PYTHON_BINDING_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "lumobase.h"
#include "api/frontwords.h"
#include "api/operations.h"
#include "dibrules.h"
#include "pixelrows.h"
#include "lumofx.h"
#include "lumoplatform.h"
#ifdef LUMO_HAVE_IO
#include "lumoio.h"
#endif
#ifdef LUMO_HAVE_XCLIP
#include "lumoxclip.h"
#ifdef LUMO_HAVE_IO
#include "clipimage.h"
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace py = pybind11;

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

// NewBlock: a movable block of nBytes, not zero-filled; raises MemoryError when refused.
inline HGLOBAL
NewBlock(int64_t nBytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
    if (!h)
        throw std::bad_alloc();
    return h;
}

// NEWBLOCK: a new movable block of nBytes (not zero-filled), locked for the lifetime of the
// object; raises MemoryError, nothing left allocated, when it cannot be had or locked.
struct NEWBLOCK : LOCKED
{
    explicit NEWBLOCK(int64_t nBytes) : LOCKED(NewBlock(nBytes))
    {
        if (!p)
        {
            GlobalFree(hDib);
            throw std::bad_alloc();
        }
    }
};

// ShapeOf: the layout of the packed DIB p of nBlock bytes; false with *pWhy when it is not an
// image of the library's data model (DibBlockFault).
inline bool
ShapeOf(const BYTE *p, int64_t nBlock, DIBPARTS *pShape, std::string *pWhy)
{
    const char *pszFault = DibBlockFault(p, (size_t)nBlock, pShape);
    if (pszFault)
        *pWhy = pszFault;
    return pszFault == nullptr;
}

// WriteHeader: the 40-byte header and zero padding of a new image into p.
inline void
WriteHeader(BYTE *p, int64_t nWidth, int64_t nHeight, int32_t nBits, int32_t nColors,
            int32_t nXPels, int32_t nYPels)
{
    BITMAPINFOHEADER bi;
    // As the command's readers write it: 0 for the depth's full table, else the count.
    WriteDibHeader(&bi, (int32_t)nWidth, (int32_t)nHeight, nBits, BI_RGB,
                   nBits <= 8 && nColors != (1 << nBits) ? (DWORD)nColors : 0);
    bi.biXPelsPerMeter = nXPels;
    bi.biYPelsPerMeter = nYPels;
    memcpy(p, &bi, sizeof(bi));
}

// ---- errors ------------------------------------------------------------------------------------

inline py::object g_errorClass, g_cancelledClass;

// RaiseError: raises lumofx.Error (lumofx.Cancelled for LUMO_ERR_CANCELLED) with nCode and sWhat.
[[noreturn]] inline void
RaiseError(int32_t nCode, const std::string &sWhat)
{
    py::object cls = nCode == LUMO_ERR_CANCELLED ? g_cancelledClass : g_errorClass;
    py::object error = cls(nCode, sWhat);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

// RaiseLastError: lumofx.Error from the library's last error on this thread; pszExport names the
// export when the library reports none.
[[noreturn]] inline void
RaiseLastError(const char *pszExport)
{
    char szMessage[512] = "";
    int32_t nCode = LumoFxLastError(szMessage, (int32_t)sizeof(szMessage));
    if (nCode == LUMO_ERR_NONE || !szMessage[0])
        RaiseError(nCode, std::string(pszExport) + " failed");
    RaiseError(nCode, InFrontTerms(pszExport, szMessage, LUMO_FRONT_PYTHON));
}

// RaiseForFile: rethrows e, raised by a read or write of the file at path (bytes), with a message
// that names the file: lumofx.FileError (an OSError) when the system refused the file with
// nErrno, lumofx.Error with the same code otherwise. Cancellation and other exceptions are
// rethrown as they are.
[[noreturn]] inline void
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

inline std::atomic<uint32_t> g_nInterrupts{0};
inline struct sigaction
    g_pythonAction;               // the interpreter's SIGINT handler while a call watches Ctrl-C
inline int32_t g_nWatchDepth = 0; // main-thread calls watching Ctrl-C (nested from a callback)
inline unsigned long g_nMainThread = 0;

// OnInterrupt: counts the Ctrl-C for the running call and hands it on to the interpreter's own
// handler, which raises KeyboardInterrupt once the call returns.
inline void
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
inline int32_t LUMOBASE_CALL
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
inline void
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
        char szMessage[512] = "";
        if (LumoFxLastError(szMessage, (int32_t)sizeof(szMessage)) == LUMO_ERR_CANCELLED &&
            szMessage[0])
            sMessage = szMessage;
        RaiseError(LUMO_ERR_CANCELLED, sMessage);
    }
    if (!bOk)
        RaiseLastError(pszExport);
}

// Taken: the block of an image that an export is about to own; raises ValueError when an
// earlier call took it already.
inline HGLOBAL
Taken(DIB &dib)
{
    if (!dib.hDib)
        throw py::value_error("this Dib was handed to an operation already");
    return dib.hDib;
}

#ifdef LUMO_HAVE_IO
// CopyBytes: a malloc'd copy of s in *ppData and *pnBytes (NULL and 0 when s is empty), for a
// record that LumoIoFreeImage frees; raises MemoryError when refused.
inline void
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
// is taken, last, so that a failure leaves the Dib as it was), the ICC profile, EXIF and XMP bytes
// (empty: none), the text entries as (key, value), the language tag and translated key of those
// that have them (by index), and the colour statement (sRGB intent, -1: none; gamma x 100000, 0:
// none; 8 chromaticities x 100000, or none). The record owns copies of the bytes.
inline std::unique_ptr<CARRIED>
NewCarried(const py::object &alpha, const std::string &sIcc, const std::string &sExif,
           const std::vector<std::pair<std::string, std::string>> &texts, const std::string &sXmp,
           const std::map<size_t, std::pair<std::string, std::string>> &languages, int32_t nSrgb,
           uint32_t nGamma, const std::vector<uint32_t> &chromaticities)
{
    for (const auto &language : languages)
        if (language.first >= texts.size())
            throw py::value_error("a language is given for a text entry that is not there");
    if (!chromaticities.empty() && chromaticities.size() != 8)
        throw py::value_error("chromaticities are 8 numbers: white, red, green, blue x and y");
    if (nSrgb > 3)
        throw py::value_error("the sRGB rendering intent is 0 to 3");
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
    CopyBytes(sXmp, &image.pXmp, &image.nXmpBytes);
    image.colour.bSrgb = nSrgb >= 0;
    image.colour.nSrgbIntent = nSrgb >= 0 ? nSrgb : 0;
    image.colour.nGamma = nGamma;
    image.colour.bChromaticities = !chromaticities.empty();
    for (size_t i = 0; i < chromaticities.size(); i++)
        image.colour.aChromaticities[i] = chromaticities[i];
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
            auto it = languages.find(i);
            if (it != languages.end())
            {
                image.pTexts[i].pszLanguage = strdup(it->second.first.c_str());
                image.pTexts[i].pszTranslatedKey = strdup(it->second.second.c_str());
                if (!image.pTexts[i].pszLanguage || !image.pTexts[i].pszTranslatedKey)
                    throw std::bad_alloc();
            }
        }
    }
    if (pAlpha)
        image.hAlpha = pAlpha->Take();
    return pCarried;
}

// BytesOrNone: the nBytes at p as bytes, or None when there are none.
inline py::object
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

// A background colour, red, green and blue 0 ... 255.
struct BACKGROUND
{
    int32_t nRed, nGreen, nBlue;
};

// BackgroundOf: a background of three values 0 ... 255; raises ValueError otherwise.
inline BACKGROUND
BackgroundOf(const std::vector<int64_t> &rgb)
{
    if (rgb.size() != 3 ||
        std::any_of(rgb.begin(), rgb.end(), [](int64_t v) { return v < 0 || v > 255; }))
        throw py::value_error("background is (R, G, B) with each value 0 to 255");
    return BACKGROUND{(int32_t)rgb[0], (int32_t)rgb[1], (int32_t)rgb[2]};
}

// The registrations of each file.
// Work per thread of a conversion split in bands of rows, as the library's loops take it: below
// it, starting a thread costs more than it saves. The tests lower it to split small images.
inline std::atomic<int64_t> g_nConvertThreadBytes{2 << 20};

// BANDPROC: rows [nBegin, nEnd) of a conversion split in bands, with its context.
typedef void BANDPROC(void *pContext, int64_t nBegin, int64_t nEnd);

// RunBands (bands.cpp): pfnBand over rows [0, nRows) in equal bands, a few for each of nThreads
// threads, claimed by the calling thread and the binding's own threads (started on first need,
// asleep between calls) as they come free; returns when every band is done. Where the threads are
// busy with another Python thread's conversion, or cannot be started, the calling thread does the
// bands itself.
void RunBands(int64_t nRows, int64_t nThreads, BANDPROC *pfnBand, void *pContext);

// ForRowBands: band(nBegin, nEnd, bStream) over rows [0, nRows) of nRowBytes each (the bytes a
// row's conversion moves), on the library's thread count in force (LumoFxGetThreads), at most one
// thread per g_nConvertThreadBytes (RunBands). band must not throw and the bands must not overlap
// in what they write. bStream: the conversion is split over threads, and streams its stores past
// the caches (ChosenRowKernel's bStream), so that its rows are not left in other processors'
// caches for the writes to take back first (after an operation, a 4000 x 3000 conversion at 4
// threads took 1.3 ms stored and 0.6 ms streamed); on one thread streaming gains nothing on large
// images and loses on those the caches hold.
template <typename BAND>
void
ForRowBands(int64_t nRows, int64_t nRowBytes, BAND band)
{
    int64_t nThreads = std::min<int64_t>(LumoFxGetThreads(), nRows);
    nThreads = std::min<int64_t>(nThreads, nRows * nRowBytes /
                                               std::max<int64_t>(1, g_nConvertThreadBytes.load()));
    if (nThreads <= 1)
    {
        band((int64_t)0, nRows, false);
        return;
    }
    RunBands(
        nRows, nThreads,
        [](void *pContext, int64_t nBegin, int64_t nEnd)
        { (*(BAND *)pContext)(nBegin, nEnd, true); },
        &band);
}

// ViewedBlock (arrays.cpp): the block that a numpy result views as a whole (writes to the view
// are in it), or NULL when the array views no block or only part of one.
HGLOBAL ViewedBlock(const py::array &array);

void RegisterArrays(py::module_ &m);
void RegisterOperations(py::module_ &m);
void RegisterClipboard(py::module_ &m);
#ifdef LUMO_HAVE_IO
void RegisterFiles(py::module_ &m);
#endif

#endif // LUMOFX_PYTHON_BINDING_H
