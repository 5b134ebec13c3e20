// Framework thread, the XTask execution a thread drives, on the thread's own
// host thread (three sources, see corethread_xtask.hpp):
//
//   _CoreThread.__ExecuteXTask           set-up, run-phase loop, tear-down or
//                                        cease phases, final state
//                                        (corethread_xrun.cpp,
//                                        corethread_xcease.cpp)
//   _CoreThread.__EvalXR                 result of one API function (or of a
//                                        value standing for it) -> command
//   _CoreThread.__ExecuteTeardownXTask   the tear-down through its executor
//   _CoreThread.__ClearCurUserError      clears a user error before a step
//   _XTaskApiExecutor._Execute           runs one API function
//
// This source holds the module state of the execution, the executor,
// __EvalXR, the tear-down and user-error steps and the entries.
//
// The run-phase loop is the hot path. When the driver starts it takes once
// what does not change during the run: the executors, the frequency, the
// connection, the bound operations of the thread and of the connection, the
// thread's property descriptors (read afterwards through the descriptor
// itself, no look-up by name), the guide and the start-argument vector of
// the user's function. Commands are classified by identity first (the
// members are resolved at load); other names are interned once (ZEQ_NAME).
// A cycle takes no lock but the task's own (state queries, error object) and
// writes nothing that other tasks share; its pause detaches from the
// interpreter and ends at once on a change of the task's state.
//
// No lock is held across a user callback, a call into the lifecycle proxy
// client, a cease wait or a sleep. _tstMtx is held only for the read and
// clear of the start/stop semaphore slot; the semaphore is given after it
// was released. Exceptions of the phases and of the end steps are classified
// and handed to the task's _HandleXcp; the driver itself always returns.
#include "corethread_xtask.hpp"

#include <zeqkit/classcall.hpp>

#include <optional>

