// Interface of the framework main task (_ICoreMain): start it, wait for the
// end of its custom set-up, stop it and hand it the shutdown actions of the
// lifecycle. Its constructor runs the constructor that follows it in the
// object's method order; clean-up is the object base's CleanUp().
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(ifcoremain, m) {
    m.doc() = "Interface of the framework main task.";
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    const auto none = py::none();

    ClassBuilder b(m, "_ICoreMain", py::make_tuple(base));
    b.Slots({});
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self) { zeqkit::InitNext(cls.get(), self); });
    b.NoneMethod("_StartCoreMain", py::arg("semStart_"));
    b.NoneMethod("_StopCoreMain", py::arg("semStop_") = none);
    b.NoneMethod("_FinalizeCustomSetup");
    b.NoneMethod("_ProcShutdownAction", py::arg("sdAction_"), py::arg("failedCompID_") = none,
                 py::arg("frcError_") = none, py::arg("atask_") = none);
    b.Build();
}
