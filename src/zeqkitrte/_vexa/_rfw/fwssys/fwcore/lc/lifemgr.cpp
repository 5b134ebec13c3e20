// The lifecycle manager (_LcManager), its set-up runner record
// (_LcSetupRunner) and the start record (_LcStartRecord).
//
// The manager starts the framework, leads it into its coordinated shutdown,
// waits for its end and releases what the start built; it is the framework
// API connector the access point forwards to while the framework is up.
//
// Start. The start call asks _CreateStartupPolicy for the start-up policy
// (with the start-up KPI book) and then _CreateLifeMgr, on the application's
// thread: it builds the execution-state history, the run-state holder
// (installed in the subsystem share and in direct logging), the monitor, the
// guard and the dependency manager, and steps the scope idle -> pre -> semi
// -> full IPC there (the start-up thread is the application's). It hands
// over to the guard (_GStart with a host semaphore and the runner) and waits,
// natively and bounded, for the set-up's end (then for the semaphore the
// guard gives right after it). On the guard's monitor thread _HMBS
// records the manager and the task manager started, creates the proxy,
// starts the framework main task, finalises the custom set-up, takes the
// finalize re-entry of the target scope, marks the run state normal and
// publishes the connector. _CreateLifeMgr answers a record whose syncSem is
// None once the framework is up, or tears down what it built, prints the
// result banner and answers None (a framework that came up all the same is
// stopped instead). A keyboard interrupt in the start's wait is the user's:
// it goes on to the caller at once with the framework's stop requested, and
// the monitor thread completes the set-up, the stop following (a set-up
// that fails meanwhile is led down there; one that had failed, here). A
// join on the program's thread then (the access point asks the native
// table) waits for that end first, bounded as the start's wait: it joins a
// framework that came up and releases one led down.
//
// One framework per process: a second _CreateLifeMgr, while a manager lives
// or after a run (whatever its end), is refused with None and an error line
// (VUE_00027, eLogMsg_LcManager_TID_001); nothing is created. What the run
// left stays for the process: the failure registry keeps the run's history,
// so whether the run was error-free and its failure are still answered.
//
// Stop, join. _StopFW (any thread; it waits only for a shutdown request of
// the guard under way) hands the pre-shutdown request to the proxy, enables
// the coordinated shutdown and then moves the proxy into pre-shutdown, in
// this order (see StopFW); the guard drives it and
// calls _TIFOnLcShutdownRequest and _TIFFinalizeStopFW on its monitor thread
// (the framework main task joined, the tasks stopped, the scopes stepped
// down, which ends the log manager with its summary). _JoinFW (any thread but
// a framework task's own) applies the run-time policies (auto-stop, forced
// auto-stop, terminal mode: application waits in 20 ms steps, no last
// resort), waits for the monitor thread's end (bounded), and the first
// joiner releases every object, withdraws the connector and prints the
// banner; concurrent joiners wait for it (bounded) and answer the same. A
// keyboard interrupt in either wait requests the stop and is raised again at
// once: the join is left undone, and the next join (a concurrent joiner's,
// a later one or the exit hook's) takes it up.
// A join on a framework task's own thread answers False at once (VUE_00028,
// eLogMsg_LcManager_TID_052).
//
// Last resorts (each __FW_WAIT_LIMIT_SEC, 60 s by default; tests shorten it):
// the start's wait for the guard (VFE_00362, eLogMsg_LcManager_TID_040; the
// start is marked abandoned: _HMBS publishes nothing and leads the framework
// to its stop; so do the join's and the exit's wait for a set-up a Ctrl-C
// left running), the wait for the monitor thread after a stop (VFE_00364,
// _053), concurrent joiners (VFE_00365, _055); tasks the final stop left
// running are reported with VFE_00366 / VFE_00367 (_056 framework tasks,
// _057 user tasks). After a last resort the join still releases what it
// owns and answers False.
//
// Exit. At its first creation the manager registers a hook with threading's
// interpreter-shutdown hooks: a framework still up then (or still being set
// up after a Ctrl-C in the start's wait) is stopped and joined, bounded.
//
// Threads and locks. The creation lock (rank 1) guards only the one-per-
// process check-and-set. The live objects sit in one native record under a
// leaf mutex (reference copies only); flags are atomics. The stop lock (rank
// 2) is held by the stop's requests and the guard's shutdown requests across
// their calls to the proxy and the monitor; no other lock of this module is
// held while calling the proxy, the guard, the monitor, the task manager or
// any interpreter code; _TIFOnLcFailure (proxy API lock held by its caller)
// takes only that leaf mutex and never waits.
//
// Per message / per call (hot): _GetCurXTask, _GetXTask, _IsXTaskRunning and
// _IsLcErrorFree are native methods: the public task through the task
// manager's native table (the user's task object kept in the driver's entry;
// a driver's agent when that object is the user's own and no public task),
// the running state through its driver, the registry's answer through its
// function resolved at load. Everything else is cold and written with
// pybind11.
#include "lifemgr_int.hpp"
#include <zeqkit/extmodule.hpp>

