// The logging interface of the framework: every operation reads the
// log-manager slot once and hands its request to the installed log manager
// (_AddLog with a log type and the message data), or, while no log manager is
// installed, to the operation of the same name of the direct path (vlogport).
//
// Per-line path: the log operations are plain C functions of the module's
// own table (shared by threads without a contended reference count). The
// slot is one class-attribute read with an interned name; the direct path is
// reached through vlogport's native table with the caller's arguments as
// they are; a request to the log manager is one method call with the log-type
// member and keyword names resolved at load. Nothing is looked up by a name
// built per call.
//
// The real log manager (_LogAdmin of module logadmin, exactly that class with
// its built _AddLog) is served natively: a line that the logging
// configuration word filters out (and that would not switch the VSystemExit
// raising off) is decided here, before the slot's object is touched, by the
// rule the manager's own level filter applies; any other line goes to the
// manager's request entry through its table (capi/logadmin.hpp, found through
// the manager's type). Whether the slot holds such a manager is remembered
// together with the version tags of the slot's class and of the manager's
// class: any assignment to either class (a new slot value, a replaced
// _AddLog) changes a tag, and the next call checks again. So a filtered line
// reads three atomics and writes nothing shared. Any other log manager (a
// subclass, a test double) is called through its _AddLog as before.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/logadmin.hpp>
#include <zeqkit/capi/logconsts.hpp>
#include <zeqkit/capi/vlogport.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/capi/logrd.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace py = pybind11;
using zeqkit::Ref;
using zeqkit::Truth;
namespace capi = zeqkit::capi;
namespace lt = zeqkit::capi::lt;

namespace {

// Keyword sets of the requests to the log manager.
enum KwSet : int { kKwMsg, kKwMsgEc, kKwMsgOpt, kKwMsgEcOpt, kKwSysXcp, kKwXSysXcp, kKwUnhandled, kKwCount };

struct Refs {
    PyObject* self = nullptr;  // this module
    PyObject* absLogAdmin = nullptr;
    PyObject* logUtil = nullptr;
    PyObject* eFwErrorCode = nullptr;
    PyObject* coreTDbEngineIds = nullptr;  // _ECoreTextID
    const capi::VLogPortApi* direct = nullptr;
    const capi::LogConstsApi* consts = nullptr;
    zeqkit::HotTexts<1> texts;  // the name of the method that tells a framework exception
    PyObject* kw[kKwCount] = {};
    // Options of a request, resolved members of _ELogPortOperationOption.
    PyObject *optStrict, *optPrintXcpOnly, *optSetErrorOnly, *optCreateLogOnly, *optCreateLogOnlyByAbortCmd;
    PyObject* charLF = nullptr;       // _CommonDefines._CHAR_SIGN_LF
    PyObject* defaultXcpText = nullptr;
    PyObject* vfe00436 = nullptr;
    // Interned names.
    PyObject *sSgltn, *sAddLog, *sRaiseException, *sGetFormattedTraceback, *sIsReleaseModeEnabled;
    PyObject *sGetCurrentXTaskError, *sGetCurrentXTaskErrorEntry, *sClearCurrentXTaskError, *sPrintSummary;
    PyObject *sIsZeqBaseXcp, *kwForce, *kwBAC, *kwBECSM, *sAdminApi;
    PyObject* vlogport = nullptr;  // the direct path's module
    // The real log manager's table, once a manager's type offered it, and
    // the last type found without one (not looked at again).
    std::atomic<const capi::LogAdminApi*> adminApi{nullptr};
    std::atomic<PyTypeObject*> noAdminApi{nullptr};
    // The version tags (slot class << 32 | manager class) under which the
    // slot was found to hold an exact _LogAdmin with its built _AddLog; 0
    // while not known.
    std::atomic<std::uint64_t> realAt{0};
};
zeqkit::ModuleState<Refs> refs;

// The installed log manager (a new reference; None when none is installed),
// or null with an error set.
PyObject* Manager() { return PyObject_GetAttr(refs->absLogAdmin, refs->sSgltn); }

PyObject* LT(int v) { return capi::LogTypeMember(refs->consts, v); }

// ----------------------------------------------------- the real log manager

std::uint32_t VersionTag(PyTypeObject* t) { return __atomic_load_n(&t->tp_version_tag, __ATOMIC_ACQUIRE); }
PyTypeObject* SlotClass() { return reinterpret_cast<PyTypeObject*>(refs->absLogAdmin); }

// The log manager's table when mgr is exactly a _LogAdmin, else null.
const capi::LogAdminApi* AdminApi(PyObject* mgr) {
    PyTypeObject* t = Py_TYPE(mgr);
    const capi::LogAdminApi* api = refs->adminApi.load(std::memory_order_acquire);
    if (api) return api->adminType == t ? api : nullptr;
    if (refs->noAdminApi.load(std::memory_order_acquire) == t) return nullptr;
    PyObject* cap = nullptr;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(t), refs->sAdminApi, &cap) < 0) PyErr_Clear();
    if (cap) {
        api = static_cast<const capi::LogAdminApi*>(PyCapsule_GetPointer(cap, capi::kLogAdminApiName));
        Py_DECREF(cap);
        if (!api) PyErr_Clear();
        if (api && api->version != capi::kLogAdminApiVersion) api = nullptr;
    }
    if (!api) {
        refs->noAdminApi.store(t, std::memory_order_release);
        return nullptr;
    }
    refs->adminApi.store(api, std::memory_order_release);
    return api->adminType == t ? api : nullptr;
}

