// Linked into every module, with the linker's --wrap of the C API's
// attribute access by C string (see _zeqkit_module_library in
// cmake/zeqkit.cmake): the look-up goes by the interned name of the library's
// name table (include/zeqkit/names.hpp), so that it hits the interpreter's
// cache of type attributes instead of taking its type lock, whichever code of
// the module asks (pybind11's obj.attr("x") and hasattr among them). What
// the calls answer and raise is unchanged; a name the table does not take
// goes the interpreter's own way.
//
// Imports by C string (pybind11's module_::import among them) of a module
// entered already are answered from sys.modules through PyImport_GetModule,
// which waits, as the import system does, for a module that another thread
// is still initialising; only a module not entered yet takes the import
// system's way (the interpreter's import of an entered module would find the
// same module, through a call of builtins.__import__). Imports of a module of
// the package by its short name (_rfw..., _rfwa..., _rfwg..., _rfwpia...)
// that is not entered under that name yet go by the module's full name, and
// the module is then entered under the short name too, as the alias loader
// of src/zeqkitrte/__init__.py would have entered it: the same module object,
// without that loader's round through the import system; so is each of its
// packages, as the import system enters a module's packages before it.
// Whatever the short name is entered as (the module, or what a program put
// there in its place) is answered as before. That way is taken only while no
// program's hook would see the difference: the package's alias finder is the
// first of sys.meta_path and builtins.__import__ is the interpreter's own;
// otherwise the import goes by the short name, through the hooks, as before.
#include <zeqkit/names.hpp>

#include <cstring>

namespace {

// The short import roots and the packages they stand for, each with a dot
// after it: the rows are made by the build from the alias table of
// src/zeqkitrte/__init__.py.
constexpr const char* kRoots[][2] = {
#include <zeqkit/shortroots.hpp>
};

// The entry of kRoots whose short root a module name is below; null for any
// other name (a root itself among them). Runs only while modules load: built
// for size, as the two below.
[[gnu::optimize("Os")]] const char* const* ShortRoot(const char* name) {
    if (name[0] != '_' || name[1] != 'r') return nullptr;
    for (const auto& r : kRoots)
        if (std::strncmp(name, r[0], std::strlen(r[0])) == 0) return r;
    return nullptr;
}

// The full name of a short module name below a root, as a new string; null
// without an error for any other name.
[[gnu::optimize("Os")]] PyObject* FullModuleName(const char* name, const char* const** root) {
    const char* const* r = ShortRoot(name);
    if (!r) return nullptr;
    *root = r;
    return PyUnicode_FromFormat("%s%s", r[1], name + std::strlen(r[0]));
}

// Whether builtins.__import__ is the interpreter's own (the built-in function
// of that name): a program's replacement is to see every import, of modules
// entered already too. Leaves no error set.
[[gnu::optimize("Os")]] bool OwnImport() {
    PyObject* builtins = PyEval_GetFrameBuiltins();
    PyObject* imp = nullptr;
    const bool ok = builtins && PyDict_GetItemStringRef(builtins, "__import__", &imp) > 0 && PyCFunction_Check(imp) &&
                    std::strcmp(reinterpret_cast<PyCFunctionObject*>(imp)->m_ml->ml_name, "__import__") == 0;
    Py_DecRef(imp);
    Py_DecRef(builtins);
    PyErr_Clear();
    return ok;
}

// Whether an import of a module not entered yet may skip the short name's
// way unseen: the package's alias finder is the first of sys.meta_path (with
// another finder ahead, even one of the interpreter's own, the short name's
// way is taken: it is the safe one). Leaves no error set.
[[gnu::optimize("Os")]] bool AliasFinderFirst() {
    PyObject* sys = PyImport_AddModuleRef("sys");
    PyObject* path = sys ? PyObject_GetAttrString(sys, "meta_path") : nullptr;
    PyObject* first = path ? PyList_GetItemRef(path, 0) : nullptr;  // (a list, or an error cleared below)
    PyObject* module = first && PyType_Check(first) &&
                               std::strcmp(reinterpret_cast<PyTypeObject*>(first)->tp_name, "_AliasFinder") == 0
                           ? PyType_GetModuleName(reinterpret_cast<PyTypeObject*>(first))
                           : nullptr;
    const bool ok = module && PyUnicode_Check(module) && PyUnicode_EqualToUTF8(module, "zeqkitrte");
    Py_DecRef(module);
    Py_DecRef(first);
    Py_DecRef(path);
    Py_DecRef(sys);
    PyErr_Clear();
    return ok;
}

// After the import of a module by its full name: enters each package of its
// short name (the root's own among them), then the module, under the short
// name, as the module entered under the full name, unless the short name is
// entered already. False with an error set on a failure.
[[gnu::optimize("Os")]] bool EnterPackages(PyObject* modules, const char* name, PyObject* shortName, PyObject* full,
                                          const char* const root[2]) {
    const Py_ssize_t shortLen = static_cast<Py_ssize_t>(std::strlen(root[0])) - 1;  // without its dot
    const Py_ssize_t longer = static_cast<Py_ssize_t>(std::strlen(root[1])) - 1 - shortLen;
    for (const char* dot = name + shortLen;; dot = std::strchr(dot + 1, '.')) {
        const Py_ssize_t at = dot ? dot - name : PyUnicode_GET_LENGTH(shortName);
        PyObject* s = PyUnicode_Substring(shortName, 0, at);
        PyObject* f = s ? PyUnicode_Substring(full, 0, at + longer) : nullptr;
        PyObject* m = nullptr;
        const int got = f ? PyDict_GetItemRef(modules, f, &m) : -1;
        const bool ok = got >= 0 && (got == 0 || PyDict_SetDefaultRef(modules, s, m, nullptr) >= 0);
        Py_DecRef(m);
        Py_DecRef(f);
        Py_DecRef(s);
        if (!ok) return false;
        if (!dot) return true;
    }
}

// A module entered already, answered as the import system would answer it:
// the first package of a dotted name entered too (the import system imports
// it, and waits for it while another thread initialises it; a short name's
// first package is the root's, which only the short name's way enters), the module
// waited for likewise, then read from sys.modules again, where the module's
// own code may have put another object in its place meanwhile. Null without
// an error for a module to import (not entered, or None in its place, which
// the import system's way refuses: *none tells that case); null with an error
// on a failure.
[[gnu::optimize("Os")]] PyObject* EnteredModule(const char* name, PyObject* asked, bool* none) {
    if (ShortRoot(name)) {
        // a short name: its packages are entered by EnterPackages, under both names
    } else if (const char* dot = std::strchr(name, '.')) {
        PyObject* front = PyUnicode_FromStringAndSize(name, dot - name);
        PyObject* pkg = front ? PyImport_GetModule(front) : nullptr;  // (waits while it initialises)
        Py_DecRef(front);
        const bool entered = pkg && pkg != Py_None;
        Py_DecRef(pkg);
        if (!entered) return nullptr;
    }
    PyObject* m = PyImport_GetModule(asked);  // (waits while it initialises)
    if (!m) return nullptr;
    PyObject* now = nullptr;
    const int got = m == Py_None ? 0 : PyDict_GetItemRef(PyImport_GetModuleDict(), asked, &now);
    Py_DECREF(m);
    if (got < 0) return nullptr;
    if (now == Py_None || m == Py_None) {
        Py_CLEAR(now);
        *none = true;
    }
    return now;
}

// The table's look-up, in one copy for the wrappers below: each library
// holds them all, and its code text adds up over the package.
[[gnu::noinline]] PyObject* TableName(const char* s) { return zeqkit::NameOf(s); }

}  // namespace

