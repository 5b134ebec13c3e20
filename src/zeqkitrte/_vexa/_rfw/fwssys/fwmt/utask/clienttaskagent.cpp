// The agent of a front-end task, _ClientTaskAgent: a facade over the user
// task _ClientTask. Its constructor builds the user task and keeps it only
// when it is attached to the framework; without one every member answers
// its fixed fallback.
//
// The two fields __xti (front-end task object) and __ut (user task) are
// slots written only by the constructor (zeqkit::SlotFields). The state
// properties are asked every cycle from the user's run function: they are
// native getters that call the user task's own native getter directly
// (resolved once from its class) when the user task is a _ClientTask, and
// ask it by interned name otherwise.
//
// The messaging control comes later in the build order of the package; it
// is imported on the first message sent.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/timespan.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string_view>

#include <atomic>
#include <cmath>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr const char* kMsgCtlModule = "_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl";

enum Field { kXTI = 0, kUT = 1 };

// The agent's queries: name, the user task's query, fallback.
enum Fallback { fFalse, fTrue, fNone, fMinusOne };
enum Query {
    qAttached, qDetached, qStarted, qPendingRun, qRunning, qDone, qCanceled, qFailed, qTerminated, qTerminating,
    qStopping, qCanceling, qAborting, qSyncTask, qTaskUID, qTaskName, qAlias, qCompUID, qIterNo, qErrorFree,
    qFatalErrorFree, qCurrentError, qTaskConfig, kForwarded,
    qFirstIteration = kForwarded, qMainTask, qXUnit, qUTask, qXtInst
};
struct Forwarded {
    const char* name;
    const char* utName;
    Fallback fallback;
};
constexpr Forwarded kForwards[kForwarded] = {
    {"isAttachedToFW", "_isAttachedToFW", fFalse}, {"isDetachedFromFW", "_isAttachedToFW", fTrue},
    {"isStarted", "_isStarted", fFalse},           {"isPendingRun", "_isPendingRun", fFalse},
    {"isRunning", "_isRunning", fFalse},           {"isDone", "_isDone", fFalse},
    {"isCanceled", "_isCanceled", fFalse},         {"isFailed", "_isFailed", fFalse},
    {"isTerminated", "_isTerminated", fFalse},     {"isTerminating", "_isTerminating", fFalse},
    {"isStopping", "_isStopping", fFalse},         {"isCanceling", "_isCanceling", fFalse},
    {"isAborting", "_isAborting", fFalse},         {"isSyncTask", "_isSyncTask", fFalse},
    {"taskUID", "_taskUID", fNone},                {"taskName", "_taskName", fNone},
    {"aliasName", "_taskAliasName", fNone},        {"taskCompoundUID", "_taskCompUID", fNone},
    {"currentRunPhaseIterationNo", "_curRunPhaseIterationNo", fMinusOne},
    {"isErrorFree", "_isErrorFree", fFalse},       {"isFatalErrorFree", "_isFatalErrorFree", fFalse},
    {"currentError", "_currentError", fNone},      {"taskConfig", "_taskConfig", fNone},
};

