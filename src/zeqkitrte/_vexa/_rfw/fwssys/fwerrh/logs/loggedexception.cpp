// The logged exceptions: _LoggedException, the framework exception that
// carries one fatal log entry (_FatalLog) through a raise, and its kinds, one
// raisable class per fatal log type.
//
// A logged exception either creates its fatal entry from descriptive
// arguments or takes over an existing entry, links the entry back to itself
// and answers its identity queries (error code, unique id, task, call stack,
// clone flag, short message, kind predicates) from the entry. Its message is
// fixed at construction. It owns the entry: its clean-up cleans the entry up,
// and _DetachEnclosedFatalEntry hands the entry over to the caller.
//
// The classes are interpreter exception classes created through their real
// metaclass on _ZeqException, so they are raised, caught and subclassed like
// any other exception; the carried entry sits in the one slot __f.
//
// Shared state: the slot of a logged exception that may be reached from
// several threads. Taking the entry out of it (detach, clean-up, dropping an
// entry that turned invalid) is one step under a module-wide PyMutex, held
// only for the read and the write of the slot, so the entry goes to exactly
// one taker. Under the lock the slot is reached through its member
// descriptor alone, so no Python code (a subclass's attribute hooks) runs
// while it is held. Nothing else is locked here; the entry guards its own
// impact.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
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

namespace {

struct Refs {
    py::object logType;        // _ELogType
    py::object commonDefines;  // _CommonDefines
    py::object fatalLog;       // _FatalLog
    py::object xcpKinds;       // _EZeqXcpType
    py::object zeq;            // _ZeqException
    py::object zeqBase;        // _ZeqBaseException
    py::object textIDs;        // _ECoreTextID
    py::object tdbEngine;      // _CoreTDbEngine
    py::object override;       // override marker
    ClassHandle cls;           // _LoggedException
    ClassHandle nestedCls;     // _LoggedExceptionNestedError
    py::object slotDescr;      // member descriptor of the slot __f
};
zeqkit::ModuleState<Refs> refs;

constexpr const char* kF = "_LoggedException__f";  // the carried fatal entry

// Guards every read-and-clear of the entry slot. Rank 3 (leaf): its holder
// only reads and clears the slot; the entry that was there stays referenced
// by the caller, so nothing is released while it is held.
PyMutex g_slotLock{};

py::object LT(const char* name) { return refs->logType.attr(name); }

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

py::object TypeName(py::handle o) {
    return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))).attr("__name__");
}

// Reports a failed check: raises SystemExit outside release mode, returns
// in release mode.
void Report(const py::object& msg) { refs->zeq.attr("_RaiseSystemExit")(msg); }

py::object Slot(py::handle self) { return self.attr(kF); }

