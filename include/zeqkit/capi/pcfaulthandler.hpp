// Native table of module pcfaulthandler (published as its module attribute
// _CAPI): the fault handler's error processing without a call into the
// interpreter. The run drivers of tasks and runnables ask it once per cycle
// and once per message; a caller whose object's class still has the fault
// handler's own _ProcErrors (procErrors, compared with what the class finds
// under that name) calls ProcErrors here, and calls through the attribute
// for any class that overrides it (a subclass, a test double).
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kPcFaultHandlerApiVersion = 2;
inline constexpr const char* kPcFaultHandlerApiName = "zeqkitrte._vexa._rfw.fwssys.fwerrh.pcfaulthandler._CAPI";
inline constexpr const char* kPcFaultHandlerModule = "_rfw.fwssys.fwerrh.pcfaulthandler";

struct PcFaultHandlerApi {
    int version;
    PyTypeObject* handlerType;  // _PcFaultHandler
    PyObject* procErrors;       // _PcFaultHandler.__dict__["_ProcErrors"]
    // self._ProcErrors(bCheckForFEOnly_): a new reference to the execution
    // command, or null with an exception set.
    PyObject* (*ProcErrors)(PyObject* self, int bCheckForFEOnly);
    // The same, with two of the object's state reads made by the caller,
    // which reads them natively (the task's own thread): aborting answers
    // what self.isAborting answers (1, 0; -1 with an exception set), mapped
    // what _EExecutionCmdID.MapExecState2ExecCmdID(self) answers (a new
    // reference, or null with an exception set); both get ctx.
    struct OwnReads {
        void* ctx;
        int (*aborting)(void* ctx);
        PyObject* (*mapped)(void* ctx);
    };
    PyObject* (*ProcErrorsWith)(PyObject* self, int bCheckForFEOnly, const OwnReads* reads);
};

}  // namespace zeqkit::capi
