// The runnable as a lifecycle-proxy client (its name, when it follows mode
// changes, taking the proxy, its share of the self-check, its answer to a
// new operation mode) and as the owner of its error handler (the callback
// the error processing asks what to do).
#include "rbl.hpp"

namespace rblcore {

namespace {

using zeqkit::ClassBuilder;

py::object Mode(const char* n) { return R->lcOpMode.attr(n); }
py::object Scr(const char* n) { return R->selfCheckResult.attr(n); }

bool MonitoringLcModeChange(py::handle self) {
    py::object ft = RblField(self, "ft");
    if (ft.is_none()) return false;
    py::object st = ft.attr("dtaskStatusID");
    if (st.is_none()) return false;
    return Truth(st.attr("isRunning")) || Truth(st.attr("isStopping"));
}

void SetLifeProxy(py::handle self, py::object lcPxy_, py::object bForceUnset_) {
    if (Truth(self.attr("_PcIsLifeProxySet")())) return;
    R->proxyClient.attr("_PcSetLifeProxy")(self, lcPxy_, py::arg("bForceUnset_") = bForceUnset_);
    if (!Truth(self.attr("_PcIsLifeProxySet")())) return;
    py::object utc = RblField(self, "utc");
    if (!utc.is_none()) utc.attr("_PcSetLifeProxy")(self, py::arg("bForceUnset_") = bForceUnset_);
}

py::object SelfCheck(py::handle self) {
    if (RblIsInvalid(self)) return Scr("eScrStop");
    py::object ft = RblField(self, "ft");
    py::object stored = ft.is_none() ? Scr("eScrNA") : py::object(ft.attr("_selfCheckResult"));
    if (stored.is_none()) stored = Scr("eScrNA");
    if (Truth(stored.attr("_isScrNOK")) || !Truth(self.attr("isStarted"))) return stored;
    if (RblInLcCeaseMode(self)) return Scr("eScrStop");
    if (Truth(self.attr("isRunning"))) {
        py::object holder = R->svcsshare.attr("_HMDivCF")();
        if (!holder.is_none() && Truth(holder.attr("_HMLZAG")())) {
            try {
                int counter = 0;
                while (Truth(self.attr("isRunning")) && counter <= 100) {
                    R->taskTools.attr("SleepMS")(10);
                    counter += 10;
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) && !e.matches(PyExc_KeyboardInterrupt)) throw;
            }
        }
    }
    if (Truth(self.attr("isRunning"))) return Scr("eScrOK");
    if (Truth(self.attr("isAborting")) || Truth(self.attr("isFailed"))) return Scr("eScrAbort");
    if (Truth(self.attr("_GetTaskApiContext")().attr("isTeardown"))) return Scr("eScrOK");
    return Scr("eScrStop");
}

void CeaseRecordFor(py::handle self, bool ending) {
    if (!RblInLcCeaseMode(self))
        self.attr("_CreateCeaseTLB")(py::arg("bEnding_") = ending);
    else
        self.attr("_UpdateCeaseTLB")(ending);
}

py::object ModeChange(py::handle self, py::object nm_) {
    const bool cease = zeqkit::Eq(nm_, Mode("eLcCeaseMode"));
    const bool pre = !cease && zeqkit::Eq(nm_, Mode("eLcPreShutdown"));
    const bool shut = !cease && !pre && zeqkit::Eq(nm_, Mode("eLcShutdown"));
    if (!cease && !pre && !shut) return R->xcmdContinue;
    if (RblIsInvalid(self)) return R->xcmdAbort;
    py::object cmd = Truth(self.attr("_isAborting")) ? R->xcmdAbort : R->xcmdStop;
    if (pre && cmd.is(R->xcmdStop)) {
        bool failed = false;
        py::object p = RblFeasibility(self, py::none());
        py::object F = R->feasibility;
        if (zeqkit::Eq(p, F.attr("eFeasible"))) {
        } else if (!zeqkit::Eq(p, F.attr("eInCeaseMode")) && !zeqkit::Eq(p, F.attr("eOwnLcCompFailureSet"))) {
            cmd = R->xcmdAbort;
        } else {
            failed = !zeqkit::Eq(p, F.attr("eInCeaseMode"));
        }
        if (cmd.is(R->xcmdStop)) {
            if (!failed && Truth(self.attr("_PcHasLcAnyFailureState")()))
                failed = Truth(self.attr("_PcHasLcCompAnyFailureState")(
                    RblField(self, "t").attr("toLcCompID"), py::arg("atask_") = RblField(self, "ft")));
            if (failed) cmd = R->xcmdAbort;
        }
    }
    CeaseRecordFor(self, shut || cmd.is(R->xcmdAbort));
    return cmd;
}

py::object ErrorHandlerCallback(py::handle self, py::object cbID_, py::object curFE_, py::object lstFFE_) {
    py::object ag = RblField(self, "ag");
    if (!ag.is_none() && Truth(ag.attr("_isProvidingProcFwcErrorHandlerCallback")))
        return ag.attr("procFwcErrorHandlerCallback")(py::arg("cbID_") = cbID_, py::arg("curFE_") = curFE_,
                                                      py::arg("lstFFE_") = lstFFE_);
    auto abortOrContinue = [&]() { return Truth(self.attr("_isAborting")) ? R->xcmdAbort : R->xcmdContinue; };
    if (zeqkit::Eq(cbID_, R->cbID.attr("eProcessCoreMainLcFailure")) ||
        zeqkit::Eq(cbID_, R->cbID.attr("eProcessObservedForeignFatalErrors")))
        return abortOrContinue();
    py::object p = RblFeasibility(self, curFE_);
    if (!Truth(p.attr("isFeasible"))) {
        if (zeqkit::Eq(p, R->feasibility.attr("eUnfeasible"))) return abortOrContinue();
        return R->xcmdAbort;
    }
    py::object xc = RblField(self, "xc");
    if (xc.is_none() || !Truth(xc.attr("isLcFailureReportPermissionEnabled")))
        ReportUser("VUE_00009");
    else
        self.attr("_PcNotifyLcFailure")(RblField(self, "t").attr("toLcCompID"), curFE_,
                                        py::arg("atask_") = RblField(self, "ft"));
    return R->xcmdAbort;
}

}  // namespace

void DefineLcRole(ClassBuilder& b) {
    b.Method("_ProcErrorHandlerCallback", &ErrorHandlerCallback, py::arg("self"), py::arg("cbID_"),
             py::arg("curFE_") = py::none(), py::arg("lstFFE_") = py::none());
    b.Method("_PcIsMonitoringLcModeChange", [](py::handle self) { return MonitoringLcModeChange(self); },
             py::arg("self"));
    b.Method("_PcClientName", [](py::handle self) { return self.attr("_runnableName"); }, py::arg("self"));
    b.Method("_PcSelfCheck", [](py::handle self) { return SelfCheck(self); }, py::arg("self"));
    b.Method("_PcSetLifeProxy", &SetLifeProxy, py::arg("self"), py::arg("lcPxy_"), py::arg("bForceUnset_") = false);
    b.Method("_HMPKME", &ModeChange, py::arg("self"), py::arg("nm_"));
}

}  // namespace rblcore
