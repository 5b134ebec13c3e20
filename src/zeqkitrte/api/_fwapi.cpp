// The public functions of the front-end: every call becomes one request
// record (_ApiRequest of _apireq: kind, positional arguments, keyword
// arguments, output list) handed to the API executor of the gateway, whose
// answer is the call's answer. A task exception raised by the executor
// passes to the caller.
//
// Nothing of the run-time environment is imported when the module loads
// (only the front-end's own _apireq, cconsts and apiports). The executor is
// obtained once, on the first request, through _HCAAFH._HMAI() of the
// gateway (imported then by its full name), and kept for the process; just
// before, the front-end records its version (the record it carries as
// _VER_RAW_INFO) with the run-time environment's _FwVersion, which answers
// it to GetZeqkitFeVersion() from then on. The
// task classes XTask, XMainTask and XTaskConfig are the gateway's own
// classes, resolved on first use by the module's __getattr__.
//
// Every public function is one row of a table: the kind it sends and, per
// parameter, its default and where it goes (a position of the positional
// list, a keyword of the keyword mapping, or the output list). One
// fast-call body serves all rows; kind members, keyword names and defaults
// are resolved at load, a call without keywords stores no mapping of its
// own, and the record is built through the record type's vectorcall.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/apireq.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/timespan.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::Ref;

