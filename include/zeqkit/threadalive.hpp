// Liveness of a host thread (thread.is_alive()) without running the
// interpreter's Python code of threading.Thread.is_alive, which costs a
// frame and two method calls on every task-state read.
//
// The answer is read as that method reads it: _started._flag (what
// Event.is_set answers) and not _handle.is_done() (the handle's is_done is
// native). These are internals of the threading module, so the native read
// is used only while they look as expected, which Load() checks once: the
// code of Thread.is_alive reads exactly _initialized, _started, is_set,
// _handle and is_done, the code of Event.is_set reads exactly _flag, and the
// main thread read natively answers as its is_alive does. On an interpreter
// whose threading module differs every thread is asked through is_alive
// (FastPath() is false).
//
// Per thread, the native read applies to a thread whose class still has
// threading.Thread's own is_alive, whose _initialized is True and whose
// _started is exactly a threading.Event. Anything else (a class that
// overrides is_alive, a thread double, a partly built thread, an event of
// another type) is asked through its is_alive as before, so overrides and
// errors behave exactly as the call does.
//
// The thread that asks about itself needs no read at all: a thread whose
// entry in the threading module's table of running threads (_active, by the
// thread's ident) is the asking thread's is past its start and not done.
// The table is used while Load() found it as expected (a dictionary whose
// entry for the loading thread is threading.current_thread()). A thread
// that found itself there keeps that answer until the table changes: a
// watcher of the table counts its changes (the interpreter calls it before
// each one), and the answer stands while the count is the one read before
// the look-up. The entry the answer names is held by the table, so no other
// object takes its address meanwhile; only the thread itself (its start, its
// end) changes its own entry.
//
// A thread asking about another one (a sender about its receiver's host
// thread, message after message) keeps the same kind of answer: a thread
// found in the table under its own _ident has set its start flag before it
// entered and removes its entry before its handle is done, so it is alive;
// the asking thread keeps the last few threads it found there, each with the
// change count read before the look-up. The main thread is always read: its
// handle is marked done at the interpreter's shut-down while its entry stays.
//
// A ThreadAliveProbe is filled once at a module's load and lives in that
// module's state; the header keeps no state of its own.
#pragma once

#include <zeqkit/dictwatch.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/threadslots.hpp>

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>

namespace zeqkit {

// A thread found in the running-thread table while the change count was
// changes.
struct SelfEntry {
    PyObject* thrd = nullptr;  // compared only
    unsigned long long changes = 0;
};

// The calling thread's last answers: its own entry, and the other threads it
// found running (the oldest answer replaced first). A sender asks about
// each of its receivers' host threads, and about the dispatcher's, in turn:
// room for a few dozen keeps one that sends to many receivers from
// replacing every answer before it is asked again. And the last thread
// class found with threading.Thread's own is_alive, with its version tag
// (nonzero) read before that look-up: while the class keeps that tag its
// is_alive is the same.
//
// Kept in a slot of a list (ThreadSlots) rather than in a thread-local of its
// own size: the thread-local datum is the slot's pointer only. A slot handed
// on to a later thread starts empty again.
// On cache lines of its own: its owner writes it on every read, and the
// records of two threads must not share a line.
struct alignas(64) KnownRunning {
    static constexpr int kOthers = 32;
    SelfEntry self;
    SelfEntry others[kOthers];
    unsigned ring = 0;  // the entry of others replaced next
    PyTypeObject* plainType = nullptr;  // compared only
    unsigned plainTag = 0;
    std::atomic<bool> taken{true};  // the slot's (see threadslots.hpp)
    KnownRunning* next = nullptr;

