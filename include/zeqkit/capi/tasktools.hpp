// Native table of module tasktools (published as its module attribute
// _CAPI): the checks of the task-identifier number plan for native callers
// (the message validators), which never call the static methods through the
// interpreter. Each answers exactly what the like-named static method of
// _TaskTools answers (an int or an integer enumeration member counts by its
// value; anything else is no task id). Plain tests of the value: no lock, no
// interpreter call, no error ever set.
//
// It also carries the lifecycle change signal, whose one state lives in
// tasktools: every change that a wait of the start or of the coordinated
// shutdown looks for (a cease state, a gate, the shutdown phase, the proxy's
// mode, the end of the custom set-up) pulses it, and those waits pause on it
// instead of sleeping whole steps: a pause ends at its bound or as soon as a
// change is signalled after it began.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTaskToolsApiVersion = 2;
inline constexpr const char* kTaskToolsApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.tasktools._CAPI";
inline constexpr const char* kTaskToolsModule = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";

struct TaskToolsApi {
    int version;
    // _TaskTools.IsValidClientTaskID(tskID_): an id of the user-task range.
    bool (*IsValidClientTaskID)(PyObject* tskID);
    // _TaskTools.IsValidCoreTaskID(tskID_): an id of the framework-task range.
    bool (*IsValidCoreTaskID)(PyObject* tskID);
    // Signals a lifecycle change: ends every pause below. Called attached;
    // runs no interpreter code.
    void (*PulseLcChange)();
    // Pauses the calling thread at most ms milliseconds (detached), ending
    // early on a lifecycle change signalled after the call began: 1 for a
    // change, 0 for the bound reached, -1 with the exception set (a signal
    // handler raised on the main thread, e.g. KeyboardInterrupt).
    int (*PauseForLcChange)(long long ms);
    // The mark of the signal now: taken before a waiter looks at what it
    // waits for, then handed to PauseForLcChangeSince.
    unsigned long long (*LcChangeMark)();
    // As PauseForLcChange, ending (at once, too) on a change signalled since
    // the mark.
    int (*PauseForLcChangeSince)(unsigned long long mark, long long ms);
};

inline const TaskToolsApi* ImportTaskToolsApi() {
    return ImportApi<TaskToolsApi>(kTaskToolsModule, kTaskToolsApiName, kTaskToolsApiVersion);
}

}  // namespace zeqkit::capi
