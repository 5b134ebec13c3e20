// The lifecycle guard's monitor thread: the set-up step that runs the
// lifecycle manager's framework set-up, the cycle loop with the alive check
// of the framework main task, the coordinated-shutdown drive through its
// gates to the final stop, the hand-overs of the start and stop semaphores,
// and the start, stop and bounded join of the thread.
#include "lifeguard_int.hpp"

#include <zeqkit/gatewalk.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace lifeguard {

namespace {

// ------------------------------------------------------------ monitor thread

// Takes the pending semaphore out of its place and sets the state (unless
// newState is kKeepState), as one hand-over step under the hand-over mutex;
// then, with the mutex given back, releases the semaphore: its release()
// may run any interpreter code (a guard property that reads under the mutex
// included). The state is stored before the release, so a thread the
// release wakes finds it; a lifecycle change is signalled once the
// semaphore is given. Runs interpreter code only outside the mutex and
// never raises: a failed release is reported as unraisable.
void HandOver(GuardState* st, int newState) {
    PyObject* sem = nullptr;
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        sem = st->pendingSem.release().ptr();
        if (newState != kKeepState) st->monitorState.store(newState, std::memory_order_release);
    }
    st->pulse.fetch_add(1, std::memory_order_relaxed);
    if (sem && sem != Py_None) {
        zeqkit::PendingException aside;  // an exception in flight waits
        PyObject* r = PyObject_CallMethodNoArgs(sem, refs->sRelease);
        if (!r) PyErr_WriteUnraisable(sem);
        Py_XDECREF(r);
    }
    Py_XDECREF(sem);
    refs->taskToolsApi->PulseLcChange();  // the start's wait for the hand-over ends
}

bool Attr(py::handle o, PyObject* name) { return zeqkit::Truth(o.attr(name)); }

// A pause of the monitor thread (between two cycles, or two passes of a
// gate wait): detached, at most ms, ended early by a wake-up (a stop
// request; the main service after its gates). The monitor thread is never
// the main thread, so no signal handler waits for it; either end goes on
// with the next cycle or pass.
void CyclePause(GuardState* st, int ms) {
    const long long ns = static_cast<long long>(ms > 0 ? ms : 1) * 1000000LL;
    switch (st->wake.Acquire(ns, zeqkit::Signals::kDefer)) {
        case zeqkit::Acq::kOk:         // woken: a request waits for the next cycle
        case zeqkit::Acq::kTimedOut:   // the whole pause
        case zeqkit::Acq::kClosed:     // never closed; as a pause that ended
        case zeqkit::Acq::kInterrupted:
            break;
    }
}

// A limit in seconds from a class attribute of the guard (None: dflt).
double ClassLimit(py::handle name, double dflt) {
    py::object v = zeqkit::LookUp(refs->guardCls, name);
    return v.is_none() ? dflt : v.cast<double>();
}

// What the monitor thread holds for its whole run (strong references: an
// owner clean-up meanwhile never empties them under its feet).
struct Run {
    StateRef st;
    py::object self, lifeMgr, monData, lifeState;
    bool GRunning() const { return st.Valid() && st->monitorState.load(std::memory_order_acquire) == eRunning; }
    py::object Monitor() const {
        py::object m = st.Valid() ? Field(st.p, &GuardState::monitor) : py::object();
        return m ? m : py::none();
    }
    int CycleMS() const { return st->cycleMS.load(std::memory_order_relaxed); }
    // One step of the run: the join sees the monitor thread move.
    void Beat() const { st->pulse.fetch_add(1, std::memory_order_relaxed); }
};

// Failed set-up: the report, the failure record while error-free, eFailed
// and the release of the start semaphore. The hand-over is made on every
// exit, also when a report raises.
void FailedSetup(GuardState* st) {
    struct HandOverOnExit {
        GuardState* st;
        ~HandOverOnExit() { HandOver(st, eFailed); }
    } handOver{st};
    refs->report(false, "VUE_00032");
    if (refs->failures.IsErrorFree()) refs->failures.SetupFailure("FE_LCSF_046");
}

bool SetupStep(Run& r, const py::object& runner) {
    if (!runner || runner.is_none()) {
        refs->failures.SetupFailure("FE_LCSF_045");
        HandOver(r.st.p, kKeepState);
        return false;
    }
    py::object bS = r.lifeMgr.attr("_HMBS")(runner.attr("_p"), runner.attr("_a"), runner.attr("_m"));
    runner.attr("_bS") = bS;
    if (zeqkit::Truth(runner.attr("isLifeMgrSetupRunnerSucceeded")) && refs->failures.IsErrorFree()) {
        HandOver(r.st.p, kKeepState);
        return true;
    }
    FailedSetup(r.st.p);
    return false;
}

