// The API message header _XMsgHeaderImpl: the header of a message that user
// code sends through the messaging API. It takes identifiers in the public
// form (integer task, cluster and label ids, members of the public
// EXmsgPredefinedID), refuses the framework's own identifier members,
// translates the public predefined ids into the framework's and builds and
// owns one framework header (_CoreMessageHeader) with its checks on, to
// which every query goes. A DontCare cluster or label reads back as the
// public EXmsgPredefinedID.DontCare; the receiver reads back in framework
// form.
//
// The constructor never raises for bad values: it reports the first failed
// test as a code-only fatal error (the sender, the framework members, a
// predefined receiver above Broadcast), cleans the new header up and leaves
// it invalid; refusals of the framework header are reported by that header.
//
// Hot (per message and per receiver): the construction (the translation on
// members kept at load, the framework header through its module's native
// table), isValid, isInternalMsg, the broadcast flags and the six
// identifiers, all plain C on the one slot. The slot is a real interpreter
// slot (read and written as the interpreter's slot access does it), so the
// header pickles with the default protocol together with the framework
// header it holds, and a racing misuse stays memory-safe.
//
// Cold: the reports, Clone, the text form, equality and hash.
//
// No lock; no state besides what the module resolves at load.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/xmsgheadimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/richcompare.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;
using zeqkit::Bool;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
namespace mid = zeqkit::capi::msgid;
namespace hf = zeqkit::capi::hdrfield;

