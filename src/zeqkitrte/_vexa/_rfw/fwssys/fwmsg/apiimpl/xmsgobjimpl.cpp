// The API message _XMsgObjImpl: a user message, made of a valid API header
// (_XMsgHeaderImpl), the message's unique number and at most one payload
// (an IPayload of the public package). It implements the message interface
// as the framework message does, so that the queues, the dispatcher and the
// runnables handle user and framework messages alike.
//
// The constructor never raises for bad values and logs nothing: a header
// that is not a valid API header, or a payload that is not a valid IPayload,
// leaves a released message (all slots None, the object base's clean-up
// mark set), and the caller tests isValid. The message owns its header (its
// release cleans the header up) but not its payload: the release only takes
// over and empties the dictionary of an IXPayload that needs marshaling.
//
// Hot (per message, per receiver): construction, isValid, uniqueID, header,
// payload, AttachPayload and the release are plain C on the three slots,
// the header's validity through its module's native table. The slots are
// real interpreter slots, so a message pickles whole with the default
// protocol (header, number and payload) and its copy is restored without
// the constructor. The request manager reaches the message through this
// module's native table (capi/xmsgobjimpl.hpp), which also lets it take a
// caller's payload back out of a message before releasing it.
//
// The byte form the dispatcher sends to the receivers (the native table's
// Encode and Decode): the message, its API header and that header's
// framework header in a compact form of their own (see compactform.hpp), the
// payload as a plain object (its class by index, its dictionary of plain
// values natively) or else as its own pickle; so per message no class is
// looked up by name and each receiver still restores its own copy. The bytes
// stay a pickle (a call of the class's private __Restore), and restore exactly
// what the default pickling restores: the slots as they were, the clean-up
// marks, without any constructor.
//
// No lock; no state besides what the module resolves at load.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/apigated.hpp>
#include <zeqkit/capi/corepayload.hpp>
#include <zeqkit/capi/xmsgheadimpl.hpp>
#include <zeqkit/capi/xmsgobjimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/compactform.hpp>
#include <zeqkit/dictwatch.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using zeqkit::Bool;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

enum Text : std::size_t { kToStringText = 0, kTextCount };
constexpr const char* kTextNames[kTextCount] = {"eZeqMsgImpl_ToString_01"};

struct Refs {
    const zeqkit::capi::XMsgHeadImplApi* hdr = nullptr;
    PyTypeObject* type = nullptr;  // _XMsgObjImpl
    PyObject* ipayload = nullptr;  // IPayload
    PyObject* ixpayload = nullptr; // IXPayload
    PyObject* strEmpty = nullptr;  // _CommonDefines._STR_EMPTY
    PyObject* baseInit = nullptr;  // _ICoreMessage.__init__
    PyObject* slotsBase = nullptr;       // _AbsSlotsObject
    zeqkit::KeptMembers ifaceInit;       // the interface still has its own __init__
    zeqkit::SlotFields mark;             // the object base's clean-up mark
    zeqkit::KeptMembers cleanUp;         // CleanUp (the object base's) and _CleanUp (the class's own)
    zeqkit::KeptMembers attach;          // AttachPayload (the class's own)
    zeqkit::KeptMembers valid;           // isValid (the class's own)
    zeqkit::KeptMembers pread;           // payload (the class's own)
    zeqkit::KeptMembers kind;            // isInternalMsg, isFwMsg and the isValid, header they read
    PyObject* sIsInternalMsg = nullptr;
    PyObject* sIsFwMsg = nullptr;
    zeqkit::KeptMembers zeq;             // isZeqMsg (the interface's), isValid, header (the class's own)
    zeqkit::KeptGetter validPayload;     // a payload's isValidPayload
    zeqkit::KeptMembers hdrZeq;          // isZeqMsgHeader of the API header class
    bool zeqNative = false, hdrZeqNative = false;  // the members above were C getters at load
    PyObject* sAttachPayload = nullptr;
    zeqkit::Slot h, u, p;          // the slots __h, __u, __p
    PyObject* sCleanUp = nullptr;
    PyObject* sIsValid = nullptr;
    PyObject* sIsValidPayload = nullptr;
    PyObject* sIsMarshalingRequired = nullptr;
    PyObject* sDetachContainer = nullptr;
    PyObject* sNumParameters = nullptr;
    PyObject* sToString = nullptr;
    PyObject* kwPayload = nullptr;  // ("payld_",)
    zeqkit::HotTexts<kTextCount> texts;
    zeqkit::ClassCall call;
    // The compact byte form: the API header's slot and mark, the framework
    // message module's value form (for the framework header it holds), the
    // payload's pickle.
    const zeqkit::capi::CoreMessageApi* core = nullptr;
    zeqkit::Slot hh;                     // _XMsgHeaderImpl__h
    PyTypeObject* fwHeaderType = nullptr; // the framework header's class
    zeqkit::SlotFields hmark;            // the API header's clean-up mark
    zeqkit::compact::PlainClasses plain; // the payload classes that travel natively
    PyObject* pickleDumps = nullptr;     // pickle.dumps
    zeqkit::RestoringUnpickler payloadLoads;
    PyObject* protocol = nullptr;        // pickle.HIGHEST_PROTOCOL
    PyObject* emptyTuple = nullptr;
    // The classes' object makers as recorded at load: while a class keeps
    // its own, nothing else can reach an object it has just made.
    newfunc typeNew = nullptr;
    newfunc hdrNew = nullptr;
    std::string prefix;                  // the frame's prefix (the class's __Restore)
    zeqkit::capi::XMsgObjImplApi api{};
    // The payloads' table of the messaging API, once their module is loaded
    // (a message holds such a payload only then).
    zeqkit::LoadedApi<zeqkit::capi::ApiGatedApi> payApi{zeqkit::capi::kApiGatedApiKey};
    // The framework payload's table, once its module is loaded; and whether
    // both payload classes are known to the byte form (see KnowStates).
    zeqkit::LoadedApi<zeqkit::capi::CorePayloadApi> corePayApi{zeqkit::capi::kCorePayloadApiKey};
    std::atomic<bool> statesKnown{false};
};
zeqkit::ModuleState<Refs> refs;
}  // namespace
// The count of the changes of copyreg's dispatch table (the payload classes'
// byte form asks it for a reducer of theirs only after a change).
ZEQKIT_DICT_CHANGE_COUNT(DispatchTableChanges)
namespace {
zeqkit::CleanedUpFinalizer* const finalizer = new zeqkit::CleanedUpFinalizer;  // kept, see slotaccess.hpp
void Finalize(PyObject* self) { finalizer->Run(self); }
void Dealloc(PyObject* self) { finalizer->Dealloc(self); }

// Whether a header is valid: natively for an API header, else through its
// property. 1, 0, -1 with an error set.
int HeaderValid(PyObject* hdr) {
    if (hdr == Py_None) return 0;
    if (Py_TYPE(hdr) == refs->hdr->headerType) return refs->hdr->IsValid(hdr);
    return zeqkit::AttrTruth(hdr, refs->sIsValid);
}

int MessageValid(PyObject* self) {
    Ref hdr(refs->h.GetOrNone(self));
    return hdr ? HeaderValid(hdr.get()) : -1;
}

// Whether p is an IPayload whose isValidPayload is true: 1, 0, -1. *ran
// (when given) is set once the answer may have run interpreter code (the
// attribute read by name, or a result other than a bool).
int UsablePayload(PyObject* p, bool* ran = nullptr) {
    // The payload interfaces have no metaclass of their own: a subtype test.
    if (!PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(refs->ipayload))) return 0;
    if (!ran) return refs->validPayload.Truth(p);
    Ref v(refs->validPayload.Get(p, [ran] { *ran = true; }));
    if (!v) return -1;
    *ran = *ran || !PyBool_Check(v.get());
    return PyObject_IsTrue(v.get());
}

