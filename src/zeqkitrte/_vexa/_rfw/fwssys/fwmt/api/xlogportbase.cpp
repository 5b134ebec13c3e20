// Task-level logging and error functions of the task API: what user code
// running in a task calls to log at each level, and to set, query and clear
// the current error of its own task (the task of the calling thread; none
// of them takes a task argument).
//
// Each is a thin forwarder to one function of the logging interface module
// logport, bound once at load. The function is taken from that module by its
// interned name at each call (it may be replaced on purpose) and called by
// vectorcall with the arguments as they came, in the interface's order (the
// code first, the message second; None in the code's place for the forms
// without a code), plus a fixed keyword where the table says so. Nothing is
// built per call besides what the binding needs: no argument tuple, no
// keyword dictionary, no text. Exceptions of the call pass unchanged (the
// exception raised for a fatal entry, _VSystemExit).
//
// Hot path: per log line of user code. The module keeps no state of its
// own besides the resolved names and takes no lock.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>

#include <pybind11/pybind11.h>

#include <array>

namespace py = pybind11;
using zeqkit::Ref;

namespace {

// The logport functions forwarded to, in the order of kTargetNames.
enum Target : int {
    kTrace = 0,
    kDebug,
    kInfo,
    kWarning,
    kErrorEC,
    kFatalEC,
    kSysExceptionEC,
    kGetCurrentError,
    kClearCurrentError,
    kSetErrorEC,
    kSetFatalErrorEC,
    kTargetCount
};
constexpr std::array<const char*, kTargetCount> kTargetNames = {
    "_XLogTrace",   "_XLogDebug",           "_XLogInfo",  "_XLogWarning",    "_XLogErrorEC",
    "_XLogFatalEC", "_XLogSysExceptionEC",  "_GetCurrentXTaskError", "_ClearCurrentXTaskError",
    "_SetXErrorEC", "_SetXFatalErrorEC",
};

struct Refs {
    PyObject* logport = nullptr;       // the module
    PyObject* logportDict = nullptr;   // its namespace (kept with the module)
    std::array<PyObject*, kTargetCount> names{};
    PyObject* kwAC = nullptr;          // ("bAC_",)
    PyObject* kwECSM = nullptr;        // ("bECSM_",)
    PyObject* sIsFatalError = nullptr; // "isFatalError"
    PyObject* sNone = nullptr;         // "None"
};
zeqkit::ModuleState<Refs> refs;

// The logport function by its interned name, as a new reference.
PyObject* LookUpTarget(int t) {
    PyObject* name = refs->names[t];
    PyObject* fn = nullptr;
    if (PyDict_GetItemRef(refs->logportDict, name, &fn) != 0) return fn;  // found, or an error
    return PyObject_GetAttr(refs->logport, name);  // not in the namespace: the module's own error
}

// Calls the target with n positional arguments (vec[1..n]; vec[0] is free
// for the callee) and the fixed keyword True when kw is a names tuple.
PyObject* Call(int t, PyObject** vec, Py_ssize_t n, PyObject* kw) {
    Ref fn(LookUpTarget(t));
    if (!fn) return nullptr;
    if (kw) vec[1 + n] = Py_True;
    return PyObject_Vectorcall(fn.get(), vec + 1, static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
}

// The call's result dropped: None.
PyObject* Dropped(PyObject* r) {
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ logging

// How a logging function maps onto its logport function.
enum class Kw { kNone, kAC, kECSM };
struct LogSpec {
    const char* name;
    Target target;
    int nParams;       // msg_ [, xcp_] [, errCode_]
    int nRequired;
    bool code;         // hands a code first (None when the function has no errCode_)
    bool codeParam;    // the function has errCode_ as its last parameter
    bool xcp;          // hands xcp_ after the message
    Kw kw;
};

constexpr LogSpec kLogSpecs[] = {
    {"_XLogTrace", kTrace, 1, 1, false, false, false, Kw::kNone},
    {"_XLogDebug", kDebug, 1, 1, false, false, false, Kw::kNone},
    {"_XLogInfo", kInfo, 1, 1, false, false, false, Kw::kAC},
    {"_XLogWarning", kWarning, 1, 1, false, false, false, Kw::kAC},
    {"_XLogError", kErrorEC, 1, 1, true, false, false, Kw::kECSM},
    {"_XLogErrorEC", kErrorEC, 2, 1, true, true, false, Kw::kECSM},
    {"_XLogFatal", kFatalEC, 1, 1, true, false, false, Kw::kECSM},
    {"_XLogFatalEC", kFatalEC, 2, 1, true, true, false, Kw::kECSM},
    {"_XLoggedException", kSysExceptionEC, 2, 2, true, false, true, Kw::kECSM},
    {"_XLoggedExceptionEC", kSysExceptionEC, 3, 3, true, true, true, Kw::kECSM},
};

// Parameter names of a function: msg_, then xcp_ when it has one, then
// errCode_ when it has one.
struct ParamNames {
    const char* v[3];
    int n;
    const char* const* begin() const { return v; }
    const char* const* end() const { return v + n; }
    std::size_t size() const { return static_cast<std::size_t>(n); }
};
constexpr ParamNames NamesOf(const LogSpec& s) {
    ParamNames p{{"msg_", nullptr, nullptr}, 1};
    if (s.xcp) p.v[p.n++] = "xcp_";
    if (s.codeParam) p.v[p.n++] = "errCode_";
    return p;
}

template <int I>
PyObject* Log(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    constexpr LogSpec s = kLogSpecs[I];
    static constexpr ParamNames names = NamesOf(s);
    PyObject* a[3];
    if (!zeqkit::BindArgsOf(s.name, names, static_cast<std::size_t>(s.nRequired), args, nargsf, kwnames, a))
        return nullptr;
    PyObject* vec[5];
    Py_ssize_t n = 0;
    if constexpr (s.code) vec[1 + n++] = (s.codeParam && a[s.nParams - 1]) ? a[s.nParams - 1] : Py_None;
    // A message of None reads "None", as print() shows it (the log line
    // would show a bare "-" otherwise); a message beside a code keeps None
    // (the code's text stands for it).
    vec[1 + n++] = (!s.codeParam && !s.xcp && a[0] == Py_None) ? refs->sNone : a[0];
    if constexpr (s.xcp) vec[1 + n++] = a[1];
    PyObject* kw = s.kw == Kw::kAC ? refs->kwAC : s.kw == Kw::kECSM ? refs->kwECSM : nullptr;
    return Dropped(Call(s.target, vec, n, kw));
}

// ------------------------------------------------------------ error state

// The calling task's current error (None or the API task error object).
PyObject* CurrentError() {
    PyObject* vec[1];
    return Call(kGetCurrentError, vec, 0, nullptr);
}

PyObject* IsErrorFree(PyObject*, PyObject*) {
    PyObject* e = CurrentError();
    if (!e) return nullptr;
    const bool none = e == Py_None;
    Py_DECREF(e);
    return PyBool_FromLong(none);
}

PyObject* IsFatalErrorFree(PyObject*, PyObject*) {
    Ref e(CurrentError());
    if (!e) return nullptr;
    if (e.get() == Py_None) Py_RETURN_TRUE;
    const int fatal = zeqkit::AttrTruth(e.get(), refs->sIsFatalError);
    if (fatal < 0) return nullptr;
    return PyBool_FromLong(!fatal);
}

PyObject* GetCurrentError(PyObject*, PyObject*) { return CurrentError(); }

PyObject* ClearCurrentError(PyObject*, PyObject*) {
    PyObject* vec[1];
    return Call(kClearCurrentError, vec, 0, nullptr);
}

// The setters: (msg_) or (msg_, errCode_), handed on as (code or None, msg_).
template <Target T, bool WithCode>
PyObject* SetError(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    constexpr const char* fname = T == kSetErrorEC ? (WithCode ? "_XSetErrorEC" : "_XSetError")
                                                   : (WithCode ? "_XSetFatalErrorEC" : "_XSetFatalError");
    PyObject* a[2];
    if constexpr (WithCode) {
        if (!zeqkit::BindArgs(fname, {"msg_", "errCode_"}, 2, args, nargsf, kwnames, a)) return nullptr;
    } else {
        if (!zeqkit::BindArgs(fname, {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    }
    PyObject* vec[3] = {nullptr, WithCode ? a[1] : Py_None, a[0]};
    return Dropped(Call(T, vec, 2, nullptr));
}

// ------------------------------------------------------------ the table

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kFunctions[] = {
    {"_XLogTrace", ZEQ_FASTCALL(Log<0>), kFast, "_XLogTrace($module, msg_)\n--\n\nA task-level trace line."},
    {"_XLogDebug", ZEQ_FASTCALL(Log<1>), kFast, "_XLogDebug($module, msg_)\n--\n\nA task-level debug line."},
    {"_XLogInfo", ZEQ_FASTCALL(Log<2>), kFast, "_XLogInfo($module, msg_)\n--\n\nA task-level info line."},
    {"_XLogWarning", ZEQ_FASTCALL(Log<3>), kFast,
     "_XLogWarning($module, msg_)\n--\n\nA task-level warning."},
    {"_XLogError", ZEQ_FASTCALL(Log<4>), kFast, "_XLogError($module, msg_)\n--\n\nA task-level error without code."},
    {"_XLogErrorEC", ZEQ_FASTCALL(Log<5>), kFast,
     "_XLogErrorEC($module, msg_, errCode_=None)\n--\n\nA task-level error with its code."},
    {"_XLogFatal", ZEQ_FASTCALL(Log<6>), kFast,
     "_XLogFatal($module, msg_)\n--\n\nA task-level fatal error without code; may raise the task's exception."},
    {"_XLogFatalEC", ZEQ_FASTCALL(Log<7>), kFast,
     "_XLogFatalEC($module, msg_, errCode_=None)\n--\n\nA task-level fatal error with its code; may raise the "
     "task's exception."},
    {"_XLoggedException", ZEQ_FASTCALL(Log<8>), kFast,
     "_XLoggedException($module, msg_, xcp_)\n--\n\nA caught exception, logged without code."},
    {"_XLoggedExceptionEC", ZEQ_FASTCALL(Log<9>), kFast,
     "_XLoggedExceptionEC($module, msg_, xcp_, errCode_)\n--\n\nA caught exception, logged with its code."},
    {"_XIsErrorFree", IsErrorFree, METH_NOARGS,
     "_XIsErrorFree($module, /)\n--\n\nTrue while the calling task has no current error."},
    {"_XIsFatalErrorFree", IsFatalErrorFree, METH_NOARGS,
     "_XIsFatalErrorFree($module, /)\n--\n\nTrue while the calling task has no current fatal error."},
    {"_XGetCurrentError", GetCurrentError, METH_NOARGS,
     "_XGetCurrentError($module, /)\n--\n\nThe calling task's current error, or None."},
    {"_XClearCurrentError", ClearCurrentError, METH_NOARGS,
     "_XClearCurrentError($module, /)\n--\n\nClears the calling task's current error; True when it is error-free "
     "afterwards."},
    {"_XSetError", ZEQ_FASTCALL((SetError<kSetErrorEC, false>)), kFast,
     "_XSetError($module, msg_)\n--\n\nSets a user error as the calling task's current error."},
    {"_XSetErrorEC", ZEQ_FASTCALL((SetError<kSetErrorEC, true>)), kFast,
     "_XSetErrorEC($module, msg_, errCode_)\n--\n\nSets a user error with its code as the calling task's current "
     "error."},
    {"_XSetFatalError", ZEQ_FASTCALL((SetError<kSetFatalErrorEC, false>)), kFast,
     "_XSetFatalError($module, msg_)\n--\n\nSets a fatal error as the calling task's current error."},
    {"_XSetFatalErrorEC", ZEQ_FASTCALL((SetError<kSetFatalErrorEC, true>)), kFast,
     "_XSetFatalErrorEC($module, msg_, errCode_)\n--\n\nSets a fatal error with its code as the calling task's "
     "current error."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZEQKIT_MODULE(xlogportbase, m) {
    Refs& r = refs.Create();
    m.doc() = "Task-level logging and error functions.";
    py::object logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = logport;
    r.logport = zeqkit::Keep(logport);
    r.logportDict = PyModule_GetDict(r.logport);  // borrowed: the module is kept
    for (int t = 0; t < kTargetCount; ++t) r.names[t] = zeqkit::Intern(kTargetNames[t]);
    r.sNone = zeqkit::Intern("None");
    r.kwAC = zeqkit::Keep(py::make_tuple(py::reinterpret_borrow<py::str>(zeqkit::Intern("bAC_"))));
    r.kwECSM = zeqkit::Keep(py::make_tuple(py::reinterpret_borrow<py::str>(zeqkit::Intern("bECSM_"))));
    r.sIsFatalError = zeqkit::Intern("isFatalError");
    if (zeqkit::AddSharedFunctions(m.ptr(), kFunctions) < 0) throw py::error_already_set();
}
