// Log-redirection courier: the process-wide singleton through which every
// printed log line of the process passes on its way to an output.
//
// By its state the courier prints a line on its console sink at once, holds
// it in a backlog while the log-redirection service is being brought up,
// hands it to the attached service, or drops it:
//
//   console     own console sink present       line printed at once
//   collecting  backlog active (_AActivate)    line appended to the backlog
//   attached    service given to _ADeactivate  line handed to the service's _AddLR
//   silent      none of these                  line dropped
//   cleaned-up  after _CleanUp                 line dropped
//
// Every line is routed on the printing thread under the courier lock: the
// lock decides where the line goes (backlog, service, console sink or
// nowhere) by the state at that moment, and puts the hand-over in the
// output queue. The hand-overs themselves (a sink's write, the service's
// _AddLR and _FlushBacklog, a sink's clean-up) run outside the lock, one at
// a time, in queue order: the thread that finds nobody writing takes the
// output turn and writes until the queue is empty; every other thread only
// queues its line and returns. So a console write that blocks holds up the
// output, never another thread's routing; lines are handed on whole and in
// the order in which they obtained the lock. A line printed from inside a
// hand-over (by a sink, the service or a record payload) is routed at once
// and written by the thread that has the turn, after the hand-over in
// progress.
//
// A framework call that returns to the application drains the courier first
// (Drain of the native table): it waits, bounded, until every line routed
// before it has been handed over, and has the attached service write its
// sinks, so that what the framework printed during the call stands before
// whatever the program prints next. The thread that finds the output turn
// free writes the queue itself; otherwise it waits for the writer to pass
// its last line. Ordinary lines never wait for a drain.
//
// The lock is re-entrant, so a line printed while the lock is held on the
// same thread (by a configuration or sink constructor called under it) is
// routed by the state at that moment; its output waits until the outer call
// leaves the lock. Records are built before the lock is taken. The courier
// is a native type; it reaches log records and the console sink through the
// native tables of logitem and rdoutlets. The service interface it shows
// (_ILogRDService) is imported on its first read: only a run with log
// redirection has the service.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/capi/logrd.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <new>

namespace py = pybind11;
using zeqkit::Intern;
using zeqkit::Keep;
using zeqkit::OrNone;
using zeqkit::Ref;

