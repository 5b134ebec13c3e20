// The native locks of the tree, for code that runs attached to the
// free-threaded interpreter: a scoped PyMutex hold, the waiting machinery,
// the counting semaphore and the one re-entrant lock (ReentrantLock) every
// module uses. Pure C API; keeps no process-wide state of its own (the
// per-thread id cache of RuntimeID is explained there).
//
// Rules every primitive here keeps:
//   - the uncontended path is a compare-and-swap, no system call;
//   - a thread that has to wait detaches from the interpreter first, so a
//     waiting thread never holds up a stop-the-world pause, and a lock may
//     be held across calls into the interpreter;
//   - the small internal std::mutex of a primitive is never held by a thread
//     that is attached and waits for something else, and no interpreter call
//     is made while it is held.
//
// Lock order of the tree: a thread that holds a lock takes only locks that
// come later in this order, never an earlier one:
//   1. creation locks of singletons (one per module),
//   2. the lock of an object (a resource's API lock, a holder's lock, the
//      courier lock, the text store lock), outer object before inner,
//   3. leaf locks (PyMutexGuard, a resource lock taken without waiting):
//      no other lock and no call into the interpreter while held.
// Each lock says at its declaration which rank it has and what its holder
// may call.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zeqkit {

// Scoped hold of a PyMutex. A thread that has to wait for the mutex detaches
// from the interpreter while it waits.
class PyMutexGuard {
public:
    explicit PyMutexGuard(PyMutex& m) : m_m(m) { PyMutex_Lock(&m_m); }
    ~PyMutexGuard() { PyMutex_Unlock(&m_m); }
    PyMutexGuard(const PyMutexGuard&) = delete;
    PyMutexGuard& operator=(const PyMutexGuard&) = delete;

private:
    PyMutex& m_m;
};

// Key of the calling thread for lock ownership: never 0 for a live thread.
inline unsigned long ThreadKey() { return PyThread_get_thread_ident(); }

// Runtime id of the calling thread: the operating system's thread id. Read
// once per thread (the system call behind it is not free) and kept in a
// per-thread cache. A forked child runs on the thread that called fork,
// which brings its cache along; a child handler, registered once per
// library while the library loads, clears the cache of that thread, so the
// child reads its own id. Nothing here is shared between threads: the cache
// is per thread and the registration is made once and never changed.
namespace detail {
inline thread_local long long t_runtimeId = -1;
inline void ForgetRuntimeID() noexcept { t_runtimeId = -1; }
inline const bool kRuntimeIdForkHook = pthread_atfork(nullptr, nullptr, &ForgetRuntimeID) == 0;
}  // namespace detail

inline long long RuntimeID() {
    long long tid = detail::t_runtimeId;
    if (tid < 0) tid = detail::t_runtimeId = static_cast<long long>(PyThread_get_thread_native_id());
    return tid;
}

// Outcome of an acquisition.
enum class Acq { kOk, kTimedOut, kClosed };

// Wait limits are given in nanoseconds: < 0 without limit, 0 no wait.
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

// Shared waiting machinery of the primitives. TryFn tries one acquisition
// without waiting and returns whether it succeeded.
//
// A releaser wakes one sleeper. With singleWake (a lock of one unit) it does
// so only while no woken sleeper is still on its way: that one tries again,
// and if it loses the race, the winner's release wakes the next.
struct WaitCore {
    std::atomic<int> waiters{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> woken{false};
    std::mutex m;  // leaf: guards the sleep only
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

// The re-entrant lock of the tree: its holder thread may take it again; each
// take needs its own release, and only the holder thread may release. The
// interpreter-visible form is _NativeRLock (module lockresb, see
// capi/lockres.hpp).
//
// Readers of data the lock guards may read without taking it (ReadUnheld)
// when that data is held in atomics that only holders write: a take turns
// the lock's generation odd before the holder writes anything, the last
// release turns it even again after everything was written, and a read
// counts only when the generation was even and unchanged around it. Such a
// read writes nothing, so readers on many threads do not contend for the
// lock's memory; a reader that finds the lock held takes it as usual and
// so waits for the holder.
class ReentrantLock {
public:
    // Runs read() (loads of guarded atomics only) and answers whether its
    // loads form a state some holder left: true when no thread held the
    // lock from before the loads until after them. False when the lock was
    // held or taken meanwhile: the caller takes the lock and reads again.
    template <typename ReadFn>
    bool ReadUnheld(ReadFn&& read) const {
        const unsigned long gen = m_gen.load(std::memory_order_acquire);
        if (gen & 1u) return false;
        read();
        std::atomic_thread_fence(std::memory_order_acquire);
        return m_gen.load(std::memory_order_relaxed) == gen;
    }

    bool TryAcquire(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_depth;
            return true;
        }
        return TryTake(me);
    }
    // ns: < 0 without limit, 0 no wait, > 0 at most that long.
    Acq Acquire(unsigned long me, long long ns) {
        if (TryAcquire(me)) return Acq::kOk;
        return m_wait.Wait(ns, [this, me] { return TryTake(me); });
    }
    // False when the calling thread does not hold the lock.
    bool Release(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) != me) return false;
        if (--m_depth > 0) return true;
        m_gen.store(m_gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);  // even: free
        m_owner.store(0, std::memory_order_seq_cst);
        m_wait.WakeOne(true);
        return true;
    }
    // The calling thread's takes, all given back at once (0 when it does not
    // hold the lock); RestoreAll takes the lock again with that many takes.
    long long ReleaseAll(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) != me) return 0;
        const long long depth = m_depth;
        m_depth = 1;
        Release(me);
        return depth;
    }
    void RestoreAll(unsigned long me, long long depth) {
        Acquire(me, -1);
        m_depth = depth;
    }

    // Shorthands for the calling thread, waiting without limit.
    void Lock() { Acquire(ThreadKey(), -1); }
    void Unlock() { Release(ThreadKey()); }

    bool IsOwnedBy(unsigned long me) const { return m_owner.load(std::memory_order_relaxed) == me; }
    bool IsLocked() const { return m_owner.load(std::memory_order_acquire) != 0; }
    // Ends every wait: later acquisitions by other threads fail.
    void Close() { m_wait.Close(); }

private:
    bool TryTake(unsigned long me) {
        unsigned long free = 0;
        if (!m_owner.compare_exchange_strong(free, me, std::memory_order_seq_cst)) return false;
        m_depth = 1;
        // Odd: held. Ordered before every write the holder makes.
        m_gen.store(m_gen.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        return true;
    }

    std::atomic<unsigned long> m_owner{0};
    std::atomic<unsigned long> m_gen{0};  // odd while held; written by the holder only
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

}  // namespace zeqkit
