// Native table of module clienttaskconn (published as its module attribute
// _CAPI): what a send reads of a user task's connection, for a connection of
// exactly connType whose class keeps the getters of those reads (compare
// Py_TYPE() and the class's members first; any other object is read through
// its properties). Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

// 4: sendMeth and SendKnown added at the end.
inline constexpr int kClientTaskConnApiVersion = 4;
inline constexpr const char* kClientTaskConnApiName = "zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskconn._CAPI";
inline constexpr const char* kClientTaskConnModule = "_rfw.fwssys.fwmt.utask.clienttaskconn";

// The answers of _isUTConnected, _isRunning, _isStopping, _isCanceling and
// (when asked) _taskConfig, a new reference, read in one step: the user
// task's link under the connection's data mutex, the state with it.
struct ClientTaskConnFacts {
    int connected;
    int running, stopping, canceling;
    PyObject* taskConfig;
};

struct ClientTaskConnApi {
    int version;
    PyTypeObject* connType;  // _ClientTaskConn
    // 1 (out filled), 0 for a connection without its native state (out
    // untouched: read each property, which raises as it does), -1 with an
    // exception set (nothing held).
    int (*SendFacts)(PyObject* cc, int config, ClientTaskConnFacts* out);
    // The C function of the class's _IncEuRNumber, and what it does without
    // the number it answers (the run driver counts once a cycle and drops
    // it): 0, or -1 with an exception set.
    PyCFunction incEuMeth;
    int (*IncEu)(PyObject* cc);
    // SendFacts of a connected cc, read while no thread holds its data mutex,
    // for a caller that holds no reference to cc (its mirror announces it):
    // no lock, no error. 1 (out filled), 0 otherwise (out untouched: not
    // exactly connType, not connected, or the mutex held meanwhile).
    int (*SendFactsUnheld)(PyObject* cc, int config, ClientTaskConnFacts* out) noexcept;
    // The C function of the class's _SendXMsg (kept: compared only), and its
    // work for a connection whose class calls it under that name, for a
    // message the caller has built for this send and found valid (no other
    // thread holds it yet): what cc._SendXMsg(xmsg) answers. runningTask:
    // the sending framework task, found running just now on its own host
    // thread (the calling one) through the abstract task's own isRunning,
    // or null. A new reference, or null with an exception set.
    PyCFunction sendMeth;
    PyObject* (*SendKnown)(PyObject* cc, PyObject* xmsg, PyObject* runningTask);
};

inline constexpr ApiKey<ClientTaskConnApi> kClientTaskConnApiKey{kClientTaskConnModule, kClientTaskConnApiName,
                                                                 kClientTaskConnApiVersion};

}  // namespace zeqkit::capi
