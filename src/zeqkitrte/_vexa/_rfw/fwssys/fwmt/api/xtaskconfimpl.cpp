// Task configuration: the task profile core (_XTaskCfgBase with its flag
// enumeration _ETaskPrfFlag) and the task-configuration implementation
// _XTaskConfImpl that forwards the configuration interface to one core
// profile.
//
// A profile holds four values: the flag mask, the alias name, the maximum
// processing time of one run-phase cycle and the run-phase frequency (both
// in ms). It is valid while its mask holds a value; a refused value cleans
// it up, which makes it invalid for good. Once frozen, every change but the
// clean-up is refused with a user error.
//
// The four fields are slots of the class, read-only from Python and written
// only here as whole references (zeqkit::SlotFields), so two racing writers
// never corrupt a profile: each field holds one of the values written. The
// queries are native properties (getset descriptors) of both classes: the
// connection and the callback-task agents read a profile per operation.
// Everything that changes a profile is set-up work on the application
// thread and is written with the binding library; reports go through the
// logging interface looked up at each report, so a replaced report function
// is honoured.
//
// The mask of a valid profile is changed with plain integer operations (no
// report can arise for a mask of the profile's own enumeration); a mask
// without value goes through the bit-mask operations, which report that
// misuse (freezing a cleaned-up profile, the end of a refused copy).
#include <zeqkit/cfunction.hpp>
#include <zeqkit/compactint.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/timespan.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <climits>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Own;
using zeqkit::Ref;

