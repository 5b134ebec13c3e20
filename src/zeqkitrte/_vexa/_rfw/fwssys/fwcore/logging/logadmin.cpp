// The log manager _LogAdmin: the one receiver of every normal log request of
// the process once it is installed in the log-manager slot
// (_AbsLogAdmin._sgltn). It filters a request by level, validates it, makes,
// counts, keeps and prints its entry, weighs an error entry against the
// calling task's current and pending errors and hands it to its first base,
// the report processor _CoreErrhRP; it answers a task's current error and
// prints the shut-down KPI line and the summary when it is cleaned up.
//
// The request pipeline (_AddLog) is the per-line path: a C function of the
// module's own table, bound as a method of the class, with every class,
// member, function, text identifier and keyword-name tuple resolved at load.
// Its stages (level choice, entry creation, compact entry, check and triage,
// body) are plain functions of this file; nothing is built per call besides
// what a request must make (its entry, its texts). The logging interface
// (logport) reaches the entry through the table of capi/logadmin.hpp and
// decides a line that the level filters out before it gets here.
//
// State: the object's one slot __d holds the state record _LogAdminData
// (counters, history, the log API lock, first fatal log, subsequent
// exception, pending task, configuration); every request reads it once and
// holds it for the call, and reaches it through the record's native table.
// The levels of the filter are those of the logging configuration word that
// the record's configuration (the shared _LogConfig view) reads.
//
// A request that the calling thread makes while its own proxy information is
// being built (the task manager taking a foreign thread in, say, which logs)
// is printed directly, as a request of a thread being auto-enclosed is: it
// never asks for that information again.
//
// Threads and locks:
//   - the log API lock (rank 2, in the record): taken by the check stage for
//     requests of an error group, held across the post-processing and the
//     report processor (which gives it back on the hand-over path). Its take
//     is bounded: a take that meets its limit ends the request with
//     VFE_00448 and the line printed directly. Every other path of a
//     request that took it gives it back once, an exception included.
//   - the creation lock (rank 1, below): the test of the slot and its change
//     (the installation of a construction, the uninstallation by identity)
//     run under it, each as one step; a construction itself runs without it
//     (it takes other creation locks and logs). Of two constructions at once
//     only one installs its log manager; the other reports VFE_00437 and
//     ends failed, and _GetInstance answers the installed one.
//   - non-error requests take no lock of the log manager: counts are atomic
//     adds, printing goes through the courier's own lock.
#include <zeqkit/capi/logadmin.hpp>
#include <zeqkit/capi/logadmindata.hpp>
#include <zeqkit/capi/logconsts.hpp>
#include <zeqkit/capi/vlogport.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
using zeqkit::AttrTruth;
namespace capi = zeqkit::capi;
namespace lt = zeqkit::capi::lt;
namespace ll = zeqkit::capi::ll;

namespace {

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
    kTexts
};
constexpr const char* kTextNames[kTexts] = {
    "eLogAdmin_AddLog_FmtStr_01", "eLogAdmin_AddLog_FmtStr_02", "eLogAdmin_CheckLogRequest_Msg_01",
    "eLogAdmin_CheckLogRequest_Msg_02", "eLogAdmin_CheckLogRequest_Msg_03", "eMisc_Shared_Logging_001",
    "eMisc_Shared_Logging_002", "eMisc_Shared_Logging_003", "eMisc_Fatal", "eMisc_User",
    "eLogAdmin_PrintSummary_FmtStr_01", "eLogAdmin_PrintSummary_FmtStr_02", "eLogAdmin_PrintSummary_FmtStr_03",
    "eLogAdmin_PrintSummary_FmtStr_04", "eLogAdmin_PrintSummary_FmtStr_06", "eLogAdmin_PrintSummary_FmtStr_07",
    "eLogAdmin_PrintSummary_FmtStr_11", "eLogAdmin_Shutdown_Finished", "eLogAdmin_ToString_01",
};

enum Code : int { k437, k438, k440, k442, k443, k444, k445, k446, k447, k448, k449, k450, k451, k452, k453, kCodes };
constexpr const char* kCodeNames[kCodes] = {"VFE_00437", "VFE_00438", "VFE_00440", "VFE_00442", "VFE_00443",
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
    kKwATask,        // _PcHasLcCompAnyFailureState(cid, atask_=), _PcNotifyLcFailure(cid, e, atask_=)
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
    nPcHasLcAnyFailureState, nPcNotifyLcFailure, nRPProcessFaultLog, nReplacementData, nToSInt, nValue,
    nFormat, nLogOEC, nIsVSystemExitEnabled, nSetVSystemExitStatus, nLogKPI, nClearLogHistory, nLogConf,
    nLogLevel, nUserLogLevel, nIsReleaseModeEnabled, nCompactName, nFirstFatalLog, nCounter, nLMPrint,
    nGetStartupKPI, nAddKPI, nIsAddedKPI, nGetKpiTimeDelta, nTimeParts, nPrintSummary, nToString,
    nPcSetLifeProxy, nRPSetUp, nPxyHasLcAnyFailureState, nIsValidCfg, nReleaseMode, nNames
};
constexpr const char* kNameTexts[nNames] = {
    "_sgltn", "_AddLog", "curTaskInfo", "coreMainInfo", "CleanUp", "dtaskUID", "dtaskName", "xrNumber",
    "taskXPhase", "_taskInst", "taskError", "isAutoEnclosed", "isInLcCeaseMode", "isDrivingXTask", "utConn",
    "_currentError", "_ClearCurrentError", "_currentErrorEntry", "currentErrorUniqueID", "isFatalError",
    "ClearError", "isValid", "isError", "uniqueID", "shortMessage", "_enclosedXcp", "__name__", "name",
    "_Adapt", "_SetTaskInstance", "_SetErrorImpact", "_UpdateErrorImpact", "Clone", "hasErrorImpact",
    "errorImpact", "_loggedExceptionEnclosedBy", "GetLcCompID", "_PcIsLifeProxySet", "_PcGetCurProxyInfo",
    "_PcGetTTaskAdmin", "_PcHasLcCompAnyFailureState", "_PcHasLcAnyFailureState", "_PcNotifyLcFailure",
    "_RPProcessFaultLog", "_GetProxyInfoReplacementData", "toSInt", "value", "format", "_LogOEC",
    "_IsVSystemExitEnabled", "_SetVSystemExitStatus", "_LogKPI", "_ClearLogHistory", "logConf", "logLevel",
    "userLogLevel", "isReleaseModeEnabled", "compactName", "firstFatalLog", "counter", "LMPrint",
    "_GetStartupKPI", "AddKPI", "IsAddedKPI", "GetKpiTimeDelta", "timeParts", "_PrintSummary", "ToString",
    "_PcSetLifeProxy", "_RPSetUp", "_PxyHasLcAnyFailureState", "_isValid", "_isReleaseModeEnabled",
};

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
    zeqkit::HotTexts<kTexts> texts;
    zeqkit::Slot d;  // _LogAdmin.__d
    // The creation lock: rank 1. Held only around the test and the change of
    // the log-manager slot (the installation check and the installation of a
    // construction, the uninstallation by identity): never across a
    // construction, which takes other creation locks (the courier's, a task
    // manager's) and logs.
    zeqkit::ReentrantLock createLock{zeqkit::LockRank::kCreation, "log manager creation lock"};
    capi::LogAdminApi api{};
};
zeqkit::ModuleState<Refs> refs;

PyObject* N(Name k) { return refs->n[k]; }

// How long a thread waits for another one to leave the creation lock (its
// holds are short); the wait lets Ctrl-C through.
constexpr long long kCreateWaitNs = 60LL * 1000 * 1000 * 1000;

class CreationHold {
public:
    CreationHold() : m_me(zeqkit::ThreadKey()) {
        switch (refs->createLock.Acquire(m_me, kCreateWaitNs, zeqkit::Signals::kHandle)) {
            case zeqkit::Acq::kOk:
                return;
            case zeqkit::Acq::kTimedOut:
                throw std::runtime_error("log manager: another thread holds the creation lock for too long");
            default:  // interrupted (an exception is set); the lock is never closed
                if (PyErr_Occurred()) throw py::error_already_set();
                throw std::runtime_error("log manager: the creation lock could not be taken");
        }
    }
    ~CreationHold() { (void)refs->createLock.Release(m_me); }
    CreationHold(const CreationHold&) = delete;
    CreationHold& operator=(const CreationHold&) = delete;

private:
    unsigned long m_me;
};

// ------------------------------------------------------------ small helpers


