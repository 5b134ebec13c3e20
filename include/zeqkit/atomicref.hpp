// A reference to an interpreter object that several threads read and
// replace: each read hands out a strong reference to the object that was
// stored at that moment, each replacement swaps the reference as a whole.
//
// Reads take no lock, so threads that read the same reference (a
// module-wide registration read per message or per cycle) never wait on
// each other. A reader announces the object it is about to take a
// reference to in a slot of its own thread (a hazard slot), checks that the
// object is still the stored one and takes the reference; a replacement
// swaps the pointer and hands the old reference out only once no reader
// announces it any more. A reader holds its announcement for those few
// instructions only (no call into the interpreter in between), so a
// replacement waits at most that long. Whether a reference is set can be
// asked without any of this.
//
// The hazard slots are kept per library (every reference is read and
// replaced by the code of the library that holds it); a slot is taken by a
// thread at its first read and handed on to a later thread when it ends.
#pragma once

#include <zeqkit/threadslots.hpp>

#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <thread>

namespace zeqkit {

namespace hazard {

// One thread's announcement: the object it is taking a reference to. Each
// slot has a cache line of its own: a thread writes its slot at every read,
// and a neighbour's line would move between the cores of unrelated threads.
struct alignas(64) Slot {
    std::atomic<PyObject*> p{nullptr};
    // Reads the thread has ended: a writer that finds its object announced
    // waits for that read to end, not for the object to stop being
    // announced (a later read of the same object from another slot that
    // holds it is kept safe by that slot).
    std::atomic<unsigned> reads{0};
    std::atomic<bool> taken{true};
    std::atomic<pthread_t> owner{};  // the thread that took it last (set by ThreadSlots)
    Slot* next = nullptr;
};

// The library's slots, a list that only grows (a slot is reused, never freed).
inline std::atomic<Slot*> g_head{nullptr};

using Slots = ThreadSlots<Slot, &g_head>;

// A child made by fork() runs only the thread that called it: a read that
// another thread was in the middle of then never ends, and a replacement of
// the object it announced would wait for it forever. The child handler
// withdraws the other threads' announcements (ending their reads) and hands
// their slots on, since those threads never end there to do so; the calling
// thread's own slot (the one it took last: a fork child's thread is its
// parent's pthread_self()) stays as it is; the slot is told by its owner,
// not by the thread-local pointer, so a library that reads no reference
// keeps no thread-local datum for it. Registered once per library (each
// library keeps its own slots) while the library loads, so no thread that
// takes its first slot waits on the registration (which waits for a fork
// in progress).
inline void ForgetOtherThreadsInChild() noexcept {
    const pthread_t me = pthread_self();
    for (Slot* s = g_head.load(std::memory_order_acquire); s; s = s->next) {
        if (s->taken.load(std::memory_order_relaxed) && pthread_equal(s->owner.load(std::memory_order_relaxed), me))
            continue;
        s->p.store(nullptr, std::memory_order_relaxed);
        s->reads.store(s->reads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        s->taken.store(false, std::memory_order_release);
    }
}
inline const bool kForkHook = pthread_atfork(nullptr, nullptr, &ForgetOtherThreadsInChild) == 0;

// The calling thread's slot.
[[gnu::always_inline]] inline Slot* Mine() { return Slots::Mine(); }

// Objects that no write can free, told by their address alone (a stored
// pointer may already be freed when it is read, so its header is not read).
inline bool Static(PyObject* p) { return p == Py_None || p == Py_True || p == Py_False; }

// Returns once no reader announces o (each announcement lasts a few
// instructions). An object of those is never announced and never waited
// for: a writer that
// replaces None does not wait for readers of other slots that hold None too.
// The head is read sequentially consistent, as the slot is pushed, so a slot
// a reader has just added is seen by the writer that follows its read.
inline void AwaitUnannounced(PyObject* o) {
    if (Static(o)) return;
    for (Slot* s = g_head.load(std::memory_order_seq_cst); s; s = s->next) {
        if (s->p.load(std::memory_order_seq_cst) != o) continue;
        const unsigned read = s->reads.load(std::memory_order_acquire);
        while (s->p.load(std::memory_order_seq_cst) == o && s->reads.load(std::memory_order_acquire) == read)
            std::this_thread::yield();
    }
}

// Ends the calling thread's read: the announcement is withdrawn.
inline void EndRead(Slot* mine) {
    mine->p.store(nullptr, std::memory_order_release);
    mine->reads.store(mine->reads.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The loop of the announced reads below once the stored object changed
// under the announcement of mine: p is the object stored now. The object
// stored at last, still announced, or null or an object of those no write
// frees, with the read ended.
template <class Now>
[[gnu::noinline]] PyObject* AnnounceChanged(Slot* mine, PyObject* p, Now& now) {
    for (;;) {
        if (!p || Static(p)) {
            EndRead(mine);
            return p;
        }
        mine->p.store(p, std::memory_order_seq_cst);
        PyObject* again = now();
        if (again == p) return p;
        p = again;
    }
}

// A new reference to the object that now() (a sequentially consistent
// load of the stored pointer) answers, p being its first load; null when
// nothing is stored. The object is announced in mine (the calling thread's
// slot, Mine(), taken in this library: a caller with several reads passes it
// to each; never another thread's, nor one handed over from another library,
// whose writers walk their own list) while it is checked to be the stored
// one and its reference taken.
template <class Now>
PyObject* TakeAnnounced(Slot* mine, PyObject* p, Now&& now) {
    if (!p) return nullptr;
    if (Static(p)) return Py_NewRef(p);
    mine->p.store(p, std::memory_order_seq_cst);
    PyObject* again = now();
    if (again != p) [[unlikely]] {
        p = AnnounceChanged(mine, again, now);
        if (!p || Static(p)) return Py_XNewRef(p);
    }
    Py_INCREF(p);
    EndRead(mine);
    return p;
}
template <class Now>
PyObject* TakeAnnounced(PyObject* p, Now&& now) {
    if (!p) return nullptr;
    if (Static(p)) return Py_NewRef(p);
    return TakeAnnounced(Mine(), p, now);
}

// fn(o) for the object o that now() answers, p being its first load (as
// TakeAnnounced); o is null when nothing is stored. The object is announced
// while it is checked to be the stored one and while fn runs: fn is a few
// instructions of native code (no call into the interpreter, no announced
// read in this library: the thread has one slot here). fn's answer.
template <class Now, class Fn>
auto WithAnnounced(PyObject* p, Now&& now, Fn&& fn) {
    // fn cannot leave the read open (a writer of the object would wait on it)
    static_assert(noexcept(fn(p)), "fn runs while its object is announced: it must not throw");
    if (!p || Static(p)) return fn(p);
    Slot* mine = Mine();
    mine->p.store(p, std::memory_order_seq_cst);
    PyObject* again = now();
    if (again != p) [[unlikely]] {
        p = AnnounceChanged(mine, again, now);
        if (!p || Static(p)) return fn(p);
    }
    auto r = fn(p);
    EndRead(mine);
    return r;
}

// fn() while owner, an object the caller holds, is announced: the read of
// several slots of owner at once, in place, with no reference to any value
// (a sender's read of its receiver's task state, message after message).
// Where the reads above announce the value they take from a reference and
// check that it is still the stored one, this announces the object that
// holds the slots (held: nothing to check), and a write of such a slot
// (Slot::SetForHeld) waits for the announcements of that object before it
// gives the old value back; so the values fn loads stay alive while it
// runs. fn is a few loads and compares of native fields: no call into the
// interpreter, no lock, no announced read in this library (the thread has
// one slot here, which the announcement of owner fills: a read through
// another library's table announces in that library's slots), no pointer
// kept past its return, and it cannot throw.
template <class Fn>
auto WithHeld(PyObject* owner, Fn&& fn) {
    static_assert(noexcept(fn()), "fn runs while its object is announced: it must not throw");
    Slot* mine = Mine();
    assert(!mine->p.load(std::memory_order_relaxed) && "an announced read is already open on this thread");
    mine->p.store(owner, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the loads of fn come after the announcement
    auto r = fn();
    EndRead(mine);
    return r;
}

}  // namespace hazard

class AtomicRef {
public:
    AtomicRef() = default;
    AtomicRef(const AtomicRef&) = delete;
    AtomicRef& operator=(const AtomicRef&) = delete;
    // No reader is left when a reference goes away.
    ~AtomicRef() { Py_XDECREF(m_p.load(std::memory_order_relaxed)); }

    // A new reference to the stored object, or null when none is stored.
    PyObject* Load() {
        return hazard::TakeAnnounced(m_p.load(std::memory_order_acquire),
                                     [this] { return m_p.load(std::memory_order_seq_cst); });
    }
    // fn(o) for the stored object o (null when none is stored), taken
    // without a reference: see hazard::WithAnnounced for what fn may do.
    template <class Fn>
    auto WithStored(Fn&& fn) {
        return hazard::WithAnnounced(m_p.load(std::memory_order_acquire),
                                     [this] { return m_p.load(std::memory_order_seq_cst); }, fn);
    }
    // Stores a new reference to o (null or None clear it); the old one is
    // released once no reader takes it any more.
    void Store(PyObject* o) { Py_XDECREF(Exchange(o)); }
    // Stores a new reference to o and hands the old reference to the caller
    // once no reader is taking a reference to it.
    PyObject* Exchange(PyObject* o) {
        if (o == Py_None) o = nullptr;
        Py_XINCREF(o);
        PyObject* old = m_p.exchange(o, std::memory_order_seq_cst);
        if (old) hazard::AwaitUnannounced(old);
        return old;
    }
    // Stores a new reference to o (not null) only while nothing is stored:
    // one compare-and-set. Whether o was stored.
    bool SetIfEmpty(PyObject* o) {
        Py_INCREF(o);
        PyObject* expected = nullptr;
        const bool stored = m_p.compare_exchange_strong(expected, o, std::memory_order_acq_rel);
        if (!stored) Py_DECREF(o);  // the caller still holds o: never the last reference
        return stored;
    }
    bool IsSet() const { return m_p.load(std::memory_order_acquire) != nullptr; }
    // Whether the stored object is o (compared without a reference).
    bool Is(PyObject* o) const { return m_p.load(std::memory_order_acquire) == o; }

private:
    std::atomic<PyObject*> m_p{nullptr};
};

}  // namespace zeqkit
