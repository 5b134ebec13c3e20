// The rich comparison of classes whose equality is written natively: their
// __eq__ and __ne__ (METH_O methods) from one equality function answering 1
// (equal), 0 (not equal) or -1 (an error set), so that == and != of such an
// object always disagree and neither defers to the other operand. And the
// interpreter's hash of a 64-bit integer, for hashes made of field hashes.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <Python.h>

#include <cstdint>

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

// hash() of a 64-bit integer as the interpreter makes it: the magnitude
// modulo 2**61 - 1 with the integer's sign, -1 answered as -2. Equal to
// hash(int(v)) without building the integer.
inline Py_hash_t IntHash(std::int64_t v) {
    constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
    const bool neg = v < 0;
    const std::uint64_t mag = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    Py_hash_t h = static_cast<Py_hash_t>(mag % kMod);
    if (neg) h = -h;
    return h == -1 ? -2 : h;
}

}  // namespace zeqkit
