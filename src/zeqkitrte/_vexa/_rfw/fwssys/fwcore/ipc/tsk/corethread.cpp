// Framework thread: the framework task that runs one XTask directly, or a
// plain callable target, on a Python thread of its own, on an enclosed host
// thread or on an auto-enclosed foreign thread.
//
//   _CoreThread                        the framework thread
//   _CoreThread._UTRefs                the driven XTask's user-task agent
//   _CoreThread._XTaskExecutorTable    the XTask's API executors by tag
//   _XTaskApiExecutor                  the executor of one XTask API function
//                                      (construction, validation, text form
//                                      and clean-up; the execution comes with
//                                      the task manager)
//
// Locks of a thread: the API mutex __ma (start decision, stop and cancel
// request, join pre-check), the task-state mutex _tstMtx (shared with the
// _TaskStatus) and the data mutex __md (shared with the task error, the
// error handler and the cease barrier). Order: __ma before _tstMtx or __md;
// start, stop and join never hold __md and _tstMtx together. Every hold is a
// scope guard; no lock of the task is held while the target or the XTask
// runs, while a synchronous start runs, while a join waits or while anything
// sleeps.
//
// The host thread of a thread of its own is an interpreter thread object
// (threading.Thread) whose target is the body bound to the task; a task's
// identity is that thread object.
//
// Refusals report by code through the direct logging and answer False or
// None; nothing raises on purpose.
#include <zeqkit/fastcall.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object vlogport, logport, svcsshare;
    py::object absCoreTask, pcFaultHandler, lifeProxyClient, absSlotsObject, strEmpty, override_;
    py::object threadProfile, preCheck, taskActID;
    py::object taskTools, pyThreadCls, taskType, xphase, bookmark, scrID, apiFuncTag, apiGuide, feasibility;
    py::object taskStatus, eState, taskEmblem, coreTaskError, taskErrorExt, taskXSheet, coreCallable;
    py::object lcCompID, lcOpMode, ceaseState, execCmd, fhCBID, errImpact;
    py::object mutexCls, binSemCls, lockResGuard, timeoutCls, timeAlertCls;
    py::object absFwProfile;
    py::object iTaskException, zeqXcpRoot;
    py::object codes;
    zeqkit::TextDb text;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    py::object threadingThread;
    // The framework-service base, resolved by the first send (its module
    // comes later and imports this one's neighbours); guarded by lazyLock.
    py::object absFwService, fwsID;
    PyMutex lazyLock{};
    ClassHandle cls, utRefs, xtorTable, xtor;
};
Refs* R = nullptr;

// Slots of _CoreThread, mangled.
constexpr const char* kMd = "_CoreThread__md";
constexpr const char* kMa = "_CoreThread__ma";
constexpr const char* kTp = "_CoreThread__tp";
constexpr const char* kS = "_CoreThread__s";
constexpr const char* kXc = "_CoreThread__xc";
constexpr const char* kAg = "_CoreThread__ag";
constexpr const char* kBA = "_CoreThread__bA";
constexpr const char* kUtr = "_CoreThread__utr";
constexpr const char* kXtors = "_CoreThread__xtors";
constexpr const char* kDisp = "_CoreThread__FwDispRbl";

// A slot's value, or None while it was never set.
py::object Slot(py::handle self, const char* name) { return zeqkit::LookUp(self, py::str(name)); }
void SetSlot(py::handle self, const char* name, py::handle v) { self.attr(name) = v; }

void Report(bool fatal, const char* code) { R->vlogport.attr("_LogOEC")(fatal, R->codes.attr(code)); }
py::object Text(const char* id) { return R->text.Raw(id); }
bool Is(py::handle obj, const char* attr) { return Truth(obj.attr(attr)); }
bool IsInstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool Invalid(py::handle self) { return Slot(self, kMd).is_none(); }
py::object St(const char* member) { return R->eState.attr(member); }
void RequestState(py::handle self, const char* member) { self.attr("_CheckSetTaskStatus")(St(member)); }

// Holds a _Mutex for a scope: taken on entry, given back on every way out
// (a pending error is kept across the give). A None mutex holds nothing; a
// mutex cleaned up meanwhile is not held either (its take fails quietly).
class Hold {
public:
    explicit Hold(py::object mtx) : m_m(std::move(mtx)) {
        if (m_m.is_none()) return;
        m_s.emplace(R->lockApi, m_m.ptr());
        if (m_s->error()) throw py::error_already_set();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    py::object m_m;
    std::optional<zeqkit::MutexScope> m_s;
};

// Runs a cleanup action on scope exit unless dismissed; a pending error is
// kept across it.
template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : m_f(std::move(f)) {}
    ~OnExit() {
        if (m_done) return;
        PyObject* exc = PyErr_GetRaisedException();
        try {
            m_f();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("corethread scope exit");
        } catch (...) {
        }
        PyErr_SetRaisedException(exc);
    }
    void Dismiss() { m_done = true; }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F m_f;
    bool m_done = false;
};

// The calling task's API bookmark, set for an operation and restored on
// every way out. Only for an XTask-driving thread acted on by a given task.
class Bookmark {
public:
    Bookmark(py::handle self, py::object curTask, const char* member, bool underMd) : m_self(self) {
        if (curTask.is_none() || !Is(self.attr("taskEmblem"), "isDrivingXTask")) return;
        m_saved = curTask.attr("fwApiBookmarkID");
        if (m_saved.is_none()) return;
        m_cur = std::move(curTask);
        m_md = underMd;
        Set(R->bookmark.attr(member));
    }
    ~Bookmark() {
        if (!m_cur) return;
        PyObject* exc = PyErr_GetRaisedException();
        try {
            Set(m_saved);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("corethread bookmark restore");
        }
        PyErr_SetRaisedException(exc);
    }
    Bookmark(const Bookmark&) = delete;
    Bookmark& operator=(const Bookmark&) = delete;

private:
    void Set(py::handle v) {
        if (m_md) {
            Hold h(Slot(m_self, kMd));
            m_cur.attr("_SetFwApiBookmark")(v);
        } else {
            m_cur.attr("_SetFwApiBookmark")(v);
        }
    }
    py::handle m_self;
    py::object m_cur, m_saved;
    bool m_md = false;
};

// The pre-check of a task operation: the caller's, updated, or one made here
// and cleaned up when the scope ends.
class PreCheck {
public:
    PreCheck(py::handle self, py::object given, const char* op) {
        py::object opID = R->taskActID.attr(op);
        if (given.is_none()) {
            m_pc = R->preCheck(opID, self.attr("_tskState"), self.attr("_dHThrd"), self.attr("isEnclosingPyThread"),
                               py::arg("bReportErr_") = true);
            m_own = true;
        } else {
            m_pc = std::move(given);
            m_pc.attr("Update")(py::arg("taskOpID_") = opID, py::arg("bReportErr_") = true);
        }
    }
    ~PreCheck() { Release(); }
    void Release() {
        if (!m_own) return;
        m_own = false;
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethod(m_pc.ptr(), "CleanUp", nullptr);
        if (!r) PyErr_WriteUnraisable(m_pc.ptr());
        Py_XDECREF(r);
        PyErr_SetRaisedException(exc);
    }
    // True when the operation ends here; result then holds its answer.
    bool Ends(bool& result) const {
        if (Is(m_pc, "isNotApplicable") || Is(m_pc, "isIgnorable")) {
            result = Is(m_pc, "isIgnorable");
            return true;
        }
        return false;
    }
    PreCheck(const PreCheck&) = delete;
    PreCheck& operator=(const PreCheck&) = delete;

private:
    py::object m_pc;
    bool m_own = false;
};

// ================================================================ log prefixes

py::object LogPrefix(py::handle self) {
    return Text("eMisc_LogPrefix_Thread") + Text("eMisc_Shared_FmtStr_010").attr("format")(self.attr("dtaskName"));
}

// ================================================================ runtime ids