namespace ctxt {

zeqkit::ModuleState<XRefs> xrefs;

// ------------------------------------------------------------ small helpers

namespace {
// Whether x is one of the module's four commands (identity only).
bool IsKeptCmd(PyObject* x) {
    return x == xrefs->cContinue || x == xrefs->cStop || x == xrefs->cCancel || x == xrefs->cAbort;
}
}  // namespace

// An execution command as a member of _EExecutionCmdID, identity first.
MaybeRef KeptCmd(PyObject* x) {
    PyObject* k = nullptr;
    if (IsKeptCmd(x))
        k = x;
    else if (x == Py_True || x == xrefs->feContinue)
        k = xrefs->cContinue;
    else if (x == Py_False || x == xrefs->feStop)
        k = xrefs->cStop;
    else if (x == Py_None || x == xrefs->feAbort)
        k = xrefs->cAbort;
    else if (x == xrefs->feCancel)
        k = xrefs->cCancel;
    if (k) return MaybeRef::Borrowed(k);
    PyObject* r = Call1(xrefs->convertFrom, x);
    return r ? MaybeRef(Ref(r)) : MaybeRef();
}

PyObject* ConvertCmd(PyObject* x) {
    const MaybeRef c = KeptCmd(x);
    return c ? Py_NewRef(c.get()) : nullptr;
}

// ------------------------------------------------------------ bindings

int Ops::Bind(PyObject* t) {
    self = t;
    PyTypeObject* ty = Py_TYPE(t);
    struct {
        Prop* p;
        const char* n;
    } props[] = {{&invalid, "_isInvalid"},      {&running, "isRunning"},         {&aborting, "isAborting"},
                 {&canceling, "isCanceling"},   {&failed, "isFailed"},           {&terminating, "isTerminating"},
                 {&terminated, "isTerminated"}, {&pendStop, "isPendingStopRequest"},
                 {&pendCancel, "isPendingCancelRequest"},                       {&ceaseMode, "_isInLcCeaseMode"},
                 {&scr, "_selfCheckResult"},    {&taskError, "taskError"},       {&ceaseTLB, "_lcCeaseTLB"},
                 {&dynTLB, "lcDynamicTLB"},     {&utConn, "_utConn"},            {&xCard, "xCard"},
                 {&ceaseState, "ceaseTLBState"}, {&emblem, "taskEmblem"}, {&status, "dtaskStatusID"}};
    for (auto& p : props)
        if (p.p->Bind(ty, p.n) < 0) return -1;
    struct {
        Ref* r;
        const char* n;
    } meths[] = {{&incEu, "_IncEuRNumber"},        {&setCtx, "_SetTaskApiContext"},
                 {&setXPhase, "_SetTaskXPhase"},    {&checkSet, "_CheckSetTaskStatus"},
                 {&notifyLc, "_CheckNotifyLcFailure"}, {&handleXcp, "_HandleXcp"},
                 {&hmpkmu, "_HMPKMU"},              {&procErrors, "_ProcErrors"},
                 {&hasLcFailure, "_PcHasLcAnyFailureState"}, {&getTTMgr, "_PcGetTTaskAdmin"},
                 {&getCtx, "_GetTaskApiContext"},   {&createCease, "_CreateCeaseTLB"}};
    for (auto& m : meths) {
        *m.r = Ref(PyObject_GetAttrString(t, m.n));
        if (!*m.r) return -1;
    }
    guide = Ref(xrefs->tAg.Get(t));
    if (!guide) return -1;
    xtors = Ref(xrefs->tXtors.Get(t));
    return xtors ? 0 : -1;
}

namespace {
// Whether bound is the C method that the class dictionary entry d (a method
// descriptor) binds to self: no override and no instance attribute.
bool IsOwnMethod(PyObject* bound, PyObject* self, PyObject* d) {
    if (!d || !bound || !PyCFunction_Check(bound) || PyCFunction_GET_SELF(bound) != self) return false;
    if (Py_TYPE(d) != &PyMethodDescr_Type) return false;
    return reinterpret_cast<PyMethodDescrObject*>(d)->d_method->ml_meth == PyCFunction_GET_FUNCTION(bound);
}
}  // namespace

int Ops::SetXPhase(PyObject* v) const {
    if (!nativeXPhase) return Do1(setXPhase.get(), v);
    const int inv = Is(invalid);
    if (inv != 0) return inv < 0 ? -1 : ReportEu();
    if (pendingEu) {
        const Ref eu(std::move(pendingEu));
        return xrefs->absApi->SetXPhaseAndEu(self, v, eu.get());
    }
    return xrefs->absApi->SetXPhase(self, v);
}

// The cycle's count and its phase reach the dynamic barrier in one report
// while both operations are the abstract task's own: the count is written
// at once, its report goes with the step's first phase (or at the end of a
// cycle that sets none). Nothing between the two reads the barrier's number
// on the task's behalf.
int Ops::IncEu() const {
    if (!nativeIncEu) return Do0(incEu.get());
    const int inv = Is(invalid);
    if (inv != 0) return inv < 0 ? -1 : 0;
    if (nativeXPhase) {
        if (ReportEu() < 0) return -1;
        Ref n(xrefs->absApi->IncEuRNumberUnreported(self));
        if (!n) return -1;
        if (n.get() != Py_None) pendingEu = std::move(n);
        return 0;
    }
    Ref r(xrefs->absApi->IncEuRNumber(self));
    return r ? 0 : -1;
}

int Ops::ReportEu() const {
    if (!pendingEu) return 0;
    const Ref eu(std::move(pendingEu));
    return xrefs->absApi->SetXPhaseAndEu(self, nullptr, eu.get());
}

namespace {
thread_local const Ops* tDriven = nullptr;

// Whether self is the thread the loop on this host thread drives, reading
// its own state, and its class still finds the abstract task's getter.
const Ops* DrivenOwnState(PyObject* self) {
    const Ops* o = tDriven;
    if (!o || o->self != self || !o->ownState) return nullptr;
    return xrefs->absStatusKept.Kept(Py_TYPE(self), 0) ? o : nullptr;
}
}  // namespace

DrivenScope::DrivenScope(const Ops& o) : prev(tDriven) { tDriven = &o; }
DrivenScope::~DrivenScope() { tDriven = prev; }

PyObject* DrivenStatusID(PyObject* self, bool& answered) {
    const Ops* o = DrivenOwnState(self);
    answered = o != nullptr;
    return answered ? o->StatusID() : nullptr;
}
PyObject* DrivenKeptStatusID(PyObject* self) {
    const Ops* o = DrivenOwnState(self);
    return o ? o->KeptOwnStatusID() : nullptr;
}

int Ops::BindOwnState() {
    ownState = false;
    const zeqkit::capi::TaskStatusApi* api = xrefs->statusApi;
    if (!xrefs->absStatusD || status.d.get() != xrefs->absStatusD) return 0;
    // A validity that an instance attribute could shadow is read by name.
    if (!Py_TYPE(invalid.d.get())->tp_descr_set) return 0;
    nativeXPhase = xrefs->absApi && IsOwnMethod(setXPhase.get(), self, xrefs->absSetXPhaseD);
    nativeIncEu = xrefs->absApi && IsOwnMethod(incEu.get(), self, xrefs->absIncEuD);
    // The native reads need the host thread to be the calling one and alive;
    // a host thread that cannot tell leaves every read to the properties,
    // which meet (and report) the same failure.
    Ref thrd(PyObject_GetAttr(self, xrefs->sHostThrd));
    Ref ident(thrd && thrd.get() != Py_None ? PyObject_GetAttr(thrd.get(), ZEQ_NAME("ident").ptr()) : nullptr);
    const bool own = ident && PyLong_Check(ident.get()) &&
                     PyLong_AsUnsignedLong(ident.get()) == PyThread_get_thread_ident();
    Ref isAlive(own ? PyObject_CallMethodNoArgs(thrd.get(), ZEQ_NAME("is_alive").ptr()) : nullptr);
    const int a = isAlive ? PyObject_IsTrue(isAlive.get()) : 0;
    if (a != 1) {
        PyErr_Clear();
        return 0;
    }
    namespace tp = zeqkit::capi::tpred;
    Prop* preds[] = {&running, &aborting, &canceling, &failed, &terminating, &terminated, &pendStop, &pendCancel};
    for (Prop* p : preds) {
        p->pred = -1;
        for (int i = 0; i < tp::kCount; ++i)
            if (xrefs->absPredD[i] && p->d.get() == xrefs->absPredD[i]) p->pred = i;
    }
    ownState = api && api->OwnStateID && api->OwnQuery;
    if (ownState) ownHolder = Ref(xrefs->tTst.Peek(self));
    return 0;
}

namespace {
// The thread's status holder as the abstract task's getters read it: None
// for a slot not set (construction stopped early). The holder pinned by
// BindOwnState while the slot still holds it (borrowed from pinned), else a
// reference taken out of the slot into taken.
PyObject* OwnHolder(PyObject* self, const Ref& pinned, Ref& taken) {
    if (pinned && xrefs->tTst.Borrow(self) == pinned.get()) return pinned.get();
    taken = Ref(xrefs->tTst.GetOrNone(self));
    return taken.get();
}
}  // namespace

int Ops::OwnQuery(int pred) const {
    const int inv = invalid.Truth(self);
    if (inv != 0) return inv < 0 ? -1 : 0;
    Ref taken;
    PyObject* const tst = OwnHolder(self, ownHolder, taken);
    if (tst == Py_None) return 0;
    if (Py_TYPE(tst) != xrefs->statusApi->statusType) {
        const Prop* all[] = {&running, &aborting, &canceling, &failed, &terminating, &terminated, &pendStop, &pendCancel};
        for (const Prop* p : all)
            if (p->pred == pred) return p->Truth(self);
        PyErr_SetString(PyExc_SystemError, "task-state predicate not bound");
        return -1;
    }
    return xrefs->statusApi->OwnQuery(tst, pred);
}

PyObject* Ops::KeptOwnStatusID() const {
    const int inv = invalid.Truth(self);
    if (inv < 0) return nullptr;
    if (inv) return Py_None;
    Ref taken;
    PyObject* const tst = OwnHolder(self, ownHolder, taken);
    if (tst == Py_None) return Py_None;
    if (Py_TYPE(tst) != xrefs->statusApi->statusType) return nullptr;
    return xrefs->statusApi->KeptStateIDOf(tst, self, 1);
}

PyObject* Ops::OwnStatusID() const {
    const int inv = invalid.Truth(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    Ref taken;
    PyObject* const tst = OwnHolder(self, ownHolder, taken);
    if (tst == Py_None) Py_RETURN_NONE;
    if (Py_TYPE(tst) != xrefs->statusApi->statusType) return status.Get(self);
    return xrefs->statusApi->OwnStateID(tst);
}

int ArgVec::Build(PyObject* ht) {
    Ref card(PyObject_GetAttrString(ht, "_xcard"));
    if (!card) return -1;
    Ref args(card.get() == Py_None ? PyTuple_New(0) : PyObject_GetAttrString(card.get(), "args"));
    if (!args) return -1;
    Ref kw(card.get() == Py_None ? Py_NewRef(Py_None) : PyObject_GetAttrString(card.get(), "kwargs"));
    if (!kw) return -1;
    holdArgs = Ref(args.get() == Py_None ? PyTuple_New(0) : PySequence_Tuple(args.get()));
    if (!holdArgs) return -1;
    v.assign(1, nullptr);
    keep.clear();
    npos = PyTuple_GET_SIZE(holdArgs.get());
    for (Py_ssize_t i = 0; i < npos; ++i) v.push_back(PyTuple_GET_ITEM(holdArgs.get(), i));
    kwnames = Ref();
    if (kw.get() != Py_None) {
        if (!PyDict_Check(kw.get())) {
            // Keyword arguments that are no mapping fail like a failing call.
            holdKw = Ref(PyDict_New());
            if (!holdKw || PyDict_Update(holdKw.get(), kw.get()) < 0) return -1;
        } else {
            holdKw = Ref(PyDict_Copy(kw.get()));
            if (!holdKw) return -1;
        }
        const Py_ssize_t n = PyDict_GET_SIZE(holdKw.get());
        if (n > 0) {
            kwnames = Ref(PyTuple_New(n));
            if (!kwnames) return -1;
            Py_ssize_t pos = 0, i = 0;
            PyObject *k, *val;
            while (PyDict_Next(holdKw.get(), &pos, &k, &val)) {
                if (!PyUnicode_Check(k)) {
                    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                    return -1;
                }
                PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(k));
                keep.emplace_back(Py_NewRef(val));
                v.push_back(val);
            }
        }
    }
    built = true;
    return 0;
}

namespace {

// The last self-check result is a stop or an abort; -1 on error.
int ScrNOK(const Ops& o) {
    // Asked up to three times a run cycle. While the thread's class reads the
    // result through the abstract task's own descriptor (a slot read), a
    // result that is one of the members is recognised by the slot's pointer
    // alone: no reference taken, no critical section.
    if (xrefs->absScrD && o.scr.d.get() == xrefs->absScrD) {
        PyObject* v = xrefs->tSr.Borrow(o.self);  // compared only
        if (v == xrefs->scrStop || v == xrefs->scrAbort) return 1;
        if (v == xrefs->scrNA || v == xrefs->scrOK || v == Py_None) return 0;
    }
    Ref r(o.scr.Get(o.self));
    if (!r) return -1;
    PyObject* v = r.get();
    if (v == xrefs->scrStop || v == xrefs->scrAbort) return 1;
    if (v == xrefs->scrNA || v == xrefs->scrOK || v == Py_None) return 0;
    return AttrTruth(v, ZEQ_NAME("_isScrNOK"));
}

// value as the caller goes on with it: one of the module's four commands
// borrowed, anything else held.
MaybeRef HeldCmd(PyObject* value) {
    if (IsKeptCmd(value)) return MaybeRef::Borrowed(value);
    return MaybeRef(Ref(Py_NewRef(value)));
}

// Records a value in the guide, unconverted or converted; answers it as
// HeldCmd hands it on (empty on error). Up to three times a run cycle: a
// guide of exactly the guide class takes a value that needs no conversion
// (any value unconverted, a command as it is) straight into its slot,
// without the call and its argument binding.
MaybeRef GuideRecordCmd(PyObject* guide, PyObject* value, bool convert) {
    if (guide == Py_None) return HeldCmd(value);
    if (Py_TYPE(guide) == xrefs->guideType &&
        (!convert || Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(xrefs->execCmdCls))) {
        xrefs->guideXcr.Assign(guide, value);
        return HeldCmd(value);
    }
    PyObject* args[3] = {guide, value, convert ? Py_True : Py_False};
    PyObject* r = PyObject_Vectorcall(xrefs->guideSetGet, args, 3, nullptr);
    return r ? MaybeRef(Ref(r)) : MaybeRef();
}

// ------------------------------------------------------- exception handling

// The exception as the handler receives it: a public task exception that is
// no user-task exception, and every foreign exception, wrapped with the
// formatted traceback of the exception (made the handled one for the call).
// A keyboard interrupt is noted for the framework call that runs the task on
// the user's thread (zeqkit/interrupt.hpp).
PyObject* Classify(PyObject* exc) {
    zeqkit::NoteInterrupt(exc);
    const int isTX = PyObject_IsInstance(exc, xrefs->iTaskXcp);
    if (isTX < 0) return nullptr;
    const int isRoot = isTX ? 0 : PyObject_IsInstance(exc, xrefs->zeqRoot);
    if (isRoot < 0) return nullptr;
    bool wrap = !isTX && !isRoot;
    if (isTX) {
        Ref x(Call1(xrefs->isXTXcp, exc));
        const int t = TruthOf(x.get());
        if (t < 0) return nullptr;
        wrap = t == 0;
    }
    if (!wrap) return Py_NewRef(exc);
    Ref tb;
    {
        zeqkit::HandledExceptionScope handled(exc);
        tb = Ref(PyObject_CallMethodNoArgs(xrefs->logport, ZEQ_NAME("_GetFormattedTraceback").ptr()));
    }
    if (!tb) return nullptr;
    PyObject* args[2] = {exc, tb.get()};
    return PyObject_Vectorcall(xrefs->zeqBase, args, 1, xrefs->kwTb);
}

}  // namespace

// An exception escaped a guarded part of the driver: classified and handed
// to _HandleXcp as not caught by an executor; answers the command that the
// handling gives (Abort when the handling fails itself, reported). Never
// fails.
PyObject* HandleDriverXcp(const Ops& o) {
    Ref exc(PyErr_GetRaisedException());
    if (!exc) return Py_NewRef(xrefs->cAbort);
    zeqkit::capi::FailureInProcessing busy(xrefs->faultApi);  // a stop requested meanwhile waits for it
    Ref x(Classify(exc.get()));
    PyObject* cmd = nullptr;
    if (x) {
        PyObject* args[2] = {x.get(), Py_False};
        Ref r(PyObject_Vectorcall(o.handleXcp.get(), args, 1, xrefs->kwCaught));
        if (r) cmd = ConvertCmd(r.get());
    }
    if (cmd) return cmd;
    // The handling failed: the error of the handling is reported with the
    // exception that the driver met, and the task is put to abort.
    PyErr_WriteUnraisable(o.self);
    PyErr_SetRaisedException(exc.release());
    PyErr_WriteUnraisable(o.self);
    Ref ab(o.Is(o.aborting) == 1 ? nullptr : Call1(o.checkSet.get(), xrefs->stProcAborted));
    PyErr_Clear();
    return Py_NewRef(xrefs->cAbort);
}

// -------------------------------------------------------------- executor

namespace {

// Whether a value returned by an API function is of an accepted type.
int AcceptedResult(PyObject* r) {
    if (r == Py_None || PyBool_Check(r)) return 1;
    PyTypeObject* t = Py_TYPE(r);
    if (t == reinterpret_cast<PyTypeObject*>(xrefs->execCmdCls) || t == reinterpret_cast<PyTypeObject*>(xrefs->feExecCmdCls))
        return 1;
    int k = PyObject_IsInstance(r, xrefs->execCmdCls);
    if (k != 0) return k;
    return PyObject_IsInstance(r, xrefs->feExecCmdCls);
}

// UE_00258 for a result the task cannot take (None, or another type), as a
// fatal error: the task fails, the lifecycle records it and the report is
// printed when it happens. On a task thread the report raises the task's
// exception (answered by the exception handler); elsewhere it returns.
int ReportBadResult(const Ops& o, PyObject* r) {
    Ref ctx(Call0(o.getCtx.get()));
    if (!ctx) return -1;
    Ref cname(ctx.get() == Py_None ? PyUnicode_FromString("") : PyObject_GetAttrString(ctx.get(), "compactName"));
    if (!cname) return -1;
    Ref dc(Call1(xrefs->deCap, cname.get()));
    if (!dc) return -1;
    Ref fmt(xrefs->text.Get("eMisc_Shared_BAD_XCMD_RETURN_TYPE"));
    if (!fmt) return -1;
    Ref tname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(r)), "__name__"));
    if (!tname) return -1;
    Ref msg(fmt.get() == Py_None ? PyUnicode_FromString("") : PyObject_CallMethod(fmt.get(), "format", "OO",
                                                                                    tname.get(), dc.get()));
    if (!msg) return -1;
    Ref code(PyObject_GetAttrString(xrefs->codes, "UE_00258"));
    if (!code) return -1;
    Ref rr(PyObject_CallMethod(xrefs->logport, "_LogFatalEC", "OO", code.get(), msg.get()));
    return rr ? 0 : -1;
}

