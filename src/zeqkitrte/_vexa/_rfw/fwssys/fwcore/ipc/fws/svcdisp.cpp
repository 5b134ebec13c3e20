// The dispatcher service _SvcDispatcher: the framework service that carries
// the messages of the sending tasks to the receiving tasks.
//
// A message is serialised once and pushed, on the sender's own thread and
// without waiting, into the external queue of every receiver whose dispatch
// filter matches it (_DispatchMessage). The receivers that cannot take it
// now are filed together in one back-log line (_DispBackLogLine) in the
// dispatcher's bounded internal queue, which the dispatcher's own task
// retries every 20 ms (_RunExecutable, the delivery cycle), within two
// limits: 3 cycles per line and receiver, 9 failed attempts per receiver
// over all lines (after which it counts as irresponsive and is skipped).
//
// Nothing is dropped silently: each message lost for a receiver (given up
// after the retries, refused by an irresponsive receiver, not taken by a full
// back log, aborted, a receiver that no longer operates, a dispatcher that
// stopped with the line still waiting) is counted (_DroppedMessageCount, for
// the log summary) and told once in an urgent warning, which the default log
// level lets through and which is no error of the task on whose thread it is
// made, naming the message, the receiver's alias and task id and why. A drop
// that an error report of the dispatch tells already is counted only. The
// messages a user task ends without processing (still in its own external
// queue) are counted too and told once per task (_ReportDiscardedOnEnd, which
// the run driver calls at the end of the task's run).
//
// State: the instance's members live in its slots. The API mutex __ma covers
// the registry's changes, the data mutex __md the delivery through the back
// log and the cycle's whole body (it guards __iq, __p and __iam); no thread
// holds both. A dispatch's look-up takes neither: the registry publishes its
// map whole, a change builds a new one. A message for one receiver that has
// nothing waiting in the back log and is not counted irresponsive (its id
// neither pending in __p nor in __iam, read without __md) is pushed
// directly, without __md, so senders to different receivers share no lock;
// any other answer than a taken message goes on under __md with the push's
// answer. A sender's own earlier message filed in the back log left its
// receiver's id pending, so its later ones follow it there: each sender's
// messages keep their order. The members stay referenced by whoever works on
// them: a dispatch or a cycle reads them with strong references and checks
// that the dispatcher is still whole (__ma set: the clean-up empties __ma
// first, under __ma, and releases the other members only under __md
// afterwards), so a clean-up never pulls a member from under a running
// dispatch or cycle.
//
// Reports of a dispatch or a cycle are collected while __md is held and made
// right after it is given back, in their order: the log manager is
// interpreter code that may block. What runs under __md besides native code
// is what the delivery needs: the receivers' pushes (_PushMessage of the
// runnable base is native and never waits; an override of a test double must
// not block either) and, in the cycle, the rebuild of a back-log line's
// message (a payload class's DeserializePayload runs there and must not
// block).
//
// Module state: the names bound at load, the native tables of the modules
// it calls, and the text identifiers; nothing changes after the load except
// the class attributes of the singleton, written only by _GetInstance and
// the singleton's clean-up.
#include "svcdisp.hpp"
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>

#include <zeqkit/late.hpp>

