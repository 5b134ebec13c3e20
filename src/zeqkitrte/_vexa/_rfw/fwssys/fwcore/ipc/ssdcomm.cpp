// The IPC subsystem deputy _SSDeputyIPC: at each lifecycle scope step it
// hands the class-level state of the IPC modules over, finalizes it or
// withdraws it, through the dependency-injection hooks of their classes.
//
// The deputy base (lifessysdeputy) turns a scope step into a command; here
// _ProcDeputyCmd walks the fifteen IPC configuration entities in their
// declaration order, selects each by the entity lists of the class (pre-,
// semi- and full-IPC, built by the first construction and kept for the
// process), the command and the target scope, and calls the entity's hook.
// A hook whose answer counts and that answers false stops the walk at the
// next entity (VFE_00954); nothing is rolled back. An exception of a hook,
// an ImportError of an owner module among them, reaches the caller.
//
// The owners of the hooks are imported at the first handling of their
// entity and kept, so loading this module drags in neither the task manager
// nor the gateway. Cold: once per scope step, on the thread that asks.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <atomic>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

// The owner of a hook: module (short name) and class, kept once imported.
struct Owner {
    const char* module;
    const char* name;
    std::atomic<PyObject*> cls{nullptr};
};

struct Owners {
    Owner absFwService{"_rfw.fwssys.fwcore.ipc.fws.abstractsvc", "_AbsFwService"};
    Owner msgClusterMap{"_rfw.fwssys.fwmsg.disp.dispdirectory", "_MsgClusterMap"};
    Owner lockResourceBase{"_rfw.fwssys.fwcore.ipc.ipcp.lockresb", "_LockResourceBase"};
    Owner lockResGuard{"_rfw.fwssys.fwcore.ipc.ipcp.lockresg", "_LockResGuard"};
    Owner taskTools{"_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools"};
    Owner fwsID{"_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_EFwsID"};
    Owner taskXSheet{"_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet"};
    Owner threadsBag{"_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_AutoEnclosedThreadsBag"};
    Owner startupThread{"_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_StartupThread"};
    Owner taskAdminImpl{"_rfw.fwssys.fwcore.ipc.tsk.taskadminimpl", "_TaskAdminImpl"};
    Owner clientTaskConn{"_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn"};
    Owner pxsTokenMgr{"_rfw.fwssys.fwmp.pxs.pxstadmin", "_FwPxsTokenMgr"};
    Owner xprocLink{"_rfw.fwssys.fwmp.xproclink", "_XProcLink"};
    Owner apiConnectorAP{"_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP"};
    Owner lcFailure{"_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure"};
    Owner apiGate{"_rfwg.apigate", "_HCAAFH"};
    Owner scope{"_rfw.fwssys.fwcore.lc.lifedefines", "_ELcScope"};
};

struct Refs {
    py::object deputyBase;  // _LifeSSysDeputy
    py::object subSysID;    // _ESubSysID
    py::object cmdCls;      // _EDepInjCmd
    py::object eDontCare, eInject, eReInject, eDeInject, eFinalize;
    py::object ipcCfgCls;   // _SSConfigIPC
    py::object entityIDs;   // _SSConfigIPC._EIpcConfigEntityID
    const zeqkit::capi::SvcSShareApi* share = nullptr;  // the subsystem switches
    py::object shareCls;    // _SvcSShare
    py::object codes;       // _EFwErrorCode
    py::object vlogport;    // module
    ClassHandle cls;        // _SSDeputyIPC
    Owners owners;
    zeqkit::CodeReport report;  // code-only fatal reports
};
zeqkit::ModuleState<Refs> refs;

// Whether the finalize step set the process link up (its hook answered
// true). The link is class-level state of the process, so is this mark: the
// step down withdraws the link only then (a start that failed before its
// finalize step never set it up, and the link refuses such a withdrawal),
// and a withdrawal the link accepted clears it.
std::atomic<bool> linkSetUp{false};

constexpr const char* kLstPre = "_SSDeputyIPC__lstPre";
constexpr const char* kLstSemi = "_SSDeputyIPC__lstSemi";
constexpr const char* kLstFull = "_SSDeputyIPC__lstFull";

