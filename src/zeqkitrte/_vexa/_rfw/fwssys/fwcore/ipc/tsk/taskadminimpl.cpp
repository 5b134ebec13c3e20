// Task manager: the implementation behind the task-manager facade and the
// task-table interface. One instance per process, installed by dependency
// injection into _TaskManager._theTMgrImpl.
//
// The table holds one entry per framework task (keyed by the task's uid):
// the task, its host thread, how it entered (created here and so owned,
// added by its owner, or an auto-enclosed foreign thread), the user-task
// connection it drives, and whether it is removed and cleaned up once it has
// ended. Tasks that detach at the end of their run move to a detached list.
// The entry of a driver of a user task also keeps the user's task object
// (the public task), for the look-ups of the API connector.
//
// Who cleans up: the manager cleans up the tasks it owns once they have
// ended (at their join, at a stop of all tasks that asks for it, at its
// withdrawal), never on their own thread. The lifecycle monitor's aging
// cleans up user tasks some cycles after they terminated; such an entry
// counts as ended and leaves the table without a second clean-up. Entries
// nobody joins (auto-enclosed foreign threads that ended, aged-out tasks)
// are purged whenever an entry is added.
//
// The client-task runnable of a user task with a queue is made here, so it
// is the manager's too: whenever an owned entry leaves the table ended (its
// task cleaned up, by the manager or by the aging), the runnable is cleaned
// up right after, exactly once (the entry hands it over atomically). Its
// clean-up releases the user-task connection, the queues, the executors and
// the timing cards; nothing else would, as they refer to each other through
// native state the garbage collector does not see.
//
// The host thread of an entry that leaves the table ended is joined (its
// own thread only, never an enclosed one): a thread the framework started
// is never left behind un-joined.
//
// Bounded stops: a stop of all tasks and a withdrawal wait for the tasks to
// end within one budget (__STOP_WAIT_LIMIT_SEC); a task still running then
// is listed (stop-all) or reported (withdrawal).
//
// Locking: one re-entrant table lock, held for look-ups and updates only,
// never while a task is constructed, started, stopped, joined, cleaned up,
// while anything is logged or the lifecycle proxy is called.
//
// The object's state (the table, its lock, the proxy) is a native state in
// the read-only slot "__st" (nativestate.hpp). The first __init__ installs
// it; a repeated __init__ is refused and changes nothing, so a thread working
// on the table never sees it replaced. The methods read the state borrowed:
// the call holds the object, and every state an object had lives as long as
// the object does. The clean-up (_CleanUp, a withdrawal) claims the state
// once; a withdrawn manager stays unavailable.
//
// The look-ups by the calling thread (current task, its emblem, the
// replacement data of the log lines) run for every log line and message
// header. Each thread keeps its last answer natively (borrowed, stamped
// with the table version); a look-up compares the stamp with the version
// (one atomic read) and takes the table lock only when the table changed
// since. The look-ups by task id that a message asks for (the
// receiver's emblem, the task of a sending user task) keep the thread's last
// answers natively, per id and stamped the same way, so the senders of
// independent pairs share no lock.
#include "taskadminimpl_int.hpp"
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/threadslots.hpp>

namespace taskadmin {

using zeqkit::Ref;

// ---------------------------------------------------------------- look-ups by the calling thread

// The entries whose host thread is the calling thread, found under the table
// lock; host threads not known yet are asked for their ident first (outside
// the lock). task is the first of them (the calling thread's task), xtask the
// latest that drives a user task (a synchronous user task encloses a thread
// that may be in the table already), either null.
struct Current {
    EP task, xtask;
};
Current FindCurrent(Mgr& m) {
    const unsigned long me = PyThread_get_thread_ident();
    std::vector<EP> unknown;
    {
        ReentrantGuard g(m.lk);
        for (const EP& e : m.active)
            if (e->tident.load(std::memory_order_relaxed) == 0 && !e->hthrd.is_none()) unknown.push_back(e);
    }
    for (const EP& e : unknown) {
        py::object id = py::reinterpret_steal<py::object>(PyObject_GetAttrString(e->hthrd.ptr(), "ident"));
        if (!id) {
            PyErr_Clear();
            continue;
        }
        if (id.is_none()) continue;
        const unsigned long ident = PyLong_AsUnsignedLong(id.ptr());
        if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();  // no thread ident: the entry stays unknown
            continue;
        }
        e->tident.store(ident, std::memory_order_relaxed);
    }
    std::vector<EP> cands;
    {
        ReentrantGuard g(m.lk);
        for (const EP& e : m.active)
            if (e->tident.load(std::memory_order_relaxed) == me) cands.push_back(e);
    }
    Current found;
    if (cands.empty()) return found;
    // An ident is reused after its thread ended: the thread object decides.
    py::object cur = refs->threading.attr("current_thread")();
    for (const EP& e : cands) {
        if (!e->hthrd.is(cur)) continue;
        if (!found.task) found.task = e;
        if (!e->xtask.is_none()) found.xtask = e;
    }
    return found;
}

