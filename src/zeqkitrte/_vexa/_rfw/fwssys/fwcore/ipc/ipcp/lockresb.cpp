// Synchronisation-resource base: the resource lock on which takers wait,
// the re-entrant bookkeeping (API) lock, the take counter, the validity and
// the public take and give operations of every semaphore and mutex.
//
// Resource kinds (_ELockResType):
//   eSemaphore         counting semaphore, value = initial count (>= 0)
//   eBoundedSemaphore  the same, never above its initial count (>= 1)
//   eMutex             lock re-entrant for its holder thread; initial count
//                      0 (free) or 1 (taken by the creating thread)
//
// The public forms Take, TakeWait, TakeNowait and Give answer False for a
// resource that is not valid and otherwise run the hooks _Take, _TakeWait,
// _TakeNowait and _Give of the object's class. For the native resource
// classes themselves (module lockres) they call the native hooks directly;
// a subclass defined in the interpreter goes through attribute lookup, so
// its overrides win. CleanUp runs _CleanUp once.
//
// The base's own clean-up makes the resource unusable and closes its
// resource lock: every thread still waiting on it returns (its take fails
// unless a unit was given back to it first), and later waits fail at once.
// The lock objects stay referenced until the resource itself goes away, so
// a thread that still holds one, or a `with` block around one, ends safely.
//
// Waiting on either lock detaches the thread from the interpreter. A wait
// that may last (acquire of either lock type, a take of the resource lock)
// lets the interpreter's signal handlers run on the main thread and ends
// with the exception one of them raises, as threading.Lock.acquire does; the
// interrupted take holds nothing.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <new>

namespace py = pybind11;
namespace lr = zeqkit::lockres;
using zeqkit::Intern;
using zeqkit::OrNone;
using zeqkit::Ref;

namespace {

constexpr const char* kMod = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb.";

struct Refs {
    PyTypeObject* semType = nullptr;    // _NativeSemaphore
    PyTypeObject* rlockType = nullptr;  // _NativeRLock
    PyTypeObject* baseType = nullptr;   // _LockResourceBase
    PyObject* kindEnum = nullptr;       // _LockResourceBase._ELockResType
    PyObject* eInject = nullptr;        // _EDepInjCmd.eInject
    PyObject* sTake = nullptr;
    PyObject* sTakeWait = nullptr;
    PyObject* sTakeNowait = nullptr;
    PyObject* sGive = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sToString = nullptr;
    PyObject* sClsDepInjection = nullptr;
    std::atomic<bool> guardEnabled{false};
    lr::BaseApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;


// ------------------------------------------------ lock argument parsing

// acquire(blocking=True, timeout=-1) as the interpreter's locks take it
// (a timeout of None counts as -1). Sets ns (< 0 no limit, 0 no wait, > 0
// nanoseconds); false with the interpreter's error for a refused time-out.
bool ParseAcquire(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, long long& ns) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("acquire", {"blocking", "timeout"}, 0, args, nargs, kwnames, a)) return false;
    bool blocking = true;
    if (a[0]) {
        const int b = PyObject_IsTrue(a[0]);
        if (b < 0) return false;
        blocking = b == 1;
    }
    double timeout = -1.0;
    if (a[1] && a[1] != Py_None) {
        timeout = PyFloat_AsDouble(a[1]);
        if (timeout == -1.0 && PyErr_Occurred()) return false;
        if (std::isnan(timeout)) {
            PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
            return false;
        }
    }
    if (!blocking) {
        if (timeout != -1.0) {
            PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
            return false;
        }
        ns = 0;
        return true;
    }
    if (timeout == -1.0) {
        ns = -1;
        return true;
    }
    if (timeout < 0.0) {
        PyErr_SetString(PyExc_ValueError, "timeout value must be a non-negative number");
        return false;
    }
    if (timeout > static_cast<double>(PY_TIMEOUT_MAX) / 1e6) {
        PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
        return false;
    }
    const double x = timeout * 1e9;
    ns = x >= 9.2e18 ? LLONG_MAX : static_cast<long long>(x);
    return true;
}

