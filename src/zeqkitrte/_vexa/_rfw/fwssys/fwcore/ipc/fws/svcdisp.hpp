// The dispatcher service's module: what its units share (the module state,
// the reports of a dispatch or a cycle, and the functions of each unit the
// other calls). svcdisp.cpp: the module, the retry map, the back-log line,
// registration and the singleton; svcdisp_dispatch.cpp: the dispatch of a
// message and the delivery cycle.
#pragma once

#include <zeqkit/capi/corequeue.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/dispdirectory.hpp>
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
#include <zeqkit/threadcopy.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace svcdisp {

using zeqkit::ImportFrom;
using zeqkit::Ref;
using zeqkit::Truth;

// ------------------------------------------------------------ module state

enum Txt : std::size_t {
    kT001, kT002, kT003, kT004, kT005, kT007, kT008, kT009, kT010, kT011, kT012, kT013, kToString, kSep,
    kT014, kT015, kT016, kT017, kT018, kT019, kT020, kT021, kTxtCount
};
inline constexpr const char* kTxtNames[kTxtCount] = {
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
inline constexpr const char* kCodeNames[kCodeCount] = {"VFE_00061", "VFE_00062", "VFE_00063", "VFE_00064", "UE_00056",
                                                "UE_00057",  "UE_00058",  "UE_00059",  "UE_00060",  "UE_00061",
                                                "UE_00150",  "UE_00151",  "UE_00152"};

inline constexpr long kIrrespThreshold = 9;  // __IRRESP_THRESHOLD
inline constexpr long kMaxRetryCount = 3;    // _DispBackLogLine._MAX_RETRY_COUNT
inline constexpr int kQueueCapacity = 200;   // the default capacity of a bounded _CoreQueue

// The dispatcher's slots, in declaration order.
enum DS : int { dA = 0, dMA, dMD, dTR, dIQ, dP, dIAM, dCount };
inline constexpr const char* kDispSlots[dCount] = {"__a", "__ma", "__md", "__tr", "__iq", "__p", "__iam"};
// The retry map's and the back-log line's slots.
enum MS : int { mMR = 0, mMap, mCount };
inline constexpr const char* kMapSlots[mCount] = {"__mr", "__map"};
enum LS : int { lRC = 0, lRM, lM, lAT, lBC, lBX, lUID, lDM, lDP, lCB, lCount };
inline constexpr const char* kLineSlots[lCount] = {"__rc", "__rm", "__m", "__at", "__bC", "__bX", "__uid", "__dm", "__dp", "__cb"};

struct Refs {
    py::object ipayload, ssshare, logport, vlogport, fwService, mutexCls, rblType, taskXSheet, profile, rightFlag,
        slotsBase, serdes, iCoreMessage, coreQueue, dispFilter, dispRegistry, codesCls, textIDs, tdb,
        timeout, timeAlert;
    // The message model's message and payload, bound by the first message
    // (a run that dispatches none loads neither module): _CoreMessage, its
    // SerializeFwMsg and DeserializeFwMsg, _CorePayload.
    std::atomic<PyObject*> coreMessage{nullptr}, serializeFwMsg{nullptr}, deserializeFwMsg{nullptr},
        payloadCls{nullptr};
    PyObject* serializeObject = nullptr;   // _SerDes.SerializeObject
    PyObject* deserializeData = nullptr;   // _SerDes.DeserializeData
    PyObject* kwTreatUser = nullptr;       // ("bTreatAsUserError_",)
    PyObject* kwPush = nullptr;            // ("bCustomPL_", "customDesCB_", "callback_")
    PyObject* kwDes = nullptr;             // ("pldDump_", "bCustomPL_", "customDesCB_")
    PyObject* codes[kCodeCount] = {};      // the error-code members
    zeqkit::HotTexts<kTxtCount> texts;
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    const zeqkit::capi::CoreQueueApi* queue = nullptr;
    const zeqkit::capi::RunnableApi* rbl = nullptr;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    zeqkit::MemberSet xAbort, xNOK;  // _EExecutionCmdID: isAbort, isNOK
    // The first object of that class found in neither set (a taken push),
    // compared only: stored once, with a reference kept for the process
    // (an object made of the class that is no member could go otherwise,
    // and another answer take its address).
    std::atomic<PyObject*> taken{nullptr};
    zeqkit::ClassHandle cls, mapCls, lineCls;
    zeqkit::Slot d[dCount], m[mCount], l[lCount];
    // What the dispatcher's own class finds for the members its native path
    // stands for (a replaced one sends the call through the member).
    zeqkit::KeptMembers keptDispatch, keptState, keptDeserialize;
    // A dispatch target's agent and callback, read from its slots while the
    // target is exactly a _DispatchTarget whose class keeps its properties.
    PyTypeObject* targetType = nullptr;
    zeqkit::Slot tA, tC;
    zeqkit::KeptMembers keptTarget;
    // The registry's per-message look-up (_GetAllDispatchTargets): its C
    // method straight while the registry's class holds it.
    zeqkit::KeptMethod regTargets;
    // The registry class, and its look-up as the class holds it at load: a
    // look-up of exactly that class runs no application code of its own.
    PyTypeObject* registryType = nullptr;
    zeqkit::KeptMembers keptRegistry;
    // The registry's table: that look-up without a list for one target.
    const zeqkit::capi::DispDirectoryApi* dir = nullptr;
    // A message's payload and header, and the payload's marshaling kinds,
    // as each dispatch reads them: through the C getters their classes
    // hold, by name once a class holds anything else.
    zeqkit::KeptGetter readPayload, readHeader, readMarshaling, readCustomMarshaling;
    // Messages dropped for a receiver since the process started (one per
    // message and receiver), for the log summary.
    std::atomic<long long> dropped{0};
};
extern zeqkit::ModuleState<Refs> refs;
// The messaging API's message table, once found (svcdisp.cpp).
extern zeqkit::LateApi<zeqkit::capi::XMsgObjImplApi> g_xmsgApi;
// The message model's table, bound by the first message (svcdisp.cpp).
extern zeqkit::LateApi<zeqkit::capi::CoreMessageApi> g_coreMsgApi;

// ------------------------------------------------------------ functions of the units

const zeqkit::capi::XMsgObjImplApi* XMsgApi();
const zeqkit::capi::CoreMessageApi* CoreMsgApi();
PyObject* SerializeFwMsg();
PyObject* DeserializeFwMsg();
py::object CorePayloadCls();
const zeqkit::capi::XMsgObjImplApi* XMsgApiOf(PyObject* msg);
py::object Steal(PyObject* p);
py::object Borrowed(PyObject* p);
py::object QuickOrEmpty(PyObject* r);
PyObject* Code(int c);
py::object GetSlot(const zeqkit::Slot& s, PyObject* o);
void SetSlot(const zeqkit::Slot& s, PyObject* o, PyObject* v);
py::object D(PyObject* self, int i);
// The sending threads' copies of the members every dispatch reads first
// (svcdisp_dispatch.cpp); the release of the members drops them.
struct FirstCopyTag;
using FirstCopies = zeqkit::ThreadCopy<FirstCopyTag>;
void SetD(PyObject* self, int i, PyObject* v);
py::object AgentAlias(const py::object& agent);
py::object JoinIDs(const std::vector<py::object>& ids);
long long AsLong(PyObject* v, bool* ok);
bool AtOrAbove(PyObject* count, PyObject* max);
py::object PlainBytes(py::handle v);
bool MapIsThresholdReached(PyObject* map, PyObject* tid);
void MapRemove(PyObject* map, PyObject* tid);
py::object MapUpdateByList(PyObject* map, py::handle lstTasks);
void MapCleanUp(PyObject* map);
void DefineRetryMap(py::module_& m);
py::object NewRetryMap(long maxRetry, py::handle dict);
py::object L(PyObject* line, int i);
bool IsLine(PyObject* x);
py::object LineMessage(PyObject* line);
py::object LineUpdateTargets(PyObject* line, py::handle lst);
void LineCleanUp(PyObject* line);
void CleanUpLine(py::handle line);
void DefineBackLogLine(py::module_& m);
bool ExactDispatcher(PyObject* self);
bool DispInvalid(PyObject* self);
bool DispInCease(PyObject* self);
bool DispRunning(PyObject* self);
bool Whole(PyObject* self);
py::object TargetAgent(py::handle dt);
py::object TargetCallback(py::handle dt);
bool AgentNative(py::handle agent, int member);
// Whether the agent's class keeps the runnables' own _isOperating,
// _agentTaskID and _PushMessage (one answer for the direct delivery's three
// calls); the three below take it as known (native) instead of asking again,
// with the sending thread's dispatch state when it is at hand (send).
bool AgentNativeDirect(py::handle agent);
py::object AgentTID(py::handle agent, bool native = false, zeqkit::capi::SendState* send = nullptr);
bool AgentOperating(py::handle agent, bool native = false, zeqkit::capi::SendState* send = nullptr);
// What a push answered: the runnables' own table answers one of its
// execution commands borrowed (kept by that module for the run), a replaced
// member a new reference (held).
struct Pushed {
    PyObject* cmd = nullptr;
    py::object hold;
    explicit operator bool() const { return cmd != nullptr; }
};
Pushed AgentPush(py::handle agent, PyObject* msg, PyObject* dump, PyObject* pld, PyObject* flag, PyObject* cb,
                 PyObject* callback, bool native = false, zeqkit::capi::SendState* send = nullptr);
bool ExactMessage(PyObject* msg);
py::object MsgPayload(PyObject* msg);
py::object MsgHeader(PyObject* msg);
py::object MsgUID(PyObject* msg);
py::object Attach(PyObject* msg, PyObject* pld);
py::object Detach(PyObject* msg);
py::object QueueSize(py::handle iq);
py::object QueuePop(py::handle iq);
bool QueuePush(py::handle iq, py::handle x);
bool Dispatch(PyObject* self, PyObject* msg);
int DispatchEntry(PyObject* disp, PyObject* msg);
PyObject* DispatchFast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
py::object DeserializeMsg(PyObject* bX, PyObject* uid, PyObject* dump, PyObject* pld, PyObject* bC, PyObject* cb);
PyObject* DeserializeFast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
py::object LineField(py::handle line, int slot, const char* prop);
py::object LineMsg(py::handle line);
bool RunCycle(PyObject* self);
py::object UnderApiMutex(PyObject* self, const std::function<py::object(py::object)>& call, py::object refused);
bool RegistrationOpen(PyObject* self);
py::object FilterRequest(py::handle self, py::object dispSieve_, py::object dispAgent_, py::object callback_,
                         const char* op);
py::object ClsAttr(const char* n);
void SetClsAttr(const char* n, py::handle v);
void Construct(py::handle self);
py::object GetInstance(py::object bCreate_);
void ReleaseMembers(PyObject* self);
void CleanUpDispatcher(py::handle self);
py::object NumRegistrations(py::handle self);
void DefineDispatcher(py::module_& m);
void BindImports(py::module_& m);
void ReportDiscardedOnEnd(py::object agent, long long count);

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

void ReportNow(const Report& r);
bool MapUpdate(PyObject* map, PyObject* tid, bool warn, Reports* later);
void DropLine(py::handle line, Reports& later, std::size_t why, bool reported);

// An outcome of a push: abort, NOK (stop or cancel), or taken.
enum class Outcome { kTaken, kNOK, kAbort };
Outcome Classify(const Pushed& p);

extern zeqkit::capi::SvcDispApi dispApi;
extern PyMethodDef dispatchDef;
extern PyMethodDef deserializeDef;

}  // namespace svcdisp
