// Internal declarations of the lifecycle monitor (lifemonimpl.cpp: the
// monitor type, its state and control, records, cycle and cease lists;
// lifemonimpl_classes.cpp: the state flag, the task summary and the aging
// list). See lifemonimpl.cpp for the design and its locks.
#pragma once

#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/lifemonimpl.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lifemonimpl {

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Keep;
using zeqkit::Eq;
using zeqkit::GetAttr;
using zeqkit::Own;
using zeqkit::Truth;
namespace lcmon = zeqkit::capi::lcmon;

constexpr const char* kTypeName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemonimpl._LcMonitorImpl";

constexpr long long kSingleStepMS = 20;
constexpr long long kOpenGateMS = 200;
constexpr long long kShutdownRequestMS = 1000;
constexpr long long kShutdownPhaseMS = 10000;
constexpr long long kShutdownPhaseFwcMS = 1000;
constexpr long long kMaxItemAge = 10;

// The per-object state of a monitor.
struct Core {
    std::atomic<bool> valid{false};
    std::atomic<std::uint32_t> m{0};  // _ELcMonStateFlag bits
    std::atomic<bool> bM{false};
    // The main runnable's run ended before the coordinated shutdown was
    // enabled: an enable takes no offer of it (written under __ma).
    std::atomic<bool> mrEnded{false};
    zeqkit::AtomicRef cph;  // current shutdown phase
    zeqkit::AtomicRef ts;   // run-phase frequency of the main runnable
    zeqkit::AtomicRef rs;   // run-state holder (not owned)
    zeqkit::AtomicRef xh;   // execution-state history (not owned)
    // __ma, the API mutex: rank 2, after __md and a task's data mutex. Its
    // holder writes the flag word, the phase and the managed-by-main-runnable
    // decision, and calls the run-state holder and the execution-state
    // history (innermost locks); it never takes __md.
    zeqkit::ReentrantLock ma;
    // __md, the data mutex: rank 2, the first of the monitor's locks. Its
    // holder reads and changes the record table, the main record and the
    // aging list; it never takes __ma and never sleeps, and takes a task's
    // mutex only to read a cease record's state (see the head comment).
    zeqkit::ReentrantLock md;
    // Under md.
    py::object tt;  // dict: task id -> record, in creation order
    py::object mt;  // main task's record, or None
    py::object gc;  // _LcMonGC, or None
    // Called (with __md given back) after the aging list released task
    // objects: the task manager settles their entries then. None when unset.
    py::object agedHook;
};

struct MonData {
    Core* core;
};

struct Refs {
    PyTypeObject* type = nullptr;
    PyTypeObject* baseType = nullptr;
    py::object baseInit;  // _LifeXStateDriver.__init__
    py::object flagCls;   // _ELcMonStateFlag
    py::object flags[7];  // members by bit index (0: ebfIdle)
    py::object preShutdown, shutdown;
    py::object xsShutdownPhase, xsShutdownPassed;
    py::object strEmpty;
    py::object lifemontlb, vlogport, taskTools, mutexCls;
    py::object wakePauses;  // taskstatus._WakePauses: ends the run-phase pauses of the tasks
    zeqkit::CodeReport report;
    py::object textCeaseWait;
    zeqkit::TextDb texts;
    py::object summaryCls, gcCls, gcItemCls;
    py::object sTheLcMon;
    // Interned attribute names used on every cycle.
    PyObject *sIsValid, *sIsCleanedUp, *sLcStaticTLB, *sTaskEmblem, *sIsCoreMain, *sIsXTaskTLB,
        *sIsTerminatedAfterStart, *sTaskInstance, *sUpdateTLB, *sLsaReportStr, *sLcDynamicTLB, *sIsRunning,
        *sLcCeaseTLB, *sCeaseAliveCounter, *sAliveCounter, *sCleanUp, *sIsTerminated, *sDtaskUID, *sDtaskName,
        *sIsDeceased, *sIsEndingCease, *sCeaseState, *sStopWatch, *sStartTicks, *sThreadUID;
    zeqkit::capi::LifeMonImplApi api{};  // the native table, published at load
    const zeqkit::capi::TaskToolsApi* taskToolsApi = nullptr;  // the lifecycle change signal
};
extern zeqkit::ModuleState<Refs> refs;

inline Core* C(PyObject* self) { return static_cast<MonData*>(PyObject_GetTypeData(self, refs->type))->core; }
inline bool Valid(Core* c) { return c && c->valid.load(std::memory_order_acquire); }
inline std::uint32_t Word(Core* c) { return c->m.load(std::memory_order_acquire); }

inline py::object Loaded(zeqkit::AtomicRef& r) {
    PyObject* p = r.Load();
    return p ? py::reinterpret_steal<py::object>(p) : py::object(py::none());
}
inline py::object FlagOf(std::uint32_t w) { return refs->flagCls(w); }
inline py::object Add(py::handle a, py::handle b) { return Own(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object Sub(py::handle a, py::handle b) { return Own(PyNumber_Subtract(a.ptr(), b.ptr())); }

// The holder or the history for a mirror call. An owner clean-up racing the
// call has dropped it: the call is then left out (a monitor built without
// one still raises, as its creator is responsible for them).
inline py::object MirrorTarget(Core* c, zeqkit::AtomicRef& r) {
    py::object o = Loaded(r);
    return o.is_none() && !Valid(c) ? py::object() : o;
}

// Scoped hold of a monitor mutex, given back on every way out.
using Hold = zeqkit::ReentrantGuard;

// The state flag, the task summary and the aging list (lifemonimpl_classes.cpp).
py::object BuildStateFlag(py::module_& m, py::object fwIntFlag, py::object bitMask);
py::object BuildSummary(py::module_& m);
py::object BuildGCItem(py::module_& m);
py::object BuildGC(py::module_& m);
// One aging step of the list gc over the items; answers the objects whose
// items aged out, for the caller to clean up.
py::object AgeItems(py::handle gc, py::handle items_);

}  // namespace lifemonimpl
