// The error-log report processor _CoreErrhRP (the first base of the log
// manager) and the die exception _DieException.
//
// For every error or fatal-error request the log manager has the report
// processor make the entry (_CreateFaultLog: an error entry, or the logged
// exception of the fatal log type together with its fatal entry) and then
// complete the report (_RPProcessFaultLog): the entry gets its impact for the
// reporting task and, where it observes such errors, for the framework main
// task; their error objects are notified (their callbacks put the entry into
// the tasks' fault handlers); the log manager's per-report state is handed
// back; then a user error is printed, or the exception the reporting thread
// must raise is answered: the die exception around the entry's logged
// exception, or, inside user-task work, the public task exception.
//
// The die exception carries no error data of its own: it encloses one logged
// exception and answers its identity from it, read at each query.
//
// Threads and locks: the report processor has no thread and no lock of its
// own. _RPProcessFaultLog runs on the reporting thread and is entered with
// the log manager's log API lock (a re-entrant lock of rank 2) held and the
// reporting task recorded as pending. While it is held, and in turn, the
// entry's impact mutex and each notified task error object's mutex (inside
// which the fault handler takes its own) are taken by the callees; they call
// into interpreter code, which a rank-2 re-entrant lock allows. The hand-back
// gives the log API lock back exactly once, on every path, an exception
// included: before the printing of a user error and before the exception to
// raise is built.
//
// Shared state: the class-wide die-exception target, one atomic written by
// the set-up of the log manager before it is published, and read without a
// lock by every report; the class table of logged exceptions, constant after
// load. The data object of a processor is one slot, written by the set-up
// before publication and cleared at shut-down; a report reads it once.
#include <zeqkit/capi/logadmindata.hpp>
#include <zeqkit/capi/vlogport.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::IsInstance;
using zeqkit::Truth;

namespace {

// The fatal log types and the logged exception each one makes, in table order.
constexpr std::array<std::pair<const char*, const char*>, 8> kLogXcpClassMap{{
    {"FTL", "_LoggedExceptionFatal"},
    {"FTL_BU", "_LoggedExceptionBadUse"},
    {"FTL_IE", "_LoggedExceptionImplError"},
    {"FTL_NIY", "_LoggedExceptionNotImplemented"},
    {"FTL_SOE", "_LoggedExceptionSystemOpERR"},
    {"FTL_SOX", "_LoggedExceptionSystemOpXCP"},
    {"XFTL", "_LoggedExceptionFatal"},
    {"XFTL_SOX", "_LoggedExceptionSystemOpXCP"},
}};

struct Refs {
    zeqkit::CodeReport report;  // the codes it reports by code alone
    // log definitions
    py::object ltFTL;                 // _ELogType.FTL
    long ltErr = 0, ltFtl = 0, ltFtlSox = 0;  // values of ERR, FTL, FTL_SOX
    py::object impactCls;            // _EErrorImpact
    py::object byUser, byAbort, byFatal, niByProcessingFailure;
    py::object optDontCare, optSetErrorOnly;
    py::object formattedTb;          // _LogUtil._GetFormattedTraceback
    // entries and exceptions
    py::object faultLog;             // _FaultLog
    std::array<std::pair<py::object, py::object>, kLogXcpClassMap.size()> classMap;  // log type -> class
    py::object loggedXcp, nestedXcp; // _LoggedException, _LoggedExceptionNestedError
    py::object zeqRoot, zeqXcp, zeqBase, xtImpl, isXTXcp;
    py::object zeqInit, zeqCleanUp, raiseSystemExit, kindDie;  // of _ZeqException; eDieException
    py::object iTaskXcp;             // ITaskException of the front-end package
    py::object hmctx;                // apigate._HMCTX
    py::object proxyClient;          // _LifeProxyClient
    py::object clientInit, clientCleanUp;  // its __init__ and _CleanUp
    // own classes
    py::object dieCls, dieTgtCls, rpCls;
    zeqkit::Slot pd;                 // _CoreErrhRP.__pd
    // the log manager's record natively (LMPrint answers whether it printed);
    // vlogport's table (its _PutLR) for a line the record no longer prints
    zeqkit::LoadedApi<zeqkit::capi::LogAdminDataApi> dataApi{zeqkit::capi::kLogAdminDataModule,
                                                             zeqkit::capi::kLogAdminDataApiName,
                                                             zeqkit::capi::kLogAdminDataApiVersion};
    const zeqkit::capi::VLogPortApi* vlog = nullptr;
    PyObject* module = nullptr;  // this module (borrowed: it outlives refs)
    // keyword names of the constructor calls
    py::object kwFaultLog, kwLogXcp, kwLogXcpSox, kwZeqBase, kwXtImpl, kwImpactMtx, kwEncl, kwEnclXcp;
};
zeqkit::ModuleState<Refs> refs;

// The class-wide die-exception target: -1 while unset, else the value of the
// _EDieExceptionTarget member. Written by _RPSetUp on the thread that builds
// the log manager before it is published; only ever set to eCoreMain and
// never cleared.
constexpr int kTgtNone = -1;
constexpr int kTgtCoreMain = 0;
std::atomic<int> g_dieXcpTgt{kTgtNone};


// A call with its arguments as a vector: positional ones, then the values of
// the keyword names kwnames.
template <std::size_t N>
py::object VCall(const py::object& callable, std::array<PyObject*, N> args, std::size_t npos, const py::object& kwnames) {
    PyObject* r = PyObject_Vectorcall(callable.ptr(), args.data(), npos, kwnames.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object TypeName(py::handle o) {
    return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))).attr(ZEQ_NAME("__name__"));
}

