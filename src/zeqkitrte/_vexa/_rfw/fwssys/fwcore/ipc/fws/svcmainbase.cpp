// The main service base _SvcMainBase: builds the main service as the
// framework service of the framework main task (runnable type
// eCoreMainRbl, the lifecycle monitor's timing card, a 3-second run-log
// alert), creates the other framework services the service table defines
// (log redirection, dispatcher, process manager, timer manager, in that
// order), starts them later on the main task's own thread and stops them
// again when one fails, and answers the custom set-up queries (awaiting,
// done, failed) the start-up side polls.
//
// The log-redirection courier: when the table defines the log-redirection
// service, the courier starts its backlog right before the service is
// created, and the service is attached to the courier once it runs; every
// path on which the service does not come (its creation or a later
// creation fails, its start fails, the start stops the services before it
// was attached, the main service base is cleaned up with the backlog still
// active) ends the backlog on the console, so no held line is lost.
//
// The dispatcher and process-manager services are imported at load (none
// of them imports the main service base); the log-redirection service at
// the first read of _SvcLogRD, by a start whose table defines it.
//
// Threads and locks: the constructor runs on the thread that creates the
// framework main task; _StartFWCs on the main task's own thread, calling
// Start, isRunning and Stop of the services without any lock and taking the
// runnable's data mutex _md only to end the awaiting state; the queries run
// on any thread and take _md (the done query asks the services' isRunning
// under it, native reads). Nothing here is shared but the instance's slots.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ImportFrom;
using zeqkit::Truth;

