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
