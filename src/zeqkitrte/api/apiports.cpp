// The interface classes of the front-end package and its override marker.
//
// The system's classes derive from these interfaces and replace the read
// functions of their properties, so every accessor is a real property
// object and every class has empty slots and the default metaclass: a
// slotted system class combines them with its own slotted bases. Each
// member answers None and does nothing; each constructor takes the object
// alone, does nothing and calls no base constructor.
//
// This module imports nothing of the system: system modules import the
// front-end when they load.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

using Names = std::initializer_list<const char*>;

// An interface class: empty slots, a constructor taking the object alone,
// the read-only properties given; the operations are added by the caller.
ClassBuilder Interface(py::module_& m, const char* name, py::tuple bases, const char* doc, Names properties) {
    ClassBuilder b(m, name, std::move(bases));
    b.Doc(doc);
    b.Slots({});
    b.Method("__init__", [](py::handle) {});
    for (const char* p : properties) b.NoneProperty(p);
    return b;
}

}  // namespace

PYBIND11_MODULE(apiports, m, py::mod_gil_not_used()) {
    m.doc() = "Interface classes of the front-end package and the override marker.";
    const auto none = py::none();
    const auto noBases = py::tuple();

    {
        ClassBuilder b = Interface(
            m, "ITask", noBases, "Interface of a task of the front-end.",
            {"isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone",
             "isCanceled", "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling",
             "isSyncTask", "isFirstRunPhaseIteration", "taskUID", "taskName", "aliasName", "taskCompoundUID",
             "currentRunPhaseIterationNo", "isErrorFree", "isFatalErrorFree", "currentError"});
        b.NoneMethodAnyArgs("Start");
        b.NoneMethod("Stop");
        b.NoneMethod("Cancel");
        b.NoneMethod("Join", py::arg("maxWaitTime_") = none);
        b.NoneMethod("DetachFromFW");
        b.NoneMethod("GetTaskOwnedData", py::arg("bDeserialize_") = true);
        b.NoneMethod("SetTaskOwnedData", py::arg("taskOwnedData_"), py::arg("bSerialize_") = false);
        b.NoneMethod("ClearCurrentError");
        b.NoneMethod("SetError", py::arg("errorMsg_"));
        b.NoneMethod("SetErrorEC", py::arg("errorMsg_"), py::arg("errorCode_"));
        b.NoneMethod("SetFatalError", py::arg("errorMsg_"));
        b.NoneMethod("SetFatalErrorEC", py::arg("errorMsg_"), py::arg("errorCode_"));
        b.NoneMethod("SelfCheck");
        b.NoneMethod("ToString");
        b.Build();
    }
    Interface(m, "ITaskProfile", noBases, "Interface of the read-only profile of a task.",
              {"isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled",
               "isSetupPhaseEnabled", "isTeardownPhaseEnabled", "isInternalQueueEnabled", "isExternalQueueEnabled",
               "isExternalQueueBlocking", "isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS",
               "runPhaseMaxProcessingTimeMS"})
        .Build();
    Interface(m, "ILcFailure", noBases, "Interface of the lifecycle failure.", {"errorCode", "errorMessage"}).Build();
    py::object payload;
    {
        ClassBuilder b = Interface(m, "IPayload", noBases, "Interface of a message payload.",
                                   {"isValidPayload", "isMarshalingRequired", "isCustomMarshalingRequired",
                                    "numParameters"});
        b.NoneMethod("IsIncludingParameter", py::arg("paramKey_"));
        b.NoneMethod("GetParameter", py::arg("paramKey_"));
        b.NoneMethod("DetachContainer");
        payload = b.Build();
    }
    {
        ClassBuilder b = Interface(m, "IXPayload", py::make_tuple(payload),
                                   "Interface of a payload the application fills.", {"payloadContainer"});
        b.NoneMethod("SetParameter", py::arg("paramKey_"), py::arg("paramValue_"));
        b.NoneMethod("UpdatePayloadContainer", py::arg("dictParams_"), py::arg("bShallowCopy_") = true);
        b.Build();
    }
    Interface(m, "IRteConfig", noBases, "Interface of the run-time configuration.",
              {"isValid", "isAutoStopEnabled", "isForcedAutoStopEnabled", "isTerminalModeEnabled",
               "isSubSystemMessagingDisabled", "isSubSystemMultiProcessingDisabled",
               "isExceptionTrackingOfChildProcessesDisabled", "isLogRDConsoleSinkDisabled",
               "isLogRDFileSinkEnabled", "isLogRDTcpSinkEnabled"})
        .Build();
    Interface(m, "IMessage", noBases, "Interface of a message.", {"msgUniqueID", "msgHeader", "msgPayload"}).Build();
    Interface(m, "IMessageHeader", noBases, "Interface of a message header.",
              {"isInternalMessage", "isBroadcastMessage", "msgLabel", "msgCluster", "msgSender", "msgReceiver"})
        .Build();
    Interface(m, "ITaskError", noBases, "Interface of the current error of a task.",
              {"uniqueID", "message", "errorCode", "isFatalError"})
        .Build();
    Interface(m, "ITaskException", py::make_tuple(py::handle(PyExc_Exception)), "Interface of a task exception.",
              {"uniqueID", "message", "errorCode", "callstack", "traceback"})
        .Build();
    py::object ptException =
        Interface(m, "IPTException", noBases, "Interface of the exception of a child process.",
                  {"isWrappedException", "message", "code", "reason"})
            .Build();
    {
        ClassBuilder b = Interface(m, "IPTWrappedException", py::make_tuple(ptException),
                                   "Interface of a wrapped exception of a child process.", {"reasonType"});
        b.NoneMethod("IsReasonType", py::arg("cls_"));
        b.Build();
    }
    py::object rcTask = Interface(m, "IRCTask", noBases, "Interface of a callback-based task.", {"taskUID"}).Build();
    Interface(m, "IRCCommTask", py::make_tuple(rcTask), "Interface of a callback-based messaging task.", {}).Build();

    m.attr("override") = zeqkit::StdAttr("typing", "override");
}
