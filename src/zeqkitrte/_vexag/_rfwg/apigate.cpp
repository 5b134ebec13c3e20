// Entry of the API gateway: the executor that serves one request record of
// the front-end per public call, its holder, and the factories that turn
// internal objects into the objects of the public API.
//
// Nothing of the framework is imported when the module loads: the executor
// and the factories reach the implementation classes only through the
// implementation-class registry (_GII, the _GImpDpy of apigatea), whose
// slots they read at every call (the payload factory answers the gateway's
// own payload class without the read while the registry keeps the version
// tag it was read under). The first group of the registry is filled
// at the finalize step of start-up (_HCAAFH._DepInjection), the second by
// the first request of the second group.
//
// The executor (_HMAIF) runs per public call: per message sent, per
// task-level log line, per payload built. A record of exactly _ApiRequest is
// read natively and a kind that is exactly a member of _EApiReqKind finds its
// step by the member's native index (capi/apireq.hpp); anything else goes
// the long way (the kind's _hpP, then the chain of == tests in table order,
// reading the kind anew for each test), with the same answers. The slot and
// the operation on it are looked up by their interned names at every
// request, so a filled slot or a patched operation is seen by the next one.
// A failing request is logged once with UE_00273 and answers what it had
// stored so far (mostly None); a task exception of the front-end and
// anything not derived from Exception pass through.
//
// The factories are plain functions of the module's own function table, so
// the threads that call them (one message view per received user message)
// share no reference count of the function object. Before the registry's
// first group is filled a factory raises the interpreter's TypeError of
// calling None.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/capi/apigate.hpp>
#include <zeqkit/capi/apigated.hpp>
#include <zeqkit/capi/apireq.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

namespace py = pybind11;
using zeqkit::Ref;
using zeqkit::capi::ApiRequestFields;
using zeqkit::capi::kApiReqKindCount;

