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

#include <atomic>
#include <thread>

namespace zeqkit {

namespace hazard {

// One thread's announcement: the object it is taking a reference to.
struct Slot {
    std::atomic<PyObject*> p{nullptr};
    std::atomic<bool> taken{true};
    Slot* next = nullptr;
};

// The library's slots, a list that only grows (a slot is reused, never freed).
inline std::atomic<Slot*> g_head{nullptr};

// The calling thread's slot.
inline Slot* Mine() {
    thread_local ThreadSlotOwner<Slot> own;
    return ClaimThreadSlot(g_head, own);
}

// Returns once no reader announces o (each announcement lasts a few
// instructions).
inline void AwaitUnannounced(PyObject* o) {
    for (Slot* s = g_head.load(std::memory_order_acquire); s; s = s->next)
        while (s->p.load(std::memory_order_seq_cst) == o) std::this_thread::yield();
}

// A new reference to the object that now() (a sequentially consistent
// load of the stored pointer) answers, p being its first load; null when
// nothing is stored. The object is announced while it is checked to be the
// stored one and its reference taken.
template <class Now>
PyObject* TakeAnnounced(PyObject* p, Now&& now) {
    if (!p) return nullptr;
    Slot* mine = Mine();
    for (;;) {
        mine->p.store(p, std::memory_order_seq_cst);
        PyObject* again = now();
        if (again == p) break;
        p = again;
        if (!p) {
            mine->p.store(nullptr, std::memory_order_release);
            return nullptr;
        }
    }
    Py_INCREF(p);
    mine->p.store(nullptr, std::memory_order_release);
    return p;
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
