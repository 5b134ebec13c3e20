// The lifecycle-proxy client: the base through which tasks, runnables,
// connections and the log manager reach the lifecycle. It holds the
// lifecycle proxy handed to it and mirrors the proxy's operations: each _PcX
// reads the held proxy once and, with one, forwards to the proxy's _PxyX with
// the same arguments; without one it answers the neutral value.
//
// The client holds the proxy, mirrors its queries and commands, watches the
// operation mode (_HMPKMU) and offers the hooks its subclasses override. The
// task hooks (_HMPKUSTZ, _HMPKUSLF, _HMPKBA) are called by the
// framework tasks on this class with the task as object, so that this
// implementation runs even where a task kind defines an operation of the same
// name.
//
// Holding the proxy. The private slot "__lp" holds the client's native state,
// a holder object (installed by the first initialisation or the first
// _PcSetLifeProxy in one atomic step, never replaced), and is read-only from
// Python (nativestate.hpp), so nothing rebinds or drops it while the client
// lives. The holder keeps the proxy in effect, an atomic word, and every
// proxy the client ever held (the proxies it replaced are retired, never
// given back, until the holder goes with the client). Each operation reads
// the holder and the proxy in effect once, without a reference: the
// per-cycle queries of many tasks' clients read the one shared proxy, and a
// reference taken and given back per query would make every thread write
// the proxy's shared reference count. The borrowed read is safe because the
// caller holds the client for the call, the client its holder (the slot
// nobody can rebind) and the holder every proxy it had: a proxy replaced,
// unset or dropped by the clean-up while a query still uses it stays alive.
// A query racing a _PcSetLifeProxy sees the old or the new proxy. The last
// mode seen is a slot read and replaced atomically by the interpreter's slot
// access.
//
// Locking: the holder's leaf mutex guards its list of kept proxies (no call
// into the interpreter while held). No lock is held while the proxy is
// called.
//
// The queries and _HMPKMU sit on per-cycle paths of the run drivers: they are
// method descriptors written against the C API, with interned names. A held
// proxy that is exactly the lifecycle proxy _LifeProxy is called through the
// native table it publishes on its class, found through the proxy's type
// (importing the proxy's module here would close an import ring).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/lifeproxy.hpp>
#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

struct State {
    zeqkit::Slot lp, om;            // __lp (held proxy), __om (last mode seen)
    PyObject* cls = nullptr;        // _LifeProxyClient
    PyObject* iLifeProxy = nullptr; // _ILifeProxy
    PyObject* modeIdle = nullptr;   // _ELcOperationModeID.eIdle
    PyObject* cmdContinue = nullptr;  // _EExecutionCmdID.eContinueOrOK
    PyObject* nGetMode = nullptr;   // "_PxyGetLifeProxyOperationMode"
    PyObject* nIsMonitoring = nullptr;  // "_PcIsMonitoringLcModeChange"
    PyObject* nHMPKME = nullptr;    // "_HMPKME"
    // The two calls of the mode watch, past the look-up while the object's
    // class holds C methods under the names.
    zeqkit::KeptMethod isMonitoring, modeCmd;
    PyObject* nGetProxy = nullptr;  // "_PcGetLifeProxy"
    // Task hooks.
    PyObject* cmdAbort = nullptr;     // _EExecutionCmdID.eAbortOrFailed
    PyObject* fatalLog = nullptr;     // _FatalLog
    PyObject* nSetGetState = nullptr; // "_SetGetTaskStatus"
    PyObject* nStatusID = nullptr;    // "dtaskStatusID"
    PyObject* nUtConn = nullptr;      // "_utConn"
    PyObject* nUpdateUTD = nullptr;   // "_UpdateUTD"
    PyObject* nTaskError = nullptr;   // "taskError"
    PyObject* nIsFatal = nullptr;     // "isFatalError"
    PyObject* nCurEntry = nullptr;    // "_currentErrorEntry"
    PyObject* nNoImpact = nullptr;    // "hasNoErrorImpact"
    PyObject* nCompID = nullptr;      // "_GetLcCompID"
    PyObject* nHasComp = nullptr;     // "_PxyHasLcCompAnyFailureState"
    PyObject* nNotify = nullptr;      // "_PxyNotifyLcFailure"
    PyObject* nProcXcp = nullptr;     // "_ProcUnhandledXcp"
    PyObject* kwTask = nullptr;       // ("atask_",)
    PyObject* scrNA = nullptr;        // _ETaskSelfCheckResultID.eScrNA
    PyObject* scrOK = nullptr;        // _ETaskSelfCheckResultID.eScrOK
    PyObject* nCapi = nullptr;        // "_LifeProxy__capi"
    PyTypeObject* holderType = nullptr;  // the holder of the "__lp" slot
    // The lifecycle proxy's native table once a proxy's type offered it, and
    // the last type found without one (so a double is not looked at again).
    std::atomic<const zeqkit::capi::LifeProxyApi*> api{nullptr};
    std::atomic<PyTypeObject*> noApi{nullptr};
};
zeqkit::ModuleState<State> state;