// obj.name(*pos, **{kwnames: kwvals}) with the names given; a new reference.
PyObject* CallMethod(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> pos,
                     std::initializer_list<PyObject*> kwvals = {}, PyObject* kwnames = nullptr) {
    PyObject* argv[12];
    std::size_t n = 0;
    argv[n++] = obj;
    for (PyObject* p : pos) argv[n++] = p ? p : Py_None;
    const std::size_t npos = n;
    for (PyObject* v : kwvals) argv[n++] = v ? v : Py_None;
    return PyObject_VectorcallMethod(name, argv, npos, kwnames);
}

PyObject* Call(PyObject* fn, std::initializer_list<PyObject*> pos, std::initializer_list<PyObject*> kwvals = {},
               PyObject* kwnames = nullptr) {
    PyObject* argv[12];
    std::size_t n = 0;
    for (PyObject* p : pos) argv[n++] = p ? p : Py_None;
    const std::size_t npos = n;
    for (PyObject* v : kwvals) argv[n++] = v ? v : Py_None;
    return PyObject_Vectorcall(fn, argv, npos, kwnames);
}

// Drops a result: 0, or -1 when the call failed.
int Done(PyObject* r) {
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// A text of the text database filled with the arguments; a text that the
// database does not have fills as the empty text. New reference.
PyObject* Fill(Text t, std::initializer_list<PyObject*> args) {
    Ref fmt(refs->texts.Get(t));
    if (!fmt) return nullptr;
    if (!PyUnicode_Check(fmt.get())) fmt = Ref::Borrow(refs->strEmpty);
    return CallMethod(fmt.get(), N(nFormat), args);
}

// A fatal report by code alone: vlogport._LogOEC(True, code), looked up at
// each report (reports are rare; a replaced one is used).
int Report(Code c) {
    Ref fn(PyObject_GetAttr(refs->vlogport, N(nLogOEC)));
    if (!fn) return -1;
    return Done(Call(fn.get(), {Py_True, refs->codes[c]}));
}

// vlogport._VPrint(logType_, msg_, errCode_[, bForce_]), through its native
// table (forced: printed in release mode too).
int VPrint(PyObject* lt, PyObject* msg, PyObject* ec, bool force = false) {
    PyObject* argv[4] = {lt, msg, ec, Py_True};
    return Done(refs->direct->op[capi::kVPrint](refs->module, argv, force ? 4 : 3, nullptr));
}

int Print(PyObject* d, PyObject* buf, PyObject* color = nullptr) { return refs->data->LMPrint(d, buf, color); }

// Whether an operation option is the member given (members compare as their
// integers, as the enumeration does).
int OptionIs(PyObject* opt, PyObject* member) {
    if (opt == member) return 1;
    if (Py_TYPE(opt) == Py_TYPE(member)) return 0;  // another member
    return PyObject_RichCompareBool(opt, member, Py_EQ);
}

// The option's value (an option that has none raises as the attribute read does).
int OptionValue(PyObject* opt, long* out) {
    if (PyObject_TypeCheck(opt, reinterpret_cast<PyTypeObject*>(refs->optCls))) {
        *out = PyLong_AsLong(opt);
        return *out == -1 && PyErr_Occurred() ? -1 : 0;
    }
    Ref v(PyObject_GetAttr(opt, N(nValue)));
    if (!v) return -1;
    *out = PyLong_AsLong(v.get());
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

bool IsErrorGroup(int group) { return group >= lt::kErr; }

// The group a level lets a log type (by value) through in, 0 when it is
// filtered out: the rule of _LogUtil.GetEnabledLogTypeGroup (free lines and
// urgent warnings pass every level; a level that is none counts as the
// narrowest).
int EnabledGroup(int v, int level) {
    const int g = capi::GroupOfValue(v);
    if (!g) return 0;
    const int required = v == lt::kWngUrgent ? 0 : capi::RequiredLevel(g);
    if (required == 0) return g;
    const bool isLevel = level >= ll::kFatal && level <= ll::kTrace && level % 10 == 0;
    return (isLevel ? level : ll::kFatal) >= required ? g : 0;
}

// The calling thread's proxy information being built (nesting depth): a
// request that the building itself logs (the task manager taking the thread
// in as an auto-enclosed task, say) is printed directly, as the request of a
// thread being auto-enclosed is, instead of asking for the information again.
thread_local int t_infoDepth = 0;

struct InfoBuilding {
    InfoBuilding() { ++t_infoDepth; }
    ~InfoBuilding() { --t_infoDepth; }
    InfoBuilding(const InfoBuilding&) = delete;
    InfoBuilding& operator=(const InfoBuilding&) = delete;
};

// self._PcGetCurProxyInfo(); new reference.
PyObject* CurProxyInfo(PyObject* self) {
    InfoBuilding building;
    return PyObject_CallMethodNoArgs(self, refs->n[nPcGetCurProxyInfo]);
}

using Clock = std::chrono::steady_clock;
long long ElapsedMs(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 1000;
}

// ------------------------------------------------------------ ownership guards

// Runs fn while an exception is leaving: the exception passes on unchanged,
// whatever fn raises gives way to it.
template <typename F>
void Quietly(F&& fn) {
    zeqkit::PendingException pending;
    fn();
    PyErr_Clear();
}

// The proxy information of a request: cleaned up once, by CleanNow() on a
// regular path, or when the guard goes while it still owns it.
class InfoOwner {
public:
    explicit InfoOwner(Ref info) : m_info(std::move(info)) {}
    ~InfoOwner() {
        if (Has()) Quietly([this] { (void)CleanNow(); });
    }
    InfoOwner(const InfoOwner&) = delete;
    InfoOwner& operator=(const InfoOwner&) = delete;
    bool Has() const { return m_info && m_info.get() != Py_None; }
    PyObject* get() const { return m_info.get(); }
    int CleanNow() {
        Ref info = std::move(m_info);
        if (!info || info.get() == Py_None) return 0;
        return Done(PyObject_CallMethodNoArgs(info.get(), N(nCleanUp)));
    }
    Ref Release() { return std::move(m_info); }

private:
    Ref m_info;
};

// One level of the log API lock that a request took: given back once, by
// UnlockNow() on a regular path, or when the guard goes while it still
// holds it.
class LockOwner {
public:
    LockOwner(PyObject* d, bool held) : m_d(d), m_held(held) {}
    ~LockOwner() {
        if (m_held) Quietly([this] { (void)UnlockNow(); });
    }
    LockOwner(const LockOwner&) = delete;
    LockOwner& operator=(const LockOwner&) = delete;
    void Took() { m_held = true; }
    bool Held() const { return m_held; }
    int UnlockNow() {
        if (!m_held) return 0;
        m_held = false;
        return refs->data->UnlockApi(m_d, 0) < 0 ? -1 : 0;
    }
    bool Release() { return std::exchange(m_held, false); }

private:
    PyObject* m_d;
    bool m_held;
};

// ------------------------------------------------------------ one request

struct Req {
    PyObject* self;
    PyObject* d;  // the state record, held by the caller for the call
    PyObject* lt;
    int v;        // the log type's value
    int group;    // the value of its enabled group
    PyObject* msg;
    PyObject* ec;
    PyObject* sysX;
    PyObject* tb;
    PyObject* unh;
    PyObject* opt;
    bool createOnly;
};

PyObject* GroupMember(int group) { return capi::LogTypeMember(refs->consts, group); }

// The name of the current thread; new reference.
PyObject* CurThreadName() {
    Ref t(PyObject_CallNoArgs(refs->curThread));
    return t ? PyObject_GetAttr(t.get(), N(nName)) : nullptr;
}

// A made entry: None stays None; an invalid one is cleaned up and dropped;
// a valid one is counted under the group and, when it is an error entry,
// kept. New reference (None when there is none).
PyObject* KeepEntry(Req& r, Ref entry, bool errorEntry) {
    if (!entry) return nullptr;
    if (entry.get() == Py_None) return entry.release();
    const int valid = AttrTruth(entry.get(), N(nIsValid));
    if (valid < 0) return nullptr;
    if (!valid) {
        if (Done(PyObject_CallMethodNoArgs(entry.get(), N(nCleanUp))) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (refs->data->CountAdd(r.d, r.group, 1) < 0) return nullptr;
    // A non-error entry is neither kept nor given a unique id.
    if (errorEntry && refs->data->AddLogLine(r.d, entry.get(), 0) < 0) return nullptr;
    return entry.release();
}

// Entry creation for the check stage: an error entry (or the fatal entry of
// a new logged exception) at error level and above, a plain line below.
PyObject* HelperA(Req& r, PyObject* tn, PyObject* tid, PyObject* shMsg, PyObject* errc, PyObject* sysX,
                  PyObject* xrn) {
    const int a = r.v < 0 ? -r.v : r.v;
    if (a >= lt::kFtl && r.group != lt::kFtl) {
        if (Report(k453) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (a >= lt::kErr) {
        Ref e(Call(refs->createFaultLog, {tn, tid, GroupMember(r.group), r.lt},
                   {shMsg, Py_None, errc, sysX, r.tb, xrn}, refs->kw[kKwFaultLog]));
        return KeepEntry(r, std::move(e), true);
    }
    Ref e(Call(refs->logLine, {r.lt}, {tn, tid, shMsg, Py_None, xrn}, refs->kw[kKwLine]));
    return KeepEntry(r, std::move(e), false);
}

// Entry creation in compact output format: a plain line with the task name
// and kind that the task table gives for the calling thread.
PyObject* HelperB(Req& r) {
    Ref name = Ref::Borrow(Py_None);
    Ref kind;
    {
        const int rel = AttrTruth(r.self, N(nReleaseMode));
        if (rel < 0) return nullptr;
        kind = Ref::Borrow(rel ? Py_False : Py_None);
    }
    Ref set(PyObject_CallMethodNoArgs(r.self, N(nPcIsLifeProxySet)));
    if (!set) return nullptr;
    const int isSet = PyObject_IsTrue(set.get());
    if (isSet < 0) return nullptr;
    if (isSet) {
        Ref tt(PyObject_CallMethodNoArgs(r.self, N(nPcGetTTaskAdmin)));
        if (!tt) return nullptr;
        if (tt.get() != Py_None) {
            Ref pair(PyObject_CallMethodNoArgs(tt.get(), N(nReplacementData)));
            if (!pair) return nullptr;
            Ref n0(PySequence_GetItem(pair.get(), 0));
            if (!n0) return nullptr;
            Ref k1(PySequence_GetItem(pair.get(), 1));
            if (!k1) return nullptr;
            name = std::move(n0);
            kind = std::move(k1);
        }
    }
    Ref e(Call(refs->logLine, {r.lt}, {name.get(), r.msg, Py_None, kind.get()}, refs->kw[kKwCompactLine]));
    return KeepEntry(r, std::move(e), false);
}

// A nested warning request of the log manager itself.
int Warn(Req& r, Text t, PyObject* arg) {
    Ref text(Fill(t, {arg}));
    if (!text) return -1;
    PyObject* wng = capi::LogTypeMember(refs->consts, lt::kWng);
    return Done(CallMethod(r.self, N(nAddLog), {wng}, {text.get()}, refs->kw[kKwMsg]));
}

int Truth1(PyObject* fn, PyObject* arg) {
    Ref v(Call(fn, {arg}));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// The error code after its check: a code of the enumeration as its signed
// value, an anonymous code dropped, doubtful codes warned about. New
// reference.
PyObject* CheckedCode(Req& r) {
    if (r.ec == Py_None) Py_RETURN_NONE;
    Ref code;
    const int isMember = PyObject_IsInstance(r.ec, refs->fwErrorCode);
    if (isMember < 0) return nullptr;
    code = isMember ? Ref(PyObject_GetAttr(r.ec, N(nToSInt))) : Ref::Borrow(r.ec);
    if (!code) return nullptr;
    if (code.get() == Py_None) return code.release();
    int t = Truth1(refs->ecAnonymous, code.get());
    if (t < 0) return nullptr;
    if (t) Py_RETURN_NONE;
    if ((t = Truth1(refs->ecInvalid, code.get())) < 0) return nullptr;
    if (t) {
        Ref text(PyObject_Str(code.get()));
        if (!text || Warn(r, kTxCodeInvalid, text.get()) < 0) return nullptr;
        return code.release();
    }
    if (r.v < 0) {
        if ((t = Truth1(refs->ecValidApi, code.get())) < 0) return nullptr;
        if (!t) {
            const int strict = OptionIs(r.opt, refs->optStrict);
            if (strict < 0) return nullptr;
            if (strict && Warn(r, kTxCodeNoApi, code.get()) < 0) return nullptr;
        }
    } else {
        if ((t = Truth1(refs->ecValidFw, code.get())) < 0) return nullptr;
        if (!t && Warn(r, kTxCodeNoFw, code.get()) < 0) return nullptr;
    }
    return code.release();
}

// The text of a new entry that loses against the task's current error.
PyObject* IgnoredText(Text newKind, PyObject* curKind, PyObject* te, PyObject* entry) {
    Ref nk(refs->texts.Get(newKind));
    if (!nk) return nullptr;
    Ref uid(PyObject_GetAttr(te, N(nCurrentErrorUniqueID)));
    if (!uid) return nullptr;
    Ref p1(Fill(kTxIgnored1, {nk.get(), curKind, uid.get()}));
    if (!p1) return nullptr;
    Ref eid(PyObject_GetAttr(entry, N(nUniqueID)));
    if (!eid) return nullptr;
    Ref sm(PyObject_GetAttr(entry, N(nShortMessage)));
    if (!sm) return nullptr;
    Ref p2(Fill(kTxIgnored2, {eid.get(), sm.get()}));
    if (!p2) return nullptr;
    return PyNumber_Add(p1.get(), p2.get());
}

// The outcome of the check stage: info and entry both set hand an error
// entry on (the proxy information alive, lockHeld telling whether this
// request still holds its level of the log API lock); otherwise the request
// is finished and entry is its result (None, or a create-log-only entry).
struct Checked {
    Ref info;
    Ref entry;
    bool lockHeld = false;
};

// The check-and-triage stage. It owns pinfo from the call on.
int HelperC(Req& r, Ref pinfo, Checked& out) {
    const capi::LogAdminDataApi* api = refs->data;
    PyObject* d = r.d;
    InfoOwner info(std::move(pinfo));
    // 2: no proxy information
    if (!info.Has() && !r.createOnly) return Report(k447);
    // 3: an unhandled wrapped exception becomes the message
    PyObject* msg = r.msg;
    PyObject* sysX = r.sysX;
    Ref msgHold;
    if (r.unh != Py_None) {
        Ref encl(PyObject_GetAttr(r.unh, N(nEnclosedXcp)));
        if (!encl) return -1;
        Ref typeName = encl.get() == Py_None
                           ? Ref::Borrow(refs->strEmpty)
                           : Ref(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(encl.get())), N(nDunderName)));
        if (!typeName) return -1;
        Ref uid(PyObject_GetAttr(r.unh, N(nUniqueID)));
        if (!uid) return -1;
        Ref sm(PyObject_GetAttr(r.unh, N(nShortMessage)));
        if (!sm) return -1;
        msgHold = Ref(Fill(kTxUnhandled, {typeName.get(), uid.get(), sm.get()}));
        if (!msgHold) return -1;
        msg = msgHold.get();
        sysX = r.unh;
    }
    // 4: the log API lock for an error group
    LockOwner lock(d, false);
    if (IsErrorGroup(r.group)) {
        switch (api->LockApi(d)) {
            case capi::kLogApiLocked:
                lock.Took();
                break;
            case capi::kLogApiLockTimedOut:
                // Not taken within the limit: the request is not processed
                // under the lock; its line is printed so that it is not lost
                // (forced: release mode drops framework lines otherwise).
                if (Report(k448) < 0 || VPrint(r.lt, r.msg, r.ec, true) < 0) return -1;
                return info.CleanNow();
            case capi::kLogApiLockInvalid:  // the record was cleaned up: no state
                return info.CleanNow();
            default:
                return -1;
        }
    }
    // 5: the error code
    Ref code(CheckedCode(r));
    if (!code) return -1;
    // 6: task facts
    Ref ti = Ref::Borrow(Py_None);
    Ref tid = Ref::Borrow(Py_None);
    if (info.Has()) {
        ti = Ref(PyObject_GetAttr(info.get(), N(nCurTaskInfo)));
        if (!ti) return -1;
        if (ti.get() != Py_None && !(tid = Ref(PyObject_GetAttr(ti.get(), N(nDtaskUID))))) return -1;
    }
    const bool hasTask = ti.get() != Py_None;
    // 7: the entry; an exception on the way is handed to _RaiseException
    Ref entry;
    {
        Ref tn = hasTask ? Ref(PyObject_GetAttr(ti.get(), N(nDtaskName))) : Ref(CurThreadName());
        Ref xrn = tn ? (hasTask ? Ref(PyObject_GetAttr(ti.get(), N(nXrNumber))) : Ref::Borrow(Py_None)) : Ref();
        if (tn && xrn) entry = Ref(HelperA(r, tn.get(), tid.get(), msg, code.get(), sysX, xrn.get()));
    }
    if (!entry) {
        Ref xcp(PyErr_GetRaisedException());
        if (Done(Call(refs->raiseException, {xcp.get()})) < 0) return -1;  // raised: guards clean up, unlock
        entry = Ref::Borrow(Py_None);
    }
    // 8: no entry
    if (entry.get() == Py_None) {
        if (info.CleanNow() < 0) return -1;
        return lock.UnlockNow();
    }
    // 9: task facts on an error entry
    const int isError = AttrTruth(entry.get(), N(nIsError));
    if (isError < 0) return -1;
    if (isError && hasTask) {
        Ref phase(PyObject_GetAttr(ti.get(), N(nTaskXPhase)));
        if (!phase || Done(CallMethod(entry.get(), N(nAdapt), {}, {phase.get()}, refs->kw[kKwPhase])) < 0) return -1;
        Ref inst(PyObject_GetAttr(ti.get(), N(nTaskInst)));
        if (!inst || Done(CallMethod(entry.get(), N(nSetTaskInstance), {}, {inst.get()}, refs->kw[kKwTaskInst])) < 0)
            return -1;
    }
    // 10: create-log-only
    if (r.createOnly) {
        const int fatal = AttrTruth(entry.get(), N(nIsFatalError));
        if (fatal < 0) return -1;
        if (fatal) {
            const int abort = OptionIs(r.opt, refs->optCreateOnlyAbort);
            if (abort < 0) return -1;
            if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {abort ? refs->impByAbort : refs->impByFatal})) < 0)
                return -1;
            if (hasTask && Done(CallMethod(entry.get(), N(nAdapt), {}, {Py_False}, refs->kw[kKwNoCleanUp])) < 0)
                return -1;
            Ref first(api->FirstFatalLog(d));
            if (!first) return -1;
            if (first.get() == Py_None) {
                Ref clone(PyObject_CallMethodNoArgs(entry.get(), N(nClone)));
                if (!clone || api->SetFirstFatalLog(d, clone.get()) < 0) return -1;
            }
        }
        if (info.CleanNow() < 0 || lock.UnlockNow() < 0) return -1;
        out.entry = std::move(entry);
        return 0;
    }
    const int setErrorOnly = OptionIs(r.opt, refs->optSetErrorOnly);
    if (setErrorOnly < 0) return -1;
    // 11, 12: a pending task error or a subsequent exception, for requests
    // under the log API lock only (an error group, or a nested request of the
    // thread that processes a pending error)
    const int holds = api->HoldsApiLock(d);
    if (holds < 0) return -1;
    if (holds) {
        const int pending = api->HasPendingTaskID(d);
        if (pending < 0) return -1;
        if (pending) {
            if (setErrorOnly) {
                if (info.CleanNow() < 0 || Report(k449) < 0) return -1;
                return lock.UnlockNow();
            }
            Ref p(api->PendingTaskID(d));
            if (!p) return -1;
            int differs = 1;
            if (tid.get() != Py_None && p.get() != Py_None) {
                differs = PyObject_RichCompareBool(tid.get(), p.get(), Py_NE);
                if (differs < 0) return -1;
            }
            if (differs) {
                if (info.CleanNow() < 0 || Report(k450) < 0) return -1;
                return lock.UnlockNow();
            }
            const int sub = api->HasSubSeqXcp(d);
            if (sub < 0) return -1;
            if (sub) {
                if (info.CleanNow() < 0 || Print(d, entry.get()) < 0) return -1;
                return lock.UnlockNow();
            }
        } else {
            const int sub = api->HasSubSeqXcp(d);
            if (sub < 0) return -1;
            if (sub) {
                if (Report(k451) < 0 || info.CleanNow() < 0) return -1;
                return lock.UnlockNow();
            }
        }
    }
    // 13: not an error entry
    if (!isError) {
        if (info.CleanNow() < 0) return -1;
        if (setErrorOnly) {
            if (lock.UnlockNow() < 0) return -1;
            return Report(k452);
        }
        if (Print(d, entry.get()) < 0) return -1;
        return lock.UnlockNow();
    }
    // 14: against the task's current error. Without a task record nobody can
    // be notified: the entry is printed in red so that it is not lost.
    if (!hasTask) {
        if (Print(d, entry.get(), refs->colRed) < 0 || info.CleanNow() < 0) return -1;
        return lock.UnlockNow();
    }
    Ref te(PyObject_GetAttr(ti.get(), N(nTaskError)));
    if (!te) return -1;
    Ref cur = te.get() == Py_None ? Ref::Borrow(Py_None) : Ref(PyObject_GetAttr(te.get(), N(nCurrentErrorEntry)));
    if (!cur) return -1;
    bool handOn = cur.get() == Py_None;
    if (!handOn) {
        const int curFatal = AttrTruth(cur.get(), N(nIsFatalError));
        const int newFatal = curFatal < 0 ? -1 : AttrTruth(entry.get(), N(nIsFatalError));
        if (newFatal < 0) return -1;
        if (curFatal && newFatal) {
            if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {refs->impNIFatal})) < 0) return -1;
            Ref fatalText(refs->texts.Get(kTxFatal));
            if (!fatalText) return -1;
            Ref text(IgnoredText(kTxFatal, fatalText.get(), te.get(), entry.get()));
            if (!text || Done(CallMethod(entry.get(), N(nAdapt), {}, {text.get()}, refs->kw[kKwShortMsg])) < 0)
                return -1;
            if (info.CleanNow() < 0 || Print(d, text.get(), refs->colRed) < 0) return -1;
            return lock.UnlockNow();
        }
        if (curFatal) {
            if (info.CleanNow() < 0 || Print(d, entry.get(), refs->colRed) < 0) return -1;
            return lock.UnlockNow();
        }
        if (newFatal) {
            if (Done(CallMethod(cur.get(), N(nUpdateErrorImpact), {refs->impNIPrecedence})) < 0) return -1;
            handOn = true;
        } else {
            const int aenc = AttrTruth(ti.get(), N(nIsAutoEnclosed));
            if (aenc < 0) return -1;
            if (aenc) {
                if (Done(PyObject_CallMethodNoArgs(te.get(), N(nClearError))) < 0) return -1;
                handOn = true;
            } else {
                const int teFatal = AttrTruth(te.get(), N(nIsFatalError));
                if (teFatal < 0) return -1;
                if (Done(CallMethod(entry.get(), N(nSetErrorImpact), {refs->impNIUser})) < 0) return -1;
                Ref kind(refs->texts.Get(teFatal ? kTxFatal : kTxUser));
                if (!kind) return -1;
                Ref text(IgnoredText(kTxUser, kind.get(), te.get(), entry.get()));
                if (!text || Done(CallMethod(entry.get(), N(nAdapt), {}, {text.get()}, refs->kw[kKwShortMsg])) < 0)
                    return -1;
                if (info.CleanNow() < 0 || Print(d, text.get(), refs->colRed) < 0) return -1;
                return lock.UnlockNow();
            }
        }
    }
    (void)handOn;
    out.info = info.Release();
    out.entry = std::move(entry);
    out.lockHeld = lock.Release();
    return 0;
}

