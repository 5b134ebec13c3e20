// Framework thread: what the three sources of the XTask execution share.
//
//   corethread_xtask.cpp   the module state of the execution, the executor
//                          (_XTaskApiExecutor._Execute), __EvalXR, the
//                          tear-down and user-error steps, the entries and
//                          their installation on the classes
//   corethread_xrun.cpp    the driver (__ExecuteXTask): set-up, the run-phase
//                          loop, tear-down and the end steps
//   corethread_xcease.cpp  the driver's cease phases of a coordinated
//                          shutdown
//
// The sources of the module are compiled as one unit: a name that is not
// shared through this header lives in an anonymous namespace of its source
// and must not clash with one of the others.
#pragma once

#include <zeqkit/capi/clienttaskconn.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/pcfaulthandler.hpp>
#include <zeqkit/capi/taskstatus.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/interrupt.hpp>
#include <zeqkit/memberset.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <vector>

namespace ctxt {

namespace py = pybind11;
using zeqkit::Ref;
using zeqkit::MaybeRef;
using zeqkit::AttrTruth;
using zeqkit::TruthOf;

// Everything the execution resolves at load: classes, enumeration members,
// functions, keyword-name tuples and slots. Filled once by
// InstallXTaskExecution, read afterwards.
struct XRefs {
    PyObject *threadCls, *xtorCls, *execCmdCls, *feExecCmdCls, *iTaskXcp, *zeqRoot, *zeqBase;
    PyObject *cContinue, *cStop, *cCancel, *cAbort;
    PyObject *feContinue, *feStop, *feCancel, *feAbort;
    PyObject *stProcStopped, *stProcCanceled, *stProcAborted, *stSetupAborted, *stTeardownAborted,
        *stFailedByXCmd, *stFailed, *stCanceled, *stDone;
    PyObject *ctxDontCare, *ctxSetup, *ctxRun, *ctxTeardown;
    PyObject* xphFwHandling;
    PyObject *tagRun, *tagSetUp, *tagTearDown;
    PyObject *scrNA, *scrOK, *scrStop, *scrAbort;
    PyObject *convertFrom, *mapExecState, *isXTXcp, *deCap, *sleepMS, *guideSetGet, *vlogport, *logport, *codes;
    // The cease passes' pause on the lifecycle change signal: _TaskTools.
    // PauseForLcChangeMS, _TaskTools._LcChangeMark, ("mark_",).
    PyObject *pauseLc, *lcMark, *kwMark;
    // The user-task API guide's class and the slot its _SetGetReturnedExecCmd
    // writes: a command recorded in a guide of exactly that class is stored
    // in the slot here, as the guide's own method stores it.
    PyTypeObject* guideType = nullptr;
    zeqkit::Slot guideXcr;
    PyObject* twenty;
    PyObject* kwCaught;  // ("bCaughtByApiXtor_",)
    PyObject* kwTb;      // ("tb_",)
    const zeqkit::lockres::BaseApi* lockApi;
    const zeqkit::capi::TaskStatusApi* statusApi;  // the end of a task's run for the pause between cycles
    zeqkit::KeptMembers statusKept;  // the status holder class's _GetStateID, isRunning and isAborting, as built
    const zeqkit::capi::PcFaultHandlerApi* faultApi;
    // The lifecycle-proxy client's table (a task's own failure), bound by
    // the first run that ends.
    std::atomic<const zeqkit::capi::LifeProxyClientApi*> clientApi{nullptr};
    // The user-task connection's table, found by the first run loop with a connection.
    zeqkit::LoadedApi<zeqkit::capi::ClientTaskConnApi> connApi{zeqkit::capi::kClientTaskConnApiKey};
    zeqkit::Slot xAg, xBTD, xAf, xFid, xHt, xXph, xXh;  // executor
    zeqkit::Slot tAg, tXtors, tS;                      // thread
    // The abstract task's status holder slot, its status and predicate
    // descriptors and the host-thread name (the own-thread state reads).
    zeqkit::Slot tTst;
    // The abstract task's self-check result slot and its descriptor (the
    // result compared by pointer while the class reads it through that
    // descriptor).
    zeqkit::Slot tSr;
    PyObject* absScrD = nullptr;
    // The abstract task's error slot and its taskError descriptor (the slot
    // read in place of the getter while the class reads it through that
    // descriptor).
    zeqkit::Slot tTe;
    PyObject* absTeD = nullptr;
    PyObject* absStatusD = nullptr;
    PyObject* absPredD[zeqkit::capi::tpred::kCount] = {};
    PyObject* sHostThrd = nullptr;
    PyObject* mapExecStateD = nullptr;  // _EExecutionCmdID.__dict__["MapExecState2ExecCmdID"] at load
    // The two members each run step's error processing asks whether a class
    // still holds, answered by the class's version tag: the fault handler's
    // own _ProcErrors (on the thread's class) and MapExecState2ExecCmdID (on
    // the command class) as found at load.
    zeqkit::KeptOnClasses procErrorsKept, mapExecStateKept;
    zeqkit::KeptOnClasses absStatusKept;  // the abstract task's dtaskStatusID, as its subclasses find it
    // The abstract task's table and its own _SetTaskXPhase, _IncEuRNumber.
    const zeqkit::capi::AbsCoreTaskApi* absApi = nullptr;
    PyObject *absSetXPhaseD = nullptr, *absIncEuD = nullptr;
    zeqkit::MemberSet stRunning, stAborting;  // the task states that are running, aborting
    zeqkit::TextDb text;
    zeqkit::CodeReport report;  // reports by code (Aside: an error set is kept)
};
extern zeqkit::ModuleState<XRefs> xrefs;

// ------------------------------------------------------------ small helpers

// Call helpers: a new reference or null with the error set.
inline PyObject* Call0(PyObject* f) { return PyObject_CallNoArgs(f); }
inline PyObject* Call1(PyObject* f, PyObject* a) { return PyObject_CallOneArg(f, a); }
// Calls and drops the result; -1 on error.
inline int Do0(PyObject* f) {
    Ref r(Call0(f));
    return r ? 0 : -1;
}
inline int Do1(PyObject* f, PyObject* a) {
    Ref r(Call1(f, a));
    return r ? 0 : -1;
}


// The truth that the thread's own validity or cease-mode getter answers
// from, for a descriptor that is that getter (1 or 0, -1 with an exception
// set); null for any other descriptor (corethread.cpp).
using TruthFn = int (*)(PyObject* self);
TruthFn OwnGetterTruth(PyObject* descr);

// One property of the thread, read through its descriptor (resolved once).
struct Prop {
    Ref d;
    PyObject* name = nullptr;
    int pred = -1;  // a task-state predicate read natively on the own thread (Ops::BindOwnState), or -1
    // The truth the descriptor's own getter answers from, asked without the
    // getter's boolean (several reads a run cycle); null: through the getter.
    TruthFn truth = nullptr;
    int Bind(PyTypeObject* t, const char* n) {
        // The library's name table first: the driver binds on the task's own
        // thread, where interning a fresh string would take allocator pages.
        PyObject* known = zeqkit::NameOf(n);
        name = known ? known : zeqkit::Intern(n);
        d = Ref(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), name));
        truth = d ? OwnGetterTruth(d.get()) : nullptr;
        return d ? 0 : -1;
    }
    PyObject* Get(PyObject* self) const {
        descrgetfunc g = Py_TYPE(d.get())->tp_descr_get;
        if (!g) return Py_NewRef(d.get());
        return g(d.get(), self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    }
    int Truth(PyObject* self) const {
        if (truth) return truth(self);
        Ref v(Get(self));
        return TruthOf(v.get());
    }
};

