// Log constants: log types and levels, error impacts, operation options of a
// log request, the rules on error codes, unique ids, static logging helpers
// and the logging configuration.
//
// This module sits at the bottom of the logging layer and imports nothing of
// the package when it loads (only enum, threading and traceback of the
// standard library), so that every logging module and the exception tree can
// import it while they load themselves.
//
// The enumerations are created once, at load, through the interpreter's enum
// machinery and never change. The queries that run for every log line (the
// flags of a log type, its group, the level filter, the next unique id and the
// configuration view) are plain C functions working on the member's integer
// value; they allocate nothing but their result.
//
// Shared mutable state: the unique-id counter (one atomic) and the logging
// configuration (one atomic word holding all of its fields, so that a reader
// never sees half of a set-up).
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/capi/logconsts.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;

namespace {

// ------------------------------------------------------------ log types

// The log types and levels, the level rule and the configuration word are
// defined in the header of this module's native table (shared with the
// logging modules).
using zeqkit::capi::kGroupByValue;
using zeqkit::capi::kLogTypes;
using zeqkit::capi::LogTypeDef;
using zeqkit::capi::RequiredLevel;
constexpr int kLtFree = zeqkit::capi::lt::kFree;
constexpr int kLtKpi = zeqkit::capi::lt::kKpi;
constexpr int kLtWng = zeqkit::capi::lt::kWng;
constexpr int kLtWngUrgent = zeqkit::capi::lt::kWngUrgent;
constexpr int kLtErr = zeqkit::capi::lt::kErr;
constexpr int kLtFtl = zeqkit::capi::lt::kFtl;
constexpr int kLtOffset = zeqkit::capi::lt::kOffset;
constexpr int kLtSlots = zeqkit::capi::lt::kSlots;

// ------------------------------------------------------------- log levels

struct LevelDef {
    const char* name;
    int value;
    const char* word;  // the level word of the start options
};

constexpr LevelDef kLevels[] = {
    {"eFatal", 10, "fatal"}, {"eError", 20, "error"}, {"eWarning", 30, "warning"}, {"eKPI", 40, "kpi"},
    {"eInfo", 50, "info"},   {"eDebug", 60, "debug"}, {"eTrace", 70, "trace"},
};
constexpr int kLlFatal = zeqkit::capi::ll::kFatal;
constexpr int kLlSlots = zeqkit::capi::ll::kSlots;

// --------------------------------------------- error impacts and options

constexpr std::pair<const char*, int> kErrorImpacts[] = {
    {"eNIByFrcLinkage", 1},        {"eNIByFrcLinkageDueAbortCmd", 2}, {"eNIByLogTypePrecedence", 3},
    {"eNIByOwnerCondition", 4},    {"eNIByProcessingFailure", 5},     {"eNIBySharedCleanup", 6},
    {"eNIByExistingFatalError", 7}, {"eNIByExistingUserError", 8},    {"eByUserError", 20},
    {"eByAbortCmd", 21},           {"eByFatalError", 22},
};

// A request counts as create-log-only when its option lies above eSetErrorOnly;
// strict error-code matching must not, so it lies below.
constexpr std::pair<const char*, int> kOpOptions[] = {
    {"eDontCare", 0},     {"eStrictEcMatch", 1}, {"ePrintXcpOnly", 2},
    {"eSetErrorOnly", 3}, {"eCreateLogOnly", 4}, {"eCreateLogOnlyByAbortCmd", 5},
};

// ------------------------------------------------------------ error codes

constexpr long long kAnonymousErrorCode = -1;
constexpr long long kInvalidErrorCode = INT64_MIN;
// Signed net values of every family of the framework's error codes.
constexpr long long kFwCodeMin = -20275;
constexpr long long kFwCodeMax = -4001;

// ---------------------------------------------------- logging configuration

using zeqkit::capi::CfgFwLevel;
using zeqkit::capi::CfgUserLevel;
using zeqkit::capi::kCfgRel;
using zeqkit::capi::kCfgVse;
using zeqkit::capi::MakeCfg;

// ----------------------------------------------------------- module state

// Set once while the module loads, read-only afterwards (the late-bound
// traceback formatter excepted). The references are
// kept for the life of the process.
struct Refs {
    PyObject* module = nullptr;
    PyObject* modName = nullptr;
    PyTypeObject* logTypeCls = nullptr;
    PyTypeObject* levelCls = nullptr;
    PyTypeObject* configCls = nullptr;
    PyObject* logTypeByValue[kLtSlots] = {};
    PyObject* levelByValue[kLlSlots] = {};
    PyObject* configView = nullptr;  // the shared view handed out by _LogConfig()
    std::atomic<PyObject*> formatException{nullptr};  // traceback.format_exception, on first use
    PyObject* currentThread = nullptr;
    zeqkit::capi::LogConstsApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;

std::atomic<std::int64_t> g_uniqueID{0};
std::atomic<std::uint32_t> g_config{MakeCfg(true, false, zeqkit::capi::ll::kError, zeqkit::capi::ll::kInfo)};

// ------------------------------------------------------- C-level helpers

using zeqkit::Bool;

bool IsLogType(PyObject* o) { return PyObject_TypeCheck(o, refs->logTypeCls); }
bool IsLevel(PyObject* o) { return PyObject_TypeCheck(o, refs->levelCls); }

// Integer value of a member (members of integer enumerations are ints).
int MemberValue(PyObject* member) { return static_cast<int>(PyLong_AsLong(member)); }

// The integer of an error code, when it is a plain integer (not a bool);
// overflow tells a value beyond the 64-bit range and its sign.
bool CodeAsInt(PyObject* code, long long* v, int* overflow) {
    if (code == nullptr || PyBool_Check(code) || !PyLong_Check(code)) return false;
    *v = PyLong_AsLongLongAndOverflow(code, overflow);
    if (*v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// ----------------------------------------------- log type flags (getters)

#define ZEQ_LT_FLAG(fname, expr)                               \
    PyObject* fname(PyObject*, PyObject* self) {               \
        const int v = MemberValue(self);                       \
        if (v == -1 && PyErr_Occurred()) return nullptr;       \
        const int a = v < 0 ? -v : v;                          \
        (void)a;                                               \
        return Bool(expr);                                     \
    }

ZEQ_LT_FLAG(LtIsFree, a == kLtFree)
ZEQ_LT_FLAG(LtIsKPI, a == kLtKpi)
ZEQ_LT_FLAG(LtIsWarning, a == kLtWng || a == kLtWngUrgent)
ZEQ_LT_FLAG(LtIsUrgentWarning, v == kLtWngUrgent)
ZEQ_LT_FLAG(LtIsError, a >= kLtErr)
ZEQ_LT_FLAG(LtIsFatal, a >= kLtFtl)
ZEQ_LT_FLAG(LtIsNonError, a < kLtErr)
ZEQ_LT_FLAG(LtIsFwApiLogType, v < 0)
#undef ZEQ_LT_FLAG

PyObject* LtAbsValue(PyObject*, PyObject* self) {
    const int v = MemberValue(self);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(v < 0 ? -v : v);
}

// The member's name as it is: the log types carry no prefix to drop.
PyObject* LtCompactName(PyObject*, PyObject* self) { return PyObject_GetAttrString(self, "_name_"); }

PyMethodDef kLtGetters[] = {
    {"compactName", LtCompactName, METH_O, nullptr},
    {"_absValue", LtAbsValue, METH_O, nullptr},
    {"isFree", LtIsFree, METH_O, nullptr},
    {"isKPI", LtIsKPI, METH_O, nullptr},
    {"isWarning", LtIsWarning, METH_O, nullptr},
    {"isUrgentWarning", LtIsUrgentWarning, METH_O, nullptr},
    {"isError", LtIsError, METH_O, nullptr},
    {"isFatal", LtIsFatal, METH_O, nullptr},
    {"isNonError", LtIsNonError, METH_O, nullptr},
    {"isFwApiLogType", LtIsFwApiLogType, METH_O, nullptr},
};

// Name without the leading 'e' of the framework's member names.
PyObject* EnumCompactName(PyObject*, PyObject* self) {
    PyObject* name = PyObject_GetAttrString(self, "_name_");
    if (!name) return nullptr;
    PyObject* r = PyUnicode_Substring(name, 1, PY_SSIZE_T_MAX);
    Py_DECREF(name);
    return r;
}
PyMethodDef kEnumCompactName = {"compactName", EnumCompactName, METH_O, nullptr};

// --------------------------------------------------------------- _LogUtil

PyObject* GroupOf(PyObject* logType) {
    const int v = MemberValue(logType);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < -kLtOffset || v > kLtOffset) Py_RETURN_NONE;
    const int grp = kGroupByValue.v[v + kLtOffset];
    PyObject* m = grp ? refs->logTypeByValue[grp + kLtOffset] : nullptr;
    if (!m) Py_RETURN_NONE;
    return Py_NewRef(m);
}

PyObject* GetLogTypeGroup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("GetLogTypeGroup", {"logType_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (!IsLogType(a[0])) Py_RETURN_NONE;
    return GroupOf(a[0]);
}

PyObject* GetEnabledLogTypeGroup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("GetEnabledLogTypeGroup", {"logType_", "level_"}, 2, args, nargs, kwnames, a)) return nullptr;
    if (!IsLogType(a[0])) Py_RETURN_NONE;
    const int v = MemberValue(a[0]);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < -kLtOffset || v > kLtOffset || kGroupByValue.v[v + kLtOffset] == 0) Py_RETURN_NONE;
    const int grp = kGroupByValue.v[v + kLtOffset];
    // Free lines and urgent warnings pass every level.
    const int required = (v == kLtWngUrgent) ? 0 : RequiredLevel(grp);
    if (required != 0) {
        // A level that is not a log level counts as the narrowest one.
        int level = kLlFatal;
        if (IsLevel(a[1])) {
            level = MemberValue(a[1]);
            if (level == -1 && PyErr_Occurred()) return nullptr;
        }
        if (level < required) Py_RETURN_NONE;
    }
    return GroupOf(a[0]);
}

// Local time of day "HH:MM:SS.mmm".
PyObject* GetLogTimestamp(PyObject*, PyObject*) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", lt.tm_hour, lt.tm_min, lt.tm_sec,
                                static_cast<int>(ts.tv_nsec / 1000000));
    return PyUnicode_FromStringAndSize(buf, n);
}

