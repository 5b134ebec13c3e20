// Run-time configuration: the process-wide object that records the run-time
// policies and the log-redirection sinks the application chose before the
// start, the message of a refused configuration request, and whether the
// configuration is frozen. The start call freezes it; from then on it is
// only read.
//
// Module level: the policy flags _EFwRtePolicyID, the read interface
// _ICoreRteConfig, the sink record _RDSinkConfig, the file handler of the
// file sink _RDFileHandler and the configuration _CoreRteConfig.
//
// Native state. A configuration keeps what its readers ask in one 64-bit
// atomic word (policy mask, "mask present", "message stored", frozen; see
// capi/rteconfig.hpp), beside it the message text and the two sink records.
// Every query is one atomic load and a bit test: no lock, no interpreter
// call. A request works on a copy of the mask and commits it with one store
// of the word, so a query sees a request wholly or not at all. The requests,
// the string form and the freeze hold the configuration's request lock.
//
// Load order: vlogport loads the log-redirection courier, which loads this
// module; so at load this module imports only what does not import the
// logging modules. logport, basetools and tcpendpoint are imported at their
// first use.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/rteconfig.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <stdexcept>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
namespace rc = zeqkit::capi::rtecfg;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr const char* kStateTag = "zeqkitrte.corerteconfig.state";
constexpr const char* kLoopbackAddress = "127.0.0.1";

// The ERtePolicyID members a request handles, in the order an item is
// compared with them, and the like-named flags (after the default flag).
constexpr std::array<const char*, 9> kPublicIDs = {
    "eEnableAutoStop",        "eEnableForcedAutoStop",         "eEnableTerminalMode",
    "eDisableSubSystemMessaging", "eDisableSubSystemMultiProcessing", "eDisableExceptionTrackingOfChildProcesses",
    "eDisableLogRDConsoleSink", "eEnableLogRDFileSink",          "eEnableLogRDTcpSink"};
constexpr std::array<const char*, rc::kPolicyCount> kFlagNames = {
    "bfEnableAutoStopByDefault", "bfEnableAutoStop",       "bfEnableForcedAutoStop",
    "bfEnableTerminalMode",      "bfDisableSubSysXMsg",    "bfDisableSubSysXMP",
    "bfDisableSubSysXMPXcpTracking", "bfDisableLogRDConsoleSink", "bfEnableLogRDFileSink",
    "bfEnableLogRDTcpSink"};
constexpr std::uint32_t kDefaultAutoStop = 0x80000000u;

// Index of a public identifier in kPublicIDs, and its flag's policy index.
enum PublicID : int { kPAutoStop, kPForced, kPTerminal, kPMsg, kPMP, kPXcp, kPConsole, kPFile, kPTcp };
constexpr rc::Policy PolicyOf(int publicIndex) { return static_cast<rc::Policy>(publicIndex + 1); }

// The native state of one configuration.
struct RteState : zeqkit::NativeState {
    rc::Word word{0};
    // The request lock. Rank 2 (an object lock). Held by the configuration
    // requests (the whole request), the string form and the freeze; its
    // holder calls the interpreter (the logging package, the socket trial,
    // the text database, the reports of logport) and takes no lock of an
    // earlier rank. No query and no log-line path waits for it.
    zeqkit::ReentrantLock lock;
    zeqkit::AtomicRef message;      // the refused request's text; written under the lock
    zeqkit::AtomicRef fileSink;     // _RDSinkConfig records, each written once under the lock
    zeqkit::AtomicRef tcpSink;
    zeqkit::AtomicRef fileHandler;  // the file sink's handler, handed to the stale list at clean-up
};

struct Refs {
    zeqkit::StateSlot<RteState> slot;
    PyTypeObject* cfgType = nullptr;
    py::object cfgCls;             // _CoreRteConfig
    py::object flagCls;            // _EFwRtePolicyID
    py::object publicIDCls;        // ERtePolicyID
    py::object lineEndingCls;      // ELineEnding
    std::array<PyObject*, 9> publicIDs{};
    std::array<PyObject*, rc::kPolicyCount> flagMembers{};
    std::array<std::uint32_t, rc::kPolicyCount> flags{};
    py::object leNone, leLF, leCR;  // ELineEnding.NOLE, LF, CR
    py::object strEmpty, lf, cr, modeAppend, modeWrite, space;
    py::object absSlotsObject, interfaceCls, sinkCls;
    // The logging package and the file sink's handler class derived from it:
    // bound by the first file sink (or the first read of the module's
    // logging or _RDFileHandler), not while the module loads.
    std::atomic<PyObject*> logging{nullptr};
    std::atomic<PyObject*> handlerCls{nullptr};  // _RDFileHandler
    std::atomic<PyObject*> baseEmit{nullptr};    // logging.FileHandler.emit
    PyObject* module = nullptr;                  // this module
    PyObject* nMsg = nullptr;      // "msg"
    py::object codes;
    zeqkit::TextDb texts;
    std::atomic<PyObject*> logport{nullptr}, basetools{nullptr}, tcpendpoint{nullptr};
    zeqkit::capi::RteConfigApi api{};
};
zeqkit::ModuleState<Refs> refs;

// The creation lock: serialises the creation and registration of the
// singleton, so that concurrent first calls of _GetInstance agree on one
// configuration. Rank 1. Its holder constructs the configuration (which
// registers itself under the same lock, a re-entry) and publishes the
// class attribute; it takes no other lock of rank 1 and never waits for a
// request lock.
zeqkit::ReentrantLock g_createLock{zeqkit::LockRank::kCreation, "configuration creation lock"};
// The registered singleton and its state (null when none is registered);
// written under the creation lock, read without it.
std::atomic<PyObject*> g_current{nullptr};
std::atomic<RteState*> g_currentState{nullptr};
// Every configuration ever registered, kept for the life of the process
// (native readers hold borrowed pointers to "the current singleton").
// Written under the creation lock.
std::vector<PyObject*>* g_kept = nullptr;