namespace {

// The default of a parameter that may be left out.
enum class Def : std::uint8_t { kRequired, kNone, kFalse, kZero, kUtf8, kDontCare, kNoLineEnding, kCount };

// Where a parameter's value goes in the request.
enum class To : std::uint8_t { kPos, kKw, kOut };

struct Param {
    const char* name;  // the public parameter name
    Def def;
    To to;
    const char* key;  // kPos: unused; kKw: the keyword the target takes
    int pos;          // kPos: the position in the positional list
};

constexpr int kMaxParams = 14;

struct Function {
    const char* name;
    const char* kind;  // member of _EApiReqKind
    int n;
    Param p[kMaxParams];
    const char* doc;
};

constexpr Param Req(const char* n) { return {n, Def::kRequired, To::kPos, nullptr, 0}; }
constexpr Param Pos(const char* n, Def d, int at) { return {n, d, To::kPos, nullptr, at}; }
constexpr Param Kw(const char* n, Def d, const char* key) { return {n, d, To::kKw, key, 0}; }
constexpr Param KwSame(const char* n, Def d) { return {n, d, To::kKw, n, 0}; }
constexpr Param Out(const char* n) { return {n, Def::kNone, To::kOut, nullptr, 0}; }

// The table of public functions. The hot ones (messages, payloads, the
// logging functions, the error-free query) come first only for readability;
// every row takes the same path.
constexpr Function kFunctions[] = {
    // Messaging and payloads.
    {"SendMessage", "eSendMessage", 4,
     {Req("rxTask_"), Kw("msgLabelID_", Def::kDontCare, "lblID_"), Kw("msgClusterID_", Def::kDontCare, "clrID_"),
      Kw("msgPayload_", Def::kNone, "payload_")},
     "SendMessage($module, rxTask_, msgLabelID_=EXmsgPredefinedID.DontCare, "
     "msgClusterID_=EXmsgPredefinedID.DontCare, msgPayload_=None)\n--\n\n"
     "Sends a message from the calling task to the task rxTask_ (a task object, its taskUID, or\n"
     "EXmsgPredefinedID.MainTask); the receiver needs XTaskConfig.isExternalQueueEnabled and gets it in\n"
     "ProcessExternalMessage(). msgLabelID_ and msgClusterID_ are ints of your own\n"
     "(>= EXmsgPredefinedID.MinUserDefinedID); msgPayload_ is a dict or a CreatePayload() payload.\n"
     "Call it on a task's thread (set-up or run phase, message callback), after StartZeqFW(): not from\n"
     "the main thread outside a task, nor from a tear-down phase.\n"
     "Answers the message's unique id (int > 0), or 0 when it was not sent (the reason is logged).\n"
     "Example: zk.SendMessage(worker, msgLabelID_=1, msgPayload_={'n': 3})"},
    {"BroadcastMessage", "eBroadcastMessage", 3,
     {Req("msgLabelID_"), Kw("msgClusterID_", Def::kDontCare, "clrID_"), Kw("msgPayload_", Def::kNone, "payload_")},
     "BroadcastMessage($module, msgLabelID_, msgClusterID_=EXmsgPredefinedID.DontCare, msgPayload_=None)\n--\n\n"
     "Sends a message from the calling task to every task with an external queue. Parameters, where\n"
     "to call it from and the answer as for SendMessage()."},
    {"CreatePayload", "eCreatePayload", 2, {KwSame("cont_", Def::kNone), KwSame("bSkipSerDes_", Def::kFalse)},
     "CreatePayload($module, cont_=None, bSkipSerDes_=False)\n--\n\n"
     "A payload (IXPayload) over the dict cont_ (None: an empty one) for SendMessage(); with\n"
     "bSkipSerDes_ the container is handed over as it is instead of pickled. Answers None when cont_\n"
     "cannot be a payload. A plain dict passed to SendMessage() does the same."},
    {"GetDefaultRunPhaseFrequencyMS", "eGetDefaultRunPhaseFrequencyMS", 0, {},
     "GetDefaultRunPhaseFrequencyMS($module)\n--\n\n"
     "The default XTaskConfig.runPhaseFrequencyMS, in milliseconds (int)."},
    {"GetDefaultRunPhaseMaxProcessingTimeMS", "eGetDefaultRunPhaseMaxProcessingTimeMS", 0, {},
     "GetDefaultRunPhaseMaxProcessingTimeMS($module)\n--\n\n"
     "The default XTaskConfig.runPhaseMaxProcessingTimeMS, in milliseconds (int)."},

    // Error state of the calling task (every argument by keyword).
    {"IsCurTaskErrorFree", "eIsCurTaskErrorFree", 0, {},
     "IsCurTaskErrorFree($module)\n--\n\n"
     "True while the task of the calling thread has no current error."},
    {"IsCurTaskFatalErrorFree", "eIsCurTaskFatalErrorFree", 0, {},
     "IsCurTaskFatalErrorFree($module)\n--\n\n"
     "True while the task of the calling thread has no current fatal error."},
    {"GetCurTaskError", "eGetCurTaskError", 0, {}, "GetCurTaskError($module)\n--\n\n"
     "The current error (ITaskError) of the calling thread's task, or None."},
    {"ClearCurTaskError", "eClearCurTaskError", 0, {}, "ClearCurTaskError($module)\n--\n\n"
     "Clears the current error of the calling thread's task; answers True when cleared."},
    {"SetCurTaskError", "eSetCurTaskError", 1, {KwSame("msg_", Def::kRequired)},
     "SetCurTaskError($module, msg_)\n--\n\n"
     "Sets a user error with the text msg_ as the calling task's current error and logs it."},
    {"SetCurTaskErrorEC", "eSetCurTaskErrorEC", 2, {KwSame("msg_", Def::kRequired), KwSame("errCode_", Def::kRequired)},
     "SetCurTaskErrorEC($module, msg_, errCode_)\n--\n\n"
     "As SetCurTaskError(), with the int error code errCode_."},
    {"SetCurTaskFatalError", "eSetCurTaskFatalError", 1, {KwSame("msg_", Def::kRequired)},
     "SetCurTaskFatalError($module, msg_)\n--\n\n"
     "Sets a fatal error as the calling task's current error: the task fails and the framework\n"
     "begins its coordinated shut-down."},
    {"SetCurTaskFatalErrorEC", "eSetCurTaskFatalErrorEC", 2,
     {KwSame("msg_", Def::kRequired), KwSame("errCode_", Def::kRequired)},
     "SetCurTaskFatalErrorEC($module, msg_, errCode_)\n--\n\n"
     "As SetCurTaskFatalError(), with the int error code errCode_."},

    // Logging (every argument by keyword).
    {"LogTrace", "eLogTrace", 1, {KwSame("msg_", Def::kRequired)}, "LogTrace($module, msg_)\n--\n\n"
     "Logs the text msg_ as a trace line (shown with start option --log-level trace)."},
    {"LogDebug", "eLogDebug", 1, {KwSame("msg_", Def::kRequired)}, "LogDebug($module, msg_)\n--\n\n"
     "Logs the text msg_ as a debug line."},
    {"LogInfo", "eLogInfo", 1, {KwSame("msg_", Def::kRequired)}, "LogInfo($module, msg_)\n--\n\n"
     "Logs the text msg_ as an info line."},
    {"LogWarning", "eLogWarning", 1, {KwSame("msg_", Def::kRequired)}, "LogWarning($module, msg_)\n--\n\n"
     "Logs the text msg_ as a warning."},
    {"LogError", "eLogError", 1, {KwSame("msg_", Def::kRequired)}, "LogError($module, msg_)\n--\n\n"
     "Logs the text msg_ as a user error; inside a task it also becomes the task's current error."},
    {"LogErrorEC", "eLogErrorEC", 2, {KwSame("msg_", Def::kRequired), KwSame("errCode_", Def::kNone)},
     "LogErrorEC($module, msg_, errCode_=None)\n--\n\n"
     "As LogError(), with the int error code errCode_."},
    {"LogFatal", "eLogFatal", 1, {KwSame("msg_", Def::kRequired)},
     "LogFatal($module, msg_)\n--\n\n"
     "Logs the text msg_ as a fatal error: inside a task the task fails (this call raises its\n"
     "ITaskException, which ends the task) and the framework shuts down."},
    {"LogFatalEC", "eLogFatalEC", 2, {KwSame("msg_", Def::kRequired), KwSame("errCode_", Def::kNone)},
     "LogFatalEC($module, msg_, errCode_=None)\n--\n\n"
     "As LogFatal(), with the int error code errCode_."},
    {"LogException", "eLoggedException", 2, {KwSame("msg_", Def::kRequired), KwSame("xcp_", Def::kRequired)},
     "LogException($module, msg_, xcp_)\n--\n\n"
     "Logs the caught exception xcp_ with the text msg_ as a user error, with its traceback.\n"
     "Example: except ValueError as e: zk.LogException('bad input', e)"},
    {"LogExceptionEC", "eLoggedExceptionEC", 3,
     {KwSame("msg_", Def::kRequired), KwSame("xcp_", Def::kRequired), KwSame("errCode_", Def::kRequired)},
     "LogExceptionEC($module, msg_, xcp_, errCode_)\n--\n\n"
     "As LogException(), with the int error code errCode_."},

    // Framework control.
    {"StartZeqFW", "eStartZeqFW", 1, {KwSame("startOptions_", Def::kNone)},
     "StartZeqFW($module, startOptions_=None)\n--\n\n"
     "Starts the framework; call it once per process, before any task is created. startOptions_ is a\n"
     "list of start options as on a command line, e.g. ['--fw-log-level', 'warning'] or\n"
     "['--log-level', 'info'] (None: the defaults). Answers True once the framework is up, False when\n"
     "the start was refused (the reason is printed). A process runs the framework once: a second start,\n"
     "also after JoinZeqFW(), is refused."},
    {"StopZeqFW", "eStopZeqFW", 0, {}, "StopZeqFW($module)\n--\n\n"
     "Asks the framework to stop: a coordinated shut-down that stops every task. Does not wait (use\n"
     "JoinZeqFW()). Answers True when the request was accepted, False without a running framework."},
    {"JoinZeqFW", "eJoinZeqFW", 0, {}, "JoinZeqFW($module)\n--\n\n"
     "Waits for the end of the framework and answers True once it ended. Unless terminal mode is\n"
     "configured (RtePolicyConfigure) it stops the framework by itself once no user task runs any more\n"
     "(auto-stop). Ctrl-C during the wait stops the framework."},
    {"JoinTasks", "eJoinTasks", 3, {Pos("tasks_", Def::kNone, 0), KwSame("timeout_", Def::kNone), Out("unjoined_")},
     "JoinTasks($module, tasks_=None, timeout_=None, unjoined_=None)\n--\n\n"
     "Waits for the end of the tasks tasks_ (a list of tasks; None: every task started).\n"
     "timeout_: None waits without limit, an int is milliseconds, a float seconds.\n"
     "Answers the number of tasks joined; a list given as unjoined_ is cleared and receives the tasks\n"
     "that did not end in time."},
    {"JoinProcesses", "eJoinProcesses", 3,
     {Pos("procs_", Def::kNone, 0), KwSame("timeout_", Def::kNone), Out("unjoined_")},
     "JoinProcesses($module, procs_=None, timeout_=None, unjoined_=None)\n--\n\n"
     "Waits for the end of the child processes procs_ (an XProcess or a list; None: all). timeout_ as\n"
     "for JoinTasks(). Answers the number joined; a list unjoined_ receives those still running."},
    {"TerminateProcesses", "eTerminateProcesses", 1, {Pos("procs_", Def::kNone, 0)},
     "TerminateProcesses($module, procs_=None)\n--\n\n"
     "Terminates the child processes procs_ (an XProcess or a list; None: all); answers the number\n"
     "terminated."},

    // Framework queries (arguments positional).
    {"IsFwAvailable", "eIsFwAvailable", 0, {}, "IsFwAvailable($module)\n--\n\n"
     "True while the framework runs and takes requests."},
    {"IsLcFailureFree", "eIsLcFailureFree", 0, {}, "IsLcFailureFree($module)\n--\n\n"
     "True while the framework's lifecycle has no failure (no fatal error, no failed start or task).\n"
     "Ask it after JoinZeqFW() to learn whether the run was clean; GetLcFailure() tells what went wrong."},
    {"IsTaskRunning", "eIsTaskRunning", 1, {Req("xtUID_")},
     "IsTaskRunning($module, xtUID_)\n--\n\n"
     "True while the task of the unique id xtUID_ (its taskUID) is running."},
    {"IsFTPythonVersion", "eIsFTPythonVersion", 0, {},
     "IsFTPythonVersion($module)\n--\n\n"
     "True when the interpreter is a free-threaded build (no GIL) of a supported version."},
    {"GetLcFailure", "eGetLcFailure", 0, {}, "GetLcFailure($module)\n--\n\n"
     "The lifecycle's failure (ILcFailure: errorCode, errorMessage), or None when there is none."},
    {"GetZeqkitFeVersion", "eGetZeqkitFeVersion", 0, {}, "GetZeqkitFeVersion($module)\n--\n\n"
     "The version of this front-end package (str)."},
    {"GetZeqkitRteVersion", "eGetZeqkitRteVersion", 0, {},
     "GetZeqkitRteVersion($module)\n--\n\n"
     "The version of the run-time environment (str)."},
    {"GetPythonVersion", "eGetPythonVersion", 0, {}, "GetPythonVersion($module)\n--\n\n"
     "The interpreter's version (str)."},
    {"GetPlatform", "eGetPlatform", 0, {}, "GetPlatform($module)\n--\n\n"
     "The platform the program runs on (str)."},
    {"GetAvailableCpuCoresCount", "eGetAvailableCpuCoresCount", 0, {},
     "GetAvailableCpuCoresCount($module)\n--\n\n"
     "The number of CPU cores the process may use (int)."},

    // Run-time policy.
    {"RtePolicyGetConfig", "eRtePolicyGetConfig", 0, {},
     "RtePolicyGetConfig($module)\n--\n\n"
     "The run-time configuration (IRteConfig) as it stands now."},
    {"RtePolicyConfigure", "eRtePolicyConfigure", 7,
     {Req("rtePolicy_"), KwSame("fwrdFileSinkPath_", Def::kNone), KwSame("fwrdFileSinkEncoding_", Def::kUtf8),
      KwSame("fwrdFileSinkAppend_", Def::kFalse), KwSame("fwrdTcpSinkIpAddr_", Def::kNone),
      KwSame("fwrdTcpSinkPort_", Def::kNone), KwSame("fwrdTcpSinkLineEnding_", Def::kNoLineEnding)},
     "RtePolicyConfigure($module, rtePolicy_, fwrdFileSinkPath_=None, fwrdFileSinkEncoding_='utf-8', "
     "fwrdFileSinkAppend_=False, fwrdTcpSinkIpAddr_=None, fwrdTcpSinkPort_=None, "
     "fwrdTcpSinkLineEnding_=ELineEnding.NOLE)\n--\n\n"
     "Sets run-time policies before StartZeqFW(): rtePolicy_ is an ERtePolicyID or an int of several\n"
     "ORed together, e.g. ERtePolicyID.eEnableTerminalMode. With eEnableLogRDFileSink the log also\n"
     "goes to the file fwrdFileSinkPath_ (opened at once; encoding, append); with eEnableLogRDTcpSink to\n"
     "the TCP peer fwrdTcpSinkIpAddr_:fwrdTcpSinkPort_ (loopback by default) with the line ending given.\n"
     "Answers the resulting configuration (IRteConfig); an invalid request is logged and refused."},

    // Process start methods (arguments positional).
    {"IsCurrentStartMethod", "eIsCurrentStartMethod", 1, {Req("smID_")},
     "IsCurrentStartMethod($module, smID_)\n--\n\n"
     "True when smID_ (an EProcessStartMethodID) is the start method child processes use."},
    {"GetSystemDefaultStartMethodID", "eGetSystemDefaultStartMethodID", 0, {},
     "GetSystemDefaultStartMethodID($module)\n--\n\n"
     "The interpreter's default start method (EProcessStartMethodID)."},
    {"IsValidStartMethodName", "eIsValidStartMethodName", 1, {Req("smName_")},
     "IsValidStartMethodName($module, smName_)\n--\n\n"
     "True when smName_ names a start method ('spawn', 'fork', 'forkserver')."},
    {"GetDefinedStartMethodsNameList", "eGetDefinedStartMethdsNameList", 0, {},
     "GetDefinedStartMethodsNameList($module)\n--\n\n"
     "The names of the start methods this platform offers (list of str)."},
    {"GetCurrentStartMethodID", "eGetCurrentStartMethodID", 0, {},
     "GetCurrentStartMethodID($module)\n--\n\n"
     "The start method child processes use (EProcessStartMethodID)."},
    {"GetCurrentStartMethodName", "eGetCurrentStartMethodName", 0, {},
     "GetCurrentStartMethodName($module)\n--\n\n"
     "The name of the start method child processes use (str)."},
    {"MapStartMethodToID", "eMapStartMethodToID", 1, {Req("smName_")},
     "MapStartMethodToID($module, smName_)\n--\n\n"
     "The EProcessStartMethodID of the start method named smName_, or None."},
    {"CurrentProcessStartMethodAsString", "eCurrentProcessStartMethodAsString", 0, {},
     "CurrentProcessStartMethodAsString($module)\n--\n\n"
     "The start method child processes use, as a text."},

    // Callback-based tasks.
    {"GetCurRCTask", "eGetCTask", 0, {},
     "GetCurRCTask($module)\n--\n\n"
     "The callback-based task (see CreateRCTask) running on the calling thread, or None."},
    {"CreateRCTask", "eCreateRCTA", 14,
     {Pos("rctInst_", Def::kRequired, 1), Pos("cbRun_", Def::kNone, 3), Pos("cbSetup_", Def::kNone, 4),
      Pos("cbTeardown_", Def::kNone, 5), Pos("cbProcExtMsg_", Def::kNone, 6), Pos("aliasName_", Def::kNone, 2),
      Pos("bMainTask_", Def::kFalse, 0), Pos("bSyncTask_", Def::kFalse, 9), Pos("bMsgTask_", Def::kFalse, 10),
      Pos("bBlockingExtQ_", Def::kFalse, 11), Pos("bGenericParam_", Def::kFalse, 12),
      Pos("runFreqMS_", Def::kZero, 13), Pos("phasedInst_", Def::kNone, 8), Pos("cbProcIntMsg_", Def::kNone, 7)},
     "CreateRCTask($module, rctInst_, cbRun_=None, cbSetup_=None, cbTeardown_=None, cbProcExtMsg_=None, "
     "aliasName_=None, bMainTask_=False, bSyncTask_=False, bMsgTask_=False, bBlockingExtQ_=False, "
     "bGenericParam_=False, runFreqMS_=0, phasedInst_=None, cbProcIntMsg_=None)\n--\n\n"
     "Creates a task made of plain functions instead of an XTask subclass, and answers it (an ITask:\n"
     "Start(), Stop(), Join() and the state properties as for any task).\n"
     "rctInst_: an RCTask instance holding your data (an RCCommTask when the task exchanges messages).\n"
     "The callbacks cbSetup_, cbRun_, cbTeardown_ and cbProcExtMsg_ (which also gets the message) are\n"
     "functions answering an EExecutionCmdID; with bGenericParam_=True each gets rctInst_ as its first\n"
     "argument. phasedInst_ may instead be one object with the methods SetUpXTask, RunXTask,\n"
     "TearDownXTask and ProcessExternalMessage.\n"
     "bMsgTask_ gives the task an external queue (bBlockingExtQ_: a blocking one); runFreqMS_ is the\n"
     "pause after each run cycle in ms (0: one cycle); bSyncTask_ runs it on the thread of Start();\n"
     "bMainTask_ makes it the main task. Address it by the answered task or its taskUID.\n"
     "Example: t = zk.CreateRCTask(zk.RCTask(), cbRun_=run, runFreqMS_=10)"},

    // Not a module function: the request behind XProcess(...), always the last row.
    {"XProcess", "eCreatePA", 4,
     {Req("target_"), Kw("aliasName_", Def::kNone, "aliasn_"), Kw("procName_", Def::kNone, "pname_"),
      Kw("maxSuppliedDataSize_", Def::kNone, "maxSDSize_")},
     nullptr},
};
constexpr int kFunctionCount = static_cast<int>(sizeof(kFunctions) / sizeof(kFunctions[0]));
constexpr int kPublicCount = kFunctionCount - 1;
constexpr int kCreateProcessRow = kFunctionCount - 1;

// The parameters that take a time-out in seconds (None: no limit): a value
// that is no such time-out raises, naming the parameter, before any request
// is made (a str, a bool or NaN would otherwise reach the joins as no limit
// or a failed conversion).
struct TimeoutParam {
    const char* function;
    const char* param;
};
constexpr TimeoutParam kTimeoutParams[] = {{"JoinTasks", "timeout_"}, {"JoinProcesses", "timeout_"}};

bool CheckTimeoutSec(const char* function, const char* param, PyObject* v) {
    if (v == Py_None) return true;
    const double maxSec = static_cast<double>(zeqkit::kMaxTimeSpanMS / 1000);
    if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) {
        const double d = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else if (std::isfinite(d) && d >= 0.0 && d <= maxSec) return true;
        PyErr_Format(PyExc_ValueError,
                     "%s(): %s must be None (no limit) or a number of seconds from 0 to %lld, got %R", function,
                     param, zeqkit::kMaxTimeSpanMS / 1000, v);
        return false;
    }
    PyErr_Format(PyExc_TypeError,
                 "%s(): %s must be None (no limit) or a number of seconds (int or float), got %R of type %s",
                 function, param, v, Py_TYPE(v)->tp_name);
    return false;
}

