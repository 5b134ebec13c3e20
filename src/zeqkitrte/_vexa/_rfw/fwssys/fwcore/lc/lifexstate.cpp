// Lifecycle execution state and failures.
//
//   _ELifeXState       the execution-state flags (phases, passed marks,
//                      failure marks) as one bit-flag enumeration
//   _ELcKpiID          identifiers of the lifecycle's key performance points
//   _LifeXStateDriver  the driver token: whoever adds or removes a phase flag
//                      or passed mark must pass an instance of it
//   _LifeXStateHistory the process's execution-state history (one mask)
//   _LcSetupFailure    the record of a set-up failure
//   _LcFailureIFImpl   the snapshot handed to the front end (ILcFailure)
//   _LcFailure         the process-wide failure registry and result banner
//
// Threading. The history keeps its mask natively: an atomic word written
// only under the history's re-entrant lock (test-and-update) and read
// without it. The lock and the mask live in a native state (nativestate.hpp)
// in the history's read-only "__l" slot for as long as the object lives; the
// owner's clean-up claims the state (invalid under its lock) and the object
// keeps it, invalid, so an operation still running finishes on a whole state.
// A repeated __init__ of a history that has a live state is refused and
// changes nothing.
//
// The registry's process-wide attributes are atomic references in this
// module's state; every check-then-register sequence runs under the one
// registry lock (re-entrant: a registration constructs a failure object,
// whose constructor takes the lock again). The queries the lifecycle components
// ask on any thread (IsLcErrorFree, IsLcNotErrorFree, ...) read the held
// history's native state and take no lock at all. A registered failure
// object keeps its own re-entrant lock and validity in a native state as well
// (its read-only "__l" slot); a repeated __init__ of a failure object whose
// state is live is refused before anything changes.
//
// Lock order: registry lock -> failure-object lock -> history lock. Reports
// made under these locks go to the direct print path only.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/vlogport.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// ------------------------------------------------------------ flag values

constexpr std::uint32_t kPreConfig = 0x1, kConfig = 0x2, kSemiBoost = 0x4, kFullBoost = 0x8,
                        kCustomSetup = 0x10, kRuntime = 0x20, kMxtAutoStart = 0x40, kMxtPostStart = 0x80,
                        kJoinPhase = 0x100, kStopPhase = 0x200, kShutdownPhase = 0x400;
constexpr std::uint32_t kSetupPassed = 0x10000, kMxtStartPassed = 0x20000, kShutdownPassed = 0x40000,
                        kStopPassed = 0x80000, kJoinPassed = 0x100000;
constexpr std::uint32_t kSetupFailure = 0x10000000, kRuntimeFailure = 0x20000000;
constexpr std::uint32_t kFailureMarks = kSetupFailure | kRuntimeFailure;
constexpr std::uint32_t kPhaseFlags = 0xFF;  // the eight start-up phases

struct FlagDef {
    const char* name;
    std::uint32_t value;
};
constexpr FlagDef kFlags[] = {
    {"eIdle", 0},
    {"ePreConfigPhase", kPreConfig},
    {"eConfigPhase", kConfig},
    {"eSemiBoostPhase", kSemiBoost},
    {"eFullBoostPhase", kFullBoost},
    {"eCustomSetupPhase", kCustomSetup},
    {"eRuntimePhase", kRuntime},
    {"eMxtAutoStartPhase", kMxtAutoStart},
    {"eMxtPostStartPhase", kMxtPostStart},
    {"eJoinPhase", kJoinPhase},
    {"eStopPhase", kStopPhase},
    {"eShutdownPhase", kShutdownPhase},
    {"eSetupPassed", kSetupPassed},
    {"eMxtStartPassed", kMxtStartPassed},
    {"eShutdownPassed", kShutdownPassed},
    {"eStopPassed", kStopPassed},
    {"eJoinPassed", kJoinPassed},
    {"eLcSetupFailure", kSetupFailure},
    {"eLcRuntimeFailure", kRuntimeFailure},
};

constexpr const char* kKpiNames[] = {
    "eFwStartRequest",     "eTextDBFirstFetch",     "eTextDBCreate",       "eLcConfigStart",
    "eLcLogPORTOperationalStart", "eLcLogPORTOperationalEnd", "eLcConfigEnd", "eLcBoostStart",
    "eLcBoostEnd",         "eLcCustomSetupStart",   "eLcCustomSetupEnd",   "eMxtStartStart",
    "eMxtStartEnd",        "eMxtStopped",           "eLcShutdownStart",    "eLcShutdownEnd",
    "eLogPortCreate",      "eLogPortDestroy",       "eTerminalModeStart",  "eTerminalModeEnd",
    "eAutoStopEnabledStart", "eAutoStopEnabledEnd",
};
constexpr int kFirstKpi = 2411;

bool FailureFree(std::uint32_t m) { return (m & kFailureMarks) == 0; }

// ------------------------------------------------------------ native states

// The history's lock and mask. The mask is written under the lock only.
struct HistCore : zeqkit::NativeState {
    // Rank 2, the innermost lock of this module: taken under the registry
    // lock or a failure object's lock, never the other way round. Its holder
    // reads and writes the mask and the history's "__m" slot (creating the
    // state value) and may make a code-only report through the direct print
    // path; it takes no other lock of this module and runs no caller code.
    zeqkit::ReentrantLock l;
    std::atomic<std::uint32_t> m{kPreConfig};
};

// A registered failure object's lock, validity and number of records.
struct FailCore : zeqkit::NativeState {
    // Rank 2, between the registry lock and the history lock. Its holder
    // reads and writes the failure object's slots, calls its set-up record
    // (_Update, _ClearLcFailure, ToString) and reads the state text; it may
    // take the history lock, never the registry lock.
    zeqkit::ReentrantLock l;
    std::atomic<long long> nrf{0};
};

constexpr const char* kHistTag = "lifexstate.history";
constexpr const char* kFailTag = "lifexstate.failure";

using Hold = zeqkit::ReentrantGuard;

// ------------------------------------------------------------ module state

