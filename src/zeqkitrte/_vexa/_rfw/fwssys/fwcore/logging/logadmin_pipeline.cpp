// The log manager's request pipeline _AddLog, the per-line path: the
// binding of its arguments, the level choice, the entry creation, the compact
// entry, the check and triage stage and the post-processing with the
// hand-over to the report processor. See logadmin.cpp for the design and the
// log API lock.
#include "logadmin_int.hpp"

#include <zeqkit/late.hpp>

#include <chrono>

namespace logadmin {

namespace {

int Print(PyObject* d, PyObject* buf, PyObject* color = nullptr) { return refs->data->LMPrint(d, buf, color); }

// Whether an operation option is the member given (members compare as their
// integers, as the enumeration does).
int OptionIs(PyObject* opt, PyObject* member) {
    if (opt == member) return 1;
    if (Py_TYPE(opt) == Py_TYPE(member)) return 0;  // another member
    return PyObject_RichCompareBool(opt, member, Py_EQ);
}

// The option's value (an option that has none raises as the attribute read does).
int OptionValue(PyObject* opt, long* out) {
    if (PyObject_TypeCheck(opt, reinterpret_cast<PyTypeObject*>(refs->optCls))) {
        *out = PyLong_AsLong(opt);
        return *out == -1 && PyErr_Occurred() ? -1 : 0;
    }
    Ref v(PyObject_GetAttr(opt, N(nValue)));
    if (!v) return -1;
    *out = PyLong_AsLong(v.get());
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

bool IsErrorGroup(int group) { return group >= lt::kErr; }

// The group a level lets a log type (by value) through in, 0 when it is
// filtered out: the rule of _LogUtil.GetEnabledLogTypeGroup (free lines and
// urgent warnings pass every level; a level that is none counts as the
// narrowest).
int EnabledGroup(int v, int level) {
    const int g = capi::GroupOfValue(v);
    if (!g) return 0;
    const int required = v == lt::kWngUrgent ? 0 : capi::RequiredLevel(g);
    if (required == 0) return g;
    const bool isLevel = level >= ll::kFatal && level <= ll::kTrace && level % 10 == 0;
    return (isLevel ? level : ll::kFatal) >= required ? g : 0;
}

// The calling thread's proxy information being built (nesting depth): a
// request that the building itself logs (the task manager taking the thread
// in as an auto-enclosed task, say) is printed directly, as the request of a
// thread being auto-enclosed is, instead of asking for the information again.
thread_local int t_infoDepth = 0;

struct InfoBuilding {
    InfoBuilding() { ++t_infoDepth; }
    ~InfoBuilding() { --t_infoDepth; }
    InfoBuilding(const InfoBuilding&) = delete;
    InfoBuilding& operator=(const InfoBuilding&) = delete;
};

}  // namespace

// self._PcGetCurProxyInfo(); new reference.
PyObject* CurProxyInfo(PyObject* self) {
    InfoBuilding building;
    return PyObject_CallMethodNoArgs(self, refs->n[nPcGetCurProxyInfo]);
}

namespace {

using Clock = std::chrono::steady_clock;
long long ElapsedMs(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 1000;
}

// ------------------------------------------------------------ ownership guards

// The proxy information of a request: cleaned up once, by CleanNow() on a
// regular path, or when the guard goes while it still owns it.
class InfoOwner {
public:
    explicit InfoOwner(Ref info) : m_info(std::move(info)) {}
    ~InfoOwner() {
        if (Has()) Quietly([this] { (void)CleanNow(); });
    }
    InfoOwner(const InfoOwner&) = delete;
    InfoOwner& operator=(const InfoOwner&) = delete;
    bool Has() const { return m_info && m_info.get() != Py_None; }
    PyObject* get() const { return m_info.get(); }
    int CleanNow() {
        Ref info = std::move(m_info);
        if (!info || info.get() == Py_None) return 0;
        return Done(PyObject_CallMethodNoArgs(info.get(), N(nCleanUp)));
    }
    Ref Release() { return std::move(m_info); }

private:
    Ref m_info;
};

// One level of the log API lock that a request took: given back once, by
// UnlockNow() on a regular path, or when the guard goes while it still
// holds it.
class LockOwner {
public:
    LockOwner(PyObject* d, bool held) : m_d(d), m_held(held) {}
    ~LockOwner() {
        if (m_held) Quietly([this] { (void)UnlockNow(); });
    }
    LockOwner(const LockOwner&) = delete;
    LockOwner& operator=(const LockOwner&) = delete;
    void Took() { m_held = true; }
    bool Held() const { return m_held; }
    int UnlockNow() {
        if (!m_held) return 0;
        m_held = false;
        return refs->data->UnlockApi(m_d, 0) < 0 ? -1 : 0;
    }
    bool Release() { return std::exchange(m_held, false); }

private:
    PyObject* m_d;
    bool m_held;
};

// ------------------------------------------------------------ one request

struct Req {
    PyObject* self;
    PyObject* d;  // the state record, held by the caller for the call
    PyObject* lt;
    int v;        // the log type's value
    int group;    // the value of its enabled group
    PyObject* msg;
    PyObject* ec;
    PyObject* sysX;
    PyObject* tb;
    PyObject* unh;
    PyObject* opt;
    bool createOnly;
    bool codeSaid = false;  // the check stage has warned about the code (CheckedCode)
};

// The request's line on the direct path: vlogport._VPrint(logType_, msg_,
// errCode_[, bForce_]) through its native table (forced: printed in release
// mode too). A code the check stage has warned about already is not warned
// about there again.
int VPrint(const Req& r, PyObject* msg, bool force = false) {
    if (r.codeSaid) return Done(refs->direct->VPrintCodeSaid(r.lt, msg, r.ec, force ? 1 : 0));
    PyObject* argv[4] = {r.lt, msg, r.ec, Py_True};
    return Done(refs->direct->op[capi::kVPrint](refs->module, argv, force ? 4 : 3, nullptr));
}

PyObject* GroupMember(int group) { return capi::LogTypeMember(refs->consts, group); }

// The name of the current thread; new reference.
PyObject* CurThreadName() {
    Ref t(PyObject_CallNoArgs(refs->curThread));
    return t ? PyObject_GetAttr(t.get(), N(nName)) : nullptr;
}

// The name a line gives the task of ti: its user task's alias where the
// information knows it, else the task's name.
Ref TaskTextName(PyObject* ti) {
    PyObject* name = nullptr;
    if (PyObject_GetOptionalAttr(ti, N(nDtaskTextName), &name) < 0) return Ref();
    if (name && name != Py_None) return Ref(name);
    Py_XDECREF(name);
    return Ref(PyObject_GetAttr(ti, N(nDtaskName)));
}

// A made entry: None stays None; an invalid one is cleaned up and dropped;
// a valid one is counted under the group and, when it is an error entry,
// kept. New reference (None when there is none).
PyObject* KeepEntry(Req& r, Ref entry, bool errorEntry) {
    if (!entry) return nullptr;
    if (entry.get() == Py_None) return entry.release();
    const int valid = AttrTruth(entry.get(), N(nIsValid));
    if (valid < 0) return nullptr;
    if (!valid) {
        if (Done(PyObject_CallMethodNoArgs(entry.get(), N(nCleanUp))) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (refs->data->CountAdd(r.d, r.group, 1) < 0) return nullptr;
    // A non-error entry is neither kept nor given a unique id.
    if (errorEntry && refs->data->AddLogLine(r.d, entry.get(), 0) < 0) return nullptr;
    return entry.release();
}

// Entry creation for the check stage: an error entry (or the fatal entry of
// a new logged exception) at error level and above, a plain line below.
PyObject* HelperA(Req& r, PyObject* tn, PyObject* tid, PyObject* shMsg, PyObject* errc, PyObject* sysX,
                  PyObject* xrn) {
    const int a = r.v < 0 ? -r.v : r.v;
    if (a >= lt::kFtl && r.group != lt::kFtl) {
        if (Report(k453) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (a >= lt::kErr) {
        Ref e(Call(refs->createFaultLog, {tn, tid, GroupMember(r.group), r.lt},
                   {shMsg, Py_None, errc, sysX, r.tb, xrn}, refs->kw[kKwFaultLog]));
        return KeepEntry(r, std::move(e), true);
    }
    Ref e(Call(refs->logLine, {r.lt}, {tn, tid, shMsg, Py_None, xrn}, refs->kw[kKwLine]));
    return KeepEntry(r, std::move(e), false);
}

// Entry creation in compact output format: a plain line with the task name
// and kind that the task table gives for the calling thread.
PyObject* HelperB(Req& r) {
    Ref name = Ref::Borrow(Py_None);
    Ref kind;
    {
        const int rel = AttrTruth(r.self, N(nReleaseMode));
        if (rel < 0) return nullptr;
        kind = Ref::Borrow(rel ? Py_False : Py_None);
    }
    Ref set(PyObject_CallMethodNoArgs(r.self, N(nPcIsLifeProxySet)));
    if (!set) return nullptr;
    const int isSet = PyObject_IsTrue(set.get());
    if (isSet < 0) return nullptr;
    if (isSet) {
        Ref tt(PyObject_CallMethodNoArgs(r.self, N(nPcGetTTaskAdmin)));
        if (!tt) return nullptr;
        if (tt.get() != Py_None) {
            Ref pair(PyObject_CallMethodNoArgs(tt.get(), N(nReplacementData)));
            if (!pair) return nullptr;
            Ref n0(PySequence_GetItem(pair.get(), 0));
            if (!n0) return nullptr;
            Ref k1(PySequence_GetItem(pair.get(), 1));
            if (!k1) return nullptr;
            name = std::move(n0);
            kind = std::move(k1);
        }
    }
    Ref e(Call(refs->logLine, {r.lt}, {name.get(), r.msg, Py_None, kind.get()}, refs->kw[kKwCompactLine]));
    return KeepEntry(r, std::move(e), false);
}

// A nested warning request of the log manager itself.
int Warn(Req& r, Text t, PyObject* arg) {
    Ref text(Fill(t, {arg}));
    if (!text) return -1;
    PyObject* wng = capi::LogTypeMember(refs->consts, lt::kWng);
    return Done(CallMethod(r.self, N(nAddLog), {wng}, {text.get()}, refs->kw[kKwMsg]));
}

int Truth1(PyObject* fn, PyObject* arg) {
    Ref v(Call(fn, {arg}));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// The error code after its check: a code of the enumeration as its signed
// value, an anonymous code dropped, doubtful codes warned about. New
// reference.
PyObject* CheckedCode(Req& r) {
    if (r.ec == Py_None) Py_RETURN_NONE;
    r.codeSaid = true;
    Ref code;
    const int isMember = PyObject_IsInstance(r.ec, refs->fwErrorCode);
    if (isMember < 0) return nullptr;
    code = isMember ? Ref(PyObject_GetAttr(r.ec, N(nToSInt))) : Ref::Borrow(r.ec);
    if (!code) return nullptr;
    if (code.get() == Py_None) return code.release();
    int t = Truth1(refs->ecAnonymous, code.get());
    if (t < 0) return nullptr;
    if (t) Py_RETURN_NONE;
    if ((t = Truth1(refs->ecInvalid, code.get())) < 0) return nullptr;
    if (t) {
        Ref text(PyObject_Str(code.get()));
        if (!text || Warn(r, kTxCodeInvalid, text.get()) < 0) return nullptr;
        return code.release();
    }
    if (r.v < 0) {
        if ((t = Truth1(refs->ecValidApi, code.get())) < 0) return nullptr;
        if (!t) {
            const int strict = OptionIs(r.opt, refs->optStrict);
            if (strict < 0) return nullptr;
            if (strict && Warn(r, kTxCodeNoApi, code.get()) < 0) return nullptr;
        }
    } else {
        if ((t = Truth1(refs->ecValidFw, code.get())) < 0) return nullptr;
        if (!t && Warn(r, kTxCodeNoFw, code.get()) < 0) return nullptr;
    }
    return code.release();
}

// The text of a new entry that loses against the task's current error.
PyObject* IgnoredText(Text newKind, PyObject* curKind, PyObject* te, PyObject* entry) {
    Ref nk(refs->texts.Get(newKind));
    if (!nk) return nullptr;
    Ref uid(PyObject_GetAttr(te, N(nCurrentErrorUniqueID)));
    if (!uid) return nullptr;
    Ref p1(Fill(kTxIgnored1, {nk.get(), curKind, uid.get()}));
    if (!p1) return nullptr;
    Ref eid(PyObject_GetAttr(entry, N(nUniqueID)));
    if (!eid) return nullptr;
    Ref sm(PyObject_GetAttr(entry, N(nShortMessage)));
    if (!sm) return nullptr;
    Ref p2(Fill(kTxIgnored2, {eid.get(), sm.get()}));
    if (!p2) return nullptr;
    return PyNumber_Add(p1.get(), p2.get());
}

// The outcome of the check stage: info and entry both set hand an error
// entry on (the proxy information alive, lockHeld telling whether this
// request still holds its level of the log API lock); otherwise the request
// is finished and entry is its result (None, or a create-log-only entry).
struct Checked {
    Ref info;
    Ref entry;
    bool lockHeld = false;
};

// The message of an unhandled wrapped exception: its type, unique id and
// short message.
Ref UnhandledText(PyObject* unh) {
    Ref encl(PyObject_GetAttr(unh, N(nEnclosedXcp)));
    if (!encl) return Ref();
    Ref typeName = encl.get() == Py_None
                       ? Ref::Borrow(refs->strEmpty)
                       : Ref(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(encl.get())), N(nDunderName)));
    if (!typeName) return Ref();
    Ref uid(PyObject_GetAttr(unh, N(nUniqueID)));
    if (!uid) return Ref();
    Ref sm(PyObject_GetAttr(unh, N(nShortMessage)));
    if (!sm) return Ref();
    return Ref(Fill(kTxUnhandled, {typeName.get(), uid.get(), sm.get()}));
}

// The first fatal log of the record d: a clone of entry while it has none.
int KeepFirstFatal(PyObject* d, PyObject* entry) {
    Ref first(refs->data->FirstFatalLog(d));
    if (!first) return -1;
    if (first.get() != Py_None) return 0;
    Ref clone(PyObject_CallMethodNoArgs(entry, N(nClone)));
    return !clone || refs->data->SetFirstFatalLog(d, clone.get()) < 0 ? -1 : 0;
}

// The failure of the task inst (its lifecycle component cid) handed to the
// lifecycle, under the log API lock: unless the component or the lifecycle
// has a failure already, the entry that make() answers (a new reference;
// None: no entry) gets the impact of a fatal error and is notified. 1 when
// the lifecycle recorded it (the guard's answer), 0 when it was not notified
// or not recorded, -1 with an exception set.
template <typename MakeEntry>
int NotifyFirstFailure(Req& r, PyObject* inst, PyObject* cid, MakeEntry&& make) {
    Ref comp(CallMethod(r.self, N(nPcHasLcCompAnyFailureState), {cid}, {inst}, refs->kw[kKwATask]));
    int failed = comp ? PyObject_IsTrue(comp.get()) : -1;
    if (failed < 0) return -1;
    if (!failed) {
        Ref any(PyObject_CallMethodNoArgs(r.self, N(nPcHasLcAnyFailureState)));
        if (!any || (failed = PyObject_IsTrue(any.get())) < 0) return -1;
    }
    if (failed) return 0;
    Ref entry = make();
    if (!entry) return -1;
    if (entry.get() == Py_None) return 0;
    if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {refs->impByFatal})) < 0) return -1;
    Ref cid2(PyObject_CallMethodNoArgs(inst, N(nGetLcCompID)));
    if (!cid2) return -1;
    return capi::NotifyRecorded(refs->client, r.self, cid2.get(), entry.get(), inst);
}

// The line of a fatal request whose failure was not recorded (recorded: 0,
// or -1 with an exception set when recording failed), printed by print() so
// that it is not lost. A failure in recording is reported as an exception
// that cannot be raised, and the line is printed all the same; an interrupt
// passes on once the line is printed.
template <typename PrintLine>
int PrintUnrecorded(Req& r, int recorded, PrintLine&& print) {
    if (recorded < 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            Quietly([&] { (void)print(); });
            return -1;
        }
        PyErr_WriteUnraisable(r.self);
    }
    return print();
}

// A fatal entry's full text (its header, task and stack, as the log manager
// prints it) printed forced on the direct path, which the result counts.
// said gets its message, for the lifecycle once no lock is held.
int PrintEntryForced(PyObject* entry, Ref& said) {
    Ref text(PyObject_Str(entry));
    if (!text) return -1;
    Ref msg(PyObject_GetAttr(entry, N(nShortMessage)));
    if (!msg || refs->direct->PrintFatalText(text.get(), msg.get()) < 0) return -1;
    said = std::move(msg);
    return 0;
}

// The task inst, whose fatal error the lifecycle did not record (another
// failure was recorded first, or it takes none any more), ends failed as
// its abort ends it: it is set aborted unless it is aborting or has ended.
int MarkTaskAborted(PyObject* inst) {
    const int aborting = AttrTruth(inst, N(nIsAborting));
    if (aborting != 0) return aborting < 0 ? -1 : 0;
    const int ended = AttrTruth(inst, N(nIsTerminated));
    if (ended != 0) return ended < 0 ? -1 : 0;
    PyObject* cls = zeqkit::LateAttr(refs->taskStatusCls, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    if (!cls) return -1;
    Ref states(PyObject_GetAttr(cls, N(nEState)));
    if (!states) return -1;
    Ref aborted(PyObject_GetAttr(states.get(), N(nProcessingAborted)));
    return aborted ? Done(PyObject_CallMethodOneArg(inst, N(nCheckSetTaskStatus), aborted.get())) : -1;
}

int RecordOrPrintFatal(Req& r, PyObject* msg);

// A line of the request (an entry or a text) printed by the log manager.
// When the record was cleaned up meanwhile (the manager printed nothing) the
// line goes to the direct path, so that it is not lost: a text as it is; a
// fatal entry whole, forced, as the result counts it, with said getting its
// message (a caller that can meet a fatal entry gives said, and tells the
// lifecycle once no lock is held where no failure record names the line);
// another entry as its message, forced from a warning on only (an info or
// KPI line is dropped in release mode, as the direct path drops it anyway).
// None (a made line that was invalid and dropped) prints nothing, as the
// record prints nothing for it.
int PrintLine(Req& r, PyObject* buf, PyObject* color = nullptr, Ref* said = nullptr) {
    const int printed = Print(r.d, buf, color);
    if (printed <= 0 || buf == Py_None) return printed < 0 ? -1 : 0;
    if (PyUnicode_Check(buf)) {
        PyObject* argv[2] = {buf, color};
        return Done(refs->direct->op[capi::kVPutLR](refs->module, argv, color ? 2 : 1, nullptr));
    }
    const int fatal = said ? AttrTruth(buf, N(nIsFatalError)) : 0;
    if (fatal < 0) return -1;
    if (fatal) return PrintEntryForced(buf, *said);
    Ref msg(PyObject_GetAttr(buf, N(nShortMessage)));
    return msg ? VPrint(r, msg.get(), r.group >= lt::kWng) : -1;
}

// The check-and-triage stage. It owns pinfo from the call on.
int HelperC(Req& r, Ref pinfo, Checked& out) {
    const capi::LogAdminDataApi* api = refs->data;
    PyObject* d = r.d;
    InfoOwner info(std::move(pinfo));
    // 2: no proxy information
    if (!info.Has() && !r.createOnly) return Report(k447);
    // 3: an unhandled wrapped exception becomes the message
    PyObject* msg = r.msg;
    PyObject* sysX = r.sysX;
    Ref msgHold;
    if (r.unh != Py_None) {
        msgHold = UnhandledText(r.unh);
        if (!msgHold) return -1;
        msg = msgHold.get();
        sysX = r.unh;
    }
    // 4: the log API lock for an error group
    LockOwner lock(d, false);
    if (IsErrorGroup(r.group)) {
        switch (api->LockApi(d)) {
            case capi::kLogApiLocked:
                lock.Took();
                break;
            case capi::kLogApiLockTimedOut:
                // Not taken within the limit: the request is not processed
                // under the lock; its line is printed so that it is not lost
                // (forced: release mode drops framework lines otherwise).
                if (Report(k448) < 0 || VPrint(r, r.msg, true) < 0) return -1;
                return info.CleanNow();
            case capi::kLogApiLockInvalid:
                // The record is cleaned up (or its clean-up has begun): it
                // keeps no state. A fatal request is taken by the direct path
                // as one without proxy information is, not dropped unseen.
                if (info.CleanNow() < 0) return -1;
                return r.group >= lt::kFtl ? RecordOrPrintFatal(r, msg) : 0;
            default:
                return -1;
        }
    }
    // 5: the error code
    Ref code(CheckedCode(r));
    if (!code) return -1;
    // 6: task facts
    Ref ti = Ref::Borrow(Py_None);
    Ref tid = Ref::Borrow(Py_None);
    if (info.Has()) {
        ti = Ref(PyObject_GetAttr(info.get(), N(nCurTaskInfo)));
        if (!ti) return -1;
        if (ti.get() != Py_None && !(tid = Ref(PyObject_GetAttr(ti.get(), N(nDtaskUID))))) return -1;
    }
    const bool hasTask = ti.get() != Py_None;
    // 7: the entry; an exception on the way is handed to _RaiseException
    Ref entry;
    {
        Ref tn = hasTask ? TaskTextName(ti.get()) : Ref(CurThreadName());
        Ref xrn = tn ? (hasTask ? Ref(PyObject_GetAttr(ti.get(), N(nXrNumber))) : Ref::Borrow(Py_None)) : Ref();
        if (tn && xrn) entry = Ref(HelperA(r, tn.get(), tid.get(), msg, code.get(), sysX, xrn.get()));
    }
    if (!entry) {
        Ref xcp(PyErr_GetRaisedException());
        if (Done(Call(refs->raiseException, {xcp.get()})) < 0) return -1;  // raised: guards clean up, unlock
        entry = Ref::Borrow(Py_None);
    }
    // 8: no entry
    if (entry.get() == Py_None) {
        if (info.CleanNow() < 0) return -1;
        return lock.UnlockNow();
    }
    // 9: task facts on an error entry
    const int isError = AttrTruth(entry.get(), N(nIsError));
    if (isError < 0) return -1;
    if (isError && hasTask) {
        Ref phase(PyObject_GetAttr(ti.get(), N(nTaskXPhase)));
        if (!phase || Done(CallMethod(entry.get(), N(nAdapt), {}, {phase.get()}, refs->kw[kKwPhase])) < 0) return -1;
        Ref inst(PyObject_GetAttr(ti.get(), N(nTaskInst)));
        if (!inst || Done(CallMethod(entry.get(), N(nSetTaskInstance), {}, {inst.get()}, refs->kw[kKwTaskInst])) < 0)
            return -1;
    }
    // 10: create-log-only
    if (r.createOnly) {
        const int fatal = AttrTruth(entry.get(), N(nIsFatalError));
        if (fatal < 0) return -1;
        if (fatal) {
            const int abort = OptionIs(r.opt, refs->optCreateOnlyAbort);
            if (abort < 0) return -1;
            if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {abort ? refs->impByAbort : refs->impByFatal})) < 0)
                return -1;
            if (hasTask && Done(CallMethod(entry.get(), N(nAdapt), {}, {Py_False}, refs->kw[kKwNoCleanUp])) < 0)
                return -1;
            if (KeepFirstFatal(d, entry.get()) < 0) return -1;
        }
        if (info.CleanNow() < 0 || lock.UnlockNow() < 0) return -1;
        out.entry = std::move(entry);
        return 0;
    }
    const int setErrorOnly = OptionIs(r.opt, refs->optSetErrorOnly);
    if (setErrorOnly < 0) return -1;
    // 11, 12: a pending task error or a subsequent exception, for requests
    // under the log API lock only (an error group, or a nested request of the
    // thread that processes a pending error)
    const int holds = api->HoldsApiLock(d);
    if (holds < 0) return -1;
    if (holds) {
        const int pending = api->HasPendingTaskID(d);
        if (pending < 0) return -1;
        if (pending) {
            if (setErrorOnly) {
                if (info.CleanNow() < 0 || Report(k449) < 0) return -1;
                return lock.UnlockNow();
            }
            Ref p(api->PendingTaskID(d));
            if (!p) return -1;
            int differs = 1;
            if (tid.get() != Py_None && p.get() != Py_None) {
                differs = PyObject_RichCompareBool(tid.get(), p.get(), Py_NE);
                if (differs < 0) return -1;
            }
            if (differs) {
                if (info.CleanNow() < 0 || Report(k450) < 0) return -1;
                return lock.UnlockNow();
            }
            const int sub = api->HasSubSeqXcp(d);
            if (sub < 0) return -1;
            if (sub) {
                // the pending error's processing records the task's failure:
                // this line is only printed (whole when fatal, as counted)
                Ref printedFatal;
                if (info.CleanNow() < 0 || PrintLine(r, entry.get(), nullptr, &printedFatal) < 0) return -1;
                return lock.UnlockNow();
            }
        } else {
            const int sub = api->HasSubSeqXcp(d);
            if (sub < 0) return -1;
            if (sub) {
                if (Report(k451) < 0 || info.CleanNow() < 0) return -1;
                return lock.UnlockNow();
            }
        }
    }
    // 13: not an error entry
    if (!isError) {
        if (info.CleanNow() < 0) return -1;
        if (setErrorOnly) {
            if (lock.UnlockNow() < 0) return -1;
            return Report(k452);
        }
        if (PrintLine(r, entry.get(), nullptr) < 0) return -1;
        return lock.UnlockNow();
    }
    // 14: against the task's current error. Without a task record nobody can
    // be notified: the entry is printed in red so that it is not lost.
    if (!hasTask) {
        Ref unrecorded;
        if (PrintLine(r, entry.get(), refs->colRed, &unrecorded) < 0 || info.CleanNow() < 0) return -1;
        if (lock.UnlockNow() < 0) return -1;
        // the lifecycle takes the line under its own lock: told once the
        // request's lock is released
        return unrecorded ? refs->direct->NoteUnrecordedFatal(unrecorded.get()) : 0;
    }
    Ref te(PyObject_GetAttr(ti.get(), N(nTaskError)));
    if (!te) return -1;
    Ref cur = te.get() == Py_None ? Ref::Borrow(Py_None) : Ref(PyObject_GetAttr(te.get(), N(nCurrentErrorEntry)));
    if (!cur) return -1;
    bool handOn = cur.get() == Py_None;
    if (!handOn) {
        const int curFatal = AttrTruth(cur.get(), N(nIsFatalError));
        const int newFatal = curFatal < 0 ? -1 : AttrTruth(entry.get(), N(nIsFatalError));
        if (newFatal < 0) return -1;
        if (curFatal && newFatal) {
            if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {refs->impNIFatal})) < 0) return -1;
            Ref fatalText(refs->texts.Get(kTxFatal));
            if (!fatalText) return -1;
            Ref text(IgnoredText(kTxFatal, fatalText.get(), te.get(), entry.get()));
            if (!text || Done(CallMethod(entry.get(), N(nAdapt), {}, {text.get()}, refs->kw[kKwShortMsg])) < 0)
                return -1;
            if (info.CleanNow() < 0 || PrintLine(r, text.get(), refs->colRed) < 0) return -1;
            return lock.UnlockNow();
        }
        if (curFatal) {
            if (info.CleanNow() < 0 || PrintLine(r, entry.get(), refs->colRed) < 0) return -1;
            return lock.UnlockNow();
        }
        if (newFatal) {
            if (Done(CallMethod(cur.get(), N(nUpdateErrorImpact), {refs->impNIPrecedence})) < 0) return -1;
            handOn = true;
        } else {
            const int aenc = AttrTruth(ti.get(), N(nIsAutoEnclosed));
            if (aenc < 0) return -1;
            if (aenc) {
                if (Done(PyObject_CallMethodNoArgs(te.get(), N(nClearError))) < 0) return -1;
                handOn = true;
            } else {
                const int teFatal = AttrTruth(te.get(), N(nIsFatalError));
                if (teFatal < 0) return -1;
                if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {refs->impNIUser})) < 0) return -1;
                Ref kind(refs->texts.Get(teFatal ? kTxFatal : kTxUser));
                if (!kind) return -1;
                Ref text(IgnoredText(kTxUser, kind.get(), te.get(), entry.get()));
                if (!text || Done(CallMethod(entry.get(), N(nAdapt), {}, {text.get()}, refs->kw[kKwShortMsg])) < 0)
                    return -1;
                if (info.CleanNow() < 0 || PrintLine(r, text.get(), refs->colRed) < 0) return -1;
                return lock.UnlockNow();
            }
        }
    }
    (void)handOn;
    out.info = info.Release();
    out.entry = std::move(entry);
    out.lockHeld = lock.Release();
    return 0;
}

