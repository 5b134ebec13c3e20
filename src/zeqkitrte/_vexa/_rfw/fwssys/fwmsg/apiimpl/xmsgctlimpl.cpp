// The messaging request manager _XMsgCtlImpl: the framework side of the two
// messaging calls of user code, a send to one task (_SendXMsg) and a
// broadcast to all tasks (_BroadcastXMsg). Both run on the thread of the
// task that sends and answer the unique number of the message handed over
// for dispatch, or 0 when nothing was sent.
//
// A request passes the messaging gate, then the checks of __ProcSendRequest
// (the run-time gate, the sender, the receiver, label and cluster with the
// automatic creation of clusters, the payload), which build the API header
// and the API message with a fresh unique number, then the hand-over to the
// sending user task (_ClientTask._SendXMsg) and the release of the message.
// A refusal is reported as a user error through logport with its code and
// the text of its identifier (the common lead-in text first), or is silent;
// it never raises. A refused request draws no unique number and leaves no
// header or message behind. After a hand-over that did not go out, the
// caller's payload is left as it was: a payload object the caller passed is
// taken out of the message before the release, and a wrapper made from the
// caller's dictionary gives the dictionary up first.
//
// Hot (per message): every check is plain C. The switches that decide the
// common case are atomics read through the native tables of svcsshare,
// coreapiconnap (with coreapiconn's for the gate), liferunstate and
// tasktools; the counter, the header and the message through those of
// coremessage, xmsgheadimpl and xmsgobjimpl. The lead-in text and the
// printable ids are made only for a report. What the interpreter may replace
// on purpose is looked up by its interned name per call: the rare switches of
// svcsshare (only in the cases that ask them; the sender-queue switch of step
// 4 natively while the module holds its own, and before the sender's flag
// where that flag is its configuration's own plain read), the cluster map's
// two statics (only under __ma), _HMCP (the gateway's own called through the
// gateway's table while this module's namespace holds it), _ClientTask.
// _SendXMsg and logport's report functions. Whether svcsshare's namespace
// and this module's still hold what they held is asked again only after a
// change of either (svcsshare's count of namespace changes counts both).
// The task objects are user classes: their properties are read by interned
// names, each once, or, for a front-end task whose classes keep them, all at
// once from its user task through the user tasks' table (clienttask).
//
// The one lock, the class lock __ma (native, re-entrant, rank 2: an object
// lock), is held only around the cluster map's membership test and update
// of a request that names both a label and a cluster; its holder calls
// IsClusterMember, _IsAutoCreateClusterEnabled and UpdateCluster and
// nothing else, and a waiting thread detaches.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/apigate.hpp>
#include <zeqkit/capi/clienttask.hpp>
#include <zeqkit/capi/coreapiconn.hpp>
#include <zeqkit/capi/coreapiconnap.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/liferunstate.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/capi/xmsgheadimpl.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/compactint.hpp>
#include <zeqkit/dictwatch.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <initializer_list>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// The texts of the reports, by index.
enum Txt : std::size_t {
    tMid = 0, t014, t002, t028, t029, t032, t019, t016, t031, t017, t018, t021, t020, t027, t022, t033, t023, t026,
    t024, t030, t034, t035, t015, tAnnex, kTxtCount
};
constexpr const char* kTxtNames[kTxtCount] = {
    "eLogMsg_ZeqMsgMgrImpl_TID_013", "eLogMsg_ZeqMsgMgrImpl_TID_014", "eLogMsg_ZeqMsgMgrImpl_TID_002",
    "eLogMsg_ZeqMsgMgrImpl_TID_028", "eLogMsg_ZeqMsgMgrImpl_TID_029", "eLogMsg_ZeqMsgMgrImpl_TID_032",
    "eLogMsg_ZeqMsgMgrImpl_TID_019", "eLogMsg_ZeqMsgMgrImpl_TID_016", "eLogMsg_ZeqMsgMgrImpl_TID_031",
    "eLogMsg_ZeqMsgMgrImpl_TID_017", "eLogMsg_ZeqMsgMgrImpl_TID_018", "eLogMsg_ZeqMsgMgrImpl_TID_021",
    "eLogMsg_ZeqMsgMgrImpl_TID_020", "eLogMsg_ZeqMsgMgrImpl_TID_027", "eLogMsg_ZeqMsgMgrImpl_TID_022",
    "eLogMsg_ZeqMsgMgrImpl_TID_033", "eLogMsg_ZeqMsgMgrImpl_TID_023", "eLogMsg_ZeqMsgMgrImpl_TID_026",
    "eLogMsg_ZeqMsgMgrImpl_TID_024", "eLogMsg_ZeqMsgMgrImpl_TID_030", "eLogMsg_ZeqMsgMgrImpl_TID_034",
    "eLogMsg_ZeqMsgMgrImpl_TID_035", "eLogMsg_ZeqMsgMgrImpl_TID_015", "eMisc_Shared_Disabled_Subsys_Msg"};

// The error codes of the reports, by index.
enum Code : int {
    c236 = 0, c195, c196, c197, c198, c199, c200, c202, c203, c205, c206, c207, c208, c155, c156, c157, c158, c192,
    c193, kCodeCount
};
constexpr const char* kCodeNames[kCodeCount] = {
    "UE_00236", "UE_00195", "UE_00196", "UE_00197", "UE_00198", "UE_00199", "UE_00200", "UE_00202", "UE_00203",
    "UE_00205", "UE_00206", "UE_00207", "UE_00208", "UE_00155", "UE_00156", "UE_00157", "UE_00158", "UE_00192",
    "UE_00193"};

// The names asked per request, interned at load.
enum Name : int {
    nIsDetached = 0, nTaskUID, nIsRunning, nIsStopping, nIsCanceling, nTaskConfig, nIsXQueue, nCurrentError,
    nIsCustomMarshaling, nIsValidPayload, nNumParameters, nDetachContainer, nValue, nCleanUp, nHeader,
    nSenderXQMandatory, nAnonymous, nSelfMessaging, nCustomSerDes, nAutoCreate, nWarnOnDisabled, nIsClusterMember,
    nUpdateCluster, nGetMainXTask, nSendXMsg, nLogErrorEC, nLogWarning, nLogUrgentWarning, nHMCP, nHMLZAC, nFormat, kNameCount
};
constexpr const char* kNames[kNameCount] = {
    "isDetachedFromFW", "taskUID", "isRunning", "isStopping", "isCanceling", "taskConfig", "isExternalQueueEnabled",
    "currentError", "isCustomMarshalingRequired", "isValidPayload", "numParameters", "DetachContainer", "value",
    "CleanUp", "header", "_IsSenderExternalQueueSupportMandatory", "_IsAnonymousAddressingEnabled",
    "_IsSelfExternalMessagingEnabled", "_IsCustomPayloadSerDesEnabled", "_IsAutoCreateClusterEnabled",
    "_WarnOnDisabledSubsysMsg", "IsClusterMember", "UpdateCluster", "_GetMainXTask", "_SendXMsg", "_LogErrorEC",
    "_LogWarning", "_LogUrgentWarning", "_HMCP", "_HMLZAC", "format"};

