// The error log entry _FaultLog, the record kept for one reported error, and
// the fatal log entry _FatalLog, the record of one fatal error.
//
// _FaultLog extends the log line _LogLine by the error code, the task
// instance the error belongs to, the error impact (how the error bears on its
// task), the instance mutex guarding the impact and the clone flag. The entry
// replaces the getters of the line's replaceable properties (keeping the
// property objects of the base), so code holding a _LogLine reaches its
// values.
//
// _FatalLog adds the call stack of the reporting thread, the system
// exception that caused the error, the back link to the logged exception
// carrying it and a clean-up permission. An entry that received a mutex with
// its impact is shared by two holders (the task's error bookkeeping and the
// log side); each cleans it up, and only the second clean-up releases it:
// the first one marks the impact eNIBySharedCleanup and re-arms the managed
// clean-up.
//
// Locking: only the impact of a shared entry is guarded, by the instance
// mutex handed in with the impact (any object with Take and Give that its
// holder may take again while holding it). Every other field is written
// while the entry is built or cleaned up, or on a fresh clone, and is read
// without a lock. The clean-up of a shared fatal entry runs whole under the
// instance mutex, from the managed clean-up's once-only check to the release
// or the re-arming, so that two holders cleaning up at the same time neither
// both release the entry nor both re-arm it (which would leave it alive with
// nobody left to release it); an impact update waits for a release in
// progress and then finds no impact to replace. Refused arguments are
// reported by code through the direct logging (_LogOEC, fatal flag set) and
// answered by returning early.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::Truth;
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
    zeqkit::CodeReport report;
    py::object textIDs;        // _ECoreTextID
    py::object tdbEngine;      // _CoreTDbEngine
    py::object override;       // override marker
    py::object objectBase;     // _AbsSlotsObject
    std::atomic<PyObject*> traceback{nullptr};  // module traceback, imported by the first call stack
    py::object strEmpty;       // _CommonDefines._STR_EMPTY
    py::object byUserError, byAbortCmd, niByFrcLinkage, niByFrcLinkageDueAbortCmd, niBySharedCleanup;
    py::object ftl, ftlSox;    // _ELogType.FTL, _ELogType.FTL_SOX
    ClassHandle cls;           // _FaultLog
    ClassHandle fatalCls;      // _FatalLog
};
zeqkit::ModuleState<Refs> refs;

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

// Slots, as the class body names them (stored under the mangled names).
constexpr const char* kC = "_FaultLog__c";    // error code
constexpr const char* kEi = "_FaultLog__ei";  // error impact
constexpr const char* kM = "_FaultLog__m";    // instance mutex
constexpr const char* kI = "_FaultLog__i";    // task instance
constexpr const char* kBC = "_FaultLog__bC";  // clone flag

py::object Get(py::handle self, const char* slot) { return self.attr(slot); }
void Set(py::handle self, const char* slot, py::handle v) { self.attr(slot) = v; }

bool IsValid(py::handle self) { return Truth(self.attr("isValid")); }
bool IsInvalid(py::handle self) { return Truth(self.attr("isInvalid")); }

