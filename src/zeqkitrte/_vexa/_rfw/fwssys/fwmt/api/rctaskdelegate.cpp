// The agents of callback-based tasks: _RCTAgent and _RCMTAgent (the main
// task's), their base _RCTAgentBase, and the read-only profile view
// _RCTaskProfile the base hands to the front-end.
//
// An agent of a callback task is at once a framework XTask (its first base,
// the gateway's _XTask or _XMainTask) and an _RCTAgentBase (its second
// base). The base builds the callback set, the task profile and the mirror
// from the front-end's constructor arguments (_EvaluateCtor), hides the API
// functions of disabled phases and queues on the agent object, stores what
// it built (_SetUpBase), runs the callbacks in the task's phases and serves
// the front-end object's queries and requests (the _Rc operations): an
// invalid agent (no mirror) answers each with a fixed fallback.
//
// Layout: _RCTAgentBase declares an empty member list, so it combines as
// second base with any first base, also a slotted one with data members.
// Its six fields live in the agent's instance dictionary under their
// private (mangled) names and are read and written there natively with
// interned keys, never through the generic attribute look-up; an agent
// needs that dictionary anyway, since hiding an API function sets an
// instance attribute. The fields are written by _SetUpBase and _CleanUp
// only; a call racing the clean-up answers as for an invalid agent.
//
// Hot paths: _RcRunTask (every cycle) and _RcProcExtMsg (every message) are
// native fast-call methods: the detached test, the cached callback, the
// generic flag of the set (read at each call) and one vector call of the
// callback with the front-end object put in front for a generic set. Task
// callbacks and callback sets of xcbentry are reached through its native
// table.
//
// The messaging control (xmsgctlimpl) is reached on first use, by import at
// each send (it comes later in the build order of the package).
//
// The two agents (bases: the gateway's _XTask or _XMainTask, then
// _RCTAgentBase) refuse a task whose front-end object is of the wrong kind
// or a messaging task while messaging is disabled, else evaluate their
// arguments (which hides the callbacks of disabled phases on the agent
// before the task exists), link the mirror into the profile and create the
// task through the task initialiser; their four phase callbacks route to
// the base's phase operations natively, with the arguments as they came.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/xcbentry.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr const char* kMsgCtlModule = "_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl";

// The agent's fields, in declaration order.
enum Field { fCbc = 0, fRctm, fRctp, fCbRun, fCbPXM, fRcInst, kFields };
constexpr const char* kFieldNames[kFields] = {"__cbc", "__rctm", "__rctp", "__cbRun", "__cbPXM", "__rcInst"};

// The fourteen accessors of the profile view.
constexpr const char* kProfileAccessors[] = {
    "isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled", "isSetupPhaseEnabled",
    "isTeardownPhaseEnabled", "isInternalQueueEnabled", "isExternalQueueEnabled", "isExternalQueueBlocking",
    "isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"};
constexpr int kAccessors = sizeof(kProfileAccessors) / sizeof(kProfileAccessors[0]);

struct Refs {
    py::object profileCls, agentCls, iTaskProfileInit, iRCTask, iRCCommTask, stopCmd, dontCare;
    py::object svcsshare, vlogport, logport, errCodes, commonDefines, cbEntryCls, xtCfgCls, mirrorCls;
    py::object disabledAnnex;
    py::object rcTaskCls;       // the front-end's RCTask: its instances learn their agent (LinkFrontEnd)
    PyObject* sAgentLink = nullptr;
    zeqkit::TextDb text;
    zeqkit::SlotFields profile;
    const zeqkit::capi::XcbEntryApi* xcb = nullptr;
    PyObject* keys[kFields] = {};
    PyObject* accessorNames[kAccessors] = {};
    PyObject* sIsDetachedFromFW = nullptr;
    PyObject* sIsGeneric = nullptr;
    py::object xTask, xMainTask;  // the gateway's task classes, first bases of the agents
    py::object evaluateKwNames;   // keywords of _EvaluateCtor past its two positional arguments
};
zeqkit::ModuleState<Refs> refs;

py::object Steal(PyObject* p) { return zeqkit::Own(p); }
py::object Text(const char* id) { return refs->text.Str(id); }

// ------------------------------------------------------------ the fields

// The agent's instance dictionary: 1 (in out), 0 when the object has none,
// -1 with an exception set.
int InstanceDict(PyObject* self, Ref& out) {
    PyObject* d = PyObject_GenericGetDict(self, nullptr);
    if (d) {
        out = Ref(d);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Field f of dict (None when absent): a new reference, null with an error.
PyObject* FieldOf(PyObject* dict, int f) {
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(dict, refs->keys[f], &v) < 0) return nullptr;
    return v ? v : Py_NewRef(Py_None);
}

// Field f of an agent (None when the agent has no dictionary).
PyObject* FieldOfAgent(PyObject* self, int f) {
    Ref d;
    const int r = InstanceDict(self, d);
    if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_None);
    return FieldOf(d.get(), f);
}

py::object Get(py::handle self, int f) { return Steal(FieldOfAgent(self.ptr(), f)); }

