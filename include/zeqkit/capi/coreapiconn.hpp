// Native table of module coreapiconn (published as its module attribute
// _CAPI): the questions of a send that the access point asks the published
// connector in a row, for a connector whose class keeps this base's own
// front operations.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kCoreApiConnApiVersion = 1;
inline constexpr const char* kCoreApiConnApiName = "zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconn._CAPI";
inline constexpr const char* kCoreApiConnModule = "_rfw.fwssys.fwctrl.coreapiconn";

// SendGate's answer for a connector it does not answer for.
inline constexpr int kSendGateNotOwn = 2;

struct CoreApiConnApi {
    int version;

    // The error-free query, then between(), then the current task, as the
    // front operations _FwCNIsLcErrorFree and FwCNGetCurXTask of cn answer
    // them, from one availability test: 1 with *cur a new reference (None
    // for no task), 0 refused (not error free, or between() answered 1;
    // *cur null), -1 with an exception set (also when between() answered
    // -1). kSendGateNotOwn (nothing asked) unless cn's class keeps this
    // base's availability test and both front operations and reads them
    // the generic way with no dictionary of its objects: the caller asks
    // each through its front operation then.
    int (*SendGate)(PyObject* cn, int (*between)(), PyObject** cur);
};

inline constexpr ApiKey<CoreApiConnApi> kCoreApiConnApiKey{kCoreApiConnModule, kCoreApiConnApiName,
                                                           kCoreApiConnApiVersion};

}  // namespace zeqkit::capi