#include <zeqkit/gatewalk.hpp>
#include <zeqkit/classcall.hpp>

#include <optional>

namespace lifemgr {

// ============================================================ the task look-ups (hot)

// The task manager implementation (borrowed, valid while hold is held), or
// null with no error when none is installed.
PyObject* TaskMgr(Ref& hold) {
    const zeqkit::capi::CoreMessageHdrApi* h = refs->hdrApi.Get();
    PyObject* held = nullptr;
    PyObject* impl = h ? h->TaskManager(&held) : (held = PyObject_GetAttr(refs->taskMgrCls, ZEQ_NAME("_theTMgrImpl").ptr()));
    hold = Ref(held);
    if (!impl) {
        PyErr_Clear();
        return nullptr;
    }
    return impl == Py_None ? nullptr : impl;
}

// Whether x is a public task. The interface's class is type itself (a
// class's own class stays what it is), so a class derived from it answers
// yes without asking the interpreter; anything else is asked (an object may
// name another class as its __class__).
int IsPublicTask(PyObject* x) {
    if (PyType_CheckExact(refs->xtaskIf) && PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(refs->xtaskIf)))
        return 1;
    return PyObject_IsInstance(x, refs->xtaskIf);
}

// The public task a driver runs (new reference; None for a task that drives
// no user task), or null with an exception set.
PyObject* PublicOf(PyObject* task) {
    if (task == Py_None) return Py_NewRef(Py_None);
    PyObject* conn = nullptr;
    if (PyObject_GetOptionalAttr(task, ZEQ_NAME("_utConn").ptr(), &conn) < 0) return nullptr;
    if (!conn || conn == Py_None) {
        Py_XDECREF(conn);
        Py_RETURN_NONE;
    }
    Ref c(conn);
    PyObject* agent = nullptr;
    if (PyObject_GetOptionalAttr(c.get(), ZEQ_NAME("_utAgent").ptr(), &agent) < 0) return nullptr;
    if (!agent || agent == Py_None) {
        Py_XDECREF(agent);
        Py_RETURN_NONE;
    }
    Ref a(agent);
    PyObject* inst = nullptr;
    if (PyObject_GetOptionalAttr(a.get(), ZEQ_NAME("_xtInst").ptr(), &inst) < 0) return nullptr;
    Ref x(inst);
    if (x && x.get() != Py_None) {
        const int is = IsPublicTask(x.get());
        if (is < 0) return nullptr;
        if (is) return x.release();
    }
    return a.release();
}

// The calling thread's driver (new reference, None when it has none).
PyObject* CurDriver() {
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) Py_RETURN_NONE;
    PyObject* argv[2] = {tm, Py_False};
    return PyObject_VectorcallMethod(ZEQ_NAME("_GetCurTask").ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     refs->kwAutoEncl);
}

// The driver of the user task uid (new reference, None when unknown).
PyObject* DriverOf(PyObject* uid) {
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) Py_RETURN_NONE;
    PyObject* argv[3] = {tm, uid, Py_False};
    return PyObject_VectorcallMethod(ZEQ_NAME("_GetTask").ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     refs->kwNoWarn);
}

// The task manager's native table (its look-ups of the public task kept in
// a driver's entry), imported on first use.
std::atomic<const zeqkit::capi::TaskAdminApi*> taskAdminApi{nullptr};
const zeqkit::capi::TaskAdminApi* TaskAdminApi() {
    const zeqkit::capi::TaskAdminApi* api = taskAdminApi.load(std::memory_order_acquire);
    if (api) return api;
    api = zeqkit::capi::ImportTaskAdminApi();
    if (api) taskAdminApi.store(api, std::memory_order_release);
    return api;
}

// The public task of the calling thread (uid null) or of a user-task uid
// (new reference, None), or null with an exception set. The task manager's
// table keeps the user's task object of a driver's entry: answered when it
// is a public task, else (a user's object of its own) the driver's agent.
PyObject* PublicTaskOf(PyObject* uid) {
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) Py_RETURN_NONE;
    const zeqkit::capi::TaskAdminApi* api = TaskAdminApi();
    if (!api) return nullptr;
    if (Py_TYPE(tm) == api->implType) {
        Ref pub(uid ? api->PublicTask(tm, uid) : api->CurPublicTask(tm));
        if (!pub || pub.get() == Py_None) return pub.release();
        const int is = IsPublicTask(pub.get());
        if (is < 0) return nullptr;
        if (is) return pub.release();
    }
    Ref drv(uid ? DriverOf(uid) : CurDriver());
    if (!drv) return nullptr;
    return PublicOf(drv.get());
}

