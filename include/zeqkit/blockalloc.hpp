// Objects of a few small classes allocated in blocks of one common size.
//
// The free-threaded interpreter's allocator keeps its blocks per thread, in
// pages of one block size each: the first object of a size that a thread
// makes takes a fresh page for that size on that thread, and the page stays
// resident. A task's own thread makes, as it starts, its monitor record, the
// record's dynamic part and the record's copies of the task's emblem and
// execution sheet: objects of 88, 104 and 128 bytes, three sizes that
// nothing else on that thread uses, so three pages per task. Allocated in
// blocks of kSharedBlock bytes they share one page.
//
// SharedBlockAlloc is the tp_alloc of such a class: the object as
// PyType_GenericAlloc makes it (zeroed, tracked by the collector), only in a
// larger block; its layout, its size as __sizeof__ reports it and its
// deallocation stay those of the class. A class it does not fit (one with
// items, a pre-header, no collector support, or a size at or above the
// block) is allocated as usual. A subclass made in Python gets the
// interpreter's allocator back, as every class made by type() does.
#pragma once

#include <Python.h>

namespace zeqkit {

inline constexpr Py_ssize_t kSharedBlock = 128;

inline PyObject* SharedBlockAlloc(PyTypeObject* type, Py_ssize_t nitems) {
    constexpr unsigned long kPreHeader = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF;
    if (nitems != 0 || type->tp_itemsize != 0 || !PyType_IS_GC(type) || (type->tp_flags & kPreHeader) ||
        type->tp_basicsize >= kSharedBlock)
        return PyType_GenericAlloc(type, nitems);
    PyObject* o = PyUnstable_Object_GC_NewWithExtraData(type, static_cast<size_t>(kSharedBlock - type->tp_basicsize));
    if (o) PyObject_GC_Track(o);
    return o;
}

// Makes the objects of cls (a class just built, with no instance yet) come
// from SharedBlockAlloc.
inline void AllocInSharedBlocks(PyObject* cls) {
    reinterpret_cast<PyTypeObject*>(cls)->tp_alloc = &SharedBlockAlloc;
}

}  // namespace zeqkit
