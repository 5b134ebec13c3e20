// Shared inside module lifemgr: the module state, the live manager's
// record and the helpers of its two sources (lifemgr.cpp: the task
// look-ups, the start, the shutdown on the monitor thread, the classes and
// the module; lifemgr_join.cpp: the stop, the join, the joins of tasks and
// processes and the exit hook).
#pragma once

#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/lifemgr.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/capi/taskadmin.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <pybind11/pybind11.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace lifemgr {

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
using zeqkit::Truth;


constexpr double kFwWaitLimitSec = 60.0;  // default of _LcManager__FW_WAIT_LIMIT_SEC
constexpr int kAppWaitStepMS = 20;        // one step of an application wait
constexpr double kFwWaitStepSec = 0.1;    // one step of a framework wait
constexpr double kGateWaitSec = 2.0;      // a gate of the coordinated shutdown (50 steps of 20 ms, and more)
constexpr double kGateWaitStepSec = 0.02; // one step of the wait for a gate
constexpr double kExitWindDownSec = 1.0;  // a join's release past the exit's bound, for its waiters

struct Refs {
    py::object absCoreTask;   // _AbsCoreTask (the framework tasks' base)
    py::object connBase;      // _CoreApiConnector
    py::object tifBase;       // _TILcManager
    py::object absSlots;      // _AbsSlotsObject
    py::object policyCls;     // _CoreStartupPolicy
    py::object optionsCls;    // _SvcOptionsImpl
    py::object kpiBook;       // _KpiLogBook
    py::object kpiID;         // _ELcKpiID
    py::object histCls;       // _LifeXStateHistory
    py::object lcFailure;     // _LcFailure
    py::object xstate;        // _ELifeXState
    py::object hclz;          // _HCLZ
    py::object svcShare;      // _SvcSShare
    py::object vlogImpl;      // _VLoggingImpl
    py::object monCls;        // _LcMonitorImpl
    py::object sdcCls;        // _LifeSDCoordinator
    py::object guardCls;      // _LifeGuard
    py::object guardIf;       // _ILifeGuard
    py::object proxyIf;       // _ILifeProxy
    py::object depMgrCls;     // _LcDepManager
    py::object proxyCls;      // _LifeProxy
    py::object scope;         // _ELcScope
    py::object compID;        // _ELcCompID
    py::object opMode;        // _ELcOperationModeID
    py::object sdReq;         // _ELcSDRequest
    py::object pySemaphore;   // _PySemaphore
    py::object nativeRLock;   // _NativeRLock
    py::object rteConfig;     // _CoreRteConfig
    py::object taskTools;     // _TaskTools
    const zeqkit::capi::TaskToolsApi* taskToolsApi = nullptr;  // its native table (the change signal)
    py::object logport;       // module
    py::object vlogport;      // module
    py::object codes;         // _EFwErrorCode
    py::object threading;     // module
    zeqkit::TextDb texts;
    zeqkit::CodeReport report;
    zeqkit::ClassHandle mgrCls, runnerCls, recordCls;
    // Hot paths.
    PyObject* taskMgrCls = nullptr;  // _TaskManager (its _theTMgrImpl)
    PyObject* xtaskIf = nullptr;     // _IXTask
    PyObject* rcTaskIfs = nullptr;   // (IRCTask, IRCCommTask)
    PyObject* isLcErrorFree = nullptr;
    PyObject* kwAutoEncl = nullptr;  // ("bAutoEncl_",)
    PyObject* kwNoWarn = nullptr;    // ("bDoWarn_",)
    // The message headers' table: the class attribute read from their
    // snapshot of it (their module loads after this one).
    zeqkit::LoadedApi<zeqkit::capi::CoreMessageHdrApi> hdrApi{zeqkit::capi::kCoreMessageHdrApiKey};
};
inline zeqkit::ModuleState<Refs> refs;

// The creation lock of the one manager of the process (rank 1): held only
// for the check-and-set of the latch below.
inline zeqkit::ReentrantLock creationLock(zeqkit::LockRank::kCreation, "lifemgr creation");

// The stop lock (rank 2, before the proxy's and the monitor's locks): held
// by the stop while it requests the pre-shutdown and enables the coordinated
// shutdown, and by the guard's shutdown requests, so that the guard's drive
// never overtakes the stop between its steps. Both hold it across calls to
// the proxy and the monitor, which neither wait for another thread nor
// call back into the stop or the guard's requests.
inline zeqkit::ReentrantLock stopLock(zeqkit::LockRank::kObject, "lifemgr stop");

