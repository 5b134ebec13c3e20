// The dispatcher service: the dispatch of one message to its receivers
// (_DispatchMessage), the rebuild of a serialised message and the delivery
// cycle that retries the back log (see svcdisp.cpp for the whole service).
#include "svcdisp.hpp"

#include <zeqkit/capi/apigated.hpp>

namespace svcdisp {

// ------------------------------------------------------------ the dispatcher's own state

bool ExactDispatcher(PyObject* self) {
    return Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(refs->cls.get().ptr()) && refs->keptState.Hold();
}

// _isInvalid, _isInLcCeaseMode, isRunning of the dispatcher: through the
// runnable's table for the dispatcher class itself, through the members for
// a subclass.
template <class Query>
bool DispAsk(PyObject* self, Query query, py::handle member) {
    if (ExactDispatcher(self)) {
        const int r = query();
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(Borrowed(self).attr(member));
}
bool DispInvalid(PyObject* self) {
    return DispAsk(self, [self] { return refs->rbl->IsInvalid(self); }, ZEQ_NAME("_isInvalid"));
}
bool DispInCease(PyObject* self) {
    return DispAsk(self, [self] { return refs->rbl->InLcCeaseMode(self); }, ZEQ_NAME("_isInLcCeaseMode"));
}
bool DispRunning(PyObject* self) {
    return DispAsk(self, [self] { return refs->rbl->TaskQuery(self, zeqkit::capi::tpred::kRunning); },
                   ZEQ_NAME("isRunning"));
}

// The three together (not invalid, not in cease mode, running): one read of
// the runnable's table for the dispatcher class itself.
bool DispAdmits(PyObject* self) {
    if (ExactDispatcher(self)) {
        const int r = refs->rbl->Admits(self);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return !DispInvalid(self) && !DispInCease(self) && DispRunning(self);
}

// Whether the dispatcher is still whole: its API mutex is set. Asked again
// after each mutex is taken (the clean-up empties __ma first).
bool Whole(PyObject* self) { return !refs->d[dMA].IsNone(self); }

// ------------------------------------------------------------ agents and targets

py::object TargetAgent(py::handle dt) {
    if (Py_TYPE(dt.ptr()) == refs->targetType && refs->keptTarget.Hold()) return GetSlot(refs->tA, dt.ptr());
    return dt.attr(ZEQ_NAME("_dispatchAgent"));
}
py::object TargetCallback(py::handle dt) {
    if (Py_TYPE(dt.ptr()) == refs->targetType && refs->keptTarget.Hold()) return GetSlot(refs->tC, dt.ptr());
    return dt.attr(ZEQ_NAME("_dispatchCallback"));
}

bool AgentNative(py::handle agent, int member) {
    return zeqkit::capi::Inherits(refs->rbl, Py_TYPE(agent.ptr()), member);
}

bool AgentNativeDirect(py::handle agent) {
    namespace rm = zeqkit::capi::rblmember;
    constexpr unsigned long long kDirect = (1ull << rm::kIsOperating) | (1ull << rm::kAgentTaskID) | (1ull << rm::kPushMessage);
    return refs->rbl->kept->KeptEvery(Py_TYPE(agent.ptr()), kDirect);
}

py::object AgentTID(py::handle agent, bool native, zeqkit::capi::SendState* send) {
    if (agent.is_none()) return py::none();
    if (native || AgentNative(agent, zeqkit::capi::rblmember::kAgentTaskID))
        return Steal(refs->rbl->AgentTaskID(agent.ptr(), send));
    return agent.attr(ZEQ_NAME("_agentTaskID"));
}

bool AgentOperating(py::handle agent, bool native, zeqkit::capi::SendState* send) {
    if (native || AgentNative(agent, zeqkit::capi::rblmember::kIsOperating)) {
        const int r = refs->rbl->IsOperating(agent.ptr(), send);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(agent.attr(ZEQ_NAME("_isOperating")));
}

// agent._PushMessage(msg, dump, pld, bCustomPL_=flag, customDesCB_=cb, callback_=callback)
Pushed AgentPush(py::handle agent, PyObject* msg, PyObject* dump, PyObject* pld, PyObject* flag, PyObject* cb,
                 PyObject* callback, bool native, zeqkit::capi::SendState* send) {
    Pushed r;
    if (native || AgentNative(agent, zeqkit::capi::rblmember::kPushMessage)) {
        PyObject* args[] = {msg, dump, pld, flag, cb, callback};
        r.cmd = refs->rbl->PushMessage(agent.ptr(), args, send);
        if (!r.cmd) throw py::error_already_set();
        return r;
    }
    PyObject* argv[] = {agent.ptr(), msg, dump, pld, flag, cb, callback};
    r.hold = Steal(PyObject_VectorcallMethod(ZEQ_NAME("_PushMessage").ptr(), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             refs->kwPush));
    r.cmd = r.hold.ptr();
    return r;
}

Outcome Classify(const Pushed& p) {
    py::handle x = p.cmd;
    if (x.ptr() == refs->taken.load(std::memory_order_relaxed)) return Outcome::kTaken;
    const int abortHeld = refs->xAbort.Holds(x.ptr());
    const int a = abortHeld < 0 ? (Truth(x.attr(ZEQ_NAME("isAbort"))) ? 1 : 0) : abortHeld;
    if (a) return Outcome::kAbort;
    const int nokHeld = refs->xNOK.Holds(x.ptr());
    const int n = nokHeld < 0 ? (Truth(x.attr(ZEQ_NAME("isNOK"))) ? 1 : 0) : nokHeld;
    // A member of the commands' own class that is in neither set: taken.
    if (!n && abortHeld == 0 && nokHeld == 0 && !refs->taken.load(std::memory_order_relaxed)) {
        PyObject* none = nullptr;
        if (refs->taken.compare_exchange_strong(none, x.ptr(), std::memory_order_relaxed)) Py_INCREF(x.ptr());
    }
    return n ? Outcome::kNOK : Outcome::kTaken;
}

// Whether a target is valid and its agent operating, as a dispatch asks
// before a push (its isValid, then the agent's _isOperating): one question
// to the agent for a target of exactly the registry's class that keeps its
// members (its isValid asks the agent the same and the callback's isValid),
// both asked otherwise.
bool TargetLive(py::handle dt, py::handle agent, py::handle callback, bool native, zeqkit::capi::SendState* send) {
    if (Py_TYPE(dt.ptr()) == refs->targetType && refs->keptTarget.Hold()) {
        if (agent.is_none() || !AgentOperating(agent, native, send)) return false;
        return callback.is_none() || Truth(callback.attr(ZEQ_NAME("isValid")));
    }
    if (!Truth(dt.attr(ZEQ_NAME("isValid")))) return false;
    return AgentOperating(agent);
}

// ------------------------------------------------------------ the message

bool ExactMessage(PyObject* msg) { return Py_TYPE(msg) == CoreMsgApi()->messageType; }

py::object MsgPayload(PyObject* msg) {
    if (ExactMessage(msg)) return Steal(CoreMsgApi()->Payload(msg));
    return Steal(refs->readPayload.Get(msg));
}
py::object MsgHeader(PyObject* msg) {
    if (ExactMessage(msg)) return Steal(CoreMsgApi()->Header(msg));
    return Steal(refs->readHeader.Get(msg));
}
py::object MsgUID(PyObject* msg) {
    if (ExactMessage(msg)) return Steal(CoreMsgApi()->UniqueID(msg));
    return Borrowed(msg).attr(ZEQ_NAME("uniqueID"));
}
py::object Attach(PyObject* msg, PyObject* pld) {
    PyObject* argv[] = {msg, pld};
    return Steal(PyObject_VectorcallMethod(ZEQ_NAME("AttachPayload").ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// Takes the payload off a message: answers it (None when there was none).
// The message model's AttachPayload(None) answers the payload and leaves it
// attached, so a new empty payload takes its place; the message then neither
// carries the payload into its dump nor cleans it up with itself.
py::object Detach(PyObject* msg) {
    py::object cur = MsgPayload(msg);
    if (cur.is_none()) return cur;
    py::object empty = CorePayloadCls()();
    return Attach(msg, empty.ptr());
}

// Puts the payload taken off a message back on every way out (also when an
// error leaves), once armed.
class PayloadBack {
public:
    explicit PayloadBack(PyObject* msg) : m_msg(msg) {}
    ~PayloadBack() {
        if (!m_armed) return;
        zeqkit::PendingException pending;
        PyObject* argv[] = {m_msg, m_pld.ptr()};
        PyObject* r = PyObject_VectorcallMethod(ZEQ_NAME("AttachPayload").ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(m_msg);
    }
    void Arm(py::object pld) {
        m_pld = std::move(pld);
        m_armed = true;
    }
    PayloadBack(const PayloadBack&) = delete;
    PayloadBack& operator=(const PayloadBack&) = delete;

private:
    PyObject* m_msg;  // borrowed: the caller holds the message
    py::object m_pld;
    bool m_armed = false;
};

// ------------------------------------------------------------ the internal queue

// The queue natively while it is exactly the framework queue.
py::object QueueSize(py::handle iq) {
    if (Py_TYPE(iq.ptr()) == refs->queue->queueType) return py::int_(refs->queue->Size(iq.ptr()));
    return iq.attr(ZEQ_NAME("qsize"));
}
py::object QueuePop(py::handle iq) {
    if (Py_TYPE(iq.ptr()) == refs->queue->queueType) {
        PyObject* r = refs->queue->PopNowait(iq.ptr());
        if (!r) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return Steal(r);
    }
    return iq.attr(ZEQ_NAME("PopNowait"))();
}
bool QueuePush(py::handle iq, py::handle x) {
    if (Py_TYPE(iq.ptr()) == refs->queue->queueType) {
        const int r = refs->queue->PushNowait(iq.ptr(), x.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(iq.attr(ZEQ_NAME("PushNowait"))(x));
}

// ------------------------------------------------------------ dispatch

py::object OwnedOrNone(PyObject* p) { return p ? Steal(p) : py::none(); }

// Whether a message may go to its one receiver (task id atid) directly: the
// receiver has nothing waiting in the back log (its id is not pending) and
// is not counted irresponsive (not in the map), read without the data
// mutex. A sender whose own earlier message was filed in the back log finds
// its receiver's id pending (the dispatch filed it before it returned; the
// cycle replaces the pending ids in one step), so its messages keep their
// order; a sender that races another one's filing is ordered before it. Any
// other pending list or map than the dispatcher's own kinds takes the mutex.
// A comparison with the ids (whose equality may run application code) ends
// the send scope first.
bool DeliveryQuiet(py::handle p, py::handle iam, const py::object& atid, zeqkit::capi::SendScope* scope) {
    if (!p.is_none()) {
        if (!PyList_CheckExact(p.ptr())) return false;
        if (PyList_GET_SIZE(p.ptr()) != 0) {
            scope->Close();
            const int in = PySequence_Contains(p.ptr(), atid.ptr());
            if (in != 0) {
                if (in < 0) throw py::error_already_set();
                return false;
            }
        }
    }
    if (iam.is_none()) return true;
    if (Py_TYPE(iam.ptr()) != reinterpret_cast<PyTypeObject*>(refs->mapCls.get().ptr())) return false;
    // A map that has counted no failure holds no dictionary: seen without
    // its lock (the slot compared only, the caller holds the map).
    PyObject* const held = refs->m[mMap].Borrow(iam.ptr());
    if (!held || held == Py_None) return true;
    Ref d(refs->m[mMap].GetOrNone(iam.ptr()));
    if (!d) throw py::error_already_set();
    if (d.get() == Py_None) return true;
    if (!PyDict_CheckExact(d.get())) return false;
    if (PyDict_GET_SIZE(d.get()) == 0) return true;
    scope->Close();
    const int counted = PyDict_Contains(d.get(), atid.ptr());
    if (counted < 0) throw py::error_already_set();
    return counted == 0;
}

// A kind of the message (isInternalMsg, isFwMsg): through the API message's
// table for that message, else its property by name.
bool MsgKind(PyObject* msg, int (*const zeqkit::capi::XMsgObjImplApi::*kind)(PyObject*), py::handle name) {
    if (const auto* xa = XMsgApiOf(msg)) {
        const int v = (xa->*kind)(msg);
        if (v < 0) throw py::error_already_set();
        return v == 1;
    }
    return Truth(py::handle(msg).attr(name));
}

// The dispatcher's members that every dispatch reads first (__ma, __tr, __p,
// __iam, None for an empty one), as a tuple: each sending thread keeps its
// own copy, used while the dispatcher still holds every one of them (a
// comparison of pointers), else read again in one critical section. So
// senders take no lock of the dispatcher and no reference of its members
// per message. The release of the members drops the copies (ReleaseMembers).
constexpr int kFirstCount = 4;
FirstCopies::Lease FirstMembers(PyObject* self) {
    static const zeqkit::Slot* const kFirst[] = {&refs->d[dMA], &refs->d[dTR], &refs->d[dP], &refs->d[dIAM]};
    auto holds = [self](PyObject* t) {
        for (int i = 0; i < kFirstCount; ++i) {
            PyObject* cur = kFirst[i]->Borrow(self);  // compared only
            if ((cur ? cur : Py_None) != PyTuple_GET_ITEM(t, i)) return false;
        }
        return true;
    };
    return FirstCopies::Get(self, holds, [self]() -> PyObject* {
        PyObject* got[kFirstCount];
        zeqkit::Slot::GetMany(self, kFirst, got, kFirstCount);
        PyObject* t = PyTuple_New(kFirstCount);
        for (int i = 0; i < kFirstCount; ++i) {
            PyObject* v = got[i] ? got[i] : Py_NewRef(Py_None);
            if (t) PyTuple_SET_ITEM(t, i, v);
            else Py_DECREF(v);
        }
        return t;
    });
}

// One message to every matching receiver (see the file comment). Answers
// True or False; an error of a called operation passes through.
bool Dispatch(PyObject* self, PyObject* msg) {
    zeqkit::AssertNoLockHeldFrom(zeqkit::LockRank::kObject, "_SvcDispatcher._DispatchMessage");
    // Admission: the cheap switch first.
    if (refs->share->IsSubsysMsgDisabled()) {
        const int w = refs->share->WarnOnDisabledSubsysMsg(0, nullptr);
        if (w < 0) throw py::error_already_set();
        if (w) return false;
    }
    if (!DispAdmits(self)) {
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    const py::handle m(msg);
    bool admitted = false;
    // The API message's kind, read with its validity in one read of its
    // header (-1: not read so). Its isFwMsg is used for the dump below while
    // nothing in between ran code of others.
    int fwRead = -1;
    // (the API's message first: the messages the API sends)
    const auto* xa = XMsgApiOf(msg);
    const bool exact = !xa && ExactMessage(msg);
    int kinds = 2;
    // The payload and its two flags, read with the kinds (null: read below).
    py::object early, earlyHdr;  // and the header the kinds were read of
    int pflags = zeqkit::capi::kPayloadByName;
    if (exact) {
        admitted = CoreMsgApi()->IsValid(msg) == 1;
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (xa) {
        int internal = 0, fw = 0;
        PyObject *pld = nullptr, *hdr = nullptr;
        kinds = xa->KindsPayload(msg, &internal, &fw, &pld, &pflags, &hdr);
        if (kinds < 0) throw py::error_already_set();
        if (pld) early = Steal(pld);
        if (hdr) earlyHdr = Steal(hdr);
        if (kinds == 2) {
            const int valid = xa->IsValid(msg);
            if (valid < 0) throw py::error_already_set();
            admitted = valid == 1;
        } else {
            admitted = kinds == 1 && !internal;
            fwRead = fw;
        }
    } else {
        const int inst = PyObject_IsInstance(msg, refs->iCoreMessage.ptr());
        if (inst < 0) throw py::error_already_set();
        admitted = inst == 1 && Truth(m.attr(ZEQ_NAME("isValid")));
    }
    if (admitted && kinds == 2)
        admitted = !MsgKind(msg, &zeqkit::capi::XMsgObjImplApi::IsInternalMsg, ZEQ_NAME("isInternalMsg"));
    if (!admitted) {
        ReportNow({Report::kCodeOnly, kVFE64, 0, {}});
        return false;
    }

    // The payload.
    PayloadBack back(msg);
    // A read by name, or the truth of anything but a bool, may run code of
    // others: it ends the kind read with the admission.
    const auto forgetKind = [&fwRead] { fwRead = -1; };
    const auto pldFlag = [&fwRead](PyObject* v) {
        py::object o = Steal(v);
        if (!PyBool_Check(o.ptr())) fwRead = -1;
        return Truth(o);
    };
    const bool byName = !early || pflags == zeqkit::capi::kPayloadByName;
    py::object pldOrig = early ? std::move(early) : xa ? Steal(refs->readPayload.Get(msg, forgetKind)) : MsgPayload(msg);
    py::object pldDump, plainPld, desCB;  // set for a payload its class serialises
    enum { kNone, kObject, kCustom, kInline } mode = kNone;
    if (!pldOrig.is_none()) {
        if (!(byName ? pldFlag(refs->readMarshaling.Get(pldOrig.ptr(), forgetKind))
                     : (pflags & zeqkit::capi::kPayloadMarshal) != 0)) {
            mode = kObject;
            pldOrig = Detach(msg);
            back.Arm(pldOrig);
        } else if (byName ? pldFlag(refs->readCustomMarshaling.Get(pldOrig.ptr(), forgetKind))
                          : (pflags & zeqkit::capi::kPayloadCustom) != 0) {
            // The feature switch by its name: the share's function may be
            // replaced on purpose (this is no per-message case).
            if (!Truth(refs->ssshare.attr(ZEQ_NAME("_IsCustomPayloadSerDesEnabled"))())) return false;
            py::object res;
            try {
                py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(pldOrig.ptr())));
                py::object ser = type.attr(ZEQ_NAME("SerializePayload"));
                desCB = type.attr(ZEQ_NAME("DeserializePayload"));
                res = ser(pldOrig);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                ReportNow({Report::kError, kUE59, kT007, {MsgHeader(msg), e.value()}});
                return false;
            }
            if (!PyBytes_Check(res.ptr())) {
                ReportNow({Report::kError, kUE60, kT008, {MsgHeader(msg)}});
                return false;
            }
            mode = kCustom;
            pldDump = res;
            pldOrig = Detach(msg);
            back.Arm(pldOrig);
        } else {
            mode = kInline;
        }
    }

    // The message dump, once. A payload taken off (or serialised by its own
    // class) may have run code of others: the kind is then read again.
    py::object dump;
    const bool fwMsg = fwRead >= 0 && (mode == kNone || mode == kInline)
                           ? fwRead == 1
                           : MsgKind(msg, &zeqkit::capi::XMsgObjImplApi::IsFwMsg, ZEQ_NAME("isFwMsg"));
    if (fwMsg) {
        dump = Steal(PyObject_Vectorcall(SerializeFwMsg(), &msg, 1, nullptr));
    } else {
        // The API's own message in its compact form; anything that form
        // leaves (also a payload that does not pickle) is pickled, which
        // reports its failures.
        if (xa) dump = QuickOrEmpty(xa->Encode(msg));  // the API's own message (XMsgApiOf above)
        if (!dump || dump.is_none()) {
            PyObject* argv[] = {msg, Py_True};
            dump = Steal(PyObject_Vectorcall(refs->serializeObject, argv, 1, refs->kwTreatUser));
        }
    }
    if (dump.is_none()) return false;

    // The members a dispatch reads first: the API mutex (set while the
    // dispatcher is whole), the registry, the pending ids and the
    // irresponsiveness map, from the sending thread's copy while the
    // dispatcher still holds each of them (FirstMembers).
    // (the one the kinds were read of while the message still holds it)
    py::object header = earlyHdr && xa->HoldsHeader(msg, earlyHdr.ptr()) ? std::move(earlyHdr)
                        : exact ? MsgHeader(msg)
                                : Steal(refs->readHeader.Get(msg));
    const FirstCopies::Lease first = FirstMembers(self);
    if (!first) throw py::error_already_set();
    const py::handle ma(PyTuple_GET_ITEM(first.get(), 0)), tr(PyTuple_GET_ITEM(first.get(), 1)),
        p0(PyTuple_GET_ITEM(first.get(), 2)), iam0(PyTuple_GET_ITEM(first.get(), 3));
    if (ma.is_none()) {
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    // The targets. The registry publishes its map whole (a change builds a
    // new one), so the look-up needs no lock; a dispatcher cleaned up
    // meanwhile answers as for one that is no longer whole.
    // The registry asks each receiver whether it operates; the direct
    // delivery's check of its one target asks it again, with nothing in
    // between that runs application code while the dispatcher, the registry
    // and the target are exactly the framework's own (the runnables' send
    // scope answers it once; the registry ends it before any code of
    // others). Any other case ends it before it is read.
    const unsigned int regStamp = refs->keptRegistry.Stamp();
    const bool ownClasses = ExactDispatcher(self) && Py_TYPE(tr.ptr()) == refs->registryType &&
                            refs->keptRegistry.Hold();
    zeqkit::capi::SendScope askOnce(ownClasses ? refs->rbl : nullptr);
    // The registry's own look-up through its table answers one target as a
    // pick, borrowed from the registry's map, which this thread keeps until
    // the dispatch ends (pinned); any other answer is the list. Any other
    // registry is asked by its member.
    zeqkit::capi::DispTargetPick one{};
    // A pick whose agent the look-up found operating, with nothing since that
    // ran code of others (TargetsSent): the direct delivery's check of it
    // stands answered.
    int checked = 0;
    struct Pinned {
        const zeqkit::capi::DispDirectoryApi* dir = nullptr;
        zeqkit::capi::DispTargetsPin pin{};
        void End() {
            if (const zeqkit::capi::DispDirectoryApi* d = std::exchange(dir, nullptr)) d->Unpin(&pin);
        }
        ~Pinned() { End(); }
    } pinned;
    const zeqkit::capi::DispTargetPick* pick = nullptr;
    py::object targets;
    if (ownClasses && refs->dir) {
        PyObject* list = nullptr;
        const int r = refs->dir->TargetsSent(tr.ptr(), header.ptr(), &one, &list, &pinned.pin, askOnce.State(),
                                             &checked);
        if (r < 0) throw py::error_already_set();
        if (r == 1) {
            pinned.dir = refs->dir;
            pick = &one;
        } else {
            targets = Steal(list);
        }
    } else {
        targets = Steal(refs->regTargets.Call(tr.ptr(), header.ptr()));
    }
    // a look-up replaced meanwhile by another thread ran as application code
    // (also one put back before the call ended: the class changed meanwhile)
    if ((!pick && (!PyList_CheckExact(targets.ptr()) || PyList_GET_SIZE(targets.ptr()) != 1)) ||
        !refs->keptRegistry.Unchanged(regStamp)) {
        askOnce.Close();
        checked = 0;
    }
    if (!Whole(self)) {
        askOnce.Close();
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    if (!pick && targets.is_none()) {
        ReportNow({Report::kError, kUE61, kT001, {header}});
        return false;
    }

    // What is pushed, the same for every receiver.
    const bool multi = !pick && py::len(targets) > 1;
    // Conflict-free sharing: an exact byte string is its own copy (the dump
    // itself, with no count of this thread's written on the bytes the
    // receiver reads meanwhile).
    const py::object plainDump = multi && !PyBytes_CheckExact(dump.ptr()) ? PlainBytes(dump) : py::object();
    const py::handle pushDump = plainDump ? plainDump : dump;
    // (held above for the whole dispatch)
    py::handle pushPld = Py_None, flag = Py_None;
    if (mode == kObject) {
        pushPld = pldOrig;
        flag = Py_False;
    } else if (mode == kCustom) {
        if (multi) plainPld = PlainBytes(pldDump);
        pushPld = multi ? plainPld : pldDump;
        flag = Py_True;
    }
    const py::handle desCBArg = desCB ? desCB : py::handle(Py_None);

    // The direct delivery: one receiver that has nothing waiting in the back
    // log and is not counted irresponsive. Its push needs none of the
    // dispatcher's state, so it runs without the data mutex, and senders to
    // different receivers share no lock. Anything but a taken message (a
    // receiver that cannot take it now, refuses it or ended) goes on below,
    // under the data mutex, with the push's answer.
    // The direct push's receiver (agent, task id) and answer, when one was made.
    py::object firstAgent, firstAtid;
    Pushed firstRes;
    // A pick whose target no longer holds its agent (cleaned up meanwhile),
    // or whose class reads its members otherwise, goes on as a list of one;
    // nothing borrowed from the map is used after that.
    const auto listOfPick = [&] {
        targets = Steal(PyList_New(1));
        if (!targets) throw py::error_already_set();
        PyList_SET_ITEM(targets.ptr(), 0, Py_NewRef(pick->target));
        pick = nullptr;
        pinned.End();
    };
    if (pick && !(Py_TYPE(pick->target) == refs->targetType && refs->keptTarget.Hold() &&
                  refs->tA.Borrow(pick->target) == pick->agent))
        listOfPick();
    if (pick || (!multi && PyList_CheckExact(targets.ptr()) && PyList_GET_SIZE(targets.ptr()) == 1)) {
        // The list is this dispatch's own: its item stays while it does (a
        // pick's, while the registry's map is pinned).
        py::handle dt(pick ? pick->target : PyList_GET_ITEM(targets.ptr(), 0));
        // The dispatcher class itself answers its running state for the
        // whole direct delivery from the admission's read (a stop that comes
        // after it is one that came after the dispatch); a subclass is asked
        // before and after the push, as in the delivery below.
        const bool answered = ExactDispatcher(self);
        if (!answered && !DispRunning(self)) return false;
        if (!pick && (Py_TYPE(dt.ptr()) != refs->targetType || !refs->keptTarget.Hold())) askOnce.Close();
        // A pick's agent and callback are borrowed from the map as well.
        py::object heldAgent, heldCallback;
        if (!pick) {
            heldAgent = TargetAgent(dt);
            heldCallback = TargetCallback(dt);
        }
        const py::handle agent = pick ? pick->agent : heldAgent.ptr(),
                         callback = pick ? pick->callback : heldCallback.ptr();
        // The three calls to the agent below: its class asked once.
        const bool native = !agent.is_none() && AgentNativeDirect(agent);
        zeqkit::capi::SendState* const send = askOnce.State();
        const bool live = (pick && checked) || TargetLive(dt, agent, callback, native, send);
        // The push answers the receiver's state from the check just made
        // while nothing between the two runs application code: no callback
        // was asked, and the task id and the push are the runnables' own
        // (their table ends the answer before a replaced member it calls).
        if (!live || !callback.is_none() || !native) askOnce.Close();
        // (a live target's agent is not None)
        // (a pick checked by the look-up for the dispatcher class itself:
        // nothing of this thread ran since the dispatcher was found whole
        // just after it; a clean-up on another thread since then is one
        // after this dispatch, as one after a second look was before)
        py::object atid = !(live && ((pick && checked && answered) || Whole(self))) ? py::none()
                          : native               ? Steal(refs->rbl->AgentTaskID(agent.ptr(), send))
                                                 : AgentTID(agent, native, send);
        if (!atid.is_none() && DeliveryQuiet(p0, iam0, atid, &askOnce)) {
            Pushed res = AgentPush(agent, msg, pushDump.ptr(), pushPld.ptr(), flag.ptr(), desCBArg.ptr(),
                                   callback.ptr(), native, send);
            askOnce.Close();
            if (!answered && !DispRunning(self)) return false;
            if (Classify(res) == Outcome::kTaken) return true;
            firstAgent = py::reinterpret_borrow<py::object>(agent);
            firstAtid = std::move(atid);
            firstRes = std::move(res);
        }
    }

    askOnce.Close();
    if (pick) listOfPick();

    // The delivery, under the data mutex.
    py::object md = D(self, dMD);
    if (md.is_none()) {
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    Reports later;
    bool result = false;
    {
        zeqkit::MutexHold hold;
        const zeqkit::Under u = hold.Take(refs->lockApi, md.ptr());
        if (u == zeqkit::Under::kError) throw py::error_already_set();
        if (u != zeqkit::Under::kRan || !Whole(self)) {
            later.CodeOnly(kVFE63);
        } else {
            py::object p = D(self, dP), iam = D(self, dIAM), iq = D(self, dIQ);
            py::list lstP;
            py::dict retryMap;
            std::vector<py::object> pendingIDs;
            long pushed = 0;
            bool stopped = false;
            for (py::handle dt : py::reinterpret_borrow<py::object>(targets)) {
                if (!DispRunning(self)) {
                    stopped = true;
                    break;
                }
                // The direct push answered already: its answer is handled
                // here as a push of this pass, for the receiver it was made
                // to (which is not asked twice). Otherwise: the look-up gives
                // operating receivers only, so one that is no longer valid or
                // operating here ended meanwhile. What is dropped for it is
                // reported, as in the back-log pass, and is no error of the
                // sender.
                Pushed res = std::move(firstRes);
                py::object agent, atid;
                firstRes = Pushed();
                if (res) {
                    agent = std::move(firstAgent);
                    atid = std::move(firstAtid);
                } else {
                    agent = TargetAgent(dt);
                    atid = Truth(dt.attr(ZEQ_NAME("isValid"))) ? AgentTID(agent) : py::none();
                    if (atid.is_none()) {
                        later.Warning(kT005, {header});
                        continue;
                    }
                    if (!AgentOperating(agent)) {
                        later.Warning(kT002, {atid, header});
                        later.Drop(MsgUID(msg), agent, atid, kT017, {});
                        if (!iam.is_none()) MapRemove(iam.ptr(), atid.ptr());
                        continue;
                    }
                    const int inP = p.is_none() ? 0 : PySequence_Contains(p.ptr(), atid.ptr());
                    if (inP < 0) throw py::error_already_set();
                    if (inP) {
                        lstP.append(dt);
                        const bool reached = !iam.is_none() && MapIsThresholdReached(iam.ptr(), atid.ptr());
                        retryMap[atid] = py::int_(reached ? 2 : 0);
                        pendingIDs.push_back(atid);
                        continue;
                    }
                    py::object callback = TargetCallback(dt);
                    res = AgentPush(agent, msg, pushDump.ptr(), pushPld.ptr(), flag.ptr(), desCBArg.ptr(),
                                    callback.ptr());
                    if (!DispRunning(self)) {
                        stopped = true;
                        break;
                    }
                }
                const Outcome o = Classify(res);
                if (o == Outcome::kAbort || (o == Outcome::kNOK && !AgentOperating(agent))) {
                    if (!iam.is_none()) MapUpdate(iam.ptr(), atid.ptr(), true, &later);
                    // A receiver that refused while it operates is the
                    // sender's error; one that ended meanwhile is not.
                    const bool senders = AgentOperating(agent);
                    if (senders) later.Error(kUE152, kT013, {atid, header});
                    else later.Warning(kT013, {atid, header});
                    later.Drop(MsgUID(msg), agent, atid, o == Outcome::kAbort ? kT018 : kT017, {}, senders);
                } else if (o == Outcome::kNOK) {
                    if (iam.is_none() || !MapUpdate(iam.ptr(), atid.ptr(), true, &later)) {
                        lstP.append(dt);
                        retryMap[atid] = py::int_(1);
                        pendingIDs.push_back(atid);
                    } else {
                        later.Drop(MsgUID(msg), agent, atid, kT016, {py::int_(kIrrespThreshold)});
                    }
                } else {
                    ++pushed;
                    if (!iam.is_none()) MapRemove(iam.ptr(), atid.ptr());
                }
            }
            if (!stopped) {
                bool backLogged = false;
                if (py::len(lstP) > 0) {
                    py::object isZeq = m.attr(ZEQ_NAME("isZeqMsg"));
                    py::object linePld = mode == kObject ? pldOrig : (mode == kCustom ? pldDump : py::none());
                    py::object uid = MsgUID(msg);
                    PyObject* argv[] = {isZeq.ptr(), uid.ptr(),     dump.ptr(), lstP.ptr(),
                                        retryMap.ptr(), linePld.ptr(), flag.ptr(), desCBArg.ptr()};
                    py::object line = Steal(PyObject_Vectorcall(refs->lineCls.get().ptr(), argv, 5, refs->kwDes));
                    const bool queued = !iq.is_none() && QueuePush(iq, line);
                    if (queued) {
                        backLogged = true;
                        for (const py::object& id : pendingIDs) {
                            const int in = PySequence_Contains(p.ptr(), id.ptr());
                            if (in < 0) throw py::error_already_set();
                            if (!in && PyList_Append(p.ptr(), id.ptr()) < 0) throw py::error_already_set();
                        }
                    } else {
                        // The agents first: the line owns lstP and empties it.
                        std::vector<py::object> agents;
                        for (py::handle t : lstP) agents.push_back(TargetAgent(t));
                        CleanUpLine(line);
                        py::object size = iq.is_none() ? py::object(py::int_(0)) : QueueSize(iq);
                        later.Warning(kT003, {size, JoinIDs(pendingIDs), header});
                        for (std::size_t k = 0; k < pendingIDs.size() && k < agents.size(); ++k)
                            later.Drop(uid, agents[k], pendingIDs[k], kT019, {size});
                    }
                }
                result = pushed > 0 || backLogged;
            }
        }
        if (hold.Give() < 0) {
            later.Flush();
            throw py::error_already_set();
        }
    }
    later.Flush();
    return result;
}

// The table's entry: what disp._DispatchMessage(msg) answers; a replaced
// member of the class is called instead.
int DispatchEntry(PyObject* disp, PyObject* msg) {
    if (!refs->keptDispatch.Hold()) {
        PyObject* argv[] = {disp, msg};
        Ref r(PyObject_VectorcallMethod(ZEQ_NAME("_DispatchMessage").ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        nullptr));
        return zeqkit::TruthOf(r.get());
    }
    return zeqkit::GuardStatus([&] { return Dispatch(disp, msg) ? 1 : 0; });
}

// The table's rebuild: what disp._DeserializeMsg(...) answers, natively
// while the class holds the static method it was built with.
PyObject* DeserializeEntry(PyObject* disp, PyObject* bX, PyObject* uid, PyObject* dump, PyObject* pld, PyObject* bC,
                           PyObject* cb) {
    if (!refs->keptDeserialize.Hold()) {
        PyObject* argv[] = {disp, bX, uid, dump, pld, bC, cb};
        return PyObject_VectorcallMethod(ZEQ_NAME("_DeserializeMsg").ptr(), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         refs->kwDes);
    }
    return zeqkit::Guard([&] { return DeserializeMsg(bX, uid, dump, pld, bC, cb); });
}

zeqkit::capi::SvcDispApi dispApi = {zeqkit::capi::kSvcDispApiVersion, nullptr, DispatchEntry, DeserializeEntry};

// _DispatchMessage(self, msg_)
PyObject* DispatchFast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_DispatchMessage", {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return zeqkit::Guard([&] { return py::bool_(Dispatch(self, a[0])); });
}
PyMethodDef dispatchDef = {"_DispatchMessage", ZEQ_FASTCALL(DispatchFast), METH_FASTCALL | METH_KEYWORDS,
                           "_DispatchMessage(msg_): hands the message to every matching receiver."};

// ------------------------------------------------------------ deserialisation

py::object DeserializeMsg(PyObject* bX, PyObject* uid, PyObject* dump, PyObject* pld, PyObject* bC, PyObject* cb) {
    py::object payload;
    if (pld != Py_None) {
        const int custom = zeqkit::TruthOf(bC);
        if (custom < 0) throw py::error_already_set();
        if (custom) {
            PyObject* r = PyObject_CallOneArg(cb, pld);
            if (!r) {
                // Every exception of the callback ends here, interruptions too.
                py::object exc = Steal(PyErr_GetRaisedException());
                ReportNow({Report::kError, kUE56, kT010, {Borrowed(uid), exc}});
                return py::none();
            }
            payload = Steal(r);
            const int isPl = PyObject_IsInstance(payload.ptr(), refs->ipayload.ptr());
            if (isPl < 0) throw py::error_already_set();
            if (!isPl || !Truth(payload.attr(ZEQ_NAME("isValidPayload")))) {
                ReportNow({Report::kError, kUE57, kT011, {Borrowed(uid)}});
                return py::none();
            }
        } else {
            payload = Borrowed(pld);
        }
    }
    const int bx = zeqkit::TruthOf(bX);
    if (bx < 0) throw py::error_already_set();
    py::object msg;
    if (bx) {
        // The compact form natively once the API's table is known (the
        // sender's dispatch loaded it); other bytes, and compact bytes whose
        // restore fails, go to the unpickler, which reports its failures.
        if (const auto* xa = g_xmsgApi.IfBound()) msg = QuickOrEmpty(xa->Decode(dump));
        if (!msg || msg.is_none()) {
            PyObject* argv[] = {dump, Py_True};
            msg = Steal(PyObject_Vectorcall(refs->deserializeData, argv, 1, refs->kwTreatUser));
        }
    } else {
        msg = Steal(PyObject_Vectorcall(DeserializeFwMsg(), &dump, 1, nullptr));
    }
    if (msg.is_none()) {
        ReportNow({Report::kError, kUE58, kT009, {Borrowed(uid)}});
        return py::none();
    }
    if (payload) Attach(msg.ptr(), payload.ptr());
    return msg;
}

// _DeserializeMsg(bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None)
PyObject* DeserializeFast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[6];
    if (!zeqkit::BindArgs("_DeserializeMsg", {"bXMsg_", "msgUID_", "msgDump_", "pldDump_", "bCustomPL_", "customDesCB_"},
                          3, args, nargsf, kwnames, a))
        return nullptr;
    for (PyObject*& x : a)
        if (!x) x = Py_None;
    return zeqkit::Guard([&] { return DeserializeMsg(a[0], a[1], a[2], a[3], a[4], a[5]); });
}
PyMethodDef deserializeDef = {"_DeserializeMsg", ZEQ_FASTCALL(DeserializeFast), METH_FASTCALL | METH_KEYWORDS,
                              "_DeserializeMsg(bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, "
                              "customDesCB_=None): the message rebuilt from its serialised form, or None."};

// ------------------------------------------------------------ the delivery cycle

// A line's fields and its message, natively for this module's lines.
py::object LineField(py::handle line, int slot, const char* prop) {
    if (IsLine(line.ptr())) return L(line.ptr(), slot);
    return line.attr(prop);
}
py::object LineMsg(py::handle line) {
    if (IsLine(line.ptr())) return LineMessage(line.ptr());
    return line.attr(ZEQ_NAME("_message"));
}

// Every receiver still waiting in line loses its message (why: a reason's
// text without values); reported unless an error report was made already.
void DropLine(py::handle line, Reports& later, std::size_t why, bool reported) {
    // Anything else in the back log that has no targets is no message line.
    const bool native = IsLine(line.ptr());
    py::object tgts = native ? L(line.ptr(), lAT) : py::getattr(line, ZEQ_NAME("_dispatchTargets"), py::none());
    if (tgts.is_none()) return;
    py::object uid = native ? L(line.ptr(), lUID) : py::getattr(line, ZEQ_NAME("_msgUID"), py::none());
    for (py::handle dt : py::list(tgts)) {
        py::object agent = TargetAgent(dt);
        later.Drop(uid, agent, AgentTID(agent), why, {}, reported);
    }
}

// One call of the run-phase hook. Lines dropped (the dispatcher stopped, or
// a message that cannot be rebuilt) are cleaned up before it returns.
bool RunCycle(PyObject* self) {
    if (!DispRunning(self)) return false;
    py::object tr = D(self, dTR);
    if (!tr.is_none()) tr.attr(ZEQ_NAME("_DropInvalidTargets"))();
    py::object alert = D(self, dA);
    if (!alert.is_none()) alert.attr(ZEQ_NAME("_CheckAlert"))();
    py::object md = D(self, dMD);
    if (md.is_none()) return false;
    // Lines done with (delivered, given up, refused or dropped) are cleaned
    // up once __md is given back and the reports are out (a report may show
    // a line's message).
    std::vector<py::object> toClean;
    struct CleanAfter {
        std::vector<py::object>& lines;
        ~CleanAfter() {
            zeqkit::PendingException pending;
            for (py::object& l : lines)
                if (zeqkit::GuardStatus([&] { CleanUpLine(l); }) < 0) PyErr_WriteUnraisable(l.ptr());
        }
    } cleanAfter{toClean};
    Reports later;  // made before the lines are cleaned up
    bool result = false;
    {
        zeqkit::MutexHold hold;
        const zeqkit::Under u = hold.Take(refs->lockApi, md.ptr());
        if (u == zeqkit::Under::kError) throw py::error_already_set();
        if (u != zeqkit::Under::kRan || !Whole(self)) {
            if (hold.Give() < 0) throw py::error_already_set();
            return false;
        }
        py::object iq = D(self, dIQ), p = D(self, dP), iam = D(self, dIAM);
        auto body = [&]() -> bool {
            bool ok = false;
            const long long count = AsLong(QueueSize(iq).ptr(), &ok);
            if (count < 1) {
                if (PyList_SetSlice(p.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
                return DispRunning(self);
            }
            std::vector<std::pair<long long, py::object>> lines;
            for (long long k = 0; k < count; ++k) {
                py::object x = QueuePop(iq);
                if (x.is_none()) break;
                bool okUid = false;
                const long long uid = AsLong(LineField(x, lUID, "_msgUID").ptr(), &okUid);
                lines.emplace_back(uid, std::move(x));
            }
            if (lines.empty()) return DispRunning(self);
            std::stable_sort(lines.begin(), lines.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<py::object> pending;
            auto addPending = [&](const py::object& id) {
                for (const py::object& x : pending)
                    if (x.equal(id)) return;
                pending.push_back(id);
            };
            // Cleans up the lines from index i on (a stop of the dispatcher);
            // their receivers lose the message.
            auto dropFrom = [&](std::size_t i) {
                for (; i < lines.size(); ++i) {
                    DropLine(lines[i].second, later, kT020, false);
                    toClean.push_back(lines[i].second);
                }
            };
            for (std::size_t i = 0; i < lines.size(); ++i) {
                py::handle line = lines[i].second;
                if (!DispRunning(self)) {
                    dropFrom(i);
                    break;
                }
                py::object msg = LineMsg(line);
                if (msg.is_none()) {
                    DropLine(line, later, kT020, true);  // the failed rebuild reported itself
                    toClean.push_back(py::reinterpret_borrow<py::object>(line));
                    continue;
                }
                py::object uid = MsgUID(msg.ptr());
                py::object header = MsgHeader(msg.ptr());
                py::object tgts = LineField(line, lAT, "_dispatchTargets");
                py::object dump = LineField(line, lDM, "_msgDump");
                py::object pld = LineField(line, lDP, "_pldDump");
                py::object bC = LineField(line, lBC, "_bCustomPayload");
                py::object cb = LineField(line, lCB, "_customDesCallback");
                const bool any = !tgts.is_none() && py::len(tgts) > 0;
                if (any) {
                    dump = PlainBytes(dump);
                    if (!pld.is_none() && Truth(bC)) pld = PlainBytes(pld);
                }
                py::list lstP;
                py::list snapshot = tgts.is_none() ? py::list() : py::list(tgts);
                const py::object irresp = py::int_(kIrrespThreshold);
                for (std::size_t j = 0; j < snapshot.size(); ++j) {
                    py::handle dt = snapshot[j];
                    py::object agent = TargetAgent(dt);
                    py::object atid = Truth(dt.attr(ZEQ_NAME("isValid"))) ? AgentTID(agent) : py::none();
                    if (atid.is_none()) {
                        later.Warning(kT005, {header});
                        continue;
                    }
                    if (!AgentOperating(agent)) {
                        later.Warning(kT002, {atid, header});
                        later.Drop(uid, agent, atid, kT017, {});
                        if (!iam.is_none()) MapRemove(iam.ptr(), atid.ptr());
                        continue;
                    }
                    if (!iam.is_none() && MapIsThresholdReached(iam.ptr(), atid.ptr())) {
                        later.Drop(uid, agent, atid, kT016, {irresp});
                        continue;
                    }
                    py::object callback = TargetCallback(dt);
                    Pushed res = AgentPush(agent, msg.ptr(), dump.ptr(), pld.ptr(), bC.ptr(), cb.ptr(),
                                           callback.ptr());
                    if (!DispRunning(self)) {
                        // This line's receivers still waiting, then the later lines.
                        for (py::handle t : lstP) later.Drop(uid, TargetAgent(t), AgentTID(TargetAgent(t)), kT020, {});
                        if (Classify(res) != Outcome::kTaken) later.Drop(uid, agent, atid, kT020, {});
                        for (std::size_t k = j + 1; k < snapshot.size(); ++k) {
                            py::object a = TargetAgent(snapshot[k]);
                            later.Drop(uid, a, AgentTID(a), kT020, {});
                        }
                        toClean.push_back(py::reinterpret_borrow<py::object>(line));
                        dropFrom(i + 1);
                        return false;  // __p keeps its content
                    }
                    const Outcome o = Classify(res);
                    if (o == Outcome::kAbort) {
                        if (!iam.is_none()) MapUpdate(iam.ptr(), atid.ptr(), true, &later);
                        later.Warning(kT013, {atid, header});
                        later.Drop(uid, agent, atid, kT018, {});
                    } else if (o == Outcome::kNOK) {
                        if (!AgentOperating(agent)) {
                            if (!iam.is_none()) MapUpdate(iam.ptr(), atid.ptr(), true, &later);
                            later.Drop(uid, agent, atid, kT017, {});
                        } else if (iam.is_none() || !MapUpdate(iam.ptr(), atid.ptr(), true, &later)) {
                            lstP.append(dt);
                        } else {
                            later.Drop(uid, agent, atid, kT016, {irresp});
                        }
                    } else if (!iam.is_none()) {
                        MapRemove(iam.ptr(), atid.ptr());
                    }
                }
                // End of the line.
                if (py::len(lstP) == 0) {
                    toClean.push_back(py::reinterpret_borrow<py::object>(line));
                    continue;
                }
                py::object given = IsLine(line.ptr()) ? LineUpdateTargets(line.ptr(), lstP)
                                                      : line.attr(ZEQ_NAME("_UpdateDispTargetList"))(lstP);
                if (!given.is_none()) {
                    std::vector<py::object> ids;
                    for (py::handle t : given) ids.push_back(AgentTID(TargetAgent(t)));
                    later.Warning(kT004, {py::int_(kMaxRetryCount), JoinIDs(ids), uid, header});
                    std::size_t k = 0;
                    for (py::handle t : given) later.Drop(uid, TargetAgent(t), ids[k++], kT015, {py::int_(kMaxRetryCount)});
                }
                py::object left = LineField(line, lAT, "_dispatchTargets");
                if (left.is_none()) {
                    toClean.push_back(py::reinterpret_borrow<py::object>(line));
                    continue;
                }
                std::vector<py::object> ids;
                for (py::handle t : left) ids.push_back(AgentTID(TargetAgent(t)));
                if (!QueuePush(iq, line)) {
                    py::object size = QueueSize(iq);
                    later.Warning(kT003, {size, JoinIDs(ids), header});
                    std::size_t k = 0;
                    for (py::handle t : left) later.Drop(uid, TargetAgent(t), ids[k++], kT019, {size});
                    toClean.push_back(py::reinterpret_borrow<py::object>(line));
                    continue;
                }
                for (const py::object& id : ids) addPending(id);
            }
            // The pending ids replaced in one step: a direct dispatch, which
            // reads them without the data mutex, never finds the list empty
            // in between.
            py::list now;
            for (const py::object& id : pending) now.append(id);
            if (PyList_SetSlice(p.ptr(), 0, PY_SSIZE_T_MAX, now.ptr()) < 0) throw py::error_already_set();
            return DispRunning(self);
        };
        try {
            result = body();
        } catch (...) {
            if (hold.Give() < 0) PyErr_Clear();
            later.Flush();
            throw;
        }
        if (hold.Give() < 0) {
            later.Flush();
            throw py::error_already_set();
        }
    }
    later.Flush();
    return result;
}

}  // namespace svcdisp