// ------------------------------------------------------ _NativeSemaphore

lr::CountingSem& Sem(PyObject* o) { return reinterpret_cast<lr::SemLockObject*>(o)->sem; }

PyObject* SemNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"value", "maxValue", nullptr};
    long long value = 1;
    long long maxValue = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|LL:_NativeSemaphore", const_cast<char**>(kw), &value, &maxValue))
        return nullptr;
    if (value < 0 || (maxValue >= 0 && value > maxValue)) {
        PyErr_SetString(PyExc_ValueError, "semaphore initial value must be >= 0 and not above its maximum");
        return nullptr;
    }
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&Sem(o)) lr::CountingSem();
    Sem(o).Init(value, maxValue);
    return o;
}

void SemDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Sem(self).~CountingSem();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The answer of an acquire: True when taken, False when not (timed out,
// closed), null with the handler's exception when interrupted.
PyObject* Answer(lr::Acq res) {
    if (res == lr::Acq::kInterrupted) return nullptr;
    return PyBool_FromLong(res == lr::Acq::kOk);
}

PyObject* SemAcquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    long long ns = -1;
    if (!ParseAcquire(args, nargs, kwnames, ns)) return nullptr;
    Ref keep = Ref::Borrow(self);
    return Answer(Sem(self).Acquire(ns, zeqkit::Signals::kHandle));
}

