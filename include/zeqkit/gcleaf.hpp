// Native functions and their class wrappers taken out of the cycle
// collector's list.
//
// A module defines thousands of functions whose __self__ is a record that
// the collector cannot see into (a type without its protocol) and whose
// __module__ is a name, and wraps most of them, once, in an instance method,
// a property, a static or class method of a class. None of these can be part
// of a reference cycle the collector can find: everything it would visit from
// them is an object it does not track (a string, None, such a record, or
// another object taken out here). Yet each tracked one is visited by every
// collection, and the four full collections of the interpreter's exit walk
// all of them. So they are taken out as they are made, by the rule the
// interpreter applies to a tuple of atoms: an object is untracked when every
// object its traversal reaches is one the collector does not track and never
// will. A dictionary the collector does not track now may be tracked again by
// its next store, so it never counts; nor does any object whose type is not
// one of those named here.
//
// Only the exact interpreter types are taken (a subclass may add fields). A
// static or class method made by calling its type has a dictionary: tracked.
// Shared by many modules; keeps no state.
#pragma once

#include <Python.h>

namespace zeqkit {

namespace gcleaf {

// Whether the type is one whose objects this header may untrack: the fields
// their traversal visits are set when they are made.
inline bool Eligible(PyTypeObject* t) {
    return t == &PyCFunction_Type || t == &PyInstanceMethod_Type || t == &PyProperty_Type ||
           t == &PyStaticMethod_Type || t == &PyClassMethod_Type;
}

// Whether the collector neither tracks o nor can come to: an object of a
// type without the collector's protocol, or one of an eligible type (or a
// tuple) that is untracked.
inline bool IsLeaf(PyObject* o) {
    if (!PyObject_IS_GC(o)) return true;
    if (PyObject_GC_IsTracked(o)) return false;
    PyTypeObject* t = Py_TYPE(o);
    return t == &PyTuple_Type || Eligible(t);
}

inline int VisitLeaf(PyObject* o, void* arg) {
    if (IsLeaf(o)) return 0;
    *static_cast<bool*>(arg) = false;
    return 1;
}

}  // namespace gcleaf

// Takes o out of the collector's list where it is a leaf by the rule above;
// anything else is left as it is. Answers o.
inline PyObject* UntrackLeaf(PyObject* o) {
    if (!o || !PyObject_GC_IsTracked(o)) return o;
    PyTypeObject* t = Py_TYPE(o);
    if (!gcleaf::Eligible(t) || !t->tp_traverse) return o;
    // A function with a defining class (METH_METHOD) visits the class too,
    // through the traversal; nothing else of it is left out.
    bool leaf = true;
    t->tp_traverse(o, &gcleaf::VisitLeaf, &leaf);
    if (leaf) PyObject_GC_UnTrack(o);
    return o;
}

}  // namespace zeqkit
