// Native table of module taskemblem (published as its module attribute
// _CAPI): the emblem queries a message header reads on every message, for
// an emblem of exactly emblemType (compare Py_TYPE() first; any other object
// is read through its properties). Each answers what the like-named
// property answers: the int ones 1 or 0, or -1 with an exception set; the
// task id a new reference (None for an invalid emblem), or null with an
// exception set. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTaskEmblemApiVersion = 2;  // 2: IsTask added at the end
inline constexpr const char* kTaskEmblemApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskemblem._CAPI";
inline constexpr const char* kTaskEmblemModule = "_rfw.fwssys.fwcore.ipc.tsk.taskemblem";

struct TaskEmblemApi {
    int version;
    PyTypeObject* emblemType;                       // _TaskEmblem
    int (*IsValid)(PyObject* emblem);               // isValid
    PyObject* (*TaskUID)(PyObject* emblem);         // dtaskUID
    int (*SupportsInternalQueue)(PyObject* emblem); // isSupportingInternalQueue
    int (*SupportsExternalQueue)(PyObject* emblem); // isSupportingExternalQueue
    // Whether dtaskUID is taskID (the same object, or an exact int equal to
    // an exact-int taskID) without a reference taken: 1, 0, or 2 when the
    // value must be read (unset, or ints beyond the compact range).
    int (*IsTask)(PyObject* emblem, PyObject* taskID);
};

inline const TaskEmblemApi* ImportTaskEmblemApi() {
    return ImportApi<TaskEmblemApi>(kTaskEmblemModule, kTaskEmblemApiName, kTaskEmblemApiVersion);
}

}  // namespace zeqkit::capi