// ============================================================ die exception

// The enclosed logged exception, none when the die exception is invalid
// (never accepted, cleaned up, or its logged exception lost its unique id
// elsewhere).
py::object Enclosed(py::handle self) { return self.attr(ZEQ_NAME("_enclosedLogXcp")); }

// A query answered from the enclosed logged exception, none when invalid.
py::object FromEnclosed(py::handle self, py::handle name) {
    py::object lx = Enclosed(self);
    return lx.is_none() ? lx : py::object(lx.attr(name));
}

void DieInit(py::handle self, py::object enclLogXcp_) {
    if (IsInstance(enclLogXcp_, refs->zeqXcp) && Truth(enclLogXcp_.attr(ZEQ_NAME("_isLogXcp")))) {
        VCall<3>(refs->zeqInit, {self.ptr(), refs->kindDie.ptr(), enclLogXcp_.ptr()}, 2, refs->kwEnclXcp);
        return;
    }
    // Refused. The base's fields read none, so that every query of an object
    // that is invalid from the start answers none instead of failing.
    for (const char* f : {"_tb", "_cst", "_xcpMsg", "_eXcpType", "_ZeqException__enclXcp"})
        self.attr(f) = py::none();
    py::object msg = py::str("Bad enclosed exception objetc {}.").format(TypeName(enclLogXcp_));
    // Outside release mode this raises SystemExit with the text.
    refs->raiseSystemExit(msg);
}

py::object DieToString(py::handle self) {
    py::object lx = Enclosed(self);
    if (lx.is_none()) return py::none();
    py::object head = py::str("{}[{}]").format(TypeName(self), self.attr(ZEQ_NAME("uniqueID")));
    return head + py::str("\n\n{}").format(lx.attr(ZEQ_NAME("ToString"))());
}

void DefineDieException(py::module_& m) {
    ClassBuilder b(m, "_DieException", py::make_tuple(refs->zeqXcp));
    b.Method("__init__", &DieInit, py::arg("self"), py::arg("enclLogXcp_") = py::none());
    b.Property("shortMessage", [](py::handle self) { return FromEnclosed(self, ZEQ_NAME("shortMessage")); });
    b.Property("_uniqueID", [](py::handle self) { return FromEnclosed(self, ZEQ_NAME("uniqueID")); });
    b.Property("_taskID", [](py::handle self) { return FromEnclosed(self, ZEQ_NAME("dtaskUID")); });
    b.Method("_ToString", &DieToString);
    b.Method("_CleanUp", [](py::handle self) { refs->zeqCleanUp(self); });
    b.Property("__isInvalid", [](py::handle self) { return Enclosed(self).is_none(); });
    refs->dieCls = b.Build();
}

// ========================================================= report processor

// The slot of the data object is reached natively: only on an instance.
void CheckRP(py::handle self) {
    if (!IsInstance(self, refs->rpCls)) {
        PyErr_Format(PyExc_TypeError, "a _CoreErrhRP is needed, not %T", self.ptr());
        throw py::error_already_set();
    }
}

