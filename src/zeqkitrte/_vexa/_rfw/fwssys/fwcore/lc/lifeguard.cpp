// The lifecycle guard _LifeGuard: owner of the lifecycle state (records the
// starts, stops and failures of the lifecycle components, relays failures to
// the lifecycle manager and answers the lifecycle state queries) and of the
// lifecycle monitor thread (runs the lifecycle manager's framework set-up,
// raises the alive alarm of the framework main task and drives the
// coordinated shutdown to the final stop).
//
// Native state (nativestate.hpp). Everything a guard holds lives in a state
// kept in the private slot "__c", which is read-only from Python. A state a
// repeated initialisation replaced is retired, never freed while the guard
// lives. An operation keeps its own reference to the state while it runs;
// the per-task queries borrow it (their caller holds the guard for the
// call). The guard is a process-wide singleton: its registration is the
// interface's publication _ILifeGuard._sgltn, changed only under the
// module's registration lock, and an initialisation of a registered guard
// (a second guard, or the registered one again) is refused before anything
// is replaced. The owner clean-up runs once: it clears the validity under
// the guard lock first, then lets the state's objects go.
//
// Locks of a guard, in this order:
//   - the registration lock (rank 1, the creation lock of the singleton):
//     around the test of the publication and the registration, which runs
//     the interface's initialisation;
//   - the guard lock (rank 2, an object lock): the tree's re-entrant lock.
//     Held only around a call into the lifecycle state (whose own lock comes
//     next, and which reports a refused request through the direct log path
//     under it), never across a relay to the lifecycle manager, a report of
//     the guard's own (those run once it is given back) or any other call
//     out. A waiting thread detaches.
//   - the hand-over mutex (rank 3, a leaf PyMutex): makes the hand-overs
//     between the caller's thread and the monitor thread atomic: the start's
//     test-and-set of the thread, the stop's test and store of its semaphore
//     with its state change, and the monitor thread's taking of the pending
//     semaphore with the state change that goes with it. Under it run only
//     field copies and moves, never interpreter code: a reference a store
//     replaces is moved out and given back after the mutex, and the taken
//     semaphore is released (its release() may run any code, a guard
//     property included) once the mutex has been given back.
// Validity is an atomic flag, read before the guard lock is taken and again
// once it is held; the clean-up clears it under that lock, so a query that
// got the lock finds either a whole guard or an invalid one.
//
// The queries every task asks (operability at each start, failure state at
// each fault check) are C getters: one validity load, the state object's own
// native getter (resolved once, from the state's class) and a second
// validity load. The guard publishes its queries in a capsule on the class
// for the lifecycle proxy.
//
// Sources: this one (queries, recording, construction, clean-up, the
// classes and the module) and lifeguard_monitor.cpp (the monitor thread with
// its start, stop and join); what they share is in lifeguard_int.hpp.
#include "lifeguard_int.hpp"

#include <zeqkit/classvalue.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/slotaccess.hpp>

#include <array>
#include <string>
#include <utility>

