// Framework task: the framework task that drives one runnable (_AbsRunnable)
// on a Python thread of its own or on an enclosed host thread, the runnable
// twin of the framework thread.
//
//   _CoreTask    the framework task; the framework main task derives from it
//
// Locks of a task: the API mutex __ma (start decision, stop and cancel
// request, join pre-check), the task-state mutex _tstMtx (shared with the
// _TaskStatus) and the data mutex __md (shared with the task error, the error
// handler and the cease barrier). Order: __ma before _tstMtx or __md; start,
// stop and join never hold __md and _tstMtx together. Start, stop, join and
// the body of the own host thread are the framework thread's (taskops).
//
// The host thread of a task with a thread of its own is an interpreter
// thread object (threading.Thread) whose target is the body bound to the
// task; the runnable's run driver gives the start semaphore.
//
// Hot paths (the run loop per cycle, message sending per message): the
// validity, the data mutex, the runnable's timing card and abort flag, the
// send operator, the run number and its increment are C getsets and methods
// over the slots; the rest is thin. The members the runnable's run driver
// reads and sets on every cycle and message (state queries, execution phase,
// API context, run number, status, self-check result, error) are offered as
// a native table in the class attribute _AbsCoreTask__capi for tasks of
// exactly this class (capi/coretask.hpp).
//
// Like every framework task it reports refusals by code and answers False
// or None; nothing raises on purpose.
#include "taskops.hpp"

#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/memberset.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/slotaccess.hpp>

namespace py = pybind11;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object absCoreTask, pcFaultHandler, absRunnable, taskProfile, override_;
    py::object taskType, scrID, lcCompID;
    py::object mutexCls, taskStatus, taskEmblem;
    ClassHandle cls;
};
zeqkit::ModuleState<Refs> refs;
taskops::TaskOps* ops = nullptr;

// Slots of _CoreTask, mangled.
constexpr const char* kR = "_CoreTask__r";
constexpr const char* kS = "_CoreTask__s";
constexpr const char* kBA = "_CoreTask__bA";
constexpr const char* kMa = "_CoreTask__ma";
constexpr const char* kMd = "_CoreTask__md";
constexpr const char* kTp = "_CoreTask__tp";

using namespace taskops;

// ================================================================ synchronous start

// Runs the whole task on its enclosed host thread, which must be the calling
// thread. Takes no lock; an exception of the run propagates to the caller.
void SyncStart(py::handle self) {
    py::object host = self.attr("dHThrd");
    if (host.is_none() || !HostAlive(host)) {
        ops->Report(false, "VUE_00020");
        return;
    }
    if (!Truth(ops->taskTools.attr("IsCurPyThread")(host))) {
        ops->Report(false, "VUE_00021");
        return;
    }
    ops->RequestState(self, "eRunning");
    refs->absCoreTask.attr("CreateLcTLB")(self);
    self.attr("_SetTaskXPhase")(ops->xphase.attr("eFwHandling"));
    Slot(self, kR).attr("_Run")(py::none());
    if (self.attr("taskEmblem").is_none()) {
        ops->Report(true, "VFE_00206");
        return;
    }
    ops->SetFinalState(self);
}

// ================================================================ thread body

void RunTaskBody(py::handle self) {
    ops->RunBody(self, [](py::handle self, taskops::StartGiver& giver) {
        ops->RequestState(self, "eRunning");
        self.attr("CreateLcTLB")();
        self.attr("_SetTaskXPhase")(ops->xphase.attr("eFwHandling"));
        py::object rbl = Slot(self, kR);
        if (rbl.is_none()) return;  // cleaned up meanwhile: the semaphore is given on the way out
        rbl.attr("_Run")(giver.sem);
        giver.given = true;  // the run driver gives it on every path
        if (self.attr("taskEmblem").is_none()) {
            ops->Report(true, "VFE_00206");
            return;
        }
        ops->SetFinalState(self);
    });
}

// ================================================================ hooks

py::object GetLcCompID(py::handle self) {
    if (ops->Invalid(self)) return refs->lcCompID.attr("eMiscComp");
    py::object rbl = Slot(self, kR);
    if (rbl.is_none() || Is(rbl, "_isInvalid")) return refs->lcCompID.attr("eMiscComp");
    return rbl.attr("_rblType").attr("toLcCompID");
}

py::object PcSelfCheck(py::handle self) {
    py::object rbl = Slot(self, kR);
    if (rbl.is_none()) return refs->scrID.attr("eScrNA");
    return rbl.attr("_PcSelfCheck")();
}

