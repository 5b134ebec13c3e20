// Interface of a framework task (_ICoreTask): the object that owns one
// thread of the system and drives a runnable or a user task on it. The
// runnable, the user-task connection, the framework main and the task
// manager reach a task through it.
//
// A bare interface object answers as an invalid task: _isInvalid True; not
// aborting, no framework thread, not alive, no abort pending, no automatic
// start of an enclosed thread; run number -1; _dTask the object itself;
// None for everything else. Its text form is what _ToString() answers.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(ifcoretask, m) {
    m.doc() = "Interface of a framework task.";
    // The types the operations name.
    const char* ifx = "_rfw.fwssys.assys.ifs.ifxthread";
    const char* tsk = "_rfw.fwssys.fwcore.ipc.tsk.";
    const std::string tasktools = std::string(tsk) + "tasktools";
    zeqkit::ImportFrom(m, ifx, "_IXUnit");
    zeqkit::ImportFrom(m, ifx, "_IUTaskConn");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    zeqkit::ImportFrom(m, (std::string(tsk) + "coretaskerror").c_str(), "_CoreTaskError");
    zeqkit::ImportFrom(m, (std::string(tsk) + "taskstatus").c_str(), "_TaskStatus");
    for (const char* n : {"_ETaskSelfCheckResultID", "_ETaskXPhaseID", "_ETaskApiContextID"})
        zeqkit::ImportFrom(m, tasktools.c_str(), n);
    zeqkit::ImportFrom(m, (std::string(tsk) + "taskxsheet").c_str(), "_TaskXSheet");
    zeqkit::ImportFrom(m, (std::string(tsk) + "ataskact").c_str(), "_ATaskActPreCheck");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeProxy");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsFwProfile");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");
    const auto none = py::none();

    ClassBuilder b(m, "_ICoreTask", py::tuple());
    b.Slots({});
    b.EmptyInit();
    b.Method("__str__", [](py::handle self) { return self.attr("_ToString")(); });
    auto answerFalse = [](py::handle) { return false; };
    b.Property("isAborting", answerFalse);
    for (const char* n : {"dtaskName", "dtaskStatusID", "taskError", "sendOperator"}) b.NoneProperty(n);
    b.Property("_isInvalid", [](py::handle) { return true; });
    for (const char* n : {"_isCoreThread", "_isAlive", "_hpKA", "_isAutoStartEnclHThrdEnabled"})
        b.Property(n, answerFalse);
    for (const char* n : {"_daprofile", "_xcard", "_dxUnit", "_tdMtx", "_tstMtx"}) b.NoneProperty(n);
    b.Property("_xrNumber", [](py::handle) { return -1; });
    b.Property("_dTask", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); });
    b.NoneProperty("_utConn");
    b.NoneProperty("_logPrefixCtr");
    for (const char* n : {"_GetTaskXPhase", "_GetTaskApiContext", "_GetLcCompID", "_ToString", "_IncEuRNumber"})
        b.NoneMethod(n);
    b.NoneMethod("_PropagateLifeProxy", py::arg("lifeProxy_") = none);
    b.NoneMethod("_SelfCheckTask");
    b.NoneMethod("_SetGetTaskStatus", py::arg("newSt_"));
    b.NoneMethod("_CheckSetTaskStatus", py::arg("newState_"), py::arg("bSetOnly_") = false);
    b.NoneMethod("_CheckNotifyLcFailure");
    b.NoneMethod("_HandleXcp", py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = true);
    b.NoneMethod("_StartTask", py::arg("semStart_") = none, py::arg("tskOpPCheck_") = none,
                 py::arg("curTask_") = none);
    b.NoneMethod("_StopTask", py::arg("bCancel_") = false, py::arg("semStop_") = none,
                 py::arg("tskOpPCheck_") = none, py::arg("curTask_") = none);
    b.NoneMethod("_JoinTask", py::arg("timeout_") = none, py::arg("tskOpPCheck_") = none,
                 py::arg("curTask_") = none);
    b.Build();
}