namespace {

// What the serving step does beyond calling its operation.
enum class Post {
    kPlain,        // pos, kw; the answer as returned
    kPayload,      // pos, kw to the constructor; None unless isValidPayload
    kJoin,         // pos, kw; the first item answered, the second into _hpA3
    kAgent,        // pos only, to the main-task or the task agent by _hpA[0]
    kRteView,      // no arguments: a new view
    kRteConfigure, // pos, kw to the configure operation, then a new view
    kNoArgs,       // no arguments; the answer as returned
};

// One step per kind, in the kinds' definition order (checked at load against
// the enumeration); the first five are the first group.
struct Step {
    const char* kind;
    const char* slot;
    const char* op;  // null: the class in the slot itself is called
    Post post;
};

constexpr Step kSteps[kApiReqKindCount] = {
    {"eCreatePayload", "_CXPayload", nullptr, Post::kPayload},
    {"eSendMessage", "_CXMsgCtlImpl", "_SendXMsg", Post::kPlain},
    {"eBroadcastMessage", "_CXMsgCtlImpl", "_BroadcastXMsg", Post::kPlain},
    {"eGetDefaultRunPhaseFrequencyMS", "_CXTaskConfig", "GetDefaultRunPhaseFrequencyMS", Post::kPlain},
    {"eGetDefaultRunPhaseMaxProcessingTimeMS", "_CXTaskConfig", "GetDefaultRunPhaseMaxProcessingTimeMS",
     Post::kPlain},
    {"eStartZeqFW", "_CCoreApiBase", "FwApiStartZeqFW", Post::kPlain},
    {"eStopZeqFW", "_CCoreApiBase", "FwApiStopZeqFW", Post::kPlain},
    {"eJoinZeqFW", "_CCoreApiBase", "FwApiJoinZeqFW", Post::kPlain},
    {"eJoinTasks", "_CCoreApiBase", "FwApiJoinTasks", Post::kJoin},
    {"eJoinProcesses", "_CCoreApiBase", "FwApiJoinProcesses", Post::kJoin},
    {"eTerminateProcesses", "_CCoreApiBase", "FwApiTerminateProcesses", Post::kPlain},
    {"eIsCurTaskErrorFree", "_Mxlogportbase", "_XIsErrorFree", Post::kPlain},
    {"eIsCurTaskFatalErrorFree", "_Mxlogportbase", "_XIsFatalErrorFree", Post::kPlain},
    {"eGetCurTaskError", "_Mxlogportbase", "_XGetCurrentError", Post::kPlain},
    {"eClearCurTaskError", "_Mxlogportbase", "_XClearCurrentError", Post::kPlain},
    {"eSetCurTaskError", "_Mxlogportbase", "_XSetError", Post::kPlain},
    {"eSetCurTaskErrorEC", "_Mxlogportbase", "_XSetErrorEC", Post::kPlain},
    {"eSetCurTaskFatalError", "_Mxlogportbase", "_XSetFatalError", Post::kPlain},
    {"eSetCurTaskFatalErrorEC", "_Mxlogportbase", "_XSetFatalErrorEC", Post::kPlain},
    {"eIsFwAvailable", "_CCoreApiBase", "FwApiIsFwAvailable", Post::kPlain},
    {"eIsLcFailureFree", "_CCoreApiBase", "FwApiIsLcErrorFree", Post::kPlain},
    {"eIsTaskRunning", "_CCoreApiBase", "FwApiIsXTaskRunning", Post::kPlain},
    {"eIsFTPythonVersion", "_CCoreApiBase", "FwApiIsFTPythonVersion", Post::kPlain},
    {"eGetLcFailure", "_CCoreApiBase", "FwApiGetLcFailure", Post::kPlain},
    {"eGetZeqkitFeVersion", "_CCoreApiBase", "FwApiGetZeqkitFeVer", Post::kPlain},
    {"eGetZeqkitRteVersion", "_CCoreApiBase", "FwApiGetZeqkitRteVer", Post::kPlain},
    {"eGetPythonVersion", "_CCoreApiBase", "FwApiGetPythonVer", Post::kPlain},
    {"eGetPlatform", "_CCoreApiBase", "FwApiGetPlatform", Post::kPlain},
    {"eGetAvailableCpuCoresCount", "_CCoreApiBase", "FwApiAvailableCpuCoresCount", Post::kPlain},
    {"eLogTrace", "_Mxlogportbase", "_XLogTrace", Post::kPlain},
    {"eLogDebug", "_Mxlogportbase", "_XLogDebug", Post::kPlain},
    {"eLogInfo", "_Mxlogportbase", "_XLogInfo", Post::kPlain},
    {"eLogWarning", "_Mxlogportbase", "_XLogWarning", Post::kPlain},
    {"eLogError", "_Mxlogportbase", "_XLogError", Post::kPlain},
    {"eLogErrorEC", "_Mxlogportbase", "_XLogErrorEC", Post::kPlain},
    {"eLogFatal", "_Mxlogportbase", "_XLogFatal", Post::kPlain},
    {"eLogFatalEC", "_Mxlogportbase", "_XLogFatalEC", Post::kPlain},
    {"eLoggedException", "_Mxlogportbase", "_XLoggedException", Post::kPlain},
    {"eLoggedExceptionEC", "_Mxlogportbase", "_XLoggedExceptionEC", Post::kPlain},
    {"eRtePolicyGetConfig", "_CRteConfig", nullptr, Post::kRteView},
    {"eRtePolicyConfigure", "_CCoreRteConfig", "_ConfigureRtePolicy", Post::kRteConfigure},
    {"eIsCurrentStartMethod", "_CXMPToolsImpl", "_MPIsCurrentStartMethod", Post::kPlain},
    {"eGetSystemDefaultStartMethodID", "_CXMPToolsImpl", "_MPGetSystemDefaultStartMethodID", Post::kPlain},
    {"eIsValidStartMethodName", "_CXMPToolsImpl", "_MPIsValidStartMethodName", Post::kPlain},
    {"eGetDefinedStartMethdsNameList", "_CXMPToolsImpl", "_MPGetDefinedStartMethdsNameList", Post::kPlain},
    {"eGetCurrentStartMethodID", "_CXMPToolsImpl", "_MPGetCurrentStartMethodID", Post::kPlain},
    {"eGetCurrentStartMethodName", "_CXMPToolsImpl", "_MPGetCurrentStartMethodName", Post::kPlain},
    {"eMapStartMethodToID", "_CXMPToolsImpl", "_MPMapStartMethodToID", Post::kPlain},
    {"eCurrentProcessStartMethodAsString", "_CXMPToolsImpl", "_MPCurrentStartMethodAsString", Post::kPlain},
    {"eGetCTask", "_CCoreApiConnectorAP", "_APGetCurRcTask", Post::kNoArgs},
    {"eCreateRCTA", "_CRCTAgent", nullptr, Post::kAgent},
    {"eCreatePA", "_CXProcessAgent", nullptr, Post::kPlain},
};
constexpr int kGroupOneCount = 5;

// Set once while the module loads, read-only afterwards (the late logging
// module and the payload factory's two shortcuts excepted: set atomically
// on first use).
struct Refs {
    PyObject* registry = nullptr;     // _GImpDpy
    PyObject* slotMessage = nullptr;  // "_CXMessage"
    PyObject* slotTaskError = nullptr;  // "_CXTaskError"
    PyObject* slotTskXcp = nullptr;   // "_CXTskXcp"
    PyObject* slotPayload = nullptr;  // "_CXPayload"
    PyObject* kwPayload = nullptr;    // ("cont_", "bSkipSerDes_")
    PyObject* slotPTXcp = nullptr;    // "_CPTException"
    PyObject* slotPTWXcp = nullptr;   // "_CPTWrappedException"
    PyObject* sReason = nullptr;      // "reason"

