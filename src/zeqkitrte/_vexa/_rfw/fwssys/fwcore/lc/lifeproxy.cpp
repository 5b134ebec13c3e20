// The lifecycle proxy _LifeProxy: the single task-facing entry to the
// lifecycle. On construction it creates the framework main task, enters it
// into the task manager's table, hands itself to the task manager and has the
// log manager created; it keeps the lifecycle operation mode, screens
// shutdown requests against it and hands them to the framework main task,
// starts, finalises and joins the framework main task for the lifecycle
// manager, and forwards the tasks' lifecycle queries, start and stop reports
// and failure notifications to the lifecycle guard.
//
// Native core. What a proxy holds lives in a core kept in the slot "__c":
// the objects (guard, main task and its info, task manager, monitor, scope),
// set once before the core is published as valid and never changed after,
// the mode mask and mode id (atomic words, written under the mode lock) and
// the two locks. The owner clean-up replaces the core by an invalid one that
// shares the same locks and keeps the old core: an operation reads the core
// without taking a reference (its caller holds the proxy, which keeps every
// core it had), finishes on the old core or answers as for an invalid proxy,
// and never touches freed memory.
//
// Locks of a proxy, in this order (object rank of the tree's lock order):
//   - la (the API lock): taken by the failure notification, the three
//     shutdown-request operations and _PxyGetLcCompFrcView. A waiting thread
//     detaches and waits in bounded steps; it stops once the proxy has been
//     cleaned up, and its operation answers as for an invalid proxy.
//   - lm (the mode lock): around the writes of the mode mask and id.
// Then the monitor's state mutex; or, from la, the guard lock and the state's
// lock. Nothing takes la while holding lm.
//
// The API lock is handed over on purpose once: the failure notification
// takes it and the lifecycle manager's reply (a shutdown request on the same
// thread, within the notification) gives it back. Each such take leaves a
// mark on its thread; a reply gives back one marked hold of its own thread,
// and the notification gives back a hold whose mark is still there when the
// guard call has returned or raised.
//
// Per-cycle and per-log-line queries are plain C: a validity load, atomic
// reads of the mode words, the monitor's flag word through the monitor's
// native table, and the guard's own native query table when the guard is
// exactly a _LifeGuard. The proxy publishes its operations in a capsule on
// its class for the lifecycle-proxy client.
#include <Python.h>

#include <zeqkit/capi/lifeguard.hpp>
#include <zeqkit/capi/lifemonimpl.hpp>
#include <zeqkit/capi/lifeproxy.hpp>
#include <zeqkit/capsule.hpp>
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
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
namespace lp = zeqkit::capi::lproxy;
namespace lg = zeqkit::capi::lguard;

namespace {

constexpr const char* kCoreTag = "lifeproxy.core";
constexpr long long kLockStepNS = 50'000'000;  // a bounded step of a wait for the API lock
constexpr int kJoinPollMS = 20;                 // pause of the wait for the main task's end

// Mode bits and mode ids (values of _ELcOpModeBitFlag, _ELcOperationModeID).
constexpr int kBfNormal = 1, kBfPreShutdown = 2, kBfShutdown = 4;
constexpr int kModeCease = -2, kModeIdle = -1, kModeNormal = 0, kModePreShutdown = 1, kModeShutdown = 2;

int ModeOfFlag(int flag) {
    switch (flag) {
        case kBfNormal: return kModeNormal;
        case kBfPreShutdown: return kModePreShutdown;
        case kBfShutdown: return kModeShutdown;
        default: return kModeIdle;
    }
}

struct Refs {
    py::object vlogport, logport, lcFailure, codes, iLifeProxy, iLifeGuard, lcScope, lcMonImpl, ittMgr, taskAdmin,
        absLogAdmin, mutexCls, binSem, taskInfoCls, proxyInfoCls, absCoreTask, lcCompID, sdRequest, modeCls, flagCls,
        strEmpty, taskTools, proxyCls;
    PyObject* modes[5] = {};  // _ELcOperationModeID members, by value + 2
    PyObject *sdFailure = nullptr, *sdPre = nullptr, *sdShutdown = nullptr;
    PyObject *eCoreMain = nullptr, *eMainXTask = nullptr;
    const zeqkit::capi::LifeMonImplApi* monApi = nullptr;
    zeqkit::TextDb texts;
    PyObject *sIsDummy, *sIsCsdsEnabled, *sIsCsdsByMR, *sHpDivAC, *sHMDivCD, *sTaskEmblem, *sIsRunning,
        *sIsResponsive, *sIsTMgrAvailable, *sGetCurTask, *sCurTaskInfo, *sIsCoreMain, *sIsInLcCeaseMode,
        *sTaskInst, *sCreateCeaseTLB, *sIsAborting, *sCleanUp, *sProcShutdownAction, *sHasLcCompFRC,
        *sGetLcCompFrcView, *sGSetLcOperationalState, *sGSetLcFailure, *sGGetLifeState, *sValue;
    PyObject *kwAutoEncl, *kwIgnoreCease, *kwEnding, *kwAtask, *kwSD, *kwFailure, *kwSetOp;
    // Names of the guard's state queries, by capsule index.
    std::array<PyObject*, lg::kCount> queryNames{};
    // Makes the test of the registration and the registration one step.
    // Leaf rank: held only across the registration store.
    PyMutex regMutex{};
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ core

struct Locks {
    zeqkit::ReentrantLock la;  // the API lock (object rank)
    zeqkit::ReentrantLock lm;  // the mode lock (object rank, after la)
    std::atomic<bool> closed{false};  // set by the owner clean-up
    // Marks of the failure notifications' takes, per thread, innermost last.
    // Leaf: only the map is touched under it.
    PyMutex mk{};
    std::unordered_map<unsigned long, std::vector<unsigned long long>> marks;
    unsigned long long next = 0;