// Records the runtime ids of the host thread in the emblem when missing,
// under the data mutex.
void RecordRuntimeIDs(py::handle self) {
    Hold h(Slot(self, kMd));
    py::object emblem = self.attr("taskEmblem");
    if (emblem.is_none()) return;
    py::object uid = emblem.attr("threadUID");
    py::object nid = emblem.attr("threadNID");
    const bool native = Truth(R->taskTools.attr("IsNativeThreadIdSupported")());
    if (!uid.is_none() && !(nid.is_none() && native)) return;
    py::object host = self.attr("dHThrd");
    if (host.is_none()) return;
    if (uid.is_none()) uid = R->taskTools.attr("GetPyThreadUID")(host);
    if (nid.is_none() && native) nid = host.attr("native_id");
    emblem.attr("_UpdateRuntimeIDs")(py::arg("threadUID_") = uid, py::arg("threadNID_") = nid);
}

// ================================================================ thread body

// Final state of a run that ended without deciding one itself. A stop or
// cancel request may arrive between the queries and the request, and the
// state machine then refuses the state chosen for the earlier state: the
// choice is made again for the state in effect (a request changes the state
// at most once more, so a few rounds always end terminated).
void SetFinalState(py::handle self) {
    for (int round = 0; round < 4; ++round) {
        if (Invalid(self) || Is(self, "isTerminated")) return;
        if (Is(self, "isAborting")) RequestState(self, "eFailed");
        else if (Is(self, "isCanceling")) RequestState(self, "eCanceled");
        else RequestState(self, "eDone");
    }
}

// An exception escaped the target or the XTask execution: one fatal report,
// and the run ends as failed unless it has already ended.
void EndRunOnException(py::handle self, py::error_already_set& e) {
    py::object xcp = e.value();
    try {
        py::object tb = py::module_::import("traceback").attr("format_exception")(xcp);
        py::object text = py::str("").attr("join")(tb);
        R->logport.attr("_LogSysExceptionEC")(R->codes.attr("FE_00021"), py::str(py::type::handle_of(xcp).attr("__name__")),
                                              xcp, text);
    } catch (py::error_already_set& e2) {
        e2.discard_as_unraisable("corethread exception report");
    }
    if (!Invalid(self) && !Is(self, "isTerminated")) RequestState(self, "eFailed");
}

void ReleaseLockResources(py::handle taskID) {
    py::object guard = R->lockResGuard.attr("_GetInstance")();
    if (!guard.is_none()) guard.attr("ReleaseAcquiredLockResources")(taskID);
}

void RunThreadBody(py::handle self) {
    if (!Is(self, "isStarted")) {
        Report(true, "VFE_00222");
        return;
    }
    if (Is(self, "isEnclosingPyThread")) {
        Report(true, "VFE_00223");
        return;
    }
    py::object sem = self.attr("_CoreThread__startStopSem");
    SetSlot(self, kS, py::none());
    if (sem.is_none()) {
        Report(true, "VFE_00224");
        return;
    }
    // Read once: a clean-up racing with the run must not lose the key under
    // which the task's lock resources are released.
    const py::object taskID = self.attr("dtaskUID");
    bool given = false;
    auto give = [&]() {
        if (given) return;
        given = true;
        sem.attr("Give")();
    };
    try {
        OnExit giveOnExit([&]() { give(); });
        RecordRuntimeIDs(self);
        RequestState(self, "eRunning");
        const bool drivingX = Is(self.attr("taskEmblem"), "isDrivingXTask");
        if (drivingX) self.attr("CreateLcTLB")();
        give();
        R->taskTools.attr("_HMVPR")();
        if (drivingX) {
            self.attr("_SetTaskXPhase")(R->xphase.attr("eFwHandling"));
            self.attr("_CoreThread__ExecuteXTask")();
        } else {
            py::object prf = Slot(self, kTp);
            py::object args = prf.attr("args");
            py::object kwargs = prf.attr("kwargs");
            py::object target = prf.attr("threadTarget");
            self.attr("_SetTaskXPhase")(R->xphase.attr("eRunningNonDrivingXTaskASyncThread"));
            try {
                py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
                py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
                target(*a, **k);
            } catch (py::error_already_set& e) {
                // A target ended by SystemExit counts as returned, as for the
                // interpreter's own threads.
                if (!e.matches(PyExc_SystemExit)) throw;
            }
            SetFinalState(self);
        }
    } catch (py::error_already_set& e) {
        EndRunOnException(self, e);
    }
    ReleaseLockResources(taskID);
}

// ================================================================ start

py::object StartStopSem(py::handle self) {
    if (Invalid(self)) return py::none();
    Hold h(self.attr("_tstMtx"));
    return Slot(self, kS);
}

void SyncStart(py::handle self) {
    RequestState(self, "eRunning");
    if (Is(self.attr("taskEmblem"), "isDrivingXTask")) {
        self.attr("CreateLcTLB")();
        self.attr("_SetTaskXPhase")(R->xphase.attr("eFwHandling"));
        self.attr("_CoreThread__ExecuteXTask")();
    } else {
        self.attr("_SetTaskXPhase")(R->xphase.attr("eRunningNonDrivingXTaskSyncThread"));
    }
}

void SetOperational(py::handle self, py::handle compID, bool flag) {
    self.attr("_PcSetLcOperationalState")(compID, flag, self);
}

bool StartTask(py::handle self, py::object semStart_, py::object tskOpPCheck_, py::object curTask_) {
    if (self.attr("dHThrd").is_none()) return false;
    if (!Truth(self.attr("_PcIsLcOperable")())) return false;
    const bool encl = Is(self, "isEnclosingPyThread");
    {
        Hold ma(Slot(self, kMa));
        if (encl) {
            if (!semStart_.is_none()) {
                Report(true, "VFE_00213");
                return false;
            }
        } else if (!IsInstance(semStart_, R->binSemCls)) {
            Report(true, "VFE_00214");
            return false;
        }
        PreCheck pc(self, tskOpPCheck_, "eStart");
        bool res = false;
        if (pc.Ends(res)) {
            if (res && !semStart_.is_none()) semStart_.attr("Give")();
            return res;
        }
        pc.Release();
        if (!encl) {
            Hold ts(self.attr("_tstMtx"));
            SetSlot(self, kS, semStart_);
            RequestState(self, "ePendingRun");
        }
    }
    py::object compID = self.attr("_GetLcCompID")();
    const bool mainX = Is(compID, "isMainXtask");
    if (encl) {
        if (mainX && !Truth(self.attr("_PcIsMainXTaskStarted")())) SetOperational(self, compID, true);
        {
            Bookmark bm(self, curTask_, "eXTaskApiBeginActionStart", false);
            SyncStart(self);
        }
        if (Invalid(self) || Truth(self.attr("_PcIsLifeProxyModeShutdown")())) return false;
        if (!mainX) return true;
        if (Is(self, "isFailed") || Truth(self.attr("_PcIsMainXTaskFailed")()) ||
            Truth(self.attr("_PcIsMainXTaskStopped")()))
            return true;
        SetOperational(self, compID, false);
        return true;
    }
    bool started = false;
    {
        Bookmark bm(self, curTask_, "eXTaskApiBeginActionStart", false);
        self.attr("_SetTaskXPhase")(R->xphase.attr("eFwHandling"));
        try {
            started = Truth(R->taskTools.attr("_StartHThread")(self.attr("dHThrd")));
        } catch (py::error_already_set&) {
            started = false;  // reported below as a failed start
        }
    }
    if (!started) {
        // The thread never runs: take the semaphore back out of its slot,
        // end the task as failed and refuse the start.
        {
            Hold ts(self.attr("_tstMtx"));
            SetSlot(self, kS, py::none());
        }
        RequestState(self, "eFailed");
        Report(true, "VFE_00220");
        return false;
    }
    RecordRuntimeIDs(self);
    if (!mainX) return true;
    if (Is(self, "isFailed") || Truth(self.attr("_PcIsMainXTaskFailed")())) return true;
    if (Is(self, "isDone")) {
        if (!Truth(self.attr("_PcIsMainXTaskStopped")())) SetOperational(self, compID, false);
        return true;
    }
    if (!Truth(self.attr("_PcIsMainXTaskStarted")())) SetOperational(self, compID, true);
    return true;
}

// ================================================================ stop