    // The executor.
    const zeqkit::capi::ApiReqApi* req = nullptr;
    std::array<PyObject*, kApiReqKindCount> members{};  // _EApiReqKind, in step order
    std::array<PyObject*, kApiReqKindCount> stepSlot{};
    std::array<PyObject*, kApiReqKindCount> stepOp{};   // null: constructor
    PyObject* slotMainAgent = nullptr;  // "_CRCMTAgent"
    PyObject* slotRteView = nullptr;    // "_CRteConfig"
    PyObject* taskException = nullptr;  // ITaskException
    PyObject* hmaif = nullptr;          // _HMAIF
    PyObject* holder = nullptr;         // _HCAAFH
    PyObject* errCode = nullptr;        // _EFwErrorCode.UE_00273
    PyObject* kwLog = nullptr;          // ("errCode_", "msg_")
    PyObject* notRunning = nullptr;     // raised for a request whose slot is empty (no framework yet or any more)
    PyObject* sDoP = nullptr;
    PyObject* sDo = nullptr;
    PyObject* sK = nullptr;
    PyObject* sA = nullptr;
    PyObject* sA2 = nullptr;
    PyObject* sA3 = nullptr;
    PyObject* sKN = nullptr;
    PyObject* sP = nullptr;
    PyObject* sIsValidPayload = nullptr;
    PyObject* sIsFinalize = nullptr;
    PyObject* sLogport = nullptr;       // "_Mlogport"
    PyObject* sLogErrorEC = nullptr;
    PyObject* sFormat = nullptr;
    PyObject* sXtor = nullptr;          // "_HCAAFH__ApiXtor"
    PyObject* sInstall = nullptr;       // "_HCAAFH__HMAI2"
    zeqkit::TextDb texts;
    std::atomic<PyObject*> lateLogport{nullptr};  // logport, while the registry has none yet
    // The payload slot past its look-up: the version tag of the registry
    // under which the slot was read and held the gateway's own payload class,
    // itself or as the resolved late stand-in (0: none yet). The class itself
    // is the payload module's, kept by it.
    zeqkit::LoadedApi<zeqkit::capi::ApiGatedApi> payApi{zeqkit::capi::kApiGatedApiKey};
    std::atomic<unsigned int> ownPayloadTag{0};
    std::atomic<unsigned int> ownMessageTag{0};  // as ownPayloadTag, for the message view's slot
    bool registryPlain = false;  // the registry is a class of the metaclass type
    zeqkit::capi::ApiGateApi api{};
};
zeqkit::ModuleState<Refs> refs;

// The class in the registry slot called with the one argument by position.
PyObject* CallSlot(PyObject* slot, PyObject* arg) {
    PyObject* cls = zeqkit::ClassAttr(refs->registry, slot);
    if (!cls) return nullptr;
    PyObject* r = PyObject_CallOneArg(cls, arg);
    Py_DECREF(cls);
    return r;
}

// _HMCTE(terr_): wraps a task error record (_XTaskErrorImpl) into the task
// error class of the public API.
PyObject* HMCTE(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCTE", {"terr_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return CallSlot(refs->slotTaskError, a[0]);
}

// _HMCTX(txcp_): wraps a task-exception record (_XTaskXcpImpl) into the
// public task exception class.
PyObject* HMCTX(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCTX", {"txcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return CallSlot(refs->slotTskXcp, a[0]);
}

// _HMCPTX(xcp_): wraps the exception record of a child process into the
// public child-process exception class: the wrapped kind when the record's
// reason is a text (an empty one included), else the plain kind.
PyObject* HMCPTX(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCPTX", {"xcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* reason = PyObject_GetAttr(a[0], refs->sReason);
    if (!reason) return nullptr;
    const bool text = PyUnicode_Check(reason);
    Py_DECREF(reason);
    return CallSlot(text ? refs->slotPTWXcp : refs->slotPTXcp, a[0]);
}

// The class in a slot of the gateway's own classes (the payload's, the
// message view's) (a new reference, or null with an error
// set). While the registry keeps the version tag under which its slot was
// found holding the gateway's own class, itself or through the
// registry's late stand-in that has resolved to it, that class is answered
// without the look-up; any assignment to the registry gives it a new tag,
// so a class put there (or the slot emptied) is what the next call reads.
// Nothing else is remembered: what any other descriptor answers is asked
// each time. *isOwn: whether the answer is the gateway's own class (ownType).
// The gateway's table is looked for only once the slot holds a class (its
// own class exists only once its module is loaded), so a call before that
// makes no look-up of the module.
PyObject* SlotClass(PyObject* slot, std::atomic<unsigned int>& ownTag, PyTypeObject* zeqkit::capi::ApiGatedApi::*ownType,
                    bool* isOwn) {
    if (!refs->registryPlain) return PyObject_GetAttr(refs->registry, slot);
    auto* reg = reinterpret_cast<PyTypeObject*>(refs->registry);
    const zeqkit::capi::ApiGatedApi* pa = refs->payApi.Found();
    const unsigned int tag = zeqkit::VersionTag(reg);
    if (pa && tag != 0 && tag == ownTag.load(std::memory_order_acquire)) {
        *isOwn = true;
        return Py_NewRef(reinterpret_cast<PyObject*>(pa->*ownType));
    }
    PyObject* held = nullptr;
    PyObject* cls = zeqkit::ClassAttrHeld(refs->registry, slot, &held);
    Ref heldRef(held);
    if (!cls) return nullptr;
    if (!pa && PyType_Check(cls)) pa = refs->payApi.Get();
    if (!pa) return cls;
    PyObject* own = reinterpret_cast<PyObject*>(pa->*ownType);
    *isOwn = cls == own;
    if (*isOwn && held && tag != 0 && zeqkit::VersionTag(reg) == tag &&
        (held == own || zeqkit::LateClassAttrResolved(held, zeqkit::kRegistryLateSlotType) == own))
        ownTag.store(tag, std::memory_order_release);
    return cls;
}

PyObject* PayloadClass(bool* isOwn) {
    return SlotClass(refs->slotPayload, refs->ownPayloadTag, &zeqkit::capi::ApiGatedApi::payloadType, isOwn);
}

// _HMCM(msg_): wraps a framework message into the API message class (the
// gateway's own view made natively while the slot holds it).
PyObject* MakeMessage(PyObject* msg) {
    bool own = false;
    PyObject* cls = SlotClass(refs->slotMessage, refs->ownMessageTag, &zeqkit::capi::ApiGatedApi::messageType, &own);
    if (!cls) return nullptr;
    PyObject* r = own ? refs->payApi.Found()->MakeView(msg) : PyObject_CallOneArg(cls, msg);
    Py_DECREF(cls);
    return r;
}
PyObject* HMCM(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCM", {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return MakeMessage(a[0]);
}

// _HMCP(cont_=None, bSkipSerDes_=False): a payload of the public API over
// the container cont_; the slot's class gets both values by keyword (the
// gateway's own class, while it keeps its own initialiser, made natively).
// num: null, or as for the payload table's CreateCounted (left null for a
// payload made by the class call).
PyObject* MakePayload(PyObject* cont, PyObject* skip, PyObject** num = nullptr) {
    bool own = false;
    PyObject* cls = PayloadClass(&own);
    if (!cls) return nullptr;
    PyObject* kw[2] = {cont, skip};
    const auto* pa = own ? refs->payApi.Found() : nullptr;
    PyObject* r = !pa || !pa->KeepsOwnCall(reinterpret_cast<PyTypeObject*>(cls))
                      ? PyObject_Vectorcall(cls, kw, 0, refs->kwPayload)
                  : num ? pa->CreateCounted(kw[0], kw[1], num)
                        : pa->Create(kw[0], kw[1]);
    Py_DECREF(cls);
    return r;
}
PyObject* HMCP(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2] = {nullptr, nullptr};
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (kwnames || n > 2) {
        if (!zeqkit::BindArgs("_HMCP", {"cont_", "bSkipSerDes_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) a[i] = args[i];  // by position (the sender's call)
    }
    return MakePayload(a[0] ? a[0] : Py_None, a[1] ? a[1] : Py_False);
}
// The table's _HMCP(cont): the sender's call, natively.
PyObject* ApiMakePayload(PyObject* cont) { return MakePayload(cont, Py_False); }
PyObject* ApiMakePayloadCounted(PyObject* cont, PyObject** num) {
    *num = nullptr;
    return MakePayload(cont, Py_False, num);
}

// ------------------------------------------------------------- the executor

// The record's fields: read together once for a record of exactly
// _ApiRequest, else each by attribute when the step needs it.
class Record {
public:
    explicit Record(PyObject* rec) : m_rec(rec), m_exact(Py_IS_TYPE(rec, refs->req->requestType)) {
        if (m_exact) {
            ApiRequestFields f;
            refs->req->Fields(rec, &f);
            m_f[0] = Ref(f.kind);
            m_f[1] = Ref(f.args);
            m_f[2] = Ref(f.kwargs);
            m_f[3] = Ref(f.out);
        }
    }
    // A new reference, or null with an error.
    PyObject* Kind() { return Field(0, refs->sK); }
    PyObject* Args() { return Field(1, refs->sA); }
    PyObject* Kwargs() { return Field(2, refs->sA2); }
    PyObject* Out() { return Field(3, refs->sA3); }
    // _hpK read anew (the chain of == tests reads it for each test).
    PyObject* KindAnew() { return PyObject_GetAttr(m_rec, refs->sK); }

private:
    PyObject* Field(int i, PyObject* name) {
        if (m_exact) return Py_NewRef(m_f[i].get());
        return PyObject_GetAttr(m_rec, name);
    }
    PyObject* m_rec;
    bool m_exact;
    Ref m_f[4];
};

// pos: a tuple as it is, anything else converted.
PyObject* PosArgs(Record& r) {
    Ref a(r.Args());
    if (!a) return nullptr;
    if (PyTuple_Check(a.get())) return a.release();
    return PySequence_Tuple(a.get());
}

// kw: a dictionary copied, another mapping converted; null without an error
// for an empty mapping (the call then passes no keywords).
PyObject* KwArgs(Record& r) {
    Ref m(r.Kwargs());
    if (!m) return nullptr;
    if (m.get() == refs->req->emptyKwargs) return nullptr;
    if (PyDict_Check(m.get())) return PyDict_GET_SIZE(m.get()) ? PyDict_Copy(m.get()) : nullptr;
    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (PyDict_Merge(d.get(), m.get(), 1) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(m.get())->tp_name);
        }
        return nullptr;
    }
    return PyDict_GET_SIZE(d.get()) ? d.release() : nullptr;
}

// fn(*pos) or fn(*pos, **kw): one vectorcall, with the keywords when any.
PyObject* CallPosKw(PyObject* fn, Record& r) {
    Ref pos(PosArgs(r));
    if (!pos) return nullptr;
    Ref kw(KwArgs(r));
    if (!kw && PyErr_Occurred()) return nullptr;
    PyObject* const* items = &PyTuple_GET_ITEM(pos.get(), 0);
    const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(pos.get()));
    if (kw) return PyObject_VectorcallDict(fn, items, n, kw.get());
    return PyObject_Vectorcall(fn, items, n, nullptr);
}

