// The main service _SvcMain: the runnable of the framework main task. At its
// ready-to-run step it waits (bounded) until the lifecycle runs normally and
// starts the other framework services; in every cycle it processes the
// foreign fatal errors it collected, lets the lifecycle monitor walk its task
// records and warns about missing life signs; when the coordinated shutdown
// is enabled in its hands it runs the ceasing, pre-shutdown and shutdown
// gates on its own thread, stops the coordinated shutdown, tears itself down
// and ends its cease record. Fatal errors of other tasks reach it through its
// fault handler and are reported to the lifecycle as failures of their tasks
// once the coordinated shutdown runs.
//
// Threads and locks:
//   - the main task's thread: the run-progress notification, the run cycle,
//     the fault handler's callback and refresh, the gates;
//   - the thread of a shutdown request (often with the lifecycle proxy's API
//     lock held): _OnProcShutdownAction. It never waits for the main task's
//     thread: it takes only _md, the stored-list lock and entry mutexes;
//   - the stored list of foreign fatal errors is changed only under
//     g_storeLock, a leaf lock held for the list operations alone (a
//     snapshot, a slice assignment): entries are moved into and out of the
//     list as a whole, so an entry taken out by one thread is seen by no
//     other and is force-cleaned exactly once. Nothing is called under it,
//     and removed entries are still held by the remover when the list lets
//     them go. The fault handler works on the list itself (the list object
//     _GetStoredFFEsList hands out) on the main task's thread, one list
//     operation at a time;
//   - _md (the runnable's data mutex) guards the drive flag __bM; the
//     monitor's state mutex is taken inside it (by the monitor's queries).
//     Nothing takes the proxy's API lock while holding _md: the failure
//     notification notifies first and takes _md only afterwards.
//
// The monitor's flag reads go through its native table when the monitor is
// exactly the lifecycle monitor class (a double goes through attributes).
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/lifemonimpl.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/gatewalk.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ImportFrom;
using zeqkit::Truth;

