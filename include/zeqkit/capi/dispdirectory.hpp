// Native table of module dispdirectory (published as its module attribute
// _CAPI): the registry's per-message look-up for the dispatcher, which
// hands a message's one receiver over without building a list of targets
// and without a reference of its own to the target, its agent or its
// callback.
//
// Targets(reg, hdr, one, targets, pin) finds what the registry class's own
// _GetAllDispatchTargets(hdr) finds (reg exactly registryType: the caller
// asks any other registry, or one whose class replaced the look-up, by
// name):
//  - exactly one target: answers 1 with *one set, borrowed from the
//    registry's published map, which the calling thread keeps (no lock, no
//    shared reference count) until it gives *pin to Unpin, on the same
//    thread; the target held the pick's agent when it was found.
//  - otherwise: answers 0 with *targets what the look-up answers (a new
//    list, or None; a new reference).
// -1 with an error set when the look-up fails.
//
// TargetsSent (since version 3) is Targets within a dispatch of the calling
// thread: send is its dispatch state (the runnables' SendBegin answered it),
// used for the receivers' operating checks; *checked answers, for a pick,
// whether it is an agent target (no callback) whose agent was the last one
// the look-up asked whether it operates, with nothing since that can run
// application code: that answer then stands for the caller. 0 otherwise.
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kDispDirectoryApiVersion = 3;
inline constexpr const char* kDispDirectoryApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispdirectory._CAPI";
inline constexpr const char* kDispDirectoryModule = "_rfw.fwssys.fwmsg.disp.dispdirectory";

struct SendState;  // the runnables' dispatch state (capi/runnable.hpp)

struct DispTargetPick {
    PyObject* target;    // a _DispatchTarget
    PyObject* agent;     // its agent (not None)
    PyObject* callback;  // its callback, None for an agent target
};

// What keeps a pick valid (opaque: given back to Unpin).
struct DispTargetsPin {
    void* slot;
    void* entry;
};

struct DispDirectoryApi {
    int version;
    PyTypeObject* registryType;  // _DispatchRegistry
    int (*Targets)(PyObject* reg, PyObject* hdr, DispTargetPick* one, PyObject** targets, DispTargetsPin* pin);
    void (*Unpin)(const DispTargetsPin* pin);
    int (*TargetsSent)(PyObject* reg, PyObject* hdr, DispTargetPick* one, PyObject** targets, DispTargetsPin* pin,
                       SendState* send, int* checked);
};

inline const DispDirectoryApi* ImportDispDirectoryApi() {
    return ImportApi<DispDirectoryApi>(kDispDirectoryModule, kDispDirectoryApiName, kDispDirectoryApiVersion);
}

}  // namespace zeqkit::capi
