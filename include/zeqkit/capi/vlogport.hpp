// Native table of module vlogport (the direct logging path), published as
// its module attribute _CAPI: the logging interface (logport) hands a call
// that finds no log manager installed to the direct operation of the same
// name through this table, with the same fast-call arguments, instead of
// looking the function up by name and calling it through the interpreter.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kVLogPortApiVersion = 7;
inline constexpr const char* kVLogPortApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logging.vlogport._CAPI";

// The direct operations, by the module function they are.
enum VLogOp : int {
    kVIsReleaseModeEnabled,  // _IsReleaseModeEnabled()
    kVPrintException,        // _PrintException(anyXcp_, bForce_=False)
    kVLogNewline,            // _LogNewline()
    kVLogOEC,                // _LogOEC(bFatal_, errCode_)
    kVLogFree,               // _LogFree(msg_, bPFX_=True)
    kVXLogTrace,             // _XLogTrace(msg_)
    kVXLogDebug,             // _XLogDebug(msg_)
    kVLogInfo,               // _LogInfo(msg_)
    kVXLogInfo,              // _XLogInfo(msg_, bAC_=False)
    kVLogKPI,                // _LogKPI(msg_, bForce_=False)
    kVLogUrgentWarning,      // _LogUrgentWarning(msg_, bForce_=False)
    kVLogWarning,            // _LogWarning(msg_, bForce_=False)
    kVXLogWarning,           // _XLogWarning(msg_, bAC_=False)
    kVLogErrorEC,            // _LogErrorEC(errCode_, msg_=None)
    kVXLogErrorEC,           // _XLogErrorEC(errCode_, msg_=None, bECSM_=False)
    kVLogNotSupportedEC,     // _LogNotSupportedEC(errCode_, msg_=None)
    kVXLogNotSupportedEC,    // _XLogNotSupportedEC(errCode_, msg_=None)
    kVLogFatalEC,            // _LogFatalEC(errCode_, msg_=None)
    kVXLogFatalEC,           // _XLogFatalEC(errCode_, msg_=None, bECSM_=False)
    kVLogBadUseEC,           // _LogBadUseEC(errCode_, msg_=None)
    kVLogImplErrorEC,        // _LogImplErrorEC(errCode_, msg_=None)
    kVLogNotImplementedEC,   // _LogNotImplementedEC(errCode_, msg_=None)
    kVLogSysErrorEC,         // _LogSysErrorEC(errCode_, msg_=None)
    kVLogSysExceptionEC,     // _LogSysExceptionEC(errCode_, msg_=None, bECSM_=False)
    kVPrint,                 // _VPrint(logType_, msg_, errCode_, bForce_=False, bECSM_=False)
    kVPutLR,                 // _PutLR(lrec_, color_=NONE, logType_=LR_FREE)
    kVLogOpCount
};

using FastFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

struct VLogPortApi {
    int version;
    // The operations by VLogOp; self is ignored. A new reference (None), or
    // null with an error set.
    FastFn op[kVLogOpCount];
    // _VLoggingImpl._IsSilentFwLogLevel(): the switch, read without a lock.
    bool (*IsSilentFwLogLevel)();
    // Since version 3. Marks the start of a run: forgets the first fatal
    // line since the last mark and answers the count of fatal lines printed
    // on this path so far.
    long long (*MarkFatalLines)();
    // The first fatal line printed on this path since the mark, as its
    // reporter (the thread's name) and message ("reporter: message"; a new
    // reference), None before it.
    PyObject* (*FirstFatalSinceMark)();
    // Since version 4. A fatal line formatted elsewhere (a log entry's full
    // text) printed forced on this path as it is, and counted and kept as
    // this path's fatal lines are; message is its message (for the first
    // fatal line since the mark). Not handed to the sink: the caller does
    // that (NoteUnrecordedFatal) once it holds no lock. 0, or -1 with an
    // exception set.
    int (*PrintFatalText)(PyObject* line, PyObject* message);
    // Since version 4. Whether the framework has run and stopped: the
    // run-state holder the start installed says its coordinated shut-down
    // has stopped. 1 or 0, -1 with an exception set.
    int (*FrameworkStopped)();
    // Since version 5. The lifecycle's receiver of fatal lines that no
    // failure record names (an application's own fatal line that found no
    // log manager, a fatal line the log manager printed forced as not
    // recorded; never the framework's own reports on this path, which
    // record their failure themselves): sink(text) gets each such line's
    // "reporter: message" text once it is printed, and answers
    // 0, or -1 with an exception set. Set by the lifecycle at the start of
    // its run (null: none).
    void (*SetFatalSink)(int (*sink)(PyObject* text));
    // Since version 5. Hands the text "reporter: message" of a fatal line
    // printed on this path but formatted elsewhere (the current thread is
    // its reporter) to the sink. 0, or -1 with an exception set.
    int (*NoteUnrecordedFatal)(PyObject* message);
    // Since version 6. _XLogFatalEC(errCode, msg, bECSM) for the
    // application's own fatal line that found no log manager: printed as
    // the module function prints it, then handed to the sink. The module
    // function itself does not hand its line over. A new reference (None),
    // or null with an error set.
    PyObject* (*XLogOwnFatalEC)(PyObject* errCode, PyObject* msg, PyObject* bECSM);
    // Since version 7. _VPrint(logType, msg, errCode, bForce) for a line
    // whose code the caller has checked and warned about already (the log
    // manager handing a line on to this path): the code is dropped where
    // _VPrint drops it, but no warning about it is printed a second time.
    // logType is a log-type member. A new reference (None), or null with an
    // error set.
    PyObject* (*VPrintCodeSaid)(PyObject* logType, PyObject* msg, PyObject* errCode, int bForce);
};

// The table of the module, imported through the import system; null with
// an error set.
inline const VLogPortApi* ImportVLogPortApi() {
    return zeqkit::ImportApi<VLogPortApi>("_rfw.fwssys.fwcore.logging.vlogport", kVLogPortApiName, kVLogPortApiVersion);
}

}  // namespace zeqkit::capi
