// The API task configuration and the API task classes: _XTaskConfig, the
// task configuration of the public front-end, _XTask, the implementation
// base of the front-end's tasks (and of the callback-task agents), and its
// main-task variant _XMainTask.
//
// _XTaskConfig holds one task profile (_XTaskConfImpl), made by its
// constructor and never replaced, and forwards every read and write to it;
// the setters of the flags hand the profile True or False.
//
// An _XTask is a facade over the task's _ClientTaskAgent, which its
// constructor creates with the task object and its configuration. The agent
// lives in the one slot of the class (read-only from Python, stored once by
// the constructor and never replaced, so a borrowed read of it stays valid
// while the caller holds the task object); the objects keep their attribute
// dictionary, in which derived classes add members and an instance
// attribute may shadow a method of the class (the callback-task agents hide
// the callbacks of disabled phases that way). A second base that adds no
// layout of its own combines with it.
//
// The state properties are read every cycle and the messaging operations
// per message: they are native getters and fast-call methods (descriptors
// of the class). A getter reads the agent from the slot and calls the
// agent's own native getter when the agent is of exactly _ClientTaskAgent
// (found once at load, used while the class still finds it), else reads it
// by interned name. A method hands its arguments on as one vector with the
// keyword names as one tuple made at load. A task object without an agent
// yet (read while its agent is being built, or by a derived __init__ before
// the base one) answers every operation with the value of a task without a
// user task.
//
// The four phase callbacks have default bodies that warn and answer a fixed
// execution command; the user task recognises them as defaults by their
// defining class.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// ------------------------------------------------------------ tables

// What an operation answers without an agent or user task.
enum Fallback { fFalse, fTrue, fNone, fMinusOne, fZero, fEmpty };

struct Prop {
    const char* name;
    Fallback fallback;
};
// The state properties, in the order of the class (three groups).
constexpr Prop kProps[] = {
    {"isAttachedToFW", fFalse}, {"isDetachedFromFW", fTrue}, {"isStarted", fFalse}, {"isPendingRun", fFalse},
    {"isRunning", fFalse},      {"isDone", fFalse},          {"isCanceled", fFalse}, {"isFailed", fFalse},
    {"isTerminated", fFalse},   {"isTerminating", fFalse},   {"isStopping", fFalse}, {"isCanceling", fFalse},
    {"isAborting", fFalse},     {"isSyncTask", fFalse},      {"isFirstRunPhaseIteration", fFalse},
    {"taskUID", fNone},         {"taskName", fNone},         {"aliasName", fNone},   {"taskCompoundUID", fNone},
    {"currentRunPhaseIterationNo", fMinusOne},
    {"isErrorFree", fFalse},    {"isFatalErrorFree", fFalse}, {"currentError", fNone},
    {"isMainTask", fFalse},     {"taskConfig", fNone},
};
constexpr int kNumProps = static_cast<int>(std::size(kProps));
constexpr int kStateProps = 20, kErrorProps = 3;

// Default of a parameter, resolved at load.
enum Default { dNone, dTrue, dFalse, dDontCare, dRequired };

struct Op {
    const char* name;
    const char* params[4];
    Default defaults[4];
    int nParams;
    int nPositional;  // handed on positionally; the rest by keyword, under the parameter's name
    bool discard;     // answers nothing
    Fallback fallback;
    // The agent's own method binds every parameter by position as by
    // keyword: while it is kept, all of them go by position.
    bool keptPositional = false;
};
constexpr Default R = dRequired;
// The forwarding operations after Start, in the order of the class.
constexpr Op kOps[] = {
    {"Stop", {}, {}, 0, 0, false, fFalse},
    {"Cancel", {}, {}, 0, 0, false, fFalse},
    {"Join", {"maxWaitTime_"}, {dNone}, 1, 1, false, fFalse},
    {"DetachFromFW", {}, {}, 0, 0, true, fNone},
    // data and messaging
    {"GetTaskOwnedData", {"bDeserialize_"}, {dTrue}, 1, 0, false, fNone},
    {"SetTaskOwnedData", {"taskOwnedData_", "bSerialize_"}, {R, dFalse}, 2, 1, true, fNone},
    {"SendMessage", {"rxTask_", "msgLabelID_", "msgClusterID_", "msgPayload_"}, {R, dDontCare, dDontCare, dNone}, 4,
     1, false, fZero, true},
    {"BroadcastMessage", {"msgLabelID_", "msgClusterID_", "msgPayload_"}, {R, dDontCare, dNone}, 3, 1, false, fZero},
    {"TriggerExternalQueueProcessing", {}, {}, 0, 0, false, fMinusOne},
    // errors
    {"ClearCurrentError", {}, {}, 0, 0, false, fFalse},
    {"SetError", {"errorMsg_"}, {R}, 1, 1, true, fNone},
    {"SetErrorEC", {"errorMsg_", "errorCode_"}, {R, R}, 2, 2, true, fNone},
    {"SetFatalError", {"errorMsg_"}, {R}, 1, 1, true, fNone},
    {"SetFatalErrorEC", {"errorMsg_", "errorCode_"}, {R, R}, 2, 2, true, fNone},
    // checks
    {"SelfCheck", {}, {}, 0, 0, false, fFalse},
    {"SelfCheckSleep", {"sleepTime_"}, {dNone}, 1, 1, false, fFalse},
    {"ToString", {}, {}, 0, 0, false, fEmpty},
};
constexpr int kNumOps = static_cast<int>(std::size(kOps));
constexpr int kControlOps = 4, kDataOps = 5, kErrorOps = 5;

