// Scoped take of a framework mutex (lockres._Mutex) through the native public
// take and give that the resource base publishes in its capsule table. A
// thread that has to wait detaches from the interpreter (the take does so).
//
// A take can fail: the mutex's owner may have cleaned it up, which releases
// every waiter with a failed take. A failed take gives nothing back. The give
// runs on every way out of the scope and keeps an exception that is on its
// way out.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <zeqkit/fastcall.hpp>
#include <zeqkit/capi/lockres.hpp>

#include <Python.h>

namespace zeqkit {

// The resource base's table; null with an exception set when it is missing.
inline const lockres::BaseApi* ImportLockResApi() {
    return ImportApi<lockres::BaseApi>(lockres::kModule, lockres::kApiName, lockres::kApiVersion);
}

class MutexScope {
public:
    // Takes mtx (a strong reference is kept). Check ok() and error() after.
    MutexScope(const lockres::BaseApi* api, PyObject* mtx) : m_api(api), m_mtx(Ref::Borrow(mtx)) {
        PyObject* r = api->Take(mtx);
        if (!r) {
            m_error = true;
            return;
        }
        m_taken = r == Py_True;
        Py_DECREF(r);
    }
    ~MutexScope() { Release(); }
    MutexScope(const MutexScope&) = delete;
    MutexScope& operator=(const MutexScope&) = delete;

    bool ok() const { return m_taken; }
    bool error() const { return m_error; }

    // Gives the take back now (at most once).
    void Release() {
        if (!m_taken) return;
        m_taken = false;
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* r = m_api->Give(m_mtx.get());
        if (r) {
            Py_DECREF(r);
        } else if (pending) {
            PyErr_Clear();
        }
        if (pending) PyErr_SetRaisedException(pending);
    }

private:
    const lockres::BaseApi* m_api;
    Ref m_mtx;
    bool m_taken = false;
    bool m_error = false;
};

}  // namespace zeqkit
