// The owner of the names the package's libraries share (see
// zeqkit::shared_names in include/zeqkit/pyapi.hpp): the package initialiser
// (src/zeqkitrte/__init__.py) loads this library before any other of the
// package; when it is executed it makes the table and publishes it in the
// interpreter's dictionary for extension state, which frees it when the
// interpreter clears that dictionary. It offers nothing else.
#include <zeqkit/pyapi.hpp>

namespace {

// The record of the shared names' table: in this library, which the
// interpreter never unloads, so a library that found it may read it at any
// time.
constinit zeqkit::shared_names::Owner gNames{};

int Exec(PyObject*) { return zeqkit::shared_names::Publish(gNames); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_sharednames", "The owner of the interned names the package's libraries share.", 0,
    nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__sharednames() { return PyModuleDef_Init(&kModule); }
