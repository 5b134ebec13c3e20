// Dispatch filters: which messages a receiver accepts (_DispatchFilter), and
// the check outcomes of the filter's constructor (_EDFCtorErrID).
//
// A filter names a message type, a channel, a cluster, a label, a sender
// and a receiver, and whether it is its receiver's default filter. The
// constructor validates the identifiers against the message model and the
// messaging switches; a filter it rejects is cleaned up, reported and left
// invalid (every field None). A filter built while messaging is disabled is
// invalid without a report. Afterwards a filter never changes until its
// owner cleans it up.
//
// Hot (per card per message, read by the registration cards of
// dispdirectory through the native table capi/dispsieve.hpp): the validity,
// the identifier properties and the classification predicates. They are
// plain C on the seven slots of the class: the slots are read-only from
// Python, the constructor writes them once (the type last: the mark of a
// valid filter) and the clean-up swaps them to None one by one; a reader
// takes a strong reference through the slot access, or only compares the
// pointer with the kept enumeration members (never dereferenced), so a
// reader racing the clean-up sees the value or None, never a freed object.
// Cold and free to go through the interpreter: the constructor's checks and
// reports, the factories, Clone, equality, hash and the text form. The
// switches are read from the subsystem share's module functions, and the
// report functions looked up at each report.
//
// No lock; no state besides what the module resolves at load.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/dispsieve.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/richcompare.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
namespace mid = zeqkit::capi::msgid;
namespace sf = zeqkit::capi::sievefield;
namespace sk = zeqkit::capi::sievekind;

