// The run driver of a runnable: its whole life on its task's thread (start
// hand-shake, set-up, the plan-driven run loop, tear-down or the lifecycle
// cease phases, the end of the run), the evaluation of every API result,
// the processing of the two message queues, sending and triggering.
//
// Everything the run loop needs is read once before the first cycle: the
// plan flags, the executors, the frequency and the task. No lock is held
// across a pause or a queue wait.
#include "rbl.hpp"

#include <zeqkit/late.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <tuple>

namespace rblcore {

py::object WrapXcp(const py::error_already_set& e);

namespace {

using zeqkit::ClassBuilder;

bool IsCmd(py::handle cmd, const py::object& which) { return cmd.is(which); }
bool Cont(py::handle cmd) { return cmd.is(refs->xcmdContinue); }
py::object State(const char* n) { return refs->taskStatus.attr(ZEQ_NAME("_EState")).attr(n); }
py::object Ctx(py::handle n) { return refs->taskApiContext.attr(n); }
bool TaskIs(py::handle self, py::handle name) { return Truth(RblTaskProp(self, name, Py_False)); }
// TaskIs for the state predicate pred (capi::tpred) named name: from the
// open step's read of the task's state while it holds one (what TaskIs
// answers then), through TaskIs otherwise.
bool StepTaskIs(py::handle self, int pred, py::handle name) {
    const int h = StepStateScope::Holds(self.ptr(), pred);
    return h >= 0 ? h == 1 : TaskIs(self, name);
}
constexpr unsigned long long Bit(int member) { return 1ull << member; }

// Drops what a call under zeqkit::Guard answered: its result, or the error it
// raised (for what is done on a best-effort basis).
void Dropped(PyObject* r) {
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

// The task's API context and execution phase, read and set on the bound task.
void SetCtx(py::handle self, py::handle ctx) {
    const zeqkit::MaybeRef ft = RblBoundTask(self);
    if (ft.get() != Py_None) TaskSetApiContext(ft.get(), ctx);
}
void SetPhase(py::handle self, py::handle phase) {
    const zeqkit::MaybeRef ft = RblBoundTask(self);
    if (ft.get() != Py_None) TaskSetXPhase(ft.get(), phase);
}
py::object CurCtx(py::handle self) {
    const zeqkit::MaybeRef ft = RblBoundTask(self);
    if (ft.get() == Py_None) return refs->taskApiContext.attr(ZEQ_NAME("eDontCare"));
    return TaskGet(ft.get(), ZEQ_NAME("taskApiContext"));
}

void IncRunNumber(py::handle self) {
    const zeqkit::MaybeRef ft = RblBoundTask(self);
    if (ft.get() == Py_None) return;
    TaskIncRunNumber(ft.get());
    py::object utc = RblField(self, RF::utc);
    if (!utc.is_none()) CallMethod(utc, ZEQ_NAME("_IncEuRNumber"));
}

// The lifecycle-proxy client's operation-mode watch: natively while the
// runnable's class keeps the client's own _HMPKMU, by name otherwise. Its
// common answer, Continue, borrowed.
zeqkit::MaybeRef ModeWatch(py::handle self) {
    const auto* api = refs->clientApi;
    if (zeqkit::capi::Inherits(api, Py_TYPE(self.ptr()), zeqkit::capi::lpcmember::kModeWatch)) {
        // The client reads and remembers the mode; the runnable's own two
        // methods need no call for a mode that ends no run.
        if (KeepsOwnModeAnswer(Py_TYPE(self.ptr()))) {
            PyObject* owned = nullptr;
            PyObject* mode = api->WatchedMode(self.ptr(), &owned);
            const zeqkit::Ref keep(owned);  // also on a failed read
            if (!mode) throw py::error_already_set();
            return OwnModeAnswer(self, mode);
        }
        PyObject* r = api->ModeWatch(self.ptr());
        if (!r) throw py::error_already_set();
        return zeqkit::MaybeRef(zeqkit::Ref(r));
    }
    return zeqkit::MaybeRef(zeqkit::Ref(CallMethod(self, ZEQ_NAME("_HMPKMU")).release().ptr()));
}

// _EExecutionCmdID.__dict__["MapExecState2ExecCmdID"] at load: the command
// mapping the error processing ends with is answered here while the class
// still holds it (remembered by the class's version tag).
zeqkit::KeptOnClasses mapExecKept;
// Whether the command class's metaclass defines no such name (it would
// come before the class's own).
zeqkit::KeptAbsence mapExecMeta;

// The two reads the error processing makes of the runnable (see
// PcFaultHandlerApi::OwnReads), made by the step that asks for it: the
// step has just found the runnable outside the lifecycle's cease mode.
struct StepReads {
    PyObject* self;
};
int StepAborting(void* ctx) {
    PyObject* self = static_cast<StepReads*>(ctx)->self;
    namespace rm = zeqkit::capi::rblmember;
    PyTypeObject* t = Py_TYPE(self);
    return zeqkit::GuardStatus([&] {
        if (RblKeepsEvery(t, Bit(rm::kIsAborting) | Bit(rm::kOwnIsAborting)))
            return StepTaskIs(self, zeqkit::capi::tpred::kAborting, ZEQ_NAME("isAborting")) ? 1 : 0;
        return Truth(py::handle(self).attr(ZEQ_NAME("isAborting"))) ? 1 : 0;
    });
}
// MapExecState2ExecCmdID(self): its common answers (invalid: abort; valid,
// outside the cease mode and running: continue) from the runnable's own
// reads while the command class and the runnable's class keep the members
// it reads; anything else through the class's function by its name.
// The common answers borrowed (module-kept members), null for one to be
// asked by the name.
PyObject* CommonMapping(PyObject* self) {
    namespace rm = zeqkit::capi::rblmember;
    PyObject* name = ZEQ_NAME("MapExecState2ExecCmdID").ptr();
    auto* cls = reinterpret_cast<PyTypeObject*>(refs->xcmd.ptr());
    PyTypeObject* t = Py_TYPE(self);
    if (mapExecKept.Kept(cls, 0) && mapExecMeta.Lacks(Py_TYPE(cls), name) &&
        RblKeepsEvery(t, Bit(rm::kIsInvalid) | Bit(rm::kInLcCeaseMode) | Bit(rm::kIsRunning))) {
        if (RblIsInvalid(self)) return refs->xcmdAbort.ptr();
        if (StepTaskIs(self, zeqkit::capi::tpred::kRunning, ZEQ_NAME("isRunning"))) return refs->xcmdContinue.ptr();
    }
    return nullptr;
}
PyObject* StepMapped(void* ctx) {
    PyObject* self = static_cast<StepReads*>(ctx)->self;
    return zeqkit::Guard([&]() -> py::object {
        if (PyObject* c = CommonMapping(self)) return py::reinterpret_borrow<py::object>(c);
        return CallMethod(refs->xcmd, ZEQ_NAME("MapExecState2ExecCmdID"), self);
    });
}
// StepMapped's common answers borrowed (see OwnReads::mappedKept).
PyObject* StepMappedKept(void* ctx) {
    PyObject* self = static_cast<StepReads*>(ctx)->self;
    PyObject* c = nullptr;
    if (zeqkit::GuardStatus([&] { c = CommonMapping(self); }) < 0) return nullptr;
    return c;
}

// The fault handler's error processing: natively while the runnable's class
// keeps the handler's own _ProcErrors (with the step's own reads), through
// the attribute otherwise.
// The command as KeptConv hands it on: a common one the step's reads
// answer passes through the handler borrowed.
zeqkit::MaybeRef ProcErrors(py::handle self) {
    const auto* api = refs->faultApi;
    if (refs->faultKept.Kept(Py_TYPE(self.ptr()), 0)) {
        StepReads step{self.ptr()};
        const zeqkit::capi::PcFaultHandlerApi::OwnReads reads{&step, &StepAborting, &StepMapped, &StepMappedKept};
        int owned = 1;
        PyObject* r = api->ProcErrorsKept(self.ptr(), 0, &reads, &owned);
        if (!r) throw py::error_already_set();
        if (!owned) return zeqkit::MaybeRef::Borrowed(r);
        return KeptConv(py::reinterpret_steal<py::object>(r));
    }
    return KeptConv(CallMethod(self, ZEQ_NAME("_ProcErrors")));
}

// An executor's parameters: natively for this module's executors.
void SetParams(py::handle x, py::handle p1, py::handle p2 = py::none()) {
    if (IsExecutor(x))
        ExecutorSetParams(x, p1, p2, Py_None, Py_None);
    else
        x.attr(ZEQ_NAME("_SetExecutorParams"))(p1, p2);
}
py::object Phase(py::handle n) { return refs->taskXPhase.attr(n); }
py::object Tag(py::handle n) { return refs->rblTag.attr(n); }

py::object Executor(py::handle self, py::handle tag) {
    py::object table = RblField(self, RF::xtors);
    if (table.is_none()) return py::none();
    return table.attr(ZEQ_NAME("_GetApiExecutor"))(Tag(tag));
}

bool PlanHas(py::handle self, py::handle prop) {
    py::object plan = RblField(self, RF::xp);
    return !plan.is_none() && Truth(plan.attr(prop));
}

bool SelfCheckNOK(py::handle self) {
    py::object sc = RblTaskProp(self, ZEQ_NAME("_selfCheckResult"), Py_None);
    return !sc.is_none() && ScrNOK(sc);
}

void RecordCmd(py::handle self, py::handle x) {
    const zeqkit::MaybeRef ag = RblGuide(self);
    if (ag.get() == Py_None) return;
    SetGetReturned(ag.get(), x, false);
}

// The evaluation of one step's result; requests the task state the command
// calls for.
// params: the two parameters of a message function run by an executor of
// this module, handed to it directly (null: the executor's own).
// The objects given are the caller's for the call's time.
// The command as KeptCmd hands it on.
zeqkit::MaybeRef EvalCmd(py::handle self, py::handle executor_, py::handle xres_, py::handle bCheckBefore_,
                         py::handle abortState_, bool bSkipErrProc_, PyObject* const* params = nullptr) {
    const auto abort = [] { return zeqkit::MaybeRef::Borrowed(refs->xcmdAbort.ptr()); };
    if (abortState_.is_none()) abortState_ = refs->stProcAborted;
    if (!executor_.is_none() && !IsA(executor_, refs->executor)) {
        RecordCmd(self, py::none());
        refs->report.Fatal("VFE_00115");
        return abort();
    }
    if (!xres_.is_none() && !(PyBool_Check(xres_.ptr()) || IsA(xres_, refs->xcmd))) {
        RecordCmd(self, py::none());
        refs->report.Fatal("VFE_00122");
        return abort();
    }
    const bool checkBefore = !bCheckBefore_.is_none() && Truth(bCheckBefore_);
    const bool checkAfter = !bCheckBefore_.is_none() && !Truth(bCheckBefore_);
    RecordCmd(self, xres_);
    zeqkit::MaybeRef cmd;  // Continue until a command is answered
    const auto cont = [&cmd] { return cmd.get() == refs->xcmdContinue.ptr(); };
    int execScNOK = -1;  // the executor's read of the self-check, taken while nothing ran since
    zeqkit::MaybeRef stepTask;  // and its read of the bound task, taken with it
    if (checkBefore) cmd = KeptConv(ModeWatch(self).get());
    if (!cmd || cont()) {
        if (executor_.is_none()) {
            cmd = KeptConv(xres_);
            if (cmd.get() == refs->xcmdStop.ptr() && TaskIs(self, ZEQ_NAME("isCanceling")))
                cmd = zeqkit::MaybeRef::Borrowed(refs->xcmdCancel.ptr());
        } else {
            cmd = IsExecutor(executor_) ? ExecutorCmd(executor_, self.ptr(), &execScNOK, params, &stepTask)
                                        : KeptConv(executor_.attr(ZEQ_NAME("_Execute"))(abortState_));
        }
    }
    // The API call is done: what follows reads the task's state, and a step
    // that goes on changes nothing (see StepStateScope). A step without a
    // call and without a mode watch goes on with the open scope of its
    // checks, if it is still on.
    std::optional<StepStateScope> step;
    if (stepTask && RblFieldIs(self, RF::ft, stepTask.get()))  // still the bound task
        step.emplace(self, std::move(stepTask));
    else if (!executor_.is_none() || checkBefore || !StepStateScope::Task(self.ptr()))
        step.emplace(self);
    if (cont() && checkAfter) {
        execScNOK = -1;
        cmd = KeptConv(ModeWatch(self).get());
    }
    bool scNOK = execScNOK >= 0 ? execScNOK == 1 : SelfCheckNOK(self);
    // The skip is decided first: it spares the state reads of a step whose errors are not processed.
    // The abort test makes the step's read of the task's state, which the
    // error processing's own questions are then answered from.
    auto aborting = [&] {
        const int h = StepStateScope::Query(self.ptr(), zeqkit::capi::tpred::kAborting);
        return h >= 0 ? h == 1 : TaskIs(self, ZEQ_NAME("isAborting"));
    };
    if (!bSkipErrProc_ && cont() && !aborting() && !RblInLcCeaseMode(self)) {
        cmd = ProcErrors(self);
        scNOK = scNOK && cont();
    }
    if (scNOK || cont()) return cmd;
    // A step that ends reads the state afresh.
    StepStateScope::EndSteps();
    py::object target = py::none();
    if (cmd.get() == refs->xcmdAbort.ptr()) {
        if (!TaskIs(self, ZEQ_NAME("isAborting"))) target = py::reinterpret_borrow<py::object>(abortState_);
    } else if (TaskIs(self, ZEQ_NAME("isRunning")) || TaskIs(self, ZEQ_NAME("isPendingStopRequest")) ||
               TaskIs(self, ZEQ_NAME("isPendingCancelRequest"))) {
        target = cmd.get() == refs->xcmdCancel.ptr() ? refs->stProcCanceled : refs->stProcStopped;
    }
    if (!target.is_none()) self.attr(ZEQ_NAME("_SetTaskStatus"))(target);
    return cmd;
}

py::object EvalXR(py::handle self, py::handle executor_, py::handle xres_, py::handle bCheckBefore_,
                  py::handle abortState_, bool bSkipErrProc_) {
    return py::reinterpret_borrow<py::object>(
        EvalCmd(self, executor_, xres_, bCheckBefore_, abortState_, bSkipErrProc_).get());
}


// EvalX as EvalCmd hands its command on.
zeqkit::MaybeRef EvalXCmd(py::handle self, py::handle executor, py::handle checkBefore, const char* abortState,
                          bool skip = false) {
    py::object st = std::strcmp(abortState, "eProcessingAborted") == 0 ? refs->stProcAborted : State(abortState);
    return EvalCmd(self, executor, py::none(), checkBefore, st, skip);
}
py::object EvalX(py::handle self, py::object executor, py::object checkBefore, const char* abortState,
                 bool skip = false) {
    return py::reinterpret_borrow<py::object>(EvalXCmd(self, executor, checkBefore, abortState, skip).get());
}

// The task error's isErrorFree, read at every step: through the C getter
// its class holds (by name once the class holds anything else).
zeqkit::KeptGetter errorFreeRead;

bool ClearCurUserError(py::handle self) {
    py::object te = RblTaskProp(self, ZEQ_NAME("taskError"), Py_None);
    if (te.is_none()) return true;
    const int free = errorFreeRead.Truth(te.ptr());
    if (free < 0) throw py::error_already_set();
    if (free) return true;
    if (Truth(te.attr(ZEQ_NAME("isUserError")))) {
        te.attr(ZEQ_NAME("ClearError"))();
        return true;
    }
    if (!TaskIs(self, ZEQ_NAME("isAborting")) && !TaskIs(self, ZEQ_NAME("isFailed"))) {
        refs->report.Fatal("VFE_00124");
        self.attr(ZEQ_NAME("_SetTaskStatus"))(State("eProcessingAborted"));
        self.attr(ZEQ_NAME("_CheckNotifyLcFailure"))();
    }
    return false;
}

py::object NotifyRunProgress(py::handle self, py::object id) {
    py::object x = Executor(self, ZEQ_NAME("eRFTOnRunProgressNotification"));
    if (x.is_none()) return refs->xcmdContinue;
    SetParams(x, id);
    return EvalX(self, x, py::none(), "eRunProgressAborted", Truth(id.attr(ZEQ_NAME("isPostRunPhase"))));
}

py::object ExecuteTeardownPriv(py::handle self) {
    if (!PlanHas(self, ZEQ_NAME("_isIncludingTeardownExecutable"))) return refs->xcmdContinue;
    ClearCurUserError(self);
    return EvalX(self, Executor(self, ZEQ_NAME("eRFTTearDownExecutable")), py::bool_(false), "eTeardownAborted");
}

py::object ExecuteTeardown(py::handle self) {
    if (RblIsInvalid(self)) return refs->xcmdAbort;
    SetCtx(self, Ctx(ZEQ_NAME("eTeardown")));
    py::object cmd = ExecuteTeardownPriv(self);
    SetCtx(self, Ctx(ZEQ_NAME("eDontCare")));
    return cmd;
}

// ------------------------------------------------------------ queues

// Context and phase of a queue processing, set back on every way out.
class QueueScope {
public:
    // The bound task read once for the four (nothing runs between them).
    QueueScope(py::handle self, bool ext) : m_self(self) {
        zeqkit::MaybeRef ft = RblBoundTask(self);
        if (ft.get() == Py_None) {
            m_ctx = refs->taskApiContext.attr(ZEQ_NAME("eDontCare"));
            m_phase = refs->taskXPhase.attr(ZEQ_NAME("eNA"));
            return;
        }
        std::tie(m_ctx, m_phase) = TaskApiContextAndXPhase(ft.get());
        TaskSetApiContext(ft.get(), ext ? refs->ctxProcExtQueue : refs->ctxProcIntQueue);
        if (ext) TaskSetXPhase(ft.get(), refs->phaseRblProcExtQueue);
        if (ext) m_phaseSetOn = std::move(ft);
    }
    // Best effort: a failure to set them back is dropped (a destructor
    // lets nothing out).
    ~QueueScope() {
        PyObject* pending = PyErr_GetRaisedException();
        Dropped(zeqkit::Guard([&] {
            const zeqkit::MaybeRef ft = RblBoundTask(m_self);
            if (ft.get() != Py_None) {
                TaskSetApiContext(ft.get(), m_ctx);
                // The phase this scope set on this task was reported; a
                // phase that is already the one to set back got there by a
                // later report (the message's end of handling, as a rule).
                if (ft.get() == m_phaseSetOn.get())
                    TaskSetXPhaseOnChange(ft.get(), m_phase);
                else
                    TaskSetXPhase(ft.get(), m_phase);
            }
            return py::none();
        }));
        if (pending) PyErr_SetRaisedException(pending);
    }

private:
    py::handle m_self;
    py::object m_ctx, m_phase;
    zeqkit::MaybeRef m_phaseSetOn;  // the task whose phase this scope set, for the scope's time
};

// _Detach() of the view handed to the user code: a view of the messaging
// API's class through its module's table (natively while the class keeps
// its own), any other by its name.
void DetachView(py::handle wrapper) {
    const zeqkit::capi::ApiGatedApi* pa = refs->payApi.Get();
    PyObject* r = pa && Py_TYPE(wrapper.ptr()) == pa->messageType
                      ? pa->DetachView(wrapper.ptr())
                      : PyObject_CallMethodNoArgs(wrapper.ptr(), ZEQ_NAME("_Detach").ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Hands one message (a back-log line's, or an internal queue's entry) to
// the message function through its executor; user messages are wrapped for
// the user code and the wrapper detached afterwards.
zeqkit::MaybeRef DeliverOne(py::handle self, py::handle executor, py::object msg, py::object callback) {
    py::object wrapper = py::none();
    py::object arg = msg;
    if (IsZeqMsg(msg)) {
        PyObject* argv[] = {msg.ptr()};
        wrapper = Owned(refs->makeMessage ? refs->makeMessage(msg.ptr())
                                          : PyObject_Vectorcall(refs->hmcm.ptr(), argv, 1, nullptr));
        arg = wrapper;
    }
    // An executor of this module takes the two parameters with the call.
    const bool native = IsExecutor(executor);
    if (!native) SetParams(executor, arg, callback);
    PyObject* const params[2] = {arg.ptr(), callback.ptr()};
    zeqkit::MaybeRef cmd;
    try {
        cmd = EvalCmd(self, executor, py::none(), py::bool_(true), refs->stProcAborted, false, native ? params : nullptr);
    } catch (...) {
        if (!wrapper.is_none()) DetachView(wrapper);
        throw;
    }
    if (!wrapper.is_none()) DetachView(wrapper);
    return cmd;
}

// Pops at most what the queue held at the start, without waiting.
std::vector<py::object> PopAll(py::handle q) {
    std::vector<py::object> out;
    const zeqkit::capi::CoreQueueApi* nq = NativeQueue(q);
    const Py_ssize_t n = nq ? nq->Size(q.ptr()) : py::cast<Py_ssize_t>(q.attr(ZEQ_NAME("qsize")));
    out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object x;
        if (nq) {
            PyObject* e = nq->PopNowait(q.ptr());
            if (!e) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            x = py::reinterpret_steal<py::object>(e);
        } else {
            x = CallMethod(q, ZEQ_NAME("PopNowait"));
        }
        if (x.is_none()) break;
        out.push_back(std::move(x));
    }
    return out;
}

long long KeyOf(const py::object& line) {
    if (IsLine(line)) {
        // A line's key is the size of its message id: an id that fits a
        // machine word is measured in place (no new number object).
        py::object uid = LineUID(line);
        if (uid.is_none()) return 0;
        if (PyLong_CheckExact(uid.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(uid.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow && v != LLONG_MIN) return v < 0 ? -v : v;
        }
        return py::cast<long long>(py::reinterpret_steal<py::object>(Owned(PyNumber_Absolute(uid.ptr()))));
    }
    py::object k = line.attr(ZEQ_NAME("_sortKey"));
    return k.is_none() ? 0 : py::cast<long long>(k);
}

// Processes back-log lines in ascending key order; counts the lines whose
// message function was called. A non-Continue command drops the rest
// (counted in skipped).
zeqkit::MaybeRef ProcessLines(py::handle self, py::handle executor, std::vector<py::object>& lines, long* count,
                              long long* skipped) {
    std::vector<std::pair<long long, std::size_t>> order;
    order.reserve(lines.size());
    if (lines.size() == 1 && IsLine(lines[0])) {
        order.emplace_back(0, 0);  // a step's only line of this module's own class: nothing to order
    } else {
        for (std::size_t i = 0; i < lines.size(); ++i) order.emplace_back(KeyOf(lines[i]), i);
        // Lines as a queue hands them over are in order as a rule: then no sort.
        const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(order.begin(), order.end(), byKey)) std::stable_sort(order.begin(), order.end(), byKey);
    }
    zeqkit::MaybeRef cmd = zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr());
    std::size_t next = 0;
    try {
        for (; next < order.size(); ++next) {
            py::object& line = lines[order[next].second];
            if (cmd.get() == refs->xcmdContinue.ptr()) {
                const bool native = IsLine(line);
                py::object msg = native ? LineMessage(line) : py::object(line.attr(ZEQ_NAME("_message")));
                if (!msg.is_none()) {
                    cmd = DeliverOne(self, executor, msg,
                                     native ? LineCallback(line) : py::object(line.attr(ZEQ_NAME("_callback"))));
                    if (count) ++*count;
                }
            } else {
                ++*skipped;
            }
            LineCleanUp(line);
        }
    } catch (...) {
        if (next < order.size()) *skipped += static_cast<long long>(order.size() - next - 1);
        for (++next; next < order.size(); ++next) LineCleanUp(lines[order[next].second]);
        throw;
    }
    return cmd;
}

// Messages delivered to the task that it ends without processing: lines it
// took from its external queue and skipped because its run ended (counted
// here on the task's own thread, which runs its queue processing), and what
// its queue still holds at the end of its run. Told once, at that end.
thread_local long long t_unprocessed = 0;

struct SkippedLines {
    long long n = 0;
    ~SkippedLines() { t_unprocessed += n; }
};

// At the end of the run: empties the external queue (the task no longer
// takes messages: it is not running and its default filter is withdrawn)
// and has the dispatcher count and tell what a user task leaves unprocessed.
// The framework queue is closed as it is emptied (its clean-up): a sender
// that found the task still running just before its end and pushes only
// now is refused, so its message is neither left in a queue nobody empties
// any more nor uncounted here (the dispatcher tells the refusal).
void TellUnprocessed(py::handle self) {
    long long n = std::exchange(t_unprocessed, 0);
    // A framework task's queue is its own business.
    py::object t = RblField(self, RF::t);
    if (t.is_none() || !Truth(t.attr(ZEQ_NAME("isXTaskRunnable")))) return;
    py::object xq = RblField(self, RF::xq);
    std::optional<py::error_already_set> failed;
    // Any framework queue, of a subclass too (the profile takes those), is
    // closed through its table; a queue of another class keeps the old way:
    // popped empty, closed to nothing.
    const zeqkit::capi::CoreQueueApi* nq = xq.is_none() ? nullptr : refs->queueApi.load(std::memory_order_acquire);
    if (nq && PyObject_TypeCheck(xq.ptr(), nq->queueType)) {
        Py_ssize_t taken = 0;
        if (nq->CleanUp(xq.ptr(), &taken) < 0) failed.emplace();
        n += taken;
    } else if (!xq.is_none()) {
        const Py_ssize_t held = py::cast<Py_ssize_t>(xq.attr(ZEQ_NAME("qsize")));
        std::vector<py::object> lines = PopAll(xq);
        n += std::max<long long>(held, static_cast<long long>(lines.size()));
        for (py::object& line : lines) LineCleanUp(line);
    }
    // A failed element clean-up outlives a report that raises as well: it is
    // the error that goes on, the report's chained to it.
    if (n > 0) try {
        py::module_::import("zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp")
            .attr(ZEQ_NAME("_ReportDiscardedOnEnd"))(self, n);
    } catch (py::error_already_set& told) {
        if (!failed) throw;
        told.restore();
        PyObject* second = PyErr_GetRaisedException();
        failed->restore();
        PyObject* first = PyErr_GetRaisedException();
        PyException_SetContext(first, second);  // takes second
        PyErr_SetRaisedException(first);
        throw py::error_already_set();
    }
    if (failed) throw *failed;
}

// The command as KeptCmd hands it on.
zeqkit::MaybeRef AutoIntQueue(py::handle self, long* count) {
    py::object iq = RblField(self, RF::iq);
    py::object x = Executor(self, ZEQ_NAME("eRFTProcessInternalMsg"));
    if (iq.is_none() || x.is_none()) return zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr());
    QueueScope scope(self, false);
    zeqkit::MaybeRef cmd = zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr());
    for (py::object& msg : PopAll(iq)) {
        if (cmd.get() != refs->xcmdContinue.ptr()) continue;  // dropped: they would only reach an ending task
        cmd = DeliverOne(self, x, msg, py::none());
        if (count) ++*count;
    }
    return cmd;
}

// The command as KeptCmd hands it on.
zeqkit::MaybeRef CustomIntQueue(py::handle self) {
    py::object iq = RblField(self, RF::iq);
    py::object x = Executor(self, ZEQ_NAME("eRFTProcessInternalQueue"));
    if (iq.is_none() || x.is_none()) return zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr());
    QueueScope scope(self, false);
    SetParams(x, iq);
    return EvalXCmd(self, x, Py_True, "eProcessingAborted");
}

