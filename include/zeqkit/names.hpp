// Attribute names on hot paths. ZEQ_NAME("name") is the interned name as a
// pybind11 handle, made once per call site on first use (a function-local
// static: thread-safe, one atomic read afterwards) and kept for the life of
// the interpreter, so that obj.attr(ZEQ_NAME("x")) looks the attribute up
// without building a string per call. Keeps no state of its own beyond the
// interned strings, which the interpreter shares anyway.
#pragma once

#include <zeqkit/fastcall.hpp>

#include <pybind11/pybind11.h>

#define ZEQ_NAME(s) \
    ([]() -> ::pybind11::handle { static PyObject* const interned = ::zeqkit::Intern(s); return interned; }())
