// Subsystem deputy base: _LifeSSysDeputy, the base of every deputy that
// hands the class-level state of its subsystem's modules over, renews it or
// withdraws it at each step of the lifecycle scope.
//
// A deputy stands for one subsystem (_ESubSysID) up to its highest scope
// (_ELcScope). ProcLcScopeUpdateRequest turns a scope step into one
// dependency-injection command (the mapping below), hands every command
// other than eDontCare to the hook _ProcDeputyCmd (looked up on the object:
// a concrete deputy overrides it) and records the hook's verdict in the
// deputy's state (_ELifeSSysDeputyState, nested).
//
// Owner-protected. Built once per start and driven by one scope step at a
// time on the thread that asks: nothing here takes a lock. Misuse is
// reported with a very fatal code (vlogport._LogOEC, looked up at each
// report) and answered False; an exception raised by the hook reaches the
// caller and leaves the state as it was.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

constexpr const char* kSid = "_LifeSSysDeputy__sid";
constexpr const char* kSt = "_LifeSSysDeputy__st";
constexpr const char* kHs = "_LifeSSysDeputy__hs";

struct Refs {
    py::object protBase;   // _ProtAbsSlotsObject
    py::object subSysID;   // _ESubSysID
    py::object scope;      // _ELcScope
    py::object cmd;        // _EDepInjCmd
    py::object codes;      // _EFwErrorCode
    py::object vlogport;   // module
    py::object strEmpty;   // _CommonDefines._STR_EMPTY
    ClassHandle state;     // _LifeSSysDeputy._ELifeSSysDeputyState
    zeqkit::CodeReport report;  // code-only fatal reports
};
zeqkit::ModuleState<Refs> refs;

py::object State(const char* name) { return refs->state.attr(name); }

py::object DefineState(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_ELifeSSysDeputyState", py::make_tuple(fwIntEnum));
    b.Attr("eSSysDFailed", py::int_(-1));
    b.Attr("eIdle", py::int_(0));
    b.Attr("eInjected", py::int_(1));
    b.Attr("eReInjected", py::int_(2));
    b.Attr("eDeInjected", py::int_(3));
    b.Property("isIdle", [](py::handle self) { return self.is(State("eIdle")); });
    b.Property("isSSysDFailed", [](py::handle self) { return self.is(State("eSSysDFailed")); });
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    py::delattr(m, "_ELifeSSysDeputyState");
    cls.attr("__qualname__") = "_LifeSSysDeputy._ELifeSSysDeputyState";
    refs->state = b.handle();
    return cls;
}

