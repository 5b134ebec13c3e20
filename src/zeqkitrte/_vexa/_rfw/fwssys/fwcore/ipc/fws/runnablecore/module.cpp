// Runnable core: the executable-unit facade, the abstract runnable every
// framework service and user task executes, and the executor of its API
// functions. Loading binds the names the runnable works with and builds the
// classes; the module keeps no other state.
#include "rbl.hpp"

#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/mutexscope.hpp>

namespace rblcore {

// Holds nothing usable until the module body calls refs.Create(). The class definitions and the
// runnable's methods all reach their imported names through it.
zeqkit::ModuleState<Refs> refs;

namespace {

using zeqkit::ImportFrom;

// Fills refs in dependency order: classes are imported first, then the members, predicates and
// tables read from them, so a line that reads refs-> must stay below the one that sets it. A
// failed import or a null API table throws and ends the load. Some ImportFrom calls drop their
// result because refs needs no copy of those classes.
void BindImports(py::module_& m) {
    refs->apiXcmd = ImportFrom(m, "zeqkitrte.api", "EExecutionCmdID");
    refs->taskXcp = ImportFrom(m, "zeqkitrte.api", "ITaskException");
    refs->ixPayload = ImportFrom(m, "zeqkitrte.api", "IXPayload");
    refs->svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    // Import is not given m, so a module imported this way is put on m by hand, here under a name
    // that differs from the refs member.
    m.attr("_ssshare") = refs->svcsshare;
    refs->iDispAgent = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifdispdelegate", "_IDispAgent");
    refs->iUTaskConn = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTaskConn");
    refs->iUTAgent = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTAgent");
    refs->iXUnit = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IXUnit");
    ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_ITaskConfig");
    refs->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("logport") = refs->logport;
    m.attr("vlogport") = refs->vlogport;
    refs->errorImpact = ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    refs->coreCallable = ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    refs->timeoutCls = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    // Answered on first read: the signature class loads inspect.
    static constexpr zeqkit::LateName kLate[] = {
        {"_CallableSignature", "_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature", nullptr},
        zeqkit::kLateOverride};
    // The table is static because a late name is resolved on first read, which can come long after
    // this function has returned.
    zeqkit::LateNames(m, kLate);
    refs->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    refs->baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    refs->mutexCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->binSem = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    refs->taskadmin = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.taskadmin");
    m.attr("taskadmin") = refs->taskadmin;
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    refs->rblType = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ERblType");
    refs->selfCheckResult = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
    refs->taskStatus = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    refs->statusApi = zeqkit::capi::ImportTaskStatusApi();
    // A null table means the import left a Python error set, which this throw carries on. The
    // other API imports below follow the same pattern.
    if (!refs->statusApi) throw py::error_already_set();
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->taskTools = ImportFrom(m, tt, "_TaskTools");
    refs->sleepMS = refs->taskTools.attr("SleepMS");
    refs->taskApiContext = ImportFrom(m, tt, "_ETaskApiContextID");
    refs->taskXPhase = ImportFrom(m, tt, "_ETaskXPhaseID");
    refs->feasibility = ImportFrom(m, tt, "_EProcessingFeasibilityID");
    refs->apiGuide = ImportFrom(m, tt, "_ARblApiGuide");
    refs->runProgress = ImportFrom(m, tt, "_ERunProgressID");
    refs->rblTag = ImportFrom(m, tt, "_ERblApiFuncTag");
    refs->execStep = ImportFrom(m, tt, "_ERblExecStepID");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->lcOpMode = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    refs->proxyClient = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_LcDynamicTLB");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_LcCeaseTLB");
    refs->ceaseState = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_ELcCeaseTLBState");
    refs->ceaseNone = refs->ceaseState.attr("eNone");
    refs->commonDefines = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->strEmpty = refs->commonDefines.attr("_STR_EMPTY");
    refs->xcmd = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    // The command members are kept as objects so that callers can return them directly and compare
    // by identity, as ModeChange does with cmd.is(refs->xcmdStop).
    refs->xcmdContinue = refs->xcmd.attr("eContinueOrOK");
    refs->xcmdStop = refs->xcmd.attr("eStopOrNOK");
    refs->xcmdAbort = refs->xcmd.attr("eAbortOrFailed");
    refs->xcmdConvert = refs->xcmd.attr("ConvertFrom");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsFwProfile");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->cbID = ImportFrom(m, "_rfw.fwssys.fwerrh.pcfaulthandler", "_EPcFaultHandlerCBID");
    refs->pcfh = ImportFrom(m, "_rfw.fwssys.fwerrh.pcfaulthandler", "_PcFaultHandler");
    refs->faultLog = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FaultLog");
    refs->fatalLog = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    refs->isXTXcp = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_IsXTXcp");
    refs->xcpRootBase = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");
    refs->zeqBaseXcp = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqBaseException");
    refs->coreMessage = ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessage");
    refs->dispFilter = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispsieve", "_DispatchFilter");
    refs->dispRegistry = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchRegistry");
    refs->texts.Load();
    refs->hmcm = ImportFrom(m, "_rfwg.apigate", "_HMCM");
    {
        // The API table is required, but its direct MakeMessage is taken only when the _HMCM
        // imported above is the very object the table names. Otherwise makeMessage keeps the value
        // it had after refs.Create(), so its users have to allow for both cases.
        const auto* gate = zeqkit::ImportApi<zeqkit::capi::ApiGateApi>(
            zeqkit::capi::kApiGateModule, zeqkit::capi::kApiGateApiName, zeqkit::capi::kApiGateApiVersion);
        if (!gate) throw py::error_already_set();
        // a factory put in the module's place before this load is what wraps
        if (gate->hmcm == refs->hmcm.ptr()) refs->makeMessage = gate->MakeMessage;
    }