// File-sink handlers left by cleaned-up configurations, detached and closed
// by the next accepted file sink. Leaf lock: vector operations only.
PyMutex g_staleLock{};
std::vector<PyObject*>* g_stale = nullptr;

// ------------------------------------------------------------ state

// The state of a configuration, borrowed (the caller holds the object); null
// for an object that is no configuration or was never constructed.
RteState* StateOf(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, refs->cfgType)) return nullptr;
    return refs->slot.Borrow(obj);
}
std::uint64_t WordOf(PyObject* obj) {
    RteState* st = StateOf(obj);
    return st ? st->word.load(std::memory_order_acquire) : 0;
}

// The request lock held for a scope.
class RequestHold {
public:
    explicit RequestHold(RteState& st) : m_g(st.lock) { Check(m_g); }
    // A take that failed (the lock is never closed, so only a broken lock)
    // never lets the caller's code run as if it held the lock.
    static void Check(const zeqkit::ReentrantGuard& g) {
        if (!g.held()) throw std::runtime_error("the configuration lock could not be taken");
    }

private:
    zeqkit::ReentrantGuard m_g;
};

py::object Logport() {
    PyObject* m = zeqkit::LateModule(refs->logport, "_rfw.fwssys.fwcore.logging.logport");
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
}
py::object LateClass(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* m = zeqkit::LateModule(slot, module);
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m).attr(name);
}

py::object Logging() {
    PyObject* m = zeqkit::LateModule(refs->logging, "logging");
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
}
// _RDFileHandler, built by its first read (MakeFileHandler below).
py::object HandlerClass() { return zeqkit::LateNameOf(refs->handlerCls, refs->module, "_RDFileHandler"); }

py::str Text(const char* id) { return refs->texts.Str(id); }
py::str StrOf(py::handle o) { return py::str(o); }

// ------------------------------------------------------------ singleton

// Registers self as the singleton when none is registered (publishing the
// class attribute), under the creation lock.
void Register(py::handle self, RteState* st) {
    zeqkit::ReentrantGuard g(g_createLock);
    RequestHold::Check(g);
    if (g_current.load(std::memory_order_acquire)) return;
    g_kept->push_back(Py_NewRef(self.ptr()));
    g_currentState.store(st, std::memory_order_release);
    g_current.store(self.ptr(), std::memory_order_release);
    refs->cfgCls.attr("_CoreRteConfig__sgltn") = self;
}

// Empties the registration, whichever configuration holds it.
void Withdraw() {
    zeqkit::ReentrantGuard g(g_createLock);
    RequestHold::Check(g);
    g_current.store(nullptr, std::memory_order_release);
    g_currentState.store(nullptr, std::memory_order_release);
    refs->cfgCls.attr("_CoreRteConfig__sgltn") = py::none();
}

// The singleton, created on demand: a new reference, null with an error set.
PyObject* CurrentOrCreate() {
    if (PyObject* cur = g_current.load(std::memory_order_acquire)) return Py_NewRef(cur);
    zeqkit::ReentrantGuard g(g_createLock);
    if (!g.held()) {
        PyErr_SetString(PyExc_RuntimeError, "the configuration creation lock could not be taken");
        return nullptr;
    }
    PyObject* cur = g_current.load(std::memory_order_acquire);
    if (!cur) {
        Ref made(PyObject_CallNoArgs(refs->cfgCls.ptr()));  // registers itself
        if (!made) return nullptr;
        cur = g_current.load(std::memory_order_acquire);
        if (!cur) {
            PyErr_SetString(PyExc_RuntimeError, "the run-time configuration did not register itself");
            return nullptr;
        }
    }
    return Py_NewRef(cur);  // kept in g_kept: alive although a clean-up may withdraw it meanwhile
}

// Freezes cfg under its request lock, unless it counts as frozen already.
void Freeze(PyObject* cfg) {
    RteState* st = StateOf(cfg);
    if (!st) return;
    RequestHold hold(*st);
    const std::uint64_t w = st->word.load(std::memory_order_acquire);
    if ((w & rc::kPresent) && !rc::IsFrozen(w)) st->word.store(w | rc::kFrozen, std::memory_order_release);
}

PyObject* GetInstance(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_GetInstance", {"bFreeze_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    int freeze = 0;
    if (a[0]) {
        freeze = PyObject_IsTrue(a[0]);
        if (freeze < 0) return nullptr;
    }
    PyObject* cur = CurrentOrCreate();
    if (!cur || !freeze) return cur;
    return zeqkit::Guard([&] {
        zeqkit::Ref kept(cur);
        Freeze(cur);
        return kept.release();
    });
}
PyMethodDef kGetInstanceDef = {"_GetInstance", ZEQ_FASTCALL(GetInstance), METH_FASTCALL | METH_KEYWORDS,
                               "_GetInstance(bFreeze_=False): the configuration singleton, created on demand, "
                               "frozen when bFreeze_ is true."};

py::object Instance() { return zeqkit::TextDb::Steal(CurrentOrCreate()); }

// ------------------------------------------------------------ queries

using zeqkit::Bool;
std::uint64_t Flag(rc::Policy p) { return refs->flags[p]; }

PyObject* QValid(PyObject* self, void*) { return Bool(rc::IsValid(WordOf(self))); }
PyObject* QFrozen(PyObject* self, void*) { return Bool(rc::IsFrozen(WordOf(self))); }
template <int P>
PyObject* QPolicy(PyObject* self, void*) {
    return Bool(rc::HasAny(WordOf(self), Flag(static_cast<rc::Policy>(P))));
}
PyObject* QAutoStop(PyObject* self, void*) {
    return Bool(rc::HasAny(WordOf(self), Flag(rc::kAutoStop) | Flag(rc::kAutoStopByDefault)));
}
PyObject* QActiveService(PyObject* self, void*) {
    return Bool(rc::HasAny(WordOf(self), Flag(rc::kLogRDFileSinkEnabled) | Flag(rc::kLogRDTcpSinkEnabled)));
}
PyObject* StoredOrNone(PyObject* self, zeqkit::AtomicRef RteState::*field) {
    RteState* st = StateOf(self);
    PyObject* o = st ? (st->*field).Load() : nullptr;
    return o ? o : Py_NewRef(Py_None);
}
PyObject* QFileSink(PyObject* self, void*) { return StoredOrNone(self, &RteState::fileSink); }
PyObject* QTcpSink(PyObject* self, void*) { return StoredOrNone(self, &RteState::tcpSink); }