// Stores value into slot of obj: straight while obj is fresh (just made,
// reachable by no other thread yet), else as an assignment does. 0, or -1
// with an error set.
[[gnu::always_inline]] inline int StoreNew(const zeqkit::Slot& slot, PyObject* obj, PyObject* value, bool fresh) {
    if (!fresh) return slot.Set(obj, value);
    slot.SetFresh(obj, value);
    return 0;
}

// The base initialiser: the interface's, which runs the object base's. While
// the interface keeps its own, the object base's effect is made here: the
// mark set to False unless the object was initialised before; else the
// object is handed to the interface's (*fresh cleared: others may reach it
// now). 0, or -1 with an error set.
int RunBaseInit(PyObject* self, bool* fresh) {
    if (refs->ifaceInit.Hold()) {
        refs->mark.MarkInitialised(self);
        return 0;
    }
    *fresh = false;
    Ref done(PyObject_CallOneArg(refs->baseInit, self));
    return done ? 0 : -1;
}

int Release(PyObject* self, bool empty = true);

// The object base's CleanUp of a message (its hook at most once), natively
// for a message of exactly this class that keeps the clean-up members it had
// at load (the base's mark exchanged from False to True), else through
// CleanUp. 0, or -1 with an error set.
int CleanUp(PyObject* self) {
    if (Py_TYPE(self) == refs->type && refs->cleanUp.Hold()) {
        PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(refs->mark.MarkAddr(self)));
        if (mark == Py_True) return 0;  // released already
        if (mark == Py_False) return refs->mark.ClaimCleanUp(self) ? Release(self) : 0;
    }
    Ref r(PyObject_CallMethodNoArgs(self, refs->sCleanUp));
    return r ? 0 : -1;
}

// ---------------------------------------------------------------- construction

// Whether header and payload make a message: 1, 0, -1 with an error set.
// *ran (when given): UsablePayload's, also set for a header of a derived
// class or one holding a framework header of a derived class (their isValid
// is read by name). The held one's class is compared without a reference
// taken (the object's memory stays readable in this build even if another
// thread's rebind freed it; such a rebind during the build is a race of the
// caller's making).
int Acceptable(PyObject* header, PyObject* payld, bool* ran = nullptr) {
    if (!PyObject_TypeCheck(header, refs->hdr->headerType)) return 0;
    if (ran) {
        const bool exact = Py_TYPE(header) == refs->hdr->headerType;
        PyObject* fh = exact ? refs->hh.Borrow(header) : nullptr;
        *ran = !exact || (fh && fh != Py_None && Py_TYPE(fh) != refs->fwHeaderType);
    }
    const int ok = HeaderValid(header);
    if (ok <= 0) return ok;
    return payld == Py_None ? 1 : UsablePayload(payld, ran);
}