// The slot's class, or the operation on it, as it is now.
PyObject* Target(PyObject* slot, PyObject* op) {
    Ref cls(PyObject_GetAttr(refs->registry, slot));
    if (cls && cls.get() == Py_None) {
        // Filled at start-up and emptied at the end: nothing serves the request.
        PyErr_SetString(refs->notRunning, "the framework is not running");
        return nullptr;
    }
    if (!cls || !op) return cls.release();
    return PyObject_GetAttr(cls.get(), op);
}

// Two items of an iterable, as unpacking into two names takes them.
bool UnpackPair(PyObject* pair, Ref& first, Ref& second) {
    Ref it(PyObject_GetIter(pair));
    if (!it) return false;
    Ref items[3];
    Py_ssize_t got = 0;
    for (; got < 3; ++got) {
        items[got] = Ref(PyIter_Next(it.get()));
        if (!items[got]) break;
    }
    if (PyErr_Occurred()) return false;
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
        return false;
    }
    if (got > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    first = std::move(items[0]);
    second = std::move(items[1]);
    return true;
}

// The join kinds: the first item is the answer (stored before the output
// list is touched); the output list, when it is a list, ends up holding
// exactly the unjoined items. Those are taken before the list is cleared,
// so a target that answers the caller's own list keeps them.
int Join(PyObject* fn, Record& r, Ref& result) {
    Ref pair(CallPosKw(fn, r));
    if (!pair) return -1;
    Ref first, second;
    if (!UnpackPair(pair.get(), first, second)) return -1;
    result = std::move(first);
    Ref unjoined;
    if (PyList_Check(second.get()) && PyList_GET_SIZE(second.get()) > 0) {
        unjoined = Ref(PySequence_List(second.get()));
        if (!unjoined) return -1;
    }
    Ref out(r.Out());
    if (!out) return -1;
    if (!PyList_Check(out.get())) return 0;
    if (PyList_SetSlice(out.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) return -1;
    if (unjoined && PyList_SetSlice(out.get(), 0, 0, unjoined.get()) < 0) return -1;
    return 0;
}

// _GII._DoP(), looked up at each request (a replaced one is honoured).
int FillSecondGroup() {
    Ref doP(PyObject_GetAttr(refs->registry, refs->sDoP));
    if (!doP) return -1;
    Ref r(PyObject_CallNoArgs(doP.get()));
    return r ? 0 : -1;
}

// Runs the step of kind i; the answer goes into result as soon as the step
// has one. 0, or -1 with an error.
int RunStep(int i, Record& r, Ref& result) {
    const Step& s = kSteps[i];
    switch (s.post) {
    case Post::kPlain: {
        Ref fn(Target(refs->stepSlot[i], refs->stepOp[i]));
        if (!fn) return -1;
        result = Ref(CallPosKw(fn.get(), r));
        return result ? 0 : -1;
    }
    case Post::kNoArgs: {
        Ref fn(Target(refs->stepSlot[i], refs->stepOp[i]));
        if (!fn) return -1;
        result = Ref(PyObject_CallNoArgs(fn.get()));
        return result ? 0 : -1;
    }
    case Post::kPayload: {
        Ref cls(Target(refs->stepSlot[i], nullptr));
        if (!cls) return -1;
        result = Ref(CallPosKw(cls.get(), r));
        if (!result) return -1;
        const int valid = zeqkit::AttrTruth(result.get(), refs->sIsValidPayload);
        if (valid < 0) return -1;
        if (!valid) result = Ref();
        return 0;
    }
    case Post::kJoin: {
        Ref fn(Target(refs->stepSlot[i], refs->stepOp[i]));
        if (!fn) return -1;
        return Join(fn.get(), r, result);
    }
    case Post::kAgent: {
        Ref pos(PosArgs(r));
        if (!pos) return -1;
        if (PyTuple_GET_SIZE(pos.get()) == 0) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return -1;
        }
        const int main = zeqkit::TruthOf(PyTuple_GET_ITEM(pos.get(), 0));
        if (main < 0) return -1;
        Ref cls(Target(main ? refs->slotMainAgent : refs->stepSlot[i], nullptr));
        if (!cls) return -1;
        result = Ref(PyObject_Vectorcall(cls.get(), &PyTuple_GET_ITEM(pos.get(), 0),
                                         static_cast<std::size_t>(PyTuple_GET_SIZE(pos.get())), nullptr));
        return result ? 0 : -1;
    }
    case Post::kRteConfigure: {
        Ref fn(Target(refs->stepSlot[i], refs->stepOp[i]));
        if (!fn) return -1;
        Ref dropped(CallPosKw(fn.get(), r));
        if (!dropped) return -1;
        [[fallthrough]];
    }
    case Post::kRteView: {
        Ref cls(Target(refs->slotRteView, nullptr));
        if (!cls) return -1;
        result = Ref(PyObject_CallNoArgs(cls.get()));
        return result ? 0 : -1;
    }
    }
    return 0;
}

