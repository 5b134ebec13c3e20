// The message classes user code holds: the payload a task builds and sends
// (_XPayload, over one framework payload it owns), and the read-only views
// of a received user message (_XMessage) and of its header
// (_XMessageHeader), valid during the task's message callback.
//
// Each class keeps its private members in slots that are read-only from
// Python and written only here: a read takes a strong reference through the
// interpreter's slot access, a detachment exchanges the reference for None
// atomically, so a view detached on one thread while another reads it
// answers the old or the neutral value, never a freed object. Nothing here
// takes a lock, logs or raises of its own: a view that is not valid answers
// False, 0 or None (and the empty text).
//
// Per received message and per parameter (hot): the messaging switch is one
// atomic load of the subsystem share's table; a message or header of exactly
// the framework's class is read through its module's native table (found on
// first use: such an object exists only once that module is loaded);
// anything else, and the framework payload, by interned names. The classes
// are called without the interpreter's class-call packing, and the front-end
// base initialiser runs only once it is no longer the interface's own
// (which does nothing). A message view makes its header view on the first
// read of msgHeader: a callback that never reads the header makes none.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/apigated.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/corepayload.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/apiclass.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <atomic>

namespace py = pybind11;
using zeqkit::Bool;
using zeqkit::CallMethodVec;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// The framework payload's own per-parameter members, called natively while
// a payload of exactly its class still finds them as they were at load (a
// replaced member, or any other payload, goes by name).
enum CoreMember : int { kGet = 0, kAdd, kHas, kNum };
enum CoreRelease : int { kRDetach = 0, kRCleanUp, kRHook, kRMarshal };
struct PayloadMembers {
    PyTypeObject* type = nullptr;
    zeqkit::KeptMembers kept;  // the CoreMember names
    PyCFunctionFastWithKeywords method[3] = {};
    PyCFunction numParameters = nullptr;  // the property's read function (METH_O)
    PyObject* numSelf = nullptr;          // and its bound object, kept by the property
    bool ok = false;
};

struct Refs {
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    PayloadMembers core;
    // The framework payload's detach and clean-up, natively while a payload
    // of exactly its class finds them as they were at load.
    zeqkit::KeptMembers coreRelease;  // the CoreRelease names
    PyCFunction coreMarshal = nullptr;  // the read function of its isMarshalingRequired (METH_O)
    PyObject* coreMarshalSelf = nullptr;
    bool coreOwnCleanUp = false;  // its CleanUp is the object base's (done here natively)
    bool coreOwnFlag = false;  // coreMarshal is the framework payload's own (its flag's field read in place)
    // Its isValidPayload, read through the property's C function while the
    // class keeps the property it had at load (else by name).
    zeqkit::KeptMembers coreValid;
    PyCFunction coreValidRead = nullptr;
    PyObject* coreValidSelf = nullptr;
    zeqkit::SlotFields coreMark;      // the object base's clean-up mark of the framework payload
    // The payload's own isMarshalingRequired and DetachContainer, as a
    // release runs them.
    zeqkit::KeptMembers payRelease;
    // Its own two marshaling flags, as the dispatcher reads them.
    zeqkit::KeptMembers payFlags;
    // Its own isValidPayload and numParameters, as the sender reads them of
    // the payload it has just made (the table's CreateCounted).
    zeqkit::KeptMembers payCount;
    // The message view's own _Detach, as the receiver calls it.
    zeqkit::KeptMembers msgDetach;
    zeqkit::capi::ApiGatedApi api{};
    PyObject* corePayload = nullptr;  // _CorePayload
    PyObject* iCoreHdr = nullptr;     // _ICoreMessageHeader
    PyObject* iCoreMsg = nullptr;     // _ICoreMessage
    PyObject* ifPayload = nullptr;    // IXPayload
    PyObject* ifHeader = nullptr;     // IMessageHeader
    PyObject* ifMessage = nullptr;    // IMessage
    // The interfaces still have the initialisers they had at load.
    zeqkit::KeptMembers payBaseInit, hdrBaseInit, msgBaseInit;
    PyTypeObject* payType = nullptr;
    PyTypeObject* hdrType = nullptr;
    PyTypeObject* msgType = nullptr;
    zeqkit::SlotFields payF, hdrF, msgF;
    zeqkit::SlotState payState;  // the payload's fields and their reduction, for the native table
    zeqkit::ClassCall payCall, hdrCall, msgCall;
    PyObject* kwContSkip = nullptr;  // ("cont_", "bSkipSerDes_")
    // The framework payload class still makes its objects with the __new__
    // and __init__ it had at load: it is then called with its arguments by
    // position (its own __init__ binds them as it binds the keywords). Asked
    // through the framework payload's table.
    const zeqkit::capi::CorePayloadApi* corePayApi = nullptr;
    PyObject* kwShallow = nullptr;   // ("bShallowCopy_",)
    PyObject* sInit = nullptr;
    PyObject* sIsValid = nullptr;
    PyObject* sIsValidPayload = nullptr;
    PyObject* sIsMarshaling = nullptr;
    PyObject* sNumParameters = nullptr;
    PyObject* sContainer = nullptr;
    PyObject* sIsIncluding = nullptr;
    PyObject* sGetParameter = nullptr;
    PyObject* sAddParameter = nullptr;
    PyObject* sUpdateContainer = nullptr;
    PyObject* sDetachContainer = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sIsInternal = nullptr;
    PyObject* sIsXTaskBc = nullptr;
    PyObject* sIsGlobalBc = nullptr;
    PyObject* sLabel = nullptr;
    PyObject* sCluster = nullptr;
    PyObject* sSender = nullptr;
    PyObject* sReceiver = nullptr;
    PyObject* sToString = nullptr;
    PyObject* sHeader = nullptr;
    PyObject* sPayload = nullptr;
    PyObject* sUniqueID = nullptr;
    PyObject* sDetach = nullptr;
    PyObject* sEmpty = nullptr;  // ""
    // isValid and header of the message and header a view is made of (once
    // per received message): through the C getters their classes hold.
    zeqkit::KeptGetter isValidGet, headerGet;
    // The user message's table, once its module is loaded.
    zeqkit::LoadedApi<zeqkit::capi::XMsgObjImplApi> xmsgApi{zeqkit::capi::kXMsgObjImplApiKey};
};
zeqkit::ModuleState<Refs> refs;
// A payload's and a message view's deallocation (kept: their last objects may go after the module state).
zeqkit::SlotsDealloc* const payFree = new zeqkit::SlotsDealloc;
zeqkit::SlotsDealloc* const msgFree = new zeqkit::SlotsDealloc;
void PayDealloc(PyObject* self) { payFree->Run(self); }
void MsgDealloc(PyObject* self) { msgFree->Run(self); }

