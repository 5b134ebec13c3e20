// The lifecycle proxy _LifeProxy: the single task-facing entry to the
// lifecycle. On construction it creates the framework main task, enters it
// into the task manager's table, hands itself to the task manager and has the
// log manager created; it keeps the lifecycle operation mode, screens
// shutdown requests against it and hands them to the framework main task,
// starts, finalises and joins the framework main task for the lifecycle
// manager, and forwards the tasks' lifecycle queries, start and stop reports
// and failure notifications to the lifecycle guard.
//
// Sources: this one (queries, the operations table and the module),
// lifeproxy_mode.cpp (API lock, operation mode, shutdown screening, phase
// step, failure notification), lifeproxy_main.cpp (framework main task
// control), lifeproxy_build.cpp (construction and clean-up); what they share
// is in lifeproxy_int.hpp.
//
// Native state (nativestate.hpp). What a proxy holds lives in a state kept
// in the private slot "__c", which is read-only from Python: the objects
// (guard, main task and its info, task manager, monitor, scope), set once
// before the state is published as valid and never changed after, the mode
// mask and mode id (atomic words, written under the mode lock) and the two
// locks. A state a repeated initialisation replaced is retired, never freed
// while the proxy lives; an initialisation of the registered proxy is
// refused before anything is replaced. The owner clean-up clears the
// validity first and closes the API lock; the state keeps its objects until
// the proxy goes. An operation reads the state without a reference (its
// caller holds the proxy for the call, which keeps every state it had),
// finishes on it or answers as for an invalid proxy, and never touches freed
// memory. The proxy is a process-wide singleton: its registration is the
// interface's publication _ILifeProxy._sgltn, changed only under the
// module's registration lock (rank 1).
//
// Locks of a proxy, in this order (object rank of the tree's lock order):
//   - the API lock: taken by the shutdown-request screening, the phase check
//     and step, and _PxyGetLcCompFrcView. A waiting thread detaches and waits
//     in bounded steps; it stops once the proxy has been cleaned up, and
//     gives up (VFE_00395) after _LifeProxy__API_WAIT_LIMIT_SEC; its
//     operation then answers as for an invalid proxy. Never held while the
//     guard relays a failure to the lifecycle manager, while the framework
//     main task processes a shutdown action, or while a report is logged.
//   - the mode lock: around the writes of the mode mask and id (a read of
//     the mask is one atomic load).
// Then the monitor's state mutex (the phase step calls the monitor's phase
// setter under the API lock); or, from the API lock, the guard lock and the
// state's lock. Nothing takes the API lock while holding the mode lock.
//
// A failure notification with coordinated shutdown off leaves a mark on its
// thread that the lifecycle manager's reply on the same thread takes away; a
// mark still there when the guard has answered true is reported (VFE_00385).
//
// Per-cycle and per-log-line queries are plain C: a validity load, atomic
// reads of the mode words, the monitor's flag word through the monitor's
// native table, and the guard's own native query table when the guard is
// exactly a _LifeGuard. The proxy publishes its operations in a capsule on
// its class for the lifecycle-proxy client.
#include "lifeproxy_int.hpp"

#include <zeqkit/extmodule.hpp>
#include <zeqkit/names.hpp>