int ProcXRAbort(const Ops& o) {
    if (o.Request(xrefs->stFailedByXCmd) < 0) return -1;
    return Do0(o.notifyLc.get());
}

// _Execute: runs the executor's API function once; its command as KeptCmd
// hands it on. Empty only when the exception handler itself raised.
MaybeRef ExecuteCmd(PyObject* xtor, const Ops* given, ArgVec* cache) {
    // The executor's fields in one critical section of it (once per call of
    // an API function: a run cycle reads them every time); an empty one
    // raises as its read would, in the order of the steps.
    const zeqkit::Slot* const kFields[] = {&xrefs->xAg, &xrefs->xFid, &xrefs->xAf, &xrefs->xHt, &xrefs->xXph, &xrefs->xXh};
    PyObject* v[6];
    zeqkit::Slot::GetMany(xtor, kFields, v, 6);
    Ref ag(v[0]), fid(v[1]), af(v[2]), ht(v[3]), xph(v[4]), xh(v[5]);
    auto missing = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (!v[i]) return kFields[i]->Missing(xtor), true;
        return false;
    };
    if (missing(0, 2)) return MaybeRef();
    if (ag.get() == Py_None || fid.get() == Py_None) return MaybeRef::Borrowed(xrefs->cAbort);
    if (missing(2, 3)) return MaybeRef();
    if (af.get() == Py_None) {
        xrefs->report.Aside(true, "VFE_00242", xrefs->vlogport);
        return MaybeRef::Borrowed(xrefs->cAbort);
    }
    if (missing(3, 6)) return MaybeRef();
    std::optional<Ops> local;  // bound only for a thread other than the driver's
    const Ops* o = given;
    if (!o || o->self != ht.get()) {
        local.emplace();
        if (local->Bind(ht.get()) < 0) return MaybeRef();
        o = &*local;
    }
    ArgVec localArgs;
    ArgVec* args = cache ? cache : &localArgs;

    Ref result(Py_NewRef(Py_None));
    MaybeRef recorded;  // the command the guide recorded
    bool failed = false;
    do {
        if (o->SetXPhase(xph.get()) < 0) { failed = true; break; }
        PyObject* tag = fid.get();
        if (tag == xrefs->tagTearDown) {
            Ref td(xrefs->xBTD.Get(xtor));
            if (!td) { failed = true; break; }
            if (td.get() == Py_True) {
                result = Ref(Py_NewRef(xrefs->cStop));
            } else {
                if (xrefs->xBTD.Set(xtor, Py_True) < 0) { failed = true; break; }
                result = Ref(Call0(af.get()));
            }
        } else {
            bool withArgs = tag == xrefs->tagSetUp;
            if (!withArgs) {
                if (args->runWithArgs < 0) {
                    const int su = AttrTruth(ag.get(), ZEQ_NAME("isProvidingSetUpXTask"));
                    if (su < 0) { failed = true; break; }
                    args->runWithArgs = su == 0;
                }
                withArgs = args->runWithArgs == 1;
            }
            if (!withArgs) {
                result = Ref(Call0(af.get()));
            } else {
                if (!args->built && args->Build(ht.get()) < 0) { failed = true; break; }
                result = Ref(args->Call(af.get()));
            }
        }
        if (!result) { failed = true; break; }
        const int ok = result.get() == Py_None ? 0 : AcceptedResult(result.get());
        if (ok < 0) { failed = true; break; }
        if (!ok) {
            if (ReportBadResult(*o, result.get()) < 0) { failed = true; break; }
            result = Ref(Py_NewRef(xrefs->cAbort));
        }
        if (o->SetXPhase(xrefs->xphFwHandling) < 0) { failed = true; break; }
        const int nok = ScrNOK(*o);
        if (nok < 0) { failed = true; break; }
        if (nok) {
            result = Ref(Call1(xrefs->mapExecState, ht.get()));
            if (!result) { failed = true; break; }
        }
        // Converted here (the front-end's members by identity) before the
        // guide records it: the guide keeps a command as it is, so a run
        // function's CONTINUE costs no conversion through the enumeration.
        const MaybeRef cmd = KeptCmd(result.get());
        if (!cmd) { failed = true; break; }
        recorded = GuideRecordCmd(ag.get(), cmd.get(), true);
        if (!recorded) { failed = true; break; }
        if (!nok && recorded.get() == xrefs->cAbort && ProcXRAbort(*o) < 0) { failed = true; break; }
    } while (false);
    if (failed) {
        zeqkit::capi::FailureInProcessing busy(xrefs->faultApi);  // a stop requested meanwhile waits for it
        Ref exc(PyErr_GetRaisedException());
        Ref x(Classify(exc.get()));
        if (!x) return MaybeRef();
        result = Ref(Call1(xh.get(), x.get()));  // what __HandleXcp answers
        if (!result) return MaybeRef();
        return KeptCmd(result.get());
    }
    return KeptCmd(recorded.get());
}

