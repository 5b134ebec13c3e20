// The API access point (_CoreApiConnectorAP): the one place through which
// the framework-control calls and the task look-ups of the system reach the
// running framework. At most one connector (the lifecycle manager, derived
// from _CoreApiConnector) is published here, together with its re-entrant
// API lock, which becomes the access lock. While one is published every
// query and command is forwarded to the connector's front operation of the
// same row; while none is, each answers a fixed disconnected answer of its
// own. The class is static: its state is two class-level references, every
// operation is a static method, and it reports nothing itself.
//
// State. The access lock (__theCAL) and the published connector
// (__theFwCN) are two atomic references of this module (atomicref.hpp):
// each read hands out a strong reference to what was stored at that moment,
// so a caller keeps both objects alive for its whole call and a withdrawal in
// between never frees what it uses. The class attributes of the same names
// show the references as they stand after each change (they are written
// after the references, and read by nobody here).
//
// Per call. The disconnected case is one atomic load of the lock reference.
// Otherwise: while no thread holds the lock, the connector reference is
// copied between two reads of the lock's generation (the lock announced, not
// counted); else the lock reference copied once, the lock taken only to copy
// the connector reference and given back on every way out, and the connector
// called outside the lock by the interned name of its front operation (a
// subclass may override it) with the arguments as they came. The lock is
// the connector's: a _NativeRLock is taken natively, any other lock through
// its context-manager surface (mutexscope.hpp); a wait for it detaches from
// the interpreter. The queries asked per message (_APIsCoreApiConnected,
// _APIsLcErrorFree, _APGetCurXTask, _APGetXTask) are fast-call functions of
// the module's function table and are offered to native callers in the
// module's table (capi/coreapiconnap.hpp), where the connection test and the
// error-free query that a send asks in a row can share one copy (the test
// calls nothing, so the pair answers as the two calls would have with no
// change of the connector between them).
//
// Locks: the access lock (the connector's API lock, rank 2) is held only to
// copy or replace the connector reference and the class attributes that
// show it; nothing else runs under it. The references themselves are read
// and swapped without a lock. What a replacement lets go is released
// after the access lock is given back.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/coreapiconnap.hpp>
#include <zeqkit/capi/lifemgr.hpp>
#include <zeqkit/capi/pcfaulthandler.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <atomic>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

struct Refs {
    zeqkit::AtomicRef cal;   // __theCAL: the access lock
    zeqkit::AtomicRef fwcn;  // __theFwCN: the published connector
    zeqkit::LateLockResApi lockApi;  // noted when a lock is handed in

    PyObject* cls = nullptr;           // _CoreApiConnectorAP
    PyObject* lcErrorFree = nullptr;   // _LcFailure.IsLcErrorFree
    PyObject* lcGetFailure = nullptr;  // _LcFailure._GetLcFailure
    PyObject* zero = nullptr;          // 0
    PyObject* kwTimeout = nullptr;     // ("timeout_",)
    PyObject* nCAL = nullptr;          // "_CoreApiConnectorAP__theCAL"
    PyObject* nFwCN = nullptr;         // "_CoreApiConnectorAP__theFwCN"
    // The connector's front operations.
    PyObject* nIsLcErrorFree = nullptr;
    PyObject* nIsXTaskRunning = nullptr;
    PyObject* nGetLcFailure = nullptr;
    PyObject* nGetXTask = nullptr;
    PyObject* nGetCurXTask = nullptr;
    PyObject* nGetCurRcTask = nullptr;
    PyObject* nStop = nullptr;
    PyObject* nJoin = nullptr;
    PyObject* nJoinTasks = nullptr;
    PyObject* nJoinProcs = nullptr;
    PyObject* nTerminate = nullptr;

    // The two front operations asked per message, straight through the C
    // methods the connector's class holds (by name once it holds others).
    zeqkit::KeptMethod callIsLcErrorFree, callGetCurXTask;