// What the processing of the external queue reads of the plan and of the
// executor table: the run loop reads it once before its first cycle, a
// single processing when it runs.
struct ExtPlan {
    py::object xMsg;  // the message function's executor (None: none)
    bool custIntByExt = false, autoIntByExt = false;
};
ExtPlan ReadExtPlan(py::handle self) {
    ExtPlan p;
    p.xMsg = Executor(self, ZEQ_NAME("eRFTProcessExternalMsg"));
    p.custIntByExt = PlanHas(self, ZEQ_NAME("_isIncludingCustomManagedInternalQueue_By_AutoManagedExternalQueue"));
    p.autoIntByExt = !p.custIntByExt &&
                     PlanHas(self, ZEQ_NAME("_isIncludingAutoManagedInternalQueue_By_AutoManagedExternalQueue"));
    return p;
}

// The runnable's external queue (its field xq): held, the caller's read of
// it while the field still holds that queue (a comparison of addresses: no
// lock of the runnable, no count on the queue, which its sender writes per
// message), else read into own. self has passed RblField already.
py::handle ExtQueueOf(py::handle self, py::handle held, py::object& own) {
    if (held && RblFieldIs(self, RF::xq, held.ptr())) return held;
    own = RblField(self, RF::xq);
    return own;
}

// waitMS: the pause of a blocking queue's pop that found nothing, which the
// next message and stop (may be null: the end of the task's run) end.
// heldXq: the external queue as the caller read it (see ExtQueueOf; null:
// none); blocking: the caller's read of its isBlockingOnQueueSize for a
// framework queue (whose option is fixed at its construction; -1: not read).
// The command as KeptCmd hands it on.
zeqkit::MaybeRef AutoExtQueue(py::handle self, py::handle heldXq, const ExtPlan& plan, bool byRunXtbl, long* count,
                              long waitMS, const zeqkit::WaitStop* stop, int blocking = -1) {
    py::object own;
    const py::handle xq = ExtQueueOf(self, heldXq, own);
    if (xq.ptr() != heldXq.ptr()) blocking = -1;
    const py::object& x = plan.xMsg;
    zeqkit::MaybeRef cmd = zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr());
    if (!xq.is_none() && !x.is_none()) {
        // Nothing queued and no wait for the next line: nothing to set up.
        std::vector<py::object> lines = PopAll(xq);
        const bool waits = lines.empty() && !byRunXtbl &&
                           (blocking >= 0 ? blocking == 1 : Truth(xq.attr(ZEQ_NAME("isBlockingOnQueueSize"))));
        std::optional<QueueScope> scope;
        if (!lines.empty() || waits) scope.emplace(self, true);
        if (waits) {
            py::object line;
            if (const zeqkit::capi::CoreQueueApi* nq = NativeQueue(xq)) {
                py::int_ pause(waitMS);
                PyObject* e = nq->PopBlocking(xq.ptr(), pause.ptr(), stop);
                if (!e && PyErr_Occurred()) throw py::error_already_set();
                line = e ? py::reinterpret_steal<py::object>(e) : py::none();
            } else {
                line = xq.attr(ZEQ_NAME("PopBlockingQueue"))(py::arg("sleepTimeMS_") = waitMS);
            }
            if (!line.is_none()) lines.push_back(std::move(line));
        }
        SkippedLines skipped;
        cmd = ProcessLines(self, x, lines, count, &skipped.n);
    }
    if (Cont(cmd.get())) {
        if (plan.custIntByExt)
            cmd = CustomIntQueue(self);
        else if (plan.autoIntByExt)
            cmd = AutoIntQueue(self, nullptr);
    }
    return cmd;
}

