// A small extension module for tests/test_errortext.py: it reports the text
// the binding library gives a fetched interpreter error. Built twice by the
// test, once with the library's own formatting and once linked with
// src/support/errortext.cpp, under the module names of PROBE_NAME.
#include <pybind11/pybind11.h>

#include <exception>

namespace {

// Raises what the argument stands for: calls it when callable, raises it
// (without a traceback of its own) when it is an exception object.
bool Raise(PyObject* arg) {
    if (PyExceptionInstance_Check(arg)) {
        PyErr_SetRaisedException(Py_NewRef(arg));
        return true;
    }
    PyObject* r = PyObject_CallNoArgs(arg);
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_AssertionError, "the callable raised nothing");
        return false;
    }
    return true;
}

// what() of the binding library's exception for the error, as bytes.
PyObject* What(PyObject*, PyObject* arg) {
    if (!Raise(arg)) return nullptr;
    try {
        throw pybind11::error_already_set();
    } catch (const std::exception& e) {
        return PyBytes_FromString(e.what());
    }
}

// The library's internal text of the error now set, as bytes.
PyObject* ErrorString(PyObject*, PyObject* arg) {
    if (!Raise(arg)) return nullptr;
    std::string text = pybind11::detail::error_string();
    if (PyErr_Occurred()) return nullptr;
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef kMethods[] = {
    {"what", What, METH_O, nullptr},
    {"error_string", ErrorString, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(PROBE_NAME), nullptr, 0, kMethods, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace

#define PROBE_INIT_(name) PyInit_##name
#define PROBE_INIT(name) PROBE_INIT_(name)

extern "C" __attribute__((visibility("default"))) PyObject* PROBE_INIT(PROBE_NAME)() {
    return PyModuleDef_Init(&kModule);
}
