// The lifecycle state object _LifeState: the state mask, its re-entrant lock
// and the failure record list of the lifecycle, with the state queries, the
// failure views, the text form and the one operation that changes the state
// (_SetLifeState: pre-check, five transition rules, apply step).
//
// Native state (nativestate.hpp). The lock, the validity flag, the mask and
// the record list live in a state kept in the private slot "__l", which is
// read-only from Python; a repeated initialisation retires the state it
// replaces (never freed while the object lives). Every operation keeps its
// own reference to the state while it runs; the per-task queries borrow it
// (their caller holds the object for the call). The mask is written only
// under the lock; the validity flag is atomic, read before the lock is taken
// and again once it is held (or in the lock's unheld read, see Query). The
// owner's release clears the validity under the lock (the one clean-up
// protocol, ClaimCleanUp), so an operation that waited for the lock finds
// the object released and gives its released-object answer; the record list
// is cleaned up after that.
//
// The queries every task start, stop and failure check asks (operability,
// started, stopped, failed, idle) are plain C getters: one validity load, the
// mask read in the lock's unheld read (or under the lock while a thread
// holds it), a bit test.
//
// Lock: this object's lock has the rank of an object lock. Under it the state
// calls only text look-ups, the direct log path, fatal-entry operations, task
// properties, its own record list and the failure registry
// (_LcFailure._SetCurrentLifeState, whose locks come later); nothing called
// under it waits for another thread. A thread that must wait for the lock
// detaches from the interpreter. The lock is re-entrant: the text form and
// the state change read the object's own queries while they hold it.
#include "lifestate_int.hpp"

#include <optional>