namespace lifeguard {

using zeqkit::ClassBuilder;

zeqkit::ModuleState<Refs> refs;

py::object Text(const char* id) { return refs->texts.Raw(id); }

namespace {

// ------------------------------------------------------------ queries

// The state's own getter of a query, resolved once from the state class.
struct StateQuery {
    const char* name;
    PyObject* iname = nullptr;
    getter get = nullptr;
    void* closure = nullptr;
};
StateQuery kQueryTable[] = {
    {"isLcOperable"},        {"isLcCoreOperable"},  {"isLcStarted"},          {"isTaskManagerStarted"},
    {"isCoreMainStarted"},   {"isMainXTaskStarted"}, {"isLcStopped"},         {"isTaskManagerStopped"},
    {"isCoreMainStopped"},   {"isMainXTaskStopped"}, {"isLcFailed"},          {"isTaskManagerFailed"},
    {"isFwCompFailed"},      {"isCoreMainFailed"},  {"isXTaskFailed"},        {"isMainXTaskFailed"},
    {"isMiscCompFailed"},    {"hasLcAnyFailureState"}, {"lifeFrcView"},
};
constexpr int kNumQueries = static_cast<int>(sizeof(kQueryTable) / sizeof(kQueryTable[0]));

void ResolveQueries(PyObject* stateCls) {
    for (StateQuery& q : kQueryTable) {
        q.iname = zeqkit::Intern(q.name);
        PyObject* d = PyObject_GetAttr(stateCls, q.iname);
        if (!d) throw py::error_already_set();
        if (PyObject_TypeCheck(d, &PyGetSetDescr_Type)) {
            PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset;
            q.get = def->get;
            q.closure = def->closure;
        }
        Py_DECREF(d);  // the class keeps the descriptor
    }
}

// Calls the state's query; null with an exception set on failure.
PyObject* AskState(PyObject* st, const StateQuery& q) {
    if (q.get && Py_IS_TYPE(st, reinterpret_cast<PyTypeObject*>(refs->lifeStateCls.ptr()))) return q.get(st, q.closure);
    return PyObject_GetAttr(st, q.iname);
}

// Holds the guard lock of a valid guard; ok() tells whether the guard is
// still valid once the lock is held. Given back on every exit. A take that
// fails with an exception set (an interrupted wait) raises it.
class Held {
public:
    explicit Held(PyObject* self) : Held(StateOf(self)) {}
    explicit Held(StateRef st) : m_st(std::move(st)) {
        if (!m_st.Valid()) return;
        m_me = zeqkit::ThreadKey();
        m_held = m_st->guardLock.Acquire(m_me, -1) == zeqkit::Acq::kOk;
        if (!m_held && PyErr_Occurred()) throw py::error_already_set();
    }
    ~Held() { Release(); }
    void Release() {
        if (m_held) m_st->guardLock.Release(m_me);
        m_held = false;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool ok() const { return m_held && m_st.Valid(); }
    GuardState* state() const { return m_st.p; }

private:
    StateRef m_st;
    unsigned long m_me = 0;
    bool m_held = false;
};

// One query of the guard: its invalid value, else the state's answer.
// The state's own query orders it against every state change (the state
// answers under its own lock, which every change holds throughout), so the
// query needs no guard lock: it answers what the locked form could. A
// guard cleaned up meanwhile answers its invalid value: validity is tested
// again after the state answered (the clean-up releases the state only after
// the guard has turned invalid). The guard's state is borrowed: the caller
// holds the guard for the call.
// (False is immortal: returned without a reference taken, as
// Py_RETURN_FALSE does.) self is a guard: the capsule's callers reach it
// through the guard's exact type, the class's getset descriptors check it.
PyObject* GuardQuery(PyObject* self, int i) {
    GuardState* st = refs->slot.BorrowOwned(self);
    if (!st || !st->IsValid()) return Py_False;
    PyObject* ls = st->queryState.load(std::memory_order_acquire);
    if (!ls) return Py_False;
    PyObject* r = AskState(ls, kQueryTable[i]);
    if (r && !st->IsValid()) {
        Py_DECREF(r);
        return Py_False;
    }
    return r;
}

// The getter of a query property of the class (a getset descriptor, which
// checks the object's class before it calls here).
template <int I>
PyObject* QueryGetter(PyObject* self, void*) {
    return GuardQuery(self, I);
}

template <int... I>
constexpr auto MakeQueryDefs(std::integer_sequence<int, I...>) {
    return std::array<PyGetSetDef, sizeof...(I) + 1>{
        PyGetSetDef{kQueryTable[I].name, &QueryGetter<I>, nullptr, nullptr, nullptr}...,
        PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
}
auto kQueryDefs = MakeQueryDefs(std::make_integer_sequence<int, kNumQueries>());

// HasLcCompFRC / GetLcCompFrcView: the state's method under the guard lock.
// Bound as a method of the class: the object arrives as the first argument
// (any object: one of another class finds no state and gets the invalid
// answer).
PyObject* CompQuery(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, bool view) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "the object is missing");
        return nullptr;
    }
    PyObject* self = args[0];
    PyObject* a[2] = {nullptr, Py_None};
    if (!zeqkit::BindArgs(view ? "GetLcCompFrcView" : "HasLcCompFRC", {"lcCID_", "atask_"}, 1, args + 1, n - 1,
                          kwnames, a))
        return nullptr;
    return zeqkit::Guard([&]() -> py::object {
        Held h(self);
        if (!h.ok()) return py::reinterpret_borrow<py::object>(view ? Py_None : Py_False);
        PyObject* name = view ? refs->sGetLcCompFrcView : refs->sHasLcCompFRC;
        PyObject* callArgs[3] = {h.state()->lifeState.ptr(), a[0], a[1]};
        PyObject* r = PyObject_VectorcallMethod(name, callArgs, 2, refs->kwAtask.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
}
PyObject* HasLcCompFRC(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return CompQuery(self, args, n, kw, false);
}
PyObject* GetLcCompFrcView(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return CompQuery(self, args, n, kw, true);
}

// ------------------------------------------------------------ predicates

int GStateOf(const StateRef& st) {
    return st.Valid() ? st->monitorState.load(std::memory_order_acquire) : INT32_MIN;
}

py::object StateMember(int v) { return refs->guardStateCls(v); }

bool IsCompID(py::handle h) { return zeqkit::IsInstance(h, refs->lcCompID); }
bool TaskOk(py::handle h) { return h.is_none() || zeqkit::IsInstance(h, refs->absCoreTask); }

}  // namespace

// ------------------------------------------------------------ recording

py::object SetOperationalState(py::handle self, py::object lcCID_, py::object flag, py::object atask_) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    if (!IsCompID(lcCID_)) return refs->report(true, "VFE_00348"), py::bool_(false);
    if (!PyBool_Check(flag.ptr())) return refs->report(true, "VFE_00349"), py::bool_(false);
    if (!TaskOk(atask_)) return refs->report(true, "VFE_00350"), py::bool_(false);
    py::object res;
    {
        Held h(std::move(st));
        if (!h.ok()) return py::bool_(false);
        res = h.state()->lifeState.attr(refs->sSetLifeState)(lcCID_, flag, py::arg("frcError_") = py::none(),
                                                             py::arg("atask_") = atask_);
    }
    // Reported once the guard lock is given back: the log path may reach a
    // log manager's code.
    if (!zeqkit::Truth(res)) refs->report(false, "VUE_00030");
    return res;
}

py::object SetFailure(py::handle self, py::object cid, py::object frcError_, py::object atask_, bool bSkipReply_,
                      bool bInternalCall_) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    if (!IsCompID(cid)) return refs->report(true, "VFE_00351"), py::bool_(false);
    if (!zeqkit::IsInstance(frcError_, refs->fatalLog)) return refs->report(true, "VFE_00352"), py::bool_(false);
    if (!TaskOk(atask_)) return refs->report(true, "VFE_00353"), py::bool_(false);
    py::object res, mgr;
    {
        Held h(std::move(st));
        if (!h.ok()) return py::bool_(false);
        mgr = h.state()->lifeMgr;
        res = h.state()->lifeState.attr(refs->sSetLifeState)(cid, py::none(), py::arg("frcError_") = frcError_,
                                                             py::arg("atask_") = atask_);
    }
    if (!zeqkit::Truth(res)) {
        refs->report(false, "VUE_00031");
        return res;
    }
    if (bSkipReply_) return res;
    if (atask_.is_none()) atask_ = frcError_.attr(refs->sTaskInstance);
    // The lifecycle manager runs without the guard lock; when the failure
    // came from the proxy's notification it replies on this thread.
    if (mgr && !mgr.is_none())
        mgr.attr("_TIFOnLcFailure")(cid, frcError_, py::arg("atask_") = atask_,
                                    py::arg("bPrvRequestReply_") = !bInternalCall_);
    return res;
}

namespace {

// ------------------------------------------------------------ construction, clean-up

void Init(py::handle self, py::object ppass_, py::object mgr) {
    PyObject* me = self.ptr();
    // The registration first: a guard is registered (this one included) or
    // this one registers, in one step under the registration lock. Only the
    // one that registers gets a fresh state (invalid until the construction
    // completes; a state it had is retired) and the interface's
    // initialisation, which publishes it; a refused one keeps what it had.
    const int reg = refs->registration.RegisterPublished(me, &Published, [&]() -> int {
        PyObject* done = zeqkit::Guard([&]() -> py::object {
            if (!refs->slot.Install(me, new GuardState())) throw py::error_already_set();
            refs->sgltnOwner.attr("__init__")(self, ppass_);
            return py::none();
        });
        if (!done) return -1;
        Py_DECREF(done);
        return 0;
    });
    if (reg < 0) throw py::error_already_set();
    if (reg == 0) {
        refs->report(true, "FE_LCSF_039");
        refs->failures.SetupFailure("FE_LCSF_039");
        return;
    }
    if (!zeqkit::IsInstance(mgr, refs->tilcMgr)) {
        self.attr("CleanUpByOwnerRequest")(ppass_);
        refs->report(true, "FE_LCSF_040");
        refs->failures.SetupFailure("FE_LCSF_040");
        return;
    }
    py::object ls = refs->lifeStateCls(ppass_);
    if (!zeqkit::Truth(ls.attr(refs->sIsLcIdle)) || !refs->failures.IsErrorFree()) {
        ls.attr(refs->sCleanUpByOwner)(ppass_);
        self.attr("CleanUpByOwnerRequest")(ppass_);
        if (refs->failures.IsErrorFree()) {
            refs->report(true, "FE_LCSF_041");
            refs->failures.SetupFailure("FE_LCSF_041");
        }
        return;
    }
    py::object md = refs->monDataCls(kThreshold);
    StateRef st = StateOf(me);
    if (!st) throw std::runtime_error("the guard lost its state");
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        // A fresh state: every field is empty, nothing is given back here.
        st->cycleMS.store(kDefaultCycleMS);
        st->lifeState = ls;
        st->queryState.store(ls.ptr(), std::memory_order_release);
        st->lifeMgr = mgr;
        st->monitorState.store(eInitialized);
        st->monData = md;
        st->ppass = ppass_;
    }
    st->valid.store(true, std::memory_order_release);
}

// The owner clean-up (the _CleanUpByOwnerRequest hook of the owner-protected
// base, after the pass was checked): once, for the registered guard.
void CleanUpByOwner(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    // Invalid first, under the guard lock (a query holding it finishes on a
    // whole guard, a later one answers its invalid value), then withdrawn.
    const int claimed = refs->registration.ClaimCleanUp(self.ptr(), *st, &st->guardLock, &Published, [] {
        return PyObject_SetAttr(refs->sgltnOwner.ptr(), refs->sSgltn, Py_None);
    });
    if (claimed < 0) throw py::error_already_set();
    if (claimed == 0) return;
    py::object md, ls, runner, pass, mon, mgr;
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        // The thread and a pending semaphore stay with the state: a running
        // monitor thread still releases the semaphore and ends.
        st->queryState.store(nullptr, std::memory_order_release);
        st->queryStateKept = st->lifeState;  // was empty: nothing given back
        md = std::move(st->monData), ls = std::move(st->lifeState), runner = std::move(st->setupRunner);
        pass = std::move(st->ppass), mon = std::move(st->monitor), mgr = std::move(st->lifeMgr);
    }
    if (md && !md.is_none()) md.attr(refs->sCleanUp)();
    if (ls && !ls.is_none()) ls.attr(refs->sCleanUpByOwner)(pass);
    if (runner && !runner.is_none()) runner.attr(refs->sCleanUp)();
}