// The formatted traceback of the exception being handled, or None.
PyObject* GetFormattedTraceback(PyObject*, PyObject*) {
    PyObject* exc = PyErr_GetHandledException();
    if (!exc || exc == Py_None) {
        Py_XDECREF(exc);
        Py_RETURN_NONE;
    }
    PyObject* format = zeqkit::LateAttr(refs->formatException, "traceback", "format_exception");
    PyObject* lines = format ? PyObject_CallOneArg(format, exc) : nullptr;
    Py_DECREF(exc);
    if (!lines) return nullptr;
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    if (!empty) {
        Py_DECREF(lines);
        return nullptr;
    }
    PyObject* r = PyUnicode_Join(empty, lines);
    Py_DECREF(empty);
    Py_DECREF(lines);
    return r;
}

// Raises what it is given when that is an exception; anything else (None, a
// log entry, a class) is ignored.
PyObject* RaiseException(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_RaiseException", {"xcp_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (!PyExceptionInstance_Check(a[0])) Py_RETURN_NONE;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(a[0])), a[0]);
    return nullptr;
}

PyObject* GetCurThread(PyObject*, PyObject*) { return PyObject_CallNoArgs(refs->currentThread); }

PyMethodDef kGetLogTypeGroup = {"GetLogTypeGroup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(GetLogTypeGroup)),
                                METH_FASTCALL | METH_KEYWORDS, "The log-type group of a log type, or None."};
