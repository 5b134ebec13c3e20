// Subsystem configurations: the settings of the core subsystems that the
// subsystem deputies hand to the other modules at each lifecycle scope step.
//
//   _FwSSysConfigBase    binds a subsystem id to the start-up policy and the
//                        start-up configuration; validity, string form and
//                        the owner's clean-up;
//   _LogHeaderFormat     the twelve header-field switches of a log entry;
//   _SSConfigLogging     release mode, highlighting, the two log levels and
//                        the framework and user header formats (nested: the
//                        logging entity ids _ELoggingConfigEntityID);
//   _SSConfigSupervisor  the one supervisor configuration, which creates and
//                        holds the logging and IPC configurations;
//   _SSConfigIPC         the lock-resource guard switch and three time spans
//                        (nested: the IPC entity ids _EIpcConfigEntityID).
//
// All of it is built once per start on the thread that starts the
// framework, owner-protected, and only read between construction and the
// owner's clean-up; nothing here takes a lock. A constructor never raises on
// bad arguments: the object cleans itself up with the pass it was given,
// reports a very fatal code (vlogport._LogOEC, looked up at each report) and
// stays invalid.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

// Lookups made once at import and shared by the constructors, properties and clean-ups below. Each
// Define function fills its own class handle as its last step, and a class that derives from base
// needs that handle filled before it is defined.
struct Refs {
    py::object protBase;     // _ProtAbsSlotsObject
    py::object subSysID;     // _ESubSysID
    py::object fwIntEnum;    // _FwIntEnum
    zeqkit::CodeReport report;
    py::object vlogport;     // module
    py::object strEmpty;     // _CommonDefines._STR_EMPTY
    zeqkit::TextDb texts;
    ClassHandle base, headerFormat, logging, ipc, supervisor;
};
// Empty until refs.Create() runs at the top of the module initialiser, so no function here may use
// it before that.
zeqkit::ModuleState<Refs> refs;

// The twelve switches of a header format: slot, property and _Update keyword.
struct Switch {
    // The slot is spelled as in a Python class body, without the class prefix; HfSlot adds the
    // prefix before each attribute access.
    const char* slot;
    const char* property;
    const char* keyword;
};
// The order is part of the contract: _Update pairs entry i with the i-th element of its value
// array, so moving a row here without moving the value there would write one switch into the slot
// of another.
constexpr std::array<Switch, 12> kSwitches = {{
    {"__uid", "isUniqueIDEnabled", "uniqueID_"},
    {"__ts", "isTimestampEnabled", "timestamp_"},
    {"__tn", "isTaskNameEnabled", "taskName_"},
    {"__tid", "isTaskIDEnabled", "taskID_"},
    {"__fcn", "isFuncNameEnabled", "funcName_"},
    {"__fn", "isFileNameEnabled", "fileName_"},
    {"__no", "isLineNoEnabled", "lineNo_"},
    {"__cs", "isCallstackEnabled", "callstack_"},
    {"__ri", "isRaisedByInfoEnabled", "rbyinfo_"},
    {"__xrn", "isExecUnitNumEnabled", "xrn_"},
    {"__ei", "isErrorImpactEnabled", "errImp_"},
    {"__xph", "isTaskExecutionPhaseEnabled", "xphaseID_"},
}};

// Python stores a private name with its class in front, so "__uid" in _LogHeaderFormat becomes
// "_LogHeaderFormat__uid". The full names written out elsewhere in this file must follow the same
// scheme.
std::string Mangled(const char* cls, const char* name) { return zeqkit::MangleName(cls, name); }

