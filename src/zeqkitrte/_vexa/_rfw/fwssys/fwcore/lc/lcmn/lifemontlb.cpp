// Lifecycle time-limit barriers: the records the lifecycle monitor keeps for
// every task it watches.
//
//   - _ELcCeaseTLBState, _ELcCeaseGateFlag: the cease states a task passes
//     during a coordinated shutdown and the gates opened for it (this file);
//   - _LcStaticTLB, _LcDynamicTLB, _LcDummyDynamicTLB: the fixed and the
//     reported part of a task's record, and the placeholder record
//     (lifemontlb_records.cpp);
//   - _LcCeaseTLB: the cease record (lifemontlb_cease.cpp);
//   - _TlbAlarmStatus, _LcTLB: the life-sign alarm status and the task
//     monitor record (lifemontlb_monitor.cpp).
//
// The per-cycle paths (a task's reports, the monitor's check of every task,
// the cease loop's counter, hops and gate queries, and the read properties)
// are functions of the C API reading the records' slots through their slot
// descriptors; construction, clean-up and the text forms are thin.
//
// Threading: the enumerations are immutable. The records' own rules are at
// the head of their files. Lock order for the records: the monitor's data
// mutex, then a cease record's mutex (the task's), then the monitor's API
// mutex (reached by asking the monitor's _isCsds... flags). Nothing here
// takes the monitor's data mutex.
#include "lifemontlb_int.hpp"
#include <zeqkit/extmodule.hpp>

#include <datetime.h>

#include <ctime>
#include <optional>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;