// The parameters that take tasks or child processes: None (all), one item,
// or a list or tuple of items. Anything else raises, naming the parameter,
// before any request is made (an id or a str would otherwise be skipped
// without a word, or fail deep in the request in the words of an attribute
// look-up).
constexpr TimeoutParam kItemsParams[] = {
    {"JoinTasks", "tasks_"}, {"JoinProcesses", "procs_"}, {"TerminateProcesses", "procs_"}};

// 1 when it is an item the parameter takes: a child process an XProcess, a
// task (cls null) anything with Join() (the join asks nothing else of it).
int IsItem(PyObject* it, PyObject* cls) {
    if (cls) return PyObject_IsInstance(it, cls);
    return PyObject_HasAttrWithError(it, ZEQ_NAME("Join").ptr());
}

bool CheckItems(const char* function, const char* param, PyObject* v, PyObject* cls) {
    if (v == Py_None) return true;
    const char* what = cls ? "an XProcess or a list of them" : "a task or a list of tasks";
    int r = IsItem(v, cls);
    if (r < 0) return false;
    if (r) return true;
    if (PyList_Check(v) || PyTuple_Check(v)) {
        Ref items(PySequence_Tuple(v));  // a snapshot of a list another thread may change
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* it = PyTuple_GET_ITEM(items.get(), i);
            if ((r = IsItem(it, cls)) < 0) return false;
            if (!r) {
                PyErr_Format(PyExc_TypeError, "%s(): %s must be None, %s, got an item %R of type %s", function,
                             param, what, it, Py_TYPE(it)->tp_name);
                return false;
            }
        }
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s(): %s must be None, %s, got %R of type %s", function, param, what, v,
                 Py_TYPE(v)->tp_name);
    return false;
}

