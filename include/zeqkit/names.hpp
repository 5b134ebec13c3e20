// Attribute names on hot paths.
//
// ZEQ_NAME("name") is the interned name as a pybind11 handle, made once per
// call site on first use (KeptOnce: one atomic read afterwards) and kept for
// the life of the interpreter, so that
// obj.attr(ZEQ_NAME("x")) looks the attribute up without building a string
// per call.
//
// NameOf("name") is the same interned name found by its text in the table
// the libraries share (for a name that reaches a function as a C string;
// zeqkit/pyapi.hpp): a hash of
// the text and one compare, no lock. Why it matters without the interpreter
// lock: the interpreter's cache of type attributes is keyed by the name
// object, so a look-up by a freshly built string always misses it and takes
// the interpreter-wide type lock instead; threads that look names up this way
// take turns on that lock. Every module is linked so that the C API's
// look-ups by C string (obj.attr("x") of pybind11 among them) go through this
// table as well (src/support/attrnames.cpp).
//
// The table only holds interned strings, which the interpreter keeps anyway;
// a name that does not fit (the table is full, or the text is not ASCII)
// answers null and the caller builds the string as before.
#pragma once

#include <zeqkit/fastcall.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#define ZEQ_NAME(s)                                                                     \
    ([]() -> ::pybind11::handle {                                                       \
        static constinit std::atomic<PyObject*> kept{nullptr};                          \
        return ::zeqkit::KeptOnce(kept, [] { return ::zeqkit::Intern(s); });             \
    }())

// ZEQ_KWNAMES("a", "b") is the tuple of those interned keyword names for a
// vectorcall, made once per call site and kept: a call with keywords builds
// no names, list or dictionary of its own (pybind11's keyword call does).
#define ZEQ_KWNAMES(...)                                                                \
    ([]() -> PyObject* {                                                                \
        static constinit std::atomic<PyObject*> kept{nullptr};                          \
        return ::zeqkit::KeptOnce(kept, [] { return ::zeqkit::KwNames({__VA_ARGS__}); }); \
    }())

namespace zeqkit {

// The tuple of the interned names, kept for the life of the interpreter.
inline PyObject* KwNames(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) throw pybind11::error_already_set();
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(Intern(n)));
    return t;
}

// The interned name of the ASCII text s (a borrowed reference kept for the
// life of the process), or null without an error when the table does not
// take it: the table of names the libraries share (zeqkit/pyapi.hpp).
inline PyObject* NameOf(const char* s) { return shared_names::Lookup(s); }

// The name s as a string object: the interned one of the table, or a new
// string when the table does not take it. A new reference, or null with an
// error set.
inline PyObject* NameRef(const char* s) {
    PyObject* o = NameOf(s);
    return o ? Py_NewRef(o) : PyUnicode_FromString(s);
}

}  // namespace zeqkit