PyMethodDef kGetEnabledLogTypeGroup = {
    "GetEnabledLogTypeGroup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(GetEnabledLogTypeGroup)),
    METH_FASTCALL | METH_KEYWORDS, "The group of a log type when the level enables it, else None."};
PyMethodDef kGetLogTimestamp = {"GetLogTimestamp", GetLogTimestamp, METH_NOARGS,
                                "Time stamp of a log line: local time HH:MM:SS.mmm."};
PyMethodDef kGetFormattedTraceback = {"_GetFormattedTraceback", GetFormattedTraceback, METH_NOARGS,
                                      "Formatted traceback of the exception being handled, or None."};
PyMethodDef kRaiseException = {"_RaiseException", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(RaiseException)),
                               METH_FASTCALL | METH_KEYWORDS, "Raises the object when it is an exception."};
PyMethodDef kGetCurThread = {"_GetCurThread", GetCurThread, METH_NOARGS, "The current thread object."};

// ----------------------------------------------------------- _LogErrorCode

#define ZEQ_EC_PRED(fname, pyname, expr)                                                               \
    PyObject* fname(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {           \
        PyObject* a[1];                                                                                \
        if (!zeqkit::BindArgs(pyname, {"errCode_"}, 1, args, nargs, kwnames, a)) return nullptr;               \
        long long v = 0;                                                                               \
        int overflow = 0;                                                                              \
        const bool isInt = CodeAsInt(a[0], &v, &overflow);                                             \
        return Bool(expr);                                                                             \
    }

ZEQ_EC_PRED(IsAnonymousErrorCode, "_IsAnonymousErrorCode", isInt && !overflow && v == kAnonymousErrorCode)
ZEQ_EC_PRED(IsInvalidErrorCode, "_IsInvalidErrorCode", !isInt || (!overflow && v == kInvalidErrorCode))
ZEQ_EC_PRED(IsValidFwErrorCode, "_IsValidFwErrorCode", isInt && !overflow && v >= kFwCodeMin && v <= kFwCodeMax)
ZEQ_EC_PRED(IsValidApiErrorCode, "_IsValidApiErrorCode", isInt && (overflow > 0 || (!overflow && v >= 0)))
#undef ZEQ_EC_PRED

PyObject* GetAnonymousErrorCode(PyObject*, PyObject*) { return PyLong_FromLongLong(kAnonymousErrorCode); }
PyObject* GetInvalidErrorCode(PyObject*, PyObject*) { return PyLong_FromLongLong(kInvalidErrorCode); }

PyMethodDef kErrorCodeFns[] = {
    {"_IsAnonymousErrorCode", ZEQ_FASTCALL(IsAnonymousErrorCode), METH_FASTCALL | METH_KEYWORDS,
     "True exactly for the anonymous error code."},
    {"_IsInvalidErrorCode", ZEQ_FASTCALL(IsInvalidErrorCode), METH_FASTCALL | METH_KEYWORDS,
     "True for the invalid error code and for anything that is no integer."},
    {"_IsValidFwErrorCode", ZEQ_FASTCALL(IsValidFwErrorCode), METH_FASTCALL | METH_KEYWORDS,
     "True for the signed value of a framework error code."},
    {"_IsValidApiErrorCode", ZEQ_FASTCALL(IsValidApiErrorCode), METH_FASTCALL | METH_KEYWORDS,
     "True for an error code of task-level logging: an integer of at least 0."},
    {"_GetAnonymousErrorCode", GetAnonymousErrorCode, METH_NOARGS, "The anonymous error code."},
    {"_GetInvalidErrorCode", GetInvalidErrorCode, METH_NOARGS, "The error code that no entry accepts."},
};

// ----------------------------------------------------------- _LogUniqueID

PyObject* GetNextUniqueID(PyObject*, PyObject*) {
    return PyLong_FromLongLong(g_uniqueID.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The ids stay unique for the life of the process: live entries, clones and
// error bins are told apart by their ids, so an injection never restarts the
// counter.
PyObject* UniqueIDDepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_DepInjection", {"dinjCmd_"}, 1, args, nargs, kwnames, a)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kGetNextUniqueID = {"_GetNextUniqueID", GetNextUniqueID, METH_NOARGS,
                                "The next unique id of a log line, entry or exception."};
PyMethodDef kUniqueIDDepInjection = {"_DepInjection", ZEQ_FASTCALL(UniqueIDDepInjection),
                                     METH_FASTCALL | METH_KEYWORDS, "Injection entry of the unique-id counter."};

// -------------------------------------------------------------- _LogConfig

PyObject* LevelMember(int value) {
    const int i = value / 10;
    PyObject* m = (value % 10 == 0 && i >= 0 && i < kLlSlots) ? refs->levelByValue[i] : nullptr;
    return Py_NewRef(m ? m : Py_None);
}

std::uint32_t Cfg() { return g_config.load(std::memory_order_acquire); }

void StoreVseMode(bool on) {
    std::uint32_t c = g_config.load(std::memory_order_relaxed);
    std::uint32_t n;
    do {
        n = on ? (c | kCfgVse) : (c & ~kCfgVse);
    } while (!g_config.compare_exchange_weak(c, n, std::memory_order_acq_rel, std::memory_order_relaxed));
}

PyObject* CfgIsReleaseMode(PyObject*, PyObject*) { return Bool(Cfg() & kCfgRel); }
PyObject* CfgIsVseMode(PyObject*, PyObject*) { return Bool(Cfg() & kCfgVse); }
PyObject* CfgLogLevel(PyObject*, PyObject*) { return LevelMember(CfgFwLevel(Cfg())); }
PyObject* CfgUserLogLevel(PyObject*, PyObject*) { return LevelMember(CfgUserLevel(Cfg())); }
PyObject* CfgTrue(PyObject*, PyObject*) { Py_RETURN_TRUE; }
PyObject* CfgCleanUp(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kCfgGetters[] = {
    {"isReleaseModeEnabled", CfgIsReleaseMode, METH_O, nullptr},
    {"isVSystemExistEnabled", CfgIsVseMode, METH_O, nullptr},
    {"logLevel", CfgLogLevel, METH_O, nullptr},
    {"userLogLevel", CfgUserLogLevel, METH_O, nullptr},
    {"isDieModeEnabled", CfgTrue, METH_O, nullptr},
    {"isExceptionModeEnabled", CfgTrue, METH_O, nullptr},
};
PyMethodDef kCfgCleanUp = {"CleanUp", CfgCleanUp, METH_NOARGS, "Nothing to release: the view holds no state."};

// _LogConfig(): the shared view of the current configuration.
// _LogConfig(bVSEMode_=b): also sets the VSystemExit mode.
PyObject* CfgNew(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_LogConfig", {"cls", "bVSEMode_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "_LogConfig() takes its one argument bVSEMode_ by keyword only");
        return nullptr;
    }
    if (a[1] && a[1] != Py_None) {
        const int b = PyObject_IsTrue(a[1]);
        if (b < 0) return nullptr;
        StoreVseMode(b != 0);
    }
    PyObject* cls = a[0];
    if (cls == reinterpret_cast<PyObject*>(refs->configCls) && refs->configView) return Py_NewRef(refs->configView);
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "_LogConfig.__new__(X): X is not a type object");
        return nullptr;
    }
    PyObject* empty = PyTuple_New(0);
    if (!empty) return nullptr;
    PyObject* r = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty, nullptr);
    Py_DECREF(empty);
    return r;
}
PyMethodDef kCfgNew = {"__new__", ZEQ_FASTCALL(CfgNew), METH_FASTCALL | METH_KEYWORDS, nullptr};

