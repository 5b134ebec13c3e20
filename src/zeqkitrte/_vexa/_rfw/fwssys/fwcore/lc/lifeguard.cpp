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
//     next), never across a relay to the lifecycle manager, a report or any
//     other call out. A waiting thread detaches.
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
#include <Python.h>

#include <zeqkit/capi/lifeguard.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

constexpr const char* kStateTag = "lifeguard.state";
constexpr int kThreshold = 20;        // alive-alarm counter threshold
constexpr int kDefaultCycleMS = 20;   // default pause between two cycles
constexpr int kGatePollMS = 20;       // pause of a gate wait pass
constexpr double kJoinLimitS = 120.0;  // default of the join's progress limit
constexpr int kKeepState = INT_MIN;   // a hand-over that leaves the state as it is

enum GState : int { eFailed = -1, eInitialized = 0, ePendingRun = 1, eRunning = 2, ePendingStop = 3, eDone = 4 };

// The native state of a guard.
struct GuardState : zeqkit::NativeState {
    zeqkit::ReentrantLock guardLock;  // rank 2, see the head comment
    PyMutex handOverMutex{};          // rank 3 (leaf), see the head comment
    std::atomic<int> monitorState{eInitialized};  // written under handOverMutex
    std::atomic<int> cycleMS{kDefaultCycleMS};    // pause between two monitor cycles
    // Moved by the monitor thread at every step of its run: the join tells a
    // monitor that still works from one that no longer moves.
    std::atomic<std::uint64_t> pulse{0};
    // Under handOverMutex (and moved out by the owner clean-up):
    py::object monitorThread;  // the monitor thread, once started
    py::object pendingSem;     // the start or stop semaphore the monitor thread owes
    py::object setupRunner;    // the lifecycle manager's set-up runner record
    py::object monitor;        // the lifecycle monitor (_LcMonitorImpl)
    py::object lifeMgr;        // the lifecycle manager
    py::object lifeState;      // the lifecycle state (_LifeState)
    py::object monData;        // the monitor data record (_LcMonData)
    py::object ppass;          // the owner's pass
    // The state for the queries, read without a lock: set before the guard
    // turns valid, emptied by the owner clean-up, which keeps the state
    // object alive in queryStateKept for queries that overlap it.
    std::atomic<PyObject*> queryState{nullptr};
    py::object queryStateKept;
};

struct Refs {
    zeqkit::TextDb texts;
    py::object vlogport, lcFailure, codes, taskTools, pyThread, pySemaphore, tilcMgr, lcMonImpl,
        lifeStateCls, lifeSDC, lcCompID, sdRequest, absCoreTask, fatalLog, errImpact, logport, guardStateCls,
        monDataCls, guardCls, sgltnOwner, currentThread, kwAtask;
    PyObject *sIsValid, *sIsDummy, *sIsCsdsIdle, *sMainTLB, *sIsCsdsByMR, *sIsCsdsEnabled, *sIsCsdsRunning,
        *sIsCsdsManagedByMR, *sPreGate, *sSDGate, *sHpDivAC, *sGetAliveCounter, *sFreq, *sElapsed, *sIsRunning,
        *sTaskInstance, *sSetLifeState, *sHasLcCompFRC, *sGetLcCompFrcView, *sAtask, *sFrcError, *sIsLcStopped,
        *sIsLcIdle, *sCleanUp, *sCleanUpByOwner, *sRelease, *sSleepMS, *sIsAlive, *sIdent, *sSgltn;
    // Class-wide minimum offset of the alive check (-1 until computed).
    std::atomic<long long> minOffset{-1};
    // The slot "__c" that holds a guard's state.
    zeqkit::StateSlot<GuardState> slot;
    // The singleton's registration (its lock is the creation lock, rank 1).
    zeqkit::SingletonRegistration registration;
};
zeqkit::ModuleState<Refs> refs;

using StateRef = zeqkit::StateRef<GuardState>;

// The state of a guard with a reference (empty when it has none).
StateRef StateOf(PyObject* self) { return refs->slot.Get(self); }

// The state of a guard without a reference, for the per-task queries: only
// while the caller holds the guard for the whole call (the slot is
// read-only from Python and every state the guard had lives as long as the
// guard).
GuardState* BorrowState(PyObject* self) { return refs->slot.Borrow(self); }

