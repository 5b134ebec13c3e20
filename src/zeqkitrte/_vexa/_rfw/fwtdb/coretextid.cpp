// Text identifiers: _ECoreTextID names every text that the text database
// serves (message texts, format strings, text-form templates, fixed words,
// method names, attribute keys).
//
// A plain enumeration (its members are no integers), unique, defined in the
// order of data/textids.tsv, which is turned into a static table at build
// time. The text table addresses a text by its identifier's value, so the
// values are as binding as the names. The class is created once, at module
// load (its members installed in one pass over the table, enumbuild.hpp), and
// never changes afterwards; any thread may use it unlocked.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/enumbuild.hpp>
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/tables/textids.hpp>

#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;

namespace {

namespace table = zeqkit::tables::textids;

void DefineCoreTextID(py::module_& m) {
    ClassBuilder b(m, "_ECoreTextID", py::make_tuple(StdAttr("enum", "Enum")));
    zeqkit::EnumMembers members;
    members.Reserve(table::kCount);
    for (const table::Entry& e : table::kEntries) {
        if (e.base != nullptr) throw std::runtime_error(std::string("text id with a relative value: ") + e.name);
        members.Add(e.name, py::int_(e.value));
    }
    // The member's name without its first character.
    b.Property("compactName", [](py::handle self) {
        return self.attr("name")[py::slice(1, std::nullopt, std::nullopt)];
    });
    zeqkit::BuildEnum(b, members, {StdAttr("enum", "unique")});
}

}  // namespace

ZEQKIT_MODULE(coretextid, m) {
    m.doc() = "Text identifiers of the text database.";
    DefineCoreTextID(m);
}
