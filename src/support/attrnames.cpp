// Linked into every module, with the linker's --wrap of the C API's
// attribute access by C string (see _zeqkit_module_library in
// cmake/zeqkit.cmake): the look-up goes by the interned name of the library's
// name table (include/zeqkit/names.hpp), so that it hits the interpreter's
// cache of type attributes instead of taking its type lock, whichever code of
// the module asks (pybind11's obj.attr("x") and hasattr among them). What
// the calls answer and raise is unchanged; a name the table does not take
// goes the interpreter's own way.
//
// Imports by C string (pybind11's module_::import among them) of a module of
// the package by its short name (_rfw..., _rfwa..., _rfwg..., _rfwpia...)
// that is not entered under that name yet go by the module's full name, and
// the module is then entered under the short name too, as the alias loader
// of src/zeqkitrte/__init__.py would have entered it: the same module object,
// without that loader's round through the import system. Whatever the short
// name is entered as (the module, or what a program put there in its place)
// is answered as before.
#include <zeqkit/names.hpp>

#include <cstring>

namespace {

// The short import roots and the packages they stand for (the table of
// src/zeqkitrte/__init__.py), each with a dot after it.
constexpr const char* kRoots[][2] = {
    {"_rfw.", "zeqkitrte._vexa._rfw."},
    {"_rfwa.", "zeqkitrte._vexaa._rfwa."},
    {"_rfwg.", "zeqkitrte._vexag._rfwg."},
    {"_rfwpia.", "zeqkitrte._vexapia._rfwpia."},
};

// The full name of a short module name below a root, as a new string; null
// without an error for any other name (a root itself among them). Runs only
// while modules load: built for size.
[[gnu::optimize("Os")]] PyObject* FullModuleName(const char* name) {
    if (name[0] != '_' || name[1] != 'r') return nullptr;
    for (const auto& r : kRoots) {
        const std::size_t n = std::strlen(r[0]);
        if (std::strncmp(name, r[0], n) == 0) return PyUnicode_FromFormat("%s%s", r[1], name + n);
    }
    return nullptr;
}

}  // namespace

extern "C" {

PyObject* __real_PyImport_ImportModule(const char* name);

[[gnu::optimize("Os")]] PyObject* __wrap_PyImport_ImportModule(const char* name) {
    PyObject* full = FullModuleName(name);
    if (!full) return PyErr_Occurred() ? nullptr : __real_PyImport_ImportModule(name);
    PyObject* m = nullptr;
    if (PyObject* shortName = PyUnicode_FromString(name)) {
        PyObject* entered = PyImport_GetModule(shortName);
        if (entered) {
            m = __real_PyImport_ImportModule(name);
        } else if (!PyErr_Occurred()) {
            m = PyImport_Import(full);
            PyObject* modules = PyImport_GetModuleDict();
            if (m && PyDict_Check(modules) && PyDict_SetDefaultRef(modules, shortName, m, nullptr) < 0) Py_CLEAR(m);
        }
        Py_XDECREF(entered);
        Py_DECREF(shortName);
    }
    Py_DECREF(full);
    return m;
}

PyObject* __real_PyObject_GetAttrString(PyObject* o, const char* name);
int __real_PyObject_SetAttrString(PyObject* o, const char* name, PyObject* v);
int __real_PyObject_HasAttrString(PyObject* o, const char* name);

PyObject* __wrap_PyObject_GetAttrString(PyObject* o, const char* name) {
    PyObject* n = zeqkit::NameOf(name);
    return n ? PyObject_GetAttr(o, n) : __real_PyObject_GetAttrString(o, name);
}

int __wrap_PyObject_SetAttrString(PyObject* o, const char* name, PyObject* v) {
    PyObject* n = zeqkit::NameOf(name);
    return n ? PyObject_SetAttr(o, n, v) : __real_PyObject_SetAttrString(o, name, v);
}

int __wrap_PyObject_HasAttrString(PyObject* o, const char* name) {
    PyObject* n = zeqkit::NameOf(name);
    return n ? PyObject_HasAttr(o, n) : __real_PyObject_HasAttrString(o, name);
}

}  // extern "C"