namespace lifeproxy {

zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ queries

namespace {

// (Immortal: returned without a reference taken, as Py_RETURN_FALSE and
// Py_RETURN_NONE do.)
PyObject* False() { return Py_False; }
PyObject* None() { return Py_None; }

// 1/0, -1 on an error. With whileStopping a framework main task that is
// stopping (the coordinated shut-down is under way) counts as running: the
// answer is then 2.
int InfoAvailable(const ProxyState* st, bool whileStopping = false) {
    if (Unavailable(st)) return 0;
    PyObject* main = st->coreMain.ptr();
    if (!main || main == Py_None) return 0;
    Ref em(PyObject_GetAttr(main, refs->sTaskEmblem));
    if (!em) return -1;
    if (em.get() == Py_None) return 0;
    int r = AttrTruth(main, refs->sIsRunning);
    if (r == 0 && whileStopping && (r = AttrTruth(main, refs->sIsStopping)) == 1) r = 2;
    if (r <= 0) return r;
    PyObject* mi = st->mainInfo.ptr();
    if (!mi || mi == Py_None) return 0;
    const int responsive = AttrTruth(mi, refs->sIsResponsive);
    return responsive == 1 ? r : responsive;
}

PyObject* GetCurProxyInfo(const ProxyState* st) {
    if (Unavailable(st)) return None();
    // The log manager asks for every error log of a task. A task's failure
    // that reaches it after the stop was requested, while the framework main
    // task drives the shut-down, still gets the information: the failure is
    // then recorded in the lifecycle (its result is not final yet) and
    // reported, instead of going to the direct print as a line without a task.
    const int avail = InfoAvailable(st, true);
    if (avail < 0) return nullptr;
    if (Invalid(st)) return None();
    // The task of the calling thread is looked up (a host thread may be taken
    // in as an auto-enclosed task) before the availability is looked at.
    PyObject* argv[3] = {nullptr, st->taskManager.ptr(), Py_True};  // argv[0]: scratch of the call
    Ref task(PyObject_VectorcallMethod(refs->sGetCurTask, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       refs->kwAutoEncl));
    if (!task) return nullptr;
    if (!avail) return None();
    if (task.get() == Py_None) {
        if (refs->report.Report(true, "VFE_00401") < 0) return nullptr;
        return None();
    }
    // The leeway of a stopping framework main task is for the tasks of the
    // run that is ending. A host thread the task manager took in by itself (a
    // plain thread of the application, maybe only just now) is none of them:
    // its lines go the way they go once the main task has stopped.
    if (avail == 2) {
        const int encl = AttrTruth(task.get(), refs->sIsAutoEnclosed);
        if (encl != 0) return encl < 0 ? nullptr : None();
    }
    PyObject* pargs[3] = {task.get(), st->mainInfo.ptr(), Py_True};
    Ref rec(PyObject_Vectorcall(refs->proxyInfoCls.ptr(), pargs, 2, refs->kwIgnoreCease));
    if (!rec) return nullptr;
    Ref cti(PyObject_GetAttr(rec.get(), refs->sCurTaskInfo));
    if (!cti) return nullptr;
    if (cti.get() == Py_None) {
        Ref done(PyObject_CallMethodNoArgs(rec.get(), refs->sCleanUp));
        return done ? None() : nullptr;
    }
    // The task's cease record, made on demand.
    int r = MonDummy(st);
    if (r < 0) return nullptr;
    if (r == 0) {
        if ((r = AttrTruth(cti.get(), refs->sIsCoreMain)) < 0) return nullptr;
        if (r == 0) {
            if ((r = MonCsdsEnabled(st)) < 0) return nullptr;
            if (r == 1) {
                if ((r = AttrTruth(cti.get(), refs->sIsInLcCeaseMode)) < 0) return nullptr;
                if (r == 0) {
                    Ref inst(PyObject_GetAttr(cti.get(), refs->sTaskInst));
                    if (!inst) return nullptr;
                    Ref ending(PyObject_GetAttr(task.get(), refs->sIsAborting));
                    if (!ending) return nullptr;
                    PyObject* cargs[3] = {nullptr, inst.get(), ending.get()};
                    Ref res(PyObject_VectorcallMethod(refs->sCreateCeaseTLB, cargs + 1,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->kwEnding));
                    if (!res) return nullptr;
                }
            }
        }
    }
    return rec.release();
}

PyObject* GetTaskAdmin(const ProxyState* st) {
    if (Unavailable(st)) return None();
    return Py_NewRef(st->taskManager.ptr());
}

// guard.<method>(a0, atask_=atask) through the member fetched once.
PyObject* CallCompQuery(PyObject* meth, PyObject* cid, PyObject* atask) {
    PyObject* argv[2] = {cid, atask ? atask : Py_None};
    return PyObject_Vectorcall(meth, argv, 1, refs->kwAtask);
}

PyObject* SetOperationalState(const ProxyState* st, PyObject* const* a) {
    if (Invalid(st)) return False();
    Ref op(GuardQuery(st, lg::kIsLcCoreOperable));
    if (!op) return nullptr;
    int r = PyObject_IsTrue(op.get());
    if (r < 0) return nullptr;
    if (!r) return False();
    if ((r = PyObject_IsInstance(a[0], refs->lcCompID.ptr())) < 0) return nullptr;
    if (!r) return refs->report.Report(true, "VFE_00387") < 0 ? nullptr : False();
    if ((r = PyObject_IsInstance(a[2], refs->absCoreTask.ptr())) < 0) return nullptr;
    if (r) {
        Ref em(PyObject_GetAttr(a[2], refs->sTaskEmblem));
        if (!em) return nullptr;
        r = em.get() != Py_None;
    }
    if (!r) return refs->report.Report(true, "VFE_00389") < 0 ? nullptr : False();
    PyObject* argv[3] = {a[0], a[1], a[2]};
    return PyObject_Vectorcall(st->guardSetOpState.ptr(), argv, 2, refs->kwAtask);
}

// One operation of the proxy interface, with its parameters bound, on the
// proxy's state st (borrowed: the caller holds the proxy for the call).
// Inlined into each operation's method, where the operation is a constant
// and only its case is left, and into Call, the native table's entry.
[[gnu::always_inline]] inline PyObject* CallOp(ProxyState* st, int op, PyObject* const* a) {
    switch (op) {
        case lp::kIsLifeProxyModeNormal:
            return zeqkit::Bool(!Invalid(st) && (st->modeMask.load(std::memory_order_acquire) & kBfNormal));
        case lp::kIsLifeProxyModeShutdown: return zeqkit::Bool(!Invalid(st) && ShutdownBit(st));
        case lp::kIsLcMonShutdownEnabled: {
            if (Invalid(st)) return False();
            const int r = MonCsdsEnabled(st);
            return r < 0 ? nullptr : zeqkit::Bool(r == 1);
        }
        case lp::kGetLifeProxyOperationMode: return Py_XNewRef(ModeOf(st));
        case lp::kIsLifeProxyInfoAvailable: {
            const int r = InfoAvailable(st);
            return r < 0 ? nullptr : zeqkit::Bool(r == 1);
        }
        case lp::kIsLcOperable: return Unavailable(st) ? False() : GuardQuery(st, lg::kIsLcOperable);
        case lp::kIsLcCoreOperable: return Invalid(st) ? False() : GuardQuery(st, lg::kIsLcCoreOperable);
        case lp::kIsMainXTaskStarted: return Invalid(st) ? False() : GuardQuery(st, lg::kIsMainXTaskStarted);
        case lp::kIsMainXTaskStopped: return Invalid(st) ? False() : GuardQuery(st, lg::kIsMainXTaskStopped);
        case lp::kIsMainXTaskFailed: return Invalid(st) ? False() : GuardQuery(st, lg::kIsMainXTaskFailed);
        case lp::kIsTaskAdminAvailable: {
            if (Unavailable(st)) return False();
            return PyObject_GetAttr(st->taskManager.ptr(), refs->sIsTMgrAvailable);
        }
        case lp::kIsTaskAdminFailed: return Invalid(st) ? False() : GuardQuery(st, lg::kIsTaskManagerFailed);
        case lp::kHasLcAnyFailureState: return Invalid(st) ? False() : GuardQuery(st, lg::kHasLcAnyFailureState);
        case lp::kGetCurProxyInfo: return GetCurProxyInfo(st);
        case lp::kGetTaskAdmin:
        case lp::kGetTTaskAdmin: return GetTaskAdmin(st);
        case lp::kGetLifeFrcView: return Invalid(st) ? None() : GuardQuery(st, lg::kLifeFrcView);
        case lp::kHasLcCompAnyFailureState:
            return Invalid(st) ? False() : CallCompQuery(st->guardHasComp.ptr(), a[0], a[1]);
        case lp::kGetLcCompFrcView: {
            if (Invalid(st)) return None();
            const int t = TakeAPI(st);
            if (t <= 0) return t < 0 ? nullptr : None();
            ApiHold hold(st, 1);
            return CallCompQuery(st->guardCompView.ptr(), a[0], a[1]);
        }
        case lp::kSetLcOperationalState: return SetOperationalState(st, a);
        case lp::kNotifyLcFailure: return NotifyLcFailure(st, a);
        default: PyErr_SetString(PyExc_ValueError, "no such proxy operation"); return nullptr;
    }
}

// The native table's entry: its caller reached it through the proxy's exact
// type.
PyObject* Call(PyObject* self, int op, PyObject* const* a) { return CallOp(refs->slot.BorrowOwned(self), op, a); }

// Parameters of the operations (name, parameters, required ones).
struct OpDef {
    const char* name;
    std::initializer_list<const char*> params;
    std::size_t nRequired;
};
const OpDef kOps[lp::kCount] = {
    {"_PxyIsLifeProxyModeNormal", {}, 0},
    {"_PxyIsLifeProxyModeShutdown", {}, 0},
    {"_PxyIsLcMonShutdownEnabled", {}, 0},
    {"_PxyGetLifeProxyOperationMode", {}, 0},
    {"_PxyIsLifeProxyInfoAvailable", {}, 0},
    {"_PxyIsLcOperable", {}, 0},
    {"_PxyIsLcCoreOperable", {}, 0},
    {"_PxyIsMainXTaskStarted", {}, 0},
    {"_PxyIsMainXTaskStopped", {}, 0},
    {"_PxyIsMainXTaskFailed", {}, 0},
    {"_PxyIsTaskAdminAvailable", {}, 0},
    {"_PxyIsTaskAdminFailed", {}, 0},
    {"_PxyHasLcAnyFailureState", {}, 0},
    {"_PxyGetCurProxyInfo", {}, 0},
    {"_PxyGetTaskAdmin", {}, 0},
    {"_PxyGetTTaskAdmin", {}, 0},
    {"_PxyGetLifeFrcView", {}, 0},
    {"_PxyHasLcCompAnyFailureState", {"lcCID_", "atask_"}, 1},
    {"_PxyGetLcCompFrcView", {"lcCID_", "atask_"}, 1},
    {"_PxySetLcOperationalState", {"lcCID_", "bStartStopFlag_", "atask_"}, 3},
    {"_PxyNotifyLcFailure", {"failedCompID_", "frcError_", "atask_"}, 2},
};

// A method of the class: the object arrives as the first argument (any
// object: one of another class finds no state and gets the invalid answer).
template <int I>
PyObject* OpMethod(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "the object is missing");
        return nullptr;
    }
    PyObject* a[3] = {nullptr, nullptr, nullptr};
    if (!zeqkit::BindArgs(kOps[I].name, kOps[I].params, kOps[I].nRequired, args + 1, n - 1, kwnames, a))
        return nullptr;
    return CallOp(BorrowState(args[0]), I, a);  // the class is checked there
}