// ------------------------------------------------- interpreter objects

// Functions of the module's own kind: shared by every thread without a
// contended reference count (the per-line queries are called everywhere).
py::object CFunc(PyMethodDef* def) {
    PyObject* f = zeqkit::NewSharedFunction(refs->module, *def);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}
py::object Wrap(PyObject* (*wrap)(PyObject*), PyMethodDef* def) {
    py::object f = CFunc(def);
    PyObject* w = wrap(f.ptr());
    if (!w) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(w);
}
PyObject* NewProperty(PyObject* fget) { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget); }
py::object Property(PyMethodDef* def) { return Wrap(NewProperty, def); }
py::object Static(PyMethodDef* def) { return Wrap(PyStaticMethod_New, def); }

// ------------------------------------------------------------- definitions

void DefineLogType(py::module_& m) {
    ClassBuilder b(m, "_ELogType", py::make_tuple(StdAttr("enum", "IntEnum")));
    for (const LogTypeDef& d : kLogTypes) b.Attr(d.name, py::int_(d.value));
    for (PyMethodDef& def : kLtGetters) b.Attr(def.ml_name, Property(&def));
    py::object cls = b.Build({StdAttr("enum", "unique")});
    refs->logTypeCls = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    for (const LogTypeDef& d : kLogTypes)
        refs->logTypeByValue[d.value + kLtOffset] =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->logTypeCls))(d.value).release().ptr();
}