// Interpreter-level views of the native fields (for tests and diagnostics);
// never read by a query.
PyObject* FMask(PyObject* self, void*) {
    const std::uint64_t w = WordOf(self);
    if (!(w & rc::kPresent)) Py_RETURN_NONE;
    Ref v(PyLong_FromUnsignedLongLong(w & rc::kMaskBits));
    return v ? PyObject_CallOneArg(refs->flagCls.ptr(), v.get()) : nullptr;
}
PyObject* FFrozenFlag(PyObject* self, void*) {
    const std::uint64_t w = WordOf(self);
    if (!(w & rc::kPresent)) Py_RETURN_NONE;
    return Bool((w & rc::kFrozen) != 0);
}
PyObject* FMessage(PyObject* self, void*) { return StoredOrNone(self, &RteState::message); }
PyObject* FLockHeld(PyObject* self, void*) {
    RteState* st = StateOf(self);
    return Bool(st && st->lock.IsLocked());
}

// Stores (or clears, for None) the message of a refused request; the caller
// holds the request lock.
void SetMessage(RteState& st, PyObject* text) {
    const bool set = text && text != Py_None;
    st.message.Store(set ? text : nullptr);
    const std::uint64_t w = st.word.load(std::memory_order_acquire);
    st.word.store(set ? (w | rc::kMessage) : (w & ~rc::kMessage), std::memory_order_release);
}
int SetMessageField(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "the message of the configuration cannot be deleted");
        return -1;
    }
    RteState* st = StateOf(self);
    if (!st) return 0;
    return zeqkit::GuardStatus([&] {
        RequestHold hold(*st);
        if (st->word.load(std::memory_order_acquire) & rc::kPresent) SetMessage(*st, value);
    });
}

