// The process agent _XProcessAgent: the object behind one front-end child
// process. It creates and holds the process connection _XProcLink to exactly
// one child, forwards start, join and terminate to it, and keeps what is
// known about the child's end (terminal state, exit code, the data the child
// supplied or the exception it raised) after the connection is gone.
//
// Fields: the ten private slots __pn, __l, __pan, __pid, __uid, __pxc, __psd,
// __xpc, __tst, __pxcp, read-only from the interpreter and written natively
// (zeqkit::SlotFields: each write replaces its reference whole, so a reader
// without the lock sees the old or the new value). The agent is valid
// exactly while __uid is set; an invalid agent has no lock.
//
// Lock: __l holds the project's native re-entrant lock (_NativeRLock of
// lockresb), rank 2, the outermost object lock of a child process: its
// holder calls into the connection (which takes its own _Mutex, then the
// state holder's), and the connection may call _OnPTerminated back on the
// same thread (re-entrant). A query may therefore wait while another thread
// evaluates the same child's end: at most about half a second (the token
// poll, the close wait for the exit of a child that delivered its result or
// of the connection's release, each ending as the child exits), never
// without bound. _Join holds it only to read; the join itself waits on the
// child's exit without it.
//
// Not hot per message. The process manager reads _isAttachedToFW,
// _isStarted and _isTerminated of every agent per run cycle: native getters
// which, once the terminal state is cached, answer from it under the lock
// without calling out.
//
// The connection class, the configuration share and the direct printer are
// read from this module's attributes at each construction (a cold path), so
// that the module's names stay the ones the agent uses.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// Fields of the two native field sets (SlotFields binds at most eight each).
enum FieldA { kPn = 0, kL = 1, kPan = 2, kPid = 3, kUid = 4 };
enum FieldB { kPxc = 0, kPsd = 1, kXpc = 2, kTst = 3, kPxcp = 4 };

struct Refs {
    zeqkit::SlotFields a, b;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    zeqkit::TextDb text;
    PyObject* cls = nullptr;     // _XProcessAgent
    PyObject* module = nullptr;  // this module (its names, read per construction)
    py::object slotsBaseInit, ifInit, pxsException, hmcptx, fromInt2Str, dash, textIDs;
    PyObject* detachedCode = nullptr;  // the integer value of eDetachedFromFW
    long stRunning = 0, stTermByCmd = 0, stDone = 0, stFailed = 0, stInit = 0;
};
zeqkit::ModuleState<Refs> refs;

PyObject* A(PyObject* self, int i) { return refs->a.Get(self, i); }
PyObject* B(PyObject* self, int i) { return refs->b.Get(self, i); }
bool IsInvalid(PyObject* self) { return !refs->a.IsSet(self, kUid); }

void CheckSelf(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(refs->cls)))
        throw py::type_error("a _XProcessAgent object is required");
}