// The calling thread's last answer (RecordItem): the task, emblem and
// replacement data of the first entry hosted by this thread and the public
// task of the latest that drives a user task, borrowed from those entries
// and stamped with the manager's token and the table version read before
// the look-up. Kept natively per thread and read the way the answers by id
// are (IdItem below: a hazard announcement and a second read of the
// version), so a look-up per log line or message header is a few atomic
// reads; the table lock is taken only once the table changed since. An
// entry sets these objects once, when it is made, and lets them go only
// once no reader announces them (~Entry). Raw pointers only: nothing to
// release when the thread ends, and a thread's answer is emptied before a
// later thread takes its record over (so one with the same ident starts
// without one). One OS
// thread may run several thread states in turn (a native thread calling in
// twice), each with a thread object of its own: the answer is the thread
// state's, stamped with its id as well (unique, never reused).
enum RecordItemIx { kRecTask = 0, kRecEmblem = 1, kRecRepl = 2, kRecXTask = 3, kRecordSize = 4 };
struct CurAnswer {
    unsigned long long token = 0, version = 0;  // token 0: no answer (no manager has it)
    uint64_t tstate = 0;                         // the id of the thread state it was given to
    PyObject* items[kRecordSize] = {};
};

// The answers by task id a thread gave last (IdItem): the task, emblem and
// public task of the entry of that id (None for no entry), borrowed, stamped
// with the manager's token and the table version read before the look-up.
// While the version is unchanged the entry is still in the table and holds
// them; a reader announces the one it takes (hazard slot) and checks the
// version again, and an entry lets its objects go only once no reader
// announces them (~Entry). Raw pointers only: nothing to release when the
// thread ends.
// Not zeqkit::ThreadCopy: that keeps one strong value per thread for a whole
// library, with one generation for all owners, and gives copies back on
// every change. Here a thread keeps several answers at once (its own id and
// its receivers'), per manager and id, against the manager's own version;
// and it holds no reference, so a table change releases nothing on the
// changing thread (no task is freed under the table lock) and a removed
// task is not kept alive by the answers of threads that ask no more.
struct IdAnswer {
    unsigned long long token = 0, version = 0;
    long long uid = -1;
    PyObject* items[3] = {};
};
enum IdItemIx { kIdTask = 0, kIdEmblem = 1, kIdXTask = 2 };
constexpr unsigned kIdAnswers = 4;  // a sender asks for its own id and its receivers'
struct IdAnswers {
    IdAnswer a[kIdAnswers];
    unsigned next = 0;
};

// Both kinds of answers of one thread, in a slot of a list that a thread
// takes at its first question and hands on when it ends (the thread-local
// datum is the slot's pointer only, see zeqkit/threadslots.hpp); a slot
// taken over by a later thread starts without answers. On cache lines of its
// own: its owner writes it on every question.
struct alignas(64) ThreadAnswers {
    CurAnswer cur;
    IdAnswers ids;
    std::atomic<bool> taken{true};
    ThreadAnswers* next = nullptr;
    void TakenOver() {
        cur = CurAnswer{};
        ids = IdAnswers{};
    }
};
std::atomic<ThreadAnswers*> g_answers{nullptr};
ThreadAnswers& MyAnswers() { return *zeqkit::ThreadSlots<ThreadAnswers, &g_answers>::Mine(); }

// Item k of the calling thread's answer: a new reference, or null with an
// error set.
PyObject* CurrentItem(Mgr& m, int k) {
    CurAnswer& a = MyAnswers().cur;
    const unsigned long long ver = m.version.load(std::memory_order_seq_cst);
    const uint64_t ts = PyThreadState_GetID(PyThreadState_Get());
    if (a.token == m.token && a.version == ver && a.tstate == ts) {
        PyObject* p = a.items[k];
        PyObject* got = zeqkit::hazard::TakeAnnounced(
            p, [&] { return m.version.load(std::memory_order_seq_cst) == ver ? p : nullptr; });
        if (got) return got;
    }
    return zeqkit::Guard([&]() -> PyObject* {
        const Current c = FindCurrent(m);
        const EP& e = c.task;
        CurAnswer fresh{m.token, ver, ts, {Py_None, Py_None, refs->noRepl, Py_None}};
        if (e) fresh.items[kRecTask] = e->task.ptr(), fresh.items[kRecEmblem] = e->emblem.ptr(),
               fresh.items[kRecRepl] = e->repl.ptr();
        if (c.xtask) fresh.items[kRecXTask] = c.xtask->xtask.ptr();
        a = fresh;
        return Py_NewRef(a.items[k]);
    });
}

PyObject* RecordItem(PyObject* self, int k) {
    Mgr* m = StateOf(self);
    return m ? CurrentItem(*m, k) : nullptr;
}