// The state properties a request reads of the sending and the receiving
// task, as the API task class _XTask holds them: read through their getters
// while the task's class keeps them, by name once one is overridden or
// replaced. The class is bound by the first request (its module loads after
// this one).
enum TaskRead : int { trDetached = 0, trTaskUID, trRunning, trStopping, trCanceling, trTaskConfig, kTaskReadCount };
constexpr const char* kTaskReadNames[kTaskReadCount] = {"isDetachedFromFW", "taskUID", "isRunning", "isStopping",
                                                        "isCanceling", "taskConfig"};
constexpr const char* kApiTaskModule = "_rfwg.apigatee";

static_assert(+trDetached == +nIsDetached && +trTaskUID == +nTaskUID && +trRunning == +nIsRunning &&
              +trStopping == +nIsStopping && +trCanceling == +nIsCanceling && +trTaskConfig == +nTaskConfig);

struct Refs {
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    const zeqkit::capi::CoreApiConnApApi* ap = nullptr;
    // The connector base's, once its module is loaded (it may load later).
    zeqkit::LoadedApi<zeqkit::capi::CoreApiConnApi> conn{zeqkit::capi::kCoreApiConnApiKey};
    const zeqkit::capi::TaskToolsApi* tools = nullptr;
    const zeqkit::capi::MsgConstsApi* ids = nullptr;
    const zeqkit::capi::CoreMessageApi* counter = nullptr;
    const zeqkit::capi::XMsgHeadImplApi* hdr = nullptr;
    const zeqkit::capi::ClientTaskApi* ct = nullptr;
    const zeqkit::capi::XMsgObjImplApi* xmsg = nullptr;
    std::atomic<const zeqkit::capi::LifeRunStateApi*> runState{nullptr};  // found on first use
    PyObject* moduleDict = nullptr;  // this module's globals (_HMCP)
    PyObject* hmcp = nullptr;        // the gateway's _HMCP, as imported at load
    // What hmcp does, called natively (with the new payload's count where
    // the payload's class answers it): set while hmcp is the gateway's own.
    PyObject* (*makePayload)(PyObject* cont, PyObject** num) = nullptr;
    // Whether moduleDict still holds hmcp under _HMCP, kept while the
    // watched namespaces are unchanged (nsChanges null: asked per send).
    const std::atomic<unsigned long long>* nsChanges = nullptr;
    zeqkit::DictAnswer hmcpHeld;
    PyObject* ssshare = nullptr;     // the module svcsshare
    PyObject* logport = nullptr;     // the module logport
    PyObject* clientTask = nullptr;  // _ClientTask
    PyObject* svcSShare = nullptr;   // _SvcSShare
    PyObject* clusterMap = nullptr;  // _MsgClusterMap
    PyTypeObject* predefined = nullptr;  // EXmsgPredefinedID
    PyObject* dontCare = nullptr;
    PyObject* broadcast = nullptr;
    PyObject* mainTask = nullptr;
    PyObject* minValue = nullptr;    // EXmsgPredefinedID.MinUserDefinedID.value
    PyObject* intEnum = nullptr;     // enum.IntEnum
    PyObject* ipayload = nullptr;
    PyObject* ixpayload = nullptr;
    PyObject* irctask = nullptr;
    PyObject* ixtask = nullptr;      // _IXTask
    PyObject* ipayloadName = nullptr;
    PyObject* ixpayloadName = nullptr;
    PyObject* dictName = nullptr;
    PyObject* zero = nullptr;
    PyObject* one = nullptr;
    PyObject* kwAnnex = nullptr;     // ("annexID_",)
    PyObject* kwCont = nullptr;      // ("cont_",)
    PyObject* codes[kCodeCount] = {};
    PyObject* names[kNameCount] = {};
    zeqkit::HotTexts<kTxtCount> texts;
    std::atomic<PyObject*> apiTaskModule{nullptr};
    std::atomic<const zeqkit::KeptOnClasses*> taskReads{nullptr};  // bound once, kept for the process
    // A payload's isValidPayload and numParameters, read through the C
    // getters its class holds (per class state; anything else by name).
    zeqkit::KeptGetter validPayload, numParameters;
    // A task configuration's isExternalQueueEnabled (sender and receiver),
    // through the C getter its class holds.
    zeqkit::KeptGetter xqEnabled;
    zeqkit::KeptClassAttr handOver;  // _ClientTask._SendXMsg, while the class keeps it
    // The share's switch of step 4, asked per message of a sender without an
    // external queue: natively while the module holds its own function.
    zeqkit::KeptFunction senderXQ;
    // The class lock __ma: see the head of this file.
    zeqkit::ReentrantLock ma{zeqkit::LockRank::kObject, "_XMsgCtlImpl.__ma"};
};
zeqkit::ModuleState<Refs> refs;

PyObject* N(int i) { return refs->names[i]; }

// a == b for the ids and counts of a request: two exact ints of one digit
// (task ids, parameter counts) compared in place, anything else as Python
// compares. 1, 0, -1 with an error set.
int SameValue(PyObject* a, PyObject* b) {
    Py_ssize_t x = 0, y = 0;
    if (zeqkit::CompactInt(a, x) && zeqkit::CompactInt(b, y)) return x == y;
    return PyObject_RichCompareBool(a, b, Py_EQ);
}

// ---------------------------------------------------------------- small helpers

// isinstance(obj, cls) for the classes of these checks, none of which has a
// metaclass of its own that answers the test (1 or 0).
int IsA(PyObject* obj, PyObject* cls) { return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls)); }
// The same for enum.IntEnum, a class derived from int: what is no int is
// answered by its type's flags, without a walk of its class's bases.
int IsIntEnum(PyObject* obj) { return PyLong_Check(obj) && IsA(obj, refs->intEnum); }

// obj.name() by an interned name: a new reference, null with an error set.
PyObject* CallNoArgs(PyObject* obj, int name) { return PyObject_CallMethodNoArgs(obj, N(name)); }

