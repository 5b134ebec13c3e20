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
// the registry's changes and a dispatch's look-up, the data mutex __md a
// dispatch's delivery and the cycle's whole body (it guards __iq, __p and
// __iam); no thread holds both. The members stay referenced by whoever
// works on them: a dispatch or a cycle reads them once it holds its mutex
// and first checks that the dispatcher is still whole (__ma set: the
// clean-up empties __ma first, under __ma, and releases the other members
// only under __md afterwards), so a clean-up never pulls a member from under
// a running dispatch or cycle.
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
#include <zeqkit/capi/corequeue.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/runnable.hpp>
#include <zeqkit/capi/svcdisp.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/memberset.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using zeqkit::ImportFrom;
using zeqkit::Ref;
using zeqkit::Truth;

// ------------------------------------------------------------ module state

enum Txt : std::size_t {
    kT001, kT002, kT003, kT004, kT005, kT007, kT008, kT009, kT010, kT011, kT012, kT013, kToString, kSep,
    kT014, kT015, kT016, kT017, kT018, kT019, kT020, kT021, kTxtCount
};
constexpr const char* kTxtNames[kTxtCount] = {
    "eLogMsg_SvcDispatcher_TID_001", "eLogMsg_SvcDispatcher_TID_002", "eLogMsg_SvcDispatcher_TID_003",
    "eLogMsg_SvcDispatcher_TID_004", "eLogMsg_SvcDispatcher_TID_005", "eLogMsg_SvcDispatcher_TID_007",
    "eLogMsg_SvcDispatcher_TID_008", "eLogMsg_SvcDispatcher_TID_009", "eLogMsg_SvcDispatcher_TID_010",
    "eLogMsg_SvcDispatcher_TID_011", "eLogMsg_SvcDispatcher_TID_012", "eLogMsg_SvcDispatcher_TID_013",
    "eSvcDispatcher_ToString_001",   "eMisc_Shared_FmtStr_027",
    "eLogMsg_SvcDispatcher_TID_014", "eLogMsg_SvcDispatcher_TID_015", "eLogMsg_SvcDispatcher_TID_016",
    "eLogMsg_SvcDispatcher_TID_017", "eLogMsg_SvcDispatcher_TID_018", "eLogMsg_SvcDispatcher_TID_019",
    "eLogMsg_SvcDispatcher_TID_020", "eLogMsg_SvcDispatcher_TID_021",
};

enum Code : int {
    kVFE61, kVFE62, kVFE63, kVFE64, kUE56, kUE57, kUE58, kUE59, kUE60, kUE61, kUE150, kUE151, kUE152, kCodeCount
};
constexpr const char* kCodeNames[kCodeCount] = {"VFE_00061", "VFE_00062", "VFE_00063", "VFE_00064", "UE_00056",
                                                "UE_00057",  "UE_00058",  "UE_00059",  "UE_00060",  "UE_00061",
                                                "UE_00150",  "UE_00151",  "UE_00152"};

constexpr long kIrrespThreshold = 9;  // __IRRESP_THRESHOLD
constexpr long kMaxRetryCount = 3;    // _DispBackLogLine._MAX_RETRY_COUNT
constexpr int kQueueCapacity = 200;   // the default capacity of a bounded _CoreQueue

// The dispatcher's slots, in declaration order.
enum DS : int { dA = 0, dMA, dMD, dTR, dIQ, dP, dIAM, dCount };
constexpr const char* kDispSlots[dCount] = {"__a", "__ma", "__md", "__tr", "__iq", "__p", "__iam"};
// The retry map's and the back-log line's slots.
enum MS : int { mMR = 0, mMap, mCount };
constexpr const char* kMapSlots[mCount] = {"__mr", "__map"};
enum LS : int { lRC = 0, lRM, lM, lAT, lBC, lBX, lUID, lDM, lDP, lCB, lCount };
constexpr const char* kLineSlots[lCount] = {"__rc", "__rm", "__m", "__at", "__bC", "__bX", "__uid", "__dm", "__dp", "__cb"};

