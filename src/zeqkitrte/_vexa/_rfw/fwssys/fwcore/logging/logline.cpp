// The log line _LogLine: base class of the log entries.
//
// A log line holds what every log record holds: log type, task name and id,
// short and long message, unique id, run number, task execution phase,
// task-kind flag, time stamp, clone flag, clean-up permission and validity.
// The error entries derive from it and replace the getters of its
// replaceable properties (errorCode, errorImpact, callstack, ...); every
// operation of the line that depends on one of them reads it by attribute
// look-up on the object, so the entry's getter takes effect.
//
// The class is an interpreter class with __slots__ and no instance
// dictionary, derived from the object base with managed clean-up
// (_AbsSlotsObject), so that derived slotted entries stay free of one. The
// base gives it the mark _bCleanedUp, CleanUp running the most derived
// _CleanUp once, ResetCleanupFlag, ToString/__str__ over _ToString and
// _DepInjection forwarding to _ClsDepInjection. Its second base is the
// record-payload interface _IRDLogRP of the log record module, so that a
// record carrying a plain line releases the line once it has been printed.
//
// Class-level state: the highlighting switch and the two sets of twelve
// header switches (framework lines, user lines), each one atomic.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <iterator>
#include <string>

namespace py = pybind11;
using zeqkit::Truth;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Eq;
using zeqkit::StdAttr;