namespace {

namespace lcmon = zeqkit::capi::lcmon;

struct Refs {
    zeqkit::CodeReport report;  // code-only reports
    py::object module, base, runnable, slotsBase, monitorCls, summaryCls, logConfig, runProgress, cbID,
        xcmd, compID, taskTools, codes, vlogport, logport, svcsshare, guardIf;
    py::object eCoreMain, eMiscComp, eObserved, eUnexpected, eCoreMainLc, mapState, xAbort, xStop, xContinue;
    py::object rpRunDone;  // _ERunProgressID.eExecuteRunDone
    py::object kwTlbSum;  // ("tlbSum_",)
    const zeqkit::capi::LifeMonImplApi* monApi = nullptr;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    zeqkit::TextDb texts;
    std::string p, s, bM, mi, bDM;  // the mangled slot names
};
zeqkit::ModuleState<Refs> refs;

// Leaf: the stored lists of foreign fatal errors (see above).
PyMutex g_storeLock{};

// The last resort of the wait for the lifecycle's normal mode, in seconds:
// the class constant __NORMAL_MODE_WAIT_LIMIT_SEC, read once per wait.
constexpr double kNormalModeLimitSec = 60.0;
constexpr int kWaitStepMS = 20;

void Report(const char* code) { refs->report.Fatal(code); }

py::object Slot(py::handle self, const std::string& name) { return self.attr(name.c_str()); }
void SetSlot(py::handle self, const std::string& name, py::handle v) { self.attr(name.c_str()) = v; }

bool IsInvalid(py::handle self) { return Truth(self.attr(ZEQ_NAME("_isInvalid"))); }
py::object MapState(py::handle self) { return refs->mapState(self); }

// ------------------------------------------------------------ the monitor

bool NativeMon(py::handle mon) { return refs->monApi && Py_TYPE(mon.ptr()) == refs->monApi->monitorType; }

// One coordinated-shutdown flag of the monitor: a bit of its state word, or
// the property of a monitor of another class.
bool MonFlag(py::handle mon, std::uint32_t bit, py::handle name) {
    if (NativeMon(mon)) return (refs->monApi->StateWord(mon.ptr()) & bit) != 0;
    return Truth(mon.attr(name));
}
bool MonEnabled(py::handle mon) { return MonFlag(mon, lcmon::kMode, ZEQ_NAME("_isCsdsEnabled")); }
bool MonByMR(py::handle mon) { return MonFlag(mon, lcmon::kByMR, ZEQ_NAME("_isCsdsByMR")); }
bool MonRunning(py::handle mon) { return MonFlag(mon, lcmon::kRunning, ZEQ_NAME("_isCsdsRunning")); }
bool MonIdle(py::handle mon) {
    if (NativeMon(mon)) return refs->monApi->IsValid(mon.ptr()) && refs->monApi->StateWord(mon.ptr()) == 0;
    return Truth(mon.attr(ZEQ_NAME("_isCsdsIdle")));
}

void ActivateByMR(py::handle self, py::handle mon) {
    mon.attr(ZEQ_NAME("_ActivateCsdsByMR"))(self.attr(ZEQ_NAME("_xcard")).attr(ZEQ_NAME("runPhaseFreqMS")));
}

// The end of the main task's run phase: the main service runs the gates of
// the coordinated shutdown only in the cease phases that follow a run ended
// by it. A run that ended without it (a stop its fault handler answered for
// a lifecycle failure, an abort) tells the monitor, so that whoever enables
// the coordinated shutdown later takes no offer of the main service and the
// lifecycle guard walks the gates; an enable that came first keeps the
// offer it took. The monitor decides this under its API mutex, one step
// with the enable's decision. A monitor of another class (a test double)
// is told nothing.
void TellRunEnded(py::handle self) {
    py::object mon = Slot(self, refs->mi);
    if (!mon.is_none() && PyObject_TypeCheck(mon.ptr(), refs->monApi->monitorType))
        (void)refs->monApi->MainRunEnded(mon.ptr());
}

// ------------------------------------------------------ the drive flag (_md)

template <typename Body>
void UnderMd(py::handle self, Body&& body) {
    py::object md = self.attr("_md");
    if (md.is_none()) return;
    zeqkit::UnderMutex(refs->lockApi, md, std::forward<Body>(body), [] {});
}

void HMDivDB(py::handle self) {
    py::object mon = Slot(self, refs->mi);
    if (mon.is_none() || !Truth(mon.attr(ZEQ_NAME("isValid")))) return;
    UnderMd(self, [&] {
        if (Slot(self, refs->bM).is_none()) SetSlot(self, refs->bM, py::bool_(MonByMR(mon)));
    });
}

void CheckDeactivateCsdsByMR(py::handle self) {
    if (IsInvalid(self) || Slot(self, refs->bM).is_none()) return;
    py::object mon = Slot(self, refs->mi);
    UnderMd(self, [&] {
        if (!mon.is_none() && MonEnabled(mon)) return;
        if (Truth(Slot(self, refs->bM))) SetSlot(self, refs->bM, py::bool_(false));
    });
}

void NotifyLcFailure(py::handle self, py::handle failedCompID_, py::handle frcError_, py::handle atask_) {
    self.attr(ZEQ_NAME("_PcNotifyLcFailure"))(failedCompID_, frcError_, py::arg("atask_") = atask_);
    HMDivDB(self);
}

py::object ImplError(const char* code) {
    return refs->logport.attr("_CreateLogImplErrorEC")(refs->codes.attr(code), py::none());
}

void NotifyCoreMainFailure(py::handle self, const char* code, bool deactivate) {
    py::object entry = ImplError(code);
    if (deactivate) CheckDeactivateCsdsByMR(self);
    NotifyLcFailure(self, refs->eCoreMain, entry, self.attr(ZEQ_NAME("_dTask")));
}

py::object CheckProcessingFeasibility(py::handle self, py::handle cbID_, py::handle curFE_) {
    if (IsInvalid(self)) return refs->xAbort;
    if (!curFE_.is_none() && cbID_.is_none()) {
        NotifyCoreMainFailure(self, "FE_00026", false);
        return MapState(self);
    }
    if (!cbID_.is_none() && !cbID_.is(refs->eUnexpected) && !cbID_.is(refs->eCoreMainLc) &&
        !cbID_.is(refs->eObserved)) {
        NotifyCoreMainFailure(self, "FE_00027", false);
        return MapState(self);
    }
    if (!Truth(self.attr(ZEQ_NAME("_GetProcessingFeasibility"))(curFE_).attr(ZEQ_NAME("isFeasible"))))
        return MapState(self);
    const bool failed = Truth(self.attr(ZEQ_NAME("_PcHasLcAnyFailureState"))());
    if (failed) {
        py::object view = self.attr(ZEQ_NAME("_PcGetLifeFrcView"))();
        if (!view.is_none()) view.attr(ZEQ_NAME("CleanUp"))();
        return refs->xStop;
    }
    py::object mon = Slot(self, refs->mi);
    if (!mon.is_none() && MonByMR(mon)) return refs->xContinue;
    const bool aborting = Truth(self.attr(ZEQ_NAME("isAborting"))) || Truth(self.attr(ZEQ_NAME("_isInLcCeaseMode")));
    CheckDeactivateCsdsByMR(self);
    return aborting ? refs->xAbort : refs->xStop;
}

// ------------------------------------------------- the stored list of entries

// The list operations below are each one call of the list's own (locked)
// operations: a copy of the items, or a slice assignment. g_storeLock makes
// the few steps of one of them (copy, then assign) one step for every other
// caller of these helpers; the fault handler's own single operations on the
// list stay safe against them.

py::list Items(PyObject* list) {
    PyObject* items = PyList_GetSlice(list, 0, PY_SSIZE_T_MAX);
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

std::vector<py::object> AsVector(const py::list& items) {
    std::vector<py::object> out;
    for (py::handle e : items) out.push_back(py::reinterpret_borrow<py::object>(e));
    return out;
}

// The entries of the list, taken out (the list is left empty).
std::vector<py::object> TakeAll(PyObject* list) {
    py::list items;
    {
        zeqkit::PyMutexGuard g(g_storeLock);
        items = Items(list);
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        if (n > 0 && PyList_SetSlice(list, 0, n, nullptr) < 0) throw py::error_already_set();
    }
    return AsVector(items);  // the entries are still held here when the list lets them go
}

std::vector<py::object> Snapshot(PyObject* list) {
    zeqkit::PyMutexGuard g(g_storeLock);
    return AsVector(Items(list));
}

// Removes the given entries from the list (by identity); answers those that
// were still in it (the ones this caller took out).
std::vector<py::object> Remove(PyObject* list, const std::vector<py::object>& drop) {
    std::vector<py::object> removed;
    py::list items, kept;
    {
        zeqkit::PyMutexGuard g(g_storeLock);
        items = Items(list);
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* e = PyList_GET_ITEM(items.ptr(), i);  // the copy: no other thread sees it
            bool dropped = false;
            for (const py::object& d : drop)
                if (d.ptr() == e) dropped = true;
            if (dropped)
                removed.push_back(py::reinterpret_borrow<py::object>(e));
            else if (PyList_Append(kept.ptr(), e) < 0)
                throw py::error_already_set();
        }
        if (!removed.empty() && PyList_SetSlice(list, 0, n, kept.ptr()) < 0) throw py::error_already_set();
    }
    return removed;
}

void UpdateSFFEsPS(py::handle self) {
    py::object p = Slot(self, refs->p);
    if (p.is_none() || PyList_GET_SIZE(p.ptr()) == 0) return;
    std::vector<py::object> drop;
    for (py::object& e : Snapshot(p.ptr()))
        if (Truth(e.attr(ZEQ_NAME("isInvalid"))) || !Truth(e.attr(ZEQ_NAME("isPendingResolution"))))
            drop.push_back(e);
    if (drop.empty()) return;
    for (py::object& e : Remove(p.ptr(), drop))
        if (!Truth(e.attr(ZEQ_NAME("hasNoImpactByFrcLinkage")))) e.attr(ZEQ_NAME("_ForceCleanUp"))();
}

// Takes the entries out of the stored list and answers the clones of those
// still pending (the entries with no impact by failure-record linkage are
// force-cleaned).
std::vector<py::object> Drain(PyObject* list) {
    std::vector<py::object> clones, processed;
    for (py::object& e : TakeAll(list)) {
        py::object mtx = e.attr(ZEQ_NAME("_LockInstance"))();
        try {
            if (!Truth(e.attr(ZEQ_NAME("isInvalid"))) && Truth(e.attr(ZEQ_NAME("isPendingResolution")))) {
                py::object c = e.attr(ZEQ_NAME("Clone"))();
                if (!c.is_none()) clones.push_back(c);
            }
        } catch (...) {
            if (!mtx.is_none()) mtx.attr(ZEQ_NAME("Give"))();
            throw;
        }
        if (!mtx.is_none()) mtx.attr(ZEQ_NAME("Give"))();
        processed.push_back(e);
    }
    for (py::object& e : processed)
        if (Truth(e.attr(ZEQ_NAME("hasNoImpactByFrcLinkage")))) e.attr(ZEQ_NAME("_ForceCleanUp"))();
    return clones;
}

py::object ProcFFErrors(py::handle self, py::handle lst, bool bOnErrHdlrCallback_, bool bIgnoreFeasibility_) {
    if (!bOnErrHdlrCallback_ && !bIgnoreFeasibility_) {
        py::object cmd = CheckProcessingFeasibility(self, py::none(), py::none());
        if (!Truth(cmd.attr(ZEQ_NAME("isContinue")))) return MapState(self);
    }
    py::object p = Slot(self, refs->p);
    if (p.is_none()) {
        NotifyCoreMainFailure(self, "FE_00028", true);
        return MapState(self);
    }
    if (bOnErrHdlrCallback_) {
        py::object add = lst.is_none() ? py::object(py::list())
                                       : py::reinterpret_steal<py::object>(PySequence_List(lst.ptr()));
        if (!add) throw py::error_already_set();
        bool taken;
        {
            zeqkit::PyMutexGuard g(g_storeLock);
            const Py_ssize_t n = PyList_GET_SIZE(p.ptr());
            taken = n == 0;
            if (taken && PyList_SetSlice(p.ptr(), 0, 0, add.ptr()) < 0) throw py::error_already_set();
        }
        if (!taken) NotifyCoreMainFailure(self, "FE_00029", true);
        return MapState(self);
    }
    UpdateSFFEsPS(self);
    if (PyList_GET_SIZE(p.ptr()) == 0) return MapState(self);
    std::vector<py::object> clones = Drain(p.ptr());
    if (clones.empty()) return MapState(self);
    const bool csdStarted = Truth(refs->svcsshare.attr("_HMDivCF")().attr(ZEQ_NAME("_HMLZAG"))());
    for (py::object& c : clones) {
        if (csdStarted && !Truth(c.attr(ZEQ_NAME("isInvalid")))) {
            py::object task = c.attr(ZEQ_NAME("_taskInstance"));
            py::object comp;
            if (!task.is_none() && Truth(task.attr(ZEQ_NAME("isValid")))) {
                comp = task.attr(ZEQ_NAME("GetLcCompID"))();
            } else {
                comp = refs->eMiscComp;
                task = self.attr(ZEQ_NAME("_dTask"));
            }
            NotifyLcFailure(self, comp, c, task);
        }
        // Before the coordinated shutdown the clones are not reported; they
        // are cleaned up all the same.
        c.attr(ZEQ_NAME("_ForceCleanUp"))();
    }
    return MapState(self);
}

// ------------------------------------------------------------ the members

void Construct(py::handle self, py::object lcMon_) {
    refs->slotsBase.attr("__init__")(self);
    for (const std::string* n : {&refs->s, &refs->p, &refs->bM, &refs->mi, &refs->bDM}) SetSlot(self, *n, py::none());
    // The bases' fields read None until the base is built.
    self.attr("_md") = py::none();
    self.attr("_SvcMainBase__dc") = py::none();
    self.attr("_SvcMainBase__bA") = py::none();
    self.attr("_AbsFwService__sid") = py::none();
    refs->runnable.attr("__init__")(self, py::arg("doSkipSetup_") = true);
    if (!zeqkit::IsInstance(lcMon_, refs->monitorCls) || !Truth(lcMon_.attr(ZEQ_NAME("isValid"))) ||
        Truth(lcMon_.attr(ZEQ_NAME("_isDummyMonitor")))) {
        Report("VFE_00066");
        return;
    }
    refs->base.attr("__init__")(self);
    if (IsInvalid(self)) {
        Report("VFE_00069");
        return;
    }
    SetSlot(self, refs->s, refs->summaryCls());
    SetSlot(self, refs->p, py::list());
    SetSlot(self, refs->bM, py::bool_(true));
    SetSlot(self, refs->mi, lcMon_);
    SetSlot(self, refs->bDM, refs->logConfig().attr("isDieModeEnabled"));
}

void CleanUpMain(py::handle self) {
    if (IsInvalid(self)) return;
    py::object p = Slot(self, refs->p);
    if (!p.is_none()) {
        // Out of the list under its lock, then force-cleaned under _md.
        std::vector<py::object> held = TakeAll(p.ptr());
        UnderMd(self, [&] {
            for (py::object& e : held) e.attr(ZEQ_NAME("_ForceCleanUp"))();
        });
        SetSlot(self, refs->p, py::none());
    }
    refs->base.attr("_CleanUp")(self);
    for (const std::string* n : {&refs->s, &refs->p, &refs->bM, &refs->mi, &refs->bDM}) SetSlot(self, *n, py::none());
}

py::object OnRunProgressNotification(py::handle self, py::handle eRunProgressID_) {
    if (eRunProgressID_.is(refs->rpRunDone) && !IsInvalid(self)) TellRunEnded(self);
    if (!Truth(self.attr(ZEQ_NAME("_PcIsLcOperable"))())) return py::none();
    if (!zeqkit::IsInstance(eRunProgressID_, refs->runProgress)) {
        Report("VFE_00072");
        return py::none();
    }
    if (!Truth(eRunProgressID_.attr(ZEQ_NAME("isReadyToRun")))) return py::bool_(true);
    py::object mon = Slot(self, refs->mi);
    if (mon.is_none()) return py::none();
    if (MonIdle(mon)) ActivateByMR(self, mon);
    // The wait for normal mode ends with it, with a coordinated shutdown,
    // with a lifecycle that is no longer operable, with the main task no
    // longer running, and at the latest after the last resort.
    const double limitSec = self.attr("_SvcMain__NORMAL_MODE_WAIT_LIMIT_SEC").cast<double>();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limitSec));
    for (;;) {
        // The mark comes before the look at the mode: a change meanwhile
        // ends the step at once.
        py::object mark = refs->taskTools.attr(ZEQ_NAME("_LcChangeMark"))();
        if (Truth(self.attr(ZEQ_NAME("_PcIsLifeProxyModeNormal"))())) break;
        if (!Truth(self.attr(ZEQ_NAME("_PcIsLcOperable"))())) return py::none();
        if (!Truth(self.attr(ZEQ_NAME("isRunning"))) || Truth(self.attr(ZEQ_NAME("isAborting"))))
            return py::bool_(false);
        // A step ends early on a lifecycle change (the proxy's mode, a
        // coordinated shutdown enabled).
        refs->taskTools.attr(ZEQ_NAME("PauseForLcChangeMS"))(kWaitStepMS, py::arg("mark_") = mark);
        if (MonEnabled(mon)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            Report("VFE_00992");
            return py::none();
        }
    }
    if (MonEnabled(mon)) return py::bool_(false);
    if (!Truth(self.attr(ZEQ_NAME("_StartFWCs"))())) return py::none();
    return py::bool_(true);
}