// A level word (text, surrounding white space and case ignored) or a level.
py::object DecodeLevel(py::handle level_) {
    if (IsLevel(level_.ptr())) return py::reinterpret_borrow<py::object>(level_);
    if (!py::isinstance<py::str>(level_)) return py::none();
    const std::string word = py::str(level_.attr("strip")().attr("lower")());
    for (const LevelDef& d : kLevels)
        if (word == d.word) return py::reinterpret_borrow<py::object>(refs->levelByValue[d.value / 10]);
    return py::none();
}

void DefineLogLevel(py::module_& m) {
    ClassBuilder b(m, "_ELogLevel", py::make_tuple(StdAttr("enum", "IntEnum")));
    for (const LevelDef& d : kLevels) b.Attr(d.name, py::int_(d.value));
    b.Attr("compactName", Property(&kEnumCompactName));
    b.Static("Decode", [](py::handle level_) { return DecodeLevel(level_); }, py::arg("level_"));
    // A level lets another one through when it is at least as wide.
    b.Method(
        "IsEnclosing",
        [](py::handle self, py::handle level_) {
            if (!IsLevel(level_.ptr())) return false;
            return MemberValue(self.ptr()) >= MemberValue(level_.ptr());
        },
        py::arg("self"), py::arg("level_"));
    py::object cls = b.Build({StdAttr("enum", "unique")});
    refs->levelCls = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    for (const LevelDef& d : kLevels)
        refs->levelByValue[d.value / 10] =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->levelCls))(d.value).release().ptr();
}

