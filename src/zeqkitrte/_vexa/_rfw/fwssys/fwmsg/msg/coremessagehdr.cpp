// The framework message header _CoreMessageHeader: the addressing record of
// a framework message (type, channel, cluster, label, sender, receiver and a
// broadcast mask), with the outcome identifiers of its validation
// (_EMsgHeaderCtorErrorID) and its broadcast bits (_CoreMessageHeader.
// _EFwMsgFlag).
//
// A header is built per message on the sender's thread. Its constructor
// validates the identifiers against the message model, the task manager
// (the task of the calling thread, the tasks named as peers and their
// queues) and the messaging switches, resolves symbolic peers into task ids
// and sets the broadcast bit; a header that fails is cleaned up at once,
// reported (unless no task manager or no task of the calling thread exists,
// which is dropped silently) and returned invalid. Afterwards it never
// changes until its owner cleans it up.
//
// Hot: the constructor, the queries, equality and hash run per message and
// are plain C on the seven slots of the class:
//   - the slots are read-only from Python; the constructor writes them once,
//     the broadcast mask last (the mark of a valid header), and the clean-up
//     swaps them to None one by one; a reader takes a strong reference
//     through the slot access (a reader racing the clean-up gets the value or
//     None, never a freed object). The mask is always one of the four kept
//     flag members, so the validity and broadcast tests compare pointers;
//   - the identifiers are checked through the native table of msgconsts, the
//     switches through that of svcsshare (one atomic load each);
//   - a header the construction allocates itself (the framework message's,
//     through the native table) is filled with plain stores before anyone
//     else sees it; its owner's clean-up claims the object base's mark and
//     resets the fields natively while the class keeps its own clean-up
//     members;
//   - the task manager is the facade's class attribute (a read of the type's
//     attribute cache); the real one (_TaskAdminImpl) and its emblems
//     (_TaskEmblem) are asked through the native tables of their modules,
//     any other object (a test double) through its members by interned names;
//     with the real manager a sender named by the calling task's own id (a
//     send through the API) is checked on the calling thread's emblem, which
//     is the one a look-up by that id finds;
// Cold and free to go through the interpreter: every failure path (the
// code-only lines, the texts, the final report), the text form, the flag
// statics, Clone's failure path.
//
// No lock; no state besides what the module resolves at load and the two
// tables it finds on first use.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capi/taskadmin.hpp>
#include <zeqkit/capi/taskemblem.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/richcompare.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
namespace mid = zeqkit::capi::msgid;
namespace hf = zeqkit::capi::hdrfield;

namespace {

// The validation outcomes (_EMsgHeaderCtorErrorID).
enum Err : int {
    eNone = 0, eInvalidMsgID, eBadMsgType, eBadMsgChannel, eBroadcastAsSender, eDifferentPeersForInternalMsg,
    eFetchingTaskAdmin, eFetchingCurTaskEmblem, eFetchingSenderTaskEmblem, eFetchingReceiverTaskEmblem,
    eMissingSpecificLabelForUnspecifiedReceiver, eSenderMissingExtQueueSupport, eSenderMissingIntQueueSupport,
    eReceiverMissingExtQueueSupport, eReceiverMissingForDirectAddressing, kErrCount
};
constexpr const char* kErrNames[kErrCount] = {
    "eNone", "eInvalidMsgID", "eBadMsgType", "eBadMsgChannel", "eBroadcastAsSender", "eDifferentPeersForInternalMsg",
    "eFetchingTaskAdmin", "eFetchingCurTaskEmblem", "eFetchingSenderTaskEmblem", "eFetchingReceiverTaskEmblem",
    "eMissingSpecificLabelForUnspecifiedReceiver", "eSenderMissingExtQueueSupport", "eSenderMissingIntQueueSupport",
    "eReceiverMissingExtQueueSupport", "eReceiverMissingForDirectAddressing"};

// The broadcast bits (_EFwMsgFlag).
enum Flag : int { kNone = 0, kGlobal, kFw, kXTask, kFlags };
constexpr const char* kFlagNames[kFlags] = {"ebfNone", "ebfGlobalBroadcast", "ebfFwBroadcast", "ebfXTaskBroadcast"};
constexpr long kFlagValues[kFlags] = {0, 1, 2, 4};

// The seven fields in declaration order, and where each is in hdrfield terms.
constexpr const char* kSlotNames[hf::kCount] = {"__c", "__l", "__s", "__t", "__ch", "__r", "__bm"};

struct Refs {
    const zeqkit::capi::MsgConstsApi* msg = nullptr;
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    PyTypeObject* hdrType = nullptr;      // _CoreMessageHeader
    PyTypeObject* facade = nullptr;       // _TaskManager
    PyObject* sTheTMgrImpl = nullptr;     // "_theTMgrImpl"
    PyObject* sGetCurTaskEmblem = nullptr;
    PyObject* sGetTaskEmblem = nullptr;
    PyObject* kwDoWarn = nullptr;         // ("bDoWarn_",)
    PyObject* sIsValid = nullptr;
    PyObject* sDtaskUID = nullptr;
    PyObject* sIntQueue = nullptr;        // "isSupportingInternalQueue"
    PyObject* sExtQueue = nullptr;        // "isSupportingExternalQueue"
    PyObject* sCleanUp = nullptr;
    zeqkit::KeptMembers cleanUp;          // CleanUp (the object base's) and _CleanUp (the class's own)
    PyObject* sEq = nullptr;              // "__eq__"
    PyObject* markName = nullptr;         // the object base's initialised mark
    PyObject* markDescr = nullptr;        // its slot descriptor on _AbsSlotsObject
    Py_ssize_t markOffset = 0;
    Py_ssize_t offsets[hf::kCount] = {};  // the seven slots
    PyObject* flags[kFlags] = {};         // the four flag members
    PyObject* errs[kErrCount] = {};       // the outcome members
    py::object flagCls;                   // _EFwMsgFlag
    py::object bitMask;                   // _EBitMask
    py::object vlogport, logport;         // modules (their report functions read at each report)
    py::object codes;                     // _EFwErrorCode
    zeqkit::SlotFields pickled;           // the fields and the mark as the byte form carries them
    zeqkit::SlotState pickledState;       // and their reduction, for the native table
    zeqkit::ClassCall call;               // the class called natively
    zeqkit::TextDb texts;
    // Found on first use (the task manager's module is not imported here).
    std::atomic<const zeqkit::capi::TaskAdminApi*> taskAdmin{nullptr};
    std::atomic<const zeqkit::capi::TaskEmblemApi*> taskEmblem{nullptr};
    std::atomic<bool> taskAdminTried{false}, taskEmblemTried{false};
    zeqkit::capi::CoreMessageHdrApi api{};  // the native table, published at load
    zeqkit::CodeReport report;  // code-only lines: an error line for a user error, a fatal line otherwise (cold)
};
zeqkit::ModuleState<Refs> refs;
zeqkit::CleanedUpFinalizer* const finalizer = new zeqkit::CleanedUpFinalizer;  // kept, see slotaccess.hpp
void Finalize(PyObject* self) { finalizer->Run(self); }
void Dealloc(PyObject* self) { finalizer->Dealloc(self); }

PyObject* Member(int i) { return refs->msg->members[i]; }
// Membership by identity (an enumeration with members has no other
// instances): the shared members are compared, never touched.
bool IsLabel(PyObject* o) {
    return o == Member(mid::kLDontCare) || o == Member(mid::kLTmrMgrBackLogAddTimer) ||
           o == Member(mid::kLTmrMgrBackLogRemoveTimer);
}
bool IsPeer(PyObject* o) {
    if (PyLong_CheckExact(o)) return false;  // a task id: the members are of their enumeration
    for (int i = mid::kPDontCare; i <= mid::kPTmrMgr; ++i)
        if (o == Member(i)) return true;
    return false;
}

// ---------------------------------------------------------------- fields

PyObject** Addr(PyObject* self, Py_ssize_t off) { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + off); }
PyObject** FieldAddr(PyObject* self, int f) { return Addr(self, refs->offsets[f]); }