// The native tables of the framework message and header, found on first use
// and kept (two first callers may both find them: the same tables).
std::atomic<const zeqkit::capi::CoreMessageHdrApi*> g_hdrApi{nullptr};
std::atomic<const zeqkit::capi::CoreMessageApi*> g_msgApi{nullptr};

const zeqkit::capi::CoreMessageHdrApi* HdrApi() {
    const auto* a = g_hdrApi.load(std::memory_order_acquire);
    if (a) return a;
    a = zeqkit::capi::ImportCoreMessageHdrApi();
    if (a) g_hdrApi.store(a, std::memory_order_release);
    return a;
}
const zeqkit::capi::CoreMessageApi* MsgApi() {
    const auto* a = g_msgApi.load(std::memory_order_acquire);
    if (a) return a;
    a = zeqkit::capi::ImportCoreMessageApi();
    if (a) g_msgApi.store(a, std::memory_order_release);
    return a;
}

// The first initialisation of an object: its first slot taken from empty
// to None in one step. False for a repeated __init__, which leaves the live
// object as it is.
bool Claim(const zeqkit::SlotFields& f, PyObject* self, int i) { return zeqkit::SetOnce(f, self, i, Py_None); }

// The front-end base initialiser, called without arguments: skipped while
// the interface keeps its own (which does nothing). 0, or -1 with an error.
int BaseInit(const zeqkit::KeptMembers& kept, PyObject* iface, PyObject* self) {
    if (kept.Hold()) return 0;
    Ref init(PyObject_GetAttr(iface, refs->sInit));
    if (!init) return -1;
    Ref r(PyObject_CallOneArg(init.get(), self));
    return r ? 0 : -1;
}

