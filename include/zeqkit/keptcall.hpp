// The call of a function object that the caller keeps (resolved once, at
// load), for a hot path that calls it per message.
#pragma once

#include <Python.h>

namespace zeqkit {

// f(): a C function that takes no arguments straight through its C function
// with its bound self (what the interpreter's call of it ends in), anything
// else through that call. A new reference, or null with an error set.
inline PyObject* CallKeptNoArgs(PyObject* f) {
    constexpr int kConvention = METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;
    if (PyCFunction_Check(f) && (PyCFunction_GET_FLAGS(f) & kConvention) == METH_NOARGS)
        return PyCFunction_GET_FUNCTION(f)(PyCFunction_GET_SELF(f), nullptr);
    return PyObject_CallNoArgs(f);
}

}  // namespace zeqkit