void RPInit(py::handle self) {
    CheckRP(self);
    // A repeated initialisation keeps the data object of the first one.
    PyObject* cur = refs->pd.Get(self.ptr());
    if (!cur) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        if (refs->pd.Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
    } else {
        Py_DECREF(cur);
    }
    refs->clientInit(self);
}

void RPCleanUp(py::handle self) {
    CheckRP(self);
    refs->clientCleanUp(self);
    if (refs->pd.Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
}

bool RPSetUp(py::handle self, py::object data_) {
    CheckRP(self);
    const int tgt = g_dieXcpTgt.load(std::memory_order_acquire);
    if (tgt != kTgtNone && tgt != kTgtCoreMain) {
        refs->report.Fatal("VFE_00439");
        return false;
    }
    if (refs->pd.Set(self.ptr(), data_.ptr()) < 0) throw py::error_already_set();
    g_dieXcpTgt.store(kTgtCoreMain, std::memory_order_release);
    return true;
}

// -------------------------------------------------------- _CreateFaultLog

py::object CreateFaultLog(py::object taskName_, py::object taskID_, py::object logTypeGrpID_, py::object logType_,
                          py::object shortMsg_, py::object longMsg_, py::object errCode_, py::object sysOpXcp_,
                          py::object xcpTraceback_, py::object xrn_) {
    const long absValue = logType_.attr(ZEQ_NAME("_absValue")).cast<long>();
    if (absValue < refs->ltErr) return py::none();
    if (absValue < refs->ltFtl) {
        return VCall<7>(refs->faultLog,
                        {logType_.ptr(), errCode_.ptr(), taskName_.ptr(), taskID_.ptr(), shortMsg_.ptr(), longMsg_.ptr(),
                         xrn_.ptr()},
                        1, refs->kwFaultLog);
    }
    if (!logTypeGrpID_.is(refs->ltFTL)) {
        refs->report.Fatal("VFE_00453");
        return py::none();
    }
    py::object cls;
    for (const auto& row : refs->classMap) {
        if (row.first.is(logType_)) {
            cls = row.second;
            break;
        }
    }
    if (!cls) {
        PyErr_SetObject(PyExc_KeyError, logType_.ptr());
        throw py::error_already_set();
    }
    py::object bFwApiLog = logType_.attr(ZEQ_NAME("isFwApiLogType"));
    py::object lx;
    if (absValue == refs->ltFtlSox) {
        lx = VCall<9>(cls,
                      {sysOpXcp_.ptr(), xcpTraceback_.ptr(), errCode_.ptr(), taskName_.ptr(), taskID_.ptr(), shortMsg_.ptr(),
                       longMsg_.ptr(), xrn_.ptr(), bFwApiLog.ptr()},
                      0, refs->kwLogXcpSox);
    } else {
        lx = VCall<7>(cls,
                      {errCode_.ptr(), taskName_.ptr(), taskID_.ptr(), shortMsg_.ptr(), longMsg_.ptr(), xrn_.ptr(),
                       bFwApiLog.ptr()},
                      0, refs->kwLogXcp);
    }
    return lx.attr(ZEQ_NAME("_enclosedFatalEntry"));
}

PyObject* CreateFaultLogFn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[10];
    if (!zeqkit::BindArgs("_CreateFaultLog",
                          {"taskName_", "taskID_", "logTypeGrpID_", "logType_", "shortMsg_", "longMsg_", "errCode_",
                           "sysOpXcp_", "xcpTraceback_", "xrn_"},
                          4, args, nargsf, kwnames, a))
        return nullptr;
    auto arg = [&a](int i) { return py::reinterpret_borrow<py::object>(a[i] ? a[i] : Py_None); };
    return zeqkit::Guard([&] {
        return CreateFaultLog(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7), arg(8), arg(9));
    });
}

// ----------------------------------------------------- _RPProcessFaultLog

// The hand-back of one report: the proxy info cleaned up, the pending task
// reset, the subsequent exception taken out of the data object, the log API
// lock given back once. Each item runs at most once (its flag is set before
// it runs, so an item that raised is not tried again).
struct HandBack {
    py::object pd;     // the data object, read once per report
    py::object pinfo;  // the proxy info the report owns
    py::object subSeq; // the subsequent exception once taken out, until disposed of
    bool infoDone = false, pendingDone = false, takeDone = false, unlockDone = false;

