// The log manager's cold operations besides its construction: the
// configuration it answers, its text form, the summary with its KPI line, and
// a task's current error (its answer, its entry by unique id, its clearing).
#include "logadmin_int.hpp"

namespace logadmin {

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

namespace {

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

// A count kept by another module of the process: its function fn, asked
// only when that module is loaded already (0 otherwise, and on any error).
long long ForeignCount(const char* module, const char* fn) {
    Ref mod(PyImport_GetModule(Ref(PyUnicode_FromString(module)).get()));
    if (!mod) {
        PyErr_Clear();
        return 0;
    }
    Ref r(PyObject_CallMethod(mod.get(), fn, nullptr));
    const long long n = r ? PyLong_AsLongLong(r.get()) : -1;
    if (n < 0) PyErr_Clear();
    return n < 0 ? 0 : n;
}

// The summary's line of what was lost on the way (message deliveries the
// dispatcher dropped, log lines a sink's full buffer dropped), or nothing
// when nothing was.
py::object DroppedLine() {
    const long long msgs = ForeignCount("zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp", "_DroppedMessageCount");
    const long long lines = ForeignCount("zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets", "_DroppedLineCount");
    if (msgs == 0 && lines == 0) return py::none();
    return TextStr(kTxSum12).attr(Name_(nFormat))(msgs, lines);
}

}  // namespace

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
    // Fatal errors printed by code alone on the direct path (no entry of
    // this manager) are fatal errors of the run too.
    py::object directFatals = py::int_(0);
    py::object direct = B(refs->vlogport).attr("_VLoggingImpl").attr("_GetInstance")(false);
    if (!direct.is_none()) {
        py::object dc = direct.attr("_counter");
        if (!dc.is_none()) directFatals = dc.attr("get")(py::int_(lt::kFtl), py::int_(0));
    }
    if (zeqkit::Truth(directFatals)) color = B(refs->colRed);
    py::object fatals = py::object(counter[py::int_(lt::kFtl)]) + directFatals;
    py::object lf = B(refs->charLF);
    py::str stats = py::str(TextStr(kTxSum01) + py::str(fatals) + TextStr(kTxSum02) + count(lt::kErr) +
                            TextStr(kTxSum03) + count(lt::kWng) + TextStr(kTxSum04) + count(lt::kInf) +
                            B(refs->charRP) + lf);
    py::object dropped = DroppedLine();
    if (!dropped.is_none()) stats = py::str(stats + dropped + lf);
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

// ------------------------------------------------------------ current task error

namespace {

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

}  // namespace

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

}  // namespace logadmin