// Replaces a field (a new reference to value), giving back what it held.
void Put(PyObject* self, int f, PyObject* value) {
    Py_XDECREF(zeqkit::ExchangeSlotRef(self, FieldAddr(self, f), Py_NewRef(value)));
}

// Whether v, read from field f, is None or one of the members kept for the
// process that the type, channel and mask fields hold (the identifier
// members of msgconsts, the four flags): compared only, never touched. The
// other fields hold task ids and numbers mostly: false for them.
bool KeptValue(int f, PyObject* v) {
    if (v == Py_None) return true;
    if (f == hf::kMask) {
        for (PyObject* flag : refs->flags)
            if (v == flag) return true;
        return false;
    }
    if (f != hf::kType && f != hf::kChannel) return false;
    const int lo = f == hf::kType ? mid::kTDontCare : mid::kChDontCare;
    const int end = f == hf::kType ? mid::kChDontCare : mid::kCDontCare;
    for (int i = lo; i < end; ++i)
        if (v == Member(i)) return true;
    return false;
}

// A strong reference to a field's value; None for an empty field (never
// constructed). Safe against a concurrent clean-up of the field: a kept
// value outlives any header, so its reference is taken without the lock
// (a clean-up racing the read gives the value the field held before it);
// any other is taken in the header's critical section.
PyObject* Get(PyObject* self, int f) {
    if (f == hf::kType || f == hf::kChannel || f == hf::kMask) {
        PyObject* seen = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(FieldAddr(self, f)));
        if (seen && KeptValue(f, seen)) return Py_NewRef(seen);
    }
    PyObject* v = zeqkit::LoadSlotRef(self, FieldAddr(self, f));
    return v ? v : Py_NewRef(Py_None);
}

// The mask pointer, only compared (never dereferenced): one of the kept
// flag members, None or nothing.
PyObject* MaskPtr(PyObject* self) {
    return static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(FieldAddr(self, hf::kMask)));
}
bool Valid(PyObject* self) {
    PyObject* m = MaskPtr(self);
    return m && m != Py_None;
}
int Bits(PyObject* self) {
    PyObject* m = MaskPtr(self);
    for (int k = kGlobal; k < kFlags; ++k)
        if (m == refs->flags[k]) return static_cast<int>(kFlagValues[k]);
    return 0;
}

// ---------------------------------------------------------------- the initialised mark

bool ExactHeader(PyObject* self) { return Py_TYPE(self) == refs->hdrType; }

// 1 when the object base's constructor ran already, 0 when not, -1 on error.
int IsInitialised(PyObject* self) {
    if (ExactHeader(self)) {
        PyObject* m = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(Addr(self, refs->markOffset)));
        return m && m != Py_None;
    }
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(self, refs->markName, &v) < 0) return -1;
    const int set = v && v != Py_None;
    Py_XDECREF(v);
    return set;
}
// The object base's constructor: the mark set to False (immortal).
int MarkInitialised(PyObject* self) {
    if (ExactHeader(self)) {
        _Py_atomic_store_ptr_release(Addr(self, refs->markOffset), Py_False);
        return 0;
    }
    return PyObject_SetAttr(self, refs->markName, Py_False);
}

// ---------------------------------------------------------------- the task manager

// A native table found on first use; null (no error set) when its module is
// not there, and every object is then asked through its members.
template <typename Api>
const Api* LazyTable(std::atomic<const Api*>& slot, std::atomic<bool>& tried, const Api* (*import)()) {
    if (const Api* t = slot.load(std::memory_order_acquire)) return t;
    if (tried.load(std::memory_order_acquire)) return nullptr;
    const Api* t = import();
    if (!t) PyErr_Clear();
    slot.store(t, std::memory_order_release);
    tried.store(true, std::memory_order_release);
    return t;
}
const zeqkit::capi::TaskAdminApi* TaskAdminTable() {
    return LazyTable(refs->taskAdmin, refs->taskAdminTried, zeqkit::capi::ImportTaskAdminApi);
}
const zeqkit::capi::TaskEmblemApi* TaskEmblemTable() {
    return LazyTable(refs->taskEmblem, refs->taskEmblemTried, zeqkit::capi::ImportTaskEmblemApi);
}

// _TaskAdmin(): the manager the facade holds. Read per header without a
// reference taken: the last answer is kept in a snapshot together with the
// facade's type version tag, which the interpreter sets anew (never to a
// value used before) whenever an attribute of the class or of a base is
// assigned; the same non-zero tag therefore means the same answer. A
// snapshot holds its manager strongly and is never freed, so a reader that
// still works with an older one keeps a live object (one small record per
// installation of a manager). Borrowed (None when there is none), or null
// with an error set; hold keeps an answer that could not be kept.
struct MgrSnapshot {
    unsigned int tag;
    PyObject* mgr;
};
std::atomic<const MgrSnapshot*> g_mgr{nullptr};

unsigned int FacadeTag() { return __atomic_load_n(&refs->facade->tp_version_tag, __ATOMIC_ACQUIRE); }