long long MinOffset(const py::object& lcm, int f) {
    long long v = refs->minOffset.load(std::memory_order_acquire);
    if (v >= 0) return v;
    py::object cyc = lcm.attr(refs->sFreq);
    long long off = 1;
    if (!cyc.is_none()) {
        const long long cy = cyc.cast<long long>();
        if (cy >= f && f > 0) off = cy / f;
    }
    // Kept for every later cycle of the process; the class attribute answers it.
    long long expected = -1;
    return refs->minOffset.compare_exchange_strong(expected, off) ? off : expected;
}

void AliveCheck(Run& r, const py::object& lcm) {
    py::object t = lcm.attr(refs->sGetAliveCounter)();
    py::tuple tri = py::reinterpret_borrow<py::tuple>(t);
    py::object bSD = tri[0], ph = tri[1], ctr = tri[2];
    if (bSD.is_none()) return;
    if (!PyBool_Check(bSD.ptr()) || !(ph.is_none() || zeqkit::IsInstance(ph, refs->sdRequest)) ||
        !PyLong_Check(ctr.ptr()) || PyBool_Check(ctr.ptr())) {
        refs->report(true, "VFE_00357");
        return;
    }
    const py::object& md = r.monData;
    py::object prv = md.attr("aliveCounter");
    py::object recSD = md.attr("isShutdownEnabled");
    const bool initial = recSD.is_none();
    bool ceaseStart = false;
    if (initial) {
        bSD = py::bool_(false);
    } else {
        ceaseStart = !recSD.equal(bSD) && zeqkit::Truth(bSD);
    }
    md.attr("_Update")(bSD, ph, ctr);
    if (initial || ceaseStart) {
        md.attr("aliveAlarmCounter") = 0;
        return;
    }
    const long long off = MinOffset(lcm, r.CycleMS());
    const long long cur = ctr.cast<long long>();
    const long long before = prv.is_none() ? 0 : prv.cast<long long>();
    if (cur > before + off) {
        md.attr("aliveAlarmCounter") = 0;
    } else {
        py::object aac = md.attr("aliveAlarmCounter");
        md.attr("aliveAlarmCounter") = (aac.is_none() ? 0 : aac.cast<long long>()) + 1;
    }
    if (!Attr(md, ZEQ_NAME("isAliveAlarmOn").ptr())) return;
    py::object tlb = lcm.attr(refs->sMainTLB);
    if (tlb.is_none()) return;
    py::object missing = tlb.attr(refs->sElapsed);
    if (Attr(tlb, refs->sIsRunning)) return;
    md.attr("aliveAlarmCounter") = 0;
    py::object msg = Text("eLogMsg_LifeGuard_TID_001").attr("format")(missing);
    py::object frc = refs->logport.attr("_CreateLogImplErrorEC")(refs->codes.attr("FE_00376"), msg);
    lcm.attr("_EnableCoordinatedShutdown")(false);
    py::object ni = refs->errImpact.attr("eNIByOwnerCondition");
    if (Attr(lcm, refs->sIsCsdsManagedByMR)) {
        if (!frc.is_none()) {
            frc.attr("_UpdateErrorImpact")(ni);
            frc.attr(refs->sCleanUp)();
        }
    } else if (frc.is_none()) {
        refs->report(true, "VFE_00358");
    } else {
        py::object ok = SetFailure(r.self, refs->lcCompID.attr("eCoreMain"), frc, py::none(), false, true);
        if (!zeqkit::Truth(ok)) {
            frc.attr("_UpdateErrorImpact")(ni);
            frc.attr(refs->sCleanUp)();
        }
    }
}

// Whether the framework main task has passed its cease phases (its cease
// record deceased): it opens no gate any more. Its monitor record may still
// say running then (nothing updates it after the task's last cycle). An
// ending record is not enough: an aborted main task that runs the gates gets
// it at the shutdown request, before its shutdown gate. A record without
// these members (a stand-in) never has.
bool MainCeaseEnded(const py::object& lcm) {
    py::object mt = lcm.attr(refs->sMainTLB);
    if (mt.is_none()) return false;
    py::object ce = py::getattr(mt, refs->sLcCeaseTLB, py::none());
    if (ce.is_none()) return false;
    py::object st = py::getattr(ce, refs->sCeaseState, py::none());
    return !st.is_none() && Attr(st, refs->sIsDeceased);
}

