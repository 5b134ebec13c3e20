// Bridge between functions written against the interpreter's C API
// (vectorcall / METH_FASTCALL | METH_KEYWORDS, see pyapi.hpp) and bodies
// written with the binding library's objects. Shared by many modules; keeps
// no state of its own.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace zeqkit {

// Runs a body written with the binding library's objects inside a function
// of the C API and turns every exception it throws into the interpreter's
// error state: no exception ever reaches the C boundary.
template <typename F>
PyObject* Guard(F&& f) {
    try {
        pybind11::object r = f();
        return r.release().ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// The exception boundary of a thread's body (a function written against the
// C API that the interpreter runs as a thread's target) that owes others
// something when it ends: body() runs as in Guard; when anything escapes it
// (an interpreter error, or any C++ exception, which becomes an interpreter
// error as in Guard), onEscape() runs with that exception set aside, so it
// starts with no error set and can still give back what the thread owes
// (semaphores, its state). An exception onEscape itself throws is reported as
// unraisable. Then the body's exception is raised again for the interpreter's
// thread hook. Answers body's result (a new reference), or null with the
// exception set.
template <typename Body, typename OnEscape>
PyObject* GuardThreadBody(Body&& body, OnEscape&& onEscape) {
    PyObject* r = Guard(std::forward<Body>(body));
    if (r) return r;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* done = Guard([&onEscape]() -> pybind11::object {
        onEscape();
        return pybind11::none();
    });
    if (done)
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// A reference kept for the life of the interpreter.
inline PyObject* Keep(pybind11::object o) { return o.release().ptr(); }

// An interned attribute name, kept for the life of the interpreter.
inline PyObject* Intern(const char* s) {
    PyObject* o = InternOrNull(s);
    if (!o) throw pybind11::error_already_set();
    return o;
}

}  // namespace zeqkit
