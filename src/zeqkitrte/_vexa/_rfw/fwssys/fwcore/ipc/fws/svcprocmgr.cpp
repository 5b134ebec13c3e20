// The process-manager service _SvcProcMgr: the framework service (runnable
// type eFwProcMgrRbl, service id eSvcProcMgr) that keeps the table of the
// child-process connections. A connection registers while it is built
// (_AddProcess): the service hands it its lifecycle proxy, has it confirm
// its process UID and files its process agent under the confirmed UID (the
// nested _ProcEntry). Every run cycle (40 ms) drops the entries whose agent
// is gone, detached or terminated; _GetJoinableList lists the agents of the
// started child processes, in registration order; the tear-down detaches
// every agent left and drops the table.
//
// State: the singleton, its task profile and the table are class attributes
// (the table is shared by all instances and made empty on first use); a
// construction claim (one atomic flag, as for the timer manager) makes
// concurrent first _GetInstance calls give one service; the closed mark of
// the table is an atomic set by the tear-down and cleared when a new
// singleton is made.
//
// Locks: the API mutex __ma (registration and clean-up) before the data
// mutex __md (the table), never the reverse; both are _Mutex objects of the
// instance, rank 2. A registration calls into the connection under __ma
// only and files the entry under __md, refused (False, nothing undone) once
// the tear-down has closed the table. The tear-down takes the entries out
// under __md and detaches the agents after giving it back. The cycle and
// the joinable list read the agents' properties under __md, as the table
// walk needs them; an agent's property waits at most for one evaluation of
// its child's end (bounded, about half a second, ending as the child exits;
// see the agent).
//
// Not hot: registration per child process, the cycle every 40 ms (a walk of
// the table that allocates nothing while no entry is removable).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/creationclaim.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ImportFrom;
using zeqkit::Truth;

