// The stop and the join of the framework, the joins of tasks and child
// processes and the exit hook of the lifecycle manager (see lifemgr.cpp).
#include "lifemgr_int.hpp"

#include <zeqkit/interrupt.hpp>

namespace lifemgr {

// ============================================================ stop, join


bool StopFW() {
    if (!life->published.load() || life->joinState.load() == 2) return false;
    // A join past the final stop releases the objects: the stop is done.
    if (life->joinState.load() == 1 && MonitorDone()) return true;
    py::object proxy = Field(&Life::proxy), mon = Field(&Life::mon);
    if (!proxy || proxy.is_none() || !mon || mon.is_none()) return false;
    if (life->stopRequested.load() || (life->stopSteps.load() == 0 && Truth(mon.attr("_isCsdsEnabled"))))
        return true;
    // The coordinated shutdown is enabled between the two steps of the
    // pre-shutdown request. Its hand-over lets the main runnable keep or
    // withdraw its offer to drive the shutdown; its phase step takes the
    // lifecycle out of normal operation, which ends the runs of the tasks,
    // the main runnable's too (with a lifecycle failure recorded, at its next
    // error processing). Enabled before the phase step, the offer is taken
    // while the main runnable still runs: it sees the shutdown at the end of
    // its run and runs the gates in its cease phases. Enabled after it, the
    // main runnable may have ended already, the offer still taken, and the
    // guard and the other tasks would wait at gates that nobody opens.
    // Under the stop lock: the guard's drive, which may start as soon as the
    // shutdown is enabled, makes its shutdown request after the phase step,
    // never between (a pre-shutdown step after its shutdown step would be a
    // request out of order). Enabled meanwhile by the guard itself (its alive
    // alarm), the shutdown is the guard's: no request is added.
    // The stop counts as requested only once the request is made: one that
    // an exception (a keyboard interrupt) cut short is taken up by the next
    // call at the step it had reached, none made twice.
    {
        zeqkit::ReentrantGuard g(stopLock);
        if (!g.held()) throw py::error_already_set();
        if (life->stopRequested.load()) return true;
        int step = life->stopSteps.load();
        if (step == 0) {
            AddState("eStopPhase");
            AddKpi("eLcShutdownStart");
            if (Truth(mon.attr("_isCsdsEnabled"))) {
                step = 4;
            } else {
                life->stopNormal.store(Truth(proxy.attr("_PxyIsLifeProxyModeNormal")()));
                step = 1;
            }
            life->stopSteps.store(step);
        }
        const bool normal = life->stopNormal.load();
        if (step == 1) {
            if (normal) proxy.attr("_PxyOnProcSDRequest")(SD("eRPreShutdown"));
            life->stopSteps.store(step = 2);
        }
        if (step == 2) {
            if (!Truth(mon.attr("_isCsdsEnabled"))) mon.attr("_EnableCoordinatedShutdown")(py::arg("bManagedByMR_") = true);
            life->stopSteps.store(step = 3);
        }
        if (step == 3) {
            if (normal) proxy.attr("_PxyCheckSetCurSDPhase")(SD("eRPreShutdown"));
            life->stopSteps.store(4);
        }
        life->stopRequested.store(true);
    }
    // The monitor thread serves the request in its next cycle: woken from
    // its pause, it starts now.
    py::object guard = Field(&Life::guard);
    if (guard && !guard.is_none() && py::hasattr(guard, "_GWakeMonitor")) guard.attr("_GWakeMonitor")();
    AddState("eStopPassed");
    return true;
}

// Whether the calling thread is a framework task's own thread (one it runs
// on, not an application thread it encloses).
bool OnFrameworkTaskThread() {
    Ref drv(CurDriver());
    if (!drv) throw py::error_already_set();
    if (drv.get() == Py_None) return false;
    py::object t = py::reinterpret_borrow<py::object>(drv.get());
    py::object em = t.attr("taskEmblem");
    if (em.is_none()) return false;
    return !Truth(em.attr("isEnclosingPyThread")) && !Truth(em.attr("isAutoEnclosed"));
}

bool MonitorDone() { return ThreadEnded(MonitorThread(Field(&Life::guard))); }
bool StopUnderWay() {
    if (life->stopRequested.load()) return true;
    py::object mon = Field(&Life::mon);
    return !mon || mon.is_none() || Truth(mon.attr("_isCsdsEnabled")) || MonitorDone();
}

// Whether a user task (a driver of a public task) still runs.
bool UserTaskRunning() {
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) return false;
    py::object l = py::reinterpret_borrow<py::object>(tm)
                       .attr("_GetXTasks")(true, true, true, py::none());
    return py::len(l) > 0;
}

