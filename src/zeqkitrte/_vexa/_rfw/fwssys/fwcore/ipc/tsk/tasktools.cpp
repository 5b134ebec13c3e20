// Task utilities: the task-identifier number plan (_TaskIDDefines), the
// static thread and identifier helpers (_TaskTools), the start-up thread
// (_StartupThread), the bag of automatically enclosed foreign threads
// (_AutoEnclosedThreadsBag) and the task enumerations (tasktools_enums.cpp).
//
// Shared mutable state and its guards:
//   - the four id counters live in private class attributes of _TaskTools;
//     creating, withdrawing and drawing from them happens under one small
//     class-level lock (g_idLock), so a counter is created at most once per
//     kind and a request never draws from a counter just cleaned up;
//   - the caches of the main thread, the GIL answer and the native-id answer
//     are filled once (compare-and-swap) and mirrored into their class
//     attributes; readers see the unset mark or the final answer;
//   - the start-up thread singleton and its freeze flag sit under one
//     re-entrant lock;
//   - the bag of auto-enclosed threads sits under one re-entrant lock, with
//     an atomic count that answers "not in the bag" without the lock while
//     the bag is off or empty.
#include "tasktools_int.hpp"

#include <zeqkit/extmodule.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/capi/tasktools.hpp>
#include <zeqkit/capi/waitlimit.hpp>
#include <zeqkit/compactint.hpp>

#include <atomic>
#include <climits>
#include <utility>
#include <vector>

namespace tasktools {

Imports imp;
zeqkit::TextDb texts;


}  // namespace tasktools

namespace {

namespace py = pybind11;
using namespace tasktools;
using zeqkit::ClassBuilder;
using zeqkit::Keep;
using zeqkit::Ref;

// ---------------------------------------------------------- number plan

constexpr long kStartupThreadID = 1001;
constexpr long kTaskIDRangeSize = 100000;
constexpr long kTaskIDBaseFactor = 5;
constexpr long kTaskIDRangeMaxSize = 10000000;
constexpr long kEnclTaskIDBaseFactor = 1;
constexpr long kPUIDBase = 2000;
constexpr long kUTaskIDBase = kTaskIDRangeSize * kTaskIDBaseFactor + (kStartupThreadID - 1);
constexpr long kCoreTaskIDBase = kStartupThreadID;
constexpr long kAEnclTaskIDBase = kTaskIDRangeSize * kEnclTaskIDBaseFactor + (kStartupThreadID - 1);
static_assert(kUTaskIDBase == 501000 && kAEnclTaskIDBase == 101000);

// ------------------------------------------------------------ module state

// Set once while the module loads, read-only afterwards.
struct State {
    PyObject* taskIDDefines = nullptr;  // classes of this module
    PyObject* taskTools = nullptr;
    PyObject* startupCls = nullptr;
    PyObject* invalidTaskID = nullptr;

    PyObject* threadCls = nullptr;      // threading.Thread
    PyObject* currentThread = nullptr;  // threading.current_thread
    PyObject* mainThread = nullptr;     // threading.main_thread
    PyObject* sleep = nullptr;          // time.sleep
    PyObject* sString = nullptr;           // "string"
    PyObject* sAsciiWhitespace = nullptr;  // string.whitespace as the module defines it
    PyObject* systemInfo = nullptr;     // _SystemInfo
    PyObject* atomicInt = nullptr;      // _AtomicInteger
    PyObject* compoundTUID = nullptr;   // CompoundTUID of the front-end
    PyObject* createTimeoutMS = nullptr;

