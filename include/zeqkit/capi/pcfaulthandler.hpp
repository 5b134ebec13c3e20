// Native table of module pcfaulthandler (published as its module attribute
// _CAPI): the fault handler's error processing without a call into the
// interpreter. The run drivers of tasks and runnables ask it once per cycle
// and once per message; a caller whose object's class still has the fault
// handler's own _ProcErrors (procErrors, compared with what the class finds
// under that name) calls ProcErrors here, and calls through the attribute
// for any class that overrides it (a subclass, a test double).
//
// Also the failures in processing: an exception that escaped a task's code
// is wrapped with its formatted traceback, handed to the task's exception
// handler, logged and recorded in the lifecycle on the task's thread, which
// takes a while (the first traceback of a run loads the traceback modules).
// A stop of the framework requested meanwhile would take the framework main
// out of its running state, and the failure would be neither recorded nor
// counted; the stop request therefore waits, bounded, until the failures
// other threads are processing are through (WaitFailures), and so does the
// framework's join before the lifecycle ends, with a longer bound. The count of
// those failures lives in the fault handler's module, the one count of the
// process; the run drivers mark their failures here (FailureInProcessing).
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kPcFaultHandlerApiVersion = 6;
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
        // Optional (ProcErrorsKept only): what mapped answers, borrowed, when
        // it is a command the caller keeps alive for the life of the process;
        // null without an exception when mapped is to be asked, null with
        // one for its error.
        PyObject* (*mappedKept)(void* ctx) = nullptr;
    };
    PyObject* (*ProcErrorsWith)(PyObject* self, int bCheckForFEOnly, const OwnReads* reads);

    // The calling thread starts processing a failure (or takes over the one
    // it booked last), and is through with one. Touch no interpreter state
    // (a pending exception stays as it is); called attached.
    void (*MarkFailure)();
    void (*UnmarkFailure)();
    // Marks a failure at the point where it is met, before the C++ exception
    // that carries it to its handler is thrown (a first throw in a process
    // can take milliseconds): a stop requested meanwhile waits already. The
    // handler's MarkFailure on the same thread takes the booking over.
    void (*BookFailure)();
    // Waits until no other thread processes a failure (the caller's own do
    // not count: a stop requested from within one goes on at once), at most
    // the module's bound or atLeast seconds, whichever is longer (the
    // framework's join, which ends the lifecycle, waits for them as long as
    // it waits for the tasks; a stop passes 0); without any failure in
    // processing it answers at once. On the main thread Ctrl-C ends the
    // wait. 1 when none is left, 0 when the bound ran out (reported once, as
    // an urgent warning: shown at the default log level), -1 with an
    // exception set (a signal handler's, or the report's). Called attached.
    int (*WaitFailures)(double atLeast);

    // ProcErrorsWith, whose answer is reads->mappedKept's borrowed one when
    // the handler holds no error and the step goes on (*owned set to 0):
    // no count change on a command member every task's steps share. Any
    // other answer is a new reference (*owned 1); null with an exception set.
    PyObject* (*ProcErrorsKept)(PyObject* self, int bCheckForFEOnly, const OwnReads* reads, int* owned);
};

// Marks the calling thread as processing a failure for the guard's scope
// (or takes over the one it booked). Keeps any pending exception as it is.
// Called attached.
class FailureInProcessing {
public:
    explicit FailureInProcessing(const PcFaultHandlerApi* api) : m_api(api) { m_api->MarkFailure(); }
    ~FailureInProcessing() { m_api->UnmarkFailure(); }
    FailureInProcessing(const FailureInProcessing&) = delete;
    FailureInProcessing& operator=(const FailureInProcessing&) = delete;

private:
    const PcFaultHandlerApi* m_api;
};

}  // namespace zeqkit::capi