bool IsImpact(py::handle v) { return py::isinstance(v, refs->errorImpact); }
bool AtLeastUserError(py::handle impact) {
    return zeqkit::Le(refs->byUserError.attr("value"), py::reinterpret_borrow<py::object>(impact).attr("value"));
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

// Runs f while holding mtx (taken already, or None for no lock); the mutex
// is given back on every path.
template <typename F>
auto WithTakenMutex(const py::object& mtx, F&& f) {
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

// Runs f while holding the instance mutex, if the entry has one.
template <typename F>
auto WithInstanceLock(py::handle self, F&& f) {
    return WithTakenMutex(LockInstance(self), std::forward<F>(f));
}

py::object ErrorImpact(py::handle self) {
    return WithInstanceLock(self, [&] { return Get(self, kEi); });
}

// ---------------------------------------------------------- construction

// Argument check of the constructor: (accepted, code to keep).
std::pair<bool, py::object> CheckArgs(py::handle logType, py::object errCode) {
    if (!py::isinstance(logType, refs->logType) || !Truth(logType.attr("isError"))) {
        refs->report.Fatal("VFE_00429");
        return {false, errCode};
    }
    if (errCode.is_none()) return {true, refs->errorCodeRule.attr("_GetAnonymousErrorCode")()};
    if (PyLong_Check(errCode.ptr()) && !zeqkit::Eq(errCode, refs->errorCodeRule.attr("_GetInvalidErrorCode")()))
        return {true, errCode};
    if (Truth(logType.attr("isFwApiLogType"))) {
        py::object typeName = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(errCode.ptr()))).attr("__name__");
        py::object msg = texts.Raw("eLogMsg_FaultLog_TID_001")
                             .attr("format")(typeName, py::str(errCode));
        refs->vlogport.attr("_XLogErrorEC")(refs->errorCodes.attr("UE_00260"), msg);
    } else {
        refs->report.Fatal("VFE_00430");
    }
    return {true, py::none()};
}

void Init(py::handle self, py::object errLogType_, py::object errCode_, py::object taskName_, py::object taskID_,
          py::object shortMsg_, py::object longMsg_, py::object cloneby_, py::object doSkipSetup_, py::object xrn_) {
    for (const char* s : {kC, kI, kM, kBC, kEi}) Set(self, s, py::none());
    py::object lineInit = refs->logLine.attr("__init__");
    auto skip = [&] { lineInit(self, py::none(), py::arg("doSkipSetup_") = true); };
    if (Truth(doSkipSetup_)) return skip();
    auto [accepted, code] = CheckArgs(errLogType_, errCode_);
    if (!accepted) return skip();
    // A clone source that is no valid log line is reported below and the
    // entry is built from the arguments alone: the line would refuse it.
    py::object lineSource = cloneby_;
    if (!cloneby_.is_none() && (!py::isinstance(cloneby_, refs->logLine) || !IsValid(cloneby_))) lineSource = py::none();
    lineInit(self, errLogType_, py::arg("taskName_") = taskName_, py::arg("taskID_") = taskID_,
             py::arg("shortMsg_") = shortMsg_, py::arg("longMsg_") = longMsg_, py::arg("cloneby_") = lineSource,
             py::arg("xrn_") = xrn_);
    if (IsInvalid(self)) return;
    if (!cloneby_.is_none()) {
        if (!py::isinstance(cloneby_, refs->cls.get())) refs->report.Fatal("VFE_00422");
        else if (IsInvalid(cloneby_)) refs->report.Fatal("VFE_00423");
        else code = cloneby_.attr("errorCode");
    }
    if (!code.is_none()) Set(self, kC, code);
}

// ------------------------------------------------------------ operations

py::object Clone(py::handle self) {
    if (IsInvalid(self)) return py::none();
    py::object res = refs->cls.get()(self.attr("logType"), py::arg("cloneby_") = self);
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
    Set(self, kEi, eErrorImpact_.is_none() ? py::object(py::none()) : refs->errorImpact(eErrorImpact_.attr("value")));
}

void SetTaskInstance(py::handle self, py::object tskInst_, py::object bAdaptTaskInfo_) {
    if (IsInvalid(self)) return;
    Set(self, kI, tskInst_);
    if (Truth(bAdaptTaskInfo_) && !tskInst_.is_none() && Truth(tskInst_.attr("isValid")))
        self.attr("_Adapt")(py::arg("taskName_") = tskInst_.attr("dtaskName"),
                            py::arg("taskID_") = tskInst_.attr("dtaskUID"));
}

void SetErrorImpact(py::handle self, py::object eErrImpact_, py::object mtxErrImpact_) {
    if (!IsImpact(eErrImpact_)) return refs->report.Fatal("VFE_00424");
    if (!self.attr("errorImpact").is_none()) return refs->report.Fatal("VFE_00425");
    if (!mtxErrImpact_.is_none() && !Get(self, kM).is_none()) return refs->report.Fatal("VFE_00426");
    Set(self, kM, mtxErrImpact_);
    Set(self, kEi, eErrImpact_);
}