PyObject* TaskManager(Ref& hold) {
    const unsigned int tag = FacadeTag();
    const MgrSnapshot* snap = g_mgr.load(std::memory_order_acquire);
    if (snap && tag != 0 && snap->tag == tag) return snap->mgr;
    PyObject* mgr = _PyType_LookupRef(refs->facade, refs->sTheTMgrImpl);
    if (!mgr) {
        if (PyErr_Occurred()) return nullptr;
        mgr = Py_NewRef(Py_None);
    }
    const unsigned int after = FacadeTag();
    if (after == 0 || after != tag) {  // changed meanwhile, or no tag: answer without keeping it
        hold = Ref(mgr);
        return mgr;
    }
    // Published only over the record this read found: of readers that saw
    // the same change at once one keeps its record, the others answer its
    // manager and drop theirs; one beaten by a record of another class state
    // keeps none (the next read records the current one).
    auto* mine = new MgrSnapshot{after, mgr};
    if (g_mgr.compare_exchange_strong(snap, mine, std::memory_order_acq_rel, std::memory_order_acquire))
        return mgr;  // kept, see above
    delete mine;
    if (snap && snap->tag == after) {
        Py_DECREF(mgr);
        return snap->mgr;
    }
    hold = Ref(mgr);
    return mgr;
}

// The class attribute as a read of it answers it: the snapshot's object
// while the class (of the plain metaclass) holds one that is no descriptor,
// else the read itself.
PyObject* ApiTaskManager(PyObject** hold) {
    *hold = nullptr;
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(refs->facade), &PyType_Type)) {
        Ref h;
        PyObject* mgr = TaskManager(h);  // borrowed
        if (!mgr) return nullptr;
        if (mgr != Py_None && !Py_TYPE(mgr)->tp_descr_get) {
            *hold = h.release();
            return mgr;
        }
    }
    return *hold = PyObject_GetAttr(reinterpret_cast<PyObject*>(refs->facade), refs->sTheTMgrImpl);
}

