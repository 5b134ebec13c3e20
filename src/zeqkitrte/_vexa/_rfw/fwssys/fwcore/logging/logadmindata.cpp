// The state record _LogAdminData of the log manager: the log request counters
// per log type, the history of error entries, the log API lock with its
// depth, the first fatal log, the subsequent exception, the pending task id,
// the accepted logging configuration, the two maxima of a request's
// processing time with the stopwatch of the interpreter-level measurement,
// and printing through the redirect courier.
//
// The record is shared by every thread that logs through the log manager,
// and its counters, lock and maxima are on the per-line path, so its state is
// native (one state object in the record's read-only slot, see
// nativestate.hpp) and the log manager reaches it through the table of
// capi/logadmindata.hpp; the members below are that table's functions as the
// interpreter sees them.
//
// Threads and locks:
//   - the log API lock (rank 2, re-entrant): taken by the log manager for
//     error requests and held across the report processor's notifications,
//     so its holder calls interpreter code. Its take is bounded and ends when
//     the record is cleaned up (see the table's header); a give by a thread
//     that holds no level changes nothing. The depth next to it is written
//     by the holder only.
//   - counters and maxima: atomics, written without a lock.
//   - first fatal log, subsequent exception, pending task id, configuration,
//     courier, stopwatch and the counter mapping: each one reference
//     replaced as a whole (AtomicRef: read without a lock).
//   - the history: a vector under a leaf lock (rank 3) that guards only the
//     vector: entries are appended under it; clean-up and reset swap the
//     vector out under it and clean the entries up after giving it back.
//   - the clean-up: once (the object base's mark, and a claim of its own for
//     direct calls). From its start no other thread gets the lock any more
//     (a waiting take ends as "cleaned up"); it gives back the calling
//     thread's levels of the lock, then marks the record invalid and closes
//     the lock, so every thread still waiting stops at once. It takes no
//     lock itself: a holder that never gives the lock back cannot hold it up.
//
// LockApi() called from the interpreter reports a take that met its limit
// (VFE_00448, code-only, once) and returns without the lock and with the
// depth unchanged; the native table's take only answers the outcome, and its
// caller (the log manager) reports.
//
// The counts and the mapping `counter` answers are in logadmindata_int.hpp
// and logadmindata_counter.cpp.
#include "logadmindata_int.hpp"

#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/logadmindata.hpp>
#include <zeqkit/capi/logconsts.hpp>
#include <zeqkit/capi/logrd.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
using zeqkit::AttrTruth;

namespace logadmindata {

namespace {

// ------------------------------------------------------------ native state

struct DataState : zeqkit::NativeState {
    // The log API lock. Rank 2; its holder may call interpreter code (the
    // report processor's notifications, entries, the courier) and take locks
    // of later ranks only.
    zeqkit::ReentrantLock apiLock;
    std::atomic<long long> depth{0};  // __nl: changed by the holder only, while it holds the lock

    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    zeqkit::AtomicRef counterView;  // the mapping `counter` answers; none after clean-up

    zeqkit::AtomicRef first;      // __f
    zeqkit::AtomicRef subSeq;     // __s
    zeqkit::AtomicRef pending;    // __p
    zeqkit::AtomicRef cfg;        // __cfg
    zeqkit::AtomicRef courier;    // __rda
    zeqkit::AtomicRef stopWatch;  // __sw

    std::atomic<long long> maxMs{0};     // __m
    std::atomic<long long> maxErrMs{0};  // __me

    // Set when the clean-up starts: a thread that gets the lock from then on
    // gives it back at once and takes the record as cleaned up.
    std::atomic<bool> cleanupClaimed{false};

    // Leaf lock (rank 3): guards history, historyBy and histClosed only;
    // nothing is called while it is held.
    PyMutex histLock{};
    std::vector<PyObject*> history;  // __al: strong references, in order of arrival
    std::vector<unsigned long> historyBy;  // the thread that kept each entry
    bool histClosed = false;

    ~DataState() {
        for (PyObject* e : history) Py_XDECREF(e);
    }