// A copy of a field, read under the hand-over mutex.
py::object Field(GuardState* st, py::object GuardState::* f) {
    zeqkit::PyMutexGuard g(st->handOverMutex);
    return st->*f;
}

// The published singleton of the guard interface (a new reference), or null
// with an exception set.
PyObject* Published() { return PyObject_GetAttr(refs->sgltnOwner.ptr(), refs->sSgltn); }

// ------------------------------------------------------------ reports

void LogOEC(bool fatal, const char* code) { refs->vlogport.attr("_LogOEC")(fatal, refs->codes.attr(code)); }
void SetupFailure(const char* code) { refs->lcFailure.attr("CheckSetLcSetupFailure")(refs->codes.attr(code)); }
bool IsLcErrorFree() { return zeqkit::Truth(refs->lcFailure.attr("IsLcErrorFree")()); }
py::object Text(const char* id) { return refs->texts.Raw(id); }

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
PyObject* GuardQuery(PyObject* self, int i) {
    GuardState* st = BorrowState(self);
    if (!st || !st->IsValid()) return Py_NewRef(Py_False);
    PyObject* ls = st->queryState.load(std::memory_order_acquire);
    if (!ls) return Py_NewRef(Py_False);
    PyObject* r = AskState(ls, kQueryTable[i]);
    if (r && !st->IsValid()) {
        Py_DECREF(r);
        return Py_NewRef(Py_False);
    }
    return r;
}

// A property getter of the class: METH_O, the object is the argument.
template <int I>
PyObject* QueryGetter(PyObject*, PyObject* self) {
    return GuardQuery(self, I);
}