// The owner's class: imported at its first use and kept; an import error
// (a module that is not there yet) reaches the caller.
py::object Class(Owner& o) {
    if (PyObject* c = o.cls.load(std::memory_order_acquire)) return py::reinterpret_borrow<py::object>(c);
    py::object c = zeqkit::Import(o.module).attr(o.name);
    PyObject* expected = nullptr;
    if (o.cls.compare_exchange_strong(expected, c.ptr(), std::memory_order_acq_rel)) {
        return py::reinterpret_borrow<py::object>(zeqkit::Keep(c));
    }
    return py::reinterpret_borrow<py::object>(expected);
}

py::object Scope(const char* name) { return Class(refs->owners.scope).attr(name); }

// An answer of the share's table that can fail (creating the configuration).
bool Answer(int r) {
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The pass key a hook of cls checks: the hash of the text of its constructor.
py::int_ PassKey(const py::object& cls) { return py::int_(py::hash(py::str(cls.attr("__init__")))); }

py::object DepInjection(Owner& o) { return Class(o).attr(ZEQ_NAME("_DepInjection")); }

// The framework services the service table is defined for: the main
// service, then the others as their subsystems are asked for.
py::list ServiceList() {
    const py::object ids = Class(refs->owners.fwsID);
    py::list l;
    l.append(ids.attr("eSvcMain"));
    const zeqkit::capi::SvcSShareApi* s = refs->share;
    if (Answer(s->IsLogRDActiveServiceRequired())) l.append(ids.attr("eSvcLogRD"));
    if (!s->IsSubsysMsgDisabled()) l.append(ids.attr("eSvcDisp"));
    if (!s->IsSubsysMPDisabled()) l.append(ids.attr("eSvcProcMgr"));
    if (!s->IsSubsysTmrDisabled()) l.append(ids.attr("eFwsTmrMgr"));
    return l;
}

bool InList(const char* list, const py::object& member) {
    py::object l = refs->cls.get().attr(list);
    if (l.is_none()) return false;
    const int r = PySequence_Contains(l.ptr(), member.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether the entity takes part in this command at this target scope.
bool Selected(const py::object& member, int value, const py::object& cmd, const py::object& tgt) {
    const bool inject = cmd.is(refs->eInject), finalize = cmd.is(refs->eFinalize), deinject = cmd.is(refs->eDeInject);
    if (InList(kLstPre, member)) {
        const bool pre = tgt.is(Scope("ePreIPC"));
        if (inject) return pre;
        if (deinject) return pre && value == 112;
        return false;
    }
    if (InList(kLstSemi, member)) {
        const bool semi = tgt.is(Scope("eSemiIPC"));
        if (inject) return semi;
        if (finalize) return value == 114 || (semi && value == 109);
        if (deinject) return tgt.is(Scope("ePreIPC"));
        return false;
    }
    if (InList(kLstFull, member)) {
        // Multiprocessing disabled, asked anew for each entity of the list: never the process link.
        if (refs->share->IsSubsysMPDisabled() && value == 110) return false;
        const bool full = tgt.is(Scope("eFullIPC"));
        if (inject) return full && value != 110;
        if (finalize) return full && value == 110;
        if (deinject) return tgt.is(Scope("eSemiIPC"));
        return false;
    }
    return false;
}

// Runs the hook of one entity; result takes the answer of the hooks whose
// answer counts. False when the entity has no handler.
bool Handle(int value, const py::object& cmd, const py::object& cfg, py::object& result) {
    Owners& o = refs->owners;
    const py::object none = py::none();
    const bool deinject = cmd.is(refs->eDeInject);
    switch (value) {
        case 100:  // the service table, cleared on withdrawal
            if (deinject) DepInjection(o.absFwService)(cmd, none, none);
            return true;
        case 101:  // the cluster map, cleaned on withdrawal
            if (deinject) DepInjection(o.msgClusterMap)(cmd);
            return true;
        case 102:  // the service table, cleared and defined on injection
            if (cmd.is(refs->eInject)) {
                DepInjection(o.absFwService)(refs->eDeInject, none, none);
                py::list services = ServiceList();
                DepInjection(o.absFwService)(cmd, none, services);
            }
            return true;
        case 103: {  // the lock-resource guard
            py::object enabled = cfg.attr("isLockResourceGuardEnabled");
            if (cmd.is(refs->eInject)) DepInjection(o.lockResourceBase)(cmd, enabled);
            if (Truth(enabled)) result = DepInjection(o.lockResGuard)(cmd);
            return true;
        }
        case 104:
            DepInjection(o.taskTools)(cmd);
            return true;
        case 105:  // the lifecycle monitor's run pause
            if (deinject) {
                DepInjection(o.taskXSheet)(cmd);
            } else {
                DepInjection(o.taskXSheet)(cmd, cfg.attr("lcMonCyclicRunPauseTimespanMS"));
            }
            return true;
        case 106:
            DepInjection(o.threadsBag)(cmd);
            return true;
        case 107:  // the start-up thread record: bound to the calling thread and frozen
            if (deinject) {
                DepInjection(o.startupThread)(cmd);
            } else {
                DepInjection(o.startupThread)(cmd, py::arg("bFreezeUpdate_") = true);
            }
            return true;
        case 108:
            result = DepInjection(o.taskAdminImpl)(cmd);
            return true;
        case 109: {  // the task manager handed to the client-task connection
            const py::object conn = Class(o.clientTaskConn);
            const py::int_ key = PassKey(conn);
            if (deinject || cmd.is(refs->eFinalize)) {
                result = conn.attr(ZEQ_NAME("_DepInjection"))(cmd, key, none);
            } else {
                result = conn.attr(ZEQ_NAME("_DepInjection"))(cmd, key, Class(o.taskAdminImpl));
            }
            return true;
        }
        case 110: {  // the process-token guide and the process link's process manager
            const py::object link = Class(o.xprocLink);
            const py::int_ key = PassKey(link);
            if (deinject) {
                result = DepInjection(o.pxsTokenMgr)(cmd);
                if (Truth(result) && linkSetUp.load(std::memory_order_acquire)) {
                    result = link.attr(ZEQ_NAME("_DepInjection"))(cmd, key, none);
                    if (Truth(result)) linkSetUp.store(false, std::memory_order_release);
                }
            } else {
                py::object pmi =
                    DepInjection(o.absFwService)(refs->eDontCare, Class(o.fwsID).attr("eSvcProcMgr"), none);
                result = DepInjection(o.pxsTokenMgr)(
                    cmd, py::arg("bXcpTrackingDisabled_") = refs->share->IsSubsysMPXcpTrackingDisabled());
                if (Truth(result)) {
                    result = link.attr(ZEQ_NAME("_DepInjection"))(cmd, key, py::arg("pmi_") = pmi);
                    if (Truth(result)) linkSetUp.store(true, std::memory_order_release);
                }
            }
            return true;
        }
        case 111:
            DepInjection(o.apiConnectorAP)(cmd);
            return true;
        case 112:
            refs->shareCls.attr(ZEQ_NAME("_DepInjection"))(cmd);
            return true;
        case 113:
            DepInjection(o.lcFailure)(cmd, cfg.attr("coreStartupConfig").attr("_isSilentFwLogLevel"));
            return true;
        case 114:
            if (cmd.is(refs->eFinalize)) DepInjection(o.apiGate)(cmd);
            return true;
        default:
            return false;
    }
}

bool ProcDeputyCmd(const py::object& tgtScope_, const py::object& dinjCmd_, const py::object& subsysCfg_) {
    if (!zeqkit::IsInstance(dinjCmd_, refs->cmdCls)) {
        refs->report.Fatal("VFE_00057");
        return false;
    }
    if (!zeqkit::IsInstance(subsysCfg_, refs->ipcCfgCls)) {
        refs->report.Fatal("VFE_00058");
        return false;
    }
    if (dinjCmd_.is(refs->eReInject)) return true;
    py::object result = py::bool_(true);
    for (py::handle h : refs->entityIDs) {
        const py::object member = py::reinterpret_borrow<py::object>(h);
        if (!Truth(result)) {
            refs->report.Fatal("VFE_00954");
            break;
        }
        const int value = member.attr("value").cast<int>();
        if (!Selected(member, value, dinjCmd_, tgtScope_)) continue;
        if (!Handle(value, dinjCmd_, subsysCfg_, result)) {
            result = py::bool_(false);
            refs->report.Fatal("VFE_00060");
            break;
        }
    }
    return Truth(result);
}

py::list EntityList(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(refs->entityIDs.attr(n));
    return l;
}

void Init(py::handle self, const py::object& ppass_) {
    // A repeated construction leaves the deputy as it is.
    if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
    refs->deputyBase.attr("__init__")(self, ppass_, refs->subSysID.attr("eIPC"), Scope("eFullIPC"));
    // The entity lists, built once per process.
    const py::object cls = refs->cls.get();
    if (!cls.attr(kLstPre).is_none()) return;
    cls.attr(kLstPre) =
        EntityList({"eFwApi__ConnAccessLock", "eFwApiImplShare__AccessLock", "eLcFailure__LcResultSilentMode"});
    cls.attr(kLstSemi) = EntityList({"eLockResourcesGuard__Singleton", "eTaskManager__Singleton", "eTaskID__Defines",
                                     "eExecutionProfile__LcMonitorRunCycle", "eAutoEnclosedThreadsBag",
                                     "eStartupThread__Singleton", "eAbsFwService__DefineFwsTable",
                                     "eXTaskConn__PRFC", "eApiXtorHelper__SetUp"});
    cls.attr(kLstFull) = EntityList({"eAbsFwService__CleanFwsTable", "eMessageClusterMap__CleanMap",
                                     "eXProcConn__PMI", "eApiXtorHelper__SetUp"});
}

void DefineDeputy(py::module_& m) {
    ClassBuilder b(m, "_SSDeputyIPC", py::make_tuple(refs->deputyBase));
    b.Doc("Deputy of the IPC subsystem: injects, finalizes and withdraws the class-level state of the IPC modules.");
    b.Slots({});
    b.Attr("__lstPre", py::none());
    b.Attr("__lstSemi", py::none());
    b.Attr("__lstFull", py::none());
    b.Method(
        "__init__", [](py::handle self, py::object ppass_) { Init(self, ppass_); }, py::arg("self"),
        py::arg("ppass_"));
    b.Method("_CleanUpByOwnerRequest",
             [](py::handle self) { refs->deputyBase.attr("_CleanUpByOwnerRequest")(self); });
    b.Method(
        "_ProcDeputyCmd",
        [](py::handle, py::object tgtScope_, py::object dinjCmd_, py::object subsysCfg_) {
            return ProcDeputyCmd(tgtScope_, dinjCmd_, subsysCfg_);
        },
        py::arg("self"), py::arg("tgtScope_"), py::arg("dinjCmd_"), py::arg("subsysCfg_"));
    b.Build();
    refs->cls = b.handle();
}

}  // namespace

ZEQKIT_MODULE(ssdcomm, m) {
    m.doc() = "Deputy of the IPC subsystem.";
    Refs& r = refs.Create();
    r.deputyBase = zeqkit::Import("_rfw.fwssys.fwcore.lc.lifessysdeputy").attr("_LifeSSysDeputy");
    r.ipcCfgCls = zeqkit::Import("_rfw.fwssys.fwcore.config.svcsyscfg").attr("_SSConfigIPC");
    r.entityIDs = r.ipcCfgCls.attr("_EIpcConfigEntityID");
    r.shareCls = zeqkit::Import("_rfw.fwssys.assys.svcsshare").attr("_SvcSShare");
    r.share = zeqkit::capi::ImportSvcSShareApi();
    if (!r.share) throw py::error_already_set();
    const py::object commontypes = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.subSysID = commontypes.attr("_ESubSysID");
    r.cmdCls = commontypes.attr("_EDepInjCmd");
    r.eDontCare = r.cmdCls.attr("eDontCare");
    r.eInject = r.cmdCls.attr("eInject");
    r.eReInject = r.cmdCls.attr("eReInject");
    r.eDeInject = r.cmdCls.attr("eDeInject");
    r.eFinalize = r.cmdCls.attr("eFinalize");
    r.codes = zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    DefineDeputy(m);
}