namespace {

constexpr const char* kTypeName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logrdcourier._LogRDCourier";

// ------------------------------------------------------------------ locks

using RLock = zeqkit::ReentrantLock;
using RLockGuard = zeqkit::ReentrantGuard;

// Serialises the check-and-set of the singleton (construction, the creating
// path of _GetInstance, and the release in _CleanUp), so that concurrent
// first calls agree on one courier. The holder may re-enter it. Rank 1 (the
// creation lock of the singleton): the run-time configuration, whose creation
// lock has the same rank, is resolved before it is taken (Configuration).
RLock g_createLock{zeqkit::LockRank::kCreation, "courier creation lock"};

// ----------------------------------------------------------- module state

struct Refs {
    const zeqkit::logrd::LogItemApi* item = nullptr;
    const zeqkit::logrd::OutletsApi* outlets = nullptr;
    PyObject* module = nullptr;
    PyTypeObject* type = nullptr;  // _LogRDCourier
    PyObject* es = nullptr;        // text of a line given as None
    PyObject* sSgltn = nullptr;
    PyObject* sCoreRteConfig = nullptr;
    PyObject* sConsoleSink = nullptr;
    PyObject* sSystemInfo = nullptr;
    PyObject* sGetInstance = nullptr;
    PyObject* sIsValid = nullptr;
    PyObject* sAddLR = nullptr;
    PyObject* sFlushBacklog = nullptr;
    PyObject* sFlush = nullptr;
    PyObject* sFlushSinks = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sHLKw = nullptr;  // ("bHLEnabled_",)
    PyObject* sVerCompat = nullptr;
    PyObject* sIsWindows = nullptr;
    PyObject* three = nullptr;
    PyObject* nine = nullptr;
    zeqkit::logrd::CourierApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;  // filled once by the init function (zeqkit/module.hpp)

// ---------------------------------------------------------------- object

// One hand-over waiting for output; owns its references.
struct Output {
    enum Kind { kLine, kAddLR, kFlushList, kFlushBacklog, kDrop, kSinkCleanUp, kFlushSinks } kind;
    PyObject* target;   // the sink or the service; null for kDrop
    PyObject* payload;  // the record, or the list of records; null for kSinkCleanUp
    PyObject* flag;     // highlighting flag of kFlushBacklog; the line as routed of kLine; else null
};

struct CourierState {
    // The courier lock (rank 2). Held only to route a line or change the
    // state; its holder may build records and sinks and read the
    // configuration, but hands nothing over: output goes to `pending`.
    RLock lock;
    std::deque<Output> pending;  // under the lock: hand-overs in routing order
    bool writing = false;        // under the lock: a thread has the output turn
    std::atomic<unsigned long> writer{0};  // the thread with the output turn, 0 for none
    unsigned long long queued = 0;          // under the lock: hand-overs ever queued
    std::atomic<unsigned long long> delivered{0};  // hand-overs ever made (written by the writer)
    std::atomic<int> drainers{0};  // threads waiting in a drain
    zeqkit::ChangePulse passed;    // pulsed after a hand-over while a drain waits
    std::atomic<bool> valid{false};  // the lock is "present": from construction until _CleanUp
    std::atomic<bool> collecting{false};  // a is set; readable without the lock
    PyObject* a = nullptr;       // backlog list while active
    PyObject* r = nullptr;       // run-time configuration
    PyObject* s = nullptr;       // attached service
    PyObject* bH = nullptr;      // highlighting flag for new console sinks
    PyObject* cs = nullptr;      // own console sink
};

struct CourierObject {
    PyObject_HEAD
    CourierState st;
};

CourierState& St(PyObject* self) { return reinterpret_cast<CourierObject*>(self)->st; }

// ------------------------------------------------------------- helpers

PyObject* ModuleAttr(PyObject* name) { return PyObject_GetAttr(refs->module, name); }

// The run-time configuration (a new reference). Called before any lock of
// the courier is taken: the configuration may have to be created first, under
// its own creation lock, which is never taken with a courier lock held.
PyObject* Configuration() {
    Ref cfgCls(ModuleAttr(refs->sCoreRteConfig));
    if (!cfgCls) return nullptr;
    return PyObject_CallMethodNoArgs(cfgCls.get(), refs->sGetInstance);
}

// Highlighting decision: False on an interpreter older than 3.9; otherwise
// the wish given, or, without one, whether the platform is not Windows.
PyObject* CheckHighlighting(PyObject* bHLEnabled) {
    Ref si(ModuleAttr(refs->sSystemInfo));
    if (!si) return nullptr;
    PyObject* verArgs[] = {si.get(), refs->three, refs->nine};
    Ref compat(PyObject_VectorcallMethod(refs->sVerCompat, verArgs, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!compat) return nullptr;
    const int ok = PyObject_IsTrue(compat.get());
    if (ok < 0) return nullptr;
    if (!ok) return Py_NewRef(Py_False);
    if (bHLEnabled && bHLEnabled != Py_None) return Py_NewRef(bHLEnabled);
    Ref win(PyObject_CallMethodNoArgs(si.get(), refs->sIsWindows));
    if (!win) return nullptr;
    const int w = PyObject_IsTrue(win.get());
    if (w < 0) return nullptr;
    return Py_NewRef(w ? Py_False : Py_True);
}

// A new console sink of the class the module holds, _ConsoleSink(bHLEnabled_=flag).
PyObject* NewConsoleSink(PyObject* flag) {
    Ref cls(ModuleAttr(refs->sConsoleSink));
    if (!cls) return nullptr;
    PyObject* args[] = {nullptr, flag};
    return PyObject_Vectorcall(cls.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->sHLKw);
}

int CleanUpRecord(PyObject* rec) { return refs->item->CleanUp(rec); }

// _CleanUp of every record of a list, in list order.
int CleanUpRecords(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref rec(PySequence_GetItem(list, i));
        if (!rec || CleanUpRecord(rec.get()) < 0) return -1;
    }
    return 0;
}

// Singleton check-and-set helpers; called under g_createLock.
PyObject* ReadSingleton() { return PyObject_GetAttr(reinterpret_cast<PyObject*>(refs->type), refs->sSgltn); }
int WriteSingleton(PyObject* v) { return PyObject_SetAttr(reinterpret_cast<PyObject*>(refs->type), refs->sSgltn, v); }

// Drops the fields; the references are released after the caller's lock.
struct Dropped {
    Ref a, r, s, bH, cs;
};
void TakeFields(CourierState& st, Dropped& d) {
    d.a = Ref(st.a);
    d.r = Ref(st.r);
    d.s = Ref(st.s);
    d.bH = Ref(st.bH);
    d.cs = Ref(st.cs);
    st.a = st.r = st.s = st.bH = st.cs = nullptr;
}

// ----------------------------------------------------------------- output

// Queues a hand-over; called with the courier lock held. Takes the
// references it is given.
void Queue(CourierState& st, Output::Kind kind, PyObject* target, PyObject* payload, PyObject* flag = nullptr) {
    st.pending.push_back(Output{kind, target, payload, flag});
    ++st.queued;
}

// Runs one hand-over; called without the courier lock, by the thread that
// has the output turn. It may call any interpreter code, including the
// courier (a line printed here is queued behind).
int Deliver(const Output& o) {
    switch (o.kind) {
        case Output::kLine:
            if (refs->outlets->FlushOne(o.target, o.flag ? o.flag : o.payload) < 0) return -1;
            return CleanUpRecord(o.payload);
        case Output::kAddLR: {
            Ref res(PyObject_CallMethodOneArg(o.target, refs->sAddLR, o.payload));
            if (!res) return -1;
            return CleanUpRecord(o.payload);
        }
        case Output::kFlushList: {
            Ref res(PyObject_CallMethodOneArg(o.target, refs->sFlush, o.payload));
            if (!res) return -1;
            return CleanUpRecords(o.payload);
        }
        case Output::kFlushBacklog: {
            PyObject* fargs[] = {o.target, o.payload, o.flag};
            Ref res(PyObject_VectorcallMethod(refs->sFlushBacklog, fargs, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!res) return -1;
            return CleanUpRecords(o.payload);
        }
        case Output::kDrop:
            return PyList_CheckExact(o.payload) ? CleanUpRecords(o.payload) : CleanUpRecord(o.payload);
        case Output::kSinkCleanUp: {
            Ref res(PyObject_CallMethodNoArgs(o.target, refs->sCleanUp));
            return res ? 0 : -1;
        }
        case Output::kFlushSinks: {
            // A service without buffered sinks has nothing to write.
            Ref res(PyObject_CallMethodNoArgs(o.target, refs->sFlushSinks));
            if (res || !PyErr_ExceptionMatches(PyExc_AttributeError)) return res ? 0 : -1;
            PyErr_Clear();
            return 0;
        }
    }
    return 0;
}

// Takes the output turn when nobody has it and writes until the queue is
// empty. Called by every operation after it left the courier lock; a call
// nested in a locked section of the same thread leaves the output to the
// outer call. The first error of a hand-over is raised to the caller that
// wrote it (the later hand-overs are still made); a later one goes to the
// unraisable hook.
int WriteOutput(CourierState& st) {
    if (st.lock.IsOwnedBy(zeqkit::ThreadKey())) return 0;
    PyObject* first = nullptr;
    {
        RLockGuard lk(st.lock);
        if (st.writing || st.pending.empty()) return 0;
        st.writing = true;
        st.writer.store(zeqkit::ThreadKey(), std::memory_order_relaxed);
    }
    for (;;) {
        Output o;
        {
            RLockGuard lk(st.lock);
            if (st.pending.empty()) {
                st.writing = false;
                st.writer.store(0, std::memory_order_relaxed);
                break;
            }
            o = st.pending.front();
            st.pending.pop_front();
        }
        if (Deliver(o) < 0) {
            if (!first) first = PyErr_GetRaisedException();
            else PyErr_WriteUnraisable(o.target ? o.target : o.payload);
        }
        Py_XDECREF(o.target);
        Py_XDECREF(o.payload);
        Py_XDECREF(o.flag);
        st.delivered.fetch_add(1, std::memory_order_seq_cst);
        if (st.drainers.load(std::memory_order_seq_cst) > 0) st.passed.Pulse();
    }
    if (!first) return 0;
    PyErr_SetRaisedException(first);
    return -1;
}

// Leaves the result of an operation: its own error first, else the output's.
int AfterOutput(CourierState& st, int rc) {
    if (rc < 0) {
        PyObject* exc = PyErr_GetRaisedException();
        if (WriteOutput(st) < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return -1;
    }
    return WriteOutput(st);
}

// The drain (see above): every hand-over queued before it made, the
// attached service's sinks written after them. Bounded by ns; Ctrl-C ends a
// wait on the main thread (-1 with the KeyboardInterrupt set).
int Drain(CourierState& st, long long ns) {
    if (!st.valid.load(std::memory_order_acquire)) return 0;
    const unsigned long me = zeqkit::ThreadKey();
    // From inside a hand-over or a locked section the output is this
    // thread's own and follows when it leaves.
    if (st.lock.IsOwnedBy(me) || st.writer.load(std::memory_order_relaxed) == me) return 0;
    unsigned long long target;
    {
        RLockGuard lk(st.lock);
        if (st.s) Queue(st, Output::kFlushSinks, Py_NewRef(st.s), nullptr);
        target = st.queued;
    }
    if (WriteOutput(st) < 0) return -1;
    st.drainers.fetch_add(1, std::memory_order_seq_cst);
    const auto until = zeqkit::Deadline(ns);
    int rc = 0;
    for (;;) {
        const unsigned long long mark = st.passed.Mark();
        if (st.delivered.load(std::memory_order_seq_cst) >= target) break;
        // The writer may have left since: the turn is then this thread's.
        if (WriteOutput(st) < 0) {
            rc = -1;
            break;
        }
        if (st.delivered.load(std::memory_order_seq_cst) >= target) break;
        const long long left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - zeqkit::Clock::now()).count();
        if (left <= 0) break;  // a writer held up past the bound: its lines follow later
        if (st.passed.PauseSince(mark, left, zeqkit::Signals::kHandle) == zeqkit::Acq::kInterrupted) {
            rc = -1;
            break;
        }
    }
    st.drainers.fetch_sub(1, std::memory_order_seq_cst);
    return rc;
}

// ---------------------------------------------------------- construction

// A new courier becomes the singleton unless one exists; then it stays in
// the cleaned-up state. The singleton is registered first and its fields are
// filled under its own lock, so another thread that finds it early waits for
// a complete courier, while a line printed on this thread meanwhile is
// routed by the state reached so far.
PyObject* CourierNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if ((args && PyTuple_GET_SIZE(args)) || (kwds && PyDict_GET_SIZE(kwds))) {
        PyErr_SetString(PyExc_TypeError, "_LogRDCourier() takes no arguments");
        return nullptr;
    }
    PyObject* raw = type->tp_alloc(type, 0);
    if (!raw) return nullptr;
    new (&St(raw)) CourierState();
    Ref self(raw);
    CourierState& st = St(raw);
    Ref cfg(Configuration());
    if (!cfg) return nullptr;

    RLockGuard create(g_createLock);
    Ref cur(ReadSingleton());
    if (!cur) return nullptr;
    if (cur.get() != Py_None) return self.release();

    Dropped dropped;
    {
        RLockGuard lk(st.lock);
        if (WriteSingleton(raw) < 0) return nullptr;
        st.valid.store(true, std::memory_order_release);
        bool ok = false;
        do {
            Py_XSETREF(st.r, cfg.release());
            PyObject* flag = CheckHighlighting(nullptr);
            if (!flag) break;
            Py_XSETREF(st.bH, flag);
            PyObject* sink = NewConsoleSink(flag);
            if (!sink) break;
            Py_XSETREF(st.cs, sink);
            ok = true;
        } while (false);
        if (ok) return self.release();
        // A courier that could not be completed is no singleton.
        PyObject* exc = PyErr_GetRaisedException();
        st.valid.store(false, std::memory_order_release);
        TakeFields(st, dropped);
        Ref now(ReadSingleton());
        if (now && now.get() == raw) WriteSingleton(Py_None);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

PyObject* GetInstance(PyObject*, PyObject*) {
    Ref inst(ReadSingleton());
    if (!inst) return nullptr;
    if (inst.get() != Py_None) return inst.release();
    // The configuration exists before the courier's creation lock is taken.
    if (!Ref(Configuration())) return nullptr;
    RLockGuard create(g_createLock);
    inst = Ref(ReadSingleton());
    if (!inst) return nullptr;
    if (inst.get() != Py_None) return inst.release();
    Ref obj(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(refs->type)));
    if (!obj) return nullptr;
    if (WriteSingleton(obj.get()) < 0) return nullptr;
    return obj.release();
}

// ---------------------------------------------------------------- routing

int RouteLR(CourierState& st, PyObject* rec, PyObject* shown);

// Routes one line and writes the output when nobody else has the turn.
// lrec: a _LogItem, a text, None or any other object; color/type may be
// null for their defaults. Takes the courier lock; may call any
// interpreter code outside it (the output). The payload of a record given
// (a log entry) stays with its owner, who may empty it before the console
// write comes: the line's text is taken here, so that the console prints it
// whole, as it was logged; the record itself is cleaned up after the write.
int PutLR(PyObject* self, PyObject* lrec, PyObject* color, PyObject* type) {
    CourierState& st = St(self);
    if (!st.valid.load(std::memory_order_acquire)) return 0;

    // A colour that is no colour member with isColor true becomes NONE.
    if (!color || !refs->item->ColorSequence(color)) color = refs->item->colorNone;
    if (!type) type = refs->item->typeFree;
    Ref rec, shown;
    if (PyObject_TypeCheck(lrec, refs->item->itemType)) {
        rec = Ref::Borrow(lrec);
        Ref text(refs->item->RecToStr(lrec));
        Ref c(text ? refs->item->RecColor(lrec) : nullptr);
        Ref t(c ? refs->item->RecType(lrec) : nullptr);
        if (!t) return -1;
        shown = Ref(refs->item->New(text.get(), c.get(), t.get()));
        if (!shown) return -1;
    } else {
        Ref text;
        if (PyUnicode_Check(lrec)) text = Ref::Borrow(lrec);
        else if (lrec == Py_None) text = Ref::Borrow(refs->es);
        else text = Ref(PyObject_Str(lrec));
        if (!text) return -1;
        rec = Ref(refs->item->New(text.get(), color, type));
        if (!rec) return -1;
    }

    int rc;
    {
        RLockGuard lk(st.lock);
        rc = RouteLR(st, rec.get(), shown.get());
    }
    return AfterOutput(st, rc);
}

// Routes a built record; called with the courier lock held. shown: the
// record's line as routed, written by the console in its place (or null).
int RouteLR(CourierState& st, PyObject* rec, PyObject* shown) {
    if (!st.valid.load(std::memory_order_acquire)) return 0;

    if (st.a) {
        Ref cfg = Ref::Borrow(st.r);
        Ref v(cfg ? PyObject_GetAttr(cfg.get(), refs->sIsValid) : Py_NewRef(Py_False));
        if (!v) return -1;
        const int valid = PyObject_IsTrue(v.get());
        if (valid < 0) return -1;
        if (!valid) {
            // The service will not come: back to the console. The lines held
            // so far are printed first, so that none of them is lost.
            Ref held(st.a);
            st.a = nullptr;
            st.collecting.store(false, std::memory_order_release);
            if (!st.cs) {
                PyObject* sink = NewConsoleSink(st.bH ? st.bH : Py_False);
                if (!sink) return -1;
                Py_XSETREF(st.cs, sink);
            }
            if (PyList_GET_SIZE(held.get())) Queue(st, Output::kFlushList, Py_NewRef(st.cs), held.release());
        }
    }

    if (st.a) return PyList_Append(st.a, rec);
    if (st.s) Queue(st, Output::kAddLR, Py_NewRef(st.s), Py_NewRef(rec));
    else if (st.cs) Queue(st, Output::kLine, Py_NewRef(st.cs), Py_NewRef(rec), Py_XNewRef(shown));
    else Queue(st, Output::kDrop, nullptr, Py_NewRef(rec));
    return 0;
}

PyObject* MethPutLR(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("_PutLR", {"lrec_", "color_", "logType_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (PutLR(self, a[0], a[1], a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------- attach protocol

// Starts the backlog; the console sink is cleaned up in its output turn,
// after the lines already queued for it.
int AActivate(CourierState& st) {
    if (!st.valid.load(std::memory_order_acquire) || st.s || st.a) return 0;
    st.a = PyList_New(0);
    if (!st.a) return -1;
    st.collecting.store(true, std::memory_order_release);
    if (st.cs) {
        Queue(st, Output::kSinkCleanUp, st.cs, nullptr);
        st.cs = nullptr;
    }
    return 0;
}

PyObject* MethAActivate(PyObject* self, PyObject*) {
    CourierState& st = St(self);
    if (!st.valid.load(std::memory_order_acquire)) Py_RETURN_NONE;
    int rc;
    {
        RLockGuard lk(st.lock);
        rc = AActivate(st);
    }
    if (AfterOutput(st, rc) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Ends the backlog: attaches the service (or the console sink, or nothing)
// and queues the backlog for it. Called with the courier lock held. The
// service is attached before its backlog is flushed, so a line printed
// meanwhile goes to it through _AddLR, behind the backlog.
int ADeactivate(CourierState& st, PyObject* bCSEnabled, PyObject* bHLEnabled, PyObject* lrds) {
    if (!st.valid.load(std::memory_order_acquire) || st.s || !st.a) return 0;
    Ref flag(CheckHighlighting(bHLEnabled));
    if (!flag) return -1;
    Ref backlog(st.a);
    st.a = nullptr;
    st.collecting.store(false, std::memory_order_release);
    Py_XSETREF(st.s, Py_XNewRef(lrds));
    Py_XSETREF(st.bH, Py_NewRef(flag.get()));
    if (lrds) {
        Queue(st, Output::kFlushBacklog, Py_NewRef(lrds), backlog.release(), flag.release());
        return 0;
    }
    const int cs = PyObject_IsTrue(bCSEnabled);
    if (cs < 0) return -1;
    if (cs) {
        PyObject* sink = NewConsoleSink(flag.get());
        if (!sink) return -1;
        Py_XSETREF(st.cs, sink);
        Queue(st, Output::kFlushList, Py_NewRef(sink), backlog.release());
    } else {
        Queue(st, Output::kDrop, nullptr, backlog.release());
    }
    return 0;
}

PyObject* MethADeactivate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("_ADeactivate", {"bCSEnabled_", "bHLEnabled_", "lrds_"}, 1, args, nargs, kwnames, a))
        return nullptr;
    CourierState& st = St(self);
    if (!st.valid.load(std::memory_order_acquire)) Py_RETURN_NONE;
    int rc;
    {
        RLockGuard lk(st.lock);
        rc = ADeactivate(st, a[0], a[1], a[2] && a[2] != Py_None ? a[2] : nullptr);
    }
    if (AfterOutput(st, rc) < 0) return nullptr;
    Py_RETURN_NONE;
}

// --------------------------------------------------------------- clean-up

// Ends the courier's life. It takes the courier lock, so that it cannot run
// while another thread routes a line; lines routed before it are still
// written to where they were routed. A service or sink may clean the
// courier up from inside a hand-over.
PyObject* MethCleanUp(PyObject* self, PyObject*) {
    {
        RLockGuard create(g_createLock);
        Ref cur(ReadSingleton());
        if (!cur) return nullptr;
        if (cur.get() == self && WriteSingleton(Py_None) < 0) return nullptr;
    }
    CourierState& st = St(self);
    Dropped dropped;
    {
        RLockGuard lk(st.lock);
        if (!st.valid.load(std::memory_order_acquire)) Py_RETURN_NONE;
        if (st.a) {
            // The held records are cleaned up in the output turn; the list
            // object itself is emptied now.
            Ref held(PyList_GetSlice(st.a, 0, PyList_GET_SIZE(st.a)));
            if (!held || PyList_SetSlice(st.a, 0, PyList_GET_SIZE(st.a), nullptr) < 0) return nullptr;
            Queue(st, Output::kDrop, nullptr, held.release());
        }
        st.valid.store(false, std::memory_order_release);
        st.collecting.store(false, std::memory_order_release);
        TakeFields(st, dropped);
    }
    if (WriteOutput(st) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* MethChkHL(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__ChkHL", {"bHLEnabled_"}, 0, args, nargs, kwnames, a)) return nullptr;
    return CheckHighlighting(a[0]);
}

// ------------------------------------------------------------- properties

PyObject* GetIsValid(PyObject* self, void*) { return PyBool_FromLong(St(self).valid.load(std::memory_order_acquire)); }

PyObject* GetIsA(PyObject* self, void*) {
    return PyBool_FromLong(St(self).collecting.load(std::memory_order_acquire));
}

// Read-only views of the private fields, taken under the courier lock.
PyObject* GetField(PyObject* self, void* closure) {
    CourierState& st = St(self);
    RLockGuard lk(st.lock);
    switch (reinterpret_cast<std::size_t>(closure)) {
        case 0: return OrNone(st.a);
        case 1: return OrNone(st.r);
        case 2: return OrNone(st.s);
        case 3: return OrNone(st.bH);
        default: return OrNone(st.cs);
    }
}

// ------------------------------------------------------------- type slots

int CourierTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    CourierState& st = St(self);
    Py_VISIT(st.a);
    Py_VISIT(st.r);
    Py_VISIT(st.s);
    Py_VISIT(st.bH);
    Py_VISIT(st.cs);
    return 0;
}

int CourierClear(PyObject* self) {
    CourierState& st = St(self);
    Py_CLEAR(st.a);
    Py_CLEAR(st.r);
    Py_CLEAR(st.s);
    Py_CLEAR(st.bH);
    Py_CLEAR(st.cs);
    return 0;
}

// Releases what still waits for output (nothing once a writer has finished).
void DropPending(CourierState& st) {
    for (Output& o : st.pending) {
        Py_XDECREF(o.target);
        Py_XDECREF(o.payload);
        Py_XDECREF(o.flag);
    }
    st.pending.clear();
}

void CourierDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    CourierClear(self);
    DropPending(St(self));
    St(self).~CourierState();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyGetSetDef kGetSet[] = {
    {"_isValid", GetIsValid, nullptr, "True from construction as the singleton until _CleanUp.", nullptr},
    {"_LogRDCourier__isA", GetIsA, nullptr, "Whether the backlog is active.", nullptr},
    {"_LogRDCourier__a", GetField, nullptr, nullptr, reinterpret_cast<void*>(std::size_t{0})},
    {"_LogRDCourier__r", GetField, nullptr, nullptr, reinterpret_cast<void*>(std::size_t{1})},
    {"_LogRDCourier__s", GetField, nullptr, nullptr, reinterpret_cast<void*>(std::size_t{2})},
    {"_LogRDCourier__bH", GetField, nullptr, nullptr, reinterpret_cast<void*>(std::size_t{3})},
    {"_LogRDCourier__cs", GetField, nullptr, nullptr, reinterpret_cast<void*>(std::size_t{4})},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"_GetInstance", GetInstance, METH_NOARGS | METH_STATIC, "The courier singleton, created on first use."},
    {"_PutLR", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MethPutLR)),
     METH_FASTCALL | METH_KEYWORDS, "_PutLR(lrec_, color_=_EColorCode.NONE, logType_=_ELRType.LR_FREE)"},
    {"_AActivate", MethAActivate, METH_NOARGS, "Starts the backlog."},
    {"_ADeactivate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MethADeactivate)),
     METH_FASTCALL | METH_KEYWORDS, "_ADeactivate(bCSEnabled_, bHLEnabled_=None, lrds_=None)"},
    {"_CleanUp", MethCleanUp, METH_NOARGS, "Ends the courier's life."},
    {"_LogRDCourier__ChkHL", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MethChkHL)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "Highlighting decision."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The process-wide courier of every printed log line.")},
    {Py_tp_new, reinterpret_cast<void*>(CourierNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(CourierDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(CourierTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(CourierClear)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    kTypeName,
    static_cast<int>(sizeof(CourierObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kSlots,
};

// --------------------------------------------------- native function table

int ApiPutLR(PyObject* lrec, PyObject* color, PyObject* type) {
    Ref inst(GetInstance(nullptr, nullptr));
    if (!inst) return -1;
    if (Py_IS_TYPE(inst.get(), refs->type)) return PutLR(inst.get(), lrec, color, type);
    Ref meth(PyObject_GetAttrString(inst.get(), "_PutLR"));
    if (!meth) return -1;
    PyObject* args[] = {nullptr, lrec, color ? color : refs->item->colorNone, type ? type : refs->item->typeFree};
    Ref kw(Py_BuildValue("(ss)", "color_", "logType_"));
    if (!kw) return -1;
    Ref res(PyObject_Vectorcall(meth.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get()));
    return res ? 0 : -1;
}

int ApiDrain(double timeoutSec) {
    Ref inst(ReadSingleton());
    if (!inst) return -1;
    if (!Py_IS_TYPE(inst.get(), refs->type)) return 0;
    const long long ns = timeoutSec <= 0.0 ? 0 : static_cast<long long>(timeoutSec * 1e9);
    return Drain(St(inst.get()), ns);
}

}  // namespace

ZEQKIT_MODULE(logrdcourier, m) {
    m.doc() = "Log-redirection courier: the road of every printed log line.";
    refs.Create();
    refs->module = m.ptr();
    Py_INCREF(refs->module);
    refs->sSgltn = Intern("_LogRDCourier__sgltn");
    refs->sCoreRteConfig = Intern("_CoreRteConfig");
    refs->sConsoleSink = Intern("_ConsoleSink");
    refs->sSystemInfo = Intern("_SystemInfo");
    refs->sGetInstance = Intern("_GetInstance");
    refs->sIsValid = Intern("_isValid");
    refs->sAddLR = Intern("_AddLR");
    refs->sFlushBacklog = Intern("_FlushBacklog");
    refs->sFlush = Intern("Flush");
    refs->sFlushSinks = Intern("_FlushSinks");
    refs->sCleanUp = Intern("_CleanUp");
    refs->sVerCompat = Intern("_IsPythonVersionCompatible");
    refs->sIsWindows = Intern("_IsPlatformWindows");
    refs->sHLKw = py::make_tuple(py::str("bHLEnabled_")).release().ptr();
    refs->three = py::int_(3).release().ptr();
    refs->nine = py::int_(9).release().ptr();
    refs->es = Intern("");

    namespace lr = zeqkit::logrd;
    m.attr("_PyRLock") = py::module_::import("threading").attr("RLock");
    py::module_ item = py::module_::import("_rfw.fwssys.fwcore.logrd.logitem");
    m.attr("_ELRType") = item.attr("_ELRType");
    m.attr("_EColorCode") = item.attr("_EColorCode");
    m.attr("_LogItem") = item.attr("_LogItem");
    m.attr("_ConsoleSink") = py::module_::import("_rfw.fwssys.fwcore.logrd.rdoutlets").attr("_ConsoleSink");
    m.attr("_SystemInfo") = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_SystemInfo");
    m.attr("_CoreRteConfig") = py::module_::import("_rfwa.corerteconfig").attr("_CoreRteConfig");
    static constexpr zeqkit::LateName kLate[] = {
        {"_ILogRDService", "_rfw.fwssys.fwcore.logrd.iflogrdservice", "_ILogRDService", nullptr}};
    zeqkit::LateNames(m, kLate);
    refs->item = zeqkit::ImportApi<lr::LogItemApi>(lr::kLogItemModule, lr::kLogItemApiName,
                                           lr::kLogItemApiVersion);
    if (!refs->item) throw py::error_already_set();
    refs->outlets = zeqkit::ImportApi<lr::OutletsApi>(lr::kOutletsModule, lr::kOutletsApiName,
                                              lr::kOutletsApiVersion);
    if (!refs->outlets) throw py::error_already_set();

    PyObject* t = PyType_FromSpec(&kSpec);
    if (!t) throw py::error_already_set();
    refs->type = reinterpret_cast<PyTypeObject*>(t);
    py::object cls = py::reinterpret_borrow<py::object>(t);
    cls.attr("_LogRDCourier__sgltn") = py::none();
    cls.attr("_LogRDCourier__ES") = py::reinterpret_borrow<py::object>(refs->es);
    m.attr("_LogRDCourier") = cls;

    refs->api.version = lr::kCourierApiVersion;
    refs->api.PutLR = ApiPutLR;
    refs->api.Drain = ApiDrain;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, lr::kCourierApiName) < 0) throw py::error_already_set();
}