bool MainXTaskEnded() {
    py::object uid = MainXTaskUID();
    if (uid.is_none()) return !UserTaskRunning();
    Ref drv(DriverOf(uid.ptr()));
    if (!drv) throw py::error_already_set();
    if (drv.get() == Py_None) return true;
    return !Truth(py::reinterpret_borrow<py::object>(drv.get()).attr("isRunning"));
}

// A wait's limit (seconds) held to what is left of the exit's bound while
// the exit runs the join (past seconds after it: a wait for another join,
// whose own waits end with the bound, allows it the release that follows);
// at least 1 ms (one look), never 0 (no limit).
double ExitBound(double limit, double past = 0) {
    if (const long long d = life->exitDeadlineNs.load()) {
        const long long now = std::chrono::steady_clock::now().time_since_epoch().count();
        limit = std::min(limit, std::max(1e-3, (d - now) / 1e9 + past));
    }
    return limit;
}

// The application wait of the join: the run-time policies (no last resort).
// At the exit it ends with the exit's bound, and the stop is requested.
void AwaitStopPolicy() {
    py::object cfg = refs->rteConfig.attr("_GetInstance")();
    const bool terminal = Truth(cfg.attr("_isTerminalModeEnabled"));
    const bool forced = Truth(cfg.attr("_isForcedAutoStopEnabled"));
    const bool autoStop = Truth(cfg.attr("_isAutoStopEnabled"));
    for (;;) {
        const unsigned long long mark = refs->taskToolsApi->LcChangeMark();
        if (StopUnderWay()) return;
        const long long d = life->exitDeadlineNs.load();
        if (d && std::chrono::steady_clock::now().time_since_epoch().count() >= d) break;
        if (!terminal) {
            if (forced && MainXTaskEnded()) break;
            if (autoStop && !forced && !UserTaskRunning()) break;
        }
        // a stop request (a lifecycle change) ends the step at once
        PauseForChange(mark, ExitBound(kAppWaitStepMS / 1000.0));
    }
    StopFW();
}

// The join gave up on tasks that did not end: they are the run's lifecycle
// failure, named by the alias their user gave them (and the task name).
void RecordTasksNotEnded() {
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) return;
    py::list tasks = py::reinterpret_borrow<py::object>(tm).attr("_GetXTasks")(true, false, false, py::none());
    if (py::len(tasks) == 0) return;
    py::list names;
    for (py::handle t : tasks) {
        py::object name = t.attr("dtaskName");
        py::object alias = zeqkit::UserTaskAlias(zeqkit::LookUp(t, ZEQ_NAME("_utConn")));
        names.append(alias.is_none() ? name : Text("eMisc_Shared_FmtStr_003").attr("format")(alias, name));
    }
    py::object msg = Text("eMisc_Shared_FmtStr_001")
                         .attr("format")(Text("eMisc_Shared_FmtStr_015").attr("join")(names),
                                         Text("eLogMsg_LcManager_TID_053"));
    refs->lcFailure.attr("CheckSetLcSetupFailure")(refs->codes.attr("VFE_00364"), py::arg("errMsg_") = msg,
                                                   py::arg("bForce_") = true);
}

// The children that outlive the framework: a non-daemon child process keeps
// the interpreter's exit waiting until it ends. Each is told at the default
// log level (an urgent warning) with its alias (a child the framework did
// not start: its name) and pid. A process that never loaded multiprocessing
// started no such child, and the check does not load it.
void ReportRunningChildren() {
    PyObject* mp = PyImport_GetModule(ZEQ_NAME("multiprocessing").ptr());
    if (!mp) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object children = py::reinterpret_steal<py::object>(mp).attr("active_children")();
    for (py::handle c : children) {
        if (Truth(c.attr("daemon"))) continue;  // ended by the interpreter's exit
        py::object alias = py::getattr(c, "_xprocAlias", py::none());
        if (alias.is_none()) alias = c.attr("name");
        py::object line = py::str("{} {}").attr("format")(
            Text("eLcManager_MsgPrefix"), Text("eLogMsg_LcManager_TID_080").attr("format")(alias, c.attr("pid")));
        refs->logport.attr("_LogUrgentWarning")(line);
    }
}