void UpdateErrorImpact(py::handle self, py::object eErrImpact_) {
    if (!IsImpact(eErrImpact_)) return refs->report.Fatal("VFE_00427");
    if (Get(self, kEi).is_none()) return refs->report.Fatal("VFE_00428");
    // The mutex is taken whenever the entry still holds one, even while the
    // entry reads as invalid: a fatal entry in the middle of its release is
    // already invalid but holds its mutex until its fields are cleared, and
    // the update has to wait for that. Under the lock the impact is looked
    // at again; an entry released meanwhile has none and keeps none.
    py::object mtx = Get(self, kM);
    if (!mtx.is_none()) mtx.attr("Take")();
    WithTakenMutex(mtx, [&] {
        py::object cur = Get(self, kEi);
        if (cur.is_none()) return 0;
        py::object next = eErrImpact_;
        const bool linkage = zeqkit::Eq(eErrImpact_, refs->niByFrcLinkage) ||
                             zeqkit::Eq(eErrImpact_, refs->niByFrcLinkageDueAbortCmd);
        if (linkage && zeqkit::Eq(cur, refs->byAbortCmd)) next = refs->niByFrcLinkageDueAbortCmd;
        Set(self, kEi, next);
        return 0;
    });
}

// --------------------------------------------------------------- the class