struct Refs {
    py::object cls, utCls, iUTAgentInit;
    py::object logport, errCodes, taskTools;
    zeqkit::TextDb text;
    zeqkit::SlotFields f;
    std::atomic<PyObject*> msgCtlModule{nullptr};
    PyObject* utNames[kForwarded] = {};
    PyGetSetDef* utGetters[kForwarded] = {};  // the user task's native getters, or null
    zeqkit::KeptOnClasses utKept;             // whether its class still holds them
    PyObject* sIsMainTask = nullptr;
    // SendMessage (per message): the default of its ids, the request
    // manager's class (on first use; its member looked up by name per call,
    // a replaced one is honoured) and the keyword names of the call.
    PyObject* dontCare = nullptr;
    std::atomic<PyObject*> msgCtlCls{nullptr};
    PyObject* sSendXMsg = nullptr;
    zeqkit::KeptClassAttr sendXMsg;  // the manager's _SendXMsg, while the class keeps it
    PyObject* kwSend = nullptr;  // ("lblID_", "clrID_", "payload_")
    // The manager's own _SendXMsg once seen (kept): it binds its four
    // parameters by position as by keyword, so it is called by position.
    std::atomic<PyObject*> ownSend{nullptr};
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ state properties

PyObject* Fallback(Fallback fb) {
    switch (fb) {
        case fFalse: return zeqkit::Bool(false);
        case fTrue: return zeqkit::Bool(true);
        case fMinusOne: return PyLong_FromLong(-1);
        case fNone: break;
    }
    return Py_NewRef(Py_None);
}

// The user task's query q of ut (borrowed): its getter called directly
// while its class holds it, by name otherwise.
PyObject* Ask(PyObject* ut, int q) {
    PyGetSetDef* g = refs->utGetters[q];
    auto* t = reinterpret_cast<PyTypeObject*>(refs->utCls.ptr());
    if (g && Py_TYPE(ut) == t && refs->utKept.Kept(t, q)) return g->get(ut, g->closure);
    return PyObject_GetAttr(ut, refs->utNames[q]);
}

PyObject* Get(PyObject* self, void* closure) {
    const auto q = static_cast<Query>(reinterpret_cast<intptr_t>(closure));
    if (q == qXtInst) return refs->f.Get(self, kXTI);
    Ref ut(refs->f.Get(self, kUT));
    if (q == qXUnit || q == qUTask) return ut.release();
    const bool none = ut.get() == Py_None;
    if (q < kForwarded) {
        if (none) return Fallback(kForwards[q].fallback);
        PyObject* r = Ask(ut.get(), q);
        if (q != qDetached || !r) return r;
        const int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        return t < 0 ? nullptr : zeqkit::Bool(t == 0);
    }
    if (none) return zeqkit::Bool(false);
    if (q == qFirstIteration) {
        Ref n(Ask(ut.get(), qIterNo));
        if (!n) return nullptr;
        if (n.get() == Py_None) return zeqkit::Bool(false);
        Ref zero(PyLong_FromLong(0));
        const int eq = PyObject_RichCompareBool(n.get(), zero.get(), Py_EQ);
        return eq < 0 ? nullptr : zeqkit::Bool(eq == 1);
    }
    // qMainTask
    Ref cfg(Ask(ut.get(), qTaskConfig));
    if (!cfg) return nullptr;
    if (cfg.get() == Py_None) return zeqkit::Bool(false);
    const int t = zeqkit::AttrTruth(cfg.get(), refs->sIsMainTask);
    return t < 0 ? nullptr : zeqkit::Bool(t == 1);
}

#define ZEQ_AQ(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
PyGetSetDef g_getSets[kForwarded + 6] = {};

void FillGetSets() {
    int i = 0;
    for (; i < kForwarded; ++i) g_getSets[i] = {kForwards[i].name, Get, nullptr, nullptr, ZEQ_AQ(i)};
    g_getSets[i++] = {"isFirstRunPhaseIteration", Get, nullptr, nullptr, ZEQ_AQ(qFirstIteration)};
    g_getSets[i++] = {"isMainTask", Get, nullptr, nullptr, ZEQ_AQ(qMainTask)};
    g_getSets[i++] = {"_xUnit", Get, nullptr, nullptr, ZEQ_AQ(qXUnit)};
    g_getSets[i++] = {"_uTask", Get, nullptr, nullptr, ZEQ_AQ(qUTask)};
    g_getSets[i++] = {"_xtInst", Get, nullptr, nullptr, ZEQ_AQ(qXtInst)};
    g_getSets[i] = {nullptr, nullptr, nullptr, nullptr, nullptr};
}

// ------------------------------------------------------------ operations

py::object UTask(py::handle self) { return py::reinterpret_steal<py::object>(refs->f.Get(self.ptr(), kUT)); }

void Init(py::handle self, py::handle xti_, py::handle xtCfg_) {
    // A repeated __init__ never replaces the state of a live agent.
    if (refs->f.Ptr(self.ptr(), kXTI)) return;
    refs->f.Put(self.ptr(), kXTI, xti_.ptr());
    refs->f.Put(self.ptr(), kUT, Py_None);
    refs->iUTAgentInit(self);
    py::object ut = refs->utCls(self, xtCfg_);
    if (zeqkit::Truth(ut.attr("_isAttachedToFW"))) {
        refs->f.Put(self.ptr(), kUT, ut.ptr());
    } else {
        refs->f.Put(self.ptr(), kXTI, Py_None);
    }
}

py::object MsgCtl() {
    PyObject* m = zeqkit::LateModule(refs->msgCtlModule, kMsgCtlModule);
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m).attr("_XMsgCtlImpl");
}