// The truth of a switch of svcsshare, asked by its name on the module.
int Switch(int name) {
    Ref v(CallNoArgs(refs->ssshare, name));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

const zeqkit::capi::LifeRunStateApi* RunStateApi() {
    const auto* a = refs->runState.load(std::memory_order_acquire);
    if (a) return a;
    a = zeqkit::ImportApi<zeqkit::capi::LifeRunStateApi>(zeqkit::capi::kLifeRunStateModule,
                                                         zeqkit::capi::kLifeRunStateApiName,
                                                         zeqkit::capi::kLifeRunStateApiVersion);
    if (!a) {
        PyErr_Clear();  // the holder is then asked through its query
        return nullptr;
    }
    refs->runState.store(a, std::memory_order_release);
    return a;
}

// _HMDivCF()._HMLZAC(): whether the lifecycle's shutdown is engaged. 1, 0,
// -1 with an error set.
int ShutdownEngaged() {
    PyObject* h = refs->share->RunStateHolder();  // borrowed: the share keeps every holder
    if (!h) return PyErr_Occurred() ? -1 : 0;
    if (const auto* a = RunStateApi(); a && Py_TYPE(h) == a->holderType)
        return zeqkit::capi::RstShutdownEngaged(a->StateWord(h)) ? 1 : 0;
    Ref r(CallNoArgs(h, nHMLZAC));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The kept task properties, bound on first use; null (no error) when the
// API task class cannot be had, and every read goes by name then.
const zeqkit::KeptOnClasses* TaskReads() {
    if (const auto* k = refs->taskReads.load(std::memory_order_acquire)) return k;
    PyObject* m = zeqkit::LateModule(refs->apiTaskModule, kApiTaskModule);
    Ref cls(m ? PyObject_GetAttrString(m, "_XTask") : nullptr);
    if (!cls || !PyType_Check(cls.get())) {
        PyErr_Clear();  // read by name, as any other task object
        return nullptr;
    }
    auto* k = new zeqkit::KeptOnClasses();
    try {
        k->Bind(reinterpret_cast<PyTypeObject*>(cls.get()), kTaskReadNames, kTaskReadCount);
    } catch (const std::exception&) {
        delete k;
        return nullptr;
    }
    const zeqkit::KeptOnClasses* expected = nullptr;
    if (!refs->taskReads.compare_exchange_strong(expected, k, std::memory_order_acq_rel)) {
        delete k;
        return expected;
    }
    return k;
}

// Property i of a task object: a new reference, or null with an error set.
PyObject* TaskGet(PyObject* task, int i) {
    const auto* k = TaskReads();
    return k ? k->ReadOn(i, task) : PyObject_GetAttr(task, N(i));  // the names share their order
}
int TaskTruth(PyObject* task, int i) {
    Ref v(TaskGet(task, i));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
// Whether property i of task's class is the API task's own (a re-read would
// answer what the last read did).
bool TaskKeeps(PyObject* task, int i) {
    const auto* k = TaskReads();
    return k && k->Kept(Py_TYPE(task), i);
}

// What a send reads of a front-end task (the properties of kTaskReadNames),
// from one read of its user task where the user tasks' table answers for
// it; otherwise unread (have false: each property is read as before).
struct TaskFacts {
    bool have = false;
    int detached = 0, running = 0, stopping = 0, canceling = 0;
    Ref uid, cfg;

    // 0, or -1 with an error set.
    int Read(PyObject* task, unsigned which) {
        zeqkit::capi::ClientTaskFacts f{};
        const int r = refs->ct->FrontEndFacts(task, which, &f);
        if (r <= 0) return r;
        have = true;
        detached = !f.attached;
        running = f.running;
        stopping = f.stopping;
        canceling = f.canceling;
        uid = Ref(f.taskUID);
        cfg = Ref(f.taskConfig);
        return 0;
    }
};

// ---------------------------------------------------------------- reports (cold)

// Codes of Report() for a warning without error code: a framework warning,
// or an urgent one, printed at every log level, for a refusal whose reason
// the user must see (a framework warning is filtered at the default level).
constexpr int kWarn = -1;
constexpr int kUrgentWarn = -2;

// The text of txt filled with args; a report through logport: _LogErrorEC
// with the code, or a warning (kWarn, kUrgentWarn) without one. 0, or -1
// with an error set.
int Report(int code, std::size_t txt, std::initializer_list<PyObject*> args) {
    Ref text(refs->texts.Get(txt));
    if (!text) return -1;
    Ref fmt(PyObject_GetAttr(text.get(), N(nFormat)));
    if (!fmt) return -1;
    PyObject* argv[12];
    Py_ssize_t n = 0;
    for (PyObject* a : args) argv[n++] = a;
    Ref msg(PyObject_Vectorcall(fmt.get(), argv, n, nullptr));
    if (!msg) return -1;
    const Name fnName = code == kUrgentWarn ? nLogUrgentWarning : code < 0 ? nLogWarning : nLogErrorEC;
    Ref fn(PyObject_GetAttr(refs->logport, N(fnName)));
    if (!fn) return -1;
    Ref r;
    if (code < 0) {
        r = Ref(PyObject_CallOneArg(fn.get(), msg.get()));
    } else {
        PyObject* cargs[2] = {refs->codes[code], msg.get()};
        r = Ref(PyObject_Vectorcall(fn.get(), cargs, 2, nullptr));
    }
    return r ? 0 : -1;
}

// A request the framework cannot serve any more, or not yet (its connector
// not published, its shut-down engaged): refused with an urgent warning, so
// that a message dropped then is never dropped unseen. 0, or -1 with an
// error set.
int RefuseUnavailable() { return Report(kUrgentWarn, t015, {}); }

// A receiver that is not running (any more): refused as unavailable while
// the framework shuts down, else reported as not running. 0, or -1 with an
// error set.
int RefuseNotRunning(PyObject* mid, PyObject* rcvIn) {
    const int engaged = ShutdownEngaged();
    if (engaged != 0) return engaged < 0 ? -1 : RefuseUnavailable();
    return Report(c205, t020, {mid, rcvIn});
}

// The lead-in text and the printable ids of a request, made for its first
// report only (the values they are made of do not change within it).
struct ReportArgs {
    Ref mid, a1, a2, a3, a4;
    bool ids = false;
    int Mid() {
        if (!mid) mid = Ref(refs->texts.Get(tMid));
        return mid ? 0 : -1;
    }
    int Ids(PyObject* lbl, PyObject* clr, PyObject* snd, PyObject* rcv) {
        if (ids) return 0;
        a1 = Ref(refs->ids->StringizeID(lbl));
        if (!a1) return -1;
        a2 = Ref(refs->ids->StringizeID(clr));
        if (!a2) return -1;
        a3 = Ref(refs->ids->StringizeID(snd));
        if (!a3) return -1;
        a4 = Ref(refs->ids->StringizeID(rcv));
        if (!a4) return -1;
        ids = true;
        return 0;
    }
};

// ---------------------------------------------------------------- label and cluster

// Step 3 and 4 of the label and cluster check for one id: 1 accepted (*out
// a new reference to what goes on), 0 refused, -1 with an error set.
int CheckId(PyObject* id, bool dontCare, PyObject** out) {
    *out = nullptr;
    const int isEnum = IsIntEnum(id);
    if (isEnum < 0) return -1;
    if (isEnum) {
        if (dontCare) {
            *out = Py_NewRef(id);
            return 1;
        }
        Ref v(PyObject_GetAttr(id, N(nValue)));
        if (!v) return -1;
        const int below = PyObject_RichCompareBool(v.get(), refs->minValue, Py_LT);
        if (below != 0) return below < 0 ? -1 : 0;
        // A plain int for the cluster map.
        *out = PyLong_CheckExact(v.get()) ? v.release() : PyNumber_Index(v.get());
        return *out ? 1 : -1;
    }
    if (!PyLong_Check(id)) return 0;
    const int below = PyObject_RichCompareBool(id, refs->minValue, Py_LT);
    if (below != 0) return below < 0 ? -1 : 0;
    *out = Py_NewRef(id);
    return 1;
}

// __HelperA: 1 when label and cluster are accepted, 0 refused, -1 with an
// error set. Reports nothing.
int HelperA(PyObject* lbl, PyObject* clr, bool dcLbl, bool dcClr, bool bcast) {
    if (dcLbl) {
        if (bcast) return 0;
        if (dcClr) return 1;
    }
    PyObject* l = nullptr;
    int r = CheckId(lbl, dcLbl, &l);
    if (r <= 0) return r;
    Ref lHold(l);
    PyObject* c = nullptr;
    r = CheckId(clr, dcClr, &c);
    if (r <= 0) return r;
    Ref cHold(c);
    if (dcLbl || dcClr) return 1;
    // Membership test and update as one step among senders.
    zeqkit::ReentrantGuard g(refs->ma);
    if (!g.held()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_XMsgCtlImpl: the cluster lock was not taken");
        return -1;
    }
    PyObject* margs[3] = {refs->clusterMap, c, l};  // the cluster first
    Ref isMember(PyObject_VectorcallMethod(N(nIsClusterMember), margs, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!isMember) return -1;
    const int member = PyObject_IsTrue(isMember.get());
    if (member != 0) return member < 0 ? -1 : 1;
    const int autoCreate = Switch(nAutoCreate);
    if (autoCreate <= 0) return autoCreate < 0 ? -1 : 1;
    PyObject* uargs[3] = {refs->clusterMap, c, l};
    Ref updated(PyObject_VectorcallMethod(N(nUpdateCluster), uargs, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!updated) return -1;
    const int ok = PyObject_IsTrue(updated.get());
    return ok < 0 ? -1 : ok;
}

// ---------------------------------------------------------------- the request

// What a request gives its sender: the message and the sending task, both
// null for a refusal.
struct Outcome {
    Ref msg, snd;
    // The sender's attached and id as the request read them from its user
    // task (sndKnown), for the hand-over not to read them again.
    bool sndKnown = false;
    int sndAttached = 0;
    Ref sndID;
    Ref uid;  // the message's unique number, as drawn for it
};

// The payload of a request, by step 15: *pld a new reference (None for no
// payload). 1 go on, 0 refused (reported), -1 with an error set.
// The truth of a payload's isValidPayload: 1, 0, -1 with an error set.
int ValidPayload(PyObject* p) {
    Ref v(refs->validPayload.Get(p));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

int CheckPayload(PyObject* payload, ReportArgs& ra, PyObject* lbl, PyObject* clr, PyObject* snd, PyObject* rcv,
                 PyObject** pld) {
    *pld = Py_NewRef(Py_None);
    if (payload == Py_None) return 1;
    auto labelArgs = [&](int code, std::size_t txt) {
        if (ra.Mid() < 0 || ra.Ids(lbl, clr, snd, rcv) < 0) return -1;
        return Report(code, txt, {ra.mid.get(), ra.a1.get(), ra.a2.get(), ra.a3.get(), ra.a4.get(), refs->minValue});
    };
    // a plain dictionary is no wrapper: its class has no other base
    const int isX = PyDict_CheckExact(payload) ? 0 : IsA(payload, refs->ixpayload);
    if (isX < 0) return -1;
    const bool isDict = PyDict_Check(payload);
    if (!isX && !isDict) {
        const int isP = IsA(payload, refs->ipayload);
        if (isP < 0) return -1;
        if (isP) {
            const int custom = zeqkit::AttrTruth(payload, N(nIsCustomMarshaling));
            if (custom < 0) return -1;
            if (custom) {
                const int enabled = Switch(nCustomSerDes);
                if (enabled < 0) return -1;
                if (!enabled) {
                    if (ra.Mid() < 0) return -1;
                    return Report(c156, t033, {ra.mid.get()}) < 0 ? -1 : 0;
                }
            }
            Py_SETREF(*pld, Py_NewRef(payload));
            return 1;
        }
        if (ra.Mid() < 0 || ra.Ids(lbl, clr, snd, rcv) < 0) return -1;
        Ref typeName(PyType_GetName(Py_TYPE(payload)));
        if (!typeName) return -1;
        return Report(c155, t023,
                      {ra.mid.get(), refs->ipayloadName, refs->dictName, typeName.get(), ra.a1.get(), ra.a2.get(),
                       ra.a3.get(), ra.a4.get(), refs->minValue}) < 0
                   ? -1
                   : 0;
    }
    if (isX) {
        const int valid = ValidPayload(payload);
        if (valid < 0) return -1;
        if (!valid) return labelArgs(c157, t026) < 0 ? -1 : 0;
        Ref n(refs->numParameters.Get(payload));
        if (!n) return -1;
        const int below = PyObject_RichCompareBool(n.get(), refs->one, Py_LT);
        if (below < 0) return -1;
        if (below) return labelArgs(kWarn, t024) < 0 ? -1 : 1;  // goes out without payload
        Py_SETREF(*pld, Py_NewRef(payload));
        return 1;
    }
    // A dictionary.
    const Py_ssize_t entries = PyDict_Size(payload);
    if (entries < 1) return labelArgs(kWarn, t024) < 0 ? -1 : 1;
    Ref hmcp;
    Ref counted;  // the new payload's numParameters, as made (valid then)
    const int ownHmcp = refs->hmcpHeld.Get(refs->nsChanges, refs->moduleDict, [] {
        PyObject* cur = PyDict_GetItemWithError(refs->moduleDict, N(nHMCP));  // compared only
        return !cur && PyErr_Occurred() ? -1 : cur == refs->hmcp ? 1 : 0;
    });
    if (ownHmcp < 0) return -1;
    if (ownHmcp) {
        // Kept by this module's state: called without a reference of its own
        // (natively while it is the gateway's own).
        PyObject* kw[1] = {payload};
        PyObject* num = nullptr;
        hmcp = Ref(refs->makePayload ? refs->makePayload(payload, &num)
                                     : PyObject_Vectorcall(refs->hmcp, kw, 1, nullptr));
        counted = Ref(num);
        if (!hmcp) return -1;
    } else {
        PyObject* fn = nullptr;
        if (PyDict_GetItemRef(refs->moduleDict, N(nHMCP), &fn) < 0) return -1;
        if (!fn) {
            PyErr_SetString(PyExc_NameError, "name '_HMCP' is not defined");
            return -1;
        }
        Ref f(fn);
        PyObject* kw[1] = {payload};
        // The gateway's own function binds its first parameter by position
        // as by keyword; anything put in its place gets the keyword.
        hmcp = Ref(fn == refs->hmcp ? PyObject_Vectorcall(f.get(), kw, 1, nullptr)
                                    : PyObject_Vectorcall(f.get(), kw, 0, refs->kwCont));
        if (!hmcp) return -1;
    }
    bool refuse = hmcp.get() == Py_None;
    if (!refuse) {
        const int valid = counted ? 1 : ValidPayload(hmcp.get());
        if (valid < 0) return -1;
        refuse = !valid;
        if (!refuse) {
            Ref n(counted ? counted.release() : refs->numParameters.Get(hmcp.get()));
            if (!n) return -1;
            Py_ssize_t have = 0;
            int same;
            if (zeqkit::CompactInt(n.get(), have)) {
                same = have == entries;
            } else {
                Ref want(PyLong_FromSsize_t(entries));
                if (!want) return -1;
                same = PyObject_RichCompareBool(n.get(), want.get(), Py_EQ);
            }
            if (same < 0) return -1;
            refuse = !same;
        }
        if (refuse) {
            // The wrapper gives the caller's dictionary up before the refusal.
            Ref cont(CallNoArgs(hmcp.get(), nDetachContainer));
            if (!cont) return -1;
        }
    }
    if (refuse) {
        if (ra.Mid() < 0 || ra.Ids(lbl, clr, snd, rcv) < 0) return -1;
        Ref count(PyLong_FromSsize_t(entries));
        if (!count) return -1;
        return Report(c158, t030,
                      {ra.mid.get(), refs->ixpayloadName, count.get(), ra.a1.get(), ra.a2.get(), ra.a3.get(),
                       ra.a4.get(), refs->minValue}) < 0
                   ? -1
                   : 0;
    }
    Py_SETREF(*pld, hmcp.release());
    return 1;
}

// The release of a header or message that failed (steps 16, 17): a wrapper
// made from the caller's dictionary gives the dictionary up first.
int ReleaseFailed(PyObject* payload, PyObject* pld, PyObject* hdr, PyObject* msg) {
    if (pld != Py_None) {
        const int isP = IsA(payload, refs->ipayload);
        if (isP < 0) return -1;
        if (!isP) {
            Ref cont(CallNoArgs(pld, nDetachContainer));
            if (!cont) return -1;
        }
    }
    if (refs->hdr->CleanUp(hdr) < 0) return -1;
    return msg ? refs->xmsg->CleanUp(msg) : 0;
}

// __ProcSendRequest with its nested __HelperB: the checks of a request and
// the message they build. 0 (out set, or empty for a refusal), or -1 with an
// error set.
int ProcSendRequest(PyObject* lbl, PyObject* clr, PyObject* rcvIn, PyObject* payload, bool bcast, Outcome& out) {
    // 1. the run-time gate (a framework not there or stopping is reported)
    // and 3. the sender: the connection test, the error-free query, the
    // shut-down test and the current task from one copy of the connector
    // (one availability test of it where the connector base answers them)
    int r;
    Ref snd;
    {
        PyObject* cnRaw = nullptr;
        r = refs->ap->Connector(&cnRaw);
        Ref cn(cnRaw);  // not held past the gate and the sender
        if (r <= 0) return r < 0 ? -1 : RefuseUnavailable();
        const auto* base = refs->conn.Get();
        PyObject* sndRaw = nullptr;
        r = base ? base->SendGate(cn.get(), ShutdownEngaged, &sndRaw) : zeqkit::capi::kSendGateNotOwn;
        if (r == zeqkit::capi::kSendGateNotOwn) {
            r = zeqkit::TruthOf(Ref(refs->ap->IsLcErrorFreeOf(cn.get())).get());
            if (r > 0) {
                const int engaged = ShutdownEngaged();
                r = engaged < 0 ? -1 : engaged ? 0 : 1;
            }
            if (r > 0 && !(sndRaw = refs->ap->GetCurXTaskOf(cn.get()))) r = -1;
        }
        snd = Ref(sndRaw);
        if (r <= 0) return r < 0 ? -1 : RefuseUnavailable();
    }
    ReportArgs ra;
    if (snd.get() == Py_None) {
        if (ra.Mid() < 0) return -1;
        return Report(kUrgentWarn, t014, {ra.mid.get()}) < 0 ? -1 : 0;
    }
    // 4. the sender's external queue
    namespace ct = zeqkit::capi;
    TaskFacts sf;
    if (sf.Read(snd.get(), ct::kUtFactUID | ct::kUtFactConfig) < 0) return -1;
    {
        Ref cfg(sf.have ? sf.cfg.release() : TaskGet(snd.get(), trTaskConfig));
        if (!cfg) return -1;
        // A configuration whose class reads the flag through the
        // configuration's own getter (a plain read of its mask) is asked only
        // where the share's own switch makes the queue mandatory: its answer
        // matters nowhere else. Anything else is read first, as always.
        const bool unasked = refs->senderXQ.Hold() && refs->xqEnabled.ReadsOwn(cfg.get()) &&
                             !refs->share->IsSenderExternalQueueSupportMandatory();
        const int xq = unasked ? 1 : refs->xqEnabled.Truth(cfg.get());
        if (xq < 0) return -1;
        if (!xq) {
            const int mandatory = refs->senderXQ.Hold() ? refs->share->IsSenderExternalQueueSupportMandatory()
                                                        : Switch(nSenderXQMandatory);
            if (mandatory < 0) return -1;
            if (mandatory) {
                if (ra.Mid() < 0) return -1;
                return Report(c236, t002, {ra.mid.get()}) < 0 ? -1 : 0;
            }
        }
    }
    Ref sndID(sf.have ? sf.uid.release() : TaskGet(snd.get(), trTaskUID));
    if (!sndID) return -1;
    // 5. the predefined ids (members are of the enumeration's exact type)
    const bool preDefRcv = Py_TYPE(rcvIn) == refs->predefined;
    const bool dcRcv = preDefRcv && rcvIn == refs->dontCare;
    const bool dcLbl = Py_TYPE(lbl) == refs->predefined && lbl == refs->dontCare;
    const bool dcClr = Py_TYPE(clr) == refs->predefined && clr == refs->dontCare;
    // The receiver borrowed while it is what the caller holds (see SendXMsg).
    zeqkit::MaybeRef rcv = zeqkit::MaybeRef::Borrowed(rcvIn);
    // 6. anonymous addressing
    if (dcRcv) {
        const int anon = Switch(nAnonymous);
        if (anon < 0) return -1;
        if (!anon) {
            if (ra.Mid() < 0) return -1;
            Ref s(refs->ids->StringizeID(rcv.get()));
            if (!s) return -1;
            return Report(c195, t028, {ra.mid.get(), s.get()}) < 0 ? -1 : 0;
        }
        if (dcLbl && dcClr) {
            if (ra.Mid() < 0) return -1;
            Ref sl(refs->ids->StringizeID(lbl));
            if (!sl) return -1;
            Ref sc(refs->ids->StringizeID(clr));
            if (!sc) return -1;
            return Report(c196, t029, {ra.mid.get(), sl.get(), sc.get(), refs->minValue}) < 0 ? -1 : 0;
        }
    }
    // 7. an enumerated receiver
    if (!bcast) {
        const int isEnum = IsIntEnum(rcv.get());
        if (isEnum < 0) return -1;
        if (isEnum) {
            if (preDefRcv && rcv.get() == refs->mainTask) {
                Ref main(CallNoArgs(refs->svcSShare, nGetMainXTask));
                if (!main) return -1;
                if (main.get() == Py_None) {
                    if (ra.Mid() < 0) return -1;
                    return Report(c197, t032, {ra.mid.get()}) < 0 ? -1 : 0;
                }
                rcv = zeqkit::MaybeRef(std::move(main));
            } else {
                Ref v(PyObject_GetAttr(rcv.get(), N(nValue)));
                if (!v) return -1;
                rcv = zeqkit::MaybeRef(std::move(v));
            }
        }
    }
    // 8. a task object or a task id
    zeqkit::MaybeRef rcvXT;
    bool rcvUIDKept = false;  // rcv holds the id of rcvXT as its class's own property answered it
    constexpr unsigned kRcvFacts = ct::kUtFactAttached | ct::kUtFactUID | ct::kUtFactActive | ct::kUtFactConfig;
    TaskFacts rf;  // the receiver's, read once
    const int isTask = IsA(rcv.get(), refs->ixtask);
    if (isTask < 0) return -1;
    if (isTask) {
        if (rf.Read(rcv.get(), kRcvFacts) < 0) return -1;
        const int det = rf.have ? rf.detached : TaskTruth(rcv.get(), trDetached);
        if (det < 0) return -1;
        Ref uid;
        if (!det) {
            uid = Ref(rf.have ? rf.uid.release() : TaskGet(rcv.get(), trTaskUID));
            if (!uid) return -1;
        }
        if (det || uid.get() == Py_None) {
            if (ra.Mid() < 0) return -1;
            return Report(c198, t019, {ra.mid.get(), rcvIn}) < 0 ? -1 : 0;
        }
        rcvXT = std::move(rcv);
        rcv = zeqkit::MaybeRef(std::move(uid));
        rcvUIDKept = TaskKeeps(rcvXT.get(), trTaskUID);
    } else if (!PyLong_Check(rcv.get())) {
        if (ra.Mid() < 0) return -1;
        Ref typeName(PyType_GetName(Py_TYPE(rcvIn)));
        if (!typeName) return -1;
        return Report(c199, t016, {ra.mid.get(), typeName.get()}) < 0 ? -1 : 0;
    } else {
        const int isZero = SameValue(rcv.get(), refs->zero);
        if (isZero < 0) return -1;
        if (isZero) rcv = zeqkit::MaybeRef(Ref(Py_NewRef(sndID.get())));
    }
    // 9. sending to oneself
    if (!bcast) {
        const int self = SameValue(rcv.get(), sndID.get());
        if (self < 0) return -1;
        if (self) {
            const int allowed = Switch(nSelfMessaging);
            if (allowed < 0) return -1;
            if (!allowed) {
                if (ra.Mid() < 0) return -1;
                return Report(c200, t031, {ra.mid.get(), sndID.get()}) < 0 ? -1 : 0;
            }
        }
    }
    // 10.-12. the final receiver
    if (bcast) {
        rcv = zeqkit::MaybeRef::Borrowed(refs->broadcast);  // kept
    } else if (!dcRcv) {
        if (!rcvXT) {
            if (!refs->tools->IsValidClientTaskID(rcv.get())) {
                if (PyErr_Occurred()) return -1;
                if (ra.Mid() < 0) return -1;
                return Report(c202, t017, {ra.mid.get(), rcvIn}) < 0 ? -1 : 0;
            }
            rcvXT = zeqkit::MaybeRef(Ref(refs->ap->GetXTask(rcv.get())));
            if (!rcvXT) return -1;
        }
        if (rcvXT.get() == Py_None) {
            if (ra.Mid() < 0) return -1;
            return Report(c203, t018, {ra.mid.get(), rcvIn}) < 0 ? -1 : 0;
        }
        if (!rf.have && rf.Read(rcvXT.get(), kRcvFacts) < 0) return -1;
        int active = rf.have ? rf.running : TaskTruth(rcvXT.get(), trRunning);
        if (active == 0) active = rf.have ? rf.stopping : TaskTruth(rcvXT.get(), trStopping);
        if (active == 0) active = rf.have ? rf.canceling : TaskTruth(rcvXT.get(), trCanceling);
        if (active < 0) return -1;
        if (active) {
            Ref cfg(rf.have ? rf.cfg.release() : TaskGet(rcvXT.get(), trTaskConfig));
            if (!cfg) return -1;
            const int xq = refs->xqEnabled.Truth(cfg.get());
            if (xq < 0) return -1;
            if (!xq) {
                if (ra.Mid() < 0) return -1;
                return Report(c206, t021, {ra.mid.get(), rcvIn}) < 0 ? -1 : 0;
            }
            // The API task's own id, read in step 8, is what it answers now.
            if (!rcvUIDKept) {
                Ref uid(TaskGet(rcvXT.get(), trTaskUID));
                if (!uid) return -1;
                rcv = zeqkit::MaybeRef(std::move(uid));
            }
        } else {
            if (ra.Mid() < 0) return -1;
            return RefuseNotRunning(ra.mid.get(), rcvIn) < 0 ? -1 : 0;
        }
    }
    // 14. label and cluster
    r = HelperA(lbl, clr, dcLbl, dcClr, bcast);
    if (r < 0) return -1;
    if (!r) {
        if (ra.Mid() < 0 || ra.Ids(lbl, clr, sndID.get(), rcv.get()) < 0) return -1;
        return Report(bcast ? c207 : c208, bcast ? t027 : t022,
                      {ra.mid.get(), ra.a1.get(), ra.a2.get(), ra.a3.get(), ra.a4.get(), refs->minValue}) < 0
                   ? -1
                   : 0;
    }
    // 15. the payload
    PyObject* pldRaw = nullptr;
    r = CheckPayload(payload, ra, lbl, clr, sndID.get(), rcv.get(), &pldRaw);
    Ref pld(pldRaw);
    if (r <= 0) return r;
    // 16. the header (a receiver checked above that ended since is refused
    // as one that was not running)
    int rcvGone = 0, valid = 2;
    Ref hdr(refs->hdr->CreateValid(clr, lbl, rcv.get(), sndID.get(), 0, bcast || dcRcv ? nullptr : &rcvGone, &valid));
    if (!hdr) return -1;
    r = valid == 1 ? 1 : refs->hdr->IsValid(hdr.get());  // known while only this thread holds it
    if (r < 0) return -1;
    if (!r) {
        if (ReleaseFailed(payload, pld.get(), hdr.get(), nullptr) < 0) return -1;
        if (!rcvGone) return 0;
        if (ra.Mid() < 0) return -1;
        return RefuseNotRunning(ra.mid.get(), rcvIn) < 0 ? -1 : 0;
    }
    // 17. the message, with the unique number drawn now
    Ref uid(PyLong_FromLongLong(refs->counter->GetNextUniqueNr(0)));
    if (!uid) return -1;
    Ref msg(refs->xmsg->Create(uid.get(), hdr.get(), pld.get()));
    if (!msg) return -1;
    r = refs->xmsg->IsValid(msg.get());  // the table's Create makes exactly its class
    if (r < 0) return -1;
    if (!r) return ReleaseFailed(payload, pld.get(), hdr.get(), msg.get());
    out.msg = std::move(msg);
    out.snd = std::move(snd);
    out.sndKnown = sf.have;
    out.sndAttached = !sf.detached;
    out.sndID = std::move(sndID);
    out.uid = std::move(uid);
    return 0;
}

// ---------------------------------------------------------------- the senders

// The messaging gate: 1 when messaging is disabled (the share has warned),
// 0 when open, -1 with an error set.
int MessagingDisabled() {
    if (!refs->share->IsSubsysMsgDisabled()) return 0;
    Ref fn(PyObject_GetAttr(refs->ssshare, N(nWarnOnDisabled)));
    if (!fn) return -1;
    PyObject* kw[1] = {refs->texts.Id(tAnnex)};
    Ref r(PyObject_Vectorcall(fn.get(), kw, 0, refs->kwAnnex));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The hand-over, its report and the release, for both senders.
PyObject* HandOver(Outcome& o, PyObject* payload, int code, std::size_t txt) {
    Ref res(std::move(o.uid));  // drawn with the message
    Ref sent;
    {
        zeqkit::MaybeRef fn = refs->handOver.Use(refs->clientTask);
        if (!fn) return nullptr;
        if (o.sndKnown && fn.get() == refs->ct->sendXMsgFn) {
            // The class's own hand-over, with what the checks read of the sender.
            zeqkit::capi::ClientTaskFacts known{};
            known.attached = o.sndAttached;
            known.taskUID = o.sndID.get();
            sent = Ref(refs->ct->SendXMsgKnown(o.snd.get(), o.msg.get(), &known));
        } else {
            PyObject* args[2] = {o.snd.get(), o.msg.get()};
            sent = Ref(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
        }
        if (!sent) return nullptr;
    }
    const int ok = PyObject_IsTrue(sent.get());
    if (ok < 0) return nullptr;
    if (!ok) {
        res = Ref(Py_NewRef(refs->zero));
        if (sent.get() != Py_None) {
            int report = zeqkit::AttrTruth(o.snd.get(), N(nIsRunning));
            if (report == 1) {
                Ref err(PyObject_GetAttr(o.snd.get(), N(nCurrentError)));
                if (!err) return nullptr;
                report = err.get() == Py_None;
            }
            if (report < 0) return nullptr;
            if (report) {
                Ref hdr(PyObject_GetAttr(o.msg.get(), N(nHeader)));
                if (!hdr || Report(code, txt, {hdr.get()}) < 0) return nullptr;
            }
        }
        // Nothing went out: the caller's payload stays as it was (a wrapper
        // made from the caller's dictionary gives the dictionary up).
        Ref taken(refs->xmsg->TakePayload(o.msg.get()));
        if (!taken) return nullptr;
        if (taken.get() != Py_None && taken.get() != payload) {
            Ref cont(CallNoArgs(taken.get(), nDetachContainer));
            if (!cont) return nullptr;
        }
    }
    if (refs->xmsg->CleanUp(o.msg.get()) < 0) return nullptr;
    return res.release();
}

PyObject* Broadcast(PyObject* lbl, PyObject* clr, PyObject* payload) {
    const int off = MessagingDisabled();
    if (off != 0) return off < 0 ? nullptr : Py_NewRef(refs->zero);
    Outcome o;
    if (ProcSendRequest(lbl, clr, refs->zero, payload, true, o) < 0) return nullptr;
    if (!o.msg) return Py_NewRef(refs->zero);
    return HandOver(o, payload, c193, t035);
}

PyObject* SendXMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("_SendXMsg", {"rcvID_", "lblID_", "clrID_", "payload_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    PyObject* lbl = a[1] ? a[1] : refs->dontCare;
    PyObject* clr = a[2] ? a[2] : refs->dontCare;
    PyObject* payload = a[3] ? a[3] : Py_None;
    const int off = MessagingDisabled();
    if (off != 0) return off < 0 ? nullptr : Py_NewRef(refs->zero);
    if (Py_TYPE(a[0]) == refs->predefined && a[0] == refs->broadcast) return Broadcast(lbl, clr, payload);
    // The receiver as the caller holds it (no count change of a task object
    // that the receiving task's thread uses as well).
    zeqkit::MaybeRef rcv = zeqkit::MaybeRef::Borrowed(a[0]);
    const int isRct = IsA(rcv.get(), refs->irctask);
    if (isRct < 0) return nullptr;
    if (isRct) {
        rcv = zeqkit::MaybeRef(Ref(PyObject_GetAttr(rcv.get(), N(nTaskUID))));
        if (!rcv) return nullptr;
    }
    Outcome o;
    if (ProcSendRequest(lbl, clr, rcv.get(), payload, false, o) < 0) return nullptr;
    if (!o.msg) return Py_NewRef(refs->zero);
    return HandOver(o, payload, c192, t034);
}

PyObject* BroadcastXMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("_BroadcastXMsg", {"lblID_", "clrID_", "payload_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    return Broadcast(a[0], a[1] ? a[1] : refs->dontCare, a[2] ? a[2] : Py_None);
}

PyObject* ProcSendRequestFn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[5];
    if (!zeqkit::BindArgs("__ProcSendRequest", {"lblID_", "clrID_", "rcvID_", "payload_", "bBroadcast_"}, 0, args,
                          nargsf, kwnames, a))
        return nullptr;
    const int bcast = zeqkit::ArgTruth(a[4]);
    if (bcast < 0) return nullptr;
    Outcome o;
    if (ProcSendRequest(a[0] ? a[0] : refs->dontCare, a[1] ? a[1] : refs->dontCare, a[2] ? a[2] : refs->zero,
                        a[3] ? a[3] : Py_None, bcast == 1, o) < 0)
        return nullptr;
    if (!o.msg) return Py_BuildValue("(OO)", Py_None, Py_None);
    return Py_BuildValue("(OO)", o.msg.get(), o.snd.get());
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kStatics[] = {
    {"_SendXMsg", ZEQ_FASTCALL(SendXMsg), kFast,
     "_SendXMsg(rcvID_, lblID_=EXmsgPredefinedID.DontCare, clrID_=EXmsgPredefinedID.DontCare, payload_=None)\n--\n\n"
     "Sends a message of the calling task: its unique number, or 0."},
    {"_BroadcastXMsg", ZEQ_FASTCALL(BroadcastXMsg), kFast,
     "_BroadcastXMsg(lblID_, clrID_=EXmsgPredefinedID.DontCare, payload_=None)\n--\n\n"
     "Broadcasts a message of the calling task: its unique number, or 0."},
    {"_XMsgCtlImpl__ProcSendRequest", ZEQ_FASTCALL(ProcSendRequestFn), kFast,
     "_XMsgCtlImpl__ProcSendRequest(lblID_=EXmsgPredefinedID.DontCare, clrID_=EXmsgPredefinedID.DontCare, rcvID_=0, "
     "payload_=None, bBroadcast_=False)\n--\n\nThe checks of a request: (message, sending task) or (None, None)."},
};

void DefineClass(py::module_& m) {
    ClassBuilder b(m, "_XMsgCtlImpl", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    b.Doc("The messaging requests of user tasks: send and broadcast.");
    b.Attr("__slots__", py::tuple());
    b.EmptyInit();
    for (PyMethodDef& def : kStatics) {
        PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), def);
        if (!sm) throw py::error_already_set();
        b.Attr(def.ml_name, py::reinterpret_steal<py::object>(sm));
    }
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(xmsgctlimpl, m) {
    m.doc() = "The messaging request manager of user tasks.";
    Refs& r = refs.Create();
    r.intEnum = zeqkit::Keep(zeqkit::ImportFrom(m, "enum", "IntEnum"));
    m.attr("_PyRLock") = zeqkit::StdAttr("threading", "RLock");
    const py::object predefined = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID");
    r.ipayload = zeqkit::Keep(zeqkit::ImportFrom(m, "zeqkitrte.api", "IPayload"));
    r.irctask = zeqkit::Keep(zeqkit::ImportFrom(m, "zeqkitrte.api", "IRCTask"));
    r.ixpayload = zeqkit::Keep(zeqkit::ImportFrom(m, "zeqkitrte.api", "IXPayload"));
    const py::object ssshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = ssshare;
    r.ssshare = zeqkit::Keep(ssshare);
    r.ixtask = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IXTask"));
    r.svcSShare = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.assys.svcsshare", "_SvcSShare"));
    const py::object logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = logport;
    r.logport = zeqkit::Keep(logport);
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_SubsysMsgUtil");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg.coremessage", "_CoreMessage");
    r.clusterMap = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispdirectory", "_MsgClusterMap"));
    const py::object codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.clientTask = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask"));
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    r.hmcp = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfwg.apigate", "_HMCP"));
    {
        const auto* gate = zeqkit::ImportApi<zeqkit::capi::ApiGateApi>(
            zeqkit::capi::kApiGateModule, zeqkit::capi::kApiGateApiName, zeqkit::capi::kApiGateApiVersion);
        if (!gate) throw py::error_already_set();
        // a factory put in the module's place before this load is what makes the payload
        if (gate->hmcp == r.hmcp) r.makePayload = gate->MakePayloadCounted;
    }

    r.moduleDict = m.attr("__dict__").ptr();  // the module lives as long as its state
    // Both namespaces the send path asks per message (this module's,
    // svcsshare's) are counted with svcsshare's count of namespace changes.
    r.share = zeqkit::capi::ImportSvcSShareApi();
    if (!r.share) throw py::error_already_set();
    const int watched = r.share->namespaceChanges.Watch(r.moduleDict);
    if (watched < 0) throw py::error_already_set();
    if (watched) r.nsChanges = r.share->namespaceChanges.changes;
    r.predefined = reinterpret_cast<PyTypeObject*>(predefined.ptr());
    r.dontCare = zeqkit::Keep(predefined.attr("DontCare"));
    r.broadcast = zeqkit::Keep(predefined.attr("Broadcast"));
    r.mainTask = zeqkit::Keep(predefined.attr("MainTask"));
    r.minValue = zeqkit::Keep(predefined.attr("MinUserDefinedID").attr("value"));
    r.ipayloadName = zeqkit::Keep(py::reinterpret_borrow<py::object>(r.ipayload).attr("__name__"));
    r.ixpayloadName = zeqkit::Keep(py::reinterpret_borrow<py::object>(r.ixpayload).attr("__name__"));
    r.dictName = zeqkit::Intern("dict");
    r.zero = zeqkit::Keep(py::int_(0));
    r.one = zeqkit::Keep(py::int_(1));
    r.kwAnnex = zeqkit::Keep(py::make_tuple(py::str("annexID_")));
    r.kwCont = zeqkit::Keep(py::make_tuple(py::str("cont_")));
    for (int i = 0; i < kCodeCount; ++i) r.codes[i] = zeqkit::Keep(codes.attr(kCodeNames[i]));
    for (int i = 0; i < kNameCount; ++i) r.names[i] = zeqkit::Intern(kNames[i]);
    r.senderXQ.Bind(r.ssshare, kNames[nSenderXQMandatory]);
    if (r.senderXQ.Watch(r.share->namespaceChanges) < 0) throw py::error_already_set();
    r.validPayload.Bind(r.names[nIsValidPayload]);
    r.handOver.Bind(r.names[nSendXMsg]);
    r.numParameters.Bind(r.names[nNumParameters]);
    r.xqEnabled.Bind(r.names[nIsXQueue]);
    // The configuration's own getter (its module is loaded by now: the user
    // tasks' module above imports it).
    r.xqEnabled.BindOwn(reinterpret_cast<PyTypeObject*>(
        zeqkit::Import("_rfw.fwssys.fwmt.api.xtaskconfimpl").attr("_XTaskConfImpl").ptr()));
    r.texts.Load(kTxtNames);
    r.ap = zeqkit::capi::ImportCoreApiConnApApi();
    r.tools = zeqkit::capi::ImportTaskToolsApi();
    r.ids = zeqkit::capi::ImportMsgConstsApi();
    r.counter = zeqkit::capi::ImportCoreMessageApi();
    r.hdr = zeqkit::capi::ImportXMsgHeadImplApi();
    r.ct = zeqkit::ImportApi(zeqkit::capi::kClientTaskApiKey);
    r.xmsg = zeqkit::capi::ImportXMsgObjImplApi();
    if (!r.share || !r.ap || !r.tools || !r.ids || !r.counter || !r.hdr || !r.xmsg || !r.ct) throw py::error_already_set();
    DefineClass(m);
}
