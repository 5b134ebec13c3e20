// A small extension module for tests/test_enummembers.py: installs members
// into an enumeration class that has none, in one pass, as the package's
// modules do for their enumeration bodies (include/zeqkit/enumbuild.hpp).
//   Install(cls, [(name, value), ...])  a value of None: numbered by the
//                                       class's own rule (enum.auto())
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/extmodule.hpp>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

ZEQKIT_MODULE(enummembers_probe, m) {
    m.def("Install", [](py::object cls, py::list items) {
        std::vector<std::pair<std::string, py::object>> members;
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object value = py::reinterpret_borrow<py::object>(pair[1]);
            members.emplace_back(py::str(pair[0]).cast<std::string>(), value.is_none() ? py::object() : value);
        }
        zeqkit::InstallEnumMembersInto(cls, members);
        return cls;
    });
}
