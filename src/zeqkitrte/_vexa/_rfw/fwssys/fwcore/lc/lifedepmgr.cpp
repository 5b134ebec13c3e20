// The lifecycle dependency manager _LcDepManager and the framework
// configuration _FwConfig.
//
// _FwConfig locates the framework core directory below the package root of
// the start-up policy, checks it and the configuration directory below it,
// builds the start-up configuration and, once all that succeeded, takes over
// the start options it was handed (releasing them with its own clean-up).
//
// _LcDepManager is built once per framework start by the lifecycle manager,
// on the thread of the start call. Its construction parses the start
// options, prints the start preamble (banner, then the run-time
// configuration), builds the framework configuration, the supervisor
// configuration and the supervisor deputy (all with a pass of its own),
// steps the lifecycle scope from idle to pre-IPC (which injects the logging
// configuration), checks that logging and the policy agree on release mode
// and registers itself. A failure is recorded as a lifecycle set-up failure
// with a code of its own (unless the failing part reported it already), the
// half-built manager is torn down, and the constructor returns normally:
// nothing, not even the interpreter's interrupt, escapes to the start call.
//
// What the lifecycle manager relies on:
//   - before the construction it has created the start-up policy, the
//     execution-state history (handed to _LcFailure, which otherwise cannot
//     record set-up failures) and the guard; it passes its own pass and keeps
//     it for the tear-down;
//   - success shows as lcScope == ePreIPC with the lifecycle error-free; a
//     failed manager is never registered (lcScope None after its tear-down),
//     and a new one may be tried; while one is registered a second
//     construction records FE_LCSF_025;
//   - UpdateLcScope moves the scope one step per request (eSemiIPC, eFullIPC
//     on the start thread; the finalize re-entry and the steps down on the
//     guard's monitor thread, before the guard records the lifecycle stopped,
//     after which every step is refused); it answers an _EExecutionCmdID
//     whose isOK tells the outcome, and never raises for a failing step;
//   - the requests come one at a time: nothing here takes a lock. The
//     lifecycle state is read with the guard's API lock bypassed, so a step
//     may run on the monitor thread inside the manager's stop;
//   - CleanUpByOwnerRequest with its pass releases the supervisor deputy, the
//     supervisor configuration and the framework configuration (with the
//     start options and the start-up configuration) and sends no scope step.
//
// Cold: once per start and once per scope step; pybind11 throughout.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/interrupt.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <cstdlib>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object protBase;       // _ProtAbsSlotsObject
    py::object codes;          // _EFwErrorCode
    py::object vlogport;       // module (its report functions read at each report)
    zeqkit::TextDb texts;
    py::object lcFailure;      // _LcFailure
    py::object timeTools;      // _TimeTools
    py::object zeqBaseXcp;     // _ZeqBaseException
    py::object zeqXcpRoot;     // _ZeqXcpRootBase
    py::object taskXcp;        // ITaskException
    py::object optionsCls;     // _SvcOptionsImpl
    py::object policyCls;      // _CoreStartupPolicy
    py::object startupCfgCls;  // _CoreStartupConfig
    py::object cfgSupCls;      // _SSConfigSupervisor
    py::object supDeputyCls;   // _SSDeputySupervisor
    py::object lifeGuardIf;    // _ILifeGuard
    py::object scope;          // _ELcScope
    py::object execCmd;        // _EExecutionCmdID
    py::object logConfig;      // _LogConfig
    py::object commonDefines;  // _CommonDefines
    py::object systemInfo;     // _SystemInfo
    py::object fwVersion;      // _FwVersion
    py::object svcsshare;      // module
    py::object osPath;         // os.path
    zeqkit::ClassHandle fwConfig, depManager;
    zeqkit::CodeReport report;  // code-only fatal reports
};
zeqkit::ModuleState<Refs> refs;

py::object Code(const char* name) { return refs->codes.attr(name); }
py::str Text(const char* tid) { return refs->texts.Str(tid); }
void Record(const char* code) { refs->lcFailure.attr("CheckSetLcSetupFailure")(Code(code)); }
void CleanUpByOwner(const py::object& obj, const py::object& pass) { obj.attr("CleanUpByOwnerRequest")(pass); }