    void TakenOver() {
        self = SelfEntry{};
        for (SelfEntry& e : others) e = SelfEntry{};
        ring = 0;
        plainType = nullptr;
        plainTag = 0;
    }
};

// What a probe's module keeps for the watch of the running-thread table:
// the count of the table's changes with the dictionary watcher that counts
// them (see dictwatch.hpp) and the calling thread's last answers (a
// thread-local of that module). The module that loads the probe defines
// both once, with ZEQKIT_RUNNING_TABLE_WATCH.
struct RunningTableWatch {
    DictChangeCount count;
    KnownRunning& (*self)() = nullptr;
};

// Defines, at namespace scope of one module's source, the state of its
// running-table watch and a function name() that answers it.
#define ZEQKIT_RUNNING_TABLE_WATCH(name)                                                   \
    ZEQKIT_DICT_CHANGE_COUNT(name##Count)                                                  \
    namespace {                                                                            \
    std::atomic<::zeqkit::KnownRunning*> name##Known{nullptr};                              \
    ::zeqkit::KnownRunning& name##SelfOf() {                                               \
        return *::zeqkit::ThreadSlots<::zeqkit::KnownRunning, &name##Known>::Mine();       \
    }                                                                                      \
    ::zeqkit::RunningTableWatch name() { return {name##Count(), &name##SelfOf}; }          \
    }

struct ThreadAliveProbe {
    PyObject* isAlive = nullptr;        // threading.Thread.__dict__["is_alive"]
    PyTypeObject* eventType = nullptr;  // threading.Event
    PyTypeObject* mainType = nullptr;   // threading._MainThread (null: others are always read)
    PyObject* active = nullptr;         // threading._active, when as expected
    PyObject *sIsAlive = nullptr, *sInitialized = nullptr, *sStarted = nullptr, *sFlag = nullptr,
             *sHandle = nullptr, *sIsDone = nullptr, *sIdent = nullptr;

    // Resolves the members at load: 0, or -1 with an error set. The watch,
    // when given, lets a thread that found itself keep that answer.
    int Load(RunningTableWatch watch = {}) {
        Ref threading(PyImport_ImportModule("threading"));
        if (!threading) return -1;
        Ref thread(PyObject_GetAttrString(threading.get(), "Thread"));
        if (!thread) return -1;
        Ref event(PyObject_GetAttrString(threading.get(), "Event"));
        if (!event) return -1;
        if (!PyType_Check(thread.get()) || !PyType_Check(event.get())) {
            PyErr_SetString(PyExc_TypeError, "threading.Thread/Event are no classes");
            return -1;
        }
        sIsAlive = InternOrNull("is_alive");
        sInitialized = InternOrNull("_initialized");
        sStarted = InternOrNull("_started");
        sFlag = InternOrNull("_flag");
        sHandle = InternOrNull("_handle");
        sIsDone = InternOrNull("is_done");
        sIdent = InternOrNull("_ident");
        if (!sIsAlive || !sInitialized || !sStarted || !sFlag || !sHandle || !sIsDone || !sIdent) return -1;
        PyObject* m = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(thread.get()), sIsAlive);
        if (!m) {
            PyErr_SetString(PyExc_AttributeError, "threading.Thread has no is_alive");
            return -1;
        }
        isAlive = Py_NewRef(m);  // kept for the life of the process
        eventType = reinterpret_cast<PyTypeObject*>(event.release());
        {
            Ref mainCls(PyObject_GetAttrString(threading.get(), "_MainThread"));
            if (mainCls && PyType_Check(mainCls.get())) mainType = reinterpret_cast<PyTypeObject*>(mainCls.release());
            if (PyErr_Occurred()) PyErr_Clear();  // no such class: other threads are always read
        }
        fast = InternalsAsExpected(thread.get(), threading.get());
        if (fast) active = RunningTable(threading.get());
        if (active && watch.self) {
            this->watch = watch;
            const int w = watch.count.Watch(active);  // unwatched: every question looks it up
            if (w < 0) return -1;
            watched = w > 0;
        }
        return 0;
    }

    // Whether liveness is read natively (the load-time check passed).
    bool FastPath() const { return fast; }

    // thrd.is_alive() as -1 (error set), 0 or 1.
    int Alive(PyObject* thrd) const {
        const int native = Read(thrd);
        if (native != -2) return native;
        Ref r(PyObject_CallMethodNoArgs(thrd, sIsAlive));
        return r ? PyObject_IsTrue(r.get()) : -1;
    }

    // 1 when the calling thread found thrd, another thread of a class with
    // threading.Thread's own is_alive, running while the table stayed as it
    // is now (what Alive answers then); -2 when it is to be asked through
    // Alive. Loads only: no call into the interpreter, no look-up, no lock.
    int KnownAlive(PyObject* thrd) const {
        if (!fast || !watched) return -2;
        const KnownRunning& known = watch.self();
        const unsigned tag = VersionTag(Py_TYPE(thrd));
        if (!tag || known.plainType != Py_TYPE(thrd) || known.plainTag != tag) return -2;
        return KnownOther(thrd, &known) ? 1 : -2;
    }

private:
    bool fast = false;     // set once by Load()
    bool watched = false;  // the running-thread table has its change watcher (set once by Load())
    RunningTableWatch watch;  // the module's state of that watch (set once by Load())

    // Whether the code of cls.<method> reads exactly the attribute names
    // given, in that order (a function whose code's co_names is that tuple).
    static bool ReadsExactly(PyObject* cls, const char* method, std::initializer_list<const char*> names) {
        Ref fn(PyObject_GetAttrString(cls, method));
        if (!fn || !PyFunction_Check(fn.get())) return false;
        Ref code(PyObject_GetAttrString(fn.get(), "__code__"));
        if (!code) return false;
        Ref got(PyObject_GetAttrString(code.get(), "co_names"));
        if (!got || !PyTuple_Check(got.get()) || PyTuple_GET_SIZE(got.get()) != static_cast<Py_ssize_t>(names.size()))
            return false;
        Py_ssize_t i = 0;
        for (const char* n : names)
            if (!PyUnicode_EqualToUTF8(PyTuple_GET_ITEM(got.get(), i++), n)) return false;
        return true;
    }

    // The load-time check of the threading module's internals (see the top
    // of this file). Leaves no error set: anything unexpected, an error
    // included, only turns the native read off.
    bool InternalsAsExpected(PyObject* thread, PyObject* threading) {
        bool ok = ReadsExactly(thread, "is_alive", {"_initialized", "_started", "is_set", "_handle", "is_done"}) &&
                  ReadsExactly(reinterpret_cast<PyObject*>(eventType), "is_set", {"_flag"});
        if (ok) {
            Ref main(PyObject_CallMethod(threading, "main_thread", nullptr));
            fast = true;  // tried on the main thread before it is kept
            const int native = main ? Read(main.get()) : -1;
            fast = false;
            Ref asked(main ? PyObject_CallMethodNoArgs(main.get(), sIsAlive) : nullptr);
            ok = native == 1 && asked.get() == Py_True;
        }
        if (PyErr_Occurred()) PyErr_Clear();
        return ok;
    }

    // An attribute of the instance, null without an error when it is missing.
    static PyObject* Opt(PyObject* o, PyObject* name) {
        PyObject* v = nullptr;
        return PyObject_GetOptionalAttr(o, name, &v) < 0 ? nullptr : v;
    }

    // threading._active (kept) when its entry for this thread is
    // threading.current_thread(); else null. Leaves no error set.
    static PyObject* RunningTable(PyObject* threading) {
        Ref table(PyObject_GetAttrString(threading, "_active"));
        Ref cur(table ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr);
        Ref key(cur ? PyLong_FromUnsignedLong(PyThread_get_thread_ident()) : nullptr);
        PyObject* found = nullptr;
        const bool ok = key && PyDict_CheckExact(table.get()) && PyDict_GetItemRef(table.get(), key.get(), &found) > 0 &&
                        found == cur.get();
        Py_XDECREF(found);
        if (PyErr_Occurred()) PyErr_Clear();
        return ok ? table.release() : nullptr;
    }

    // Whether thrd is the calling thread's entry of the running threads:
    // 1, 0 (not known so), -1 with an error set.
    // known: the calling thread's answers (null when the table is not
    // watched).
    int IsCallingThread(PyObject* thrd, KnownRunning* known) const {
        if (!active) return 0;
        const unsigned long long changes = known ? watch.count.changes->load(std::memory_order_acquire) : 0;
        if (known && known->self.thrd == thrd && known->self.changes == changes) return 1;
        // The running threads are entered under their own _ident: a thread
        // whose _ident is another int is no calling thread's entry, which
        // a task asking about another task learns without building a key.
        {
            Ref id(Opt(thrd, sIdent));
            if (!id && PyErr_Occurred()) return -1;
            if (id && PyLong_CheckExact(id.get())) {
                const unsigned long v = PyLong_AsUnsignedLong(id.get());
                if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) PyErr_Clear();  // asked as below
                else if (v != PyThread_get_thread_ident()) return 0;
            }
        }
        Ref key(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        if (!key) return -1;
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(active, key.get(), &found) < 0) return -1;
        Py_XDECREF(found);
        if (found != thrd) return 0;
        if (known) known->self = SelfEntry{thrd, changes};
        return 1;
    }

    // Whether the calling thread found thrd, another thread, running while
    // the table stayed as it is now (checked before its own look-up).
    bool KnownOther(PyObject* thrd, const KnownRunning* known) const {
        if (!known) return false;
        const unsigned long long changes = watch.count.changes->load(std::memory_order_acquire);
        for (const SelfEntry& e : known->others)
            if (e.thrd == thrd && e.changes == changes) return true;
        return false;
    }
    // Whether thrd, another thread than the calling one, is found running
    // in the table (see the top of this file): 1 (kept for KnownOther), 0
    // (not known so), -1 with an error set. Only with the table watched,
    // never for the main thread.
    int FoundRunning(PyObject* thrd, KnownRunning* known) const {
        if (!known || !mainType || Py_TYPE(thrd) == mainType) return 0;
        const unsigned long long changes = watch.count.changes->load(std::memory_order_acquire);
        Ref id(Opt(thrd, sIdent));
        if (!id) return PyErr_Occurred() ? -1 : 0;
        if (!PyLong_CheckExact(id.get())) return 0;
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(active, id.get(), &found) < 0) return -1;
        Py_XDECREF(found);
        if (found != thrd) return 0;
        known->others[known->ring++ % KnownRunning::kOthers] = SelfEntry{thrd, changes};
        return 1;
    }

