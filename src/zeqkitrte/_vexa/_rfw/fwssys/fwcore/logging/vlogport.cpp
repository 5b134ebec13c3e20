// Direct logging: log lines printed without the log manager.
//
// The print routine _VPrint filters, formats, counts and emits every
// framework line printed on the direct path and records the first fatal
// error; the state of direct logging (_VLoggingImpl) counts lines, keeps the
// first fatal error and the VSystemExit switch; the logging functions of the
// direct path hand their lines to _VPrint. Every finished line goes to the
// log-redirection courier.
//
// The state is shared by every thread that logs directly: it is guarded by
// one re-entrant lock of this module, so that the lazy creation of the
// singleton, the counters and the first-fatal-error check-and-set are
// consistent under concurrent reports.
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using zeqkit::Truth;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::ReentrantGuard;

namespace {

// Interpreter objects fixed when the module is loaded.
struct Refs {
    py::object module;
    py::object ELogType, ELogPortOperationOption, LogUtil, LogErrorCode, LogUniqueID, LogConfig;
    py::object EFwErrorCode, CommonDefines, SystemInfo, CoreTDbEngine, ECoreTextID;
    py::object EColorCode, ELRType, LogRDCourier;
    py::object ZeqException, EZeqXcpType;
    // The collections.Counter class itself. Each _VLoggingImpl makes its own counter from it in
    // ImplInit.
    py::object counterType;
    // Handles of the classes built in DefineClasses. They are stored before Build() and resolved
    // with get() or attr() when a function runs, so functions defined earlier can use them.
    ClassHandle VLoggingImpl, VFatalError, VSystemExit;
};
zeqkit::ModuleState<Refs> refs;

// Guards the direct-logging state (singleton, counters, first fatal error,
// VSystemExit switch and the class-wide fields below).
zeqkit::ReentrantLock g_lock;
// A plain pointer that is never deleted, so no static destructor drops a Python reference after
// the interpreter has shut down. The same holds for g_rteSt.
py::object* g_sgltn = nullptr;   // the singleton, or None
// Written by DepInjection on an inject command only; _XLogInfo and _XLogWarning read it to choose
// their log type.
bool g_bFWLLSM = false;          // silent framework log level
// Set from Python through _HMDivCG. LogOEC asks the holder whether a code-only report is to be
// dropped.
py::object* g_rteSt = nullptr;   // the lifecycle run-state holder, or None

// Attribute names as Python mangles them for private members of _VLoggingImpl; they must match the
// slot names in DefineClasses. This one holds the VSystemExit override, where None means that the
// log configuration decides.
constexpr const char* kBV = "_VLoggingImpl__bV";
// The first fatal error as a _VFatalError, or None while there is none.
constexpr const char* kF = "_VLoggingImpl__f";
// The counter per log type group. None marks a cleaned-up instance, which is what the other
// methods test.
constexpr const char* kC = "_VLoggingImpl__c";
// The total of counted lines, kept beside the per-group counter and changed together with it.
constexpr const char* kN = "_VLoggingImpl__n";

// Takes no lock itself: GetInstance and DepInjection call it with g_lock held.
py::object Singleton() { return g_sgltn ? *g_sgltn : py::object(py::none()); }
void SetSingleton(py::object o) {
    if (!g_sgltn) g_sgltn = new py::object();
    *g_sgltn = std::move(o);
}

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

// A str, or an instance of a str subclass, is passed through unchanged; anything else goes through
// str(), so None becomes the text "None".
py::str AsText(py::handle obj) {
    if (py::isinstance<py::str>(obj)) return py::reinterpret_borrow<py::str>(obj);
    return py::str(obj);
}

// The object is asked for at each use and not kept here, so no setting is cached in this module.
py::object LogConfig() { return refs->LogConfig(); }

// ------------------------------------------------------- direct-logging state

bool IsReleaseModeEnabled() { return Truth(LogConfig().attr("isReleaseModeEnabled")); }

// Urgent warnings pass at any level. Other types are measured against the user log level if they
// are API types, else against the framework's; a None group from _LogUtil means the type is
// disabled.
bool IsLogLevelEnabled(py::handle logType) {
    if (Truth(logType.attr("isUrgentWarning"))) return true;
    py::object cfg = LogConfig();
    py::object level = Truth(logType.attr("isFwApiLogType")) ? cfg.attr("userLogLevel") : cfg.attr("logLevel");
    return !refs->LogUtil.attr("GetEnabledLogTypeGroup")(logType, level).is_none();
}

// The lock is held across check and construction, so two threads cannot both create the singleton.
// ImplInit takes the same lock again, which is why it must be re-entrant. With create false the
// result may be None.
py::object GetInstance(bool create) {
    ReentrantGuard lock(g_lock);
    if (Singleton().is_none() && create) refs->VLoggingImpl.get()();  // the constructor registers itself
    return Singleton();
}

// Constructing the class is what installs the singleton: any new instance, also one made directly
// from Python, replaces the previous one without cleaning it up.
void ImplInit(py::handle self) {
    ReentrantGuard lock(g_lock);
    py::object counter = refs->counterType();
    self.attr(kC) = counter;
    self.attr(kF) = py::none();
    self.attr(kN) = py::int_(0);
    self.attr(kBV) = py::none();
    // Entries are keyed by _absValue, so members that share an absolute value share one entry, and
    // each starts at 0.
    for (py::handle member : refs->ELogType) counter[member.attr("_absValue")] = py::int_(0);
    SetSingleton(py::reinterpret_borrow<py::object>(self));
}

// An explicit setting wins, even when it is false; only None falls back to the log configuration.
bool ImplVSystemExitEnabled(py::handle self) {
    py::object bv = self.attr(kBV);
    if (!bv.is_none()) return Truth(bv);
    return Truth(LogConfig().attr("isVSystemExistEnabled"));
}

// Raises the total and the group's entry under one lock, so that they stay in step. A group
// without an entry counts from 0, so its first line makes it 1.
void ImplUpdateCounter(py::handle self, py::handle group) {
    ReentrantGuard lock(g_lock);
    py::object counter = self.attr(kC);
    if (counter.is_none()) return;  // cleaned up meanwhile: nothing to count into
    self.attr(kN) = self.attr(kN).attr("__add__")(1);
    py::object key = group.attr("_absValue");
    counter[key] = counter.attr("get")(key, 0).attr("__add__")(1);
}

void ImplSetFirstFatalError(py::handle self, py::object uniqueID, py::object errMsg, py::object errCode) {
    ReentrantGuard lock(g_lock);
    if (!self.attr(kF).is_none()) return;  // the first fatal error wins
    self.attr(kF) = refs->VFatalError.get()(uniqueID, errMsg, py::arg("errCode_") = errCode);
}

// Writes the switch to the instance and to the log configuration, so that both give the same
// answer and a later singleton, which starts without an override, still finds it in the
// configuration.
void ImplSetVSystemExitStatus(py::handle self, py::object enabled) {
    ReentrantGuard lock(g_lock);
    self.attr(kBV) = enabled;
    refs->LogConfig(py::arg("bVSEMode_") = enabled);
}

// Returns the total from before the reset, for example 7 after seven counted lines, and starts
// again at 0. The VSystemExit override is kept. A cleaned-up instance gives None and is left
// alone.
py::object ImplClearLogHistory(py::handle self) {
    ReentrantGuard lock(g_lock);
    py::object total = self.attr(kN);
    py::object counter = self.attr(kC);
    if (counter.is_none()) return total;
    py::object f = self.attr(kF);
    // This empties the record itself, so a caller still holding it from firstFatalError then reads
    // None in its fields.
    if (!f.is_none()) f.attr("CleanUp")();
    counter.attr("clear")();
    self.attr(kF) = py::none();
    self.attr(kN) = py::int_(0);
    return total;
}

// Leaves the instance unusable for counting: the counter becomes None, which makes a second call
// return at once and ImplUpdateCounter ignore late lines.
void ImplCleanUp(py::handle self) {
    ReentrantGuard lock(g_lock);
    py::object counter = self.attr(kC);
    if (counter.is_none()) return;
    counter.attr("clear")();
    py::object f = self.attr(kF);
    if (!f.is_none()) f.attr("CleanUp")();
    self.attr(kC) = py::none();
    self.attr(kF) = py::none();
    self.attr(kN) = py::none();
    self.attr(kBV) = py::none();
}

// Whatever the command, the present singleton is cleaned up and dropped; the next
// GetInstance(true) builds a new one with counters at 0. The lock keeps other threads from
// fetching the old instance from GetInstance in between.
void DepInjection(py::handle dinjCmd, py::object bSM) {
    ReentrantGuard lock(g_lock);
    py::object s = Singleton();
    if (!s.is_none()) s.attr("CleanUp")();
    SetSingleton(py::none());
    // Other commands leave the flag at its last injected value.
    if (Truth(dinjCmd.attr("isInject"))) g_bFWLLSM = Truth(bSM);
}

bool IsSilentFwLogLevel() {
    ReentrantGuard lock(g_lock);
    return g_bFWLLSM;
}

py::object HMDivCE() {
    ReentrantGuard lock(g_lock);
    return g_rteSt ? *g_rteSt : py::object(py::none());
}

// --------------------------------------------------------------- output

py::object GetColor(py::handle logType) {
    const py::object& c = refs->EColorCode;
    // The order of the tests decides: no colour on Windows, then errors before KPI lines, then
    // warnings, where an urgent one is red like an error and the others are yellow.
    if (Truth(refs->SystemInfo.attr("_IsPlatformWindows")())) return c.attr("NONE");
    if (Truth(logType.attr("isError"))) return c.attr("RED");
    if (Truth(logType.attr("isKPI"))) return c.attr("BLUE");
    const bool warning = Truth(logType.attr("isWarning"));
    if (warning && Truth(logType.attr("isUrgentWarning"))) return c.attr("RED");
    if (warning) return c.attr("YELLOW");
    return c.attr("NONE");
}

// The single exit of this module to the courier, which is fetched anew for each line.
void PutLR(py::handle lrec, py::handle color, py::handle logType) {
    refs->LogRDCourier.attr("_GetInstance")().attr("_PutLR")(lrec, py::arg("color_") = color,
                                                          py::arg("logType_") = logType);
}
void PutLR(py::handle lrec) { PutLR(lrec, refs->EColorCode.attr("NONE"), refs->ELRType.attr("LR_FREE")); }

// The prefix is cached on the class, not on the instance, so it outlives a change of the
// singleton. Resetting _VLOG_PFX to None makes the next call read the text again.
py::str VanillaPrefix() {
    py::object cls = refs->VLoggingImpl.get();
    py::object pfx = cls.attr("_VLOG_PFX");
    if (pfx.is_none()) {
        pfx = texts.Str("eMisc_VLogPORT_VanillaLogPrefix");
        cls.attr("_VLOG_PFX") = pfx;
    }
    return py::str(pfx);
}

// Free lines skip level filter, counting and unique id. None gives an empty line, and the prefix
// is added only outside release mode.
void LogFree(py::object msg, bool bPFX) {
    py::object line = msg.is_none() ? refs->CommonDefines.attr("_STR_EMPTY") : msg;
    if (bPFX && !IsReleaseModeEnabled()) line = VanillaPrefix().attr("__add__")(line);
    PutLR(line);
}

// Declared ahead because LogWarning and VPrint call each other.
void VPrint(py::object logType, py::object msg, py::object errCode, bool bForce, bool bECSM);

// Passes no error code, so the nested VPrint skips the error-code checks and cannot call back
// here: the recursion ends after one level.
void LogWarning(py::object msg, bool bForce) { VPrint(refs->ELogType.attr("WNG"), msg, py::none(), bForce, false); }

// bForce gets a line past the release-mode suppression but not past the level filter, and it also
// selects the other header format. bECSM matters only for API types, where it enables the warning
// about a code that is not a valid API code.
void VPrint(py::object logType, py::object msg, py::object errCode, bool bForce, bool bECSM) {
    const bool typed = !logType.is_none();
    // 1. free lines go their own way
    if (typed && Truth(logType.attr("isFree"))) {
        // For a free line errCode is no code but the prefix switch: None or 0 prints the message
        // without prefix.
        LogFree(msg, Truth(errCode));
        return;
    }
    // 2.-3. release mode, prefix cache
    const bool release = IsReleaseModeEnabled();
    // Called for its effect of filling the cache; the text returned is not used for this line.
    VanillaPrefix();
    // 4.-5. API and urgent flags, release-mode suppression
    const bool api = typed && Truth(logType.attr("isFwApiLogType"));
    const bool urgent = typed && Truth(logType.attr("isUrgentWarning"));
    // An untyped line is neither API nor urgent, so in release mode it is printed only when
    // forced.
    if (release && !api && !bForce && !urgent) return;
    // 6. untyped lines
    if (!typed) {
        // Untyped lines go out as bare text: no header, level check, count or unique id.
        PutLR(AsText(msg));
        return;
    }
    // 7.-9. level filter, group, message
    if (!IsLogLevelEnabled(logType)) return;
    // Counting and the fatal test below work on this group, while colour and level filter use the
    // type itself.
    py::object group = refs->LogUtil.attr("GetLogTypeGroup")(logType);
    if (msg.is_none()) msg = refs->CommonDefines.attr("_CHAR_SIGN_DASH");
    // 10. error-code checks
    if (!errCode.is_none()) {
        // From here on the code is a plain number, as the checks and the format texts get it.
        if (py::isinstance(errCode, refs->EFwErrorCode)) errCode = errCode.attr("toSInt");
        const py::object& ec = refs->LogErrorCode;
        // An anonymous code is dropped silently, so the line is printed as if no code had been
        // given.
        if (Truth(ec.attr("_IsAnonymousErrorCode")(errCode))) {
            errCode = py::none();
        } else if (Truth(ec.attr("_IsInvalidErrorCode")(errCode))) {
            // An invalid code is reported and then dropped. In the two branches below the code is
            // reported but kept, so it still appears in the label. The warning comes out ahead of
            // the line it concerns.
            LogWarning(texts.Str("eMisc_Shared_Logging_001").format(py::str(errCode)), false);
            errCode = py::none();
        } else if (api) {
            if (!Truth(ec.attr("_IsValidApiErrorCode")(errCode)) && bECSM)
                LogWarning(texts.Str("eMisc_Shared_Logging_002").format(errCode), false);
        } else if (!Truth(ec.attr("_IsValidFwErrorCode")(errCode))) {
            LogWarning(texts.Str("eMisc_Shared_Logging_003").format(errCode), false);
        }
    }
    // 11.-12. group name and label
    py::object groupName = api ? refs->ELogType(group.attr("value").attr("__neg__")()).attr("name")
                               : group.attr("compactName");
    // With no code, or one dropped above, the label is the group name alone. For API lines that
    // name is taken from the member with the negated group value: a group of value 5 would be
    // looked up as -5.
    py::object label = errCode.is_none() ? groupName : py::object(texts.Str("eMisc_Shared_FmtStr_011").format(groupName, errCode));
    // 13.-14. time stamp and header
    py::object ts = refs->LogUtil.attr("GetLogTimestamp")();
    py::str header;
    if (!api && !bForce) {
        header = py::str(texts.Str("eVLogPORT_VPrint_FmtStr_01").format(ts, label));
        // The exact type is added only when it differs from its group, since otherwise the label
        // already names it.
        if (!logType.equal(group))
            header = py::str(header.attr("__add__")(texts.Str("eMisc_Shared_FmtStr_010").format(logType.attr("name"))));
    } else {
        header = py::str(texts.Str("eVLogPORT_VPrint_FmtStr_03").format(ts, label));
    }
    // 15.-16. the line
    py::str text = AsText(msg);
    // The separating space is added only behind a header, so an empty header leaves no leading
    // blank.
    py::object line = py::len(header) == 0
                          ? py::object(text)
                          : header.attr("__add__")(refs->CommonDefines.attr("_CHAR_SIGN_SPACE")).attr("__add__")(text);
    // 17. unique id and release-mode form
    py::object uid = py::none();
    // API lines get no unique id. Their uid stays None, also in the first-fatal-error record. An
    // id is drawn only after all filters, so suppressed lines use none up.
    if (!api) {
        uid = refs->LogUniqueID.attr("_GetNextUniqueID")();
        // In release mode the line is wrapped together with its id; forced KPI lines and forced
        // warnings keep the plain form.
        if (release && !(bForce && (Truth(logType.attr("isKPI")) || Truth(logType.attr("isWarning")))))
            line = texts.Str("eVLogPORT_VPrint_FmtStr_04").format(refs->CommonDefines.attr("_STR_EMPTY"), uid, line);
    }
    // 18. count
    py::object inst = GetInstance(true);
    // Only lines that passed the filters reach this point, so the counters reflect printed lines,
    // not requests.
    inst.attr("_UpdateCounter")(group);
    // 19. output
    PutLR(line, GetColor(logType), refs->ELRType.attr("LR_FREE"));
    // 20. fatal lines
    if (Truth(group.attr("isFatal"))) {
        {
            // Check and set happen under one lock, so of two concurrent fatal lines one is
            // recorded. _SetFirstFatalError takes the lock again and repeats the check for its
            // other callers. The block ends before the exit exception is raised.
            ReentrantGuard lock(g_lock);
            if (inst.attr("firstFatalError").is_none())
                inst.attr("_SetFirstFatalError")(uid, line, py::arg("errCode_") = errCode);
        }
        // By now the line is printed, counted and recorded, so raising loses nothing. The
        // exception leaves through VPrint to whoever logged the line; API fatal lines do not raise
        // it.
        if (!api && Truth(inst.attr("_isVSystemExistEnabled")))
            refs->VSystemExit.attr("RaiseException")(uid, line, py::arg("errCode_") = errCode);
    }
}

// Prints type name and text as an untyped line: the log level has no say, but in release mode
// nothing appears unless bForce is set. None is ignored.
void PrintException(py::object anyXcp, bool bForce) {
    if (anyXcp.is_none()) return;
    py::object text = texts.Str("eVLogPORT_PrintException_FmtStr_01")
                          .format(py::type::handle_of(anyXcp).attr("__name__"), py::str(anyXcp));
    VPrint(py::none(), text, py::none(), bForce, false);
}

void LogNewline() {
    if (!IsReleaseModeEnabled()) PutLR(refs->CommonDefines.attr("_STR_EMPTY"));
}

// Code-only report of an error code.
void LogOEC(py::object bFatal, py::object errCode) {
    const bool fatal = Truth(bFatal);
    py::object text = texts.Raw(fatal ? "eMisc_VLogPORT_AutoGeneratedFatalError" : "eMisc_VLogPORT_AutoGeneratedUserError");
    // Without the template text there is nothing to print, and the report is dropped.
    if (text.is_none()) return;
    py::object code = py::isinstance(errCode, refs->EFwErrorCode) ? errCode.attr("toSInt") : errCode;
    py::object msg = text.attr("format")(code);
    py::object holder = HMDivCE();
    // A holder that answers true suppresses the report; while no holder is set the report is
    // printed.
    if (!holder.is_none() && Truth(holder.attr("_HMLZAJ")())) return;
    // The code is already in the text, so none is passed and the code checks are skipped. Forcing
    // is needed because release mode would drop a framework line here. A fatal report still
    // counts, may become the first fatal error and may raise the exit exception.
    VPrint(refs->ELogType.attr(fatal ? "FTL" : "ERR"), msg, py::none(), true, false);
}

// Framework error operations of the direct path. In release mode they report
// the code alone; outside release mode they print the full line with its
// message, so that no framework error reported on the direct path is lost.
void ReportFwError(const char* logType, bool fatal, py::object errCode, py::object msg) {
    // An unforced framework line would be suppressed by VPrint in release mode, hence the detour.
    // The message and the exact type are lost on it: FTL_BU, for example, is reported as plain
    // FTL.
    if (IsReleaseModeEnabled()) {
        LogOEC(py::bool_(fatal), errCode);
        return;
    }
    VPrint(refs->ELogType.attr(logType), msg, errCode, false, false);
}

// ------------------------------------------------------ fatal-error record

py::object FatalErrorToString(py::handle self) {
    // No unique id means a cleaned-up record or one made from an API line; both give None instead
    // of a text.
    py::object u = self.attr("_VFatalError__u");
    if (u.is_none()) return py::none();
    py::object s = texts.Str("eMisc_Shared_FmtStr_003").format("_VFatalError", u);
    py::object c = self.attr("_VFatalError__c");
    if (!c.is_none()) s = s.attr("__add__")(texts.Str("eMisc_Shared_FmtStr_010").format(c));
    return s.attr("__add__")(texts.Str("eMisc_Shared_FmtStr_016").format(self.attr("_VFatalError__m")));
}

// ----------------------------------------------------------- module set-up

bool IsExitKind(py::handle kind) { return kind.is(refs->EZeqXcpType.attr("eVSystemExitException")); }

// The imports must be done before this runs, because _VSystemExit takes _ZeqException as its base
// class.
void DefineClasses(py::module_& m) {
    {
        ClassBuilder b(m, "_VLoggingImpl", py::tuple());
        refs->VLoggingImpl = b.handle();
        // These must list the names in kBV, kF, kC and kN, which ImplInit assigns.
        b.Slots({"_VLoggingImpl__bV", "_VLoggingImpl__f", "_VLoggingImpl__c", "_VLoggingImpl__n"});
        // Class-wide cache filled by VanillaPrefix; None means not yet read.
        b.Attr("_VLOG_PFX", py::none());
        b.Method("__init__", &ImplInit);
        b.Property("firstFatalError", [](py::handle self) { return self.attr(kF); });
        b.Property("_isVSystemExistEnabled", &ImplVSystemExitEnabled);
        b.Property("_counter", [](py::handle self) { return self.attr(kC); });
        b.Method("_UpdateCounter", &ImplUpdateCounter, py::arg("self"), py::arg("logTypeGrpID_"));
        b.Method("_SetFirstFatalError", &ImplSetFirstFatalError, py::arg("self"), py::arg("uniqueID_"),
                 py::arg("errMsg_"), py::arg("errCode_") = py::none());
        b.Method("_SetVSystemExitStatus", &ImplSetVSystemExitStatus, py::arg("self"), py::arg("bVSysExitEnabled_"));
        b.Method("_ClearLogHistory", &ImplClearLogHistory);
        b.Method("CleanUp", &ImplCleanUp);
        b.Static("_GetInstance", [](py::object bCreate_) { return GetInstance(Truth(bCreate_)); },
                 py::arg("bCreate_") = true);
        // The logging deputy calls this with the command first and the silent flag second.
        b.Static("_DepInjection", &DepInjection, py::arg("dinjCmd_"), py::arg("bSM_"));
        b.Static("_IsSilentFwLogLevel", &IsSilentFwLogLevel);
        b.Static("_IsReleaseModeEnabled", &IsReleaseModeEnabled);
        b.Static("_IsLogLevelEnabled", [](py::object logType_) { return IsLogLevelEnabled(logType_); },
                 py::arg("logType_"));
        // Passing None removes the holder again, since LogOEC tests for None.
        b.Static("_HMDivCG", [](py::object rs_) {
            ReentrantGuard lock(g_lock);
            if (!g_rteSt) g_rteSt = new py::object();
            *g_rteSt = rs_;
        }, py::arg("rs_"));
        b.Static("_HMDivCE", &HMDivCE);
        b.Build();
    }
    {
        ClassBuilder b(m, "_VFatalError", py::tuple());
        refs->VFatalError = b.handle();
        b.Slots({"_VFatalError__u", "_VFatalError__m", "_VFatalError__c"});
        b.Method("__init__", [](py::handle self, py::object uniqueID_, py::object errMsg_, py::object errCode_) {
            self.attr("_VFatalError__c") = errCode_;
            // Converted at once, so the record keeps the text as it was and not a reference to a
            // changeable object.
            self.attr("_VFatalError__m") = AsText(errMsg_);
            self.attr("_VFatalError__u") = uniqueID_;
        }, py::arg("self"), py::arg("uniqueID_"), py::arg("errMsg_"), py::arg("errCode_") = py::none());
        b.Method("__str__", [](py::handle self) -> py::object {
            // Python requires __str__ to return a string, so the None of ToString becomes an empty
            // one.
            py::object s = self.attr("ToString")();
            return s.is_none() ? py::str("") : py::str(s);
        });
        b.Property("uniqueID", [](py::handle self) { return self.attr("_VFatalError__u"); });
        b.Property("errorMessage", [](py::handle self) { return self.attr("_VFatalError__m"); });
        b.Property("errorCode", [](py::handle self) { return self.attr("_VFatalError__c"); });
        b.Method("ToString", &FatalErrorToString);
        b.Method("CleanUp", [](py::handle self) {
            self.attr("_VFatalError__c") = py::none();
            self.attr("_VFatalError__m") = py::none();
            self.attr("_VFatalError__u") = py::none();
        });
        b.Build();
    }
    {
        ClassBuilder b(m, "_VSystemExit", py::make_tuple(refs->ZeqException));
        refs->VSystemExit = b.handle();
        const ClassHandle cls = b.handle();
        b.Method("__init__", [](py::handle self, py::object uniqueID_, py::object xcpMsg_, py::object errCode_) {
            // Both fields are set before the base constructor runs, so that they exist even if the
            // base refuses the construction and CleanUp or errorCode is used afterwards.
            self.attr("_VSystemExit__c") = errCode_;
            self.attr("_VSystemExit__u") = uniqueID_;
            refs->ZeqException.attr("__init__")(self, py::arg("eXcpType_") = refs->EZeqXcpType.attr("eVSystemExitException"),
                                             py::arg("xcpMsg_") = xcpMsg_);
        }, py::arg("self"), py::arg("uniqueID_"), py::arg("xcpMsg_"), py::arg("errCode_") = py::none());
        b.Method("CleanUp", [](py::handle self) {
            // A unique id of None marks the exception as cleaned up, so a second call does not
            // reach the base again.
            if (self.attr("_VSystemExit__u").is_none()) return;
            self.attr("_VSystemExit__c") = py::none();
            self.attr("_VSystemExit__u") = py::none();
            refs->ZeqException.attr("CleanUp")(self);
        });
        b.Property("errorCode", [](py::handle self) { return self.attr("_VSystemExit__c"); });
        b.Static("RaiseException", [cls](py::object uniqueID_, py::object xcpMsg_, py::object errCode_) -> py::object {
            py::object inst = GetInstance(true);
            // The switch is tested here too, so a direct call from Python returns None instead of
            // raising when the exit is disabled.
            if (!Truth(inst.attr("_isVSystemExistEnabled"))) return py::none();
            refs->LogUtil.attr("_RaiseException")(cls.get()(uniqueID_, xcpMsg_, py::arg("errCode_") = errCode_));
            return py::none();
        }, py::arg("uniqueID_"), py::arg("xcpMsg_"), py::arg("errCode_") = py::none());
        b.Property("_uniqueID", [](py::handle self) { return self.attr("_VSystemExit__u"); });
        b.Method("_ToString", [](py::handle self) -> py::object {
            py::object kind = self.attr("xcpType");
            if (kind.is_none()) return py::none();
            return py::str("[{}][{}] {}").format(kind.attr("compactName"), self.attr("uniqueID"),
                                                 self.attr("shortMessage"));
        });
        // An exit exception whose construction was refused by its base has
        // no kind, or the base's fallback kind: neither is cloned.
        b.Method("_Clone", [cls](py::handle self) -> py::object {
            if (!IsExitKind(self.attr("xcpType"))) return py::none();
            py::object c = cls.get()(self.attr("uniqueID"), self.attr("message"), self.attr("_VSystemExit__c"));
            // The base may refuse the copy as well, so its kind is checked again, and a refused
            // copy is cleaned up before None is returned.
            if (!IsExitKind(c.attr("xcpType"))) {
                c.attr("CleanUp")();
                return py::none();
            }
            return c;
        });
        b.Build();
    }
}

// Default arguments such as the colour are read from refs while the functions are being defined,
// so refs must be filled first.
void DefineFunctions(py::module_& m) {
    const auto none = py::none();
    m.def("_VPrint", [](py::object logType_, py::object msg_, py::object errCode_, py::object bForce_,
                        py::object bECSM_) { VPrint(logType_, msg_, errCode_, Truth(bForce_), Truth(bECSM_)); },
          py::arg("logType_"), py::arg("msg_"), py::arg("errCode_"), py::arg("bForce_") = false,
          py::arg("bECSM_") = false);
    m.def("_PutLR", [](py::object lrec_, py::object color_, py::object logType_) { PutLR(lrec_, color_, logType_); },
          py::arg("lrec_"), py::arg("color_") = refs->EColorCode.attr("NONE"),
          py::arg("logType_") = refs->ELRType.attr("LR_FREE"));
    m.def("_GetColor", [](py::object logType_) { return GetColor(logType_); }, py::arg("logType_"));
    m.def("_PrintException", [](py::object anyXcp_, py::object bForce_) { PrintException(anyXcp_, Truth(bForce_)); },
          py::arg("anyXcp_"), py::arg("bForce_") = false);
    m.def("_LogNewline", &LogNewline);
    m.def("_GetFormattedTraceback", []() { return refs->LogUtil.attr("_GetFormattedTraceback")(); });
    m.def("_HMDivCE", &HMDivCE);

    // Module operations on the direct-logging state.
    m.def("_GetFirstFatalError", []() { return GetInstance(true).attr("firstFatalError"); });
    // Creates the singleton when there is none, so the question always has an instance to answer
    // it.
    m.def("_IsVSystemExitEnabled", []() { return GetInstance(true).attr("_isVSystemExistEnabled"); });
    m.def("_SetVSystemExitStatus", [](py::object bVSysExitEnabled_) {
        ReentrantGuard lock(g_lock);
        py::object inst = GetInstance(true);
        // Writes only on a real change. If the configuration already says true and true is
        // requested, no override is stored and the answer keeps following the configuration.
        if (!bVSysExitEnabled_.equal(inst.attr("_isVSystemExistEnabled")))
            inst.attr("_SetVSystemExitStatus")(bVSysExitEnabled_);
    }, py::arg("bVSysExitEnabled_"));
    m.def("_ClearLogHistory", []() { GetInstance(true).attr("_ClearLogHistory")(); });

    // The direct logging functions.
    m.def("_IsReleaseModeEnabled", []() {
        return refs->VLoggingImpl.attr("_IsReleaseModeEnabled")();
    });
    m.def("_LogFree", [](py::object msg_, py::object bPFX_) { LogFree(msg_, Truth(bPFX_)); }, py::arg("msg_"),
          py::arg("bPFX_") = true);
    // The lambda keeps only the pointer to the type name, which is a string literal and stays
    // valid; the enum member is looked up at each call.
    auto simple = [&m](const char* name, const char* type) {
        m.def(name, [type](py::object msg_) { VPrint(refs->ELogType.attr(type), msg_, py::none(), false, false); },
              py::arg("msg_"));
    };
    simple("_XLogTrace", "XTRC");
    simple("_XLogDebug", "XDBG");
    simple("_LogInfo", "INF");
    auto acChoice = [&m](const char* name, const char* xtype, const char* fwtype) {
        m.def(name, [xtype, fwtype](py::object msg_, py::object bAC_) {
            // The X type is used when bAC_ is true or the framework log level is not silent.
            // _XLogInfo thus logs INF only with bAC_ false and the silent flag set, otherwise
            // XINF.
            const bool task = Truth(bAC_) || !IsSilentFwLogLevel();
            VPrint(refs->ELogType.attr(task ? xtype : fwtype), msg_, py::none(), false, false);
        }, py::arg("msg_"), py::arg("bAC_") = false);
    };
    acChoice("_XLogInfo", "XINF", "INF");
    auto forced = [&m](const char* name, const char* type) {
        m.def(name, [type](py::object msg_, py::object bForce_) {
            VPrint(refs->ELogType.attr(type), msg_, py::none(), Truth(bForce_), false);
        }, py::arg("msg_"), py::arg("bForce_") = false);
    };
    forced("_LogKPI", "KPI");
    forced("_LogUrgentWarning", "WNG_URGENT");
    forced("_LogWarning", "WNG");
    acChoice("_XLogWarning", "XWNG", "WNG");
    // These go through ReportFwError and so shrink to the code alone in release mode. The fatal
    // flag chooses between the fatal and the user-error text there.
    auto fwError = [&m, none](const char* name, const char* type, bool fatal) {
        m.def(name, [type, fatal](py::object errCode_, py::object msg_) { ReportFwError(type, fatal, errCode_, msg_); },
              py::arg("errCode_"), py::arg("msg_") = none);
    };
    // These go straight to VPrint in either mode, so message and type are kept whenever the line
    // is printed.
    auto taskError = [&m, none](const char* name, const char* type) {
        m.def(name, [type](py::object errCode_, py::object msg_, py::object bECSM_) {
            VPrint(refs->ELogType.attr(type), msg_, errCode_, false, Truth(bECSM_));
        }, py::arg("errCode_"), py::arg("msg_") = none, py::arg("bECSM_") = false);
    };
    fwError("_LogErrorEC", "ERR", false);
    taskError("_XLogErrorEC", "XERR");
    fwError("_LogNotSupportedEC", "ERR_NSY", false);
    m.def("_XLogNotSupportedEC", [](py::object errCode_, py::object msg_) {
        VPrint(refs->ELogType.attr("XERR_NSY"), msg_, errCode_, false, false);
    }, py::arg("errCode_"), py::arg("msg_") = none);
    fwError("_LogFatalEC", "FTL", true);
    taskError("_XLogFatalEC", "XFTL");
    fwError("_LogBadUseEC", "FTL_BU", true);
    fwError("_LogImplErrorEC", "FTL_IE", true);
    fwError("_LogNotImplementedEC", "FTL_NIY", true);
    fwError("_LogSysErrorEC", "FTL_SOE", true);
    // The third argument is accepted so that callers may pass bECSM_, but it has no effect.
    m.def("_LogSysExceptionEC", [](py::object errCode_, py::object msg_, py::object) {
        ReportFwError("FTL_SOX", true, errCode_, msg_);
    }, py::arg("errCode_"), py::arg("msg_") = none, py::arg("bECSM_") = false);
    m.def("_LogOEC", &LogOEC, py::arg("bFatal_"), py::arg("errCode_"));
}

}  // namespace