// Whether an object's base constructor ran already (a repeated construction
// leaves the object as it is).
bool Initialised(py::handle self) { return !zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none(); }
// Whether the object base refused the pass (the object is cleaned up).
bool Refused(py::handle self) { return Truth(zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp"))); }

// ================================================================ _FwConfig

constexpr const char* kSo = "_FwConfig__so";
constexpr const char* kCdp = "_FwConfig__cdp";
constexpr const char* kSuc = "_FwConfig__suc";
constexpr const char* kCfgDir = "_FwConfig__CFG_DIR_REL_PATH";

bool CfgValid(py::handle self) { return !self.attr(kCdp).is_none(); }

void FatalEC(const char* code, const char* tid) {
    refs->vlogport.attr(ZEQ_NAME("_XLogFatalEC"))(Code(code), refs->texts.Raw(tid));
}
bool IsDir(const py::object& path) { return Truth(refs->osPath.attr("isdir")(path)); }

// The directory check: sets __cdp to the core directory when it and the
// configuration directory below it exist.
void CheckDirectories(py::handle self, const py::object& suPolicy_) {
    py::object coreRel = Text("eFwConfig_TID_001");
    const py::object cls = refs->fwConfig.get();
    cls.attr(kCfgDir) = refs->texts.Raw("eFwConfig_TID_002");
    py::object core = refs->osPath.attr("join")(suPolicy_.attr("_zeqkitRootDir"), coreRel);
    if (!IsDir(core)) {
        FatalEC("FE_00903", "eFwConfig_TID_004");
        return;
    }
    py::object rel = cls.attr(kCfgDir);
    py::object cfgDir = rel.is_none() ? core : py::object(refs->osPath.attr("join")(core, rel));
    if (!IsDir(cfgDir)) {
        FatalEC("FE_00904", "eFwConfig_TID_005");
        return;
    }
    self.attr(kCdp) = core;
}

void FwConfigInit(py::handle self, const py::object& ppass_, const py::object& suPolicy_, const py::object& fwSOpt_) {
    if (Initialised(self)) return;
    self.attr(kSo) = py::none();
    self.attr(kSuc) = py::none();
    self.attr(kCdp) = py::none();
    refs->protBase.attr("__init__")(self, ppass_);
    if (Refused(self)) return;
    CheckDirectories(self, suPolicy_);
    if (!CfgValid(self)) {
        CleanUpByOwner(py::reinterpret_borrow<py::object>(self), ppass_);
        FatalEC("FE_00902", "eFwConfig_TID_003");
        return;
    }
    // By position: the start-up configuration names them its own way.
    py::object suc = refs->startupCfgCls(ppass_, suPolicy_, fwSOpt_);
    self.attr(kSuc) = suc;
    if (!Truth(suc.attr("_isValid"))) {
        CleanUpByOwner(py::reinterpret_borrow<py::object>(self), ppass_);  // releases the start-up configuration too
        return;
    }
    self.attr(kSo) = fwSOpt_;
}

void FwConfigCleanUp(py::handle self) {
    self.attr(kCdp) = py::none();
    py::object so = self.attr(kSo);
    if (!so.is_none()) {
        CleanUpByOwner(so, so.attr("_myPPass"));
        self.attr(kSo) = py::none();
    }
    py::object suc = self.attr(kSuc);
    if (!suc.is_none()) {
        CleanUpByOwner(suc, self.attr("_myPPass"));
        self.attr(kSuc) = py::none();
    }
}

void DefineFwConfig(py::module_& m) {
    ClassBuilder b(m, "_FwConfig", py::make_tuple(refs->protBase));
    b.Doc("Framework configuration: core directory, start-up configuration and the start options it took over.");
    b.Slots({"__so", "__cdp", "__suc"});
    b.Attr("__CFG_DIR_REL_PATH", py::none());
    refs->fwConfig = b.handle();
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object suPolicy_, py::object fwSOpt_) {
            FwConfigInit(self, ppass_, suPolicy_, fwSOpt_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("suPolicy_"), py::arg("fwSOpt_"));
    b.Property("isValid", [](py::handle self) { return CfgValid(self); });
    b.Property("fwCoreDirPath", [](py::handle self) { return self.attr(kCdp); });
    b.Property("fwStartOptions", [](py::handle self) { return self.attr(kSo); });
    b.Property("coreStartupConfig", [](py::handle self) { return self.attr(kSuc); });
    b.Method("_ToString", [](py::handle self) -> py::object {
        return CfgValid(self) ? py::object(refs->commonDefines.attr("_STR_EMPTY")) : py::object(py::none());
    });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { FwConfigCleanUp(self); });
    b.Build();
}

// ================================================================ _LcDepManager

constexpr const char* kH = "_LcDepManager__h";
constexpr const char* kS = "_LcDepManager__s";
constexpr const char* kG = "_LcDepManager__g";
constexpr const char* kC = "_LcDepManager__c";
constexpr const char* kSd = "_LcDepManager__sd";
constexpr const char* kSc = "_LcDepManager__sc";
constexpr const char* kSgltn = "_LcDepManager__sgltn";

bool Invalid(py::handle self) { return self.attr(kH).is_none(); }

// The manager's tear-down: its owner clean-up with the creator's pass.
void TearDown(py::handle self, const py::object& ppass_) {
    CleanUpByOwner(py::reinterpret_borrow<py::object>(self), ppass_);
}

// The framework exception that wraps a caught foreign exception.
py::object Wrap(const py::error_already_set& e) {
    zeqkit::HandledExceptionScope handled(e.value().ptr());
    py::object tb = refs->vlogport.attr(ZEQ_NAME("_GetFormattedTraceback"))();
    return refs->zeqBaseXcp(e.value(), py::arg("tb_") = tb, py::arg("taskID_") = py::none());
}

// ---- UpdateLcScope

py::object UpdateLcScope(py::handle self, const py::object& tgt, const py::object& bForceReinject_,
                         const py::object& bFinalize_) {
    const py::object ok = refs->execCmd.attr("OK")();
    const py::object nok = refs->execCmd.attr("NOK")();
    if (Invalid(self)) return nok;
    const py::object cur = self.attr(kS);
    const bool force = Truth(bForceReinject_), finalize = Truth(bFinalize_);
    if (zeqkit::Eq(tgt, cur) && !force && !finalize) return ok;

    const py::object state = self.attr(kG).attr("_GGetLifeState")(py::arg("bBypassApiLock_") = true);
    // A guard without a lifecycle state (cleaned up) tells of no stop and no failure.
    auto stateSays = [&state](const char* q) { return !state.is_none() && Truth(state.attr(q)); };
    const py::object lcf = refs->lcFailure;
    const char* code = nullptr;
    if (!zeqkit::IsInstance(tgt, refs->scope)) {
        code = "FE_LCSF_032";
    } else if (stateSays("isLcStopped")) {
        code = "FE_LCSF_033";
    } else {
        const long t = tgt.attr("lcTransitionalOrder").cast<long>();
        const long c = cur.attr("lcTransitionalOrder").cast<long>();
        if (std::labs(t - c) > 1) {
            code = "FE_LCSF_034";
        } else if (Truth(lcf.attr("IsLcNotErrorFree")()) && !Truth(lcf.attr("IsConfigPhasePassed")())) {
            return ok;  // a failure before the configuration phase passed: skipped
        } else if (stateSays("hasLcAnyFailureState")) {
            if (stateSays("isLcFailed")) {
                code = "FE_LCSF_035";
            } else if (t > c) {
                code = "FE_LCSF_036";
            }
        }
    }
    if (code) {
        if (!Truth(lcf.attr("IsSetupPhasePassed")())) Record(code);
        return nok;
    }

    py::object msg;
    try {
        const bool switched = Truth(self.attr(kSd).attr("SwitchLcScope")(
            tgt, cur, py::arg("bForceReinject_") = bForceReinject_, py::arg("bFinalize_") = bFinalize_));
        if (switched) {
            self.attr(kS) = tgt;
            return ok;
        }
        code = "FE_LCSF_090";
        msg = Text("eLogMsg_LcDepManager_TID_003").attr("format")(cur.attr("compactName"), tgt.attr("compactName"));
    } catch (py::error_already_set& e) {
        // Any exception, the interpreter's interrupt and exit included.
        // Ctrl-C is the user's, not the step's: noted for the start call,
        // which raises it again once the set-up has failed.
        zeqkit::NoteInterrupt(e.value().ptr());
        py::object caught = e.value();
        if (!zeqkit::IsInstance(caught, refs->taskXcp) && !zeqkit::IsInstance(caught, refs->zeqXcpRoot))
            caught = Wrap(e);
        code = "FE_LCSF_091";
        msg = Text("eLogMsg_LcDepManager_TID_004").attr("format")(py::str(caught));
    } catch (const std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
        py::error_already_set e;
        code = "FE_LCSF_091";
        msg = Text("eLogMsg_LcDepManager_TID_004").attr("format")(py::str(Wrap(e)));
    }
    if (!Truth(lcf.attr("IsSetupPhasePassed")()))
        lcf.attr("CheckSetLcSetupFailure")(Code(code), py::arg("errMsg_") = msg);
    refs->report.Fatal(code);
    return nok;
}

// ---- construction

py::object Preamble() {
    const py::object cd = refs->commonDefines;
    py::object v = refs->systemInfo.attr("_GetPythonVer")();
    if (Truth(refs->systemInfo.attr("_IsGilDisabled")()))
        v = v + cd.attr("_CHAR_SIGN_SPACE") + Text("eCoreApiBase_StartPreamble_FT_Python");
    py::object interp = Text("eCoreApiBase_StartPreamble_Python_Version").attr("format")(v);
    py::object fe = refs->fwVersion.attr("_GetFeVersionInfo")(py::arg("bShort_") = false);
    py::object rte = refs->fwVersion.attr("_GetRteVersionInfo")(py::arg("bShort_") = false);
    py::object l = cd.attr("_DASH_LINE_LONG"), s = cd.attr("_DASH_LINE_SHORT");
    return Text("eCoreApiBase_StartPreamble").attr("format")(l, s, s, fe, s, rte, s, interp, s, l);
}

// The start options and the start preamble: the options when valid, else None.
py::object StartOptionsStep(const py::object& pass, const py::object& suPolicy_, const py::object& startOptions_) {
    const char* code = nullptr;
    py::object opts = py::none();
    if (!Truth(suPolicy_.attr("isValid"))) {
        code = "FE_LCSF_037";
    } else {
        py::object probe = refs->optionsCls(pass, suPolicy_, py::list());
        const bool probeOk = Truth(probe.attr("_isValid"));
        CleanUpByOwner(probe, pass);
        if (!probeOk) {
            code = "FE_LCSF_038";
        } else {
            opts = refs->optionsCls(pass, suPolicy_, startOptions_);
            if (!Truth(opts.attr("_isValid"))) {
                CleanUpByOwner(opts, pass);  // the options reported the user's error themselves
                opts = py::none();
            }
        }
    }
    const bool quiet = !opts.is_none() &&
                       (Truth(opts.attr("_IsSilentFwLogLevel")()) || Truth(opts.attr("_isSuppressStartPreambleEnabled")));
    if (!quiet) {
        py::object putLR = refs->vlogport.attr(ZEQ_NAME("_PutLR"));
        putLR(Preamble());
        putLR(Text("eMisc_Shared_FmtStr_006").attr("format")(refs->svcsshare.attr("_GetRteConfig")()));
    }
    if (code) {
        Record(code);
        refs->report.Fatal(code);
    }
    return opts;
}

// The framework configuration; false when it is not valid.
bool ConfigurationStep(py::handle self, const py::object& pass, const py::object& suPolicy_, const py::object& opts) {
    py::object cfg = refs->fwConfig.get()(pass, suPolicy_, opts);
    self.attr(kC) = cfg;
    if (Truth(cfg.attr("isValid"))) return true;
    const bool adopted = !cfg.attr("fwStartOptions").is_none();
    CleanUpByOwner(cfg, pass);
    self.attr(kC) = py::none();
    // Options the failed configuration did not take over are released here
    // (adopted ones went with the configuration).
    if (!adopted) CleanUpByOwner(opts, pass);
    const py::object lcf = refs->lcFailure;
    if (Truth(lcf.attr("IsLcErrorFree")())) {
        lcf.attr("CheckSetLcSetupFailure")(Code("FE_LCSF_089"), py::arg("errMsg_") = Text("eLogMsg_LcDepManager_TID_002"));
        refs->report.Fatal("FE_LCSF_089");
    }
    return false;
}

void ConstructionSequence(py::handle self, const py::object& ppass_, const py::object& suPolicy_,
                          const py::object& lifeGuard_, const py::object& startOptions_) {
    const py::object cls = refs->depManager.get();
    const char* refusal = nullptr;
    if (!cls.attr(kSgltn).is_none()) {
        refusal = "FE_LCSF_025";
    } else if (!zeqkit::IsInstance(suPolicy_, refs->policyCls)) {
        refusal = "FE_LCSF_026";
    } else if (!zeqkit::IsInstance(lifeGuard_, refs->lifeGuardIf)) {
        refusal = "FE_LCSF_027";
    }
    if (refusal) {
        TearDown(self, ppass_);
        Record(refusal);
        return;
    }
    const py::object pass = refs->timeTools.attr("GetHash")(py::type::of(self).attr("__name__"));

    py::object opts = StartOptionsStep(pass, suPolicy_, startOptions_);
    if (opts.is_none() || !ConfigurationStep(self, pass, suPolicy_, opts)) {
        TearDown(self, ppass_);
        return;
    }

    self.attr(kG) = lifeGuard_;
    self.attr(kH) = pass;
    self.attr(kS) = refs->scope.attr("eIdle");

    py::object sc = refs->cfgSupCls(pass, suPolicy_, self.attr(kC).attr("coreStartupConfig"));
    self.attr(kSc) = sc;
    if (sc.attr("subsystemID").is_none()) {
        TearDown(self, ppass_);
        Record("FE_LCSF_028");
        return;
    }
    py::object sd = refs->supDeputyCls(pass, sc);
    self.attr(kSd) = sd;
    if (sd.attr("deputyID").is_none()) {
        TearDown(self, ppass_);
        Record("FE_LCSF_029");
        return;
    }

    py::object r = UpdateLcScope(self, refs->scope.attr("ePreIPC"), py::bool_(false), py::bool_(false));
    if (Truth(r.attr("isOK"))) {
        const bool logRel = Truth(refs->logConfig().attr("isReleaseModeEnabled"));
        const bool polRel = Truth(suPolicy_.attr("_isReleaseModeEnabled"));
        if (logRel != polRel) {
            r = refs->execCmd.attr("Abort")();
            Record(polRel ? "FE_LCSF_030" : "FE_LCSF_031");
        }
    }
    if (Truth(r.attr("isOK"))) {
        cls.attr(kSgltn) = self;
        return;
    }
    TearDown(self, ppass_);
}

// Runs f; an exception it raises is reported to the interpreter's hook for
// exceptions that cannot be raised (the constructor's handling of a failure
// must not raise in turn).
template <typename F>
void Unraisable(F&& f) {
    if (zeqkit::GuardStatus(std::forward<F>(f)) < 0) PyErr_WriteUnraisable(nullptr);
}

void DepManagerInit(py::handle self, const py::object& ppass_, const py::object& suPolicy_,
                    const py::object& lifeGuard_, const py::object& startOptions_) {
    if (Initialised(self)) return;
    for (const char* f : {kC, kG, kS, kH, kSc, kSd}) self.attr(f) = py::none();
    refs->protBase.attr("__init__")(self, ppass_);
    if (Refused(self)) return;
    bool failed = false;
    py::object caught;
    try {
        ConstructionSequence(self, ppass_, suPolicy_, lifeGuard_, startOptions_);
    } catch (py::error_already_set& e) {
        // Every exception, the interpreter's interrupt and exit kinds included.
        failed = true;
        Unraisable([&] { caught = Wrap(e); });
    } catch (const std::exception& e) {
        failed = true;
        Unraisable([&] {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            py::error_already_set err;
            caught = Wrap(err);
        });
    }
    if (!failed) return;
    (void)caught;  // kept for the failure's life; its text form tells what happened
    Unraisable([&] { TearDown(self, ppass_); });
    Unraisable([&] { Record("FE_LCSF_088"); });
    Unraisable([&] { refs->report.Fatal("VFE_00323"); });
}

void DepManagerCleanUp(py::handle self) {
    const py::object cls = refs->depManager.get();
    if (cls.attr(kSgltn).ptr() == self.ptr()) cls.attr(kSgltn) = py::none();
    const py::object pass = self.attr(kH);
    if (pass.is_none()) return;
    for (const char* f : {kSd, kSc, kC}) {
        py::object obj = self.attr(f);
        if (!obj.is_none()) CleanUpByOwner(obj, pass);
    }
    for (const char* f : {kC, kG, kS, kH, kSc, kSd}) self.attr(f) = py::none();
}

void DefineDepManager(py::module_& m) {
    ClassBuilder b(m, "_LcDepManager", py::make_tuple(refs->protBase));
    b.Doc("Lifecycle dependency manager: builds the start-up objects and moves the lifecycle scope one step at a time.");
    b.Slots({"__h", "__s", "__g", "__c", "__sd", "__sc"});
    b.Attr("__sgltn", py::none());
    refs->depManager = b.handle();
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object suPolicy_, py::object lifeGuard_, py::object startOptions_) {
            DepManagerInit(self, ppass_, suPolicy_, lifeGuard_, startOptions_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("suPolicy_"), py::arg("lifeGuard_"), py::arg("startOptions_"));
    b.Property("lcScope", [](py::handle self) { return self.attr(kS); });
    b.Property("fwConfig", [](py::handle self) { return self.attr(kC); });
    b.Property("subsystemConfigSupervisor", [](py::handle self) { return self.attr(kSc); });
    b.Method(
        "UpdateLcScope",
        [](py::handle self, py::object tgtScope_, py::object bForceReinject_, py::object bFinalize_) {
            return UpdateLcScope(self, tgtScope_, bForceReinject_, bFinalize_);
        },
        py::arg("self"), py::arg("tgtScope_"), py::arg("bForceReinject_") = false, py::arg("bFinalize_") = false);
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (Invalid(self)) return py::none();
        py::object state = self.attr(kG).attr("_GGetLifeState")(py::arg("bBypassApiLock_") = true);
        return Text("eLcDepManager_ToString_01")
            .attr("format")(py::type::of(self).attr("__name__"), self.attr(kS).attr("compactName"), py::str(state));
    });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { DepManagerCleanUp(self); });
    b.Property("__isInvalid", [](py::handle self) { return Invalid(self); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(lifedepmgr, m) {
    m.doc() = "Lifecycle dependency manager and framework configuration.";
    Refs& r = refs.Create();
    r.protBase = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_ProtAbsSlotsObject");
    r.lcFailure = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifexstate").attr("_LcFailure");
    r.timeTools = zeqkit::Import("_rfw.fwssys.fwcore.base.timetools").attr("_TimeTools");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    const py::object zeqexception = zeqkit::Import("_rfw.fwssys.fwerrh.logs.zeqexception");
    r.zeqBaseXcp = zeqexception.attr("_ZeqBaseException");
    r.zeqXcpRoot = zeqexception.attr("_ZeqXcpRootBase");
    r.optionsCls = zeqkit::Import("_rfw.fwssys.fwcore.config.svcoptionsimpl").attr("_SvcOptionsImpl");
    r.cfgSupCls = zeqkit::Import("_rfw.fwssys.fwcore.config.svcsyscfg").attr("_SSConfigSupervisor");
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.execCmd = commontypes.attr("_EExecutionCmdID");
    r.commonDefines = commontypes.attr("_CommonDefines");
    r.systemInfo = commontypes.attr("_SystemInfo");
    r.fwVersion = commontypes.attr("_FwVersion");
    r.texts.Load();
    r.svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    const py::object lifedefines = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines");
    r.scope = lifedefines.attr("_ELcScope");
    r.lifeGuardIf = lifedefines.attr("_ILifeGuard");
    r.supDeputyCls = zeqkit::Import("_rfw.fwssys.fwcore.ssdoverseer").attr("_SSDeputySupervisor");
    r.policyCls = zeqkit::Import("_rfw.fwssys.fwcore.config.corestartuppolicy").attr("_CoreStartupPolicy");
    r.startupCfgCls = zeqkit::Import("_rfw.fwssys.fwcore.config.corestartupconfig").attr("_CoreStartupConfig");
    r.logConfig = zeqkit::Import("_rfw.fwssys.fwcore.logging.logconsts").attr("_LogConfig");
    r.taskXcp = zeqkit::Import("zeqkitrte.api").attr("ITaskException");
    r.osPath = zeqkit::Import("os.path");
    DefineFwConfig(m);
    DefineDepManager(m);
}