template <int... I>
constexpr auto MakeQueryDefs(std::integer_sequence<int, I...>) {
    return std::array<PyMethodDef, sizeof...(I) + 1>{
        PyMethodDef{kQueryTable[I].name, reinterpret_cast<PyCFunction>(&QueryGetter<I>), METH_O, nullptr}...,
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
auto kQueryDefs = MakeQueryDefs(std::make_integer_sequence<int, kNumQueries>());

// HasLcCompFRC / GetLcCompFrcView: the state's method under the guard lock.
// Bound as a method of the class: the object arrives as the first argument.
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

// ------------------------------------------------------------ recording

bool IsCompID(py::handle h) { return zeqkit::IsInstance(h, refs->lcCompID); }
bool TaskOk(py::handle h) { return h.is_none() || zeqkit::IsInstance(h, refs->absCoreTask); }

py::object SetOperationalState(py::handle self, py::object lcCID_, py::object flag, py::object atask_) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    if (!IsCompID(lcCID_)) return LogOEC(true, "VFE_00348"), py::bool_(false);
    if (!PyBool_Check(flag.ptr())) return LogOEC(true, "VFE_00349"), py::bool_(false);
    if (!TaskOk(atask_)) return LogOEC(true, "VFE_00350"), py::bool_(false);
    py::object res;
    {
        Held h(std::move(st));
        if (!h.ok()) return py::bool_(false);
        res = h.state()->lifeState.attr(refs->sSetLifeState)(lcCID_, flag, py::arg("frcError_") = py::none(),
                                                             py::arg("atask_") = atask_);
    }
    // Reported once the guard lock is given back: the log path may reach a
    // log manager's code.
    if (!zeqkit::Truth(res)) LogOEC(false, "VUE_00030");
    return res;
}

py::object SetFailure(py::handle self, py::object cid, py::object frcError_, py::object atask_, bool bSkipReply_,
                      bool bInternalCall_) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    if (!IsCompID(cid)) return LogOEC(true, "VFE_00351"), py::bool_(false);
    if (!zeqkit::IsInstance(frcError_, refs->fatalLog)) return LogOEC(true, "VFE_00352"), py::bool_(false);
    if (!TaskOk(atask_)) return LogOEC(true, "VFE_00353"), py::bool_(false);
    py::object res, mgr;
    {
        Held h(std::move(st));
        if (!h.ok()) return py::bool_(false);
        mgr = h.state()->lifeMgr;
        res = h.state()->lifeState.attr(refs->sSetLifeState)(cid, py::none(), py::arg("frcError_") = frcError_,
                                                             py::arg("atask_") = atask_);
    }
    if (!zeqkit::Truth(res)) {
        LogOEC(false, "VUE_00031");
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

// ------------------------------------------------------------ monitor thread

// Takes the pending semaphore out of its place and sets the state (unless
// newState is kKeepState), as one hand-over step under the hand-over mutex;
// then, with the mutex given back, releases the semaphore: its release()
// may run any interpreter code (a guard property that reads under the mutex
// included). The state is stored before the release, so a thread the
// release wakes finds it. Runs interpreter code only outside the mutex and
// never raises: a failed release is reported as unraisable.
void HandOver(GuardState* st, int newState) {
    PyObject* sem = nullptr;
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        sem = st->pendingSem.release().ptr();
        if (newState != kKeepState) st->monitorState.store(newState, std::memory_order_release);
    }
    st->pulse.fetch_add(1, std::memory_order_relaxed);
    if (!sem) return;
    if (sem != Py_None) {
        zeqkit::PendingException aside;  // an exception in flight waits
        PyObject* r = PyObject_CallMethodNoArgs(sem, refs->sRelease);
        if (!r) PyErr_WriteUnraisable(sem);
        Py_XDECREF(r);
    }
    Py_DECREF(sem);
}

bool Attr(py::handle o, PyObject* name) { return zeqkit::Truth(o.attr(name)); }

void SleepMS(int ms) { refs->taskTools.attr(refs->sSleepMS)(ms); }

// A limit in seconds from a class attribute of the guard (None: dflt).
double ClassLimit(py::handle name, double dflt) {
    py::object v = zeqkit::LookUp(refs->guardCls, name);
    return v.is_none() ? dflt : v.cast<double>();
}

// What the monitor thread holds for its whole run (strong references: an
// owner clean-up meanwhile never empties them under its feet).
struct Run {
    StateRef st;
    py::object self, lifeMgr, monData, lifeState;
    bool GRunning() const { return st.Valid() && st->monitorState.load(std::memory_order_acquire) == eRunning; }
    py::object Monitor() const {
        py::object m = st.Valid() ? Field(st.p, &GuardState::monitor) : py::object();
        return m ? m : py::none();
    }
    int CycleMS() const { return st->cycleMS.load(std::memory_order_relaxed); }
    // One step of the run: the join sees the monitor thread move.
    void Beat() const { st->pulse.fetch_add(1, std::memory_order_relaxed); }
};

// Failed set-up: the report, the failure record while error-free, eFailed
// and the release of the start semaphore. The hand-over is made on every
// exit, also when a report raises.
void FailedSetup(GuardState* st) {
    struct HandOverOnExit {
        GuardState* st;
        ~HandOverOnExit() { HandOver(st, eFailed); }
    } handOver{st};
    LogOEC(false, "VUE_00032");
    if (IsLcErrorFree()) SetupFailure("FE_LCSF_046");
}

bool SetupStep(Run& r, const py::object& runner) {
    if (!runner || runner.is_none()) {
        SetupFailure("FE_LCSF_045");
        HandOver(r.st.p, kKeepState);
        return false;
    }
    py::object bS = r.lifeMgr.attr("_HMBS")(runner.attr("_p"), runner.attr("_a"), runner.attr("_m"));
    runner.attr("_bS") = bS;
    if (zeqkit::Truth(runner.attr("isLifeMgrSetupRunnerSucceeded")) && IsLcErrorFree()) {
        HandOver(r.st.p, kKeepState);
        return true;
    }
    FailedSetup(r.st.p);
    return false;
}

long long MinOffset(const py::object& lcm, int f) {
    long long v = refs->minOffset.load(std::memory_order_acquire);
    if (v >= 0) return v;
    py::object cyc = lcm.attr(refs->sFreq);
    long long off = 1;
    if (!cyc.is_none()) {
        const long long cy = cyc.cast<long long>();
        if (cy >= f && f > 0) off = cy / f;
    }
    long long expected = -1;
    if (refs->minOffset.compare_exchange_strong(expected, off)) {
        // Kept in the class too, where every later cycle of the process finds it.
        refs->guardCls.attr("_LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE") = off;
        return off;
    }
    return expected;
}

void AliveCheck(Run& r, const py::object& lcm) {
    py::object t = lcm.attr(refs->sGetAliveCounter)();
    py::tuple tri = py::reinterpret_borrow<py::tuple>(t);
    py::object bSD = tri[0], ph = tri[1], ctr = tri[2];
    if (bSD.is_none()) return;
    if (!PyBool_Check(bSD.ptr()) || !(ph.is_none() || zeqkit::IsInstance(ph, refs->sdRequest)) ||
        !PyLong_Check(ctr.ptr()) || PyBool_Check(ctr.ptr())) {
        LogOEC(true, "VFE_00357");
        return;
    }
    const py::object& md = r.monData;
    py::object prv = md.attr("aliveCounter");
    py::object recSD = md.attr("isShutdownEnabled");
    const bool initial = recSD.is_none();
    bool ceaseStart = false;
    if (initial) {
        bSD = py::bool_(false);
    } else {
        ceaseStart = !recSD.equal(bSD) && zeqkit::Truth(bSD);
    }
    md.attr("_Update")(bSD, ph, ctr);
    if (initial || ceaseStart) {
        md.attr("aliveAlarmCounter") = 0;
        return;
    }
    const long long off = MinOffset(lcm, r.CycleMS());
    const long long cur = ctr.cast<long long>();
    const long long before = prv.is_none() ? 0 : prv.cast<long long>();
    if (cur > before + off) {
        md.attr("aliveAlarmCounter") = 0;
    } else {
        py::object aac = md.attr("aliveAlarmCounter");
        md.attr("aliveAlarmCounter") = (aac.is_none() ? 0 : aac.cast<long long>()) + 1;
    }
    if (!Attr(md, ZEQ_NAME("isAliveAlarmOn").ptr())) return;
    py::object tlb = lcm.attr(refs->sMainTLB);
    if (tlb.is_none()) return;
    py::object missing = tlb.attr(refs->sElapsed);
    if (Attr(tlb, refs->sIsRunning)) return;
    md.attr("aliveAlarmCounter") = 0;
    py::object msg = Text("eLogMsg_LifeGuard_TID_001").attr("format")(missing);
    py::object frc = refs->logport.attr("_CreateLogImplErrorEC")(refs->codes.attr("FE_00376"), msg);
    lcm.attr("_EnableCoordinatedShutdown")(false);
    py::object ni = refs->errImpact.attr("eNIByOwnerCondition");
    if (Attr(lcm, refs->sIsCsdsManagedByMR)) {
        if (!frc.is_none()) {
            frc.attr("_UpdateErrorImpact")(ni);
            frc.attr(refs->sCleanUp)();
        }
    } else if (frc.is_none()) {
        LogOEC(true, "VFE_00358");
    } else {
        py::object ok = SetFailure(r.self, refs->lcCompID.attr("eCoreMain"), frc, py::none(), false, true);
        if (!zeqkit::Truth(ok)) {
            frc.attr("_UpdateErrorImpact")(ni);
            frc.attr(refs->sCleanUp)();
        }
    }
}

// Waits for a gate of the coordinated shutdown. Besides the gate opening,
// the wait ends when nobody will open it any more: the guard became
// invalid, the monitor is no longer valid or the coordinated shutdown no
// longer runs, the framework main task stopped giving signs of life, or its
// counter has not moved for the stall limit. Each early end is reported.
void GateWait(Run& r, bool shutdownGate) {
    py::object lcm = r.Monitor();
    if (lcm.is_none()) return;
    PyObject* gate = shutdownGate ? refs->sSDGate : refs->sPreGate;
    const double limitS = ClassLimit(ZEQ_NAME("_LifeGuard__GATE_WAIT_STALL_LIMIT_SEC"), 60.0);
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
        r.Beat();
        if (Attr(lcm, gate)) return;
        SleepMS(kGatePollMS);
        py::object prv = r.monData.attr("aliveCounter");
        py::tuple tri = py::reinterpret_borrow<py::tuple>(lcm.attr(refs->sGetAliveCounter)());
        bool moved = false;
        if (!tri[0].is_none()) {
            r.monData.attr("_Update")(tri[0], tri[1], tri[2]);
            py::object ctr = tri[2];
            moved = PyLong_Check(ctr.ptr()) &&
                    (prv.is_none() ? true : zeqkit::Compare(ctr, prv, Py_GT));
            if (moved) {
                r.monData.attr("aliveAlarmCounter") = 0;
            } else {
                py::object aac = r.monData.attr("aliveAlarmCounter");
                // A counter no alive check has set yet counts as 0.
                r.monData.attr("aliveAlarmCounter") = (aac.is_none() ? 0 : aac.cast<long long>()) + 1;
            }
        }
        if (moved) lastMove = std::chrono::steady_clock::now();
        if (Attr(lcm, gate)) return;
        bool end = !r.st.Valid() || !Attr(lcm, refs->sIsValid) || !Attr(lcm, refs->sIsCsdsRunning);
        if (!end && !moved) {
            py::object aac = r.monData.attr("aliveAlarmCounter");
            const long long n = aac.is_none() ? 0 : aac.cast<long long>();
            if (n > kThreshold) {
                py::object tlb = lcm.attr(refs->sMainTLB);
                end = tlb.is_none() || !Attr(tlb, refs->sIsRunning);
            }
            const double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastMove).count();
            if (idle >= limitS) end = true;
        }
        if (end) {
            LogOEC(true, "VFE_00361");
            return;
        }
    }
}

