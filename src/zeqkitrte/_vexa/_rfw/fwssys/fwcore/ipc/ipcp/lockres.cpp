// The framework's semaphores and its mutex, on the synchronisation-resource
// base _LockResourceBase (module lockresb).
//
//   _SemaphoreBase      counting rules, bound check, the three takes, give,
//                       forced release, text form and clean-up
//   _Semaphore          unbounded; gives beyond the initial count are accepted
//   _BoundedSemaphore   never above its initial count
//   _BinarySemaphore    bounded, count 1, created taken unless told otherwise
//   _Mutex              re-entrant for its holder thread, given only by it,
//                       the guard of a `with` block
//
// Every resource has two locks from its base: takers wait on the resource
// lock; the re-entrant API lock guards the counter (and the mutex's holder)
// and is never held while waiting on the resource lock. Waiting detaches
// the thread from the interpreter. A take that waits lets the signal
// handlers run on the main thread: one that raises ends the take with its
// exception (the public forms raise it), and nothing is taken.
//
// Misuse and failed releases are reported through rlogport when
// _SemaphoreBase._HelperA() answers true, always after the API lock has been
// left, so that a report never runs while a bookkeeping lock is held.
// Nothing here raises an error of its own.
//
// A clean-up gives back the outstanding takes (waking as many waiters) and
// then runs the base's clean-up, which releases every thread still waiting:
// its take answers False.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/capi/waitlimit.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <climits>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;
namespace lr = zeqkit::lockres;
using zeqkit::Intern;
using zeqkit::Keep;
using zeqkit::Ref;