// fresh: self was just made by the class call, so no other thread can reach
// it yet (its slots are written straight).
int Construct(PyObject* self, PyObject* uid, PyObject* header, PyObject* payld, bool fresh) {
    // A message is built once (its slot is bound; only the pointer is
    // compared): a repeated call leaves it as it is.
    if (refs->h.Borrow(self)) return 0;
    if (fresh && refs->ifaceInit.Hold()) {
        // Seen by no one else and initialised by the base as a mark: each
        // slot is written once, None only for a refusal (an error leaves
        // them empty in an object its maker drops), and straight while the
        // tests ran no interpreter code (which could have reached self
        // through the collector's introspection and written it). That also
        // takes the header's critical section as uncontended: a contended
        // one parks this thread, detached, and another thread's collector
        // introspection can reach self meanwhile.
        refs->mark.MarkFresh(self);
        bool ran = false;
        const int ok = Acceptable(header, payld, &ran);
        if (ok < 0) return -1;
        const zeqkit::Slot* const slots[3] = {&refs->h, &refs->p, &refs->u};
        PyObject* const values[3] = {header, payld, uid};
        for (int i = 0; i < 3; ++i)
            if (StoreNew(*slots[i], self, ok ? values[i] : Py_None, !ran) < 0) return -1;
        return ok ? 0 : CleanUp(self);
    }
    if (StoreNew(refs->h, self, Py_None, fresh) < 0 || StoreNew(refs->p, self, Py_None, fresh) < 0 ||
        StoreNew(refs->u, self, Py_None, fresh) < 0)
        return -1;
    // The base initialiser before the tests: a refusal is a managed clean-up.
    if (RunBaseInit(self, &fresh) < 0) return -1;
    const int ok = Acceptable(header, payld);
    if (ok <= 0) return ok < 0 ? -1 : CleanUp(self);
    if (StoreNew(refs->h, self, header, fresh) < 0 || StoreNew(refs->p, self, payld, fresh) < 0) return -1;
    return StoreNew(refs->u, self, uid, fresh);
}

template <bool Fresh>
PyObject* MInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__init__", {"uid_", "header_", "payld_"}, 2, args, nargsf, kwnames, a)) return nullptr;
    return Construct(self, a[0], a[1], a[2] ? a[2] : Py_None, Fresh) < 0 ? nullptr : Py_NewRef(Py_None);
}

// The class call: its object is new, this thread's alone.
PyObject* MCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->call.Call(callable, args, nargsf, kwnames, MInit<true>);
}

// ---------------------------------------------------------------- queries and payload

PyObject* GIsValid(PyObject* self, void*) {
    const int v = MessageValid(self);
    return v < 0 ? nullptr : Bool(v == 1);
}
PyObject* GUniqueID(PyObject* self, void*) { return refs->u.GetOrNone(self); }
PyObject* GHeader(PyObject* self, void*) { return refs->h.GetOrNone(self); }
PyObject* GPayload(PyObject* self, void*) { return refs->p.GetOrNone(self); }