struct State {
    py::object vlogport;        // the direct logging module
    const zeqkit::capi::VLogPortApi* direct = nullptr;  // its native table
    // The direct path's count of fatal lines when the run's history was
    // set: a fatal error printed by code alone after it fails the run too.
    std::atomic<long long> fatalLinesAtStart{LLONG_MAX};
    py::object errorCodes;      // _EFwErrorCode
    zeqkit::CodeReport report;
    py::object logErrorCode;    // _LogErrorCode
    zeqkit::TextDb texts;
    py::object tdbEngine;       // _CoreTDbEngine
    py::object textIDs;         // _ECoreTextID
    py::object commonDefines;   // _CommonDefines
    py::object bitMask;         // _EBitMask
    py::object colorCode;       // _EColorCode
    py::object lrType;          // _ELRType
    py::object lcFailureIface;  // ILcFailure as imported at load (the snapshot's base)
    py::object xstateCls, driverCls, histCls, failureCls;
    // the set-up failure's record and the snapshot for the front end: built
    // on first request (a failure), as nothing else needs them
    zeqkit::LateHandle setupFailureCls, implCls;
    zeqkit::StateSlot<HistCore> histL;
    zeqkit::StateSlot<FailCore> failL;
    zeqkit::Slot histM, failSF, failNRF, sfM, sfC, implC, implF, implM;

    // The registry. regLock: rank 2, the outermost lock of this module
    // (taken before a failure object's lock and the history lock). Its
    // holder checks and changes the registry's references, constructs
    // set-up records and failure objects (whose constructor takes regLock
    // again: re-entrant), takes a failure object's lock, adds execution
    // states to the held history (its lock), cleans up a replaced failure
    // view, reads texts and reports through the direct print path only.
    // Nobody that holds a failure object's lock or the history lock takes it.
    zeqkit::ReentrantLock regLock;
    zeqkit::AtomicRef failure;    // the registered _LcFailure
    zeqkit::AtomicRef hist;       // the held history
    zeqkit::AtomicRef lifeState;  // the current lifecycle state text
    zeqkit::AtomicRef frc;        // the current failure view
    std::atomic<HistCore*> histCore{nullptr};  // core of the held history, kept alive for good
    std::atomic<bool> silent{false};
    std::atomic<bool> printed{false};
    // A fatal line that no record named was recorded as the run's failure
    // when it was printed: the banner names it.
    std::atomic<bool> fatalLineRecorded{false};
};
zeqkit::ModuleState<State> state;

py::object SlotGet(const zeqkit::Slot& s, py::handle self) {
    PyObject* v = s.Get(self.ptr());
    if (!v) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}