    PyObject* sCurThreadKey = nullptr;  // key of the calling thread's object in its state dict
    PyObject* sIncrement = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sToSec = nullptr;
    PyObject* sIsDeInject = nullptr;
    PyObject* sH = nullptr;    // _StartupThread__h
    PyObject* sTid = nullptr;  // _StartupThread__tid
    PyObject* sName = nullptr;
    PyObject* sDtaskUID = nullptr;
    PyObject* sHostThreadUID = nullptr;
    PyObject* sMainThreadAttr = nullptr;  // _TaskTools__MAIN_PYTHREAD
    PyObject* sGdftAttr = nullptr;        // _TaskTools__bGDFT
    PyObject* sNativeEvalAttr = nullptr;  // _NATIVE_THREAD_ID_SUPPORT_EVAL
    PyObject* sWhitespace = nullptr;
};
zeqkit::ModuleState<State> refs;

// ----------------------------------------------------------- thread queries

// The calling thread's object. It never changes while the thread lives, so
// it is kept in the thread's own state dictionary after the first look-up.
PyObject* CurThread() {
    PyObject* d = PyThreadState_GetDict();
    if (d) {
        PyObject* t = nullptr;
        if (PyDict_GetItemRef(d, refs->sCurThreadKey, &t) < 0) return nullptr;
        if (t) return t;
    }
    PyObject* t = PyObject_CallNoArgs(refs->currentThread);
    if (t && d && PyDict_SetItem(d, refs->sCurThreadKey, t) < 0) PyErr_Clear();
    return t;
}

int IsThread(PyObject* o) { return PyObject_IsInstance(o, refs->threadCls); }

// Filled-once caches: the winner of the first store also writes the class
// attribute that mirrors the cache.
std::atomic<PyObject*> g_mainThread{nullptr};
std::atomic<int> g_gdft{-1};
std::atomic<int> g_nativeEval{-1};

PyObject* MainThread() {
    if (PyObject* t = g_mainThread.load(std::memory_order_acquire)) return Py_NewRef(t);
    PyObject* t = PyObject_CallNoArgs(refs->mainThread);
    if (!t) return nullptr;
    PyObject* expected = nullptr;
    if (!g_mainThread.compare_exchange_strong(expected, Py_NewRef(t), std::memory_order_acq_rel)) {
        Py_DECREF(t);  // the reference meant for the cache
        Py_DECREF(t);
        return Py_NewRef(expected);
    }
    if (PyObject_SetAttr(refs->taskTools, refs->sMainThreadAttr, t) < 0) {
        Py_DECREF(t);
        return nullptr;
    }
    return t;
}

int StoreOnce(std::atomic<int>& cache, int answer, PyObject* cls, PyObject* attr, PyObject* value) {
    int expected = -1;
    if (!cache.compare_exchange_strong(expected, answer, std::memory_order_acq_rel)) return expected;
    if (PyObject_SetAttr(cls, attr, value) < 0) return -2;
    return answer;
}

// 1 or 0; -2 with an error set.
int GilDisabled() {
    const int c = g_gdft.load(std::memory_order_acquire);
    if (c >= 0) return c;
    Ref r(PyObject_CallMethod(refs->systemInfo, "_IsGilDisabled", nullptr));
    if (!r) return -2;
    const int b = PyObject_IsTrue(r.get());
    if (b < 0) return -2;
    return StoreOnce(g_gdft, b, refs->taskTools, refs->sGdftAttr, b ? Py_True : Py_False);
}

int NativeIdsSupported() {
    const int c = g_nativeEval.load(std::memory_order_acquire);
    if (c >= 0) return c;
    Ref r(PyObject_CallMethod(refs->systemInfo, "_IsPythonVersionCompatible", "ii", 3, 8));
    if (!r) return -2;
    const int b = PyObject_IsTrue(r.get());
    if (b < 0) return -2;
    Ref v(PyLong_FromLong(b));
    return StoreOnce(g_nativeEval, b, refs->taskIDDefines, refs->sNativeEvalAttr, v.get());
}

// ------------------------------------------------------------ id counters

enum Kind { kUTask, kAEncl, kCore, kProc, kNumKinds };
constexpr const char* kCounterAttrs[kNumKinds] = {"__nextUTaskID", "__nextAEnclTaskID", "__nextCoreTaskID",
                                                  "__nextPUID"};
constexpr long kCounterBases[kNumKinds] = {kUTaskIDBase, kAEnclTaskIDBase, kCoreTaskIDBase, kPUIDBase};
PyObject* g_counterNames[kNumKinds] = {};

// Guards creation, withdrawal and drawing of the counters (and nothing else).
// Rank 2 (the lock of the counter set): its holder reads and writes the
// counter attributes of _TaskTools, creates an _AtomicInteger and calls its
// Increment or CleanUp (which take the counter's own lock, an inner one).
zeqkit::RankedPyMutex g_idLock{zeqkit::LockRank::kObject, "task id counter lock"};

// The counter of a kind, created holding its base when missing; called with
// g_idLock held.
PyObject* CounterLocked(Kind k) {
    Ref ctr(PyObject_GetAttr(refs->taskTools, g_counterNames[k]));
    if (!ctr || ctr.get() != Py_None) return ctr.release();
    Ref base(PyLong_FromLong(kCounterBases[k]));
    if (!base) return nullptr;
    Ref made(PyObject_CallOneArg(refs->atomicInt, base.get()));
    if (!made || PyObject_SetAttr(refs->taskTools, g_counterNames[k], made.get()) < 0) return nullptr;
    return made.release();
}

// The next id of a kind (a new int). Takes g_idLock; under it the counter
// is created when missing and incremented (its own lock is taken inside).
PyObject* DrawID(Kind k) {
    zeqkit::PyMutexGuard lock(g_idLock);
    Ref ctr(CounterLocked(k));
    if (!ctr) return nullptr;
    return PyObject_CallMethodNoArgs(ctr.get(), refs->sIncrement);
}

PyObject* NewTUID(PyObject* id, PyObject* number) {
    PyObject* args[] = {id, number};
    return PyObject_Vectorcall(refs->compoundTUID, args, 2, nullptr);
}

// CompoundTUID of the next id and its number (id minus the base) or None.
PyObject* NextTUID(Kind k, bool numbered) {
    Ref id(DrawID(k));
    if (!id) return nullptr;
    if (!numbered) return NewTUID(id.get(), Py_None);
    Ref base(PyLong_FromLong(kCounterBases[k]));
    if (!base) return nullptr;
    Ref number(PyNumber_Subtract(id.get(), base.get()));
    if (!number) return nullptr;
    return NewTUID(id.get(), number.get());
}

// ------------------------------------------------------ start-up thread

// Class state of _StartupThread: the singleton and the freeze flag. Held
// under one re-entrant lock (a constructor run by _GetInstance takes it
// again); reports are made after it is released.
struct StartupState {
    // Rank 2, inner to a task's locks: every query of the singleton takes it
    // (IsStartupThread, asked by a task operation's pre-check under the
    // task's API mutex). Its holder constructs the singleton (asks threading
    // for the calling thread) and sets its slots; it takes no other lock and
    // reports nothing while holding it.
    zeqkit::ReentrantLock lock{zeqkit::LockRank::kObject, "start-up thread lock"};
    PyObject* sgltn = nullptr;  // strong reference
    bool frozen = false;
};
StartupState startup;

// The singleton, constructed on the calling thread when there is none. A
// creation under the lock gives concurrent first callers one object.
PyObject* StartupInstance() {
    zeqkit::ReentrantGuard lock(startup.lock);
    if (!startup.sgltn) {
        Ref made(PyObject_CallNoArgs(refs->startupCls));
        if (!made) return nullptr;
    }
    return Py_NewRef(startup.sgltn ? startup.sgltn : Py_None);
}

PyObject* Slot(PyObject* self, PyObject* name) { return PyObject_GetAttr(self, name); }

py::object HostThread(py::handle self) {
    return py::reinterpret_steal<py::object>(Slot(self.ptr(), refs->sH));
}

void StartupInit(py::handle self, py::object taskID_) {
    self.attr(py::handle(refs->sH)) = py::none();
    self.attr(py::handle(refs->sTid)) = py::none();
    py::object cur = py::reinterpret_steal<py::object>(CurThread());
    if (!cur) throw py::error_already_set();
    py::object tid = taskID_.is_none() ? py::object(py::int_(kStartupThreadID)) : taskID_;
    bool taken;
    {
        zeqkit::ReentrantGuard lock(startup.lock);
        taken = startup.sgltn != nullptr;
        if (!taken) {
            self.attr(py::handle(refs->sH)) = cur;
            self.attr(py::handle(refs->sTid)) = tid;
            startup.sgltn = Py_NewRef(self.ptr());
        }
    }
    if (taken) {
        imp.report.Fatal("VFE_00317");
    }
}

void StartupCleanUp(py::handle self) {
    self.attr(py::handle(refs->sH)) = py::none();
    self.attr(py::handle(refs->sTid)) = py::none();
    PyObject* dropped = nullptr;
    {
        zeqkit::ReentrantGuard lock(startup.lock);
        if (startup.sgltn == self.ptr()) std::swap(dropped, startup.sgltn);
    }
    Py_XDECREF(dropped);
}

void StartupDepInjection(py::object dinjCmd_, py::object bFreezeUpdate_) {
    py::object inst = py::reinterpret_steal<py::object>(StartupInstance());
    if (!inst) throw py::error_already_set();
    py::object cur = py::reinterpret_steal<py::object>(CurThread());
    if (!cur) throw py::error_already_set();
    const char* report = nullptr;
    {
        zeqkit::ReentrantGuard lock(startup.lock);
        if (inst.is_none() || HostThread(inst).is_none()) {
            report = "VFE_00318";
        } else if (startup.frozen && !bFreezeUpdate_.is_none()) {
            report = "VFE_00319";
        } else {
            const bool deInject = zeqkit::Truth(dinjCmd_.attr(py::handle(refs->sIsDeInject)));
            const bool freezeFlag = PyBool_Check(bFreezeUpdate_.ptr());
            if (deInject || freezeFlag) {
                startup.frozen = deInject ? false : bFreezeUpdate_.ptr() == Py_True;
                inst.attr(py::handle(refs->sH)) = cur;
            }
        }
    }
    if (report) {
        imp.report.Fatal(report);
    }
}

void DefineStartupThread(py::module_& m, py::object commonDefines) {
    ClassBuilder b(m, "_StartupThread", py::tuple());
    py::list slots;
    slots.append("__h");
    slots.append("__tid");
    b.Attr("__slots__", slots);
    b.Method("__init__", &StartupInit, py::arg("self"), py::arg("taskID_") = py::none());
    b.Method("__str__", [](py::handle self) { return self.attr("ToString")(); });
    py::object mainThread = py::reinterpret_borrow<py::object>(refs->mainThread);
    b.Property("isMainPyThread", [mainThread](py::handle self) {
        py::object h = HostThread(self);
        if (h.is_none()) return false;
        return py::type::of(h).is(py::type::of(mainThread()));
    });
    auto hostName = [](py::handle self) -> py::object {
        py::object h = HostThread(self);
        return h.is_none() ? h : h.attr(py::handle(refs->sName));
    };
    b.Property("dtaskName", [](py::handle self) { return self.attr("hostThreadName"); });
    b.Property("dtaskUID", [](py::handle self) { return self.attr(py::handle(refs->sTid)); });
    b.Property("hostThreadName", hostName);
    b.Property("hostThreadUID", [](py::handle self) -> py::object {
        py::object h = HostThread(self);
        if (h.is_none()) return h;
        return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(h.ptr()));
    });
    py::object empty = commonDefines.attr("_STR_EMPTY");
    b.Method("ToString", [hostName, empty](py::handle self) -> py::object {
        py::object n = hostName(self);
        return n.is_none() ? empty : n;
    });
    b.Method("CleanUp", &StartupCleanUp);
    b.Static("_GetInstance", []() {
        py::object r = py::reinterpret_steal<py::object>(StartupInstance());
        if (!r) throw py::error_already_set();
        return r;
    });
    b.Static("_DepInjection", &StartupDepInjection, py::arg("dinjCmd_"), py::arg("bFreezeUpdate_") = py::none());
    refs->startupCls = Keep(b.Build());
}

