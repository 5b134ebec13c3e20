// Native table of module tasktools (published as its module attribute
// _CAPI): the checks of the task-identifier number plan for native callers
// (the message validators), which never call the static methods through the
// interpreter. Each answers exactly what the like-named static method of
// _TaskTools answers (an int or an integer enumeration member counts by its
// value; anything else is no task id). Plain tests of the value: no lock, no
// interpreter call, no error ever set. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTaskToolsApiVersion = 1;
inline constexpr const char* kTaskToolsApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.tasktools._CAPI";
inline constexpr const char* kTaskToolsModule = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";

struct TaskToolsApi {
    int version;
    // _TaskTools.IsValidClientTaskID(tskID_): an id of the user-task range.
    bool (*IsValidClientTaskID)(PyObject* tskID);
    // _TaskTools.IsValidCoreTaskID(tskID_): an id of the framework-task range.
    bool (*IsValidCoreTaskID)(PyObject* tskID);
};

inline const TaskToolsApi* ImportTaskToolsApi() {
    return ImportApi<TaskToolsApi>(kTaskToolsModule, kTaskToolsApiName, kTaskToolsApiVersion);
}

}  // namespace zeqkit::capi