// mod_gil_not_used tells a free-threaded Python that it need not switch the GIL on for this
// module, so the shared state depends on g_lock and not on the GIL.
PYBIND11_MODULE(vlogport, m, py::mod_gil_not_used()) {
    m.doc() = "Direct logging: log lines printed without the log manager.";
    // Must come first, since each following line writes through refs.
    refs.Create();
    refs->module = py::reinterpret_borrow<py::object>(m);
    constexpr const char* kConsts = "_rfw.fwssys.fwcore.logging.logconsts";
    refs->ELogType = zeqkit::ImportFrom(m, kConsts, "_ELogType");
    refs->ELogPortOperationOption = zeqkit::ImportFrom(m, kConsts, "_ELogPortOperationOption");
    refs->LogUtil = zeqkit::ImportFrom(m, kConsts, "_LogUtil");
    refs->LogErrorCode = zeqkit::ImportFrom(m, kConsts, "_LogErrorCode");
    refs->LogUniqueID = zeqkit::ImportFrom(m, kConsts, "_LogUniqueID");
    refs->LogConfig = zeqkit::ImportFrom(m, kConsts, "_LogConfig");
    refs->EFwErrorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->CommonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->SystemInfo = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_SystemInfo");
    refs->CoreTDbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->ECoreTextID = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->ZeqException = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqException");
    refs->EZeqXcpType = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_EZeqXcpType");
    refs->EColorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logitem", "_EColorCode");
    refs->ELRType = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logitem", "_ELRType");
    refs->LogRDCourier = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logrdcourier", "_LogRDCourier");
    refs->counterType = py::module_::import("collections").attr("Counter");
    DefineClasses(m);
    DefineFunctions(m);
}