namespace {

struct Refs {
    zeqkit::CodeReport report;  // code-only reports
    py::object fwService, runnable, iSvcProcMgr, iXProcConn, rblType, rightFlag, taskXSheet, timeout, timeAlert,
        profile, mutexCls, slotsBase, codes, texts, textID, logport;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    zeqkit::ClassHandle cls, entryCls;
    std::string ma, md, sgltn, tskPrf, tbl, xpa, sid;  // mangled names
    zeqkit::CreationClaim creating;   // concurrent first calls give one service
    std::atomic<bool> closed{false};  // the tear-down closed the table
};
zeqkit::ModuleState<Refs> refs;

constexpr int kClaimWaitSec = 30;  // a concurrent first call waits at most this long

py::object Cls() { return refs->cls.get(); }
py::object ClsAttr(const std::string& n) { return Cls().attr(n.c_str()); }
void SetClsAttr(const std::string& n, py::handle v) { Cls().attr(n.c_str()) = v; }

// ------------------------------------------------------------------ the table

py::object GetTable() {
    py::object tbl = ClsAttr(refs->tbl);
    if (tbl.is_none()) {
        tbl = py::dict();
        SetClsAttr(refs->tbl, tbl);
    }
    return tbl;
}

// Calls onKey(key) for each key the flags select, in table order, without
// building anything (the caller holds __md where it needs the table stable;
// every writer of the table holds it). The walk holds the table's own lock;
// each pair is held while its agent's properties are read.
template <typename F>
void WalkTable(const py::object& tbl, bool removable, bool joinable, F&& onKey) {
    if (!removable && !joinable) return;
    PyObject* d = tbl.ptr();
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    std::exception_ptr failed;  // nothing leaves the section but through its end
    Py_BEGIN_CRITICAL_SECTION(d);
    while (!failed && PyDict_Next(d, &pos, &k, &v)) {
        try {
            py::object key = py::reinterpret_borrow<py::object>(k), entry = py::reinterpret_borrow<py::object>(v);
            py::object agent = entry.attr(ZEQ_NAME("_xpAgent"));
            bool isRemovable = agent.is_none(), isJoinable = false;
            if (!isRemovable) {
                isRemovable =
                    !Truth(agent.attr(ZEQ_NAME("_isAttachedToFW"))) || Truth(agent.attr(ZEQ_NAME("_isTerminated")));
                isJoinable = !isRemovable && Truth(agent.attr(ZEQ_NAME("_isStarted")));
            }
            if ((isRemovable && removable) || (isJoinable && joinable)) onKey(key);
        } catch (...) {
            failed = std::current_exception();
        }
    }
    Py_END_CRITICAL_SECTION();
    if (failed) std::rethrow_exception(failed);
}

py::list GetProcEntryList(bool removable, bool joinable) {
    py::list res;
    WalkTable(GetTable(), removable, joinable, [&](const py::object& key) { res.append(key); });
    return res;
}

// Runs body under the instance's mutex (slot name), or not at all when the
// mutex is gone or was cleaned up meanwhile; true when it ran.
template <typename F>
bool Under(py::handle self, const std::string& slot, F&& body) {
    py::object mx = self.attr(slot.c_str());
    if (mx.is_none()) return false;
    return zeqkit::UnderMutex(
        refs->lockApi, mx,
        [&] {
            body();
            return true;
        },
        [] { return false; });
}

bool IsRunning(py::handle self) { return Truth(self.attr(ZEQ_NAME("isRunning"))); }

// ---------------------------------------------------------------- the entry

void DefineEntry(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_ProcEntry", py::make_tuple(refs->slotsBase));
    b.Doc("One entry of the process table: the child-process agent a connection reported.");
    refs->xpa = b.Mangle("__xpa");
    b.Slots({refs->xpa.c_str()});
    b.Method(
        "__init__",
        [](py::handle self, py::object xpa_) {
            self.attr(refs->xpa.c_str()) = py::none();
            refs->slotsBase.attr("__init__")(self);
            self.attr(refs->xpa.c_str()) = xpa_;
        },
        py::arg("self"), py::arg("xpa_"));
    b.Property("_xpAgent", [](py::handle self) { return self.attr(refs->xpa.c_str()); });
    b.Method("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) { self.attr(refs->xpa.c_str()) = py::none(); }, py::arg("self"));
    refs->entryCls.set(b.Build());
    py::delattr(m, "_ProcEntry");
}

// -------------------------------------------------------------- the service

void Construct(py::handle self) {
    self.attr(refs->ma.c_str()) = py::none();
    self.attr(refs->md.c_str()) = py::none();
    refs->iSvcProcMgr.attr("__init__")(self);
    if (!ClsAttr(refs->sgltn).is_none()) {
        // Left without its service base; its fields read None.
        self.attr(refs->sid.c_str()) = py::none();
        refs->runnable.attr("__init__")(self, py::arg("doSkipSetup_") = true);
        refs->report.Fatal("VFE_00951");
        return;
    }
    py::object card = refs->taskXSheet(py::arg("runPhaseFreqMS_") = 40, py::arg("cceaseFreqMS_") = 20);
    py::object to = refs->timeout.attr("CreateTimeoutSec")(3);
    py::object alert = refs->timeAlert(to.attr("toNSec"));
    to.attr(ZEQ_NAME("CleanUp"))();
    refs->fwService.attr("__init__")(self, refs->rblType.attr("eFwProcMgrRbl"), py::arg("runLogAlert_") = alert,
                                     py::arg("txCard_") = card);
    card.attr(ZEQ_NAME("CleanUp"))();
    if (self.attr(ZEQ_NAME("_rblType")).is_none()) {
        self.attr(ZEQ_NAME("CleanUp"))();
        return;
    }
    self.attr(refs->ma.c_str()) = refs->mutexCls();
    self.attr(refs->md.c_str()) = refs->mutexCls();
}

py::object Create() {
    py::object svc = Cls()();
    if (svc.attr(ZEQ_NAME("_rblType")).is_none()) {
        svc.attr(ZEQ_NAME("CleanUp"))();
        return py::none();
    }
    py::dict attrs;
    attrs[refs->profile.attr("_ATTR_KEY_RUNNABLE")] = svc;
    attrs[refs->profile.attr("_ATTR_KEY_TASK_RIGHTS")] = refs->rightFlag.attr("_CoreTaskRightDefaultMask")();
    py::object prf = refs->profile(py::arg("tpAttrs_") = attrs);
    if (!Truth(prf.attr(ZEQ_NAME("isValid")))) {
        refs->report.Fatal("VFE_00952");
        prf.attr(ZEQ_NAME("CleanUp"))();
        svc.attr(ZEQ_NAME("CleanUp"))();
        return py::none();
    }
    refs->closed.store(false, std::memory_order_release);
    SetClsAttr(refs->tskPrf, prf);
    SetClsAttr(refs->sgltn, svc);
    return svc;
}

py::object GetInstance(py::handle bCreate_) {
    py::object svc = ClsAttr(refs->sgltn);
    if (!svc.is_none() || !Truth(bCreate_)) return svc;
    zeqkit::ClaimHold hold(refs->creating, refs->creating.Take(kClaimWaitSec));
    if (!hold.taken()) return ClsAttr(refs->sgltn);
    svc = ClsAttr(refs->sgltn);  // made by the caller that held the claim
    return svc.is_none() ? Create() : svc;
}

py::object ToString(py::handle self) {
    if (Truth(self.attr(ZEQ_NAME("_isInvalid")))) return py::none();
    py::object fmt = refs->texts.attr("GetText")(refs->textID.attr("eMisc_Shared_FmtStr_005"));
    return fmt.attr("format")(self.attr(refs->sid.c_str()).attr("compactName"), py::len(GetTable()));
}

// The singleton: unregistered with its profile; every instance: its own
// mutexes and its service base. The table is the tear-down's.
void CleanUpService(py::handle self) {
    if (ClsAttr(refs->sgltn).is(self)) {
        SetClsAttr(refs->sgltn, py::none());
        py::object prf = ClsAttr(refs->tskPrf);
        if (!prf.is_none()) {
            prf.attr(ZEQ_NAME("CleanUp"))();
            SetClsAttr(refs->tskPrf, py::none());
        }
    }
    py::object ma = self.attr(refs->ma.c_str());
    if (!ma.is_none()) {
        Under(self, refs->ma, [&] {
            self.attr(refs->ma.c_str()) = py::none();
            py::object md = self.attr(refs->md.c_str());
            if (!md.is_none()) md.attr(ZEQ_NAME("CleanUp"))();
            self.attr(refs->md.c_str()) = py::none();
        });
        ma.attr(ZEQ_NAME("CleanUp"))();
    }
    refs->fwService.attr("_CleanUp")(self);
}

py::object TearDown(py::handle self) {
    std::vector<py::object> entries;
    auto takeOut = [&] {
        refs->closed.store(true, std::memory_order_release);
        py::object tbl = ClsAttr(refs->tbl);
        if (tbl.is_none()) return;
        for (py::handle e : py::list(tbl.attr("values")())) entries.push_back(py::reinterpret_borrow<py::object>(e));
        tbl.attr("clear")();
        SetClsAttr(refs->tbl, py::none());
    };
    if (!Under(self, refs->md, takeOut)) takeOut();
    for (const py::object& e : entries) {
        py::object agent = e.attr(ZEQ_NAME("_xpAgent"));
        if (!agent.is_none()) agent.attr("_DetachFromFW")();
        e.attr(ZEQ_NAME("CleanUp"))();
    }
    return py::bool_(IsRunning(self));
}

py::object RunCycle(py::handle self) {
    Under(self, refs->md, [&] {
        py::object tbl = GetTable();
        std::vector<py::object> gone;  // allocates only when an entry goes
        WalkTable(tbl, true, false, [&](const py::object& key) { gone.push_back(key); });
        for (const py::object& k : gone)
            if (PyDict_DelItem(tbl.ptr(), k.ptr()) < 0) PyErr_Clear();  // taken out meanwhile: nothing to drop
    });
    return py::bool_(IsRunning(self));
}

void Refuse(const char* code) {
    py::object text = refs->texts.attr("GetText")(refs->textID.attr("eLogMsg_SvcProcMgr_TID_001"));
    refs->logport.attr("_LogErrorEC")(refs->codes.attr(code), text);
}

py::object AddProcess(py::handle self, py::object xprocConn_, py::object puid_) {
    if (!IsRunning(self)) return py::bool_(false);
    if (Truth(self.attr("_PcHasLcAnyFailureState")())) {
        Refuse("UE_00237");
        return py::bool_(false);
    }
    if (Truth(self.attr("_PcIsLcMonShutdownEnabled")())) {
        Refuse("UE_00238");
        return py::bool_(false);
    }
    if (!Truth(self.attr("_PcIsLifeProxyModeNormal")())) return py::bool_(false);
    const bool ok = zeqkit::IsInstance(xprocConn_, refs->iXProcConn) &&
                    !xprocConn_.attr("_xprocessAgent").is_none() && PyLong_Check(puid_.ptr()) &&
                    zeqkit::Lt(puid_, py::int_(0));
    if (!ok) {
        refs->report.Fatal("VFE_00962");
        return py::bool_(false);
    }
    bool stored = false;
    Under(self, refs->ma, [&] {
        xprocConn_.attr("_PcSetLifeProxy")(self.attr("_PcGetLifeProxy")());
        xprocConn_.attr("_ConfirmPUID")();
        py::object entry = refs->entryCls.get()(xprocConn_.attr("_xprocessAgent"));
        py::object key = py::reinterpret_steal<py::object>(PyNumber_Negative(puid_.ptr()));
        if (!key) throw py::error_already_set();
        Under(self, refs->md, [&] {
            if (refs->closed.load(std::memory_order_acquire)) return;
            GetTable()[key] = entry;
            stored = true;
        });
        if (!stored) entry.attr(ZEQ_NAME("CleanUp"))();
    });
    return py::bool_(stored);
}

py::object GetJoinableList(py::handle self, py::object lstPIDs_) {
    if (!IsRunning(self) || Truth(self.attr("_PcHasLcAnyFailureState")()) ||
        Truth(self.attr("_PcIsLcMonShutdownEnabled")()))
        return py::none();
    py::list res;
    const bool ran = Under(self, refs->md, [&] {
        py::object tbl = GetTable();
        for (py::handle k : GetProcEntryList(false, true)) {
            py::object agent = tbl[k].attr(ZEQ_NAME("_xpAgent"));
            py::object pid = agent.attr("_xprocessPID");
            if (pid.is_none()) continue;
            if (!lstPIDs_.is_none() && !lstPIDs_.contains(pid)) continue;
            res.append(agent);
        }
    });
    return ran ? py::object(res) : py::object(py::none());
}

void DefineClass(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_SvcProcMgr", py::make_tuple(refs->fwService, refs->iSvcProcMgr));
    b.Doc("The process-manager service: the table of the child-process connections.");
    refs->ma = b.Mangle("__ma");
    refs->md = b.Mangle("__md");
    refs->sgltn = b.Mangle("__sgltn");
    refs->tskPrf = b.Mangle("__tskPrf");
    refs->tbl = b.Mangle("__tbl");
    b.Slots({refs->ma.c_str(), refs->md.c_str()});
    b.Attr("__sgltn", py::none());
    b.Attr("__tskPrf", py::none());
    b.Attr("__tbl", py::none());
    b.Attr("_ProcEntry", refs->entryCls.get());
    refs->entryCls.get().attr("__qualname__") = py::str("_SvcProcMgr._ProcEntry");

    b.Method("__init__", &Construct, py::arg("self"));
    b.Static("_GetInstance", &GetInstance, py::arg("bCreate_") = false);
    b.Method(
        "_ToString", [](py::handle self, py::object, py::object) { return ToString(self); }, py::arg("self"),
        py::arg("bVerbose_") = false, py::arg("annex_") = py::none());
    b.Method("_CleanUp", &CleanUpService, py::arg("self"));
    b.Method("_TearDownExecutable", &TearDown, py::arg("self"));
    b.Method("_RunExecutable", &RunCycle, py::arg("self"));
    b.Method("_AddProcess", &AddProcess, py::arg("self"), py::arg("xprocConn_"), py::arg("puid_"));
    b.Method("_GetJoinableList", &GetJoinableList, py::arg("self"), py::arg("lstPIDs_") = py::none());
    b.Static("__GetTable", &GetTable);
    b.Static(
        "__GetProcEntryList",
        [](py::handle bRemovableOnly_, py::handle bJoiniableOnly_) {
            return GetProcEntryList(Truth(bRemovableOnly_), Truth(bJoiniableOnly_));
        },
        py::arg("bRemovableOnly_") = false, py::arg("bJoiniableOnly_") = false);
    refs->cls.set(b.Build());
}

}  // namespace

ZEQKIT_MODULE(svcprocmgr, m) {
    m.doc() = "The process-manager service.";
    refs.Create();
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    const char* ifx = "_rfw.fwssys.assys.ifs.ifxproc";
    refs->iSvcProcMgr = ImportFrom(m, ifx, "_ISvcProcMgr");
    ImportFrom(m, ifx, "_IXProcDelegate");
    refs->iXProcConn = ImportFrom(m, ifx, "_IXProcConn");
    refs->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = refs->logport;
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    refs->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    refs->timeout = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    refs->fwService = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.abstractsvc", "_AbsFwService");
    refs->mutexCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->rblType = ImportFrom(m, tt, "_ERblType");
    refs->rightFlag = ImportFrom(m, tt, "_ETaskRightFlag");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->profile = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->textID = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->texts = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->runnable = zeqkit::Import("_rfw.fwssys.fwcore.ipc.fws.runnablecore").attr("_AbsRunnable");
    refs->sid = "_AbsFwService__sid";
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();
    DefineEntry(m);
    DefineClass(m);
}
