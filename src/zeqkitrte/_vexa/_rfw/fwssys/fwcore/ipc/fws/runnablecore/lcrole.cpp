// The runnable as a lifecycle-proxy client (its name, when it follows mode
// changes, taking the proxy, its share of the self-check, its answer to a
// new operation mode) and as the owner of its error handler (the callback
// the error processing asks what to do).
#include "rbl.hpp"

namespace rblcore {

namespace {

using zeqkit::ClassBuilder;

py::object Mode(const char* n) { return refs->lcOpMode.attr(n); }
py::object Scr(const char* n) { return refs->selfCheckResult.attr(n); }

bool MonitoringLcModeChange(py::handle self) {
    py::object ft = RblField(self, RF::ft);
    if (ft.is_none()) return false;
    py::object st = TaskGet(ft, ZEQ_NAME("dtaskStatusID"));
    if (st.is_none()) return false;
    const int r = refs->stateMonitored.Holds(st.ptr());
    if (r >= 0) return r == 1;
    return Truth(st.attr(ZEQ_NAME("isRunning"))) || Truth(st.attr(ZEQ_NAME("isStopping")));
}

void SetLifeProxy(py::handle self, py::object lcPxy_, py::object bForceUnset_) {
    if (Truth(self.attr(ZEQ_NAME("_PcIsLifeProxySet"))())) return;
    refs->proxyClient.attr(ZEQ_NAME("_PcSetLifeProxy"))(self, lcPxy_, py::arg("bForceUnset_") = bForceUnset_);
    if (!Truth(self.attr(ZEQ_NAME("_PcIsLifeProxySet"))())) return;
    py::object utc = RblField(self, RF::utc);
    if (!utc.is_none()) utc.attr(ZEQ_NAME("_PcSetLifeProxy"))(self, py::arg("bForceUnset_") = bForceUnset_);
}

py::object SelfCheck(py::handle self) {
    if (RblIsInvalid(self)) return Scr("eScrStop");
    py::object ft = RblField(self, RF::ft);
    py::object stored = ft.is_none() ? Scr("eScrNA") : TaskGet(ft, ZEQ_NAME("_selfCheckResult"));
    if (stored.is_none()) stored = Scr("eScrNA");
    if (ScrNOK(stored) || !Truth(self.attr(ZEQ_NAME("isStarted")))) return stored;
    if (RblInLcCeaseMode(self)) return Scr("eScrStop");
    if (Truth(self.attr(ZEQ_NAME("isRunning")))) {
        py::object holder = refs->svcsshare.attr(ZEQ_NAME("_HMDivCF"))();
        if (!holder.is_none() && Truth(holder.attr(ZEQ_NAME("_HMLZAG"))())) {
            try {
                int counter = 0;
                while (Truth(self.attr(ZEQ_NAME("isRunning"))) && counter <= 100) {
                    refs->taskTools.attr(ZEQ_NAME("SleepMS"))(10);
                    counter += 10;
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) && !e.matches(PyExc_KeyboardInterrupt)) throw;
            }
        }
    }
    if (Truth(self.attr(ZEQ_NAME("isRunning")))) return Scr("eScrOK");
    if (Truth(self.attr(ZEQ_NAME("isAborting"))) || Truth(self.attr(ZEQ_NAME("isFailed")))) return Scr("eScrAbort");
    if (Truth(self.attr(ZEQ_NAME("_GetTaskApiContext"))().attr(ZEQ_NAME("isTeardown")))) return Scr("eScrOK");
    return Scr("eScrStop");
}

void CeaseRecordFor(py::handle self, bool ending) {
    if (!RblInLcCeaseMode(self))
        self.attr(ZEQ_NAME("_CreateCeaseTLB"))(py::arg("bEnding_") = ending);
    else
        self.attr(ZEQ_NAME("_UpdateCeaseTLB"))(ending);
}

// nm_ == the mode of set (a single member): by identity for a member of the
// mode enum, by comparison for anything else.
bool IsMode(py::handle nm_, const zeqkit::MemberSet& set, const char* name) {
    const int r = set.Holds(nm_.ptr());
    return r >= 0 ? r == 1 : zeqkit::Eq(py::reinterpret_borrow<py::object>(nm_), Mode(name));
}

py::object ModeChange(py::handle self, py::object nm_) {
    const bool cease = IsMode(nm_, refs->modeCease, "eLcCeaseMode");
    const bool pre = !cease && IsMode(nm_, refs->modePre, "eLcPreShutdown");
    const bool shut = !cease && !pre && IsMode(nm_, refs->modeShut, "eLcShutdown");
    if (!cease && !pre && !shut) return refs->xcmdContinue;
    StepStateScope::EndSteps();  // the run is ending: its state is read afresh
    if (RblIsInvalid(self)) return refs->xcmdAbort;
    py::object cmd = Truth(self.attr(ZEQ_NAME("_isAborting"))) ? refs->xcmdAbort : refs->xcmdStop;
    if (pre && cmd.is(refs->xcmdStop)) {
        bool failed = false;
        py::object p = RblFeasibility(self, py::none());
        py::object F = refs->feasibility;
        if (zeqkit::Eq(p, F.attr(ZEQ_NAME("eFeasible")))) {
        } else if (!zeqkit::Eq(p, F.attr(ZEQ_NAME("eInCeaseMode"))) && !zeqkit::Eq(p, F.attr(ZEQ_NAME("eOwnLcCompFailureSet")))) {
            cmd = refs->xcmdAbort;
        } else {
            failed = !zeqkit::Eq(p, F.attr(ZEQ_NAME("eInCeaseMode")));
        }
        if (cmd.is(refs->xcmdStop)) {
            py::object t = RblField(self, RF::t);
            if (!failed && !t.is_none()) {
                py::object cid = t.attr(ZEQ_NAME("toLcCompID"));
                py::object ft = RblField(self, RF::ft);
                const int has = refs->clientApi->HasOwnFailure(self.ptr(), cid.ptr(), ft.ptr());
                if (has < 0) throw py::error_already_set();
                failed = has == 1;
            }
            if (failed) cmd = refs->xcmdAbort;
        }
    }
    CeaseRecordFor(self, shut || cmd.is(refs->xcmdAbort));
    return cmd;
}

// _HMPKME(self, nm_)
// A method descriptor of the class (its type check is the interpreter's): a
// call through an instance builds no bound-method object.
PyObject* ModeChangeFast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMPKME", {"nm_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return zeqkit::Guard([&] { return ModeChange(self, py::reinterpret_borrow<py::object>(a[0])); });
}