    // Pairs each API function tag with the name of the runnable method it stands for. The loop
    // below appends the rows to execTags in this order and looks each tag up by name, so a tag
    // missing from the enumeration stops the load.
    static const char* const kExec[][2] = {
        {"eRFTRunExecutable", "runExecutable"},
        {"eRFTSetUpExecutable", "setUpRunnable"},
        {"eRFTTearDownExecutable", "tearDownRunnable"},
        {"eRFTProcessInternalMsg", "procInternalMsg"},
        {"eRFTProcessExternalMsg", "procExternalMsg"},
        {"eRFTProcessInternalQueue", "procInternalQueue"},
        {"eRFTProcessExternalQueue", "procExternalQueue"},
        {"eRFTOnTimeoutExpired", "onTimeoutExpired"},
        {"eRFTOnRunProgressNotification", "onRunProgressNotification"},
    };
    for (const auto& e : kExec) refs->execTags.emplace_back(refs->rblTag.attr(e[0]), e[1]);

    py::object states = refs->taskStatus.attr("_EState");
    refs->stProcAborted = states.attr("eProcessingAborted");
    refs->stProcCanceled = states.attr("eProcessingCanceled");
    refs->stProcStopped = states.attr("eProcessingStopped");
    refs->xcmdCancel = refs->xcmd.attr("eCancelOrNOK");
    refs->phaseFwHandling = refs->taskXPhase.attr("eFwHandling");
    refs->phaseRblProcExtQueue = refs->taskXPhase.attr("eRblProcExtQueue");
    // The loop variable hides the module parameter m. ptr() adds no reference, so the members rely
    // on the enumeration that refs->taskXPhase keeps alive.
    for (py::handle m : refs->taskXPhase) refs->phaseMembers.push_back(m.ptr());
    refs->ctxProcExtQueue = refs->taskApiContext.attr("eProcExtQueue");
    refs->ctxProcIntQueue = refs->taskApiContext.attr("eProcIntQueue");
    refs->ctxRun = refs->taskApiContext.attr("eRun");
    // Keyword names are interned and packed into a tuple once, so calls that pass them need not
    // build one each time.
    refs->kwApplyConvert = py::make_tuple(py::handle(zeqkit::Intern("bApplyConvertBefore_")));
    // A plain cast that takes no reference; refs->apiGuide is what keeps the type alive.
    refs->apiGuideType = reinterpret_cast<PyTypeObject*>(refs->apiGuide.ptr());
    refs->guideSetGet.Bind(refs->apiGuideType, {"_SetGetReturnedExecCmd"});
    // This is the form Python gives to a private __xcr written inside class _ARblApiGuide.
    // Mangling happens when Python compiles a class body, so a lookup from C++ has to spell it
    // out.
    refs->guideXcr.Bind(refs->apiGuide.ptr(), "_ARblApiGuide__xcr");
    {
        int i = 0;
        // Pairs each public command with its framework counterpart, converted once here: index 0
        // is CONTINUE, 1 STOP, 2 CANCEL and 3 ABORT. The local fe ends with each round, so both
        // halves go through Keep.
        for (const char* n : {"CONTINUE", "STOP", "CANCEL", "ABORT"}) {
            py::object fe = refs->apiXcmd.attr(n);
            refs->feCmds[i++] = {zeqkit::Keep(fe), zeqkit::Keep(refs->xcmdConvert(fe))};
        }
    }
    refs->kwDeserialize = py::make_tuple(py::handle(zeqkit::Intern("pldDump_")), py::handle(zeqkit::Intern("bCustomPL_")),
                                         py::handle(zeqkit::Intern("customDesCB_")));
    refs->xcmdType = Py_TYPE(refs->xcmdContinue.ptr());
    refs->scrNOK.Load(refs->selfCheckResult, {"_isScrNOK"});
    refs->ceaseIsNone.Load(refs->ceaseState, {"_isNone"});
    // Has to match the fallback in MonitoringLcModeChange, which asks isRunning or isStopping when
    // Holds returns a negative number. For a known state, Holds gives 1 if it is in the set and 0
    // if not.
    refs->stateMonitored.Load(states, {"isRunning", "isStopping"});
    refs->stateEnded.Load(states, {"isTerminated", "isTerminating"});
    // One set per predicate, at the index the name has in kNames, so a predicate's number also
    // selects its set.
    for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i) refs->statePred[i].Load(states, {zeqkit::capi::tpred::kNames[i]});
    // These sets are loaded by member name instead of by predicate. The three single-mode sets let
    // ModeChange tell which ending mode it was given.
    refs->modeCease.Load(refs->lcOpMode, {}, {"eLcCeaseMode"});
    refs->modePre.Load(refs->lcOpMode, {}, {"eLcPreShutdown"});
    refs->modeShut.Load(refs->lcOpMode, {}, {"eLcShutdown"});
    // Must stay the union of the three sets above. OwnModeAnswer returns Continue as soon as Holds
    // gives 0 here, so an ending mode left out of this set would never reach ModeChange by that
    // path.
    refs->modeEnds.Load(refs->lcOpMode, {}, {"eLcCeaseMode", "eLcPreShutdown", "eLcShutdown"});
    refs->faultApi = zeqkit::ImportApi<zeqkit::capi::PcFaultHandlerApi>(
        zeqkit::capi::kPcFaultHandlerModule, zeqkit::capi::kPcFaultHandlerApiName, zeqkit::capi::kPcFaultHandlerApiVersion);
    if (!refs->faultApi) throw py::error_already_set();
    {
        static const char* const procErrors[] = {"_ProcErrors"};
        refs->faultKept.Bind(refs->faultApi->handlerType, procErrors, 1);
        // Checks that the _ProcErrors found on the handler class is the same one the API table
        // exports. If they differ the load stops, so the two can't silently drift apart.
        if (refs->faultKept.Found(0) != refs->faultApi->procErrors) throw std::runtime_error("the fault handler's _ProcErrors moved");
    }
    refs->clientApi = zeqkit::capi::ImportLifeProxyClientApi();
    if (!refs->clientApi) throw py::error_already_set();
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();
}

}  // namespace

}  // namespace rblcore

namespace py = pybind11;

ZEQKIT_MODULE(runnablecore, m) {
    using namespace rblcore;
    m.doc() = "Runnable core: executable-unit facade, abstract runnable and runnable API executor.";
    // Has to come first, since BindImports writes through refs from its first line.
    refs.Create();
    BindImports(m);
    // The definitions run after the imports because they read refs; this one takes its base class
    // from refs->iXUnit and leaves the built class in refs->fwXUnit.
    DefineFwXUnit(m);
    DefineNested(m);
    DefineRunnable(m);
    DefineExecutor(m);
    // Runs last, once all the classes have been defined.
    PublishRunnableApi(m);
}