// ------------------------------------------------ auto-enclosed threads bag

// Everything is class-level. While off (before injection, after
// de-injection) adds are dropped and queries answer False. The count is
// the number of threads in the bag (0 while off): a query of an empty or
// switched-off bag is answered from it without the lock or the interpreter.
struct Bag {
    // Rank 2 (the lock of the bag): its holder compares the bag's members
    // with the one asked for, which may run a member's equality test; that
    // test may use the bag again on the same thread.
    zeqkit::ReentrantLock lock;
    bool on = false;
    std::vector<PyObject*> threads;  // strong references, in the order added
    std::atomic<int> count{0};
};
Bag bag;

void ReleaseAll(std::vector<PyObject*>& v) {
    for (PyObject* o : v) Py_DECREF(o);
    v.clear();
}

// Position of x in the bag by the list's membership test (identity first,
// then equality), -1 when absent, -2 on error. Called with the lock held;
// an equality test may run code that changes the bag, so the size is read
// again at every step.
Py_ssize_t FindLocked(PyObject* x) {
    for (std::size_t i = 0; i < bag.threads.size(); ++i) {
        PyObject* item = bag.threads[i];
        if (item == x) return static_cast<Py_ssize_t>(i);
        Py_INCREF(item);
        const int eq = PyObject_RichCompareBool(item, x, Py_EQ);
        Py_DECREF(item);
        if (eq < 0) return -2;
        if (eq > 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

void SyncCount() { bag.count.store(static_cast<int>(bag.threads.size()), std::memory_order_release); }

PyObject* BagIsProcessing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_IsProcessingCurPyThread", {"curPyThrd_"}, 0, args, nargs, kwnames, a)) return nullptr;
    if (bag.count.load(std::memory_order_acquire) == 0) Py_RETURN_FALSE;
    Ref cur;
    if (!a[0] || a[0] == Py_None) {
        cur = Ref(CurThread());
        if (!cur) return nullptr;
    } else {
        cur = Ref::Borrow(a[0]);
    }
    zeqkit::ReentrantGuard lock(bag.lock);
    if (!bag.on || bag.threads.empty()) Py_RETURN_FALSE;
    const Py_ssize_t i = FindLocked(cur.get());
    if (i == -2) return nullptr;
    return Bool(i >= 0);
}

PyObject* BagAdd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_AddPyThread", {"pythrd_"}, 1, args, nargs, kwnames, a)) return nullptr;
    zeqkit::ReentrantGuard lock(bag.lock);
    if (!bag.on) Py_RETURN_NONE;
    const Py_ssize_t i = FindLocked(a[0]);
    if (i == -2) return nullptr;
    if (i < 0) {
        bag.threads.push_back(Py_NewRef(a[0]));
        SyncCount();
    }
    Py_RETURN_NONE;
}

PyObject* BagRemove(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_RemovePyThread", {"pythrd_"}, 1, args, nargs, kwnames, a)) return nullptr;
    PyObject* removed = nullptr;
    {
        zeqkit::ReentrantGuard lock(bag.lock);
        if (!bag.on || bag.threads.empty()) Py_RETURN_NONE;
        const Py_ssize_t i = FindLocked(a[0]);
        if (i == -2) return nullptr;
        if (i >= 0 && static_cast<std::size_t>(i) < bag.threads.size()) {
            removed = bag.threads[static_cast<std::size_t>(i)];
            bag.threads.erase(bag.threads.begin() + i);
            SyncCount();
        }
    }
    Py_XDECREF(removed);
    Py_RETURN_NONE;
}

// Empties the bag; switches it off for a de-injection and on for every other
// command. An operation in flight finishes first (it holds the lock), so it
// works on the bag as it was, and nothing is released under it.
PyObject* BagDepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_DepInjection", {"dinjCmd_"}, 1, args, nargs, kwnames, a)) return nullptr;
    Ref de(PyObject_GetAttr(a[0], refs->sIsDeInject));
    if (!de) return nullptr;
    const int deInject = PyObject_IsTrue(de.get());
    if (deInject < 0) return nullptr;
    std::vector<PyObject*> dropped;
    {
        zeqkit::ReentrantGuard lock(bag.lock);
        dropped.swap(bag.threads);
        bag.on = !deInject;
        SyncCount();
    }
    ReleaseAll(dropped);
    Py_RETURN_NONE;
}