void Put(py::handle self, int f, py::handle value) {
    Ref d;
    const int r = InstanceDict(self.ptr(), d);
    if (r < 0) throw py::error_already_set();
    if (r == 0) {
        throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) +
                             ": an agent of a callback task needs an instance dictionary");
    }
    if (PyDict_SetItem(d.get(), refs->keys[f], value.ptr()) < 0) throw py::error_already_set();
}

bool IsInvalid(py::handle self) { return Get(self, fRctm).is_none(); }

// ------------------------------------------------------------ phases (hot)

// The detached test of the phases: 1 when the agent is invalid or its XTask
// face answers detached, 0 otherwise, -1 with an exception set.
int IsDetached(PyObject* self, PyObject* dict) {
    Ref rctm(FieldOf(dict, fRctm));
    if (!rctm) return -1;
    if (rctm.get() == Py_None) return 1;
    return zeqkit::AttrTruth(self, refs->sIsDetachedFromFW);
}

// The set's generic flag, read at each call.
int IsGeneric(PyObject* cbc) {
    if (cbc == Py_None) return 0;
    if (Py_TYPE(cbc) == refs->xcb->entryType) return refs->xcb->IsGeneric(cbc);
    return zeqkit::AttrTruth(cbc, refs->sIsGeneric);
}

PyObject* CallCallback(PyObject* cb, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (Py_TYPE(cb) == refs->xcb->callbackType) return refs->xcb->Call(cb, args, nargsf, kwnames);
    return PyObject_Vectorcall(cb, args, nargsf, kwnames);
}

// Runs callback (a field, or null: the set's query named by query) with the
// phase's arguments, the front-end object first for a generic set; the
// stop command for a detached or invalid agent.
PyObject* RunPhase(PyObject* self, int field, PyObject* query, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    Ref dict;
    const int hasDict = InstanceDict(self, dict);
    if (hasDict < 0) return nullptr;
    if (hasDict == 0) return Py_NewRef(refs->stopCmd.ptr());
    const int detached = IsDetached(self, dict.get());
    if (detached < 0) return nullptr;
    if (detached) return Py_NewRef(refs->stopCmd.ptr());
    Ref cbc(FieldOf(dict.get(), fCbc));
    if (!cbc) return nullptr;
    Ref cb(query ? PyObject_GetAttr(cbc.get(), query) : FieldOf(dict.get(), field));
    if (!cb) return nullptr;
    const int generic = IsGeneric(cbc.get());
    if (generic < 0) return nullptr;
    if (!generic) return CallCallback(cb.get(), args, static_cast<std::size_t>(nargs), kwnames);
    Ref inst(FieldOf(dict.get(), fRcInst));
    if (!inst) return nullptr;
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** buf = small;
    if (total + 1 > 8) {
        large.resize(static_cast<std::size_t>(total + 1));
        buf = large.data();
    }
    buf[0] = inst.get();
    for (Py_ssize_t i = 0; i < total; ++i) buf[i + 1] = args[i];
    return CallCallback(cb.get(), buf, static_cast<std::size_t>(nargs + 1), kwnames);
}

PyObject* RcRunTask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return RunPhase(self, fCbRun, nullptr, args, nargs, kwnames);
}

PyObject* RcProcExtMsg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = nullptr;
    if (!zeqkit::BindArgs("_RcProcExtMsg", {"xmsg_"}, 1, args, nargs, kwnames, &msg)) return nullptr;
    return RunPhase(self, fCbPXM, nullptr, &msg, 1, nullptr);
}

PyObject* RcSetUpTask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return RunPhase(self, 0, ZEQ_NAME("setupCallback").ptr(), args, nargs, kwnames);
}

PyObject* RcTearDownTask(PyObject* self, PyObject*) {
    return RunPhase(self, 0, ZEQ_NAME("teardownCallback").ptr(), nullptr, 0, nullptr);
}

