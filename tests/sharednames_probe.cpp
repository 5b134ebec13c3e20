// A small extension module for tests/test_sharednames.py: interning through
// the support headers' table of names shared by the libraries
// (include/zeqkit/pyapi.hpp). Built twice by the test, under the module
// names of PROBE_NAME, so that two libraries of their own share the table.
#include <zeqkit/pyapi.hpp>

#include <cstdint>

#define PROBE_STR2(x) #x
#define PROBE_STR(x) PROBE_STR2(x)
#define PROBE_INIT2(x) PyInit_##x
#define PROBE_INIT(x) PROBE_INIT2(x)

namespace {

namespace names = zeqkit::shared_names;

// intern(text): the string the library's interning gives for text.
PyObject* Intern(PyObject*, PyObject* arg) {
    const char* text = PyUnicode_AsUTF8(arg);
    return text ? zeqkit::InternOrNull(text) : nullptr;
}

// intern_raising(text): interns text while an error is pending and answers
// the pending error's text (the error stays the caller's).
PyObject* InternRaising(PyObject*, PyObject* arg) {
    const char* text = PyUnicode_AsUTF8(arg);
    if (!text) return nullptr;
    PyErr_SetString(PyExc_LookupError, "pending");
    PyObject* s = zeqkit::InternOrNull(text);
    Py_XDECREF(s);
    PyObject* pending = PyErr_GetRaisedException();
    if (!pending) return PyUnicode_FromString("");
    PyObject* r = PyObject_Str(pending);
    Py_DECREF(pending);
    return r;
}

// table(): (address of the shared table, names it holds), (0, 0) where the
// library has none yet.
PyObject* Table(PyObject*, PyObject*) {
    names::Table* t = names::gTable.load(std::memory_order_acquire);
    return Py_BuildValue("(Ki)", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(t)),
                         t ? t->used.load(std::memory_order_relaxed) : 0);
}

PyMethodDef kMethods[] = {
    {"intern", Intern, METH_O, nullptr},
    {"intern_raising", InternRaising, METH_O, nullptr},
    {"table", Table, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, PROBE_STR(PROBE_NAME), nullptr, 0, kMethods, kSlots,
                    nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PROBE_INIT(PROBE_NAME)() { return PyModuleDef_Init(&kDef); }