PyMethodDef kBagStatics[] = {
    ZEQ_FAST("_IsProcessingCurPyThread", BagIsProcessing,
     "True when the thread (default: the calling one) is in the bag."),
    ZEQ_FAST("_AddPyThread", BagAdd,
     "Adds the thread unless it is in the bag already; nothing while the bag is off."),
    ZEQ_FAST("_RemovePyThread", BagRemove,
     "Removes the thread when it is in the bag."),
    ZEQ_FAST("_DepInjection", BagDepInjection,
     "Empties the bag; switches it off for eDeInject, on for every other command."),
};

// --------------------------------------------------------- _TaskTools statics


PyObject* GetNextTaskID(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("GetNextTaskID", 1, "bClientTask_", "bEnclSThrd_", "bAEnclHThrd_")
    int t = zeqkit::ArgTruth(a[1]);
    if (t < 0) return nullptr;
    if (t) {
        Ref inst(StartupInstance());
        if (!inst) return nullptr;
        Ref uid(PyObject_GetAttr(inst.get(), refs->sDtaskUID));
        if (!uid) return nullptr;
        return NewTUID(uid.get(), Py_None);
    }
    if ((t = zeqkit::ArgTruth(a[2])) < 0) return nullptr;
    if (t) return NextTUID(kAEncl, false);
    if ((t = zeqkit::ArgTruth(a[0])) < 0) return nullptr;
    return t ? NextTUID(kUTask, true) : NextTUID(kCore, false);
}

