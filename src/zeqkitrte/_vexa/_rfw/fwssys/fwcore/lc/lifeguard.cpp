// The lifecycle guard _LifeGuard: owner of the lifecycle state (records the
// starts, stops and failures of the lifecycle components, relays failures to
// the lifecycle manager and answers the lifecycle state queries) and of the
// lifecycle monitor thread (runs the lifecycle manager's framework set-up,
// raises the alive alarm of the framework main task and drives the
// coordinated shutdown to the final stop).
//
// Native core. Everything a guard holds lives in a core kept in the slot
// "__c" for as long as the object lives; an operation keeps its own reference
// to the core while it runs, so the owner clean-up never frees what a running
// operation uses.
//
// Locks of a guard, in this order:
//   - l  (the guard lock): the tree's re-entrant lock, rank of an object lock.
//     Held only around a call into the lifecycle state (whose own lock comes
//     next), never across a relay to the lifecycle manager or any other call
//     out. A waiting thread detaches.
//   - hm (the hand-over mutex): a leaf PyMutex that makes the hand-overs
//     between the caller's thread and the monitor thread atomic: the start's
//     test-and-set of the thread, the stop's test and store of its semaphore
//     with its state change, and the monitor thread's release of the pending
//     semaphore with the emptying of the slot and the state change that
//     follows. Under it run only field copies and a semaphore's release(),
//     which never waits.
// Validity is an atomic flag, read before l is taken and again once it is
// held. The owner clean-up clears it under l, so a query that got the lock
// finds either a whole guard or an invalid one.
//
// The queries every task asks (operability at each start, failure state at
// each fault check) are C getters: one validity load, the guard lock, the
// state object's own native getter (resolved once, from the state's class)
// and the unlock. The guard publishes its queries in a capsule on the class
// for the lifecycle proxy.
#include <Python.h>

#include <zeqkit/capi/lifeguard.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

constexpr const char* kCoreTag = "lifeguard.core";
constexpr int kThreshold = 20;      // alive-alarm counter threshold
constexpr int kDefaultCycleMS = 20;  // default pause between two cycles
constexpr int kGatePollMS = 20;      // pause of a gate wait pass

enum GState : int { eFailed = -1, eInitialized = 0, ePendingRun = 1, eRunning = 2, ePendingStop = 3, eDone = 4 };

struct Refs {
    zeqkit::TextDb texts;
    py::object vlogport, lcFailure, codes, taskTools, pyThread, pySemaphore, tilcMgr, lcMonImpl,
        lifeStateCls, lifeSDC, lcCompID, sdRequest, absCoreTask, fatalLog, errImpact, logport, guardStateCls,
        monDataCls, guardCls, sgltnOwner, currentThread, kwAtask;
    PyObject *sIsValid, *sIsDummy, *sIsCsdsIdle, *sMainTLB, *sIsCsdsByMR, *sIsCsdsEnabled, *sIsCsdsRunning,
        *sIsCsdsManagedByMR, *sPreGate, *sSDGate, *sHpDivAC, *sGetAliveCounter, *sFreq, *sElapsed, *sIsRunning,
        *sTaskInstance, *sSetLifeState, *sHasLcCompFRC, *sGetLcCompFrcView, *sAtask, *sFrcError, *sIsLcStopped,
        *sIsLcIdle, *sCleanUp, *sCleanUpByOwner, *sRelease, *sSleepMS, *sIsAlive, *sIdent;
    // Class-wide minimum offset of the alive check (-1 until computed).
    std::atomic<long long> minOffset{-1};
    // Makes a construction's test of the registration and its registration
    // one step. Leaf rank: held only across the registration store.
    PyMutex regMutex{};
};
zeqkit::ModuleState<Refs> refs;