// The report of a wait of the guard that ended without its event
// (VFE_00361), with the text that tells which wait and why.
void ReportWaitEnded(py::object text) {
    refs->vlogport.attr("_XLogFatalEC")(refs->codes.attr("VFE_00361"), text);
}

// Waits for a gate of the coordinated shutdown. Besides the gate opening,
// the wait ends when nobody will open it any more: the guard became
// invalid, the monitor is no longer valid or the coordinated shutdown no
// longer runs, the framework main task has passed its cease phases or
// stopped giving signs of life, or its counter has not moved for the stall
// limit. Each early end is reported with its cause.
void GateWait(Run& r, bool shutdownGate) {
    py::object lcm = r.Monitor();
    if (lcm.is_none()) return;
    PyObject* gate = shutdownGate ? refs->sSDGate : refs->sPreGate;
    const double limitS = ClassLimit(ZEQ_NAME("_LifeGuard__GATE_WAIT_STALL_LIMIT_SEC"), 60.0);
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
        r.Beat();
        // A pass ends early on a lifecycle change since the mark (the gate
        // opened, the coordinated shutdown stopped, a request to the guard).
        const unsigned long long mark = refs->taskToolsApi->LcChangeMark();
        if (Attr(lcm, gate)) return;
        if (refs->taskToolsApi->PauseForLcChangeSince(mark, kGatePollMS) < 0) throw py::error_already_set();
        py::object prv = r.monData.attr("aliveCounter");
        py::tuple tri = py::reinterpret_borrow<py::tuple>(lcm.attr(refs->sGetAliveCounter)());
        bool moved = false;
        if (!tri[0].is_none()) {
            r.monData.attr("_Update")(tri[0], tri[1], tri[2]);
            py::object ctr = tri[2];
            moved = PyLong_Check(ctr.ptr()) &&
                    (prv.is_none() ? true : zeqkit::Compare(ctr, prv, Py_GT));
            if (moved) {
                r.monData.attr("aliveAlarmCounter") = 0;
            } else {
                py::object aac = r.monData.attr("aliveAlarmCounter");
                // A counter no alive check has set yet counts as 0.
                r.monData.attr("aliveAlarmCounter") = (aac.is_none() ? 0 : aac.cast<long long>()) + 1;
            }
        }
        if (moved) lastMove = std::chrono::steady_clock::now();
        if (Attr(lcm, gate)) return;
        // The cause of an early end: a text of the catalogue.
        const char* cause = nullptr;
        if (!r.st.Valid() || !Attr(lcm, refs->sIsValid))
            cause = "eLogMsg_LifeGuard_TID_006";
        else if (!Attr(lcm, refs->sIsCsdsRunning))
            cause = "eLogMsg_LifeGuard_TID_007";
        else if (MainCeaseEnded(lcm))
            cause = "eLogMsg_LifeGuard_TID_008";
        if (!cause && !moved) {
            py::object aac = r.monData.attr("aliveAlarmCounter");
            const long long n = aac.is_none() ? 0 : aac.cast<long long>();
            if (n > kThreshold) {
                py::object tlb = lcm.attr(refs->sMainTLB);
                if (tlb.is_none() || !Attr(tlb, refs->sIsRunning)) cause = "eLogMsg_LifeGuard_TID_009";
            }
            const double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastMove).count();
            if (!cause && idle >= limitS) cause = "eLogMsg_LifeGuard_TID_010";
        }
        if (cause) {
            // What ends the wait comes after the gate's opening when the
            // gate did open (the main task opens it before it leaves its
            // cease phases or stops the coordinated shutdown; an opened gate
            // stays open): a gate found open now was opened after the look
            // above, and the wait has ended as it should.
            if (Attr(lcm, gate)) return;
            py::object why = Text(cause);
            if (cause == std::string_view("eLogMsg_LifeGuard_TID_010")) why = why.attr("format")(limitS);
            ReportWaitEnded(Text("eLogMsg_LifeGuard_TID_005")
                                .attr("format")(py::str(shutdownGate ? "shutdown" : "pre-shutdown"), why));
            return;
        }
    }
}