PyObject* CurXTaskPair(bool) {
    Ref pub(PublicTaskOf(nullptr));
    if (!pub) return nullptr;
    Ref rc(Py_NewRef(Py_None));
    if (pub.get() != Py_None) {
        const int is = PyObject_IsInstance(pub.get(), refs->rcTaskIfs);
        if (is < 0) return nullptr;
        if (is) {
            rc = Ref(Py_NewRef(pub.get()));
        } else {
            // A callback task's agent answers the front-end object it runs for.
            PyObject* get = nullptr;
            if (PyObject_GetOptionalAttr(pub.get(), ZEQ_NAME("_RcInstance").ptr(), &get) < 0) return nullptr;
            if (get) {
                Ref getter(get);
                rc = Ref(PyObject_CallNoArgs(get));
                if (!rc) return nullptr;
            }
        }
    }
    return PyTuple_Pack(2, pub.get(), rc.get());
}

PyObject* M_GetCurXTask(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_GetCurXTask", {"bRcTask_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return CurXTaskPair(a[0] && a[0] == Py_True);
}

PyObject* M_GetCurRcTask(PyObject*, PyObject*) {
    Ref pair(CurXTaskPair(true));
    if (!pair) return nullptr;
    return Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1));
}

PyObject* M_GetXTask(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_GetXTask", {"xtUID_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    if (!a[0] || a[0] == Py_None) Py_RETURN_NONE;
    return PublicTaskOf(a[0]);
}

PyObject* M_IsXTaskRunning(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_IsXTaskRunning", {"xtUID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Ref drv(DriverOf(a[0]));
    if (!drv) return nullptr;
    if (drv.get() == Py_None) Py_RETURN_FALSE;
    Ref pub(PublicOf(drv.get()));
    if (!pub) return nullptr;
    if (pub.get() == Py_None) Py_RETURN_FALSE;
    Ref running(PyObject_GetAttr(drv.get(), ZEQ_NAME("isRunning").ptr()));
    if (!running) return nullptr;
    const int t = PyObject_IsTrue(running.get());
    if (t < 0) return nullptr;
    return zeqkit::Bool(t == 1);
}

PyObject* M_IsLcErrorFree(PyObject*, PyObject*) {
    PyObject* f = refs->isLcErrorFree;
    if (PyCFunction_Check(f))
        if (PyObject* r = zeqkit::DirectCall(PyCFunction_GET_FUNCTION(f), PyCFunction_GET_FLAGS(f),
                                             PyCFunction_GET_SELF(f), nullptr);
            r != zeqkit::NoDirectCall())
            return r;
    return PyObject_CallNoArgs(f);
}

// The native table: the connector's per-message questions, answered here
// without the second value of _GetCurXTask, which the connector drops.
PyObject* ApiCurXTask() { return PublicTaskOf(nullptr); }
PyObject* ApiIsLcErrorFree() { return M_IsLcErrorFree(nullptr, nullptr); }
// The user's join after a Ctrl-C in the start's wait: the set-up's end is
// waited for; one that failed is released as the exit would (the result
// banner, the lifecycle's failure answered from here on).
int ApiAwaitLeftSetUp() {
    try {
        py::object kept;  // met by the tear-down, booked there
        try {
            if (life->startWait.load() == kStartLeft) AwaitLeftSetUp(WaitLimit());
            if (life->startWait.load() == kStartLedDown) ReleaseLedDownStart(WaitLimit(), kept);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            RaiseBookedInterrupt(e, true);  // the log manager may not be up yet
        }
        RaiseKept(kept);
        return 0;
    } catch (...) {
        zeqkit::cfn::SetTranslatedError();
        return -1;
    }
}
zeqkit::capi::LifeMgrApi lifeMgrApi{};

PyMethodDef kHotMethods[] = {
    {"_GetCurXTask", ZEQ_FASTCALL(M_GetCurXTask), METH_FASTCALL | METH_KEYWORDS,
     "The calling thread's public task and its callback-based task (or None), as a pair."},
    {"_GetCurRcTask", M_GetCurRcTask, METH_NOARGS, "The calling thread's callback-based task, or None."},
    {"_GetXTask", ZEQ_FASTCALL(M_GetXTask), METH_FASTCALL | METH_KEYWORDS, "The public task of a user-task uid."},
    {"_IsXTaskRunning", ZEQ_FASTCALL(M_IsXTaskRunning), METH_FASTCALL | METH_KEYWORDS,
     "Whether the user task of this uid runs."},
    {"_IsLcErrorFree", M_IsLcErrorFree, METH_NOARGS, "Whether the lifecycle has no failure."},
    {nullptr, nullptr, 0, nullptr},
};

// ============================================================ start