void SlotSet(const zeqkit::Slot& s, py::handle self, py::handle v) {
    if (s.Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The native state of a history or a failure object with a strong reference;
// empty for an object that has none and for one of another class (the
// methods take their object unchecked; the state slot reads only instances
// of its class).
zeqkit::StateRef<HistCore> HistOf(py::handle h) { return state->histL.Get(h.ptr()); }
zeqkit::StateRef<FailCore> FailOf(py::handle f) { return state->failL.Get(f.ptr()); }

py::object Text(const char* id) { return state->texts.Raw(id); }
py::object TextDbObj(const py::object& id) { return zeqkit::TextDb::Steal(state->texts.Get(id.ptr())); }
py::object Code(const char* name) { return state->errorCodes.attr(name); }

// Code-only fatal reports (state->report) use the direct print path only:
// they may be made under any lock of this module.
// Fatal line with the text, then the code-only fatal line.
void Report(const char* code, const py::object& text) {
    state->vlogport.attr("_XLogFatalEC")(Code(code), text);
    state->report.Fatal(code);
}

py::object Xs(std::uint32_t v) { return state->xstateCls(v); }

std::uint32_t ValueOf(py::handle v) {
    return static_cast<std::uint32_t>(PyLong_AsUnsignedLongMask(v.ptr()));
}
bool IsXState(py::handle v) {
    return PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(state->xstateCls.ptr()));
}

// ------------------------------------------------------------ _ELifeXState

void DefineXState(py::module_& m, const py::object& fwIntFlag) {
    ClassBuilder b(m, "_ELifeXState", py::make_tuple(fwIntFlag));
    for (const FlagDef& f : kFlags) b.Attr(f.name, py::int_(f.value));

    auto prop = [&b](const char* name, auto test) {
        b.Property(name, [test](py::handle self) { return test(ValueOf(self)); });
    };
    prop("isFailureFree", [](std::uint32_t v) { return FailureFree(v); });
    prop("isTransitionalMxtStartPhase", [](std::uint32_t v) { return v == kMxtAutoStart || v == kMxtPostStart; });
    prop("isFailureState", [](std::uint32_t v) { return v == kSetupFailure || v == kRuntimeFailure; });
    prop("hasPassedSetupPhase", [](std::uint32_t v) { return (v & kSetupPassed) != 0; });
    prop("hasPassedMxtStartPhase", [](std::uint32_t v) { return (v & kMxtStartPassed) != 0; });
    prop("hasPassedShutdownPhase", [](std::uint32_t v) { return (v & kShutdownPassed) != 0; });
    prop("hasPassedStopPhase", [](std::uint32_t v) { return (v & kStopPassed) != 0; });
    prop("hasPassedJoinPhase", [](std::uint32_t v) { return (v & kJoinPassed) != 0; });
    prop("hasLcSetupFailure", [](std::uint32_t v) { return (v & kSetupFailure) != 0; });
    prop("hasLcRuntimeFailure", [](std::uint32_t v) { return (v & kRuntimeFailure) != 0; });

    b.Method("IsIdle", [](py::handle self, py::object) { return ValueOf(self) == 0; }, py::arg("self"),
             py::arg("bExclusively_") = false);
    const FlagDef tested[] = {
        {"IsMxtAutoStartPhase", kMxtAutoStart}, {"IsRuntimePhase", kRuntime},
        {"IsMxtPostStartPhase", kMxtPostStart}, {"IsSetupPassed", kSetupPassed},
        {"IsMxtStartPassed", kMxtStartPassed},  {"IsShutdownPassed", kShutdownPassed},
        {"IsStopPassed", kStopPassed},          {"IsJoinPassed", kJoinPassed},
        {"IsLcSetupFailure", kSetupFailure},    {"IsLcRuntimeFailure", kRuntimeFailure},
    };
    for (const FlagDef& t : tested) {
        const std::uint32_t x = t.value;
        b.Method(
            t.name,
            [x](py::handle self, py::object bExclusively_) {
                const std::uint32_t v = ValueOf(self);
                return zeqkit::Truth(bExclusively_) ? v == x : (v & x) != 0;
            },
            py::arg("self"), py::arg("bExclusively_") = false);
    }

    // The mask operations keep the bit-mask operations' checks and reports.
    auto delegate = [&b](const char* name, const char* op) {
        b.Static(
            name,
            [op](py::object eLcESMask_, py::object eLcESFlag_) {
                return state->bitMask.attr(op)(eLcESMask_, eLcESFlag_);
            },
            py::arg("eLcESMask_"), py::arg("eLcESFlag_"));
    };
    delegate("IsLcExecutionStateSet", "IsEnumBitFlagSet");
    delegate("AddLcExecutionState", "AddEnumBitFlag");
    delegate("RemoveLcExecutionState", "RemoveEnumBitFlag");
    state->xstateCls = b.Build({zeqkit::StdAttr("enum", "unique")});
}

void DefineKpi(py::module_& m, const py::object& fwEnum) {
    ClassBuilder b(m, "_ELcKpiID", py::make_tuple(fwEnum));
    int v = kFirstKpi;
    for (const char* n : kKpiNames) b.Attr(n, py::int_(v++));
    b.Build({zeqkit::StdAttr("enum", "unique")});
}

// ------------------------------------------------------------ the history

// Answers of a history core; an invalid core answers as a cleaned-up history.
bool HcValid(const HistCore* h) { return h && h->valid.load(std::memory_order_acquire); }
std::uint32_t HcMask(const HistCore* h) { return h->m.load(std::memory_order_acquire); }
bool HcFailureFree(const HistCore* h) { return !HcValid(h) || FailureFree(HcMask(h)); }
bool HcBit(const HistCore* h, std::uint32_t bit) { return HcValid(h) && (HcMask(h) & bit) != 0; }

// Whether a transitional set-up phase has been passed. The phase counts as
// passed once the highest start-up phase entered lies above it, or set-up
// has passed; the start phases of the main task count once their passed
// mark is there; the runtime phase once it has been entered.
// Takes the history lock; under it only the mask and a code-only report.
bool HcPassedTransitional(HistCore* h, std::uint32_t e) {
    if (!HcValid(h)) return false;
    Hold g(h->l);
    if (!HcValid(h)) return false;
    if (!(e > kPreConfig && e < kJoinPhase)) {
        state->report.Fatal("VFE_00327");
        return false;
    }
    const std::uint32_t mask = HcMask(h);
    if (e == kRuntime) return (mask & kRuntime) != 0;
    if (e == kMxtAutoStart || e == kMxtPostStart) return (mask & kMxtStartPassed) != 0;
    if (mask & kSetupPassed) return true;
    const std::uint32_t phases = mask & kPhaseFlags;
    if (phases == 0) return false;
    const std::uint32_t highest = 1u << (31 - __builtin_clz(phases));
    return highest > e;
}

bool HcPassedTeardown(const HistCore* h) {
    return HcBit(h, kSetupPassed) && HcBit(h, kStopPassed) && HcBit(h, kShutdownPassed) && HcBit(h, kJoinPassed);
}

// Adds (or removes) a flag under the history's lock; the caller's right is
// checked (and a refusal reported) before the lock is taken. Under the lock
// only the mask and the "__m" slot. Called under the registry lock too.
void HistChange(py::handle self, py::object eExecState_, py::object driver_, bool add) {
    zeqkit::StateRef<HistCore> h = HistOf(self);
    if (!HcValid(h.p)) return;
    if (!IsXState(eExecState_)) return;
    const std::uint32_t f = ValueOf(eExecState_);
    const bool failureState = f == kSetupFailure || f == kRuntimeFailure;
    if (!failureState && !py::isinstance(driver_, state->driverCls)) {
        state->report.Fatal(add ? "VFE_00325" : "VFE_00326");
        return;
    }
    Hold g(h->l);
    if (!HcValid(h.p)) return;
    const std::uint32_t mask = HcMask(h.p);
    const bool set = (mask & f) != 0;
    if (set == add) return;
    const std::uint32_t next = add ? (mask | f) : (mask & ~f);
    h->m.store(next, std::memory_order_release);
    SlotSet(state->histM, self, Xs(next));
}

void DefineHistory(py::module_& m, const py::object& protBase) {
    ClassBuilder b(m, "_LifeXStateHistory", py::make_tuple(protBase));
    b.Slots({"__l", "__m"});
    b.Attr("__SSATSM", py::int_(kPhaseFlags));
    b.Method(
        "__init__",
        [protBase](py::handle self, py::object ppass_) {
            // A repeated __init__ of a history with a live state is refused
            // before anything changes (its owner, mask and lock stay).
            if (HistOf(self).Valid()) return;
            protBase.attr("__init__")(self, ppass_);
            auto* h = state->histL.Install(self.ptr(), new HistCore());
            if (!h) throw py::error_already_set();
            h->valid.store(true, std::memory_order_release);
            SlotSet(state->histM, self, Xs(kPreConfig));
        },
        py::arg("self"), py::arg("ppass_"));

    auto prop = [&b](const char* name, auto answer) {
        b.Property(name, [answer](py::handle self) {
            zeqkit::StateRef<HistCore> h = HistOf(self);
            return answer(h.p);
        });
    };
    prop("isValid", [](HistCore* h) { return HcValid(h); });
    prop("__isInvalid", [](HistCore* h) { return !HcValid(h); });
    prop("isFailureFree", [](HistCore* h) { return HcFailureFree(h); });
    prop("hasReachedRuntimePhase", [](HistCore* h) { return HcBit(h, kRuntime); });
    prop("hasPassedConfigPhase", [](HistCore* h) { return HcPassedTransitional(h, kConfig); });
    prop("hasPassedBoostPhase", [](HistCore* h) { return HcPassedTransitional(h, kFullBoost); });
    prop("hasPassedCustomSetupPhase", [](HistCore* h) { return HcPassedTransitional(h, kCustomSetup); });
    prop("hasPassedSetupPhase", [](HistCore* h) { return HcBit(h, kSetupPassed); });
    prop("hasPassedMxtStartPhase", [](HistCore* h) { return HcBit(h, kMxtStartPassed); });
    prop("hasPassedTeardownPhase", [](HistCore* h) { return HcPassedTeardown(h); });
    prop("hasLcSetupFailure", [](HistCore* h) { return !HcFailureFree(h) && HcBit(h, kSetupFailure); });
    prop("hasLcRuntimeFailure", [](HistCore* h) { return !HcFailureFree(h) && HcBit(h, kRuntimeFailure); });

    b.Method(
        "IsLcExecutionStateSet",
        [](py::handle self, py::object eExecState_) {
            zeqkit::StateRef<HistCore> h = HistOf(self);
            if (!HcValid(h.p) || !IsXState(eExecState_)) return false;
            return (HcMask(h.p) & ValueOf(eExecState_)) != 0;
        },
        py::arg("self"), py::arg("eExecState_"));
    b.Method(
        "_AddExecutionState",
        [](py::handle self, py::object eExecState_, py::object lcExecStateDriver_) {
            HistChange(self, eExecState_, lcExecStateDriver_, true);
        },
        py::arg("self"), py::arg("eExecState_"), py::arg("lcExecStateDriver_") = py::none());
    b.Method(
        "_RemoveExecutionState",
        [](py::handle self, py::object eExecState_, py::object lcExecStateDriver_) {
            HistChange(self, eExecState_, lcExecStateDriver_, false);
        },
        py::arg("self"), py::arg("eExecState_"), py::arg("lcExecStateDriver_") = py::none());
    b.Method(
        "_HasPassedTransitionalExecutionState",
        [](py::handle self, py::object eExecState_) {
            zeqkit::StateRef<HistCore> h = HistOf(self);
            if (!HcValid(h.p) || !IsXState(eExecState_)) return false;
            return HcPassedTransitional(h.p, ValueOf(eExecState_));
        },
        py::arg("self"), py::arg("eExecState_"));
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) {
        return state->commonDefines.attr("_STR_EMPTY");
    });
    // Claims the state (invalid under the history lock); the object keeps
    // it, invalid, and the mask's slot is dropped after the claim.
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        zeqkit::StateRef<HistCore> h = HistOf(self);
        if (!h || !zeqkit::ClaimCleanUp(*h.p, &h->l)) return;
        SlotSet(state->histM, self, py::none());
    });
    state->histCls = b.Build();
}