namespace {

// Flags of _ETaskPrfFlag.
enum : long {
    kNone = 0x000,
    kFrozen = 0x001,
    kDFreq = 0x002,
    kMainXT = 0x004,
    kSync = 0x008,
    kRun = 0x010,
    kIntQ = 0x020,
    kExtQ = 0x040,
    kSetup = 0x080,
    kPriv = 0x100,
    kTeardown = 0x200,
    kBlockXQ = 0x400,
};
constexpr int kFlagCount = 12;
constexpr const char* kFlagNames[kFlagCount] = {"bfNone",     "bfFrozen",     "bfDFreq",      "bfMainXT",
                                                "bfSyncTask", "bfRunPhase",   "bfIntqueue",   "bfExtQueue",
                                                "bfSetupPhase", "bfPrivileged", "bfTeardownPhase",
                                                "bfBlockingExtQueue"};
constexpr long kFlagValues[kFlagCount] = {kNone, kFrozen, kDFreq,  kMainXT, kSync,     kRun,
                                          kIntQ, kExtQ,   kSetup,  kPriv,   kTeardown, kBlockXQ};

constexpr long kDefaultMptMS = 50;
constexpr long kDefaultFreqMS = 100;

// Fields of the core profile, in declaration order.
enum CoreField { kBM = 0, kAN = 1, kMPT = 2, kF = 3 };

struct Refs {
    py::object flagCls;                  // _XTaskCfgBase._ETaskPrfFlag
    PyObject* flags[kFlagCount] = {};    // its members
    py::object bitMask;                  // _EBitMask
    py::object logport;
    py::object taskTools;                // _TaskTools
    py::object errCodes;                 // _EFwErrorCode
    py::object annexMsg;                 // _ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg
    py::object iTaskConfig;
    py::object coreCls, implCls;
    const zeqkit::capi::SvcSShareApi* svc = nullptr;
    zeqkit::TextDb text;
    zeqkit::SlotFields core;             // __bm, __an, __mpt, __f of _XTaskCfgBase
    zeqkit::Slot implB;                  // __b of _XTaskConfImpl (read-only, written once)
    py::object zero, defaultFreq;
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ core: reads

bool CoreValid(PyObject* self) { return refs->core.IsSet(self, kBM); }

// The mask's bits, or -1 for a profile without mask. An integer mask (the
// flag enumeration's members are) is read where it is stored, without a
// reference of its own: the members are shared by every task's profile.
long Bits(PyObject* self) {
    constexpr long kNotInt = -2;
    const long direct = refs->core.WithBorrowed(self, kBM, [](PyObject* m) -> long {
        if (!m || m == Py_None) return -1;  // no mask: an invalid profile
        if (Py_ssize_t v; zeqkit::CompactIntOfAnyClass(m, v)) return v < 0 ? -1 : static_cast<long>(v);
        if (!PyLong_Check(m)) return kNotInt;
        int overflow = 0;
        const long b = PyLong_AsLongAndOverflow(m, &overflow);
        return overflow || b < 0 ? -1 : b;
    });
    if (direct != kNotInt) return direct;
    Ref v(refs->core.Get(self, kBM));
    if (v.get() == Py_None) return -1;
    const long b = PyLong_AsLong(v.get());
    if (b == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return b;
}
bool Has(PyObject* self, long flag) {
    const long b = Bits(self);
    return b >= 0 && (b & flag) != 0;
}
bool IsFrozen(PyObject* self) { return Has(self, kFrozen); }
bool IsDefaultRunFreq(PyObject* self) { return Has(self, kDFreq); }

// Compares an integer field with v: -2 when the field holds no integer.
int FieldCmp(PyObject* self, int field, long v) {
    Ref f(refs->core.Get(self, field));
    if (!PyLong_Check(f.get())) return -2;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(f.get(), &overflow);
    if (overflow) return overflow;
    if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -2;
    }
    return x < v ? -1 : (x > v ? 1 : 0);
}
bool IsSingleCycle(PyObject* self) { return CoreValid(self) && FieldCmp(self, kF, 0) == 0; }

PyObject* FrequencyOf(PyObject* self) {
    if (!CoreValid(self)) return PyLong_FromLong(-1);
    return refs->core.Get(self, kF);
}

// ------------------------------------------------------------ core: changes

py::object Flag(long f) {
    for (int i = 0; i < kFlagCount; ++i)
        if (kFlagValues[i] == f) return py::reinterpret_borrow<py::object>(refs->flags[i]);
    return refs->flagCls(f);
}

void PutMask(PyObject* self, long bits) {
    py::object m = refs->flagCls(bits);
    refs->core.Put(self, kBM, m.ptr());
}

// Adds or removes a flag. A mask without value goes to the bit-mask
// operation, which reports the misuse and answers no value.
void ChangeFlag(PyObject* self, long f, bool add) {
    const long b = Bits(self);
    if (b < 0) {
        Ref cur(refs->core.Get(self, kBM));
        py::object r = refs->bitMask.attr(add ? "AddEnumBitFlag" : "RemoveEnumBitFlag")(
            py::reinterpret_borrow<py::object>(cur.get()), Flag(f));
        refs->core.Put(self, kBM, r.ptr());
        return;
    }
    PutMask(self, add ? (b | f) : (b & ~f));
}
void AddFlag(PyObject* self, long f) { ChangeFlag(self, f, true); }
void RemoveFlag(PyObject* self, long f) { ChangeFlag(self, f, false); }

void CleanUp(PyObject* self) {
    for (int f : {kF, kAN, kBM, kMPT}) refs->core.Put(self, f, Py_None);
}

py::str Text(const char* id) { return refs->text.Str(id); }

void XLogErrorEC(const char* code, py::handle msg) {
    refs->logport.attr("_XLogErrorEC")(refs->errCodes.attr(code), msg);
}

// A refused value: report the code with its text (filled with arg, and arg2,
// when given) and clean the profile up.
void Refuse(PyObject* self, const char* code, const char* textId, py::handle arg = py::handle(),
            py::handle arg2 = py::handle()) {
    py::object msg = Text(textId);
    if (arg2) msg = msg.attr("format")(arg, arg2);
    else if (arg) msg = msg.attr("format")(arg);
    XLogErrorEC(code, msg);
    CleanUp(self);
}

bool CheckFreezeState(PyObject* self) {
    if (!CoreValid(self)) return false;
    if (!IsFrozen(self)) return true;
    XLogErrorEC("UE_00185", Text("eLogMsg_XTaskCfgBase_TID_009"));
    return false;
}

py::str Word(bool b) { return py::str(b ? "True" : "False"); }

void Freeze(PyObject* self, bool checkMM) {
    if (IsFrozen(self)) return;
    if (checkMM) {
        const bool run = Has(self, kRun), xq = Has(self, kExtQ), bxq = Has(self, kBlockXQ);
        const bool mismatch = run ? bxq : !(xq && bxq);
        if (mismatch)
            refs->logport.attr("_XLogWarning")(
                Text("eLogMsg_XTaskCfgBase_TID_010").attr("format")(Word(run), Word(xq), Word(bxq)));
    }
    AddFlag(self, kFrozen);
}

// The messaging gate of the external-queue setters: true when messaging is
// disabled (reported by the share), after which the profile is cleaned up.
bool MessagingGate(PyObject* self) {
    const int r = refs->svc->WarnOnDisabledSubsysMsg(0, refs->annexMsg.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
    CleanUp(self);
    return true;
}

void SetPlainFlag(PyObject* self, long f, bool on) {
    if (!CheckFreezeState(self)) return;
    if (on) AddFlag(self, f);
    else RemoveFlag(self, f);
}

void SetExtQueueBlocking(PyObject* self, bool on);

void SetSync(PyObject* self, bool on) {
    if (!CheckFreezeState(self)) return;
    if (!on) {
        RemoveFlag(self, kSync);
        return;
    }
    if (Has(self, kBlockXQ)) return Refuse(self, "UE_00179", "eLogMsg_XTaskCfgBase_TID_012");
    AddFlag(self, kSync);
    if (IsDefaultRunFreq(self)) {
        refs->core.Put(self, kF, refs->zero.ptr());
        RemoveFlag(self, kDFreq);
    }
}

void SetAlias(PyObject* self, py::handle v) {
    if (!CheckFreezeState(self)) return;
    py::str text = py::str(v);
    if (!zeqkit::Truth(refs->taskTools.attr("IsValidAliasName")(v)))
        return Refuse(self, "UE_00267", "eLogMsg_XTaskCfgBase_TID_013", text);
    refs->core.Put(self, kAN, text.ptr());
}

void SetExtQueue(PyObject* self, bool on) {
    if (!CheckFreezeState(self) || MessagingGate(self)) return;
    if (on) return AddFlag(self, kExtQ);
    RemoveFlag(self, kExtQ);
    if (Has(self, kBlockXQ)) {
        SetPlainFlag(self, kRun, true);
        SetExtQueueBlocking(self, false);
    }
}

void SetExtQueueBlocking(PyObject* self, bool on) {
    if (!CheckFreezeState(self) || MessagingGate(self)) return;
    if (!on) {
        RemoveFlag(self, kBlockXQ);
        SetPlainFlag(self, kRun, true);
        return;
    }
    if (Has(self, kSync)) return Refuse(self, "UE_00179", "eLogMsg_XTaskCfgBase_TID_012");
    AddFlag(self, kBlockXQ);
    SetPlainFlag(self, kRun, false);
    if (!Has(self, kExtQ)) SetExtQueue(self, true);
    if (FieldCmp(self, kF, 0) == 0) {
        py::int_ d(kDefaultFreqMS);
        refs->core.Put(self, kF, d.ptr());
    }
}

// Seconds given as a float (or a subclass) become whole milliseconds,
// truncated toward zero. Anything else passes unchanged. The setters refuse
// a value out of range (not finite, or beyond the API's longest time span)
// before it gets here.
py::object ToMS(py::handle v) {
    if (!PyFloat_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    py::object thousand = py::int_(1000);
    py::object product = Own(PyNumber_Multiply(v.ptr(), thousand.ptr()));
    return Own(PyNumber_Long(product.ptr()));
}

// The interpreter's name of the value's type (as type(v).__name__).
py::object TypeNameOf(py::handle v) { return py::type::handle_of(v).attr("__name__"); }

// A time value beyond what the API takes (zeqkit/timespan.hpp): refused
// with code and the text textId, filled with the value and the limit.
bool RefusedOutOfRange(PyObject* self, py::handle arg, const char* code, const char* textId) {
    if (!zeqkit::IsTimeSpanOutOfRange(arg.ptr())) return false;
    Refuse(self, code, textId, py::repr(arg), py::int_(zeqkit::kMaxTimeSpanMS));
    return true;
}

void SetFrequency(PyObject* self, py::handle arg) {
    if (!CheckFreezeState(self)) return;
    if (RefusedOutOfRange(self, arg, "UE_00182", "eLogMsg_XTaskCfgBase_TID_014")) return;
    py::object v = ToMS(arg);
    if (!PyLong_Check(v.ptr())) return Refuse(self, "UE_00181", "eLogMsg_XTaskCfgBase_TID_006", TypeNameOf(v));
    py::object ms = Own(PyNumber_Index(v.ptr()));
    if (zeqkit::Lt(ms, refs->zero)) return Refuse(self, "UE_00182", "eLogMsg_XTaskCfgBase_TID_007", ms);
    if (zeqkit::Eq(ms, refs->zero) && Has(self, kBlockXQ)) return;
    refs->core.Put(self, kF, ms.ptr());
    RemoveFlag(self, kDFreq);
}

void SetMaxProcTime(PyObject* self, py::handle arg) {
    if (!CheckFreezeState(self)) return;
    if (RefusedOutOfRange(self, arg, "UE_00184", "eLogMsg_XTaskCfgBase_TID_015")) return;
    py::object v = ToMS(arg);
    if (!PyLong_Check(v.ptr())) return Refuse(self, "UE_00183", "eLogMsg_XTaskCfgBase_TID_004", TypeNameOf(v));
    py::object ms = Own(PyNumber_Index(v.ptr()));
    if (zeqkit::Lt(ms, py::int_(1))) return Refuse(self, "UE_00184", "eLogMsg_XTaskCfgBase_TID_005", ms);
    refs->core.Put(self, kMPT, ms.ptr());
}

void SetMainXTask(PyObject* self, bool on) { SetPlainFlag(self, kMainXT, on); }

void Init(PyObject* self) {
    // A repeated __init__ never revives or resets a profile.
    if (refs->core.Ptr(self, kBM)) return;
    py::int_ f(kDefaultFreqMS), mpt(kDefaultMptMS);
    refs->core.Put(self, kF, f.ptr());
    refs->core.Put(self, kAN, Py_None);
    refs->core.Put(self, kBM, refs->flags[0]);
    refs->core.Put(self, kMPT, mpt.ptr());
    AddFlag(self, kDFreq);
    AddFlag(self, kRun);
}

// ------------------------------------------------------------ setters by id

enum SetterId {
    sPriv, sSync, sAlias, sRun, sSetup, sTeardown, sExtQ, sBlockXQ, sFreq, sMpt,
};
bool IsBoolSetter(SetterId id) { return id != sAlias && id != sFreq && id != sMpt; }

void CoreSet(PyObject* self, SetterId id, py::handle v) {
    auto truth = [&] { return zeqkit::Truth(v); };
    switch (id) {
        case sPriv: return SetPlainFlag(self, kPriv, truth());
        case sSync: return SetSync(self, truth());
        case sAlias: return SetAlias(self, v);
        case sRun: return SetPlainFlag(self, kRun, truth());
        case sSetup: return SetPlainFlag(self, kSetup, truth());
        case sTeardown: return SetPlainFlag(self, kTeardown, truth());
        case sExtQ: return SetExtQueue(self, truth());
        case sBlockXQ: return SetExtQueueBlocking(self, truth());
        case sFreq: return SetFrequency(self, v);
        case sMpt: return SetMaxProcTime(self, v);
    }
}

// ------------------------------------------------------------ copy and text form

// The copy step of both copies: target t (a core profile), source s (a core
// profile when fromCore, else any task configuration). None when refused at
// its start, else the target.
py::object CopyStep(PyObject* t, py::handle s, bool fromCore) {
    if (!CheckFreezeState(t)) return py::none();
    if (fromCore) {
        if (!zeqkit::IsInstance(s, refs->coreCls) || !CoreValid(s.ptr())) return py::none();
    } else {
        if (!zeqkit::IsInstance(s, refs->iTaskConfig)) return py::none();
        if (!zeqkit::Truth(s.attr("isValid"))) return py::none();
    }
    auto read = [&](const char* coreName, const char* ifaceName) {
        return s.attr(fromCore ? coreName : ifaceName);
    };
    CoreSet(t, sSync, read("_isSyncTask", "isSyncTask"));
    CoreSet(t, sPriv, read("_isPrivilegedTask", "isPrivilegedTask"));
    CoreSet(t, sRun, read("_isRunPhaseEnabled", "isRunPhaseEnabled"));
    CoreSet(t, sSetup, read("_isSetupPhaseEnabled", "isSetupPhaseEnabled"));
    CoreSet(t, sTeardown, read("_isTeardownPhaseEnabled", "isTeardownPhaseEnabled"));
    if (!refs->svc->IsSubsysMsgDisabled()) {
        CoreSet(t, sExtQ, read("_isExternalQueueEnabled", "isExternalQueueEnabled"));
        CoreSet(t, sBlockXQ, read("_isExternalQueueBlocking", "isExternalQueueBlocking"));
    }
    // A source without alias name leaves the target's alias as it is.
    py::object alias = read("_aliasName", "aliasName");
    if (!alias.is_none()) CoreSet(t, sAlias, py::str(alias));
    py::object freq = read("_runPhaseFrequencyMS", "runPhaseFrequencyMS");
    CoreSet(t, sFreq, freq);
    CoreSet(t, sMpt, read("_runPhaseMaxProcessingTimeMS", "runPhaseMaxProcessingTimeMS"));
    if (fromCore) {
        const bool sDef = IsDefaultRunFreq(s.ptr());
        if (IsDefaultRunFreq(t) != sDef) ChangeFlag(t, kDFreq, sDef);
    } else if (!zeqkit::Eq(freq, refs->defaultFreq)) {
        RemoveFlag(t, kDFreq);
    }
    const bool sFrozen = fromCore ? IsFrozen(s.ptr()) : zeqkit::Truth(s.attr("isFrozen"));
    if (sFrozen && !IsFrozen(t)) Freeze(t, false);
    return py::reinterpret_borrow<py::object>(t);
}

py::object Clone(PyObject* self) {
    py::object res = refs->coreCls();
    CopyStep(res.ptr(), self, true);
    return res;
}

py::object ToString(PyObject* self) {
    py::str fmt = Text("eXTaskCfgBase_ToString_15");
    py::object res = Text("eXTaskCfgBase_ToString_01");
    auto entry = [&](const char* label, py::handle value) {
        res = res.attr("__add__")(fmt.attr("format")(Text(label), py::str(value)));
    };
    auto flag = [&](const char* label, bool v) { entry(label, Word(v)); };
    Ref alias(refs->core.Get(self, kAN));
    entry("eXTaskCfgBase_ToString_02", alias.get());
    flag("eXTaskCfgBase_ToString_03", Has(self, kMainXT));
    flag("eXTaskCfgBase_ToString_11", Has(self, kSync));
    flag("eXTaskCfgBase_ToString_05", Has(self, kPriv));
    flag("eXTaskCfgBase_ToString_14", Has(self, kRun));
    flag("eXTaskCfgBase_ToString_06", Has(self, kSetup));
    flag("eXTaskCfgBase_ToString_07", Has(self, kTeardown));
    flag("eXTaskCfgBase_ToString_04", !IsSingleCycle(self));
    if (!refs->svc->IsSubsysMsgDisabled()) {
        flag("eXTaskCfgBase_ToString_08", false);
        flag("eXTaskCfgBase_ToString_09", Has(self, kExtQ));
        flag("eXTaskCfgBase_ToString_10", Has(self, kBlockXQ));
    }
    Ref freq(FrequencyOf(self));
    if (!freq) throw py::error_already_set();
    entry("eXTaskCfgBase_ToString_12", freq.get());
    Ref mpt(refs->core.Get(self, kMPT));
    entry("eXTaskCfgBase_ToString_13", mpt.get());
    return res;
}

// ------------------------------------------------------------ native queries

// The queries, shared by both classes: the closure names the query; the
// configuration's getters first take its core profile.
enum QueryId {
    qValid, qFrozen, qMain, qPriv, qSync, qAlias, qRun, qSetup, qTeardown, qIntQ, qExtQ, qBlockXQ,
    qSingle, qCyclic, qFreq, qMpt, qDefFreq, qInvalid,
};

PyObject* Query(PyObject* core, QueryId q) {
    switch (q) {
        case qValid: return zeqkit::Bool(core && CoreValid(core));
        case qInvalid: return zeqkit::Bool(!(core && CoreValid(core)));
        case qAlias: return core ? refs->core.Get(core, kAN) : Py_NewRef(Py_None);
        case qMpt: return core ? refs->core.Get(core, kMPT) : Py_NewRef(Py_None);
        case qFreq: return core ? FrequencyOf(core) : PyLong_FromLong(-1);
        case qSingle: return zeqkit::Bool(core && IsSingleCycle(core));
        case qCyclic: return zeqkit::Bool(!(core && IsSingleCycle(core)));
        case qIntQ: return zeqkit::Bool(false);
        default: break;
    }
    if (!core) return zeqkit::Bool(false);
    static constexpr long kBit[] = {0, kFrozen, kMainXT, kPriv, kSync, 0, kRun, kSetup, kTeardown, 0, kExtQ, kBlockXQ,
                                    0, 0, 0, 0, kDFreq};
    return zeqkit::Bool(Has(core, kBit[q]));
}

// A getset's closure names its query in the low byte and, for a property
// with a setter, the setter (plus one) above it.
constexpr intptr_t kSetShift = 8;
QueryId QueryOf(void* c) { return static_cast<QueryId>(reinterpret_cast<intptr_t>(c) & 0xff); }
SetterId SetterOfClosure(void* c) { return static_cast<SetterId>((reinterpret_cast<intptr_t>(c) >> kSetShift) - 1); }

PyObject* CoreGet(PyObject* self, void* closure) { return Query(self, QueryOf(closure)); }

// The core profile of a configuration (borrowed: written once, never
// replaced, and the configuration is held by the caller), or null.
PyObject* CoreOf(PyObject* self) {
    PyObject* b = refs->implB.Borrow(self);
    return b == Py_None ? nullptr : b;
}

PyObject* ImplGet(PyObject* self, void* closure) { return Query(CoreOf(self), QueryOf(closure)); }

int NoDelete(PyObject* v) {
    if (v) return 0;
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

int CoreSetSlot(PyObject* self, PyObject* v, void* closure) {
    if (NoDelete(v) < 0) return -1;
    return zeqkit::GuardStatus([&] { CoreSet(self, SetterOfClosure(closure), v); });
}

// The configuration's boolean setters hand the truth value on; the others
// the value unchanged.
int ImplSetSlot(PyObject* self, PyObject* v, void* closure) {
    if (NoDelete(v) < 0) return -1;
    const SetterId id = SetterOfClosure(closure);
    int t = 0;
    if (IsBoolSetter(id)) {
        t = PyObject_IsTrue(v);
        if (t < 0) return -1;
    }
    PyObject* core = CoreOf(self);
    if (!core) return 0;
    return zeqkit::GuardStatus([&] { CoreSet(core, id, IsBoolSetter(id) ? (t ? Py_True : Py_False) : v); });
}

#define ZEQ_Q(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
#define ZEQ_QS(q, s) reinterpret_cast<void*>(static_cast<intptr_t>(q) | ((static_cast<intptr_t>(s) + 1) << kSetShift))
#define ZEQ_GET(name, fn, q) {name, fn, nullptr, nullptr, ZEQ_Q(q)}
#define ZEQ_GETSET(name, fn, setfn, q, s) {name, fn, setfn, nullptr, ZEQ_QS(q, s)}

// Core getsets, in the order of definition; the private queries last.
PyGetSetDef g_coreGetSets[] = {
    ZEQ_GET("_isValid", CoreGet, qValid),
    ZEQ_GET("_isFrozen", CoreGet, qFrozen),
    ZEQ_GET("_isMainTask", CoreGet, qMain),
    ZEQ_GETSET("_isPrivilegedTask", CoreGet, CoreSetSlot, qPriv, sPriv),
    ZEQ_GETSET("_isSyncTask", CoreGet, CoreSetSlot, qSync, sSync),
    ZEQ_GETSET("_aliasName", CoreGet, CoreSetSlot, qAlias, sAlias),
    ZEQ_GETSET("_isRunPhaseEnabled", CoreGet, CoreSetSlot, qRun, sRun),
    ZEQ_GETSET("_isSetupPhaseEnabled", CoreGet, CoreSetSlot, qSetup, sSetup),
    ZEQ_GETSET("_isTeardownPhaseEnabled", CoreGet, CoreSetSlot, qTeardown, sTeardown),
    ZEQ_GET("_isInternalQueueEnabled", CoreGet, qIntQ),
    ZEQ_GETSET("_isExternalQueueEnabled", CoreGet, CoreSetSlot, qExtQ, sExtQ),
    ZEQ_GETSET("_isExternalQueueBlocking", CoreGet, CoreSetSlot, qBlockXQ, sBlockXQ),
    ZEQ_GET("_isSingleCycleRunPhase", CoreGet, qSingle),
    ZEQ_GETSET("_runPhaseFrequencyMS", CoreGet, CoreSetSlot, qFreq, sFreq),
    ZEQ_GETSET("_runPhaseMaxProcessingTimeMS", CoreGet, CoreSetSlot, qMpt, sMpt),
    ZEQ_GET("_XTaskCfgBase__isValid", CoreGet, qValid),
    ZEQ_GET("_XTaskCfgBase__isInvalid", CoreGet, qInvalid),
    ZEQ_GET("_XTaskCfgBase__isDefaultRunFreq", CoreGet, qDefFreq),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_implGetSets[] = {
    ZEQ_GET("isValid", ImplGet, qValid),
    ZEQ_GET("isFrozen", ImplGet, qFrozen),
    ZEQ_GET("isMainTask", ImplGet, qMain),
    ZEQ_GETSET("isPrivilegedTask", ImplGet, ImplSetSlot, qPriv, sPriv),
    ZEQ_GETSET("isSyncTask", ImplGet, ImplSetSlot, qSync, sSync),
    ZEQ_GETSET("aliasName", ImplGet, ImplSetSlot, qAlias, sAlias),
    ZEQ_GET("isRunPhaseEnabled", ImplGet, qRun),
    ZEQ_GETSET("isSetupPhaseEnabled", ImplGet, ImplSetSlot, qSetup, sSetup),
    ZEQ_GETSET("isTeardownPhaseEnabled", ImplGet, ImplSetSlot, qTeardown, sTeardown),
    ZEQ_GET("isInternalQueueEnabled", ImplGet, qIntQ),
    ZEQ_GETSET("isExternalQueueEnabled", ImplGet, ImplSetSlot, qExtQ, sExtQ),
    ZEQ_GETSET("isExternalQueueBlocking", ImplGet, ImplSetSlot, qBlockXQ, sBlockXQ),
    ZEQ_GET("isCyclicRunPhase", ImplGet, qCyclic),
    ZEQ_GET("isSingleCycleRunPhase", ImplGet, qSingle),
    ZEQ_GETSET("runPhaseFrequencyMS", ImplGet, ImplSetSlot, qFreq, sFreq),
    ZEQ_GETSET("runPhaseMaxProcessingTimeMS", ImplGet, ImplSetSlot, qMpt, sMpt),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ classes

py::object DefineFlagEnum(py::module_& m) {
    ClassBuilder b(m, "_ETaskPrfFlag", py::make_tuple(m.attr("_FwIntFlag")));
    for (int i = 0; i < kFlagCount; ++i) b.Attr(kFlagNames[i], py::int_(kFlagValues[i]));
    b.Property("compactName", [](py::handle self) {
        py::object name = self.attr("name");
        if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        return name[py::slice(2, std::nullopt, std::nullopt)];
    });
    b.Static("AddTaskPrfFlag", [](py::object tprfBM_, py::object tprfBF_) {
        return refs->bitMask.attr("AddEnumBitFlag")(tprfBM_, tprfBF_);
    }, py::arg("tprfBM_"), py::arg("tprfBF_"));
    b.Static("RemoveTaskPrfFlag", [](py::object tprfBM_, py::object tprfBF_) {
        return refs->bitMask.attr("RemoveEnumBitFlag")(tprfBM_, tprfBF_);
    }, py::arg("tprfBM_"), py::arg("tprfBF_"));
    b.Static("IsTaskPrfFlagSet", [](py::object tprfBM_, py::object tprfBF_) {
        return refs->bitMask.attr("IsEnumBitFlagSet")(tprfBM_, tprfBF_);
    }, py::arg("tprfBM_"), py::arg("tprfBF_"));
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    py::delattr(m, "_ETaskPrfFlag");
    cls.attr("__qualname__") = "_XTaskCfgBase._ETaskPrfFlag";
    for (int i = 0; i < kFlagCount; ++i) refs->flags[i] = zeqkit::Keep(cls.attr(kFlagNames[i]));
    refs->flagCls = cls;
    return cls;
}

void DefineCore(py::module_& m) {
    ClassBuilder b(m, "_XTaskCfgBase", py::tuple());
    b.Doc("The task profile core: flag mask, alias name, run-phase timing.");
    b.Attr("_ETaskPrfFlag", DefineFlagEnum(m));
    b.Slots({"__bm", "__an", "__mpt", "__f"});
    b.Attr("__DEFAULT_CYCLIC_MPTS_MS", py::int_(kDefaultMptMS));
    b.Attr("__DEFAULT_CYCLIC_RPTS_MS", py::int_(kDefaultFreqMS));
    b.Method("__init__", [](py::handle self) { Init(self.ptr()); });
    b.Method("__str__", [](py::handle self) { return ToString(self.ptr()); });
    // Query placeholders in the order of definition; the native getsets
    // replace them below.
    for (PyGetSetDef* d = g_coreGetSets; d->name && std::string_view(d->name).substr(0, 14) != "_XTaskCfgBase_"; ++d)
        b.Attr(d->name, py::none());
    b.Static("_GetDefaultRunPhaseFreqMS", [] { return kDefaultFreqMS; });
    b.Static("_GetDefaultRunPhaseMaxProcTimeMS", [] { return kDefaultMptMS; });
    b.Method("_Clone", [](py::handle self) { return Clone(self.ptr()); });
    b.Method("_AssignProfile", [](py::handle self, py::object rhs_) { return CopyStep(self.ptr(), rhs_, false); },
             py::arg("self"), py::arg("rhs_"));
    b.Method("_ToString", [](py::handle self) { return ToString(self.ptr()); });
    b.Method("_Freeze", [](py::handle self, py::object bCheckMM_) { Freeze(self.ptr(), zeqkit::Truth(bCheckMM_)); },
             py::arg("self"), py::arg("bCheckMM_") = true);
    b.Method("_SetMainXTask", [](py::handle self, py::object bMainXT_) {
        SetMainXTask(self.ptr(), zeqkit::Truth(bMainXT_));
    }, py::arg("self"), py::arg("bMainXT_"));
    b.Method("_CleanUp", [](py::handle self) { CleanUp(self.ptr()); });
    b.Method("_CheckFreezeState", [](py::handle self) { return CheckFreezeState(self.ptr()); });
    py::object cls = b.Build();
    refs->core.Bind(cls.ptr(), "_XTaskCfgBase", {"__bm", "__an", "__mpt", "__f"});
    zeqkit::AddGetSets(cls, g_coreGetSets);
    refs->coreCls = cls;
}

void DefineImpl(py::module_& m) {
    py::object override = zeqkit::OverrideMarker();
    ClassBuilder b(m, "_XTaskConfImpl", py::make_tuple(refs->iTaskConfig));
    b.Doc("The task configuration over one task profile core.");
    b.Slots({"__b"});
    b.Method("__init__", [](py::handle self) {
        if (!CoreOf(self.ptr())) {
            py::object core = refs->coreCls();
            refs->implB.StoreIfUnset(self.ptr(), core.ptr());
        }
        refs->iTaskConfig.attr("__init__")(self);
    });
    b.Method("__str__", [](py::handle self) { return self.attr("ToString")(); });
    for (const char* n : {"isValid", "isFrozen", "isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName",
                          "isRunPhaseEnabled", "isSetupPhaseEnabled", "isTeardownPhaseEnabled",
                          "isInternalQueueEnabled", "isExternalQueueEnabled", "isExternalQueueBlocking"})
        b.Attr(n, py::none());
    b.Static("GetDefaultRunPhaseFrequencyMS", [] { return kDefaultFreqMS; });
    b.Static("GetDefaultRunPhaseMaxProcessingTimeMS", [] { return kDefaultMptMS; });
    for (const char* n : {"isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS",
                          "runPhaseMaxProcessingTimeMS"})
        b.Attr(n, py::none());
    b.Attr("ToString", override(zeqkit::AsMethod(zeqkit::Function("ToString", [](py::handle self) -> py::object {
        PyObject* core = CoreOf(self.ptr());
        return core ? ToString(core) : py::none();
    }))));
    b.Attr("CloneProfile", override(zeqkit::AsMethod(zeqkit::Function("CloneProfile", [](py::handle self) -> py::object {
        PyObject* core = CoreOf(self.ptr());
        return core ? Clone(core) : py::none();
    }))));
    b.Attr("_AssignProfile", override(zeqkit::AsMethod(zeqkit::Function("_AssignProfile", [](py::handle self, py::object rhs_) -> py::object {
        PyObject* core = CoreOf(self.ptr());
        return core ? CopyStep(core, rhs_, false) : py::none();
    }, py::arg("self"), py::arg("rhs_")))));
    b.Method("_Freeze", [](py::handle self) {
        if (PyObject* core = CoreOf(self.ptr())) Freeze(core, true);
    });
    b.Method("_CheckFreezeState", [](py::handle self) {
        PyObject* core = CoreOf(self.ptr());
        return core && CheckFreezeState(core);
    });
    b.Method("_SetMainXTask", [](py::handle self, py::object bMainXT_) {
        if (PyObject* core = CoreOf(self.ptr())) SetMainXTask(core, zeqkit::Truth(bMainXT_));
    }, py::arg("self"), py::arg("bMainXT_"));
    b.Method("_CleanUp", [](py::handle self) {
        if (PyObject* core = CoreOf(self.ptr())) CleanUp(core);
    });
    py::object cls = b.Build();
    zeqkit::MakeSlotReadOnly(cls.ptr(), "_XTaskConfImpl__b");
    refs->implB.Bind(cls.ptr(), "_XTaskConfImpl__b");
    zeqkit::AddGetSets(cls, g_implGetSets);
    refs->implCls = cls;
}

}  // namespace

ZEQKIT_MODULE(xtaskconfimpl, m) {
    m.doc() = "Task configuration: the task profile core and the task-configuration implementation.";
    Refs& r = refs.Create();
    const char* ct = "_rfw.fwssys.fwcore.types.commontypes";
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    r.taskTools = zeqkit::ImportFrom(m, tt, "_TaskTools");
    r.bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.iTaskConfig = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_ITaskConfig");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    zeqkit::ImportFrom(m, ct, "_FwIntFlag");
    zeqkit::LateOverrideName(m);
    r.text.Load();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    m.attr("_ECoreTextID") = r.text.Ids();
    r.annexMsg = r.text.Ids().attr("eMisc_Shared_Disabled_Subsys_Msg");
    m.attr("svcsshare") = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    r.svc = zeqkit::capi::ImportSvcSShareApi();
    if (!r.svc) throw py::error_already_set();
    r.zero = py::int_(0);
    r.defaultFreq = py::int_(kDefaultFreqMS);
    DefineCore(m);
    DefineImpl(m);
}