namespace svcdisp {

zeqkit::ModuleState<Refs> refs;

// The messaging API's message table, on first use (the API's modules load
// after this one), and the message model's: null until then.
zeqkit::LateApi<zeqkit::capi::XMsgObjImplApi> g_xmsgApi{zeqkit::capi::kXMsgObjImplApiKey};
zeqkit::LateApi<zeqkit::capi::CoreMessageApi> g_coreMsgApi{zeqkit::capi::kCoreMessageApiKey};
template <typename Api>
const Api* Bound(zeqkit::LateApi<Api>& late) {
    const Api* a = late.Get();
    if (!a) throw py::error_already_set();
    return a;
}
const zeqkit::capi::XMsgObjImplApi* XMsgApi() { return Bound(g_xmsgApi); }
const zeqkit::capi::CoreMessageApi* CoreMsgApi() { return Bound(g_coreMsgApi); }

namespace {
// An operation of _CoreMessage, bound on first use and kept in slot.
PyObject* CoreMessageOp(std::atomic<PyObject*>& slot, const char* name) {
    if (PyObject* v = slot.load(std::memory_order_acquire)) return v;
    py::object cls = zeqkit::LateAttrObj(refs->coreMessage, zeqkit::capi::kCoreMessageModule, "_CoreMessage");
    return zeqkit::KeepFirstRef(slot, py::object(cls.attr(name)).release().ptr());
}
}  // namespace
PyObject* SerializeFwMsg() { return CoreMessageOp(refs->serializeFwMsg, "SerializeFwMsg"); }
PyObject* DeserializeFwMsg() { return CoreMessageOp(refs->deserializeFwMsg, "DeserializeFwMsg"); }
py::object CorePayloadCls() {
    return zeqkit::LateAttrObj(refs->payloadCls, "_rfw.fwssys.fwmsg.msg.corepayload", "_CorePayload");
}

// The table when the message is exactly the API's message (whose module is
// loaded then), else null.
const zeqkit::capi::XMsgObjImplApi* XMsgApiOf(PyObject* msg) {
    if (const auto* a = g_xmsgApi.IfBound()) return Py_TYPE(msg) == a->messageType ? a : nullptr;
    // Until then only a class of that name can be it (no interpreter call).
    if (std::strcmp(Py_TYPE(msg)->tp_name, "_XMsgObjImpl") != 0) return nullptr;
    const auto* a = XMsgApi();
    return Py_TYPE(msg) == a->messageType ? a : nullptr;
}

py::object Steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object Borrowed(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// What a native byte form answered: the object (None: not its case), or
// empty when it failed with an ordinary error, which is dropped: the caller
// goes the interpreter's way, which reports the failure.
py::object QuickOrEmpty(PyObject* r) {
    if (r) return Steal(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}
PyObject* Code(int c) { return refs->codes[c]; }

py::object GetSlot(const zeqkit::Slot& s, PyObject* o) { return Steal(s.GetOrNone(o)); }
void SetSlot(const zeqkit::Slot& s, PyObject* o, PyObject* v) {
    if (s.Set(o, v) < 0) throw py::error_already_set();
}
py::object D(PyObject* self, int i) { return GetSlot(refs->d[i], self); }
void SetD(PyObject* self, int i, PyObject* v) { SetSlot(refs->d[i], self, v); }

// The receiver's name for a drop report: its task's alias, else the agent's
// own name (None without an agent).
py::object AgentAlias(const py::object& agent) {
    if (agent.is_none()) return py::none();
    py::object cfg = py::getattr(agent, ZEQ_NAME("taskConfig"), py::none());
    py::object alias = cfg.is_none() ? py::object(py::none()) : py::getattr(cfg, ZEQ_NAME("aliasName"), py::none());
    return alias.is_none() ? py::object(agent.attr(ZEQ_NAME("_agentName"))) : alias;
}

// Makes a report at once (no lock held).
void ReportNow(const Report& r) { Reports::Make(r); }

// ------------------------------------------------------------ small helpers

// A value's text form, the ids of targets joined with the separator text.
py::object JoinIDs(const std::vector<py::object>& ids) {
    py::list parts;
    for (const py::object& id : ids) parts.append(py::str(id));
    return refs->texts.Str(kSep).attr(ZEQ_NAME("join"))(parts);
}

long long AsLong(PyObject* v, bool* ok) {
    int overflow = 0;
    const long long x = PyLong_Check(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
    if (!PyLong_Check(v) || overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        *ok = false;
        return 0;
    }
    *ok = true;
    return x;
}

// count >= maximum, for the integers the maps hold.
bool AtOrAbove(PyObject* count, PyObject* max) {
    const int r = PyObject_RichCompareBool(count, max, Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// An immutable byte string with the bytes of v: v itself when it is exactly
// bytes (the interpreter's constructor answers that very object), one plain
// copy for a derived byte string or another buffer.
py::object PlainBytes(py::handle v) {
    if (PyBytes_CheckExact(v.ptr())) return Borrowed(v.ptr());
    if (PyBytes_Check(v.ptr()))
        return Steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr())));
    return Steal(PyBytes_FromObject(v.ptr()));
}

// ------------------------------------------------------------ the retry map

// The retry map's functions, natively. maxRetry and the dictionary live in
// the map's slots; the dictionary is the one handed in at construction (or
// made by the first update) and is emptied by the clean-up. The callers
// serialise their use (the dispatcher's data mutex); the dictionary itself
// is safe to touch from any thread.

bool MapIsThresholdReached(PyObject* map, PyObject* tid) {
    if (tid == Py_None) return false;
    py::object d = GetSlot(refs->m[mMap], map);
    if (d.is_none()) return false;
    PyObject* count = nullptr;
    const int found = PyDict_GetItemRef(d.ptr(), tid, &count);
    if (found < 0) throw py::error_already_set();
    if (!found) return false;
    py::object c = Steal(count);
    return AtOrAbove(c.ptr(), GetSlot(refs->m[mMR], map).ptr());
}

// One more failure for tid; whether its count is now at or above the
// maximum. The warning of a count that has just reached the maximum goes
// into later (when given) or is made at once.
bool MapUpdate(PyObject* map, PyObject* tid, bool warn, Reports* later) {
    if (tid == Py_None) return false;
    py::object d = GetSlot(refs->m[mMap], map);
    if (d.is_none()) {
        d = Steal(PyDict_New());
        SetSlot(refs->m[mMap], map, d.ptr());
    }
    PyObject* cur = nullptr;
    if (PyDict_GetItemRef(d.ptr(), tid, &cur) < 0) throw py::error_already_set();
    py::object count = cur ? Steal(PyNumber_Add(Steal(cur).ptr(), py::int_(1).ptr())) : py::int_(1);
    if (PyDict_SetItem(d.ptr(), tid, count.ptr()) < 0) throw py::error_already_set();
    py::object mr = GetSlot(refs->m[mMR], map);
    if (warn) {
        const int eq = PyObject_RichCompareBool(count.ptr(), mr.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 1) {
            Report r{Report::kWarning, 0, kT012, {mr, Borrowed(tid)}};
            if (later)
                later->Warning(kT012, std::move(r.values));
            else
                ReportNow(r);
        }
    }
    return AtOrAbove(count.ptr(), mr.ptr());
}

void MapRemove(PyObject* map, PyObject* tid) {
    if (tid == Py_None) return;
    py::object d = GetSlot(refs->m[mMap], map);
    if (d.is_none()) return;
    if (PyDict_Pop(d.ptr(), tid, nullptr) < 0) throw py::error_already_set();
}

// The ids of lstTasks still counted get one more count; the others leave the
// map. The ids at or above the maximum now (a list), or None.
py::object MapUpdateByList(PyObject* map, py::handle lstTasks) {
    py::object d = GetSlot(refs->m[mMap], map);
    if (d.is_none()) return py::none();
    py::list keys = Steal(PyDict_Keys(d.ptr()));
    for (py::handle k : keys) {
        const int in = PySequence_Contains(lstTasks.ptr(), k.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in && PyDict_Pop(d.ptr(), k.ptr(), nullptr) < 0) throw py::error_already_set();
    }
    py::object mr = GetSlot(refs->m[mMR], map);
    py::list out;
    keys = Steal(PyDict_Keys(d.ptr()));
    for (py::handle k : keys) {
        PyObject* cur = nullptr;
        if (PyDict_GetItemRef(d.ptr(), k.ptr(), &cur) <= 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object count = Steal(PyNumber_Add(Steal(cur).ptr(), py::int_(1).ptr()));
        if (PyDict_SetItem(d.ptr(), k.ptr(), count.ptr()) < 0) throw py::error_already_set();
        if (AtOrAbove(count.ptr(), mr.ptr())) out.append(k);
    }
    if (out.empty()) return py::none();
    return out;
}

void MapCleanUp(PyObject* map) {
    py::object d = GetSlot(refs->m[mMap], map);
    if (!d.is_none()) {
        PyDict_Clear(d.ptr());
        SetSlot(refs->m[mMap], map, Py_None);
    }
    SetSlot(refs->m[mMR], map, Py_None);
}

void DefineRetryMap(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_DeliveryRetryMap", py::make_tuple(refs->slotsBase));
    b.Doc("Per receiver task id, a count of failed deliveries against a fixed maximum.");
    b.Slots({"__mr", "__map"});
    b.Method("__init__", [](py::handle self, py::object maxRetry_, py::object map_) {
        SetSlot(refs->m[mMR], self.ptr(), maxRetry_.ptr());
        SetSlot(refs->m[mMap], self.ptr(), map_.ptr());
        refs->slotsBase.attr("__init__")(self);
    }, py::arg("self"), py::arg("maxRetry_"), py::arg("map_") = py::none());
    b.Method("_IsThresholdReached", [](py::handle self, py::handle agentTID_) {
        return MapIsThresholdReached(self.ptr(), agentTID_.ptr());
    }, py::arg("self"), py::arg("agentTID_"));
    b.Method("_UpdateMap", [](py::handle self, py::handle agentTID_, py::handle bWarn_) {
        return MapUpdate(self.ptr(), agentTID_.ptr(), Truth(bWarn_), nullptr);
    }, py::arg("self"), py::arg("agentTID_"), py::arg("bWarn_") = true);
    b.Method("_UpdateMapByList", [](py::handle self, py::handle lstTasks_) {
        return MapUpdateByList(self.ptr(), lstTasks_);
    }, py::arg("self"), py::arg("lstTasks_"));
    b.Method("_RemoveTask", [](py::handle self, py::handle agentTID_) { MapRemove(self.ptr(), agentTID_.ptr()); },
             py::arg("self"), py::arg("agentTID_"));
    b.Method("_CleanUp", [](py::handle self) { MapCleanUp(self.ptr()); }, py::arg("self"));
    refs->mapCls.set(b.Build());
    for (int i = 0; i < mCount; ++i) refs->m[i].Bind(refs->mapCls.get().ptr(), b.Mangle(kMapSlots[i]));
}

py::object NewRetryMap(long maxRetry, py::handle dict) {
    return refs->mapCls.get()(py::int_(maxRetry), dict);
}

// ------------------------------------------------------------ the back-log line

py::object L(PyObject* line, int i) { return GetSlot(refs->l[i], line); }
bool IsLine(PyObject* x) { return Py_TYPE(x) == reinterpret_cast<PyTypeObject*>(refs->lineCls.get().ptr()); }

py::object DeserializeMsg(PyObject* bX, PyObject* uid, PyObject* dump, PyObject* pld, PyObject* bC, PyObject* cb);
py::object Detach(PyObject* msg);

// The line's message, rebuilt on first use through _SvcDispatcher._DeserializeMsg
// (looked up on the class: a replaced one is honoured); None when the line
// has no number or the rebuild fails (the next access tries again).
py::object LineMessage(PyObject* line) {
    if (refs->l[lUID].IsNone(line)) return py::none();
    py::object msg = L(line, lM);
    if (!msg.is_none()) return msg;
    py::object bX = L(line, lBX), uid = L(line, lUID), dm = L(line, lDM), dp = L(line, lDP), bC = L(line, lBC),
               cb = L(line, lCB);
    PyObject* argv[] = {refs->cls.get().ptr(), bX.ptr(), uid.ptr(), dm.ptr(), dp.ptr(), bC.ptr(), cb.ptr()};
    msg = Steal(PyObject_VectorcallMethod(ZEQ_NAME("_DeserializeMsg").ptr(), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          refs->kwDes));
    if (!msg.is_none()) SetSlot(refs->l[lM], line, msg.ptr());
    return msg;
}

// End of a cycle that left the targets of lst unserved: the line's map
// counts one more cycle for each of them, the targets whose receivers
// reached the maximum are dropped (answered, or None), lst becomes the
// line's target list (None when it is empty).
py::object LineUpdateTargets(PyObject* line, py::handle lst) {
    py::list ids;
    for (py::handle t : lst) ids.append(AgentTID(TargetAgent(t)));
    py::object rm = L(line, lRM);
    py::object exhausted = rm.is_none() ? py::none() : MapUpdateByList(rm.ptr(), ids);
    py::object out = py::none();
    if (!exhausted.is_none()) {
        py::list dropped;
        for (py::handle t : lst) {
            py::object id = AgentTID(TargetAgent(t));
            const int in = PySequence_Contains(exhausted.ptr(), id.ptr());
            if (in < 0) throw py::error_already_set();
            if (in) dropped.append(t);
        }
        for (py::handle t : dropped) lst.attr(ZEQ_NAME("remove"))(t);
        out = std::move(dropped);
    }
    py::object prev = L(line, lAT);
    if (!prev.is_none() && PyList_Check(prev.ptr()) && !prev.is(lst)) {
        if (PyList_SetSlice(prev.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
    }
    SetSlot(refs->l[lAT], line, py::len(lst) > 0 ? lst.ptr() : Py_None);
    return out;
}

// The line's clean-up: its rebuilt message loses its payload (the sender's
// object in object mode) before it is cleaned up; every field but the
// custom-payload flag is emptied. A line without a message dump is left alone.
void LineCleanUp(PyObject* line) {
    if (refs->l[lDM].IsNone(line)) return;
    py::object msg = L(line, lM);
    if (!msg.is_none()) {
        Detach(msg.ptr());
        msg.attr(ZEQ_NAME("CleanUp"))();
        SetSlot(refs->l[lM], line, Py_None);
    }
    SetSlot(refs->l[lDP], line, Py_None);
    SetSlot(refs->l[lDM], line, Py_None);
    py::object at = L(line, lAT);
    if (!at.is_none()) {
        if (PyList_Check(at.ptr()) && PyList_SetSlice(at.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
            throw py::error_already_set();
        SetSlot(refs->l[lAT], line, Py_None);
    }
    py::object rm = L(line, lRM);
    if (!rm.is_none()) {
        rm.attr(ZEQ_NAME("CleanUp"))();
        SetSlot(refs->l[lRM], line, Py_None);
    }
    for (int i : {lBX, lCB, lRC, lUID}) SetSlot(refs->l[i], line, Py_None);
}

// CleanUp() of a line (any line object).
void CleanUpLine(py::handle line) { line.attr(ZEQ_NAME("CleanUp"))(); }

void DefineBackLogLine(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_DispBackLogLine", py::make_tuple(refs->slotsBase));
    b.Doc("One message not yet delivered to all its receivers, kept serialised.");
    b.Attr("_MAX_RETRY_COUNT", py::int_(kMaxRetryCount));
    b.Slots({"__rc", "__rm", "__m", "__at", "__bC", "__bX", "__uid", "__dm", "__dp", "__cb"});
    b.Method("__init__", [](py::handle self, py::object bXMsg_, py::object msgUID_, py::object msgDump_,
                            py::object lstDispTgt_, py::object retryMap_, py::object pldDump_, py::object bCustomPL_,
                            py::object customDesCB_) {
        PyObject* o = self.ptr();
        refs->slotsBase.attr("__init__")(self);
        SetSlot(refs->l[lM], o, Py_None);
        SetSlot(refs->l[lAT], o, lstDispTgt_.ptr());
        SetSlot(refs->l[lBC], o, bCustomPL_.ptr());
        SetSlot(refs->l[lBX], o, bXMsg_.ptr());
        SetSlot(refs->l[lCB], o, customDesCB_.ptr());
        SetSlot(refs->l[lDM], o, msgDump_.ptr());
        SetSlot(refs->l[lDP], o, pldDump_.ptr());
        SetSlot(refs->l[lRC], o, py::int_(1).ptr());
        SetSlot(refs->l[lRM], o, NewRetryMap(kMaxRetryCount, retryMap_).ptr());
        SetSlot(refs->l[lUID], o, msgUID_.ptr());
    }, py::arg("self"), py::arg("bXMsg_"), py::arg("msgUID_"), py::arg("msgDump_"), py::arg("lstDispTgt_"),
       py::arg("retryMap_"), py::arg("pldDump_") = py::none(), py::arg("bCustomPL_") = py::none(),
       py::arg("customDesCB_") = py::none());
    const std::pair<const char*, int> props[] = {{"_msgUID", lUID},   {"_retryMap", lRM}, {"_retryCount", lRC},
                                                 {"_dispatchTargets", lAT}, {"_msgDump", lDM}, {"_pldDump", lDP},
                                                 {"_bCustomPayload", lBC}, {"_customDesCallback", lCB}};
    for (const auto& p : props) {
        const int i = p.second;
        b.Property(p.first, [i](py::handle self) { return L(self.ptr(), i); });
    }
    b.Property("_isMaxRetryCountReached", [](py::handle self) {
        py::object rc = L(self.ptr(), lRC);
        return !rc.is_none() && AtOrAbove(rc.ptr(), py::int_(kMaxRetryCount).ptr());
    });
    b.Property("_message", [](py::handle self) { return LineMessage(self.ptr()); });
    b.Method("_UpdateDispTargetList", [](py::handle self, py::handle lstDispTgt_) {
        return LineUpdateTargets(self.ptr(), lstDispTgt_);
    }, py::arg("self"), py::arg("lstDispTgt_"));
    b.Method("_UpdateRetryCounter", [](py::handle self, py::handle lstDispTgt_) {
        py::object rc = L(self.ptr(), lRC);
        SetSlot(refs->l[lRC], self.ptr(), Steal(PyNumber_Add(rc.ptr(), py::int_(1).ptr())).ptr());
        SetSlot(refs->l[lAT], self.ptr(), lstDispTgt_.ptr());
        return AtOrAbove(rc.ptr(), py::int_(kMaxRetryCount).ptr());
    }, py::arg("self"), py::arg("lstDispTgt_"));
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) { LineCleanUp(self.ptr()); }, py::arg("self"));
    refs->lineCls.set(b.Build());
    for (int i = 0; i < lCount; ++i) refs->l[i].Bind(refs->lineCls.get().ptr(), b.Mangle(kLineSlots[i]));
}

// ------------------------------------------------------------ registration

// The registry call under __ma; False (or 0) for a dispatcher that is not
// whole or whose API mutex refused.
py::object UnderApiMutex(PyObject* self, const std::function<py::object(py::object)>& call, py::object refused) {
    py::object ma = D(self, dMA);
    if (ma.is_none()) return refused;
    zeqkit::MutexHold hold;
    const zeqkit::Under u = hold.Take(refs->lockApi, ma.ptr());
    if (u == zeqkit::Under::kError) throw py::error_already_set();
    if (u != zeqkit::Under::kRan) return refused;
    py::object r = refused;
    if (Whole(self)) r = call(D(self, dTR));
    if (hold.Give() < 0) throw py::error_already_set();
    return r;
}

bool RegistrationOpen(PyObject* self) { return !DispInvalid(self) && DispRunning(self); }

py::object FilterRequest(py::handle self, py::object dispSieve_, py::object dispAgent_, py::object callback_,
                         const char* op) {
    if (!RegistrationOpen(self.ptr())) return py::bool_(false);
    if (!zeqkit::IsInstance(dispSieve_, refs->dispFilter) || !Truth(dispSieve_.attr(ZEQ_NAME("isValid"))))
        return py::bool_(false);
    return UnderApiMutex(self.ptr(), [&](py::object tr) -> py::object {
        return tr.attr(op)(dispSieve_, dispAgent_, py::arg("callback_") = callback_);
    }, py::bool_(false));
}

// ------------------------------------------------------------ object, singleton, clean-up

py::object ClsAttr(const char* n) { return refs->cls.get().attr(n); }
void SetClsAttr(const char* n, py::handle v) { refs->cls.get().attr(n) = v; }

void Construct(py::handle self) {
    PyObject* o = self.ptr();
    // A repeated __init__ of a live dispatcher changes nothing.
    if (!refs->d[dMA].IsNone(o) || !refs->d[dMD].IsNone(o)) return;
    for (int i : {dA, dP, dIQ, dMA, dMD, dTR, dIAM}) SetD(o, i, Py_None);
    if (!ClsAttr("_SvcDispatcher__sgltn").is_none()) ReportNow({Report::kCodeOnly, kVFE61, 0, {}});
    py::object card = refs->taskXSheet(py::arg("runPhaseFreqMS_") = 20, py::arg("cceaseFreqMS_") = 20);
    refs->fwService.attr("__init__")(self, refs->rblType.attr("eFwDsprRbl"), py::arg("txCard_") = card);
    card.attr(ZEQ_NAME("CleanUp"))();
    if (self.attr(ZEQ_NAME("_rblType")).is_none()) {
        self.attr(ZEQ_NAME("CleanUp"))();
        return;
    }
    py::object to = refs->timeout.attr("CreateTimeoutSec")(3);
    SetD(o, dA, refs->timeAlert(to.attr("toNSec")).ptr());
    SetD(o, dP, py::list().ptr());
    SetD(o, dMA, refs->mutexCls().ptr());
    SetD(o, dMD, refs->mutexCls().ptr());
    SetD(o, dIQ, refs->coreQueue.attr("CreateInstance")(py::arg("maxSize_") =
                                                             refs->coreQueue.attr("GetFiniteQueueDefaultSize")())
                     .ptr());
    SetD(o, dTR, refs->dispRegistry(py::arg("bTaskRegistry_") = true).ptr());
    SetD(o, dIAM, NewRetryMap(kIrrespThreshold, py::none()).ptr());
    to.attr(ZEQ_NAME("CleanUp"))();
}

py::object GetInstance(py::object bCreate_) {
    py::object s = ClsAttr("_SvcDispatcher__sgltn");
    if (!s.is_none() || !Truth(bCreate_)) return s;
    py::object inst = refs->cls.get()();
    if (inst.attr(ZEQ_NAME("_rblType")).is_none()) {
        inst.attr(ZEQ_NAME("CleanUp"))();
        return py::none();
    }
    py::dict attrs;
    attrs[refs->profile.attr("_ATTR_KEY_RUNNABLE")] = inst;
    attrs[refs->profile.attr("_ATTR_KEY_TASK_RIGHTS")] = refs->rightFlag.attr("_CoreTaskRightDefaultMask")();
    py::object prf = refs->profile(py::arg("tpAttrs_") = attrs);
    if (!Truth(prf.attr(ZEQ_NAME("isValid")))) {
        ReportNow({Report::kCodeOnly, kVFE62, 0, {}});
        prf.attr(ZEQ_NAME("CleanUp"))();
        inst.attr(ZEQ_NAME("CleanUp"))();
        return py::none();
    }
    SetClsAttr("_SvcDispatcher__sgltn", inst);
    SetClsAttr("_SvcDispatcher__tskPrf", prf);
    return inst;
}

// Releases the members: __ma emptied under __ma (so nobody starts on the
// dispatcher any more), then, under __md (never both), the retry map, the
// pending ids, the back log (its lines cleaned up: their messages stay
// undelivered), the registry and __md itself.
void ReleaseMembers(PyObject* self) {
    py::object ma = D(self, dMA);
    if (ma.is_none()) return;
    {
        zeqkit::MutexHold hold;
        const zeqkit::Under u = hold.Take(refs->lockApi, ma.ptr());
        if (u == zeqkit::Under::kError) throw py::error_already_set();
        SetD(self, dMA, Py_None);
        SetD(self, dA, Py_None);
        if (hold.Give() < 0) throw py::error_already_set();
    }
    FirstCopies::Changed();
    ma.attr(ZEQ_NAME("CleanUp"))();
    py::object md = D(self, dMD);
    if (md.is_none()) return;
    Reports later;  // the receivers of the lines still waiting lose their messages
    std::vector<py::object> lines;
    py::object iq, tr, iam;
    {
        zeqkit::MutexHold hold;
        const zeqkit::Under u = hold.Take(refs->lockApi, md.ptr());
        if (u == zeqkit::Under::kError) throw py::error_already_set();
        iam = D(self, dIAM);
        SetD(self, dIAM, Py_None);
        py::object p = D(self, dP);
        if (!p.is_none() && PyList_SetSlice(p.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
        SetD(self, dP, Py_None);
        iq = D(self, dIQ);
        SetD(self, dIQ, Py_None);
        if (!iq.is_none())
            for (py::object x = QueuePop(iq); !x.is_none(); x = QueuePop(iq)) lines.push_back(std::move(x));
        tr = D(self, dTR);
        SetD(self, dTR, Py_None);
        SetD(self, dMD, Py_None);
        if (!iam.is_none()) iam.attr(ZEQ_NAME("CleanUp"))();
        for (const py::object& line : lines) {
            DropLine(line, later, kT020, false);
            CleanUpLine(line);
        }
        if (!iq.is_none()) iq.attr(ZEQ_NAME("CleanUp"))();
        if (!tr.is_none()) tr.attr(ZEQ_NAME("CleanUp"))();
        if (hold.Give() < 0) throw py::error_already_set();
    }
    FirstCopies::Changed();
    md.attr(ZEQ_NAME("CleanUp"))();
}

void CleanUpDispatcher(py::handle self) {
    if (ClsAttr("_SvcDispatcher__sgltn").is(self)) {
        SetClsAttr("_SvcDispatcher__sgltn", py::none());
        py::object prf = ClsAttr("_SvcDispatcher__tskPrf");
        if (!prf.is_none()) {
            prf.attr(ZEQ_NAME("CleanUp"))();
            SetClsAttr("_SvcDispatcher__tskPrf", py::none());
        }
    }
    ReleaseMembers(self.ptr());
    refs->fwService.attr("_CleanUp")(self);
}

py::object NumRegistrations(py::handle self) {
    if (DispInvalid(self.ptr()) || !DispRunning(self.ptr())) return py::int_(0);
    return UnderApiMutex(self.ptr(), [](py::object tr) -> py::object { return tr.attr(ZEQ_NAME("_regSize")); },
                         py::int_(0));
}

void DefineDispatcher(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_SvcDispatcher", py::make_tuple(refs->fwService));
    b.Doc("The dispatcher service: delivers the messages of the sending tasks to the receiving tasks.");
    b.Attr("_DeliveryRetryMap", refs->mapCls.get());
    b.Attr("_DispBackLogLine", refs->lineCls.get());
    b.Slots({"__a", "__ma", "__md", "__tr", "__iq", "__p", "__iam"});
    b.Attr("__IRRESP_THRESHOLD", py::int_(kIrrespThreshold));
    b.Attr("__sgltn", py::none());
    b.Attr("__tskPrf", py::none());
    b.Method("__init__", &Construct, py::arg("self"));
    b.Static("_GetInstance", &GetInstance, py::arg("bCreate_") = false);
    b.Property("_isSelfManagingInternalQueue", [](py::handle) { return true; });
    b.Property("_numRegisterations", &NumRegistrations);
    b.Method("_RegisterAgentDispatchFilter", [](py::handle self, py::object dispSieve_, py::object dispAgent_,
                                                py::object callback_) {
        return FilterRequest(self, dispSieve_, dispAgent_, callback_, "_InsertDispatchFilter");
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("dispAgent_"), py::arg("callback_") = py::none());
    b.Method("_DeregisterAgentDispatchFilter", [](py::handle self, py::object dispSieve_, py::object dispAgent_,
                                                  py::object callback_) {
        return FilterRequest(self, dispSieve_, dispAgent_, callback_, "_EraseDispatchFilter");
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("dispAgent_"), py::arg("callback_") = py::none());
    b.Method("_ToString", [](py::handle self, py::object bVerbose_, py::object) -> py::object {
        if (DispInvalid(self.ptr())) return py::none();
        py::object annex = refs->texts.Str(kToString).attr(ZEQ_NAME("format"))(NumRegistrations(self));
        return refs->fwService.attr("_ToString")(self, bVerbose_, annex);
    }, py::arg("self"), py::arg("bVerbose_") = false, py::arg("annex_") = py::none());
    b.Method("_CleanUp", &CleanUpDispatcher, py::arg("self"));
    b.Method("_RunExecutable", [](py::handle self) { return RunCycle(self.ptr()); }, py::arg("self"));
    refs->cls.set(b.Build());
    PyObject* cls = refs->cls.get().ptr();
    // The hot entries: a fast-call method and a fast-call static method.
    zeqkit::AddMethod(cls, &dispatchDef);
    py::object des = Steal(zeqkit::NewSharedStaticMethod(m.ptr(), deserializeDef));
    if (PyObject_SetAttrString(cls, "_DeserializeMsg", des.ptr()) < 0) throw py::error_already_set();
    for (int i = 0; i < dCount; ++i) refs->d[i].Bind(cls, b.Mangle(kDispSlots[i]));
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    refs->keptDispatch.Bind(type, {"_DispatchMessage"});
    refs->keptDeserialize.Bind(type, {"_DeserializeMsg"});
    refs->keptState.Bind(type, {"_isInvalid", "_isInLcCeaseMode", "isRunning", "_isRunning"});
    dispApi.ownerType = type;
    py::object cap = Steal(PyCapsule_New(&dispApi, zeqkit::capi::kSvcDispApiName, nullptr));
    if (PyObject_SetAttrString(cls, zeqkit::capi::kSvcDispApiAttr, cap.ptr()) < 0) throw py::error_already_set();
    // The nested classes are reached through the dispatcher class only.
    for (const char* n : {"_DeliveryRetryMap", "_DispBackLogLine"}) {
        py::object c = refs->cls.get().attr(n);
        c.attr("__qualname__") = std::string("_SvcDispatcher.") + n;
        if (PyObject_DelAttrString(m.ptr(), n) < 0) throw py::error_already_set();
    }
}

void BindImports(py::module_& m) {
    refs->ipayload = ImportFrom(m, "zeqkitrte.api", "IPayload");
    refs->ssshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = refs->ssshare;
    ImportFrom(m, "_rfw.fwssys.assys.ifs.ifdispdelegate", "_IDispAgent");
    refs->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = refs->logport;
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    refs->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    refs->timeout = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    refs->fwService = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.abstractsvc", "_AbsFwService");
    refs->mutexCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->rblType = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ERblType");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->profile = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile");
    refs->rightFlag = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskRightFlag");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->serdes = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_SerDes");
    refs->iCoreMessage = ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessage");
    static constexpr zeqkit::LateName kLate[] = {{"_CoreMessage", zeqkit::capi::kCoreMessageModule, "_CoreMessage", nullptr}};
    zeqkit::LateNames(m, kLate);
    refs->coreQueue = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.corequeue", "_CoreQueue");
    refs->dispFilter = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispsieve", "_DispatchFilter");
    refs->dispRegistry = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchRegistry");
    refs->codesCls = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->textIDs = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->tdb = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    py::object target = zeqkit::Import("_rfw.fwssys.fwmsg.disp.dispdirectory").attr("_DispatchTarget");
    refs->targetType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(target));
    refs->tA.Bind(reinterpret_cast<PyObject*>(refs->targetType), "_DispatchTarget__a");
    refs->tC.Bind(reinterpret_cast<PyObject*>(refs->targetType), "_DispatchTarget__c");
    refs->keptTarget.Bind(refs->targetType, {"_dispatchAgent", "_dispatchCallback", "isValid"});
    refs->regTargets.Bind(zeqkit::Intern("_GetAllDispatchTargets"));
    refs->registryType = reinterpret_cast<PyTypeObject*>(refs->dispRegistry.ptr());
    refs->keptRegistry.Bind(refs->registryType, {"_GetAllDispatchTargets"});
    refs->dir = zeqkit::capi::ImportDispDirectoryApi();
    if (!refs->dir) throw py::error_already_set();
    if (refs->dir->registryType != refs->registryType) refs->dir = nullptr;  // another registry: asked by name
    refs->readPayload.Bind(zeqkit::Intern("payload"));
    refs->readHeader.Bind(zeqkit::Intern("header"));
    refs->readMarshaling.Bind(zeqkit::Intern("isMarshalingRequired"));
    refs->readCustomMarshaling.Bind(zeqkit::Intern("isCustomMarshalingRequired"));

    // Resolved once for the per-message paths.
    refs->serializeObject = zeqkit::Keep(refs->serdes.attr("SerializeObject"));
    refs->deserializeData = zeqkit::Keep(refs->serdes.attr("DeserializeData"));
    auto names = [](std::initializer_list<const char*> ns) {
        py::tuple t(ns.size());
        std::size_t i = 0;
        for (const char* n : ns) t[i++] = py::handle(zeqkit::Intern(n));
        return zeqkit::Keep(std::move(t));
    };
    refs->kwTreatUser = names({"bTreatAsUserError_"});
    refs->kwPush = names({"bCustomPL_", "customDesCB_", "callback_"});
    refs->kwDes = names({"pldDump_", "bCustomPL_", "customDesCB_"});
    for (int i = 0; i < kCodeCount; ++i) refs->codes[i] = zeqkit::Keep(refs->codesCls.attr(kCodeNames[i]));
    refs->texts.Load(kTxtNames);
    py::object xcmd = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes").attr("_EExecutionCmdID");
    refs->xAbort.Load(xcmd, {"isAbort"});
    refs->xNOK.Load(xcmd, {"isNOK"});
    refs->share = zeqkit::capi::ImportSvcSShareApi();
    refs->queue = zeqkit::capi::ImportCoreQueueApi();
    refs->rbl = zeqkit::capi::ImportRunnableApi();
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->share || !refs->queue || !refs->rbl || !refs->lockApi) throw py::error_already_set();
}

// Messages a receiver's own external queue still held when the receiver
// ended (stopped, cancelled, aborted, failed or shut down): delivered, never
// processed, now discarded. Counted with the other drops and told once per
// receiver, as an urgent warning that is no error of the calling task.
void ReportDiscardedOnEnd(py::object agent, long long count) {
    if (count <= 0) return;
    refs->dropped.fetch_add(count, std::memory_order_relaxed);
    py::object line = refs->texts.Raw(kT021).attr(ZEQ_NAME("format"))(AgentAlias(agent), AgentTID(agent), count);
    refs->logport.attr(ZEQ_NAME("_LogUrgentWarning"))(line);
}

}  // namespace svcdisp

using namespace svcdisp;

ZEQKIT_MODULE(svcdisp, m) {
    m.doc() = "The dispatcher service.";
    refs.Create();
    BindImports(m);
    DefineRetryMap(m);
    DefineBackLogLine(m);
    DefineDispatcher(m);
    zeqkit::Def(m, "_DroppedMessageCount", []() { return refs->dropped.load(std::memory_order_relaxed); },
                "How many times a message was dropped for one of its receivers since the process started.");
    zeqkit::Def(m, "_ReportDiscardedOnEnd", &ReportDiscardedOnEnd, py::arg("agent_"), py::arg("count_"),
                "Counts and reports (one urgent warning) the messages the receiver agent_ (a user task's runnable) ends\n"
                "without processing: they were delivered to it and are thrown away.");
}