    // Whether the class t has threading.Thread's own is_alive.
    bool PlainIsAlive(PyTypeObject* t, KnownRunning* known) const {
        const unsigned tag = VersionTag(t);
        if (known && tag && known->plainType == t && known->plainTag == tag) return true;
        if (_PyType_Lookup(t, sIsAlive) != isAlive) return false;
        if (known && tag) known->plainType = t, known->plainTag = tag;
        return true;
    }

    // The answer read natively: 0 or 1; -1 with an error set; -2 when the
    // thread must be asked through its method (no error set). The calling
    // thread's answers are reached once.
    int Read(PyObject* thrd) const {
        if (!fast) return -2;
        KnownRunning* const known = watched ? &watch.self() : nullptr;
        if (!PlainIsAlive(Py_TYPE(thrd), known)) return -2;
        if (KnownOther(thrd, known)) return 1;
        if (const int self = IsCallingThread(thrd, known); self != 0) return self;
        if (const int other = FoundRunning(thrd, known); other != 0) return other;
        Ref init(Opt(thrd, sInitialized));
        if (!init) return PyErr_Occurred() ? -1 : -2;
        if (init.get() != Py_True) return -2;  // the method's own check decides
        Ref started(Opt(thrd, sStarted));
        if (!started) return PyErr_Occurred() ? -1 : -2;
        if (Py_TYPE(started.get()) != eventType) return -2;
        Ref flag(Opt(started.get(), sFlag));
        if (!flag) return PyErr_Occurred() ? -1 : -2;
        if (flag.get() == Py_False) return 0;
        if (flag.get() != Py_True) return -2;
        Ref handle(Opt(thrd, sHandle));
        if (!handle) return PyErr_Occurred() ? -1 : -2;
        Ref done(PyObject_CallMethodNoArgs(handle.get(), sIsDone));
        if (!done) return -1;
        const int d = PyObject_IsTrue(done.get());
        return d < 0 ? -1 : (d ? 0 : 1);
    }
};