// An emblem property as a truth value: 1, 0, -1 with an error set.
int EmblemTruth(PyObject* emb, PyObject* name) {
    Ref v(PyObject_GetAttr(emb, name));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// The task manager's and the emblems' reads of one validation, both native
// tables found once for it: natively for the real manager and its emblems,
// any other object through its members.
struct Tasks {
    const zeqkit::capi::TaskAdminApi* a = TaskAdminTable();
    const zeqkit::capi::TaskEmblemApi* t = TaskEmblemTable();

    bool NativeMgr(PyObject* mgr) const { return a && Py_TYPE(mgr) == a->implType; }
    bool NativeEmblem(PyObject* emb) const { return t && Py_TYPE(emb) == t->emblemType; }
    PyObject* CurTaskEmblem(PyObject* mgr) const {
        if (NativeMgr(mgr)) return a->CurTaskEmblem(mgr);
        return PyObject_CallMethodNoArgs(mgr, refs->sGetCurTaskEmblem);
    }
    PyObject* TaskEmblem(PyObject* mgr, PyObject* taskID) const {
        if (NativeMgr(mgr)) return a->TaskEmblem(mgr, taskID);
        PyObject* args[] = {mgr, taskID, Py_False};
        return PyObject_VectorcallMethod(refs->sGetTaskEmblem, args, 2, refs->kwDoWarn);
    }
    // Whether an emblem (or None) is a valid one.
    int EmblemValid(PyObject* emb) const {
        if (!emb || emb == Py_None) return 0;
        return NativeEmblem(emb) ? t->IsValid(emb) : EmblemTruth(emb, refs->sIsValid);
    }
    PyObject* EmblemUID(PyObject* emb) const {
        return NativeEmblem(emb) ? t->TaskUID(emb) : PyObject_GetAttr(emb, refs->sDtaskUID);
    }
    int EmblemQueue(PyObject* emb, bool internal) const {
        if (NativeEmblem(emb)) return internal ? t->SupportsInternalQueue(emb) : t->SupportsExternalQueue(emb);
        return EmblemTruth(emb, internal ? refs->sIntQueue : refs->sExtQueue);
    }
    // Whether the task of taskID is the calling thread's, whose emblem cur
    // is: 1, 0, -1 with an error set. Answered only for the real manager and
    // its emblems (one table entry per task id: the thread's emblem is then
    // the one an id look-up finds); any other object is asked by id as
    // before (0).
    int OwnTask(PyObject* mgr, PyObject* cur, PyObject* taskID) const {
        if (!NativeMgr(mgr) || !NativeEmblem(cur)) return 0;
        if (const int own = t->IsTask(cur, taskID); own != 2) return own;
        Ref uid(t->TaskUID(cur));
        if (!uid) return -1;
        if (uid.get() == taskID) return 1;
        return PyLong_CheckExact(uid.get()) ? PyObject_RichCompareBool(uid.get(), taskID, Py_EQ) : 0;
    }
};

// The integer value of a task id: an exact int is its own, borrowed (the
// ids are arguments of the constructor, alive for its call).
zeqkit::MaybeRef TaskIndex(PyObject* id) {
    return PyLong_CheckExact(id) ? zeqkit::MaybeRef::Borrowed(id) : zeqkit::MaybeRef(Ref(PyNumber_Index(id)));
}

// ---------------------------------------------------------------- reports (cold)


// The result of a validation. The sender and receiver are borrowed: each is
// an argument of the constructor (alive for its call) or the task id the
// validation computed, which the outcome holds.
struct Outcome {
    int err = eNone;
    PyObject* sender = nullptr;
    PyObject* receiver = nullptr;
    zeqkit::MaybeRef sid, rid;  // the resolved task ids
    int mask = kNone;
    // The caller saw the receiver running: the loss of its emblem since is
    // the receiver ending meanwhile, which the caller reports (the header
    // prints nothing for it). Set by Validate when that is the failure.
    bool rcvSeen = false, rcvGone = false;
};

// The integer value of an identifier for a text (the object itself when it
// is no integer).
py::object IntOrSelf(PyObject* o) {
    if (PyLong_Check(o)) return py::reinterpret_steal<py::object>(PyNumber_Index(o));
    return py::reinterpret_borrow<py::object>(o);
}
py::object Str(PyObject* o) {
    PyObject* s = refs->msg->StringizeID(o);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// The final report of a failed, non-ignorable validation.
void FinalReport(const Outcome& r, PyObject* const* a) {
    py::object first = refs->texts.Str("eLogMsg_MessageHeader_TID_001").attr("format")(py::int_(r.err));
    auto text = [&](const char* tid) { return refs->texts.Str(tid).attr("format"); };
    py::object msg;
    switch (r.err) {
        case eBadMsgType:
        case eBadMsgChannel:
            msg = text("eLogMsg_MessageHeader_TID_002")(first, IntOrSelf(a[0]), IntOrSelf(a[1]));
            refs->logport.attr("_LogFatalEC")(refs->codes.attr("FE_00050"), msg);
            return;
        case eInvalidMsgID:
            msg = text("eLogMsg_MessageHeader_TID_003")(first, IntOrSelf(a[0]), IntOrSelf(a[1]), Str(a[2]), Str(a[3]),
                                                        Str(r.sender), Str(r.receiver));
            break;
        case eBroadcastAsSender: msg = text("eLogMsg_MessageHeader_TID_004")(first, Str(r.sender)); break;
        case eDifferentPeersForInternalMsg:
            msg = text("eLogMsg_MessageHeader_TID_005")(first, Str(r.sender), Str(r.receiver));
            break;
        case eReceiverMissingForDirectAddressing:
            msg = text("eLogMsg_MessageHeader_TID_006")(first, Str(r.receiver));
            break;
        case eFetchingSenderTaskEmblem: msg = text("eLogMsg_MessageHeader_TID_007")(first, Str(r.sender)); break;
        case eFetchingReceiverTaskEmblem:
            msg = text("eLogMsg_MessageHeader_TID_008")(first, Str(r.receiver));
            break;
        case eMissingSpecificLabelForUnspecifiedReceiver:
            msg = text("eLogMsg_MessageHeader_TID_009")(first, Str(r.receiver));
            break;
        case eSenderMissingExtQueueSupport:
            msg = text("eLogMsg_MessageHeader_TID_010")(first, Str(r.sender));
            break;
        case eSenderMissingIntQueueSupport:
            msg = text("eLogMsg_MessageHeader_TID_011")(first, Str(r.sender));
            break;
        case eReceiverMissingExtQueueSupport:
            msg = text("eLogMsg_MessageHeader_TID_012")(first, Str(r.receiver));
            break;
        default: return;
    }
    refs->logport.attr("_LogErrorEC")(refs->codes.attr("UE_00135"), msg);
}

// ---------------------------------------------------------------- validation

// Ends the validation with an error: the code-only line (when given), the
// outcome, and the answer "done" (0), or -1 when the line could not be made.
int Fail(Outcome& r, int err, const char* fatalCode, PyObject* sender, PyObject* receiver) {
    r.err = err;
    r.sender = sender;
    r.receiver = receiver;
    return fatalCode ? refs->report.Report(true, fatalCode) : 0;
}
int Succeed(Outcome& r, PyObject* sender, PyObject* receiver, int mask) {
    r.err = eNone;
    r.sender = sender;
    r.receiver = receiver;
    r.mask = mask;
    return 0;
}

// The validation of the six identifiers a (type, channel, cluster, label,
// sender, receiver); 0 with the outcome in r, -1 with an error set.
int Validate(PyObject* const* a, Outcome& r) {
    PyObject *type = a[0], *channel = a[1], *cluster = a[2], *label = a[3], *sender = a[4], *receiver = a[5];
    const auto* msg = refs->msg;

    // Parameter checks: the type, the channel, then the identifiers.
    int err = eNone;
    if (type != Member(mid::kTIntraProcess)) {
        err = eBadMsgType;
        if (refs->report.Report(false, "UE_00002") < 0) return -1;
    } else if (channel != Member(mid::kChInterTask) && channel != Member(mid::kChIntraTask) &&
               channel != Member(mid::kChCustom)) {
        err = eBadMsgChannel;
        if (refs->report.Report(false, "UE_00003") < 0) return -1;
    } else {
        int ok = msg->IsValidClusterID(cluster, 0);
        if (ok == 1) ok = msg->IsValidLabelID(label, 0, cluster);
        if (ok == 1) ok = msg->IsValidPeerID(sender, 0, 1);
        if (ok == 1) ok = msg->IsValidPeerID(receiver, 0, 0);
        if (ok < 0) return -1;
        if (ok == 0) err = eInvalidMsgID;
    }
    if (err != eNone) return Fail(r, err, "VFE_00542", sender, receiver);

    const bool internal = channel == Member(mid::kChIntraTask);
    const bool labelIsMember = IsLabel(label);
    const bool senderIsPeer = IsPeer(sender);
    const bool receiverIsPeer = IsPeer(receiver);
    auto isBroadcast = [](PyObject* p) {
        return p == Member(mid::kPGlobalBroadcast) || p == Member(mid::kPFwBroadcast) ||
               p == Member(mid::kPXTaskBroadcast);
    };

    // Addressing checks.
    if (senderIsPeer && isBroadcast(sender)) return Fail(r, eBroadcastAsSender, "VFE_00543", sender, receiver);
    if (internal) {
        const int differ = PyObject_RichCompareBool(receiver, sender, Py_NE);
        if (differ < 0) return -1;
        if (differ) return Fail(r, eDifferentPeersForInternalMsg, "VFE_00544", sender, receiver);
    }

    // Task checks: a task manager, and a task that runs this thread.
    Ref holdMgr;
    PyObject* const mgrp = TaskManager(holdMgr);  // borrowed
    if (!mgrp) return -1;
    if (mgrp == Py_None) return Fail(r, eFetchingTaskAdmin, nullptr, sender, receiver);
    const Tasks tk;
    Ref cur(tk.CurTaskEmblem(mgrp));
    if (!cur) return -1;
    int v = tk.EmblemValid(cur.get());
    if (v < 0) return -1;
    if (!v) return Fail(r, eFetchingCurTaskEmblem, nullptr, sender, receiver);

    // The sender: its emblem (the calling thread's borrowed from cur, which
    // outlives it) and its task id.
    zeqkit::MaybeRef semb;
    zeqkit::MaybeRef& sid = r.sid;
    if (senderIsPeer) {
        if (sender == Member(mid::kPDontCare)) {
            semb = zeqkit::MaybeRef::Borrowed(cur.get());
        } else {
            semb = zeqkit::MaybeRef(Ref(tk.TaskEmblem(mgrp, sender)));
            if (!semb) return -1;
            if ((v = tk.EmblemValid(semb.get())) < 0) return -1;
            if (!v) return Fail(r, eFetchingSenderTaskEmblem, "VFE_00546", sender, receiver);
        }
        sid = zeqkit::MaybeRef(Ref(tk.EmblemUID(semb.get())));
        if (!sid) return -1;
    } else {
        sid = TaskIndex(sender);
        if (!sid) return -1;
        // A task sends as itself: its id is the calling thread's, whose
        // emblem (valid, see above) is the one the manager keeps for it.
        const int own = tk.OwnTask(mgrp, cur.get(), sid.get());
        if (own < 0) return -1;
        if (own) {
            semb = zeqkit::MaybeRef::Borrowed(cur.get());
        } else {
            semb = zeqkit::MaybeRef(Ref(tk.TaskEmblem(mgrp, sid.get())));
            if (!semb) return -1;
            if ((v = tk.EmblemValid(semb.get())) < 0) return -1;
            if (!v) return Fail(r, eFetchingSenderTaskEmblem, "VFE_00547", sid.get(), receiver);
        }
    }

    // The sender's queues.
    if (internal) {
        if ((v = tk.EmblemQueue(semb.get(), true)) < 0) return -1;
        if (!v) return Fail(r, eSenderMissingIntQueueSupport, "VFE_00548", sid.get(), receiver);
        return Succeed(r, sid.get(), sid.get(), kNone);
    }
    // Its external queue matters only where the switch makes it mandatory
    // (an emblem of another kind is still asked, as it always was).
    const bool xqMandatory = refs->share->IsSenderExternalQueueSupportMandatory();
    if (xqMandatory || !tk.NativeEmblem(semb.get())) {
        if ((v = tk.EmblemQueue(semb.get(), false)) < 0) return -1;
        if (!v && xqMandatory) return Fail(r, eSenderMissingExtQueueSupport, "VFE_00549", sid.get(), receiver);
    }

    // The receiver.
    Ref remb;
    zeqkit::MaybeRef& rid = r.rid;
    if (receiverIsPeer && receiver == Member(mid::kPDontCare)) {
        if (refs->share->IsAnonymousAddressingEnabled()) return Succeed(r, sid.get(), receiver, kNone);
        return Fail(r, eReceiverMissingForDirectAddressing, "VFE_00550", sid.get(), receiver);
    }
    if (receiverIsPeer && isBroadcast(receiver)) {
        if (labelIsMember && label == Member(mid::kLDontCare))
            return Fail(r, eMissingSpecificLabelForUnspecifiedReceiver, "VFE_00551", sid.get(), receiver);
        const int mask = receiver == Member(mid::kPGlobalBroadcast) ? kGlobal
                         : receiver == Member(mid::kPFwBroadcast)   ? kFw
                                                                    : kXTask;
        return Succeed(r, sid.get(), receiver, mask);
    }
    if (receiverIsPeer) {
        remb = Ref(tk.TaskEmblem(mgrp, receiver));
        if (!remb) return -1;
        if ((v = tk.EmblemValid(remb.get())) < 0) return -1;
        if (!v) return Fail(r, eFetchingReceiverTaskEmblem, (r.rcvGone = r.rcvSeen) ? nullptr : "VFE_00552", sid.get(), receiver);
        rid = zeqkit::MaybeRef(Ref(tk.EmblemUID(remb.get())));
        if (!rid) return -1;
    } else {
        rid = TaskIndex(receiver);
        if (!rid) return -1;
        remb = Ref(tk.TaskEmblem(mgrp, rid.get()));
        if (!remb) return -1;
        if ((v = tk.EmblemValid(remb.get())) < 0) return -1;
        if (!v) return Fail(r, eFetchingReceiverTaskEmblem, (r.rcvGone = r.rcvSeen) ? nullptr : "VFE_00553", sid.get(), rid.get());
    }

    // The receiver's queue.
    if ((v = tk.EmblemQueue(remb.get(), false)) < 0) return -1;
    if (!v) {
        // An emblem that lost its task since the look-up answers no queue.
        if (r.rcvSeen && (v = tk.EmblemValid(remb.get())) <= 0) {
            if (v < 0) return -1;
            r.rcvGone = true;
        }
        return Fail(r, eReceiverMissingExtQueueSupport, r.rcvGone ? nullptr : "VFE_00554", sid.get(), rid.get());
    }
    return Succeed(r, sid.get(), rid.get(), kNone);
}

// ---------------------------------------------------------------- construction

void SetAllNone(PyObject* self) {
    // The order of the clean-up hook, in one step of the header's lock.
    PyObject** const addrs[] = {FieldAddr(self, hf::kCluster), FieldAddr(self, hf::kLabel), FieldAddr(self, hf::kReceiver),
                                FieldAddr(self, hf::kSender),  FieldAddr(self, hf::kType),  FieldAddr(self, hf::kMask),
                                FieldAddr(self, hf::kChannel)};
    zeqkit::ClearSlotRefs(self, addrs, 7);
}

// The object base's CleanUp of a header (its hook at most once per header).
// A header of exactly this class whose CleanUp and _CleanUp are still the
// ones the class had at load keeps its mark in the base's slot, written by
// no code of a derived class: its claim is one exchange of the mark from
// False to True, and the hook it runs is SetAllNone. Anything else (a
// derived class, a replaced member, a header never constructed, which the
// base reports) goes through CleanUp. 0, or -1 with an error set.
int CleanUp(PyObject* self) {
    if (ExactHeader(self) && refs->cleanUp.Hold()) {
        PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(Addr(self, refs->markOffset)));
        if (mark == Py_True) return 0;  // cleaned up already
        if (mark == Py_False) {
            if (refs->pickled.ClaimCleanUp(self)) SetAllNone(self);
            return 0;  // this call's claim, or one that ran meanwhile
        }
    }
    Ref done(PyObject_CallMethodNoArgs(self, refs->sCleanUp));
    return done ? 0 : -1;
}

// Whether CleanUpDrop of the caller's only reference to self runs no
// interpreter code (the table's DropsUnseen): a header of exactly this
// class, not cleaned up yet, that keeps its clean-up members and goes
// without a finaliser call. Read only; now (the table's entry, asked inside
// the message's critical section): no member look-up, so no interpreter code.
bool Unseen(PyObject* self, bool now) { return finalizer->DropsUnseen(self, refs->cleanUp, now); }
int DropsUnseen(PyObject* self) { return Unseen(self, true); }

// CleanUp, then the caller's reference given back (the table's
// CleanUpDrop). A header that DropsUnseen goes with its fields: no one
// could see them reset first, so its deallocation releases them, once.
// 0, or -1 with an error set (the reference still the caller's).
int CleanUpDrop(PyObject* self) {
    if (Unseen(self, false))
        refs->pickled.ClaimCleanUp(self);
    else if (CleanUp(self) < 0)
        return -1;
    Py_DECREF(self);
    return 0;
}

// A failed header: cleaned up (its fields None), then reported unless the
// failure is one to drop silently. 0, or -1 with an error set.
int Refuse(PyObject* self, const Outcome& r, PyObject* const* a) {
    SetAllNone(self);
    if (CleanUp(self) < 0) return -1;
    if (r.err == eFetchingTaskAdmin || r.err == eFetchingCurTaskEmblem || r.rcvGone) return 0;
    try {
        FinalReport(r, a);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

constexpr const char* kInitNames[] = {"typeID_", "channelID_", "clusterID_", "labelID_",
                                      "senderID_", "receiverID_", "bSkipCheck_"};
struct InitNames {
    const char* const* begin() const { return kInitNames; }
    const char* const* end() const { return kInitNames + 7; }
    std::size_t size() const { return 7; }
};

// Writes the seven fields of a construction, the mask last (the mark of a
// valid header). A fresh header (allocated by the caller and seen by no
// other thread yet, its fields empty) takes plain stores; any other
// exchanges each field and gives back what it held.
void Fill(PyObject* self, PyObject* const* a, PyObject* sender, PyObject* receiver, int mask, bool fresh) {
    const std::pair<int, PyObject*> values[hf::kCount] = {
        {hf::kCluster, a[2]}, {hf::kLabel, a[3]}, {hf::kReceiver, receiver}, {hf::kSender, sender},
        {hf::kType, a[0]},    {hf::kChannel, a[1]}, {hf::kMask, refs->flags[mask]}};
    for (const auto& [f, v] : values) {
        if (fresh)
            _Py_atomic_store_ptr_release(FieldAddr(self, f), Py_NewRef(v));
        else
            Put(self, f, v);
    }
}

// The constructor on its bound arguments a (the six identifiers, then
// bSkipCheck_ or null), once the object base's mark is set: 0, or -1 with
// an error set. fresh: see Fill.
int Construct(PyObject* self, PyObject* const* a, bool fresh, int* rcvGone = nullptr) {
    const int skip = a[6] ? PyObject_IsTrue(a[6]) : 0;
    if (skip < 0) return -1;
    if (skip) {
        Fill(self, a, a[4], a[5], kNone, fresh);
        return 0;
    }
    Outcome r;
    r.rcvSeen = rcvGone != nullptr;
    if (Validate(a, r) < 0) {
        zeqkit::PendingException keep;  // the fields end None; the error stays
        SetAllNone(self);
        return -1;
    }
    if (r.err != eNone) {
        if (rcvGone) *rcvGone = r.rcvGone;
        return Refuse(self, r, a);
    }
    Fill(self, a, r.sender, r.receiver, r.mask, fresh);
    return 0;
}

PyObject* HdrInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[7];
    if (!zeqkit::BindArgsOf("__init__", InitNames{}, 6, args, PyVectorcall_NARGS(nargsf), kwnames, a))
        return nullptr;
    // A repeated construction leaves the header as it is.
    const int init = IsInitialised(self);
    if (init != 0) return init < 0 ? nullptr : Py_NewRef(Py_None);
    if (MarkInitialised(self) < 0) return nullptr;
    return Construct(self, a, false) < 0 ? nullptr : Py_NewRef(Py_None);
}

// _CoreMessageHeader(...): the instance allocated and HdrInit run on the
// arguments as they came.
PyObject* HdrCall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->call.Call(cls, args, nargsf, kwnames, HdrInit);
}

// ---------------------------------------------------------------- queries

using zeqkit::Bool;

PyObject* GIsValid(PyObject* self, void*) { return Bool(Valid(self)); }
PyObject* GIsZeq(PyObject*, void*) { return Py_NewRef(Py_False); }
PyObject* GIsFw(PyObject*, void*) { return Py_NewRef(Py_True); }
PyObject* GIsInternal(PyObject* self, void*) {
    if (!Valid(self)) Py_RETURN_FALSE;
    PyObject* ch = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(FieldAddr(self, hf::kChannel)));
    return Bool(ch == Member(mid::kChIntraTask));  // compared only
}
template <int Bit>
PyObject* GBroadcast(PyObject* self, void*) {
    return Bool((Bits(self) & Bit) != 0);
}
template <int F>
PyObject* GField(PyObject* self, void*) {
    return Get(self, F);
}

