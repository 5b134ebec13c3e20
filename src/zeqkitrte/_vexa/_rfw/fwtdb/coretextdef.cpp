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
    // A new mapping on every call: the store empties the one it receives.
    zeqkit::Def(m, 
        "_GetCoreTextDefines",
        [textIdCls]() {
            py::dict table;
            for (const StoredEntry& e : kTable) table[textIdCls(e.value)] = py::str(e.hex);
            return table;
        });
}
