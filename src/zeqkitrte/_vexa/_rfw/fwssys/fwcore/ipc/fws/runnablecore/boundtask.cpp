// The task a runnable is bound to, as the run driver reads it on every cycle
// and message: its members through the task's native table, and the step
// scope that answers a step's repeated state reads from its first one.
#include "rbl.hpp"

namespace rblcore {

// ------------------------------------------------------------ the bound task

namespace {

namespace tp = zeqkit::capi::tpred;
using namespace taskat;
constexpr int kTaskMembers = kTable;
PyObject* taskMemberNames[kTaskMembers] = {};  // interned at load, then only read

// Members outside the table that the run driver reads per message and
// cycle: through the C getters the task's class holds (a replaced member,
// or a class of other getters, by name), in the order of their places.
constexpr const char* kKeptReadNames[] = {"ceaseTLBState", "taskEmblem"};
constexpr int kKeptReads = sizeof kKeptReadNames / sizeof kKeptReadNames[0];
static_assert(kTable + kKeptReads == taskat::kCount);
struct KeptReads {
    zeqkit::KeptGetter get[kKeptReads];
};
zeqkit::ModuleState<KeptReads> keptReads;  // bound once at load

PyObject* NativeTaskGet(const zeqkit::capi::FwTaskApi* api, PyObject* ft, int which) {
    switch (which) {
        case kStatusID: return api->StatusID(ft);
        case kApiContext: return api->ApiContext(ft);
        case kXPhase: return api->XPhase(ft);
        case kSelfCheck: return api->SelfCheckResult(ft);
        case kTaskError: return api->TaskError(ft);
        default: return api->Query(ft, which);
    }
}

// The thread's open scopes, in one place: a task read asks for both.
struct ThreadScopes {
    StepStateScope* step;  // the innermost open step scope (see StepStateScope)
    PyObject* own;         // the task of the innermost open own-task scope (see OwnTaskScope), or null
    PyObject* guide;       // the guide that scope holds, or null
};
constinit thread_local ThreadScopes tlScopes{};
// The thread's scopes, their address found once per call (see ThreadOwn).
ThreadScopes& Scopes() { return ThreadOwn(tlScopes); }

}  // namespace

void InitTaskMembers() {
    for (int i = 0; i < tp::kCount; ++i) taskMemberNames[i] = zeqkit::Intern(tp::kNames[i]);
    taskMemberNames[kStatusID] = zeqkit::Intern("dtaskStatusID");
    taskMemberNames[kApiContext] = zeqkit::Intern("taskApiContext");
    taskMemberNames[kXPhase] = zeqkit::Intern("taskXPhase");
    taskMemberNames[kSelfCheck] = zeqkit::Intern("_selfCheckResult");
    taskMemberNames[kTaskError] = zeqkit::Intern("taskError");
    KeptReads& k = keptReads.Create();
    for (int i = 0; i < kKeptReads; ++i) k.get[i].Bind(zeqkit::Intern(kKeptReadNames[i]));
}

py::object Owned(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
void Check(int rc) {
    if (rc < 0) throw py::error_already_set();
}

// The runnable's own error-handler callback (set once the class is built):
// a class that replaces it may run its own code inside a step unseen.
zeqkit::KeptOnClasses ownErrCallbackKept;

StepStateScope::StepStateScope(py::handle self) : StepStateScope(self, RblBoundTask(self)) {}

StepStateScope::StepStateScope(py::handle self, zeqkit::MaybeRef ft) : m_self(self.ptr()) {
    ThreadScopes& scopes = Scopes();
    m_outer = scopes.step;
    const zeqkit::capi::FwTaskApi* api = ft.get() == Py_None ? nullptr : refs->taskApis.Of(ft.get());
    if (api && ownErrCallbackKept.Kept(Py_TYPE(self.ptr()), 0)) {
        m_ft = std::move(ft);
        m_api = api;
        m_on = true;
    }
    scopes.step = this;
}

StepStateScope::~StepStateScope() {
    Scopes().step = m_outer;
    // Whatever ran inside this scope may have changed what the outer ones read.
    if (m_outer) EndSteps();
}

OwnTaskScope::OwnTaskScope(py::handle ft, py::object guide)
    : m_guide(std::move(guide)), m_outerGuide(Scopes().guide), m_outer(Scopes().own) {
    // A framework task with its native table whose isCurrentTask holds (its
    // host thread is the calling one); anything else, or a failed read
    // (reported once), is read as before.
    if (!ft.is_none() && refs->taskApis.Of(ft.ptr())) {
        PyObject* cur = PyObject_GetAttr(ft.ptr(), ZEQ_NAME("isCurrentTask").ptr());
        const int own = cur ? PyObject_IsTrue(cur) : -1;
        Py_XDECREF(cur);
        static std::atomic<bool> reported{false};
        if (own < 0) zeqkit::ReportFallbackOnce(reported, "reading whether a task is its thread's own");
        if (own == 1) m_ft = py::reinterpret_borrow<py::object>(ft);
    }
    // Published last, both together: a constructor that throws before
    // leaves the thread's scopes as they were (no destructor gives them back).
    ThreadScopes& scopes = Scopes();
    scopes.own = m_ft ? m_ft.ptr() : nullptr;
    scopes.guide = m_guide ? m_guide.ptr() : nullptr;
}

OwnTaskScope::~OwnTaskScope() {
    ThreadScopes& scopes = Scopes();
    scopes.own = m_outer;
    scopes.guide = m_outerGuide;
}

PyObject* OwnTaskScope::Task() { return Scopes().own; }
PyObject* OwnTaskScope::Guide() { return Scopes().guide; }

void StepStateScope::EndSteps() {
    for (StepStateScope* s = Scopes().step; s; s = s->m_outer) s->m_on = false;
}

PyObject* StepStateScope::Answer(StepStateScope* s, const zeqkit::capi::FwTaskApi* api, PyObject* ft, int which) {
    if (!s || !s->m_on || s->m_ft.get() != ft) return nullptr;
    return AnswerIn(s, api, which);
}

PyObject* StepStateScope::AnswerIn(StepStateScope* s, const zeqkit::capi::FwTaskApi* api, int which) {
    PyObject* ft = s->m_ft.get();
    if (!s->m_status) {
        // The member the holder keeps, without a reference (no count change
        // on a member every task's steps read); read as a new reference
        // where the holder does not answer so.
        const bool own = ft == OwnTaskScope::Task();  // ft is a task here, never null
        if (PyObject* kept = api->KeptStatusID(ft, own ? 1 : 0)) {
            s->m_status = zeqkit::MaybeRef::Borrowed(kept);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            s->m_status = zeqkit::MaybeRef(zeqkit::Ref(Owned(own ? api->OwnStatusID(ft) : api->StatusID(ft)).release().ptr()));
        }
        // An invalid task, or a holder that answers no member: read as before.
        if (refs->statePred[tp::kRunning].Holds(s->m_status.get()) < 0) {
            s->m_on = false;
            return which == kStatusID ? Py_NewRef(s->m_status.get()) : nullptr;
        }
    }
    if (which == kStatusID) return Py_NewRef(s->m_status.get());
    return zeqkit::Bool(refs->statePred[which].Holds(s->m_status.get()) == 1);
}

bool StepStateScope::Answers(PyObject* ft) {
    const StepStateScope* s = Scopes().step;
    return s && s->m_on && s->m_ft.get() == ft;
}

int StepStateScope::Holds(PyObject* self, int pred) {
    const StepStateScope* s = Scopes().step;
    if (!s || !s->m_on || s->m_self != self || !s->m_status) return -1;
    return refs->statePred[pred].Holds(s->m_status.get()) == 1 ? 1 : 0;
}

int StepStateScope::Query(PyObject* self, int pred) {
    StepStateScope* s = Scopes().step;
    if (!s || !s->m_on || s->m_self != self) return -1;
    // The table found at the opening while the task's class is still its own.
    const auto* api = s->m_api->taskType == Py_TYPE(s->m_ft.get()) ? s->m_api : refs->taskApis.Of(s->m_ft.get());
    if (!api) return -1;
    PyObject* r = AnswerIn(s, api, pred);
    if (!r) return -1;
    Py_DECREF(r);
    return r == Py_True ? 1 : 0;  // compared only: the booleans live as long as the process
}

PyObject* StepStateScope::Task(PyObject* self) {
    const StepStateScope* s = Scopes().step;
    return s && s->m_on && s->m_self == self ? s->m_ft.get() : nullptr;
}

namespace {
// The read of member which (below kTable) of a task of the native table
// api, in the order of every hot read: the open step scope's answer; for a
// state predicate asked on the task's own host thread, the task's own read
// (no probe of the thread's liveness), its truth in *own (0 or 1) and null
// answered; else the table's. A new reference, or null with *own set or an
// error set.
[[gnu::always_inline]] inline PyObject* TableRead(const zeqkit::capi::FwTaskApi* api, PyObject* ft, int which,
                                                   int* own) {
    const ThreadScopes& here = Scopes();
    if (which <= kStatusID)
        if (PyObject* r = StepStateScope::Answer(here.step, api, ft, which)) return r;
    if (which < kStatusID && here.own == ft) {
        const int r = api->OwnQuery(ft, which);
        Check(r);
        *own = r == 1;
        return nullptr;
    }
    return NativeTaskGet(api, ft, which);
}
}  // namespace

py::object TaskGetAt(py::handle ft, int which, void (*before)()) {
    const auto byName = [before] {
        if (before) before();
    };
    if (which >= kTable) return Owned(keptReads->get[which - kTable].Get(ft.ptr(), byName));
    if (const auto* api = refs->taskApis.Of(ft.ptr())) {
        int own = -1;
        PyObject* r = TableRead(api, ft.ptr(), which, &own);
        return own >= 0 ? py::reinterpret_steal<py::object>(zeqkit::Bool(own == 1)) : Owned(r);
    }
    byName();
    return ft.attr(taskMemberNames[which]);
}

bool TaskIsAt(const zeqkit::capi::FwTaskApi* api, py::handle ft, int pred) {
    int own = -1;
    PyObject* r = TableRead(api, ft.ptr(), pred, &own);
    if (own >= 0) return own == 1;
    // The booleans compared only; any other answer asked its truth.
    if (r == Py_True || r == Py_False) {
        const bool yes = r == Py_True;
        Py_DECREF(r);
        return yes;
    }
    return Truth(Owned(r));
}

py::object TaskSelfCheck(py::handle ft) { return TaskGetAt(ft, kSelfCheck); }

PyObject* TaskKeptSelfCheck(py::handle ft) {
    const auto* api = refs->taskApis.Of(ft.ptr());
    return api ? api->KeptSelfCheckResult(ft.ptr()) : nullptr;
}

PyObject* TaskKeptStatus(const zeqkit::capi::FwTaskApi* api, py::handle ft) {
    if (StepStateScope::Answers(ft.ptr())) return nullptr;
    PyObject* r = api->KeptStatusID(ft.ptr(), 0);
    if (!r && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object TaskGet(py::handle ft, py::handle name, void (*before)()) {
    for (int i = 0; i < kTaskMembers; ++i)
        if (taskMemberNames[i] == name.ptr()) return TaskGetAt(ft, i, before);
    for (int i = 0; i < kKeptReads; ++i)
        if (keptReads->get[i].Name() == name.ptr()) return TaskGetAt(ft, kTable + i, before);
    if (before) before();
    return ft.attr(name);
}

void TaskSetXPhase(py::handle ft, py::handle phase) {
    if (const auto* api = refs->taskApis.Of(ft.ptr())) return Check(api->SetXPhase(ft.ptr(), phase.ptr()));
    Owned(PyObject_CallMethodOneArg(ft.ptr(), ZEQ_NAME("_SetTaskXPhase").ptr(), phase.ptr()));
}

std::pair<py::object, py::object> TaskApiContextAndXPhase(py::handle ft) {
    if (const auto* api = refs->taskApis.Of(ft.ptr())) {
        PyObject *ctx = nullptr, *phase = nullptr;
        Check(api->ApiContextAndXPhase(ft.ptr(), &ctx, &phase));
        return {py::reinterpret_steal<py::object>(ctx), py::reinterpret_steal<py::object>(phase)};
    }
    py::object ctx = TaskGet(ft, ZEQ_NAME("taskApiContext"));
    return {std::move(ctx), TaskGet(ft, ZEQ_NAME("taskXPhase"))};
}

void TaskSetXPhaseOnChange(py::handle ft, py::handle phase) {
    if (const auto* api = refs->taskApis.Of(ft.ptr())) return Check(api->SetXPhaseOnChange(ft.ptr(), phase.ptr()));
    Owned(PyObject_CallMethodOneArg(ft.ptr(), ZEQ_NAME("_SetTaskXPhase").ptr(), phase.ptr()));
}

void TaskSetApiContext(py::handle ft, py::handle ctx) {
    if (const auto* api = refs->taskApis.Of(ft.ptr())) return Check(api->SetApiContext(ft.ptr(), ctx.ptr()));
    Owned(PyObject_CallMethodOneArg(ft.ptr(), ZEQ_NAME("_SetTaskApiContext").ptr(), ctx.ptr()));
}

void TaskIncRunNumber(py::handle ft) {
    if (const auto* api = refs->taskApis.Of(ft.ptr())) {
        Owned(api->IncEuRNumber(ft.ptr()));
        return;
    }
    Owned(PyObject_CallMethodNoArgs(ft.ptr(), ZEQ_NAME("_IncEuRNumber").ptr()));
}

}  // namespace rblcore
