// A small extension module for tests/test_sharednames.py: interning through
// the support headers' table of names shared by the libraries
// (include/zeqkit/pyapi.hpp), which the package's loader helper owns. Built
// twice by the test, under the module names of PROBE_NAME, so that two
// libraries of their own share the table (and the type of the records of
// their native functions).
#include <zeqkit/cfunction.hpp>

#include <cstdint>
#include <cstdio>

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
// library has none: before its first interning, or none was published.
PyObject* Table(PyObject*, PyObject*) {
    const names::Owner* o = names::gOwner.load(std::memory_order_acquire);
    names::Table* t = o ? o->table.load(std::memory_order_acquire) : nullptr;
    return Py_BuildValue("(Ki)", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(t)),
                         t ? t->used.load(std::memory_order_relaxed) : 0);
}

// published(): (whether the interpreter's dictionary holds the table's
// record, whether that frees the table with the dictionary, address of the
// table) - (False, False, 0) where none is published.
PyObject* Published(PyObject*, PyObject*) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* cap = nullptr;
    if (!dict || PyDict_GetItemStringRef(dict, names::kKey, &cap) < 0) return nullptr;
    if (!cap) return Py_BuildValue("(OOi)", Py_False, Py_False, 0);
    auto* o = static_cast<names::Owner*>(PyCapsule_GetPointer(cap, names::kKey));
    PyCapsule_Destructor d = o ? PyCapsule_GetDestructor(cap) : nullptr;
    Py_DECREF(cap);
    if (!o) return nullptr;
    return Py_BuildValue("(OOK)", Py_True, d ? Py_True : Py_False,
                         static_cast<unsigned long long>(
                             reinterpret_cast<std::uintptr_t>(o->table.load(std::memory_order_acquire))));
}

// report_at_exit(): once the interpreter is finalised, prints whether the
// table this library found is still there ("table at exit: kept") or was
// freed ("table at exit: freed").
void ReportAtExit() {
    const names::Owner* o = names::gOwner.load(std::memory_order_acquire);
    const bool kept = o && o->table.load(std::memory_order_acquire);
    std::printf("table at exit: %s\n", kept ? "kept" : "freed");
    std::fflush(stdout);
}

PyObject* ReportAtExitCall(PyObject*, PyObject*) {
    if (Py_AtExit(ReportAtExit) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no room for an exit function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// function(): a native function of this library, made anew.
PyObject* Function(PyObject*, PyObject*) {
    try {
        return zeqkit::Function("twice", [](int n) { return 2 * n; }, pybind11::arg("n")).release().ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef kMethods[] = {
    {"function", Function, METH_NOARGS, nullptr},
    {"report_at_exit", ReportAtExitCall, METH_NOARGS, nullptr},
    {"published", Published, METH_NOARGS, nullptr},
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
