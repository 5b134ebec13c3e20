// The API connector base (_CoreApiConnector): the class the lifecycle
// manager derives from to reach the control API. It adds to the connector
// interface an API lock handed in by the subclass, the availability flag
// guarded by it, the publication at the access point (_CoreApiConnectorAP)
// and the withdrawal from it, and one front operation per interface
// operation: the access point calls only those, and each answers a fixed
// value of its own while the connector is not available, or else calls the
// subclass's operation and hands its answer on. The connector reports
// nothing itself.
//
// State. The slot __l holds the lock (None until _FwCNSetFwApiLock, and
// again after the owner's clean-up); __bA the availability flag (a bool),
// read and written only while __l is held, except by the constructor and the
// clean-up. Every operation reads __l once into a local strong reference
// and uses that reference for its test, its take and its release: the slot
// read is the interpreter's own atomic slot access, so a clean-up that
// clears __l meanwhile leaves the caller a whole lock to give back.
//
// Per call (the access point forwards per message): the front operations
// are native method descriptors. The availability test holds the lock for
// the flag read only; the subclass's operation is then called outside it, by
// its interned name, with the arguments as they came. A subclass that
// overrides the availability test is asked through its own method. The
// access point's send gate (capi/coreapiconn.hpp) asks the error-free query
// and the current task of a connector that keeps this class's operations
// after one availability test (a withdrawal between the two answers as one
// just after them).
//
// Locks: __l is the lifecycle manager's re-entrant lock (rank 2, the lock of
// an object), from the first publication on also the access point's access
// lock: a publication or withdrawal holds it across the flag change, the
// access point's update (which enters it again) and the pause after a
// withdrawal, as the availability tests on other threads then wait for the
// pause to end. A _NativeRLock is taken natively, any other lock through its
// context-manager surface (mutexscope.hpp); a wait for it detaches from the
// interpreter.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/coreapiconn.hpp>
#include <zeqkit/capi/coreapiconnap.hpp>
#include <zeqkit/capi/lifemgr.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/threadcopy.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <initializer_list>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

