// The user task _ClientTask: the framework-side object behind one front-end
// task object.
//
// Construction (on the application thread that builds the front-end task)
// refuses foreign agents, a shutdown and a lifecycle with errors, validates
// the application's task object against its configuration, books the task
// id, completes the alias name, creates or takes over the mirror, creates
// the connection, copies the frozen profile back into the caller's
// configuration, records a main task and binds the mirror. A refused
// construction reports its reason and leaves the task invalid; it raises
// nothing of its own.
//
// The two fields __utm (mirror) and __xf (front-end task object) are slots
// written only by the constructor (zeqkit::SlotFields). Everything else is
// reached through the mirror: the connection while connected, the mirror's
// last state afterwards. The state queries are asked every cycle from the
// user's run function: they are native getters that read the mirror slot
// once, take the connection from the mirror once and ask it by interned
// name. The remaining operations forward to the connection or the mirror.
//
// The connection module comes later in the build order of the package and
// imports nothing of this one at load; it is imported at each construction
// that reaches it (a module already loaded is one dictionary look-up), and
// the message class on the first message sent.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/clienttask.hpp>
#include <zeqkit/capi/clienttaskconn.hpp>
#include <zeqkit/capi/clienttaskdefs.hpp>
#include <zeqkit/capi/coreapiconnap.hpp>
#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/taskadmin.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/threadalive.hpp>
#include <zeqkit/timespan.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <optional>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr const char* kConnModule = "_rfw.fwssys.fwmt.utask.clienttaskconn";
constexpr const char* kXMsgModule = "_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl";

enum Field { kUTM = 0, kXF = 1 };