    void CleanUpInfo() {
        infoDone = true;
        if (!pinfo.is_none()) pinfo.attr(ZEQ_NAME("CleanUp"))();
    }
    void ResetPending() {
        pendingDone = true;
        pd.attr(ZEQ_NAME("SetPendingTaskID"))(py::none());
    }
    void TakeSubSeq() {
        takeDone = true;
        py::object s = pd.attr(ZEQ_NAME("subSeqXcp"));
        if (s.is_none()) return;
        subSeq = std::move(s);
        pd.attr(ZEQ_NAME("subSeqXcp")) = py::none();
    }
    void Unlock() {
        unlockDone = true;
        pd.attr(ZEQ_NAME("UnlockApi"))();
    }
    void DisposeSubSeq() {
        py::object s = std::exchange(subSeq, py::none());
        if (!s.is_none()) s.attr(ZEQ_NAME("CleanUp"))();
    }
    // Without a current-task impact: the subsequent exception is cleaned up
    // while the lock is still held.
    void BeforeNotifying() {
        CleanUpInfo();
        ResetPending();
        TakeSubSeq();
        DisposeSubSeq();
        Unlock();
    }
    // After the notifications: the subsequent exception is kept for the outcome.
    void AfterNotifying() {
        CleanUpInfo();
        TakeSubSeq();
        ResetPending();
        Unlock();
    }
    // An exception is leaving the report: whatever has not run yet runs now,
    // each item on its own, so that a failing one does not keep the lock
    // from being given back; their own failures give way to the exception
    // that is leaving.
    void Complete() {
        auto quietly = [](auto&& item) {
            try {
                item();
            } catch (py::error_already_set&) {
            } catch (std::exception&) {
            }
        };
        if (!infoDone) quietly([this] { CleanUpInfo(); });
        if (!pendingDone) quietly([this] { ResetPending(); });
        if (!takeDone) quietly([this] { TakeSubSeq(); });
        quietly([this] { DisposeSubSeq(); });
        if (!unlockDone) quietly([this] { Unlock(); });
    }
};

// A right or flag of an emblem; a missing emblem answers false, as an invalid
// emblem does.
bool EmblemFlag(const py::object& emblem, py::handle name) {
    return !emblem.is_none() && Truth(emblem.attr(name));
}

py::object AttrOrNone(const py::object& o, py::handle name) {
    return o.is_none() ? o : py::object(o.attr(name));
}

// The entry printed by the log manager's record. A record cleaned up
// meanwhile (the framework's shut-down, on another thread) prints nothing:
// the entry's line then goes to the direct path, so that it is not lost.
void PrintEntry(const py::object& pd, const py::object& errLog_) {
    const zeqkit::capi::LogAdminDataApi* api = refs->dataApi.Get();
    if (!api || !PyObject_TypeCheck(pd.ptr(), api->dataType)) {
        pd.attr(ZEQ_NAME("LMPrint"))(errLog_);
        return;
    }
    const int printed = api->LMPrint(pd.ptr(), errLog_.ptr(), nullptr);
    if (printed < 0) throw py::error_already_set();
    if (printed == 0) return;
    py::object line = errLog_.attr(ZEQ_NAME("_logItem"));
    PyObject* argv[1] = {line.ptr()};
    PyObject* done = refs->vlog->op[zeqkit::capi::kVPutLR](refs->module, argv, 1, nullptr);
    if (!done) throw py::error_already_set();
    Py_DECREF(done);
}

// An exception caught from a notification belongs to the report: it is
// cleaned up, unless it is a user-task exception (which its task error
// object keeps). A framework exception without a clean-up is only dropped.
void DisposeCaptured(py::object& captured) {
    py::object c = std::exchange(captured, py::none());
    if (c.is_none() || Truth(refs->isXTXcp(c))) return;
    py::object cleanUp = zeqkit::LookUp(c, ZEQ_NAME("CleanUp"));
    if (!cleanUp.is_none()) cleanUp();
}