py::object ToString(py::handle self) {
    Held h(self.ptr());
    if (!h.ok()) return py::none();
    return Text("eLifeGuard_ToString_001")
        .attr("format")(StateMember(h.state()->monitorState.load()).attr("compactName"));
}

void SetMonitor(py::handle self, py::object mon) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    if (!zeqkit::IsInstance(mon, refs->lcMonImpl)) return;
    if (!zeqkit::Truth(mon.attr(refs->sIsValid)) || zeqkit::Truth(mon.attr(refs->sIsDummy))) return;
    py::object old;  // given back once the mutex is
    zeqkit::PyMutexGuard g(st->handOverMutex);
    old = std::exchange(st->monitor, std::move(mon));
}

void UpdateCycle(py::handle self, py::object v) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    int overflow = 0;
    long long n = 0;
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    if (overflow > 0) n = INT32_MAX;  // far beyond any pause: the longest one
    if (n <= 0) {
        refs->report(true, "VFE_00347");
        return;
    }
    st->cycleMS.store(static_cast<int>(n > INT32_MAX ? INT32_MAX : n), std::memory_order_relaxed);
}

// ------------------------------------------------------------ classes

py::object BuildState(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_ELifeGuardState", py::make_tuple(fwIntEnum));
    b.Attr("eFailed", -1).Attr("eInitialized", 0).Attr("ePendingRun", 1).Attr("eRunning", 2).Attr("ePendingStop", 3).Attr(
        "eDone", 4);
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    py::delattr(m, "_ELifeGuardState");
    return cls;
}

