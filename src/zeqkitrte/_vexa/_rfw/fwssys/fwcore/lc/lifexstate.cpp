// Lifecycle execution state. So far the driver token _LifeXStateDriver:
// the capability that the execution-state history asks of whoever adds or
// removes a phase. It is owner-protected, holds nothing of its own (empty
// slots) and keeps the clean-up ban of its base.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

PYBIND11_MODULE(lifexstate, m, py::mod_gil_not_used()) {
    m.doc() = "Lifecycle execution state: the driver token.";
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_ProtAbsSlotsObject");
    ClassBuilder b(m, "_LifeXStateDriver", py::make_tuple(base));
    b.Slots({});
    b.Method("__init__", [base](py::handle self, py::object ppass_) { base.attr("__init__")(self, ppass_); },
             py::arg("self"), py::arg("ppass_"));
    b.Build();
}