// Builds the exception the reporting thread must raise for a fatal entry
// (L its logged exception, I the current-task impact, X whether it came
// through a task-level log function). Takes over the subsequent exception.
py::object BuildXcp(py::object L, const py::object& I, bool X, HandBack& hb) {
    if (!IsInstance(L, refs->loggedXcp) || !IsInstance(I, refs->impactCls) || !I.is(refs->byFatal)) {
        hb.DisposeSubSeq();
        refs->report.Fatal("VFE_00459");
        return py::none();
    }
    if (!hb.subSeq.is_none()) {
        L = refs->nestedXcp(L, hb.subSeq);
        hb.subSeq = py::none();  // handed on to the nested logged exception
    }
    bool userKind = X;
    if (!userKind) {
        py::object fe = L.attr(ZEQ_NAME("_enclosedFatalEntry"));
        py::object phase = fe.is_none() ? fe : zeqkit::LookUp(fe, ZEQ_NAME("taskXPhase"));
        userKind = !phase.is_none() && Truth(phase.attr(ZEQ_NAME("_isXTaskExecution")));
    }
    py::object res;
    if (userKind) {
        py::object uid = L.attr(ZEQ_NAME("uniqueID")), xm = L.attr(ZEQ_NAME("message")),
                   ec = L.attr(ZEQ_NAME("errorCode")), tb = L.attr(ZEQ_NAME("traceback")),
                   cst = L.attr(ZEQ_NAME("callstack"));
        py::object impl = VCall<7>(refs->xtImpl, {uid.ptr(), xm.ptr(), ec.ptr(), tb.ptr(), cst.ptr(), Py_True, Py_None}, 0,
                                   refs->kwXtImpl);
        res = refs->hmctx(impl);
    } else {
        res = VCall<1>(refs->dieCls, {L.ptr()}, 0, refs->kwEncl);
    }
    const bool expected = IsInstance(res, refs->iTaskXcp) || IsInstance(res, refs->loggedXcp) ||
                          IsInstance(res, refs->dieCls) ||
                          IsInstance(zeqkit::LookUp(res, ZEQ_NAME("_enclosedLogXcp")), refs->loggedXcp);
    if (!expected) {
        refs->report.Fatal("VFE_00461");
        return py::none();
    }
    return res;
}

