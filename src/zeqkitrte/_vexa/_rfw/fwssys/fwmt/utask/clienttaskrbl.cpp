// The client-task runnable _ClientTaskRbl: the runnable of a framework task
// that drives a user task with message queues.
//
// Created by the task manager for a user task whose configuration enables a
// queue, after the connection stored the start arguments in its timing card
// (the runnable keeps a clone of that card). Its five API functions, found by
// the runnable's discovery through their names, call the user's task object
// (the front-end object behind the connection's agent) at call time; a
// detached agent or a missing callback answers the abort command. Results go
// back unchanged: the executor converts them.
//
// Who cleans it up: the task manager, which makes it for the user task's
// start; once the framework task that drove it has ended and has been
// cleaned up, the manager cleans up the runnable, exactly once (see
// taskadminimpl.cpp). Its clean-up releases the connection, the queues,
// the executors, the timing cards and the dispatch registrations. The
// garbage collector cannot do it: the runnable, its executors, its task
// profile and its connection refer to each other through native state it
// does not traverse.
//
// The run and the external-message function run per cycle and per message:
// they are method descriptors written against the C API that read the
// connection, the agent and its task object natively by interned name, and
// call the user's function with the arguments as a vector (the function of
// the user's class with the object first, see zeqkit/usermethod.hpp).
#include <zeqkit/classcall.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/usermethod.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

struct Refs {
    py::object rblInit, rblType, rblTag, iUTaskConn, iUTAgent, abortCmd;
    zeqkit::CodeReport report;
    PyObject *sUtConn, *sUtAgent, *sXtInst, *sXCard, *sArgs, *sKwargs, *sRun, *sProcExt, *sIsProvidingSetUp;
    // The three reads from the runnable to the user's task object, per
    // message and per cycle: through the C getters their classes hold.
    zeqkit::KeptGetter utConn, utAgent, xtInst;
    // The user's two methods called per cycle and per message.
    zeqkit::KeptUserMethod run, procExt;
};
zeqkit::ModuleState<Refs> refs;

// The user's task object of the runnable (new reference), None when the
// agent is detached or gone, null with an error set.
PyObject* TaskObject(PyObject* self) {
    Ref conn(refs->utConn.Get(self));
    if (!conn) return nullptr;
    if (conn.get() == Py_None) return conn.release();
    Ref agent(refs->utAgent.Get(conn.get()));
    if (!agent) return nullptr;
    if (agent.get() == Py_None) return agent.release();
    return refs->xtInst.Get(agent.get());
}

PyObject* Abort() { return Py_NewRef(refs->abortCmd.ptr()); }

// Calls the user's method on the task object with args (the first slot of
// argv is free for the object), without a bound method while the object's
// class holds a plain function under the name; a missing callback answers
// the abort command.
PyObject* CallUser(PyObject* self, zeqkit::KeptUserMethod& method, PyObject** argv, size_t nargs, PyObject* kwnames) {
    Ref xti(TaskObject(self));
    if (!xti) return nullptr;
    if (xti.get() == Py_None) return Abort();
    return method.Call(xti.get(), argv, nargs, kwnames, Abort);
}

// _RunExecutable(): RunXTask() with a set-up phase, else RunXTask with the
// start arguments of the runnable's card, on every call.
PyObject* RunExecutable(PyObject* self, PyObject*) {
    const int setup = zeqkit::AttrTruth(self, refs->sIsProvidingSetUp);
    if (setup < 0) return nullptr;
    if (setup) {
        PyObject* argv[1] = {nullptr};
        return CallUser(self, refs->run, argv, 0, nullptr);
    }
    Ref card(PyObject_GetAttr(self, refs->sXCard));
    if (!card) return nullptr;
    if (card.get() == Py_None) {
        PyObject* argv[1] = {nullptr};
        return CallUser(self, refs->run, argv, 0, nullptr);
    }
    Ref args(PyObject_GetAttr(card.get(), refs->sArgs));
    if (!args) return nullptr;
    Ref kwargs(PyObject_GetAttr(card.get(), refs->sKwargs));
    if (!kwargs) return nullptr;
    const bool noKw = kwargs.get() == Py_None || (PyDict_Check(kwargs.get()) && PyDict_GET_SIZE(kwargs.get()) == 0);
    const bool tup = PyTuple_Check(args.get());
    if (noKw && (args.get() == Py_None || (tup && PyTuple_GET_SIZE(args.get()) <= 8))) {
        PyObject* argv[9] = {nullptr};
        size_t n = 0;
        if (tup)
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) argv[++n] = PyTuple_GET_ITEM(args.get(), i);
        return CallUser(self, refs->run, argv, n, nullptr);
    }
    // Keyword arguments (or many positional ones): the call as the card holds it.
    Ref xti(TaskObject(self));
    if (!xti) return nullptr;
    if (xti.get() == Py_None) return Abort();
    PyObject* f = nullptr;
    if (PyObject_GetOptionalAttr(xti.get(), refs->sRun, &f) < 0) return nullptr;
    Ref fn(f);
    if (!fn || fn.get() == Py_None) return Abort();
    Ref a(tup ? Py_NewRef(args.get()) : PySequence_Tuple(args.get()));
    if (!a) return nullptr;
    return PyObject_Call(fn.get(), a.get(), kwargs.get() == Py_None ? nullptr : kwargs.get());
}

