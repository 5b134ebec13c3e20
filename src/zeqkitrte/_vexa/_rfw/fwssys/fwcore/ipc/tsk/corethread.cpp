// Framework thread: the framework task that runs one XTask directly, or a
// plain callable target, on a Python thread of its own, on an enclosed host
// thread or on an auto-enclosed foreign thread.
//
//   _CoreThread                        the framework thread
//   _CoreThread._UTRefs                the driven XTask's user-task agent
//   _CoreThread._XTaskExecutorTable    the XTask's API executors by tag
//   _XTaskApiExecutor                  the executor of one XTask API function
//                                      (construction, validation, text form
//                                      and clean-up here; its execution and
//                                      the XTask execution of the thread are
//                                      in corethread_xtask.cpp with
//                                      corethread_xrun.cpp and
//                                      corethread_xcease.cpp)
//
// Locks of a thread: the API mutex __ma (start decision, stop and cancel
// request, join pre-check), the task-state mutex _tstMtx (shared with the
// _TaskStatus) and the data mutex __md (shared with the task error, the
// error handler and the cease barrier). Order: __ma before _tstMtx or __md;
// start, stop and join never hold __md and _tstMtx together. Every hold is a
// scope guard whose take is branched on (a mutex the task's clean-up took
// away refuses it: the operation answers as for a cleaned-up task); no lock
// of the task is held while the target or the XTask
// runs, while a synchronous start runs, while a join waits or while anything
// sleeps.
//
// The host thread of a thread of its own is an interpreter thread object
// (threading.Thread) whose target is the body bound to the task; a task's
// identity is that thread object.
//
// Refusals report by code through the direct logging and answer False or
// None; nothing raises on purpose.
#include "taskops.hpp"

#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/corethread.hpp>
#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/svcdisp.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/taskstatus.hpp>
#include <zeqkit/capi/xmsgheadimpl.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>

#include <zeqkit/cfunction.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/dictwatch.hpp>

#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/memberset.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <string>

#include "corethread_xtask.hpp"  // the abstract task's slots a send reads

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;
using zeqkit::AttrTruth;

