// Framework thread, the XTask execution (see corethread_xtask.hpp): the
// driver of _CoreThread.__ExecuteXTask on the thread's own host thread:
// set-up, the run-phase loop, tear-down (or the hand-over to the cease
// phases), the end steps and the final state.
//
// The run-phase loop is the hot path: one cycle reads the thread's
// properties through their descriptors, calls the bound operations taken
// once when the driver starts, and looks no name up by string.
#include "corethread_xtask.hpp"

#include <zeqkit/capi/lifeproxyclient.hpp>

#include <climits>

namespace ctxt {

int Driver::SetupStep() {
    if (o.guide.get() == Py_None) return 0;
    const int su = AttrTruth(o.guide.get(), ZEQ_NAME("isProvidingSetUpXTask"));
    if (su <= 0) return su;
    return EvalCmd(o, setupX.get(), nullptr, 0, xrefs->stSetupAborted, false, &setupArgs) ? 0 : -1;
}

// The run-phase loop; answers -1 only when the end of a cycle failed
// and its handling did too.
int Driver::RunLoop() {
    // The native count holds only while this loop's bound method does.
    connSelf = nullptr;
    connIncEu = nullptr;
    Ref conn(o.utConn.Get(o.self));
    if (!conn) return -1;
    Ref connInc;
    if (conn.get() != Py_None) {
        connInc = Ref(PyObject_GetAttr(conn.get(), ZEQ_NAME("_IncEuRNumber").ptr()));
        if (!connInc) return -1;
        const zeqkit::capi::ClientTaskConnApi* api = xrefs->connApi.Get();
        if (api && PyCFunction_Check(connInc.get()) && PyCFunction_GET_FUNCTION(connInc.get()) == api->incEuMeth &&
            PyCFunction_GET_SELF(connInc.get())) {
            connSelf = PyCFunction_GET_SELF(connInc.get());
            connIncEu = api->IncEu;
        }
    }
    Ref card(o.xCard.Get(o.self));
    if (!card) return -1;
    Ref freqObj(card.get() == Py_None ? PyLong_FromLong(0)
                                      : PyObject_GetAttr(card.get(), ZEQ_NAME("runPhaseFreqMS").ptr()));
    if (!freqObj) return -1;
    const long long freq = PyLong_Check(freqObj.get()) ? PyLong_AsLongLong(freqObj.get()) : 0;
    if (freq == -1 && PyErr_Occurred()) return -1;
    // The pause between two cycles: a native wait that the end of the task's
    // run (a stop, cancel or abort request, the coordinated shut-down) ends
    // at once; the sleep where no state holder is found. runEnd keeps the
    // stop valid for the loop.
    zeqkit::WaitStop stop;
    Ref runEnd;
    {
        Ref st(zeqkit::LookUpOrNone(o.self, ZEQ_NAME("_AbsCoreTask__tst").ptr()));
        if (!st) return -1;
        runEnd = Ref(st.get() == Py_None ? Py_NewRef(Py_None) : xrefs->statusApi->RunStop(st.get(), &stop));
        if (!runEnd) return -1;
    }
    const bool native = runEnd.get() != Py_None;
    const DrivenScope driven(o);
    MaybeRef cmd = MaybeRef::Borrowed(xrefs->cContinue);
    while (cmd.get() == xrefs->cContinue) {
        int r = Cycle(connInc.get(), cmd);
        if (o.pendingEu) {
            // A cycle that ended before its step set a phase reports its count here.
            if (r < 0) {
                Ref exc(PyErr_GetRaisedException());
                if (o.ReportEu() < 0) PyErr_WriteUnraisable(o.self);
                PyErr_SetRaisedException(exc.release());
            } else if (o.ReportEu() < 0) {
                r = -1;
            }
        }
        if (r < 0) cmd = MaybeRef(Ref(HandleDriverXcp(o)));
        if (r == 1) break;  // the thread became invalid, or an error stands
        if (cmd.get() != xrefs->cContinue) break;
        if (freq == 0) {
            cmd = MaybeRef::Borrowed(xrefs->cStop);
            Guarded([&] {
                const int run = Is(o.running);
                if (run < 0) return -1;
                return run ? o.Request(xrefs->stProcStopped) : 0;
            });
            break;
        }
        bool interrupted = false;
        if (native) {
            zeqkit::WaitCore own;
            constexpr long long kMaxMs = LLONG_MAX / 1000000LL;
            const long long ms = freq > kMaxMs ? kMaxMs : (freq > 0 ? freq : 1);
            interrupted = zeqkit::PauseOrStop(own, ms * 1000000LL, zeqkit::Signals::kHandle, stop) ==
                          zeqkit::Acq::kInterrupted;
        } else {
            interrupted = !Ref(Call1(xrefs->sleepMS, freqObj.get()));
        }
        if (interrupted) {
            cmd = MaybeRef(Ref(HandleDriverXcp(o)));
        }
    }
    return 0;
}

// One guarded cycle: 0 done (cmd set), 1 the loop ends with cmd, -1 on
// an exception (pending).
int Driver::Cycle(PyObject* connInc, MaybeRef& cmd) {
    const int inv = Is(o.invalid);
    if (inv < 0) return -1;
    if (inv) {
        cmd = MaybeRef::Borrowed(xrefs->cAbort);
        return 1;
    }
    if (o.IncEu() < 0) return -1;
    if (connInc && (connIncEu ? connIncEu(connSelf) : Do0(connInc)) < 0) return -1;
    const int clear = ClearCurUserError(o);
    if (clear < 0) return -1;
    if (!clear) {
        // The task has been put to abort: the run callback is not called
        // again and the loop ends here.
        cmd = MaybeRef::Borrowed(xrefs->cAbort);
        return 1;
    }
    PyObject* xres = nullptr;
    {
        StateRead before(o);
        const int ab = before.Aborting();
        if (ab < 0) return -1;
        if (!ab) {
            const int run = before.Running();
            if (run < 0) return -1;
            xres = run ? Py_True : Py_False;
        }
    }
    MaybeRef c = EvalCmd(o, nullptr, xres, -1, nullptr, true, nullptr);
    if (!c) return -1;
    cmd = std::move(c);
    if (cmd.get() != xrefs->cContinue) return 0;
    int seenRunning = 0;
    c = EvalCmd(o, runX.get(), nullptr, 1, xrefs->stProcAborted, false, &runArgs, &seenRunning);
    if (!c) return -1;
    cmd = std::move(c);
    if (cmd.get() != xrefs->cContinue) return 0;
    // The step's error processing ended on a read of the thread as running:
    // that read is the one after the step.
    if (seenRunning) return 0;
    StateRead after(o);
    const int run = after.Running();
    if (run < 0) return -1;
    if (!run) {
        const int ab = after.Aborting();
        if (ab < 0) return -1;
        c = EvalCmd(o, nullptr, ab ? nullptr : Py_False, -1, nullptr, false, nullptr);
        if (!c) return -1;
        cmd = std::move(c);
    }
    return 0;
}

int Driver::CeaseCapable() {
    Ref dyn(o.dynTLB.Get(o.self));
    if (!dyn) return -1;
    if (dyn.get() == Py_None) return 0;
    const int d = AttrTruth(dyn.get(), ZEQ_NAME("_isDummyTLB"));
    return d < 0 ? -1 : !d;
}
int Driver::CsdsEnabled() {
    Ref dyn(o.dynTLB.Get(o.self));
    if (!dyn) return -1;
    if (dyn.get() == Py_None) return 0;
    return AttrTruth(dyn.get(), ZEQ_NAME("_isCsdsEnabled"));
}

int Driver::Teardown(bool setContext) {
    if (setContext && o.SetCtx(xrefs->ctxTeardown) < 0) return -1;
    Ref r(ExecuteTeardown(o));
    if (!r) return -1;
    return setContext ? o.SetCtx(xrefs->ctxDontCare) : 0;
}

// Steps 1 to 7: set-up, run phase, tear-down.
int Driver::Phases() {
    if (o.SetCtx(xrefs->ctxSetup) < 0 || SetupStep() < 0 || o.SetCtx(xrefs->ctxDontCare) < 0) return -1;
    const int run = Is(o.running);
    if (run <= 0) return run;
    if (o.SetCtx(xrefs->ctxRun) < 0 || RunLoop() < 0 || o.SetCtx(xrefs->ctxDontCare) < 0) return -1;
    const int ab = Is(o.aborting);
    if (ab != 0) return ab < 0 ? -1 : 0;
    const int cm = Is(o.ceaseMode);
    if (cm != 0) {
        if (cm < 0) return -1;
        ceaseTeardownDue = true;
        return 0;
    }
    const int cc = CeaseCapable();
    if (cc < 0) return -1;
    if (cc) {
        const int cs = CsdsEnabled();
        if (cs < 0) return -1;
        if (cs) {
            deferredTeardown = ceaseTeardownDue = true;
            return 0;
        }
    }
    if (o.guide.get() == Py_None) return 0;
    const int td = AttrTruth(o.guide.get(), ZEQ_NAME("isProvidingTearDownXTask"));
    if (td <= 0) return td;
    return Teardown(true);
}

// The start/stop semaphore left in the slot: taken out under _tstMtx,
// given after the mutex is released.
int Driver::GiveSemaphore() {
    Ref sem;
    {
        Ref mtx(PyObject_GetAttr(o.self, ZEQ_NAME("_tstMtx").ptr()));
        if (!mtx) return -1;
        if (mtx.get() != Py_None) {
            // A mutex that refuses the take was cleaned up with the task,
            // whose clean-up drops the semaphore: nothing to give here.
            bool failed = false;
            const zeqkit::Under u = zeqkit::WithMutex(xrefs->lockApi, mtx.get(), [&] {
                sem = Ref(xrefs->tS.Get(o.self));
                failed = !sem || (sem.get() != Py_None && xrefs->tS.Set(o.self, Py_None) < 0);
            });
            if (u == zeqkit::Under::kError || failed) return -1;
        }
    }
    if (!sem || sem.get() == Py_None) return 0;
    Ref r(PyObject_CallMethodNoArgs(sem.get(), ZEQ_NAME("Give").ptr()));
    return r ? 0 : -1;
}

int Driver::Detach() {
    const int term = Is(o.terminated);
    if (term <= 0) return term;
    Ref emblem(o.emblem.Get(o.self));
    if (!emblem) return -1;
    if (emblem.get() == Py_None) return 0;
    const int dx = AttrTruth(emblem.get(), ZEQ_NAME("isDrivingXTask"));
    if (dx <= 0 || o.guide.get() == Py_None) return dx < 0 ? -1 : 0;
    const int td = AttrTruth(o.guide.get(), ZEQ_NAME("isProvidingTearDownXTask"));
    if (td <= 0) return td;
    Ref tt(Call0(o.getTTMgr.get()));
    if (!tt) return -1;
    if (tt.get() == Py_None) return 0;  // no task table without a proxy
    Ref r(PyObject_CallMethodOneArg(tt.get(), ZEQ_NAME("_DetachTask").ptr(), o.self));
    return r ? 0 : -1;
}

int Driver::CeaseRecordStep() {
    const int inv = Is(o.invalid);
    if (inv != 0) return inv < 0 ? -1 : 0;
    int csds = CsdsEnabled();
    if (csds < 0) return -1;
    Ref lf(Call0(o.notifyLc.get()));
    const int f = TruthOf(lf.get());
    if (f < 0) return -1;
    if (f) csds = 1;
    if (!csds) return 0;
    const int cm = Is(o.ceaseMode);
    if (cm != 0) return cm < 0 ? -1 : 0;
    const int cc = CeaseCapable();
    if (cc <= 0) return cc;
    const int ab = Is(o.aborting);
    if (ab < 0) return -1;
    Ref r(Call1(o.createCease.get(), ab ? Py_True : Py_False));
    return r ? 0 : -1;
}

int Driver::FinalState() {
    // A stop or cancel request may land between the queries and the
    // request; the choice is then made again for the state in effect.
    for (int round = 0; round < 4; ++round) {
        const int inv = Is(o.invalid);
        if (inv != 0) return inv < 0 ? -1 : 0;
        const int term = Is(o.terminated);
        if (term < 0) return -1;
        if (term && round > 0) return 0;
        int ab = Is(o.aborting);
        if (ab < 0) return -1;
        // A failure of the task recorded while its error processing was off
        // (the coordinated shut-down) ends it as failed too.
        if (!ab) {
            const zeqkit::capi::LifeProxyClientApi* api = zeqkit::capi::LateLifeProxyClientApi(xrefs->clientApi);
            if (!api || (ab = api->HasOwnFailure(o.self, nullptr, nullptr)) < 0) return -1;
        }
        const int ca = ab ? 0 : Is(o.canceling);
        if (ca < 0) return -1;
        if (o.Request(ab ? xrefs->stFailed : (ca ? xrefs->stCanceled : xrefs->stDone)) < 0) return -1;
        if (round == 0 && term) return 0;
    }
    return 0;
}

void Driver::Run() {
    Guarded([&] {
        const int r = Phases();
        if (r < 0) return -1;
        return 0;
    });
    // After a failed phase the context may still name it.
    Guarded([&] { return o.SetCtx(xrefs->ctxDontCare); });
    const int inv = Is(o.invalid);
    if (inv != 0) {
        if (inv < 0) PyErr_Clear();
        xrefs->report.Aside(true, "VFE_00225", xrefs->vlogport);
        return;
    }
    Guarded([&] {
        const int t = Is(o.terminating);
        if (t != 0) return t < 0 ? -1 : 0;
        return o.Request(xrefs->stProcAborted);
    });
    Guarded([&] { return GiveSemaphore(); });
    Guarded([&] { return Detach(); });
    Guarded([&] { return CeaseRecordStep(); });
    if (deferredTeardown) {
        // The tear-down was left to the cease phases, but no cease record
        // came about: it runs here, unless the task is aborting.
        Guarded([&] {
            const int cm = Is(o.ceaseMode);
            if (cm != 0) return cm < 0 ? -1 : 0;
            const int ab = Is(o.aborting);
            if (ab != 0) return ab < 0 ? -1 : 0;
            ceaseTeardownDue = false;
            return Teardown(true);
        });
    }
    Guarded([&] { return RunCeasePhases(); });
    Guarded([&] { return LateCeaseTeardown(); });
    const int inv2 = Is(o.invalid);
    if (inv2 != 0) {
        if (inv2 < 0) PyErr_Clear();
        xrefs->report.Aside(true, "VFE_00226", xrefs->vlogport);
        return;
    }
    Guarded([&] { return FinalState(); });
}

}  // namespace ctxt