// The request manager's class, kept after the first use (null with an error).
PyObject* MsgCtlCls() {
    PyObject* c = refs->msgCtlCls.load(std::memory_order_acquire);
    if (c) return c;
    PyObject* m = zeqkit::LateModule(refs->msgCtlModule, kMsgCtlModule);
    if (!m) return nullptr;
    c = PyObject_GetAttrString(m, "_XMsgCtlImpl");
    if (!c) return nullptr;
    PyObject* expected = nullptr;
    if (!refs->msgCtlCls.compare_exchange_strong(expected, c, std::memory_order_acq_rel)) {
        Py_DECREF(c);
        return expected;
    }
    return c;
}

// Whether fn is the request manager's own _SendXMsg: a C function of its
// module under that name, taking a vector with keywords (its definition's
// flags, fixed), so that it is called straight through its function
// (anything put in its place gets the keywords).
bool FindOwnSend(PyObject* fn);
bool IsOwnSend(PyObject* fn) { return fn == refs->ownSend.load(std::memory_order_acquire) || FindOwnSend(fn); }
// IsOwnSend for a function not kept yet: kept once found (out of the send's line).
[[gnu::noinline]] bool FindOwnSend(PyObject* fn) {
    if (!PyCFunction_Check(fn) || PyCFunction_GET_SELF(fn) != refs->msgCtlModule.load(std::memory_order_acquire) ||
        std::string_view(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name) != "_SendXMsg" ||
        !zeqkit::TakesVector(PyCFunction_GET_FLAGS(fn)))
        return false;
    PyObject* expected = nullptr;
    if (refs->ownSend.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) Py_INCREF(fn);  // kept
    return true;
}

// SendMessage(rxTask_, msgLabelID_=DontCare, msgClusterID_=DontCare,
// msgPayload_=None): the request manager's _SendXMsg; 0 without a user task.
PyObject* SendMessage(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("SendMessage", {"rxTask_", "msgLabelID_", "msgClusterID_", "msgPayload_"}, 1, args, nargsf,
                          kwnames, a))
        return nullptr;
    {
        PyObject* ut = refs->f.Ptr(self, kUT);
        if (!ut || ut == Py_None) return PyLong_FromLong(0);
    }
    PyObject* cls = MsgCtlCls();
    if (!cls) return nullptr;
    zeqkit::MaybeRef fn = refs->sendXMsg.Use(cls);
    if (!fn) return nullptr;
    PyObject* argv[] = {nullptr, a[0], a[1] ? a[1] : refs->dontCare, a[2] ? a[2] : refs->dontCare,
                        a[3] ? a[3] : Py_None};
    PyObject* f = fn.get();
    if (IsOwnSend(f))  // straight through its C function, as the call of the function object would end
        return zeqkit::CallVectorOf(PyCFunction_GET_FUNCTION(f), PyCFunction_GET_SELF(f), argv + 1, 4, nullptr);
    return PyObject_Vectorcall(f, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->kwSend);
}

PyMethodDef g_methods[] = {
    {"SendMessage", ZEQ_FASTCALL(SendMessage), METH_FASTCALL | METH_KEYWORDS,
     "SendMessage(rxTask_, msgLabelID_=EXmsgPredefinedID.DontCare, msgClusterID_=EXmsgPredefinedID.DontCare, "
     "msgPayload_=None): sends a message to the task rxTask_; its unique number, or 0."},
    {nullptr, nullptr, 0, nullptr},
};

py::object SelfCheck(py::handle self) {
    py::object ut = UTask(self);
    return ut.is_none() ? py::bool_(false) : py::object(ut.attr("_SelfCheck")());
}