// An execution command as a member of _EExecutionCmdID, identity first.
PyObject* ConvertCmd(PyObject* x);
// ConvertCmd handed on without a count change for the four members the
// module keeps (what a step answers nearly always: every thread's steps
// answer the same members, so a new reference to one is an atomic update of
// a line all of them write); any other answer held. Empty on error.
MaybeRef KeptCmd(PyObject* x);

// The thread's mode watch (_HMPKMU; bound: the thread's bound method), see
// corethread.cpp. A new reference or null.
PyObject* ModeWatchOf(PyObject* self, PyObject* bound);

// The operations of one thread that the execution calls; taken once.
struct Ops {
    PyObject* self = nullptr;  // borrowed: the caller holds the thread
    Prop invalid, running, aborting, canceling, failed, terminating, terminated, pendStop, pendCancel, ceaseMode,
        scr, taskError, ceaseTLB, dynTLB, utConn, xCard, ceaseState, emblem, status;
    Ref incEu, setCtx, setXPhase, checkSet, notifyLc, handleXcp, hmpkmu, procErrors, hasLcFailure, getTTMgr,
        getCtx, createCease;
    Ref guide, xtors;
    // The task error object's type and its isErrorFree, resolved at the first read.
    PyTypeObject* teType = nullptr;
    Prop errFree;

