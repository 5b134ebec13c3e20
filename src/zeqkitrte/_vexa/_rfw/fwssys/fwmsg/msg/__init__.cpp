// Initialiser of the message package: re-exports the names of the message
// model, each the very object of its defining module. So far that is the
// message interface; the identifier enumerations, the validator, the
// message cluster and the header interface join it with the message model.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(msg, m, py::mod_gil_not_used()) {
    m.doc() = "The message model.";
    const std::string pkg = py::str(m.attr("__name__"));
    m.attr("_ICoreMessage") = zeqkit::StdAttr((pkg + ".ifcoremessage").c_str(), "_ICoreMessage");
}