// The serving step: selection, the second group filled for its kinds, the
// step. A kind that selects no step leaves the result empty.
int Serve(PyObject* rec, Ref& result) {
    Record r(rec);
    Ref kind(r.Kind());
    if (!kind) return -1;
    const int idx = refs->req->KindIndex(kind.get());
    if (idx >= 0) {
        if (idx >= kGroupOneCount && FillSecondGroup() < 0) return -1;
        return RunStep(idx, r, result);
    }
    // Not a member: the kind's own group flag, then == in table order.
    const int groupOne = zeqkit::AttrTruth(kind.get(), refs->sP);
    if (groupOne < 0) return -1;
    int from = 0, to = kGroupOneCount;
    if (!groupOne) {
        if (FillSecondGroup() < 0) return -1;
        from = kGroupOneCount;
        to = kApiReqKindCount;
    }
    for (int i = from; i < to; ++i) {
        Ref k(r.KindAnew());
        if (!k) return -1;
        const int eq = zeqkit::TruthOf(PyObject_RichCompare(k.get(), refs->members[i], Py_EQ));
        if (eq < 0) return -1;
        if (eq) return RunStep(i, r, result);
    }
    return 0;
}

// logport: the registry's, or while the registry has none yet, the module
// itself (imported once and kept). Borrowed or new in hold; null with an
// error.
PyObject* Logport(Ref& hold) {
    hold = Ref(PyObject_GetAttr(refs->registry, refs->sLogport));
    if (!hold) return nullptr;
    if (hold.get() != Py_None) return hold.get();
    return zeqkit::LateModule(refs->lateLogport, "_rfw.fwssys.fwcore.logging.logport");
}