py::object ProcessFaultLog(const py::object& errLog_, const py::object& curPxyInfo_, bool bXtLog_,
                           bool bUnhandledZeqBaseXcp_, const py::object& logportOpOption_, HandBack& hb,
                           py::object& captured) {
    py::object ti = AttrOrNone(curPxyInfo_, ZEQ_NAME("curTaskInfo"));
    py::object emblem = AttrOrNone(ti, ZEQ_NAME("taskEmblem"));
    const bool fatal = Truth(errLog_.attr(ZEQ_NAME("isFatalError")));

    // Step 1: a fatal error of an auto-enclosed thread is not processed.
    if (fatal && EmblemFlag(emblem, ZEQ_NAME("isAutoEnclosed"))) {
        refs->report.Fatal("VFE_00979");
        hb.BeforeNotifying();
        return py::none();
    }

    // Step 2: the impact pair (current task, framework main task).
    py::object curImpact = py::none(), mainImpact = py::none();
    py::object M = py::none();
    if (g_dieXcpTgt.load(std::memory_order_acquire) != kTgtCoreMain) {
        refs->report.Fatal("VFE_00454");
    } else {
        M = AttrOrNone(curPxyInfo_, ZEQ_NAME("coreMainInfo"));
        py::object mEmblem = AttrOrNone(M, ZEQ_NAME("taskEmblem"));
        if (fatal) {
            if (M.is_none()) {
                if (EmblemFlag(emblem, ZEQ_NAME("hasDieXcpTargetTaskRight")))
                    curImpact = refs->byFatal;
                else
                    refs->report.Fatal("VFE_00455");
            } else {
                curImpact = refs->byFatal;
                if (EmblemFlag(mEmblem, ZEQ_NAME("hasDieExceptionDelegateTargetTaskRight")))
                    mainImpact = refs->byFatal;
                else
                    refs->report.Fatal("VFE_00456");
            }
        } else {
            curImpact = refs->byUser;
            if (!M.is_none() && EmblemFlag(mEmblem, ZEQ_NAME("hasErrorObserverTaskRight"))) mainImpact = refs->byUser;
        }
        if (curImpact.is_none()) {
            refs->report.Fatal("VFE_00457");
        } else if (!M.is_none() && mainImpact.is_none()) {
            curImpact = py::none();
            refs->report.Fatal("VFE_00458");
        }
    }

    // Step 3: no current-task impact, nothing to notify.
    if (curImpact.is_none()) {
        hb.BeforeNotifying();
        return py::none();
    }

    // Step 4: the impact, and the notification of the tasks concerned. A
    // missing error object refuses its notification.
    bool notified = false;
    try {
        bool notifyCurrent = true;
        if (!mainImpact.is_none()) {
            py::object setImpact = errLog_.attr(ZEQ_NAME("_SetErrorImpact"));
            py::object mtx = M.attr(ZEQ_NAME("_errorImpactSyncMutex"));
            VCall<2>(setImpact, {mainImpact.ptr(), mtx.ptr()}, 1, refs->kwImpactMtx);
            py::object te = M.attr(ZEQ_NAME("taskError"));
            const bool r = !te.is_none() && Truth(te.attr(ZEQ_NAME("_OnErrorNotification"))(errLog_));
            if (!r || Truth(errLog_.attr(ZEQ_NAME("hasNoErrorImpact")))) {
                notified = r;
                notifyCurrent = false;
            }
        } else {
            errLog_.attr(ZEQ_NAME("_SetErrorImpact"))(curImpact);
        }
        if (notifyCurrent) {
            py::object te = AttrOrNone(ti, ZEQ_NAME("taskError"));
            notified = !te.is_none() && Truth(te.attr(ZEQ_NAME("_OnErrorNotification"))(errLog_));
        }
    } catch (py::error_already_set& e) {
        notified = false;
        py::object x = e.value();
        if (IsInstance(x, refs->iTaskXcp) || IsInstance(x, refs->zeqRoot)) {
            captured = x;
        } else {
            py::object tb;
            {
                zeqkit::HandledExceptionScope handled(x.ptr());
                tb = refs->formattedTb();
            }
            py::object tid = AttrOrNone(ti, ZEQ_NAME("dtaskUID"));
            captured = VCall<3>(refs->zeqBase, {x.ptr(), tb.ptr(), tid.ptr()}, 1, refs->kwZeqBase);
        }
    }

    // Step 5: the hand-back.
    hb.AfterNotifying();

    // Step 6: the outcome.
    if (!notified) {
        hb.DisposeSubSeq();
        DisposeCaptured(captured);
        if (Truth(errLog_.attr(ZEQ_NAME("hasErrorImpact"))))
            errLog_.attr(ZEQ_NAME("_UpdateErrorImpact"))(refs->niByProcessingFailure);
        return py::none();
    }
    if (Truth(errLog_.attr(ZEQ_NAME("hasNoErrorImpact")))) {
        hb.DisposeSubSeq();
        return py::none();
    }
    // A fatal error is printed when it happens, not only in the lifecycle's
    // final report: the exception raised for it may be caught, or end its
    // thread without a word.
    const bool userImpact = curImpact.is(refs->byUser) || curImpact.is(refs->byAbort);
    // The report names a user's task by the alias its user gave it.
    py::object alias = zeqkit::UserTaskAlias(
        zeqkit::LookUp(zeqkit::LookUp(errLog_, ZEQ_NAME("_taskInstance")), ZEQ_NAME("_utConn")));
    if (!alias.is_none()) errLog_.attr(ZEQ_NAME("_Adapt"))(py::arg("taskName_") = alias);
    if (!userImpact) PrintEntry(hb.pd, errLog_);
    if (bUnhandledZeqBaseXcp_ || zeqkit::Eq(logportOpOption_, refs->optSetErrorOnly)) {
        hb.DisposeSubSeq();
        return py::none();
    }
    if (userImpact) {
        hb.DisposeSubSeq();
        PrintEntry(hb.pd, errLog_);
        return py::none();
    }
    // Step 7: the exception to raise.
    return BuildXcp(errLog_.attr(ZEQ_NAME("_loggedExceptionEnclosedBy")), curImpact, bXtLog_, hb);
}