// Hands the lifecycle proxy to the runnable (which hands it on to its
// user-task connection), only while the task holds one.
void PropagateLifeProxy(py::handle self, py::object lifeProxy_) {
    if (ops->Invalid(self)) return;
    Hold md;
    if (!md.Take(*ops, Slot(self, kMd))) return;
    py::object rbl = Slot(self, kR);
    if (rbl.is_none() || !Truth(self.attr("_PcIsLifeProxySet")())) return;
    rbl.attr("_PcSetLifeProxy")(lifeProxy_.is_none() ? py::object(self.attr("_PcGetLifeProxy")()) : lifeProxy_);
}

// The task's errors are filed in its runnable's fault handler (the task's
// error object notifies the runnable), so an exception that escaped the
// runnable is settled against that handler; the task's own holds no error
// and would find it missing. The step ends as failed.
py::object HandleXcp(py::handle self, py::object xcp_, py::object bCaughtByApiXtor_) {
    py::object rbl = ops->Invalid(self) ? py::object(py::none()) : Slot(self, kR);
    if (rbl.is_none()) return refs->absCoreTask.attr("_HandleXcp")(self, xcp_, bCaughtByApiXtor_);
    return rbl.attr("_HMPKBA")(xcp_, py::arg("bCaughtByApiXtor_") = bCaughtByApiXtor_);
}

py::object CreateCeaseTLB(py::handle self, py::object bEnding_) {
    if (ops->Invalid(self)) return py::none();
    py::object rbl = Slot(self, kR);
    if (rbl.is_none()) return py::none();
    return rbl.attr("_CreateCeaseTLB")(py::arg("bEnding_") = bEnding_);
}

py::object ResourceTimer(py::handle self) {
    py::object tp = Slot(self, kTp);
    return tp.is_none() ? py::object(py::none()) : py::object(tp.attr("timerResource"));
}

// ================================================================ construction

// Releases what a refused construction made and leaves the task invalid and
// cleaned up. The runnable is forgotten, not cleaned up.
void CleanUpOnCtorFailure(py::handle self, py::object tskError_, py::object terrCIF_, py::object tskBadge_,
                          py::object fwtPrf_, py::object ma_, py::object md_) {
    ops->CleanUpOnCtorFailure(self, {tskError_, terrCIF_, tskBadge_, fwtPrf_, ma_, md_}, {kR, kS, kBA, kMa, kMd, kTp},
                            refs->absCoreTask);
}

// What a refusal releases, grown step by step as the constructor builds.
struct Built {
    py::object md = py::none(), prf = py::none(), badge = py::none(), cb = py::none(), err = py::none();
    void Fail(py::handle self) const { CleanUpOnCtorFailure(self, err, cb, badge, prf, py::none(), md); }
};

