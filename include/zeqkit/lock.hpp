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
//   - a sleeper sleeps in the kernel on its primitive's wake count, and a
//     wake is one system call: no internal lock is held around either (the
//     small internal std::mutex of a wake list is never held by a thread that
//     is attached and waits for something else, and no interpreter call is
//     made while it is held);
//   - a take reports how it ended (Acq, [[nodiscard]]): a caller that did
//     not get the lock never goes on as if it held it;
//   - a wait that may last (a take of a synchronisation resource, a lock the
//     interpreter's code takes) is made with Signals::kHandle: on the main
//     thread it wakes in short steps, runs the interpreter's signal handlers
//     and ends with the exception one of them raises (Acq::kInterrupted),
//     as threading.Lock.acquire does. Object and leaf locks are held for
//     short sections only and wait with Signals::kDefer (the handlers run
//     once the take is through).
//
// Lock order of the tree: a thread that holds a lock takes only locks that
// come later in this order, never an earlier one:
//   1. creation locks of singletons (one per module),
//   2. the lock of an object (a resource's API lock, a holder's lock, the
//      courier lock, the text store lock), outer object before inner,
//   3. leaf locks (PyMutexGuard, a resource lock taken without waiting):
//      no other lock and no call into the interpreter while held.
// Each lock says at its declaration which rank it has and what its holder
// may call. A build with -DZEQKIT_LOCK_RANKS=ON checks the order: every
// thread keeps the locks it holds with their ranks, and a take that could
// wait for a lock of an earlier rank than one it holds (or for a second lock
// of rank 1, or for any lock while it holds a leaf) ends the process with
// both locks' names. Ranks and names cost nothing in other builds.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <Python.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <source_location>
#include <type_traits>

#ifdef ZEQKIT_LOCK_RANKS
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#endif

// Whether the calling (attached) thread is the main thread of the main
// interpreter, the one that runs the signal handlers. Exported by the
// interpreter, declared in its internal headers only.
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);

