// Native table of module corethread (published as its module attribute
// _CAPI): the send of a core thread for a caller that has just read the
// sending task's state. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kCoreThreadApiVersion = 1;
inline constexpr const char* kCoreThreadApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethread._CAPI";
inline constexpr const char* kCoreThreadModule = "_rfw.fwssys.fwcore.ipc.tsk.corethread";

struct CoreThreadApi {
    int version;
    // task._SendMessage(msg) for a caller on task's host thread that has
    // just found it running through the abstract task's own isRunning: the
    // state is not read again while the loop of this thread drives task and
    // task's class keeps the thread's own _SendMessage and state getter;
    // any other task is asked as before. A new reference, or null with an
    // exception set.
    PyObject* (*SendRunning)(PyObject* task, PyObject* msg);
};

inline constexpr ApiKey<CoreThreadApi> kCoreThreadApiKey{kCoreThreadModule, kCoreThreadApiName,
                                                         kCoreThreadApiVersion};

}  // namespace zeqkit::capi