// The agent's lock held for a scope. The take waits without limit for a
// holder that runs a bounded section (see the file comment); it fails only
// on a closed lock, which the agent never closes: then the operation raises.
class Held {
public:
    explicit Held(PyObject* self) : m_lock(A(self, kL)), m_me(zeqkit::ThreadKey()) {
        if (Py_TYPE(m_lock.get()) != refs->lockApi->rlockType) {
            PyErr_SetString(PyExc_RuntimeError, "the process agent has no lock");
            throw py::error_already_set();
        }
        if (zeqkit::lockres::NativeLock(m_lock.get()).Acquire(m_me, -1) != zeqkit::Acq::kOk) {
            PyErr_SetString(PyExc_RuntimeError, "the process agent's lock could not be taken");
            throw py::error_already_set();
        }
    }
    ~Held() { zeqkit::lockres::NativeLock(m_lock.get()).Release(m_me); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Ref m_lock;
    unsigned long m_me;
};

// The value of a process state (an _EPState member, or anything integral);
// -1 for anything else, which then answers through its own predicates.
long StateValue(PyObject* st) {
    if (!PyLong_Check(st)) return -1;
    const long v = PyLong_AsLong(st);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return v;
}

enum class Pred { kStarted, kRunning, kDone, kFailed, kTermByCmd, kTerminated };

bool Is(PyObject* st, Pred p) {
    const long v = StateValue(st);
    if (v < 0) {
        static const char* const kNames[] = {"isPStarted", "isPRunning", "isPDone", "isPFailed",
                                             "isPTerminatedByCmd", "isPTerminated"};
        return zeqkit::Truth(py::handle(st).attr(kNames[static_cast<int>(p)]));
    }
    const Refs& r = *refs;
    switch (p) {
        case Pred::kStarted: return v > r.stInit;
        case Pred::kRunning: return v == r.stRunning;
        case Pred::kDone: return v == r.stDone;
        case Pred::kFailed: return v == r.stFailed;
        case Pred::kTermByCmd: return v == r.stTermByCmd;
        case Pred::kTerminated: return v > r.stRunning;
    }
    return false;
}

// The refresh of the cached terminal state from the connection; called with
// __l held. The connection may report the end (_OnPTerminated) during the
// call, on this thread. Answers the connection's state (None included), or
// the cached one without a connection.
Ref UpdateTermState(PyObject* self) {
    Ref xpc(B(self, kXpc));
    if (xpc.get() == Py_None) return Ref(B(self, kTst));
    Ref s(PyObject_CallMethodNoArgs(xpc.get(), ZEQ_NAME("_GetPState").ptr()));
    if (!s) throw py::error_already_set();
    if (s.get() != Py_None && Is(s.get(), Pred::kTerminated) && !refs->b.IsSet(self, kTst))
        refs->b.Put(self, kTst, s.get());
    return s;
}

// ------------------------------------------------------------ queries

enum Query : intptr_t {
    qAttached, qStarted, qTerminated, qRunning, qDone, qFailed, qTermByCmd,
    qExitCode, qExitCodeAsStr, qSuppliedData, qException, qPid, qAliasName, qName, qInvalid
};

// A state query of a valid agent, with __l held.
bool StateAnswer(PyObject* self, Query q) {
    if (q == qAttached) return refs->b.IsSet(self, kXpc);
    Ref tst(B(self, kTst));
    if (tst.get() != Py_None) {
        switch (q) {
            case qStarted:
            case qTerminated: return true;
            case qRunning: return false;
            case qDone: return Is(tst.get(), Pred::kDone);
            case qFailed: return Is(tst.get(), Pred::kFailed);
            default: return Is(tst.get(), Pred::kTermByCmd);
        }
    }
    Ref s = UpdateTermState(self);
    if (s.get() == Py_None) return q == qTerminated;
    switch (q) {
        case qStarted: return Is(s.get(), Pred::kStarted);
        case qTerminated: return Is(s.get(), Pred::kTerminated);
        case qRunning: return Is(s.get(), Pred::kRunning);
        case qDone: return Is(s.get(), Pred::kDone);
        case qFailed: return Is(s.get(), Pred::kFailed);
        default: return Is(s.get(), Pred::kTermByCmd);
    }
}

PyObject* ExitCodeAsStr(PyObject* self) {
    Ref pxc(B(self, kPxc));
    return refs->fromInt2Str(py::handle(pxc.get())).release().ptr();
}

PyObject* QueryBody(PyObject* self, Query q) {
    switch (q) {
        case qPid: return A(self, kPid);
        case qAliasName: return A(self, kPan);
        case qName: return A(self, kPn);
        case qInvalid: return zeqkit::Bool(IsInvalid(self));
        default: break;
    }
    const bool value = q >= qExitCode;
    if (IsInvalid(self)) return value ? Py_NewRef(Py_None) : zeqkit::Bool(false);
    Held held(self);
    switch (q) {
        case qExitCode: return B(self, kPxc);
        case qExitCodeAsStr: return ExitCodeAsStr(self);
        case qSuppliedData: return B(self, kPsd);
        case qException: return B(self, kPxcp);
        default: return zeqkit::Bool(StateAnswer(self, q));
    }
}

PyObject* Get(PyObject* self, void* closure) {
    return zeqkit::Guard([&] { return QueryBody(self, static_cast<Query>(reinterpret_cast<intptr_t>(closure))); });
}

#define ZEQ_AQ(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
PyGetSetDef g_getSets[] = {
    {"_isAttachedToFW", Get, nullptr, nullptr, ZEQ_AQ(qAttached)},
    {"_isStarted", Get, nullptr, nullptr, ZEQ_AQ(qStarted)},
    {"_isTerminated", Get, nullptr, nullptr, ZEQ_AQ(qTerminated)},
    {"_xprocessPID", Get, nullptr, nullptr, ZEQ_AQ(qPid)},
    {"_xprocessAliasName", Get, nullptr, nullptr, ZEQ_AQ(qAliasName)},
    {"_xprocessName", Get, nullptr, nullptr, ZEQ_AQ(qName)},
    {"_isRunning", Get, nullptr, nullptr, ZEQ_AQ(qRunning)},
    {"_isDone", Get, nullptr, nullptr, ZEQ_AQ(qDone)},
    {"_isFailed", Get, nullptr, nullptr, ZEQ_AQ(qFailed)},
    {"_isTerminatedByCmd", Get, nullptr, nullptr, ZEQ_AQ(qTermByCmd)},
    {"_xprocessExitCode", Get, nullptr, nullptr, ZEQ_AQ(qExitCode)},
    {"_xprocessExitCodeAsStr", Get, nullptr, nullptr, ZEQ_AQ(qExitCodeAsStr)},
    {"_xprocessSuppliedData", Get, nullptr, nullptr, ZEQ_AQ(qSuppliedData)},
    {"_xprocessException", Get, nullptr, nullptr, ZEQ_AQ(qException)},
    {"_XProcessAgent__isInvalid", Get, nullptr, nullptr, ZEQ_AQ(qInvalid)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ construction

py::object ModAttr(const char* n) { return py::reinterpret_borrow<py::object>(refs->module).attr(n); }

void Init(py::handle self, py::object target_, py::object aliasn_, py::object pname_, py::object maxSDSize_) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    // A repeated __init__ never replaces the state of an agent: the object
    // base's mark is set once its constructor ran.
    PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(refs->a.MarkAddr(s)));
    if (mark == Py_True || mark == Py_False) return;
    refs->slotsBaseInit(self);
    refs->ifInit(self);
    for (int i : {kL, kPn, kPan}) refs->a.Put(s, i, Py_None);
    for (int i : {kTst, kPxc, kPsd}) refs->b.Put(s, i, Py_None);
    refs->a.Put(s, kPid, Py_None);
    refs->a.Put(s, kUid, Py_None);
    refs->b.Put(s, kXpc, Py_None);
    refs->b.Put(s, kPxcp, Py_None);

    py::object share = ModAttr("_ssshare");
    if (zeqkit::Truth(share.attr("_WarnOnDisabledSubsysMP")(
            py::arg("annexID_") = refs->textIDs.attr("eMisc_Shared_Disabled_Subsys_MP"))))
        return;
    if (!zeqkit::Truth(share.attr("_IsRteCfgFrozen")())) {
        ModAttr("vlogport").attr("_LogUrgentWarning")(refs->text.Str("eLogMsg_XProcessAgent_001"),
                                                      py::arg("bForce_") = true);
        return;
    }
    py::object linkCls = ModAttr("_XProcLink");
    if (!zeqkit::Truth(linkCls.attr("_IsAvailable")())) return;
    py::object xpc = linkCls(self, target_, py::arg("aliasn_") = aliasn_, py::arg("pname_") = pname_,
                             py::arg("maxSDSize_") = maxSDSize_);
    if (!zeqkit::Truth(xpc.attr("isValid"))) {
        xpc.attr(ZEQ_NAME("CleanUp"))();
        self.attr(ZEQ_NAME("CleanUp"))();
        return;
    }
    Ref lock(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(refs->lockApi->rlockType)));
    if (!lock) throw py::error_already_set();
    refs->a.Put(s, kL, lock.get());
    refs->a.Put(s, kPn, xpc.attr("_processName").ptr());
    refs->a.Put(s, kPan, xpc.attr("_processAliasName").ptr());
    refs->a.Put(s, kUid, xpc.attr("_xprocessUID").ptr());
    refs->b.Put(s, kXpc, xpc.ptr());
}