namespace {

constexpr const char* kMod = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockres.";
constexpr const char* kSemOverRelease = "Semaphore released too many times";
constexpr const char* kUnheldRelease = "cannot release un-acquired lock";

struct Refs {
    const lr::BaseApi* api = nullptr;
    PyObject* module = nullptr;
    PyTypeObject* semBaseType = nullptr;
    PyTypeObject* semType = nullptr;
    PyTypeObject* bsemType = nullptr;
    PyTypeObject* binType = nullptr;
    PyTypeObject* mutexType = nullptr;
    PyTypeObject* timeoutType = nullptr;
    PyObject* timeoutCls = nullptr;
    PyObject* kindSem = nullptr;      // _ELockResType.eSemaphore
    PyObject* kindBounded = nullptr;  // _ELockResType.eBoundedSemaphore
    PyObject* kindMutex = nullptr;    // _ELockResType.eMutex
    PyObject* invalidTid = nullptr;   // _TaskTools.GetInvalidTaskID()
    long long invalidTidValue = LLONG_MIN;
    PyObject* codes = nullptr;        // _EFwErrorCode
    zeqkit::CodeReport report;        // through rlogport while it is bound
    PyObject* sRlogport = nullptr;
    PyObject* sTake = nullptr;
    PyObject* sHelperA = nullptr;
    PyObject* sIsTimeout = nullptr;
    PyObject* sToNSec = nullptr;
    PyObject* sFormat = nullptr;
    PyObject* sThrowKw = nullptr;     // ("bThrowx_",)
};
zeqkit::ModuleState<Refs> refs;


// ----------------------------------------------------------- object layout

struct SemObject {
    lr::BaseObject base;
    std::atomic<bool> icSet;  // __ic holds a value
    long long ic;             // the initial count, fixed once set
};

// Holder of a mutex, one word: a thread's runtime id (>= 0), or one of the
// two marks below (negative, so never a runtime id).
struct MutexObject {
    lr::BaseObject base;
    std::atomic<long long> holder;
};

long long HolderFree() { return refs->invalidTidValue; }
long long HolderNone() { return refs->invalidTidValue == LLONG_MIN ? LLONG_MIN + 1 : LLONG_MIN; }

SemObject& SemO(PyObject* self) { return *reinterpret_cast<SemObject*>(self); }
MutexObject& MutO(PyObject* self) { return *reinterpret_cast<MutexObject*>(self); }
lr::BaseState& St(PyObject* self) { return lr::St(self); }
bool Valid(PyObject* self) { return St(self).valid.load(std::memory_order_acquire); }

// --------------------------------------------------------------- reports

// Runs a report call; an ordinary error inside it is dropped, so that
// reporting never changes the result of an operation.
int Swallow(PyObject* res) {
    if (res) {
        Py_DECREF(res);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// The reporting function of rlogport; while that module is not bound, the
// logging function of the same name.
PyObject* ReportFn(const char* name) {
    Ref rl(PyObject_GetAttr(refs->module, refs->sRlogport));
    if (!rl) return nullptr;
    if (rl.get() != Py_None) return PyObject_GetAttrString(rl.get(), name);
    Ref m(PyImport_ImportModule("_rfw.fwssys.fwcore.logging.logport"));
    if (!m) return nullptr;
    return PyObject_GetAttrString(m.get(), name);
}

// HelperA, ReportOEC, ReportErrorEC: called with no lock of the resource
// held (they call the class's _HelperA and the logging). -1 error, 0 false,
// 1 true.
int HelperA() {
    Ref r(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(refs->semBaseType), refs->sHelperA));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

int ReportOEC(const char* code, bool always = false) {
    if (!always) {
        const int h = HelperA();
        if (h <= 0) return h < 0 ? Swallow(nullptr) : 0;
    }
    Ref rl(PyObject_GetAttr(refs->module, refs->sRlogport));
    if (!rl) return Swallow(nullptr);
    if (refs->report.ReportVia(rl.get() == Py_None ? nullptr : rl.get(), true, code) < 0) return Swallow(nullptr);
    return 0;
}

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

// _LogErrorEC(code, text.format(args...)) when _HelperA() is true.
template <typename... A>
int ReportErrorEC(const char* code, const char* textId, A... args) {
    const int h = HelperA();
    if (h <= 0) return h < 0 ? Swallow(nullptr) : 0;
    Ref text(texts.Get(textId));
    if (!text) return Swallow(nullptr);
    Ref msg(PyObject_CallMethodObjArgs(text.get(), refs->sFormat, args..., nullptr));
    if (!msg) return Swallow(nullptr);
    Ref fn(ReportFn("_LogErrorEC"));
    if (!fn) return Swallow(nullptr);
    Ref c(PyObject_GetAttrString(refs->codes, code));
    if (!c) return Swallow(nullptr);
    return Swallow(PyObject_CallFunctionObjArgs(fn.get(), c.get(), msg.get(), nullptr));
}

// ------------------------------------------------------------- time-outs

// Length of a time-out argument in nanoseconds: 1 with ns set, 0 when the
// time-out component does not accept the object, -1 with an error.
int TimeoutNs(PyObject* timeout, long long& ns) {
    if (Py_IS_TYPE(timeout, refs->timeoutType)) {
        ns = zeqkit::waitlimit::Nanoseconds(timeout);
        return 1;
    }
    PyObject* args[] = {refs->timeoutCls, timeout, Py_True};
    Ref ok(PyObject_VectorcallMethod(refs->sIsTimeout, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->sThrowKw));
    if (!ok) return -1;
    const int t = PyObject_IsTrue(ok.get());
    if (t <= 0) return t;
    Ref v(PyObject_GetAttr(timeout, refs->sToNSec));
    if (!v) return -1;
    ns = PyLong_AsLongLong(v.get());
    if (ns == -1 && PyErr_Occurred()) return -1;
    return ns < 0 ? 0 : 1;
}

// The object's own _Take: native for the native classes, looked up otherwise.
PyObject* OwnTake(PyObject* self, PyObject* (*native)(PyObject*)) {
    return St(self).hooks ? native(self) : PyObject_CallMethodNoArgs(self, refs->sTake);
}

// ============================================================ semaphores

// SemTake, SemAcquireFor: wait on the resource lock with no lock held; the
// API lock is taken after a unit was had, for the counter only.
PyObject* SemAcquireFor(PyObject* self, long long ns) {
    lr::BaseState& st = St(self);
    if (!st.sem) Py_RETURN_FALSE;
    const lr::Acq res = st.sem->Acquire(ns, zeqkit::Signals::kHandle);
    if (res == lr::Acq::kInterrupted) return nullptr;
    if (res != lr::Acq::kOk) Py_RETURN_FALSE;
    {
        lr::ReentrantGuard api(*st.api);  // never closed: always held
        st.counter.fetch_sub(1, std::memory_order_relaxed);
    }
    Py_RETURN_TRUE;
}

PyObject* SemTake(PyObject* self) { return SemAcquireFor(self, -1); }

// No lock: the time-out is read first (it may call the time-out component),
// then the take waits as above.
PyObject* SemTakeWait(PyObject* self, PyObject* timeout) {
    long long ns = 0;
    const int t = TimeoutNs(timeout, ns);
    if (t < 0) return nullptr;
    if (t == 0) Py_RETURN_FALSE;
    if (ns == 0) return OwnTake(self, SemTake);  // a zero length waits without limit
    return SemAcquireFor(self, ns);
}

PyObject* SemTakeNowait(PyObject* self) { return SemAcquireFor(self, 0); }

// Takes the API lock for the bound check, the counter and the unit; the
// sleeper is woken and any report made after it is given back. Under a
// clean-up it runs with the API lock already held (re-entrant).
PyObject* SemGive(PyObject* self) {
    lr::BaseState& st = St(self);
    if (!st.sem || !st.api) Py_RETURN_FALSE;
    SemObject& so = SemO(self);
    enum { kGiven, kAtMax, kReleaseFailed } outcome = kGiven;
    {
        lr::ReentrantGuard api(*st.api);
        if (st.kind == lr::kBoundedSemaphore) {
            const bool inRange = so.icSet.load(std::memory_order_acquire) &&
                                 st.counter.load(std::memory_order_relaxed) <= so.ic - 1;
            if (!inRange) outcome = kAtMax;
        }
        if (outcome == kGiven) {
            st.counter.fetch_add(1, std::memory_order_relaxed);
            if (!st.sem->ReleaseQuiet()) outcome = kReleaseFailed;
        }
    }
    // The sleeper is woken outside the API lock, which it needs next.
    if (outcome == kGiven) st.sem->Wake();
    if (outcome == kAtMax) {
        if (ReportOEC("FE_00200") < 0) return nullptr;
        Py_RETURN_FALSE;
    }
    if (outcome == kReleaseFailed) {
        Ref err(PyUnicode_FromString(kSemOverRelease));
        if (!err) return nullptr;
        if (ReportErrorEC("UE_00072", "eLogMsg_SemaphoreBase_TID_001", self, err.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Py_RETURN_TRUE;
}

// Gives n takes back through the base's give (clean-up of the outstanding
// takes); false, with the error set, when a give fails. Requires the API
// lock held: each give takes it again (re-entrant).
bool GiveBack(PyObject* self, long long n) {
    for (; n > 0; --n) {
        Ref r(refs->api->Give(self));
        if (!r) return false;
    }
    return true;
}

const lr::Hooks kSemHooks = {SemTake, SemTakeWait, SemTakeNowait, SemGive};

// Methods reached through the class (the hooks of the base's public forms).
template <PyObject* (*Hook)(PyObject*)>
PyObject* NoArgMethod(PyObject* self, PyObject*) { return Hook(self); }
template <PyObject* (*Hook)(PyObject*, PyObject*)>
PyObject* TakeWaitMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_TakeWait", {"timeout_"}, 1, args, nargs, kwnames, a)) return nullptr;
    return Hook(self, a[0]);
}

// Gives back up to maxTryNum_ takes at once; the number of counter raises.
// Takes the API lock for the counter only; the units are released and any
// report made after it is given back.
PyObject* MethSemTryRelease(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_TryRelease", {"maxTryNum_"}, 0, args, nargs, kwnames, a)) return nullptr;
    long long want = 1;
    if (a[0]) {
        Ref idx(PyNumber_Index(a[0]));
        if (!idx) return nullptr;
        int overflow = 0;
        want = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (want == -1 && PyErr_Occurred()) return nullptr;
        if (overflow) want = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    }
    lr::BaseState& st = St(self);
    if (!Valid(self) || !st.sem || !st.api) return PyLong_FromLong(0);
    if (want <= 0) {
        if (ReportOEC("FE_00634") < 0) return nullptr;
        return PyLong_FromLong(0);
    }
    SemObject& so = SemO(self);
    long long raised = 0;
    {
        lr::ReentrantGuard api(*st.api);
        const long long cur = st.counter.load(std::memory_order_relaxed);
        if (st.kind == lr::kBoundedSemaphore) {
            const long long room = so.icSet.load(std::memory_order_acquire) ? so.ic - cur : 0;
            raised = room > 0 ? (want < room ? want : room) : 0;
        } else {
            raised = want;
        }
        st.counter.fetch_add(raised, std::memory_order_relaxed);
    }
    for (long long open = raised; open > 0; --open) {
        if (!st.sem->Release()) {
            Ref n(PyLong_FromLongLong(open));
            Ref err(PyUnicode_FromString(kSemOverRelease));
            if (!n || !err) return nullptr;
            if (ReportErrorEC("UE_00073", "eLogMsg_SemaphoreBase_TID_002", n.get(), self, err.get()) < 0)
                return nullptr;
            break;
        }
    }
    return PyLong_FromLongLong(raised);
}

PyObject* TypeName(PyObject* self) { return PyType_GetName(Py_TYPE(self)); }

// Takes the API lock to read the counter; the texts are read after it.
PyObject* MethSemToString(PyObject* self, PyObject*) {
    if (!Valid(self)) Py_RETURN_NONE;
    lr::BaseState& st = St(self);
    SemObject& so = SemO(self);
    bool bounded;
    bool icSet;
    long long counter;
    {
        lr::ReentrantGuard api(*st.api);
        bounded = st.kind == lr::kBoundedSemaphore;
        icSet = so.icSet.load(std::memory_order_acquire);
        counter = st.counter.load(std::memory_order_relaxed);
    }
    Ref kind(texts.Get(bounded ? "eSemaphoreBase_ToString_01" : "eSemaphoreBase_ToString_02"));
    Ref fmt(texts.Get("eSemaphoreBase_ToString_03"));
    Ref name(TypeName(self));
    Ref ic(icSet ? PyLong_FromLongLong(so.ic) : Py_NewRef(Py_None));
    Ref cnt(PyLong_FromLongLong(counter));
    if (!kind || !fmt || !name || !ic || !cnt) return nullptr;
    return PyObject_CallMethodObjArgs(fmt.get(), refs->sFormat, name.get(), kind.get(), ic.get(), cnt.get(), nullptr);
}

// Gives back the outstanding takes (the public Give, once per take), then
// the base's clean-up releases whoever still waits. Takes the API lock for
// both (GiveBack, the base's clean-up); nothing waits under it.
PyObject* MethSemCleanUp(PyObject* self, PyObject*) {
    if (!Valid(self)) Py_RETURN_NONE;
    lr::BaseState& st = St(self);
    SemObject& so = SemO(self);
    bool failed = false;
    {
        lr::ReentrantGuard api(*st.api);
        if (so.icSet.load(std::memory_order_acquire)) {
            failed = !GiveBack(self, so.ic - st.counter.load(std::memory_order_relaxed));
        }
        PyObject* exc = failed ? PyErr_GetRaisedException() : nullptr;
        refs->api->BaseCleanUp(self);
        if (exc) PyErr_SetRaisedException(exc);
    }
    so.icSet.store(false, std::memory_order_release);
    if (failed) return nullptr;
    Py_RETURN_NONE;
}

PyObject* GetIC(PyObject* self, void*) {
    SemObject& so = SemO(self);
    if (!so.icSet.load(std::memory_order_acquire)) Py_RETURN_NONE;
    return PyLong_FromLongLong(so.ic);
}

PyObject* GetMaxCount(PyObject* self, void*) {
    const lr::BaseState& st = St(self);
    if (!st.kind) Py_RETURN_NONE;
    return PyLong_FromLongLong(st.initialCount);
}

bool IsNativeSemType(PyTypeObject* t) {
    return t == refs->semBaseType || t == refs->semType || t == refs->bsemType || t == refs->binType;
}

// The constructor of _SemaphoreBase. Runs once per object.
int SemBaseInit(PyObject* self, PyObject* initialCount, bool bounded) {
    lr::BaseState& st = St(self);
    if (st.setUp.load(std::memory_order_acquire)) return 0;
    SemObject& so = SemO(self);
    so.icSet.store(false, std::memory_order_release);
    if (IsNativeSemType(Py_TYPE(self))) st.hooks = &kSemHooks;
    if (refs->api->Init(self, bounded ? refs->kindBounded : refs->kindSem, initialCount) < 0) return -1;
    if (!Valid(self)) return 0;
    if (bounded != (st.kind == lr::kBoundedSemaphore)) return ReportOEC("FE_00633", true);
    so.ic = st.initialCount;
    so.icSet.store(true, std::memory_order_release);
    return 0;
}

int InitSemBase(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"initialCount_", "bBounded_", nullptr};
    PyObject* count = nullptr;
    PyObject* bounded = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_SemaphoreBase", const_cast<char**>(kw), &count, &bounded))
        return -1;
    const int b = zeqkit::TruthOf(bounded);
    if (b < 0) return -1;
    return SemBaseInit(self, count, b == 1);
}

int InitSem(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"initialCount_", nullptr};
    PyObject* count = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:_Semaphore", const_cast<char**>(kw), &count)) return -1;
    Ref one;
    if (!count) {
        one = Ref(PyLong_FromLong(1));
        count = one.get();
    }
    return SemBaseInit(self, count, false);
}

int InitBoundedSem(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"initialCount_", nullptr};
    PyObject* count = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_BoundedSemaphore", const_cast<char**>(kw), &count)) return -1;
    return SemBaseInit(self, count, true);
}

int InitBinarySem(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"take_", nullptr};
    PyObject* take = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:_BinarySemaphore", const_cast<char**>(kw), &take)) return -1;
    const int tt = zeqkit::TruthOf(take);
    if (tt < 0) return -1;
    const bool t = tt == 1;
    if (St(self).setUp.load(std::memory_order_acquire)) return 0;
    Ref one(PyLong_FromLong(1));
    if (!one || SemBaseInit(self, one.get(), true) < 0) return -1;
    if (t) {
        Ref r(refs->api->Take(self));
        if (!r) return -1;
    }
    return 0;
}

// ================================================================= mutex

PyObject* HolderObject(long long h) {
    if (h == HolderNone()) Py_RETURN_NONE;
    if (h == HolderFree()) return Py_NewRef(refs->invalidTid);
    return PyLong_FromLongLong(h);
}

// After the resource lock was acquired: one more take, held by this thread.
// Takes the API lock (inner to the resource lock held) for the counter and
// the holder.
void MutexTaken(lr::BaseState& st, PyObject* self) {
    if (!st.api) return;
    lr::ReentrantGuard api(*st.api);
    st.counter.fetch_add(1, std::memory_order_relaxed);
    MutO(self).holder.store(lr::RuntimeID(), std::memory_order_relaxed);
}

// Waits on the resource lock with no lock of the resource held.
PyObject* MutexAcquireFor(PyObject* self, long long ns) {
    lr::BaseState& st = St(self);
    if (!st.rlock) Py_RETURN_FALSE;
    const lr::Acq res = st.rlock->Acquire(lr::ThreadKey(), ns, zeqkit::Signals::kHandle);
    if (res == lr::Acq::kInterrupted) return nullptr;
    if (res != lr::Acq::kOk) Py_RETURN_FALSE;
    MutexTaken(st, self);
    Py_RETURN_TRUE;
}

PyObject* MutexTake(PyObject* self) { return MutexAcquireFor(self, -1); }
PyObject* MutexTakeNowait(PyObject* self) { return MutexAcquireFor(self, 0); }

PyObject* MutexTakeWait(PyObject* self, PyObject* timeout) {
    long long ns = 0;
    const int t = TimeoutNs(timeout, ns);
    if (t < 0) return nullptr;
    if (t == 0) Py_RETURN_FALSE;
    if (ns == 0) return OwnTake(self, MutexTake);  // a zero length waits without limit
    return MutexAcquireFor(self, ns);
}

// Takes the API lock to check the holder and count the take down; the
// resource lock is released and any report made after it is given back.
// Under a clean-up it runs with the API lock already held (re-entrant).
PyObject* MutexGive(PyObject* self) {
    lr::BaseState& st = St(self);
    if (!st.rlock) Py_RETURN_FALSE;
    if (st.api) {
        enum { kOk, kFree, kForeign, kNoTakes } outcome = kOk;
        {
            lr::ReentrantGuard api(*st.api);
            std::atomic<long long>& holder = MutO(self).holder;
            const long long h = holder.load(std::memory_order_relaxed);
            if (h == HolderFree()) {
                outcome = kFree;
            } else if (h != lr::RuntimeID()) {
                outcome = kForeign;
            } else if (st.counter.load(std::memory_order_relaxed) <= 0) {
                outcome = kNoTakes;
            } else if (st.counter.fetch_sub(1, std::memory_order_relaxed) == 1) {
                holder.store(HolderFree(), std::memory_order_relaxed);
            }
        }
        if (outcome == kFree) Py_RETURN_FALSE;
        if (outcome == kForeign || outcome == kNoTakes) {
            if (ReportOEC(outcome == kForeign ? "FE_00199" : "FE_00632") < 0) return nullptr;
            Py_RETURN_FALSE;
        }
    }
    if (!st.rlock->Release(lr::ThreadKey())) {
        Ref err(PyUnicode_FromString(kUnheldRelease));
        if (!err) return nullptr;
        if (ReportErrorEC("UE_00071", "eLogMsg_Mutex_TID_001", self, err.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Py_RETURN_TRUE;
}

const lr::Hooks kMutexHooks = {MutexTake, MutexTakeWait, MutexTakeNowait, MutexGive};


// On the holder's thread: gives every outstanding take first. On any thread:
// the base's clean-up, which releases the threads still waiting. Takes the
// API lock for both (GiveBack, the base's clean-up); nothing waits under it.
PyObject* MethMutexCleanUp(PyObject* self, PyObject*) {
    if (!Valid(self)) Py_RETURN_NONE;
    lr::BaseState& st = St(self);
    MutexObject& mo = MutO(self);
    if (!st.api) {
        mo.holder.store(HolderNone(), std::memory_order_relaxed);
        Py_RETURN_NONE;
    }
    bool failed = false;
    {
        lr::ReentrantGuard api(*st.api);
        if (mo.holder.load(std::memory_order_relaxed) == lr::RuntimeID()) {
            failed = !GiveBack(self, st.counter.load(std::memory_order_relaxed));
        }
        PyObject* exc = failed ? PyErr_GetRaisedException() : nullptr;
        refs->api->BaseCleanUp(self);
        if (exc) PyErr_SetRaisedException(exc);
    }
    mo.holder.store(HolderNone(), std::memory_order_relaxed);
    if (failed) return nullptr;
    Py_RETURN_NONE;
}

// Takes the API lock to read the holder and the counter; the texts are read
// after it.
PyObject* MethMutexToString(PyObject* self, PyObject*) {
    lr::BaseState& st = St(self);
    if (!Valid(self) || !st.api) Py_RETURN_NONE;
    long long h;
    long long counter;
    {
        lr::ReentrantGuard api(*st.api);
        h = MutO(self).holder.load(std::memory_order_relaxed);
        counter = st.counter.load(std::memory_order_relaxed);
    }
    Ref fmt(texts.Get("eMutex_ToString_01"));
    Ref name(TypeName(self));
    Ref holder(HolderObject(h));
    Ref cnt(PyLong_FromLongLong(counter));
    if (!fmt || !name || !holder || !cnt) return nullptr;
    return PyObject_CallMethodObjArgs(fmt.get(), refs->sFormat, name.get(), holder.get(), cnt.get(), nullptr);
}

// __enter__ / __exit__: no lock of their own; the base's Take and Give.
PyObject* MethMutexEnter(PyObject* self, PyObject*) {
    Ref r(refs->api->Take(self));
    if (!r) return nullptr;
    return Py_NewRef(self);
}

PyObject* MethMutexExit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__exit__", {"exc_type", "exc_value", "traceback"}, 3, args, nargs, kwnames, a))
        return nullptr;
    if (Valid(self)) {
        Ref r(refs->api->Give(self));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* GetHolder(PyObject* self, void*) { return HolderObject(MutO(self).holder.load(std::memory_order_relaxed)); }

int InitMutex(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"take_", nullptr};
    PyObject* take = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:_Mutex", const_cast<char**>(kw), &take)) return -1;
    const int tt = zeqkit::TruthOf(take);
    if (tt < 0) return -1;
    const bool t = tt == 1;
    lr::BaseState& st = St(self);
    if (st.setUp.load(std::memory_order_acquire)) return 0;
    MutexObject& mo = MutO(self);
    mo.holder.store(HolderNone(), std::memory_order_relaxed);
    if (Py_TYPE(self) == refs->mutexType) st.hooks = &kMutexHooks;
    Ref count(PyLong_FromLong(t ? 1 : 0));
    if (!count || refs->api->Init(self, refs->kindMutex, count.get()) < 0) return -1;
    if (!Valid(self)) return 0;
    // A mutex created taken is held once by the creating thread.
    mo.holder.store(t ? lr::RuntimeID() : HolderFree(), std::memory_order_relaxed);
    return 0;
}

// ------------------------------------------------------------------ types

PyMethodDef kSemBaseMethods[] = {
    {"_Take", NoArgMethod<SemTake>, METH_NOARGS, "Takes one unit, waiting without limit."},
    {"_TakeWait", ZEQ_FASTCALL(TakeWaitMethod<SemTakeWait>), METH_FASTCALL | METH_KEYWORDS,
     "_TakeWait(timeout_): takes one unit within the time-out; a zero length waits without limit."},
    {"_TakeNowait", NoArgMethod<SemTakeNowait>, METH_NOARGS, "Takes one unit if that needs no wait."},
    {"_Give", NoArgMethod<SemGive>, METH_NOARGS,
     "Gives one unit back: True, False at the maximum of a bounded kind, None when the release failed."},
    {"_ToString", MethSemToString, METH_NOARGS, "The text form, or None for a resource that is not valid."},
    {"_CleanUp", MethSemCleanUp, METH_NOARGS, "Gives back the outstanding takes, then cleans the base up."},
    {"_TryRelease", ZEQ_FASTCALL(MethSemTryRelease), METH_FASTCALL | METH_KEYWORDS,
     "_TryRelease(maxTryNum_=1): gives back up to maxTryNum_ takes; the number given back."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kSemBaseGetSet[] = {
    {"_initialCount", GetIC, nullptr, "The initial count; None before a successful construction and after clean-up.",
     nullptr},
    {"_SemaphoreBase__ic", GetIC, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kBoundedGetSet[] = {
    {"maxCount", GetMaxCount, nullptr, "The maximum count, which is the initial count.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef kMutexMethods[] = {
    {"__enter__", MethMutexEnter, METH_NOARGS, nullptr},
    {"__exit__", ZEQ_FASTCALL(MethMutexExit), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_Take", NoArgMethod<MutexTake>, METH_NOARGS, "Takes the mutex, waiting without limit."},
    {"_TakeWait", ZEQ_FASTCALL(TakeWaitMethod<MutexTakeWait>), METH_FASTCALL | METH_KEYWORDS,
     "_TakeWait(timeout_): takes the mutex within the time-out; a zero length waits without limit."},
    {"_TakeNowait", NoArgMethod<MutexTakeNowait>, METH_NOARGS, "Takes the mutex if that needs no wait."},
    {"_Give", NoArgMethod<MutexGive>, METH_NOARGS,
     "Gives one take back: True, False when refused, None when the release failed."},
    {"_CleanUp", MethMutexCleanUp, METH_NOARGS, "Gives the holder's takes (on its thread), then cleans the base up."},
    {"_ToString", MethMutexToString, METH_NOARGS, "The text form, or None."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kMutexGetSet[] = {
    {"_Mutex__h", GetHolder, nullptr, "The holder: a thread's runtime id, the invalid task id while free, or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Allocation: the base's state, then the fields of the class.
PyObject* SemNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = refs->api->baseType->tp_new(type, args, kwds);
    if (!o) return nullptr;
    new (&SemO(o).icSet) std::atomic<bool>(false);
    SemO(o).ic = 0;
    return o;
}

PyObject* MutexNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = refs->api->baseType->tp_new(type, args, kwds);
    if (!o) return nullptr;
    new (&MutO(o).holder) std::atomic<long long>(HolderNone());
    return o;
}

struct TypeDef {
    const char* name;
    const char* doc;
    int size;
    newfunc tpNew;
    initproc init;
    PyMethodDef* methods;
    PyGetSetDef* getset;
};

PyTypeObject* MakeType(const TypeDef& d, PyTypeObject* base) {
    static std::deque<std::string> names;  // type names outlive their types
    names.push_back(std::string(kMod) + d.name);
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(d.doc)},
        {Py_tp_init, reinterpret_cast<void*>(d.init)},
    };
    if (d.tpNew) slots.push_back({Py_tp_new, reinterpret_cast<void*>(d.tpNew)});
    if (d.methods) slots.push_back({Py_tp_methods, d.methods});
    if (d.getset) slots.push_back({Py_tp_getset, d.getset});
    slots.push_back({0, nullptr});
    PyType_Spec spec = {names.back().c_str(), d.size, 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
    Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
    if (!bases) throw py::error_already_set();
    PyObject* t = PyType_FromSpecWithBases(&spec, bases.get());
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
}

void Bind(py::module_& m, const char* name, PyTypeObject* t) {
    m.attr(name) = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

}  // namespace

ZEQKIT_MODULE(lockres, m) {
    refs.Create();
    m.doc() = "Semaphores and the mutex of the framework.";
    refs->module = m.ptr();
    Py_INCREF(refs->module);

    // The outside report port, when it is there; reports fall back to the
    // logging functions of the same name while it is not.
    try {
        m.attr("rlogport") = py::module_::import("_rfwpia.rlogport");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("rlogport") = py::none();
    }
    py::object timeoutCls = py::module_::import(zeqkit::waitlimit::kModuleName).attr("_Timeout");
    m.attr("_Timeout") = timeoutCls;
    m.attr("_BaseTools") = py::module_::import("_rfw.fwssys.fwcore.base.basetools").attr("_BaseTools");
    py::module_ lrb = py::module_::import("_rfw.fwssys.fwcore.ipc.ipcp.lockresb");
    py::object baseCls = lrb.attr("_LockResourceBase");
    m.attr("_LockResourceBase") = baseCls;
    py::object taskTools = py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.tasktools").attr("_TaskTools");
    m.attr("_TaskTools") = taskTools;
    py::object codes = py::module_::import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    m.attr("_EFwErrorCode") = codes;
    py::module_ tdb = py::module_::import("_rfw.fwtdb.coretdbengine");
    m.attr("_ECoreTextID") = tdb.attr("_ECoreTextID");
    m.attr("_CoreTDbEngine") = tdb.attr("_CoreTDbEngine");

    refs->api = zeqkit::ImportApi<lr::BaseApi>(lr::kModule, lr::kApiName, lr::kApiVersion);
    if (!refs->api) throw py::error_already_set();

    refs->timeoutCls = Keep(timeoutCls);
    refs->timeoutType = reinterpret_cast<PyTypeObject*>(refs->timeoutCls);
    if (refs->timeoutType->tp_basicsize != static_cast<Py_ssize_t>(sizeof(zeqkit::waitlimit::TimeoutObject)))
        throw std::runtime_error("waitlimit: layout mismatch");
    py::object kinds = baseCls.attr("_ELockResType");
    refs->kindSem = Keep(kinds.attr("eSemaphore"));
    refs->kindBounded = Keep(kinds.attr("eBoundedSemaphore"));
    refs->kindMutex = Keep(kinds.attr("eMutex"));
    py::object invalidTid = taskTools.attr("GetInvalidTaskID")();
    refs->invalidTidValue = invalidTid.cast<long long>();
    if (refs->invalidTidValue >= 0) throw std::runtime_error("tasktools: the invalid task id must be negative");
    refs->invalidTid = Keep(invalidTid);
    refs->codes = Keep(codes);
    refs->sRlogport = Intern("rlogport");
    refs->sTake = Intern("_Take");
    refs->sHelperA = Intern("_HelperA");
    refs->sIsTimeout = Intern("IsTimeout");
    refs->sToNSec = Intern("toNSec");
    refs->sFormat = Intern("format");
    refs->sThrowKw = Keep(py::make_tuple(py::str("bThrowx_")));

    refs->semBaseType = MakeType({"_SemaphoreBase", "Logic shared by all semaphore kinds.",
                              static_cast<int>(sizeof(SemObject)), SemNew, InitSemBase, kSemBaseMethods, kSemBaseGetSet},
                             refs->api->baseType);
    refs->semType = MakeType({"_Semaphore", "Unbounded counting semaphore.", static_cast<int>(sizeof(SemObject)), nullptr, InitSem,
                          nullptr, nullptr},
                         refs->semBaseType);
    refs->bsemType = MakeType({"_BoundedSemaphore", "Counting semaphore that never rises above its initial count.",
                           static_cast<int>(sizeof(SemObject)), nullptr, InitBoundedSem, nullptr, kBoundedGetSet},
                          refs->semBaseType);
    refs->binType = MakeType({"_BinarySemaphore", "Bounded semaphore of count 1, created taken unless told otherwise.",
                          static_cast<int>(sizeof(SemObject)), nullptr, InitBinarySem, nullptr, nullptr},
                         refs->bsemType);
    refs->mutexType = MakeType({"_Mutex", "Mutual-exclusion lock, re-entrant for its holder thread and given only by it.",
                            static_cast<int>(sizeof(MutexObject)), MutexNew, InitMutex, kMutexMethods, kMutexGetSet},
                           refs->api->baseType);
    {
        PyObject* d = PyType_GetDict(refs->mutexType);
        if (!d) throw py::error_already_set();
        const int rc = PyDict_SetItemString(d, "_Mutex__INVALID_TID", refs->invalidTid);
        Py_DECREF(d);
        if (rc < 0) throw py::error_already_set();
        PyType_Modified(refs->mutexType);
    }
    Bind(m, "_SemaphoreBase", refs->semBaseType);
    Bind(m, "_Semaphore", refs->semType);
    Bind(m, "_BoundedSemaphore", refs->bsemType);
    Bind(m, "_BinarySemaphore", refs->binType);
    Bind(m, "_Mutex", refs->mutexType);
}