bool StopTask(py::handle self, py::object bCancel_, py::object /*semStop_*/, py::object tskOpPCheck_,
              py::object curTask_) {
    if (self.attr("dHThrd").is_none()) return false;
    if (!StartStopSem(self).is_none()) {
        Report(true, "VFE_00218");
        return false;
    }
    const bool cancel = Truth(bCancel_);
    Hold ma(Slot(self, kMa));
    bool res = false;
    {
        PreCheck pc(self, tskOpPCheck_, cancel ? "eCancel" : "eStop");
        if (pc.Ends(res)) return res;
    }
    Bookmark bm(self, curTask_, "eXTaskApiBeginActionStop", true);
    {
        // The run may have ended since the pre-check (the body sets the final
        // state without the API mutex); a late request must not turn a final
        // state back into a pending one.
        Hold ts(self.attr("_tstMtx"));
        if (!Is(self, "isTerminated")) RequestState(self, cancel ? "ePendingCancelRequest" : "ePendingStopRequest");
    }
    return true;
}

// ================================================================ join

bool CsdsRunning(py::handle self) {
    py::object tlb = self.attr("_lcDynTLB");
    return !tlb.is_none() && Is(tlb, "_isCsdsRunning");
}

// Whether the run has ended, read once more after the host thread ended.
bool RunEnded(py::handle self) { return Invalid(self) || Is(self, "isTerminated"); }