constexpr int NumRequired(const Op& op) {
    int n = 0;
    while (n < op.nParams && op.defaults[n] == dRequired) ++n;
    return n;
}

// The configuration's properties: name, whether it has a setter, whether
// the setter hands on a truth value, the setter's parameter.
struct CfgProp {
    const char* name;
    bool writable;
    bool flag;
    const char* param;
};
constexpr CfgProp kCfgProps[] = {
    {"isValid", false, false, nullptr},
    {"isFrozen", false, false, nullptr},
    {"isMainTask", false, false, nullptr},
    {"isPrivilegedTask", true, true, "bPrivileged_"},
    {"isSyncTask", true, true, "bSyncTask_"},
    {"aliasName", true, false, "aliasName_"},
    {"isRunPhaseEnabled", false, false, nullptr},
    {"isSetupPhaseEnabled", true, true, "bEnableSetup_"},
    {"isTeardownPhaseEnabled", true, true, "bEnableTeardown_"},
    {"isInternalQueueEnabled", false, false, nullptr},
    {"isExternalQueueEnabled", true, true, "bExternalQueue_"},
    {"isExternalQueueBlocking", true, true, "bBlockingExtQueue_"},
    {"isCyclicRunPhase", false, false, nullptr},
    {"isSingleCycleRunPhase", false, false, nullptr},
    {"runPhaseFrequencyMS", true, false, "runPhaseFreqMS_"},
    {"runPhaseMaxProcessingTimeMS", true, false, "runPhaseMaxProcTimeMS_"},
};
constexpr int kCfgBeforeStatics = 12;  // up to isExternalQueueBlocking

// ------------------------------------------------------------ module state

struct Refs {
    py::module_ module;        // this module: its _ClientTaskAgent is read at each construction
    py::object iXTaskInit;     // _IXTask.__init__
    py::object iTaskConfigInit;
    py::object confImpl;       // _XTaskConfImpl
    py::object confExt;        // _XTaskConfExt
    py::object iTaskConfig;    // _ITaskConfig
    py::object xTaskConfig;    // _XTaskConfig
    py::object logport;        // module; its _LogWarning taken at each warning
    py::object errCodes;       // _EFwErrorCode
    zeqkit::TextDb text;
    py::object cmdContinue, cmdStop;
    PyTypeObject* agentType = nullptr;  // _ClientTaskAgent, as at load
    zeqkit::Slot agent;                 // _XTask.__a
    zeqkit::Slot impl;                  // _XTaskConfig.__impl
    PyObject* propNames[kNumProps] = {};
    PyObject* agentDescr[kNumProps] = {};    // what the agent's class found at load (compared only)
    PyGetSetDef* agentGetter[kNumProps] = {};
    zeqkit::KeptOnClasses agentKept;         // whether the agent's class still holds them (one tag load)
    std::string propDocs[kNumProps];
    PyGetSetDef getSets[kNumProps + 1] = {};
    PyObject* opNames[kNumOps] = {};
    // The agent's operation as its class holds it (bound when it has one):
    // called past the look-up while the class keeps it.
    zeqkit::KeptMembers opKept[kNumOps];
    bool opBound[kNumOps] = {};
    bool opPositional[kNumOps] = {};         // keptPositional, and the class's member is native
    PyObject* opKwNames[kNumOps] = {};       // tuple of the keyword names, or null
    zeqkit::KwLayout opLayout[kNumOps];      // the keywords of the callers, as first bound
    PyObject* opDefaults[kNumOps][4] = {};   // null: required
    PyMethodDef opDefs[kNumOps + 1] = {};
    std::string opDocs[kNumOps];
};
zeqkit::ModuleState<Refs> refs;