long RunPhaseFreqMS(py::handle self) {
    py::object xc = RblField(self, RF::xc);
    if (xc.is_none()) return 0;
    py::object f = xc.attr(ZEQ_NAME("runPhaseFreqMS"));
    return f.is_none() ? 0 : py::cast<long>(f);
}

long CeaseSleepMS(py::handle self) {
    py::object xc = RblField(self, RF::xc);
    py::object f = xc.is_none() ? py::object(py::none()) : py::object(xc.attr(ZEQ_NAME("cyclicCeaseTimespanMS")));
    return f.is_none() ? 20 : py::cast<long>(f);
}

// A step of a cease loop: it ends at its bound or as soon as a lifecycle
// change (a gate opened, coordinated shutdown stopped) has been signalled
// since the mark, taken before the loop last looked at its record.
py::object ChangeMark() { return refs->taskTools.attr(ZEQ_NAME("_LcChangeMark"))(); }
void PauseForChange(long ms, const py::object& mark) {
    refs->taskTools.attr(ZEQ_NAME("PauseForLcChangeMS"))(ms, py::arg("mark_") = mark);
}

// ------------------------------------------------------------ cease phases

py::object CeaseRecord(py::handle self) { return self.attr(ZEQ_NAME("_lcCeaseTLB")); }