struct Refs {
    py::object ipayload, ssshare, logport, vlogport, fwService, mutexCls, rblType, taskXSheet, profile, rightFlag,
        slotsBase, serdes, iCoreMessage, coreMessage, coreQueue, dispFilter, dispRegistry, codesCls, textIDs, tdb,
        timeout, timeAlert, payloadCls;
    PyObject* serializeFwMsg = nullptr;    // _CoreMessage.SerializeFwMsg
    PyObject* deserializeFwMsg = nullptr;  // _CoreMessage.DeserializeFwMsg
    PyObject* serializeObject = nullptr;   // _SerDes.SerializeObject
    PyObject* deserializeData = nullptr;   // _SerDes.DeserializeData
    PyObject* kwTreatUser = nullptr;       // ("bTreatAsUserError_",)
    PyObject* kwPush = nullptr;            // ("bCustomPL_", "customDesCB_", "callback_")
    PyObject* kwDes = nullptr;             // ("pldDump_", "bCustomPL_", "customDesCB_")
    PyObject* codes[kCodeCount] = {};      // the error-code members
    zeqkit::HotTexts<kTxtCount> texts;
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    const zeqkit::capi::CoreQueueApi* queue = nullptr;
    const zeqkit::capi::CoreMessageApi* message = nullptr;
    const zeqkit::capi::RunnableApi* rbl = nullptr;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    zeqkit::MemberSet xAbort, xNOK;  // _EExecutionCmdID: isAbort, isNOK
    zeqkit::ClassHandle cls, mapCls, lineCls;
    zeqkit::Slot d[dCount], m[mCount], l[lCount];
    // What the dispatcher's own class finds for the members its native path
    // stands for (a replaced one sends the call through the member).
    zeqkit::KeptMembers keptDispatch, keptState;
    // A dispatch target's agent and callback, read from its slots while the
    // target is exactly a _DispatchTarget whose class keeps its properties.
    PyTypeObject* targetType = nullptr;
    zeqkit::Slot tA, tC;
    zeqkit::KeptMembers keptTarget;
    // Messages dropped for a receiver since the process started (one per
    // message and receiver), for the log summary.
    std::atomic<long long> dropped{0};
};
zeqkit::ModuleState<Refs> refs;

