// Native tables of the framework tasks: the queries and record updates that
// the run drivers make on their task on every cycle and every message.
//
// Two tables:
//   AbsCoreTaskApi  module acoretask's _CAPI: the abstract task's operations
//                   for a caller that has already decided the task is valid
//                   (a framework task module, which knows its own validity).
//   FwTaskApi       a capsule in the class attribute kFwTaskApiAttr of an
//                   exact framework task class (_CoreTask): each operation
//                   answers exactly what task.<name> answers on that class,
//                   validity included. A caller finds it through the type of
//                   the task it holds and uses it only while that type is
//                   taskType; for any other type (a subclass, a test double)
//                   it looks the member up on the object as before.
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <atomic>

namespace zeqkit::capi {

// The task-state predicates, in this order (the task's properties of these names).
namespace tpred {
enum Pred : int {
    kStarted = 0, kPendingRun, kRunning, kDone, kCanceled, kFailed, kTerminating, kTerminated, kStopping,
    kCanceling, kPendingStopRequest, kPendingCancelRequest, kAborting, kCount
};
inline constexpr const char* kNames[kCount] = {
    "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminating",
    "isTerminated", "isStopping", "isCanceling", "isPendingStopRequest", "isPendingCancelRequest", "isAborting"};
}  // namespace tpred

inline constexpr int kAbsCoreTaskApiVersion = 9;
inline constexpr const char* kAbsCoreTaskApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.acoretask._CAPI";
inline constexpr const char* kAbsCoreTaskModule = "_rfw.fwssys.fwcore.ipc.tsk.acoretask";

// Every function: a new reference, or null with an exception set (the int
// ones: 0, or -1 with an exception set). The task is an _AbsCoreTask that
// the caller found valid.
struct AbsCoreTaskApi {
    int version;
    PyObject* (*Query)(PyObject* task, int pred);          // task.<tpred::kNames[pred]>
    PyObject* (*StatusID)(PyObject* task);                  // task.dtaskStatusID
    PyObject* (*ApiContext)(PyObject* task, PyObject* md);  // task.taskApiContext, md: its data mutex
    PyObject* (*XPhase)(PyObject* task, PyObject* md);      // task.taskXPhase, md: its data mutex
    int (*SetXPhase)(PyObject* task, PyObject* v);          // task._SetTaskXPhase(v)
    int (*SetApiContext)(PyObject* task, PyObject* v);      // task._SetTaskApiContext(v)
    PyObject* (*IncEuRNumber)(PyObject* task);              // _AbsCoreTask._IncEuRNumber(task)
    // task.dtaskStatusID for the task's own host thread while it runs: the
    // thread is alive by being the caller, so its liveness is not probed.
    PyObject* (*OwnStatusID)(PyObject* task);
    // The truth of task.<tpred::kNames[pred]> for the task's own host thread
    // while it runs (1, 0; -1 with an exception set), its liveness not probed.
    int (*OwnQuery)(PyObject* task, int pred);
    // task.taskApiContext and task.taskXPhase, read in one hold of md (its
    // data mutex): two new references, 0; -1 with an exception set.
    int (*ApiContextAndXPhase)(PyObject* task, PyObject* md, PyObject** ctx, PyObject** phase);
    // task._SetTaskXPhase(v) unless the task's phase already is v (by
    // identity): then nothing is written and nothing reported. 1 written,
    // 0 unchanged, -1 with an exception set.
    int (*SetXPhaseOnChange)(PyObject* task, PyObject* v);
    // _AbsCoreTask._IncEuRNumber(task) without its report to the dynamic
    // barrier: the new number, which the caller reports with the next phase
    // (SetXPhaseAndEu, v null when the step ends before one); None when the
    // count found the task's record emptied by a clean-up (no report due).
    PyObject* (*IncEuRNumberUnreported)(PyObject* task);
    // task._SetTaskXPhase(v) (v null: no phase written) in one report to the
    // dynamic barrier that carries the run number eu (not null) too.
    int (*SetXPhaseAndEu)(PyObject* task, PyObject* v, PyObject* eu);
    // The truth of task.<tpred::kNames[pred]> as the abstract task's property
    // answers it (an invalid task: 0), for the task's own host thread while
    // it runs (its liveness not probed): 1, 0; -1 with an exception set. Any
    // task, valid or not.
    int (*OwnQueryChecked)(PyObject* task, int pred);
    // Whether the task has no cease record (one atomic read of its slot):
    // its ceaseTLBState is then the cease state eNone. Any task.
    bool (*NoCeaseRecord)(PyObject* task);
    // task.dtaskStatusID (own: as OwnStatusID) borrowed, as the holder's
    // KeptStateIDOf answers it (taskstatus.hpp): null without an exception
    // when it is to be read through StatusID / OwnStatusID.
    PyObject* (*KeptStatusID)(PyObject* task, int own);
    // Whether the task's emblem slot is None or empty (compared only: no
    // reference taken, no lock). Any task.
    bool (*NoEmblem)(PyObject* task);
};

inline constexpr int kFwTaskApiVersion = 6;
inline constexpr const char* kFwTaskApiName = "zeqkitrte.fwtask.operations";
// The class attribute that holds the capsule on each exact task class.
inline constexpr const char* kFwTaskApiAttr = "_AbsCoreTask__capi";

struct FwTaskApi {
    int version;
    PyTypeObject* taskType;  // compare with Py_TYPE() exactly
    PyObject* (*Query)(PyObject* task, int pred);  // task.<tpred::kNames[pred]>
    PyObject* (*StatusID)(PyObject* task);         // task.dtaskStatusID
    PyObject* (*ApiContext)(PyObject* task);       // task.taskApiContext
    PyObject* (*XPhase)(PyObject* task);           // task.taskXPhase
    PyObject* (*SelfCheckResult)(PyObject* task);  // task._selfCheckResult
    PyObject* (*TaskError)(PyObject* task);        // task.taskError
    int (*SetXPhase)(PyObject* task, PyObject* v);      // task._SetTaskXPhase(v)
    int (*SetApiContext)(PyObject* task, PyObject* v);  // task._SetTaskApiContext(v)
    PyObject* (*IncEuRNumber)(PyObject* task);          // task._IncEuRNumber()
    // task.dtaskStatusID, for the task's own host thread while it runs
    // (its liveness not probed: the caller is that thread).
    PyObject* (*OwnStatusID)(PyObject* task);
    // The truth of task.<tpred::kNames[pred]> for the same thread (1, 0; -1
    // with an exception set).
    int (*OwnQuery)(PyObject* task, int pred);
    // task.taskApiContext and task.taskXPhase read together (one hold of the
    // data mutex): two new references, 0; -1 with an exception set.
    int (*ApiContextAndXPhase)(PyObject* task, PyObject** ctx, PyObject** phase);
    // task._SetTaskXPhase(v) unless the task's phase already is v (by
    // identity): an unchanged phase is neither written nor reported again.
    // 1 written, 0 unchanged (or an invalid task), -1 with an exception set.
    int (*SetXPhaseOnChange)(PyObject* task, PyObject* v);
    // Whether task.ceaseTLBState is the cease state eNone as the task's
    // class reads it itself: true when the class keeps the framework's own
    // member and the task has no cease record; false when the member has to
    // be read (a record, or a class that replaced the member).
    bool (*CeaseStateNone)(PyObject* task);
    // task.dtaskStatusID borrowed (an invalid task: None), as
    // AbsCoreTaskApi::KeptStatusID answers it.
    PyObject* (*KeptStatusID)(PyObject* task, int own);
    // task._selfCheckResult borrowed when it is None or a self-check member
    // (which the task's module keeps alive); null without an exception when
    // it is to be read through SelfCheckResult.
    PyObject* (*KeptSelfCheckResult)(PyObject* task);
    // Whether task.taskEmblem is None, without a reference to it: 1 or 0;
    // -1 when it is to be read (a class that replaced the member).
    int (*EmblemNone)(PyObject* task);
};

// Finds the table of a task's class: the table when the task is exactly of
// the class that offers it, null (no error set) otherwise; lives in the
// caller's module state.
class FwTaskApiFinder : public ClassApiFinder<FwTaskApi, &FwTaskApi::taskType> {
public:
    FwTaskApiFinder() : ClassApiFinder<FwTaskApi, &FwTaskApi::taskType>(kFwTaskApiAttr, kFwTaskApiName, kFwTaskApiVersion) {}
};

}  // namespace zeqkit::capi