PyObject* SemRelease(PyObject* self, PyObject*) {
    if (!Sem(self).Release()) {
        PyErr_SetString(PyExc_ValueError, "Semaphore released too many times");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* SemEnter(PyObject* self, PyObject*) {
    Ref keep = Ref::Borrow(self);
    return Answer(Sem(self).Acquire(-1, zeqkit::Signals::kHandle));
}

PyObject* SemExit(PyObject* self, PyObject* const*, Py_ssize_t) { return SemRelease(self, nullptr); }

PyObject* SemValue(PyObject* self, void*) { return PyLong_FromLongLong(Sem(self).Value()); }

PyMethodDef kSemMethods[] = {
    {"acquire", ZEQ_FASTCALL(SemAcquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1): takes one unit; whether it was taken."},
    {"release", SemRelease, METH_NOARGS, "Gives one unit back; ValueError above the maximum."},
    {"__enter__", SemEnter, METH_NOARGS, nullptr},
    {"__exit__", ZEQ_FASTCALL(SemExit), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kSemGetSet[] = {
    {"_value", SemValue, nullptr, "Units that can be taken without waiting.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kSemSlots[] = {
    {Py_tp_doc, const_cast<char*>("Counting semaphore, optionally bounded; waits detach from the interpreter.")},
    {Py_tp_new, reinterpret_cast<void*>(SemNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SemDealloc)},
    {Py_tp_methods, kSemMethods},
    {Py_tp_getset, kSemGetSet},
    {0, nullptr},
};
std::string g_semName = std::string(kMod) + "_NativeSemaphore";
PyType_Spec kSemSpec = {g_semName.c_str(), static_cast<int>(sizeof(lr::SemLockObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSemSlots};

// ---------------------------------------------------------- _NativeRLock

lr::ReentrantLock& RL(PyObject* o) { return reinterpret_cast<lr::RLockObject*>(o)->lock; }

PyObject* RLockNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if ((args && PyTuple_GET_SIZE(args)) || (kwds && PyDict_GET_SIZE(kwds))) {
        PyErr_SetString(PyExc_TypeError, "_NativeRLock() takes no arguments");
        return nullptr;
    }
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    // Rank 2, the lock of an object (see lock.hpp); the resources rename theirs.
    new (&RL(o)) lr::ReentrantLock(zeqkit::LockRank::kObject, "_NativeRLock");
    return o;
}

void RLockDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    RL(self).~ReentrantLock();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* RLockAcquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    long long ns = -1;
    if (!ParseAcquire(args, nargs, kwnames, ns)) return nullptr;
    Ref keep = Ref::Borrow(self);
    return Answer(RL(self).Acquire(lr::ThreadKey(), ns, zeqkit::Signals::kHandle));
}

PyObject* RLockRelease(PyObject* self, PyObject*) {
    if (!RL(self).Release(lr::ThreadKey())) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* RLockEnter(PyObject* self, PyObject*) {
    Ref keep = Ref::Borrow(self);
    return Answer(RL(self).Acquire(lr::ThreadKey(), -1, zeqkit::Signals::kHandle));
}

PyObject* RLockExit(PyObject* self, PyObject* const*, Py_ssize_t) { return RLockRelease(self, nullptr); }

PyObject* RLockIsOwned(PyObject* self, PyObject*) { return PyBool_FromLong(RL(self).IsOwnedBy(lr::ThreadKey())); }

PyObject* RLockLocked(PyObject* self, PyObject*) { return PyBool_FromLong(RL(self).IsLocked()); }

// What threading.Condition uses around its wait: every take of the calling
// thread given back at once, and taken again. A take again that fails (the
// lock was closed by its resource's clean-up, or an interrupt) raises, so
// that the condition's wait raises instead of returning to a caller that
// does not hold the lock.
PyObject* RLockReleaseSave(PyObject* self, PyObject*) {
    const long long depth = RL(self).ReleaseAll(lr::ThreadKey());
    if (depth == 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    return Py_BuildValue("(LL)", depth, static_cast<long long>(lr::ThreadKey()));
}

PyObject* RLockAcquireRestore(PyObject* self, PyObject* state) {
    long long depth = 0, owner = 0;
    if (!PyArg_ParseTuple(state, "LL:_acquire_restore", &depth, &owner)) return nullptr;
    if (depth <= 0) {
        PyErr_SetString(PyExc_ValueError, "_acquire_restore: the saved state holds no take");
        return nullptr;
    }
    Ref keep = Ref::Borrow(self);
    switch (RL(self).RestoreAll(lr::ThreadKey(), depth, zeqkit::Signals::kHandle)) {
        case lr::Acq::kOk:
            Py_RETURN_NONE;
        case lr::Acq::kInterrupted:
            return nullptr;
        default:
            PyErr_SetString(PyExc_RuntimeError, "cannot take the lock again: it was closed");
            return nullptr;
    }
}

PyMethodDef kRLockMethods[] = {
    {"acquire", ZEQ_FASTCALL(RLockAcquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1): takes the lock (again, for its holder); whether it was taken."},
    {"release", RLockRelease, METH_NOARGS, "Gives one take back; RuntimeError when the caller does not hold it."},
    {"__enter__", RLockEnter, METH_NOARGS, nullptr},
    {"__exit__", ZEQ_FASTCALL(RLockExit), METH_FASTCALL, nullptr},
    {"locked", RLockLocked, METH_NOARGS, "Whether some thread holds the lock."},
    {"_is_owned", RLockIsOwned, METH_NOARGS, "Whether the calling thread holds the lock."},
    {"_release_save", RLockReleaseSave, METH_NOARGS, "Gives every take of the calling thread back; the saved state."},
    {"_acquire_restore", RLockAcquireRestore, METH_O, "Takes the lock again as _release_save left it."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kRLockSlots[] = {
    {Py_tp_doc, const_cast<char*>("Lock re-entrant for its holder thread; waits detach from the interpreter.")},
    {Py_tp_new, reinterpret_cast<void*>(RLockNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(RLockDealloc)},
    {Py_tp_methods, kRLockMethods},
    {0, nullptr},
};
std::string g_rlockName = std::string(kMod) + "_NativeRLock";
PyType_Spec kRLockSpec = {g_rlockName.c_str(), static_cast<int>(sizeof(lr::RLockObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kRLockSlots};

PyObject* NewObject(PyTypeObject* t) { return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(t)); }

// ------------------------------------------------------ _LockResourceBase

lr::BaseState& St(PyObject* self) { return lr::St(self); }

PyObject* BaseNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&St(o)) lr::BaseState();
    return o;
}

void BaseDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    lr::BaseState& st = St(self);
    Py_CLEAR(st.resLock);
    Py_CLEAR(st.apiLock);
    st.~BaseState();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The base constructor. Runs once per object; a later call changes nothing.
// Takes no lock: the run-once mark is claimed by one compare-and-swap, and the
// locks it creates are published (valid) only after they exist. A mutex
// created taken is acquired here by the creating thread.
int Init(PyObject* self, PyObject* kind, PyObject* initialCount) {
    lr::BaseState& st = St(self);
    bool expected = false;
    if (!st.setUp.compare_exchange_strong(expected, true)) return 0;

    long long k = 0;
    const int isKind = PyObject_IsInstance(kind, refs->kindEnum);
    if (isKind < 0) return -1;
    if (isKind) {
        k = PyLong_AsLongLong(kind);
        if (k == -1 && PyErr_Occurred()) return -1;
    }
    long long n = -1;
    if (initialCount && PyLong_Check(initialCount) && !PyBool_Check(initialCount)) {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(initialCount, &overflow);
        if (n == -1 && PyErr_Occurred()) return -1;
        if (overflow) n = -1;
    }
    bool ok = false;
    switch (k) {
        case lr::kSemaphore: ok = n >= 0; break;
        case lr::kBoundedSemaphore: ok = n >= 1; break;
        case lr::kMutex: ok = n == 0 || n == 1; break;
        default: break;
    }
    if (!ok) return 0;

    st.kind = static_cast<int>(k);
    st.initialCount = n;
    st.counter.store(n, std::memory_order_relaxed);
    Ref api(NewObject(refs->rlockType));
    if (!api) return -1;
    RL(api.get()).Name(zeqkit::LockRank::kObject, "resource API lock");
    Ref res;
    if (k == lr::kMutex) {
        res = Ref(NewObject(refs->rlockType));
        if (!res) return -1;
        RL(res.get()).Name(zeqkit::LockRank::kObject, "mutex resource lock");
        // Created taken: held once by the creating thread (a new lock is free).
        if (n == 1 && !RL(res.get()).TryAcquire(lr::ThreadKey())) {
            PyErr_SetString(PyExc_RuntimeError, "a new mutex could not be taken");
            return -1;
        }
    } else {
        Ref args(Py_BuildValue("(LL)", n, k == lr::kBoundedSemaphore ? n : -1LL));
        if (!args) return -1;
        res = Ref(PyObject_Call(reinterpret_cast<PyObject*>(refs->semType), args.get(), nullptr));
        if (!res) return -1;
    }
    st.api = &RL(api.get());
    if (k == lr::kMutex) st.rlock = &RL(res.get());
    else st.sem = &Sem(res.get());
    st.apiLock = api.release();
    st.resLock = res.release();
    st.valid.store(true, std::memory_order_release);
    return 0;
}

int BaseInit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"resType_", "initialCount_", nullptr};
    PyObject* kind = nullptr;
    PyObject* count = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:_LockResourceBase", const_cast<char**>(kw), &kind, &count))
        return -1;
    return Init(self, kind, count);
}

// Marks the resource invalid and closes its resource lock: every waiter
// returns, nothing waits. Called with the API lock held by the native
// clean-ups (module lockres), with no lock by the base's own _CleanUp.
void BaseCleanUp(PyObject* self) {
    lr::BaseState& st = St(self);
    st.valid.store(false, std::memory_order_release);
    if (st.sem) st.sem->Close();
    if (st.rlock) st.rlock->Close();
}

// ------------------------------------------------------------ public forms
//
// Take, Give and the other public forms take no lock of their own: they run
// the hooks, and the hooks take the resource lock and the API lock. They are
// called with no lock of the resource held, except Give, which the native
// clean-ups call with the API lock held to give back outstanding takes.

bool Valid(PyObject* self) { return St(self).valid.load(std::memory_order_acquire); }

PyObject* Take(PyObject* self) {
    if (!Valid(self)) Py_RETURN_FALSE;
    const lr::Hooks* h = St(self).hooks;
    return h ? h->Take(self) : PyObject_CallMethodNoArgs(self, refs->sTake);
}

PyObject* Give(PyObject* self) {
    if (!Valid(self)) Py_RETURN_FALSE;
    const lr::Hooks* h = St(self).hooks;
    return h ? h->Give(self) : PyObject_CallMethodNoArgs(self, refs->sGive);
}

PyObject* MethTake(PyObject* self, PyObject*) { return Take(self); }
PyObject* MethGive(PyObject* self, PyObject*) { return Give(self); }

PyObject* MethTakeNowait(PyObject* self, PyObject*) {
    if (!Valid(self)) Py_RETURN_FALSE;
    const lr::Hooks* h = St(self).hooks;
    return h ? h->TakeNowait(self) : PyObject_CallMethodNoArgs(self, refs->sTakeNowait);
}

PyObject* MethTakeWait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("TakeWait", {"timeout_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (!Valid(self)) Py_RETURN_FALSE;
    const lr::Hooks* h = St(self).hooks;
    return h ? h->TakeWait(self, a[0]) : PyObject_CallMethodOneArg(self, refs->sTakeWait, a[0]);
}

// No lock: the run-once mark is an atomic exchange; _CleanUp takes what it needs.
PyObject* MethCleanUp(PyObject* self, PyObject*) {
    if (St(self).cleanedUp.exchange(true)) Py_RETURN_NONE;
    Ref r(PyObject_CallMethodNoArgs(self, refs->sCleanUp));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// The text form, or the empty text when _ToString gives none.
PyObject* MethToString(PyObject* self, PyObject*) {
    Ref r(PyObject_CallMethodNoArgs(self, refs->sToString));
    if (!r) return nullptr;
    if (PyUnicode_Check(r.get())) return r.release();
    return PyUnicode_FromString("");
}

PyObject* BaseStr(PyObject* self) { return MethToString(self, nullptr); }

// ------------------------------------------------------------ base hooks

PyObject* HookFalse(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* HookTakeWait(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_TakeWait", {"timeout_"}, 1, args, nargs, kwnames, a)) return nullptr;
    Py_RETURN_FALSE;
}
PyObject* HookTryRelease(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_TryRelease", {"maxTryNum_"}, 0, args, nargs, kwnames, a)) return nullptr;
    return PyLong_FromLong(0);
}
PyObject* HookToString(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* HookCleanUp(PyObject* self, PyObject*) {
    BaseCleanUp(self);
    Py_RETURN_NONE;
}

// Counter changes; callers hold the API lock.
PyObject* IncCounter(PyObject* self, PyObject*) {
    St(self).counter.fetch_add(1, std::memory_order_relaxed);
    Py_RETURN_NONE;
}
PyObject* DecCounter(PyObject* self, PyObject*) {
    St(self).counter.fetch_sub(1, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

// --------------------------------------------------------- class level

PyObject* HelperA(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyObject* DepInjection(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref meth(PyObject_GetAttr(cls, refs->sClsDepInjection));
    if (!meth) return nullptr;
    return PyObject_Vectorcall(meth.get(), args, nargs, kwnames);
}

// Stores the guard switch on eInject; the answer is always True.
PyObject* ClsDepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_ClsDepInjection", {"dinjCmd_", "bGuardEnabled_"}, 1, args, nargs, kwnames, a))
        return nullptr;
    if (a[0] == refs->eInject) {
        int on = 0;
        if (a[1]) {
            on = PyObject_IsTrue(a[1]);
            if (on < 0) return nullptr;
        }
        refs->guardEnabled.store(on == 1, std::memory_order_release);
    }
    Py_RETURN_TRUE;
}

PyObject* IsGuardEnabled(PyObject*, PyObject*) {
    return PyBool_FromLong(refs->guardEnabled.load(std::memory_order_acquire));
}

// ------------------------------------------------------------ properties


PyObject* GetResLock(PyObject* self, void*) { return OrNone(St(self).resLock); }
PyObject* GetApiLock(PyObject* self, void*) { return OrNone(St(self).apiLock); }
PyObject* GetCounter(PyObject* self, void*) {
    return PyLong_FromLongLong(St(self).counter.load(std::memory_order_relaxed));
}
PyObject* GetIsValid(PyObject* self, void*) { return PyBool_FromLong(Valid(self)); }
PyObject* GetIsBounded(PyObject* self, void*) { return PyBool_FromLong(St(self).kind == lr::kBoundedSemaphore); }
PyObject* GetInitialCount(PyObject* self, void*) {
    const lr::BaseState& st = St(self);
    if (!st.kind) Py_RETURN_NONE;
    return PyLong_FromLongLong(st.initialCount);
}
PyObject* GetResType(PyObject* self, void*) {
    const lr::BaseState& st = St(self);
    if (!st.kind) Py_RETURN_NONE;
    return PyObject_CallFunction(refs->kindEnum, "i", st.kind);
}

PyMethodDef kBaseMethods[] = {
    {"Take", MethTake, METH_NOARGS, "Takes the resource, waiting without limit."},
    {"TakeWait", ZEQ_FASTCALL(MethTakeWait), METH_FASTCALL | METH_KEYWORDS,
     "TakeWait(timeout_): takes the resource, waiting at most timeout_; whether it was taken."},
    {"TakeNowait", MethTakeNowait, METH_NOARGS, "Takes the resource if that needs no wait; whether it was taken."},
    {"Give", MethGive, METH_NOARGS, "Gives the resource back."},
    {"CleanUp", MethCleanUp, METH_NOARGS, "Runs _CleanUp once."},
    {"ToString", MethToString, METH_NOARGS, "The text form, or the empty text."},
    {"_Take", HookFalse, METH_NOARGS, nullptr},
    {"_TakeWait", ZEQ_FASTCALL(HookTakeWait), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_TakeNowait", HookFalse, METH_NOARGS, nullptr},
    {"_Give", HookFalse, METH_NOARGS, nullptr},
    {"_TryRelease", ZEQ_FASTCALL(HookTryRelease), METH_FASTCALL | METH_KEYWORDS,
     "_TryRelease(maxTryNum_=1): takes given back on behalf of an ended task; none here."},
    {"_ToString", HookToString, METH_NOARGS, nullptr},
    {"_CleanUp", HookCleanUp, METH_NOARGS,
     "The base's clean-up: the resource becomes unusable and every waiter returns."},
    {"_IncCounter", IncCounter, METH_NOARGS, "Raises the take counter by one (under the API lock)."},
    {"_DecCounter", DecCounter, METH_NOARGS, "Lowers the take counter by one (under the API lock)."},
    {"_HelperA", HelperA, METH_NOARGS | METH_STATIC, "Whether misuse and failed releases are reported."},
    {"_DepInjection", ZEQ_FASTCALL(DepInjection), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "Forwards to _ClsDepInjection of the class it is called on."},
    {"_ClsDepInjection", ZEQ_FASTCALL(ClsDepInjection), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_ClsDepInjection(dinjCmd_, bGuardEnabled_=None): stores the guard switch on eInject."},
    {"_IsGuardEnabled", IsGuardEnabled, METH_NOARGS | METH_STATIC, "The guard switch stored on eInject."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBaseGetSet[] = {
    {"_resLock", GetResLock, nullptr, "The lock takers wait on; None for an invalid resource.", nullptr},
    {"_apiLock", GetApiLock, nullptr, "The re-entrant bookkeeping lock; None for an invalid resource.", nullptr},
    {"_counter", GetCounter, nullptr, "The take counter.", nullptr},
    {"_isValid", GetIsValid, nullptr, "Whether the resource was built and is usable.", nullptr},
    {"isBoundedSemaphore", GetIsBounded, nullptr, "Whether the kind is eBoundedSemaphore.", nullptr},
    {"initialCount", GetInitialCount, nullptr, "The initial count given to the constructor.", nullptr},
    {"_resType", GetResType, nullptr, "The resource kind, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBaseSlots[] = {
    {Py_tp_doc, const_cast<char*>("Base of the synchronisation resources (semaphores and mutex).")},
    {Py_tp_new, reinterpret_cast<void*>(BaseNew)},
    {Py_tp_init, reinterpret_cast<void*>(BaseInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(BaseDealloc)},
    {Py_tp_str, reinterpret_cast<void*>(BaseStr)},
    {Py_tp_methods, kBaseMethods},
    {Py_tp_getset, kBaseGetSet},
    {0, nullptr},
};
std::string g_baseName = std::string(kMod) + "_LockResourceBase";
PyType_Spec kBaseSpec = {g_baseName.c_str(), static_cast<int>(sizeof(lr::BaseObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, kBaseSlots};


PyTypeObject* MakeType(PyType_Spec* spec) {
    PyObject* t = PyType_FromSpec(spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

ZEQKIT_MODULE(lockresb, m) {
    refs.Create();
    m.doc() = "Base of the synchronisation resources and the host lock classes.";
    py::object threading = py::module_::import("threading");
    m.attr("_PyRLock") = threading.attr("RLock");
    m.attr("_PySemaphore") = threading.attr("Semaphore");
    py::module_ ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    m.attr("_EDepInjCmd") = ct.attr("_EDepInjCmd");
    refs->eInject = zeqkit::Keep(ct.attr("_EDepInjCmd").attr("eInject"));

    refs->sTake = Intern("_Take");
    refs->sTakeWait = Intern("_TakeWait");
    refs->sTakeNowait = Intern("_TakeNowait");
    refs->sGive = Intern("_Give");
    refs->sCleanUp = Intern("_CleanUp");
    refs->sToString = Intern("_ToString");
    refs->sClsDepInjection = Intern("_ClsDepInjection");

    refs->semType = MakeType(&kSemSpec);
    refs->rlockType = MakeType(&kRLockSpec);
    refs->baseType = MakeType(&kBaseSpec);
    m.attr("_NativeSemaphore") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->semType));
    m.attr("_NativeRLock") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->rlockType));

    {
        zeqkit::ClassBuilder b(m, "_ELockResType", py::make_tuple(ct.attr("_FwIntEnum")));
        b.Attr("eSemaphore", py::int_(static_cast<int>(lr::kSemaphore)));
        b.Attr("eBoundedSemaphore", py::int_(static_cast<int>(lr::kBoundedSemaphore)));
        b.Attr("eMutex", py::int_(static_cast<int>(lr::kMutex)));
        py::object e = b.Build({py::module_::import("enum").attr("unique")});
        e.attr("__qualname__") = "_LockResourceBase._ELockResType";
        refs->kindEnum = zeqkit::Keep(e);
        // Nested in the base class only.
        py::delattr(m, "_ELockResType");
    }
    PyObject* baseDict = PyType_GetDict(refs->baseType);
    if (!baseDict) throw py::error_already_set();
    const int rc = PyDict_SetItemString(baseDict, "_ELockResType", refs->kindEnum);
    Py_DECREF(baseDict);
    if (rc < 0) throw py::error_already_set();
    PyType_Modified(refs->baseType);
    m.attr("_LockResourceBase") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->baseType));

    refs->api.version = lr::kApiVersion;
    refs->api.baseType = refs->baseType;
    refs->api.Init = Init;
    refs->api.BaseCleanUp = BaseCleanUp;
    refs->api.Take = Take;
    refs->api.Give = Give;
    refs->api.rlockType = refs->rlockType;
    refs->api.semType = refs->semType;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, lr::kApiName) < 0) throw py::error_already_set();
}