// The messaging API's message table, on first use (the API's modules load
// after this one): null until then.
std::atomic<const zeqkit::capi::XMsgObjImplApi*> g_xmsgApi{nullptr};
const zeqkit::capi::XMsgObjImplApi* XMsgApi() {
    if (const auto* a = g_xmsgApi.load(std::memory_order_acquire)) return a;
    const auto* a = zeqkit::capi::ImportXMsgObjImplApi();
    if (!a) throw py::error_already_set();
    g_xmsgApi.store(a, std::memory_order_release);
    return a;
}
// The table when the message is exactly the API's message (whose module is
// loaded then), else null.
const zeqkit::capi::XMsgObjImplApi* XMsgApiOf(PyObject* msg) {
    if (const auto* a = g_xmsgApi.load(std::memory_order_acquire)) return Py_TYPE(msg) == a->messageType ? a : nullptr;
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

// ------------------------------------------------------------ reports

// One report, made later (after the data mutex is given back).
struct Report {
    enum Kind { kCodeOnly, kError, kWarning, kDrop } kind;
    int code;                 // kCodeOnly, kError
    std::size_t text;         // kError, kWarning; kDrop: the reason's text
    std::vector<py::object> values;  // formatted into the text, in order
    // kDrop: the message's unique id, the receiver's agent and task id (the
    // values are those of the reason's text).
    py::object uid{}, agent{}, atid{};
};

// The receiver's name for a drop report: its task's alias, else the agent's
// own name (None without an agent).
py::object AgentAlias(const py::object& agent) {
    if (agent.is_none()) return py::none();
    py::object cfg = py::getattr(agent, ZEQ_NAME("taskConfig"), py::none());
    py::object alias = cfg.is_none() ? py::object(py::none()) : py::getattr(cfg, ZEQ_NAME("aliasName"), py::none());
    return alias.is_none() ? py::object(agent.attr(ZEQ_NAME("_agentName"))) : alias;
}

// The reports of one dispatch or one cycle, in the order they were made.
class Reports {
public:
    Reports() = default;
    // What is left (a way out through an error) still goes out.
    ~Reports() { Flush(); }
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;
    void CodeOnly(int code) { m_list.push_back({Report::kCodeOnly, code, 0, {}}); }
    void Error(int code, std::size_t text, std::vector<py::object> values) {
        m_list.push_back({Report::kError, code, text, std::move(values)});
    }
    void Warning(std::size_t text, std::vector<py::object> values) {
        m_list.push_back({Report::kWarning, 0, text, std::move(values)});
    }
    // A message dropped for one receiver: counted at once; reported (why:
    // the reason's text and its values) unless an error report of this drop
    // is made already (reported).
    void Drop(py::handle uid, py::handle agent, py::handle atid, std::size_t why, std::vector<py::object> values,
              bool reported = false) {
        refs->dropped.fetch_add(1, std::memory_order_relaxed);
        if (reported) return;
        m_list.push_back({Report::kDrop, 0, why, std::move(values), py::reinterpret_borrow<py::object>(uid),
                          py::reinterpret_borrow<py::object>(agent), py::reinterpret_borrow<py::object>(atid)});
    }
    // Makes every report; an error already set is kept, and the reports
    // then go out beside it (a failing report is written as unraisable).
    void Flush() noexcept {
        if (m_list.empty()) return;
        std::vector<Report> list;
        list.swap(m_list);
        zeqkit::PendingException pending;
        for (Report& r : list) {
            if (zeqkit::GuardStatus([&] { Make(r); }) < 0) PyErr_WriteUnraisable(nullptr);
        }
    }
    // Makes r now (throws on error).
    static void Make(const Report& r) {
        if (r.kind == Report::kCodeOnly) {
            refs->vlogport.attr(ZEQ_NAME("_LogOEC"))(py::bool_(true), Borrowed(Code(r.code)));
            return;
        }
        py::object fmt = refs->texts.Raw(r.text);
        py::tuple args(r.values.size());
        for (std::size_t i = 0; i < r.values.size(); ++i) args[i] = r.values[i];
        py::object text = fmt.is_none() ? fmt : fmt.attr(ZEQ_NAME("format"))(*args);
        if (r.kind == Report::kDrop) {
            // An urgent warning: the default log level lets it through, and
            // it is no error of the task on whose thread it is made.
            py::object name = AgentAlias(r.agent);
            py::object line = refs->texts.Raw(kT014).attr(ZEQ_NAME("format"))(r.uid, name, r.atid, text);
            refs->logport.attr(ZEQ_NAME("_LogUrgentWarning"))(line);
            return;
        }
        if (r.kind == Report::kError)
            refs->logport.attr(ZEQ_NAME("_LogErrorEC"))(Borrowed(Code(r.code)), text);
        else
            refs->logport.attr(ZEQ_NAME("_LogWarning"))(text);
    }

private:
    std::vector<Report> m_list;
};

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

// The agent's task id of a target (None for a target without agent), and
// a target's agent.
py::object AgentTID(py::handle agent);
py::object TargetAgent(py::handle dt);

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

// ------------------------------------------------------------ the dispatcher's own state

bool ExactDispatcher(PyObject* self) {
    return Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(refs->cls.get().ptr()) && refs->keptState.Hold();
}

// _isInvalid, _isInLcCeaseMode, isRunning of the dispatcher: through the
// runnable's table for the dispatcher class itself, through the members for
// a subclass.
bool DispInvalid(PyObject* self) {
    if (ExactDispatcher(self)) {
        const int r = refs->rbl->IsInvalid(self);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(Borrowed(self).attr(ZEQ_NAME("_isInvalid")));
}
bool DispInCease(PyObject* self) {
    if (ExactDispatcher(self)) {
        const int r = refs->rbl->InLcCeaseMode(self);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(Borrowed(self).attr(ZEQ_NAME("_isInLcCeaseMode")));
}
bool DispRunning(PyObject* self) {
    if (ExactDispatcher(self)) {
        const int r = refs->rbl->TaskQuery(self, zeqkit::capi::tpred::kRunning);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(Borrowed(self).attr(ZEQ_NAME("isRunning")));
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

py::object AgentTID(py::handle agent) {
    if (agent.is_none()) return py::none();
    if (AgentNative(agent, zeqkit::capi::rblmember::kAgentTaskID)) return Steal(refs->rbl->AgentTaskID(agent.ptr()));
    return agent.attr(ZEQ_NAME("_agentTaskID"));
}

bool AgentOperating(py::handle agent) {
    if (AgentNative(agent, zeqkit::capi::rblmember::kIsOperating)) {
        const int r = refs->rbl->IsOperating(agent.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(agent.attr(ZEQ_NAME("_isOperating")));
}

// agent._PushMessage(msg, dump, pld, bCustomPL_=flag, customDesCB_=cb, callback_=callback)
py::object AgentPush(py::handle agent, PyObject* msg, PyObject* dump, PyObject* pld, PyObject* flag, PyObject* cb,
                     PyObject* callback) {
    if (AgentNative(agent, zeqkit::capi::rblmember::kPushMessage)) {
        PyObject* args[] = {msg, dump, pld, flag, cb, callback};
        return Steal(refs->rbl->PushMessage(agent.ptr(), args));
    }
    PyObject* argv[] = {agent.ptr(), msg, dump, pld, flag, cb, callback};
    return Steal(PyObject_VectorcallMethod(ZEQ_NAME("_PushMessage").ptr(), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           refs->kwPush));
}

// An outcome of a push: abort, NOK (stop or cancel), or taken.
enum class Outcome { kTaken, kNOK, kAbort };
Outcome Classify(py::handle x) {
    int a = refs->xAbort.Holds(x.ptr());
    if (a < 0) a = Truth(x.attr(ZEQ_NAME("isAbort"))) ? 1 : 0;
    if (a) return Outcome::kAbort;
    int n = refs->xNOK.Holds(x.ptr());
    if (n < 0) n = Truth(x.attr(ZEQ_NAME("isNOK"))) ? 1 : 0;
    return n ? Outcome::kNOK : Outcome::kTaken;
}

// ------------------------------------------------------------ the message

bool ExactMessage(PyObject* msg) { return Py_TYPE(msg) == refs->message->messageType; }

py::object MsgPayload(PyObject* msg) {
    if (ExactMessage(msg)) return Steal(refs->message->Payload(msg));
    return Borrowed(msg).attr(ZEQ_NAME("payload"));
}
py::object MsgHeader(PyObject* msg) {
    if (ExactMessage(msg)) return Steal(refs->message->Header(msg));
    return Borrowed(msg).attr(ZEQ_NAME("header"));
}
py::object MsgUID(PyObject* msg) {
    if (ExactMessage(msg)) return Steal(refs->message->UniqueID(msg));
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
    py::object empty = refs->payloadCls();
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
    if (DispInvalid(self) || DispInCease(self) || !DispRunning(self)) {
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    const py::handle m(msg);
    bool admitted = false;
    if (ExactMessage(msg)) {
        admitted = refs->message->IsValid(msg) == 1;
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        const int inst = PyObject_IsInstance(msg, refs->iCoreMessage.ptr());
        if (inst < 0) throw py::error_already_set();
        admitted = inst == 1 && Truth(m.attr(ZEQ_NAME("isValid")));
    }
    if (admitted) admitted = !Truth(m.attr(ZEQ_NAME("isInternalMsg")));
    if (!admitted) {
        ReportNow({Report::kCodeOnly, kVFE64, 0, {}});
        return false;
    }

    // The payload.
    PayloadBack back(msg);
    py::object pldOrig = MsgPayload(msg);
    py::object pldDump = py::none(), plainPld = py::none(), desCB = py::none();
    enum { kNone, kObject, kCustom, kInline } mode = kNone;
    if (!pldOrig.is_none()) {
        if (!Truth(pldOrig.attr(ZEQ_NAME("isMarshalingRequired")))) {
            mode = kObject;
            pldOrig = Detach(msg);
            back.Arm(pldOrig);
        } else if (Truth(pldOrig.attr(ZEQ_NAME("isCustomMarshalingRequired")))) {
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

    // The message dump, once.
    py::object dump;
    if (Truth(m.attr(ZEQ_NAME("isFwMsg")))) {
        dump = Steal(PyObject_Vectorcall(refs->serializeFwMsg, &msg, 1, nullptr));
    } else {
        // The API's own message in its compact form; anything that form
        // leaves (also a payload that does not pickle) is pickled, which
        // reports its failures.
        if (const auto* xa = XMsgApiOf(msg)) dump = QuickOrEmpty(xa->Encode(msg));
        if (!dump || dump.is_none()) {
            PyObject* argv[] = {msg, Py_True};
            dump = Steal(PyObject_Vectorcall(refs->serializeObject, argv, 1, refs->kwTreatUser));
        }
    }
    if (dump.is_none()) return false;

    // The targets, under the API mutex.
    py::object header = MsgHeader(msg);
    py::object ma = D(self, dMA);
    if (ma.is_none()) {
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    py::object targets;
    bool whole = false;
    {
        zeqkit::MutexHold hold;
        const zeqkit::Under u = hold.Take(refs->lockApi, ma.ptr());
        if (u == zeqkit::Under::kError) throw py::error_already_set();
        if (u == zeqkit::Under::kRan && Whole(self)) {
            whole = true;
            py::object tr = D(self, dTR);
            PyObject* argv[] = {tr.ptr(), header.ptr()};
            targets = Steal(PyObject_VectorcallMethod(ZEQ_NAME("_GetAllDispatchTargets").ptr(), argv,
                                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        if (hold.Give() < 0) throw py::error_already_set();
    }
    if (!whole) {
        ReportNow({Report::kCodeOnly, kVFE63, 0, {}});
        return false;
    }
    if (targets.is_none()) {
        ReportNow({Report::kError, kUE61, kT001, {header}});
        return false;
    }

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
            const bool multi = py::len(targets) > 1;
            // Conflict-free sharing: an exact byte string is its own copy.
            py::object pushDump = multi ? PlainBytes(dump) : dump;
            py::object pushPld = py::none(), flag = py::none();
            if (mode == kObject) {
                pushPld = pldOrig;
                flag = py::bool_(false);
            } else if (mode == kCustom) {
                if (multi) plainPld = PlainBytes(pldDump);
                pushPld = multi ? plainPld : pldDump;
                flag = py::bool_(true);
            }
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
                // The look-up gives operating receivers only: one that is no
                // longer valid or operating here ended meanwhile. What is
                // dropped for it is reported, as in the back-log pass, and is
                // no error of the sender.
                py::object agent = TargetAgent(dt);
                py::object atid = Truth(dt.attr(ZEQ_NAME("isValid"))) ? AgentTID(agent) : py::none();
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
                py::object res = AgentPush(agent, msg, pushDump.ptr(), pushPld.ptr(), flag.ptr(), desCB.ptr(),
                                           callback.ptr());
                if (!DispRunning(self)) {
                    stopped = true;
                    break;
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
                                        retryMap.ptr(), linePld.ptr(), flag.ptr(), desCB.ptr()};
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

zeqkit::capi::SvcDispApi dispApi = {zeqkit::capi::kSvcDispApiVersion, nullptr, DispatchEntry};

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
        if (const auto* xa = g_xmsgApi.load(std::memory_order_acquire)) msg = QuickOrEmpty(xa->Decode(dump));
        if (!msg || msg.is_none()) {
            PyObject* argv[] = {dump, Py_True};
            msg = Steal(PyObject_Vectorcall(refs->deserializeData, argv, 1, refs->kwTreatUser));
        }
    } else {
        msg = Steal(PyObject_Vectorcall(refs->deserializeFwMsg, &dump, 1, nullptr));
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
                    py::object res = AgentPush(agent, msg.ptr(), dump.ptr(), pld.ptr(), bC.ptr(), cb.ptr(),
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
            if (PyList_SetSlice(p.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
            for (const py::object& id : pending)
                if (PyList_Append(p.ptr(), id.ptr()) < 0) throw py::error_already_set();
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
    refs->coreMessage = ImportFrom(m, "_rfw.fwssys.fwmsg.msg.coremessage", "_CoreMessage");
    refs->coreQueue = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.corequeue", "_CoreQueue");
    refs->dispFilter = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispsieve", "_DispatchFilter");
    refs->dispRegistry = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchRegistry");
    refs->codesCls = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->textIDs = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->tdb = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    // The empty payload that takes a detached payload's place (not bound here).
    refs->payloadCls = zeqkit::Import("_rfw.fwssys.fwmsg.msg.corepayload").attr("_CorePayload");
    py::object target = zeqkit::Import("_rfw.fwssys.fwmsg.disp.dispdirectory").attr("_DispatchTarget");
    refs->targetType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(target));
    refs->tA.Bind(reinterpret_cast<PyObject*>(refs->targetType), "_DispatchTarget__a");
    refs->tC.Bind(reinterpret_cast<PyObject*>(refs->targetType), "_DispatchTarget__c");
    refs->keptTarget.Bind(refs->targetType, {"_dispatchAgent", "_dispatchCallback"});

    // Resolved once for the per-message paths.
    refs->serializeFwMsg = zeqkit::Keep(refs->coreMessage.attr("SerializeFwMsg"));
    refs->deserializeFwMsg = zeqkit::Keep(refs->coreMessage.attr("DeserializeFwMsg"));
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
    refs->message = zeqkit::capi::ImportCoreMessageApi();
    refs->rbl = zeqkit::capi::ImportRunnableApi();
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->share || !refs->queue || !refs->message || !refs->rbl || !refs->lockApi) throw py::error_already_set();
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

}  // namespace

PYBIND11_MODULE(svcdisp, m, py::mod_gil_not_used()) {
    m.doc() = "The dispatcher service.";
    refs.Create();
    BindImports(m);
    DefineRetryMap(m);
    DefineBackLogLine(m);
    DefineDispatcher(m);
    m.def("_DroppedMessageCount", []() { return refs->dropped.load(std::memory_order_relaxed); },
          "How many times a message was dropped for one of its receivers since the process started.");
    m.def("_ReportDiscardedOnEnd", &ReportDiscardedOnEnd, py::arg("agent_"), py::arg("count_"),
          "Counts and reports (one urgent warning) the messages the receiver agent_ (a user task's runnable) ends\n"
          "without processing: they were delivered to it and are thrown away.");
}