py::object CreateStartupPolicy(py::object ppass_) {
    py::object pol = refs->policyCls(ppass_);
    if (!Truth(pol.attr("isValid"))) {
        Warn("eLogMsg_LcManager_TID_007");
        Aside([&] { pol.attr("CleanUpByOwnerRequest")(ppass_); });
        return py::none();
    }
    if (refs->kpiBook.attr("_GetStartupKPI")().is_none()) {
        py::object book = refs->kpiBook.attr("_CreateStartupKPI")(refs->kpiID.attr("eFwStartRequest"));
        if (!book.is_none()) book.attr("AddKPI")(refs->kpiID.attr("eTextDBFirstFetch"));
    }
    return pol;
}
bool StartOptionsValid(const py::object& suPolicy_, const py::object& startOptions_) {
    py::object pass = suPolicy_.attr("_myPPass");
    py::object opts = refs->optionsCls(pass, suPolicy_, startOptions_);
    const bool valid = Truth(opts.attr("_isValid"));
    Aside([&] { opts.attr("CleanUpByOwnerRequest")(pass); });
    if (!valid) Aside([&] { suPolicy_.attr("CleanUpByOwnerRequest")(pass); });
    return valid;
}

py::object CreateLifeMgr(py::object suPolicy_, py::object startOptions_) {
    if (!life->created.load() && !StartOptionsValid(suPolicy_, startOptions_)) return py::none();
    bool refused = false;
    {
        zeqkit::ReentrantGuard g(creationLock);
        if (!g.held()) throw py::error_already_set();
        refused = life->created.exchange(true);
    }
    if (refused) {
        Refuse("VUE_00027", "eLogMsg_LcManager_TID_001");
        return py::none();
    }
    RegisterExitHook();
    const py::set threadsBefore(refs->threading.attr("enumerate")());
    py::object pass = suPolicy_.attr("_myPPass");
    SetField(&Life::pass, pass);
    SetField(&Life::policy, suPolicy_);
    SetField(&Life::opts, startOptions_);
    bool ok = false, guardOn = false;  // guardOn: the guard's verdict on the set-up (it runs on)
    try {
        py::object mgr = refs->mgrCls.get()(pass);
        SetField(&Life::mgr, mgr);
        py::object hist = refs->histCls(pass);
        SetField(&Life::hist, hist);
        refs->lcFailure.attr("_SetLifeXStateHistory")(hist);
        py::object rs = refs->hclz.attr("_HMLZBA")();
        SetField(&Life::rs, rs);
        refs->svcShare.attr("_HMDivCG")(rs);
        refs->vlogImpl.attr("_HMDivCG")(rs);
        py::object mon = refs->monCls(pass, rs, hist);
        SetField(&Life::mon, mon);
        if (!Truth(mon.attr("isValid"))) throw std::runtime_error("monitor");
        py::object guard = refs->guardCls(pass, mgr);
        SetField(&Life::guard, guard);
        if (!py::object(refs->guardIf.attr("_sgltn")).is(guard) || !ErrorFree()) throw std::runtime_error("guard");
        guard.attr("_GSetLcMonitorImpl")(mon);
        AddState("eConfigPhase");
        AddKpi("eLcConfigStart");
        py::object dm = refs->depMgrCls(pass, suPolicy_, guard, startOptions_);
        SetField(&Life::dm, dm);
        if (!dm.attr("lcScope").equal(refs->scope.attr("ePreIPC")) || !ErrorFree()) throw std::runtime_error("dm");
        AddKpi("eLcConfigEnd");
        AddKpi("eLcBoostStart");
        py::object target = suPolicy_.attr("_lcTargetScope");
        SetField(&Life::target, target);
        AddState("eSemiBoostPhase");
        if (!Truth(dm.attr("UpdateLcScope")(refs->scope.attr("eSemiIPC")).attr("isOK")) || !ErrorFree())
            throw std::runtime_error("semi");
        if (target.equal(refs->scope.attr("eFullIPC"))) {
            AddState("eFullBoostPhase");
            if (!Truth(dm.attr("UpdateLcScope")(target).attr("isOK")) || !ErrorFree())
                throw std::runtime_error("full");
        }
        AddKpi("eLcBoostEnd");
        py::object runner = refs->runnerCls.get()(pass, startOptions_);
        SetField(&Life::runner, runner);
        py::object sem = refs->pySemaphore(0);
        if (!Truth(guard.attr("_GStart")(sem, runner))) throw std::runtime_error("gstart");
        bool taken = false;
        try {
            taken = AwaitSetUpEnd(sem);
            guardOn = Truth(guard.attr("_isGRunning"));
            ok = taken && life->startWait.load() == kStartUp && ErrorFree() && guardOn && life->published.load();
            // A Ctrl-C that came with the set-up's end is the start's.
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            // Ctrl-C while the monitor thread runs the rest of the set-up:
            // the user's, no failure of the set-up. The start call leaves
            // with it at once and the framework's stop is requested; one not
            // up yet gets it at the set-up's end (SettleStart). A set-up that
            // failed before the interrupt is led down here first.
            int s = kStartWaiting;
            if (!life->startWait.compare_exchange_strong(s, kStartLeft) && s == kStartFailed) {
                e.restore();
                BookInterrupt(true);
                TearDownFailedStart(threadsBefore, py::reinterpret_steal<py::object>(PyErr_GetRaisedException()));
            }
            RaiseBookedInterrupt(e, true);
        }
        if (!taken) {
            // The set-up did not end in time: _HMBS sees the mark and leads
            // the framework down itself; nothing is touched here.
            life->abandoned.store(true);
            LastResort("VFE_00362", "eLogMsg_LcManager_TID_040");
            return py::none();
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            if (life->startWait.load() == kStartWaiting) life->abandoned.store(true);
            throw;
        }
        e.discard_as_unraisable("lifecycle manager start");
    } catch (const std::exception&) {
    }
    if (ok) {
        try {
            return refs->recordCls.get()(py::none());
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            e.discard_as_unraisable("lifecycle manager start");  // then stopped as below
        }
    }
    if (life->startWait.load() == kStartUp && guardOn) {
        // The set-up brought the framework up and the guard runs it on, the
        // start's own look at it failed: no tear-down under running tasks;
        // the stop is requested, and the user's join or the exit winds the
        // framework down. A guard that failed the set-up itself has ended
        // its monitor thread: nobody else leads the framework down.
        Warn("eLogMsg_LcManager_TID_008");
        Aside([] { TerminateProcesses(py::none()); });
        Aside([] { StopFW(); });
        return py::none();
    }
    TearDownFailedStart(threadsBefore);
    return py::none();
}

