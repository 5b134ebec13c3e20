// Native table of module taskadminimpl (published as its module attribute
// _CAPI): the task manager's look-ups that run per message, for a manager of
// exactly implType (the one the facade _TaskManager holds as _theTMgrImpl
// once installed; compare Py_TYPE() first, and ask any other object through
// its methods):
// - the emblem look-ups of a message header (GetCurTaskEmblem, GetTaskEmblem);
// - the task look-up of a sending user task (GetTask);
// - the public-task look-ups of the lifecycle manager's API connector: the
//   user's task object (the agent's _xtInst) that a driver of a user task
//   runs, kept in the driver's table entry from its entry to its removal
//   (the methods _GetCurPublicTask and _GetPublicTask answer the same).
// Each answers a new reference (None when there is no such task), or null
// with an exception set. Nothing is reported. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTaskAdminApiVersion = 3;
inline constexpr const char* kTaskAdminApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskadminimpl._CAPI";
inline constexpr const char* kTaskAdminModule = "_rfw.fwssys.fwcore.ipc.tsk.taskadminimpl";

struct TaskAdminApi {
    int version;
    PyTypeObject* implType;  // _TaskAdminImpl
    // GetCurTaskEmblem(): the emblem of the calling thread's task.
    PyObject* (*CurTaskEmblem)(PyObject* mgr);
    // GetTaskEmblem(taskID_, bDoWarn_=False): the emblem of the task of this id.
    PyObject* (*TaskEmblem)(PyObject* mgr, PyObject* taskID);
    // The public task of the calling thread: of the latest entry of this
    // thread that drives a user task; None for a thread that drives none
    // (a foreign thread, a service). No lock while the table is unchanged.
    PyObject* (*CurPublicTask)(PyObject* mgr);
    // The public task of the user task with this uid (its driver's uid), or
    // None; an id that is no task id answers None. No lock while the table
    // is unchanged since the calling thread last asked for that id.
    PyObject* (*PublicTask)(PyObject* mgr, PyObject* taskID);
    // GetTask(taskID_): the framework task of this id, or None (warned about,
    // as the facade's default asks). Natively while the manager's class keeps
    // its GetTask and _GetTask, through its GetTask otherwise.
    PyObject* (*Task)(PyObject* mgr, PyObject* taskID);
};

inline const TaskAdminApi* ImportTaskAdminApi() {
    return ImportApi<TaskAdminApi>(kTaskAdminModule, kTaskAdminApiName, kTaskAdminApiVersion);
}

}  // namespace zeqkit::capi