std::uint64_t TagsNow(const capi::LogAdminApi* api) {
    return (static_cast<std::uint64_t>(VersionTag(SlotClass())) << 32) | VersionTag(api->adminType);
}

// Whether the slot holds an exact _LogAdmin with its built _AddLog, as far
// as the remembered tags tell (false: not known).
bool RealManagerKnown() {
    const std::uint64_t at = refs->realAt.load(std::memory_order_acquire);
    if (!at) return false;
    return TagsNow(refs->adminApi.load(std::memory_order_acquire)) == at;
}

// Whether the manager's class (the slot was just found to hold an exact
// _LogAdmin) still has its built _AddLog. The look-up goes through the type
// cache, which gives the class a version tag; the tags are remembered when
// both classes kept theirs across the check. -1 on an error.
int RealManagerCheck(const capi::LogAdminApi* api) {
    const std::uint64_t before = TagsNow(api);
    PyObject* entry = _PyType_LookupRef(api->adminType, refs->sAddLog);
    const bool built = entry == api->addLogEntry;
    Py_XDECREF(entry);
    const std::uint64_t after = TagsNow(api);
    if (built && before == after && (before >> 32) != 0 && (before & 0xFFFFFFFFu) != 0)
        refs->realAt.store(before, std::memory_order_release);
    return built ? 1 : 0;
}

// A line that the real log manager would drop at its level filter without
// any effect: the configuration word's level rule filters its type (by
// value) out, and the VSystemExit raising is off. Reads no object.
bool PreFiltered(int logType) {
    if (!RealManagerKnown()) return false;
    const std::uint32_t c = refs->consts->config->load(std::memory_order_acquire);
    if (c & capi::kCfgVse) return false;
    const int level = logType < 0 ? capi::CfgUserLevel(c) : capi::CfgFwLevel(c);
    if (level < zeqkit::capi::ll::kFatal || level > zeqkit::capi::ll::kTrace) return false;  // the manager decides
    return !capi::IsLogLevelEnabled(c, logType);
}