// How long a join of a task that has ended waits for the last steps of its
// host thread.
inline constexpr double kEndedHostJoinSec = 1.0;

// Whether thrd is a thread to join: 1 for a started thread other than the
// calling one, 0 for none (None), one never started (its ident None) and the
// calling thread itself, -1 with an error set.
inline int IsOtherStartedThread(PyObject* thrd) {
    if (!thrd || thrd == Py_None) return 0;
    Ref ident(PyObject_GetAttrString(thrd, "ident"));
    if (!ident) return -1;
    if (ident.get() == Py_None) return 0;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    return id == PyThread_get_thread_ident() ? 0 : 1;
}

// Joins the host thread of a task that has ended, bounded: the join returns
// as soon as the thread has run to its end (a thread that has, at once), at
// the latest after limitSec (0: only a look). Left alone: no thread (None),
// a thread never started (its ident None) and the calling thread itself.
// The task's final state is set before its host thread's last steps, so the
// callers that answer "ended" give that thread this short while to end.
// 0; 1 when the thread has not ended within the limit (a lingering thread,
// for the caller to report); -1 with an error set (a KeyboardInterrupt met
// in the join too).
inline int JoinEndedHost(PyObject* thrd, double limitSec) {
    if (const int other = IsOtherStartedThread(thrd); other <= 0) return other;
    Ref join(PyObject_GetAttrString(thrd, "join"));
    Ref timeout(join ? PyFloat_FromDouble(limitSec < 0.0 ? 0.0 : limitSec) : nullptr);
    Ref kw(timeout ? Py_BuildValue("(s)", "timeout") : nullptr);
    if (!kw) return -1;
    PyObject* args[] = {timeout.get()};
    Ref r(PyObject_Vectorcall(join.get(), args, 0, kw.get()));
    if (!r) return -1;
    Ref alive(PyObject_CallMethod(thrd, "is_alive", nullptr));
    if (!alive) return -1;
    return alive.get() == Py_True ? 1 : 0;
}

// The same for a join that has answered the task's end to its caller and
// owes it the end of the thread too: joins in steps of at most
// kEndedHostJoinStepSec until the thread has run to its end, at the latest
// after limitSec, and lets pending signals (Ctrl-C) through between the
// steps. 0, 1 (not ended within the limit) or -1 with an error set.
inline constexpr double kEndedHostJoinStepSec = 0.1;
inline int JoinEndedHostWithin(PyObject* thrd, double limitSec) {
    if (const int other = IsOtherStartedThread(thrd); other <= 0) return other;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, limitSec)));
    for (;;) {
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        const int lingers = JoinEndedHost(thrd, std::min(std::max(0.0, left), kEndedHostJoinStepSec));
        if (lingers <= 0 || left <= kEndedHostJoinStepSec) return lingers;
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

}  // namespace zeqkit
