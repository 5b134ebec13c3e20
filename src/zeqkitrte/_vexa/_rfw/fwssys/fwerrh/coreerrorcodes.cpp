// Error codes: the one catalogue _EFwErrorCode of the run-time environment.
//
// An integer enumeration of five families, defined block by block in this
// order: lifecycle set-up failure codes (FE_LCSF_), code-only framework error
// codes (VFE_), code-only user error codes (VUE_), framework error codes (FE_)
// and user error codes (UE_). The codes of the fatal families are the class
// constant __FE_OFFSET (0x8000) plus their net value; user codes are plain
// numbers below it. A code is fatal when its value lies above the offset.
//
// The names and values come from data/errorcodes.tsv, turned into a static
// table at build time. The class is created once, at module load, through the
// interpreter's enum metaclass, with its members installed in one pass over
// the table (enumbuild.hpp), and never changes afterwards; the views are pure
// functions of a member's value, so any thread may read them unlocked.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/enumbuild.hpp>
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/tables/errorcodes.hpp>

#include <pybind11/pybind11.h>

#include <string>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Lt;
using zeqkit::StdAttr;

namespace {

namespace table = zeqkit::tables::errorcodes;

constexpr long long kFeOffset = 0x8000;
constexpr const char* kOffsetName = "__FE_OFFSET";

// The class constant's value, read anew from the class at every call.
py::object FeOffset(const ClassHandle& cls) {
    return cls.attr(zeqkit::MangleName("_EFwErrorCode", kOffsetName).c_str());
}

void DefineFwErrorCode(py::module_& m) {
    py::object nonmember = StdAttr("enum", "nonmember");
    ClassBuilder b(m, "_EFwErrorCode", py::make_tuple(StdAttr("enum", "IntEnum")));

    // The offset is a class constant, not a member. The enum dictionary would
    // take a private name of a class whose name starts with an underscore for
    // a member, so the constant is handed over explicitly as a non-member.
    const py::int_ offset(kFeOffset);
    b.Attr(kOffsetName, nonmember(offset));

    zeqkit::EnumMembers members;
    members.Reserve(table::kCount);
    for (const table::Entry& e : table::kEntries) {
        long long value = e.value;
        if (e.base != nullptr) {
            if (std::string_view(e.base) != kOffsetName)
                throw std::runtime_error(std::string("unknown base of error code ") + e.name);
            value += kFeOffset;
        }
        members.Add(e.name, py::int_(value));
    }

    const ClassHandle cls = b.handle();
    const std::string netValueName = b.Mangle("__netValue");

    // Net value: the value less the offset for a fatal code, else the value.
    b.Property("__netValue", [cls](py::handle self) -> py::object {
        py::object off = FeOffset(cls);
        py::object value = self.attr("value");
        if (Lt(off, value)) return value.attr("__sub__")(off);
        return value;
    });
    b.Property("toStr", [](py::handle self) {
        return py::str("0x{0:04X}").format(self.attr("value"));
    });
    b.Property("toInt", [netValueName](py::handle self) { return self.attr(netValueName.c_str()); });
    b.Property("toSInt", [netValueName](py::handle self) {
        return self.attr(netValueName.c_str()).attr("__mul__")(py::int_(-1));
    });
    zeqkit::BuildEnum(b, members, {StdAttr("enum", "unique")});
}

}  // namespace

ZEQKIT_MODULE(coreerrorcodes, m) {
    m.doc() = "Error codes of the run-time environment.";
    DefineFwErrorCode(m);
}
