// Native synchronisation resources: the blocking primitives, the object
// layout of the synchronisation-resource base (module lockresb) and the
// table through which the resource classes (module lockres) reach it.
//
// Both modules are separate libraries; they share the layouts below and the
// inline code that works on them. This header keeps no process-wide state.
//
// Rules every primitive here keeps on the free-threaded interpreter:
//   - the uncontended path is a compare-and-swap, no system call;
//   - a thread that has to wait detaches from the interpreter first, so a
//     waiting thread never holds up a stop-the-world pause;
//   - the small internal std::mutex of a primitive is never held by a thread
//     that is attached and waits for something else, and no interpreter call
//     is made while it is held.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zeqkit::lockres {

// ------------------------------------------------------------ thread ids

// Key of the calling thread for lock ownership: never 0 for a live thread.
inline unsigned long ThreadKey() { return PyThread_get_thread_ident(); }

// Runtime id of the calling thread: the operating system's thread id. Read
// once per thread (the system call behind it is not free).
inline long long RuntimeID() {
    static thread_local long long tid = -1;
    if (tid < 0) tid = static_cast<long long>(PyThread_get_thread_native_id());
    return tid;
}

// ------------------------------------------------------------ waiting

// Outcome of an acquisition.
enum class Acq { kOk, kTimedOut, kClosed };

// Wait limit: < 0 without limit, 0 no wait, > 0 nanoseconds.
using Clock = std::chrono::steady_clock;

inline Clock::time_point Deadline(long long ns) {
    const auto now = Clock::now();
    const auto maxLeft = Clock::time_point::max() - now;
    const auto want = std::chrono::nanoseconds(ns);
    return want >= maxLeft ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(want);
}

// Locks an internal mutex from an attached thread: a free mutex is taken at
// once, a busy one is waited for detached.
inline void LockAttached(std::mutex& m) {
    if (m.try_lock()) return;
    Py_BEGIN_ALLOW_THREADS
    m.lock();
    Py_END_ALLOW_THREADS
}

// A short busy wait before a thread detaches and sleeps: the sections that
// hold these primitives are short, so a waiter often gets its turn here.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}
inline constexpr int kSpinTries = 100;

// Shared waiting machinery of both primitives. TryFn tries one
// acquisition without waiting and returns whether it succeeded.
//
// A releaser wakes one sleeper. With singleWake (a lock of one unit) it does
// so only while no woken sleeper is still on its way: that one tries again,
// and if it loses the race, the winner's release wakes the next.
struct WaitCore {
    std::atomic<int> waiters{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> woken{false};
    std::mutex m;
    std::condition_variable cv;

    // Called attached, after a failed try. Detaches before it sleeps.
    template <typename TryFn>
    Acq Wait(long long ns, TryFn tryOnce) {
        if (closed.load(std::memory_order_seq_cst)) return Acq::kClosed;
        if (ns == 0) return Acq::kTimedOut;
        for (int i = 0; i < kSpinTries; ++i) {
            CpuRelax();
            if (tryOnce()) return Acq::kOk;
        }
        Acq res = Acq::kTimedOut;
        Py_BEGIN_ALLOW_THREADS
        {
            const bool limited = ns > 0;
            const auto until = limited ? Deadline(ns) : Clock::time_point::max();
            std::unique_lock<std::mutex> lk(m);
            waiters.fetch_add(1, std::memory_order_seq_cst);
            for (;;) {
                woken.store(false, std::memory_order_seq_cst);
                if (tryOnce()) {
                    res = Acq::kOk;
                    break;
                }
                if (closed.load(std::memory_order_seq_cst)) {
                    res = Acq::kClosed;
                    break;
                }
                if (!limited) {
                    cv.wait(lk);
                } else if (cv.wait_until(lk, until) == std::cv_status::timeout) {
                    woken.store(false, std::memory_order_seq_cst);
                    res = tryOnce() ? Acq::kOk : Acq::kTimedOut;
                    break;
                }
            }
            waiters.fetch_sub(1, std::memory_order_seq_cst);
        }
        Py_END_ALLOW_THREADS
        return res;
    }

    // After a unit became free: wakes one sleeper, if any. Called attached.
    void WakeOne(bool singleWake) {
        if (waiters.load(std::memory_order_seq_cst) == 0) return;
        if (singleWake && woken.exchange(true, std::memory_order_seq_cst)) return;
        LockAttached(m);
        m.unlock();
        cv.notify_one();
    }

    // Ends every wait: waiters return kClosed unless a unit is free for them.
    void Close() {
        closed.store(true, std::memory_order_seq_cst);
        LockAttached(m);
        m.unlock();
        cv.notify_all();
    }
};

// ------------------------------------------------------ counting semaphore

// A counting semaphore; bounded when max >= 0 (a release above max fails).
class CountingSem {
public:
    void Init(long long value, long long max) {
        m_value.store(value, std::memory_order_relaxed);
        m_max = max;
    }
    long long Value() const { return m_value.load(std::memory_order_relaxed); }
    bool IsBounded() const { return m_max >= 0; }

