// The report port of the outside package: the object model (profile base,
// atomic integer, bit-mask helpers, serialiser), the synchronisation
// primitives and the thread profile report their misuses through it.
//
// The module is imported while commontypes2 loads, so it imports nothing of
// the package at load: the logging modules import commontypes2 themselves
// (through the log-redirection courier and the run-time configuration). They
// are imported on first use instead.
//
// Every report returns normally: its callers go on with their own refusal
// right after it, may hold their own locks while reporting (the atomic
// integer, the semaphores' API lock) and may be on any thread. So whatever
// the logging raises is swallowed here, the framework's exit exception of the
// direct path included; only a keyboard interrupt is let through, so that the
// user's request to stop is not lost.
#include <zeqkit/pyapi.hpp>

#include <atomic>

namespace {

using zeqkit::LateModule;

constexpr const char* kVLogPort = "_rfw.fwssys.fwcore.logging.vlogport";
constexpr const char* kLogPort = "_rfw.fwssys.fwcore.logging.logport";

std::atomic<PyObject*> g_vlogport{nullptr};
std::atomic<PyObject*> g_logport{nullptr};

// Calls fn of the module with the arguments; the result is dropped and any
// failure but a keyboard interrupt is cleared. Always answers None.
PyObject* Forward(std::atomic<PyObject*>& slot, const char* module, const char* fn, PyObject* const* args,
                  Py_ssize_t nargs) {
    PyObject* m = LateModule(slot, module);
    PyObject* r = nullptr;
    if (m) {
        PyObject* f = PyObject_GetAttrString(m, fn);
        if (f) {
            r = PyObject_Vectorcall(f, args, static_cast<size_t>(nargs), nullptr);
            Py_DECREF(f);
        }
    }
    if (r) {
        Py_DECREF(r);
    } else if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// Binds fast-call arguments by position or keyword to the names given; the
// first nreq of them are required, the others default to None.
bool Bind(const char* fname, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          std::initializer_list<const char*> names, std::size_t nreq, PyObject** out) {
    if (!zeqkit::BindArgs(fname, names, nreq, args, nargsf, kwnames, out)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!out[i]) out[i] = Py_None;
    }
    return true;
}

// _LogOEC(bFatal_, errCode_): code-only report on the direct path.
PyObject* LogOEC(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!Bind("_LogOEC", args, nargsf, kwnames, {"bFatal_", "errCode_"}, 2, a)) return nullptr;
    return Forward(g_vlogport, kVLogPort, "_LogOEC", a, 2);
}

// _LogErrorEC(errCode_, msg_=None): an error with its code and message,
// handed to the log manager when one is installed.
PyObject* LogErrorEC(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!Bind("_LogErrorEC", args, nargsf, kwnames, {"errCode_", "msg_"}, 1, a)) return nullptr;
    return Forward(g_logport, kLogPort, "_LogErrorEC", a, 2);
}

// _LogWarning(msg_): a warning.
PyObject* LogWarning(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!Bind("_LogWarning", args, nargsf, kwnames, {"msg_"}, 1, a)) return nullptr;
    return Forward(g_logport, kLogPort, "_LogWarning", a, 1);
}

PyMethodDef kMethods[] = {
    {"_LogOEC", ZEQ_FASTCALL(LogOEC), METH_FASTCALL | METH_KEYWORDS,
     "Reports an error by its code alone; never raises."},
    {"_LogErrorEC", ZEQ_FASTCALL(LogErrorEC), METH_FASTCALL | METH_KEYWORDS,
     "Reports an error with its code and message; never raises."},
    {"_LogWarning", ZEQ_FASTCALL(LogWarning), METH_FASTCALL | METH_KEYWORDS, "Reports a warning; never raises."},
    {nullptr, nullptr, 0, nullptr},
};

ZEQ_MODULE_SLOTS(kSlots);

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "rlogport",
    "Report port of the outside package: error and warning reports that never raise.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rlogport() { return PyModuleDef_Init(&kModule); }
