// Native table of module lifeguard (a capsule in the class attribute
// _LifeGuard._LifeGuard__capi): the lifecycle state queries of the guard
// that the lifecycle proxy forwards for every framework task. A proxy that
// holds a guard of exactly guardType asks here (validity load, guard lock,
// the state's own getter, unlock); any other guard (a test double) is asked
// through its members. Keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit::capi {

inline constexpr const char* kLifeGuardApiName = "lifeguard.queries";
inline constexpr int kLifeGuardApiVersion = 1;

// Indexes of the queries, in the order of the lifecycle state interface.
namespace lguard {
enum Query : int {
    kIsLcOperable = 0, kIsLcCoreOperable, kIsLcStarted, kIsTaskManagerStarted, kIsCoreMainStarted,
    kIsMainXTaskStarted, kIsLcStopped, kIsTaskManagerStopped, kIsCoreMainStopped, kIsMainXTaskStopped,
    kIsLcFailed, kIsTaskManagerFailed, kIsFwCompFailed, kIsCoreMainFailed, kIsXTaskFailed, kIsMainXTaskFailed,
    kIsMiscCompFailed, kHasLcAnyFailureState, kLifeFrcView, kCount
};
}  // namespace lguard

struct LifeGuardApi {
    int version;
    PyTypeObject* guardType;  // _LifeGuard; compare with Py_TYPE() exactly
    // The answer of one query (a new reference; False for an invalid guard),
    // or null with an exception set.
    PyObject* (*Query)(PyObject* guard, int index);
};

}  // namespace zeqkit::capi