PyObject* GetNextProcessID(PyObject*, PyObject*) { return NextTUID(kProc, true); }

PyObject* GetInvalidTaskID(PyObject*, PyObject*) { return Py_NewRef(refs->invalidTaskID); }

// The id as a number when it is an int (an int enumeration member is one);
// overflow tells a value beyond 64 bits and its sign.
bool TaskIDValue(PyObject* o, long long& v, int& overflow) {
    if (Py_ssize_t c; zeqkit::CompactIntOfAnyClass(o, c)) {
        v = c;
        return true;
    }
    if (!PyLong_Check(o)) return false;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The two range checks, also the entries of the module's native table.
bool IsCoreTaskID(PyObject* id) {
    long long v = 0;
    int of = 0;
    if (!TaskIDValue(id, v, of) || of) return false;
    return v > kCoreTaskIDBase && v < kAEnclTaskIDBase;
}
bool IsClientTaskID(PyObject* id) {
    long long v = 0;
    int of = 0;
    if (!TaskIDValue(id, v, of)) return false;
    return of > 0 || (of == 0 && v > kUTaskIDBase);
}

PyObject* IsValidCoreTaskID(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("IsValidCoreTaskID", 1, "tskID_")
    return Bool(IsCoreTaskID(a[0]));
}

PyObject* IsValidClientTaskID(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("IsValidClientTaskID", 1, "tskID_")
    return Bool(IsClientTaskID(a[0]));
}

// The lifecycle change signal (see capi/tasktools.hpp): its one state.
zeqkit::ChangePulse g_lcPulse;

void PulseLcChange() { g_lcPulse.Pulse(); }

unsigned long long LcChangeMark() { return g_lcPulse.Mark(); }

int PauseForLcChangeSince(unsigned long long mark, long long ms) {
    constexpr long long kNsPerMs = 1000000LL;
    if (ms < 1) ms = 1;
    if (ms > LLONG_MAX / kNsPerMs) ms = LLONG_MAX / kNsPerMs;
    switch (g_lcPulse.PauseSince(mark, ms * kNsPerMs, zeqkit::Signals::kHandle)) {
        case zeqkit::Acq::kOk: return 1;
        case zeqkit::Acq::kInterrupted: return -1;
        default: return 0;
    }
}

int PauseForLcChange(long long ms) { return PauseForLcChangeSince(LcChangeMark(), ms); }

zeqkit::capi::TaskToolsApi kApi = {zeqkit::capi::kTaskToolsApiVersion, IsClientTaskID, IsCoreTaskID, PulseLcChange,
                                   PauseForLcChange, LcChangeMark, PauseForLcChangeSince};

PyObject* PauseForLcChangeMS(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("PauseForLcChangeMS", 1, "timeMS_", "mark_")
    long long ms = 1;
    if (PyLong_Check(a[0]) && !PyBool_Check(a[0])) {
        int of = 0;
        const long long v = PyLong_AsLongLongAndOverflow(a[0], &of);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        ms = of > 0 ? LLONG_MAX : (of == 0 && v > 0 ? v : 1);
    }
    unsigned long long mark = LcChangeMark();
    if (a[1] && a[1] != Py_None) {
        mark = PyLong_AsUnsignedLongLong(a[1]);
        if (mark == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    }
    const int r = PauseForLcChangeSince(mark, ms);
    if (r < 0) return nullptr;
    return Bool(r != 0);
}

PyObject* LcChangeMarkM(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(LcChangeMark()); }

PyObject* PulseLcChangeM(PyObject*, PyObject*) {
    PulseLcChange();
    Py_RETURN_NONE;
}

PyObject* IsValidAliasName(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("IsValidAliasName", 1, "aliasName_")
    PyObject* s = a[0];
    if (!PyUnicode_Check(s) || PyUnicode_GetLength(s) < 1) Py_RETURN_FALSE;
    Ref printable(PyObject_CallMethod(s, "isprintable", nullptr));
    if (!printable) return nullptr;
    const int p = PyObject_IsTrue(printable.get());
    if (p <= 0) return p < 0 ? nullptr : Bool(false);
    // string.whitespace: the loaded module's (what the program made of it),
    // else the text a fresh import of the module would give, without
    // loading it (and its regular expressions).
    Ref whitespace;
    PyObject* stringMod = PyImport_GetModule(refs->sString);
    if (stringMod) {
        whitespace = Ref(PyObject_GetAttr(stringMod, refs->sWhitespace));
        Py_DECREF(stringMod);
    } else if (!PyErr_Occurred()) {
        whitespace = Ref(Py_NewRef(refs->sAsciiWhitespace));
    }
    if (!whitespace) return nullptr;
    const Py_ssize_t n = PyUnicode_GetLength(whitespace.get());
    if (n < 0) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref ch(PyUnicode_Substring(whitespace.get(), i, i + 1));
        if (!ch) return nullptr;
        Ref pos(PyObject_CallMethod(s, "find", "O", ch.get()));
        if (!pos) return nullptr;
        const long at = PyLong_AsLong(pos.get());
        if (at == -1 && PyErr_Occurred()) return nullptr;
        if (at != -1) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

PyObject* GetStartupThread(PyObject*, PyObject*) { return StartupInstance(); }
PyObject* GetCurPyThread(PyObject*, PyObject*) { return CurThread(); }
PyObject* GetMainPyThread(PyObject*, PyObject*) { return MainThread(); }

PyObject* ThreadUID(PyObject* t) {
    if (t == Py_None) Py_RETURN_NONE;
    return PyLong_FromVoidPtr(t);
}

PyObject* GetPyThreadUID(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("GetPyThreadUID", 1, "hthrd_")
    return ThreadUID(a[0]);
}

PyObject* GetCurPyThreadUID(PyObject*, PyObject*) {
    Ref t(CurThread());
    return t ? ThreadUID(t.get()) : nullptr;
}

PyObject* GetCurPyThreadRuntimeID(PyObject*, PyObject*) {
    const int native = NativeIdsSupported();
    if (native < 0) return nullptr;
    if (native) return PyLong_FromLongLong(zeqkit::RuntimeID());
    return PyLong_FromUnsignedLong(PyThread_get_thread_ident());
}

PyObject* IsNativeThreadIdSupported(PyObject*, PyObject*) {
    const int native = NativeIdsSupported();
    return native < 0 ? nullptr : Bool(native != 0);
}

PyObject* IsStartupThread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("IsStartupThread", 1, "hthrd_")
    if (a[0] == Py_None) Py_RETURN_FALSE;
    Ref inst(StartupInstance());
    if (!inst) return nullptr;
    if (inst.get() == Py_None) Py_RETURN_FALSE;
    Ref hostUID(PyObject_GetAttr(inst.get(), refs->sHostThreadUID));
    if (!hostUID) return nullptr;
    Ref uid(ThreadUID(a[0]));
    if (!uid) return nullptr;
    const int eq = PyObject_RichCompareBool(uid.get(), hostUID.get(), Py_EQ);
    return eq < 0 ? nullptr : Bool(eq != 0);
}

PyObject* IsMainPyThread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("IsMainPyThread", 1, "hthrd_")
    Ref main(MainThread());
    if (!main) return nullptr;
    return Bool(Py_TYPE(a[0]) == Py_TYPE(main.get()));
}

PyObject* IsCurPyThread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("IsCurPyThread", 1, "hthrd_")
    const int isThread = IsThread(a[0]);
    if (isThread <= 0) return isThread < 0 ? nullptr : Bool(false);
    Ref cur(CurThread());
    if (!cur) return nullptr;
    return Bool(cur.get() == a[0]);
}

