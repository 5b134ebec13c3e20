// Native table of module lifeproxyclient (published as its module attribute
// _CAPI): the lifecycle-proxy client's queries that the run drivers and the
// fault handler ask on every step (every cycle and every message), without
// a method look-up and call.
//
// Each entry answers exactly what the like-named method of _LifeProxyClient
// answers, from the same native code. A caller uses it only for an object
// whose class still finds the client's own method under that name (Ask
// below compares what the class finds with the method kept here); a class
// that overrides the method (a subclass, a test double) is called through
// the method by its name as before.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>
#include <zeqkit/classcall.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kLifeProxyClientApiVersion = 5;  // 5: kIsLifeProxyModeNormal added
inline constexpr const char* kLifeProxyClientApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeproxyclient._CAPI";
inline constexpr const char* kLifeProxyClientModule = "_rfw.fwssys.fwcore.lc.lifeproxyclient";

// The client's methods the table stands for, by index into
// LifeProxyClientApi::members.
namespace lpcmember {
enum Member : int {
    kIsLifeProxySet = 0, kHasLcAnyFailureState, kIsLifeProxyModeShutdown, kModeWatch, kIsLifeProxyModeNormal, kCount
};
inline constexpr const char* kNames[kCount] = {"_PcIsLifeProxySet", "_PcHasLcAnyFailureState",
                                               "_PcIsLifeProxyModeShutdown", "_HMPKMU", "_PcIsLifeProxyModeNormal"};
}  // namespace lpcmember

struct LifeProxyClientApi {
    int version;
    PyTypeObject* clientType;  // _LifeProxyClient
    // What _LifeProxyClient itself holds under lpcmember::kNames (kept for
    // the life of the process; compared only), and the interned names.
    PyObject* members[lpcmember::kCount];
    PyObject* names[lpcmember::kCount];
    // The predicates (kIsLifeProxySet, kHasLcAnyFailureState,
    // kIsLifeProxyModeShutdown, kIsLifeProxyModeNormal) of a client: 1 or 0,
    // -1 with an exception set.
    int (*Is)(PyObject* client, int which);
    // _HMPKMU(): the execution command (a new reference), or null with an
    // exception set.
    PyObject* (*ModeWatch)(PyObject* client);
    // The members above as _LifeProxyClient holds them, with the classes
    // found to keep all of them remembered by their version tags.
    const KeptOnClasses* kept;
    // The first step of _HMPKMU(): the proxy's operation mode, remembered by
    // the client as _HMPKMU() remembers it; None without a proxy (when
    // _HMPKMU() answers Continue at once). Without a reference (a mode of
    // the native proxy lives as long as the process) unless *owned is set
    // to the reference the caller then gives back; null with an exception
    // set. For a caller that answers the rest of _HMPKMU() itself (its class
    // keeps _PcIsMonitoringLcModeChange and _HMPKME of its own).
    PyObject* (*WatchedMode)(PyObject* client, PyObject** owned);
    // Since version 3. _PcNotifyLcFailure(compID, frcError, atask_=atask),
    // answering whether the lifecycle recorded the failure: 1 or 0 (0 also
    // without a proxy), -1 with an exception set. The native proxy answers
    // with the guard's own answer; any other proxy (its notification answers
    // nothing) with whether the component has a failure after it.
    int (*NotifyFailure)(PyObject* client, PyObject* compID, PyObject* frcError, PyObject* atask);
    // The two methods that answer stands for (lpcnotify::kNames) as
    // _LifeProxyClient holds them, with the classes found to keep both.
    const KeptOnClasses* notifyKept;
    // Since version 4. Whether the lifecycle holds a failure of a component
    // of the client's own: it holds one, and component compID (null: the
    // client's _GetLcCompID()) has one, asked with atask_=atask (null: the
    // client). 1 or 0, -1 with an exception set. Each of the two queries
    // (_PcHasLcAnyFailureState, _PcHasLcCompAnyFailureState) natively while
    // the client's class keeps the client's own method, through the method
    // by its name otherwise. A task's own failure recorded while its error
    // processing was off (the coordinated shut-down handles it in the log
    // manager) decides its final state as its abort would.
    int (*HasOwnFailure)(PyObject* client, PyObject* compID, PyObject* atask);
    // Since version 4. The keyword names ("atask_",) of the queries' calls.
    PyObject* kwATask;
};