py::object BuildMonData(py::module_& m, const py::object& absSlots) {
    ClassBuilder b(m, "_LcMonData", py::make_tuple(absSlots));
    b.Slots({"__ac", "__bS", "__csdph", "__aac", "__trsh"});
    const std::string ac = b.Mangle("__ac"), bS = b.Mangle("__bS"), ph = b.Mangle("__csdph"), aac = b.Mangle("__aac"),
                      tr = b.Mangle("__trsh");
    const zeqkit::ClassHandle cls = b.handle();
    auto get = [](const std::string& n) {
        return [n](py::handle self) { return zeqkit::LookUp(self, py::str(n)); };
    };
    auto set = [](const std::string& n) {
        return [n](py::handle self, py::object v) { py::setattr(self, n.c_str(), v); };
    };
    b.Method("__init__",
             [cls, ac, bS, ph, aac, tr, absSlots](py::handle self, py::object thr) {
                 absSlots.attr("__init__")(self);
                 for (const std::string* n : {&ac, &bS, &aac, &ph}) py::setattr(self, n->c_str(), py::none());
                 py::setattr(self, tr.c_str(), thr);
             },
             py::arg("self"), py::arg("lcMonAACThreshold_"));
    b.Property("isAliveAlarmOn", [aac, tr](py::handle self) {
        py::object a = zeqkit::LookUp(self, py::str(aac)), t = zeqkit::LookUp(self, py::str(tr));
        return !a.is_none() && !t.is_none() && zeqkit::Compare(a, t, Py_GT);
    });
    b.Property("isShutdownEnabled", get(bS), set(bS), py::arg("self"), py::arg("val_"));
    b.Property("aliveAlarmCounter", get(aac), set(aac), py::arg("self"), py::arg("val_"));
    b.Property("aliveCounter", get(ac), set(ac), py::arg("self"), py::arg("val_"));
    b.Property("_hpDivAB", get(ph));
    b.Method("_Update",
             [ac, bS, ph](py::handle self, py::object sd, py::object cur, py::object ctr) {
                 py::object o1 = zeqkit::LookUp(self, py::str(bS)), o2 = zeqkit::LookUp(self, py::str(ph)),
                            o3 = zeqkit::LookUp(self, py::str(ac));
                 if (!zeqkit::Compare(sd, o1, Py_NE) && !zeqkit::Compare(cur, o2, Py_NE) &&
                     !zeqkit::Compare(ctr, o3, Py_NE))
                     return;
                 py::setattr(self, ac.c_str(), ctr);
                 py::setattr(self, bS.c_str(), sd);
                 py::setattr(self, ph.c_str(), cur);
             },
             py::arg("self"), py::arg("bSDEnabled_"), py::arg("curSDPh_"), py::arg("aliveCtr_"));
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    b.Method("_CleanUp", [ac, bS, aac, tr, ph](py::handle self) {
        for (const std::string* n : {&ac, &bS, &aac, &tr, &ph}) py::setattr(self, n->c_str(), py::none());
    });
    py::object c = b.Build();
    py::delattr(m, "_LcMonData");
    return c;
}