namespace zeqkit {

// Ranks of the lock order (see above).
enum class LockRank : int { kCreation = 1, kObject = 2, kLeaf = 3 };

// ------------------------------------------------------------ rank checks
//
// Which lock a rank check names: its name when given, and where it was
// constructed (or, for a PyMutexGuard, where it was taken).
struct LockLabel {
    LockRank rank = LockRank::kObject;
    const char* name = nullptr;
    std::source_location where{};
};

#ifdef ZEQKIT_LOCK_RANKS
namespace lockranks {

// Whether a lock still exists: a lock object may be freed while it is held
// (an interpreter-visible lock dropped by its holder), and its entry then
// counts no more.
using Alive = std::shared_ptr<std::atomic<bool>>;

// One lock the thread holds (a re-entrant lock counts once).
struct Held {
    const void* lock;
    LockLabel label;
    Alive alive;
};
using Stack = std::vector<Held>;
inline constexpr const char* kTag = "zeqkit.lockranks.held";

inline void DeleteStack(PyObject* cap) { delete static_cast<Stack*>(PyCapsule_GetPointer(cap, kTag)); }

// The calling thread's held locks. Kept in the interpreter's per-thread
// dictionary, so that every module of the process sees the same list for a
// thread; null when the thread has no thread state (then nothing is
// checked). Called attached; an exception on its way out is kept.
inline Stack* Locks() {
    if (!PyThreadState_GetUnchecked()) return nullptr;
    PyObject* pending = PyErr_GetRaisedException();
    Stack* st = nullptr;
    static constinit std::atomic<PyObject*> keptKey{nullptr};
    PyObject* key = ::zeqkit::KeptOnce(keptKey, [] { return PyUnicode_InternFromString(kTag); });
    PyObject* d = PyThreadState_GetDict();
    if (d && key) {
        PyObject* cap = nullptr;
        if (PyDict_GetItemRef(d, key, &cap) > 0) {
            st = static_cast<Stack*>(PyCapsule_GetPointer(cap, kTag));
            Py_DECREF(cap);  // the dictionary keeps it
        } else {
            auto* fresh = new Stack();
            cap = PyCapsule_New(fresh, kTag, &DeleteStack);
            if (cap && PyDict_SetItem(d, key, cap) == 0) st = fresh;
            else if (!cap) delete fresh;
            Py_XDECREF(cap);
        }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return st;
}

inline void Describe(char* out, std::size_t n, const LockLabel& l) {
    std::snprintf(out, n, "%s (rank %d, %s:%u)", l.name ? l.name : "unnamed lock", static_cast<int>(l.rank),
                  l.where.file_name(), static_cast<unsigned>(l.where.line()));
}

[[noreturn]] inline void Refuse(const LockLabel& taking, const LockLabel& held, const char* why) {
    char a[512], b[512];
    Describe(a, sizeof a, taking);
    Describe(b, sizeof b, held);
    std::fprintf(stderr, "zeqkit lock order: taking %s while holding %s: %s\n", a, b, why);
    std::fflush(stderr);
    std::abort();
}

// Before a take that may wait: every lock the thread holds must come
// earlier in the order.
inline void CheckTake(const void* lock, const LockLabel& l) {
    Stack* st = Locks();
    if (!st) return;
    std::erase_if(*st, [](const Held& h) { return h.alive && !h.alive->load(std::memory_order_acquire); });
    for (const Held& h : *st) {
        if (h.lock == lock) continue;
        if (h.label.rank == LockRank::kLeaf) Refuse(l, h.label, "a leaf lock is held");
        if (h.label.rank > l.rank) Refuse(l, h.label, "a lock of a later rank is held");
        if (h.label.rank == l.rank && l.rank == LockRank::kCreation)
            Refuse(l, h.label, "two creation locks");
    }
}
inline void OnTaken(const void* lock, const LockLabel& l, const Alive& alive) {
    if (Stack* st = Locks()) st->push_back({lock, l, alive});
}
inline void OnGiven(const void* lock) {
    Stack* st = Locks();
    if (!st) return;
    for (auto it = st->end(); it != st->begin();) {
        --it;
        if (it->lock == lock) {
            st->erase(it);
            return;
        }
    }
}

// At an entry that must not be called with a lock of rank `from` or later
// held (a per-message entry that takes object locks of its own and runs
// receivers' code): ends the process naming the lock held.
inline void CheckNoneHeldFrom(LockRank from, const char* entry, const std::source_location& where) {
    Stack* st = Locks();
    if (!st) return;
    for (const Held& h : *st) {
        if (h.alive && !h.alive->load(std::memory_order_acquire)) continue;
        if (h.label.rank >= from) Refuse(LockLabel{from, entry, where}, h.label, "the entry runs without such a lock");
    }
}

}  // namespace lockranks
#endif

// Debug assertion of an entry point: the calling thread holds no lock of
// rank `from` or later (checked in a rank-checked build only).
inline void AssertNoLockHeldFrom([[maybe_unused]] LockRank from, [[maybe_unused]] const char* entry,
                                 [[maybe_unused]] const std::source_location& where = std::source_location::current()) {
#ifdef ZEQKIT_LOCK_RANKS
    lockranks::CheckNoneHeldFrom(from, entry, where);
#endif
}

// The label a lock keeps: its rank and name in a rank-checked build,
// nothing otherwise.
class LockRankTag {
public:
    LockRankTag(LockRank rank, const char* name, std::source_location where)
#ifdef ZEQKIT_LOCK_RANKS
        : m_label{rank, name, where}, m_alive(std::make_shared<std::atomic<bool>>(true))
#endif
    {
        (void)rank, (void)name, (void)where;
    }
#ifdef ZEQKIT_LOCK_RANKS
    ~LockRankTag() { m_alive->store(false, std::memory_order_release); }
    LockRankTag(const LockRankTag&) = delete;
    LockRankTag& operator=(const LockRankTag&) = delete;
#endif
    // Renames a lock made without its final rank and name (one created as
    // an interpreter object, for example). Before any thread uses it.
    void Name(LockRank rank, const char* name) {
#ifdef ZEQKIT_LOCK_RANKS
        m_label.rank = rank;
        m_label.name = name;
#endif
        (void)rank, (void)name;
    }
    void CheckTake([[maybe_unused]] const void* lock) const {
#ifdef ZEQKIT_LOCK_RANKS
        lockranks::CheckTake(lock, m_label);
#endif
    }
    void Taken([[maybe_unused]] const void* lock) const {
#ifdef ZEQKIT_LOCK_RANKS
        lockranks::OnTaken(lock, m_label, m_alive);
#endif
    }
    static void Given([[maybe_unused]] const void* lock) {
#ifdef ZEQKIT_LOCK_RANKS
        lockranks::OnGiven(lock);
#endif
    }

private:
#ifdef ZEQKIT_LOCK_RANKS
    LockLabel m_label;
    lockranks::Alive m_alive;
#endif
};

// A PyMutex that is not a leaf lock, with the rank (and name) stated where
// it is declared. A plain PyMutex is a leaf (rank 3).
struct RankedPyMutex {
    explicit RankedPyMutex(LockRank rank, const char* name = nullptr,
                           std::source_location where = std::source_location::current())
        : tag(rank, name, where) {}
    RankedPyMutex(const RankedPyMutex&) = delete;
    RankedPyMutex& operator=(const RankedPyMutex&) = delete;

