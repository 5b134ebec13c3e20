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
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// A property of an interface and its text for help().
struct Prop {
    // Prop holds two bare pointers and copies no text. The strings given in this module are
    // literals, so they last as long as the program and may be read at any later time.
    const char* name;
    const char* doc;
};
using Props = std::initializer_list<Prop>;
using zeqkit::Documented;

// An interface class: empty slots, a constructor taking the object alone,
// the read-only properties given; the operations are added by the caller.
ClassBuilder Interface(py::module_& m, const char* name, py::tuple bases, const char* doc, Props properties) {
    // bases is a by-value parameter, so the move gives up only this function's own reference. The
    // caller's tuple keeps its reference, which is why noBases can be passed again and again.
    ClassBuilder b(m, name, std::move(bases));
    b.Doc(doc);
    // Python refuses to combine two bases that both add storage to their instances (a layout
    // conflict). An empty slot list adds no storage and no instance dictionary, so a derived class
    // can name such an interface beside a base that has real slots. A slot added here would break
    // that combination.
    b.Slots({});
    // The constructor touches nothing of the object. A derived class that needs arguments or state
    // has to bring its own __init__, since this one would otherwise be inherited and takes the
    // object alone.
    b.Method("__init__", Documented{"(self)", "Interfaces take no arguments."}, [](py::handle) {});
    // The array behind the braced list lives only until the end of the full expression that calls
    // Interface(), so the list must be used up here. Where the builder is kept in a variable, the
    // Prop entries are already gone when the operations are added; just the literals they pointed
    // to remain. An empty list, as for IRCCommTask, adds no property.
    for (const Prop& p : properties) b.NoneProperty(p.name, p.doc);
    // The builder goes back unfinished so that operations can still be added. The caller must end
    // with Build(), after the last operation, and keep its result when the class serves as a base.
    return b;
}

// The task's state, identity and error properties, shared by every task
// object (XTask, XMainTask, the tasks CreateRCTask answers).
constexpr Prop kTaskProps[] = {
    {"isAttachedToFW", "True while the task is known to the framework (from its creation until it is detached)."},
    {"isDetachedFromFW", "True once the task was detached from the framework (DetachFromFW, or refused at creation)."},
    {"isStarted", "True once Start() was accepted."},
    {"isPendingRun", "True while the task is started and waits for its run phase."},
    {"isRunning", "True while the task's thread runs its phases."},
    {"isDone", "True once the task ended normally (its run phase answered STOP, or Stop() was honoured)."},
    {"isCanceled", "True once the task ended through Cancel() or a CANCEL answer."},
    {"isFailed", "True once the task ended by a failure (an exception, a fatal error or an ABORT answer)."},
    {"isTerminated", "True once the task ended: done, failed or canceled."},
    {"isTerminating", "True while the task is stopping, canceling or aborting."},
    {"isStopping", "True while a stop request is being carried out."},
    {"isCanceling", "True while a cancel request is being carried out."},
    {"isSyncTask", "True for a synchronous task: Start() runs it on the calling thread and returns at its end."},
    {"isFirstRunPhaseIteration", "True during the first run-phase cycle (iteration number 0)."},
    {"taskUID", "The task's unique id (int), None before the task was created."},
    {"taskName", "The task's generated name (str), e.g. 'XTask_501001'."},
    {"aliasName", "The name given in XTaskConfig.aliasName (the generated name when none was given)."},
    {"taskCompoundUID", "The task's CompoundTUID: its unique id and the running number of its kind."},
    {"currentRunPhaseIterationNo", "The number of the current run-phase cycle, counted from 0; -1 before the first."},
    {"isErrorFree", "True while the task has no current error."},
    {"isFatalErrorFree", "True while the task has no current fatal error."},
    {"currentError", "The task's current error (an ITaskError), or None."},
};

