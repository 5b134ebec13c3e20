// Shared inside module lifestate: the module state, the flag values of the
// lifecycle state mask and the helpers the record list and the state object
// have in common.
#pragma once

#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace lifestate {

namespace py = pybind11;
using zeqkit::ClassBuilder;

// ------------------------------------------------------------ flag values

// Started bits in group order, Stopped bits in reverse group order, Failed
// bits in group order again, the highest eight bits of the mask.
enum : std::uint32_t {
    kIdle = 0,
    kLcStarted = 1u << 0,
    kTMgrStarted = 1u << 1,
    kFwCompStarted = 1u << 2,
    kCoreMainStarted = 1u << 3,
    kUThreadStarted = 1u << 4,
    kXTaskStarted = 1u << 5,
    kMainXTaskStarted = 1u << 6,
    kMiscCompStarted = 1u << 7,
    kMiscCompStopped = 1u << 8,
    kMainXTaskStopped = 1u << 9,
    kXTaskStopped = 1u << 10,
    kUThreadStopped = 1u << 11,
    kCoreMainStopped = 1u << 12,
    kFwCompStopped = 1u << 13,
    kTMgrStopped = 1u << 14,
    kLcStopped = 1u << 15,
    kLcFailed = 1u << 16,
    kTMgrFailed = 1u << 17,
    kFwCompFailed = 1u << 18,
    kCoreMainFailed = 1u << 19,
    kUThreadFailed = 1u << 20,
    kXTaskFailed = 1u << 21,
    kMainXTaskFailed = 1u << 22,
    kMiscCompFailed = 1u << 23,
};
constexpr std::uint32_t kCoreStarted = kLcStarted | kTMgrStarted | kCoreMainStarted;

inline bool AnyFailed(std::uint32_t m) { return m >= kLcFailed; }

// The fifteen transition requests, in declaration order.
enum TransReq { kTrLcFailed, kTrLcStarted, kTrLcStopped, kTrTMgrFailed, kTrTMgrStarted, kTrTMgrStopped,
                kTrFwSrvFailed, kTrFwSrvStarted, kTrFwSrvStopped, kTrXTaskFailed, kTrXTaskStarted,
                kTrXTaskStopped, kTrMiscCompFailed, kTrMiscCompStarted, kTrMiscCompStopped, kTrCount };

// Kind of a request by its index: failure, start, stop in turn per group.
inline bool TrIsFailure(int k) { return k % 3 == 0; }
inline bool TrIsStart(int k) { return k % 3 == 1; }
inline bool TrIsStop(int k) { return k % 3 == 2; }

// ------------------------------------------------------------ module state

// The native state of a lifecycle state object (lifestate_state.cpp).
struct StateCore;

// Everything resolved at load; written only by the init function.
struct Refs {
    py::object vlogport;       // the module, for _LogOEC and the mode switches
    py::object baseTools;      // _BaseTools
    py::object errorImpact;    // _EErrorImpact
    py::object logErrorCode;   // _LogErrorCode
    py::object absCoreTask;    // _AbsCoreTask
    py::object taskTools;      // _TaskTools
    py::object lcCompID;       // _ELcCompID
    py::object lcFailure;      // _LcFailure
    py::object execCmd;        // _EExecutionCmdID
    py::object bitMask;        // _EBitMask
    py::object fwErrorCode;    // _EFwErrorCode
    zeqkit::CodeReport report;  // code-only fatal reports
    py::object fatalLog;       // _FatalLog
    py::object lifeFrcView;    // _LifeFrcView
    zeqkit::TextDb texts;

    // _CommonDefines texts.
    py::object strEmpty, space, dash, lf, tab;

    // Component ids the derivations compare with.
    py::object cidLifeMgr, cidTMgr, cidFwSrv, cidXTask, cidCoreMain, cidMainXTask;

    // This module's classes.
    py::object flagCls, transReqCls, frcTaskTypeCls, preCheckCls, frcRecordCls, frcRecMgrCls, lifeStateCls;
    std::array<py::object, kTrCount> transReqs;  // members in declaration order
    long long trValues[kTrCount] = {};           // and their values

    // Slots.
    zeqkit::Slot rmAr;                        // _FrcRecMgr.__ar
    zeqkit::StateSlot<StateCore> stL;         // _LifeState.__l: the native state (read-only from Python)
    zeqkit::Slot stM, stRM;                   // _LifeState.__m, __rm
    std::array<zeqkit::Slot, 13> pcr;         // _TransReqPreCheckResult fields, in declared order
};
extern zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ helpers

inline py::object Text(const char* id) { return refs->texts.Raw(id); }

template <typename... A>
py::object Fmt(const char* id, A&&... a) {
    return Text(id).attr("format")(std::forward<A>(a)...);
}

inline py::object SlotGet(const zeqkit::Slot& s, py::handle self) {
    PyObject* v = s.Get(self.ptr());
    if (!v) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}
inline void SlotSet(const zeqkit::Slot& s, py::handle self, py::handle v) {
    if (s.Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

inline py::object Flag(std::uint32_t v) { return refs->flagCls(v); }

// The type name of an object (its class's __name__).
inline py::object TypeName(py::handle o) {
    PyObject* n = PyType_GetName(Py_TYPE(o.ptr()));
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// Whether obj is an _AbsCoreTask (whose isValid holds).
bool IsValidCoreTask(py::handle obj);
bool IsAbsCoreTask(py::handle obj);

// Reports a violated rule or invariant (the state class's _RaiseException).
void RaiseException(py::handle msg);

// The compact name of a transition request by index (from the text database).
py::object TrCompactName(int k);

// ------------------------------------------------------------ record list

// Operations of _FrcRecMgr on a list object; the state object calls them
// directly while it holds its lock.
namespace frc {
Py_ssize_t Size(py::handle rm);
py::object First(py::handle rm);
py::object Find(py::handle rm, py::handle cid, py::handle atask);
bool Add(py::handle rm, py::handle cid, py::handle ferr, py::handle atask);
py::object ToString(py::handle rm);
void CleanUp(py::handle rm);
// Takes a record out of the list again and cleans it up; an emptied list
// goes back to having no sequence.
void Drop(py::handle rm, py::handle rec);
// An empty sequence (left by a record whose construction failed) goes.
void DropEmpty(py::handle rm);
// The last record of the list, or None.
py::object Last(py::handle rm);
// A new independent view of a record.
py::object CloneView(py::handle rec);
}  // namespace frc

// ------------------------------------------------------------ definitions

void DefineFlags(py::module_& m, const py::object& fwIntFlag);
void DefineTransReq(py::module_& m, const py::object& fwIntEnum);
void DefineFrcTaskType(py::module_& m, const py::object& fwIntFlag);
void DefinePreCheckResult(py::module_& m);
void DefineFrcRecord(py::module_& m);
void DefineFrcRecMgr(py::module_& m);
void DefineLifeState(py::module_& m, const py::object& iface);

}  // namespace lifestate
