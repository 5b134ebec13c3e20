// The error log entry _FaultLog: the record kept for one reported error.
//
// It extends the log line _LogLine by the error code, the task instance the
// error belongs to, the error impact (how the error bears on its task), the
// instance mutex guarding the impact and the clone flag. The entry replaces
// the getters of the line's replaceable properties (keeping the property
// objects of the base), so code holding a _LogLine reaches its values.
//
// Locking: only the impact of a shared entry is guarded, by the instance
// mutex handed in with the impact (any object with Take and Give that its
// holder may take again while holding it). Every other field is written
// while the entry is built or cleaned up, or on a fresh clone, and is read
// without a lock. Refused arguments are reported by code through the direct
// logging (_LogOEC, fatal flag set) and answered by returning early.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

struct Refs {
    py::object vlogport;       // module vlogport (its functions are read at report time)
    py::object logType;        // _ELogType
    py::object errorImpact;    // _EErrorImpact
    py::object errorCodeRule;  // _LogErrorCode
    py::object logLine;        // _LogLine
    py::object errorCodes;     // _EFwErrorCode
    py::object textIDs;        // _ECoreTextID
    py::object tdbEngine;      // _CoreTDbEngine
    py::object override;       // override marker
    py::object byUserError, byAbortCmd, niByFrcLinkage, niByFrcLinkageDueAbortCmd;
    ClassHandle cls;           // _FaultLog
};
Refs* R = nullptr;

// Slots, as the class body names them (stored under the mangled names).
constexpr const char* kC = "_FaultLog__c";    // error code
constexpr const char* kEi = "_FaultLog__ei";  // error impact
constexpr const char* kM = "_FaultLog__m";    // instance mutex
constexpr const char* kI = "_FaultLog__i";    // task instance
constexpr const char* kBC = "_FaultLog__bC";  // clone flag