// mgr._AddLog(logType, **{names of kw: values}); a new reference or null.
// The real log manager's entry is called natively.
PyObject* AddLog(PyObject* mgr, int logType, KwSet kw, std::initializer_list<PyObject*> values) {
    PyObject* args[10];
    args[0] = mgr;
    args[1] = LT(logType);
    std::size_t n = 2;
    for (PyObject* v : values) args[n++] = v ? v : Py_None;
    if (const capi::LogAdminApi* api = AdminApi(mgr)) {
        int real = RealManagerKnown() ? 1 : RealManagerCheck(api);
        if (real < 0) return nullptr;
        if (real) return api->AddLog(refs->self, args, 2, refs->kw[kw]);
    }
    return PyObject_VectorcallMethod(refs->sAddLog, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->kw[kw]);
}

// The direct operation with positional arguments and, optionally, keyword
// arguments named by kwnames (the last values).
PyObject* Direct(capi::VLogOp op, std::initializer_list<PyObject*> values, PyObject* kwnames = nullptr) {
    PyObject* args[8];
    std::size_t n = 0;
    for (PyObject* v : values) args[n++] = v;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return refs->direct->op[op](refs->self, args, static_cast<Py_ssize_t>(n) - nkw, kwnames);
}

// Drops a call's result: None on success.
PyObject* NoneOr(PyObject* r) {
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

// LogUtil._RaiseException(res): what the manager answered for a fatal report.
PyObject* RaiseResult(PyObject* res) {
    if (!res) return nullptr;
    PyObject* r = PyObject_CallMethodOneArg(refs->logUtil, refs->sRaiseException, res);
    Py_DECREF(res);
    return NoneOr(r);
}

PyObject* StrictOption(PyObject* bECSM) {
    if (!bECSM) return Py_None;
    const int b = PyObject_IsTrue(bECSM);
    if (b < 0) return nullptr;
    return b ? refs->optStrict : Py_None;
}

// --------------------------------------------------- the per-line operations

// The plain message operations (msg_): the direct operation of the same name
// gets the caller's arguments as they are.
struct MsgOpDef {
    const char* name;
    int logType;
    capi::VLogOp direct;
};
constexpr MsgOpDef kMsgOps[] = {
    {"_LogFree", lt::kFree, capi::kVLogFree},     {"_XLogTrace", -lt::kTrc, capi::kVXLogTrace},
    {"_XLogDebug", -lt::kDbg, capi::kVXLogDebug}, {"_LogInfo", lt::kInf, capi::kVLogInfo},
    {"_LogWarning", lt::kWng, capi::kVLogWarning},
};
template <int I>
PyObject* OpMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs(kMsgOps[I].name, {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    if (PreFiltered(kMsgOps[I].logType)) Py_RETURN_NONE;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None) {
        // A warning once the framework has stopped (its log manager gone
        // with it) is printed forced: release mode would hold it back
        // unseen. Before a start it goes the direct way as it is.
        if constexpr (kMsgOps[I].direct == capi::kVLogWarning) {
            const int stopped = refs->direct->FrameworkStopped();
            if (stopped < 0) return nullptr;
            if (stopped) return Direct(capi::kVLogWarning, {a[0], Py_True}, refs->kwForce);
        }
        return refs->direct->op[kMsgOps[I].direct](refs->self, a, 1, nullptr);
    }
    return NoneOr(AddLog(mgr.get(), kMsgOps[I].logType, kKwMsg, {a[0]}));
}

// _XLogInfo, _XLogWarning (msg_, bAC_=False): to the manager as the task-level
// type, or as the framework type at a silent framework log level unless bAC_
// asks for the task type.
template <int X>
PyObject* OpTaskMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs(X == -lt::kInf ? "_XLogInfo" : "_XLogWarning", {"msg_", "bAC_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    PyObject* bAC = a[1] ? a[1] : Py_False;
    const int ac = PyObject_IsTrue(bAC);
    if (ac < 0) return nullptr;
    const int type = ac || !refs->direct->IsSilentFwLogLevel() ? X : -X;
    if (PreFiltered(type)) Py_RETURN_NONE;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None)
        return Direct(X == -lt::kInf ? capi::kVXLogInfo : capi::kVXLogWarning, {a[0], bAC}, refs->kwBAC);
    return NoneOr(AddLog(mgr.get(), type, kKwMsg, {a[0]}));
}

// _LogKPI, _LogUrgentWarning (msg_): always the direct path, forced.
template <capi::VLogOp Op>
PyObject* OpForced(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs(Op == capi::kVLogKPI ? "_LogKPI" : "_LogUrgentWarning", {"msg_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    return Direct(Op, {a[0], Py_True}, refs->kwForce);
}

// The error and fatal operations (errCode_, msg_=None).
struct EcOpDef {
    const char* name;
    int logType;
    capi::VLogOp direct;
    bool fatal;  // the manager's answer goes to _RaiseException
};
constexpr EcOpDef kEcOps[] = {
    {"_LogErrorEC", lt::kErr, capi::kVLogErrorEC, false},
    {"_LogNotSupportedEC", lt::kErrNsy, capi::kVLogNotSupportedEC, false},
    {"_XLogNotSupportedEC", -lt::kErrNsy, capi::kVXLogNotSupportedEC, false},
    {"_LogFatalEC", lt::kFtl, capi::kVLogFatalEC, true},
    {"_LogBadUseEC", lt::kFtlBu, capi::kVLogBadUseEC, true},
    {"_LogImplErrorEC", lt::kFtlIe, capi::kVLogImplErrorEC, true},
    {"_LogNotImplementedEC", lt::kFtlNiy, capi::kVLogNotImplementedEC, true},
    {"_LogSysErrorEC", lt::kFtlSoe, capi::kVLogSysErrorEC, true},
};
template <int I>
PyObject* OpEc(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const EcOpDef& d = kEcOps[I];
    PyObject* a[2];
    if (!zeqkit::BindArgs(d.name, {"errCode_", "msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* msg = a[1] ? a[1] : Py_None;
    if (PreFiltered(d.logType)) Py_RETURN_NONE;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None) {
        // No log manager (none yet, or gone with the framework's stop): in
        // release mode the direct path holds back an error line once the
        // coordinated shutdown has stopped; a non-fatal error with its text
        // (a request refused after the stop) is printed forced instead, so
        // that it is never dropped unseen.
        const bool release = (refs->consts->config->load(std::memory_order_acquire) & capi::kCfgRel) != 0;
        if (d.fatal || msg == Py_None || !release) return Direct(d.direct, {a[0], msg});
        return Direct(capi::kVPrint, {LT(d.logType), msg, a[0], Py_True});
    }
    PyObject* res = AddLog(mgr.get(), d.logType, kKwMsgEc, {msg, a[0]});
    return d.fatal ? RaiseResult(res) : NoneOr(res);
}

// _XLogErrorEC, _XLogFatalEC (errCode_, msg_=None, bECSM_=False)
template <int V>
PyObject* OpTaskEc(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    constexpr bool fatal = V == -lt::kFtl;
    PyObject* a[3];
    if (!zeqkit::BindArgs(fatal ? "_XLogFatalEC" : "_XLogErrorEC", {"errCode_", "msg_", "bECSM_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    PyObject* msg = a[1] ? a[1] : Py_None;
    PyObject* bECSM = a[2] ? a[2] : Py_False;
    if (PreFiltered(V)) Py_RETURN_NONE;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None) {
        // No log manager records it: a fatal line of the application's own
        // is printed and handed to the lifecycle as the run's failure.
        if constexpr (fatal) return refs->direct->XLogOwnFatalEC(a[0], msg, bECSM);
        return Direct(capi::kVXLogErrorEC, {a[0], msg, bECSM}, refs->kwBECSM);
    }
    PyObject* opt = StrictOption(bECSM);
    if (!opt) return nullptr;
    PyObject* res = AddLog(mgr.get(), V, kKwMsgEcOpt, {msg, a[0], opt});
    return fatal ? RaiseResult(res) : NoneOr(res);
}

PyObject* OpLogOEC(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_LogOEC", {"bFatal_", "errCode_"}, 2, args, nargsf, kwnames, a)) return nullptr;
    return refs->direct->op[capi::kVLogOEC](refs->self, a, 2, nullptr);
}

PyObject* OpLogNewline(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (!zeqkit::BindArgs("_LogNewline", {}, 0, args, nargsf, kwnames, nullptr)) return nullptr;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None) return Direct(capi::kVLogNewline, {});
    return NoneOr(AddLog(mgr.get(), lt::kFree, kKwMsg, {refs->charLF}));
}

PyObject* OpIsReleaseModeEnabled(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (!zeqkit::BindArgs("_IsReleaseModeEnabled", {}, 0, args, nargsf, kwnames, nullptr)) return nullptr;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None) return Direct(capi::kVIsReleaseModeEnabled, {});
    return PyObject_GetAttr(mgr.get(), refs->sIsReleaseModeEnabled);
}

PyObject* OpPrintException(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_PrintException", {"anyXcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref mgr(Manager());
    if (!mgr) return nullptr;
    if (mgr.get() == Py_None) return Direct(capi::kVPrintException, {a[0]});
    return NoneOr(AddLog(mgr.get(), lt::kFtl, kKwMsgOpt, {a[0], refs->optPrintXcpOnly}));
}

constexpr int kFastFlags = METH_FASTCALL | METH_KEYWORDS;
#define ZEQ_OP(name, fn) {name, ZEQ_FASTCALL(fn), kFastFlags, nullptr}

PyMethodDef kOps[] = {
    ZEQ_OP("_IsReleaseModeEnabled", OpIsReleaseModeEnabled),
    ZEQ_OP("_PrintException", OpPrintException),
    ZEQ_OP("_LogOEC", OpLogOEC),
    ZEQ_OP("_LogNewline", OpLogNewline),
    ZEQ_OP("_LogFree", OpMsg<0>),
    ZEQ_OP("_XLogTrace", OpMsg<1>),
    ZEQ_OP("_XLogDebug", OpMsg<2>),
    ZEQ_OP("_LogInfo", OpMsg<3>),
    ZEQ_OP("_XLogInfo", OpTaskMsg<-lt::kInf>),
    ZEQ_OP("_LogKPI", OpForced<capi::kVLogKPI>),
    ZEQ_OP("_LogUrgentWarning", OpForced<capi::kVLogUrgentWarning>),
    ZEQ_OP("_LogWarning", OpMsg<4>),
    ZEQ_OP("_XLogWarning", OpTaskMsg<-lt::kWng>),
    ZEQ_OP("_LogErrorEC", OpEc<0>),
    ZEQ_OP("_XLogErrorEC", OpTaskEc<-lt::kErr>),
    ZEQ_OP("_LogNotSupportedEC", OpEc<1>),
    ZEQ_OP("_XLogNotSupportedEC", OpEc<2>),
    ZEQ_OP("_LogFatalEC", OpEc<3>),
    ZEQ_OP("_XLogFatalEC", OpTaskEc<-lt::kFtl>),
    ZEQ_OP("_LogBadUseEC", OpEc<4>),
    ZEQ_OP("_LogImplErrorEC", OpEc<5>),
    ZEQ_OP("_LogNotImplementedEC", OpEc<6>),
    ZEQ_OP("_LogSysErrorEC", OpEc<7>),
    {nullptr, nullptr, 0, nullptr},
};
#undef ZEQ_OP

// ----------------------------------------------- the rarer operations

py::object Steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object B(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object ManagerObj() { return Steal(Manager()); }

// Text of a caught system exception on the direct path.
py::object ComposeXcpText(py::object msg, py::object sysOpXcp, py::object tb) {
    if (sysOpXcp.is_none()) return msg;
    py::object text = py::str("sysOpXcp: {}").format(py::str(sysOpXcp));
    if (!msg.is_none()) text = msg.attr("__add__")(py::str("\n")).attr("__add__")(text);
    if (!tb.is_none()) text = text.attr("__add__")(py::str("\ntraceback: {}").format(py::str(tb)));
    return text;
}

py::object MsgOrDefault(py::object msg) { return msg.is_none() ? B(refs->defaultXcpText) : msg; }

void DirectObj(capi::VLogOp op, std::initializer_list<PyObject*> values, PyObject* kwnames = nullptr) {
    Steal(Direct(op, values, kwnames));
}

py::object AddLogObj(py::handle mgr, int logType, KwSet kw, std::initializer_list<PyObject*> values) {
    return Steal(AddLog(mgr.ptr(), logType, kw, values));
}

void DefineFunctions(py::module_& m) {
    if (zeqkit::AddSharedFunctions(m.ptr(), kOps) < 0) throw py::error_already_set();
    const auto none = py::none();
    zeqkit::Def(m, "_GetFormattedTraceback", []() {
        return Steal(PyObject_CallMethodNoArgs(refs->logUtil, refs->sGetFormattedTraceback));
    });
    zeqkit::Def(m, "_LogSysExceptionEC", [](py::object errCode_, py::object msg_, py::object sysOpXcp_, py::object xcpTraceback_) {
        py::object mgr = ManagerObj();
        if (mgr.is_none()) {
            DirectObj(capi::kVLogSysExceptionEC, {errCode_.ptr(), ComposeXcpText(msg_, sysOpXcp_, xcpTraceback_).ptr()});
            return;
        }
        AddLogObj(mgr, lt::kFtlSox, kKwSysXcp,
                  {MsgOrDefault(msg_).ptr(), errCode_.ptr(), sysOpXcp_.ptr(), xcpTraceback_.ptr()});
    }, py::arg("errCode_"), py::arg("msg_"), py::arg("sysOpXcp_"), py::arg("xcpTraceback_"));
    zeqkit::Def(m, "_XLogSysExceptionEC", [](py::object errCode_, py::object msg_, py::object sysOpXcp_, py::object bECSM_) {
        // The traceback of the exception being handled, taken first, in the calling thread.
        py::object tb = B(refs->self).attr("_GetFormattedTraceback")();
        py::object mgr = ManagerObj();
        if (mgr.is_none()) {
            DirectObj(capi::kVLogSysExceptionEC,
                      {errCode_.ptr(), ComposeXcpText(msg_, sysOpXcp_, tb).ptr(), bECSM_.ptr()}, refs->kwBECSM);
            return;
        }
        PyObject* opt = StrictOption(bECSM_.ptr());
        if (!opt) throw py::error_already_set();
        AddLogObj(mgr, -lt::kFtlSox, kKwXSysXcp,
                  {MsgOrDefault(msg_).ptr(), errCode_.ptr(), sysOpXcp_.ptr(), tb.ptr(), opt});
    }, py::arg("errCode_"), py::arg("msg_"), py::arg("sysOpXcp_"), py::arg("bECSM_") = false);
    zeqkit::Def(m, "_LogUnhandledZeqBaseXcpEC", [](py::object errCode_, py::object zeqBaseXcp_) {
        py::object mgr = ManagerObj();
        if (mgr.is_none()) {
            DirectObj(capi::kVPrintException, {zeqBaseXcp_.ptr(), Py_True}, refs->kwForce);
            return;
        }
        py::object attrName = refs->texts.Raw(0);
        bool isBase = false;
        if (py::isinstance<py::str>(attrName) && py::len(attrName) > 0) {
            py::object found = py::getattr(zeqBaseXcp_, attrName, py::none());
            isBase = !found.is_none() && Truth(Steal(PyObject_GetAttr(zeqBaseXcp_.ptr(), refs->sIsZeqBaseXcp)));
        }
        if (isBase) {
            AddLogObj(mgr, lt::kFtlSox, kKwUnhandled,
                      {Py_None, errCode_.ptr(), Py_None, Py_None, zeqBaseXcp_.ptr()});
            return;
        }
        DirectObj(capi::kVPrintException, {zeqBaseXcp_.ptr(), Py_True}, refs->kwForce);
        DirectObj(capi::kVLogOEC, {Py_True, refs->vfe00436});
    }, py::arg("errCode_"), py::arg("zeqBaseXcp_"));
    zeqkit::Def(m, "_CreateLogFatalEC", [](py::object bFW_, py::object errCode_, py::object msg_,
                                  py::object bDueToXCmdAbort_) -> py::object {
        py::object mgr = ManagerObj();
        if (mgr.is_none()) {
            DirectObj(capi::kVLogImplErrorEC, {errCode_.ptr(), msg_.ptr()});
            return py::none();
        }
        PyObject* opt = Truth(bDueToXCmdAbort_) ? refs->optCreateLogOnlyByAbortCmd : refs->optCreateLogOnly;
        return AddLogObj(mgr, Truth(bFW_) ? lt::kFtl : -lt::kFtl, kKwMsgEcOpt, {msg_.ptr(), errCode_.ptr(), opt});
    }, py::arg("bFW_"), py::arg("errCode_"), py::arg("msg_") = none, py::arg("bDueToXCmdAbort_") = false);
    zeqkit::Def(m, "_CreateLogImplErrorEC", [](py::object errCode_, py::object msg_) -> py::object {
        py::object mgr = ManagerObj();
        if (mgr.is_none()) {
            DirectObj(capi::kVLogImplErrorEC, {errCode_.ptr(), msg_.ptr()});
            return py::none();
        }
        return AddLogObj(mgr, lt::kFtlIe, kKwMsgEcOpt, {msg_.ptr(), errCode_.ptr(), refs->optCreateLogOnly});
    }, py::arg("errCode_"), py::arg("msg_") = none);

    // ------------------------------------------------- task-error accessors
    zeqkit::Def(m, "_GetCurrentXTaskError", []() -> py::object {
        py::object mgr = ManagerObj();
        return mgr.is_none() ? py::object(py::none()) : Steal(PyObject_CallMethodNoArgs(mgr.ptr(), refs->sGetCurrentXTaskError));
    });
    zeqkit::Def(m, "_GetCurrentXTaskErrorEntry", [](py::object xuErrUniqueID_) -> py::object {
        py::object mgr = ManagerObj();
        return mgr.is_none() ? py::object(py::none())
                             : Steal(PyObject_CallMethodOneArg(mgr.ptr(), refs->sGetCurrentXTaskErrorEntry,
                                                               xuErrUniqueID_.ptr()));
    }, py::arg("xuErrUniqueID_"));
    zeqkit::Def(m, "_ClearCurrentXTaskError", []() -> py::object {
        py::object mgr = ManagerObj();
        return mgr.is_none() ? py::object(py::bool_(false))
                             : Steal(PyObject_CallMethodNoArgs(mgr.ptr(), refs->sClearCurrentXTaskError));
    });
    auto setOnly = [&m, none](const char* name, int logType) {
        zeqkit::Def(m, name, [logType](py::object errCode_, py::object msg_) {
            py::object mgr = ManagerObj();
            if (mgr.is_none()) return;
            AddLogObj(mgr, logType, kKwMsgEcOpt, {msg_.ptr(), errCode_.ptr(), refs->optSetErrorOnly});
        }, py::arg("errCode_"), py::arg("msg_") = none);
    };
    setOnly("_SetXErrorEC", -lt::kErr);
    setOnly("_SetXFatalErrorEC", -lt::kFtl);
    zeqkit::Def(m, "_PrintSummary", []() {
        py::object mgr = ManagerObj();
        if (!mgr.is_none()) Steal(PyObject_CallMethodNoArgs(mgr.ptr(), refs->sPrintSummary));
    });
}

PyObject* Names(std::initializer_list<const char*> names) {
    py::tuple t(names.size());
    std::size_t i = 0;
    for (const char* n : names) t[i++] = py::reinterpret_steal<py::object>(zeqkit::Intern(n));
    return t.release().ptr();
}

void Resolve(py::module_& m) {
    using zeqkit::Intern;
    using zeqkit::Keep;
    refs->self = m.ptr();
    refs->direct = capi::ImportVLogPortApi();
    if (!refs->direct) throw py::error_already_set();
    refs->consts = capi::ImportLogConstsApi();
    if (!refs->consts) throw py::error_already_set();
    refs->texts.Load({"ePreDefinedMethod_IsZeqBaseException"});
    constexpr const char* kConsts = "_rfw.fwssys.fwcore.logging.logconsts";
    zeqkit::ImportFrom(m, kConsts, "_ELogType");
    py::object options = zeqkit::ImportFrom(m, kConsts, "_ELogPortOperationOption");
    refs->logUtil = Keep(zeqkit::ImportFrom(m, kConsts, "_LogUtil"));
    refs->absLogAdmin = Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.alogadmin", "_AbsLogAdmin"));
    py::object defines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->vfe00436 = Keep(py::module_::import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode").attr("VFE_00436"));
    refs->optStrict = Keep(options.attr("eStrictEcMatch"));
    refs->optPrintXcpOnly = Keep(options.attr("ePrintXcpOnly"));
    refs->optSetErrorOnly = Keep(options.attr("eSetErrorOnly"));
    refs->optCreateLogOnly = Keep(options.attr("eCreateLogOnly"));
    refs->optCreateLogOnlyByAbortCmd = Keep(options.attr("eCreateLogOnlyByAbortCmd"));
    refs->charLF = Keep(defines.attr("_CHAR_SIGN_LF"));
    refs->defaultXcpText = Intern("Caught system exception");
    refs->kw[kKwMsg] = Names({"msg_"});
    refs->kw[kKwMsgEc] = Names({"msg_", "errCode_"});
    refs->kw[kKwMsgOpt] = Names({"msg_", "logportOpOption_"});
    refs->kw[kKwMsgEcOpt] = Names({"msg_", "errCode_", "logportOpOption_"});
    refs->kw[kKwSysXcp] = Names({"msg_", "errCode_", "sysOpXcp_", "xcpTraceback_"});
    refs->kw[kKwXSysXcp] = Names({"msg_", "errCode_", "sysOpXcp_", "xcpTraceback_", "logportOpOption_"});
    refs->kw[kKwUnhandled] = Names({"msg_", "errCode_", "sysOpXcp_", "xcpTraceback_", "unhZeqBaseXcp_"});
    refs->kwForce = Names({"bForce_"});
    refs->kwBAC = Names({"bAC_"});
    refs->kwBECSM = Names({"bECSM_"});
    refs->sSgltn = Intern("_sgltn");
    refs->sAddLog = Intern("_AddLog");
    refs->sRaiseException = Intern("_RaiseException");
    refs->sGetFormattedTraceback = Intern("_GetFormattedTraceback");
    refs->sIsReleaseModeEnabled = Intern("_isReleaseModeEnabled");
    refs->sGetCurrentXTaskError = Intern("_GetCurrentXTaskError");
    refs->sGetCurrentXTaskErrorEntry = Intern("_GetCurrentXTaskErrorEntry");
    refs->sClearCurrentXTaskError = Intern("_ClearCurrentXTaskError");
    refs->sPrintSummary = Intern("_PrintSummary");
    refs->sIsZeqBaseXcp = Intern("isZeqBaseXcp");
    refs->sAdminApi = Intern(capi::kLogAdminApiAttr);
    refs->vlogport = Keep(m.attr("vlogport"));
}

}  // namespace

ZEQKIT_MODULE(logport, m) {
    m.doc() = "The logging interface of the framework.";
    refs.Create();
    m.attr("vlogport") = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    Resolve(m);
    DefineFunctions(m);
}
