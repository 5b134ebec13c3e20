// Internal declarations of the log manager (logadmin.cpp: the class, its
// construction, installation and clean-up, and what the module resolves at
// load; logadmin_pipeline.cpp: the request pipeline _AddLog;
// logadmin_ops.cpp: the summary and the current-task-error operations). See
// logadmin.cpp for the design and its locks.
#pragma once

#include <zeqkit/capi/logadmin.hpp>
#include <zeqkit/capi/logadmindata.hpp>
#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/capi/logconsts.hpp>
#include <zeqkit/capi/vlogport.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace logadmin {

namespace py = pybind11;
using zeqkit::Ref;
using zeqkit::AttrTruth;
namespace capi = zeqkit::capi;
namespace lt = zeqkit::capi::lt;
namespace ll = zeqkit::capi::ll;

// ------------------------------------------------------------ texts and codes

enum Text : std::size_t {
    kTxPrintXcpLine,   // eLogAdmin_AddLog_FmtStr_01: time stamp, thread name, message
    kTxCreated,        // eLogAdmin_AddLog_FmtStr_02: the manager's text
    kTxUnhandled,      // eLogAdmin_CheckLogRequest_Msg_01
    kTxIgnored1,       // eLogAdmin_CheckLogRequest_Msg_02
    kTxIgnored2,       // eLogAdmin_CheckLogRequest_Msg_03
    kTxCodeInvalid,    // eMisc_Shared_Logging_001
    kTxCodeNoApi,      // eMisc_Shared_Logging_002
    kTxCodeNoFw,       // eMisc_Shared_Logging_003
    kTxFatal,          // eMisc_Fatal
    kTxUser,           // eMisc_User
    kTxSum01, kTxSum02, kTxSum03, kTxSum04, kTxSum06, kTxSum07, kTxSum11,
    kTxShutdown,       // eLogAdmin_Shutdown_Finished
    kTxToString,       // eLogAdmin_ToString_01
    kTxSum12,          // eLogAdmin_PrintSummary_FmtStr_12: what was dropped
    kTexts
};
inline constexpr const char* kTextNames[kTexts] = {
    "eLogAdmin_AddLog_FmtStr_01", "eLogAdmin_AddLog_FmtStr_02", "eLogAdmin_CheckLogRequest_Msg_01",
    "eLogAdmin_CheckLogRequest_Msg_02", "eLogAdmin_CheckLogRequest_Msg_03", "eMisc_Shared_Logging_001",
    "eMisc_Shared_Logging_002", "eMisc_Shared_Logging_003", "eMisc_Fatal", "eMisc_User",
    "eLogAdmin_PrintSummary_FmtStr_01", "eLogAdmin_PrintSummary_FmtStr_02", "eLogAdmin_PrintSummary_FmtStr_03",
    "eLogAdmin_PrintSummary_FmtStr_04", "eLogAdmin_PrintSummary_FmtStr_06", "eLogAdmin_PrintSummary_FmtStr_07",
    "eLogAdmin_PrintSummary_FmtStr_11", "eLogAdmin_Shutdown_Finished", "eLogAdmin_ToString_01",
    "eLogAdmin_PrintSummary_FmtStr_12",
};

enum Code : int { k437, k438, k440, k442, k443, k444, k445, k446, k447, k448, k449, k450, k451, k452, k453, kCodes };
inline constexpr const char* kCodeNames[kCodes] = {"VFE_00437", "VFE_00438", "VFE_00440", "VFE_00442", "VFE_00443",
                                                   "VFE_00444", "VFE_00445", "VFE_00446", "VFE_00447", "VFE_00448",
                                                   "VFE_00449", "VFE_00450", "VFE_00451", "VFE_00452", "VFE_00453"};

