// The user-task connection _ClientTaskConn: the link between one user task
// (seen through its mirror) and the framework task that drives it.
//
// Every request of the user task (start, stop, join, self-check, errors,
// sending, queue trigger) and every state change of the driving task passes
// through here, guarded by the checks of the connection, the framework's
// API connector and the lifecycle proxy.
//
// State. The native state lives in a capsule in the private slot __s and
// lives as long as the connection: the API mutex (serialises start, stop
// and the join's decision) and the data mutex (guards the mirror link and
// the connection data of the bound framework task), both re-entrant object
// locks. Order: the API mutex, then the task manager's and the task's locks
// (taken inside the start, stop and join requests), then the data mutex (a
// state change arrives from a thread that may hold the task's locks), then
// the mirror's lock. Under the data mutex only the connection's fields and
// the mirror are touched. The clean-up marks the connection invalid while holding the
// data mutex and never releases the locks themselves: a thread still inside
// an operation gives back exactly what it took and then answers as for an
// invalid connection.
//
// Who cleans it up: what drives the user task, in its own clean-up: the
// client-task runnable of a task with a queue, or the framework thread of a
// task without one; the task manager cleans up either once the task has
// ended. The references in the
// native state (mirror, timing card, profile, the bound task's data) are
// not seen by the garbage collector: that clean-up is what releases them.
//
// The data mutex is never held across a call into the task manager, the
// task, the send operator, a queue's processing, user code or the lifecycle
// proxy. The
// API mutex is given back before the task manager's join (a join without
// time-out must never keep a stop out) and before the task manager's start.
//
// Hot paths (per message, per trigger, per cycle): _SendXMsg,
// _TriggerQueueProcessing and _IncEuRNumber are method descriptors written
// against the C API; the state queries and the iteration number are native
// getters reading one atomic each; whether the mirror is linked is read as
// under the data mutex while no thread holds it (its writers all hold it);
// the cheap refusals allocate nothing and the label is built only when a
// report needs it.
//
// Modules that come later in the package (the task-level error functions,
// the task error record and its front-end wrapper) are looked up when first
// needed, at each use, so that a module planted or replaced later is found.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/timespan.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/clienttaskconn.hpp>
#include <zeqkit/capi/coreapiconnap.hpp>
#include <zeqkit/capi/corethread.hpp>
#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/threadalive.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <stdexcept>

namespace py = pybind11;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr long long kNoNumber = LLONG_MIN;  // __xrn is None
enum Xs { kInit = 0, kPending, kRunning, kDone, kCanceled, kFailed, kStopping, kCanceling, kAborting };
bool IsTerminal(int xs) { return xs == kDone || xs == kCanceled || xs == kFailed; }

struct ConnState : zeqkit::NativeState {
    // Rank 2 (object locks): the API mutex before the data mutex, the data
    // mutex before the mirror's lock. Their holders call interpreter code
    // (the pre-check, the mirror) but never the task manager, the send
    // operator or user code while holding the data mutex.
    zeqkit::ReentrantLock ma{zeqkit::LockRank::kObject, "_ClientTaskConn.api"};
    zeqkit::ReentrantLock md{zeqkit::LockRank::kObject, "_ClientTaskConn.data"};
    std::atomic<bool> invalid{true};  // the data mutex is gone (never built, or cleaned up)
    std::atomic<bool> starting{false};  // a start is on its way to the task manager
    zeqkit::AtomicRef utm, xc, xp;
    // Connection data of the bound framework task: written under md.
    std::atomic<bool> bound{false};
    std::atomic<bool> bM{false};
    zeqkit::AtomicRef st, tn, tp, dht, tid, sndOp;
    std::atomic<int> xs{-1};                 // the user task's execution state, -1 for none
    std::atomic<long long> xrn{kNoNumber};   // run-phase iteration number
};