// What a row needs at call time, resolved at load.
struct Row {
    PyObject* kind = nullptr;
    std::array<PyObject*, kMaxParams> pname{};  // interned public parameter names
    std::array<PyObject*, kMaxParams> key{};    // interned target keywords (kKw)
    int nPos = 0;
    bool hasKw = false;
    int timeoutAt = -1;  // the parameter that takes a time-out in seconds, if any
    int itemsAt = -1;    // the parameter that takes tasks or child processes, if any
    bool itemsAreProcs = false;
};

// The names resolved on first use by __getattr__: the task classes, and the
// override marker (the interpreter's typing.override: typing is loaded by
// the first read, not by the package's import).
constexpr const char* kLazyNames[] = {"XTask", "XMainTask", "XTaskConfig", "override"};
constexpr const char* kLazyTargets[] = {"_XTask", "_XMainTask", "_XTaskConfig", "override"};
constexpr const char* kLazyModules[] = {"zeqkitrte._vexag._rfwg.apigatee", "zeqkitrte._vexag._rfwg.apigatee",
                                        "zeqkitrte._vexag._rfwg.apigatee", "zeqkitrte.api.apiports"};
constexpr int kLazyCount = 4;

// Set once while the module loads, read-only afterwards; the executor and
// the lazily resolved classes are set once, atomically, and kept.
struct Refs {
    const zeqkit::capi::ApiReqApi* req = nullptr;
    PyObject* requestType = nullptr;
    PyObject* emptyArgs = nullptr;
    PyObject* feVersion = nullptr;  // the front-end's version record
    std::array<PyObject*, static_cast<std::size_t>(Def::kCount)> defaults{};
    std::array<Row, kFunctionCount> rows{};
    std::atomic<PyObject*> xtor{nullptr};
    std::array<std::atomic<PyObject*>, kLazyCount> lazy{};
    std::array<PyObject*, kLazyCount> lazyName{};
    PyObject* xprocessCls = nullptr;  // XProcess, defined here
};
zeqkit::ModuleState<Refs> refs;