PyMethodDef g_phases[] = {
    {"_RcSetUpTask", ZEQ_FASTCALL(RcSetUpTask), METH_FASTCALL | METH_KEYWORDS,
     "Runs the set-up callback with the arguments given; the stop command when detached."},
    {"_RcRunTask", ZEQ_FASTCALL(RcRunTask), METH_FASTCALL | METH_KEYWORDS,
     "Runs the run callback with the arguments given; the stop command when detached."},
    {"_RcTearDownTask", RcTearDownTask, METH_NOARGS,
     "Runs the tear-down callback; the stop command when detached."},
    {"_RcProcExtMsg", ZEQ_FASTCALL(RcProcExtMsg), METH_FASTCALL | METH_KEYWORDS,
     "Runs the external-message callback with the message; the stop command when detached."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------ the profile view

PyObject* ProfileGet(PyObject* self, void* closure) {
    Ref tc(refs->profile.Get(self, 0));
    return PyObject_GetAttr(tc.get(), refs->accessorNames[reinterpret_cast<intptr_t>(closure)]);
}

PyGetSetDef g_profileGetSets[kAccessors + 1] = {};

void DefineProfile(py::module_& m, const py::object& iTaskProfile) {
    for (int i = 0; i < kAccessors; ++i) {
        refs->accessorNames[i] = zeqkit::Intern(kProfileAccessors[i]);
        g_profileGetSets[i] = {kProfileAccessors[i], ProfileGet, nullptr, nullptr,
                               reinterpret_cast<void*>(static_cast<intptr_t>(i))};
    }
    ClassBuilder b(m, "_RCTaskProfile", py::make_tuple(iTaskProfile));
    b.Doc("The read-only view of a callback task's profile: every read goes to the profile.");
    b.Slots({"__tc"});
    b.Method("__init__", [](py::handle self, py::handle tskCfg_) {
        if (refs->profile.Ptr(self.ptr(), 0)) return;  // a repeated __init__ keeps the profile viewed
        refs->iTaskProfileInit(self);
        refs->profile.Put(self.ptr(), 0, tskCfg_.ptr());
    }, py::arg("self"), py::arg("tskCfg_"));
    b.Method("__str__", [](py::handle self) -> py::object {
        py::object tc = Steal(refs->profile.Get(self.ptr(), 0));
        return PyUnicode_Check(tc.ptr()) ? tc : py::object(py::str(tc));
    });
    py::object cls = b.Build();
    refs->profile.Bind(cls.ptr(), "_RCTaskProfile", {"__tc"});
    zeqkit::AddGetSets(cls, g_profileGetSets);
    refs->profileCls = cls;
}

// ------------------------------------------------------------ facade

enum Fb { fbFalse, fbTrue, fbNone, fbMinusOne };
py::object FallbackOf(Fb fb) {
    switch (fb) {
        case fbFalse: return py::bool_(false);
        case fbTrue: return py::bool_(true);
        case fbMinusOne: return py::int_(-1);
        case fbNone: break;
    }
    return py::none();
}

// A facade operation forwarded to one member of its target (a property of
// the XTask face or of the profile, or an operation of the XTask face), with
// the fallback of an invalid agent.
struct Forward {
    const char* name;
    const char* member;
    Fb fb;
};

// The queries that answer a property of the XTask face.
constexpr Forward kFaceQueries[] = {
    {"_RcIsAttachedToFW", "isAttachedToFW", fbFalse},
    {"_RcIsDetachedFromFW", "isDetachedFromFW", fbTrue},
    {"_RcIsStarted", "isStarted", fbFalse},
    {"_RcIsPendingRun", "isPendingRun", fbFalse},
    {"_RcIsRunning", "isRunning", fbFalse},
    {"_RcIsDone", "isDone", fbFalse},
    {"_RcIsCanceled", "isCanceled", fbFalse},
    {"_RcIsStopping", "isStopping", fbFalse},
    {"_RcIsCanceling", "isCanceling", fbFalse},
    {"_RcIsErrorFree", "isErrorFree", fbFalse},
    {"_RcIsFatalErrorFree", "isFatalErrorFree", fbFalse},
    {"_RcIsFirstRunPhaseIteration", "isFirstRunPhaseIteration", fbFalse},
    {"_RcCurrentRunPhaseIterationNo", "currentRunPhaseIterationNo", fbMinusOne},
    {"_RcTaskUID", "taskUID", fbNone},
    {"_RcTaskName", "taskName", fbNone},
    {"_RcTaskAliasName", "aliasName", fbNone},
    {"_RcTaskCompUID", "taskCompoundUID", fbNone},
    {"_RcCurrentError", "currentError", fbNone},
};

// The queries that answer a property of the mirror's task profile.
constexpr Forward kProfileQueries[] = {
    {"_RcIsMainTask", "isMainTask", fbFalse},
    {"_RcIsSyncTask", "isSyncTask", fbFalse},
    {"_RcIsXQueueBlocking", "isExternalQueueBlocking", fbFalse},
    {"_RcRunPhaseFrequencyMS", "runPhaseFrequencyMS", fbMinusOne},
};

// The operations that call the XTask face's operation of another name.
constexpr Forward kFaceCalls[] = {
    {"_RcClearCurrentError", "ClearCurrentError", fbFalse},
    {"_RcStop", "Stop", fbFalse},
    {"_RcCancel", "Cancel", fbFalse},
    {"_RcDetachFromFW", "DetachFromFW", fbNone},
    {"_RcSelfCheck", "SelfCheck", fbFalse},
};

// A combined query: first, then (when first does not fix it) second.
bool Combined(py::handle self, const char* first, bool fixedWhen, const char* second, bool negateSecond) {
    if (zeqkit::Truth(self.attr(first)) == fixedWhen) return fixedWhen;
    const bool s = zeqkit::Truth(self.attr(second));
    return negateSecond ? !s : s;
}

py::object MsgCtl() {
    return zeqkit::Import(kMsgCtlModule).attr("_XMsgCtlImpl");
}

bool MessagingDisabled() {
    return zeqkit::Truth(refs->svcsshare.attr("_WarnOnDisabledSubsysMsg")(py::arg("annexID_") = refs->disabledAnnex));
}

py::object ToString(py::handle self) {
    if (IsInvalid(self)) return refs->commonDefines.attr("_STR_EMPTY");
    return self.attr("ToString")();
}

// ------------------------------------------------------------ construction

py::tuple EmptyTriple() { return py::make_tuple(py::none(), py::none(), py::none()); }

void HideDisabledCallbacks(py::handle xtinst_, py::handle xtCfg_) {
    static constexpr const char* kFlags[] = {"isSetupPhaseEnabled", "isRunPhaseEnabled", "isTeardownPhaseEnabled",
                                             "isInternalQueueEnabled", "isExternalQueueEnabled"};
    static constexpr const char* kNames[] = {"eEUTaskApiID_SetUpXTask", "eEUTaskApiID_RunXTask",
                                             "eEUTaskApiID_TearDownXTask", "eEUTaskApiID_ProcessInternalMessage",
                                             "eEUTaskApiID_ProcessExternalMessage"};
    bool on[5];
    for (int i = 0; i < 5; ++i) on[i] = zeqkit::Truth(xtCfg_.attr(kFlags[i]));
    py::object names[5];
    for (int i = 0; i < 5; ++i) names[i] = Text(kNames[i]);
    for (int i = 0; i < 5; ++i) {
        if (on[i]) continue;
        try {
            if (!zeqkit::LookUp(xtinst_, names[i]).is_none()) py::setattr(xtinst_, names[i], py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

py::tuple EvaluateCtor(py::handle xtInst_, py::handle rctInst_, py::handle aliasn_, py::handle cbRun_,
                       py::handle cbSetup_, py::handle cbTeardown_, py::handle cbProcExtMsg_, py::handle cbProcIntMsg_,
                       py::handle cbPhXFInst_, py::handle bSTask_, py::handle bMTask_, py::handle bMsgTask_,
                       py::handle bBlockingExtQ_, py::handle bGenericParam_, py::handle runFreq_,
                       py::handle rctClassName_) {
    // 1. A synchronous task cannot have a blocking external queue.
    if (zeqkit::Truth(bSTask_) && zeqkit::Truth(bBlockingExtQ_)) {
        py::object msg = Text("eLogMsg_XRCTAgent_TID_001").attr("format")(rctClassName_,
                                                                         Text("eLogMsg_XTaskCfgBase_TID_012"));
        refs->logport.attr("_XLogErrorEC")(refs->errCodes.attr("UE_00232"), msg);
        return EmptyTriple();
    }
    // 2.-3. The callback set.
    py::object cbc = refs->cbEntryCls(
        py::arg("rctClassName_") = rctClassName_, py::arg("cbRun_") = cbRun_, py::arg("cbSetup_") = cbSetup_,
        py::arg("cbTeardown_") = cbTeardown_, py::arg("cbProcExtMsg_") = cbProcExtMsg_,
        py::arg("cbProcIntMsg_") = cbProcIntMsg_, py::arg("cbPhXFInst_") = cbPhXFInst_,
        py::arg("bMsgCase_") = bMsgTask_, py::arg("bBlockingExtQ_") = bBlockingExtQ_,
        py::arg("bGenericParam_") = bGenericParam_,
        py::arg("bIQueueEnabled_") = refs->svcsshare.attr("_IsInternalQueueSupportEnabled")());
    if (!zeqkit::Truth(cbc.attr("isValid"))) {
        cbc.attr("CleanUp")();
        return EmptyTriple();
    }
    // 4.-6. The task profile.
    py::object prf = refs->xtCfgCls(py::arg("xtCfg_") = py::none(), py::arg("bMainXT_") = bMTask_,
                                    py::arg("rctInst_") = rctInst_);
    auto set = [&](const char* name, py::handle value) {
        if (zeqkit::Truth(prf.attr("isValid"))) py::setattr(prf, name, value);
    };
    if (!aliasn_.is_none()) set("aliasName", aliasn_);
    set("isPrivilegedTask", py::bool_(false));
    set("isSyncTask", bSTask_);
    set("runPhaseFrequencyMS", runFreq_);
    set("isSetupPhaseEnabled", py::bool_(!cbc.attr("setupCallback").is_none()));
    set("isTeardownPhaseEnabled", py::bool_(!cbc.attr("teardownCallback").is_none()));
    if (!zeqkit::Truth(refs->svcsshare.attr("_IsSubsysMsgDisabled")())) {
        set("isExternalQueueEnabled", py::bool_(!cbc.attr("procExtMsgCallback").is_none()));
        set("isExternalQueueBlocking", py::bool_(cbc.attr("runCallback").is_none()));
    }
    if (!zeqkit::Truth(prf.attr("isValid"))) {
        prf.attr("_CleanUp")();
        cbc.attr("CleanUp")();
        return EmptyTriple();
    }
    // 7. The mirror.
    py::object mirror = refs->mirrorCls(py::arg("aa_") = xtInst_, py::arg("xtCfg_") = prf,
                                        py::arg("aliasName_") = aliasn_, py::arg("bRcTM_") = true);
    // 8. The API functions of disabled phases and queues are hidden.
    HideDisabledCallbacks(xtInst_, prf);
    return py::make_tuple(cbc, prf, mirror);
}

// The front-end object (an RCTask) keeps a weak reference to the agent of its
// task under "_RCTask__agent" in its instance dictionary: its taskUID asks
// the agent, and GetCurRCTask answers it inside the task's callbacks. A weak
// one, so that the user's data object keeps no ended task alive; an object
// without an instance dictionary is left as it is (it answers no uid).
void LinkFrontEnd(py::handle self, py::handle rctInst_) {
    if (rctInst_.is_none() || !zeqkit::IsInstance(rctInst_, refs->rcTaskCls)) return;
    Ref d;
    const int r = InstanceDict(rctInst_.ptr(), d);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return;
    Ref link(PyWeakref_NewRef(self.ptr(), nullptr));
    if (!link || PyDict_SetItem(d.get(), refs->sAgentLink, link.get()) < 0) throw py::error_already_set();
}

void SetUpBase(py::handle self, py::handle cbCase_, py::handle rctMirror_, py::handle rctInst_) {
    Put(self, fCbc, cbCase_);
    const bool noSet = cbCase_.is_none();
    Put(self, fCbRun, noSet ? py::none() : py::object(cbCase_.attr("runCallback")));
    Put(self, fCbPXM, noSet ? py::none() : py::object(cbCase_.attr("procExtMsgCallback")));
    Put(self, fRcInst, rctInst_);
    if (!rctMirror_.is_none()) Put(self, fRctp, refs->profileCls(rctMirror_.attr("mrUTaskProfile")));
    // The mirror last: the agent is valid once it is set.
    Put(self, fRctm, rctMirror_);
    if (!rctMirror_.is_none()) LinkFrontEnd(self, rctInst_);
}

void CleanUp(py::handle self) {
    // Invalid first, so that a call racing the clean-up answers its fallback.
    py::object cbc = Get(self, fCbc);
    Put(self, fRctm, py::none());
    if (!cbc.is_none()) {
        cbc.attr("CleanUp")();
        Put(self, fCbc, py::none());
    }
    Put(self, fRctp, py::none());
    Put(self, fRcInst, py::none());
}

void DefineAgentBase(py::module_& m) {
    ClassBuilder b(m, "_RCTAgentBase", py::tuple());
    b.Doc("The agent base of callback tasks: callback set, mirror, profile view and front-end object.");
    b.Slots({});
    b.Method("__init__", [](py::handle self) {
        // A repeated __init__ keeps the agent it has.
        Ref d;
        const int r = InstanceDict(self.ptr(), d);
        if (r < 0) throw py::error_already_set();
        if (r == 1 && PyDict_Contains(d.get(), refs->keys[fRctm]) == 1) return;
        for (int f = 0; f < kFields; ++f) Put(self, f, py::none());
    });
    b.Method("__str__", [](py::handle self) { return ToString(self); });
    for (const Forward& q : kFaceQueries) {
        b.Method(q.name, [q](py::handle self) -> py::object {
            return IsInvalid(self) ? FallbackOf(q.fb) : py::object(self.attr(q.member));
        });
    }
    for (const Forward& q : kProfileQueries) {
        b.Method(q.name, [q](py::handle self) -> py::object {
            py::object rctm = Get(self, fRctm);
            return rctm.is_none() ? FallbackOf(q.fb) : py::object(rctm.attr("mrUTaskProfile").attr(q.member));
        });
    }
    b.Method("_RcIsMsgTask", [](py::handle self) {
        if (IsInvalid(self)) return false;
        return zeqkit::IsInstance(self, refs->iRCCommTask) || zeqkit::IsInstance(Get(self, fRcInst), refs->iRCCommTask);
    });
    b.Method("_RcIsFailed", [](py::handle self) {
        return !IsInvalid(self) && Combined(self, "isAborting", true, "isFailed", false);
    });
    b.Method("_RcIsTerminated", [](py::handle self) {
        return !IsInvalid(self) && Combined(self, "isTerminated", true, "isAborting", false);
    });
    b.Method("_RcIsTerminating", [](py::handle self) {
        return !IsInvalid(self) && Combined(self, "isTerminating", false, "isAborting", true);
    });
    b.Method("_RcInstance", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::none() : Get(self, fRcInst);
    });
    b.Method("_RcPhasedXFInstance", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::none() : py::object(Get(self, fCbc).attr("phasedXFInst"));
    });
    b.Method("_RcTaskProfile", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::none() : Get(self, fRctp);
    });
    for (const Forward& c : kFaceCalls) {
        b.Method(c.name, [c](py::handle self) -> py::object {
            if (IsInvalid(self)) return FallbackOf(c.fb);
            py::object r = self.attr(c.member)();
            return c.fb == fbNone ? py::none() : r;
        });
    }
    b.Method("_RcSetError", [](py::handle self, py::object errorMsg_) {
        if (!IsInvalid(self)) self.attr("SetError")(errorMsg_);
    }, py::arg("self"), py::arg("errorMsg_"));
    b.Method("_RcSetErrorEC", [](py::handle self, py::object errorMsg_, py::object errCode_) {
        if (!IsInvalid(self)) self.attr("SetErrorEC")(errorMsg_, errCode_);
    }, py::arg("self"), py::arg("errorMsg_"), py::arg("errCode_"));
    b.Method("_RcSetFatalError", [](py::handle self, py::object errorMsg_) {
        if (!IsInvalid(self)) self.attr("SetFatalError")(errorMsg_);
    }, py::arg("self"), py::arg("errorMsg_"));
    b.Method("_RcSetFatalErrorEC", [](py::handle self, py::object errorMsg_, py::object errCode_) {
        if (!IsInvalid(self)) self.attr("SetFatalErrorEC")(errorMsg_, errCode_);
    }, py::arg("self"), py::arg("errorMsg_"), py::arg("errCode_"));
    b.Method("_RcStart", [](py::handle self, py::args args_, py::kwargs kwargs_) -> py::object {
        return IsInvalid(self) ? py::bool_(false) : py::object(self.attr("Start")(*args_, **kwargs_));
    });
    b.Method("_RcJoin", [](py::handle self, py::object maxWTime_) -> py::object {
        return IsInvalid(self) ? py::bool_(false) : py::object(self.attr("Join")(maxWTime_));
    }, py::arg("self"), py::arg("maxWTime_") = py::none());
    b.Method("_RcGetTaskData", [](py::handle self, py::object bDeser_) -> py::object {
        return IsInvalid(self) ? py::none() : py::object(self.attr("GetTaskOwnedData")(py::arg("bDeserialize_") = bDeser_));
    }, py::arg("self"), py::arg("bDeser_") = true);
    b.Method("_RcSetTaskData", [](py::handle self, py::object tskData_, py::object bSer_) {
        if (!IsInvalid(self)) self.attr("SetTaskOwnedData")(tskData_, py::arg("bSerialize_") = bSer_);
    }, py::arg("self"), py::arg("tskData_"), py::arg("bSer_") = false);
    b.Method("_RcSelfCheckSleep", [](py::handle self, py::object st_) -> py::object {
        return IsInvalid(self) ? py::bool_(false) : py::object(self.attr("SelfCheckSleep")(st_));
    }, py::arg("self"), py::arg("st_") = py::none());
    const py::object dc = refs->dontCare;
    b.Method("_RcSendMsg", [](py::handle self, py::object rxTask_, py::object msgLabelID_, py::object msgClusterID_,
                              py::object msgPayload_) -> py::object {
        if (MessagingDisabled()) return py::int_(0);
        py::object rx = rxTask_;
        if (zeqkit::IsInstance(rx, refs->iRCCommTask)) rx = rx.attr("taskUID");
        if (IsInvalid(self)) return py::int_(0);
        return MsgCtl().attr("_SendXMsg")(rx, py::arg("lblID_") = msgLabelID_, py::arg("clrID_") = msgClusterID_,
                                          py::arg("payload_") = msgPayload_);
    }, py::arg("self"), py::arg("rxTask_"), py::arg("msgLabelID_") = dc, py::arg("msgClusterID_") = dc,
       py::arg("msgPayload_") = py::none());
    b.Method("_RcBroadcastMsg", [](py::handle self, py::object msgLabelID_, py::object msgClusterID_,
                                   py::object msgPayload_) -> py::object {
        if (MessagingDisabled() || IsInvalid(self)) return py::int_(0);
        return MsgCtl().attr("_BroadcastXMsg")(msgLabelID_, py::arg("clrID_") = msgClusterID_,
                                               py::arg("payload_") = msgPayload_);
    }, py::arg("self"), py::arg("msgLabelID_"), py::arg("msgClusterID_") = dc, py::arg("msgPayload_") = py::none());
    b.Method("_RcTriggerExtQProc", [](py::handle self) -> py::object {
        if (MessagingDisabled()) return py::int_(-1);
        if (IsInvalid(self)) return py::int_(0);
        return self.attr("TriggerExternalQueueProcessing")();
    });
    b.Method("_SetUpBase", [](py::handle self, py::handle cbCase_, py::handle rctMirror_, py::handle rctInst_,
                              py::handle /*penvl_*/) { SetUpBase(self, cbCase_, rctMirror_, rctInst_); },
             py::arg("self"), py::arg("cbCase_"), py::arg("rctMirror_"), py::arg("rctInst_"),
             py::arg("penvl_") = py::none());
    const auto none = py::none();
    b.Static("_EvaluateCtor", &EvaluateCtor, py::arg("xtInst_"), py::arg("rctInst_"), py::arg("aliasn_") = none,
             py::arg("cbRun_") = none, py::arg("cbSetup_") = none, py::arg("cbTeardown_") = none,
             py::arg("cbProcExtMsg_") = none, py::arg("cbProcIntMsg_") = none, py::arg("cbPhXFInst_") = none,
             py::arg("bSTask_") = false, py::arg("bMTask_") = false, py::arg("bMsgTask_") = false,
             py::arg("bBlockingExtQ_") = false, py::arg("bGenericParam_") = false, py::arg("runFreq_") = 0,
             py::arg("rctClassName_") = none);
    b.Method("_ToString", [](py::handle self) { return ToString(self); });
    b.Method("_CleanUp", [](py::handle self) { CleanUp(self); });
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Property("__asXTask", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); });
    py::object cls = b.Build();
    zeqkit::AddMethods(cls, g_phases);
    refs->agentCls = cls;
}


// ------------------------------------------------------------ the agents

// The constructor parameters past the first two, in order: the names under
// which _EvaluateCtor takes them, and their defaults.
constexpr const char* kCtorNames[] = {"justIgnore_", "rctInst_", "aliasn_", "cbRun_", "cbSetup_", "cbTeardown_",
                                      "cbProcExtMsg_", "cbProcIntMsg_", "cbPhXFInst_", "bSTask_", "bMsgTask_",
                                      "bBlockingExtQ_", "bGenericParam_", "runFreq_"};
constexpr int kCtorParams = sizeof(kCtorNames) / sizeof(kCtorNames[0]);
constexpr int kMsgTaskParam = 10;  // bMsgTask_

// The refusals of the agents' constructor: 0 to go on, 1 refused (reported
// where a report is due). Throws what a report or a test raises. A front-end
// object of the wrong kind is the caller's mistake: a user error with its
// text (the task is not created), not a fatal error of the framework.
bool RefuseFrontEnd(const char* textId, const py::handle& rctInst) {
    py::object msg = Text(textId).attr("format")(py::type::handle_of(rctInst).attr("__name__"));
    refs->logport.attr("_XLogErrorEC")(refs->errCodes.attr("UE_00232"), msg);
    return true;
}

bool Refused(const py::handle& rctInst, bool msgTask) {
    if (msgTask) {
        if (MessagingDisabled()) return true;  // the share has warned
        if (!zeqkit::IsInstance(rctInst, refs->iRCCommTask)) return RefuseFrontEnd("eLogMsg_XRCTAgent_TID_003", rctInst);
        return false;
    }
    if (!zeqkit::IsInstance(rctInst, refs->iRCTask)) return RefuseFrontEnd("eLogMsg_XRCTAgent_TID_002", rctInst);
    return false;
}

// The constructor of both agents; mainTask selects the task initialiser and
// the main-task flag handed to the evaluation.
void AgentInit(py::handle self, const py::handle* a, bool mainTask) {
    (void)zeqkit::Truth(a[0]);  // the class selector: only its truth test may raise
    refs->agentCls.attr("__init__")(self);
    py::object cbc = py::none(), cfg = py::none(), mirror = py::none(), inst = py::none();
    const py::handle rctInst = a[1];
    if (!Refused(rctInst, zeqkit::Truth(a[kMsgTaskParam]))) {
        // _EvaluateCtor(self, rctInst_, <the rest by keyword>, bMTask_, rctClassName_)
        PyObject* argv[2 + kCtorParams] = {self.ptr(), rctInst.ptr()};
        int n = 2;
        for (int i = 2; i < kCtorParams; ++i) argv[n++] = a[i].ptr();
        argv[n++] = mainTask ? Py_True : Py_False;
        py::object className = py::type::handle_of(rctInst).attr("__name__");
        argv[n++] = className.ptr();
        py::object evaluate = refs->agentCls.attr("_EvaluateCtor");
        py::object triple = zeqkit::Own(PyObject_Vectorcall(evaluate.ptr(), argv, 2, refs->evaluateKwNames.ptr()));
        py::tuple t = py::reinterpret_borrow<py::tuple>(zeqkit::Own(PySequence_Tuple(triple.ptr())));
        if (t.size() != 3) throw py::value_error("_EvaluateCtor() must answer three values");
        cbc = t[0];
        cfg = t[1];
        mirror = t[2];
        if (!cfg.is_none()) {
            cfg.attr("_utaskMirror") = mirror;
            (mainTask ? refs->xMainTask : refs->xTask).attr("__init__")(self, py::arg("taskConfig_") = cfg);
            inst = py::reinterpret_borrow<py::object>(rctInst);
        }
    }
    self.attr(ZEQ_NAME("_SetUpBase"))(cbc, mirror, inst);
}

// The phase callbacks of the agents: the base's phase operations (in the
// order of g_phases) under the names of the task's callbacks, so that each
// routes there natively with the arguments as they came.
constexpr const char* kAgentPhases[][2] = {
    {"SetUpXTask", "The set-up phase: the task's set-up callable."},
    {"RunXTask", "The run phase: the task's run callable."},
    {"TearDownXTask", "The tear-down phase: the task's tear-down callable."},
    {"ProcessExternalMessage", "An external message: the task's message callable."},
};
constexpr int kPhases = sizeof(kAgentPhases) / sizeof(kAgentPhases[0]);
PyMethodDef g_agentPhases[kPhases + 1] = {};

void FillAgentPhases() {
    for (int i = 0; i < kPhases; ++i)
        g_agentPhases[i] = {kAgentPhases[i][0], g_phases[i].ml_meth, g_phases[i].ml_flags, kAgentPhases[i][1]};
}

void DefineAgent(py::module_& m, const char* name, const py::object& xtaskBase, bool mainTask,
                 const py::object& override) {
    ClassBuilder b(m, name, py::make_tuple(xtaskBase, refs->agentCls));
    b.Doc(mainTask ? "The agent of the main callback task: routes the task's phases to its callables."
                   : "The agent of a callback task: routes the task's phases to its callables.");
    b.Slots({});
    const auto none = py::none();
    auto init = [mainTask](py::handle self, py::handle justIgnore_, py::handle rctInst_, py::handle aliasn_,
                           py::handle cbRun_, py::handle cbSetup_, py::handle cbTeardown_, py::handle cbProcExtMsg_,
                           py::handle cbProcIntMsg_, py::handle cbPhXFInst_, py::handle bSTask_, py::handle bMsgTask_,
                           py::handle bBlockingExtQ_, py::handle bGenericParam_, py::handle runFreq_) {
        const py::handle a[kCtorParams] = {justIgnore_, rctInst_, aliasn_, cbRun_, cbSetup_, cbTeardown_,
                                           cbProcExtMsg_, cbProcIntMsg_, cbPhXFInst_, bSTask_, bMsgTask_,
                                           bBlockingExtQ_, bGenericParam_, runFreq_};
        AgentInit(self, a, mainTask);
    };
    b.Method("__init__", init, py::arg("self"), py::arg("justIgnore_"), py::arg("rctInst_"), py::arg("aliasn_") = none,
             py::arg("cbRun_") = none, py::arg("cbSetup_") = none, py::arg("cbTeardown_") = none,
             py::arg("cbProcExtMsg_") = none, py::arg("cbProcIntMsg_") = none, py::arg("cbPhXFInst_") = none,
             py::arg("bSTask_") = false, py::arg("bMsgTask_") = false, py::arg("bBlockingExtQ_") = false,
             py::arg("bGenericParam_") = false, py::arg("runFreq_") = 0);
    // The text form is the base's, taken from it explicitly.
    b.Attr("__str__", py::reinterpret_borrow<py::object>(refs->agentCls.attr("__dict__")["__str__"]));
    for (PyMethodDef* def = g_agentPhases; def->ml_name; ++def) b.Attr(def->ml_name, py::none());
    py::object cls = b.Build();
    zeqkit::AddMethods(cls, g_agentPhases);
    for (PyMethodDef* def = g_agentPhases; def->ml_name; ++def)
        cls.attr(def->ml_name) = override(cls.attr("__dict__")[def->ml_name]);
}

}  // namespace