// ------------------------------------------------------------ set-up failure record

// Set while this thread records a printed fatal line that no failure record
// names (see RecordLine): it comes without a code, which is no code refused.
thread_local bool t_lineWithoutCode = false;

void SetupUpdate(py::handle self, py::object errCode_, py::object errMsg_) {
    py::object code = errCode_;
    if (py::isinstance(code, state->errorCodes)) code = code.attr("toSInt");
    const bool refused = !zeqkit::Truth(state->logErrorCode.attr("_IsValidFwErrorCode")(code)) ||
                         zeqkit::Truth(state->logErrorCode.attr("_IsAnonymousErrorCode")(code));
    if (refused) {
        if (!(t_lineWithoutCode && code.is_none())) state->report.Fatal("FE_LCSF_999");
        code = Code("FE_LCSF_999");
    }
    py::object msg = errMsg_;
    const py::object dash = state->commonDefines.attr("_CHAR_SIGN_DASH");
    if (py::isinstance<py::str>(msg) && py::len(msg.attr("strip")()) > 0) {
        // kept as passed
    } else if (msg.is_none()) {
        msg = dash;
    } else if (!py::isinstance<py::str>(msg)) {
        state->report.Fatal("VFE_00328");
        msg = py::str(msg);
    } else {
        msg = dash;
        state->report.Fatal("VFE_00329");
    }
    SlotSet(state->sfC, self, code);
    SlotSet(state->sfM, self, msg);
}

py::object SetupToString(py::handle self) {
    py::object c = SlotGet(state->sfC, self);
    if (c.is_none()) return py::none();
    std::string label = py::str(py::type::handle_of(self).attr("__name__"));
    label = label.empty() ? label : label.substr(1);
    return Text("eMisc_Shared_FmtStr_003").attr("format")(label, c) +
           Text("eMisc_Shared_FmtStr_016").attr("format")(SlotGet(state->sfM, self));
}

py::object MakeSetupFailure(py::module_& m) {
    ClassBuilder b(zeqkit::LateNamespace(m), "_LcSetupFailure", py::tuple());
    b.Slots({"__m", "__c"});
    b.Method(
        "__init__",
        [](py::handle self, py::object errCode_, py::object errMsg_) {
            SlotSet(state->sfC, self, py::none());
            SlotSet(state->sfM, self, py::none());
            SetupUpdate(self, errCode_, errMsg_);
        },
        py::arg("self"), py::arg("errCode_"), py::arg("errMsg_") = py::none());
    b.Method("__str__", [](py::handle self) { return SetupToString(self); });
    b.Property("isValid", [](py::handle self) { return !SlotGet(state->sfC, self).is_none(); });
    b.Property("errorCode", [](py::handle self) { return SlotGet(state->sfC, self); });
    b.Property("errorMessage", [](py::handle self) { return SlotGet(state->sfM, self); });
    b.Method("ToString", [](py::handle self) { return SetupToString(self); });
    b.Method("_Update", &SetupUpdate, py::arg("self"), py::arg("errCode_"), py::arg("errMsg_") = py::none());
    b.Method("_ClearLcFailure", [](py::handle self) {
        SlotSet(state->sfC, self, py::none());
        SlotSet(state->sfM, self, py::none());
    });
    py::object cls = b.Build();
    state->sfM.Bind(cls.ptr(), "_LcSetupFailure__m");
    state->sfC.Bind(cls.ptr(), "_LcSetupFailure__c");
    return cls;
}

py::object MakeFailureImpl(py::module_& m) {
    const py::object iface = state->lcFailureIface;
    ClassBuilder b(zeqkit::LateNamespace(m), "_LcFailureIFImpl", py::make_tuple(iface));
    b.Slots({"__c", "__f", "__m"});
    b.Method(
        "__init__",
        [iface](py::handle self, py::object lcf_, py::object msg_, py::object ec_) {
            iface.attr("__init__")(self);
            SlotSet(state->implF, self, lcf_);
            SlotSet(state->implC, self, ec_);
            SlotSet(state->implM, self, msg_);
        },
        py::arg("self"), py::arg("lcf_"), py::arg("msg_"), py::arg("ec_"));
    b.Method("__str__", [](py::handle self) { return SlotGet(state->implF, self); });
    b.Property("errorMessage", [](py::handle self) { return SlotGet(state->implM, self); });
    b.Property("errorCode", [](py::handle self) { return SlotGet(state->implC, self); });
    py::object cls = b.Build();
    state->implC.Bind(cls.ptr(), "_LcFailureIFImpl__c");
    state->implF.Bind(cls.ptr(), "_LcFailureIFImpl__f");
    state->implM.Bind(cls.ptr(), "_LcFailureIFImpl__m");
    return cls;
}