    PyMutex m{};
    [[no_unique_address]] LockRankTag tag;
};

// Scoped hold of a PyMutex. A thread that has to wait for the mutex detaches
// from the interpreter while it waits.
class PyMutexGuard {
public:
    // A leaf lock, named by the place of the hold.
    explicit PyMutexGuard(PyMutex& m, [[maybe_unused]] std::source_location where = std::source_location::current())
        : m_m(m) {
#ifdef ZEQKIT_LOCK_RANKS
        const LockLabel leaf{LockRank::kLeaf, nullptr, where};
        lockranks::CheckTake(&m_m, leaf);
        PyMutex_Lock(&m_m);
        lockranks::OnTaken(&m_m, leaf, nullptr);
#else
        PyMutex_Lock(&m_m);
#endif
    }
    explicit PyMutexGuard(RankedPyMutex& r) : m_m(r.m) {
        r.tag.CheckTake(&m_m);
        PyMutex_Lock(&m_m);
        r.tag.Taken(&m_m);
    }
    ~PyMutexGuard() {
        LockRankTag::Given(&m_m);
        PyMutex_Unlock(&m_m);
    }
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
// library by the first read of an id in it (before any id is kept; through
// pthread_once, which a fork child whose parent was in the middle of it
// runs again instead of waiting), clears the cache of that thread, so the
// child reads its own id. A library that never reads an id keeps neither
// the handler nor the cache (no thread-local datum of its own for it).
// Nothing here is shared between threads: the cache is per thread and the
// registration is made once and never changed.
namespace detail {
inline thread_local constinit long long t_runtimeId = -1;
inline void ForgetRuntimeID() noexcept { t_runtimeId = -1; }
inline pthread_once_t g_runtimeIdForkHook = PTHREAD_ONCE_INIT;
inline void HookRuntimeIdFork() noexcept { (void)pthread_atfork(nullptr, nullptr, &ForgetRuntimeID); }
[[gnu::noinline]] inline long long ReadRuntimeID() {
    (void)pthread_once(&g_runtimeIdForkHook, &HookRuntimeIdFork);
    return t_runtimeId = static_cast<long long>(PyThread_get_thread_native_id());
}
}  // namespace detail

inline long long RuntimeID() {
    const long long tid = detail::t_runtimeId;
    return tid >= 0 ? tid : detail::ReadRuntimeID();
}

// Outcome of an acquisition. kInterrupted: a signal handler raised while
// the main thread waited; its exception is set and nothing was taken.
enum class Acq { kOk, kTimedOut, kClosed, kInterrupted };

// Whether a wait on the main thread runs the signal handlers (see above).
enum class Signals { kDefer, kHandle };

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

// How long the main thread sleeps at most before it looks at the signals.
inline constexpr auto kSignalStep = std::chrono::milliseconds(20);

namespace detail {
// The kernel's wait on a 32-bit word: sleeps while word still holds seen,
// until woken or until the absolute time at (steady clock; null: no limit).
// Answers whether the bound was reached; a wake, a changed word or a signal
// answers false, and the caller looks again.
inline bool FutexWaitUntil(std::atomic<std::uint32_t>& word, std::uint32_t seen, const Clock::time_point* at) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                      std::atomic<std::uint32_t>::is_always_lock_free,
                  "the kernel waits on the word itself");
    static_assert(std::is_same_v<Clock, std::chrono::steady_clock>, "the bound is read on the monotonic clock");
    timespec ts{};
    if (at) {
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                           at ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == -1 && errno == ETIMEDOUT;
}
inline void FutexWake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
}  // namespace detail

// Shared waiting machinery of the primitives. TryFn tries one acquisition
// without waiting and returns whether it succeeded.
//
// A sleeper sleeps in the kernel on the wake count, as long as the count
// holds what it read before its last try; a releaser that sees a sleeper
// bumps the count and wakes one (or all). A release between a sleeper's read
// and its sleep leaves the count changed, so that sleep returns at once. The
// sleep and the wake are one system call each: no lock is held around them.
//
// A releaser wakes one sleeper. With singleWake (a lock of one unit) it does
// so only while no woken sleeper is still on its way: that one tries again,
// and if it loses the race, the winner's release wakes the next.
struct WaitCore {
    std::atomic<int> waiters{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> woken{false};
    std::atomic<std::uint32_t> wakes{0};  // bumped by every wake of a sleeper

    // Called attached, after a failed try. Detaches while it sleeps. With
    // Signals::kHandle on the main thread it sleeps in steps of kSignalStep
    // and runs the signal handlers between them, attached: a handler that
    // raises ends the wait (kInterrupted, its exception set); one that
    // returns lets the wait go on until its deadline.
    // spins: the tries before the first sleep (0 for a pause whose end
    // rarely comes within microseconds).
    template <typename TryFn>
    [[nodiscard]] Acq Wait(long long ns, TryFn tryOnce, Signals signals, int spins = kSpinTries) {
        if (closed.load(std::memory_order_seq_cst)) return Acq::kClosed;
        if (ns == 0) return Acq::kTimedOut;
        for (int i = 0; i < spins; ++i) {
            CpuRelax();
            if (tryOnce()) return Acq::kOk;
        }
        const bool limited = ns > 0;
        const auto until = limited ? Deadline(ns) : Clock::time_point::max();
        const bool stepped = signals == Signals::kHandle && _PyOS_IsMainThread();
        for (;;) {
            Acq res = Acq::kTimedOut;
            bool stepEnded = false;
            Py_BEGIN_ALLOW_THREADS
            waiters.fetch_add(1, std::memory_order_seq_cst);
            // Pairs with the fence of WakeAfterStore: either the releaser
            // sees this waiter, or the try below sees its store.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            auto wakeAt = until;
            if (stepped) {
                const auto step = Clock::now() + kSignalStep;
                if (step < wakeAt) wakeAt = step;
            }
            const bool bounded = wakeAt != Clock::time_point::max();
            for (;;) {
                const std::uint32_t seen = wakes.load(std::memory_order_seq_cst);
                woken.store(false, std::memory_order_seq_cst);
                if (tryOnce()) {
                    res = Acq::kOk;
                    break;
                }
                if (closed.load(std::memory_order_seq_cst)) {
                    res = Acq::kClosed;
                    break;
                }
                if (detail::FutexWaitUntil(wakes, seen, bounded ? &wakeAt : nullptr)) {
                    if (wakeAt == until) {
                        woken.store(false, std::memory_order_seq_cst);
                        res = tryOnce() ? Acq::kOk : Acq::kTimedOut;
                        break;
                    }
                    stepEnded = true;
                    break;
                }
            }
            waiters.fetch_sub(1, std::memory_order_seq_cst);
            Py_END_ALLOW_THREADS
            if (!stepEnded) return res;
            if (PyErr_CheckSignals() < 0) return Acq::kInterrupted;
            if (tryOnce()) return Acq::kOk;
        }
    }

    // After a unit became free: wakes one sleeper, if any. Called attached.
    void WakeOne(bool singleWake) {
        if (waiters.load(std::memory_order_seq_cst) == 0) return;
        if (singleWake && woken.exchange(true, std::memory_order_seq_cst)) return;
        Bump(1);
    }

    // For a releaser whose change was a plain (release) store rather than a
    // sequentially consistent read-modify-write, such as a queue's count: the
    // fence keeps the read of the waiters from moving before that store (a
    // waiter that registered and tried just then would be missed and sleep
    // on although its try would now succeed). all: wakes every sleeper.
    void WakeAfterStore(bool all) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiters.load(std::memory_order_seq_cst) == 0) return;
        Bump(all ? INT_MAX : 1);
    }