    bool TryAcquire() {
        long long v = m_value.load(std::memory_order_seq_cst);
        while (v > 0) {
            if (m_value.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst)) return true;
        }
        return false;
    }
    // ns: < 0 without limit, 0 no wait, > 0 at most that long.
    Acq Acquire(long long ns) {
        if (TryAcquire()) return Acq::kOk;
        return m_wait.Wait(ns, [this] { return TryAcquire(); });
    }
    // False (and no change) when a bounded semaphore is at its maximum.
    bool Release() {
        if (!ReleaseQuiet()) return false;
        Wake();
        return true;
    }
    // Release without waking a sleeper; Wake() must follow (for example
    // after the caller has left a lock of its own).
    bool ReleaseQuiet() {
        long long v = m_value.load(std::memory_order_seq_cst);
        for (;;) {
            if (m_max >= 0 && v >= m_max) return false;
            if (m_value.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst)) return true;
        }
    }
    void Wake() { m_wait.WakeOne(false); }
    void Close() { m_wait.Close(); }
    bool IsClosed() const { return m_wait.closed.load(std::memory_order_relaxed); }

private:
    std::atomic<long long> m_value{0};
    long long m_max = -1;
    WaitCore m_wait;
};

// --------------------------------------------------------- re-entrant lock

// A lock that its holder thread may take again; each take needs its own
// release, and only the holder thread may release.
class ReentrantLock {
public:
    bool TryAcquire(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_depth;
            return true;
        }
        return TryTake(me);
    }
    Acq Acquire(unsigned long me, long long ns) {
        if (TryAcquire(me)) return Acq::kOk;
        return m_wait.Wait(ns, [this, me] { return TryTake(me); });
    }
    // False when the calling thread does not hold the lock.
    bool Release(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) != me) return false;
        if (--m_depth > 0) return true;
        m_owner.store(0, std::memory_order_seq_cst);
        m_wait.WakeOne(true);
        return true;
    }
    bool IsOwnedBy(unsigned long me) const { return m_owner.load(std::memory_order_relaxed) == me; }
    void Close() { m_wait.Close(); }

private:
    bool TryTake(unsigned long me) {
        unsigned long free = 0;
        if (!m_owner.compare_exchange_strong(free, me, std::memory_order_seq_cst)) return false;
        m_depth = 1;
        return true;
    }

    std::atomic<unsigned long> m_owner{0};
    long long m_depth = 0;  // touched by the holder only
    WaitCore m_wait;
};

// Scoped hold of a re-entrant lock by the calling (attached) thread.
class ReentrantGuard {
public:
    explicit ReentrantGuard(ReentrantLock& l) : m_l(l), m_me(ThreadKey()) { m_l.Acquire(m_me, -1); }
    ~ReentrantGuard() { m_l.Release(m_me); }
    ReentrantGuard(const ReentrantGuard&) = delete;
    ReentrantGuard& operator=(const ReentrantGuard&) = delete;

private:
    ReentrantLock& m_l;
    unsigned long m_me;
};

// ------------------------------------------------------ interpreter objects

// The lock objects the base hands out as _resLock and _apiLock.
struct SemLockObject {
    PyObject_HEAD
    CountingSem sem;
};
struct RLockObject {
    PyObject_HEAD
    ReentrantLock lock;
};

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
    CountingSem* sem = nullptr;         // inside resLock for the semaphore kinds
    ReentrantLock* rlock = nullptr;     // inside resLock for the mutex
    ReentrantLock* api = nullptr;       // inside apiLock
    const Hooks* hooks = nullptr;       // set for the native classes themselves
};

struct BaseObject {
    PyObject_HEAD
    BaseState st;
};

inline BaseState& St(PyObject* self) { return reinterpret_cast<BaseObject*>(self)->st; }

// Table of the base module, published as the capsule below.
inline constexpr const char* kApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb._CAPI";
inline constexpr int kApiVersion = 1;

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
};

}  // namespace zeqkit::lockres
