// Message identifiers: the five identifier enumerations a message header
// carries (type, channel, cluster, label, peer; one block of negative values
// per kind, so framework identifiers never collide with those of an
// application), each with one predicate property per member, and the static
// validators of _SubsysMsgUtil.
//
// The header validates its identifiers on every message, so the predicates
// and the validators are plain C: a predicate compares the member with the
// named member by identity (isPBroadcast tests the value range of the three
// broadcast peers); a validator makes type tests against classes kept at
// load, compares with the smallest user-defined identifier (the public
// EXmsgPredefinedID.MinUserDefinedID, an immutable member, read once at
// load) and asks the task-id number plan through the native table of
// tasktools. Only the report of a refused identifier (text and
// logport._LogErrorEC, looked up at the report) goes through the
// interpreter. The validators are functions of the module's own table
// (shared by all threads without a reference count), published with the
// members as the module's native table (capi/msgconsts.hpp).
//
// The message cluster _MessageCluster (a cluster identifier with the list of
// its labels) is built here as well. It is no per-message path (the cluster
// map reads its plain label list), so its members are ordinary bound
// functions; its label list is the very list given to it, shared with
// whoever holds that list.
//
// Nothing here changes after the module's load; no lock. A cluster takes no
// lock either: its label list is a plain interpreter list.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/compactint.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
namespace id = zeqkit::capi::msgid;

