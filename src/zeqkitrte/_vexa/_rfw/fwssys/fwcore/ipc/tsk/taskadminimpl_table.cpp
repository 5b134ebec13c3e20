// The task manager's table: its entries, their ends, and the start, stop
// and join protocols of the tasks in it (see taskadminimpl.cpp).
#include "taskadminimpl_int.hpp"

namespace taskadmin {

// ---------------------------------------------------------------- table

// The public task a driver of a user task runs: the user's task object of
// the agent behind its connection (the one given, else the driver's own);
// None where a link is missing.
py::object PublicTaskOf(py::handle task, py::handle conn) {
    py::object o = conn.is_none() ? py::getattr(task, "_utConn", py::none()) : py::reinterpret_borrow<py::object>(conn);
    for (const char* link : {"_utAgent", "_xtInst"})
        if (!o.is_none()) o = py::getattr(o, link, py::none());
    return o;
}

EP MakeEntry(py::handle task, Kind kind, py::handle conn) {
    py::object emb = task.attr("taskEmblem");
    if (emb.is_none()) return nullptr;
    const long long uid = UidOf(emb.attr("dtaskUID"));
    if (uid < 0) return nullptr;
    auto e = std::make_shared<Entry>();
    e->task = py::reinterpret_borrow<py::object>(task);
    e->uid = uid;
    e->hthrd = task.attr("dHThrd");
    e->kind = kind;
    e->ownThread = !zeqkit::Truth(py::getattr(task, "isEnclosingPyThread", py::bool_(false)));
    e->conn = py::reinterpret_borrow<py::object>(conn);
    e->emblem = emb;
    const bool xt = zeqkit::Truth(emb.attr("isDrivingXTask"));
    e->name = task.attr("dtaskName");
    // Lines name a task that drives a user task by that task's alias.
    py::object alias = py::getattr(task, "dtaskAlias", py::none());
    e->repl = py::make_tuple(alias.is_none() ? e->name : alias, py::bool_(xt));
    e->xtask = xt ? PublicTaskOf(task, conn) : py::none();
    return e;
}

// Hands the held proxy to a task that holds none.
void HandProxy(Mgr& m, py::handle task) {
    PyObject* p = m.proxy.Load();
    if (!p) return;
    py::object px = py::reinterpret_steal<py::object>(p);
    if (!zeqkit::Truth(task.attr("_PcIsLifeProxySet")())) task.attr("_PcSetLifeProxy")(px);
}

// Enters an entry; false when a task of that uid is there already, or the
// manager has been cleaned up (its clean-up claim runs under the table lock).
bool Enter(Mgr& m, const EP& e, bool dropAutoEncl) {
    std::vector<EP> dropped;  // released after the lock is given back
    {
        ReentrantGuard g(m.lk);
        if (!m.IsValid()) return false;
        for (const EP& x : m.active)
            if (x->uid == e->uid) return false;
        if (dropAutoEncl && !e->hthrd.is_none()) {
            for (auto it = m.active.begin(); it != m.active.end();) {
                if ((*it)->kind == Kind::kAutoEnclosed && (*it)->hthrd.is(e->hthrd)) {
                    dropped.push_back(*it);
                    it = m.active.erase(it);
                } else {
                    ++it;
                }
            }
        }
        m.active.push_back(e);
        m.Changed();
    }
    return true;
}


// Whether the caller's list of task ids holds uid; an error of the list
// passes.
bool Listed(py::handle ids, long long uid) {
    const int r = PySequence_Contains(ids.ptr(), py::int_(uid).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

template <typename Pred>
EP Find(Mgr& m, Pred pred, int where = kBoth) {
    ReentrantGuard g(m.lk);
    if (where & kActive)
        for (const EP& e : m.active)
            if (pred(*e)) return e;
    if (where & kDetached)
        for (const EP& e : m.detached)
            if (pred(*e)) return e;
    return nullptr;
}
EP ById(Mgr& m, py::handle id, int where) { return ByUid(m, UidOf(id), where); }
EP ByUid(Mgr& m, long long uid, int where) {
    if (uid < 0) return nullptr;
    return Find(m, [uid](const Entry& e) { return e.uid == uid; }, where);
}
EP ByConn(Mgr& m, py::handle conn) {
    return Find(m, [conn](const Entry& e) { return e.conn.is(conn); });
}

bool Remove(Mgr& m, const EP& e) {
    ReentrantGuard g(m.lk);
    for (auto* v : {&m.active, &m.detached})
        for (auto it = v->begin(); it != v->end(); ++it)
            if (it->get() == e.get()) {
                v->erase(it);
                m.Changed();
                return true;
            }
    return false;
}

// Whether a task has ended: its final state is set and its own host thread
// (not an enclosed one, which goes on running) has ended.
// A task cleaned up already answers no state any more. Only an ended task is
// cleaned up by someone else than its owner (the lifecycle monitor cleans up
// user tasks some cycles after they terminated): it has ended once its own
// host thread has.
// A clean-up runs on its caller's thread while others may read the task: it
// drops the host thread first and the validity last, so one that has begun
// counts as done.
bool IsCleanedUp(const Entry& e) {
    if (!zeqkit::Truth(py::getattr(e.task, "isValid", py::bool_(true)))) return true;
    return !e.hthrd.is_none() && e.task.attr("dHThrd").is_none();
}

bool HasEnded(const Entry& e) {
    if (IsCleanedUp(e)) return e.hthrd.is_none() || !e.ownThread || !zeqkit::Truth(e.hthrd.attr("is_alive")());
    if (!zeqkit::Truth(e.task.attr("isTerminated"))) return false;
    if (e.hthrd.is_none() || zeqkit::Truth(e.task.attr("isEnclosingPyThread"))) return true;
    return !zeqkit::Truth(e.hthrd.attr("is_alive")());
}

// A join that gave up on the host thread of a task that has ended (the
// thread did not run to its end within waitedSec): reported once per task,
// at the default level.
void ReportLingering(const Entry& e, double waitedSec) {
    if (e.lingerReported.exchange(true)) return;
    py::object vlog = Late(g_vlog, "_rfw.fwssys.fwcore.logging.vlogport");
    if (vlog.is_none()) return;
    vlog.attr("_LogUrgentWarning")(refs->texts.Str("eLogMsg_TaskAdmin_TID_024")
                                        .format(py::reinterpret_borrow<py::tuple>(e.repl)[0], py::int_(e.uid), py::str("{:.3f}").format(waitedSec)));
}

// Joins the own host thread of an entry that has ended, bounded by limitSec
// (0: only a thread that has run to its end). A thread never started, the
// caller's own and an enclosed one are left alone; one that outlives a
// limit of its own (not a mere look) is reported.
void JoinEndedThread(const Entry& e, double limitSec = 0.0) {
    if (!e.ownThread) return;
    const int lingers = zeqkit::JoinEndedHost(e.hthrd.ptr(), limitSec);
    if (lingers < 0) throw py::error_already_set();
    if (lingers && limitSec > 0.0) ReportLingering(e, limitSec);
}

// The same for a join that owes its caller the thread's end: in steps that
// let Ctrl-C through (zeqkit::JoinEndedHostWithin).
void JoinEndedThreadWithin(const Entry& e, double limitSec) {
    if (!e.ownThread) return;
    const int lingers = zeqkit::JoinEndedHostWithin(e.hthrd.ptr(), limitSec);
    if (lingers < 0) throw py::error_already_set();
    if (lingers && limitSec > 0.0) ReportLingering(e, limitSec);
}

// What the manager still owns of an ended entry that left the table: its
// task (cleaned up when cleanTask), the client-task runnable it made for it
// (cleaned up exactly once, after the task) and the host thread (joined).
void ReleaseEnded(Entry& e, bool cleanTask) {
    if (cleanTask) e.task.attr("CleanUp")();
    if (PyObject* r = e.rbl.Exchange(nullptr)) py::reinterpret_steal<py::object>(r).attr("CleanUp")();
    JoinEndedThread(e);
}

// After a join: an entry marked for removal (or detached) leaves the table
// once its task has ended; an owned task is then cleaned up, unless someone
// else (the monitor's aging) did so already.
void SettleEnded(Mgr& m, const EP& e, bool force) {
    if (!HasEnded(*e)) return;
    bool detached = false;
    {
        ReentrantGuard g(m.lk);
        for (const EP& x : m.detached) detached |= x.get() == e.get();
    }
    if (!force && !detached && e->keepWhenEnded.load()) return;
    if (Remove(m, e) && e->kind == Kind::kOwned) ReleaseEnded(*e, !IsCleanedUp(*e));
}

// Cleans up the detached owned tasks that have ended.
void SettleDetached(Mgr& m) {
    std::vector<EP> snap;
    {
        ReentrantGuard g(m.lk);
        snap = m.detached;
    }
    for (const EP& e : snap) SettleEnded(m, e, true);
}

// ---------------------------------------------------------------- start protocol

py::object TimeoutMS(long long ms) {
    py::object wl = Late(g_waitlimit, "_rfw.fwssys.fwcore.base.waitlimit");
    if (py::hasattr(wl, "CreateTimeoutMS")) return wl.attr("CreateTimeoutMS")(ms);
    return wl.attr("_Timeout").attr("CreateTimeoutMS")(ms);
}

// A wait limit of the class (its attribute name, a number of seconds), else
// the default.
double ClassLimit(py::handle self, PyObject* name, double dflt) {
    py::object v = zeqkit::LookUp(py::type::handle_of(self), name);
    if (v.is_none()) return dflt;
    const double s = PyFloat_AsDouble(v.ptr());
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return dflt;
    }
    return s;
}
// How long the start of a task waits for its host thread.
double StartWaitLimit(py::handle self) { return ClassLimit(self, refs->sStartLimit, kStartWaitLimitS); }


// Joins a task whose stop was requested within what is left of the budget;
// whether it has ended. A task cleaned up by someone else is not asked any
// more: its own host thread is waited for. The task that encloses the
// start-up thread is never joined (its thread is the application's).
bool JoinWithin(const EP& e, const Budget& budget, py::handle cur) {
    py::handle task = e->task;
    if (IsCleanedUp(*e)) {
        JoinEndedThread(*e, budget.LeftS());
        return HasEnded(*e);
    }
    if (!zeqkit::Truth(task.attr("isEnclosingStartupThread"))) {
        const double left = budget.LeftS();
        if (left > 0.0) {
            py::object tmo = TimeoutMS(std::max(1LL, static_cast<long long>(left * 1000.0)));
            try {
                task.attr("JoinTask")(py::arg("timeout_") = tmo, py::arg("tskOpPCheck_") = py::none(),
                                      py::arg("curTask_") = cur);
            } catch (...) {
                tmo.attr("CleanUp")();
                throw;
            }
            tmo.attr("CleanUp")();
        }
    }
    // The final state is set before the host thread's last steps: a
    // terminated task's own host thread gets what is left of the budget to
    // end (at least a short while).
    if (IsCleanedUp(*e) || zeqkit::Truth(task.attr("isTerminated")))
        JoinEndedThreadWithin(*e, std::max(0.05, budget.LeftS()));
    return HasEnded(*e);
}

bool StartProtocol(py::handle self, const EP& e, py::handle pcheck) {
    py::object cur = CurTask(self);
    py::handle task = e->task;
    if (zeqkit::Truth(task.attr("isEnclosingPyThread")))
        return zeqkit::Truth(
            task.attr("StartTask")(py::arg("semStart_") = py::none(), py::arg("tskOpPCheck_") = pcheck,
                                   py::arg("curTask_") = cur));
    py::object sem = Late(g_lockres, "_rfw.fwssys.fwcore.ipc.ipcp.lockres").attr("_BinarySemaphore")(py::arg("take_") = true);
    bool ok = zeqkit::Truth(task.attr("StartTask")(py::arg("semStart_") = sem, py::arg("tskOpPCheck_") = pcheck,
                                                   py::arg("curTask_") = cur));
    if (ok) {
        // The new thread gives the semaphore at the start of its run; wait in
        // bounded steps and give up once the task can no longer come to run.
        // A host thread that lives on without ever giving it holds the start
        // up to the limit only (the last resort, reported); the task is left
        // to itself then. A keyboard interrupt ends the wait.
        const py::object step = TimeoutMS(50);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(StartWaitLimit(self));
        try {
            for (;;) {
                if (zeqkit::Truth(sem.attr("TakeWait")(step))) break;
                py::object h = task.attr("dHThrd");
                const bool alive = !h.is_none() && zeqkit::Truth(h.attr("is_alive")());
                const bool over = std::chrono::steady_clock::now() >= until;
                if (over || !alive || zeqkit::Truth(task.attr("isTerminated")) ||
                    zeqkit::Truth(task.attr("isTerminating"))) {
                    if (zeqkit::Truth(sem.attr("TakeNowait")())) break;
                    Warn("eLogMsg_TaskAdmin_TID_014");
                    if (over && alive) refs->report.Fatal("VFE_00265");
                    ok = false;
                    break;
                }
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            }
        } catch (...) {
            step.attr("CleanUp")();
            sem.attr("CleanUp")();
            throw;
        }
        step.attr("CleanUp")();
    }
    sem.attr("CleanUp")();
    return ok;
}

// Hands over the proxy, enters and (when asked) starts a task created here.
// The answer is the task, or None when it could not be entered or started.
// A client-task runnable made for the task (rbl, not None) is the entry's
// from then on.
py::object Adopt(py::handle self, Mgr& m, py::handle task, py::handle conn, bool start, py::handle pcheck,
                 py::handle rbl) {
    PurgeEnded(m);
    HandProxy(m, task);
    EP e = MakeEntry(task, Kind::kOwned, conn);
    if (!e || !Enter(m, e, false)) {
        Warn("eLogMsg_TaskAdmin_TID_005");
        task.attr("CleanUp")();
        if (!rbl.is_none()) rbl.attr("CleanUp")();
        return py::none();
    }
    if (!rbl.is_none()) e->rbl.Store(rbl.ptr());
    if (start && !StartProtocol(self, e, pcheck)) {
        if (!zeqkit::Truth(task.attr("isRunning"))) {
            e->keepWhenEnded.store(false);
            if (e->hthrd.is_none() || !zeqkit::Truth(e->hthrd.attr("is_alive")())) {
                Remove(m, e);
                ReleaseEnded(*e, true);
            }
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(task);
}

py::object CoreThreadClass() {
    py::object ct = Late(g_corethread, "_rfw.fwssys.fwcore.ipc.tsk.corethread");
    return ct.is_none() ? ct : ct.attr("_CoreThread");
}

py::object AutoEnclose(py::handle self) {
    Mgr& m = St(self);
    if (!m.IsValid()) return py::none();
    py::object bag = refs->AEBag;
    py::object cur = refs->threading.attr("current_thread")();
    if (zeqkit::Truth(bag.attr("_IsProcessingCurPyThread")())) return py::none();
    py::object ctc = CoreThreadClass();
    if (ctc.is_none()) return py::none();
    PurgeEnded(m);
    bag.attr("_AddPyThread")(cur);
    py::object res = py::none();
    try {
        py::object th = ctc.attr("_CreateThread")(py::arg("enclHThrd_") = cur, py::arg("bAEnclHThrd_") = true);
        if (!th.is_none()) {
            HandProxy(m, th);
            EP e = MakeEntry(th, Kind::kAutoEnclosed, py::none());
            if (e && Enter(m, e, false)) res = th;
        }
    } catch (...) {
        bag.attr("_RemovePyThread")(cur);
        throw;
    }
    bag.attr("_RemovePyThread")(cur);
    return res;
}

// Drops the entries nobody settles any more: auto-enclosed entries of
// threads that have ended, and entries whose task someone else cleaned up
// (the monitor's aging) once it has ended; none is cleaned up here. A
// snapshot under the table lock, the liveness tests outside it, the removal
// under it again. Runs where an entry is added (not per message or cycle).
void PurgeEnded(Mgr& m) {
    std::vector<EP> snap;
    {
        ReentrantGuard g(m.lk);
        for (auto* v : {&m.active, &m.detached})
            for (const EP& e : *v)
                if (e->kind != Kind::kAdded) snap.push_back(e);
    }
    std::vector<EP> dead;
    for (const EP& e : snap) {
        const bool ended = e->kind == Kind::kAutoEnclosed
                               ? e->hthrd.is_none() || !zeqkit::Truth(e->hthrd.attr("is_alive")())
                               : IsCleanedUp(*e) && HasEnded(*e);
        if (ended) dead.push_back(e);
    }
    if (dead.empty()) return;
    // Only what this call took out of the table is released by it: an entry
    // another thread removed meanwhile (a join's settling, another purge) is
    // that thread's to release.
    std::vector<EP> taken;
    {
        ReentrantGuard g(m.lk);  // the entries go after the lock is given back (dead is older)
        for (auto* v : {&m.active, &m.detached})
            std::erase_if(*v, [&](const EP& e) {
                if (std::find(dead.begin(), dead.end(), e) == dead.end()) return false;
                taken.push_back(e);
                return true;
            });
        m.Changed();
    }
    // An aged-out task was cleaned up by the aging: what the manager made
    // for it goes now. An auto-enclosed thread is the application's.
    for (const EP& e : taken)
        if (e->kind == Kind::kOwned) ReleaseEnded(*e, false);
}

// How long a stop of all tasks (or a withdrawal) waits for them in all.
double StopWaitLimit(py::handle self) { return ClassLimit(self, refs->sStopLimit, kStopWaitLimitS); }

// Requests the stop of the owned tasks still running and joins them within
// one budget (no lock held); answers nothing: what has not ended is found by
// the caller.
void StopOwned(py::handle self, Mgr& m) {
    std::vector<EP> snap;
    {
        ReentrantGuard g(m.lk);
        snap = m.active;
    }
    py::object cur = CurTask(self);
    std::vector<EP> todo;
    for (const EP& e : snap) {
        if (e->kind != Kind::kOwned || IsCleanedUp(*e) || HasEnded(*e)) continue;
        e->keepWhenEnded.store(false);
        e->task.attr("StopTask")(py::arg("bCancel_") = false, py::arg("semStop_") = py::none(),
                                 py::arg("tskOpPCheck_") = py::none(), py::arg("curTask_") = cur);
        todo.push_back(e);
    }
    const Budget budget(StopWaitLimit(self));
    for (const EP& e : todo) JoinWithin(e, budget, cur);
}

// The clean-up of a manager: the owned tasks still running are stopped and
// joined within one budget first (while the manager is still available:
// a task's stop may ask for it), then the manager is claimed once (it turns
// unavailable under the table lock), the table and the references are
// dropped, the owned tasks that ended are cleaned up and the ones still
// running are reported (their ids). Added and auto-enclosed entries are
// dropped as they are.
void Withdraw(py::handle self, Mgr& m) {
    if (m.IsValid()) StopOwned(self, m);
    if (!zeqkit::ClaimCleanUp(m, &m.lk)) return;
    m.proxy.Store(nullptr);
    m.lcMon.Store(nullptr);
    std::vector<EP> a, d;
    {
        ReentrantGuard g(m.lk);
        a.swap(m.active);
        d.swap(m.detached);
        m.Changed();
    }
    py::list left;
    for (auto* v : {&a, &d})
        for (const EP& e : *v) {
            if (e->kind != Kind::kOwned) continue;
            if (!HasEnded(*e)) left.append(py::int_(e->uid));
            else ReleaseEnded(*e, !IsCleanedUp(*e));
        }
    if (!left.empty()) Warn("eLogMsg_TaskAdmin_TID_020", left);
}

bool AvailableOrWarn(Mgr& m) {
    if (m.IsValid()) return true;
    Warn("eLogMsg_TaskAdmin_TID_001");
    return false;
}

// Requests the stop of a task in the table (the request only; no wait).
bool StopEntry(py::handle self, const EP& e, bool remove, py::handle cancel, py::handle pcheck) {
    e->keepWhenEnded.store(!remove);
    return zeqkit::Truth(e->task.attr("StopTask")(py::arg("bCancel_") = cancel, py::arg("semStop_") = py::none(),
                                                  py::arg("tskOpPCheck_") = pcheck, py::arg("curTask_") = CurTask(self)));
}

// How long a join may wait for the own host thread of a task that has
// ended: what is left of the caller's time-out, at least the short while
// such a thread is given anyway; without a time-out (None, or an infinite
// one) as long as a stop of all tasks waits for them (the class's limit).
double HostWaitLimit(py::handle self, py::handle timeout, const std::chrono::steady_clock::time_point& started) {
    if (timeout.is_none() || zeqkit::Truth(py::getattr(timeout, "isInfiniteTimeout", py::bool_(false))))
        return StopWaitLimit(self);
    py::object ms = py::getattr(timeout, "toMSec", py::none());
    double total = 0.0;  // no number: the short while only
    if (!ms.is_none()) {
        const double v = PyFloat_AsDouble(ms.ptr());
        if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else total = v / 1000.0;
    }
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return std::max(zeqkit::kEndedHostJoinSec, total - spent);
}

// Joins a task in the table, then settles its entry when it has ended.
// A join that finds the task ended waits for its own host thread too (its
// last steps come after the final state), within the caller's time-out, so
// that the entry is settled now, never left to the monitor's aging or the
// next table change (and never on that thread itself).
py::object JoinEntry(py::handle self, Mgr& m, const EP& e, py::handle timeout, py::handle pcheck) {
    const auto started = std::chrono::steady_clock::now();
    auto joinHost = [&] { JoinEndedThreadWithin(*e, HostWaitLimit(self, timeout, started)); };
    // Cleaned up by someone else (aged out): it counts as ended once its own
    // host thread has (an enclosed thread goes on running).
    auto cleanedUp = [&] {
        joinHost();
        const bool ended = HasEnded(*e);
        SettleEnded(m, e, false);
        return py::bool_(ended);
    };
    if (IsCleanedUp(*e)) return cleanedUp();
    py::object r = e->task.attr("JoinTask")(py::arg("timeout_") = timeout, py::arg("tskOpPCheck_") = pcheck,
                                            py::arg("curTask_") = CurTask(self));
    // A clean-up that came while the task's join ran leaves that join
    // without a task to wait for (it answers false): answered as a join that
    // came after the clean-up.
    if (!zeqkit::Truth(r) && IsCleanedUp(*e)) return cleanedUp();
    // The monitor's aging may have cleaned the task up while the join waited
    // for its thread's last steps: it has ended all the same.
    if (IsCleanedUp(*e) || zeqkit::Truth(e->task.attr("isTerminated"))) joinHost();
    SettleEnded(m, e, false);
    return r;
}

}  // namespace taskadmin
