// Functions that many threads call at once (log calls, text requests).
//
// On the free-threaded interpreter every thread that calls a function object
// takes a reference to it; a function made with PyCFunction_NewEx or by the
// binding library has an ordinary reference count, so threads calling it at
// the same time contend on that one count. Functions that a module adds
// through its own function table (PyModule_AddFunctions) are marked for
// deferred reference counting instead, which this interpreter serves by
// making them immortal: their callers touch no shared count at all.
//
// The helpers below create functions that way, also for functions that end
// up somewhere else than in the module namespace (static methods of a
// class). Pure C API; shared by many modules, keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit {

// Adds the functions of a table ending with an empty entry to the module;
// the table must outlive the module (a static array).
inline int AddSharedFunctions(PyObject* module, PyMethodDef* defs) { return PyModule_AddFunctions(module, defs); }

// A new function for def, bound to the module like the module's own
// functions, without leaving a name behind in the module namespace. def
// must outlive the module. New reference, null with an error set.
inline PyObject* NewSharedFunction(PyObject* module, const PyMethodDef& def) {
    auto* table = new PyMethodDef[2]{def, {nullptr, nullptr, 0, nullptr}};  // kept: the function points into it
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return nullptr;
    PyObject* previous = nullptr;
    if (PyDict_GetItemStringRef(dict, def.ml_name, &previous) < 0) return nullptr;
    PyObject* fn = nullptr;
    if (PyModule_AddFunctions(module, table) == 0 && PyDict_GetItemStringRef(dict, def.ml_name, &fn) > 0) {
        const int restored = previous ? PyDict_SetItemString(dict, def.ml_name, previous)
                                      : PyDict_DelItemString(dict, def.ml_name);
        if (restored < 0) Py_CLEAR(fn);
    }
    Py_XDECREF(previous);
    return fn;
}

// The same function wrapped as a static method, for a class namespace.
inline PyObject* NewSharedStaticMethod(PyObject* module, const PyMethodDef& def) {
    PyObject* fn = NewSharedFunction(module, def);
    if (!fn) return nullptr;
    PyObject* sm = PyStaticMethod_New(fn);
    Py_DECREF(fn);
    return sm;
}

}  // namespace zeqkit
