// The task status holder _TaskStatus and the task execution states
// _TaskStatus._EState.
//
// The holder keeps the state of one framework task in a native atomic cell
// and reads and changes it under the task-state mutex it shares with the
// task. Every read compares the state with the liveness of the task's host
// thread: an enclosed thread without an executable unit that has ended
// completes its task to eDone, and a disagreement is kept in the mismatch
// flag. Entering eRunning refreshes the native thread id of the task's
// emblem.
//
// The pause between run cycles (_PauseWhileRunning) ends at once on any
// change of the task's state (a stop, cancel or abort request, the end of
// the run), on the holder's clean-up and on _WakePauses (the start of the
// framework's coordinated shut-down), so a stop request never waits for the
// rest of a long run-phase period. A pause, like every other wait of a
// task's own thread that links to its run through the module's table
// (capi/taskstatus.hpp), such as the pop of its blocking message queue,
// links itself under the task's cell while it sleeps: a state change wakes
// only the waits of that task (_WakePauses all of them).
//
// Locking:
//   - one take of the state mutex per operation; the mutex is re-entrant, so
//     callers may hold it around a query and the state change that follows;
//     a query of a running task whose host thread is alive reads the cell
//     without it while no thread holds it (nothing to store then, see
//     ReadUnlocked);
//   - a state change reads, applies the stop/cancel guard and writes as one
//     step under the mutex, so a pending stop or cancel request never
//     replaces a state written by another thread meanwhile; the emblem
//     refresh and the liveness check follow after the mutex is given back;
//   - nothing logs or calls user code while the mutex is held (the task
//     facts read under it are plain attribute reads of framework objects);
//   - a take that fails (the task has cleaned its mutex up) gives nothing
//     back and the operation answers as for an invalid holder; an operation
//     that gets the mutex after the holder was cleaned up does the same.
// The clean-up takes no lock; the slots are read through strong references,
// so an operation racing it never reaches a freed object.
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/taskstatus.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/threadalive.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// The states, in value order.
enum State : int {
    eInitialized = 0, ePendingRun, eRunning, eDone, eCanceled, eFailed, ePendingStopRequest,
    ePendingCancelRequest, eProcessingCanceled, eProcessingStopped, eFailedByXCmdReturn, eRunProgressAborted,
    ePreRunAborted, eSetupAborted, eProcessingAborted, eTeardownAborted, eTimerProcessingAborted, kNumStates
};
constexpr const char* kStateNames[kNumStates] = {
    "eInitialized", "ePendingRun", "eRunning", "eDone", "eCanceled", "eFailed", "ePendingStopRequest",
    "ePendingCancelRequest", "eProcessingCanceled", "eProcessingStopped", "eFailedByXCmdReturn",
    "eRunProgressAborted", "ePreRunAborted", "eSetupAborted", "eProcessingAborted", "eTeardownAborted",
    "eTimerProcessingAborted"};

// The thirteen predicates; the bounds are the named states.
enum Pred : int {
    pStarted, pPendingRun, pRunning, pDone, pCanceled, pFailed, pTerminated, pTerminating, pPendingStopRequest,
    pPendingCancelRequest, pStopping, pCanceling, pAborting, kNumPreds
};
constexpr const char* kPredNames[kNumPreds] = {
    "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminated",
    "isTerminating", "isPendingStopRequest", "isPendingCancelRequest", "isStopping", "isCanceling", "isAborting"};

constexpr bool Eval(int p, int v) {
    switch (p) {
        case pStarted: return v > eInitialized;
        case pPendingRun: return v == ePendingRun;
        case pRunning: return v == eRunning;
        case pDone: return v == eDone;
        case pCanceled: return v == eCanceled;
        case pFailed: return v == eFailed;
        case pTerminated: return eRunning < v && v < ePendingStopRequest;
        case pTerminating: return eFailed < v;
        case pPendingStopRequest: return v == ePendingStopRequest;
        case pPendingCancelRequest: return v == ePendingCancelRequest;
        case pStopping: return eFailed < v && v < eFailedByXCmdReturn;
        case pCanceling: return ePendingStopRequest < v && v < eProcessingStopped;
        case pAborting: return v > eProcessingStopped;
        default: return false;
    }
}

// ------------------------------------------------------------ state cell

// The holder's atomic integer: the current state as a plain integer. Its
// value answers the cached _EState member. Each cell keeps the waits that the
// end of its task's run ends, so the waits of different tasks share no lock;
// the cells are listed (at creation, until freed) for the coordinated
// shut-down, which ends the waits of every task.
struct CellObject {
    PyObject_HEAD
    std::atomic<int> v;
    std::atomic<bool> closed;  // cleaned up: a pause on the cell ends
    zeqkit::WakeList stops;    // the waits linked to this task's run
    CellObject* prev;          // the list of live cells; under Globals::cellsM
    CellObject* next;
};

// The watch of the threading module's running-thread table behind the
// liveness probe (this module loads the process's one probe).
ZEQKIT_RUNNING_TABLE_WATCH(RunningTable)