struct Refs {
    zeqkit::Slot l, bA;  // __l, __bA
    zeqkit::LateLockResApi lockApi;  // noted when a lock is handed in
    PyObject* cls = nullptr;            // _CoreApiConnector
    PyObject* iface = nullptr;          // _ICoreApiConn
    PyObject* ap = nullptr;             // _CoreApiConnectorAP
    PyObject* taskTools = nullptr;      // _TaskTools
    PyObject* lcErrorFree = nullptr;    // _LcFailure.IsLcErrorFree
    PyObject* lcGetFailure = nullptr;   // _LcFailure._GetLcFailure
    PyObject* availDescr = nullptr;     // this class's _FwCNIsFwApiAvailable
    PyObject* zero = nullptr;           // 0
    PyObject* kwTimeout = nullptr;      // ("timeout_",)
    PyObject* kwDisconnect = nullptr;   // ("bDisconnect_",)
    PyObject* nAvail = nullptr;         // "_FwCNIsFwApiAvailable"
    PyObject* nPublish = nullptr;       // "_FwCNPublishCoreApiConnector"
    PyObject* nSetConnector = nullptr;  // "_APSetCoreApiConnector"
    PyObject* nSleepMS = nullptr;       // "SleepMS"
    PyObject* nHook = nullptr;          // "_CleanUpByOwnerRequest"
    // The subclass's operations.
    PyObject* nIsLcErrorFree = nullptr;
    PyObject* nIsXTaskRunning = nullptr;
    PyObject* nGetLcFailure = nullptr;
    PyObject* nGetXTask = nullptr;
    PyObject* nGetCurXTask = nullptr;
    PyObject* nGetCurRcTask = nullptr;
    PyObject* nStopFW = nullptr;
    PyObject* nJoinFW = nullptr;
    PyObject* nJoinTasks = nullptr;
    PyObject* nJoinProcs = nullptr;
    PyObject* nTerminate = nullptr;
    // The lifecycle manager's table, once its module is loaded (no manager
    // exists before).
    zeqkit::LoadedApi<zeqkit::capi::LifeMgrApi> lifeMgr{zeqkit::capi::kLifeMgrApiKey};
    // This class's availability test and the two front operations of the
    // send gate, as the class holds them (bound once it is complete).
    zeqkit::KeptOnClasses gateReads;
    zeqkit::capi::CoreApiConnApi api{};  // published as _CAPI
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ the lock

// Takes lock into hold: 0 when held, -1 with an exception set (interrupted,
// or refused).
int TakeLock(zeqkit::MutexHold& hold, PyObject* lock) {
    return zeqkit::TakeOrRaise(hold, refs->lockApi.Get(), lock, "the framework API lock");
}

// Each thread's copy of the lock it last read from a connector's __l, used
// for any connector whose slot holds that very lock (the copy keeps it, so
// its address is not reused meanwhile). The copies keep no connector alive;
// they are given back when a slot changes here.
struct LockCopyTag {};
using LockCopy = zeqkit::ThreadCopy<LockCopyTag>;

// The availability test of this class: 1, 0, or -1 with an exception set.
// The lock is read once (the thread's copy while __l still holds it); the
// flag is read as under the lock while no thread holds it, else under it.
int Available(PyObject* self) {
    const auto lease = LockCopy::Get(
        Py_None, [self](PyObject* v) { return refs->l.Borrow(self) == v; },  // compared only
        [self] { return refs->l.GetOrNone(self); });
    PyObject* lock = lease.get();
    if (!lock) return -1;
    if (lock == Py_None) return 0;
    bool available = false;
    if (zeqkit::ReadAsUnder(refs->lockApi.Get(), lock, [&] { available = refs->bA.Borrow(self) == Py_True; }))
        return available ? 1 : 0;
    zeqkit::MutexHold hold;
    if (TakeLock(hold, lock) < 0) return -1;
    available = refs->bA.Borrow(self) == Py_True;  // compared only
    return hold.Give() < 0 ? -1 : (available ? 1 : 0);
}

// What a connector's class holds of the members the access point asks per
// message (this class's availability test, the lifecycle manager's own
// _GetCurXTask and _IsLcErrorFree): one answer per class state (version
// tag) instead of a look-up per call. Bound on the manager's class once its
// table is found; usable only when that class holds exactly those members.
enum OwnRead : int { orAvail = 0, orCurXTask, orErrorFree, kOwnReadCount };
struct OwnReads {
    zeqkit::KeptOnClasses kept;
    bool usable = false;
};
std::atomic<const OwnReads*> g_ownReads{nullptr};  // kept for the process once bound

const OwnReads* Own(const zeqkit::capi::LifeMgrApi* lm) {
    if (const OwnReads* o = g_ownReads.load(std::memory_order_acquire)) return o->usable ? o : nullptr;
    if (!lm || !lm->getCurXTask || !Py_IS_TYPE(lm->getCurXTask, &PyMethodDescr_Type)) return nullptr;
    auto o = std::make_unique<OwnReads>();
    static constexpr const char* kNames[kOwnReadCount] = {"_FwCNIsFwApiAvailable", "_GetCurXTask", "_IsLcErrorFree"};
    try {
        o->kept.Bind(PyDescr_TYPE(lm->getCurXTask), kNames, kOwnReadCount);
        o->usable = o->kept.Found(orAvail) == refs->availDescr && o->kept.Found(orCurXTask) == lm->getCurXTask &&
                    o->kept.Found(orErrorFree) == lm->isLcErrorFree;
    } catch (const std::exception&) {
        PyErr_Clear();  // a failed interning's; each call looks its members up
        o->usable = false;
    }
    const OwnReads* expected = nullptr;
    if (g_ownReads.compare_exchange_strong(expected, o.get(), std::memory_order_acq_rel)) expected = o.release();
    return expected->usable ? expected : nullptr;
}

// The availability test as the front operations ask it: natively while the
// object's class keeps this class's test, else through its own.
int AvailableOf(PyObject* self) {
    const OwnReads* o = Own(refs->lifeMgr.Get());
    if (o ? o->kept.Kept(Py_TYPE(self), orAvail) : _PyType_Lookup(Py_TYPE(self), refs->nAvail) == refs->availDescr)
        return Available(self);
    Ref r(PyObject_VectorcallMethod(refs->nAvail, &self, 1, nullptr));
    return zeqkit::TruthOf(r.get());
}

// Whether self's class holds the lifecycle manager's own method descr under
// name (member i of OwnReads), read the generic way with no dictionary of its
// objects that could shadow it: the manager's native entry then answers for
// the method.
bool ManagersOwn(PyObject* self, const zeqkit::capi::LifeMgrApi* lm, int i, PyObject* name, PyObject* descr) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr || zeqkit::MayOwnDict(t)) return false;
    if (const OwnReads* o = Own(lm)) return o->kept.Kept(t, i);
    return _PyType_Lookup(t, name) == descr;  // compared only
}

