// Factories of the API gateway: they turn internal objects into the objects
// of the public API, through the classes the implementation-class registry
// holds. The registry slot is read at every call, so a factory works as soon
// as the gateway has filled its registry; before that the call raises the
// interpreter's TypeError of calling None.
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

PyObject* g_registry = nullptr;   // _GImpDpy
PyObject* g_slotMessage = nullptr;  // "_CXMessage"

// _HMCM(msg_): wraps a framework message into the API message class.
PyObject* HMCM(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCM", {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* cls = PyObject_GetAttr(g_registry, g_slotMessage);
    if (!cls) return nullptr;
    PyObject* r = PyObject_CallOneArg(cls, a[0]);
    Py_DECREF(cls);
    return r;
}

PyMethodDef kHMCM = {"_HMCM", ZEQ_FASTCALL(HMCM), METH_FASTCALL | METH_KEYWORDS,
                     "Wraps a framework message into the message class of the public API."};

}  // namespace

PYBIND11_MODULE(apigate, m, py::mod_gil_not_used()) {
    m.doc() = "Factories of the API gateway.";
    zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::Import("_rfw.fwtdb.coretdbengine");
    py::object registry = zeqkit::StdAttr("_rfwg.apigatea", "_GImpDpy");
    m.attr("_GII") = registry;
    g_registry = zeqkit::Keep(registry);
    g_slotMessage = zeqkit::Intern("_CXMessage");
    PyObject* f = PyCFunction_NewEx(&kHMCM, nullptr, m.attr("__name__").ptr());
    if (!f) throw py::error_already_set();
    m.attr("_HMCM") = py::reinterpret_steal<py::object>(f);
}
