// A small extension module for tests/test_gcleaf.py: the leaf rule of
// include/zeqkit/gcleaf.hpp applied to objects the test makes.
//   cfunction(self, module)  a builtin bound to self (None: to nothing) with
//                            the __module__ given, as the interpreter makes it
//   instancemethod(f)        an instance method of f, as the interpreter makes it
//   untrack(o)               o after the leaf rule
#include <zeqkit/gcleaf.hpp>

namespace {

PyObject* Nothing(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kBuiltin = {"probe_builtin", &Nothing, METH_NOARGS, "A builtin of the probe."};

PyObject* MakeCFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "cfunction(self, module)");
    return PyCFunction_NewEx(&kBuiltin, args[0] == Py_None ? nullptr : args[0], args[1] == Py_None ? nullptr : args[1]);
}

PyObject* MakeInstanceMethod(PyObject*, PyObject* f) { return PyInstanceMethod_New(f); }

PyObject* Untrack(PyObject*, PyObject* o) { return Py_NewRef(zeqkit::UntrackLeaf(o)); }

PyMethodDef kMethods[] = {
    {"cfunction", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&MakeCFunction)), METH_FASTCALL, nullptr},
    {"instancemethod", &MakeInstanceMethod, METH_O, nullptr},
    {"untrack", &Untrack, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot kSlots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "gcleaf_probe", nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_gcleaf_probe() { return PyModuleDef_Init(&kModule); }