void ShutdownDrive(Run& r) {
    py::object lcm = r.Monitor();
    if (lcm.is_none()) return;
    r.monData.attr("aliveCounter") = 0;
    if (lcm.attr(refs->sHpDivAC).is_none())
        r.lifeMgr.attr("_TIFOnLcShutdownRequest")(refs->sdRequest.attr("eRPreShutdown"));
    r.Beat();
    auto running = [&] { return Attr(lcm, refs->sIsCsdsRunning); };
    std::optional<zeqkit::ShutdownGateWalk> walk;  // the gates walked here (the main runnable does not)
    if (running()) {
        if (Attr(lcm, refs->sIsCsdsManagedByMR)) {
            GateWait(r, false);
        } else {
            walk.emplace(refs->lifeSDC, lcm);
            walk->CeaseGates(running, [&] { r.Beat(); });
        }
    }
    r.Beat();
    r.lifeMgr.attr("_TIFOnLcShutdownRequest")(refs->sdRequest.attr("eRShutdown"));
    r.Beat();
    if (walk) {
        if (walk->ShutdownGate(running))
            refs->vlogport.attr("_LogKPI")(Text("eLogMsg_LifeGuard_TID_003"), py::arg("bForce_") = true);
    } else if (running()) {
        GateWait(r, true);
    }
    r.Beat();
    lcm.attr("_StopCoordinatedShutdown")();
    r.lifeMgr.attr("_TIFFinalizeStopFW")(false);
    r.Beat();
    refs->vlogport.attr("_LogNewline")();
    refs->vlogport.attr("_LogNewline")();
    if (r.lifeState && !r.lifeState.is_none() && !Attr(r.lifeState, refs->sIsLcStopped))
        SetOperationalState(r.self, refs->lcCompID.attr("eLifeMgr"), py::bool_(false), py::none());
}

void Loop(Run& r) {
    while (r.GRunning()) {
        r.Beat();
        py::object lcm = r.Monitor();
        if (!lcm.is_none()) {
            if (!Attr(lcm, refs->sIsCsdsIdle) && !lcm.attr(refs->sMainTLB).is_none() && Attr(lcm, refs->sIsCsdsByMR))
                AliveCheck(r, lcm);
            if (Attr(lcm, refs->sIsCsdsEnabled)) {
                ShutdownDrive(r);
                return;
            }
        }
        CyclePause(r.st.p, r.CycleMS());
    }
}

}  // namespace

// The thread body (_LifeGuard__RunMonitor, METH_O: the guard is the
// argument). Whatever escapes, an interpreter error or any C++ exception
// (one exception boundary, zeqkit::GuardThreadBody), ends the thread with
// the pending semaphore released and the state eFailed; an escape from the
// set-up counts as a failed set-up, a later one is reported as a fatal
// code-only line. The exception then leaves the body for the interpreter's
// thread hook (a SystemExit ends the thread quietly).
PyObject* RunMonitor(PyObject*, PyObject* self) {
    StateRef st = StateOf(self);
    if (!st) Py_RETURN_NONE;
    Run r;
    r.st = std::move(st);
    r.self = py::reinterpret_borrow<py::object>(self);
    py::object runner;
    {
        zeqkit::PyMutexGuard g(r.st->handOverMutex);
        r.lifeMgr = r.st->lifeMgr;
        r.monData = r.st->monData;
        r.lifeState = r.st->lifeState;
        runner = r.st->setupRunner;
        r.st->monitorState.store(eRunning, std::memory_order_release);
    }
    bool inSetup = true;
    PyObject* res = zeqkit::GuardThreadBody(
        [&]() -> py::object {
            if (!SetupStep(r, runner)) return py::none();
            inSetup = false;
            Loop(r);
            HandOver(r.st.p, eDone);
            return py::none();
        },
        [&] {
            if (inSetup) {
                FailedSetup(r.st.p);
                return;
            }
            struct HandOverOnExit {
                GuardState* st;
                ~HandOverOnExit() { HandOver(st, eFailed); }
            } handOver{r.st.p};
            refs->report(true, "VFE_00359");
        });
    if (!res && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return res;
}

// ------------------------------------------------------------ start, stop, join

py::object GStart(py::handle self, py::object sem, py::object runner) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    const char* fe = nullptr;
    const char* vfe = nullptr;
    py::object running = Field(st.p, &GuardState::monitorThread);
    if (running && !running.is_none()) {
        fe = "FE_LCSF_042", vfe = "VFE_00354";
    } else if (!zeqkit::IsInstance(sem, refs->pySemaphore)) {
        fe = "FE_LCSF_043", vfe = "VFE_00355";
    } else if (runner.is_none()) {
        fe = "FE_LCSF_044", vfe = "VFE_00356";
    }
    if (fe) {
        refs->report(true, vfe);
        refs->failures.SetupFailure(fe);
        return py::bool_(false);
    }
    py::object name = Text("eLogMsg_LifeGuard_TID_004");
    py::object target = self.attr("_LifeGuard__RunMonitor");
    py::object th = refs->pyThread(py::arg("group") = py::none(), py::arg("target") = target, py::arg("name") = name,
                                   py::arg("args") = py::tuple(), py::arg("kwargs") = py::dict(),
                                   py::arg("daemon") = py::none());
    bool taken = false;
    // What the stores replace, given back once the mutex is.
    py::object oldSem, oldThread, oldRunner;
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        if (!st->monitorThread || st->monitorThread.is_none()) {
            taken = true;
            oldSem = std::exchange(st->pendingSem, sem);
            oldThread = std::exchange(st->monitorThread, th);
            oldRunner = std::exchange(st->setupRunner, runner);
            st->monitorState.store(ePendingRun, std::memory_order_release);
        }
    }
    if (!taken) {
        refs->report(true, "VFE_00354");
        refs->failures.SetupFailure("FE_LCSF_042");
        return py::bool_(false);
    }
    bool started = false;
    try {
        started = zeqkit::Truth(refs->taskTools.attr("_StartHThread")(th));
    } catch (py::error_already_set&) {
        FailedSetup(st.p);
        throw;
    }
    if (!started) {
        FailedSetup(st.p);
        return py::bool_(false);
    }
    return py::bool_(refs->failures.IsErrorFree());
}