namespace {

struct Refs {
    zeqkit::CodeReport report;  // code-only reports
    py::object module, fwService, runnable, slotsBase, rblType, fwsID, apiID, taskXSheet, timeout, timeAlert,
        baseTools, codes, vlogport, courierCls, procMgrCls;
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    const zeqkit::capi::TaskToolsApi* taskToolsApi = nullptr;  // the lifecycle change signal
    zeqkit::ClassHandle cls;
    std::string dc, bA;  // the mangled slot names
};
zeqkit::ModuleState<Refs> refs;

void Report(const char* code) { refs->report.Fatal(code); }

py::object Id(const char* name) { return refs->fwsID.attr(name); }

// The courier's backlog ends on the console when it is still collecting (the
// courier ignores the request otherwise).
void EndBacklogOnConsole() {
    py::object courier = refs->courierCls.attr("_GetInstance")();
    if (!courier.is_none() && Truth(courier.attr("_LogRDCourier__isA")))
        courier.attr("_ADeactivate")(py::arg("bCSEnabled_") = true, py::arg("lrds_") = py::none());
}

bool AddFws(py::handle self, py::handle fwSID_, py::handle fwc_) {
    if (!zeqkit::IsInstance(fwSID_, refs->fwsID) || !zeqkit::IsInstance(fwc_, refs->fwService)) {
        Report("VFE_00077");
        return false;
    }
    py::object dc = self.attr(refs->dc.c_str());
    py::object key = fwSID_.attr("value");
    if (dc.contains(key)) {
        Report("VFE_00078");
        return false;
    }
    dc[key] = fwc_;
    return true;
}

// Creates the services the table defines; false when one failed.
bool CreateServices(py::handle self) {
    py::object fs = refs->fwService;
    if (fs.attr("GetDefinedFwsNum")().cast<long>() < 2) {
        self.attr(refs->bA.c_str()) = true;
        return true;
    }
    self.attr(refs->dc.c_str()) = py::dict();
    bool ok = false;
    for (const char* idName : {"eSvcLogRD", "eSvcDisp", "eSvcProcMgr", "eFwsTmrMgr"}) {
        py::object id = Id(idName);
        if (!Truth(fs.attr("IsDefinedFws")(id))) continue;
        const std::string which = idName;
        if (which == "eSvcLogRD") {
            refs->courierCls.attr("_GetInstance")().attr("_AActivate")();
            refs->module.attr("_SvcLogRD").attr("_GetInstance")(py::arg("bCreate_") = true);
        } else if (which == "eSvcDisp") {
            refs->module.attr("_SvcDispatcher").attr("_GetInstance")(py::arg("bCreate_") = true);
        } else if (which == "eSvcProcMgr") {
            refs->procMgrCls.attr("_GetInstance")(py::arg("bCreate_") = true);
        } else {
            refs->module.attr("_SvcTimerAdmin").attr("_GetInstance")();
        }
        py::object inst = fs.attr("_GetFwsInstance")(id);
        ok = !inst.is_none() && Truth(fs.attr("IsActiveFws")(id)) && AddFws(self, id, inst);
        if (!ok) {
            if (!inst.is_none()) inst.attr(ZEQ_NAME("CleanUp"))();
            return false;
        }
    }
    if (ok) self.attr(refs->bA.c_str()) = true;
    return true;
}

std::vector<long> Keys(const py::object& dc, bool descending) {
    std::vector<long> keys;
    for (py::handle k : dc) keys.push_back(k.cast<long>());
    std::sort(keys.begin(), keys.end());
    if (descending) std::reverse(keys.begin(), keys.end());
    return keys;
}

// After a failed creation: the created services, highest id first (the
// timer class's manager withdrawn before the timer manager goes).
void CleanUpCreated(py::handle self) {
    py::object dc = self.attr(refs->dc.c_str());
    if (!dc.is_none() && py::len(dc) > 0) {
        for (long key : Keys(dc, true)) {
            py::object id = refs->fwsID(key);
            if (Truth(id.attr("isFwsTmrMgr"))) refs->module.attr("_CoreTimer").attr("_SetTimerMgr")(py::none());
            py::object svc = dc.attr("pop")(key);
            svc.attr(ZEQ_NAME("CleanUp"))();
        }
        dc.attr("clear")();
    }
    self.attr(refs->dc.c_str()) = py::none();
}

void Construct(py::handle self) {
    refs->slotsBase.attr("__init__")(self);
    self.attr("_md") = py::none();
    self.attr(refs->bA.c_str()) = py::none();
    self.attr(refs->dc.c_str()) = py::none();
    // The service base's and the runnable's fields read None until the
    // service base is built.
    self.attr("_AbsFwService__sid") = py::none();
    refs->runnable.attr("__init__")(self, py::arg("doSkipSetup_") = true);

    py::object fs = refs->fwService;
    if (fs.attr("GetDefinedFwsNum")().cast<long>() <= 0 ||
        !Truth(fs.attr("IsDefinedFws")(Id("eSvcMain"), py::arg("bWarn_") = true))) {
        Report("VFE_00067");
        return;
    }
    py::object names = refs->cls.get().attr("GetMCApiMNL")();
    if (!refs->baseTools.attr("_GetNumAttributes")(self, names, true).equal(py::int_(py::len(names)))) {
        Report("VFE_00068");
        return;
    }
    py::object to = refs->timeout.attr("CreateTimeoutSec")(3);
    py::object alert = refs->timeAlert(to.attr("toNSec"));
    to.attr(ZEQ_NAME("CleanUp"))();
    py::object card = refs->taskXSheet(py::arg("bLcMonitor_") = true);
    fs.attr("__init__")(self, refs->rblType.attr("eCoreMainRbl"), py::arg("rblXM_") = py::none(),
                        py::arg("runLogAlert_") = alert, py::arg("txCard_") = card);
    card.attr(ZEQ_NAME("CleanUp"))();
    py::object md = refs->runnable.attr("_GetDataMutex")(self);
    if (self.attr(ZEQ_NAME("_rblType")).is_none() || md.is_none()) {
        self.attr(ZEQ_NAME("CleanUp"))();
    } else if (!CreateServices(self)) {
        CleanUpCreated(self);
        self.attr(ZEQ_NAME("CleanUp"))();
    }
    if (!py::object(self.attr(ZEQ_NAME("_rblType"))).is(py::object(refs->rblType.attr("eCoreMainRbl")))) {
        Report("VFE_00069");
        EndBacklogOnConsole();
        return;
    }
    self.attr("_md") = md;
}

void SetAwaiting(py::handle self, bool value) {
    py::object md = self.attr("_md");
    if (md.is_none()) return;
    zeqkit::UnderMutex(
        refs->lockApi, md, [&] { self.attr(refs->bA.c_str()) = value; }, [] {});
    // The main task's wait for the end of the custom set-up ends with it.
    if (!value) refs->taskToolsApi->PulseLcChange();
}

bool StartFWCs(py::handle self) {
    py::object fs = refs->fwService;
    if (fs.attr("GetDefinedFwsNum")().cast<long>() < 2) {
        SetAwaiting(self, false);
        return true;
    }
    bool res = false;
    py::object dc = self.attr(refs->dc.c_str());
    std::vector<long> keys = dc.is_none() ? std::vector<long>() : Keys(dc, false);
    for (long key : keys) {
        py::object id = refs->fwsID(key);
        py::object svc = dc[py::int_(key)];
        try {
            res = Truth(svc.attr("Start")());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (!res) {
            Report("VFE_00075");
            break;
        }
        res = Truth(svc.attr("isRunning"));
        if (!res) {
            Report("VFE_00076");
            break;
        }
        if (Truth(id.attr("isFwsTmrMgr"))) refs->module.attr("_CoreTimer").attr("_SetTimerMgr")(svc);
        if (id.is(Id("eSvcLogRD"))) {
            py::object courier = refs->courierCls.attr("_GetInstance")();
            courier.attr("_ADeactivate")(py::arg("bCSEnabled_") = refs->share->IsLogRDConsoleSinkEnabled() == 1,
                                         py::arg("bHLEnabled_") = py::none(), py::arg("lrds_") = svc);
        }
    }
    if (!res) {
        for (long key : keys) {
            py::object svc = dc[py::int_(key)];
            if (Truth(svc.attr("isRunning"))) svc.attr("Stop")();
        }
        EndBacklogOnConsole();
    }
    SetAwaiting(self, false);
    return res;
}

bool IsInvalid(py::handle self) { return Truth(self.attr(ZEQ_NAME("_isInvalid"))); }

bool IsAwaiting(py::handle self) {
    if (IsInvalid(self) || self.attr(refs->bA.c_str()).is_none()) return false;
    py::object md = self.attr("_md");
    if (md.is_none()) return false;
    return zeqkit::UnderMutex(
        refs->lockApi, md, [&] { return Truth(self.attr(refs->bA.c_str())); }, [] { return false; });
}

bool IsDone(py::handle self) {
    if (IsInvalid(self) || self.attr(refs->bA.c_str()).is_none()) return true;
    py::object md = self.attr("_md");
    if (md.is_none()) return true;
    return zeqkit::UnderMutex(
        refs->lockApi, md,
        [&] {
            if (Truth(self.attr(refs->bA.c_str()))) return false;
            py::object dc = self.attr(refs->dc.c_str());
            if (dc.is_none()) return true;
            for (long key : Keys(dc, true))
                if (!Truth(dc[py::int_(key)].attr("isRunning"))) return false;
            return true;
        },
        [] { return true; });
}

void DefineClass(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_SvcMainBase", py::make_tuple(refs->fwService));
    b.Doc("Base of the main service: creates, starts and watches the other framework services.");
    refs->dc = b.Mangle("__dc");
    refs->bA = b.Mangle("__bA");
    b.Slots({"_md", refs->dc.c_str(), refs->bA.c_str()});
    py::list mcamn;
    for (const char* api : {"ePrepareCeasing", "eRunCeaseIteration", "eProcFwcErrorHandlerCallback",
                            "eOnRunProgressNotification"})
        mcamn.append(refs->apiID.attr(api).attr("functionName"));
    b.Attr("__mcamn", mcamn);
    const std::string mcamnName = b.Mangle("__mcamn");

    b.Method("__init__", &Construct, py::arg("self"));
    b.Method("_StartFWCs", &StartFWCs, py::arg("self"));
    b.Method(
        "_ToString",
        [](py::handle self, py::object bVerbose_, py::object annex_) {
            return refs->fwService.attr("_ToString")(self, py::arg("bVerbose_") = bVerbose_,
                                                     py::arg("annex_") = annex_);
        },
        py::arg("self"), py::arg("bVerbose_") = false, py::arg("annex_") = py::none());
    b.Method(
        "_CleanUp",
        [](py::handle self) {
            refs->fwService.attr("_CleanUp")(self);
            self.attr("_md") = py::none();
            self.attr(refs->bA.c_str()) = py::none();
            self.attr(refs->dc.c_str()) = py::none();
            EndBacklogOnConsole();
        },
        py::arg("self"));
    b.Property("_isAwaitingCustomSetup", &IsAwaiting);
    b.Property("_isCustomSetupDone", &IsDone);
    b.Property("_isCustomSetupFailed", [](py::handle self) {
        if (IsInvalid(self) || self.attr(refs->bA.c_str()).is_none() || IsAwaiting(self)) return false;
        return !IsDone(self);
    });
    b.Static("_GetMCApiMNL", [mcamnName]() {
        py::list res;
        py::object base = refs->fwService.attr("_GetMCApiMNL")();
        if (!base.is_none())
            for (py::handle n : base) res.append(n);
        for (py::handle n : refs->cls.get().attr(mcamnName.c_str())) res.append(n);
        return res;
    });
    b.Method("__AddFws", &AddFws, py::arg("self"), py::arg("fwSID_"), py::arg("fwc_"));
    refs->cls.set(b.Build());
}

}  // namespace

ZEQKIT_MODULE(svcmainbase, m) {
    m.doc() = "Base of the main service: the framework services it creates, starts and watches.";
    refs.Create();
    refs->module = m;
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->fwService = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.abstractsvc", "_AbsFwService");
    refs->runnable = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->rblType = ImportFrom(m, tt, "_ERblType");
    refs->fwsID = ImportFrom(m, tt, "_EFwsID");
    refs->apiID = ImportFrom(m, tt, "_ERblApiID");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->timeout = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    refs->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    refs->baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    refs->codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->courierCls = ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logrdcourier", "_LogRDCourier");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.svcdisp", "_SvcDispatcher");
    refs->procMgrCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.svcprocmgr", "_SvcProcMgr");
    static constexpr zeqkit::LateName kLate[] = {
        {"_SvcLogRD", "_rfw.fwssys.fwcore.ipc.fws.svclogrd", "_SvcLogRD", nullptr}};
    zeqkit::LateNames(m, kLate);
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    py::object sshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    refs->share = zeqkit::capi::ImportSvcSShareApi();
    if (!refs->share) throw py::error_already_set();
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();
    refs->taskToolsApi = zeqkit::capi::ImportTaskToolsApi();
    if (!refs->taskToolsApi) throw py::error_already_set();
    // The timer classes only where timers are configured.
    if (Truth(sshare.attr("_IsSubsysTmrDisabled")())) {
        py::object object = zeqkit::StdAttr("builtins", "object");
        m.attr("_SvcTimerAdmin") = object;
        m.attr("_CoreTimer") = object;
    } else {
        ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.svctimeradmin", "_SvcTimerAdmin");
        ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.coretimer", "_CoreTimer");
    }
    DefineClass(m);
}