    // The thread's state read natively by its own host thread: set by
    // BindOwnState while the class keeps the abstract task's own status
    // and predicate properties and a validity that no instance shadows.
    bool ownState = false;
    // The status holder the task had when BindOwnState ran, held for the
    // run: while the task's slot still holds it, an own-state read uses it
    // without taking it out of the slot again (one critical section and a
    // reference fewer per read; the pointer is only compared).
    Ref ownHolder;
    // _SetTaskXPhase and _IncEuRNumber, bound once, are the abstract task's
    // own: called through its table (BindOwnState).
    bool nativeXPhase = false, nativeIncEu = false;

    int Bind(PyObject* t);
    // Called by the driver on the thread's own host thread, after Bind.
    int BindOwnState();

    // Truth of a property; -1 on error.
    int Is(const Prop& p) const { return ownState && p.pred >= 0 ? OwnQuery(p.pred) : p.Truth(self); }
    // The thread's dtaskStatusID.
    PyObject* StatusID() const { return ownState ? OwnStatusID() : status.Get(self); }
    // OwnStatusID borrowed (TaskStatusApi::KeptStateIDOf): null without an
    // exception when it is to be read as StatusID reads it.
    PyObject* KeptOwnStatusID() const;
    int Request(PyObject* state) const { return Do1(checkSet.get(), state); }
    int SetCtx(PyObject* c) const { return Do1(setCtx.get(), c); }
    int SetXPhase(PyObject* v) const;
    int IncEu() const;
    // The report of the run number that IncEu counted and left to the next
    // phase report, when no phase was set since: 0, -1 with an exception set.
    int ReportEu() const;
    // The number IncEu counted and has not reported yet (null: none).
    mutable Ref pendingEu;

private:
    int OwnQuery(int pred) const;
    PyObject* OwnStatusID() const;
};

// The task's state for the questions asked at one point of a cycle: one
// read of its state (one take of the task-state mutex) answers whether it
// is running and whether it is aborting; a state that is no member of the
// state enumeration (an invalid task answers None) is asked through the
// task's own predicates, as before.
class StateRead {
public:
    explicit StateRead(const Ops& o) : m_o(o) {}
    int Running() { return Answer(xrefs->stRunning, m_o.running); }
    int Aborting() { return Answer(xrefs->stAborting, m_o.aborting); }

private:
    // Held only once a read succeeded: a question after a failed read reads
    // again. The member the holder keeps is held borrowed (no count change
    // on a member every task's cycles read), any other answer as a reference.
    int Answer(const zeqkit::MemberSet& set, const Prop& pred) {
        if (!m_state && m_o.ownState) {
            if (PyObject* kept = m_o.KeptOwnStatusID())
                m_state = MaybeRef::Borrowed(kept);
            else if (PyErr_Occurred())
                return -1;
        }
        if (!m_state) {
            PyObject* r = m_o.StatusID();
            if (!r) return -1;
            m_state = MaybeRef(Ref(r));
        }
        const int held = set.Holds(m_state.get());
        return held >= 0 ? held : m_o.Is(pred);
    }
    const Ops& m_o;
    MaybeRef m_state;
};

// The start arguments of the user's function as a vector call: built once
// per driver (or per call when _Execute is called from outside).
struct ArgVec {
    bool built = false;
    int runWithArgs = -1;  // run function called with the start arguments (no set-up); -1 not yet known
    std::vector<PyObject*> v;  // v[0] is the free slot of the offset convention
    Ref holdArgs, holdKw, kwnames;
    std::vector<Ref> keep;
    Py_ssize_t npos = 0;

