// Start, stop, join and the host-thread body shared by the framework thread
// and the framework task (see taskops.hpp).
#include "taskops.hpp"

#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/cfunction.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/interrupt.hpp>
#include <zeqkit/threadalive.hpp>

#include <optional>
#include <string_view>

namespace taskops {

using zeqkit::Truth;

py::object Slot(py::handle self, const char* name) {
    PyObject* n = zeqkit::NameRef(name);
    if (!n) throw py::error_already_set();
    return zeqkit::LookUp(self, py::reinterpret_steal<py::object>(n));
}
void SetSlot(py::handle self, const char* name, py::handle v) { self.attr(name) = v; }
bool Is(py::handle obj, const char* attr) { return Truth(obj.attr(attr)); }
bool IsInstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}


bool HostAlive(py::handle host) {
    try {
        return Truth(host.attr("is_alive")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // a failing liveness check counts as ended
    }
}

bool Hold::Take(const TaskOps& ops, py::handle mtx) {
    if (mtx.is_none()) return true;
    switch (m_h.Take(ops.lockApi, mtx.ptr())) {
        case zeqkit::Under::kRan: return true;
        case zeqkit::Under::kUnheld: return false;
        case zeqkit::Under::kError: break;
    }
    throw py::error_already_set();
}

namespace {

// The calling task's API bookmark, set for an operation and restored on
// every way out. Only for an XTask-driving task acted on by a given task.
class Bookmark {
public:
    Bookmark(const TaskOps& ops, py::handle self, py::object curTask, const char* member, bool underMd)
        : m_ops(ops), m_self(self) {
        if (curTask.is_none()) return;
        // A task being cleaned up (it has ended) has no emblem any more.
        py::object emblem = self.attr("taskEmblem");
        if (emblem.is_none() || !Is(emblem, "isDrivingXTask")) return;
        m_saved = curTask.attr("fwApiBookmarkID");
        if (m_saved.is_none()) return;
        m_cur = std::move(curTask);
        m_md = underMd;
        Set(ops.bookmark.attr(member));
    }
    ~Bookmark() {
        if (m_cur) zeqkit::RunAside("task bookmark restore", [this] { Set(m_saved); });
    }
    Bookmark(const Bookmark&) = delete;
    Bookmark& operator=(const Bookmark&) = delete;

private:
    void Set(py::handle v) {
        if (m_md) {
            Hold h;
            if (h.Take(m_ops, Slot(m_self, m_ops.k.md))) m_cur.attr("_SetFwApiBookmark")(v);
        } else {
            m_cur.attr("_SetFwApiBookmark")(v);
        }
    }
    const TaskOps& m_ops;
    py::handle m_self;
    py::object m_cur, m_saved;
    bool m_md = false;
};

// The pre-check of a task operation: the caller's, updated, or one made here
// and cleaned up when the scope ends.
class PreCheck {
public:
    PreCheck(const TaskOps& ops, py::handle self, py::object given, const char* op) {
        py::object opID = ops.taskActID.attr(op);
        if (given.is_none()) {
            py::object state = self.attr("_tskState"), host = self.attr("_dHThrd");
            if (state.is_none() || host.is_none()) {
                // Only an ended task is cleaned up by another thread (the
                // monitor's aging), at any point of this operation: it is
                // answered as for a task that has ended.
                m_ended = std::string_view(op) != "eStart";
                m_gone = true;
                return;
            }
            m_pc = ops.preCheck(opID, state, host, self.attr("isEnclosingPyThread"), py::arg("bReportErr_") = true);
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
        if (m_gone) {
            result = m_ended;
            return true;
        }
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
    bool m_own = false, m_gone = false, m_ended = false;
};

void SetOperational(py::handle self, py::handle compID, bool flag) {
    self.attr("_PcSetLcOperationalState")(compID, flag, self);
}

}  // namespace

TaskOps::TaskOps(py::module_& m, const TaskKind& kind) : k(kind) {
    using zeqkit::ImportFrom;
    auto from = [&m](const char* mod, const char* name) { return ImportFrom(m, mod, name); };
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    logport = py::module_::import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = logport;
    svcsshare = py::module_::import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = svcsshare;
    codes = from("_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    text.Load();
    m.attr("_ECoreTextID") = text.Ids();
    m.attr("_CoreTDbEngine") = text.Engine();
    lockApi = zeqkit::ImportLockResApi();
    if (!lockApi) throw py::error_already_set();
    taskTools = from(tt, "_TaskTools");
    xphase = from(tt, "_ETaskXPhaseID");
    bookmark = from(tt, "_EFwApiBookmarkID");
    eState = from("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus").attr("_EState");
    taskXSheet = from("_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    binSemCls = from("_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    lockResGuard = from("_rfw.fwssys.fwcore.ipc.ipcp.lockresg", "_LockResGuard");
    timeoutCls = from("_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    timeAlertCls = from("_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    zeqXcpRoot = from("_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");
    iTaskException = from("zeqkitrte.api", "ITaskException");
    preCheck = from("_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_ATaskActPreCheck");
    absFwProfile = from("_rfw.fwssys.fwcore.types.commontypes2", "_AbsFwProfile");
    threadingThread = zeqkit::StdAttr("threading", "Thread");
    coreCallable = from("_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    coreTaskError = from("_rfw.fwssys.fwcore.ipc.tsk.coretaskerror", "_CoreTaskError");
    taskErrorExt = from("_rfw.fwssys.fwcore.ipc.tsk.coretaskerror", "_TaskErrorExtended");
    taskActID = from("_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_EATaskActID");
}

void TaskOps::RequestState(py::handle self, const char* member) const {
    self.attr("_CheckSetTaskStatus")(St(member));
}

py::object TaskOps::LogPrefix(py::handle self) const {
    return Text(k.logPrefixText) + Text("eMisc_Shared_FmtStr_010").attr("format")(self.attr("dtaskName"));
}

// ================================================================ runtime ids

// Records the runtime ids of the host thread in the emblem when missing,
// under the data mutex.
void TaskOps::RecordRuntimeIDs(py::handle self) const {
    Hold h;
    if (!h.Take(*this, Slot(self, k.md))) return;
    py::object emblem = self.attr("taskEmblem");
    if (emblem.is_none()) return;
    py::object uid = emblem.attr("threadUID");
    py::object nid = emblem.attr("threadNID");
    const bool native = Truth(taskTools.attr("IsNativeThreadIdSupported")());
    if (!uid.is_none() && !(nid.is_none() && native)) return;
    py::object host = self.attr("dHThrd");
    if (host.is_none()) return;
    if (uid.is_none()) uid = taskTools.attr("GetPyThreadUID")(host);
    if (nid.is_none() && native) nid = host.attr("native_id");
    PyObject* a[] = {emblem.ptr(), uid.ptr(), nid.ptr()};
    PyObject* r = PyObject_VectorcallMethod(ZEQ_NAME("_UpdateRuntimeIDs").ptr(), a, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            ZEQ_KWNAMES("threadUID_", "threadNID_"));
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// ================================================================ end of a run

// Final state of a run that ended without deciding one itself. A stop or
// cancel request may arrive between the queries and the request, and the
// state machine then refuses the state chosen for the earlier state: the
// choice is made again for the state in effect (a request changes the state
// at most once more, so a few rounds always end terminated).
void TaskOps::SetFinalState(py::handle self) const {
    for (int round = 0; round < 4; ++round) {
        if (Invalid(self) || Is(self, "isTerminated")) return;
        // A failure of the task recorded while its error processing was off
        // (the coordinated shut-down) ends it as failed too.
        const bool aborting = Is(self, "isAborting");
        int own = 0;
        if (!aborting) {
            const zeqkit::capi::LifeProxyClientApi* api = zeqkit::capi::LateLifeProxyClientApi(clientApi);
            if (!api || (own = api->HasOwnFailure(self.ptr(), nullptr, nullptr)) < 0) throw py::error_already_set();
        }
        if (own || aborting) RequestState(self, "eFailed");
        else if (Is(self, "isCanceling")) RequestState(self, "eCanceled");
        else RequestState(self, "eDone");
    }
}

// An exception escaped the run: one fatal report, and the run ends as failed
// unless it has already ended.
void TaskOps::EndRunOnException(py::handle self, py::error_already_set& e) const {
    py::object xcp = e.value();
    try {
        py::object tb = py::module_::import("traceback").attr("format_exception")(xcp);
        py::object txt = py::str("").attr("join")(tb);
        logport.attr("_LogSysExceptionEC")(codes.attr("FE_00021"), py::str(py::type::handle_of(xcp).attr("__name__")),
                                           xcp, txt);
    } catch (py::error_already_set& e2) {
        e2.discard_as_unraisable("task exception report");
    }
    if (!Invalid(self) && !Is(self, "isTerminated")) RequestState(self, "eFailed");
}

void TaskOps::ReleaseLockResources(py::handle taskID) const {
    py::object guard = lockResGuard.attr("_GetInstance")();
    if (!guard.is_none()) guard.attr("ReleaseAcquiredLockResources")(taskID);
}

// ================================================================ construction

bool TaskOps::BuildFrame(py::handle prf, py::handle taskID, const char* prefix, py::handle bodyTarget,
                         Frame& f) const {
    f.name = Text(prefix) + py::str(taskID);
    if (!Truth(absFwProfile.attr("_IsAutoGeneratedTaskNameEnabled")()) && !prf.attr("dtaskName").is_none())
        f.name = prf.attr("dtaskName");
    prf.attr("Freeze")(taskID, f.name);
    if (!Is(prf, "isFrozen")) return false;
    if (Is(prf, "isEnclosingPyThread")) {
        f.host = prf.attr("enclosedPyThread");
        if (Truth(taskTools.attr("IsNativeThreadIdSupported")())) f.nid = f.host.attr("native_id");
    } else {
        f.host = threadingThread(py::arg("group") = py::none(), py::arg("target") = bodyTarget, py::arg("name") = f.name,
                                 py::arg("args") = py::tuple(), py::arg("kwargs") = py::dict(),
                                 py::arg("daemon") = py::none());
    }
    return true;
}

bool TaskOps::MakeTaskError(py::handle md, py::handle badge, py::handle notifier, py::object& cb,
                            py::object& err) const {
    if (!notifier.is_none()) {
        cb = coreCallable(notifier);
        if (!Is(cb, "isValid")) return false;
    }
    py::object errCls = Is(badge, "hasForeignErrorListnerTaskRight") ? taskErrorExt : coreTaskError;
    err = errCls(md, badge, py::arg("teCBIF_") = cb);
    return !err.attr("taskEmblem").is_none();
}

// ================================================================ refused construction

void TaskOps::CleanUpOnCtorFailure(py::handle self, std::initializer_list<py::handle> made,
                                   std::initializer_list<const char*> slots, const py::object& absCoreTask) const {
    for (py::handle o : made)
        if (!o.is_none()) py::reinterpret_borrow<py::object>(o).attr("CleanUp")();
    for (const char* s : slots) SetSlot(self, s, py::none());
    absCoreTask.attr("_CleanUp")(self);
    self.attr("CleanUp")();
}

// ================================================================ start

py::object TaskOps::StartStopSem(py::handle self) const {
    if (Invalid(self)) return py::none();
    Hold h;
    if (!h.Take(*this, self.attr("_tstMtx"))) return py::none();
    return Slot(self, k.s);
}

bool TaskOps::StartTask(py::handle self, py::object semStart_, py::object tskOpPCheck_, py::object curTask_) const {
    if (self.attr("dHThrd").is_none()) return false;
    if (!Truth(self.attr("_PcIsLcOperable")())) return false;
    const bool encl = Is(self, "isEnclosingPyThread");
    {
        Hold ma;
        if (!ma.Take(*this, Slot(self, k.ma))) return false;
        if (encl) {
            if (!semStart_.is_none()) {
                Report(true, k.codeEnclSem);
                return false;
            }
        } else if (!IsInstance(semStart_, binSemCls)) {
            Report(true, k.codeOwnSem);
            return false;
        }
        PreCheck pc(*this, self, tskOpPCheck_, "eStart");
        bool res = false;
        if (pc.Ends(res)) {
            if (res && !semStart_.is_none()) semStart_.attr("Give")();
            return res;
        }
        pc.Release();
        if (!encl) {
            Hold ts;
            if (!ts.Take(*this, self.attr("_tstMtx"))) return false;
            SetSlot(self, k.s, semStart_);
            RequestState(self, "ePendingRun");
        }
    }
    py::object compID = self.attr("_GetLcCompID")();
    const bool mainX = Is(compID, "isMainXtask");
    if (encl) {
        if (mainX && !Truth(self.attr("_PcIsMainXTaskStarted")())) SetOperational(self, compID, true);
        {
            // The task runs here, on the caller's thread: a Ctrl-C that its
            // run met ends it as booked there, then the framework's stop is
            // requested and the interrupt reaches the caller.
            zeqkit::Ref stale(zeqkit::TakeInterrupt());
            {
                Bookmark bm(*this, self, curTask_, "eXTaskApiBeginActionStart", false);
                k.syncStart(self);
            }
            if (PyObject* kbi = zeqkit::TakeInterrupt()) {
                zeqkit::RequestStopOnInterrupt();
                PyErr_SetRaisedException(kbi);
                throw py::error_already_set();
            }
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
        Bookmark bm(*this, self, curTask_, "eXTaskApiBeginActionStart", false);
        self.attr("_SetTaskXPhase")(xphase.attr("eFwHandling"));
        try {
            started = Truth(taskTools.attr("_StartHThread")(self.attr("dHThrd")));
        } catch (py::error_already_set&) {
            started = false;  // reported below as a failed start
        }
    }
    if (!started) {
        // The thread never runs: take the semaphore back out of its slot,
        // end the task as failed and refuse the start.
        {
            Hold ts;
            if (ts.Take(*this, self.attr("_tstMtx"))) SetSlot(self, k.s, py::none());
        }
        RequestState(self, "eFailed");
        Report(true, k.codeStartFailed);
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

bool TaskOps::StopTask(py::handle self, py::object bCancel_, py::object tskOpPCheck_, py::object curTask_) const {
    if (self.attr("dHThrd").is_none()) return false;
    if (!StartStopSem(self).is_none()) {
        Report(true, k.codeStopInStart);
        return false;
    }
    const bool cancel = Truth(bCancel_);
    Hold ma;
    if (!ma.Take(*this, Slot(self, k.ma))) return false;
    bool res = false;
    {
        PreCheck pc(*this, self, tskOpPCheck_, cancel ? "eCancel" : "eStop");
        if (pc.Ends(res)) return res;
    }
    Bookmark bm(*this, self, curTask_, "eXTaskApiBeginActionStop", true);
    {
        // The run may have ended since the pre-check (the body sets the final
        // state without the API mutex); a late request must not turn a final
        // state back into a pending one.
        Hold ts;
        if (ts.Take(*this, self.attr("_tstMtx")) && !Is(self, "isTerminated"))
            RequestState(self, cancel ? "ePendingCancelRequest" : "ePendingStopRequest");
    }
    return true;
}

// ================================================================ join

bool TaskOps::CsdsRunning(py::handle self) const {
    py::object tlb = self.attr("_lcDynTLB");
    return !tlb.is_none() && Is(tlb, "_isCsdsRunning");
}

bool TaskOps::JoinTask(py::handle self, py::object timeout_, py::object tskOpPCheck_, py::object curTask_) const {
    if (Invalid(self)) return false;
    // Read once: the monitor's aging may clean the task up (it has ended) on
    // its own thread at any point of the join, and its slots then read None.
    const py::object host = self.attr("dHThrd");
    if (host.is_none()) return false;
    // The emblem answers this; the clean-up drops it after the host thread.
    const bool encl = Is(self, "isEnclosingPyThread");
    if (self.attr("dHThrd").is_none()) return false;
    if (!timeout_.is_none()) {
        if (!Truth(timeoutCls.attr("IsTimeout")(timeout_, py::arg("bThrowx_") = true))) return false;
        if (Is(timeout_, "isInfiniteTimeout")) timeout_ = py::none();
    }
    const bool timed = !timeout_.is_none();
    py::object desc = Text("eMisc_Shared_FmtStr_001").attr("format")(Text("eMisc_Task"), py::str(self.attr("dtaskName")));
    py::object prefix = LogPrefix(self);
    if (CsdsRunning(self)) return false;
    {
        bool answered = false, res = false;
        {
            Hold ma;
            if (!ma.Take(*this, Slot(self, k.ma))) return false;
            PreCheck pc(*this, self, tskOpPCheck_, "eJoin");
            answered = pc.Ends(res);
        }
        if (answered) {
            // A join of a task that has ended already still joins its thread.
            if (RunEnded(self)) JoinEndedHost(host, encl);
            return res;
        }
    }
    bool result = false, csds = false;
    py::object caught;
    std::optional<py::error_already_set> interrupt;
    {
        Bookmark bm(*this, self, curTask_, "eXTaskApiBeginActionJoin", false);
        try {
            if (encl) {
                py::object alert = py::none();
                if (timed) {
                    alert = timeAlertCls(timeout_.attr("toNSec"));
                    alert.attr("_CheckAlert")();
                }
                while (true) {
                    result = RunEnded(self);
                    if (result) break;
                    if (CsdsRunning(self)) {
                        csds = true;
                        break;
                    }
                    // An enclosed host thread that has ended ends the wait.
                    if (!HostAlive(host)) {
                        result = RunEnded(self);
                        break;
                    }
                    taskTools.attr("SleepMS")(10);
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
                py::object pause = taskXSheet.attr("_GetLcMonitorCyclicRunPauseTimespanMS")();
                long long step = pause.is_none() ? 100 : pause.cast<long long>();
                if (step <= 0) step = 100;
                if (limit > 0 && limit < step) step = limit;
                const double stepSec = static_cast<double>(step) / 1000.0;
                long long waited = 0;
                while (true) {
                    taskTools.attr("JoinPyThread")(host, py::arg("timeoutSEC_") = stepSec);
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
            if (e.matches(iTaskException) || e.matches(zeqXcpRoot)) {
                // ends the wait
            } else if (e.matches(PyExc_KeyboardInterrupt)) {
                // Booked, the framework's stop requested, and raised again to
                // the caller once the bookmark is restored (zeqkit/interrupt.hpp).
                interrupt.emplace(std::move(e));
                py::object msg = Text("eMisc_Shared_KeyboardInterrupt")
                                     .attr("format")(prefix, Text("eLogMsg_CoreTask_TID_002").attr("format")(desc));
                svcsshare.attr("_BookKBI")(msg);
                zeqkit::RequestStopOnInterrupt();
            } else {
                caught = e.value();
            }
        }
    }
    if (interrupt) throw std::move(*interrupt);
    if (caught) logport.attr("_LogUnhandledZeqBaseXcpEC")(codes.attr("FE_00020"), caught);
    if (!result && !csds) {
        // A join whose time-out ran out is no error (it answers False, and a
        // caller may poll): an info line. One that ended without a time-out
        // while the run is not over is: an error line. Both texted.
        if (timed) logport.attr("_LogInfo")(Text("eLogMsg_CoreTask_TID_003").attr("format")(desc));
        else logport.attr("_LogErrorEC")(codes.attr(k.codeJoinUntimed), Text("eLogMsg_CoreTask_TID_004").attr("format")(desc));
    }
    if (result) JoinEndedHost(host, encl);
    return result;
}

void TaskOps::JoinEndedHost(py::handle host, bool encl) const {
    if (encl) return;
    if (zeqkit::JoinEndedHost(host.ptr(), zeqkit::kEndedHostJoinSec) < 0) throw py::error_already_set();
}

// ================================================================ class members

void AddStartStopJoin(zeqkit::ClassBuilder& b, const TaskOps& ops, const py::object& override_) {
    const TaskOps* o = &ops;
    auto add = [&](const char* name, py::object fn) { b.Attr(name, override_(zeqkit::AsMethod(fn))); };
    add("_StartTask", zeqkit::Function("_StartTask", [o](py::handle self, py::object semStart_, py::object tskOpPCheck_,
                                           py::object curTask_) {
        return o->StartTask(self, std::move(semStart_), std::move(tskOpPCheck_), std::move(curTask_));
    }, py::arg("self"), py::arg("semStart_") = py::none(), py::arg("tskOpPCheck_") = py::none(),
       py::arg("curTask_") = py::none()));
    add("_StopTask", zeqkit::Function("_StopTask", [o](py::handle self, py::object bCancel_, py::object /*semStop_*/,
                                          py::object tskOpPCheck_, py::object curTask_) {
        return o->StopTask(self, std::move(bCancel_), std::move(tskOpPCheck_), std::move(curTask_));
    }, py::arg("self"), py::arg("bCancel_") = false, py::arg("semStop_") = py::none(),
       py::arg("tskOpPCheck_") = py::none(), py::arg("curTask_") = py::none()));
    add("_JoinTask", zeqkit::Function("_JoinTask", [o](py::handle self, py::object timeout_, py::object tskOpPCheck_,
                                          py::object curTask_) {
        return o->JoinTask(self, std::move(timeout_), std::move(tskOpPCheck_), std::move(curTask_));
    }, py::arg("self"), py::arg("timeout_") = py::none(), py::arg("tskOpPCheck_") = py::none(),
       py::arg("curTask_") = py::none()));
}

}  // namespace taskops