// One UE_00273 entry: "<class> raised while serving the API request <kind>:
// <message>". 0, or -1 with the error of the policy itself.
int LogFailure(PyObject* rec, PyObject* exc) {
    Ref kind(PyObject_GetAttr(rec, refs->sK));
    if (!kind) return -1;
    Ref kindName(PyObject_GetAttr(kind.get(), refs->sKN));
    if (!kindName) return -1;
    const bool notRunning = PyErr_GivenExceptionMatches(exc, refs->notRunning);
    Ref fmt(refs->texts.Get(notRunning ? "eLogMsg_ApiSigDecl_TID_006" : "eLogMsg_ApiSigDecl_TID_005"));
    if (!fmt) return -1;
    Ref clsName(PyType_GetName(Py_TYPE(exc)));
    if (!clsName) return -1;
    Ref text(notRunning ? zeqkit::CallMethodVec(fmt.get(), refs->sFormat, {kindName.get()})
                        : zeqkit::CallMethodVec(fmt.get(), refs->sFormat, {clsName.get(), kindName.get(), exc}));
    if (!text) return -1;
    Ref hold;
    PyObject* lp = Logport(hold);
    if (!lp) return -1;
    Ref fn(PyObject_GetAttr(lp, refs->sLogErrorEC));
    if (!fn) return -1;
    PyObject* args[] = {refs->errCode, text.get()};
    Ref done(PyObject_Vectorcall(fn.get(), args, 0, refs->kwLog));
    return done ? 0 : -1;
}