struct Core {
    zeqkit::ReentrantLock l;  // the guard lock (object rank)
    std::atomic<bool> valid{false};
    std::atomic<int> mst{eInitialized};  // written under hm
    std::atomic<int> f{kDefaultCycleMS};
    PyMutex hm{};  // the hand-over mutex (leaf)
    // Under hm (and swapped out by the owner clean-up):
    py::object h, s, msr, m, mi, st, md, ppass;
    // The state for the queries, read without a lock: set before the guard
    // turns valid, emptied by the owner clean-up, which keeps the state
    // object alive in stKeep for queries that overlap it.
    std::atomic<PyObject*> stq{nullptr};
    py::object stKeep;
    py::object retired;  // a core this one replaced (a repeated initialisation)
};

void DeleteCore(PyObject* cap) { delete static_cast<Core*>(PyCapsule_GetPointer(cap, kCoreTag)); }

zeqkit::Slot coreSlot;

struct CoreRef {
    zeqkit::Ref cap;
    Core* p = nullptr;
    Core* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    bool Valid() const { return p && p->valid.load(std::memory_order_acquire); }
};

CoreRef CoreOf(PyObject* self) {
    CoreRef r;
    PyObject* v = coreSlot.Get(self);
    if (!v) {
        PyErr_Clear();
        return r;
    }
    r.cap = zeqkit::Ref(v);
    if (PyCapsule_IsValid(v, kCoreTag)) r.p = static_cast<Core*>(PyCapsule_GetPointer(v, kCoreTag));
    return r;
}

// The core of a guard for a query, read without a reference: every core a
// guard had lives as long as the guard, which the caller holds.
Core* BorrowCore(PyObject* self) {
    PyObject* v = coreSlot.Borrow(self);
    if (v && PyCapsule_CheckExact(v) && PyCapsule_GetName(v) == kCoreTag)
        return static_cast<Core*>(PyCapsule_GetPointer(v, kCoreTag));
    return nullptr;
}