extern "C" {

[[gnu::optimize("Os")]] PyObject* __wrap_PyImport_ImportModule(const char* name) {
    PyObject* asked = PyUnicode_FromString(name);
    if (!asked) return nullptr;
    PyObject* m = nullptr;
    PyObject* full = nullptr;
    const char* const* root = nullptr;
    if (OwnImport()) {
        bool none = false;
        m = EnteredModule(name, asked, &none);
        if (m || PyErr_Occurred()) {
            Py_DecRef(asked);
            return m;
        }
        if (!none && (full = FullModuleName(name, &root)) != nullptr && !AliasFinderFirst()) Py_CLEAR(full);
    }
    if (!full) {
        m = PyErr_Occurred() ? nullptr : PyImport_Import(asked);
    } else {
        m = PyImport_Import(full);
        PyObject* modules = PyImport_GetModuleDict();
        if (m && PyDict_Check(modules) && !EnterPackages(modules, name, asked, full, root)) Py_CLEAR(m);
        Py_DecRef(full);
    }
    Py_DecRef(asked);
    return m;
}

PyObject* __real_PyObject_GetAttrString(PyObject* o, const char* name);
int __real_PyObject_SetAttrString(PyObject* o, const char* name, PyObject* v);
int __real_PyObject_HasAttrString(PyObject* o, const char* name);

PyObject* __wrap_PyObject_GetAttrString(PyObject* o, const char* name) {
    PyObject* n = TableName(name);
    return n ? PyObject_GetAttr(o, n) : __real_PyObject_GetAttrString(o, name);
}

int __wrap_PyObject_SetAttrString(PyObject* o, const char* name, PyObject* v) {
    PyObject* n = TableName(name);
    return n ? PyObject_SetAttr(o, n, v) : __real_PyObject_SetAttrString(o, name, v);
}

int __wrap_PyObject_HasAttrString(PyObject* o, const char* name) {
    PyObject* n = TableName(name);
    return n ? PyObject_HasAttr(o, n) : __real_PyObject_HasAttrString(o, name);
}

}  // extern "C"
