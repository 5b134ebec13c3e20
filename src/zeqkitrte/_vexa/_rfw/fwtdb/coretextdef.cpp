// The stored text table: one enciphered entry per text identifier.
//
// The entries are generated at build time from the text catalogue; each is
// the hexadecimal text of an AES-256-GCM ciphertext with its tag, made under
// the nonce of its own identifier.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct StoredEntry {
    long value;
    const char* hex;
};

constexpr StoredEntry kTable[] = {
#include "coretextdef_table.inc"
};

}  // namespace

ZEQKIT_MODULE(coretextdef, m) {
    m.doc() = "The stored text table of the text database.";
    py::object textIdCls = py::module_::import("_rfw.fwtdb.coretextid").attr("_ECoreTextID");
    m.attr("_ECoreTextID") = textIdCls;
    // The identifier of each value, from the enumeration's own value map
    // (what calling the class answers for a value it has, without its call
    // in Python code); a value the map lacks goes through the class.
    py::object valueMap = textIdCls.attr("_value2member_map_");
    // A new mapping on every call: the store empties the one it receives.
    zeqkit::Def(m, 
        "_GetCoreTextDefines",
        [textIdCls, valueMap]() {
            py::dict table;
            const bool plainMap = PyDict_CheckExact(valueMap.ptr());
            for (const StoredEntry& e : kTable) {
                py::int_ value(e.value);
                PyObject* found = nullptr;
                const int r = plainMap ? PyDict_GetItemRef(valueMap.ptr(), value.ptr(), &found) : 0;
                if (r < 0) throw py::error_already_set();
                py::object id = r > 0 ? py::reinterpret_steal<py::object>(found) : textIdCls(value);
                if (PyDict_SetItem(table.ptr(), id.ptr(), py::str(e.hex).ptr()) < 0) throw py::error_already_set();
            }
            return table;
        });
}
