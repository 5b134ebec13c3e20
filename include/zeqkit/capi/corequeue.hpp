// Native table of module corequeue (published as its module attribute
// _CAPI): push and pop of the framework queue _CoreQueue for the per-message
// callers (a runnable's back log and internal queue, the dispatcher's queue),
// which never call the queue's methods through the interpreter.
//
// Every function takes an object of exactly queueType (the caller compares
// Py_TYPE with it; any other queue object, a subclass or a test double, is
// called through its methods) and answers what the like-named method
// answers, from the same native code: the shutdown test first (a
// coordinated shutdown running or stopped refuses every push and pop), then
// the short lock of the queue's push or pop end for one test and one store
// or take. Nothing waits for room or data but PopBlocking and AwaitArrival,
// which a push ends. The functions may be called with
// any lock of the caller held: the queue's locks are leaves, never held
// together. Interpreter code runs only outside them: the run-state holder's
// query when the holder is neither the lifecycle's own nor the null run
// state (a test double), the text of the ValueError of a queue with the
// error option, and PopBlocking's pause and report.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>
#include <zeqkit/lock.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kCoreQueueApiVersion = 5;
inline constexpr const char* kCoreQueueApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.corequeue._CAPI";
inline constexpr const char* kCoreQueueModule = "_rfw.fwssys.fwmsg.disp.corequeue";

struct CoreQueueApi {
    int version;
    PyTypeObject* queueType;  // _CoreQueue; compare with Py_TYPE() exactly

    // PushNowait(elem): 1 stored, 0 refused (full, shutdown engaged, refused
    // or cleaned-up queue), -1 with an exception set (the ValueError of a
    // full queue with the error option, or an error of the holder's query).
    int (*PushNowait)(PyObject* q, PyObject* elem);
    // PopNowait(): the element taken (a new reference); null without an
    // exception when nothing was taken, null with an exception set on an
    // error (the ValueError of an empty queue with the error option).
    PyObject* (*PopNowait)(PyObject* q);
    // PopBlockingQueue(sleepTimeMS_): as PopNowait; when nothing was taken
    // the calling thread pauses sleepTimeMS (None or not above 0: the
    // default pause) outside every lock of the queue; the next push ends the
    // pause (the element is taken then), and so does stop (may be null; a
    // task's run end, capi/taskstatus.hpp) once it has ended. On a queue
    // without the blocking option it reports as the method does and takes
    // nothing.
    PyObject* (*PopBlocking)(PyObject* q, PyObject* sleepTimeMS, const zeqkit::WaitStop* stop);
    // qsize: the number of queued elements (0 for a refused or cleaned-up
    // queue); one atomic load.
    Py_ssize_t (*Size)(PyObject* q);
    // capacity: 0 for an unbounded queue, -1 where the property answers None
    // (a refused or cleaned-up queue).
    Py_ssize_t (*Capacity)(PyObject* q);
    // isFull: a bounded queue holding its capacity.
    bool (*IsFull)(PyObject* q);
    // AwaitArrival(ns, stop): pauses the calling thread up to ns (> 0),
    // detached, until an element is queued; stop (may be null) ends the
    // pause too once it has ended. Takes nothing. 1: an element is queued;
    // 0: the bound was reached or the stop ended the pause (a cleaned-up
    // queue pauses to the bound); -1 with the exception of a signal handler
    // that raised (Ctrl-C on the main thread).
    int (*AwaitArrival)(PyObject* q, long long ns, const zeqkit::WaitStop* stop);
    // As PushNowait, the caller's reference to elem passing to the queue when
    // stored (1); on 0 and -1 it stays the caller's. A pusher that lets the
    // element go right after the push so writes no count the popping thread
    // may be reading already.
    int (*PushNowaitGiven)(PyObject* q, PyObject* elem);
    // The queue's _CleanUp: closed to every later push and pop (a push
    // after it is refused), its elements taken out and cleaned up. *taken:
    // how many it held when it closed (0 for one cleaned up already), set
    // also when an element's clean-up fails (-1 with its exception; 0: done).
    int (*CleanUp)(PyObject* q, Py_ssize_t* taken);
};

inline const CoreQueueApi* ImportCoreQueueApi() {
    return ImportApi<CoreQueueApi>(kCoreQueueModule, kCoreQueueApiName, kCoreQueueApiVersion);
}

}  // namespace zeqkit::capi
