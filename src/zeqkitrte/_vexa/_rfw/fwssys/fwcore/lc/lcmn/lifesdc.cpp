// The shutdown coordinator _LifeSDCoordinator: moves every listed task
// through the ceasing, pre-shutdown and shutdown gates of a coordinated
// shutdown, user tasks before framework tasks, latest-started task first.
//
// One coordinator serves one coordinated shutdown, on its creator's thread
// only (the framework main task's or the lifecycle guard's): it holds no
// lock. It reaches the monitor and the cease records through their
// attributes, so a test may hand it a double. Every wait counts steps of
// _TaskTools.PauseForLcChangeMS (looked up when it pauses): a step ends at
// its bound or as soon as a lifecycle change is signalled (a task took its
// gate, a shutdown request came), so the coordination moves on once what it
// waits for has happened; the pause after a task's gate is skipped when the
// task has moved on already. Every wait is bounded and ends early once
// coordinated shutdown no longer runs; a gate opening waits for the task's
// mutex at most the task's budget.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object monCls;  // _LcMonitorImpl (for its wait spans)
    py::object taskTools, vlogport, timeoutCls;
    zeqkit::TextDb texts;
    py::object ceaseState;  // _ELcCeaseTLBState.eRFTPrepareCeasing
    py::object gateCeasing, gatePreShutdown, gateShutdown;            // _ELcCeaseGateFlag
    py::object monCeasing, monPreShutdown, monShutdown;               // _ELcMonStateFlag
    py::object text001, text002;
    zeqkit::CodeReport report;
    py::object strEmpty;
};
zeqkit::ModuleState<Refs> refs;

constexpr const char* kM = "_LifeSDCoordinator__m";
constexpr const char* kBM = "_LifeSDCoordinator__bM";
constexpr const char* kAct = "_LifeSDCoordinator__act";
constexpr const char* kAxt = "_LifeSDCoordinator__axt";

long long Span(const char* getter) { return py::cast<long long>(refs->monCls.attr(getter)()); }
bool IsRunning(py::handle mon) { return Truth(mon.attr("_isCsdsRunning")); }
// The mark of the change signal, taken before a look at what a step waits
// for; one step then ends at its bound or once a change came since the
// mark: true when a change ended it.
py::object Mark() { return refs->taskTools.attr("_LcChangeMark")(); }
bool Pause(long long ms, const py::object& mark) {
    return Truth(refs->taskTools.attr("PauseForLcChangeMS")(ms, py::arg("mark_") = mark));
}

// One step of the main task's cease alive counter; skipped when the main
// record or its cease record is missing.
void StepMainCounter(py::handle mon) {
    py::object mt = mon.attr("_mainTLB");
    if (mt.is_none()) return;
    py::object ce = mt.attr("lcCeaseTLB");
    if (ce.is_none()) return;
    ce.attr("IncrementCeaseAliveCounter")();
}

enum GateKind { kCeasing, kPreShutdown, kShutdown };

GateKind KindOf(py::handle flag) {
    if (Truth(flag.attr("_isCeasingGate"))) return kCeasing;
    return Truth(flag.attr("_isPreShutdownGate")) ? kPreShutdown : kShutdown;
}

void OpenGate(py::handle ce, GateKind gate, py::handle timeout) {
    const char* op = gate == kCeasing ? "_OpenCeasingGate" : gate == kPreShutdown ? "_OpenPreShutdownGate" : "_OpenShutdownGate";
    ce.attr(op)(py::arg("timeout_") = timeout);
}

// A record's cease state (None for a record that has none).
py::object CeaseState(py::handle rec) { return py::getattr(rec, "ceaseState", py::none()); }

// Whether the task of a cease record has passed its ceasing or pre-shutdown
// gate: its state has left the states that wait for that gate (prepare
// ceasing; up to the pre-shutdown phase, whose passage is the tear-down),
// or it is ending, deceased, or has no state any more.
bool PassedGate(py::handle ce, GateKind gate) {
    py::object st = zeqkit::LookUp(ce, py::str("ceaseState"));
    if (st.is_none()) return true;
    const long v = py::cast<long>(st);
    const long first = py::cast<long>(refs->ceaseState), ending = first - 1, deceased = first + 4;
    if (v == 0 || v == ending || v == deceased) return true;
    return v > (gate == kCeasing ? first : first + 2);
}

// Whether the task has begun its cease passes (each counts alive once).
bool BegunCeasing(py::handle ce) {
    py::object n = zeqkit::LookUp(ce, py::str("ceaseAliveCounter"));
    return !n.is_none() && py::cast<long long>(n) > 0;
}

