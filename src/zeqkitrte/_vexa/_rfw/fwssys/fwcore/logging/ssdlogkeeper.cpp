// The logging subsystem deputy _SSDeputyLogging: at each lifecycle scope
// step it hands the logging configuration to the classes of the logging
// modules, or withdraws the log manager.
//
// The deputy base (lifessysdeputy) turns a step into a command (the logging
// deputy's highest scope is pre-IPC); here _ProcDeputyCmd walks the logging
// configuration entities in their declaration order and makes one call of
// the receiving class's _DepInjection per entity, with the command first:
// inject and re-inject make all nine calls, de-inject only the log
// manager's (which cleans up the installed log manager), finalize none.
// Results are not looked at; an exception of a receiver reaches the caller.
//
// The receivers are kept at load; each call reads the receiver's
// _DepInjection anew. Cold: once per scope step, on the thread that asks;
// no lock.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object deputyBase;  // _LifeSSysDeputy
    py::object subSysID;    // _ESubSysID
    py::object scope;       // _ELcScope
    py::object cmdCls;      // _EDepInjCmd
    py::object cfgCls;      // _SSConfigLogging
    py::object codes;       // _EFwErrorCode
    py::object vlogport;    // module
    py::object logport;     // module
    // The receivers.
    py::object logConfig;    // _LogConfig
    py::object uniqueID;     // _LogUniqueID
    py::object logLine;      // _LogLine
    py::object zeqXcp;       // _ZeqException
    py::object vLogging;     // _VLoggingImpl
    py::object logAdmin;     // _LogAdmin
    zeqkit::TextDb texts;
    zeqkit::CodeReport report;  // code-only fatal reports
};
zeqkit::ModuleState<Refs> refs;

// The twelve header switches, keyword and switch of the header format.
constexpr const char* kHeaderKeywords[12][2] = {
    {"includeUniqueID_", "isUniqueIDEnabled"},       {"includeTimestamp_", "isTimestampEnabled"},
    {"includeTaskName_", "isTaskNameEnabled"},       {"includeTaskID_", "isTaskIDEnabled"},
    {"includeFuncName_", "isFuncNameEnabled"},       {"includeFileName_", "isFileNameEnabled"},
    {"includeLineNo_", "isLineNoEnabled"},           {"includeCallstack_", "isCallstackEnabled"},
    {"includeRaisedByInfo_", "isRaisedByInfoEnabled"}, {"includeEuNum_", "isExecUnitNumEnabled"},
    {"includeErrImp_", "isErrorImpactEnabled"},      {"includeExecPhase_", "isTaskExecutionPhaseEnabled"},
};

py::object DepInjection(const py::object& cls) { return cls.attr(ZEQ_NAME("_DepInjection")); }

py::dict HeaderKeywords(const py::object& format) {
    py::dict kw;
    for (const auto& k : kHeaderKeywords) kw[k[0]] = format.attr(k[1]);
    return kw;
}

// Makes the call of one entity (by its value); false when it has none.
bool Inject(long entity, const py::object& cmd, const py::object& cfg) {
    const py::object none = py::none();
    switch (entity) {
        case 200:  // eLogConfig__CI
            DepInjection(refs->logConfig)(cmd);
            return true;
        case 201:  // eZeqException__ReleaseModeStatus
            DepInjection(refs->zeqXcp)(cmd, cfg.attr("isZeqExceptionReleaseModeEnabled"));
            return true;
        case 202:  // eLogLineHighlighting__Set
            DepInjection(refs->logLine)(cmd, cfg.attr("isLogHighlightingEnabled"));
            return true;
        case 203:  // eFwLogLineHeaderFormat__Set
            DepInjection(refs->logLine)(cmd, none, false, **HeaderKeywords(cfg.attr("fwLogHeaderFormat")));
            return true;
        case 204:  // eUserLogLineHeaderFormat__Set
            DepInjection(refs->logLine)(cmd, none, true, **HeaderKeywords(cfg.attr("userLogHeaderFormat")));
            return true;
        case 205:  // eLogPORT__CleanUp
            DepInjection(refs->logAdmin)(cmd);
            return true;
        case 206:  // eVLoggingImpl__CleanUp
            DepInjection(refs->vLogging)(cmd, cfg.attr("coreStartupConfig").attr("_isSilentFwLogLevel"));
            return true;
        case 207:  // eLogUniqueID__Reset
            DepInjection(refs->uniqueID)(cmd);
            return true;
        case 208: {  // eLogConfig__Setup
            const bool rel = Truth(cfg.attr("coreStartupPolicy").attr("_isReleaseModeEnabled"));
            DepInjection(refs->logConfig)(cmd, py::arg("bRelMode_") = rel, py::arg("eLogLevel_") = cfg.attr("fwLogLevel"),
                                         py::arg("eUserLogLevel_") = cfg.attr("userLogLevel"),
                                         py::arg("bVSEMode_") = !rel);
            return true;
        }
        default:
            return false;
    }
}