// _RPProcessFaultLog(errLog_, curPxyInfo_, bXtLog_, bUnhandledZeqBaseXcp_=False,
// logportOpOption_=eDontCare), an instance method. From the call on the
// report owns the proxy info, and it hands the log manager's state back on
// every path: an exception raised on the way leaves after the rest of the
// hand-back has run, unchanged.
PyObject* RPProcessFaultLogFn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[6];
    if (!zeqkit::BindArgs("_RPProcessFaultLog",
                          {"self", "errLog_", "curPxyInfo_", "bXtLog_", "bUnhandledZeqBaseXcp_", "logportOpOption_"}, 4,
                          args, nargsf, kwnames, a))
        return nullptr;
    return zeqkit::Guard([&]() -> py::object {
        CheckRP(a[0]);
        HandBack hb;
        hb.pd = py::reinterpret_steal<py::object>(refs->pd.GetOrNone(a[0]));
        if (!hb.pd) throw py::error_already_set();
        hb.pinfo = py::reinterpret_borrow<py::object>(a[2]);
        hb.subSeq = py::none();
        py::object captured = py::none();
        try {
            const bool xt = Truth(a[3]);
            const bool unh = a[4] && Truth(a[4]);
            py::object opt = py::reinterpret_borrow<py::object>(a[5] ? a[5] : refs->optDontCare.ptr());
            return ProcessFaultLog(py::reinterpret_borrow<py::object>(a[1]), hb.pinfo, xt, unh, opt, hb,
                                   captured);
        } catch (...) {
            hb.Complete();
            try {
                DisposeCaptured(captured);
            } catch (py::error_already_set&) {
            }
            throw;
        }
    });
}

PyMethodDef kCreateFaultLog = {
    "_CreateFaultLog", ZEQ_FASTCALL(CreateFaultLogFn), METH_FASTCALL | METH_KEYWORDS,
    "_CreateFaultLog(taskName_, taskID_, logTypeGrpID_, logType_, shortMsg_=None, longMsg_=None, errCode_=None, "
    "sysOpXcp_=None, xcpTraceback_=None, xrn_=None): the error entry of a request, or the fatal entry of the "
    "logged exception made for it; None below error level."};
PyMethodDef kRPProcessFaultLog = {
    "_RPProcessFaultLog", ZEQ_FASTCALL(RPProcessFaultLogFn), METH_FASTCALL | METH_KEYWORDS,
    "_RPProcessFaultLog(errLog_, curPxyInfo_, bXtLog_, bUnhandledZeqBaseXcp_=False, logportOpOption_=eDontCare): "
    "completes the report of an entry; None, or the exception the reporting thread must raise."};

void DefineReportProcessor(py::module_& m) {
    {
        ClassBuilder e(m, "_EDieExceptionTarget",
                       py::make_tuple(zeqkit::StdAttr("_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum")));
        e.Attr("eCoreMain", py::int_(kTgtCoreMain));
        e.Attr("eRESERVED", py::int_(1));
        refs->dieTgtCls = e.Build({zeqkit::StdAttr("enum", "unique")});
        py::delattr(m, "_EDieExceptionTarget");
        refs->dieTgtCls.attr(ZEQ_NAME("__qualname__")) = "_CoreErrhRP._EDieExceptionTarget";
    }
    ClassBuilder b(m, "_CoreErrhRP", py::make_tuple(refs->proxyClient));
    b.Attr("_EDieExceptionTarget", refs->dieTgtCls);
    b.Slots({"__pd"});
    b.Method("__init__", &RPInit);
    b.Method("_CleanUp", &RPCleanUp);
    {
        PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), kCreateFaultLog);
        if (!sm) throw py::error_already_set();
        b.Attr("_CreateFaultLog", py::reinterpret_steal<py::object>(sm));
    }
    b.Method("_RPSetUp", &RPSetUp, py::arg("self"), py::arg("data_"));
    {
        PyObject* fn = zeqkit::NewSharedFunction(m.ptr(), kRPProcessFaultLog);
        if (!fn) throw py::error_already_set();
        b.Attr("_RPProcessFaultLog", zeqkit::AsMethod(py::reinterpret_steal<py::object>(fn)));
    }
    const std::string pdName = b.Mangle("__pd");
    refs->rpCls = b.Build();
    refs->pd.Bind(refs->rpCls.ptr(), pdName);
}

py::object Names(std::initializer_list<const char*> names) {
    py::tuple t(names.size());
    std::size_t i = 0;
    for (const char* n : names) t[i++] = py::reinterpret_borrow<py::object>(zeqkit::Intern(n));
    return t;
}

}  // namespace