// The first of the two values of the subclass's _GetCurXTask().
PyObject* CurXTaskOf(PyObject* self) {
    if (const auto* lm = refs->lifeMgr.Get();
        lm && ManagersOwn(self, lm, orCurXTask, refs->nGetCurXTask, lm->getCurXTask))
        return lm->CurXTask();
    Ref pair(zeqkit::CallMethodVec(self, refs->nGetCurXTask));
    if (!pair) return nullptr;
    PyObject* first = nullptr;
    PyObject* second = nullptr;
    if (zeqkit::capi::UnpackTwo(pair.get(), &first, &second) < 0) return nullptr;
    Py_DECREF(second);
    return first;
}

// -------------------------------------------------------- the operations

PyObject* IsFwApiAvailable(PyObject* self, PyObject*) {
    const int r = Available(self);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

// A front operation without arguments: unavailable answers answer (a new
// reference is made of it).
template <PyObject* Refs::*Name>
PyObject* Front(PyObject* self, PyObject* answer) {
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) return Py_NewRef(answer);
    return zeqkit::CallMethodVec(self, (*refs).*Name);
}

// The error-free query after the availability test answered r (0 or 1).
PyObject* ErrorFreeAfter(PyObject* self, int r) {
    if (r == 0) return PyObject_Vectorcall(refs->lcErrorFree, nullptr, 0, nullptr);
    if (const auto* lm = refs->lifeMgr.Get();
        lm && ManagersOwn(self, lm, orErrorFree, refs->nIsLcErrorFree, lm->isLcErrorFree))
        return lm->IsLcErrorFree();
    return zeqkit::CallMethodVec(self, refs->nIsLcErrorFree);
}

PyObject* IsLcErrorFree(PyObject* self, PyObject*) {
    const int r = AvailableOf(self);
    return r < 0 ? nullptr : ErrorFreeAfter(self, r);
}

PyObject* IsXTaskRunning(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_FwCNIsXTaskRunning", {"xtUID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_FALSE;
    return zeqkit::CallMethodVec(self, refs->nIsXTaskRunning, {a[0]});
}

PyObject* GetLcFailure(PyObject* self, PyObject*) {
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) return PyObject_Vectorcall(refs->lcGetFailure, nullptr, 0, nullptr);
    return zeqkit::CallMethodVec(self, refs->nGetLcFailure);
}

