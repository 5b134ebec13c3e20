// The log-manager slot: the abstract log manager _AbsLogAdmin and its
// class-wide field _sgltn, through which every logging call reaches the
// installed log manager. The concrete log manager derives from this class
// (as a second base) and is the only writer of the slot.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(alogadmin, m) {
    m.doc() = "The log-manager slot of the logging interface.";
    // The declared type of the log type of a request.
    m.attr("_ELogType") = py::module_::import("_rfw.fwssys.fwcore.logging.logconsts").attr("_ELogType");

    ClassBuilder b(m, "_AbsLogAdmin", py::tuple());
    // No instance layout of its own, so that a log manager can take it as a
    // second base next to a base with slots.
    b.Slots({});
    b.Attr("_sgltn", py::none());
    const zeqkit::ClassHandle cls = b.handle();
    b.EmptyInit();
    // Always the field of _AbsLogAdmin itself, whatever class it is asked through.
    b.Static("GetInstance", [cls]() { return cls.attr("_sgltn"); });
    b.Method("ToString", [](py::handle) { return py::none(); });
    b.Method("CleanUp", [](py::handle) { return py::none(); });
    b.Method(
        "_AddLog",
        [](py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle) {
            return py::none();
        },
        py::arg("self"), py::arg("logType_"), py::arg("msg_") = py::none(), py::arg("errCode_") = py::none(),
        py::arg("sysOpXcp_") = py::none(), py::arg("xcpTraceback_") = py::none(),
        py::arg("unhZeqBaseXcp_") = py::none(), py::arg("logportOpOption_") = py::none());
    b.Method("_GetCurrentXTaskError", [](py::handle) { return py::none(); });
    b.Method("_GetCurrentXTaskErrorEntry", [](py::handle, py::handle) { return py::none(); }, py::arg("self"),
             py::arg("xuErrUniqueID_"));
    b.Method("_ClearCurrentXTaskError", [](py::handle) { return py::none(); });
    b.Build();
}