template <int... I>
auto MakeOpDefs(std::integer_sequence<int, I...>) {
    return std::array<PyMethodDef, sizeof...(I) + 1>{
        PyMethodDef{kOps[I].name, ZEQ_FASTCALL(OpMethod<I>), METH_FASTCALL | METH_KEYWORDS, nullptr}...,
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
auto kOpDefs = MakeOpDefs(std::make_integer_sequence<int, lp::kCount>());

// The mode for the client's per-cycle watch: the state is borrowed (the
// caller holds the proxy for the call and reached the table through the
// proxy's exact type).
PyObject* ModeBorrowed(PyObject* self) { return ModeOf(refs->slot.BorrowOwned(self)); }

int NotifyFailure(PyObject* self, PyObject* const* a) { return NotifyLcFailureRecorded(refs->slot.BorrowOwned(self), a); }
zeqkit::capi::LifeProxyApi kProxyApi{zeqkit::capi::kLifeProxyApiVersion, nullptr, &Call, &ModeBorrowed, &NotifyFailure};

// Read-only view of a state field: None for an invalid proxy.
template <py::object ProxyState::*F>
py::object FieldOf(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::none();
    const py::object& v = st.p->*F;
    return v ? v : py::none();
}

}  // namespace

}  // namespace lifeproxy

