// Object layout of the time-out class _Timeout (module waitlimit), shared
// with the modules that read a time-out on their hot paths without a call
// into the interpreter. Keeps no process-wide state.
#pragma once

#include <Python.h>

namespace zeqkit::waitlimit {

inline constexpr const char* kModuleName = "_rfw.fwssys.fwcore.base.waitlimit";

// An immutable length of time in whole nanoseconds, >= 0; 0 stands for
// "without limit".
struct TimeoutObject {
    PyObject_HEAD
    long long ns;
};

inline long long Nanoseconds(PyObject* timeout) { return reinterpret_cast<TimeoutObject*>(timeout)->ns; }

}  // namespace zeqkit::waitlimit
