// The abstract runnable: API discovery, state queries, task binding, message
// push and the reporting to the bound framework task (construction, the
// control operations and the clean-up are in runnable_life.cpp, the facade
// in fwxunit.cpp, the bound task's reads in boundtask.cpp).
//
// The runnable's fields are slots read once per member; no member keeps a
// borrowed reference across a call that could run a concurrent clean-up.
#include "runnable_int.hpp"

#include <cassert>
#include <iterator>
#include <utility>

namespace rblcore {

py::object WrapXcp(const py::error_already_set& e);

namespace {

using zeqkit::ClassBuilder;

}  // namespace

Fields* rblFields = nullptr;
// The same fields as slots, indexed by RF (bound once the class is built).
zeqkit::Slot rblSlots[static_cast<int>(RF::count)];

py::object G(py::handle self, py::handle n) { return self.attr(n); }
// The bound task; inside an open step of self, the one the step read.
py::object Ft(py::handle self) {
    if (PyObject* ft = StepStateScope::Task(self.ptr())) return py::reinterpret_borrow<py::object>(ft);
    return RblField(self, RF::ft);
}
void S(py::handle self, py::handle n, py::handle v) { self.attr(n) = v; }

py::object ClassName(py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(ZEQ_NAME("__name__"));
}

// A property of the bound task, or the fallback while unbound.
py::object TaskProp(py::handle self, py::handle name, py::object fallback) {
    return RblTaskProp(self, name, fallback);
}

namespace {
// The classes found to be runnables (the senders check their receivers'
// and the dispatcher's on every message), bound with the class.
zeqkit::KeptSubclass runnableKinds;
void CheckRunnable(py::handle self) {
    if (!runnableKinds.Of(Py_TYPE(self.ptr()))) throw py::type_error("not a runnable");
}

// The type field compared only (one atomic read, no lock): every sender asks
// it of the dispatcher's runnable on every message. Of a runnable checked.
bool TypeFieldNone(py::handle self) {
    const zeqkit::Slot& t = rblSlots[static_cast<int>(RF::t)];
    PyObject* v = t.Borrow(self.ptr());
    if (!v) {
        t.Missing(self.ptr());
        throw py::error_already_set();
    }
    return v == Py_None;
}
}  // namespace
bool IsInvalid(py::handle self) {
    CheckRunnable(self);
    return TypeFieldNone(self);
}

// Asked by the error processing of every step: the member by its place.
py::object TaskEmblem(py::handle self) {
    // Inside an open step the task is the step's, borrowed (the scope holds it).
    if (PyObject* ft = StepStateScope::Task(self.ptr())) return TaskGetAt(ft, taskat::kEmblem);
    py::object ft = RblField(self, RF::ft);
    return ft.is_none() ? ft : TaskGetAt(ft, taskat::kEmblem);
}

// The emblem's task id and the pushed message's id, read per pushed
// message: through the C getters their classes hold, by name once a class
// holds anything else.
zeqkit::KeptGetter emblemUID, pushedUID;

// The task id of the runnable bound to ft (held by the caller for the
// call), with before (when given): called right before a read by name,
// which may call a replaced member.
py::object TaskIDOf(py::handle ft, void (*before)()) {
    if (ft.is_none()) return py::none();
    py::object te = TaskGetAt(ft, taskat::kEmblem, before);
    if (te.is_none()) return te;
    return Owned(emblemUID.Get(te.ptr(), [before] {
        if (before) before();
    }));
}
py::object TaskID(py::handle self) { return TaskIDOf(Ft(self), nullptr); }

py::object DTaskProfile(py::handle self) {
    py::object tp = G(self, rblFields->tp);
    if (!tp.is_none()) return tp;
    return TaskProp(self, ZEQ_NAME("_daprofile"), py::none());
}

py::object LcCeaseState(py::handle self) {
    py::object st = TaskProp(self, ZEQ_NAME("ceaseTLBState"), py::none());
    return st.is_none() ? refs->ceaseNone : st;
}

// InLcCeaseMode of a runnable bound to ft (None while unbound), with ft's
// native table as the caller found it (refs->taskApis.Of(ft), may be null).
bool TaskInLcCeaseModeOf(const zeqkit::capi::FwTaskApi* api, py::handle ft) {
    if (api && api->CeaseStateNone(ft.ptr())) return false;  // no record: the common case, without a read
    py::object st = ft.is_none() ? py::none() : TaskGetAt(ft, taskat::kCeaseState);
    if (st.is_none()) st = refs->ceaseNone;
    const int none = refs->ceaseIsNone.Holds(st.ptr());
    return none >= 0 ? none == 0 : !Truth(st.attr(ZEQ_NAME("_isNone")));
}
bool TaskInLcCeaseMode(py::handle ft) { return TaskInLcCeaseModeOf(refs->taskApis.Of(ft.ptr()), ft); }

// Asked at every step: the task's own answer for a task without a cease
// record, no read of its state.
bool InLcCeaseMode(py::handle self) {
    if (PyObject* ft = StepStateScope::Task(self.ptr())) return TaskInLcCeaseMode(ft);  // held by the open step
    return TaskInLcCeaseMode(RblBoundTask(self).get());
}

void UpdateRunnableName(py::handle self) {
    py::object name = py::none();
    py::object te = TaskEmblem(self);
    if (!te.is_none()) name = te.attr(ZEQ_NAME("dtaskName"));
    if (name.is_none()) {
        py::object prf = DTaskProfile(self);
        if (!prf.is_none() && Truth(prf.attr(ZEQ_NAME("isValid")))) name = prf.attr(ZEQ_NAME("dtaskName"));
    }
    if (name.is_none())
        S(self, rblFields->rn, ClassName(self));
    else
        S(self, rblFields->rn, Text("eMisc_TNPrefix_Runnable") + py::str(name));
}

py::object RunnableName(py::handle self) {
    if (IsInvalid(self)) return ClassName(self);
    py::object rn = G(self, rblFields->rn);
    if (rn.is_none()) {
        UpdateRunnableName(self);
        rn = G(self, rblFields->rn);
    }
    return rn;
}

bool IsTerminating(py::handle self) {
    return Truth(self.attr(ZEQ_NAME("isTerminating")));
}

py::object FwDispRbl() { return refs->runnable.attr(rblFields->fwDispRbl); }

bool MsgDisabled() { return Truth(refs->svcsshare.attr(ZEQ_NAME("_IsSubsysMsgDisabled"))()); }

// The guide's answer of a discovery query; False without a guide.
bool GuideSays(py::handle self, py::handle query) {
    py::object ag = RblField(self, RF::ag);
    return !ag.is_none() && Truth(ag.attr(query));
}

// Registers (bAdd_) or withdraws a dispatch filter of the runnable.
bool ForwardDispatchFilterRequest(py::handle self, py::object dispSieve_, py::object callback_, bool bAdd_) {
    if (dispSieve_.is_none()) {
        refs->report.Fatal("VFE_00116");
        return false;
    }
    if (!IsA(dispSieve_, refs->dispFilter)) {
        refs->report.Fatal("VFE_00117");
        return false;
    }
    bool res = false;
    bool quiet = false;  // a refusal that is no fault: see below
    if (Truth(dispSieve_.attr(ZEQ_NAME("isInternalMessageFilter")))) {
        py::object cbr = G(self, rblFields->cbr);
        if (cbr.is_none()) {
            refs->report.Fatal("VFE_00118");
            return false;
        }
        res = Truth(bAdd_ ? cbr.attr(ZEQ_NAME("_InsertDispatchFilter"))(dispSieve_, self, py::arg("callback_") = callback_)
                          : cbr.attr(ZEQ_NAME("_EraseDispatchFilter"))(dispSieve_, self, py::arg("callback_") = callback_));
    } else {
        py::object disp = FwDispRbl();
        if (disp.is_none()) {
            refs->report.Fatal("VFE_00119");
            return false;
        }
        res = Truth(bAdd_ ? disp.attr(ZEQ_NAME("_RegisterAgentDispatchFilter"))(dispSieve_, self, py::arg("callback_") = callback_)
                          : disp.attr(ZEQ_NAME("_DeregisterAgentDispatchFilter"))(dispSieve_, self,
                                                                        py::arg("callback_") = callback_));
        // A dispatcher that no longer runs refuses every request; it delivers
        // nothing any more and its registrations go with it, so a withdrawal
        // it refused has nothing left to undo (in the coordinated shutdown
        // the dispatcher may end before a receiver withdraws its filter).
        if (!res && !bAdd_) quiet = !Truth(disp.attr(ZEQ_NAME("isRunning")));
    }
    if (!res && !quiet) refs->report.Fatal("VFE_00120");
    if (!bAdd_) dispSieve_.attr(ZEQ_NAME("CleanUp"))();
    return res;
}

// The default dispatch filter of the runnable's own task, withdrawn or
// registered at the dispatcher runnable when it runs. Answers whether the
// request was made and accepted; *settled (when given) tells whether asking
// again later could change anything: only a missing or not yet running
// dispatcher leaves the request open.
bool DefaultFilterRequest(py::handle self, bool bAdd_, bool* settled = nullptr) {
    if (settled) *settled = true;
    if (MsgDisabled()) return false;
    py::object t = RblField(self, RF::t);
    if (t.is_none() || Truth(t.attr(ZEQ_NAME("isFwDispatcherRunnable")))) return false;
    if (!GuideSays(self, ZEQ_NAME("_isProvidingProcessExternalQueue")) &&
        !GuideSays(self, ZEQ_NAME("_isProvidingProcessExternalMsg")))
        return false;
    py::object disp = FwDispRbl();
    if (disp.is_none() || !Truth(disp.attr(ZEQ_NAME("isRunning")))) {
        if (settled) *settled = false;
        return false;
    }
    py::object flt = refs->dispFilter.attr(ZEQ_NAME("_CreateDefaultDispatchFilter"))(py::arg("receiverID_") = TaskID(self));
    if (flt.is_none()) return false;
    return ForwardDispatchFilterRequest(self, flt, py::none(), bAdd_);
}

namespace {

// ------------------------------------------------------------ message push

// _isTerminated / _isTerminating of the runnable: natively while its class
// keeps the base's own getters (kTaskBool), through the member otherwise.
PyObject* baseTerminated = nullptr;   // what _AbsRunnable finds under the two names
PyObject* baseTerminating = nullptr;  // (kept at load; compared only)
// The same two members, asked per message of every receiver's class: the
// answer is remembered by the class's version tag, so no look-up runs (a
// look-up that misses the interpreter's type cache takes its one lock).
zeqkit::KeptOnClasses terminationKept;

bool TaskBoolOf(py::handle self, py::handle member, PyObject* base, py::handle taskName) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), member.ptr()) == base)
        return Truth(TaskProp(self, taskName, py::bool_(false)));
    return Truth(self.attr(member));
}