    // Swaps the history out (and, with close, refuses later appends); by,
    // when given, receives the thread that kept each entry.
    std::vector<PyObject*> TakeHistory(bool close, std::vector<unsigned long>* by = nullptr) {
        std::vector<PyObject*> out;
        std::vector<unsigned long> keepers;
        zeqkit::PyMutexGuard g(histLock);
        out.swap(history);
        keepers.swap(historyBy);
        if (close) histClosed = true;
        if (by) by->swap(keepers);
        return out;
    }
};

constexpr const char* kStateTag = "zeqkitrte.logadmindata.state";

// ------------------------------------------------------------ module state

struct Names {
    PyObject* isValid;
    PyObject* logType;
    PyObject* isNonError;
    PyObject* isFreeLog;
    PyObject* adapt;
    PyObject* logItem;
    PyObject* enclosedFatalEntry;
    PyObject* cleanUp;
    PyObject* forceCleanUp;
    PyObject* isCompact;
    PyObject* waitLimit;
    PyObject* restart;
    PyObject* stop;
    PyObject* timeDelta;
    PyObject* totalMS;
    PyObject* uniqueIDKw;  // ("uniqueID_",)
};

struct Refs {
    zeqkit::StateSlot<DataState> slot;
    PyTypeObject* dataType = nullptr;
    PyTypeObject* counterType = nullptr;
    PyObject* module = nullptr;
    PyObject* vlogport = nullptr;           // module (_LogOEC read at each report)
    zeqkit::CodeReport report;
    PyObject* logLineType = nullptr;        // _LogLine
    PyObject* loggedXcpType = nullptr;      // _LoggedException
    PyObject* strEmpty = nullptr;           // _CommonDefines._STR_EMPTY
    const zeqkit::capi::LogConstsApi* logConsts = nullptr;
    const zeqkit::logrd::CourierApi* courier = nullptr;
    std::vector<int> logTypeKeys;  // the _absValue of each _ELogType member, in the enumeration's order
    Names n{};
    zeqkit::capi::LogAdminDataApi api{};
};
zeqkit::ModuleState<Refs> refs;

// The record's state, borrowed (the caller holds self for the call); null
// when self is no record or has none (never set up). Sets no error.
DataState* Peek(PyObject* self) { return refs->slot.Borrow(self); }

// The same, with a TypeError for an object that is no record.
DataState* StateOf(PyObject* self, bool* error) {
    *error = false;
    if (!PyObject_TypeCheck(self, refs->dataType)) {
        PyErr_Format(PyExc_TypeError, "expected a _LogAdminData, got %s", Py_TYPE(self)->tp_name);
        *error = true;
        return nullptr;
    }
    return refs->slot.Borrow(self);
}

bool Alive(const DataState* st) { return st && st->IsValid(); }

// ------------------------------------------------------------ the log API lock

constexpr long long kLockStepNs = 50LL * 1000 * 1000;

// The take limit in nanoseconds: the class constant of the record's class.
bool WaitLimitNs(PyObject* self, long long* out) {
    Ref v(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), refs->n.waitLimit));
    if (!v) return false;
    const double s = PyFloat_AsDouble(v.get());
    if (s == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(s) || s < 0) {
        PyErr_SetString(PyExc_ValueError, "the log API lock's wait limit must be a number of seconds >= 0");
        return false;
    }
    *out = static_cast<long long>(s * 1e9);
    return true;
}

// Whether the record is cleaned up, or its clean-up has begun.
bool Ending(const DataState* st) { return !Alive(st) || st->cleanupClaimed.load(std::memory_order_acquire); }

int TakeApiLock(PyObject* self, DataState* st) {
    if (!Alive(st)) return zeqkit::capi::kLogApiLockInvalid;
    const unsigned long me = zeqkit::ThreadKey();
    if (st->apiLock.IsOwnedBy(me) && st->apiLock.TryAcquire(me)) {  // the holder takes it again at once
        st->depth.fetch_add(1, std::memory_order_acq_rel);
        return zeqkit::capi::kLogApiLocked;
    }
    if (Ending(st)) return zeqkit::capi::kLogApiLockInvalid;
    if (st->apiLock.TryAcquire(me)) {
        if (Ending(st)) {
            (void)st->apiLock.Release(me);
            return zeqkit::capi::kLogApiLockInvalid;
        }
        st->depth.fetch_add(1, std::memory_order_acq_rel);
        return zeqkit::capi::kLogApiLocked;
    }
    long long limitNs = 0;
    if (!WaitLimitNs(self, &limitNs)) return zeqkit::capi::kLogApiLockError;
    const auto until = zeqkit::Deadline(limitNs);
    for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - zeqkit::Clock::now()).count();
        const zeqkit::Acq r = st->apiLock.Acquire(me, left < kLockStepNs ? (left > 0 ? left : 0) : kLockStepNs);
        if (r == zeqkit::Acq::kOk) {
            if (Ending(st)) {  // cleaned up while this thread waited
                (void)st->apiLock.Release(me);
                return zeqkit::capi::kLogApiLockInvalid;
            }
            st->depth.fetch_add(1, std::memory_order_acq_rel);
            return zeqkit::capi::kLogApiLocked;
        }
        if (r == zeqkit::Acq::kClosed || Ending(st)) return zeqkit::capi::kLogApiLockInvalid;
        if (r != zeqkit::Acq::kTimedOut) {  // any other outcome ends the take (an exception may be set)
            if (PyErr_Occurred()) return zeqkit::capi::kLogApiLockError;
            return zeqkit::capi::kLogApiLockTimedOut;
        }
        if (PyErr_CheckSignals() < 0) return zeqkit::capi::kLogApiLockError;
        if (zeqkit::Clock::now() >= until) return zeqkit::capi::kLogApiLockTimedOut;
    }
}