namespace {

struct Refs {
    const zeqkit::capi::TaskToolsApi* taskTools = nullptr;
    PyTypeObject* enumType = nullptr;  // enum.Enum
    long long minUserID = 0;           // EXmsgPredefinedID.MinUserDefinedID.value
    PyObject* sName = nullptr;         // "name"
    PyObject* empty = nullptr;         // ""
    py::object logport;                // module (its _LogErrorEC read at each report)
    py::object vlogport;               // module (its _LogOEC read at each report)
    zeqkit::Slot clusterSlot, labelsSlot;  // _MessageCluster's two slots
    py::object codes;                  // _EFwErrorCode
    zeqkit::TextDb texts;
    zeqkit::capi::MsgConstsApi api{};  // the native table, published at load
    zeqkit::CodeReport report;  // a refused construction: one fatal code-only line
};
zeqkit::ModuleState<Refs> refs;


// ------------------------------------------------------------- enumerations

struct MemberDef {
    const char* name;
    long value;
    const char* pred;  // its predicate property
};
struct KindDef {
    const char* name;
    int first, count;  // its members in the member table
};

constexpr MemberDef kMembers[id::kCount] = {
    {"eTDontCare", -100, "isTDontCare"},
    {"eTIntraProcess", -101, "isTIntraProcess"},
    {"eTIncoming", -102, "isTIncoming"},
    {"eTOutgoing", -103, "isTOutgoing"},
    {"eChDontCare", -200, "isChDontCare"},
    {"eChIntraTask", -201, "isChIntraTask"},
    {"eChInterTask", -202, "isChInterTask"},
    {"eChInterProcess", -203, "isChInterProcess"},
    {"eChInterCPU", -204, "isChInterCPU"},
    {"eChNetwork", -205, "isChNetwork"},
    {"eChCustom", -206, "isChCustom"},
    {"eCDontCare", -300, "isCDontCare"},
    {"eCFrameworkActivity", -301, "isCFrameworkActivity"},
    {"eLDontCare", -400, "isLDontCare"},
    {"eLTmrMgrBackLogAddTimer", -401, "isLTmrMgrBackLogAddTimer"},
    {"eLTmrMgrBackLogRemoveTimer", -402, "isLTmrMgrBackLogRemoveTimer"},
    {"ePDontCare", -500, "isPDontCare"},
    {"ePGlobalBroadcast", -501, "isPGlobalBroadcast"},
    {"ePFwBroadcast", -502, "isPFwBroadcast"},
    {"ePXTaskBroadcast", -503, "isPXTaskBroadcast"},
    {"ePCoreMain", -504, "isPCoreMain"},
    {"ePTmrMgr", -505, "isPTimerManager"},
};
constexpr KindDef kKinds[id::kKinds] = {
    {"_EMessageType", id::kTDontCare, 4},
    {"_EMessageChannel", id::kChDontCare, 7},
    {"_EMessageCluster", id::kCDontCare, 2},
    {"_EMessageLabel", id::kLDontCare, 3},
    {"_EMessagePeer", id::kPDontCare, 6},
};

using zeqkit::Bool;

// The predicate of member I: the member asked is that very member.
template <int I>
PyObject* IsMember(PyObject*, PyObject* self) {
    return Bool(self == refs->api.members[I]);
}

// The three broadcast peers are the members whose value lies between those
// of ePXTaskBroadcast and ePGlobalBroadcast.
bool IsBroadcastValue(long v) { return v <= -501 && v >= -503; }

PyObject* IsPBroadcast(PyObject*, PyObject* self) {
    const long v = PyLong_AsLong(self);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    return Bool(IsBroadcastValue(v));
}

template <int... I>
constexpr auto PredicateTable(std::integer_sequence<int, I...>) {
    return std::array<PyMethodDef, sizeof...(I)>{
        PyMethodDef{kMembers[I].pred, IsMember<I>, METH_O, nullptr}...};
}
auto g_preds = PredicateTable(std::make_integer_sequence<int, id::kCount>());
PyMethodDef g_isPBroadcast = {"isPBroadcast", IsPBroadcast, METH_O, nullptr};

void DefineEnum(py::module_& m, const py::object& fwIntEnum, int kind) {
    const KindDef& k = kKinds[kind];
    ClassBuilder b(m, k.name, py::make_tuple(fwIntEnum));
    for (int i = k.first; i < k.first + k.count; ++i) b.Attr(kMembers[i].name, py::int_(kMembers[i].value));
    for (int i = k.first; i < k.first + k.count; ++i) {
        b.CProperty(g_preds[i]);
        // The peers' range test follows their don't-care test.
        if (i == id::kPDontCare) b.CProperty(g_isPBroadcast);
    }
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    refs->api.kinds[kind] = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    for (int i = k.first; i < k.first + k.count; ++i) refs->api.members[i] = zeqkit::Keep(cls.attr(kMembers[i].name));
}

// --------------------------------------------------------------- validators

// Membership of an enumeration: an enumeration with members has no other
// instances, so its members are compared by identity. Only the pointers are
// compared: the members are shared by every thread, whose references to
// them keep their counts (and with them the object's first cache line)
// busy.
bool IsMemberOf(PyObject* o, int kind) {
    const int first = kKinds[kind].first;
    for (int i = first; i < first + kKinds[kind].count; ++i)
        if (o == refs->api.members[i]) return true;
    return false;
}
bool IsPeer(PyObject* o) { return IsMemberOf(o, id::kPeer); }
bool IsAnyMember(PyObject* o) {
    for (PyObject* m : refs->api.members)
        if (o == m) return true;
    return false;
}
bool IsBroadcastPeer(PyObject* o) {
    return o == refs->api.members[id::kPGlobalBroadcast] || o == refs->api.members[id::kPFwBroadcast] ||
           o == refs->api.members[id::kPXTaskBroadcast];
}

// One cluster (label) identifier: a member of the kind's own enumeration, or
// an integer (an integer enumeration member by its value) not below MIN.
bool Acceptable(PyObject* o, int own) {
    if (IsMemberOf(o, own)) return true;
    if (Py_ssize_t c; zeqkit::CompactIntOfAnyClass(o, c)) return c >= refs->minUserID;
    if (!PyLong_Check(o)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return overflow > 0;
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return v >= refs->minUserID;
}

int IsValidTask(PyObject* o, int sender, int typeCheck) {
    // The members are enumeration members, never exact ints.
    if (!PyLong_CheckExact(o)) {
        if (IsPeer(o)) return !(sender && IsBroadcastPeer(o));
        if (typeCheck && !PyLong_Check(o)) return 0;
    }
    return refs->taskTools->IsValidClientTaskID(o) || refs->taskTools->IsValidCoreTaskID(o);
}

// How a list form ended: not a list, refused as a list, or judged.
enum class ListForm { kNone, kRefused, kJudged };

// Judges anID_ (or, allowed as a list, each element in order up to the first
// refused one; an empty list is refused) with one(element).
template <typename One>
bool Judge(PyObject* anID, int allowAsList, int kind, ListForm& form, One&& one) {
    // A plain int or a shared member (the kind's own asked first) is no list:
    // decided without touching it.
    if (PyLong_CheckExact(anID) || IsMemberOf(anID, kind) || IsAnyMember(anID)) {
        form = ListForm::kNone;
        return one(anID);
    }
    if (!PyList_Check(anID)) {
        form = ListForm::kNone;
        return one(anID);
    }
    if (!allowAsList) {
        form = ListForm::kRefused;
        return false;
    }
    form = ListForm::kJudged;
    bool any = false;
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* e = PyList_GetItemRef(anID, i);  // the list may change meanwhile
        if (!e) {
            PyErr_Clear();  // past its end
            break;
        }
        any = true;
        const bool ok = one(e);
        Py_DECREF(e);
        if (!ok) return false;
    }
    return any;
}

PyObject* Stringize(PyObject* o) {
    if (PyObject_TypeCheck(o, refs->enumType)) {
        zeqkit::Ref name(PyObject_GetAttr(o, refs->sName));
        if (!name) return nullptr;
        return PyObject_Format(name.get(), refs->empty);
    }
    return PyObject_Str(o);
}

// ---- reports (cold)

py::object StrOf(py::handle o) { return py::reinterpret_steal<py::object>(Stringize(o.ptr())); }

py::object Text(const char* tid) { return refs->texts.Str(tid); }

// Logs one error entry; 0, or -1 with the report's exception set.
int Report(const char* code, const py::object& text) {
    refs->logport.attr("_LogErrorEC")(refs->codes.attr(code), text);
    return 0;
}
template <typename F>
int Reporting(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

int RefuseSimple(const char* code, const char* textID, PyObject* anID, ListForm form) {
    return Reporting([&] {
        py::object s = StrOf(anID);
        py::object t = Text(form == ListForm::kRefused ? "eLogMsg_Shared_TID_004" : textID).attr("format")(s);
        return Report(code, t);
    });
}

int ClusterCheck(PyObject* anID, int allowAsList) {
    if (IsMemberOf(anID, id::kCluster)) return 1;  // its own member: acceptable, no list
    ListForm form;
    if (Judge(anID, allowAsList, id::kCluster, form, [](PyObject* o) { return Acceptable(o, id::kCluster); })) return 1;
    return RefuseSimple("UE_00137", "eLogMsg_SubsysMsgUtil_TID_003", anID, form) < 0 ? -1 : 0;
}

int LabelCheck(PyObject* anID, int allowAsList, PyObject* grp) {
    if (IsMemberOf(anID, id::kLabel)) return 1;  // its own member: acceptable, no list
    ListForm form;
    if (Judge(anID, allowAsList, id::kLabel, form, [](PyObject* o) { return Acceptable(o, id::kLabel); })) return 1;
    if (form == ListForm::kRefused) return RefuseSimple("UE_00138", nullptr, anID, form) < 0 ? -1 : 0;
    const int r = Reporting([&] {
        py::object middle = (!grp || grp == Py_None)
                                ? py::object(py::str(""))
                                : Text("eLogMsg_SubsysMsgUtil_TID_001").attr("format")(StrOf(grp));
        py::object t = Text("eLogMsg_SubsysMsgUtil_TID_002").attr("format")(middle, StrOf(anID));
        return Report("UE_00138", t);
    });
    return r < 0 ? -1 : 0;
}

int PeerCheck(PyObject* anID, int allowAsList, int sender) {
    ListForm form;
    if (Judge(anID, allowAsList, id::kPeer, form, [sender](PyObject* o) { return IsValidTask(o, sender, 1) == 1; })) return 1;
    return RefuseSimple("UE_00139", "eLogMsg_SubsysMsgUtil_TID_004", anID, form) < 0 ? -1 : 0;
}

// ---- the static methods

// A truth argument: absent counts as the default.
int TruthOr(PyObject* o, int dflt) { return o ? PyObject_IsTrue(o) : dflt; }

PyObject* Answer(int r) { return r < 0 ? nullptr : Bool(r == 1); }

PyObject* IsValidClusterID(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("IsValidClusterID", {"anID_", "bAllowAsList_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    const int list = TruthOr(a[1], 0);
    if (list < 0) return nullptr;
    return Answer(ClusterCheck(a[0], list));
}

PyObject* IsValidLabelID(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("IsValidLabelID", {"anID_", "bAllowAsList_", "grpIDCalledFor_"}, 1, args, nargsf, kwnames,
                          a))
        return nullptr;
    const int list = TruthOr(a[1], 0);
    if (list < 0) return nullptr;
    return Answer(LabelCheck(a[0], list, a[2]));
}

PyObject* IsValidPeerID(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("IsValidPeerID", {"anID_", "bAllowAsList_", "bSender_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    const int list = TruthOr(a[1], 0);
    if (list < 0) return nullptr;
    const int sender = TruthOr(a[2], 0);
    if (sender < 0) return nullptr;
    return Answer(PeerCheck(a[0], list, sender));
}

PyObject* IsValidTaskID(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("IsValidTaskID", {"anID_", "bSender_", "bDoTypeCheck_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    const int sender = TruthOr(a[1], 0);
    if (sender < 0) return nullptr;
    const int typeCheck = TruthOr(a[2], 1);
    if (typeCheck < 0) return nullptr;
    return Bool(IsValidTask(a[0], sender, typeCheck) == 1);
}

PyObject* StringizeID(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("StringizeID", {"someID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Stringize(a[0]);
}

#define ZEQ_STATIC(name, doc) {#name, ZEQ_FASTCALL(name), METH_FASTCALL | METH_KEYWORDS, doc}
PyMethodDef kStatics[] = {
    ZEQ_STATIC(IsValidClusterID, "IsValidClusterID(anID_, bAllowAsList_=False): an acceptable cluster id."),
    ZEQ_STATIC(IsValidLabelID,
               "IsValidLabelID(anID_, bAllowAsList_=False, grpIDCalledFor_=None): an acceptable label id."),
    ZEQ_STATIC(IsValidPeerID, "IsValidPeerID(anID_, bAllowAsList_=False, bSender_=False): an acceptable peer."),
    ZEQ_STATIC(IsValidTaskID,
               "IsValidTaskID(anID_, bSender_=False, bDoTypeCheck_=True): a peer member or a task id; no report."),
    ZEQ_STATIC(StringizeID, "StringizeID(someID_): the member name of an enumeration member, else str()."),
};
#undef ZEQ_STATIC

// Native table entries (arguments as they are).
int ApiCluster(PyObject* o, int list) { return ClusterCheck(o, list); }
int ApiLabel(PyObject* o, int list, PyObject* grp) { return LabelCheck(o, list, grp); }
int ApiPeer(PyObject* o, int list, int sender) { return PeerCheck(o, list, sender); }

void DefineUtil(py::module_& m) {
    ClassBuilder b(m, "_SubsysMsgUtil", py::tuple());
    b.Doc("Validators of message identifiers and their text form.");
    b.Attr("__slots__", py::list());
    b.EmptyInit();
    for (const PyMethodDef& def : kStatics) {
        py::object sm = py::reinterpret_steal<py::object>(zeqkit::NewSharedStaticMethod(m.ptr(), def));
        if (!sm) throw py::error_already_set();
        b.Attr(def.ml_name, sm);
    }
    b.Build();
}

// ------------------------------------------------------------ message cluster

py::object ClusterField(py::handle self, const zeqkit::Slot& slot) {
    PyObject* v = slot.GetOrNone(self.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
void SetClusterField(py::handle self, const zeqkit::Slot& slot, py::handle v) {
    if (slot.Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
py::object ClusterID(py::handle self) { return ClusterField(self, refs->clusterSlot); }
py::object Labels(py::handle self) { return ClusterField(self, refs->labelsSlot); }


bool Checked(int r) {
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool IsDontCareLabel(py::handle o) { return o.ptr() == refs->api.members[id::kLDontCare]; }
bool Holds(const py::object& labels, py::handle o) {
    const int r = PySequence_Contains(labels.ptr(), o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Both fields set, or neither: the cluster is valid, with its label list.
bool ValidCluster(py::handle self, py::object& cid, py::object& labels) {
    cid = ClusterID(self);
    labels = Labels(self);
    return !cid.is_none() && !labels.is_none();
}

void ClusterInit(const zeqkit::ClassHandle& cls, py::handle self, py::object clrID, py::object lblID) {
    SetClusterField(self, refs->clusterSlot, Py_None);
    SetClusterField(self, refs->labelsSlot, Py_None);
    zeqkit::InitNext(cls.get(), self);
    if (!Checked(ClusterCheck(clrID.ptr(), 0))) return refs->report.Fatal("VFE_00555");
    if (lblID.is_none()) return refs->report.Fatal("VFE_00556");
    py::object candidate;
    if (PyList_Check(lblID.ptr())) {
        if (PyList_GET_SIZE(lblID.ptr()) == 0) return refs->report.Fatal("VFE_00557");
        candidate = lblID;
    } else {
        py::list one;
        one.append(lblID);
        candidate = one;
    }
    if (!Checked(LabelCheck(lblID.ptr(), 1, clrID.ptr()))) return refs->report.Fatal("VFE_00558");
    for (py::handle e : candidate)
        if (IsDontCareLabel(e)) return refs->report.Fatal("VFE_00559");
    SetClusterField(self, refs->clusterSlot, clrID);
    SetClusterField(self, refs->labelsSlot, candidate);
}

bool ClusterIsMember(py::handle self, py::object lblID) {
    py::object cid, labels;
    if (!ValidCluster(self, cid, labels)) return false;
    if (!Checked(LabelCheck(lblID.ptr(), 1, cid.ptr()))) return false;
    if (!PyList_Check(lblID.ptr())) return Holds(labels, lblID);
    for (py::handle e : lblID)
        if (!Holds(labels, e)) return false;
    return true;
}

bool ClusterUpdate(py::handle self, py::object lblID) {
    py::object cid, labels;
    if (!ValidCluster(self, cid, labels)) return false;
    if (!Checked(LabelCheck(lblID.ptr(), 1, cid.ptr()))) return false;
    auto add = [&labels](py::handle e) {
        if (!Holds(labels, e) && PyList_Append(labels.ptr(), e.ptr()) < 0) throw py::error_already_set();
    };
    if (PyList_Check(lblID.ptr())) {
        // A copy of the elements: the list given may be the label list itself.
        py::object items = py::reinterpret_steal<py::object>(PySequence_List(lblID.ptr()));
        if (!items) throw py::error_already_set();
        for (py::handle e : items) {
            if (IsDontCareLabel(e)) return false;
            add(e);
        }
        return true;
    }
    if (IsDontCareLabel(lblID)) return false;
    add(lblID);
    return true;
}

void DefineCluster(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_MessageCluster", py::make_tuple(slotsBase));
    b.Doc("A message cluster: a cluster identifier and the list of its labels.");
    b.Slots({"__c", "__al"});
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self, py::object clrID_, py::object lblID_) {
        ClusterInit(cls, self, std::move(clrID_), std::move(lblID_));
    }, py::arg("self"), py::arg("clrID_"), py::arg("lblID_") = py::none());
    b.Property("isValid", [](py::handle self) { return !ClusterID(self).is_none(); });
    b.Property("clusterID", [](py::handle self) { return ClusterID(self); });
    b.Property("clusterName", [](py::handle self) { return StrOf(ClusterID(self)); });
    b.Property("labels", [](py::handle self) { return Labels(self); });
    b.Method("IsMember", [](py::handle self, py::object lblID_) { return ClusterIsMember(self, std::move(lblID_)); },
             py::arg("self"), py::arg("lblID_"));
    b.Method("UpdateCluster",
             [](py::handle self, py::object lblID_) { return ClusterUpdate(self, std::move(lblID_)); },
             py::arg("self"), py::arg("lblID_"));
    b.Method("_ToString", [](py::handle self) -> py::object {
        py::object cid = ClusterID(self);
        if (cid.is_none()) return py::none();
        py::object name = py::type::handle_of(self).attr("__name__");
        return Text("eMessageCluster_ToString_01").attr("format")(name, StrOf(cid), py::str(Labels(self)));
    });
    b.Method("_CleanUp", [](py::handle self) {
        py::object labels = Labels(self);
        if (!labels.is_none()) labels.attr("clear")();
        SetClusterField(self, refs->clusterSlot, Py_None);
        SetClusterField(self, refs->labelsSlot, Py_None);
    });
    py::object c = b.Build();
    refs->clusterSlot.Bind(c.ptr(), "_MessageCluster__c");
    refs->labelsSlot.Bind(c.ptr(), "_MessageCluster__al");
}

}  // namespace

ZEQKIT_MODULE(msgconsts, m) {
    m.doc() = "Message identifiers and their validators.";
    Refs& r = refs.Create();
    // The module's import list; the names the validators use are bound as
    // module globals as well.
    r.taskTools = zeqkit::capi::ImportTaskToolsApi();
    if (!r.taskTools) throw py::error_already_set();
    const py::object slotsBase = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_AbsSlotsObject");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    m.attr("_CommonDefines") = commontypes.attr("_CommonDefines");
    r.texts.Load();
    m.attr("_CoreTDbEngine") = r.texts.Engine();
    m.attr("_ECoreTextID") = r.texts.Ids();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    const py::object predefined = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID");
    m.attr("IntEnum") = zeqkit::StdAttr("enum", "IntEnum");
    const py::object enumCls = zeqkit::StdAttr("enum", "Enum");
    m.attr("Enum") = enumCls;
    r.enumType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(enumCls));
    // The public enumeration is immutable: its bound is the same at every call.
    r.minUserID = predefined.attr("MinUserDefinedID").attr("value").cast<long long>();
    r.sName = zeqkit::Intern("name");
    r.empty = zeqkit::Intern("");

    const py::object fwIntEnum = commontypes.attr("_FwIntEnum");
    for (int k = 0; k < id::kKinds; ++k) DefineEnum(m, fwIntEnum, k);
    DefineUtil(m);
    DefineCluster(m, slotsBase);

    refs->api.version = zeqkit::capi::kMsgConstsApiVersion;
    refs->api.IsValidClusterID = ApiCluster;
    refs->api.IsValidLabelID = ApiLabel;
    refs->api.IsValidPeerID = ApiPeer;
    refs->api.IsValidTaskID = IsValidTask;
    refs->api.StringizeID = Stringize;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kMsgConstsApiName) < 0) throw py::error_already_set();
}