// The bound of each wait of the cease phases for a gate: the gate wait limit
// of the coordinated shutdown (the lifecycle guard's class limit, 60 s
// unless set there), read once per wait.
class CeaseWait {
public:
    CeaseWait() : m_limitS(LimitS()), m_until(Clock::now() + Span(m_limitS)) {}

    // Whether the bound is reached while the wait is for gate; reported at
    // the default level (the wait ends: the task goes on with its cease as
    // when the coordinated shutdown stops).
    bool Over(py::handle self, const char* gate) {
        if (Clock::now() < m_until) return false;
        refs->vlogport.attr(ZEQ_NAME("_LogUrgentWarning"))(
            py::str(self.attr(ZEQ_NAME("_logPrefixCtr"))) +
            refs->texts.Str("eLogMsg_AbsRunnable_TID_007").format(gate, py::str("{:.3f}").format(m_limitS)));
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::duration Span(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }
    static double LimitS() {
        static std::atomic<PyObject*> guardCls{nullptr};
        PyObject* cls = zeqkit::LateAttr(guardCls, "_rfw.fwssys.fwcore.lc.lifeguard", "_LifeGuard");
        double s = -1.0;
        if (cls) {
            zeqkit::Ref v(PyObject_GetAttrString(cls, "_LifeGuard__GATE_WAIT_STALL_LIMIT_SEC"));
            if (v) s = PyFloat_AsDouble(v.get());
        }
        if (PyErr_Occurred()) PyErr_Clear();
        return s >= 0.0 ? s : kDefaultLimitS;
    }
    static constexpr double kDefaultLimitS = 60.0;
    double m_limitS;
    Clock::time_point m_until;
};

void HopCease(py::handle self, bool ending) {
    py::object rec = CeaseRecord(self);
    if (!rec.is_none()) rec.attr(ZEQ_NAME("HopToNextCeaseState"))(ending);
}

bool StateIs(py::handle self, const char* n) { return zeqkit::Eq(RblLcCeaseState(self), refs->ceaseState.attr(n)); }

// Whether the main service's monitor says the coordinated shut-down is on
// and managed by the main runnable.
bool ManagedByMainRunnable(py::handle self) {
    py::object mon = zeqkit::LookUp(self, py::str("_lcMonitorImpl"));
    return !mon.is_none() && Truth(mon.attr(ZEQ_NAME("_isCsdsEnabled"))) && Truth(mon.attr(ZEQ_NAME("_isCsdsManagedByMR")));
}

// Whether the task's runnable runs the gates of the coordinated shutdown
// itself (the main runnable, while it manages the shutdown).
bool DrivesCoordinatedShutdown(py::handle self) {
    py::object ag = RblField(self, RF::ag);
    return !ag.is_none() && Truth(ag.attr(ZEQ_NAME("_isProvidingPrepareCeasing"))) && ManagedByMainRunnable(self);
}

// teardownDue: set while the run's tear-down is left to the pre-shutdown
// gate; the phase that acts on the tear-down clears it.
void PrepareCeasing(py::handle self, bool* teardownDue) {
    if (!RblInLcCeaseMode(self)) return;
    if (!StateIs(self, "eRFTPrepareCeasing")) {
        refs->report.Fatal("VFE_00132");
        self.attr(ZEQ_NAME("_UpdateCeaseTLB"))(true);
        return;
    }
    if (DrivesCoordinatedShutdown(self)) {
        *teardownDue = false;  // it tears down itself
        RblField(self, RF::ag).attr(ZEQ_NAME("prepareCeasing"))();  // result ignored; the main service ends the record itself
        return;
    }
    py::object rec = CeaseRecord(self);
    if (!rec.is_none() && Truth(rec.attr(ZEQ_NAME("_isCsdsEnabled")))) {
        py::object mark = ChangeMark();
        if (Truth(rec.attr(ZEQ_NAME("_isCeasingGateOpened")))) mark = py::none();  // no pause: it moves on
        CeaseWait wait;
        for (;;) {
            rec = CeaseRecord(self);
            if (rec.is_none()) return;
            rec.attr(ZEQ_NAME("IncrementCeaseAliveCounter"))();
            if (!mark.is_none()) PauseForChange(20, mark);
            mark = ChangeMark();
            rec = CeaseRecord(self);
            if (rec.is_none() || RblIsInvalid(self)) return;
            if (!Truth(rec.attr(ZEQ_NAME("_isCsdsRunning")))) {
                rec.attr(ZEQ_NAME("UpdateCeaseState"))(true);
                break;
            }
            if (Truth(rec.attr(ZEQ_NAME("_isCeasingGateOpened")))) break;
            if (wait.Over(self, "ceasing")) {
                rec.attr(ZEQ_NAME("UpdateCeaseState"))(true);
                break;
            }
        }
    }
    HopCease(self, TaskIs(self, ZEQ_NAME("isAborting")));
}

void EnterCeasing(py::handle self, bool* teardownDue) {
    if (!RblInLcCeaseMode(self)) return;
    if (!StateIs(self, "eEnterCeasing")) {
        refs->report.Fatal("VFE_00133");
        self.attr(ZEQ_NAME("_UpdateCeaseTLB"))(true);
        return;
    }
    HopCease(self, TaskIs(self, ZEQ_NAME("isAborting")));
    bool tornDown = false;
    py::object ag = RblField(self, RF::ag);
    const bool iterate = !ag.is_none() && Truth(ag.attr(ZEQ_NAME("_isProvidingRunCeaseIteration")));
    const long sleepMS = CeaseSleepMS(self);
    // The cease iterations keep their period although a change may end a
    // step early.
    using SteadyClock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(sleepMS);
    auto nextIteration = SteadyClock::now();
    py::object mark = ChangeMark();
    CeaseWait wait;
    for (;;) {
        py::object rec = CeaseRecord(self);
        if (rec.is_none()) break;
        // No longer ceasing (also when the coordinated shutdown stopped
        // before the first pass): ending, so that the closing hop ends
        // deceased.
        if (!Truth(rec.attr(ZEQ_NAME("_isCeasing")))) {
            rec.attr(ZEQ_NAME("UpdateCeaseState"))(true);
            break;
        }
        rec.attr(ZEQ_NAME("IncrementCeaseAliveCounter"))();
        if (iterate && SteadyClock::now() >= nextIteration) {
            ag.attr(ZEQ_NAME("runCeaseIteration"))();
            nextIteration = SteadyClock::now() + period;
        }
        // No pause when a gate it waits for is open already.
        const bool ready = Truth(rec.attr(ZEQ_NAME("_isShutdownGateOpened"))) ||
                           (!tornDown && Truth(rec.attr(ZEQ_NAME("_isPreShutdownGateOpened"))));
        if (!ready) PauseForChange(sleepMS, mark);
        mark = ChangeMark();
        if (RblIsInvalid(self)) break;
        rec = CeaseRecord(self);
        if (rec.is_none()) break;
        if (!Truth(rec.attr(ZEQ_NAME("_isCeasing"))) || !Truth(rec.attr(ZEQ_NAME("_isCsdsRunning")))) {
            rec.attr(ZEQ_NAME("UpdateCeaseState"))(true);
            break;
        }
        if (!tornDown && Truth(rec.attr(ZEQ_NAME("_isPreShutdownGateOpened")))) {
            *teardownDue = false;
            if (!Truth(self.attr(ZEQ_NAME("_PcHasLcAnyFailureState"))()) && !TaskIs(self, ZEQ_NAME("isAborting")))
                ExecuteTeardown(self);
            HopCease(self, TaskIs(self, ZEQ_NAME("isAborting")));
            tornDown = true;
            continue;
        }
        if (Truth(rec.attr(ZEQ_NAME("_isShutdownGateOpened")))) break;
        if (wait.Over(self, tornDown ? "shutdown" : "pre-shutdown")) {
            rec.attr(ZEQ_NAME("UpdateCeaseState"))(true);
            break;
        }
    }
    if (!CeaseRecord(self).is_none()) HopCease(self, TaskIs(self, ZEQ_NAME("isAborting")));
}

void EndingCease(py::handle self) {
    if (!RblInLcCeaseMode(self)) return;
    py::object rec = CeaseRecord(self);
    if (rec.is_none()) return;
    if (!Truth(rec.attr(ZEQ_NAME("_isEndingCease")))) {
        refs->report.Fatal("VFE_00134");
        if (StateIs(self, "eDeceased")) return;
        rec.attr(ZEQ_NAME("UpdateCeaseState"))(true);
    }
    const long sleepMS = CeaseSleepMS(self);
    CeaseWait wait;
    for (;;) {
        py::object mark = ChangeMark();
        rec = CeaseRecord(self);
        if (rec.is_none() || !Truth(rec.attr(ZEQ_NAME("_isCsdsRunning"))) || Truth(rec.attr(ZEQ_NAME("_isCsdsShutdownGateOpened")))) break;
        rec.attr(ZEQ_NAME("IncrementCeaseAliveCounter"))();
        PauseForChange(sleepMS, mark);
        if (RblIsInvalid(self)) break;
        rec = CeaseRecord(self);
        if (rec.is_none() || Truth(rec.attr(ZEQ_NAME("_hpDivAA"))) || wait.Over(self, "shutdown")) break;
    }
    if (!CeaseRecord(self).is_none()) HopCease(self, true);
}

void CeasePhases(py::handle self, bool* teardownDue) {
    if (RblIsInvalid(self) || !RblInLcCeaseMode(self)) return;
    if (StateIs(self, "eRFTPrepareCeasing")) PrepareCeasing(self, teardownDue);
    if (StateIs(self, "eEnterCeasing")) EnterCeasing(self, teardownDue);
    if (StateIs(self, "eEndingCease")) EndingCease(self);
    if (!StateIs(self, "eDeceased")) refs->report.Fatal("VFE_00131");
}

// The tear-down left to the pre-shutdown gate when the cease phases ended
// without that gate: the coordinated shutdown stopped running before the
// task came to it (a task that got no processor time while the coordinator
// walked the gates). The run ended as a stopped one does, so the tear-down
// runs now, unless the task is aborting, invalid, or a lifecycle failure is
// recorded (the cases that skip it at the gate too).
void LateCeaseTeardown(py::handle self) {
    if (RblIsInvalid(self) || TaskIs(self, ZEQ_NAME("isAborting"))) return;
    if (Truth(self.attr(ZEQ_NAME("_PcHasLcAnyFailureState"))())) return;
    if (IsCmd(ExecuteTeardown(self), refs->xcmdAbort)) self.attr(ZEQ_NAME("_CheckNotifyLcFailure"))();
}

// ------------------------------------------------------------ the run driver

// An exception that escaped a phase: a keyboard interrupt is booked and ends
// the phase like an abort, anything else goes to the task's handling.
py::object OnEscaped(py::handle self, const py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
        zeqkit::NoteInterrupt(e.value().ptr());
        refs->svcsshare.attr(ZEQ_NAME("_BookKBI"))(
            Text("eMisc_Shared_KeyboardInterrupt").attr(ZEQ_NAME("format"))(self.attr(ZEQ_NAME("_runnableName")), py::str(e.value())));
        return refs->xcmdAbort;
    }
    zeqkit::capi::FailureInProcessing busy(refs->faultApi);  // a stop requested meanwhile waits for it
    py::object xcp = WrapXcp(e);
    return Conv(self.attr(ZEQ_NAME("_HandleXcp"))(xcp, py::arg("bCaughtByApiXtor_") = false));
}