// Gives back one level, or every level, of the calling thread; a thread that
// holds none changes nothing. The number of levels given back.
int GiveApiLock(DataState* st, bool full) {
    const unsigned long me = zeqkit::ThreadKey();
    int given = 0;
    while (st->apiLock.IsOwnedBy(me) && st->depth.load(std::memory_order_acquire) > 0) {
        st->depth.fetch_sub(1, std::memory_order_acq_rel);
        (void)st->apiLock.Release(me);
        ++given;
        if (!full) break;
    }
    return given;
}

// ------------------------------------------------------------ entries

// 1 when the log type is a non-error type, 0 when not, -1 on error.
int IsNonErrorType(PyObject* lt) {
    const int v = zeqkit::capi::LogTypeValue(refs->logConsts, lt);
    if (v != zeqkit::capi::kNoLogType) {
        const int g = zeqkit::capi::GroupOfValue(v);
        if (g != 0) return g < zeqkit::capi::lt::kErr ? 1 : 0;
    }
    Ref r(PyObject_GetAttr(lt, refs->n.isNonError));
    return r ? PyObject_IsTrue(r.get()) : -1;
}


int AddLine(DataState* st, PyObject* le, bool doAddOnly) {
    if (!Alive(st)) return 0;  // a cleaned-up record keeps nothing
    int valid = 0;
    if (le && le != Py_None) {
        valid = AttrTruth(le, refs->n.isValid);
        if (valid < 0) return -1;
    }
    if (!valid) return refs->report.Report(true, "VFE_00466");
    Ref lt(PyObject_GetAttr(le, refs->n.logType));
    if (!lt) return -1;
    const int nonError = IsNonErrorType(lt.get());
    if (nonError != 0) return nonError < 0 ? -1 : 0;
    if (!doAddOnly) {
        const int free = AttrTruth(le, refs->n.isFreeLog);
        if (free < 0) return -1;
        if (!free) {
            Ref uid(refs->logConsts->NextUniqueID());
            if (!uid) return -1;
            Ref adapt(PyObject_GetAttr(le, refs->n.adapt));
            if (!adapt) return -1;
            PyObject* args[] = {uid.get()};
            Ref r(PyObject_Vectorcall(adapt.get(), args, 0, refs->n.uniqueIDKw));
            if (!r) return -1;
        }
    }
    PyObject* kept = Py_NewRef(le);
    {
        zeqkit::PyMutexGuard g(st->histLock);
        if (!st->histClosed) {
            // room in both first: the two lists stay the same length
            st->historyBy.reserve(st->historyBy.size() + 1);
            st->history.push_back(kept);
            st->historyBy.push_back(zeqkit::ThreadKey());
            kept = nullptr;
        }
    }
    Py_XDECREF(kept);  // the record was cleaned up meanwhile: not kept
    return 0;
}

int Print(DataState* st, PyObject* buf, PyObject* color) {
    if (!Alive(st) || !st->courier.IsSet()) return 1;
    Ref enclosed;
    PyObject* v = buf;
    if (v && PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(refs->loggedXcpType))) {
        enclosed = Ref(PyObject_GetAttr(v, refs->n.enclosedFatalEntry));
        if (!enclosed) return -1;
        v = enclosed.get();
    }
    Ref out;
    if (!v || v == Py_None) {
        out = Ref::Borrow(refs->strEmpty);
    } else if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(refs->logLineType))) {
        out = Ref(PyObject_GetAttr(v, refs->n.logItem));
    } else {
        out = Ref(PyObject_Str(v));
    }
    if (!out) return -1;
    return refs->courier->PutLR(out.get(), color, nullptr);
}

int IsCompact() {
    Ref fn(PyObject_GetAttr(refs->logLineType, refs->n.isCompact));
    if (!fn) return -1;
    Ref r(PyObject_CallNoArgs(fn.get()));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Raises the maximum to ms when ms is greater; whether it did.
bool RaiseMax(std::atomic<long long>& max, long long ms) {
    long long cur = max.load(std::memory_order_relaxed);
    while (ms > cur) {
        if (max.compare_exchange_weak(cur, ms, std::memory_order_relaxed)) return true;
    }
    return false;
}

// Runs the named clean-up of every entry, last first; the references go
// with it. Stops at the first failure (the rest are released only). A null
// place is passed over.
int CleanUpEntries(std::vector<PyObject*>&& entries, PyObject* method) {
    int rc = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        Ref e(*it);
        *it = nullptr;
        if (rc == 0 && e) {
            Ref r(PyObject_CallMethodNoArgs(e.get(), method));
            if (!r) rc = -1;
        }
    }
    return rc;
}