struct Refs {
    py::object cls;
    py::object iUTAgent, iTaskConfig, iClientTaskInit;
    py::object mirrorCls, confExtCls, compoundTUID;
    py::object logport, svcsshare, svcSShare, errCodes, taskTools, baseTools, apiIDs;
    py::object taskMgrCls;   // taskadmin._TaskManager: its _theTMgrImpl is what _TaskAdmin() answers
    py::object timeoutCls;   // waitlimit._Timeout
    py::object lstBCN;       // the two default-callback class names
    const zeqkit::capi::CoreApiConnApApi* ap = nullptr;
    zeqkit::TextDb text;
    zeqkit::SlotFields f;
    zeqkit::CodeReport report;
    std::atomic<PyObject*> xmsgModule{nullptr};
    // Identity of the main task's front-end object; 0 while none is
    // recorded. Written once per process by the constructor of a main task.
    std::atomic<long long> sgltnID{0};
    std::atomic<bool> sgltnSet{false};
    PyObject *sMrUTConn, *sIsUTConnected, *sMrAliasName, *sMrUTaskUID, *sMrUTaskName, *sMrUTaskProfile;
    PyObject *sTaskConfig, *sCurIter, *sCurrentError, *sIsRunning, *sTaskUID, *sUtConn, *sSendXMsg;
    PyObject *sIsDetached, *sXMsgObjImpl, *sGetTask, *sTheTMgrImpl;
    // The reads and the call of a send (per message): through the C getter
    // or method the object's class holds under the name, by the name once
    // the class holds anything else.
    zeqkit::KeptGetter txDetached, txUID, taskRunning, taskConn;
    zeqkit::KeptMethod connSend;
    // The task manager's table (its module loads after this one).
    zeqkit::LoadedApi<zeqkit::capi::TaskAdminApi> taskAdmin{zeqkit::capi::kTaskAdminModule,
                                                            zeqkit::capi::kTaskAdminApiName,
                                                            zeqkit::capi::kTaskAdminApiVersion};
    // The connection's table (its module loads after this one).
    zeqkit::LoadedApi<zeqkit::capi::ClientTaskConnApi> connApi{zeqkit::capi::kClientTaskConnApiKey};
    zeqkit::LoadedApi<zeqkit::capi::ClientTaskDefsApi> defsApi{zeqkit::capi::kClientTaskDefsApiKey};
    // The message headers' table: _theTMgrImpl read from their snapshot.
    zeqkit::LoadedApi<zeqkit::capi::CoreMessageHdrApi> hdrApi{zeqkit::capi::kCoreMessageHdrApiKey};
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ hot reads

// What the state queries read of the mirror and of the connection, as their
// classes hold them: through the getters while an object's class keeps
// them, by name otherwise. The mirror's are bound at load, the connection's
// by the first construction that imports its module (null until then).
enum MirrorRead : int { mrConn = 0, mrTaskUID, kMirrorReadCount };
constexpr const char* kMirrorReadNames[kMirrorReadCount] = {"mrUTConn", "mrUTaskUID"};
enum ConnRead : int { crConnected = 0, crTaskConfig, crIter, crFirstState, kConnReadCount = crFirstState + 9 };
constexpr const char* kConnReadNames[kConnReadCount] = {
    "_isUTConnected", "_taskConfig",  "_curRunPhaseIterationNo", "_isStarted",  "_isPendingRun", "_isRunning",
    "_isDone",        "_isCanceled",  "_isFailed",               "_isStopping", "_isCanceling",  "_isAborting"};
zeqkit::KeptOnClasses g_mirrorReads;
// Which of the mirror's members bound at load are its class's own getters
// (bit i for read i), set at load: one replaced before the load is called,
// never answered in place.
int g_mirrorOwn = 0;
std::atomic<const zeqkit::KeptOnClasses*> g_connReads{nullptr};  // kept for the process once bound

void BindConnReads(PyObject* connCls) {
    if (g_connReads.load(std::memory_order_acquire) || !PyType_Check(connCls)) return;
    auto k = std::make_unique<zeqkit::KeptOnClasses>();
    k->Bind(reinterpret_cast<PyTypeObject*>(connCls), kConnReadNames, kConnReadCount);  // throws: nothing kept
    const zeqkit::KeptOnClasses* expected = nullptr;
    if (g_connReads.compare_exchange_strong(expected, k.get(), std::memory_order_acq_rel)) k.release();
}
PyObject* ConnGet(PyObject* cc, int i) {
    const zeqkit::KeptOnClasses* k = g_connReads.load(std::memory_order_acquire);
    if (k) return k->ReadOn(i, cc);
    Ref name(PyUnicode_InternFromString(kConnReadNames[i]));
    return name ? PyObject_GetAttr(cc, name.get()) : nullptr;
}
int ConnTruth(PyObject* cc, int i) {
    Ref v(ConnGet(cc, i));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// Whether the class owner answers each read i with bit i set in which that
// k holds through one C getter of its own: a member replaced before the
// binding (bound on first use) is never taken for the class's own.
bool OwnGetters(const zeqkit::KeptOnClasses& k, PyTypeObject* owner, unsigned long long which) {
    getter g = nullptr;
    for (int i = 0; which >> i; ++i) {
        if (!((which >> i) & 1u)) continue;
        PyObject* d = k.Found(i);
        if (!Py_IS_TYPE(d, &PyGetSetDescr_Type) || PyDescr_TYPE(d) != owner) return false;
        getter gi = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset->get;
        if (!gi || (g && gi != g)) return false;
        g = gi;
    }
    return true;
}

// The mirror, or null for an invalid task (new reference).
PyObject* Mirror(PyObject* self) {
    PyObject* m = refs->f.Get(self, kUTM);
    if (m == Py_None) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

// The mirror borrowed, or null for an invalid task: the constructor stores
// it once over None and nothing replaces it (the slot is read-only from
// Python), so it lives as long as self, which the caller holds. No lock of
// self is taken: another task's thread reads it per message it sends there.
PyObject* MirrorBorrowed(PyObject* self) {
    PyObject* m = refs->f.Ptr(self, kUTM);
    return m == Py_None ? nullptr : m;
}

// The connection of a mirror while it reports itself connected: a new
// reference, null (no error) without one, or -1 in *err with an error set.
PyObject* ConnOf(PyObject* mirror, bool* err) {
    *err = false;
    Ref cc(g_mirrorReads.ReadOn(mrConn, mirror));
    if (!cc) {
        *err = true;
        return nullptr;
    }
    if (cc.get() == Py_None) return nullptr;
    const int t = ConnTruth(cc.get(), crConnected);
    if (t < 0) {
        *err = true;
        return nullptr;
    }
    return t == 1 ? cc.release() : nullptr;
}

enum Query {
    qAttached, qStarted, qPendingRun, qRunning, qDone, qCanceled, qFailed, qStopping, qCanceling, qAborting,
    qTerminated, qTerminating, qTaskUID, qTaskName, qTaskConfig, qCurIter, qIsValid, qIsInvalid, qIsConnected,
    qUtConn, kQueryCount
};

struct StateQuery {
    const char* conn;    // the connection's query
    const char* mirror;  // the mirror's, or null: false without a connection
};
constexpr StateQuery kStateQueries[] = {
    {nullptr, nullptr},                 // qAttached
    {"_isStarted", "mrIsStarted"},      {"_isPendingRun", nullptr},          {"_isRunning", nullptr},
    {"_isDone", "mrIsDone"},            {"_isCanceled", "mrIsCanceled"},     {"_isFailed", "mrIsFailed"},
    {"_isStopping", "mrIsStopping"},    {"_isCanceling", "mrIsCanceling"},   {"_isAborting", "mrIsAborting"},
};
PyObject* g_mirrorNames[10] = {};

PyObject* Get(PyObject* self, void* closure);

PyObject* AskBool(PyObject* obj, PyObject* name) {
    const int t = zeqkit::AttrTruth(obj, name);
    return t < 0 ? nullptr : zeqkit::Bool(t == 1);
}

PyObject* StateOf(PyObject* self, Query q) {
    Ref m(Mirror(self));
    if (!m) return zeqkit::Bool(false);
    bool err;
    Ref cc(ConnOf(m.get(), &err));
    if (err) return nullptr;
    if (q == qAttached) return zeqkit::Bool(bool(cc));
    if (cc) {
        const int t = ConnTruth(cc.get(), crFirstState + (q - qStarted));
        return t < 0 ? nullptr : zeqkit::Bool(t == 1);
    }
    if (!g_mirrorNames[q]) return zeqkit::Bool(false);
    return AskBool(m.get(), g_mirrorNames[q]);
}

// The first of three state queries that answers true, each asked anew.
PyObject* AnyOf(PyObject* self, std::initializer_list<Query> qs) {
    for (Query q : qs) {
        PyObject* r = StateOf(self, q);
        if (r != Py_False) return r;
        Py_DECREF(r);
    }
    return zeqkit::Bool(false);
}

PyObject* Get(PyObject* self, void* closure) {
    const auto q = static_cast<Query>(reinterpret_cast<intptr_t>(closure));
    if (q <= qAborting) return StateOf(self, q);
    switch (q) {
        case qTerminated: return AnyOf(self, {qDone, qFailed, qCanceled});
        case qTerminating: return AnyOf(self, {qStopping, qCanceling, qAborting});
        case qIsValid:
        case qIsInvalid: {
            Ref m(Mirror(self));
            return zeqkit::Bool(bool(m) == (q == qIsValid));
        }
        case qTaskUID:
        case qTaskName: {
            Ref m(Mirror(self));
            if (!m) return Py_NewRef(Py_None);
            return q == qTaskUID ? g_mirrorReads.ReadOn(mrTaskUID, m.get()) : PyObject_GetAttr(m.get(), refs->sMrUTaskName);
        }
        default: break;
    }
    Ref m(Mirror(self));
    bool err;
    Ref cc(m ? ConnOf(m.get(), &err) : nullptr);
    if (m && err) return nullptr;
    switch (q) {
        case qIsConnected: return zeqkit::Bool(bool(cc));
        case qUtConn: return cc ? cc.release() : Py_NewRef(Py_None);
        case qTaskConfig:
            if (!m) return Py_NewRef(Py_None);
            return cc ? ConnGet(cc.get(), crTaskConfig) : PyObject_GetAttr(m.get(), refs->sMrUTaskProfile);
        case qCurIter: {
            if (!cc) return PyLong_FromLong(-1);
            PyObject* n = ConnGet(cc.get(), crIter);
            if (n == Py_None) {
                Py_DECREF(n);
                return PyLong_FromLong(-1);
            }
            return n;
        }
        default: return Py_NewRef(Py_None);
    }
}

#define ZEQ_CQ(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
PyGetSetDef g_getSets[] = {
    {"_isAttachedToFW", Get, nullptr, nullptr, ZEQ_CQ(qAttached)},
    {"_isStarted", Get, nullptr, nullptr, ZEQ_CQ(qStarted)},
    {"_isPendingRun", Get, nullptr, nullptr, ZEQ_CQ(qPendingRun)},
    {"_isRunning", Get, nullptr, nullptr, ZEQ_CQ(qRunning)},
    {"_isDone", Get, nullptr, nullptr, ZEQ_CQ(qDone)},
    {"_isCanceled", Get, nullptr, nullptr, ZEQ_CQ(qCanceled)},
    {"_isFailed", Get, nullptr, nullptr, ZEQ_CQ(qFailed)},
    {"_isStopping", Get, nullptr, nullptr, ZEQ_CQ(qStopping)},
    {"_isCanceling", Get, nullptr, nullptr, ZEQ_CQ(qCanceling)},
    {"_isAborting", Get, nullptr, nullptr, ZEQ_CQ(qAborting)},
    {"_isTerminated", Get, nullptr, nullptr, ZEQ_CQ(qTerminated)},
    {"_isTerminating", Get, nullptr, nullptr, ZEQ_CQ(qTerminating)},
    {"_taskUID", Get, nullptr, nullptr, ZEQ_CQ(qTaskUID)},
    {"_taskName", Get, nullptr, nullptr, ZEQ_CQ(qTaskName)},
    {"_taskConfig", Get, nullptr, nullptr, ZEQ_CQ(qTaskConfig)},
    {"_curRunPhaseIterationNo", Get, nullptr, nullptr, ZEQ_CQ(qCurIter)},
    {"_ClientTask__isValid", Get, nullptr, nullptr, ZEQ_CQ(qIsValid)},
    {"_ClientTask__isInvalid", Get, nullptr, nullptr, ZEQ_CQ(qIsInvalid)},
    {"_ClientTask__isConnected", Get, nullptr, nullptr, ZEQ_CQ(qIsConnected)},
    {"_ClientTask__utConn", Get, nullptr, nullptr, ZEQ_CQ(qUtConn)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ cold helpers

py::object Own(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object MirrorOf(py::handle self) {
    PyObject* m = Mirror(self.ptr());
    return m ? py::reinterpret_steal<py::object>(m) : py::object();
}
py::object ConnOf(py::handle self) { return Own(Get(self.ptr(), ZEQ_CQ(qUtConn))); }
bool IsAttached(py::handle self) { return Own(Get(self.ptr(), ZEQ_CQ(qIsConnected))).ptr() == Py_True; }
py::object ClassName(py::handle obj) { return py::type::handle_of(obj).attr("__name__"); }
py::object Code(const char* name) { return refs->errCodes.attr(name); }
py::str Text(const char* id) { return refs->text.Str(id); }

void XLogErrorEC(const char* code, py::handle msg) { refs->logport.attr("_XLogErrorEC")(Code(code), msg); }
void XLogFatalEC(const char* code, py::handle msg) { refs->logport.attr("_XLogFatalEC")(Code(code), msg); }
void XLogWarning(py::handle msg) { refs->logport.attr("_XLogWarning")(msg); }
void XLogDebug(py::handle msg) { refs->logport.attr("_XLogDebug")(msg); }

// ------------------------------------------------------------ validation

// A callback found on the front-end object counts as a default one when
// the class that defines it is one of the front-end task base classes.
// The native defaults are bound to their class, which their module holds
// under one of those names (the classes show their users other names);
// any other callback is known by its qualified name up to the first dot.
bool IsDefaultCallback(py::handle cb) {
    if (cb.is_none()) return false;
    if (PyCFunction_Check(cb.ptr())) {
        PyObject* owner = PyCFunction_GET_SELF(cb.ptr());
        py::object modName = py::getattr(cb, "__module__", py::none());
        if (owner && PyType_Check(owner) && py::isinstance<py::str>(modName)) {
            Ref mod(PyImport_GetModule(modName.ptr()));
            if (!mod && PyErr_Occurred()) throw py::error_already_set();
            if (mod)
                for (py::handle n : refs->lstBCN)
                    if (zeqkit::LookUp(py::handle(mod.get()), n).ptr() == owner) return true;
        }
    }
    py::object qn = py::getattr(cb, "__qualname__", py::none());
    if (!py::isinstance<py::str>(qn)) return false;
    py::object owner = qn.attr("split")(".", 1)[py::int_(0)];
    return zeqkit::Truth(refs->lstBCN.attr("__contains__")(owner));
}

// The name of obj's class as the user knows it: the API's own task classes
// (_XTask, _XMainTask) under their public names.
py::object PublicClassName(py::handle obj) {
    py::object name = ClassName(obj);
    if (zeqkit::Truth(refs->lstBCN.attr("__contains__")(name))) return name.attr("__getitem__")(py::slice(1, std::nullopt, std::nullopt));
    return name;
}

struct Validation {
    py::handle self;
    py::object xf;
    py::object className;  // the user task's own class: the default alias name
    // The class the user wrote (the front-end task's), which the texts name;
    // the public name for the API's own task classes.
    py::object shownName = xf.is_none() ? className : PublicClassName(xf);

    py::str FnName(const char* member) { return py::str(refs->apiIDs.attr(member).attr("functionName")); }
    py::object Callback(const py::str& name) { return py::getattr(xf, name, py::none()); }
    bool Overridden(const py::object& cb) { return !cb.is_none() && !IsDefaultCallback(cb); }

    bool AliasCompletion(py::handle p) {  // B
        if (!zeqkit::Truth(p.attr("isValid"))) return false;
        py::object an = p.attr("aliasName");
        const py::object idx = py::str(p.attr("_bookedTaskIndex"));
        if (an.is_none()) {
            const bool q = zeqkit::Truth(p.attr("isExternalQueueEnabled")) || zeqkit::Truth(p.attr("isInternalQueueEnabled"));
            const bool rc = zeqkit::Truth(p.attr("isRcTask"));
            const char* prefix = q ? (rc ? "eMisc_TNPrefix_CRCTask" : "eMisc_TNPrefix_CXTask")
                                   : (rc ? "eMisc_TNPrefix_RCTask" : "eMisc_TNPrefix_XTask");
            p.attr("aliasName") = Text(prefix).attr("__add__")(idx);
        } else if (py::isinstance<py::str>(an) && zeqkit::Truth(an.attr("endswith")("_"))) {
            p.attr("aliasName") = an.attr("__add__")(idx);
        }
        return zeqkit::Truth(p.attr("isValid"));
    }

    bool OneMainTask(py::handle p) {  // D
        if (zeqkit::Truth(p.attr("isMainTask")) && refs->sgltnSet.load(std::memory_order_acquire)) {
            XLogErrorEC("UE_00167", Text("eLogMsg_ClientTask_TID_006"));
            return false;
        }
        return true;
    }

    bool AliasName(py::handle p) {  // E
        py::object an = p.attr("aliasName");
        if (an.is_none()) {
            p.attr("aliasName") = className;
            return true;
        }
        if (!py::isinstance<py::str>(an)) {
            XLogErrorEC("UE_00168", Text("eLogMsg_ClientTask_TID_007").format(ClassName(an)));
            return false;
        }
        py::object trimmed = an.attr("strip")();
        if (py::len(trimmed) == 0) {
            p.attr("aliasName") = refs->baseTools.attr("_DeCapialize")(className);
            XLogWarning(Text("eLogMsg_ClientTask_TID_008").format(trimmed));
            return true;
        }
        if (!zeqkit::Truth(refs->taskTools.attr("IsValidAliasName")(trimmed))) {
            XLogErrorEC("UE_00268", Text("eLogMsg_ClientTask_TID_029").format(trimmed));
            return false;
        }
        return true;
    }

    // F, I, J: a callback switched by one profile property.
    bool Switched(py::handle p, const char* member, const char* prop, const char* code, const char* dbgText) {
        const py::str fn = FnName(member);
        py::object cb = Callback(fn);
        if (zeqkit::Truth(p.attr(prop))) {
            if (cb.is_none()) {
                XLogErrorEC(code, Text("eLogMsg_ClientTask_TID_011").format(shownName, fn));
                return false;
            }
            return true;
        }
        if (Overridden(cb)) XLogDebug(Text(dbgText).format(shownName, fn));
        return true;
    }

    bool ExternalMessages(py::handle p) {  // G
        const py::str fn = FnName("eProcessExternalMessage");
        py::object cb = Callback(fn);
        if (zeqkit::Truth(p.attr("isExternalQueueEnabled"))) {
            if (cb.is_none()) {
                XLogErrorEC("UE_00172", Text("eLogMsg_ClientTask_TID_011").format(shownName, fn));
                return false;
            }
            return true;
        }
        if (Overridden(cb)) XLogDebug(Text("eLogMsg_ClientTask_TID_012").format(shownName, fn));
        if (zeqkit::Truth(p.attr("isExternalQueueBlocking"))) {
            XLogErrorEC("UE_00171", Text("eLogMsg_ClientTask_TID_013").format(shownName));
            return false;
        }
        return true;
    }

    bool RunPhase(py::handle p) {  // H
        const py::str fn = FnName("eRunXTask");
        py::object cb = Callback(fn);
        bool expected;
        if (zeqkit::Truth(p.attr("isExternalQueueEnabled")) && zeqkit::Truth(p.attr("isExternalQueueBlocking"))) {
            expected = false;
            if (Overridden(cb)) XLogWarning(Text("eLogMsg_ClientTask_TID_022").format(shownName, fn));
        } else if (Overridden(cb)) {
            expected = true;
        } else {
            XLogErrorEC("UE_00173", Text("eLogMsg_ClientTask_TID_011").format(shownName, fn));
            return false;
        }
        if (expected != zeqkit::Truth(p.attr("isRunPhaseEnabled"))) {
            XLogFatalEC("FE_00922", Text("eLogMsg_ClientTask_TID_015").format(shownName, fn));
            return false;
        }
        return true;
    }

    bool Frequency(py::handle p) {  // K
        py::object v = p.attr("runPhaseFrequencyMS");
        if (zeqkit::Truth(v.attr("__lt__")(0))) {
            XLogErrorEC("UE_00176", Text("eLogMsg_ClientTask_TID_018").format(v, shownName));
            return false;
        }
        return true;
    }

    bool MaxProcessingTime(py::handle p) {  // L
        py::object v = p.attr("runPhaseMaxProcessingTimeMS");
        if (v.is_none() || !zeqkit::Truth(v.attr("__gt__")(0))) {
            XLogErrorEC("UE_00177", Text("eLogMsg_ClientTask_TID_021").format(v, shownName));
            return false;
        }
        return true;
    }

    // The validation: the accepted profile, or an empty object.
    py::object Run(py::handle xtcfg) {
        if (!zeqkit::IsInstance(xtcfg, refs->iTaskConfig) || !zeqkit::Truth(xtcfg.attr("isValid"))) {
            XLogErrorEC("UE_00165", Text("eLogMsg_ClientTask_TID_003").format(ClassName(xtcfg)));
            return py::object();
        }
        const bool made = !zeqkit::IsInstance(xtcfg, refs->confExtCls);
        py::object p = made ? refs->confExtCls(py::arg("xtCfg_") = xtcfg) : py::reinterpret_borrow<py::object>(xtcfg);
        auto fail = [&]() {
            if (made) p.attr("_CleanUp")();
            return py::object();
        };
        if (!zeqkit::Truth(p.attr("isValid"))) {
            XLogErrorEC("UE_00166", Text("eLogMsg_ClientTask_TID_004").format(p.attr("ToString")()));
            return fail();
        }
        p.attr("_BookTaskID")();
        const bool ok = AliasCompletion(p) && OneMainTask(p) && AliasName(p) &&
                        Switched(p, "eProcessInternalMessage", "isInternalQueueEnabled", "UE_00170",
                                 "eLogMsg_ClientTask_TID_010") &&
                        ExternalMessages(p) && RunPhase(p) &&
                        Switched(p, "eSetUpXTask", "isSetupPhaseEnabled", "UE_00174", "eLogMsg_ClientTask_TID_016") &&
                        Switched(p, "eTearDownXTask", "isTeardownPhaseEnabled", "UE_00175",
                                 "eLogMsg_ClientTask_TID_017") &&
                        Frequency(p) && MaxProcessingTime(p);
        return ok ? p : fail();
    }
};

// ------------------------------------------------------------ construction

bool ShutdownEngaged() { return zeqkit::Truth(refs->svcsshare.attr("_HMDivCF")().attr("_HMLZAC")()); }

void Init(py::handle self, py::handle uta_, py::handle xtCfg_) {
    // A repeated __init__ never replaces the state of a live user task.
    if (refs->f.Ptr(self.ptr(), kUTM)) return;
    refs->f.Put(self.ptr(), kXF, Py_None);
    refs->f.Put(self.ptr(), kUTM, Py_None);
    refs->iClientTaskInit(self);

    if (!zeqkit::IsInstance(uta_, refs->iUTAgent)) {
        if (refs->report.Report(true, "VFE_00970") < 0) throw py::error_already_set();
        return;
    }
    if (ShutdownEngaged()) {
        // Refused with its reason: a start after the framework has stopped
        // would otherwise answer False without a word.
        XLogErrorEC("UE_00164", Text("eLogMsg_ClientTask_TID_028"));
        return;
    }
    const bool errorFree = zeqkit::Truth(Own(refs->ap->IsLcErrorFree()));
    if (ShutdownEngaged()) {
        XLogErrorEC("UE_00164", Text("eLogMsg_ClientTask_TID_028"));
        return;
    }
    if (!errorFree) {
        XLogErrorEC("UE_00163", Text("eLogMsg_ClientTask_TID_027"));
        return;
    }
    py::object xf = uta_.attr("_xtInst");
    refs->f.Put(self.ptr(), kXF, xf.ptr());

    Validation v{self, xf, ClassName(self)};
    py::object prf = v.Run(xtCfg_);
    if (!prf) {
        refs->f.Put(self.ptr(), kXF, Py_None);
        return;
    }
    // Mirror: the one linked to the profile, or a new one.
    py::object mr = prf.attr("_utaskMirror");
    if (!zeqkit::IsInstance(mr, refs->mirrorCls))
        mr = refs->mirrorCls(uta_, xtCfg_, py::str(prf.attr("aliasName")));
    mr.attr("_mrTaskCompUID") = refs->compoundTUID(prf.attr("_bookedTaskID"), prf.attr("_bookedTaskIndex"));
    py::object an = mr.attr("mrAliasName");
    if (an.is_none() || (py::isinstance<py::str>(an) && zeqkit::Truth(an.attr("endswith")("_"))))
        mr.attr("mrAliasName") = py::str(prf.attr("aliasName"));

    py::object connCls = zeqkit::Import(kConnModule).attr("_ClientTaskConn");
    BindConnReads(connCls.ptr());
    py::object conn = connCls(mr, prf);
    if (!zeqkit::Truth(conn.attr("_isUTConnected"))) {
        refs->f.Put(self.ptr(), kXF, Py_None);
        XLogFatalEC("FE_00921", Text("eLogMsg_ClientTask_TID_002").format(v.shownName));
        return;
    }
    // The mirror is stored once, over None, and kept for the task's life:
    // a read of it by another thread may borrow it (MirrorBorrowed).
    refs->f.Put(self.ptr(), kUTM, mr.ptr());
    // Copy back into the caller's configuration (which freezes it).
    py::object given = mr.attr("mrUTaskProfile");
    if (!zeqkit::IsInstance(given, refs->confExtCls) && !zeqkit::Truth(given.attr("isFrozen")))
        given.attr("_AssignProfile")(prf);
    if (zeqkit::Truth(prf.attr("isMainTask"))) {
        py::object xti = uta_.attr("_xtInst");
        refs->sgltnID.store(reinterpret_cast<intptr_t>(xti.ptr()), std::memory_order_release);
        refs->sgltnSet.store(true, std::memory_order_release);
        refs->cls.attr("_ClientTask__sgltnID") = py::int_(reinterpret_cast<intptr_t>(xti.ptr()));
        refs->svcSShare.attr("_SetMainXTask")(xti);
    }
    mr.attr("_MrUpdateConn")(conn, uta_, xtCfg_.attr("isSyncTask"));
}

// ------------------------------------------------------------ forwarding

py::object Start(py::handle self, py::args args, py::kwargs kwargs) {
    py::object cc = ConnOf(self);
    if (cc.is_none()) return py::bool_(false);
    return cc.attr("_StartUTask")(*args, **kwargs);
}

py::object Stop(py::handle self, py::object bCancel_, py::object bCleanupDriver_) {
    py::object cc = ConnOf(self);
    if (cc.is_none()) return py::bool_(false);
    return cc.attr("_StopUTask")(py::arg("bCancel_") = bCancel_, py::arg("bCleanupDriver_") = bCleanupDriver_);
}

// A user task whose run has ended is detached from its connection by its
// own thread, right after that thread passed the final state on to the
// mirror. The task manager still holds the table entry of the framework task
// that drove it (and what it made for it: the client-task runnable, the
// connection, the queues); a join settles that entry at once, by the task's
// id: the manager joins the ended host thread (whose last steps may still
// run) within the caller's time-out and releases the entry, instead of
// leaving it to the monitor's aging.
//
// The caller's time-out as the manager takes it: None (no limit), a
// _Timeout as given, or one made of milliseconds (an int) or seconds (a
// float). A value the connection would refuse gives the thread the short
// while it is given anyway: the task has ended, and its join is no error.
void SettleEnded(py::handle self, py::handle timeout_) {
    py::object uid = self.attr("_taskUID");
    if (uid.is_none()) return;
    py::object tmgr = refs->taskMgrCls.attr(refs->sTheTMgrImpl);
    if (tmgr.is_none()) return;  // withdrawn: the withdrawal released everything
    PyObject* t = timeout_.ptr();
    if (t == Py_None || zeqkit::IsInstance(timeout_, refs->timeoutCls)) {
        tmgr.attr("_JoinTask")(uid, py::arg("timeout_") = timeout_);
        return;
    }
    const zeqkit::TimeoutArg kind = zeqkit::ClassifyTimeoutArg(t);
    if (kind == zeqkit::TimeoutArg::kError) throw py::error_already_set();
    // What the join of a live task refuses waits the default of an ended task's join.
    const bool usable = kind == zeqkit::TimeoutArg::kMS || kind == zeqkit::TimeoutArg::kSec;
    py::object fallback = py::int_(static_cast<long long>(zeqkit::kEndedHostJoinSec * 1000.0));
    py::object to = py::reinterpret_steal<py::object>(zeqkit::NewTimeoutOf(
        refs->timeoutCls.ptr(), usable ? kind : zeqkit::TimeoutArg::kMS, usable ? t : fallback.ptr()));
    if (!to) throw py::error_already_set();
    try {
        tmgr.attr("_JoinTask")(uid, py::arg("timeout_") = to);
    } catch (...) {
        to.attr("CleanUp")();
        throw;
    }
    to.attr("CleanUp")();
}

bool EndedAndDetached(py::handle self) {
    return !IsAttached(self) && zeqkit::Truth(self.attr("_isTerminated"));
}

py::object Join(py::handle self, py::object timeout_) {
    py::object cc = ConnOf(self);
    if (!cc.is_none()) {
        py::object r = cc.attr("_JoinUTask")(timeout_);
        // A join that met the task's end on its way (the mirror detached
        // meanwhile) answers as the join of an ended task.
        if (zeqkit::Truth(r) || !EndedAndDetached(self)) return r;
    }
    if (EndedAndDetached(self)) SettleEnded(self, timeout_);
    return py::bool_(true);
}

py::object SelfCheck(py::handle self) {
    py::object cc = ConnOf(self);
    if (cc.is_none()) return py::bool_(false);
    return py::bool_(!zeqkit::Truth(cc.attr("_PcSelfCheck")().attr("_isScrNOK")));
}

py::object CurrentError(py::handle self) {
    py::object cc = ConnOf(self);
    return cc.is_none() ? py::none() : py::object(cc.attr("_currentError"));
}

py::object ToString(py::handle self, py::object bCompact_) {
    py::object cn = ClassName(self);
    py::object mr = MirrorOf(self);
    if (!mr) return cn;
    py::object cc = ConnOf(self);
    py::object state;
    if (!cc.is_none()) {
        state = cc.attr("_utXStateToString");
    } else {
        py::object xs = mr.attr("_mrUTaskXState");
        state = xs.is_none() ? py::str("None") : py::str(xs.attr("compactName"));
    }
    py::object name = self.attr("_taskName"), uid = self.attr("_taskUID");
    if (zeqkit::Truth(bCompact_)) return py::str("{}({}, uid={}, state={})").format(cn, name, uid, state);
    return py::str("{}({}, uid={}, state={}, alias={}, cuid={})")
        .format(cn, name, uid, state, mr.attr("mrAliasName"), mr.attr("_mrTaskCompUID"));
}

void DetachFromFW(py::handle self) {
    if (!MirrorOf(self)) return;
    py::object cfg = self.attr("_taskConfig");
    if (!cfg.is_none() && zeqkit::Truth(cfg.attr("isMainTask"))) refs->svcSShare.attr("_SetMainXTask")(py::none());
    py::object cc = ConnOf(self);
    if (!cc.is_none()) cc.attr("_DisconnectUTask")(py::arg("bDetachApiRequest_") = true);
}

// The caller checks of the error calls: the connection when the calling
// thread's task is this one; true (nothing to do) or false (refused, with
// the report given) otherwise. Sets *cc to the connection to call.
enum class Gate { kPass, kTrue, kFalse };
Gate ErrorCallGate(py::handle self, py::object& cc, const char* code, const char* textID) {
    if (!MirrorOf(self)) return Gate::kFalse;
    if (!IsAttached(self)) return Gate::kTrue;
    cc = ConnOf(self);
    if (cc.is_none()) return Gate::kFalse;
    py::object cur = Own(refs->ap->GetCurXTask());
    if (cur.is_none()) return Gate::kTrue;
    py::object uid = self.attr("_taskUID");
    if (!zeqkit::Eq(cur.attr("taskUID"), uid)) {
        XLogErrorEC(code, Text(textID).format(uid));
        return Gate::kFalse;
    }
    return Gate::kPass;
}

py::object ClearCurrentError(py::handle self) {
    py::object cc;
    switch (ErrorCallGate(self, cc, "UE_00004", "eLogMsg_ClientTask_TID_014")) {
        case Gate::kTrue: return py::bool_(true);
        case Gate::kFalse: return py::bool_(false);
        case Gate::kPass: break;
    }
    return cc.attr("_ClearCurrentError")();
}

void SetTaskError(py::handle self, py::object bFatal_, py::object errMsg_, py::object errCode_) {
    py::object cc;
    const bool fatal = zeqkit::Truth(bFatal_);
    if (ErrorCallGate(self, cc, "UE_00005", fatal ? "eLogMsg_ClientTask_TID_026" : "eLogMsg_ClientTask_TID_025") ==
        Gate::kPass)
        cc.attr("_SetTaskError")(bFatal_, errMsg_, errCode_);
}

py::object TriggerQueueProcessing(py::handle self, py::object bExtQueue_) {
    const py::int_ refused(-1);
    if (zeqkit::Truth(refs->svcsshare.attr("_WarnOnDisabledSubsysMsg")())) return refused;
    if (!MirrorOf(self) || !IsAttached(self)) return refused;
    py::object cc = ConnOf(self);
    if (cc.is_none()) return refused;
    const bool ext = zeqkit::Truth(bExtQueue_);
    py::object queue = Text(ext ? "eMisc_QueueType_External" : "eMisc_QueueType_Internal");
    py::object cfg = self.attr("_taskConfig");
    py::object uid = self.attr("_taskUID");
    if (!ext && !zeqkit::Truth(cfg.attr("isInternalQueueEnabled"))) {
        XLogErrorEC("UE_00006", Text("eLogMsg_ClientTask_TID_005").format(queue));
        return refused;
    }
    if (ext && !zeqkit::Truth(cfg.attr("isExternalQueueEnabled"))) {
        XLogErrorEC("UE_00007", Text("eLogMsg_ClientTask_TID_005").format(queue));
        return refused;
    }
    if (ext && zeqkit::Truth(cfg.attr("isExternalQueueBlocking"))) {
        XLogErrorEC("UE_00008", Text("eLogMsg_ClientTask_TID_023").format(uid));
        return refused;
    }
    py::object cur = Own(refs->ap->GetCurXTask());
    if (cur.is_none()) return refused;
    if (!zeqkit::Eq(cur.attr("taskUID"), uid)) {
        XLogErrorEC("UE_00009", Text("eLogMsg_ClientTask_TID_024").format(queue));
        return refused;
    }
    return cc.attr("_TriggerQueueProcessing")(bExtQueue_);
}

// ------------------------------------------------------------ native table

// What a send reads of a user task: the six properties below answered from
// one read of the mirror and of its connection, as each property's getter
// answers it, while the task is exactly of this class and the class keeps
// those getters.
constexpr const char* kFactNames[] = {"_isAttachedToFW", "_taskUID", "_isRunning", "_isStopping", "_isCanceling",
                                      "_taskConfig"};
zeqkit::KeptOnClasses g_factReads;  // bound once the class is complete
zeqkit::capi::ClientTaskApi g_api{};

// The state query q of the connection cc (connected) or, without one, of the
// mirror m: 1, 0, -1 with an error set.
int ActiveOf(PyObject* m, PyObject* cc, Query q) {
    if (cc) return ConnTruth(cc, crFirstState + (q - qStarted));
    return g_mirrorNames[q] ? zeqkit::AttrTruth(m, g_mirrorNames[q]) : 0;
}

// The connection's reads of a send from its table: 1 (out filled), 0 while
// cc is not exactly the native connection or its class holds other members
// under those names than its own getters (read each through its getter),
// -1 with an error set.
constexpr unsigned long long kConnFactReads =
    (1ull << crConnected) | (1ull << crTaskConfig) | (1ull << (crFirstState + (qRunning - qStarted))) |
    (1ull << (crFirstState + (qStopping - qStarted))) | (1ull << (crFirstState + (qCanceling - qStarted)));
// Whether the members bound are the connection class's own getters: -1 not
// known yet (both bound once, so every thread finds the same answer).
std::atomic<int> g_connOwn{-1};
// The connection table while the connection class keeps those reads (null:
// read each through its getter).
const zeqkit::capi::ClientTaskConnApi* ConnReadsApi() {
    const zeqkit::KeptOnClasses* k = g_connReads.load(std::memory_order_acquire);
    const auto* api = refs->connApi.Get();
    if (!k || !api) return nullptr;
    int own = g_connOwn.load(std::memory_order_relaxed);
    if (own < 0) g_connOwn.store(own = OwnGetters(*k, api->connType, kConnFactReads), std::memory_order_relaxed);
    return own && k->KeptEvery(api->connType, kConnFactReads) ? api : nullptr;
}
int ConnFacts(PyObject* cc, bool config, zeqkit::capi::ClientTaskConnFacts* out) {
    const auto* api = ConnReadsApi();
    if (!api || Py_TYPE(cc) != api->connType) return 0;
    return api->SendFacts(cc, config ? 1 : 0, out);
}
// The same of the connection mirror m holds, read in place while the mirror
// announces it, with no count on it (a sender reads its receiver's, which
// the receiving thread counts): true (out filled, connected), false to read
// it the usual way (any other mirror or connection, none connected, or its
// data mutex held meanwhile). With uid given, *uid is what the mirror's own
// mrUTaskUID answers, read at the same time where its class keeps that
// getter (left null otherwise: read it through its getter).
bool ConnFactsInPlace(PyObject* m, bool config, zeqkit::capi::ClientTaskConnFacts* out, PyObject** uid) {
    const auto* defs = refs->defsApi.Get();
    if (!defs || Py_TYPE(m) != defs->mirrorType) return false;
    if (!(g_mirrorOwn & (1 << mrConn))) return false;
    // both reads, one answer
    if (uid && (!(g_mirrorOwn & (1 << mrTaskUID)) || !g_mirrorReads.KeptAll(Py_TYPE(m)))) uid = nullptr;
    if (!uid && !g_mirrorReads.Kept(Py_TYPE(m), mrConn)) return false;
    const auto* api = ConnReadsApi();
    if (!api) return false;
    struct Ask {
        const zeqkit::capi::ClientTaskConnApi* api;
        int config;
        zeqkit::capi::ClientTaskConnFacts* out;
    } ask{api, config ? 1 : 0, out};
    return defs->WithConn(m, [](PyObject* cc, void* p) noexcept {
        const auto* a = static_cast<const Ask*>(p);
        return a->api->SendFactsUnheld(cc, a->config, a->out);
    }, &ask, uid) == 1;
}

int ApiSendFacts(PyObject* ut, unsigned which, zeqkit::capi::ClientTaskFacts* out) {
    namespace ct = zeqkit::capi;
    if (Py_TYPE(ut) != reinterpret_cast<PyTypeObject*>(refs->cls.ptr()) || !g_factReads.KeptAll(Py_TYPE(ut))) return 0;
    ct::ClientTaskFacts f{};
    PyObject* const m = MirrorBorrowed(ut);
    if (!m) {  // an invalid task: what every getter answers then
        if (which & ct::kUtFactUID) f.taskUID = Py_NewRef(Py_None);
        if (which & ct::kUtFactConfig) f.taskConfig = Py_NewRef(Py_None);
        *out = f;
        return 1;
    }
    // The connection: its own reads in one step while it is the native one
    // and its class keeps them (fast), else each through its getter.
    ct::ClientTaskConnFacts cf{};
    PyObject* uidInPlace = nullptr;
    const bool inPlace =
        ConnFactsInPlace(m, (which & ct::kUtFactConfig) != 0, &cf, (which & ct::kUtFactUID) ? &uidInPlace : nullptr);
    Ref uid(uidInPlace);
    bool fast = inPlace;
    Ref cc;
    if (!inPlace) {
        cc = Ref(g_mirrorReads.ReadOn(mrConn, m));
        if (!cc) return -1;
    }
    if (cc.get() == Py_None) {
        cc = Ref();
    } else if (cc) {
        const int r = ConnFacts(cc.get(), (which & ct::kUtFactConfig) != 0, &cf);
        if (r < 0) return -1;
        fast = r == 1;
        const int t = fast ? cf.connected : ConnTruth(cc.get(), crConnected);
        if (t < 0) return -1;
        if (t != 1) {
            cc = Ref();
            fast = false;
            Py_CLEAR(cf.taskConfig);
        }
    }
    Ref fastCfg(cf.taskConfig);
    f.attached = inPlace || bool(cc);
    Ref cfg;
    if (fast && (which & ct::kUtFactActive)) {
        f.running = cf.running;
        f.stopping = cf.running ? 0 : cf.stopping;
        f.canceling = cf.running || cf.stopping ? 0 : cf.canceling;
    } else if (which & ct::kUtFactActive) {
        // in the order the request asks, each only while the ones before
        // answered no (a running task is neither read as stopping nor as
        // canceling)
        f.running = ActiveOf(m, cc.get(), qRunning);
        f.stopping = f.running != 0 ? 0 : ActiveOf(m, cc.get(), qStopping);
        f.canceling = f.running != 0 || f.stopping != 0 ? 0 : ActiveOf(m, cc.get(), qCanceling);
        if (f.running < 0 || f.stopping < 0 || f.canceling < 0) return -1;
    }
    if ((which & ct::kUtFactUID) && !uid) {
        uid = Ref(g_mirrorReads.ReadOn(mrTaskUID, m));
        if (!uid) return -1;
    }
    if (which & ct::kUtFactConfig) {
        cfg = fast ? std::move(fastCfg)
                   : Ref(cc ? ConnGet(cc.get(), crTaskConfig) : PyObject_GetAttr(m, refs->sMrUTaskProfile));
        if (!cfg) return -1;
    }
    f.taskUID = uid.release();
    f.taskConfig = cfg.release();
    *out = f;
    return 1;
}

// The way from a front-end task to its user task: the front-end task's
// agent slot, the agent's class with its user-task slot, and the getters of
// the reads below on both classes. Bound on first use (the two modules load
// after this one); without it (anything not found as expected) every read
// goes by name.
constexpr const char* kFrontEndModule = "_rfwg.apigatee";
constexpr const char* kAgentModule = "_rfw.fwssys.fwmt.utask.clienttaskagent";
constexpr const char* kFrontReadNames[] = {"isDetachedFromFW", "taskUID", "isRunning", "isStopping", "isCanceling",
                                           "taskConfig"};
constexpr int kFrontReadCount = static_cast<int>(std::size(kFrontReadNames));
struct FactPath {
    zeqkit::Slot agent, ut;
    PyTypeObject* agentType = nullptr;
    zeqkit::KeptOnClasses frontReads, agentReads;
    bool bound = false;
};
std::atomic<const FactPath*> g_factPath{nullptr};  // kept for the process once bound

const FactPath* Path() {
    static const FactPath none{};
    if (const FactPath* p = g_factPath.load(std::memory_order_acquire)) return p->bound ? p : nullptr;
    auto* p = new FactPath();
    Ref fm(PyImport_ImportModule(kFrontEndModule));
    Ref xt(fm ? PyObject_GetAttrString(fm.get(), "_XTask") : nullptr);
    Ref am(xt ? PyImport_ImportModule(kAgentModule) : nullptr);
    Ref ag(am ? PyObject_GetAttrString(am.get(), "_ClientTaskAgent") : nullptr);
    if (ag && PyType_Check(ag.get()) && PyType_Check(xt.get())) {
        try {
            auto* xtType = reinterpret_cast<PyTypeObject*>(xt.get());
            p->agent.Bind(xt.get(), "_XTask__a");
            p->ut.Bind(ag.get(), "_ClientTaskAgent__ut");
            p->agentType = reinterpret_cast<PyTypeObject*>(Py_NewRef(ag.get()));  // kept
            p->frontReads.Bind(xtType, kFrontReadNames, kFrontReadCount);
            p->agentReads.Bind(p->agentType, kFrontReadNames, kFrontReadCount);
            constexpr unsigned long long all = (1ull << kFrontReadCount) - 1;
            p->bound = OwnGetters(p->frontReads, xtType, all) && OwnGetters(p->agentReads, p->agentType, all);
        } catch (const std::exception&) {
            p->bound = false;
        }
    }
    // Without the path every read goes by name; a failure to find it is
    // reported (the answer is kept for the life of the process).
    static std::atomic<bool> reported{false};
    zeqkit::ReportFallbackOnce(reported, "looking for the send path of front-end tasks");
    const FactPath* kept = p->bound ? p : &none;
    if (kept != p) delete p;
    const FactPath* expected = nullptr;
    if (!g_factPath.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) {
        if (kept == p) delete p;
        kept = expected;
    }
    return kept->bound ? kept : nullptr;
}

// Both slots on the way are read-only from Python and written once, over
// None or nothing, by their constructors (the task's agent, the agent's user
// task): borrowed while the caller holds xtask, they take no lock of an
// object that the task's own thread locks (the receiver of a send is read
// here from the sender's thread).
int ApiFrontEndFacts(PyObject* xtask, unsigned which, zeqkit::capi::ClientTaskFacts* out) {
    const FactPath* p = Path();
    if (!p || !p->frontReads.KeptAll(Py_TYPE(xtask)) || !p->agentReads.KeptAll(p->agentType)) return 0;
    PyObject* a = p->agent.Borrow(xtask);
    if (!a || Py_TYPE(a) != p->agentType) return 0;
    PyObject* ut = p->ut.Borrow(a);
    if (!ut || ut == Py_None) return 0;
    return ApiSendFacts(ut, which, out);
}

PyObject* SendXMsgImpl(PyObject* tx, PyObject* xmsg, const zeqkit::capi::ClientTaskFacts* known);

void PublishTable(py::module_& m) {
    auto* type = reinterpret_cast<PyTypeObject*>(refs->cls.ptr());
    g_factReads.Bind(type, kFactNames, static_cast<int>(std::size(kFactNames)));
    g_api.version = zeqkit::capi::kClientTaskApiVersion;
    g_api.taskType = type;
    g_api.SendFacts = ApiSendFacts;
    g_api.FrontEndFacts = ApiFrontEndFacts;
    g_api.SendXMsgKnown = SendXMsgImpl;
    if (zeqkit::PublishApi(m.ptr(), &g_api, zeqkit::capi::kClientTaskApiName) < 0) throw py::error_already_set();
}

// ------------------------------------------------------------ _SendXMsg (per message)

std::atomic<PyObject*> g_xmsgCls{nullptr};  // resolved once, on the first message

// The sending task's isRunning, asked on its own host thread: the abstract
// task's own read (no probe of the thread's liveness, the caller being that
// thread) while the task's class keeps the abstract task's property; bound
// on first use (the module loads after this one), by name otherwise. Only
// the abstract task's own getter is bound: a property the application put
// there before the first send is read by name for the life of the process.
constexpr const char* kOwnRunNames[] = {"isRunning"};
struct OwnRunRead {
    zeqkit::KeptOnClasses kept;
    const zeqkit::capi::AbsCoreTaskApi* api = nullptr;
};
std::atomic<const OwnRunRead*> g_ownRun{nullptr};  // kept for the process once bound

const OwnRunRead* OwnRun() {
    if (const OwnRunRead* p = g_ownRun.load(std::memory_order_acquire)) return p->api ? p : nullptr;
    auto* p = new OwnRunRead();
    namespace ct = zeqkit::capi;
    const auto* api = zeqkit::ImportApi<ct::AbsCoreTaskApi>(ct::kAbsCoreTaskModule, ct::kAbsCoreTaskApiName,
                                                           ct::kAbsCoreTaskApiVersion);
    Ref mod(api ? PyImport_ImportModule(ct::kAbsCoreTaskModule) : nullptr);
    Ref cls(mod ? PyObject_GetAttrString(mod.get(), "_AbsCoreTask") : nullptr);
    if (cls && PyType_Check(cls.get())) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
        try {
            p->kept.Bind(type, kOwnRunNames, 1);
            if (OwnGetters(p->kept, type, 1u)) p->api = api;
        } catch (const std::exception& e) {
            // a member missing: reported below, every send asks by name
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    } else if (api && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "no abstract task class");
    }
    static std::atomic<bool> reported{false};
    zeqkit::ReportFallbackOnce(reported, "looking for the running state of sending tasks");
    const OwnRunRead* expected = nullptr;
    if (!g_ownRun.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
        delete p;
        p = const_cast<OwnRunRead*>(expected);
    }
    return p->api ? p : nullptr;
}

// task.isRunning of the calling thread's own task: 1, 0, -1 with an error
// set; *own set when the abstract task's own getter answered it.
int OwnTaskRunning(PyObject* task, bool* own) {
    const OwnRunRead* p = OwnRun();
    *own = p && p->kept.KeptAll(Py_TYPE(task));
    if (*own) return p->api->OwnQueryChecked(task, zeqkit::capi::tpred::kRunning);
    return refs->taskRunning.Truth(task);
}

// known: the front-end task's attached and taskUID as its caller has just
// read them (null: read here).
PyObject* SendXMsgImpl(PyObject* tx, PyObject* xmsg, const zeqkit::capi::ClientTaskFacts* known) {
    if (tx == Py_None) return zeqkit::Bool(false);
    // The front-end task's two reads at once where its user task answers them.
    // A known id is borrowed: its caller holds it for the whole call.
    zeqkit::capi::ClientTaskFacts f{};
    int have = 1;
    zeqkit::MaybeRef factUID;
    if (known) {
        f.attached = known->attached;
        factUID = zeqkit::MaybeRef::Borrowed(known->taskUID);
    } else {
        have = ApiFrontEndFacts(tx, zeqkit::capi::kUtFactUID, &f);
        if (have < 0) return nullptr;
        if (have) factUID = zeqkit::MaybeRef(Ref(f.taskUID));
    }
    const int det = have ? !f.attached : refs->txDetached.Truth(tx);
    if (det < 0) return nullptr;
    if (det == 1) return Py_NewRef(Py_None);
    PyObject* cls = g_xmsgCls.load(std::memory_order_acquire);
    if (!cls) {
        PyObject* mod = zeqkit::LateModule(refs->xmsgModule, kXMsgModule);
        if (!mod) return nullptr;
        Ref c(PyObject_GetAttr(mod, refs->sXMsgObjImpl));
        if (!c) return nullptr;
        PyObject* expected = nullptr;
        cls = c.release();
        if (!g_xmsgCls.compare_exchange_strong(expected, cls, std::memory_order_acq_rel)) {
            Py_DECREF(cls);
            cls = expected;
        }
    }
    const int isMsg = PyObject_IsInstance(xmsg, cls);
    if (isMsg < 0) return nullptr;
    if (!isMsg) return zeqkit::Bool(false);
    zeqkit::MaybeRef uid = have ? std::move(factUID) : zeqkit::MaybeRef(Ref(refs->txUID.Get(tx)));
    if (!uid) return nullptr;
    // Read anew per send (the headers' snapshot answers what the class holds,
    // borrowed: the snapshot keeps it).
    const zeqkit::capi::CoreMessageHdrApi* hdrApi = refs->hdrApi.Get();
    PyObject* held = nullptr;
    PyObject* tmgr = hdrApi ? hdrApi->TaskManager(&held)
                            : (held = PyObject_GetAttr(refs->taskMgrCls.ptr(), refs->sTheTMgrImpl));
    Ref tmHold(held);
    if (!tmgr) return nullptr;
    Ref task;
    const zeqkit::capi::TaskAdminApi* tadmin = refs->taskAdmin.Get();
    if (tadmin && Py_TYPE(tmgr) == tadmin->implType) {
        task = Ref(tadmin->Task(tmgr, uid.get()));
    } else {
        PyObject* callArgs[] = {tmgr, uid.get()};
        task = Ref(PyObject_VectorcallMethod(refs->sGetTask, callArgs, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!task) return nullptr;
    if (task.get() == Py_None) return zeqkit::Bool(false);
    // A known sender is the calling thread's current task, found by the
    // request's checks: the task of its id is hosted by this thread.
    bool ownRead = false;
    const int running = known ? OwnTaskRunning(task.get(), &ownRead) : refs->taskRunning.Truth(task.get());
    if (running < 0) return nullptr;
    if (!running) return zeqkit::Bool(false);
    Ref cc(refs->taskConn.Get(task.get()));
    if (!cc) return nullptr;
    if (cc.get() == Py_None) return zeqkit::Bool(false);
    // A known sender's message is the request's own, just checked: the
    // connection's own send is told so, and of the running state just read.
    if (known)
        if (const auto* ca = refs->connApi.Get(); ca && refs->connSend.Remembered(cc.get()) == ca->sendMeth)
            return ca->SendKnown(cc.get(), xmsg, ownRead ? task.get() : nullptr);
    return refs->connSend.Call(cc.get(), xmsg);
}

PyObject* SendXMsg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_SendXMsg", {"tx_", "xmsg_"}, 2, args, nargsf, kwnames, a)) return nullptr;
    return SendXMsgImpl(a[0], a[1], nullptr);
}
PyMethodDef g_sendXMsgDef = {"_SendXMsg", ZEQ_FASTCALL(SendXMsg), METH_FASTCALL | METH_KEYWORDS,
                             "_SendXMsg(tx_, xmsg_): sends a message of the sending task through its connection."};

// ------------------------------------------------------------ class

void DefineClientTask(py::module_& m, const py::object& iClientTask) {
    py::object override = zeqkit::OverrideMarker();
    auto overriding = [&override](py::object fn) { return override(zeqkit::AsMethod(fn)); };
    ClassBuilder b(m, "_ClientTask", py::make_tuple(iClientTask));
    b.Doc("The user task behind one front-end task object.");
    b.Slots({"__utm", "__xf"});
    b.Attr("__sgltnID", py::none());
    b.Attr("__lstBCN", refs->lstBCN);
    b.Method("__init__", [](py::handle self, py::object uta_, py::object xtCfg_) { Init(self, uta_, xtCfg_); },
             py::arg("self"), py::arg("uta_"), py::arg("xtCfg_"));
    b.Method("__str__", [](py::handle self) { return self.attr("_ToString")(); });
    for (int i = 0; i <= qTaskConfig; ++i) b.Attr(g_getSets[i].name, py::none());
    b.Attr("_Start", overriding(zeqkit::Function("_Start", [](py::handle self, py::args a, py::kwargs k) {
        return Start(self, a, k);
    })));
    b.Attr("_Stop", overriding(zeqkit::Function("_Stop", [](py::handle self, py::object bCancel_, py::object bCleanupDriver_) {
                            return Stop(self, bCancel_, bCleanupDriver_);
                        }, py::arg("self"), py::arg("bCancel_") = false,
                        py::arg("bCleanupDriver_") = true)));
    b.Attr("_Join", overriding(zeqkit::Function("_Join", [](py::handle self, py::object t) { return Join(self, t); }, py::arg("self"), py::arg("timeout_") = py::none())));
    b.Attr("_SelfCheck", overriding(zeqkit::Function("_SelfCheck", [](py::handle self) { return SelfCheck(self); })));
    b.Attr("_ToString", overriding(zeqkit::Function("_ToString", [](py::handle self, py::object c) { return ToString(self, c); }, py::arg("self"),
                                                    py::arg("bCompact_") = true)));
    b.Property("_isSyncTask", [](py::handle self) {
        py::object mr = MirrorOf(self);
        return py::bool_(mr && zeqkit::Truth(mr.attr("mrUTaskProfile").attr("isSyncTask")));
    });
    b.Property("_isErrorFree", [](py::handle self) {
        return py::bool_(MirrorOf(self) && CurrentError(self).is_none());
    });
    b.Property("_isFatalErrorFree", [](py::handle self) {
        if (!MirrorOf(self)) return py::bool_(false);
        py::object e = CurrentError(self);
        return py::bool_(e.is_none() || !zeqkit::Truth(e.attr("isFatalError")));
    });
    b.Property("_taskAliasName", [](py::handle self) {
        py::object mr = MirrorOf(self);
        return mr ? py::object(mr.attr("mrAliasName")) : py::none();
    });
    b.Property("_currentError", [](py::handle self) { return CurrentError(self); });
    b.Attr("_curRunPhaseIterationNo", py::none());
    b.Property("_taskCompUID", [](py::handle self) {
        py::object mr = MirrorOf(self);
        return mr ? py::object(mr.attr("_mrTaskCompUID")) : py::none();
    });
    b.Attr("_DetachFromFW", overriding(zeqkit::Function("_DetachFromFW", [](py::handle self) { DetachFromFW(self); })));
    b.Attr("_GetTaskOwnedData", overriding(zeqkit::Function("_GetTaskOwnedData", [](py::handle self, py::object bDeser_) -> py::object {
                                        py::object mr = MirrorOf(self);
                                        if (!mr) return py::none();
                                        return mr.attr("_MrGetUData")(bDeser_);
                                    }, py::arg("self"), py::arg("bDeser_") = true)));
    b.Attr("_SetTaskOwnedData", overriding(zeqkit::Function("_SetTaskOwnedData", [](py::handle self, py::object tskData_, py::object bSer_) {
                                        py::object mr = MirrorOf(self);
                                        if (mr) mr.attr("_MrSetUData")(tskData_, bSer_);
                                    }, py::arg("self"), py::arg("tskData_"),
                                    py::arg("bSer_") = false)));
    b.Attr("_ClearCurrentError", overriding(zeqkit::Function("_ClearCurrentError", [](py::handle self) { return ClearCurrentError(self); })));
    b.Attr("_SetTaskError", overriding(zeqkit::Function("_SetTaskError", [](py::handle self, py::object f, py::object msg, py::object code) {
                                    SetTaskError(self, f, msg, code);
                                }, py::arg("self"), py::arg("bFatal_"), py::arg("errMsg_"),
                                py::arg("errCode_") = py::none())));
    b.Attr("_TriggerQueueProcessing", overriding(zeqkit::Function("_TriggerQueueProcessing", [](py::handle self, py::object q) { return TriggerQueueProcessing(self, q); }, py::arg("self"),
                                          py::arg("bExtQueue_"))));
    b.Attr("_SendXMsg", py::none());
    for (const char* n : {"__isValid", "__isInvalid", "__isConnected", "__utConn"}) b.Attr(n, py::none());
    b.Static("__IsDefaultCallback", [](py::object callback_) { return IsDefaultCallback(callback_); },
             py::arg("callback_"));
    py::object cls = b.Build();
    refs->f.Bind(cls.ptr(), "_ClientTask", {"__utm", "__xf"});
    zeqkit::AddGetSets(cls, g_getSets);
    PyObject* fn = PyCFunction_NewEx(&g_sendXMsgDef, nullptr, m.attr("__name__").ptr());
    if (!fn) throw py::error_already_set();
    py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn));
    g_api.sendXMsgFn = fn;  // kept for the process: compared by identity
    if (!sm) throw py::error_already_set();
    cls.attr("_SendXMsg") = sm;
    refs->cls = cls;
}

}  // namespace

ZEQKIT_MODULE(clienttask, m) {
    m.doc() = "The user task behind a front-end task object.";
    Refs& r = refs.Create();
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    r.taskTools = zeqkit::ImportFrom(m, tt, "_TaskTools");
    r.apiIDs = zeqkit::ImportFrom(m, tt, "_EUTaskApiID");
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    const char* ifx = "_rfw.fwssys.assys.ifs.ifxthread";
    const py::object iClientTask = zeqkit::ImportFrom(m, ifx, "_IClientTask");
    r.iClientTaskInit = iClientTask.attr("__init__");
    r.iUTAgent = zeqkit::ImportFrom(m, ifx, "_IUTAgent");
    r.iTaskConfig = zeqkit::ImportFrom(m, ifx, "_ITaskConfig");
    r.compoundTUID = zeqkit::ImportFrom(m, ifx, "CompoundTUID");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::LateOverrideName(m);
    r.text.Load();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    m.attr("_ECoreTextID") = r.text.Ids();
    r.svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("svcsshare") = r.svcsshare;
    r.svcSShare = r.svcsshare.attr("_SvcSShare");
    r.mirrorCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskdefs", "_UTaskMirror");
    g_mirrorReads.Bind(reinterpret_cast<PyTypeObject*>(r.mirrorCls.ptr()), kMirrorReadNames, kMirrorReadCount);
    int mirrorOwn = 0;
    for (int i = 0; i < kMirrorReadCount; ++i)
        if (OwnGetters(g_mirrorReads, reinterpret_cast<PyTypeObject*>(r.mirrorCls.ptr()), 1ull << i))
            mirrorOwn |= 1 << i;
    g_mirrorOwn = mirrorOwn;
    r.confExtCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.xtaskconfext", "_XTaskConfExt");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP");
    r.ap = zeqkit::capi::ImportCoreApiConnApApi();
    if (!r.ap) throw py::error_already_set();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskAdmin");
    r.taskMgrCls = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.taskadmin").attr("_TaskManager");
    r.timeoutCls = zeqkit::StdAttr("_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    r.lstBCN = py::list();
    r.lstBCN.attr("append")(zeqkit::TextDb::AsStr(r.text.AtLoad("eLogMsg_ClientTask_TID_030")));
    r.lstBCN.attr("append")(zeqkit::TextDb::AsStr(r.text.AtLoad("eLogMsg_ClientTask_TID_031")));
    r.sMrUTConn = zeqkit::Intern("mrUTConn");
    r.sIsUTConnected = zeqkit::Intern("_isUTConnected");
    r.sMrAliasName = zeqkit::Intern("mrAliasName");
    r.sMrUTaskUID = zeqkit::Intern("mrUTaskUID");
    r.sMrUTaskName = zeqkit::Intern("mrUTaskName");
    r.sMrUTaskProfile = zeqkit::Intern("mrUTaskProfile");
    r.sTaskConfig = zeqkit::Intern("_taskConfig");
    r.sCurIter = zeqkit::Intern("_curRunPhaseIterationNo");
    r.sCurrentError = zeqkit::Intern("_currentError");
    r.sIsRunning = zeqkit::Intern("isRunning");
    r.sTaskUID = zeqkit::Intern("taskUID");
    r.sUtConn = zeqkit::Intern("_utConn");
    r.sSendXMsg = zeqkit::Intern("_SendXMsg");
    r.sIsDetached = zeqkit::Intern("isDetachedFromFW");
    r.sXMsgObjImpl = zeqkit::Intern("_XMsgObjImpl");
    r.sGetTask = zeqkit::Intern("GetTask");
    r.sTheTMgrImpl = zeqkit::Intern("_theTMgrImpl");
    r.txDetached.Bind(r.sIsDetached);
    r.txUID.Bind(r.sTaskUID);
    r.taskRunning.Bind(r.sIsRunning);
    r.taskConn.Bind(r.sUtConn);
    r.connSend.Bind(r.sSendXMsg);
    for (int i = qStarted; i <= qAborting; ++i) {
        if (kStateQueries[i].mirror) g_mirrorNames[i] = zeqkit::Intern(kStateQueries[i].mirror);
    }
    DefineClientTask(m, iClientTask);
    PublishTable(m);
}
