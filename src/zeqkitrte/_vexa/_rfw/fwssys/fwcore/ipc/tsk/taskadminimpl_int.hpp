// Shared inside module taskadminimpl: the table entry, the manager's native
// state, the module state and the helpers of its two sources
// (taskadminimpl.cpp: the look-ups by the calling thread, the class and the
// module; taskadminimpl_table.cpp: the table, its entries' ends and the
// start, stop and join protocols).
#pragma once

#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/taskadmin.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/compactint.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/threadalive.hpp>
#include <zeqkit/report.hpp>
#include <pybind11/pybind11.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace taskadmin {

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ReentrantGuard;


enum class Kind { kOwned, kAdded, kAutoEnclosed };

struct Entry {
    py::object task;
    long long uid = 0;
    py::object hthrd;                     // the host thread, or None
    std::atomic<unsigned long> tident{0};  // its ident once known
    Kind kind = Kind::kOwned;
    bool ownThread = true;                // runs on a host thread of its own (encloses none)
    py::object conn;                      // the user-task connection it drives, or None
    // Set by a stop that asks to keep the entry (bRemoveTask_ false); any
    // other ended entry leaves the table at its join.
    std::atomic<bool> keepWhenEnded{false};
    // Set by the first join that gave up on the host thread (reported once).
    mutable std::atomic<bool> lingerReported{false};
    py::object emblem;
    py::object name;                      // the task name
    py::object repl;                      // (name texts give it, drives an XTask)
    // The public task (the user's task object) a driver of a user task runs,
    // or None; kept from the entry's entry to its removal, so that the
    // look-ups per message walk no attributes.
    py::object xtask;
    // The client-task runnable the manager made for the task, until it is
    // cleaned up (ReleaseEnded).
    zeqkit::AtomicRef rbl;

    // A thread may be taking a reference to one of these from its answers
    // by id or its own answer (taskadminimpl.cpp, IdItem, CurrentItem): they
    // go once no reader announces them.
    // Sound only because the table's version was bumped before this runs:
    // see Mgr::Changed for the rule every removal keeps.
    ~Entry() {
        for (PyObject* p : {task.ptr(), emblem.ptr(), repl.ptr(), xtask.ptr()})
            if (p) zeqkit::hazard::AwaitUnannounced(p);
    }
};
using EP = std::shared_ptr<Entry>;

// The state of a task manager object; valid (available) from its
// installation until its clean-up claim.
struct Mgr : zeqkit::NativeState {
    zeqkit::ReentrantLock lk;  // the table lock (object rank)
    std::vector<EP> active;    // guarded by lk
    std::vector<EP> detached;  // guarded by lk
    std::atomic<unsigned long long> version{1};
    unsigned long long token = 0;
    zeqkit::AtomicRef proxy;
    zeqkit::AtomicRef lcMon;

    // Sequentially consistent: a reader of its answers by id announces an
    // object and then reads the version, an entry that goes bumps the
    // version and then looks for announcements (IdItem, ~Entry).
    //
    // The rule the lock-free answers by id rest on: every removal of an
    // entry from active or detached calls Changed() before the entry's last
    // reference (EP) is dropped. The remover keeps a copy of its own until
    // after Changed() (the caller's EP for Remove, a local list for Enter,
    // PurgeEnded and Withdraw, the move to detached for a detachment), and
    // lets it go after the table lock is given back. An erase that drops
    // the last reference before the bump would let ~Entry look for readers
    // while they can still match the old version, and hand one of them an
    // object that is being freed. Never write `active.erase(it); Changed();`
    // on an entry nobody else holds. (The table that goes with the manager
    // object's own end needs no bump: no thread can ask that object any
    // more, and its token is never given again.)
    void Changed() { version.fetch_add(1, std::memory_order_seq_cst); }
};

struct Refs {
    py::object TaskManager;
    py::object IUTaskConn;
    py::object SCR;  // _ETaskSelfCheckResultID
    py::object threading;
    py::object AEBag;  // _AutoEnclosedThreadsBag
    py::object codes;  // _EFwErrorCode
    zeqkit::CodeReport report;
    PyObject* cls = nullptr;  // _TaskAdminImpl
    zeqkit::StateSlot<Mgr> st;
    PyObject* noRepl = nullptr;  // (None, False): the replacement data of a thread without a task
    PyObject* sStartLimit = nullptr;  // "_TaskAdminImpl__START_WAIT_LIMIT_SEC"
    PyObject* sStopLimit = nullptr;   // "_TaskAdminImpl__STOP_WAIT_LIMIT_SEC"
    zeqkit::TextDb texts;
    // Serialises installing and withdrawing the one manager of the process
    // (the facade's _theTMgrImpl). Rank 1, the creation lock of the
    // singleton: its holder constructs and cleans up the manager.
    zeqkit::ReentrantLock injectLock{zeqkit::LockRank::kCreation, "task manager installation lock"};
    zeqkit::capi::TaskAdminApi api{};  // the native table, published at load
    zeqkit::KeptOnClasses getTask;     // GetTask and _GetTask, as the class holds them
    PyObject* sGetTask = nullptr;
};
inline zeqkit::ModuleState<Refs> refs;
inline std::atomic<unsigned long long> g_tokens{0};  // one token per task manager object
inline std::atomic<PyObject*> g_corethread{nullptr};
inline std::atomic<PyObject*> g_coretask{nullptr};
inline std::atomic<PyObject*> g_coretaskprf{nullptr};
inline std::atomic<PyObject*> g_clientrbl{nullptr};
inline std::atomic<PyObject*> g_lockres{nullptr};
inline std::atomic<PyObject*> g_waitlimit{nullptr};
inline std::atomic<PyObject*> g_vlog{nullptr};