PyGetSetDef kGetSets[] = {
    {"isValid", GIsValid, nullptr, "Whether the message has a valid header.", nullptr},
    {"uniqueID", GUniqueID, nullptr, "The unique number of the message.", nullptr},
    {"header", GHeader, nullptr, "The API message header.", nullptr},
    {"payload", GPayload, nullptr, "The attached payload.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A valid payload replaces the attached one; None or an unusable payload
// changes nothing. The answer is the payload attached before the call (None
// for an invalid message).
PyObject* AttachPayload(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("AttachPayload", {"payld_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int valid = MessageValid(self);
    if (valid <= 0) return valid < 0 ? nullptr : Py_NewRef(Py_None);
    Ref before(refs->p.GetOrNone(self));
    if (!before || a[0] == Py_None) return before.release();
    const int ok = UsablePayload(a[0]);
    if (ok < 0) return nullptr;
    if (ok && refs->p.Set(self, a[0]) < 0) return nullptr;
    return before.release();
}

PyObject* MToString(PyObject* self, PyObject*) {
    const int valid = MessageValid(self);
    if (valid <= 0) return valid < 0 ? nullptr : Py_NewRef(refs->strEmpty);
    try {
        py::object hdr = zeqkit::Own(refs->h.GetOrNone(self));
        py::object pld = zeqkit::Own(refs->p.GetOrNone(self));
        py::object n = pld.is_none() ? py::object(py::int_(0)) : zeqkit::GetAttr(pld, refs->sNumParameters);
        py::object values = zeqkit::GetAttr(hdr, refs->sToString)(true);
        py::object uid = zeqkit::Own(refs->u.GetOrNone(self));
        return refs->texts.Str(kToStringText).attr("format")(uid, values, n).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// Empties a detached container (a dictionary; anything else is left as it
// is) and gives it back. A plain dictionary that only this reference holds
// is freed whole instead: emptied first, no one could tell the difference.
void DropContainer(PyObject* cont, bool empty) {
    if (empty && PyDict_Check(cont) && !(PyDict_CheckExact(cont) && zeqkit::HeldOnlyHere(cont))) PyDict_Clear(cont);
    Py_DECREF(cont);
}

// The payload step of the release: the dictionary of an IXPayload that
// needs marshaling is taken over and (empty) emptied; the payload itself is
// never cleaned up. 0, or -1 with an error set.
int ReleasePayload(PyObject* p, bool empty) {
    const zeqkit::capi::ApiGatedApi* pa = refs->payApi.Get();
    PyObject* cont;
    if (pa && Py_TYPE(p) == pa->payloadType) {
        cont = pa->ReleaseDetach(p);
    } else {
        const int marshal = zeqkit::AttrTruth(p, refs->sIsMarshalingRequired);
        if (marshal <= 0) return marshal;
        if (!PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(refs->ixpayload))) return 0;
        cont = PyObject_CallMethodNoArgs(p, refs->sDetachContainer);
    }
    if (!cont) return -1;
    DropContainer(cont, empty);
    return 0;
}

// The release, run once by the object base's CleanUp. (The interface's own
// _CleanUp, its last step, does nothing.) A payload is asked first, with the
// message still whole for its code (the two read in one step of the
// message's lock). Then a header whose step runs no interpreter code (the
// header table's DropsUnseen: no one else holds it) is taken out with
// payload and number in one step and handed over with its last reference;
// any other header is cleaned up while the message still holds it and its
// number, the payload already None, and both are cleared after it. A step
// that fails leaves the message with what it had not released. 0, or -1
// with an error set.
int Release(PyObject* self, bool empty) {
    const zeqkit::Slot* const all[] = {&refs->h, &refs->p, &refs->u};
    PyObject* held[3] = {};  // header, payload, number (null: an empty slot)
    enum Step { kDone = 0, kPayload, kUnseen, kSeen };
    const auto headerStep = [&](PyObject* const* v) {
        if (!v[0] || v[0] == Py_None) return kDone;  // released before, or meanwhile
        if (refs->hdr->DropsUnseen(v[0])) {
            for (int i = 0; i < 3; ++i) held[i] = all[i]->SwapHeld(self, Py_None);
            return kUnseen;
        }
        held[0] = Py_NewRef(v[0]);
        if (v[1] && v[1] != Py_None) held[1] = all[1]->SwapHeld(self, Py_None);
        return kSeen;
    };
    int step = zeqkit::Slot::ReadMany(self, all, 3, [&](PyObject* const* v) {
        if (!v[0] || v[0] == Py_None || !v[1] || v[1] == Py_None) return headerStep(v);
        held[1] = Py_NewRef(v[1]);
        return kPayload;
    });
    if (step == kPayload) {
        Ref p0(held[1]);
        held[1] = nullptr;
        if (ReleasePayload(p0.get(), empty) < 0) return -1;
        step = zeqkit::Slot::ReadMany(self, all, 3, headerStep);
    }
    Ref hdr(held[0]), p(held[1]), uid(held[2] ? held[2] : Py_NewRef(Py_None));
    const zeqkit::Slot* const kept[] = {&refs->h, &refs->u};
    if (step == kSeen) {
        if (refs->hdr->CleanUp(hdr.get()) < 0) return -1;
        zeqkit::Slot::ClearMany(self, kept, 2);
    } else if (step == kUnseen) {
        if (refs->hdr->CleanUpDrop(hdr.get()) < 0) {
            PyObject* const back[] = {hdr.get(), uid.get()};
            zeqkit::Slot::SetMany(self, kept, back, 2);  // the payload released stays None
            return -1;
        }
        hdr.release();  // given back
    }
    return 0;
}
PyObject* MCleanUp(PyObject* self, PyObject*) { return Release(self) < 0 ? nullptr : Py_NewRef(Py_None); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(MInit<false>), kFast, "__init__(uid_, header_, payld_=None)"},
    {"AttachPayload", ZEQ_FASTCALL(AttachPayload), kFast,
     "AttachPayload(payld_): attaches a valid payload; answers the one attached before (None: only asks)."},
    {"_ToString", MToString, METH_NOARGS, "The number, the header's values and the number of parameters."},
    {"_CleanUp", MCleanUp, METH_NOARGS, "Releases the header; empties the container of a marshaled payload."},
    {nullptr, nullptr, 0, nullptr},
};


// ---------------------------------------------------------------- the compact byte form

namespace form {

using zeqkit::compact::GetInt;
using zeqkit::compact::PutInt;

constexpr char kMark[4] = {'\0', 'Z', 'q', 'X'};
// A clean-up mark (or a slot) as it was: unset, False, True.
enum MarkTag : unsigned char { kUnset = 0, kFalse, kTrue };
// A field: None, or present (its encoding follows; the payload's as its
// pickle, as a plain object, or as a reduced object).
enum FieldTag : unsigned char { kNone = 0, kSome, kPlain, kReduced };

[[gnu::always_inline]] inline bool PutMark(zeqkit::compact::Frame& out, PyObject** addr) {
    PyObject* m = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(addr));
    if (m && m != Py_True && m != Py_False) return false;
    out.push_back(static_cast<char>(!m ? kUnset : (m == Py_True ? kTrue : kFalse)));
    return true;
}
[[gnu::always_inline]] inline bool GetMark(const unsigned char*& p, const unsigned char* end, PyObject** addr) {
    if (p == end || *p > kTrue) return false;
    const unsigned char t = *p++;
    if (t != kUnset) Py_XDECREF(_Py_atomic_exchange_ptr(addr, Py_NewRef(t == kTrue ? Py_True : Py_False)));
    return true;
}

// Appends a byte string with its length.
void PutBytes(zeqkit::compact::Frame& out, PyObject* b) {
    PutInt(out, PyBytes_GET_SIZE(b));
    out.append(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}
bool GetBytes(const unsigned char*& p, const unsigned char* end, const unsigned char*& b, long long& n) {
    if (!GetInt(p, end, n) || n < 0 || n > end - p) return false;
    b = p;
    p += n;
    return true;
}

// An API header of exactly its class: 1, 0 (not of this form), -1 error.
int PutHeader(zeqkit::compact::Frame& out, PyObject* h) {
    if (Py_TYPE(h) != refs->hdr->headerType || !refs->hh.Borrow(h)) return 0;
    if (!PutMark(out, refs->hmark.MarkAddr(h))) return 0;
    Ref inner(refs->hh.Get(h));
    if (!inner) return -1;
    // The framework header's value form with its length before it.
    const std::size_t at = out.size();
    PutInt(out, 0);
    const int r = refs->core->EncodeValue(inner.get(), &out);
    if (r <= 0) return r;
    zeqkit::compact::SetInt(out, at, static_cast<long long>(out.size() - at - 8));
    return 1;
}

// The payload classes whose states the byte form writes from their fields
// (while each keeps its reduction), made known once both modules are loaded.
void KnowStates() {
    if (refs->statesKnown.load(std::memory_order_acquire)) return;
    const auto* pay = refs->payApi.Get();
    const auto* core = refs->corePayApi.Get();
    if (!pay || !core) return;  // until then: the classes' own reductions
    refs->plain.KnowSlotState(*pay->payloadState);
    refs->plain.KnowSlotState(*core->state);
    refs->statesKnown.store(true, std::memory_order_release);
}

// Appends the message's body: 1, 0 (a message this form does not carry),
// -1 with an error set (a payload that does not pickle).
int Put(zeqkit::compact::Frame& out, PyObject* msg) {
    if (Py_TYPE(msg) != refs->type) return 0;
    // The three slots in one read; a message with an empty one (its
    // constructor never ran) is not of this form.
    PyObject* held[3];
    const zeqkit::Slot* const fields[] = {&refs->u, &refs->h, &refs->p};
    zeqkit::Slot::GetMany(msg, fields, held, 3);
    Ref u(held[0]), h(held[1]), p(held[2]);
    if (!u || !h || !p) return 0;
    out.append(kMark, sizeof kMark);
    if (!PutMark(out, refs->mark.MarkAddr(msg))) return 0;
    long long n = 0;
    if (u.get() == Py_None) {
        out.push_back(kNone);
    } else {
        const int r = zeqkit::compact::ExactInt(u.get(), n);
        if (r <= 0) return r;
        zeqkit::compact::PutTagInt(out, kSome, n);
    }
    if (h.get() == Py_None) {
        out.push_back(kNone);
    } else {
        out.push_back(kSome);
        const int r = PutHeader(out, h.get());
        if (r <= 0) return r;
    }
    if (p.get() == Py_None) {
        out.push_back(kNone);
    } else {
        // A payload of a plain class with plain values: natively.
        const int index = refs->plain.IndexOf(p.get());
        if (index == -1) return -1;
        if (index >= 0) {
            const std::size_t mark = out.size();
            out.push_back(kPlain);
            const int r = refs->plain.Put(out, p.get(), index);
            if (r != 0) return r;
            out.resize(mark);
        }
        // A framework payload (a slot class reducing itself), its values
        // plain: natively too.
        if (index == -2) {
            KnowStates();
            const std::size_t mark = out.size();
            out.push_back(kReduced);
            const int r = refs->plain.PutReduced(out, p.get());
            if (r != 0) return r;
            out.resize(mark);
        }
        PyObject* argv[] = {p.get(), refs->protocol};
        Ref dump(PyObject_Vectorcall(refs->pickleDumps, argv, 2, nullptr));
        if (!dump) return -1;
        out.push_back(kSome);
        PutBytes(out, dump.get());
    }
    return 1;
}

// An object of t made by its class's tp_new; *fresh: whether that was the
// one recorded at load (kept), so no other thread can reach the object yet
// (a __new__ put on the class may publish what it makes). The fields are
// then written at t's places: a __new__ put on the class that answers an
// object of another class is refused (TypeError), never written into.
PyObject* NewBare(PyTypeObject* t, newfunc kept, bool* fresh) {
    const newfunc make = t->tp_new;  // once: what is called is what was compared
    *fresh = make == kept;
    PyObject* o = zeqkit::NewOfNoArgs(t, make, refs->emptyTuple);
    if (o && !PyObject_TypeCheck(o, t)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__ answered an object of class %s, not of its own", t->tp_name,
                     Py_TYPE(o)->tp_name);
        Py_CLEAR(o);
    }
    return o;
}

// The API header at p: a new reference; null with *bad set, or an error.
PyObject* GetHeader(const unsigned char*& p, const unsigned char* end, bool* bad) {
    bool fresh = false;
    Ref h(NewBare(refs->hdr->headerType, refs->hdrNew, &fresh));
    if (!h) return nullptr;
    if (!GetMark(p, end, refs->hmark.MarkAddr(h.get()))) return *bad = true, nullptr;
    const unsigned char* b = nullptr;
    long long n = 0;
    if (!GetBytes(p, end, b, n)) return *bad = true, nullptr;
    const unsigned char* q = b;
    int vbad = 0;
    Ref inner(refs->core->DecodeValue(&q, b + n, &vbad));
    if (vbad || (inner && q != b + n)) return *bad = true, nullptr;
    if (!inner) return nullptr;
    if (StoreNew(refs->hh, h.get(), inner.get(), fresh) < 0) return nullptr;
    return h.release();
}

// The message of a body: a new reference; null with *bad set for bytes not
// of this form, or with an error set.
PyObject* Get(const unsigned char* p, const unsigned char* end, bool* bad) {
    if (end - p < static_cast<std::ptrdiff_t>(sizeof kMark) || std::memcmp(p, kMark, sizeof kMark) != 0)
        return *bad = true, nullptr;
    p += sizeof kMark;
    bool fresh = false;
    Ref msg(NewBare(refs->type, refs->typeNew, &fresh));
    if (!msg) return nullptr;
    if (!GetMark(p, end, refs->mark.MarkAddr(msg.get()))) return *bad = true, nullptr;
    Ref fields[3];
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p > (i == 2 ? kReduced : kSome)) return *bad = true, nullptr;
        const unsigned char tag = *p++;
        if (tag == kNone) {
            fields[i] = Ref(Py_NewRef(Py_None));
            continue;
        }
        if (tag == kPlain || tag == kReduced) {
            fields[i] = Ref(tag == kPlain ? refs->plain.Get(p, end, bad) : refs->plain.GetReduced(p, end, bad));
            if (!fields[i]) return nullptr;
            continue;
        }
        long long n = 0;
        const unsigned char* b = nullptr;
        if (i == 0) {
            if (!GetInt(p, end, n)) return *bad = true, nullptr;
            fields[i] = Ref(PyLong_FromLongLong(n));
        } else if (i == 1) {
            fields[i] = Ref(GetHeader(p, end, bad));
        } else {
            if (!GetBytes(p, end, b, n)) return *bad = true, nullptr;
            // Bytes this process produced with pickle.dumps in Put.
            Ref dump(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b), static_cast<Py_ssize_t>(n)));
            if (!dump) return nullptr;
            fields[i] = Ref(refs->payloadLoads.Loads(dump.get()));
        }
        if (!fields[i]) return nullptr;
    }
    if (p != end) return *bad = true, nullptr;
    // A message this call's own yet has its slots stored straight.
    if (StoreNew(refs->u, msg.get(), fields[0].get(), fresh) < 0 ||
        StoreNew(refs->h, msg.get(), fields[1].get(), fresh) < 0 ||
        StoreNew(refs->p, msg.get(), fields[2].get(), fresh) < 0)
        return nullptr;
    return msg.release();
}

}  // namespace form

