// Tables of native functions between modules. A module that offers native
// entry points fills a table (a struct whose first member is `int version`)
// and publishes it in a capsule as its attribute _CAPI; a module that needs
// them imports that module as usual and reads the table once, at its own
// load. No module links against another: the table is found through the
// import system only. The tables themselves live in capi/, one header per
// publishing module. Pure C API; keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit {

// Publishes a module's table as its attribute _CAPI (the table lives as long
// as the module's library). 0, or -1 with an error set.
template <typename Api>
int PublishApi(PyObject* module, Api* api, const char* capsuleName) {
    PyObject* cap = PyCapsule_New(api, capsuleName, nullptr);
    if (!cap) return -1;
    const int rc = PyObject_SetAttrString(module, "_CAPI", cap);
    Py_DECREF(cap);
    return rc;
}

// Reads the table a module publishes; null with an error set when the
// module cannot be imported or offers no table of this name and version.
template <typename Api>
const Api* ImportApi(const char* moduleName, const char* capsuleName, int version) {
    PyObject* mod = PyImport_ImportModule(moduleName);
    if (!mod) return nullptr;
    PyObject* cap = PyObject_GetAttrString(mod, "_CAPI");
    Py_DECREF(mod);
    if (!cap) return nullptr;
    auto* api = static_cast<const Api*>(PyCapsule_GetPointer(cap, capsuleName));
    Py_DECREF(cap);
    if (!api) return nullptr;
    if (api->version != version) {
        PyErr_Format(PyExc_ImportError, "%s: table version %d, expected %d", moduleName, api->version, version);
        return nullptr;
    }
    return api;
}

}  // namespace zeqkit