void ShutdownDrive(Run& r) {
    py::object lcm = r.Monitor();
    if (lcm.is_none()) return;
    r.monData.attr("aliveCounter") = 0;
    if (lcm.attr(refs->sHpDivAC).is_none())
        r.lifeMgr.attr("_TIFOnLcShutdownRequest")(refs->sdRequest.attr("eRPreShutdown"));
    r.Beat();
    py::object sdc;
    if (Attr(lcm, refs->sIsCsdsRunning)) {
        if (Attr(lcm, refs->sIsCsdsManagedByMR)) {
            GateWait(r, false);
        } else {
            sdc = refs->lifeSDC(lcm);
            sdc.attr("_ExecuteCoordinatedCeasingGate")();
            r.Beat();
            if (Attr(lcm, refs->sIsCsdsRunning)) sdc.attr("_ExecuteCoordinatedPreShutdownGate")();
        }
    }
    r.Beat();
    r.lifeMgr.attr("_TIFOnLcShutdownRequest")(refs->sdRequest.attr("eRShutdown"));
    r.Beat();
    if (Attr(lcm, refs->sIsCsdsRunning)) {
        if (sdc) {
            sdc.attr("_ExecuteCoordinatedShutdownGate")();
            refs->vlogport.attr("_LogKPI")(Text("eLogMsg_LifeGuard_TID_003"), py::arg("bForce_") = true);
        } else {
            GateWait(r, true);
        }
    }
    r.Beat();
    lcm.attr("_StopCoordinatedShutdown")();
    r.lifeMgr.attr("_TIFFinalizeStopFW")(false);
    r.Beat();
    refs->vlogport.attr("_LogNewline")();
    refs->vlogport.attr("_LogNewline")();
    if (r.lifeState && !r.lifeState.is_none() && !Attr(r.lifeState, refs->sIsLcStopped))
        SetOperationalState(r.self, refs->lcCompID.attr("eLifeMgr"), py::bool_(false), py::none());
}

