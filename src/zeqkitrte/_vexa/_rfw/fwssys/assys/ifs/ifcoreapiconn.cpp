// Interface of the framework API connector (_ICoreApiConn): the operations
// through which the control API of the front-end reaches the lifecycle
// manager. The connector is owner-protected; its constructor hands the
// owner pass to the next constructor in the object's method order.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(ifcoreapiconn, m) {
    m.doc() = "Interface of the framework API connector.";
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_ProtAbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IXTask");
    for (const char* n : {"ILcFailure", "IRCTask", "IRCCommTask"}) zeqkit::ImportFrom(m, "zeqkitrte.api.apiports", n);
    const auto none = py::none();

    ClassBuilder b(m, "_ICoreApiConn", py::make_tuple(base));
    b.Slots({});
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self, py::object ppass_) { zeqkit::InitNext(cls.get(), self, ppass_); },
             py::arg("self"), py::arg("ppass_"));
    b.NoneMethod("_IsLcErrorFree");
    b.NoneMethod("_IsXTaskRunning", py::arg("xtUID_"));
    b.NoneMethod("_GetLcFailure");
    b.NoneMethod("_GetXTask", py::arg("xtUID_") = 0);
    b.NoneMethod("_GetCurXTask", py::arg("bRcTask_") = false);
    b.NoneMethod("_GetCurRcTask");
    b.NoneMethod("_StopFW");
    b.NoneMethod("_JoinFW");
    b.NoneMethod("_JoinTasks", py::arg("tasks_") = none, py::arg("timeout_") = none);
    b.NoneMethod("_JoinProcesses", py::arg("procs_") = none, py::arg("timeout_") = none);
    b.NoneMethod("_TerminateProcesses", py::arg("procs_") = none);
    b.NoneMethod("_CleanUpByOwnerRequest");
    b.Build();
}