void DefineFaultLog(py::module_& m) {
    ClassBuilder b(m, "_FaultLog", py::make_tuple(refs->logLine));
    refs->cls = b.handle();
    b.Slots({"__c", "__ei", "__m", "__i", "__bC"});

    // Replaces the getter of the base's property of that name.
    auto getter = [&b](const char* name, auto&& fn) {
        py::object prop = refs->logLine.attr("__dict__")[name];
        b.Attr(name, prop.attr("getter")(zeqkit::Function(name, std::forward<decltype(fn)>(fn))));
    };
    auto method = [&b](const char* name, py::object fn, bool isOverride) {
        py::object meth = zeqkit::AsMethod(fn);
        if (isOverride) meth = refs->override(meth);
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
        return zeqkit::Eq(ei, refs->niByFrcLinkage) || zeqkit::Eq(ei, refs->niByFrcLinkageDueAbortCmd);
    });
    getter("errorImpact", [](py::handle self) { return ErrorImpact(self); });
    getter("errorCode", [](py::handle self) { return Get(self, kC); });
    getter("_errorCode2String", [](py::handle self) -> py::object {
        py::object c = Get(self, kC);
        if (c.is_none() || Truth(refs->errorCodeRule.attr("_IsAnonymousErrorCode")(c))) return py::none();
        return py::str(c);
    });
    getter("_taskInstance", [](py::handle self) { return Get(self, kI); });
    method("_Clone", zeqkit::Function("_Clone", [](py::handle self) { return Clone(self); }), true);
    method("_CleanUp", zeqkit::Function("_CleanUp", [](py::handle self) {
        refs->logLine.attr("_CleanUp")(self);
        for (const char* s : {kC, kI, kM, kBC, kEi}) Set(self, s, py::none());
    }), true);
    b.Property("_isShared", [](py::handle self) { return !IsInvalid(self) && !Get(self, kM).is_none(); });
    b.Property("isAnonymousError", [](py::handle self) {
        return Truth(refs->errorCodeRule.attr("_IsAnonymousErrorCode")(Get(self, kC)));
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

// ============================================================ fatal entry

// Slots of _FatalLog, as the class body names them.
constexpr const char* kBx = "_FatalLog__bx";  // system exception
constexpr const char* kCs = "_FatalLog__cs";  // call-stack text
constexpr const char* kLx = "_FatalLog__lx";  // carrying logged exception
constexpr const char* kBP = "_FatalLog__bP";  // clean-up permission


// Whether a log type is one of the system-exception types (by absolute
// value); anything but a log type is taken as FTL here.
bool IsSysXcpType(py::handle logType) {
    py::object lt = py::isinstance(logType, refs->logType) ? py::reinterpret_borrow<py::object>(logType) : refs->ftl;
    return zeqkit::Eq(lt.attr("_absValue"), refs->ftlSox.attr("value"));
}

// The call stack of the calling thread, outermost call first, cut after the
// first entry (from the outside) that names one of the marker words, unless
// that entry is the outermost or the innermost one.
py::object CaptureCallStack() {
    PyObject* tbMod = zeqkit::LateModule(refs->traceback, "traceback");
    if (!tbMod) throw py::error_already_set();
    const py::handle tb(tbMod);
    py::list entries = tb.attr("format_list")(tb.attr("extract_stack")());
    const py::ssize_t n = static_cast<py::ssize_t>(entries.size());
    py::list markers = texts.Str("eLogMsg_FaultLog_TID_005").attr("split")();
    py::ssize_t i = 0;
    for (; i < n; ++i) {
        py::handle e = entries[static_cast<std::size_t>(i)];
        bool hit = false;
        for (py::handle w : markers) {
            const int c = PySequence_Contains(e.ptr(), w.ptr());
            if (c < 0) throw py::error_already_set();
            if (c == 1) {
                hit = true;
                break;
            }
        }
        if (hit) break;
    }
    const py::ssize_t skip = (0 < i && i < n) ? n - i - 1 : 0;
    const bool cut = 0 < skip && skip < n;
    py::list kept;
    for (py::ssize_t j = 0; j < n - skip; ++j) {
        py::str e = entries[static_cast<std::size_t>(j)];
        if (py::len(e.attr("strip")()) == 0) continue;
        kept.append(e);
    }
    py::object text = refs->strEmpty.attr("join")(kept).attr("rstrip")();
    if (cut) text = text + texts.Str("eLogMsg_FaultLog_TID_006");
    return text;
}

// The clean-up permission is kept by the entry and mirrored into the line,
// so that the line's _isCleanupPermitted answers for the entry as well.
void StorePermission(py::handle self, py::object permission) {
    Set(self, kBP, permission);
    refs->logLine.attr("_SetCleanUpPermission")(self, permission);
}

void FatalInit(py::handle self, py::object logType_, py::object errCode_, py::object taskName_, py::object taskID_,
               py::object shortMsg_, py::object longMsg_, py::object zeqBaseXcp_, py::object cloneby_,
               py::object xrn_) {
    for (const char* s : {kBP, kBx, kCs, kLx}) Set(self, s, py::none());
    py::object faultInit = refs->cls.get().attr("__init__");
    auto refuse = [&](const char* code) {
        refs->report.Fatal(code);
        faultInit(self, py::none(), py::arg("doSkipSetup_") = true);
    };
    if (cloneby_.is_none()) {
        if (IsSysXcpType(logType_) && zeqBaseXcp_.is_none()) return refuse("VFE_00432");
    } else if (!py::isinstance(cloneby_, refs->fatalCls.get()) || !IsValid(cloneby_)) {
        return refuse("VFE_00431");
    }
    faultInit(self, logType_, py::arg("errCode_") = errCode_, py::arg("taskName_") = taskName_,
              py::arg("taskID_") = taskID_, py::arg("shortMsg_") = shortMsg_, py::arg("longMsg_") = longMsg_,
              py::arg("cloneby_") = cloneby_, py::arg("xrn_") = xrn_);
    if (!IsValid(self)) return;
    Set(self, kBP, py::bool_(true));
    if (!cloneby_.is_none()) {
        Set(self, kCs, Get(cloneby_, kCs));
        py::object bx = Get(cloneby_, kBx);
        if (!bx.is_none()) Set(self, kBx, bx.attr("Clone")());
        return;
    }
    Set(self, kCs, CaptureCallStack());
    if (IsSysXcpType(self.attr("logType"))) Set(self, kBx, zeqBaseXcp_);
}

// The managed clean-up of a fatal entry. A shared entry is cleaned up under
// its instance mutex: the once-only check, the impact read, and then either
// the release or the re-arming with the impact update happen as one step
// for every holder sharing the mutex. The mutex object is kept here, so it
// is given back even when the release drops it from the entry.
void FatalManagedCleanUp(py::handle self) {
    WithTakenMutex(LockInstance(self), [&] {
        refs->cls.get().attr("CleanUp")(self);
        return 0;
    });
}

void FatalCleanUp(py::handle self) {
    if (IsInvalid(self)) return;
    if (Get(self, kBP).ptr() != Py_True) {
        self.attr("ResetCleanupFlag")();
        return;
    }
    py::object ei = self.attr("errorImpact");
    const bool shared = Truth(self.attr("_isShared"));
    if (shared && !zeqkit::Eq(ei, refs->niBySharedCleanup)) {
        // The first holder's clean-up: the other holder's releases.
        self.attr("ResetCleanupFlag")();
        if (!ei.is_none()) self.attr("_UpdateErrorImpact")(refs->niBySharedCleanup);
        return;
    }
    // The impact is dropped before the line and the mutex: an impact update
    // that looked at the impact before this release and then finds the
    // mutex already dropped reads no impact any more and stores none.
    Set(self, kEi, py::none());
    refs->cls.get().attr("_CleanUp")(self);
    py::object bx = Get(self, kBx);
    if (!bx.is_none()) bx.attr("CleanUp")();
    for (const char* s : {kBP, kBx, kCs, kLx}) Set(self, s, py::none());
}

void FatalForceCleanUp(py::handle self) {
    if (IsInvalid(self)) return;
    WithTakenMutex(LockInstance(self), [&] {
        py::object ei = self.attr("errorImpact");
        if (!ei.is_none() && !zeqkit::Eq(ei, refs->niBySharedCleanup))
            self.attr("_UpdateErrorImpact")(refs->niBySharedCleanup);
        StorePermission(self, py::bool_(true));
        self.attr("CleanUp")();
        return 0;
    });
}

py::object FatalClone(py::handle self, py::object bCalledByLogXcp_) {
    if (IsInvalid(self)) return py::none();
    py::object lx = Get(self, kLx);
    if (!lx.is_none() && !Truth(bCalledByLogXcp_) && !lx.attr("_enclosedFatalEntry").is_none()) {
        py::object xc = lx.attr("Clone")();
        if (xc.is_none()) return py::none();
        return xc.attr("_enclosedFatalEntry");
    }
    py::object res = refs->fatalCls.get()(self.attr("logType"), py::arg("cloneby_") = self);
    if (IsInvalid(res)) {
        res.attr("CleanUp")();
        return py::none();
    }
    res.attr("_MakeClone")(self.attr("errorImpact"), self.attr("_taskInstance"));
    return res;
}

bool FatalIsEqual(py::handle self, py::object rhs_) {
    if (!py::isinstance(rhs_, refs->fatalCls.get())) return false;
    if (self.is(rhs_)) return true;
    py::object uid = self.attr("uniqueID");
    if (!uid.is_none() && zeqkit::Eq(uid, rhs_.attr("uniqueID"))) return true;
    if (!zeqkit::Eq(py::reinterpret_borrow<py::object>(self), rhs_)) return false;
    bool r = zeqkit::Eq(Get(self, kBx), Get(rhs_, kBx));
    if (r && Get(self, kLx).is_none()) r = Get(rhs_, kLx).is_none();
    return r;
}

void DefineFatalLog(py::module_& m) {
    ClassBuilder b(m, "_FatalLog", py::make_tuple(refs->cls.get()));
    refs->fatalCls = b.handle();
    b.Slots({"__bx", "__cs", "__lx", "__bP"});

    auto getter = [&b](py::handle base, const char* name, auto&& fn) {
        py::object prop = base.attr("__dict__")[name];
        b.Attr(name, prop.attr("getter")(zeqkit::Function(name, std::forward<decltype(fn)>(fn))));
    };
    auto overriding = [&b](const char* name, py::object fn) { b.Attr(name, refs->override(zeqkit::AsMethod(fn))); };

    b.Method(
        "__init__",
        [](py::handle self, py::object logType_, py::object errCode_, py::object taskName_, py::object taskID_,
           py::object shortMsg_, py::object longMsg_, py::object zeqBaseXcp_, py::object cloneby_, py::object xrn_) {
            FatalInit(self, logType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, zeqBaseXcp_, cloneby_, xrn_);
        },
        py::arg("self"), py::arg("logType_"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("zeqBaseXcp_") = py::none(), py::arg("cloneby_") = py::none(), py::arg("xrn_") = py::none());
    getter(refs->logLine, "callstack", [](py::handle self) { return Get(self, kCs); });
    getter(refs->logLine, "_nestedLogXcp", [](py::handle self) -> py::object {
        py::object lx = Get(self, kLx);
        if (lx.is_none()) return lx;
        return lx.attr("_nestedLogXcp");
    });
    getter(refs->cls.get(), "_loggedExceptionEnclosedBy", [](py::handle self) { return Get(self, kLx); });
    getter(refs->logLine, "_causedBySystemException", [](py::handle self) { return Get(self, kBx); });
    overriding("_CleanUp", zeqkit::Function("_CleanUp", [](py::handle self) { FatalCleanUp(self); }));
    overriding("_SetCleanUpPermission", zeqkit::Function("_SetCleanUpPermission", [](py::handle self, py::object bCleanupPermitted_) {
                                                if (py::isinstance<py::bool_>(bCleanupPermitted_))
                                                    StorePermission(self, bCleanupPermitted_);
                                            }, py::arg("self"),
                                            py::arg("bCleanupPermitted_")));
    overriding("_ForceCleanUp",
               zeqkit::Function("_ForceCleanUp", [](py::handle self) { FatalForceCleanUp(self); }));
    overriding("_Clone", zeqkit::Function("_Clone", [](py::handle self, py::object bCalledByLogXcp_) { return FatalClone(self, bCalledByLogXcp_); }, py::arg("self"), py::arg("bCalledByLogXcp_") = false));
    b.Method(
        "_IsEqual", [](py::handle self, py::object rhs_) { return FatalIsEqual(self, rhs_); }, py::arg("self"),
        py::arg("rhs_"));
    b.Method(
        "_SetLoggedException", [](py::handle self, py::object logXcp_) { Set(self, kLx, logXcp_); },
        py::arg("self"), py::arg("logXcp_"));
    // The managed clean-up, run whole under the instance mutex of a shared
    // entry (see FatalManagedCleanUp).
    b.Method("CleanUp", [](py::handle self) { FatalManagedCleanUp(self); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(faultlog, m) {
    m.doc() = "The error and fatal log entries.";
    refs.Create();
    static constexpr zeqkit::LateName kLate[] = {{"traceback", "traceback", nullptr, nullptr}, zeqkit::kLateOverride};
    zeqkit::LateNames(m, kLate);
    refs->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    refs->logType = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogType");
    refs->errorImpact = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    refs->errorCodeRule = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogErrorCode");
    refs->logLine = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logline", "_LogLine");
    py::object ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    m.attr("_CommonDefines") = ct.attr("_CommonDefines");
    refs->override = zeqkit::OverrideMarker();
    refs->strEmpty = ct.attr("_CommonDefines").attr("_STR_EMPTY");
    refs->objectBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->tdbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->byUserError = refs->errorImpact.attr("eByUserError");
    refs->byAbortCmd = refs->errorImpact.attr("eByAbortCmd");
    refs->niByFrcLinkage = refs->errorImpact.attr("eNIByFrcLinkage");
    refs->niByFrcLinkageDueAbortCmd = refs->errorImpact.attr("eNIByFrcLinkageDueAbortCmd");
    refs->niBySharedCleanup = refs->errorImpact.attr("eNIBySharedCleanup");
    refs->ftl = refs->logType.attr("FTL");
    refs->ftlSox = refs->logType.attr("FTL_SOX");
    DefineFaultLog(m);
    DefineFatalLog(m);
}