namespace lifestate {

namespace {

constexpr const char* kStateTag = "lifestate.state";

}  // namespace

struct StateCore : zeqkit::NativeState {
    // Rank 2 (an object lock); what its holder may call: see the head comment.
    zeqkit::ReentrantLock stateLock;
    std::atomic<std::uint32_t> mask{kIdle};  // written under stateLock
    zeqkit::Ref records;                     // the record list (_FrcRecMgr); under stateLock, dropped at release
};

namespace {

using StateRef = zeqkit::StateRef<StateCore>;

// The state of an object with the reference that keeps it alive.
StateRef StateOf(PyObject* self) { return refs->stL.Get(self); }

// Holds the lock of a valid object: tests validity before taking the lock
// and again once it is held. ok() tells whether the object is still valid;
// the lock is given back on every exit. A take that fails with an exception
// set (an interrupted wait) raises it.
class Held {
public:
    explicit Held(PyObject* self) : m_core(StateOf(self)) {
        if (!m_core.Valid()) return;
        m_me = zeqkit::ThreadKey();
        m_held = m_core->stateLock.Acquire(m_me, -1) == zeqkit::Acq::kOk;
        if (!m_held && PyErr_Occurred()) throw py::error_already_set();
    }
    ~Held() {
        if (m_held) m_core->stateLock.Release(m_me);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool ok() const { return m_held && m_core.Valid(); }
    StateCore& core() const { return *m_core.p; }
    std::uint32_t mask() const { return m_core->mask; }
    py::handle rm() const { return py::handle(m_core->records.get()); }

private:
    StateRef m_core;
    unsigned long m_me = 0;
    bool m_held = false;
};

// ------------------------------------------------------------ queries

// A query on the mask: the fixed answer of a released object, else the
// test on the mask a holder of the lock left. While no thread holds the
// lock, the validity and the mask are read without taking it (the lock's
// unheld read: nothing is written, so queries from many threads do not
// contend); a query that finds the lock held, or taken meanwhile, takes it
// and so waits for a running change. The core is read without a reference:
// the object keeps every core it had, and the caller holds the object.
// True or False as the interpreter's own getters return them: both are
// immortal, so no reference is taken (Py_RETURN_TRUE does the same).
inline PyObject* Answer(bool b) { return b ? Py_True : Py_False; }

template <typename Test>
PyObject* Query(PyObject* self, bool released, Test test) {
    // Borrowed: the caller holds the object for the call, the slot is
    // read-only and every state the object had lives as long as it. The
    // getters are descriptors of the class (which checks the object's class)
    // or are called by the guard on an object of exactly this class.
    StateCore* c = refs->stL.BorrowOwned(self);
    if (!c || !c->IsValid()) return Answer(released);
    bool valid = false;
    std::uint32_t m = 0;
    auto read = [c, &valid, &m] {
        valid = c->valid.load(std::memory_order_acquire);
        m = c->mask.load(std::memory_order_acquire);
    };
    if (!c->stateLock.ReadUnheld(read)) {
        const unsigned long me = zeqkit::ThreadKey();
        if (c->stateLock.Acquire(me, -1) != zeqkit::Acq::kOk) return PyErr_Occurred() ? nullptr : Answer(released);
        read();
        c->stateLock.Release(me);
    }
    return Answer(valid ? test(m) : released);
}

template <std::uint32_t Bit, bool Released = false>
PyObject* BitQuery(PyObject* self, void*) {
    return Query(self, Released, [](std::uint32_t m) { return (m & Bit) != 0; });
}
PyObject* IsLcOperable(PyObject* self, void*) {
    return Query(self, false, [](std::uint32_t m) { return (m & kCoreStarted) != 0 && !AnyFailed(m); });
}
PyObject* IsLcCoreOperable(PyObject* self, void*) {
    return Query(self, false, [](std::uint32_t m) { return (m & kCoreStarted) != 0; });
}
PyObject* IsLcStartedExclusive(PyObject* self, void*) {
    return Query(self, false, [](std::uint32_t m) { return m == kLcStarted; });
}
PyObject* HasLcAnyFailureState(PyObject* self, void*) {
    return Query(self, true, [](std::uint32_t m) { return AnyFailed(m); });
}
PyObject* IsLcIdle(PyObject* self, void*) {
    return Query(self, false, [](std::uint32_t m) { return m == kIdle; });
}
PyObject* IsInvalidGet(PyObject* self, void*) { return zeqkit::Bool(!StateOf(self).Valid()); }

// In declaration order; the names are bound in the class body first (see
// DefineLifeState), these getters then take their places.
PyGetSetDef kQueries[] = {
    {"isLcOperable", IsLcOperable, nullptr, "At least one core Started bit and no Failed bit is set.", nullptr},
    {"isLcCoreOperable", IsLcCoreOperable, nullptr, "At least one core Started bit is set.", nullptr},
    {"isLcStarted", BitQuery<kLcStarted>, nullptr, nullptr, nullptr},
    {"isTaskManagerStarted", BitQuery<kTMgrStarted>, nullptr, nullptr, nullptr},
    {"isCoreMainStarted", BitQuery<kCoreMainStarted>, nullptr, nullptr, nullptr},
    {"isMainXTaskStarted", BitQuery<kMainXTaskStarted>, nullptr, nullptr, nullptr},
    {"isLcStopped", BitQuery<kLcStopped>, nullptr, nullptr, nullptr},
    {"isTaskManagerStopped", BitQuery<kTMgrStopped>, nullptr, nullptr, nullptr},
    {"isCoreMainStopped", BitQuery<kCoreMainStopped>, nullptr, nullptr, nullptr},
    {"isMainXTaskStopped", BitQuery<kMainXTaskStopped>, nullptr, nullptr, nullptr},
    {"isLcFailed", BitQuery<kLcFailed, true>, nullptr, nullptr, nullptr},
    {"isTaskManagerFailed", BitQuery<kTMgrFailed>, nullptr, nullptr, nullptr},
    {"isFwCompFailed", BitQuery<kFwCompFailed, true>, nullptr, nullptr, nullptr},
    {"isCoreMainFailed", BitQuery<kCoreMainFailed, true>, nullptr, nullptr, nullptr},
    {"isUThreadFailed", BitQuery<kUThreadFailed>, nullptr, nullptr, nullptr},
    {"isXTaskFailed", BitQuery<kXTaskFailed>, nullptr, nullptr, nullptr},
    {"isMainXTaskFailed", BitQuery<kMainXTaskFailed>, nullptr, nullptr, nullptr},
    {"isMiscCompFailed", BitQuery<kMiscCompFailed>, nullptr, nullptr, nullptr},
    {"isLcStartedExclusive", IsLcStartedExclusive, nullptr, "The mask is ebfLcStarted alone.", nullptr},
    {"hasLcAnyFailureState", HasLcAnyFailureState, nullptr, "A Failed bit is set.", nullptr},
    {"_isLcIdle", IsLcIdle, nullptr, "No bit is set.", nullptr},
    {"_LifeState__isInvalid", IsInvalidGet, nullptr, "The object has been released.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool AnyFailureOf(py::handle self) {
    zeqkit::Ref r(HasLcAnyFailureState(self.ptr(), nullptr));
    return r.get() == Py_True;
}

// ------------------------------------------------------------ failure views

py::object LifeFrcView(py::handle self) {
    Held h(self.ptr());
    if (!h.ok()) return py::none();
    py::object first = frc::First(h.rm());
    return first.is_none() ? py::none() : frc::CloneView(first);
}

py::object FindRecord(py::handle self, py::object cid, py::object atask) {
    Held h(self.ptr());
    if (!h.ok()) return py::none();
    return frc::Find(h.rm(), cid, atask);
}

// ------------------------------------------------------------ text form

py::object Word(int k, const py::object* from = nullptr, const py::object* to = nullptr) {
    py::object w = TrCompactName(k);
    if (!from) return w;
    // A replacement that answers none (empty name texts) keeps the name.
    py::object r = refs->baseTools.attr("_ReplaceSubstring")(w, *from, *to);
    return r.is_none() ? w : r;
}

py::object Hex(std::uint32_t v) {
    py::int_ i(v);
    PyObject* s = PyNumber_ToBase(i.ptr(), 16);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object Summary(std::uint32_t m) {
    if (m == kIdle) return Text("eLifeStateImpl_ToString_01");
    const py::object srv = Text("eMisc_Shared_Name_Srv"), main = Text("eMisc_Shared_Name_Main");
    const py::object xtsk = Text("eMisc_Shared_Name_XTask"), mxtsk = Text("eMisc_Shared_Name_MainXTask");
    const py::object uthrd = Text("eMisc_Shared_Name_UThread");
    const py::object mid = Text("eMisc_Shared_FmtStr_027");
    py::object res = refs->strEmpty;
    auto put = [&res](const py::object& sep, const py::object& word) { res = res + sep + word; };
    // Failed over started over stopped, slot by slot.
    if (m & kLcFailed) put(refs->space, Word(kTrLcFailed));
    else if (m & kLcStarted) put(refs->space, Word(kTrLcStarted));
    else if (m & kLcStopped) put(refs->space, Word(kTrLcStopped));
    if (m & kTMgrFailed) put(mid, Word(kTrTMgrFailed));
    else if (m & kTMgrStarted) put(mid, Word(kTrTMgrStarted));
    else if (m & kTMgrStopped) put(mid, Word(kTrTMgrStopped));
    if (m & kFwCompFailed) put(mid, Word(kTrFwSrvFailed));
    if (m & kCoreMainFailed) put(mid, Word(kTrFwSrvFailed, &srv, &main));
    else if (m & kCoreMainStarted) put(mid, Word(kTrFwSrvStarted, &srv, &main));
    else if (m & kCoreMainStopped) put(mid, Word(kTrFwSrvStopped, &srv, &main));
    if (m & kUThreadFailed) put(mid, Word(kTrXTaskFailed, &xtsk, &uthrd));
    if (m & kXTaskFailed) put(mid, Word(kTrXTaskFailed));
    if (m & kMainXTaskFailed) put(mid, Word(kTrXTaskFailed, &xtsk, &mxtsk));
    else if (m & kMainXTaskStarted) put(mid, Word(kTrXTaskStarted, &xtsk, &mxtsk));
    else if (m & kMainXTaskStopped) put(mid, Word(kTrXTaskStopped, &xtsk, &mxtsk));
    if (m & kMiscCompFailed) put(mid, Word(kTrMiscCompFailed));
    return res;
}

py::object ToText(py::handle self, py::object bCompact_) {
    if (!StateOf(self.ptr()).Valid()) return py::none();
    bool compact = zeqkit::Truth(bCompact_);
    if (compact) compact = !AnyFailureOf(self);  // a failed state is always given in full
    Held h(self.ptr());
    if (!h.ok()) return py::none();
    const std::uint32_t m = h.mask();
    py::object res = Summary(m);
    if (!zeqkit::Truth(refs->vlogport.attr("_IsReleaseModeEnabled")()))
        res = Fmt("eLifeStateImpl_ToString_02", Hex(m), res);
    else
        res = Fmt("eLifeStateImpl_ToString_03", res);
    py::object ffr = frc::First(h.rm());
    if (!ffr.is_none()) {
        py::object ec = ffr.attr("errorCode");
        const bool show = PyLong_Check(ec.ptr()) &&
                          !zeqkit::Eq(ec, refs->logErrorCode.attr("_GetAnonymousErrorCode")());
        res = res + Fmt("eLifeStateImpl_ToString_04", show ? ec : refs->dash);
    }
    if (!compact) {
        py::object list = frc::ToString(h.rm());
        if (!list.is_none()) res = res + refs->lf + refs->tab + list;
    }
    return res;
}

// ------------------------------------------------------------ pre-check

enum class Cmd { kAbort, kStop, kContinue };

py::object CmdMember(Cmd c) {
    return refs->execCmd.attr(c == Cmd::kContinue ? "Continue" : c == Cmd::kStop ? "Stop" : "Abort")();
}

// One pre-checked request. The two parameter texts serve only the reports
// and are built when the first report needs them: the rules report before
// anything changes and the apply step restores the state before it reports,
// so they read the same state as at the pre-check.
struct PreCheck {
    py::object cid, flag, ferr, task, tr;
    int trIdx = 0;
    std::uint32_t mask = 0;  // at the pre-check
    std::uint32_t req = 0, reqInv = 0, cpFailed = 0, cpStopped = 0;  // reqInv 0: none
    bool stopSeeded = false, failSeeded = false, requestSeeded = false;
    py::object paramsStr, paramsCurStateStr;
};

py::object ParamsStr(PreCheck& pc) {
    if (!pc.paramsStr) {
        pc.paramsStr = Fmt("eLifeStateImpl_UpdateLifeState_PreCheckSetRequest_FmtStr_01", Hex(pc.mask),
                           pc.cid.attr("compactName"), py::str(pc.flag), pc.tr.attr("compactName"),
                           TypeName(pc.ferr), TypeName(pc.task));
    }
    return pc.paramsStr;
}

py::object ParamsCurStateStr(py::handle self, PreCheck& pc) {
    if (!pc.paramsCurStateStr) pc.paramsCurStateStr = ParamsStr(pc) + Fmt("eMisc_Shared_FmtStr_012", self);
    return pc.paramsCurStateStr;
}

template <typename... A>
void Report(const char* id, A&&... a) {
    RaiseException(Fmt(id, std::forward<A>(a)...));
}

// Index of the component's group (0 lifecycle manager .. 4 miscellaneous).
int GroupOf(py::handle cid) {
    py::object g = cid.attr("lcCompGroupID");
    const py::object heads[] = {refs->cidLifeMgr, refs->cidTMgr, refs->cidFwSrv, refs->cidXTask};
    for (int i = 0; i < 4; ++i)
        if (zeqkit::Eq(g, heads[i])) return i;
    return 4;
}

// The transition request of a component id and a start/stop/failure flag.
int ConvertIndex(py::handle cid, py::handle flag) {
    const int k = 3 * GroupOf(cid);
    if (flag.is_none()) return k;
    return zeqkit::Truth(flag) ? k + 1 : k + 2;
}

bool Is(py::handle a, const py::object& b) { return a.is(b); }

// Flags of a request by group: Started, Stopped, Failed.
struct GroupFlags {
    std::uint32_t started, stopped, failed;
};
constexpr GroupFlags kLcFlags{kLcStarted, kLcStopped, kLcFailed};
constexpr GroupFlags kTMgrFlags{kTMgrStarted, kTMgrStopped, kTMgrFailed};
constexpr GroupFlags kCoreMainFlags{kCoreMainStarted, kCoreMainStopped, kCoreMainFailed};
constexpr GroupFlags kFwCompFlags{kFwCompStarted, kFwCompStopped, kFwCompFailed};
constexpr GroupFlags kMainXTaskFlags{kMainXTaskStarted, kMainXTaskStopped, kMainXTaskFailed};
constexpr GroupFlags kXTaskFlags{kXTaskStarted, kXTaskStopped, kXTaskFailed};
constexpr GroupFlags kUThreadFlags{kUThreadStarted, kUThreadStopped, kUThreadFailed};
constexpr GroupFlags kMiscFlags{kMiscCompStarted, kMiscCompStopped, kMiscCompFailed};

// The flags of the request's own group, chosen by the transition request's
// group and, inside two groups, by the component (failed and stopped flag
// derivations).
const GroupFlags* CpFlags(const PreCheck& pc) {
    const bool mainComp = Is(pc.cid, refs->cidCoreMain) || Is(pc.cid, refs->cidMainXTask);
    switch (pc.trIdx / 3) {
        case 0: return &kLcFlags;
        case 1: return &kTMgrFlags;
        case 2: return mainComp ? &kCoreMainFlags : &kFwCompFlags;
        case 3: return mainComp ? &kMainXTaskFlags : Is(pc.cid, refs->cidXTask) ? &kXTaskFlags : &kUThreadFlags;
        case 4: return &kMiscFlags;
        default: return nullptr;
    }
}

// The flags the request sets and clears (request-flag derivation): the row
// set is chosen by the component, the row by the transition request.
const GroupFlags* RequestFlags(const PreCheck& pc) {
    int rowSet;
    const GroupFlags* f;
    if (Is(pc.cid, refs->cidLifeMgr)) {
        rowSet = 0, f = &kLcFlags;
    } else if (Is(pc.cid, refs->cidTMgr)) {
        rowSet = 1, f = &kTMgrFlags;
    } else {
        const int g = GroupOf(pc.cid);
        if (g == 2) {
            rowSet = 2, f = Is(pc.cid, refs->cidCoreMain) ? &kCoreMainFlags : &kFwCompFlags;
        } else if (g == 3) {
            rowSet = 3;
            f = Is(pc.cid, refs->cidMainXTask) ? &kMainXTaskFlags
                : Is(pc.cid, refs->cidXTask)   ? &kXTaskFlags
                                               : &kUThreadFlags;
        } else {
            rowSet = 4, f = &kMiscFlags;
        }
    }
    return pc.trIdx / 3 == rowSet ? f : nullptr;
}

std::optional<PreCheck> PreCheckRequest(std::uint32_t mask, py::object cid, py::object flag,
                                        py::object ferr, py::object task) {
    if (!zeqkit::IsInstance(cid, refs->lcCompID)) {
        Report("eLogMsg_LifeStateImpl_TID_013", TypeName(cid));
        return std::nullopt;
    }
    PreCheck pc;
    pc.cid = cid, pc.flag = flag, pc.ferr = ferr, pc.task = task, pc.mask = mask;
    pc.trIdx = ConvertIndex(cid, flag);
    pc.tr = refs->transReqs[pc.trIdx];

    if (!task.is_none() && !IsValidCoreTask(task)) {
        Report("eLogMsg_LifeStateImpl_TID_014", 1, ParamsStr(pc));
        return std::nullopt;
    }
    if (TrIsFailure(pc.trIdx)) {
        if (!flag.is_none() || !zeqkit::IsInstance(ferr, refs->fatalLog) ||
            zeqkit::Truth(ferr.attr("hasNoErrorImpact"))) {
            Report("eLogMsg_LifeStateImpl_TID_014", 2, ParamsStr(pc));
            return std::nullopt;
        }
    } else if (!PyBool_Check(flag.ptr()) || !ferr.is_none()) {
        Report("eLogMsg_LifeStateImpl_TID_014", 3, ParamsStr(pc));
        return std::nullopt;
    }

    // Failed flag, stopped flag, then the request's flags; each derivation
    // that finds nothing reports on its own.
    const GroupFlags* cp = CpFlags(pc);
    if (!cp) Report("eLogMsg_LifeStateImpl_TID_009", 2, pc.tr.attr("compactName"), cid.attr("compactName"));
    if (!cp) Report("eLogMsg_LifeStateImpl_TID_009", 3, pc.tr.attr("compactName"), cid.attr("compactName"));
    const GroupFlags* rq = RequestFlags(pc);
    if (!rq) Report("eLogMsg_LifeStateImpl_TID_009", 1, pc.tr.attr("compactName"), cid.attr("compactName"));
    if (!cp || !rq) return std::nullopt;
    pc.cpFailed = cp->failed;
    pc.cpStopped = cp->stopped;
    if (TrIsStart(pc.trIdx)) {
        pc.req = rq->started;
    } else {
        pc.req = TrIsStop(pc.trIdx) ? rq->stopped : rq->failed;
        pc.reqInv = rq->started;
    }
    // Note the pairing: "stop seeded" tests the Failed flag, "fail seeded"
    // the Stopped flag.
    pc.stopSeeded = (mask & pc.cpFailed) != 0;
    pc.failSeeded = (mask & pc.cpStopped) != 0;
    pc.requestSeeded = (mask & pc.req) != 0;
    return pc;
}

// ------------------------------------------------------------ rules

Cmd RuleLcAlreadyStopped(py::handle self, std::uint32_t mask, PreCheck& pc) {
    if (!(mask & kLcStopped)) return Cmd::kContinue;
    Report("eLogMsg_LifeStateImpl_TID_004", ParamsCurStateStr(self, pc));
    return Cmd::kAbort;
}

Cmd RuleStartTransition(py::handle self, PreCheck& pc) {
    if (!TrIsStart(pc.trIdx)) return Cmd::kContinue;
    if (!pc.stopSeeded && !pc.failSeeded) return Cmd::kContinue;
    Report("eLogMsg_LifeStateImpl_TID_005", ParamsCurStateStr(self, pc));
    return Cmd::kAbort;
}

Cmd RuleStopTransition(py::handle self, PreCheck& pc) {
    if (!TrIsStop(pc.trIdx) || !pc.failSeeded) return Cmd::kContinue;
    Report("eLogMsg_LifeStateImpl_TID_006", ParamsCurStateStr(self, pc));
    return Cmd::kAbort;
}

// Start and stop of the shared groups are accepted without being recorded.
Cmd RuleUnsupportStartStopTransition(const PreCheck& pc) {
    if (TrIsFailure(pc.trIdx)) return Cmd::kContinue;
    for (std::uint32_t f : {kFwCompStarted, kFwCompStopped, kXTaskStarted, kXTaskStopped, kMiscCompStarted,
                            kMiscCompStopped})
        if (pc.req == f) return Cmd::kStop;
    return Cmd::kContinue;
}

Cmd RuleResetSameTransition(py::handle rm, const PreCheck& pc) {
    if (TrIsFailure(pc.trIdx) && (pc.req == kFwCompFailed || pc.req == kXTaskFailed || pc.req == kMiscCompFailed)) {
        if (!rm) return Cmd::kContinue;
        return frc::Find(rm, pc.cid, pc.task).is_none() ? Cmd::kContinue : Cmd::kAbort;
    }
    return pc.requestSeeded ? Cmd::kStop : Cmd::kContinue;
}

// ------------------------------------------------------------ apply step

// Hands the applied change to the failure registry: the full text form, the
// first failure's view and the number of records. A failure of the text form
// (or of the view) still tells the registry, with the empty text (or no
// view), before the exception passes on.
void Publish(py::handle self, py::handle rm) {
    std::optional<py::error_already_set> err;
    py::object text, view;
    try {
        text = self.attr("ToString")();
    } catch (py::error_already_set& e) {
        err = e;
        text = refs->strEmpty;
    }
    try {
        view = LifeFrcView(self);
    } catch (py::error_already_set& e) {
        if (!err) err = e;
        view = py::none();
    }
    refs->lcFailure.attr("_SetCurrentLifeState")(text, view, frc::Size(rm));
    if (err) throw *err;
}

void CleanUpQuietly(py::handle o) {
    try {
        o.attr("CleanUp")();
    } catch (py::error_already_set&) {
    }
}

bool Apply(py::handle self, Held& h, PreCheck& pc) {
    StateCore& c = h.core();
    py::handle rm = h.rm();
    const std::uint32_t saved = c.mask;
    py::object filed;  // the record this request filed, while it may still go
    // Every failure exit restores the state as it was: the mask, and the
    // record (or the empty sequence) this request left in the list.
    auto restore = [&] {
        c.mask = saved;
        if (filed) {
            py::object rec = std::move(filed);
            filed = py::object();
            frc::Drop(rm, rec);
        }
        frc::DropEmpty(rm);
    };
    try {
        if (pc.reqInv) {
            c.mask &= ~pc.reqInv;
            if (c.mask & pc.reqInv) {
                restore();
                Report("eLogMsg_LifeStateImpl_TID_007", ParamsCurStateStr(self, pc));
                return false;
            }
        }
        c.mask |= pc.req;
        if (!(c.mask & pc.req)) {
            restore();
            Report("eLogMsg_LifeStateImpl_TID_008", 1, ParamsCurStateStr(self, pc));
            return false;
        }
        if (c.mask == saved) {
            restore();
            Report("eLogMsg_LifeStateImpl_TID_008", 2, ParamsCurStateStr(self, pc));
            return false;
        }
        if (!pc.ferr.is_none()) {
            const bool isClone = zeqkit::Truth(pc.ferr.attr("isClone"));
            py::object rf = pc.ferr;
            if (!isClone) {
                rf = pc.ferr.attr("Clone")();
                if (rf.is_none()) {
                    restore();
                    Report("eLogMsg_LifeStateImpl_TID_010", TypeName(pc.ferr), ParamsCurStateStr(self, pc),
                           py::str(pc.ferr));
                    return false;
                }
            }
            bool added;
            try {
                added = frc::Add(rm, pc.cid, rf, pc.task);
            } catch (py::error_already_set&) {
                if (!isClone) CleanUpQuietly(rf);
                throw;
            }
            if (added) filed = frc::Last(rm);
            // The record holds its own copy now: the clone made here goes.
            if (!isClone) rf.attr("CleanUp")();
            if (!added || frc::Find(rm, pc.cid, pc.task).is_none()) {
                restore();
                Report("eLogMsg_LifeStateImpl_TID_008", 3, ParamsCurStateStr(self, pc));
                return false;
            }
            if (!isClone) pc.ferr.attr("_UpdateErrorImpact")(refs->errorImpact.attr("eNIByFrcLinkage"));
        }
        const bool hasFirst = !frc::First(rm).is_none();
        const bool anyFailed = AnyFailed(c.mask);
        if (anyFailed && !hasFirst) {
            restore();
            Report("eLogMsg_LifeStateImpl_TID_012", 4, ParamsCurStateStr(self, pc));
            return false;
        }
        if (!anyFailed && hasFirst) {
            restore();
            Report("eLogMsg_LifeStateImpl_TID_012", 5, ParamsCurStateStr(self, pc));
            return false;
        }
        SlotSet(refs->stM, self, Flag(c.mask));
    } catch (py::error_already_set&) {
        try {
            restore();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    Publish(self, rm);
    return true;
}

bool SetLifeState(py::handle self, py::object lcCID_, py::object flag, py::object frcError_, py::object atask_) {
    Held h(self.ptr());
    if (!h.ok()) return false;
    std::optional<PreCheck> pc = PreCheckRequest(h.mask(), lcCID_, flag, frcError_, atask_);
    if (!pc) return false;
    Cmd cmd = RuleLcAlreadyStopped(self, h.mask(), *pc);
    if (cmd == Cmd::kContinue) cmd = RuleStartTransition(self, *pc);
    if (cmd == Cmd::kContinue) cmd = RuleStopTransition(self, *pc);
    if (cmd == Cmd::kContinue) cmd = RuleUnsupportStartStopTransition(*pc);
    if (cmd == Cmd::kContinue) cmd = RuleResetSameTransition(h.rm(), *pc);
    if (cmd != Cmd::kContinue) return cmd == Cmd::kStop;
    return Apply(self, h, *pc);
}

// A pre-check record given from outside, for the rule checks called on
// their own.
PreCheck FromRecord(py::handle pcr) {
    PreCheck pc;
    pc.cid = pcr.attr("lcCompID");
    pc.task = pcr.attr("absTask");
    pc.ferr = pcr.attr("fatalError");
    pc.tr = pcr.attr("lcTrans");
    for (int k = 0; k < kTrCount; ++k)
        if (zeqkit::Eq(pc.tr, refs->transReqs[k])) pc.trIdx = k;
    auto bits = [&pcr](const char* name) -> std::uint32_t {
        py::object v = pcr.attr(name);
        return v.is_none() ? 0u : static_cast<std::uint32_t>(PyLong_AsUnsignedLongMask(v.ptr()));
    };
    pc.req = bits("ebfRequest");
    pc.reqInv = bits("ebfRequestInv");
    pc.cpStopped = bits("ebfCpStopped");
    pc.cpFailed = bits("ebfCpFailed");
    pc.requestSeeded = zeqkit::Truth(pcr.attr("bRequestSeeded"));
    pc.stopSeeded = zeqkit::Truth(pcr.attr("bStopSeeded"));
    pc.failSeeded = zeqkit::Truth(pcr.attr("bFailSeeded"));
    pc.paramsStr = pcr.attr("paramsStr");
    pc.paramsCurStateStr = pcr.attr("paramsCurStateStr");
    return pc;
}

// ------------------------------------------------------------ life cycle

void Init(py::handle self, const py::object& iface, py::object ppass_) {
    // The slots are written only on an object of this class (the method
    // takes its object unchecked).
    if (refs->stL.CheckOwner(self.ptr()) < 0) throw py::error_already_set();
    iface.attr("__init__")(self, ppass_);
    for (const zeqkit::Slot* s : {&refs->stM, &refs->stRM}) SlotSet(*s, self, py::none());
    // A fresh state, invalid until complete; a state the object had is
    // retired (a query may be reading it).
    StateCore* core = refs->stL.Install(self.ptr(), new StateCore());
    if (!core) throw py::error_already_set();
    // A pass the base refused leaves the object cleaned up: it stays released.
    if (self.attr("_myPPass").is_none()) return;
    py::object rm = refs->frcRecMgrCls();
    core->records = zeqkit::Ref::Borrow(rm.ptr());
    SlotSet(refs->stM, self, refs->flagCls.attr("LcDefaultMask")());
    SlotSet(refs->stRM, self, rm);
    core->valid.store(true, std::memory_order_release);
}

// The owner's release: the object turns invalid under its lock (the one
// clean-up protocol), then its record list is cleaned up. The lock and the
// state stay with the object.
void Release(py::handle self) {
    StateRef c = StateOf(self.ptr());
    if (!c.Valid()) return;
    if (!zeqkit::ClaimCleanUp(*c, &c->stateLock)) return;
    // No holder of the lock finds the object valid any more: the record
    // list is only this caller's now.
    zeqkit::Ref rm = std::move(c->records);
    SlotSet(refs->stM, self, py::none());
    SlotSet(refs->stRM, self, py::none());
    if (rm) frc::CleanUp(py::handle(rm.get()));
}

}  // namespace

void DefineLifeState(py::module_& m, const py::object& iface) {
    ClassBuilder b(m, "_LifeState", py::make_tuple(iface));
    b.Slots({"__l", "__m", "__rm"});
    b.Method(
        "__init__", [iface](py::handle self, py::object ppass_) { Init(self, iface, ppass_); }, py::arg("self"),
        py::arg("ppass_"));
    // Placeholders keep the declaration order; the native getters replace
    // them once the class exists.
    for (const char* q : {"isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted",
                          "isCoreMainStarted", "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped",
                          "isCoreMainStopped", "isMainXTaskStopped", "isLcFailed", "isTaskManagerFailed",
                          "isFwCompFailed", "isCoreMainFailed", "isUThreadFailed", "isXTaskFailed",
                          "isMainXTaskFailed", "isMiscCompFailed", "isLcStartedExclusive", "hasLcAnyFailureState"})
        b.Attr(q, py::none());
    b.Property("lifeFrcView", [](py::handle self) { return LifeFrcView(self); });
    b.Method(
        "HasLcCompFRC",
        [](py::handle self, py::object lcCID_, py::object atask_) {
            return !FindRecord(self, lcCID_, atask_).is_none();
        },
        py::arg("self"), py::arg("lcCID_"), py::arg("atask_") = py::none());
    b.Method(
        "GetLcCompFrcView",
        [](py::handle self, py::object lcCID_, py::object atask_) -> py::object {
            Held h(self.ptr());
            if (!h.ok()) return py::none();
            py::object rec = frc::Find(h.rm(), lcCID_, atask_);
            return rec.is_none() ? py::none() : frc::CloneView(rec);
        },
        py::arg("self"), py::arg("lcCID_"), py::arg("atask_") = py::none());
    b.Attr("_isLcIdle", py::none());
    b.Static("_RaiseException", [](py::object xcpMsg_) { RaiseException(xcpMsg_); }, py::arg("xcpMsg_"));
    b.Method("_SetLifeState", &SetLifeState, py::arg("self"), py::arg("lcCID_"), py::arg("bStartStopFailFlag_"),
             py::arg("frcError_") = py::none(), py::arg("atask_") = py::none());
    b.Method("_ToString", &ToText, py::arg("self"), py::arg("bCompact_") = false);
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) { Release(self); });
    b.Attr("__isInvalid", py::none());
    b.Property("__firstFrcRecord", [](py::handle self) -> py::object {
        Held h(self.ptr());
        return h.ok() ? frc::First(h.rm()) : py::none();
    });

    // The five rule checks, each on a pre-check record.
    auto rule = [&b](const char* name, Cmd (*check)(py::handle, Held&, PreCheck&)) {
        b.Method(
            name,
            [check](py::handle self, py::object pcr_) {
                PreCheck pc = FromRecord(pcr_);
                Held h(self.ptr());
                return CmdMember(check(self, h, pc));
            },
            py::arg("self"), py::arg("pcr_"));
    };
    rule("__CheckRuleViolation__LcAlreadyStopped", [](py::handle self, Held& h, PreCheck& pc) {
        return RuleLcAlreadyStopped(self, h.ok() ? h.mask() : 0u, pc);
    });
    rule("__CheckRuleViolation__StartTransition",
         [](py::handle self, Held&, PreCheck& pc) { return RuleStartTransition(self, pc); });
    rule("__CheckRuleViolation__StopTransition",
         [](py::handle self, Held&, PreCheck& pc) { return RuleStopTransition(self, pc); });
    rule("__CheckRuleViolation__UnsupportStartStopTransition",
         [](py::handle, Held&, PreCheck& pc) { return RuleUnsupportStartStopTransition(pc); });
    rule("__CheckRuleViolation__ResetSameTransition", [](py::handle, Held& h, PreCheck& pc) {
        return RuleResetSameTransition(h.ok() ? h.rm() : py::handle(), pc);
    });

    refs->lifeStateCls = b.Build();
    zeqkit::AddGetSets(refs->lifeStateCls.ptr(), kQueries);
    refs->stL.Bind(refs->lifeStateCls.ptr(), b.Mangle("__l").c_str(), kStateTag);
    refs->stM.Bind(refs->lifeStateCls.ptr(), b.Mangle("__m"));
    refs->stRM.Bind(refs->lifeStateCls.ptr(), b.Mangle("__rm"));
}

}  // namespace lifestate