    // Ends every wait: waiters return kClosed unless a unit is free for them.
    void Close() {
        closed.store(true, std::memory_order_seq_cst);
        Bump(INT_MAX);
    }

private:
    void Bump(int count) {
        wakes.fetch_add(1, std::memory_order_seq_cst);
        detail::FutexWake(wakes, count);
    }
};

// A busy wait that learns, before a sleep for the next arrival. A waiter
// whose recent waits ended soon (a peer answering, a sender feeding it)
// spins detached up to kBoundNs before it sleeps: an arrival within that
// finds it awake, which saves its wake-up latency and the pusher's wake
// call (no sleeper registered, no system call). Waits that last longer (an
// idle receiver) soon make it sleep at once, and so does a wait that runs
// to its bound after a whole spin's bound: an idle waiter whose pauses end
// every millisecond spends nothing here either. A wait that its bound ended
// sooner says nothing of the next arrival and is not counted. The bound is
// near what a sleep and its wake cost: a receiver fed at longer gaps sleeps
// through them instead of burning its core. Between one and two bounds the
// waits' mean spins only while the last spin that told anything caught its
// arrival: any spin that caught re-arms it, a miss counts only when it ran
// to kBoundNs (not one that its wait's own shorter bound cut short). Fed at
// steady gaps a little above the bound, a waiter would otherwise spin the
// whole bound and still sleep and be woken, at every arrival. The record is
// a hint shared by the waiters of one object: relaxed, a race only blurs it.
class ArrivalSpin {
public:
    static constexpr long long kBoundNs = 150'000;  // the longest spin
    static constexpr long long kSpinBelowNs = 2 * kBoundNs;  // the recent waits' mean that still spins
    static constexpr long long kCapNs = 8 * kBoundNs;        // a longer wait counts as this