// Keeps the first object stored into slot (the process keeps it); answers
// the kept one as a borrowed reference. Takes over the reference of o.
PyObject* KeepFirst(std::atomic<PyObject*>& slot, PyObject* o) {
    PyObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, o, std::memory_order_acq_rel)) return o;
    Py_DECREF(o);  // another thread kept its own first
    return expected;
}

// The executor (borrowed: kept for the process), obtained on first use.
PyObject* ImportAttr(const char* module, const char* name) {
    Ref mod(PyImport_ImportModule(module));
    return mod ? PyObject_GetAttrString(mod.get(), name) : nullptr;
}

// The front-end's version: major, minor, patch (None: no patch).
constexpr int kFeVersionMajor = 1;
constexpr int kFeVersionMinor = 0;

// Records the front-end's version with _FwVersion (which keeps the first
// record of the process, so threads racing here record it once). Called
// before the executor is kept: a caller that finds the executor finds the
// version recorded.
bool RecordVersion() {
    Ref fwVersion(ImportAttr("zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes", "_FwVersion"));
    if (!fwVersion) return false;
    Ref recorded(PyObject_CallMethodOneArg(fwVersion.get(), ZEQ_NAME("_RecordFeVersion").ptr(),
                                                 refs->feVersion));
    return static_cast<bool>(recorded);
}

PyObject* Executor() {
    if (PyObject* x = refs->xtor.load(std::memory_order_acquire)) return x;
    if (!RecordVersion()) return nullptr;
    Ref holder(ImportAttr("zeqkitrte._vexag._rfwg.apigate", "_HCAAFH"));
    if (!holder) return nullptr;
    Ref get(PyObject_GetAttrString(holder.get(), "_HMAI"));
    if (!get) return nullptr;
    PyObject* x = PyObject_CallNoArgs(get.get());
    if (!x) return nullptr;
    return KeepFirst(refs->xtor, x);
}