// ------------------------------------------------------------ the registry

bool FailValid(py::handle f) {
    zeqkit::StateRef<FailCore> c = FailOf(f);
    return c && c->valid.load(std::memory_order_acquire);
}
// FailIsSetup, FailIsRuntime: take the failure object's lock (re-entrant:
// they are called with it held by FailText and under the registry lock);
// under it only the object's slots and counters.
bool FailIsSetup(py::handle f) {
    zeqkit::StateRef<FailCore> c = FailOf(f);
    if (!c || !c->valid.load(std::memory_order_acquire)) return false;
    Hold g(c->l);
    return c->valid.load(std::memory_order_acquire) && !SlotGet(state->failSF, f).is_none();
}
bool FailIsRuntime(py::handle f) {
    zeqkit::StateRef<FailCore> c = FailOf(f);
    if (!c || !c->valid.load(std::memory_order_acquire)) return false;
    Hold g(c->l);
    return c->valid.load(std::memory_order_acquire) && c->nrf.load(std::memory_order_acquire) > 0;
}
// Clears a failure object (the caller holds the registry lock): its state is
// claimed (invalid under the failure object's lock), then, under that lock
// again, the set-up record's _ClearLcFailure and the "__sf" slot; the count's
// slot is dropped after it. The object keeps its state, invalid.
void FailClear(py::handle f) {
    zeqkit::StateRef<FailCore> c = FailOf(f);
    if (!c || !zeqkit::ClaimCleanUp(*c.p, &c->l)) return;
    {
        Hold g(c->l);
        py::object sf = SlotGet(state->failSF, f);
        if (!sf.is_none()) {
            sf.attr("_ClearLcFailure")();
            SlotSet(state->failSF, f, py::none());
        }
    }
    SlotSet(state->failNRF, f, py::none());
}

py::object Loaded(zeqkit::AtomicRef& r) {
    PyObject* p = r.Load();
    return p ? py::reinterpret_steal<py::object>(p) : py::object(py::none());
}

// Takes the failure object's lock; under it the set-up record's ToString or
// the state text. Takes no registry lock.
py::object FailText(py::handle f) {
    zeqkit::StateRef<FailCore> c = FailOf(f);
    if (!c || !c->valid.load(std::memory_order_acquire)) return state->commonDefines.attr("_STR_EMPTY");
    Hold g(c->l);
    if (FailIsSetup(f)) return SlotGet(state->failSF, f).attr("ToString")();
    return py::str(Loaded(state->lifeState));
}

// A count of failure records as a number: one outside the 64-bit range is
// the largest (or smallest) number; a value that is no integer is fallback.
// Never leaves an error set.
long long CountOf(py::handle v, long long fallback) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return fallback;
    }
    return n;
}

// Takes the registry lock (held already when the registry itself constructs
// the object: re-entrant). Under it the object's slots, its state and the
// registry's reference; refusals are reported through the direct print path.
// A repeated __init__ of an object whose state is live (the registered one)
// is refused before anything changes.
void FailInit(py::handle self, py::object lcFailure_, py::object bIgnoreHist_) {
    Hold reg(state->regLock);
    if (FailValid(self)) return Report("VFE_00332", Text("eLogMsg_LifeXStateHistory_TID_001"));
    SlotSet(state->failSF, self, py::none());
    SlotSet(state->failNRF, self, py::int_(0));
    if (state->failure.IsSet()) return Report("VFE_00332", Text("eLogMsg_LifeXStateHistory_TID_001"));
    if (!state->hist.IsSet() && !zeqkit::Truth(bIgnoreHist_))
        return Report("VFE_00333", Text("eLogMsg_LifeXStateHistory_TID_002"));
    long long nrf = 0;
    PyObject* setupCls = state->setupFailureCls.IfBuilt();
    if (setupCls && py::isinstance(lcFailure_, setupCls)) {
        if (!zeqkit::Truth(lcFailure_.attr("isValid")))
            return Report("VFE_00334", Text("eLogMsg_LifeXStateHistory_TID_003")
                                           .attr("format")(py::type::handle_of(lcFailure_).attr("__name__")));
        SlotSet(state->failSF, self, lcFailure_);
    } else if (PyLong_Check(lcFailure_.ptr()) && zeqkit::Lt(py::int_(0), lcFailure_)) {
        SlotSet(state->failNRF, self, lcFailure_);
        nrf = CountOf(lcFailure_, LLONG_MAX);
    } else {
        return Report("VFE_00335", Text("eLogMsg_LifeXStateHistory_TID_004").attr("format")(py::str(lcFailure_)));
    }
    auto* c = new FailCore();
    c->nrf.store(nrf, std::memory_order_relaxed);
    if (!state->failL.Install(self.ptr(), c)) throw py::error_already_set();
    c->valid.store(true, std::memory_order_release);
    state->failure.Store(self.ptr());
}

// The state text, "None" while none was recorded.
py::str StateText() { return py::str(Loaded(state->lifeState)); }

