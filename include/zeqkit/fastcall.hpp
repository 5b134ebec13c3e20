// Bridge between functions written against the interpreter's C API
// (vectorcall / METH_FASTCALL | METH_KEYWORDS, see pyapi.hpp) and bodies
// written with the binding library's objects. Shared by many modules; keeps
// no state of its own.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <exception>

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

// A reference kept for the life of the interpreter.
inline PyObject* Keep(pybind11::object o) { return o.release().ptr(); }

// An interned attribute name, kept for the life of the interpreter.
inline PyObject* Intern(const char* s) {
    PyObject* o = InternOrNull(s);
    if (!o) throw pybind11::error_already_set();
    return o;
}

}  // namespace zeqkit