// The fields a sender's check of a receiving runnable reads: every sender
// reads them on every message while the receiver's own thread keeps locking
// the runnable, so they are taken without its lock (Slot::PeekAnnounced;
// every write, Python's too, goes through Slot::AnnouncedSetter). Read in the reverse order of the
// clean-up's writes: a type still set means the queue and task read before
// it were not cleared yet.
// The type is only compared with None (IsInvalid's one atomic read).
struct SenderView {
    py::object ft, xq;
    bool invalid;
    explicit SenderView(py::handle self) {
        CheckRunnable(self);
        zeqkit::hazard::Slot* const mine = zeqkit::hazard::Mine();
        xq = Announced(self, RF::xq, mine);
        ft = Announced(self, RF::ft, mine);
        invalid = TypeFieldNone(self);
    }
    static py::object Announced(py::handle self, RF which, zeqkit::hazard::Slot* mine) {
        const zeqkit::Slot& sl = rblSlots[static_cast<int>(which)];
        PyObject* v = sl.PeekAnnounced(self.ptr(), mine);
        if (!v) {
            sl.Missing(self.ptr());
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(v);
    }
    bool Invalid() const { return invalid; }
    // InLcCeaseMode of the runnable, from the view's task.
    bool InLcCeaseMode() const { return TaskInLcCeaseMode(ft); }
};

// What an operating check read of its receiver: its bound task, that
// task's state ID (null when the check asked members instead) and its
// external queue.
struct OperatingRead {
    py::object ft, statusHold, xq;
    PyObject* status = nullptr;  // held by statusHold, or a member kept for the run
};

bool IsOperating(py::handle self, OperatingRead* read = nullptr) {
    SenderView view(self);
    if (view.Invalid()) return false;
    // The task's table looked up once, for the cease mode and the state.
    const zeqkit::capi::FwTaskApi* api = view.ft.is_none() ? nullptr : refs->taskApis.Of(view.ft.ptr());
    if (TaskInLcCeaseModeOf(api, view.ft)) return false;
    namespace tp = zeqkit::capi::tpred;
    const PyTypeObject* type = Py_TYPE(self.ptr());
    if (terminationKept.KeptAll(const_cast<PyTypeObject*>(type))) {
        TaskStates states(self, view.ft, api);
        // Both predicates of a state of the enumeration in one look-up.
        const int ended = states.Status() ? refs->stateEnded.Holds(states.Status()) : -1;
        const bool operating = ended >= 0 ? ended == 0
                                          : !states.Is(tp::kTerminated, ZEQ_NAME("isTerminated")) &&
                                                !states.Is(tp::kTerminating, ZEQ_NAME("isTerminating"));
        if (operating && read && states.Status()) {
            read->ft = std::move(view.ft);
            read->status = states.TakeStatus(read->statusHold);
            read->xq = std::move(view.xq);
        }
        return operating;
    }
    if (TaskBoolOf(self, ZEQ_NAME("_isTerminated"), baseTerminated, ZEQ_NAME("isTerminated")) ||
        TaskBoolOf(self, ZEQ_NAME("_isTerminating"), baseTerminating, ZEQ_NAME("isTerminating")))
        return false;
    return true;
}

// The receiver's fields and state a push reads: read now, or what the
// operating check just before read of it (asked, its task and queue taken
// over), with nothing between the two that can run application code (see
// SendState).
struct PushView {
    py::object ft, xq;
    TaskStates states;
    bool refused = false;  // invalid or in cease mode
    PushView(py::handle self, OperatingRead* asked)
        : states(asked ? TaskStates::OfStatus(self, asked->status) : TaskStates(self)) {
        if (asked) {
            ft = std::move(asked->ft);
            xq = std::move(asked->xq);
            return;
        }
        SenderView view(self);
        refused = view.Invalid() || view.InLcCeaseMode();
        ft = std::move(view.ft);
        xq = std::move(view.xq);
        if (!refused) states = TaskStates(self, ft);
    }
};

// The execution command answered is one of the module's own members,
// borrowed: every sender would otherwise write its count per message.
// The arguments are borrowed: the caller holds them for the call.
PyObject* PushMessage(py::handle self, py::handle msg_, py::handle msgDump_, py::handle pldDump_,
                      py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_,
                      OperatingRead* asked = nullptr) {
    PushView view(self, asked);
    if (view.refused) return refs->xcmdAbort.ptr();
    auto taskIs = [&](py::handle name) { return Truth(TaskProp(self, name, py::bool_(false))); };
    namespace tp = zeqkit::capi::tpred;
    TaskStates& states = view.states;
    if (!states.Is(tp::kRunning, ZEQ_NAME("isRunning"))) {
        if (!states.Is(tp::kStopping, ZEQ_NAME("isStopping"))) return refs->xcmdAbort.ptr();
        py::object ctx = TaskProp(self, ZEQ_NAME("taskApiContext"), refs->taskApiContext.attr(ZEQ_NAME("eDontCare")));
        if (!Truth(ctx.attr(ZEQ_NAME("isTeardown")))) return refs->xcmdAbort.ptr();
    }
    const py::object& xq = view.xq;
    if (xq.is_none()) return refs->xcmdAbort.ptr();
    py::object isZeq = py::bool_(IsZeqMsg(msg_)), uid = Owned(pushedUID.Get(msg_.ptr()));
    PyObject* lineArgs[] = {isZeq.ptr(), uid.ptr(), msgDump_.ptr(), pldDump_.ptr(), bCustomPL_.ptr(), customDesCB_.ptr(),
                            callback_.ptr()};
    py::object line = NewLine(lineArgs);
    // The receiver drops the line: it frees it itself (no other thread can
    // reach the line before the queue has it).
    zeqkit::GiveToAnyThread(line.ptr());
    const zeqkit::capi::CoreQueueApi* nq = NativeQueue(xq);
    if (nq) {
        // The line's reference passes to the queue: the receiver may pop
        // it at once, and a release here would write its count meanwhile.
        const int pushed = nq->PushNowaitGiven(xq.ptr(), line.ptr());
        if (pushed < 0) throw py::error_already_set();
        if (pushed) {
            (void)line.release();
            return refs->xcmdContinue.ptr();
        }
    } else if (Truth(Owned(PyObject_CallMethodOneArg(xq.ptr(), ZEQ_NAME("PushNowait").ptr(), line.ptr())))) {
        return refs->xcmdContinue.ptr();
    }
    Owned(PyObject_CallMethodNoArgs(line.ptr(), ZEQ_NAME("CleanUp").ptr()));
    if (taskIs(ZEQ_NAME("isRunning"))) {
        bool full;
        if (nq) {
            // Only a bounded queue (capacity above 0) is ever full.
            const Py_ssize_t cap = nq->Capacity(xq.ptr());
            full = cap > 0 && nq->Size(xq.ptr()) == cap;
        } else {
            py::object cap = xq.attr(ZEQ_NAME("capacity"));
            full = !cap.is_none() && zeqkit::Eq(xq.attr(ZEQ_NAME("qsize")), cap);
        }
        if (full)
            refs->logport.attr(ZEQ_NAME("_LogWarning"))(
                Text("eLogMsg_AbsRunnable_TID_002").attr(ZEQ_NAME("format"))(TaskID(self), msg_.attr(ZEQ_NAME("uniqueID"))));
    }
    return refs->xcmdStop.ptr();
}

// _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None)
// One call per pushed message: a method descriptor of the built class (the
// interpreter checks self; a call through an instance builds no bound method).
PyObject* PushMessageFast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[6];
    if (!zeqkit::BindArgs("_PushMessage", {"msg_", "msgDump_", "pldDump_", "bCustomPL_", "customDesCB_", "callback_"},
                          2, args, nargsf, kwnames, a))
        return nullptr;
    for (PyObject*& x : a)
        if (!x) x = Py_None;
    return zeqkit::Guard([&] { return Py_NewRef(PushMessage(self, a[0], a[1], a[2], a[3], a[4], a[5])); });
}
PyMethodDef pushDef = {"_PushMessage", ZEQ_FASTCALL(PushMessageFast), METH_FASTCALL | METH_KEYWORDS, nullptr};