// _HMAIF(apir_): serves one request record.
PyObject* HMAIF(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMAIF", {"apir_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref result;
    if (Serve(a[0], result) == 0) return zeqkit::OrNone(result.get());
    Ref exc(PyErr_GetRaisedException());
    const int task = PyObject_IsInstance(exc.get(), refs->taskException);
    if (task != 0 || !PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        if (task < 0) {  // the test itself failed: that error, with the first as its context
            PyObject* second = PyErr_GetRaisedException();
            PyException_SetContext(second, exc.release());
            PyErr_SetRaisedException(second);
            return nullptr;
        }
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    int logged;
    {
        zeqkit::HandledExceptionScope handling(exc.get());
        logged = LogFailure(a[0], exc.get());
    }
    if (logged < 0) {
        PyObject* second = PyErr_GetRaisedException();
        Ref ctx(PyException_GetContext(second));
        if (!ctx) PyException_SetContext(second, exc.release());
        PyErr_SetRaisedException(second);
        return nullptr;
    }
    return zeqkit::OrNone(result.get());
}

// ------------------------------------------------------------- the holder

// _HCAAFH.__HMAI2(): installs the executor (storing it again stores the
// same object).
PyObject* HolderInstall(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return PyErr_Format(PyExc_TypeError, "__HMAI2() takes no arguments");
    if (PyObject_SetAttr(refs->holder, refs->sXtor, refs->hmaif) < 0) return nullptr;
    Py_RETURN_NONE;
}

// _HCAAFH.__HMAI2 as the class has it now.
int InstallThroughHolder() {
    Ref install(PyObject_GetAttr(refs->holder, refs->sInstall));
    if (!install) return -1;
    Ref r(PyObject_CallNoArgs(install.get()));
    return r ? 0 : -1;
}

// _HCAAFH._HMAI(): the executor, installed on the first call if the
// finalize command has not installed it yet; never None.
PyObject* HolderGet(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return PyErr_Format(PyExc_TypeError, "_HMAI() takes no arguments");
    Ref x(PyObject_GetAttr(refs->holder, refs->sXtor));
    if (!x) return nullptr;
    if (x.get() != Py_None) return x.release();
    if (InstallThroughHolder() < 0) return nullptr;
    return PyObject_GetAttr(refs->holder, refs->sXtor);
}

// _HCAAFH._DepInjection(dinjCmd_): acts on the finalize command only: fills
// the registry's first group and installs the executor. An error of the
// filling propagates and installs nothing.
PyObject* HolderDepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_DepInjection", {"dinjCmd_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int fin = zeqkit::AttrTruth(a[0], refs->sIsFinalize);
    if (fin < 0) return nullptr;
    if (!fin) Py_RETURN_FALSE;
    Ref doFirst(PyObject_GetAttr(refs->registry, refs->sDo));
    if (!doFirst) return nullptr;
    Ref filled(PyObject_CallNoArgs(doFirst.get()));
    if (!filled) return nullptr;
    if (InstallThroughHolder() < 0) return nullptr;
    Py_RETURN_TRUE;
}

PyMethodDef kHolderGet = ZEQ_FAST("_HMAI", HolderGet, "The API executor (installed on first use).");
PyMethodDef kHolderDepInjection =
    ZEQ_FAST("_DepInjection", HolderDepInjection,
             "Dependency injection: on the finalize command fills the registry's first group and installs the "
             "executor (True); any other command changes nothing (False).");
PyMethodDef kHolderInstall = ZEQ_FAST("__HMAI2", HolderInstall, "Installs the API executor.");

PyMethodDef kFactories[] = {
    {"_HMCM", ZEQ_FASTCALL(HMCM), METH_FASTCALL | METH_KEYWORDS,
     "Wraps a framework message into the message class of the public API."},
    {"_HMCTE", ZEQ_FASTCALL(HMCTE), METH_FASTCALL | METH_KEYWORDS,
     "Wraps a task error record into the task error class of the public API."},
    {"_HMCTX", ZEQ_FASTCALL(HMCTX), METH_FASTCALL | METH_KEYWORDS,
     "Wraps a task-exception record into the task exception class of the public API."},
    {"_HMCPTX", ZEQ_FASTCALL(HMCPTX), METH_FASTCALL | METH_KEYWORDS,
     "Wraps the exception record of a child process into the child-process exception class of the public API."},
    {"_HMCP", ZEQ_FASTCALL(HMCP), METH_FASTCALL | METH_KEYWORDS,
     "_HMCP(cont_=None, bSkipSerDes_=False): a payload of the public API over the container cont_."},
    {"_HMAIF", ZEQ_FASTCALL(HMAIF), METH_FASTCALL | METH_KEYWORDS,
     "_HMAIF(apir_): serves one request record of the front-end and answers its result."},
    {nullptr, nullptr, 0, nullptr},
};

// The step table against the enumeration: position i of _EApiReqKind is the
// kind of step i.
void BindSteps(const py::object& kinds) {
    for (std::size_t i = 0; i < kApiReqKindCount; ++i) {
        py::object member = kinds.attr(kSteps[i].kind);
        if (refs->req->KindIndex(member.ptr()) != static_cast<int>(i))
            throw std::logic_error(std::string("request kind out of order: ") + kSteps[i].kind);
        refs->members[i] = zeqkit::Keep(member);
        refs->stepSlot[i] = zeqkit::Intern(kSteps[i].slot);
        refs->stepOp[i] = kSteps[i].op ? zeqkit::Intern(kSteps[i].op) : nullptr;
    }
}

void DefineHolder(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_HCAAFH", py::tuple());
    b.Slots({});
    b.Attr("__ApiXtor", py::none());
    b.EmptyInit();
    for (PyMethodDef* def : {&kHolderGet, &kHolderDepInjection, &kHolderInstall}) {
        PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), *def);
        if (!sm) throw py::error_already_set();
        b.Attr(def->ml_name, py::reinterpret_steal<py::object>(sm));
    }
    refs->holder = zeqkit::Keep(b.Build());
}

}  // namespace