namespace lmt {

// Filled while the module is initialised; the functions below read types, names and API tables
// from it and need that to have happened.
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ time stamps

long long WallUS() {
    // Microseconds since the epoch, with the remaining nanoseconds cut off: 2 s and 1,500,999 ns
    // give 2,001,500. This clock can jump when the system time is set, so it suits display rather
    // than measuring spans.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}
long long MonoNS() {
    // Nanoseconds from a clock that setting the system time does not move backwards. The value has
    // meaning only as a difference to another reading, not as a date.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {
PyObject* StampNew(PyTypeObject* type, PyObject*, PyObject*) {
    // The allocation gives raw zeroed memory, so the two atomics are constructed in place. Both
    // take the current time, which means a new stamp already counts as updated. Constructor
    // arguments are ignored.
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&AsStamp(o)->wallUS) std::atomic<long long>(WallUS());
    new (&AsStamp(o)->monoNS) std::atomic<long long>(MonoNS());
    return o;
}
void StampDealloc(PyObject* self) {
    // The type is read before the object's memory is given back, and its reference is dropped
    // last: an instance of a heap type owns a reference to its type. The atomics need no
    // destructor call.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}
PyType_Slot kStampSlots[] = {
    {Py_tp_doc, const_cast<char*>("Update time of a task record: wall-clock and monotonic stamp.")},
    {Py_tp_new, reinterpret_cast<void*>(StampNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(StampDealloc)},
    {0, nullptr},
};
}  // namespace

py::object NewStamp() {
    // Calls the constructor function directly instead of going through a Python call; DefineStamp
    // must have set stampType before.
    return Own(StampNew(refs->stampType, nullptr, nullptr));
}
void Restamp(PyObject* stamp) {
    // The wall time is written first and the monotonic time with release, so a reader that sees
    // the new monoNS through an acquire load also sees this wall time or a later one. The pair is
    // not written as one unit: a reader can meet the new wall time with the old monotonic one.
    AsStamp(stamp)->wallUS.store(WallUS(), std::memory_order_relaxed);
    AsStamp(stamp)->monoNS.store(MonoNS(), std::memory_order_release);
}
py::object StampDateTime(PyObject* stamp) {
    // Anything that is not a stamp, such as None, yields None instead of an error.
    if (!IsStamp(stamp)) return py::none();
    const long long us = AsStamp(stamp)->wallUS.load(std::memory_order_acquire);
    long long sec = us / 1000000LL;
    long long frac = us % 1000000LL;
    // C++ division rounds towards zero, but the datetime needs a fraction from 0 to 999999. For -1
    // the division gives second 0 and fraction -1, which becomes second -1 and fraction 999999.
    if (frac < 0) {
        frac += 1000000LL;
        --sec;
    }
    const time_t t = static_cast<time_t>(sec);
    tm lt{};
    // Converts to local time, and the resulting datetime carries no time zone. A value the C
    // library cannot convert raises OverflowError.
    if (!localtime_r(&t, &lt)) {
        PyErr_SetString(PyExc_OverflowError, "time stamp out of range");
        throw py::error_already_set();
    }
    // The C structure counts years from 1900 and months from 0, hence the offsets. A leap second
    // reported as 60 is held at 59, because datetime accepts no higher second.
    return Own(PyDateTime_FromDateAndTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                                          lt.tm_sec > 59 ? 59 : lt.tm_sec, static_cast<int>(frac)));
}

void DefineStamp(py::module_& m) {
    // Loads the datetime C API into this source file's own pointer. StampDateTime builds its
    // result through that pointer, so this has to run before its first use; on failure the pointer
    // stays null and the Python error is passed on.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    // Static, so the characters behind the type's name stay valid for as long as the type may
    // refer to them.
    static const std::string name = std::string(py::str(m.attr("__name__"))) + "._TlbStamp";
    // The type holds no Python references, so it needs no garbage collector support. It is
    // immutable from Python and, without the base-type flag, cannot be subclassed.
    PyType_Spec spec{name.c_str(), static_cast<int>(sizeof(StampObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kStampSlots};
    PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
    if (!t) throw py::error_already_set();
    refs->stampType = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

// ------------------------------------------------------------ shared helpers

py::object LcMonitor(const py::object& mon) {
    // Answers the monitor itself when it can be used, otherwise None, so callers need just one
    // None check. A native monitor is asked through its function table; other objects go through
    // attributes, where a dummy monitor is turned away before its validity is asked.
    if (mon.is_none()) return py::none();
    if (const auto* api = NativeMonitor(mon.ptr())) return api->IsValid(mon.ptr()) ? mon : py::none();
    if (AttrTrue(mon.ptr(), refs->n.isDummyMonitor)) return py::none();
    if (!AttrTrue(mon.ptr(), refs->n.isValid)) return py::none();
    return mon;
}

void LoadMonitorApi(PyObject* mon) {
    // Once a table is stored, later calls return here. The acquire load pairs with the release
    // store at the end, so a thread that sees the pointer also sees what was written before it.
    if (mon == Py_None || refs->monApi.load(std::memory_order_acquire)) return;
    // Only once the monitor's module is loaded: a registration never imports
    // it, and a table that cannot be had leaves the attribute path.
    py::object name = Own(PyUnicode_FromString("zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemonimpl"));
    PyObject* mod = PyImport_GetModule(name.ptr());
    if (!mod) {
        // A missing module is an expected case. The pending error, if any, is dropped and monApi
        // stays null, so a later call tries again.
        PyErr_Clear();
        return;
    }
    // The reference served only to show that the module is loaded.
    Py_DECREF(mod);
    const auto* api = zeqkit::ImportApi<zeqkit::capi::LifeMonImplApi>(
        zeqkit::capi::kLifeMonImplModule, zeqkit::capi::kLifeMonImplApiName, zeqkit::capi::kLifeMonImplApiVersion);
    if (!api) {
        PyErr_Clear();
        return;
    }
    refs->monApi.store(api, std::memory_order_release);
}

py::object FormatText(const char* id, std::initializer_list<py::handle> values) {
    // Looks the text up by its ID and calls its format method with the values as positional
    // arguments. Their order therefore has to match the placeholders: "{} of {}" with 3 and 7
    // gives "3 of 7".
    py::str text = refs->texts.Str(id);
    py::tuple args(values.size());
    std::size_t i = 0;
    for (py::handle v : values) args[i++] = v;
    return Own(PyObject_Call(Attr(text.ptr(), refs->n.format).ptr(), args.ptr(), nullptr));
}

py::object StaticTaskName(PyObject* staticRec) {
    // None is passed through at both levels: no static record, or a record without an emblem,
    // gives None rather than an attribute error.
    if (staticRec == Py_None) return py::none();
    // A record of the known static class is read through its slot descriptor; an object of another
    // type takes the ordinary attribute lookup.
    py::object emblem = IsType(staticRec, refs->staticCls) ? Get(refs->stTb, staticRec)
                                                             : Attr(staticRec, refs->n.taskEmblem);
    if (emblem.is_none()) return py::none();
    return Attr(emblem.ptr(), refs->n.dtaskName);
}

namespace {

// Property getter: whether the value equals the named member of the class.
auto IsMember(const ClassHandle& cls, const char* member) {
    // The getter is made before the enumeration is built, so it looks the member up at each call.
    // It keeps just the pointer to the name, which must therefore outlive the class, as the string
    // literals passed here do.
    return [cls, member](py::handle self) {
        return zeqkit::Eq(py::reinterpret_borrow<py::object>(self), cls.attr(member));
    };
}

void DefineCeaseState(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_ELcCeaseTLBState", py::make_tuple(fwIntEnum));
    b.Attr("eNone", py::int_(0));
    // The numeric order carries meaning, because _isCeasing compares by size. A new member placed
    // between eEnterCeasing and eDeceased would count as ceasing.
    b.Attr("eEndingCease", py::int_(85490));
    b.Attr("eRFTPrepareCeasing", py::int_(85491));
    b.Attr("eEnterCeasing", py::int_(85492));
    b.Attr("ePreShutdownPhase", py::int_(85493));
    b.Attr("eShutdownPhase", py::int_(85494));
    b.Attr("eDeceased", py::int_(85495));

    const ClassHandle cls = b.handle();
    auto is = [cls](const char* member) { return IsMember(cls, member); };
    b.Property("_isNone", is("eNone"));
    b.Property("_isPrepareCeasing", is("eRFTPrepareCeasing"));
    b.Property("_isEnterCeasing", is("eEnterCeasing"));
    b.Property("_isCeasing", [cls](py::handle self) {
        const py::object v = py::reinterpret_borrow<py::object>(self);
        // Both bounds are excluded: 85493 and 85494 are ceasing, while 85492 (just entering) and
        // 85495 (deceased) are not.
        return zeqkit::Lt(cls.attr("eEnterCeasing"), v) && zeqkit::Lt(v, cls.attr("eDeceased"));
    });
    b.Property("_isDeceased", is("eDeceased"));
    b.Property("_isEndingCease", is("eEndingCease"));
    // The unique decorator makes the import fail with ValueError if two members are given the same
    // value.
    b.Build({StdAttr("enum", "unique")});
}

void DefineGateFlag(py::module_& m, const py::object& fwIntFlag, const py::object& bitMask) {
    ClassBuilder b(m, "_ELcCeaseGateFlag", py::make_tuple(fwIntFlag));
    // Single bits, so that several opened gates fit in one mask: the ceasing and the pre-shutdown
    // gate together are 3.
    b.Attr("ebfNone", py::int_(0));
    b.Attr("ebfCeasingGate", py::int_(1));
    b.Attr("ebfPreShutdownGate", py::int_(2));
    b.Attr("ebfShutdownGate", py::int_(4));

    const ClassHandle cls = b.handle();
    // The member prefix "ebf" is cut; a value without a name raises the
    // interpreter's type error, as the base's form does.
    b.Property("compactName", [](py::handle self) {
        py::object name = self.attr("name");
        if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        return name[py::slice(3, std::nullopt, std::nullopt)];
    });
    auto is = [cls](const char* member) { return IsMember(cls, member); };
    // These properties compare the whole value, so a combined mask of 3 is neither the ceasing
    // gate (1) nor the pre-shutdown gate (2). For masks with several gates, use the static tests
    // below.
    b.Property("_isNone", is("ebfNone"));
    b.Property("_isCeasingGate", is("ebfCeasingGate"));
    b.Property("_isPreShutdownGate", is("ebfPreShutdownGate"));

    auto isSet = [cls, bitMask](const char* gate) {
        // The gate member is fetched at call time, when the class exists; the mask test itself is
        // left to the shared bit-mask helper.
        return [cls, bitMask, gate](py::object eLcCeaseGateBitMask_) {
            return bitMask.attr("IsEnumBitFlagSet")(eLcCeaseGateBitMask_, cls.attr(gate));
        };
    };
    b.Static("_IsCeasingGateSet", isSet("ebfCeasingGate"), py::arg("eLcCeaseGateBitMask_"));
    b.Static("_IsPreShutdownGateSet", isSet("ebfPreShutdownGate"), py::arg("eLcCeaseGateBitMask_"));
    b.Static("_IsShutdownGateSet", isSet("ebfShutdownGate"), py::arg("eLcCeaseGateBitMask_"));
    b.Static(
        "AddLcCeaseGateFlag",
        [bitMask](py::object eLcCeaseGateBitMask_, py::object eLcCeaseGateBitFlag_) {
            // The extended mask is the return value, so a caller has to store it for the gate to
            // count as opened.
            return bitMask.attr("AddEnumBitFlag")(eLcCeaseGateBitMask_, eLcCeaseGateBitFlag_);
        },
        py::arg("eLcCeaseGateBitMask_"), py::arg("eLcCeaseGateBitFlag_"));
    b.Build({StdAttr("enum", "unique")});
}

}  // namespace

}  // namespace lmt

ZEQKIT_MODULE(lifemontlb, m) {
    using namespace lmt;
    m.doc() = "Lifecycle time-limit barriers: cease states, cease-gate flags and the task records.";
    // Created before anything else, since the steps below and the Define functions write into it
    // or read from it.
    Refs& r = refs.Create();
    py::object ct = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    py::object ct2 = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2");
    const py::object fwIntEnum = ct.attr("_FwIntEnum");
    const py::object fwIntFlag = ct.attr("_FwIntFlag");
    const py::object slotsBase = ct2.attr("_AbsSlotsObject");
    const py::object bitMask = ct2.attr("_EBitMask");
    // The imported bases and helpers are also set as attributes, so Python code can get them from
    // this module by name.
    m.attr("_FwIntEnum") = fwIntEnum;
    m.attr("_FwIntFlag") = fwIntFlag;
    m.attr("_AbsSlotsObject") = slotsBase;
    m.attr("_EBitMask") = bitMask;
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    r.stopWatchCls = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_StopWatch"));
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.texts.Load();
    m.attr("_CoreTDbEngine") = r.texts.Engine();
    m.attr("_ECoreTextID") = r.texts.Ids();
    r.lockApi = zeqkit::ImportLockResApi();
    // A missing native table ends the import with the pending Python error, so the record code
    // does not have to test this pointer for null.
    if (!r.lockApi) throw py::error_already_set();
    r.taskToolsApi = zeqkit::capi::ImportTaskToolsApi();
    if (!r.taskToolsApi) throw py::error_already_set();
    // Taken from the class's own dictionary, which gives the plain function and raises KeyError if
    // the base class does not define __init__ itself.
    r.absInit = zeqkit::Keep(slotsBase.attr("__dict__")["__init__"]);
    r.datetimeNow = zeqkit::Keep(zeqkit::StdAttr("datetime", "datetime").attr("now"));
    r.zero = zeqkit::Keep(py::int_(0));

    // Interned once here, so repeated attribute lookups reuse the same string objects instead of
    // building new ones on each call.
    Names& n = r.n;
    n.isValid = zeqkit::Intern("isValid");
    n.isDummyMonitor = zeqkit::Intern("_isDummyMonitor");
    n.isCsdsEnabled = zeqkit::Intern("_isCsdsEnabled");
    n.isCsdsRunning = zeqkit::Intern("_isCsdsRunning");
    n.isCsdsShutdownGateOpened = zeqkit::Intern("_isCsdsShutdownGateOpened");
    n.hpDivAC = zeqkit::Intern("_hpDivAC");
    n.isShutdown = zeqkit::Intern("isShutdown");
    n.createTLB = zeqkit::Intern("_CreateTLB");
    n.createCeaseTLB = zeqkit::Intern("_CreateCeaseTLB");
    n.lcDynamicTLB = zeqkit::Intern("lcDynamicTLB");
    n.lcStaticTLB = zeqkit::Intern("lcStaticTLB");
    n.isRunning = zeqkit::Intern("isRunning");
    n.isTerminated = zeqkit::Intern("isTerminated");
    n.isCleanedUp = zeqkit::Intern("isCleanedUp");
    n.taskStatus = zeqkit::Intern("taskStatus");
    n.xrNumber = zeqkit::Intern("xrNumber");
    n.budget = zeqkit::Intern("_revisedPerLcMonCycleTotalProcTimespanMS");
    n.clone = zeqkit::Intern("_Clone");
    n.cleanUp = zeqkit::Intern("CleanUp");
    n.dtaskUID = zeqkit::Intern("dtaskUID");
    n.dtaskName = zeqkit::Intern("dtaskName");
    n.taskEmblem = zeqkit::Intern("taskEmblem");
    n.xCard = zeqkit::Intern("xCard");
    n.take = zeqkit::Intern("Take");
    n.takeWait = zeqkit::Intern("TakeWait");
    n.give = zeqkit::Intern("Give");
    n.addGate = zeqkit::Intern("AddLcCeaseGateFlag");
    n.format = zeqkit::Intern("format");
    n.compactName = zeqkit::Intern("compactName");
    n.updateTime = zeqkit::Intern("updateTime");
    n.ceaseAliveCounter = zeqkit::Intern("ceaseAliveCounter");
    // Written in mangled form because Python mangles private names only when compiling a class
    // body, not in lookups made from C++.
    n.sgltnDyn = zeqkit::Intern("_LcDynamicTLB__sgltn");
    n.sgltnCease = zeqkit::Intern("_LcCeaseTLB__sgltn");
    n.dtlb = zeqkit::Intern("_dtlb");

    DefineStamp(m);
    // The two enumerations must exist before the next block, which reads them back from the module
    // and keeps their members.
    DefineCeaseState(m, fwIntEnum);
    DefineGateFlag(m, fwIntFlag, bitMask);
    {
        py::object states = m.attr("_ELcCeaseTLBState");
        const char* names[] = {"eEndingCease", "eRFTPrepareCeasing", "eEnterCeasing", "ePreShutdownPhase",
                               "eShutdownPhase", "eDeceased"};
        // The array follows the numeric order, so states[i] is the member with value 85490 + i;
        // states[2] is eEnterCeasing, 85492. eNone lies outside that run and is kept apart.
        for (int i = 0; i < 6; ++i) r.states[i] = zeqkit::Keep(states.attr(names[i]));
        r.stateNone = zeqkit::Keep(states.attr("eNone"));
        r.stateCls = zeqkit::Keep(states);
        py::object gates = m.attr("_ELcCeaseGateFlag");
        r.gateCls = zeqkit::Keep(gates);
        r.gateNone = zeqkit::Keep(gates.attr("ebfNone"));
        // The index is the bit position: gates[i] has the value 1 << i, so gates[2] is 4.
        r.gates[0] = zeqkit::Keep(gates.attr("ebfCeasingGate"));
        r.gates[1] = zeqkit::Keep(gates.attr("ebfPreShutdownGate"));
        r.gates[2] = zeqkit::Keep(gates.attr("ebfShutdownGate"));
    }
    // The record classes come last, when the names, API tables, states and gates in refs are in
    // place for them.
    DefineStaticAndDynamic(m, slotsBase);
    DefineCease(m, slotsBase);
    DefineAlarmStatus(m, slotsBase);
    DefineMonitorRecord(m, slotsBase);
}
