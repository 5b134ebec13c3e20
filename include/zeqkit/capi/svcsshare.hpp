// Native table of module svcsshare (published as its module attribute
// _CAPI): the subsystem switches and the lifecycle run-state holder for
// native callers (the message header, the queue, the dispatcher, the
// deputies), which never call the module functions through the interpreter.
//
// Every answer is what the like-named module function answers, from the same
// native code:
//   - the feature switches and the disabled-subsystem answers read the word
//     of the run-time configuration the share bound at its import (one
//     atomic load, no lock), combined with the share's fixed feature mask;
//   - the configuration answers read the word of the current singleton,
//     created on demand;
//   - a Warn function answers like its check and, for a disabled subsystem,
//     reports it once (the cold path: it takes the share lock).
// Functions answering int give 1 or 0, or -1 with an exception set.
//
// The run-state holder is borrowed: the share keeps every holder it was
// ever given for the life of the process.
//
// Keeps no state of its own (the change count is the share's).
#pragma once

#include <zeqkit/capsule.hpp>
#include <zeqkit/dictwatch.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kSvcSShareApiVersion = 2;
inline constexpr const char* kSvcSShareApiName = "zeqkitrte._vexa._rfw.fwssys.assys.svcsshare._CAPI";
inline constexpr const char* kSvcSShareModule = "_rfw.fwssys.assys.svcsshare";

struct SvcSShareApi {
    int version;

    // _HMDivCF: the lifecycle run-state holder, borrowed (one atomic load).
    PyObject* (*RunStateHolder)();

    // The disabled-subsystem answers without warning.
    bool (*IsSubsysMsgDisabled)();
    bool (*IsSubsysMPDisabled)();
    bool (*IsSubsysTmrDisabled)();
    bool (*IsSubsysMPXcpTrackingDisabled)();
    // _IsSubsysDisabled(eSSysID_): 1 for a non-member (counted as disabled).
    int (*IsSubsysDisabled)(PyObject* eSSysID);

    // The disabled-subsystem checks with warning (force: report again; annex:
    // an _ECoreTextID member or null/None).
    int (*WarnOnDisabledSubsysMsg)(int force, PyObject* annexID);
    int (*WarnOnDisabledSubsysMP)(int force, PyObject* annexID);
    int (*WarnOnDisabledSubsysTmr)(int force, PyObject* annexID);

    // The optional messaging features.
    bool (*IsInternalQueueSupportEnabled)();
    bool (*IsSenderExternalQueueSupportMandatory)();
    bool (*IsCustomPayloadSerDesEnabled)();
    bool (*IsAutoCreateClusterEnabled)();
    bool (*IsAnonymousAddressingEnabled)();
    bool (*IsSelfExternalMessagingEnabled)();
    bool (*IsNegativeDispatchFiltersEnabled)();

    // The current run-time configuration (created on demand).
    int (*IsRteCfgFrozen)();
    int (*IsLogRDActiveServiceRequired)();
    int (*IsLogRDConsoleSinkEnabled)();
    // _GetRteConfig: borrowed, valid for the process; null with an exception set.
    PyObject* (*GetRteConfig)();

    // The change count of the namespaces whose functions native callers keep
    // (this module's and theirs): one dictionary watcher for all of them. A
    // change of any moves it, so an answer kept with it stands for all.
    zeqkit::DictChangeCount namespaceChanges;
};

inline const SvcSShareApi* ImportSvcSShareApi() {
    return ImportApi<SvcSShareApi>(kSvcSShareModule, kSvcSShareApiName, kSvcSShareApiVersion);
}

}  // namespace zeqkit::capi
