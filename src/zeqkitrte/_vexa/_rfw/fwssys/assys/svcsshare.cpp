// Subsystem share: the feature switches of the optional subsystems (_SSC)
// and the process-wide state several subsystems share (_SvcSShare): the main
// task, the lifecycle run-state holder, the once-only warnings about
// disabled subsystems and the count of booked keyboard interrupts. The module
// functions are how other modules reach both; native callers use the
// module's table (capi/svcsshare.hpp).
//
// _SSC combines a fixed feature mask with three run-time policies of the
// run-time configuration it bound at import and answers afresh at each
// call. What is asked per message, per task start and per send is native:
// one atomic load of the bound configuration's word (through the
// configuration's table, capi/rteconfig.hpp) and a test against the fixed
// mask, a C++ constant; the subsystem ids are recognised by identity against
// the members kept at load. The entry points are plain C functions made
// through the module's function table, so callers on many threads share no
// reference count.
//
// _SvcSShare keeps its cold state in private class attributes; the share
// lock (an interpreter re-entrant lock, itself a class attribute that
// injection renews) orders the warning step, the keyboard-interrupt booking
// and the main-task access. The run-state holder is one atomic pointer, read
// without the lock; the share keeps every holder it was ever given.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/rteconfig.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace rtecfg = zeqkit::capi::rtecfg;

// The changes of the namespaces whose functions native callers keep, counted
// for all of them (published in the table).
ZEQKIT_DICT_CHANGE_COUNT(NamespaceChanges)
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;
using zeqkit::Truth;

namespace {

// The features of _SSC._ESSCF (no feature has the value 1) and the fixed
// feature mask of this system: only the automatic creation of clusters.
constexpr std::uint32_t kSubsysTmrMgr = 2;
constexpr std::uint32_t kIntQueueSupport = 4;
constexpr std::uint32_t kSelfExtMessaging = 8;
constexpr std::uint32_t kAutoCreateCluster = 16;
constexpr std::uint32_t kAnonymousAddressing = 32;
constexpr std::uint32_t kCustomPayloadSerDes = 64;
constexpr std::uint32_t kNegativeDispatchFilters = 128;
constexpr std::uint32_t kMandatorySenderExtQueue = 256;
constexpr std::uint32_t kFixedMask = kAutoCreateCluster;
constexpr bool kTmrConfigured = (kFixedMask & kSubsysTmrMgr) != 0;

// What the disabled check makes of a subsystem id.
enum class Kind { kNotMember, kNotPublic, kTmr, kMP, kMsg };

struct Refs {
    py::object flagCls;        // _SSC._ESSCF
    py::object intFlag;        // enum.IntFlag
    py::object cfg;            // _SSC.__RTE_CFG
    py::object mask;           // _SSC.__SUBSYSTEM_CONFIG_BM
    py::object subSysID;       // _ESubSysID
    py::object textIDs, errorCodes, logport, vlogport;
    zeqkit::TextDb texts;
    py::object colon;          // _CommonDefines._CHAR_SIGN_COLON
    py::object share;          // _SvcSShare
    py::object rlock;          // threading.RLock

