// Native table of module abstractsvc (published as its module attribute
// _CAPI): the look-ups of the framework service table for native callers
// (the dispatcher path, which asks for the dispatcher service per message
// while it holds none).
//
// Every answer is what the like-named static method of _AbsFwService
// answers, from the same native code: the table is one native array of five
// entries published through an atomic pointer, each entry's instance an
// atomic reference, so a look-up takes no lock of the table. A service id
// that is no _EFwsID member is reported (fatal, code only) as the methods
// report it. The generation counts the definitions and removals of the
// table, so a caller that keeps a looked-up service can tell that the table
// it came from is gone.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kAbsFwServiceApiVersion = 1;
inline constexpr const char* kAbsFwServiceApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.abstractsvc._CAPI";
inline constexpr const char* kAbsFwServiceModule = "_rfw.fwssys.fwcore.ipc.fws.abstractsvc";

struct AbsFwServiceApi {
    int version;

    // _GetFwsInstance(fwSID): a new reference to the registered service, or
    // to None; null with an exception set.
    PyObject* (*GetFwsInstance)(PyObject* fwSID);
    // IsActiveFws(fwSID): 1 or 0, -1 with an exception set.
    int (*IsActiveFws)(PyObject* fwSID);
    // The table's generation: changes whenever a table is defined or removed.
    unsigned long long (*Generation)();
};

inline const AbsFwServiceApi* ImportAbsFwServiceApi() {
    return ImportApi<AbsFwServiceApi>(kAbsFwServiceModule, kAbsFwServiceApiName, kAbsFwServiceApiVersion);
}

}  // namespace zeqkit::capi
