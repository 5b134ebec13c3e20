// The framework control API (_CoreApiBase): the static entry through which
// the front-end starts the framework, stops it, waits for its end, for tasks
// and for child processes, terminates child processes and asks about the
// framework, the interpreter and the platform.
//
// Only the start call does work of its own: it checks that the framework may
// start (interpreter version, run-time configuration, which it freezes, the
// free-threaded build, no framework up yet), normalises the start options,
// computes the owner pass, asks the lifecycle manager for the start-up policy
// and then for itself, and waits until the lifecycle manager reports the
// framework up. Every other operation forwards to the access point
// (_CoreApiConnectorAP) or to the version and system-information classes,
// looked up at each call (nothing here is per message).
//
// The lifecycle manager (_LcManager of module lifemgr) is imported at load
// and bound in this module's namespace (no cycle: the lifecycle manager and
// what it imports never import the control API); each start call reads it
// there.
//
// Start-up. One start runs at a time in the process: a start claims the
// start (one atomic flag, never waited for) from the test for a running
// framework to its end, and a second start meanwhile is refused as for a
// framework already up. The claim is no lock: nothing ever waits for it, so
// the lifecycle manager creates its singletons (under their creation locks)
// while it is held. The wait for the lifecycle manager's semaphore runs in
// bounded steps that detach from the interpreter and let signal handlers run
// (so Ctrl-C ends it); after __START_WAIT_LIMIT_SEC (60 s) it reports
// VUE_00038 and answers False. Once the semaphore is given, the start
// succeeded exactly when the lifecycle manager has published its connector.
//
// Start, stop and join drain the log courier before they return (at most
// kDrainLimitSec): the lines the framework printed during the call are out
// before the application prints its next line.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/interrupt.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/logrd.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

constexpr double kStartWaitLimitSec = 60.0;  // the default of __START_WAIT_LIMIT_SEC
constexpr double kStartWaitStepSec = 0.1;    // one bounded step of the wait
constexpr double kDrainLimitSec = 2.0;       // the longest drain of the log courier

struct Refs {
    py::module_ mod;       // this module
    py::object os;
    py::object logport;
    py::object timeTools;  // _TimeTools
    py::object sysInfo;    // _SystemInfo
    py::object fwVersion;  // _FwVersion
    py::object ap;         // _CoreApiConnectorAP
    py::object errorCodes; // _EFwErrorCode
    py::object rteConfig;  // _CoreRteConfig
    py::object textIDs;    // _ECoreTextID
    py::object tdb;        // _CoreTDbEngine
    py::object cls;        // _CoreApiBase
    zeqkit::CodeReport report;
    const zeqkit::logrd::CourierApi* courier = nullptr;
    std::atomic<bool> starting{false};  // a start call runs past its test for a running framework
};
zeqkit::ModuleState<Refs> refs;