// ------------------------------------------------------------ reporting

py::object SetTaskStatus(py::handle self, py::object newState_) {
    StepStateScope::EndSteps();
    if (!Truth(refs->baseTools.attr(ZEQ_NAME("_IsInstance"))(newState_, refs->taskStatus.attr(ZEQ_NAME("_EState")), py::arg("bThrowx_") = true)))
        return py::none();
    py::object ft = RblField(self, RF::ft);
    if (ft.is_none() || ft.attr(ZEQ_NAME("taskEmblem")).is_none()) return py::none();
    if (zeqkit::Lt(newState_.attr(ZEQ_NAME("value")), refs->taskStatus.attr(ZEQ_NAME("_EState")).attr(ZEQ_NAME("eProcessingCanceled")).attr(ZEQ_NAME("value")))) {
        refs->report.Fatal("VFE_00110");
        return py::none();
    }
    if (!IsTerminating(self)) {
        DefaultFilterRequest(self, false);
        RblDefaultWithdrawn() = true;
    }
    return ft.attr(ZEQ_NAME("_CheckSetTaskStatus"))(newState_);
}

py::object GetProcessingFeasibility(py::handle self, py::object errLog_) {
    py::object F = refs->feasibility;
    py::object res;
    py::object t = RblField(self, RF::t);
    if (t.is_none()) {
        res = F.attr(ZEQ_NAME("eUnfeasible"));
    } else if (Truth(self.attr(ZEQ_NAME("_PcIsLifeProxyModeShutdown"))())) {
        res = F.attr(ZEQ_NAME("eLifeProxyUnavailable"));
    } else if (!Truth(self.attr(ZEQ_NAME("_PcIsLcCoreOperable"))())) {
        res = F.attr(ZEQ_NAME("eLcCoreInoperable"));
    } else if (Truth(self.attr(ZEQ_NAME("_isAborting")))) {
        res = F.attr(ZEQ_NAME("eAborting"));
    } else if (InLcCeaseMode(self)) {
        bool ceasing = false;
        if (Truth(t.attr(ZEQ_NAME("isCoreMainRunnable")))) {
            py::object st = LcCeaseState(self);
            py::object cs = refs->ceaseState;
            ceasing = zeqkit::Eq(st, cs.attr(ZEQ_NAME("ePreShutdownPhase"))) || zeqkit::Eq(st, cs.attr(ZEQ_NAME("eShutdownPhase")));
            if (!ceasing) {
                py::object rec = TaskProp(self, ZEQ_NAME("lcCeaseTLB"), py::none());
                ceasing = !rec.is_none() && Truth(rec.attr(ZEQ_NAME("_isCeasing")));
            }
        }
        res = ceasing ? F.attr(ZEQ_NAME("eFeasible")) : F.attr(ZEQ_NAME("eInCeaseMode"));
    } else {
        res = F.attr(ZEQ_NAME("eFeasible"));
    }
    if (zeqkit::Eq(res, F.attr(ZEQ_NAME("eFeasible"))) && Truth(self.attr(ZEQ_NAME("_PcHasLcAnyFailureState"))())) {
        py::object view = self.attr(ZEQ_NAME("_PcGetLcCompFrcView"))(t.attr(ZEQ_NAME("toLcCompID")),
                                                            py::arg("atask_") = RblField(self, RF::ft));
        if (!view.is_none()) {
            res = F.attr(ZEQ_NAME("eOwnLcCompFailureSet"));
            view.attr(ZEQ_NAME("CleanUp"))();
        }
    }
    if (zeqkit::Eq(res, F.attr(ZEQ_NAME("eFeasible"))) && !errLog_.is_none() && Truth(errLog_.attr(ZEQ_NAME("hasNoErrorImpact"))))
        res = F.attr(ZEQ_NAME("eUnfeasible"));
    if (!zeqkit::Eq(res, F.attr(ZEQ_NAME("eFeasible"))) && !errLog_.is_none() &&
        Truth(errLog_.attr(ZEQ_NAME("IsMyTaskError"))(TaskID(self))))
        errLog_.attr(ZEQ_NAME("_UpdateErrorImpact"))(refs->errorImpact.attr(ZEQ_NAME("eNIByOwnerCondition")));
    return res;
}

