// The executable-unit facade _AbsFwXUnit: the public queries and operations
// of an executable unit, forwarded to the protected members of the runnable
// built on it.
#include "rbl.hpp"

#include <iterator>
#include <utility>

namespace rblcore {

namespace {

using zeqkit::ClassBuilder;

// The facade's public queries forward to the protected ones of the same
// name; they are read per cycle, so they are plain C getters.
constexpr const char* kForward[][2] = {
    {"isAttachedToFW", "_isAttachedToFW"}, {"isStarted", "_isStarted"},     {"isPendingRun", "_isPendingRun"},
    {"isRunning", "_isRunning"},           {"isDone", "_isDone"},           {"isCanceled", "_isCanceled"},
    {"isFailed", "_isFailed"},             {"isStopping", "_isStopping"},   {"isCanceling", "_isCanceling"},
    {"isAborting", "_isAborting"},         {"isTerminated", "_isTerminated"}, {"taskUID", "_taskUID"},
    {"taskName", "_taskName"},             {"taskConfig", "_taskConfig"},
};
constexpr std::size_t kForwards = std::size(kForward);
PyObject* forwardNames[kForwards] = {};  // interned at load, then only read

// A C getter receives no row number at call time, so the row is a template argument and each row
// gets its own function. A failed lookup returns null with the Python error set.
template <std::size_t I>
PyObject* ForwardGet(PyObject*, PyObject* obj) { return PyObject_GetAttr(obj, forwardNames[I]); }

// Expands one table entry per row of kForward. The table is static because Python keeps pointers
// to method definitions, so they must outlive this call.
template <std::size_t... I>
PyMethodDef* ForwardDefs(std::index_sequence<I...>) {
    static PyMethodDef defs[] = {{kForward[I][0], &ForwardGet<I>, METH_O, nullptr}...};
    return defs;
}

}  // namespace

void DefineFwXUnit(py::module_& m) {
    ClassBuilder b(m, "_AbsFwXUnit", py::make_tuple(refs->iXUnit));
    b.Slots({});
    const zeqkit::ClassHandle cls = b.handle();
    // The class is only built at the end, so the lambda keeps the handle and asks it for the class
    // when an instance is initialised.
    b.Method("__init__", [cls](py::handle self) { zeqkit::InitNext(cls.get(), self); }, py::arg("self"));
    for (std::size_t i = 0; i < kForwards; ++i) forwardNames[i] = zeqkit::Intern(kForward[i][1]);
    PyMethodDef* defs = ForwardDefs(std::make_index_sequence<kForwards>());
    auto fwd = [&](int i) { b.CProperty(defs[i]); };
    fwd(0);
    b.Property("isDetachedFromFW", [](py::handle self) { return !Truth(self.attr(ZEQ_NAME("_isAttachedToFW"))); });
    // Rows 1 to 10 are isStarted to isTerminated; row 0 came first so that isDetachedFromFW could
    // follow it. The bounds are literal, so a row inserted in kForward shifts them here and in the
    // last loop.
    for (int i = 1; i <= 10; ++i) fwd(i);
    // Works like a Python "or": the value of _isStopping itself is returned if true, otherwise
    // _isAborting is read and returned as it is.
    b.Property("isTerminating", [](py::handle self) -> py::object {
        py::object s = self.attr(ZEQ_NAME("_isStopping"));
        if (Truth(s)) return s;
        return self.attr(ZEQ_NAME("_isAborting"));
    });
    for (int i = 11; i < 14; ++i) fwd(i);
    b.Method("Start", [](py::handle self, py::args args_, py::kwargs kwargs_) {
        return self.attr(ZEQ_NAME("_Start"))(*args_, **kwargs_);
    });
    // Stop and Cancel both end in _Stop with driver cleanup on; only bCancel_ tells them apart.
    b.Method("Stop", [](py::handle self) {
        return self.attr(ZEQ_NAME("_Stop"))(py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
    }, py::arg("self"));
    b.Method("Cancel", [](py::handle self) {
        return self.attr(ZEQ_NAME("_Stop"))(py::arg("bCancel_") = true, py::arg("bCleanupDriver_") = true);
    }, py::arg("self"));
    b.Method("Join", [](py::handle self, py::object timeout_) {
        return self.attr(ZEQ_NAME("_Join"))(py::arg("timeout_") = timeout_);
    }, py::arg("self"), py::arg("timeout_") = py::none());
    b.Method("SelfCheck", [](py::handle self) { return self.attr(ZEQ_NAME("_SelfCheck"))(); }, py::arg("self"));
    refs->fwXUnit = b.Build();
}

}  // namespace rblcore