PyObject* GetXTask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("FwCNGetXTask", {"xtUID_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    PyObject* uid = a[0] ? a[0] : refs->zero;
    const int isZero = PyObject_RichCompareBool(uid, refs->zero, Py_EQ);
    if (isZero < 0) return nullptr;
    if (isZero) return CurXTaskOf(self);
    return zeqkit::CallMethodVec(self, refs->nGetXTask, {uid});
}

PyObject* GetCurXTask(PyObject* self, PyObject*) {
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    return CurXTaskOf(self);
}

// The table's send gate: _FwCNIsLcErrorFree, between(), FwCNGetCurXTask
// with one availability test.
enum GateRead : int { grAvail = 0, grErrorFree, grCurXTask, kGateReadCount };
int ApiSendGate(PyObject* cn, int (*between)(), PyObject** cur) {
    *cur = nullptr;
    PyTypeObject* t = Py_TYPE(cn);
    if (t->tp_getattro != PyObject_GenericGetAttr || zeqkit::MayOwnDict(t) || !refs->gateReads.KeptAll(t))
        return zeqkit::capi::kSendGateNotOwn;
    const int r = Available(cn);
    if (r < 0) return -1;
    // The lifecycle manager's own queries, asked of its table where the
    // class keeps both (one test of the class for the two).
    const auto* lm = r == 1 ? refs->lifeMgr.Get() : nullptr;
    const OwnReads* o = lm ? Own(lm) : nullptr;
    const bool managers = o && o->kept.KeptEvery(t, (1ull << orErrorFree) | (1ull << orCurXTask));
    const int free = zeqkit::TruthOf(Ref(managers ? lm->IsLcErrorFree() : ErrorFreeAfter(cn, r)).get());
    if (free <= 0) return free;
    const int b = between();
    if (b != 0) return b < 0 ? -1 : 0;
    *cur = r == 0 ? Py_NewRef(Py_None) : managers ? lm->CurXTask() : CurXTaskOf(cn);
    return *cur ? 1 : -1;
}

PyObject* GetCurRcTask(PyObject* self, PyObject*) { return Front<&Refs::nGetCurRcTask>(self, Py_None); }
PyObject* StopFW(PyObject* self, PyObject*) { return Front<&Refs::nStopFW>(self, Py_False); }
PyObject* JoinFW(PyObject* self, PyObject*) { return Front<&Refs::nJoinFW>(self, Py_False); }

// A join: the subclass's two values as a new pair.
PyObject* Join(PyObject* self, PyObject* name, PyObject* list, PyObject* timeout) {
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) return zeqkit::capi::NoJoinPair();
    Ref v(zeqkit::CallMethodVec(self, name, {list ? list : Py_None, timeout ? timeout : Py_None}, refs->kwTimeout));
    if (!v) return nullptr;
    return zeqkit::capi::NewPairOf(v.get());
}
PyObject* JoinTasks(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("FwCNJoinTasks", {"tasks_", "timeout_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return Join(self, refs->nJoinTasks, a[0], a[1]);
}
PyObject* JoinProcesses(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("FwCNJoinProcesses", {"procs_", "timeout_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return Join(self, refs->nJoinProcs, a[0], a[1]);
}

PyObject* TerminateProcesses(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("FwCNTerminateProcesses", {"procs_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    const int r = AvailableOf(self);
    if (r < 0) return nullptr;
    if (r == 0) return PyLong_FromLong(0);
    return zeqkit::CallMethodVec(self, refs->nTerminate, {a[0] ? a[0] : Py_None});
}

// _FwCNPublishCoreApiConnector(bDisconnect_=False,
// disconnectSleepTimespanMS_=None): the lock held across the flag change,
// the access point's update and the pause, given back on every way out.
PyObject* Publish(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_FwCNPublishCoreApiConnector", {"bDisconnect_", "disconnectSleepTimespanMS_"}, 0, args,
                          nargsf, kwnames, a))
        return nullptr;
    const int disconnect = zeqkit::ArgTruth(a[0]);
    if (disconnect < 0) return nullptr;
    Ref lock(refs->l.GetOrNone(self));  // read once: the test, the take and the release use it
    if (!lock) return nullptr;
    if (lock.get() == Py_None) Py_RETURN_NONE;
    zeqkit::MutexHold hold;
    if (TakeLock(hold, lock.get()) < 0) return nullptr;
    const bool available = refs->bA.Borrow(self) == Py_True;
    if (available != static_cast<bool>(disconnect)) return hold.Give() < 0 ? nullptr : Py_NewRef(Py_None);
    if (refs->bA.Set(self, disconnect ? Py_False : Py_True) < 0) return nullptr;
    Ref set(PyObject_GetAttr(refs->ap, refs->nSetConnector));
    if (!set) return nullptr;
    PyObject* setArgs[2] = {disconnect ? Py_None : self, lock.get()};
    Ref done(PyObject_Vectorcall(set.get(), setArgs, 2, nullptr));
    if (!done) return nullptr;
    if (disconnect && a[1] && a[1] != Py_None) {
        Ref sleep(PyObject_GetAttr(refs->taskTools, refs->nSleepMS));
        if (!sleep) return nullptr;
        Ref slept(PyObject_Vectorcall(sleep.get(), &a[1], 1, nullptr));
        if (!slept) return nullptr;
    }
    return hold.Give() < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject* SetFwApiLock(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_FwCNSetFwApiLock", {"fwApiLck_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    if (a[0] != Py_None) refs->lockApi.Note();
    const int set = refs->l.Set(self, a[0]);
    LockCopy::Changed();
    return set < 0 ? nullptr : Py_NewRef(Py_None);
}

// The owner's clean-up hook: a withdrawal without pause while a lock is
// set, then lock and flag cleared, then the interface's hook.
PyObject* CleanUpHook(PyObject* self, PyObject*) {
    Ref lock(refs->l.GetOrNone(self));
    if (!lock) return nullptr;
    if (lock.get() != Py_None) {
        PyObject* vec[2] = {self, Py_True};
        Ref r(PyObject_VectorcallMethod(refs->nPublish, vec, 1, refs->kwDisconnect));
        if (!r) return nullptr;
        const bool cleared = refs->l.Set(self, Py_None) >= 0 && refs->bA.Set(self, Py_False) >= 0;
        LockCopy::Changed();
        if (!cleared) return nullptr;
    }
    Ref hook(PyObject_GetAttr(refs->iface, refs->nHook));
    if (!hook) return nullptr;
    return PyObject_Vectorcall(hook.get(), &self, 1, nullptr);
}

// The operations after the constructor, in the class's declaration order.
PyMethodDef kMethods[] = {
    ZEQ_NOARG("_FwCNIsFwApiAvailable", IsFwApiAvailable, "Whether the connector is available (published)."),
    ZEQ_NOARG("_FwCNIsLcErrorFree", IsLcErrorFree, "Whether the lifecycle is free of errors."),
    ZEQ_FAST("_FwCNIsXTaskRunning", IsXTaskRunning, "_FwCNIsXTaskRunning(xtUID_): whether that task runs."),
    ZEQ_NOARG("_FwCNGetLcFailure", GetLcFailure, "The lifecycle failure object, or None."),
    ZEQ_FAST("FwCNGetXTask", GetXTask, "FwCNGetXTask(xtUID_=0): the task of that unique id (0: the current one)."),
    ZEQ_NOARG("FwCNGetCurXTask", GetCurXTask, "The calling thread's task, or None."),
    ZEQ_NOARG("FwCNGetCurRcTask", GetCurRcTask, "The calling thread's callback-based task, or None."),
    ZEQ_NOARG("FwCNStopZeqFW", StopFW, "Asks the framework to stop."),
    ZEQ_NOARG("FwCNJoinZeqFW", JoinFW, "Joins the framework."),
    ZEQ_FAST("FwCNJoinTasks", JoinTasks, "FwCNJoinTasks(tasks_=None, timeout_=None): (number joined, not joined)."),
    ZEQ_FAST("FwCNJoinProcesses", JoinProcesses,
             "FwCNJoinProcesses(procs_=None, timeout_=None): (number joined, not joined)."),
    ZEQ_FAST("FwCNTerminateProcesses", TerminateProcesses,
             "FwCNTerminateProcesses(procs_=None): the number of child processes terminated."),
    ZEQ_FAST("_FwCNPublishCoreApiConnector", Publish,
             "_FwCNPublishCoreApiConnector(bDisconnect_=False, disconnectSleepTimespanMS_=None): publishes the "
             "connector at the access point, or withdraws it (with an optional pause, the lock held)."),
    ZEQ_FAST("_FwCNSetFwApiLock", SetFwApiLock, "_FwCNSetFwApiLock(fwApiLck_): hands in the framework API lock."),
    ZEQ_NOARG("_CleanUpByOwnerRequest", CleanUpHook, "Withdraws the connector and lets its lock go."),
    {nullptr, nullptr, 0, nullptr},
};


void DefineConnector(py::module_& m, const py::object& iface) {
    ClassBuilder b(m, "_CoreApiConnector", py::make_tuple(iface));
    b.Doc("The API connector base: the lifecycle manager's connector derives from it.");
    b.Slots({"__l", "__bA"});
    const std::string lName = b.Mangle("__l"), bAName = b.Mangle("__bA");
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self, py::object ppass_) {
        if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(cls.get().ptr())))
            throw py::type_error("a _CoreApiConnector object is required");
        // A repeated construction leaves lock and flag as they are.
        if (!refs->bA.Borrow(self.ptr())) {
            if (refs->l.Set(self.ptr(), Py_None) < 0 || refs->bA.Set(self.ptr(), Py_False) < 0)
                throw py::error_already_set();
        }
        zeqkit::InitNext(cls.get(), self, ppass_);
    }, py::arg("self"), py::arg("ppass_"));
    // Places in the declaration order; the native descriptors replace them.
    for (PyMethodDef* d = kMethods; d->ml_name; ++d) b.Attr(d->ml_name, py::none());
    const py::object built = b.Build();
    refs->l.Bind(built.ptr(), lName);
    refs->bA.Bind(built.ptr(), bAName);
    zeqkit::AddMethods(built, kMethods);
    refs->cls = zeqkit::Keep(built);
    refs->availDescr = Py_XNewRef(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(refs->cls), refs->nAvail));
    if (!refs->availDescr) throw py::value_error("no availability test");
    static constexpr const char* kGateNames[kGateReadCount] = {"_FwCNIsFwApiAvailable", "_FwCNIsLcErrorFree",
                                                               "FwCNGetCurXTask"};
    refs->gateReads.Bind(reinterpret_cast<PyTypeObject*>(refs->cls), kGateNames, kGateReadCount);
    zeqkit::capi::CoreApiConnApi& a = refs->api;
    a.version = zeqkit::capi::kCoreApiConnApiVersion;
    a.SendGate = ApiSendGate;
    if (zeqkit::PublishApi(m.ptr(), &a, zeqkit::capi::kCoreApiConnApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(coreapiconn, m) {
    m.doc() = "The API connector base of the control path.";
    Refs& r = refs.Create();
    m.attr("_PyRLock") = zeqkit::StdAttr("threading", "RLock");
    for (const char* n : {"ILcFailure", "IRCTask", "IRCCommTask"}) zeqkit::ImportFrom(m, "zeqkitrte.api", n);
    const py::object iface = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifcoreapiconn", "_ICoreApiConn");
    zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IXTask");
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    const py::object taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    const py::object lcFailure = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    const py::object ap = zeqkit::ImportFrom(m, "_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP");
    r.iface = zeqkit::Keep(iface);
    r.ap = zeqkit::Keep(ap);
    r.taskTools = zeqkit::Keep(taskTools);
    r.lcErrorFree = zeqkit::Keep(lcFailure.attr("IsLcErrorFree"));
    r.lcGetFailure = zeqkit::Keep(lcFailure.attr("_GetLcFailure"));
    r.zero = zeqkit::Keep(py::int_(0));
    r.kwTimeout = zeqkit::Keep(py::make_tuple(py::str("timeout_")));
    r.kwDisconnect = zeqkit::Keep(py::make_tuple(py::str("bDisconnect_")));
    r.nAvail = zeqkit::Intern("_FwCNIsFwApiAvailable");
    r.nPublish = zeqkit::Intern("_FwCNPublishCoreApiConnector");
    r.nSetConnector = zeqkit::Intern("_APSetCoreApiConnector");
    r.nSleepMS = zeqkit::Intern("SleepMS");
    r.nHook = zeqkit::Intern("_CleanUpByOwnerRequest");
    r.nIsLcErrorFree = zeqkit::Intern("_IsLcErrorFree");
    r.nIsXTaskRunning = zeqkit::Intern("_IsXTaskRunning");
    r.nGetLcFailure = zeqkit::Intern("_GetLcFailure");
    r.nGetXTask = zeqkit::Intern("_GetXTask");
    r.nGetCurXTask = zeqkit::Intern("_GetCurXTask");
    r.nGetCurRcTask = zeqkit::Intern("_GetCurRcTask");
    r.nStopFW = zeqkit::Intern("_StopFW");
    r.nJoinFW = zeqkit::Intern("_JoinFW");
    r.nJoinTasks = zeqkit::Intern("_JoinTasks");
    r.nJoinProcs = zeqkit::Intern("_JoinProcesses");
    r.nTerminate = zeqkit::Intern("_TerminateProcesses");
    DefineConnector(m, iface);
}
