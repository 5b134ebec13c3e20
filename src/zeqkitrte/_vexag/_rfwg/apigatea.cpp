// Implementation-class registry of the API gateway: one class whose class
// attributes (slots) hold the implementation classes and modules the gateway
// reaches. Loading it imports no module of the package; every slot is None
// until the gateway fills its group.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// In declaration order: the eleven slots of the first group, then the ten of
// the second.
constexpr const char* kSlots[] = {
    "_Mlogport",      "_IICoreMessage", "_CXMessage",    "_CXPayload",       "_CXTaskError",
    "_CXMsgCtlImpl",  "_CPTException",  "_CXTaskConfig", "_CXTaskXcpImpl",   "_CXTskXcp",
    "_CPTWrappedException",
    "_Mxlogportbase", "_CRCTAgent",     "_CRCMTAgent",   "_CCoreApiBase",    "_CRteConfig",
    "_CTaskManager",  "_CCoreRteConfig", "_CXMPToolsImpl", "_CXProcessAgent", "_CCoreApiConnectorAP",
};

}  // namespace

PYBIND11_MODULE(apigatea, m, py::mod_gil_not_used()) {
    m.doc() = "Implementation-class registry of the API gateway.";
    ClassBuilder b(m, "_GImpDpy", py::tuple());
    b.Slots({});
    b.Method("__init__", [](py::handle) {});
    for (const char* s : kSlots) b.Attr(s, py::none());
    b.Build();
}