// The claim of the one start call that may run (see above); released on
// every way out.
class StartClaim {
public:
    StartClaim() : m_ok(!refs->starting.exchange(true, std::memory_order_acq_rel)) {}
    ~StartClaim() {
        if (m_ok) refs->starting.store(false, std::memory_order_release);
    }
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// A refusal: the text of tid, filled with args when given, reported with
// code through logport._XLogErrorEC.
void Refuse(const char* code, const char* tid, std::initializer_list<py::object> args = {}) {
    const Refs& r = *refs;
    py::object text = r.tdb.attr("GetText")(r.textIDs.attr(tid));
    if (args.size() > 0) {
        py::tuple a(args.size());
        std::size_t i = 0;
        for (const py::object& v : args) a[i++] = v;
        text = text.attr("format")(*a);
    }
    r.logport.attr("_XLogErrorEC")(py::arg("errCode_") = r.errorCodes.attr(code), py::arg("msg_") = text);
}

// A string of option words becomes the list of its words (None when blank);
// anything else is handed on unchanged.
py::object NormalisedOptions(const py::object& opts) {
    if (!PyUnicode_Check(opts.ptr())) return opts;
    py::object words = opts.attr("split")();
    return py::len(words) == 0 ? py::object(py::none()) : words;
}

// The owner pass: the hash of this module's file path and its directory's
// name, and with option words before it, the hash of the words and that.
py::object OwnerPass(const py::object& opts) {
    const Refs& r = *refs;
    py::object path = r.os.attr("path");
    py::object file = r.mod.attr("__file__");
    py::object dir = path.attr("basename")(path.attr("dirname")(file));
    py::object getHash = r.timeTools.attr("GetHash");
    py::object pass = getHash(file, dir);
    if (PyList_Check(opts.ptr()) && py::len(opts) > 0) {
        py::list args;
        for (py::handle w : opts) args.append(w);
        args.append(pass);
        pass = getHash(*py::tuple(args));
    }
    return pass;
}

// _LcManager as this module's namespace holds it.
py::object LcManager() { return refs->mod.attr("_LcManager"); }

// Waits for syncSem in bounded steps: true once it was taken, false after
// the class's wait limit (VUE_00038 reported). A signal handler's error
// ends the wait with that error.
bool AwaitStart(const py::object& syncSem) {
    const Refs& r = *refs;
    const double limit = py::float_(r.cls.attr("_CoreApiBase__START_WAIT_LIMIT_SEC"));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    py::object acquire = syncSem.attr("acquire");
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0.0) {
            r.report(false, "VUE_00038");
            return false;
        }
        if (Truth(acquire(true, std::min(left, kStartWaitStepSec)))) return true;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

// FwApiStartZeqFW(startOptions_=None).
bool StartFW(const py::object& startOptions_) {
    const Refs& r = *refs;
    py::object rteVer = r.fwVersion.attr("_GetRteVersionInfo")(py::arg("bSkipPrefix_") = true);
    if (!Truth(r.sysInfo.attr("_IsPyVersionSupported")())) {
        Refuse("UE_00160", "eLogMsg_CoreApiBase_TID_014", {rteVer});
        return false;
    }
    py::object cfg = r.rteConfig.attr("_GetInstance")(py::arg("bFreeze_") = true);  // frozen from here on
    if (!Truth(cfg.attr("_isValid"))) {
        Refuse("UE_00210", "eLogMsg_CoreApiBase_TID_016", {py::str(cfg)});
        return false;
    }
    if (Truth(r.sysInfo.attr("_IsGilDisabled")()) && !Truth(r.sysInfo.attr("_IsPyVersionSupportedFTPython")())) {
        Refuse("UE_00161", "eLogMsg_CoreApiBase_TID_017", {r.sysInfo.attr("_GetPythonVer")(), rteVer});
        return false;
    }
    StartClaim claim;
    if (!claim.ok() || Truth(r.ap.attr("_APIsCoreApiConnected")())) {
        Refuse("UE_00001", "eLogMsg_CoreApiBase_TID_001");
        return false;
    }
    py::object opts = NormalisedOptions(startOptions_);
    py::object pass = OwnerPass(opts);
    py::object lcm = LcManager();
    // A process runs its framework once: the lifecycle manager's refusal of
    // a later start says so, and is the one line such a start prints.
    const bool ranBefore = Truth(lcm.attr("_IsCreated")());
    py::object policy = lcm.attr("_CreateStartupPolicy")(pass);
    if (policy.is_none()) return false;
    // Ctrl-C during the set-up: the lifecycle books it as the set-up's
    // failure and notes it; the start call raises it again. A note left
    // from before the set-up is dropped first, so only this set-up's
    // interrupt is raised.
    Py_XDECREF(zeqkit::TakeInterrupt());
    py::object record = lcm.attr("_CreateLifeMgr")(policy, opts);
    zeqkit::Ref interrupt(zeqkit::TakeInterrupt());
    if (record.is_none() && !ranBefore) Refuse("UE_00162", "eLogMsg_CoreApiBase_TID_004");
    if (interrupt) {
        record = py::object();
        PyErr_SetRaisedException(interrupt.release());
        zeqkit::RequestStopOnInterrupt();
        throw py::error_already_set();
    }
    if (record.is_none()) return false;
    py::object syncSem = record.attr("syncSem");
    record = py::object();  // no reference kept past the call
    if (syncSem.is_none()) return true;
    if (!AwaitStart(syncSem)) return false;
    return Truth(r.ap.attr("_APIsCoreApiConnected")());
}

// A forwarding operation: the access point's operation name with the
// arguments as given.
template <typename... Args>
py::object ToAP(const char* name, Args&&... args) {
    return refs->ap.attr(name)(std::forward<Args>(args)...);
}

// fn(), then the courier drained, also when fn raised. An error of the
// drain (Ctrl-C on the way) is raised in place of fn's result.
template <typename Fn>
py::object Drained(Fn fn) {
    py::object res;
    try {
        res = fn();
    } catch (py::error_already_set&) {
        if (refs->courier->Drain(kDrainLimitSec) < 0) throw py::error_already_set();
        throw;
    }
    if (refs->courier->Drain(kDrainLimitSec) < 0) throw py::error_already_set();
    return res;
}

void DefineApi(py::module_& m) {
    ClassBuilder b(m, "_CoreApiBase", py::tuple());
    b.Doc("The framework control API: start, stop and join the framework, and ask about it.");
    b.Attr("__START_WAIT_LIMIT_SEC", kStartWaitLimitSec);
    b.EmptyInit();
    b.Static("FwApiIsLcErrorFree", []() { return ToAP("_APIsLcErrorFree"); });
    b.Static("FwApiIsFwAvailable", []() { return ToAP("_APIsCoreApiConnected"); });
    b.Static("FwApiIsXTaskRunning", [](py::object xtUID_) { return ToAP("_APIsXTaskRunning", xtUID_); },
             py::arg("xtUID_"));
    b.Static("FwApiIsFTPythonVersion",
             []() -> py::object { return refs->sysInfo.attr("_IsPyVersionSupportedOfficialFTPython")(); });
    b.Static("FwApiGetLcFailure", []() { return ToAP("_APGetLcFailure"); });
    b.Static("FwApiGetZeqkitFeVer", []() -> py::object {
        return refs->fwVersion.attr("_GetFeVersionInfo")(py::arg("bSkipPrefix_") = true);
    });
    b.Static("FwApiGetZeqkitRteVer", []() -> py::object {
        return refs->fwVersion.attr("_GetRteVersionInfo")(py::arg("bSkipPrefix_") = true);
    });
    b.Static("FwApiGetPythonVer", []() -> py::object { return refs->sysInfo.attr("_GetPythonVer")(); });
    b.Static("FwApiGetPlatform", []() -> py::object { return refs->sysInfo.attr("_GetPlatform")(); });
    b.Static("FwApiAvailableCpuCoresCount", []() -> py::object { return refs->sysInfo.attr("_GetCpuCoresCount")(); });
    b.Static("FwApiStartZeqFW",
             [](py::object startOptions_) { return Drained([&]() -> py::object { return py::bool_(StartFW(startOptions_)); }); },
             py::arg("startOptions_") = py::none());
    b.Static("FwApiStopZeqFW", []() { return Drained([] { return ToAP("_APStopFW"); }); });
    b.Static("FwApiJoinZeqFW", []() { return Drained([] { return ToAP("_APJoinFW"); }); });
    b.Static("FwApiJoinTasks", [](py::object tasks_, py::object timeout_) {
        return ToAP("_APJoinTasks", tasks_, py::arg("timeout_") = timeout_);
    }, py::arg("tasks_") = py::none(), py::arg("timeout_") = py::none());
    b.Static("FwApiJoinProcesses", [](py::object procs_, py::object timeout_) {
        return ToAP("_APJoinProcesses", procs_, py::arg("timeout_") = timeout_);
    }, py::arg("procs_") = py::none(), py::arg("timeout_") = py::none());
    b.Static("FwApiTerminateProcesses", [](py::object procs_) { return ToAP("_APTerminateProcesses", procs_); },
             py::arg("procs_") = py::none());
    refs->cls = b.Build();
}

}  // namespace

ZEQKIT_MODULE(coreapibase, m) {
    m.doc() = "The framework control API.";
    Refs& r = refs.Create();
    r.mod = m;
    r.os = zeqkit::Import("os");
    m.attr("os") = r.os;
    zeqkit::ImportFrom(m, "zeqkitrte.api", "ILcFailure");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.timeTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeTools");
    r.sysInfo = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_SystemInfo");
    r.fwVersion = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwVersion");
    r.ap = zeqkit::ImportFrom(m, "_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP");
    r.errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.rteConfig = zeqkit::ImportFrom(m, "_rfwa.corerteconfig", "_CoreRteConfig");
    r.textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    r.tdb = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifemgr", "_LcManager");
    namespace lr = zeqkit::logrd;
    r.courier = zeqkit::ImportApi<lr::CourierApi>(lr::kCourierModule, lr::kCourierApiName, lr::kCourierApiVersion);
    if (!r.courier) throw py::error_already_set();
    DefineApi(m);
}
