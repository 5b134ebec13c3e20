// Linked into every module, with the linker's --wrap of the C API's
// attribute access by C string (see _zeqkit_module_library in
// cmake/zeqkit.cmake): the look-up goes by the interned name of the library's
// name table (include/zeqkit/names.hpp), so that it hits the interpreter's
// cache of type attributes instead of taking its type lock, whichever code of
// the module asks (pybind11's obj.attr("x") and hasattr among them). What
// the calls answer and raise is unchanged; a name the table does not take
// goes the interpreter's own way.
#include <zeqkit/names.hpp>

extern "C" {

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
