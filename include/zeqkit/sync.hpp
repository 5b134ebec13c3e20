// Locking helpers for code that runs attached to the free-threaded
// interpreter. Shared by many modules; keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit {

// Scoped hold of a PyMutex. A thread that has to wait for the mutex detaches
// from the interpreter while it waits, so holding one across calls into the
// interpreter cannot stall a stop-the-world pause.
class PyMutexGuard {
public:
    explicit PyMutexGuard(PyMutex& m) : m_m(m) { PyMutex_Lock(&m_m); }
    ~PyMutexGuard() { PyMutex_Unlock(&m_m); }
    PyMutexGuard(const PyMutexGuard&) = delete;
    PyMutexGuard& operator=(const PyMutexGuard&) = delete;

private:
    PyMutex& m_m;
};

}  // namespace zeqkit

#include <atomic>
#include <thread>

namespace zeqkit {

// A re-entrant lock on top of PyMutex: the holder thread may take it again
// (for example when an operation that holds it constructs an object whose
// constructor takes it too). Waiting detaches from the interpreter.
class PyRecursiveMutex {
public:
    void Lock() {
        const auto self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_acquire) == self) {
            ++m_depth;
            return;
        }
        PyMutex_Lock(&m_mutex);
        m_owner.store(self, std::memory_order_release);
        m_depth = 1;
    }
    void Unlock() {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_release);
            PyMutex_Unlock(&m_mutex);
        }
    }

private:
    PyMutex m_mutex{};
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;  // touched by the owner only
};

class PyRecursiveGuard {
public:
    explicit PyRecursiveGuard(PyRecursiveMutex& m) : m_m(m) { m_m.Lock(); }
    ~PyRecursiveGuard() { m_m.Unlock(); }
    PyRecursiveGuard(const PyRecursiveGuard&) = delete;
    PyRecursiveGuard& operator=(const PyRecursiveGuard&) = delete;

private:
    PyRecursiveMutex& m_m;
};

}  // namespace zeqkit