// The set-up's steps on the guard's monitor thread.
bool SetUp(py::handle self) {
    if (life->abandoned.load()) return false;
    py::object guard = Field(&Life::guard), mon = Field(&Life::mon), dm = Field(&Life::dm);
    py::object pass = Field(&Life::pass), target = Field(&Life::target);
    if (!guard || guard.is_none() || !dm || dm.is_none()) return false;
    if (!Truth(guard.attr("_GSetLcOperationalState")(refs->compID.attr("eLifeMgr"), true)) ||
        !Truth(guard.attr("_GSetLcOperationalState")(refs->compID.attr("eTMgr"), true)))
        return false;
    py::object cfg = dm.attr("fwConfig").attr("coreStartupConfig");
    py::object proxy = refs->proxyCls(pass, target, guard, mon, cfg, py::none());
    SetField(&Life::proxy, proxy);
    if (!py::object(refs->proxyIf.attr("_sgltn")).is(proxy) || !ErrorFree()) return false;
    if (!Truth(proxy.attr("_PxyStartCoreMain")())) return false;
    life->coreMainStarted.store(true);
    AddState("eCustomSetupPhase");
    AddKpi("eLcCustomSetupStart");
    if (!Truth(proxy.attr("_PxyFinalizeSetup")()) || !ErrorFree()) {
        Warn("eLogMsg_LcManager_TID_041");
        return false;
    }
    AddKpi("eLcCustomSetupEnd");
    if (!Truth(dm.attr("UpdateLcScope")(target, py::arg("bFinalize_") = true).attr("isOK")) || !ErrorFree())
        return false;
    AddState("eRuntimePhase");
    {
        // The task manager settles the user tasks the monitor's aging
        // cleaned up as soon as it did (see the manager's hook).
        Ref tmHold;
        PyObject* tm = TaskMgr(tmHold);
        py::object mon = Field(&Life::mon);
        if (tm && mon && !mon.is_none())
            py::reinterpret_borrow<py::object>(tm).attr("_SetLcMonitorImpl")(mon);
    }
    if (life->abandoned.load()) {
        py::object kept;  // none on this thread: signals go to the program's
        ShutDownFailedStart(kept);
        return false;
    }
    AddState("eSetupPassed");
    Field(&Life::rs).attr("_HMLZBC")();
    py::object lock = refs->nativeRLock();
    self.attr("_FwCNSetFwApiLock")(lock);
    self.attr("_FwCNPublishCoreApiConnector")();
    life->published.store(true);
    if (!Truth(self.attr("_FwCNIsFwApiAvailable")())) {
        life->published.store(false);
        Warn("eLogMsg_LcManager_TID_069");
        return false;
    }
    return true;
}

// The set-up's end, told to the start call's wait. A start call that a
// keyboard interrupt took away meanwhile left to this thread what it would
// have done: a framework that came up gets the stop the interrupt asked
// for and ends by the coordinated shutdown; a failed set-up is led down,
// and the user's join or the exit releases it. The join or the exit, which
// wait for the end, see the state change once that is done.
void SettleStart(bool up) {
    int s = kStartWaiting;
    if (life->startWait.compare_exchange_strong(s, up ? kStartUp : kStartFailed)) {
        refs->taskToolsApi->PulseLcChange();  // the start's wait ends
        return;
    }
    if (up) {
        // as a Ctrl-C on the user's thread stops it (zeqkit/interrupt.hpp)
        Aside([] { TerminateProcesses(py::none()); });
        Aside([] { StopFW(); });
    } else {
        Aside([] {
            py::object kept;  // none on this thread: signals go to the program's
            ShutDownFailedStart(kept);
        });
    }
    life->startWait.store(up ? kStartUp : kStartLedDown);
    refs->taskToolsApi->PulseLcChange();
}