    // The fault handler's table once its module is loaded: it counts the
    // failures in processing (none before it is loaded).
    zeqkit::LoadedApi<zeqkit::capi::PcFaultHandlerApi> faultApi{
        zeqkit::capi::kPcFaultHandlerModule, zeqkit::capi::kPcFaultHandlerApiName,
        zeqkit::capi::kPcFaultHandlerApiVersion};
    // The lifecycle manager's table once its module is loaded (no start
    // before).
    zeqkit::LoadedApi<zeqkit::capi::LifeMgrApi> lifeMgr{zeqkit::capi::kLifeMgrApiKey};

    zeqkit::capi::CoreApiConnApApi api{};  // published as _CAPI
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ the copies

// Copies the published connector into out (empty when none is published):
// the lock reference copied once, the lock held for the copy only. 0, or -1
// with an exception set (the take was interrupted, or the lock refused it).
int CopyConnector(Ref& out) {
    if (!refs->cal.IsSet()) return 0;  // disconnected: one atomic load
    // No holder meanwhile, with no count on the lock (every sender would
    // write it per message): its generation read while it is announced,
    // the copy made, then the same lock still stored at that generation and
    // the copy still the stored connector, so the copy is what was stored
    // while the lock stood unheld (a clearing without the lock changes no
    // generation). A lock held, or any change around the copy, takes the
    // way below.
    const auto* lapi = refs->lockApi.Get();
    PyObject* seen = nullptr;
    const unsigned long mark = refs->cal.WithStored([&](PyObject* l) noexcept {
        seen = l;
        return l && lapi && Py_IS_TYPE(l, lapi->rlockType) ? zeqkit::lockres::NativeLock(l).UnheldMark() : 1ul;
    });
    if (!seen) return 0;
    if (!(mark & 1u)) {
        out = Ref(refs->fwcn.Load());
        if (refs->cal.WithStored([&](PyObject* l) noexcept {
                return l == seen && Py_IS_TYPE(l, lapi->rlockType) &&
                       zeqkit::lockres::NativeLock(l).StillUnheld(mark) && refs->fwcn.Is(out.get());
            }))
            return 0;
        out = Ref();
    }
    Ref lock(refs->cal.Load());
    if (!lock) return 0;
    // No holder meanwhile: the copy is the one a take would have made.
    if (zeqkit::ReadAsUnder(refs->lockApi.Get(), lock.get(), [&] { out = Ref(refs->fwcn.Load()); })) return 0;
    out = Ref();
    zeqkit::MutexHold hold;
    if (zeqkit::TakeOrRaise(hold, refs->lockApi.Get(), lock.get(), "the access lock") < 0) return -1;
    out = Ref(refs->fwcn.Load());
    return hold.Give();
}

// ---------------------------------------------------------------- queries

int IsConnected() {
    Ref cn;
    if (CopyConnector(cn) < 0) return -1;
    return cn ? 1 : 0;
}

// The error-free query with a copy the caller made (cn null: none published).
PyObject* IsLcErrorFreeOf(PyObject* cn) {
    if (!cn) return PyObject_Vectorcall(refs->lcErrorFree, nullptr, 0, nullptr);
    return refs->callIsLcErrorFree.Call(cn);
}

PyObject* IsLcErrorFree() {
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    return IsLcErrorFreeOf(cn.get());
}

// The current task with a copy the caller made (cn null: none published).
PyObject* GetCurXTaskOf(PyObject* cn) {
    if (!cn) Py_RETURN_NONE;
    return refs->callGetCurXTask.Call(cn);
}

PyObject* GetCurXTask() {
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    return GetCurXTaskOf(cn.get());
}

// One copy for several queries in a row: 1 (*out set), 0 (none published,
// *out null), or -1 with an exception set.
int Connector(PyObject** out) {
    Ref cn;
    *out = nullptr;
    if (CopyConnector(cn) < 0) return -1;
    *out = cn.release();
    return *out ? 1 : 0;
}

// xtUID null: the default 0.
PyObject* GetXTask(PyObject* xtUID) {
    if (!xtUID) return GetCurXTask();
    const int isZero = PyObject_RichCompareBool(xtUID, refs->zero, Py_EQ);
    if (isZero < 0) return nullptr;
    if (isZero) return GetCurXTask();
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    if (!cn) Py_RETURN_NONE;
    return zeqkit::CallMethodVec(cn.get(), refs->nGetXTask, {xtUID});
}

// A row without arguments: disconnected answers answer.
PyObject* Row(PyObject* name, PyObject* answer) {
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    if (!cn) return Py_NewRef(answer);
    return zeqkit::CallMethodVec(cn.get(), name);
}

// A join row: the connector's two values as a new pair.
PyObject* JoinRow(PyObject* name, PyObject* list, PyObject* timeout) {
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    if (!cn) return zeqkit::capi::NoJoinPair();
    Ref r(zeqkit::CallMethodVec(cn.get(), name, {list ? list : Py_None, timeout ? timeout : Py_None}, refs->kwTimeout));
    if (!r) return nullptr;
    return zeqkit::capi::NewPairOf(r.get());
}

// ------------------------------------------------------- the publication

// Sets the class attributes to what the references hold now. The values
// they replace move into oldCal and oldCn, for the caller to release after
// its lock. 0, or -1 with an exception set.
int ShowState(Ref& oldCal, Ref& oldCn) {
    oldCal = Ref(PyObject_GetAttr(refs->cls, refs->nCAL));
    oldCn = Ref(PyObject_GetAttr(refs->cls, refs->nFwCN));
    if (!oldCal || !oldCn) return -1;
    Ref cal(refs->cal.Load()), cn(refs->fwcn.Load());
    if (PyObject_SetAttr(refs->cls, refs->nCAL, cal ? cal.get() : Py_None) < 0) return -1;
    return PyObject_SetAttr(refs->cls, refs->nFwCN, cn ? cn.get() : Py_None);
}

// _APSetCoreApiConnector(fwConnecctor_, connAccessLck_): takes the access
// lock (the connector holds it already: entered again). What it replaces is
// released after the lock is given back.
PyObject* SetConnector(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_APSetCoreApiConnector", {"fwConnecctor_", "connAccessLck_"}, 2, args, nargsf, kwnames,
                          a))
        return nullptr;
    PyObject* cn = a[0] == Py_None ? nullptr : a[0];
    if (a[1] != Py_None) {
        refs->lockApi.Note();
        refs->cal.SetIfEmpty(a[1]);  // adopted only while none is set, without the lock
    }
    Ref lock(refs->cal.Load());
    if (!lock) Py_RETURN_NONE;  // no lock, now or before: nothing is published
    Ref oldCn, oldLock, shownCal, shownCn;
    zeqkit::MutexHold hold;
    if (zeqkit::TakeOrRaise(hold, refs->lockApi.Get(), lock.get(), "the access lock") < 0) return nullptr;
    oldCn = Ref(refs->fwcn.Exchange(cn));
    if (!cn) oldLock = Ref(refs->cal.Exchange(nullptr));  // a withdrawal forgets the lock
    const int shown = ShowState(shownCal, shownCn);
    if (hold.Give() < 0 || shown < 0) return nullptr;
    Py_RETURN_NONE;
}