// Repeats the steps of Interface() for ITask: kTaskProps is a plain array, and an array does not
// convert to the initializer_list that Interface() takes. A change to the slots or the constructor
// in one of the two functions has to be made in the other as well.
void DefineTask(py::module_& m) {
    ClassBuilder b(m, "ITask", py::tuple());
    b.Doc("The interface of every task object: the tasks derived from XTask or XMainTask and the tasks\n"
          "CreateRCTask answers. It lists what a task answers; use it for isinstance() checks.");
    b.Slots({});
    b.Method("__init__", Documented{"(self)", "Interfaces take no arguments."}, [](py::handle) {});
    for (const Prop& p : kTaskProps) b.NoneProperty(p.name, p.doc);
    // Start takes any positional and keyword arguments, so it has its own lambda and returns None
    // itself. The text states what a derived class must do: a class that leaves Start unreplaced
    // answers None, which a caller testing the result reads as a refused start.
    b.Method("Start", Documented{"(self, *args, **kwargs)",
                                 "Starts the task; answers True when the start was accepted, False when it was\n"
                                 "refused (the reason is logged). The arguments are handed to the set-up phase,\n"
                                 "or to the run phase when the set-up phase is disabled. A synchronous task runs\n"
                                 "to its end on the calling thread before Start() returns."},
             [](py::handle, py::args, py::kwargs) { return py::none(); });
    // Going by the property texts, an honoured stop ends in isDone and a cancel in isCanceled,
    // while isTerminated covers both and failure too. Code that merely wants to know whether the
    // task is over should read isTerminated.
    b.NoneMethod("Stop", Documented{"(self)",
                                    "Asks the task to stop: it ends after its current cycle and runs its tear-down\n"
                                    "phase. Answers True when the request was accepted. Does not wait: use Join()."});
    b.NoneMethod("Cancel", Documented{"(self)",
                                      "Asks the task to end as canceled (isCanceled) after its current cycle.\n"
                                      "Answers True when the request was accepted. Does not wait: use Join()."});
    // The parameter is stated twice, in the signature text for the reader and in py::arg for the
    // call, so a changed name or default must be changed in both. The type of the number selects
    // the unit: Join(2500) and Join(2.5) mean the same wait, but Join(2) means 2 ms and not 2 s.
    b.NoneMethod("Join", Documented{"(self, maxWaitTime_=None)",
                                    "Waits for the end of the task. maxWaitTime_: None or 0 waits without limit,\n"
                                    "an int is milliseconds, a float seconds. Answers True once the task ended,\n"
                                    "False when the wait timed out or was refused.\n"
                                    "Example: worker.Join(2.5)  # at most 2.5 s"},
                 py::arg("maxWaitTime_") = py::none());
    b.NoneMethod("DetachFromFW", Documented{"(self)",
                                            "Detaches the task from the framework; its object stays usable and\n"
                                            "answers for itself afterwards. Answers nothing."});
    // The default fits both ways of storing. After SetTaskOwnedData(x) nothing was pickled, so
    // GetTaskOwnedData() has nothing to unpickle; after SetTaskOwnedData(x, True) it unpickles
    // first. Passing False skips the unpickling.
    b.NoneMethod("GetTaskOwnedData",
                 Documented{"(self, bDeserialize_=True)",
                            "Answers the data stored with SetTaskOwnedData() (None when there is none),\n"
                            "unpickled first when it was stored pickled and bDeserialize_ is true."},
                 py::arg("bDeserialize_") = true);
    // taskOwnedData_ has no default and must be given, so storing None takes an explicit None.
    // Afterwards GetTaskOwnedData() answers None just as it does when nothing was stored, and the
    // two cases look alike.
    b.NoneMethod("SetTaskOwnedData",
                 Documented{"(self, taskOwnedData_, bSerialize_=False)",
                            "Stores any object with the task (pickled first when bSerialize_ is true);\n"
                            "GetTaskOwnedData() answers it. Answers nothing."},
                 py::arg("taskOwnedData_"), py::arg("bSerialize_") = false);
    b.NoneMethod("ClearCurrentError", Documented{"(self)",
                                                 "Clears the task's current error; only the task itself may do it (on\n"
                                                 "its own thread). Answers True when the error was cleared."});
    b.NoneMethod("SetError", Documented{"(self, errorMsg_)",
                                        "Sets a user error with the text errorMsg_ as the task's current error and\n"
                                        "logs it; only on the task's own thread. Answers nothing."},
                 py::arg("errorMsg_"));
    // errorCode_ is required here. An error without a code goes through SetError() instead, which
    // is why ITaskError.errorCode may be None.
    b.NoneMethod("SetErrorEC", Documented{"(self, errorMsg_, errorCode_)",
                                          "As SetError(), with the int error code errorCode_."},
                 py::arg("errorMsg_"), py::arg("errorCode_"));
    b.NoneMethod("SetFatalError", Documented{"(self, errorMsg_)",
                                             "Sets a fatal error as the task's current error: the task fails and the\n"
                                             "framework begins its coordinated shut-down. Only on the task's own thread."},
                 py::arg("errorMsg_"));
    b.NoneMethod("SetFatalErrorEC", Documented{"(self, errorMsg_, errorCode_)",
                                               "As SetFatalError(), with the int error code errorCode_."},
                 py::arg("errorMsg_"), py::arg("errorCode_"));
    b.NoneMethod("SelfCheck", Documented{"(self)",
                                         "Answers True while the task is attached, its framework is available and\n"
                                         "it is not failing."});
    b.NoneMethod("ToString", Documented{"(self)", "A one-line text describing the task and its state."});
    // The class Build() returns is dropped, because no interface below names ITask as a base.
    b.Build();
}

}  // namespace