struct Refs {
    py::object cls;
    py::object scr;  // _ETaskSelfCheckResultID
    py::object mirrorCls, confExtCls, taskXSheet, preCheck, taskActID, timeoutCls, xsCls;
    py::object iUTaskConn, iUTAgent, lpcInit, lpcCleanUp, iutcInit;
    py::object logport, vlogport, codes;
    PyObject* xs[9] = {};
    const zeqkit::capi::CoreApiConnApApi* ap = nullptr;
    const zeqkit::capi::SvcSShareApi* sshare = nullptr;
    zeqkit::TextDb text;
    zeqkit::StateSlot<ConnState> state;
    zeqkit::AtomicRef prfc;  // the class-level proxy provider
    PyObject *sTaskAdminAvail, *sSendMessage, *sTriggerQueueProc, *sIsInternalMsg, *sMrUTAgent;
    PyObject *sCodeUE178, *sCodeVFE24, *sCodeVFE27, *sCodeVFE942, *sCodeVFE943;
    // Per message: the proxy's mode through the client's table while the
    // connection's class keeps the client's own query (and its objects have
    // no dictionary that could hold another), and the operator's
    // send through the C method the object's class holds under the name (by
    // the name once it holds anything else); the message's kind through its
    // module's table.
    const zeqkit::capi::LifeProxyClientApi* clientApi = nullptr;
    zeqkit::KeptMethod opSend;
    zeqkit::LoadedApi<zeqkit::capi::CoreThreadApi> threadApi{zeqkit::capi::kCoreThreadApiKey};
    zeqkit::LoadedApi<zeqkit::capi::XMsgObjImplApi> xmsgApi{zeqkit::capi::kXMsgObjImplApiKey};
    // The mirror's mrUTAgent (read per message and cycle on the way to the
    // user's task object): through the C getter its class holds.
    zeqkit::KeptGetter mrAgent;
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ helpers

ConnState* St(PyObject* self) { return refs->state.Borrow(self); }
ConnState& StOrRaise(py::handle self) {
    ConnState* s = refs->state.BorrowOrRaise(self.ptr());
    if (!s) throw py::error_already_set();
    return *s;
}
py::object Take(zeqkit::AtomicRef& r) {
    PyObject* p = r.Load();
    return p ? py::reinterpret_steal<py::object>(p) : py::none();
}
py::object Code(const char* name) { return refs->codes.attr(name); }
py::str Text(const char* id) { return refs->text.Str(id); }
void LogOEC(py::handle code) { refs->vlogport.attr("_LogOEC")(true, code); }
void LogOEC(const char* code) { LogOEC(Code(code)); }
void LogWarning(py::handle msg) { refs->logport.attr("_LogWarning")(msg); }
void XLogWarning(py::handle msg) { refs->logport.attr("_XLogWarning")(msg); }
// A refusal the user must see although it is no error of theirs (the
// framework is stopping or gone): a warning printed at every log level.
void UrgentWarning(py::handle msg) { refs->logport.attr("_LogUrgentWarning")(msg); }
void LogErrorEC(const char* code, py::handle msg) { refs->logport.attr("_LogErrorEC")(Code(code), msg); }

// Takes a re-entrant lock of the connection for a scope; the take waits
// without limit only for the few reads or the serialised operation of
// another holder. A take that failed never goes on as if it held the lock.
class Hold {
public:
    explicit Hold(zeqkit::ReentrantLock& l) : m_g(l) {
        if (!m_g.held()) throw std::runtime_error("a lock of the user-task connection could not be taken");
    }

private:
    zeqkit::ReentrantGuard m_g;
};

// The same for a lock given back inside the scope (the API mutex before a
// synchronous start or a join).
class EarlyHold {
public:
    explicit EarlyHold(zeqkit::ReentrantLock& l) : m_l(l), m_me(zeqkit::ThreadKey()) {
        if (m_l.Acquire(m_me, -1) != zeqkit::Acq::kOk)
            throw std::runtime_error("a lock of the user-task connection could not be taken");
        m_held = true;
    }
    ~EarlyHold() { Give(); }
    void Give() {
        if (m_held) {
            m_held = false;
            m_l.Release(m_me);
        }
    }

private:
    zeqkit::ReentrantLock& m_l;
    unsigned long m_me;
    bool m_held = false;
};

int FwUnavailable() {  // 1 unavailable, 0 available, -1 error
    const int c = refs->ap->IsCoreApiConnected();
    return c < 0 ? -1 : (c ? 0 : 1);
}
bool IsFwUnavailable() {
    const int u = FwUnavailable();
    if (u < 0) throw py::error_already_set();
    return u == 1;
}

// A no-argument query of the lifecycle-proxy client base, as its method
// descriptor answers it (no bound-method object).
int PcTruth(PyObject* self, PyObject* name) {
    Ref r(PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return r ? PyObject_IsTrue(r.get()) : -1;
}
bool Pc(py::handle self, const char* name) {
    Ref n(PyUnicode_InternFromString(name));
    if (!n) throw py::error_already_set();
    const int t = PcTruth(self.ptr(), n.get());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}
py::object TaskAdmin(py::handle self) { return self.attr("_PcGetTaskAdmin")(); }

// ------------------------------------------------------------ state queries

// The link and the validity are atomics that only holders of the data
// mutex write (and the set-up, before the connection is seen): asked per
// message, both are read as under the mutex while no thread holds it (a
// sender asks its receiver's connection, whose own thread takes the mutex).
// Whether the connection is valid and its mirror link is set (or not): 1,
// 0, or -1 when the mutex was held meanwhile (take it and read again).
int MirrorSetUnheld(const ConnState& s, bool set) {
    bool answer = false;
    if (!s.md.ReadUnheld([&] { answer = !s.invalid.load(std::memory_order_acquire) && s.utm.IsSet() == set; }))
        return -1;
    return answer ? 1 : 0;
}
bool UtMirrorSet(ConnState& s, bool set) {
    if (s.invalid.load(std::memory_order_acquire)) return false;
    if (const int r = MirrorSetUnheld(s, set); r >= 0) return r == 1;
    Hold h(s.md);
    return !s.invalid.load(std::memory_order_acquire) && s.utm.IsSet() == set;
}
bool UtConnected(ConnState& s) { return UtMirrorSet(s, true); }
bool UtDisconnected(ConnState& s) { return UtMirrorSet(s, false); }
bool CoreTaskDisconnected(ConnState& s) { return !s.bound.load(std::memory_order_acquire); }

// The mirror while it is attached (one step under the data mutex), or None.
py::object AttachedMirror(ConnState& s) {
    if (s.invalid.load(std::memory_order_acquire)) return py::none();
    Hold h(s.md);
    if (s.invalid.load(std::memory_order_acquire)) return py::none();
    return Take(s.utm);
}

bool LifeProxyUnavailable(py::handle self) {
    if (!Pc(self, "_PcIsLifeProxySet")) {
        py::object prfc = Take(refs->prfc);
        if (!prfc.is_none()) {
            py::object pxy = prfc.attr("_GetLifeProxy")();
            if (!pxy.is_none() && zeqkit::Truth(pxy.attr("_PxyIsLifeProxyModeNormal")()))
                self.attr("_PcSetLifeProxy")(pxy);
        }
    }
    return Pc(self, "_PcIsLifeProxyModeShutdown");
}

// ------------------------------------------------------------ labels

py::object UTaskName(ConnState& s) {
    if (s.invalid.load(std::memory_order_acquire)) return py::str("");
    py::object m = AttachedMirror(s);
    if (!m.is_none()) return m.attr("mrUTaskName");
    if (CoreTaskDisconnected(s)) return py::str("");
    return Take(s.tn);
}
py::object UTaskUID(ConnState& s) {
    if (s.invalid.load(std::memory_order_acquire)) return py::none();
    py::object m = AttachedMirror(s);
    if (!m.is_none()) return m.attr("mrUTaskUID");
    if (CoreTaskDisconnected(s)) return py::none();
    return Take(s.tid);
}
py::str Label(ConnState& s) {
    if (s.invalid.load(std::memory_order_acquire)) return py::str("");
    py::object m = AttachedMirror(s);
    py::object head = py::str("");
    if (!m.is_none()) {
        py::object xp = Take(s.xp);
        if (!xp.is_none() && zeqkit::Truth(xp.attr("isMainTask")))
            head = Text("eMisc_Shared_FmtStr_007").format(Text("eMisc_Main"));
    }
    py::object name = UTaskName(s);
    return py::str(head.attr("__add__")(Text("eMisc_Shared_FmtStr_001").format(Text("eMisc_Task"), name)));
}
py::str LogPrefix(ConnState& s) {
    py::str p = Text("eClientTaskConn_LogPrefix");
    py::object name = UTaskName(s);
    if (!name.is_none() && zeqkit::Truth(name)) p = py::str(p.attr("__add__")(py::str("[{}] ").format(name)));
    return p;
}
py::object AgentOf(ConnState& s) {
    py::object m = AttachedMirror(s);
    return m.is_none() ? m : py::object(m.attr("mrUTAgent"));
}

// ------------------------------------------------------------ connection data

void ClearData(ConnState& s) {
    s.bound.store(false, std::memory_order_release);
    s.bM.store(false, std::memory_order_release);
    s.xs.store(-1, std::memory_order_release);
    for (zeqkit::AtomicRef* r : {&s.st, &s.tn, &s.tp, &s.dht, &s.tid, &s.sndOp}) r->Store(nullptr);
}

// __DisconnectUTMirror; the caller holds the data mutex.
void DisconnectMirror(ConnState& s, py::handle xst) {
    if (s.invalid.load(std::memory_order_acquire)) return;
    py::object m = Take(s.utm);
    if (m.is_none()) return;
    if (!zeqkit::IsInstance(xst, refs->xsCls)) return;
    m.attr("_MrUpdateTaskStatus")(xst, true);
    s.utm.Store(nullptr);
}

py::object PreCheck(ConnState& s, const char* op) {
    py::object xp = Take(s.xp);
    const bool sync = !xp.is_none() && zeqkit::Truth(xp.attr("isSyncTask"));
    return refs->preCheck(refs->taskActID.attr(op), Take(s.st), Take(s.dht), sync, true);
}

// ------------------------------------------------------------ construction

void Init(py::handle self, py::handle utm_, py::handle xtCfg_) {
    if (refs->state.Borrow(self.ptr())) return;  // a repeated __init__ never replaces live state
    ConnState* s = refs->state.Install(self.ptr(), new ConnState());
    if (!s) throw py::error_already_set();
    refs->lpcInit(self);
    refs->iutcInit(self);
    if (!zeqkit::IsInstance(utm_, refs->mirrorCls)) {
        self.attr("CleanUp")();
        LogOEC("VFE_00014");
        return;
    }
    if (!zeqkit::IsInstance(xtCfg_, refs->confExtCls) || !zeqkit::Truth(xtCfg_.attr("isValid"))) {
        self.attr("CleanUp")();
        LogOEC("VFE_00017");
        return;
    }
    py::object xc = refs->taskXSheet(py::arg("xtPrfExt_") = xtCfg_);
    if (!zeqkit::Truth(xc.attr("isValid"))) {
        self.attr("CleanUp")();
        xc.attr("CleanUp")();
        return;
    }
    xtCfg_.attr("_Freeze")();
    s->xc.Store(xc.ptr());
    s->xp.Store(xtCfg_.ptr());
    s->utm.Store(utm_.ptr());
    s->invalid.store(false, std::memory_order_release);
    s->valid.store(true, std::memory_order_release);
}

// ------------------------------------------------------------ binding and state updates

// The task's data is read before the data mutex is taken: a state change
// may come from a thread that holds the task's own locks, and the task's
// queries take them too, so the data mutex is always taken after (inside)
// the task's locks, never before.
bool UpdateUTD(py::handle self, py::handle atask_) {
    ConnState& s = StOrRaise(self);
    if (s.invalid.load(std::memory_order_acquire) || IsFwUnavailable()) return false;
    if (atask_.is_none() || !zeqkit::Truth(atask_.attr("isValid"))) {
        LogOEC("VFE_00945");
        return false;
    }
    const bool binding = CoreTaskDisconnected(s);
    py::object uid = atask_.attr("dtaskUID");
    if (binding) {
        py::object sndOp = atask_.attr("sendOperator");
        if (sndOp.is_none()) {
            LogOEC("VFE_00008");
            return false;
        }
        py::object emblem = atask_.attr("taskEmblem");
        const bool bM = !emblem.is_none() && zeqkit::Truth(emblem.attr("isXTaskTask"));
        py::object st = atask_.attr("_tskState"), tn = atask_.attr("dtaskName"), dht = atask_.attr("dHThrd");
        py::object tp = py::getattr(atask_, "_daprofile", py::none());
        Hold h(s.md);
        if (s.invalid.load(std::memory_order_acquire) || !CoreTaskDisconnected(s)) return false;
        s.bM.store(bM, std::memory_order_release);
        s.st.Store(st.ptr());
        s.tn.Store(tn.ptr());
        s.tp.Store(tp.ptr());
        s.dht.Store(dht.ptr());
        s.tid.Store(uid.ptr());
        s.sndOp.Store(sndOp.ptr());
        s.xs.store(-1, std::memory_order_release);
        s.xrn.store(-1, std::memory_order_release);
        s.bound.store(true, std::memory_order_release);
        py::object m = Take(s.utm);
        if (!m.is_none()) m.attr("_MrUpdateTaskID")(uid, tn);
        return true;
    }
    if (!zeqkit::Eq(uid, Take(s.tid))) {
        LogOEC("VFE_00009");
        return false;
    }
    py::object st = atask_.attr("dtaskStatusID");
    if (st.is_none()) return false;
    py::object xst = refs->xsCls.attr("_FromTaskState")(st);
    if (xst.is_none()) return false;
    const int nx = py::int_(xst).cast<int>();
    Hold h(s.md);
    if (s.invalid.load(std::memory_order_acquire) || CoreTaskDisconnected(s)) return false;
    const int cur = s.xs.load(std::memory_order_acquire);
    if (IsTerminal(cur) && nx != cur) {
        LogOEC("VFE_00033");
        return false;
    }
    if (IsTerminal(nx) && (cur < 0 || cur == kInit)) LogOEC("VFE_00034");
    s.xs.store(nx, std::memory_order_release);
    if (IsTerminal(nx)) {
        DisconnectMirror(s, xst);
    } else {
        py::object m = Take(s.utm);
        if (!m.is_none()) m.attr("_MrUpdateTaskStatus")(xst, false);
    }
    return true;
}

// The decision whether to stop reads the task's state (the task's locks) and
// asks the lifecycle proxy: it is made outside the data mutex, and the stop
// itself, which may wait for the task's thread whose state changes take the
// data mutex, too. The mirror is detached under the data mutex with the
// state read then.
void DisconnectUTask(py::handle self, bool detachRequest) {
    ConnState& s = StOrRaise(self);
    if (s.invalid.load(std::memory_order_acquire)) return;
    bool bound = false;
    py::object st;
    {
        Hold h(s.md);
        if (s.invalid.load(std::memory_order_acquire) || !s.utm.IsSet()) return;
        bound = !CoreTaskDisconnected(s);
        st = Take(s.st);
    }
    bool stop = false;
    if (bound && detachRequest && !st.is_none() && Pc(self, "_PcIsLifeProxyModeNormal") &&
        zeqkit::Truth(st.attr("isRunning")) && Pc(self, "_PcIsTaskAdminAvailable")) {
        py::object pc = PreCheck(s, "eStop");
        stop = !(zeqkit::Truth(pc.attr("isNotApplicable")) || zeqkit::Truth(pc.attr("isIgnorable")));
        pc.attr("CleanUp")();
    }
    if (stop) {
        py::object ta = TaskAdmin(self);
        if (!ta.is_none()) ta.attr("StopUTask")(self, py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = false);
    }
    Hold h(s.md);
    if (s.invalid.load(std::memory_order_acquire)) return;
    py::object xst;
    if (CoreTaskDisconnected(s)) {
        py::object m = Take(s.utm);
        xst = m.is_none() ? py::none() : py::object(m.attr("_mrUTaskXState"));
    } else {
        const int x = s.xs.load(std::memory_order_acquire);
        xst = x < 0 ? py::none() : py::reinterpret_borrow<py::object>(refs->xs[x]);
    }
    if (xst.is_none()) xst = py::reinterpret_borrow<py::object>(refs->xs[kInit]);
    DisconnectMirror(s, xst);
}

// ------------------------------------------------------------ start, stop, self-check

// The common gate of start and stop: the reason to refuse, reported. A start
// refused because the framework is not there or is stopping leaves the task
// never run: that refusal is shown at every log level.
bool Gate(py::handle self, ConnState& s, bool stop) {
    if (s.invalid.load(std::memory_order_acquire) || UtDisconnected(s)) return false;
    auto warn = [&](const char* tid, bool task) {
        py::object msg = Label(s).attr("__add__")(py::str(": ")).attr("__add__")(Text(tid));
        if (!stop) UrgentWarning(msg);
        else if (task) XLogWarning(msg);
        else LogWarning(msg);
        return false;
    };
    if (IsFwUnavailable()) return warn("eLogMsg_ClientTaskConn_TID_004", true);
    if (stop && CoreTaskDisconnected(s)) {
        LogErrorEC("UE_00013", Label(s).attr("__add__")(py::str(": ")).attr("__add__")(Text("eLogMsg_ClientTaskConn_TID_016")));
        return false;
    }
    if (LifeProxyUnavailable(self)) return false;
    // out of normal operation: to a start, the framework is no longer there
    const char* notNormal = stop ? "eLogMsg_ClientTaskConn_TID_018" : "eLogMsg_ClientTaskConn_TID_004";
    if (!Pc(self, "_PcIsLifeProxyModeNormal")) return warn(notNormal, false);
    if (!Pc(self, "_PcIsTaskAdminAvailable")) return warn("eLogMsg_ClientTaskConn_TID_004", true);
    if (Pc(self, "_PcIsLcMonShutdownEnabled")) return warn(notNormal, false);
    if (!stop && !CoreTaskDisconnected(s)) {  // started already: the task's own concern
        XLogWarning(Label(s).attr("__add__")(py::str(": ")).attr("__add__")(Text("eLogMsg_ClientTaskConn_TID_003")));
        return false;
    }
    return true;
}

// The API mutex serialises the start's decision and the storing of the
// start arguments with stop and join; the task manager's start runs without
// it (creating the driver takes creation locks, which come before every
// object lock, and a synchronous task runs whole inside the call). A start
// already on its way refuses a second one.
py::object StartUTask(py::handle self, py::args args, py::kwargs kwargs) {
    ConnState& s = StOrRaise(self);
    if (!Gate(self, s, false)) return py::bool_(false);
    {
        Hold ma(s.ma);
        if (s.invalid.load(std::memory_order_acquire)) return py::bool_(false);
        if (s.starting.exchange(true, std::memory_order_acq_rel)) {
            XLogWarning(Label(s).attr("__add__")(py::str(": ")).attr("__add__")(Text("eLogMsg_ClientTaskConn_TID_003")));
            return py::bool_(false);
        }
        py::object xc = Take(s.xc);
        try {
            xc.attr("_SetStartArgs")(*args, **kwargs);
        } catch (...) {
            s.starting.store(false, std::memory_order_release);
            throw;
        }
    }
    struct Done {
        ConnState& s;
        ~Done() { s.starting.store(false, std::memory_order_release); }
    } done{s};
    py::object ta = TaskAdmin(self);
    if (ta.is_none()) return py::bool_(false);
    return ta.attr("StartUTask")(self);
}

py::object StopUTask(py::handle self, py::handle bCancel_, py::handle bCleanupDriver_) {
    ConnState& s = StOrRaise(self);
    if (!Gate(self, s, true)) return py::bool_(false);
    EarlyHold ma(s.ma);
    if (s.invalid.load(std::memory_order_acquire)) return py::bool_(false);
    const bool cancel = zeqkit::Truth(bCancel_);
    py::object pc = PreCheck(s, cancel ? "eCancel" : "eStop");
    if (zeqkit::Truth(pc.attr("isNotApplicable")) || zeqkit::Truth(pc.attr("isIgnorable"))) {
        const bool r = zeqkit::Truth(pc.attr("isIgnorable"));
        pc.attr("CleanUp")();
        return py::bool_(r);
    }
    pc.attr("CleanUp")();
    py::object ta = TaskAdmin(self);
    if (ta.is_none()) return py::bool_(false);
    return ta.attr("StopUTask")(self, py::arg("bCancel_") = cancel, py::arg("bCleanupDriver_") = bCleanupDriver_);
}

// A join that succeeded answers once the user's task shows its final state
// too: the task's thread passes the end of the run on to the mirror just
// after the task itself has ended, so the join waits for that thread (bounded;
// never the caller's own thread).
void AwaitFinalMirrorState(ConnState& s) {
    if (IsTerminal(s.xs.load(std::memory_order_acquire))) return;
    py::object dht = Take(s.dht);
    if (zeqkit::JoinEndedHost(dht.ptr(), zeqkit::kEndedHostJoinSec) < 0) throw py::error_already_set();
}

py::object JoinUTask(py::handle self, py::handle timeout_) {
    ConnState& s = StOrRaise(self);
    if (s.invalid.load(std::memory_order_acquire) || UtDisconnected(s)) return py::bool_(false);
    const py::str label = Label(s);
    // Refused while the framework is stopping or gone: shown at every log
    // level, the caller would take the False for a task still running.
    if (IsFwUnavailable()) {
        UrgentWarning(Text("eLogMsg_ClientTaskConn_TID_021").format(label));
        return py::bool_(false);
    }
    if (CoreTaskDisconnected(s)) {
        LogErrorEC("UE_00014", Text("eLogMsg_ClientTaskConn_TID_007").format(label));
        return py::bool_(false);
    }
    if (LifeProxyUnavailable(self)) return py::bool_(false);
    if (!Pc(self, "_PcIsLifeProxyModeNormal")) {
        UrgentWarning(Text("eLogMsg_ClientTaskConn_TID_022").format(label));
        return py::bool_(false);
    }
    if (!Pc(self, "_PcIsTaskAdminAvailable")) {
        UrgentWarning(Text("eLogMsg_ClientTaskConn_TID_021").format(label));
        return py::bool_(false);
    }
    if (Pc(self, "_PcIsLcMonShutdownEnabled")) {
        UrgentWarning(Text("eLogMsg_ClientTaskConn_TID_023").format(label));
        return py::bool_(false);
    }
    py::object to = py::none();
    switch (const zeqkit::TimeoutArg kind = zeqkit::ClassifyTimeoutArg(timeout_.ptr())) {
    case zeqkit::TimeoutArg::kNone:
        break;
    case zeqkit::TimeoutArg::kOutOfRange:
        LogErrorEC("UE_00016", Text("eLogMsg_ClientTaskConn_TID_034")
                                   .format(py::repr(timeout_), label, py::int_(zeqkit::kMaxTimeSpanMS)));
        return py::bool_(false);
    case zeqkit::TimeoutArg::kNegative:
        LogErrorEC("UE_00016", Text("eLogMsg_ClientTaskConn_TID_012").format(py::str(timeout_), label));
        return py::bool_(false);
    case zeqkit::TimeoutArg::kMS:
    case zeqkit::TimeoutArg::kSec:
        to = py::reinterpret_steal<py::object>(zeqkit::NewTimeoutOf(refs->timeoutCls.ptr(), kind, timeout_.ptr()));
        if (!to) throw py::error_already_set();
        break;
    case zeqkit::TimeoutArg::kOther:
        if (zeqkit::IsInstance(timeout_, refs->timeoutCls)) {
            to = py::reinterpret_borrow<py::object>(timeout_);
            break;
        }
        LogErrorEC("UE_00015", Text("eLogMsg_ClientTaskConn_TID_002").format(py::type::handle_of(timeout_).attr("__name__"), label));
        return py::bool_(false);
    case zeqkit::TimeoutArg::kError:
        throw py::error_already_set();
    }
    py::object pc;
    {
        // The API mutex serialises the pre-check's decision with start and
        // stop; it is given back before the wait in every case.
        EarlyHold ma(s.ma);
        if (s.invalid.load(std::memory_order_acquire)) return py::bool_(false);
        pc = PreCheck(s, "eJoin");
    }
    py::object res;
    if (zeqkit::Truth(pc.attr("isIgnorable"))) {
        // The task has ended already: nothing to wait for, but the task
        // manager settles its entry now (it releases what it made for the
        // task) instead of leaving it to the monitor's aging.
        res = py::bool_(true);
        py::object ta = TaskAdmin(self);
        if (!ta.is_none()) ta.attr("JoinUTask")(self, py::arg("timeout_") = to);
    } else if (zeqkit::Truth(pc.attr("isNotApplicable"))) {
        res = py::bool_(false);
    } else {
        py::object ta = TaskAdmin(self);
        res = ta.is_none() ? py::object(py::bool_(false)) : py::object(ta.attr("JoinUTask")(self, py::arg("timeout_") = to));
    }
    pc.attr("CleanUp")();
    if (zeqkit::Truth(res)) AwaitFinalMirrorState(s);
    return res;
}

py::object SelfCheck(py::handle self) {
    ConnState& s = StOrRaise(self);
    const py::object& scr = refs->scr;
    if (s.invalid.load(std::memory_order_acquire) || UtDisconnected(s) || IsFwUnavailable()) return scr.attr("eScrStop");
    py::object uid = UTaskUID(s);
    py::object ta = TaskAdmin(self);
    py::object m = AttachedMirror(s);
    if (!ta.is_none() && zeqkit::Truth(ta.attr("IsCurTask")(uid))) {
        py::object res = ta.attr("SelfCheckTask")(uid);
        if (!m.is_none()) m.attr("_mrSelfCheckResult") = res;
        return res;
    }
    return m.is_none() ? py::object(scr.attr("eScrNA")) : py::object(m.attr("_mrSelfCheckResult"));
}

// ------------------------------------------------------------ errors

// The common gate of the task-error operations: the task manager, or None
// when the operation refuses (a warning when another thread asks).
py::object ErrorGate(py::handle self, ConnState& s, const char* warnTid) {
    if (s.invalid.load(std::memory_order_acquire) || UtDisconnected(s) || IsFwUnavailable() || LifeProxyUnavailable(self))
        return py::none();
    if (!Pc(self, "_PcIsLifeProxyModeNormal") || !Pc(self, "_PcIsTaskAdminAvailable")) return py::none();
    py::object ta = TaskAdmin(self);
    if (ta.is_none()) return ta;
    if (!zeqkit::Truth(ta.attr("IsCurTask")(UTaskUID(s)))) {
        LogWarning(Text(warnTid).format(UTaskUID(s)));
        return py::none();
    }
    return ta;
}

bool ClearCurrentError(py::handle self) {
    ConnState& s = StOrRaise(self);
    py::object ta = ErrorGate(self, s, "eLogMsg_ClientTaskConn_TID_029");
    if (ta.is_none()) return false;
    py::object uid = UTaskUID(s);
    py::object te = ta.attr("GetTaskError")(uid);
    if (te.is_none()) {
        LogWarning(Text("eLogMsg_ClientTaskConn_TID_029").format(uid));
        return false;
    }
    py::object emb = te.attr("taskEmblem");
    if (emb.is_none() || !zeqkit::Truth(emb.attr("isDrivingXTask"))) return false;
    if (te.attr("currentErrorUniqueID").is_none()) return true;
    const bool res = zeqkit::Truth(te.attr("ClearError")()) && zeqkit::Truth(te.attr("isErrorFree"));
    if (!res) LogOEC("VFE_00023");
    return res;
}

void SetTaskError(py::handle self, py::handle bFatal_, py::handle errMsg_, py::handle errCode_) {
    ConnState& s = StOrRaise(self);
    const bool fatal = zeqkit::Truth(bFatal_);
    py::object ta = ErrorGate(self, s, fatal ? "eLogMsg_ClientTaskConn_TID_033" : "eLogMsg_ClientTaskConn_TID_032");
    if (ta.is_none()) return;
    py::object xlp = zeqkit::Import("_rfw.fwssys.fwmt.api.xlogportbase");
    if (errCode_.is_none()) xlp.attr(fatal ? "_XSetFatalError" : "_XSetError")(errMsg_);
    else xlp.attr(fatal ? "_XSetFatalErrorEC" : "_XSetErrorEC")(errMsg_, errCode_);
}

py::object CurrentError(py::handle self) {
    ConnState& s = StOrRaise(self);
    if (s.invalid.load(std::memory_order_acquire) || UtDisconnected(s) || IsFwUnavailable() || LifeProxyUnavailable(self))
        return py::none();
    py::object ta = TaskAdmin(self);
    if (ta.is_none()) return ta;
    py::object te = ta.attr("GetTaskError")(UTaskUID(s));
    if (te.is_none()) {
        LogOEC("VFE_00036");
        return py::none();
    }
    py::object emb = te.attr("taskEmblem");
    py::object e = te.attr("_currentErrorEntry");
    if (emb.is_none() || !zeqkit::Truth(emb.attr("isDrivingXTask")) || e.is_none()) return py::none();
    py::object impl = zeqkit::Import("_rfw.fwssys.fwmt.api.xtaskfaultimpl").attr("_XTaskErrorImpl");
    const bool fatal = zeqkit::Truth(e.attr("isFatalError")) || zeqkit::Truth(e.attr("hasNoImpactByFrcLinkage"));
    py::object code = zeqkit::Truth(e.attr("isAnonymousError")) ? py::object(py::none()) : py::object(e.attr("errorCode"));
    py::object rec = impl(e.attr("uniqueID"), fatal, e.attr("shortMessage"), py::arg("errCode_") = code);
    return zeqkit::Import("_rfwg.apigate").attr("_HMCTE")(rec);
}

// ------------------------------------------------------------ clean-up, injection, text form

void CleanUpHook(py::handle self) {
    ConnState* s = St(self.ptr());
    if (!s || s->invalid.load(std::memory_order_acquire)) return;
    DisconnectUTask(self, false);
    refs->lpcCleanUp(self);
    py::object tp, xc;
    {
        Hold h(s->md);
        if (s->invalid.load(std::memory_order_acquire)) return;
        s->invalid.store(true, std::memory_order_release);
        tp = Take(s->tp);
        xc = Take(s->xc);
        ClearData(*s);
        s->xp.Store(nullptr);
        s->xc.Store(nullptr);
        s->utm.Store(nullptr);
        s->xrn.store(kNoNumber, std::memory_order_release);
    }
    // The profile of the driving task and the timing card are released
    // outside the data mutex.
    if (!tp.is_none()) tp.attr("CleanUp")();
    if (!xc.is_none()) xc.attr("CleanUp")();
}

long long AccessKey() {
    py::object init = refs->cls.attr("__init__");
    const Py_hash_t h = PyObject_Hash(py::str(init).ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<long long>(h);
}

bool SetPRFC(py::handle ak_, py::handle prfc_) {
    const bool match = PyLong_Check(ak_.ptr()) && zeqkit::Eq(ak_, py::int_(AccessKey()));
    if (!match) {
        LogOEC("VFE_00035");
        return false;
    }
    if (!prfc_.is_none()) (void)refs->prfc.SetIfEmpty(prfc_.ptr());
    else refs->prfc.Store(nullptr);
    return true;
}

py::object ToString(py::handle self) {
    ConnState* s = St(self.ptr());
    if (!s || s->invalid.load(std::memory_order_acquire)) return py::type::handle_of(self).attr("__name__");
    py::object res = LogPrefix(*s);
    py::object a = AgentOf(*s);
    if (!a.is_none()) res = res.attr("__add__")(Text("eMisc_Shared_FmtStr_008").format(py::str(a)));
    return res;
}

// ------------------------------------------------------------ hot paths

// Runs a cold report; 0, or -1 with the error set.
template <typename F>
int Cold(F&& f) {
    return zeqkit::GuardStatus([&] { f(); });
}

int UtDisconnectedC(ConnState& s) {
    if (s.invalid.load(std::memory_order_acquire)) return 0;
    if (const int r = MirrorSetUnheld(s, false); r >= 0) return r;
    zeqkit::ReentrantGuard g(s.md);
    if (!g.held()) {
        PyErr_SetString(PyExc_RuntimeError, "the data mutex of the user-task connection could not be taken");
        return -1;
    }
    return !s.invalid.load(std::memory_order_acquire) && !s.utm.IsSet();
}

// The operator kept for a request, or null: *res then holds the refusal's
// answer (or null with an error set). held: an object the caller holds for
// the whole call (or null); an operator that is that object comes back
// borrowed. kinds: for a message the send owns (the table's SendKnown), set
// to what the framework thread's OwnMessageKinds answered when the checks
// asked it (else left as it was: not asked).
zeqkit::MaybeRef KeptOperator(ConnState& s, bool send, PyObject* xmsg, PyObject** res, PyObject* self,
                              PyObject* held = nullptr, zeqkit::capi::OwnKinds* kinds = nullptr) {
    *res = nullptr;
    auto answer = [&](long v) -> zeqkit::MaybeRef {
        *res = send ? Py_NewRef(Py_False) : PyLong_FromLong(v);
        return {};
    };
    const int d = UtDisconnectedC(s);
    if (d < 0) return {};
    if (d) return answer(0);
    const int n = zeqkit::capi::Ask(refs->clientApi, self, zeqkit::capi::lpcmember::kIsLifeProxyModeNormal, true);
    if (n < 0) return {};
    if (!n) return answer(0);
    if (CoreTaskDisconnected(s)) {
        if (Cold([&] {
                py::object msg = Text(send ? "eLogMsg_ClientTaskConn_TID_030" : "eLogMsg_ClientTaskConn_TID_031").format(Label(s));
                if (send) refs->logport.attr("_LogErrorEC")(Code("UE_00178"), msg);
                else XLogWarning(msg);
            }) < 0)
            return {};
        return answer(-1);
    }
    // What the data mutex guards of the request, read at once: as under the
    // mutex while no thread holds it (its writers all hold it), else under
    // it; the checks below run after it is given back.
    struct {
        bool invalid = false, bound = false, bM = false;
        int xs = -1;
        zeqkit::MaybeRef op;
        void Read(ConnState& c, PyObject* held) {
            invalid = c.invalid.load(std::memory_order_acquire);
            bound = c.bound.load(std::memory_order_acquire);
            xs = c.xs.load(std::memory_order_acquire);
            bM = c.bM.load(std::memory_order_acquire);
            // The caller's object is compared, not taken: it holds it.
            op = held && c.sndOp.Is(held) ? zeqkit::MaybeRef::Borrowed(held) : zeqkit::MaybeRef(Ref(c.sndOp.Load()));
        }
    } o;
    if (!s.md.ReadUnheld([&] { o.Read(s, held); })) {
        o.op = zeqkit::MaybeRef();  // let go of before the mutex is taken: no release runs under it
        zeqkit::ReentrantGuard g(s.md);
        if (!g.held()) {
            PyErr_SetString(PyExc_RuntimeError, "the data mutex of the user-task connection could not be taken");
            return {};
        }
        o.Read(s, held);
    }
    // Cleaned up meanwhile: the answer of an invalid connection.
    if (o.invalid) return answer(0);
    const char* code = nullptr;
    if (!o.bound) {
        code = "VFE_00024";
    } else if (send) {
        if (o.xs < 0 || o.xs == kAborting) return answer(0);
        if (!o.bM) {
            // An owned message's kinds from one read of its header answer
            // its isInternalMsg as well.
            const auto* ct = kinds ? refs->threadApi.Get() : nullptr;
            if (ct) ct->OwnMessageKinds(xmsg, kinds);
            const int k = ct ? kinds->kinds : 2;
            const auto* x = refs->xmsgApi.Get();
            const int im = k != 2 ? k == 3
                           : x && Py_TYPE(xmsg) == x->messageType ? x->IsInternalMsg(xmsg)
                                                                  : zeqkit::AttrTruth(xmsg, refs->sIsInternalMsg);
            if (im < 0) return {};
            if (im) code = "VFE_00942";
            else if (refs->sshare->IsSenderExternalQueueSupportMandatory()) code = "VFE_00943";
        }
    } else {
        if (!o.bM) code = "VFE_00027";
        else if (o.xs != kRunning && o.xs != kStopping) return answer(-1);
    }
    if (code) {
        if (Cold([&] { LogOEC(code); }) < 0) return {};
        return answer(-1);
    }
    if (!o.op) return answer(-1);
    return std::move(o.op);
}

// The send of xmsg; checked: a message its caller has built for this send
// and found valid, runningTask the sender found running (the table's
// SendKnown), handed to the framework thread's own send with what is known
// while the operator's class calls that.
[[gnu::noinline]] PyObject* Send(PyObject* self, PyObject* xmsg, bool checked, PyObject* runningTask) {
    ConnState* s = refs->state.BorrowOrRaise(self);
    if (!s) return nullptr;
    PyObject* res;
    zeqkit::capi::OwnKinds kinds;
    zeqkit::MaybeRef op = KeptOperator(*s, true, xmsg, &res, self, runningTask, checked ? &kinds : nullptr);
    if (!op) return res;
    namespace cs = zeqkit::capi::ctsend;
    if (checked)
        if (const auto* ct = refs->threadApi.Get(); ct && refs->opSend.Remembered(op.get()) == ct->sendMeth) {
            const unsigned own = op.get() == runningTask ? cs::kOwnRunning : 0u;
            return ct->SendOwned(op.get(), xmsg, own, &kinds);
        }
    return refs->opSend.Call(op.get(), xmsg);
}

PyObject* SendXMsg(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!BindArgs("_SendXMsg", {"xmsg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Send(self, a[0], false, nullptr);
}
PyObject* ApiSendKnown(PyObject* cc, PyObject* xmsg, PyObject* runningTask) {
    return Send(cc, xmsg, true, runningTask);
}

PyObject* TriggerQueueProcessing(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!BindArgs("_TriggerQueueProcessing", {"bExtQueue_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    ConnState* s = refs->state.BorrowOrRaise(self);
    if (!s) return nullptr;
    PyObject* res;
    zeqkit::MaybeRef op = KeptOperator(*s, false, nullptr, &res, self);
    if (!op) return res;
    PyObject* argv[2] = {op.get(), a[0]};
    return PyObject_VectorcallMethod(refs->sTriggerQueueProc, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The new run number, kNoNumber for a connection without one; -1 with an
// exception set for an object without the native state.
int CountEu(PyObject* self, long long& next) {
    ConnState* s = refs->state.BorrowOrRaise(self);
    if (!s) return -1;
    long long cur = s->xrn.load(std::memory_order_acquire);
    while (cur != kNoNumber) {
        if (s->xrn.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) break;
    }
    next = cur == kNoNumber ? kNoNumber : cur + 1;
    return 0;
}

PyObject* IncEuRNumber(PyObject* self, PyObject*) {
    long long next = 0;
    if (CountEu(self, next) < 0) return nullptr;
    if (next == kNoNumber) Py_RETURN_NONE;
    return PyLong_FromLongLong(next);
}

int ApiIncEu(PyObject* self) {
    long long next = 0;
    return CountEu(self, next);
}

PyMethodDef g_hotMethods[] = {
    ZEQ_FAST("_SendXMsg", SendXMsg, "_SendXMsg(xmsg_): hands an API message to the driving task's message operator."),
    ZEQ_FAST("_TriggerQueueProcessing", TriggerQueueProcessing,
             "_TriggerQueueProcessing(bExtQueue_): asks the driving runnable to process a queue now."),
    ZEQ_NOARG("_IncEuRNumber", IncEuRNumber, "Adds one to the run-phase iteration number of a bound connection."),
    {nullptr, nullptr, 0, nullptr},
};

enum Query {
    qStarted, qPending, qRunning, qDone, qCanceled, qFailed, qStopping, qCanceling, qAborting, qIter, qAgent,
    qUtConnected, qTaskUID, qTaskConfig
};

// The three reads a send asks of the receiver and the sender (whether the
// user task is attached, its id, its frozen profile): an uninitialised
// connection answers an AttributeError, as the object's other operations do.
PyObject* GetLink(PyObject* self, Query q) {
    ConnState* s = refs->state.BorrowOrRaise(self);
    if (!s) return nullptr;
    switch (q) {
        case qUtConnected: return zeqkit::Guard([s] { return zeqkit::Bool(UtConnected(*s)); });
        case qTaskConfig: {
            PyObject* p = s->xp.Load();
            return p ? p : Py_NewRef(Py_None);
        }
        default: break;
    }
    return zeqkit::Guard([s]() -> py::object {
        if (s->invalid.load(std::memory_order_acquire) || UtDisconnected(*s)) return py::none();
        py::object m = AttachedMirror(*s);
        return m.is_none() ? m : py::object(m.attr("mrUTaskUID"));
    });
}

PyObject* GetQuery(PyObject* self, void* closure) {
    const auto q = static_cast<Query>(reinterpret_cast<intptr_t>(closure));
    if (q >= qUtConnected) return GetLink(self, q);
    ConnState* s = refs->state.BorrowOwned(self);
    if (!s) {
        if (q == qIter || q == qAgent) Py_RETURN_NONE;
        Py_RETURN_FALSE;
    }
    if (q == qIter) {
        const long long n = s->xrn.load(std::memory_order_acquire);
        return n == kNoNumber ? Py_NewRef(Py_None) : PyLong_FromLongLong(n);
    }
    if (q == qAgent) {
        if (s->invalid.load(std::memory_order_acquire)) Py_RETURN_NONE;
        // A mirror of exactly the mirror class whose class state the table
        // met with the class's own getter is read in place (announced while
        // that getter runs): no count on the mirror, which the thread that
        // made it owns. Another getter under the name (which may run
        // interpreter code) is called by the ordinary read, which also
        // raises for a mirror never initialised.
        struct Read {
            PyObject* agent;
            bool done;
        };
        PyTypeObject* const mirrorType = reinterpret_cast<PyTypeObject*>(refs->mirrorCls.ptr());
        const Read r = s->utm.WithStored([mirrorType](PyObject* m) noexcept -> Read {
            if (!m) return {Py_NewRef(Py_None), true};
            if (Py_TYPE(m) != mirrorType) return {nullptr, false};
            bool kept = false;
            PyObject* a = refs->mrAgent.GetKept(m, &kept);
            return {a, kept};
        });
        if (r.done) return r.agent;
        Ref m(s->utm.Load());
        if (!m) Py_RETURN_NONE;
        return refs->mrAgent.Get(m.get());
    }
    if (!s->bound.load(std::memory_order_acquire)) Py_RETURN_FALSE;
    const int xs = s->xs.load(std::memory_order_acquire);
    bool r = false;
    switch (q) {
        case qStarted: r = xs > kInit; break;
        case qPending: r = xs == kPending; break;
        case qRunning: r = xs == kRunning; break;
        case qDone: r = xs == kDone; break;
        case qCanceled: r = xs == kCanceled; break;
        case qFailed: r = xs == kFailed; break;
        case qStopping: r = xs == kStopping; break;
        case qCanceling: r = xs == kCanceling; break;
        case qAborting: r = xs == kAborting; break;
        default: break;
    }
    return zeqkit::Bool(r);
}

#define ZEQ_Q(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
// The native table: a send's reads of the connection in one step (what
// _isUTConnected, _isRunning, _isStopping, _isCanceling and _taskConfig
// answer): the link under the data mutex, the state word as its getters
// read it.
zeqkit::capi::ClientTaskConnApi g_api{};
// The state and (config) the task configuration of a send's reads.
void StateFacts(ConnState* s, int config, zeqkit::capi::ClientTaskConnFacts& f) {
    if (s->bound.load(std::memory_order_acquire)) {
        const int xs = s->xs.load(std::memory_order_acquire);
        f.running = xs == kRunning;
        f.stopping = xs == kStopping;
        f.canceling = xs == kCanceling;
    }
    if (config) {
        PyObject* p = s->xp.Load();
        f.taskConfig = p ? p : Py_NewRef(Py_None);
    }
}
int ApiSendFacts(PyObject* cc, int config, zeqkit::capi::ClientTaskConnFacts* out) {
    if (Py_TYPE(cc) != g_api.connType) return 0;
    ConnState* s = refs->state.BorrowOwned(cc);
    if (!s) return 0;  // its getters raise or answer as they do
    zeqkit::capi::ClientTaskConnFacts f{};
    f.connected = zeqkit::GuardStatus([s] { return UtConnected(*s) ? 1 : 0; });
    if (f.connected < 0) return -1;
    StateFacts(s, config, f);
    *out = f;
    return 1;
}
int ApiSendFactsUnheld(PyObject* cc, int config, zeqkit::capi::ClientTaskConnFacts* out) noexcept {
    ConnState* s = cc && Py_TYPE(cc) == g_api.connType ? refs->state.BorrowOwned(cc) : nullptr;
    if (!s || s->invalid.load(std::memory_order_acquire) || MirrorSetUnheld(*s, true) != 1) return 0;
    zeqkit::capi::ClientTaskConnFacts f{};
    f.connected = 1;
    StateFacts(s, config, f);
    *out = f;
    return 1;
}

PyGetSetDef g_getSets[] = {
    {"_isStarted", GetQuery, nullptr, nullptr, ZEQ_Q(qStarted)},
    {"_isPendingRun", GetQuery, nullptr, nullptr, ZEQ_Q(qPending)},
    {"_isRunning", GetQuery, nullptr, nullptr, ZEQ_Q(qRunning)},
    {"_isDone", GetQuery, nullptr, nullptr, ZEQ_Q(qDone)},
    {"_isCanceled", GetQuery, nullptr, nullptr, ZEQ_Q(qCanceled)},
    {"_isFailed", GetQuery, nullptr, nullptr, ZEQ_Q(qFailed)},
    {"_isStopping", GetQuery, nullptr, nullptr, ZEQ_Q(qStopping)},
    {"_isCanceling", GetQuery, nullptr, nullptr, ZEQ_Q(qCanceling)},
    {"_isAborting", GetQuery, nullptr, nullptr, ZEQ_Q(qAborting)},
    {"_curRunPhaseIterationNo", GetQuery, nullptr, nullptr, ZEQ_Q(qIter)},
    {"_utAgent", GetQuery, nullptr, nullptr, ZEQ_Q(qAgent)},
    {"_isUTConnected", GetQuery, nullptr, nullptr, ZEQ_Q(qUtConnected)},
    {"_taskUID", GetQuery, nullptr, nullptr, ZEQ_Q(qTaskUID)},
    {"_taskConfig", GetQuery, nullptr, nullptr, ZEQ_Q(qTaskConfig)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ class

void DefineClass(py::module_& m, const py::object& lpc, const py::object& iutc) {
    ClassBuilder b(m, "_ClientTaskConn", py::make_tuple(lpc, iutc));
    b.Doc("The connection between a user task and the framework task that drives it.");
    b.Slots({"__s"});
    b.Method("__init__", [](py::handle self, py::object utm_, py::object xtCfg_) { Init(self, utm_, xtCfg_); },
             py::arg("self"), py::arg("utm_"), py::arg("xtCfg_"));
    for (const PyGetSetDef* g = g_getSets; g->name; ++g) b.Attr(g->name, py::none());
    b.Property("_xCard", [](py::handle self) { return Take(StOrRaise(self).xc); });
    b.Property("_utXStateToString", [](py::handle self) -> py::object {
        ConnState& s = StOrRaise(self);
        if (s.invalid.load(std::memory_order_acquire) || CoreTaskDisconnected(s)) return py::none();
        const int x = s.xs.load(std::memory_order_acquire);
        if (x < 0) return py::none();
        return py::reinterpret_borrow<py::object>(refs->xs[x]).attr("compactName");
    });
    b.Property("_currentError", [](py::handle self) { return CurrentError(self); });
    // The private queries, as the connection's operations ask them.
    b.Property("_ClientTaskConn__isInvalid", [](py::handle self) {
        ConnState* s = St(self.ptr());
        return !s || s->invalid.load(std::memory_order_acquire);
    });
    b.Property("_ClientTaskConn__isCoreTaskDisconnected", [](py::handle self) { return CoreTaskDisconnected(StOrRaise(self)); });
    b.Property("_ClientTaskConn__isFwUnavailable", [](py::handle) { return IsFwUnavailable(); });
    b.Property("_ClientTaskConn__isLifeProxyUnavailable", [](py::handle self) { return LifeProxyUnavailable(self); });
    b.Property("_ClientTaskConn__isUtConnected", [](py::handle self) { return UtConnected(StOrRaise(self)); });
    b.Property("_ClientTaskConn__isUtDisconnected", [](py::handle self) { return UtDisconnected(StOrRaise(self)); });
    b.Property("_ClientTaskConn__utaskName", [](py::handle self) { return UTaskName(StOrRaise(self)); });
    b.Property("_ClientTaskConn__utaskUID", [](py::handle self) { return UTaskUID(StOrRaise(self)); });
    b.Property("_ClientTaskConn__logPrefix", [](py::handle self) { return LogPrefix(StOrRaise(self)); });
    b.Method("_ClientTaskConn__GetFormattedUTLabel", [](py::handle self) { return Label(StOrRaise(self)); });
    b.Method("_UpdateUTD", [](py::handle self, py::object atask_) { return UpdateUTD(self, atask_); },
             py::arg("self"), py::arg("atask_"));
    b.Method("_DisconnectUTask", [](py::handle self, py::object d) { DisconnectUTask(self, zeqkit::Truth(d)); },
             py::arg("self"), py::arg("bDetachApiRequest_") = false);
    b.Method("_StartUTask", [](py::handle self, py::args a, py::kwargs k) { return StartUTask(self, a, k); });
    b.Method("_StopUTask", [](py::handle self, py::object c, py::object d) { return StopUTask(self, c, d); },
             py::arg("self"), py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
    b.Method("_JoinUTask", [](py::handle self, py::object t) { return JoinUTask(self, t); }, py::arg("self"),
             py::arg("timeout_") = py::none());
    b.Method("_PcSelfCheck", [](py::handle self) { return SelfCheck(self); });
    b.Method("_ClearCurrentError", [](py::handle self) { return ClearCurrentError(self); });
    b.Method("_SetTaskError", [](py::handle self, py::object f, py::object msg, py::object code) {
        SetTaskError(self, f, msg, code);
    }, py::arg("self"), py::arg("bFatal_"), py::arg("errMsg_"), py::arg("errCode_") = py::none());
    b.Method("_CleanUp", [](py::handle self) { CleanUpHook(self); });
    b.Method("_ToString", [](py::handle self) { return ToString(self); });
    b.Static("_SetPRFC", [](py::object ak_, py::object prfc_) { return SetPRFC(ak_, prfc_); }, py::arg("ak_"),
             py::arg("prfc_"));
    b.Static("_ClsDepInjection", [](py::object, py::object ak_, py::object prfc_) { return SetPRFC(ak_, prfc_); },
             py::arg("dinjCmd_"), py::arg("ak_"), py::arg("prfc_"));
    py::object cls = b.Build();
    refs->state.Bind(cls.ptr(), "_ClientTaskConn__s", "zeqkitrte.clienttaskconn._ClientTaskConn");
    refs->cls = cls;
    zeqkit::AddMethods(cls.ptr(), g_hotMethods);
    zeqkit::AddGetSets(cls, g_getSets);
    g_api.version = zeqkit::capi::kClientTaskConnApiVersion;
    g_api.connType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    g_api.SendFacts = ApiSendFacts;
    g_api.SendFactsUnheld = ApiSendFactsUnheld;
    g_api.incEuMeth = IncEuRNumber;
    g_api.IncEu = ApiIncEu;
    g_api.sendMeth = ZEQ_FASTCALL(SendXMsg);
    g_api.SendKnown = ApiSendKnown;
    if (zeqkit::PublishApi(m.ptr(), &g_api, zeqkit::capi::kClientTaskConnApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(clienttaskconn, m) {
    m.doc() = "User-task connection: the link between a user task and its driving framework task.";
    Refs& r = refs.Create();
    const py::object lpc = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    const py::object iutc = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTaskConn");
    r.lpcInit = lpc.attr("__init__");
    r.lpcCleanUp = lpc.attr("_CleanUp");
    r.iutcInit = iutc.attr("__init__");
    r.iUTAgent = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTAgent");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    r.mirrorCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskdefs", "_UTaskMirror");
    r.xsCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskdefs", "_EUTaskXState");
    r.confExtCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.xtaskconfext", "_XTaskConfExt");
    r.taskXSheet = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    r.scr = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
    r.preCheck = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_ATaskActPreCheck");
    r.taskActID = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_EATaskActID");
    r.timeoutCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    zeqkit::Import("_rfwg.apigate");
    static const char* kXs[9] = {"eUTInitialized", "eUTPendingRun", "eUTRunning", "eUTDone", "eUTCanceled",
                                 "eUTFailed", "eUTStopping", "eUTCanceling", "eUTAborting"};
    for (int i = 0; i < 9; ++i) r.xs[i] = zeqkit::Keep(r.xsCls.attr(kXs[i]));
    r.ap = zeqkit::capi::ImportCoreApiConnApApi();
    r.sshare = zeqkit::capi::ImportSvcSShareApi();
    if (!r.ap || !r.sshare) throw py::error_already_set();
    r.sTaskAdminAvail = zeqkit::Intern("_PcIsTaskAdminAvailable");
    r.sSendMessage = zeqkit::Intern("_SendMessage");
    r.sTriggerQueueProc = zeqkit::Intern("_TriggerQueueProc");
    r.sIsInternalMsg = zeqkit::Intern("isInternalMsg");
    r.sMrUTAgent = zeqkit::Intern("mrUTAgent");
    if (!(r.clientApi = zeqkit::capi::ImportLifeProxyClientApi())) throw py::error_already_set();
    r.opSend.Bind(r.sSendMessage);
    r.mrAgent.Bind(r.sMrUTAgent);
    r.mrAgent.BindOwn(reinterpret_cast<PyTypeObject*>(r.mirrorCls.ptr()));
    r.text.Load();
    DefineClass(m, lpc, iutc);
}