py::object RunExecutable(py::handle self) {
    py::object mon = Slot(self, refs->mi);
    if (mon.is_none() || MonEnabled(mon)) return py::bool_(false);
    if (MonIdle(mon)) ActivateByMR(self, mon);
    py::object cmd = ProcFFErrors(self, py::none(), false, false);
    if (!Truth(cmd.attr(ZEQ_NAME("isContinue"))))
        return Truth(cmd.attr(ZEQ_NAME("isAbort"))) ? py::object(py::none()) : py::object(py::bool_(false));
    if (Truth(self.attr(ZEQ_NAME("isRunning")))) {
        py::object s = Slot(self, refs->s);
        PyObject* args[2] = {mon.ptr(), s.ptr()};
        PyObject* r = PyObject_VectorcallMethod(ZEQ_NAME("_Update").ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                refs->kwTlbSum.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        py::object report = s.attr(ZEQ_NAME("lifeSignAlarmReport"));
        if (!report.is_none())
            refs->logport.attr("_LogWarning")(refs->texts.Str("eLogMsg_SvcMain_TID_001").format(report));
    }
    return self.attr(ZEQ_NAME("isRunning"));
}

py::object ProcessMsg(py::handle self, py::handle callback_, const char* code) {
    if (!callback_.is_none()) {
        Report(code);
        return py::none();
    }
    return self.attr(ZEQ_NAME("isRunning"));
}

void OnProcShutdownAction(py::handle self, py::handle sdAction_, py::handle failedCompID_) {
    if (IsInvalid(self)) return;
    if (!Truth(sdAction_.attr(ZEQ_NAME("isShutdown")))) {
        HMDivDB(self);
        if (failedCompID_.is_none()) {
            if (Truth(sdAction_.attr(ZEQ_NAME("isFailureHandling")))) Report("VFE_00990");
            self.attr(ZEQ_NAME("_ProcErrors"))(py::arg("bCheckForFEOnly_") = true);
            ProcFFErrors(self, py::none(), false, true);
        }
    }
    py::object cmd = MapState(self);
    if (Truth(self.attr(ZEQ_NAME("_isInLcCeaseMode"))))
        self.attr(ZEQ_NAME("_UpdateCeaseTLB"))(cmd.attr(ZEQ_NAME("isAbort")));
}

// Wakes the lifecycle guard's monitor thread: it waits for the gates this
// service opens, and sees them now instead of at the end of its pause.
void WakeGuard() {
    zeqkit::RunAside("waking the lifecycle monitor", [] {
        py::object guard = refs->guardIf.attr(ZEQ_NAME("_sgltn"));
        if (!guard.is_none() && py::hasattr(guard, "_GWakeMonitor")) guard.attr(ZEQ_NAME("_GWakeMonitor"))();
    });
}

void PrepareCeasing(py::handle self) {
    py::object mon = Slot(self, refs->mi);
    if (mon.is_none() || !Truth(mon.attr(ZEQ_NAME("isValid")))) return;
    if (!Truth(self.attr(ZEQ_NAME("_isInLcCeaseMode")))) return;
    if (MonEnabled(mon) && Truth(mon.attr(ZEQ_NAME("_isCsdsManagedByMR")))) {
        auto running = [&] { return MonRunning(mon); };
        zeqkit::ShutdownGateWalk walk(refs->module.attr("_LifeSDCoordinator"), mon);
        walk.CeaseGates(running);
        WakeGuard();
        walk.ShutdownGate(running);
        if (!Slot(self, refs->mi).is_none()) mon.attr(ZEQ_NAME("_StopCoordinatedShutdown"))();
        WakeGuard();
    }
    refs->runnable.attr("_ExecuteTeardown")(self);
    py::object tlb = self.attr(ZEQ_NAME("_lcCeaseTLB"));
    if (!tlb.is_none()) tlb.attr(ZEQ_NAME("UpdateCeaseState"))(true);
}

py::object ProcFwcErrorHandlerCallback(py::handle self, py::handle cbID_, py::handle curFE_, py::handle lstFFE_) {
    py::object cmd = CheckProcessingFeasibility(self, cbID_, curFE_);
    if (!Truth(cmd.attr(ZEQ_NAME("isContinue")))) return cmd;
    if (!cbID_.is(refs->eObserved)) {
        NotifyLcFailure(self, refs->eCoreMain, curFE_, self.attr(ZEQ_NAME("_dTask")));
        return MapState(self);
    }
    return ProcFFErrors(self, lstFFE_, true, false);
}

void DefineClass(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_SvcMain", py::make_tuple(refs->base));
    b.Doc("The main service: the runnable of the framework main task.");
    refs->p = b.Mangle("__p");
    refs->s = b.Mangle("__s");
    refs->bM = b.Mangle("__bM");
    refs->mi = b.Mangle("__mi");
    refs->bDM = b.Mangle("__bDM");
    b.Slots({refs->p.c_str(), refs->s.c_str(), refs->bM.c_str(), refs->mi.c_str(), refs->bDM.c_str()});
    b.Attr("__NORMAL_MODE_WAIT_LIMIT_SEC", kNormalModeLimitSec);
    const py::object none = py::none();

    b.Method("__init__", &Construct, py::arg("self"), py::arg("lcMon_"));
    b.Method(
        "_ToString",
        [](py::handle self, py::object bVerbose_, py::object annex_) {
            return refs->base.attr("_ToString")(self, py::arg("bVerbose_") = bVerbose_, py::arg("annex_") = annex_);
        },
        py::arg("self"), py::arg("bVerbose_") = false, py::arg("annex_") = none);
    b.Method("_CleanUp", &CleanUpMain, py::arg("self"));
    b.Property("_lcMonitorImpl", [](py::handle self) { return Slot(self, refs->mi); });
    b.Method(
        "_OnProcShutdownAction",
        [](py::handle self, py::handle sdAction_, py::handle failedCompID_, py::handle, py::handle) {
            OnProcShutdownAction(self, sdAction_, failedCompID_);
        },
        py::arg("self"), py::arg("sdAction_"), py::arg("failedCompID_") = none, py::arg("frcError_") = none,
        py::arg("atask_") = none);
    b.Method("_GetStoredFFEsList", [](py::handle self) { return Slot(self, refs->p); }, py::arg("self"));
    b.Method("_UpdateSFFEsPS", &UpdateSFFEsPS, py::arg("self"));
    b.Method("_RunExecutable", &RunExecutable, py::arg("self"));
    b.Method(
        "_ProcessInternalMsg",
        [](py::handle self, py::handle, py::handle callback_) { return ProcessMsg(self, callback_, "VFE_00070"); },
        py::arg("self"), py::arg("msg_"), py::arg("callback_") = none);
    b.Method(
        "_ProcessExternalMsg",
        [](py::handle self, py::handle, py::handle callback_) { return ProcessMsg(self, callback_, "VFE_00071"); },
        py::arg("self"), py::arg("msg_"), py::arg("callback_") = none);
    b.Method("_OnRunProgressNotification", &OnRunProgressNotification, py::arg("self"), py::arg("eRunProgressID_"));
    b.Method("_ProcFwcErrorHandlerCallback", &ProcFwcErrorHandlerCallback, py::arg("self"), py::arg("cbID_"),
             py::arg("curFE_") = none, py::arg("lstFFE_") = none);
    b.Method("_PrepareCeasing", &PrepareCeasing, py::arg("self"));
    b.Method("_RunCeaseIteration", [](py::handle) {}, py::arg("self"));
    b.Method("__HMDivDB", &HMDivDB, py::arg("self"));
    b.Method("__CheckDeactivateCsdsByMR", &CheckDeactivateCsdsByMR, py::arg("self"));
    b.Method("__EnableCoordinatedShutdown", [](py::handle) {}, py::arg("self"));
    b.Method(
        "__NotifyLcFailure",
        [](py::handle self, py::handle failedCompID_, py::handle frcError_, py::handle atask_, py::handle) {
            NotifyLcFailure(self, failedCompID_, frcError_, atask_);
        },
        py::arg("self"), py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_"), py::arg("wngMsg_") = none);
    b.Method("__CheckProcessingFeasiblity", &CheckProcessingFeasibility, py::arg("self"), py::arg("cbID_") = none,
             py::arg("curFE_") = none);
    b.Method(
        "__ProcFFErrors",
        [](py::handle self, py::handle lstFFErrors_, py::handle bOnErrHdlrCallback_, py::handle bIgnoreFeasibility_) {
            return ProcFFErrors(self, lstFFErrors_, Truth(bOnErrHdlrCallback_), Truth(bIgnoreFeasibility_));
        },
        py::arg("self"), py::arg("lstFFErrors_") = none, py::arg("bOnErrHdlrCallback_") = false,
        py::arg("bIgnoreFeasibility_") = false);
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(svcmain, m) {
    m.doc() = "The main service: the runnable of the framework main task.";
    refs.Create();
    refs->module = m;
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("svcsshare") = refs->svcsshare;
    refs->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("logport") = refs->logport;
    m.attr("vlogport") = refs->vlogport;
    refs->logConfig = ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogConfig");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    refs->taskTools = ImportFrom(m, tt, "_TaskTools");
    refs->runProgress = ImportFrom(m, tt, "_ERunProgressID");
    refs->base = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.svcmainbase", "_SvcMainBase");
    refs->runnable = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
    refs->cbID = ImportFrom(m, "_rfw.fwssys.fwerrh.pcfaulthandler", "_EPcFaultHandlerCBID");
    refs->xcmd = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::LateOverrideName(m);
    refs->compID = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    refs->guardIf = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines").attr("_ILifeGuard");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    refs->monitorCls = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    refs->summaryCls = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_TlbSummary");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifesdc", "_LifeSDCoordinator");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->eCoreMain = refs->compID.attr("eCoreMain");
    refs->rpRunDone = refs->runProgress.attr("eExecuteRunDone");
    refs->eMiscComp = refs->compID.attr("eMiscComp");
    refs->eObserved = refs->cbID.attr("eProcessObservedForeignFatalErrors");
    refs->eUnexpected = refs->cbID.attr("eAbortTaskDueToUnexpectedCall");
    refs->eCoreMainLc = refs->cbID.attr("eProcessCoreMainLcFailure");
    refs->mapState = refs->xcmd.attr("MapExecState2ExecCmdID");
    refs->xAbort = refs->xcmd.attr("Abort")();
    refs->xStop = refs->xcmd.attr("Stop")();
    refs->xContinue = refs->xcmd.attr("Continue")();
    refs->kwTlbSum = py::make_tuple(py::str("tlbSum_"));
    refs->monApi = zeqkit::ImportApi<zeqkit::capi::LifeMonImplApi>(
        zeqkit::capi::kLifeMonImplModule, zeqkit::capi::kLifeMonImplApiName, zeqkit::capi::kLifeMonImplApiVersion);
    if (!refs->monApi) throw py::error_already_set();
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();
    DefineClass(m);
}