// CleanUp() of a stored object, if one is stored (the reference stays).
int CleanUpStored(zeqkit::AtomicRef& ref) {
    Ref o(ref.Load());
    if (!o) return 0;
    Ref r(PyObject_CallMethodNoArgs(o.get(), refs->n.cleanUp));
    return r ? 0 : -1;
}

// _ClearLogHistory.
int ClearHistory(DataState* st) {
    if (!Alive(st)) return 0;
    if (CleanUpStored(st->first) < 0) return -1;
    st->first.Store(nullptr);
    if (CleanUpStored(st->subSeq) < 0) return -1;
    st->subSeq.Store(nullptr);
    st->counters->Clear();
    if (CleanUpEntries(st->TakeHistory(false), refs->n.cleanUp) < 0) return -1;
    st->pending.Store(nullptr);
    return 0;
}

// _CleanUp: once.
int CleanUp(DataState* st) {
    if (!Alive(st) || st->cleanupClaimed.exchange(true, std::memory_order_acq_rel)) return 0;
    int rc = 0;
    if (CleanUpStored(st->first) < 0 || CleanUpStored(st->subSeq) < 0 || CleanUpStored(st->cfg) < 0) rc = -1;
    zeqkit::PendingException pending;  // whatever failed above passes on after the release below
    st->counters->Clear();
    GiveApiLock(st, true);
    // Invalid from here on: takes and gives do nothing, and a thread waiting
    // for the lock stops waiting.
    st->valid.store(false, std::memory_order_release);
    st->apiLock.Close();
    if (rc == 0 && CleanUpStored(st->stopWatch) < 0) rc = -1;
    std::vector<unsigned long> keepers;
    std::vector<PyObject*> entries = st->TakeHistory(true, &keepers);
    // An entry kept by a thread that holds the log API lock belongs to a
    // request still in flight (it prints the entry, records its failure with
    // its message): it is released only, not emptied under that request.
    // No request takes the lock any more, so one that does not hold it now
    // is done with its entries.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (keepers[i] != 0 && st->apiLock.IsOwnedBy(keepers[i])) {
            Py_XDECREF(entries[i]);
            entries[i] = nullptr;
        }
    }
    if (rc == 0) {
        if (CleanUpEntries(std::move(entries), refs->n.forceCleanUp) < 0) rc = -1;
    } else {
        for (PyObject* e : entries) Py_XDECREF(e);
    }
    st->counterView.Store(nullptr);
    st->first.Store(nullptr);
    st->pending.Store(nullptr);
    st->subSeq.Store(nullptr);
    st->cfg.Store(nullptr);
    st->stopWatch.Store(nullptr);
    st->courier.Store(nullptr);
    return rc;
}

// ------------------------------------------------------------ native table

#define ZEQ_STATE_OR(fail)                    \
    bool error_ = false;                      \
    DataState* st = StateOf(data, &error_);   \
    if (error_) return fail;