// Keyword-name tuples of the calls the pipeline makes.
enum Kw : int {
    kKwMsg,          // _AddLog(WNG, msg_=)
    kKwFaultLog,     // _CreateFaultLog(tn, tid, grp, lt, shortMsg_=, longMsg_=, errCode_=, sysOpXcp_=, xcpTraceback_=, xrn_=)
    kKwLine,         // _LogLine(lt, taskName_=, taskID_=, shortMsg_=, longMsg_=, xrn_=)
    kKwCompactLine,  // _LogLine(lt, taskName_=, shortMsg_=, longMsg_=, bXTaskTask_=)
    kKwPhase,        // _Adapt(eTaskExecPhaseID_=)
    kKwTaskInst,     // _SetTaskInstance(tskInst_=)
    kKwNoCleanUp,    // _Adapt(bCleanupPermitted_=)
    kKwShortMsg,     // _Adapt(shortMsg_=)
    kKwATask,        // _PcHasLcCompAnyFailureState(cid, atask_=)
    kKwHandOver,     // _RPProcessFaultLog(e, pinfo, bXtLog, bUnhandledZeqBaseXcp_=, logportOpOption_=)
    kKwCount
};

// Interned names.
enum Name : int {
    nSgltn, nAddLog, nCurTaskInfo, nCoreMainInfo, nCleanUp, nDtaskUID, nDtaskName, nXrNumber, nTaskXPhase,
    nTaskInst, nTaskError, nIsAutoEnclosed, nIsInLcCeaseMode, nIsDrivingXTask, nUtConn, nCurrentError,
    nClearCurrentError, nCurrentErrorEntry, nCurrentErrorUniqueID, nIsFatalError, nClearError, nIsValid,
    nIsError, nUniqueID, nShortMessage, nEnclosedXcp, nDunderName, nName, nAdapt, nSetTaskInstance,
    nSetErrorImpact, nUpdateErrorImpact, nClone, nHasErrorImpact, nErrorImpact, nLoggedXcpBy, nGetLcCompID,
    nPcIsLifeProxySet, nPcGetCurProxyInfo, nPcGetTTaskAdmin, nPcHasLcCompAnyFailureState,
    nPcHasLcAnyFailureState, nRPProcessFaultLog, nReplacementData, nToSInt, nValue,
    nFormat, nLogOEC, nIsVSystemExitEnabled, nSetVSystemExitStatus, nLogKPI, nClearLogHistory, nLogConf,
    nLogLevel, nUserLogLevel, nIsReleaseModeEnabled, nCompactName, nFirstFatalLog, nCounter, nLMPrint,
    nGetStartupKPI, nAddKPI, nIsAddedKPI, nGetKpiTimeDelta, nTimeParts, nPrintSummary, nToString,
    nPcSetLifeProxy, nRPSetUp, nPxyHasLcAnyFailureState, nIsValidCfg, nReleaseMode, nDtaskTextName, nGetCurTask,
    nPcIsLcMonShutdownEnabled, nTheTMgrImpl, nCheckSetTaskStatus, nEState, nProcessingAborted, nIsAborting,
    nIsTerminated, nNames
};
inline constexpr const char* kNameTexts[nNames] = {
    "_sgltn", "_AddLog", "curTaskInfo", "coreMainInfo", "CleanUp", "dtaskUID", "dtaskName", "xrNumber",
    "taskXPhase", "_taskInst", "taskError", "isAutoEnclosed", "isInLcCeaseMode", "isDrivingXTask", "utConn",
    "_currentError", "_ClearCurrentError", "_currentErrorEntry", "currentErrorUniqueID", "isFatalError",
    "ClearError", "isValid", "isError", "uniqueID", "shortMessage", "_enclosedXcp", "__name__", "name",
    "_Adapt", "_SetTaskInstance", "_SetErrorImpact", "_UpdateErrorImpact", "Clone", "hasErrorImpact",
    "errorImpact", "_loggedExceptionEnclosedBy", "GetLcCompID", "_PcIsLifeProxySet", "_PcGetCurProxyInfo",
    "_PcGetTTaskAdmin", "_PcHasLcCompAnyFailureState", "_PcHasLcAnyFailureState",
    "_RPProcessFaultLog", "_GetProxyInfoReplacementData", "toSInt", "value", "format", "_LogOEC",
    "_IsVSystemExitEnabled", "_SetVSystemExitStatus", "_LogKPI", "_ClearLogHistory", "logConf", "logLevel",
    "userLogLevel", "isReleaseModeEnabled", "compactName", "firstFatalLog", "counter", "LMPrint",
    "_GetStartupKPI", "AddKPI", "IsAddedKPI", "GetKpiTimeDelta", "timeParts", "_PrintSummary", "ToString",
    "_PcSetLifeProxy", "_RPSetUp", "_PxyHasLcAnyFailureState", "_isValid", "_isReleaseModeEnabled",
    "dtaskTextName", "_GetCurTask", "_PcIsLcMonShutdownEnabled", "_theTMgrImpl", "_CheckSetTaskStatus",
    "_EState", "eProcessingAborted", "isAborting", "isTerminated",
};