PyObject* JoinPyThread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("JoinPyThread", 1, "thrd_", "timeoutSEC_")
    Ref join(PyObject_GetAttrString(a[0], "join"));
    if (!join) return nullptr;
    Ref kw(Py_BuildValue("(s)", "timeout"));
    if (!kw) return nullptr;
    PyObject* callArgs[] = {a[1] ? a[1] : Py_None};
    Ref r(PyObject_Vectorcall(join.get(), callArgs, 0, kw.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// The sleep step: an unusable duration (not an int, a bool included, or not
// above 0) becomes 1 ms; the length in seconds is the one a time-out object
// of that many milliseconds gives, and the thread sleeps through time.sleep
// (detached, and interruptible on the main thread). A time-out object holds
// nothing but its nanoseconds and its clean-up does nothing, so for every
// length it can hold the seconds are worked out here without building one;
// a length beyond it goes through the time-out class (which refuses it).
PyObject* SleepStep(PyObject* ts) {
    constexpr long long kNsPerMs = 1000000LL;
    long long ms = 1;
    bool beyond = false;
    if (ts && PyLong_Check(ts) && !PyBool_Check(ts)) {
        int of = 0;
        const long long v = PyLong_AsLongLongAndOverflow(ts, &of);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (of > 0 || v > LLONG_MAX / kNsPerMs) beyond = true;
        else if (of == 0 && v > 0) ms = v;
    }
    Ref sec;
    if (!beyond) {
        sec = Ref(PyFloat_FromDouble(static_cast<double>(ms * kNsPerMs) / 1e9));
        if (!sec) return nullptr;
    } else {
        Ref to(PyObject_Vectorcall(refs->createTimeoutMS, &ts, 1, nullptr));
        if (!to) return nullptr;
        sec = Ref(PyObject_GetAttr(to.get(), refs->sToSec));
        if (!sec) return nullptr;
        Ref r(PyObject_CallMethodNoArgs(to.get(), refs->sCleanUp));
        if (!r) return nullptr;
    }
    PyObject* s = sec.get();
    Ref r(PyObject_Vectorcall(refs->sleep, &s, 1, nullptr));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

PyObject* SleepMS(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("SleepMS", 1, "timeMS_", "bSMS_")
    return SleepStep(a[0]);
}

PyObject* IsGilDisabled(PyObject*, PyObject*) {
    const int r = GilDisabled();
    return r < 0 ? nullptr : Bool(r != 0);
}

// Injection of the id counters: created holding their bases on every
// command but a de-injection (existing ones are kept, so the numbering
// goes on), cleaned up and withdrawn on a de-injection.
PyObject* TaskToolsDepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_DepInjection", 1, "dinjCmd_")
    if (GilDisabled() < 0) return nullptr;
    Ref de(PyObject_GetAttr(a[0], refs->sIsDeInject));
    if (!de) return nullptr;
    const int deInject = PyObject_IsTrue(de.get());
    if (deInject < 0) return nullptr;
    zeqkit::PyMutexGuard lock(g_idLock);
    for (int k = 0; k < kNumKinds; ++k) {
        if (!deInject) {
            Ref ctr(CounterLocked(static_cast<Kind>(k)));
            if (!ctr) return nullptr;
            continue;
        }
        Ref ctr(PyObject_GetAttr(refs->taskTools, g_counterNames[k]));
        if (!ctr) return nullptr;
        if (ctr.get() == Py_None) continue;
        Ref r(PyObject_CallMethodNoArgs(ctr.get(), refs->sCleanUp));
        if (!r || PyObject_SetAttr(refs->taskTools, g_counterNames[k], Py_None) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kTaskToolsStatics[] = {
    ZEQ_FAST("GetNextTaskID", GetNextTaskID, "The next task id as a CompoundTUID."),
    {"GetNextProcessID", GetNextProcessID, METH_NOARGS, "The next child-process id as a CompoundTUID."},
    {"GetInvalidTaskID", GetInvalidTaskID, METH_NOARGS, "The invalid task id."},
    ZEQ_FAST("IsValidCoreTaskID", IsValidCoreTaskID, "True for an id of the framework-task range."),
    ZEQ_FAST("IsValidClientTaskID", IsValidClientTaskID, "True for an id of the user-task range."),
    ZEQ_FAST("IsValidAliasName", IsValidAliasName, "True for a printable, non-empty name without white space."),
    {"GetStartupThread", GetStartupThread, METH_NOARGS, "The start-up thread singleton."},
    {"GetCurPyThread", GetCurPyThread, METH_NOARGS, "The calling thread's object."},
    {"GetMainPyThread", GetMainPyThread, METH_NOARGS, "The interpreter's main thread object."},
    ZEQ_FAST("GetPyThreadUID", GetPyThreadUID, "The unique id of a thread object (its identity), None for None."),
    {"GetCurPyThreadUID", GetCurPyThreadUID, METH_NOARGS, "The unique id of the calling thread."},
    {"GetCurPyThreadRuntimeID", GetCurPyThreadRuntimeID, METH_NOARGS,
     "The operating system's id of the calling thread where native ids are offered, else its identifier."},
    {"IsNativeThreadIdSupported", IsNativeThreadIdSupported, METH_NOARGS,
     "True when the interpreter offers native thread ids."},
    ZEQ_FAST("IsStartupThread", IsStartupThread, "True for the start-up thread's object."),
    ZEQ_FAST("IsMainPyThread", IsMainPyThread, "True for an object of the main thread object's class."),
    ZEQ_FAST("IsCurPyThread", IsCurPyThread, "True for the calling thread's object."),
    ZEQ_FAST("JoinPyThread", JoinPyThread, "Joins the thread (timeoutSEC_ seconds, None without limit)."),
    ZEQ_FAST("SleepMS", SleepMS, "Sleeps the calling thread timeMS_ milliseconds (1 for an unusable value)."),
    ZEQ_FAST("PauseForLcChangeMS", PauseForLcChangeMS,
             "Pauses the calling thread at most timeMS_ milliseconds (1 for an unusable value), ending early on a "
             "lifecycle change signalled since mark_ (a _LcChangeMark(); None: since the call): True for a change, "
             "False for the bound reached."),
    {"_LcChangeMark", LcChangeMarkM, METH_NOARGS,
     "The mark of the lifecycle change signal now, for a later PauseForLcChangeMS(timeMS_, mark_)."},
    {"_PulseLcChange", PulseLcChangeM, METH_NOARGS, "Signals a lifecycle change: ends every PauseForLcChangeMS."},
    {"_IsGilDisabled", IsGilDisabled, METH_NOARGS, "True when the interpreter runs without its GIL."},
    ZEQ_FAST("_DepInjection", TaskToolsDepInjection, "Injection entry of the task-id counters."),
};

// ------------------------------------------------------------- definitions

void DefineTaskIDDefines(py::module_& m) {
    ClassBuilder b(m, "_TaskIDDefines", py::tuple());
    b.Attr("_STARTUP_THREAD_ID", py::int_(kStartupThreadID));
    b.Attr("_TASK_ID_RANGE_SIZE", py::int_(kTaskIDRangeSize));
    b.Attr("_TASK_ID_BASE_FACTOR", py::int_(kTaskIDBaseFactor));
    b.Attr("_TASK_ID_RANGE_MAXSIZE", py::int_(kTaskIDRangeMaxSize));
    b.Attr("_ENCL_TASK_ID_BASE_FACTOR", py::int_(kEnclTaskIDBaseFactor));
    b.Attr("_INVALID_TASK_ID", py::handle(refs->invalidTaskID));
    b.Attr("_NATIVE_THREAD_ID_SUPPORT_EVAL", py::int_(-1));
    b.Attr("_PUID_BASE", py::int_(kPUIDBase));
    b.Attr("_UTASK_ID_BASE", py::int_(kUTaskIDBase));
    b.Attr("_CORETASK_ID_BASE", py::int_(kCoreTaskIDBase));
    b.Attr("_AENCL_TASK_ID_BASE", py::int_(kAEnclTaskIDBase));
    b.Static("GetStartupThreadID", []() { return kStartupThreadID; });
    refs->taskIDDefines = Keep(b.Build());
}

void DefineTaskTools(py::module_& m) {
    ClassBuilder b(m, "_TaskTools", py::tuple());
    for (const char* n : {"__bGDFT", "__nextPUID", "__nextUTaskID", "__nextCoreTaskID", "__MAIN_PYTHREAD",
                          "__nextAEnclTaskID", "__thrdPreRunDelayMS"})
        b.Attr(n, py::none());
    for (PyMethodDef& def : kTaskToolsStatics) b.CStatic(def);
    for (int k = 0; k < kNumKinds; ++k) g_counterNames[k] = zeqkit::Intern(b.Mangle(kCounterAttrs[k]).c_str());
    refs->sMainThreadAttr = zeqkit::Intern(b.Mangle("__MAIN_PYTHREAD").c_str());
    refs->sGdftAttr = zeqkit::Intern(b.Mangle("__bGDFT").c_str());
    refs->taskTools = Keep(b.Build());
}

void DefineAutoEnclosedThreadsBag(py::module_& m) {
    ClassBuilder b(m, "_AutoEnclosedThreadsBag", py::tuple());
    for (PyMethodDef& def : kBagStatics) b.CStatic(def);
    b.Build();
}

void LoadImports(py::module_& m) {
    using zeqkit::Import;
    using zeqkit::ImportFrom;
    using zeqkit::Intern;
    using zeqkit::StdAttr;
    // The overview's import list of the module, then the time-out class and
    // the front-end's identifier.
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AtomicInteger");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    Import("_rfw.fwssys.fwcore.base.timetools");
    ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    m.attr("vlogport") = Import("_rfw.fwssys.fwcore.logging.vlogport");
    ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    for (const char* n : {"_CommonDefines", "_EDepInjCmd", "_FwIntEnum", "_FwIntFlag", "_Limits", "_SystemInfo"})
        ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", n);
    texts.Load();
    m.attr("_CoreTDbEngine") = texts.Engine();
    m.attr("_ECoreTextID") = texts.Ids();
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    py::object timeoutCls = ImportFrom(m, zeqkit::waitlimit::kModuleName, "_Timeout");
    ImportFrom(m, "zeqkitrte.api", "CompoundTUID");
    m.attr("_PyThread") = StdAttr("threading", "Thread");
    m.attr("_PyRLock") = StdAttr("threading", "RLock");

    py::object bitMask = m.attr("_EBitMask");
    imp.isEnumBitFlagSet = Keep(bitMask.attr("IsEnumBitFlagSet"));
    imp.addEnumBitFlag = Keep(bitMask.attr("AddEnumBitFlag"));
    imp.bitMaskNone = Keep(bitMask.attr("eNone"));
    imp.isInstance = Keep(m.attr("_BaseTools").attr("_IsInstance"));
    imp.lcCompID = Keep(m.attr("_ELcCompID"));

    refs->invalidTaskID = Keep(m.attr("_Limits").attr("MIN_INT"));
    refs->threadCls = Keep(m.attr("_PyThread"));
    refs->currentThread = Keep(StdAttr("threading", "current_thread"));
    refs->mainThread = Keep(StdAttr("threading", "main_thread"));
    refs->sleep = Keep(StdAttr("time", "sleep"));
    refs->sWhitespace = zeqkit::Intern("whitespace");
    refs->sString = zeqkit::Intern("string");
    refs->sAsciiWhitespace = zeqkit::Intern(" \t\n\r\x0b\x0c");
    refs->systemInfo = Keep(m.attr("_SystemInfo"));
    refs->atomicInt = Keep(m.attr("_AtomicInteger"));
    refs->compoundTUID = Keep(m.attr("CompoundTUID"));
    refs->createTimeoutMS = Keep(timeoutCls.attr("CreateTimeoutMS"));

    refs->sCurThreadKey = Intern("zeqkitrte.tasktools.current_thread");
    refs->sIncrement = Intern("Increment");
    refs->sCleanUp = Intern("CleanUp");
    refs->sToSec = Intern("toSec");
    refs->sIsDeInject = Intern("isDeInject");
    refs->sH = Intern("_StartupThread__h");
    refs->sTid = Intern("_StartupThread__tid");
    refs->sName = Intern("name");
    refs->sDtaskUID = Intern("dtaskUID");
    refs->sHostThreadUID = Intern("hostThreadUID");
    refs->sNativeEvalAttr = Intern("_NATIVE_THREAD_ID_SUPPORT_EVAL");
}

}  // namespace

ZEQKIT_MODULE(tasktools, m) {
    refs.Create();
    m.doc() = "Task utilities: task-identifier number plan, thread helpers, start-up thread and task enumerations.";
    LoadImports(m);
    DefineTaskIDDefines(m);
    DefineTaskTools(m);
    DefineStartupThread(m, m.attr("_CommonDefines"));
    DefineAutoEnclosedThreadsBag(m);
    DefineEnums(m);
    DefineThreadStartAndApiGuides(m);
    if (zeqkit::PublishApi(m.ptr(), &kApi, zeqkit::capi::kTaskToolsApiName) < 0) throw py::error_already_set();
}
