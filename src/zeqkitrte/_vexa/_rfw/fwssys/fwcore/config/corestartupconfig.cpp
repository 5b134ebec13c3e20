// The start-up configuration _CoreStartupConfig: a read-only facade over the
// start-up policy and the parsed start options of one framework start. It
// answers validity, release mode, the two log levels (decoded from the
// option words), whether the framework log level is silent and the three
// log-line switches, each computed from the policy or the options at the
// moment of the query.
//
// Owner-protected; it refers to the policy and the options but never changes
// or ends them. Read at start-up and by the log manager's state construction
// only, so it is cold code; its two slots are written by the constructor and
// the owner clean-up only, and every answer is a plain read.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

constexpr const char* kSup = "_CoreStartupConfig__sup";
constexpr const char* kSopt = "_CoreStartupConfig__sopt";

struct Refs {
    py::object protBase;  // _ProtAbsSlotsObject
    py::object logLevel;  // _ELogLevel
    py::object strEmpty;  // _CommonDefines._STR_EMPTY
};
zeqkit::ModuleState<Refs> refs;

bool IsInvalid(py::handle self) { return self.attr(kSup).is_none(); }

// A boolean answer: false while invalid, else f(policy, options).
template <typename F>
auto Flag(F f) {
    return [f](py::handle self) -> py::object {
        if (IsInvalid(self)) return py::bool_(false);
        return f(self.attr(kSup), self.attr(kSopt));
    };
}

py::object Negated(const py::object& v) { return py::bool_(!zeqkit::Truth(v)); }

// A log level: none while invalid, else the decoded word of the options.
auto Level(const char* word) {
    return [word](py::handle self) -> py::object {
        if (IsInvalid(self)) return py::none();
        return refs->logLevel.attr("Decode")(self.attr(kSopt).attr(word));
    };
}

void DefineConfig(py::module_& m) {
    ClassBuilder b(m, "_CoreStartupConfig", py::make_tuple(refs->protBase));
    b.Doc("Read-only start-up configuration of one framework start.");
    b.Slots({"__sup", "__sopt"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object coreStartupPolicy_, py::object fwSOpt_) {
            // A repeated construction leaves the live configuration as it is.
            if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
            self.attr(kSup) = py::none();
            self.attr(kSopt) = py::none();
            refs->protBase.attr("__init__")(self, ppass_);
            if (zeqkit::Truth(zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")))) return;  // refused pass
            // The policy is asked first; the options only when it is valid.
            if (!zeqkit::Truth(coreStartupPolicy_.attr("isValid")) || !zeqkit::Truth(fwSOpt_.attr("_isValid"))) {
                self.attr("CleanUpByOwnerRequest")(ppass_);
                return;
            }
            self.attr(kSup) = coreStartupPolicy_;
            self.attr(kSopt) = fwSOpt_;
        },
        py::arg("self"), py::arg("ppass_"), py::arg("coreStartupPolicy_"), py::arg("fwSOpt_"));
    b.Property("_isValid", [](py::handle self) { return !IsInvalid(self); });
    b.Property("_isReleaseModeEnabled", Flag([](const py::object& sup, const py::object&) {
                   return py::bool_(zeqkit::Truth(sup.attr("_isReleaseModeEnabled")));
               }));
    b.Property("_isSilentFwLogLevel",
               Flag([](const py::object&, const py::object& sopt) { return sopt.attr("_IsSilentFwLogLevel")(); }));
    b.Property("_isLogTimestampEnabled", Flag([](const py::object&, const py::object& sopt) {
                   return Negated(sopt.attr("_isLogTimestampDisabled"));
               }));
    b.Property("_isLogHighlightingEnabled", Flag([](const py::object&, const py::object& sopt) {
                   return Negated(sopt.attr("_isLogHighlightingDisabled"));
               }));
    b.Property("_isLogCallstackEnabled", Flag([](const py::object&, const py::object& sopt) {
                   return Negated(sopt.attr("_isLogCallstackDisabled"));
               }));
    b.Property("_isUserSuppressFwWarningsEnabled", Flag([](const py::object&, const py::object& sopt) {
                   return sopt.attr("_isUserSuppressFwWarningsEnabled");
               }));
    b.Property("_userLogLevel", Level("_userLogLevel"));
    b.Property("_fwLogLevel", Level("_fwLogLevel"));
    b.Method("_ToString", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::object(py::none()) : refs->strEmpty;
    });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        if (IsInvalid(self)) return;
        self.attr(kSup) = py::none();
        self.attr(kSopt) = py::none();
    });
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(corestartupconfig, m) {
    m.doc() = "Start-up configuration of the framework.";
    Refs& r = refs.Create();
    r.strEmpty = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    r.protBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_ProtAbsSlotsObject");
    r.logLevel = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogLevel");
    DefineConfig(m);
}
