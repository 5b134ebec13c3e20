// The framework message _CoreMessage: a validated framework header, a unique
// number and at most one payload. New messages come only from the factory
// CreateMessage (the constructor refuses any caller without the class's
// creator token); copies come back from their byte form.
//
// The unique numbers come from the one message counter of the process, a
// 64-bit atomic of this module: framework messages take the negated value,
// user messages (the messaging API) the value itself, so no two numbers of a
// process share their absolute value and 0 is never handed out.
//
// Hot (per message): the factory, the queries, AttachPayload, the clean-up
// hook and the counter are plain C functions on the class's three private
// slots (header, number, payload), read-only from Python and written only
// here by atomic exchange; a read takes its strong reference through the
// interpreter's slot access, so unguarded concurrent use (a clean-up racing
// a query or an attachment) never meets a freed object. The header is built,
// read and cleaned up through its module's native table (no class call, no
// member look-up); the messaging switch is one atomic load through the
// subsystem share's table. The message takes no lock.
//
// Cold and through the interpreter: the reports, the text form, the byte
// form (the serialiser's two functions resolved once; the pickling is the
// standard library's: header, number, payload and the clean-up mark are the
// state, restored without the constructor).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/corepayload.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/compactform.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using zeqkit::Bool;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
namespace mid = zeqkit::capi::msgid;