// The keyword names of _AddLog after self and logType_.
inline constexpr const char* kAddLogParams[] = {"self", "logType_", "msg_", "errCode_", "sysOpXcp_",
                                                "xcpTraceback_", "unhZeqBaseXcp_", "logportOpOption_"};

// ------------------------------------------------------------ module state

struct Refs {
    PyObject* module = nullptr;
    PyTypeObject* laType = nullptr;  // _LogAdmin
    PyObject* absLogAdmin = nullptr; // _AbsLogAdmin
    PyObject* absInit = nullptr;     // _AbsLogAdmin.__init__
    PyObject* absCleanUp = nullptr;  // _AbsLogAdmin.CleanUp
    PyObject* dataCls = nullptr;     // _LogAdminData
    PyObject* rpInit = nullptr;      // _CoreErrhRP.__init__
    PyObject* rpCleanUp = nullptr;   // _CoreErrhRP._CleanUp
    PyObject* createFaultLog = nullptr;  // _CoreErrhRP._CreateFaultLog
    PyObject* cfgCls = nullptr;      // _CoreStartupConfig
    PyObject* iLifeProxy = nullptr;  // _ILifeProxy
    PyObject* logLine = nullptr;     // _LogLine
    PyObject* zeqBaseXcp = nullptr;  // _ZeqBaseException
    PyObject* fwErrorCode = nullptr; // _EFwErrorCode
    PyObject* optCls = nullptr;      // _ELogPortOperationOption
    PyObject* vlogport = nullptr;    // module: the cold direct-logging calls are looked up at each call
    PyObject* isProcessing = nullptr;    // _AutoEnclosedThreadsBag._IsProcessingCurPyThread
    PyObject* curThread = nullptr;       // _GetCurThread
    PyObject* raiseException = nullptr;  // _LogUtil._RaiseException
    PyObject* ecAnonymous = nullptr, *ecInvalid = nullptr, *ecValidApi = nullptr, *ecValidFw = nullptr;
    PyObject* kpiBook = nullptr;         // _KpiLogBook
    PyObject* kpiCreate = nullptr, *kpiDestroy = nullptr, *kpiTextDB = nullptr;
    PyObject* optDontCare = nullptr, *optStrict = nullptr, *optPrintXcpOnly = nullptr, *optSetErrorOnly = nullptr,
              *optCreateOnlyAbort = nullptr;
    long setErrorOnlyValue = 0;
    PyObject* impByAbort = nullptr, *impByFatal = nullptr, *impNIFatal = nullptr, *impNIUser = nullptr,
              *impNIPrecedence = nullptr;
    PyObject* colRed = nullptr, *colNone = nullptr;
    PyObject* strEmpty = nullptr, *charLF = nullptr, *charGT = nullptr, *charRP = nullptr, *charSpace = nullptr,
              *dashLine = nullptr;
    PyObject* codes[kCodes] = {};
    PyObject* kw[kKwCount] = {};
    PyObject* n[nNames] = {};
    PyObject* kwAddLogNames[6] = {};  // msg_ .. logportOpOption_, interned
    const capi::LogConstsApi* consts = nullptr;
    const capi::LogAdminDataApi* data = nullptr;
    const capi::VLogPortApi* direct = nullptr;
    const capi::LifeProxyClientApi* client = nullptr;  // the failure notification
    zeqkit::HotTexts<kTexts> texts;
    zeqkit::Slot d;  // _LogAdmin.__d
    // The lifecycle's task record class _TaskInfo and the task manager's
    // class _TaskManager, bound by the first task failure that arrives
    // without proxy information (late: their modules import the task
    // subsystem).
    std::atomic<PyObject*> taskInfoCls{nullptr}, taskMgrCls{nullptr};
    // The task state class _TaskStatus, bound by the first task whose fatal
    // error is not recorded (late as the two above).
    std::atomic<PyObject*> taskStatusCls{nullptr};
    // The creation lock: rank 1, taken through CreationHold (logadmin.cpp).
    // Held only around the test and the change of the log-manager slot (the
    // installation check and the installation of a construction, the
    // uninstallation by identity): never across a construction, which takes
    // other creation locks (the courier's, a task manager's) and logs.
    zeqkit::ReentrantLock createLock{zeqkit::LockRank::kCreation, "log manager creation lock"};
    capi::LogAdminApi api{};
};
extern zeqkit::ModuleState<Refs> refs;  // filled once by the init function (zeqkit/module.hpp)

