// The rich comparison of classes whose equality is written natively: their
// __eq__ and __ne__ (METH_O methods) from one equality function answering 1
// (equal), 0 (not equal) or -1 (an error set), so that == and != of such an
// object always disagree and neither defers to the other operand.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit {

template <int (*Equal)(PyObject*, PyObject*)>
PyObject* EqMethod(PyObject* self, PyObject* other) {
    const int r = Equal(self, other);
    return r < 0 ? nullptr : Py_NewRef(r == 1 ? Py_True : Py_False);
}
template <int (*Equal)(PyObject*, PyObject*)>
PyObject* NeMethod(PyObject* self, PyObject* other) {
    const int r = Equal(self, other);
    return r < 0 ? nullptr : Py_NewRef(r == 0 ? Py_True : Py_False);
}

}  // namespace zeqkit