// The runnable's state queries read the bound task's (False while unbound);
// they are read per cycle and per message, so they are plain C getters.
constexpr const char* kTaskBool[][2] = {
    {"_isStarted", "isStarted"},     {"_isPendingRun", "isPendingRun"}, {"_isRunning", "isRunning"},
    {"_isDone", "isDone"},           {"_isCanceled", "isCanceled"},     {"_isFailed", "isFailed"},
    {"_isStopping", "isStopping"},   {"_isCanceling", "isCanceling"},   {"_isAborting", "isAborting"},
    {"_isTerminated", "isTerminated"}, {"_isTerminating", "isTerminating"},
};
constexpr std::size_t kTaskBools = std::size(kTaskBool);
PyObject* taskBoolNames[kTaskBools] = {};  // interned at load, then only read

template <std::size_t I>
PyObject* TaskBoolGet(PyObject*, PyObject* obj) {
    return zeqkit::Guard([&] { return TaskProp(obj, taskBoolNames[I], py::bool_(false)); });
}

template <std::size_t... I>
PyMethodDef* TaskBoolDefs(std::index_sequence<I...>) {
    static PyMethodDef defs[] = {{kTaskBool[I][0], &TaskBoolGet<I>, METH_O, nullptr}...};
    return defs;
}

void DefineQueries(ClassBuilder& b) {
    b.Method("__eq__", [](py::handle self, py::handle other_) { return !other_.is_none() && other_.is(self); },
             py::arg("self"), py::arg("other_"));
    b.Attr("__hash__", py::object(zeqkit::StdAttr("builtins", "object").attr(ZEQ_NAME("__hash__"))));
    b.Property("_isAttachedToFW", [](py::handle self) { return !IsInvalid(self) && !DTaskProfile(self).is_none(); });
    for (std::size_t i = 0; i < kTaskBools; ++i) taskBoolNames[i] = zeqkit::Intern(kTaskBool[i][1]);
    PyMethodDef* defs = TaskBoolDefs(std::make_index_sequence<kTaskBools>());
    for (std::size_t i = 0; i < kTaskBools; ++i) b.CProperty(defs[i]);
    b.Property("_taskUID", [](py::handle self) { return TaskID(self); });
    b.Property("_taskName", [](py::handle self) { return RunnableName(self); });
    b.Property("_taskConfig", [](py::handle self) { return AttrOr(RblField(self, RF::utc), "_taskConfig", py::none()); });
}

void DefineDiscovery(ClassBuilder& b) {
    auto guide = [&](const char* q) {
        const py::handle s = zeqkit::Intern(q);
        b.Property(q, [s](py::handle self) { return GuideSays(self, s); });
    };
    for (const char* q : {"_isProvidingRunExecutable", "_isProvidingSetUpRunnable", "_isProvidingTearDownRunnable",
                          "_isProvidingOnTimeoutExpired", "_isProvidingOnRunProgressNotification",
                          "_isProvidingProcFwcErrorHandlerCallback", "_isProvidingRunCeaseIteration",
                          "_isProvidingPrepareCeasing"})
        guide(q);
    b.Property("_isProvidingInternalQueue", [](py::handle self) {
        return GuideSays(self, ZEQ_NAME("_isProvidingProcessInternalQueue")) || GuideSays(self, ZEQ_NAME("_isProvidingProcessInternalMsg"));
    });
    guide("_isProvidingProcessInternalQueue");
    guide("_isProvidingProcessInternalMsg");
    b.Property("_isProvidingCustomManagedInternalQueue",
               [](py::handle self) { return Truth(self.attr(ZEQ_NAME("_isProvidingProcessInternalQueue"))); });
    b.Property("_isProvidingAutoManagedInternalQueue",
               [](py::handle self) { return Truth(self.attr(ZEQ_NAME("_isProvidingProcessInternalMsg"))); });
    b.Property("_isProvidingExternalQueue", [](py::handle self) {
        return GuideSays(self, ZEQ_NAME("_isProvidingProcessExternalQueue")) || GuideSays(self, ZEQ_NAME("_isProvidingProcessExternalMsg"));
    });
    guide("_isProvidingProcessExternalQueue");
    guide("_isProvidingProcessExternalMsg");
    b.Property("_isProvidingCustomManagedExternalQueue",
               [](py::handle self) { return Truth(self.attr(ZEQ_NAME("_isProvidingProcessExternalQueue"))); });
    b.Property("_isProvidingAutoManagedExternalQueue",
               [](py::handle self) { return Truth(self.attr(ZEQ_NAME("_isProvidingProcessExternalMsg"))); });
}

void DefineAgentAndAccessors(ClassBuilder& b) {
    // Asked by the registry and the dispatcher per message: a C getter.
    static PyMethodDef operatingDef = {"_isOperating", [](PyObject*, PyObject* obj) {
        return zeqkit::Guard([&] { return py::bool_(IsOperating(obj)); });
    }, METH_O, nullptr};
    b.CProperty(operatingDef);
    b.Property("_isFwAgent", [](py::handle self) {
        py::object t = RblField(self, RF::t);
        return !t.is_none() && Truth(t.attr(ZEQ_NAME("isFwRunnable")));
    });
    b.Property("_isXTaskAgent", [](py::handle self) {
        py::object t = RblField(self, RF::t);
        return !t.is_none() && Truth(t.attr(ZEQ_NAME("isXTaskRunnable")));
    });
    b.Property("_agentTaskID", [](py::handle self) { return TaskID(self); });
    b.Property("_agentName", [](py::handle self) { return RunnableName(self); });
    b.Property("xrNumber", [](py::handle self) { return self.attr(ZEQ_NAME("_xrNumber")); });
    static PyMethodDef emblemDef = {"taskEmblem", [](PyObject*, PyObject* obj) {
        return zeqkit::Guard([&] { return TaskEmblem(obj); });
    }, METH_O, nullptr};
    b.CProperty(emblemDef);
    b.Property("taskError", [](py::handle self) { return TaskProp(self, ZEQ_NAME("taskError"), py::none()); });
    b.Method("OnTimeoutExpired", [](py::handle, py::object, py::args, py::kwargs) { return refs->xcmdStop; });
    // Asked by the execution-command mapping on every step: C getters.
    static PyMethodDef invalidDef = {"_isInvalid", [](PyObject*, PyObject* obj) {
        return zeqkit::Guard([&] { return py::bool_(IsInvalid(obj)); });
    }, METH_O, nullptr};
    b.CProperty(invalidDef);
    b.Property("_isStartable", [](py::handle self) { return IsStartable(self); });
    b.Property("_isAlive", [](py::handle self) { return TaskProp(self, ZEQ_NAME("isAlive"), py::bool_(false)); });
    b.Property("_isPendingStopRequest",
               [](py::handle self) { return TaskProp(self, ZEQ_NAME("isPendingStopRequest"), py::bool_(false)); });
    b.Property("_isPendingCancelRequest",
               [](py::handle self) { return TaskProp(self, ZEQ_NAME("isPendingCancelRequest"), py::bool_(false)); });
    static PyMethodDef ceaseModeDef = {"_isInLcCeaseMode", [](PyObject*, PyObject* obj) {
        return zeqkit::Guard([&] { return py::bool_(InLcCeaseMode(obj)); });
    }, METH_O, nullptr};
    b.CProperty(ceaseModeDef);
    b.Property("_isSelfManagingInternalQueue", [](py::handle) { return false; });
    b.Property("_isSelfManagingExternalQueue", [](py::handle) { return false; });
    b.Property("_hpKA", [](py::handle self) {
        py::object ag = RblField(self, RF::ag);
        if (ag.is_none()) return false;
        py::object x = ag.attr(ZEQ_NAME("_xcmdReturn"));
        // The run driver records a step's plain bool as it came: never an abort.
        return !x.is_none() && !PyBool_Check(x.ptr()) && Truth(x.attr(ZEQ_NAME("isAbort")));
    });
    b.Property("_rblType", [](py::handle self) { return RblField(self, RF::t); });
    b.Property("_dTask", [](py::handle self) { return RblField(self, RF::ft); });
    b.Property("_dtaskName", [](py::handle self) { return AttrOr(TaskEmblem(self), "dtaskName", py::none()); });
    b.Property("_logPrefixCtr", [](py::handle self) {
        return Text("eMisc_LogPrefix_Runnable") + Text("eMisc_Shared_FmtStr_010").attr(ZEQ_NAME("format"))(RunnableName(self)) +
               Text("eMisc_LogPrefix_ExecCounter").attr(ZEQ_NAME("format"))(self.attr(ZEQ_NAME("_xrNumber")));
    });
    b.Property("_runnableName", [](py::handle self) { return RunnableName(self); });
    b.Property("_xcard", [](py::handle self) { return RblField(self, RF::xc); });
    b.Property("_utAgent", [](py::handle self) { return AttrOr(RblField(self, RF::utc), "_utAgent", py::none()); });
    b.Property("_iqueue", [](py::handle self) { return RblField(self, RF::iq); });
    b.Property("_xqueue", [](py::handle self) { return RblField(self, RF::xq); });
    b.Property("_xrNumber", [](py::handle self) { return TaskProp(self, ZEQ_NAME("xrNumber"), py::int_(0)); });
    b.Property("_lcDynamicTLB", [](py::handle self) { return TaskProp(self, ZEQ_NAME("lcDynamicTLB"), py::none()); });
    b.Property("_lcCeaseTLB", [](py::handle self) { return TaskProp(self, ZEQ_NAME("lcCeaseTLB"), py::none()); });
    b.Static("_GetMCApiMNL", []() { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) { CleanUpRunnable(self); }, py::arg("self"));
}