    const zeqkit::capi::RteConfigApi* rte = nullptr;
    const rtecfg::Word* bound = nullptr;  // the word of __RTE_CFG
    std::uint64_t fMsg = 0, fMP = 0, fXcp = 0, fConsole = 0, fLogRD = 0;
    // The _ESubSysID members, classified once; and those of the three
    // public subsystems.
    std::vector<std::pair<PyObject*, Kind>> members;
    PyObject* eTmr = nullptr;
    PyObject* eMP = nullptr;
    PyObject* eMsg = nullptr;
    zeqkit::capi::SvcSShareApi api{};
};
zeqkit::ModuleState<Refs> refs;

// The lifecycle run-state holder (borrowed: kept in g_holders) and every
// holder the share was ever given. The pointer is stored with release order
// after the holder is kept; g_holdersLock is a leaf (vector operations only).
std::atomic<PyObject*> g_holder{nullptr};
PyMutex g_holdersLock{};
std::vector<PyObject*>* g_holders = nullptr;

constexpr const char* kLstWng = "_SvcSShare__lstWng";
constexpr const char* kNumKBI = "_SvcSShare__numKBI";
constexpr const char* kTheMXT = "_SvcSShare__theMXT";
constexpr const char* kTheLck = "_SvcSShare__theLck";
constexpr const char* kRteSt = "_SvcSShare__rteSt";

// ------------------------------------------------------- feature switches (hot)

std::uint64_t BoundWord() { return refs->bound->load(std::memory_order_acquire); }
bool MsgDisabled() { return rtecfg::HasAny(BoundWord(), refs->fMsg); }
bool MPDisabled() { return rtecfg::HasAny(BoundWord(), refs->fMP); }
bool XcpDisabled() { return rtecfg::HasAny(BoundWord(), refs->fXcp); }
bool TmrDisabled() { return !kTmrConfigured; }
// A messaging feature: messaging enabled (the first test), then the mask.
bool WithMsg(std::uint32_t feature) { return !MsgDisabled() && (kFixedMask & feature) != 0; }
bool IntQueueSupport() { return WithMsg(kIntQueueSupport); }
bool SelfExtMessaging() { return WithMsg(kSelfExtMessaging); }
bool AnonymousAddressing() { return WithMsg(kAnonymousAddressing); }
bool AutoCreateCluster() { return (kFixedMask & kAutoCreateCluster) != 0; }
bool NegativeDispatchFilters() { return AnonymousAddressing() && (kFixedMask & kNegativeDispatchFilters) != 0; }
bool CustomPayloadSerDes() { return WithMsg(kCustomPayloadSerDes); }
bool SenderExtQueueMandatory() { return WithMsg(kMandatorySenderExtQueue); }

Kind KindOf(PyObject* sid) {
    for (const auto& [member, kind] : refs->members)
        if (member == sid) return kind;
    return Kind::kNotMember;
}

// The disabled check without warning.
bool Disabled(Kind k) {
    switch (k) {
        case Kind::kNotMember: return true;
        case Kind::kNotPublic: return false;
        case Kind::kTmr: return TmrDisabled();
        case Kind::kMP: return MPDisabled();
        case Kind::kMsg: return MsgDisabled();
    }
    return true;
}

using zeqkit::Bool;

// ------------------------------------------------------- flag test (cold)

bool IsInstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Every flag (one flag, or a list of flags) set in the mask; false for a mask
// or flag that is no flag enumeration or of another type than the mask.
bool IsSubsysFlagSet(const py::object& mask, const py::object& flags) {
    if (!IsInstance(mask, refs->intFlag)) return false;
    py::list lst;
    if (py::isinstance<py::list>(flags)) {
        lst = py::reinterpret_borrow<py::list>(flags);
    } else {
        lst.append(flags);
    }
    for (py::handle f : lst) {
        if (Py_TYPE(f.ptr()) != Py_TYPE(mask.ptr())) return false;
        if (!IsInstance(f, refs->intFlag)) return false;
        if (!Truth(mask.attr("__and__")(f))) return false;
    }
    return true;
}

// ------------------------------------------------------------ share state (cold)

py::object ShareAttr(const char* name) { return refs->share.attr(name); }

// Runs f while holding the share lock (zeqkit/mutexscope.hpp); released on
// every exit (the very lock object taken, also when an injection replaced
// the attribute meanwhile). The lock is a threading.RLock, taken as a
// context manager, which cannot refuse a take; without a lock f runs alone.
template <typename F>
auto WithShareLock(F&& f) {
    py::object lck = ShareAttr(kTheLck);
    if (lck.is_none()) return f();
    return zeqkit::UnderMutex(nullptr, lck, f, f);
}

py::object Text(const py::object& textID) { return zeqkit::TextDb::Steal(refs->texts.Get(textID.ptr())); }

// Warning message of a disabled subsystem, with the annex text appended.
py::object WarningText(const char* textID, const py::object& annexID_) {
    py::object msg = refs->texts.Raw(textID);
    if (!IsInstance(annexID_, refs->textIDs)) return msg;
    py::object annex = refs->texts.Raw("eMisc_Shared_FmtStr_012").attr("format")(Text(annexID_));
    py::object head = msg[py::slice(std::nullopt, -1, std::nullopt)];
    return head + refs->colon + annex;
}

// The warning step for a disabled public subsystem: entered in the warned
// list (shared by every warning function) and reported once, or at every
// call when forced.
void WarningStep(Kind k, py::handle sid, bool bForce_, const py::object& annexID_) {
    const char* code = k == Kind::kTmr ? "UE_00239" : k == Kind::kMP ? "UE_00240" : "UE_00241";
    const char* textID = k == Kind::kTmr ? "eLogMsg_FwSubsysShare_TID_001"
                         : k == Kind::kMP ? "eLogMsg_FwSubsysShare_TID_002"
                                          : "eLogMsg_FwSubsysShare_TID_003";
    WithShareLock([&] {
        bool report = bForce_;
        py::object lst = ShareAttr(kLstWng);
        if (lst.is_none()) {
            lst = py::list();
            refs->share.attr(kLstWng) = lst;
        }
        py::object value = sid.attr("value");
        if (!lst.contains(value)) {
            report = true;
            lst.attr("append")(value);
        }
        if (report) refs->logport.attr("_XLogErrorEC")(refs->errorCodes.attr(code), WarningText(textID, annexID_));
        return 0;
    });
}

// The disabled check: the switches first (no lock, nothing built), the
// warning step only for a disabled public subsystem. 1 disabled, 0 not,
// -1 with an exception set.
int Check(PyObject* sid, bool warn, bool force, PyObject* annexID) {
    const Kind k = KindOf(sid);
    if (!Disabled(k)) return 0;
    if (!warn || k == Kind::kNotMember) return 1;
    PyObject* r = zeqkit::Guard([&] {
        WarningStep(k, sid, force, py::reinterpret_borrow<py::object>(annexID ? annexID : Py_None));
        return py::object(py::none());
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 1;
}

PyObject* CheckResult(int r) { return r < 0 ? nullptr : Bool(r == 1); }

py::object GetMainXTask() {
    return WithShareLock([&]() -> py::object {
        py::object t = ShareAttr(kTheMXT);
        if (t.is_none()) return t;
        if (Truth(t.attr("isAttachedToFW"))) return t;
        refs->share.attr(kTheMXT) = py::none();
        return py::none();
    });
}

// Books one keyboard interrupt; answers the count this booking made, read
// while the share lock is held.
py::object BookKBI(const py::object& wngMsg_, bool bIgnoreWng_) {
    return WithShareLock([&] {
        if (!bIgnoreWng_) refs->vlogport.attr("_LogUrgentWarning")(wngMsg_, py::arg("bForce_") = true);
        py::object count = ShareAttr(kNumKBI) + py::int_(1);
        refs->share.attr(kNumKBI) = count;
        return count;
    });
}

void DepInjection(py::object dinjCmd_) {
    if (Truth(dinjCmd_.attr("isDeInject"))) {
        py::object lst = ShareAttr(kLstWng);
        if (py::isinstance<py::list>(lst)) lst.attr("clear")();
        refs->share.attr(kLstWng) = py::none();
        refs->share.attr(kTheMXT) = py::none();
        return;
    }
    refs->share.attr(kNumKBI) = py::int_(0);
    refs->share.attr(kTheLck) = refs->rlock();
}

// Installs a run-state holder: kept for the process, then published.
void SetHolder(py::handle rs_) {
    PyObject* h = Py_NewRef(rs_.ptr());
    PyMutex_Lock(&g_holdersLock);
    g_holders->push_back(h);
    PyMutex_Unlock(&g_holdersLock);
    g_holder.store(h, std::memory_order_release);
    refs->share.attr(kRteSt) = rs_;  // the interpreter-level view
}

// ------------------------------------------------------------ entry points

bool BoolArg(PyObject* v, int* out) {
    *out = v ? PyObject_IsTrue(v) : 0;
    return *out >= 0;
}

PyObject* FnHolder(PyObject*, PyObject*) { return Py_NewRef(g_holder.load(std::memory_order_acquire)); }

PyObject* FnMsgDisabled(PyObject*, PyObject*) { return Bool(MsgDisabled()); }
PyObject* FnMPDisabled(PyObject*, PyObject*) { return Bool(MPDisabled()); }
PyObject* FnTmrDisabled(PyObject*, PyObject*) { return Bool(TmrDisabled()); }
PyObject* FnXcpDisabled(PyObject*, PyObject*) { return Bool(XcpDisabled()); }
PyObject* FnMsgEnabled(PyObject*, PyObject*) { return Bool(!MsgDisabled()); }
PyObject* FnMPEnabled(PyObject*, PyObject*) { return Bool(!MPDisabled()); }
PyObject* FnTmrConfigured(PyObject*, PyObject*) { return Bool(kTmrConfigured); }
PyObject* FnIntQueue(PyObject*, PyObject*) { return Bool(IntQueueSupport()); }
PyObject* FnSenderExtQueue(PyObject*, PyObject*) { return Bool(SenderExtQueueMandatory()); }
PyObject* FnPayloadSerDes(PyObject*, PyObject*) { return Bool(CustomPayloadSerDes()); }
PyObject* FnAutoCluster(PyObject*, PyObject*) { return Bool(AutoCreateCluster()); }
PyObject* FnAnonymous(PyObject*, PyObject*) { return Bool(AnonymousAddressing()); }
PyObject* FnSelfExt(PyObject*, PyObject*) { return Bool(SelfExtMessaging()); }
PyObject* FnNegativeFilters(PyObject*, PyObject*) { return Bool(NegativeDispatchFilters()); }

PyObject* FnIsSubsysDisabled(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_IsSubsysDisabled", {"eSSysID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Bool(Disabled(KindOf(a[0])));
}

PyObject* FnWarnOnDisabledSubsys(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("_WarnOnDisabledSubsys", {"eSSysID_", "bForce_", "annexID_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    int force;
    if (!BoolArg(a[1], &force)) return nullptr;
    return CheckResult(Check(a[0], true, force != 0, a[2]));
}

// _WarnOnDisabledSubsysTmr/MP/Msg(bForce_=False, annexID_=None).
template <Kind K>
PyObject* FnWarnOn(const char* name, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs(name, {"bForce_", "annexID_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    if (!Disabled(K)) Py_RETURN_FALSE;  // the enabled case: nothing built
    int force;
    if (!BoolArg(a[0], &force)) return nullptr;
    PyObject* sid = K == Kind::kTmr ? refs->eTmr : K == Kind::kMP ? refs->eMP : refs->eMsg;
    return CheckResult(Check(sid, true, force != 0, a[1]));
}
PyObject* FnWarnTmr(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return FnWarnOn<Kind::kTmr>("_WarnOnDisabledSubsysTmr", a, n, k);
}
PyObject* FnWarnMP(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return FnWarnOn<Kind::kMP>("_WarnOnDisabledSubsysMP", a, n, k);
}
PyObject* FnWarnMsg(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return FnWarnOn<Kind::kMsg>("_WarnOnDisabledSubsysMsg", a, n, k);
}

PyObject* FnBookKBI(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_BookKBI", {"wngMsg_", "bIgnoreWng_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    int ignore;
    if (!BoolArg(a[1], &ignore)) return nullptr;
    return zeqkit::Guard([&] { return BookKBI(py::reinterpret_borrow<py::object>(a[0]), ignore != 0); });
}

// The configuration functions: the current singleton, created on demand.
const rtecfg::Word* CurrentWord() { return refs->rte->CurrentWord(); }
PyObject* FnRteCfgFrozen(PyObject*, PyObject*) {
    const rtecfg::Word* w = CurrentWord();
    return w ? Bool(rtecfg::IsFrozen(zeqkit::capi::LoadWord(w))) : nullptr;
}
PyObject* FnConsoleSinkEnabled(PyObject*, PyObject*) {
    const rtecfg::Word* w = CurrentWord();
    return w ? Bool(!rtecfg::HasAny(zeqkit::capi::LoadWord(w), refs->fConsole)) : nullptr;
}
PyObject* FnActiveService(PyObject*, PyObject*) {
    const rtecfg::Word* w = CurrentWord();
    return w ? Bool(rtecfg::HasAny(zeqkit::capi::LoadWord(w), refs->fLogRD)) : nullptr;
}
PyObject* FnGetRteConfig(PyObject*, PyObject*) {
    PyObject* cfg = refs->rte->Current();
    return cfg ? Py_NewRef(cfg) : nullptr;
}

// The module functions, in their order.
PyMethodDef kFunctions[] = {
    ZEQ_NOARG("_HMDivCF", FnHolder, "The lifecycle run-state holder."),
    ZEQ_NOARG("_IsRteCfgFrozen", FnRteCfgFrozen, "Whether the run-time configuration is frozen."),
    ZEQ_NOARG("_IsLogRDConsoleSinkEnabled", FnConsoleSinkEnabled, "Whether the console sink is enabled."),
    ZEQ_NOARG("_IsLogRDActiveServiceRequired", FnActiveService, "Whether a file or TCP sink is enabled."),
    ZEQ_NOARG("_GetRteConfig", FnGetRteConfig, "The run-time configuration."),
    ZEQ_FAST("_IsSubsysDisabled", FnIsSubsysDisabled, "_IsSubsysDisabled(eSSysID_): whether it is disabled."),
    ZEQ_FAST("_WarnOnDisabledSubsys", FnWarnOnDisabledSubsys,
             "_WarnOnDisabledSubsys(eSSysID_, bForce_=False, annexID_=None): the check, warning once."),
    ZEQ_NOARG("_IsSubsysTmrDisabled", FnTmrDisabled, "Whether the timer subsystem is disabled."),
    ZEQ_FAST("_WarnOnDisabledSubsysTmr", FnWarnTmr, "_WarnOnDisabledSubsysTmr(bForce_=False, annexID_=None)"),
    ZEQ_NOARG("_IsSubsysMPDisabled", FnMPDisabled, "Whether multiprocessing is disabled."),
    ZEQ_FAST("_WarnOnDisabledSubsysMP", FnWarnMP, "_WarnOnDisabledSubsysMP(bForce_=False, annexID_=None)"),
    ZEQ_NOARG("_IsSubsysMPXcpTrackingDisabled", FnXcpDisabled,
              "Whether the exception tracking of child processes is disabled."),
    ZEQ_NOARG("_IsSubsysMsgDisabled", FnMsgDisabled, "Whether messaging is disabled."),
    ZEQ_FAST("_WarnOnDisabledSubsysMsg", FnWarnMsg, "_WarnOnDisabledSubsysMsg(bForce_=False, annexID_=None)"),
    ZEQ_FAST("_BookKBI", FnBookKBI, "_BookKBI(wngMsg_, bIgnoreWng_=False): books a keyboard interrupt."),
    ZEQ_NOARG("_IsInternalQueueSupportEnabled", FnIntQueue, "Internal queue support."),
    ZEQ_NOARG("_IsSenderExternalQueueSupportMandatory", FnSenderExtQueue, "A mandatory external queue of the sender."),
    ZEQ_NOARG("_IsCustomPayloadSerDesEnabled", FnPayloadSerDes, "Custom payload serialisation."),
    ZEQ_NOARG("_IsAutoCreateClusterEnabled", FnAutoCluster, "Automatic creation of message clusters."),
    ZEQ_NOARG("_IsAnonymousAddressingEnabled", FnAnonymous, "Anonymous addressing."),
    ZEQ_NOARG("_IsSelfExternalMessagingEnabled", FnSelfExt, "Self external messaging."),
    ZEQ_NOARG("_IsNegativeDispatchFiltersEnabled", FnNegativeFilters, "Negative dispatch filters."),
    {nullptr, nullptr, 0, nullptr},
};

// The queries of _SSC beside the module functions that share them.
PyMethodDef kSSCQueries[] = {
    ZEQ_NOARG("_IsSubsysXMsgEnabled", FnMsgEnabled, "Whether messaging is enabled."),
    ZEQ_NOARG("_IsSubsysXmpEnabled", FnMPEnabled, "Whether multiprocessing is enabled."),
    ZEQ_NOARG("_IsSubsysXmpXcpTrackingDisabled", FnXcpDisabled,
              "Whether the exception tracking of child processes is disabled."),
    ZEQ_NOARG("_IsSubsysTmrConfigured", FnTmrConfigured, "Whether the timer subsystem is configured."),
    ZEQ_NOARG("_IsInternalQueueSupportEnabled", FnIntQueue, "Internal queue support."),
    ZEQ_NOARG("_IsSelfExternalMessagingEnabled", FnSelfExt, "Self external messaging."),
    ZEQ_NOARG("_IsAnonymousAddressingEnabled", FnAnonymous, "Anonymous addressing."),
    ZEQ_NOARG("_IsAutoCreateClusterEnabled", FnAutoCluster, "Automatic creation of message clusters."),
    ZEQ_NOARG("_IsNegativeDispatchFiltersEnabled", FnNegativeFilters, "Negative dispatch filters."),
    ZEQ_NOARG("_IsCustomPayloadSerDesEnabled", FnPayloadSerDes, "Custom payload serialisation."),
    ZEQ_NOARG("_IsSenderExternalQueueSupportMandatory", FnSenderExtQueue, "A mandatory external queue of the sender."),
    {nullptr, nullptr, 0, nullptr},
};

// Statics of _SvcSShare that share the module's native code.
PyMethodDef kHolderDef = ZEQ_NOARG("_HMDivCE", FnHolder, "The lifecycle run-state holder.");
PyMethodDef kIsDisabledDef = kFunctions[5];
PyMethodDef kWarnDef = kFunctions[6];
PyMethodDef kBookDef = kFunctions[14];


void Put(py::module_& m, ClassBuilder& b, PyMethodDef& def) {
    PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), def);
    if (!sm) throw py::error_already_set();
    b.Attr(def.ml_name, py::reinterpret_steal<py::object>(sm));
}

// ------------------------------------------------------------ classes

void DefineSSC(py::module_& m) {
    ClassBuilder b(m, "_SSC", py::tuple());
    {
        ClassBuilder f(m, "_ESSCF", py::make_tuple(refs->intFlag));
        f.Attr("eNone", py::int_(0));
        for (auto [n, v] : {std::pair{"eSubsysTmrMgr", kSubsysTmrMgr}, {"eIntQueueSupport", kIntQueueSupport},
                            {"eSelfExtMessaging", kSelfExtMessaging}, {"eAutoCreateCluster", kAutoCreateCluster},
                            {"eAnonymousAddressing", kAnonymousAddressing},
                            {"eCustomPayloadSerDes", kCustomPayloadSerDes},
                            {"eNegativeDispatchFilters", kNegativeDispatchFilters},
                            {"eMandatorySenderExtQueue", kMandatorySenderExtQueue}})
            f.Attr(n, py::int_(v));
        f.Property("_compactName", [](py::handle self) {
            py::object name = self.attr("name");
            if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
            return name[py::slice(1, std::nullopt, std::nullopt)];
        });
        for (auto [q, flag] : {std::pair{"_IsIntQueueSupportSet", "eIntQueueSupport"},
                               {"_IsSelfExtMessaging", "eSelfExtMessaging"},
                               {"_IsSubsysTmrMgrSet", "eSubsysTmrMgr"},
                               {"_IsAutoCreateClusterSet", "eAutoCreateCluster"},
                               {"_IsAnonymousAddressingSet", "eAnonymousAddressing"},
                               {"_IsNegativeDispatchFiltersSet", "eNegativeDispatchFilters"},
                               {"_IsMandatorySenderExtQueueSet", "eMandatorySenderExtQueue"},
                               {"_IsCustomPayloadSerDesSet", "eCustomPayloadSerDes"}}) {
            const char* fl = flag;
            f.Static(q, [fl](py::object eSubsysMask_) { return IsSubsysFlagSet(eSubsysMask_, refs->flagCls.attr(fl)); },
                     py::arg("eSubsysMask_"));
        }
        f.Static("__IsSubsysFlagSet", &IsSubsysFlagSet, py::arg("eSubsysMask_"), py::arg("eBitFlags_"));
        refs->flagCls = f.Build({StdAttr("enum", "unique")});
        py::delattr(m, "_ESSCF");
        refs->flagCls.attr("__qualname__") = "_SSC._ESSCF";
    }
    // The configuration of this moment, bound for good.
    PyObject* current = refs->rte->Current();  // created here when none exists yet
    if (!current) throw py::error_already_set();
    refs->cfg = py::reinterpret_borrow<py::object>(current);
    refs->bound = refs->rte->WordOf(refs->cfg.ptr());
    if (!refs->bound) throw py::type_error("the run-time configuration has no state");
    refs->mask = refs->flagCls.attr("eNone").attr("__or__")(refs->flagCls.attr("eAutoCreateCluster"));
    if (refs->mask.cast<std::uint32_t>() != kFixedMask) throw py::value_error("feature mask out of step");
    b.Attr("_ESSCF", refs->flagCls);
    b.Attr("__RTE_CFG", refs->cfg);
    b.Attr("__SUBSYSTEM_CONFIG_BM", refs->mask);
    for (PyMethodDef* d = kSSCQueries; d->ml_name; ++d) Put(m, b, *d);
    b.Build();
}

void DefineShare(py::module_& m, const py::object& runStateIF) {
    ClassBuilder b(m, "_SvcSShare", py::tuple());
    b.Slots({});
    b.Attr("__lstWng", py::none());
    b.Attr("__numKBI", py::int_(0));
    b.Attr("__theMXT", py::none());
    b.Attr("__theLck", refs->rlock());
    py::object placeholder = runStateIF();
    b.Attr("__rteSt", placeholder);
    b.EmptyInit();
    Put(m, b, kHolderDef);
    b.Static("_HMDivCG", [](py::object rs_) { SetHolder(rs_); }, py::arg("rs_"));
    b.Static("_GetMainXTask", &GetMainXTask);
    b.Static("_SetMainXTask", [](py::object mainXT_) {
        WithShareLock([&] {
            refs->share.attr(kTheMXT) = mainXT_;
            return 0;
        });
    }, py::arg("mainXT_"));
    Put(m, b, kIsDisabledDef);
    Put(m, b, kWarnDef);
    Put(m, b, kBookDef);
    b.Static("_DepInjection", &DepInjection, py::arg("dinjCmd_"));
    b.Static(
        "__CheckOnDisabledSubsys",
        [](py::object eSSysID_, py::object bWarn_, py::object bForce_, py::object annexID_) {
            const int r = Check(eSSysID_.ptr(), Truth(bWarn_), Truth(bForce_), annexID_.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        },
        py::arg("eSSysID_"), py::arg("bWarn_") = true, py::arg("bForce_") = false, py::arg("annexID_") = py::none());
    refs->share = b.Build();
    // The placeholder from import serves until a real holder is installed.
    SetHolder(placeholder);
}

// ------------------------------------------------------------ native table

int ApiIsSubsysDisabled(PyObject* sid) { return Disabled(KindOf(sid)) ? 1 : 0; }
template <Kind K>
int ApiWarn(int force, PyObject* annexID) {
    if (!Disabled(K)) return 0;
    PyObject* sid = K == Kind::kTmr ? refs->eTmr : K == Kind::kMP ? refs->eMP : refs->eMsg;
    return Check(sid, true, force != 0, annexID);
}
int ApiWordAnswer(bool (*answer)(std::uint64_t)) {
    const rtecfg::Word* w = CurrentWord();
    return w ? (answer(zeqkit::capi::LoadWord(w)) ? 1 : 0) : -1;
}

void PublishTable(py::module_& m) {
    zeqkit::capi::SvcSShareApi& a = refs->api;
    a.version = zeqkit::capi::kSvcSShareApiVersion;
    a.RunStateHolder = [] { return g_holder.load(std::memory_order_acquire); };
    a.IsSubsysMsgDisabled = MsgDisabled;
    a.IsSubsysMPDisabled = MPDisabled;
    a.IsSubsysTmrDisabled = TmrDisabled;
    a.IsSubsysMPXcpTrackingDisabled = XcpDisabled;
    a.IsSubsysDisabled = ApiIsSubsysDisabled;
    a.WarnOnDisabledSubsysMsg = ApiWarn<Kind::kMsg>;
    a.WarnOnDisabledSubsysMP = ApiWarn<Kind::kMP>;
    a.WarnOnDisabledSubsysTmr = ApiWarn<Kind::kTmr>;
    a.IsInternalQueueSupportEnabled = IntQueueSupport;
    a.IsSenderExternalQueueSupportMandatory = SenderExtQueueMandatory;
    a.IsCustomPayloadSerDesEnabled = CustomPayloadSerDes;
    a.IsAutoCreateClusterEnabled = AutoCreateCluster;
    a.IsAnonymousAddressingEnabled = AnonymousAddressing;
    a.IsSelfExternalMessagingEnabled = SelfExtMessaging;
    a.IsNegativeDispatchFiltersEnabled = NegativeDispatchFilters;
    a.IsRteCfgFrozen = [] { return ApiWordAnswer(rtecfg::IsFrozen); };
    a.IsLogRDActiveServiceRequired = [] {
        return ApiWordAnswer([](std::uint64_t w) { return rtecfg::HasAny(w, refs->fLogRD); });
    };
    a.IsLogRDConsoleSinkEnabled = [] {
        return ApiWordAnswer([](std::uint64_t w) { return !rtecfg::HasAny(w, refs->fConsole); });
    };
    a.GetRteConfig = [] { return refs->rte->Current(); };
    a.namespaceChanges = NamespaceChanges();
    if (zeqkit::PublishApi(m.ptr(), &a, zeqkit::capi::kSvcSShareApiName) < 0) throw py::error_already_set();
}

void ClassifyMembers() {
    for (py::handle member : refs->subSysID) {
        Kind k = Kind::kMsg;
        if (!Truth(member.attr("_isPublicSubsystem"))) {
            k = Kind::kNotPublic;
        } else if (Truth(member.attr("_isTmr"))) {
            k = Kind::kTmr;
            refs->eTmr = member.ptr();
        } else if (Truth(member.attr("_isMP"))) {
            k = Kind::kMP;
            refs->eMP = member.ptr();
        } else {
            refs->eMsg = member.ptr();
        }
        refs->members.emplace_back(zeqkit::Keep(py::reinterpret_borrow<py::object>(member)), k);
    }
    if (!refs->eTmr || !refs->eMP || !refs->eMsg) throw py::value_error("public subsystem ids missing");
}

}  // namespace

ZEQKIT_MODULE(svcsshare, m) {
    m.doc() = "Subsystem feature switches and the subsystem share.";
    Refs& r = refs.Create();
    g_holders = new std::vector<PyObject*>();  // never freed: the holders live for the process
    r.intFlag = StdAttr("enum", "IntFlag");
    r.rlock = StdAttr("threading", "RLock");
    r.errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::ImportFrom(m, "_rfwa.corerteconfig", "_CoreRteConfig");
    r.rte = zeqkit::capi::ImportRteConfigApi();
    if (!r.rte) throw py::error_already_set();
    r.fMsg = r.rte->flags[rtecfg::kSubSysMsgDisabled];
    r.fMP = r.rte->flags[rtecfg::kSubSysMPDisabled];
    r.fXcp = r.rte->flags[rtecfg::kSubSysMPXcpTrackingDisabled];
    r.fConsole = r.rte->flags[rtecfg::kLogRDConsoleSinkDisabled];
    r.fLogRD = r.rte->flags[rtecfg::kLogRDFileSinkEnabled] | r.rte->flags[rtecfg::kLogRDTcpSinkEnabled];
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = r.vlogport;
    m.attr("logport") = r.logport;
    r.subSysID = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_ESubSysID");
    r.colon = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_CHAR_SIGN_COLON");
    r.textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    r.texts.Load();
    const py::object runStateIF = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifliferunstate", "_HCSLZ");
    ClassifyMembers();

    DefineSSC(m);
    DefineShare(m, runStateIF);
    if (zeqkit::AddSharedFunctions(m.ptr(), kFunctions) < 0) throw py::error_already_set();
    PublishTable(m);
}
