// Native table of module dispdirectory (published as its module attribute
// _CAPI): the registry's per-message look-up for the dispatcher, which
// hands a message's one receiver over without building a list of targets
// and without a reference of its own to the target, its agent or its
// callback.
//
// WithTargets(reg, hdr, use, ctx) finds what the registry class's own
// _GetAllDispatchTargets(hdr) finds (reg exactly registryType: the caller
// asks any other registry, or one whose class replaced the look-up, by name)
// and calls use once with it:
//  - exactly one target: use(ctx, &pick, nullptr). The pick is borrowed from
//    the registry's published map, which the calling thread keeps (no lock,
//    no shared reference count) until use returns; the target held the
//    pick's agent when it was found.
//  - otherwise: use(ctx, nullptr, targets), targets what the look-up answers
//    (a new list, or None), borrowed for the call.
// Answers what use answers; -1 with an error set when the look-up fails
// (use is then not called). Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kDispDirectoryApiVersion = 1;
inline constexpr const char* kDispDirectoryApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispdirectory._CAPI";
inline constexpr const char* kDispDirectoryModule = "_rfw.fwssys.fwmsg.disp.dispdirectory";

struct DispTargetPick {
    PyObject* target;    // a _DispatchTarget
    PyObject* agent;     // its agent (not None)
    PyObject* callback;  // its callback, None for an agent target
};

using DispTargetsUse = int (*)(void* ctx, const DispTargetPick* pick, PyObject* targets);

struct DispDirectoryApi {
    int version;
    PyTypeObject* registryType;  // _DispatchRegistry
    int (*WithTargets)(PyObject* reg, PyObject* hdr, DispTargetsUse use, void* ctx);
};

inline const DispDirectoryApi* ImportDispDirectoryApi() {
    return ImportApi<DispDirectoryApi>(kDispDirectoryModule, kDispDirectoryApiName, kDispDirectoryApiVersion);
}

}  // namespace zeqkit::capi