PyGetSetDef kGetSets[] = {
    {"isValid", GIsValid, nullptr, "Whether the header passed its validation and is not cleaned up.", nullptr},
    {"isZeqMsgHeader", GIsZeq, nullptr, "False: a framework header.", nullptr},
    {"isFwMsgHeader", GIsFw, nullptr, "True: a framework header.", nullptr},
    {"isInternalMsg", GIsInternal, nullptr, "A valid header of the intra-task channel.", nullptr},
    {"isBroadcastMsg", GBroadcast<7>, nullptr, "A valid header with a broadcast bit.", nullptr},
    {"isGlobalBroadcastMsg", GBroadcast<1>, nullptr, nullptr, nullptr},
    {"isFwBroadcastMsg", GBroadcast<2>, nullptr, nullptr, nullptr},
    {"isXTaskBroadcastMsg", GBroadcast<4>, nullptr, nullptr, nullptr},
    {"typeID", GField<hf::kType>, nullptr, nullptr, nullptr},
    {"channelID", GField<hf::kChannel>, nullptr, nullptr, nullptr},
    {"clusterID", GField<hf::kCluster>, nullptr, nullptr, nullptr},
    {"labelID", GField<hf::kLabel>, nullptr, nullptr, nullptr},
    {"senderID", GField<hf::kSender>, nullptr, nullptr, nullptr},
    {"receiverID", GField<hf::kReceiver>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- equality and hash

// The order in which equality and hash take the fields.
constexpr int kCompareOrder[hf::kCount] = {hf::kMask, hf::kType, hf::kCluster, hf::kLabel,
                                           hf::kSender, hf::kChannel, hf::kReceiver};

// Whether other is a valid framework header (its own isValid for a class
// derived from it): 1, 0, -1 with an error set.
int OtherValid(PyObject* other) {
    if (!PyObject_TypeCheck(other, refs->hdrType)) return 0;
    if (ExactHeader(other)) return Valid(other);
    Ref v(PyObject_GetAttr(other, refs->sIsValid));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

int Equal(PyObject* self, PyObject* other) {
    if (!Valid(self)) return 0;
    const int ov = OtherValid(other);
    if (ov <= 0) return ov;
    for (int f : kCompareOrder) {
        Ref x(Get(self, f)), y(Get(other, f));
        const int eq = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        if (eq <= 0) return eq;
    }
    return 1;
}

PyObject* HdrNe(PyObject* self, PyObject* other) {
    if (ExactHeader(self)) {
        const int r = Equal(self, other);
        return r < 0 ? nullptr : Bool(r == 0);
    }
    // A derived class may answer equality its own way.
    Ref eq(PyObject_CallMethodOneArg(self, refs->sEq, other));
    if (!eq) return nullptr;
    const int t = PyObject_IsTrue(eq.get());
    return t < 0 ? nullptr : Bool(t == 0);
}

PyObject* HdrHash(PyObject* self, PyObject*) {
    if (!Valid(self)) {
        PyErr_SetString(PyExc_TypeError, "unhashable: an invalid message header");
        return nullptr;
    }
    std::uint64_t sum = 0;  // the field hashes added as signed 64-bit values, wrapping around
    for (int f : kCompareOrder) {
        Ref v(Get(self, f));
        const Py_hash_t h = PyObject_Hash(v.get());
        if (h == -1 && PyErr_Occurred()) return nullptr;
        sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
    }
    return PyLong_FromSsize_t(zeqkit::IntHash(static_cast<std::int64_t>(sum)));
}

// ---------------------------------------------------------------- clone, text, clean-up

PyObject* HdrClone(PyObject* self, PyObject*) {
    if (!Valid(self)) Py_RETURN_NONE;
    Ref f[6] = {Ref(Get(self, hf::kType)),  Ref(Get(self, hf::kChannel)), Ref(Get(self, hf::kCluster)),
                Ref(Get(self, hf::kLabel)), Ref(Get(self, hf::kSender)),  Ref(Get(self, hf::kReceiver))};
    PyObject* args[6] = {f[0].get(), f[1].get(), f[2].get(), f[3].get(), f[4].get(), f[5].get()};
    Ref copy(PyObject_Vectorcall(reinterpret_cast<PyObject*>(refs->hdrType), args, 6, nullptr));
    if (!copy) return nullptr;
    if (Valid(copy.get())) return copy.release();
    if (CleanUp(copy.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The clean-up hook (the interface's own hook does nothing further).
PyObject* HdrCleanUp(PyObject* self, PyObject*) {
    SetAllNone(self);
    Py_RETURN_NONE;
}

py::object ToString(py::handle self, bool valuesOnly) {
    auto field = [&](int f) { return py::reinterpret_steal<py::object>(Get(self.ptr(), f)); };
    py::object values = refs->texts.Str("eMisc_Shared_FmtStr_024")
                            .attr("format")(field(hf::kType), field(hf::kChannel), Str(field(hf::kCluster).ptr()),
                                            Str(field(hf::kLabel).ptr()), Str(field(hf::kSender).ptr()),
                                            Str(field(hf::kReceiver).ptr()));
    if (valuesOnly) return values;
    return refs->texts.Str("eMessageHeader_ToString_01").attr("format")(values);
}

// The byte form (a header travels inside its pickled message): the seven
// fields and the object base's clean-up mark, restored as they were, without
// the constructor (which needs the sender's task thread).
PyObject* HdrReduce(PyObject* self, PyObject*) { return refs->pickled.Reduce(self); }
PyObject* HdrSetState(PyObject* self, PyObject* state) {
    return refs->pickled.SetState(self, state) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyMethodDef kMethods[] = {
    {"__reduce__", HdrReduce, METH_NOARGS, "Pickling: the seven fields and the clean-up mark."},
    {"__setstate__", HdrSetState, METH_O, "Restores a pickled header."},
    {"__init__", ZEQ_FASTCALL(HdrInit), METH_FASTCALL | METH_KEYWORDS,
     "__init__(typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, bSkipCheck_=False)"},
    {"__eq__", zeqkit::EqMethod<Equal>, METH_O, "Equal: both valid framework headers with equal fields."},
    {"__ne__", HdrNe, METH_O, "The negation of equality."},
    {"__hash__", HdrHash, METH_NOARGS, "The hash of the seven fields; an invalid header has none."},
    {"Clone", HdrClone, METH_NOARGS, "A new header validated afresh on the calling thread, or None."},
    {"_CleanUp", HdrCleanUp, METH_NOARGS, "Resets the fields: the header is invalid from then on."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- the enumerations

py::object DefineErrorIDs(py::module_& m) {
    ClassBuilder b(m, "_EMsgHeaderCtorErrorID", py::make_tuple(zeqkit::StdAttr("enum", "IntEnum")));
    for (int i = 0; i < kErrCount; ++i) b.Attr(kErrNames[i], py::int_(i));
    b.EnumProperty("isError", [](py::handle self) { return self.cast<int>() != eNone; });
    b.EnumProperty("isIgnorableError", [](py::handle self) {
        const int v = self.cast<int>();
        return v == eFetchingTaskAdmin || v == eFetchingCurTaskEmblem;
    });
    for (int i = 1; i < kErrCount; ++i) {
        const std::string prop = std::string("is") + (kErrNames[i] + 1);
        b.EnumProperty(prop, [i](py::handle self) { return self.cast<int>() == i; });
    }
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    for (int i = 0; i < kErrCount; ++i) refs->errs[i] = zeqkit::Keep(cls.attr(kErrNames[i]));
    return cls;
}

py::object DefineFlag(py::module_& m) {
    ClassBuilder b(m, "_EFwMsgFlag", py::make_tuple(m.attr("_FwIntFlag")));
    for (int k = 0; k < kFlags; ++k) b.Attr(kFlagNames[k], py::int_(kFlagValues[k]));
    // The member name without the prefix all members share (each bit of a
    // combination named so).
    b.Property("compactName", [](py::handle self) {
        py::object name = self.attr("name");
        if (name.is_none()) return py::str("");
        py::list parts;
        for (py::handle p : name.attr("split")("|")) {
            std::string s = py::str(p);
            parts.append(py::str(s.size() > 3 ? s.substr(3) : std::string()));
        }
        return py::str("|").attr("join")(parts).cast<py::str>();
    });
    auto flag = [](int k) { return py::reinterpret_borrow<py::object>(refs->flags[k]); };
    b.Static("IsBroadcast", [flag](py::object eFwMsgBitMask_) {
        py::list bits;
        bits.append(flag(kFw));
        bits.append(flag(kXTask));
        bits.append(flag(kGlobal));
        return refs->bitMask.attr("IsAnyEnumBitFlagSet")(eFwMsgBitMask_, bits, py::arg("bCheckTypeMatch_") = false);
    }, py::arg("eFwMsgBitMask_"));
    auto single = [flag](int k) {
        return [flag, k](py::object eFwMsgBitMask_) {
            return refs->bitMask.attr("IsEnumBitFlagSet")(eFwMsgBitMask_, flag(k));
        };
    };
    b.Static("IsGlobalBroadcast", single(kGlobal), py::arg("eFwMsgBitMask_"));
    b.Static("IsFwBroadcast", single(kFw), py::arg("eFwMsgBitMask_"));
    b.Static("IsXTaskBroadcast", single(kXTask), py::arg("eFwMsgBitMask_"));
    b.Static("AddFwMsgBitFlag", [](py::object eFwMsgBitMask_, py::object eFwMsgBitFlag_) {
        return refs->bitMask.attr("AddEnumBitFlag")(eFwMsgBitMask_, eFwMsgBitFlag_);
    }, py::arg("eFwMsgBitMask_"), py::arg("eFwMsgBitFlag_"));
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    py::delattr(m, "_EFwMsgFlag");
    cls.attr("__qualname__") = "_CoreMessageHeader._EFwMsgFlag";
    for (int k = 0; k < kFlags; ++k) refs->flags[k] = zeqkit::Keep(cls.attr(kFlagNames[k]));
    refs->flagCls = cls;
    return cls;
}

// ---------------------------------------------------------------- the header class

void DefineHeader(py::module_& m, const py::object& iface) {
    ClassBuilder b(m, "_CoreMessageHeader", py::make_tuple(iface));
    b.Doc("The framework message header: validated and resolved once, on the sender's thread.");
    b.Attr("_EFwMsgFlag", DefineFlag(m));
    b.Slots({"__c", "__l", "__s", "__t", "__ch", "__r", "__bm"});
    // Placeholders in the class's order; the C members replace them below.
    for (const char* n : {"__init__", "__eq__", "__ne__", "__hash__", "isValid", "isZeqMsgHeader", "isFwMsgHeader",
                          "isInternalMsg", "isBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg",
                          "isXTaskBroadcastMsg", "typeID", "channelID", "clusterID", "labelID", "senderID",
                          "receiverID", "Clone"})
        b.Attr(n, py::none());
    b.Method("_ToString", [](py::handle self, py::object bValuesOnly_) {
        return ToString(self, zeqkit::Truth(bValuesOnly_));
    }, py::arg("self"), py::arg("bValuesOnly_") = false);
    b.Attr("_CleanUp", py::none());
    py::object cls = b.Build();
    refs->hdrType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls.ptr(), kMethods);
    zeqkit::AddGetSets(cls.ptr(), kGetSets);
    for (int f = 0; f < hf::kCount; ++f)
        refs->offsets[f] = zeqkit::MakeSlotReadOnly(cls.ptr(), zeqkit::MangleName("_CoreMessageHeader", kSlotNames[f]).c_str());
    refs->call.Install(refs->hdrType, HdrCall);
    refs->cleanUp.Bind(refs->hdrType, {"CleanUp", "_CleanUp"});
}

// The initialised mark of the object base: its slot on _AbsSlotsObject.
void BindMark(const py::object& slotsBase) {
    py::object name = py::tuple(slotsBase.attr("__slots__"))[0];
    refs->markName = zeqkit::Intern(std::string(py::str(name)).c_str());
    PyObject* d = _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(slotsBase.ptr()), refs->markName);
    if (!d || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
        Py_XDECREF(d);
        throw std::runtime_error("_AbsSlotsObject has no mark slot");
    }
    refs->markDescr = d;  // kept
    refs->markOffset = reinterpret_cast<PyMemberDescrObject*>(d)->d_member->offset;
}

// ---------------------------------------------------------------- native table

int ApiIsValid(PyObject* h) { return Valid(h); }
PyObject* ApiField(PyObject* h, int f) { return f >= 0 && f < hf::kCount ? Get(h, f) : Py_NewRef(Py_None); }
void ApiFields(PyObject* h, const int* fields, int n, PyObject** out) {
    Py_BEGIN_CRITICAL_SECTION(h);
    for (int i = 0; i < n; ++i) {
        const int f = fields[i];
        PyObject* v = f >= 0 && f < hf::kCount ? static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(FieldAddr(h, f)))
                                               : nullptr;
        out[i] = Py_NewRef(v ? v : Py_None);
    }
    Py_END_CRITICAL_SECTION();
}
int ApiFieldIs(PyObject* h, int f, PyObject* a, PyObject* b) {
    if (f < 0 || f >= hf::kCount) return 0;
    PyObject* const v = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(FieldAddr(h, f)));
    return v && (v == a || v == b);
}
PyObject* ApiFieldAs(PyObject* h, int f, PyObject* from, PyObject* to) {
    if (f < 0 || f >= hf::kCount) return Py_NewRef(Py_None);
    if (_Py_atomic_load_ptr_acquire(FieldAddr(h, f)) == from) return Py_NewRef(to);
    return Get(h, f);
}
int ApiBroadcastBits(PyObject* h) { return Bits(h); }
int ApiIsInternal(PyObject* h) { return Valid(h) && _Py_atomic_load_ptr_acquire(FieldAddr(h, hf::kChannel)) == Member(mid::kChIntraTask); }
// A header allocated here is fresh: no binding, no repeated-construction test.
PyObject* ApiCreate(PyObject* const* args6, int* rcvGone) {
    if (rcvGone) *rcvGone = 0;
    Ref h(refs->hdrType->tp_alloc(refs->hdrType, 0));
    if (!h) return nullptr;
    _Py_atomic_store_ptr_release(Addr(h.get(), refs->markOffset), Py_False);  // the base's constructor (immortal)
    PyObject* a[7] = {args6[0], args6[1], args6[2], args6[3], args6[4], args6[5], nullptr};
    return Construct(h.get(), a, true, rcvGone) < 0 ? nullptr : h.release();
}

}  // namespace

ZEQKIT_MODULE(coremessagehdr, m) {
    m.doc() = "The framework message header.";
    Refs& r = refs.Create();
    // Imports, by the names rooted at _rfw.
    r.share = zeqkit::capi::ImportSvcSShareApi();
    if (!r.share) throw py::error_already_set();
    m.attr("_ssshare") = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = r.vlogport;
    m.attr("logport") = r.logport;
    const py::object taskadmin = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.taskadmin");
    m.attr("_TaskAdmin") = taskadmin.attr("_TaskAdmin");
    r.facade = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(taskadmin.attr("_TaskManager")));
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    r.bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    for (const char* n : {"_EMessagePeer", "_EMessageType", "_EMessageLabel", "_EMessageChannel", "_SubsysMsgUtil"})
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", n);
    const py::object iface = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessageHeader");
    r.msg = zeqkit::capi::ImportMsgConstsApi();
    if (!r.msg) throw py::error_already_set();
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();

    r.sTheTMgrImpl = zeqkit::Intern("_theTMgrImpl");
    r.sGetCurTaskEmblem = zeqkit::Intern("GetCurTaskEmblem");
    r.sGetTaskEmblem = zeqkit::Intern("GetTaskEmblem");
    r.kwDoWarn = zeqkit::Keep(py::make_tuple(py::str("bDoWarn_")));
    r.sIsValid = zeqkit::Intern("isValid");
    r.sDtaskUID = zeqkit::Intern("dtaskUID");
    r.sIntQueue = zeqkit::Intern("isSupportingInternalQueue");
    r.sExtQueue = zeqkit::Intern("isSupportingExternalQueue");
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sEq = zeqkit::Intern("__eq__");
    BindMark(zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_AbsSlotsObject"));

    DefineErrorIDs(m);
    DefineHeader(m, iface);
    refs->pickled.Bind(reinterpret_cast<PyObject*>(refs->hdrType), "_CoreMessageHeader",
                       {"__c", "__l", "__s", "__t", "__ch", "__r", "__bm"},
                       zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_AbsSlotsObject").ptr());
    finalizer->Install(refs->hdrType, refs->markOffset, Finalize, Dealloc);

    refs->api.version = zeqkit::capi::kCoreMessageHdrApiVersion;
    refs->api.headerType = r.hdrType;
    refs->api.IsValid = ApiIsValid;
    refs->api.Field = ApiField;
    refs->api.BroadcastBits = ApiBroadcastBits;
    refs->api.IsInternalMsg = ApiIsInternal;
    refs->api.Create = ApiCreate;
    refs->api.CleanUp = CleanUp;
    refs->api.CleanUpDrop = CleanUpDrop;
    refs->api.DropsUnseen = DropsUnseen;
    refs->pickledState.Bind(refs->hdrType, refs->pickled);
    refs->api.state = &refs->pickledState;
    refs->api.TaskManager = ApiTaskManager;
    refs->api.FieldAs = ApiFieldAs;
    refs->api.FieldIs = ApiFieldIs;
    refs->api.Fields = ApiFields;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kCoreMessageHdrApiName) < 0) throw py::error_already_set();
}
