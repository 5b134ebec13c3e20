// The start-up policy _CoreStartupPolicy: for one start of the framework the
// start-up flag mask (release mode), the package root directory and the
// lifecycle target scope, with the nested flag enumeration _ESUPFlag.
//
// Two class-wide values latch the decisions for the process: the default
// flag mask (release mode from the first construction on) and the target
// scope of the first policy that got as far as the target-scope step; every
// later policy must agree with it. Neither is ever reset.
//
// Owner-protected: the owner ends a policy with CleanUpByOwnerRequest and its
// pass; a plain CleanUp() is refused by the base. Built on the start path
// before the framework's threads exist and only read afterwards, so nothing
// here takes a lock (the latches are written by the start path only).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

constexpr const char* kBm = "_CoreStartupPolicy__bm";
constexpr const char* kTs = "_CoreStartupPolicy__ts";
constexpr const char* kRd = "_CoreStartupPolicy__rd";
constexpr const char* kSupBm = "_CoreStartupPolicy__SUP_BM";
constexpr const char* kSupTs = "_CoreStartupPolicy__SUP_TS";

struct Refs {
    py::object protBase;    // _ProtAbsSlotsObject
    py::object bitMask;     // _EBitMask
    py::object tdbEngine;   // _CoreTDbEngine
    py::object lcConfig;    // _LcConfig
    py::object vlogport;    // module (functions read at each report)
    py::object errorCodes;  // _EFwErrorCode
    py::object strEmpty;    // _CommonDefines._STR_EMPTY
    ClassHandle flagCls;    // _CoreStartupPolicy._ESUPFlag
    ClassHandle cls;        // _CoreStartupPolicy
};
zeqkit::ModuleState<Refs> refs;

bool IsInvalid(py::handle self) { return self.attr(kTs).is_none(); }

py::object DefineFlag(py::module_& m, const py::object& fwIntFlag) {
    ClassBuilder b(m, "_ESUPFlag", py::make_tuple(fwIntFlag));
    b.Attr("__qualname__", py::str("_CoreStartupPolicy._ESUPFlag"));
    b.Attr("ebfNone", py::int_(0));
    b.Attr("ebfRM", py::int_(1024));
    b.Property("compactName", [](py::handle self) {
        const std::string name = py::str(self.attr("name"));
        return py::str(name.size() > 3 ? name.substr(3) : std::string());
    });
    b.Static(
        "_IsRMSet",
        [](py::object eSUPMask_) {
            return refs->bitMask.attr("IsEnumBitFlagSet")(eSUPMask_, refs->flagCls.attr("ebfRM"));
        },
        py::arg("eSUPMask_"));
    b.Static(
        "_AddSUPFlag",
        [](py::object eSUPMask_, py::object eSUPFlag_) {
            return refs->bitMask.attr("AddEnumBitFlag")(eSUPMask_, eSUPFlag_);
        },
        py::arg("eSUPMask_"), py::arg("eSUPFlag_"));
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    py::delattr(m, "_ESUPFlag");
    refs->flagCls.set(cls);
    return cls;
}

// The default flag mask, set once to release mode.
void CheckSetDefaultBM() {
    const py::object& cls = refs->cls.get();
    if (cls.attr(kSupBm).is_none()) cls.attr(kSupBm) = refs->flagCls.attr("ebfRM");
}

// Root-directory step: the flag mask and the package root.
bool SetUpRootDir(py::handle self) {
    CheckSetDefaultBM();
    py::tuple pair = refs->tdbEngine.attr("_GetZeqkitRootAbsPath")();
    py::object root = pair[0];
    if (root.is_none()) return false;
    self.attr(kBm) = refs->cls.get().attr(kSupBm);
    self.attr(kRd) = root;
    return true;
}

// Target-scope step: latches the scope of the first policy, compares later ones.
bool SetUpTargetScope(py::handle self) {
    const py::object& cls = refs->cls.get();
    py::object latched = cls.attr(kSupTs);
    if (latched.is_none()) {
        cls.attr(kSupTs) = refs->lcConfig.attr("GetTargetScope")();
    } else if (zeqkit::Compare(latched, refs->lcConfig.attr("GetTargetScope")(), Py_NE)) {
        py::object msg = py::str("Mismatch of target scope: {} vs. {}")
                             .attr("format")(latched.attr("value"), refs->lcConfig.attr("GetTargetScope")().attr("value"));
        refs->vlogport.attr("_XLogFatalEC")(refs->errorCodes.attr("FE_00901"), msg);
        return false;
    }
    self.attr(kTs) = cls.attr(kSupTs);
    return true;
}

void DefinePolicy(py::module_& m, const py::object& fwIntFlag) {
    ClassBuilder b(m, "_CoreStartupPolicy", py::make_tuple(refs->protBase));
    b.Doc("Start-up policy of one framework start: release mode, package root and lifecycle target scope.");
    b.Attr("_ESUPFlag", DefineFlag(m, fwIntFlag));
    b.Slots({"__bm", "__ts", "__rd"});
    b.Attr("__SUP_BM", py::none());
    b.Attr("__SUP_TS", py::none());
    refs->cls = b.handle();

    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_) {
            // A repeated construction leaves the live policy as it is.
            if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
            self.attr(kBm) = py::none();
            self.attr(kRd) = py::none();
            self.attr(kTs) = py::none();
            refs->protBase.attr("__init__")(self, ppass_);
            if (zeqkit::Truth(zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")))) return;  // refused pass
            if (SetUpRootDir(self)) SetUpTargetScope(self);
        },
        py::arg("self"), py::arg("ppass_"));
    b.Property("isValid", [](py::handle self) { return !IsInvalid(self); });
    b.Property("_isReleaseModeEnabled", [](py::handle self) -> py::object {
        if (IsInvalid(self)) return py::bool_(false);
        return refs->flagCls.attr("_IsRMSet")(self.attr(kBm));
    });
    b.Property("_isDevModeEnabled", [](py::handle) { return false; });
    b.Property("_lcTargetScope", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::object(py::none()) : self.attr(kTs);
    });
    b.Property("_zeqkitRootDir", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::object(py::none()) : self.attr(kRd);
    });
    b.Method("_ToString", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::object(py::none()) : refs->strEmpty;
    });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        self.attr(kBm) = py::none();
        self.attr(kRd) = py::none();
        self.attr(kTs) = py::none();
    });
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Static("__CheckSetDefaultBM", []() { CheckSetDefaultBM(); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(corestartuppolicy, m) {
    m.doc() = "Start-up policy of the framework.";
    Refs& r = refs.Create();
    m.attr("unique") = zeqkit::StdAttr("enum", "unique");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = r.vlogport;
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcScope");
    r.lcConfig = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_LcConfig");
    const py::object fwIntFlag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    r.strEmpty = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    r.protBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_ProtAbsSlotsObject");
    r.bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.tdbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");

    DefinePolicy(m, fwIntFlag);
}