// The table's Encode: the compact bytes of a message, None for a message
// the form does not carry, or null with an error set (a payload that does
// not pickle: its error). The frame is built on the stack (a small
// message's needs no allocation).
PyObject* ApiEncode(PyObject* msg) {
    zeqkit::compact::Frame out;
    zeqkit::compact::Begin(out, refs->prefix);
    const int r = form::Put(out, msg);
    PyObject* bytes = r < 0 ? nullptr : r == 0 ? Py_NewRef(Py_None) : zeqkit::compact::End(out, refs->prefix);
    // The receivers drop the bytes: they free them themselves.
    if (r > 0) zeqkit::GiveToAnyThread(bytes);
    return bytes;
}

// The table's Decode: the message of bytes in the compact form (a new
// reference); None for bytes not in that form (the caller unpickles them);
// null with an error set when the restore fails (a payload that does not
// unpickle).
PyObject* ApiDecode(PyObject* bytes) {
    const unsigned char *p = nullptr, *end = nullptr;
    if (!PyBytes_Check(bytes) || !zeqkit::compact::Body(bytes, refs->prefix, p, end)) return Py_NewRef(Py_None);
    bool bad = false;
    PyObject* m = form::Get(p, end, &bad);
    if (!m && bad) return Py_NewRef(Py_None);
    return m;
}

