// The timer-manager service _SvcTimerAdmin: a framework service with the
// runnable type eFwTmrMgrRbl (service id eFwsTmrMgr), created once per
// process by _GetInstance together with its task profile. It registers in
// the service table like every service and can be started, watched, stopped
// and cleaned up; it runs no timers (its run and tear-down only answer
// whether it still runs).
//
// State: the singleton and its task profile (zeqkit/svcsingleton.hpp:
// created under a creation claim, not a lock, since the task profile takes a
// creation lock of its own; concurrent first calls give one service).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/svcsingleton.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ImportFrom;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object fwService, rblType, taskXSheet, timeout, timeAlert, profile, rightFlag;
    zeqkit::ClassHandle cls;
    zeqkit::ServiceSingleton singleton;  // the service and its task profile
};
zeqkit::ModuleState<Refs> refs;

void Construct(py::handle self) {
    py::object card = refs->taskXSheet();
    py::object to = refs->timeout.attr("CreateTimeoutSec")(3);
    py::object alert = refs->timeAlert(to.attr("toNSec"));
    to.attr(ZEQ_NAME("CleanUp"))();
    refs->fwService.attr("__init__")(self, refs->rblType.attr("eFwTmrMgrRbl"), py::arg("runLogAlert_") = alert,
                                     py::arg("txCard_") = card);
    card.attr(ZEQ_NAME("CleanUp"))();
}

py::object GetInstance(py::handle bCreate_) {
    return refs->singleton.Get(
        Truth(bCreate_), [] { return refs->cls.get()(); }, refs->profile,
        refs->rightFlag.attr("_CoreTaskRightDefaultMask")(), [] {});
}

// Releases the service base of every instance whose base registered; the
// singleton and its profile only for the singleton itself.
void CleanUpService(py::handle self) {
    py::object prf = refs->singleton.Withdraw(self);
    refs->fwService.attr("_CleanUp")(self);
    if (!prf.is_none()) prf.attr(ZEQ_NAME("CleanUp"))();
}

}  // namespace

ZEQKIT_MODULE(svctimeradmin, m) {
    m.doc() = "The timer-manager service.";
    refs.Create();
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->fwService = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.abstractsvc", "_AbsFwService");
    refs->rblType = ImportFrom(m, tt, "_ERblType");
    refs->rightFlag = ImportFrom(m, tt, "_ETaskRightFlag");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->profile = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile");
    refs->timeout = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    refs->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");

    zeqkit::ClassBuilder b(m, "_SvcTimerAdmin", py::make_tuple(refs->fwService));
    b.Doc("The timer-manager service: a framework service without timers of its own.");
    b.Slots({});
    b.Method("__init__", &Construct, py::arg("self"));
    b.Static("_GetInstance", &GetInstance, py::arg("bCreate_") = true);
    b.Method("_RunExecutable", [](py::handle self) { return self.attr(ZEQ_NAME("isRunning")); }, py::arg("self"));
    b.Method("_TearDownExecutable", [](py::handle self) { return self.attr(ZEQ_NAME("isRunning")); },
             py::arg("self"));
    b.Method("_CleanUp", &CleanUpService, py::arg("self"));
    refs->cls.set(b.Build());
}