inline constexpr const char* kCapsule = "zeqkit.taskadminimpl.mgr";

// The start of a task waits for its host thread at most this long unless the
// class says otherwise (its __START_WAIT_LIMIT_SEC).
inline constexpr double kStartWaitLimitS = 60.0;
// A stop of all tasks, and a withdrawal, wait for the stopped tasks to end at
// most this long in all unless the class says otherwise (its
// __STOP_WAIT_LIMIT_SEC); each join gets what is left.
inline constexpr double kStopWaitLimitS = 60.0;

// The state of a task manager object, borrowed, or null with an error set
// (an object of another class, or one whose __init__ never ran). Only for
// the duration of a call on self: the caller holds self, and self keeps
// every state it ever had.
// The manager's own class (what the native table's callers compare first)
// is told by one compare; a subclass goes through the full check.
inline Mgr* StateOf(PyObject* self) {
    if (Py_IS_TYPE(self, reinterpret_cast<PyTypeObject*>(refs->cls)))
        if (Mgr* m = refs->st.BorrowOwned(self)) return m;
    return refs->st.BorrowOrRaise(self);
}
// The same for a pybind11 body; same rule.
inline Mgr& St(py::handle self) {
    Mgr* m = StateOf(self.ptr());
    if (!m) throw py::error_already_set();
    return *m;
}

// A module imported late, or None when it is not there.
inline py::object Late(std::atomic<PyObject*>& slot, const char* name) {
    PyObject* m = zeqkit::LateModule(slot, name);
    if (!m) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(m);
}

inline void Warn(const char* textId) {
    py::object vlog = Late(g_vlog, "_rfw.fwssys.fwcore.logging.vlogport");
    if (vlog.is_none()) return;
    vlog.attr("_LogWarning")(refs->texts.Raw(textId));
}
// The same with what it concerns appended (e.g. a list of task ids).
inline void Warn(const char* textId, py::handle what) {
    py::object vlog = Late(g_vlog, "_rfw.fwssys.fwcore.logging.vlogport");
    if (vlog.is_none()) return;
    vlog.attr("_LogWarning")(py::str("{} {}").format(refs->texts.Str(textId), what));
}

// A task id (or a command) as a number; -1 for anything that is no id: None,
// a value that is no integer, a negative one, and one outside the 64-bit
// range (no task has such an id). Never leaves an error set.
inline long long UidOf(py::handle id) {
    if (id.is_none()) return -1;
    if (Py_ssize_t small = 0; zeqkit::CompactInt(id.ptr(), small)) return small < 0 ? -1 : small;
    int overflow = 0;
    if (PyLong_CheckExact(id.ptr())) {  // the usual case: no conversion
        const long long uid = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        return overflow != 0 || uid < 0 ? -1 : uid;
    }
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(id.ptr()));
    if (!v) {
        PyErr_Clear();
        return -1;
    }
    const long long uid = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || uid < 0) return -1;
    return uid;
}


enum Where { kActive = 1, kDetached = 2, kBoth = 3 };

// One budget of time shared by several waits.
class Budget {
public:
    explicit Budget(double s)
        : m_until(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s))) {}
    double LeftS() const {
        return std::max(0.0, std::chrono::duration<double>(m_until - std::chrono::steady_clock::now()).count());
    }

private:
    std::chrono::steady_clock::time_point m_until;
};

// taskadminimpl_table.cpp
EP MakeEntry(py::handle task, Kind kind, py::handle conn);
void HandProxy(Mgr& m, py::handle task);
bool Enter(Mgr& m, const EP& e, bool dropAutoEncl);
bool Listed(py::handle ids, long long uid);
EP ById(Mgr& m, py::handle id, int where = kBoth);
// The same for an id converted already (UidOf): a caller that keys anything
// by the number looks up by that very number (an __index__ may answer
// differently on a second call).
EP ByUid(Mgr& m, long long uid, int where = kBoth);
EP ByConn(Mgr& m, py::handle conn);
bool Remove(Mgr& m, const EP& e);
bool IsCleanedUp(const Entry& e);
void SettleEnded(Mgr& m, const EP& e, bool force);
void SettleDetached(Mgr& m);
bool JoinWithin(const EP& e, const Budget& budget, py::handle cur);
bool StartProtocol(py::handle self, const EP& e, py::handle pcheck);
py::object CoreThreadClass();
py::object AutoEnclose(py::handle self);
void PurgeEnded(Mgr& m);
double StopWaitLimit(py::handle self);
void Withdraw(py::handle self, Mgr& m);
bool AvailableOrWarn(Mgr& m);
bool StopEntry(py::handle self, const EP& e, bool remove, py::handle cancel, py::handle pcheck);
py::object Adopt(py::handle self, Mgr& m, py::handle task, py::handle conn, bool start, py::handle pcheck,
                 py::handle rbl = py::none());
py::object JoinEntry(py::handle self, Mgr& m, const EP& e, py::handle timeout, py::handle pcheck);

// taskadminimpl.cpp
py::object CurTask(py::handle self);

}  // namespace taskadmin
