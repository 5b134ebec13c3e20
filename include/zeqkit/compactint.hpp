// The value of a small exact int read in place: the interpreter keeps an int
// that fits one digit in the object itself, so a hot path that mostly meets
// such ints (ids, counters, stamps) reads them without a call.
#pragma once

#include <Python.h>

namespace zeqkit {

// Whether o is an exact int small enough for one digit, its value then in v.
[[gnu::always_inline]] inline bool CompactInt(PyObject* o, Py_ssize_t& v) {
    if (!PyLong_CheckExact(o) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
    v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    return true;
}

// The same for an int of any int class (an integer enumeration's members
// are): a subclass keeps the value where int does and cannot change it.
[[gnu::always_inline]] inline bool CompactIntOfAnyClass(PyObject* o, Py_ssize_t& v) {
    if (!PyLong_Check(o) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
    v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    return true;
}

}  // namespace zeqkit