// Binds the call's arguments to the row's parameters (defaults filled in).
bool Bind(const Function& f, const Row& r, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** v) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > f.n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)", f.name, f.n,
                     f.n == 1 ? "" : "s", nargs);
        return false;
    }
    for (int i = 0; i < f.n; ++i) v[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* k = PyTuple_GET_ITEM(kwnames, j);
            int at = -1;
            for (int i = 0; i < f.n && at < 0; ++i)
                if (r.pname[static_cast<std::size_t>(i)] == k) at = i;
            for (int i = 0; i < f.n && at < 0; ++i) {
                const int eq = PyObject_RichCompareBool(k, r.pname[static_cast<std::size_t>(i)], Py_EQ);
                if (eq < 0) return false;
                if (eq) at = i;
            }
            if (at < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f.name, k);
                return false;
            }
            if (v[at]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", f.name, k);
                return false;
            }
            v[at] = args[nargs + j];
        }
    }
    for (int i = 0; i < f.n; ++i) {
        if (v[i]) continue;
        if (f.p[i].def == Def::kRequired) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", f.name, f.p[i].name, i + 1);
            return false;
        }
        v[i] = refs->defaults[static_cast<std::size_t>(f.p[i].def)];
    }
    return true;
}

// One public call: binds, builds the record and hands it to the executor.
PyObject* Serve(int row, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Function& f = kFunctions[row];
    const Row& r = refs->rows[static_cast<std::size_t>(row)];
    PyObject* v[kMaxParams];
    if (f.n == 0) {
        if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames)))
            return PyErr_Format(PyExc_TypeError, "%s() takes no arguments", f.name);
    } else if (!Bind(f, r, args, nargsf, kwnames, v)) {
        return nullptr;
    }
    if (r.timeoutAt >= 0 && !CheckTimeoutSec(f.name, f.p[r.timeoutAt].name, v[r.timeoutAt])) return nullptr;
    if (r.itemsAt >= 0 &&
        !CheckItems(f.name, f.p[r.itemsAt].name, v[r.itemsAt], r.itemsAreProcs ? refs->xprocessCls : nullptr))
        return nullptr;
    Ref pos, kw;
    PyObject* out = Py_None;
    if (r.nPos) {
        pos = Ref(PyTuple_New(r.nPos));
        if (!pos) return nullptr;
    }
    if (r.hasKw) {
        kw = Ref(PyDict_New());
        if (!kw) return nullptr;
    }
    for (int i = 0; i < f.n; ++i) {
        switch (f.p[i].to) {
            case To::kPos: PyTuple_SET_ITEM(pos.get(), f.p[i].pos, Py_NewRef(v[i])); break;
            case To::kKw:
                if (PyDict_SetItem(kw.get(), r.key[static_cast<std::size_t>(i)], v[i]) < 0) return nullptr;
                break;
            case To::kOut: out = v[i]; break;
        }
    }
    PyObject* recArgs[] = {r.kind, pos ? pos.get() : refs->emptyArgs, kw ? kw.get() : Py_None, out};
    Ref rec(PyObject_Vectorcall(refs->requestType, recArgs, 4, nullptr));
    if (!rec) return nullptr;
    PyObject* x = Executor();
    if (!x) return nullptr;
    PyObject* one[] = {rec.get()};
    return PyObject_Vectorcall(x, one, 1, nullptr);
}

template <int I>
PyObject* Public(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return Serve(I, args, nargsf, kwnames);
}

template <std::size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I) + 1> MakeDefs(std::index_sequence<I...>) {
    return {{{kFunctions[I].name, ZEQ_FASTCALL(Public<static_cast<int>(I)>), METH_FASTCALL | METH_KEYWORDS,
              kFunctions[I].doc}...,
             {nullptr, nullptr, 0, nullptr}}};
}
std::array<PyMethodDef, kPublicCount + 1> kDefs = MakeDefs(std::make_index_sequence<kPublicCount>{});

// __getattr__(name): XTask, XMainTask and XTaskConfig are the gateway's
// _XTask, _XMainTask and _XTaskConfig, override the interface module's
// marker, imported on first use and kept.
PyObject* ModuleGetAttr(PyObject*, PyObject* name) {
    for (int i = 0; i < kLazyCount; ++i) {
        const int eq = PyObject_RichCompareBool(name, refs->lazyName[static_cast<std::size_t>(i)], Py_EQ);
        if (eq < 0) return nullptr;
        if (!eq) continue;
        auto& slot = refs->lazy[static_cast<std::size_t>(i)];
        if (PyObject* c = slot.load(std::memory_order_acquire)) return Py_NewRef(c);
        PyObject* c = ImportAttr(kLazyModules[i], kLazyTargets[i]);
        if (!c) return nullptr;
        return Py_NewRef(KeepFirst(slot, c));
    }
    return PyErr_Format(PyExc_AttributeError, "module 'zeqkitrte.api' has no attribute %R", name);
}

PyMethodDef kGetAttrDef = {"__getattr__", ModuleGetAttr, METH_O,
                           "Resolves XTask, XMainTask, XTaskConfig and override on first use."};