// The start call's wait for the set-up that the guard's monitor thread
// runs: still waiting; left (a keyboard interrupt took the start call away
// while the set-up went on: from here only the monitor thread changes it);
// the set-up ended with the framework up, or failed; led down (it failed
// after the start call had left: what is left of it is released by the
// user's join or the exit).
enum StartWait : int { kStartWaiting, kStartLeft, kStartUp, kStartFailed, kStartLedDown };

// The live manager and what its start built. References are copied in and
// out under `mutex` (a leaf: nothing else runs while it is held).
struct Life {
    PyMutex mutex{};
    py::object mgr, pass, policy, opts, hist, rs, mon, guard, dm, proxy, runner, target;
    std::atomic<bool> created{false};        // a manager was created in this process (the latch)
    std::atomic<bool> published{false};      // the connector is published
    std::atomic<bool> abandoned{false};      // the start gave up waiting for the set-up, or tears a failed one down
    std::atomic<int> startWait{kStartWaiting};  // StartWait
    std::atomic<bool> startLedDown{false};   // a set-up that failed has had its framework main task brought down
    std::atomic<bool> coreMainStarted{false};
    std::atomic<bool> stopRequested{false};  // set once the stop's request is made
    std::atomic<int> stopSteps{0};           // steps of that request made so far (StopFW), under the stop lock
    std::atomic<bool> stopNormal{false};     // the request found the lifecycle in normal operation
    std::atomic<bool> finalStopClean{true};  // the final stop ended every task in time
    std::atomic<bool> runtimeFailureSeen{false};
    std::atomic<int> joinState{0};           // 0 none, 1 joining, 2 joined
    std::atomic<bool> joinPhaseAdded{false}; // the join phase entered the history (a join taken up again adds none)
    std::atomic<bool> joinResult{false};
    std::atomic<bool> exitHook{false};
    std::atomic<long long> exitDeadlineNs{0};  // the exit's join bound (steady clock, ns), 0: none
};
inline Life* life = nullptr;  // set at load, never destroyed

inline py::object Field(py::object Life::*f) {
    zeqkit::PyMutexGuard g(life->mutex);
    return life->*f;
}
inline void SetField(py::object Life::*f, py::object v) {
    py::object old;
    {
        zeqkit::PyMutexGuard g(life->mutex);
        old = std::exchange(life->*f, std::move(v));
    }
}

inline py::object Text(const char* tid) { return refs->texts.Str(tid); }
inline py::object Prefixed(const char* tid) {
    return py::str("{} {}").attr("format")(Text("eLcManager_MsgPrefix"), Text(tid));
}
inline void Warn(const char* tid) { refs->logport.attr("_LogWarning")(Prefixed(tid)); }
// A framework wait that ended with its last resort: its code and its line.
// The line goes the direct way, forced: the final stop reports tasks left
// running after the coordinated shutdown has stopped, when the log manager
// and the code-only reports are silent.
inline void LastResort(const char* code, const char* tid) {
    refs->report(true, code);
    refs->vlogport.attr("_LogWarning")(Prefixed(tid), py::arg("bForce_") = true);
}
// A refused request of the application: an error line with its code, shown
// at every framework log level.
inline void Refuse(const char* code, const char* tid) {
    refs->logport.attr("_XLogErrorEC")(refs->codes.attr(code), Prefixed(tid));
}
inline bool ErrorFree() { return Truth(refs->lcFailure.attr("IsLcErrorFree")()); }

inline double WaitLimit() {
    py::object v = zeqkit::LookUp(refs->mgrCls.get(), ZEQ_NAME("_LcManager__FW_WAIT_LIMIT_SEC"));
    return v.is_none() ? kFwWaitLimitSec : v.cast<double>();
}

inline void AddState(const char* flag) {
    py::object hist = Field(&Life::hist), mgr = Field(&Life::mgr);
    if (hist && !hist.is_none() && mgr && !mgr.is_none())
        hist.attr("_AddExecutionState")(refs->xstate.attr(flag), mgr);
}
inline void AddKpi(const char* id) {
    py::object book = refs->kpiBook.attr("_GetStartupKPI")();
    if (!book.is_none()) book.attr("AddKPI")(refs->kpiID.attr(id));
}
inline py::object SD(const char* name) { return refs->sdReq.attr(name); }