PyObject* Execute(PyObject* xtor, const Ops* given, ArgVec* cache) {
    const MaybeRef c = ExecuteCmd(xtor, given, cache);
    return c ? Py_NewRef(c.get()) : nullptr;
}

}  // namespace

// --------------------------------------------------------------- __EvalXR

namespace {

// The fault handler's error processing, once per step: natively while the
// thread's class keeps the handler's own _ProcErrors, through the operation
// taken when the driver started otherwise (a subclass or a test double).
// The execution-state command of the thread as MapExecState2ExecCmdID
// answers it, its common answer (valid, in no cease mode, running) from the
// own thread's reads while the command class keeps its own function.
//
// The step's error processing asks each of its questions once: the abort
// test before the handler is called is the handler's own abort test too,
// and the cease mode read before the call is the mapped command's. Nothing
// between those reads runs application code; each is asked through the
// same path as before (a predicate replaced on the thread's or on the
// status holder's class is still called, once per step).
bool RunningIsStateRead(const Ops& o);
// While both predicates are the abstract task's own on a holder of exactly
// the holder class (RunningIsStateRead), the abort test and the mapped
// command's running test are answered from one read of the task's state:
// nothing the step's error processing runs between them sets that state.
struct ErrStepReads {
    explicit ErrStepReads(const Ops& ops) : o(ops) {
        if (o.aborting.pred >= 0 && RunningIsStateRead(o)) one.emplace(o);
    }
    int Aborting() {
        if (aborting < 0) aborting = one ? one->Aborting() : o.Is(o.aborting);
        return aborting;
    }
    int Running() { return one ? one->Running() : o.Is(o.running); }
    // Whether the running test is the read of the state after the step.
    bool RunningRead() const { return one.has_value() || RunningIsStateRead(o); }
    const Ops& o;
    int ceaseMode = -1;  // the cease mode read before the handler's call; -1 not read
    int running = -1;    // the mapped command's running read; -1 not read

private:
    int aborting = -1;  // -1 not read (or the read failed)
    std::optional<StateRead> one;
};
PyObject* OwnMapped(void* ctx) {
    ErrStepReads& r = *static_cast<ErrStepReads*>(ctx);
    const Ops& o = r.o;
    if (xrefs->mapExecStateKept.Found(0) == xrefs->mapExecStateD &&
        xrefs->mapExecStateKept.Kept(reinterpret_cast<PyTypeObject*>(xrefs->execCmdCls), 0)) {
        const int inv = o.Is(o.invalid);
        if (inv < 0) return nullptr;
        if (inv) return Py_NewRef(xrefs->cAbort);
        const int cm = r.ceaseMode >= 0 ? r.ceaseMode : o.Is(o.ceaseMode);
        if (cm < 0) return nullptr;
        if (!cm) {
            const int run = r.Running();
            if (run < 0) return nullptr;
            r.running = run;
            if (run) return Py_NewRef(xrefs->cContinue);
        }
    }
    return PyObject_CallMethodOneArg(xrefs->execCmdCls, ZEQ_NAME("MapExecState2ExecCmdID").ptr(), o.self);
}
int OwnAborting(void* ctx) { return static_cast<ErrStepReads*>(ctx)->Aborting(); }

// Whether the thread's running read (Ops::Is) is the read of the state
// after a step (StateRead) too: the abstract task's own predicate, on a
// status holder of exactly the holder class while that class keeps its
// state read and its running and aborting predicates (a replaced one is
// asked at each point of a cycle).
bool RunningIsStateRead(const Ops& o) {
    if (!o.ownState || o.running.pred < 0) return false;
    Ref taken;
    PyObject* const tst = OwnHolder(o.self, o.ownHolder, taken);
    return tst && tst != Py_None && Py_TYPE(tst) == xrefs->statusApi->statusType && xrefs->statusKept.Hold();
}

PyObject* ProcErrors(const Ops& o, ErrStepReads& step) {
    const zeqkit::capi::PcFaultHandlerApi* api = xrefs->faultApi;
    if (xrefs->procErrorsKept.Found(0) == api->procErrors && xrefs->procErrorsKept.Kept(Py_TYPE(o.self), 0)) {
        if (!o.ownState) return api->ProcErrors(o.self, 0);
        const zeqkit::capi::PcFaultHandlerApi::OwnReads reads{&step, &OwnAborting, &OwnMapped};
        return api->ProcErrorsWith(o.self, 0, &reads);
    }
    return Call0(o.procErrors.get());
}

}  // namespace