// After a task's ceasing or pre-shutdown gate opened: the next task's gate
// opens once this task has passed it (its run has ended, or its tear-down
// is done), so that the later gates and the end of the coordinated
// shutdown never overtake a task that only waited for the processor. The
// wait is bounded by the task's budget; a task that has not begun its
// cease passes (still inside its run) gets the open-gate wait to begin
// them. Each step ends as soon as a change is signalled (the task's hop).
void AwaitPassage(py::handle mon, py::handle ce, GateKind gate, bool bM, long long step,
                  std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point beginBy) {
    if (gate == kShutdown) return;
    for (;;) {
        py::object mark = Mark();
        if (!IsRunning(mon) || PassedGate(ce, gate)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (now >= beginBy && !BegunCeasing(ce))) return;
        if (bM) StepMainCounter(mon);
        (void)Pause(step, mark);
    }
}

// Opens one gate of every record in the list, in list order, with one
// budget per task; a pause of at most one step follows every task and ends
// once the task has moved on: its cease state is no longer the one it had
// before its gate opened (it may have moved before the pause began), or
// coordinated shutdown no longer runs. A step that a change ended without
// either goes on waiting for the rest of the step. After the ceasing and
// pre-shutdown gates the walk goes on once the task has passed the gate
// (AwaitPassage).
void WalkGate(py::handle self, const py::list& recs, py::handle flag, long long budget) {
    py::object mon = self.attr(kM);
    const bool bM = Truth(self.attr(kBM));
    const long long step = Span("_GetPerSingleStepWaitTimespanMS");
    const long long beginWait = Span("_GetPerOpenGateWaitTimespanMS");
    const GateKind gate = KindOf(flag);
    py::object timeout = refs->timeoutCls.attr("TimespanToTimeout")(budget);
    const std::size_t n = py::len(recs);
    for (std::size_t i = 0; i < n && IsRunning(mon); ++i) {
        py::handle rec = recs[i];
        const auto opened = std::chrono::steady_clock::now();
        py::object before = CeaseState(rec);
        OpenGate(rec, gate, timeout);
        if (bM) StepMainCounter(mon);
        const auto end = opened + std::chrono::milliseconds(step);
        for (long long ms = step; ms > 0;) {
            py::object mark = Mark();
            py::object now = CeaseState(rec);
            if (!before.is_none() && !now.is(before) && !zeqkit::Eq(now, before)) break;
            if (!IsRunning(mon) || !Pause(ms, mark)) break;
            ms = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        }
        AwaitPassage(mon, rec, gate, bM, step, opened + std::chrono::milliseconds(budget),
                     opened + std::chrono::milliseconds(beginWait));
    }
    if (!timeout.is_none()) timeout.attr("CleanUp")();
}

void CoordinateXT(py::handle self, py::object eCeaseFlag_) {
    py::object l = self.attr(kAxt);
    if (l.is_none()) return;
    py::list recs(l);
    const long long n = static_cast<long long>(py::len(recs));
    if (n == 0) return;
    long long budget = Span("_GetPerShutdownPhaseWaitTimespanMS") / n;
    const long long step = Span("_GetPerSingleStepWaitTimespanMS");
    if (budget < step) budget = step;
    WalkGate(self, recs, eCeaseFlag_, budget);
}

void CoordinateFW(py::handle self, py::object eCeaseFlag_) {
    py::object l = self.attr(kAct);
    if (l.is_none()) return;
    py::list recs;
    const bool bM = Truth(self.attr(kBM));
    for (py::handle ce : l) {
        if (bM) {
            // The main task runs this coordination itself: its own gates stay.
            py::object st = ce.attr("lcStaticTLB");
            py::object em = st.is_none() ? py::object(py::none()) : st.attr("taskEmblem");
            if (!em.is_none() && Truth(em.attr("isCoreMain"))) continue;
        }
        recs.append(ce);
    }
    const long long n = static_cast<long long>(py::len(recs));
    if (n == 0) return;
    long long budget = Span("_GetPerShutdownPhaseWaitTimespanMS") / n;
    const long long step = Span("_GetPerSingleStepWaitTimespanMS");
    if (budget < step) {
        budget = step;
    } else if (budget > Span("_GetPerShutdownPhaseFwcWaitTimespanMS")) {
        budget = Span("_GetPerOpenGateWaitTimespanMS");
    }
    WalkGate(self, recs, eCeaseFlag_, budget);
}

void PassGroups(py::handle self, const py::object& taskFlag) {
    py::object mon = self.attr(kM);
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    if (IsRunning(mon)) cls.attr("_LifeSDCoordinator__CoordinateCeasingGateXT")(self, taskFlag);
    if (IsRunning(mon)) cls.attr("_LifeSDCoordinator__CoordinateCeasingGateFW")(self, taskFlag);
}

void CeasingGate(py::handle self) {
    py::object mon = self.attr(kM);
    py::tuple lists = mon.attr("_GetCeaseTLBLists")(refs->ceaseState, true);
    self.attr(kAct) = lists[0];
    self.attr(kAxt) = lists[1];
    PassGroups(self, refs->gateCeasing);
    mon.attr("_OpenCoordinatedGate")(refs->monCeasing);
}

