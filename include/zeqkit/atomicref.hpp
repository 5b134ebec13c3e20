// A reference to an interpreter object that several threads read and
// replace: each read hands out a strong reference to the object that was
// stored at that moment, each replacement swaps the reference as a whole.
// The copy and the swap run under a leaf PyMutex held for those few
// instructions only (no call into the interpreter while it is held), so a
// reader never picks up a reference that a writer is releasing. Whether a
// reference is set can be asked without taking the lock.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <Python.h>

#include <atomic>

namespace zeqkit {

class AtomicRef {
public:
    AtomicRef() = default;
    AtomicRef(const AtomicRef&) = delete;
    AtomicRef& operator=(const AtomicRef&) = delete;
    ~AtomicRef() { Py_XDECREF(m_p.load(std::memory_order_relaxed)); }

    // A new reference to the stored object, or null when none is stored.
    PyObject* Load() {
        PyMutex_Lock(&m_m);
        PyObject* p = Py_XNewRef(m_p.load(std::memory_order_relaxed));
        PyMutex_Unlock(&m_m);
        return p;
    }
    // Stores a new reference to o (null or None clear it); the old one is
    // released after the lock is given back.
    void Store(PyObject* o) { Py_XDECREF(Exchange(o)); }
    // Stores a new reference to o and hands the old reference to the caller.
    PyObject* Exchange(PyObject* o) {
        if (o == Py_None) o = nullptr;
        Py_XINCREF(o);
        PyMutex_Lock(&m_m);
        PyObject* old = m_p.exchange(o, std::memory_order_acq_rel);
        PyMutex_Unlock(&m_m);
        return old;
    }
    // Stores a new reference to o (not null) only while nothing is stored:
    // one compare-and-set. Whether o was stored.
    bool SetIfEmpty(PyObject* o) {
        Py_INCREF(o);
        PyMutex_Lock(&m_m);
        PyObject* expected = nullptr;
        const bool stored = m_p.compare_exchange_strong(expected, o, std::memory_order_acq_rel);
        PyMutex_Unlock(&m_m);
        if (!stored) Py_DECREF(o);  // the caller still holds o: never the last reference
        return stored;
    }
    bool IsSet() const { return m_p.load(std::memory_order_acquire) != nullptr; }
    // Whether the stored object is o (compared without a reference).
    bool Is(PyObject* o) const { return m_p.load(std::memory_order_acquire) == o; }

private:
    PyMutex m_m{};
    std::atomic<PyObject*> m_p{nullptr};
};

}  // namespace zeqkit
