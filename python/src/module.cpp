// lumofx._lumofx: the compiled half of the Python module.
//
// It keeps images as packed DIBs in movable blocks (class Dib), converts numpy-style buffers to
// and from them exactly, and calls the library's exports with the interpreter lock released. Each
// call installs progress hooks for the calling thread only: they call the Python progress
// callback there (with the lock taken again) and watch for Ctrl-C on the main thread. The Python
// half (lumofx/__init__.py) picks the image kinds apart and puts them together again.

#include "binding.h"

PYBIND11_MODULE(_lumofx, m)
{
    m.doc() = "The compiled half of lumofx: packed DIBs and the library's exports.";
    py::module_ errors = py::module_::import("lumofx._errors");
    g_errorClass = errors.attr("Error");
    g_cancelledClass = errors.attr("Cancelled");
    m.attr("_version") = LUMOFX_VERSION_STRING;
    g_nMainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    RegisterArrays(m);
    RegisterOperations(m);
    RegisterClipboard(m);
#ifdef LUMO_HAVE_IO
    RegisterFiles(m);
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
    m.def("_last_error",
          []()
          {
              char szMessage[512] = "";
              int32_t nCode = LumoFxLastError(szMessage, (int32_t)sizeof(szMessage));
              return py::make_tuple(nCode, std::string(szMessage));
          });
    m.def("_live_blocks", []() { return LumoGlobalLiveBlocks(); });
    // The library's words for what a caller passes with each front end's (api/frontwords.h), for
    // the batch runner, which speaks the command's.
    m.def("_front_words",
          []()
          {
              py::list rows;
              for (const LUMOWORDS &w : g_aLumoWords)
                  rows.append(py::make_tuple(w.pszExport, w.pszLibrary,
                                             w.apszFront[LUMO_FRONT_COMMAND],
                                             w.apszFront[LUMO_FRONT_PYTHON]));
              return rows;
          });
}
