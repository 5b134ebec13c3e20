// Types of class attributes that answer natively.
//
// A descriptor that a class keeps in its dictionary and that answers every
// read of the attribute from native state (classvalue.hpp, late.hpp): its
// type has only a getter, so an assignment to the attribute replaces the
// descriptor; the program cannot make one (only the module that created the
// type does). Each type is created once by the init function of a module
// and kept by it.
//
// Shared by several modules; pure C API, keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit {

// Frees a descriptor of such a type once it has dropped what it holds.
inline void FreeDescriptor(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The descriptor type of module m named typeName (its full dotted name), for
// objects of basicSize bytes: get answers a read, dealloc frees one
// (FreeDescriptor, after dropping what it holds), repr (none: the
// interpreter's) names one, doc is static. A new reference, or null with the
// error set.
inline PyObject* NewDescriptorType(PyObject* m, const char* typeName, int basicSize, descrgetfunc get,
                                   destructor dealloc, const char* doc, reprfunc repr = nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(get)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {repr ? Py_tp_repr : 0, reinterpret_cast<void*>(repr)},  // last: without one the list ends here
        {0, nullptr},
    };
    PyType_Spec spec = {typeName, basicSize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return PyType_FromModuleAndSpec(m, &spec, nullptr);
}

// A new descriptor of type (NewDescriptorType) as Object, zero-filled past
// its header; null with the error set.
template <typename Object>
Object* NewDescriptor(PyObject* type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    return reinterpret_cast<Object*>(tp->tp_alloc(tp, 0));
}

}  // namespace zeqkit