ZEQKIT_MODULE(apigate, m) {
    refs.Create();
    m.doc() = "Entry of the API gateway: the API executor, its holder and the factories of API objects.";
    py::object codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->texts.Load();
    for (const char* i : {"IMessage", "IXPayload", "ITaskError", "ITaskException", "IPTException",
                          "IPTWrappedException"})
        zeqkit::ImportFrom(m, "zeqkitrte.api", i);
    py::object kinds = zeqkit::ImportFrom(m, zeqkit::capi::kApiReqModule, "_EApiReqKind");
    refs->req = zeqkit::ImportApi<zeqkit::capi::ApiReqApi>(zeqkit::capi::kApiReqModule, zeqkit::capi::kApiReqApiName,
                                                           zeqkit::capi::kApiReqApiVersion);
    if (!refs->req) throw py::error_already_set();
    py::object registry = zeqkit::StdAttr("_rfwg.apigatea", "_GImpDpy");
    m.attr("_GII") = registry;
    refs->registry = zeqkit::Keep(registry);
    refs->registryPlain = PyType_CheckExact(registry.ptr());
    refs->slotMessage = zeqkit::Intern("_CXMessage");
    refs->slotTaskError = zeqkit::Intern("_CXTaskError");
    refs->slotTskXcp = zeqkit::Intern("_CXTskXcp");
    refs->slotPayload = zeqkit::Intern("_CXPayload");
    refs->kwPayload = zeqkit::Keep(py::make_tuple(py::str("cont_"), py::str("bSkipSerDes_")));
    refs->slotPTXcp = zeqkit::Intern("_CPTException");
    refs->slotPTWXcp = zeqkit::Intern("_CPTWrappedException");
    refs->sReason = zeqkit::Intern("reason");

    BindSteps(kinds);
    refs->slotMainAgent = zeqkit::Intern("_CRCMTAgent");
    refs->slotRteView = zeqkit::Intern("_CRteConfig");
    refs->taskException = zeqkit::Keep(m.attr("ITaskException"));
    refs->errCode = zeqkit::Keep(codes.attr("UE_00273"));
    refs->kwLog = zeqkit::Keep(py::make_tuple(py::str("errCode_"), py::str("msg_")));
    // the class PyErr_NewException makes (type() of the name, the base and
    // the module), natively through commontypes' table where it is of the
    // usual kind
    if (const zeqkit::detail::PlainClassMakerFn make = zeqkit::detail::SharedPlainClassMaker()) {
        py::dict ns;
        ns["__module__"] = py::str("zeqkitrte._vexag._rfwg.apigate");
        py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_RuntimeError));
        refs->notRunning = make(reinterpret_cast<PyObject*>(&PyType_Type), py::str("_FwNotRunning").ptr(), bases.ptr(),
                                ns.ptr());
        if (!refs->notRunning && PyErr_Occurred()) throw py::error_already_set();
    }
    if (!refs->notRunning)
        refs->notRunning = PyErr_NewException("zeqkitrte._vexag._rfwg.apigate._FwNotRunning", PyExc_RuntimeError, nullptr);
    if (!refs->notRunning) throw py::error_already_set();
    refs->sDoP = zeqkit::Intern("_DoP");
    refs->sDo = zeqkit::Intern("_Do");
    refs->sK = zeqkit::Intern("_hpK");
    refs->sA = zeqkit::Intern("_hpA");
    refs->sA2 = zeqkit::Intern("_hpA2");
    refs->sA3 = zeqkit::Intern("_hpA3");
    refs->sKN = zeqkit::Intern("_hpKN");
    refs->sP = zeqkit::Intern("_hpP");
    refs->sIsValidPayload = zeqkit::Intern("isValidPayload");
    refs->sIsFinalize = zeqkit::Intern("isFinalize");
    refs->sLogport = zeqkit::Intern("_Mlogport");
    refs->sLogErrorEC = zeqkit::Intern("_LogErrorEC");
    refs->sFormat = zeqkit::Intern("format");
    refs->sXtor = zeqkit::Intern("_HCAAFH__ApiXtor");
    refs->sInstall = zeqkit::Intern("_HCAAFH__HMAI2");

    if (zeqkit::AddSharedFunctions(m.ptr(), kFactories) < 0) throw py::error_already_set();
    refs->hmaif = zeqkit::Keep(m.attr("_HMAIF"));
    refs->api.version = zeqkit::capi::kApiGateApiVersion;
    refs->api.hmcm = zeqkit::Keep(m.attr("_HMCM"));
    refs->api.MakeMessage = MakeMessage;
    refs->api.hmcp = zeqkit::Keep(m.attr("_HMCP"));
    refs->api.MakePayload = ApiMakePayload;
    refs->api.MakePayloadCounted = ApiMakePayloadCounted;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kApiGateApiName) < 0) throw py::error_already_set();
    DefineHolder(m);
}