// Whether the object was initialised already (a repeated construction
// leaves it as it is).
bool Initialised(py::handle self) { return !zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none(); }
// Whether the object base refused the pass (the object is cleaned up).
bool Refused(py::handle self) { return Truth(zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp"))); }

// The configurations hand this pass, rather than the one passed to their constructor, to the
// objects they create, and use it again to clean those objects up. It is read after the object
// base has accepted the object.
py::object Pass(py::handle self) { return self.attr(ZEQ_NAME("_myPPass")); }
void OwnerCleanUp(py::handle obj, const py::object& ppass) { obj.attr(ZEQ_NAME("CleanUpByOwnerRequest"))(ppass); }

// An entity-id enumeration on _FwIntEnum, nested in the class "owner".
py::object EntityIDs(py::module_& m, const char* name, const char* owner, int first,
                     std::initializer_list<const char*> members) {
    ClassBuilder b(m, name, py::make_tuple(refs->fwIntEnum));
    // Ids count up from first in list order, so the logging list that starts at 200 ends with
    // eLogConfig__Setup at 208. Inserting a name in the middle renumbers the ones after it.
    int v = first;
    for (const char* n : members) b.Attr(n, py::int_(v++));
    // The unique decorator makes the import fail if two names ever share a value, instead of
    // silently turning the second into an alias.
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    // The enumeration is meant to be reached through its owner class, so its module-level name is
    // removed and the qualified name is set to match, for example
    // "_SSConfigLogging._ELoggingConfigEntityID".
    py::delattr(m, name);
    cls.attr("__qualname__") = std::string(owner) + "." + name;
    return cls;
}

// ------------------------------------------------------------ base

constexpr const char* kSp = "_FwSSysConfigBase__sp";
constexpr const char* kSc = "_FwSSysConfigBase__sc";
// Doubles as the validity mark of every configuration: None means construction failed or the
// clean-up has run.
constexpr const char* kSid = "_FwSSysConfigBase__sid";

// Tests the id slot alone, which is sufficient because BaseInit fills it after the other two and
// BaseCleanUp empties all three.
bool BaseValid(py::handle self) { return !self.attr(kSid).is_none(); }

// Shared by the base constructor and the three derived ones, which pass their fixed subsystem id.
// It returns no result, so a caller has to ask BaseValid afterwards whether it succeeded.
void BaseInit(py::handle self, const py::object& ppass_, const py::object& eSSysID_, const py::object& suPolicy_,
              const py::object& startupCfg_) {
    if (Initialised(self)) return;
    // An unassigned slot raises AttributeError when read, so all three get None before anything
    // can fail; the properties and BaseValid then work on a rejected object too.
    self.attr(kSc) = py::none();
    self.attr(kSp) = py::none();
    self.attr(kSid) = py::none();
    refs->protBase.attr("__init__")(self, ppass_);
    // With a refused pass the object is cleaned up already, so the arguments are not examined and
    // no code is reported from here.
    if (Refused(self)) return;
    // The id by membership (a plain integer of a member's value fails), then
    // the policy, then the start-up configuration.
    const bool ok = zeqkit::IsInstance(eSSysID_, refs->subSysID) && Truth(suPolicy_.attr("isValid")) &&
                    Truth(startupCfg_.attr("_isValid"));
    // The checks stop at the first failure, so a wrong id means that neither the policy nor the
    // start-up configuration is asked. The three slots still hold None at this point, which leaves
    // the object invalid.
    if (!ok) {
        OwnerCleanUp(self, ppass_);
        refs->report.Fatal("VFE_00056");
        return;
    }
    self.attr(kSc) = startupCfg_;
    self.attr(kSp) = suPolicy_;
    // Written last, because from this line on BaseValid answers true and the policy and start-up
    // configuration must already be in place.
    self.attr(kSid) = eSSysID_;
}

// Uses the name of the actual type, so a logging configuration, which shares this function, is
// shown as _SSConfigLogging and not under the base name.
py::object BaseToString(py::handle self) {
    if (!BaseValid(self)) return py::none();
    return refs->texts.Str("eMisc_Shared_FmtStr_006").format(py::type::of(self).attr("__name__"));
}

// The derived clean-ups call this as their final step, after releasing what they own; it turns the
// object invalid. A second call does no harm, as it writes None over None.
void BaseCleanUp(py::handle self) {
    self.attr(kSc) = py::none();
    self.attr(kSp) = py::none();
    self.attr(kSid) = py::none();
}

void DefineBase(py::module_& m) {
    ClassBuilder b(m, "_FwSSysConfigBase", py::make_tuple(refs->protBase));
    b.Doc("Base of the subsystem configurations: subsystem id, start-up policy and start-up configuration.");
    b.Slots({"__sp", "__sc", "__sid"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object eSSysID_, py::object suPolicy_, py::object startupCfg_) {
            BaseInit(self, ppass_, eSSysID_, suPolicy_, startupCfg_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("eSSysID_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    b.Property("isValid", [](py::handle self) { return BaseValid(self); });
    // Answers None for an invalid object; CreateMembers relies on that to detect a member whose
    // construction failed.
    b.Property("subsystemID", [](py::handle self) { return self.attr(kSid); });
    b.Property("coreStartupPolicy", [](py::handle self) { return self.attr(kSp); });
    b.Property("coreStartupConfig", [](py::handle self) { return self.attr(kSc); });
    b.Method("_ToString", [](py::handle self) { return BaseToString(self); });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { BaseCleanUp(self); });
    b.Build();
    refs->base = b.handle();
}

// ------------------------------------------------------------ header format

std::string HfSlot(const Switch& s) { return Mangled("_LogHeaderFormat", s.slot); }

// The switches are set in two stages: the constructor derives defaults from the output kind and
// the release mode, then LoggingInit calls _Update to apply the start-up settings.
void DefineHeaderFormat(py::module_& m) {
    ClassBuilder b(m, "_LogHeaderFormat", py::make_tuple(refs->protBase));
    b.Doc("The header fields a log entry carries: twelve switches.");
    b.Slots({"__uid", "__ts", "__tn", "__tid", "__fcn", "__fn", "__no", "__cs", "__ri", "__xrn", "__ei", "__xph"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object bFW_, py::object bRelMode_) {
            if (Initialised(self)) return;
            refs->protBase.attr("__init__")(self, ppass_);
            // These four start switched on for both kinds of output, whatever the release mode;
            // the time stamp and call stack values are then replaced by _Update when LoggingInit
            // creates the format.
            for (const char* s : {"__cs", "__ri", "__tn", "__ts"})
                self.attr(Mangled("_LogHeaderFormat", s).c_str()) = true;
            self.attr("_LogHeaderFormat__tid") = false;
            const py::bool_ notRel(!Truth(bRelMode_));
            // The unique id depends on the release mode alone, so user output carries it as well
            // outside release mode.
            self.attr("_LogHeaderFormat__uid") = notRel;
            // Framework output outside release mode only; user output takes bFW_ itself.
            const py::object detail = Truth(bFW_) ? py::object(notRel) : bFW_;
            // For framework output outside release mode these six are on; in release mode they are
            // off. For user output, where bFW_ is false, they are off in both modes.
            for (const char* s : {"__ei", "__fn", "__no", "__fcn", "__xph", "__xrn"})
                self.attr(Mangled("_LogHeaderFormat", s).c_str()) = detail;
        },
        py::arg("self"), py::arg("ppass_"), py::arg("bFW_"), py::arg("bRelMode_"));
    for (const Switch& s : kSwitches) {
        const std::string slot = HfSlot(s);
        // The slot name is captured by value: the string belongs to one pass of the loop, while
        // the property lives as long as the class.
        b.Property(s.property, [slot](py::handle self) { return self.attr(slot.c_str()); });
    }
    b.Static(
        "CreateLogHeaderFormat",
        [](py::object ppass_, py::object bFW_, py::object bRelMode_) -> py::object {
            // The class is called through its handle and the result checked, so a caller gets
            // either a usable format or None and needs one test instead of two.
            py::object hf = refs->headerFormat.get()(ppass_, bFW_, bRelMode_);
            return Truth(hf.attr("_isValid")) ? hf : py::object(py::none());
        },
        py::arg("ppass_"), py::arg("bFW_"), py::arg("bRelMode_"));
    // Compares with None and not with false: in release mode the unique id switch is false, yet
    // the format is valid.
    b.Property("_isValid", [](py::handle self) { return !self.attr("_LogHeaderFormat__uid").is_none(); });
    // Changes just the switches that are given, with None meaning "leave as it is". With
    // timestamp_ and callstack_ both False, as LoggingInit may pass them, the time stamp, call
    // stack and raised-by switches go off and the other nine keep their values.
    b.Method(
        "_Update",
        [](py::handle self, py::object uniqueID_, py::object timestamp_, py::object taskName_, py::object taskID_,
           py::object funcName_, py::object fileName_, py::object lineNo_, py::object callstack_, py::object rbyinfo_,
           py::object xrn_, py::object errImp_, py::object xphaseID_) {
            // The raised-by information follows the call stack unless given.
            if (rbyinfo_.is_none() && !callstack_.is_none()) rbyinfo_ = callstack_;
            // Holds pointers to the parameters, so the raised-by value adjusted above is the one
            // stored. The order has to equal that of kSwitches.
            const std::array<py::object*, 12> values = {&uniqueID_, &timestamp_, &taskName_, &taskID_,
                                                         &funcName_, &fileName_,  &lineNo_,   &callstack_,
                                                         &rbyinfo_,  &xrn_,       &errImp_,   &xphaseID_};
            for (std::size_t i = 0; i < kSwitches.size(); ++i)
                if (!values[i]->is_none()) self.attr(HfSlot(kSwitches[i]).c_str()) = *values[i];
        },
        py::arg("self"), py::kw_only(), py::arg("uniqueID_") = py::none(), py::arg("timestamp_") = py::none(),
        py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none(), py::arg("funcName_") = py::none(),
        py::arg("fileName_") = py::none(), py::arg("lineNo_") = py::none(), py::arg("callstack_") = py::none(),
        py::arg("rbyinfo_") = py::none(), py::arg("xrn_") = py::none(), py::arg("errImp_") = py::none(),
        py::arg("xphaseID_") = py::none());
    b.Method("_ToString", [](py::handle self) -> py::object {
        return self.attr("_LogHeaderFormat__uid").is_none() ? py::object(py::none()) : refs->strEmpty;
    });
    // Sets the switches to None rather than false, which also empties the unique id slot that
    // _isValid and _ToString test.
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        for (const Switch& s : kSwitches) self.attr(HfSlot(s).c_str()) = py::none();
    });
    b.Build();
    refs->headerFormat = b.handle();
}

// ------------------------------------------------------------ logging configuration

constexpr const char* kHf = "_SSConfigLogging__hf";
// Filled together with the framework format's slot once both formats exist, so a reader finds
// either both formats or neither.
constexpr const char* kHfu = "_SSConfigLogging__hfu";

// A value of the start-up configuration, read at each call; what an invalid
// start-up configuration answers (fallback) once this configuration is
// cleaned up and holds none.
py::object FromStartupConfig(py::handle self, const char* name, py::object fallback) {
    py::object sc = self.attr(kSc);
    // After the clean-up isLogHighlightingEnabled therefore answers False, while fwLogLevel
    // answers None, so readers of the levels must be ready for None.
    return sc.is_none() ? fallback : sc.attr(name);
}

void LoggingInit(py::handle self, const py::object& ppass_, const py::object& suPolicy_,
                 const py::object& startupCfg_) {
    if (Initialised(self)) return;
    // Both slots need a value before BaseInit, since a failure in there cleans the object up and
    // LoggingCleanUp reads them.
    self.attr(kHf) = py::none();
    self.attr(kHfu) = py::none();
    BaseInit(self, ppass_, refs->subSysID.attr("eLogging"), suPolicy_, startupCfg_);
    if (!BaseValid(self)) {
        OwnerCleanUp(self, ppass_);  // the base cleaned up already: ignored
        return;
    }
    const py::object rel = startupCfg_.attr("_isReleaseModeEnabled");
    const py::object callstack = startupCfg_.attr("_isLogCallstackEnabled");
    const py::object timestamp = startupCfg_.attr("_isLogTimestampEnabled");
    // The formats are created under this object's own pass, the same one LoggingCleanUp later
    // presents to release them.
    const py::object myPass = Pass(self);
    const py::object create = refs->headerFormat.get().attr("CreateLogHeaderFormat");
    // The second argument selects the kind of output: true here for the framework format, false
    // below for the user format.
    py::object hf = create(myPass, true, rel);
    if (hf.is_none()) return;
    // Replaces the constructor's fixed "on" for these two fields by the start-up settings; the
    // raised-by switch follows the call stack because it is not given.
    hf.attr("_Update")(py::arg("timestamp_") = timestamp, py::arg("callstack_") = callstack);
    py::object hfu = create(myPass, false, rel);
    if (hfu.is_none()) return;
    hfu.attr("_Update")(py::arg("timestamp_") = timestamp, py::arg("callstack_") = callstack);
    self.attr(kHf) = hf;
    self.attr(kHfu) = hfu;
}

// Fetches the pass first, releases the two formats with it, and clears the base slots last.
void LoggingCleanUp(py::handle self) {
    const py::object myPass = Pass(self);
    for (const char* slot : {kHfu, kHf}) {
        py::object hf = self.attr(slot);
        // A slot is None when construction failed before the formats were stored, or when they
        // were released earlier.
        if (hf.is_none()) continue;
        OwnerCleanUp(hf, myPass);
        self.attr(slot) = py::none();
    }
    BaseCleanUp(self);
}

void DefineLogging(py::module_& m) {
    py::object ids = EntityIDs(m, "_ELoggingConfigEntityID", "_SSConfigLogging", 200,
                               {"eLogConfig__CI", "eZeqException__ReleaseModeStatus", "eLogLineHighlighting__Set",
                                "eFwLogLineHeaderFormat__Set", "eUserLogLineHeaderFormat__Set", "eLogPORT__CleanUp",
                                "eVLoggingImpl__CleanUp", "eLogUniqueID__Reset", "eLogConfig__Setup"});
    // The parent class is read from its handle at this moment, so DefineBase must have run before.
    ClassBuilder b(m, "_SSConfigLogging", py::make_tuple(refs->base.get()));
    b.Doc("Configuration of the logging subsystem.");
    b.Attr("_ELoggingConfigEntityID", ids);
    b.Slots({"__hf", "__hfu"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object suPolicy_, py::object startupCfg_) {
            LoggingInit(self, ppass_, suPolicy_, startupCfg_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    // This and the next three properties store nothing of their own; they forward to the start-up
    // configuration at each access.
    b.Property("isZeqExceptionReleaseModeEnabled",
               [](py::handle self) { return FromStartupConfig(self, "_isReleaseModeEnabled", py::bool_(false)); });
    b.Property("isLogHighlightingEnabled",
               [](py::handle self) { return FromStartupConfig(self, "_isLogHighlightingEnabled", py::bool_(false)); });
    b.Property("fwLogLevel", [](py::handle self) { return FromStartupConfig(self, "_fwLogLevel", py::none()); });
    b.Property("userLogLevel", [](py::handle self) { return FromStartupConfig(self, "_userLogLevel", py::none()); });
    b.Property("fwLogHeaderFormat", [](py::handle self) { return self.attr(kHf); });
    b.Property("userLogHeaderFormat", [](py::handle self) { return self.attr(kHfu); });
    b.Method("_ToString", [](py::handle self) { return BaseToString(self); });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { LoggingCleanUp(self); });
    b.Build();
    refs->logging = b.handle();
}

// ------------------------------------------------------------ IPC configuration

constexpr std::array<const char*, 4> kIpcSlots = {"_SSConfigIPC__bmv1", "_SSConfigIPC__imv1", "_SSConfigIPC__imv2",
                                                  "_SSConfigIPC__imv3"};

void IpcInit(py::handle self, const py::object& ppass_, const py::object& suPolicy_, const py::object& startupCfg_) {
    if (Initialised(self)) return;
    // The fixed defaults go in before BaseInit, so that the clean-up of a rejected object can set
    // them back to None. Written afterwards, they would reappear on an object that is already
    // cleaned up.
    self.attr(kIpcSlots[0]) = true;
    self.attr(kIpcSlots[1]) = 50;
    self.attr(kIpcSlots[2]) = 20;
    self.attr(kIpcSlots[3]) = 100;
    BaseInit(self, ppass_, refs->subSysID.attr("eIPC"), suPolicy_, startupCfg_);
    if (!BaseValid(self)) OwnerCleanUp(self, ppass_);  // the base cleaned up already: ignored
}

void DefineIpc(py::module_& m) {
    // The numbers run from 100 to 114 for these fifteen names, clear of the logging ids that start
    // at 200.
    py::object ids = EntityIDs(
        m, "_EIpcConfigEntityID", "_SSConfigIPC", 100,
        {"eAbsFwService__CleanFwsTable", "eMessageClusterMap__CleanMap", "eAbsFwService__DefineFwsTable",
         "eLockResourcesGuard__Singleton", "eTaskID__Defines", "eExecutionProfile__LcMonitorRunCycle",
         "eAutoEnclosedThreadsBag", "eStartupThread__Singleton", "eTaskManager__Singleton", "eXTaskConn__PRFC",
         "eXProcConn__PMI", "eFwApi__ConnAccessLock", "eFwApiImplShare__AccessLock", "eLcFailure__LcResultSilentMode",
         "eApiXtorHelper__SetUp"});
    ClassBuilder b(m, "_SSConfigIPC", py::make_tuple(refs->base.get()));
    b.Doc("Configuration of the IPC subsystem.");
    b.Attr("_EIpcConfigEntityID", ids);
    b.Slots({"__bmv1", "__imv1", "__imv2", "__imv3"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object suPolicy_, py::object startupCfg_) {
            IpcInit(self, ppass_, suPolicy_, startupCfg_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    b.Property("isSilentFwLogLevel",
               [](py::handle self) { return FromStartupConfig(self, "_isSilentFwLogLevel", py::bool_(false)); });
    // Walks kIpcSlots in step with the property names, so the order of both lists must agree: slot
    // 1, initialised to 50, is read as lcMonCyclicRunPauseTimespanMS.
    std::size_t i = 0;
    for (const char* p : {"isLockResourceGuardEnabled", "lcMonCyclicRunPauseTimespanMS",
                          "lifeGuardRunCycleLoopTimespanMS", "coreApiConnectorOnDisconnectTimespanMS"}) {
        // Capturing the bare pointer is enough here because it refers to a string literal, which
        // exists for the whole run.
        const char* slot = kIpcSlots[i++];
        b.Property(p, [slot](py::handle self) { return self.attr(slot); });
    }
    b.Method("_ToString", [](py::handle self) -> py::object {
        return BaseValid(self) ? refs->strEmpty : py::object(py::none());
    });
    // Afterwards the four properties answer None, not their defaults, so a late reader can tell
    // that the configuration is gone.
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        for (const char* slot : kIpcSlots) self.attr(slot) = py::none();
        BaseCleanUp(self);
    });
    b.Build();
    refs->ipc = b.handle();
}

// ------------------------------------------------------------ supervisor configuration

constexpr const char* kAc = "_SSConfigSupervisor__ac";
// An attribute of the class, not a slot of the object: it refers to the one supervisor
// configuration in force and is None when there is none.
constexpr const char* kSgltn = "_SSConfigSupervisor__sgltn";

// Counts the held configurations without the supervisor itself, so logging plus IPC gives 2. An
// invalid object gives 0.
std::size_t NumSubsystems(py::handle self) {
    if (!BaseValid(self)) return 0;
    py::object ac = self.attr(kAc);
    return ac.is_none() ? 0 : py::len(ac);
}

// Creates the configurations of the core members other than the
// supervisor; false when one cannot be constructed.
bool CreateMembers(py::handle self, const py::object& suPolicy_, const py::object& startupCfg_) {
    const py::object myPass = Pass(self);
    // The stored object is a dict already, so this wrapper refers to that same dict and the
    // entries added below land in the object itself.
    py::dict ac = self.attr(kAc);
    for (py::handle member : refs->subSysID) {
        // Skips members that are top-level by _isTLSubsystem, not core, or the supervisor, whose
        // configuration is self.
        if (Truth(member.attr("_isTLSubsystem")) || !Truth(member.attr("_isCoreMember")) ||
            Truth(member.attr("_isSupervisor")))
            continue;
        py::object cfg;
        if (Truth(member.attr("_isLogging"))) {
            cfg = refs->logging.get()(myPass, suPolicy_, startupCfg_);
        } else if (Truth(member.attr("_isIPC"))) {
            cfg = refs->ipc.get()(myPass, suPolicy_, startupCfg_);
        } else {
            // Leaving the loop early is how failure is signalled: the count compared at the end
            // then falls short and the function returns false.
            break;  // no configuration exists for it
        }
        py::object sid = cfg.attr("subsystemID");
        if (sid.is_none()) {
            // A rejected member never enters the dict, so SupervisorCleanUp would not reach it; it
            // is cleaned up here instead.
            OwnerCleanUp(cfg, myPass);
            break;
        }
        // The key is the integer value of the id, which GetSubSystemConfig uses for its lookup as
        // well.
        ac[sid.attr("value")] = cfg;
    }
    // The supervisor counts as a core member but has no entry in the dict, hence the minus one: a
    // count of 3 requires 2 entries.
    const std::size_t expected = refs->subSysID.attr("_GetCoreMembersCount")().cast<std::size_t>() - 1;
    return NumSubsystems(self) == expected;
}

// Works in the order base, single-instance check, members, registration; a failure at any of these
// steps leaves the class attribute as it was.
void SupervisorInit(py::handle self, const py::object& ppass_, const py::object& suPolicy_,
                    const py::object& startupCfg_) {
    if (Initialised(self)) return;
    // Set before BaseInit because the clean-up of a rejected object reads this slot.
    self.attr(kAc) = py::dict();
    BaseInit(self, ppass_, refs->subSysID.attr("eSupervisor"), suPolicy_, startupCfg_);
    if (!BaseValid(self)) return;
    const py::object cls = refs->supervisor.get();
    // The check precedes CreateMembers, so a second instance creates no members. Its clean-up
    // leaves the registered one in place, since SupervisorCleanUp compares identities.
    if (!cls.attr(kSgltn).is_none()) {
        OwnerCleanUp(self, ppass_);
        refs->report.Fatal("VFE_00934");
        return;
    }
    if (!CreateMembers(self, suPolicy_, startupCfg_)) {
        OwnerCleanUp(self, Pass(self));  // releases the members created so far
        refs->report.Fatal("VFE_00935");
        return;
    }
    // Registered once everything has succeeded. The class attribute holds a reference, so the
    // object stays alive until its clean-up removes it.
    cls.attr(kSgltn) = self;
}

// Answers None for an invalid supervisor, a wrong argument type or an id without an entry; of
// these, the wrong type alone is reported as a fatal code.
py::object GetSubSystemConfig(py::handle self, const py::object& eSSysID_) {
    if (!BaseValid(self)) return py::none();
    if (!zeqkit::IsInstance(eSSysID_, refs->subSysID)) {
        refs->report.Fatal("VFE_00936");
        return py::none();
    }
    // The supervisor is not stored in its own dict, so it is returned directly, with a new
    // reference taken for the caller.
    if (Truth(eSSysID_.attr("_isSupervisor"))) return py::reinterpret_borrow<py::object>(self);
    py::object ac = self.attr(kAc);
    if (ac.is_none()) return py::none();
    return ac.attr("get")(eSSysID_.attr("value"));
}

void SupervisorCleanUp(py::handle self) {
    const py::object cls = refs->supervisor.get();
    // Gives up the registration only if it is this object's own; afterwards a new supervisor
    // configuration can be constructed.
    if (cls.attr(kSgltn).ptr() == self.ptr()) cls.attr(kSgltn) = py::none();
    py::object ac = self.attr(kAc);
    if (!ac.is_none()) {
        const py::object myPass = Pass(self);
        // Copies the keys into a list, because the loop removes entries and Python does not allow
        // a dict to change size while it is iterated.
        py::list keys(ac.attr("keys")());
        for (py::handle k : keys) {
            // Takes the entry out before cleaning it up, so the dict no longer offers a
            // configuration that is being released.
            py::object cfg = ac.attr("pop")(k);
            if (!cfg.is_none()) OwnerCleanUp(cfg, myPass);
        }
        ac.attr("clear")();
        self.attr(kAc) = py::none();
    }
    BaseCleanUp(self);
}

void DefineSupervisor(py::module_& m) {
    ClassBuilder b(m, "_SSConfigSupervisor", py::make_tuple(refs->base.get()));
    b.Doc("Configuration of the supervisor subsystem and holder of the other core subsystems' configurations.");
    b.Slots({"__ac"});
    // Must exist before the first construction, because SupervisorInit reads it to decide whether
    // an instance is registered.
    b.Attr("__sgltn", py::none());
    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object suPolicy_, py::object startupCfg_) {
            SupervisorInit(self, ppass_, suPolicy_, startupCfg_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    b.Property("numSubsystems", [](py::handle self) { return NumSubsystems(self); });
    b.Property("subsystemConfigLogging",
               [](py::handle self) { return GetSubSystemConfig(self, refs->subSysID.attr("eLogging")); });
    b.Property("subsystemConfigIPC",
               [](py::handle self) { return GetSubSystemConfig(self, refs->subSysID.attr("eIPC")); });
    b.Property("subsystemConfigSupervisor",
               [](py::handle self) { return GetSubSystemConfig(self, refs->subSysID.attr("eSupervisor")); });
    b.Method(
        "GetSubSystemConfig", [](py::handle self, py::object eSSysID_) { return GetSubSystemConfig(self, eSSysID_); },
        py::arg("self"), py::arg("eSSysID_"));
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (!BaseValid(self)) return py::none();
        // With the logging and IPC configurations held, this gives "_SSConfigSupervisor:
        // #SSConfig=2".
        return py::str("{}:  #SSConfig={}").format(py::type::of(self).attr("__name__"), NumSubsystems(self));
    });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { SupervisorCleanUp(self); });
    b.Build();
    refs->supervisor = b.handle();
}

}  // namespace

ZEQKIT_MODULE(svcsyscfg, m) {
    m.doc() = "Configurations of the logging, IPC and supervisor subsystems.";
    // Comes before all lookups and Define calls, which store into this object or read from it.
    Refs& r = refs.Create();
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.subSysID = commontypes.attr("_ESubSysID");
    r.fwIntEnum = commontypes.attr("_FwIntEnum");
    r.strEmpty = commontypes.attr("_CommonDefines").attr("_STR_EMPTY");
    r.protBase = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_ProtAbsSlotsObject");
    // Imported for the effect of loading it; the returned module is not kept. The same goes for
    // the two start-up modules below.
    zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes");
    r.texts.Load();
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    zeqkit::Import("_rfw.fwssys.fwcore.config.corestartuppolicy");
    zeqkit::Import("_rfw.fwssys.fwcore.config.corestartupconfig");

    // Has to come before the logging, supervisor and IPC definitions, which take the base class
    // from its handle while they are being built.
    DefineBase(m);
    DefineHeaderFormat(m);
    DefineLogging(m);
    // The supervisor creates the logging and IPC configurations: it finds
    // the IPC class through its handle, filled below.
    DefineSupervisor(m);
    DefineIpc(m);
}
