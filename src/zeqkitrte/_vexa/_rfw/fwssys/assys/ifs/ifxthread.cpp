// Interfaces of task configurations, execution units, user tasks with their
// connections and agents, and the task table:
//
//   _ITaskConfig   the profile of a user task
//   _IXUnit        an execution unit (runnable or user task)
//   _IClientTask   a user task (an _IXUnit)
//   _IXTask        the framework's side of a front-end task (an ITask)
//   _IUTaskConn    the connection between a user task and its framework task
//   _IUTAgent      the agent of a front-end task (an _IXTask)
//   _ITTMgr        the task-table side of the task manager
//
// Interfaces hold no state and add no layout (empty slots, default
// metaclass), so that their implementers combine them with slotted bases.
// Their members accept their parameters and answer None; parameter names
// and defaults are part of the contract, since callers pass flags and
// optional values by keyword.
//
// At load the module imports only the front-end package.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// Builds the interface classes one after the other in the module function, in an order that
// inheritance dictates: the execution unit before the user task derived from it, the framework's
// task before its agent. The front-end names are imported first, because base classes, default
// arguments and property texts are read from them while the classes are built. Each class has its
// own block and builder, and only classes needed later as bases are kept outside their block.
// Apart from the chained constructors and the unit's text form, the members carry no logic.
constexpr const char* kApiPorts = "zeqkitrte.api.apiports";
constexpr const char* kConsts = "zeqkitrte.api.cconsts";

// A constructor that runs the constructor of the base given, with the
// object alone.
auto InitBase(py::object base) {
    // The closure holds its own reference to the base, so the class stays reachable after the
    // module function has returned. The call goes to that fixed class, unlike zeqkit::InitNext,
    // which follows the method order of the object. With several bases, a sibling's constructor
    // therefore runs only if the named base passes the call on.
    return [base](py::handle self) { base.attr("__init__")(self); };
}

}  // namespace