// _XMsgObjImpl.__Restore(body): what the compact form's pickle calls with
// its body (a private static method of the class).
PyObject* RestoreXMsg(PyObject*, PyObject* body) {
    if (!PyBytes_Check(body)) {
        PyErr_SetString(PyExc_TypeError, "the byte form of a message is bytes");
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(body));
    bool bad = false;
    PyObject* m = form::Get(p, p + PyBytes_GET_SIZE(body), &bad);
    if (!m && bad) PyErr_SetString(PyExc_ValueError, "not the byte form of a message of the messaging API");
    return m;
}
PyMethodDef restoreDef = {"_XMsgObjImpl__Restore", RestoreXMsg, METH_O,
                          "__Restore(body): a message restored from its compact byte form."};

// ---------------------------------------------------------------- native table

// While the class keeps its own __new__ and __init__, the message is made as
// the class call would make it, without binding the arguments.
PyObject* ApiCreate(PyObject* uid, PyObject* header, PyObject* payld) {
    if (!payld) payld = Py_None;
    if (!refs->call.Keeps(refs->type)) {
        PyObject* args[3] = {uid, header, payld};
        return PyObject_Vectorcall(reinterpret_cast<PyObject*>(refs->type), args, 2, refs->kwPayload);
    }
    Ref self(refs->type->tp_alloc(refs->type, 0));
    if (!self || Construct(self.get(), uid, header, payld, true) < 0) return nullptr;
    return self.release();
}
int ApiIsValid(PyObject* msg) {
    return refs->valid.Hold() ? MessageValid(msg) : zeqkit::AttrTruth(msg, refs->sIsValid);
}
PyObject* ApiUniqueID(PyObject* msg) { return refs->u.GetOrNone(msg); }
PyObject* ApiPayload(PyObject* msg) {
    if (!refs->attach.Hold()) return PyObject_CallMethodOneArg(msg, refs->sAttachPayload, Py_None);
    const int valid = MessageValid(msg);
    if (valid <= 0) return valid < 0 ? nullptr : Py_NewRef(Py_None);
    return refs->p.GetOrNone(msg);
}
// The message's kind as the interface answers it: False while the message
// is invalid, else its header's property of the same meaning (the header
// read once for both, as MessageValid reads it).
template <int (*const zeqkit::capi::XMsgHeadImplApi::*HeaderKind)(PyObject*)>
int MessageKind(PyObject* msg, PyObject* name) {
    if (Py_TYPE(msg) != refs->type || !refs->kind.Hold()) return zeqkit::AttrTruth(msg, name);
    Ref hdr(refs->h.GetOrNone(msg));
    if (!hdr) return -1;
    if (const int vk = refs->hdr->ValidKind(hdr.get()); vk != 2)  // both from one read
        return HeaderKind == &zeqkit::capi::XMsgHeadImplApi::IsInternalMsg && vk == 3;
    const int valid = HeaderValid(hdr.get());
    if (valid <= 0) return valid;
    return (refs->hdr->*HeaderKind)(hdr.get());
}
int ApiIsInternalMsg(PyObject* msg) {
    return MessageKind<&zeqkit::capi::XMsgHeadImplApi::IsInternalMsg>(msg, refs->sIsInternalMsg);
}
int ApiIsFwMsg(PyObject* msg) { return MessageKind<&zeqkit::capi::XMsgHeadImplApi::IsFwMsgHeader>(msg, refs->sIsFwMsg); }
// The dispatcher's three reads of a message's kind at once (see the table).
// Kinds of the header held; *native: answered from one read of it (no
// interpreter code run).
int KindsOf(PyObject* hdr, int* internal, int* fw, bool* native) {
    if (const int vk = refs->hdr->ValidKind(hdr); vk != 2) {  // all three from one read
        *native = true;
        if (vk == 0) return 0;
        *internal = vk == 3;
        *fw = 0;
        return 1;
    }
    *native = false;
    const int valid = HeaderValid(hdr);
    if (valid <= 0) return valid;
    const int in = refs->hdr->IsInternalMsg(hdr);
    if (in < 0) return -1;
    const int f = refs->hdr->IsFwMsgHeader(hdr);
    if (f < 0) return -1;
    *internal = in == 1;
    *fw = f == 1;
    return 1;
}
// (kind holds isValid as well)
bool KindsKept(PyObject* msg) { return Py_TYPE(msg) == refs->type && refs->kind.Hold(); }
int ApiKinds(PyObject* msg, int* internal, int* fw) {
    if (!KindsKept(msg)) return 2;
    Ref hdr(refs->h.GetOrNone(msg));
    if (!hdr) return -1;
    bool native;
    return KindsOf(hdr.get(), internal, fw, &native);
}
// Kinds with the payload reads after it (see the table): header and payload
// in one critical section of msg.
int ApiKindsPayload(PyObject* msg, int* internal, int* fw, PyObject** payload, int* pflags, PyObject** header) {
    *payload = *header = nullptr;
    if (!KindsKept(msg)) return 2;
    if (!refs->pread.Hold()) return ApiKinds(msg, internal, fw);
    const zeqkit::Slot* const slots[2] = {&refs->h, &refs->p};
    PyObject* got[2];
    zeqkit::Slot::GetMany(msg, slots, got, 2);
    Ref hdr(got[0] ? got[0] : Py_NewRef(Py_None)), pld(got[1] ? got[1] : Py_NewRef(Py_None));
    bool native;
    const int r = KindsOf(hdr.get(), internal, fw, &native);
    // The payload read stands only while nothing ran since (else asked again).
    if (r != 1 || *internal || !native) return r;
    namespace c = zeqkit::capi;
    const c::ApiGatedApi* pa = pld.get() == Py_None ? nullptr : refs->payApi.Get();
    *pflags = pld.get() == Py_None                          ? 0
              : pa && Py_TYPE(pld.get()) == pa->payloadType ? pa->MarshalFlags(pld.get())
                                                            : c::kPayloadByName;
    *payload = pld.release();
    *header = hdr.release();
    return 1;
}
// Whether msg still holds hdr as its header property answers it (see the
// table): compared by address only, hdr held by the caller.
int ApiHoldsHeader(PyObject* msg, PyObject* hdr) {
    return KindsKept(msg) && refs->h.Borrow(msg) == hdr ? 1 : 0;
}
int ApiIsZeqMsg(PyObject* msg) {
    if (!refs->zeqNative || !refs->zeq.Hold()) return zeqkit::AttrTruth(msg, refs->zeq.Name(0));
    Ref hdr(refs->h.GetOrNone(msg));
    if (!hdr) return -1;
    const int valid = HeaderValid(hdr.get());
    if (valid <= 0) return valid;
    // An API header answers True as long as its class keeps the member.
    if (Py_TYPE(hdr.get()) == refs->hdr->headerType && refs->hdrZeqNative && refs->hdrZeq.Hold()) return 1;
    return zeqkit::AttrTruth(hdr.get(), refs->hdrZeq.Name(0));
}
PyObject* ApiTakePayload(PyObject* msg) {
    Ref p(refs->p.GetOrNone(msg));
    if (!p) return nullptr;
    if (p.get() != Py_None && refs->p.Set(msg, Py_None) < 0) return nullptr;
    return p.release();
}