// _DepInjection(dinjCmd_): both references cleared for every command, the
// connector first, without the lock.
PyObject* DepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_DepInjection", {"dinjCmd_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref oldCn(refs->fwcn.Exchange(nullptr));
    Ref oldLock(refs->cal.Exchange(nullptr));
    Ref shownCal, shownCn;
    if (ShowState(shownCal, shownCn) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------- the entry points

PyObject* FnIsConnected(PyObject*, PyObject*) {
    const int r = IsConnected();
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}
PyObject* FnIsDisconnected(PyObject*, PyObject*) {
    const int r = IsConnected();
    return r < 0 ? nullptr : zeqkit::Bool(r == 0);
}
PyObject* FnIsLcErrorFree(PyObject*, PyObject*) { return IsLcErrorFree(); }
PyObject* FnGetLcFailure(PyObject*, PyObject*) {
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    if (!cn) return PyObject_Vectorcall(refs->lcGetFailure, nullptr, 0, nullptr);
    return zeqkit::CallMethodVec(cn.get(), refs->nGetLcFailure);
}
PyObject* FnIsXTaskRunning(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_APIsXTaskRunning", {"xtUID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    if (!cn) Py_RETURN_FALSE;
    return zeqkit::CallMethodVec(cn.get(), refs->nIsXTaskRunning, {a[0]});
}
PyObject* FnGetXTask(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_APGetXTask", {"xtUID_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return GetXTask(a[0]);
}
PyObject* FnGetCurXTask(PyObject*, PyObject*) { return GetCurXTask(); }
PyObject* FnGetCurRcTask(PyObject*, PyObject*) { return Row(refs->nGetCurRcTask, Py_None); }
// The failures that task threads are processing, waited for (bounded: the
// fault handler's bound, at least atLeast seconds; the bound running out is
// reported); -1 with an exception set.
int SettleFailures(double atLeast = 0.0) {
    if (const zeqkit::capi::PcFaultHandlerApi* fh = refs->faultApi.GetChecked())
        return fh->WaitFailures(atLeast) < 0 ? -1 : 0;
    return PyErr_Occurred() ? -1 : 0;
}
// A failure that a task's thread is processing is recorded before the stop
// takes the framework main out of its running state (bounded: a stop with
// none in processing goes on at once).
PyObject* FnStopFW(PyObject*, PyObject*) {
    if (SettleFailures() < 0) return nullptr;
    return Row(refs->nStop, Py_False);
}
// The join ends the lifecycle, whose result must hold the failures task
// threads are still processing (one raised just before or during the stop):
// they are waited for first, as long as a join waits for a task's end.
constexpr double kJoinFailureSettleSec = 30.0;
// Only the program's own thread waits: a join asked from a task's thread is
// refused by the lifecycle manager (it joins nothing, so it must not wait for
// other tasks' failures first), and the connector is asked nothing more.
// Before either, a set-up that a keyboard interrupt took the start call away
// from is waited for: the connector comes with its end.
PyObject* FnJoinFW(PyObject*, PyObject*) {
    if (_PyOS_IsMainThread()) {
        const zeqkit::capi::LifeMgrApi* lm = refs->lifeMgr.GetChecked();
        if (lm ? lm->AwaitLeftSetUp() < 0 : PyErr_Occurred() != nullptr) return nullptr;
        if (SettleFailures(kJoinFailureSettleSec) < 0) return nullptr;
    }
    return Row(refs->nJoin, Py_False);
}
PyObject* FnJoinTasks(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_APJoinTasks", {"tasks_", "timeout_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return JoinRow(refs->nJoinTasks, a[0], a[1]);
}
PyObject* FnJoinProcesses(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_APJoinProcesses", {"procs_", "timeout_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return JoinRow(refs->nJoinProcs, a[0], a[1]);
}
PyObject* FnTerminateProcesses(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_APTerminateProcesses", {"procs_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    Ref cn;
    if (CopyConnector(cn) < 0) return nullptr;
    if (!cn) return PyLong_FromLong(0);
    return zeqkit::CallMethodVec(cn.get(), refs->nTerminate, {a[0] ? a[0] : Py_None});
}

// The static methods, in the class's declaration order.
PyMethodDef kStatics[] = {
    ZEQ_NOARG("_APIsCoreApiConnected", FnIsConnected, "Whether a connector is published."),
    ZEQ_NOARG("_APIsLcErrorFree", FnIsLcErrorFree, "Whether the lifecycle is free of errors."),
    ZEQ_FAST("_APIsXTaskRunning", FnIsXTaskRunning, "_APIsXTaskRunning(xtUID_): whether that task runs."),
    ZEQ_NOARG("_APGetLcFailure", FnGetLcFailure, "The lifecycle failure object, or None."),
    ZEQ_FAST("_APGetXTask", FnGetXTask, "_APGetXTask(xtUID_=0): the task of that unique id (0: the current one)."),
    ZEQ_NOARG("_APGetCurXTask", FnGetCurXTask, "The calling thread's task, or None."),
    ZEQ_NOARG("_APGetCurRcTask", FnGetCurRcTask, "The calling thread's callback-based task, or None."),
    ZEQ_NOARG("_APStopFW", FnStopFW, "Asks the framework to stop."),
    ZEQ_NOARG("_APJoinFW", FnJoinFW, "Joins the framework."),
    ZEQ_FAST("_APJoinTasks", FnJoinTasks, "_APJoinTasks(tasks_=None, timeout_=None): (number joined, not joined)."),
    ZEQ_FAST("_APJoinProcesses", FnJoinProcesses,
             "_APJoinProcesses(procs_=None, timeout_=None): (number joined, not joined)."),
    ZEQ_FAST("_APTerminateProcesses", FnTerminateProcesses,
             "_APTerminateProcesses(procs_=None): the number of child processes terminated."),
    ZEQ_FAST("_APSetCoreApiConnector", SetConnector,
             "_APSetCoreApiConnector(fwConnecctor_, connAccessLck_): publishes a connector (None withdraws)."),
    ZEQ_FAST("_DepInjection", DepInjection, "_DepInjection(dinjCmd_): clears the connector and the access lock."),
    ZEQ_NOARG("__IsFwApiDisconnected", FnIsDisconnected, "Whether no connector is published."),
    {nullptr, nullptr, 0, nullptr},
};


void DefineAccessPoint(py::module_& m) {
    ClassBuilder b(m, "_CoreApiConnectorAP", py::tuple());
    b.Doc("The API access point: forwards framework-control calls and task look-ups to the published connector.");
    b.Slots({});
    b.Attr("__theCAL", py::none());
    b.Attr("__theFwCN", py::none());
    b.EmptyInit();
    for (PyMethodDef* d = kStatics; d->ml_name; ++d) {
        PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), *d);
        if (!sm) throw py::error_already_set();
        b.Attr(d->ml_name, py::reinterpret_steal<py::object>(sm));
    }
    refs->cls = zeqkit::Keep(b.Build());
    refs->nCAL = zeqkit::Intern(b.Mangle("__theCAL").c_str());
    refs->nFwCN = zeqkit::Intern(b.Mangle("__theFwCN").c_str());
}