inline PyObject* N(Name k) { return refs->n[k]; }

// ------------------------------------------------------------ small helpers

// obj.name(*pos, **{kwnames: kwvals}) with the names given; a new reference.
inline PyObject* CallMethod(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> pos,
                            std::initializer_list<PyObject*> kwvals = {}, PyObject* kwnames = nullptr) {
    PyObject* argv[12];
    std::size_t n = 0;
    argv[n++] = obj;
    for (PyObject* p : pos) argv[n++] = p ? p : Py_None;
    const std::size_t npos = n;
    for (PyObject* v : kwvals) argv[n++] = v ? v : Py_None;
    return PyObject_VectorcallMethod(name, argv, npos, kwnames);
}

inline PyObject* Call(PyObject* fn, std::initializer_list<PyObject*> pos, std::initializer_list<PyObject*> kwvals = {},
                      PyObject* kwnames = nullptr) {
    PyObject* argv[12];
    std::size_t n = 0;
    for (PyObject* p : pos) argv[n++] = p ? p : Py_None;
    const std::size_t npos = n;
    for (PyObject* v : kwvals) argv[n++] = v ? v : Py_None;
    return PyObject_Vectorcall(fn, argv, npos, kwnames);
}

// Drops a result: 0, or -1 when the call failed.
inline int Done(PyObject* r) {
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// A text of the text database filled with the arguments; a text that the
// database does not have fills as the empty text. New reference.
inline PyObject* Fill(Text t, std::initializer_list<PyObject*> args) {
    Ref fmt(refs->texts.Get(t));
    if (!fmt) return nullptr;
    if (!PyUnicode_Check(fmt.get())) fmt = Ref::Borrow(refs->strEmpty);
    return CallMethod(fmt.get(), N(nFormat), args);
}

// A fatal report by code alone: vlogport._LogOEC(True, code), looked up at
// each report (reports are rare; a replaced one is used).
inline int Report(Code c) {
    Ref fn(PyObject_GetAttr(refs->vlogport, N(nLogOEC)));
    if (!fn) return -1;
    return Done(Call(fn.get(), {Py_True, refs->codes[c]}));
}

// Runs fn while an exception is leaving: the exception passes on unchanged,
// whatever fn raises gives way to it.
template <typename F>
void Quietly(F&& fn) {
    zeqkit::PendingException pending;
    fn();
    PyErr_Clear();
}

// self._PcGetCurProxyInfo(), with the calling thread marked as building its
// proxy information (logadmin_pipeline.cpp); new reference.
PyObject* CurProxyInfo(PyObject* self);

// ------------------------------------------------------------ the cold members

inline py::object B(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
inline py::object S(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
inline py::object Name_(Name k) { return B(N(k)); }

inline void ReportOrThrow(Code c) {
    if (Report(c) < 0) throw py::error_already_set();
}

inline py::object DataOf(py::handle self) { return S(refs->d.GetOrNone(self.ptr())); }

inline py::object Text_(Text t) { return refs->texts.Raw(t); }
inline py::str TextStr(Text t) { return refs->texts.Str(t); }

// The request pipeline (logadmin_pipeline.cpp).
PyObject* AddLogFn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern PyMethodDef kAddLogDef;

// The summary and the current-task-error operations (logadmin_ops.cpp).
py::object ConfOf(py::handle self);
bool IsReleaseMode(py::handle self);
py::object ToStringHook(py::handle self);
void PrintSummary(py::handle self, bool bLcCall_);
py::object GetCurrentXTaskError(py::handle self);
py::object GetCurrentXTaskErrorEntry(py::handle self, py::object xuErrUniqueID_);
py::object ClearCurrentXTaskError(py::handle self);

}  // namespace logadmin