// The profile the constructor makes from its arguments.
py::object BuildProfile(py::object rbl_, py::object taskName_, py::object rmask_, py::object delayedStartMS_,
                        py::object enclHThrd_, py::object bASEnclHThrd_, py::object args_, py::object kwargs_,
                        py::object tpAttrs_) {
    return refs->taskProfile(py::arg("rbl_") = rbl_, py::arg("taskName_") = taskName_, py::arg("rmask_") = rmask_,
                          py::arg("delayedStartMS_") = delayedStartMS_, py::arg("enclHThrd_") = enclHThrd_,
                          py::arg("bASEnclHThrd_") = bASEnclHThrd_, py::arg("args_") = args_,
                          py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
}

void Construct(py::handle self, py::object fwtPrf_, py::object rbl_, py::object taskName_, py::object rmask_,
               py::object delayedStartMS_, py::object enclHThrd_, py::object bASEnclHThrd_, py::object args_,
               py::object kwargs_, py::object tpAttrs_, py::object bCoreMain_) {
    for (const char* s : {kR, kS, kBA, kMa, kMd, kTp}) SetSlot(self, s, py::none());
    refs->absCoreTask.attr("__init__")(self);
    Built b;
    b.md = refs->mutexCls();
    SetSlot(self, kMd, b.md);
    self.attr("_tstMtx") = refs->mutexCls();
    py::object tst = refs->taskStatus(self, self.attr("_tstMtx"));

    // Profile.
    const bool built = fwtPrf_.is_none();
    py::object prf = built ? BuildProfile(rbl_, taskName_, rmask_, delayedStartMS_, enclHThrd_, bASEnclHThrd_, args_,
                                          kwargs_, tpAttrs_)
                           : fwtPrf_;
    const bool isPrf = IsInstance(prf, refs->taskProfile);
    if (built && isPrf) b.prf = prf;
    if (!isPrf || !Is(prf, "isValid")) {
        ops->Report(true, "VFE_00201");
        b.Fail(self);
        return;
    }

    // Runnable and user-task connection.
    py::object rbl = prf.attr("runnable");
    if (!IsInstance(rbl, refs->absRunnable) || Is(rbl, "_isInvalid")) {
        ops->Report(true, "VFE_00202");
        b.Fail(self);
        return;
    }
    py::object rtype = rbl.attr("_rblType");
    const bool xtask = Is(rtype, "isXTaskRunnable");
    py::object conn = xtask ? py::object(rbl.attr("_utConn")) : py::object(py::none());
    if (xtask && conn.is_none()) {
        ops->Report(true, "VFE_00203");
        b.Fail(self);
        return;
    }

    // Kind, id, name.
    const char* kind = "eCoreTask";
    const char* prefix = "eMisc_TNPrefix_DTask";
    bool rc = false;
    py::object taskID;
    if (Truth(bCoreMain_)) kind = "eCoreMainTask";
    else if (xtask) kind = Is(rtype, "isMainXTaskRunnable") ? "eMainXTaskTask" : "eXTaskTask";
    if (xtask) {
        py::object cfg = conn.attr("_taskConfig");
        rc = Is(cfg, "isRcTask");
        prefix = rc ? "eMisc_TNPrefix_CRCTask" : "eMisc_TNPrefix_CXTask";
        taskID = cfg.attr("_bookedTaskID");
    } else {
        py::object ctuid = ops->taskTools.attr("GetNextTaskID")(
            prf.attr("taskRightsMask").attr("hasClientTaskRight"),
            py::arg("bEnclSThrd_") = prf.attr("isEnclosingStartupThread"), py::arg("bAEnclHThrd_") = false);
        taskID = ctuid[py::int_(0)];
    }
    py::object taskType = refs->taskType.attr(kind);
    taskops::TaskOps::Frame f;
    if (!ops->BuildFrame(prf, taskID, prefix, self.attr("_CoreTask__RunThrdTgt"), f)) {
        b.Fail(self);
        return;
    }
    py::object name = f.name, host = f.host;
    const bool encl = Is(prf, "isEnclosingPyThread");
    const bool iq = !prf.attr("internalQueue").is_none() || Is(rbl, "_isSelfManagingInternalQueue");
    b.badge = refs->taskEmblem(py::arg("taskName_") = name, py::arg("taskID_") = taskID,
                            py::arg("threadUID_") = ops->taskTools.attr("GetPyThreadUID")(host),
                            py::arg("taskType_") = taskType, py::arg("trMask_") = prf.attr("taskRightsMask"),
                            py::arg("threadNID_") = f.nid, py::arg("fwsID_") = rtype.attr("toFwcID"),
                            py::arg("bEnclHThrd_") = encl, py::arg("bEnclSThrd_") = prf.attr("isEnclosingStartupThread"),
                            py::arg("bXQ_") = rbl.attr("_isProvidingExternalQueue"), py::arg("bIQ_") = iq,
                            py::arg("bRcTask_") = rc);
    if (b.badge.attr("dtaskUID").is_none()) {
        b.Fail(self);
        return;
    }

    // Error object: every task hears its errors through its runnable, with
    // or without the foreign-error-listener right (which only chooses the
    // extended kind); without the callback the errors of a user task with
    // an external queue would go unreported.
    if (!ops->MakeTaskError(b.md, b.badge, rbl.attr("_OnTENotification"), b.cb, b.err)) {
        b.Fail(self);
        return;
    }

    self.attr("_dHThrd") = host;
    self.attr("_utConn") = conn;
    self.attr("_tskBadge") = b.badge;
    self.attr("_tskError") = b.err;
    self.attr("_tskState") = tst;
    SetSlot(self, kMa, refs->mutexCls());
    SetSlot(self, kTp, prf);
    SetSlot(self, kBA, py::bool_(built));
    SetSlot(self, kR, rbl);

    refs->pcFaultHandler.attr("_SetUpPcEH")(self, b.md);
    if (self.attr("_isForeignErrorListener").is_none()) {
        self.attr("CleanUp")();
        return;
    }
    // A runnable given without a profile gets this one before it is bound.
    if (!Is(rbl, "_isAttachedToFW")) rbl.attr("_RblSetTaskProfile")(prf);
    rbl.attr("_RblSetTask")(self);
    if (!py::object(rbl.attr("_dTask")).is(self)) {
        self.attr("CleanUp")();
        return;
    }
    if (!conn.is_none() && !Truth(conn.attr("_UpdateUTD")(self))) {
        self.attr("CleanUp")();
        return;
    }
    if (Is(prf, "isAutoStartEnclHThrdEnabled")) SyncStart(self);
}

py::object CreateTask(py::object fwtPrf_, py::object rbl_, py::object taskName_, py::object rmask_,
                      py::object delayedStartMS_, py::object enclHThrd_, py::object bASEnclHThrd_, py::object args_,
                      py::object kwargs_, py::object tpAttrs_) {
    if (!fwtPrf_.is_none() && !IsInstance(fwtPrf_, refs->taskProfile)) {
        ops->Report(false, "VUE_00014");
        return py::none();
    }
    py::object t = refs->cls.get()(py::arg("fwtPrf_") = fwtPrf_, py::arg("rbl_") = rbl_, py::arg("taskName_") = taskName_,
                                py::arg("rmask_") = rmask_, py::arg("delayedStartMS_") = delayedStartMS_,
                                py::arg("enclHThrd_") = enclHThrd_, py::arg("bASEnclHThrd_") = bASEnclHThrd_,
                                py::arg("args_") = args_, py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
    if (t.attr("taskEmblem").is_none()) {
        ops->Report(false, "VUE_00013");
        t.attr("CleanUp")();
        return py::none();
    }
    return t;
}

// The clean-up hook: the timer resource, the runnable's binding (only when
// it is bound to this task), the profile the task built, the abstract task,
// then the own fields and mutexes. The runnable itself is its owner's.
void CleanUpTask(py::handle self) {
    if (ops->Invalid(self)) return;
    py::object timer = ResourceTimer(self);
    if (!timer.is_none()) timer.attr("CleanUp")();
    py::object rbl = Slot(self, kR);
    py::object prf = Slot(self, kTp);
    if (!rbl.is_none() && py::object(rbl.attr("_dTask")).is(self)) rbl.attr("_RblSetTask")(py::none());
    if (Truth(Slot(self, kBA)) && !prf.is_none()) prf.attr("CleanUp")();
    refs->absCoreTask.attr("_CleanUp")(self);
    py::object ma = Slot(self, kMa), md = Slot(self, kMd);
    for (const char* s : {kR, kS, kBA, kMa, kMd, kTp}) SetSlot(self, s, py::none());
    if (!ma.is_none()) ma.attr("CleanUp")();
    if (!md.is_none()) md.attr("CleanUp")();
}

// ================================================================ native members
//
// What the run loop reads per cycle and message sending per message: one
// slot read each, names interned at load, no lookup by text.

struct Native {
    zeqkit::Slot md, r, tp, tb, xrn, sr, te;
    PyObject* sXcard = nullptr;      // "_xcard"
    PyObject* sHpKA = nullptr;       // "_hpKA"
    PyObject* sIsInvalid = nullptr;  // "_isInvalid"
    PyObject* sIsCoreMain = nullptr; // "isCoreMain"
    PyObject* baseInc = nullptr;     // _AbsCoreTask._IncEuRNumber
    PyObject* minusOne = nullptr;
    PyObject* ctxDontCare = nullptr;  // neutral API context
    PyObject* xphNA = nullptr;        // neutral execution phase
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    const zeqkit::capi::AbsCoreTaskApi* base = nullptr;  // acoretask's table
    zeqkit::MemberSet scr;  // every self-check result
    zeqkit::KeptOnClasses ceaseKept;  // the class's ceaseTLBState and taskEmblem, as built
};
zeqkit::ModuleState<Native> hotSlots;  // filled once by the init function

// A slot of a valid task; None for an invalid one.
PyObject* GuardedSlot(const zeqkit::Slot& sl, PyObject* self) {
    if (hotSlots->md.IsNone(self)) Py_RETURN_NONE;
    return sl.GetOrNone(self);
}

// -1 error, 1 the framework main task, 0 another task.
int IsCoreMain(PyObject* self) {
    zeqkit::Ref tb(hotSlots->tb.GetOrNone(self));
    if (!tb) return -1;
    if (tb.get() == Py_None) return 0;
    zeqkit::Ref v(PyObject_GetAttr(tb.get(), hotSlots->sIsCoreMain));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// Runs f under the data mutex for the framework main task, else directly
// (zeqkit/mutexscope.hpp). A data mutex cleaned up meanwhile (its take
// refused, or failing once the task dropped it) makes the task invalid:
// neutral answers.
template <typename F>
PyObject* UnderMdForCoreMain(PyObject* self, PyObject* neutral, F f) {
    const int cm = IsCoreMain(self);
    if (cm < 0) return nullptr;
    if (!cm) return f();
    zeqkit::Ref md(hotSlots->md.GetOrNone(self));
    if (!md) return nullptr;
    if (md.get() == Py_None) return Py_NewRef(neutral);
    PyObject* res = nullptr;
    switch (zeqkit::WithMutex(hotSlots->lockApi, md.get(), [&] { res = f(); })) {
        case zeqkit::Under::kRan:
            return res;
        case zeqkit::Under::kUnheld:
            return Py_NewRef(neutral);
        case zeqkit::Under::kError:
            break;
    }
    Py_XDECREF(res);
    // An interrupt of the wait is always the caller's.
    if (!hotSlots->md.IsNone(self) || !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(neutral);
}

PyObject* NIsInvalid(PyObject* self, void*) { return zeqkit::Bool(hotSlots->md.IsNone(self)); }
PyObject* NTdMtx(PyObject* self, void*) { return hotSlots->md.GetOrNone(self); }
PyObject* NDxUnit(PyObject* self, void*) { return GuardedSlot(hotSlots->r, self); }
PyObject* NDaProfile(PyObject* self, void*) { return GuardedSlot(hotSlots->tp, self); }

PyObject* NXCard(PyObject* self, void*) {
    zeqkit::Ref r(GuardedSlot(hotSlots->r, self));
    if (!r || r.get() == Py_None) return r.release();
    return PyObject_GetAttr(r.get(), hotSlots->sXcard);
}

PyObject* NHpKA(PyObject* self, void*) {
    zeqkit::Ref r(hotSlots->r.GetOrNone(self));
    if (!r) return nullptr;
    if (r.get() == Py_None) Py_RETURN_FALSE;
    zeqkit::Ref v(PyObject_GetAttr(r.get(), hotSlots->sHpKA));
    if (!v) return nullptr;
    const int t = PyObject_IsTrue(v.get());
    return t < 0 ? nullptr : zeqkit::Bool(t == 1);
}

PyObject* NSendOperator(PyObject* self, void*) {
    zeqkit::Ref r(GuardedSlot(hotSlots->r, self));
    if (!r || r.get() == Py_None) return r.release();
    zeqkit::Ref inv(PyObject_GetAttr(r.get(), hotSlots->sIsInvalid));
    if (!inv) return nullptr;
    const int t = PyObject_IsTrue(inv.get());
    if (t < 0) return nullptr;
    if (t) Py_RETURN_NONE;
    return r.release();
}

// 1 when the task is invalid or drives no runnable.
bool NoRun(PyObject* self) { return hotSlots->md.IsNone(self) || hotSlots->r.IsNone(self); }

PyObject* NXrNumber(PyObject* self, void*) {
    if (NoRun(self)) Py_RETURN_NONE;
    return UnderMdForCoreMain(self, Py_None, [self]() { return hotSlots->xrn.GetOrNone(self); });
}

PyObject* MIncEuRNumber(PyObject* self, PyObject*) {
    if (NoRun(self)) return Py_NewRef(hotSlots->minusOne);
    return UnderMdForCoreMain(self, hotSlots->minusOne, [self]() { return PyObject_CallOneArg(hotSlots->baseInc, self); });
}

// ---------------------------------------------------------------- native table
//
// The members the run driver of the runnable reads per cycle and per message,
// for a task of exactly this class: each answers what the member answers
// (validity is the data mutex, as _isInvalid says), without the attribute
// look-ups of the member and of the hooks it reaches.

bool Invalid(PyObject* self) { return hotSlots->md.IsNone(self); }

PyObject* TQuery(PyObject* self, int pred) {
    if (Invalid(self)) Py_RETURN_FALSE;
    return hotSlots->base->Query(self, pred);
}
PyObject* TStatusID(PyObject* self) {
    if (Invalid(self)) Py_RETURN_NONE;
    return hotSlots->base->StatusID(self);
}
PyObject* TKeptStatusID(PyObject* self, int own) {
    if (Invalid(self)) return Py_None;
    return hotSlots->base->KeptStatusID(self, own);
}
PyObject* TOwnStatusID(PyObject* self) {
    if (Invalid(self)) Py_RETURN_NONE;
    return hotSlots->base->OwnStatusID(self);
}
int TOwnQuery(PyObject* self, int pred) {
    if (Invalid(self)) return 0;
    return hotSlots->base->OwnQuery(self, pred);
}
PyObject* TUnderMd(PyObject* self, PyObject* neutral, PyObject* (*read)(PyObject*, PyObject*)) {
    zeqkit::Ref md(hotSlots->md.GetOrNone(self));
    if (!md) return nullptr;
    if (md.get() == Py_None) return Py_NewRef(neutral);
    return read(self, md.get());
}
PyObject* TApiContext(PyObject* self) { return TUnderMd(self, hotSlots->ctxDontCare, hotSlots->base->ApiContext); }
PyObject* TXPhase(PyObject* self) { return TUnderMd(self, hotSlots->xphNA, hotSlots->base->XPhase); }
PyObject* TSelfCheckResult(PyObject* self) { return zeqkit::GetMemberOrNone(hotSlots->sr, self, hotSlots->scr); }
PyObject* TKeptSelfCheckResult(PyObject* self) {
    PyObject* v = hotSlots->sr.Borrow(self);  // compared only, until found kept
    if (!v || v == Py_None) return Py_None;   // an empty slot reads as None
    return hotSlots->scr.Kept(v) ? v : nullptr;
}
PyObject* TTaskError(PyObject* self) { return hotSlots->te.GetOrNone(self); }
int TSetXPhase(PyObject* self, PyObject* v) { return Invalid(self) ? 0 : hotSlots->base->SetXPhase(self, v); }
int TSetApiContext(PyObject* self, PyObject* v) { return Invalid(self) ? 0 : hotSlots->base->SetApiContext(self, v); }
int TSetXPhaseOnChange(PyObject* self, PyObject* v) {
    return Invalid(self) ? 0 : hotSlots->base->SetXPhaseOnChange(self, v);
}
int TApiContextAndXPhase(PyObject* self, PyObject** ctx, PyObject** phase) {
    zeqkit::Ref md(hotSlots->md.GetOrNone(self));
    if (!md) return *ctx = *phase = nullptr, -1;
    if (md.get() == Py_None) {
        *ctx = Py_NewRef(hotSlots->ctxDontCare);
        *phase = Py_NewRef(hotSlots->xphNA);
        return 0;
    }
    return hotSlots->base->ApiContextAndXPhase(self, md.get(), ctx, phase);
}
PyObject* TIncEuRNumber(PyObject* self) {
    if (NoRun(self)) return Py_NewRef(hotSlots->minusOne);
    return UnderMdForCoreMain(self, hotSlots->minusOne, [self]() {
        return Invalid(self) ? Py_NewRef(hotSlots->minusOne) : hotSlots->base->IncEuRNumber(self);
    });
}

bool TCeaseStateNone(PyObject* self) {
    return hotSlots->ceaseKept.Kept(Py_TYPE(self), 0) && hotSlots->base->NoCeaseRecord(self);
}
int TEmblemNone(PyObject* self) {
    if (!hotSlots->ceaseKept.Kept(Py_TYPE(self), 1)) return -1;
    return hotSlots->base->NoEmblem(self) ? 1 : 0;
}

zeqkit::capi::FwTaskApi kTaskApi{zeqkit::capi::kFwTaskApiVersion, nullptr, &TQuery, &TStatusID, &TApiContext,
                                 &TXPhase, &TSelfCheckResult, &TTaskError, &TSetXPhase, &TSetApiContext,
                                 &TIncEuRNumber, &TOwnStatusID, &TOwnQuery, &TApiContextAndXPhase,
                                 &TSetXPhaseOnChange, &TCeaseStateNone, &TKeptStatusID, &TKeptSelfCheckResult,
                                 &TEmblemNone};

PyGetSetDef kNativeGetSets[] = {
    {"_isInvalid", NIsInvalid, nullptr, "True while the data mutex is None.", nullptr},
    {"_xcard", NXCard, nullptr, "The runnable's timing card; None when invalid or without runnable.", nullptr},
    {"_dxUnit", NDxUnit, nullptr, "The runnable; None when invalid.", nullptr},
    {"_tdMtx", NTdMtx, nullptr, "The data mutex.", nullptr},
    {"_daprofile", NDaProfile, nullptr, "The task profile; None when invalid.", nullptr},
    {"_hpKA", NHpKA, nullptr, "Whether the runnable's last returned command asks for abort.", nullptr},
    {"sendOperator", NSendOperator, nullptr, "The runnable; None when the task or the runnable is invalid.", nullptr},
    {"_xrNumber", NXrNumber, nullptr, "The run number; None when invalid or without runnable.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kNativeMethods[] = {
    {"_IncEuRNumber", MIncEuRNumber, METH_NOARGS,
     "Adds 1 to the run number; -1 when invalid or without runnable."},
    {nullptr, nullptr, 0, nullptr},
};

void InstallNative(py::handle cls) {
    hotSlots.Create();
    hotSlots->md.Bind(cls.ptr(), kMd);
    hotSlots->r.Bind(cls.ptr(), kR);
    hotSlots->tp.Bind(cls.ptr(), kTp);
    hotSlots->tb.Bind(refs->absCoreTask.ptr(), "_AbsCoreTask__tb");
    hotSlots->xrn.Bind(refs->absCoreTask.ptr(), "_AbsCoreTask__xrn");
    hotSlots->sr.Bind(refs->absCoreTask.ptr(), "_AbsCoreTask__sr");
    hotSlots->te.Bind(refs->absCoreTask.ptr(), "_AbsCoreTask__te");
    hotSlots->sXcard = zeqkit::Intern("_xcard");
    hotSlots->sHpKA = zeqkit::Intern("_hpKA");
    hotSlots->sIsInvalid = zeqkit::Intern("_isInvalid");
    hotSlots->sIsCoreMain = zeqkit::Intern("isCoreMain");
    hotSlots->baseInc = zeqkit::Keep(refs->absCoreTask.attr("__dict__")["_IncEuRNumber"]);
    hotSlots->minusOne = zeqkit::Keep(py::int_(-1));
    hotSlots->lockApi = ops->lockApi;
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    hotSlots->ctxDontCare = zeqkit::Keep(zeqkit::StdAttr(tt, "_ETaskApiContextID").attr("eDontCare"));
    hotSlots->xphNA = zeqkit::Keep(zeqkit::StdAttr(tt, "_ETaskXPhaseID").attr("eNA"));
    hotSlots->scr.LoadAll(refs->scrID);
    hotSlots->base = zeqkit::ImportApi<zeqkit::capi::AbsCoreTaskApi>(
        zeqkit::capi::kAbsCoreTaskModule, zeqkit::capi::kAbsCoreTaskApiName, zeqkit::capi::kAbsCoreTaskApiVersion);
    if (!hotSlots->base) throw py::error_already_set();
    zeqkit::AddGetSets(cls.ptr(), kNativeGetSets);
    zeqkit::AddMethods(cls.ptr(), kNativeMethods);
    static const char* const kCease[] = {"ceaseTLBState", "taskEmblem"};
    hotSlots->ceaseKept.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), kCease, 2);
    kTaskApi.taskType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    cls.attr(zeqkit::capi::kFwTaskApiAttr) = py::capsule(&kTaskApi, zeqkit::capi::kFwTaskApiName);
}

// ================================================================ _CoreTask

void DefineCoreTask(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_CoreTask", py::make_tuple(refs->absCoreTask));
    refs->cls = b.handle();
    b.Slots({"__r", "__s", "__bA", "__ma", "__md", "__tp"});

    auto overriding = [&b](const char* name, py::object fn) { b.Attr(name, refs->override_(zeqkit::AsMethod(fn))); };
    auto overridingProperty = [&b](const char* name, py::object fn) {
        b.Attr(name, refs->override_(zeqkit::StdAttr("builtins", "property")(fn)));
    };
    // The native members take these places once the class exists.
    auto place = [&b](const char* name) { b.Attr(name, py::none()); };

    b.Method("__init__", &Construct, py::arg("self"), py::arg("fwtPrf_") = py::none(), py::arg("rbl_") = py::none(),
             py::arg("taskName_") = py::none(), py::arg("rmask_") = py::none(),
             py::arg("delayedStartMS_") = py::none(), py::arg("enclHThrd_") = py::none(),
             py::arg("bASEnclHThrd_") = py::none(), py::arg("args_") = py::none(), py::arg("kwargs_") = py::none(),
             py::arg("tpAttrs_") = py::none(), py::arg("bCoreMain_") = false);

    place("_isInvalid");
    overridingProperty("_isAutoStartEnclHThrdEnabled", zeqkit::Function("_isAutoStartEnclHThrdEnabled", [](py::handle self) {
        py::object tp = Slot(self, kTp);
        return !tp.is_none() && Truth(tp.attr("isAutoStartEnclHThrdEnabled"));
    }));
    place("_xcard");
    place("_dxUnit");
    place("_tdMtx");
    place("_daprofile");
    place("_hpKA");
    overridingProperty("_logPrefixCtr", zeqkit::Function("_logPrefixCtr", [](py::handle self) {
        return ops->LogPrefix(self) + ops->Text("eMisc_LogPrefix_ExecCounter").attr("format")(self.attr("_xrNumber"));
    }));
    place("sendOperator");
    place("_xrNumber");
    place("_IncEuRNumber");
    overriding("_GetLcCompID", zeqkit::Function("_GetLcCompID", &GetLcCompID));
    overriding("_PcSelfCheck", zeqkit::Function("_PcSelfCheck", &PcSelfCheck));
    overriding("_PropagateLifeProxy", zeqkit::Function("_PropagateLifeProxy", &PropagateLifeProxy,
                                                       py::arg("self"), py::arg("lifeProxy_") = py::none()));
    overriding("_HandleXcp", zeqkit::Function("_HandleXcp", &HandleXcp, py::arg("self"), py::arg("xcp_"),
                                              py::arg("bCaughtByApiXtor_") = true));
    AddStartStopJoin(b, *ops, refs->override_);
    b.Static("_CreateTask", &CreateTask, py::arg("fwtPrf_") = py::none(), py::arg("rbl_") = py::none(),
             py::arg("taskName_") = py::none(), py::arg("rmask_") = py::none(),
             py::arg("delayedStartMS_") = py::none(), py::arg("enclHThrd_") = py::none(),
             py::arg("bASEnclHThrd_") = py::none(), py::arg("args_") = py::none(), py::arg("kwargs_") = py::none(),
             py::arg("tpAttrs_") = py::none());
    overriding("_CleanUp", zeqkit::Function("_CleanUp", &CleanUpTask));

    b.Method("_CreateCeaseTLB", &CreateCeaseTLB, py::arg("self"), py::arg("bEnding_") = false);
    b.Property("__logPrefix", [](py::handle self) { return ops->LogPrefix(self); });
    b.Property("__resourceTimer", [](py::handle self) { return ResourceTimer(self); });
    b.Method("__SyncStart", [](py::handle self) { SyncStart(self); });
    b.Method("__CleanUpOnCtorFailure", &CleanUpOnCtorFailure, py::arg("self"), py::arg("tskError_") = py::none(),
             py::arg("terrCIF_") = py::none(), py::arg("tskBadge_") = py::none(), py::arg("fwtPrf_") = py::none(),
             py::arg("ma_") = py::none(), py::arg("md_") = py::none());

    b.Property("__startStopSem", [](py::handle self) { return ops->StartStopSem(self); });
    b.Method("__RunThrdTgt", [](py::handle self) { RunTaskBody(self); });
    py::object cls = b.Build();
    InstallNative(cls);
}

}  // namespace

ZEQKIT_MODULE(coretask, m) {
    m.doc() = "Framework task: drives one runnable on a Python thread of its own or on an enclosed host thread.";
    refs.Create();
    static constexpr taskops::TaskKind kKind = {
        kMd, kMa, kS, "_CoreTask__startStopSem", "eMisc_LogPrefix_Task",
        "VFE_00196", "VFE_00197", "VFE_00220", "VFE_00209", "VUE_00017", "VUE_00018",
        "VFE_00205", "VFE_00207", "VFE_00208", &SyncStart};
    ops = new taskops::TaskOps(m, kKind);
    using zeqkit::ImportFrom;
    auto from = [&m](const char* mod, const char* name) { return ImportFrom(m, mod, name); };
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->override_ = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    refs->taskType = from(tt, "_ETaskType");
    refs->scrID = from(tt, "_ETaskSelfCheckResultID");
    refs->taskStatus = from("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    refs->taskEmblem = from("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem");
    refs->lcCompID = from("_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    refs->pcFaultHandler = from("_rfw.fwssys.fwerrh.pcfaulthandler", "_PcFaultHandler");
    refs->mutexCls = from("_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->absCoreTask = from("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    refs->absRunnable = from("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
    refs->taskProfile = from("_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile");
    DefineCoreTask(m);
}