// A copy of a field, read under the hand-over mutex.
py::object Field(Core* c, py::object Core::* f) {
    zeqkit::PyMutexGuard g(c->hm);
    return c->*f;
}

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
// still valid once the lock is held. Given back on every exit.
class Held {
public:
    explicit Held(PyObject* self) : Held(CoreOf(self)) {}
    explicit Held(CoreRef core) : m_core(std::move(core)) {
        if (!m_core.Valid()) return;
        m_me = zeqkit::ThreadKey();
        m_held = m_core->l.Acquire(m_me, -1) == zeqkit::Acq::kOk;
    }
    ~Held() { Release(); }
    void Release() {
        if (m_held) m_core->l.Release(m_me);
        m_held = false;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool ok() const { return m_held && m_core.Valid(); }
    Core* core() const { return m_core.p; }

private:
    CoreRef m_core;
    unsigned long m_me = 0;
    bool m_held = false;
};

// One query of the guard: its invalid value, else the state's answer under
// the guard lock.
// The state's own query orders it against every state change (the state
// answers under its own lock, which every change holds throughout), so the
// query needs no guard lock: it answers what the locked form could. A
// guard cleaned up meanwhile answers its invalid value: validity is tested
// again after the state answered (the clean-up releases the state only after
// the guard has turned invalid).
PyObject* GuardQuery(PyObject* self, int i) {
    Core* c = BorrowCore(self);
    if (!c || !c->valid.load(std::memory_order_acquire)) return Py_NewRef(Py_False);
    PyObject* st = c->stq.load(std::memory_order_acquire);
    if (!st) return Py_NewRef(Py_False);
    PyObject* r = AskState(st, kQueryTable[i]);
    if (r && !c->valid.load(std::memory_order_acquire)) {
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
    Held h(self);
    if (!h.ok()) return Py_NewRef(view ? Py_None : Py_False);
    PyObject* st = h.core()->st.ptr();
    PyObject* name = view ? refs->sGetLcCompFrcView : refs->sHasLcCompFRC;
    PyObject* callArgs[3] = {st, a[0], a[1]};
    return PyObject_VectorcallMethod(name, callArgs, 2, refs->kwAtask.ptr());
}
PyObject* HasLcCompFRC(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return CompQuery(self, args, n, kw, false);
}
PyObject* GetLcCompFrcView(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return CompQuery(self, args, n, kw, true);
}

// ------------------------------------------------------------ predicates

int StateOf(const CoreRef& c) { return c.Valid() ? c->mst.load(std::memory_order_acquire) : INT32_MIN; }

py::object StateMember(int v) { return refs->guardStateCls(v); }

// ------------------------------------------------------------ recording

bool IsCompID(py::handle h) { return zeqkit::IsInstance(h, refs->lcCompID); }
bool TaskOk(py::handle h) { return h.is_none() || zeqkit::IsInstance(h, refs->absCoreTask); }

py::object SetOperationalState(py::handle self, py::object lcCID_, py::object flag, py::object atask_) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return py::bool_(false);
    if (!IsCompID(lcCID_)) return LogOEC(true, "VFE_00348"), py::bool_(false);
    if (!PyBool_Check(flag.ptr())) return LogOEC(true, "VFE_00349"), py::bool_(false);
    if (!TaskOk(atask_)) return LogOEC(true, "VFE_00350"), py::bool_(false);
    Held h(std::move(c));
    if (!h.ok()) return py::bool_(false);
    py::object res = h.core()->st.attr("_SetLifeState")(lcCID_, flag, py::arg("frcError_") = py::none(),
                                                        py::arg("atask_") = atask_);
    if (!zeqkit::Truth(res)) LogOEC(false, "VUE_00030");
    return res;
}

py::object SetFailure(py::handle self, py::object cid, py::object frcError_, py::object atask_, bool bSkipReply_,
                      bool bInternalCall_) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return py::bool_(false);
    if (!IsCompID(cid)) return LogOEC(true, "VFE_00351"), py::bool_(false);
    if (!zeqkit::IsInstance(frcError_, refs->fatalLog)) return LogOEC(true, "VFE_00352"), py::bool_(false);
    if (!TaskOk(atask_)) return LogOEC(true, "VFE_00353"), py::bool_(false);
    py::object res, mi;
    {
        Held h(std::move(c));
        if (!h.ok()) return py::bool_(false);
        mi = h.core()->mi;
        res = h.core()->st.attr("_SetLifeState")(cid, py::none(), py::arg("frcError_") = frcError_,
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
    if (mi && !mi.is_none())
        mi.attr("_TIFOnLcFailure")(cid, frcError_, py::arg("atask_") = atask_,
                                   py::arg("bPrvRequestReply_") = !bInternalCall_);
    return res;
}

// ------------------------------------------------------------ monitor thread

// Releases the pending semaphore, empties its slot and sets the state, as
// one hand-over step. Under the leaf mutex only copies and release() run.
void HandOver(Core* c, int newState) {
    py::object s;
    {
        zeqkit::PyMutexGuard g(c->hm);
        s = std::move(c->s);
        c->s = py::object();
        if (s && !s.is_none()) {
            PyObject* r = PyObject_CallMethodNoArgs(s.ptr(), refs->sRelease);
            if (!r) PyErr_WriteUnraisable(s.ptr());
            Py_XDECREF(r);
        }
        if (newState != INT32_MIN) c->mst.store(newState, std::memory_order_release);
    }
}

bool Attr(py::handle o, PyObject* name) { return zeqkit::Truth(o.attr(name)); }

void SleepMS(int ms) { refs->taskTools.attr(refs->sSleepMS)(ms); }

// What the monitor thread holds for its whole run (strong references: an
// owner clean-up meanwhile never empties them under its feet).
struct Run {
    CoreRef c;
    py::object self, mi, md, st;
    bool GRunning() const { return c.Valid() && c->mst.load(std::memory_order_acquire) == eRunning; }
    py::object Monitor() const {
        py::object m = c.Valid() ? Field(c.p, &Core::m) : py::object();
        return m ? m : py::none();
    }
    int F() const { return c->f.load(std::memory_order_relaxed); }
};

// Failed set-up: the report, the failure record while error-free, eFailed
// and the release of the start semaphore.
void FailedSetup(Core* c) {
    LogOEC(false, "VUE_00032");
    if (IsLcErrorFree()) SetupFailure("FE_LCSF_046");
    HandOver(c, eFailed);
}

bool SetupStep(Run& r, const py::object& msr) {
    if (!msr || msr.is_none()) {
        SetupFailure("FE_LCSF_045");
        HandOver(r.c.p, INT32_MIN);
        return false;
    }
    py::object bS = r.mi.attr("_HMBS")(msr.attr("_p"), msr.attr("_a"), msr.attr("_m"));
    msr.attr("_bS") = bS;
    if (zeqkit::Truth(msr.attr("isLifeMgrSetupRunnerSucceeded")) && IsLcErrorFree()) {
        HandOver(r.c.p, INT32_MIN);
        return true;
    }
    FailedSetup(r.c.p);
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
    const py::object& md = r.md;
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
    const long long off = MinOffset(lcm, r.F());
    const long long cur = ctr.cast<long long>();
    const long long before = prv.is_none() ? 0 : prv.cast<long long>();
    if (cur > before + off) {
        md.attr("aliveAlarmCounter") = 0;
    } else {
        py::object aac = md.attr("aliveAlarmCounter");
        md.attr("aliveAlarmCounter") = (aac.is_none() ? 0 : aac.cast<long long>()) + 1;
    }
    if (!Attr(md, zeqkit::Intern("isAliveAlarmOn"))) return;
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
    double limitS = 60.0;
    {
        py::object v = zeqkit::LookUp(refs->guardCls, py::str("_LifeGuard__GATE_WAIT_STALL_LIMIT_SEC"));
        if (!v.is_none()) limitS = v.cast<double>();
    }
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
        if (Attr(lcm, gate)) return;
        SleepMS(kGatePollMS);
        py::object prv = r.md.attr("aliveCounter");
        py::tuple tri = py::reinterpret_borrow<py::tuple>(lcm.attr(refs->sGetAliveCounter)());
        bool moved = false;
        if (!tri[0].is_none()) {
            r.md.attr("_Update")(tri[0], tri[1], tri[2]);
            py::object ctr = tri[2];
            moved = PyLong_Check(ctr.ptr()) &&
                    (prv.is_none() ? true : zeqkit::Compare(ctr, prv, Py_GT));
            if (moved) {
                r.md.attr("aliveAlarmCounter") = 0;
            } else {
                py::object aac = r.md.attr("aliveAlarmCounter");
                // A counter no alive check has set yet counts as 0.
                r.md.attr("aliveAlarmCounter") = (aac.is_none() ? 0 : aac.cast<long long>()) + 1;
            }
        }
        if (moved) lastMove = std::chrono::steady_clock::now();
        if (Attr(lcm, gate)) return;
        bool end = !r.c.Valid() || !Attr(lcm, refs->sIsValid) || !Attr(lcm, refs->sIsCsdsRunning);
        if (!end && !moved) {
            py::object aac = r.md.attr("aliveAlarmCounter");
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
    r.md.attr("aliveCounter") = 0;
    if (lcm.attr(refs->sHpDivAC).is_none()) r.mi.attr("_TIFOnLcShutdownRequest")(refs->sdRequest.attr("eRPreShutdown"));
    py::object sdc;
    if (Attr(lcm, refs->sIsCsdsRunning)) {
        if (Attr(lcm, refs->sIsCsdsManagedByMR)) {
            GateWait(r, false);
        } else {
            sdc = refs->lifeSDC(lcm);
            sdc.attr("_ExecuteCoordinatedCeasingGate")();
            if (Attr(lcm, refs->sIsCsdsRunning)) sdc.attr("_ExecuteCoordinatedPreShutdownGate")();
        }
    }
    r.mi.attr("_TIFOnLcShutdownRequest")(refs->sdRequest.attr("eRShutdown"));
    if (Attr(lcm, refs->sIsCsdsRunning)) {
        if (sdc) {
            sdc.attr("_ExecuteCoordinatedShutdownGate")();
            refs->vlogport.attr("_LogKPI")(Text("eLogMsg_LifeGuard_TID_003"), py::arg("bForce_") = true);
        } else {
            GateWait(r, true);
        }
    }
    lcm.attr("_StopCoordinatedShutdown")();
    r.mi.attr("_TIFFinalizeStopFW")(false);
    refs->vlogport.attr("_LogNewline")();
    refs->vlogport.attr("_LogNewline")();
    if (r.st && !r.st.is_none() && !Attr(r.st, refs->sIsLcStopped))
        SetOperationalState(r.self, refs->lcCompID.attr("eLifeMgr"), py::bool_(false), py::none());
}

void Loop(Run& r) {
    while (r.GRunning()) {
        py::object lcm = r.Monitor();
        if (!lcm.is_none()) {
            if (!Attr(lcm, refs->sIsCsdsIdle) && !lcm.attr(refs->sMainTLB).is_none() && Attr(lcm, refs->sIsCsdsByMR))
                AliveCheck(r, lcm);
            if (Attr(lcm, refs->sIsCsdsEnabled)) {
                ShutdownDrive(r);
                return;
            }
        }
        SleepMS(r.F());
    }
}

// The thread body. Whatever escapes ends the thread with the pending
// semaphore released and the state eFailed; an escape from the set-up counts
// as a failed set-up, a later one is reported as a fatal code-only line.
// The exception then leaves the body for the interpreter's thread hook.
void ThreadBody(py::handle self) {
    Run r;
    r.c = CoreOf(self.ptr());
    if (!r.c) return;
    r.self = py::reinterpret_borrow<py::object>(self);
    py::object msr;
    {
        zeqkit::PyMutexGuard g(r.c->hm);
        r.mi = r.c->mi;
        r.md = r.c->md;
        r.st = r.c->st;
        msr = r.c->msr;
        r.c->mst.store(eRunning, std::memory_order_release);
    }
    bool inSetup = true;
    try {
        if (!SetupStep(r, msr)) return;
        inSetup = false;
        Loop(r);
        HandOver(r.c.p, eDone);
    } catch (py::error_already_set& e) {
        const bool sysExit = e.matches(PyExc_SystemExit);
        // The exception is held by e meanwhile; the reports run without it.
        if (inSetup) {
            FailedSetup(r.c.p);
        } else {
            LogOEC(true, "VFE_00359");
            HandOver(r.c.p, eFailed);
        }
        if (sysExit) return;
        throw;
    }
}

// ------------------------------------------------------------ start, stop, join

py::object GStart(py::handle self, py::object sem, py::object runner) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return py::bool_(false);
    const char* fe = nullptr;
    const char* vfe = nullptr;
    py::object h0 = Field(c.p, &Core::h);
    if (h0 && !h0.is_none()) {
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
    {
        zeqkit::PyMutexGuard g(c->hm);
        if (!c->h || c->h.is_none()) {
            taken = true;
            c->s = sem;
            c->h = th;
            c->mst.store(ePendingRun, std::memory_order_release);
            c->msr = runner;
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
        FailedSetup(c.p);
        throw;
    }
    if (!started) {
        FailedSetup(c.p);
        return py::bool_(false);
    }
    return py::bool_(IsLcErrorFree());
}

void GStop(py::handle self, py::object sem) {
    CoreRef c = CoreOf(self.ptr());
    if (!c) return;
    zeqkit::PyMutexGuard g(c->hm);
    if (!c->h || c->h.is_none()) return;
    if (!c.Valid() || c->mst.load() != eRunning) return;
    if (c->s && !c->s.is_none()) return;
    c->s = sem;
    c->mst.store(ePendingStop, std::memory_order_release);
}

void GJoin(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return;
    py::object h = Field(c.p, &Core::h);
    if (!h || h.is_none()) return;
    if (c->mst.load() < ePendingRun && c->mst.load() != eFailed) return;
    // Never on the monitor thread itself.
    if (h.is(refs->currentThread())) return;
    if (h.attr(refs->sIdent).is_none()) return;  // never started
    while (zeqkit::Truth(h.attr(refs->sIsAlive)())) {
        refs->taskTools.attr("JoinPyThread")(h, 0.1);
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

// ------------------------------------------------------------ construction, clean-up

void Init(py::handle self, py::object ppass_, py::object mgr) {
    py::object guardCls = refs->guardCls;
    py::object iface = refs->sgltnOwner;
    // A core that stays invalid unless the construction completes.
    Core* core = new Core();
    PyObject* cap = PyCapsule_New(core, kCoreTag, DeleteCore);
    if (!cap) {
        delete core;
        throw py::error_already_set();
    }
    py::object capObj = py::reinterpret_steal<py::object>(cap);
    // A repeated initialisation keeps the core it replaces (a query may be
    // reading it).
    {
        PyObject* old = coreSlot.Get(self.ptr());
        if (!old) PyErr_Clear();
        core->retired = py::reinterpret_steal<py::object>(old);
    }
    if (coreSlot.Set(self.ptr(), cap) < 0) throw py::error_already_set();
    bool refused = false;
    {
        zeqkit::PyMutexGuard g(refs->regMutex);
        if (!iface.attr("_sgltn").is_none()) {
            refused = true;
        } else {
            // Registers the new object as the interface's singleton.
            iface.attr("__init__")(self, ppass_);
        }
    }
    if (refused) {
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
    py::object st = refs->lifeStateCls(ppass_);
    if (!zeqkit::Truth(st.attr(refs->sIsLcIdle)) || !IsLcErrorFree()) {
        st.attr(refs->sCleanUpByOwner)(ppass_);
        self.attr("CleanUpByOwnerRequest")(ppass_);
        if (IsLcErrorFree()) {
            LogOEC(true, "FE_LCSF_041");
            SetupFailure("FE_LCSF_041");
        }
        return;
    }
    py::object md = refs->monDataCls(kThreshold);
    {
        zeqkit::PyMutexGuard g(core->hm);
        core->f.store(kDefaultCycleMS);
        core->st = st;
        core->stq.store(st.ptr(), std::memory_order_release);
        core->mi = mgr;
        core->mst.store(eInitialized);
        core->md = md;
        core->ppass = ppass_;
    }
    core->valid.store(true, std::memory_order_release);
}

void CleanUpByOwner(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return;
    if (refs->sgltnOwner.attr("_sgltn").ptr() != self.ptr()) return;
    {
        // Invalid first, under the guard lock: a query holding it finishes
        // on a whole guard, a later one answers its invalid value.
        const unsigned long me = zeqkit::ThreadKey();
        if (c->l.Acquire(me, -1) != zeqkit::Acq::kOk) return;
        const bool was = c->valid.exchange(false);
        c->l.Release(me);
        if (!was) return;
    }
    refs->sgltnOwner.attr("_sgltn") = py::none();
    py::object md, st, msr, pass, h, m, s, mi;
    {
        zeqkit::PyMutexGuard g(c->hm);
        // The thread and a pending semaphore stay with the core: a running
        // monitor thread still releases the semaphore and ends.
        c->stq.store(nullptr, std::memory_order_release);
        c->stKeep = c->st;
        md = std::move(c->md), st = std::move(c->st), msr = std::move(c->msr), pass = std::move(c->ppass);
        m = std::move(c->m), mi = std::move(c->mi);
        c->md = c->st = c->msr = c->ppass = c->m = c->mi = py::object();
    }
    if (md && !md.is_none()) md.attr(refs->sCleanUp)();
    if (st && !st.is_none()) st.attr(refs->sCleanUpByOwner)(pass);
    if (msr && !msr.is_none()) msr.attr(refs->sCleanUp)();
}

py::object ToString(py::handle self) {
    Held h(self.ptr());
    if (!h.ok()) return py::none();
    return Text("eLifeGuard_ToString_001").attr("format")(StateMember(h.core()->mst.load()).attr("compactName"));
}

void SetMonitor(py::handle self, py::object mon) {
    CoreRef c = CoreOf(self.ptr());
    if (!c) return;
    if (!zeqkit::IsInstance(mon, refs->lcMonImpl)) return;
    if (!zeqkit::Truth(mon.attr(refs->sIsValid)) || zeqkit::Truth(mon.attr(refs->sIsDummy))) return;
    zeqkit::PyMutexGuard g(c->hm);
    c->m = mon;
}

void UpdateCycle(py::handle self, py::object v) {
    CoreRef c = CoreOf(self.ptr());
    if (!c) return;
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()) || v.cast<long long>() <= 0) {
        LogOEC(true, "VFE_00347");
        return;
    }
    const long long n = v.cast<long long>();
    c->f.store(static_cast<int>(n > INT32_MAX ? INT32_MAX : n), std::memory_order_relaxed);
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
    b.Attr("__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE", py::none());
    b.Attr("_ELifeGuardState", r.guardStateCls);
    b.Attr("_LcMonData", r.monDataCls);
    b.Method("__init__", &Init, py::arg("self"), py::arg("ppass_"), py::arg("lifeMgrTIF_"));
    b.Method("_GGetLifeState",
             [](py::handle self, bool bypass) -> py::object {
                 CoreRef c = CoreOf(self.ptr());
                 if (!c.Valid()) return py::none();
                 if (bypass) {
                     py::object st = Field(c.p, &Core::st);
                     return st ? st : py::none();
                 }
                 Held h(std::move(c));
                 if (!h.ok()) return py::none();
                 return h.core()->st;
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
    b.Property("_isGRunning", [](py::handle self) { return StateOf(CoreOf(self.ptr())) == eRunning; });
    b.Property("__isGStarted", [](py::handle self) { return StateOf(CoreOf(self.ptr())) >= ePendingRun; });
    b.Property("__isGStopped", [](py::handle self) { return StateOf(CoreOf(self.ptr())) == eDone; });
    b.Property("__isGFailed", [](py::handle self) { return StateOf(CoreOf(self.ptr())) == eFailed; });
    b.Property("__isInvalid", [](py::handle self) { return !CoreOf(self.ptr()).Valid(); });
    b.Property("__mst", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        return c.Valid() ? StateMember(c->mst.load()) : py::object(py::none());
    });
    b.Property("__f", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        return c.Valid() ? py::object(py::int_(c->f.load())) : py::object(py::none());
    });
    b.Property("__m", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        py::object v = c ? Field(c.p, &Core::m) : py::object();
        return v ? v : py::none();
    });
    b.Property("__md", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        py::object v = c ? Field(c.p, &Core::md) : py::object();
        return v ? v : py::none();
    });
    b.Property("__h", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        py::object v = c ? Field(c.p, &Core::h) : py::object();
        return v ? v : py::none();
    });
    b.Method("_GSetLcMonitorImpl", &SetMonitor, py::arg("self"), py::arg("lifeMonImpl_"));
    b.Method("_GUpdateRunCycleLoopTimespanMS", &UpdateCycle, py::arg("self"), py::arg("rclTSMS_"));
    b.Method("_GStart", &GStart, py::arg("self"), py::arg("semStartStop_"), py::arg("lifeMgrSetupRunner_"));
    b.Method("_GStop", &GStop, py::arg("self"), py::arg("semStartStop_"));
    b.Method("_GJoin", &GJoin, py::arg("self"));
    b.Method("__RunMonitor", &ThreadBody, py::arg("self"));
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return ToString(self); });
    b.Method("_CleanUpByOwnerRequest", &CleanUpByOwner, py::arg("self"));
    r.guardCls = b.Build();
    coreSlot.Bind(r.guardCls.ptr(), "_LifeGuard__c");
    kGuardApi.guardType = reinterpret_cast<PyTypeObject*>(r.guardCls.ptr());
    py::capsule tbl(&kGuardApi, zeqkit::capi::kLifeGuardApiName);
    r.guardCls.attr("_LifeGuard__capi") = tbl;
}
