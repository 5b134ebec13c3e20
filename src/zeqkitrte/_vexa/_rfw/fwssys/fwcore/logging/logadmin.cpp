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
// body) are plain functions of logadmin_pipeline.cpp; nothing is built per
// call besides what a request must make (its entry, its texts). The logging
// interface (logport) reaches the entry through the table of
// capi/logadmin.hpp and decides a line that the level filters out before it
// gets here.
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
//   - the creation lock (rank 1, in the module state; taken through
//     CreationHold below): the test of the slot and its change (the
//     installation of a construction, the uninstallation by identity) run
//     under it, each as one step; a construction itself runs without it
//     (it takes other creation locks and logs). Of two constructions at once
//     only one installs its log manager; the other reports VFE_00437 and
//     ends failed, and _GetInstance answers the installed one.
//   - non-error requests take no lock of the log manager: counts are atomic
//     adds, printing goes through the courier's own lock.
//
// This file: the class, its construction, installation and clean-up, and
// what the module resolves at load. The request pipeline is in
// logadmin_pipeline.cpp, the summary and the current-task-error operations in
// logadmin_ops.cpp, the declarations they share in logadmin_int.hpp.
#include "logadmin_int.hpp"

#include <zeqkit/extmodule.hpp>
#include <zeqkit/sharedfn.hpp>

namespace logadmin {

using zeqkit::ClassBuilder;

zeqkit::ModuleState<Refs> refs;

namespace {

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

// ============================================================ construction and clean-up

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
    r.client = capi::ImportLifeProxyClientApi();
    if (!r.client) throw py::error_already_set();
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

}  // namespace logadmin

ZEQKIT_MODULE(logadmin, m) {
    using namespace logadmin;
    m.doc() = "The log manager.";
    Refs& r = refs.Create();
    r.module = m.ptr();
    Resolve(m);
}