// Reads and clears the slot through its member descriptor, for use under
// the slot lock: no attribute hook of a subclass runs. Clearing never drops
// the last reference of the entry (the caller holds it).
py::object RawSlot(py::handle self) {
    PyObject* d = refs->slotDescr.ptr();
    PyObject* v = Py_TYPE(d)->tp_descr_get(d, self.ptr(), nullptr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
void ClearRawSlot(py::handle self) {
    PyObject* d = refs->slotDescr.ptr();
    if (Py_TYPE(d)->tp_descr_set(d, self.ptr(), Py_None) < 0) throw py::error_already_set();
}

// Takes the entry out of the slot; only one caller gets it.
py::object TakeSlot(py::handle self) {
    py::object f;
    {
        zeqkit::PyMutexGuard g(g_slotLock);
        f = RawSlot(self);
        if (!f.is_none()) ClearRawSlot(self);
    }
    return f;
}

// Clears the slot when it still holds f.
void DropFromSlot(py::handle self, py::handle f) {
    zeqkit::PyMutexGuard g(g_slotLock);
    if (RawSlot(self).is(f)) ClearRawSlot(self);
}

// The carried entry; an entry that has turned invalid is dropped from the
// slot (neither cleaned up nor unlinked).
py::object Enclosed(py::handle self) {
    py::object f = Slot(self);
    if (f.is_none()) return f;
    if (Truth(f.attr("isInvalid"))) {
        DropFromSlot(self, f);
        return py::none();
    }
    return f;
}

// ----------------------------------------------------------- construction

void Init(py::handle self, py::object logType_, py::object errCode_, py::object taskName_, py::object taskID_,
          py::object shortMsg_, py::object longMsg_, py::object sysOpXcp_, py::object xcpTraceback_,
          py::object initByFE_, py::object xrn_) {
    self.attr(kF) = py::none();
    py::object lt = logType_.is_none() ? LT("FTL") : logType_;
    bool passed = true;
    if (!initByFE_.is_none()) {
        if (!py::isinstance(initByFE_, refs->fatalLog)) {
            passed = false;
            Report(texts.Str("eLogMsg_LoggedException_TID_001").format(TypeName(initByFE_)));
        } else if (Truth(initByFE_.attr("isInvalid"))) {
            passed = false;
            Report(texts.Str("eLogMsg_LoggedException_TID_002"));
        }
    }
    if (zeqkit::Eq(lt, LT("FTL_SOX")) && sysOpXcp_.is_none()) {
        passed = false;
        Report(texts.Str("eLogMsg_LoggedException_TID_003"));
    }
    py::object entry = py::none();
    if (passed && !initByFE_.is_none()) {
        entry = initByFE_;
    } else if (passed) {
        py::object sysXcp = py::none();
        bool ownWrap = false;
        if (!sysOpXcp_.is_none()) {
            if (py::isinstance(sysOpXcp_, refs->zeqBase)) {
                sysXcp = sysOpXcp_;
            } else {
                sysXcp = refs->zeqBase(sysOpXcp_, py::arg("tb_") = xcpTraceback_, py::arg("taskID_") = taskID_);
                ownWrap = true;
            }
        }
        entry = refs->fatalLog(lt, py::arg("errCode_") = errCode_, py::arg("taskName_") = taskName_,
                            py::arg("taskID_") = taskID_, py::arg("shortMsg_") = shortMsg_,
                            py::arg("longMsg_") = longMsg_, py::arg("zeqBaseXcp_") = sysXcp,
                            py::arg("cloneby_") = py::none(), py::arg("xrn_") = xrn_);
        if (Truth(entry.attr("isInvalid"))) {
            entry.attr("CleanUp")();
            entry = py::none();
        }
        // A wrap made here that the entry did not keep has no other owner.
        if (ownWrap && (entry.is_none() || !py::object(entry.attr("_causedBySystemException")).is(sysXcp)))
            sysXcp.attr("CleanUp")();
    }
    self.attr(kF) = entry;
    py::object msg = refs->commonDefines.attr("_CHAR_SIGN_DASH");
    if (!entry.is_none()) {
        msg = entry.attr("message");
        entry.attr("_SetLoggedException")(self);
    }
    refs->zeq.attr("__init__")(self, refs->xcpKinds.attr("eLoggedException"), msg);
}

// ------------------------------------------------------------ operations

// The clone of a nested-error exception: built without the nested-error
// constructor, which takes two logged exceptions, from the cloned entry
// (already of the nested-error type, not adapted again) and the clone of the
// nested exception.
py::object CloneNested(py::object cls_, py::handle self_, py::object entryClone) {
    py::object nested = self_.attr("_nestedLogXcp");
    py::object nestedClone = py::none();
    if (!nested.is_none()) {
        nestedClone = nested.attr("Clone")();
        if (nestedClone.is_none()) {
            entryClone.attr("CleanUp")();
            return py::none();
        }
    }
    py::object res = cls_.attr("__new__")(cls_);
    refs->cls.get().attr("__init__")(res, py::arg("logType_") = LT("FTL_NERR"), py::arg("initByFE_") = entryClone);
    if (!nestedClone.is_none()) {
        if (Enclosed(res).is_none()) nestedClone.attr("CleanUp")();
        else res.attr("_SetEnclosedLogXcp")(nestedClone);
    }
    return res;
}

py::object CloneBase(py::object cls_, py::handle self_) {
    py::object e = self_.attr("_enclosedFatalEntry");
    if (e.is_none()) return py::none();
    py::object c = e.attr("_Clone")(py::arg("bCalledByLogXcp_") = true);
    if (c.is_none()) return py::none();
    py::object res;
    try {
        const bool nestedKind = PyType_Check(cls_.ptr()) && refs->nestedCls.get().ptr() &&
                                PyObject_IsSubclass(cls_.ptr(), refs->nestedCls.get().ptr()) == 1;
        if (Truth(self_.attr("isNestedErrorException")) || nestedKind) {
            res = CloneNested(cls_, self_, c);
            if (res.is_none()) return res;
        } else if (Truth(self_.attr("isSystemOperationRaisedException"))) {
            py::object bx = e.attr("_causedBySystemException");
            py::object bxClone = bx.is_none() ? py::object(py::none()) : bx.attr("Clone")();
            res = cls_(bxClone, py::none(), py::arg("initByFE_") = c);
        } else {
            res = cls_(e.attr("logType"), py::arg("initByFE_") = c);
        }
    } catch (...) {
        // A construction that raised (outside release mode) leaves the
        // cloned entry to nobody.
        if (Truth(c.attr("isValid")) && c.attr("_loggedExceptionEnclosedBy").is_none()) c.attr("CleanUp")();
        throw;
    }
    if (Enclosed(res).is_none()) {
        res.attr("CleanUp")();
        c.attr("CleanUp")();
        return py::none();
    }
    return res;
}

bool IsEqual(py::handle self, py::object rhs_) {
    if (!py::isinstance(rhs_, refs->cls.get())) return false;
    if (self.is(rhs_)) return true;
    py::object f = Slot(self);
    if (f.is_none()) return Slot(rhs_).is_none();
    return Truth(f.attr("_IsEqual")(Slot(rhs_)));
}

py::object Detach(py::handle self) {
    py::object f = TakeSlot(self);
    if (!f.is_none()) f.attr("_SetLoggedException")(py::none());
    return f;
}

// Kind names by log type, in the order they are tested.
constexpr const char* kKindNames[][2] = {
    {"FTL", "eLoggedException_TypeName_Fatal"},
    {"FTL_BU", "eLoggedException_TypeName_BadUse"},
    {"FTL_IE", "eLoggedException_TypeName_ImplError"},
    {"FTL_NIY", "eLoggedException_TypeName_NotImplemented"},
    {"FTL_SOE", "eLoggedException_TypeName_SystemOpERR"},
    {"FTL_SOX", "eLoggedException_TypeName_SystemOpXCP"},
    {"FTL_NERR", "eLoggedException_TypeName_NestedError"},
};

py::object ToString(py::handle self) {
    py::object e = Enclosed(self);
    if (e.is_none()) return py::none();
    py::object lt = e.attr("logType");
    for (const auto& k : kKindNames) {
        if (zeqkit::Eq(lt, LT(k[0])))
            return texts.Str("eMisc_Shared_FmtStr_009").format(texts.Str(k[1]), py::str(e));
    }
    Report(texts.Str("eLogMsg_LoggedException_TID_004").format(lt));
    return py::none();
}

void CleanUp(py::handle self) {
    py::object f = TakeSlot(self);
    if (!f.is_none()) f.attr("CleanUp")();
    refs->zeq.attr("_CleanUp")(self);
}

// ------------------------------------------------------------- the classes

void DefineLoggedException(py::module_& m) {
    ClassBuilder b(m, "_LoggedException", py::make_tuple(refs->zeq));
    refs->cls = b.handle();
    b.Slots({"__f"});
    auto overriding = [&b](const char* name, py::object fn) { b.Attr(name, refs->override(zeqkit::AsMethod(fn))); };

    b.Method(
        "__init__",
        [](py::handle self, py::object logType_, py::object errCode_, py::object taskName_, py::object taskID_,
           py::object shortMsg_, py::object longMsg_, py::object sysOpXcp_, py::object xcpTraceback_,
           py::object initByFE_, py::object xrn_) {
            Init(self, logType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, sysOpXcp_, xcpTraceback_,
                 initByFE_, xrn_);
        },
        py::arg("self"), py::arg("logType_") = py::none(), py::arg("errCode_") = py::none(),
        py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(),
        py::arg("longMsg_") = py::none(), py::arg("sysOpXcp_") = py::none(), py::arg("xcpTraceback_") = py::none(),
        py::arg("initByFE_") = py::none(), py::arg("xrn_") = py::none());

    auto predicate = [&b](const char* name, const char* logType) {
        b.Property(name, [logType](py::handle self) {
            py::object e = Enclosed(self);
            return !e.is_none() && zeqkit::Eq(e.attr("logType"), LT(logType));
        });
    };
    predicate("isFatalException", "FTL");
    predicate("isBadUseException", "FTL_BU");
    predicate("isImplErrorException", "FTL_IE");
    predicate("isNotImplementedException", "FTL_NIY");
    predicate("isSystemOperationErrorException", "FTL_SOE");
    predicate("isSystemOperationRaisedException", "FTL_SOX");
    predicate("isNestedErrorException", "FTL_NERR");
    // Queries answered by the entry, with the answer for no entry.
    auto query = [&b](const char* name, const char* entryProp, py::object none) {
        b.Property(name, [entryProp, none](py::handle self) -> py::object {
            py::object e = Enclosed(self);
            return e.is_none() ? none : py::object(e.attr(entryProp));
        });
    };
    query("errorCode", "errorCode", py::none());
    query("shortMessage", "shortMessage", py::none());
    b.ClassMethod(
        "_CloneBase", [](py::object cls_, py::object self_) { return CloneBase(cls_, self_); }, py::arg("cls_"),
        py::arg("self_"));
    b.Property("_enclosedFatalEntry", [](py::handle self) { return Enclosed(self); });
    query("_isClone", "isClone", py::bool_(false));
    query("_uniqueID", "uniqueID", py::none());
    query("_taskID", "dtaskUID", py::none());
    query("_taskName", "dtaskName", py::none());
    query("_callstack", "callstack", py::none());
    b.Method(
        "_IsEqual", [](py::handle self, py::object rhs_) { return IsEqual(self, rhs_); }, py::arg("self"),
        py::arg("rhs_"));
    b.Method("_DetachEnclosedFatalEntry", [](py::handle self) { return Detach(self); });
    overriding("_ToString", zeqkit::Function("_ToString", [](py::handle self) { return ToString(self); }));
    overriding("_CleanUp", zeqkit::Function("_CleanUp", [](py::handle self) { CleanUp(self); }));
    b.Build();
}

// A kind under construction: the class on _LoggedException with no fields
// of its own; AddClone gives it its _Clone, _CloneBase for the kind's own
// class.
struct Kind {
    ClassBuilder b;
    Kind(py::module_& m, const char* name) : b(m, name, py::make_tuple(refs->cls.get())) { b.Slots({}); }
    void AddClone() {
        ClassHandle self = b.handle();
        b.Attr("_Clone", refs->override(zeqkit::AsMethod(zeqkit::Function("_Clone", [self](py::handle xcp) { return self.get().attr("_CloneBase")(xcp); }))));
    }
};

// A simple kind: the fixed log type, or for the fatal kind the task-level
// type when the error came through the task-level logging functions.
void DefineSimpleKind(py::module_& m, const char* name, const char* logType, const char* apiLogType) {
    Kind k(m, name);
    py::object init = refs->cls.get().attr("__init__");
    k.b.Method(
        "__init__",
        [logType, apiLogType, init](py::handle self, py::object errCode_, py::object taskName_, py::object taskID_,
                                    py::object shortMsg_, py::object longMsg_, py::object xrn_, py::object initByFE_,
                                    py::object bFwApiLog_) {
            const char* lt = (apiLogType && Truth(bFwApiLog_)) ? apiLogType : logType;
            init(self, py::arg("logType_") = LT(lt), py::arg("errCode_") = errCode_, py::arg("taskName_") = taskName_,
                 py::arg("taskID_") = taskID_, py::arg("shortMsg_") = shortMsg_, py::arg("longMsg_") = longMsg_,
                 py::arg("xrn_") = xrn_, py::arg("initByFE_") = initByFE_);
        },
        py::arg("self"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("xrn_") = py::none(), py::arg("initByFE_") = py::none(), py::arg("bFwApiLog_") = false);
    k.AddClone();
    k.b.Build();
}

void DefineSystemOpXcpKind(py::module_& m) {
    Kind k(m, "_LoggedExceptionSystemOpXCP");
    py::object init = refs->cls.get().attr("__init__");
    k.b.Method(
        "__init__",
        [init](py::handle self, py::object sysOpXcp_, py::object xcpTraceback_, py::object errCode_,
               py::object taskName_, py::object taskID_, py::object shortMsg_, py::object longMsg_, py::object xrn_,
               py::object initByFE_, py::object bFwApiLog_) {
            init(self, py::arg("logType_") = LT(Truth(bFwApiLog_) ? "XFTL_SOX" : "FTL_SOX"),
                 py::arg("errCode_") = errCode_, py::arg("taskName_") = taskName_, py::arg("taskID_") = taskID_,
                 py::arg("shortMsg_") = shortMsg_, py::arg("longMsg_") = longMsg_, py::arg("sysOpXcp_") = sysOpXcp_,
                 py::arg("xcpTraceback_") = xcpTraceback_, py::arg("xrn_") = xrn_, py::arg("initByFE_") = initByFE_);
        },
        py::arg("self"), py::arg("sysOpXcp_"), py::arg("xcpTraceback_") = py::none(), py::arg("errCode_") = py::none(),
        py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(),
        py::arg("longMsg_") = py::none(), py::arg("xrn_") = py::none(), py::arg("initByFE_") = py::none(),
        py::arg("bFwApiLog_") = false);
    k.AddClone();
    k.b.Property("_causedBySystemException", [](py::handle self) -> py::object {
        py::object e = self.attr("_enclosedFatalEntry");
        return e.is_none() ? e : py::object(e.attr("_causedBySystemException"));
    });
    k.b.Build();
}

void NestedInit(py::handle self, py::object mainXcp_, py::object nestedXcp_) {
    py::object lxCls = refs->cls.get();
    py::object mainEntry = py::none();
    // The checks in order; the first failing one reports and ends them.
    auto check = [&]() -> bool {
        if (!py::isinstance(mainXcp_, lxCls)) {
            Report(texts.Str("eLogMsg_LoggedException_TID_005").format(TypeName(mainXcp_)));
            return false;
        }
        if (mainXcp_.attr("_enclosedFatalEntry").is_none()) {
            Report(texts.Str("eLogMsg_LoggedException_TID_006").format(TypeName(mainXcp_)));
            return false;
        }
        if (!py::isinstance(nestedXcp_, lxCls)) {
            Report(texts.Str("eLogMsg_LoggedException_TID_007").format(TypeName(nestedXcp_)));
            return false;
        }
        if (nestedXcp_.attr("_enclosedFatalEntry").is_none()) {
            Report(texts.Str("eLogMsg_LoggedException_TID_008"));
            return false;
        }
        mainEntry = mainXcp_.attr("_enclosedFatalEntry");
        return true;
    };
    const bool passed = check();
    lxCls.attr("__init__")(self, py::arg("logType_") = LT("FTL_NERR"), py::arg("initByFE_") = mainEntry);
    // Without a main entry (release mode) there is nothing to adapt or join.
    if (!passed || mainEntry.is_none()) return;
    if (self.attr("xcpType").is_none()) return;
    py::object shortMsg = texts.Str("eMisc_Shared_FmtStr_009").format(TypeName(self), mainEntry.attr("shortMessage"));
    py::object carried = self.attr("_enclosedFatalEntry");
    if (!carried.is_none())
        carried.attr("_Adapt")(py::arg("logType_") = LT("FTL_NERR"), py::arg("shortMsg_") = shortMsg,
                               py::arg("bCleanupPermitted_") = mainEntry.attr("_isCleanupPermitted"));
    self.attr("_SetEnclosedLogXcp")(nestedXcp_);
}

void DefineNestedErrorKind(py::module_& m) {
    Kind k(m, "_LoggedExceptionNestedError");
    refs->nestedCls = k.b.handle();
    k.b.Method(
        "__init__", [](py::handle self, py::object mainXcp_, py::object nestedXcp_) { NestedInit(self, mainXcp_, nestedXcp_); },
        py::arg("self"), py::arg("mainXcp_"), py::arg("nestedXcp_"));
    k.AddClone();
    k.b.Property("_nestedLogXcp", [](py::handle self) { return self.attr("_enclosedLogXcp"); });
    k.b.Build();
}

}  // namespace

ZEQKIT_MODULE(loggedexception, m) {
    m.doc() = "The logged exceptions: the carrier of one fatal log entry and its kinds.";
    refs.Create();
    refs->logType = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogType");
    py::object ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    refs->commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->override = zeqkit::OverrideMarker();
    refs->fatalLog = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    refs->xcpKinds = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_EZeqXcpType");
    refs->zeq = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqException");
    refs->zeqBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqBaseException");
    refs->textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->tdbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    DefineLoggedException(m);
    refs->slotDescr = refs->cls.get().attr("__dict__")[kF];
    DefineSimpleKind(m, "_LoggedExceptionFatal", "FTL", "XFTL");
    DefineSimpleKind(m, "_LoggedExceptionBadUse", "FTL_BU", nullptr);
    DefineSimpleKind(m, "_LoggedExceptionImplError", "FTL_IE", nullptr);
    DefineSimpleKind(m, "_LoggedExceptionNotImplemented", "FTL_NIY", nullptr);
    DefineSimpleKind(m, "_LoggedExceptionSystemOpERR", "FTL_SOE", nullptr);
    DefineSystemOpXcpKind(m);
    DefineNestedErrorKind(m);
}
