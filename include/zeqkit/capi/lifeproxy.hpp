// Native table of module lifeproxy (a capsule in the class attribute
// _LifeProxy._LifeProxy__capi): the task-facing operations of the lifecycle
// proxy. The lifecycle-proxy client finds the table through the type of the
// proxy it holds (never by importing lifeproxy) and calls here when that
// type is exactly proxyType; any other proxy (a test double, a subclass) is
// called through its methods. Keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit::capi {

inline constexpr const char* kLifeProxyApiName = "lifeproxy.operations";
inline constexpr int kLifeProxyApiVersion = 3;
// Name of the class attribute that holds the capsule.
inline constexpr const char* kLifeProxyApiAttr = "_LifeProxy__capi";

// Indexes of the operations, in the order of the proxy interface.
namespace lproxy {
enum Op : int {
    kIsLifeProxyModeNormal = 0, kIsLifeProxyModeShutdown, kIsLcMonShutdownEnabled, kGetLifeProxyOperationMode,
    kIsLifeProxyInfoAvailable, kIsLcOperable, kIsLcCoreOperable, kIsMainXTaskStarted, kIsMainXTaskStopped,
    kIsMainXTaskFailed, kIsTaskAdminAvailable, kIsTaskAdminFailed, kHasLcAnyFailureState, kGetCurProxyInfo,
    kGetTaskAdmin, kGetTTaskAdmin, kGetLifeFrcView, kHasLcCompAnyFailureState, kGetLcCompFrcView,
    kSetLcOperationalState, kNotifyLcFailure, kCount
};
}  // namespace lproxy

struct LifeProxyApi {
    int version;
    PyTypeObject* proxyType;  // _LifeProxy; compare with Py_TYPE() exactly
    // Runs one operation. args holds the operation's parameters in order
    // (lcCID_/failedCompID_, then bStartStopFlag_/frcError_, then atask_);
    // an optional parameter not given is null. A new reference, or null
    // with an exception set.
    PyObject* (*Call)(PyObject* proxy, int op, PyObject* const* args);
    // The operation mode (what kGetLifeProxyOperationMode answers) without a
    // reference: the member lives as long as the process. Null with an
    // exception set. For a per-cycle mode watch that must not write the
    // shared member's reference count.
    PyObject* (*Mode)(PyObject* proxy);
    // Since version 3. The failure notification (what kNotifyLcFailure does,
    // with its arguments: failedCompID_, frcError_, atask_ or null), answering
    // whether the guard recorded the failure: 1 or 0 (also for an invalid
    // proxy), -1 with an exception set.
    int (*NotifyFailure)(PyObject* proxy, PyObject* const* args);
};

}  // namespace zeqkit::capi