// The wait for a request and the gate passage, shared by both later gates.
void WaitAndPass(py::handle self, py::object curSDR, bool wantShutdown, const py::object& text,
                 const py::object& taskFlag, const py::object& monFlag) {
    py::object mon = self.attr(kM);
    const bool bM = Truth(self.attr(kBM));
    const long long step = Span("_GetPerSingleStepWaitTimespanMS");
    const long long maxWait = Span("_GetPerShutdownRequestWaitTimespanMS") / step;
    const bool bRM = Truth(refs->vlogport.attr("_IsReleaseModeEnabled")());
    const char* expected = wantShutdown ? "isShutdown" : "isPreShutdown";
    auto isExpected = [&](const py::object& r) { return !r.is_none() && Truth(r.attr(expected)); };
    // A step that a change ended early does not count; the deadline keeps
    // the bound in time however often changes come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWait * step);
    for (long long numWait = 1;;) {
        py::object mark = Mark();
        if (!IsRunning(mon)) break;
        curSDR = mon.attr("_hpDivAC");
        if (isExpected(curSDR)) break;
        if (bM) {
            if (wantShutdown) {
                StepMainCounter(mon);
            } else {
                mon.attr("_mainTLB").attr("lcCeaseTLB").attr("IncrementCeaseAliveCounter")();
            }
        }
        if (!Pause(step, mark)) ++numWait;
        if (numWait > maxWait || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!isExpected(curSDR) && bRM) refs->vlogport.attr("_XLogWarning")(zeqkit::TextDb::Steal(refs->texts.Get(text.ptr())));
    PassGroups(self, taskFlag);
    mon.attr("_OpenCoordinatedGate")(monFlag);
}

void PreShutdownGate(py::handle self) {
    py::object mon = self.attr(kM);
    py::object curSDR = mon.attr("_hpDivAC");
    if (!curSDR.is_none() && Truth(curSDR.attr("isShutdown"))) {
        refs->report.Fatal("VFE_00421");
        mon.attr("_StopCoordinatedShutdown")(py::arg("bDueToUnexpectedError_") = true);
        return;
    }
    WaitAndPass(self, curSDR, false, refs->text001, refs->gatePreShutdown, refs->monPreShutdown);
}

void ShutdownGate(py::handle self) {
    WaitAndPass(self, py::none(), true, refs->text002, refs->gateShutdown, refs->monShutdown);
}

}  // namespace

ZEQKIT_MODULE(lifesdc, m) {
    m.doc() = "The shutdown coordinator of the lifecycle monitor.";
    Refs& r = refs.Create();
    r.vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    r.strEmpty = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    r.taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.timeoutCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    r.texts.Load();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    py::object ceaseStates = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_ELcCeaseTLBState");
    py::object gateFlags = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_ELcCeaseGateFlag");
    r.monCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    py::object monFlags = r.monCls.attr("_ELcMonStateFlag");

    r.ceaseState = ceaseStates.attr("eRFTPrepareCeasing");
    r.gateCeasing = gateFlags.attr("ebfCeasingGate");
    r.gatePreShutdown = gateFlags.attr("ebfPreShutdownGate");
    r.gateShutdown = gateFlags.attr("ebfShutdownGate");
    r.monCeasing = monFlags.attr("ebfCeasingGate");
    r.monPreShutdown = monFlags.attr("ebfPreShutdownGate");
    r.monShutdown = monFlags.attr("ebfShutdownGate");
    r.text001 = textIDs.attr("eLogMsg_LifeSDC_TID_001");
    r.text002 = textIDs.attr("eLogMsg_LifeSDC_TID_002");

    ClassBuilder b(m, "_LifeSDCoordinator", py::tuple());
    b.Slots({"__m", "__bM", "__act", "__axt"});
    b.Method("__init__", [](py::handle self, py::object lcMon_) {
        self.attr(kM) = lcMon_;
        self.attr(kBM) = py::bool_(Truth(lcMon_.attr("_isCsdsManagedByMR")));
        self.attr(kAct) = py::none();
        self.attr(kAxt) = py::none();
    }, py::arg("self"), py::arg("lcMon_"));
    b.Method("_ExecuteCoordinatedCeasingGate", &CeasingGate);
    b.Method("_ExecuteCoordinatedPreShutdownGate", &PreShutdownGate);
    b.Method("_ExecuteCoordinatedShutdownGate", &ShutdownGate);
    b.Property("__logPrefix", [](py::handle) { return refs->strEmpty; });
    b.Method("__CoordinateCeasingGateXT", &CoordinateXT, py::arg("self"), py::arg("eCeaseFlag_"));
    b.Method("__CoordinateCeasingGateFW", &CoordinateFW, py::arg("self"), py::arg("eCeaseFlag_"));
    b.Build();
}
