// The API task classes: _XTask, the implementation base of the tasks of the
// public front-end (and of the callback-task agents), and its main-task
// variant _XMainTask.
//
// An _XTask is a facade over the task's _ClientTaskAgent, which its
// constructor creates with the task object and its configuration; the
// control operations, state queries, messaging, error and self-check
// operations hand their arguments to the agent and answer what it answers.
// The class has no __slots__: its objects carry an attribute dictionary, in
// which the agent lives (as the private member __a), and in which an
// instance attribute may shadow a method of the class (the callback-task
// agents hide the callbacks of disabled phases that way). It declares no
// slot layout, so derived classes combine it with a slotted second base.
//
// The four phase callbacks have default bodies that warn and answer a fixed
// execution command; the user task recognises them as defaults by their
// defining class.
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

struct Refs {
    py::object iXTaskInit;   // _IXTask.__init__
    py::object agentCls;     // _ClientTaskAgent
    py::object confExt;      // _XTaskConfExt
    py::object iTaskConfig;  // _ITaskConfig
    py::object logport;      // module; its _LogWarning taken at each warning
    py::object cmdContinue, cmdStop;
};
zeqkit::ModuleState<Refs> refs;

constexpr const char* kAgentMember = "_XTask__a";

// The task's agent, None before the constructor stored it.
py::object Agent(py::handle self) {
    PyObject* a = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), ZEQ_NAME(kAgentMember).ptr(), &a) < 0) throw py::error_already_set();
    return a ? py::reinterpret_steal<py::object>(a) : py::none();
}

void Init(py::handle self, py::object taskConfig_) {
    // A repeated __init__ never replaces the agent of a live task.
    if (!Agent(self).is_none()) return;
    refs->iXTaskInit(self);
    // A task made without a configuration hands None on; the agent decides.
    py::object agent = refs->agentCls(self, taskConfig_);
    self.attr(ZEQ_NAME(kAgentMember)) = agent;
}

// Default phase callback: the warning, then the fixed command.
py::object Default(const char* text, const py::object& cmd) {
    refs->logport.attr(ZEQ_NAME("_LogWarning"))(py::str(text));
    return cmd;
}