py::object SelfCheckSleep(py::handle self, py::object sleepTime_) {
    if (zeqkit::IsTimeSpanOutOfRange(sleepTime_.ptr())) {
        refs->logport.attr("_XLogErrorEC")(
            refs->errCodes.attr("UE_00257"),
            refs->text.Str("eLogMsg_ClientTaskAgent_TID_002").format(py::repr(sleepTime_), py::int_(zeqkit::kMaxTimeSpanMS)));
        return py::bool_(false);
    }
    py::object ms = sleepTime_;
    if (sleepTime_.is_none()) ms = py::int_(20);
    else if (PyFloat_Check(sleepTime_.ptr())) {
        // Seconds, as whole milliseconds; a value without a finite number of
        // them is refused like any other unusable value.
        const double s = PyFloat_AsDouble(sleepTime_.ptr()) * 1000.0;
        ms = std::isfinite(s) ? py::object(py::int_(py::float_(s))) : py::object(py::none());
    }
    if (!PyLong_Check(ms.ptr()) || !zeqkit::Truth(ms.attr("__gt__")(0))) {
        refs->logport.attr("_XLogErrorEC")(
            refs->errCodes.attr("UE_00257"),
            refs->text.Str("eLogMsg_ClientTaskAgent_TID_001").format(py::type::handle_of(sleepTime_).attr("__name__")));
        return py::bool_(false);
    }
    if (!zeqkit::Truth(SelfCheck(self))) return py::bool_(false);
    refs->taskTools.attr("SleepMS")(ms);
    return py::bool_(zeqkit::Truth(SelfCheck(self)));
}

void SetError(py::handle self, bool fatal, py::object msg, py::object code) {
    py::object ut = UTask(self);
    if (!ut.is_none()) ut.attr("_SetTaskError")(py::bool_(fatal), msg, code);
}

void DefineAgent(py::module_& m, const py::object& iUTAgent, const py::object& dontCare) {
    ClassBuilder b(m, "_ClientTaskAgent", py::make_tuple(iUTAgent));
    b.Doc("The agent of a front-end task: a facade over its user task.");
    b.Slots({"__xti", "__ut"});
    b.Method("__init__", [](py::handle self, py::object xti_, py::object xtCfg_) { Init(self, xti_, xtCfg_); },
             py::arg("self"), py::arg("xti_"), py::arg("xtCfg_"));
    for (int i = 0; g_getSets[i].name; ++i) b.Attr(g_getSets[i].name, py::none());
    b.Method("Start", [](py::handle self, py::args a, py::kwargs k) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::bool_(false) : py::object(ut.attr("_Start")(*a, **k));
    });
    b.Method("Stop", [](py::handle self) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::bool_(false) : py::object(ut.attr("_Stop")());
    });
    b.Method("Cancel", [](py::handle self) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::bool_(false) : py::object(ut.attr("_Stop")(py::arg("bCancel_") = true));
    });
    b.Method("Join", [](py::handle self, py::object maxWaitTime_) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::bool_(false) : py::object(ut.attr("_Join")(py::arg("timeout_") = maxWaitTime_));
    }, py::arg("self"), py::arg("maxWaitTime_") = py::none());
    b.Method("DetachFromFW", [](py::handle self) {
        py::object ut = UTask(self);
        if (!ut.is_none()) ut.attr("_DetachFromFW")();
    });
    b.Method("GetTaskOwnedData", [](py::handle self, py::object bDeserialize_) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::none() : py::object(ut.attr("_GetTaskOwnedData")(py::arg("bDeser_") = bDeserialize_));
    }, py::arg("self"), py::arg("bDeserialize_") = true);
    b.Method("SetTaskOwnedData", [](py::handle self, py::object taskOwnedData_, py::object bSerialize_) {
        py::object ut = UTask(self);
        if (!ut.is_none()) ut.attr("_SetTaskOwnedData")(taskOwnedData_, py::arg("bSer_") = bSerialize_);
    }, py::arg("self"), py::arg("taskOwnedData_"), py::arg("bSerialize_") = false);
    b.Attr("SendMessage", py::none());  // replaced by the native method below
    b.Method("BroadcastMessage", [](py::handle self, py::object msgLabelID_, py::object msgClusterID_,
                                    py::object msgPayload_) -> py::object {
        if (UTask(self).is_none()) return py::int_(0);
        return MsgCtl().attr("_BroadcastXMsg")(msgLabelID_, py::arg("clrID_") = msgClusterID_,
                                               py::arg("payload_") = msgPayload_);
    }, py::arg("self"), py::arg("msgLabelID_"), py::arg("msgClusterID_") = dontCare,
       py::arg("msgPayload_") = py::none());
    b.Method("TriggerExternalQueueProcessing", [](py::handle self) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::int_(-1) : py::object(ut.attr("_TriggerQueueProcessing")(true));
    });
    b.Method("ClearCurrentError", [](py::handle self) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::bool_(false) : py::object(ut.attr("_ClearCurrentError")());
    });
    b.Method("SetError", [](py::handle self, py::object errorMsg_) { SetError(self, false, errorMsg_, py::none()); },
             py::arg("self"), py::arg("errorMsg_"));
    b.Method("SetErrorEC", [](py::handle self, py::object errorMsg_, py::object errorCode_) {
        SetError(self, false, errorMsg_, errorCode_);
    }, py::arg("self"), py::arg("errorMsg_"), py::arg("errorCode_"));
    b.Method("SetFatalError", [](py::handle self, py::object errorMsg_) { SetError(self, true, errorMsg_, py::none()); },
             py::arg("self"), py::arg("errorMsg_"));
    b.Method("SetFatalErrorEC", [](py::handle self, py::object errorMsg_, py::object errorCode_) {
        SetError(self, true, errorMsg_, errorCode_);
    }, py::arg("self"), py::arg("errorMsg_"), py::arg("errorCode_"));
    b.Method("SelfCheck", [](py::handle self) { return SelfCheck(self); });
    b.Method("SelfCheckSleep", [](py::handle self, py::object sleepTime_) { return SelfCheckSleep(self, sleepTime_); },
             py::arg("self"), py::arg("sleepTime_") = py::none());
    b.Method("ToString", [](py::handle self) -> py::object {
        py::object ut = UTask(self);
        return ut.is_none() ? py::str("") : py::object(ut.attr("_ToString")());
    });
    py::object cls = b.Build();
    refs->f.Bind(cls.ptr(), "_ClientTaskAgent", {"__xti", "__ut"});
    zeqkit::AddGetSets(cls, g_getSets);
    zeqkit::AddMethods(cls.ptr(), g_methods);
    refs->cls = cls;
}

}  // namespace

