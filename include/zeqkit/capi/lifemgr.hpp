// Native table of module lifemgr (published as its module attribute _CAPI):
// what the API connector base asks the lifecycle manager per message, for a
// manager whose class still holds the manager's own methods. The connector
// compares what the object's class holds under the method's name with the
// descriptor given here, and calls the native entry only while they are the
// same; any other class (a subclass that overrides the method, a method
// replaced on the class) is called by the name as before. The access point
// asks it, too, for a join's wait on a set-up still under way.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kLifeMgrApiVersion = 2;
inline constexpr const char* kLifeMgrApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifemgr._CAPI";
inline constexpr const char* kLifeMgrModule = "_rfw.fwssys.fwcore.lc.lifemgr";

struct LifeMgrApi {
    int version;

    // What _LcManager holds under _GetCurXTask (kept for the life of the
    // process; compared only).
    PyObject* getCurXTask;
    // The first of the two values _GetCurXTask() answers: the calling
    // thread's public task, or None. A new reference, or null with an
    // exception set.
    PyObject* (*CurXTask)();
    // What _LcManager holds under _IsLcErrorFree (kept; compared only).
    PyObject* isLcErrorFree;
    // What _IsLcErrorFree() answers: a new reference, or null with an
    // exception set.
    PyObject* (*IsLcErrorFree)();
    // A join's wait, before it asks the connector, for the set-up that a
    // keyboard interrupt in the start's wait left to the guard's monitor
    // thread: returns at once without one, else once it has ended (bounded,
    // detached; the bound running out is reported). 0, or -1 with an
    // exception set (a keyboard interrupt, booked as in a join).
    int (*AwaitLeftSetUp)();
};

inline constexpr ApiKey<LifeMgrApi> kLifeMgrApiKey{kLifeMgrModule, kLifeMgrApiName, kLifeMgrApiVersion};

}  // namespace zeqkit::capi