// _HMBS on the guard's monitor thread.
bool HMBS(py::handle self) {
    bool up = false, clean = false;
    try {
        up = SetUp(self);
        clean = up && ErrorFree();
    } catch (...) {
        SettleStart(false);
        throw;
    }
    SettleStart(clean);
    return up;
}

// ============================================================ shutdown (monitor thread)

void OnShutdownRequest(py::object sdRequest_) {
    py::object proxy = Field(&Life::proxy);
    if (!proxy || proxy.is_none()) {
        Warn("eLogMsg_LcManager_TID_062");
        return;
    }
    // after the steps of a stop that is under way (see StopFW)
    zeqkit::ReentrantGuard g(stopLock);
    if (!g.held()) throw py::error_already_set();
    if (sdRequest_.is(SD("eRShutdown")) && Truth(proxy.attr("_PxyIsLifeProxyModeNormal")()))
        Request(proxy, "eRPreShutdown");
    if (sdRequest_.is(SD("eRPreShutdown")) && !Truth(proxy.attr("_PxyIsLifeProxyModeNormal")())) return;
    proxy.attr("_PxyOnProcSDRequest")(sdRequest_);
    proxy.attr("_PxyCheckSetCurSDPhase")(sdRequest_);
}

// The uid of the main user task's driver, when the task manager knows one
// (asked of it, or found among its drivers of user tasks). Once found it is
// kept: a main task that has left the table has ended.
std::atomic<long long> mainXTaskUID{-1};
py::object MainXTaskUID() {
    const long long known = mainXTaskUID.load();
    if (known >= 0) return py::int_(known);
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) return py::none();
    py::object t = py::reinterpret_borrow<py::object>(tm);
    py::object uid = py::none();
    if (py::hasattr(t, "_GetMainXTaskUID")) {
        uid = t.attr("_GetMainXTaskUID")();
    } else {
        for (py::handle d : t.attr("_GetXTasks")(false, false, false, py::none())) {
            py::object em = d.attr("taskEmblem");
            if (em.is_none() || !(Truth(em.attr("isMainXTaskTask")) || Truth(em.attr("isMainXTaskThread")))) continue;
            uid = d.attr("dtaskUID");
            break;
        }
    }
    if (!uid.is_none()) mainXTaskUID.store(uid.cast<long long>());
    return uid;
}

// Whether any of the uids is a user task's.
bool AnyUserTask(const py::list& uids) {
    Ref tmHold;
    PyObject* tm = TaskMgr(tmHold);
    if (!tm) return false;
    py::object t = py::reinterpret_borrow<py::object>(tm);
    for (py::handle u : uids) {
        py::object task = t.attr("_GetTask")(u, py::arg("bDoWarn_") = false);
        if (task.is_none()) continue;
        py::object em = task.attr("taskEmblem");
        if (!em.is_none() && Truth(em.attr("isDrivingXTask"))) return true;
    }
    return false;
}

void FinalizeStop() {
    py::object proxy = Field(&Life::proxy), guard = Field(&Life::guard), dm = Field(&Life::dm);
    if (proxy && !proxy.is_none()) {
        py::object uid = MainXTaskUID();
        py::object left = proxy.attr("_PxyJoinCoreMain")(py::arg("mainXtUID_") = uid);
        if (py::isinstance<py::list>(left) && py::len(left) > 0) {
            life->finalStopClean.store(false);
            const bool user = AnyUserTask(left);
            LastResort(user ? "VFE_00367" : "VFE_00366",
                       user ? "eLogMsg_LcManager_TID_057" : "eLogMsg_LcManager_TID_056");
        }
    }
    if (guard && !guard.is_none()) guard.attr("_GSetLcOperationalState")(refs->compID.attr("eTMgr"), false);
    StepDown(dm);
    AddKpi("eLcShutdownEnd");
}

void OnLcFailure(py::object failedCompID_, py::object frcError_, py::object atask_, py::object bPrvRequestReply_) {
    if (Truth(bPrvRequestReply_)) {
        py::object proxy = Field(&Life::proxy);
        if (proxy && !proxy.is_none())
            proxy.attr("_PxyOnProcSDRequest")(SD("eRLcFailure"), failedCompID_, frcError_, atask_,
                                              py::arg("bPrvRequestReply_") = true);
    }
    py::object rs = Field(&Life::rs);
    if (rs && !rs.is_none()) rs.attr("_HMLZBC")(py::arg("bFailure_") = true);
    if (Truth(refs->lcFailure.attr("IsSetupPhasePassed")()) && !life->runtimeFailureSeen.exchange(true))
        Warn("eLogMsg_LcManager_TID_045");
}

// ============================================================ classes