ZEQKIT_MODULE(ifxthread, m) {
    m.doc() = "Interfaces of task configurations, execution units, user tasks and the task table.";
    py::object iTask = zeqkit::ImportFrom(m, kApiPorts, "ITask");
    zeqkit::ImportFrom(m, kApiPorts, "ITaskError");
    zeqkit::ImportFrom(m, kApiPorts, "IMessage");
    zeqkit::ImportFrom(m, kApiPorts, "IPayload");
    zeqkit::ImportFrom(m, kConsts, "EExecutionCmdID");
    py::object msgIds = zeqkit::ImportFrom(m, kConsts, "EXmsgPredefinedID");
    zeqkit::ImportFrom(m, kConsts, "CompoundTUID");
    // Read before the class blocks because SendMessage and BroadcastMessage share it as a default.
    // If the member is missing, this throws before any class is built.
    const py::object dontCare = msgIds.attr("DontCare");
    const auto none = py::none();

    {
        // The read-back properties the public profile interface documents
        // carry its text; the setters take an int as milliseconds and a
        // float as seconds where a time is set.
        py::object profile = zeqkit::ImportFrom(m, kApiPorts, "ITaskProfile");
        // Looks the property up on the class, which yields the property object and so its text
        // rather than a value. A name that ITaskProfile lacks throws and stops the load. The
        // returned string is a temporary that lives until the end of the calling statement, so
        // keep doc(n).c_str() inside the call and do not store the pointer.
        auto doc = [&](const char* n) { return py::str(profile.attr(n).attr("__doc__")).cast<std::string>(); };
        ClassBuilder b(m, "_ITaskConfig", py::tuple());
        b.Slots({});
        b.EmptyInit();
        // Python accepts only a string from __str__, so an implementer has to override this before
        // str() works on its objects.
        b.NoneMethod("__str__");
        b.NoneProperty("isValid", "True while the configuration is valid (every value set so far was accepted).");
        b.NoneProperty("isFrozen", "True once a task was created with the configuration: it no longer changes.");
        b.NoneProperty("isMainTask", doc("isMainTask").c_str());
        // The loops are split by whether a property takes a setter, so moving a name from one to
        // another changes the contract and not just the layout.
        for (const char* n : {"isPrivilegedTask", "isSyncTask", "aliasName"})
            b.NonePropertyWithSetter(n, doc(n).c_str());
        b.NoneProperty("isRunPhaseEnabled", doc("isRunPhaseEnabled").c_str());
        for (const char* n : {"isSetupPhaseEnabled", "isTeardownPhaseEnabled"})
            b.NonePropertyWithSetter(n, doc(n).c_str());
        b.NoneProperty("isInternalQueueEnabled", doc("isInternalQueueEnabled").c_str());
        for (const char* n : {"isExternalQueueEnabled", "isExternalQueueBlocking"})
            b.NonePropertyWithSetter(n, doc(n).c_str());
        for (const char* n : {"isCyclicRunPhase", "isSingleCycleRunPhase"}) b.NoneProperty(n, doc(n).c_str());
        // By the rule at the top of this block, an implementer reads 50 and 0.05 as the same time,
        // 50 ms; the type of the number decides, so 50.0 would be 50 seconds.
        for (const char* n : {"runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"})
            b.NonePropertyWithSetter(n, doc(n).c_str());
        b.NoneMethod("ToString", zeqkit::Documented{"(self)", "The configuration as a text, one value a line."});
        b.NoneMethod("CloneProfile", zeqkit::Documented{"(self)", "A copy of the configuration's task profile."});
        b.NoneMethod("_AssignProfile", py::arg("rhs_"));
        b.Build();
    }
    // Declared outside the block because _IClientTask needs the finished class twice, as its base
    // and as the target of its constructor.
    py::object xUnit;
    {
        ClassBuilder b(m, "_IXUnit", py::tuple());
        b.Slots({});
        b.EmptyInit();
        // Looks _ToString up on the object itself, so an implementer that overrides only _ToString
        // gets a matching str() as well. That override must answer a string and be callable
        // without arguments.
        b.Method("__str__", [](py::handle self) { return self.attr("_ToString")(); });
        for (const char* n : {"_isAttachedToFW", "_isStarted", "_isPendingRun", "_isRunning", "_isDone",
                              "_isCanceled", "_isFailed", "_isStopping", "_isCanceling", "_isAborting",
                              "_isTerminated", "_isTerminating", "_taskUID", "_taskName", "_taskConfig"})
            b.NoneProperty(n);
        // Takes any arguments, so implementers may give _Start their own parameters; the same
        // holds for _ToString below.
        b.NoneMethodAnyArgs("_Start");
        // The flags and defaults match those of _StopUTask in _ITMgrImpl. Keep both in step, or a
        // stop with omitted flags would differ between the two routes.
        b.NoneMethod("_Stop", py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
        b.NoneMethod("_Join", py::arg("timeout_") = none);
        b.NoneMethod("_SelfCheck");
        b.NoneMethodAnyArgs("_ToString");
        xUnit = b.Build();
    }
    {
        ClassBuilder b(m, "_IClientTask", py::make_tuple(xUnit));
        b.Slots({});
        b.Method("__init__", InitBase(xUnit));
        for (const char* n : {"_isSyncTask", "_isErrorFree", "_isFatalErrorFree", "_taskAliasName",
                              "_currentError", "_curRunPhaseIterationNo", "_taskCompUID"})
            b.NoneProperty(n);
        b.NoneMethod("_DetachFromFW");
        b.NoneMethod("_GetTaskOwnedData", py::arg("bDeser_") = true);
        // The defaults are not symmetric: storing with the data alone passes bSer_ False, while
        // reading without arguments passes bDeser_ True. An implementer has to expect a read that
        // asks for deserialisation of data stored without serialisation.
        b.NoneMethod("_SetTaskOwnedData", py::arg("tskData_"), py::arg("bSer_") = false);
        b.NoneMethod("_ClearCurrentError");
        // bFatal_ has no default, so a caller has to decide the severity explicitly; only the
        // error code may be left out.
        b.NoneMethod("_SetTaskError", py::arg("bFatal_"), py::arg("errMsg_"), py::arg("errCode_") = none);
        b.NoneMethod("_TriggerQueueProcessing", py::arg("bExtQueue_"));
        b.Build();
    }
    py::object xTask;
    {
        ClassBuilder b(m, "_IXTask", py::make_tuple(iTask));
        b.Slots({});
        b.Method("__init__", InitBase(iTask));
        b.NoneProperty("isAborting", "True while the task is ending after a failure or an ABORT answer.");
        // The defaults are the member DontCare itself, taken here once.
        b.NoneMethod("SendMessage",
                     zeqkit::Documented{
                         "(self, rxTask_, msgLabelID_=zeqkitrte.api.EXmsgPredefinedID.DontCare, "
                         "msgClusterID_=zeqkitrte.api.EXmsgPredefinedID.DontCare, msgPayload_=None)",
                         "Sends a message from this task to the task rxTask_ (a task object, its taskUID, or\n"
                         "EXmsgPredefinedID.MainTask). msgLabelID_ and msgClusterID_ are ints of your own\n"
                         "(>= EXmsgPredefinedID.MinUserDefinedID) the receiver can tell messages apart by;\n"
                         "msgPayload_ is a dict or a payload of CreatePayload(). Call it from this task's\n"
                         "set-up or run phase (or message callback), never from another thread.\n"
                         "Answers the message's unique id (int > 0), 0 when it was not sent (the reason is\n"
                         "logged). Example: self.SendMessage(worker, msgLabelID_=1, msgPayload_={'n': 3})"},
                     py::arg("rxTask_"), py::arg("msgLabelID_") = dontCare, py::arg("msgClusterID_") = dontCare,
                     py::arg("msgPayload_") = none);
        // The signature shown to users is plain text, separate from the py::arg list, so a changed
        // name or default has to be edited in both. The label is required here, whereas
        // SendMessage lets it fall back to DontCare.
        b.NoneMethod("BroadcastMessage",
                     zeqkit::Documented{"(self, msgLabelID_, msgClusterID_=zeqkitrte.api.EXmsgPredefinedID.DontCare, "
                                        "msgPayload_=None)",
                                        "Sends a message from this task to every task with an external queue.\n"
                                        "Parameters and answer as for SendMessage()."},
                     py::arg("msgLabelID_"), py::arg("msgClusterID_") = dontCare, py::arg("msgPayload_") = none);
        b.NoneMethod("TriggerExternalQueueProcessing",
                     zeqkit::Documented{"(self)",
                                        "Asks for the processing of the task's external queue now, without waiting\n"
                                        "for the end of its run-phase pause. Answers the request's result (-1 when\n"
                                        "the task has no external queue or was refused)."});
        b.NoneProperty("isMainTask", "True for the application's main task (XMainTask).");
        b.NoneProperty("taskConfig", "The task's configuration as it reads back (an ITaskProfile).");
        b.NoneMethod("SelfCheckSleep",
                     zeqkit::Documented{"(self, sleepTime_=None)",
                                        "SelfCheck(), then a sleep of sleepTime_ (an int is milliseconds, a float\n"
                                        "seconds; None: a short default), then SelfCheck() again; answers the result."},
                     py::arg("sleepTime_") = none);
        xTask = b.Build();
    }
    {
        ClassBuilder b(m, "_IUTaskConn", py::tuple());
        b.Slots({});
        b.EmptyInit();
        b.NoneMethod("__str__");
        for (const char* n : {"_isUTConnected", "_taskUID", "_taskConfig", "_xCard", "_utAgent"})
            b.NoneProperty(n);
        b.NoneMethod("_IncEuRNumber");
        b.NoneMethod("_UpdateUTD", py::arg("atask_"));
        b.NoneMethod("_PcSetLifeProxy", py::arg("lcPxy_"), py::arg("bForceUnset_") = false);
        b.NoneMethod("_DisconnectUTask", py::arg("bDetachApiRequest_") = false);
        b.NoneMethod("CleanUp");
        b.Build();
    }
    {
        ClassBuilder b(m, "_IUTAgent", py::make_tuple(xTask));
        b.Slots({});
        // Construction climbs in explicit steps: this calls the constructor of _IXTask, which
        // calls that of ITask. Each step passes the object alone, so constructor arguments of an
        // implementer do not travel up this chain.
        b.Method("__init__", InitBase(xTask));
        b.NoneProperty("_xUnit");
        b.NoneProperty("_xtInst");
        // The only one of the agent's three own properties that can be assigned through the
        // interface.
        b.NonePropertyWithSetter("_uTask");
        b.Build();
    }
    {
        ClassBuilder b(m, "_ITTMgr", py::tuple());
        b.Slots({});
        b.EmptyInit();
        b.NoneMethod("_HMDivCH");
        b.NoneMethod("_GetCurTask", py::arg("bAutoEncl_") = false);
        // Without arguments the call carries all three flags as True, so a caller wanting every
        // task has to switch the filters off by name. None marks an omitted list; a list as
        // default would be one object shared by all calls.
        b.NoneMethod("_GetXTasks", py::arg("bRunningOnly_") = true, py::arg("bJoinableOnly_") = true,
                     py::arg("bUID_") = true, py::arg("lstUIDs_") = none);
        b.NoneMethod("_GetProxyInfoReplacementData");
        b.NoneMethod("_GetTaskErrorByTID", py::arg("taskID_"));
        b.NoneMethod("_SetLcMonitorImpl", py::arg("lifeMonImpl_"));
        b.NoneMethod("_InjectLifeProxy", py::arg("lifeProxy_"));
        b.NoneMethod("_StopAllTasks", py::arg("bCleanupStoppedTasks_") = true, py::arg("lstSkipTaskIDs_") = none);
        b.NoneMethod("_HMDivCB", py::arg("frcTask_") = none);
        b.NoneMethod("_AddTaskEntry", py::arg("taskInst_"), py::arg("bRemoveAutoEnclTE_") = true);
        // The flag is spelled cleanup_, without the b prefix of the other flags, and keyword
        // callers must use exactly that name.
        b.NoneMethod("_DetachTask", py::arg("taskInst_"), py::arg("cleanup_") = true);
        b.Build();
    }
}
