// Interface of the task-manager implementation (_ITMgrImpl): creation,
// start, stop, cancel and join of framework tasks and user tasks, the task
// self-check and the look-ups. The facade passes every argument by keyword,
// so the parameter names and defaults are the contract.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

// Builds a single class at load: two names are imported into the module, a builder collects the
// slots, constructor, property and methods, and Build() finishes the class. Its methods hold no
// logic and answer None, which counts as false in a truth test, so real behaviour comes from an
// implementer's overrides. The operations come in two families: one addresses a task by its id,
// the other, with UTask in the name, by a user-task connection.
ZEQKIT_MODULE(iftadminimpl, m) {
    m.doc() = "Interface of the task-manager implementation.";
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");
    const auto none = py::none();

    ClassBuilder b(m, "_ITMgrImpl", py::tuple());
    // A class with empty slots can be combined with a slotted base; Python refuses to combine two
    // bases that both add slots.
    b.Slots({});
    b.EmptyInit();
    b.NoneProperty("_isTMgrAvailable");
    b.NoneMethod("_IsCurTask", py::arg("taskID_"));
    // Here bStart_ defaults to False, in _CreateThread to None, so only an override there can tell
    // an omitted flag from an explicit False.
    b.NoneMethod("_CreateTask", py::arg("fwtPrf_") = none, py::arg("rbl_") = none, py::arg("taskName_") = none,
                 py::arg("enclHThrd_") = none, py::arg("rmask_") = none, py::arg("delayedStartMS_") = none,
                 py::arg("args_") = none, py::arg("kwargs_") = none, py::arg("tpAttrs_") = none,
                 py::arg("bStart_") = false, py::arg("tskOpPCheck_") = none);
    b.NoneMethod("_CreateThread", py::arg("fwthrdPrf_") = none, py::arg("utConn_") = none,
                 py::arg("taskName_") = none, py::arg("enclHThrd_") = none, py::arg("bStart_") = none,
                 py::arg("thrdTgtCIF_") = none, py::arg("args_") = none, py::arg("kwargs_") = none,
                 py::arg("tpAttrs_") = none, py::arg("tskOpPCheck_") = none);
    b.NoneMethod("_GetCurTaskEmblem");
    b.NoneMethod("_GetTask", py::arg("taskID_"), py::arg("bDoWarn_") = true);
    b.NoneMethod("_GetTaskID", py::arg("taskName_"));
    b.NoneMethod("_GetTaskEmblem", py::arg("taskID_"), py::arg("bDoWarn_") = true);
    b.NoneMethod("_GetTaskError", py::arg("taskID_") = none);
    b.NoneMethod("_StartTask", py::arg("taskID_"), py::arg("tskOpPCheck_") = none);
    // A call with the id alone means bCancel_ False and bRemoveTask_ True. Python takes defaults
    // from the overriding function, so an override has to repeat them.
    b.NoneMethod("_StopTask", py::arg("taskID_"), py::arg("bCancel_") = false, py::arg("bRemoveTask_") = true,
                 py::arg("tskOpPCheck_") = none);
    b.NoneMethod("_JoinTask", py::arg("taskID_"), py::arg("timeout_") = none, py::arg("tskOpPCheck_") = none);
    b.NoneMethod("_SelfCheckTask", py::arg("taskID_"));
    b.NoneMethod("_StartUTask", py::arg("utConn_"), py::arg("tskOpPCheck_") = none);
    b.NoneMethod("_StopUTask", py::arg("utConn_"), py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true,
                 py::arg("tskOpPCheck_") = none);
    b.NoneMethod("_JoinUTask", py::arg("utConn_"), py::arg("timeout_") = none, py::arg("tskOpPCheck_") = none);
    b.Build();
}