PyObject* FallbackValue(Fallback fb) {
    switch (fb) {
        case fFalse: return zeqkit::Bool(false);
        case fTrue: return zeqkit::Bool(true);
        case fMinusOne: return PyLong_FromLong(-1);
        case fZero: return PyLong_FromLong(0);
        case fEmpty: return PyUnicode_FromStringAndSize("", 0);
        case fNone: break;
    }
    return Py_NewRef(Py_None);
}

// The task's agent (borrowed; see the file comment), null before the
// constructor stored it. self is an _XTask: the descriptors of the class
// run only on its instances.
PyObject* AgentOf(PyObject* self) {
    PyObject* a = refs->agent.Borrow(self);
    return a == Py_None ? nullptr : a;
}

// ------------------------------------------------------------ _XTask: hot members

PyObject* GetState(PyObject* self, void* closure) {
    const int q = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    PyObject* a = AgentOf(self);
    if (!a) return FallbackValue(kProps[q].fallback);
    if (Py_TYPE(a) == refs->agentType) {
        PyGetSetDef* g = refs->agentGetter[q];
        if (g && refs->agentKept.Kept(refs->agentType, q)) return g->get(a, g->closure);
    }
    return PyObject_GetAttr(a, refs->propNames[q]);
}

template <int I>
PyObject* Forward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    constexpr const Op& op = kOps[I];
    PyObject* vec[1 + 4];
    PyObject** vals = vec + 1;
    if constexpr (op.nParams == 0) {
        if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments", op.name);
            return nullptr;
        }
    } else {
        const std::span<const char* const> names(op.params, op.nParams);
        if (!refs->opLayout[I].Bind(op.name, names, NumRequired(op), args, nargsf, kwnames, vals)) return nullptr;
        for (int i = 0; i < op.nParams; ++i)
            if (!vals[i]) vals[i] = refs->opDefaults[I][i];
    }
    PyObject* a = AgentOf(self);
    if (!a) return FallbackValue(op.fallback);
    vec[0] = a;
    const bool kept = Py_TYPE(a) == refs->agentType && refs->opBound[I] && refs->opKept[I].Hold();
    PyObject* r = kept ? refs->opPositional[I] ? refs->opKept[I].CallVector(0, a, vals, op.nParams, nullptr)
                                           : refs->opKept[I].CallVector(0, a, vals, op.nPositional, refs->opKwNames[I])
                       : PyObject_VectorcallMethod(refs->opNames[I], vec, 1 + op.nPositional, refs->opKwNames[I]);
    if (!r || !op.discard) return r;
    Py_DECREF(r);
    return Py_NewRef(Py_None);
}

template <std::size_t... I>
void FillOpDefs(std::index_sequence<I...>) {
    ((refs->opDefs[I] = PyMethodDef{kOps[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                      &Forward<static_cast<int>(I)>)),
                                    METH_FASTCALL | METH_KEYWORDS, nullptr}),
     ...);
}

// ------------------------------------------------------------ _XTask: construction and defaults

void Init(py::handle self, py::object taskConfig_) {
    // A repeated __init__ never replaces the agent of a live task.
    if (AgentOf(self.ptr())) return;
    refs->iXTaskInit(self);
    py::object cfg = taskConfig_.is_none() ? refs->xTaskConfig() : taskConfig_;
    py::object agent = refs->module.attr("_ClientTaskAgent")(self, cfg);
    refs->agent.StoreIfUnset(self.ptr(), agent.ptr());
}

