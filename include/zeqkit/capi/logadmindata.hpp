// Native table of module logadmindata (published as its module attribute
// _CAPI): the state record _LogAdminData of the log manager, for the log
// manager's per-request path. Every operation below is the native form of a
// member of the record (named in each comment) and behaves exactly as that
// member does for an interpreter-level caller; the table only saves the
// attribute look-up, the call and the boxing.
//
// Rules for every function:
//   - data is an instance of dataType (or of a subclass whose __init__ ran
//     the record's own); the caller holds a strong reference to it for the
//     whole call. Anything else fails with a TypeError.
//   - A record that was cleaned up (or never set up) answers as the member
//     does then: takes and gives change nothing, reads give None or 0,
//     setters still store.
//   - Results: 0 (or the documented value) on success, -1 with an exception
//     set on failure; functions that give an object give a new reference or
//     null with an exception set.
//
// The log API lock (rank 2, re-entrant) is the record's one lock. Its take
// is bounded: it waits detached, in short steps that let Ctrl-C through on
// the main thread and re-check the record's validity, so a clean-up of the
// record ends the wait at once; after the record class's limit (the class
// constant _LogAdminData.__API_LOCK_WAIT_LIMIT_S, 60 s, read from the
// record's class when a take has to wait) it gives up without the lock and
// without changing the depth. The caller then must not process the request
// under the lock: the log manager reports VFE_00448, prints the request's
// line directly and ends the request. A thread that already holds the lock
// takes it again at once. A give by a thread that holds no level of the lock
// changes nothing.
//
// Counters are one atomic count per key (the _absValue of a log type, keys
// -128 to 127): an add is one atomic add, exact without the log API lock.
// The maxima of the processing times are atomic maxima. The pending task id,
// the subsequent exception and the first fatal log are each one reference
// replaced as a whole (a leaf lock around the pointer only); they are
// written under the log API lock by the log manager and the report
// processor, and read without it.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kLogAdminDataApiVersion = 1;
inline constexpr const char* kLogAdminDataApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmindata._CAPI";
inline constexpr const char* kLogAdminDataModule = "_rfw.fwssys.fwcore.logging.logadmindata";

// Outcome of a take of the log API lock.
enum LogApiLock : int {
    kLogApiLockError = -1,     // an exception is set (Ctrl-C while waiting, a bad limit, not a record)
    kLogApiLocked = 0,         // taken; the depth was raised by one
    kLogApiLockTimedOut = 1,   // the limit passed: not taken, depth unchanged (mend: VFE_00448 path)
    kLogApiLockInvalid = 2,    // the record is cleaned up (before or during the wait): not taken
};

struct LogAdminDataApi {
    int version;
    PyTypeObject* dataType;  // _LogAdminData

    // isValid: 1 or 0; -1 on error.
    int (*IsValid)(PyObject* data);
    // LockApi() for a request: a LogApiLock outcome.
    int (*LockApi)(PyObject* data);
    // UnlockApi(bFullUnlock_): the number of levels given back (0 for a
    // thread that holds none, or a cleaned-up record); -1 on error.
    int (*UnlockApi)(PyObject* data, int fullUnlock);
    // Whether the calling thread holds the log API lock: 1 or 0; -1 on error.
    int (*HoldsApiLock)(PyObject* data);
    // The depth __nl (the holder's number of takes); -1 when cleaned up, -2
    // on error.
    long long (*Depth)(PyObject* data);

    // counter[key] += n, one atomic add (nothing on a cleaned-up record).
    int (*CountAdd)(PyObject* data, int key, long long n);
    // counter[key] (0 when absent or cleaned up); -1 on error.
    long long (*Count)(PyObject* data, int key);

    // The maximum of one kind (error: the error maximum, else maxLogTime)
    // raised to ms when ms is greater: 1 when ms is a new maximum, 0 when
    // not (or cleaned up), -1 on error. The pipeline measures each request
    // from its own start and hands its whole milliseconds here.
    int (*UpdateMaxLogTime)(PyObject* data, int error, long long ms);

    // pendingTaskID and SetPendingTaskID(id); HasPendingTaskID answers 1 or
    // 0 without taking a reference (0 when cleaned up).
    PyObject* (*PendingTaskID)(PyObject* data);
    int (*HasPendingTaskID)(PyObject* data);
    int (*SetPendingTaskID)(PyObject* data, PyObject* id);
    // subSeqXcp get and set; HasSubSeqXcp as HasPendingTaskID.
    PyObject* (*SubSeqXcp)(PyObject* data);
    int (*HasSubSeqXcp)(PyObject* data);
    int (*SetSubSeqXcp)(PyObject* data, PyObject* xcp);
    // firstFatalLog get and set.
    PyObject* (*FirstFatalLog)(PyObject* data);
    int (*SetFirstFatalLog)(PyObject* data, PyObject* entry);

    // AddLogLine(le_, doAddOnly_). An entry of a non-error log type is
    // neither kept nor given a unique id, so a caller that has already found
    // such an entry valid may leave the call out.
    int (*AddLogLine)(PyObject* data, PyObject* entry, int doAddOnly);
    // LMPrint(buf_, color_=color); color may be null (no colour). Prints
    // through the courier's native table: the caller holds no lock that a
    // sink or the redirection service might need (the log API lock is fine).
    // 0 when printed, 1 when not (the record is cleaned up), -1 on error.
    int (*LMPrint)(PyObject* data, PyObject* buf, PyObject* color);
    // isCompactOutputFormatEnabled: _LogLine._IsCompactOutputFormatEnabled()
    // looked up by its interned name (the interpreter may replace it); 1 or
    // 0, -1 on error.
    int (*IsCompactOutputFormatEnabled)(PyObject* data);
};

// The table of the module, imported through the import system; null with
// an error set.
inline const LogAdminDataApi* ImportLogAdminDataApi() {
    return zeqkit::ImportApi<LogAdminDataApi>(kLogAdminDataModule, kLogAdminDataApiName, kLogAdminDataApiVersion);
}

}  // namespace zeqkit::capi
