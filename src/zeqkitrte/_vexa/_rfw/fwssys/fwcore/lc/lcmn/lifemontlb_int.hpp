// Internal header of the module lifemontlb: the module state shared by its
// source files (the task records, the cease record, the alarm status and the
// monitor record) and the small helpers they use.
//
// Process-wide state of the module (all of it in Refs, created once at load
// and never freed):
//   - the class-wide registrations of the lifecycle monitor with the dynamic
//     and the cease records, and the placeholder dynamic record: atomic
//     references, read once per operation into a local;
//   - the placeholder's creation lock (cold; a creation lock of rank 1).
#pragma once

#include <zeqkit/atomicref.hpp>
#include <zeqkit/blockalloc.hpp>
#include <zeqkit/capi/lifemontlb.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/capi/lifemonimpl.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace lmt {

namespace py = pybind11;
using zeqkit::Slot;
using zeqkit::Own;

// The cease states by value.
enum CeaseState : long {
    kNone = 0,
    kEndingCease = 85490,
    kRFTPrepareCeasing = 85491,
    kEnterCeasing = 85492,
    kPreShutdownPhase = 85493,
    kShutdownPhase = 85494,
    kDeceased = 85495,
};
enum Gate : long { kCeasingGate = 1, kPreShutdownGate = 2, kShutdownGate = 4 };

// Interned attribute names, resolved once at load.
struct Names {
    PyObject* isValid;
    PyObject* isDummyMonitor;
    PyObject* isCsdsEnabled;
    PyObject* isCsdsRunning;
    PyObject* isCsdsShutdownGateOpened;
    PyObject* hpDivAC;
    PyObject* isShutdown;
    PyObject* createTLB;
    PyObject* createCeaseTLB;
    PyObject* lcDynamicTLB;
    PyObject* lcStaticTLB;
    PyObject* isRunning;
    PyObject* isTerminated;
    PyObject* isCleanedUp;
    PyObject* taskStatus;
    PyObject* xrNumber;
    PyObject* budget;
    PyObject* clone;
    PyObject* cleanUp;
    PyObject* dtaskUID;
    PyObject* dtaskName;
    PyObject* taskEmblem;
    PyObject* xCard;
    PyObject* take;
    PyObject* takeWait;
    PyObject* give;
    PyObject* addGate;
    PyObject* format;
    PyObject* compactName;
    PyObject* updateTime;
    PyObject* ceaseAliveCounter;
    PyObject* sgltnDyn;  // the mangled class attributes mirrored on registration
    PyObject* sgltnCease;
    PyObject* dtlb;
};

struct Refs {
    PyObject* absInit = nullptr;       // _AbsSlotsObject.__init__
    zeqkit::CodeReport report;         // code-only fatal reports
    PyObject* stopWatchCls = nullptr;  // _StopWatch
    PyObject* datetimeNow = nullptr;   // datetime.datetime.now
    PyTypeObject* stampType = nullptr;
    PyObject* staticCls = nullptr;
    PyObject* dynCls = nullptr;
    PyObject* dummyCls = nullptr;
    PyObject* ceaseCls = nullptr;
    PyObject* alarmCls = nullptr;
    PyObject* tlbCls = nullptr;
    PyObject* stateCls = nullptr;  // _ELcCeaseTLBState
    PyObject* gateCls = nullptr;   // _ELcCeaseGateFlag
    PyObject* states[6] = {};      // eEndingCease .. eDeceased, by value - 85490
    PyObject* stateNone = nullptr; // eNone
    PyObject* gateNone = nullptr;  // ebfNone
    PyObject* gates[3] = {};       // ebfCeasingGate, ebfPreShutdownGate, ebfShutdownGate
    PyObject* zero = nullptr;      // 0
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    const zeqkit::capi::TaskToolsApi* taskToolsApi = nullptr;  // the lifecycle change signal
    zeqkit::TextDb texts;
    Names n{};

    Slot stBU, stTb, stXc;                          // _LcStaticTLB
    Slot dySt, dyBC, dyUt, dyTst, dyXph, dyXrn;     // _LcDynamicTLB
    Slot ceUt, ceTst, ceMd, ceCst, ceCac, ceCgf;    // _LcCeaseTLB
    Slot asC, asBC, asD, asCff;                     // _TlbAlarmStatus
    Slot tlI, tlSw, tlTd, tlTc, tlAs, tlLp;         // _LcTLB

    zeqkit::AtomicRef dynMon;    // _LcDynamicTLB's registered monitor
    zeqkit::AtomicRef ceaseMon;  // _LcCeaseTLB's registered monitor
    zeqkit::AtomicRef dummy;     // the placeholder dynamic record
    zeqkit::KeptMembers dynKept;  // _isDummyTLB and _UpdateDynTLB of the dynamic record class
    zeqkit::capi::LifeMonTlbApi api{};  // the native table, published at load
    // Creation and clean-up of the placeholder. Rank 1 (the creation lock of
    // a singleton): its holder constructs or cleans up the placeholder record
    // and sets the class attribute that names it; it takes no other lock of
    // this module.
    zeqkit::ReentrantLock dummyLock{zeqkit::LockRank::kCreation, "placeholder record creation lock"};
    // The lifecycle monitor's native flag reads, resolved when a monitor
    // registers while its module is loaded (lifemonimpl imports this module,
    // so it cannot be imported at load).
    std::atomic<const zeqkit::capi::LifeMonImplApi*> monApi{nullptr};
};
extern zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ helpers