PyObject* Warn(const char* text, const py::object& cmd) {
    return zeqkit::Guard([&] {
        refs->logport.attr(ZEQ_NAME("_LogWarning"))(py::str(text));
        return cmd;
    });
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
    {"SetUpXTask", DefaultSetUp, METH_VARARGS,
     "SetUpXTask(*args_)\n--\n\n"
     "The set-up phase; override it as SetUpXTask(self, *args, **kwargs). It runs once on the task's\n"
     "thread before the run phase when XTaskConfig.isSetupPhaseEnabled is set, with the arguments given\n"
     "to Start(). Answer EExecutionCmdID.CONTINUE to go on to the run phase; STOP, CANCEL or ABORT end\n"
     "the task. The default logs a warning and answers CONTINUE."},
    {"RunXTask", DefaultRun, METH_VARARGS,
     "RunXTask(*args_)\n--\n\n"
     "The run phase; override it as RunXTask(self, *args, **kwargs). A task whose runPhaseFrequencyMS is\n"
     "above 0 calls it cycle after cycle with that pause after each; with 0 (and for XMainTask without\n"
     "configuration) it runs once. It receives Start()'s arguments when there is no set-up phase.\n"
     "Answer EExecutionCmdID.CONTINUE for the next cycle, STOP to end normally, CANCEL to end as\n"
     "canceled, ABORT to end as failed; an exception it raises ends the task as failed and is reported.\n"
     "The default logs a warning and answers STOP."},
    {"TearDownXTask", DefaultTearDown, METH_NOARGS,
     "TearDownXTask()\n--\n\n"
     "The tear-down phase; override it as TearDownXTask(self). It runs once on the task's thread after\n"
     "the run phase when XTaskConfig.isTeardownPhaseEnabled is set; answer EExecutionCmdID.STOP.\n"
     "The default logs a warning and answers STOP."},
    {"ProcessExternalMessage", ZEQ_FASTCALL(DefaultExtMsg), METH_FASTCALL | METH_KEYWORDS,
     "ProcessExternalMessage(xmsg_)\n--\n\n"
     "Receives the messages of a task with XTaskConfig.isExternalQueueEnabled; override it as\n"
     "ProcessExternalMessage(self, xmsg_). It runs on the task's thread between run-phase cycles (or as\n"
     "soon as a message arrives with a blocking queue). xmsg_ (an IMessage) is valid only during the\n"
     "call: copy what you need, e.g. xmsg_.msgPayload.GetParameter('n'), xmsg_.msgHeader.msgSender.\n"
     "Answer EExecutionCmdID.CONTINUE to go on, STOP to end the task. The default logs a warning and\n"
     "answers STOP."},
};

bool IsValid(const py::handle& cfg) { return zeqkit::Truth(cfg.attr(ZEQ_NAME("isValid"))); }

void MainInit(py::handle self, py::object taskConfig_) {
    if (AgentOf(self.ptr())) return;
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

// A parameter's default as a text signature writes it.
const char* DefaultText(Default d) {
    switch (d) {
        case dNone: return "None";
        case dTrue: return "True";
        case dFalse: return "False";
        case dDontCare: return "zeqkitrte.api.EXmsgPredefinedID.DontCare";
        case dRequired: break;
    }
    return "";
}


// The constructors, bound as the interpreter binds arguments, so that a wrong
// call gets the interpreter's own words with the class's public name (not
// the binding layer's "incompatible function arguments").
void ConfInit(py::handle self);

template <void (*F)(py::handle, py::object), const char* Name>
PyObject* TaskInitFast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n < 1) return PyErr_Format(PyExc_TypeError, "%s.__init__() needs the task object", Name);
    PyObject* a[1] = {nullptr};
    if (!zeqkit::BindArgs(Name, {"taskConfig_"}, 0, args + 1, n - 1, kwnames, a)) return nullptr;
    return zeqkit::Guard([&]() -> py::object {
        F(args[0], a[0] ? py::reinterpret_borrow<py::object>(a[0]) : py::object(py::none()));
        return py::none();
    });
}