ZEQKIT_MODULE(rctaskdelegate, m) {
    m.doc() = "The agent base of callback-based tasks and its read-only profile view.";
    Refs& r = refs.Create();
    const py::object api = zeqkit::Import("zeqkitrte.api");
    for (const char* n : {"EExecutionCmdID", "EXmsgPredefinedID", "ITaskProfile", "IRCTask", "IRCCommTask"})
        m.attr(n) = api.attr(n);
    r.stopCmd = api.attr("EExecutionCmdID").attr("STOP");
    r.dontCare = api.attr("EXmsgPredefinedID").attr("DontCare");
    const py::object iTaskProfile = api.attr("ITaskProfile");
    r.iTaskProfileInit = iTaskProfile.attr("__init__");
    r.iRCTask = api.attr("IRCTask");
    r.iRCCommTask = api.attr("IRCCommTask");
    r.rcTaskCls = api.attr("RCTask");
    r.sAgentLink = zeqkit::Intern("_RCTask__agent");
    r.svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("svcsshare") = r.svcsshare;
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = r.vlogport;
    m.attr("logport") = r.logport;
    r.cbEntryCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.xcbentry", "_XCbEntry");
    r.xcb = zeqkit::capi::ImportXcbEntryApi();
    if (!r.xcb) throw py::error_already_set();
    r.xtCfgCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.xtaskconfext", "_XTaskConfExt");
    r.commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    const py::object override = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.mirrorCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskdefs", "_UTaskMirror");
    r.xTask = zeqkit::ImportFrom(m, "_rfwg.apigatee", "_XTask");
    r.xMainTask = zeqkit::ImportFrom(m, "_rfwg.apigatee", "_XMainTask");
    r.text.Load();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    m.attr("_ECoreTextID") = r.text.Ids();
    r.disabledAnnex = r.text.Ids().attr("eMisc_Shared_Disabled_Subsys_Msg");
    for (int f = 0; f < kFields; ++f) r.keys[f] = zeqkit::Intern(zeqkit::MangleName("_RCTAgentBase", kFieldNames[f]).c_str());
    r.sIsDetachedFromFW = zeqkit::Intern("isDetachedFromFW");
    r.sIsGeneric = zeqkit::Intern("isGeneric");

    {
        py::list kw;
        for (int i = 2; i < kCtorParams; ++i) kw.append(py::str(kCtorNames[i]));
        kw.append(py::str("bMTask_"));
        kw.append(py::str("rctClassName_"));
        r.evaluateKwNames = py::tuple(kw);
    }

    DefineProfile(m, iTaskProfile);
    DefineAgentBase(m);
    FillAgentPhases();
    DefineAgent(m, "_RCTAgent", r.xTask, false, override);
    DefineAgent(m, "_RCMTAgent", r.xMainTask, true, override);
}