MaybeRef EvalCmd(const Ops& o, PyObject* executor, PyObject* xres, int checkBefore, PyObject* abortState,
                 bool skipErrProc, ArgVec* args, int* running) {
    if (executor == Py_None) executor = nullptr;
    if (!abortState || abortState == Py_None) abortState = xrefs->stProcAborted;
    if (executor) {
        const int k = PyObject_IsInstance(executor, xrefs->xtorCls);
        if (k < 0) return MaybeRef();
        if (!k) {
            if (!GuideRecordCmd(o.guide.get(), Py_None, false)) return MaybeRef();
            xrefs->report.Aside(true, "VFE_00227", xrefs->vlogport);
            return MaybeRef::Borrowed(xrefs->cAbort);
        }
    }
    if (xres && xres != Py_None) {
        int k = PyBool_Check(xres) ? 1 : PyObject_IsInstance(xres, xrefs->execCmdCls);
        if (k < 0) return MaybeRef();
        if (!k) {
            if (!GuideRecordCmd(o.guide.get(), Py_None, false)) return MaybeRef();
            xrefs->report.Aside(true, "VFE_00228", xrefs->vlogport);
            return MaybeRef::Borrowed(xrefs->cAbort);
        }
    }
    const bool before = checkBefore == 1, after = checkBefore == 0;
    if (!GuideRecordCmd(o.guide.get(), xres ? xres : Py_None, false)) return MaybeRef();
    MaybeRef cmd = MaybeRef::Borrowed(xrefs->cContinue);
    if (before) {
        Ref m(ModeWatchOf(o.self, o.hmpkmu.get()));
        if (!m) return MaybeRef();
        cmd = KeptCmd(m.get());
        if (!cmd) return MaybeRef();
    }
    if (cmd.get() == xrefs->cContinue) {
        if (!executor) {
            cmd = KeptCmd(xres ? xres : Py_None);
            if (!cmd) return MaybeRef();
            if (cmd.get() == xrefs->cStop) {
                const int c = o.Is(o.canceling);
                if (c < 0) return MaybeRef();
                if (c) cmd = MaybeRef::Borrowed(xrefs->cCancel);
            }
        } else {
            cmd = ExecuteCmd(executor, &o, args);
            if (!cmd) return MaybeRef();
        }
        if (cmd.get() == xrefs->cContinue && after) {
            Ref m(ModeWatchOf(o.self, o.hmpkmu.get()));
            if (!m) return MaybeRef();
            cmd = KeptCmd(m.get());
            if (!cmd) return MaybeRef();
        }
    }
    int nok = ScrNOK(o);
    if (nok < 0) return MaybeRef();
    if (cmd.get() == xrefs->cContinue && !skipErrProc) {
        ErrStepReads step(o);
        const int ab = step.Aborting();
        if (ab < 0) return MaybeRef();
        const int cm = ab ? 1 : o.Is(o.ceaseMode);
        if (cm < 0) return MaybeRef();
        step.ceaseMode = cm;
        if (!ab && !cm) {
            Ref p(ProcErrors(o, step));
            if (!p) return MaybeRef();
            cmd = KeptCmd(p.get());
            if (!cmd) return MaybeRef();
            nok = nok && cmd.get() == xrefs->cContinue;
            if (running && step.running == 1 && cmd.get() == xrefs->cContinue && step.RunningRead()) *running = 1;
        }
    }
    if (nok || cmd.get() == xrefs->cContinue) return cmd;
    PyObject* target = nullptr;
    if (cmd.get() == xrefs->cAbort) {
        const int ab = o.Is(o.aborting);
        if (ab < 0) return MaybeRef();
        if (!ab) target = abortState;
    } else {
        int go = o.Is(o.running);
        if (go == 0) go = o.Is(o.pendStop);
        if (go == 0) go = o.Is(o.pendCancel);
        if (go < 0) return MaybeRef();
        if (go) target = cmd.get() == xrefs->cCancel ? xrefs->stProcCanceled : xrefs->stProcStopped;
    }
    if (target && o.Request(target) < 0) return MaybeRef();
    return cmd;
}