PyObject* ConfInitFast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n < 1) return PyErr_Format(PyExc_TypeError, "XTaskConfig.__init__() needs the configuration object");
    if (n > 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return PyErr_Format(PyExc_TypeError,
                            "XTaskConfig() takes no arguments (%zd given): set its properties instead, for example "
                            "cfg.runPhaseFrequencyMS = 50",
                            n - 1 + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
    return zeqkit::Guard([&]() -> py::object {
        ConfInit(args[0]);
        return py::none();
    });
}

constexpr char kXTaskName[] = "XTask";
constexpr char kXMainTaskName[] = "XMainTask";
PyMethodDef g_taskInit = {"__init__", ZEQ_FASTCALL((TaskInitFast<&Init, kXTaskName>)), METH_FASTCALL | METH_KEYWORDS,
                          "__init__($self, /, taskConfig_=None)\n--\n\n"
                          "Creates the task with the configuration taskConfig_ (an XTaskConfig; None: the\n"
                          "default configuration) and attaches it to the framework. A refused task (see the\n"
                          "log) answers isAttachedToFW False and every Start() with False. A subclass must\n"
                          "call it: super().__init__(taskConfig_=cfg)."};
PyMethodDef g_mainTaskInit = {"__init__", ZEQ_FASTCALL((TaskInitFast<&MainInit, kXMainTaskName>)),
                              METH_FASTCALL | METH_KEYWORDS,
                              "__init__($self, /, taskConfig_=None)\n--\n\n"
                              "Creates the main task; None: a synchronous task running its run phase once on\n"
                              "the thread that calls Start()."};
PyMethodDef g_confInit = {"__init__", ZEQ_FASTCALL(ConfInitFast), METH_FASTCALL | METH_KEYWORDS,
                          "__init__($self, /)\n--\n\nA configuration with the defaults (asynchronous, cyclic)."};

// The documentation of the interface's member of that name (None: none).
py::object InterfaceDoc(const py::object& iface, const char* name) {
    py::object member = zeqkit::LookUp(iface, py::str(name));
    return member.is_none() ? py::object(py::none()) : zeqkit::LookUp(member, ZEQ_NAME("__doc__"));
}

// Whether obj is the agent of a callback task (cold path: the module that
// defines the agents is loaded once such an agent exists; not imported here).
bool IsCallbackAgent(py::handle obj) {
    PyObject* m = PyImport_GetModule(ZEQ_NAME("_rfw.fwssys.fwmt.api.rctaskdelegate").ptr());
    if (!m) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object mod = py::reinterpret_steal<py::object>(m);
    py::object base = zeqkit::LookUp(mod, ZEQ_NAME("_RCTAgentBase"));
    return !base.is_none() && zeqkit::IsInstance(obj, base);
}

void DefineTask(py::module_& m, const py::object& iXTask, const py::object& override) {
    Refs& r = *refs;
    ClassBuilder b(m, "_XTask", py::make_tuple(iXTask));
    b.Doc("XTask(taskConfig_=None): the base class of your tasks (zeqkitrte.api.XTask).\n\n"
          "Derive from it, call super().__init__(taskConfig_=cfg) with an XTaskConfig, and override the\n"
          "phases you use: SetUpXTask, RunXTask, TearDownXTask and ProcessExternalMessage. Each task runs\n"
          "on a thread of its own once Start() is called; Stop(), Cancel() and Join() control it, and the\n"
          "properties (isRunning, isDone, taskUID, ...) tell its state. Without configuration a task runs\n"
          "its run phase once, asynchronously. Example:\n\n"
          "    class Worker(zk.XTask):\n"
          "        def __init__(self):\n"
          "            cfg = zk.XTaskConfig(); cfg.runPhaseFrequencyMS = 20\n"
          "            super().__init__(taskConfig_=cfg)\n"
          "        def RunXTask(self, *args, **kwargs):\n"
          "            return zk.EExecutionCmdID.CONTINUE\n");
    b.Slots({"__a", "__dict__", "__weakref__"});
    b.CMethod(g_taskInit);
    // Placeholders keep the order of the members; the native ones replace them.
    for (PyMethodDef& def : kDefaults) b.Attr(def.ml_name, py::none());
    const std::string startDoc = py::str(InterfaceDoc(iXTask, "Start")).cast<std::string>();
    b.Method("Start", zeqkit::Documented{"(self, *args, **kwargs)", startDoc.c_str()},
             [](py::handle self, py::args args_, py::kwargs kwargs_) -> py::object {
        PyObject* a = AgentOf(self.ptr());
        if (!a) {
            // A derived class whose __init__ did not call the base's: say so;
            // a callback task's agent has none when its creation was refused.
            const bool refusedAgent = IsCallbackAgent(self);
            py::object msg = refusedAgent ? refs->text.Str("eLogMsg_ClientTask_TID_035")
                                          : refs->text.Str("eLogMsg_ClientTask_TID_032").attr("format")(
                                                py::type::handle_of(self).attr("__name__"));
            refs->logport.attr(ZEQ_NAME("_XLogErrorEC"))(refs->errCodes.attr("UE_00165"), msg);
            return py::bool_(false);
        }
        py::object agent = py::reinterpret_borrow<py::object>(a);
        if (agent.attr(ZEQ_NAME("isStarted")).ptr() == Py_True) {
            // A task object starts once: a second Start() says why it is refused.
            py::object alias = agent.attr(ZEQ_NAME("aliasName"));
            py::object name = alias.is_none() ? py::object(py::type::handle_of(self).attr("__name__")) : alias;
            const bool ended = agent.attr(ZEQ_NAME("isDone")).ptr() == Py_True;
            py::object msg = refs->text.Str(ended ? "eLogMsg_ClientTask_TID_034" : "eLogMsg_ClientTask_TID_033")
                                 .attr("format")(name);
            refs->logport.attr(ZEQ_NAME("_XLogWarning"))(msg, py::arg("bAC_") = true);
            return py::bool_(false);
        }
        py::dict kw = py::reinterpret_steal<py::dict>(zeqkit::Own(PyDict_Copy(kwargs_.ptr())).release());
        return agent.attr(ZEQ_NAME("Start"))(*args_, **kw);
    });
    int op = 0, prop = 0;
    auto ops = [&](int n) { for (int e = op + n; op < e; ++op) b.Attr(kOps[op].name, py::none()); };
    auto props = [&](int n) { for (int e = prop + n; prop < e; ++prop) b.Attr(kProps[prop].name, py::none()); };
    ops(kControlOps);
    props(kStateProps);
    ops(kDataOps);
    props(kErrorProps);
    ops(kErrorOps);
    props(kNumProps - kStateProps - kErrorProps);
    ops(kNumOps - op);
    py::object xtask = b.Build();
    zeqkit::MakeSlotReadOnly(xtask.ptr(), "_XTask__a");
    r.agent.Bind(xtask.ptr(), "_XTask__a");

    // The defaults are bound to the class itself (so that their qualified
    // name is that of this class, whichever task object they are reached
    // through) and reached as static members: they need no task object.
    py::object modName = m.attr("__name__");
    for (PyMethodDef& def : kDefaults) {
        py::object fn = zeqkit::Own(PyCFunction_NewEx(&def, xtask.ptr(), modName.ptr()));
        xtask.attr(def.ml_name) = zeqkit::Own(PyStaticMethod_New(fn.ptr()));
    }
    for (int i = 0; i < kNumProps; ++i) {
        py::object doc = InterfaceDoc(iXTask, kProps[i].name);
        if (!doc.is_none()) r.propDocs[i] = py::str(doc).cast<std::string>();
        r.getSets[i] = PyGetSetDef{kProps[i].name, GetState, nullptr, r.propDocs[i].empty() ? nullptr : r.propDocs[i].c_str(),
                                   reinterpret_cast<void*>(static_cast<intptr_t>(i))};
    }
    zeqkit::AddGetSets(xtask, r.getSets);
    FillOpDefs(std::make_index_sequence<kNumOps>());
    // Each operation reads as the interface documents it, with its
    // parameters and defaults for inspect.signature() and help().
    for (int i = 0; i < kNumOps; ++i) {
        std::string doc = std::string(kOps[i].name) + "($self";
        for (int p = 0; p < kOps[i].nParams; ++p) {
            doc += ", " + std::string(kOps[i].params[p]);
            if (kOps[i].defaults[p] != dRequired) doc += std::string("=") + DefaultText(kOps[i].defaults[p]);
        }
        r.opDocs[i] = doc + ")\n--\n\n" + py::str(InterfaceDoc(iXTask, kOps[i].name)).cast<std::string>();
        r.opDefs[i].ml_doc = r.opDocs[i].c_str();
    }
    zeqkit::AddMethods(xtask, r.opDefs);
    // The operations from Start on override the interface's.
    py::object ns = xtask.attr("__dict__");
    xtask.attr("Start") = override(ns["Start"]);
    for (const Op& o : kOps) xtask.attr(o.name) = override(ns[o.name]);

    ClassBuilder mb(m, "_XMainTask", py::make_tuple(xtask));
    mb.Doc("XMainTask(taskConfig_=None): the base class of the application's main task\n"
           "(zeqkitrte.api.XMainTask); an XTask with the main task's rights: it is the receiver of\n"
           "EXmsgPredefinedID.MainTask and it may stop the framework.\n\n"
           "Without configuration it is synchronous: Start() runs its phases on the calling thread, the\n"
           "run phase once, and returns at its end. With a configuration it runs as any XTask,\n"
           "asynchronously on a thread of its own (unless the configuration sets isSyncTask).");
    mb.Slots({});
    mb.CMethod(g_mainTaskInit);
    mb.Build();
}

void BindAgent(const py::object& agentCls) {
    Refs& r = *refs;
    r.agentType = reinterpret_cast<PyTypeObject*>(agentCls.ptr());
    for (int i = 0; i < kNumProps; ++i) {
        r.propNames[i] = zeqkit::Intern(kProps[i].name);
        PyObject* d = _PyType_LookupRef(r.agentType, r.propNames[i]);  // kept
        r.agentDescr[i] = d;
        if (d && Py_IS_TYPE(d, &PyGetSetDescr_Type))
            r.agentGetter[i] = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset;
    }
    const char* names[kNumProps];
    for (int i = 0; i < kNumProps; ++i) names[i] = kProps[i].name;
    r.agentKept.Bind(r.agentType, names, kNumProps);
    for (int i = 0; i < kNumOps; ++i) {
        PyObject* d = _PyType_Lookup(r.agentType, zeqkit::Intern(kOps[i].name));  // compared only
        if (!d) continue;
        r.opKept[i].Bind(r.agentType, {kOps[i].name});
        r.opBound[i] = true;
        r.opPositional[i] = kOps[i].keptPositional && Py_IS_TYPE(d, &PyMethodDescr_Type);
    }
}

void BindOps(const py::object& dontCare) {
    Refs& r = *refs;
    for (int i = 0; i < kNumOps; ++i) {
        const Op& op = kOps[i];
        r.opNames[i] = zeqkit::Intern(op.name);
        for (int p = 0; p < op.nParams; ++p) {
            switch (op.defaults[p]) {
                case dNone: r.opDefaults[i][p] = Py_None; break;
                case dTrue: r.opDefaults[i][p] = Py_True; break;
                case dFalse: r.opDefaults[i][p] = Py_False; break;
                case dDontCare: r.opDefaults[i][p] = Py_NewRef(dontCare.ptr()); break;  // kept
                case dRequired: r.opDefaults[i][p] = nullptr; break;
            }
        }
        const int nk = op.nParams - op.nPositional;
        if (nk == 0) continue;
        PyObject* t = PyTuple_New(nk);  // kept
        if (!t) throw py::error_already_set();
        for (int k = 0; k < nk; ++k) PyTuple_SET_ITEM(t, k, Py_NewRef(zeqkit::Intern(op.params[op.nPositional + k])));
        r.opKwNames[i] = t;
    }
}

// ------------------------------------------------------------ _XTaskConfig

py::object Impl(py::handle self) { return zeqkit::Own(refs->impl.Get(self.ptr())); }

void ConfInit(py::handle self) {
    // A repeated __init__ never replaces the held profile.
    if (!refs->impl.IsNone(self.ptr())) return;
    refs->iTaskConfigInit(self);
    py::object impl = refs->confImpl();
    refs->impl.StoreIfUnset(self.ptr(), impl.ptr());
}

// A creator's read-back check: the configuration, or None.
py::object Verified(const py::object& res, const py::object& alias_, const py::object& bPrivileged_) {
    if (!IsValid(res)) return py::none();
    if (zeqkit::Compare(res.attr(ZEQ_NAME("aliasName")), alias_, Py_NE)) return py::none();
    if (zeqkit::Compare(res.attr(ZEQ_NAME("isPrivilegedTask")), bPrivileged_, Py_NE)) return py::none();
    return res;
}

py::object CreateSync(py::object alias_, py::object bPrivileged_, py::object runFreqMS_) {
    py::object res = refs->xTaskConfig();
    res.attr(ZEQ_NAME("isPrivilegedTask")) = bPrivileged_;
    res.attr(ZEQ_NAME("isSyncTask")) = true;
    res.attr(ZEQ_NAME("runPhaseFrequencyMS")) = runFreqMS_;
    if (!alias_.is_none()) res.attr(ZEQ_NAME("aliasName")) = alias_;
    return Verified(res, alias_, bPrivileged_);
}

py::object CreateAsync(py::object alias_, py::object bPrivileged_, py::object runFreqMS_) {
    py::object res = refs->xTaskConfig();
    res.attr(ZEQ_NAME("isSyncTask")) = false;
    res.attr(ZEQ_NAME("isPrivilegedTask")) = bPrivileged_;
    if (!alias_.is_none()) res.attr(ZEQ_NAME("aliasName")) = alias_;
    if (!runFreqMS_.is_none()) res.attr(ZEQ_NAME("runPhaseFrequencyMS")) = runFreqMS_;
    return Verified(res, alias_, bPrivileged_);
}

void AddCfgProp(ClassBuilder& b, const CfgProp& p, const py::object& iface) {
    py::str name(p.name);
    py::object fget = zeqkit::Function(p.name, [name](py::handle self) -> py::object { return zeqkit::GetAttr(Impl(self), name); });
    py::object doc = InterfaceDoc(iface, p.name);
    py::object prop;
    if (!p.writable) {
        prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget, py::none(),
                                                                                                 py::none(), doc);
    } else {
        const bool flag = p.flag;
        py::object fset = zeqkit::Function(p.name, [name, flag](py::handle self, py::object value) {
                // A flag reaches the profile as True or False; a value
                // without a truth value raises here, nothing is forwarded.
                py::object v = flag ? py::object(py::bool_(zeqkit::Truth(value))) : value;
                if (PyObject_SetAttr(Impl(self).ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
            }, py::arg("self"), py::arg(p.param));
        prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget, fset,
                                                                                                 py::none(), doc);
    }
    b.Attr(p.name, prop);
}

void DefineConfig(py::module_& m, const py::object& override) {
    Refs& r = *refs;
    const py::object& iface = r.iTaskConfig;
    ClassBuilder b(m, "_XTaskConfig", py::make_tuple(iface));
    b.Doc("XTaskConfig(): the configuration of a task (zeqkitrte.api.XTaskConfig), handed to\n"
          "XTask(taskConfig_=cfg). Set its properties before the task is created; the task freezes it.\n"
          "Times: an int is milliseconds, a float seconds. An invalid value is refused with a logged\n"
          "user error and leaves isValid False. Example:\n\n"
          "    cfg = zk.XTaskConfig()\n"
          "    cfg.aliasName = 'Worker'\n"
          "    cfg.isExternalQueueEnabled = True   # receives messages\n"
          "    cfg.runPhaseFrequencyMS = 20        # pause after each run-phase cycle\n");
    b.Slots({"__impl"});
    b.CMethod(g_confInit);
    b.Method("__str__", zeqkit::Documented{"(self)", "The configuration as a text."}, [](py::handle self) -> py::object {
        // The profile's own text form; a profile without one gives the
        // empty text (str() of the configuration never fails).
        py::object impl = Impl(self);
        py::object s = zeqkit::Own(PyObject_CallMethodNoArgs(impl.ptr(), ZEQ_NAME("__str__").ptr()));
        return PyUnicode_Check(s.ptr()) ? s : py::object(py::str(""));
    });
    for (int i = 0; i < kCfgBeforeStatics; ++i) AddCfgProp(b, kCfgProps[i], iface);
    b.Static("GetDefaultRunPhaseFrequencyMS", zeqkit::Documented{"()", "The default runPhaseFrequencyMS (int, ms)."},
             [] { return refs->confImpl.attr("GetDefaultRunPhaseFrequencyMS")(); });
    b.Static("GetDefaultRunPhaseMaxProcessingTimeMS",
             zeqkit::Documented{"()", "The default runPhaseMaxProcessingTimeMS (int, ms)."},
             [] { return refs->confImpl.attr("GetDefaultRunPhaseMaxProcessingTimeMS")(); });
    for (int i = kCfgBeforeStatics; i < static_cast<int>(std::size(kCfgProps)); ++i) AddCfgProp(b, kCfgProps[i], iface);
    b.Method("CloneProfile", zeqkit::Documented{"(self)", "A copy of the configuration's task profile."},
             [](py::handle self) { return Impl(self).attr(ZEQ_NAME("CloneProfile"))(); });
    b.Method("_AssignProfile", [](py::handle self, py::object rhs_) {
        return Impl(self).attr(ZEQ_NAME("_AssignProfile"))(rhs_);
    }, py::arg("self"), py::arg("rhs_"));
    b.Static("_CreateSyncTaskProfile", &CreateSync, py::arg("alias_") = py::none(), py::arg("bPrivileged_") = false,
             py::arg("runFreqMS_") = 0);
    b.Static("_CreateAsyncTaskProfile", &CreateAsync, py::arg("alias_") = py::none(),
             py::arg("bPrivileged_") = false, py::arg("runFreqMS_") = py::none());
    py::object cls = b.Build();
    py::object ns = cls.attr("__dict__");
    for (const char* n : {"CloneProfile", "_AssignProfile"}) cls.attr(n) = override(ns[n]);
    zeqkit::MakeSlotReadOnly(cls.ptr(), "_XTaskConfig__impl");
    r.impl.Bind(cls.ptr(), "_XTaskConfig__impl");
    r.xTaskConfig = cls;
}

}  // namespace