template <std::size_t N>
void DefineIntEnum(py::module_& m, const char* name, const std::pair<const char*, int> (&members)[N]) {
    ClassBuilder b(m, name, py::make_tuple(StdAttr("enum", "IntEnum")));
    for (const auto& [n, v] : members) b.Attr(n, py::int_(v));
    b.Attr("compactName", Property(&kEnumCompactName));
    b.Build({StdAttr("enum", "unique")});
}

void DefineLogErrorCode(py::module_& m) {
    ClassBuilder b(m, "_LogErrorCode", py::tuple());
    b.Slots({});
    for (PyMethodDef& def : kErrorCodeFns) b.Attr(def.ml_name, Static(&def));
    b.Build();
}

void DefineLogUniqueID(py::module_& m) {
    ClassBuilder b(m, "_LogUniqueID", py::tuple());
    b.Slots({});
    b.Attr("_GetNextUniqueID", Static(&kGetNextUniqueID));
    b.Attr("_DepInjection", Static(&kUniqueIDDepInjection));
    b.Build();
}

void DefineLogUtil(py::module_& m) {
    py::object curThread = CFunc(&kGetCurThread);
    m.attr("_GetCurThread") = curThread;
    ClassBuilder b(m, "_LogUtil", py::tuple());
    b.Slots({});
    b.Attr("GetLogTypeGroup", Static(&kGetLogTypeGroup));
    b.Attr("GetEnabledLogTypeGroup", Static(&kGetEnabledLogTypeGroup));
    b.Attr("GetLogTimestamp", Static(&kGetLogTimestamp));
    b.Attr("_GetFormattedTraceback", Static(&kGetFormattedTraceback));
    b.Attr("_RaiseException", Static(&kRaiseException));
    b.Attr("_GetCurThread", py::reinterpret_steal<py::object>(PyStaticMethod_New(curThread.ptr())));
    b.Build();
}

