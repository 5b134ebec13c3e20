// The lifecycle proxy, framework main task control: the start of the
// framework main task with its start semaphore, the end of its custom
// set-up, and the join at the end of the lifecycle (stop, final state of the
// main task and of the main user task, a wait for the main task's end
// bounded by the class's join limit, then the stop of all other tasks).
#include "lifeproxy_int.hpp"

#include <zeqkit/names.hpp>

#include <chrono>

namespace lifeproxy {

namespace {

py::object NewStartStopSem(const py::object& main) {
    if (zeqkit::Truth(main.attr("isEnclosingPyThread"))) return py::none();
    return refs->binSem(py::arg("take_") = true);
}

// Runs fn with the semaphore and cleans the semaphore up afterwards, also
// when fn raises.
template <typename F>
py::object WithSem(const py::object& sem, F&& fn) {
    struct CleanUp {
        const py::object& s;
        ~CleanUp() {
            if (s.is_none()) return;
            zeqkit::PendingException aside;
            PyObject* r = PyObject_CallMethodNoArgs(s.ptr(), refs->sCleanUp);
            if (!r) PyErr_WriteUnraisable(s.ptr());
            Py_XDECREF(r);
        }
    } guard{sem};
    return fn();
}

// Records the final state of a component: failed with the task error's
// entry when that error is fatal, else stopped when it was started.
void RecordFinal(ProxyState* st, PyObject* compID, const py::object& te, bool started) {
    if (!te.is_none() && zeqkit::Truth(te.attr("isFatalError"))) {
        st->guardSetFailure(py::handle(compID), te.attr("_currentErrorEntry"), py::arg("atask_") = py::none(),
                            py::arg("bSkipReply_") = true);
    } else if (started) {
        st->guardSetOpState(py::handle(compID), false, py::arg("atask_") = py::none());
    }
}

// Waits until the framework main task's run has ended (its host thread ended,
// or its state terminal), in steps, at most the class's join limit; false when
// the limit passed.
bool AwaitMainEnd(const py::object& main) {
    double limitS = 60.0;
    {
        py::object v = zeqkit::LookUp(refs->proxyCls, ZEQ_NAME("_LifeProxy__JOIN_WAIT_LIMIT_SEC"));
        if (!v.is_none()) limitS = v.cast<double>();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitS);
    for (;;) {
        py::object th = zeqkit::LookUp(main, ZEQ_NAME("dHThrd"));
        const bool threadEnded = th.is_none() || !zeqkit::Truth(th.attr("is_alive")());
        if (threadEnded || zeqkit::Truth(zeqkit::LookUp(main, ZEQ_NAME("isTerminated")))) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        // A step joins the host thread (it ends with the thread's end); a
        // caller on that thread itself, or one not yet started, pauses.
        py::object ident = th.attr("ident");
        if (!ident.is_none() && ident.cast<unsigned long>() != PyThread_get_thread_ident())
            refs->taskTools.attr("JoinPyThread")(th, kJoinPollMS / 1000.0);
        else
            refs->taskTools.attr("SleepMS")(kJoinPollMS);
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

}  // namespace

py::object StartCoreMain(py::handle self) {
    StateRef st = StateOf(self.ptr());
    const char* code = nullptr;
    if (refs->failures.IsNotErrorFree())
        code = "FE_LCSF_076";
    else if (Unavailable(st.p))
        code = "FE_LCSF_079";
    if (code) {
        refs->failures.SetupFailure(code);
        return py::bool_(false);
    }
    py::object main = st->coreMain;
    py::object sem = NewStartStopSem(main);
    py::object res = WithSem(sem, [&] { return main.attr("_StartCoreMain")(py::arg("semStart_") = sem); });
    bool ok = zeqkit::Truth(res);
    if (ok) ok = zeqkit::Truth(main.attr(refs->sIsRunning));
    if (!ok) {
        refs->failures.SetupFailure("FE_LCSF_081");
        refs->report(false, "VUE_00036");
    } else {
        UpdateMode(st.p, kBfNormal);
    }
    return py::bool_(ok);
}

py::object FinalizeSetup(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::bool_(false);
    py::object res = st->coreMain.attr("_FinalizeCustomSetup")();
    if (zeqkit::Truth(res)) return res;
    refs->report(false, "VUE_00035");
    if (refs->failures.IsErrorFree()) {
        py::object msg = refs->texts.Raw("eLogMsg_LifeProxy_TID_001");
        py::object entry = refs->logport.attr("_CreateLogImplErrorEC")(refs->codes.attr("FE_00375"), msg);
        if (!entry.is_none())
            st->guardSetFailure(py::handle(refs->eCoreMain), entry, py::arg("atask_") = st->coreMain,
                                py::arg("bSkipReply_") = true);
        if (refs->failures.IsErrorFree())
            refs->lcFailure.attr("CheckSetLcSetupFailure")(refs->codes.attr("FE_LCSF_005"), py::arg("errMsg_") = msg);
    }
    return res;
}

py::object JoinCoreMain(py::handle self, py::object uid) {
    StateRef st = StateOf(self.ptr());
    if (!st.Valid()) return py::list();
    py::object main = st->coreMain, tm = st->taskManager;
    py::object ls = st->guardGetLifeState(py::arg("bBypassApiLock_") = true);
    if (st.Valid()) {
        tm.attr("_InjectLifeProxy")(py::none());
        if (zeqkit::Truth(main.attr(refs->sIsRunning))) {
            py::object sem = NewStartStopSem(main);
            WithSem(sem, [&] { return main.attr("_StopCoreMain")(py::arg("semStop_") = sem); });
        }
    }
    if (!ls.is_none()) {
        if (!uid.is_none()) {
            py::object failed = py::reinterpret_steal<py::object>(GuardQuery(st.p, lg::kIsMainXTaskFailed));
            if (!failed) throw py::error_already_set();
            if (!zeqkit::Truth(failed)) {
                py::object te = tm.attr("_GetTaskErrorByTID")(uid);
                RecordFinal(st.p, refs->eMainXTask, te, zeqkit::Truth(ls.attr("isMainXTaskStarted")));
            }
        }
        if (!zeqkit::Truth(ls.attr("isCoreMainFailed")))
            RecordFinal(st.p, refs->eCoreMain, main.attr("taskError"), zeqkit::Truth(ls.attr("isCoreMainStarted")));
    }
    if (!zeqkit::Truth(main.attr("isEnclosingStartupThread"))) {
        // A main task that ignores its stop never keeps the lifecycle from
        // ending: the join gives up after the limit and goes on.
        if (AwaitMainEnd(main))
            main.attr("JoinTask")();
        else
            refs->report(true, "VFE_00395");
    }
    py::list skip;
    skip.append(main.attr("dtaskUID"));
    if (!uid.is_none()) skip.append(uid);
    return tm.attr("_StopAllTasks")(py::arg("bCleanupStoppedTasks_") = true, py::arg("lstSkipTaskIDs_") = skip);
}

}  // namespace lifeproxy