// The table's CleanUpReceived: CleanUp with the payload's container
// detached but not emptied. Natively as CleanUp runs it while the class
// keeps its AttachPayload too; else the payload asked for as
// AttachPayload(None) answers it, its container detached, then CleanUp.
// 0, or -1 with an error set.
int ApiCleanUpReceived(PyObject* msg) {
    if (Py_TYPE(msg) == refs->type && refs->cleanUp.Hold() && refs->attach.Hold()) {
        PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(refs->mark.MarkAddr(msg)));
        if (mark == Py_True) return 0;  // released already
        if (mark == Py_False) return refs->mark.ClaimCleanUp(msg) ? Release(msg, false) : 0;
    }
    Ref p(ApiPayload(msg));
    if (!p) return -1;
    if (p.get() != Py_None && ReleasePayload(p.get(), false) < 0) return -1;
    return CleanUp(msg);
}

void DefineMessage(py::module_& m, const py::object& iface) {
    ClassBuilder b(m, "_XMsgObjImpl", py::make_tuple(iface));
    b.Doc("A message of the messaging API: a valid API header, a unique number and at most one payload.");
    b.Slots({"__h", "__u", "__p"});
    for (const char* n : {"__init__", "isValid", "uniqueID", "header", "payload", "AttachPayload", "_ToString",
                          "_CleanUp"})
        b.Attr(n, py::none());
    py::object cls = b.Build();
    refs->type = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls, kMethods);
    zeqkit::AddGetSets(cls, kGetSets);
    refs->h.Bind(cls.ptr(), "_XMsgObjImpl__h");
    refs->u.Bind(cls.ptr(), "_XMsgObjImpl__u");
    refs->p.Bind(cls.ptr(), "_XMsgObjImpl__p");
    refs->mark.Bind(cls.ptr(), "_XMsgObjImpl", {}, refs->slotsBase);
    finalizer->Install(refs->type, refs->mark.MarkOffset(), Finalize, Dealloc);
    refs->cleanUp.Bind(refs->type, {"CleanUp", "_CleanUp"});
    refs->attach.Bind(refs->type, {"AttachPayload"});
    refs->valid.Bind(refs->type, {"isValid"});
    refs->pread.Bind(refs->type, {"payload"});
    refs->kind.Bind(refs->type, {"isInternalMsg", "isFwMsg", "isValid", "header"});
    refs->zeq.Bind(refs->type, {"isZeqMsg", "isValid", "header"});
    refs->zeqNative = refs->zeq.CGetter(0) && refs->zeq.CGetter(1) && refs->zeq.CGetter(2);
    refs->call.Install(refs->type, MCall);
}

}  // namespace