namespace {

enum Text : std::size_t { kValuesText = 0, kWrapText, kTextCount };
constexpr const char* kTextNames[kTextCount] = {"eMisc_Shared_FmtStr_025", "eZeqMsgHeader_ToString_01"};

struct Refs {
    const zeqkit::capi::MsgConstsApi* msg = nullptr;
    const zeqkit::capi::CoreMessageHdrApi* hdr = nullptr;
    PyTypeObject* type = nullptr;        // _XMsgHeaderImpl
    PyTypeObject* predefined = nullptr;  // EXmsgPredefinedID
    PyObject* dontCare = nullptr;        // EXmsgPredefinedID.DontCare
    long long broadcastValue = 0;        // EXmsgPredefinedID.Broadcast.value
    PyObject* baseInit = nullptr;        // _ICoreMessageHeader.__init__
    PyObject* slotsBase = nullptr;       // _AbsSlotsObject
    zeqkit::KeptMembers ifaceInit;       // the interface still has its own __init__
    zeqkit::SlotFields mark;             // the object base's clean-up mark
    zeqkit::KeptMembers cleanUp;         // CleanUp (the object base's) and _CleanUp (the class's own)
    zeqkit::KeptMembers kind;            // isInternalMsg, isFwMsgHeader (the class's own)
    zeqkit::KeptOnClasses matchReads;    // what the dispatcher's match reads (the class's own)
    zeqkit::KeptMembers channelType;     // channelID, typeID (the class's own)
    PyObject* sIsInternalMsg = nullptr;
    PyObject* sIsFwMsgHeader = nullptr;
    zeqkit::Slot h;                      // the slot __h
    PyObject* sCleanUp = nullptr;
    PyObject* sClone = nullptr;
    PyObject* sIsValid = nullptr;
    PyObject* kwInternal = nullptr;      // ("bInternal_",)
    zeqkit::HotTexts<kTextCount> texts;
    zeqkit::CodeReport report;
    zeqkit::ClassCall call;              // the class called natively
    zeqkit::capi::XMsgHeadImplApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;
zeqkit::CleanedUpFinalizer* const finalizer = new zeqkit::CleanedUpFinalizer;  // kept, see slotaccess.hpp
void Finalize(PyObject* self) { finalizer->Run(self); }
void Dealloc(PyObject* self) { finalizer->Dealloc(self); }

PyObject* Member(int i) { return refs->msg->members[i]; }

// The members the dispatcher's match reads (ApiMatchFields), and the
// attribute access that reads them.
constexpr const char* kMatchReadNames[] = {"isValid",    "isFwMsgHeader",  "senderID",        "clusterID",
                                           "labelID",    "receiverID",     "isBroadcastMsg", "__getattribute__"};
constexpr int kMatchReads = 8;

// ---------------------------------------------------------------- the framework header

// The framework header held (a new reference; None when there is none).
PyObject* Held(PyObject* self) { return refs->h.GetOrNone(self); }

// Whether a framework header is valid: natively for exactly the framework
// header class, else through its property. 1, 0, -1 with an error set.
int FwValid(PyObject* fh) {
    if (fh == Py_None) return 0;
    if (Py_TYPE(fh) == refs->hdr->headerType) return refs->hdr->IsValid(fh);
    Ref v(PyObject_GetAttr(fh, refs->sIsValid));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// The held framework header when it is valid (a new reference), else null;
// *err is set on an error.
PyObject* ValidHeld(PyObject* self, bool* err) {
    *err = false;
    Ref fh(Held(self));
    if (!fh) return *err = true, nullptr;
    const int v = FwValid(fh.get());
    if (v < 0) return *err = true, nullptr;
    return v ? fh.release() : nullptr;
}

// Whether the header is valid. The framework header of exactly its class is
// asked inside one critical section of self (its flag is one atomic read),
// without a reference taken; any other goes through ValidHeld.
int IsValid(PyObject* self) {
    constexpr int kOther = 2;
    const zeqkit::Slot* slots[1] = {&refs->h};
    const int v = zeqkit::Slot::ReadMany(self, slots, 1, [](PyObject* const* fh) {
        if (!fh[0] || fh[0] == Py_None) return 0;
        return Py_TYPE(fh[0]) == refs->hdr->headerType ? (refs->hdr->IsValid(fh[0]) ? 1 : 0) : kOther;
    });
    if (v != kOther) return v;
    bool err = false;
    Ref fh(ValidHeld(self, &err));
    return err ? -1 : (fh ? 1 : 0);
}

// The base initialiser: the interface's, which runs the object base's. While
// the interface keeps its own, the object base's effect is made here: the
// mark set to False unless the object was initialised before. 0, or -1 with
// an error set.
int RunBaseInit(PyObject* self) {
    if (refs->ifaceInit.Hold()) {
        refs->mark.MarkInitialised(self);
        return 0;
    }
    Ref done(PyObject_CallOneArg(refs->baseInit, self));
    return done ? 0 : -1;
}

// This class's part of the managed clean-up: the framework header goes.
// (The interface's own _CleanUp does nothing.) 0, or -1 with an error set.
int Release(PyObject* self) {
    Ref fh(refs->h.Take(self));  // the slot left holding None
    if (fh.get() == Py_None) return 0;
    if (refs->hdr->CleanUpDrop(fh.get()) < 0) return -1;
    fh.release();  // given back
    return 0;
}

// The object base's CleanUp of a header (its hook at most once). A header of
// exactly this class whose CleanUp and _CleanUp are still the ones the class
// had at load is claimed by one exchange of the base's mark from False to
// True and released here; anything else goes through CleanUp. 0, or -1 with
// an error set.
int CleanUp(PyObject* self) {
    if (Py_TYPE(self) == refs->type && refs->cleanUp.Hold()) {
        PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(refs->mark.MarkAddr(self)));
        if (mark == Py_True) return 0;  // cleaned up already
        if (mark == Py_False) return refs->mark.ClaimCleanUp(self) ? Release(self) : 0;
    }
    Ref r(PyObject_CallMethodNoArgs(self, refs->sCleanUp));
    return r ? 0 : -1;
}

// A header of exactly this class, not cleaned up yet, that keeps its
// clean-up members, goes without a finaliser call and is held by the
// caller's reference alone. now: asked inside the message's critical
// section (no member look-up).
bool Unseen(PyObject* self, bool now) { return finalizer->DropsUnseen(self, refs->cleanUp, now); }

// Whether CleanUpDrop runs no interpreter code (the table's DropsUnseen):
// an Unseen header whose framework header (if any) goes so too. No one
// else holds self, so its slot stays as read.
int DropsUnseen(PyObject* self) {
    if (!Unseen(self, true)) return 0;
    PyObject* fh = refs->h.Borrow(self);
    return !fh || fh == Py_None || refs->hdr->DropsUnseen(fh);
}

// CleanUp, then the caller's reference given back (the table's
// CleanUpDrop). An Unseen header is claimed as CleanUp claims it and hands
// its framework header on with its last reference: no one else can reach
// its slot, left None as Release leaves it. 0, or -1 with an error set
// (the reference still the caller's).
int CleanUpDrop(PyObject* self) {
    if (Unseen(self, false) && refs->mark.ClaimCleanUp(self)) {
        PyObject* fh = refs->h.ExchangeHeld(self, Py_None);
        if (fh && fh != Py_None && refs->hdr->CleanUpDrop(fh) < 0) {
            Py_DECREF(fh);
            return -1;
        }
    } else if (CleanUp(self) < 0) {
        return -1;
    }
    Py_DECREF(self);
    return 0;
}

// ---------------------------------------------------------------- construction

// Whether the constructor ran on the object before (its slot is bound; only
// the pointer is compared): a header is built once, a repeated call leaves
// it as it is.
bool Initialised(PyObject* self, const zeqkit::Slot& slot) { return slot.Borrow(self) != nullptr; }

int Refuse(PyObject* self, const char* code) {
    if (refs->report.Report(true, code) < 0) return -1;
    return CleanUp(self);
}

// The normal form. 0, or -1 with an error set. fresh: self is the native
// table's new header, which no other thread can reach yet (see Start).
// rcvGone: see the native table's Create. valid: null, or set to 1 when a
// fresh header was left holding a valid framework header of that module's
// own class (what IsValid answers while no one else holds it), else left
// as it is.
int Build(PyObject* self, PyObject* cluster, PyObject* label, PyObject* receiver, PyObject* sender, bool internal,
          bool fresh = false, int* rcvGone = nullptr, int* valid = nullptr) {
    if (!PyLong_Check(sender)) return Refuse(self, "VFE_00515");
    PyTypeObject* const* kinds = refs->msg->kinds;
    if (Py_TYPE(cluster) == kinds[mid::kCluster] || Py_TYPE(label) == kinds[mid::kLabel] ||
        Py_TYPE(receiver) == kinds[mid::kPeer])
        return Refuse(self, "VFE_00516");
    // The members of an enumeration are of its exact type.
    if (Py_TYPE(cluster) == refs->predefined && cluster == refs->dontCare) cluster = Member(mid::kCDontCare);
    if (Py_TYPE(label) == refs->predefined && label == refs->dontCare) label = Member(mid::kLDontCare);
    if (Py_TYPE(receiver) == refs->predefined) {
        const long long v = PyLong_AsLongLong(receiver);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (v > refs->broadcastValue) return Refuse(self, "VFE_00517");
        receiver = receiver == refs->dontCare ? Member(mid::kPDontCare) : Member(mid::kPXTaskBroadcast);
    }
    PyObject* args[6] = {Member(mid::kTIntraProcess), Member(internal ? mid::kChIntraTask : mid::kChInterTask),
                         cluster, label, sender, receiver};
    Ref fh(refs->hdr->Create(args, rcvGone));
    if (!fh) return -1;
    if (!refs->hdr->IsValid(fh.get())) {
        if (refs->hdr->CleanUp(fh.get()) < 0) return -1;
        return CleanUp(self);
    }
    if (fresh) {
        refs->h.SetFresh(self, fh.get());
        if (valid && Py_TYPE(fh.get()) == refs->hdr->headerType) *valid = 1;  // as IsValid would read it
        return 0;
    }
    return refs->h.Set(self, fh.get());
}

// The clone form: a copy of the framework header of a valid API header.
// Nothing is reported on this path.
int BuildClone(PyObject* self, PyObject* cloneBy) {
    if (!PyObject_TypeCheck(cloneBy, refs->type)) return CleanUp(self);
    bool err = false;
    Ref src(ValidHeld(cloneBy, &err));
    if (err) return -1;
    if (!src) return CleanUp(self);
    Ref copy(PyObject_CallMethodNoArgs(src.get(), refs->sClone));
    if (!copy) return -1;
    if (copy.get() == Py_None) return CleanUp(self);
    return refs->h.Set(self, copy.get());
}

// The constructor's first steps: the base initialiser first (every refusal
// ends in the managed clean-up), then the slot bound. A fresh header (*fresh
// true: just allocated, unseen by any other thread) takes plain stores while
// the interface keeps its own initialiser; one that Python code got to see
// is fresh no more (*fresh false). 0, or -1 with an error set.
int Start(PyObject* self, bool* fresh = nullptr) {
    if (fresh && *fresh && refs->ifaceInit.Hold()) {
        refs->mark.MarkInitialised(self);
        refs->h.SetFresh(self, Py_None);
        return 0;
    }
    if (fresh) *fresh = false;
    if (RunBaseInit(self) < 0) return -1;
    return refs->h.Set(self, Py_None);
}

constexpr const char* kInitNames[] = {"clusterID_", "labelID_", "receiverID_", "senderID_", "bInternal_", "cloneBy_"};
struct InitNames {
    std::size_t size() const { return 6; }
    const char* const* begin() const { return kInitNames; }
    const char* const* end() const { return kInitNames + 6; }
};

PyObject* HInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[6];
    if (!zeqkit::BindArgsOf("__init__", InitNames{}, 0, args, nargsf, kwnames, a)) return nullptr;
    if (Initialised(self, refs->h)) Py_RETURN_NONE;
    if (Start(self) < 0) return nullptr;
    int rc = 0;
    if (a[5] && a[5] != Py_None) {
        rc = BuildClone(self, a[5]);
    } else {
        static const char* const kMissing[4] = {"clusterID_", "labelID_", "receiverID_", "senderID_"};
        for (int i = 0; i < 4; ++i) {
            if (!a[i]) {
                PyErr_Format(PyExc_TypeError, "__init__() missing required argument '%s'", kMissing[i]);
                return nullptr;
            }
        }
        const int internal = zeqkit::ArgTruth(a[4]);
        if (internal < 0) return nullptr;
        rc = Build(self, a[0], a[1], a[2], a[3], internal == 1);
    }
    return rc < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject* HCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->call.Call(callable, args, nargsf, kwnames, HInit);
}

// ---------------------------------------------------------------- native table

// While the class keeps its own __new__ and __init__, the header is made as
// the class call would make it, without binding the arguments.
PyObject* ApiCreateValid(PyObject* cluster, PyObject* label, PyObject* receiver, PyObject* sender, int internal,
                         int* rcvGone, int* valid) {
    if (rcvGone) *rcvGone = 0;
    if (valid) *valid = 2;
    if (!refs->call.Keeps(refs->type)) {
        PyObject* args[5] = {cluster, label, receiver, sender, internal ? Py_True : Py_False};
        return PyObject_Vectorcall(reinterpret_cast<PyObject*>(refs->type), args, 4, refs->kwInternal);
    }
    Ref self(refs->type->tp_alloc(refs->type, 0));
    bool fresh = true;
    if (!self || Start(self.get(), &fresh) < 0 ||
        Build(self.get(), cluster, label, receiver, sender, internal != 0, fresh, rcvGone, valid) < 0)
        return nullptr;
    return self.release();
}
PyObject* ApiCreate(PyObject* cluster, PyObject* label, PyObject* receiver, PyObject* sender, int internal,
                    int* rcvGone) {
    return ApiCreateValid(cluster, label, receiver, sender, internal, rcvGone, nullptr);
}
int ApiIsValid(PyObject* hdr) { return IsValid(hdr); }

// ---------------------------------------------------------------- queries

PyObject* GIsValid(PyObject* self, void*) {
    const int v = IsValid(self);
    return v < 0 ? nullptr : Bool(v == 1);
}
PyObject* GIsInvalid(PyObject* self, void*) {
    const int v = IsValid(self);
    return v < 0 ? nullptr : Bool(v == 0);
}
PyObject* GTrue(PyObject*, void*) { return Py_NewRef(Py_True); }
PyObject* GFalse(PyObject*, void*) { return Py_NewRef(Py_False); }

// A flag of the framework header: False for an invalid header.
PyObject* GInternal(PyObject* self, void*) {
    bool err = false;
    Ref fh(ValidHeld(self, &err));
    if (!fh) return err ? nullptr : Bool(false);
    if (Py_TYPE(fh.get()) == refs->hdr->headerType) return Bool(refs->hdr->IsInternalMsg(fh.get()) == 1);
    return PyObject_GetAttr(fh.get(), ZEQ_NAME("isInternalMsg").ptr());
}
// The table's reads of the message's kind: what GInternal and GFalse answer
// for a header of this class that keeps them, else the property by name.
int ApiIsInternalMsg(PyObject* hdr) {
    if (Py_TYPE(hdr) != refs->type || !refs->kind.Hold()) return zeqkit::AttrTruth(hdr, refs->sIsInternalMsg);
    // As IsValid: a framework header of its own class asked in one critical
    // section of hdr (both its flags are atomic reads).
    constexpr int kOther = 2;
    const zeqkit::Slot* slots[1] = {&refs->h};
    const int v = zeqkit::Slot::ReadMany(hdr, slots, 1, [](PyObject* const* fh) {
        if (!fh[0] || fh[0] == Py_None) return 0;
        if (Py_TYPE(fh[0]) != refs->hdr->headerType) return kOther;
        return refs->hdr->IsValid(fh[0]) && refs->hdr->IsInternalMsg(fh[0]) == 1 ? 1 : 0;
    });
    if (v != kOther) return v;
    bool err = false;
    Ref fh(ValidHeld(hdr, &err));
    if (!fh) return err ? -1 : 0;
    if (Py_TYPE(fh.get()) == refs->hdr->headerType) return refs->hdr->IsInternalMsg(fh.get()) == 1;
    return zeqkit::AttrTruth(fh.get(), refs->sIsInternalMsg);
}
int ApiValidKind(PyObject* hdr) {
    constexpr int kOther = 2;
    if (Py_TYPE(hdr) != refs->type || !refs->kind.Hold()) return kOther;
    const zeqkit::Slot* slots[1] = {&refs->h};
    return zeqkit::Slot::ReadMany(hdr, slots, 1, [](PyObject* const* fh) {
        if (!fh[0] || fh[0] == Py_None) return 0;
        if (Py_TYPE(fh[0]) != refs->hdr->headerType) return kOther;
        if (!refs->hdr->IsValid(fh[0])) return 0;
        return refs->hdr->IsInternalMsg(fh[0]) == 1 ? 3 : 1;
    });
}
int ApiIsFwMsgHeader(PyObject* hdr) {
    if (Py_TYPE(hdr) != refs->type || !refs->kind.Hold()) return zeqkit::AttrTruth(hdr, refs->sIsFwMsgHeader);
    return 0;
}
// The dispatcher's reads at once, for a header of exactly this class that
// keeps its own properties for them (see the native table).
int ApiMatchFields(PyObject* hdr, zeqkit::capi::XMsgHeaderFields* out) {
    if (Py_TYPE(hdr) != refs->type) return 2;
    if (!refs->matchReads.KeptAll(refs->type)) return 2;  // one read of the class's mask
    bool err = false;
    Ref fh(ValidHeld(hdr, &err));
    if (!fh) return err ? -1 : 0;
    PyObject* f = fh.get();
    if (Py_TYPE(f) != refs->hdr->headerType) return 2;
    // Cluster and label as their properties answer them: the public DontCare
    // (kept, borrowed) for the framework's own (compared, not counted).
    static constexpr int kIds[2] = {hf::kSender, hf::kReceiver};
    PyObject* ids[2];
    refs->hdr->Fields(f, kIds, 2, ids);  // both in one read
    Ref sender(ids[0]), receiver(ids[1]);
    const zeqkit::capi::CoreMessageHdrApi* const core = refs->hdr;
    PyObject* const dcCluster = Member(mid::kCDontCare);
    PyObject* const dcLabel = Member(mid::kLDontCare);
    const bool keptCluster = core->FieldIs(f, hf::kCluster, dcCluster, dcCluster);
    const bool keptLabel = core->FieldIs(f, hf::kLabel, dcLabel, dcLabel);
    Ref cluster(keptCluster ? nullptr : core->Field(f, hf::kCluster));
    Ref label(keptLabel ? nullptr : core->Field(f, hf::kLabel));
    if ((!keptCluster && !cluster) || (!keptLabel && !label)) return -1;
    const int bits = core->BroadcastBits(f);
    if (!core->IsValid(f)) return 0;  // cleaned up meanwhile
    out->sender = sender.release();
    out->cluster = keptCluster ? refs->dontCare : cluster.release();
    out->label = keptLabel ? refs->dontCare : label.release();
    out->receiver = receiver.release();
    out->broadcast = (bits & 7) != 0;
    out->kept = (keptCluster ? zeqkit::capi::kKeptCluster : 0) | (keptLabel ? zeqkit::capi::kKeptLabel : 0);
    return 1;
}

template <int Bits>
PyObject* GBroadcast(PyObject* self, void*) {
    bool err = false;
    Ref fh(ValidHeld(self, &err));
    if (!fh) return err ? nullptr : Bool(false);
    if (Py_TYPE(fh.get()) == refs->hdr->headerType) return Bool((refs->hdr->BroadcastBits(fh.get()) & Bits) != 0);
    py::handle name = Bits == 7   ? ZEQ_NAME("isBroadcastMsg")
                      : Bits == 1 ? ZEQ_NAME("isGlobalBroadcastMsg")
                      : Bits == 2 ? ZEQ_NAME("isFwBroadcastMsg")
                                  : ZEQ_NAME("isXTaskBroadcastMsg");
    return PyObject_GetAttr(fh.get(), name.ptr());
}

// An identifier of the framework header: None for an invalid header.
PyObject* FwField(PyObject* fh, int field) {
    if (Py_TYPE(fh) == refs->hdr->headerType) return refs->hdr->Field(fh, field);
    const py::handle names[] = {ZEQ_NAME("clusterID"), ZEQ_NAME("labelID"),   ZEQ_NAME("senderID"),
                                ZEQ_NAME("typeID"),    ZEQ_NAME("channelID"), ZEQ_NAME("receiverID")};
    return PyObject_GetAttr(fh, names[field].ptr());
}
template <int F>
PyObject* GField(PyObject* self, void*) {
    bool err = false;
    Ref fh(ValidHeld(self, &err));
    if (!fh) return err ? nullptr : Py_NewRef(Py_None);
    return FwField(fh.get(), F);
}
// Cluster and label: the framework's DontCare reads back as the public one.
template <int F, int DontCare>
PyObject* GPublicField(PyObject* self, void*) {
    bool err = false;
    Ref fh(ValidHeld(self, &err));
    if (!fh) return err ? nullptr : Py_NewRef(Py_None);
    PyObject* v = FwField(fh.get(), F);
    if (v && (v == Member(DontCare) || v == refs->dontCare)) {
        Py_DECREF(v);
        return Py_NewRef(refs->dontCare);
    }
    return v;
}

PyGetSetDef kGetSets[] = {
    {"isValid", GIsValid, nullptr, "Whether the header holds a valid framework header.", nullptr},
    {"isZeqMsgHeader", GTrue, nullptr, "True: a header of the messaging API.", nullptr},
    {"isFwMsgHeader", GFalse, nullptr, "False: no framework header.", nullptr},
    {"isInternalMsg", GInternal, nullptr, "Whether the message goes to the sender's internal queue.", nullptr},
    {"isBroadcastMsg", GBroadcast<7>, nullptr, "Whether the message is a broadcast.", nullptr},
    {"isGlobalBroadcastMsg", GBroadcast<zeqkit::capi::kHdrGlobalBroadcast>, nullptr, "Global broadcast.", nullptr},
    {"isFwBroadcastMsg", GBroadcast<zeqkit::capi::kHdrFwBroadcast>, nullptr, "Framework broadcast.", nullptr},
    {"isXTaskBroadcastMsg", GBroadcast<zeqkit::capi::kHdrXTaskBroadcast>, nullptr, "Broadcast to the tasks.",
     nullptr},
    {"typeID", GField<hf::kType>, nullptr, "The message type.", nullptr},
    {"channelID", GField<hf::kChannel>, nullptr, "The message channel.", nullptr},
    {"clusterID", GPublicField<hf::kCluster, mid::kCDontCare>, nullptr, "The cluster (public DontCare).", nullptr},
    {"labelID", GPublicField<hf::kLabel, mid::kLDontCare>, nullptr, "The label (public DontCare).", nullptr},
    {"senderID", GField<hf::kSender>, nullptr, "The sending task's id.", nullptr},
    {"receiverID", GField<hf::kReceiver>, nullptr, "The receiver, in framework form.", nullptr},
    {"_XMsgHeaderImpl__isInvalid", GIsInvalid, nullptr, "Whether the header is not valid.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- equality, hash, copy, text

int Equal(PyObject* self, PyObject* other) {
    bool err = false;
    Ref mine(ValidHeld(self, &err));
    if (!mine) return err ? -1 : 0;
    if (!PyObject_TypeCheck(other, refs->type)) return 0;
    Ref theirs(ValidHeld(other, &err));
    if (!theirs) return err ? -1 : 0;
    return PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
}

// The identity's hash, plus the framework header's for a valid header
// (wrapping); -1 is the interpreter's error mark, so it becomes -2.
PyObject* HHash(PyObject* self, PyObject*) {
    std::uint64_t sum = static_cast<std::uint64_t>(zeqkit::IntHash(static_cast<std::int64_t>(
        reinterpret_cast<std::uintptr_t>(self))));
    bool err = false;
    Ref fh(ValidHeld(self, &err));
    if (err) return nullptr;
    if (fh) {
        const Py_hash_t fhash = PyObject_Hash(fh.get());
        if (fhash == -1 && PyErr_Occurred()) return nullptr;
        sum += static_cast<std::uint64_t>(fhash);
    }
    std::int64_t h = static_cast<std::int64_t>(sum);
    if (h == -1) h = -2;
    return PyLong_FromLongLong(h);
}

PyObject* HClone(PyObject* self, PyObject*) {
    const int v = IsValid(self);
    if (v <= 0) return v < 0 ? nullptr : Py_NewRef(Py_None);
    PyObject* kw[] = {self};
    Ref names(Py_BuildValue("(s)", "cloneBy_"));
    if (!names) return nullptr;
    Ref copy(PyObject_Vectorcall(reinterpret_cast<PyObject*>(refs->type), kw, 0, names.get()));
    if (!copy) return nullptr;
    const int cv = IsValid(copy.get());
    if (cv < 0) return nullptr;
    if (!cv) return CleanUp(copy.get()) < 0 ? nullptr : Py_NewRef(Py_None);
    return copy.release();
}

PyObject* HToString(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_ToString", {"bValuesOnly_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    const int valuesOnly = zeqkit::ArgTruth(a[0]);
    if (valuesOnly < 0) return nullptr;
    const int v = IsValid(self);
    if (v <= 0) return v < 0 ? nullptr : Py_NewRef(Py_None);
    try {
        py::handle me(self);
        auto id = [&](const char* prop) {
            return zeqkit::Own(refs->msg->StringizeID(me.attr(prop).ptr()));
        };
        py::object values = refs->texts.Str(kValuesText)
                                .attr("format")(id("clusterID"), id("labelID"), id("senderID"), id("receiverID"),
                                                me.attr("isInternalMsg"));
        if (valuesOnly) return values.release().ptr();
        return refs->texts.Str(kWrapText).attr("format")(values).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* HCleanUp(PyObject* self, PyObject*) { return Release(self) < 0 ? nullptr : Py_NewRef(Py_None); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
// The table's read of both: what GField answers for a header of this class
// that keeps the two properties (both from one read of the framework
// header), else the properties by name.
int ApiChannelAndType(PyObject* hdr, PyObject** channel, PyObject** type) {
    const bool kept = Py_TYPE(hdr) == refs->type && refs->channelType.Hold();
    *type = nullptr;
    Ref fh;
    if (kept) {
        bool err = false;
        fh = Ref(ValidHeld(hdr, &err));
        if (err) return -1;
    }
    auto field = [&](int f, PyObject* name) -> PyObject* {
        if (!kept) return PyObject_GetAttr(hdr, name);
        return fh ? FwField(fh.get(), f) : Py_NewRef(Py_None);
    };
    *channel = field(hf::kChannel, ZEQ_NAME("channelID").ptr());
    if (!*channel) return -1;
    *type = field(hf::kType, ZEQ_NAME("typeID").ptr());
    if (*type) return 0;
    Py_CLEAR(*channel);
    return -1;
}

// Both checks of ChannelAndType's and IsInternalMsg's answers that a send
// makes, on the framework header in place in one critical section of hdr
// (its validity and flags are atomic reads, its fields compared by address).
int ApiIntraTaskKinds(PyObject* hdr, PyObject* type, PyObject* ch1, PyObject* ch2) {
    constexpr int kOther = 2;
    if (Py_TYPE(hdr) != refs->type || !refs->channelType.Hold() || !refs->kind.Hold()) return kOther;
    const zeqkit::Slot* slots[1] = {&refs->h};
    return zeqkit::Slot::ReadMany(hdr, slots, 1, [&](PyObject* const* fh) {
        PyObject* const f = fh[0];
        if (!f || f == Py_None || Py_TYPE(f) != refs->hdr->headerType || !refs->hdr->IsValid(f)) return kOther;
        if (!refs->hdr->FieldIs(f, hf::kType, type, type) || !refs->hdr->FieldIs(f, hf::kChannel, ch1, ch2))
            return kOther;
        // Internal: a valid header (known here) on the intra-task channel.
        PyObject* const intra = Member(mid::kChIntraTask);
        return refs->hdr->FieldIs(f, hf::kChannel, intra, intra) ? 3 : 1;
    });
}

PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(HInit), kFast,
     "__init__(clusterID_, labelID_, receiverID_, senderID_, bInternal_=False, cloneBy_=None)"},
    {"__eq__", zeqkit::EqMethod<Equal>, METH_O, "Equal: both valid API headers with equal framework headers."},
    {"__ne__", zeqkit::NeMethod<Equal>, METH_O, "Not equal."},
    {"__hash__", HHash, METH_NOARGS, "The identity's hash plus the framework header's."},
    {"Clone", HClone, METH_NOARGS, "A new equal header, or None."},
    {"_ToString", ZEQ_FASTCALL(HToString), kFast, "_ToString(bValuesOnly_=False): the text form, or None."},
    {"_CleanUp", HCleanUp, METH_NOARGS, "Cleans the framework header up."},
    {nullptr, nullptr, 0, nullptr},
};

void DefineHeader(py::module_& m, const py::object& iface) {
    ClassBuilder b(m, "_XMsgHeaderImpl", py::make_tuple(iface));
    b.Doc("The header of a message of the messaging API.");
    b.Slots({"__h"});
    // The members in their order; the C members replace the placeholders.
    for (const char* n : {"__init__", "__eq__", "__ne__", "__hash__", "isValid", "isZeqMsgHeader", "isFwMsgHeader",
                          "isInternalMsg", "isBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg",
                          "isXTaskBroadcastMsg", "typeID", "channelID", "clusterID", "labelID", "senderID",
                          "receiverID", "Clone", "_ToString", "_CleanUp", "__isInvalid"})
        b.Attr(n, py::none());
    py::object cls = b.Build();
    refs->type = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls, kMethods);
    zeqkit::AddGetSets(cls, kGetSets);
    refs->h.Bind(cls.ptr(), "_XMsgHeaderImpl__h");
    refs->mark.Bind(cls.ptr(), "_XMsgHeaderImpl", {}, refs->slotsBase);
    finalizer->Install(refs->type, refs->mark.MarkOffset(), Finalize, Dealloc);
    refs->cleanUp.Bind(refs->type, {"CleanUp", "_CleanUp"});
    refs->kind.Bind(refs->type, {"isInternalMsg", "isFwMsgHeader"});
    refs->channelType.Bind(refs->type, {"channelID", "typeID"});
    refs->matchReads.Bind(refs->type, kMatchReadNames, kMatchReads);
    refs->call.Install(refs->type, HCall);
}

}  // namespace

ZEQKIT_MODULE(xmsgheadimpl, m) {
    m.doc() = "The header of a message of the messaging API.";
    Refs& r = refs.Create();
    const py::object predefined = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID");
    r.predefined = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(predefined));
    r.dontCare = zeqkit::Keep(predefined.attr("DontCare"));
    r.broadcastValue = predefined.attr("Broadcast").attr("value").cast<long long>();
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    for (const char* n : {"_EMessageType", "_EMessageChannel", "_EMessageCluster", "_EMessageLabel", "_EMessagePeer",
                          "_SubsysMsgUtil"})
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", n);
    const py::object iface = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessageHeader");
    r.baseInit = zeqkit::Keep(iface.attr("__init__"));
    r.slotsBase = zeqkit::Keep(zeqkit::StdAttr("_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject"));
    r.ifaceInit.Bind(reinterpret_cast<PyTypeObject*>(iface.ptr()), {"__init__"});
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg.coremessagehdr", "_CoreMessageHeader");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    r.msg = zeqkit::capi::ImportMsgConstsApi();
    if (!r.msg) throw py::error_already_set();
    r.hdr = zeqkit::capi::ImportCoreMessageHdrApi();
    if (!r.hdr) throw py::error_already_set();
    r.texts.Load(kTextNames);
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sClone = zeqkit::Intern("Clone");
    r.sIsValid = zeqkit::Intern("isValid");
    r.sIsInternalMsg = zeqkit::Intern("isInternalMsg");
    r.sIsFwMsgHeader = zeqkit::Intern("isFwMsgHeader");
    r.kwInternal = zeqkit::Keep(py::make_tuple(py::str("bInternal_")));
    DefineHeader(m, iface);
    r.api.version = zeqkit::capi::kXMsgHeadImplApiVersion;
    r.api.headerType = r.type;
    r.api.Create = ApiCreate;
    r.api.IsValid = ApiIsValid;
    r.api.CleanUp = CleanUp;
    r.api.CleanUpDrop = CleanUpDrop;
    r.api.DropsUnseen = DropsUnseen;
    r.api.IsInternalMsg = ApiIsInternalMsg;
    r.api.IsFwMsgHeader = ApiIsFwMsgHeader;
    r.api.MatchFields = ApiMatchFields;
    r.api.ChannelAndType = ApiChannelAndType;
    r.api.IntraTaskKinds = ApiIntraTaskKinds;
    r.api.ValidKind = ApiValidKind;
    r.api.CreateValid = ApiCreateValid;
    if (zeqkit::PublishApi(m.ptr(), &r.api, zeqkit::capi::kXMsgHeadImplApiName) < 0) throw py::error_already_set();
}