    int Build(PyObject* ht);
    PyObject* Call(PyObject* fn) {
        return PyObject_Vectorcall(fn, v.data() + 1, static_cast<size_t>(npos) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.get());
    }
};

// An exception escaped a guarded part of the driver: handed to _HandleXcp;
// answers the command the handling gives. Never fails.
PyObject* HandleDriverXcp(const Ops& o);

// __EvalXR. checkBefore: -1 absent, 0 false, 1 true; executor and xres: null
// when absent. running (optional) is set to 1 when the step's error
// processing answered its command from a read of the thread as running, the
// last read of the step (left as it is otherwise).
PyObject* EvalXR(const Ops& o, PyObject* executor, PyObject* xres, int checkBefore, PyObject* abortState,
                 bool skipErrProc, ArgVec* args, int* running = nullptr);
// EvalXR's command as KeptCmd hands it on (empty on error): the cycle's own.
MaybeRef EvalCmd(const Ops& o, PyObject* executor, PyObject* xres, int checkBefore, PyObject* abortState,
                 bool skipErrProc, ArgVec* args, int* running = nullptr);

// 1: the thread may go on; 0: a framework error stands (task put to abort);
// -1 on error.
int ClearCurUserError(Ops& o);
// The tear-down through its executor.
PyObject* ExecuteTeardown(Ops& o);

// While a driver runs its run-phase loop, the thread's Ops are known on
// that host thread (the scope nests and restores). DrivenStatusID answers
// self.dtaskStatusID from them (answered true; null with an exception set
// on an error) when self is the thread the loop on this host thread drives
// and its class still finds the abstract task's getter; otherwise answered
// false and null, no exception.
struct DrivenScope {
    explicit DrivenScope(const Ops& o);
    ~DrivenScope();
    DrivenScope(const DrivenScope&) = delete;
    DrivenScope& operator=(const DrivenScope&) = delete;
    const Ops* prev;
};
PyObject* DrivenStatusID(PyObject* self, bool& answered);
// The same answer borrowed (an _EState member or None) where the holder
// gives it so (Ops::KeptOwnStatusID); null otherwise (an exception set on an
// error): DrivenStatusID then.
PyObject* DrivenKeptStatusID(PyObject* self);

// ------------------------------------------------------------ the driver

// The execution of one XTask on its thread's host thread. Every step answers
// 0 (or 1 where said) and -1 with an exception set.
struct Driver {
    Ops o;
    ArgVec setupArgs, runArgs;
    Ref setupX, runX;
    bool deferredTeardown = false;
    // The run ended with its tear-down left to the cease phases (the
    // pre-shutdown gate); cleared once that gate has been acted on.
    bool ceaseTeardownDue = false;
    Ref ceaseMark;  // the change signal's mark, taken before the cease pass looked at its record
    // The connection's count of a cycle: natively while the bound
    // _IncEuRNumber is the connection class's own (connSelf is the bound
    // method's self, held by it), through the bound method otherwise.
    PyObject* connSelf = nullptr;
    int (*connIncEu)(PyObject*) = nullptr;

    // Runs a guarded step: an exception is handed to the handler and the
    // driver goes on.
    template <typename F>
    void Guarded(F&& f) {
        if (f() < 0) {
            Ref ignored(HandleDriverXcp(o));
        }
    }
    int Is(const Prop& p) { return o.Is(p); }

    // corethread_xrun.cpp
    void Run();
    int Phases();
    int SetupStep();
    int RunLoop();
    int Cycle(PyObject* connInc, MaybeRef& cmd);
    int CeaseCapable();
    int CsdsEnabled();
    int Teardown(bool setContext);
    int GiveSemaphore();
    int Detach();
    int CeaseRecordStep();
    int FinalState();

    // corethread_xcease.cpp
    int RunCeasePhases();
    int LateCeaseTeardown();
    int PrepareCeasing();
    int EnterCeasing();
    int EndCease();
    int PhaseEntry(py::handle ownState, const char* code, Ref& rec);
    int CeasePause(PyObject* ms);
    int MarkCease();
    int CeaseState(Ref& st);
    PyObject* Record();
};

}  // namespace ctxt
