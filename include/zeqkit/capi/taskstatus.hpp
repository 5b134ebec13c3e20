// Native table of module taskstatus (published as its module attribute
// _CAPI): the end of a task's run as an outside stop (lock.hpp, WaitStop)
// for a wait of the task's own thread that knows nothing of tasks, such as
// the pop of its blocking message queue. A stop, cancel or abort request
// (any change of the state away from eRunning), the clean-up of the task's
// status holder and _WakePauses (the start of the framework's coordinated
// shut-down) end such a wait at once, as they end the pause between run
// cycles. And the state read of every task-state question (StateID).
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>
#include <zeqkit/lock.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTaskStatusApiVersion = 7;
inline constexpr const char* kTaskStatusApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskstatus._CAPI";
inline constexpr const char* kTaskStatusModule = "_rfw.fwssys.fwcore.ipc.tsk.taskstatus";

struct TaskStatusApi {
    int version;
    // RunStop(status, out): fills *out with the end of the run of the task
    // whose status holder (a _TaskStatus) is status and answers a new
    // reference that keeps *out valid: drop it after the last wait that uses
    // *out. None (out left as it was) for anything but a valid holder; null
    // with an exception set on an error. Called attached.
    PyObject* (*RunStop)(PyObject* status, zeqkit::WaitStop* out);
    // status._GetStateID(): the current state (an _EState member), None for
    // an invalid holder; null with an exception set. Natively for exactly a
    // _TaskStatus while its class keeps its _GetStateID, by name otherwise.
    PyObject* (*StateID)(PyObject* status);
    // For the task's own host thread while it runs (the thread is alive by
    // being the caller, so its liveness is not probed): what status.
    // _GetStateID() answers (a new reference: an _EState member, None when
    // invalid) and the truth of status.<tpred::kNames[pred]> (1, 0; -1 with
    // an exception set). Natively for a holder exactly of statusType while
    // its class keeps the member read, by name otherwise.
    PyTypeObject* statusType;
    PyObject* (*OwnStateID)(PyObject* status);
    int (*OwnQuery)(PyObject* status, int pred);
    // StateID for a holder whose task the caller holds (task, borrowed): the
    // holder's read of that task takes no reference to it.
    PyObject* (*StateIDOf)(PyObject* status, PyObject* task);
    // status.<tpred::kNames[pred]> (a new reference; null with an exception
    // set) for a holder whose task the caller holds (task, borrowed), read
    // as StateIDOf reads the state: natively for a holder exactly of
    // statusType while its class keeps the member, by name otherwise.
    PyObject* (*QueryOf)(PyObject* status, int pred, PyObject* task);
    // The state as StateIDOf (own 0) or OwnStateID (own 1) reads it, but
    // borrowed: an _EState member (the module keeps them for the run) or
    // None. Null with an exception set on an error; null without one when
    // the holder answers through its members (read StateIDOf or OwnStateID
    // then). Every sender reads its receiver's state per message: a new
    // reference would write the member's count, which all tasks share.
    PyObject* (*KeptStateIDOf)(PyObject* status, PyObject* task, int own);
    // Since version 6. The read of the state of a task the caller holds
    // (task) made on the values in place, no reference taken to any object
    // (every sender's read of its receiver's state and of the
    // dispatcher's): what the holder's predicate tpred::kNames[pred]
    // answers (pred >= 0: 1 or 0), or the state's value (pred < 0: an index
    // into stateMembers), or -2 where it is left to the reads above. Two
    // steps: PeekKept(pred), before the read, whether the holder's class
    // keeps the member read (1 or 0; it may look the members up); then
    // PeekState, a few loads that call nothing (the caller's announcement
    // of task keeps status and thread, the task's host thread, alive:
    // hazard::WithHeld in atomicref.hpp), made while the caller has task
    // announced. PeekState announces status in this module's own slots, so
    // it must not be called inside an announced read of this module (only
    // from another library's announcement).
    int (*PeekKept)(int pred);
    int (*PeekState)(PyObject* status, PyObject* task, PyObject* thread, int pred);
    PyObject* const* stateMembers;  // the _EState members by value, kept for the run
    // Since version 7. PeekState for the task's own host thread while it
    // runs (alive by being the caller, so its liveness is not probed): the
    // caller has task announced; no reference taken.
    int (*OwnPeekState)(PyObject* status, PyObject* task, int pred);
};

inline constexpr ApiKey<TaskStatusApi> kTaskStatusApiKey{kTaskStatusModule, kTaskStatusApiName, kTaskStatusApiVersion};

inline const TaskStatusApi* ImportTaskStatusApi() {
    return ImportApi(kTaskStatusApiKey);
}

}  // namespace zeqkit::capi
