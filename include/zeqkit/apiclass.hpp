// Helpers of the API-facing classes: the classes user code holds, each a
// front over one internal object that it keeps in a private member set once
// by its constructor and whose interface properties it answers natively.
//
// Native read functions in place of the properties of an interface class:
// each such property becomes a native read-only attribute of the class (a
// getset descriptor, the cheapest read the interpreter has, with the class
// check of every access) under the interface property's name, carrying the
// interface property's documentation and no setter, as the interface's
// property has none. The definitions are made once per class while its
// module loads and kept for the life of the process (a descriptor points at
// its definition).
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

#include <Python.h>

#include <cstring>
#include <initializer_list>

namespace zeqkit {

struct NativeGetter {
    const char* name;  // as it stands in the class (already mangled for a private one)
    getter get;
};

// The documentation of the attribute name as the interface class finds it
// (through its bases), as a text kept for the process; null when it has none.
inline const char* InterfaceDoc(PyObject* iface, const char* name) {
    if (!iface || iface == Py_None) return nullptr;
    PyObject* attr = PyObject_GetAttrString(iface, name);
    if (!attr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* doc = PyObject_GetAttrString(attr, "__doc__");
    Py_DECREF(attr);
    if (!doc) {
        PyErr_Clear();
        return nullptr;
    }
    const char* out = nullptr;
    if (PyUnicode_Check(doc)) {
        const char* s = PyUnicode_AsUTF8(doc);
        if (s) out = strdup(s);  // kept with the descriptor
        else PyErr_Clear();
    }
    Py_DECREF(doc);
    return out;
}

// Installs on cls one read-only native attribute per entry, each documented
// as the property of the same name of iface (None or null: undocumented).
// An attribute already in the class's namespace (a placeholder keeping the
// order of the members) is replaced in place.
inline void InstallGetters(py::handle cls, py::handle iface, std::initializer_list<NativeGetter> getters) {
    for (const NativeGetter& g : getters) {
        auto* def = new PyGetSetDef{g.name, g.get, nullptr, InterfaceDoc(iface.ptr(), g.name), nullptr};  // kept
        AddGetSet(cls, def);
    }
}

// The private member (field i of fields) set once: a new reference to
// value (null counts as None) stored only while the field was never
// written, in one step; whether it was stored. A repeated __init__ so never
// replaces the member of a live object.
inline bool SetOnce(const SlotFields& fields, PyObject* self, int i, PyObject* value) {
    PyObject* v = Py_NewRef(value ? value : Py_None);
    PyObject* expected = nullptr;
    if (_Py_atomic_compare_exchange_ptr(fields.Addr(self, i), &expected, v)) return true;
    Py_DECREF(v);  // the caller still holds value
    return false;
}

}  // namespace zeqkit