// Runs a part of the driver (f answers a command or None): an exception of
// any kind that escapes it (see AsInterpreterError) goes to OnEscaped, whose
// command is answered instead.
template <typename F>
py::object Contained(py::handle self, F&& f) {
    try {
        return AsInterpreterError(std::forward<F>(f));
    } catch (py::error_already_set& e) {
        return OnEscaped(self, e);
    }
}
// Contained for a part that answers its command as KeptCmd hands it on
// (the common commands borrowed: no count change on objects every task's
// steps share).
template <typename F>
zeqkit::MaybeRef ContainedCmd(py::handle self, F&& f) {
    zeqkit::MaybeRef cmd;
    try {
        AsInterpreterError([&] {
            cmd = f();
            return py::none();
        });
    } catch (py::error_already_set& e) {
        return KeptCmd(OnEscaped(self, e));
    }
    return cmd;
}

// Gives the start semaphore once.
struct StartSem {
    py::object sem;
    bool given = false;
    void Give() {
        if (given || sem.is_none()) return;
        given = true;
        sem.attr(ZEQ_NAME("Give"))();
    }
};

struct Loop {
    bool custExt, autoExtByRun, autoExt, run, custIntByRun, autoIntByRun;
    py::object xRun, xCustExt;
    ExtPlan ext;  // read once when the cycle processes the external queue message by message
    long freq;
    const zeqkit::WaitStop* stop = nullptr;  // the end of the task's run; null without a state holder
    bool serveArrivals = false;              // the pause serves the external queue's arrivals
};