int ApiIsValid(PyObject* data) {
    ZEQ_STATE_OR(-1);
    return Alive(st) && st->cfg.IsSet() ? 1 : 0;
}
int ApiLockApi(PyObject* data) {
    ZEQ_STATE_OR(zeqkit::capi::kLogApiLockError);
    return TakeApiLock(data, st);
}
int ApiUnlockApi(PyObject* data, int fullUnlock) {
    ZEQ_STATE_OR(-1);
    return Alive(st) ? GiveApiLock(st, fullUnlock != 0) : 0;
}
int ApiHoldsApiLock(PyObject* data) {
    ZEQ_STATE_OR(-1);
    return Alive(st) && st->apiLock.IsOwnedBy(zeqkit::ThreadKey()) ? 1 : 0;
}
long long ApiDepth(PyObject* data) {
    ZEQ_STATE_OR(-2);
    return Alive(st) ? st->depth.load(std::memory_order_acquire) : -1;
}
int ApiCountAdd(PyObject* data, int key, long long n) {
    ZEQ_STATE_OR(-1);
    if (!Counters::InRange(key)) {
        PyErr_Format(PyExc_KeyError, "log counters take integer keys from %d to %d", kMinKey, kMaxKey);
        return -1;
    }
    if (Alive(st)) st->counters->Add(key, n);
    return 0;
}
long long ApiCount(PyObject* data, int key) {
    ZEQ_STATE_OR(-1);
    return Alive(st) && Counters::InRange(key) ? st->counters->Get(key) : 0;
}
int ApiUpdateMax(PyObject* data, int error, long long ms) {
    ZEQ_STATE_OR(-1);
    if (!Alive(st)) return 0;
    return RaiseMax(error ? st->maxErrMs : st->maxMs, ms) ? 1 : 0;
}
PyObject* Read(DataState* st, zeqkit::AtomicRef DataState::*field) {
    if (!Alive(st)) Py_RETURN_NONE;
    PyObject* o = (st->*field).Load();
    return o ? o : Py_NewRef(Py_None);
}
PyObject* ApiPendingTaskID(PyObject* data) {
    ZEQ_STATE_OR(nullptr);
    return Read(st, &DataState::pending);
}
int ApiHasPendingTaskID(PyObject* data) {
    ZEQ_STATE_OR(-1);
    return Alive(st) && st->pending.IsSet() ? 1 : 0;
}
int ApiSetPendingTaskID(PyObject* data, PyObject* id) {
    ZEQ_STATE_OR(-1);
    if (st) st->pending.Store(id);
    return 0;
}
PyObject* ApiSubSeqXcp(PyObject* data) {
    ZEQ_STATE_OR(nullptr);
    return Read(st, &DataState::subSeq);
}
int ApiHasSubSeqXcp(PyObject* data) {
    ZEQ_STATE_OR(-1);
    return Alive(st) && st->subSeq.IsSet() ? 1 : 0;
}
int ApiSetSubSeqXcp(PyObject* data, PyObject* xcp) {
    ZEQ_STATE_OR(-1);
    if (st) st->subSeq.Store(xcp);
    return 0;
}
PyObject* ApiFirstFatalLog(PyObject* data) {
    ZEQ_STATE_OR(nullptr);
    return Read(st, &DataState::first);
}
int ApiSetFirstFatalLog(PyObject* data, PyObject* entry) {
    ZEQ_STATE_OR(-1);
    if (st) st->first.Store(entry);
    return 0;
}
int ApiAddLogLine(PyObject* data, PyObject* entry, int doAddOnly) {
    ZEQ_STATE_OR(-1);
    return AddLine(st, entry, doAddOnly != 0);
}
int ApiLMPrint(PyObject* data, PyObject* buf, PyObject* color) {
    ZEQ_STATE_OR(-1);
    return Print(st, buf, color);
}
int ApiIsCompact(PyObject* data) {
    ZEQ_STATE_OR(-1);
    (void)st;
    return IsCompact();
}

// ------------------------------------------------------------ interpreter-level members
// (method descriptors of the class: the interpreter checks self's type)

PyObject* MethLockApi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("LockApi", {"bLock_", "bFullUnlock_"}, 0, args, nargs, kwnames, a)) return nullptr;
    DataState* st = Peek(self);
    if (!Alive(st)) Py_RETURN_NONE;
    const int lock = a[0] ? PyObject_IsTrue(a[0]) : 1;
    const int full = a[1] ? PyObject_IsTrue(a[1]) : 0;
    if (lock < 0 || full < 0) return nullptr;
    if (!lock) {
        GiveApiLock(st, full != 0);
        Py_RETURN_NONE;
    }
    switch (TakeApiLock(self, st)) {
        case zeqkit::capi::kLogApiLockError:
            return nullptr;
        case zeqkit::capi::kLogApiLockTimedOut:
            // Not taken: the take is reported, the depth stays as it was.
            if (refs->report.Report(true, "VFE_00448") < 0) return nullptr;
            break;
        default:
            break;
    }
    Py_RETURN_NONE;
}

PyObject* MethUnlockApi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("UnlockApi", {"bFullUnlock_"}, 0, args, nargs, kwnames, a)) return nullptr;
    DataState* st = Peek(self);
    if (!Alive(st)) Py_RETURN_NONE;
    const int full = a[0] ? PyObject_IsTrue(a[0]) : 0;
    if (full < 0) return nullptr;
    GiveApiLock(st, full != 0);
    Py_RETURN_NONE;
}

