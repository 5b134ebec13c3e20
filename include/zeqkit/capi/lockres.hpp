// Native table and object layouts of the synchronisation-resource base
// (module lockresb), shared with the resource classes (module lockres) and
// with every module that uses the interpreter-visible re-entrant lock
// _NativeRLock (for example the atomic integer of commontypes2).
// Keeps no process-wide state.
#pragma once

#include <zeqkit/capsule.hpp>
#include <zeqkit/lock.hpp>

#include <atomic>

namespace zeqkit::lockres {

using zeqkit::Acq;
using zeqkit::CountingSem;
using zeqkit::ReentrantGuard;
using zeqkit::ReentrantLock;
using zeqkit::RuntimeID;
using zeqkit::ThreadKey;

// ------------------------------------------------------ interpreter objects

// _NativeSemaphore, handed out as the resource lock of the semaphores.
struct SemLockObject {
    PyObject_HEAD
    CountingSem sem;
};

// _NativeRLock: the interpreter-visible re-entrant lock, with the surface of
// threading.RLock that callers use (acquire/release, the context manager,
// locked, and _is_owned/_release_save/_acquire_restore for
// threading.Condition). Handed out as the API lock of every resource, the
// resource lock of the mutex and the lock of an atomic integer.
struct RLockObject {
    PyObject_HEAD
    ReentrantLock lock;
};

inline ReentrantLock& NativeLock(PyObject* rlockObject) {
    return reinterpret_cast<RLockObject*>(rlockObject)->lock;
}

enum Kind : int { kSemaphore = 1, kBoundedSemaphore = 2, kMutex = 3 };

// Native operations of a resource class, run by the public forms of the
// base when the object's class is that native class itself (a subclass
// defined in the interpreter may override the hooks and goes the generic way).
struct Hooks {
    PyObject* (*Take)(PyObject* self);
    PyObject* (*TakeWait)(PyObject* self, PyObject* timeout);
    PyObject* (*TakeNowait)(PyObject* self);
    PyObject* (*Give)(PyObject* self);
};

struct BaseState {
    std::atomic<bool> setUp{false};     // the constructor ran
    std::atomic<bool> valid{false};     // built and usable
    std::atomic<bool> cleanedUp{false}; // CleanUp ran its hook
    int kind = 0;
    long long initialCount = 0;
    std::atomic<long long> counter{0};  // changed under the API lock only
    PyObject* resLock = nullptr;        // SemLockObject or RLockObject, kept to the end
    PyObject* apiLock = nullptr;        // RLockObject, kept to the end
    // The resource lock (sem or rlock): rank 2, the lock of the resource
    // object. Takers wait on it with no other lock of the resource held. A
    // mutex's holder keeps it across whatever its caller runs and may take
    // the API lock and any lock later in the order; a semaphore's units have
    // no holder.
    CountingSem* sem = nullptr;         // inside resLock for the semaphore kinds
    ReentrantLock* rlock = nullptr;     // inside resLock for the mutex
    // The API lock: rank 2, inner to the resource lock (taken after a take
    // of the resource lock succeeded, or without it), never held while
    // waiting on the resource lock. Its holder changes the counter and a
    // mutex's holder, releases units or the resource lock without waiting,
    // gives back outstanding takes through the public Give (which takes it
    // again: re-entrant) and closes the resource lock; it makes no report
    // and runs no code of the caller's, except the _Give of a subclass
    // defined in the interpreter while a clean-up gives takes back. It is
    // never closed, so a guard of it always holds it.
    ReentrantLock* api = nullptr;       // inside apiLock
    const Hooks* hooks = nullptr;       // set for the native classes themselves
};

struct BaseObject {
    PyObject_HEAD
    BaseState st;
};

inline BaseState& St(PyObject* self) { return reinterpret_cast<BaseObject*>(self)->st; }

// Table of the base module, published as its _CAPI.
inline constexpr const char* kModule = "_rfw.fwssys.fwcore.ipc.ipcp.lockresb";
inline constexpr const char* kApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb._CAPI";
inline constexpr int kApiVersion = 2;

struct BaseApi {
    int version;
    PyTypeObject* baseType;
    // Base constructor: kind (an _ELockResType member) and initial count.
    // 0 on success (valid or not), -1 with an exception set.
    int (*Init)(PyObject* self, PyObject* kind, PyObject* initialCount);
    // The base's own clean-up hook: the resource is no longer usable and
    // every thread still waiting on its resource lock returns.
    void (*BaseCleanUp)(PyObject* self);
    // Public forms, as called on the object.
    PyObject* (*Take)(PyObject* self);
    PyObject* (*Give)(PyObject* self);
    // The lock types; a new lock is PyObject_CallNoArgs of its type.
    PyTypeObject* rlockType;  // _NativeRLock (layout RLockObject)
    PyTypeObject* semType;    // _NativeSemaphore (layout SemLockObject)
};

}  // namespace zeqkit::lockres