void PublishTable(py::module_& m) {
    zeqkit::capi::CoreApiConnApApi& a = refs->api;
    a.version = zeqkit::capi::kCoreApiConnApApiVersion;
    a.IsCoreApiConnected = IsConnected;
    a.IsLcErrorFree = IsLcErrorFree;
    a.GetCurXTask = GetCurXTask;
    a.GetXTask = GetXTask;
    a.Connector = Connector;
    a.IsLcErrorFreeOf = IsLcErrorFreeOf;
    a.GetCurXTaskOf = GetCurXTaskOf;
    if (zeqkit::PublishApi(m.ptr(), &a, zeqkit::capi::kCoreApiConnApApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(coreapiconnap, m) {
    m.doc() = "The API access point of the framework-control calls and task look-ups.";
    Refs& r = refs.Create();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    const py::object lcFailure = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IXTask");
    r.lcErrorFree = zeqkit::Keep(lcFailure.attr("IsLcErrorFree"));
    r.lcGetFailure = zeqkit::Keep(lcFailure.attr("_GetLcFailure"));
    r.zero = zeqkit::Keep(py::int_(0));
    r.kwTimeout = zeqkit::Keep(py::make_tuple(py::str("timeout_")));
    r.nIsLcErrorFree = zeqkit::Intern("_FwCNIsLcErrorFree");
    r.nIsXTaskRunning = zeqkit::Intern("_FwCNIsXTaskRunning");
    r.nGetLcFailure = zeqkit::Intern("_FwCNGetLcFailure");
    r.nGetXTask = zeqkit::Intern("FwCNGetXTask");
    r.nGetCurXTask = zeqkit::Intern("FwCNGetCurXTask");
    r.nGetCurRcTask = zeqkit::Intern("FwCNGetCurRcTask");
    r.callIsLcErrorFree.Bind(r.nIsLcErrorFree);
    r.callGetCurXTask.Bind(r.nGetCurXTask);
    r.nStop = zeqkit::Intern("FwCNStopZeqFW");
    r.nJoin = zeqkit::Intern("FwCNJoinZeqFW");
    r.nJoinTasks = zeqkit::Intern("FwCNJoinTasks");
    r.nJoinProcs = zeqkit::Intern("FwCNJoinProcesses");
    r.nTerminate = zeqkit::Intern("FwCNTerminateProcesses");
    DefineAccessPoint(m);
    PublishTable(m);
}