// _ProcessExternalMsg(msg_, callback_=None): ProcessExternalMessage(msg_).
PyObject* ProcessExternalMsg(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!BindArgs("_ProcessExternalMsg", {"msg_", "callback_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* argv[2] = {nullptr, a[0]};
    return CallUser(self, refs->procExt, argv, 1, nullptr);
}

PyMethodDef g_hot[] = {
    ZEQ_NOARG("_RunExecutable", RunExecutable, "Runs one cycle of the user task's run phase."),
    ZEQ_FAST("_ProcessExternalMsg", ProcessExternalMsg,
             "_ProcessExternalMsg(msg_, callback_=None): hands an external message to the user task."),
    {nullptr, nullptr, 0, nullptr},
};

py::object Call(py::handle self, const char* name, py::tuple args = py::tuple(), py::dict kwargs = py::dict()) {
    py::object xti = py::reinterpret_steal<py::object>(TaskObject(self.ptr()));
    if (!xti) throw py::error_already_set();
    if (xti.is_none()) return refs->abortCmd;
    py::object fn = py::getattr(xti, name, py::none());
    if (fn.is_none()) return refs->abortCmd;
    return fn(*args, **kwargs);
}

void Init(py::handle self, py::handle conn) {
    auto refuse = [&](const char* code) {
        if (refs->report.Report(true, code) < 0) throw py::error_already_set();
        refs->rblInit(self, py::arg("doSkipSetup_") = true);
    };
    if (!zeqkit::IsInstance(conn, refs->iUTaskConn)) return refuse("VFE_00161");
    py::object agent = conn.attr("_utAgent");
    if (agent.is_none()) return refuse("VFE_00162");
    if (!zeqkit::IsInstance(agent, refs->iUTAgent)) return refuse("VFE_00163");
    py::object card = conn.attr("_xCard");
    if (card.is_none() || !zeqkit::Truth(card.attr("isValid"))) return refuse("VFE_00164");
    py::object cfg = conn.attr("_taskConfig");
    py::object type = refs->rblType.attr(zeqkit::Truth(cfg.attr("isMainTask")) ? "eMainXTaskRbl" : "eXTaskRbl");
    py::object mask = refs->rblTag.attr("eNone");
    auto excl = [&](const char* tag) { mask = mask.attr("__or__")(refs->rblTag.attr(tag)); };
    const std::pair<const char*, const char*> switched[] = {
        {"isSetupPhaseEnabled", "eRFTSetUpExecutable"}, {"isRunPhaseEnabled", "eRFTRunExecutable"},
        {"isTeardownPhaseEnabled", "eRFTTearDownExecutable"}, {"isExternalQueueEnabled", "eRFTProcessExternalMsg"},
        {"isInternalQueueEnabled", "eRFTProcessInternalMsg"}};
    for (const auto& [flag, tag] : switched)
        if (!zeqkit::Truth(cfg.attr(flag))) excl(tag);
    for (const char* tag : {"eRFTProcessExternalQueue", "eRFTProcessInternalQueue", "eRFTOnTimeoutExpired",
                            "eRFTOnRunProgressNotification", "eRFTPrepareCeasing", "eRFTRunCeaseIteration",
                            "eRFTProcFwcErrorHandlerCallback"})
        excl(tag);
    refs->rblInit(self, type, py::arg("utaskConn_") = conn, py::arg("rblXM_") = mask, py::arg("txCard_") = card);
}

}  // namespace

ZEQKIT_MODULE(clienttaskrbl, m) {
    m.doc() = "Client-task runnable: the runnable of a framework task that drives a user task with queues.";
    Refs& r = refs.Create();
    const py::object absRbl = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
    r.rblInit = absRbl.attr("__init__");
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    r.rblType = zeqkit::ImportFrom(m, tt, "_ERblType");
    r.rblTag = zeqkit::ImportFrom(m, tt, "_ERblApiFuncTag");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    r.abortCmd = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID").attr("Abort")();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    zeqkit::Import("_rfw.fwssys.fwcore.base.basetools");
    r.iUTaskConn = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTaskConn");
    r.iUTAgent = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTAgent");
    r.sUtConn = zeqkit::Intern("_utConn");
    r.sUtAgent = zeqkit::Intern("_utAgent");
    r.sXtInst = zeqkit::Intern("_xtInst");
    r.utConn.Bind(r.sUtConn);
    r.utAgent.Bind(r.sUtAgent);
    r.xtInst.Bind(r.sXtInst);
    r.sXCard = zeqkit::Intern("_xcard");
    r.sArgs = zeqkit::Intern("args");
    r.sKwargs = zeqkit::Intern("kwargs");
    r.sRun = zeqkit::Intern("RunXTask");
    r.sProcExt = zeqkit::Intern("ProcessExternalMessage");
    r.run.Bind(r.sRun);
    r.procExt.Bind(r.sProcExt);
    r.sIsProvidingSetUp = zeqkit::Intern("_isProvidingSetUpRunnable");

    ClassBuilder b(m, "_ClientTaskRbl", py::make_tuple(absRbl));
    b.Doc("The runnable of a framework task that drives a user task with message queues.");
    b.Slots({});
    b.Method("__init__", [](py::handle self, py::object utaskConn_) { Init(self, utaskConn_); }, py::arg("self"),
             py::arg("utaskConn_"));
    b.Attr("_RunExecutable", py::none());
    b.Method("_SetUpExecutable", [](py::handle self, py::args a, py::kwargs k) { return Call(self, "SetUpXTask", a, k); });
    b.Method("_TearDownExecutable", [](py::handle self) { return Call(self, "TearDownXTask"); });
    b.Attr("_ProcessExternalMsg", py::none());
    b.Method("_ProcessInternalMsg", [](py::handle self, py::object msg_, py::object) {
        return Call(self, "ProcessInternalMessage", py::make_tuple(msg_));
    }, py::arg("self"), py::arg("msg_"), py::arg("callback_") = py::none());
    py::object cls = b.Build();
    zeqkit::AddMethods(cls.ptr(), g_hot);
}