// ------------------------------------------------------------ the holder

struct Holder {
    PyObject_HEAD
    std::atomic<PyObject*> cur;     // the proxy in effect (None, or one of kept)
    PyMutex m;                      // leaf: guards kept
    std::vector<PyObject*>* kept;   // strong references to every proxy held
};

Holder* AsHolder(PyObject* o) { return reinterpret_cast<Holder*>(o); }

PyObject* NewHolder() {
    Holder* h = PyObject_GC_New(Holder, state->holderType);
    if (!h) return nullptr;
    new (&h->cur) std::atomic<PyObject*>(Py_None);
    h->m = PyMutex{};
    h->kept = new (std::nothrow) std::vector<PyObject*>();
    if (!h->kept) {
        h->cur.store(Py_None);
        Py_DECREF(h);
        return PyErr_NoMemory();
    }
    PyObject_GC_Track(h);
    return reinterpret_cast<PyObject*>(h);
}

// Only while no thread can reach the holder: its client has gone, or the
// collector found both unreachable.
int HolderClear(PyObject* self) {
    Holder* h = AsHolder(self);
    h->cur.store(Py_None, std::memory_order_relaxed);
    if (!h->kept) return 0;
    std::vector<PyObject*> gone;
    gone.swap(*h->kept);
    for (PyObject* p : gone) Py_DECREF(p);
    return 0;
}

// The collector runs with every other thread stopped outside the holder's
// leaf section, so the list is read as it stands.
int HolderTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (std::vector<PyObject*>* kept = AsHolder(self)->kept)
        for (PyObject* p : *kept) Py_VISIT(p);
    return 0;
}

void HolderDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    HolderClear(self);
    delete AsHolder(self)->kept;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot kHolderSlots[] = {
    {Py_tp_doc, const_cast<char*>("The lifecycle proxy a client holds, with every proxy it held.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(HolderDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(HolderTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(HolderClear)},
    {0, nullptr},
};
PyType_Spec kHolderSpec = {
    "_rfw.fwssys.fwcore.lc.lifeproxyclient._LifeProxyHolder", static_cast<int>(sizeof(Holder)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, kHolderSlots};

// The client's holder without a reference, or null when the client has none
// yet. Only while the caller holds the client for the whole use: the holder
// lives as long as the client (its slot is read-only from Python and native
// code stores it only into an empty or None slot).
Holder* HolderOf(PyObject* self) {
    PyObject* v = state->lp.Borrow(self);
    return v && Py_IS_TYPE(v, state->holderType) ? AsHolder(v) : nullptr;
}

// The client's holder, installed when it has none; null with an exception
// set on an error.
Holder* EnsureHolder(PyObject* self) {
    if (Holder* h = HolderOf(self)) return h;
    Ref h(NewHolder());
    if (!h) return nullptr;
    state->lp.StoreIfUnset(self, h.get());  // a concurrent first store may have won
    if (Holder* got = HolderOf(self)) return got;
    PyErr_SetString(PyExc_TypeError, "the client's proxy slot holds a foreign object");
    return nullptr;
}

// Makes pxy (None unsets) the proxy in effect; the holder keeps it.
int Put(Holder* h, PyObject* pxy) {
    if (pxy != Py_None) {
        bool fail = false;
        PyMutex_Lock(&h->m);
        if (std::find(h->kept->begin(), h->kept->end(), pxy) == h->kept->end()) {
            try {
                h->kept->push_back(Py_NewRef(pxy));
            } catch (const std::bad_alloc&) {
                Py_DECREF(pxy);  // not stored; the caller holds another reference
                fail = true;
            }
        }
        PyMutex_Unlock(&h->m);
        if (fail) {
            PyErr_NoMemory();
            return -1;
        }
    }
    h->cur.store(pxy, std::memory_order_release);
    return 0;
}

// The proxy in effect without a reference, or null when none is held. Only
// while the caller holds the client for the whole use (see the head
// comment): the holder keeps every proxy it had.
PyObject* BorrowProxy(PyObject* self) {
    Holder* h = HolderOf(self);
    if (!h) return nullptr;  // construction stopped early: no proxy
    PyObject* p = h->cur.load(std::memory_order_acquire);
    return p == Py_None ? nullptr : p;
}

// ------------------------------------------------------------ forwarding

namespace lproxy = zeqkit::capi::lproxy;

// The lifecycle proxy's native table when pxy is exactly a _LifeProxy, else
// null (the ordinary call).
const zeqkit::capi::LifeProxyApi* NativeApi(PyObject* pxy) {
    PyTypeObject* t = Py_TYPE(pxy);
    const zeqkit::capi::LifeProxyApi* api = state->api.load(std::memory_order_acquire);
    if (api) return api->proxyType == t ? api : nullptr;
    if (state->noApi.load(std::memory_order_acquire) == t) return nullptr;
    api = zeqkit::ClassApi<zeqkit::capi::LifeProxyApi>(t, state->nCapi, zeqkit::capi::kLifeProxyApiName,
                                                       zeqkit::capi::kLifeProxyApiVersion);
    if (!api) {
        if (PyErr_Occurred()) PyErr_Clear();  // the attribute unreadable: served through the methods
        state->noApi.store(t, std::memory_order_release);
        return nullptr;
    }
    state->api.store(api, std::memory_order_release);
    return api->proxyType == t ? api : nullptr;
}

enum class Answer { kBool, kValue, kMode };

struct Forward {
    const char* name;    // client operation
    const char* pxyName; // proxy operation
    std::initializer_list<const char*> params;
    std::size_t nRequired;
    Answer answer;
    int op;  // index in the proxy's native table
    PyObject* pxy = nullptr;  // interned proxy operation name
    PyObject* keys[3] = {nullptr, nullptr, nullptr};  // interned parameter names
};

Forward kForwards[] = {
    {"_PcIsLifeProxyModeNormal", "_PxyIsLifeProxyModeNormal", {}, 0, Answer::kBool, lproxy::kIsLifeProxyModeNormal},
    {"_PcIsLifeProxyModeShutdown", "_PxyIsLifeProxyModeShutdown", {}, 0, Answer::kBool, lproxy::kIsLifeProxyModeShutdown},
    {"_PcIsLcMonShutdownEnabled", "_PxyIsLcMonShutdownEnabled", {}, 0, Answer::kBool, lproxy::kIsLcMonShutdownEnabled},
    {"_PcGetLifeProxyOperationMode", "_PxyGetLifeProxyOperationMode", {}, 0, Answer::kMode, lproxy::kGetLifeProxyOperationMode},
    {"_PcIsLcOperable", "_PxyIsLcOperable", {}, 0, Answer::kBool, lproxy::kIsLcOperable},
    {"_PcIsLcCoreOperable", "_PxyIsLcCoreOperable", {}, 0, Answer::kBool, lproxy::kIsLcCoreOperable},
    {"_PcIsMainXTaskStarted", "_PxyIsMainXTaskStarted", {}, 0, Answer::kBool, lproxy::kIsMainXTaskStarted},
    {"_PcIsMainXTaskStopped", "_PxyIsMainXTaskStopped", {}, 0, Answer::kBool, lproxy::kIsMainXTaskStopped},
    {"_PcIsMainXTaskFailed", "_PxyIsMainXTaskFailed", {}, 0, Answer::kBool, lproxy::kIsMainXTaskFailed},
    {"_PcIsTaskAdminAvailable", "_PxyIsTaskAdminAvailable", {}, 0, Answer::kBool, lproxy::kIsTaskAdminAvailable},
    {"_PcHasLcAnyFailureState", "_PxyHasLcAnyFailureState", {}, 0, Answer::kBool, lproxy::kHasLcAnyFailureState},
    {"_PcHasLcCompAnyFailureState", "_PxyHasLcCompAnyFailureState", {"lcCID_", "atask_"}, 1, Answer::kBool, lproxy::kHasLcCompAnyFailureState},
    {"_PcGetCurProxyInfo", "_PxyGetCurProxyInfo", {}, 0, Answer::kValue, lproxy::kGetCurProxyInfo},
    {"_PcGetTaskAdmin", "_PxyGetTaskAdmin", {}, 0, Answer::kValue, lproxy::kGetTaskAdmin},
    {"_PcGetTTaskAdmin", "_PxyGetTTaskAdmin", {}, 0, Answer::kValue, lproxy::kGetTTaskAdmin},
    {"_PcGetLifeFrcView", "_PxyGetLifeFrcView", {}, 0, Answer::kValue, lproxy::kGetLifeFrcView},
    {"_PcGetLcCompFrcView", "_PxyGetLcCompFrcView", {"lcCID_", "atask_"}, 1, Answer::kValue, lproxy::kGetLcCompFrcView},
    {"_PcSetLcOperationalState", "_PxySetLcOperationalState", {"lcCID_", "bStartStopFlag_", "atask_"}, 3,
     Answer::kValue, lproxy::kSetLcOperationalState},
    {"_PcNotifyLcFailure", "_PxyNotifyLcFailure", {"failedCompID_", "frcError_", "atask_"}, 2, Answer::kValue, lproxy::kNotifyLcFailure},
};
constexpr std::size_t kNumForwards = sizeof(kForwards) / sizeof(kForwards[0]);

// Calls the proxy operation of f with the arguments bound to f's parameters:
// the required ones positionally, a given optional one by its keyword.
PyObject* CallProxy(PyObject* pxy, const Forward& f, PyObject* const* bound) {
    PyObject* argv[4];
    argv[0] = pxy;
    std::size_t n = 1;
    for (std::size_t i = 0; i < f.nRequired; ++i) argv[n++] = bound[i];
    const std::size_t nPos = n;
    PyObject* keys[3];
    std::size_t nKw = 0;
    for (std::size_t i = f.nRequired; i < f.params.size(); ++i) {
        if (!bound[i]) continue;
        argv[n++] = bound[i];
        keys[nKw++] = f.keys[i];
    }
    Ref kwnames;
    if (nKw) {
        kwnames = Ref(PyTuple_New(static_cast<Py_ssize_t>(nKw)));
        if (!kwnames) return nullptr;
        for (std::size_t k = 0; k < nKw; ++k) PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(keys[k]));
    }
    return PyObject_VectorcallMethod(f.pxy, argv, nPos, kwnames.get());
}

template <std::size_t I>
PyObject* ForwardOp(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Forward& f = kForwards[I];
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (!BindArgs(f.name, f.params, f.nRequired, args, nargsf, kwnames, bound)) return nullptr;
    PyObject* pxy = BorrowProxy(self);
    if (!pxy) {
        switch (f.answer) {
            case Answer::kBool: return Py_NewRef(Py_False);
            case Answer::kMode: return Py_NewRef(state->modeIdle);
            case Answer::kValue: return Py_NewRef(Py_None);
        }
    }
    const zeqkit::capi::LifeProxyApi* api = NativeApi(pxy);
    PyObject* r = api ? api->Call(pxy, f.op, bound) : CallProxy(pxy, f, bound);
    if (!r || f.answer != Answer::kBool) return r;
    const int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) return nullptr;
    return zeqkit::Bool(t == 1);
}

// The truth of a forwarded query (kForwards[i]; args: its bound arguments,
// none when null), as its method answers it: 1 or 0, -1 with an exception
// set.
int ForwardTruth(PyObject* self, std::size_t i, PyObject* const* args = nullptr) {
    const Forward& f = kForwards[i];
    PyObject* pxy = BorrowProxy(self);
    if (!pxy) return 0;
    PyObject* none[3] = {nullptr, nullptr, nullptr};
    PyObject* const* bound = args ? args : none;
    const zeqkit::capi::LifeProxyApi* api = NativeApi(pxy);
    PyObject* r = api ? api->Call(pxy, f.op, bound) : CallProxy(pxy, f, bound);
    if (!r) return -1;
    const int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}

template <std::size_t... I>
void AddForwards(PyObject* cls, std::index_sequence<I...>) {
    static PyMethodDef defs[] = {
        {kForwards[I].name, ZEQ_FASTCALL(ForwardOp<I>), METH_FASTCALL | METH_KEYWORDS, nullptr}...,
        {nullptr, nullptr, 0, nullptr}};
    zeqkit::AddMethods(cls, defs);
}

// ------------------------------------------------------- holding the proxy

PyObject* GetLifeProxy(PyObject* self, PyObject*) {
    PyObject* p = BorrowProxy(self);
    return Py_NewRef(p ? p : Py_None);
}

PyObject* IsLifeProxySet(PyObject* self, PyObject*) { return zeqkit::Bool(BorrowProxy(self) != nullptr); }

// _PcSetLifeProxy(lcPxy_, bForceUnset_=False): a proxy is stored; a client
// hands over the proxy it holds; None with bForceUnset_ drops the held
// proxy; anything else changes nothing.
PyObject* SetLifeProxy(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!BindArgs("_PcSetLifeProxy", {"lcPxy_", "bForceUnset_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* pxy = a[0];
    if (pxy == Py_None) {
        int force = 0;
        if (a[1] && (force = PyObject_IsTrue(a[1])) < 0) return nullptr;
        if (force) {
            if (Holder* h = HolderOf(self)) Put(h, Py_None);
        }
        Py_RETURN_NONE;
    }
    int r = PyObject_IsInstance(pxy, state->iLifeProxy);
    if (r < 0) return nullptr;
    if (r == 1) {
        Holder* h = EnsureHolder(self);
        if (!h || Put(h, pxy) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    r = PyObject_IsInstance(pxy, state->cls);
    if (r < 0) return nullptr;
    if (r == 1) {
        Ref held(PyObject_CallMethodNoArgs(pxy, state->nGetProxy));
        if (!held) return nullptr;
        r = PyObject_IsInstance(held.get(), state->iLifeProxy);
        if (r < 0) return nullptr;
        if (r == 1) {
            Holder* h = EnsureHolder(self);
            if (!h || Put(h, held.get()) < 0) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ mode watch

// The proxy's mode (pxy: the held proxy), remembered when it changed. The
// native proxy hands out the mode without a reference (its members live as
// long as the process), any other proxy a new reference, left in owned.
// Null with an exception set.
PyObject* SeeMode(PyObject* self, PyObject* pxy, Ref& owned) {
    const zeqkit::capi::LifeProxyApi* api = NativeApi(pxy);
    PyObject* mode = api ? api->Mode(pxy) : (owned = Ref(PyObject_CallMethodNoArgs(pxy, state->nGetMode))).get();
    if (!mode) return nullptr;
    // Compared by identity only: the slot keeps what it holds alive.
    if (state->om.Borrow(self) != mode && state->om.Set(self, mode) < 0) return nullptr;
    return mode;
}

// _HMPKMU(): Continue without a proxy; otherwise reads the proxy's operation
// mode, remembers it when it changed and, while the client monitors mode
// changes, answers what _HMPKME makes of it.
PyObject* HMPKMU(PyObject* self, PyObject*) {
    PyObject* pxy = BorrowProxy(self);
    if (!pxy) return Py_NewRef(state->cmdContinue);
    Ref owned;
    PyObject* mode = SeeMode(self, pxy, owned);
    if (!mode) return nullptr;
    Ref monitoring(state->isMonitoring.Call(self));
    if (!monitoring) return nullptr;
    const int t = PyObject_IsTrue(monitoring.get());
    if (t < 0) return nullptr;
    if (!t) return Py_NewRef(state->cmdContinue);
    return state->modeCmd.Call(self, mode);
}

// ------------------------------------------------------------ native table

namespace lpc = zeqkit::capi::lpcmember;

// The places in kForwards of the forwarded predicates of the table.
std::size_t fwdHasFailure = 0, fwdModeShutdown = 0, fwdModeNormal = 0;

int NativeIs(PyObject* self, int which) {
    switch (which) {
        case lpc::kIsLifeProxySet: return BorrowProxy(self) != nullptr;
        case lpc::kHasLcAnyFailureState: return ForwardTruth(self, fwdHasFailure);
        case lpc::kIsLifeProxyModeShutdown: return ForwardTruth(self, fwdModeShutdown);
        case lpc::kIsLifeProxyModeNormal: return ForwardTruth(self, fwdModeNormal);
        default: break;
    }
    PyErr_SetString(PyExc_SystemError, "not a predicate of the lifecycle-proxy client");
    return -1;
}
PyObject* NativeModeWatch(PyObject* self) { return HMPKMU(self, nullptr); }
PyObject* NativeWatchedMode(PyObject* self, PyObject** owned) {
    *owned = nullptr;
    PyObject* pxy = BorrowProxy(self);
    if (!pxy) return Py_None;
    Ref own;
    PyObject* mode = SeeMode(self, pxy, own);
    *owned = own.release();
    return mode;
}

// The notification answering whether it was recorded: the native proxy's
// own answer (its guard's); any other proxy is notified through its method
// and then asked for the component's failure state.
std::size_t fwdNotify = 0, fwdHasComp = 0;
int NativeNotifyFailure(PyObject* self, PyObject* compID, PyObject* frcError, PyObject* atask) {
    PyObject* pxy = BorrowProxy(self);
    if (!pxy) return 0;
    PyObject* bound[3] = {compID, frcError, atask};
    if (const zeqkit::capi::LifeProxyApi* api = NativeApi(pxy)) return api->NotifyFailure(pxy, bound);
    Ref r(CallProxy(pxy, kForwards[fwdNotify], bound));
    if (!r) return -1;
    PyObject* asked[3] = {compID, atask, nullptr};
    Ref has(CallProxy(pxy, kForwards[fwdHasComp], asked));
    return has ? PyObject_IsTrue(has.get()) : -1;
}

zeqkit::capi::LifeProxyClientApi clientApi{};  // filled once at load
zeqkit::KeptOnClasses clientKept;             // bound once at load, then only read
zeqkit::KeptOnClasses notifyKept;             // the same, for the notification

// Whether the lifecycle holds a failure and component compID has one (null:
// the client's own _GetLcCompID()), asked with atask (null: the client): the
// two failure queries of the client, each natively while its class keeps
// the client's own method, through the method by its name otherwise.
int NativeHasOwnFailure(PyObject* self, PyObject* compID, PyObject* atask) {
    PyTypeObject* t = Py_TYPE(self);
    int any;
    if (clientKept.Kept(t, lpc::kHasLcAnyFailureState)) {
        any = ForwardTruth(self, fwdHasFailure);
    } else {
        Ref r(PyObject_CallMethodNoArgs(self, clientApi.names[lpc::kHasLcAnyFailureState]));
        any = r ? PyObject_IsTrue(r.get()) : -1;
    }
    if (any <= 0) return any;
    Ref cid;
    if (!compID) {
        if (!(cid = Ref(PyObject_CallMethodNoArgs(self, state->nCompID)))) return -1;
        compID = cid.get();
    }
    if (!atask) atask = self;
    if (notifyKept.Kept(t, zeqkit::capi::lpcnotify::kHasComp)) {
        PyObject* bound[3] = {compID, atask, nullptr};
        return ForwardTruth(self, fwdHasComp, bound);
    }
    PyObject* argv[3] = {self, compID, atask};
    Ref r(PyObject_VectorcallMethod(notifyKept.Name(zeqkit::capi::lpcnotify::kHasComp), argv,
                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, state->kwTask));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

void PublishClientApi(py::module_& m, PyObject* cls) {
    for (std::size_t i = 0; i < kNumForwards; ++i) {
        if (std::string(kForwards[i].name) == lpc::kNames[lpc::kHasLcAnyFailureState]) fwdHasFailure = i;
        if (std::string(kForwards[i].name) == lpc::kNames[lpc::kIsLifeProxyModeShutdown]) fwdModeShutdown = i;
        if (std::string(kForwards[i].name) == lpc::kNames[lpc::kIsLifeProxyModeNormal]) fwdModeNormal = i;
        if (kForwards[i].op == lproxy::kNotifyLcFailure) fwdNotify = i;
        if (kForwards[i].op == lproxy::kHasLcCompAnyFailureState) fwdHasComp = i;
    }
    clientApi.version = zeqkit::capi::kLifeProxyClientApiVersion;
    clientApi.clientType = reinterpret_cast<PyTypeObject*>(cls);
    clientKept.Bind(clientApi.clientType, lpc::kNames, lpc::kCount);
    for (int i = 0; i < lpc::kCount; ++i) {
        clientApi.names[i] = clientKept.Name(i);
        clientApi.members[i] = clientKept.Found(i);
    }
    clientApi.kept = &clientKept;
    clientApi.Is = &NativeIs;
    clientApi.ModeWatch = &NativeModeWatch;
    clientApi.WatchedMode = &NativeWatchedMode;
    notifyKept.Bind(clientApi.clientType, zeqkit::capi::lpcnotify::kNames, zeqkit::capi::lpcnotify::kCount);
    clientApi.NotifyFailure = &NativeNotifyFailure;
    clientApi.notifyKept = &notifyKept;
    clientApi.HasOwnFailure = &NativeHasOwnFailure;
    clientApi.kwATask = state->kwTask;
    if (zeqkit::PublishApi(m.ptr(), &clientApi, zeqkit::capi::kLifeProxyClientApiName) < 0)
        throw py::error_already_set();
}

// ------------------------------------------------------------ task hooks

// _HMPKUSTZ(newState_, bSetOnly_=False): applies the requested state through
// the task's only state writer and answers the state in effect.
//
// Every state change of a framework task passes here. When the state in
// effect changed and the task drives a user task, the task's user-task
// connection is told (its _UpdateUTD, on this thread, no task lock held),
// so that the user task's state follows its framework task; its answer is
// not used, and what it raises is written as unraisable: the state change
// itself has happened. A re-assertion of the state in effect calls nothing.
PyObject* HMPKUSTZ(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!BindArgs("_HMPKUSTZ", {"newState_", "bSetOnly_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref before(PyObject_GetAttr(self, state->nStatusID));
    if (!before) PyErr_Clear();
    PyObject* res = PyObject_CallMethodOneArg(self, state->nSetGetState, a[0]);
    if (!res || res == before.get()) return res;
    Ref conn(zeqkit::LookUpOrNone(self, state->nUtConn));
    if (!conn) {
        PyErr_Clear();
        return res;
    }
    if (conn.get() != Py_None) {
        Ref r(PyObject_CallMethodOneArg(conn.get(), state->nUpdateUTD, self));
        if (!r) PyErr_WriteUnraisable(conn.get());
    }
    return res;
}

// proxy._PxyHasLcCompAnyFailureState(compID, atask_=self) as -1/0/1.
int HasCompFailure(PyObject* pxy, PyObject* compID, PyObject* self) {
    Ref meth(PyObject_GetAttr(pxy, state->nHasComp));
    if (!meth) return -1;
    PyObject* argv[2] = {compID, self};
    Ref r(PyObject_Vectorcall(meth.get(), argv, 1, state->kwTask));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// _HMPKUSLF(): with a proxy, notifies a fatal current error that has an
// impact once, and answers whether the task's component has a failure.
PyObject* HMPKUSLF(PyObject* self, PyObject*) {
    PyObject* pxy = BorrowProxy(self);
    if (!pxy) Py_RETURN_FALSE;
    Ref compID(PyObject_CallMethodNoArgs(self, state->nCompID));
    if (!compID) return nullptr;
    Ref te(PyObject_GetAttr(self, state->nTaskError));
    if (!te) return nullptr;
    if (te.get() != Py_None) {
        Ref fatal(PyObject_GetAttr(te.get(), state->nIsFatal));
        if (!fatal) return nullptr;
        const int f = PyObject_IsTrue(fatal.get());
        if (f < 0) return nullptr;
        if (f) {
            Ref entry(PyObject_GetAttr(te.get(), state->nCurEntry));
            if (!entry) return nullptr;
            const int isFatalLog = entry.get() == Py_None ? 0 : PyObject_IsInstance(entry.get(), state->fatalLog);
            if (isFatalLog < 0) return nullptr;
            if (isFatalLog) {
                Ref none(PyObject_GetAttr(entry.get(), state->nNoImpact));
                if (!none) return nullptr;
                const int n = PyObject_IsTrue(none.get());
                if (n < 0) return nullptr;
                const int has = n ? 1 : HasCompFailure(pxy, compID.get(), self);
                if (has < 0) return nullptr;
                if (!has) {
                    Ref meth(PyObject_GetAttr(pxy, state->nNotify));
                    if (!meth) return nullptr;
                    PyObject* argv[3] = {compID.get(), entry.get(), self};
                    Ref r(PyObject_Vectorcall(meth.get(), argv, 2, state->kwTask));
                    if (!r) return nullptr;
                }
            }
        }
    }
    const int has = HasCompFailure(pxy, compID.get(), self);
    return has < 0 ? nullptr : zeqkit::Bool(has == 1);
}

// _HMPKBA(xcp_, bCaughtByApiXtor_=True): lets the fault handler process the
// exception where the client has one, and answers Abort: an exception that
// escaped ends the step.
PyObject* HMPKBA(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!BindArgs("_HMPKBA", {"xcp_", "bCaughtByApiXtor_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref proc(PyObject_GetAttr(self, state->nProcXcp));
    if (!proc) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    } else {
        Ref r(PyObject_CallOneArg(proc.get(), a[0]));
        if (!r) return nullptr;
    }
    return Py_NewRef(state->cmdAbort);
}

// _PcSelfCheck(): the client's share of a task's self-check: not applicable
// without a proxy, OK with one.
PyObject* PcSelfCheck(PyObject* self, PyObject*) {
    return Py_NewRef(BorrowProxy(self) ? state->scrOK : state->scrNA);
}

// ------------------------------------------------------ hooks and clean-up

PyObject* ClassName(PyObject* self) { return PyType_GetName(Py_TYPE(self)); }
PyObject* ClientName(PyObject* self, PyObject*) { return ClassName(self); }
PyObject* ToStringHook(PyObject* self, PyObject*, PyObject*) { return ClassName(self); }
PyObject* IsMonitoring(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* HMPKME(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!BindArgs("_HMPKME", {"nm_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Py_NewRef(state->cmdContinue);
}

// Idempotent: unsets the held proxy (the holder keeps it while the client
// lives, for operations still running) and drops the last mode seen.
PyObject* CleanUpHook(PyObject* self, PyObject*) {
    if (Holder* h = HolderOf(self)) Put(h, Py_None);
    if (state->om.Set(self, Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"_PcGetLifeProxy", GetLifeProxy, METH_NOARGS, "The held lifecycle proxy, or None."},
    {"_PcIsLifeProxySet", IsLifeProxySet, METH_NOARGS, "Whether a lifecycle proxy is held."},
    {"_PcSetLifeProxy", ZEQ_FASTCALL(SetLifeProxy), METH_FASTCALL | METH_KEYWORDS,
     "_PcSetLifeProxy(lcPxy_, bForceUnset_=False): holds a proxy, or the proxy of another client."},
    {"_HMPKMU", HMPKMU, METH_NOARGS, "Operation-mode watch: the execution command for the current mode."},
    {"_PcClientName", ClientName, METH_NOARGS, "The client's name."},
    {"_PcIsMonitoringLcModeChange", IsMonitoring, METH_NOARGS, "Whether mode changes are watched."},
    {"_HMPKME", ZEQ_FASTCALL(HMPKME), METH_FASTCALL | METH_KEYWORDS, "The execution command for a new mode."},
    {"_ToString", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ToStringHook)),
     METH_VARARGS | METH_KEYWORDS, "The class name."},
    {"_CleanUp", CleanUpHook, METH_NOARGS, "Drops the held proxy."},
    {"_HMPKUSTZ", ZEQ_FASTCALL(HMPKUSTZ), METH_FASTCALL | METH_KEYWORDS,
     "_HMPKUSTZ(newState_, bSetOnly_=False): applies a requested task state; the state in effect."},
    {"_HMPKUSLF", HMPKUSLF, METH_NOARGS, "Reports the task's lifecycle failure once; whether its component failed."},
    {"_HMPKBA", ZEQ_FASTCALL(HMPKBA), METH_FASTCALL | METH_KEYWORDS,
     "_HMPKBA(xcp_, bCaughtByApiXtor_=True): hands an escaped exception on; the execution command."},
    {"_PcSelfCheck", PcSelfCheck, METH_NOARGS, "The client's self-check: eScrNA without a proxy, else eScrOK."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZEQKIT_MODULE(lifeproxyclient, m) {
    m.doc() = "The lifecycle-proxy client.";
    state.Create();
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    const py::object cmd = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    const py::object iLifeProxy = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeProxy");
    const py::object modes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    state->iLifeProxy = zeqkit::Keep(iLifeProxy);
    state->modeIdle = zeqkit::Keep(modes.attr("eIdle"));
    state->cmdContinue = zeqkit::Keep(cmd.attr("eContinueOrOK"));
    state->nGetMode = zeqkit::Intern("_PxyGetLifeProxyOperationMode");
    state->nIsMonitoring = zeqkit::Intern("_PcIsMonitoringLcModeChange");
    state->nHMPKME = zeqkit::Intern("_HMPKME");
    state->isMonitoring.Bind(state->nIsMonitoring);
    state->modeCmd.Bind(state->nHMPKME);
    state->nGetProxy = zeqkit::Intern("_PcGetLifeProxy");
    state->cmdAbort = zeqkit::Keep(cmd.attr("eAbortOrFailed"));
    state->fatalLog = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog"));
    state->nSetGetState = zeqkit::Intern("_SetGetTaskStatus");
    state->nStatusID = zeqkit::Intern("dtaskStatusID");
    state->nUtConn = zeqkit::Intern("_utConn");
    state->nUpdateUTD = zeqkit::Intern("_UpdateUTD");
    state->nTaskError = zeqkit::Intern("taskError");
    state->nIsFatal = zeqkit::Intern("isFatalError");
    state->nCurEntry = zeqkit::Intern("_currentErrorEntry");
    state->nNoImpact = zeqkit::Intern("hasNoErrorImpact");
    state->nCompID = zeqkit::Intern("_GetLcCompID");
    state->nHasComp = zeqkit::Intern("_PxyHasLcCompAnyFailureState");
    state->nNotify = zeqkit::Intern("_PxyNotifyLcFailure");
    state->nProcXcp = zeqkit::Intern("_ProcUnhandledXcp");
    state->kwTask = zeqkit::Keep(py::make_tuple("atask_"));
    state->nCapi = zeqkit::Intern(zeqkit::capi::kLifeProxyApiAttr);
    {
        const py::object scr =
            zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
        state->scrNA = zeqkit::Keep(scr.attr("eScrNA"));
        state->scrOK = zeqkit::Keep(scr.attr("eScrOK"));
    }
    for (Forward& f : kForwards) {
        f.pxy = zeqkit::Intern(f.pxyName);
        std::size_t i = 0;
        for (const char* p : f.params) f.keys[i++] = zeqkit::Intern(p);
    }

    state->holderType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kHolderSpec));
    if (!state->holderType) throw py::error_already_set();

    ClassBuilder b(m, "_LifeProxyClient", py::make_tuple(slotsBase));
    b.Slots({"__lp", "__om"});
    const std::string lpName = b.Mangle("__lp");
    const std::string omName = b.Mangle("__om");
    // A repeated initialisation (bases initialised explicitly and by a
    // chaining interface constructor) keeps what the first one set.
    b.Method("__init__", [omName, slotsBase](py::handle self) {
        // The slots are read and written only on a client (the method takes
        // its object unchecked).
        if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(state->cls)))
            throw py::type_error("a _LifeProxyClient object is required");
        if (!HolderOf(self.ptr())) {
            if (!EnsureHolder(self.ptr())) throw py::error_already_set();
            self.attr(omName.c_str()) = py::none();
        }
        slotsBase.attr("__init__")(self);
    });
    py::object cls = b.Build();
    state->cls = zeqkit::Keep(cls);
    state->lp.Bind(cls.ptr(), lpName);
    // The holder's slot: read and written natively only, never rebound.
    zeqkit::MakeSlotReadOnly(cls.ptr(), lpName.c_str());
    state->om.Bind(cls.ptr(), omName);
    zeqkit::AddMethods(cls.ptr(), kMethods);
    AddForwards(cls.ptr(), std::make_index_sequence<kNumForwards>{});
    PublishClientApi(m, cls.ptr());
}
