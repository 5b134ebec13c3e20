// The timer-manager service _SvcTimerAdmin: a framework service with the
// runnable type eFwTmrMgrRbl (service id eFwsTmrMgr), created once per
// process by _GetInstance together with its task profile. It registers in
// the service table like every service and can be started, watched, stopped
// and cleaned up; it runs no timers (its run and tear-down only answer
// whether it still runs).
//
// State: the singleton and its task profile, two references of this module
// read and written through their own leaf mutexes, and the creation claim:
// one atomic flag that the first creating caller takes (compare and set)
// and gives back when the singleton is made or refused. Creating builds the
// service and its task profile, whose own creation lock may not be taken
// under another one, so no lock is held while they are built; a concurrent
// first call waits (detached, bounded) for the claim to end and answers
// the singleton then, so concurrent first calls give one service.
#include <zeqkit/atomicref.hpp>
#include <zeqkit/creationclaim.hpp>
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
    zeqkit::AtomicRef singleton, taskProfile;
    zeqkit::CreationClaim creating;
};
zeqkit::ModuleState<Refs> refs;

constexpr int kClaimWaitSec = 30;  // a concurrent first call waits at most this long

py::object Loaded(PyObject* p) { return p ? py::reinterpret_steal<py::object>(p) : py::none(); }

void Construct(py::handle self) {
    py::object card = refs->taskXSheet();
    py::object to = refs->timeout.attr("CreateTimeoutSec")(3);
    py::object alert = refs->timeAlert(to.attr("toNSec"));
    to.attr(ZEQ_NAME("CleanUp"))();
    refs->fwService.attr("__init__")(self, refs->rblType.attr("eFwTmrMgrRbl"), py::arg("runLogAlert_") = alert,
                                     py::arg("txCard_") = card);
    card.attr(ZEQ_NAME("CleanUp"))();
}

py::object Create() {
    py::object svc = refs->cls.get()();
    if (svc.attr(ZEQ_NAME("_rblType")).is_none()) {
        svc.attr(ZEQ_NAME("CleanUp"))();
        return py::none();
    }
    py::dict attrs;
    attrs[refs->profile.attr("_ATTR_KEY_RUNNABLE")] = svc;
    attrs[refs->profile.attr("_ATTR_KEY_TASK_RIGHTS")] = refs->rightFlag.attr("_CoreTaskRightDefaultMask")();
    py::object prf = refs->profile(py::arg("tpAttrs_") = attrs);
    if (!Truth(prf.attr(ZEQ_NAME("isValid")))) {
        prf.attr(ZEQ_NAME("CleanUp"))();
        svc.attr(ZEQ_NAME("CleanUp"))();  // releases its service base: a later call may try again
        return py::none();
    }
    refs->taskProfile.Store(prf.ptr());
    refs->singleton.Store(svc.ptr());
    return svc;
}

py::object GetInstance(py::handle bCreate_) {
    py::object svc = Loaded(refs->singleton.Load());
    if (!svc.is_none() || !Truth(bCreate_)) return svc;
    zeqkit::ClaimHold hold(refs->creating, refs->creating.Take(kClaimWaitSec));
    if (!hold.taken()) return Loaded(refs->singleton.Load());
    svc = Loaded(refs->singleton.Load());  // made by the caller that held the claim
    return svc.is_none() ? Create() : svc;
}

// Releases the service base of every instance whose base registered; the
// singleton and its profile only for the singleton itself.
void CleanUpService(py::handle self) {
    py::object prf;
    if (refs->singleton.Is(self.ptr())) {
        PyObject* was = refs->singleton.Exchange(nullptr);
        if (was == self.ptr()) prf = Loaded(refs->taskProfile.Exchange(nullptr));
        Py_XDECREF(was);  // self: the caller still holds it
    }
    refs->fwService.attr("_CleanUp")(self);
    if (!prf.is_none()) prf.attr(ZEQ_NAME("CleanUp"))();
}

}  // namespace

PYBIND11_MODULE(svctimeradmin, m, py::mod_gil_not_used()) {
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