bool HostAlive(py::handle host) {
    try {
        return Truth(host.attr("is_alive")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // a failing liveness check counts as ended
    }
}

bool JoinTask(py::handle self, py::object timeout_, py::object tskOpPCheck_, py::object curTask_) {
    if (Invalid(self) || self.attr("dHThrd").is_none()) return false;
    if (!timeout_.is_none()) {
        if (!Truth(R->timeoutCls.attr("IsTimeout")(timeout_, py::arg("bThrowx_") = true))) return false;
        if (Is(timeout_, "isInfiniteTimeout")) timeout_ = py::none();
    }
    const bool timed = !timeout_.is_none();
    py::object desc = Text("eMisc_Shared_FmtStr_001").attr("format")(Text("eMisc_Task"), py::str(self.attr("dtaskName")));
    py::object prefix = LogPrefix(self);
    if (CsdsRunning(self)) return false;
    {
        Hold ma(Slot(self, kMa));
        PreCheck pc(self, tskOpPCheck_, "eJoin");
        bool res = false;
        if (pc.Ends(res)) return res;
    }
    bool result = false, csds = false;
    py::object caught;
    {
        Bookmark bm(self, curTask_, "eXTaskApiBeginActionJoin", false);
        try {
            if (Is(self, "isEnclosingPyThread")) {
                py::object alert = py::none();
                if (timed) {
                    alert = R->timeAlertCls(timeout_.attr("toNSec"));
                    alert.attr("_CheckAlert")();
                }
                py::object host = self.attr("dHThrd");
                while (true) {
                    result = RunEnded(self);
                    if (result) break;
                    if (CsdsRunning(self)) {
                        csds = true;
                        break;
                    }
                    // An enclosed host thread that has ended ends the wait.
                    if (host.is_none() || !HostAlive(host)) {
                        result = RunEnded(self);
                        break;
                    }
                    R->taskTools.attr("SleepMS")(10);
                    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                    if (!alert.is_none() && Truth(alert.attr("_CheckAlert")())) break;
                }
            } else {
                long long limit = 0;
                if (timed) {
                    limit = timeout_.attr("toMSec").cast<long long>();
                    // A finite time-out below one millisecond is no unbounded wait.
                    if (limit <= 0) limit = 1;
                }
                py::object pause = R->taskXSheet.attr("_GetLcMonitorCyclicRunPauseTimespanMS")();
                long long step = pause.is_none() ? 100 : pause.cast<long long>();
                if (step <= 0) step = 100;
                if (limit > 0 && limit < step) step = limit;
                const double stepSec = static_cast<double>(step) / 1000.0;
                long long waited = 0;
                while (true) {
                    py::object host = self.attr("dHThrd");
                    if (host.is_none()) break;
                    R->taskTools.attr("JoinPyThread")(host, py::arg("timeoutSEC_") = stepSec);
                    // Pending signals (a keyboard interrupt on the main thread) end the wait here.
                    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                    waited += step;
                    if (limit > 0 && waited >= limit) break;
                    if (RunEnded(self)) {
                        result = true;
                        break;
                    }
                    if (!HostAlive(host)) {
                        result = RunEnded(self);
                        break;
                    }
                    if (CsdsRunning(self)) {
                        csds = true;
                        break;
                    }
                }
            }
        } catch (py::error_already_set& e) {
            if (e.matches(R->iTaskException) || e.matches(R->zeqXcpRoot)) {
                // ends the wait
            } else if (e.matches(PyExc_KeyboardInterrupt)) {
                py::object msg = Text("eMisc_Shared_KeyboardInterrupt")
                                     .attr("format")(prefix, Text("eLogMsg_CoreTask_TID_002").attr("format")(desc));
                R->svcsshare.attr("_BookKBI")(msg);
            } else {
                caught = e.value();
            }
        }
    }
    if (caught) R->logport.attr("_LogUnhandledZeqBaseXcpEC")(R->codes.attr("FE_00020"), caught);
    if (!result && !csds) Report(false, timed ? "VUE_00022" : "VUE_00023");
    return result;
}

// ================================================================ self-check and callbacks

py::object GetLcCompID(py::handle self) {
    if (Invalid(self)) return R->lcCompID.attr("eMiscComp");
    py::object emblem = self.attr("taskEmblem");
    if (Is(emblem, "isXTaskThread"))
        return R->lcCompID.attr(Is(emblem, "isMainXTaskThread") ? "eMainXTask" : "eXTask");
    return R->lcCompID.attr(Is(self, "isAutoEnclosed") ? "eUThrd" : "eFwThrd");
}

bool IsInCeaseMode(py::handle self);

py::object PcSelfCheck(py::handle self) {
    if (Invalid(self)) return R->scrID.attr("eScrStop");
    py::object r = self.attr("_selfCheckResult");
    if (Is(r, "_isScrNOK")) return r;
    if (!Is(self, "isStarted")) return r;
    if (IsInCeaseMode(self)) return R->scrID.attr("eScrStop");
    if (Is(self, "isRunning") && Truth(R->svcsshare.attr("_HMDivCF")().attr("_HMLZAG")())) {
        int waited = 0;
        while (true) {
            try {
                R->taskTools.attr("SleepMS")(10);
            } catch (py::error_already_set&) {
                break;  // dropped: the wait ends
            }
            waited += 10;
            if (!Is(self, "isRunning") || waited > 100) break;
        }
    }
    if (Is(self, "isRunning")) return R->scrID.attr("eScrOK");
    if (Is(self, "isAborting") || Is(self, "isFailed")) return R->scrID.attr("eScrAbort");
    if (Is(self.attr("_GetTaskApiContext")(), "isTeardown")) return R->scrID.attr("eScrOK");
    return R->scrID.attr("eScrStop");
}

py::object GetProcessingFeasibility(py::handle self, py::object errLog_);

// The lifecycle-failure report of the error-handler callback.
void ReportLcFailure(py::handle self, py::object curFE_) {
    py::object card = self.attr("xCard");
    if (card.is_none() || !Is(card, "isLcFailureReportPermissionEnabled")) {
        Report(false, "VUE_00024");
        return;
    }
    py::object lock = curFE_.is_none() ? py::object(py::none()) : curFE_.attr("_LockInstance")();
    OnExit giveBack([&]() {
        if (!lock.is_none()) lock.attr("Give")();
    });
    if (curFE_.is_none() || !Is(curFE_, "isPendingResolution")) return;
    py::object frc = curFE_.attr("Clone")();
    if (frc.is_none()) {
        Report(true, "VFE_00219");
        return;
    }
    self.attr("_PcNotifyLcFailure")(self.attr("_GetLcCompID")(), frc, py::arg("atask_") = self);
    curFE_.attr("_UpdateErrorImpact")(R->errImpact.attr("eNIByFrcLinkage"));
}

py::object ProcErrorHandlerCallback(py::handle self, py::object cbID_, py::object curFE_, py::object) {
    py::object cb = R->fhCBID;
    if (cbID_.is(cb.attr("eProcessCoreMainLcFailure")) || cbID_.is(cb.attr("eProcessObservedForeignFatalErrors")))
        return Is(self, "isAborting") ? R->execCmd.attr("Abort")() : R->execCmd.attr("Continue")();
    py::object pf = GetProcessingFeasibility(self, curFE_);
    if (Is(pf, "isFeasible")) {
        ReportLcFailure(self, curFE_);
        return R->execCmd.attr("Abort")();
    }
    if (Is(pf, "isUnfeasible"))
        return Is(self, "isAborting") ? R->execCmd.attr("Abort")() : R->execCmd.attr("Continue")();
    return R->execCmd.attr("Abort")();
}

py::object OnTENotification(py::handle self, py::object errLog_) {
    if (Invalid(self) || IsInCeaseMode(self) || Is(self, "isAborting")) return py::bool_(false);
    return self.attr("_AddError")(errLog_);
}

// ================================================================ cease handling

bool IsCeaseCapable(py::handle self) {
    py::object tlb = self.attr("lcDynamicTLB");
    return !tlb.is_none() && !Is(tlb, "_isDummyTLB");
}
py::object LcCeaseState(py::handle self) {
    if (Invalid(self)) return R->ceaseState.attr("eNone");
    return self.attr("ceaseTLBState");
}
bool IsInCeaseMode(py::handle self) { return !Is(LcCeaseState(self), "_isNone"); }

py::object CreateCeaseTLB(py::handle self, py::object bEnding_) {
    if (Invalid(self) || !IsCeaseCapable(self)) return py::none();
    return self.attr("CreateLcCeaseTLB")(Slot(self, kMd), bEnding_);
}

void UpdateCeaseTLB(py::handle self, py::object bEnding_) {
    py::object tlb = self.attr("_lcCeaseTLB");
    if (!tlb.is_none()) tlb.attr("UpdateCeaseState")(bEnding_);
}

py::object HMPKME(py::handle self, py::object nm_) {
    py::object m = R->lcOpMode;
    const bool cease = nm_.is(m.attr("eLcCeaseMode"));
    const bool pre = nm_.is(m.attr("eLcPreShutdown"));
    const bool shut = nm_.is(m.attr("eLcShutdown"));
    if (!cease && !pre && !shut) return R->execCmd.attr("Continue")();
    if (Invalid(self)) return R->execCmd.attr("Abort")();
    py::object cmd = Is(self, "isAborting") ? R->execCmd.attr("Abort")() : R->execCmd.attr("Stop")();
    if (pre && !Is(cmd, "isAbort")) {
        bool own = false;
        py::object pf = GetProcessingFeasibility(self, py::none());
        if (Is(pf, "isOwnLcCompFailureSet")) {
            own = true;
        } else if (!Is(pf, "isFeasible") && !Is(pf, "isInCeaseMode")) {
            cmd = R->execCmd.attr("Abort")();
        }
        if (!Is(cmd, "isAbort")) {
            if (!own && Truth(self.attr("_PcHasLcAnyFailureState")()))
                own = Truth(self.attr("_PcHasLcCompAnyFailureState")(self.attr("_GetLcCompID")(), py::arg("atask_") = self));
            if (own) cmd = R->execCmd.attr("Abort")();
        }
    }
    if (IsCeaseCapable(self)) {
        py::bool_ ending(shut || Is(cmd, "isAbort"));
        if (!IsInCeaseMode(self)) CreateCeaseTLB(self, ending);
        else UpdateCeaseTLB(self, ending);
    }
    return cmd;
}

bool PcIsMonitoringLcModeChange(py::handle self) {
    py::object st = self.attr("dtaskStatusID");
    if (st.is_none()) return false;
    return Is(st, "isRunning") || Is(st, "isStopping");
}

void PropagateLifeProxy(py::handle self, py::object lifeProxy_) {
    if (self.attr("dHThrd").is_none()) return;
    Hold md(Slot(self, kMd));
    py::object conn = self.attr("_utConn");
    if (Truth(self.attr("_PcIsLifeProxySet")()) && !conn.is_none())
        conn.attr("_PcSetLifeProxy")(lifeProxy_.is_none() ? py::reinterpret_borrow<py::object>(self) : lifeProxy_);
}

// ================================================================ processing feasibility

py::object GetProcessingFeasibility(py::handle self, py::object errLog_) {
    py::object f = R->feasibility;
    py::object res;
    if (Invalid(self)) res = f.attr("eUnfeasible");
    else if (Truth(self.attr("_PcIsLifeProxyModeShutdown")())) res = f.attr("eLifeProxyUnavailable");
    else if (!Truth(self.attr("_PcIsLcCoreOperable")())) res = f.attr("eLcCoreInoperable");
    else if (Is(self, "isAborting")) res = f.attr("eAborting");
    else if (IsInCeaseMode(self)) res = f.attr("eInCeaseMode");
    else res = f.attr("eFeasible");
    py::object view = py::none();
    OnExit releaseView([&]() {
        if (!view.is_none()) view.attr("CleanUp")();
    });
    if (Is(res, "isFeasible") && Truth(self.attr("_PcHasLcAnyFailureState")())) {
        view = self.attr("_PcGetLcCompFrcView")(self.attr("_GetLcCompID")(), py::arg("atask_") = self);
        if (!view.is_none()) res = f.attr("eOwnLcCompFailureSet");
    }
    if (Is(res, "isFeasible") && !errLog_.is_none() && Is(errLog_, "hasNoErrorImpact")) res = f.attr("eUnfeasible");
    if (!Is(res, "isFeasible") && !errLog_.is_none() && Truth(errLog_.attr("IsMyTaskError")(self.attr("dtaskUID"))))
        errLog_.attr("_UpdateErrorImpact")(R->errImpact.attr("eNIByOwnerCondition"));
    return res;
}

// ================================================================ message sending

py::object SendMessage(py::handle self, py::object msg_) {
    if (Truth(R->svcsshare.attr("_WarnOnDisabledSubsysMsg")())) return py::bool_(false);
    if (Truth(R->svcsshare.attr("_IsSenderExternalQueueSupportMandatory")())) {
        Report(true, "VFE_00948");
        return py::bool_(false);
    }
    py::object cls = R->cls.get();
    py::object disp = cls.attr(kDisp);
    if (disp.is_none()) {
        py::object svc, ids;
        {
            zeqkit::PyMutexGuard g(R->lazyLock);
            if (!R->absFwService) {
                py::object mod = py::module_::import("_rfw.fwssys.fwcore.ipc.fws.abstractsvc");
                R->fwsID = mod.attr("_EFwsID");
                R->absFwService = mod.attr("_AbsFwService");
            }
            svc = R->absFwService;
            ids = R->fwsID;
        }
        disp = svc.attr("_GetFwsInstance")(ids.attr("eSvcDisp"));
        if (disp.is_none()) return py::bool_(false);
        cls.attr(kDisp) = disp;
    }
    if (msg_.is_none() || !Is(msg_, "isValid") || Invalid(self) || IsInCeaseMode(self) || Is(self, "isAborting") ||
        !Is(self, "isStarted"))
        return py::bool_(false);
    py::object hdr = msg_.attr("header");
    py::object ch = hdr.attr("channelID");
    if (!Is(hdr.attr("typeID"), "isTIntraProcess") || (!Is(ch, "isChInterTask") && !Is(ch, "isChIntraTask"))) {
        Report(true, "VFE_00949");
        return py::bool_(false);
    }
    if (Is(hdr, "isInternalMsg")) {
        Report(true, "VFE_00950");
        return py::bool_(false);
    }
    py::object ctx = self.attr("_GetTaskApiContext")();
    if (Is(self, "isRunning") || (Is(self, "isStopping") && Is(ctx, "isTeardown"))) return disp.attr("_DispatchMessage")(msg_);
    return py::bool_(false);
}

// ================================================================ construction

// Releases what a refused construction made and leaves the thread invalid
// and cleaned up.
void CleanUpOnCtorFailure(py::handle self, py::object tskError_, py::object terrCIF_, py::object tskBadge_,
                          py::object utr_, py::object fwthrdPrf_, py::object ma_, py::object md_) {
    for (py::handle o : {tskError_, terrCIF_, tskBadge_, utr_, fwthrdPrf_, ma_, md_})
        if (!o.is_none()) py::reinterpret_borrow<py::object>(o).attr("CleanUp")();
    for (const char* s : {kS, kBA, kMa, kMd, kTp, kUtr}) SetSlot(self, s, py::none());
    R->absCoreTask.attr("_CleanUp")(self);
    self.attr("CleanUp")();
}

// What a refusal releases, grown step by step as the constructor builds.
struct Built {
    py::object md = py::none(), prf = py::none(), utr = py::none(), badge = py::none(), cb = py::none(),
               err = py::none();
    void Fail(py::handle self) const {
        CleanUpOnCtorFailure(self, err, cb, badge, utr, prf, py::none(), md);
    }
};

// The XTask API mask: the functions the configuration disables.
py::object ExcludedApiMask(py::object agent) {
    py::object tag = R->apiFuncTag;
    py::object mask = tag.attr("DefaultApiMask")();
    py::object cfg = agent.attr("taskConfig");
    if (!Is(cfg, "isSetupPhaseEnabled")) mask = tag.attr("AddApiFuncTag")(mask, tag.attr("eXFTSetUpXTask"));
    if (!Is(cfg, "isTeardownPhaseEnabled")) mask = tag.attr("AddApiFuncTag")(mask, tag.attr("eXFTTearDownXTask"));
    return mask;
}

void Construct(py::handle self, py::object fwthrdPrf_, py::object utaskConn_, py::object taskName_,
               py::object enclHThrd_, py::object bAEnclHThrd_, py::object bASEnclHThrd_, py::object thrdTgtCIF_,
               py::object bCoreMain_, py::object args_, py::object kwargs_, py::object tpAttrs_, py::object txCard_) {
    for (const char* s : {kS, kAg, kBA, kMa, kMd, kXc, kTp, kUtr, kXtors}) SetSlot(self, s, py::none());
    R->absCoreTask.attr("__init__")(self);
    Built b;
    b.md = R->mutexCls();
    SetSlot(self, kMd, b.md);
    self.attr("_tstMtx") = R->mutexCls();

    // Profile check.
    const bool built = fwthrdPrf_.is_none();
    py::object prf = fwthrdPrf_;
    if (built)
        prf = R->threadProfile(py::arg("utaskConn_") = utaskConn_, py::arg("taskName_") = taskName_,
                               py::arg("enclHThrd_") = enclHThrd_, py::arg("bASEnclHThrd_") = bASEnclHThrd_,
                               py::arg("thrdTgtCIF_") = thrdTgtCIF_, py::arg("args_") = args_,
                               py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
    const char* refusal = nullptr;
    if (!IsInstance(prf, R->threadProfile)) refusal = "VFE_00229";
    else if (!Is(prf, "isValid") || prf.attr("taskRightsMask").is_none()) refusal = "VFE_00230";
    else if (Is(prf, "isEnclosingPyThread") && !HostAlive(prf.attr("enclosedPyThread"))) refusal = "VFE_00231";
    if (refusal) {
        Report(true, refusal);
        if (built && IsInstance(prf, R->threadProfile)) prf.attr("CleanUp")();
        b.Fail(self);
        return;
    }
    if (built) b.prf = prf;
    py::object tst = R->taskStatus(self, self.attr("_tstMtx"));

    py::object card = txCard_;
    if (!card.is_none() && !(IsInstance(card, R->taskXSheet) && Is(card, "isValid"))) {
        b.Fail(self);
        Report(true, "VFE_00210");
        return;
    }
    py::object conn = prf.attr("utConn");
    py::object taskID;
    if (!conn.is_none()) {
        b.utr = R->utRefs.get()(conn);
        py::object connCard = conn.attr("_xCard");
        if (connCard.is_none() || !Is(connCard, "isValid")) {
            b.Fail(self);
            Report(true, "VFE_00211");
            return;
        }
        card = connCard;
        taskID = conn.attr("_taskConfig").attr("_bookedTaskID");
    } else {
        py::object ctuid = R->taskTools.attr("GetNextTaskID")(
            prf.attr("taskRightsMask").attr("hasClientTaskRight"), py::arg("bEnclSThrd_") = prf.attr("isEnclosingStartupThread"),
            py::arg("bAEnclHThrd_") = bAEnclHThrd_);
        taskID = ctuid[py::int_(0)];
    }

    // Kind, RC flag, name prefix.
    const char* kind;
    const char* prefix = "eMisc_TNPrefix_DThread";
    bool rc = false;
    if (!thrdTgtCIF_.is_none()) kind = "eCCoreThread";
    else if (Truth(bCoreMain_)) kind = "eCoreMainThread";
    else if (conn.is_none()) kind = "eCoreThread";
    else {
        py::object cfg = conn.attr("_taskConfig");
        kind = Is(cfg, "isMainTask") ? "eMainXTaskThread" : "eXTaskThread";
        rc = Is(cfg, "isRcTask");
        prefix = rc ? "eMisc_TNPrefix_RCTask" : "eMisc_TNPrefix_XTask";
    }
    py::object taskType = R->taskType.attr(kind);
    py::object name = Text(prefix) + py::str(taskID);
    if (!Truth(R->absFwProfile.attr("_IsAutoGeneratedTaskNameEnabled")()) && !prf.attr("dtaskName").is_none())
        name = prf.attr("dtaskName");

    prf.attr("Freeze")(taskID, name);
    if (!Is(prf, "isFrozen")) {
        b.Fail(self);
        return;
    }
    const bool autoEncl = Truth(bAEnclHThrd_);
    bool autoStart = !autoEncl && Is(prf, "isEnclosingPyThread");
    if (autoStart) autoStart = bASEnclHThrd_.is_none() ? Truth(prf.attr("isAutoStartEnclHThrdEnabled")) : Truth(bASEnclHThrd_);
    if (autoStart && !Truth(R->taskTools.attr("IsCurPyThread")(prf.attr("enclosedPyThread")))) {
        Report(true, "VFE_00212");
        b.Fail(self);
        return;
    }

    py::object host;
    py::object nid = py::none();
    if (Is(prf, "isEnclosingPyThread")) {
        host = prf.attr("enclosedPyThread");
        if (Truth(R->taskTools.attr("IsNativeThreadIdSupported")())) nid = host.attr("native_id");
    } else {
        host = R->threadingThread(py::arg("group") = py::none(),
                                  py::arg("target") = self.attr("_CoreThread__RunThrdTgt"),
                                  py::arg("name") = name, py::arg("args") = py::tuple(),
                                  py::arg("kwargs") = py::dict(), py::arg("daemon") = py::none());
    }
    b.badge = R->taskEmblem(py::arg("taskName_") = name, py::arg("taskID_") = taskID,
                            py::arg("threadUID_") = R->taskTools.attr("GetPyThreadUID")(host),
                            py::arg("taskType_") = taskType, py::arg("trMask_") = prf.attr("taskRightsMask"),
                            py::arg("threadNID_") = nid, py::arg("bEnclHThrd_") = prf.attr("isEnclosingPyThread"),
                            py::arg("bEnclSThrd_") = prf.attr("isEnclosingStartupThread"),
                            py::arg("bAEnclHThrd_") = bAEnclHThrd_, py::arg("bRcTask_") = rc);
    if (b.badge.attr("dtaskUID").is_none()) {
        b.Fail(self);
        return;
    }
    if (!Is(taskType, "isCCoreThread")) {
        b.cb = R->coreCallable(self.attr("_OnTENotification"));
        if (!Is(b.cb, "isValid")) {
            b.Fail(self);
            return;
        }
    }
    py::object errCls = Is(b.badge, "hasForeignErrorListnerTaskRight") ? R->taskErrorExt : R->coreTaskError;
    b.err = errCls(b.md, b.badge, py::arg("teCBIF_") = b.cb);
    if (b.err.attr("taskEmblem").is_none()) {
        b.Fail(self);
        return;
    }

    py::object ownCard = py::none();
    if (card.is_none()) {
        if (!autoEncl)
            ownCard = R->taskXSheet(py::arg("runPhaseFreqMS_") =
                                        Is(prf, "isEnclosingPyThread") ? py::object(py::int_(0)) : py::object(py::none()));
    } else {
        ownCard = card.attr("_Clone")(py::arg("bPrint_") = true);
    }
    if (!ownCard.is_none() && !Is(b.badge, "isDrivingXTask")) {
        py::object a = prf.attr("args"), k = prf.attr("kwargs");
        ownCard.attr("_SetStartArgs")(*py::tuple(a.is_none() ? py::list() : a), **(k.is_none() ? py::dict() : py::dict(k)));
    }

    self.attr("_utConn") = conn;
    self.attr("_dHThrd") = host;
    self.attr("_tskBadge") = b.badge;
    self.attr("_tskError") = b.err;
    self.attr("_tskState") = tst;
    SetSlot(self, kMa, R->mutexCls());
    SetSlot(self, kXc, ownCard);
    SetSlot(self, kTp, prf);
    SetSlot(self, kBA, py::bool_(built));
    SetSlot(self, kUtr, b.utr);

    if (!b.utr.is_none()) {
        py::object guide = R->apiGuide(py::arg("fwthrd_") = self, py::arg("xtXM_") = ExcludedApiMask(b.utr.attr("_utAgent")));
        if (guide.attr("apiMask").is_none()) {
            guide.attr("CleanUp")();
            b.Fail(self);
            return;
        }
        SetSlot(self, kAg, guide);
        py::dict xtors;
        py::object handler = self.attr("_HandleXcp");
        for (py::handle tag : R->apiFuncTag) {
            if (!Is(tag, "isXTaskExecutionAPI") || !Truth(guide.attr("_IsProvidingApiFunction")(tag))) continue;
            xtors[tag] = R->xtor.get()(py::arg("apiGuide_") = guide, py::arg("fid_") = tag, py::arg("xcpHdlr_") = handler);
        }
        SetSlot(self, kXtors, R->xtorTable.get()(xtors));
        if (Slot(self, kXtors).is_none()) {
            b.Fail(self);
            return;
        }
    }
    if (!conn.is_none() && !Truth(conn.attr("_UpdateUTD")(self))) {
        self.attr("CleanUp")();
        return;
    }
    R->pcFaultHandler.attr("_SetUpPcEH")(self, b.md);
    if (self.attr("_isForeignErrorListener").is_none()) {
        self.attr("CleanUp")();
        return;
    }
    if (autoEncl) {
        RequestState(self, "eRunning");
        self.attr("_SetTaskXPhase")(R->xphase.attr("eDummyRunningAutoEnclThread"));
    } else if (autoStart) {
        SyncStart(self);
    }
}

void CleanUpThread(py::handle self) {
    if (Invalid(self)) return;
    py::object conn = self.attr("_utConn");
    R->absCoreTask.attr("_CleanUp")(self);
    if (!conn.is_none()) {
        conn.attr("_DisconnectUTask")();
        conn.attr("CleanUp")();
    }
    py::object xtors = Slot(self, kXtors);
    if (!xtors.is_none()) {
        xtors.attr("CleanUp")();
        SetSlot(self, kXtors, py::none());
    }
    for (const char* s : {kAg, kXc, kUtr}) {
        py::object o = Slot(self, s);
        if (!o.is_none()) o.attr("CleanUp")();
    }
    py::object prf = Slot(self, kTp);
    if (Truth(Slot(self, kBA)) && !prf.is_none()) {
        py::object tgt = prf.attr("threadTarget");
        if (!tgt.is_none()) tgt.attr("CleanUp")();
        prf.attr("CleanUp")();
    }
    for (const char* s : {kS, kAg, kBA, kTp, kXc, kUtr}) SetSlot(self, s, py::none());
    py::object ma = Slot(self, kMa);
    if (!ma.is_none()) {
        ma.attr("CleanUp")();
        SetSlot(self, kMa, py::none());
    }
    py::object md = Slot(self, kMd);
    SetSlot(self, kMd, py::none());
    if (!md.is_none()) md.attr("CleanUp")();
}

// ================================================================ nested classes

void DefineUTRefs(py::module_& m) {
    ClassBuilder b(m, "_UTRefs", py::make_tuple(R->absSlotsObject));
    R->utRefs = b.handle();
    b.Slots({"__a"});
    b.Method("__init__", [](py::handle self, py::object utConn_) {
        R->absSlotsObject.attr("__init__")(self);
        self.attr("_UTRefs__a") = utConn_.attr("_utAgent");
    }, py::arg("self"), py::arg("utConn_"));
    b.Property("_utAgent", [](py::handle self) { return Slot(self, "_UTRefs__a"); });
    b.Method("_ToString", [](py::handle) { return R->strEmpty; });
    b.Method("_CleanUp", [](py::handle self) { self.attr("_UTRefs__a") = py::none(); });
    b.Build();
    py::delattr(m, "_UTRefs");
}

void DefineExecutorTable(py::module_& m) {
    ClassBuilder b(m, "_XTaskExecutorTable", py::make_tuple(R->absSlotsObject));
    R->xtorTable = b.handle();
    b.Slots({"__dx"});
    b.Method("__init__", [](py::handle self, py::object dictExecutors_) {
        self.attr("_XTaskExecutorTable__dx") = dictExecutors_;
        R->absSlotsObject.attr("__init__")(self);
    }, py::arg("self"), py::arg("dictExecutors_"));
    b.Method("_GetApiExecutor", [](py::handle self, py::object fid_) -> py::object {
        py::object dx = Slot(self, "_XTaskExecutorTable__dx");
        if (dx.is_none() || !IsInstance(fid_, R->apiFuncTag)) return py::none();
        py::dict d = dx;
        if (!d.contains(fid_)) return py::none();
        return d[fid_];
    }, py::arg("self"), py::arg("fid_"));
    b.Method("_CleanUp", [](py::handle self) {
        py::object dx = Slot(self, "_XTaskExecutorTable__dx");
        if (dx.is_none()) return;
        for (auto item : py::dict(dx)) py::reinterpret_borrow<py::object>(item.second).attr("CleanUp")();
        dx.attr("clear")();
        self.attr("_XTaskExecutorTable__dx") = py::none();
    });
    b.Build();
    py::delattr(m, "_XTaskExecutorTable");
}

// ================================================================ _XTaskApiExecutor

constexpr const char* kXAg = "_XTaskApiExecutor__ag";
constexpr const char* kXBTD = "_XTaskApiExecutor__bTD";
constexpr const char* kXAf = "_XTaskApiExecutor__af";
constexpr const char* kXFid = "_XTaskApiExecutor__fid";
constexpr const char* kXHt = "_XTaskApiExecutor__ht";
constexpr const char* kXXph = "_XTaskApiExecutor__xph";
constexpr const char* kXXh = "_XTaskApiExecutor__xh";

bool XtorInvalid(py::handle self) { return Slot(self, kXAg).is_none() || Slot(self, kXFid).is_none(); }

// Binds the API function the tag selects; reports its own refusals.
bool BindApiFunction(py::handle self) {
    if (XtorInvalid(self)) return false;
    py::object fid = Slot(self, kXFid);
    py::object tag = R->apiFuncTag;
    const char* prop = nullptr;
    if (zeqkit::Eq(fid, tag.attr("eXFTRunXTask"))) prop = "runXTask";
    else if (zeqkit::Eq(fid, tag.attr("eXFTSetUpXTask"))) prop = "setUpXTask";
    else if (zeqkit::Eq(fid, tag.attr("eXFTTearDownXTask"))) prop = "tearDownXTask";
    if (!prop) {
        Report(true, "VFE_00243");
        return false;
    }
    py::object fn = Slot(self, kXAg).attr(prop);
    if (fn.is_none()) {
        Report(true, "VFE_00244");
        return false;
    }
    SetSlot(self, kXAf, fn);
    return true;
}

void DefineExecutor(py::module_& m) {
    ClassBuilder b(m, "_XTaskApiExecutor", py::make_tuple(R->absSlotsObject));
    R->xtor = b.handle();
    b.Slots({"__ag", "__bTD", "__af", "__fid", "__ht", "__xph", "__xh"});
    b.Method("__init__", [](py::handle self, py::object apiGuide_, py::object fid_, py::object xcpHdlr_) {
        R->absSlotsObject.attr("__init__")(self);
        SetSlot(self, kXAf, py::none());
        SetSlot(self, kXAg, apiGuide_);
        SetSlot(self, kXHt, py::none());
        SetSlot(self, kXXh, xcpHdlr_);
        SetSlot(self, kXBTD, py::bool_(false));
        SetSlot(self, kXFid, fid_);
        SetSlot(self, kXXph, py::none());
        const char* code = nullptr;
        py::object phase = py::none();
        if (!IsInstance(fid_, R->apiFuncTag)) code = "VFE_00236";
        else if (xcpHdlr_.is_none()) code = "VFE_00237";
        else if (!IsInstance(apiGuide_, R->apiGuide)) code = "VFE_00238";
        else if (!IsInstance(apiGuide_.attr("_coreThread"), R->cls.get())) code = "VFE_00239";
        else if (!Is(fid_, "isXTaskExecutionAPI")) code = "VFE_00240";
        if (code) {
            Report(true, code);
            self.attr("CleanUp")();
            return;
        }
        if (!BindApiFunction(self)) {
            self.attr("CleanUp")();
            return;
        }
        phase = fid_.attr("MapToTaskExecutionPhaseID");
        if (phase.is_none() || Is(phase, "_isNA")) {
            Report(true, "VFE_00241");
            self.attr("CleanUp")();
            return;
        }
        SetSlot(self, kXHt, apiGuide_.attr("_coreThread"));
        SetSlot(self, kXXph, phase);
    }, py::arg("self"), py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (XtorInvalid(self)) return py::none();
        py::object ht = Slot(self, kXHt);
        return Text("eMisc_Shared_FmtStr_002")
            .attr("format")(py::str("_XTaskApiExecutor"), ht.is_none() ? py::object(py::none()) : ht.attr("dtaskName"),
                            Slot(self, kXFid).attr("functionName"));
    });
    b.Method("_CleanUp", [](py::handle self) {
        for (const char* s : {kXAg, kXBTD, kXAf, kXFid, kXHt, kXXph, kXXh}) SetSlot(self, s, py::none());
    });
    b.Method("_XTaskApiExecutor__HandleXcp", [](py::handle self, py::object xcp_) {
        return Slot(self, kXXh)(xcp_);
    }, py::arg("self"), py::arg("xcp_"));
    b.Build();
}

// ================================================================ native getters
//
// The getters that the XTask execution and message sending read per cycle
// or per message: one slot read each, no lookup by name.

struct Native {
    zeqkit::Slot md, ag, xc;
    PyObject* sCeaseState = nullptr;  // "ceaseTLBState"
    PyObject* sIsNone = nullptr;      // "_isNone"
    PyObject* sXcmdReturn = nullptr;  // "_xcmdReturn"
    PyObject* sIsAbort = nullptr;     // "isAbort"
};
Native* N = nullptr;

PyObject* GetSlotOrNone(const zeqkit::Slot& sl, PyObject* self) {
    PyObject* v = sl.Get(self);
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(Py_None);
}

PyObject* NIsInvalid(PyObject* self, void*) { return zeqkit::Bool(N->md.IsNone(self)); }
PyObject* NTdMtx(PyObject* self, void*) { return GetSlotOrNone(N->md, self); }
PyObject* NXCard(PyObject* self, void*) { return GetSlotOrNone(N->xc, self); }

// Truth of obj.attr; -1 on error.
int AttrTruth(PyObject* obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj, name);
    if (!v) return -1;
    const int r = PyObject_IsTrue(v);
    Py_DECREF(v);
    return r;
}

