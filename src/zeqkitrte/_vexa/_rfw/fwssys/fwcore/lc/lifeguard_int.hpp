// Shared inside module lifeguard: the module state, the guard's native state
// and what its two sources have in common (lifeguard.cpp: queries,
// recording, construction, clean-up and the module; lifeguard_monitor.cpp:
// the monitor thread with its start, stop and join).
#pragma once

#include <Python.h>

#include <zeqkit/capi/lifeguard.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace lifeguard {

namespace py = pybind11;

inline constexpr const char* kStateTag = "lifeguard.state";
inline constexpr int kThreshold = 20;         // alive-alarm counter threshold
inline constexpr int kDefaultCycleMS = 20;    // default pause between two cycles
inline constexpr int kGatePollMS = 20;        // pause of a gate wait pass
inline constexpr double kJoinLimitS = 120.0;  // default of the join's progress limit
inline constexpr int kKeepState = INT_MIN;    // a hand-over that leaves the state as it is

enum GState : int { eFailed = -1, eInitialized = 0, ePendingRun = 1, eRunning = 2, ePendingStop = 3, eDone = 4 };

// The native state of a guard.
struct GuardState : zeqkit::NativeState {
    zeqkit::ReentrantLock guardLock;  // rank 2, see the head comment of lifeguard.cpp
    PyMutex handOverMutex{};          // rank 3 (leaf), see the head comment of lifeguard.cpp
    std::atomic<int> monitorState{eInitialized};  // written under handOverMutex
    std::atomic<int> cycleMS{kDefaultCycleMS};    // pause between two monitor cycles
    // Moved by the monitor thread at every step of its run: the join tells a
    // monitor that still works from one that no longer moves.
    std::atomic<std::uint64_t> pulse{0};
    // The monitor thread's pause between two cycles: a wait on this
    // semaphore (at most one unit) for the cycle's length, ended early by a
    // stop request (_GWakeMonitor, _GStop), so a stop is served at once
    // instead of after the rest of the pause.
    zeqkit::CountingSem wake;
    GuardState() { wake.Init(0, 1); }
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
    const zeqkit::capi::TaskToolsApi* taskToolsApi = nullptr;  // the lifecycle change signal
    zeqkit::TextDb texts;
    zeqkit::CodeReport report;
    zeqkit::LcFailureRegistry failures;
    py::object vlogport, lcFailure, codes, taskTools, pyThread, pySemaphore, tilcMgr, lcMonImpl,
        lifeStateCls, lifeSDC, lcCompID, sdRequest, absCoreTask, fatalLog, errImpact, logport, guardStateCls,
        monDataCls, guardCls, sgltnOwner, currentThread, kwAtask;
    PyObject *sIsValid, *sIsDummy, *sIsCsdsIdle, *sMainTLB, *sIsCsdsByMR, *sIsCsdsEnabled, *sIsCsdsRunning,
        *sIsCsdsManagedByMR, *sPreGate, *sSDGate, *sHpDivAC, *sGetAliveCounter, *sFreq, *sElapsed, *sIsRunning,
        *sTaskInstance, *sSetLifeState, *sHasLcCompFRC, *sGetLcCompFrcView, *sAtask, *sFrcError, *sIsLcStopped,
        *sIsLcIdle, *sCleanUp, *sCleanUpByOwner, *sRelease, *sIsAlive, *sIdent, *sSgltn, *sLcCeaseTLB,
        *sCeaseState, *sIsDeceased;
    // Class-wide minimum offset of the alive check (-1 until computed).
    std::atomic<long long> minOffset{-1};
    // The slot "__c" that holds a guard's state.
    zeqkit::StateSlot<GuardState> slot;
    // The singleton's registration (its lock is the creation lock, rank 1).
    zeqkit::SingletonRegistration registration;
};
extern zeqkit::ModuleState<Refs> refs;

using StateRef = zeqkit::StateRef<GuardState>;

// The state of a guard with a reference (empty when it has none).
inline StateRef StateOf(PyObject* self) { return refs->slot.Get(self); }

// The state of a guard without a reference, for the per-task queries: only
// while the caller holds the guard for the whole call (the slot is
// read-only from Python and every state the guard had lives as long as the
// guard).
inline GuardState* BorrowState(PyObject* self) { return refs->slot.Borrow(self); }

// A copy of a field, read under the hand-over mutex.
inline py::object Field(GuardState* st, py::object GuardState::* f) {
    zeqkit::PyMutexGuard g(st->handOverMutex);
    return st->*f;
}

// The published singleton of the guard interface (a new reference), or null
// with an exception set.
inline PyObject* Published() { return PyObject_GetAttr(refs->sgltnOwner.ptr(), refs->sSgltn); }

// ------------------------------------------------------------ reports

// Code-only reports go through refs->report, set-up failures and the
// error-free query through refs->failures.
py::object Text(const char* id);

// ------------------------------------------------------------ recording

py::object SetOperationalState(py::handle self, py::object lcCID_, py::object flag, py::object atask_);
py::object SetFailure(py::handle self, py::object cid, py::object frcError_, py::object atask_, bool bSkipReply_,
                      bool bInternalCall_);

// ------------------------------------------------------------ monitor thread

// The monitor thread's body (_LifeGuard__RunMonitor, METH_O: the guard is
// the argument).
PyObject* RunMonitor(PyObject*, PyObject* self);
py::object GStart(py::handle self, py::object sem, py::object runner);
void GStop(py::handle self, py::object sem);
void GJoin(py::handle self);
void GWakeMonitor(py::handle self);

}  // namespace lifeguard
