// Runnable core: what the sources of the one runnablecore library share.
// The objects of other modules are resolved once at load and kept in the
// module's one Refs record (the only state of the library).
#pragma once

#include <zeqkit/report.hpp>
#include <zeqkit/capi/apigate.hpp>
#include <zeqkit/capi/apigated.hpp>
#include <zeqkit/capi/corequeue.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/capi/pcfaulthandler.hpp>
#include <zeqkit/capi/runnable.hpp>
#include <zeqkit/capi/svcdisp.hpp>
#include <zeqkit/capi/taskstatus.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/interrupt.hpp>
#include <zeqkit/memberset.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/threadslots.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <utility>

namespace rblcore {

namespace py = pybind11;

struct Refs {
    // commontypes / commontypes2
    py::object slotsBase, commonDefines, strEmpty;
    py::object xcmd, xcmdContinue, xcmdStop, xcmdAbort, xcmdConvert;
    // front-end
    py::object apiXcmd, taskXcp, ixPayload;
    // logging and texts
    py::object vlogport, logport, codes;
    zeqkit::TextDb texts;
    // task utilities
    py::object rblType, rblTag, execStep, apiGuide, taskXPhase, taskApiContext, runProgress, feasibility,
        selfCheckResult, taskTools, taskStatus, taskXSheet, timeAlert, baseTools;
    py::object sleepMS;  // _TaskTools.SleepMS as loaded: the run-phase pause stands for it
    py::object mutexCls, binSem;
    py::object svcsshare, taskadmin;
    py::object iUTaskConn, iUTAgent, iXUnit, iDispAgent;
    py::object pcfh, proxyClient, cbID;
    py::object ceaseState, ceaseNone;
    py::object lcOpMode;
    py::object dispFilter, dispRegistry, hmcm;
    PyObject* (*makeMessage)(PyObject*) = nullptr;  // hmcm natively, while it is the gateway's own
    py::object coreCallable, timeoutCls, errorImpact;
    py::object faultLog, fatalLog, isXTXcp, xcpRootBase, zeqBaseXcp;
    py::object coreMessage;
    // classes of this module
    py::object fwXUnit, runnable, plan, table, line, executor;
    // the execution API tags, in tag order, with their guide property names
    std::vector<std::pair<py::object, std::string>> execTags;
    // members the per-cycle and per-message paths use, looked up once
    py::object stProcAborted, stProcCanceled, stProcStopped, xcmdCancel, phaseFwHandling;
    py::object ctxProcExtQueue, ctxProcIntQueue, ctxRun, phaseRblProcExtQueue;  // the queue processing's context and phase
    std::vector<PyObject*> phaseMembers;  // the phase class's members (its class keeps them), compared by address
    py::object kwApplyConvert;  // ("bApplyConvertBefore_",)
    // The guide class, and its own _SetGetReturnedExecCmd while it keeps it.
    PyTypeObject* apiGuideType = nullptr;
    zeqkit::KeptMembers guideSetGet;
    zeqkit::Slot guideXcr;  // the guide's record of the last command (what its own method writes)
    // The front end's four commands and what the conversion makes of each
    // (kept for the life of the process), compared by identity.
    std::pair<PyObject*, PyObject*> feCmds[4] = {};
    py::object kwDeserialize;   // ("pldDump_", "bCustomPL_", "customDesCB_")
    PyTypeObject* xcmdType = nullptr;
    const zeqkit::capi::PcFaultHandlerApi* faultApi = nullptr;
    const zeqkit::capi::LifeProxyClientApi* clientApi = nullptr;  // the lifecycle-proxy client's queries
    zeqkit::KeptOnClasses faultKept;  // the fault handler's own _ProcErrors (faultApi->procErrors)
    const zeqkit::lockres::BaseApi* lockApi = nullptr;  // the mutexes' native table
    zeqkit::capi::FwTaskApiFinder taskApis;  // the bound task's native table, by its class
    zeqkit::capi::SvcDispApiFinder dispApis;  // the class-wide dispatcher's table, by its class
    // The user messages' table, once their module is loaded (a back-log line
    // holds such a message only then).
    zeqkit::LoadedApi<zeqkit::capi::XMsgObjImplApi> xmsg{zeqkit::capi::kXMsgObjImplApiKey};
    // The messaging API's table of its payloads and message views, likewise
    // (a payload or a view exists only once that module is loaded).
    zeqkit::LoadedApi<zeqkit::capi::ApiGatedApi> payApi{zeqkit::capi::kApiGatedApiKey};
    // Enum members the per-step paths compare by identity; which members hold
    // a property is asked of the enum once at load.
    zeqkit::MemberSet scrNOK;            // _ETaskSelfCheckResultID: _isScrNOK
    zeqkit::MemberSet ceaseIsNone;       // _ELcCeaseTLBState: _isNone
    zeqkit::MemberBits stateMonitored;   // _TaskStatus._EState: isRunning or isStopping
    zeqkit::MemberSet modeCease, modePre, modeShut;  // _ELcOperationModeID: the three modes that end a run
    zeqkit::MemberSet modeEnds;  // the three of them in one set (asked on every step)
    // _TaskStatus._EState: the states of each task-state predicate, in the
    // order of the task table's predicates (capi::tpred).
    zeqkit::MemberBits statePred[zeqkit::capi::tpred::kCount];
    zeqkit::MemberBits stateEnded;  // _TaskStatus._EState: isTerminated or isTerminating (one set)
    // The message queue's native table: read when a runnable is first given
    // a queue (the queue module is loaded late), then kept.
    std::atomic<const zeqkit::capi::CoreQueueApi*> queueApi{nullptr};
    // The task status module's table: the end of a task's run that ends the
    // pause of its blocking queue's pop.
    const zeqkit::capi::TaskStatusApi* statusApi = nullptr;
    zeqkit::CodeReport report;  // code-only reports through the direct-print logging
};

extern zeqkit::ModuleState<Refs> refs;

inline py::object Text(const char* id) { return refs->texts.Raw(id); }

using zeqkit::ThreadOwn;
using zeqkit::Truth;
inline bool IsA(py::handle o, py::handle cls) { return zeqkit::IsInstance(o, cls); }

// The message queue's native table when q is exactly the framework queue;
// null for any other queue object (a test double), which is called through
// its methods.
inline const zeqkit::capi::CoreQueueApi* NativeQueue(py::handle q) {
    const zeqkit::capi::CoreQueueApi* a = refs->queueApi.load(std::memory_order_acquire);
    return a && Py_TYPE(q.ptr()) == a->queueType ? a : nullptr;
}
// Reads the queue module's table once; a stand-in module without one
// leaves it unread (its queues go through their methods).
inline void ResolveQueueApi() {
    if (refs->queueApi.load(std::memory_order_acquire)) return;
    if (const zeqkit::capi::CoreQueueApi* a = zeqkit::capi::ImportCoreQueueApi())
        refs->queueApi.store(a, std::memory_order_release);
    else
        PyErr_Clear();
}

// Every function of this library written against the C API runs its body
// under zeqkit::Guard (fastcall.hpp): no exception reaches the interpreter.
//
// Runs f (answering a py::object) and answers its result; an exception of
// any kind that f throws comes out as the interpreter error zeqkit::Guard
// makes of it, thrown as py::error_already_set. Code that handles escaped
// errors (the run driver, the executor) catches that one type only and so
// sees every kind: a C++ exception of its own code as well.
template <typename F>
py::object AsInterpreterError(F&& f) {
    PyObject* r = zeqkit::Guard(std::forward<F>(f));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// obj.<name>() and obj.<name>(arg) with an interned name, without a bound
// method: the result, or the raised error thrown.
inline py::object CallMethod(py::handle obj, py::handle name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object CallMethod(py::handle obj, py::handle name, py::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// isZeqMsg of a message: a user message of exactly its class through its
// module's table, anything else through the member.
inline bool IsZeqMsg(py::handle msg) {
    if (const zeqkit::capi::XMsgObjImplApi* xa = refs->xmsg.Get(); xa && Py_TYPE(msg.ptr()) == xa->messageType) {
        const int zeq = xa->IsZeqMsg(msg.ptr());
        if (zeq < 0) throw py::error_already_set();
        return zeq != 0;
    }
    return Truth(msg.attr(ZEQ_NAME("isZeqMsg")));
}

// A command as a step hands it on: one of the four members the module keeps
// (what a step answers nearly always) borrowed, any other value held. Every
// receiver's steps answer the same members, so a new reference to one is an
// atomic update of a line all their threads write.
inline zeqkit::MaybeRef KeptCmd(py::handle x) {
    PyObject* p = x.ptr();
    if (p == refs->xcmdContinue.ptr() || p == refs->xcmdStop.ptr() || p == refs->xcmdAbort.ptr() ||
        p == refs->xcmdCancel.ptr())
        return zeqkit::MaybeRef::Borrowed(p);
    return zeqkit::MaybeRef(zeqkit::Ref(Py_NewRef(p)));
}

// ag._SetGetReturnedExecCmd(x) (convert false: with bApplyConvertBefore_=
// False): the guide class's own method called directly while the class
// keeps it, else by its name. The recorded command as KeptCmd hands it on,
// or the raised error thrown.
inline zeqkit::MaybeRef SetGetReturned(py::handle ag, py::handle x, bool convert) {
    // The command is the one positional argument; the switch follows it as
    // a keyword, except for the guide's own method, which takes it by its
    // place (no keyword to match).
    PyObject* argv[] = {ag.ptr(), x.ptr(), Py_False};
    PyObject* kw = convert ? nullptr : refs->kwApplyConvert.ptr();
    const zeqkit::KeptMembers& kept = refs->guideSetGet;
    const bool own = Py_TYPE(ag.ptr()) == refs->apiGuideType && kept.Hold();
    // A value the guide's own method records as it is (no conversion asked,
    // or a command member; a front-end command as its conversion): its
    // record written straight.
    PyObject* v = x.ptr();
    if (own && convert && Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(refs->apiXcmd.ptr()))
        for (const auto& [fe, cmd] : refs->feCmds)
            if (fe == v) v = cmd;
    if (own && (!convert || Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(refs->xcmd.ptr()))) {
        refs->guideXcr.Assign(ag.ptr(), v);
        return KeptCmd(v);
    }
    PyObject* r = own ? kept.CallVector(0, ag.ptr(), argv + 1, convert ? 1 : 2, nullptr)
                      : PyObject_VectorcallMethod(kept.Name(0), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    if (!r) throw py::error_already_set();
    return zeqkit::MaybeRef(zeqkit::Ref(r));
}

// Reads attribute name of obj; a None obj gives fallback.
inline py::object AttrOr(py::handle obj, const char* name, py::object fallback) {
    if (obj.is_none()) return fallback;
    return obj.attr(name);
}

void DefineNested(py::module_& m);          // plan, executor table, back-log line
void DefineFwXUnit(py::module_& m);         // _AbsFwXUnit
void DefineRunnable(py::module_& m);        // _AbsRunnable
void DefineExecutor(py::module_& m);        // _RunnableApiExecutor
void DefineRunDriver(zeqkit::ClassBuilder& b);  // the run-driver members of _AbsRunnable
void DefineLcRole(zeqkit::ClassBuilder& b);     // lifecycle-proxy client role and error callback
void AddLcRoleMethods(py::handle cls);         // after the class is built: the mode watch's two methods
// Whether class t keeps those two methods, and then the mode watch's answer
// to the mode the client read and remembered.
bool KeepsOwnModeAnswer(PyTypeObject* t);
zeqkit::MaybeRef OwnModeAnswer(py::handle self, PyObject* mode);  // the common Continue borrowed
void PublishRunnableApi(py::module_& m);       // the module's native table (capi/runnable.hpp)

// Whether objects of class t find the base's own member (capi::rblmember) of
// the runnable's native table.
bool RblKeeps(PyTypeObject* t, int member);
// Whether they find every member given: bit m of members stands for member m.
bool RblKeepsEvery(PyTypeObject* t, unsigned long long members);
// Reads of the runnable's own state, shared by its sources.
bool RblIsInvalid(py::handle self);
bool RblInLcCeaseMode(py::handle self);
// The runnable's fields the other sources read (slots, read natively).
enum class RF { ft, xp, xtors, ag, iq, xq, xc, utc, s, t, count };
py::object RblField(py::handle self, RF which);
// Whether field which of the runnable self holds v (compared by address, no count).
// It skips RblField's type check: call it only on a self that passed
// RblField already (the same object, its type fixed).
bool RblFieldIs(py::handle self, RF which, PyObject* v);
// The bound task field as a step reads it: borrowed while it holds the task
// that this thread's run holds (OwnTaskScope, which outlives every step of
// the run), a new reference otherwise. Every sender to the task counts its
// object, so a count written per step would pull that line to and fro.
zeqkit::MaybeRef RblBoundTask(py::handle self);
// The API guide field the same way: borrowed while it holds the guide this
// thread's run holds (OwnTaskScope), a new reference otherwise.
zeqkit::MaybeRef RblGuide(py::handle self);
// The bound task's property name, or fallback while unbound.
py::object RblTaskProp(py::handle self, py::handle name, py::handle fallback);
// The members of a bound task (ft, not None) that the run driver uses on
// every cycle and message: natively while ft is exactly a framework task
// class that publishes its table, through the member for any other class.
// before (when given) is called right before a read by name, which may call
// a replaced member.
py::object TaskGet(py::handle ft, py::handle name, void (*before)() = nullptr);  // ft.<name>
// The places of the members TaskGet answers without a look-up by name: the
// state predicates (capi::tpred), then the rest of the task table, then the
// members read through the C getters the task's class holds.
namespace taskat {
enum : int {
    kStatusID = zeqkit::capi::tpred::kCount, kApiContext, kXPhase, kSelfCheck, kTaskError,
    kTable,  // the first member outside the table
    kCeaseState = kTable, kEmblem,
    kCount
};
}
// TaskGet of the member at place which (taskat), the hot paths' read.
py::object TaskGetAt(py::handle ft, int which, void (*before)() = nullptr);
py::object TaskSelfCheck(py::handle ft);  // ft._selfCheckResult
// The truth of TaskGetAt(ft, pred) for a state predicate pred, for a task
// of the native table api (ft's, found by the caller): the same read,
// without an answer object where the answer is a boolean.
bool TaskIsAt(const zeqkit::capi::FwTaskApi* api, py::handle ft, int pred);
// TaskGetAt(ft, kStatusID) borrowed, for a task of the native table api
// (ft's, found by the caller): a member of the task-state enumeration (kept
// for the run) or None; null when that read is to be made instead (a step of
// ft open on this thread, a holder that answers through its members).
PyObject* TaskKeptStatus(const zeqkit::capi::FwTaskApi* api, py::handle ft);
// TaskSelfCheck borrowed, for a task of the native table whose result is
// None or a kept member; null (no error) when it is to be read by
// TaskSelfCheck.
PyObject* TaskKeptSelfCheck(py::handle ft);
void TaskSetXPhase(py::handle ft, py::handle phase);  // ft._SetTaskXPhase(phase)
void TaskSetApiContext(py::handle ft, py::handle ctx);  // ft._SetTaskApiContext(ctx)
// ft.taskApiContext and ft.taskXPhase, in this order (read together).
std::pair<py::object, py::object> TaskApiContextAndXPhase(py::handle ft);
// ft._SetTaskXPhase(phase), for a task of the native table only when its
// phase is not already phase (an unchanged phase is not reported again).
void TaskSetXPhaseOnChange(py::handle ft, py::handle phase);
void TaskIncRunNumber(py::handle ft);  // ft._IncEuRNumber()
void RblClearStopSem(py::handle self);
// boundtask.cpp: a new reference, or the raised error thrown; an int
// status below 0 thrown as the raised error.
py::object Owned(PyObject* r);
void Check(int rc);
// Interns the names of the task members TaskGet answers (at the class's build).
void InitTaskMembers();
// Whether a class keeps the runnable's own _ProcErrorHandlerCallback (bound
// once the class is built): answered from the class's version tag, without
// a look-up in the interpreter's type cache per step.
extern zeqkit::KeptOnClasses ownErrCallbackKept;

// One evaluation step's reads of the bound task's state. After an API call
// the run driver decides what the step's result means with several reads of
// its task's state (its own checks, and those of the fault handler and of
// the command mapping, which ask this runnable's queries), each of them a
// take of the task's state mutex with a check of its host thread. While a
// scope is open on the driver's thread and nothing that may change the state
// has run on it since, those reads answer from the first one: a change made
// meanwhile by another thread is seen by the next step, as if it had come a
// moment later. Only for a task of exactly a framework task class with its
// native table (TaskGet); any other task is read as before. A state change
// the runnable requests and every call that may run application code end
// every open scope of the thread (EndSteps) for the rest of its step, and
// so does a scope closed inside another.
class StepStateScope {
public:
    explicit StepStateScope(py::handle self);
    // The same with the runnable's bound task as the caller has just read it.
    StepStateScope(py::handle self, zeqkit::MaybeRef ft);
    ~StepStateScope();
    StepStateScope(const StepStateScope&) = delete;
    StepStateScope& operator=(const StepStateScope&) = delete;

    // The task's answer to member  of the task table (a predicate or
    // the state id) from the step's read: a new reference, or null when the
    // read does not apply (no open scope for ft, or no state member to
    // answer from); throws the error of the read. innermost: the thread's
    // innermost open scope (null: none).
    static PyObject* Answer(StepStateScope* innermost, const zeqkit::capi::FwTaskApi* api, PyObject* ft, int which);
    // State predicate pred (capi::tpred) of the task the runnable self is
    // bound to, from the step's read of its state as Answer gives it: 1 or
    // 0; -1 while the innermost open scope of this thread is not self's or
    // holds no read yet. (The task is the one the scope read at its start:
    // a rebinding meanwhile is seen by the next step.)
    static int Holds(PyObject* self, int pred);
    // Holds, making the step's read first when the innermost open scope of
    // this thread is self's and has not read yet (what self's TaskIs then
    // answers); -1 while that scope is not self's or answers nothing.
    static int Query(PyObject* self, int pred);
    // The task the innermost open scope of this thread read for the
    // runnable self (borrowed, held by the scope), or null when that scope
    // is not self's or answers nothing: what self's task field read then
    // gives, as the step's state reads are answered from its first.
    static PyObject* Task(PyObject* self);
    // Ends every open scope of the calling thread.
    static void EndSteps();
    // Whether the innermost open scope of this thread answers ft's reads.
    static bool Answers(PyObject* ft);

private:
    // Answer for the scope s (open, on, of ft); api: ft's table.
    static PyObject* AnswerIn(StepStateScope* s, const zeqkit::capi::FwTaskApi* api, int which);

    PyObject* m_self;     // the runnable whose step it is
    zeqkit::MaybeRef m_ft;  // the task read (None, or empty: the scope answers nothing)
    const zeqkit::capi::FwTaskApi* m_api = nullptr;  // its table, found when the scope opened
    zeqkit::MaybeRef m_status;  // its state member once read (borrowed while its holder keeps it)
    bool m_on = false;
    StepStateScope* m_outer = nullptr;
};
// The task whose run the calling thread drives, while the thread is that
// task's host thread (checked once, when the scope opens): the first state
// read of each step then skips the probe of the host thread's liveness,
// which the caller's own running answers. Scopes nest; each gives the outer
// one back when it closes. The run's API guide (guide, if given) is held
// for the scope's time as well: each step records its command there.
class OwnTaskScope {
public:
    explicit OwnTaskScope(py::handle ft, py::object guide = py::object());
    ~OwnTaskScope();
    OwnTaskScope(const OwnTaskScope&) = delete;
    OwnTaskScope& operator=(const OwnTaskScope&) = delete;
    // The task of the innermost open scope of this thread (null: none).
    static PyObject* Task();
    // The guide the innermost open scope of this thread holds (null: none).
    static PyObject* Guide();

private:
    py::object m_guide;  // held while open
    PyObject* m_outerGuide = nullptr;
    py::object m_ft;  // held while open (None: the thread is not its host)
    PyObject* m_outer = nullptr;
};
// The bound task's state predicates of one call, answered from a single
// read of its status (dtaskStatusID, one take of the task-state mutex)
// while the task is a framework task with its native table and the status
// a member of the task-state enumeration; otherwise each predicate is read
// as before. Unbound: every predicate is false.
class TaskStates {
public:
    explicit TaskStates(py::handle self) : m_self(self) {}
    // With the runnable's bound task (its field ft) read by the caller.
    TaskStates(py::handle self, const py::object& ft) : m_self(self) { Bind(ft); }
    // The same with ft's native table as the caller found it
    // (refs->taskApis.Of(ft) for a task, anything for None).
    TaskStates(py::handle self, const py::object& ft, const zeqkit::capi::FwTaskApi* api) : m_self(self) {
        BindWith(ft, api);
    }
    // With the bound task's state ID the caller read just before: borrowed
    // when it is of the task-state enumeration's own class (its members are
    // kept by it for the run, and the caller holds any other such object for
    // the call: the predicates of that class run no code), held otherwise (a
    // predicate asked by name may run code that drops the caller's).
    static TaskStates OfStatus(py::handle self, PyObject* status) {
        TaskStates s(self);
        s.m_st = status;
        if (status && refs->statePred[0].Holds(status) < 0) s.m_status = py::reinterpret_borrow<py::object>(status);
        s.m_loaded = true;
        return s;
    }
    // The state ID the predicates answer from (null: they ask the members).
    PyObject* Status() const { return m_st; }
    // That state ID, handed to the caller with what holds it (hold; empty
    // for a borrowed member): the predicates still answer from it while the
    // caller keeps hold.
    PyObject* TakeStatus(py::object& hold) {
        hold = std::move(m_status);
        return m_st;
    }
    bool Is(int pred, py::handle name) {
        if (!m_loaded) Load();
        if (m_unbound) return false;
        if (m_st) {
            const int h = refs->statePred[pred].Holds(m_st);
            if (h >= 0) return h == 1;
        }
        return Truth(RblTaskProp(m_self, name, py::bool_(false)));
    }

private:
    void Load() {
        Bind(RblField(m_self, RF::ft));
    }
    void Bind(const py::object& ft) { BindWith(ft, ft.is_none() ? nullptr : refs->taskApis.Of(ft.ptr())); }
    void BindWith(const py::object& ft, const zeqkit::capi::FwTaskApi* api) {
        m_loaded = true;
        if (ft.is_none()) {
            m_unbound = true;
            return;
        }
        if (api) {
            if ((m_st = TaskKeptStatus(api, ft))) return;
            m_status = TaskGetAt(ft, taskat::kStatusID);
            m_st = m_status.ptr();
        }
    }
    py::handle m_self;
    py::object m_status;      // the state ID Bind read (held)
    PyObject* m_st = nullptr;  // the one the predicates answer from
    bool m_loaded = false, m_unbound = false;
};

void RblUpdateName(py::handle self);
py::object RblTaskID(py::handle self);
// Registers the default dispatch filter; true when no later attempt is
// needed (made, or not applicable), false while the dispatcher does not run.
bool RblRegisterDefaultFilter(py::handle self);
// Withdraws the default registration at the dispatcher (a receiver that no
// longer operates may withdraw a card that is gone already).
void RblWithdrawDefaultFilter(py::handle self);
// Whether _SetTaskStatus withdrew the default registration on the calling
// thread since the run driver there began its run (the driver resets it).
bool& RblDefaultWithdrawn();
py::object RblFwDispRbl();
py::object RblLcCeaseState(py::handle self);
py::object RblFeasibility(py::handle self, py::object errLog);

// An escaped exception as the handlers take it.
py::object WrapXcp(const py::error_already_set& e);

// The executor, natively: whether x is exactly an executor of this module,
// its parameters and its execution (the abort state is the caller's).
bool IsExecutor(py::handle x);
void ExecutorSetParams(py::handle self, py::handle p1, py::handle p2, py::handle aa, py::handle ak);
// selfCheckNOK (if given): the self-check result of stepRbl's task as the
// execution read it after the call (1 a stop or an abort, 0 none), -1 when
// not read (another runnable's executor, no task, or an escaped exception).
// params (if given): the message function's two parameters, handed to it
// as they are (the executor's own fields are not written).
py::object ExecutorExecute(py::handle self, PyObject* stepRbl = nullptr, int* selfCheckNOK = nullptr,
                           PyObject* const* params = nullptr);
// ExecutorCmd's command as KeptCmd hands it on; stepTask (if given):
// stepRbl's bound task as the read after the call found it, where that read
// took the task's kept self-check (left empty where selfCheckNOK is -1);
// code may have run since (a record released): the caller compares it with
// the runnable's task field (RblFieldIs) before it uses it.
zeqkit::MaybeRef ExecutorCmd(py::handle self, PyObject* stepRbl, int* selfCheckNOK, PyObject* const* params,
                             zeqkit::MaybeRef* stepTask = nullptr);

// A back-log line, natively: whether x is exactly a line of this module, its
// message (rebuilt on first use), sort key and callback.
bool IsLine(py::handle x);
py::object LineMessage(py::handle line);
py::object LineSortKey(py::handle line);
py::object LineUID(py::handle line);  // the message id (None: a cleaned-up line)
py::object LineCallback(py::handle line);
// A new line of the module's class from its seven constructor arguments in
// their order (bXMsg_, msgUID_, msgDump_, pldDump_, bCustomPL_, customDesCB_,
// callback_): made and filled natively while the class keeps the __new__ and
// __init__ it was built with, by a call of the class otherwise.
py::object NewLine(PyObject* const args[7]);
// CleanUp() of a back-log line (its clean-up hook at most once): natively for
// a line of exactly this module's class while the class keeps the CleanUp and
// _CleanUp it had at load, through CleanUp otherwise; throws the raised error.
void LineCleanUp(py::handle line);

// Whether a self-check result (not None) is a stop or an abort (_isScrNOK).
inline bool ScrNOK(py::handle sc) {
    const int r = refs->scrNOK.Holds(sc.ptr());
    return r >= 0 ? r == 1 : Truth(sc.attr(ZEQ_NAME("_isScrNOK")));
}

// _EExecutionCmdID.ConvertFrom(x), answered without a call for a command
// member or a bool.
inline py::object Conv(py::handle x) {
    if (Py_TYPE(x.ptr()) == refs->xcmdType) return py::reinterpret_borrow<py::object>(x);
    if (x.ptr() == Py_True) return refs->xcmdContinue;
    if (x.ptr() == Py_False) return refs->xcmdStop;
    return refs->xcmdConvert(x);
}
// Conv of a reference the caller gives up: a command member is handed on as it is.
inline py::object Conv(py::object&& x) {
    if (Py_TYPE(x.ptr()) == refs->xcmdType) return std::move(x);
    return Conv(py::handle(x));
}
// Conv as KeptCmd hands it on.
inline zeqkit::MaybeRef KeptConv(py::handle x) {
    if (x.ptr() == Py_True) return zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr());
    if (x.ptr() == Py_False) return zeqkit::MaybeRef::Borrowed(refs->xcmdStop.ptr());
    if (Py_TYPE(x.ptr()) == refs->xcmdType) return KeptCmd(x);
    return zeqkit::MaybeRef(zeqkit::Ref(refs->xcmdConvert(x).release().ptr()));
}

}  // namespace rblcore
