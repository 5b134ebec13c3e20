// The lifecycle run-state interface _HCSLZ: whether the lifecycle runs
// normally or has failed, whether coordinated shutdown runs or has stopped,
// and the current shutdown phase. The lifecycle's holder derives from it
// and answers under its own lock.
//
// A bare _HCSLZ is also the null run state: the subsystem share answers
// with one until the lifecycle installs its holder, so every put and take of
// a framework queue, every send request and every self-check asks it. Its
// queries are therefore method descriptors written against the C API that
// return the shared False (None for the shutdown phase): no lock, no
// allocation, no look-up, no call back into the interpreter. The class has
// no state and no layout of its own (empty slots), so the holder may add
// slots.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

PyObject* AnswerFalse(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* AnswerNone(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kQueries[] = {
    {"_HMLZAA", AnswerFalse, METH_NOARGS, "Whether the lifecycle runs normally (null state: False)."},
    {"_HMLZAB", AnswerFalse, METH_NOARGS, "Whether a lifecycle failure is recorded (null state: False)."},
    {"_HMLZAC", AnswerFalse, METH_NOARGS, "Whether shutdown handling has begun (null state: False)."},
    {"_HMLZAG", AnswerFalse, METH_NOARGS,
     "Whether coordinated shutdown runs or has stopped (null state: False)."},
    {"_HMLZAH", AnswerFalse, METH_NOARGS, "Whether coordinated shutdown runs (null state: False)."},
    {"_HMLZAJ", AnswerFalse, METH_NOARGS, "Whether coordinated shutdown has stopped (null state: False)."},
    {"_HMLZAK", AnswerNone, METH_NOARGS, "The current shutdown phase (null state: None)."},
};

}  // namespace

ZEQKIT_MODULE(ifliferunstate, m) {
    m.doc() = "Interface of the lifecycle run state; a bare instance is the null run state.";
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    ClassBuilder b(m, "_HCSLZ", py::tuple());
    b.Slots({});
    b.EmptyInit();
    py::object cls = b.Build();
    for (PyMethodDef& d : kQueries) zeqkit::AddMethod(cls, &d);
}