bool ProcDeputyCmd(const py::object& dinjCmd_, const py::object& subsysCfg_) {
    if (!zeqkit::IsInstance(dinjCmd_, refs->cmdCls)) {
        refs->report.Fatal("VFE_00468");
        return false;
    }
    if (!zeqkit::IsInstance(subsysCfg_, refs->cfgCls)) {
        refs->report.Fatal("VFE_00469");
        return false;
    }
    if (Truth(dinjCmd_.attr("isFinalize"))) return true;
    const bool deinject = Truth(dinjCmd_.attr("isDeInject"));
    // The entities of the configuration's own class, in declaration order.
    for (py::handle member : subsysCfg_.attr("_ELoggingConfigEntityID")) {
        const long entity = member.attr("value").cast<long>();
        if (deinject && entity != 205) continue;
        if (Inject(entity, dinjCmd_, subsysCfg_)) continue;
        const bool rel = Truth(subsysCfg_.attr("coreStartupPolicy").attr("_isReleaseModeEnabled"));
        py::object msg = refs->texts.Str("eLogMsg_SSDeputyLogging_TID_001").attr("format")(py::int_(entity));
        refs->logport.attr("_LogImplErrorEC")(refs->codes.attr(rel ? "FE_00820" : "FE_00821"), msg);
        return false;
    }
    return true;
}

void DefineDeputy(py::module_& m) {
    ClassBuilder b(m, "_SSDeputyLogging", py::make_tuple(refs->deputyBase));
    b.Doc("Deputy of the logging subsystem: hands the logging configuration to the logging modules.");
    b.Slots({});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_) {
            // A repeated construction leaves the deputy as it is.
            if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
            refs->deputyBase.attr("__init__")(self, ppass_, refs->subSysID.attr("eLogging"),
                                              refs->scope.attr("ePreIPC"));
        },
        py::arg("self"), py::arg("ppass_"));
    b.Method("_CleanUpByOwnerRequest",
             [](py::handle self) { refs->deputyBase.attr("_CleanUpByOwnerRequest")(self); });
    b.Method(
        "_ProcDeputyCmd",
        [](py::handle, py::object, py::object dinjCmd_, py::object subsysCfg_) {
            return ProcDeputyCmd(dinjCmd_, subsysCfg_);
        },
        py::arg("self"), py::arg("tgtScope_"), py::arg("dinjCmd_"), py::arg("subsysCfg_"));
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(ssdlogkeeper, m) {
    m.doc() = "Deputy of the logging subsystem.";
    Refs& r = refs.Create();
    r.logAdmin = zeqkit::Import("_rfw.fwssys.fwcore.logging.logadmin").attr("_LogAdmin");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.vLogging = r.vlogport.attr("_VLoggingImpl");
    r.zeqXcp = zeqkit::Import("_rfw.fwssys.fwerrh.logs.zeqexception").attr("_ZeqException");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    r.cfgCls = zeqkit::Import("_rfw.fwssys.fwcore.config.svcsyscfg").attr("_SSConfigLogging");
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.subSysID = commontypes.attr("_ESubSysID");
    r.cmdCls = commontypes.attr("_EDepInjCmd");
    r.texts.Load();
    r.scope = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines").attr("_ELcScope");
    r.deputyBase = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifessysdeputy").attr("_LifeSSysDeputy");
    const py::object logconsts = zeqkit::Import("_rfw.fwssys.fwcore.logging.logconsts");
    r.logConfig = logconsts.attr("_LogConfig");
    r.uniqueID = logconsts.attr("_LogUniqueID");
    r.logLine = zeqkit::Import("_rfw.fwssys.fwcore.logging.logline").attr("_LogLine");
    DefineDeputy(m);
}