namespace {

struct Refs {
    py::object svcsshare;
    py::object absCoreTask, pcFaultHandler, lifeProxyClient, absSlotsObject, strEmpty, override_;
    py::object threadProfile;
    py::object taskTools, taskType, xphase, scrID, apiFuncTag, apiGuide, feasibility;
    py::object taskStatus, taskEmblem, taskXSheet;
    py::object lcCompID, lcOpMode, ceaseState, execCmd, fhCBID, errImpact;
    py::object mutexCls;
    // Each task state with the state predicates it holds (bit i: tpred i),
    // so a send decides all of them from one search of its state.
    static constexpr int kMaxStates = 32;
    PyTypeObject* stateType = nullptr;
    int numStates = 0;
    PyObject* states[kMaxStates] = {};  // kept for the life of the interpreter
    unsigned statePreds[kMaxStates] = {};
    static_assert(zeqkit::capi::tpred::kCount <= 31, "a send reads the predicates' bits as a non-negative int");
    // The predicates of the one state that is running (-1 unless exactly
    // one is), and the abstract task's dtaskStatusID as its subclasses find
    // it: a sender found running stands for a read of that state.
    int runningPreds = -1;
    zeqkit::KeptOnClasses absStatus;
    const zeqkit::capi::TaskStatusApi* statusApi = nullptr;
    // The framework-service base, resolved by the first send (its module
    // comes later and imports this one's neighbours); guarded by lazyLock.
    py::object absFwService, fwsID;
    // Rank 1 (a creation lock): its holder imports the service module once
    // and reads two of its names; it takes no other lock of this module and
    // sends nothing (the send goes on after it is given back).
    zeqkit::RankedPyMutex lazyLock{zeqkit::LockRank::kCreation, "service module import lock"};
    ClassHandle cls, utRefs, xtorTable, xtor;
    // The share's table and the two functions a send asks, kept from load.
    const zeqkit::capi::SvcSShareApi* shareApi = nullptr;
    zeqkit::KeptFunction warnMsg, senderQueue;
    // The class's __FwDispRbl as built (None): while the class keeps it, a
    // send has no dispatcher placed there to read.
    zeqkit::KeptMembers dispPlaced;
    // The message tables a send's checks read, taken once the message
    // modules are loaded (they come later in the package; a message exists
    // only then).
    zeqkit::LoadedApi<zeqkit::capi::CoreMessageApi> msgApi{zeqkit::capi::kCoreMessageApiKey};
    zeqkit::LoadedApi<zeqkit::capi::XMsgObjImplApi> xmsgApi{zeqkit::capi::kXMsgObjImplApiKey};
    zeqkit::LoadedApi<zeqkit::capi::XMsgHeadImplApi> xhdrApi{zeqkit::capi::kXMsgHeadImplApiKey};
    zeqkit::LoadedApi<zeqkit::capi::CoreMessageHdrApi> hdrApi{zeqkit::capi::kCoreMessageHdrApiKey};
    zeqkit::capi::SvcDispApiFinder dispApis;  // the dispatcher's own table, by its class
    zeqkit::LoadedApi<zeqkit::capi::MsgConstsApi> consts{zeqkit::capi::kMsgConstsApiKey};
    // The header of a message of another class (the messaging API's): through
    // the C getter its class holds, by name once it holds anything else.
    zeqkit::KeptGetter msgHeaderRead;
};
zeqkit::ModuleState<Refs> refs;
}  // namespace
namespace {

// Slots of _CoreThread, mangled.
constexpr const char* kMd = "_CoreThread__md";
constexpr const char* kMa = "_CoreThread__ma";
constexpr const char* kTp = "_CoreThread__tp";
constexpr const char* kS = "_CoreThread__s";
constexpr const char* kXc = "_CoreThread__xc";
constexpr const char* kAg = "_CoreThread__ag";
constexpr const char* kBA = "_CoreThread__bA";
constexpr const char* kUtr = "_CoreThread__utr";
constexpr const char* kXtors = "_CoreThread__xtors";
constexpr const char* kDisp = "_CoreThread__FwDispRbl";

taskops::TaskOps* ops = nullptr;

using namespace taskops;

// ================================================================ thread body

void RunThreadBody(py::handle self) {
    ops->RunBody(self, [](py::handle self, taskops::StartGiver& giver) {
        ops->RequestState(self, "eRunning");
        const bool drivingX = Is(self.attr("taskEmblem"), "isDrivingXTask");
        if (drivingX) self.attr("CreateLcTLB")();
        giver.Give();
        ops->taskTools.attr("_HMVPR")();
        if (drivingX) {
            self.attr("_SetTaskXPhase")(ops->xphase.attr("eFwHandling"));
            self.attr("_CoreThread__ExecuteXTask")();
            return;
        }
        py::object prf = Slot(self, kTp);
        py::object args = prf.attr("args");
        py::object kwargs = prf.attr("kwargs");
        py::object target = prf.attr("threadTarget");
        self.attr("_SetTaskXPhase")(ops->xphase.attr("eRunningNonDrivingXTaskASyncThread"));
        try {
            py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
            py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
            target(*a, **k);
        } catch (py::error_already_set& e) {
            // A target ended by SystemExit counts as returned, as for the
            // interpreter's own threads.
            if (!e.matches(PyExc_SystemExit)) throw;
        }
        ops->SetFinalState(self);
    });
}

// ================================================================ synchronous start

void SyncStart(py::handle self) {
    ops->RequestState(self, "eRunning");
    if (Is(self.attr("taskEmblem"), "isDrivingXTask")) {
        self.attr("CreateLcTLB")();
        self.attr("_SetTaskXPhase")(refs->xphase.attr("eFwHandling"));
        self.attr("_CoreThread__ExecuteXTask")();
    } else {
        self.attr("_SetTaskXPhase")(refs->xphase.attr("eRunningNonDrivingXTaskSyncThread"));
    }
}

// ================================================================ self-check and callbacks

py::object GetLcCompID(py::handle self) {
    if (ops->Invalid(self)) return refs->lcCompID.attr("eMiscComp");
    py::object emblem = self.attr("taskEmblem");
    if (Is(emblem, "isXTaskThread"))
        return refs->lcCompID.attr(Is(emblem, "isMainXTaskThread") ? "eMainXTask" : "eXTask");
    return refs->lcCompID.attr(Is(self, "isAutoEnclosed") ? "eUThrd" : "eFwThrd");
}

bool IsInCeaseMode(py::handle self);

py::object PcSelfCheck(py::handle self) {
    if (ops->Invalid(self)) return refs->scrID.attr("eScrStop");
    py::object r = self.attr("_selfCheckResult");
    if (Is(r, "_isScrNOK")) return r;
    if (!Is(self, "isStarted")) return r;
    if (IsInCeaseMode(self)) return refs->scrID.attr("eScrStop");
    if (Is(self, "isRunning") && Truth(refs->svcsshare.attr("_HMDivCF")().attr("_HMLZAG")())) {
        int waited = 0;
        while (true) {
            try {
                refs->taskTools.attr("SleepMS")(10);
            } catch (py::error_already_set&) {
                break;  // dropped: the wait ends
            }
            waited += 10;
            if (!Is(self, "isRunning") || waited > 100) break;
        }
    }
    if (Is(self, "isRunning")) return refs->scrID.attr("eScrOK");
    if (Is(self, "isAborting") || Is(self, "isFailed")) return refs->scrID.attr("eScrAbort");
    if (Is(self.attr("_GetTaskApiContext")(), "isTeardown")) return refs->scrID.attr("eScrOK");
    return refs->scrID.attr("eScrStop");
}

py::object GetProcessingFeasibility(py::handle self, py::object errLog_);

// The lifecycle-failure report of the error-handler callback.
void ReportLcFailure(py::handle self, py::object curFE_) {
    py::object card = self.attr("xCard");
    if (card.is_none() || !Is(card, "isLcFailureReportPermissionEnabled")) {
        ops->Report(false, "VUE_00024");
        return;
    }
    py::object lock = curFE_.is_none() ? py::object(py::none()) : curFE_.attr("_LockInstance")();
    OnExit giveBack([&]() {
        if (!lock.is_none()) lock.attr("Give")();
    });
    if (curFE_.is_none() || !Is(curFE_, "isPendingResolution")) return;
    py::object frc = curFE_.attr("Clone")();
    if (frc.is_none()) {
        ops->Report(true, "VFE_00219");
        return;
    }
    self.attr("_PcNotifyLcFailure")(self.attr("_GetLcCompID")(), frc, py::arg("atask_") = self);
    curFE_.attr("_UpdateErrorImpact")(refs->errImpact.attr("eNIByFrcLinkage"));
}

py::object ProcErrorHandlerCallback(py::handle self, py::object cbID_, py::object curFE_, py::object) {
    py::object cb = refs->fhCBID;
    if (cbID_.is(cb.attr("eProcessCoreMainLcFailure")) || cbID_.is(cb.attr("eProcessObservedForeignFatalErrors")))
        return Is(self, "isAborting") ? refs->execCmd.attr("Abort")() : refs->execCmd.attr("Continue")();
    py::object pf = GetProcessingFeasibility(self, curFE_);
    if (Is(pf, "isFeasible")) {
        ReportLcFailure(self, curFE_);
        return refs->execCmd.attr("Abort")();
    }
    if (Is(pf, "isUnfeasible"))
        return Is(self, "isAborting") ? refs->execCmd.attr("Abort")() : refs->execCmd.attr("Continue")();
    return refs->execCmd.attr("Abort")();
}

py::object OnTENotification(py::handle self, py::object errLog_) {
    if (ops->Invalid(self) || IsInCeaseMode(self) || Is(self, "isAborting")) return py::bool_(false);
    return self.attr("_AddError")(errLog_);
}

// ================================================================ cease handling

bool IsCeaseCapable(py::handle self) {
    py::object tlb = self.attr("lcDynamicTLB");
    return !tlb.is_none() && !Is(tlb, "_isDummyTLB");
}
PyObject* CeaseStateOf(PyObject* self);  // self.ceaseTLBState, with the native getters below
PyObject* StatusIDOf(PyObject* self);    // self.dtaskStatusID, likewise
py::object LcCeaseState(py::handle self) {
    if (ops->Invalid(self)) return refs->ceaseState.attr("eNone");
    return zeqkit::Own(CeaseStateOf(self.ptr()));
}
int CeaseStateNone(PyObject* st);  // with the native getters below
bool InvalidOrCeasing(py::handle self);  // a sender's check, with the native getters below
int CeaseModeOf(PyObject* self);         // likewise
bool IsInCeaseMode(py::handle self) {
    const int r = CeaseModeOf(self.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object CreateCeaseTLB(py::handle self, py::object bEnding_) {
    if (ops->Invalid(self) || !IsCeaseCapable(self)) return py::none();
    return self.attr("CreateLcCeaseTLB")(Slot(self, kMd), bEnding_);
}

void UpdateCeaseTLB(py::handle self, py::object bEnding_) {
    py::object tlb = self.attr("_lcCeaseTLB");
    if (!tlb.is_none()) tlb.attr("UpdateCeaseState")(bEnding_);
}

// The lifecycle-proxy client's table for the task's own failure, bound by
// the first query.
std::atomic<const zeqkit::capi::LifeProxyClientApi*> ownFailureApi{nullptr};

py::object HMPKME(py::handle self, py::object nm_) {
    py::object m = refs->lcOpMode;
    const bool cease = nm_.is(m.attr("eLcCeaseMode"));
    const bool pre = nm_.is(m.attr("eLcPreShutdown"));
    const bool shut = nm_.is(m.attr("eLcShutdown"));
    if (!cease && !pre && !shut) return refs->execCmd.attr("Continue")();
    if (ops->Invalid(self)) return refs->execCmd.attr("Abort")();
    py::object cmd = Is(self, "isAborting") ? refs->execCmd.attr("Abort")() : refs->execCmd.attr("Stop")();
    if (pre && !Is(cmd, "isAbort")) {
        bool own = false;
        py::object pf = GetProcessingFeasibility(self, py::none());
        if (Is(pf, "isOwnLcCompFailureSet")) {
            own = true;
        } else if (!Is(pf, "isFeasible") && !Is(pf, "isInCeaseMode")) {
            cmd = refs->execCmd.attr("Abort")();
        }
        if (!Is(cmd, "isAbort")) {
            if (!own) {
                const zeqkit::capi::LifeProxyClientApi* api = zeqkit::capi::LateLifeProxyClientApi(ownFailureApi);
                const int has = api ? api->HasOwnFailure(self.ptr(), nullptr, nullptr) : -1;
                if (has < 0) throw py::error_already_set();
                own = has == 1;
            }
            if (own) cmd = refs->execCmd.attr("Abort")();
        }
    }
    if (IsCeaseCapable(self)) {
        py::bool_ ending(shut || Is(cmd, "isAbort"));
        if (!IsInCeaseMode(self)) CreateCeaseTLB(self, ending);
        else UpdateCeaseTLB(self, ending);
    }
    return cmd;
}

// ---------------------------------------------------------------- mode watch
// The lifecycle-proxy client's mode watch asks _PcIsMonitoringLcModeChange
// and _HMPKME once per cycle of a driven task: plain C methods over members
// and names resolved at load, the cheap case (a mode that asks nothing of
// the task) decided before anything else.

}  // namespace
namespace ctxt {
PyObject* DrivenStatusID(PyObject* self, bool& answered);
PyObject* DrivenKeptStatusID(PyObject* self);
}
namespace {

struct ModeWatchRefs {
    PyObject *cease, *pre, *shut;  // the modes _HMPKME acts on
    PyObject* cont;                // _EExecutionCmdID.eContinueOrOK
    zeqkit::MemberSet monitored;   // the task states that are running or stopping
    PyObject *sStatus, *sRunning, *sStopping;
    // The client's table, and what _CoreThread finds at load under the
    // client's _HMPKMU and its own two methods and state property (kWatch*).
    const zeqkit::capi::LifeProxyClientApi* clientApi = nullptr;
    zeqkit::KeptOnClasses watchKept;
};
// watchKept's members, in this order.
constexpr const char* kWatchNames[] = {"_HMPKMU", "_PcIsMonitoringLcModeChange", "_HMPKME", "dtaskStatusID"};
constexpr int kWatchCount = 4;
zeqkit::ModuleState<ModeWatchRefs> modeRefs;

void LoadModeWatch() {
    modeRefs.Create();
    ModeWatchRefs& r = *modeRefs;
    r.cease = zeqkit::Keep(refs->lcOpMode.attr("eLcCeaseMode"));
    r.pre = zeqkit::Keep(refs->lcOpMode.attr("eLcPreShutdown"));
    r.shut = zeqkit::Keep(refs->lcOpMode.attr("eLcShutdown"));
    r.cont = zeqkit::Keep(refs->execCmd.attr("Continue")());
    r.monitored.Load(refs->taskStatus.attr("_EState"), {"isRunning", "isStopping"});
    r.sStatus = zeqkit::Intern("dtaskStatusID");
    r.sRunning = zeqkit::Intern("isRunning");
    r.sStopping = zeqkit::Intern("isStopping");
}

PyObject* MHMPKME(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMPKME", {"nm_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const ModeWatchRefs& r = *modeRefs;
    if (a[0] != r.cease && a[0] != r.pre && a[0] != r.shut) return Py_NewRef(r.cont);
    return zeqkit::Guard([&] { return HMPKME(self, py::reinterpret_borrow<py::object>(a[0])); });
}

PyObject* MPcIsMonitoringLcModeChange(PyObject* self, PyObject*) {
    const ModeWatchRefs& r = *modeRefs;
    // Asked on the task's own thread by its driver (every cycle): the state
    // read as the own running thread reads it, without probing its liveness.
    bool answered = false;
    zeqkit::Ref st(ctxt::DrivenStatusID(self, answered));
    if (!answered) st = zeqkit::Ref(PyObject_GetAttr(self, r.sStatus));
    if (!st) return nullptr;
    if (st.get() == Py_None) Py_RETURN_FALSE;
    const int held = r.monitored.Holds(st.get());
    if (held >= 0) return zeqkit::Bool(held == 1);
    int t = AttrTruth(st.get(), r.sRunning);
    if (t == 0) t = AttrTruth(st.get(), r.sStopping);
    if (t < 0) return nullptr;
    return PyBool_FromLong(t);
}

// Binds the driver's own mode watch once _CoreThread holds its methods:
// only while it finds the client's own _HMPKMU (the client's table reads the
// mode natively).
void BindOwnModeWatch(py::handle cls) {
    ModeWatchRefs& r = *modeRefs;
    const zeqkit::capi::LifeProxyClientApi* api = zeqkit::capi::ImportLifeProxyClientApi();
    if (!api) throw py::error_already_set();
    auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    r.watchKept.Bind(t, kWatchNames, kWatchCount);
    if (_PyType_Lookup(t, api->names[zeqkit::capi::lpcmember::kModeWatch]) ==
        api->members[zeqkit::capi::lpcmember::kModeWatch])
        r.clientApi = api;
}

PyMethodDef kModeWatchDefs[] = {
    {"_HMPKME", ZEQ_FASTCALL(MHMPKME), METH_FASTCALL | METH_KEYWORDS,
     "_HMPKME(nm_)\n--\n\nThe execution command for the operation mode nm_."},
    {"_PcIsMonitoringLcModeChange", MPcIsMonitoringLcModeChange, METH_NOARGS,
     "_PcIsMonitoringLcModeChange()\n--\n\nWhether mode changes are watched: while running or stopping."},
};

void PropagateLifeProxy(py::handle self, py::object lifeProxy_) {
    if (self.attr("dHThrd").is_none()) return;
    Hold md;
    if (!md.Take(*ops, Slot(self, kMd))) return;
    py::object conn = self.attr("_utConn");
    if (Truth(self.attr("_PcIsLifeProxySet")()) && !conn.is_none())
        conn.attr("_PcSetLifeProxy")(lifeProxy_.is_none() ? py::reinterpret_borrow<py::object>(self) : lifeProxy_);
}

// ================================================================ processing feasibility

py::object GetProcessingFeasibility(py::handle self, py::object errLog_) {
    py::object f = refs->feasibility;
    py::object res;
    if (ops->Invalid(self)) res = f.attr("eUnfeasible");
    else if (Truth(self.attr("_PcIsLifeProxyModeShutdown")())) res = f.attr("eLifeProxyUnavailable");
    else if (!Truth(self.attr("_PcIsLcCoreOperable")())) res = f.attr("eLcCoreInoperable");
    else if (Is(self, "isAborting")) res = f.attr("eAborting");
    else if (IsInCeaseMode(self)) res = f.attr("eInCeaseMode");
    else res = f.attr("eFeasible");
    py::object view = py::none();
    OnExit releaseView([&]() {
        if (!view.is_none()) view.attr("CleanUp")();
    });
    if (Is(res, "isFeasible") && Truth(self.attr("_PcHasLcAnyFailureState")())) {
        view = self.attr("_PcGetLcCompFrcView")(self.attr("_GetLcCompID")(), py::arg("atask_") = self);
        if (!view.is_none()) res = f.attr("eOwnLcCompFailureSet");
    }
    if (Is(res, "isFeasible") && !errLog_.is_none() && Is(errLog_, "hasNoErrorImpact")) res = f.attr("eUnfeasible");
    // Only an entry that has an impact can have it lowered.
    if (!Is(res, "isFeasible") && !errLog_.is_none() && !errLog_.attr("errorImpact").is_none() &&
        Truth(errLog_.attr("IsMyTaskError")(self.attr("dtaskUID"))))
        errLog_.attr("_UpdateErrorImpact")(refs->errImpact.attr("eNIByOwnerCondition"));
    return res;
}

// ================================================================ message sending

// The dispatcher, found by the first send and kept natively (a class
// attribute written at run time would invalidate the interpreter's cache of
// the class's attributes for every task); null until then. A dispatcher
// placed in the class attribute __FwDispRbl (None as built) is used instead.
// The kept one is never given back, so a send borrows it: every sender of
// the process would otherwise write its reference count per message.
std::atomic<PyObject*> sendDisp{nullptr};

// The dispatcher of a send, borrowed (None when there is none yet); hold
// keeps a placed one (or the one just looked up) for the send.
PyObject* SendDispatcher(py::object& hold) {
    if (!refs->dispPlaced.Hold()) {
        hold = refs->cls.get().attr(ZEQ_NAME(kDisp));
        if (!hold.is_none()) return hold.ptr();
    }
    if (PyObject* d = sendDisp.load(std::memory_order_acquire)) return d;
    py::object svc, ids;
    {
        zeqkit::PyMutexGuard g(refs->lazyLock);
        if (!refs->absFwService) {
            py::object mod = py::module_::import("_rfw.fwssys.fwcore.ipc.fws.abstractsvc");
            refs->fwsID = mod.attr("_EFwsID");
            refs->absFwService = mod.attr("_AbsFwService");
        }
        svc = refs->absFwService;
        ids = refs->fwsID;
    }
    hold = svc.attr(ZEQ_NAME("_GetFwsInstance"))(ids.attr(ZEQ_NAME("eSvcDisp")));
    if (hold.is_none()) return hold.ptr();
    PyObject* expected = nullptr;
    PyObject* kept = Py_NewRef(hold.ptr());
    if (!sendDisp.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) {
        Py_DECREF(kept);
        return expected;
    }
    return kept;
}

// The share's two messaging switches of a send: natively while the share
// module holds its own functions, through the (replaced) function otherwise.
bool ShareMsgDisabled() {
    if (refs->shareApi && refs->warnMsg.Hold()) {
        if (!refs->shareApi->IsSubsysMsgDisabled()) return false;
        const int w = refs->shareApi->WarnOnDisabledSubsysMsg(0, nullptr);
        if (w < 0) throw py::error_already_set();
        return w == 1;
    }
    return Truth(refs->svcsshare.attr(ZEQ_NAME("_WarnOnDisabledSubsysMsg"))());
}
bool ShareSenderQueueMandatory() {
    if (refs->shareApi && refs->senderQueue.Hold()) return refs->shareApi->IsSenderExternalQueueSupportMandatory();
    return Truth(refs->svcsshare.attr(ZEQ_NAME("_IsSenderExternalQueueSupportMandatory"))());
}

// The message's checks of a send: natively for a message of the API or of
// the framework and for a framework header (their types exactly), the
// enumeration members by identity; through their properties for any other.
namespace mid = zeqkit::capi::msgid;
namespace hf = zeqkit::capi::hdrfield;
constexpr int kKindType = 0, kKindChannel = 1;  // _EMessageType, _EMessageChannel in the kinds table

// A table's answer: 1 true, 0 false, -1 with an error set (raised).
bool TableTruth(int r) {
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
py::object TableRef(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool MsgValid(const py::object& msg) {
    if (const auto* x = refs->xmsgApi.Get(); x && Py_TYPE(msg.ptr()) == x->messageType)
        return TableTruth(x->IsValid(msg.ptr()));
    if (const auto* c = refs->msgApi.Get(); c && Py_TYPE(msg.ptr()) == c->messageType)
        return TableTruth(c->IsValid(msg.ptr()));
    return Is(msg, "isValid");
}
// The API message class's own header getter, bound at the first read of an
// API message's header (its module, loaded after this one, is loaded by
// then) from what the class holds at that moment (a get-set descriptor of
// its own, else none) and then kept for the process: what a send reads of a
// message it owns with no read by name (KeptGetter::GetKept).
struct OwnMsgReads {
    zeqkit::KeptGetter header;
};
std::atomic<OwnMsgReads*> g_ownMsgReads{nullptr};
OwnMsgReads* OwnMsgReadsOf(const zeqkit::capi::XMsgObjImplApi* x) {
    if (OwnMsgReads* r = g_ownMsgReads.load(std::memory_order_acquire)) return r;
    auto* r = new OwnMsgReads();
    r->header.Bind(refs->msgHeaderRead.Name());
    r->header.BindOwn(x->messageType);
    OwnMsgReads* expected = nullptr;
    if (!g_ownMsgReads.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) {
        delete r;
        return expected;
    }
    return r;
}
py::object MsgHeader(const py::object& msg) {
    // An API message (the one a task sends) through its class's getter.
    const auto* x = refs->xmsgApi.Found();
    if (!x || Py_TYPE(msg.ptr()) != x->messageType) {
        if (const auto* c = refs->msgApi.Get(); c && Py_TYPE(msg.ptr()) == c->messageType)
            return TableRef(c->Header(msg.ptr()));
        return zeqkit::Own(refs->msgHeaderRead.Get(msg.ptr()));
    }
    return zeqkit::Own(OwnMsgReadsOf(x)->header.Get(msg.ptr()));
}
// Whether a member of kind is one of the members a and b: 1, 0, or -1 (not
// exactly a member of that kind, or no table of the members).
int MemberIs(const zeqkit::capi::MsgConstsApi* api, PyObject* x, int kind, int a, int b) {
    if (!api || Py_TYPE(x) != api->kinds[kind]) return -1;
    return x == api->members[a] || x == api->members[b];
}
// typeID.isTIntraProcess and (channelID.isChInterTask or channelID.isChIntraTask).
// x: the API header's table, when loaded.
bool HdrIntraProcessTask(const zeqkit::capi::XMsgHeadImplApi* x, const py::object& hdr) {
    py::object type, ch;
    if (x && Py_TYPE(hdr.ptr()) == x->headerType) {
        PyObject *c = nullptr, *t = nullptr;
        if (x->ChannelAndType(hdr.ptr(), &c, &t) < 0) throw py::error_already_set();
        ch = py::reinterpret_steal<py::object>(c);
        type = py::reinterpret_steal<py::object>(t);
    } else if (const auto* h = refs->hdrApi.Get(); h && Py_TYPE(hdr.ptr()) == h->headerType) {
        type = TableRef(h->Field(hdr.ptr(), hf::kType));
        ch = TableRef(h->Field(hdr.ptr(), hf::kChannel));
    } else {
        ch = hdr.attr(ZEQ_NAME("channelID"));
        type = hdr.attr(ZEQ_NAME("typeID"));
    }
    const auto* consts = refs->consts.Get();
    int intra = MemberIs(consts, type.ptr(), kKindType, mid::kTIntraProcess, mid::kTIntraProcess);
    if (intra < 0) intra = Is(type, "isTIntraProcess");
    if (!intra) return false;
    const int task = MemberIs(consts, ch.ptr(), kKindChannel, mid::kChInterTask, mid::kChIntraTask);
    if (task >= 0) return task == 1;
    return Is(ch, "isChInterTask") || Is(ch, "isChIntraTask");
}
bool HdrInternal(const zeqkit::capi::XMsgHeadImplApi* x, const py::object& hdr) {
    if (x && Py_TYPE(hdr.ptr()) == x->headerType)
        return TableTruth(x->IsInternalMsg(hdr.ptr()));
    if (const auto* h = refs->hdrApi.Get(); h && Py_TYPE(hdr.ptr()) == h->headerType)
        return TableTruth(h->IsInternalMsg(hdr.ptr()));
    return Is(hdr, "isInternalMsg");
}

// Whether a running state its caller has just read for self (ctsend::
// kOwnRunning) stands for the send's own read: exactly one state runs, and
// the reads of both sides are the classes' own (self's dtaskStatusID, the
// holders' state read and isRunning).
bool OwnRunningStands(PyObject* self) {
    const zeqkit::capi::TaskStatusApi* st = refs->statusApi;
    if (!(refs->runningPreds >= 0 && refs->absStatus.KeptAll(Py_TYPE(self)) && st && st->PeekKept(-1) == 1 &&
          st->PeekKept(zeqkit::capi::tpred::kRunning) == 1))
        return false;
    // The holder exactly of the status class (the caller's read was its
    // native one; a subclass's own reads are asked by name, here as well).
    return zeqkit::hazard::WithHeld(self, [&]() noexcept {
        PyObject* const tst = ctxt::xrefs->tTst.Borrow(self);
        return tst && Py_TYPE(tst) == st->statusType;
    });
}

// The table's OwnMessageKinds (a send's message, ctsend::kOwnMessage): the
// header read through the message class's own getter, then the header's
// IntraTaskKinds while the message's class keeps its members and holds that
// header; a valid header answers the message's isValid too.
void OwnMessageKinds(PyObject* msg, zeqkit::capi::OwnKinds* out) {
    *out = {2, 0, 0};
    const auto* x = refs->xmsgApi.Get();
    const auto* xh = refs->xhdrApi.Get();
    const auto* consts = refs->consts.Get();
    if (!x || !xh || !consts || Py_TYPE(msg) != x->messageType) return;
    // The classes' states before the reads: what the answer stands for.
    const unsigned int msgStamp = zeqkit::VersionTag(x->messageType), hdrStamp = zeqkit::VersionTag(xh->headerType);
    bool kept = false;
    zeqkit::Ref hdr(OwnMsgReadsOf(x)->header.GetKept(msg, &kept));
    if (!kept || Py_TYPE(hdr.get()) != xh->headerType || x->HoldsHeader(msg, hdr.get()) != 1) return;
    const int k = xh->IntraTaskKinds(hdr.get(), consts->members[mid::kTIntraProcess],
                                     consts->members[mid::kChInterTask], consts->members[mid::kChIntraTask]);
    if (k == 1 || k == 3) *out = {k, msgStamp, hdrStamp};
}
// Whether what OwnMessageKinds answered (1 or 3) still stands: neither class
// was assigned to since (code run in between may have replaced a member the
// answer read for; then the members are asked as they are now).
bool OwnKindsStand(const zeqkit::capi::OwnKinds& k) {
    const auto* x = refs->xmsgApi.Found();
    const auto* xh = refs->xhdrApi.Found();
    return (k.kinds == 1 || k.kinds == 3) && x && xh && k.msgStamp != 0 && k.hdrStamp != 0 &&
           zeqkit::VersionTag(x->messageType) == k.msgStamp && zeqkit::VersionTag(xh->headerType) == k.hdrStamp;
}

// known: what the caller found of self just now (capi::ctsend bits), 0 for
// the method's call; given: what OwnMessageKinds answered for an owned
// message in the caller's checks (null or kinds 0: not asked).
py::object SendMessage(py::handle self, py::object msg_, unsigned known, const zeqkit::capi::OwnKinds* given) {
    namespace cs = zeqkit::capi::ctsend;
    if (ShareMsgDisabled()) return py::bool_(false);
    if (ShareSenderQueueMandatory()) {
        ops->Report(true, "VFE_00948");
        return py::bool_(false);
    }
    py::object dispHold;
    PyObject* const disp = SendDispatcher(dispHold);
    if (disp == Py_None) return py::bool_(false);
    // (The message's validity is asked again: a replaced isValid is called
    // by each step of a send that asks it.) A message the send owns, of the
    // API's own members, answers it with its header's kinds (OwnMessageKinds,
    // here or by the caller), which the checks below use while its classes
    // are as they were when it was asked.
    py::object hdr;
    zeqkit::capi::OwnKinds own;
    if (given && given->kinds) own = *given;
    else if (known & cs::kOwnMessage) OwnMessageKinds(msg_.ptr(), &own);
    int kinds = OwnKindsStand(own) ? own.kinds : 2;
    if (kinds == 2 && (msg_.is_none() || !MsgValid(msg_))) return py::bool_(false);
    if (InvalidOrCeasing(self)) return py::bool_(false);
    // The sender's state, read once: its predicates answer from that read.
    // A send made by the task's own run (its driver's loop on this thread)
    // reads it as that thread reads its own state.
    namespace tp = zeqkit::capi::tpred;
    // A sender its caller has just found running reads as the one running
    // state (the same read of the same holder) while its class keeps the
    // abstract task's dtaskStatusID and the holders' class its own state
    // read and isRunning.
    int bits = -1;  // no state member: the properties answer
    if ((known & cs::kOwnRunning) && OwnRunningStands(self.ptr())) {
        bits = refs->runningPreds;
    } else {
        // Borrowed where the holder gives it so: a member kept for the run.
        PyObject* state = ctxt::DrivenKeptStatusID(self.ptr());
        py::object held;
        if (!state) {
            if (PyErr_Occurred()) throw py::error_already_set();
            bool driven = false;
            PyObject* own = ctxt::DrivenStatusID(self.ptr(), driven);
            held = zeqkit::Own(driven ? own : StatusIDOf(self.ptr()));
            state = held.ptr();
        }
        if (Py_TYPE(state) == refs->stateType) {
            bits = 0;
            for (int i = 0; i < refs->numStates; ++i)
                if (refs->states[i] == state) {
                    bits = static_cast<int>(refs->statePreds[i]);
                    break;
                }
        }
    }
    const auto holds = [&](int pred, const char* name) { return bits >= 0 ? (bits >> pred & 1) != 0 : Is(self, name); };
    if (holds(tp::kAborting, "isAborting") || !holds(tp::kStarted, "isStarted")) return py::bool_(false);
    const auto* const xhdr = refs->xhdrApi.Get();
    // The common header (intra-process, to a task, of the API's own class)
    // answers both checks in one read, its members compared by address (the
    // owned message's kinds only while its classes are still unchanged: the
    // reads of the state may have run code).
    if (kinds != 2 && !OwnKindsStand(own)) kinds = 2;
    if (kinds == 2) {
        hdr = MsgHeader(msg_);
        if (xhdr && Py_TYPE(hdr.ptr()) == xhdr->headerType)
            if (const auto* consts = refs->consts.Get())
                kinds = xhdr->IntraTaskKinds(hdr.ptr(), consts->members[mid::kTIntraProcess],
                                             consts->members[mid::kChInterTask], consts->members[mid::kChIntraTask]);
    }
    if (kinds == 2 && !HdrIntraProcessTask(xhdr, hdr)) {
        ops->Report(true, "VFE_00949");
        return py::bool_(false);
    }
    if (kinds == 2 ? HdrInternal(xhdr, hdr) : kinds == 3) {
        ops->Report(true, "VFE_00950");
        return py::bool_(false);
    }
    if (holds(tp::kRunning, "isRunning") ||
        (holds(tp::kStopping, "isStopping") && Is(self.attr(ZEQ_NAME("_GetTaskApiContext"))(), "isTeardown"))) {
        // The dispatcher service's own table; a subclass or a stand-in
        // through its member.
        if (const zeqkit::capi::SvcDispApi* api = refs->dispApis.Of(disp))
            return py::bool_(TableTruth(api->DispatchMessage(disp, msg_.ptr())));
        return py::handle(disp).attr(ZEQ_NAME("_DispatchMessage"))(msg_);
    }
    return py::bool_(false);
}

// known: as SendMessage's (the table's SendKnown: the user-task
// connection's hand-over).
PyObject* ApiSendKnown(PyObject* self, PyObject* msg, unsigned known) {
    return zeqkit::Guard([&] { return SendMessage(self, py::reinterpret_borrow<py::object>(msg), known, nullptr); });
}
// The table's SendOwned.
PyObject* ApiSendOwned(PyObject* self, PyObject* msg, unsigned known, const zeqkit::capi::OwnKinds* own) {
    return zeqkit::Guard([&] {
        return SendMessage(self, py::reinterpret_borrow<py::object>(msg), known | zeqkit::capi::ctsend::kOwnMessage, own);
    });
}
// The send as a C method: it runs per message (a binding library's call
// would resolve its arguments by name on every call).
PyObject* MSendMessage(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_SendMessage", {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return ApiSendKnown(self, a[0], 0);
}

PyMethodDef kSendDef = {"_SendMessage", ZEQ_FASTCALL(MSendMessage), METH_FASTCALL | METH_KEYWORDS,
                        "_SendMessage($self, msg_)\n--\n\nHands msg_ to the dispatcher: whether it was dispatched."};
zeqkit::capi::CoreThreadApi g_api{};

// ================================================================ construction

// Releases what a refused construction made and leaves the thread invalid
// and cleaned up.
void CleanUpOnCtorFailure(py::handle self, py::object tskError_, py::object terrCIF_, py::object tskBadge_,
                          py::object utr_, py::object fwthrdPrf_, py::object ma_, py::object md_) {
    ops->CleanUpOnCtorFailure(self, {tskError_, terrCIF_, tskBadge_, utr_, fwthrdPrf_, ma_, md_},
                            {kS, kBA, kMa, kMd, kTp, kUtr}, refs->absCoreTask);
}

// What a refusal releases, grown step by step as the constructor builds.
struct Built {
    py::object md = py::none(), prf = py::none(), utr = py::none(), badge = py::none(), cb = py::none(),
               err = py::none();
    void Fail(py::handle self) const {
        CleanUpOnCtorFailure(self, err, cb, badge, utr, prf, py::none(), md);
    }
};

// The XTask API mask: the functions the configuration disables.
py::object ExcludedApiMask(py::object agent) {
    py::object tag = refs->apiFuncTag;
    py::object mask = tag.attr("DefaultApiMask")();
    py::object cfg = agent.attr("taskConfig");
    if (!Is(cfg, "isSetupPhaseEnabled")) mask = tag.attr("AddApiFuncTag")(mask, tag.attr("eXFTSetUpXTask"));
    if (!Is(cfg, "isTeardownPhaseEnabled")) mask = tag.attr("AddApiFuncTag")(mask, tag.attr("eXFTTearDownXTask"));
    return mask;
}

void Construct(py::handle self, py::object fwthrdPrf_, py::object utaskConn_, py::object taskName_,
               py::object enclHThrd_, py::object bAEnclHThrd_, py::object bASEnclHThrd_, py::object thrdTgtCIF_,
               py::object bCoreMain_, py::object args_, py::object kwargs_, py::object tpAttrs_, py::object txCard_) {
    for (const char* s : {kS, kAg, kBA, kMa, kMd, kXc, kTp, kUtr, kXtors}) SetSlot(self, s, py::none());
    refs->absCoreTask.attr("__init__")(self);
    Built b;
    b.md = refs->mutexCls();
    SetSlot(self, kMd, b.md);
    self.attr("_tstMtx") = refs->mutexCls();

    // Profile check.
    const bool built = fwthrdPrf_.is_none();
    py::object prf = fwthrdPrf_;
    if (built)
        prf = refs->threadProfile(py::arg("utaskConn_") = utaskConn_, py::arg("taskName_") = taskName_,
                               py::arg("enclHThrd_") = enclHThrd_, py::arg("bASEnclHThrd_") = bASEnclHThrd_,
                               py::arg("thrdTgtCIF_") = thrdTgtCIF_, py::arg("args_") = args_,
                               py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
    const char* refusal = nullptr;
    if (!IsInstance(prf, refs->threadProfile)) refusal = "VFE_00229";
    else if (!Is(prf, "isValid") || prf.attr("taskRightsMask").is_none()) refusal = "VFE_00230";
    else if (Is(prf, "isEnclosingPyThread") && !HostAlive(prf.attr("enclosedPyThread"))) refusal = "VFE_00231";
    if (refusal) {
        ops->Report(true, refusal);
        if (built && IsInstance(prf, refs->threadProfile)) prf.attr("CleanUp")();
        b.Fail(self);
        return;
    }
    if (built) b.prf = prf;
    py::object tst = refs->taskStatus(self, self.attr("_tstMtx"));

    py::object card = txCard_;
    if (!card.is_none() && !(IsInstance(card, refs->taskXSheet) && Is(card, "isValid"))) {
        b.Fail(self);
        ops->Report(true, "VFE_00210");
        return;
    }
    py::object conn = prf.attr("utConn");
    py::object taskID;
    if (!conn.is_none()) {
        b.utr = refs->utRefs.get()(conn);
        py::object connCard = conn.attr("_xCard");
        if (connCard.is_none() || !Is(connCard, "isValid")) {
            b.Fail(self);
            ops->Report(true, "VFE_00211");
            return;
        }
        card = connCard;
        taskID = conn.attr("_taskConfig").attr("_bookedTaskID");
    } else {
        py::object ctuid = refs->taskTools.attr("GetNextTaskID")(
            prf.attr("taskRightsMask").attr("hasClientTaskRight"), py::arg("bEnclSThrd_") = prf.attr("isEnclosingStartupThread"),
            py::arg("bAEnclHThrd_") = bAEnclHThrd_);
        taskID = ctuid[py::int_(0)];
    }

    // Kind, RC flag, name prefix.
    const char* kind;
    const char* prefix = "eMisc_TNPrefix_DThread";
    bool rc = false;
    if (!thrdTgtCIF_.is_none()) kind = "eCCoreThread";
    else if (Truth(bCoreMain_)) kind = "eCoreMainThread";
    else if (conn.is_none()) kind = "eCoreThread";
    else {
        py::object cfg = conn.attr("_taskConfig");
        kind = Is(cfg, "isMainTask") ? "eMainXTaskThread" : "eXTaskThread";
        rc = Is(cfg, "isRcTask");
        prefix = rc ? "eMisc_TNPrefix_RCTask" : "eMisc_TNPrefix_XTask";
    }
    py::object taskType = refs->taskType.attr(kind);
    taskops::TaskOps::Frame f;
    if (!ops->BuildFrame(prf, taskID, prefix, self.attr("_CoreThread__RunThrdTgt"), f)) {
        b.Fail(self);
        return;
    }
    py::object name = f.name, host = f.host;
    const bool autoEncl = Truth(bAEnclHThrd_);
    bool autoStart = !autoEncl && Is(prf, "isEnclosingPyThread");
    if (autoStart) autoStart = bASEnclHThrd_.is_none() ? Truth(prf.attr("isAutoStartEnclHThrdEnabled")) : Truth(bASEnclHThrd_);
    if (autoStart && !Truth(refs->taskTools.attr("IsCurPyThread")(prf.attr("enclosedPyThread")))) {
        ops->Report(true, "VFE_00212");
        b.Fail(self);
        return;
    }
    b.badge = refs->taskEmblem(py::arg("taskName_") = name, py::arg("taskID_") = taskID,
                            py::arg("threadUID_") = refs->taskTools.attr("GetPyThreadUID")(host),
                            py::arg("taskType_") = taskType, py::arg("trMask_") = prf.attr("taskRightsMask"),
                            py::arg("threadNID_") = f.nid, py::arg("bEnclHThrd_") = prf.attr("isEnclosingPyThread"),
                            py::arg("bEnclSThrd_") = prf.attr("isEnclosingStartupThread"),
                            py::arg("bAEnclHThrd_") = bAEnclHThrd_, py::arg("bRcTask_") = rc);
    if (b.badge.attr("dtaskUID").is_none()) {
        b.Fail(self);
        return;
    }
    // Error object: the thread hears its errors itself; one that only runs
    // a plain callable target has no callback.
    py::object notifier = Is(taskType, "isCCoreThread") ? py::object(py::none()) : py::object(self.attr("_OnTENotification"));
    if (!ops->MakeTaskError(b.md, b.badge, notifier, b.cb, b.err)) {
        b.Fail(self);
        return;
    }

    py::object ownCard = py::none();
    if (card.is_none()) {
        if (!autoEncl)
            ownCard = refs->taskXSheet(py::arg("runPhaseFreqMS_") =
                                        Is(prf, "isEnclosingPyThread") ? py::object(py::int_(0)) : py::object(py::none()));
    } else {
        ownCard = card.attr("_Clone")(py::arg("bPrint_") = true);
    }
    if (!ownCard.is_none() && !Is(b.badge, "isDrivingXTask")) {
        py::object a = prf.attr("args"), k = prf.attr("kwargs");
        ownCard.attr("_SetStartArgs")(*py::tuple(a.is_none() ? py::list() : a), **(k.is_none() ? py::dict() : py::dict(k)));
    }

    self.attr("_utConn") = conn;
    self.attr("_dHThrd") = host;
    self.attr("_tskBadge") = b.badge;
    self.attr("_tskError") = b.err;
    self.attr("_tskState") = tst;
    SetSlot(self, kMa, refs->mutexCls());
    SetSlot(self, kXc, ownCard);
    SetSlot(self, kTp, prf);
    SetSlot(self, kBA, py::bool_(built));
    SetSlot(self, kUtr, b.utr);

    if (!b.utr.is_none()) {
        py::object guide = refs->apiGuide(py::arg("fwthrd_") = self, py::arg("xtXM_") = ExcludedApiMask(b.utr.attr("_utAgent")));
        if (guide.attr("apiMask").is_none()) {
            guide.attr("CleanUp")();
            b.Fail(self);
            return;
        }
        SetSlot(self, kAg, guide);
        py::dict xtors;
        py::object handler = self.attr("_HandleXcp");
        for (py::handle tag : refs->apiFuncTag) {
            if (!Is(tag, "isXTaskExecutionAPI") || !Truth(guide.attr("_IsProvidingApiFunction")(tag))) continue;
            xtors[tag] = refs->xtor.get()(py::arg("apiGuide_") = guide, py::arg("fid_") = tag, py::arg("xcpHdlr_") = handler);
        }
        SetSlot(self, kXtors, refs->xtorTable.get()(xtors));
        if (Slot(self, kXtors).is_none()) {
            b.Fail(self);
            return;
        }
    }
    if (!conn.is_none() && !Truth(conn.attr("_UpdateUTD")(self))) {
        self.attr("CleanUp")();
        return;
    }
    refs->pcFaultHandler.attr("_SetUpPcEH")(self, b.md);
    if (self.attr("_isForeignErrorListener").is_none()) {
        self.attr("CleanUp")();
        return;
    }
    if (autoEncl) {
        ops->RequestState(self, "eRunning");
        self.attr("_SetTaskXPhase")(refs->xphase.attr("eDummyRunningAutoEnclThread"));
    } else if (autoStart) {
        SyncStart(self);
    }
}

void CleanUpThread(py::handle self) {
    if (ops->Invalid(self)) return;
    py::object conn = self.attr("_utConn");
    refs->absCoreTask.attr("_CleanUp")(self);
    if (!conn.is_none()) {
        conn.attr("_DisconnectUTask")();
        conn.attr("CleanUp")();
    }
    py::object xtors = Slot(self, kXtors);
    if (!xtors.is_none()) {
        xtors.attr("CleanUp")();
        SetSlot(self, kXtors, py::none());
    }
    for (const char* s : {kAg, kXc, kUtr}) {
        py::object o = Slot(self, s);
        if (!o.is_none()) o.attr("CleanUp")();
    }
    py::object prf = Slot(self, kTp);
    if (Truth(Slot(self, kBA)) && !prf.is_none()) {
        py::object tgt = prf.attr("threadTarget");
        if (!tgt.is_none()) tgt.attr("CleanUp")();
        prf.attr("CleanUp")();
    }
    for (const char* s : {kS, kAg, kBA, kTp, kXc, kUtr}) SetSlot(self, s, py::none());
    py::object ma = Slot(self, kMa);
    if (!ma.is_none()) {
        ma.attr("CleanUp")();
        SetSlot(self, kMa, py::none());
    }
    py::object md = Slot(self, kMd);
    SetSlot(self, kMd, py::none());
    if (!md.is_none()) md.attr("CleanUp")();
}

// ================================================================ nested classes

void DefineUTRefs(py::module_& m) {
    ClassBuilder b(m, "_UTRefs", py::make_tuple(refs->absSlotsObject));
    refs->utRefs = b.handle();
    b.Slots({"__a"});
    b.Method("__init__", [](py::handle self, py::object utConn_) {
        refs->absSlotsObject.attr("__init__")(self);
        self.attr("_UTRefs__a") = utConn_.attr("_utAgent");
    }, py::arg("self"), py::arg("utConn_"));
    b.Property("_utAgent", [](py::handle self) { return Slot(self, "_UTRefs__a"); });
    b.Method("_ToString", [](py::handle) { return refs->strEmpty; });
    b.Method("_CleanUp", [](py::handle self) { self.attr("_UTRefs__a") = py::none(); });
    b.Build();
    py::delattr(m, "_UTRefs");
}

void DefineExecutorTable(py::module_& m) {
    ClassBuilder b(m, "_XTaskExecutorTable", py::make_tuple(refs->absSlotsObject));
    refs->xtorTable = b.handle();
    b.Slots({"__dx"});
    b.Method("__init__", [](py::handle self, py::object dictExecutors_) {
        self.attr("_XTaskExecutorTable__dx") = dictExecutors_;
        refs->absSlotsObject.attr("__init__")(self);
    }, py::arg("self"), py::arg("dictExecutors_"));
    b.Method("_GetApiExecutor", [](py::handle self, py::object fid_) -> py::object {
        py::object dx = Slot(self, "_XTaskExecutorTable__dx");
        if (dx.is_none() || !IsInstance(fid_, refs->apiFuncTag)) return py::none();
        py::dict d = dx;
        if (!d.contains(fid_)) return py::none();
        return d[fid_];
    }, py::arg("self"), py::arg("fid_"));
    b.Method("_CleanUp", [](py::handle self) {
        py::object dx = Slot(self, "_XTaskExecutorTable__dx");
        if (dx.is_none()) return;
        for (auto item : py::dict(dx)) py::reinterpret_borrow<py::object>(item.second).attr("CleanUp")();
        dx.attr("clear")();
        self.attr("_XTaskExecutorTable__dx") = py::none();
    });
    b.Build();
    py::delattr(m, "_XTaskExecutorTable");
}

// ================================================================ _XTaskApiExecutor

constexpr const char* kXAg = "_XTaskApiExecutor__ag";
constexpr const char* kXBTD = "_XTaskApiExecutor__bTD";
constexpr const char* kXAf = "_XTaskApiExecutor__af";
constexpr const char* kXFid = "_XTaskApiExecutor__fid";
constexpr const char* kXHt = "_XTaskApiExecutor__ht";
constexpr const char* kXXph = "_XTaskApiExecutor__xph";
constexpr const char* kXXh = "_XTaskApiExecutor__xh";

bool XtorInvalid(py::handle self) { return Slot(self, kXAg).is_none() || Slot(self, kXFid).is_none(); }

// Binds the API function the tag selects; reports its own refusals.
bool BindApiFunction(py::handle self) {
    if (XtorInvalid(self)) return false;
    py::object fid = Slot(self, kXFid);
    py::object tag = refs->apiFuncTag;
    const char* prop = nullptr;
    if (zeqkit::Eq(fid, tag.attr("eXFTRunXTask"))) prop = "runXTask";
    else if (zeqkit::Eq(fid, tag.attr("eXFTSetUpXTask"))) prop = "setUpXTask";
    else if (zeqkit::Eq(fid, tag.attr("eXFTTearDownXTask"))) prop = "tearDownXTask";
    if (!prop) {
        ops->Report(true, "VFE_00243");
        return false;
    }
    py::object fn = Slot(self, kXAg).attr(prop);
    if (fn.is_none()) {
        ops->Report(true, "VFE_00244");
        return false;
    }
    SetSlot(self, kXAf, fn);
    return true;
}

void DefineExecutor(py::module_& m) {
    ClassBuilder b(m, "_XTaskApiExecutor", py::make_tuple(refs->absSlotsObject));
    refs->xtor = b.handle();
    b.Slots({"__ag", "__bTD", "__af", "__fid", "__ht", "__xph", "__xh"});
    b.Method("__init__", [](py::handle self, py::object apiGuide_, py::object fid_, py::object xcpHdlr_) {
        refs->absSlotsObject.attr("__init__")(self);
        SetSlot(self, kXAf, py::none());
        SetSlot(self, kXAg, apiGuide_);
        SetSlot(self, kXHt, py::none());
        SetSlot(self, kXXh, xcpHdlr_);
        SetSlot(self, kXBTD, py::bool_(false));
        SetSlot(self, kXFid, fid_);
        SetSlot(self, kXXph, py::none());
        const char* code = nullptr;
        py::object phase = py::none();
        if (!IsInstance(fid_, refs->apiFuncTag)) code = "VFE_00236";
        else if (xcpHdlr_.is_none()) code = "VFE_00237";
        else if (!IsInstance(apiGuide_, refs->apiGuide)) code = "VFE_00238";
        else if (!IsInstance(apiGuide_.attr("_coreThread"), refs->cls.get())) code = "VFE_00239";
        else if (!Is(fid_, "isXTaskExecutionAPI")) code = "VFE_00240";
        if (code) {
            ops->Report(true, code);
            self.attr("CleanUp")();
            return;
        }
        if (!BindApiFunction(self)) {
            self.attr("CleanUp")();
            return;
        }
        phase = fid_.attr("MapToTaskExecutionPhaseID")();
        if (phase.is_none() || Is(phase, "_isNA")) {
            ops->Report(true, "VFE_00241");
            self.attr("CleanUp")();
            return;
        }
        SetSlot(self, kXHt, apiGuide_.attr("_coreThread"));
        SetSlot(self, kXXph, phase);
    }, py::arg("self"), py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (XtorInvalid(self)) return py::none();
        py::object ht = Slot(self, kXHt);
        return ops->Text("eMisc_Shared_FmtStr_002")
            .attr("format")(py::str("_XTaskApiExecutor"), ht.is_none() ? py::object(py::none()) : ht.attr("dtaskName"),
                            Slot(self, kXFid).attr("functionName"));
    });
    b.Method("_CleanUp", [](py::handle self) {
        for (const char* s : {kXAg, kXBTD, kXAf, kXFid, kXHt, kXXph, kXXh}) SetSlot(self, s, py::none());
    });
    b.Method("_XTaskApiExecutor__HandleXcp", [](py::handle self, py::object xcp_) {
        return Slot(self, kXXh)(xcp_);
    }, py::arg("self"), py::arg("xcp_"));
    b.Build();
}

// ================================================================ native getters
//
// The getters that the XTask execution and message sending read per cycle
// or per message: one slot read each, no lookup by name.

struct Native {
    zeqkit::Slot md, ag, xc;
    PyObject* sCeaseState = nullptr;  // "ceaseTLBState"
    PyObject* sIsNone = nullptr;      // "_isNone"
    PyObject* sXcmdReturn = nullptr;  // "_xcmdReturn"
    PyObject* sIsAbort = nullptr;     // "isAbort"
    zeqkit::MemberSet ceaseNone;      // _ELcCeaseTLBState._isNone
    // The thread's cease state and state id as each send reads them: through
    // the C getters its class holds, by name once it holds anything else.
    zeqkit::KeptGetter ceaseState, statusID;
    // The class's ceaseTLBState as built, and the abstract task's table that
    // answers an empty cease record: the state eNone without the read.
    zeqkit::KeptOnClasses ceaseKept;
    const zeqkit::capi::AbsCoreTaskApi* base = nullptr;
};
zeqkit::ModuleState<Native> hotSlots;  // filled once by the init function

PyObject* CeaseStateOf(PyObject* self) { return hotSlots->ceaseState.Get(self); }
PyObject* StatusIDOf(PyObject* self) { return hotSlots->statusID.Get(self); }

PyObject* NIsInvalid(PyObject* self, void*) { return zeqkit::Bool(hotSlots->md.IsNone(self)); }
PyObject* NTdMtx(PyObject* self, void*) { return hotSlots->md.GetOrNone(self); }
PyObject* NXCard(PyObject* self, void*) { return hotSlots->xc.GetOrNone(self); }


PyObject* NHpKA(PyObject* self, void*) {
    zeqkit::Ref ag(hotSlots->ag.GetOrNone(self));
    if (!ag) return nullptr;
    if (ag.get() == Py_None) Py_RETURN_FALSE;
    zeqkit::Ref x(PyObject_GetAttr(ag.get(), hotSlots->sXcmdReturn));
    if (!x) return nullptr;
    if (x.get() == Py_None || PyBool_Check(x.get())) Py_RETURN_FALSE;  // a plain bool is never an abort
    const int r = AttrTruth(x.get(), hotSlots->sIsAbort);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

// _isNone of a member of the cease-state enumeration without a property
// read: 1 or 0; -1 for anything else (its property answers).
int CeaseStateNone(PyObject* st) { return hotSlots ? hotSlots->ceaseNone.Holds(st) : -1; }

// The thread's lifecycle cease mode, the one answer of _isInLcCeaseMode and
// of a sender's check: 2 while the thread is invalid (its data mutex None),
// else 1 in cease mode (the cease state is not its none member), 0 when not;
// -1 on error. The data-mutex slot is read once, then the cease state; a
// member of the state enumeration answers without a property read.
int CeaseModeOf(PyObject* self) {
    if (hotSlots->md.IsNone(self)) return 2;
    if (hotSlots->ceaseKept.Kept(Py_TYPE(self), 0) && hotSlots->base->NoCeaseRecord(self)) return 0;
    zeqkit::Ref st(CeaseStateOf(self));
    if (!st) return -1;
    const int none = CeaseStateNone(st.get());
    if (none >= 0) return none == 0 ? 1 : 0;
    const int r = AttrTruth(st.get(), hotSlots->sIsNone);
    return r < 0 ? -1 : (r == 0 ? 1 : 0);
}

// Whether the thread is invalid or in lifecycle cease mode (the checks of
// _isInvalid and _isInLcCeaseMode from one read of the data-mutex slot).
bool InvalidOrCeasing(py::handle self) {
    const int r = CeaseModeOf(self.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

PyObject* NIsInLcCeaseMode(PyObject* self, void*) {
    const int r = CeaseModeOf(self);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

PyGetSetDef kNativeGetSets[] = {
    {"_isInvalid", NIsInvalid, nullptr, "True while the data mutex is None.", nullptr},
    {"_tdMtx", NTdMtx, nullptr, "The data mutex.", nullptr},
    {"_xcard", NXCard, nullptr, "The thread's own timing card.", nullptr},
    {"_hpKA", NHpKA, nullptr, "Whether the XTask's last returned command asks for abort.", nullptr},
    {"_isInLcCeaseMode", NIsInLcCeaseMode, nullptr, "Whether the thread is in lifecycle cease mode.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void InstallNativeGetters(py::handle cls) {
    hotSlots.Create();
    hotSlots->md.Bind(cls.ptr(), kMd);
    hotSlots->ag.Bind(cls.ptr(), kAg);
    hotSlots->xc.Bind(cls.ptr(), kXc);
    hotSlots->sCeaseState = zeqkit::Intern("ceaseTLBState");
    hotSlots->ceaseState.Bind(hotSlots->sCeaseState);
    hotSlots->statusID.Bind(zeqkit::Intern("dtaskStatusID"));
    hotSlots->sIsNone = zeqkit::Intern("_isNone");
    hotSlots->sXcmdReturn = zeqkit::Intern("_xcmdReturn");
    hotSlots->sIsAbort = zeqkit::Intern("isAbort");
    hotSlots->ceaseNone.Load(refs->ceaseState, {"_isNone"});
    static const char* const kCease[] = {"ceaseTLBState"};
    hotSlots->ceaseKept.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), kCease, 1);
    hotSlots->base = zeqkit::ImportApi<zeqkit::capi::AbsCoreTaskApi>(
        zeqkit::capi::kAbsCoreTaskModule, zeqkit::capi::kAbsCoreTaskApiName, zeqkit::capi::kAbsCoreTaskApiVersion);
    if (!hotSlots->base) throw py::error_already_set();
    zeqkit::AddGetSets(cls.ptr(), kNativeGetSets);
}

// ================================================================ _CoreThread

void DefineCoreThread(py::module_& m) {
    ClassBuilder b(m, "_CoreThread", py::make_tuple(refs->absCoreTask));
    refs->cls = b.handle();
    b.Attr("_UTRefs", refs->utRefs.get());
    b.Attr("_XTaskExecutorTable", refs->xtorTable.get());
    refs->utRefs.get().attr("__qualname__") = "_CoreThread._UTRefs";
    refs->xtorTable.get().attr("__qualname__") = "_CoreThread._XTaskExecutorTable";
    b.Slots({"__md", "__ma", "__tp", "__s", "__xc", "__ag", "__bA", "__utr", "__xtors"});
    b.Attr("__FwDispRbl", py::none());

    auto overriding = [&b](const char* name, py::object fn) { b.Attr(name, refs->override_(zeqkit::AsMethod(fn))); };
    auto overridingProperty = [&b](const char* name, py::object fn) {
        b.Attr(name, refs->override_(zeqkit::StdAttr("builtins", "property")(fn)));
    };

    b.Method("__init__", &Construct, py::arg("self"), py::arg("fwthrdPrf_") = py::none(),
             py::arg("utaskConn_") = py::none(), py::arg("taskName_") = py::none(), py::arg("enclHThrd_") = py::none(),
             py::arg("bAEnclHThrd_") = py::none(), py::arg("bASEnclHThrd_") = py::none(),
             py::arg("thrdTgtCIF_") = py::none(), py::arg("bCoreMain_") = false, py::arg("args_") = py::none(),
             py::arg("kwargs_") = py::none(), py::arg("tpAttrs_") = py::none(), py::arg("txCard_") = py::none());

    overridingProperty("_isAutoStartEnclHThrdEnabled", zeqkit::Function("_isAutoStartEnclHThrdEnabled", [](py::handle self) {
        py::object tp = Slot(self, kTp);
        return !tp.is_none() && Truth(tp.attr("isAutoStartEnclHThrdEnabled"));
    }));
    overridingProperty("_dxUnit", zeqkit::Function("_dxUnit", [](py::handle self) -> py::object {
        py::object utr = Slot(self, kUtr);
        if (utr.is_none()) return py::none();
        py::object agent = utr.attr("_utAgent");
        return agent.is_none() ? py::object(py::none()) : agent.attr("_xUnit");
    }));
    overridingProperty("_daprofile", zeqkit::Function("_daprofile", [](py::handle self) -> py::object {
        return ops->Invalid(self) ? py::object(py::none()) : Slot(self, kTp);
    }));
    overridingProperty("_logPrefixCtr", zeqkit::Function("_logPrefixCtr", [](py::handle self) {
        return ops->LogPrefix(self) + ops->Text("eMisc_LogPrefix_ExecCounter").attr("format")(self.attr("xrNumber"));
    }));

    overriding("_PropagateLifeProxy", zeqkit::Function("_PropagateLifeProxy", &PropagateLifeProxy, py::arg("self"),
                                                       py::arg("lifeProxy_") = py::none()));
    overriding("_GetLcCompID", zeqkit::Function("_GetLcCompID", &GetLcCompID));
    AddStartStopJoin(b, *ops, refs->override_);
    overriding("_ProcErrorHandlerCallback",
               zeqkit::Function("_ProcErrorHandlerCallback", &ProcErrorHandlerCallback, py::arg("self"),
                                py::arg("cbID_"), py::arg("curFE_") = py::none(), py::arg("lstFFE_") = py::none()));
    overriding("_PcClientName", zeqkit::Function("_PcClientName", [](py::handle self) { return self.attr("dtaskName"); }));
    overriding("_PcSelfCheck", zeqkit::Function("_PcSelfCheck", &PcSelfCheck));
    b.Static("_CreateThread", [](py::object fwthrdPrf_, py::object utaskConn_, py::object taskName_,
                                 py::object enclHThrd_, py::object bAEnclHThrd_, py::object bASEnclHThrd_,
                                 py::object thrdTgtCIF_, py::object args_, py::object kwargs_,
                                 py::object tpAttrs_) -> py::object {
        py::object t = refs->cls.get()(py::arg("fwthrdPrf_") = fwthrdPrf_, py::arg("utaskConn_") = utaskConn_,
                                    py::arg("taskName_") = taskName_, py::arg("enclHThrd_") = enclHThrd_,
                                    py::arg("bAEnclHThrd_") = bAEnclHThrd_, py::arg("bASEnclHThrd_") = bASEnclHThrd_,
                                    py::arg("thrdTgtCIF_") = thrdTgtCIF_, py::arg("args_") = args_,
                                    py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
        if (t.attr("taskEmblem").is_none()) {
            t.attr("CleanUp")();
            return py::none();
        }
        return t;
    }, py::arg("fwthrdPrf_") = py::none(), py::arg("utaskConn_") = py::none(), py::arg("taskName_") = py::none(),
       py::arg("enclHThrd_") = py::none(), py::arg("bAEnclHThrd_") = py::none(), py::arg("bASEnclHThrd_") = py::none(),
       py::arg("thrdTgtCIF_") = py::none(), py::arg("args_") = py::none(), py::arg("kwargs_") = py::none(),
       py::arg("tpAttrs_") = py::none());

    overriding("_CleanUp", zeqkit::Function("_CleanUp", &CleanUpThread));
    b.Method("_OnTENotification", &OnTENotification, py::arg("self"), py::arg("errLog_"));
    b.Method("_CreateCeaseTLB", &CreateCeaseTLB, py::arg("self"), py::arg("bEnding_") = false);
    b.Attr("_SendMessage", py::none());  // the C method below

    b.Property("__isCeaseCapable", [](py::handle self) { return IsCeaseCapable(self); });
    b.Property("__isInLcCeaseMode", [](py::handle self) { return IsInCeaseMode(self); });
    b.Property("__logPrefix", [](py::handle self) { return ops->LogPrefix(self); });
    b.Property("__startStopSem", [](py::handle self) { return ops->StartStopSem(self); });
    b.Property("__dthreadProfile", [](py::handle self) { return Slot(self, kTp); });
    b.Property("__lcCeaseState", [](py::handle self) { return LcCeaseState(self); });

    b.Method("__UpdateCeaseTLB", &UpdateCeaseTLB, py::arg("self"), py::arg("bEnding_"));
    b.Method("__SyncStart", [](py::handle self) { SyncStart(self); });
    b.Method("__GetProcessingFeasibility", &GetProcessingFeasibility, py::arg("self"), py::arg("errLog_") = py::none());
    b.Method("__CleanUpOnCtorFailure", &CleanUpOnCtorFailure, py::arg("self"), py::arg("tskError_") = py::none(),
             py::arg("terrCIF_") = py::none(), py::arg("tskBadge_") = py::none(), py::arg("utr_") = py::none(),
             py::arg("fwthrdPrf_") = py::none(), py::arg("ma_") = py::none(), py::arg("md_") = py::none());
    b.Method("__RunThrdTgt", [](py::handle self) { RunThreadBody(self); });
    py::object cls = b.Build();
    InstallNativeGetters(cls);
    zeqkit::AddMethod(cls, &kSendDef);
    LoadModeWatch();
    for (PyMethodDef& d : kModeWatchDefs)
        cls.attr(d.ml_name) = refs->override_(zeqkit::MethodDescriptor(cls, &d));
    BindOwnModeWatch(cls);
}

}  // namespace

namespace ctxt {
void InstallXTaskExecution(py::module_& m, py::handle threadCls, py::handle xtorCls);

// The thread's mode watch as its driver asks it around each run call:
// natively while the thread's class keeps the client's _HMPKMU and its own
// _PcIsMonitoringLcModeChange, _HMPKME and dtaskStatusID, the cheap case
// first: no proxy, or a mode that _HMPKME answers Continue for whether it
// is watched or not, is Continue without the monitoring test (which only
// reads); any other mode goes through the test and _HMPKME. bound (the
// thread's bound _HMPKMU) otherwise, also while the thread's own dictionary
// holds one of the three methods (it shadows the class's). A new reference
// or null.
PyObject* ModeWatchOf(PyObject* self, PyObject* bound) {
    const ModeWatchRefs& r = *modeRefs;
    if (!r.clientApi || !r.watchKept.KeptAll(Py_TYPE(self))) return PyObject_CallNoArgs(bound);
    {
        PyObject* const methods[] = {r.watchKept.Name(0), r.watchKept.Name(1), r.watchKept.Name(2)};
        const int own = zeqkit::OwnAttrAny(self, methods, 3);
        if (own != 0) return own < 0 ? nullptr : PyObject_CallNoArgs(bound);
    }
    PyObject* owned = nullptr;
    PyObject* mode = r.clientApi->WatchedMode(self, &owned);
    const zeqkit::Ref keep(owned);  // also on a failed read
    if (!mode) return nullptr;
    if (mode == Py_None || (mode != r.cease && mode != r.pre && mode != r.shut)) return Py_NewRef(r.cont);
    zeqkit::Ref watched(MPcIsMonitoringLcModeChange(self, nullptr));
    if (!watched) return nullptr;
    const int w = PyObject_IsTrue(watched.get());
    if (w <= 0) return w < 0 ? nullptr : Py_NewRef(r.cont);
    return zeqkit::Guard([&] { return HMPKME(self, py::reinterpret_borrow<py::object>(mode)); });
}

using TruthFn = int (*)(PyObject* self);  // as corethread_xtask.hpp declares it
namespace {
int InvalidTruth(PyObject* self) { return hotSlots->md.IsNone(self) ? 1 : 0; }
int CeaseModeTruth(PyObject* self) {
    const int r = CeaseModeOf(self);
    return r < 0 ? -1 : (r == 1 ? 1 : 0);
}
}  // namespace

TruthFn OwnGetterTruth(PyObject* descr) {
    if (!Py_IS_TYPE(descr, &PyGetSetDescr_Type)) return nullptr;
    const getter g = reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get;
    if (g == NIsInvalid) return &InvalidTruth;
    if (g == NIsInLcCeaseMode) return &CeaseModeTruth;
    return nullptr;
}
}  // namespace ctxt

ZEQKIT_MODULE(corethread, m) {
    m.doc() = "Framework thread: runs one XTask or a plain callable target on a Python thread.";
    refs.Create();
    using zeqkit::ImportFrom;
    auto from = [&m](const char* mod, const char* name) { return ImportFrom(m, mod, name); };
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    static constexpr taskops::TaskKind kKind = {
        kMd, kMa, kS, "_CoreThread__startStopSem", "eMisc_LogPrefix_Thread",
        "VFE_00213", "VFE_00214", "VFE_00220", "VFE_00218", "VUE_00022", "VUE_00023",
        "VFE_00222", "VFE_00223", "VFE_00224", &SyncStart};
    ops = new taskops::TaskOps(m, kKind);
    refs->svcsshare = ops->svcsshare;
    refs->shareApi = zeqkit::capi::ImportSvcSShareApi();
    if (!refs->shareApi) throw py::error_already_set();
    refs->warnMsg.Bind(refs->svcsshare.ptr(), "_WarnOnDisabledSubsysMsg");
    refs->msgHeaderRead.Bind(zeqkit::Intern("header"));
    refs->senderQueue.Bind(refs->svcsshare.ptr(), "_IsSenderExternalQueueSupportMandatory");
    // The share's namespace is watched with the share's count: a send asks
    // its two functions without a look-up while it is unchanged.
    const zeqkit::DictChangeCount& changes = refs->shareApi->namespaceChanges;
    if (refs->warnMsg.Watch(changes) < 0 || refs->senderQueue.Watch(changes) < 0)
        throw py::error_already_set();
    refs->override_ = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    refs->execCmd = from("_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    refs->strEmpty = from("_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    refs->absSlotsObject = from("_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->taskTools = from(tt, "_TaskTools");
    refs->taskType = from(tt, "_ETaskType");
    refs->xphase = from(tt, "_ETaskXPhaseID");
    refs->scrID = from(tt, "_ETaskSelfCheckResultID");
    refs->apiFuncTag = from(tt, "_EUTaskApiFuncTag");
    refs->apiGuide = from(tt, "_UTaskApiGuide");
    refs->feasibility = from(tt, "_EProcessingFeasibilityID");
    refs->taskStatus = from("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    {
        py::object states = refs->taskStatus.attr("_EState");
        refs->stateType = reinterpret_cast<PyTypeObject*>(states.ptr());
        for (py::handle member : states) {
            if (Py_TYPE(member.ptr()) != refs->stateType || refs->numStates == Refs::kMaxStates)
                throw py::type_error("not a member of the task states' own class, or too many of them");
            unsigned bits = 0;
            for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i)
                if (py::bool_(member.attr(zeqkit::capi::tpred::kNames[i]))) bits |= 1u << i;
            refs->statePreds[refs->numStates] = bits;
            refs->states[refs->numStates++] = Py_NewRef(member.ptr());
        }
        int running = 0;
        for (int i = 0; i < refs->numStates; ++i)
            if (refs->statePreds[i] >> zeqkit::capi::tpred::kRunning & 1) {
                refs->runningPreds = static_cast<int>(refs->statePreds[i]);
                ++running;
            }
        if (running != 1) refs->runningPreds = -1;
    }
    refs->taskEmblem = from("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem");
    refs->taskXSheet = from("_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->lcCompID = from("_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    refs->lcOpMode = from("_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    refs->ceaseState = from("_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_ELcCeaseTLBState");
    refs->pcFaultHandler = from("_rfw.fwssys.fwerrh.pcfaulthandler", "_PcFaultHandler");
    refs->fhCBID = from("_rfw.fwssys.fwerrh.pcfaulthandler", "_EPcFaultHandlerCBID");
    refs->lifeProxyClient = from("_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    refs->errImpact = from("_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    refs->mutexCls = from("_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->absCoreTask = from("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    {
        static constexpr const char* kStatusName[] = {"dtaskStatusID"};
        refs->absStatus.Bind(reinterpret_cast<PyTypeObject*>(refs->absCoreTask.ptr()), kStatusName, 1);
        refs->statusApi = zeqkit::capi::ImportTaskStatusApi();
        if (!refs->statusApi) throw py::error_already_set();
    }
    refs->threadProfile = from("_rfw.fwssys.fwcore.ipc.tsk.corethreadprf", "_CoreThreadProfile");
    DefineUTRefs(m);
    DefineExecutorTable(m);
    DefineCoreThread(m);
    DefineExecutor(m);
    ctxt::InstallXTaskExecution(m, refs->cls.get(), refs->xtor.get());
    refs->dispPlaced.Bind(reinterpret_cast<PyTypeObject*>(refs->cls.get().ptr()), {kDisp});
    if (refs->dispPlaced.Found(0) != Py_None) throw std::runtime_error("_CoreThread.__FwDispRbl is not None at load");
    g_api.version = zeqkit::capi::kCoreThreadApiVersion;
    g_api.sendMeth = kSendDef.ml_meth;
    g_api.SendKnown = ApiSendKnown;
    g_api.OwnMessageKinds = OwnMessageKinds;
    g_api.SendOwned = ApiSendOwned;
    if (zeqkit::PublishApi(m.ptr(), &g_api, zeqkit::capi::kCoreThreadApiName) < 0) throw py::error_already_set();
}