PyObject* EvalXR(const Ops& o, PyObject* executor, PyObject* xres, int checkBefore, PyObject* abortState,
                 bool skipErrProc, ArgVec* args, int* running) {
    const MaybeRef c = EvalCmd(o, executor, xres, checkBefore, abortState, skipErrProc, args, running);
    return c ? Py_NewRef(c.get()) : nullptr;
}

// ------------------------------------------------- clear error, tear-down

// 1: the thread may go on; 0: a framework error stands (task put to abort);
// -1 on error.
int ClearCurUserError(Ops& o) {
    // Once a run cycle: the abstract task's own getter reads its slot (None
    // when empty), so the slot is read here without the descriptor call.
    Ref te(xrefs->absTeD && o.taskError.d.get() == xrefs->absTeD ? xrefs->tTe.GetOrNone(o.self)
                                                                   : o.taskError.Get(o.self));
    if (!te) return -1;
    if (te.get() == Py_None) return 1;
    if (Py_TYPE(te.get()) != o.teType) {
        if (o.errFree.Bind(Py_TYPE(te.get()), "isErrorFree") < 0) return -1;
        o.teType = Py_TYPE(te.get());
    }
    const int free = o.errFree.Truth(te.get());
    if (free != 0) return free < 0 ? -1 : 1;
    const int user = AttrTruth(te.get(), ZEQ_NAME("isUserError"));
    if (user < 0) return -1;
    if (user) {
        Ref r(PyObject_CallMethodNoArgs(te.get(), ZEQ_NAME("ClearError").ptr()));
        return r ? 1 : -1;
    }
    int done = o.Is(o.aborting);
    if (done == 0) done = o.Is(o.failed);
    if (done < 0) return -1;
    if (!done) {
        xrefs->report.Aside(true, "VFE_00988", xrefs->vlogport);
        if (o.Request(xrefs->stProcAborted) < 0) return -1;
        if (Do0(o.notifyLc.get()) < 0) return -1;
    }
    return 0;
}

PyObject* ExecuteTeardown(Ops& o) {
    if (o.guide.get() == Py_None) return Py_NewRef(xrefs->cContinue);
    const int td = AttrTruth(o.guide.get(), ZEQ_NAME("isProvidingTearDownXTask"));
    if (td < 0) return nullptr;
    if (!td) return Py_NewRef(xrefs->cContinue);
    if (ClearCurUserError(o) < 0) return nullptr;
    Ref xtor(o.xtors.get() == Py_None
                 ? Py_NewRef(Py_None)
                 : PyObject_CallMethodOneArg(o.xtors.get(), ZEQ_NAME("_GetApiExecutor").ptr(), xrefs->tagTearDown));
    if (!xtor) return nullptr;
    return EvalXR(o, xtor.get(), nullptr, 0, xrefs->stTeardownAborted, false, nullptr);
}

