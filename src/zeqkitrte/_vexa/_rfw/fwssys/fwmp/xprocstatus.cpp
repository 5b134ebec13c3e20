// The state of a child process (_EPState). Its holder _XProcStatus comes
// with the process connection.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

constexpr long kInitialized = 30;
constexpr long kRunning = 31;
constexpr long kDone = 32;
constexpr long kFailed = 33;
constexpr long kTermByCmd = 34;

long Value(py::handle self) {
    const long v = PyLong_AsLong(self.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

PYBIND11_MODULE(xprocstatus, m, py::mod_gil_not_used()) {
    m.doc() = "The state of a child process.";
    py::object fwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    ClassBuilder b(m, "_EPState", py::make_tuple(fwIntEnum));
    b.Attr("ePInitialized", py::int_(kInitialized));
    b.Attr("ePRunning", py::int_(kRunning));
    b.Attr("ePDone", py::int_(kDone));
    b.Attr("ePFailed", py::int_(kFailed));
    b.Attr("ePTermByCmd", py::int_(kTermByCmd));
    b.Property("isPStarted", [](py::handle self) { return Value(self) > kInitialized; });
    b.Property("isPRunning", [](py::handle self) { return Value(self) == kRunning; });
    b.Property("isPDone", [](py::handle self) { return Value(self) == kDone; });
    b.Property("isPFailed", [](py::handle self) { return Value(self) == kFailed; });
    b.Property("isPTerminated", [](py::handle self) { return Value(self) > kRunning; });
    b.Property("isPTerminatedByCmd", [](py::handle self) { return Value(self) == kTermByCmd; });
    b.Build({zeqkit::StdAttr("enum", "unique")});
}