// Defines the classes while the module is being initialised. A base must be built before the class
// that names it: IPayload before IXPayload, IPTException before IPTWrappedException, IRCTask
// before IRCCommTask. The remaining classes use no base from this module, so their order is free.
ZEQKIT_MODULE(apiports, m) {
    m.doc() = "Interface classes of the front-end package and the override marker.";
    // One empty tuple serves all the classes without a base of their own. Tuples cannot be
    // changed, so sharing it is harmless.
    const auto noBases = py::tuple();

    DefineTask(m);
    // No operations follow, so the builder is finished in the same expression that makes it. The
    // properties are read-only here, and setters belong to the derived class. The two run-phase
    // flags must follow from the same number: a pause of 20 (or the float 0.02) makes the phase
    // cyclic, 0 makes it single-cycle, and both are never true together.
    Interface(m, "ITaskProfile", noBases,
              "The interface of a task's configuration as it reads back (see XTaskConfig for its setters).",
              {{"isMainTask", "True for the configuration of the application's main task (XMainTask)."},
               {"isPrivilegedTask", "True for a privileged task (may stop the framework)."},
               {"isSyncTask", "True for a synchronous task: Start() runs it on the calling thread."},
               {"aliasName", "The task's alias name (str), or None for the generated name."},
               {"isRunPhaseEnabled", "True when the task has a run phase (always, for tasks of this API)."},
               {"isSetupPhaseEnabled", "True when SetUpXTask() runs once before the run phase."},
               {"isTeardownPhaseEnabled", "True when TearDownXTask() runs once after the run phase."},
               {"isInternalQueueEnabled", "True when the task has an internal message queue."},
               {"isExternalQueueEnabled",
                "True when the task receives messages: they arrive in ProcessExternalMessage()."},
               {"isExternalQueueBlocking",
                "True when the external queue blocks: the task waits for messages instead of cycling."},
               {"isCyclicRunPhase", "True when the run phase repeats (runPhaseFrequencyMS > 0)."},
               {"isSingleCycleRunPhase", "True when the run phase runs once (runPhaseFrequencyMS == 0)."},
               {"runPhaseFrequencyMS",
                "The pause after each run-phase cycle, in milliseconds (int; a float is seconds).\n"
                "It is a pause, not a period: a cycle of 5 ms with 20 ms here repeats every 25 ms.\n"
                "0 runs the run phase once."},
               {"runPhaseMaxProcessingTimeMS",
                "The time one run-phase cycle is expected to take, in milliseconds (int; a float is\n"
                "seconds); the framework's monitor derives the task's processing budget from it.\n"
                "It neither interrupts nor shortens a cycle; default: runPhaseFrequencyMS."}})
        .Build();
    Interface(m, "ILcFailure", noBases,
              "The failure of the framework's lifecycle that GetLcFailure() answers (None when there is none).",
              {{"errorCode", "The failure's error code (int)."}, {"errorMessage", "The failure's text (str)."}})
        .Build();
    // Declared outside the block because the class has to outlive its builder: IXPayload needs it
    // as a base. Until Build() assigns it, the object is a null handle and cannot be put into a
    // tuple of bases.
    py::object payload;
    {
        ClassBuilder b = Interface(
            m, "IPayload", noBases,
            "The payload of a received message: a mapping of parameters (xmsg_.msgPayload).",
            {{"isValidPayload", "True while the payload holds a container."},
             {"isMarshalingRequired", "True when the payload is pickled on its way to the receiver."},
             {"isCustomMarshalingRequired", "True when the payload's container is not a dict (pickled as a whole)."},
             {"numParameters", "The number of parameters (int)."}});
        // Tells a missing parameter from one whose value is None. For a payload of {'n': None},
        // GetParameter('n') and GetParameter('x') both answer None, while this operation answers
        // True for 'n' and False for 'x'.
        b.NoneMethod("IsIncludingParameter",
                     Documented{"(self, paramKey_)", "True when the payload has a parameter of the key paramKey_."},
                     py::arg("paramKey_"));
        b.NoneMethod("GetParameter",
                     Documented{"(self, paramKey_)",
                                "The value of the parameter paramKey_, None when there is none.\n"
                                "Example: xmsg_.msgPayload.GetParameter('n')"},
                     py::arg("paramKey_"));
        // The container passes to the caller, so by the text of isValidPayload the payload no
        // longer counts as valid afterwards. Parameters have to be read before the call or from
        // the answered container.
        b.NoneMethod("DetachContainer",
                     Documented{"(self)", "Answers the payload's container and leaves the payload empty."});
        // Keeps the finished class for the tuple of bases of the next block; the builder itself
        // ends here, which frees the name b.
        payload = b.Build();
    }
    {
        // IXPayload inherits the properties and operations of IPayload, so the list names just
        // what is new. An object of this class also passes isinstance() for IPayload, and code
        // that reads payloads can take either.
        ClassBuilder b = Interface(m, "IXPayload", py::make_tuple(payload),
                                   "A payload the sender fills (CreatePayload()); SendMessage() also takes a dict.",
                                   {{"payloadContainer", "The container holding the parameters (a dict)."}});
        b.NoneMethod("SetParameter",
                     Documented{"(self, paramKey_, paramValue_)", "Sets the parameter paramKey_ to paramValue_."},
                     py::arg("paramKey_"), py::arg("paramValue_"));
        // With the default shallow copy, values that can change stay shared: after passing {'n':
        // [1]}, appending to that list in the sender also changes the parameter. A deep copy
        // separates them at the cost of copying the values.
        b.NoneMethod("UpdatePayloadContainer",
                     Documented{"(self, dictParams_, bShallowCopy_=True)",
                                "Adds the parameters of the dict dictParams_ (copied shallow or deep)."},
                     py::arg("dictParams_"), py::arg("bShallowCopy_") = true);
        b.Build();
    }
    // Some flags say Enabled and others Disabled, so the None of an unreplaced property reads in
    // opposite ways: the file log appears switched off, while messaging appears switched on. A
    // derived class should replace them all.
    Interface(m, "IRteConfig", noBases,
              "The run-time configuration as RtePolicyConfigure() and RtePolicyGetConfig() answer it.",
              {{"isValid", "True for a valid configuration."},
               {"isAutoStopEnabled", "True when JoinZeqFW() stops the framework once no user task runs."},
               {"isForcedAutoStopEnabled", "True when auto-stop also ends tasks still running."},
               {"isTerminalModeEnabled", "True when the framework runs until it is stopped (no auto-stop)."},
               {"isSubSystemMessagingDisabled", "True when messaging is switched off."},
               {"isSubSystemMultiProcessingDisabled", "True when child processes (XProcess) are switched off."},
               {"isExceptionTrackingOfChildProcessesDisabled",
                "True when exceptions of child processes are not tracked."},
               {"isLogRDConsoleSinkDisabled", "True when the framework's log is not written to the console."},
               {"isLogRDFileSinkEnabled", "True when the framework's log is written to a file."},
               {"isLogRDTcpSinkEnabled", "True when the framework's log is sent to a TCP peer."}})
        .Build();
    // The header and payload interfaces are named in the texts alone and no class object is needed
    // here, so IMessage can be defined before IMessageHeader.
    Interface(m, "IMessage", noBases,
              "A received message, handed to ProcessExternalMessage(); valid only during that call.",
              {{"msgUniqueID", "The message's unique id (int), as SendMessage() answered it."},
               {"msgHeader", "The message's header (an IMessageHeader)."},
               {"msgPayload", "The message's payload (an IPayload), or None."}})
        .Build();
    Interface(m, "IMessageHeader", noBases, "The header of a received message.",
              {{"isInternalMessage", "True for a message of the internal queue."},
               {"isBroadcastMessage", "True for a message sent with BroadcastMessage()."},
               {"msgLabel", "The message's label id (int), as the sender gave it."},
               {"msgCluster", "The message's cluster id (int), as the sender gave it."},
               {"msgSender", "The sender's task unique id (int); reply to it with SendMessage(msgSender, ...)."},
               {"msgReceiver", "The receiver's task unique id (int)."}})
        .Build();
    // A plain object and no exception: it can be read but not raised. ITaskException repeats
    // uniqueID, message and errorCode, and a change of meaning in one should be carried over to
    // the other.
    Interface(m, "ITaskError", noBases, "The current error of a task (ITask.currentError, GetCurTaskError()).",
              {{"uniqueID", "The error's unique id (int)."},
               {"message", "The error's text (str)."},
               {"errorCode", "The error's code (int), or None."},
               {"isFatalError", "True for a fatal error."}})
        .Build();
    // Exception is the base so that derived classes can be raised and are caught by "except
    // Exception". PyExc_Exception is a borrowed pointer; the handle takes no ownership and the
    // tuple adds its own reference. The constructor added by Interface() hides that of Exception,
    // so a derived class that is raised with a text needs its own __init__.
    Interface(m, "ITaskException", py::make_tuple(py::handle(PyExc_Exception)),
              "The exception that ends a task after a fatal error of its own (LogFatal(), SetCurTaskFatalError()).",
              {{"uniqueID", "The unique id of the error behind it (int)."},
               {"message", "The error's text (str)."},
               {"errorCode", "The error's code (int), or None."},
               {"callstack", "The call stack where the error was raised (str), or None."},
               {"traceback", "The traceback text (str), or None."}})
        .Build();
    // Unlike ITaskException, it has no exception base. A derived class that is to be raised must
    // add one itself, which the empty slots allow. With no operations to add, the result of
    // Build() is stored directly and no block is needed.
    py::object ptException =
        Interface(m, "IPTException", noBases,
                  "What a child process (XProcess) ended with: XProcess.exception after a failure.",
                  {{"isWrappedException", "True when the child raised an exception (see reason)."},
                   {"message", "The text of the failure (str)."},
                   {"code", "The failure's code (int), or None."},
                   {"reason", "The original exception the child's target raised, or None."}})
            .Build();
    {
        ClassBuilder b = Interface(m, "IPTWrappedException", py::make_tuple(ptException),
                                   "An exception raised by a child process's target, wrapped; reason is the original.",
                                   {{"reasonType", "The class of the original exception."}});
        // Being an instance includes subclasses, so the answer is wider than a comparison with
        // reasonType. For an original ValueError, reasonType is ValueError, yet
        // IsReasonType(Exception) is True as well.
        b.NoneMethod("IsReasonType",
                     Documented{"(self, cls_)", "True when the original exception is an instance of the class cls_."},
                     py::arg("cls_"));
        b.Build();
    }
    // Kept in a variable for the same reason as payload: the next class is derived from it.
    py::object rcTask =
        Interface(m, "IRCTask", noBases, "The interface of an instance behind a callback-based task (see RCTask).",
                  {{"taskUID", "The unique id of the task made for the instance (int), or None."}})
            .Build();
    // Adds no property or operation to IRCTask. The separate class exists as a type, letting
    // isinstance() tell the instances that exchange messages from those that do not.
    Interface(m, "IRCCommTask", py::make_tuple(rcTask),
              "The interface of an instance behind a callback-based task that exchanges messages (see RCCommTask).",
              {})
        .Build();

    // The interpreter's marker, answered on first read (typing is not loaded
    // by the package's import).
    static constexpr zeqkit::LateName kLate[] = {{"override", "typing", "override", nullptr}};
    // The name is looked up on a later read, long after this function has returned. The table has
    // static storage and is still there at that time; an ordinary local array would be gone.
    zeqkit::LateNames(m, kLate);
}