void GStop(py::handle self, py::object sem) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    py::object old;  // given back once the mutex is
    {
        zeqkit::PyMutexGuard g(st->handOverMutex);
        if (!st->monitorThread || st->monitorThread.is_none()) return;
        if (!st.Valid() || st->monitorState.load() != eRunning) return;
        if (st->pendingSem && !st->pendingSem.is_none()) return;
        old = std::exchange(st->pendingSem, std::move(sem));
        st->monitorState.store(ePendingStop, std::memory_order_release);
    }
    (void)st->wake.Release();  // the monitor leaves its pause (false: a wake-up is pending already)
    refs->taskToolsApi->PulseLcChange();  // and a gate wait its pass
}

// Ends the monitor thread's current pause between two cycles (any thread,
// never waits): a stop requested meanwhile is served at once. A wake-up
// while the thread works is kept for its next pause (at most one).
void GWakeMonitor(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    (void)st->wake.Release();  // false: a wake-up is pending already
    refs->taskToolsApi->PulseLcChange();  // a gate wait's pass ends too
}

// Waits for the monitor thread's end, in steps that let a signal through.
// Bounded by the monitor's progress: while the thread moves (a monitor cycle,
// a gate-wait pass, a step of the shutdown drive, a hand-over) the join
// waits on, as the monitor may run as long as the lifecycle does; once it
// has not moved for the class's join limit (_LifeGuard__JOIN_WAIT_LIMIT_SEC)
// the join gives up, reports VFE_00361 (the guard's wait that ended without
// its event) and returns. Never waits on the monitor thread itself. A
// thread that ended is joined.
void GJoin(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return;
    py::object th = Field(st.p, &GuardState::monitorThread);
    if (!th || th.is_none()) return;
    const int ms = st->monitorState.load();
    if (ms < ePendingRun && ms != eFailed) return;
    if (th.is(refs->currentThread())) return;
    if (th.attr(refs->sIdent).is_none()) return;  // never started
    const double limitS = ClassLimit(ZEQ_NAME("_LifeGuard__JOIN_WAIT_LIMIT_SEC"), kJoinLimitS);
    std::uint64_t seen = st->pulse.load(std::memory_order_relaxed);
    auto lastMove = std::chrono::steady_clock::now();
    while (zeqkit::Truth(th.attr(refs->sIsAlive)())) {
        refs->taskTools.attr("JoinPyThread")(th, 0.1);
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        const std::uint64_t now = st->pulse.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            lastMove = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - lastMove).count() >= limitS) {
            if (zeqkit::Truth(th.attr(refs->sIsAlive)()))
                ReportWaitEnded(Text("eLogMsg_LifeGuard_TID_011").attr("format")(limitS));
            return;
        }
    }
    // Ended (maybe before the first step): joined, at once.
    refs->taskTools.attr("JoinPyThread")(th, 0.0);
}

}  // namespace lifeguard
