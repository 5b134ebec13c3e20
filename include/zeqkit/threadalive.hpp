// Liveness of a host thread (thread.is_alive()) without running the
// interpreter's Python code of threading.Thread.is_alive, which costs a
// frame and two method calls on every task-state read.
//
// For a thread whose class still has threading.Thread's own is_alive, whose
// _initialized is True and whose _started is exactly a threading.Event, the
// answer is read as that method reads it: _started._flag and not
// _handle.is_done() (the handle's is_done is native). Anything else (a class
// that overrides is_alive, a thread double, a partly built thread, an event
// of another type) is asked through its is_alive as before, so overrides and
// errors behave exactly as the call does.
//
// A ThreadAliveProbe is filled once at a module's load and lives in that
// module's state; the header keeps no state of its own.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <Python.h>

namespace zeqkit {

struct ThreadAliveProbe {
    PyObject* isAlive = nullptr;        // threading.Thread.__dict__["is_alive"]
    PyTypeObject* eventType = nullptr;  // threading.Event
    PyObject *sIsAlive = nullptr, *sInitialized = nullptr, *sStarted = nullptr, *sFlag = nullptr,
             *sHandle = nullptr, *sIsDone = nullptr;

    // Resolves the members at load: 0, or -1 with an error set.
    int Load() {
        Ref threading(PyImport_ImportModule("threading"));
        if (!threading) return -1;
        Ref thread(PyObject_GetAttrString(threading.get(), "Thread"));
        if (!thread) return -1;
        Ref event(PyObject_GetAttrString(threading.get(), "Event"));
        if (!event) return -1;
        if (!PyType_Check(thread.get()) || !PyType_Check(event.get())) {
            PyErr_SetString(PyExc_TypeError, "threading.Thread/Event are no classes");
            return -1;
        }
        sIsAlive = InternOrNull("is_alive");
        sInitialized = InternOrNull("_initialized");
        sStarted = InternOrNull("_started");
        sFlag = InternOrNull("_flag");
        sHandle = InternOrNull("_handle");
        sIsDone = InternOrNull("is_done");
        if (!sIsAlive || !sInitialized || !sStarted || !sFlag || !sHandle || !sIsDone) return -1;
        PyObject* m = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(thread.get()), sIsAlive);
        if (!m) {
            PyErr_SetString(PyExc_AttributeError, "threading.Thread has no is_alive");
            return -1;
        }
        isAlive = Py_NewRef(m);  // kept for the life of the process
        eventType = reinterpret_cast<PyTypeObject*>(event.release());
        return 0;
    }

    // thrd.is_alive() as -1 (error set), 0 or 1.
    int Alive(PyObject* thrd) const {
        const int fast = Read(thrd);
        if (fast != -2) return fast;
        Ref r(PyObject_CallMethodNoArgs(thrd, sIsAlive));
        return r ? PyObject_IsTrue(r.get()) : -1;
    }

private:
    // An attribute of the instance, null without an error when it is missing.
    static PyObject* Opt(PyObject* o, PyObject* name) {
        PyObject* v = nullptr;
        return PyObject_GetOptionalAttr(o, name, &v) < 0 ? nullptr : v;
    }

    // The answer read natively: 0 or 1; -1 with an error set; -2 when the
    // thread must be asked through its method (no error set).
    int Read(PyObject* thrd) const {
        if (!isAlive || _PyType_Lookup(Py_TYPE(thrd), sIsAlive) != isAlive) return -2;
        Ref init(Opt(thrd, sInitialized));
        if (!init) return PyErr_Occurred() ? -1 : -2;
        if (init.get() != Py_True) return -2;  // the method's own check decides
        Ref started(Opt(thrd, sStarted));
        if (!started) return PyErr_Occurred() ? -1 : -2;
        if (Py_TYPE(started.get()) != eventType) return -2;
        Ref flag(Opt(started.get(), sFlag));
        if (!flag) return PyErr_Occurred() ? -1 : -2;
        if (flag.get() == Py_False) return 0;
        if (flag.get() != Py_True) return -2;
        Ref handle(Opt(thrd, sHandle));
        if (!handle) return PyErr_Occurred() ? -1 : -2;
        Ref done(PyObject_CallMethodNoArgs(handle.get(), sIsDone));
        if (!done) return -1;
        const int d = PyObject_IsTrue(done.get());
        return d < 0 ? -1 : (d ? 0 : 1);
    }
};

}  // namespace zeqkit