// A keyboard interrupt met in a wait of the join: booked as every framework
// call on the user's thread books it (zeqkit/interrupt.hpp: the warning, the
// child processes ended, the framework's stop requested), with the
// interrupt pending (it is pending again on return). The caller raises it
// at once: the join is left undone, and the next join (the user's or the
// exit hook's) takes it up again where the framework's wind-down has got to.
// urgent: the warning goes the forced way (the start's wait and its
// tear-down, when the log manager may not serve lines).
void BookInterrupt(bool urgent) {
    PyObject* pending = PyErr_GetRaisedException();
    Aside([urgent] {
        if (urgent) refs->logport.attr("_LogUrgentWarning")(Prefixed("eLogMsg_LcManager_TID_072"));
        else Warn("eLogMsg_LcManager_TID_072");
    });
    PyErr_SetRaisedException(pending);
    zeqkit::RequestStopOnInterrupt();
}
[[noreturn]] void RaiseBookedInterrupt(py::error_already_set& e, bool urgent) {
    e.restore();
    BookInterrupt(urgent);
    throw py::error_already_set();
}

// The join's work once the stop is under way: the wait for the monitor
// thread (bounded; it lets a keyboard interrupt through), then the release.
bool JoinWork() {
    py::object guard = Field(&Life::guard);
    // At the exit the bound is the exit's: each join taken up again after
    // a keyboard interrupt waits for what is left of it.
    bool ok = AwaitMonitorEnd(guard, ExitBound(WaitLimit()));
    if (!ok) {
        LastResort("VFE_00364", "eLogMsg_LcManager_TID_053");
        Aside([] { RecordTasksNotEnded(); });
    } else if (guard && !guard.is_none()) {
        guard.attr("_GJoin")();
    }
    // True after a complete join within the bounds, whatever led to the stop
    // (a lifecycle failure included: the registry tells about it).
    ok = ok && life->finalStopClean.load();
    AddState("eJoinPassed");
    py::object mgr = Field(&Life::mgr);
    // Released after the join work: the proxy, guard, dependency manager,
    // monitor and policy; then the connector withdrawn, the banner, the
    // history and the manager.
    ReleaseAll(false);
    if (mgr && !mgr.is_none())
        Aside([&] { mgr.attr("_FwCNPublishCoreApiConnector")(py::arg("bDisconnect_") = true); });
    life->published.store(false);
    ReleaseAll(true);
    // The framework has stopped: the child processes still running are
    // told, and its log file is closed.
    Aside([] { ReportRunningChildren(); });
    Aside([] { zeqkit::Import("_rfwa.corerteconfig").attr("_CloseLogFile")(); });
    return ok;
}

bool JoinFW() {
    if (life->joinState.load() == 0 && !life->published.load()) return false;
    if (OnFrameworkTaskThread()) {
        Refuse("VUE_00028", "eLogMsg_LcManager_TID_052");
        return false;
    }
    for (;;) {
        int expected = 0;
        if (life->joinState.compare_exchange_strong(expected, 1)) break;
        if (expected == 2) return life->joinResult.load();
        // Another joiner does the work: wait for it, bounded. One that a
        // keyboard interrupt ended left the join undone: it is taken up here.
        bool ended = false;
        try {
            ended = WaitUntil([] { return life->joinState.load() != 1; },
                              ExitBound(2 * WaitLimit(), std::min(kExitWindDownSec, WaitLimit())));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            RaiseBookedInterrupt(e);
        }
        if (!ended) {
            LastResort("VFE_00365", "eLogMsg_LcManager_TID_055");
            return false;
        }
    }
    bool result = false;
    bool undone = false;  // left by a keyboard interrupt: the next join takes it up
    struct Done {
        bool& r;
        bool& u;
        ~Done() {
            life->joinResult.store(r);
            life->joinState.store(u ? 0 : 2);
            refs->taskToolsApi->PulseLcChange();  // a concurrent joiner's wait ends
        }
    } fin{result, undone};
    if (!life->joinPhaseAdded.exchange(true)) AddState("eJoinPhase");
    try {
        AwaitStopPolicy();
        result = JoinWork();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        undone = true;
        RaiseBookedInterrupt(e);
    }
    return result;
}