void DefineReporting(ClassBuilder& b) {
    b.Method("_IncEuRNumber", [](py::handle self) {
        py::object ft = RblField(self, RF::ft);
        if (ft.is_none()) return;
        TaskIncRunNumber(ft);
        py::object utc = RblField(self, RF::utc);
        if (!utc.is_none()) utc.attr(ZEQ_NAME("_IncEuRNumber"))();
    }, py::arg("self"));
    b.Method("_GetTaskXPhase", [](py::handle self) {
        return TaskProp(self, ZEQ_NAME("taskXPhase"), refs->taskXPhase.attr(ZEQ_NAME("eNA")));
    }, py::arg("self"));
    b.Method("_GetTaskApiContext", [](py::handle self) {
        return TaskProp(self, ZEQ_NAME("taskApiContext"), refs->taskApiContext.attr(ZEQ_NAME("eDontCare")));
    }, py::arg("self"));
    b.Method("_GetDataMutex", [](py::handle self) { return G(self, rblFields->md); }, py::arg("self"));
    b.Method("_RblSetTaskXPhase", [](py::handle self, py::object xphaseID_) {
        py::object ft = RblField(self, RF::ft);
        if (!ft.is_none()) TaskSetXPhase(ft, xphaseID_);
    }, py::arg("self"), py::arg("xphaseID_"));
    b.Method("_RblSetTaskAContext", [](py::handle self, py::object eACtxID_) {
        py::object ft = RblField(self, RF::ft);
        if (!ft.is_none()) TaskSetApiContext(ft, eACtxID_);
    }, py::arg("self"), py::arg("eACtxID_"));
}

void DefineBinding(ClassBuilder& b) {
    b.Method("_RblSetTask", [](py::handle self, py::object coretask_) {
        if (coretask_.is_none()) {
            S(self, rblFields->ft, py::none());
            FtCopies::Changed();
            return;
        }
        if (!RblField(self, RF::ft).is_none()) return refs->report.Fatal("VFE_00101");
        py::object tp = G(self, rblFields->tp);
        if (tp.is_none()) return refs->report.Fatal("VFE_00102");
        if (!py::object(coretask_.attr(ZEQ_NAME("_daprofile"))).is(tp)) return refs->report.Fatal("VFE_00103");
        py::object te = coretask_.attr(ZEQ_NAME("taskError"));
        if (te.is_none() || Truth(te.attr(ZEQ_NAME("isFatalError"))) || Truth(te.attr(ZEQ_NAME("isNoImpactFatalErrorByFrcLinkage"))))
            return refs->report.Fatal("VFE_00104");
        S(self, rblFields->ft, coretask_);
        FtCopies::Changed();
        refs->pcfh.attr(ZEQ_NAME("_SetUpPcEH"))(self, G(self, rblFields->md));
        if (self.attr(ZEQ_NAME("_isForeignErrorListener")).is_none()) {
            S(self, rblFields->ft, py::none());
            FtCopies::Changed();
            refs->report.Fatal("VFE_00105");
        } else {
            UpdateRunnableName(self);
            py::object xc = RblField(self, RF::xc);
            if (!xc.is_none()) xc.attr(ZEQ_NAME("_UpdateUniqueName"))(RunnableName(self));
        }
        py::object t = RblField(self, RF::t);
        if (!t.is_none() && !Truth(t.attr(ZEQ_NAME("isXTaskRunnable")))) {
            py::object xc = RblField(self, RF::xc);
            py::object args = tp.attr(ZEQ_NAME("args")), kwargs = tp.attr(ZEQ_NAME("kwargs"));
            py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
            py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
            if (!xc.is_none()) xc.attr(ZEQ_NAME("_SetStartArgs"))(*a, **k);
        }
    }, py::arg("self"), py::arg("coretask_"));
    b.Method("_RblSetTaskProfile", [](py::handle self, py::object fwtPrf_) {
        if (fwtPrf_.is_none()) {
            S(self, rblFields->iq, py::none());
            S(self, rblFields->xq, py::none());
            S(self, rblFields->tp, py::none());
            return;
        }
        if (!Truth(fwtPrf_.attr(ZEQ_NAME("isValid")))) return refs->report.Fatal("VFE_00106");
        if (!G(self, rblFields->tp).is_none()) return refs->report.Fatal("VFE_00107");
        if (!RblField(self, RF::ft).is_none()) return refs->report.Fatal("VFE_00108");
        py::object iq = py::none(), xq = py::none();
        if (!MsgDisabled()) {
            iq = fwtPrf_.attr(ZEQ_NAME("internalQueue"));
            xq = fwtPrf_.attr(ZEQ_NAME("externalQueue"));
            if (!iq.is_none() != Truth(self.attr(ZEQ_NAME("_isProvidingInternalQueue"))) ||
                !xq.is_none() != Truth(self.attr(ZEQ_NAME("_isProvidingExternalQueue"))))
                return refs->report.Fatal("VFE_00109");
            if (!iq.is_none() || !xq.is_none()) ResolveQueueApi();
            py::object t = RblField(self, RF::t);
            if (!(t.is_none() || Truth(t.attr(ZEQ_NAME("isFwDispatcherRunnable")))) && !xq.is_none())
                S(self, rblFields->cbr, refs->dispRegistry(py::arg("bTaskRegistry_") = false));
        }
        S(self, rblFields->iq, iq);
        S(self, rblFields->xq, xq);
        S(self, rblFields->tp, fwtPrf_);
        UpdateRunnableName(self);
        py::object xc = RblField(self, RF::xc);
        if (!xc.is_none()) xc.attr(ZEQ_NAME("_UpdateUniqueName"))(RunnableName(self));
    }, py::arg("self"), py::arg("fwtPrf_"));
    b.Method("_RblSetStopSyncSem", [](py::handle, py::object) {}, py::arg("self"), py::arg("semStop_"));
}