namespace {

// --------------------------------------------------------- header switches

// Bit positions, in the order of the injection keywords.
enum HeaderBit : unsigned {
    kUniqueID, kTimestamp, kTaskName, kTaskID, kFuncName, kFileName,
    kLineNo, kCallstack, kRaisedByInfo, kEuNum, kErrImp, kExecPhase, kHeaderBits
};
constexpr const char* kHeaderKeywords[kHeaderBits] = {
    "includeUniqueID_", "includeTimestamp_", "includeTaskName_", "includeTaskID_",
    "includeFuncName_", "includeFileName_", "includeLineNo_",    "includeCallstack_",
    "includeRaisedByInfo_", "includeEuNum_", "includeErrImp_",  "includeExecPhase_",
};
constexpr std::uint32_t Bit(unsigned b) { return 1u << b; }
// Until the logging configuration is injected both formats carry what they
// carry in release mode: time stamp, task name, call stack and raised-by
// information.
constexpr std::uint32_t kDefaultHeader = Bit(kTimestamp) | Bit(kTaskName) | Bit(kCallstack) | Bit(kRaisedByInfo);

std::atomic<std::uint32_t> g_fwHeader{kDefaultHeader};
std::atomic<std::uint32_t> g_userHeader{kDefaultHeader};
std::atomic<bool> g_highlighting{true};

void UpdateHeader(std::atomic<std::uint32_t>& hdr, std::uint32_t set, std::uint32_t clear) {
    std::uint32_t c = hdr.load(std::memory_order_relaxed);
    while (!hdr.compare_exchange_weak(c, (c | set) & ~clear, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

// ------------------------------------------------------------------- slots

#define ZEQ_SLOT(n) "_LogLine__" n
constexpr const char* kLt = ZEQ_SLOT("lt");    // log type
constexpr const char* kTn = ZEQ_SLOT("tn");    // task name
constexpr const char* kTid = ZEQ_SLOT("tid");  // task id
constexpr const char* kSm = ZEQ_SLOT("sm");    // short message
constexpr const char* kLm = ZEQ_SLOT("lm");    // long message
constexpr const char* kUid = ZEQ_SLOT("uid");  // unique id
constexpr const char* kXrn = ZEQ_SLOT("xrn");  // run number
constexpr const char* kXph = ZEQ_SLOT("xph");  // task execution phase
constexpr const char* kBXT = ZEQ_SLOT("bXT");  // task-kind flag
constexpr const char* kTs = ZEQ_SLOT("ts");    // time stamp
constexpr const char* kBCl = ZEQ_SLOT("bCl");  // clone flag
constexpr const char* kBCP = ZEQ_SLOT("bCP");  // clean-up permission
constexpr const char* kBV = ZEQ_SLOT("bV");    // validity
#undef ZEQ_SLOT

// ------------------------------------------------------------- helpers

struct Env {
    py::object logType;   // _ELogType
    py::object uniqueID;  // _LogUniqueID
    py::object logUtil;   // _LogUtil
    py::object errorCode; // _LogErrorCode
    py::object sysInfo;   // _SystemInfo
    ClassHandle cls;      // _LogLine
    py::object objectBase; // _AbsSlotsObject
};

bool IsTrue(py::handle o) { return o.ptr() == Py_True; }

// A message is kept as text; None stays None.
py::object AsText(py::handle msg) {
    if (msg.is_none() || py::isinstance<py::str>(msg)) return py::reinterpret_borrow<py::object>(msg);
    return py::str(msg);
}

// The texts of the text form, resolved on first use (the text database is
// imported then) and kept.
enum TextKey : std::size_t { kTxtCallstack, kTxtRaisedBy, kTxtCount };
const zeqkit::HotTexts<kTxtCount>& Texts() {
    // Kept through an atomic pointer, not a function-local static: loading
    // imports, and a thread waiting on a static's guard could not stop for
    // a pause of all threads.
    using Texts = zeqkit::HotTexts<kTxtCount>;
    static constinit std::atomic<Texts*> kept{nullptr};
    if (Texts* t = kept.load(std::memory_order_acquire)) return *t;
    auto made = std::make_unique<Texts>();
    made->Load({"eLogLine_ToString_01", "eLogLine_ToString_03"});
    Texts* expected = nullptr;
    if (kept.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *made.release();
    return *expected;
}

// Imports a module of the package that may not be there yet: None when the
// module itself is missing; any other failure of the import is raised.
py::object OptionalModule(const char* shortName) {
    try {
        return py::module_::import(shortName);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        const std::string missing = py::str(py::getattr(e.value(), "name", py::none()));
        const std::string full = std::string("zeqkitrte._vexa.") + shortName;
        if (missing != shortName && missing != full) throw;
        return py::none();
    }
}

// The record module, once it could be imported (kept), else None.
py::object RecordModule() {
    static std::atomic<PyObject*> known{nullptr};
    if (PyObject* mod = known.load(std::memory_order_acquire)) return py::reinterpret_borrow<py::object>(mod);
    py::object mod = OptionalModule("_rfw.fwssys.fwcore.logrd.logitem");
    PyObject* expected = nullptr;
    if (!mod.is_none() && known.compare_exchange_strong(expected, mod.ptr(), std::memory_order_acq_rel)) mod.inc_ref();
    return mod;
}

bool IsValid(py::handle self) { return IsTrue(self.attr(ZEQ_NAME("isValid"))); }

// Text of a header field: a member's compact name, else its text form.
std::string FieldText(py::handle v) {
    py::object cn = py::getattr(v, "compactName", py::none());
    return py::str(cn.is_none() ? py::reinterpret_borrow<py::object>(v) : cn);
}

// ----------------------------------------------------------- construction

void ResetFields(py::handle self) {
    const py::handle names[] = {ZEQ_NAME(kLt),  ZEQ_NAME(kTn),  ZEQ_NAME(kTid), ZEQ_NAME(kSm),  ZEQ_NAME(kLm),
                                ZEQ_NAME(kUid), ZEQ_NAME(kXrn), ZEQ_NAME(kXph), ZEQ_NAME(kBXT), ZEQ_NAME(kTs)};
    for (int i = 0; i < 10; ++i) self.attr(names[i]) = py::none();
    self.attr(ZEQ_NAME(kBCl)) = false;
    self.attr(ZEQ_NAME(kBCP)) = true;
    self.attr(ZEQ_NAME(kBV)) = false;
}

void Init(const Env& env, py::handle self, py::object logType_, py::object taskName_, py::object taskID_,
          py::object shortMsg_, py::object longMsg_, py::object cloneby_, py::object doSkipSetup_, py::object xrn_,
          py::object bXTaskTask_) {
    env.objectBase.attr(ZEQ_NAME("__init__"))(self);
    ResetFields(self);
    if (Truth(doSkipSetup_)) return;
    const bool isType = py::isinstance(logType_, env.logType);
    if (!cloneby_.is_none()) {
        // A clone copies the identity of its source, unique id included;
        // what the caller gives explicitly takes precedence.
        if (!py::isinstance(cloneby_, env.cls.get()) || !IsValid(cloneby_)) return;
        py::object lt = isType ? logType_ : cloneby_.attr(ZEQ_NAME("logType"));
        if (!py::isinstance(lt, env.logType)) return;
        auto pick = [](const py::object& given, py::object copied) { return given.is_none() ? copied : given; };
        self.attr(ZEQ_NAME(kLt)) = lt;
        self.attr(ZEQ_NAME(kTn)) = pick(taskName_, cloneby_.attr(ZEQ_NAME("dtaskName")));
        self.attr(ZEQ_NAME(kTid)) = pick(taskID_, cloneby_.attr(ZEQ_NAME("dtaskUID")));
        self.attr(ZEQ_NAME(kSm)) = AsText(pick(shortMsg_, cloneby_.attr(ZEQ_NAME("shortMessage"))));
        self.attr(ZEQ_NAME(kLm)) = AsText(pick(longMsg_, cloneby_.attr(ZEQ_NAME("longMessage"))));
        self.attr(ZEQ_NAME(kXrn)) = pick(xrn_, cloneby_.attr(ZEQ_NAME("xrNumber")));
        self.attr(ZEQ_NAME(kBXT)) = pick(bXTaskTask_, cloneby_.attr(ZEQ_NAME(kBXT)));
        self.attr(ZEQ_NAME(kUid)) = cloneby_.attr(ZEQ_NAME("uniqueID"));
        self.attr(ZEQ_NAME(kXph)) = cloneby_.attr(ZEQ_NAME(kXph));
        self.attr(ZEQ_NAME(kTs)) = cloneby_.attr(ZEQ_NAME(kTs));
        self.attr(ZEQ_NAME(kBCl)) = true;
        self.attr(ZEQ_NAME(kBV)) = true;
        return;
    }
    if (!isType) return;
    self.attr(ZEQ_NAME(kLt)) = logType_;
    self.attr(ZEQ_NAME(kTn)) = taskName_;
    self.attr(ZEQ_NAME(kTid)) = taskID_;
    self.attr(ZEQ_NAME(kSm)) = AsText(shortMsg_);
    self.attr(ZEQ_NAME(kLm)) = AsText(longMsg_);
    self.attr(ZEQ_NAME(kXrn)) = xrn_;
    self.attr(ZEQ_NAME(kBXT)) = bXTaskTask_;
    self.attr(ZEQ_NAME(kUid)) = env.uniqueID.attr(ZEQ_NAME("_GetNextUniqueID"))();
    self.attr(ZEQ_NAME(kTs)) = env.logUtil.attr(ZEQ_NAME("GetLogTimestamp"))();
    self.attr(ZEQ_NAME(kBV)) = true;
}

// ------------------------------------------------------------- text form

py::object ToStringLine(const Env& env, py::handle self) {
    if (!IsValid(self)) return py::none();
    py::object lt = self.attr(ZEQ_NAME("logType"));
    if (!py::isinstance(lt, env.logType)) return py::none();
    py::object message = self.attr(ZEQ_NAME("message"));
    if (IsTrue(lt.attr(ZEQ_NAME("isFree")))) return message.is_none() ? py::str("") : py::str(message);

    const bool api = IsTrue(lt.attr(ZEQ_NAME("isFwApiLogType")));
    const bool user = api || IsTrue(self.attr(ZEQ_NAME(kBXT)));
    const std::uint32_t sw = (user ? g_userHeader : g_fwHeader).load(std::memory_order_acquire);
    auto on = [sw](HeaderBit bit) { return (sw & Bit(bit)) != 0; };
    auto field = [](std::string& out, const std::string& text) { out += "[" + text + "]"; };

    std::string line;
    py::object ts = self.attr(ZEQ_NAME(kTs));
    if (on(kTimestamp) && !ts.is_none()) field(line, py::str(ts));
    // A task-level type is named after the framework type it mirrors.
    py::object named = api ? env.logType(lt.attr(ZEQ_NAME("value")).attr(ZEQ_NAME("__neg__"))()) : lt;
    field(line, py::str(named.attr(ZEQ_NAME("compactName"))));
    py::object uid = self.attr(ZEQ_NAME("uniqueID"));
    if (on(kUniqueID) && !uid.is_none()) field(line, "#" + std::string(py::str(uid)));
    py::object tn = self.attr(ZEQ_NAME("dtaskName"));
    if (on(kTaskName) && !tn.is_none()) field(line, py::str(tn));
    py::object tid = self.attr(ZEQ_NAME("dtaskUID"));
    if (on(kTaskID) && !tid.is_none()) field(line, "tid:" + std::string(py::str(tid)));
    py::object xrn = self.attr(ZEQ_NAME("xrNumber"));
    if (on(kEuNum) && !xrn.is_none()) field(line, "xrn:" + std::string(py::str(xrn)));
    py::object impact = self.attr(ZEQ_NAME("errorImpact"));
    if (on(kErrImp) && !impact.is_none()) field(line, FieldText(impact));
    py::object phase = self.attr(ZEQ_NAME(kXph));
    if (on(kExecPhase) && !phase.is_none()) field(line, FieldText(phase));

    py::object sm = self.attr(ZEQ_NAME("shortMessage"));
    line += " ";
    line += sm.is_none() ? std::string("-") : std::string(py::str(sm));
    py::object code = self.attr(ZEQ_NAME("errorCode"));
    if (!code.is_none() && !IsTrue(env.errorCode.attr(ZEQ_NAME("_IsAnonymousErrorCode"))(code))) {
        py::object codeText = self.attr(ZEQ_NAME("_errorCode2String"));
        line += " ";
        field(line, py::str(codeText.is_none() ? code : codeText));
    }
    py::object lm = self.attr(ZEQ_NAME("longMessage"));
    if (!lm.is_none()) line += "\n" + std::string(py::str(lm));
    py::object cs = self.attr(ZEQ_NAME("callstack"));
    if (on(kCallstack) && !cs.is_none()) line += std::string(Texts().Str(kTxtCallstack).format(cs));
    py::object by = self.attr(ZEQ_NAME("_causedBySystemException"));
    if (on(kRaisedByInfo) && !by.is_none()) line += std::string(Texts().Str(kTxtRaisedBy).format(py::str(by)));
    return py::str(line);
}

// The name of the record type of a log-type group: "LR_" and the group's
// name (interned, kept per group).
py::handle RecordTypeName(py::handle group) {
    static constexpr const char* kGroups[] = {"FREE", "TRC", "DBG", "INF", "KPI", "WNG", "ERR", "FTL"};
    static constinit std::atomic<PyObject*> names[std::size(kGroups)] = {};
    py::object name = group.attr(ZEQ_NAME("name"));
    for (std::size_t i = 0; i < std::size(kGroups); ++i)
        if (PyUnicode_EqualToUTF8(name.ptr(), kGroups[i]))
            return zeqkit::KeptOnce(names[i], [i] { return zeqkit::Intern((std::string("LR_") + kGroups[i]).c_str()); });
    return zeqkit::Intern((std::string("LR_") + std::string(py::str(name))).c_str());
}

// The record the log-redirection courier accepts. The record module is
// loaded on first use; without it the line's text serves as the record.
py::object LogItem(const Env& env, py::handle self) {
    py::object mod = RecordModule();
    if (mod.is_none()) return self.attr(ZEQ_NAME("_recStr"));
    py::object colors = mod.attr(ZEQ_NAME("_EColorCode"));
    py::object recTypes = mod.attr(ZEQ_NAME("_ELRType"));
    py::object lt = IsValid(self) ? self.attr(ZEQ_NAME("logType")) : py::object(py::none());
    py::object color = colors.attr(ZEQ_NAME("NONE"));
    py::object recType = recTypes.attr(ZEQ_NAME("LR_FREE"));
    if (py::isinstance(lt, env.logType)) {
        if (g_highlighting.load(std::memory_order_acquire) && !Truth(env.sysInfo.attr(ZEQ_NAME("_IsPlatformWindows"))())) {
            if (IsTrue(lt.attr(ZEQ_NAME("isError")))) color = colors.attr(ZEQ_NAME("RED"));
            else if (IsTrue(lt.attr(ZEQ_NAME("isKPI")))) color = colors.attr(ZEQ_NAME("BLUE"));
            else if (IsTrue(lt.attr(ZEQ_NAME("isWarning"))))
                color = colors.attr(IsTrue(lt.attr(ZEQ_NAME("isUrgentWarning"))) ? ZEQ_NAME("RED") : ZEQ_NAME("YELLOW"));
        }
        py::object grp = env.logUtil.attr(ZEQ_NAME("GetLogTypeGroup"))(lt);
        if (!grp.is_none()) recType = recTypes.attr(RecordTypeName(grp));
    }
    return mod.attr(ZEQ_NAME("_LogItem"))(self, py::arg("color_") = color, py::arg("logType_") = recType);
}

// ------------------------------------------------------------ class body

void DefineLogLine(py::module_& m) {
    py::object lc = py::module_::import("_rfw.fwssys.fwcore.logging.logconsts");
    py::object ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    py::object objectBase = py::module_::import("_rfw.fwssys.fwcore.types.commontypes2").attr(ZEQ_NAME("_AbsSlotsObject"));
    // A line is a record payload (_IRDLogRP): the record the courier cleans
    // up after printing releases a plain line through _CleanUpLE, while
    // error lines stay with whoever keeps them.
    py::object recordModule = OptionalModule("_rfw.fwssys.fwcore.logrd.logitem");
    py::object payloadBase = recordModule.is_none() ? py::object(py::none())
                                                    : py::getattr(recordModule, "_IRDLogRP", py::none());
    py::tuple bases = payloadBase.is_none() ? py::tuple(py::make_tuple(objectBase))
                                            : py::tuple(py::make_tuple(objectBase, payloadBase));
    ClassBuilder b(m, "_LogLine", bases);
    const Env env{lc.attr(ZEQ_NAME("_ELogType")), lc.attr(ZEQ_NAME("_LogUniqueID")), lc.attr(ZEQ_NAME("_LogUtil")), lc.attr(ZEQ_NAME("_LogErrorCode")),
                  ct.attr(ZEQ_NAME("_SystemInfo")), b.handle(), objectBase};

    b.Slots({kLt, kTn, kTid, kSm, kLm, kUid, kXrn, kXph, kBXT, kTs, kBCl, kBCP, kBV});

    b.Method(
        "__init__",
        [env](py::handle self, py::object logType_, py::object taskName_, py::object taskID_, py::object shortMsg_,
              py::object longMsg_, py::object cloneby_, py::object doSkipSetup_, py::object xrn_,
              py::object bXTaskTask_) {
            Init(env, self, logType_, taskName_, taskID_, shortMsg_, longMsg_, cloneby_, doSkipSetup_, xrn_,
                 bXTaskTask_);
        },
        py::arg("self"), py::arg("logType_"), py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none(),
        py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(), py::arg("cloneby_") = py::none(),
        py::arg("doSkipSetup_") = false, py::arg("xrn_") = py::none(), py::arg("bXTaskTask_") = py::none());

    // Content equality, read through the properties; the unique id is not
    // compared. Hashing stays by identity.
    b.Method(
        "__eq__",
        [env](py::handle self, py::object rhs_) -> py::object {
            if (self.is(rhs_)) return py::bool_(true);
            if (!py::isinstance(rhs_, env.cls.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            if (!IsValid(self) || !IsValid(rhs_)) return py::bool_(false);
            for (py::handle p : {ZEQ_NAME("logType"), ZEQ_NAME("dtaskUID"), ZEQ_NAME("dtaskName"),
                                 ZEQ_NAME("shortMessage"), ZEQ_NAME("message"), ZEQ_NAME("errorCode")})
                if (!Eq(self.attr(p), rhs_.attr(p))) return py::bool_(false);
            return py::bool_(true);
        },
        py::arg("self"), py::arg("rhs_"));
    b.Attr("__hash__", py::object(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr(ZEQ_NAME("__hash__"))));

    auto slot = [](const char* s) {
        const py::handle name = zeqkit::Intern(s);
        return [name](py::handle self) { return self.attr(name); };
    };
    b.Property("isValid", [](py::handle self) { return IsTrue(self.attr(ZEQ_NAME(kBV))); });
    b.Property("isInvalid", [](py::handle self) { return !IsTrue(self.attr(ZEQ_NAME("isValid"))); });
    b.Property("logType", slot(kLt));
    b.Property("uniqueID", slot(kUid));
    b.Property("dtaskUID", slot(kTid));
    b.Property("dtaskName", slot(kTn));
    b.Property("shortMessage", slot(kSm));
    b.Property("longMessage", slot(kLm));
    // The short message, followed by the long one on its own line.
    b.Property("message", [](py::handle self) -> py::object {
        py::object sm = self.attr(ZEQ_NAME("shortMessage"));
        py::object lm = self.attr(ZEQ_NAME("longMessage"));
        if (lm.is_none()) return sm;
        if (sm.is_none()) return lm;
        return py::str(std::string(py::str(sm)) + "\n" + std::string(py::str(lm)));
    });
    b.Property("xrNumber", slot(kXrn));
    // The execution phase of the reporting task, as the log manager recorded it.
    b.Property("taskXPhase", slot(kXph));
    b.Property("isClone", [](py::handle self) { return self.attr(ZEQ_NAME("_isClone")); });
    b.Property("isPendingResolution", [](py::handle self) { return self.attr(ZEQ_NAME("_isPendingResolution")); });
    auto typeFlag = [](const char* flagName) {
        const py::handle flag = zeqkit::Intern(flagName);
        return [flag](py::handle self) {
            if (!IsValid(self)) return false;
            py::object lt = self.attr(ZEQ_NAME("logType"));
            return !lt.is_none() && IsTrue(lt.attr(flag));
        };
    };
    b.Property("isFatalError", typeFlag("isFatal"));
    b.Property("isError", typeFlag("isError"));
    b.Property("isFreeLog", typeFlag("isFree"));
    // Every non-fatal error entry counts as a user error.
    b.Property("isUserError", [](py::handle self) {
        if (!IsValid(self)) return false;
        py::object lt = self.attr(ZEQ_NAME("logType"));
        return !lt.is_none() && IsTrue(lt.attr(ZEQ_NAME("isError"))) && !IsTrue(lt.attr(ZEQ_NAME("isFatal")));
    });
    b.Property("_isCleanupPermitted", [](py::handle self) { return IsTrue(self.attr(ZEQ_NAME(kBCP))); });
    b.Property("_logItem", [env](py::handle self) { return LogItem(env, self); });
    b.Property("_recStr", [env](py::handle self) -> py::object {
        try {
            py::object s = self.attr(ZEQ_NAME("ToString"))();
            return py::isinstance<py::str>(s) ? s : py::str("");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::str("");
        }
    });

    // Replaceable properties: what a plain line answers; the error entries
    // replace the getters.
    b.Property("_isClone", [](py::handle self) { return IsTrue(self.attr(ZEQ_NAME(kBCl))); });
    b.Property("_isPendingResolution", [](py::handle) { return false; });
    b.Property("hasErrorImpact", [](py::handle) { return false; });
    b.Property("hasNoErrorImpact", [](py::handle) { return true; });
    b.Property("hasNoImpactByFrcLinkage", [](py::handle) { return false; });
    for (const char* p : {"errorImpact", "errorCode", "_errorCode2String", "_taskInstance", "callstack",
                          "_nestedLogXcp", "_causedBySystemException"})
        b.Property(p, [](py::handle) { return py::none(); });

    b.Method(
        "IsMyTaskError",
        [](py::handle self, py::object taskID_) {
            if (!IsValid(self)) return false;
            py::object tid = self.attr(ZEQ_NAME("dtaskUID"));
            return !tid.is_none() && Eq(tid, taskID_);
        },
        py::arg("self"), py::arg("taskID_"));
    b.Method(
        "IsForeignTaskError",
        [](py::handle self, py::object taskID_) {
            return IsValid(self) && !IsTrue(self.attr(ZEQ_NAME("IsMyTaskError"))(taskID_));
        },
        py::arg("self"), py::arg("taskID_"));
    b.Method("Clone", [](py::handle self) { return self.attr(ZEQ_NAME("_Clone"))(); });
    b.Method("_Clone", [env](py::handle self) -> py::object {
        if (!IsValid(self)) return py::none();
        py::object c = env.cls.get()(self.attr(ZEQ_NAME("logType")), py::arg("cloneby_") = self);
        if (!IsValid(c)) {
            c.attr(ZEQ_NAME("CleanUp"))();
            return py::none();
        }
        return c;
    });
    // Each keyword is applied only when given; a line that is not valid is
    // left as it is.
    b.Method(
        "_Adapt",
        [env](py::handle self, py::object taskName_, py::object taskID_, py::object logType_, py::object shortMsg_,
              py::object bCleanupPermitted_, py::object uniqueID_, py::object eTaskExecPhaseID_) {
            if (!IsValid(self)) return;
            if (!taskName_.is_none()) self.attr(ZEQ_NAME(kTn)) = taskName_;
            if (!taskID_.is_none()) self.attr(ZEQ_NAME(kTid)) = taskID_;
            if (!logType_.is_none() && py::isinstance(logType_, env.logType)) self.attr(ZEQ_NAME(kLt)) = logType_;
            if (!shortMsg_.is_none()) self.attr(ZEQ_NAME(kSm)) = AsText(shortMsg_);
            if (!uniqueID_.is_none()) self.attr(ZEQ_NAME(kUid)) = uniqueID_;
            if (!eTaskExecPhaseID_.is_none()) self.attr(ZEQ_NAME(kXph)) = eTaskExecPhaseID_;
            if (py::isinstance<py::bool_>(bCleanupPermitted_)) {
                self.attr(ZEQ_NAME(kBCP)) = bCleanupPermitted_;
                self.attr(ZEQ_NAME("_SetCleanUpPermission"))(bCleanupPermitted_);
            }
        },
        py::arg("self"), py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none(),
        py::arg("logType_") = py::none(), py::arg("shortMsg_") = py::none(),
        py::arg("bCleanupPermitted_") = py::none(), py::arg("uniqueID_") = py::none(),
        py::arg("eTaskExecPhaseID_") = py::none());
    b.Method(
        "_SetCleanUpPermission",
        [](py::handle self, py::object bCleanupPermitted_) {
            if (py::isinstance<py::bool_>(bCleanupPermitted_)) self.attr(ZEQ_NAME(kBCP)) = bCleanupPermitted_;
        },
        py::arg("self"), py::arg("bCleanupPermitted_"));
    b.Method("_ForceCleanUp", [](py::handle self) {
        self.attr(ZEQ_NAME(kBCP)) = true;
        self.attr(ZEQ_NAME("CleanUp"))();
    });
    b.Method("_CleanUp", [](py::handle self) { ResetFields(self); self.attr(ZEQ_NAME(kBCP)) = py::none(); });
    b.Method("_ToString", [env](py::handle self) { return ToStringLine(env, self); });
    b.Method("_CleanUpLE", [](py::handle self) { self.attr(ZEQ_NAME("CleanUp"))(); });

    b.Static("_IsCompactOutputFormatEnabled", []() { return false; });
    b.Static("_IsLogHighlightingEnabled", []() { return g_highlighting.load(std::memory_order_acquire); });
    // Injection of the logging configuration: (cmd, highlighting) sets the
    // highlighting switch; (cmd, None, bUserFormat_, <switches>) sets the
    // header switches of the framework (False) or user (True) lines. A switch
    // that is not given keeps its value.
    b.ClassMethod(
        "_ClsDepInjection",
        [](py::object, py::object, py::object bHighlighting_, py::object bUserFormat_, py::kwargs kwargs) {
            std::uint32_t set = 0, clear = 0;
            for (auto item : kwargs) {
                const std::string key = py::str(item.first);
                unsigned i = 0;
                while (i < kHeaderBits && key != kHeaderKeywords[i]) ++i;
                if (i == kHeaderBits)
                    throw py::type_error("_ClsDepInjection() got an unexpected keyword argument '" + key + "'");
                if (item.second.is_none()) continue;
                (Truth(item.second) ? set : clear) |= Bit(i);
            }
            if (!bHighlighting_.is_none()) g_highlighting.store(Truth(bHighlighting_), std::memory_order_release);
            if (bUserFormat_.is_none() || (set | clear) == 0) return;
            UpdateHeader(Truth(bUserFormat_) ? g_userHeader : g_fwHeader, set, clear);
        },
        py::arg("cls_"), py::arg("dinjCmd_"), py::arg("bHighlighting_") = py::none(),
        py::arg("bUserFormat_") = py::none());
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(logline, m) {
    m.doc() = "The log line: base class of the log entries.";
    DefineLogLine(m);
}