PyObject* MethSetPendingTaskID(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("SetPendingTaskID", {"pendingTaskID_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (DataState* st = Peek(self)) st->pending.Store(a[0]);
    Py_RETURN_NONE;
}

PyObject* MethAddLogLine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("AddLogLine", {"le_", "doAddOnly_"}, 1, args, nargs, kwnames, a)) return nullptr;
    const int addOnly = a[1] ? PyObject_IsTrue(a[1]) : 0;
    if (addOnly < 0) return nullptr;
    if (AddLine(Peek(self), a[0], addOnly != 0) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* MethLMPrint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("LMPrint", {"buf_", "color_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (Print(Peek(self), a[0], a[1] ? a[1] : Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kMethLockApi = {"LockApi", ZEQ_FASTCALL(MethLockApi), METH_FASTCALL | METH_KEYWORDS,
                            "LockApi(bLock_=True, bFullUnlock_=False): takes the log API lock (bounded), gives back "
                            "one level or all levels of the calling thread."};
PyMethodDef kMethUnlockApi = {"UnlockApi", ZEQ_FASTCALL(MethUnlockApi), METH_FASTCALL | METH_KEYWORDS,
                              "UnlockApi(bFullUnlock_=False): gives back one level, or all levels, of the calling "
                              "thread."};
PyMethodDef kMethSetPending = {"SetPendingTaskID", ZEQ_FASTCALL(MethSetPendingTaskID), METH_FASTCALL | METH_KEYWORDS,
                               "SetPendingTaskID(pendingTaskID_)"};
PyMethodDef kMethAddLogLine = {"AddLogLine", ZEQ_FASTCALL(MethAddLogLine), METH_FASTCALL | METH_KEYWORDS,
                               "AddLogLine(le_, doAddOnly_=False): keeps an error entry in the history."};
PyMethodDef kMethLMPrint = {"LMPrint", ZEQ_FASTCALL(MethLMPrint), METH_FASTCALL | METH_KEYWORDS,
                            "LMPrint(buf_, color_=None): prints an entry, a log exception or a text."};

// ------------------------------------------------------------ class

DataState* Live(py::handle self) {
    DataState* st = Peek(self.ptr());
    return Alive(st) ? st : nullptr;
}

py::object Stored(py::handle self, zeqkit::AtomicRef DataState::*field) {
    DataState* st = Live(self);
    if (!st) return py::none();
    PyObject* o = (st->*field).Load();
    return o ? py::reinterpret_steal<py::object>(o) : py::object(py::none());
}

void Store(py::handle self, zeqkit::AtomicRef DataState::*field, py::handle v) {
    if (DataState* st = Peek(self.ptr())) (st->*field).Store(v.ptr());
}

void Init(py::handle self, py::object startupCfg_, py::object absSlotsObject) {
    // A repeated construction leaves the record as it is.
    if (refs->slot.Borrow(self.ptr())) return;
    absSlotsObject.attr("__init__")(self);
    py::module_ m = py::reinterpret_borrow<py::module_>(refs->module);

    auto* fresh = new DataState();
    Ref view(NewCounterView(refs->counterType, fresh->counters));
    if (!view) {
        delete fresh;
        throw py::error_already_set();
    }
    fresh->counterView.Store(view.get());
    DataState* st = refs->slot.Install(self.ptr(), fresh);
    if (!st) throw py::error_already_set();
    fresh->stopWatch.Store(m.attr("_StopWatch")().ptr());
    fresh->courier.Store(m.attr("_LogRDCourier").attr("_GetInstance")().ptr());
    for (int key : refs->logTypeKeys) st->counters->Set(key, 0);
    st->valid.store(true, std::memory_order_release);

    // The logging configuration, looked up in the module at each construction.
    py::object cfg = m.attr("_LogConfig")();
    if (!zeqkit::Truth(cfg.attr("isDieModeEnabled")) || !zeqkit::Truth(cfg.attr("isExceptionModeEnabled"))) {
        self.attr("CleanUp")();
        refs->report.Fatal("VFE_00986");
        return;
    }
    py::object vlogport = py::reinterpret_borrow<py::object>(refs->vlogport);
    const bool mismatch =
        zeqkit::Compare(startupCfg_.attr("_fwLogLevel"), cfg.attr("logLevel"), Py_NE) ||
        zeqkit::Compare(startupCfg_.attr("_userLogLevel"), cfg.attr("userLogLevel"), Py_NE) ||
        zeqkit::Compare(startupCfg_.attr("_isReleaseModeEnabled"), cfg.attr("isReleaseModeEnabled"), Py_NE) ||
        zeqkit::Compare(vlogport.attr("_IsReleaseModeEnabled")(), cfg.attr("isReleaseModeEnabled"), Py_NE);
    if (mismatch) {
        self.attr("CleanUp")();
        refs->report.Fatal("VFE_00462");
        return;
    }
    st->cfg.Store(cfg.ptr());
}

py::object UpdateMaxLogTime(py::handle self, bool bFaultLogTime_, bool bRestart_) {
    DataState* st = Live(self);
    if (!st) return py::none();
    PyObject* sw = st->stopWatch.Load();
    if (!sw) return py::none();
    py::object watch = py::reinterpret_steal<py::object>(sw);
    if (bRestart_) watch.attr(py::handle(refs->n.restart))();
    watch.attr(py::handle(refs->n.stop))();
    py::object delta = watch.attr(py::handle(refs->n.timeDelta));
    if (delta.is_none()) return py::none();
    py::object ms = delta.attr(py::handle(refs->n.totalMS));
    if (ms.is_none()) return py::none();
    const long long v = ms.cast<long long>();
    return RaiseMax(bFaultLogTime_ ? st->maxErrMs : st->maxMs, v) ? ms : py::object(py::none());
}

// A placeholder keeps a member's place in the class namespace until the
// member itself (a method descriptor, made once the class exists) replaces it.
void Placeholder(ClassBuilder& b, const char* name) { b.Attr(name, py::none()); }

void DefineData(py::module_& m, const py::object& absSlotsObject) {
    ClassBuilder b(m, "_LogAdminData", py::make_tuple(absSlotsObject));
    b.Doc("State record of the log manager: counters, error history, log API lock, first fatal log, "
          "pending task, processing-time maxima.");
    b.Slots({"__ns"});
    // Longest wait of a take of the log API lock, in seconds.
    b.Attr("__API_LOCK_WAIT_LIMIT_S", py::int_(60));

    b.Method(
        "__init__", [absSlotsObject](py::handle self, py::object startupCfg_) { Init(self, startupCfg_, absSlotsObject); },
        py::arg("self"), py::arg("startupCfg_"));
    b.Property("isValid", [](py::handle self) {
        DataState* st = Live(self);
        return st && st->cfg.IsSet();
    });
    b.Property("isCompactOutputFormatEnabled", [](py::handle) {
        const int r = IsCompact();
        if (r < 0) throw py::error_already_set();
        return r == 1;
    });
    b.Property("counter", [](py::handle self) { return Stored(self, &DataState::counterView); });
    b.Property(
        "subSeqXcp", [](py::handle self) { return Stored(self, &DataState::subSeq); },
        [](py::handle self, py::object val_) { Store(self, &DataState::subSeq, val_); }, py::arg("self"),
        py::arg("val_"));
    b.Property(
        "firstFatalLog", [](py::handle self) { return Stored(self, &DataState::first); },
        [](py::handle self, py::object val_) { Store(self, &DataState::first, val_); }, py::arg("self"),
        py::arg("val_"));
    b.Property("logConf", [](py::handle self) { return Stored(self, &DataState::cfg); });
    b.Property("maxLogTime", [](py::handle self) -> py::object {
        DataState* st = Live(self);
        return st ? py::object(py::int_(st->maxMs.load(std::memory_order_relaxed))) : py::object(py::none());
    });
    b.Property("pendingTaskID", [](py::handle self) { return Stored(self, &DataState::pending); });
    Placeholder(b, "SetPendingTaskID");
    Placeholder(b, "UnlockApi");
    Placeholder(b, "LockApi");
    Placeholder(b, "AddLogLine");
    Placeholder(b, "LMPrint");
    b.Method(
        "UpdateMaxLogTime",
        [](py::handle self, py::object bFaultLogTime_, py::object bRestart_) {
            return UpdateMaxLogTime(self, zeqkit::Truth(bFaultLogTime_), zeqkit::Truth(bRestart_));
        },
        py::arg("self"), py::arg("bFaultLogTime_") = false, py::arg("bRestart_") = false);
    b.Method("_ToString", [](py::handle) { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) {
        if (CleanUp(Peek(self.ptr())) < 0) throw py::error_already_set();
    });
    b.Method("_ClearLogHistory", [](py::handle self) {
        if (ClearHistory(Peek(self.ptr())) < 0) throw py::error_already_set();
    });
    // Read-only views of native fields for tests and diagnostics: the lock
    // depth, the history (a new list of the kept entries) and the error
    // maximum, None once the record is cleaned up; and whether any thread
    // holds the log API lock, also after the clean-up.
    b.Property("__nl", [](py::handle self) -> py::object {
        DataState* st = Live(self);
        return st ? py::object(py::int_(st->depth.load(std::memory_order_acquire))) : py::object(py::none());
    });
    b.Property("__al", [](py::handle self) -> py::object {
        DataState* st = Live(self);
        if (!st) return py::none();
        py::list out;
        std::vector<PyObject*> copy;
        {
            zeqkit::PyMutexGuard g(st->histLock);
            copy.reserve(st->history.size());
            for (PyObject* e : st->history) copy.push_back(Py_NewRef(e));
        }
        for (PyObject* e : copy) out.append(py::reinterpret_steal<py::object>(e));
        return out;
    });
    b.Property("__me", [](py::handle self) -> py::object {
        DataState* st = Live(self);
        return st ? py::object(py::int_(st->maxErrMs.load(std::memory_order_relaxed))) : py::object(py::none());
    });
    b.Property("__lk", [](py::handle self) {
        DataState* st = Peek(self.ptr());
        return st != nullptr && st->apiLock.IsLocked();
    });
    py::object cls = b.Build();

    for (PyMethodDef* def : {&kMethSetPending, &kMethUnlockApi, &kMethLockApi, &kMethAddLogLine, &kMethLMPrint})
        zeqkit::AddMethod(cls.ptr(), def);
    refs->dataType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    refs->slot.Bind(cls.ptr(), "_LogAdminData__ns", kStateTag);
}

void LoadNames() {
    Names& n = refs->n;
    n.isValid = zeqkit::Intern("isValid");
    n.logType = zeqkit::Intern("logType");
    n.isNonError = zeqkit::Intern("isNonError");
    n.isFreeLog = zeqkit::Intern("isFreeLog");
    n.adapt = zeqkit::Intern("_Adapt");
    n.logItem = zeqkit::Intern("_logItem");
    n.enclosedFatalEntry = zeqkit::Intern("_enclosedFatalEntry");
    n.cleanUp = zeqkit::Intern("CleanUp");
    n.forceCleanUp = zeqkit::Intern("_ForceCleanUp");
    n.isCompact = zeqkit::Intern("_IsCompactOutputFormatEnabled");
    n.waitLimit = zeqkit::Intern("_LogAdminData__API_LOCK_WAIT_LIMIT_S");
    n.restart = zeqkit::Intern("Restart");
    n.stop = zeqkit::Intern("Stop");
    n.timeDelta = zeqkit::Intern("timeDelta");
    n.totalMS = zeqkit::Intern("totalMS");
    n.uniqueIDKw = zeqkit::Keep(py::make_tuple(py::str("uniqueID_")));
}

void PublishTable(py::module_& m) {
    zeqkit::capi::LogAdminDataApi& a = refs->api;
    a.version = zeqkit::capi::kLogAdminDataApiVersion;
    a.dataType = refs->dataType;
    a.IsValid = ApiIsValid;
    a.LockApi = ApiLockApi;
    a.UnlockApi = ApiUnlockApi;
    a.HoldsApiLock = ApiHoldsApiLock;
    a.Depth = ApiDepth;
    a.CountAdd = ApiCountAdd;
    a.Count = ApiCount;
    a.UpdateMaxLogTime = ApiUpdateMax;
    a.PendingTaskID = ApiPendingTaskID;
    a.HasPendingTaskID = ApiHasPendingTaskID;
    a.SetPendingTaskID = ApiSetPendingTaskID;
    a.SubSeqXcp = ApiSubSeqXcp;
    a.HasSubSeqXcp = ApiHasSubSeqXcp;
    a.SetSubSeqXcp = ApiSetSubSeqXcp;
    a.FirstFatalLog = ApiFirstFatalLog;
    a.SetFirstFatalLog = ApiSetFirstFatalLog;
    a.AddLogLine = ApiAddLogLine;
    a.LMPrint = ApiLMPrint;
    a.IsCompactOutputFormatEnabled = ApiIsCompact;
    if (zeqkit::PublishApi(m.ptr(), &a, zeqkit::capi::kLogAdminDataApiName) < 0) throw py::error_already_set();
}

}  // namespace

}  // namespace logadmindata

ZEQKIT_MODULE(logadmindata, m) {
    using namespace logadmindata;
    m.doc() = "State record of the log manager.";
    Refs& r = refs.Create();
    r.module = m.ptr();
    LoadNames();

    m.attr("_PyCounter") = zeqkit::StdAttr("collections", "Counter");
    m.attr("_PyRLock") = zeqkit::StdAttr("threading", "RLock");
    py::object vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    r.vlogport = zeqkit::Keep(vlogport);
    const py::object logType = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogType");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogUniqueID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogConfig");
    r.logLineType = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logline", "_LogLine"));
    r.loggedXcpType =
        zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.loggedexception", "_LoggedException"));
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_StopWatch");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.config.corestartupconfig", "_CoreStartupConfig");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logrdcourier", "_EColorCode");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logrdcourier", "_LogRDCourier");
    const py::object absSlotsObject =
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    r.strEmpty = zeqkit::Keep(
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY"));
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");

    r.logConsts = zeqkit::capi::ImportLogConstsApi();
    if (!r.logConsts) throw py::error_already_set();
    namespace lr = zeqkit::logrd;
    r.courier = zeqkit::ImportApi<lr::CourierApi>(lr::kCourierModule, lr::kCourierApiName, lr::kCourierApiVersion);
    if (!r.courier) throw py::error_already_set();
    for (py::handle member : logType) r.logTypeKeys.push_back(member.attr("_absValue").cast<int>());

    PyObject* counterType = PyType_FromSpec(&kCounterSpec);
    if (!counterType) throw py::error_already_set();
    r.counterType = reinterpret_cast<PyTypeObject*>(counterType);  // kept for the life of the process

    DefineData(m, absSlotsObject);
    PublishTable(m);
}
