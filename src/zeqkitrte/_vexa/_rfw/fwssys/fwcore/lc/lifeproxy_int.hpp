// Shared inside module lifeproxy: the module state, the proxy's native
// state and the helpers its sources have in common (lifeproxy.cpp: queries,
// operations table and the module; lifeproxy_mode.cpp: API lock, operation
// mode, shutdown screening and phase step; lifeproxy_main.cpp: framework
// main task control; lifeproxy_build.cpp: construction and clean-up).
#pragma once

#include <zeqkit/capi/lifeguard.hpp>
#include <zeqkit/capi/lifemonimpl.hpp>
#include <zeqkit/capi/lifeproxy.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lifeproxy {

namespace py = pybind11;
namespace lp = zeqkit::capi::lproxy;
namespace lg = zeqkit::capi::lguard;
using zeqkit::Ref;
using zeqkit::AttrTruth;

inline constexpr const char* kStateTag = "lifeproxy.state";
inline constexpr long long kLockStepNS = 50'000'000;  // a bounded step of a wait for the API lock
inline constexpr double kApiWaitLimitS = 60.0;        // default of the API lock wait's limit
inline constexpr int kJoinPollMS = 20;                // pause of the wait for the main task's end

// Mode bits and mode ids (values of _ELcOpModeBitFlag, _ELcOperationModeID).
inline constexpr int kBfNormal = 1, kBfPreShutdown = 2, kBfShutdown = 4;
inline constexpr int kModeCease = -2, kModeIdle = -1, kModeNormal = 0, kModePreShutdown = 1, kModeShutdown = 2;

// ------------------------------------------------------------ native state

// What a proxy holds. Locks: see the head comment of lifeproxy.cpp.
struct ProxyState : zeqkit::NativeState {
    zeqkit::ReentrantLock apiLock;   // rank 2: the API lock
    zeqkit::ReentrantLock modeLock;  // rank 2, after the API lock: the writes of the mode words
    std::atomic<int> modeMask{0};          // written under modeLock
    std::atomic<int> modeId{kModeIdle};    // written under modeLock
    // Set before the state is published as valid, never changed afterwards
    // (kept until the state goes, also past the owner clean-up).
    py::object guard;           // the lifecycle guard
    py::object coreMain;        // the framework main task
    py::object scope;           // the lifecycle scope (_ELcScope)
    py::object mainErrorMutex;  // the main task info's _errorImpactSyncMutex
    py::object mainInfo;        // the main task's task info (_TaskInfo)
    py::object taskManager;     // the task manager implementation
    py::object monitor;         // the lifecycle monitor
    bool modeLive = false;      // the mode words are in use
    bool monNative = false;     // monitor is exactly _LcMonitorImpl
    const zeqkit::capi::LifeGuardApi* guardApi = nullptr;  // guard is exactly _LifeGuard
    // For any other guard: the getters of its state queries (null: the
    // attribute path) and its bound members, fetched once.
    std::array<py::object, lg::kCount> guardQueryDescr;
    py::object guardHasComp, guardCompView, guardSetOpState, guardSetFailure, guardGetLifeState;

    // Marks of the failure notifications waiting for their reply, per
    // thread, innermost last. markMutex: rank 3 (leaf), only the map is
    // touched under it.
    PyMutex markMutex{};
    std::unordered_map<unsigned long, std::vector<unsigned long long>> marks;
    unsigned long long nextMark = 0;

    unsigned long long PushMark(unsigned long me);
    // Drops the innermost mark of the thread; whether there was one.
    bool PopMark(unsigned long me);
    // Drops the mark t of the thread; whether it was still there.
    bool DropMark(unsigned long me, unsigned long long t);
};

using StateRef = zeqkit::StateRef<ProxyState>;

// ------------------------------------------------------------ module state