py::object ErrorHandlerCallback(py::handle self, py::object cbID_, py::object curFE_, py::object lstFFE_) {
    StepStateScope::EndSteps();  // the callback may run application code and change the task's state
    py::object ag = RblField(self, RF::ag);
    if (!ag.is_none() && Truth(ag.attr(ZEQ_NAME("_isProvidingProcFwcErrorHandlerCallback"))))
        return ag.attr(ZEQ_NAME("procFwcErrorHandlerCallback"))(py::arg("cbID_") = cbID_, py::arg("curFE_") = curFE_,
                                                      py::arg("lstFFE_") = lstFFE_);
    auto abortOrContinue = [&]() { return Truth(self.attr(ZEQ_NAME("_isAborting"))) ? refs->xcmdAbort : refs->xcmdContinue; };
    if (zeqkit::Eq(cbID_, refs->cbID.attr(ZEQ_NAME("eProcessCoreMainLcFailure"))) ||
        zeqkit::Eq(cbID_, refs->cbID.attr(ZEQ_NAME("eProcessObservedForeignFatalErrors"))))
        return abortOrContinue();
    py::object p = RblFeasibility(self, curFE_);
    if (!Truth(p.attr(ZEQ_NAME("isFeasible")))) {
        if (zeqkit::Eq(p, refs->feasibility.attr(ZEQ_NAME("eUnfeasible")))) return abortOrContinue();
        return refs->xcmdAbort;
    }
    py::object xc = RblField(self, RF::xc);
    if (xc.is_none() || !Truth(xc.attr(ZEQ_NAME("isLcFailureReportPermissionEnabled"))))
        refs->report(false, "VUE_00009");
    else
        self.attr(ZEQ_NAME("_PcNotifyLcFailure"))(RblField(self, RF::t).attr(ZEQ_NAME("toLcCompID")), curFE_,
                                        py::arg("atask_") = RblField(self, RF::ft));
    return refs->xcmdAbort;
}

}  // namespace

void DefineLcRole(ClassBuilder& b) {
    b.Method("_ProcErrorHandlerCallback", &ErrorHandlerCallback, py::arg("self"), py::arg("cbID_"),
             py::arg("curFE_") = py::none(), py::arg("lstFFE_") = py::none());
    b.Method("_PcClientName", [](py::handle self) { return self.attr(ZEQ_NAME("_runnableName")); }, py::arg("self"));
    b.Method("_PcSelfCheck", [](py::handle self) { return SelfCheck(self); }, py::arg("self"));
    b.Method("_PcSetLifeProxy", &SetLifeProxy, py::arg("self"), py::arg("lcPxy_"), py::arg("bForceUnset_") = false);
}

namespace {
// The class's own _PcIsMonitoringLcModeChange and _HMPKME (bound once they
// are added).
zeqkit::KeptOnClasses lcRoleKept;
}  // namespace

// The rest of the mode watch (_HMPKMU) once the client has read and
// remembered the mode, for a runnable whose class keeps the two methods
// above: a mode that ends no run (a member of the mode enumeration other
// than the three) is Continue, monitored or not, as _HMPKME answers it;
// any other mode goes through the monitoring test and _HMPKME as the
// client's watch does.
bool KeepsOwnModeAnswer(PyTypeObject* t) { return lcRoleKept.KeptEvery(t, 0b11); }
zeqkit::MaybeRef OwnModeAnswer(py::handle self, PyObject* mode) {
    const auto cont = [] { return zeqkit::MaybeRef::Borrowed(refs->xcmdContinue.ptr()); };
    if (mode == Py_None) return cont();  // no proxy held
    // A member of the mode enum that ends no run: one look at the set.
    if (refs->modeEnds.Holds(mode) == 0) return cont();
    if (!MonitoringLcModeChange(self)) return cont();
    return zeqkit::MaybeRef(zeqkit::Ref(ModeChange(self, py::reinterpret_borrow<py::object>(mode)).release().ptr()));
}

namespace {

// The operation-mode watch asks both on every step: method descriptors of the
// built class (no bound-method object per call).
void AddLcRoleMethodsTo(py::handle cls) {
    static PyMethodDef defs[] = {
        {"_PcIsMonitoringLcModeChange", [](PyObject* self, PyObject*) {
            return zeqkit::Guard([&] { return py::bool_(MonitoringLcModeChange(self)); });
        }, METH_NOARGS, nullptr},
        {"_HMPKME", ZEQ_FASTCALL(ModeChangeFast), METH_FASTCALL | METH_KEYWORDS, nullptr},
    };
    for (PyMethodDef& d : defs) zeqkit::AddMethod(cls.ptr(), &d);
    static const char* const names[] = {"_PcIsMonitoringLcModeChange", "_HMPKME"};
    lcRoleKept.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), names, 2);
}

}  // namespace

void AddLcRoleMethods(py::handle cls) { AddLcRoleMethodsTo(cls); }

}  // namespace rblcore
