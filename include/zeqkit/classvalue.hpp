// A class attribute that answers class-wide state kept natively.
//
// A class-wide value the framework finds or changes while it runs (a value
// computed at the first monitor cycle, a counter, ...) is never written into
// its class: a write invalidates the interpreter's attribute cache of that
// class, and every look-up on it afterwards takes the interpreter-wide type
// lock until the cache fills again. The value lives natively; the class
// attribute is a descriptor, stored once when the class is built, that
// answers it on every read. An assignment to the attribute replaces the
// descriptor (the program's own value from then on; the native value is not
// touched).
//
// Shared by several modules; keeps no state of its own: the value belongs to
// the module that passes it.
#pragma once

#include <zeqkit/descrtype.hpp>

#include <Python.h>

#include <atomic>

namespace zeqkit {

struct ClassValueObject {
    PyObject_HEAD
    PyObject* (*answer)(const void* value);  // a new reference, or null with the error set
    const void* value;                      // lives as long as the module that made the attribute
};

inline PyObject* ClassValueGet(PyObject* self, PyObject*, PyObject*) {
    auto* s = reinterpret_cast<ClassValueObject*>(self);
    return s->answer(s->value);
}

// The type of these attributes, created once by the init function of module
// m (typeName: its full dotted name) and kept by the caller; null with the
// error set.
inline PyObject* NewClassValueType(PyObject* m, const char* typeName) {
    return NewDescriptorType(m, typeName, static_cast<int>(sizeof(ClassValueObject)), &ClassValueGet,
                             &FreeDescriptor, "A class attribute that answers a value kept natively.");
}

// An attribute of type (NewClassValueType) that answers answer(value). A new
// reference, or null with the error set.
inline PyObject* NewClassValue(PyObject* type, PyObject* (*answer)(const void*), const void* value) {
    auto* s = NewDescriptor<ClassValueObject>(type);
    if (!s) return nullptr;
    s->answer = answer;
    s->value = value;
    return reinterpret_cast<PyObject*>(s);
}

// An answer for a std::atomic<long long> whose negative values mean "not
// known yet": None until then, the int from then on.
inline PyObject* AnswerCountOrNone(const void* value) {
    const long long v = static_cast<const std::atomic<long long>*>(value)->load(std::memory_order_acquire);
    if (v < 0) Py_RETURN_NONE;
    return PyLong_FromLongLong(v);
}

}  // namespace zeqkit
