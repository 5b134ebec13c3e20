// Bridge between functions written against the interpreter's C API
// (vectorcall / METH_FASTCALL | METH_KEYWORDS, see pyapi.hpp) and bodies
// written with the binding library's objects. Shared by many modules; keeps
// no state of its own.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace zeqkit {

// ForcedUnwind: the interpreter ends a thread that tries to attach again
// after the interpreter's finalization began (a daemon thread woken then)
// with the C library's thread exit, which unwinds the thread's stack as an
// exception of its own. That unwind must pass every exception boundary: each
// rethrows it before its catch-all (a catch-all that kept it would set an
// interpreter error on a thread that has no thread state any more), and
// none of them is declared noexcept, so the unwind is not taken for an
// exception escaping one.
using ForcedUnwind = abi::__forced_unwind;

// Sets the interpreter's error from the C++ exception being handled; called
// only inside a catch handler. An interpreter error is restored as it was,
// an exception of the binding library becomes the interpreter exception it
// stands for, a failed allocation a MemoryError, any other C++ exception a
// RuntimeError with its message.
inline void SetErrorFromException() noexcept {
    try {
        throw;
    } catch (pybind11::error_already_set& e) {
        // What e.restore() does, without its check for a second restore
        // (which throws): this handler restores each exception once.
        PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// The one exception boundary: runs the body of a function of the C API (a
// METH_FASTCALL function, a getter, a type slot, a function of a native
// table, a thread's target) and turns every exception it throws into the
// interpreter's error state, so that no exception ever reaches the C
// boundary. The body answers a pybind11 object or a PyObject* (a new
// reference, or null with the error set); Guard answers a new reference, or
// null with the error set. Costs nothing while nothing is thrown.
template <typename F>
PyObject* Guard(F&& f) {
    try {
        if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<F&>>, PyObject*>) {
            return f();
        } else {
            pybind11::object r = f();
            return r.release().ptr();
        }
    } catch (ForcedUnwind&) {
        throw;  // a thread the interpreter ends: see ForcedUnwind
    } catch (...) {
        SetErrorFromException();
    }
    return nullptr;
}

// The same boundary for a function of the C API that answers a status (a
// type's __init__ or comparison slot, a setter, a clear or traverse slot):
// the body answers the status (0 or more, or -1 with the error set) or
// nothing (0); an exception becomes the interpreter's error and -1.
template <typename F>
int GuardStatus(F&& f) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return 0;
        } else {
            return f();
        }
    } catch (ForcedUnwind&) {
        throw;  // a thread the interpreter ends: see ForcedUnwind
    } catch (...) {
        SetErrorFromException();
    }
    return -1;
}

// Runs f where nothing may escape (a destructor, a scope's clean-up on every
// way out): an error set before is kept across f, and whatever f throws or
// leaves set is written as unraisable, naming where (as the binding
// library's discard_as_unraisable does).
template <typename F>
void RunAside(const char* where, F&& f) {
    PendingException pending;
    if (GuardStatus(std::forward<F>(f)) < 0) {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* ctx = PyUnicode_FromString(where);
        if (!ctx) PyErr_Clear();
        PyErr_SetRaisedException(exc);
        PyErr_WriteUnraisable(ctx);
        Py_XDECREF(ctx);
    }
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
    if (GuardStatus([&onEscape] { onEscape(); }) < 0) PyErr_WriteUnraisable(nullptr);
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
