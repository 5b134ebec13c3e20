// Definitions both sides of a child-process start share: the exchange error
// ids _EPxsTXErrorID. Exit codes of child processes are read in the same
// number space, so the enumeration also maps an integer back to an id and
// renders an exit code as text. (The process lineage seed joins this module
// with the process connection.)
//
// No state besides the immutable enumeration; the signal numbers bound at
// load are read again at each call.
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;

namespace {

struct IdDef {
    const char* name;
    long value;
};

// Declaration order; after eDontCare each member is one more than the one
// before.
constexpr IdDef kIds[] = {
    {"eSuccess", 0},
    {"eDontCare", 40},
    {"eLowLevelTokenError", 41},
    {"eInvalidXprocessTarget", 42},
    {"eInvalidDXParam", 43},
    {"eAttchToChildProcess", 44},
    {"eCreateRteToken", 45},
    {"eOpenRteToken", 46},
    {"eWriteRteToken", 47},
    {"eUnlinkRteToken", 48},
    {"eUnexpectedTokenPayload", 49},
    {"eInvalidExitCodeByHostProc", 50},
    {"eDetachedFromFW", 51},
    {"eDisallowedXcpDataType", 52},
    {"eDisallowedSuppliedDataType", 53},
    {"eSysExitXcpByChildProcess", 54},
    {"eOtherXcpByChildProcess", 55},
};
constexpr long kSuccess = 0;
constexpr long kDontCare = 40;
constexpr long kLowLevelTokenError = 41;
constexpr long kLast = 55;

zeqkit::TextDb texts;

long ValueOf(py::handle member) {
    const long v = PyLong_AsLong(member.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::str CompactName(py::handle member) {
    const std::string name = py::str(member.attr("_name_"));
    return py::str(name.substr(1));
}

// An integer value that fits a C long, or false for any other object (an
// integer too large for one is outside every range asked about here).
bool SmallInt(py::handle o, long& out) {
    if (!PyLong_Check(o.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(o.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) out = kLast + 1;  // neither an id nor a signal
    return true;
}

void DefineErrorIds(py::module_& m) {
    ClassBuilder b(m, "_EPxsTXErrorID", py::make_tuple(StdAttr("enum", "IntEnum")));
    b.Doc("Results of the parent-to-child exchange of a child process; exit codes share the number space.");
    for (const IdDef& d : kIds) b.Attr(d.name, py::int_(d.value));
    const ClassHandle cls = b.handle();
    py::module_ mod = m;

    b.Property("compactName", [](py::handle self) { return CompactName(self); });
    auto is = [](long value) { return [value](py::handle self) { return ValueOf(self) == value; }; };
    b.Property("_isSuccess", is(kSuccess));
    b.Property("_isDontCare", is(kDontCare));
    b.Property("_isLowLevelTokenError", is(kLowLevelTokenError));

    b.Static(
        "_FromInt2Str",
        [cls, mod](py::handle val_) -> py::str {
            long v = 0;
            if (!SmallInt(val_, v)) return py::str(val_);
            py::str num = py::str(py::reinterpret_steal<py::object>(PyNumber_Long(val_.ptr())));
            if (v == kSuccess || (v >= kDontCare && v <= kLast)) {
                py::object member = cls.get()(py::int_(v));
                return py::str("{}:{}").format(num, CompactName(member));
            }
            // Read at each call, as bound at load.
            if (v == -mod.attr("SIGTERM").cast<long>())
                return py::str("{}:{}").format(num, texts.Str("eLogMsg_XProcLink_TID_021"));
            if (v == -mod.attr("SIGKILL").cast<long>())
                return py::str("{}:{}").format(num, texts.Str("eLogMsg_XProcLink_TID_022"));
            return num;
        },
        py::arg("val_"));
    b.Static(
        "_FromInt",
        [cls](py::handle errID_, py::object default_) -> py::object {
            if (zeqkit::IsInstance(errID_, cls.get())) return py::reinterpret_borrow<py::object>(errID_);
            long v = 0;
            if (!SmallInt(errID_, v)) return default_;
            if (v == kSuccess) return cls.attr("eSuccess");
            if (v < kDontCare || v > kLast) return default_;
            return cls.get()(py::int_(v));
        },
        py::arg("errID_"), py::arg("default_"));
    b.Build({StdAttr("enum", "unique")});
}

}  // namespace

PYBIND11_MODULE(pxsconsts, m, py::mod_gil_not_used()) {
    m.doc() = "Exchange error ids of a child-process start.";
    py::module_ signal = py::module_::import("signal");
    m.attr("SIGTERM") = signal.attr("SIGTERM");
    // A platform without a kill signal renders both as the terminate signal.
    try {
        m.attr("SIGKILL") = signal.attr("SIGKILL");
    } catch (py::error_already_set&) {
        m.attr("SIGKILL") = signal.attr("SIGTERM");
    }
    DefineErrorIds(m);
}