namespace {

// ------------------------------------------------------------ entries
//
// Each runs its body inside the one exception boundary (zeqkit::Guard): the
// body is C API code, but a name interned on first use (ZEQ_NAME) and the
// binding library's helpers it reaches may throw.

PyObject* MExecuteXTask(PyObject* self, PyObject*) {
    return zeqkit::Guard([&]() -> PyObject* {
        Driver d;
        if (d.o.Bind(self) < 0 || d.o.BindOwnState() < 0) return nullptr;
        if (d.o.xtors.get() != Py_None) {
            d.setupX =
                Ref(PyObject_CallMethodOneArg(d.o.xtors.get(), ZEQ_NAME("_GetApiExecutor").ptr(), xrefs->tagSetUp));
            if (!d.setupX) return nullptr;
            d.runX = Ref(PyObject_CallMethodOneArg(d.o.xtors.get(), ZEQ_NAME("_GetApiExecutor").ptr(), xrefs->tagRun));
            if (!d.runX) return nullptr;
        } else {
            d.setupX = Ref(Py_NewRef(Py_None));
            d.runX = Ref(Py_NewRef(Py_None));
        }
        d.Run();
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
        Py_RETURN_NONE;
    });
}

PyObject* MEvalXR(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[5];
    if (!zeqkit::BindArgs("__EvalXR", {"executor_", "xres_", "bCheckBefore_", "abortState_", "bSkipErrProc_"}, 0,
                          args, nargsf, kwnames, a))
        return nullptr;
    return zeqkit::Guard([&]() -> PyObject* {
        Ops o;
        if (o.Bind(self) < 0) return nullptr;
        int before = -1;
        if (a[2] && a[2] != Py_None) {
            const int t = PyObject_IsTrue(a[2]);
            if (t < 0) return nullptr;
            before = t;
        }
        const int skip = a[4] ? PyObject_IsTrue(a[4]) : 0;
        if (skip < 0) return nullptr;
        return EvalXR(o, a[0], a[1] == Py_None ? nullptr : a[1], before, a[3], skip == 1, nullptr);
    });
}

PyObject* MExecuteTeardown(PyObject* self, PyObject*) {
    return zeqkit::Guard([&]() -> PyObject* {
        Ops o;
        if (o.Bind(self) < 0) return nullptr;
        return ExecuteTeardown(o);
    });
}

PyObject* MClearCurUserError(PyObject* self, PyObject*) {
    return zeqkit::Guard([&]() -> PyObject* {
        Ops o;
        if (o.Bind(self) < 0) return nullptr;
        const int r = ClearCurUserError(o);
        return r < 0 ? nullptr : zeqkit::Bool(r == 1);
    });
}

PyObject* MExecute(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_Execute", {"abortState_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return zeqkit::Guard([&] { return Execute(self, nullptr, nullptr); });
}

PyObject* MProcXRAbort(PyObject* self, PyObject*) {
    return zeqkit::Guard([&]() -> PyObject* {
        Ref ht(xrefs->xHt.Get(self));
        if (!ht) return nullptr;
        if (ht.get() == Py_None) Py_RETURN_NONE;
        Ops o;
        if (o.Bind(ht.get()) < 0 || ProcXRAbort(o) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* PXtorInvalid(PyObject* self, void*) {
    return zeqkit::Bool(xrefs->xAg.IsNone(self) || xrefs->xFid.IsNone(self));
}

PyMethodDef kThreadMethods[] = {
    {"_CoreThread__ExecuteXTask", MExecuteXTask, METH_NOARGS,
     "Runs the driven XTask from its set-up to its final state, on the thread's own host thread."},
    {"_CoreThread__EvalXR", ZEQ_FASTCALL(MEvalXR), METH_FASTCALL | METH_KEYWORDS,
     "__EvalXR(executor_=None, xres_=None, bCheckBefore_=None, abortState_=None, bSkipErrProc_=False)"},
    {"_CoreThread__ExecuteTeardownXTask", MExecuteTeardown, METH_NOARGS, "Runs the tear-down through its executor."},
    {"_CoreThread__ClearCurUserError", MClearCurUserError, METH_NOARGS,
     "Clears a current user error; False when a framework error stands."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kXtorMethods[] = {
    {"_Execute", ZEQ_FASTCALL(MExecute), METH_FASTCALL | METH_KEYWORDS,
     "_Execute(abortState_=None): runs the API function once and answers the execution command."},
    {"_XTaskApiExecutor__procXRAbort", MProcXRAbort, METH_NOARGS, "Abort processing of a returned abort."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kXtorGetSets[] = {
    {"_XTaskApiExecutor__isInvalid", PXtorInvalid, nullptr, "Whether the executor is cleaned up.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* Kept(py::handle owner, const char* name) { return zeqkit::Keep(owner.attr(name)); }

}  // namespace

void InstallXTaskExecution(py::module_& m, py::handle threadCls, py::handle xtorCls) {
    (void)m;
    xrefs.Create();
    xrefs->lockApi = zeqkit::ImportLockResApi();
    if (!xrefs->lockApi) throw py::error_already_set();
    xrefs->statusApi = zeqkit::capi::ImportTaskStatusApi();
    if (!xrefs->statusApi) throw py::error_already_set();
    xrefs->statusKept.Bind(xrefs->statusApi->statusType, {"_GetStateID", "isRunning", "isAborting"});
    xrefs->faultApi = zeqkit::ImportApi<zeqkit::capi::PcFaultHandlerApi>(
        zeqkit::capi::kPcFaultHandlerModule, zeqkit::capi::kPcFaultHandlerApiName,
        zeqkit::capi::kPcFaultHandlerApiVersion);
    if (!xrefs->faultApi) throw py::error_already_set();
    {
        static const char* const procErrors[] = {"_ProcErrors"};
        xrefs->procErrorsKept.Bind(xrefs->faultApi->handlerType, procErrors, 1);
    }
    xrefs->text.Load();
    xrefs->threadCls = threadCls.ptr();
    xrefs->xtorCls = xtorCls.ptr();
    py::module_ ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    py::object ec = ct.attr("_EExecutionCmdID");
    xrefs->execCmdCls = zeqkit::Keep(ec);
    xrefs->cContinue = Kept(ec, "eContinueOrOK");
    xrefs->cStop = Kept(ec, "eStopOrNOK");
    xrefs->cCancel = Kept(ec, "eCancelOrNOK");
    xrefs->cAbort = Kept(ec, "eAbortOrFailed");
    xrefs->convertFrom = Kept(ec, "ConvertFrom");
    xrefs->mapExecState = Kept(ec, "MapExecState2ExecCmdID");
    xrefs->mapExecStateD = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(ec.ptr()), ZEQ_NAME("MapExecState2ExecCmdID").ptr());
    Py_XINCREF(xrefs->mapExecStateD);  // kept: compared with what the class holds at each use
    {
        static const char* const mapName[] = {"MapExecState2ExecCmdID"};
        xrefs->mapExecStateKept.Bind(reinterpret_cast<PyTypeObject*>(ec.ptr()), mapName, 1);
    }
    py::module_ api = py::module_::import("zeqkitrte.api");
    py::object fe = api.attr("EExecutionCmdID");
    xrefs->feExecCmdCls = zeqkit::Keep(fe);
    xrefs->feContinue = Kept(fe, "CONTINUE");
    xrefs->feStop = Kept(fe, "STOP");
    xrefs->feCancel = Kept(fe, "CANCEL");
    xrefs->feAbort = Kept(fe, "ABORT");
    xrefs->iTaskXcp = Kept(api, "ITaskException");
    py::module_ zx = py::module_::import("_rfw.fwssys.fwerrh.logs.zeqexception");
    xrefs->zeqRoot = Kept(zx, "_ZeqXcpRootBase");
    xrefs->zeqBase = Kept(zx, "_ZeqBaseException");
    xrefs->isXTXcp = Kept(zx, "_IsXTXcp");
    py::object st = py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.taskstatus").attr("_TaskStatus").attr("_EState");
    xrefs->stRunning.Load(st, {"isRunning"});
    xrefs->stAborting.Load(st, {"isAborting"});
    xrefs->stProcStopped = Kept(st, "eProcessingStopped");
    xrefs->stProcCanceled = Kept(st, "eProcessingCanceled");
    xrefs->stProcAborted = Kept(st, "eProcessingAborted");
    xrefs->stSetupAborted = Kept(st, "eSetupAborted");
    xrefs->stTeardownAborted = Kept(st, "eTeardownAborted");
    xrefs->stFailedByXCmd = Kept(st, "eFailedByXCmdReturn");
    xrefs->stFailed = Kept(st, "eFailed");
    xrefs->stCanceled = Kept(st, "eCanceled");
    xrefs->stDone = Kept(st, "eDone");
    py::module_ tt = py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.tasktools");
    py::object ctx = tt.attr("_ETaskApiContextID");
    xrefs->ctxDontCare = Kept(ctx, "eDontCare");
    xrefs->ctxSetup = Kept(ctx, "eSetup");
    xrefs->ctxRun = Kept(ctx, "eRun");
    xrefs->ctxTeardown = Kept(ctx, "eTeardown");
    xrefs->xphFwHandling = Kept(tt.attr("_ETaskXPhaseID"), "eFwHandling");
    py::object tag = tt.attr("_EUTaskApiFuncTag");
    xrefs->tagRun = Kept(tag, "eXFTRunXTask");
    xrefs->tagSetUp = Kept(tag, "eXFTSetUpXTask");
    xrefs->tagTearDown = Kept(tag, "eXFTTearDownXTask");
    py::object scr = tt.attr("_ETaskSelfCheckResultID");
    xrefs->scrNA = Kept(scr, "eScrNA");
    xrefs->scrOK = Kept(scr, "eScrOK");
    xrefs->scrStop = Kept(scr, "eScrStop");
    xrefs->scrAbort = Kept(scr, "eScrAbort");
    xrefs->sleepMS = Kept(tt.attr("_TaskTools"), "SleepMS");
    xrefs->pauseLc = Kept(tt.attr("_TaskTools"), "PauseForLcChangeMS");
    xrefs->lcMark = Kept(tt.attr("_TaskTools"), "_LcChangeMark");
    xrefs->kwMark = zeqkit::Keep(py::make_tuple("mark_"));
    xrefs->guideSetGet = zeqkit::Keep(tt.attr("_UTaskApiGuide").attr("__dict__")["_SetGetReturnedExecCmd"]);
    xrefs->guideType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(tt.attr("_UTaskApiGuide")));
    xrefs->guideXcr.Bind(reinterpret_cast<PyObject*>(xrefs->guideType), "_UTaskApiGuide__xcr");
    xrefs->deCap = Kept(py::module_::import("_rfw.fwssys.fwcore.base.basetools").attr("_BaseTools"), "_DeCapialize");
    xrefs->vlogport = zeqkit::Keep(py::module_::import("_rfw.fwssys.fwcore.logging.vlogport"));
    xrefs->logport = zeqkit::Keep(py::module_::import("_rfw.fwssys.fwcore.logging.logport"));
    xrefs->codes = zeqkit::Keep(py::module_::import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode"));
    xrefs->twenty = zeqkit::Keep(py::int_(20));
    xrefs->kwCaught = zeqkit::Keep(py::make_tuple("bCaughtByApiXtor_"));
    xrefs->kwTb = zeqkit::Keep(py::make_tuple("tb_"));
    xrefs->xAg.Bind(xrefs->xtorCls, "_XTaskApiExecutor__ag");
    xrefs->xBTD.Bind(xrefs->xtorCls, "_XTaskApiExecutor__bTD");
    xrefs->xAf.Bind(xrefs->xtorCls, "_XTaskApiExecutor__af");
    xrefs->xFid.Bind(xrefs->xtorCls, "_XTaskApiExecutor__fid");
    xrefs->xHt.Bind(xrefs->xtorCls, "_XTaskApiExecutor__ht");
    xrefs->xXph.Bind(xrefs->xtorCls, "_XTaskApiExecutor__xph");
    xrefs->xXh.Bind(xrefs->xtorCls, "_XTaskApiExecutor__xh");
    xrefs->tAg.Bind(xrefs->threadCls, "_CoreThread__ag");
    xrefs->tXtors.Bind(xrefs->threadCls, "_CoreThread__xtors");
    xrefs->tS.Bind(xrefs->threadCls, "_CoreThread__s");
    {
        py::object abs = py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.acoretask").attr("_AbsCoreTask");
        PyTypeObject* at = reinterpret_cast<PyTypeObject*>(abs.ptr());
        xrefs->tTst.Bind(abs.ptr(), "_AbsCoreTask__tst");
        xrefs->tSr.Bind(abs.ptr(), "_AbsCoreTask__sr");
        xrefs->absScrD = _PyType_Lookup(at, ZEQ_NAME("_selfCheckResult").ptr());
        Py_XINCREF(xrefs->absScrD);  // kept: compared with the descriptor the driver binds
        xrefs->tTe.Bind(abs.ptr(), "_AbsCoreTask__te");
        xrefs->absTeD = _PyType_Lookup(at, ZEQ_NAME("taskError").ptr());
        Py_XINCREF(xrefs->absTeD);  // kept, as absScrD
        xrefs->absApi = zeqkit::ImportApi<zeqkit::capi::AbsCoreTaskApi>(
            zeqkit::capi::kAbsCoreTaskModule, zeqkit::capi::kAbsCoreTaskApiName, zeqkit::capi::kAbsCoreTaskApiVersion);
        if (!xrefs->absApi) throw py::error_already_set();
        xrefs->absSetXPhaseD = _PyType_Lookup(at, ZEQ_NAME("_SetTaskXPhase").ptr());
        Py_XINCREF(xrefs->absSetXPhaseD);
        xrefs->absIncEuD = _PyType_Lookup(at, ZEQ_NAME("_IncEuRNumber").ptr());
        Py_XINCREF(xrefs->absIncEuD);
        xrefs->sHostThrd = zeqkit::Intern("dHThrd");
        xrefs->absStatusD = _PyType_Lookup(at, ZEQ_NAME("dtaskStatusID").ptr());
        Py_XINCREF(xrefs->absStatusD);
        {
            static const char* const statusName[] = {"dtaskStatusID"};
            xrefs->absStatusKept.Bind(at, statusName, 1);
        }
        for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i) {
            xrefs->absPredD[i] = _PyType_Lookup(at, zeqkit::Intern(zeqkit::capi::tpred::kNames[i]));
            Py_XINCREF(xrefs->absPredD[i]);  // kept for the life of the interpreter
        }
    }
    zeqkit::AddMethods(xrefs->threadCls, kThreadMethods);
    zeqkit::AddMethods(xrefs->xtorCls, kXtorMethods);
    zeqkit::AddGetSets(xrefs->xtorCls, kXtorGetSets);
}

}  // namespace ctxt
