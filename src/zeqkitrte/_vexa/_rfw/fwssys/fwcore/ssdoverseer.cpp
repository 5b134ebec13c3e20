// The supervisor subsystem deputy _SSDeputySupervisor: the deputy of the
// supervisor subsystem and the owner and conductor of the logging and IPC
// deputies.
//
// It creates both deputies with its own owner pass, and turns every scope
// change into one single step: the step that ends at the target going up,
// the one that starts at the source going down, the scope itself on a
// re-entry (a jump over several scopes is not refused). The deputies mapped
// to that step act in a fixed order, the same going up and going down: the
// owned deputies first (logging before IPC), the supervisor itself last;
// each gets its subsystem's configuration from the supervisor configuration
// and the two flags by name, and the walk stops at the first failure. Its
// own commands go to the base's hook, which accepts every command.
//
// One supervisor deputy is registered at a time; only the registered object's
// owner clean-up withdraws the registration. The clean-up releases the owned
// deputies (logging, then IPC) and sends no scope step.
//
// Cold: built once per start and driven by one scope step at a time on the
// thread that asks; nothing here takes a lock.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

constexpr const char* kAd = "_SSDeputySupervisor__ad";
constexpr const char* kS = "_SSDeputySupervisor__s";
constexpr const char* kSgltn = "_SSDeputySupervisor__sgltn";
constexpr const char* kMap = "_SSDeputySupervisor__SINGLE_STEP_TRANS_MAP_TO_SSYS";
constexpr long kKeyBase = 11000;

struct Refs {
    py::object deputyBase;  // _LifeSSysDeputy
    py::object subSysID;    // _ESubSysID
    py::object scope;       // _ELcScope
    py::object cfgSupCls;   // _SSConfigSupervisor
    py::object logDeputy;   // _SSDeputyLogging
    py::object ipcDeputy;   // _SSDeputyIPC
    py::object codes;       // _EFwErrorCode
    py::object vlogport;    // module
    py::object strEmpty;    // _CommonDefines._STR_EMPTY
    zeqkit::ClassHandle cls;
    zeqkit::CodeReport report;  // code-only fatal reports
};
zeqkit::ModuleState<Refs> refs;

py::object Sid(const char* name) { return refs->subSysID.attr(name); }

bool HasDeputyID(py::handle d) { return !d.attr("deputyID").is_none(); }

std::size_t NumSubsystems(py::handle self) {
    if (!HasDeputyID(self)) return 0;
    py::object ad = self.attr(kAd);
    return ad.is_none() ? 0 : py::len(ad);
}

void CleanUpByOwner(py::handle obj, const py::object& pass) { obj.attr("CleanUpByOwnerRequest")(pass); }

// Creates the owned deputies of the core members after eCore, less the
// supervisor itself; false (reported) when not all could be created.
bool CreateDeputies(py::handle self) {
    const py::object myPass = self.attr("_myPPass");
    py::dict ad = self.attr(kAd);
    for (py::handle member : refs->subSysID) {
        if (Truth(member.attr("_isTLSubsystem")) || !Truth(member.attr("_isCoreMember")) ||
            Truth(member.attr("_isSupervisor")))
            continue;
        py::object deputy;
        if (Truth(member.attr("_isLogging"))) {
            deputy = refs->logDeputy(myPass);
        } else if (Truth(member.attr("_isIPC"))) {
            deputy = refs->ipcDeputy(myPass);
        } else {
            break;  // no deputy exists for it
        }
        py::object sid = deputy.attr("deputyID");
        if (sid.is_none()) {
            CleanUpByOwner(deputy, myPass);
            break;
        }
        ad[sid.attr("value")] = deputy;
    }
    const bool ok = NumSubsystems(self) == refs->subSysID.attr("_GetCoreMembersCount")().cast<std::size_t>() - 1;
    if (!ok) refs->report.Fatal("VFE_00006");
    return ok;
}

void Init(py::handle self, const py::object& ppass_, const py::object& ssysCfgSupv_) {
    // A repeated construction leaves the deputy as it is.
    if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
    self.attr(kS) = py::none();
    self.attr(kAd) = py::dict();
    refs->deputyBase.attr("__init__")(self, ppass_, Sid("eSupervisor"), refs->scope.attr("eFullIPC"));
    if (!HasDeputyID(self)) {
        CleanUpByOwner(self, ppass_);
        return;
    }
    const py::object cls = refs->cls.get();
    if (!cls.attr(kSgltn).is_none()) {
        CleanUpByOwner(self, ppass_);
        refs->report.Fatal("VFE_00001");
        return;
    }
    if (!zeqkit::IsInstance(ssysCfgSupv_, refs->cfgSupCls)) {
        CleanUpByOwner(self, ppass_);
        refs->report.Fatal("VFE_00002");
        return;
    }
    if (!CreateDeputies(self)) {
        CleanUpByOwner(self, ppass_);  // with the deputies created so far
        return;
    }
    self.attr(kS) = ssysCfgSupv_;
    cls.attr(kSgltn) = self;
}