// One run cycle; with messagesOnly the step that serves messages which
// arrived during the pause after a cycle: the external queue alone, no run
// callback, no internal queue, no new cycle number.
// heldXq: the external queue the caller holds for the step (the pause's), if any.
zeqkit::MaybeRef RunCycle(py::handle self, const Loop& L, bool* paced, bool messagesOnly = false,
                          py::handle heldXq = py::handle()) {
    const auto abort = [] { return zeqkit::MaybeRef::Borrowed(refs->xcmdAbort.ptr()); };
    *paced = false;
    if (RblIsInvalid(self)) return abort();
    if (!messagesOnly) IncRunNumber(self);
    zeqkit::MaybeRef cmd;
    {
        // The checks before the step's first API call run no application
        // code: their state reads answer from one (see StepStateScope), the
        // pre-check's among them; the scope ends with them.
        StepStateScope checks(self);
        if (!ClearCurUserError(self)) return abort();
        const bool aborting = StepTaskIs(self, zeqkit::capi::tpred::kAborting, ZEQ_NAME("isAborting"));
        py::object pre = aborting ? py::object(py::none()) : RblTaskProp(self, ZEQ_NAME("isRunning"), Py_False);
        cmd = EvalCmd(self, py::none(), pre, py::none(), py::none(), true);
    }
    if (!Cont(cmd.get())) return cmd;
    if (L.custExt) {
        SetCtx(self, refs->ctxProcExtQueue);
        SetParams(L.xCustExt, RblField(self, RF::xq));
        cmd = EvalXCmd(self, L.xCustExt, Py_True, "eProcessingAborted");
        SetCtx(self, refs->ctxRun);
    } else if (L.autoExtByRun) {
        cmd = AutoExtQueue(self, heldXq, L.ext, true, nullptr, L.freq, nullptr);
    } else if (L.autoExt) {
        py::object own;
        const py::handle xq = ExtQueueOf(self, heldXq, own);
        *paced = !xq.is_none() && Truth(xq.attr(ZEQ_NAME("isBlockingOnQueueSize")));
        long taken = 0;
        cmd = AutoExtQueue(self, xq, L.ext, false, &taken, L.freq, L.stop, NativeQueue(xq) ? *paced : -1);
        // A wait that ended without a message ran no callback, so nothing
        // looked at the lifecycle's mode: the cycle does (a shut-down that
        // ended the wait is seen now, not after the next one).
        if (*paced && taken == 0 && Cont(cmd.get()))
            cmd = EvalCmd(self, py::none(), Py_True, Py_True, py::none(), true);
    }
    if (!Cont(cmd.get())) return cmd;
    if (L.run && !L.xRun.is_none() && !messagesOnly) {
        cmd = EvalXCmd(self, L.xRun, Py_True, "eProcessingAborted");
        if (!Cont(cmd.get())) return cmd;
    }
    if (!messagesOnly) {
        if (L.custIntByRun) cmd = CustomIntQueue(self);
        else if (L.autoIntByRun) cmd = AutoIntQueue(self, nullptr);
    }
    if (Cont(cmd.get()) && !TaskIs(self, ZEQ_NAME("isRunning"))) {
        py::handle post = TaskIs(self, ZEQ_NAME("isAborting")) ? Py_None : Py_False;
        cmd = EvalCmd(self, py::none(), post, py::none(), py::none(), false);
    }
    return cmd;
}

// The pause after a cycle, natively: it ends at the period's bound, at
// once when the task's run ends (a stop, cancel or abort request, the
// coordinated shut-down), and a task whose cycle takes its external queue
// message by message serves what arrives meanwhile at once (the cycles keep
// their period). False when such a step ended the run loop. A step that
// bound another queue to the runnable has the rest of the pause wait on that
// one (the old one's arrivals would end each wait at once, the new one's
// none).
bool PauseServingMessages(py::handle self, const Loop& L) {
    const auto until = zeqkit::Deadline(static_cast<long long>(L.freq) * 1000000LL);
    py::object xq;
    const zeqkit::capi::CoreQueueApi* nq = nullptr;
    const auto read = [&] {
        xq = L.serveArrivals ? RblField(self, RF::xq) : py::object(py::none());
        nq = xq.is_none() ? nullptr : NativeQueue(xq);
    };
    read();
    for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - zeqkit::Clock::now()).count();
        if (left <= 0) return true;
        if (!nq) {
            zeqkit::WaitCore own;
            if (zeqkit::PauseOrStop(own, left, zeqkit::Signals::kHandle, *L.stop) == zeqkit::Acq::kInterrupted)
                throw py::error_already_set();
            return true;
        }
        const int r = nq->AwaitArrival(xq.ptr(), left, L.stop);
        if (r < 0) throw py::error_already_set();
        if (r == 0) return true;  // the bound, or the run's end: the next cycle looks at it
        bool paced = false;
        const zeqkit::MaybeRef cmd = ContainedCmd(self, [&] { return RunCycle(self, L, &paced, true, xq); });
        if (!Cont(cmd.get())) return false;
        if (!RblFieldIs(self, RF::xq, xq.ptr())) read();
    }
}

// The task's state holder; None without one.
py::object TaskStatus(py::handle self) {
    py::object task = RblField(self, RF::ft);
    return task.is_none() ? task : zeqkit::LookUp(task, ZEQ_NAME("_AbsCoreTask__tst"));
}

// The pause between two run cycles: a wait on the task's state that a
// stop, cancel or abort request (the framework's stop and the coordinated
// shut-down request them too) ends at once; None without a state holder.
py::object RunPhasePause(py::handle st) {
    return st.is_none() ? py::object(py::none()) : py::object(st.attr(ZEQ_NAME("_PauseWhileRunning")));
}

