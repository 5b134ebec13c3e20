// Constants of the front-end package: CompoundTUID, the two-part identifier
// of a task or process (the numeric id, and the running number of its kind
// or None).
//
// The module imports nothing of the run-time environment, so that every
// inner module may import it while loading.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// Ordering against an integer goes through the first part; anything else is
// ordered as the tuple it is. Equality and hash stay those of the tuple: an
// identifier equal to a bare integer would have to hash like it.
py::object Order(py::handle self, py::handle other, int op) {
    PyObject* r;
    if (PyLong_Check(other.ptr()))
        r = PyObject_RichCompare(PyTuple_GET_ITEM(self.ptr(), 0), other.ptr(), op);
    else
        r = PyTuple_Type.tp_richcompare(self.ptr(), other.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void DefineCompoundTUID(py::module_& m) {
    ClassBuilder b(m, "CompoundTUID", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))));
    b.Doc("CompoundTUID(uid, index): immutable identifier of a task or process: the numeric id\n"
          "and the running number of its kind (None where the kind has none).");
    b.Slots({});
    b.Static(
        "__new__",
        [](py::handle cls, py::handle uid, py::handle index) {
            py::tuple parts = py::make_tuple(uid, index);
            py::tuple args = py::make_tuple(parts);
            if (!PyType_Check(cls.ptr())) throw py::type_error("CompoundTUID.__new__(X): X is not a type object");
            PyObject* r = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), args.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        },
        py::arg("cls"), py::arg("uid"), py::arg("index"), py::pos_only());
    b.Property("uid", [](py::handle self) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(self.ptr(), 0)); });
    b.Property("index", [](py::handle self) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(self.ptr(), 1)); });
    b.Method("__lt__", [](py::handle self, py::handle other) { return Order(self, other, Py_LT); });
    b.Method("__le__", [](py::handle self, py::handle other) { return Order(self, other, Py_LE); });
    b.Method("__gt__", [](py::handle self, py::handle other) { return Order(self, other, Py_GT); });
    b.Method("__ge__", [](py::handle self, py::handle other) { return Order(self, other, Py_GE); });
    // Copies and pickles are rebuilt through the two-part constructor.
    b.Method("__getnewargs__", [](py::handle self) {
        return py::make_tuple(py::handle(PyTuple_GET_ITEM(self.ptr(), 0)), py::handle(PyTuple_GET_ITEM(self.ptr(), 1)));
    });
    b.Method("__repr__", [](py::handle self) {
        return py::str("CompoundTUID({!r}, {!r})")
            .format(py::handle(PyTuple_GET_ITEM(self.ptr(), 0)), py::handle(PyTuple_GET_ITEM(self.ptr(), 1)));
    });
    b.Build();
}

}  // namespace

PYBIND11_MODULE(cconsts, m, py::mod_gil_not_used()) {
    m.doc() = "Constants of the front-end package.";
    DefineCompoundTUID(m);
}