ZEQKIT_MODULE(xmsgobjimpl, m) {
    m.doc() = "The message of the messaging API.";
    Refs& r = refs.Create();
    r.ipayload = zeqkit::Keep(zeqkit::ImportFrom(m, "zeqkitrte.api", "IPayload"));
    r.ixpayload = zeqkit::Keep(zeqkit::ImportFrom(m, "zeqkitrte.api", "IXPayload"));
    r.strEmpty =
        zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY"));
    const py::object iface = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessage");
    r.baseInit = zeqkit::Keep(iface.attr("__init__"));
    r.slotsBase = zeqkit::Keep(zeqkit::StdAttr("_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject"));
    r.ifaceInit.Bind(reinterpret_cast<PyTypeObject*>(iface.ptr()), {"__init__"});
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl");
    r.hdr = zeqkit::capi::ImportXMsgHeadImplApi();
    if (!r.hdr) throw py::error_already_set();
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    r.texts.Load(kTextNames);
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sAttachPayload = zeqkit::Intern("AttachPayload");
    r.sIsValid = zeqkit::Intern("isValid");
    r.sIsValidPayload = zeqkit::Intern("isValidPayload");
    r.validPayload.Bind(r.sIsValidPayload);
    r.sIsMarshalingRequired = zeqkit::Intern("isMarshalingRequired");
    r.sIsInternalMsg = zeqkit::Intern("isInternalMsg");
    r.sIsFwMsg = zeqkit::Intern("isFwMsg");
    r.sDetachContainer = zeqkit::Intern("DetachContainer");
    r.sNumParameters = zeqkit::Intern("numParameters");
    r.sToString = zeqkit::Intern("ToString");
    r.kwPayload = zeqkit::Keep(py::make_tuple(py::str("payld_")));
    DefineMessage(m, iface);
    zeqkit::Import("_rfw.fwssys.fwmsg.msg.coremessage");
    r.core = zeqkit::capi::ImportCoreMessageApi();
    if (!r.core) throw py::error_already_set();
    {
        const zeqkit::capi::CoreMessageHdrApi* fw = zeqkit::capi::ImportCoreMessageHdrApi();
        if (!fw) throw py::error_already_set();
        r.fwHeaderType = fw->headerType;
    }
    r.hh.Bind(reinterpret_cast<PyObject*>(r.hdr->headerType), "_XMsgHeaderImpl__h");
    r.hdrZeq.Bind(r.hdr->headerType, {"isZeqMsgHeader"});
    r.hdrZeqNative = r.hdrZeq.CGetter(0);
    r.hmark.Bind(reinterpret_cast<PyObject*>(r.hdr->headerType), "_XMsgHeaderImpl", {}, r.slotsBase);
    {
        const py::object pickle = zeqkit::PickleFunctions();
        r.pickleDumps = zeqkit::Keep(pickle.attr("dumps"));
        r.payloadLoads.Bind(zeqkit::Keep(pickle.attr("loads")), &r.mark, r.slotsBase,
                            zeqkit::Keep(zeqkit::StdAttr("_rfw.fwssys.fwcore.types.commontypes2", "_AbsObject")));
        r.protocol = zeqkit::Keep(py::int_(zeqkit::kPickleHighestProtocol));
    }
    if (r.plain.Load(DispatchTableChanges()) < 0) throw py::error_already_set();
    r.emptyTuple = zeqkit::Keep(py::tuple());
    r.typeNew = r.type->tp_new;
    r.hdrNew = r.hdr->headerType->tp_new;
    {
        py::object restore = py::reinterpret_steal<py::object>(zeqkit::NewSharedStaticMethod(m.ptr(), restoreDef));
        if (!restore || PyObject_SetAttrString(reinterpret_cast<PyObject*>(r.type), restoreDef.ml_name, restore.ptr()) < 0)
            throw py::error_already_set();
    }
    r.prefix = zeqkit::compact::MakePrefix(m.attr("__name__").cast<std::string>(), "_XMsgObjImpl._XMsgObjImpl__Restore");
    r.api.version = zeqkit::capi::kXMsgObjImplApiVersion;
    r.api.messageType = r.type;
    r.api.Create = ApiCreate;
    r.api.IsValid = ApiIsValid;
    r.api.UniqueID = ApiUniqueID;
    r.api.TakePayload = ApiTakePayload;
    r.api.CleanUp = CleanUp;
    r.api.Encode = ApiEncode;
    r.api.Decode = ApiDecode;
    r.api.Payload = ApiPayload;
    r.api.IsInternalMsg = ApiIsInternalMsg;
    r.api.IsFwMsg = ApiIsFwMsg;
    r.api.IsZeqMsg = ApiIsZeqMsg;
    r.api.Kinds = ApiKinds;
    r.api.CleanUpReceived = ApiCleanUpReceived;
    r.api.KindsPayload = ApiKindsPayload;
    r.api.HoldsHeader = ApiHoldsHeader;
    if (zeqkit::PublishApi(m.ptr(), &r.api, zeqkit::capi::kXMsgObjImplApiName) < 0) throw py::error_already_set();
}