// ============================================================ joins of tasks and processes

// Seconds left of a time-out (None: no limit) given as seconds or a _Timeout.
py::object Seconds(const py::object& timeout_) {
    if (timeout_.is_none()) return py::none();
    if (py::hasattr(timeout_, "toNSec")) return py::float_(timeout_.attr("toNSec").cast<double>() / 1e9);
    return py::float_(timeout_.cast<double>());
}

// What is left of a join budget shared by several joins (limit in seconds,
// None: no limit) for the next one. A spent budget leaves the shortest wait,
// 1 ms (one look at the end), never 0, which a join takes as no limit; a
// limit of 0 or less is handed on as it is.
py::object RestOf(const py::object& limit, std::chrono::steady_clock::time_point start) {
    if (limit.is_none()) return py::none();
    const double total = limit.cast<double>();
    if (total <= 0) return limit;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return py::float_(std::max(1e-3, total - spent));
}

py::object ListOf(const py::object& items) {
    if (items.is_none()) return py::none();
    if (py::isinstance<py::list>(items) || py::isinstance<py::tuple>(items)) return py::list(items);
    py::list l;
    l.append(items);
    return l;
}

py::tuple JoinTasks(py::object tasks_, py::object timeout_) {
    py::object items = ListOf(tasks_);
    if (items.is_none()) {
        py::list pub;
        Ref tmHold;
        PyObject* tm = TaskMgr(tmHold);
        if (tm) {
            py::object drivers =
                py::reinterpret_borrow<py::object>(tm).attr("_GetXTasks")(false, true, false, py::none());
            for (py::handle d : drivers) {
                Ref p(PublicOf(d.ptr()));
                if (!p) throw py::error_already_set();
                if (p.get() != Py_None) pub.append(py::reinterpret_borrow<py::object>(p.get()));
            }
        }
        items = pub;
    }
    py::object limit = Seconds(timeout_);
    const auto start = std::chrono::steady_clock::now();
    int joined = 0;
    py::list left;
    for (py::handle t : items) {
        py::object rest = RestOf(limit, start);
        py::object obj = py::reinterpret_borrow<py::object>(t);
        // A public task's Join takes seconds as a float (an int would be ms).
        const bool ok = py::hasattr(obj, "Join") && Truth(obj.attr("Join")(rest));
        if (ok) ++joined;
        else left.append(obj);
    }
    return py::make_tuple(joined, py::len(left) ? py::object(left) : py::object(py::none()));
}

py::object ProcMgr() {
    py::object svc = zeqkit::Import("_rfw.fwssys.fwcore.ipc.fws.abstractsvc").attr("_AbsFwService");
    py::object ids = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.tasktools").attr("_EFwsID");
    return svc.attr("_GetFwsInstance")(ids.attr("eSvcProcMgr"));
}

py::list Agents(const py::object& procs_) {
    py::object pm = ProcMgr();
    if (pm.is_none()) return py::list();
    py::object pids = py::none();
    py::object items = ListOf(procs_);
    if (!items.is_none()) {
        py::list l;
        for (py::handle p : items) l.append(p.attr("pid"));
        pids = l;
    }
    // None: nothing joinable (the manager is stopping, or has no agent left)
    py::object l = pm.attr("_GetJoinableList")(pids);
    return l.is_none() ? py::list() : py::list(l);
}

py::tuple JoinProcesses(py::object procs_, py::object timeout_) {
    py::object limit = Seconds(timeout_);
    const auto start = std::chrono::steady_clock::now();
    int joined = 0;
    py::list left;
    for (py::handle a : Agents(procs_)) {
        py::object rest = RestOf(limit, start);
        if (Truth(a.attr("_Join")(py::arg("maxWTime_") = rest))) ++joined;
        else left.append(a);
    }
    return py::make_tuple(joined, py::len(left) ? py::object(left) : py::object(py::none()));
}

int TerminateProcesses(py::object procs_) {
    int n = 0;
    for (py::handle a : Agents(procs_))
        if (Truth(a.attr("_Terminate")())) ++n;
    return n;
}