ZEQKIT_MODULE(clienttaskagent, m) {
    m.doc() = "The agent of a front-end task.";
    Refs& r = refs.Create();
    r.taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.utCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask");
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    const py::object iUTAgent = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTAgent");
    r.iUTAgentInit = iUTAgent.attr("__init__");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    r.text.Load();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    m.attr("_ECoreTextID") = r.text.Ids();
    const py::object dontCare = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID").attr("DontCare");
    r.sIsMainTask = zeqkit::Intern("isMainTask");
    r.dontCare = zeqkit::Keep(dontCare);
    r.sSendXMsg = zeqkit::Intern("_SendXMsg");
    r.sendXMsg.Bind(r.sSendXMsg);
    r.kwSend = zeqkit::Keep(py::make_tuple(py::handle(zeqkit::Intern("lblID_")), py::handle(zeqkit::Intern("clrID_")),
                                           py::handle(zeqkit::Intern("payload_"))));
    // The user task's native getters, called directly on a _ClientTask.
    // (A getter found at load is the class's own native one; its definition
    // lives as long as the class.)
    for (int i = 0; i < kForwarded; ++i) {
        r.utNames[i] = zeqkit::Intern(kForwards[i].utName);
        py::object d = py::reinterpret_steal<py::object>(PyObject_GetAttr(r.utCls.ptr(), r.utNames[i]));
        if (!d) throw py::error_already_set();
        if (Py_IS_TYPE(d.ptr(), &PyGetSetDescr_Type))
            r.utGetters[i] = reinterpret_cast<PyGetSetDescrObject*>(d.ptr())->d_getset;
    }
    {
        const char* utNames[kForwarded];
        for (int i = 0; i < kForwarded; ++i) utNames[i] = kForwards[i].utName;
        r.utKept.Bind(reinterpret_cast<PyTypeObject*>(r.utCls.ptr()), utNames, kForwarded);
    }
    FillGetSets();
    DefineAgent(m, iUTAgent, dontCare);
}
