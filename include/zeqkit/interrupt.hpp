// Ctrl-C on the user's thread: one rule for every framework call that runs
// there (the start, a synchronous main task's start, the joins of tasks,
// processes and the framework). A keyboard interrupt that reaches such a
// call is booked as the call books it, the framework's stop is requested
// here, and the interrupt is raised again to the caller: the program ends
// with it unless the user catches it, and the framework winds down instead
// of running on.
//
// Shared by several modules; keeps no state of its own. The lifecycle
// manager is found among the loaded modules at the call (a cold path): when
// it was never loaded, no framework runs and there is nothing to stop.
#pragma once

#include <zeqkit/pyapi.hpp>

#include <Python.h>

#include <initializer_list>

namespace zeqkit {

// Ends the framework's child processes (_TerminateProcesses), as a Ctrl-C
// in a terminal ends the whole foreground process group (the program is to
// end, and the stop would otherwise wait for children that run on), then
// requests the framework's stop (the lifecycle manager's _StopFW); in this
// order, since the stop withdraws the list of the children. An exception
// pending on entry (the interrupt) is kept and pending again on return. A
// failure of a request itself is reported as unraisable, never instead of
// the interrupt. Called attached.
inline void RequestStopOnInterrupt() {
    PyObject* pending = PyErr_GetRaisedException();
    Ref name(PyUnicode_FromString("_rfw.fwssys.fwcore.lc.lifemgr"));
    Ref mod(name ? PyImport_GetModule(name.get()) : nullptr);
    if (mod) {
        Ref mgr(PyObject_GetAttrString(mod.get(), "_LcManager"));
        if (!mgr) PyErr_WriteUnraisable(mod.get());
        for (const char* step : {"_TerminateProcesses", "_StopFW"}) {
            if (!mgr) break;
            Ref r(PyObject_CallMethod(mgr.get(), step, "O", Py_None));
            if (!r) PyErr_WriteUnraisable(mod.get());
        }
    } else if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(pending);
}

// A keyboard interrupt that framework code met on the calling thread while
// it ran a user's function (a synchronous main task runs on the user's own
// thread): noted in the thread's state dictionary, so that the framework
// call that runs the task there raises it again once the task has ended.
// Written and read by that thread only. exc: any exception; only a
// keyboard interrupt is noted. Called attached; never fails.
inline constexpr const char* kInterruptKey = "zeqkit.interrupt";

inline void NoteInterrupt(PyObject* exc) {
    if (!exc || !PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) return;
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* d = PyThreadState_GetDict();  // borrowed
    if (d && PyDict_SetItemString(d, kInterruptKey, exc) < 0) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
}

// The interrupt noted on the calling thread (a new reference), removed; null
// when there is none (no error set then).
inline PyObject* TakeInterrupt() {
    PyObject* d = PyThreadState_GetDict();  // borrowed
    if (!d) return nullptr;
    PyObject* exc = nullptr;
    if (PyDict_PopString(d, kInterruptKey, &exc) < 0) {
        PyErr_WriteUnraisable(nullptr);
        return nullptr;
    }
    return exc;
}

}  // namespace zeqkit