PyGetSetDef kGetSet[] = {
    {"_isValid", QValid, nullptr, "Whether the configuration holds no refusal (and is not cleaned up).", nullptr},
    {"_isAutoStopEnabled", QAutoStop, nullptr, "Automatic stop, asked for or by default.", nullptr},
    {"_isForcedAutoStopEnabled", QPolicy<rc::kForcedAutoStop>, nullptr, "Forced automatic stop.", nullptr},
    {"_isTerminalModeEnabled", QPolicy<rc::kTerminalMode>, nullptr, "Terminal mode.", nullptr},
    {"_isSubSystemMessagingDisabled", QPolicy<rc::kSubSysMsgDisabled>, nullptr, "Messaging disabled.", nullptr},
    {"_isSubSystemMultiProcessingDisabled", QPolicy<rc::kSubSysMPDisabled>, nullptr, "Multiprocessing disabled.",
     nullptr},
    {"_isExceptionTrackingOfChildProcessesDisabled", QPolicy<rc::kSubSysMPXcpTrackingDisabled>, nullptr,
     "Exception tracking of child processes disabled.", nullptr},
    {"_isLogRDConsoleSinkDisabled", QPolicy<rc::kLogRDConsoleSinkDisabled>, nullptr, "Console sink disabled.",
     nullptr},
    {"_isLogRDFileSinkEnabled", QPolicy<rc::kLogRDFileSinkEnabled>, nullptr, "File sink enabled.", nullptr},
    {"_isLogRDTcpSinkEnabled", QPolicy<rc::kLogRDTcpSinkEnabled>, nullptr, "TCP sink enabled.", nullptr},
    {"_isFrozen", QFrozen, nullptr, "Whether the configuration is frozen (and holds no refusal).", nullptr},
    {"_isRteCfgFrozen", QFrozen, nullptr, "The value of _isFrozen.", nullptr},
    {"_isAutoStopEnabledByDefault", QPolicy<rc::kAutoStopByDefault>, nullptr, "Automatic stop by default.", nullptr},
    {"_isLogRDActiveServiceRequired", QActiveService, nullptr, "Whether a file or TCP sink is enabled.", nullptr},
    {"_rdTcpSinkConfig", QTcpSink, nullptr, "The record of the TCP sink, or None.", nullptr},
    {"_rdFileSinkConfig", QFileSink, nullptr, "The record of the file sink, or None.", nullptr},
    {"_CoreRteConfig__bm", FMask, nullptr, "The policy mask, or None once cleaned up.", nullptr},
    {"_CoreRteConfig__bF", FFrozenFlag, nullptr, "The frozen flag, or None once cleaned up.", nullptr},
    {"_CoreRteConfig__fc", QFileSink, nullptr, "The record of the file sink, or None.", nullptr},
    {"_CoreRteConfig__tc", QTcpSink, nullptr, "The record of the TCP sink, or None.", nullptr},
    {"_CoreRteConfig__m", FMessage, SetMessageField, "The message of a refused request, or None.", nullptr},
    {"_CoreRteConfig__lk", FLockHeld, nullptr, "Whether a thread holds the request lock.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ reports

void ReportError(py::handle code, py::handle text) { Logport().attr("_XLogErrorEC")(code, text); }
void ReportWarning(py::handle text) { Logport().attr("_XLogWarning")(text); }

// Refuses the request: stores the text and reports it with code (the caller
// holds the request lock).
void Refuse(RteState& st, const py::object& text, const char* code) {
    SetMessage(st, text.ptr());
    ReportError(refs->codes.attr(code), text);
}

// ------------------------------------------------------------ sinks

// Detaches and closes the file handlers that cleaned-up configurations left
// on the logger.
void DetachStaleHandlers(const py::object& logger) {
    std::vector<PyObject*> stale;
    PyMutex_Lock(&g_staleLock);
    stale.swap(*g_stale);
    PyMutex_Unlock(&g_staleLock);
    for (PyObject* h : stale) {
        py::object handler = py::reinterpret_steal<py::object>(h);
        logger.attr("removeHandler")(handler);
        handler.attr("close")();
    }
}

bool IsLoopback(const py::object& address) {
    const std::string text = py::str(address);
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Closes the log file once the framework has stopped: the handlers that
// cleaned-up configurations left leave the logger and are closed, the live
// one is closed and stays. A line logged later still reaches the file: the
// live handler goes on in append mode, so the logging package opens the file
// again for it (a closed handler in write mode would drop the line, and
// reopening in write mode would empty the file).
// Without a handler class there never was a file sink: nothing to close.
void CloseLogFile() {
    if (!refs->handlerCls.load(std::memory_order_acquire)) {
        PyObject* built = nullptr;
        const int r = PyDict_GetItemStringRef(PyModule_GetDict(refs->module), "_RDFileHandler", &built);
        Py_XDECREF(built);
        if (r < 0) throw py::error_already_set();
        if (r == 0) return;
    }
    const py::object handlerCls = HandlerClass();
    py::object logger = Logging().attr("getLogger")(Text("eLogMsg_CoreRteConfig_TID_012"));
    DetachStaleHandlers(logger);
    for (py::handle h : py::list(logger.attr("handlers"))) {
        if (!zeqkit::IsInstance(h, handlerCls)) continue;
        h.attr("mode") = refs->modeAppend;
        h.attr("close")();
    }
}

void ConfigureFileSink(RteState& st, const py::object& path_, const py::object& encoding, const py::object& append) {
    py::object mode = zeqkit::Truth(append) ? refs->modeAppend : refs->modeWrite;
    // An error while the path is resolved reaches the caller: nothing stored, nothing reported.
    py::object path = LateClass(refs->basetools, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools")
                          .attr("_GetLogFilePath")(py::arg("filePath_") = path_);
    try {
        const py::object logging = Logging();
        py::object info = logging.attr("INFO");
        py::object logger = logging.attr("getLogger")(Text("eLogMsg_CoreRteConfig_TID_012"));
        logger.attr("setLevel")(info);
        py::object formatter = logging.attr("Formatter")(Text("eLogMsg_CoreRteConfig_TID_013"));
        py::object handler = HandlerClass()(path, py::arg("mode_") = mode, py::arg("encoding_") = encoding);
        handler.attr("setLevel")(info);
        handler.attr("setFormatter")(formatter);
        DetachStaleHandlers(logger);
        logger.attr("addHandler")(handler);
        st.fileHandler.Store(handler.ptr());
        st.fileSink.Store(refs->sinkCls(true, py::arg("filePath_") = path, py::arg("fileMode_") = mode,
                                        py::arg("pyLogger_") = logger)
                              .ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object text = Text("eLogMsg_CoreRteConfig_TID_014").format(e.type().attr("__name__"), e.value());
        Refuse(st, text, "UE_00264");
    }
}

void ConfigureTcpSink(RteState& st, const py::object& ip_, const py::object& port, const py::object& lineEnding) {
    if (!zeqkit::IsInstance(lineEnding, refs->lineEndingCls)) {
        Refuse(st, Text("eLogMsg_CoreRteConfig_TID_016").format(StrOf(lineEnding), StrOf(ip_), StrOf(port)),
               "UE_00266");
        return;
    }
    // No address stands for the loopback address: the log stream is not
    // served to the network unless the application asks for it.
    py::object ip = ip_.is_none() ? py::object(py::str(kLoopbackAddress)) : ip_;
    py::object listener =
        LateClass(refs->tcpendpoint, "_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint", "_TCPListenerSocket");
    py::object xcp = listener.attr("_CheckListenerParams")(py::arg("ip_") = ip, py::arg("port_") = port,
                                                           py::arg("timeout_") = listener.attr("_DEFAULT_LISTENER_TIMEOUT"));
    if (!xcp.is_none()) {
        Refuse(st, Text("eLogMsg_CoreRteConfig_TID_015").format(py::type::of(xcp).attr("__name__"), ip, port, xcp),
               "UE_00265");
        return;
    }
    py::object ending;
    if (zeqkit::Eq(lineEnding, refs->leNone)) {
        ending = refs->strEmpty;
    } else if (zeqkit::Eq(lineEnding, refs->leLF)) {
        ending = refs->lf;
    } else if (zeqkit::Eq(lineEnding, refs->leCR)) {
        ending = refs->cr;
    } else {
        ending = refs->cr + refs->lf;
    }
    st.tcpSink.Store(
        refs->sinkCls(false, py::arg("ip_") = ip, py::arg("port_") = port, py::arg("lineEnding_") = ending).ptr());
    if (!IsLoopback(ip)) ReportWarning(Text("eLogMsg_CoreRteConfig_TID_017").format(ip));
}

struct SinkArgs {
    py::object path, encoding, append, ip, port, lineEnding;
};

// One sink request on the configuration res (state st).
py::object ConfigureRDSinkOn(const py::object& res, RteState& st, const py::object& policy, const SinkArgs& a) {
    if (rc::IsFrozen(st.word.load(std::memory_order_acquire))) return res;
    RequestHold hold(st);
    // Tested again under the lock: a freeze (or a clean-up) while this
    // request waited ends it as on a frozen configuration.
    const std::uint64_t w = st.word.load(std::memory_order_acquire);
    if (!st.IsValid() || !(w & rc::kPresent) || rc::IsFrozen(w)) return res;

    const bool isFile = zeqkit::Eq(policy, py::reinterpret_borrow<py::object>(refs->publicIDs[kPFile]));
    const bool isTcp = !isFile && zeqkit::Eq(policy, py::reinterpret_borrow<py::object>(refs->publicIDs[kPTcp]));
    py::object code = py::none();
    if (!isFile && !isTcp) {
        SetMessage(st, Text("eLogMsg_CoreRteConfig_TID_005").format(StrOf(policy)).ptr());
        code = refs->codes.attr("UE_00261");
    } else if (isFile && st.fileSink.IsSet()) {
        SetMessage(st, Text("eLogMsg_CoreRteConfig_TID_010").ptr());
        code = refs->codes.attr("UE_00262");
    } else if (isTcp && st.tcpSink.IsSet()) {
        SetMessage(st, Text("eLogMsg_CoreRteConfig_TID_011").ptr());
        code = refs->codes.attr("UE_00263");
    }
    if (st.word.load(std::memory_order_acquire) & rc::kMessage) {
        // Also a text an earlier refused request left: reported again, with
        // the code of this request (None when it passed the pre-tests).
        PyObject* text = st.message.Load();
        ReportError(code, text ? py::reinterpret_steal<py::object>(text) : py::object(py::none()));
        return res;
    }
    if (isFile) {
        ConfigureFileSink(st, a.path, a.encoding, a.append);
    } else {
        ConfigureTcpSink(st, a.ip, a.port, a.lineEnding);
    }
    return res;
}

py::object ConfigureRDSink(py::object fwrtePolicy_, py::object fwrdFileSinkPath_, py::object fwrdFileSinkEncoding_,
                           py::object fwrdFileSinkAppend_, py::object fwrdTcpSinkIpAddr_, py::object fwrdTcpSinkPort_,
                           py::object fwrdTcpSinkLineEnding_) {
    py::object res = Instance();
    RteState* st = StateOf(res.ptr());
    if (!st) return res;
    return ConfigureRDSinkOn(res, *st, fwrtePolicy_,
                             {fwrdFileSinkPath_, fwrdFileSinkEncoding_, fwrdFileSinkAppend_, fwrdTcpSinkIpAddr_,
                              fwrdTcpSinkPort_, fwrdTcpSinkLineEnding_});
}

// ------------------------------------------------------------ policy requests

bool IsMemberOrNonEmptyList(const py::object& p) {
    if (zeqkit::IsInstance(p, refs->publicIDCls)) return true;
    return PyList_Check(p.ptr()) && PyList_GET_SIZE(p.ptr()) > 0;
}

// The request's items: None gives none, a list (or a list subclass) its
// items, anything else itself.
py::list Items(const py::object& p) {
    if (p.is_none()) return py::list();
    if (PyList_Check(p.ptr())) return py::list(p);
    py::list one;
    one.append(p);
    return one;
}

// Index of a public identifier in the handled table, by equality, or -1.
int PublicIndex(const py::object& item) {
    for (std::size_t i = 0; i < refs->publicIDs.size(); ++i)
        if (item.ptr() == refs->publicIDs[i]) return static_cast<int>(i);
    for (std::size_t i = 0; i < refs->publicIDs.size(); ++i)
        if (zeqkit::Eq(item, py::reinterpret_borrow<py::object>(refs->publicIDs[i]))) return static_cast<int>(i);
    return -1;
}

py::object ConfigureRtePolicy(py::object fwrtePolicy_, py::object fwrdFileSinkPath_,
                              py::object fwrdFileSinkEncoding_, py::object fwrdFileSinkAppend_,
                              py::object fwrdTcpSinkIpAddr_, py::object fwrdTcpSinkPort_,
                              py::object fwrdTcpSinkLineEnding_) {
    py::object res = Instance();
    RteState* st = StateOf(res.ptr());
    if (!st) return res;
    auto frozenEnd = [&] {
        if (IsMemberOrNonEmptyList(fwrtePolicy_)) ReportWarning(Text("eLogMsg_CoreRteConfig_TID_001"));
        return res;
    };
    if (rc::IsFrozen(st->word.load(std::memory_order_acquire))) return frozenEnd();

    RequestHold hold(*st);
    std::uint64_t w = st->word.load(std::memory_order_acquire);
    if (!st->IsValid() || !(w & rc::kPresent)) return res;  // cleaned up while this request waited
    if (rc::IsFrozen(w)) return frozenEnd();                 // frozen while this request waited

    std::uint32_t bm = static_cast<std::uint32_t>(w & rc::kMaskBits);
    int as = -1, fas = -1, tm = -1;  // request markers: -1 not yet known
    const SinkArgs sinkArgs{fwrdFileSinkPath_, fwrdFileSinkEncoding_, fwrdFileSinkAppend_,
                            fwrdTcpSinkIpAddr_, fwrdTcpSinkPort_, fwrdTcpSinkLineEnding_};
    for (py::handle h : Items(fwrtePolicy_)) {
        py::object item = py::reinterpret_borrow<py::object>(h);
        if (!zeqkit::IsInstance(item, refs->publicIDCls)) {
            Refuse(*st, Text("eLogMsg_CoreRteConfig_TID_005").format(StrOf(item)), "UE_00212");
            return res;
        }
        const int idx = PublicIndex(item);
        switch (idx) {
            case kPAutoStop: as = 1; break;
            case kPForced: fas = 1; break;
            case kPTerminal: tm = 1; break;
            case kPFile:
            case kPTcp: ConfigureRDSinkOn(res, *st, item, sinkArgs); break;
            case -1: Refuse(*st, Text("eLogMsg_CoreRteConfig_TID_006").format(StrOf(item)), "UE_00213"); break;
            default: break;
        }
        if (st->word.load(std::memory_order_acquire) & rc::kMessage) return res;
        bm |= refs->flags[PolicyOf(idx)];
    }
    const std::uint32_t fAS = refs->flags[rc::kAutoStop], fFAS = refs->flags[rc::kForcedAutoStop],
                        fTM = refs->flags[rc::kTerminalMode], fMP = refs->flags[rc::kSubSysMPDisabled],
                        fXcp = refs->flags[rc::kSubSysMPXcpTrackingDisabled],
                        fDefault = refs->flags[rc::kAutoStopByDefault];
    // Disabling multiprocessing disables the exception tracking of child processes too.
    if ((bm & fMP) && !(bm & fXcp)) bm |= fXcp;
    if (as < 0) as = (bm & fAS) != 0;
    if (fas < 0) fas = (bm & fFAS) != 0;
    if (tm < 0) tm = (bm & fTM) != 0;
    if (as || fas || tm) {
        if (as && fas) {
            Refuse(*st, Text("eLogMsg_CoreRteConfig_TID_007"), "UE_00214");
            return res;
        }
        if ((as || fas) && tm) {
            Refuse(*st, Text("eLogMsg_CoreRteConfig_TID_004"), "UE_00211");
            return res;
        }
        bm &= ~fDefault;  // an explicit choice replaces the default automatic stop
    }
    // Commit: the message cleared and the mask stored in one store of the word.
    st->message.Store(nullptr);
    w = st->word.load(std::memory_order_acquire);
    st->word.store((w & rc::kFrozen) | rc::kPresent | bm, std::memory_order_release);
    return res;
}

// ------------------------------------------------------------ string form

py::object ToString(py::handle self) {
    RteState* st = StateOf(self.ptr());
    if (!st || !(st->word.load(std::memory_order_acquire) & rc::kPresent)) return py::none();
    RequestHold hold(*st);
    const std::uint64_t w = st->word.load(std::memory_order_acquire);
    if (!(w & rc::kPresent)) return py::none();
    auto has = [w](std::uint64_t flags) { return rc::HasAny(w, flags); };
    auto text = [](bool b) { return py::str(b ? "True" : "False"); };
    py::str txtAS = text(has(Flag(rc::kAutoStop) | Flag(rc::kAutoStopByDefault)));
    if (has(Flag(rc::kAutoStopByDefault))) txtAS = txtAS + refs->space + Text("eCoreRteConfig_ToString_07");
    const py::str fmt = Text("eCoreRteConfig_ToString_11");
    py::str res = Text("eCoreRteConfig_ToString_01");
    const std::array<std::pair<const char*, py::str>, 9> entries = {{
        {"eCoreRteConfig_ToString_02", txtAS},
        {"eCoreRteConfig_ToString_06", text(has(Flag(rc::kForcedAutoStop)))},
        {"eCoreRteConfig_ToString_03", text(has(Flag(rc::kTerminalMode)))},
        {"eCoreRteConfig_ToString_08", text(has(Flag(rc::kSubSysMsgDisabled)))},
        {"eCoreRteConfig_ToString_09", text(has(Flag(rc::kSubSysMPDisabled)))},
        {"eCoreRteConfig_ToString_10", text(has(Flag(rc::kSubSysMPXcpTrackingDisabled)))},
        {"eCoreRteConfig_ToString_12", text(has(Flag(rc::kLogRDConsoleSinkDisabled)))},
        {"eCoreRteConfig_ToString_13", text(has(Flag(rc::kLogRDFileSinkEnabled)))},
        {"eCoreRteConfig_ToString_14", text(has(Flag(rc::kLogRDTcpSinkEnabled)))},
    }};
    for (const auto& [label, value] : entries) res = res + py::str(fmt.format(Text(label), value));
    if (w & rc::kMessage) {
        PyObject* m = st->message.Load();
        py::object msg = m ? py::reinterpret_steal<py::object>(m) : py::object(py::none());
        res = res + py::str(Text("eCoreRteConfig_ToString_05").format(msg));
    }
    return res;
}

// ------------------------------------------------------------ construction, clean-up

void Init(py::handle self) {
    // A repeated construction leaves the configuration as it is.
    if (refs->slot.Borrow(self.ptr())) return;
    RteState* st = refs->slot.Install(self.ptr(), new RteState());
    if (!st) throw py::error_already_set();
    st->word.store(rc::kPresent | refs->flags[rc::kAutoStopByDefault], std::memory_order_release);
    st->valid.store(true, std::memory_order_release);
    refs->absSlotsObject.attr("__init__")(self);
    refs->interfaceCls.attr("__init__")(self);
    Register(self, st);
}

void CleanUp(py::handle self) {
    RteState* st = StateOf(self.ptr());
    Withdraw();
    if (!st || !zeqkit::ClaimCleanUp(*st, &st->lock)) return;
    RequestHold hold(*st);
    st->word.store(0, std::memory_order_release);
    st->message.Store(nullptr);
    if (PyObject* h = st->fileHandler.Exchange(nullptr)) {
        // Left on its logger (the service may still write through it); the
        // next accepted file sink detaches it.
        PyMutex_Lock(&g_staleLock);
        g_stale->push_back(h);
        PyMutex_Unlock(&g_staleLock);
    }
    st->fileSink.Store(nullptr);
    st->tcpSink.Store(nullptr);
}

// ------------------------------------------------------------ file handler

// Writes one record: a text ending in a line feed loses exactly that line
// feed (on the record itself), then the file handler of the logging package
// writes it. A message that is no text is written as it is. Runs per
// file-sink line.
PyObject* Emit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("emit", {"record_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* record = a[0];
    Ref msg(PyObject_GetAttr(record, refs->nMsg));
    if (!msg) return nullptr;
    if (PyUnicode_Check(msg.get())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(msg.get());
        if (n > 0 && PyUnicode_READ_CHAR(msg.get(), n - 1) == '\n') {
            Ref cut(PyUnicode_Substring(msg.get(), 0, n - 1));
            if (!cut || PyObject_SetAttr(record, refs->nMsg, cut.get()) < 0) return nullptr;
        }
    }
    PyObject* callArgs[] = {self, record};
    return PyObject_Vectorcall(refs->baseEmit.load(std::memory_order_acquire), callArgs, 2, nullptr);
}
PyMethodDef kEmitDef = {"emit", ZEQ_FASTCALL(Emit), METH_FASTCALL | METH_KEYWORDS,
                        "emit(record_): writes the record as one line (one trailing line feed removed)."};

// ------------------------------------------------------------ native table

PyObject* ApiCurrent() {
    if (PyObject* cur = g_current.load(std::memory_order_acquire)) return cur;
    PyObject* cur = CurrentOrCreate();
    if (!cur) return nullptr;
    Py_DECREF(cur);  // kept by the module for the process
    return cur;
}
const rc::Word* ApiCurrentWord() {
    if (RteState* st = g_currentState.load(std::memory_order_acquire)) return &st->word;
    PyObject* cur = ApiCurrent();
    if (!cur) return nullptr;
    RteState* st = StateOf(cur);
    if (!st) {
        PyErr_SetString(PyExc_RuntimeError, "the run-time configuration has no state");
        return nullptr;
    }
    return &st->word;
}
const rc::Word* ApiWordOf(PyObject* cfg) {
    RteState* st = StateOf(cfg);
    return st ? &st->word : nullptr;
}

// ------------------------------------------------------------ classes

void DefinePolicyFlags(py::module_& m, const py::object& policyBase) {
    ClassBuilder b(m, "_EFwRtePolicyID", py::make_tuple(policyBase));
    b.Attr(kFlagNames[0], py::int_(kDefaultAutoStop));
    for (std::size_t i = 0; i < kPublicIDs.size(); ++i) {
        // 1 shifted left by the public identifier's value: a negative value
        // fails the load with the interpreter's error, a repeated one with
        // that of the uniqueness check.
        py::object shifted = py::reinterpret_steal<py::object>(
            PyNumber_Lshift(py::int_(1).ptr(), refs->publicIDCls.attr(kPublicIDs[i]).attr("value").ptr()));
        if (!shifted) throw py::error_already_set();
        b.Attr(kFlagNames[i + 1], shifted);
    }
    b.Static(
        "_FromFwRtePolicyID",
        [](py::object policyID_) -> py::object {
            if (!zeqkit::IsInstance(policyID_, refs->publicIDCls)) return py::none();
            py::object shifted =
                py::reinterpret_steal<py::object>(PyNumber_Lshift(py::int_(1).ptr(), policyID_.attr("value").ptr()));
            if (!shifted) throw py::error_already_set();
            return refs->flagCls(shifted);
        },
        py::arg("policyID_"));
    refs->flagCls = b.Build({zeqkit::StdAttr("enum", "unique")});
    for (std::size_t i = 0; i < kFlagNames.size(); ++i) {
        py::object member = refs->flagCls.attr(kFlagNames[i]);
        const unsigned long long v = member.cast<unsigned long long>();
        if (v == 0 || v > rc::kMaskBits)
            throw py::value_error(std::string("run-time policy flag out of the policy word's range: ") + kFlagNames[i]);
        refs->flagMembers[i] = zeqkit::Keep(member);
        refs->flags[i] = static_cast<std::uint32_t>(v);
    }
}

void DefineInterface(py::module_& m) {
    ClassBuilder b(m, "_ICoreRteConfig", py::tuple());
    b.Doc("Read interface of the run-time configuration.");
    b.Slots({});
    b.NoneMethod("__init__");
    b.NoneMethod("__str__");
    for (const char* p : {"_isValid", "_isAutoStopEnabled", "_isForcedAutoStopEnabled", "_isTerminalModeEnabled",
                          "_isSubSystemMessagingDisabled", "_isSubSystemMultiProcessingDisabled",
                          "_isExceptionTrackingOfChildProcessesDisabled", "_isLogRDConsoleSinkDisabled",
                          "_isLogRDFileSinkEnabled", "_isLogRDTcpSinkEnabled"})
        b.NoneProperty(p);
    refs->interfaceCls = b.Build();
}

void DefineSinkConfig(py::module_& m) {
    ClassBuilder b(m, "_RDSinkConfig", py::tuple());
    b.Doc("Read-only record of one log-redirection sink (file or TCP).");
    b.Slots({"__bF", "__fp", "__fm", "__pl", "__ip", "__pt", "__le"});
    b.Method(
        "__init__",
        [](py::handle self, py::object bFileSink_, py::object filePath_, py::object fileMode_, py::object pyLogger_,
           py::object ip_, py::object port_, py::object lineEnding_) {
            self.attr("_RDSinkConfig__bF") = bFileSink_;
            self.attr("_RDSinkConfig__fp") = filePath_;
            self.attr("_RDSinkConfig__fm") = fileMode_;
            self.attr("_RDSinkConfig__pl") = pyLogger_;
            self.attr("_RDSinkConfig__ip") = ip_;
            self.attr("_RDSinkConfig__pt") = port_;
            self.attr("_RDSinkConfig__le") = lineEnding_;
        },
        py::arg("self"), py::arg("bFileSink_"), py::arg("filePath_") = py::none(), py::arg("fileMode_") = py::none(),
        py::arg("pyLogger_") = py::none(), py::arg("ip_") = py::none(), py::arg("port_") = py::none(),
        py::arg("lineEnding_") = py::none());
    b.Property("isTcpSinkConfig", [](py::handle self) { return !zeqkit::Truth(self.attr("_RDSinkConfig__bF")); });
    for (auto [prop, slot] : {std::pair{"isFileSinkConfig", "_RDSinkConfig__bF"}, {"filePath", "_RDSinkConfig__fp"},
                              {"fileMode", "_RDSinkConfig__fm"}, {"pyLogger", "_RDSinkConfig__pl"},
                              {"ip", "_RDSinkConfig__ip"}, {"port", "_RDSinkConfig__pt"},
                              {"lineEnding", "_RDSinkConfig__le"}}) {
        const char* s = slot;
        b.Property(prop, [s](py::handle self) { return self.attr(s); });
    }
    refs->sinkCls = b.Build();
}

// Built by the first read of the module's _RDFileHandler, which stores it
// (late.hpp); ClassBuilder stores it into a stand-in.
py::object MakeFileHandler(py::module_& m) {
    const py::object overrideMarker = zeqkit::OverrideMarker();
    py::object fileHandler = Logging().attr("FileHandler");
    zeqkit::KeepFirst(refs->baseEmit, fileHandler.attr("emit"));
    ClassBuilder b(zeqkit::LateNamespace(m), "_RDFileHandler", py::make_tuple(fileHandler));
    b.Doc("File handler of the log-redirection file sink: one line per record.");
    b.Method(
        "__init__",
        [fileHandler](py::handle self, py::object filename_, py::object mode_, py::object encoding_) {
            fileHandler.attr("__init__")(self, filename_, py::arg("mode") = mode_, py::arg("encoding") = encoding_,
                                         py::arg("delay") = false);
        },
        py::arg("self"), py::arg("filename_"), py::arg("mode_") = refs->modeAppend, py::arg("encoding_") = py::none());
    b.Attr("emit", py::none());  // keeps the member's place; the method descriptor follows
    py::object cls = b.Build();
    cls.attr("emit") = overrideMarker(zeqkit::MethodDescriptor(cls.ptr(), &kEmitDef));
    return cls;
}

void DefineConfig(py::module_& m, const py::object& utf8, const py::object& noLineEnding) {
    ClassBuilder b(m, "_CoreRteConfig", py::make_tuple(refs->absSlotsObject, refs->interfaceCls));
    b.Doc("The run-time configuration: run-time policies and log-redirection sinks, frozen at start.");
    b.Slots({"__ns"});
    b.Attr("__sgltn", py::none());
    b.Method("__init__", [](py::handle self) { Init(self); });
    b.Method("__str__", [](py::handle self) { return self.attr("ToString")(); });
    // Places of the queries in the namespace; their getset descriptors follow.
    for (PyGetSetDef* d = kGetSet; d->name; ++d) b.Attr(d->name, py::none());
    PyObject* getInstance = zeqkit::NewSharedStaticMethod(m.ptr(), kGetInstanceDef);
    if (!getInstance) throw py::error_already_set();
    b.Attr("_GetInstance", py::reinterpret_steal<py::object>(getInstance));
    b.Static("_ConfigureRtePolicy", &ConfigureRtePolicy, py::arg("fwrtePolicy_"),
             py::arg("fwrdFileSinkPath_") = py::none(), py::arg("fwrdFileSinkEncoding_") = utf8,
             py::arg("fwrdFileSinkAppend_") = false, py::arg("fwrdTcpSinkIpAddr_") = py::none(),
             py::arg("fwrdTcpSinkPort_") = py::none(), py::arg("fwrdTcpSinkLineEnding_") = noLineEnding);
    b.Static("_ConfigureRDSink", &ConfigureRDSink, py::arg("fwrtePolicy_"), py::arg("fwrdFileSinkPath_") = py::none(),
             py::arg("fwrdFileSinkEncoding_") = utf8, py::arg("fwrdFileSinkAppend_") = false,
             py::arg("fwrdTcpSinkIpAddr_") = py::none(), py::arg("fwrdTcpSinkPort_") = py::none(),
             py::arg("fwrdTcpSinkLineEnding_") = noLineEnding);
    b.Method("_ToString", [](py::handle self) { return ToString(self); });
    b.Method("_CleanUp", [](py::handle self) { CleanUp(self); });
    py::object cls = b.Build();
    zeqkit::AddGetSets(cls.ptr(), kGetSet);
    refs->cfgCls = cls;
    refs->cfgType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    refs->slot.Bind(cls.ptr(), "_CoreRteConfig__ns", kStateTag);
}

void PublishTable(py::module_& m) {
    zeqkit::capi::RteConfigApi& a = refs->api;
    a.version = zeqkit::capi::kRteConfigApiVersion;
    a.configType = refs->cfgType;
    for (std::size_t i = 0; i < refs->flags.size(); ++i) a.flags[i] = refs->flags[i];
    a.Current = ApiCurrent;
    a.CurrentWord = ApiCurrentWord;
    a.WordOf = ApiWordOf;
    if (zeqkit::PublishApi(m.ptr(), &a, zeqkit::capi::kRteConfigApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(corerteconfig, m) {
    m.doc() = "Run-time configuration of the framework.";
    Refs& r = refs.Create();
    g_kept = new std::vector<PyObject*>();   // never freed: the configurations live for the process
    g_stale = new std::vector<PyObject*>();  // never freed, as the module state

    const py::object commonDefines =
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    const py::object policyBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_ERtePolicyBase");
    r.absSlotsObject = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    r.texts.Load();
    r.module = m.ptr();
    static constexpr zeqkit::LateName kLate[] = {{"logging", "logging", nullptr, nullptr},
                                                 {"_RDFileHandler", nullptr, nullptr, MakeFileHandler},
                                                 zeqkit::kLateOverride};
    zeqkit::LateNames(m, kLate);
    r.publicIDCls = zeqkit::ImportFrom(m, "zeqkitrte.api.cconsts", "ERtePolicyID");
    r.lineEndingCls = zeqkit::ImportFrom(m, "zeqkitrte.api.cconsts", "ELineEnding");
    for (std::size_t i = 0; i < kPublicIDs.size(); ++i) r.publicIDs[i] = zeqkit::Keep(r.publicIDCls.attr(kPublicIDs[i]));
    r.leNone = r.lineEndingCls.attr("NOLE");
    r.leLF = r.lineEndingCls.attr("LF");
    r.leCR = r.lineEndingCls.attr("CR");

    r.strEmpty = commonDefines.attr("_STR_EMPTY");
    r.lf = commonDefines.attr("_CHAR_SIGN_LF");
    r.cr = commonDefines.attr("_CHAR_SIGN_CR");
    r.space = commonDefines.attr("_CHAR_SIGN_SPACE");
    r.modeAppend = commonDefines.attr("_CHAR_SIGN_FILE_MODE_APPEND");
    r.modeWrite = commonDefines.attr("_CHAR_SIGN_FILE_MODE_WRITE");
    r.nMsg = zeqkit::Intern("msg");

    DefinePolicyFlags(m, policyBase);
    DefineInterface(m);
    DefineSinkConfig(m);
    DefineConfig(m, commonDefines.attr("_STR_ENCODING_UTF8"), r.leNone);
    PublishTable(m);
    zeqkit::Def(m, "_CloseLogFile", &CloseLogFile, "Closes the log file of the file sink once the framework has stopped.");
}