py::object CurTask(py::handle self) {
    PyObject* t = RecordItem(self.ptr(), kRecTask);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

py::object AutoEnclose(py::handle self);
void PurgeEnded(Mgr& m);

PyObject* GetCurTask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1] = {nullptr};
    if (!zeqkit::BindArgs("_GetCurTask", {"bAutoEncl_"}, 0, args, PyVectorcall_NARGS(nargsf), kwnames, a))
        return nullptr;
    PyObject* t = RecordItem(self, kRecTask);
    if (!t || t != Py_None || !a[0]) return t;
    const int auto_ = PyObject_IsTrue(a[0]);
    if (auto_ <= 0) return auto_ < 0 ? (Py_DECREF(t), nullptr) : t;
    Py_DECREF(t);
    return zeqkit::Guard([&] { return AutoEnclose(self); });
}
PyObject* GetCurTaskEmblem(PyObject* self, PyObject*) { return RecordItem(self, kRecEmblem); }
PyObject* GetCurPublicTask(PyObject* self, PyObject*) { return RecordItem(self, kRecXTask); }
PyObject* GetProxyInfoReplacementData(PyObject* self, PyObject*) { return RecordItem(self, kRecRepl); }
PyObject* IsCurTask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1] = {nullptr};
    if (!zeqkit::BindArgs("_IsCurTask", {"taskID_"}, 1, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    PyObject* emb = RecordItem(self, kRecEmblem);
    if (!emb) return nullptr;
    if (emb == Py_None) {
        Py_DECREF(emb);
        Py_RETURN_FALSE;
    }
    PyObject* uid = PyObject_GetAttrString(emb, "dtaskUID");
    Py_DECREF(emb);
    if (!uid) return nullptr;
    const long long want = UidOf(a[0]);
    const long long have = UidOf(uid);
    Py_DECREF(uid);
    return zeqkit::Bool(want >= 0 && want == have);
}

// An item of the entry of the task with this id (None when there is none),
// a new reference, or null with an error set. Takes the table lock only
// when the calling thread has no answer for the id since the table's last
// change.
PyObject* IdItem(Mgr& m, PyObject* id, int k) {
    const long long uid = UidOf(id);
    if (uid < 0) return Py_NewRef(Py_None);
    IdAnswers& t = MyAnswers().ids;
    const unsigned long long ver = m.version.load(std::memory_order_seq_cst);
    for (IdAnswer& a : t.a) {
        if (a.uid != uid || a.token != m.token || a.version != ver) continue;
        PyObject* p = a.items[k];
        if (p == Py_None) return Py_NewRef(p);
        PyObject* got = zeqkit::hazard::TakeAnnounced(
            p, [&] { return m.version.load(std::memory_order_seq_cst) == ver ? p : nullptr; });
        if (got) return got;
        break;
    }
    return zeqkit::Guard([&]() -> PyObject* {
        EP e = ByUid(m, uid);  // the number the answer is kept under, not id converted again
        IdAnswer& a = t.a[t.next++ % kIdAnswers];
        a = IdAnswer{m.token, ver, uid, {Py_None, Py_None, Py_None}};
        if (e) a.items[kIdTask] = e->task.ptr(), a.items[kIdEmblem] = e->emblem.ptr(), a.items[kIdXTask] = e->xtask.ptr();
        return Py_NewRef(a.items[k]);
    });
}

// The framework task of this id, or None (warned about when warn is set).
PyObject* TaskById(PyObject* self, PyObject* taskID, int warn) {
    Mgr* m = StateOf(self);
    if (!m) return nullptr;
    PyObject* t = IdItem(*m, taskID, kIdTask);
    if (t != Py_None || !warn) return t;
    Ref none(t);
    return zeqkit::Guard([&]() -> PyObject* {
        Warn("eLogMsg_TaskAdmin_TID_010");
        return none.release();
    });
}

// _GetTask(taskID_, bDoWarn_=True): the framework task of this id, or None
// (warned unless asked not to). Asked per message by the sending user task.
PyObject* GetTask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2] = {nullptr, nullptr};
    if (!zeqkit::BindArgs("_GetTask", {"taskID_", "bDoWarn_"}, 1, args, PyVectorcall_NARGS(nargsf), kwnames, a))
        return nullptr;
    const int warn = a[1] ? PyObject_IsTrue(a[1]) : 1;
    if (warn < 0) return nullptr;
    return TaskById(self, a[0], warn);
}