void Loop(Run& r) {
    while (r.GRunning()) {
        r.Beat();
        py::object lcm = r.Monitor();
        if (!lcm.is_none()) {
            if (!Attr(lcm, refs->sIsCsdsIdle) && !lcm.attr(refs->sMainTLB).is_none() && Attr(lcm, refs->sIsCsdsByMR))
                AliveCheck(r, lcm);
            if (Attr(lcm, refs->sIsCsdsEnabled)) {
                ShutdownDrive(r);
                return;
            }
        }
        SleepMS(r.CycleMS());
    }
}

// The thread body (_LifeGuard__RunMonitor, METH_O: the guard is the
// argument). Whatever escapes, an interpreter error or any C++ exception
// (one exception boundary, zeqkit::GuardThreadBody), ends the thread with
// the pending semaphore released and the state eFailed; an escape from the
// set-up counts as a failed set-up, a later one is reported as a fatal
// code-only line. The exception then leaves the body for the interpreter's
// thread hook (a SystemExit ends the thread quietly).
PyObject* RunMonitor(PyObject*, PyObject* self) {
    StateRef st = StateOf(self);
    if (!st) Py_RETURN_NONE;
    Run r;
    r.st = std::move(st);
    r.self = py::reinterpret_borrow<py::object>(self);
    py::object runner;
    {
        zeqkit::PyMutexGuard g(r.st->handOverMutex);
        r.lifeMgr = r.st->lifeMgr;
        r.monData = r.st->monData;
        r.lifeState = r.st->lifeState;
        runner = r.st->setupRunner;
        r.st->monitorState.store(eRunning, std::memory_order_release);
    }
    bool inSetup = true;
    PyObject* res = zeqkit::GuardThreadBody(
        [&]() -> py::object {
            if (!SetupStep(r, runner)) return py::none();
            inSetup = false;
            Loop(r);
            HandOver(r.st.p, eDone);
            return py::none();
        },
        [&] {
            if (inSetup) {
                FailedSetup(r.st.p);
                return;
            }
            struct HandOverOnExit {
                GuardState* st;
                ~HandOverOnExit() { HandOver(st, eFailed); }
            } handOver{r.st.p};
            LogOEC(true, "VFE_00359");
        });
    if (!res && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return res;
}

// ------------------------------------------------------------ start, stop, join

py::object GStart(py::handle self, py::object sem, py::object runner) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    const char* fe = nullptr;
    const char* vfe = nullptr;
    py::object running = Field(st.p, &GuardState::monitorThread);
    if (running && !running.is_none()) {
        fe = "FE_LCSF_042", vfe = "VFE_00354";
    } else if (!zeqkit::IsInstance(sem, refs->pySemaphore)) {
        fe = "FE_LCSF_043", vfe = "VFE_00355";
    } else if (runner.is_none()) {
        fe = "FE_LCSF_044", vfe = "VFE_00356";
    }
    if (fe) {
        LogOEC(true, vfe);
        SetupFailure(fe);
        return py::bool_(false);
    }
    py::object name = Text("eLogMsg_LifeGuard_TID_004");
    py::object target = self.attr("_LifeGuard__RunMonitor");
    py::object th = refs->pyThread(py::arg("group") = py::none(), py::arg("target") = target, py::arg("name") = name,
                                   py::arg("args") = py::tuple(), py::arg("kwargs") = py::dict(),
                                   py::arg("daemon") = py::none());
    bool taken = false;
    // What the stores replace, given back once the mutex is.
    py::object oldSem, oldThread, oldRunner;
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        if (!st->monitorThread || st->monitorThread.is_none()) {
            taken = true;
            oldSem = std::exchange(st->pendingSem, sem);
            oldThread = std::exchange(st->monitorThread, th);
            oldRunner = std::exchange(st->setupRunner, runner);
            st->monitorState.store(ePendingRun, std::memory_order_release);
        }
    }
    if (!taken) {
        LogOEC(true, "VFE_00354");
        SetupFailure("FE_LCSF_042");
        return py::bool_(false);
    }
    bool started = false;
    try {
        started = zeqkit::Truth(refs->taskTools.attr("_StartHThread")(th));
    } catch (py::error_already_set&) {
        FailedSetup(st.p);
        throw;
    }
    if (!started) {
        FailedSetup(st.p);
        return py::bool_(false);
    }
    return py::bool_(IsLcErrorFree());
}