void DefineTaskReports(ClassBuilder& b) {
    b.Method("_SetTaskStatus", &SetTaskStatus, py::arg("self"), py::arg("newState_"));
    b.Method("_CreateCeaseTLB", [](py::handle self, py::object bEnding_) -> py::object {
        py::object ft = RblField(self, RF::ft);
        if (ft.is_none()) return py::none();
        return ft.attr(ZEQ_NAME("CreateLcCeaseTLB"))(G(self, rblFields->md), bEnding_);
    }, py::arg("self"), py::arg("bEnding_") = false);
    b.Method("_UpdateCeaseTLB", [](py::handle self, py::object bEnding_) {
        py::object rec = TaskProp(self, ZEQ_NAME("lcCeaseTLB"), py::none());
        if (!rec.is_none()) rec.attr(ZEQ_NAME("UpdateCeaseState"))(bEnding_);
    }, py::arg("self"), py::arg("bEnding_"));
    b.Method("_CheckNotifyLcFailure", [](py::handle self) -> py::object {
        py::object ft = RblField(self, RF::ft);
        if (ft.is_none()) return py::bool_(false);
        return ft.attr(ZEQ_NAME("_CheckNotifyLcFailure"))();
    }, py::arg("self"));
    b.Method("_HandleXcp", [](py::handle self, py::object xcp_, py::object bCaughtByApiXtor_) -> py::object {
        py::object ft = RblField(self, RF::ft);
        if (ft.is_none()) return refs->xcmd.attr(ZEQ_NAME("MapExecState2ExecCmdID"))(self);
        return ft.attr(ZEQ_NAME("_HandleXcp"))(xcp_, py::arg("bCaughtByApiXtor_") = bCaughtByApiXtor_);
    }, py::arg("self"), py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = true);
    b.Method("_OnTENotification", [](py::handle self, py::object errLog_) -> py::object {
        if (IsInvalid(self) || InLcCeaseMode(self)) return py::bool_(false);
        py::object f = GetProcessingFeasibility(self, errLog_);
        if (!Truth(f.attr(ZEQ_NAME("isFeasible")))) return py::bool_(false);
        return self.attr(ZEQ_NAME("_AddError"))(errLog_);
    }, py::arg("self"), py::arg("errLog_"));
    b.Method("_GetProcessingFeasibility", &GetProcessingFeasibility, py::arg("self"), py::arg("errLog_") = py::none());
}

void DefinePrivate(ClassBuilder& b) {
    b.Property("__taskID", [](py::handle self) { return TaskID(self); });
    b.Property("__dtaskProfile", [](py::handle self) { return DTaskProfile(self); });
    b.Property("__logPrefix", [](py::handle self) { return self.attr(ZEQ_NAME("_logPrefixCtr")); });
    b.Property("__lcCeaseState", [](py::handle self) { return LcCeaseState(self); });
    b.Method("__UpdateRunnableName", [](py::handle self) { UpdateRunnableName(self); }, py::arg("self"));
    b.Method("__ForwardDispatchFilterRequest", [](py::handle self, py::object dispSieve_, py::object callback_,
                                                  py::object bAdd_) {
        return ForwardDispatchFilterRequest(self, dispSieve_, callback_, Truth(bAdd_));
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("callback_") = py::none(), py::arg("bAdd_") = true);
}

}  // namespace

// Used by the run driver.
bool RblIsInvalid(py::handle self) { return IsInvalid(self); }
bool RblInLcCeaseMode(py::handle self) { return InLcCeaseMode(self); }
py::object RblField(py::handle self, RF which) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(refs->runnable.ptr())))
        throw py::type_error("not a runnable");
    PyObject* v = rblSlots[static_cast<int>(which)].Get(self.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
bool RblFieldIs(py::handle self, RF which, PyObject* v) { return rblSlots[static_cast<int>(which)].Holds(self.ptr(), v); }
namespace {
// The field borrowed while it holds held (what this thread's run holds:
// compared only, it stays alive whatever the field holds by the time it is
// used), a new reference otherwise.
zeqkit::MaybeRef FieldHeldOr(py::handle self, RF which, PyObject* held) {
    if (held && PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(refs->runnable.ptr())) &&
        RblFieldIs(self, which, held))
        return zeqkit::MaybeRef::Borrowed(held);
    return zeqkit::MaybeRef(zeqkit::Ref(RblField(self, which).release().ptr()));
}
}  // namespace
zeqkit::MaybeRef RblBoundTask(py::handle self) { return FieldHeldOr(self, RF::ft, OwnTaskScope::Task()); }
zeqkit::MaybeRef RblGuide(py::handle self) { return FieldHeldOr(self, RF::ag, OwnTaskScope::Guide()); }
py::object RblTaskProp(py::handle self, py::handle name, py::handle fallback) {
    // Inside an open step of self, the task the step read (held by it).
    PyObject* in = StepStateScope::Task(self.ptr());
    const zeqkit::MaybeRef ft = in ? zeqkit::MaybeRef::Borrowed(in) : RblBoundTask(self);
    if (ft.get() == Py_None) return py::reinterpret_borrow<py::object>(fallback);
    return TaskGet(ft.get(), name);
}

void RblClearStopSem(py::handle self) { S(self, rblFields->s, py::none()); }
void RblUpdateName(py::handle self) { UpdateRunnableName(self); }
py::object RblTaskID(py::handle self) { return TaskID(self); }
bool RblRegisterDefaultFilter(py::handle self) {
    bool settled = true;
    DefaultFilterRequest(self, true, &settled);
    return settled;
}
void RblWithdrawDefaultFilter(py::handle self) { DefaultFilterRequest(self, false); }
bool& RblDefaultWithdrawn() {
    thread_local bool withdrawn = false;
    return withdrawn;
}
py::object RblFwDispRbl() { return FwDispRbl(); }
py::object RblLcCeaseState(py::handle self) { return LcCeaseState(self); }
py::object RblFeasibility(py::handle self, py::object errLog) { return GetProcessingFeasibility(self, errLog); }

