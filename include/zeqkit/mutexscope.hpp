// Running code under a lock: the one way the modules do it.
//
//   WithMutex(api, lock, body)          runs body() while lock is held
//   UnderMutex(api, lock, body, unheld) the same for pybind11 code: body's
//                                       answer, or unheld()'s when the lock
//                                       refused; errors thrown
//   MutexHold                           the scope both are made of, for a
//                                       locked section too long for a body
//
// The lock is either
//   - a synchronisation resource (an instance of the resource base of module
//     lockresb: a _Mutex, a semaphore), taken and given through the base's
//     public Take and Give (native for the native classes; the _Take/_Give
//     of a subclass defined in the interpreter otherwise). A thread that has
//     to wait detaches from the interpreter; on the main thread the wait
//     lets the signal handlers run and ends with their exception;
//   - the interpreter-visible re-entrant lock _NativeRLock of lockresb,
//     taken and given natively, exactly as its acquire() and release() do;
//   - anything else (threading.RLock, a double of a test) as a context
//     manager: __enter__() before, __exit__(None, None, None) after. An
//     __enter__ cannot refuse.
// api may be null in a module that never sees a resource.
//
// A take can be refused: the resource's owner may have cleaned it up, which
// releases every waiter with a failed take. The caller must branch on how
// the take went (the answers are [[nodiscard]], and the modules are built
// with -Werror=unused-result):
//   Under::kRan     the lock was held while body ran
//   Under::kUnheld  the lock refused the take: body did not run, no error is
//                   set. The caller answers as its context says (usually as
//                   for a cleaned-up object); locked code never runs unlocked
//   Under::kError   an error is set: the take raised (body did not run), or
//                   giving the lock back raised after body ran
// The lock is given back on every way out of body (a return, a C++
// exception, an interpreter error left set: that error is kept, and an
// error of the give itself is then dropped).
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <zeqkit/fastcall.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/capi/lockres.hpp>

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