// The table's GetTask(taskID_).
PyObject* ApiTask(PyObject* self, PyObject* taskID) {
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(refs->cls) && refs->getTask.KeptAll(Py_TYPE(self)))
        return TaskById(self, taskID, 1);
    PyObject* args[] = {self, taskID};
    return PyObject_VectorcallMethod(refs->sGetTask, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyMethodDef kHotMethods[] = {
    {"_GetTask", ZEQ_FASTCALL(GetTask), METH_FASTCALL | METH_KEYWORDS,
     "_GetTask($self, taskID_, bDoWarn_=True)\n--\n\nThe framework task of this id, or None."},
    {"_GetCurTask", ZEQ_FASTCALL(GetCurTask), METH_FASTCALL | METH_KEYWORDS,
     "_GetCurTask(bAutoEncl_=False): the calling thread's framework task, or None."},
    {"_GetCurTaskEmblem", GetCurTaskEmblem, METH_NOARGS, "The emblem of the calling thread's task, or None."},
    {"_GetCurPublicTask", GetCurPublicTask, METH_NOARGS,
     "The public task (the user's task object) the calling thread drives, or None."},
    {"_GetProxyInfoReplacementData", GetProxyInfoReplacementData, METH_NOARGS,
     "(task name, drives an XTask) of the calling thread's task, or (None, False)."},
    {"_IsCurTask", ZEQ_FASTCALL(IsCurTask), METH_FASTCALL | METH_KEYWORDS,
     "_IsCurTask(taskID_): whether the calling thread hosts the task with this id."},
    {nullptr, nullptr, 0, nullptr}};

// The native table: the emblem look-ups of the message header and the
// public-task look-ups of the API connector.
PyObject* ApiCurTaskEmblem(PyObject* mgr) { return RecordItem(mgr, kRecEmblem); }
PyObject* ApiCurPublicTask(PyObject* mgr) { return RecordItem(mgr, kRecXTask); }
// An item of the entry of the task with this id, or None.
template <int Item>
PyObject* ApiById(PyObject* mgr, PyObject* id) {
    Mgr* m = StateOf(mgr);
    return m ? IdItem(*m, id, Item) : nullptr;
}
constexpr auto ApiTaskEmblem = &ApiById<kIdEmblem>;
constexpr auto ApiPublicTask = &ApiById<kIdXTask>;

void DefineClass(py::module_& m, const py::object& taskMgr, const py::object& itmgr, const py::object& ittmgr) {
    const auto none = py::none();
    ClassBuilder b(m, "_TaskAdminImpl", py::make_tuple(taskMgr, itmgr, ittmgr));
    b.Slots({"__st"});
    b.Attr("__START_WAIT_LIMIT_SEC", kStartWaitLimitS);
    b.Attr("__STOP_WAIT_LIMIT_SEC", kStopWaitLimitS);
    b.Method("__init__", [taskMgr](py::handle self) {
        // A repeated __init__ is refused before anything changes: the object
        // keeps its table, its availability and its base's state.
        if (refs->st.Borrow(self.ptr())) return;
        auto* mgr = new Mgr();
        mgr->token = g_tokens.fetch_add(1) + 1;
        if (!refs->st.Install(self.ptr(), mgr)) throw py::error_already_set();
        mgr->valid.store(true, std::memory_order_release);
        taskMgr.attr("__init__")(self);
    });
    b.Method("_CleanUp", [](py::handle self) { Withdraw(self, St(self)); });
    b.Method("_ToString", [](py::handle self) {
        Mgr& s = St(self);
        std::size_t na, nd;
        {
            ReentrantGuard g(s.lk);
            na = s.active.size();
            nd = s.detached.size();
        }
        return py::str("_TaskAdminImpl: available={}, tasks={}, detached={}")
            .format(s.IsValid(), na, nd);
    });
    b.Property("_isTMgrAvailable", [](py::handle self) { return St(self).IsValid(); });

    // --- installation
    b.ClassMethod("_ClsDepInjection", [](py::object cls, py::object cmd) {
        ReentrantGuard g(refs->injectLock);
        const long long c = UidOf(cmd);
        py::object tm = refs->TaskManager;
        if (c == 1) {
            if (tm.attr("_theTMgrImpl").is_none()) tm.attr("_theTMgrImpl") = cls();
        } else if (c == 3) {
            py::object inst = tm.attr("_theTMgrImpl");
            if (!inst.is_none()) {
                Withdraw(inst, St(inst));
                tm.attr("_theTMgrImpl") = py::none();
                inst.attr("CleanUp")();
            }
        }
        return true;
    }, py::arg("self"), py::arg("dinjCmd_"));
    b.ClassMethod("_GetLifeProxy", [](py::object) -> py::object {
        py::object inst = refs->TaskManager.attr("_theTMgrImpl");
        if (inst.is_none()) return py::none();
        PyObject* p = St(inst).proxy.Load();
        return p ? py::reinterpret_steal<py::object>(p) : py::none();
    });

    // --- task table side
    b.Method("_HMDivCH", [](py::handle) {});
    b.Method("_HMDivCB", [](py::handle, py::handle) {}, py::arg("self"), py::arg("frcTask_") = none);
    b.Method("_SetLcMonitorImpl", [](py::handle self, py::handle mon) {
        St(self).lcMon.Store(mon.ptr());
        // The monitor's aging cleans up ended user tasks nobody joined in
        // time: their entries (and what the manager made for them) are
        // settled as soon as it has done so. The monitor keeps the hook (and
        // so the manager) until its clean-up, which drops it.
        if (mon.is_none() || !py::hasattr(mon, "_SetAgedTaskHook")) return;
        py::object mgr = py::reinterpret_borrow<py::object>(self);
        mon.attr("_SetAgedTaskHook")(zeqkit::Function("", [mgr]() {
            Mgr* m = refs->st.Borrow(mgr.ptr());
            if (m && m->IsValid()) PurgeEnded(*m);
        }));
    }, py::arg("self"),
             py::arg("lifeMonImpl_"));
    b.Method("_InjectLifeProxy", [](py::handle self, py::handle px) {
        Mgr& s = St(self);
        PyObject* old = nullptr;  // released after the lock is given back
        {
            // Under the table lock: a clean-up claimed before finds no proxy
            // stored after it.
            ReentrantGuard g(s.lk);
            if (!s.IsValid()) return false;
            old = s.proxy.Exchange(px.is_none() ? nullptr : px.ptr());
        }
        Py_XDECREF(old);
        if (px.is_none()) return true;
        std::vector<EP> snap;
        {
            ReentrantGuard g(s.lk);
            snap = s.active;
        }
        for (const EP& e : snap) HandProxy(s, e->task);
        return true;
    }, py::arg("self"), py::arg("lifeProxy_"));
    b.Method("_AddTaskEntry", [](py::handle self, py::handle task, bool dropAE) {
        Mgr& s = St(self);
        if (!s.IsValid() || task.is_none()) return false;
        EP e = MakeEntry(task, Kind::kAdded, py::none());
        if (!e) return false;
        PurgeEnded(s);
        HandProxy(s, task);
        if (!Enter(s, e, dropAE)) {
            if (s.IsValid()) Warn("eLogMsg_TaskAdmin_TID_012");
            return false;
        }
        return true;
    }, py::arg("self"), py::arg("taskInst_"), py::arg("bRemoveAutoEnclTE_") = true);
    b.Method("_DetachTask", [](py::handle self, py::handle task, py::handle) {
        Mgr& s = St(self);
        ReentrantGuard g(s.lk);
        for (auto it = s.active.begin(); it != s.active.end(); ++it)
            if ((*it)->task.is(task)) {
                s.detached.push_back(*it);
                s.active.erase(it);
                s.Changed();
                break;
            }
    }, py::arg("self"), py::arg("taskInst_"), py::arg("cleanup_") = true);
    b.Method("_GetTaskErrorByTID", [](py::handle self, py::handle id) -> py::object {
        EP e = ById(St(self), id);
        return e ? py::object(e->task.attr("taskError")) : py::none();
    }, py::arg("self"), py::arg("taskID_"));
    b.Method("_GetXTasks", [](py::handle self, bool running, bool joinable, bool uids, py::handle lst) {
        Mgr& s = St(self);
        std::vector<EP> snap;
        {
            ReentrantGuard g(s.lk);
            snap = s.active;
        }
        py::list out;
        for (const EP& e : snap) {
            if (!zeqkit::Truth(e->emblem.attr("isDrivingXTask"))) continue;
            if (running && !zeqkit::Truth(e->task.attr("isRunning"))) continue;
            if (joinable && (e->kind == Kind::kAutoEnclosed ||
                             zeqkit::Truth(e->task.attr("isEnclosingStartupThread"))))
                continue;
            if (!lst.is_none() && !Listed(lst, e->uid)) continue;
            out.append(uids ? py::object(py::int_(e->uid)) : e->task);
        }
        return out;
    }, py::arg("self"), py::arg("bRunningOnly_") = true, py::arg("bJoinableOnly_") = true, py::arg("bUID_") = true,
       py::arg("lstUIDs_") = none);
    b.Method("_StopAllTasks", [](py::handle self, bool cleanup, py::handle skip) {
        Mgr& s = St(self);
        PurgeEnded(s);
        std::vector<EP> snap;
        {
            ReentrantGuard g(s.lk);
            snap = s.active;
        }
        std::vector<EP> todo;
        py::object cur = CurTask(self);
        for (const EP& e : snap) {
            if (!skip.is_none() && Listed(skip, e->uid)) continue;
            if (e->kind == Kind::kAutoEnclosed) {
                Remove(s, e);
                continue;
            }
            e->keepWhenEnded.store(false);
            // A task cleaned up already (aged out) is not stopped again; it
            // counts as ended once its host thread is.
            if (!IsCleanedUp(*e))
                e->task.attr("StopTask")(py::arg("bCancel_") = false, py::arg("semStop_") = py::none(),
                                         py::arg("tskOpPCheck_") = py::none(), py::arg("curTask_") = cur);
            todo.push_back(e);
        }
        // The joins share one budget: a task still running once it is spent
        // stays in the table and is listed.
        const Budget budget(StopWaitLimit(self));
        py::list left;
        for (const EP& e : todo) {
            if (!JoinWithin(e, budget, cur)) {
                left.append(py::int_(e->uid));
                continue;
            }
            if (cleanup) SettleEnded(s, e, true);
            else Remove(s, e);
        }
        if (cleanup) SettleDetached(s);
        return left;
    }, py::arg("self"), py::arg("bCleanupStoppedTasks_") = true, py::arg("lstSkipTaskIDs_") = none);

    // --- look-ups
    b.Attr("_GetTask", none);  // the C method of kHotMethods
    b.Method("_GetTaskEmblem", [](py::handle self, py::handle id, bool warn) -> py::object {
        EP e = ById(St(self), id);
        if (e) return e->emblem;
        if (warn) Warn("eLogMsg_TaskAdmin_TID_010");
        return py::none();
    }, py::arg("self"), py::arg("taskID_"), py::arg("bDoWarn_") = true);
    b.Method("_GetPublicTask", [](py::handle self, py::handle id) {
        PyObject* t = ApiPublicTask(self.ptr(), id.ptr());
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(t);
    }, py::arg("self"), py::arg("taskID_"));
    b.Method("_GetTaskID", [](py::handle self, py::handle name) -> py::object {
        Mgr& s = St(self);
        std::vector<EP> snap;
        {
            ReentrantGuard g(s.lk);
            snap = s.active;
        }
        for (const EP& e : snap)
            if (zeqkit::Eq(e->name, py::reinterpret_borrow<py::object>(name))) return py::int_(e->uid);
        return py::none();
    }, py::arg("self"), py::arg("taskName_"));
    b.Method("_GetTaskError", [](py::handle self, py::handle id) -> py::object {
        if (id.is_none()) {
            py::object t = CurTask(self);
            return t.is_none() ? t : py::object(t.attr("taskError"));
        }
        EP e = ById(St(self), id);
        return e ? py::object(e->task.attr("taskError")) : py::none();
    }, py::arg("self"), py::arg("taskID_") = none);

    // --- operations on framework tasks
    b.Method("_StartTask", [](py::handle self, py::handle id, py::handle pcheck) -> py::object {
        Mgr& s = St(self);
        if (!AvailableOrWarn(s)) return py::none();
        EP e = ById(s, id, kActive);
        if (!e) {
            Warn("eLogMsg_TaskAdmin_TID_010");
            return py::none();
        }
        return StartProtocol(self, e, pcheck) ? py::object(py::bool_(true)) : py::none();
    }, py::arg("self"), py::arg("taskID_"), py::arg("tskOpPCheck_") = none);
    b.Method("_StopTask", [](py::handle self, py::handle id, py::handle cancel, bool remove, py::handle pcheck) {
        Mgr& s = St(self);
        EP e = ById(s, id);
        return e && StopEntry(self, e, remove, cancel, pcheck);
    }, py::arg("self"), py::arg("taskID_"), py::arg("bCancel_") = false, py::arg("bRemoveTask_") = true, py::arg("tskOpPCheck_") = none);
    b.Method("_JoinTask", [](py::handle self, py::handle id, py::handle timeout, py::handle pcheck) -> py::object {
        Mgr& s = St(self);
        EP e = ById(s, id);
        if (!e) return py::bool_(true);
        return JoinEntry(self, s, e, timeout, pcheck);
    }, py::arg("self"), py::arg("taskID_"), py::arg("timeout_") = none, py::arg("tskOpPCheck_") = none);
    b.Method("_SelfCheckTask", [](py::handle self, py::handle id) -> py::object {
        EP e = ById(St(self), id, kActive);
        if (!e) return refs->SCR.attr("eScrNA");
        return e->task.attr("SelfCheckTask")();
    }, py::arg("self"), py::arg("taskID_"));

    // --- creation
    b.Method("_CreateThread", [](py::handle self, py::handle prf, py::handle conn, py::handle name, py::handle encl,
                                 py::handle start, py::handle tgt, py::handle args, py::handle kwargs,
                                 py::handle attrs, py::handle pcheck) -> py::object {
        Mgr& s = St(self);
        if (!AvailableOrWarn(s)) return py::none();
        py::object ctc = CoreThreadClass();
        if (ctc.is_none()) {
            Warn("eLogMsg_TaskAdmin_TID_013");
            return py::none();
        }
        py::object th = ctc.attr("_CreateThread")(py::arg("fwthrdPrf_") = prf, py::arg("utaskConn_") = conn,
                                                  py::arg("taskName_") = name, py::arg("enclHThrd_") = encl,
                                                  py::arg("thrdTgtCIF_") = tgt, py::arg("args_") = args,
                                                  py::arg("kwargs_") = kwargs, py::arg("tpAttrs_") = attrs);
        if (th.is_none()) return th;
        return Adopt(self, s, th, conn, start.ptr() == Py_True, pcheck);
    }, py::arg("self"), py::arg("fwthrdPrf_") = none, py::arg("utConn_") = none, py::arg("taskName_") = none,
       py::arg("enclHThrd_") = none, py::arg("bStart_") = none, py::arg("thrdTgtCIF_") = none,
       py::arg("args_") = none, py::arg("kwargs_") = none, py::arg("tpAttrs_") = none,
       py::arg("tskOpPCheck_") = none);
    b.Method("_CreateTask", [](py::handle self, py::handle prf, py::handle rbl, py::handle name, py::handle encl,
                               py::handle rmask, py::handle delayMS, py::handle args, py::handle kwargs,
                               py::handle attrs, py::handle start, py::handle pcheck) -> py::object {
        Mgr& s = St(self);
        if (!AvailableOrWarn(s)) return py::none();
        py::object ctm = Late(g_coretask, "_rfw.fwssys.fwcore.ipc.tsk.coretask");
        py::object cpm = Late(g_coretaskprf, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf");
        if (ctm.is_none() || cpm.is_none()) {
            Warn("eLogMsg_TaskAdmin_TID_013");
            return py::none();
        }
        py::object cprf = cpm.attr("_CoreTaskProfile");
        py::object p = py::reinterpret_borrow<py::object>(prf);
        if (p.is_none()) {
            py::dict a;
            if (!attrs.is_none()) a.attr("update")(attrs);
            const std::pair<const char*, py::handle> items[] = {
                {"_ATTR_KEY_TASK_NAME", name}, {"_ATTR_KEY_ENCLOSED_PYTHREAD", encl},
                {"_ATTR_KEY_RESOURCES_MASK", rmask}, {"_ATTR_KEY_DELAYED_START_TIME_SPAN", delayMS},
                {"_ATTR_KEY_ARGS", args}, {"_ATTR_KEY_KWARGS", kwargs}};
            for (const auto& [key, v] : items)
                if (!v.is_none() && py::hasattr(cprf, key)) a[cprf.attr(key)] = v;
            p = cprf(py::arg("rbl_") = rbl, py::arg("tpAttrs_") = a);
        }
        if (!zeqkit::Truth(p.attr("isValid"))) {
            Warn("eLogMsg_TaskAdmin_TID_003");
            if (prf.is_none()) p.attr("CleanUp")();
            return py::none();
        }
        py::object task = ctm.attr("_CoreTask")(py::arg("fwtPrf_") = p);
        if (task.attr("taskEmblem").is_none()) {
            task.attr("CleanUp")();
            return py::none();
        }
        py::object r = rbl.is_none() ? py::object(p.attr("runnable")) : py::reinterpret_borrow<py::object>(rbl);
        if (!r.is_none()) {
            if (!zeqkit::Truth(r.attr("_isAttachedToFW"))) r.attr("_RblSetTaskProfile")(p);
            if (r.attr("_dTask").is_none()) r.attr("_RblSetTask")(task);
        }
        return Adopt(self, s, task, py::none(), zeqkit::Truth(start), pcheck);
    }, py::arg("self"), py::arg("fwtPrf_") = none, py::arg("rbl_") = none, py::arg("taskName_") = none, py::arg("enclHThrd_") = none,
       py::arg("rmask_") = none, py::arg("delayedStartMS_") = none, py::arg("args_") = none,
       py::arg("kwargs_") = none, py::arg("tpAttrs_") = none, py::arg("bStart_") = false,
       py::arg("tskOpPCheck_") = none);

    // --- user tasks
    b.Method("_StartUTask", [](py::handle self, py::handle conn, py::handle pcheck) {
        Mgr& s = St(self);
        if (!AvailableOrWarn(s)) return false;
        if (!zeqkit::IsInstance(conn, refs->IUTaskConn)) return false;
        if (ByConn(s, conn)) {
            Warn("eLogMsg_TaskAdmin_TID_012");
            return false;
        }
        py::object cfg = conn.attr("_taskConfig");
        const bool sync = zeqkit::Truth(cfg.attr("isSyncTask"));
        py::object encl = sync ? py::object(refs->threading.attr("current_thread")()) : py::none();
        if (zeqkit::Truth(cfg.attr("isExternalQueueEnabled")) || zeqkit::Truth(cfg.attr("isInternalQueueEnabled"))) {
            // A task with a queue is driven by a framework task whose runnable
            // is the client-task runnable, made after the connection stored
            // the start arguments (the runnable clones its card). The task
            // binds itself to the connection in its constructor.
            py::object crm = Late(g_clientrbl, "_rfw.fwssys.fwmt.utask.clienttaskrbl");
            py::object ctm = Late(g_coretask, "_rfw.fwssys.fwcore.ipc.tsk.coretask");
            py::object cpm = Late(g_coretaskprf, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf");
            if (crm.is_none() || ctm.is_none() || cpm.is_none()) {
                Warn("eLogMsg_TaskAdmin_TID_013");
                return false;
            }
            py::object rbl = crm.attr("_ClientTaskRbl")(conn);
            if (rbl.attr("_rblType").is_none()) {
                rbl.attr("CleanUp")();
                return false;
            }
            py::object cprf = cpm.attr("_CoreTaskProfile");
            py::dict a;
            if (!encl.is_none()) a[cprf.attr("_ATTR_KEY_ENCLOSED_PYTHREAD")] = encl;
            if (zeqkit::Truth(cfg.attr("isExternalQueueEnabled")) && zeqkit::Truth(cfg.attr("isExternalQueueBlocking")))
                a[cprf.attr("_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE")] = py::bool_(true);
            py::object p = cprf(py::arg("rbl_") = rbl, py::arg("tpAttrs_") = a);
            if (!zeqkit::Truth(p.attr("isValid"))) {
                Warn("eLogMsg_TaskAdmin_TID_003");
                p.attr("CleanUp")();
                rbl.attr("CleanUp")();
                return false;
            }
            py::object task = ctm.attr("_CoreTask")(py::arg("fwtPrf_") = p);
            if (task.attr("taskEmblem").is_none()) {
                task.attr("CleanUp")();
                rbl.attr("CleanUp")();
                return false;
            }
            if (!zeqkit::Truth(rbl.attr("_isAttachedToFW"))) rbl.attr("_RblSetTaskProfile")(p);
            if (rbl.attr("_dTask").is_none()) rbl.attr("_RblSetTask")(task);
            return !Adopt(self, s, task, conn, true, pcheck, rbl).is_none();
        }
        py::object ctc = CoreThreadClass();
        if (ctc.is_none()) {
            Warn("eLogMsg_TaskAdmin_TID_013");
            return false;
        }
        py::object th = ctc.attr("_CreateThread")(py::arg("utaskConn_") = conn, py::arg("enclHThrd_") = encl);
        if (th.is_none()) return false;
        return !Adopt(self, s, th, conn, true, pcheck).is_none();
    }, py::arg("self"), py::arg("utConn_"), py::arg("tskOpPCheck_") = none);
    b.Method("_StopUTask", [](py::handle self, py::handle conn, py::handle cancel, bool cleanup, py::handle pcheck) {
        Mgr& s = St(self);
        EP e = ByConn(s, conn);
        return e && StopEntry(self, e, cleanup, cancel, pcheck);
    }, py::arg("self"), py::arg("utConn_"), py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true,
       py::arg("tskOpPCheck_") = none);
    b.Method("_JoinUTask", [](py::handle self, py::handle conn, py::handle timeout, py::handle pcheck) {
        Mgr& s = St(self);
        EP e = ByConn(s, conn);
        return !e || zeqkit::Truth(JoinEntry(self, s, e, timeout, pcheck));
    }, py::arg("self"), py::arg("utConn_"), py::arg("timeout_") = none, py::arg("tskOpPCheck_") = none);

    py::object cls = b.Build();
    refs->st.Bind(cls.ptr(), "_TaskAdminImpl__st", kCapsule);
    refs->cls = zeqkit::Keep(cls);
    zeqkit::AddMethods(cls.ptr(), kHotMethods);
    refs->api.version = zeqkit::capi::kTaskAdminApiVersion;
    refs->api.CurTaskEmblem = ApiCurTaskEmblem;
    refs->api.TaskEmblem = ApiTaskEmblem;
    refs->api.CurPublicTask = ApiCurPublicTask;
    refs->api.PublicTask = ApiPublicTask;
    refs->api.Task = ApiTask;
    static constexpr const char* kGetTaskNames[] = {"GetTask", "_GetTask"};
    refs->getTask.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), kGetTaskNames, 2);
    refs->sGetTask = zeqkit::Intern("GetTask");
    refs->api.implType = reinterpret_cast<PyTypeObject*>(refs->cls);
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kTaskAdminApiName) < 0) throw py::error_already_set();
}

}  // namespace taskadmin

using namespace taskadmin;


ZEQKIT_MODULE(taskadminimpl, m) {
    m.doc() = "Task manager: the task table and the task operations behind the task-manager facade.";
    Refs& r = refs.Create();
    r.TaskManager = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager");
    const py::object itmgr = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.iftadminimpl", "_ITMgrImpl");
    const py::object ittmgr = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_ITTMgr");
    r.IUTaskConn = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTaskConn");
    r.SCR = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
    r.AEBag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_AutoEnclosedThreadsBag");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.threading = zeqkit::Import("threading");
    r.noRepl = zeqkit::Keep(py::make_tuple(py::none(), false));
    r.sStartLimit = zeqkit::Intern("_TaskAdminImpl__START_WAIT_LIMIT_SEC");
    r.sStopLimit = zeqkit::Intern("_TaskAdminImpl__STOP_WAIT_LIMIT_SEC");
    r.texts.Load();
    DefineClass(m, r.TaskManager, itmgr, ittmgr);
}