namespace py = pybind11;

ZEQKIT_MODULE(lifeproxy, m) {
    using namespace lifeproxy;
    using zeqkit::ClassBuilder;
    m.doc() = "The lifecycle proxy: the task-facing entry to the lifecycle.";
    Refs& r = refs.Create();
    namespace zq = zeqkit;
    // Load-time imports (kept private: the module defines _LifeProxy only).
    py::module_ priv = py::module_::import("types").attr("ModuleType")("_lifeproxy_imports");
    r.vlogport = zq::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zq::Import("_rfw.fwssys.fwcore.logging.logport");
    r.codes = zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    r.strEmpty = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    zq::ImportFrom(priv, "_rfw.fwssys.fwerrh.lifefrcview", "_LifeFrcView");
    r.taskTools = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.taskToolsApi = zeqkit::capi::ImportTaskToolsApi();
    if (!r.taskToolsApi) throw py::error_already_set();
    r.mutexCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.binSem = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    r.absCoreTask = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    r.ittMgr = zq::ImportFrom(priv, "_rfw.fwssys.assys.ifs.ifxthread", "_ITTMgr");
    r.taskAdmin = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskAdmin");
    r.absLogAdmin = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.logging.alogadmin", "_AbsLogAdmin");
    r.lcFailure = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    r.failures.Bind(r.lcFailure, r.codes);
    r.lcMonImpl = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl", "_LcMonitorImpl");
    r.iLifeProxy = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeProxy");
    r.iLifeGuard = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeGuard");
    r.lcScope = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcScope");
    r.lcCompID = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    r.modeCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    r.sdRequest = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    r.flagCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcOpModeBitFlag");
    r.taskInfoCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_TaskInfo");
    r.proxyInfoCls = zq::ImportFrom(priv, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ProxyInfo");
    r.monApi = zq::ImportApi<zq::capi::LifeMonImplApi>(zq::capi::kLifeMonImplModule, zq::capi::kLifeMonImplApiName,
                                                        zq::capi::kLifeMonImplApiVersion);
    if (!r.monApi) throw py::error_already_set();

    const char* modeNames[5] = {"eLcCeaseMode", "eIdle", "eLcNormal", "eLcPreShutdown", "eLcShutdown"};
    for (int i = 0; i < 5; ++i) r.modes[i] = zq::Keep(r.modeCls.attr(modeNames[i]));
    r.sdFailure = zq::Keep(r.sdRequest.attr("eRLcFailure"));
    r.sdPre = zq::Keep(r.sdRequest.attr("eRPreShutdown"));
    r.sdShutdown = zq::Keep(r.sdRequest.attr("eRShutdown"));
    r.eCoreMain = zq::Keep(r.lcCompID.attr("eCoreMain"));
    r.eMainXTask = zq::Keep(r.lcCompID.attr("eMainXTask"));

    r.sIsDummy = zq::Intern("_isDummyMonitor");
    r.sIsCsdsEnabled = zq::Intern("_isCsdsEnabled");
    r.sIsCsdsByMR = zq::Intern("_isCsdsByMR");
    r.sHpDivAC = zq::Intern("_hpDivAC");
    r.sHMDivCD = zq::Intern("_HMDivCD");
    r.sTaskEmblem = zq::Intern("taskEmblem");
    r.sIsRunning = zq::Intern("isRunning");
    r.sIsStopping = zq::Intern("isStopping");
    r.sIsResponsive = zq::Intern("_isResponsive");
    r.sIsTMgrAvailable = zq::Intern("isTMgrAvailable");
    r.sGetCurTask = zq::Intern("_GetCurTask");
    r.sCurTaskInfo = zq::Intern("curTaskInfo");
    r.sIsCoreMain = zq::Intern("isCoreMain");
    r.sIsAutoEnclosed = zq::Intern("isAutoEnclosed");
    r.sIsInLcCeaseMode = zq::Intern("isInLcCeaseMode");
    r.sTaskInst = zq::Intern("_taskInst");
    r.sCreateCeaseTLB = zq::Intern("_CreateCeaseTLB");
    r.sIsAborting = zq::Intern("isAborting");
    r.sCleanUp = zq::Intern("CleanUp");
    r.sProcShutdownAction = zq::Intern("_ProcShutdownAction");
    r.sHasLcCompFRC = zq::Intern("HasLcCompFRC");
    r.sGetLcCompFrcView = zq::Intern("GetLcCompFrcView");
    r.sGSetLcOperationalState = zq::Intern("_GSetLcOperationalState");
    r.sGSetLcFailure = zq::Intern("_GSetLcFailure");
    r.sGGetLifeState = zq::Intern("_GGetLifeState");
    r.sValue = zq::Intern("value");
    r.sSgltn = zq::Intern("_sgltn");
    r.sApiWaitLimit = zq::Intern("_LifeProxy__API_WAIT_LIMIT_SEC");
    r.kwAutoEncl = zq::Keep(py::make_tuple("bAutoEncl_"));
    r.kwIgnoreCease = zq::Keep(py::make_tuple("bIgnoreCeaseMode_"));
    r.kwEnding = zq::Keep(py::make_tuple("bEnding_"));
    r.kwAtask = zq::Keep(py::make_tuple("atask_"));
    r.kwFailure = zq::Keep(py::make_tuple("atask_", "bSkipReply_"));
    const char* queries[lg::kCount] = {
        "isLcOperable",        "isLcCoreOperable",  "isLcStarted",       "isTaskManagerStarted",
        "isCoreMainStarted",   "isMainXTaskStarted", "isLcStopped",      "isTaskManagerStopped",
        "isCoreMainStopped",   "isMainXTaskStopped", "isLcFailed",       "isTaskManagerFailed",
        "isFwCompFailed",      "isCoreMainFailed",  "isXTaskFailed",     "isMainXTaskFailed",
        "isMiscCompFailed",    "hasLcAnyFailureState", "lifeFrcView"};
    for (int i = 0; i < lg::kCount; ++i) r.queryNames[i] = zq::Intern(queries[i]);

    ClassBuilder b(m, "_LifeProxy", py::make_tuple(r.iLifeProxy));
    b.Slots({"__c"});
    b.Attr("__JOIN_WAIT_LIMIT_SEC", 60.0);
    b.Attr("__API_WAIT_LIMIT_SEC", kApiWaitLimitS);
    b.Method("__init__", &Init, py::arg("self"), py::arg("ppass_"), py::arg("lcScope_"), py::arg("lifeGuard_"),
             py::arg("lcMon_"), py::arg("startupCfg_"), py::arg("mainXT_"));
    for (PyMethodDef& d : kOpDefs) {
        if (d.ml_name) b.CMethod(d);
    }
    b.Method("_PxyStartCoreMain", &StartCoreMain, py::arg("self"));
    b.Method("_PxyFinalizeSetup", &FinalizeSetup, py::arg("self"));
    b.Method("_PxyJoinCoreMain", &JoinCoreMain, py::arg("self"), py::arg("mainXtUID_") = py::none());
    b.Method("_PxyOnProcSDRequest", &OnProcSDRequest, py::arg("self"), py::arg("sdRequest_"),
             py::arg("failedCompID_") = py::none(), py::arg("frcError_") = py::none(), py::arg("atask_") = py::none(),
             py::arg("bPrvRequestReply_") = false);
    b.Method("_PxyCheckSDRequest",
             [](py::handle self, py::object sd) { return CheckSDRequest(StateOf(self.ptr()).p, std::move(sd)); },
             py::arg("self"), py::arg("sdRequest_"));
    b.Method("_PxyCheckSetCurSDPhase",
             [](py::handle self, py::object sd, py::object) {
                 StateRef st = StateOf(self.ptr());
                 CheckSetCurSDPhase(st.p, std::move(sd));
             },
             py::arg("self"), py::arg("sdRequest_"), py::arg("failedCompID_") = py::none());
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return ToString(self); });
    b.Method("_CleanUpByOwnerRequest", &CleanUpByOwner, py::arg("self"));
    b.Property("__isInvalid", [](py::handle self) { return Invalid(StateOf(self.ptr()).p); });
    b.Property("__isUnavailable", [](py::handle self) { return Unavailable(StateOf(self.ptr()).p); });
    b.Property("__curOpMode2Str", [](py::handle) { return refs->strEmpty; });
    b.Property("__g", &FieldOf<&ProxyState::guard>);
    b.Property("__m", &FieldOf<&ProxyState::coreMain>);
    b.Property("__s", &FieldOf<&ProxyState::scope>);
    b.Property("__tm", &FieldOf<&ProxyState::taskManager>);
    b.Property("__mi", &FieldOf<&ProxyState::mainInfo>);
    b.Property("__me", &FieldOf<&ProxyState::mainErrorMutex>);
    b.Property("__mni", &FieldOf<&ProxyState::monitor>);
    b.Property("__mm", [](py::handle self) -> py::object {
        StateRef st = StateOf(self.ptr());
        if (!st.Valid()) return py::none();
        return refs->flagCls(st->modeMask.load());
    });
    b.Property("__mid", [](py::handle self) -> py::object {
        StateRef st = StateOf(self.ptr());
        if (!st.Valid()) return py::none();
        return py::reinterpret_steal<py::object>(ModeMember(st->modeId.load()));
    });
    b.Method("__LockAPI",
             [](py::handle self, py::object bLock, py::object) {
                 StateRef st = StateOf(self.ptr());
                 if (!st || bLock.is_none()) return;
                 if (zeqkit::Truth(bLock)) {
                     TakeOrInvalid(st.p);
                 } else {
                     GiveAPI(st.p);
                 }
             },
             py::arg("self"), py::arg("bLock_"), py::arg("id_"));
    b.Method("__UpdateLcOpBM",
             [](py::handle self, py::object flag) {
                 StateRef st = StateOf(self.ptr());
                 if (st.Valid()) UpdateMode(st.p, py::int_(flag).cast<int>());
             },
             py::arg("self"), py::arg("eOpMode_"));
    b.Method("__DecodeCurOpBM", [](py::handle self) -> py::tuple {
        StateRef st = StateOf(self.ptr());
        DecodedMode d;
        if (st.Valid()) d = DecodeMode(st.p);
        if (d.bad) refs->report(true, d.bad);
        auto v = [](int x) -> py::object { return x < 0 ? py::object(py::none()) : py::object(py::bool_(x == 1)); };
        return py::make_tuple(v(d.normal), v(d.pre), v(d.shutdown));
    });
    r.proxyCls = b.Build();
    r.slot.Bind(r.proxyCls.ptr(), "_LifeProxy__c", kStateTag);
    kProxyApi.proxyType = reinterpret_cast<PyTypeObject*>(r.proxyCls.ptr());
    py::capsule tbl(&kProxyApi, zeqkit::capi::kLifeProxyApiName);
    r.proxyCls.attr(zeqkit::capi::kLifeProxyApiAttr) = tbl;
}