// Steps 15 to 17: an error entry handed on by the check stage, with the
// proxy information alive and (for an error group) the log API lock held.
// An exception before the hand-over cleans the proxy information up, gives
// the request's level of the lock back and passes on unchanged.
PyObject* PostProcess(Req& r, Checked c, Clock::time_point t0) {
    const capi::LogAdminDataApi* api = refs->data;
    PyObject* d = r.d;
    InfoOwner info(std::move(c.info));
    LockOwner lock(d, c.lockHeld);
    PyObject* entry = c.entry.get();
    // 15: the first fatal log
    {
        Ref first(api->FirstFatalLog(d));
        if (!first) return nullptr;
        if (first.get() != Py_None) {
            const int valid = AttrTruth(first.get(), N(nIsValid));
            if (valid < 0) return nullptr;
            if (!valid && api->SetFirstFatalLog(d, Py_None) < 0) return nullptr;
        }
    }
    const int fatal = AttrTruth(entry, N(nIsFatalError));
    if (fatal < 0) return nullptr;
    if (fatal) {
        if (Done(CallMethod(entry, N(nAdapt), {}, {Py_False}, refs->kw[kKwNoCleanUp])) < 0) return nullptr;
        Ref first(api->FirstFatalLog(d));
        if (!first) return nullptr;
        if (first.get() == Py_None) {
            Ref clone(PyObject_CallMethodNoArgs(entry, N(nClone)));
            if (!clone || api->SetFirstFatalLog(d, clone.get()) < 0) return nullptr;
        }
    }
    // 16: a task error is pending
    const int pending = api->HasPendingTaskID(d);
    if (pending < 0) return nullptr;
    if (pending) {
        if (fatal) {
            Ref lx(PyObject_GetAttr(entry, N(nLoggedXcpBy)));
            if (!lx || api->SetSubSeqXcp(d, lx.get()) < 0) return nullptr;
        } else if (Print(d, entry) < 0) {
            return nullptr;
        }
        if (info.CleanNow() < 0 || lock.UnlockNow() < 0) return nullptr;
        if (api->UpdateMaxLogTime(d, 0, ElapsedMs(t0)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // 17: local handling, or the hand-over to the report processor
    Ref ti(PyObject_GetAttr(info.get(), N(nCurTaskInfo)));
    if (!ti) return nullptr;
    Ref inst(PyObject_GetAttr(ti.get(), N(nTaskInst)));
    if (!inst) return nullptr;
    Ref main(PyObject_GetAttr(info.get(), N(nCoreMainInfo)));
    if (!main) return nullptr;
    int mainCease = 0;
    if (main.get() != Py_None && (mainCease = AttrTruth(main.get(), N(nIsInLcCeaseMode))) < 0) return nullptr;
    const int aenc = AttrTruth(ti.get(), N(nIsAutoEnclosed));
    if (aenc < 0) return nullptr;
    int local;
    if (aenc) {
        local = fatal || mainCease;
    } else if (mainCease) {
        local = 1;
    } else if ((local = AttrTruth(ti.get(), N(nIsInLcCeaseMode))) < 0) {
        return nullptr;
    }
    if (local) {
        int impact = AttrTruth(entry, N(nHasErrorImpact));
        if (impact < 0) return nullptr;
        if (!impact) {
            Ref ei(PyObject_GetAttr(entry, N(nErrorImpact)));
            if (!ei) return nullptr;
            impact = ei.get() == Py_None;
        }
        if (fatal && impact) {
            Ref cid(PyObject_CallMethodNoArgs(inst.get(), N(nGetLcCompID)));
            if (!cid) return nullptr;
            if (cid.get() == Py_None) {
                if (Report(k444) < 0) return nullptr;
            } else {
                Ref comp(CallMethod(r.self, N(nPcHasLcCompAnyFailureState), {cid.get()}, {inst.get()},
                                    refs->kw[kKwATask]));
                int failed = comp ? PyObject_IsTrue(comp.get()) : -1;
                if (failed < 0) return nullptr;
                if (!failed) {
                    Ref any(PyObject_CallMethodNoArgs(r.self, N(nPcHasLcAnyFailureState)));
                    if (!any || (failed = PyObject_IsTrue(any.get())) < 0) return nullptr;
                }
                if (!failed) {
                    if (Done(CallMethod(entry, N(nSetErrorImpact), {refs->impByFatal})) < 0) return nullptr;
                    Ref cid2(PyObject_CallMethodNoArgs(inst.get(), N(nGetLcCompID)));
                    if (!cid2 || Done(CallMethod(r.self, N(nPcNotifyLcFailure), {cid2.get(), entry}, {inst.get()},
                                                 refs->kw[kKwATask])) < 0)
                        return nullptr;
                }
            }
        } else if (Print(d, entry) < 0) {
            return nullptr;
        }
        if (info.CleanNow() < 0 || api->SetSubSeqXcp(d, Py_None) < 0 || lock.UnlockNow() < 0) return nullptr;
        if (api->UpdateMaxLogTime(d, 0, ElapsedMs(t0)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref uid(PyObject_GetAttr(ti.get(), N(nDtaskUID)));
    if (!uid || api->SetPendingTaskID(d, uid.get()) < 0) return nullptr;
    // From here on the report processor owns the proxy information and the
    // request's level of the lock.
    Ref pinfo = info.Release();
    lock.Release();
    Ref res(CallMethod(r.self, N(nRPProcessFaultLog), {entry, pinfo.get(), r.v < 0 ? Py_True : Py_False},
                       {r.unh != Py_None ? Py_True : Py_False, r.opt}, refs->kw[kKwHandOver]));
    if (!res) return nullptr;
    if (api->UpdateMaxLogTime(d, 1, ElapsedMs(t0)) < 0) return nullptr;
    if (aenc) Py_RETURN_NONE;
    return res.release();
}

// The pipeline body for a request whose state record is d.
PyObject* Pipeline(Req& r) {
    const capi::LogAdminDataApi* api = refs->data;
    // 3: the direct logging's raising of _VSystemExit is switched off
    const std::uint32_t word = refs->consts->config->load(std::memory_order_acquire);
    if (word & capi::kCfgVse) {
        Ref on(PyObject_CallMethodNoArgs(refs->vlogport, N(nIsVSystemExitEnabled)));
        if (!on) return nullptr;
        const int b = PyObject_IsTrue(on.get());
        if (b < 0) return nullptr;
        if (b && Done(PyObject_CallMethodOneArg(refs->vlogport, N(nSetVSystemExitStatus), Py_False)) < 0)
            return nullptr;
    }
    // 4: an unhandled wrapped exception must be one, with a unique id
    if (r.unh != Py_None) {
        int ok = PyObject_IsInstance(r.unh, refs->zeqBaseXcp);
        if (ok < 0) return nullptr;
        if (ok) {
            Ref uid(PyObject_GetAttr(r.unh, N(nUniqueID)));
            if (!uid) return nullptr;
            ok = uid.get() != Py_None;
        }
        if (!ok) return Report(k442) < 0 ? nullptr : Py_NewRef(Py_None);
    }
    // 5: the log type
    r.v = capi::LogTypeValue(refs->consts, r.lt);
    if (r.v == capi::kNoLogType) return Report(k443) < 0 ? nullptr : Py_NewRef(Py_None);
    // 6: the level filter (front-end API types against the user level)
    r.group = EnabledGroup(r.v, r.v < 0 ? capi::CfgUserLevel(word) : capi::CfgFwLevel(word));
    if (!r.group) Py_RETURN_NONE;
    // 7: print exception only
    const int printXcp = OptionIs(r.opt, refs->optPrintXcpOnly);
    if (printXcp < 0) return nullptr;
    if (printXcp) {
        Ref ts(refs->consts->Timestamp());
        if (!ts) return nullptr;
        Ref tn(CurThreadName());
        if (!tn) return nullptr;
        Ref m(PyObject_Str(r.msg));
        if (!m) return nullptr;
        Ref text(Fill(kTxPrintXcpLine, {ts.get(), tn.get(), m.get()}));
        if (!text || Print(r.d, text.get(), refs->colRed) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // 8: a non-error request in compact output format
    if (!IsErrorGroup(r.group)) {
        const int compact = api->IsCompactOutputFormatEnabled(r.d);
        if (compact < 0) return nullptr;
        if (compact) {
            Ref e(HelperB(r));
            if (!e || Print(r.d, e.get()) < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    // 9: a thread being auto-enclosed is printed directly
    long optValue = 0;
    if (OptionValue(r.opt, &optValue) < 0) return nullptr;
    r.createOnly = optValue > refs->setErrorOnlyValue;
    Ref aencR(PyObject_CallNoArgs(refs->isProcessing));
    if (!aencR) return nullptr;
    int aenc = PyObject_IsTrue(aencR.get());
    if (aenc < 0) return nullptr;
    if (t_infoDepth > 0) aenc = 1;
    if (aenc && !r.createOnly) return VPrint(r.lt, r.msg, r.ec) < 0 ? nullptr : Py_NewRef(Py_None);
    // 10: the proxy information
    Ref pinfo = Ref::Borrow(Py_None);
    {
        Ref set(PyObject_CallMethodNoArgs(r.self, N(nPcIsLifeProxySet)));
        if (!set) return nullptr;
        const int isSet = PyObject_IsTrue(set.get());
        if (isSet < 0) return nullptr;
        if (isSet && !aenc && !(pinfo = Ref(CurProxyInfo(r.self)))) return nullptr;
    }
    // 11: no proxy information: printed directly
    if (pinfo.get() == Py_None && !r.createOnly) {
        const int pending = api->HasPendingTaskID(r.d);
        if (pending < 0 || (pending && api->SetPendingTaskID(r.d, Py_None) < 0)) return nullptr;
        return VPrint(r.lt, r.msg, r.ec) < 0 ? nullptr : Py_NewRef(Py_None);
    }
    // 12: the request is measured from here, on its own stack
    const Clock::time_point t0 = Clock::now();
    // 13, 14: check and triage
    Checked c;
    if (HelperC(r, std::move(pinfo), c) < 0) return nullptr;
    if (!c.info) {
        if (api->UpdateMaxLogTime(r.d, 0, ElapsedMs(t0)) < 0) return nullptr;
        return c.entry ? c.entry.release() : Py_NewRef(Py_None);
    }
    return PostProcess(r, std::move(c), t0);
}

// The keyword names of _AddLog after self and logType_.
constexpr const char* kAddLogParams[] = {"self", "logType_", "msg_", "errCode_", "sysOpXcp_",
                                         "xcpTraceback_", "unhZeqBaseXcp_", "logportOpOption_"};

// Binds _AddLog's arguments; keyword names that are the interned ones (what
// the logging interface passes) are matched by identity, anything else by
// the general binding.
bool BindAddLog(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** a) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs >= 2 && nargs <= 8) {
        for (Py_ssize_t i = 0; i < 8; ++i) a[i] = i < nargs ? args[i] : nullptr;
        const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Py_ssize_t j = 0;
        for (; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            int k = 0;
            while (k < 6 && refs->kwAddLogNames[k] != key) ++k;
            if (k == 6 || a[k + 2]) break;
            a[k + 2] = args[nargs + j];
        }
        if (j == nk) return true;
    }
    return zeqkit::BindArgs("_AddLog", {kAddLogParams[0], kAddLogParams[1], kAddLogParams[2], kAddLogParams[3],
                                        kAddLogParams[4], kAddLogParams[5], kAddLogParams[6], kAddLogParams[7]},
                            2, args, nargsf, kwnames, a);
}

// _AddLog(self, logType_, msg_=None, errCode_=None, sysOpXcp_=None,
// xcpTraceback_=None, unhZeqBaseXcp_=None, logportOpOption_=None)
PyObject* AddLogFn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[8];
    if (!BindAddLog(args, nargsf, kwnames, a)) return nullptr;
    PyObject* self = a[0];
    if (!PyObject_TypeCheck(self, refs->laType)) {
        PyErr_Format(PyExc_TypeError, "_AddLog() needs a _LogAdmin, not %T", self);
        return nullptr;
    }
    // 1: no state, no effect
    Ref d(refs->d.GetOrNone(self));
    if (!d) return nullptr;
    if (d.get() == Py_None) Py_RETURN_NONE;
    auto arg = [&a](int i) { return a[i] ? a[i] : Py_None; };
    Req r{self, d.get(), a[1], 0, 0, arg(2), arg(3), arg(4), arg(5), arg(6), Py_None, false};
    // 2: no option counts as eDontCare
    r.opt = a[7] && a[7] != Py_None ? a[7] : refs->optDontCare;
    return Pipeline(r);
}

PyMethodDef kAddLogDef = {
    "_AddLog", ZEQ_FASTCALL(AddLogFn), METH_FASTCALL | METH_KEYWORDS,
    "_AddLog(logType_, msg_=None, errCode_=None, sysOpXcp_=None, xcpTraceback_=None, unhZeqBaseXcp_=None, "
    "logportOpOption_=None): processes one log request; the entry of a create-log-only request, the report "
    "processor's answer for an error handed over, else None."};

// ============================================================ the cold members

py::object B(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object S(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object Name_(Name k) { return B(N(k)); }

void ReportOrThrow(Code c) {
    if (Report(c) < 0) throw py::error_already_set();
}

py::object DataOf(py::handle self) { return S(refs->d.GetOrNone(self.ptr())); }

py::object Installed() { return B(refs->absLogAdmin).attr(Name_(nSgltn)); }
void Install(py::handle v) { B(refs->absLogAdmin).attr(Name_(nSgltn)) = v; }

bool IsAnyInstalled() {
    CreationHold hold;
    return !Installed().is_none();
}

// Installs self when no log manager is installed, as one step; whether it did.
bool InstallIfNone(py::handle self) {
    CreationHold hold;
    if (!Installed().is_none()) return false;
    Install(self);
    return true;
}

py::object Text_(Text t) { return refs->texts.Raw(t); }
py::str TextStr(Text t) { return refs->texts.Str(t); }

void DoCleanUp(py::handle self, bool bSkipVLogCleanup_) {
    py::object d = DataOf(self);
    if (d.is_none()) return;
    {
        CreationHold hold;  // the uninstallation by identity, as one step
        if (Installed().is(self)) Install(py::none());
    }
    self.attr(Name_(nPcSetLifeProxy))(py::none(), py::arg("bForceUnset_") = true);
    d.attr(Name_(nCleanUp))();
    if (refs->d.Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
    if (!bSkipVLogCleanup_) B(refs->vlogport).attr(Name_(nClearLogHistory))();
}

void Init(py::handle self, py::object lcpxy_, py::object startupCfg_) {
    if (!PyObject_TypeCheck(self.ptr(), refs->laType)) throw py::type_error("a _LogAdmin is needed");
    // A repeated initialisation changes nothing.
    {
        PyObject* cur = refs->d.Get(self.ptr());
        if (cur) {
            const bool live = cur != Py_None;
            Py_DECREF(cur);
            if (live && !Installed().is_none()) ReportOrThrow(k437);
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    // 1, 2
    if (refs->d.Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
    B(refs->rpInit)(self);
    B(refs->absInit)(self);
    // 3: one log manager at a time
    if (IsAnyInstalled()) {
        ReportOrThrow(k437);
        return;
    }
    // 4: a lifecycle proxy without a failure, a valid start-up configuration
    if (!zeqkit::IsInstance(lcpxy_, B(refs->iLifeProxy)) ||
        zeqkit::Truth(lcpxy_.attr(Name_(nPxyHasLcAnyFailureState))()) ||
        !zeqkit::IsInstance(startupCfg_, B(refs->cfgCls)) || !zeqkit::Truth(startupCfg_.attr(Name_(nIsValidCfg)))) {
        ReportOrThrow(k438);
        return;
    }
    // 5, 6: the state record (it reports its own refusal)
    py::object d = B(refs->dataCls)(py::arg("startupCfg_") = startupCfg_);
    if (refs->d.Set(self.ptr(), d.ptr()) < 0) throw py::error_already_set();
    if (d.attr(Name_(nLogConf)).is_none()) {
        DoCleanUp(self, true);
        return;
    }
    // 7, 8
    self.attr(Name_(nPcSetLifeProxy))(lcpxy_);
    if (!zeqkit::Truth(self.attr(Name_(nRPSetUp))(d))) {
        DoCleanUp(self, true);
        return;
    }
    // 9, 10: the creation line, through the manager's own pipeline
    bool failed = false;
    try {
        py::object text = Text_(kTxCreated);
        if (!PyUnicode_Check(text.ptr())) text = B(refs->strEmpty);
        text = text.attr(Name_(nFormat))(self.attr(Name_(nToString))());
        self.attr(Name_(nAddLog))(B(capi::LogTypeMember(refs->consts, lt::kDbg)), py::arg("msg_") = text);
    } catch (py::error_already_set&) {
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        DoCleanUp(self, true);
        ReportOrThrow(k440);
        return;
    }
    // 11: installed, unless another construction has installed its log
    // manager meanwhile (then this one ends as a construction that found one
    // installed)
    if (!InstallIfNone(self)) {
        DoCleanUp(self, true);
        ReportOrThrow(k437);
        return;
    }
    // 12: the KPI point
    py::object book = B(refs->kpiBook).attr(Name_(nGetStartupKPI))();
    if (!book.is_none()) book.attr(Name_(nAddKPI))(B(refs->kpiCreate));
}

py::object GetInstance(py::object lcpxy_, py::object startupCfg_) {
    if (!IsAnyInstalled()) {
        py::object obj = B(reinterpret_cast<PyObject*>(refs->laType))(lcpxy_, startupCfg_);
        py::object d = DataOf(obj);
        // An unusable object is dropped; a usable one has installed itself.
        if (!d.is_none() && d.attr(Name_(nLogConf)).is_none()) DoCleanUp(obj, true);
    }
    return Installed();
}

void ClsDepInjection(py::object) {
    py::object mgr = Installed();
    if (!mgr.is_none()) mgr.attr(Name_(nCleanUp))();
}

py::object ConfOf(py::handle self) {
    py::object d = DataOf(self);
    return d.is_none() ? d : py::object(d.attr(Name_(nLogConf)));
}

bool IsReleaseMode(py::handle self) {
    py::object cfg = ConfOf(self);
    return !cfg.is_none() && zeqkit::Truth(cfg.attr(Name_(nIsReleaseModeEnabled)));
}

py::object ToStringHook(py::handle self) {
    py::object d = DataOf(self);
    if (d.is_none()) return B(refs->strEmpty);
    py::object cfg = d.attr(Name_(nLogConf));
    py::object text = Text_(kTxToString);
    if (!PyUnicode_Check(text.ptr())) return B(refs->strEmpty);
    py::object cls = B(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(Name_(nDunderName));
    return text.attr(Name_(nFormat))(cls, cfg.attr(Name_(nLogLevel)).attr(Name_(nCompactName)),
                                     cfg.attr(Name_(nUserLogLevel)).attr(Name_(nCompactName)));
}

// The KPI line of the summary, or nothing: the run time from the text
// database's first fetch to the log manager's clean-up.
py::object SummaryKpiLine() {
    py::object book = B(refs->kpiBook).attr(Name_(nGetStartupKPI))();
    if (book.is_none() || !zeqkit::Truth(book.attr(Name_(nIsAddedKPI))(B(refs->kpiDestroy))) ||
        !zeqkit::Truth(book.attr(Name_(nIsAddedKPI))(B(refs->kpiTextDB))))
        return py::none();
    py::object delta = book.attr(Name_(nGetKpiTimeDelta))(B(refs->kpiDestroy), B(refs->kpiTextDB));
    if (delta.is_none()) return py::none();
    py::object line = TextStr(kTxSum11).attr(Name_(nFormat))(delta.attr(Name_(nTimeParts)));
    delta.attr(Name_(nCleanUp))();
    return line;
}

void PrintSummary(py::handle self, bool bLcCall_) {
    py::object d = DataOf(self);
    if (d.is_none()) return;
    if (refs->direct->IsSilentFwLogLevel()) return;
    py::object first = d.attr(Name_(nFirstFatalLog));
    if (!first.is_none() && !zeqkit::Truth(first.attr(Name_(nIsValid)))) {
        d.attr(Name_(nFirstFatalLog)) = py::none();
        first = py::none();
    }
    py::object color = B(first.is_none() ? refs->colNone : refs->colRed);
    const bool rel = zeqkit::Truth(self.attr(Name_(nReleaseMode)));
    const bool fatalBlock = !rel && !first.is_none();
    py::object counter = d.attr(Name_(nCounter));
    auto count = [&counter](int v) { return py::str(counter[py::int_(v)]); };
    py::object lf = B(refs->charLF);
    py::str stats = py::str(TextStr(kTxSum01) + count(lt::kFtl) + TextStr(kTxSum02) + count(lt::kErr) +
                            TextStr(kTxSum03) + count(lt::kWng) + TextStr(kTxSum04) + count(lt::kInf) +
                            B(refs->charRP) + lf);
    py::object summary = B(refs->strEmpty);
    const bool frame = bLcCall_ && rel;
    if (frame) summary = lf + B(refs->dashLine) + lf;
    summary = summary + stats;
    if (fatalBlock) {
        py::object marker = B(refs->charGT) * py::int_(3);
        py::object msg = TextStr(kTxSum06).attr(Name_(nFormat))(py::str(first)) + TextStr(kTxSum07);
        msg = msg.attr("replace")(lf, lf + marker + B(refs->charSpace));
        summary = summary + lf + marker + py::str("\n") + marker + B(refs->charSpace) + msg + lf + marker + lf + stats;
    }
    if (frame) {
        py::object kpi = SummaryKpiLine();
        if (!kpi.is_none()) summary = summary + kpi + lf;
        summary = summary + B(refs->dashLine) + lf;
    }
    d.attr(Name_(nLMPrint))(summary, py::arg("color_") = color);
}

void CleanUpHook(py::handle self) {
    py::object book = B(refs->kpiBook).attr(Name_(nGetStartupKPI))();
    if (!book.is_none()) {
        book.attr(Name_(nAddKPI))(B(refs->kpiDestroy));
        // Without a creation point (a book that appeared after the
        // installation) the KPI line is left out.
        if (zeqkit::Truth(book.attr(Name_(nIsAddedKPI))(B(refs->kpiCreate)))) {
            py::object delta = book.attr(Name_(nGetKpiTimeDelta))(B(refs->kpiDestroy), B(refs->kpiCreate));
            if (!delta.is_none()) {
                py::object text = TextStr(kTxShutdown).attr(Name_(nFormat))(delta.attr(Name_(nTimeParts)));
                delta.attr(Name_(nCleanUp))();
                B(refs->vlogport).attr(Name_(nLogKPI))(text, py::arg("bForce_") = true);
            }
        }
        self.attr(Name_(nPrintSummary))(py::arg("bLcCall_") = true);
    }
    DoCleanUp(self, false);
    B(refs->rpCleanUp)(self);
    B(refs->absCleanUp)(self);
}

void ClearLogHistory(py::handle self) {
    B(refs->vlogport).attr(Name_(nClearLogHistory))();
    py::object d = DataOf(self);
    if (!d.is_none()) d.attr(Name_(nClearLogHistory))();
}

// ------------------------------------------------------------ current task error

// The calling task's record from fresh proxy information, with the
// information held for the caller's clean-up; none when there is no state,
// no information or no record.
struct TaskOfCaller {
    py::object info = py::none();
    py::object ti = py::none();
    ~TaskOfCaller() {
        if (!info.is_none()) Quietly([this] { (void)Done(PyObject_CallMethodNoArgs(info.ptr(), N(nCleanUp))); });
    }
    void CleanUp() {
        py::object i = std::exchange(info, py::none());
        if (!i.is_none()) i.attr(Name_(nCleanUp))();
    }
};

// Fills tc; false when the caller gets no task (the information, if any, is
// cleaned up then).
bool CallerTask(py::handle self, TaskOfCaller& tc, bool needXTask) {
    if (DataOf(self).is_none()) return false;
    tc.info = S(CurProxyInfo(self.ptr()));
    if (tc.info.is_none()) return false;
    tc.ti = tc.info.attr(Name_(nCurTaskInfo));
    if (tc.ti.is_none() || zeqkit::Truth(tc.ti.attr(Name_(nIsInLcCeaseMode))) ||
        (needXTask && !zeqkit::Truth(tc.ti.attr(Name_(nIsDrivingXTask))))) {
        tc.CleanUp();
        return false;
    }
    return true;
}

py::object GetCurrentXTaskError(py::handle self) {
    TaskOfCaller tc;
    if (!CallerTask(self, tc, true)) return py::none();
    py::object conn = tc.ti.attr(Name_(nUtConn));
    tc.CleanUp();
    return conn.is_none() ? conn : py::object(conn.attr(Name_(nCurrentError)));
}

py::object GetCurrentXTaskErrorEntry(py::handle self, py::object xuErrUniqueID_) {
    if (DataOf(self).is_none() || !PyLong_Check(xuErrUniqueID_.ptr())) return py::none();
    TaskOfCaller tc;
    if (!CallerTask(self, tc, false)) return py::none();
    py::object te = tc.ti.attr(Name_(nTaskError));
    py::object cur = te.is_none() ? te : py::object(te.attr(Name_(nCurrentErrorEntry)));
    py::object res = py::none();
    if (cur.is_none()) {
        ReportOrThrow(k445);
    } else if (!zeqkit::Eq(cur.attr(Name_(nUniqueID)), xuErrUniqueID_)) {
        ReportOrThrow(k446);
    } else {
        res = cur;
    }
    tc.CleanUp();
    return res;
}

py::object ClearCurrentXTaskError(py::handle self) {
    TaskOfCaller tc;
    if (!CallerTask(self, tc, true)) return py::bool_(false);
    py::object conn = tc.ti.attr(Name_(nUtConn));
    tc.CleanUp();
    return conn.is_none() ? py::object(py::bool_(false)) : py::object(conn.attr(Name_(nClearCurrentError))());
}

// ------------------------------------------------------------ the class

void DefineLogAdmin(py::module_& m, const py::object& rp, const py::object& abs) {
    ClassBuilder b(m, "_LogAdmin", py::make_tuple(rp, abs));
    b.Doc("The log manager: filters, counts, keeps and prints every log request, makes the entries of errors "
          "and hands them to the report processor; answers a task's current error; prints the summary.");
    b.Slots({"__d"});
    const auto none = py::none();
    b.Method("__init__", &Init, py::arg("self"), py::arg("lcpxy_"), py::arg("startupCfg_"));
    PyObject* addLog = zeqkit::NewSharedFunction(m.ptr(), kAddLogDef);
    if (!addLog) throw py::error_already_set();
    py::object addLogEntry = zeqkit::AsMethod(py::reinterpret_steal<py::object>(addLog));
    b.Attr("_AddLog", addLogEntry);
    b.Method("_GetCurrentXTaskError", &GetCurrentXTaskError);
    b.Method("_GetCurrentXTaskErrorEntry", &GetCurrentXTaskErrorEntry, py::arg("self"), py::arg("xuErrUniqueID_"));
    b.Method("_ClearCurrentXTaskError", &ClearCurrentXTaskError);
    b.Property("isValid", [](py::handle self) { return !DataOf(self).is_none(); });
    b.Property("_isReleaseModeEnabled", &IsReleaseMode);
    b.Method("_PrintSummary", &PrintSummary, py::arg("self"), py::arg("bLcCall_") = false);
    b.Static("_GetInstance", &GetInstance, py::arg("lcpxy_") = none, py::arg("startupCfg_") = none);
    b.Static("_ClsDepInjection", &ClsDepInjection, py::arg("dinjCmd_"));
    b.Method("_ToString", &ToStringHook);
    b.Method("_CleanUp", &CleanUpHook);
    b.Method("_ClearLogHistory", &ClearLogHistory);
    b.Property("__logLevel", [](py::handle self) { return ConfOf(self).attr(Name_(nLogLevel)); });
    b.Property("__userLogLevel", [](py::handle self) { return ConfOf(self).attr(Name_(nUserLogLevel)); });
    b.Method("__DoCleanUp", &DoCleanUp, py::arg("self"), py::arg("bSkipVLogCleanup_") = false);
    // The native table of the request entry, found through the type.
    refs->api.version = capi::kLogAdminApiVersion;
    refs->api.addLogEntry = zeqkit::Keep(addLogEntry);
    refs->api.AddLog = AddLogFn;
    PyObject* cap = PyCapsule_New(&refs->api, capi::kLogAdminApiName, nullptr);
    if (!cap) throw py::error_already_set();
    b.Attr("__capi", py::reinterpret_steal<py::object>(cap));
    py::object cls = b.Build();
    refs->laType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    refs->api.adminType = refs->laType;
    refs->d.Bind(reinterpret_cast<PyObject*>(refs->laType), b.Mangle("__d"));
}

PyObject* KwNames(std::initializer_list<const char*> names) {
    py::tuple t(names.size());
    std::size_t i = 0;
    for (const char* s : names) t[i++] = B(zeqkit::Intern(s));
    return zeqkit::Keep(t);
}

void Resolve(py::module_& m) {
    Refs& r = *refs;
    using zeqkit::ImportFrom;
    using zeqkit::Keep;
    for (int k = 0; k < nNames; ++k) r.n[k] = zeqkit::Intern(kNameTexts[k]);
    for (int k = 0; k < 6; ++k) r.kwAddLogNames[k] = zeqkit::Intern(kAddLogParams[k + 2]);
    r.kw[kKwMsg] = KwNames({"msg_"});
    r.kw[kKwFaultLog] = KwNames({"shortMsg_", "longMsg_", "errCode_", "sysOpXcp_", "xcpTraceback_", "xrn_"});
    r.kw[kKwLine] = KwNames({"taskName_", "taskID_", "shortMsg_", "longMsg_", "xrn_"});
    r.kw[kKwCompactLine] = KwNames({"taskName_", "shortMsg_", "longMsg_", "bXTaskTask_"});
    r.kw[kKwPhase] = KwNames({"eTaskExecPhaseID_"});
    r.kw[kKwTaskInst] = KwNames({"tskInst_"});
    r.kw[kKwNoCleanUp] = KwNames({"bCleanupPermitted_"});
    r.kw[kKwShortMsg] = KwNames({"shortMsg_"});
    r.kw[kKwATask] = KwNames({"atask_"});
    r.kw[kKwHandOver] = KwNames({"bUnhandledZeqBaseXcp_", "logportOpOption_"});

    py::object vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    r.vlogport = Keep(vlogport);
    r.direct = capi::ImportVLogPortApi();
    if (!r.direct) throw py::error_already_set();
    r.consts = capi::ImportLogConstsApi();
    if (!r.consts) throw py::error_already_set();
    r.data = capi::ImportLogAdminDataApi();
    if (!r.data) throw py::error_already_set();
    r.texts.Load(kTextNames);

    constexpr const char* kConsts = "_rfw.fwssys.fwcore.logging.logconsts";
    ImportFrom(m, kConsts, "_ELogType");
    ImportFrom(m, kConsts, "_ELogLevel");
    py::object impact = ImportFrom(m, kConsts, "_EErrorImpact");
    py::object opts = ImportFrom(m, kConsts, "_ELogPortOperationOption");
    py::object errc = ImportFrom(m, kConsts, "_LogErrorCode");
    py::object util = ImportFrom(m, kConsts, "_LogUtil");
    r.curThread = Keep(ImportFrom(m, kConsts, "_GetCurThread"));
    r.optCls = Keep(opts);
    r.optDontCare = Keep(opts.attr("eDontCare"));
    r.optStrict = Keep(opts.attr("eStrictEcMatch"));
    r.optPrintXcpOnly = Keep(opts.attr("ePrintXcpOnly"));
    r.optSetErrorOnly = Keep(opts.attr("eSetErrorOnly"));
    r.optCreateOnlyAbort = Keep(opts.attr("eCreateLogOnlyByAbortCmd"));
    r.setErrorOnlyValue = opts.attr("eSetErrorOnly").attr("value").cast<long>();
    r.impByAbort = Keep(impact.attr("eByAbortCmd"));
    r.impByFatal = Keep(impact.attr("eByFatalError"));
    r.impNIFatal = Keep(impact.attr("eNIByExistingFatalError"));
    r.impNIUser = Keep(impact.attr("eNIByExistingUserError"));
    r.impNIPrecedence = Keep(impact.attr("eNIByLogTypePrecedence"));
    r.ecAnonymous = Keep(errc.attr("_IsAnonymousErrorCode"));
    r.ecInvalid = Keep(errc.attr("_IsInvalidErrorCode"));
    r.ecValidApi = Keep(errc.attr("_IsValidApiErrorCode"));
    r.ecValidFw = Keep(errc.attr("_IsValidFwErrorCode"));
    r.raiseException = Keep(util.attr("_RaiseException"));

    r.logLine = Keep(ImportFrom(m, "_rfw.fwssys.fwcore.logging.logline", "_LogLine"));
    py::object abs = ImportFrom(m, "_rfw.fwssys.fwcore.logging.alogadmin", "_AbsLogAdmin");
    r.absLogAdmin = Keep(abs);
    r.absInit = Keep(abs.attr("__init__"));
    r.absCleanUp = Keep(abs.attr("CleanUp"));
    r.dataCls = Keep(ImportFrom(m, "_rfw.fwssys.fwcore.logging.logadmindata", "_LogAdminData"));
    r.cfgCls = Keep(ImportFrom(m, "_rfw.fwssys.fwcore.config.corestartupconfig", "_CoreStartupConfig"));
    py::object rp = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrhrp", "_CoreErrhRP");
    r.rpInit = Keep(rp.attr("__init__"));
    r.rpCleanUp = Keep(rp.attr("_CleanUp"));
    r.createFaultLog = Keep(rp.attr("_CreateFaultLog"));
    r.iLifeProxy = Keep(ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeProxy"));
    r.isProcessing = Keep(
        ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_AutoEnclosedThreadsBag").attr("_IsProcessingCurPyThread"));
    r.kpiBook = Keep(ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_KpiLogBook"));
    py::object kpi = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_ELcKpiID");
    r.kpiCreate = Keep(kpi.attr("eLogPortCreate"));
    r.kpiDestroy = Keep(kpi.attr("eLogPortDestroy"));
    r.kpiTextDB = Keep(kpi.attr("eTextDBFirstFetch"));
    r.zeqBaseXcp = Keep(ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqBaseException"));
    py::object codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.fwErrorCode = Keep(codes);
    for (int c = 0; c < kCodes; ++c) r.codes[c] = Keep(codes.attr(kCodeNames[c]));
    py::object colors = ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logrdcourier", "_EColorCode");
    r.colRed = Keep(colors.attr("RED"));
    r.colNone = Keep(colors.attr("NONE"));
    py::object defs = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    r.strEmpty = Keep(defs.attr("_STR_EMPTY"));
    r.charLF = Keep(defs.attr("_CHAR_SIGN_LF"));
    r.charGT = Keep(defs.attr("_CHAR_SIGN_LARGER_THAN"));
    r.charRP = Keep(defs.attr("_CHAR_SIGN_RIGHT_PARANTHESIS"));
    r.charSpace = Keep(defs.attr("_CHAR_SIGN_SPACE"));
    r.dashLine = Keep(defs.attr("_DASH_LINE_LONG"));
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    DefineLogAdmin(m, rp, abs);
}

}  // namespace

PYBIND11_MODULE(logadmin, m, py::mod_gil_not_used()) {
    m.doc() = "The log manager.";
    Refs& r = refs.Create();
    r.module = m.ptr();
    Resolve(m);
}