    // Spins, detached, up to kBoundNs (at most ns; ns < 0: no limit of its
    // own) while the recent waits were short; true as soon as tryOnce
    // (atomics only: it runs detached) succeeds.
    // Whether the recent waits were short enough for a spin.
    bool Spins() const {
        const long long r = m_recent.load(std::memory_order_relaxed);
        return r <= kBoundNs || (r <= kSpinBelowNs && m_caught.load(std::memory_order_relaxed));
    }
    template <typename TryFn>
    [[nodiscard]] bool Spin(long long ns, TryFn tryOnce) {
        if (ns == 0 || !Spins()) return false;
        const auto until = Clock::now() + std::chrono::nanoseconds(ns > 0 && ns < kBoundNs ? ns : kBoundNs);
        bool ok = false;
        Py_BEGIN_ALLOW_THREADS
        for (unsigned i = 1;; ++i) {
            CpuRelax();
            if (tryOnce()) {
                ok = true;
                break;
            }
            if ((i & 31) == 0 && Clock::now() >= until) break;
            // Now and then (some tens of microseconds) the spin gives way to
            // a thread waiting for this core: with more runnable threads
            // than cores that may be the very sender it waits for.
            if ((i & 255) == 0) sched_yield();
        }
        Py_END_ALLOW_THREADS
        // A spin that the wait's own shorter bound ended says nothing of the next arrival.
        if (ok || !(ns > 0 && ns < kBoundNs)) m_caught.store(ok, std::memory_order_relaxed);
        return ok;
    }
    // After a wait (spun, slept or both): how long it lasted from its start.
    // One that nothing ended before its bound (timedOut) counts as the cap
    // when it lasted a spin's bound or more, else not at all.
    void Note(Clock::time_point since, bool timedOut = false) {
        long long w = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
        if (timedOut && w >= 0 && w < kBoundNs) return;
        if (timedOut || w > kCapNs || w < 0) w = kCapNs;
        const long long r = m_recent.load(std::memory_order_relaxed);
        m_recent.store((3 * r + w) / 4, std::memory_order_relaxed);
    }

private:
    std::atomic<long long> m_recent{kCapNs};  // a running mean of the last waits, in ns
    // false after a spin that ran to kBoundNs with nothing arriving; true
    // again after one that tryOnce ended (an arrival, an ended stop), however
    // short its limit
    std::atomic<bool> m_caught{true};
};

// A change signal: a pause that ends at its bound or as soon as a change is
// signalled after a mark, whichever comes first. A waiter takes the mark
// before it looks at its condition and pauses since that mark, so a change
// between its look and its pause is not lost. Pulse() wakes every pause; a
// pause on the main thread lets the signal handlers run (Signals::kHandle),
// so Ctrl-C ends it (kInterrupted). Its pauses answer kOk for a change,
// kTimedOut for the bound reached.
class ChangePulse {
public:
    void Pulse() {
        m_gen.fetch_add(1, std::memory_order_seq_cst);
        m_wait.WakeAfterStore(true);
    }
    unsigned long long Mark() const { return m_gen.load(std::memory_order_seq_cst); }
    // ns: > 0 the bound of the pause; <= 0 no pause (kOk when a change came
    // since the mark).
    [[nodiscard]] Acq PauseSince(unsigned long long mark, long long ns, Signals signals) {
        auto changed = [this, mark] { return m_gen.load(std::memory_order_seq_cst) != mark; };
        if (changed()) return Acq::kOk;
        if (ns <= 0) return Acq::kTimedOut;
        return m_wait.Wait(ns, changed, signals);
    }
    [[nodiscard]] Acq Pause(long long ns, Signals signals) { return PauseSince(Mark(), ns, signals); }

private:
    std::atomic<unsigned long long> m_gen{0};
    WaitCore m_wait;
};

// ------------------------------------------------------------ outside stops
//
// A wait on a WaitCore that a condition kept elsewhere also ends: a task's
// stop request ends its pop's wait for the next message, although the queue
// knows nothing of tasks. The owner of the condition (one module) keeps a
// WakeList; the code that waits gets a WaitStop from that owner and waits
// through WaitOrStop, which links its core for as long as it may sleep. The
// owner makes its change first and wakes the linked waits after it, so a
// wait either is linked when the owner wakes it, or links later and sees the
// change at its first try (the list's lock orders the two).

// One linked wait; lives on the waiting thread's stack.
struct WakeLink {
    WaitCore* wait = nullptr;
    const void* key = nullptr;  // whose condition (the owner's choice)
    unsigned long gen = 0;      // set by the owner when linked
    WakeLink* prev = nullptr;
    WakeLink* next = nullptr;
};

// The waits linked to one owner's conditions. Its lock is a leaf: held to
// link, unlink and wake; the wake takes each wait's own leaf lock under it
// (WakeAfterStore), nothing else, and no interpreter code runs.
class WakeList {
public:
    WakeList() { m_head.prev = m_head.next = &m_head; }
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    // Links l; set sets the owner's fields of l under the lock (before any
    // wake can see it).
    template <typename SetFn>
    void Link(WakeLink& l, SetFn set) {
        LockAttached(m_);
        set(l);
        l.prev = m_head.prev;
        l.next = &m_head;
        m_head.prev->next = &l;
        m_head.prev = &l;
        m_count.fetch_add(1, std::memory_order_seq_cst);
        m_.unlock();
        // Pairs with the fence of Wake: either the waker sees this link, or
        // the wait's first try sees the waker's change.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    void Unlink(WakeLink& l) {
        LockAttached(m_);
        l.prev->next = l.next;
        l.next->prev = l.prev;
        l.prev = l.next = nullptr;
        m_count.fetch_sub(1, std::memory_order_seq_cst);
        m_.unlock();
    }
    // After a change: wakes every wait linked under key (nullptr: every
    // linked wait). Called attached; one atomic read without a linked wait.
    void Wake(const void* key) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_count.load(std::memory_order_seq_cst) == 0) return;
        LockAttached(m_);
        for (WakeLink* l = m_head.next; l != &m_head; l = l->next) {
            if (!key || l->key == key) l->wait->WakeAfterStore(true);
        }
        m_.unlock();
    }

