// Initialiser of the message package: re-exports the names of the message
// model, each the very object of its defining module, one name at a time in
// a fixed order: the identifier enumerations and the validator of
// msgconsts first, then the header and message interfaces of ifcoremessage.
// The order matters: ifcoremessage takes the enumerations from this package
// while this initialiser still runs, so they are bound before its import
// begins.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

ZEQKIT_MODULE(msg, m) {
    m.doc() = "The message model.";
    const std::string pkg = py::str(m.attr("__name__"));
    const std::string consts = pkg + ".msgconsts";
    for (const char* n : {"_EMessagePeer", "_EMessageLabel", "_EMessageType", "_EMessageCluster", "_EMessageChannel",
                          "_SubsysMsgUtil", "_MessageCluster"})
        m.attr(n) = zeqkit::StdAttr(consts.c_str(), n);
    const std::string ifs = pkg + ".ifcoremessage";
    for (const char* n : {"_ICoreMessageHeader", "_ICoreMessage"}) m.attr(n) = zeqkit::StdAttr(ifs.c_str(), n);
}
