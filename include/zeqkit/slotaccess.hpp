// Native access to the slots of slotted interpreter classes.
//
// Many classes of the run-time environment are interpreter classes with
// __slots__ (they derive from the object bases and are subclassed again in
// Python), yet some of their operations sit on hot paths. Those operations
// are written against the interpreter's C API and reach the slots through
// the member definitions that the class's slot descriptors carry: a read
// hands out a strong reference and a write replaces the reference exactly as
// the interpreter's own slot access does, which on the free-threaded
// interpreter means that a reader racing a writer gets the old or the new
// object, never a freed one.
//
// The methods and properties added here are descriptors of the class itself,
// so the interpreter checks that the object they run on is an instance of
// that class (and so has the slot layout) before the native code runs.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <string>

namespace zeqkit {

// One slot of a class, found by its (mangled) name in the class's namespace.
class Slot {
public:
    Slot() = default;

    // Finds the slot descriptor; raises when the class has no such slot.
    void Bind(PyObject* cls, const std::string& mangledName) {
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls));
        if (!dict) throw pybind11::error_already_set();
        PyObject* d = nullptr;
        const int r = PyDict_GetItemStringRef(dict, mangledName.c_str(), &d);
        Py_DECREF(dict);
        if (r < 0) throw pybind11::error_already_set();
        if (r == 0 || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
            Py_XDECREF(d);
            throw std::runtime_error("no slot " + mangledName);
        }
        m_descr = d;  // kept for the life of the interpreter, with its definition
        m_def = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    }

    // A strong reference to the slot's value; null with an exception set
    // when the slot is empty.
    PyObject* Get(PyObject* self) const { return PyMember_GetOne(reinterpret_cast<const char*>(self), m_def); }
    // The slot's value; an empty slot reads None. Null with an exception set
    // only on another error.
    PyObject* GetOrNone(PyObject* self) const {
        PyObject* v = Get(self);
        if (v) return v;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return Py_NewRef(Py_None);
    }
    // 0 on success, -1 with an exception set.
    int Set(PyObject* self, PyObject* value) const {
        return PyMember_SetOne(reinterpret_cast<char*>(self), m_def, value);
    }
    // Whether the slot holds None (an empty slot counts as None).
    bool IsNone(PyObject* self) const {
        PyObject* v = PyMember_GetOne(reinterpret_cast<const char*>(self), m_def);
        if (!v) {
            PyErr_Clear();
            return true;
        }
        const bool none = v == Py_None;
        Py_DECREF(v);
        return none;
    }

    // The slot's value without a new reference (null when empty). Only for
    // a slot nobody can rebind while the caller uses the value: the slot is
    // read-only from Python (MakeSlotReadOnly of nativestate.hpp) and native
    // code writes it only where the value it replaces stays alive as long as
    // the object (StoreIfNone / StoreIfUnset over None or an empty slot, or
    // a state that keeps the one it replaced), and the caller holds the
    // object for the whole use. On any other slot a concurrent assignment
    // may free the value under the reader: use Get there. (A comparison of
    // the pointer alone, which never touches the object, is safe on any
    // slot.)
    PyObject* Borrow(PyObject* self) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        return static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(addr));
    }

    // Stores value (a new strong reference) when the slot still holds None,
    // in one atomic step; a concurrent reader sees None or value. Returns
    // whether value was stored.
    bool StoreIfNone(PyObject* self, PyObject* value) const { return StoreOver(self, value, false); }
    // The same for a slot that holds None or is empty.
    bool StoreIfUnset(PyObject* self, PyObject* value) const { return StoreOver(self, value, true); }

private:
    // The test and the store run in the object's critical section, the one
    // the interpreter's own slot write (PyMember_SetOne) takes, so a
    // concurrent assignment through the slot's descriptor comes wholly
    // before or after them: neither write is lost, no reference leaks. What
    // the store replaces is None (immortal) or nothing, so no reference is
    // given back here and no interpreter code runs inside the section.
    bool StoreOver(PyObject* self, PyObject* value, bool orEmpty) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        bool stored = false;
        Py_BEGIN_CRITICAL_SECTION(self);
        PyObject* cur = static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr));
        if (cur == Py_None || (orEmpty && cur == nullptr)) {
            _Py_atomic_store_ptr_release(addr, Py_NewRef(value));
            stored = true;
        }
        Py_END_CRITICAL_SECTION();
        return stored;
    }

    PyObject* m_descr = nullptr;
    PyMemberDef* m_def = nullptr;
};

// Adds a method written against the C API to a class, under def->ml_name.
inline void AddMethod(PyObject* cls, PyMethodDef* def) {
    PyObject* d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), def);
    if (!d) throw pybind11::error_already_set();
    const int r = PyObject_SetAttrString(cls, def->ml_name, d);
    Py_DECREF(d);
    if (r < 0) throw pybind11::error_already_set();
}
// Adds every method of a table ended by an empty entry.
inline void AddMethods(PyObject* cls, PyMethodDef* defs) {
    for (; defs->ml_name; ++defs) AddMethod(cls, defs);
}

// Adds read-only (or read-write) properties written against the C API, from
// a table ended by an empty entry.
inline void AddGetSets(PyObject* cls, PyGetSetDef* defs) {
    for (; defs->name; ++defs) {
        PyObject* d = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls), defs);
        if (!d) throw pybind11::error_already_set();
        const int r = PyObject_SetAttrString(cls, defs->name, d);
        Py_DECREF(d);
        if (r < 0) throw pybind11::error_already_set();
    }
}

// A bool as a new reference.
inline PyObject* Bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

}  // namespace zeqkit