private:
    std::mutex m_;
    std::atomic<int> m_count{0};  // the links in the list; written under m_
    WakeLink m_head;              // sentinel of the circular list; under m_
};

// An outside condition handed to the code that waits; filled by its owner.
// ended reads atomics only (it runs under the wait's lock); link and unlink
// enter l (l.wait and l.key set) into the owner's WakeList and take it out.
struct WaitStop {
    const void* key = nullptr;
    bool (*ended)(const WakeLink& l) = nullptr;
    void (*link)(WakeLink& l) = nullptr;
    void (*unlink)(WakeLink& l) = nullptr;
};

namespace detail {
// wait(tryFn) with core linked to the stop's owner meanwhile; tryFn is
// tryOnce or the stop ended.
template <typename TryFn, typename WaitFn>
[[nodiscard]] Acq WaitLinked(WaitCore& core, const WaitStop& stop, TryFn tryOnce, WaitFn wait) {
    WakeLink l;
    l.wait = &core;
    l.key = stop.key;
    stop.link(l);
    const Acq r = wait([&] { return tryOnce() || stop.ended(l); });
    stop.unlink(l);
    return r;
}
}  // namespace detail

// Waits on core as WaitCore::Wait does; a stop (may be null) that is or
// becomes ended ends the wait too, answered as kOk: the caller looks again at
// what it waited for. learn (may be null): the waits' record, which decides
// whether a longer busy wait comes before the sleep; it then replaces the
// spins tries, and the wait's bound counts from the busy wait's start.
template <typename TryFn>
[[nodiscard]] Acq WaitOrStop(WaitCore& core, long long ns, TryFn tryOnce, Signals signals, const WaitStop* stop,
                             int spins = kSpinTries, ArrivalSpin* learn = nullptr) {
    const auto since = learn ? Clock::now() : Clock::time_point{};
    // The spin first; the sleep then has what is left of the bound.
    auto spinThenWait = [&](auto&& tryFn) {
        // Without a spin of the record the fixed tries come first, as ever.
        if (!learn || !learn->Spins() || core.closed.load(std::memory_order_seq_cst))
            return core.Wait(ns, tryFn, signals, spins);
        if (learn->Spin(ns, tryFn)) return Acq::kOk;
        long long left = ns;
        if (ns > 0) {
            left -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
            if (left <= 0) return tryFn() ? Acq::kOk : Acq::kTimedOut;
        }
        return core.Wait(left, tryFn, signals, 0);
    };
    const Acq r = stop ? detail::WaitLinked(core, *stop, tryOnce, spinThenWait) : spinThenWait(tryOnce);
    if (learn) learn->Note(since, r == Acq::kTimedOut);
    return r;
}