// Takes the registry lock after resolving the message. Under it: the
// failure object's lock (its set-up record's _Update), the history's
// _AddExecutionState (history lock), a new set-up record and failure object
// (registry lock again), texts and direct print reports.
// force: set after the set-up phase passed too; replace: an existing set-up
// record is updated with the code and the message (else it is kept as is).
void SetSetupFailure(py::object errCode_, py::object errMsg_, bool force, bool replace) {
    py::object em = errMsg_;
    if (em.is_none())
        em = Text("eLogMsg_LcFailure_TID_001");
    else if (py::isinstance(em, state->textIDs))
        em = TextDbObj(em);
    const py::object setupFailureCls = state->setupFailureCls.get();  // built outside the registry lock

    Hold reg(state->regLock);
    py::object lcf = Loaded(state->failure);
    if (!lcf.is_none()) {
        if (!FailIsSetup(lcf)) {
            py::object msg = py::str(em);
            if (!errCode_.is_none()) msg = Text("eMisc_Shared_FmtStr_009").attr("format")(py::str(errCode_), em);
            Report("VFE_00337", Text("eLogMsg_LcFailure_TID_003").attr("format")(msg));
        } else if (replace) {
            zeqkit::StateRef<FailCore> c = FailOf(lcf);
            if (!c || !c->valid.load()) return;
            if (!FailIsSetup(lcf)) return Report("VFE_00343", Text("eLogMsg_LcFailure_TID_011"));
            Hold g(c->l);
            SlotGet(state->failSF, lcf).attr("_Update")(errCode_, py::arg("errMsg_") = errMsg_);
        }
        return;
    }
    py::object hist = Loaded(state->hist);
    if (!hist.is_none()) {
        if (zeqkit::Truth(hist.attr("IsLcExecutionStateSet")(state->xstateCls.attr("eSetupPassed"))) && !force)
            state->report.Fatal("VFE_00338");
        hist.attr("_AddExecutionState")(state->xstateCls.attr("eLcSetupFailure"), py::none());
    }
    py::object rec = setupFailureCls(errCode_, py::arg("errMsg_") = em);
    if (!zeqkit::Truth(rec.attr("isValid"))) return;
    state->failureCls(rec, hist.is_none());
    py::object after = Loaded(state->failure);
    if (after.is_none() || !FailIsSetup(after)) Report("VFE_00339", Text("eLogMsg_LcFailure_TID_005"));
}

// A printed fatal line that no failure record names ("reporter: message",
// or None), recorded as the set-up failure under the catch-all code, as
// SetSetupFailure records it (never replacing one recorded before). The line
// has no code: none is refused, so no report of a refused code is printed
// beside the line, which was printed already.
void RecordLine(py::object line) {
    struct Scope {
        const bool before = t_lineWithoutCode;
        Scope() { t_lineWithoutCode = true; }
        ~Scope() { t_lineWithoutCode = before; }
    } scope;
    SetSetupFailure(py::none(), std::move(line), true, false);
}

void CheckSetLcSetupFailure(py::object errCode_, py::object errMsg_, py::object bForce_) {
    const bool force = zeqkit::Truth(bForce_);
    SetSetupFailure(std::move(errCode_), std::move(errMsg_), force, force);
}

// Takes the registry lock. Under it: the replaced failure view's CleanUp,
// the failure object's lock (FailIsRuntime, FailClear), the history's
// _AddExecutionState (history lock), a new failure object (registry lock
// again), texts and direct print reports.
void SetCurrentLifeState(py::object curLifeState_, py::object lcFRC_, py::object numFRC_) {
    Hold reg(state->regLock);
    PyObject* old = state->frc.Exchange(lcFRC_.ptr());
    state->lifeState.Store(curLifeState_.ptr());
    if (old) {
        // The registry owns the views handed to it: the one replaced goes.
        py::object o = py::reinterpret_steal<py::object>(old);
        if (!o.is(lcFRC_)) o.attr("CleanUp")();
    }
    if (lcFRC_.is_none()) return;
    py::object lcf = Loaded(state->failure);
    if (!lcf.is_none()) {
        if (FailIsRuntime(lcf)) {
            if (zeqkit::Lt(numFRC_, py::int_(1))) {
                FailClear(lcf);
                state->failure.Store(nullptr);
            } else {
                // numFRC_ is 1 or more here (compared above).
                zeqkit::StateRef<FailCore> c = FailOf(lcf);
                if (c) c->nrf.store(CountOf(numFRC_, 1), std::memory_order_release);
                SlotSet(state->failNRF, lcf, numFRC_);
            }
        } else {
            Report("VFE_00977", Text("eLogMsg_LcFailure_TID_007"));
        }
        return;
    }
    py::object hist = Loaded(state->hist);
    if (!hist.is_none()) hist.attr("_AddExecutionState")(state->xstateCls.attr("eLcRuntimeFailure"), py::none());
    state->failureCls(numFRC_, false);
    py::object after = Loaded(state->failure);
    if (after.is_none() || !FailIsRuntime(after)) {
        Report("VFE_00978", Text("eLogMsg_LcFailure_TID_010"));
    } else if (!FailValid(after)) {
        FailClear(after);
        state->failure.Store(nullptr);
    }
}

// Takes the registry lock. Under it: the failure object's lock (FailIsSetup),
// the set-up record's or the failure view's error code and message; then,
// outside it, a new snapshot object.
py::object GetLcFailure() {
    py::object msg = py::none(), ec = py::none(), st;
    {
        Hold reg(state->regLock);
        py::object lcf = Loaded(state->failure);
        if (lcf.is_none()) return py::none();
        if (FailIsSetup(lcf)) {
            py::object sf = SlotGet(state->failSF, lcf);
            msg = sf.attr("errorMessage");
            ec = sf.attr("errorCode");
        } else {
            py::object v = Loaded(state->frc);
            if (!v.is_none()) {
                msg = v.attr("errorMessage");
                ec = v.attr("errorCode");
                // A task's failure names the task: by the alias its user gave
                // it, else by the task's name.
                py::object who = zeqkit::LookUp(v, py::str("dtaskAlias"));
                if (who.is_none()) who = zeqkit::LookUp(v, py::str("dtaskName"));
                if (!who.is_none() && !msg.is_none()) msg = Text("eMisc_Shared_FmtStr_001").attr("format")(who, msg);
            }
        }
        st = StateText();
    }
    // The snapshot's class is built (for the first failure asked for)
    // outside the registry lock.
    return state->implCls.get()(st, msg, ec);
}

// The queries: the held history's native core, no lock of the registry.
// Only IsConfigPhasePassed takes the history lock, for the mask test.
bool ErrorFree() {
    HistCore* h = state->histCore.load(std::memory_order_acquire);
    return h ? HcFailureFree(h) : !state->failure.IsSet();
}
PyObject* IsLcErrorFree(PyObject*, PyObject*) { return zeqkit::Bool(ErrorFree()); }
PyObject* IsLcNotErrorFree(PyObject*, PyObject*) {
    HistCore* h = state->histCore.load(std::memory_order_acquire);
    return zeqkit::Bool(h && !HcFailureFree(h));
}
PyObject* IsConfigPhasePassed(PyObject*, PyObject*) {
    HistCore* h = state->histCore.load(std::memory_order_acquire);
    return zeqkit::Guard([h]() -> py::object { return py::bool_(h && HcPassedTransitional(h, kConfig)); });
}
PyObject* IsSetupPhasePassed(PyObject*, PyObject*) {
    return zeqkit::Bool(HcBit(state->histCore.load(std::memory_order_acquire), kSetupPassed));
}

