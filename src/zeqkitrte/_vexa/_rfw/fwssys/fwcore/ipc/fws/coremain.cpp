// The framework main task _CoreMain: the framework task that runs the main
// service _SvcMain on a thread of its own. At most one is registered per
// process (the class attribute __sgltn). The lifecycle proxy creates it with
// the lifecycle monitor, starts it with a bounded hand-shake, waits (bounded)
// for the end of the main service's custom set-up, hands it the shutdown
// actions of the lifecycle and stops it at the join.
//
// Construction: the admission checks (a registered main task, the monitor's
// class), the rights mask of the main task, the main runnable, the task
// profile and the task base, each failure recorded as a lifecycle set-up
// failure with its own code and printed; what was built is cleaned up
// (profile, then runnable) and the object stays unregistered. The task base
// is initialised late, after the admission checks and once runnable and
// profile exist. The classes of the main runnable and of the task profile
// are read from this module at each construction (a test may put its own in
// their place).
//
// Start: once the task runs, the main task records itself started in the
// lifecycle through its lifecycle-proxy client (the lifecycle manager and
// the task manager are recorded started before the proxy starts it); the
// proxy's join records its final state.
//
// Bounded waits: the start waits for the start semaphore in steps and ends
// as soon as the semaphore is given or the task has ended or failed; a
// refused start does not wait at all. The custom set-up wait polls at the
// main runnable's run-phase period while the runnable awaits its custom
// set-up, the task runs and the proxy stays in normal mode. Each wait has a
// last resort, a class constant (__START_WAIT_LIMIT_SEC,
// __SETUP_WAIT_LIMIT_SEC, read at each wait), and lets Ctrl-C through.
//
// Threads and locks: construction, start and the custom set-up wait run on
// the thread that starts the framework; _ProcShutdownAction on the thread of
// a shutdown request, with the proxy's API lock held (it calls only the main
// service); _StopCoreMain on the joining thread. The main task holds no lock
// of its own: a concurrent second construction is refused by an atomic
// construction claim, and the registration and the two slots are written
// only by the construction and the clean-up of the registered object.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/creationclaim.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace py = pybind11;
using zeqkit::ImportFrom;
using zeqkit::Truth;

