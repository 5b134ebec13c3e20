// Message interface: the abstract message through which the run-time
// environment handles messages without knowing their class.
//
// So far the module holds the message interface; the header interface comes
// with the message model. The interface holds no state and takes no lock:
// every abstract member answers None, the classifications read the
// message's validity and then its header.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

PYBIND11_MODULE(ifcoremessage, m, py::mod_gil_not_used()) {
    m.doc() = "The message interface.";
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");

    ClassBuilder b(m, "_ICoreMessage", py::make_tuple(slotsBase));
    b.Attr("__slots__", py::list());
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self) {
        py::module_::import("builtins").attr("super")(cls.get(), self).attr("__init__")();
    });
    auto none = [](py::handle) { return py::none(); };
    // A classification: the validity when it is false, else the header's
    // property of the given name.
    auto classify = [](const char* headerProp) {
        return [headerProp](py::handle self) -> py::object {
            py::object valid = self.attr("isValid");
            if (!zeqkit::Truth(valid)) return valid;
            return self.attr("header").attr(headerProp);
        };
    };
    b.Property("isValid", none);
    b.Property("isZeqMsg", classify("isZeqMsgHeader"));
    b.Property("isFwMsg", classify("isFwMsgHeader"));
    b.Property("isInternalMsg", classify("isInternalMsg"));
    b.Property("isBroadcastMsg", classify("isBroadcastMsg"));
    b.Property("uniqueID", none);
    b.Property("header", none);
    b.Property("payload", none);
    b.Method("AttachPayload", [](py::handle, py::handle) { return py::none(); }, py::arg("self"), py::arg("payld_"));
    b.Method("Clone", none);
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    b.Method("_CleanUp", none);
    b.Build();
}
