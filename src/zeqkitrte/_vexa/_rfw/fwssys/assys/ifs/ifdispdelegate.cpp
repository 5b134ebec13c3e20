// Interface of a dispatch agent (_IDispAgent): a receiver of messages that
// the dispatcher delivers to through one push that never waits. Its
// constructor runs the constructor that follows it in the object's method
// order; clean-up and text form are those of the object base.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(ifdispdelegate, m) {
    m.doc() = "Interface of a dispatch agent.";
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessage");
    const auto none = py::none();

    ClassBuilder b(m, "_IDispAgent", py::make_tuple(base));
    b.Slots({});
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self) { zeqkit::InitNext(cls.get(), self); });
    for (const char* n : {"_isOperating", "_isFwAgent", "_isXTaskAgent", "_agentTaskID", "_agentName"})
        b.NoneProperty(n);
    b.NoneMethod("_PushMessage", py::arg("msg_"), py::arg("msgDump_"), py::arg("pldDump_") = none,
                 py::arg("bCustomPL_") = none, py::arg("customDesCB_") = none, py::arg("callback_") = none);
    b.Build();
}