namespace {

// The check outcomes (_EDFCtorErrID).
enum Err : int {
    eNone = 0, eBadMsgType, eBadMsgChannel, eInvalidParams, eBadInternalMsgFilter, eBadDefaultDispatchFilter,
    eCodingMismatchBroadcastDispatchFilter, kErrCount
};
constexpr const char* kErrNames[kErrCount] = {
    "eNone", "eBadMsgType", "eBadMsgChannel", "eInvalidParams", "eBadInternalMsgFilter",
    "eBadDefaultDispatchFilter", "eCodingMismatchBroadcastDispatchFilter"};

struct Refs {
    const zeqkit::capi::MsgConstsApi* msg = nullptr;
    PyTypeObject* cls = nullptr;         // _DispatchFilter
    PyObject* dontCare = nullptr;        // EXmsgPredefinedID.DontCare
    PyObject* markName = nullptr;        // the object base's initialised mark
    PyObject* sCleanUp = nullptr;
    PyObject* sIsValid = nullptr;
    PyObject* sMsgDisabled = nullptr;    // "_IsSubsysMsgDisabled"
    PyObject* sNegFilters = nullptr;     // "_IsNegativeDispatchFiltersEnabled"
    zeqkit::SlotFields fields;  // the seven slots, in sievefield order
    PyObject* errs[kErrCount] = {};
    py::object share, vlogport, logport;  // modules (their functions read at each call)
    py::object codes;                     // _EFwErrorCode
    zeqkit::CodeReport report;
    zeqkit::TextDb texts;
};
zeqkit::ModuleState<Refs> refs;

PyObject* Member(int i) { return refs->msg->members[i]; }

// ---------------------------------------------------------------- fields

PyObject* Get(PyObject* self, int f) { return refs->fields.Get(self, f); }
PyObject* Ptr(PyObject* self, int f) { return refs->fields.Ptr(self, f); }
void Put(PyObject* self, int f, PyObject* value) { refs->fields.Put(self, f, value); }
bool Valid(PyObject* self) {
    PyObject* t = Ptr(self, sf::kType);
    return t && t != Py_None;
}

bool IsDontCareID(PyObject* v, int member) { return v == Member(member) || v == refs->dontCare; }

unsigned Kinds(PyObject* self) {
    if (!Valid(self)) return 0;
    unsigned k = 0;
    PyObject* ch = Ptr(self, sf::kChannel);
    PyObject* r = Ptr(self, sf::kReceiver);
    if (Ptr(self, sf::kType) == Member(mid::kTDontCare)) k |= sk::kDontCareType;
    if (ch == Member(mid::kChDontCare)) k |= sk::kDontCareChannel;
    if (ch == Member(mid::kChIntraTask)) k |= sk::kInternal;
    if (ch == Member(mid::kChInterTask)) k |= sk::kExternal;
    if (ch == Member(mid::kChCustom)) k |= sk::kCustom;
    if (IsDontCareID(Ptr(self, sf::kCluster), mid::kCDontCare)) k |= sk::kDontCareCluster;
    if (IsDontCareID(Ptr(self, sf::kLabel), mid::kLDontCare)) k |= sk::kDontCareLabel;
    if (IsDontCareID(Ptr(self, sf::kSender), mid::kPDontCare)) k |= sk::kDontCareSender;
    if (IsDontCareID(r, mid::kPDontCare)) k |= sk::kDontCareReceiver;
    if (r == Member(mid::kPGlobalBroadcast)) k |= sk::kBroadcast | sk::kGlobalBroadcast;
    if (r == Member(mid::kPFwBroadcast)) k |= sk::kBroadcast | sk::kFwBroadcast;
    if (r == Member(mid::kPXTaskBroadcast)) k |= sk::kBroadcast | sk::kXTaskBroadcast;
    if (Ptr(self, sf::kDefault) == Py_True) k |= sk::kDefaultFilter;
    return k;
}

// ---------------------------------------------------------------- construction

// A code-only report (vlogport's _LogOEC, looked up at the report).
void CodeOnly(bool fatal, const char* code) { refs->report(fatal, code); }

py::object Stringize(py::handle id) {
    PyObject* s = refs->msg->StringizeID(id.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}
// The integer value of a type or channel; the text of anything else.
py::object IntValue(py::handle id) {
    if (PyLong_Check(id.ptr())) return py::int_(py::reinterpret_borrow<py::object>(id));
    return Stringize(id);
}

bool Switch(PyObject* name) { return zeqkit::Truth(refs->share.attr(name)()); }

// The check step: one outcome, with the code-only reports of the rules.
Err Check(PyObject* const* a) {
    PyObject *type = a[0], *channel = a[1], *cluster = a[2], *label = a[3], *sender = a[4], *receiver = a[5];
    Err err = eNone;
    if (type != Member(mid::kTIntraProcess)) {
        CodeOnly(false, "UE_00148");
        err = eBadMsgType;
    } else if (channel != Member(mid::kChInterTask) && channel != Member(mid::kChIntraTask) &&
               channel != Member(mid::kChCustom)) {
        CodeOnly(false, "UE_00149");
        err = eBadMsgChannel;
    } else if (channel == Member(mid::kChIntraTask) && PyObject_RichCompareBool(receiver, sender, Py_NE) != 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        CodeOnly(true, "VFE_00522");
        err = eBadInternalMsgFilter;
    } else {
        auto ok = [](int r) {
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        if (!ok(refs->msg->IsValidClusterID(cluster, 0)) || !ok(refs->msg->IsValidLabelID(label, 0, cluster)) ||
            !ok(refs->msg->IsValidPeerID(sender, 0, 1)) || !ok(refs->msg->IsValidPeerID(receiver, 0, 0)))
            err = eInvalidParams;
    }
    if (err != eNone) {  // the common tail of the first four rules
        CodeOnly(true, "VFE_00523");
        return err;
    }
    const bool broadcast = receiver == Member(mid::kPGlobalBroadcast) || receiver == Member(mid::kPFwBroadcast) ||
                           receiver == Member(mid::kPXTaskBroadcast);
    if (broadcast) {
        if (Switch(refs->sNegFilters)) return eNone;
        CodeOnly(false, "VUE_00039");
        return eCodingMismatchBroadcastDispatchFilter;
    }
    const int dflt = PyObject_IsTrue(a[6]);
    if (dflt < 0) throw py::error_already_set();
    if (dflt) {
        const int peer = PyObject_IsInstance(receiver, reinterpret_cast<PyObject*>(refs->msg->kinds[mid::kPeer]));
        if (peer < 0) throw py::error_already_set();
        const bool cond = cluster == Member(mid::kCDontCare) && label == Member(mid::kLDontCare) &&
                          sender == Member(mid::kPDontCare) && !peer && PyLong_Check(receiver);
        if (!cond) {
            CodeOnly(false, "VUE_00040");
            return eBadDefaultDispatchFilter;
        }
    }
    return eNone;
}

// The report step of a rejected filter.
void Report(Err err, PyObject* const* a) {
    auto arg = [a](int i) { return py::reinterpret_borrow<py::object>(a[i]); };
    py::object head = refs->texts.Str("eLogMsg_DispatchFilter_TID_001").attr("format")(static_cast<int>(err));
    const char* fn = "_LogErrorEC";
    const char* code = "UE_00120";
    py::object msg;
    switch (err) {
        case eBadMsgType:
        case eBadMsgChannel:
            msg = refs->texts.Str("eLogMsg_DispatchFilter_TID_002").attr("format")(head, IntValue(arg(0)),
                                                                                 IntValue(arg(1)));
            fn = "_LogFatalEC";
            code = "FE_00031";
            break;
        case eInvalidParams:
            msg = refs->texts.Str("eLogMsg_DispatchFilter_TID_003")
                      .attr("format")(head, IntValue(arg(0)), IntValue(arg(1)), Stringize(arg(2)), Stringize(arg(3)),
                                      Stringize(arg(4)), Stringize(arg(5)));
            break;
        case eBadInternalMsgFilter:
            msg = refs->texts.Str("eLogMsg_DispatchFilter_TID_004").attr("format")(head, IntValue(arg(1)),
                                                                                 Stringize(arg(4)), Stringize(arg(5)));
            fn = "_LogFatalEC";
            code = "FE_00031";
            break;
        default: {
            const char* tid = err == eBadDefaultDispatchFilter ? "eLogMsg_DispatchFilter_TID_005"
                                                               : "eLogMsg_DispatchFilter_TID_006";
            msg = refs->texts.Str(tid).attr("format")(head, Stringize(arg(2)), Stringize(arg(3)), Stringize(arg(4)),
                                                      Stringize(arg(5)));
        }
    }
    refs->logport.attr(fn)(refs->codes.attr(code), msg);
}

void SetAllNone(PyObject* self) {
    // The order of the clean-up hook.
    for (int f : {sf::kCluster, sf::kLabel, sf::kReceiver, sf::kSender, sf::kType, sf::kDefault, sf::kChannel})
        Put(self, f, Py_None);
}

constexpr std::array<const char*, 7> kInitNames = {"typeID_",  "channelID_",  "clusterID_",      "labelID_",
                                                   "senderID_", "receiverID_", "bDefaultFilter_"};

PyObject* FltInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[7];
    if (!zeqkit::BindArgsOf("__init__", kInitNames, 6, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    if (!a[6]) a[6] = Py_False;
    return zeqkit::Guard([&]() -> py::object {
        // A repeated construction leaves the filter as it is.
        py::object mark = zeqkit::LookUp(self, refs->markName);
        if (!mark.is_none()) return py::none();
        zeqkit::InitNext(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->cls)), self);
        SetAllNone(self);
        if (Switch(refs->sMsgDisabled)) return py::none();
        const Err err = Check(a);
        if (err != eNone) {
            Ref done(PyObject_CallMethodNoArgs(self, refs->sCleanUp));
            if (!done) throw py::error_already_set();
            Report(err, a);
            return py::none();
        }
        // The type last: the mark of a valid filter for a lock-free reader.
        Put(self, sf::kCluster, a[2]);
        Put(self, sf::kLabel, a[3]);
        Put(self, sf::kSender, a[4]);
        Put(self, sf::kChannel, a[1]);
        Put(self, sf::kReceiver, a[5]);
        Put(self, sf::kDefault, a[6]);
        Put(self, sf::kType, a[0]);
        return py::none();
    });
}

// ---------------------------------------------------------------- queries

using zeqkit::Bool;

PyObject* GIsValid(PyObject* self, void*) { return Bool(Valid(self)); }
template <int F>
PyObject* GField(PyObject* self, void*) {
    return Get(self, F);
}
template <unsigned Bit>
PyObject* GKind(PyObject* self, void*) {
    return Bool((Kinds(self) & Bit) != 0);
}

PyGetSetDef kGetSets[] = {
    {"isValid", GIsValid, nullptr, "Whether the filter passed its validation and is not cleaned up.", nullptr},
    {"typeID", GField<sf::kType>, nullptr, nullptr, nullptr},
    {"channelID", GField<sf::kChannel>, nullptr, nullptr, nullptr},
    {"clusterID", GField<sf::kCluster>, nullptr, nullptr, nullptr},
    {"labelID", GField<sf::kLabel>, nullptr, nullptr, nullptr},
    {"senderID", GField<sf::kSender>, nullptr, nullptr, nullptr},
    {"receiverID", GField<sf::kReceiver>, nullptr, nullptr, nullptr},
    {"isDontCareType", GKind<sk::kDontCareType>, nullptr, nullptr, nullptr},
    {"isDontCareChanel", GKind<sk::kDontCareChannel>, nullptr, nullptr, nullptr},
    {"isDontCareCluster", GKind<sk::kDontCareCluster>, nullptr, nullptr, nullptr},
    {"isDontCareLabel", GKind<sk::kDontCareLabel>, nullptr, nullptr, nullptr},
    {"isDontCareSender", GKind<sk::kDontCareSender>, nullptr, nullptr, nullptr},
    {"isDontCareReceiver", GKind<sk::kDontCareReceiver>, nullptr, nullptr, nullptr},
    {"isInternalMessageFilter", GKind<sk::kInternal>, nullptr, nullptr, nullptr},
    {"isExternalMessageFilter", GKind<sk::kExternal>, nullptr, nullptr, nullptr},
    {"isCustomMessageFilter", GKind<sk::kCustom>, nullptr, nullptr, nullptr},
    {"isBroadcastFilter", GKind<sk::kBroadcast>, nullptr, nullptr, nullptr},
    {"isGlobalBroadcastFilter", GKind<sk::kGlobalBroadcast>, nullptr, nullptr, nullptr},
    {"isFwBroadcastFilter", GKind<sk::kFwBroadcast>, nullptr, nullptr, nullptr},
    {"isXTaskBroadcastFilter", GKind<sk::kXTaskBroadcast>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// isDefaultDispatchFilter: False for an invalid filter, else the stored flag
// as it was given.
PyObject* GIsDefault(PyObject* self, void*) {
    if (!Valid(self)) Py_RETURN_FALSE;
    Ref v(Get(self, sf::kDefault));
    if (!Valid(self)) Py_RETURN_FALSE;
    return v.release();
}
PyGetSetDef kDefaultGetSet[] = {
    {"isDefaultDispatchFilter", GIsDefault, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- equality and hash

// The order in which equality takes the fields.
constexpr int kCompareOrder[sf::kCount] = {sf::kType, sf::kCluster, sf::kLabel, sf::kSender,
                                           sf::kChannel, sf::kReceiver, sf::kDefault};

// 1, 0, or -1 with an error set.
int Equal(PyObject* self, PyObject* other) {
    if (!Valid(self)) return 0;
    const int isFilter = PyObject_TypeCheck(other, refs->cls);
    if (!isFilter) return 0;
    if (Py_TYPE(other) == refs->cls) {
        if (!Valid(other)) return 0;
    } else {
        const int t = zeqkit::AttrTruth(other, refs->sIsValid);
        if (t <= 0) return t;
    }
    int eq = 1;
    for (int f : kCompareOrder) {
        Ref x(Get(self, f)), y(Get(other, f));
        eq = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        if (eq <= 0) return eq;
    }
    return eq;
}

// A valid filter: the integer hash of the wrapping signed 64-bit sum of the
// seven field hashes. An invalid one: the identity hash of the object.
PyObject* FltHash(PyObject* self, PyObject*) {
    std::uint64_t sum = 0;
    for (int f : kCompareOrder) {
        Ref v(Get(self, f));
        if (v.get() == Py_None && f == sf::kType) return PyLong_FromSsize_t(Py_HashPointer(self));
        const Py_hash_t h = PyObject_Hash(v.get());
        if (h == -1 && PyErr_Occurred()) return nullptr;
        sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
    }
    return PyLong_FromSsize_t(zeqkit::IntHash(static_cast<std::int64_t>(sum)));
}

PyObject* FltCleanUp(PyObject* self, PyObject*) {
    SetAllNone(self);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(FltInit), METH_FASTCALL | METH_KEYWORDS,
     "__init__(typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, bDefaultFilter_=False)"},
    {"__eq__", zeqkit::EqMethod<Equal>, METH_O, "Equal: both valid filters with equal fields, the default flag included."},
    {"__ne__", zeqkit::NeMethod<Equal>, METH_O, "The negation of equality."},
    {"__hash__", FltHash, METH_NOARGS, "The hash of the seven fields (of the object for an invalid filter)."},
    {"_CleanUp", FltCleanUp, METH_NOARGS, "Resets the fields: the filter is invalid from then on."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- factories, clone, text

py::object Build(py::object typeID_, py::object channelID_, py::object clusterID_, py::object labelID_,
                 py::object senderID_, py::object receiverID_, bool bDefault) {
    if (Switch(refs->sMsgDisabled)) return py::none();
    auto dflt = [](py::object& v, int member) {
        if (v.is_none()) v = py::reinterpret_borrow<py::object>(Member(member));
    };
    dflt(typeID_, mid::kTIntraProcess);
    dflt(channelID_, mid::kChInterTask);
    dflt(clusterID_, mid::kCDontCare);
    dflt(labelID_, mid::kLDontCare);
    dflt(senderID_, mid::kPDontCare);
    dflt(receiverID_, mid::kPDontCare);
    py::object f = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->cls))(
        py::arg("typeID_") = typeID_, py::arg("channelID_") = channelID_, py::arg("clusterID_") = clusterID_,
        py::arg("labelID_") = labelID_, py::arg("senderID_") = senderID_, py::arg("receiverID_") = receiverID_,
        py::arg("bDefaultFilter_") = py::bool_(bDefault));
    return zeqkit::Truth(f.attr(refs->sIsValid)) ? f : py::none();
}

py::object Clone(py::handle self) {
    if (!zeqkit::Truth(self.attr(refs->sIsValid))) return py::none();
    py::object f = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->cls))(
        self.attr("typeID"), self.attr("channelID"), self.attr("clusterID"), self.attr("labelID"),
        self.attr("senderID"), self.attr("receiverID"));
    return zeqkit::Truth(f.attr(refs->sIsValid)) ? f : py::none();
}

py::object ToString(py::handle self, bool valuesOnly) {
    py::object values = refs->texts.Str("eMisc_Shared_FmtStr_026")
                            .attr("format")(Stringize(self.attr("clusterID")), Stringize(self.attr("labelID")),
                                            Stringize(self.attr("senderID")), Stringize(self.attr("receiverID")));
    if (valuesOnly) return values;
    return refs->texts.Str("eMessageFilter_ToString_01").attr("format")(values);
}

// ---------------------------------------------------------------- classes

void DefineErrorIDs(py::module_& m) {
    ClassBuilder b(m, "_EDFCtorErrID", py::make_tuple(zeqkit::StdAttr("enum", "IntEnum")));
    b.Attr("eNone", py::int_(0));
    for (int i = 1; i < kErrCount; ++i) b.Auto(kErrNames[i]);
    b.EnumProperty("isError", [](py::handle self) { return self.cast<int>() != eNone; });
    const std::pair<const char*, int> props[] = {
        {"isInvalidParams", eInvalidParams},
        {"isBadMsgType", eBadMsgType},
        {"isBadMsgChannel", eBadMsgChannel},
        {"isBadInternalMsgFilter", eBadInternalMsgFilter},
        {"isBadDefaultDispatchFilter", eBadDefaultDispatchFilter},
        {"isCodingMismatchBroadcastDispatchFilter", eCodingMismatchBroadcastDispatchFilter}};
    for (const auto& [name, v] : props) b.EnumProperty(name, [v = v](py::handle self) { return self.cast<int>() == v; });
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    for (int i = 0; i < kErrCount; ++i) refs->errs[i] = zeqkit::Keep(cls.attr(kErrNames[i]));
}

void DefineFilter(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_DispatchFilter", py::make_tuple(slotsBase));
    b.Doc("A dispatch filter: which messages a receiver accepts.");
    b.Slots({"__c", "__l", "__s", "__r", "__ch", "__t", "__bD"});
    // Placeholders in the class's order; the C members replace them below.
    for (const char* n : {"__init__", "isValid", "typeID", "channelID", "clusterID", "labelID", "senderID",
                          "receiverID", "isDefaultDispatchFilter", "isDontCareType", "isDontCareChanel",
                          "isDontCareCluster", "isDontCareLabel", "isDontCareSender", "isDontCareReceiver",
                          "isInternalMessageFilter", "isExternalMessageFilter", "isCustomMessageFilter",
                          "isBroadcastFilter", "isGlobalBroadcastFilter", "isFwBroadcastFilter",
                          "isXTaskBroadcastFilter", "__eq__", "__ne__", "__hash__"})
        b.Attr(n, py::none());
    auto factory = [](bool dflt) {
        return [dflt](py::object t, py::object ch, py::object c, py::object l, py::object s, py::object r) {
            return Build(t, ch, c, l, s, r, dflt);
        };
    };
    b.Static("CreateDispatchFilter", factory(false), py::arg("typeID_") = py::none(),
             py::arg("channelID_") = py::none(), py::arg("clusterID_") = py::none(), py::arg("labelID_") = py::none(),
             py::arg("senderID_") = py::none(), py::arg("receiverID_") = py::none());
    b.Static("_CreateDefaultDispatchFilter", factory(true), py::arg("typeID_") = py::none(),
             py::arg("channelID_") = py::none(), py::arg("clusterID_") = py::none(), py::arg("labelID_") = py::none(),
             py::arg("senderID_") = py::none(), py::arg("receiverID_") = py::none());
    b.Method("Clone", [](py::handle self) { return Clone(self); });
    b.Method("_ToString", [](py::handle self, py::object bValuesOnly_) {
        return ToString(self, zeqkit::Truth(bValuesOnly_));
    }, py::arg("self"), py::arg("bValuesOnly_") = false);
    b.Attr("_CleanUp", py::none());
    py::object cls = b.Build();
    refs->cls = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls.ptr(), kMethods);
    zeqkit::AddGetSets(cls.ptr(), kGetSets);
    zeqkit::AddGetSets(cls.ptr(), kDefaultGetSet);
    refs->fields.Bind(cls.ptr(), "_DispatchFilter", {"__c", "__l", "__s", "__r", "__ch", "__t", "__bD"});
}

// ---------------------------------------------------------------- native table

int ApiIsValid(PyObject* f) { return Valid(f); }
PyObject* ApiField(PyObject* f, int i) { return i >= 0 && i < sf::kCount ? Get(f, i) : Py_NewRef(Py_None); }
unsigned ApiKinds(PyObject* f) { return Kinds(f); }
zeqkit::capi::DispSieveApi g_api{};

}  // namespace

ZEQKIT_MODULE(dispsieve, m) {
    m.doc() = "Dispatch filters.";
    Refs& r = refs.Create();
    // Imports, by the names rooted at _rfw.
    for (const char* n : {"auto", "IntEnum", "unique"}) m.attr(n) = zeqkit::StdAttr("enum", n);
    const py::object predefined = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID");
    r.dontCare = zeqkit::Keep(predefined.attr("DontCare"));
    r.share = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = r.share;
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = r.vlogport;
    m.attr("logport") = r.logport;
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    for (const char* n : {"_EMessagePeer", "_EMessageType", "_EMessageCluster", "_EMessageLabel", "_EMessageChannel",
                          "_SubsysMsgUtil"})
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", n);
    r.msg = zeqkit::capi::ImportMsgConstsApi();
    if (!r.msg) throw py::error_already_set();
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();

    r.markName = zeqkit::Intern(std::string(py::str(py::tuple(slotsBase.attr("__slots__"))[0])).c_str());
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sIsValid = zeqkit::Intern("isValid");
    r.sMsgDisabled = zeqkit::Intern("_IsSubsysMsgDisabled");
    r.sNegFilters = zeqkit::Intern("_IsNegativeDispatchFiltersEnabled");

    DefineErrorIDs(m);
    DefineFilter(m, slotsBase);

    g_api.version = zeqkit::capi::kDispSieveApiVersion;
    g_api.filterType = r.cls;
    g_api.IsValid = ApiIsValid;
    g_api.Field = ApiField;
    g_api.Kinds = ApiKinds;
    if (zeqkit::PublishApi(m.ptr(), &g_api, zeqkit::capi::kDispSieveApiName) < 0) throw py::error_already_set();
}