void RunLoop(py::handle self, bool* filterDone) {
    Loop L;
    L.custExt = PlanHas(self, ZEQ_NAME("_isIncludingCustomManagedExternalQueue"));
    L.autoExtByRun = PlanHas(self, ZEQ_NAME("_isIncludingAutoManagedExternalQueue_By_RunExecutable"));
    L.autoExt = PlanHas(self, ZEQ_NAME("_isIncludingAutoManagedExternalQueue"));
    L.run = PlanHas(self, ZEQ_NAME("_isIncludingRunExecutable"));
    L.custIntByRun = PlanHas(self, ZEQ_NAME("_isIncludingCustomManagedInternalQueue_By_RunExecutable"));
    L.autoIntByRun = PlanHas(self, ZEQ_NAME("_isIncludingAutoManagedInternalQueue_By_RunExecutable"));
    L.xRun = Executor(self, ZEQ_NAME("eRFTRunExecutable"));
    L.xCustExt = Executor(self, ZEQ_NAME("eRFTProcessExternalQueue"));
    L.freq = RunPhaseFreqMS(self);
    L.serveArrivals = L.autoExtByRun || L.autoExt;
    if (!L.custExt && L.serveArrivals) L.ext = ReadExtPlan(self);
    py::object st = TaskStatus(self);
    py::object pause = RunPhasePause(st);
    // The same events end the pause of a blocking queue's pop (the run's
    // pause then); runEnd keeps the stop valid for the loop.
    zeqkit::WaitStop stop;
    py::object runEnd = py::none();
    if (!st.is_none()) {
        PyObject* r = refs->statusApi->RunStop(st.ptr(), &stop);
        if (!r) throw py::error_already_set();
        runEnd = py::reinterpret_steal<py::object>(r);
        if (!runEnd.is_none()) L.stop = &stop;
    }
    for (;;) {
        if (!*filterDone) *filterDone = RblRegisterDefaultFilter(self);
        bool paced = false;
        const zeqkit::MaybeRef cmd = ContainedCmd(self, [&] { return RunCycle(self, L, &paced); });
        if (!Cont(cmd.get())) break;
        if (L.freq <= 0) {
            if (TaskIs(self, ZEQ_NAME("isRunning"))) self.attr(ZEQ_NAME("_SetTaskStatus"))(State("eProcessingStopped"));
            break;
        }
        if (paced) continue;
        // A sleep replaced on the task tools is called as it is.
        py::object sleep = refs->taskTools.attr(ZEQ_NAME("SleepMS"));
        if (pause.is_none() || !sleep.is(refs->sleepMS)) {
            sleep(L.freq);
        } else if (!L.stop) {
            pause(L.freq);
        } else if (!PauseServingMessages(self, L)) {
            break;
        }
    }
}

// The driver's life on its task's thread (what Run runs): the hand-shake,
// the phases, the end of the run. An exception that escapes a phase goes to
// the task's handling and the next step goes on.
void RunPhases(py::handle self, const py::object& semStart_, StartSem& sem) {
    if (RblIsInvalid(self) || RblField(self, RF::ft).is_none()) {
        if (IsA(semStart_, refs->binSem)) sem.Give();
        refs->report.Fatal("VFE_00111");
        return;
    }
    py::object task = RblField(self, RF::ft);
    const OwnTaskScope ownTask(task, RblField(self, RF::ag));
    // The run's own record of the withdrawal (an outer run on this thread
    // gets its own back).
    struct WithdrawnScope {
        bool saved = RblDefaultWithdrawn();
        WithdrawnScope() { RblDefaultWithdrawn() = false; }
        ~WithdrawnScope() { RblDefaultWithdrawn() = saved; }
    } withdrawnScope;
    const bool preRunOK =
        Truth(task.attr(ZEQ_NAME("isRunning"))) && !RblField(self, RF::xp).is_none() && !RblField(self, RF::xtors).is_none();
    // The default filter is registered before the starter is released: a
    // message sent as soon as the start returned finds its receiver.
    bool filterDone = false;
    bool ceaseTeardownDue = false;  // the tear-down is left to the cease phases
    if (preRunOK) Contained(self, [&] {
        filterDone = RblRegisterDefaultFilter(self);
        return py::none();
    });
    if (!semStart_.is_none()) {
        sem.Give();
        refs->taskTools.attr(ZEQ_NAME("_HMVPR"))();
    }
    if (!preRunOK) {
        if (!Truth(task.attr(ZEQ_NAME("isTerminating")))) self.attr(ZEQ_NAME("_SetTaskStatus"))(State("ePreRunAborted"));
    } else {
        Contained(self, [&] {
            RblUpdateName(self);
            SetPhase(self, Phase(ZEQ_NAME("eFwHandling")));
            if (!filterDone) filterDone = RblRegisterDefaultFilter(self);
            py::object cmd = NotifyRunProgress(self, refs->runProgress.attr(ZEQ_NAME("eReadyToRun")));
            if (Cont(cmd) && PlanHas(self, ZEQ_NAME("_isIncludingSetUpExecutable"))) {
                SetCtx(self, Ctx(ZEQ_NAME("eSetup")));
                cmd = EvalX(self, Executor(self, ZEQ_NAME("eRFTSetUpExecutable")), py::bool_(false), "eSetupAborted");
                SetCtx(self, Ctx(ZEQ_NAME("eDontCare")));
                if (Cont(cmd)) cmd = NotifyRunProgress(self, refs->runProgress.attr(ZEQ_NAME("eExecuteSetupDone")));
            }
            if (Cont(cmd) && Truth(task.attr(ZEQ_NAME("isRunning")))) {
                SetCtx(self, Ctx(ZEQ_NAME("eRun")));
                RunLoop(self, &filterDone);
                SetCtx(self, Ctx(ZEQ_NAME("eDontCare")));
                NotifyRunProgress(self, refs->runProgress.attr(ZEQ_NAME("eExecuteRunDone")));
            }
            return py::none();
        });
        Contained(self, [&] {
            py::object dtlb = self.attr(ZEQ_NAME("_lcDynamicTLB"));
            bool csd = !dtlb.is_none() && Truth(zeqkit::LookUp(dtlb, py::str("_isCsdsEnabled")));
            if (Truth(self.attr(ZEQ_NAME("_CheckNotifyLcFailure"))())) csd = true;
            if (!RblInLcCeaseMode(self) && csd) {
                // The main runnable that manages the coordinated shutdown
                // runs its gates at the preparation step of its cease
                // phases, also when its run ended aborted (a lifecycle
                // failure may have made its last step answer abort): nobody
                // else runs them, and the guard and every task wait at them.
                py::object ending = self.attr(ZEQ_NAME("_isAborting"));
                if (Truth(ending) && DrivesCoordinatedShutdown(self)) ending = py::bool_(false);
                self.attr(ZEQ_NAME("_CreateCeaseTLB"))(py::arg("bEnding_") = ending);
            }
            if (!RblInLcCeaseMode(self)) {
                py::object t = RblField(self, RF::t);
                const bool due = !t.is_none() &&
                                 (Truth(t.attr(ZEQ_NAME("isFwRunnable"))) || !TaskIs(self, ZEQ_NAME("isAborting")));
                if (due && PlanHas(self, ZEQ_NAME("_isIncludingTeardownExecutable"))) {
                    // A failed tear-down reaches the lifecycle as a failed run does.
                    if (IsCmd(ExecuteTeardown(self), refs->xcmdAbort)) self.attr(ZEQ_NAME("_CheckNotifyLcFailure"))();
                }
                NotifyRunProgress(self, refs->runProgress.attr(ZEQ_NAME("eExecuteTeardownDone")));
            } else {
                ceaseTeardownDue = true;
            }
            return py::none();
        });
    }
    if (RblIsInvalid(self)) {
        refs->report.Fatal("VFE_00112");
        return;
    }
    if (!Truth(task.attr(ZEQ_NAME("isTerminating"))) && !Truth(task.attr(ZEQ_NAME("isTerminated"))))
        self.attr(ZEQ_NAME("_SetTaskStatus"))(State("eProcessingAborted"));
    // The default registration goes with the run, however it ended: a stop
    // or cancel requested from another thread leaves the task terminating,
    // and _SetTaskStatus withdraws nothing then. The receiver no longer
    // operates here, so the dispatcher accepts the withdrawal even of a
    // card it has dropped meanwhile.
    if (preRunOK && !RblDefaultWithdrawn()) Contained(self, [&] {
        RblWithdrawDefaultFilter(self);
        return py::none();
    });
    Contained(self, [&] {
        TellUnprocessed(self);
        return py::none();
    });
    Contained(self, [&] {
        CeasePhases(self, &ceaseTeardownDue);
        if (ceaseTeardownDue) LateCeaseTeardown(self);
        return py::none();
    });
    py::object s = RblField(self, RF::s);
    if (!s.is_none()) {
        RblClearStopSem(self);
        s.attr(ZEQ_NAME("Give"))();
    }
    NotifyRunProgress(self, refs->runProgress.attr(ZEQ_NAME("eRunDone")));
    py::object ttm = self.attr(ZEQ_NAME("_PcGetTTaskAdmin"))();
    if (!ttm.is_none()) ttm.attr(ZEQ_NAME("_DetachTask"))(task);
}