inline py::object Borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
// The value of a slot; None when it is empty.
inline py::object Get(const Slot& s, PyObject* self) {
    PyObject* v = s.Peek(self);
    return v ? py::reinterpret_steal<py::object>(v) : py::none();
}
inline void Set(const Slot& s, PyObject* self, PyObject* v) {
    if (s.Set(self, v) < 0) throw py::error_already_set();
}
inline bool IsTrue(PyObject* o) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline py::object Attr(PyObject* o, PyObject* name) { return Own(PyObject_GetAttr(o, name)); }
inline bool AttrTrue(PyObject* o, PyObject* name) { return IsTrue(Attr(o, name).ptr()); }
inline PyObject* Arg(PyObject* a) { return a ? a : Py_None; }
inline bool IsType(PyObject* o, PyObject* cls) { return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls)); }

// Binds slot descriptors of a class to the members named (unmangled).
inline void BindSlots(PyObject* cls, const char* clsName, std::initializer_list<std::pair<Slot*, const char*>> slots) {
    for (const auto& [slot, name] : slots) slot->Bind(cls, zeqkit::MangleName(clsName, name));
}

// The cease state member of a stored value (85490..85495), borrowed.
inline PyObject* StateMember(long v) { return refs->states[v - kEndingCease]; }

// A registration as a strong reference (None when nothing is registered).
inline py::object Registered(zeqkit::AtomicRef& r) {
    PyObject* p = r.Load();
    return p ? py::reinterpret_steal<py::object>(p) : py::none();
}
// The registered monitor when it is no placeholder monitor and is valid.
py::object LcMonitor(const py::object& mon);

// The monitor's answers: read natively from a lifecycle monitor of the
// monitor class itself, through its attributes for any other object.
namespace lcmon = zeqkit::capi::lcmon;
inline const zeqkit::capi::LifeMonImplApi* NativeMonitor(PyObject* mon) {
    const auto* api = refs->monApi.load(std::memory_order_acquire);
    return api && Py_TYPE(mon) == api->monitorType ? api : nullptr;
}
inline bool MonFlag(PyObject* mon, std::uint32_t bit, PyObject* name) {
    if (const auto* api = NativeMonitor(mon)) return (api->StateWord(mon) & bit) != 0;
    return AttrTrue(mon, name);
}
// The same, an attribute's answer passed on unchanged.
inline py::object MonFlagObj(PyObject* mon, std::uint32_t bit, PyObject* name) {
    if (const auto* api = NativeMonitor(mon)) return py::bool_((api->StateWord(mon) & bit) != 0);
    return Attr(mon, name);
}
inline bool MonIsDummy(PyObject* mon) { return NativeMonitor(mon) ? false : AttrTrue(mon, refs->n.isDummyMonitor); }
inline py::object MonPhase(PyObject* mon) {
    if (const auto* api = NativeMonitor(mon)) return Own(api->Phase(mon));
    return Attr(mon, refs->n.hpDivAC);
}
// Resolves the native table when mon is given and its module is loaded.
void LoadMonitorApi(PyObject* mon);

// A text of the database, filled positionally.
py::object FormatText(const char* id, std::initializer_list<py::handle> values);
// The task name of a static record (its emblem copy's dtaskName), or None.
py::object StaticTaskName(PyObject* staticRec);


// ------------------------------------------------------------ time stamps
//
// The update time of a dynamic or cease record: the wall-clock microseconds
// (answered as the local datetime when read) and a monotonic stamp taken
// with it (for spans that a change of the system clock must not distort).
// Each part is one atomic; a reader may see the parts of two consecutive
// stamps together.
struct StampObject {
    PyObject_HEAD
    std::atomic<long long> wallUS;
    std::atomic<long long> monoNS;
};
long long WallUS();
long long MonoNS();
py::object NewStamp();
inline bool IsStamp(PyObject* o) { return Py_TYPE(o) == refs->stampType; }
inline StampObject* AsStamp(PyObject* o) { return reinterpret_cast<StampObject*>(o); }
void Restamp(PyObject* stamp);
// The local datetime of a stamp; None for anything that is no stamp.
py::object StampDateTime(PyObject* stamp);

// ------------------------------------------------------------ record queries used across the files

// Dynamic record (native for instances of the class, looked up otherwise).
bool DynIsCleanedUp(PyObject* td);
bool DynIsRunning(PyObject* td);
bool DynIsTerminated(PyObject* td);
py::object DynStatic(PyObject* td);      // lcStaticTLB
py::object DynTaskStatus(PyObject* td);  // taskStatus
py::object DynXrNumber(PyObject* td);    // xrNumber
// Cease record.
py::object CeaseAliveCounterOf(PyObject* tc);
// Alarm status: the counter and one update, as _UpdateLSA.
py::object AlarmCounter(PyObject* as);
void AlarmUpdate(PyObject* as, PyObject* ctr, PyObject* diff);

// Class definitions, run at load in this order.
void DefineStamp(py::module_& m);
void DefineStaticAndDynamic(py::module_& m, const py::object& slotsBase);
void DefineCease(py::module_& m, const py::object& slotsBase);
void DefineAlarmStatus(py::module_& m, const py::object& slotsBase);
void DefineMonitorRecord(py::module_& m, const py::object& slotsBase);

}  // namespace lmt