// ------------------------------------------------------------ operations

py::object Start(py::handle self, py::args args_, py::kwargs kwargs_) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    if (IsInvalid(s)) return py::bool_(false);
    Held held(s);
    py::object xpc = zeqkit::Own(B(s, kXpc));
    if (xpc.is_none()) return py::bool_(false);
    py::object res = xpc.attr("_StartProcess")(*args_, **kwargs_);
    if (zeqkit::Truth(res)) {
        refs->a.Put(s, kPn, xpc.attr("_processName").ptr());
        refs->a.Put(s, kPid, xpc.attr("_processPID").ptr());
        refs->a.Put(s, kUid, xpc.attr("_xprocessUID").ptr());
    }
    return res;
}

py::object Join(py::handle self, py::object maxWTime_) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    if (IsInvalid(s)) return py::bool_(false);
    py::object xpc;
    {
        Held held(s);
        if (refs->b.IsSet(s, kTst)) return py::bool_(true);
        xpc = zeqkit::Own(B(s, kXpc));
        if (xpc.is_none()) return py::bool_(false);
    }
    return xpc.attr("_JoinProcess")(py::arg("timeout_") = maxWTime_);
}

// A connection the agent let go of that is still valid afterwards (a child
// never started, a refused termination) is released by its own detach,
// which gives back its token and leaves a running child running.
void ReleaseLetGo(const py::object& xpc) {
    if (!xpc.is_none() && zeqkit::Truth(xpc.attr("isValid"))) xpc.attr("_DetachFromFW")();
}