namespace {
// The slots of the fields read without the runnable's lock (a sender's
// SenderView, the connection's _utConn): read and written through these, by Python and by this
// library alike, so that a replaced value is given back only once no
// sender is taking a reference to it (closure: the Slot).
PyGetSetDef announcedDefs[] = {
    {"_AbsRunnable__t", zeqkit::Slot::AnnouncedGetter, zeqkit::Slot::AnnouncedSetter, nullptr, &rblSlots[static_cast<int>(RF::t)]},
    {"_AbsRunnable__ft", zeqkit::Slot::AnnouncedGetter, zeqkit::Slot::AnnouncedSetter, nullptr, &rblSlots[static_cast<int>(RF::ft)]},
    {"_AbsRunnable__xq", zeqkit::Slot::AnnouncedGetter, zeqkit::Slot::AnnouncedSetter, nullptr, &rblSlots[static_cast<int>(RF::xq)]},
    {"_AbsRunnable__utc", zeqkit::Slot::AnnouncedGetter, zeqkit::Slot::AnnouncedSetter, nullptr, &rblSlots[static_cast<int>(RF::utc)]},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// _utConn: the user-task connection (a C getter: read per message and per
// cycle on the way to the user's task object: taken announced, without the
// runnable's lock, whose word shares a line with the counts senders write).
PyObject* GUtConn(PyObject* self, void*) { return zeqkit::Slot::AnnouncedGetter(self, &rblSlots[static_cast<int>(RF::utc)]); }
PyGetSetDef utConnDef = {"_utConn", GUtConn, nullptr, nullptr, nullptr};
}  // namespace

void DefineRunnable(py::module_& m) {
    InitTaskMembers();
    emblemUID.Bind(zeqkit::Intern("dtaskUID"));
    pushedUID.Bind(zeqkit::Intern("uniqueID"));
    ClassBuilder b(m, "_AbsRunnable", py::make_tuple(refs->iDispAgent, refs->pcfh, refs->fwXUnit));
    b.Attr("_RunnableExecutionPlan", refs->plan);
    b.Attr("_RunnableExecutorTable", refs->table);
    b.Attr("_ARBackLogLine", refs->line);
    b.Slots({"__a", "__s", "__xq", "__iq", "__md", "__ag", "__t", "__utc", "__rn", "__tp", "__xp", "__xtors", "__xc",
             "__cbr", "__ft"});
    auto in = [&](const char* n) { return py::handle(zeqkit::Intern(b.Mangle(n).c_str())); };
    rblFields = new Fields{in("__a"),  in("__s"),  in("__xq"), in("__iq"),    in("__md"), in("__ag"),
                    in("__t"),  in("__utc"), in("__rn"), in("__tp"),   in("__xp"), in("__xtors"),
                    in("__xc"), in("__cbr"), in("__ft"), in("__FwDispRbl")};
    b.Attr("__FwDispRbl", py::none());
    b.ClassMethod("GetMCApiMNL", [](py::object cls_) { return cls_.attr(ZEQ_NAME("_GetMCApiMNL"))(); }, py::arg("cls_"));
    b.Method("__init__", &Construct, py::arg("self"), py::arg("rblType_") = py::none(),
             py::arg("utaskConn_") = py::none(), py::arg("rblXM_") = py::none(), py::arg("runLogAlert_") = py::none(),
             py::arg("txCard_") = py::none(), py::arg("doSkipSetup_") = false);
    DefineQueries(b);
    DefineControl(b);
    DefineDiscovery(b);
    DefineAgentAndAccessors(b);
    DefineReporting(b);
    DefineBinding(b);
    DefineTaskReports(b);
    DefineRunDriver(b);
    DefineLcRole(b);
    DefinePrivate(b);
    refs->runnable = b.Build();
    runnableKinds.Bind(reinterpret_cast<PyTypeObject*>(refs->runnable.ptr()));
    static const char* const kErrCallback[] = {"_ProcErrorHandlerCallback"};
    ownErrCallbackKept.Bind(reinterpret_cast<PyTypeObject*>(refs->runnable.ptr()), kErrCallback, 1);
    zeqkit::AddMethod(refs->runnable.ptr(), &pushDef);
    zeqkit::AddGetSet(refs->runnable.ptr(), &utConnDef);
    AddLcRoleMethods(refs->runnable);
    static const char* const kSlotOf[] = {"__ft", "__xp", "__xtors", "__ag", "__iq", "__xq", "__xc", "__utc", "__s", "__t"};
    for (int i = 0; i < static_cast<int>(RF::count); ++i)
        rblSlots[i].Bind(refs->runnable.ptr(), "_AbsRunnable" + std::string(kSlotOf[i]));
    zeqkit::AddGetSets(refs->runnable, announcedDefs);  // after the binding: it finds the slots' own descriptors
    auto* type = reinterpret_cast<PyTypeObject*>(refs->runnable.ptr());
    baseTerminated = _PyType_LookupRef(type, zeqkit::Intern("_isTerminated"));    // kept
    baseTerminating = _PyType_LookupRef(type, zeqkit::Intern("_isTerminating"));  // kept
    if (!baseTerminated || !baseTerminating) throw py::value_error("_AbsRunnable lacks its task queries");
    static const char* const kTermination[] = {"_isTerminated", "_isTerminating"};
    terminationKept.Bind(type, kTermination, 2);
}

// ------------------------------------------------------------ the native table

namespace {

int Status(bool v) { return v ? 1 : 0; }

}  // namespace
}  // namespace rblcore

// The sending thread's last answer of _isOperating within one dispatch
// (SendBegin .. SendEnd), for the one receiver it was asked of: the
// registry's look-up and the dispatcher's check of its target ask the same
// question of the same receiver with nothing in between that can change it.
// A change made by another thread meanwhile is seen by the next dispatch.
// SendForget ends it before anything that can run application code; a
// nested dispatch ends the outer one's too. The answer never outlives the
// dispatch; it holds a count of the receiver only when it keeps no read of
// it (otherwise the receiver is a key only: see below).
// The answer also keeps what the check read (its bound task, state ID and
// external queue): the receiver's task id and the push to it within the
// dispatch answer from it (the table's push, which the dispatcher makes only
// when nothing between the two can run application code; a read of the task
// id that may call a replaced member ends the answer first).
// Plain fields (no destructor, zero at the start), so that the thread's
// state is one address away: the references are given back by Clear, which
// every dispatch's end runs.
// The receiver is a key only, never used through the state: with the check's
// read kept it is held by no count (the sender would write it on an object
// whose lock the receiver's thread takes all the time), and the answer holds
// for a receiver only while it is of the same class and still holds the very
// task and queue the state keeps (alive through the state, so no later
// object takes their addresses): a receiver freed meanwhile and another one
// made at its address finds no answer unless it was bound to exactly these,
// whose read answers it as well. Without a read the receiver is counted.
struct zeqkit::capi::SendState {
    int depth;
    bool on;
    bool answer;
    bool counted;                    // agent strong (else a key: see above)
    PyObject* agent;                 // null: no answer
    PyTypeObject* type;              // the agent's class when it was asked
    PyObject *ft, *statusHold, *xq;  // strong, the check's read (null: none)
    PyObject* status;                // held by statusHold, or a member kept for the run
};