// The methods behind LifeProxyClientApi::NotifyFailure, by index into
// notifyKept.
namespace lpcnotify {
enum Member : int { kNotify = 0, kHasComp, kCount };
inline constexpr const char* kNames[kCount] = {"_PcNotifyLcFailure", "_PcHasLcCompAnyFailureState"};
}  // namespace lpcnotify

// Whether objects of type t reach member m natively: t finds the client's
// own method under its name (a few loads for a class known to keep them
// all, else look-ups in the interpreter's type cache).
inline bool Inherits(const LifeProxyClientApi* api, PyTypeObject* t, int m) { return api->kept->Kept(t, m); }

// Predicate m of obj as 1 or 0 (-1 with an exception set): natively while
// obj's class keeps the client's own method, through the method otherwise
// (api may be null: always through the method). ownDict: also through the
// method for an object with a dictionary of its own (which may hold one).
inline int Ask(const LifeProxyClientApi* api, PyObject* obj, int m, bool ownDict = false) {
    PyTypeObject* const type = Py_TYPE(obj);
    ownDict = ownDict && MayOwnDict(type);
    if (api && !ownDict && Inherits(api, type, m)) return api->Is(obj, m);
    PyObject* name = api ? api->names[m] : PyUnicode_InternFromString(lpcmember::kNames[m]);
    if (!name) return -1;
    PyObject* r = PyObject_CallMethodNoArgs(obj, name);
    if (!api) Py_DECREF(name);
    if (!r) return -1;
    const int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}

// A failure of component compID notified through obj (a client), with the
// task atask, and whether the lifecycle recorded it: 1 or 0, -1 with an
// exception set. Natively while obj's class keeps the client's own two
// methods (lpcnotify::kNames); otherwise through them by their names: the
// notification, then the component's failure state. api: the client's
// table.
inline int NotifyRecorded(const LifeProxyClientApi* api, PyObject* obj, PyObject* compID, PyObject* frcError,
                          PyObject* atask) {
    PyTypeObject* t = Py_TYPE(obj);
    const KeptOnClasses* kept = api->notifyKept;
    if (kept->Kept(t, lpcnotify::kNotify) && kept->Kept(t, lpcnotify::kHasComp))
        return api->NotifyFailure(obj, compID, frcError, atask);
    PyObject* argv[4] = {obj, compID, frcError, atask};
    PyObject* r = PyObject_VectorcallMethod(kept->Name(lpcnotify::kNotify), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            api->kwATask);
    if (!r) return -1;
    Py_DECREF(r);
    PyObject* argv2[3] = {obj, compID, atask};
    r = PyObject_VectorcallMethod(kept->Name(lpcnotify::kHasComp), argv2, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  api->kwATask);
    if (!r) return -1;
    const int answer = PyObject_IsTrue(r);
    Py_DECREF(r);
    return answer;
}

inline const LifeProxyClientApi* ImportLifeProxyClientApi() {
    return ImportApi<LifeProxyClientApi>(kLifeProxyClientModule, kLifeProxyClientApiName, kLifeProxyClientApiVersion);
}

// The table imported by the first call and kept in slot, for a module that
// is loaded before the client's; null with an exception set.
inline const LifeProxyClientApi* LateLifeProxyClientApi(std::atomic<const LifeProxyClientApi*>& slot) {
    const LifeProxyClientApi* api = slot.load(std::memory_order_acquire);
    if (!api && (api = ImportLifeProxyClientApi())) slot.store(api, std::memory_order_release);
    return api;
}

}  // namespace zeqkit::capi
