// Lifecycle manager: a start that failed or was left, torn down. The
// guard's monitor thread awaited, the services stepped down, the framework's
// objects released, and the start's own wait for the set-up's end; each
// wait bounded, each Ctrl-C met on the way kept for the caller and the
// tear-down carried on within its bounds.
#include "lifemgr_int.hpp"

#include <zeqkit/gatewalk.hpp>

namespace lifemgr {

// The guard's monitor thread: waits for its end, bounded; true once ended.
// Joined in steps (each ends with the thread), the signals looked at
// between them; the monitor thread itself (never a joiner) only looks.
// The failed start's tear-down keeps the plain look in steps (joined, it
// would overtake the main service still starting its services).
// A thread found ended is joined then (at once), so that none is left
// un-joined.
bool AwaitMonitorEnd(const py::object& guard, double limit, bool joined) {
    py::object th = MonitorThread(guard);
    if (th.is_none()) return true;
    py::object join = refs->taskTools.attr("JoinPyThread");
    const bool own = th.is(refs->threading.attr("current_thread")());
    auto joinEnded = [&] {
        if (!own && !th.attr("ident").is_none()) join(th, 0.0);
        return true;
    };
    if (!joined || th.attr("ident").is_none() || own)
        return WaitUntil([&] { return ThreadEnded(th); }, limit) && joinEnded();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    for (;;) {
        if (ThreadEnded(th)) return joinEnded();
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0.0) return false;
        join(th, std::min(left, kFwWaitStepSec));
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

// Steps the scopes down one at a time to idle, as far as the dependency
// manager accepts.
void StepDown(const py::object& dm) {
    if (!dm || dm.is_none()) return;
    const py::object sc = refs->scope;
    for (const char* s : {"eSemiIPC", "ePreIPC", "eIdle"}) {
        py::object cur = dm.attr("lcScope");
        if (cur.is_none()) return;
        py::object tgt = sc.attr(s);
        if (tgt.attr("value").cast<int>() >= cur.attr("value").cast<int>()) continue;  // already at or below
        py::object r = dm.attr("UpdateLcScope")(tgt);
        if (!Truth(r.attr("isOK"))) return;
    }
}

// Releases what the start built (the owner clean-ups), the manager last:
// proxy, guard, dependency manager, monitor, policy, then (with `banner`)
// the result banner and the manager.
void ReleaseAll(bool banner) {
    py::object pass = Field(&Life::pass);
    for (py::object Life::*f : {&Life::proxy, &Life::guard, &Life::dm, &Life::mon, &Life::policy}) {
        py::object o = Field(f);
        if (o && !o.is_none()) Aside([&] { o.attr("CleanUpByOwnerRequest")(pass); });
        SetField(f, py::none());
    }
    if (!banner) return;
    Aside([&] { refs->lcFailure.attr("_PrintLcResult")(); });
    // The history stays: the failure registry keeps it as the record of the
    // process's one run, and answers from it whether the run was error-free
    // (a history cleaned up would answer every later query as error-free).
    py::object mgr = Field(&Life::mgr);
    SetField(&Life::hist, py::none());
    if (mgr && !mgr.is_none()) Aside([&] { mgr.attr("CleanUpByOwnerRequest")(pass); });
    SetField(&Life::runner, py::none());
    SetField(&Life::rs, py::none());
    SetField(&Life::opts, py::none());
    SetField(&Life::mgr, py::none());
    life->published.store(false);
}

// A shutdown request with its phase step at the proxy.
void Request(const py::object& proxy, const char* req) {
    proxy.attr("_PxyOnProcSDRequest")(SD(req));
    proxy.attr("_PxyCheckSetCurSDPhase")(SD(req));
}

// The framework main task (None when there is none).
py::object CoreMainTask() {
    return zeqkit::LookUp(zeqkit::Import("_rfw.fwssys.fwcore.ipc.fws.coremain").attr("_CoreMain"),
                          ZEQ_NAME("_CoreMain__sgltn"));
}
// Whether a task's host thread has ended (or it has none).
bool TaskThreadEnded(const py::object& task) {
    if (task.is_none()) return true;
    return ThreadEnded(zeqkit::LookUp(task, ZEQ_NAME("dHThrd")));
}

// Brings a started framework main task down after a failed set-up (the
// guard's thread has ended, or is the caller) and steps the scopes down,
// once (the first of the monitor thread, the start's tear-down and the
// release at the user's join or the exit). A Ctrl-C met on the way is
// booked and kept in interrupt (the caller raises it) and the steps go on.
// The gates of its coordinated shutdown are walked by the main runnable
// when it drives the coordinated shutdown, else here (as the guard's thread
// walks them in a stop).
void ShutDownFailedStart(py::object& interrupt) {
    if (life->startLedDown.exchange(true)) return;
    py::object proxy = Field(&Life::proxy), mon = Field(&Life::mon), dm = Field(&Life::dm);
    if (life->coreMainStarted.load() && proxy && !proxy.is_none()) {
        AsideKeeping(interrupt, [&] {
            if (Truth(proxy.attr("_PxyIsLifeProxyModeNormal")()) ||
                proxy.attr("_PxyGetLifeProxyOperationMode")().is(refs->opMode.attr("eIdle")))
                Request(proxy, "eRPreShutdown");
        });
        // The walk of the gates when the main runnable does not run them
        // itself (empty when it does).
        auto running = [&] { return Truth(mon.attr("_isCsdsRunning")); };
        std::optional<zeqkit::ShutdownGateWalk> walk;
        AsideKeeping(interrupt, [&] {
            if (!mon || mon.is_none()) return;
            mon.attr("_EnableCoordinatedShutdown")(true);
            if (!running()) return;
            if (!Truth(mon.attr("_isCsdsManagedByMR"))) {
                // The main runnable had not offered to drive the coordinated
                // shutdown yet (the start failed before its ready-to-run
                // step): it waits for its gates as every other task does.
                // The guard's monitor thread, which walks them in a stop, has
                // ended: the gates are walked here, as it would.
                walk.emplace(refs->sdcCls, mon);
                walk->CeaseGates(running);
                return;
            }
            // The main runnable runs the gates: the shutdown phase comes once
            // it passed the pre-shutdown gate (bounded as the gates are). A
            // main task that has ended already (its run aborted by the failed
            // set-up) runs no gate: nothing to wait for.
            py::object main = CoreMainTask();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGateWaitSec);
            for (;;) {  // a Ctrl-C is kept; the wait goes on to its bound
                const double rest = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                try {
                    (void)WaitUntil([&] { return Truth(mon.attr("_isCsdsPreShutdownGateOpened")) ||
                                                 !Truth(mon.attr("_isCsdsRunning")) || TaskThreadEnded(main); },
                                    std::max(1e-3, rest), kGateWaitStepSec);
                    return;
                } catch (py::error_already_set& e) {
                    KeepInterrupt(e, interrupt, true);
                    if (rest <= 0.0) return;
                }
            }
        });
        AsideKeeping(interrupt, [&] { Request(proxy, "eRShutdown"); });
        if (walk) {
            AsideKeeping(interrupt, [&] { walk->ShutdownGate(running); });
            // Every task has passed its last gate: the coordinated shutdown
            // ends, as the main runnable ends it after its own walk.
            AsideKeeping(interrupt, [&] { mon.attr("_StopCoordinatedShutdown")(); });
        }
        AsideKeeping(interrupt, [&] { proxy.attr("_PxyJoinCoreMain")(py::none()); });
        // The main task opens the gates of the coordinated shutdown: once it
        // has ended nobody opens one any more. A service it started while the
        // start failed may have begun its cease after the main task's walk
        // and would wait for its gate until the release: the coordinated
        // shutdown ends here (the change ends that wait), so the service's
        // thread ends and the joins below see it end.
        AsideKeeping(interrupt, [&] {
            if (mon && !mon.is_none() && TaskThreadEnded(CoreMainTask()))
                mon.attr("_StopCoordinatedShutdown")(py::arg("bDueToUnexpectedError_") = true);
        });
    }
    AsideKeeping(interrupt, [&] { StepDown(dm); });
}

// The host threads of framework tasks that run now and did not before the
// start (`before`: the threads alive when it began).
py::list TaskThreadsStartedSince(const py::set& before) {
    py::list out;
    py::object cur = refs->threading.attr("current_thread")();
    for (py::handle th : refs->threading.attr("enumerate")()) {
        if (th.is(cur) || before.contains(th)) continue;
        py::object target = zeqkit::LookUp(th, ZEQ_NAME("_target"));
        py::object owner = target.is_none() ? py::object(py::none()) : zeqkit::LookUp(target, ZEQ_NAME("__self__"));
        if (!owner.is_none() && zeqkit::IsInstance(owner, refs->absCoreTask)) out.append(th);
    }
    return out;
}

// The failure tear-down of a start on the start thread. Once the framework
// main task is down, it waits (bounded; each join ends with its thread) for
// the framework tasks the start began: a service still starting when the
// start failed (everything is slower under a sanitizer) outlives no refusal.
// A Ctrl-C met on the way is booked and kept (the first one, or `interrupt`
// the caller met before) and the tear-down goes on within its bounds; the
// release runs, then the KeyboardInterrupt goes on to the caller. Until the
// release the start counts as abandoned: a set-up still running leads
// itself down, and the exit brings down and releases what an error here
// left.
void TearDownFailedStart(const py::set& before, py::object interrupt) {
    life->abandoned.store(true);
    auto keep = [&](py::error_already_set& e, const char* what) {
        if (e.matches(PyExc_KeyboardInterrupt)) return KeepInterrupt(e, interrupt, true);
        e.discard_as_unraisable(what);
        return false;
    };
    try {
        Warn("eLogMsg_LcManager_TID_008");
    } catch (py::error_already_set& e) {
        keep(e, "failed start report");
    }
    py::object guard = Field(&Life::guard);
    const auto limit = std::chrono::duration<double>(WaitLimit());
    auto left = [](auto d) {
        return std::chrono::duration<double>(d - std::chrono::steady_clock::now()).count();
    };
    bool ended = false;
    for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
        try {
            ended = AwaitMonitorEnd(guard, std::max(1e-3, left(deadline)), false);
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            break;
        } catch (py::error_already_set& e) {
            if (!keep(e, "failed start tear-down")) break;
        }
    }
    if (ended) {
        ShutDownFailedStart(interrupt);
        if (guard && !guard.is_none()) AsideKeeping(interrupt, [&] { guard.attr("_GJoin")(); });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        py::object join = refs->taskTools.attr("JoinPyThread");
        // Passes until one finds none alive: a task ending may have started
        // another just before (a service of the main task). Taken up again
        // after a Ctrl-C.
        for (bool again = true; again;) {
            try {
                again = false;
                for (py::handle th : TaskThreadsStartedSince(before)) {
                    const double rest = left(deadline);
                    if (rest <= 0.0) break;
                    join(th, rest);
                    if (Truth(th.attr("is_alive")())) {  // not ended within the bound: no further pass
                        again = false;
                        break;
                    }
                    again = true;
                }
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            } catch (py::error_already_set& e) {
                again = keep(e, "failed start tear-down") && left(deadline) > 0.0;
            }
        }
    }
    ReleaseFailedStart();
    if (interrupt) {
        PyErr_SetRaisedException(interrupt.release().ptr());
        throw py::error_already_set();
    }
}