struct Refs {
    const zeqkit::capi::TaskToolsApi* taskToolsApi = nullptr;  // the lifecycle change signal
    zeqkit::CodeReport report;
    zeqkit::LcFailureRegistry failures;
    py::object vlogport, logport, lcFailure, codes, iLifeProxy, iLifeGuard, lcScope, lcMonImpl, ittMgr, taskAdmin,
        absLogAdmin, mutexCls, binSem, taskInfoCls, proxyInfoCls, absCoreTask, lcCompID, sdRequest, modeCls, flagCls,
        strEmpty, taskTools, proxyCls;
    PyObject* modes[5] = {};  // _ELcOperationModeID members, by value + 2
    PyObject *sdFailure = nullptr, *sdPre = nullptr, *sdShutdown = nullptr;
    PyObject *eCoreMain = nullptr, *eMainXTask = nullptr;
    const zeqkit::capi::LifeMonImplApi* monApi = nullptr;
    zeqkit::TextDb texts;
    PyObject *sIsDummy, *sIsCsdsEnabled, *sIsCsdsByMR, *sHpDivAC, *sHMDivCD, *sTaskEmblem, *sIsRunning,
        *sIsStopping, *sIsResponsive, *sIsTMgrAvailable, *sGetCurTask, *sCurTaskInfo, *sIsCoreMain, *sIsAutoEnclosed,
        *sIsInLcCeaseMode, *sTaskInst, *sCreateCeaseTLB, *sIsAborting, *sCleanUp, *sProcShutdownAction,
        *sHasLcCompFRC, *sGetLcCompFrcView, *sGSetLcOperationalState, *sGSetLcFailure, *sGGetLifeState, *sValue,
        *sSgltn, *sApiWaitLimit;
    PyObject *kwAutoEncl, *kwIgnoreCease, *kwEnding, *kwAtask, *kwSD, *kwFailure, *kwSetOp;
    // Names of the guard's state queries, by capsule index.
    std::array<PyObject*, lg::kCount> queryNames{};
    // The slot "__c" that holds a proxy's state.
    zeqkit::StateSlot<ProxyState> slot;
    // The singleton's registration (its lock is the creation lock, rank 1).
    zeqkit::SingletonRegistration registration;
};
extern zeqkit::ModuleState<Refs> refs;

// The state of a proxy with a reference (empty when it has none).
inline StateRef StateOf(PyObject* self) { return refs->slot.Get(self); }

// The state of a proxy without a reference, for the per-task queries: only
// while the caller holds the proxy for the whole call (the slot is read-only
// from Python and every state the proxy had lives as long as the proxy).
inline ProxyState* BorrowState(PyObject* self) { return refs->slot.Borrow(self); }

// Invalid (no state, or cleaned up).
inline bool Invalid(const ProxyState* st) { return !st || !st->IsValid(); }
inline bool ShutdownBit(const ProxyState* st) {
    return (st->modeMask.load(std::memory_order_acquire) & kBfShutdown) != 0;
}
// Invalid, or in shutdown mode.
inline bool Unavailable(const ProxyState* st) { return Invalid(st) || ShutdownBit(st); }

// The published singleton of the proxy interface (a new reference), or null
// with an exception set.
inline PyObject* Published() { return PyObject_GetAttr(refs->iLifeProxy.ptr(), refs->sSgltn); }

// Code-only reports go through refs->report (Report for the C paths: 0, or
// -1 with an exception set), set-up failures and the error-free queries
// through refs->failures.

// ------------------------------------------------------------ monitor and guard

// (Inline: each sits on the per-cycle paths.)