PyObject* NHpKA(PyObject* self, void*) {
    zeqkit::Ref ag(GetSlotOrNone(N->ag, self));
    if (!ag) return nullptr;
    if (ag.get() == Py_None) Py_RETURN_FALSE;
    zeqkit::Ref x(PyObject_GetAttr(ag.get(), N->sXcmdReturn));
    if (!x) return nullptr;
    if (x.get() == Py_None) Py_RETURN_FALSE;
    const int r = AttrTruth(x.get(), N->sIsAbort);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

PyObject* NIsInLcCeaseMode(PyObject* self, void*) {
    if (N->md.IsNone(self)) Py_RETURN_FALSE;
    zeqkit::Ref st(PyObject_GetAttr(self, N->sCeaseState));
    if (!st) return nullptr;
    const int r = AttrTruth(st.get(), N->sIsNone);
    return r < 0 ? nullptr : zeqkit::Bool(r == 0);
}

PyGetSetDef kNativeGetSets[] = {
    {"_isInvalid", NIsInvalid, nullptr, "True while the data mutex is None.", nullptr},
    {"_tdMtx", NTdMtx, nullptr, "The data mutex.", nullptr},
    {"_xcard", NXCard, nullptr, "The thread's own timing card.", nullptr},
    {"_hpKA", NHpKA, nullptr, "Whether the XTask's last returned command asks for abort.", nullptr},
    {"_isInLcCeaseMode", NIsInLcCeaseMode, nullptr, "Whether the thread is in lifecycle cease mode.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void InstallNativeGetters(py::handle cls) {
    N = new Native();
    N->md.Bind(cls.ptr(), kMd);
    N->ag.Bind(cls.ptr(), kAg);
    N->xc.Bind(cls.ptr(), kXc);
    N->sCeaseState = zeqkit::Intern("ceaseTLBState");
    N->sIsNone = zeqkit::Intern("_isNone");
    N->sXcmdReturn = zeqkit::Intern("_xcmdReturn");
    N->sIsAbort = zeqkit::Intern("isAbort");
    zeqkit::AddGetSets(cls.ptr(), kNativeGetSets);
}

// ================================================================ _CoreThread

void DefineCoreThread(py::module_& m) {
    ClassBuilder b(m, "_CoreThread", py::make_tuple(R->absCoreTask));
    R->cls = b.handle();
    b.Attr("_UTRefs", R->utRefs.get());
    b.Attr("_XTaskExecutorTable", R->xtorTable.get());
    R->utRefs.get().attr("__qualname__") = "_CoreThread._UTRefs";
    R->xtorTable.get().attr("__qualname__") = "_CoreThread._XTaskExecutorTable";
    b.Slots({"__md", "__ma", "__tp", "__s", "__xc", "__ag", "__bA", "__utr", "__xtors"});
    b.Attr("__FwDispRbl", py::none());

    auto overriding = [&b](const char* name, py::cpp_function fn) { b.Attr(name, R->override_(zeqkit::AsMethod(fn))); };
    auto overridingProperty = [&b](const char* name, py::cpp_function fn) {
        b.Attr(name, R->override_(zeqkit::StdAttr("builtins", "property")(fn)));
    };

    b.Method("__init__", &Construct, py::arg("self"), py::arg("fwthrdPrf_") = py::none(),
             py::arg("utaskConn_") = py::none(), py::arg("taskName_") = py::none(), py::arg("enclHThrd_") = py::none(),
             py::arg("bAEnclHThrd_") = py::none(), py::arg("bASEnclHThrd_") = py::none(),
             py::arg("thrdTgtCIF_") = py::none(), py::arg("bCoreMain_") = false, py::arg("args_") = py::none(),
             py::arg("kwargs_") = py::none(), py::arg("tpAttrs_") = py::none(), py::arg("txCard_") = py::none());

    overridingProperty("_isAutoStartEnclHThrdEnabled", py::cpp_function([](py::handle self) {
        py::object tp = Slot(self, kTp);
        return !tp.is_none() && Truth(tp.attr("isAutoStartEnclHThrdEnabled"));
    }, py::name("_isAutoStartEnclHThrdEnabled")));
    overridingProperty("_dxUnit", py::cpp_function([](py::handle self) -> py::object {
        py::object utr = Slot(self, kUtr);
        if (utr.is_none()) return py::none();
        py::object agent = utr.attr("_utAgent");
        return agent.is_none() ? py::object(py::none()) : agent.attr("_xUnit");
    }, py::name("_dxUnit")));
    overridingProperty("_daprofile", py::cpp_function([](py::handle self) -> py::object {
        return Invalid(self) ? py::object(py::none()) : Slot(self, kTp);
    }, py::name("_daprofile")));
    overridingProperty("_logPrefixCtr", py::cpp_function([](py::handle self) {
        return LogPrefix(self) + Text("eMisc_LogPrefix_ExecCounter").attr("format")(self.attr("xrNumber"));
    }, py::name("_logPrefixCtr")));

    overriding("_PropagateLifeProxy", py::cpp_function(&PropagateLifeProxy, py::name("_PropagateLifeProxy"),
                                                       py::arg("self"), py::arg("lifeProxy_") = py::none()));
    overriding("_GetLcCompID", py::cpp_function(&GetLcCompID, py::name("_GetLcCompID")));
    overriding("_StartTask", py::cpp_function(&StartTask, py::name("_StartTask"), py::arg("self"),
                                              py::arg("semStart_") = py::none(), py::arg("tskOpPCheck_") = py::none(),
                                              py::arg("curTask_") = py::none()));
    overriding("_StopTask", py::cpp_function(&StopTask, py::name("_StopTask"), py::arg("self"),
                                             py::arg("bCancel_") = false, py::arg("semStop_") = py::none(),
                                             py::arg("tskOpPCheck_") = py::none(), py::arg("curTask_") = py::none()));
    overriding("_JoinTask", py::cpp_function(&JoinTask, py::name("_JoinTask"), py::arg("self"),
                                             py::arg("timeout_") = py::none(), py::arg("tskOpPCheck_") = py::none(),
                                             py::arg("curTask_") = py::none()));
    overriding("_ProcErrorHandlerCallback",
               py::cpp_function(&ProcErrorHandlerCallback, py::name("_ProcErrorHandlerCallback"), py::arg("self"),
                                py::arg("cbID_"), py::arg("curFE_") = py::none(), py::arg("lstFFE_") = py::none()));
    overriding("_PcIsMonitoringLcModeChange",
               py::cpp_function(&PcIsMonitoringLcModeChange, py::name("_PcIsMonitoringLcModeChange")));
    overriding("_PcClientName", py::cpp_function([](py::handle self) { return self.attr("dtaskName"); },
                                                 py::name("_PcClientName")));
    overriding("_PcSelfCheck", py::cpp_function(&PcSelfCheck, py::name("_PcSelfCheck")));
    overriding("_HMPKME", py::cpp_function(&HMPKME, py::name("_HMPKME"), py::arg("self"), py::arg("nm_")));
    b.Static("_CreateThread", [](py::object fwthrdPrf_, py::object utaskConn_, py::object taskName_,
                                 py::object enclHThrd_, py::object bAEnclHThrd_, py::object bASEnclHThrd_,
                                 py::object thrdTgtCIF_, py::object args_, py::object kwargs_,
                                 py::object tpAttrs_) -> py::object {
        py::object t = R->cls.get()(py::arg("fwthrdPrf_") = fwthrdPrf_, py::arg("utaskConn_") = utaskConn_,
                                    py::arg("taskName_") = taskName_, py::arg("enclHThrd_") = enclHThrd_,
                                    py::arg("bAEnclHThrd_") = bAEnclHThrd_, py::arg("bASEnclHThrd_") = bASEnclHThrd_,
                                    py::arg("thrdTgtCIF_") = thrdTgtCIF_, py::arg("args_") = args_,
                                    py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
        if (t.attr("taskEmblem").is_none()) {
            t.attr("CleanUp")();
            return py::none();
        }
        return t;
    }, py::arg("fwthrdPrf_") = py::none(), py::arg("utaskConn_") = py::none(), py::arg("taskName_") = py::none(),
       py::arg("enclHThrd_") = py::none(), py::arg("bAEnclHThrd_") = py::none(), py::arg("bASEnclHThrd_") = py::none(),
       py::arg("thrdTgtCIF_") = py::none(), py::arg("args_") = py::none(), py::arg("kwargs_") = py::none(),
       py::arg("tpAttrs_") = py::none());

    overriding("_CleanUp", py::cpp_function(&CleanUpThread, py::name("_CleanUp")));
    b.Method("_OnTENotification", &OnTENotification, py::arg("self"), py::arg("errLog_"));
    b.Method("_CreateCeaseTLB", &CreateCeaseTLB, py::arg("self"), py::arg("bEnding_") = false);
    b.Method("_SendMessage", &SendMessage, py::arg("self"), py::arg("msg_"));

    b.Property("__isCeaseCapable", [](py::handle self) { return IsCeaseCapable(self); });
    b.Property("__isInLcCeaseMode", [](py::handle self) { return IsInCeaseMode(self); });
    b.Property("__logPrefix", [](py::handle self) { return LogPrefix(self); });
    b.Property("__startStopSem", [](py::handle self) { return StartStopSem(self); });
    b.Property("__dthreadProfile", [](py::handle self) { return Slot(self, kTp); });
    b.Property("__lcCeaseState", [](py::handle self) { return LcCeaseState(self); });

    b.Method("__UpdateCeaseTLB", &UpdateCeaseTLB, py::arg("self"), py::arg("bEnding_"));
    b.Method("__SyncStart", [](py::handle self) { SyncStart(self); });
    b.Method("__GetProcessingFeasibility", &GetProcessingFeasibility, py::arg("self"), py::arg("errLog_") = py::none());
    b.Method("__CleanUpOnCtorFailure", &CleanUpOnCtorFailure, py::arg("self"), py::arg("tskError_") = py::none(),
             py::arg("terrCIF_") = py::none(), py::arg("tskBadge_") = py::none(), py::arg("utr_") = py::none(),
             py::arg("fwthrdPrf_") = py::none(), py::arg("ma_") = py::none(), py::arg("md_") = py::none());
    b.Method("__RunThrdTgt", [](py::handle self) { RunThreadBody(self); });
    py::object cls = b.Build();
    InstallNativeGetters(cls);
}

}  // namespace

PYBIND11_MODULE(corethread, m, py::mod_gil_not_used()) {
    m.doc() = "Framework thread: runs one XTask or a plain callable target on a Python thread.";
    R = new Refs();
    using zeqkit::ImportFrom;
    auto from = [&m](const char* mod, const char* name) { return ImportFrom(m, mod, name); };
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    R->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = R->vlogport;
    R->logport = py::module_::import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = R->logport;
    R->svcsshare = py::module_::import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = R->svcsshare;
    R->override_ = from("_rfw.fwssys.fwcore.types.commontypes", "override");
    R->execCmd = from("_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    R->strEmpty = from("_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    R->absSlotsObject = from("_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    R->absFwProfile = from("_rfw.fwssys.fwcore.types.commontypes2", "_AbsFwProfile");
    R->codes = from("_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    R->text.Load();
    m.attr("_ECoreTextID") = R->text.Ids();
    m.attr("_CoreTDbEngine") = R->text.Engine();
    R->lockApi = zeqkit::ImportLockResApi();
    if (!R->lockApi) throw py::error_already_set();
    R->taskTools = from(tt, "_TaskTools");
    R->taskType = from(tt, "_ETaskType");
    R->xphase = from(tt, "_ETaskXPhaseID");
    R->bookmark = from(tt, "_EFwApiBookmarkID");
    R->scrID = from(tt, "_ETaskSelfCheckResultID");
    R->apiFuncTag = from(tt, "_EUTaskApiFuncTag");
    R->apiGuide = from(tt, "_UTaskApiGuide");
    R->feasibility = from(tt, "_EProcessingFeasibilityID");
    R->taskStatus = from("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    R->eState = R->taskStatus.attr("_EState");
    R->taskEmblem = from("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem");
    R->coreTaskError = from("_rfw.fwssys.fwcore.ipc.tsk.coretaskerror", "_CoreTaskError");
    R->taskErrorExt = from("_rfw.fwssys.fwcore.ipc.tsk.coretaskerror", "_TaskErrorExtended");
    R->taskXSheet = from("_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    R->coreCallable = from("_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    R->lcCompID = from("_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    R->lcOpMode = from("_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    R->ceaseState = from("_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_ELcCeaseTLBState");
    R->pcFaultHandler = from("_rfw.fwssys.fwerrh.pcfaulthandler", "_PcFaultHandler");
    R->fhCBID = from("_rfw.fwssys.fwerrh.pcfaulthandler", "_EPcFaultHandlerCBID");
    R->lifeProxyClient = from("_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    R->errImpact = from("_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    R->mutexCls = from("_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    R->binSemCls = from("_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    R->lockResGuard = from("_rfw.fwssys.fwcore.ipc.ipcp.lockresg", "_LockResGuard");
    R->timeoutCls = from("_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    R->timeAlertCls = from("_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    R->zeqXcpRoot = from("_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");
    R->iTaskException = from("zeqkitrte.api", "ITaskException");
    R->absCoreTask = from("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    R->threadProfile = from("_rfw.fwssys.fwcore.ipc.tsk.corethreadprf", "_CoreThreadProfile");
    R->preCheck = from("_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_ATaskActPreCheck");
    R->taskActID = from("_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_EATaskActID");
    R->threadingThread = zeqkit::StdAttr("threading", "Thread");
    DefineUTRefs(m);
    DefineExecutorTable(m);
    DefineCoreThread(m);
    DefineExecutor(m);
}