namespace {

enum Field : int { kH = 0, kU, kP };

struct Refs {
    const zeqkit::capi::MsgConstsApi* msg = nullptr;
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    const zeqkit::capi::CoreMessageHdrApi* hdr = nullptr;
    PyTypeObject* type = nullptr;         // _CoreMessage
    PyTypeObject* payloadType = nullptr;  // _CorePayload
    zeqkit::Slot payloadContainer;        // its container slot (empty: an invalid payload)
    PyObject* token = nullptr;            // the creator token
    zeqkit::SlotFields fields;
    PyObject* sIsValid = nullptr;
    PyObject* sIsValidPayload = nullptr;
    PyObject* sChannelID = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sToString = nullptr;
    PyObject* sNumParameters = nullptr;
    py::object serialize, deserialize;    // _SerDes.SerializeObject, .DeserializeData
    py::object vlogport, logport;         // modules (their report functions read at each report)
    py::object codes;                     // _EFwErrorCode
    py::object ipayloadName;              // IPayload.__name__
    py::object strEmpty;                  // _CommonDefines._STR_EMPTY
    zeqkit::TextDb texts;
    // The compact byte form: the classes it carries (an object as its
    // reduce state, an enumeration member as its value), each at its index.
    PyTypeObject* objTypes[3] = {};       // _CoreMessage, _CoreMessageHeader, _CorePayload
    PyObject* pickleDumps = nullptr;      // pickle.dumps, pickle.loads (values of other kinds)
    PyObject* pickleLoads = nullptr;
    PyObject* protocol = nullptr;         // pickle.HIGHEST_PROTOCOL
    PyTypeObject* enumTypes[6] = {};      // the message enumerations and the header's flag
    PyObject* enumMembers[6] = {};        // their _value2member_map_ (kept)
    // Their members at load with their integer values (the first
    // kKnownMembers of each; any other is asked of its enumeration).
    static constexpr int kKnownMembers = 16;
    struct KnownMember {
        PyObject* member;
        long long value;
    };
    KnownMember known[6][kKnownMembers] = {};
    int knownCount[6] = {};
    // The same members by address (open addressing; a free place ends a
    // search): what the writer looks up per field.
    static constexpr std::size_t kByAddr = 256;  // AddrHash's range
    struct AddrMember {
        PyObject* member;
        long long value;
        int index;  // its enumeration's
    };
    AddrMember byAddr[kByAddr] = {};
    zeqkit::KeptMembers objHooks[3];      // __reduce__, __setstate__ of objTypes, called directly while kept
    // The fields of objTypes whose __reduce__ at load was their fields' own
    // (null: the member is called): their state is read from them while kept.
    const zeqkit::SlotFields* objFields[3] = {};
    // The same for those whose __setstate__ at load was their fields' own:
    // a new object's fields are filled from its state while kept.
    const zeqkit::SlotFields* objSetFields[3] = {};
    zeqkit::SlotState ownState;           // _CoreMessage's fields and their reduction
    PyObject* newObj = nullptr;           // copyreg.__newobj__
    PyObject* emptyTuple = nullptr;
    PyObject* sReduce = nullptr;
    PyObject* sValue = nullptr;
    zeqkit::capi::CoreMessageApi api{};  // the native table, published at load
    zeqkit::CodeReport report;  // code-only fatal reports (cold)
};
zeqkit::ModuleState<Refs> refs;
zeqkit::CleanedUpFinalizer* const finalizer = new zeqkit::CleanedUpFinalizer;  // kept, see slotaccess.hpp
void Finalize(PyObject* self) { finalizer->Run(self); }
void Dealloc(PyObject* self) { finalizer->Dealloc(self); }

// The message counter of the process: the last number handed out.
std::atomic<std::int64_t> g_lastUniqueNr{0};

std::int64_t NextUniqueNr(bool fwMsg) {
    const std::int64_t n = g_lastUniqueNr.fetch_add(1, std::memory_order_relaxed) + 1;
    return fwMsg ? -n : n;
}

PyObject* Member(int i) { return refs->msg->members[i]; }

// ---------------------------------------------------------------- reports (cold)


// ---------------------------------------------------------------- validity

// Whether a header is valid: its native answer for a framework header,
// else its own isValid. 1, 0, -1 with an error set.
int HeaderValid(PyObject* h) {
    if (h == Py_None) return 0;
    if (Py_TYPE(h) == refs->hdr->headerType) return refs->hdr->IsValid(h);
    Ref v(PyObject_GetAttr(h, refs->sIsValid));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
int MessageValid(PyObject* self) {
    Ref h(refs->fields.Get(self, kH));
    return HeaderValid(h.get());
}
// isValid of any message object (a derived class may answer its own way).
int AnyMessageValid(PyObject* m) {
    if (Py_TYPE(m) == refs->type) return MessageValid(m);
    Ref v(PyObject_GetAttr(m, refs->sIsValid));
    return v ? PyObject_IsTrue(v.get()) : -1;
}
// Whether a payload is a valid _CorePayload: 1, 0 (no payload of that
// class: -2), -1 with an error set.
int PayloadState(PyObject* p) {
    if (!PyObject_TypeCheck(p, refs->payloadType)) return -2;
    if (Py_TYPE(p) == refs->payloadType) return refs->payloadContainer.IsNone(p) ? 0 : 1;
    Ref v(PyObject_GetAttr(p, refs->sIsValidPayload));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// Whether the message's channel is one a framework message travels on
// (intra-task or inter-task): 1, 0, -1 with an error set.
int KnownChannel(PyObject* m) {
    Ref h(refs->fields.Get(m, kH));
    Ref ch(Py_TYPE(h.get()) == refs->hdr->headerType
               ? refs->hdr->Field(h.get(), zeqkit::capi::hdrfield::kChannel)
               : PyObject_GetAttr(h.get(), refs->sChannelID));
    if (!ch) return -1;
    return ch.get() == Member(mid::kChIntraTask) || ch.get() == Member(mid::kChInterTask);
}

// ---------------------------------------------------------------- construction

// The clean-up hook: header first, then the payload (only when a header was
// there); the number stays.
int ReleaseParts(PyObject* self) {
    Ref h(refs->fields.Exchange(self, kH, Py_None));
    if (!h || h.get() == Py_None) return 0;
    if (refs->hdr->CleanUp(h.get()) < 0) return -1;
    Ref p(refs->fields.Exchange(self, kP, Py_None));
    if (!p || p.get() == Py_None) return 0;
    Ref pdone(PyObject_CallMethodNoArgs(p.get(), refs->sCleanUp));
    return pdone ? 0 : -1;
}

// The constructor's steps on an object allocated for it. a: the creator,
// sender, receiver, label, cluster, channel and type. 0, or -1 with an error.
int Construct(PyObject* self, PyObject* const* a) {
    // A message is built once: a repeated call leaves the live one as it is.
    if (!refs->fields.MarkInitialised(self)) return 0;
    refs->fields.Put(self, kH, Py_None);
    refs->fields.Put(self, kP, Py_None);
    refs->fields.Put(self, kU, Py_None);
    const int isToken = PyObject_RichCompareBool(a[0], refs->token, Py_EQ);
    if (isToken < 0) return -1;
    if (!isToken) return refs->report.Report(true, "VFE_00530");
    PyObject* hargs[6] = {a[6], a[5], a[4], a[3], a[1], a[2]};
    Ref h(refs->hdr->Create(hargs, nullptr));
    if (!h) return -1;
    const int valid = HeaderValid(h.get());
    if (valid < 0) return -1;
    if (!valid) {
        // The message's own clean-up: it holds nothing yet; the header
        // reported its failure and goes.
        return refs->fields.ClaimCleanUp(self) ? ReleaseParts(self) : 0;
    }
    refs->fields.Put(self, kH, h.get());
    Ref u(PyLong_FromLongLong(NextUniqueNr(true)));
    if (!u) return -1;
    refs->fields.Put(self, kU, u.get());
    return 0;
}

constexpr const char* kInitNames[] = {"msgCreator_", "senderID_",  "receiverID_", "labelID_",
                                      "clusterID_",  "channelID_", "typeID_"};
struct InitNames {
    std::size_t size() const { return 7; }
    const char* const* begin() const { return kInitNames; }
    const char* const* end() const { return kInitNames + 7; }
};

PyObject* MInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[7];
    if (!zeqkit::BindArgsOf("__init__", InitNames{}, 7, args, nargsf, kwnames, a)) return nullptr;
    return Construct(self, a) < 0 ? nullptr : Py_NewRef(Py_None);
}

// The factory: the constructor's steps for the creator's own call on a
// fresh object. The header comes first: a refused one (reported and cleaned
// up by its constructor) ends the call before a message exists, as the
// message the constructor would build around it holds nothing and is
// cleaned up at once.
PyObject* CreateMessage(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("CreateMessage", {"senderID_", "receiverID_", "labelID_", "clusterID_"}, 1, args, nargsf,
                          kwnames, a))
        return nullptr;
    if (refs->share->IsSubsysMsgDisabled()) Py_RETURN_NONE;
    PyObject* hargs[6] = {Member(mid::kTIntraProcess),
                          Member(mid::kChInterTask),
                          a[3] ? a[3] : Member(mid::kCDontCare),
                          a[2] ? a[2] : Member(mid::kLDontCare),
                          a[0],
                          a[1] ? a[1] : Member(mid::kPDontCare)};
    Ref h(refs->hdr->Create(hargs, nullptr));
    if (!h) return nullptr;
    if (!refs->hdr->IsValid(h.get())) Py_RETURN_NONE;  // exactly a framework header
    Ref u(PyLong_FromLongLong(NextUniqueNr(true)));
    if (!u) return nullptr;
    PyObject* msg = refs->type->tp_alloc(refs->type, 0);
    if (!msg) return nullptr;
    // Not yet seen by any other thread: the mark and the fields are stored
    // as they are, the references handed over.
    _Py_atomic_store_ptr_release(refs->fields.MarkAddr(msg), Py_False);
    _Py_atomic_store_ptr_release(refs->fields.Addr(msg, kP), Py_None);
    _Py_atomic_store_ptr_release(refs->fields.Addr(msg, kU), u.release());
    _Py_atomic_store_ptr_release(refs->fields.Addr(msg, kH), h.release());
    return msg;
}

// ---------------------------------------------------------------- queries and payload

PyObject* GIsValid(PyObject* self, void*) {
    const int v = MessageValid(self);
    return v < 0 ? nullptr : Bool(v == 1);
}
template <int F>
PyObject* GField(PyObject* self, void*) {
    return refs->fields.Get(self, F);
}

PyGetSetDef kGetSets[] = {
    {"isValid", GIsValid, nullptr, "Whether the message has a valid header.", nullptr},
    {"uniqueID", GField<kU>, nullptr, "The unique number (negative).", nullptr},
    {"header", GField<kH>, nullptr, "The header.", nullptr},
    {"payload", GField<kP>, nullptr, "The attached payload.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int RefusePayload(PyObject* payld, bool isPayload) {
    try {
        py::object text = refs->texts.Str("eLogMsg_CoreMessage_TID_002")
                              .attr("format")(refs->ipayloadName, py::type::handle_of(payld).attr("__name__"));
        if (isPayload)
            refs->logport.attr("_LogErrorEC")(refs->codes.attr("UE_00134"), text);
        else
            refs->logport.attr("_LogBadUseEC")(refs->codes.attr("FE_00462"), text);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

PyObject* AttachPayload(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("AttachPayload", {"payld_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int valid = MessageValid(self);
    if (valid <= 0) return valid < 0 ? nullptr : Py_NewRef(Py_None);
    if (a[0] == Py_None) return refs->fields.Get(self, kP);
    const int state = PayloadState(a[0]);
    if (state == -1) return nullptr;
    if (state == 1) {
        PyObject* old = refs->fields.Exchange(self, kP, a[0]);
        return old ? old : Py_NewRef(Py_None);
    }
    Ref result(refs->fields.Get(self, kP));
    if (RefusePayload(a[0], state == 0) < 0) return nullptr;
    return result.release();
}

PyObject* MCleanUp(PyObject* self, PyObject*) {
    return ReleaseParts(self) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject* MToString(PyObject* self, PyObject*) {
    Ref h(refs->fields.Get(self, kH));
    if (h.get() == Py_None) return Py_NewRef(refs->strEmpty.ptr());
    try {
        Ref p(refs->fields.Get(self, kP));
        py::object n = p.get() == Py_None ? py::object(py::int_(0))
                                          : py::reinterpret_borrow<py::object>(p.get()).attr(refs->sNumParameters);
        py::object values = py::reinterpret_borrow<py::object>(h.get()).attr(refs->sToString)(true);
        py::object u = py::reinterpret_steal<py::object>(refs->fields.Get(self, kU));
        return refs->texts.Str("eCoreMessage_ToString_01").attr("format")(u, values, n).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* MReduce(PyObject* self, PyObject*) { return refs->fields.Reduce(self); }
PyObject* MSetState(PyObject* self, PyObject* state) {
    return refs->fields.SetState(self, state) < 0 ? nullptr : Py_NewRef(Py_None);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(MInit), kFast,
     "__init__(msgCreator_, senderID_, receiverID_, labelID_, clusterID_, channelID_, typeID_)"},
    {"AttachPayload", ZEQ_FASTCALL(AttachPayload), kFast,
     "AttachPayload(payld_): attaches a valid payload; answers the one attached before (None: only asks)."},
    {"_ToString", MToString, METH_NOARGS, "The number, the header's values and the number of parameters."},
    {"_CleanUp", MCleanUp, METH_NOARGS, "Cleans header and payload up; the number stays."},
    {"__reduce__", MReduce, METH_NOARGS, "Pickling: header, number, payload and the clean-up mark."},
    {"__setstate__", MSetState, METH_O, "Restores a pickled message."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- statics

PyObject* GetNextUniqueNr(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_GetNextUniqueNr", {"bFwMsg_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    const int fw = a[0] ? PyObject_IsTrue(a[0]) : 0;
    if (fw < 0) return nullptr;
    return PyLong_FromLongLong(NextUniqueNr(fw == 1));
}

// ---------------------------------------------------------------- the compact byte form

// A framework message is made of the message, its header, its payload,
// None, booleans, integers, members of the message enumerations and the
// payload's contents. It travels in a compact form of its own instead of
// one generic pickle: the same reduce states the pickling takes (each
// object's __reduce__, restored with the class's __new__ and __setstate__
// as unpickling does), the enumeration members by their values, any other
// value (a payload's container) natively when it is made of plain values
// (compactform.hpp), else as its own pickle, after a mark no pickle starts
// with. So the classes of the message model are never looked up by
// name. The form is still a pickle: one call of DeserializeFwMsg with that
// body, so every unpickler rebuilds the message; DeserializeFwMsg itself
// reads the body directly. A message the form cannot carry (a replaced
// reduce, a value that does not pickle) is pickled as before, which reports
// its failures as before.
namespace compact {

using zeqkit::compact::ExactInt;
using zeqkit::compact::GetInt;
using zeqkit::compact::PutInt;

// The body's mark, and the pickle around the body: prefix (protocol,
// _CoreMessage.DeserializeFwMsg, the BINBYTES opcode), 4 bytes of body
// length (little-endian), the body, trailer.
constexpr char kMark[4] = {'\0', 'Z', 'q', 'M'};
std::string prefix;  // set at load, then only read
enum Tag : unsigned char { kNone = 0, kFalse, kTrue, kInt, kEnum, kObj, kPickle, kPlain };
constexpr int kObjTypes = 3;
constexpr int kMaxDepth = 3;
constexpr Py_ssize_t kMaxState = 16;
static_assert(kMaxState <= zeqkit::compact::StateItems::kInline, "a state the reader keeps inline");

int TypeIndex(PyTypeObject* const* table, int n, PyTypeObject* t) {
    for (int i = 0; i < n; ++i)
        if (table[i] == t) return i;
    return -1;
}

std::size_t AddrHash(PyObject* v) {
    const auto a = reinterpret_cast<std::uintptr_t>(v);
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 56);  // the top 8 bits: kByAddr places
}
// The known member at v's address, or null.
[[gnu::always_inline]] inline const Refs::AddrMember* FindByAddr(PyObject* v) {
    for (std::size_t h = AddrHash(v);; h = (h + 1) & (Refs::kByAddr - 1)) {
        const Refs::AddrMember& e = refs->byAddr[h];
        if (e.member == v) return &e;
        if (!e.member) return nullptr;
    }
}

// Appends v when it needs no call and no reference to be written (None, a
// bool, an exact int of 64 bits, a member of an enumeration known at load):
// true once written, false (nothing appended) for any other value.
[[gnu::always_inline]] inline bool PutSimple(zeqkit::compact::Frame& out, PyObject* v) {
    if (v == Py_None) return out.push_back(kNone), true;
    if (v == Py_False) return out.push_back(kFalse), true;
    if (v == Py_True) return out.push_back(kTrue), true;
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyLong_Type) {
        long long n = 0;
        if (ExactInt(v, n) <= 0) return false;  // beyond 64 bits (an exact int raises nothing)
        zeqkit::compact::PutTagInt(out, kInt, n);
        return true;
    }
    const Refs::AddrMember* k = FindByAddr(v);
    if (!k) return false;
    char item[10] = {static_cast<char>(kEnum), static_cast<char>(k->index)};
    zeqkit::compact::LittleEndian(item + 2, k->value);
    out.append(item, sizeof item);
    return true;
}

// Appends v: 1, 0 (a value this form does not carry), -1 with an error set.
int Put(zeqkit::compact::Frame& out, PyObject* v, int depth) {
    if (PutSimple(out, v)) return 1;
    long long n = 0;
    int r = 0;
    PyTypeObject* t = Py_TYPE(v);
    // The objects of the form first (a header's value is one): no
    // enumeration's member is one of them.
    const int obj = TypeIndex(refs->objTypes, kObjTypes, t);
    int i = obj >= 0 ? -1 : TypeIndex(refs->enumTypes, 6, t);
    if (i >= 0) {
        // A member the enumeration did not have at load: its value asked.
        Ref val(PyObject_GetAttr(v, refs->sValue));
        if (!val) return -1;
        r = ExactInt(val.get(), n);
        if (r <= 0) return r;
        char item[10] = {static_cast<char>(kEnum), static_cast<char>(i)};
        zeqkit::compact::LittleEndian(item + 2, n);
        out.append(item, sizeof item);
        return 1;
    }
    i = obj;
    if (i < 0) {
        // Any other value: natively when it is a plain value, else its own pickle.
        const std::size_t mark = out.size();
        out.push_back(kPlain);
        zeqkit::compact::PlainSeen seen;
        r = zeqkit::compact::PutPlain(out, v, seen);
        if (r != 0) return r;
        out.resize(mark);
        PyObject* argv[] = {v, refs->protocol};
        Ref dump(PyObject_Vectorcall(refs->pickleDumps, argv, 2, nullptr));
        if (!dump) return -1;
        const Py_ssize_t len = PyBytes_GET_SIZE(dump.get());
        zeqkit::compact::PutTagInt(out, kPickle, len);
        out.append(PyBytes_AS_STRING(dump.get()), static_cast<std::size_t>(len));
        return 1;
    }
    if (depth >= kMaxDepth) return 0;
    const zeqkit::KeptMembers& hooks = refs->objHooks[i];
    const bool kept = hooks.Hold();
    if (const zeqkit::SlotFields* f = refs->objFields[i]; f && kept) {
        // The fields' own reduction: the same state, read straight from them.
        const char head[3] = {static_cast<char>(kObj), static_cast<char>(i), static_cast<char>(1 + f->count())};
        const std::size_t start = out.size();
        out.append(head, sizeof head);
        // A header's fields are simple values: written as they are read, in
        // one critical section of v (every replacement of a field takes it,
        // so what a field holds stays alive meanwhile), without a reference.
        bool simple = PutSimple(out, f->StateMark(v));
        Py_BEGIN_CRITICAL_SECTION(v);
        for (int k = 0; simple && k < f->count(); ++k) {
            PyObject* x = f->Ptr(v, k);
            simple = PutSimple(out, x ? x : Py_None);
        }
        Py_END_CRITICAL_SECTION();
        if (simple) return 1;
        out.resize(start + sizeof head);
        r = Put(out, f->StateMark(v), depth + 1);
        PyObject* x[zeqkit::SlotFields::kMax];
        f->GetAll(v, x);
        for (int k = 0; r > 0 && k < f->count(); ++k) r = Put(out, x[k], depth + 1);
        for (int k = 0; k < f->count(); ++k) Py_DECREF(x[k]);
        return r;
    }
    Ref red(kept ? hooks.CallMethod(zeqkit::SlotState::kReduceMember, v) : PyObject_CallMethodNoArgs(v, refs->sReduce));
    if (!red) return -1;
    // Only the form (copyreg.__newobj__, (cls,), state tuple).
    if (!PyTuple_CheckExact(red.get()) || PyTuple_GET_SIZE(red.get()) != 3 ||
        PyTuple_GET_ITEM(red.get(), 0) != refs->newObj)
        return 0;
    PyObject* args = PyTuple_GET_ITEM(red.get(), 1);
    PyObject* state = PyTuple_GET_ITEM(red.get(), 2);
    if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 1 ||
        PyTuple_GET_ITEM(args, 0) != reinterpret_cast<PyObject*>(t) || !PyTuple_CheckExact(state) ||
        PyTuple_GET_SIZE(state) > kMaxState)
        return 0;
    out.push_back(kObj);
    out.push_back(static_cast<char>(i));
    out.push_back(static_cast<char>(PyTuple_GET_SIZE(state)));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(state); ++k) {
        r = Put(out, PyTuple_GET_ITEM(state, k), depth + 1);
        if (r <= 0) return r;
    }
    return 1;
}

// The value at p: a new reference; null with *bad set for bytes that are
// not of this form, or with an error set.
PyObject* Get(const unsigned char*& p, const unsigned char* end, int depth, bool* bad) {
    if (p == end || depth > kMaxDepth) return *bad = true, nullptr;
    const unsigned char tag = *p++;
    long long n = 0;
    switch (tag) {
        case kNone: return Py_NewRef(Py_None);
        case kFalse: return Py_NewRef(Py_False);
        case kTrue: return Py_NewRef(Py_True);
        case kInt:
            if (!GetInt(p, end, n)) return *bad = true, nullptr;
            return PyLong_FromLongLong(n);
        case kEnum: {
            if (p == end || *p >= 6) return *bad = true, nullptr;
            const int i = *p++;
            if (!GetInt(p, end, n)) return *bad = true, nullptr;
            for (int k = 0; k < refs->knownCount[i]; ++k)
                if (refs->known[i][k].value == n) return Py_NewRef(refs->known[i][k].member);
            Ref key(PyLong_FromLongLong(n));
            if (!key) return nullptr;
            PyObject* member = nullptr;
            if (PyDict_GetItemRef(refs->enumMembers[i], key.get(), &member) < 0) return nullptr;
            if (member) return member;
            // Not among the members yet: asked of the class, as unpickling does.
            return PyObject_CallOneArg(reinterpret_cast<PyObject*>(refs->enumTypes[i]), key.get());
        }
        case kObj: {
            if (end - p < 2 || p[0] >= kObjTypes || p[1] > kMaxState) return *bad = true, nullptr;
            const zeqkit::KeptMembers& hooks = refs->objHooks[p[0]];
            const zeqkit::SlotFields* fields = refs->objSetFields[p[0]];
            PyTypeObject* t = refs->objTypes[p[0]];
            const Py_ssize_t count = p[1];
            p += 2;
            zeqkit::compact::StateItems items;  // count <= kMaxState: inline
            for (Py_ssize_t k = 0; k < count; ++k) {
                // A mark, a flag or a member known at load taken here; any
                // other value by its tag.
                // Past the depth limit, the item's own read refuses it.
                const bool within = depth + 1 <= kMaxDepth;
                PyObject* x = nullptr;
                switch (within && p != end ? *p : static_cast<unsigned char>(kPickle)) {  // kPickle: left to the item's own read
                    case kNone: case kFalse: case kTrue:
                        x = Py_NewRef(*p == kNone ? Py_None : *p == kTrue ? Py_True : Py_False);
                        ++p;
                        break;
                    case kInt:  // a number: without the call
                        if (end - p >= 9) {
                            const unsigned char* q = p + 1;
                            GetInt(q, end, n);
                            x = PyLong_FromLongLong(n);
                            if (!x) return nullptr;
                            p = q;
                        }
                        break;
                    case kEnum:
                        if (end - p >= 10 && p[1] < 6) {
                            const unsigned char* q = p + 2;
                            GetInt(q, end, n);
                            const Refs::KnownMember* m = refs->known[p[1]];
                            const Refs::KnownMember* const mend = m + refs->knownCount[p[1]];
                            while (m != mend && m->value != n) ++m;
                            if (m != mend) {
                                x = Py_NewRef(m->member);
                                p = q;
                            }
                        }
                        break;
                    default: break;
                }
                if (!x) x = Get(p, end, depth + 1, bad);
                if (!x || !items.Add(x)) return nullptr;
            }
            Ref obj(zeqkit::NewOfNoArgs(t, refs->emptyTuple));
            if (!obj || items.Restore(obj.get(), hooks, fields) < 0) return nullptr;
            return obj.release();
        }
        case kPlain: return zeqkit::compact::GetPlain(p, end, bad);
        case kPickle: {
            if (!GetInt(p, end, n) || n < 0 || n > end - p) return *bad = true, nullptr;
            Ref dump(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
            if (!dump) return nullptr;
            p += n;
            // Bytes this process produced with pickle.dumps in Encode.
            return PyObject_CallOneArg(refs->pickleLoads, dump.get());
        }
        default: return *bad = true, nullptr;
    }
}

// The compact form of a message: bytes, None (not of this form), or null
// with an error set.
PyObject* Encode(PyObject* msg) {
    if (Py_TYPE(msg) != refs->type) return Py_NewRef(Py_None);
    zeqkit::compact::Frame out;
    zeqkit::compact::Begin(out, prefix);
    out.append(kMark, sizeof kMark);
    const int r = Put(out, msg, 0);
    if (r < 0) return nullptr;
    if (r == 0) return Py_NewRef(Py_None);
    return zeqkit::compact::End(out, prefix);
}

// The body (with its mark) inside bytes in the compact form, or false.
bool Body(PyObject* bytes, const unsigned char*& p, const unsigned char*& end) {
    return zeqkit::compact::Body(bytes, prefix, p, end);
}

// The object of a body: a new reference; null with *bad set for a malformed
// body, or with an error set.
PyObject* Decode(const unsigned char* p, const unsigned char* end, bool* bad) {
    if (end - p < static_cast<std::ptrdiff_t>(sizeof kMark) || std::memcmp(p, kMark, sizeof kMark) != 0)
        return *bad = true, nullptr;
    p += sizeof kMark;
    Ref obj(Get(p, end, 0, bad));
    if (obj && p != end) return *bad = true, nullptr;
    return obj.release();
}

// Whether bytes are a bare body (what the compact form's pickle hands to
// DeserializeFwMsg).
bool IsBareBody(PyObject* bytes) {
    return PyBytes_GET_SIZE(bytes) >= static_cast<Py_ssize_t>(sizeof kMark) &&
           std::memcmp(PyBytes_AS_STRING(bytes), kMark, sizeof kMark) == 0;
}

}  // namespace compact

PyObject* SerializeFwMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("SerializeFwMsg", {"msgObj_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    int ok = PyObject_TypeCheck(a[0], refs->type) ? AnyMessageValid(a[0]) : 0;
    if (ok < 0) return nullptr;
    if (!ok) return refs->report.Report(true, "VFE_00532") < 0 ? nullptr : Py_NewRef(Py_None);
    ok = KnownChannel(a[0]);
    if (ok < 0 || (!ok && refs->report.Report(true, "VFE_00533") < 0)) return nullptr;
    Ref quick(compact::Encode(a[0]));
    if (quick && quick.get() != Py_None) return quick.release();
    // Anything the compact form leaves (also a failed reduce) is pickled,
    // which reports its own failures.
    if (!quick && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return PyObject_CallOneArg(refs->serialize.ptr(), a[0]);
}

PyObject* DeserializeFwMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("DeserializeFwMsg", {"bytes_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    if (!PyBytes_Check(a[0])) return refs->report.Report(true, "VFE_00534") < 0 ? nullptr : Py_NewRef(Py_None);
    Ref m;
    const unsigned char *body = nullptr, *end = nullptr;
    if (compact::IsBareBody(a[0])) {
        body = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(a[0]));
        end = body + PyBytes_GET_SIZE(a[0]);
    }
    if (body || compact::Body(a[0], body, end)) {
        bool bad = false;
        m = Ref(compact::Decode(body, end, &bad));
        if (!m && !bad && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();  // bytes it cannot rebuild go to the unpickler, which reports them
    }
    if (!m) m = Ref(PyObject_CallOneArg(refs->deserialize.ptr(), a[0]));
    if (!m) return nullptr;
    int ok = PyObject_TypeCheck(m.get(), refs->type) ? AnyMessageValid(m.get()) : 0;
    if (ok < 0) return nullptr;
    if (!ok) return refs->report.Report(true, "VFE_00535") < 0 ? nullptr : Py_NewRef(Py_None);
    ok = KnownChannel(m.get());
    if (ok < 0 || (!ok && refs->report.Report(true, "VFE_00536") < 0)) return nullptr;
    return m.release();
}

PyMethodDef kStatics[] = {
    {"CreateMessage", ZEQ_FASTCALL(CreateMessage), kFast,
     "CreateMessage(senderID_, receiverID_=ePDontCare, labelID_=eLDontCare, clusterID_=eCDontCare): a new "
     "framework message, or None."},
    {"SerializeFwMsg", ZEQ_FASTCALL(SerializeFwMsg), kFast, "SerializeFwMsg(msgObj_): the bytes of a message."},
    {"DeserializeFwMsg", ZEQ_FASTCALL(DeserializeFwMsg), kFast,
     "DeserializeFwMsg(bytes_): the message rebuilt from its bytes."},
    {"_GetNextUniqueNr", ZEQ_FASTCALL(GetNextUniqueNr), kFast,
     "_GetNextUniqueNr(bFwMsg_=False): the next number of the message counter, negated for a framework message."},
};

// ---------------------------------------------------------------- native table

std::int64_t ApiNextUniqueNr(int fw) { return NextUniqueNr(fw != 0); }
int ApiIsValid(PyObject* m) { return MessageValid(m); }
PyObject* ApiHeader(PyObject* m) { return refs->fields.Get(m, kH); }
PyObject* ApiPayload(PyObject* m) { return refs->fields.Get(m, kP); }
PyObject* ApiUniqueID(PyObject* m) { return refs->fields.Get(m, kU); }
int ApiEncodeValue(PyObject* v, zeqkit::compact::Frame* out) { return compact::Put(*out, v, 0); }
PyObject* ApiDecodeValue(const unsigned char** p, const unsigned char* end, int* bad) {
    bool b = false;
    PyObject* v = compact::Get(*p, end, 0, &b);
    if (b) *bad = 1;
    return v;
}

void DefineMessage(py::module_& m, const py::object& iface, const py::object& slotsBase) {
    ClassBuilder b(m, "_CoreMessage", py::make_tuple(iface));
    b.Doc("A framework message: a validated header, a unique number and at most one payload.");
    // The creator token: the one instance of a nested plain class.
    py::object creatorCls = py::module_::import("builtins").attr("type")(
        "_CoreMessage__MessageCreator", py::tuple(), py::dict("__slots__"_a = py::tuple(),
                                                            "__module__"_a = m.attr("__name__")));
    creatorCls.attr("__qualname__") = "_CoreMessage.__MessageCreator";
    creatorCls.attr("__name__") = "__MessageCreator";
    b.Attr("__MessageCreator", creatorCls);
    py::object token = creatorCls();
    refs->token = zeqkit::Keep(token);
    b.Attr("__MSG_CREATOR", token);
    b.Slots({"__h", "__u", "__p"});
    // The members in their order; the C members replace the placeholders.
    b.Attr("__init__", py::none());
    auto shared = [&m](const PyMethodDef& def) {
        py::object sm = py::reinterpret_steal<py::object>(zeqkit::NewSharedStaticMethod(m.ptr(), def));
        if (!sm) throw py::error_already_set();
        return sm;
    };
    for (int i = 0; i < 3; ++i) b.Attr(kStatics[i].ml_name, shared(kStatics[i]));
    for (const char* n : {"isValid", "uniqueID", "header", "payload", "AttachPayload", "_ToString", "_CleanUp"})
        b.Attr(n, py::none());
    b.Attr(kStatics[3].ml_name, shared(kStatics[3]));
    py::object cls = b.Build();
    refs->type = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls.ptr(), kMethods);
    zeqkit::AddGetSets(cls.ptr(), kGetSets);
    refs->fields.Bind(cls.ptr(), "_CoreMessage", {"__h", "__u", "__p"}, slotsBase.ptr());
    finalizer->Install(reinterpret_cast<PyTypeObject*>(cls.ptr()), refs->fields.MarkOffset(), Finalize, Dealloc);
}

}  // namespace

ZEQKIT_MODULE(coremessage, m) {
    m.doc() = "The framework message.";
    Refs& r = refs.Create();
    r.ipayloadName = zeqkit::ImportFrom(m, "zeqkitrte.api", "IPayload").attr("__name__");
    m.attr("_ssshare") = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    r.share = zeqkit::capi::ImportSvcSShareApi();
    if (!r.share) throw py::error_already_set();
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("logport") = r.logport;
    m.attr("vlogport") = r.vlogport;
    r.strEmpty = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    const char* ct2 = "_rfw.fwssys.fwcore.types.commontypes2";
    zeqkit::ImportFrom(m, ct2, "_AtomicInteger");
    const py::object serdes = zeqkit::ImportFrom(m, ct2, "_SerDes");
    r.serialize = serdes.attr("SerializeObject");
    r.deserialize = serdes.attr("DeserializeData");
    const py::object slotsBase = zeqkit::Import(ct2).attr("_AbsSlotsObject");
    for (const char* n : {"_EMessagePeer", "_EMessageType", "_EMessageCluster", "_EMessageLabel", "_EMessageChannel"})
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", n);
    const py::object iface = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessage");
    r.msg = zeqkit::capi::ImportMsgConstsApi();
    if (!r.msg) throw py::error_already_set();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg.coremessagehdr", "_CoreMessageHeader");
    r.hdr = zeqkit::capi::ImportCoreMessageHdrApi();
    if (!r.hdr) throw py::error_already_set();
    const py::object payload = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg.corepayload", "_CorePayload");
    r.payloadType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(payload));
    r.payloadContainer.Bind(payload.ptr(), "_CorePayload__d");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();
    r.sIsValid = zeqkit::Intern("isValid");
    r.sIsValidPayload = zeqkit::Intern("isValidPayload");
    r.sChannelID = zeqkit::Intern("channelID");
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sToString = zeqkit::Intern("ToString");
    r.sNumParameters = zeqkit::Intern("numParameters");
    DefineMessage(m, iface, slotsBase);
    r.objTypes[0] = r.type;
    r.objTypes[1] = r.hdr->headerType;
    r.objTypes[2] = r.payloadType;
    for (int i = 0; i < 3; ++i) zeqkit::SlotState::BindHooks(r.objHooks[i], r.objTypes[i]);
    {
        r.ownState.Bind(r.type, r.fields);
        const auto* payApi = zeqkit::ImportApi(zeqkit::capi::kCorePayloadApiKey);
        if (!payApi) throw py::error_already_set();
        const zeqkit::SlotState* states[3] = {&r.ownState, r.hdr->state, payApi->state};
        for (int i = 0; i < 3; ++i) {
            const zeqkit::SlotState::Matched found = states[i]->Match(r.objTypes[i], r.objHooks[i]);
            r.objFields[i] = found.reduce;
            r.objSetFields[i] = found.setState;
        }
    }
    {
        const py::object pickle = zeqkit::PickleFunctions();
        r.pickleDumps = zeqkit::Keep(pickle.attr("dumps"));
        r.pickleLoads = zeqkit::Keep(pickle.attr("loads"));
        r.protocol = zeqkit::Keep(py::int_(zeqkit::kPickleHighestProtocol));
    }
    {
        const py::object consts = zeqkit::Import("_rfw.fwssys.fwmsg.msg");
        const char* names[5] = {"_EMessagePeer", "_EMessageType", "_EMessageCluster", "_EMessageLabel",
                                "_EMessageChannel"};
        for (int i = 0; i < 6; ++i) {
            py::object cls = i < 5 ? consts.attr(names[i])
                                   : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(r.hdr->headerType))
                                         .attr("_EFwMsgFlag");
            r.enumTypes[i] = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
            r.enumMembers[i] = zeqkit::Keep(cls.attr("_value2member_map_"));
            // The members there now, by their integer values (the enumerations keep them).
            Py_ssize_t pos = 0;
            PyObject *value = nullptr, *member = nullptr;
            while (PyDict_Next(r.enumMembers[i], &pos, &value, &member)) {
                long long n = 0;
                Ref own(PyObject_GetAttrString(member, "_value_"));
                if (!own) throw py::error_already_set();
                const int exact = zeqkit::compact::ExactInt(own.get(), n);
                if (exact < 0) throw py::error_already_set();
                if (exact && r.knownCount[i] < Refs::kKnownMembers) {
                    r.known[i][r.knownCount[i]++] = {member, n};
                    // At most 6 * 16 members: the table stays below half full.
                    std::size_t h = compact::AddrHash(member);
                    while (r.byAddr[h].member && r.byAddr[h].member != member) h = (h + 1) & (Refs::kByAddr - 1);
                    r.byAddr[h] = {member, n, i};
                }
            }
        }
    }
    compact::prefix = zeqkit::compact::MakePrefix(m.attr("__name__").cast<std::string>(), "_CoreMessage.DeserializeFwMsg");
    r.newObj = zeqkit::Keep(zeqkit::Import("copyreg").attr("__newobj__"));
    r.emptyTuple = zeqkit::Keep(py::tuple());
    r.sReduce = zeqkit::Intern("__reduce__");
    r.sValue = zeqkit::Intern("_value_");

    refs->api.version = zeqkit::capi::kCoreMessageApiVersion;
    refs->api.messageType = r.type;
    refs->api.GetNextUniqueNr = ApiNextUniqueNr;
    refs->api.IsValid = ApiIsValid;
    refs->api.Header = ApiHeader;
    refs->api.Payload = ApiPayload;
    refs->api.UniqueID = ApiUniqueID;
    refs->api.EncodeValue = ApiEncodeValue;
    refs->api.DecodeValue = ApiDecodeValue;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kCoreMessageApiName) < 0) throw py::error_already_set();
}