// A flag of the monitor's coordinated-shutdown state: 1/0, -1 on an error.
inline int MonFlag(const ProxyState* st, std::uint32_t bit, PyObject* name) {
    PyObject* mon = st->monitor.ptr();
    if (!mon || mon == Py_None) return 0;
    if (st->monNative) return (refs->monApi->StateWord(mon) & bit) ? 1 : 0;
    Ref v(PyObject_GetAttr(mon, name));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
inline int MonCsdsEnabled(const ProxyState* st) {
    return MonFlag(st, zeqkit::capi::lcmon::kMode, refs->sIsCsdsEnabled);
}
inline int MonCsdsByMR(const ProxyState* st) { return MonFlag(st, zeqkit::capi::lcmon::kByMR, refs->sIsCsdsByMR); }
// Whether the main runnable's run has ended before the coordinated shutdown
// was enabled (its offer stands, it drives nothing); a monitor of another
// class never tells.
inline bool MonMainRunOver(const ProxyState* st) {
    PyObject* mon = st->monitor.ptr();
    return mon && mon != Py_None && st->monNative && refs->monApi->MainRunOver(mon);
}
// Whether the monitor is a placeholder (1/0, -1 on an error); _LcMonitorImpl
// itself never is.
inline int MonDummy(const ProxyState* st) {
    PyObject* mon = st->monitor.ptr();
    if (!mon || mon == Py_None || st->monNative) return 0;
    Ref v(PyObject_GetAttr(mon, refs->sIsDummy));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
// The monitor's shutdown phase (a new reference), or null with an exception.
inline PyObject* MonPhase(const ProxyState* st) {
    PyObject* mon = st->monitor.ptr();
    if (!mon || mon == Py_None) return Py_NewRef(Py_None);
    if (st->monNative) return refs->monApi->Phase(mon);
    return PyObject_GetAttr(mon, refs->sHpDivAC);
}
// One state query of the guard (a new reference), or null with an exception:
// through the guard's native table when the guard is exactly a _LifeGuard,
// else its property's getter or its attribute.
inline PyObject* GuardQuery(const ProxyState* st, int i) {
    PyObject* g = st->guard.ptr();
    if (st->guardApi) return st->guardApi->Query(g, i);
    PyObject* d = st->guardQueryDescr[i].ptr();
    if (d) return Py_TYPE(d)->tp_descr_get(d, g, reinterpret_cast<PyObject*>(Py_TYPE(g)));
    return PyObject_GetAttr(g, refs->queryNames[i]);
}
// Resolves what the proxy calls on its guard, once (construction).
void BindGuard(ProxyState* st, const py::object& g);

// ------------------------------------------------------------ API lock and mode

// Takes the API lock for the calling thread: 1 taken; 0 not taken (the
// proxy is invalid, got cleaned up while this thread waited, or the wait
// passed its limit); -1 with an exception set.
int TakeAPI(ProxyState* st);
// Gives back one hold of the calling thread (also after the clean-up).
void GiveAPI(ProxyState* st);
// TakeAPI for the binding library's paths: true when taken, false when the
// proxy is (or became) invalid or the wait gave up; raises on an error.
bool TakeOrInvalid(ProxyState* st);

// Gives back the holds an operation owns on every exit, also when an
// exception leaves it.
class ApiHold {
public:
    explicit ApiHold(ProxyState* st, int n = 0) : m_st(st), m_n(n) {}
    ~ApiHold() { GiveAll(); }
    void Add() { ++m_n; }
    int Count() const { return m_n; }
    void GiveAll() {
        while (m_n > 0) {
            --m_n;
            GiveAPI(m_st);
        }
    }
    ApiHold(const ApiHold&) = delete;
    ApiHold& operator=(const ApiHold&) = delete;

private:
    ProxyState* m_st;
    int m_n;
};

// The operation mode, decoded: normal, pre-shutdown, shutdown (-1 each when
// the proxy has no mode or the mask is inconsistent) and the code that
// reports an inconsistent mask (null when none). The caller reports it once
// it holds no lock of the proxy.
struct DecodedMode {
    int normal = -1, pre = -1, shutdown = -1;
    const char* bad = nullptr;
    bool ok() const { return normal >= 0; }
};
DecodedMode DecodeMode(ProxyState* st);
void UpdateMode(ProxyState* st, int flag);
PyObject* ModeMember(int id);
// The operation mode's member without a reference (the module keeps the
// members for the life of the process), or null with an exception set.
PyObject* ModeOf(ProxyState* st);

// ------------------------------------------------------------ shutdown requests

py::object OnProcSDRequest(py::handle self, py::object sd, py::object cid, py::object frc, py::object atask,
                           py::object reply);
bool CheckSDRequest(ProxyState* st, py::object sd);
void CheckSetCurSDPhase(ProxyState* st, py::object sd);
PyObject* NotifyLcFailure(ProxyState* st, PyObject* const* a);
int NotifyLcFailureRecorded(ProxyState* st, PyObject* const* a);

// ------------------------------------------------------------ main task control

py::object StartCoreMain(py::handle self);
py::object FinalizeSetup(py::handle self);
py::object JoinCoreMain(py::handle self, py::object uid);

// ------------------------------------------------------------ construction, clean-up

void Init(py::handle self, py::object ppass_, py::object lcScope_, py::object lifeGuard_, py::object lcMon_,
          py::object startupCfg_, py::object mainXT_);
void CleanUpByOwner(py::handle self);
py::object ToString(py::handle self);

}  // namespace lifeproxy