void Run(py::handle self, py::object semStart_) {
    StartSem sem{semStart_};
    try {
        AsInterpreterError([&] {
            RunPhases(self, semStart_, sem);
            return py::none();
        });
    } catch (py::error_already_set& e) {
        // nothing leaves the driver; the starter is never left waiting
        sem.Give();
        Dropped(zeqkit::Guard([&] { return OnEscaped(self, e); }));
    }
    sem.Give();
}

// ------------------------------------------------------------ sending, triggering

bool SendMessage(py::handle self, py::object msg_) {
    if (Truth(refs->svcsshare.attr(ZEQ_NAME("_WarnOnDisabledSubsysMsg"))())) return false;
    if (msg_.is_none() || !Truth(msg_.attr(ZEQ_NAME("isValid")))) return false;
    if (RblIsInvalid(self) || RblInLcCeaseMode(self)) return false;
    // The task's state read once for the four questions.
    namespace tp = zeqkit::capi::tpred;
    TaskStates states(self);
    if (states.Is(tp::kAborting, ZEQ_NAME("isAborting")) || !states.Is(tp::kStarted, ZEQ_NAME("isStarted")))
        return false;
    const bool running = states.Is(tp::kRunning, ZEQ_NAME("isRunning"));
    const bool inTeardown = states.Is(tp::kStopping, ZEQ_NAME("isStopping")) &&
                            Truth(CurCtx(self).attr(ZEQ_NAME("isTeardown")));
    if (Truth(msg_.attr(ZEQ_NAME("isInternalMsg")))) {
        py::object iq = RblField(self, RF::iq);
        if (iq.is_none()) {
            refs->report.Fatal("VFE_00114");
            return false;
        }
        if (!running && !inTeardown) return false;
        if (const zeqkit::capi::CoreQueueApi* nq = NativeQueue(iq)) {
            const int pushed = nq->PushNowait(iq.ptr(), msg_.ptr());
            if (pushed < 0) throw py::error_already_set();
            if (pushed) return true;
        } else if (Truth(iq.attr(ZEQ_NAME("PushNowait"))(msg_))) {
            return true;
        }
        refs->logport.attr(ZEQ_NAME("_LogErrorEC"))(refs->codes.attr(ZEQ_NAME("UE_00067")), Text("eLogMsg_AbsRunnable_TID_003"));
        return false;
    }
    py::object disp = RblFwDispRbl();
    if (disp.is_none()) return false;
    if (!running && !inTeardown) return false;
    // The dispatcher service's own table; a subclass or a stand-in through
    // its member.
    if (const zeqkit::capi::SvcDispApi* api = refs->dispApis.Of(disp.ptr())) {
        const int r = api->DispatchMessage(disp.ptr(), msg_.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(disp.attr(ZEQ_NAME("_DispatchMessage"))(msg_));
}

long TriggerQueueProc(py::handle self, py::object bExtQueue_) {
    // Refused with a warning: the log prefix names the runnable.
    auto refuse = [&](const char* textID) {
        refs->logport.attr(ZEQ_NAME("_LogWarning"))(py::str(self.attr(ZEQ_NAME("_logPrefixCtr"))) + Text(textID));
        return -1L;
    };
    if (RblIsInvalid(self) || Truth(refs->svcsshare.attr(ZEQ_NAME("_IsSubsysMsgDisabled"))()))
        return refuse("eLogMsg_AbsRunnable_TID_006");
    py::object ft = RblField(self, RF::ft);
    if (ft.is_none() || !Truth(ft.attr(ZEQ_NAME("isCurrentTask")))) return refuse("eLogMsg_AbsRunnable_TID_001");
    const bool ext = Truth(bExtQueue_);
    py::object q = RblField(self, ext ? RF::xq : RF::iq);
    const bool custom = Truth(self.attr(ext ? "_isProvidingCustomManagedExternalQueue"
                                            : "_isProvidingCustomManagedInternalQueue"));
    const bool autoM = Truth(self.attr(ext ? "_isProvidingAutoManagedExternalQueue"
                                           : "_isProvidingAutoManagedInternalQueue"));
    if (q.is_none() || (!custom && !autoM)) return refuse("eLogMsg_AbsRunnable_TID_004");
    if (Truth(CurCtx(self).attr(ZEQ_NAME("isProcessingQueue"))) ||
        (!TaskIs(self, ZEQ_NAME("isRunning")) && !TaskIs(self, ZEQ_NAME("isStopping"))))
        return refuse("eLogMsg_AbsRunnable_TID_006");
    long count = 0;
    if (autoM) {
        if (ext) {
            py::object x = Executor(self, ZEQ_NAME("eRFTProcessExternalMsg"));
            QueueScope scope(self, true);
            std::vector<py::object> lines = PopAll(q);
            SkippedLines skipped;
            ProcessLines(self, x, lines, &count, &skipped.n);
        } else {
            AutoIntQueue(self, &count);
        }
        return count;
    }
    const long before = py::cast<long>(q.attr(ZEQ_NAME("qsize")));
    if (ext) {
        py::object x = Executor(self, ZEQ_NAME("eRFTProcessExternalQueue"));
        QueueScope scope(self, true);
        SetParams(x, q);
        EvalX(self, x, py::bool_(true), "eProcessingAborted");
    } else {
        CustomIntQueue(self);
    }
    return std::max(0L, before - py::cast<long>(q.attr(ZEQ_NAME("qsize"))));
}

}  // namespace

void DefineRunDriver(ClassBuilder& b) {
    static const char* const mapName[] = {"MapExecState2ExecCmdID"};
    mapExecKept.Bind(reinterpret_cast<PyTypeObject*>(refs->xcmd.ptr()), mapName, 1);
    errorFreeRead.Bind(ZEQ_NAME("isErrorFree").ptr());
    b.Method("_SendMessage", &SendMessage, py::arg("self"), py::arg("msg_"));
    b.Method("_TriggerQueueProc", &TriggerQueueProc, py::arg("self"), py::arg("bExtQueue_"));
    b.Method("_Run", [](py::handle self, py::object semStart_) {
        Run(self, semStart_);
    }, py::arg("self"), py::arg("semStart_"));
    b.Method("_ExecuteTeardown", [](py::handle self) { return ExecuteTeardown(self); }, py::arg("self"));
    b.Method("__NotifyRunProgress", [](py::handle self, py::object eRunProgressID_) {
        return NotifyRunProgress(self, eRunProgressID_);
    }, py::arg("self"), py::arg("eRunProgressID_"));
    b.Method("__ExecuteTeardown", [](py::handle self) { return ExecuteTeardownPriv(self); }, py::arg("self"));
    b.Method("__ExecuteAutoManagedExtQueue", [](py::handle self, py::object bByRunXtbl_) {
        return py::reinterpret_borrow<py::object>(
            AutoExtQueue(self, py::handle(), ReadExtPlan(self), Truth(bByRunXtbl_), nullptr, RunPhaseFreqMS(self),
                         nullptr).get());
    }, py::arg("self"), py::arg("bByRunXtbl_") = false);
    b.Method("__ExecuteCustomManagedIntQueue", [](py::handle self) {
        return py::reinterpret_borrow<py::object>(CustomIntQueue(self).get());
    }, py::arg("self"));
    b.Method("__ExecuteAutoManagedIntQueue", [](py::handle self) {
        return py::reinterpret_borrow<py::object>(AutoIntQueue(self, nullptr).get());
    }, py::arg("self"));
    b.Method("__ClearCurUserError", [](py::handle self) { return ClearCurUserError(self); }, py::arg("self"));
    b.Method("__EvalXR", [](py::handle self, py::object executor_, py::object xres_, py::object bCheckBefore_,
                            py::object abortState_, py::object bSkipErrProc_) {
        return EvalXR(self, executor_, xres_, bCheckBefore_, abortState_, Truth(bSkipErrProc_));
    }, py::arg("self"), py::arg("executor_") = py::none(), py::arg("xres_") = py::none(),
       py::arg("bCheckBefore_") = py::none(), py::arg("abortState_") = py::none(), py::arg("bSkipErrProc_") = false);
}

}  // namespace rblcore
