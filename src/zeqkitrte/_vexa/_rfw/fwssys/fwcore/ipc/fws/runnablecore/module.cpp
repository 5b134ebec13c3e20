// Runnable core: the executable-unit facade, the abstract runnable every
// framework service and user task executes, and the executor of its API
// functions. Loading binds the names the runnable works with and builds the
// classes; the module keeps no other state.
#include "rbl.hpp"

namespace rblcore {

Refs* R = nullptr;

namespace {

using zeqkit::ImportFrom;

void BindImports(py::module_& m) {
    R->apiXcmd = ImportFrom(m, "zeqkitrte.api", "EExecutionCmdID");
    R->taskXcp = ImportFrom(m, "zeqkitrte.api", "ITaskException");
    R->ixPayload = ImportFrom(m, "zeqkitrte.api", "IXPayload");
    R->svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = R->svcsshare;
    R->iDispAgent = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifdispdelegate", "_IDispAgent");
    R->iUTaskConn = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTaskConn");
    R->iUTAgent = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTAgent");
    R->iXUnit = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IXUnit");
    ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_ITaskConfig");
    R->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    R->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("logport") = R->logport;
    m.attr("vlogport") = R->vlogport;
    R->errorImpact = ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    R->coreCallable = ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    R->timeoutCls = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    ImportFrom(m, "_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature");
    R->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    R->baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    R->mutexCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    R->binSem = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    R->taskadmin = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.taskadmin");
    m.attr("taskadmin") = R->taskadmin;
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    R->rblType = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ERblType");
    R->selfCheckResult = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
    R->taskStatus = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    R->taskTools = ImportFrom(m, tt, "_TaskTools");
    R->taskApiContext = ImportFrom(m, tt, "_ETaskApiContextID");
    R->taskXPhase = ImportFrom(m, tt, "_ETaskXPhaseID");
    R->feasibility = ImportFrom(m, tt, "_EProcessingFeasibilityID");
    R->apiGuide = ImportFrom(m, tt, "_ARblApiGuide");
    R->runProgress = ImportFrom(m, tt, "_ERunProgressID");
    R->rblTag = ImportFrom(m, tt, "_ERblApiFuncTag");
    R->execStep = ImportFrom(m, tt, "_ERblExecStepID");
    R->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    R->lcOpMode = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    R->proxyClient = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_LcDynamicTLB");
    ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_LcCeaseTLB");
    R->ceaseState = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_ELcCeaseTLBState");
    R->ceaseNone = R->ceaseState.attr("eNone");
    R->commonDefines = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    R->strEmpty = R->commonDefines.attr("_STR_EMPTY");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "override");
    R->xcmd = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    R->xcmdContinue = R->xcmd.attr("eContinueOrOK");
    R->xcmdStop = R->xcmd.attr("eStopOrNOK");
    R->xcmdAbort = R->xcmd.attr("eAbortOrFailed");
    R->xcmdConvert = R->xcmd.attr("ConvertFrom");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsFwProfile");
    R->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    R->codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    R->cbID = ImportFrom(m, "_rfw.fwssys.fwerrh.pcfaulthandler", "_EPcFaultHandlerCBID");
    R->pcfh = ImportFrom(m, "_rfw.fwssys.fwerrh.pcfaulthandler", "_PcFaultHandler");
    R->faultLog = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FaultLog");
    R->fatalLog = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    R->isXTXcp = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_IsXTXcp");
    R->xcpRootBase = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");
    R->zeqBaseXcp = ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqBaseException");
    R->coreMessage = ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessage");
    R->dispFilter = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispsieve", "_DispatchFilter");
    R->dispRegistry = ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchRegistry");
    R->textIDs = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    R->getText = ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine").attr("GetText");
    R->hmcm = ImportFrom(m, "_rfwg.apigate", "_HMCM");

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
    for (const auto& e : kExec) R->execTags.emplace_back(R->rblTag.attr(e[0]), e[1]);
}

}  // namespace

}  // namespace rblcore

namespace py = pybind11;

PYBIND11_MODULE(runnablecore, m, py::mod_gil_not_used()) {
    using namespace rblcore;
    m.doc() = "Runnable core: executable-unit facade, abstract runnable and runnable API executor.";
    R = new Refs();
    BindImports(m);
    DefineFwXUnit(m);
    DefineNested(m);
    DefineRunnable(m);
    DefineExecutor(m);
}
