// The framework timer's hold of the timer-manager service: _CoreTimer keeps
// the running timer-manager service (or None) that the main service base
// hands it after starting the services, and withdraws again before that
// service is cleaned up.
//
// State: one class-level reference, written and read under its own leaf
// mutex (zeqkit::AtomicRef); nothing is called while it is held. The module
// imports nothing of the system.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct State {
    zeqkit::AtomicRef tmrMgr;  // the timer-manager service, unset for None
};
zeqkit::ModuleState<State> state;

}  // namespace

ZEQKIT_MODULE(coretimer, m) {
    m.doc() = "The framework timer's hold of the timer-manager service.";
    state.Create();
    zeqkit::ClassBuilder b(m, "_CoreTimer", py::tuple());
    b.Doc("Holds the running timer-manager service, or None.");
    b.Static(
        "_SetTimerMgr", [](py::handle tmrMgr_) { state->tmrMgr.Store(tmrMgr_.ptr()); }, py::arg("tmrMgr_"));
    b.Static("_GetTimerMgr", []() -> py::object {
        PyObject* p = state->tmrMgr.Load();
        return p ? py::reinterpret_steal<py::object>(p) : py::none();
    });
    b.Build();
}