// A pause of up to ns (> 0) that only the stop ends early: kOk when the
// stop ended it, kTimedOut at its bound, kInterrupted as for Wait. core is
// the pause's own (nothing else wakes it); it does not spin.
[[nodiscard]] inline Acq PauseOrStop(WaitCore& core, long long ns, Signals signals, const WaitStop& stop) {
    return detail::WaitLinked(core, stop, [] { return false; },
                              [&](auto&& tryFn) { return core.Wait(ns, tryFn, signals, 0); });
}

// A counting semaphore; bounded when max >= 0 (a release above max fails).
// Its units have no holder, so it takes no part in the rank checks.
class CountingSem {
public:
    void Init(long long value, long long max) {
        m_value.store(value, std::memory_order_relaxed);
        m_max = max;
    }
    long long Value() const { return m_value.load(std::memory_order_relaxed); }
    bool IsBounded() const { return m_max >= 0; }

    [[nodiscard]] bool TryAcquire() {
        long long v = m_value.load(std::memory_order_seq_cst);
        while (v > 0) {
            if (m_value.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst)) return true;
        }
        return false;
    }
    // ns: < 0 without limit, 0 no wait, > 0 at most that long.
    [[nodiscard]] Acq Acquire(long long ns, Signals signals) {
        if (TryAcquire()) return Acq::kOk;
        return m_wait.Wait(ns, [this] { return TryAcquire(); }, signals);
    }
    // False (and no change) when a bounded semaphore is at its maximum.
    [[nodiscard]] bool Release() {
        if (!ReleaseQuiet()) return false;
        Wake();
        return true;
    }
    // Release without waking a sleeper; Wake() must follow (for example
    // after the caller has left a lock of its own).
    [[nodiscard]] bool ReleaseQuiet() {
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
// capi/lockres.hpp). A lock states its rank (and may state a name) where it
// is declared; without them it is an object lock (rank 2) named by the place
// it was made.
//
// Readers of data the lock guards may read without taking it (ReadUnheld)
// when that data is held in atomics that only holders write, in the manner
// of a sequence lock: a take turns the lock's generation odd before the
// holder writes anything, the last release turns it even again (a release
// store) after everything was written, and a read counts only when the
// generation was even (an acquire load) and unchanged around it. The
// ordering lives on the atomics themselves, with no fence: holders store the
// guarded atomics with release (or sequentially consistent) order, and the
// reader loads them with acquire order, so a reader that sees any value a
// new holder wrote also sees the odd generation that came before it. Such a
// read writes nothing, so readers on many threads do not contend for the
// lock's memory; a reader that finds the lock held takes it as usual and
// so waits for the holder.
class ReentrantLock {
public:
    explicit ReentrantLock(LockRank rank = LockRank::kObject, const char* name = nullptr,
                           std::source_location where = std::source_location::current())
        : m_tag(rank, name, where) {}
    ReentrantLock(const ReentrantLock&) = delete;
    ReentrantLock& operator=(const ReentrantLock&) = delete;

    // Gives a lock made without them its rank and name (before any use).
    void Name(LockRank rank, const char* name) { m_tag.Name(rank, name); }

    // Runs read() (acquire loads of guarded atomics only) and answers
    // whether its loads form a state some holder left: true when no thread
    // held the lock from before the loads until after them. False when the
    // lock was held or taken meanwhile: the caller takes the lock and reads
    // again.
    template <typename ReadFn>
    [[nodiscard]] bool ReadUnheld(ReadFn&& read) const {
        const unsigned long gen = m_gen.load(std::memory_order_acquire);
        if (gen & 1u) return false;
        read();
        // Not moved before the acquire loads of read().
        return m_gen.load(std::memory_order_relaxed) == gen;
    }
    // ReadUnheld in two steps, for a reader that cannot keep the lock
    // object in reach across its loads: the generation before them (odd:
    // held, read under the lock instead), then whether it still stands.
    [[nodiscard]] unsigned long UnheldMark() const { return m_gen.load(std::memory_order_acquire); }
    [[nodiscard]] bool StillUnheld(unsigned long mark) const {
        return !(mark & 1u) && m_gen.load(std::memory_order_relaxed) == mark;
    }

    [[nodiscard]] bool TryAcquire(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_depth;
            return true;
        }
        if (!TryTake(me)) return false;
        m_tag.Taken(this);
        return true;
    }
    // ns: < 0 without limit, 0 no wait, > 0 at most that long. A take that
    // did not succeed leaves the lock as it was.
    [[nodiscard]] Acq Acquire(unsigned long me, long long ns, Signals signals = Signals::kDefer) {
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_depth;
            return Acq::kOk;
        }
        if (ns != 0) m_tag.CheckTake(this);
        Acq res = TryTake(me) ? Acq::kOk : m_wait.Wait(ns, [this, me] { return TryTake(me); }, signals);
        if (res == Acq::kOk) m_tag.Taken(this);
        return res;
    }
    // False when the calling thread does not hold the lock.
    bool Release(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) != me) return false;
        if (--m_depth > 0) return true;
        m_gen.store(m_gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);  // even: free
        m_owner.store(0, std::memory_order_seq_cst);
        LockRankTag::Given(this);
        m_wait.WakeOne(true);
        return true;
    }
    // The calling thread's takes, all given back at once (0 when it does not
    // hold the lock); RestoreAll takes the lock again with that many takes.
    [[nodiscard]] long long ReleaseAll(unsigned long me) {
        if (m_owner.load(std::memory_order_relaxed) != me) return 0;
        const long long depth = m_depth;
        m_depth = 1;
        Release(me);
        return depth;
    }
    // The saved depth is written only when the take succeeded: a failed
    // take (closed, interrupted) leaves the lock and its holder untouched.
    [[nodiscard]] Acq RestoreAll(unsigned long me, long long depth, Signals signals) {
        const Acq res = Acquire(me, -1, signals);
        if (res == Acq::kOk) m_depth = depth;
        return res;
    }

    bool IsOwnedBy(unsigned long me) const { return m_owner.load(std::memory_order_relaxed) == me; }
    bool IsLocked() const { return m_owner.load(std::memory_order_acquire) != 0; }
    // Ends every wait: later acquisitions by other threads fail.
    void Close() { m_wait.Close(); }