// Steps 15 to 17: an error entry handed on by the check stage, with the
// proxy information alive and (for an error group) the log API lock held.
// An exception before the hand-over cleans the proxy information up, gives
// the request's level of the lock back and passes on unchanged.
PyObject* PostProcess(Req& r, Checked c, Clock::time_point t0) {
    const capi::LogAdminDataApi* api = refs->data;
    PyObject* d = r.d;
    InfoOwner info(std::move(c.info));
    LockOwner lock(d, c.lockHeld);
    PyObject* entry = c.entry.get();
    // 15: the first fatal log
    {
        Ref first(api->FirstFatalLog(d));
        if (!first) return nullptr;
        if (first.get() != Py_None) {
            const int valid = AttrTruth(first.get(), N(nIsValid));
            if (valid < 0) return nullptr;
            if (!valid && api->SetFirstFatalLog(d, Py_None) < 0) return nullptr;
        }
    }
    const int fatal = AttrTruth(entry, N(nIsFatalError));
    if (fatal < 0) return nullptr;
    if (fatal) {
        if (Done(CallMethod(entry, N(nAdapt), {}, {Py_False}, refs->kw[kKwNoCleanUp])) < 0) return nullptr;
        if (KeepFirstFatal(d, entry) < 0) return nullptr;
    }
    // 16: a task error is pending
    const int pending = api->HasPendingTaskID(d);
    if (pending < 0) return nullptr;
    if (pending) {
        if (fatal) {
            Ref lx(PyObject_GetAttr(entry, N(nLoggedXcpBy)));
            if (!lx || api->SetSubSeqXcp(d, lx.get()) < 0) return nullptr;
        } else if (PrintLine(r, entry) < 0) {
            return nullptr;
        }
        if (info.CleanNow() < 0 || lock.UnlockNow() < 0) return nullptr;
        if (api->UpdateMaxLogTime(d, 0, ElapsedMs(t0)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // 17: local handling, or the hand-over to the report processor
    Ref ti(PyObject_GetAttr(info.get(), N(nCurTaskInfo)));
    if (!ti) return nullptr;
    Ref inst(PyObject_GetAttr(ti.get(), N(nTaskInst)));
    if (!inst) return nullptr;
    Ref main(PyObject_GetAttr(info.get(), N(nCoreMainInfo)));
    if (!main) return nullptr;
    int mainCease = 0;
    if (main.get() != Py_None && (mainCease = AttrTruth(main.get(), N(nIsInLcCeaseMode))) < 0) return nullptr;
    const int aenc = AttrTruth(ti.get(), N(nIsAutoEnclosed));
    if (aenc < 0) return nullptr;
    int local;
    if (aenc) {
        local = fatal || mainCease;
    } else if (mainCease) {
        local = 1;
    } else if ((local = AttrTruth(ti.get(), N(nIsInLcCeaseMode))) < 0) {
        return nullptr;
    }
    if (local) {
        Ref unrecorded;  // the message of a fatal line printed as not recorded
        int impact = AttrTruth(entry, N(nHasErrorImpact));
        if (impact < 0) return nullptr;
        if (!impact) {
            Ref ei(PyObject_GetAttr(entry, N(nErrorImpact)));
            if (!ei) return nullptr;
            impact = ei.get() == Py_None;
        }
        if (fatal && impact) {
            Ref cid(PyObject_CallMethodNoArgs(inst.get(), N(nGetLcCompID)));
            if (!cid) return nullptr;
            if (cid.get() == Py_None) {
                if (Report(k444) < 0) return nullptr;
            } else {
                // Not recorded (a failure recorded before, or the lifecycle
                // no longer takes one): the task ends failed all the same and
                // its line is printed, so that it is not lost.
                int recorded = NotifyFirstFailure(r, inst.get(), cid.get(), [entry] { return Ref::Borrow(entry); });
                if (recorded == 0 && MarkTaskAborted(inst.get()) < 0) recorded = -1;
                if (recorded <= 0 &&
                    PrintUnrecorded(r, recorded, [&] { return PrintEntryForced(entry, unrecorded); }) < 0)
                    return nullptr;
            }
        } else {
            // not the task's failure (another one has its impact, or it is no
            // fatal): only printed, whole when fatal, as counted
            Ref printedFatal;
            if (PrintLine(r, entry, nullptr, &printedFatal) < 0) return nullptr;
        }
        if (info.CleanNow() < 0 || api->SetSubSeqXcp(d, Py_None) < 0 || lock.UnlockNow() < 0) return nullptr;
        // The lifecycle takes the printed line under its own lock and may
        // run interpreter code: told once the request's lock is released.
        if (unrecorded && refs->direct->NoteUnrecordedFatal(unrecorded.get()) < 0) return nullptr;
        if (api->UpdateMaxLogTime(d, 0, ElapsedMs(t0)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref uid(PyObject_GetAttr(ti.get(), N(nDtaskUID)));
    if (!uid || api->SetPendingTaskID(d, uid.get()) < 0) return nullptr;
    // From here on the report processor owns the proxy information and the
    // request's level of the lock.
    Ref pinfo = info.Release();
    lock.Release();
    Ref res(CallMethod(r.self, N(nRPProcessFaultLog), {entry, pinfo.get(), r.v < 0 ? Py_True : Py_False},
                       {r.unh != Py_None ? Py_True : Py_False, r.opt}, refs->kw[kKwHandOver]));
    if (!res) return nullptr;
    if (api->UpdateMaxLogTime(d, 1, ElapsedMs(t0)) < 0) return nullptr;
    if (aenc) Py_RETURN_NONE;
    return res.release();
}

// A fatal request of a task's thread that finds no proxy information: the
// framework main task has stopped (the coordinated shut-down went on without
// the task), but the lifecycle's result is not final yet. The task's failure
// is recorded in the lifecycle as the shut-down path records it, so that the
// result says failure; 1 when it is recorded (the result banner shows it),
// 0 when it is not (no task, no lifecycle that takes it, a failure recorded
// before, or the result final): the caller prints the line. msg is the
// request's message (an unhandled exception's text).
int RecordTaskFailure(Req& r, PyObject* msg) {
    const capi::LogAdminDataApi* api = refs->data;
    // The proxy in shut-down mode hands out no task manager: the one in
    // effect is read from its class (never kept).
    PyObject* tmCls = zeqkit::LateAttr(refs->taskMgrCls, "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager");
    if (!tmCls) return -1;
    Ref tm(PyObject_GetAttr(tmCls, N(nTheTMgrImpl)));
    if (!tm) return -1;
    if (tm.get() == Py_None) return 0;
    Ref task(PyObject_CallMethodNoArgs(tm.get(), N(nGetCurTask)));
    if (!task) return -1;
    if (task.get() == Py_None) return 0;
    // A host thread the task manager took in by itself (a plain thread of
    // the application, asked about its information only just now) is no
    // task of the run: its line is a plain thread's.
    const int encl = AttrTruth(task.get(), N(nIsAutoEnclosed));
    if (encl != 0) return encl < 0 ? -1 : 0;
    // Only while the coordinated shut-down is on: the lifecycle manager is
    // not asked to act on the failure, the guard records it.
    Ref csds(PyObject_CallMethodNoArgs(r.self, N(nPcIsLcMonShutdownEnabled)));
    const int on = csds ? PyObject_IsTrue(csds.get()) : -1;
    if (on <= 0) return on;
    Ref cid(PyObject_CallMethodNoArgs(task.get(), N(nGetLcCompID)));
    if (!cid) return -1;
    if (cid.get() == Py_None) return 0;
    PyObject* tiCls = zeqkit::LateAttr(refs->taskInfoCls, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_TaskInfo");
    if (!tiCls) return -1;
    Ref ti(Call(tiCls, {task.get(), Py_None}));
    if (!ti) return -1;
    InfoOwner tiOwner(Ref::Borrow(ti.get()));  // the record is cleaned up on every exit
    Ref tid(PyObject_GetAttr(ti.get(), N(nDtaskUID)));
    if (!tid) return -1;
    if (tid.get() == Py_None) return 0;  // the task has ended: no record
    Ref tn = TaskTextName(ti.get());
    if (!tn) return -1;
    Ref xrn(PyObject_GetAttr(ti.get(), N(nXrNumber)));
    if (!xrn) return -1;
    LockOwner lock(r.d, false);
    switch (api->LockApi(r.d)) {
        case capi::kLogApiLocked: lock.Took(); break;
        case capi::kLogApiLockTimedOut:
            // Not taken within the limit: nothing is recorded, the caller
            // prints the line.
            if (Report(k448) < 0) return -1;
            return tiOwner.CleanNow();
        case capi::kLogApiLockInvalid: return tiOwner.CleanNow();
        default: return -1;
    }
    // Under the lock the failures a request of another task records come
    // before or after this one as a whole: the one that finds a failure
    // recorded leaves its line to the caller.
    int f = NotifyFirstFailure(r, task.get(), cid.get(), [&]() -> Ref {
        Ref code(CheckedCode(r));
        if (!code) return Ref();
        Ref entry(HelperA(r, tn.get(), tid.get(), msg, code.get(), r.unh != Py_None ? r.unh : r.sysX, xrn.get()));
        if (!entry || entry.get() == Py_None) return entry;
        Ref phase(PyObject_GetAttr(ti.get(), N(nTaskXPhase)));
        if (!phase || Done(CallMethod(entry.get(), N(nAdapt), {}, {phase.get()}, refs->kw[kKwPhase])) < 0 ||
            Done(CallMethod(entry.get(), N(nSetTaskInstance), {}, {task.get()}, refs->kw[kKwTaskInst])) < 0 ||
            Done(CallMethod(entry.get(), N(nAdapt), {}, {Py_False}, refs->kw[kKwNoCleanUp])) < 0 ||
            KeepFirstFatal(r.d, entry.get()) < 0)
            return Ref();
        return entry;
    });
    // Not recorded (refused: the result became final meanwhile): the caller
    // prints the line, as a fatal line the result banner counts.
    if (f < 0) return -1;
    if (tiOwner.CleanNow() < 0 || lock.UnlockNow() < 0) return -1;
    return f;
}

// Step 11 for a fatal request: the failure recorded when it can be, else the
// line printed forced and handed to the lifecycle as a line no record names.
// A failure in recording is reported as an exception that cannot be raised,
// and the line is printed all the same; an interrupt passes on once the line
// is printed.
// A fatal line that no failure record names: printed forced on the direct
// path, then handed to the lifecycle (no lock of the request held).
int PrintUnnamedFatal(Req& r, PyObject* msg) {
    return VPrint(r, msg, true) < 0 ? -1 : refs->direct->NoteUnrecordedFatal(msg);
}

int RecordOrPrintFatal(Req& r, PyObject* msg) {
    const int recorded = RecordTaskFailure(r, msg);
    if (recorded > 0) return 0;
    return PrintUnrecorded(r, recorded, [&] { return PrintUnnamedFatal(r, msg); });
}

// A request of a manager without state: a fatal line of an enabled type is
// printed forced on the direct path and handed to the lifecycle as a line no
// record names; anything else has no effect.
PyObject* Unmanaged(Req& r) {
    r.v = capi::LogTypeValue(refs->consts, r.lt);
    if (r.v == capi::kNoLogType) Py_RETURN_NONE;
    const std::uint32_t word = refs->consts->config->load(std::memory_order_acquire);
    r.group = EnabledGroup(r.v, r.v < 0 ? capi::CfgUserLevel(word) : capi::CfgFwLevel(word));
    if (r.group < lt::kFtl) Py_RETURN_NONE;
    PyObject* msg = r.msg;
    Ref msgHold;
    if (r.unh != Py_None) {
        if (!(msgHold = UnhandledText(r.unh))) return nullptr;
        msg = msgHold.get();
    }
    if (PrintUnnamedFatal(r, msg) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The pipeline body for a request whose state record is d.
PyObject* Pipeline(Req& r) {
    const capi::LogAdminDataApi* api = refs->data;
    // 3: the direct logging's raising of _VSystemExit is switched off
    const std::uint32_t word = refs->consts->config->load(std::memory_order_acquire);
    if (word & capi::kCfgVse) {
        Ref on(PyObject_CallMethodNoArgs(refs->vlogport, N(nIsVSystemExitEnabled)));
        if (!on) return nullptr;
        const int b = PyObject_IsTrue(on.get());
        if (b < 0) return nullptr;
        if (b && Done(PyObject_CallMethodOneArg(refs->vlogport, N(nSetVSystemExitStatus), Py_False)) < 0)
            return nullptr;
    }
    // 4: an unhandled wrapped exception must be one, with a unique id
    if (r.unh != Py_None) {
        int ok = PyObject_IsInstance(r.unh, refs->zeqBaseXcp);
        if (ok < 0) return nullptr;
        if (ok) {
            Ref uid(PyObject_GetAttr(r.unh, N(nUniqueID)));
            if (!uid) return nullptr;
            ok = uid.get() != Py_None;
        }
        if (!ok) return Report(k442) < 0 ? nullptr : Py_NewRef(Py_None);
    }
    // 5: the log type
    r.v = capi::LogTypeValue(refs->consts, r.lt);
    if (r.v == capi::kNoLogType) return Report(k443) < 0 ? nullptr : Py_NewRef(Py_None);
    // 6: the level filter (front-end API types against the user level)
    r.group = EnabledGroup(r.v, r.v < 0 ? capi::CfgUserLevel(word) : capi::CfgFwLevel(word));
    if (!r.group) Py_RETURN_NONE;
    // 7: print exception only
    const int printXcp = OptionIs(r.opt, refs->optPrintXcpOnly);
    if (printXcp < 0) return nullptr;
    if (printXcp) {
        Ref ts(refs->consts->Timestamp());
        if (!ts) return nullptr;
        Ref tn(CurThreadName());
        if (!tn) return nullptr;
        Ref m(PyObject_Str(r.msg));
        if (!m) return nullptr;
        Ref text(Fill(kTxPrintXcpLine, {ts.get(), tn.get(), m.get()}));
        if (!text || PrintLine(r, text.get(), refs->colRed) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // 8: a non-error request in compact output format
    if (!IsErrorGroup(r.group)) {
        const int compact = api->IsCompactOutputFormatEnabled(r.d);
        if (compact < 0) return nullptr;
        if (compact) {
            Ref e(HelperB(r));
            if (!e || PrintLine(r, e.get()) < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    // 9: a thread being auto-enclosed is printed directly
    long optValue = 0;
    if (OptionValue(r.opt, &optValue) < 0) return nullptr;
    r.createOnly = optValue > refs->setErrorOnlyValue;
    Ref aencR(PyObject_CallNoArgs(refs->isProcessing));
    if (!aencR) return nullptr;
    int aenc = PyObject_IsTrue(aencR.get());
    if (aenc < 0) return nullptr;
    if (t_infoDepth > 0) aenc = 1;
    if (aenc && !r.createOnly) return VPrint(r, r.msg) < 0 ? nullptr : Py_NewRef(Py_None);
    // 10: the proxy information
    Ref pinfo = Ref::Borrow(Py_None);
    {
        Ref set(PyObject_CallMethodNoArgs(r.self, N(nPcIsLifeProxySet)));
        if (!set) return nullptr;
        const int isSet = PyObject_IsTrue(set.get());
        if (isSet < 0) return nullptr;
        if (isSet && !aenc && !(pinfo = Ref(CurProxyInfo(r.self)))) return nullptr;
    }
    // 11: no proxy information: printed directly. A fatal line (a task's
    // failure that reached the log manager once the shut-down had taken the
    // information away) is recorded as the task's failure while the
    // lifecycle takes it; else it is printed forced, with the unhandled
    // exception's message: release mode drops framework lines otherwise.
    // So is an error or a warning (a request refused once the framework has
    // stopped, say): it would otherwise be dropped unseen.
    if (pinfo.get() == Py_None && !r.createOnly) {
        const int pending = api->HasPendingTaskID(r.d);
        if (pending < 0 || (pending && api->SetPendingTaskID(r.d, Py_None) < 0)) return nullptr;
        PyObject* msg = r.msg;
        Ref msgHold;
        if (r.unh != Py_None) {
            if (!(msgHold = UnhandledText(r.unh))) return nullptr;
            msg = msgHold.get();
        }
        if (r.group >= lt::kFtl) return RecordOrPrintFatal(r, msg) < 0 ? nullptr : Py_NewRef(Py_None);
        return VPrint(r, msg, r.group >= lt::kWng) < 0 ? nullptr : Py_NewRef(Py_None);
    }
    // 12: the request is measured from here, on its own stack
    const Clock::time_point t0 = Clock::now();
    // 13, 14: check and triage
    Checked c;
    if (HelperC(r, std::move(pinfo), c) < 0) return nullptr;
    if (!c.info) {
        if (api->UpdateMaxLogTime(r.d, 0, ElapsedMs(t0)) < 0) return nullptr;
        return c.entry ? c.entry.release() : Py_NewRef(Py_None);
    }
    return PostProcess(r, std::move(c), t0);
}

// Binds _AddLog's arguments; keyword names that are the interned ones (what
// the logging interface passes) are matched by identity, anything else by
// the general binding.
bool BindAddLog(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** a) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs >= 2 && nargs <= 8) {
        for (Py_ssize_t i = 0; i < 8; ++i) a[i] = i < nargs ? args[i] : nullptr;
        const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Py_ssize_t j = 0;
        for (; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            int k = 0;
            while (k < 6 && refs->kwAddLogNames[k] != key) ++k;
            if (k == 6 || a[k + 2]) break;
            a[k + 2] = args[nargs + j];
        }
        if (j == nk) return true;
    }
    return zeqkit::BindArgs("_AddLog", {kAddLogParams[0], kAddLogParams[1], kAddLogParams[2], kAddLogParams[3],
                                        kAddLogParams[4], kAddLogParams[5], kAddLogParams[6], kAddLogParams[7]},
                            2, args, nargsf, kwnames, a);
}

}  // namespace

// _AddLog(self, logType_, msg_=None, errCode_=None, sysOpXcp_=None,
// xcpTraceback_=None, unhZeqBaseXcp_=None, logportOpOption_=None)
PyObject* AddLogFn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[8];
    if (!BindAddLog(args, nargsf, kwnames, a)) return nullptr;
    PyObject* self = a[0];
    if (!PyObject_TypeCheck(self, refs->laType)) {
        PyErr_Format(PyExc_TypeError, "_AddLog() needs a _LogAdmin, not %T", self);
        return nullptr;
    }
    Ref d(refs->d.GetOrNone(self));
    if (!d) return nullptr;
    auto arg = [&a](int i) { return a[i] ? a[i] : Py_None; };
    Req r{self, d.get(), a[1], 0, 0, arg(2), arg(3), arg(4), arg(5), arg(6), Py_None, false};
    // 1: no state (the manager was cleaned up while the request was on its
    // way to it): no effect, but for an enabled fatal line, which the direct
    // path takes as it takes one the emptied slot sends it
    if (d.get() == Py_None) return Unmanaged(r);
    // 2: no option counts as eDontCare
    r.opt = a[7] && a[7] != Py_None ? a[7] : refs->optDontCare;
    return Pipeline(r);
}

PyMethodDef kAddLogDef = {
    "_AddLog", ZEQ_FASTCALL(AddLogFn), METH_FASTCALL | METH_KEYWORDS,
    "_AddLog(logType_, msg_=None, errCode_=None, sysOpXcp_=None, xcpTraceback_=None, unhZeqBaseXcp_=None, "
    "logportOpOption_=None): processes one log request; the entry of a create-log-only request, the report "
    "processor's answer for an error handed over, else None."};

}  // namespace logadmin