// The end of a set-up that a keyboard interrupt in the start's wait left to
// the monitor thread, waited for within limit seconds (a join's, or the
// exit's, before it looks at what the set-up brought up); at once without
// one. A monitor thread that ended without settling it (it never ran the
// set-up) left it led down. The bound running out is the start's last
// resort: the start is marked abandoned (the set-up then leads the framework
// down) and no later wait waits again. Lets a keyboard interrupt through.
void AwaitLeftSetUp(double limit) {
    auto settled = [] { return life->startWait.load() != kStartLeft || life->abandoned.load() || MonitorDone(); };
    if (settled()) {
    } else if (!WaitUntil(settled, std::max(1e-3, limit))) {
        life->abandoned.store(true);
        LastResort("VFE_00362", "eLogMsg_LcManager_TID_040");
        return;
    }
    int s = kStartLeft;
    if (MonitorDone()) life->startWait.compare_exchange_strong(s, kStartLedDown);
}

// What a start that did not come up built, released once: by the first of
// its tear-down, the user's join and the exit.
void ReleaseFailedStart() {
    int idle = 0;
    if (life->joinState.compare_exchange_strong(idle, 2)) ReleaseAll(true);
}

// A start abandoned (its last resort, or a tear-down cut short), or led down
// after a Ctrl-C in its wait: the set-up ended on the monitor thread; what
// is left is brought down and released once that thread has ended (within
// limit seconds), by the first of the user's join and the exit. A Ctrl-C
// met by the tear-down is booked and kept in interrupt.
void ReleaseLedDownStart(double limit, py::object& interrupt) {
    if (!AwaitMonitorEnd(Field(&Life::guard), limit)) return;
    ShutDownFailedStart(interrupt);
    ReleaseFailedStart();
}

// ============================================================ exit hook

// A keyboard interrupt e met by the exit or a tear-down that goes on: kept
// in pending (the first only; `book`: each one booked as it comes, its
// warning and the stop); true. Any other error goes on. Called in a handler
// of e.
bool KeepInterrupt(py::error_already_set& e, py::object& pending, bool book) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    e.restore();
    if (book) BookInterrupt(true);
    py::object exc = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    if (!pending) pending = std::move(exc);
    return true;
}

// At the interpreter's exit a keyboard interrupt does not end the join: the
// framework's threads must be down before the interpreter finalizes. Each
// one is booked as in any join and the join goes on, within one bound set
// when the exit starts; the first is reported once the join is complete,
// not raised: raised out of the exit's hooks it would skip the join of the
// threads still running. A join under way on another thread at the exit
// (waiting by the stop policy, say) is completed the same way: the exit
// requests the stop and waits for that join, within its bound.
void ExitHook() {
    py::object pending;
    life->exitDeadlineNs.store(
        (std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(WaitLimit())))
            .time_since_epoch()
            .count());
    // A Ctrl-C in the start's wait left the set-up to the monitor thread:
    // its end comes first, then the join of what it brought up or the
    // release of what it led down.
    for (;;) {
        try {
            if (life->startWait.load() == kStartLeft) AwaitLeftSetUp(ExitBound(WaitLimit()));
            break;
        } catch (py::error_already_set& e) {
            KeepInterrupt(e, pending, true);
        }
    }
    const int joining = life->joinState.load();
    if (joining == 2) {
        // joined before the exit
    } else if (life->published.load() || joining == 1) {
        // The stop is requested again in each round until one request
        // returns: one that an interrupt cut short is not made yet. The
        // join books its own interrupts.
        for (bool stopped = false;;) {
            try {
                if (!stopped) {
                    StopFW();
                    stopped = true;
                }
                JoinFW();
                break;
            } catch (py::error_already_set& e) {
                KeepInterrupt(e, pending, !stopped);
            }
        }
    } else if (life->abandoned.load() || life->startWait.load() == kStartLedDown) {
        for (;;) {
            try {
                ReleaseLedDownStart(ExitBound(WaitLimit()), pending);
                break;
            } catch (py::error_already_set& e) {
                KeepInterrupt(e, pending, true);
            }
        }
    }
    if (pending) {
        PyErr_SetRaisedException(pending.release().ptr());
        PyErr_WriteUnraisable(nullptr);
    }
}

void RegisterExitHook() {
    if (life->exitHook.exchange(true)) return;
    py::object hook = zeqkit::Function("_LcManagerExitHook", [] { ExitHook(); });
    refs->threading.attr("_register_atexit")(hook);
}

}  // namespace lifemgr