    unsigned long long PushMark(unsigned long me) {
        zeqkit::PyMutexGuard g(mk);
        const unsigned long long t = ++next;
        marks[me].push_back(t);
        return t;
    }
    // Drops the innermost mark of the thread; whether there was one.
    bool PopMark(unsigned long me) {
        zeqkit::PyMutexGuard g(mk);
        auto it = marks.find(me);
        if (it == marks.end() || it->second.empty()) return false;
        it->second.pop_back();
        if (it->second.empty()) marks.erase(it);
        return true;
    }
    // Drops the mark t of the thread; whether it was still there.
    bool DropMark(unsigned long me, unsigned long long t) {
        zeqkit::PyMutexGuard g(mk);
        auto it = marks.find(me);
        if (it == marks.end()) return false;
        auto& v = it->second;
        for (auto i = v.begin(); i != v.end(); ++i) {
            if (*i == t) {
                v.erase(i);
                if (v.empty()) marks.erase(it);
                return true;
            }
        }
        return false;
    }
};

struct Core {
    std::shared_ptr<Locks> lk = std::make_shared<Locks>();
    py::object retired;  // the core this one replaced (kept for overlapping operations)
    std::atomic<bool> valid{false};
    std::atomic<int> mm{0};           // mode mask, written under lm
    std::atomic<int> mid{kModeIdle};  // mode id, written under lm
    // Set before valid is published, never changed afterwards.
    py::object g, m, s, me, mi, tm, mni;
    bool modeLive = false;     // the mode lock and words exist
    bool monNative = false;    // mni is exactly _LcMonitorImpl
    const zeqkit::capi::LifeGuardApi* gapi = nullptr;  // g is exactly _LifeGuard
    // For any other guard: the getters of its state queries (null: the
    // attribute path) and its bound members, fetched once.
    std::array<py::object, lg::kCount> gq;
    py::object gHas, gView, gSetOp, gSetFail, gGetState;
};

void DeleteCore(PyObject* cap) { delete static_cast<Core*>(PyCapsule_GetPointer(cap, kCoreTag)); }

zeqkit::Slot coreSlot;

// The core of a proxy, read without a reference: every core a proxy had lives
// as long as the proxy, which the caller holds.
struct CoreRef {
    Core* p = nullptr;
    Core* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    bool Valid() const { return p && p->valid.load(std::memory_order_acquire); }
    Locks* L() const { return p->lk.get(); }
};

CoreRef CoreOf(PyObject* self) {
    CoreRef r;
    PyObject* v = coreSlot.Borrow(self);
    if (v && PyCapsule_CheckExact(v) && PyCapsule_GetName(v) == kCoreTag)
        r.p = static_cast<Core*>(PyCapsule_GetPointer(v, kCoreTag));
    return r;
}

PyObject* NewCoreCapsule(Core* core) {
    PyObject* cap = PyCapsule_New(core, kCoreTag, DeleteCore);
    if (!cap) delete core;
    return cap;
}

// ------------------------------------------------------------ reports

void LogOEC(bool fatal, const char* code) { refs->vlogport.attr("_LogOEC")(fatal, refs->codes.attr(code)); }
void SetupFailure(const char* code) { refs->lcFailure.attr("CheckSetLcSetupFailure")(refs->codes.attr(code)); }
bool IsLcErrorFree() { return zeqkit::Truth(refs->lcFailure.attr("IsLcErrorFree")()); }
bool IsLcNotErrorFree() { return zeqkit::Truth(refs->lcFailure.attr("IsLcNotErrorFree")()); }

int LogOECNative(bool fatal, const char* code) {
    try {
        LogOEC(fatal, code);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

// ------------------------------------------------------------ API lock

// Takes the API lock for the calling thread: 1 taken, 0 not taken (the proxy
// is invalid or got cleaned up while this thread waited), -1 on an error.
int TakeAPI(const CoreRef& c) {
    Locks* L = c.L();
    if (!c.Valid() || L->closed.load(std::memory_order_acquire)) return 0;
    const unsigned long me = zeqkit::ThreadKey();
    for (;;) {
        if (L->la.Acquire(me, kLockStepNS) == zeqkit::Acq::kOk) {
            if (!L->closed.load(std::memory_order_acquire)) return 1;
            L->la.Release(me);  // a take after the clean-up does nothing
            return 0;
        }
        if (L->closed.load(std::memory_order_acquire)) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

// Gives back one hold of the calling thread (also after the clean-up).
void GiveAPI(Locks* L) { L->la.Release(zeqkit::ThreadKey()); }

// Gives back the holds an operation owns on every exit, also when an
// exception leaves it.
class ApiHold {
public:
    explicit ApiHold(Locks* L, int n = 0) : m_L(L), m_n(n) {}
    ~ApiHold() { GiveAll(); }
    void Add() { ++m_n; }
    int Count() const { return m_n; }
    void GiveOne() {
        if (m_n > 0) {
            --m_n;
            GiveAPI(m_L);
        }
    }
    void GiveAll() {
        while (m_n > 0) GiveOne();
    }
    ApiHold(const ApiHold&) = delete;
    ApiHold& operator=(const ApiHold&) = delete;

private:
    Locks* m_L;
    int m_n;
};

// ------------------------------------------------------------ monitor

// A flag of the monitor's coordinated-shutdown state: 1/0, -1 on an error.
int MonFlag(Core* c, std::uint32_t bit, PyObject* name) {
    PyObject* mon = c->mni.ptr();
    if (!mon || mon == Py_None) return 0;
    if (c->monNative) return (refs->monApi->StateWord(mon) & bit) ? 1 : 0;
    Ref v(PyObject_GetAttr(mon, name));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
int MonCsdsEnabled(Core* c) { return MonFlag(c, zeqkit::capi::lcmon::kMode, refs->sIsCsdsEnabled); }
int MonCsdsByMR(Core* c) { return MonFlag(c, zeqkit::capi::lcmon::kByMR, refs->sIsCsdsByMR); }
// Whether the monitor is a placeholder; _LcMonitorImpl itself never is.
int MonDummy(Core* c) {
    PyObject* mon = c->mni.ptr();
    if (!mon || mon == Py_None || c->monNative) return 0;
    Ref v(PyObject_GetAttr(mon, refs->sIsDummy));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
PyObject* MonPhase(Core* c) {
    PyObject* mon = c->mni.ptr();
    if (!mon || mon == Py_None) return Py_NewRef(Py_None);
    if (c->monNative) return refs->monApi->Phase(mon);
    return PyObject_GetAttr(mon, refs->sHpDivAC);
}

// ------------------------------------------------------------ guard

PyObject* GuardQuery(Core* c, int i) {
    PyObject* g = c->g.ptr();
    if (c->gapi) return c->gapi->Query(g, i);
    PyObject* d = c->gq[i].ptr();
    if (d) return Py_TYPE(d)->tp_descr_get(d, g, reinterpret_cast<PyObject*>(Py_TYPE(g)));
    return PyObject_GetAttr(g, refs->queryNames[i]);
}

// Resolves what the proxy calls on its guard, once.
void BindGuard(Core* c, const py::object& g) {
    c->g = g;
    PyTypeObject* t = Py_TYPE(g.ptr());
    PyObject* cap = nullptr;
    if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(t), "_LifeGuard__capi", &cap) < 0)
        throw py::error_already_set();
    if (cap) {
        auto* api = static_cast<const zeqkit::capi::LifeGuardApi*>(
            PyCapsule_GetPointer(cap, zeqkit::capi::kLifeGuardApiName));
        Py_DECREF(cap);
        if (!api) PyErr_Clear();
        if (api && api->version == zeqkit::capi::kLifeGuardApiVersion && api->guardType == t) c->gapi = api;
    }
    if (!c->gapi) {
        for (int i = 0; i < lg::kCount; ++i) {
            PyObject* d = nullptr;
            if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(t), refs->queryNames[i], &d) < 0)
                throw py::error_already_set();
            // A data descriptor of the class (a property) is asked directly;
            // anything else through the attribute.
            if (d && Py_TYPE(d)->tp_descr_get && Py_TYPE(d)->tp_descr_set)
                c->gq[i] = py::reinterpret_steal<py::object>(d);
            else
                Py_XDECREF(d);
        }
    }
    c->gHas = g.attr(refs->sHasLcCompFRC);
    c->gView = g.attr(refs->sGetLcCompFrcView);
    c->gSetOp = g.attr(refs->sGSetLcOperationalState);
    c->gSetFail = g.attr(refs->sGSetLcFailure);
    c->gGetState = g.attr(refs->sGGetLifeState);
}

// ------------------------------------------------------------ mode

bool ShutdownBit(Core* c) { return (c->mm.load(std::memory_order_acquire) & kBfShutdown) != 0; }
// Invalid, or in shutdown mode.
bool Unavailable(const CoreRef& c) { return !c.Valid() || ShutdownBit(c.p); }

void UpdateMode(Core* c, int flag) {
    if (!c->modeLive) return;
    if (flag < kBfNormal) return;
    zeqkit::ReentrantGuard hold(c->lk->lm);
    int mm = c->mm.load(std::memory_order_relaxed);
    bool changed = false;
    if (flag > kBfNormal) {
        if (mm & kBfNormal) mm &= ~kBfNormal, changed = true;
        if (flag == kBfShutdown && (mm & kBfPreShutdown)) mm &= ~kBfPreShutdown, changed = true;
    }
    if (!(mm & flag)) mm |= flag, changed = true;
    if (!changed) return;
    c->mm.store(mm, std::memory_order_release);
    const int next = ModeOfFlag(flag);
    if (c->mid.load(std::memory_order_relaxed) != next) c->mid.store(next, std::memory_order_release);
}

// (normal, pre-shutdown, shutdown); all three -1 (None) when the mask is
// inconsistent or the proxy has no mode any more. Reports an inconsistent
// mask under the mode lock; throws on an error of the report.
std::array<int, 3> DecodeMode(Core* c) {
    std::array<int, 3> none{-1, -1, -1};
    if (!c->modeLive) return none;
    zeqkit::ReentrantGuard hold(c->lk->lm);
    const int mm = c->mm.load(std::memory_order_acquire);
    const bool n = mm & kBfNormal, s = mm & kBfShutdown, p = mm & kBfPreShutdown;
    const char* bad = nullptr;
    if (n && (p || s))
        bad = "VFE_00402";
    else if (!n && !p && !s && mm != 0)
        bad = "VFE_00403";
    else if (!n && p && s)
        bad = "VFE_00404";
    if (bad) {
        LogOEC(true, bad);
        return none;
    }
    return {n, p, s};
}

PyObject* ModeMember(int id) { return Py_NewRef(refs->modes[id + 2]); }

// The operation mode's member without a reference (the module keeps the
// members for the life of the process), or null with an exception set.
PyObject* ModeOf(const CoreRef& c) {
    auto member = [](int id) { return refs->modes[id + 2]; };
    if (!c.Valid()) return member(kModeIdle);
    Core* k = c.p;
    const int dummy = MonDummy(k);
    if (dummy < 0) return nullptr;
    int id = k->mid.load(std::memory_order_acquire);
    if (dummy) return member(id);
    // Only an idle or normal mode can turn into the cease mode, and only
    // while coordinated shutdown is on: everything else needs no lock.
    if (id != kModeIdle && id != kModeNormal) return member(id);
    const int csds = MonCsdsEnabled(k);
    if (csds < 0) return nullptr;
    if (!csds) return member(id);
    zeqkit::ReentrantGuard hold(k->lk->lm);
    id = k->mid.load(std::memory_order_acquire);
    if (id > kModeCease && id < kModePreShutdown) {
        const int on = MonCsdsEnabled(k);
        if (on < 0) return nullptr;
        if (on) k->mid.store(id = kModeCease, std::memory_order_release);
    }
    return member(id);
}

PyObject* GetMode(const CoreRef& c) { return Py_XNewRef(ModeOf(c)); }

// ------------------------------------------------------------ queries

PyObject* False() { return Py_NewRef(Py_False); }
PyObject* None() { return Py_NewRef(Py_None); }

int AttrTruth(PyObject* o, PyObject* name) {
    Ref v(PyObject_GetAttr(o, name));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// 1/0, -1 on an error.
int InfoAvailable(const CoreRef& c) {
    if (Unavailable(c)) return 0;
    PyObject* m = c->m.ptr();
    if (!m || m == Py_None) return 0;
    Ref em(PyObject_GetAttr(m, refs->sTaskEmblem));
    if (!em) return -1;
    if (em.get() == Py_None) return 0;
    int r = AttrTruth(m, refs->sIsRunning);
    if (r <= 0) return r;
    PyObject* mi = c->mi.ptr();
    if (!mi || mi == Py_None) return 0;
    return AttrTruth(mi, refs->sIsResponsive);
}

PyObject* GetCurProxyInfo(const CoreRef& c) {
    if (Unavailable(c)) return None();
    const int avail = InfoAvailable(c);
    if (avail < 0) return nullptr;
    if (!c.Valid()) return None();
    // The task of the calling thread is looked up (a host thread may be taken
    // in as an auto-enclosed task) before the availability is looked at.
    PyObject* argv[3] = {nullptr, c->tm.ptr(), Py_True};  // argv[0]: scratch of the call
    Ref task(PyObject_VectorcallMethod(refs->sGetCurTask, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       refs->kwAutoEncl));
    if (!task) return nullptr;
    if (!avail) return None();
    if (task.get() == Py_None) {
        if (LogOECNative(true, "VFE_00401") < 0) return nullptr;
        return None();
    }
    PyObject* pargs[3] = {task.get(), c->mi.ptr(), Py_True};
    Ref rec(PyObject_Vectorcall(refs->proxyInfoCls.ptr(), pargs, 2, refs->kwIgnoreCease));
    if (!rec) return nullptr;
    Ref cti(PyObject_GetAttr(rec.get(), refs->sCurTaskInfo));
    if (!cti) return nullptr;
    if (cti.get() == Py_None) {
        Ref done(PyObject_CallMethodNoArgs(rec.get(), refs->sCleanUp));
        return done ? None() : nullptr;
    }
    // The task's cease record, made on demand.
    int r = MonDummy(c.p);
    if (r < 0) return nullptr;
    if (r == 0) {
        if ((r = AttrTruth(cti.get(), refs->sIsCoreMain)) < 0) return nullptr;
        if (r == 0) {
            if ((r = MonCsdsEnabled(c.p)) < 0) return nullptr;
            if (r == 1) {
                if ((r = AttrTruth(cti.get(), refs->sIsInLcCeaseMode)) < 0) return nullptr;
                if (r == 0) {
                    Ref inst(PyObject_GetAttr(cti.get(), refs->sTaskInst));
                    if (!inst) return nullptr;
                    Ref ending(PyObject_GetAttr(task.get(), refs->sIsAborting));
                    if (!ending) return nullptr;
                    PyObject* cargs[3] = {nullptr, inst.get(), ending.get()};
                    Ref res(PyObject_VectorcallMethod(refs->sCreateCeaseTLB, cargs + 1,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->kwEnding));
                    if (!res) return nullptr;
                }
            }
        }
    }
    return rec.release();
}

PyObject* GetTaskAdmin(const CoreRef& c) {
    if (Unavailable(c)) return None();
    return Py_NewRef(c->tm.ptr());
}

// guard.<method>(a0, atask_=atask) through the member fetched once.
PyObject* CallCompQuery(PyObject* meth, PyObject* cid, PyObject* atask) {
    PyObject* argv[2] = {cid, atask ? atask : Py_None};
    return PyObject_Vectorcall(meth, argv, 1, refs->kwAtask);
}

PyObject* SetOperationalState(const CoreRef& c, PyObject* const* a) {
    if (!c.Valid()) return False();
    Ref op(GuardQuery(c.p, lg::kIsLcCoreOperable));
    if (!op) return nullptr;
    int r = PyObject_IsTrue(op.get());
    if (r < 0) return nullptr;
    if (!r) return False();
    if ((r = PyObject_IsInstance(a[0], refs->lcCompID.ptr())) < 0) return nullptr;
    if (!r) return LogOECNative(true, "VFE_00387") < 0 ? nullptr : False();
    if ((r = PyObject_IsInstance(a[2], refs->absCoreTask.ptr())) < 0) return nullptr;
    if (r) {
        Ref em(PyObject_GetAttr(a[2], refs->sTaskEmblem));
        if (!em) return nullptr;
        r = em.get() != Py_None;
    }
    if (!r) return LogOECNative(true, "VFE_00389") < 0 ? nullptr : False();
    PyObject* argv[3] = {a[0], a[1], a[2]};
    return PyObject_Vectorcall(c->gSetOp.ptr(), argv, 2, refs->kwAtask);
}

// The failure notification. With coordinated shutdown off it takes the API
// lock with a mark; the lifecycle manager's reply on this thread gives the
// hold back. A hold whose mark is still there when the guard call has ended
// is given back here: silently when the guard answered false or raised,
// reported when it answered true (a reply was due).
PyObject* NotifyLcFailure(const CoreRef& c, PyObject* const* a) {
    if (!c.Valid()) return None();
    int r = PyObject_IsInstance(a[0], refs->lcCompID.ptr());
    if (r < 0) return nullptr;
    if (!r) return LogOECNative(true, "VFE_00390") < 0 ? nullptr : None();
    const int csds = MonCsdsEnabled(c.p);
    if (csds < 0) return nullptr;
    Locks* L = c.L();
    const unsigned long me = zeqkit::ThreadKey();
    unsigned long long mark = 0;
    if (!csds) {
        const int t = TakeAPI(c);
        if (t < 0) return nullptr;
        if (t == 0) return None();
        mark = L->PushMark(me);
    }
    PyObject* argv[5] = {a[0], a[1], a[2] ? a[2] : Py_None, csds ? Py_True : Py_False};
    // Called with the API lock held: the lifecycle manager must not wait
    // there for a thread that needs the proxy's API lock.
    Ref res(PyObject_Vectorcall(c->gSetFail.ptr(), argv, 2, refs->kwFailure));
    if (mark && L->DropMark(me, mark)) {
        GiveAPI(L);
        if (res) {
            r = PyObject_IsTrue(res.get());
            if (r < 0) return nullptr;
            if (r && LogOECNative(true, "VFE_00385") < 0) return nullptr;
        }
    }
    if (!res) return nullptr;
    return None();
}

// One operation of the proxy interface, with its parameters bound.
PyObject* Call(PyObject* self, int op, PyObject* const* a) {
    CoreRef c = CoreOf(self);
    switch (op) {
        case lp::kIsLifeProxyModeNormal:
            return zeqkit::Bool(c.Valid() && (c->mm.load(std::memory_order_acquire) & kBfNormal));
        case lp::kIsLifeProxyModeShutdown: return zeqkit::Bool(c.Valid() && ShutdownBit(c.p));
        case lp::kIsLcMonShutdownEnabled: {
            if (!c.Valid()) return False();
            const int r = MonCsdsEnabled(c.p);
            return r < 0 ? nullptr : zeqkit::Bool(r == 1);
        }
        case lp::kGetLifeProxyOperationMode: return GetMode(c);
        case lp::kIsLifeProxyInfoAvailable: {
            const int r = InfoAvailable(c);
            return r < 0 ? nullptr : zeqkit::Bool(r == 1);
        }
        case lp::kIsLcOperable: return Unavailable(c) ? False() : GuardQuery(c.p, lg::kIsLcOperable);
        case lp::kIsLcCoreOperable: return c.Valid() ? GuardQuery(c.p, lg::kIsLcCoreOperable) : False();
        case lp::kIsMainXTaskStarted: return c.Valid() ? GuardQuery(c.p, lg::kIsMainXTaskStarted) : False();
        case lp::kIsMainXTaskStopped: return c.Valid() ? GuardQuery(c.p, lg::kIsMainXTaskStopped) : False();
        case lp::kIsMainXTaskFailed: return c.Valid() ? GuardQuery(c.p, lg::kIsMainXTaskFailed) : False();
        case lp::kIsTaskAdminAvailable: {
            if (Unavailable(c)) return False();
            return PyObject_GetAttr(c->tm.ptr(), refs->sIsTMgrAvailable);
        }
        case lp::kIsTaskAdminFailed: return c.Valid() ? GuardQuery(c.p, lg::kIsTaskManagerFailed) : False();
        case lp::kHasLcAnyFailureState: return c.Valid() ? GuardQuery(c.p, lg::kHasLcAnyFailureState) : False();
        case lp::kGetCurProxyInfo: return GetCurProxyInfo(c);
        case lp::kGetTaskAdmin:
        case lp::kGetTTaskAdmin: return GetTaskAdmin(c);
        case lp::kGetLifeFrcView: return c.Valid() ? GuardQuery(c.p, lg::kLifeFrcView) : None();
        case lp::kHasLcCompAnyFailureState: return c.Valid() ? CallCompQuery(c->gHas.ptr(), a[0], a[1]) : False();
        case lp::kGetLcCompFrcView: {
            if (!c.Valid()) return None();
            const int t = TakeAPI(c);
            if (t <= 0) return t < 0 ? nullptr : None();
            ApiHold hold(c.L(), 1);
            return CallCompQuery(c->gView.ptr(), a[0], a[1]);
        }
        case lp::kSetLcOperationalState: return SetOperationalState(c, a);
        case lp::kNotifyLcFailure: return NotifyLcFailure(c, a);
        default: PyErr_SetString(PyExc_ValueError, "no such proxy operation"); return nullptr;
    }
}

// Parameters of the operations (name, parameters, required ones).
struct OpDef {
    const char* name;
    std::initializer_list<const char*> params;
    std::size_t nRequired;
};
const OpDef kOps[lp::kCount] = {
    {"_PxyIsLifeProxyModeNormal", {}, 0},
    {"_PxyIsLifeProxyModeShutdown", {}, 0},
    {"_PxyIsLcMonShutdownEnabled", {}, 0},
    {"_PxyGetLifeProxyOperationMode", {}, 0},
    {"_PxyIsLifeProxyInfoAvailable", {}, 0},
    {"_PxyIsLcOperable", {}, 0},
    {"_PxyIsLcCoreOperable", {}, 0},
    {"_PxyIsMainXTaskStarted", {}, 0},
    {"_PxyIsMainXTaskStopped", {}, 0},
    {"_PxyIsMainXTaskFailed", {}, 0},
    {"_PxyIsTaskAdminAvailable", {}, 0},
    {"_PxyIsTaskAdminFailed", {}, 0},
    {"_PxyHasLcAnyFailureState", {}, 0},
    {"_PxyGetCurProxyInfo", {}, 0},
    {"_PxyGetTaskAdmin", {}, 0},
    {"_PxyGetTTaskAdmin", {}, 0},
    {"_PxyGetLifeFrcView", {}, 0},
    {"_PxyHasLcCompAnyFailureState", {"lcCID_", "atask_"}, 1},
    {"_PxyGetLcCompFrcView", {"lcCID_", "atask_"}, 1},
    {"_PxySetLcOperationalState", {"lcCID_", "bStartStopFlag_", "atask_"}, 3},
    {"_PxyNotifyLcFailure", {"failedCompID_", "frcError_", "atask_"}, 2},
};

// A method of the class: the object arrives as the first argument.
template <int I>
PyObject* OpMethod(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "the object is missing");
        return nullptr;
    }
    PyObject* a[3] = {nullptr, nullptr, nullptr};
    if (!zeqkit::BindArgs(kOps[I].name, kOps[I].params, kOps[I].nRequired, args + 1, n - 1, kwnames, a))
        return nullptr;
    return Call(args[0], I, a);
}

template <int... I>
auto MakeOpDefs(std::integer_sequence<int, I...>) {
    return std::array<PyMethodDef, sizeof...(I) + 1>{
        PyMethodDef{kOps[I].name, ZEQ_FASTCALL(OpMethod<I>), METH_FASTCALL | METH_KEYWORDS, nullptr}...,
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
auto kOpDefs = MakeOpDefs(std::make_integer_sequence<int, lp::kCount>());

PyObject* ModeBorrowed(PyObject* self) { return ModeOf(CoreOf(self)); }

zeqkit::capi::LifeProxyApi kProxyApi{zeqkit::capi::kLifeProxyApiVersion, nullptr, &Call, &ModeBorrowed};

// ------------------------------------------------------------ shutdown requests

bool IsReq(py::handle h, PyObject* member) { return h.ptr() == member; }
long long ValueOf(py::handle h) { return h.attr(refs->sValue).cast<long long>(); }

// Takes the API lock for an operation that gives it back itself: true when
// taken; false when the proxy is (or became) invalid.
bool TakeOrInvalid(const CoreRef& c) {
    const int t = TakeAPI(c);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// The shutdown request. A fresh request takes the API lock itself; a reply
// runs under the hold of the notification it answers (the innermost mark of
// this thread) and gives that hold back; a reply without such a hold takes
// and gives back its own, like a fresh request. Every exit, also by an
// exception, gives back the hold that belongs to the request.
py::object OnProcSDRequest(py::handle self, py::object sd, py::object cid, py::object frc, py::object atask,
                           py::object reply) {
    CoreRef c = CoreOf(self.ptr());
    if (!c) return py::bool_(false);
    Locks* L = c.L();
    ApiHold hold(L);
    if (zeqkit::Truth(reply) && L->PopMark(zeqkit::ThreadKey())) hold.Add();
    if (!c.Valid()) return py::bool_(false);
    if (IsReq(sd, refs->sdFailure) && cid.is_none()) {
        hold.GiveAll();
        LogOEC(true, "VFE_00391");
        return py::bool_(false);
    }
    if (hold.Count() == 0) {
        if (!TakeOrInvalid(c)) return py::bool_(false);
        hold.Add();
    }
    const std::array<int, 3> mode = DecodeMode(c.p);
    if (mode[0] < 0) return py::bool_(false);
    const bool n = mode[0], p = mode[1], s = mode[2];
    const bool isShutdown = IsReq(sd, refs->sdShutdown), isPre = IsReq(sd, refs->sdPre);
    const bool idle = !n && !p && !s;
    // Screening against the mode.
    bool ignore = false, bad = false;
    const bool preDueToSetupFailure = idle && isPre;
    if (n || preDueToSetupFailure) {
        bad = isShutdown;
    } else if (idle) {
        ignore = bad = true;
    } else if (IsReq(sd, refs->sdFailure)) {
        ignore = true;
    } else if (isPre) {
        // A repeated pre-shutdown: dropped in pre-shutdown mode, a bad
        // action once the shutdown is under way.
        if (p)
            ignore = true;
        else
            bad = true;
    } else if (s) {
        ignore = true;
    }
    if (ignore || bad) {
        hold.GiveAll();
        if (bad) LogOEC(true, "VFE_00392");
        return py::bool_(false);
    }
    if (!preDueToSetupFailure) {
        if (n) {
            if (isShutdown) {
                LogOEC(true, "VFE_00393");
                return py::bool_(false);
            }
        } else if (!isShutdown) {
            hold.GiveAll();
            LogOEC(true, "VFE_00394");
            return py::bool_(false);
        }
    }
    // Hand-over to the framework main task, only while the monitor is a
    // placeholder or the coordinated shutdown is to be driven by the main
    // runnable. _ProcShutdownAction runs with the API lock held: it must not
    // wait for a thread that needs the proxy's API lock.
    int dummy = MonDummy(c.p);
    if (dummy < 0) throw py::error_already_set();
    if (!dummy) {
        const int byMR = MonCsdsByMR(c.p);
        if (byMR < 0) throw py::error_already_set();
        if (!byMR) return py::bool_(false);
    }
    return c->m.attr(refs->sProcShutdownAction)(sd, py::arg("failedCompID_") = cid, py::arg("frcError_") = frc,
                                                py::arg("atask_") = atask);
}

// Whether a request (a failure counts as pre-shutdown) is a later phase than
// the monitor's; under the API lock.
bool CheckSDRequest(const CoreRef& c, py::object sd) {
    if (!c.Valid()) return false;
    if (IsReq(sd, refs->sdFailure)) sd = py::reinterpret_borrow<py::object>(refs->sdPre);
    if (!TakeOrInvalid(c)) return false;
    ApiHold hold(c.L(), 1);
    py::object ph = py::reinterpret_steal<py::object>(MonPhase(c.p));
    if (!ph) throw py::error_already_set();
    if (ph.is_none()) return true;
    if (ValueOf(sd) < ValueOf(ph)) {
        const int on = MonCsdsEnabled(c.p);
        if (on < 0) throw py::error_already_set();
        if (on) LogOEC(true, "VFE_00995");
        return false;
    }
    return !zeqkit::Eq(sd, ph);
}

void CheckSetCurSDPhase(const CoreRef& c, py::object sd) {
    if (!c.Valid()) return;
    if (!TakeOrInvalid(c)) return;
    ApiHold hold(c.L(), 1);
    if (IsReq(sd, refs->sdFailure)) sd = py::reinterpret_borrow<py::object>(refs->sdPre);
    const int flag = IsReq(sd, refs->sdPre) ? kBfPreShutdown : kBfShutdown;
    if (CheckSDRequest(c, sd)) c->mni.attr(refs->sHMDivCD)(sd);
    UpdateMode(c.p, flag);
}

// ------------------------------------------------------------ main task control

py::object NewStartStopSem(const py::object& m) {
    if (zeqkit::Truth(m.attr("isEnclosingPyThread"))) return py::none();
    return refs->binSem(py::arg("take_") = true);
}

// Runs fn with the semaphore and cleans the semaphore up afterwards, also
// when fn raises.
template <typename F>
py::object WithSem(const py::object& sem, F&& fn) {
    struct CleanUp {
        const py::object& s;
        ~CleanUp() {
            if (s.is_none()) return;
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyObject* r = PyObject_CallMethodNoArgs(s.ptr(), refs->sCleanUp);
            if (!r) PyErr_WriteUnraisable(s.ptr());
            Py_XDECREF(r);
            PyErr_Restore(t, v, tb);
        }
    } guard{sem};
    return fn();
}

py::object StartCoreMain(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    const char* code = nullptr;
    if (IsLcNotErrorFree())
        code = "FE_LCSF_076";
    else if (Unavailable(c))
        code = "FE_LCSF_079";
    if (code) {
        SetupFailure(code);
        return py::bool_(false);
    }
    py::object m = c->m;
    py::object sem = NewStartStopSem(m);
    py::object res = WithSem(sem, [&] { return m.attr("_StartCoreMain")(py::arg("semStart_") = sem); });
    bool ok = zeqkit::Truth(res);
    if (ok) ok = zeqkit::Truth(m.attr(refs->sIsRunning));
    if (!ok) {
        SetupFailure("FE_LCSF_081");
        LogOEC(false, "VUE_00036");
    } else {
        UpdateMode(c.p, kBfNormal);
    }
    return py::bool_(ok);
}

py::object FinalizeSetup(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return py::bool_(false);
    py::object res = c->m.attr("_FinalizeCustomSetup")();
    if (zeqkit::Truth(res)) return res;
    LogOEC(false, "VUE_00035");
    if (IsLcErrorFree()) {
        py::object msg = refs->texts.Raw("eLogMsg_LifeProxy_TID_001");
        py::object entry = refs->logport.attr("_CreateLogImplErrorEC")(refs->codes.attr("FE_00375"), msg);
        if (!entry.is_none())
            c->gSetFail(py::handle(refs->eCoreMain), entry, py::arg("atask_") = c->m, py::arg("bSkipReply_") = true);
        if (IsLcErrorFree())
            refs->lcFailure.attr("CheckSetLcSetupFailure")(refs->codes.attr("FE_LCSF_005"), py::arg("errMsg_") = msg);
    }
    return res;
}

// Records the final state of a component: failed with the task error's
// entry when that error is fatal, else stopped when it was started.
void RecordFinal(Core* c, PyObject* compID, const py::object& te, bool started) {
    if (!te.is_none() && zeqkit::Truth(te.attr("isFatalError"))) {
        c->gSetFail(py::handle(compID), te.attr("_currentErrorEntry"), py::arg("atask_") = py::none(),
                    py::arg("bSkipReply_") = true);
    } else if (started) {
        c->gSetOp(py::handle(compID), false, py::arg("atask_") = py::none());
    }
}

// Waits until the framework main task's run has ended (its host thread ended,
// or its state terminal), in steps, at most the class's join limit; false when
// the limit passed.
bool AwaitMainEnd(const py::object& m) {
    double limitS = 60.0;
    {
        py::object v = zeqkit::LookUp(refs->proxyCls, py::str("_LifeProxy__JOIN_WAIT_LIMIT_SEC"));
        if (!v.is_none()) limitS = v.cast<double>();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitS);
    for (;;) {
        py::object th = zeqkit::LookUp(m, py::str("dHThrd"));
        const bool threadEnded = th.is_none() || !zeqkit::Truth(th.attr("is_alive")());
        if (threadEnded || zeqkit::Truth(zeqkit::LookUp(m, py::str("isTerminated")))) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        refs->taskTools.attr("SleepMS")(kJoinPollMS);
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

py::object JoinCoreMain(py::handle self, py::object uid) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return py::list();
    py::object m = c->m, tm = c->tm;
    py::object st = c->gGetState(py::arg("bBypassApiLock_") = true);
    if (c.Valid()) {
        tm.attr("_InjectLifeProxy")(py::none());
        if (zeqkit::Truth(m.attr(refs->sIsRunning))) {
            py::object sem = NewStartStopSem(m);
            WithSem(sem, [&] { return m.attr("_StopCoreMain")(py::arg("semStop_") = sem); });
        }
    }
    if (!st.is_none()) {
        if (!uid.is_none()) {
            py::object failed = py::reinterpret_steal<py::object>(GuardQuery(c.p, lg::kIsMainXTaskFailed));
            if (!failed) throw py::error_already_set();
            if (!zeqkit::Truth(failed)) {
                py::object te = tm.attr("_GetTaskErrorByTID")(uid);
                RecordFinal(c.p, refs->eMainXTask, te, zeqkit::Truth(st.attr("isMainXTaskStarted")));
            }
        }
        if (!zeqkit::Truth(st.attr("isCoreMainFailed")))
            RecordFinal(c.p, refs->eCoreMain, m.attr("taskError"), zeqkit::Truth(st.attr("isCoreMainStarted")));
    }
    if (!zeqkit::Truth(m.attr("isEnclosingStartupThread"))) {
        // A main task that ignores its stop never keeps the lifecycle from
        // ending: the join gives up after the limit and goes on.
        if (AwaitMainEnd(m))
            m.attr("JoinTask")();
        else
            LogOEC(true, "VFE_00395");
    }
    py::list skip;
    skip.append(m.attr("dtaskUID"));
    if (!uid.is_none()) skip.append(uid);
    return tm.attr("_StopAllTasks")(py::arg("bCleanupStoppedTasks_") = true, py::arg("lstSkipTaskIDs_") = skip);
}

// ------------------------------------------------------------ construction, clean-up

// Creates the framework main task and enters it into the task table:
// (main, mainInfo), both None on a failure.
std::pair<py::object, py::object> CreateMain(const py::object& tm, const py::object& lcMon) {
    py::object coreMainCls = zeqkit::Import("_rfw.fwssys.fwcore.ipc.fws.coremain").attr("_CoreMain");
    py::object main = coreMainCls(lcMon);
    py::object mainInfo = py::none();
    auto noFatal = [] { return refs->vlogport.attr("_GetFirstFatalError")().is_none(); };
    bool ok = IsLcErrorFree() && noFatal();
    py::object emblem = ok ? py::object(main.attr(refs->sTaskEmblem)) : py::object(py::none());
    ok = ok && !emblem.is_none() && zeqkit::Truth(emblem.attr("isCoreMain")) &&
         zeqkit::Truth(emblem.attr("isCoreTask"));
    if (!ok) {
        if (IsLcErrorFree()) SetupFailure("FE_LCSF_082");
        if (emblem.is_none())
            LogOEC(false, "VUE_00037");
        else
            LogOEC(true, "VFE_00396");
    } else if (zeqkit::Truth(emblem.attr("isEnclosingPyThread"))) {
        ok = false;
        SetupFailure("FE_LCSF_083");
        LogOEC(true, "VFE_00397");
    } else {
        ok = zeqkit::Truth(emblem.attr("hasDieXcpTargetTaskRight")) &&
             zeqkit::Truth(emblem.attr("hasErrorObserverTaskRight")) &&
             zeqkit::Truth(emblem.attr("hasDieExceptionDelegateTargetTaskRight"));
        if (!ok) {
            SetupFailure("FE_LCSF_084");
            LogOEC(true, "VFE_00398");
        } else {
            ok = zeqkit::Truth(tm.attr("_AddTaskEntry")(main, py::arg("bRemoveAutoEnclTE_") = true));
            if (!ok) {
                SetupFailure("FE_LCSF_085");
                LogOEC(true, "VFE_00399");
            }
        }
    }
    if (ok) {
        py::object mx = refs->mutexCls();
        mainInfo = refs->taskInfoCls(main, mx);
        ok = !zeqkit::Truth(mainInfo.attr("_isInvalid"));
        if (!ok) {
            mainInfo.attr(refs->sCleanUp)();
            mx.attr(refs->sCleanUp)();
            SetupFailure("FE_LCSF_086");
            LogOEC(true, "VFE_00400");
        }
    }
    if (!ok) {
        if (IsLcErrorFree()) SetupFailure("FE_LCSF_087");
        if (!main.is_none() && noFatal()) main.attr(refs->sCleanUp)();
        return {py::none(), py::none()};
    }
    return {main, mainInfo};
}

void CleanSelf(py::handle self) { self.attr("CleanUpByOwnerRequest")(self.attr("_myPPass")); }

void Init(py::handle self, py::object ppass_, py::object lcScope_, py::object lifeGuard_, py::object lcMon_,
          py::object startupCfg_, py::object /*mainXT_*/) {
    // An invalid core until the construction completes.
    PyObject* cap = NewCoreCapsule(new Core());
    if (!cap) throw py::error_already_set();
    py::object capObj = py::reinterpret_steal<py::object>(cap);
    if (coreSlot.Set(self.ptr(), cap) < 0) throw py::error_already_set();
    Core* core = static_cast<Core*>(PyCapsule_GetPointer(cap, kCoreTag));
    refs->iLifeProxy.attr("__init__")(self, ppass_);
    auto refuse = [&](const char* code) {
        CleanSelf(self);
        SetupFailure(code);
    };
    if (!refs->iLifeProxy.attr("_sgltn").is_none()) return refuse("FE_LCSF_103");
    if (!zeqkit::IsInstance(lcScope_, refs->lcScope)) return refuse("FE_LCSF_066");
    if (!zeqkit::IsInstance(lifeGuard_, refs->iLifeGuard)) return refuse("FE_LCSF_067");
    if (!zeqkit::IsInstance(lcMon_, refs->lcMonImpl)) return refuse("FE_LCSF_068");
    {
        py::object cfgCls =
            zeqkit::Import("_rfw.fwssys.fwcore.config.corestartupconfig").attr("_CoreStartupConfig");
        if (!zeqkit::IsInstance(startupCfg_, cfgCls) || !zeqkit::Truth(startupCfg_.attr("_isValid")))
            return refuse("FE_LCSF_069");
    }
    py::object tm = refs->taskAdmin();
    if (!zeqkit::IsInstance(tm, refs->ittMgr)) {
        CleanSelf(self);
        if (IsLcErrorFree()) SetupFailure("FE_LCSF_072");
        LogOEC(true, "VFE_00386");
        return;
    }
    auto [main, mainInfo] = CreateMain(tm, lcMon_);
    if (main.is_none()) {
        CleanSelf(self);
        if (IsLcErrorFree()) SetupFailure("FE_LCSF_073");
        return;
    }
    // Registration: a construction that lost the race ends as if the
    // singleton had been there at its first check, releasing what it made.
    bool registered = false;
    {
        zeqkit::PyMutexGuard g(refs->regMutex);
        py::object cur = refs->iLifeProxy.attr("_sgltn");
        if (cur.is_none()) {
            refs->iLifeProxy.attr("_sgltn") = self;
            registered = true;
        }
    }
    if (!registered) {
        mainInfo.attr(refs->sCleanUp)();
        if (refs->vlogport.attr("_GetFirstFatalError")().is_none()) main.attr(refs->sCleanUp)();
        return refuse("FE_LCSF_103");
    }
    try {
        BindGuard(core, lifeGuard_);
        core->m = main;
        core->s = lcScope_;
        core->me = mainInfo.attr("_errorImpactSyncMutex");
        core->mi = mainInfo;
        core->tm = tm;
        core->mni = lcMon_;
        core->monNative = refs->monApi && Py_TYPE(lcMon_.ptr()) == refs->monApi->monitorType;
        core->mm.store(0);
        core->mid.store(kModeIdle);
        core->modeLive = true;
        // Published last: a query that sees a valid proxy finds all of it.
        core->valid.store(true, std::memory_order_release);
        if (!zeqkit::Truth(tm.attr("_InjectLifeProxy")(self))) {
            SetupFailure("FE_LCSF_074");
        } else if (refs->absLogAdmin.attr("GetInstance")().is_none()) {
            py::object logAdmin = zeqkit::Import("_rfw.fwssys.fwcore.logging.logadmin").attr("_LogAdmin");
            if (logAdmin.attr("_GetInstance")(self, startupCfg_).is_none()) {
                SetupFailure("FE_LCSF_075");
                LogOEC(false, "VUE_00034");
            }
        }
    } catch (py::error_already_set&) {
        // A registered proxy whose construction failed does not stay
        // registered: it cleans itself up, then the exception passes on.
        try {
            if (!core->valid.load()) {
                refs->iLifeProxy.attr("_sgltn") = py::none();
                mainInfo.attr(refs->sCleanUp)();
                if (refs->vlogport.attr("_GetFirstFatalError")().is_none()) main.attr(refs->sCleanUp)();
            }
            CleanSelf(self);
        } catch (py::error_already_set& inner) {
            inner.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
        }
        throw;
    }
    if (IsLcNotErrorFree()) CleanSelf(self);
}

void CleanUpByOwner(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return;
    if (refs->iLifeProxy.attr("_sgltn").ptr() != self.ptr()) return;
    if (!c->valid.exchange(false, std::memory_order_acq_rel)) return;
    refs->iLifeProxy.attr("_sgltn") = py::none();
    Locks* L = c.L();
    L->closed.store(true, std::memory_order_release);
    L->la.Close();  // waiting threads stop waiting
    // An invalid core in place of the old one, with the same locks: holds
    // taken before can still be given back. The new core keeps the old one
    // (and its objects) for operations that overlap the clean-up.
    Core* husk = new Core();
    husk->lk = c->lk;
    husk->retired = py::reinterpret_steal<py::object>(coreSlot.Get(self.ptr()));
    if (!husk->retired) {
        delete husk;
        throw py::error_already_set();
    }
    PyObject* cap = NewCoreCapsule(husk);
    if (!cap) throw py::error_already_set();
    const int rc = coreSlot.Set(self.ptr(), cap);
    Py_DECREF(cap);
    if (rc < 0) throw py::error_already_set();
    c->tm.attr("_InjectLifeProxy")(py::none());
    for (const py::object* o : {&c->mi, &c->m, &c->me})
        if (*o && !o->is_none()) o->attr(refs->sCleanUp)();
}

py::object ToString(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    if (Unavailable(c)) return refs->strEmpty;
    py::object state = c->gGetState();
    return refs->texts.Raw("eLifeProxy_ToString_01")
        .attr("format")(c->m.attr("dtaskName"), c->s.attr("compactName"), state, refs->strEmpty);
}

// Read-only view of a core field: None for an invalid proxy.
template <py::object Core::*F>
py::object FieldOf(py::handle self) {
    CoreRef c = CoreOf(self.ptr());
    if (!c.Valid()) return py::none();
    const py::object& v = c.p->*F;
    return v ? v : py::none();
}

}  // namespace

PYBIND11_MODULE(lifeproxy, m, py::mod_gil_not_used()) {
    m.doc() = "The lifecycle proxy: the task-facing entry to the lifecycle.";
    Refs& r = refs.Create();
    namespace zq = zeqkit;
    // Load-time imports (kept private: the module defines _LifeProxy only).
    py::module_ priv = py::module_::import("types").attr("ModuleType")("_lifeproxy_imports");
    r.vlogport = zq::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zq::Import("_rfw.fwssys.fwcore.logging.logport");
    r.codes = zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    r.strEmpty = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.lifefrcview", "_LifeFrcView");
    r.taskTools = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.mutexCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.binSem = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    r.absCoreTask = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    r.ittMgr = zq::ImportFrom(priv, "_rfw.fwssys.assys.ifs.ifxthread", "_ITTMgr");
    r.taskAdmin = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskAdmin");
    r.absLogAdmin = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.logging.alogadmin", "_AbsLogAdmin");
    r.lcFailure = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    r.lcMonImpl = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    r.iLifeProxy = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeProxy");
    r.iLifeGuard = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeGuard");
    r.lcScope = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcScope");
    r.lcCompID = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    r.modeCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    r.sdRequest = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    r.flagCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcOpModeBitFlag");
    r.taskInfoCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_TaskInfo");
    r.proxyInfoCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ProxyInfo");
    r.monApi = zq::ImportApi<zq::capi::LifeMonImplApi>(zq::capi::kLifeMonImplModule, zq::capi::kLifeMonImplApiName,
                                                        zq::capi::kLifeMonImplApiVersion);
    if (!r.monApi) throw py::error_already_set();

    const char* modeNames[5] = {"eLcCeaseMode", "eIdle", "eLcNormal", "eLcPreShutdown", "eLcShutdown"};
    for (int i = 0; i < 5; ++i) r.modes[i] = zq::Keep(r.modeCls.attr(modeNames[i]));
    r.sdFailure = zq::Keep(r.sdRequest.attr("eRLcFailure"));
    r.sdPre = zq::Keep(r.sdRequest.attr("eRPreShutdown"));
    r.sdShutdown = zq::Keep(r.sdRequest.attr("eRShutdown"));
    r.eCoreMain = zq::Keep(r.lcCompID.attr("eCoreMain"));
    r.eMainXTask = zq::Keep(r.lcCompID.attr("eMainXTask"));

    r.sIsDummy = zq::Intern("_isDummyMonitor");
    r.sIsCsdsEnabled = zq::Intern("_isCsdsEnabled");
    r.sIsCsdsByMR = zq::Intern("_isCsdsByMR");
    r.sHpDivAC = zq::Intern("_hpDivAC");
    r.sHMDivCD = zq::Intern("_HMDivCD");
    r.sTaskEmblem = zq::Intern("taskEmblem");
    r.sIsRunning = zq::Intern("isRunning");
    r.sIsResponsive = zq::Intern("_isResponsive");
    r.sIsTMgrAvailable = zq::Intern("isTMgrAvailable");
    r.sGetCurTask = zq::Intern("_GetCurTask");
    r.sCurTaskInfo = zq::Intern("curTaskInfo");
    r.sIsCoreMain = zq::Intern("isCoreMain");
    r.sIsInLcCeaseMode = zq::Intern("isInLcCeaseMode");
    r.sTaskInst = zq::Intern("_taskInst");
    r.sCreateCeaseTLB = zq::Intern("_CreateCeaseTLB");
    r.sIsAborting = zq::Intern("isAborting");
    r.sCleanUp = zq::Intern("CleanUp");
    r.sProcShutdownAction = zq::Intern("_ProcShutdownAction");
    r.sHasLcCompFRC = zq::Intern("HasLcCompFRC");
    r.sGetLcCompFrcView = zq::Intern("GetLcCompFrcView");
    r.sGSetLcOperationalState = zq::Intern("_GSetLcOperationalState");
    r.sGSetLcFailure = zq::Intern("_GSetLcFailure");
    r.sGGetLifeState = zq::Intern("_GGetLifeState");
    r.sValue = zq::Intern("value");
    r.kwAutoEncl = zq::Keep(py::make_tuple("bAutoEncl_"));
    r.kwIgnoreCease = zq::Keep(py::make_tuple("bIgnoreCeaseMode_"));
    r.kwEnding = zq::Keep(py::make_tuple("bEnding_"));
    r.kwAtask = zq::Keep(py::make_tuple("atask_"));
    r.kwFailure = zq::Keep(py::make_tuple("atask_", "bSkipReply_"));
    const char* queries[lg::kCount] = {
        "isLcOperable",        "isLcCoreOperable",  "isLcStarted",       "isTaskManagerStarted",
        "isCoreMainStarted",   "isMainXTaskStarted", "isLcStopped",      "isTaskManagerStopped",
        "isCoreMainStopped",   "isMainXTaskStopped", "isLcFailed",       "isTaskManagerFailed",
        "isFwCompFailed",      "isCoreMainFailed",  "isXTaskFailed",     "isMainXTaskFailed",
        "isMiscCompFailed",    "hasLcAnyFailureState", "lifeFrcView"};
    for (int i = 0; i < lg::kCount; ++i) r.queryNames[i] = zq::Intern(queries[i]);

    ClassBuilder b(m, "_LifeProxy", py::make_tuple(r.iLifeProxy));
    b.Slots({"__c"});
    b.Attr("__JOIN_WAIT_LIMIT_SEC", 60.0);
    b.Method("__init__", &Init, py::arg("self"), py::arg("ppass_"), py::arg("lcScope_"), py::arg("lifeGuard_"),
             py::arg("lcMon_"), py::arg("startupCfg_"), py::arg("mainXT_"));
    for (PyMethodDef& d : kOpDefs) {
        if (d.ml_name) b.CMethod(d);
    }
    b.Method("_PxyStartCoreMain", &StartCoreMain, py::arg("self"));
    b.Method("_PxyFinalizeSetup", &FinalizeSetup, py::arg("self"));
    b.Method("_PxyJoinCoreMain", &JoinCoreMain, py::arg("self"), py::arg("mainXtUID_") = py::none());
    b.Method("_PxyOnProcSDRequest", &OnProcSDRequest, py::arg("self"), py::arg("sdRequest_"),
             py::arg("failedCompID_") = py::none(), py::arg("frcError_") = py::none(), py::arg("atask_") = py::none(),
             py::arg("bPrvRequestReply_") = false);
    b.Method("_PxyCheckSDRequest",
             [](py::handle self, py::object sd) { return CheckSDRequest(CoreOf(self.ptr()), std::move(sd)); },
             py::arg("self"), py::arg("sdRequest_"));
    b.Method("_PxyCheckSetCurSDPhase",
             [](py::handle self, py::object sd, py::object) { CheckSetCurSDPhase(CoreOf(self.ptr()), std::move(sd)); },
             py::arg("self"), py::arg("sdRequest_"), py::arg("failedCompID_") = py::none());
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return ToString(self); });
    b.Method("_CleanUpByOwnerRequest", &CleanUpByOwner, py::arg("self"));
    b.Property("__isInvalid", [](py::handle self) { return !CoreOf(self.ptr()).Valid(); });
    b.Property("__isUnavailable", [](py::handle self) { return Unavailable(CoreOf(self.ptr())); });
    b.Property("__curOpMode2Str", [](py::handle) { return refs->strEmpty; });
    b.Property("__g", &FieldOf<&Core::g>);
    b.Property("__m", &FieldOf<&Core::m>);
    b.Property("__s", &FieldOf<&Core::s>);
    b.Property("__tm", &FieldOf<&Core::tm>);
    b.Property("__mi", &FieldOf<&Core::mi>);
    b.Property("__me", &FieldOf<&Core::me>);
    b.Property("__mni", &FieldOf<&Core::mni>);
    b.Property("__mm", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        if (!c.Valid()) return py::none();
        return refs->flagCls(c->mm.load());
    });
    b.Property("__mid", [](py::handle self) -> py::object {
        CoreRef c = CoreOf(self.ptr());
        if (!c.Valid()) return py::none();
        return py::reinterpret_steal<py::object>(ModeMember(c->mid.load()));
    });
    b.Method("__LockAPI",
             [](py::handle self, py::object bLock, py::object) {
                 CoreRef c = CoreOf(self.ptr());
                 if (!c || bLock.is_none()) return;
                 if (zeqkit::Truth(bLock)) {
                     TakeOrInvalid(c);
                 } else {
                     GiveAPI(c.L());
                 }
             },
             py::arg("self"), py::arg("bLock_"), py::arg("id_"));
    b.Method("__UpdateLcOpBM",
             [](py::handle self, py::object flag) {
                 CoreRef c = CoreOf(self.ptr());
                 if (c.Valid()) UpdateMode(c.p, py::int_(flag).cast<int>());
             },
             py::arg("self"), py::arg("eOpMode_"));
    b.Method("__DecodeCurOpBM", [](py::handle self) -> py::tuple {
        CoreRef c = CoreOf(self.ptr());
        std::array<int, 3> d{-1, -1, -1};
        if (c.Valid()) d = DecodeMode(c.p);
        auto v = [](int x) -> py::object { return x < 0 ? py::object(py::none()) : py::object(py::bool_(x == 1)); };
        return py::make_tuple(v(d[0]), v(d[1]), v(d[2]));
    });
    r.proxyCls = b.Build();
    coreSlot.Bind(r.proxyCls.ptr(), "_LifeProxy__c");
    kProxyApi.proxyType = reinterpret_cast<PyTypeObject*>(r.proxyCls.ptr());
    py::capsule tbl(&kProxyApi, zeqkit::capi::kLifeProxyApiName);
    r.proxyCls.attr(zeqkit::capi::kLifeProxyApiAttr) = tbl;
}
