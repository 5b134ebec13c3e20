// Standard modules that only a later call needs, bound on first use.
//
// A module imports at load only what its load needs: a standard module (or
// a name of one) used only by some later call is imported by the first call
// that needs it, once, and kept natively; a module attribute that the
// package shows (the module itself, a name of it, or a class of ours whose
// base comes from it) is answered by the module-level __getattr__ on its
// first read.
//
// Shared by several modules; keeps no state of its own: every slot belongs
// to the module that passes it.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace zeqkit {

namespace py = pybind11;

// module.name imported on first use and kept in slot for the life of the
// process. A borrowed reference, or null with the error set when the import
// or the look-up fails (a later call tries again). Two first callers may
// both look it up; one of the two equal results is kept.
inline PyObject* LateAttr(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* v = slot.load(std::memory_order_acquire);
    if (v) return v;
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    v = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return v ? KeepFirstRef(slot, v) : nullptr;
}

// LateAttr as an object; a failure throws.
inline py::object LateAttrObj(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* v = LateAttr(slot, module, name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// Keeps v in slot unless the slot holds an object already (two first
// callers that made equal objects); answers the one kept.
inline py::object KeepFirst(std::atomic<PyObject*>& slot, py::object v) {
    return py::reinterpret_borrow<py::object>(KeepFirstRef(slot, v.release().ptr()));
}

// The attribute name of module m (a late name, LateNames below), read once
// and kept in slot.
inline py::object LateNameOf(std::atomic<PyObject*>& slot, PyObject* m, const char* name) {
    PyObject* v = slot.load(std::memory_order_acquire);
    if (v) return py::reinterpret_borrow<py::object>(v);
    return KeepFirst(slot, py::reinterpret_borrow<py::object>(m).attr(name));
}

// A module attribute given on its first read instead of at load: a standard
// module (attr null), a name of one (module.attr), or what make() builds (a
// class of ours whose base comes from such a module; make gets the module
// being read).
struct LateName {
    const char* name;
    const char* module;
    const char* attr;
    py::object (*make)(py::module_&);
};

// A stand-in for module m while make() builds a class: ClassBuilder takes the
// module's name from it and stores the class into it, not into the module,
// so that the class LateNames keeps is the only one the module shows.
inline py::object LateNamespace(py::module_& m) {
    return py::module_::import("types").attr("SimpleNamespace")(py::arg("__name__") = m.attr("__name__"));
}

// Installs the module-level __getattr__ of module m that answers the names
// of the static table on their first read, each stored into the module's
// namespace so that later reads (and a program's own assignment) find it
// there. Two first readers may both build it; the first one stored is
// answered to both. Any other name raises the interpreter's AttributeError.
template <std::size_t N>
inline void LateNames(py::module_& m, const LateName (&table)[N]) {
    const std::string modName = py::str(m.attr("__name__"));
    m.attr("__getattr__") = py::cpp_function(
        [&table, modName](py::str name) -> py::object {
            for (const LateName& e : table) {
                if (!name.equal(py::str(e.name))) continue;
                PyObject* raw = PyImport_GetModule(py::str(modName).ptr());
                if (!raw) {
                    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "module '%s' is not loaded", modName.c_str());
                    throw py::error_already_set();
                }
                py::module_ mod = py::reinterpret_steal<py::module_>(raw);
                py::object v;
                if (e.make) {
                    v = e.make(mod);
                } else {
                    v = py::module_::import(e.module);
                    if (e.attr) v = v.attr(e.attr);
                }
                PyObject* kept = nullptr;
                if (PyDict_SetDefaultRef(PyModule_GetDict(mod.ptr()), name.ptr(), v.ptr(), &kept) < 0)
                    throw py::error_already_set();
                return py::reinterpret_steal<py::object>(kept);
            }
            throw py::attribute_error("module '" + modName + "' has no attribute '" + std::string(name) + "'");
        },
        py::name("__getattr__"), py::arg("name"));
}

}  // namespace zeqkit