// The truth of obj.name: 1, 0, -1 with an error.
int AttrTruth(PyObject* obj, PyObject* name) {
    Ref v(PyObject_GetAttr(obj, name));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// The truth of obj.isValid, read as AttrTruth reads it (see KeptGetter).
int ValidTruth(PyObject* obj) {
    Ref v(refs->isValidGet.Get(obj));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// A text answered by a framework object's ToString(); anything but a text
// gives the empty text.
PyObject* TextOf(PyObject* obj) {
    Ref t(CallMethodVec(obj, refs->sToString));
    if (!t) return nullptr;
    return PyUnicode_Check(t.get()) ? t.release() : Py_NewRef(refs->sEmpty);
}

// ================================================================ _XPayload

enum PayField : int { kP = 0 };

// The truth of a framework payload's isValidPayload: 1, 0, -1 with an error.
int CoreValid(PyObject* p) {
    if (!refs->coreValidRead || Py_TYPE(p) != refs->core.type || !refs->coreValid.Hold())
        return AttrTruth(p, refs->sIsValidPayload);
    Ref v(refs->coreValidRead(refs->coreValidSelf, p));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

bool NativeCore(PyObject* p);
// GPNumParameters' native answer for the framework payload p about to be
// stored in a payload of exactly this class that keeps its own
// isValidPayload and numParameters under the generic attribute access (a
// read of either by name then runs those getters). plain: p was made by the
// framework payload's own construction from no container or an exact
// dictionary and a bool flag, so that its container is an exact dictionary
// it made itself (PyDict_New, PyDict_Copy) and held by it alone: its size
// then runs no code and cannot fail. Any other container (a dictionary
// subclass's copy() may answer anything) is counted by the read by name.
// 0 with *num a new reference or null (to be read by name), or -1 with an
// error set (the count's int not made).
int CountOf(PyObject* p, bool plain, PyObject** num) {
    if (!plain || refs->payType->tp_getattro != PyObject_GenericGetAttr || !refs->payCount.Hold() ||
        !NativeCore(p))
        return 0;
    *num = refs->core.numParameters(refs->core.numSelf, p);
    return *num ? 0 : -1;
}

// Fresh: self was just made by the class call; its field is then stored
// straight unless a replaced initialiser or framework payload class or a
// flag other than a bool was met (their code could be anything). Code that
// may still run meanwhile (a key's __eq__ in the container's copy, an
// isValidPayload replaced on the class) reaches self only through the
// collector's introspection, and the straight store is a release store
// over a field still null or None (immortal), all that another writer could
// store there meanwhile: a reader that did find self sees the old or the
// new value, never a freed one, and no reference is lost. The initialiser on its
// two values (cont, skip: never null): 0, or -1 with an error set. num: null,
// or set to what numParameters answers now (a new reference) when self got
// a valid framework payload whose count reads natively (see CountOf), else
// left null.
int PInitOn(PyObject* self, PyObject* cont, PyObject* skip, bool fresh, PyObject** num = nullptr) {
    const zeqkit::SlotFields& f = refs->payF;
    if (fresh) f.PutFresh(self, kP, Py_None);  // no code ran yet: nothing else can reach it
    else if (!Claim(f, self, kP)) return 0;
    const bool ownBaseInit = refs->payBaseInit.Hold();
    fresh = fresh && ownBaseInit;
    if (!ownBaseInit && BaseInit(refs->payBaseInit, refs->ifPayload, self) < 0) return -1;
    if (refs->share->IsSubsysMsgDisabled()) return 0;
    Ref p;
    bool plain = false;  // see CountOf
    if (refs->corePayApi->KeepsOwnCall(reinterpret_cast<PyTypeObject*>(refs->corePayload))) {
        fresh = fresh && PyBool_Check(skip);
        plain = PyBool_Check(skip) && (cont == Py_None || PyDict_CheckExact(cont));
        p = Ref(refs->corePayApi->Create(cont, skip));  // bShallowCopy_ its default
    } else {
        fresh = false;
        PyObject* cargs[2] = {cont, skip};
        p = Ref(PyObject_Vectorcall(refs->corePayload, cargs, 0, refs->kwContSkip));
    }
    if (!p) return -1;
    const int valid = CoreValid(p.get());
    if (valid < 0) return -1;
    if (!valid) {
        Ref done(CallMethodVec(p.get(), refs->sCleanUp));
        return done ? 0 : -1;
    }
    if (num && CountOf(p.get(), plain, num) < 0) return -1;
    if (fresh) f.PutFresh(self, kP, p.get());
    else f.Put(self, kP, p.get());
    return 0;
}
template <bool Fresh>
PyObject* PInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("__init__", {"cont_", "bSkipSerDes_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    if (PInitOn(self, a[0] ? a[0] : Py_None, a[1] ? a[1] : Py_False, Fresh) < 0) return nullptr;
    Py_RETURN_NONE;
}
// The table's payload, made as the class call makes it (num: see PInitOn).
PyObject* NewPayload(PyObject* cont, PyObject* skip, PyObject** num) {
    Ref self(refs->payType->tp_alloc(refs->payType, 0));
    if (!self || PInitOn(self.get(), cont, skip, true, num) < 0) return nullptr;
    return self.release();
}
PyObject* PCall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->payCall.Call(cls, args, nargsf, kwnames, PInit<true>);
}

// The framework payload held now (a strong reference; None when not valid).
Ref Payload(PyObject* self) { return Ref(refs->payF.Get(self, kP)); }

// The read function (METH_O) of a property whose getter is a C function,
// and its bound object (kept by the property); false for any other member.
bool PropertyReader(PyObject* prop, PyCFunction& fn, PyObject*& fself) {
    if (!PyObject_TypeCheck(prop, &PyProperty_Type)) return false;
    Ref fget(PyObject_GetAttrString(prop, "fget"));
    if (!fget) throw py::error_already_set();
    if (!PyCFunction_Check(fget.get()) || PyCFunction_GET_FLAGS(fget.get()) != METH_O) return false;
    fn = PyCFunction_GET_FUNCTION(fget.get());
    fself = PyCFunction_GET_SELF(fget.get());
    return true;
}

// Finds the framework payload's members once, at load.
void BindCoreMembers(PayloadMembers& pm, PyObject* cls) {
    pm.type = reinterpret_cast<PyTypeObject*>(cls);
    pm.kept.Bind(pm.type, {"GetParameter", "AddParameter", "IsIncludingParameter", "numParameters"});
    for (int i = kGet; i <= kHas; ++i) {
        PyObject* d = pm.kept.Found(i);
        if (!Py_IS_TYPE(d, &PyMethodDescr_Type)) return;
        const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(d)->d_method;
        if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) return;
        pm.method[i] = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
    }
    pm.ok = PropertyReader(pm.kept.Found(kNum), pm.numParameters, pm.numSelf);
}
// Whether p's members are called natively.
bool NativeCore(PyObject* p) {
    const PayloadMembers& pm = refs->core;
    return pm.ok && Py_TYPE(p) == pm.type && pm.kept.Hold();
}

PyObject* GPIsValid(PyObject* self, void*) { return Bool(refs->payF.IsSet(self, kP)); }
// The framework payload's isMarshalingRequired: through its property's read
// function while a payload of exactly its class keeps it, else by name.
PyObject* CoreMarshal(PyObject* p) {
    if (refs->coreMarshal && Py_TYPE(p) == refs->core.type && refs->coreRelease.Hold())
        return refs->coreMarshal(refs->coreMarshalSelf, p);
    return PyObject_GetAttr(p, refs->sIsMarshaling);
}
// The marshaling flag of the framework payload p read in place through its
// own field table, while the framework payload's class keeps its flag's
// property and that property is its module's own (FlagInPlace), and p is of
// exactly that class (the caller holds p, or a lock of what holds it): a
// bool or None is what the property answers then (compared only); anything
// else, or p of another class, is read by name.
enum FlagRead { kFlagOff, kFlagOn, kFlagAsk };
bool FlagInPlace() { return refs->coreOwnFlag && refs->coreRelease.Hold(); }
FlagRead FlagOf(PyObject* p) {
    if (Py_TYPE(p) != refs->core.type) return kFlagAsk;
    PyObject* const flag = refs->corePayApi->state->fields->Ptr(p, zeqkit::capi::kCorePayloadFlagField);
    return flag == Py_True ? kFlagOn : flag == Py_False || flag == Py_None ? kFlagOff : kFlagAsk;
}
PyObject* GPIsMarshaling(PyObject* self, void*) {
    Ref p = Payload(self);
    return p.get() == Py_None ? Py_NewRef(Py_False) : CoreMarshal(p.get());
}
PyObject* GPIsCustom(PyObject*, void*) { Py_RETURN_FALSE; }
// The table's MarshalFlags: what GPIsMarshaling's native read and GPIsCustom
// answer, while the class keeps both and the framework payload's flag reads
// in place (FlagOf).
int ApiMarshalFlags(PyObject* self) {
    namespace c = zeqkit::capi;
    if (Py_TYPE(self) != refs->payType || !refs->payFlags.Hold() || !FlagInPlace()) return c::kPayloadByName;
    return refs->payF.WithBorrowed(self, kP, [](PyObject* p) {
        if (!p || p == Py_None) return 0;
        const FlagRead f = FlagOf(p);
        return f == kFlagOn ? c::kPayloadMarshal : f == kFlagOff ? 0 : c::kPayloadByName;
    });
}
PyObject* GPNumParameters(PyObject* self, void*) {
    Ref p = Payload(self);
    if (p.get() == Py_None) return PyLong_FromLong(0);
    if (NativeCore(p.get())) return refs->core.numParameters(refs->core.numSelf, p.get());
    return PyObject_GetAttr(p.get(), refs->sNumParameters);
}
PyObject* GPContainer(PyObject* self, void*) {
    Ref p = Payload(self);
    return p.get() == Py_None ? Py_NewRef(Py_None) : PyObject_GetAttr(p.get(), refs->sContainer);
}

// A method of the framework payload with the arguments given, or the
// neutral answer while the payload is not valid.
PyObject* Forward(PyObject* self, PyObject* name, PyObject* neutral, std::initializer_list<PyObject*> args,
                  PyObject* kwnames = nullptr) {
    Ref p = Payload(self);
    if (p.get() == Py_None) return Py_NewRef(neutral);
    return CallMethodVec(p.get(), name, args, kwnames);
}
// The same for a per-parameter method, natively when the payload allows.
template <CoreMember M>
PyObject* ForwardHot(PyObject* self, PyObject* name, PyObject* neutral, std::initializer_list<PyObject*> args) {
    Ref p = Payload(self);
    if (p.get() == Py_None) return Py_NewRef(neutral);
    if (NativeCore(p.get()))
        return refs->core.method[M](p.get(), args.begin(), static_cast<Py_ssize_t>(args.size()), nullptr);
    return CallMethodVec(p.get(), name, args);
}

PyObject* IsIncludingParameter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("IsIncludingParameter", {"paramKey_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return ForwardHot<kHas>(self, refs->sIsIncluding, Py_False, {a[0]});
}
PyObject* GetParameter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("GetParameter", {"paramKey_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return ForwardHot<kGet>(self, refs->sGetParameter, Py_None, {a[0]});
}
PyObject* SetParameter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("SetParameter", {"paramKey_", "paramValue_"}, 2, args, nargsf, kwnames, a)) return nullptr;
    return ForwardHot<kAdd>(self, refs->sAddParameter, Py_False, {a[0], a[1]});
}
PyObject* UpdatePayloadContainer(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("UpdatePayloadContainer", {"dictParams_", "bShallowCopy_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    return Forward(self, refs->sUpdateContainer, Py_False, {a[0], a[1] ? a[1] : Py_True}, refs->kwShallow);
}
// The framework payload p taken out of a payload (its reference the
// caller's): its dictionary detached and answered, p cleaned up and
// dropped; natively while p is of exactly its class and finds its members as
// they were at load.
PyObject* DetachTaken(Ref p) {
    const zeqkit::KeptMembers& kept = refs->coreRelease;
    if (Py_TYPE(p.get()) == refs->core.type && kept.Hold()) {
        Ref d(kept.CallMethod(kRDetach, p.get()));
        if (!d) return nullptr;
        if (!refs->coreOwnCleanUp) {  // a CleanUp put on the class before the load
            Ref done(kept.CallMethod(kRCleanUp, p.get()));
            return done ? d.release() : nullptr;
        }
        // The object base's CleanUp: its mark taken from False to True by
        // the one caller that then runs the payload's hook.
        PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(refs->coreMark.MarkAddr(p.get())));
        if (mark == Py_True) return d.release();  // cleaned up already
        if (mark == Py_False) {
            if (!refs->coreMark.ClaimCleanUp(p.get())) return d.release();
            Ref done(kept.CallMethod(kRHook, p.get()));
            return done ? d.release() : nullptr;
        }
        Ref done(CallMethodVec(p.get(), refs->sCleanUp));  // never initialised: CleanUp reports it
        return done ? d.release() : nullptr;
    }
    Ref d(CallMethodVec(p.get(), refs->sDetachContainer));
    if (!d) return nullptr;
    Ref done(CallMethodVec(p.get(), refs->sCleanUp));
    return done ? d.release() : nullptr;
}

// The dictionary handed to the caller; the framework payload, left without
// it, cleaned up and dropped: the payload is not valid for good.
PyObject* DetachContainer(PyObject* self, PyObject*) {
    Ref p(refs->payF.Exchange(self, kP, Py_None));
    if (!p || p.get() == Py_None) Py_RETURN_NONE;
    return DetachTaken(std::move(p));
}

// The payload's step in a release (see capi/apigated.hpp). While the class
// keeps both members and the framework payload's flag reads in place
// (FlagOf), it is read so and, when set, the framework payload taken out in
// the same step of the payload's lock:
// what reading isMarshalingRequired and then calling DetachContainer does.
PyObject* ApiReleaseDetach(PyObject* self) {
    if (!refs->payRelease.Hold()) {
        const int marshal = AttrTruth(self, refs->sIsMarshaling);
        if (marshal <= 0) return marshal < 0 ? nullptr : Py_NewRef(Py_None);
        return CallMethodVec(self, refs->sDetachContainer);
    }
    if (FlagInPlace()) {
        enum Read { kNothing, kTaken, kAsk };
        PyObject* taken = nullptr;
        const zeqkit::SlotFields& f = refs->payF;
        const Read read = f.WithBorrowed(self, kP, [&](PyObject* p) {
            if (!p || p == Py_None) return kNothing;
            const FlagRead flag = FlagOf(p);
            if (flag != kFlagOn) return flag == kFlagOff ? kNothing : kAsk;
            // The exchange of DetachContainer, inside the section already held.
            taken = static_cast<PyObject*>(_Py_atomic_exchange_ptr(f.Addr(self, kP), Py_NewRef(Py_None)));
            return kTaken;
        });
        if (read == kNothing) Py_RETURN_NONE;
        if (read == kTaken) return DetachTaken(Ref(taken));
    }
    Ref p = Payload(self);
    if (p.get() == Py_None) Py_RETURN_NONE;
    int marshal;
    {
        Ref v(CoreMarshal(p.get()));
        marshal = v ? PyObject_IsTrue(v.get()) : -1;
    }
    if (marshal <= 0) return marshal < 0 ? nullptr : Py_NewRef(Py_None);
    return DetachContainer(self, nullptr);
}

// Pickling: a message carries its payload to each receiver as a pickle, so
// the receiver's copy is restored from the read-only field without the
// constructor, and only into a payload that holds nothing yet.
PyObject* PReduce(PyObject* self, PyObject*) { return refs->payF.Reduce(self); }
PyObject* PSetState(PyObject* self, PyObject* state) {
    if (!Claim(refs->payF, self, kP)) {
        PyErr_SetString(PyExc_TypeError, "the payload is initialised already");
        return nullptr;
    }
    return refs->payF.SetState(self, state) < 0 ? nullptr : Py_NewRef(Py_None);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kPayloadInit[] = {
    {"__init__", ZEQ_FASTCALL(PInit<false>), kFast, "__init__(cont_=None, bSkipSerDes_=False)"},
    {"__reduce__", PReduce, METH_NOARGS, "Pickling: the framework payload held."},
    {"__setstate__", PSetState, METH_O, "Restores a pickled payload into a new one."},
    {nullptr, nullptr, 0, nullptr},
};
// The methods the interface declares (carrying its override marker).
PyMethodDef kPayloadMethods[] = {
    {"IsIncludingParameter", ZEQ_FASTCALL(IsIncludingParameter), kFast, "Whether paramKey_ is a parameter."},
    {"GetParameter", ZEQ_FASTCALL(GetParameter), kFast, "The value of paramKey_, or None."},
    {"DetachContainer", DetachContainer, METH_NOARGS,
     "Hands the dictionary of parameters out; the payload is not valid afterwards."},
    {"SetParameter", ZEQ_FASTCALL(SetParameter), kFast, "Stores a parameter, replacing an existing one."},
    {"UpdatePayloadContainer", ZEQ_FASTCALL(UpdatePayloadContainer), kFast,
     "Merges a dictionary of parameters, replacing existing ones."},
    {nullptr, nullptr, 0, nullptr},
};

// ================================================================ _XMessageHeader

enum HdrField : int { kH = 0 };

// The framework header while the view is valid (a strong reference), None
// while it is not; null with an error.
PyObject* ValidHeader(PyObject* self) {
    Ref h(refs->hdrF.Get(self, kH));
    if (h.get() == Py_None) return h.release();
    int valid;
    const auto* api = g_hdrApi.load(std::memory_order_acquire);
    if (api && Py_TYPE(h.get()) == api->headerType) valid = api->IsValid(h.get());
    else valid = ValidTruth(h.get());
    if (valid < 0) return nullptr;
    return valid ? h.release() : Py_NewRef(Py_None);
}

PyObject* HInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"hh_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const zeqkit::SlotFields& f = refs->hdrF;
    if (!Claim(f, self, kH)) Py_RETURN_NONE;
    if (BaseInit(refs->hdrBaseInit, refs->ifHeader, self) < 0) return nullptr;
    PyObject* hh = a[0];
    const auto* api = g_hdrApi.load(std::memory_order_acquire);
    if (!api || Py_TYPE(hh) != api->headerType) {
        const int isHdr = PyObject_IsInstance(hh, refs->iCoreHdr);
        if (isHdr <= 0) return isHdr < 0 ? nullptr : Py_NewRef(Py_None);
        api = HdrApi();
        if (!api) return nullptr;
    }
    const int valid = Py_TYPE(hh) == api->headerType ? api->IsValid(hh) : ValidTruth(hh);
    if (valid < 0) return nullptr;
    if (valid) f.Put(self, kH, hh);
    Py_RETURN_NONE;
}
PyObject* HCall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->hdrCall.Call(cls, args, nargsf, kwnames, HInit);
}

using zeqkit::capi::hdrfield::Field;

// A field of the valid header (None while not valid).
PyObject* HeaderField(PyObject* self, Field field, PyObject* name) {
    Ref h(ValidHeader(self));
    if (!h || h.get() == Py_None) return h.release();
    const auto* api = g_hdrApi.load(std::memory_order_acquire);
    if (api && Py_TYPE(h.get()) == api->headerType) return api->Field(h.get(), field);
    return PyObject_GetAttr(h.get(), name);
}
PyObject* GHLabel(PyObject* self, void*) { return HeaderField(self, zeqkit::capi::hdrfield::kLabel, refs->sLabel); }
PyObject* GHCluster(PyObject* self, void*) {
    return HeaderField(self, zeqkit::capi::hdrfield::kCluster, refs->sCluster);
}
PyObject* GHSender(PyObject* self, void*) { return HeaderField(self, zeqkit::capi::hdrfield::kSender, refs->sSender); }
PyObject* GHReceiver(PyObject* self, void*) {
    return HeaderField(self, zeqkit::capi::hdrfield::kReceiver, refs->sReceiver);
}
PyObject* GHIsInternal(PyObject* self, void*) {
    Ref h(ValidHeader(self));
    if (!h) return nullptr;
    if (h.get() == Py_None) Py_RETURN_FALSE;
    const auto* api = g_hdrApi.load(std::memory_order_acquire);
    if (api && Py_TYPE(h.get()) == api->headerType) {
        const int r = api->IsInternalMsg(h.get());
        return r < 0 ? nullptr : Bool(r == 1);
    }
    return PyObject_GetAttr(h.get(), refs->sIsInternal);
}
// A broadcast to the tasks or a global one; one to the framework's services
// alone does not count.
PyObject* GHIsBroadcast(PyObject* self, void*) {
    Ref h(ValidHeader(self));
    if (!h) return nullptr;
    if (h.get() == Py_None) Py_RETURN_FALSE;
    const auto* api = g_hdrApi.load(std::memory_order_acquire);
    if (api && Py_TYPE(h.get()) == api->headerType) {
        const int bits = api->BroadcastBits(h.get());
        if (bits < 0) return nullptr;
        return Bool((bits & (zeqkit::capi::kHdrXTaskBroadcast | zeqkit::capi::kHdrGlobalBroadcast)) != 0);
    }
    Ref x(PyObject_GetAttr(h.get(), refs->sIsXTaskBc));
    if (!x) return nullptr;
    const int t = PyObject_IsTrue(x.get());
    if (t < 0) return nullptr;
    if (t) return x.release();
    return PyObject_GetAttr(h.get(), refs->sIsGlobalBc);
}
PyObject* GHIsValidHeader(PyObject* self, void*) {
    Ref h(ValidHeader(self));
    if (!h) return nullptr;
    return Bool(h.get() != Py_None);
}

PyObject* HStr(PyObject* self, PyObject*) {
    Ref h(ValidHeader(self));
    if (!h) return nullptr;
    if (h.get() == Py_None) return Py_NewRef(refs->sEmpty);
    return TextOf(h.get());
}
PyObject* HDetach(PyObject* self, PyObject*) {
    refs->hdrF.Put(self, kH, Py_None);
    Py_RETURN_NONE;
}

PyMethodDef kHeaderInit[] = {
    {"__init__", ZEQ_FASTCALL(HInit), kFast, "__init__(hh_)"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kHeaderStr = {"__str__", HStr, METH_NOARGS, "The framework header's text; empty while not valid."};
PyMethodDef kHeaderDetach[] = {
    {"_Detach", HDetach, METH_NOARGS, "Lets the framework header go; the view is not valid afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

// ================================================================ _XMessage

enum MsgField : int { kXhh = 0, kXmsg };

// Field i of self set to v: straight while self is fresh (see MInitOver).
void Store(const zeqkit::SlotFields& f, PyObject* self, int i, PyObject* v, bool fresh) {
    if (fresh)
        f.PutFresh(self, i, v);
    else
        f.Put(self, i, v);
}

// The view's initialisation over xm. fresh: self was just allocated here
// and no other thread can reach it, so its fields are stored straight.
PyObject* MInitOver(PyObject* self, PyObject* xm, bool fresh) {
    const zeqkit::SlotFields& f = refs->msgF;
    if (fresh)
        f.PutFresh(self, kXmsg, Py_None);
    else if (!Claim(f, self, kXmsg))
        Py_RETURN_NONE;
    Store(f, self, kXhh, Py_None, fresh);
    // A replaced base initialiser is handed the view: from then on other
    // threads may reach it, and its fields are stored as usual.
    if (!refs->msgBaseInit.Hold()) {
        fresh = false;
        if (BaseInit(refs->msgBaseInit, refs->ifMessage, self) < 0) return nullptr;
    }
    if (refs->share->IsSubsysMsgDisabled()) Py_RETURN_NONE;
    // The checks below may run Python code (a replaced isValid, an
    // __instancecheck__, an import on first use), which can reach the view
    // (the collector lists it): the message is stored as usual.
    fresh = false;
    // A user message of exactly its class (what the receiver hands over): the
    // message test below answers as a subtype test does (the interface's
    // class is a plain class), and the validity comes through the message
    // module's table, which asks a replaced isValid by its name. A framework
    // message of exactly its class asks for no such table.
    const auto* api = g_msgApi.load(std::memory_order_acquire);
    const bool exact = api && Py_TYPE(xm) == api->messageType;
    const auto* xa = exact ? nullptr : refs->xmsgApi.Get();
    if (xa && Py_TYPE(xm) == xa->messageType && Py_IS_TYPE(refs->iCoreMsg, &PyType_Type) &&
        PyType_IsSubtype(Py_TYPE(xm), reinterpret_cast<PyTypeObject*>(refs->iCoreMsg))) {
        const int valid = xa->IsValid(xm);
        if (valid <= 0) return valid < 0 ? nullptr : Py_NewRef(Py_None);
        Store(f, self, kXmsg, xm, fresh);
        Py_RETURN_NONE;
    }
    if (!exact) {
        const int isMsg = PyObject_IsInstance(xm, refs->iCoreMsg);
        if (isMsg <= 0) return isMsg < 0 ? nullptr : Py_NewRef(Py_None);
        api = MsgApi();
        if (!api) return nullptr;
    }
    const bool native = Py_TYPE(xm) == api->messageType;
    const int valid = native ? api->IsValid(xm) : ValidTruth(xm);
    if (valid <= 0) return valid < 0 ? nullptr : Py_NewRef(Py_None);
    // The header view is made by the first read of msgHeader (see GMHeader):
    // a callback that never reads it makes none.
    Store(f, self, kXmsg, xm, fresh);
    Py_RETURN_NONE;
}
PyObject* MInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"xm_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return MInitOver(self, a[0], false);
}
PyObject* MCall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->msgCall.Call(cls, args, nargsf, kwnames, MInit);
}

// The view of xm as a call of the view's class makes it (see
// capi/apigated.hpp): made and initialised here while the class keeps its
// own __new__ and __init__, else by the call.
PyObject* ApiMakeView(PyObject* xm) {
    // The class call, with the view's initialisation over a fresh object.
    return refs->msgCall.Call(reinterpret_cast<PyObject*>(refs->msgType), &xm, 1, nullptr,
                              [](PyObject* self, PyObject* const* args, Py_ssize_t, PyObject*) {
                                  return MInitOver(self, args[0], true);
                              });
}

// A member of the framework message while the view is valid (None while not).
template <PyObject* (*zeqkit::capi::CoreMessageApi::*Native)(PyObject*)>
PyObject* MessageMember(PyObject* self, PyObject* name) {
    Ref m(refs->msgF.Get(self, kXmsg));
    if (m.get() == Py_None) return m.release();
    const auto* api = g_msgApi.load(std::memory_order_acquire);
    if (api && Py_TYPE(m.get()) == api->messageType) return (api->*Native)(m.get());
    return PyObject_GetAttr(m.get(), name);
}
PyObject* GMUniqueID(PyObject* self, void*) {
    return MessageMember<&zeqkit::capi::CoreMessageApi::UniqueID>(self, refs->sUniqueID);
}
PyObject* GMPayload(PyObject* self, void*) {
    return MessageMember<&zeqkit::capi::CoreMessageApi::Payload>(self, refs->sPayload);
}
// The header view: made over the message's header by the first read while
// the view holds its message, and kept for every later read (two first
// readers that race keep the one stored first); None once detached, or for
// a view that never held a message.
PyObject* GMHeader(PyObject* self, void*) {
    const zeqkit::SlotFields& f = refs->msgF;
    Ref hv(f.Get(self, kXhh));
    if (!hv || hv.get() != Py_None) return hv.release();
    Ref xm(f.Get(self, kXmsg));
    if (xm.get() == Py_None) return xm.release();
    const auto* api = g_msgApi.load(std::memory_order_acquire);
    Ref hdr(api && Py_TYPE(xm.get()) == api->messageType ? api->Header(xm.get()) : refs->headerGet.Get(xm.get()));
    if (!hdr) return nullptr;
    PyObject* hargs[1] = {hdr.get()};
    Ref view(HCall(reinterpret_cast<PyObject*>(refs->hdrType), hargs, 1, nullptr));
    if (!view) return nullptr;
    // Stored while the view still holds its message and no header view yet,
    // in one step of the view's lock (the one its detach takes).
    bool stored = false;
    PyObject* kept = f.StoreFirstWhile(self, kXhh, view.get(), kXmsg, &stored);
    // A view detached meanwhile answers None; the header view made for it
    // lets its header go as a detached one does.
    if (!stored && Py_TYPE(view.get()) == refs->hdrType) refs->hdrF.Put(view.get(), kH, Py_None);
    return kept ? kept : Py_NewRef(Py_None);
}
PyObject* GMIsInvalid(PyObject* self, void*) { return Bool(!refs->msgF.IsSet(self, kXmsg)); }

PyObject* MStr(PyObject* self, PyObject*) {
    Ref m(refs->msgF.Get(self, kXmsg));
    if (m.get() == Py_None) return Py_NewRef(refs->sEmpty);
    return TextOf(m.get());
}
// Both members let go in one step of the view's lock (the one a first
// header read stores its view in), then the header view detached (also the
// one user code took), if one was made; a second call finds nothing held
// and does nothing.
PyObject* MDetach(PyObject* self, PyObject*) {
    static constexpr int kBoth[] = {kXhh, kXmsg};
    PyObject* const none[2] = {Py_None, Py_None};
    PyObject* old[2];
    refs->msgF.ExchangeMany(self, kBoth, none, old, 2);
    Ref hv(old[0]), xm(old[1]);
    if (!hv || hv.get() == Py_None) Py_RETURN_NONE;
    if (Py_TYPE(hv.get()) == refs->hdrType) {
        refs->hdrF.Put(hv.get(), kH, Py_None);
    } else {
        Ref r(CallMethodVec(hv.get(), refs->sDetach));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

// The view's _Detach as the receiver calls it (see capi/apigated.hpp).
PyObject* ApiDetachView(PyObject* view) {
    if (refs->msgDetach.Hold()) return MDetach(view, nullptr);
    return CallMethodVec(view, refs->sDetach);
}

PyMethodDef kMessageInit[] = {
    {"__init__", ZEQ_FASTCALL(MInit), kFast, "__init__(xm_)"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kMessageStr = {"__str__", MStr, METH_NOARGS, "The framework message's text; empty while not valid."};
PyMethodDef kMessageDetach[] = {
    {"_Detach", MDetach, METH_NOARGS, "Detaches the header view and lets the framework message go."},
    {nullptr, nullptr, 0, nullptr},
};

// ================================================================ classes

// The text operation with the front-end's override marker (which leaves a
// native method as it is).
void AddMarked(py::handle cls, PyMethodDef* def, const py::object& override) {
    py::object d = zeqkit::MethodDescriptor(cls, def);
    cls.attr(def->ml_name) = override(d);
}

void DefinePayload(py::module_& m, const py::object& iface, const py::object& override) {
    ClassBuilder b(m, "_XPayload", py::make_tuple(iface));
    b.Doc("A message payload built by user code: a front over one framework payload.");
    b.Slots({"__p"});
    // Placeholders keep the members' order; the native members replace them.
    for (const char* n : {"__init__", "isValidPayload", "isMarshalingRequired", "isCustomMarshalingRequired",
                          "numParameters", "IsIncludingParameter", "GetParameter", "DetachContainer",
                          "payloadContainer", "SetParameter", "UpdatePayloadContainer"})
        b.Attr(n, py::none());
    py::object cls = b.Build();
    refs->payType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls, kPayloadInit);
    zeqkit::InstallGetters(cls, iface, {{"isValidPayload", GPIsValid},
                                        {"isMarshalingRequired", GPIsMarshaling},
                                        {"isCustomMarshalingRequired", GPIsCustom},
                                        {"numParameters", GPNumParameters},
                                        {"payloadContainer", GPContainer}});
    for (PyMethodDef* d = kPayloadMethods; d->ml_name; ++d) AddMarked(cls, d, override);
    refs->payF.Bind(cls.ptr(), "_XPayload", {"__p"});
    refs->payCall.Install(refs->payType, PCall);
    payFree->Install(refs->payType, PayDealloc);
}

void DefineHeader(py::module_& m, const py::object& iface, const py::object& override) {
    ClassBuilder b(m, "_XMessageHeader", py::make_tuple(iface));
    b.Doc("A read-only view of the header of a received message.");
    b.Slots({"_h"});
    for (const char* n : {"__init__", "__str__", "isInternalMessage", "isBroadcastMessage", "msgLabel", "msgCluster",
                          "msgSender", "msgReceiver", "_Detach", "__isValidHeader"})
        b.Attr(n, py::none());
    py::object cls = b.Build();
    refs->hdrType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls, kHeaderInit);
    AddMarked(cls, &kHeaderStr, override);
    zeqkit::InstallGetters(cls, iface, {{"isInternalMessage", GHIsInternal},
                                        {"isBroadcastMessage", GHIsBroadcast},
                                        {"msgLabel", GHLabel},
                                        {"msgCluster", GHCluster},
                                        {"msgSender", GHSender},
                                        {"msgReceiver", GHReceiver}});
    zeqkit::AddMethods(cls, kHeaderDetach);
    zeqkit::InstallGetters(cls, py::none(), {{"_XMessageHeader__isValidHeader", GHIsValidHeader}});
    refs->hdrF.Bind(cls.ptr(), "_XMessageHeader", {"_h"});
    refs->hdrCall.Install(refs->hdrType, HCall);
}

void DefineMessage(py::module_& m, const py::object& iface, const py::object& override) {
    ClassBuilder b(m, "_XMessage", py::make_tuple(iface));
    b.Doc("A read-only view of a received user message.");
    b.Slots({"__xhh", "__xmsg"});
    for (const char* n :
         {"__init__", "__str__", "msgUniqueID", "msgHeader", "msgPayload", "_Detach", "__isInvalidMsg"})
        b.Attr(n, py::none());
    py::object cls = b.Build();
    refs->msgType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls, kMessageInit);
    AddMarked(cls, &kMessageStr, override);
    zeqkit::InstallGetters(cls, iface,
                           {{"msgUniqueID", GMUniqueID}, {"msgHeader", GMHeader}, {"msgPayload", GMPayload}});
    zeqkit::AddMethods(cls, kMessageDetach);
    zeqkit::InstallGetters(cls, py::none(), {{"_XMessage__isInvalidMsg", GMIsInvalid}});
    refs->msgF.Bind(cls.ptr(), "_XMessage", {"__xhh", "__xmsg"});
    refs->msgCall.Install(refs->msgType, MCall);
    msgFree->Install(refs->msgType, MsgDealloc);
}

}  // namespace

ZEQKIT_MODULE(apigated, m) {
    Refs& r = refs.Create();
    m.doc() = "The message classes of the public API: payload, message view and header view.";
    const char* share = "_rfw.fwssys.assys.svcsshare";
    zeqkit::ImportFrom(m, share, "_IsSubsysMsgDisabled");
    r.share = zeqkit::capi::ImportSvcSShareApi();
    if (!r.share) throw py::error_already_set();
    r.corePayload = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg.corepayload", "_CorePayload"));
    BindCoreMembers(r.core, r.corePayload);
    r.coreRelease.Bind(r.core.type, {"DetachContainer", "CleanUp", "_CleanUp", "isMarshalingRequired"});
    if (!PropertyReader(r.coreRelease.Found(kRMarshal), r.coreMarshal, r.coreMarshalSelf)) r.coreMarshal = nullptr;
    r.coreValid.Bind(r.core.type, {"isValidPayload"});
    r.corePayApi = zeqkit::ImportApi(zeqkit::capi::kCorePayloadApiKey);
    if (!r.corePayApi) throw py::error_already_set();
    r.coreOwnFlag = r.coreMarshal && r.coreMarshal == r.corePayApi->ReadMarshaling;
    if (!PropertyReader(r.coreValid.Found(0), r.coreValidRead, r.coreValidSelf)) r.coreValidRead = nullptr;
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    r.coreMark.Bind(r.corePayload, "_CorePayload", {}, slotsBase.ptr());
    // The base's own: its C method, defined on the base (a function put on
    // the base before the load is the user's), and still what the payload
    // class finds.
    PyObject* const cleanUp = r.coreRelease.Found(kRCleanUp);
    r.coreOwnCleanUp = cleanUp && Py_IS_TYPE(cleanUp, &PyMethodDescr_Type) &&
                       PyDescr_TYPE(cleanUp) == reinterpret_cast<PyTypeObject*>(slotsBase.ptr()) &&
                       cleanUp == _PyType_Lookup(reinterpret_cast<PyTypeObject*>(slotsBase.ptr()),
                                                 zeqkit::Intern("CleanUp"));  // compared only
    const char* msg = "_rfw.fwssys.fwmsg.msg";
    r.iCoreHdr = zeqkit::Keep(zeqkit::ImportFrom(m, msg, "_ICoreMessageHeader"));
    r.iCoreMsg = zeqkit::Keep(zeqkit::ImportFrom(m, msg, "_ICoreMessage"));
    const py::object ifPayload = zeqkit::ImportFrom(m, "zeqkitrte.api", "IXPayload");
    const py::object ifHeader = zeqkit::ImportFrom(m, "zeqkitrte.api", "IMessageHeader");
    const py::object ifMessage = zeqkit::ImportFrom(m, "zeqkitrte.api", "IMessage");
    const py::object override = zeqkit::OverrideMarker();
    static constexpr zeqkit::LateName kLate[] = {{"override", "zeqkitrte.api", "override", nullptr}};
    zeqkit::LateNames(m, kLate);
    r.ifPayload = zeqkit::Keep(ifPayload);
    r.ifHeader = zeqkit::Keep(ifHeader);
    r.ifMessage = zeqkit::Keep(ifMessage);
    r.payBaseInit.Bind(reinterpret_cast<PyTypeObject*>(r.ifPayload), {"__init__"});
    r.hdrBaseInit.Bind(reinterpret_cast<PyTypeObject*>(r.ifHeader), {"__init__"});
    r.msgBaseInit.Bind(reinterpret_cast<PyTypeObject*>(r.ifMessage), {"__init__"});
    r.kwContSkip = zeqkit::Keep(
        py::make_tuple(py::handle(zeqkit::Intern("cont_")), py::handle(zeqkit::Intern("bSkipSerDes_"))));
    r.kwShallow = zeqkit::Keep(py::make_tuple(py::handle(zeqkit::Intern("bShallowCopy_"))));
    r.sInit = zeqkit::Intern("__init__");
    r.sIsValid = zeqkit::Intern("isValid");
    r.sIsValidPayload = zeqkit::Intern("isValidPayload");
    r.sIsMarshaling = zeqkit::Intern("isMarshalingRequired");
    r.sNumParameters = zeqkit::Intern("numParameters");
    r.sContainer = zeqkit::Intern("container");
    r.sIsIncluding = zeqkit::Intern("IsIncludingParameter");
    r.sGetParameter = zeqkit::Intern("GetParameter");
    r.sAddParameter = zeqkit::Intern("AddParameter");
    r.sUpdateContainer = zeqkit::Intern("UpdateContainer");
    r.sDetachContainer = zeqkit::Intern("DetachContainer");
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sIsInternal = zeqkit::Intern("isInternalMsg");
    r.sIsXTaskBc = zeqkit::Intern("isXTaskBroadcastMsg");
    r.sIsGlobalBc = zeqkit::Intern("isGlobalBroadcastMsg");
    r.sLabel = zeqkit::Intern("labelID");
    r.sCluster = zeqkit::Intern("clusterID");
    r.sSender = zeqkit::Intern("senderID");
    r.sReceiver = zeqkit::Intern("receiverID");
    r.sToString = zeqkit::Intern("ToString");
    r.sHeader = zeqkit::Intern("header");
    r.isValidGet.Bind(r.sIsValid);
    r.headerGet.Bind(r.sHeader);
    r.sPayload = zeqkit::Intern("payload");
    r.sUniqueID = zeqkit::Intern("uniqueID");
    r.sDetach = zeqkit::Intern("_Detach");
    r.sEmpty = zeqkit::Intern("");
    DefinePayload(m, ifPayload, override);
    r.payRelease.Bind(r.payType, {"isMarshalingRequired", "DetachContainer"});
    r.payFlags.Bind(r.payType, {"isMarshalingRequired", "isCustomMarshalingRequired"});
    r.payCount.Bind(r.payType, {"isValidPayload", "numParameters"});
    DefineHeader(m, ifHeader, override);
    DefineMessage(m, ifMessage, override);
    r.msgDetach.Bind(r.msgType, {"_Detach"});
    r.api.version = zeqkit::capi::kApiGatedApiVersion;
    r.api.payloadType = r.payType;
    r.api.ReleaseDetach = ApiReleaseDetach;
    r.api.messageType = r.msgType;
    r.api.DetachView = ApiDetachView;
    r.api.MakeView = ApiMakeView;
    r.payState.Bind(r.payType, r.payF);
    r.api.payloadState = &r.payState;
    r.api.KeepsOwnCall = [](PyTypeObject* cls) { return refs->payCall.Keeps(cls); };
    r.api.Create = [](PyObject* cont, PyObject* skip) { return NewPayload(cont, skip, nullptr); };
    r.api.MarshalFlags = ApiMarshalFlags;
    r.api.CreateCounted = [](PyObject* cont, PyObject* skip, PyObject** num) {
        *num = nullptr;
        return NewPayload(cont, skip, num);
    };
    if (zeqkit::PublishApi(m.ptr(), &r.api, zeqkit::capi::kApiGatedApiName) < 0) throw py::error_already_set();
}