PyMethodDef kQueries[] = {
    {"IsLcErrorFree", IsLcErrorFree, METH_NOARGS, "Whether the lifecycle is free of failures."},
    {"IsLcNotErrorFree", IsLcNotErrorFree, METH_NOARGS,
     "Whether the held history records a lifecycle failure (False without a history)."},
    {"IsConfigPhasePassed", IsConfigPhasePassed, METH_NOARGS, "Whether the configuration phase has passed."},
    {"IsSetupPhasePassed", IsSetupPhasePassed, METH_NOARGS, "Whether the set-up phase has passed."},
    {nullptr, nullptr, 0, nullptr},
};

// Takes the registry lock; under it only the references to the history and
// its core.
// Fatal lines printed directly since the run's history was set.
bool DirectFatalSinceStart() {
    const long long now = state->vlogport.attr("_GetFatalLineCount")().cast<long long>();
    return now > state->fatalLinesAtStart.load(std::memory_order_acquire);
}

void SetLifeXStateHistory(py::object h) {
    if (!py::isinstance(h, state->histCls)) return;
    state->fatalLinesAtStart.store(state->direct->MarkFatalLines(), std::memory_order_release);
    Hold reg(state->regLock);
    zeqkit::StateRef<HistCore> c = HistOf(h);
    HistCore* p = c.p;
    if (!p) {
        // An ended history: its answers are those of an invalid one.
        static HistCore* ended = [] {
            auto* e = new HistCore();
            e->valid.store(false);
            return e;
        }();
        p = ended;
    } else {
        c.cap.release();  // the core of a held history is kept for good
    }
    state->hist.Store(h.ptr());
    state->histCore.store(p, std::memory_order_release);
}

// The direct path's sink: a fatal line that no failure record names (an
// application's own that found no log manager, one the log manager printed
// as not recorded), handed over as "reporter: message" once it is printed.
// From the start of the run on it is the run's failure at once, unless one
// is recorded already (which stays); after the result banner too, so that
// no query says success after it (the banner is not printed again). The
// framework runs once in a process: a line of an ended run fails no other.
// Takes the registry lock (see SetSetupFailure).
int RecordUnnamedFatal(PyObject* text) {
    if (state->fatalLinesAtStart.load(std::memory_order_acquire) == LLONG_MAX) return 0;  // no run yet
    if (state->failure.IsSet()) return 0;
    return zeqkit::GuardStatus([text] {
        const py::str msg(py::reinterpret_borrow<py::object>(text));
        state->setupFailureCls.get();  // built outside the registry lock
        Hold reg(state->regLock);
        if (state->failure.IsSet()) return;
        RecordLine(msg);
        if (state->failure.IsSet()) state->fatalLineRecorded.store(true, std::memory_order_release);
    });
}

// Takes the registry lock only through SetSetupFailure; the result banner
// goes to the direct print path; only the once-printed mark decides between
// concurrent callers.
void PrintLcResult(py::object bForcePrint_) {
    const bool force = zeqkit::Truth(bForcePrint_);
    if (state->printed.load(std::memory_order_acquire) && !force) return;
    py::object f = Loaded(state->failure);
    bool e = ErrorFree();
    if (f.is_none() != e) {
        // a failure recorded between the two reads (a plain thread's fatal
        // line, say) is no disagreement: read both again once it is in
        f = Loaded(state->failure);
        e = ErrorFree();
    }
    const bool n = f.is_none();
    if (n != e) {
        Report("VFE_00976", Text("eLogMsg_LcFailure_TID_015").attr("format")(py::bool_(n), py::bool_(e)));
        e = n;
    }
    // A fatal error printed by code alone (no failure record names it: a
    // plain thread's once the lifecycle no longer took it, say) fails the
    // run all the same: the banner never says success after one. It is
    // recorded now, with the first such line since the start (its reporter
    // and message), so that the failure queries tell what the banner does.
    const bool directFatal = e && DirectFatalSinceStart();
    if (directFatal) {
        e = false;
        py::object line = py::reinterpret_steal<py::object>(state->direct->FirstFatalSinceMark());
        if (!line) throw py::error_already_set();
        // Never replaces a failure recorded meanwhile.
        RecordLine(line.is_none() ? line : py::object(py::str(line)));
        f = Loaded(state->failure);
    }
    if (e && state->silent.load(std::memory_order_acquire) && !force) return;
    if (force) {
        state->printed.store(true, std::memory_order_release);
    } else if (state->printed.exchange(true, std::memory_order_acq_rel)) {
        return;  // another caller prints it
    }
    py::object color = state->colorCode.attr(e ? "GREEN" : "RED");
    py::object type = state->lrType.attr(e ? "LR_FREE" : "LR_FTL");
    auto put = [&](const py::object& text) {
        state->vlogport.attr("_PutLR")(text, py::arg("color_") = color, py::arg("logType_") = type);
    };
    if (!e && !zeqkit::Truth(state->tdbEngine.attr("GetCreateStatus")().attr("isTDBCreated"))) {
        if (!n && FailIsSetup(f)) put(py::str(f));
        return;
    }
    const py::object cd = state->commonDefines;
    const py::str lf = cd.attr("_CHAR_SIGN_LF"), tab = cd.attr("_CHAR_SIGN_TAB");
    const py::str shortLine = cd.attr("_DASH_LINE_SHORT"), longLine = cd.attr("_DASH_LINE_LONG");
    py::object body = Text("eLogMsg_LcFailure_TID_016").attr("format")(Text(e ? "eMisc_LcResultSuccess"
                                                                               : "eMisc_LcResultFailed"));
    py::object st = Loaded(state->lifeState);
    bool named = false;  // the body names the failure record
    if (!st.is_none()) {
        py::str x = py::str(lf + tab + py::str(st));
        py::str sep = py::str(lf + shortLine + py::str(" "));
        body = body + sep.attr("join")(x.attr("split")(lf));
    } else if (!n) {
        body = body + lf + shortLine + py::str(" ") + tab + py::str(f);
        named = true;
    }
    if ((directFatal || state->fatalLineRecorded.load(std::memory_order_acquire)) && !named) {
        py::object first = f.is_none() ? py::object(state->vlogport.attr("_GetFirstFatalError")()) : f;
        if (!first.is_none()) body = body + lf + shortLine + py::str(" ") + tab + py::str(first);
    }
    put(Text("eLogMsg_LcFailure_TID_017").attr("format")(longLine, body, shortLine, longLine));
}