struct Globals {
    const zeqkit::lockres::BaseApi* api = nullptr;
    PyTypeObject* cellType = nullptr;
    PyObject* stateEnum = nullptr;
    PyObject* members[kNumStates] = {};
    PyObject* compactNames[kNumStates] = {};
    PyObject* absInit = nullptr;     // _AbsSlotsObject.__init__
    PyObject* isInstance = nullptr;  // _BaseTools._IsInstance
    PyObject* mutexCls = nullptr;    // lockres._Mutex
    PyObject* kwThrow = nullptr;     // ("bThrowx_",)
    PyObject* kwNid = nullptr;       // ("threadNID_",)
    PyObject* strEmpty = nullptr;
    PyObject* sDHThrd = nullptr;
    // The task's host thread as each state read asks it: through the C
    // getter the task's class holds, by name once it holds anything else.
    zeqkit::KeptGetter hostThread;
    zeqkit::ThreadAliveProbe alive;  // the host thread's is_alive, natively for threading.Thread
    PyObject* sIsEnclosing = nullptr;
    PyObject* sDxUnit = nullptr;
    PyObject* sTaskEmblem = nullptr;
    PyObject* sNativeId = nullptr;
    PyObject* sUpdateIDs = nullptr;
    PyObject* sCleanUp = nullptr;
    bool nativeIds = true;
    zeqkit::Slot t, ai, ma, bM, bA;
    zeqkit::ChangePulse shutdown;  // pulsed by _WakePauses: the coordinated shut-down began
    std::mutex cellsM;             // the live cells' list (taken at a cell's creation and end, and by _WakePauses)
    CellObject* cells = nullptr;   // its first cell; under cellsM
    PyTypeObject* statusType = nullptr;
    zeqkit::KeptMembers keptRead;         // the class's _GetStateID, as built
    PyObject* sGetStateID = nullptr;
    // The class's predicates in the order of the task tables (tpred), each
    // as built.
    zeqkit::KeptMembers keptPred[zeqkit::capi::tpred::kCount];
    zeqkit::capi::TaskStatusApi table{};  // published as _CAPI
};
zeqkit::ModuleState<Globals> refs;

std::atomic<int>& Cell(PyObject* o) { return reinterpret_cast<CellObject*>(o)->v; }

// Stores a state and wakes the waits linked to the task's run.
void StoreState(PyObject* cell, int v) {
    reinterpret_cast<CellObject*>(cell)->v.store(v, std::memory_order_release);
    reinterpret_cast<CellObject*>(cell)->stops.Wake(nullptr);
}

PyObject* CellNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    int v = 0;
    static const char* kw[] = {"value", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i:_StateCell", const_cast<char**>(kw), &v)) return nullptr;
    if (v < 0 || v >= kNumStates) {
        PyErr_SetString(PyExc_ValueError, "not a task state");
        return nullptr;
    }
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&Cell(o)) std::atomic<int>(v);
    auto* c = reinterpret_cast<CellObject*>(o);
    new (&c->closed) std::atomic<bool>(false);
    new (&c->stops) zeqkit::WakeList();
    zeqkit::LockAttached(refs->cellsM);
    c->prev = nullptr;
    c->next = refs->cells;
    if (c->next) c->next->prev = c;
    refs->cells = c;
    refs->cellsM.unlock();
    return o;
}
void CellDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* c = reinterpret_cast<CellObject*>(self);
    zeqkit::LockAttached(refs->cellsM);
    if (c->prev) c->prev->next = c->next;
    else refs->cells = c->next;
    if (c->next) c->next->prev = c->prev;
    refs->cellsM.unlock();
    c->stops.~WakeList();  // no wait is linked: each holds the cell
    tp->tp_free(self);
    Py_DECREF(tp);
}
PyObject* CellValue(PyObject* self, void*) { return Py_NewRef(refs->members[Cell(self).load(std::memory_order_acquire)]); }
PyObject* CellSetValue(PyObject* self, PyObject* arg) {
    const long v = PyLong_AsLong(arg);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < 0 || v >= kNumStates) {
        PyErr_SetString(PyExc_ValueError, "not a task state");
        return nullptr;
    }
    StoreState(self, static_cast<int>(v));
    return Py_NewRef(refs->members[v]);
}
// The state stays readable; a pause waiting on the cell ends.
PyObject* CellCleanUp(PyObject* self, PyObject*) {
    reinterpret_cast<CellObject*>(self)->closed.store(true, std::memory_order_release);
    reinterpret_cast<CellObject*>(self)->stops.Wake(nullptr);
    Py_RETURN_NONE;
}