void DefineRunner(py::module_& m) {
    ClassBuilder b(m, "_LcSetupRunner", py::make_tuple(refs->absSlots));
    b.Doc("The lifecycle manager's set-up runner as the guard's monitor thread reads it.");
    b.Slots({"_p", "_a", "_m", "_bS"});
    const py::object base = refs->absSlots;
    b.Method(
        "__init__",
        [base](py::handle self, py::object ppass_, py::object startOptions_) {
            base.attr("__init__")(self);
            self.attr("_p") = ppass_;
            self.attr("_a") = startOptions_;
            self.attr("_m") = py::none();
            self.attr("_bS") = py::none();
        },
        py::arg("self"), py::arg("ppass_"), py::arg("startOptions_") = py::none());
    b.Property("isLifeMgrSetupRunnerSucceeded", [](py::handle self) { return Truth(self.attr("_bS")); });
    b.Method("_CleanUp", [](py::handle self) {
        for (const char* f : {"_p", "_a", "_m", "_bS"}) self.attr(f) = py::none();
    });
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    refs->runnerCls = b.handle();
    b.Build();
}

void DefineRecord(py::module_& m) {
    ClassBuilder b(m, "_LcStartRecord", py::tuple());
    b.Doc("The start record the start call reads: syncSem, None once the framework is up.");
    b.Slots({"__s"});
    const std::string s = b.Mangle("__s");
    b.Method(
        "__init__", [s](py::handle self, py::object syncSem_) { self.attr(s.c_str()) = syncSem_; },
        py::arg("self"), py::arg("syncSem_") = py::none());
    b.Property("syncSem", [s](py::handle self) { return self.attr(s.c_str()); });
    refs->recordCls = b.handle();
    b.Build();
}

void DefineManager(py::module_& m) {
    const py::object conn = refs->connBase, tif = refs->tifBase;
    ClassBuilder b(m, "_LcManager", py::make_tuple(conn, tif));
    b.Doc("The lifecycle manager: starts, stops and joins the framework; its API connector.");
    b.Slots({});
    b.Attr("__FW_WAIT_LIMIT_SEC", kFwWaitLimitSec);
    refs->mgrCls = b.handle();
    b.Method(
        "__init__",
        [conn, tif](py::handle self, py::object ppass_) {
            conn.attr("__init__")(self, ppass_);
            tif.attr("__init__")(self, ppass_);
        },
        py::arg("self"), py::arg("ppass_"));
    b.Static("_CreateStartupPolicy", &CreateStartupPolicy, py::arg("ppass_"));
    b.Static("_CreateLifeMgr", &CreateLifeMgr, py::arg("suPolicy_"), py::arg("startOptions_"));
    // Whether this process has had its framework run (or has it now): a
    // later _CreateLifeMgr is refused with its own report.
    b.Static("_IsCreated", []() { return life->created.load(); });
    b.Method(
        "_HMBS", [](py::handle self, py::object, py::object, py::object) { return HMBS(self); }, py::arg("self"),
        py::arg("ppass_"), py::arg("startOptions_"), py::arg("mainXT_") = py::none());
    b.Method(
        "_TIFOnLcFailure",
        [](py::handle, py::object c, py::object f, py::object t, py::object r) { OnLcFailure(c, f, t, r); },
        py::arg("self"), py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_"),
        py::arg("bPrvRequestReply_"));
    b.Method(
        "_TIFOnLcShutdownRequest", [](py::handle, py::object req) { OnShutdownRequest(req); }, py::arg("self"),
        py::arg("sdRequest_"));
    b.Method(
        "_TIFFinalizeStopFW", [](py::handle, py::object) { FinalizeStop(); }, py::arg("self"),
        py::arg("bCleanUpLifeMgr_"));
    b.Method("_GetLcFailure", [](py::handle) { return refs->lcFailure.attr("_GetLcFailure")(); });
    b.Method("_StopFW", [](py::handle) { return StopFW(); });
    b.Method("_JoinFW", [](py::handle) { return JoinFW(); });
    b.Method(
        "_JoinTasks", [](py::handle, py::object t, py::object to) { return JoinTasks(t, to); }, py::arg("self"),
        py::arg("tasks_") = py::none(), py::arg("timeout_") = py::none());
    b.Method(
        "_JoinProcesses", [](py::handle, py::object p, py::object to) { return JoinProcesses(p, to); },
        py::arg("self"), py::arg("procs_") = py::none(), py::arg("timeout_") = py::none());
    b.Method(
        "_TerminateProcesses", [](py::handle, py::object p) { return TerminateProcesses(p); }, py::arg("self"),
        py::arg("procs_") = py::none());
    b.Method("_CleanUpByOwnerRequest", [conn](py::handle self) { conn.attr("_CleanUpByOwnerRequest")(self); });
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) {
        return Text("eLcManager_ToString").attr("format")(py::bool_(life->published.load()));
    });
    py::object cls = b.Build();
    zeqkit::AddMethods(cls, kHotMethods);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    lifeMgrApi.version = zeqkit::capi::kLifeMgrApiVersion;
    lifeMgrApi.getCurXTask = _PyType_LookupRef(type, ZEQ_NAME("_GetCurXTask").ptr());  // kept
    lifeMgrApi.CurXTask = ApiCurXTask;
    lifeMgrApi.isLcErrorFree = _PyType_LookupRef(type, ZEQ_NAME("_IsLcErrorFree").ptr());  // kept
    lifeMgrApi.IsLcErrorFree = ApiIsLcErrorFree;
    lifeMgrApi.AwaitLeftSetUp = ApiAwaitLeftSetUp;
    if (!lifeMgrApi.getCurXTask || !lifeMgrApi.isLcErrorFree) throw py::value_error("_LcManager lacks its task look-ups");
    if (zeqkit::PublishApi(m.ptr(), &lifeMgrApi, zeqkit::capi::kLifeMgrApiName) < 0) throw py::error_already_set();
}

}  // namespace lifemgr