py::object Terminate(py::handle self) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    if (IsInvalid(s)) return py::bool_(false);
    py::object xpc, res;
    {
        Held held(s);
        xpc = zeqkit::Own(refs->b.Exchange(s, kXpc, Py_None));
        if (xpc.is_none()) return py::bool_(false);
        res = xpc.attr("_TerminateProcess")();
        ReleaseLetGo(xpc);
    }
    return res;
}

void OnPTerminated(py::handle self, py::object tst_, py::object xc_, py::object sd_) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    if (IsInvalid(s)) return;  // no lock: nothing changes
    py::object dropped;        // given back after the lock
    Held held(s);
    if (!refs->b.IsSet(s, kXpc) && !Is(tst_.ptr(), Pred::kTermByCmd)) return;
    refs->b.Put(s, kPxc, xc_.ptr());
    refs->b.Put(s, kTst, tst_.ptr());
    dropped = zeqkit::Own(refs->b.Exchange(s, kXpc, Py_None));
    if (zeqkit::IsInstance(sd_, refs->pxsException)) {
        py::object x = refs->hmcptx(sd_);
        refs->b.Put(s, kPxcp, x.ptr());
    } else {
        refs->b.Put(s, kPsd, sd_.ptr());
    }
}

void DetachFromFW(py::handle self) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    if (IsInvalid(s)) return;
    py::object xpc;
    Held held(s);
    xpc = zeqkit::Own(refs->b.Exchange(s, kXpc, Py_None));
    if (xpc.is_none()) return;
    py::object st = xpc.attr("_DetachFromFW")();
    if (!st.is_none() && !refs->b.IsSet(s, kTst) && Is(st.ptr(), Pred::kTerminated)) refs->b.Put(s, kTst, st.ptr());
    if (!refs->b.IsSet(s, kPxc)) refs->b.Put(s, kPxc, refs->detachedCode);
}

py::object ToString(py::handle self) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    const py::object& dash = refs->dash;
    py::str fmt = refs->text.Str("eXProcessAgent_ToString_001");
    if (IsInvalid(s)) return fmt.format(dash, dash, dash, dash, dash, dash);
    Held held(s);
    auto orDash = [&](PyObject* v) { return v == Py_None ? dash : py::reinterpret_steal<py::object>(Py_NewRef(v)); };
    py::object pn = zeqkit::Own(A(s, kPn)), pan = zeqkit::Own(A(s, kPan)), pxc = zeqkit::Own(B(s, kPxc));
    py::object pid = zeqkit::Own(A(s, kPid)), uid = zeqkit::Own(A(s, kUid)), tst = zeqkit::Own(B(s, kTst));
    py::object name = orDash(pn.ptr()), alias = orDash(pan.ptr());
    py::object xc = pxc.is_none() ? dash : zeqkit::Own(ExitCodeAsStr(s));
    py::object pidT = orDash(pid.ptr());
    py::object uidT = orDash(uid.ptr());
    if (!uid.is_none() && zeqkit::Eq(uid, py::int_(0))) uidT = py::none();
    py::object st = dash;
    if (!tst.is_none())
        st = refs->text.Str("eXProcessAgent_ToString_002")
                 .format(py::str(py::bool_(Is(tst.ptr(), Pred::kDone))), tst.attr("compactName"));
    return fmt.format(uidT, alias, name, pidT, xc, st);
}

void CleanUp(py::handle self) {
    CheckSelf(self);
    PyObject* s = self.ptr();
    if (IsInvalid(s)) return;
    py::object xpc = zeqkit::Own(refs->b.Exchange(s, kXpc, Py_None));
    ReleaseLetGo(xpc);
}

