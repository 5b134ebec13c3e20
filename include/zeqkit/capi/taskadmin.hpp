// Native table of module taskadminimpl (published as its module attribute
// _CAPI): the task manager's emblem look-ups that a message header makes on
// every message, for a manager of exactly implType (the one the facade
// _TaskManager holds as _theTMgrImpl once installed; compare Py_TYPE()
// first, and ask any other object through its GetCurTaskEmblem and
// GetTaskEmblem). Each answers what the like-named operation of the facade
// answers: a new reference (None when there is no such task), or null with
// an exception set. Nothing is reported. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTaskAdminApiVersion = 1;
inline constexpr const char* kTaskAdminApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskadminimpl._CAPI";
inline constexpr const char* kTaskAdminModule = "_rfw.fwssys.fwcore.ipc.tsk.taskadminimpl";

struct TaskAdminApi {
    int version;
    PyTypeObject* implType;  // _TaskAdminImpl
    // GetCurTaskEmblem(): the emblem of the calling thread's task.
    PyObject* (*CurTaskEmblem)(PyObject* mgr);
    // GetTaskEmblem(taskID_, bDoWarn_=False): the emblem of the task of this id.
    PyObject* (*TaskEmblem)(PyObject* mgr, PyObject* taskID);
};

inline const TaskAdminApi* ImportTaskAdminApi() {
    return ImportApi<TaskAdminApi>(kTaskAdminModule, kTaskAdminApiName, kTaskAdminApiVersion);
}

}  // namespace zeqkit::capi