// The default phase callbacks: a warning at each call, a fixed answer.
PyObject* Warn(const char* text, const py::object& cmd) {
    return zeqkit::Guard([&] { return Default(text, cmd); });
}
PyObject* DefaultSetUp(PyObject*, PyObject*) {
    return Warn("Default impl of the setup phase, nothig to do, continue with run phase.", refs->cmdContinue);
}
PyObject* DefaultRun(PyObject*, PyObject*) {
    return Warn("Default impl of the run phase, nothig to do, continue with teardown phase (if configured).",
                refs->cmdStop);
}
PyObject* DefaultTearDown(PyObject*, PyObject*) {
    return Warn("Default impl of the tear down phase, nothig to do.", refs->cmdStop);
}
PyObject* DefaultExtMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("ProcessExternalMessage", {"xmsg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Warn("Default impl of the callback for processing of external messages, nothig to do.", refs->cmdStop);
}

PyMethodDef kDefaults[] = {
    {"SetUpXTask", DefaultSetUp, METH_VARARGS, "SetUpXTask(*args_)\n--\n\nDefault set-up phase: warns, continues."},
    {"RunXTask", DefaultRun, METH_VARARGS, "RunXTask(*args_)\n--\n\nDefault run phase: warns, stops."},
    {"TearDownXTask", DefaultTearDown, METH_NOARGS, "TearDownXTask()\n--\n\nDefault tear-down phase: warns, stops."},
    {"ProcessExternalMessage", ZEQ_FASTCALL(DefaultExtMsg), METH_FASTCALL | METH_KEYWORDS,
     "ProcessExternalMessage(xmsg_)\n--\n\nDefault processing of an external message: warns, stops."},
};

bool IsValid(const py::handle& cfg) { return zeqkit::Truth(cfg.attr(ZEQ_NAME("isValid"))); }

void MainInit(py::handle self, py::object taskConfig_) {
    if (!Agent(self).is_none()) return;
    py::object cfg = taskConfig_;
    if (zeqkit::IsInstance(taskConfig_, refs->confExt)) {
        if (IsValid(taskConfig_) && !zeqkit::Truth(taskConfig_.attr(ZEQ_NAME("isMainTask"))))
            taskConfig_.attr(ZEQ_NAME("_SetMainXTask"))(true);
    } else if (taskConfig_.is_none() ||
               (zeqkit::IsInstance(taskConfig_, refs->iTaskConfig) && IsValid(taskConfig_))) {
        cfg = refs->confExt(py::arg("xtCfg_") = taskConfig_, py::arg("bMainXT_") = true);
    }
    if (taskConfig_.is_none() && zeqkit::IsInstance(cfg, refs->iTaskConfig) && IsValid(cfg)) {
        cfg.attr(ZEQ_NAME("isSyncTask")) = true;
        cfg.attr(ZEQ_NAME("runPhaseFrequencyMS")) = 0;
    }
    Init(self, cfg);
}

// Properties answered by the agent's property of the same name.
constexpr const char* kProperties[] = {
    "isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled",
    "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling", "isAborting", "isSyncTask",
    "isFirstRunPhaseIteration", "taskUID", "taskName", "aliasName", "taskCompoundUID",
    "currentRunPhaseIterationNo",
};
constexpr const char* kErrorProperties[] = {"isErrorFree", "isFatalErrorFree", "currentError"};
constexpr const char* kConfigProperties[] = {"isMainTask", "taskConfig"};

// Operations handed to the agent's operation of the same name with the
// arguments as they came.
constexpr const char* kControl[] = {"Start", "Stop", "Cancel", "Join", "DetachFromFW"};
constexpr const char* kData[] = {"GetTaskOwnedData", "SetTaskOwnedData", "SendMessage", "BroadcastMessage",
                                 "TriggerExternalQueueProcessing"};
constexpr const char* kErrors[] = {"ClearCurrentError", "SetError", "SetErrorEC", "SetFatalError",
                                   "SetFatalErrorEC"};
constexpr const char* kChecks[] = {"SelfCheck", "SelfCheckSleep", "ToString"};

template <std::size_t N>
void Properties(ClassBuilder& b, const char* const (&names)[N]) {
    for (const char* n : names) {
        py::str name(n);
        b.Property(n, [name](py::handle self) -> py::object { return Agent(self).attr(name); });
    }
}

template <std::size_t N>
void Forwards(ClassBuilder& b, const char* const (&names)[N]) {
    for (const char* n : names) {
        py::str name(n);
        b.Method(n, [name](py::handle self, py::args a, py::kwargs k) -> py::object {
            return Agent(self).attr(name)(*a, **k);
        });
    }
}

void Define(py::module_& m, const py::object& iXTask) {
    ClassBuilder b(m, "_XTask", py::make_tuple(iXTask));
    b.Doc("The implementation base of the tasks of the public API: a facade over the task's agent.");
    b.Method("__init__", [](py::handle self, py::object taskConfig_) { Init(self, taskConfig_); }, py::arg("self"),
             py::arg("taskConfig_") = py::none());
    for (PyMethodDef& def : kDefaults) b.Attr(def.ml_name, py::none());  // placeholders, keeping the order
    Forwards(b, kControl);
    Properties(b, kProperties);
    Forwards(b, kData);
    Properties(b, kErrorProperties);
    Forwards(b, kErrors);
    Properties(b, kConfigProperties);
    Forwards(b, kChecks);
    py::object xtask = b.Build();
    // The defaults are bound to the class itself (so that their qualified
    // name is that of this class, whichever task object they are reached
    // through) and reached as static members: they need no task object.
    py::object modName = m.attr("__name__");
    for (PyMethodDef& def : kDefaults) {
        py::object fn = zeqkit::Own(PyCFunction_NewEx(&def, xtask.ptr(), modName.ptr()));
        xtask.attr(def.ml_name) = zeqkit::Own(PyStaticMethod_New(fn.ptr()));
    }

    ClassBuilder mb(m, "_XMainTask", py::make_tuple(xtask));
    mb.Doc("The API task class of the application's main task.");
    mb.Slots({});
    mb.Method("__init__", [](py::handle self, py::object taskConfig_) { MainInit(self, taskConfig_); },
              py::arg("self"), py::arg("taskConfig_") = py::none());
    mb.Build();
}

}  // namespace

PYBIND11_MODULE(apigatee, m, py::mod_gil_not_used()) {
    Refs& r = refs.Create();
    m.doc() = "The API task classes.";
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.api.xtaskconfimpl", "_XTaskConfImpl");
    const char* ifx = "_rfw.fwssys.assys.ifs.ifxthread";
    py::object iXTask = zeqkit::ImportFrom(m, ifx, "_IXTask");
    r.iTaskConfig = zeqkit::ImportFrom(m, ifx, "_ITaskConfig");
    r.iXTaskInit = iXTask.attr("__init__");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    r.agentCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent");
    r.confExt = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.xtaskconfext", "_XTaskConfExt");
    py::object cmd = zeqkit::ImportFrom(m, "zeqkitrte.api", "EExecutionCmdID");
    r.cmdContinue = cmd.attr("CONTINUE");
    r.cmdStop = cmd.attr("STOP");
    Define(m, iXTask);
}