bool Truth(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object Get(py::handle self, const char* slot) { return self.attr(slot); }
void Set(py::handle self, const char* slot, py::handle v) { self.attr(slot) = v; }

bool IsValid(py::handle self) { return Truth(self.attr("isValid")); }
bool IsInvalid(py::handle self) { return Truth(self.attr("isInvalid")); }

// Code-only fatal report through the direct logging.
void ReportOEC(const char* code) { R->vlogport.attr("_LogOEC")(true, R->errorCodes.attr(code)); }

bool IsImpact(py::handle v) { return py::isinstance(v, R->errorImpact); }
bool AtLeastUserError(py::handle impact) {
    return zeqkit::Le(R->byUserError.attr("value"), py::reinterpret_borrow<py::object>(impact).attr("value"));
}

// ------------------------------------------------------------- the mutex

// The installed mutex after Take, or None for an invalid entry or one
// without a mutex.
py::object LockInstance(py::handle self) {
    if (IsInvalid(self)) return py::none();
    py::object mtx = Get(self, kM);
    if (mtx.is_none()) return mtx;
    mtx.attr("Take")();
    return mtx;
}

// Runs f while holding the instance mutex, if the entry has one; the mutex
// is given back on every path.
template <typename F>
auto WithInstanceLock(py::handle self, F&& f) {
    py::object mtx = LockInstance(self);
    if (mtx.is_none()) return f();
    std::optional<decltype(f())> r;
    try {
        r.emplace(f());
    } catch (...) {
        try {
            mtx.attr("Give")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    mtx.attr("Give")();
    return std::move(*r);
}

py::object ErrorImpact(py::handle self) {
    return WithInstanceLock(self, [&] { return Get(self, kEi); });
}

// ---------------------------------------------------------- construction

// Argument check of the constructor: (accepted, code to keep).
std::pair<bool, py::object> CheckArgs(py::handle logType, py::object errCode) {
    if (!py::isinstance(logType, R->logType) || !Truth(logType.attr("isError"))) {
        ReportOEC("VFE_00429");
        return {false, errCode};
    }
    if (errCode.is_none()) return {true, R->errorCodeRule.attr("_GetAnonymousErrorCode")()};
    if (PyLong_Check(errCode.ptr()) && !zeqkit::Eq(errCode, R->errorCodeRule.attr("_GetInvalidErrorCode")()))
        return {true, errCode};
    if (Truth(logType.attr("isFwApiLogType"))) {
        py::object typeName = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(errCode.ptr()))).attr("__name__");
        py::object msg = R->tdbEngine.attr("GetText")(R->textIDs.attr("eLogMsg_FaultLog_TID_001"))
                             .attr("format")(typeName, py::str(errCode));
        R->vlogport.attr("_XLogErrorEC")(R->errorCodes.attr("UE_00260"), msg);
    } else {
        ReportOEC("VFE_00430");
    }
    return {true, py::none()};
}

void Init(py::handle self, py::object errLogType_, py::object errCode_, py::object taskName_, py::object taskID_,
          py::object shortMsg_, py::object longMsg_, py::object cloneby_, py::object doSkipSetup_, py::object xrn_) {
    for (const char* s : {kC, kI, kM, kBC, kEi}) Set(self, s, py::none());
    py::object lineInit = R->logLine.attr("__init__");
    auto skip = [&] { lineInit(self, py::none(), py::arg("doSkipSetup_") = true); };
    if (Truth(doSkipSetup_)) return skip();
    auto [accepted, code] = CheckArgs(errLogType_, errCode_);
    if (!accepted) return skip();
    // A clone source that is no valid log line is reported below and the
    // entry is built from the arguments alone: the line would refuse it.
    py::object lineSource = cloneby_;
    if (!cloneby_.is_none() && (!py::isinstance(cloneby_, R->logLine) || !IsValid(cloneby_))) lineSource = py::none();
    lineInit(self, errLogType_, py::arg("taskName_") = taskName_, py::arg("taskID_") = taskID_,
             py::arg("shortMsg_") = shortMsg_, py::arg("longMsg_") = longMsg_, py::arg("cloneby_") = lineSource,
             py::arg("xrn_") = xrn_);
    if (IsInvalid(self)) return;
    if (!cloneby_.is_none()) {
        if (!py::isinstance(cloneby_, R->cls.get())) ReportOEC("VFE_00422");
        else if (IsInvalid(cloneby_)) ReportOEC("VFE_00423");
        else code = cloneby_.attr("errorCode");
    }
    if (!code.is_none()) Set(self, kC, code);
}

// ------------------------------------------------------------ operations

py::object Clone(py::handle self) {
    if (IsInvalid(self)) return py::none();
    py::object res = R->cls.get()(self.attr("logType"), py::arg("cloneby_") = self);
    if (IsInvalid(res)) {
        res.attr("CleanUp")();
        return py::none();
    }
    res.attr("_MakeClone")(self.attr("errorImpact"), self.attr("_taskInstance"));
    return res;
}

void MakeClone(py::handle self, py::object eErrorImpact_, py::object tskInst_) {
    if (IsInvalid(self)) return;
    Set(self, kI, tskInst_);
    Set(self, kBC, py::bool_(true));
    Set(self, kEi, eErrorImpact_.is_none() ? py::object(py::none()) : R->errorImpact(eErrorImpact_.attr("value")));
}

void SetTaskInstance(py::handle self, py::object tskInst_, py::object bAdaptTaskInfo_) {
    if (IsInvalid(self)) return;
    Set(self, kI, tskInst_);
    if (Truth(bAdaptTaskInfo_) && !tskInst_.is_none() && Truth(tskInst_.attr("isValid")))
        self.attr("_Adapt")(py::arg("taskName_") = tskInst_.attr("dtaskName"),
                            py::arg("taskID_") = tskInst_.attr("dtaskUID"));
}

void SetErrorImpact(py::handle self, py::object eErrImpact_, py::object mtxErrImpact_) {
    if (!IsImpact(eErrImpact_)) return ReportOEC("VFE_00424");
    if (!self.attr("errorImpact").is_none()) return ReportOEC("VFE_00425");
    if (!mtxErrImpact_.is_none() && !Get(self, kM).is_none()) return ReportOEC("VFE_00426");
    Set(self, kM, mtxErrImpact_);
    Set(self, kEi, eErrImpact_);
}

void UpdateErrorImpact(py::handle self, py::object eErrImpact_) {
    if (!IsImpact(eErrImpact_)) return ReportOEC("VFE_00427");
    if (Get(self, kEi).is_none()) return ReportOEC("VFE_00428");
    WithInstanceLock(self, [&] {
        py::object next = eErrImpact_;
        const bool linkage = zeqkit::Eq(eErrImpact_, R->niByFrcLinkage) ||
                             zeqkit::Eq(eErrImpact_, R->niByFrcLinkageDueAbortCmd);
        if (linkage && zeqkit::Eq(Get(self, kEi), R->byAbortCmd)) next = R->niByFrcLinkageDueAbortCmd;
        Set(self, kEi, next);
        return 0;
    });
}

// --------------------------------------------------------------- the class

void DefineFaultLog(py::module_& m) {
    ClassBuilder b(m, "_FaultLog", py::make_tuple(R->logLine));
    R->cls = b.handle();
    b.Slots({"__c", "__ei", "__m", "__i", "__bC"});

    // Replaces the getter of the base's property of that name.
    auto getter = [&b](const char* name, auto&& fn) {
        py::object prop = R->logLine.attr("__dict__")[name];
        b.Attr(name, prop.attr("getter")(py::cpp_function(std::forward<decltype(fn)>(fn), py::name(name))));
    };
    auto method = [&b](const char* name, py::cpp_function fn, bool isOverride) {
        py::object meth = zeqkit::AsMethod(fn);
        if (isOverride) meth = R->override(meth);
        b.Attr(name, meth);
    };

    b.Method(
        "__init__",
        [](py::handle self, py::object errLogType_, py::object errCode_, py::object taskName_, py::object taskID_,
           py::object shortMsg_, py::object longMsg_, py::object cloneby_, py::object doSkipSetup_, py::object xrn_) {
            Init(self, errLogType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, cloneby_, doSkipSetup_, xrn_);
        },
        py::arg("self"), py::arg("errLogType_"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("cloneby_") = py::none(), py::arg("doSkipSetup_") = false, py::arg("xrn_") = py::none());

    getter("_isClone", [](py::handle self) -> py::object {
        if (!IsValid(self)) return py::bool_(false);
        return Get(self, kBC);
    });
    getter("_isPendingResolution", [](py::handle self) {
        if (IsInvalid(self)) return false;
        return WithInstanceLock(self, [&] {
            py::object ei = Get(self, kEi);
            return !ei.is_none() && AtLeastUserError(ei);
        });
    });
    getter("hasErrorImpact", [](py::handle self) {
        if (IsInvalid(self)) return false;
        py::object ei = self.attr("errorImpact");
        return !ei.is_none() && AtLeastUserError(ei);
    });
    getter("hasNoErrorImpact", [](py::handle self) {
        if (IsInvalid(self)) return true;
        py::object ei = self.attr("errorImpact");
        return ei.is_none() || !AtLeastUserError(ei);
    });
    getter("hasNoImpactByFrcLinkage", [](py::handle self) {
        if (IsInvalid(self)) return false;
        py::object ei = self.attr("errorImpact");
        return zeqkit::Eq(ei, R->niByFrcLinkage) || zeqkit::Eq(ei, R->niByFrcLinkageDueAbortCmd);
    });
    getter("errorImpact", [](py::handle self) { return ErrorImpact(self); });
    getter("errorCode", [](py::handle self) { return Get(self, kC); });
    getter("_errorCode2String", [](py::handle self) -> py::object {
        py::object c = Get(self, kC);
        if (c.is_none() || Truth(R->errorCodeRule.attr("_IsAnonymousErrorCode")(c))) return py::none();
        return py::str(c);
    });
    getter("_taskInstance", [](py::handle self) { return Get(self, kI); });
    method("_Clone", py::cpp_function([](py::handle self) { return Clone(self); }, py::name("_Clone")), true);
    method("_CleanUp", py::cpp_function([](py::handle self) {
        R->logLine.attr("_CleanUp")(self);
        for (const char* s : {kC, kI, kM, kBC, kEi}) Set(self, s, py::none());
    }, py::name("_CleanUp")), true);
    b.Property("_isShared", [](py::handle self) { return !IsInvalid(self) && !Get(self, kM).is_none(); });
    b.Property("isAnonymousError", [](py::handle self) {
        return Truth(R->errorCodeRule.attr("_IsAnonymousErrorCode")(Get(self, kC)));
    });
    b.Property("_loggedExceptionEnclosedBy", [](py::handle) { return py::none(); });
    b.Method(
        "_SetTaskInstance",
        [](py::handle self, py::object tskInst_, py::object bAdaptTaskInfo_) {
            SetTaskInstance(self, tskInst_, bAdaptTaskInfo_);
        },
        py::arg("self"), py::arg("tskInst_"), py::arg("bAdaptTaskInfo_") = false);
    b.Method(
        "_SetErrorImpact",
        [](py::handle self, py::object eErrImpact_, py::object mtxErrImpact_) {
            SetErrorImpact(self, eErrImpact_, mtxErrImpact_);
        },
        py::arg("self"), py::arg("eErrImpact_"), py::arg("mtxErrImpact_") = py::none());
    b.Method(
        "_UpdateErrorImpact", [](py::handle self, py::object eErrImpact_) { UpdateErrorImpact(self, eErrImpact_); },
        py::arg("self"), py::arg("eErrImpact_"));
    b.Method(
        "_MakeClone",
        [](py::handle self, py::object eErrorImpact_, py::object tskInst_) { MakeClone(self, eErrorImpact_, tskInst_); },
        py::arg("self"), py::arg("eErrorImpact_"), py::arg("tskInst_"));
    b.Method("_LockInstance", [](py::handle self) { return LockInstance(self); });
    b.Build();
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

}  // namespace

PYBIND11_MODULE(faultlog, m, py::mod_gil_not_used()) {
    m.doc() = "The error log entry.";
    R = new Refs();
    m.attr("traceback") = py::module_::import("traceback");
    R->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = R->vlogport;
    py::object lc = py::module_::import("_rfw.fwssys.fwcore.logging.logconsts");
    R->logType = lc.attr("_ELogType");
    R->errorImpact = lc.attr("_EErrorImpact");
    R->errorCodeRule = lc.attr("_LogErrorCode");
    m.attr("_ELogType") = R->logType;
    m.attr("_EErrorImpact") = R->errorImpact;
    m.attr("_LogErrorCode") = R->errorCodeRule;
    R->logLine = py::module_::import("_rfw.fwssys.fwcore.logging.logline").attr("_LogLine");
    m.attr("_LogLine") = R->logLine;
    py::object ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    m.attr("_CommonDefines") = ct.attr("_CommonDefines");
    R->override = ct.attr("override");
    m.attr("override") = R->override;
    // The object base, once its module is there; the entry itself needs it
    // only through the log line.
    py::object ct2 = OptionalModule("_rfw.fwssys.fwcore.types.commontypes2");
    if (!ct2.is_none()) m.attr("_AbsSlotsObject") = ct2.attr("_AbsSlotsObject");
    R->errorCodes = py::module_::import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    m.attr("_EFwErrorCode") = R->errorCodes;
    py::object tdb = py::module_::import("_rfw.fwtdb.coretdbengine");
    R->textIDs = tdb.attr("_ECoreTextID");
    R->tdbEngine = tdb.attr("_CoreTDbEngine");
    m.attr("_ECoreTextID") = R->textIDs;
    m.attr("_CoreTDbEngine") = R->tdbEngine;
    R->byUserError = R->errorImpact.attr("eByUserError");
    R->byAbortCmd = R->errorImpact.attr("eByAbortCmd");
    R->niByFrcLinkage = R->errorImpact.attr("eNIByFrcLinkage");
    R->niByFrcLinkageDueAbortCmd = R->errorImpact.attr("eNIByFrcLinkageDueAbortCmd");
    DefineFaultLog(m);
}
