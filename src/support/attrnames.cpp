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
// without that loader's round through the import system; so is each of its
// packages, as the import system enters a module's packages before it.
// Whatever the short name is entered as (the module, or what a program put
// there in its place) is answered as before. That way is taken only while no
// program's hook would see the difference: no finder but the interpreter's
// own stands ahead of the package's alias finder in sys.meta_path and
// builtins.__import__ is the interpreter's own; otherwise the import goes by
// the short name, through the hooks, as before.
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
[[gnu::optimize("Os")]] PyObject* FullModuleName(const char* name, const char* const** root) {
    if (name[0] != '_' || name[1] != 'r') return nullptr;
    for (const auto& r : kRoots) {
        const std::size_t n = std::strlen(r[0]);
        if (std::strncmp(name, r[0], n) == 0) {
            *root = r;
            return PyUnicode_FromFormat("%s%s", r[1], name + n);
        }
    }
    return nullptr;
}

// Whether the type t is named name and comes from the module named module.
[[gnu::optimize("Os")]] bool TypeIs(PyObject* t, const char* module, const char* name) {
    if (!PyType_Check(t) || std::strcmp(reinterpret_cast<PyTypeObject*>(t)->tp_name, name) != 0) return false;
    PyObject* m = PyType_GetModuleName(reinterpret_cast<PyTypeObject*>(t));
    const bool is = m && PyUnicode_Check(m) && PyUnicode_EqualToUTF8(m, module);
    Py_XDECREF(m);
    if (!m) PyErr_Clear();
    return is;
}

// Whether an import may skip the short name's way unseen: builtins.__import__
// is the interpreter's own (a built-in function of the builtins module) and
// sys.meta_path holds the package's alias finder with none but the
// interpreter's own finders ahead of it. Leaves no error set.
[[gnu::optimize("Os")]] bool NoHookAhead() {
    bool ok = false;
    if (PyObject* builtins = PyEval_GetFrameBuiltins()) {
        PyObject* imp = nullptr;
        PyObject* key = zeqkit::NameRef("__import__");
        if (key && PyDict_Check(builtins) && PyDict_GetItemRef(builtins, key, &imp) > 0)
            ok = PyCFunction_Check(imp) && PyModule_Check(PyCFunction_GET_SELF(imp)) &&
                 std::strcmp(reinterpret_cast<PyCFunctionObject*>(imp)->m_ml->ml_name, "__import__") == 0;
        Py_XDECREF(imp);
        Py_XDECREF(key);
        Py_DECREF(builtins);
    }
    PyObject* path = nullptr;
    if (ok) {
        PyObject* sysName = zeqkit::NameRef("sys");
        PyObject* sys = sysName ? PyImport_GetModule(sysName) : nullptr;
        PyObject* key = sys ? zeqkit::NameRef("meta_path") : nullptr;
        if (key) path = PyObject_GetAttr(sys, key);
        Py_XDECREF(key);
        Py_XDECREF(sys);
        Py_XDECREF(sysName);
    }
    ok = false;
    if (path && PyList_Check(path)) {
        for (Py_ssize_t i = 0;; ++i) {
            PyObject* f = PyList_GetItemRef(path, i);
            if (!f) break;
            const bool ours = TypeIs(f, "zeqkitrte", "_AliasFinder");
            const bool own = !ours && (TypeIs(f, "_frozen_importlib", "BuiltinImporter") ||
                                       TypeIs(f, "_frozen_importlib", "FrozenImporter") ||
                                       TypeIs(f, "_frozen_importlib_external", "PathFinder"));
            Py_DECREF(f);
            if (ours) ok = true;
            if (!own) break;
        }
    }
    Py_XDECREF(path);
    PyErr_Clear();
    return ok;
}

// After the import of a module by its full name: enters each package of its
// short name (the root's own among them) under that short name, as the
// module entered under the package's full name, unless the short name is
// entered already. False with an error set on a failure.
[[gnu::optimize("Os")]] bool EnterPackages(PyObject* modules, const char* name, const char* const root[2]) {
    const std::size_t shortLen = std::strlen(root[0]) - 1;  // without its dot
    const int fullLen = static_cast<int>(std::strlen(root[1])) - 1;
    for (const char* dot = name + shortLen; dot; dot = std::strchr(dot + 1, '.')) {
        const auto tail = static_cast<int>(dot - name - shortLen);
        PyObject* s = PyUnicode_FromStringAndSize(name, dot - name);
        PyObject* f = s ? PyUnicode_FromFormat("%.*s%.*s", fullLen, root[1], tail, name + shortLen) : nullptr;
        PyObject* m = nullptr;
        const int got = f ? PyDict_GetItemRef(modules, f, &m) : -1;
        const bool ok = got >= 0 && (got == 0 || PyDict_SetDefaultRef(modules, s, m, nullptr) >= 0);
        Py_XDECREF(m);
        Py_XDECREF(f);
        Py_XDECREF(s);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" {

PyObject* __real_PyImport_ImportModule(const char* name);

[[gnu::optimize("Os")]] PyObject* __wrap_PyImport_ImportModule(const char* name) {
    const char* const* root = nullptr;
    PyObject* full = FullModuleName(name, &root);
    if (full && !NoHookAhead()) Py_CLEAR(full);
    if (!full) return PyErr_Occurred() ? nullptr : __real_PyImport_ImportModule(name);
    PyObject* m = nullptr;
    if (PyObject* shortName = PyUnicode_FromString(name)) {
        PyObject* entered = PyImport_GetModule(shortName);
        if (entered) {
            m = __real_PyImport_ImportModule(name);
        } else if (!PyErr_Occurred()) {
            m = PyImport_Import(full);
            PyObject* modules = PyImport_GetModuleDict();
            if (m && PyDict_Check(modules) &&
                (!EnterPackages(modules, name, root) || PyDict_SetDefaultRef(modules, shortName, m, nullptr) < 0))
                Py_CLEAR(m);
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