void ResolveRows() {
    py::object kinds = zeqkit::Import(zeqkit::capi::kApiReqModule).attr("_EApiReqKind");
    for (int i = 0; i < kFunctionCount; ++i) {
        const Function& f = kFunctions[i];
        Row& r = refs->rows[static_cast<std::size_t>(i)];
        py::object member = kinds.attr(f.kind);
        if (refs->req->KindIndex(member.ptr()) < 0) throw std::logic_error(std::string("not a kind: ") + f.kind);
        r.kind = zeqkit::Keep(member);
        for (int j = 0; j < f.n; ++j) {
            const Param& p = f.p[j];
            r.pname[static_cast<std::size_t>(j)] = zeqkit::Intern(p.name);
            for (const TimeoutParam& t : kTimeoutParams)
                if (std::string_view(t.function) == f.name && std::string_view(t.param) == p.name) r.timeoutAt = j;
            for (const TimeoutParam& t : kItemsParams)
                if (std::string_view(t.function) == f.name && std::string_view(t.param) == p.name) {
                    r.itemsAt = j;
                    r.itemsAreProcs = std::string_view(p.name) == "procs_";
                }
            switch (p.to) {
                case To::kPos: ++r.nPos; break;
                case To::kKw:
                    r.hasKw = true;
                    r.key[static_cast<std::size_t>(j)] = zeqkit::Intern(p.key);
                    break;
                case To::kOut: break;
            }
        }
    }
}

// The agent of the task made over an RCTask: the task's agent writes a weak
// reference to itself into the instance dictionary under this key when
// CreateRCTask builds the task; None while there is none (or it has gone).
constexpr const char* kRcAgentKey = "_RCTask__agent";