// Level keyword of the set-up call: a level or a level word; None keeps the
// current level.
int SetupLevel(py::handle level_, const char* what) {
    if (level_.is_none()) return 0;
    py::object l = DecodeLevel(level_);
    if (l.is_none())
        throw py::type_error(std::string(what) + " must be a log level (_ELogLevel), got: " +
                             std::string(py::repr(level_)));
    return MemberValue(l.ptr());
}

void DefineLogConfig(py::module_& m) {
    ClassBuilder b(m, "_LogConfig", py::tuple());
    b.Slots({});
    b.Attr("__new__", Static(&kCfgNew));
    for (PyMethodDef& def : kCfgGetters) b.Attr(def.ml_name, Property(&def));
    // The command-only call changes nothing; the set-up call stores every
    // keyword that is given, all at once.
    b.Static(
        "_DepInjection",
        [](py::handle, py::handle bRelMode_, py::handle eLogLevel_, py::handle eUserLogLevel_,
           py::handle bVSEMode_) {
            const int fw = SetupLevel(eLogLevel_, "eLogLevel_");
            const int user = SetupLevel(eUserLogLevel_, "eUserLogLevel_");
            const int rel = bRelMode_.is_none() ? -1 : static_cast<int>(py::bool_(py::reinterpret_borrow<py::object>(bRelMode_)));
            const int vse = bVSEMode_.is_none() ? -1 : static_cast<int>(py::bool_(py::reinterpret_borrow<py::object>(bVSEMode_)));
            std::uint32_t c = g_config.load(std::memory_order_relaxed);
            std::uint32_t n;
            do {
                n = MakeCfg(rel < 0 ? (c & kCfgRel) != 0 : rel != 0, vse < 0 ? (c & kCfgVse) != 0 : vse != 0,
                            fw ? fw : CfgFwLevel(c), user ? user : CfgUserLevel(c));
            } while (!g_config.compare_exchange_weak(c, n, std::memory_order_acq_rel, std::memory_order_relaxed));
        },
        py::arg("dinjCmd_"), py::arg("bRelMode_") = py::none(), py::arg("eLogLevel_") = py::none(),
        py::arg("eUserLogLevel_") = py::none(), py::arg("bVSEMode_") = py::none());
    py::object cls = b.Build();
    zeqkit::AddMethod(cls.ptr(), &kCfgCleanUp);
    refs->configCls = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* empty = PyTuple_New(0);
    if (!empty) throw py::error_already_set();
    refs->configView = PyBaseObject_Type.tp_new(refs->configCls, empty, nullptr);
    Py_DECREF(empty);
    if (!refs->configView) throw py::error_already_set();
    cls.release();
}

// ------------------------------------------------------------ native table

PyObject* ApiTimestamp() { return GetLogTimestamp(nullptr, nullptr); }
PyObject* ApiNextUniqueID() { return GetNextUniqueID(nullptr, nullptr); }


void PublishApi(py::module_& m) {
    refs->api.version = zeqkit::capi::kLogConstsApiVersion;
    refs->api.config = &g_config;
    refs->api.logTypeCls = refs->logTypeCls;
    refs->api.logTypeByValue = refs->logTypeByValue;
    refs->api.Timestamp = ApiTimestamp;
    refs->api.NextUniqueID = ApiNextUniqueID;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kLogConstsApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(logconsts, m) {
    refs.Create();
    m.doc() = "Log types and levels, error impacts, log error codes, unique ids and the logging configuration.";
    refs->module = m.ptr();
    refs->modName = py::str(m.attr("__name__")).release().ptr();
    refs->currentThread = StdAttr("threading", "current_thread").release().ptr();
    DefineLogType(m);
    DefineLogLevel(m);
    DefineIntEnum(m, "_EErrorImpact", kErrorImpacts);
    DefineIntEnum(m, "_ELogPortOperationOption", kOpOptions);
    DefineLogErrorCode(m);
    DefineLogUniqueID(m);
    DefineLogUtil(m);
    DefineLogConfig(m);
    PublishApi(m);
}