// The start's wait for the set-up on the guard's monitor thread (detached,
// letting signals through): until the set-up has settled (SettleStart) or
// the monitor thread has ended without (it never ran the set-up: a failed
// one), then for the guard's hand-over of the start semaphore, which follows
// the set-up's end at once; the guard's verdict is in by then. The
// semaphore's count is only read: its acquire() (interpreter code holding
// its condition's lock) could meet the interrupt with the lock held, and the
// guard's release would wait for it for good. False after the wait limit;
// a hand-over not made within its bound is reported.
bool AwaitSetUpEnd(const py::object& sem) {
    if (!WaitUntil([] { return life->startWait.load() != kStartWaiting || MonitorDone(); }, WaitLimit()))
        return false;
    int s = kStartWaiting;
    if (life->startWait.compare_exchange_strong(s, kStartFailed)) return true;
    // The hand-over signals a lifecycle change once the semaphore is given.
    auto given = [&] { return py::int_(sem.attr(ZEQ_NAME("_value"))).cast<long long>() > 0 || MonitorDone(); };
    if (!WaitUntil(given, kGateWaitSec)) Warn("eLogMsg_LcManager_TID_040");  // the guard's verdict not in
    return true;
}

// Whether the framework takes the start options. Options it cannot take are
// the user's error, which the options tell themselves; such a start is
// refused before anything of a run is built (no preamble, no banner), so it
// does not count as this process's run and a start with valid options
// follows. The start-up policy goes with the refusal.

}  // namespace lifemgr