namespace rblcore {
namespace {

using zeqkit::capi::SendState;
constinit thread_local SendState tlSend{};

// The thread's state, its address found once per call (see ThreadOwn).
SendState& ThreadSend() { return ThreadOwn(tlSend); }
SendState& MemoOf(SendState* s) { return s ? *s : ThreadSend(); }

void Clear(SendState& m) {
    // A dispatch whose push took the check's read out (the common end) holds nothing.
    if (!m.agent && !m.ft && !m.statusHold && !m.xq) {
        m.status = nullptr;
        m.counted = false;
        return;
    }
    PyObject* const gone[] = {m.counted ? m.agent : nullptr, m.ft, m.statusHold, m.xq};
    m.agent = m.ft = m.statusHold = m.xq = m.status = nullptr;
    m.counted = false;
    for (PyObject* o : gone) Py_XDECREF(o);
}
// Whether the state answers for rbl (see SendState): its key, and for a key
// held by no count the class and the task and queue read (pointers compared).
bool Answers(const SendState& m, PyObject* rbl) {
    if (!m.on || m.agent != rbl) return false;
    return m.counted || (m.ft && Py_TYPE(rbl) == m.type && rblSlots[static_cast<int>(RF::ft)].Borrow(rbl) == m.ft &&
                         rblSlots[static_cast<int>(RF::xq)].Borrow(rbl) == m.xq);
}
void Forget(SendState& m) {
    m.on = false;
    Clear(m);
}

void ApiSendForget() { Forget(ThreadSend()); }
SendState* ApiSendBegin() {
    SendState& m = ThreadSend();
    if (m.depth++ == 0) {
        // Every end of a dispatch gave back what the state held, and nothing
        // stores into it outside one: no clearing here.
        assert(!m.agent && !m.ft && !m.statusHold && !m.xq && !m.status && "a dispatch's state outlived it");
        m.on = true;
    } else {
        Forget(m);
    }
    return &m;
}
void ApiSendEnd(SendState* s) {
    SendState& m = MemoOf(s);
    if (m.depth > 0) --m.depth;
    Forget(m);
}

int ApiIsOperating(PyObject* rbl, SendState* s) {
    SendState& m = MemoOf(s);
    if (Answers(m, rbl)) return Status(m.answer);
    if (m.on && m.agent) Clear(m);  // before the question: it may run application code
    return zeqkit::GuardStatus([&] {
        OperatingRead read;
        const bool r = IsOperating(rbl, &read);
        if (m.on && !m.agent) {  // no answer: nor a read
            m.answer = r;
            m.ft = read.ft.release().ptr();
            m.statusHold = read.statusHold.release().ptr();
            m.xq = read.xq.release().ptr();
            m.status = read.status;
            m.type = Py_TYPE(rbl);
            m.counted = !m.ft;
            m.agent = m.counted ? Py_NewRef(rbl) : rbl;
        }
        return Status(r);
    });
}

PyObject* ApiPushMessage(PyObject* rbl, PyObject* const* a, SendState* s) {
    return zeqkit::Guard([&] {
        SendState& m = MemoOf(s);
        // The memo's own read, taken out of it before anything runs that
        // could end the memo (a later push to the receiver reads again; the
        // memo's answer stands).
        const bool asked = Answers(m, rbl) && m.answer && m.status && m.ft;  // ft: see ApiAgentTaskID
        OperatingRead read;
        if (asked) {
            read.ft = py::reinterpret_steal<py::object>(std::exchange(m.ft, nullptr));
            read.statusHold = py::reinterpret_steal<py::object>(std::exchange(m.statusHold, nullptr));
            read.xq = py::reinterpret_steal<py::object>(std::exchange(m.xq, nullptr));
            read.status = std::exchange(m.status, nullptr);
            // Its key is no longer checked without them: the push is the
            // dispatch's last question of its receiver.
            if (std::exchange(m.counted, false)) Py_DECREF(m.agent);
            m.agent = nullptr;
        }
        return PushMessage(rbl, a[0], a[1], a[2], a[3], a[4], a[5], asked ? &read : nullptr);
    });
}
PyObject* ApiAgentTaskID(PyObject* rbl, SendState* s) {
    return zeqkit::Guard([&] {
        SendState& m = MemoOf(s);
        if (!m.on) return TaskID(rbl);
        if (!Answers(m, rbl) || !m.ft) return TaskIDOf(Ft(rbl), ApiSendForget);
        // The bound task the operating check just read of this receiver: the
        // memo's reference taken out for the read (no count written on a task
        // the receiver's thread writes) and put back unless the read ended
        // the memo (before a read by name) or a nested dispatch replaced it.
        struct Lent {
            SendState& m;
            PyObject* rbl;
            py::object ft;
            ~Lent() {
                if (m.on && m.agent == rbl && !m.ft) m.ft = ft.release().ptr();
            }
        } lent{m, rbl, py::reinterpret_steal<py::object>(std::exchange(m.ft, nullptr))};
        return TaskIDOf(lent.ft, ApiSendForget);
    });
}
int ApiIsInvalid(PyObject* rbl) { return zeqkit::GuardStatus([&] { return Status(IsInvalid(rbl)); }); }
// The bound task of a runnable that other modules ask through the table
// (every sender asks the dispatcher's on every message): the calling
// thread's copy while the runnable still holds it (a comparison of
// pointers), else its field read in the runnable's critical section. Each
// binding and the clean-up drop the copies (FtCopies). Of a runnable checked.
template <class F>
bool WithCheckedFt(PyObject* rbl, F&& f) {
    const zeqkit::Slot& slot = rblSlots[static_cast<int>(RF::ft)];
    const FtCopies::Lease ft = FtCopies::Get(
        rbl, [&](PyObject* v) { return slot.Borrow(rbl) == v; }, [&] { return slot.Get(rbl); });
    if (!ft) throw py::error_already_set();
    return f(py::handle(ft.get()));
}
template <class F>
bool WithTableFt(PyObject* rbl, F&& f) {
    CheckRunnable(rbl);
    return WithCheckedFt(rbl, std::forward<F>(f));
}
int ApiInLcCeaseMode(PyObject* rbl) {
    return zeqkit::GuardStatus([&] { return Status(WithTableFt(rbl, TaskInLcCeaseMode)); });
}
int ApiTaskQuery(PyObject* rbl, int pred) {
    if (pred < 0 || pred >= zeqkit::capi::tpred::kCount) {
        PyErr_SetString(PyExc_ValueError, "no such task predicate");
        return -1;
    }
    return zeqkit::GuardStatus([&] {
        return Status(WithTableFt(rbl, [pred](py::handle ft) {
            return !ft.is_none() && Truth(TaskGetAt(ft, pred));
        }));
    });
}

// One type check, one read of the bound task and one guard for the three;
// a task of the native table is looked up once for its two reads.
int ApiAdmits(PyObject* rbl) {
    return zeqkit::GuardStatus([&] {
        CheckRunnable(rbl);
        if (TypeFieldNone(rbl)) return Status(false);
        return Status(WithCheckedFt(rbl, [](py::handle ft) {
            if (ft.is_none()) return false;  // unbound: in no cease mode, not running
            const zeqkit::capi::FwTaskApi* api = refs->taskApis.Of(ft.ptr());
            if (TaskInLcCeaseModeOf(api, ft)) return false;
            return api ? TaskIsAt(api, ft, zeqkit::capi::tpred::kRunning)
                       : Truth(TaskGetAt(ft, zeqkit::capi::tpred::kRunning));
        }));
    });
}

PyObject* ApiTaskEmblem(PyObject* rbl) { return zeqkit::Guard([&] { return TaskEmblem(rbl); }); }
// The step's task, borrowed (the open scope holds it), answers from its slot.
int ApiTaskEmblemNone(PyObject* rbl) {
    PyObject* ft = StepStateScope::Task(rbl);
    const auto* api = ft ? refs->taskApis.Of(ft) : nullptr;
    return api ? api->EmblemNone(ft) : -1;
}

zeqkit::KeptOnClasses runnableKept;  // bound at publication, then only read
zeqkit::capi::RunnableApi runnableApi = {
    zeqkit::capi::kRunnableApiVersion, nullptr, {}, {},
    ApiPushMessage, ApiAgentTaskID, ApiIsOperating, ApiIsInvalid, ApiInLcCeaseMode, ApiTaskQuery, ApiTaskEmblem,
    &runnableKept, ApiSendBegin, ApiSendEnd, ApiSendForget, ApiAdmits, ApiTaskEmblemNone,
};

}  // namespace

bool RblKeeps(PyTypeObject* t, int member) { return runnableKept.Kept(t, member); }
bool RblKeepsEvery(PyTypeObject* t, unsigned long long members) { return runnableKept.KeptEvery(t, members); }

void PublishRunnableApi(py::module_& m) {
    namespace rm = zeqkit::capi::rblmember;
    auto* type = reinterpret_cast<PyTypeObject*>(refs->runnable.ptr());
    runnableApi.runnableType = type;
    runnableKept.Bind(type, rm::kNames, rm::kCount);
    for (int i = 0; i < rm::kCount; ++i) {
        runnableApi.names[i] = runnableKept.Name(i);
        runnableApi.members[i] = runnableKept.Found(i);
    }
    if (zeqkit::PublishApi(m.ptr(), &runnableApi, zeqkit::capi::kRunnableApiName) < 0) throw py::error_already_set();
}

}  // namespace rblcore