ZEQKIT_MODULE(coreerrhrp, m) {
    m.doc() = "The error-log report processor and the die exception.";
    Refs& r = refs.Create();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    m.attr(ZEQ_NAME("vlogport")) = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    if (!(r.vlog = zeqkit::capi::ImportVLogPortApi())) throw py::error_already_set();
    r.module = m.ptr();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    {
        py::object lc = zeqkit::Import("_rfw.fwssys.fwcore.logging.logconsts");
        py::object lt = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogType");
        r.ltFTL = lt.attr("FTL");
        r.ltErr = lt.attr("ERR").attr("value").cast<long>();
        r.ltFtl = r.ltFTL.attr("value").cast<long>();
        r.ltFtlSox = lt.attr("FTL_SOX").attr("value").cast<long>();
        r.impactCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
        r.byUser = r.impactCls.attr("eByUserError");
        r.byAbort = r.impactCls.attr("eByAbortCmd");
        r.byFatal = r.impactCls.attr("eByFatalError");
        r.niByProcessingFailure = r.impactCls.attr("eNIByProcessingFailure");
        py::object opts = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogPortOperationOption");
        r.optDontCare = opts.attr("eDontCare");
        r.optSetErrorOnly = opts.attr("eSetErrorOnly");
        r.formattedTb =
            zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogUtil").attr("_GetFormattedTraceback");
        // The exceptions of the fatal log types.
        py::object lxm = zeqkit::Import("_rfw.fwssys.fwerrh.logs.loggedexception");
        for (std::size_t i = 0; i < kLogXcpClassMap.size(); ++i)
            r.classMap[i] = {lt.attr(kLogXcpClassMap[i].first), zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.loggedexception",
                                                                                kLogXcpClassMap[i].second)};
        r.loggedXcp = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.loggedexception", "_LoggedException");
        r.nestedXcp = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.loggedexception", "_LoggedExceptionNestedError");
        (void)lc;
        (void)lxm;
    }
    r.faultLog = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FaultLog");
    {
        const char* zx = "_rfw.fwssys.fwerrh.logs.zeqexception";
        r.zeqRoot = zeqkit::ImportFrom(m, zx, "_ZeqXcpRootBase");
        r.zeqXcp = zeqkit::ImportFrom(m, zx, "_ZeqException");
        r.zeqBase = zeqkit::ImportFrom(m, zx, "_ZeqBaseException");
        r.kindDie = zeqkit::ImportFrom(m, zx, "_EZeqXcpType").attr("eDieException");
        r.zeqInit = r.zeqXcp.attr("__init__");
        r.zeqCleanUp = r.zeqXcp.attr("_CleanUp");
        r.raiseSystemExit = r.zeqXcp.attr("_RaiseSystemExit");
        r.xtImpl = zeqkit::ImportFrom(m, zx, "_XTaskXcpImpl");
        r.isXTXcp = zeqkit::ImportFrom(m, zx, "_IsXTXcp");
    }
    r.iTaskXcp = zeqkit::ImportFrom(m, "zeqkitrte.api.apiports", "ITaskException");
    r.hmctx = zeqkit::ImportFrom(m, "_rfwg.apigate", "_HMCTX");
    zeqkit::Import("_rfw.fwssys.fwcore.lc.lifeproxydefines");
    r.proxyClient = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    r.clientInit = r.proxyClient.attr("__init__");
    r.clientCleanUp = r.proxyClient.attr("_CleanUp");

    r.kwFaultLog = Names({"errCode_", "taskName_", "taskID_", "shortMsg_", "longMsg_", "xrn_"});
    r.kwLogXcp = Names({"errCode_", "taskName_", "taskID_", "shortMsg_", "longMsg_", "xrn_", "bFwApiLog_"});
    r.kwLogXcpSox = Names({"sysOpXcp_", "xcpTraceback_", "errCode_", "taskName_", "taskID_", "shortMsg_", "longMsg_",
                           "xrn_", "bFwApiLog_"});
    r.kwZeqBase = Names({"tb_", "taskID_"});
    r.kwXtImpl = Names({"uid_", "xm_", "ec_", "tb_", "cst_", "bDieXcp_", "clone_"});
    r.kwImpactMtx = Names({"mtxErrImpact_"});
    r.kwEncl = Names({"enclLogXcp_"});
    r.kwEnclXcp = Names({"enclXcp_"});

    DefineDieException(m);
    DefineReportProcessor(m);
}