void DefineAgent(py::module_& m, const py::object& slotsBase, const py::object& iDelegate,
                 const py::object& override) {
    ClassBuilder b(m, "_XProcessAgent", py::make_tuple(slotsBase, iDelegate));
    b.Doc("The agent behind one front-end child process: owns its process connection and keeps the child's end.");
    b.Slots({"__pn", "__l", "__pan", "__pid", "__uid", "__pxc", "__psd", "__xpc", "__tst", "__pxcp"});
    b.Method("__init__", &Init, py::arg("self"), py::arg("target_"), py::arg("aliasn_") = py::none(),
             py::arg("pname_") = py::none(), py::arg("maxSDSize_") = py::none());
    // The text form through the object's own _ToString (a subclass's wins).
    b.Method("__str__", [](py::handle self) { return self.attr(ZEQ_NAME("_ToString"))(); }, py::arg("self"));
    for (const char* n : {"_isAttachedToFW", "_isStarted", "_isTerminated", "_xprocessPID", "_xprocessAliasName",
                          "_xprocessName"})
        b.Attr(n, py::none());
    py::object onPT = zeqkit::Function("_OnPTerminated", &OnPTerminated, py::arg("self"), py::arg("tst_"),
                          py::arg("xc_"), py::arg("sd_"));
    b.Attr("_OnPTerminated", override(zeqkit::AsMethod(onPT)));
    py::object detach = zeqkit::Function("_DetachFromFW", &DetachFromFW, py::arg("self"));
    b.Attr("_DetachFromFW", override(zeqkit::AsMethod(detach)));
    for (const char* n : {"_isRunning", "_isDone", "_isFailed", "_isTerminatedByCmd", "_xprocessExitCode",
                          "_xprocessExitCodeAsStr", "_xprocessSuppliedData", "_xprocessException"})
        b.Attr(n, py::none());
    b.Method("_Start", &Start, py::arg("self"));
    b.Method("_Join", &Join, py::arg("self"), py::arg("maxWTime_") = py::none());
    b.Method("_Terminate", &Terminate, py::arg("self"));
    b.Method("_ToString", &ToString, py::arg("self"));
    b.Method("_CleanUp", &CleanUp, py::arg("self"));
    b.Attr("__isInvalid", py::none());
    py::object cls = b.Build();
    refs->a.Bind(cls.ptr(), "_XProcessAgent", {"__pn", "__l", "__pan", "__pid", "__uid"}, slotsBase.ptr());
    refs->b.Bind(cls.ptr(), "_XProcessAgent", {"__pxc", "__psd", "__xpc", "__tst", "__pxcp"});
    zeqkit::AddGetSets(cls, g_getSets);
    refs->cls = zeqkit::Keep(cls);
}

}  // namespace

ZEQKIT_MODULE(xprocdelegate, m) {
    m.doc() = "The process agent behind a front-end child process.";
    Refs& r = refs.Create();
    r.module = m.ptr();  // the module outlives its own state's users
    r.lockApi = zeqkit::ImportLockResApi();
    if (!r.lockApi) throw py::error_already_set();
    // The agent's lock is the project's re-entrant lock with the surface of
    // the interpreter's RLock (its waits detach from the interpreter).
    m.attr("_PyRLock") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(r.lockApi->rlockType));
    m.attr("_ssshare") = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    const py::object iDelegate = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxproc", "_IXProcDelegate");
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    const py::object common = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    const py::object override = zeqkit::OverrideMarker();
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    const py::object errIDs = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsconsts", "_EPxsTXErrorID");
    r.pxsException = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsfaults", "_PxsException");
    const py::object states = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmp.xprocstatus", "_EPState");
    // The process connection (and with it multiprocessing) is loaded by the
    // first agent that makes one.
    static constexpr zeqkit::LateName kLate[] = {{"_XProcLink", "_rfw.fwssys.fwmp.xproclink", "_XProcLink", nullptr},
                                                 zeqkit::kLateOverride};
    zeqkit::LateNames(m, kLate);
    r.text.Load();
    m.attr("_ECoreTextID") = r.text.Ids();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    zeqkit::ImportFrom(m, "_rfwg.apigate", "IPTException");
    zeqkit::ImportFrom(m, "_rfwg.apigate", "IPTWrappedException");
    r.hmcptx = zeqkit::ImportFrom(m, "_rfwg.apigate", "_HMCPTX");

    r.slotsBaseInit = slotsBase.attr("__init__");
    r.ifInit = iDelegate.attr("__init__");
    r.fromInt2Str = errIDs.attr("_FromInt2Str");
    r.dash = common.attr("_CHAR_SIGN_DASH");
    r.textIDs = r.text.Ids();
    r.detachedCode = zeqkit::Keep(py::int_(errIDs.attr("eDetachedFromFW").attr("value")));
    auto val = [&](const char* n) { return py::cast<long>(py::int_(states.attr(n))); };
    r.stInit = val("ePInitialized");
    r.stRunning = val("ePRunning");
    r.stDone = val("ePDone");
    r.stFailed = val("ePFailed");
    r.stTermByCmd = val("ePTermByCmd");
    DefineAgent(m, slotsBase, iDelegate, override);
}