PyMethodDef kCellMethods[] = {
    {"SetValue", CellSetValue, METH_O, "Stores a state (an _EState member or its value)."},
    {"CleanUp", CellCleanUp, METH_NOARGS, "Ends the pauses waiting on the cell."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kCellGetSet[] = {
    {"value", CellValue, nullptr, "The held state, an _EState member.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kCellSlots[] = {
    {Py_tp_doc, const_cast<char*>("Atomic cell of a task state.")},
    {Py_tp_new, reinterpret_cast<void*>(CellNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(CellDealloc)},
    {Py_tp_methods, kCellMethods},
    {Py_tp_getset, kCellGetSet},
    {0, nullptr},
};

// ------------------------------------------------------------ helpers

// _BaseTools._IsInstance(obj, cls, bThrowx_=True): 1, 0 or -1.
int CheckInstance(PyObject* obj, PyObject* cls) {
    PyObject* args[] = {obj, cls, Py_True};
    Ref r(PyObject_Vectorcall(refs->isInstance, args, 2, refs->kwThrow));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// The state of a value that is an _EState member, else -1.
int StateOf(PyObject* o) {
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(refs->stateEnum)) return -1;
    const long v = PyLong_AsLong(o);
    return (v >= 0 && v < kNumStates) ? static_cast<int>(v) : -1;
}

// What a state read works with: strong references to the task and the cell.
struct Held {
    Ref task;
    Ref cell;
};

// Liveness of the task's host thread; -1 on error.
int HostAlive(PyObject* task) {
    Ref thrd(refs->hostThread.Get(task));
    if (!thrd) return -1;
    if (thrd.get() == Py_None) return 0;
    return refs->alive.Alive(thrd.get());
}

// Truth of task.<name>; -1 on error.
int TaskFlag(PyObject* task, PyObject* name) {
    Ref v(PyObject_GetAttr(task, name));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}

// The alive-mismatch check; -1 on error.
int CheckAliveMismatch(PyObject* self, PyObject* task, bool alive, int cur) {
    bool expected;
    if (cur >= eRunning) {
        expected = true;
    } else if (cur == eInitialized) {
        Ref emblem(PyObject_GetAttr(task, refs->sTaskEmblem));
        if (!emblem) return -1;
        const int encl = TaskFlag(emblem.get(), refs->sIsEnclosing);
        if (encl < 0) return -1;
        expected = encl == 1;
    } else {
        expected = false;
    }
    if (!alive) {
        if (Eval(pTerminated, cur)) {
            expected = false;
        } else {
            const int encl = TaskFlag(task, refs->sIsEnclosing);
            if (encl < 0) return -1;
            if (encl) expected = false;
        }
    } else if (!expected && cur == ePendingRun) {
        expected = true;
    }
    const bool mismatch = alive != expected;
    Ref old(refs->bM.Get(self));
    if (!old) return -1;
    if (old.get() != Py_None && (old.get() == Py_True) != mismatch) {  // None: cleaned up
        if (refs->bM.Set(self, mismatch ? Py_True : Py_False) < 0) return -1;
    }
    return 0;
}

// The state read, run while holding the mutex: 1 with the state and the
// liveness, 0 for an invalid (cleaned-up) holder, -1 on error. known: the
// liveness when the caller read it just before (0), else -1 (asked here);
// the host thread's liveness is asked once per read.
int ReadLocked(PyObject* self, int& cur, bool& alive, Held& h, int known = -1) {
    Ref ma(refs->ma.Get(self));
    if (!ma) return -1;
    if (ma.get() == Py_None) return 0;
    h.cell = Ref(refs->ai.Get(self));
    h.task = Ref(refs->t.Get(self));
    if (!h.cell || !h.task) return -1;
    if (h.cell.get() == Py_None || h.task.get() == Py_None) return 0;  // cleaned up meanwhile
    cur = Cell(h.cell.get()).load(std::memory_order_acquire);
    const int a = known >= 0 ? known : HostAlive(h.task.get());
    if (a < 0) return -1;
    alive = a == 1;
    if (!alive && cur != eInitialized && !Eval(pTerminated, cur)) {
        const int encl = TaskFlag(h.task.get(), refs->sIsEnclosing);
        if (encl < 0) return -1;
        if (encl) {
            Ref unit(PyObject_GetAttr(h.task.get(), refs->sDxUnit));
            if (!unit) return -1;
            if (unit.get() == Py_None) {
                StoreState(h.cell.get(), eDone);
                cur = eDone;
            }
        }
    }
    if (CheckAliveMismatch(self, h.task.get(), alive, cur) < 0) return -1;
    return 1;
}

// The common read without the mutex: a task from eRunning on whose host
// thread is alive and that has no mismatch recorded reads as under the
// mutex (where nothing would be stored), taken at the moment of the cell's
// atomic load; a writer's read-test-write under the mutex is one store of
// the cell. The mutex must be one the locked read would get at once (the
// native mutex, still valid, held by no thread): a read while a thread
// holds it waits for it as before.
//
// RunningOf is that decision on the values loaded (the mismatch flag is
// compared only): the state, or -2 when the locked read decides. It loads
// native fields and atomics only and calls nothing.
int RunningOf(PyObject* ma, PyObject* mismatch, PyObject* cell) noexcept {
    if (!ma || !cell || mismatch != Py_False) return -2;
    if (Py_TYPE(ma) != reinterpret_cast<PyTypeObject*>(refs->mutexCls) || Py_TYPE(cell) != refs->cellType) return -2;
    const zeqkit::lockres::BaseState& st = zeqkit::lockres::St(ma);
    if (!st.valid.load(std::memory_order_acquire) || st.counter.load(std::memory_order_acquire) != 0) return -2;
    const int v = Cell(cell).load(std::memory_order_acquire);
    return v >= eRunning ? v : -2;
}
// RunningOf on the holder's slots in place, while the holder is announced
// (hazard::WithHeld): this module writes t, ai and ma with Slot::SetForHeld,
// which gives an old value back only once no reader announces the holder,
// so the mutex and the cell stay alive through the loads. task: the task
// the holder must hold (null: any task but None). The slots are loaded one
// after the other (acquire loads) and the task, mutex and cell again after
// the decision: a repeated __init__ meanwhile (with the same task too) that
// put another mutex or cell in place makes the answer undecided, and a value
// it gave back is not freed while the holder is announced.
int RunningInPlace(PyObject* status, PyObject* task) noexcept {
    PyObject* const t = refs->t.Borrow(status);  // compared only
    if (!t || t == Py_None || (task && t != task)) return -2;
    PyObject* const ma = refs->ma.Borrow(status);
    PyObject* const bM = refs->bM.Borrow(status);
    PyObject* const ai = refs->ai.Borrow(status);
    const int v = RunningOf(ma, bM, ai);
    return refs->t.Borrow(status) == t && refs->ma.Borrow(status) == ma && refs->ai.Borrow(status) == ai ? v : -2;
}
int RunningInPlaceHeld(PyObject* status, PyObject* task) {
    return zeqkit::hazard::WithHeld(status, [&]() noexcept { return RunningInPlace(status, task); });
}
// The liveness step after the state v was decided (-2: not decided): 1
// read, 0 not decided (the locked read answers), -1 on error. *known: the
// liveness when it was read here and the thread is not alive (0), else as
// given.
int SettleAlive(int v, PyObject* task, int& cur, bool& alive, int* known) {
    if (v < 0) return 0;
    const int a = *known >= 0 ? *known : HostAlive(task);
    if (a <= 0) {
        *known = a;  // 0: the locked read goes on with it; -1 is returned as the error
        return a;
    }
    cur = v;
    alive = true;
    return 1;
}
// The common read on values loaded together: 1 read, 0 not decided, -1 on
// error (see above).
int ReadUnlocked(PyObject* ma, PyObject* mismatch, PyObject* cell, PyObject* task, int& cur, bool& alive,
                 int* known) {
    if (task == Py_None) return 0;
    return SettleAlive(RunningOf(ma, mismatch, cell), task, cur, alive, known);
}

// The unlocked read of another thread (every sender reads its receiver's
// state and the dispatcher's on every message) on the mutex, cell and task
// taken without the holder's lock (Slot::PeekAnnounced: Python cannot write
// these slots, and this module writes them with SetAnnounced), checked
// afterwards to be still all three in place, so they were held together at
// one moment (the references keep their addresses from reuse meanwhile), as
// one locked load of the three would find them; the mismatch flag is
// compared only. 1 or -1 as ReadUnlocked, 0 when it leaves the read
// undecided (GetState goes on as without it). held (may be null): a task the
// caller holds; the holder's task, when it is that one, is used without a
// reference of its own (the sender's read of its receiver thus leaves the
// receiver's task object, which its own thread keeps busy, untouched).
int AnnouncedRead(PyObject* self, int& cur, bool& alive, int* known, PyObject* held) {
    if (refs->bM.Borrow(self) != Py_False) return 0;  // compared only
    const bool byCaller = held && refs->t.Borrow(self) == held;
    // The caller's own task needs no reference: the mutex and the cell are
    // read in place, the liveness asked of the task the caller holds.
    if (byCaller) return SettleAlive(RunningInPlaceHeld(self, held), held, cur, alive, known);
    zeqkit::hazard::Slot* const mine = zeqkit::hazard::Mine();
    const Ref ma(refs->ma.PeekAnnounced(self, mine)), cell(refs->ai.PeekAnnounced(self, mine)),
        own(byCaller ? nullptr : refs->t.PeekAnnounced(self, mine));
    PyObject* const task = byCaller ? held : own.get();
    if (!ma || !cell || !task || ma.get() == Py_None) return 0;
    if (refs->ma.Borrow(self) != ma.get() || refs->ai.Borrow(self) != cell.get() || refs->t.Borrow(self) != task)
        return 0;
    return ReadUnlocked(ma.get(), Py_False, cell.get(), task, cur, alive, known);
}

// The state read with its own take of the mutex: 1, 0 or -1 as above. The
// slots the unlocked read needs are loaded together, in one critical section
// of the holder (a task's state is read by its own thread and by every
// sender to it, so each lock operation on the holder is contended).
// known: the host thread's liveness when the caller knows it (1: the
// caller is that thread), -1 to probe it. held: as for AnnouncedRead.
int GetState(PyObject* self, int& cur, bool& alive, int known = -1, PyObject* held = nullptr) {
    const zeqkit::Slot* const kRead[] = {&refs->ma, &refs->bM, &refs->ai, &refs->t};
    if (known >= 0) {
        // With the liveness known (the task's own thread asks) the common
        // read looks at atomics only, on the slots' values in place without
        // a lock or a reference. A thread known not alive is read as below.
        if (known == 1)
            if (const int v = RunningInPlaceHeld(self, nullptr); v >= 0) {
                cur = v;
                alive = true;
                return 1;
            }
    } else if (const int quick = AnnouncedRead(self, cur, alive, &known, held); quick != 0) {
        return quick;
    }
    PyObject* v[4];
    zeqkit::Slot::GetMany(self, kRead, v, 4);
    Ref ma(v[0]), mismatch(v[1]), cell(v[2]), task(v[3]);
    for (int i = 0; i < 4; ++i)
        if (!v[i]) return kRead[i]->Missing(self) ? 0 : -1;
    if (ma.get() == Py_None) return 0;
    const int quick = ReadUnlocked(ma.get(), mismatch.get(), cell.get(), task.get(), cur, alive, &known);
    if (quick != 0) return quick;
    Held h;
    int r = 0;
    switch (zeqkit::WithMutex(refs->api, ma.get(), [&] { r = ReadLocked(self, cur, alive, h, known); })) {
        case zeqkit::Under::kRan: return r;
        case zeqkit::Under::kUnheld: return 0;  // cleaned up: invalid
        case zeqkit::Under::kError: break;
    }
    return -1;
}

// Refreshes the emblem's native thread id after the state became eRunning.
int RefreshEmblem(PyObject* task) {
    if (!refs->nativeIds) return 0;
    Ref thrd(PyObject_GetAttr(task, refs->sDHThrd));
    if (!thrd) return -1;
    Ref emblem(PyObject_GetAttr(task, refs->sTaskEmblem));
    if (!emblem) return -1;
    if (thrd.get() == Py_None) return 0;
    Ref nid(PyObject_GetAttr(thrd.get(), refs->sNativeId));
    if (!nid) return -1;
    if (nid.get() == Py_None) return 0;
    PyObject* args[] = {emblem.get(), nid.get()};
    Ref r(PyObject_VectorcallMethod(refs->sUpdateIDs, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->kwNid));
    return r ? 0 : -1;
}

// ------------------------------------------------------------ operations

PyObject* GetStateID(PyObject* self, PyObject*) {
    int cur = 0;
    bool alive = false;
    const int r = GetState(self, cur, alive);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    return Py_NewRef(refs->members[cur]);
}

PyObject* ApiStateIDOf(PyObject* status, PyObject* task) {
    if (Py_TYPE(status) != refs->statusType || !refs->keptRead.Hold())
        return PyObject_CallMethodNoArgs(status, refs->sGetStateID);
    int cur = 0;
    bool alive = false;
    const int r = GetState(status, cur, alive, -1, task);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    return Py_NewRef(refs->members[cur]);
}
PyObject* ApiStateID(PyObject* status) { return ApiStateIDOf(status, nullptr); }
int PeekOn(PyObject* status, PyObject* task, PyObject* thread, int pred);
PyObject* ApiKeptStateIDOf(PyObject* status, PyObject* task, int own) {
    if (Py_TYPE(status) != refs->statusType || !refs->keptRead.Hold()) return nullptr;
    // The own thread's read of a running task (every cycle, every send): on
    // the values in place, no reference taken (the caller holds status).
    if (own)
        if (const int v = PeekOn(status, task, nullptr, -1); v >= 0) return refs->members[v];
    int cur = 0;
    bool alive = false;
    const int r = own ? GetState(status, cur, alive, 1) : GetState(status, cur, alive, -1, task);
    if (r < 0) return nullptr;
    return r == 0 ? Py_None : refs->members[cur];
}

PyObject* SetGetStateID(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_SetGetStateID", {"eNewStateID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* req = a[0];
    int want = StateOf(req);
    if (want < 0) {
        const int ok = CheckInstance(req, refs->stateEnum);
        if (ok < 0) return nullptr;
        if (!ok) return Py_NewRef(req);
        want = StateOf(req);
        if (want < 0) return Py_NewRef(req);
    }
    Ref ma(refs->ma.Get(self));
    if (!ma) return nullptr;
    if (ma.get() == Py_None) return Py_NewRef(req);
    int cur = 0;
    bool alive = false;
    bool stored = false;
    Held h;
    int r = 0;  // as ReadLocked: 1 read (and maybe stored), 0 invalid, -1 error
    const zeqkit::Under u = zeqkit::WithMutex(refs->api, ma.get(), [&] {
        r = ReadLocked(self, cur, alive, h);
        if (r <= 0) return;
        if (cur != want) {
            const bool request = want == ePendingStopRequest || want == ePendingCancelRequest;
            if (!(request && cur >= ePendingStopRequest)) {
                StoreState(h.cell.get(), want);
                cur = Cell(h.cell.get()).load(std::memory_order_acquire);
                stored = true;
            }
        }
        if (CheckAliveMismatch(self, h.task.get(), alive, cur) < 0) r = -1;
    });
    if (u == zeqkit::Under::kError || r < 0) return nullptr;
    if (u == zeqkit::Under::kUnheld || r == 0) return Py_NewRef(req);
    if (stored && want == eRunning && RefreshEmblem(h.task.get()) < 0) return nullptr;
    return Py_NewRef(refs->members[cur]);
}

zeqkit::WaitStop RunStopOf(PyObject* cell);

// The pause between two run cycles: waits up to timeMS_ milliseconds while
// the state stays eRunning, detached. A change of the state or the clean-up
// ends it at once; on the main thread a signal handler that raises (Ctrl-C)
// ends it with its exception. Whole milliseconds, 1 for an unusable value,
// as the sleep it stands for. Answers True when it was ended early (or the
// holder is invalid), False after the whole pause.
PyObject* PauseWhileRunning(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_PauseWhileRunning", {"timeMS_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    long long ms = 1;
    if (PyLong_Check(a[0]) && !PyBool_Check(a[0])) {
        int of = 0;
        const long long v = PyLong_AsLongLongAndOverflow(a[0], &of);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        constexpr long long kMaxMs = LLONG_MAX / 1000000LL;
        ms = of > 0 || v > kMaxMs ? kMaxMs : (v > 0 ? v : 1);
    }
    Ref cell(refs->ai.Get(self));
    if (!cell) return nullptr;
    if (cell.get() == Py_None) Py_RETURN_TRUE;
    const zeqkit::WaitStop stop = RunStopOf(cell.get());
    zeqkit::WaitCore core;  // nothing else wakes it: only this task's run end
    switch (zeqkit::PauseOrStop(core, ms * 1000000LL, zeqkit::Signals::kHandle, stop)) {
        case zeqkit::Acq::kInterrupted: return nullptr;
        case zeqkit::Acq::kTimedOut: Py_RETURN_FALSE;
        default: Py_RETURN_TRUE;
    }
}

// Ends the run-phase pauses of every task (the framework's coordinated
// shut-down has begun: each task looks at it in its next cycle at once).
PyObject* WakePauses(PyObject*, PyObject*) {
    refs->shutdown.Pulse();
    zeqkit::LockAttached(refs->cellsM);
    for (CellObject* c = refs->cells; c; c = c->next) c->stops.Wake(nullptr);
    refs->cellsM.unlock();
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ native table

// The end of a task's run for a wait linked to it (key: the task's cell):
// as for the pause, a state other than eRunning, the clean-up, or a
// _WakePauses since the wait was linked.
bool RunEnded(const zeqkit::WakeLink& l) {
    const auto* c = static_cast<const CellObject*>(l.key);
    return c->v.load(std::memory_order_acquire) != eRunning || c->closed.load(std::memory_order_acquire) ||
           refs->shutdown.Mark() != l.gen;
}
CellObject* CellOf(const zeqkit::WakeLink& l) { return static_cast<CellObject*>(const_cast<void*>(l.key)); }
void LinkRunStop(zeqkit::WakeLink& l) {
    CellOf(l)->stops.Link(l, [](zeqkit::WakeLink& x) { x.gen = refs->shutdown.Mark(); });
}
void UnlinkRunStop(zeqkit::WakeLink& l) { CellOf(l)->stops.Unlink(l); }

zeqkit::WaitStop RunStopOf(PyObject* cell) {
    zeqkit::WaitStop s;
    s.key = cell;
    s.ended = RunEnded;
    s.link = LinkRunStop;
    s.unlink = UnlinkRunStop;
    return s;
}

PyObject* ApiRunStop(PyObject* status, zeqkit::WaitStop* out) {
    if (!PyObject_TypeCheck(status, refs->statusType)) Py_RETURN_NONE;
    Ref cell(refs->ai.Get(status));
    if (!cell) return nullptr;
    if (Py_TYPE(cell.get()) != refs->cellType) Py_RETURN_NONE;  // cleaned up
    *out = RunStopOf(cell.get());
    return cell.release();
}

// The reads of the task's own host thread (TaskStatusApi): as _GetStateID
// and the predicates, with the thread known alive; natively while the
// holder is exactly a _TaskStatus whose class keeps the member read, by
// name otherwise.
PyObject* ApiOwnStateID(PyObject* status) {
    if (Py_TYPE(status) != refs->statusType || !refs->keptRead.Hold())
        return PyObject_CallMethodNoArgs(status, refs->sGetStateID);
    int cur = 0;
    bool alive = false;
    const int r = GetState(status, cur, alive, 1);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    return Py_NewRef(refs->members[cur]);
}
int ApiOwnQuery(PyObject* status, int pred);

PyObject* ToStringHook(PyObject* self, PyObject*) {
    int cur = 0;
    bool alive = false;
    const int r = GetState(self, cur, alive);
    if (r < 0) return nullptr;
    if (r == 0) return Py_NewRef(refs->strEmpty);
    return Py_NewRef(refs->compactNames[cur]);
}

PyObject* CleanUpHook(PyObject* self, PyObject*) {
    Ref ma(refs->ma.Get(self));
    if (!ma) return nullptr;
    if (ma.get() == Py_None) Py_RETURN_NONE;
    Ref bA(refs->bA.Get(self));
    if (!bA) return nullptr;
    if (bA.get() == Py_True) {
        if (!Ref(PyObject_CallMethodNoArgs(ma.get(), refs->sCleanUp))) return nullptr;
    }
    Ref cell(refs->ai.Get(self));
    if (!cell) return nullptr;
    if (cell.get() != Py_None && !Ref(PyObject_CallMethodNoArgs(cell.get(), refs->sCleanUp))) return nullptr;
    refs->t.SetForHeld(self, Py_None);
    refs->ai.SetForHeld(self, Py_None);
    if (refs->bA.Set(self, Py_None) < 0 || refs->bM.Set(self, Py_None) < 0) return nullptr;
    refs->ma.SetForHeld(self, Py_None);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"_GetStateID", GetStateID, METH_NOARGS, "The current state (an _EState member); None when invalid."},
    {"_SetGetStateID", ZEQ_FASTCALL(SetGetStateID), METH_FASTCALL | METH_KEYWORDS,
     "_SetGetStateID(eNewStateID_): requests a state and answers the state in effect afterwards."},
    {"_PauseWhileRunning", ZEQ_FASTCALL(PauseWhileRunning), METH_FASTCALL | METH_KEYWORDS,
     "_PauseWhileRunning(timeMS_): waits up to timeMS_ ms while the task is running; a state change ends it."},
    {"_ToString", ToStringHook, METH_NOARGS, "The current state's compact name; the empty text when invalid."},
    {"_CleanUp", CleanUpHook, METH_NOARGS, "Drops the task, the state and the mutex (which stays the task's)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kModuleFns[] = {
    {"_WakePauses", WakePauses, METH_NOARGS, "Ends the run-phase pauses of every task."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* IsValid(PyObject* self, void*) { return zeqkit::Bool(!refs->ma.IsNone(self)); }
PyObject* IsInvalid(PyObject* self, void*) { return zeqkit::Bool(refs->ma.IsNone(self)); }

template <int P>
PyObject* Query(PyObject* self, void*) {
    int cur = 0;
    bool alive = false;
    const int r = GetState(self, cur, alive);
    if (r < 0) return nullptr;
    return zeqkit::Bool(r == 1 && Eval(P, cur));
}

// The predicates in the order of the task tables (tpred), by name.
int kOwnPred[zeqkit::capi::tpred::kCount] = {};
void LoadOwnPreds() {
    for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i) {
        kOwnPred[i] = -1;
        for (int p = 0; p < kNumPreds; ++p)
            if (std::string_view(zeqkit::capi::tpred::kNames[i]) == kPredNames[p]) kOwnPred[i] = p;
        if (kOwnPred[i] < 0) throw std::runtime_error("task-state predicate without a holder query");
    }
}
// Predicate pred of status read natively, as GetState reads it (known and
// held passed on): 1 or 0, -1 with an error set; 2 where it is asked by name
// instead (status not exactly the holder's class, or its class no longer
// keeps that member).
int NativeQuery(PyObject* status, int pred, int known, PyObject* held) {
    if (pred < 0 || pred >= zeqkit::capi::tpred::kCount) {
        PyErr_SetString(PyExc_IndexError, "no task-state predicate of this index");
        return -1;
    }
    if (Py_TYPE(status) != refs->statusType || !refs->keptPred[pred].Hold()) return 2;
    int cur = 0;
    bool alive = false;
    const int r = GetState(status, cur, alive, known, held);
    if (r < 0) return -1;
    return r == 1 && Eval(kOwnPred[pred], cur) ? 1 : 0;
}

int ApiOwnQuery(PyObject* status, int pred) {
    const int r = NativeQuery(status, pred, 1, nullptr);
    if (r != 2) return r;
    Ref v(PyObject_GetAttr(status, refs->keptPred[pred].Name(0)));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

int ApiPeekKept(int pred) {
    if (pred >= zeqkit::capi::tpred::kCount) return 0;
    return (pred < 0 ? refs->keptRead.Hold() : refs->keptPred[pred].Hold()) ? 1 : 0;
}
// The read of AnnouncedRead for a task the caller holds, on the holder's
// values in place (RunningInPlace): the common case of a running task whose
// host thread the calling thread found running before (no probe), the
// holder and the thread borrowed from the caller. thread null: the caller
// is the task's host thread, alive by asking.
int PeekOn(PyObject* status, PyObject* task, PyObject* thread, int pred) {
    if (Py_TYPE(status) != refs->statusType || thread == Py_None || !task) return -2;
    const int v = zeqkit::hazard::WithHeld(status, [&]() noexcept {
        const int cur = RunningInPlace(status, task);
        return cur >= 0 && (!thread || refs->alive.KnownAlive(thread) == 1) ? cur : -2;
    });
    if (v < 0 || pred < 0) return v;
    return Eval(kOwnPred[pred], v) ? 1 : 0;
}
int ApiPeekState(PyObject* status, PyObject* task, PyObject* thread, int pred) {
    return thread ? PeekOn(status, task, thread, pred) : -2;
}
int ApiOwnPeekState(PyObject* status, PyObject* task, int pred) { return PeekOn(status, task, nullptr, pred); }

PyObject* ApiQueryOf(PyObject* status, int pred, PyObject* task) {
    const int r = NativeQuery(status, pred, -1, task);
    if (r < 0) return nullptr;
    if (r == 2) return PyObject_GetAttr(status, refs->keptPred[pred].Name(0));
    return zeqkit::Bool(r == 1);
}

PyGetSetDef kGetSets[] = {
    {"isValid", IsValid, nullptr, "Whether the holder has its state mutex.", nullptr},
    {"_TaskStatus__isInvalid", IsInvalid, nullptr, "Whether the holder has no state mutex.", nullptr},
    {"isStarted", Query<pStarted>, nullptr, nullptr, nullptr},
    {"isPendingRun", Query<pPendingRun>, nullptr, nullptr, nullptr},
    {"isRunning", Query<pRunning>, nullptr, nullptr, nullptr},
    {"isDone", Query<pDone>, nullptr, nullptr, nullptr},
    {"isCanceled", Query<pCanceled>, nullptr, nullptr, nullptr},
    {"isFailed", Query<pFailed>, nullptr, nullptr, nullptr},
    {"isTerminated", Query<pTerminated>, nullptr, nullptr, nullptr},
    {"isTerminating", Query<pTerminating>, nullptr, nullptr, nullptr},
    {"isPendingStopRequest", Query<pPendingStopRequest>, nullptr, nullptr, nullptr},
    {"isPendingCancelRequest", Query<pPendingCancelRequest>, nullptr, nullptr, nullptr},
    {"isStopping", Query<pStopping>, nullptr, nullptr, nullptr},
    {"isCanceling", Query<pCanceling>, nullptr, nullptr, nullptr},
    {"isAborting", Query<pAborting>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The thin constructor.
void Init(py::handle self, py::handle taskInst_, py::handle mtx_, py::handle eStateID_) {
    PyObject* s = self.ptr();
    for (const zeqkit::Slot* sl : {&refs->t, &refs->ai, &refs->ma}) sl->SetForHeld(s, Py_None);
    for (const zeqkit::Slot* sl : {&refs->bM, &refs->bA})
        if (sl->Set(s, Py_None) < 0) throw py::error_already_set();
    if (!Ref(PyObject_CallOneArg(refs->absInit, s))) throw py::error_already_set();
    PyObject* st = eStateID_.is_none() ? refs->members[eInitialized] : eStateID_.ptr();
    int ok = CheckInstance(st, refs->stateEnum);
    if (ok < 0) throw py::error_already_set();
    if (ok) {
        ok = CheckInstance(mtx_.ptr(), refs->mutexCls);
        if (ok < 0) throw py::error_already_set();
    }
    if (!ok) {
        self.attr("CleanUp")();
        return;
    }
    Ref cell(PyObject_CallFunction(reinterpret_cast<PyObject*>(refs->cellType), "i", StateOf(st)));
    if (!cell) throw py::error_already_set();
    refs->t.SetForHeld(s, taskInst_.ptr());
    refs->ai.SetForHeld(s, cell.get());
    refs->ma.SetForHeld(s, mtx_.ptr());
    if (refs->bA.Set(s, mtx_.is_none() ? Py_True : Py_False) < 0 || refs->bM.Set(s, Py_False) < 0)
        throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(taskstatus, m) {
    refs.Create();
    m.doc() = "The task status holder and the task execution states.";
    py::object taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    py::object absSlots = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    m.attr("vlogport") = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    py::object baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object fwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    py::object mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");

    refs->api = zeqkit::ImportLockResApi();
    if (!refs->api) throw py::error_already_set();
    refs->absInit = zeqkit::Keep(absSlots.attr("__dict__")["__init__"]);
    refs->isInstance = zeqkit::Keep(baseTools.attr("_IsInstance"));
    refs->mutexCls = zeqkit::Keep(mutexCls);
    refs->kwThrow = zeqkit::Keep(py::make_tuple(py::str("bThrowx_")));
    refs->kwNid = zeqkit::Keep(py::make_tuple(py::str("threadNID_")));
    refs->strEmpty = zeqkit::Keep(commonDefines.attr("_STR_EMPTY"));
    refs->nativeIds = zeqkit::Truth(taskTools.attr("IsNativeThreadIdSupported")());
    refs->sDHThrd = zeqkit::Intern("dHThrd");
    refs->hostThread.Bind(refs->sDHThrd);
    if (refs->alive.Load(RunningTable()) < 0) throw py::error_already_set();
    refs->sIsEnclosing = zeqkit::Intern("isEnclosingPyThread");
    refs->sDxUnit = zeqkit::Intern("dxUnit");
    refs->sTaskEmblem = zeqkit::Intern("taskEmblem");
    refs->sNativeId = zeqkit::Intern("native_id");
    refs->sUpdateIDs = zeqkit::Intern("_UpdateRuntimeIDs");
    refs->sCleanUp = zeqkit::Intern("CleanUp");

    // The states.
    py::object stateEnum;
    {
        ClassBuilder b(m, "_EState", py::make_tuple(fwIntEnum));
        b.Attr("__qualname__", py::str("_TaskStatus._EState"));
        b.Attr(kStateNames[0], py::int_(0));
        for (int i = 1; i < kNumStates; ++i) b.Auto(kStateNames[i]);
        for (int p = 0; p < kNumPreds; ++p) {
            b.EnumProperty(kPredNames[p], [p](py::handle self) {
                const long v = PyLong_AsLong(self.ptr());
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                return Eval(p, static_cast<int>(v));
            });
        }
        stateEnum = b.Build({py::module_::import("enum").attr("unique")});
        py::delattr(m, "_EState");
    }
    refs->stateEnum = zeqkit::Keep(stateEnum);
    for (int i = 0; i < kNumStates; ++i) {
        refs->members[i] = zeqkit::Keep(stateEnum.attr(kStateNames[i]));
        refs->compactNames[i] = zeqkit::Keep(py::reinterpret_borrow<py::object>(refs->members[i]).attr("compactName"));
        if (PyLong_AsLong(refs->members[i]) != i) throw std::runtime_error("taskstatus: state values out of order");
    }

    {
        static std::string cellName = std::string(py::str(m.attr("__name__"))) + "._StateCell";
        PyType_Spec spec{cellName.c_str(), static_cast<int>(sizeof(CellObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kCellSlots};
        PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
        if (!t) throw py::error_already_set();
        refs->cellType = reinterpret_cast<PyTypeObject*>(t);
        m.attr("_StateCell") = py::reinterpret_borrow<py::object>(t);
    }

    ClassBuilder b(m, "_TaskStatus", py::make_tuple(absSlots));
    b.Slots({"__t", "__ai", "__ma", "__bM", "__bA"});
    b.Attr("_EState", stateEnum);
    b.Method("__init__", [](py::handle self, py::handle taskInst_, py::handle mtx_, py::handle eStateID_) {
        Init(self, taskInst_, mtx_, eStateID_);
    }, py::arg("self"), py::arg("taskInst_"), py::arg("mtx_"), py::arg("eStateID_") = py::none());
    py::object cls = b.Build();
    // The slots read without the holder's lock are written by this module only.
    for (const char* n : {"_TaskStatus__t", "_TaskStatus__ai", "_TaskStatus__ma"}) zeqkit::MakeSlotReadOnly(cls.ptr(), n);
    refs->t.Bind(cls.ptr(), "_TaskStatus__t");
    refs->ai.Bind(cls.ptr(), "_TaskStatus__ai");
    refs->ma.Bind(cls.ptr(), "_TaskStatus__ma");
    refs->bM.Bind(cls.ptr(), "_TaskStatus__bM");
    refs->bA.Bind(cls.ptr(), "_TaskStatus__bA");
    zeqkit::AddMethods(cls.ptr(), kMethods);
    if (PyModule_AddFunctions(m.ptr(), kModuleFns) < 0) throw py::error_already_set();
    zeqkit::AddGetSets(cls.ptr(), kGetSets);
    refs->statusType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    refs->table.version = zeqkit::capi::kTaskStatusApiVersion;
    refs->table.RunStop = ApiRunStop;
    refs->table.StateID = ApiStateID;
    refs->table.StateIDOf = ApiStateIDOf;
    refs->table.KeptStateIDOf = ApiKeptStateIDOf;
    refs->keptRead.Bind(refs->statusType, {"_GetStateID"});
    refs->sGetStateID = zeqkit::Intern("_GetStateID");
    LoadOwnPreds();
    for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i)
        refs->keptPred[i].Bind(refs->statusType, {zeqkit::capi::tpred::kNames[i]});
    refs->table.statusType = refs->statusType;
    refs->table.OwnStateID = ApiOwnStateID;
    refs->table.OwnQuery = ApiOwnQuery;
    refs->table.QueryOf = ApiQueryOf;
    refs->table.PeekKept = ApiPeekKept;
    refs->table.PeekState = ApiPeekState;
    refs->table.OwnPeekState = ApiOwnPeekState;
    refs->table.stateMembers = refs->members;
    if (zeqkit::PublishApi(m.ptr(), &refs->table, zeqkit::capi::kTaskStatusApiName) < 0) throw py::error_already_set();
}