PyMethodDef kCompDefs[] = {
    {"__RunMonitor", reinterpret_cast<PyCFunction>(&RunMonitor), METH_O, "The monitor thread's body."},
    {"HasLcCompFRC", ZEQ_FASTCALL(HasLcCompFRC), METH_FASTCALL | METH_KEYWORDS, "A failure record for the component."},
    {"GetLcCompFrcView", ZEQ_FASTCALL(GetLcCompFrcView), METH_FASTCALL | METH_KEYWORDS,
     "A view of the component's failure record, or None."},
    {nullptr, nullptr, 0, nullptr}};

zeqkit::capi::LifeGuardApi kGuardApi{zeqkit::capi::kLifeGuardApiVersion, nullptr, &GuardQuery};
static_assert(zeqkit::capi::lguard::kCount == kNumQueries, "query table and capsule indexes agree");

}  // namespace

}  // namespace lifeguard

namespace py = pybind11;

ZEQKIT_MODULE(lifeguard, m) {
    using namespace lifeguard;
    using zeqkit::ClassBuilder;
    m.doc() = "The lifecycle guard: lifecycle state owner and lifecycle monitor thread.";
    Refs& r = refs.Create();
    namespace zq = zeqkit;
    // Load-time imports (kept private: the module defines _LifeGuard only).
    py::module_ priv = py::module_::import("types").attr("ModuleType")("_lifeguard_imports");
    r.vlogport = zq::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zq::Import("_rfw.fwssys.fwcore.logging.logport");
    r.codes = zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    py::object fwIntEnum = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    py::object absSlots = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    r.errImpact = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    r.pySemaphore = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.ipcp.lockresb", "_PySemaphore");
    zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.ipcp.lockresb", "_PyRLock");
    r.taskTools = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.taskToolsApi = zeqkit::capi::ImportTaskToolsApi();
    if (!r.taskToolsApi) throw py::error_already_set();
    r.pyThread = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_PyThread");
    r.absCoreTask = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    r.fatalLog = zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    r.tilcMgr = zq::ImportFrom(priv, "_rfw.fwssys.assys.ifs.tiflifemgr", "_TILcManager");
    r.lcCompID = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    r.sgltnOwner = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeGuard");
    r.sdRequest = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    r.lcFailure = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    r.failures.Bind(r.lcFailure, r.codes);
    r.lifeStateCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifestate", "_LifeState");
    r.lcMonImpl = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    r.currentThread = zq::StdAttr("threading", "current_thread");
    r.lifeSDC = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lcmn.lifesdc", "_LifeSDCoordinator");

    r.sIsValid = zq::Intern("isValid");
    r.sIsDummy = zq::Intern("_isDummyMonitor");
    r.sIsCsdsIdle = zq::Intern("_isCsdsIdle");
    r.sMainTLB = zq::Intern("_mainTLB");
    r.sLcCeaseTLB = zq::Intern("lcCeaseTLB");
    r.sCeaseState = zq::Intern("ceaseState");
    r.sIsDeceased = zq::Intern("_isDeceased");
    r.sIsCsdsByMR = zq::Intern("_isCsdsByMR");
    r.sIsCsdsEnabled = zq::Intern("_isCsdsEnabled");
    r.sIsCsdsRunning = zq::Intern("_isCsdsRunning");
    r.sIsCsdsManagedByMR = zq::Intern("_isCsdsManagedByMR");
    r.sPreGate = zq::Intern("_isCsdsPreShutdownGateOpened");
    r.sSDGate = zq::Intern("_isCsdsShutdownGateOpened");
    r.sHpDivAC = zq::Intern("_hpDivAC");
    r.sGetAliveCounter = zq::Intern("_GetAliveCounter");
    r.sFreq = zq::Intern("_lcMonRunPhaseFreqMS");
    r.sElapsed = zq::Intern("elapsedTimeSinceLastUpdate");
    r.sIsRunning = zq::Intern("isRunning");
    r.sTaskInstance = zq::Intern("_taskInstance");
    r.sSetLifeState = zq::Intern("_SetLifeState");
    r.sHasLcCompFRC = zq::Intern("HasLcCompFRC");
    r.sGetLcCompFrcView = zq::Intern("GetLcCompFrcView");
    r.sAtask = zq::Intern("atask_");
    r.sFrcError = zq::Intern("frcError_");
    r.kwAtask = py::make_tuple(py::handle(r.sAtask));
    r.sIsLcStopped = zq::Intern("isLcStopped");
    r.sIsLcIdle = zq::Intern("_isLcIdle");
    r.sCleanUp = zq::Intern("CleanUp");
    r.sCleanUpByOwner = zq::Intern("CleanUpByOwnerRequest");
    r.sRelease = zq::Intern("release");
    r.sIsAlive = zq::Intern("is_alive");
    r.sIdent = zq::Intern("ident");
    r.sSgltn = zq::Intern("_sgltn");

    ResolveQueries(r.lifeStateCls.ptr());
    r.guardStateCls = BuildState(m, fwIntEnum);
    r.monDataCls = BuildMonData(m, absSlots);

    ClassBuilder b(m, "_LifeGuard", py::make_tuple(r.sgltnOwner));
    b.Slots({"__c"});
    b.Attr("__DEFAULT_RUN_CYCLE_LOOP_TIMESPAN_MS", kDefaultCycleMS);
    b.Attr("__LC_MON_ALIVE_ALARM_COUNTER_THRESHOLD", kThreshold);
    b.Attr("__bSET_LC_FAILURE_UPON_LC_MON_ALIVE_ALARM", true);
    b.Attr("__bIGNORE_MRBL_STATE_UPON_LC_MON_ALIVE_ALARM", false);
    b.Attr("__GATE_WAIT_STALL_LIMIT_SEC", 60.0);
    b.Attr("__JOIN_WAIT_LIMIT_SEC", kJoinLimitS);
    // Found at the first alive check: answered from the module, never written into the class.
    py::object valueType = py::reinterpret_steal<py::object>(
        zeqkit::NewClassValueType(m.ptr(), "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeguard._GClassValue"));
    if (!valueType) throw py::error_already_set();
    py::object minOffset = py::reinterpret_steal<py::object>(
        zeqkit::NewClassValue(valueType.ptr(), &zeqkit::AnswerCountOrNone, &r.minOffset));
    if (!minOffset) throw py::error_already_set();
    b.Attr("__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE", minOffset);
    b.Attr("_ELifeGuardState", r.guardStateCls);
    b.Attr("_LcMonData", r.monDataCls);
    b.Method("__init__", &Init, py::arg("self"), py::arg("ppass_"), py::arg("lifeMgrTIF_"));
    b.Method("_GGetLifeState",
             [](py::handle self, bool bypass) -> py::object {
                 StateRef st = StateOf(self.ptr());
                 if (!st.Valid()) return py::none();
                 if (bypass) {
                     py::object ls = Field(st.p, &GuardState::lifeState);
                     return ls ? ls : py::none();
                 }
                 Held h(std::move(st));
                 if (!h.ok()) return py::none();
                 return h.state()->lifeState;
             },
             py::arg("self"), py::arg("bBypassApiLock_") = false);
    b.Method("_GSetLcOperationalState", &SetOperationalState, py::arg("self"), py::arg("lcCID_"),
             py::arg("bStartStopFlag_"), py::arg("atask_") = py::none());
    b.Method("_GSetLcFailure",
             [](py::handle self, py::object cid, py::object frc, py::object atask, py::object skip, py::object internal) {
                 return SetFailure(self, cid, frc, atask, zeqkit::Truth(skip), zeqkit::Truth(internal));
             },
             py::arg("self"), py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_") = py::none(),
             py::arg("bSkipReply_") = false, py::arg("bInternalCall_") = false);
    // Placeholders keep the declaration order; the native getters replace
    // them once the class exists.
    for (PyGetSetDef& d : kQueryDefs) {
        if (d.name) b.Attr(d.name, py::none());
    }
    for (PyMethodDef& d : kCompDefs) {
        if (d.ml_name) b.CMethod(d);
    }
    b.Property("_isGRunning", [](py::handle self) { return GStateOf(StateOf(self.ptr())) == eRunning; });
    b.Property("__isGStarted", [](py::handle self) { return GStateOf(StateOf(self.ptr())) >= ePendingRun; });
    b.Property("__isGStopped", [](py::handle self) { return GStateOf(StateOf(self.ptr())) == eDone; });
    b.Property("__isGFailed", [](py::handle self) { return GStateOf(StateOf(self.ptr())) == eFailed; });
    b.Property("__isInvalid", [](py::handle self) { return !StateOf(self.ptr()).Valid(); });
    b.Property("__mst", [](py::handle self) -> py::object {
        StateRef st = StateOf(self.ptr());
        return st.Valid() ? StateMember(st->monitorState.load()) : py::object(py::none());
    });
    b.Property("__f", [](py::handle self) -> py::object {
        StateRef st = StateOf(self.ptr());
        return st.Valid() ? py::object(py::int_(st->cycleMS.load())) : py::object(py::none());
    });
    // Fields read under the hand-over mutex (None when empty).
    auto field = [](py::object GuardState::* f) {
        return [f](py::handle self) -> py::object {
            StateRef st = StateOf(self.ptr());
            py::object v = st ? Field(st.p, f) : py::object();
            return v ? v : py::none();
        };
    };
    b.Property("__m", field(&GuardState::monitor));
    b.Property("__md", field(&GuardState::monData));
    b.Property("__h", field(&GuardState::monitorThread));
    b.Method("_GSetLcMonitorImpl", &SetMonitor, py::arg("self"), py::arg("lifeMonImpl_"));
    b.Method("_GUpdateRunCycleLoopTimespanMS", &UpdateCycle, py::arg("self"), py::arg("rclTSMS_"));
    b.Method("_GStart", &GStart, py::arg("self"), py::arg("semStartStop_"), py::arg("lifeMgrSetupRunner_"));
    b.Method("_GStop", &GStop, py::arg("self"), py::arg("semStartStop_"));
    b.Method("_GJoin", &GJoin, py::arg("self"));
    b.Method("_GWakeMonitor", &GWakeMonitor, py::arg("self"));
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return ToString(self); });
    b.Method("_CleanUpByOwnerRequest", &CleanUpByOwner, py::arg("self"));
    r.guardCls = b.Build();
    zeqkit::AddGetSets(r.guardCls.ptr(), kQueryDefs.data());
    r.slot.Bind(r.guardCls.ptr(), "_LifeGuard__c", kStateTag);
    kGuardApi.guardType = reinterpret_cast<PyTypeObject*>(r.guardCls.ptr());
    py::capsule tbl(&kGuardApi, zeqkit::capi::kLifeGuardApiName);
    r.guardCls.attr("_LifeGuard__capi") = tbl;
}