using namespace lifemgr;


ZEQKIT_MODULE(lifemgr, m) {
    m.doc() = "The lifecycle manager.";
    Refs& r = refs.Create();
    life = new Life();  // process-wide, never destroyed
    r.connBase = zeqkit::Import("_rfw.fwssys.fwctrl.coreapiconn").attr("_CoreApiConnector");
    r.tifBase = zeqkit::Import("_rfw.fwssys.assys.ifs.tiflifemgr").attr("_TILcManager");
    r.absSlots = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_AbsSlotsObject");
    r.policyCls = zeqkit::Import("_rfw.fwssys.fwcore.config.corestartuppolicy").attr("_CoreStartupPolicy");
    r.optionsCls = zeqkit::Import("_rfw.fwssys.fwcore.config.svcoptionsimpl").attr("_SvcOptionsImpl");
    const py::object tt = zeqkit::Import("_rfw.fwssys.fwcore.base.timetools");
    r.kpiBook = tt.attr("_KpiLogBook");
    const py::object xs = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifexstate");
    r.kpiID = xs.attr("_ELcKpiID");
    r.histCls = xs.attr("_LifeXStateHistory");
    r.lcFailure = xs.attr("_LcFailure");
    r.xstate = xs.attr("_ELifeXState");
    r.hclz = zeqkit::Import("_rfw.fwssys.fwcore.lc.liferunstate").attr("_HCLZ");
    r.svcShare = zeqkit::Import("_rfw.fwssys.assys.svcsshare").attr("_SvcSShare");
    r.vlogImpl = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport").attr("_VLoggingImpl");
    r.monCls = zeqkit::Import("_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl").attr("_LcMonitorImpl");
    r.sdcCls = zeqkit::Import("_rfw.fwssys.fwcore.lc.lcmn.lifesdc").attr("_LifeSDCoordinator");
    r.guardCls = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifeguard").attr("_LifeGuard");
    const py::object ld = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines");
    r.guardIf = ld.attr("_ILifeGuard");
    r.proxyIf = ld.attr("_ILifeProxy");
    r.scope = ld.attr("_ELcScope");
    r.compID = ld.attr("_ELcCompID");
    r.opMode = ld.attr("_ELcOperationModeID");
    r.depMgrCls = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedepmgr").attr("_LcDepManager");
    r.proxyCls = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifeproxy").attr("_LifeProxy");
    r.sdReq = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifeproxydefines").attr("_ELcSDRequest");
    const py::object lrb = zeqkit::Import("_rfw.fwssys.fwcore.ipc.ipcp.lockresb");
    r.pySemaphore = lrb.attr("_PySemaphore");
    r.nativeRLock = lrb.attr("_NativeRLock");
    r.rteConfig = zeqkit::Import("_rfwa.corerteconfig").attr("_CoreRteConfig");
    r.taskTools = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.tasktools").attr("_TaskTools");
    r.taskToolsApi = zeqkit::capi::ImportTaskToolsApi();
    if (!r.taskToolsApi) throw py::error_already_set();
    r.absCoreTask = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.acoretask").attr("_AbsCoreTask");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.threading = zeqkit::Import("threading");
    r.texts.Load();
    r.taskMgrCls = zeqkit::Keep(zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.taskadmin").attr("_TaskManager"));
    r.xtaskIf = zeqkit::Keep(zeqkit::Import("_rfw.fwssys.assys.ifs.ifxthread").attr("_IXTask"));
    const py::object api = zeqkit::Import("zeqkitrte.api");
    r.rcTaskIfs = zeqkit::Keep(py::make_tuple(api.attr("IRCTask"), api.attr("IRCCommTask")));
    r.isLcErrorFree = zeqkit::Keep(r.lcFailure.attr("IsLcErrorFree"));
    r.kwAutoEncl = zeqkit::Keep(py::make_tuple(py::str("bAutoEncl_")));
    r.kwNoWarn = zeqkit::Keep(py::make_tuple(py::str("bDoWarn_")));
    DefineRunner(m);
    DefineRecord(m);
    DefineManager(m);
}
