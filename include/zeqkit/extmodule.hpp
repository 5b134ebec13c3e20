// The entry point of an extension module of the package.
//
//     ZEQKIT_MODULE(name, m) { ... fill the module m ... }
//
// defines PyInit_<name> the way the binding library's module macro does
// (multi-phase initialisation, the interpreter's module cache, the version
// check, free-threaded: no GIL needed; an error of the body raises
// ImportError from it) without creating the binding library's shared state
// at load. That state (its metaclass, instance base type and type tables,
// with all the code behind them) is then built only by a module that uses
// the library's functions or classes, and compiled only into such a
// library: a module written on the C API with the library's object wrappers
// alone carries none of it. The build defines PYBIND11_SIMPLE_GIL_MANAGEMENT
// for every module, so that the clean-up of an exception object of the
// library does not reach that state either.
// Keeps no state of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>

namespace zeqkit {

// The exec step of a module: runs init once per interpreter (a second
// import of the same module answers the first module object through the
// create slot and runs nothing) and records the completed module.
inline int ExecModule(PyObject* pm, void (*init)(pybind11::module_&)) noexcept {
    try {
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);
        if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init(m);
            pybind11::detail::cache_completed_module(m);
        }
        return 0;
    } catch (pybind11::error_already_set& e) {
        pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace zeqkit

#define ZEQKIT_MODULE(name, variable)                                                             \
    static int PYBIND11_CONCAT(zeqkit_exec_, name)(PyObject*);                                    \
    static void PYBIND11_CONCAT(zeqkit_init_, name)(::pybind11::module_&);                        \
    PYBIND11_PLUGIN_IMPL(name) {                                                                  \
        PYBIND11_CHECK_PYTHON_VERSION                                                             \
        static ::pybind11::detail::slots_array slots =                                            \
            ::pybind11::detail::init_slots(&PYBIND11_CONCAT(zeqkit_exec_, name),                  \
                                           ::pybind11::mod_gil_not_used());                       \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0,        \
                               nullptr, slots.data(), nullptr, nullptr, nullptr};                 \
        return PyModuleDef_Init(&def);                                                            \
    }                                                                                             \
    int PYBIND11_CONCAT(zeqkit_exec_, name)(PyObject * pm) {                                      \
        return ::zeqkit::ExecModule(pm, &PYBIND11_CONCAT(zeqkit_init_, name));                    \
    }                                                                                             \
    void PYBIND11_CONCAT(zeqkit_init_, name)(::pybind11::module_ & variable)