// Runs f; what it raises is written as unraisable (tear-down code must go on).
template <typename F>
inline void Aside(F&& f) {
    if (zeqkit::GuardStatus(std::forward<F>(f)) < 0) PyErr_WriteUnraisable(nullptr);
}

// One step of a wait, detached and letting signals through: at most `sec`,
// ended early by a lifecycle change signalled since `mark` (a mode, a gate,
// a stop request, the end of a join), taken before the waiter's last look.
inline void PauseForChange(unsigned long long mark, double sec) {
    const long long ms = std::max(1LL, static_cast<long long>(std::ceil(sec * 1000.0)));
    if (refs->taskToolsApi->PauseForLcChangeSince(mark, ms) < 0) throw py::error_already_set();
}

// Waits (bounded, detached, letting signals through) until pred() holds;
// false after `limit` seconds. A step ends early on a lifecycle change, so a
// condition that such a change brings is seen at once.
template <typename P>
inline bool WaitUntil(P&& pred, double limit, double step = kFwWaitStepSec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    for (;;) {
        const unsigned long long mark = refs->taskToolsApi->LcChangeMark();
        if (pred()) return true;
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0.0) return false;
        PauseForChange(mark, std::min(step, left));
    }
}

// The guard's monitor thread, or None.
inline py::object MonitorThread(const py::object& guard) {
    if (!guard || guard.is_none()) return py::none();
    return zeqkit::LookUp(guard, ZEQ_NAME("_LifeGuard__h"));
}
inline bool ThreadEnded(const py::object& th) {
    return th.is_none() || th.attr("ident").is_none() || !Truth(th.attr("is_alive")());
}


// lifemgr.cpp: the task look-ups, the start's pieces the join reuses
// (AwaitMonitorEnd, ReleaseAll, Request and ShutDownFailedStart in lifemgr_start.cpp).
PyObject* TaskMgr(Ref& hold);  // borrowed, valid while hold is held
PyObject* PublicOf(PyObject* task);
PyObject* CurDriver();
PyObject* DriverOf(PyObject* uid);
bool AwaitMonitorEnd(const py::object& guard, double limit, bool joined = true);
void ReleaseAll(bool banner);
void Request(const py::object& proxy, const char* req);
py::object MainXTaskUID();
void ShutDownFailedStart(py::object& interrupt);

// lifemgr_start.cpp: the tear-down of a start that failed or was left.
void StepDown(const py::object& dm);
py::object CoreMainTask();
bool TaskThreadEnded(const py::object& task);
py::list TaskThreadsStartedSince(const py::set& before);
void TearDownFailedStart(const py::set& before, py::object interrupt = {});
bool AwaitSetUpEnd(const py::object& sem);

// lifemgr_join.cpp: stop, join, the joins of tasks and processes, the exit hook.
bool MonitorDone();
bool StopFW();
bool JoinFW();
void AwaitLeftSetUp(double limit);
void ReleaseFailedStart();
void ReleaseLedDownStart(double limit, py::object& interrupt);
void BookInterrupt(bool urgent);
[[noreturn]] void RaiseBookedInterrupt(py::error_already_set& e, bool urgent = false);
bool KeepInterrupt(py::error_already_set& e, py::object& pending, bool book);
// A tear-down step run as Aside runs it, except that a keyboard interrupt
// it meets is booked and kept in pending (KeepInterrupt): the tear-down
// goes on and its caller raises the interrupt at the end.
template <typename F>
inline void AsideKeeping(py::object& pending, F&& f) {
    if (zeqkit::GuardStatus(std::forward<F>(f)) >= 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return PyErr_WriteUnraisable(nullptr);
    py::error_already_set e;
    KeepInterrupt(e, pending, true);
}
// Raises a kept keyboard interrupt (already booked), if any.
inline void RaiseKept(py::object& pending) {
    if (!pending) return;
    PyErr_SetRaisedException(pending.release().ptr());
    throw py::error_already_set();
}
py::tuple JoinTasks(py::object tasks_, py::object timeout_);
py::tuple JoinProcesses(py::object procs_, py::object timeout_);
int TerminateProcesses(py::object procs_);
void RegisterExitHook();

}  // namespace lifemgr