private:
    bool TryTake(unsigned long me) {
        unsigned long free = 0;
        if (!m_owner.compare_exchange_strong(free, me, std::memory_order_seq_cst)) return false;
        m_depth = 1;
        // Odd: held. A reader that sees anything the holder writes (release
        // stores, after this one) sees this generation too.
        m_gen.store(m_gen.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }

    std::atomic<unsigned long> m_owner{0};
    std::atomic<unsigned long> m_gen{0};  // odd while held; written by the holder only
    long long m_depth = 0;  // touched by the holder only
    [[no_unique_address]] LockRankTag m_tag;
    WaitCore m_wait;
};

// Scoped hold of a re-entrant lock by the calling (attached) thread, waiting
// without limit (Signals::kDefer). The take fails only on a lock that was
// closed: a guard of a lock that can be closed tests held() and leaves the
// guarded code out when it is false.
class ReentrantGuard {
public:
    explicit ReentrantGuard(ReentrantLock& l) : m_l(l), m_me(ThreadKey()), m_res(l.Acquire(m_me, -1)) {}
    ~ReentrantGuard() {
        if (m_res == Acq::kOk) m_l.Release(m_me);
    }
    ReentrantGuard(const ReentrantGuard&) = delete;
    ReentrantGuard& operator=(const ReentrantGuard&) = delete;

    [[nodiscard]] bool held() const { return m_res == Acq::kOk; }
    [[nodiscard]] Acq result() const { return m_res; }

private:
    ReentrantLock& m_l;
    unsigned long m_me;
    Acq m_res;
};

}  // namespace zeqkit