void GStop(py::handle self, py::object sem) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    py::object old;  // given back once the mutex is
    zeqkit::PyMutexGuard g(st->handOverMutex);
    if (!st->monitorThread || st->monitorThread.is_none()) return;
    if (!st.Valid() || st->monitorState.load() != eRunning) return;
    if (st->pendingSem && !st->pendingSem.is_none()) return;
    old = std::exchange(st->pendingSem, std::move(sem));
    st->monitorState.store(ePendingStop, std::memory_order_release);
}

// Waits for the monitor thread's end, in steps that let a signal through.
// Bounded by the monitor's progress: while the thread moves (a monitor cycle,
// a gate-wait pass, a step of the shutdown drive, a hand-over) the join
// waits on, as the monitor may run as long as the lifecycle does; once it
// has not moved for the class's join limit (_LifeGuard__JOIN_WAIT_LIMIT_SEC)
// the join gives up, reports VFE_00361 (the guard's wait that ended without
// its event) and returns. Never waits on the monitor thread itself.
void GJoin(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return;
    py::object th = Field(st.p, &GuardState::monitorThread);
    if (!th || th.is_none()) return;
    const int ms = st->monitorState.load();
    if (ms < ePendingRun && ms != eFailed) return;
    if (th.is(refs->currentThread())) return;
    if (th.attr(refs->sIdent).is_none()) return;  // never started
    const double limitS = ClassLimit(ZEQ_NAME("_LifeGuard__JOIN_WAIT_LIMIT_SEC"), kJoinLimitS);
    std::uint64_t seen = st->pulse.load(std::memory_order_relaxed);
    auto lastMove = std::chrono::steady_clock::now();
    while (zeqkit::Truth(th.attr(refs->sIsAlive)())) {
        refs->taskTools.attr("JoinPyThread")(th, 0.1);
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        const std::uint64_t now = st->pulse.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            lastMove = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - lastMove).count() >= limitS) {
            if (zeqkit::Truth(th.attr(refs->sIsAlive)())) LogOEC(true, "VFE_00361");
            return;
        }
    }
}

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
        LogOEC(true, "FE_LCSF_039");
        SetupFailure("FE_LCSF_039");
        return;
    }
    if (!zeqkit::IsInstance(mgr, refs->tilcMgr)) {
        self.attr("CleanUpByOwnerRequest")(ppass_);
        LogOEC(true, "FE_LCSF_040");
        SetupFailure("FE_LCSF_040");
        return;
    }
    py::object ls = refs->lifeStateCls(ppass_);
    if (!zeqkit::Truth(ls.attr(refs->sIsLcIdle)) || !IsLcErrorFree()) {
        ls.attr(refs->sCleanUpByOwner)(ppass_);
        self.attr("CleanUpByOwnerRequest")(ppass_);
        if (IsLcErrorFree()) {
            LogOEC(true, "FE_LCSF_041");
            SetupFailure("FE_LCSF_041");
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
    PyObject* me = self.ptr();
    StateRef st = StateOf(me);
    if (!st.Valid()) return;
    const int pub = refs->registration.IsPublished(me, &Published);
    if (pub < 0) throw py::error_already_set();
    if (pub == 0) return;
    // Invalid first, under the guard lock: a query holding it finishes on a
    // whole guard, a later one answers its invalid value.
    if (!zeqkit::ClaimCleanUp(*st, &st->guardLock)) return;
    const int gone = refs->registration.WithdrawPublished(me, &Published, [] {
        return PyObject_SetAttr(refs->sgltnOwner.ptr(), refs->sSgltn, Py_None);
    });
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
    if (gone < 0) throw py::error_already_set();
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
        LogOEC(true, "VFE_00347");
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

PYBIND11_MODULE(lifeguard, m, py::mod_gil_not_used()) {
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
    r.pyThread = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_PyThread");
    r.absCoreTask = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    r.fatalLog = zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    r.tilcMgr = zq::ImportFrom(priv, "_rfw.fwssys.assys.ifs.tiflifemgr", "_TILcManager");
    r.lcCompID = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    r.sgltnOwner = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeGuard");
    r.sdRequest = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    r.lcFailure = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    r.lifeStateCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifestate", "_LifeState");
    r.lcMonImpl = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    r.currentThread = zq::StdAttr("threading", "current_thread");
    r.lifeSDC = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lcmn.lifesdc", "_LifeSDCoordinator");

    r.sIsValid = zq::Intern("isValid");
    r.sIsDummy = zq::Intern("_isDummyMonitor");
    r.sIsCsdsIdle = zq::Intern("_isCsdsIdle");
    r.sMainTLB = zq::Intern("_mainTLB");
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
    r.sSleepMS = zq::Intern("SleepMS");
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
    b.Attr("__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE", py::none());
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
    for (PyMethodDef& d : kQueryDefs) {
        if (d.ml_name) b.CProperty(d);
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
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return ToString(self); });
    b.Method("_CleanUpByOwnerRequest", &CleanUpByOwner, py::arg("self"));
    r.guardCls = b.Build();
    r.slot.Bind(r.guardCls.ptr(), "_LifeGuard__c", kStateTag);
    kGuardApi.guardType = reinterpret_cast<PyTypeObject*>(r.guardCls.ptr());
    py::capsule tbl(&kGuardApi, zeqkit::capi::kLifeGuardApiName);
    r.guardCls.attr("_LifeGuard__capi") = tbl;
}
