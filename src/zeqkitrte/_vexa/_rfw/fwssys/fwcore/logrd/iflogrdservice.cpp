// Interface of the log-redirection service: what the courier and the
// service's owners may call on it. The service derives from the framework
// service base first and from this interface second, so the interface adds
// no instance layout (empty slots) and uses the default metaclass.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(iflogrdservice, m) {
    m.doc() = "Interface of the log-redirection service.";
    ClassBuilder b(m, "_ILogRDService", py::tuple());
    b.Slots({});
    b.EmptyInit();
    b.Method("_IsPMEnabled", [](py::handle) { return py::none(); });
    b.Method("_AddLR", [](py::handle, py::handle) { return py::none(); }, py::arg("self"), py::arg("logRec_"));
    b.Method("_FlushBacklog", [](py::handle, py::handle, py::handle) { return py::none(); }, py::arg("self"),
             py::arg("backlog_"), py::arg("bHLEnabled_"));
    b.Method("_EnablePM", [](py::handle) { return py::none(); });
    b.Build();
}
