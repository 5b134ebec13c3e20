// The package loader's helper (src/zeqkitrte/__init__.py): maps a library of
// the package with lazy binding before the interpreter loads it as an
// extension module.
//
// The interpreter opens every extension module with immediate binding: the
// loader resolves each function the library calls, through every library of
// its scope, before the module's initialiser runs, though a load executes a
// small part of them. Opened here first, with the binding mode of the
// program's own flags (sys.getdlopenflags) set to lazy and every other flag
// kept, each function is resolved on its first call; the interpreter's own
// open that follows finds the library mapped and relocated, and binds
// nothing again. The flags of the interpreter are never changed, so an
// import on another thread meanwhile gets exactly what the program set.
//
// A library that would not load with immediate binding (an undefined
// function) would fail only at its first call: every build checks each
// library it links with immediate binding (tools/checkbind.py) and removes
// one that fails; tests/test_libload.py checks the package tree.
#include <zeqkit/pyapi.hpp>

#include <dlfcn.h>

namespace {

// open(path, flags) -> bool: whether the library is now mapped. A library
// that does not open is left to the interpreter's own load, whose import
// error tells why.
PyObject* OpenLazy(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "open() takes a path and the flags");
        return nullptr;
    }
    const char* path = PyUnicode_AsUTF8(args[0]);
    const long flags = path ? PyLong_AsLong(args[1]) : -1;
    if (!path || (flags == -1 && PyErr_Occurred())) return nullptr;
    // Opened attached, as the interpreter opens an extension module: the
    // library's constructors run as they would under the interpreter's load.
    void* h = dlopen(path, (static_cast<int>(flags) & ~(RTLD_LAZY | RTLD_NOW)) | RTLD_LAZY);
    // The handle stays open: an extension module is never unloaded.
    return PyBool_FromLong(h != nullptr);
}

PyMethodDef kMethods[] = {
    {"open", ZEQ_FASTCALL(OpenLazy), METH_FASTCALL,
     "Opens a library with lazy binding and the other given dlopen flags; whether it opened."},
    {nullptr, nullptr, 0, nullptr},
};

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
    PyModuleDef_HEAD_INIT, "_libload", "The package loader's helper: opens its libraries with lazy binding and owns the names they share.", 0,
    kMethods, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__libload() { return PyModuleDef_Init(&kModule); }