void DefineFailure(py::module_& m) {
    ClassBuilder b(m, "_LcFailure", py::tuple());
    b.Slots({"__l", "__sf", "__nrf"});
    b.Method("__init__", &FailInit, py::arg("self"), py::arg("lcFailure_"), py::arg("bIgnoreHist_") = false);
    b.Method("__str__", [](py::handle self) { return FailText(self); });
    b.Property("isValid", [](py::handle self) { return FailValid(self); });
    b.Property("__isLcSetupFailure", [](py::handle self) { return FailIsSetup(self); });
    b.Method("__ClearLcFailure", [](py::handle self) { FailClear(self); });

    b.Static("CheckSetLcSetupFailure", &CheckSetLcSetupFailure, py::arg("errCode_"),
             py::arg("errMsg_") = py::none(), py::arg("bForce_") = false);
    b.Static("_SetCurrentLifeState", &SetCurrentLifeState, py::arg("curLifeState_"), py::arg("lcFRC_"),
             py::arg("numFRC_") = 0);
    b.Static("_GetLcFailure", &GetLcFailure);
    b.Static("AsStr", []() -> py::object {
        py::object f = Loaded(state->failure);
        return f.is_none() ? py::object(state->commonDefines.attr("_STR_EMPTY")) : py::object(py::str(f));
    });
    // Takes the registry lock; clears the registered object under it (FailClear).
    b.Static("_ClearInstance", []() {
        Hold reg(state->regLock);
        py::object f = Loaded(state->failure);
        if (f.is_none()) return;
        FailClear(f);
        state->failure.Store(nullptr);
    });
    b.Static(
        "_DepInjection",
        [](py::object dinjCmd_, py::object bSM_) {
            if (zeqkit::Truth(dinjCmd_.attr("isInject"))) state->silent.store(zeqkit::Truth(bSM_));
        },
        py::arg("dinjCmd_"), py::arg("bSM_"));
    b.Static("_SetLifeXStateHistory", &SetLifeXStateHistory, py::arg("eExecStateHistory_"));
    b.Static("_GetLifeXStateHistory", []() { return Loaded(state->hist); });
    b.Static("_GetCurrentLifeState", []() { return Loaded(state->lifeState); });
    b.Static("_GetCurrentLcFRC", []() { return Loaded(state->frc); });
    b.Static("__GetInstance", []() { return Loaded(state->failure); });
    b.Static("_PrintLcResult", &PrintLcResult, py::arg("bForcePrint_") = false);
    state->failureCls = b.Build();
    py::object builtins = zeqkit::Import("builtins");
    for (PyMethodDef* d = kQueries; d->ml_name; ++d) {
        py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(d, nullptr));
        if (!fn) throw py::error_already_set();
        state->failureCls.attr(d->ml_name) = builtins.attr("staticmethod")(fn);
    }
}

void BindSlots() {
    auto bind = [](zeqkit::Slot& s, const py::object& cls, const char* clsName, const char* field) {
        s.Bind(cls.ptr(), zeqkit::MangleName(clsName, field));
    };
    state->histL.Bind(state->histCls.ptr(), "_LifeXStateHistory__l", kHistTag);
    state->failL.Bind(state->failureCls.ptr(), "_LcFailure__l", kFailTag);
    bind(state->histM, state->histCls, "_LifeXStateHistory", "__m");
    bind(state->failSF, state->failureCls, "_LcFailure", "__sf");
    bind(state->failNRF, state->failureCls, "_LcFailure", "__nrf");
}

}  // namespace

ZEQKIT_MODULE(lifexstate, m) {
    m.doc() = "Lifecycle execution state, failure registry and result banner.";
    state.Create();
    py::object ct2 = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2");
    state->bitMask = ct2.attr("_EBitMask");
    m.attr("_EBitMask") = state->bitMask;
    const py::object protBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_ProtAbsSlotsObject");
    state->errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    state->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    state->direct = zeqkit::capi::ImportVLogPortApi();
    if (!state->direct) throw py::error_already_set();
    state->direct->SetFatalSink(&RecordUnnamedFatal);
    m.attr("vlogport") = state->vlogport;
    state->colorCode = state->vlogport.attr("_EColorCode");
    state->lrType = state->vlogport.attr("_ELRType");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    const py::object fwIntFlag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    const py::object fwEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwEnum");
    state->commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    state->tdbEngine = state->texts.Engine();
    state->textIDs = state->texts.Ids();
    m.attr("_CoreTDbEngine") = state->tdbEngine;
    m.attr("_ECoreTextID") = state->textIDs;
    zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.lifefrcview", "_LifeFrcView");
    state->logErrorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogErrorCode");
    state->lcFailureIface = zeqkit::ImportFrom(m, "zeqkitrte.api", "ILcFailure");

    DefineXState(m, fwIntFlag);
    DefineKpi(m, fwEnum);
    {
        ClassBuilder b(m, "_LifeXStateDriver", py::make_tuple(protBase));
        b.Slots({});
        b.Method("__init__", [protBase](py::handle self, py::object ppass_) { protBase.attr("__init__")(self, ppass_); },
                 py::arg("self"), py::arg("ppass_"));
        state->driverCls = b.Build();
    }
    DefineHistory(m, protBase);
    static constexpr zeqkit::LateName kLate[] = {{"_LcSetupFailure", nullptr, nullptr, MakeSetupFailure},
                                                {"_LcFailureIFImpl", nullptr, nullptr, MakeFailureImpl}};
    const zeqkit::LateNamesOf* late = zeqkit::LateNames(m, kLate);
    state->setupFailureCls = zeqkit::LateHandle(late, "_LcSetupFailure");
    state->implCls = zeqkit::LateHandle(late, "_LcFailureIFImpl");
    DefineFailure(m);
    BindSlots();
}