void Init(py::handle self, const py::object& ppass_, const py::object& eSSysID_, const py::object& highestScope_) {
    // A repeated construction leaves the deputy as it is.
    if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
    self.attr(kHs) = py::none();
    self.attr(kSt) = py::none();
    self.attr(kSid) = py::none();
    refs->protBase.attr("__init__")(self, ppass_);
    // A pass the object base refused: the deputy is cleaned up already and
    // its fields stay absent.
    if (Truth(zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")))) return;
    if (!zeqkit::IsInstance(eSSysID_, refs->subSysID)) {
        refs->report.Fatal("VFE_00405");
        self.attr("CleanUpByOwnerRequest")(ppass_);
        return;
    }
    if (!zeqkit::IsInstance(highestScope_, refs->scope) || Truth(highestScope_.attr("isIdle"))) {
        refs->report.Fatal("VFE_00406");
        self.attr("CleanUpByOwnerRequest")(ppass_);
        return;
    }
    self.attr(kHs) = highestScope_;
    self.attr(kSt) = State("eIdle");
    self.attr(kSid) = eSSysID_;
}

bool StateIs(py::handle self, const char* test) {
    py::object st = self.attr(kSt);
    return !st.is_none() && Truth(st.attr(test));
}

// The command for a step, or null (invalid scopes, reported).
py::object Command(py::handle self, const py::object& tgt, const py::object& src, bool forceReinject,
                   bool finalize) {
    if (!zeqkit::IsInstance(src, refs->scope) || !zeqkit::IsInstance(tgt, refs->scope)) {
        refs->report.Fatal("VFE_00407");
        return py::object();
    }
    auto order = [](const py::object& s) { return s.attr("lcTransitionalOrder"); };
    const py::object t = order(tgt);
    const py::object s = order(src);
    const py::object h = order(self.attr(kHs));
    const bool same = zeqkit::Eq(tgt, src);
    const bool aboveOrSame = zeqkit::Compare(t, h, Py_GT) || same;
    if (aboveOrSame && forceReinject) return refs->cmd.attr("eReInject");
    if (same && finalize) return refs->cmd.attr("eFinalize");
    if (aboveOrSame) return refs->cmd.attr("eDontCare");
    if (zeqkit::Compare(t, s, Py_GT)) return refs->cmd.attr("eInject");
    if (!StateIs(self, "isIdle")) return refs->cmd.attr("eDeInject");
    return refs->cmd.attr("eDontCare");
}

bool ProcLcScopeUpdateRequest(py::handle self, const py::object& tgtScope_, const py::object& srcScope_,
                              const py::object& subsysCfg_, const py::object& bForceReinject_,
                              const py::object& bFinalize_) {
    if (self.attr(kSid).is_none()) return false;
    py::object cmd = Command(self, tgtScope_, srcScope_, Truth(bForceReinject_), Truth(bFinalize_));
    if (!cmd) return false;
    if (cmd.is(refs->cmd.attr("eDontCare"))) return true;
    const bool ok = Truth(self.attr("_ProcDeputyCmd")(tgtScope_, cmd, subsysCfg_));
    if (!ok) {
        self.attr("_SetFailed")();
        return false;
    }
    if (cmd.is(refs->cmd.attr("eInject"))) {
        self.attr("_SetInjected")();
    } else if (cmd.is(refs->cmd.attr("eReInject"))) {
        self.attr("_SetReInjected")();
    } else if (cmd.is(refs->cmd.attr("eDeInject"))) {
        self.attr("_SetDeInjected")();
    }
    return true;
}

void DefineDeputy(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_LifeSSysDeputy", py::make_tuple(refs->protBase));
    b.Doc("Base of the subsystem deputies: turns lifecycle scope steps into dependency-injection commands.");
    b.Attr("_ELifeSSysDeputyState", DefineState(m, fwIntEnum));
    b.Slots({"__sid", "__st", "__hs"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object eSSysID_, py::object highestScope_) {
            Init(self, ppass_, eSSysID_, highestScope_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("eSSysID_"), py::arg("highestScope_"));
    b.Property("isDeputyIdle", [](py::handle self) { return StateIs(self, "isIdle"); });
    b.Property("isDeputyFailed", [](py::handle self) { return StateIs(self, "isSSysDFailed"); });
    b.Property("deputyID", [](py::handle self) { return self.attr(kSid); });
    b.Property("highestScope", [](py::handle self) { return self.attr(kHs); });
    b.Method(
        "ProcLcScopeUpdateRequest",
        [](py::handle self, py::object tgtScope_, py::object srcScope_, py::object subsysCfg_,
           py::object bForceReinject_, py::object bFinalize_) {
            return ProcLcScopeUpdateRequest(self, tgtScope_, srcScope_, subsysCfg_, bForceReinject_, bFinalize_);
        },
        py::arg("self"), py::arg("tgtScope_"), py::arg("srcScope_"), py::arg("subsysCfg_"),
        py::arg("bForceReinject_") = false, py::arg("bFinalize_") = false);
    b.Property("_deputyState", [](py::handle self) { return self.attr(kSt); });
    b.Method("_ToString", [](py::handle) { return refs->strEmpty; });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        self.attr(kHs) = py::none();
        self.attr(kSt) = py::none();
        self.attr(kSid) = py::none();
    });
    b.Method(
        "_ProcDeputyCmd", [](py::handle, py::object, py::object, py::object) { return true; }, py::arg("self"),
        py::arg("tgtScope_"), py::arg("dinjCmd_"), py::arg("subsysCfg_"));
    b.Method("_SetInjected", [](py::handle self) { self.attr(kSt) = State("eInjected"); });
    b.Method("_SetReInjected", [](py::handle self) { self.attr(kSt) = State("eReInjected"); });
    b.Method("_SetDeInjected", [](py::handle self) { self.attr(kSt) = State("eDeInjected"); });
    b.Method("_SetFailed", [](py::handle self) { self.attr(kSt) = State("eSSysDFailed"); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(lifessysdeputy, m) {
    m.doc() = "Base of the subsystem deputies.";
    Refs& r = refs.Create();
    const py::object commontypes2 = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2");
    r.protBase = commontypes2.attr("_ProtAbsSlotsObject");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    zeqkit::Import("_rfw.fwssys.fwcore.config.svcsyscfg");
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.subSysID = commontypes.attr("_ESubSysID");
    r.cmd = commontypes.attr("_EDepInjCmd");
    r.strEmpty = commontypes.attr("_CommonDefines").attr("_STR_EMPTY");
    r.scope = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines").attr("_ELcScope");
    DefineDeputy(m, commontypes.attr("_FwIntEnum"));
}