py::object RcAgentOf(py::handle self) {
    Ref d(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    PyObject* link = nullptr;
    if (PyDict_GetItemRef(d.get(), ZEQ_NAME(kRcAgentKey).ptr(), &link) < 0) throw py::error_already_set();
    Ref owned(link);
    if (!link || !PyWeakref_Check(link)) return py::none();
    PyObject* agent = nullptr;
    if (PyWeakref_GetRef(link, &agent) < 0) throw py::error_already_set();
    return agent ? zeqkit::Own(agent) : py::none();
}

PyObject* RcTaskUID(PyObject*, PyObject* self) {
    return zeqkit::Guard([&]() -> py::object {
        py::object agent = RcAgentOf(self);
        return agent.is_none() ? agent : py::object(agent.attr(ZEQ_NAME("_RcTaskUID"))());
    });
}

PyMethodDef g_rcTaskUID = {"taskUID", RcTaskUID, METH_O,
                           "The unique id of the task CreateRCTask made over this object, None before it is "
                           "created or once it has gone; a message to that id (or to this object) reaches the task."};

void DefineRcTaskBases(py::module_& m) {
    py::object ports = zeqkit::Import("zeqkitrte.api.apiports");
    zeqkit::ClassBuilder t(m, "RCTask", py::make_tuple(ports.attr("IRCTask")));
    t.Doc("RCTask(): the instance a callback-based task is made over (see CreateRCTask); derive from it\n"
          "to keep your own state, which every callback receives as its first argument.\n"
          "Example: zk.CreateRCTask(zk.RCTask(), cbRun_=lambda inst: zk.EExecutionCmdID.STOP)");
    t.CProperty(g_rcTaskUID);
    py::object rcTask = t.Build();
    zeqkit::ClassBuilder c(m, "RCCommTask", py::make_tuple(rcTask, ports.attr("IRCCommTask")));
    c.Doc("RCCommTask(): the instance of a callback-based task that exchanges messages (CreateRCTask with\n"
          "bMsgTask_=True and cbProcExtMsg_); its callbacks may send with zk.SendMessage().");
    c.Build();
}

// XProcess: a child process of the framework, through the process agent
// that the creation request answers. Without an agent (the request failed)
// the queries give their neutral answers and the operations answer False.
struct ProcessQuery {
    const char* name;
    const char* agentAttr;
    bool flag;  // neutral answer False (else None)
    const char* doc;
};
constexpr ProcessQuery kProcessQueries[] = {
    {"isAttachedToFW", "_isAttachedToFW", true, "True while the process is known to the framework."},
    {"isStarted", "_isStarted", true, "True once Start() started the process."},
    {"isTerminated", "_isTerminated", true, "True once the process ended: done, failed or terminated."},
    {"isRunning", "_isRunning", true, "True while the process runs."},
    {"isDone", "_isDone", true, "True once target_ returned and its result was handed back."},
    {"isFailed", "_isFailed", true, "True once the process failed; exception and exitCode tell why."},
    {"isTerminatedByCmd", "_isTerminatedByCmd", true, "True once the process ended through Terminate()."},
    {"exitCode", "_xprocessExitCode", false, "The process's exit code (int), None while it runs."},
    {"exitCodeAsStr", "_xprocessExitCodeAsStr", false, "The exit code with its meaning, as a text."},
    {"suppliedData", "_xprocessSuppliedData", false, "What target_ returned, once the process is done (else None)."},
    {"exception", "_xprocessException", false,
     "What the process failed with (IPTException), or None; its reason is the exception target_ raised."},
    {"pid", "_xprocessPID", false, "The process id (int), None before the start."},
    {"processName", "_xprocessName", false, "The process's name (str)."},
    {"aliasName", "_xprocessAliasName", false, "The alias name given as aliasName_ (str), or None."},
};
constexpr const char* kAgentSlot = "_XProcess__agent";

py::object AgentOf(py::handle self) { return py::getattr(self, kAgentSlot, py::none()); }

void DefineProcess(py::module_& m) {
    zeqkit::ClassBuilder b(m, "XProcess", py::tuple());
    b.Doc("XProcess(target_, aliasName_=None, procName_=None, maxSuppliedDataSize_=None): a child process\n"
          "that runs the function target_, started, joined and terminated through the framework.\n\n"
          "target_ is a module-level function; what it returns is handed back as suppliedData (pickled, at\n"
          "most maxSuppliedDataSize_ bytes, default EXmpPredefinedID.DefaultSuppliedDataMaxSize). Child\n"
          "processes start with the forkserver method unless the application chose another one; with\n"
          "'spawn' the program must guard its start with if __name__ == '__main__'. Example:\n\n"
          "    p = zk.XProcess(square_sum)\n"
          "    p.Start(10); p.Join()\n"
          "    print(p.isDone, p.suppliedData)\n");
    b.Slots({"__agent"});
    b.Method("__init__",
             zeqkit::Documented{"(self, target_, aliasName_=None, procName_=None, maxSuppliedDataSize_=None)",
                                "Creates the child process (not started yet). A refused creation is logged; the\n"
                                "object then answers its queries neutrally and Start() with False."},
             [](py::handle self, py::args args, py::kwargs kwargs) {
        if (!AgentOf(self).is_none()) return;  // a repeated __init__ keeps the live agent
        std::vector<PyObject*> stack;
        for (py::handle a : args) stack.push_back(a.ptr());
        py::tuple names(kwargs.size());
        std::size_t i = 0;
        for (auto kv : kwargs) {
            names[i++] = kv.first;
            stack.push_back(kv.second.ptr());
        }
        PyObject* agent = Serve(kCreateProcessRow, stack.data(), static_cast<Py_ssize_t>(args.size()),
                                kwargs.size() ? names.ptr() : nullptr);
        if (!agent) throw py::error_already_set();
        py::setattr(self, kAgentSlot, py::reinterpret_steal<py::object>(agent));
    });
    b.Method("Start",
             zeqkit::Documented{"(self, *args, **kwargs)",
                                "Starts the child process, which calls target_(*args, **kwargs); answers True when\n"
                                "it started. The arguments must be picklable."},
             [](py::handle self, py::args args, py::kwargs kwargs) -> py::object {
        py::object a = AgentOf(self);
        if (a.is_none()) return py::bool_(false);
        return a.attr("_Start")(*args, **kwargs);
    });
    b.Method("Join",
             zeqkit::Documented{"(self, maxWaitTime_=None)",
                                "Waits for the end of the child process: None waits without limit, an int is\n"
                                "milliseconds, a float seconds. Answers True once it ended."},
             [](py::handle self, py::object maxWaitTime_) -> py::object {
        py::object a = AgentOf(self);
        if (a.is_none()) return py::bool_(false);
        return a.attr("_Join")(py::arg("maxWTime_") = maxWaitTime_);
    }, py::arg("self"), py::arg("maxWaitTime_") = py::none());
    b.Method("Terminate",
             zeqkit::Documented{"(self)", "Terminates the child process; answers True when it was terminated."},
             [](py::handle self) -> py::object {
        py::object a = AgentOf(self);
        if (a.is_none()) return py::bool_(false);
        return a.attr("_Terminate")();
    });
    for (const ProcessQuery& q : kProcessQueries) {
        b.Property(q.name, q.doc, [q](py::handle self) -> py::object {
            py::object a = AgentOf(self);
            if (a.is_none()) return q.flag ? py::object(py::bool_(false)) : py::object(py::none());
            return a.attr(q.agentAttr);
        });
    }
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(_fwapi, m) {
    Refs& r = refs.Create();
    m.doc() = "The public functions of the front-end; each sends one request to the API executor.";
    r.req = zeqkit::ImportApi<zeqkit::capi::ApiReqApi>(zeqkit::capi::kApiReqModule, zeqkit::capi::kApiReqApiName,
                                                       zeqkit::capi::kApiReqApiVersion);
    if (!r.req) throw py::error_already_set();
    r.requestType = reinterpret_cast<PyObject*>(r.req->requestType);
    r.emptyArgs = zeqkit::Keep(py::tuple());
    r.feVersion = zeqkit::Keep(py::make_tuple(kFeVersionMajor, kFeVersionMinor, py::none()));
    m.attr("_VER_RAW_INFO") = py::reinterpret_borrow<py::object>(r.feVersion);
    py::object cconsts = zeqkit::Import("zeqkitrte.api.cconsts");
    auto d = [&](Def k) -> PyObject*& { return r.defaults[static_cast<std::size_t>(k)]; };
    d(Def::kNone) = Py_None;
    d(Def::kFalse) = Py_False;
    d(Def::kZero) = zeqkit::Keep(py::int_(0));
    d(Def::kUtf8) = zeqkit::Keep(py::str("utf-8"));
    d(Def::kDontCare) = zeqkit::Keep(cconsts.attr("EXmsgPredefinedID").attr("DontCare"));
    d(Def::kNoLineEnding) = zeqkit::Keep(cconsts.attr("ELineEnding").attr("NOLE"));
    for (int i = 0; i < kLazyCount; ++i) r.lazyName[static_cast<std::size_t>(i)] = zeqkit::Intern(kLazyNames[i]);
    ResolveRows();
    if (PyModule_AddFunctions(m.ptr(), kDefs.data()) < 0) throw py::error_already_set();
    // The functions are the package's own: help() names zeqkitrte.api, and
    // the defaults of their signatures are read in the package's names.
    for (int i = 0; i < kPublicCount; ++i) m.attr(kFunctions[i].name).attr("__module__") = "zeqkitrte.api";
    PyObject* ga = PyCFunction_NewEx(&kGetAttrDef, nullptr, m.attr("__name__").ptr());
    if (!ga) throw py::error_already_set();
    m.attr("__getattr__") = py::reinterpret_steal<py::object>(ga);
    DefineRcTaskBases(m);
    DefineProcess(m);
    r.xprocessCls = zeqkit::Keep(m.attr("XProcess"));
    for (const char* n : {"XProcess", "RCTask", "RCCommTask"}) zeqkit::ShowAs(m.attr(n), "zeqkitrte.api", n);
    py::list all;
    for (int i = 0; i < kPublicCount; ++i) all.append(kFunctions[i].name);
    for (const char* n : {"XProcess", "RCTask", "RCCommTask"}) all.append(n);
    m.attr("__all__") = all;
}