bool SwitchLcScope(py::handle self, const py::object& tgt, const py::object& src, const py::object& bForceReinject_,
                   const py::object& bFinalize_) {
    if (!HasDeputyID(self)) return false;
    long key;
    if (zeqkit::Eq(tgt, src)) {
        key = kKeyBase;
    } else if (zeqkit::Lt(tgt.attr("lcTransitionalOrder"), src.attr("lcTransitionalOrder"))) {
        key = -(kKeyBase + src.attr("value").cast<long>());
    } else {
        key = kKeyBase + tgt.attr("value").cast<long>();
    }
    py::list sids = refs->cls.get().attr(kMap)[py::int_(key)];
    const py::object cfgSup = self.attr(kS);
    bool result = true;
    for (py::handle sid : sids) {
        py::object deputy = Truth(sid.attr("_isSupervisor")) ? py::reinterpret_borrow<py::object>(self)
                                                              : py::object(self.attr(kAd)[sid.attr("value")]);
        if (Truth(deputy.attr("isDeputyFailed"))) {
            refs->report.Fatal("VFE_00003");
            break;
        }
        py::object cfg = cfgSup.attr("GetSubSystemConfig")(sid);
        if (cfg.is_none()) {
            refs->report.Fatal("VFE_00004");
            break;
        }
        result = Truth(deputy.attr("ProcLcScopeUpdateRequest")(tgt, src, cfg, py::arg("bForceReinject_") = bForceReinject_,
                                                               py::arg("bFinalize_") = bFinalize_));
        if (!result || Truth(deputy.attr("isDeputyFailed"))) {
            result = false;
            refs->report.Fatal("VFE_00005");
        }
        if (!result) break;
    }
    return result;
}

void CleanUp(py::handle self) {
    const py::object cls = refs->cls.get();
    if (cls.attr(kSgltn).ptr() == self.ptr()) cls.attr(kSgltn) = py::none();
    py::object ad = self.attr(kAd);
    if (!ad.is_none()) {
        const py::object myPass = self.attr("_myPPass");
        py::list keys(ad.attr("keys")());
        for (py::handle k : keys) {
            py::object deputy = ad.attr("pop")(k);
            if (!deputy.is_none()) CleanUpByOwner(deputy, myPass);
        }
        ad.attr("clear")();
        self.attr(kS) = py::none();
        self.attr(kAd) = py::none();
    }
    refs->deputyBase.attr("_CleanUpByOwnerRequest")(self);
}

py::object DefineTransitions(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_ESingleScopeTransID", py::make_tuple(fwIntEnum));
    const std::pair<const char*, long> members[] = {
        {"ePreIPC_2_Idle", -11001},  {"eSemiIPC_2_PreIPC", -11002}, {"eFullIPC_2_SemiIPC", -11003},
        {"eReEnter", 11000},         {"eIdle_2_PreIPC", 11001},     {"ePreIPC_2_SemiIPC", 11002},
        {"eSemiIPC_2_FullIPC", 11003},
    };
    for (const auto& [name, value] : members) b.Attr(name, py::int_(value));
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    py::delattr(m, "_ESingleScopeTransID");
    cls.attr("__qualname__") = "_SSDeputySupervisor._ESingleScopeTransID";
    return cls;
}

// The subsystems whose deputies act on each single step, in acting order.
py::dict StepMap() {
    auto list = [](std::initializer_list<const char*> names) {
        py::list l;
        for (const char* n : names) l.append(Sid(n));
        return l;
    };
    py::dict d;
    d[py::int_(11001)] = list({"eLogging", "eIPC", "eSupervisor"});
    d[py::int_(11002)] = list({"eIPC", "eSupervisor"});
    d[py::int_(11003)] = list({"eIPC", "eSupervisor"});
    d[py::int_(11000)] = list({"eLogging", "eIPC", "eSupervisor"});
    d[py::int_(-11001)] = list({"eLogging", "eSupervisor"});
    d[py::int_(-11002)] = list({"eIPC", "eSupervisor"});
    d[py::int_(-11003)] = list({"eIPC", "eSupervisor"});
    return d;
}

void DefineDeputy(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_SSDeputySupervisor", py::make_tuple(refs->deputyBase));
    b.Doc("Deputy of the supervisor subsystem: owns the logging and IPC deputies and runs each scope step over them.");
    b.Slots({"__ad", "__s"});
    b.Attr("__sgltn", py::none());
    b.Attr("_ESingleScopeTransID", DefineTransitions(m, fwIntEnum));
    b.Attr("__SINGLE_STEP_TRANS_MAP_TO_SSYS", StepMap());
    refs->cls = b.handle();
    b.Method(
        "__init__", [](py::handle self, py::object ppass_, py::object ssysCfgSupv_) { Init(self, ppass_, ssysCfgSupv_); },
        py::arg("self"), py::arg("ppass_"), py::arg("ssysCfgSupv_"));
    b.Property("numSubsystems", [](py::handle self) { return NumSubsystems(self); });
    b.Method(
        "SwitchLcScope",
        [](py::handle self, py::object tgtScope_, py::object srcScope_, py::object bForceReinject_,
           py::object bFinalize_) { return SwitchLcScope(self, tgtScope_, srcScope_, bForceReinject_, bFinalize_); },
        py::arg("self"), py::arg("tgtScope_"), py::arg("srcScope_"), py::arg("bForceReinject_") = false,
        py::arg("bFinalize_") = false);
    b.Method("_ToString", [](py::handle) { return refs->strEmpty; });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { CleanUp(self); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(ssdoverseer, m) {
    m.doc() = "Deputy of the supervisor subsystem.";
    Refs& r = refs.Create();
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.cfgSupCls = zeqkit::Import("_rfw.fwssys.fwcore.config.svcsyscfg").attr("_SSConfigSupervisor");
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.subSysID = commontypes.attr("_ESubSysID");
    r.strEmpty = commontypes.attr("_CommonDefines").attr("_STR_EMPTY");
    r.ipcDeputy = zeqkit::Import("_rfw.fwssys.fwcore.ipc.ssdcomm").attr("_SSDeputyIPC");
    r.scope = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines").attr("_ELcScope");
    r.deputyBase = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifessysdeputy").attr("_LifeSSysDeputy");
    r.logDeputy = zeqkit::Import("_rfw.fwssys.fwcore.logging.ssdlogkeeper").attr("_SSDeputyLogging");
    DefineDeputy(m, commontypes.attr("_FwIntEnum"));
}
