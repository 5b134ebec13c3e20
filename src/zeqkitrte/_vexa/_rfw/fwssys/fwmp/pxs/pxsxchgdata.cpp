// Records that cross the boundary between a parent process and its child:
// the exit record _ChildProcExitData that the child leaves in its token and
// the parent reads back. (The data-exchange record joins this module with
// the process connection.)
//
// The exit record is a plain slotted class without serialisation hooks of
// its own: it travels pickled and is rebuilt in the parent under this
// module's path and name. Each process works on its own record; nothing here
// is shared between threads.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ImportFrom;

namespace {

void DefineExitData(py::module_& m) {
    py::object errIds = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsconsts", "_EPxsTXErrorID");
    py::object commonDefines = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object strEmpty = commonDefines.attr("_STR_EMPTY");
    py::object dontCare = errIds.attr("eDontCare");

    ClassBuilder b(m, "_ChildProcExitData", py::make_tuple());
    b.Doc("Exit record of a child process: exit code, exit data and the exchange error id.");
    const std::string xc = b.Mangle("__xc"), xd = b.Mangle("__xd"), ei = b.Mangle("__ei");
    b.Slots({xc.c_str(), xd.c_str(), ei.c_str()});

    b.Method(
        "__init__",
        [xc, xd, ei, dontCare](py::handle self) {
            self.attr(xc.c_str()) = py::int_(0);
            self.attr(xd.c_str()) = py::none();
            self.attr(ei.c_str()) = dontCare;
        },
        py::arg("self"));
    b.Method("__str__", [strEmpty](py::handle) { return strEmpty; });
    b.Property("isProcessSucceeded", [ei](py::handle self) { return self.attr(ei.c_str()).attr("_isSuccess"); });
    // A value of the wrong type is ignored, unreported.
    b.Property(
        "exitCode", [xc](py::handle self) { return self.attr(xc.c_str()); },
        [xc](py::handle self, py::handle xc_) {
            if (PyLong_Check(xc_.ptr())) self.attr(xc.c_str()) = xc_;
        },
        py::arg("self"), py::arg("xc_"));
    b.Property(
        "exitData", [xd](py::handle self) { return self.attr(xd.c_str()); },
        [xd](py::handle self, py::handle xd_) { self.attr(xd.c_str()) = xd_; }, py::arg("self"), py::arg("xd_"));
    b.Property(
        "errorID", [ei](py::handle self) { return self.attr(ei.c_str()); },
        [ei, errIds](py::handle self, py::handle errID_) {
            if (zeqkit::IsInstance(errID_, errIds)) self.attr(ei.c_str()) = errID_;
        },
        py::arg("self"), py::arg("errID_"));
    b.Build();
}

}  // namespace

PYBIND11_MODULE(pxsxchgdata, m, py::mod_gil_not_used()) {
    m.doc() = "Records exchanged between a parent process and its child.";
    DefineExitData(m);
}