namespace {

struct Refs {
    zeqkit::CodeReport report;  // code-only reports
    zeqkit::LcFailureRegistry failures;
    py::object module, coreTask, iCoreMain, lcMonCls, rightFlag, taskTools, timeout, override_;
    py::object eCoreMain;
    zeqkit::ClassHandle cls;
    std::string mp, mr, sgltn, startLimit, setupLimit;  // mangled names
    // Taken by a construction from its admission to its end: a second
    // construction meanwhile is refused like one after a registration.
    zeqkit::CreationClaim constructing;
};
zeqkit::ModuleState<Refs> refs;

constexpr double kWaitLimitSec = 60.0;  // default of both class constants
constexpr int kStartStepMS = 20;        // one step of the start semaphore's wait
constexpr long long kSetupFirstPollMS = 2;  // the first step of the custom set-up's wait

using Clock = std::chrono::steady_clock;

py::object Registered() { return refs->cls.get().attr(refs->sgltn.c_str()); }

double LimitSec(const std::string& name) {
    py::object v = zeqkit::LookUp(refs->cls.get(), py::str(name));
    return v.is_none() ? kWaitLimitSec : v.cast<double>();
}

void CheckSignals() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

void Construct(py::handle self, py::object lcMon_) {
    self.attr(refs->mp.c_str()) = py::none();
    self.attr(refs->mr.c_str()) = py::none();
    refs->iCoreMain.attr("__init__")(self);

    zeqkit::ClaimHold claim(refs->constructing, refs->constructing.TryTake());
    const char* code = nullptr;
    const char* printed = nullptr;
    if (!claim.taken() || !Registered().is_none()) {
        code = "FE_LCSF_010", printed = "VFE_00079";
    } else if (!zeqkit::IsInstance(lcMon_, refs->lcMonCls)) {
        code = "FE_LCSF_011", printed = "VFE_00080";
    }
    if (code) {
        self.attr(ZEQ_NAME("CleanUp"))();
        refs->failures.SetupFailure(code);
        refs->report.Fatal(printed);
        return;
    }

    py::object rf = refs->rightFlag;
    py::list extra;
    for (const char* f : {"eDieXcpTarget", "eErrorObserver", "eDieXcpDelegateTarget"}) extra.append(rf.attr(f));
    py::object mask = rf.attr("_AddCoreTaskRightFlag")(rf.attr("_CoreTaskRightDefaultMask")(), extra);

    py::object prfCls = refs->module.attr("_CoreTaskProfile");
    py::dict attrs;
    attrs[prfCls.attr("_ATTR_KEY_TASK_RIGHTS")] = mask;
    attrs[prfCls.attr("_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE")] = py::bool_(false);

    py::object rbl = refs->module.attr("_SvcMain")(lcMon_);
    py::object prf = py::none();
    if (rbl.attr("_lcMonitorImpl").is_none()) {
        rbl = py::none();  // dropped without a clean-up
        code = "FE_LCSF_012";
    } else {
        prf = prfCls(py::arg("rbl_") = rbl, py::arg("tpAttrs_") = attrs);
        if (!Truth(prf.attr(ZEQ_NAME("isValid")))) {
            code = "FE_LCSF_013";
        } else {
            refs->coreTask.attr("__init__")(self, py::arg("fwtPrf_") = prf, py::arg("bCoreMain_") = true);
            if (self.attr(ZEQ_NAME("taskEmblem")).is_none()) {
                self.attr(ZEQ_NAME("CleanUp"))();
                code = "FE_LCSF_014";
            }
        }
    }
    if (code) {
        if (!prf.is_none()) prf.attr(ZEQ_NAME("CleanUp"))();
        if (!rbl.is_none()) rbl.attr(ZEQ_NAME("CleanUp"))();
        refs->failures.SetupFailure(code);
        refs->report.Fatal(code);
        return;
    }
    refs->cls.get().attr(refs->sgltn.c_str()) = self;
    self.attr(refs->mp.c_str()) = prf;
    self.attr(refs->mr.c_str()) = rbl;
}

// Whether the task's run has ended (or never will): its host thread ended,
// or its state is terminal.
bool RunEnded(py::handle self) {
    if (Truth(self.attr(ZEQ_NAME("isTerminated"))) || Truth(self.attr(ZEQ_NAME("isFailed")))) return true;
    py::object th = self.attr(ZEQ_NAME("dHThrd"));
    return th.is_none() || (!th.attr("ident").is_none() && !Truth(th.attr("is_alive")()));
}

enum class Started { kTaken, kRunEnded, kLimit };

// Waits for the start semaphore in steps, until it is taken, the task's run
// has ended, or (reported) the last resort has passed.
Started AwaitStarted(py::handle self, const py::object& sem) {
    const auto until = Clock::now() + std::chrono::duration<double>(LimitSec(refs->startLimit));
    py::object step = refs->timeout.attr("CreateTimeoutMS")(kStartStepMS);
    struct Release {
        const py::object& s;
        ~Release() {
            zeqkit::RunAside("the start wait's step", [&] { s.attr(ZEQ_NAME("CleanUp"))(); });
        }
    } release{step};
    for (;;) {
        if (Truth(sem.attr("TakeWait")(step))) return Started::kTaken;
        CheckSignals();
        if (RunEnded(self)) return Started::kRunEnded;
        if (Clock::now() >= until) {
            refs->report.Fatal("VFE_00993");
            return Started::kLimit;
        }
    }
}

py::object StartCoreMain(py::handle self, py::object semStart_) {
    if (!Truth(self.attr("StartTask")(py::arg("semStart_") = semStart_))) {
        refs->report(false, "VUE_00002");
        return py::bool_(false);
    }
    // A run that ended before the hand-shake is judged below by its state.
    if (!semStart_.is_none() && AwaitStarted(self, semStart_) == Started::kLimit) return py::bool_(false);
    const bool running = Truth(self.attr(ZEQ_NAME("isRunning")));
    if (!running) {
        refs->report(false, "VUE_00003");
        return py::bool_(false);
    }
    self.attr("_PcSetLcOperationalState")(refs->eCoreMain, true, self);
    return py::bool_(true);
}

py::object StopCoreMain(py::handle self, py::object semStop_) {
    py::object res = self.attr("StopTask")(py::arg("semStop_") = semStop_);
    if (!Truth(res)) refs->report(false, "VUE_00004");
    return res;
}

py::object FinalizeCustomSetup(py::handle self) {
    auto normal = [&] { return Truth(self.attr("_PcIsLifeProxyModeNormal")()); };
    if (!normal()) {
        refs->report.Fatal("VFE_00081");
        return py::bool_(false);
    }
    py::object rbl = self.attr(refs->mr.c_str());
    if (rbl.is_none()) {
        refs->report(false, "VUE_00005");
        return py::bool_(false);
    }
    // Waited for in steps that start short and double up to the main
    // service's run-phase period; a step ends early once the set-up ends (a
    // lifecycle change), so the end is seen at once, not after a step.
    const long long periodMS = std::max(1LL, rbl.attr("_xcard").attr("runPhaseFreqMS").cast<long long>());
    long long stepMS = std::min(kSetupFirstPollMS, periodMS);
    py::object sleep = refs->taskTools.attr("PauseForLcChangeMS");
    const auto until = Clock::now() + std::chrono::duration<double>(LimitSec(refs->setupLimit));
    py::object markFn = refs->taskTools.attr("_LcChangeMark");
    for (;;) {
        py::object mark = markFn();  // before the look: a change meanwhile ends the step at once
        if (!(Truth(rbl.attr("_isAwaitingCustomSetup")) && Truth(self.attr(ZEQ_NAME("isRunning"))) && normal())) break;
        if (Clock::now() >= until) {
            refs->report.Fatal("VFE_00994");
            break;
        }
        sleep(stepMS, py::arg("mark_") = mark);
        stepMS = std::min(stepMS * 2, periodMS);
        CheckSignals();
    }
    py::object res = rbl.attr("_isCustomSetupDone");
    if (!Truth(res)) refs->report(false, "VUE_00005");
    return res;
}

py::object ProcShutdownAction(py::handle self, py::object sdAction_, py::object failedCompID_, py::object frcError_,
                              py::object atask_) {
    py::object rbl = self.attr(refs->mr.c_str());
    if (rbl.is_none() || rbl.attr(ZEQ_NAME("_rblType")).is_none()) return py::bool_(false);
    return rbl.attr("_OnProcShutdownAction")(sdAction_, py::arg("failedCompID_") = failedCompID_,
                                             py::arg("frcError_") = frcError_, py::arg("atask_") = atask_);
}

// The registered main task: unregistered first, then its task base, its
// runnable and its profile. Any other object (a refused one, or one whose
// task base failed) leaves the registration alone and releases only its own
// task base, where there is one.
void CleanUpMain(py::handle self) {
    if (!Registered().is(self)) {
        // A task base that got its emblem before it failed is released here;
        // one never initialised (a refused object) is left alone.
        if (!self.attr(ZEQ_NAME("taskEmblem")).is_none()) refs->coreTask.attr("_CleanUp")(self);
        return;
    }
    refs->cls.get().attr(refs->sgltn.c_str()) = py::none();
    refs->coreTask.attr("_CleanUp")(self);
    py::object rbl = self.attr(refs->mr.c_str()), prf = self.attr(refs->mp.c_str());
    if (!rbl.is_none()) rbl.attr(ZEQ_NAME("CleanUp"))();
    if (!prf.is_none()) prf.attr(ZEQ_NAME("CleanUp"))();
    self.attr(refs->mp.c_str()) = py::none();
    self.attr(refs->mr.c_str()) = py::none();
}

void DefineClass(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_CoreMain", py::make_tuple(refs->coreTask, refs->iCoreMain));
    b.Doc("The framework main task: runs the main service on its own thread.");
    refs->mp = b.Mangle("__mp");
    refs->mr = b.Mangle("__mr");
    refs->sgltn = b.Mangle("__sgltn");
    refs->startLimit = b.Mangle("__START_WAIT_LIMIT_SEC");
    refs->setupLimit = b.Mangle("__SETUP_WAIT_LIMIT_SEC");
    b.Slots({refs->mp.c_str(), refs->mr.c_str()});
    b.Attr("__sgltn", py::none());
    b.Attr("__START_WAIT_LIMIT_SEC", kWaitLimitSec);
    b.Attr("__SETUP_WAIT_LIMIT_SEC", kWaitLimitSec);

    auto overriding = [&b](const char* name, py::object fn) {
        b.Attr(name, refs->override_(zeqkit::AsMethod(fn)));
    };
    b.Method("__init__", &Construct, py::arg("self"), py::arg("lcMon_"));
    overriding("_StartCoreMain",
               zeqkit::Function("_StartCoreMain", &StartCoreMain, py::arg("self"), py::arg("semStart_")));
    overriding("_StopCoreMain", zeqkit::Function("_StopCoreMain", &StopCoreMain, py::arg("self"),
                                                 py::arg("semStop_") = py::none()));
    overriding("_FinalizeCustomSetup",
               zeqkit::Function("_FinalizeCustomSetup", &FinalizeCustomSetup, py::arg("self")));
    overriding("_ProcShutdownAction",
               zeqkit::Function("_ProcShutdownAction", &ProcShutdownAction, py::arg("self"),
                                py::arg("sdAction_"), py::arg("failedCompID_") = py::none(),
                                py::arg("frcError_") = py::none(), py::arg("atask_") = py::none()));
    b.Method("_CleanUp", &CleanUpMain, py::arg("self"));
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(coremain, m) {
    m.doc() = "The framework main task.";
    refs.Create();
    refs->module = m;
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->iCoreMain = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifcoremain", "_ICoreMain");
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    py::object lcFailure = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    refs->lcMonCls = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.svcmain", "_SvcMain");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    refs->coreTask = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.coretask", "_CoreTask");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    refs->taskTools = ImportFrom(m, tt, "_TaskTools");
    refs->rightFlag = ImportFrom(m, tt, "_ETaskRightFlag");
    refs->eCoreMain = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID").attr("eCoreMain");
    refs->override_ = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    py::object codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    refs->timeout = zeqkit::Import("_rfw.fwssys.fwcore.base.waitlimit").attr("_Timeout");
    refs->failures.Bind(lcFailure, codes);
    DefineClass(m);
    refs->cls.set(m.attr("_CoreMain"));
}