namespace zeqkit {

// The resource base's table; null with an exception set when it is missing.
inline const lockres::BaseApi* ImportLockResApi() {
    return ImportApi<lockres::BaseApi>(lockres::kModule, lockres::kApiName, lockres::kApiVersion);
}

// The resource base's table when module lockresb is loaded already, without
// importing it (null, no error set, when it is not): for a module that must
// not import lockresb but may be handed its locks (a _NativeRLock exists
// only once lockresb is loaded). A cold path: the caller keeps the answer.
inline const lockres::BaseApi* LoadedLockResApi() {
    static constexpr const char* kFull = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb";
    PendingException pending;
    Ref name(PyUnicode_FromString(kFull));
    Ref mod(name ? PyImport_GetModule(name.get()) : nullptr);
    const lockres::BaseApi* api = nullptr;
    if (mod) {
        Ref cap(PyObject_GetAttrString(mod.get(), "_CAPI"));
        if (cap) api = static_cast<const lockres::BaseApi*>(PyCapsule_GetPointer(cap.get(), lockres::kApiName));
        if (api && api->version != lockres::kApiVersion) api = nullptr;
    }
    PyErr_Clear();
    return api;
}

// The same kept by such a module (in its module state): noted when a lock is
// handed in (Note, a cold path), read per take (Get, one atomic load). Null
// until a lock came while lockresb was loaded: no _NativeRLock existed
// before, so every lock handed in earlier goes the generic way.
class LateLockResApi {
public:
    void Note() {
        if (m_api.load(std::memory_order_acquire)) return;
        if (const lockres::BaseApi* api = LoadedLockResApi()) m_api.store(api, std::memory_order_release);
    }
    const lockres::BaseApi* Get() const { return m_api.load(std::memory_order_acquire); }

private:
    std::atomic<const lockres::BaseApi*> m_api{nullptr};
};

// How running code under a lock went (see above).
enum class Under { kRan, kUnheld, kError };

// A lock held for a scope: taken by Take, given back by Give or at the end
// of the scope.
class MutexHold {
public:
    MutexHold() = default;
    ~MutexHold() {
        if (!m_lock) return;
        // A C++ exception may be on its way: nothing may be left set.
        if (Give() < 0) PyErr_WriteUnraisable(nullptr);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    // Takes lock (a strong reference is kept while it is held): kRan when
    // held, kUnheld when refused, kError with an error set. At most once.
    [[nodiscard]] Under Take(const lockres::BaseApi* api, PyObject* lock) {
        if (api && Py_IS_TYPE(lock, api->rlockType)) return TakeNative(lock);
        m_resource = api && PyObject_TypeCheck(lock, api->baseType);
        PyObject* r = m_resource ? api->Take(lock) : PyObject_CallMethodNoArgs(lock, ZEQ_NAME("__enter__").ptr());
        if (!r) return Under::kError;
        const bool held = !m_resource || r == Py_True;
        Py_DECREF(r);
        if (!held) return Under::kUnheld;
        m_api = api;
        m_lock = Py_NewRef(lock);
        return Under::kRan;
    }
    bool held() const { return m_lock != nullptr; }

    // Gives the lock back now (nothing when not held). An error that was set
    // is kept (the give's own error is then dropped): 0. -1 with the give's
    // error set when no error was set before.
    [[nodiscard]] int Give() {
        PyObject* lock = m_lock;
        if (!lock) return 0;
        m_lock = nullptr;
        if (m_native) {
            m_native = false;
            const bool given = lockres::NativeLock(lock).Release(ThreadKey());
            Py_DECREF(lock);
            if (given || PyErr_Occurred()) return 0;
            PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
            return -1;
        }
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* r = m_resource ? m_api->Give(lock)
                                 : PyObject_CallMethodObjArgs(lock, ZEQ_NAME("__exit__").ptr(), Py_None, Py_None,
                                                              Py_None, nullptr);
        Py_DECREF(lock);
        int rc = 0;
        if (r) {
            Py_DECREF(r);
        } else if (pending) {
            PyErr_Clear();
        } else {
            rc = -1;
        }
        if (pending) PyErr_SetRaisedException(pending);
        return rc;
    }

private:
    // A _NativeRLock, as its acquire() without arguments takes it: the wait
    // detaches and, on the main thread, ends with a signal handler's error.
    Under TakeNative(PyObject* lock) {
        Py_INCREF(lock);  // kept while taken and held
        switch (lockres::NativeLock(lock).Acquire(ThreadKey(), -1, Signals::kHandle)) {
            case Acq::kOk:
                m_native = true;
                m_lock = lock;
                return Under::kRan;
            case Acq::kInterrupted:
                Py_DECREF(lock);
                return Under::kError;
            default:
                Py_DECREF(lock);
                return Under::kUnheld;
        }
    }

    const lockres::BaseApi* m_api = nullptr;
    PyObject* m_lock = nullptr;  // strong while held
    bool m_resource = false;
    bool m_native = false;       // a _NativeRLock taken natively
};

// Takes lock into hold for a caller to which a refused take is an error (a
// lock handed in by another object, which has no clean-up of its own to
// answer for): 0 when held; -1 with the take's error, or with a
// RuntimeError naming what when the lock refused.
[[nodiscard]] inline int TakeOrRaise(MutexHold& hold, const lockres::BaseApi* api, PyObject* lock, const char* what) {
    switch (hold.Take(api, lock)) {
        case Under::kRan:
            return 0;
        case Under::kUnheld:
            PyErr_Format(PyExc_RuntimeError, "%s refused to be taken", what);
            return -1;
        case Under::kError:
            break;
    }
    return -1;
}

// Runs read() (acquire loads of atomics that only holders of lock write;
// references it takes are its own) as if under lock, without taking it: true
// when lock is a _NativeRLock that no thread held from before the loads
// until after them, so the loads form a state some holder left. False
// otherwise (another kind of lock, or held meanwhile): the caller drops what
// read() got, takes the lock and reads again, and so waits for a holder as a
// take does. Readers on many threads then share the lock's memory without
// writing it.
template <typename ReadFn>
[[nodiscard]] bool ReadAsUnder(const lockres::BaseApi* api, PyObject* lock, ReadFn&& read) {
    if (!api || !Py_IS_TYPE(lock, api->rlockType)) return false;
    return lockres::NativeLock(lock).ReadUnheld(std::forward<ReadFn>(read));
}

// Runs body() (returning nothing; its own results go through its captures)
// while lock is held.
template <typename Body>
[[nodiscard]] Under WithMutex(const lockres::BaseApi* api, PyObject* lock, Body&& body) {
    MutexHold hold;
    const Under taken = hold.Take(api, lock);
    if (taken != Under::kRan) return taken;
    std::forward<Body>(body)();
    return hold.Give() < 0 ? Under::kError : Under::kRan;
}

// The pybind11 form: body's answer (as the type unheld() answers) when the
// lock was held, unheld()'s when it refused; the error of a take or a give
// is thrown.
template <typename Body, typename Unheld>
auto UnderMutex(const lockres::BaseApi* api, pybind11::handle lock, Body&& body, Unheld&& unheld)
    -> decltype(unheld()) {
    using R = decltype(unheld());
    if constexpr (std::is_void_v<R>) {
        switch (WithMutex(api, lock.ptr(), std::forward<Body>(body))) {
            case Under::kRan: return;
            case Under::kUnheld: return unheld();
            case Under::kError: break;
        }
        throw pybind11::error_already_set();
    } else {
        std::optional<R> res;
        switch (WithMutex(api, lock.ptr(), [&] { res.emplace(body()); })) {
            case Under::kRan: return std::move(*res);
            case Under::kUnheld: return unheld();
            case Under::kError: break;
        }
        throw pybind11::error_already_set();
    }
}

}  // namespace zeqkit