ZEQKIT_MODULE(apigatee, m) {
    Refs& r = refs.Create();
    m.doc() = "The API task configuration and task classes.";
    r.module = m;
    r.confImpl = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.api.xtaskconfimpl", "_XTaskConfImpl");
    const char* ifx = "_rfw.fwssys.assys.ifs.ifxthread";
    py::object iXTask = zeqkit::ImportFrom(m, ifx, "_IXTask");
    r.iTaskConfig = zeqkit::ImportFrom(m, ifx, "_ITaskConfig");
    r.iXTaskInit = iXTask.attr("__init__");
    r.iTaskConfigInit = r.iTaskConfig.attr("__init__");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.text.Load();
    BindAgent(zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent"));
    r.confExt = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.xtaskconfext", "_XTaskConfExt");
    py::object cmd = zeqkit::ImportFrom(m, "zeqkitrte.api", "EExecutionCmdID");
    r.cmdContinue = cmd.attr("CONTINUE");
    r.cmdStop = cmd.attr("STOP");
    BindOps(zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID").attr("DontCare"));
    const py::object override = zeqkit::OverrideMarker();
    static constexpr zeqkit::LateName kLate[] = {{"override", "zeqkitrte.api", "override", nullptr}};
    zeqkit::LateNames(m, kLate);
    DefineConfig(m, override);
    DefineTask(m, iXTask, override);
    // Users know the classes as zeqkitrte.api's XTask, XMainTask and
    // XTaskConfig: help() and repr() name them so.
    for (const char* n : {"XTask", "XMainTask", "XTaskConfig"})
        zeqkit::ShowAs(m.attr((std::string("_") + n).c_str()), "zeqkitrte.api", n);
}
