// The executable-unit facade and the abstract runnable: construction, API
// discovery, state queries, task binding, clean-up, message push and the
// reporting to the bound framework task.
//
// The runnable's fields are slots read once per member; no member keeps a
// borrowed reference across a call that could run a concurrent clean-up.
#include "rbl.hpp"

#include <zeqkit/mutexscope.hpp>

namespace rblcore {

py::object WrapXcp(const py::error_already_set& e);

namespace {

using zeqkit::ClassBuilder;

// ------------------------------------------------------------ the facade

}  // namespace

void DefineFwXUnit(py::module_& m) {
    ClassBuilder b(m, "_AbsFwXUnit", py::make_tuple(R->iXUnit));
    b.Slots({});
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self) { zeqkit::InitNext(cls.get(), self); }, py::arg("self"));
    static const char* const kForward[][2] = {
        {"isAttachedToFW", "_isAttachedToFW"}, {"isStarted", "_isStarted"},     {"isPendingRun", "_isPendingRun"},
        {"isRunning", "_isRunning"},           {"isDone", "_isDone"},           {"isCanceled", "_isCanceled"},
        {"isFailed", "_isFailed"},             {"isStopping", "_isStopping"},   {"isCanceling", "_isCanceling"},
        {"isAborting", "_isAborting"},         {"isTerminated", "_isTerminated"}, {"taskUID", "_taskUID"},
        {"taskName", "_taskName"},             {"taskConfig", "_taskConfig"},
    };
    auto fwd = [&](const char* pub, const char* prot) {
        const std::string p = prot;
        b.Property(pub, [p](py::handle self) { return self.attr(p.c_str()); });
    };
    fwd(kForward[0][0], kForward[0][1]);
    b.Property("isDetachedFromFW", [](py::handle self) { return !Truth(self.attr("_isAttachedToFW")); });
    for (int i = 1; i <= 10; ++i) fwd(kForward[i][0], kForward[i][1]);
    b.Property("isTerminating", [](py::handle self) -> py::object {
        py::object s = self.attr("_isStopping");
        if (Truth(s)) return s;
        return self.attr("_isAborting");
    });
    for (int i = 11; i < 14; ++i) fwd(kForward[i][0], kForward[i][1]);
    b.Method("Start", [](py::handle self, py::args args_, py::kwargs kwargs_) {
        return self.attr("_Start")(*args_, **kwargs_);
    });
    b.Method("Stop", [](py::handle self) {
        return self.attr("_Stop")(py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
    }, py::arg("self"));
    b.Method("Cancel", [](py::handle self) {
        return self.attr("_Stop")(py::arg("bCancel_") = true, py::arg("bCleanupDriver_") = true);
    }, py::arg("self"));
    b.Method("Join", [](py::handle self, py::object timeout_) {
        return self.attr("_Join")(py::arg("timeout_") = timeout_);
    }, py::arg("self"), py::arg("timeout_") = py::none());
    b.Method("SelfCheck", [](py::handle self) { return self.attr("_SelfCheck")(); }, py::arg("self"));
    R->fwXUnit = b.Build();
}

namespace {

// Mangled names of the runnable's fields, in declaration order.
struct Fields {
    std::string a, s, xq, iq, md, ag, t, utc, rn, tp, xp, xtors, xc, cbr, ft;
    std::string fwDispRbl;
};
Fields* FN = nullptr;

py::object G(py::handle self, const std::string& n) { return self.attr(n.c_str()); }
void S(py::handle self, const std::string& n, py::handle v) { self.attr(n.c_str()) = v; }

py::object ClassName(py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
}

// A property of the bound task, or the fallback while unbound.
py::object TaskProp(py::handle self, const char* name, py::object fallback) {
    py::object ft = G(self, FN->ft);
    if (ft.is_none()) return fallback;
    return ft.attr(name);
}

bool IsInvalid(py::handle self) { return G(self, FN->t).is_none(); }

py::object TaskEmblem(py::handle self) { return TaskProp(self, "taskEmblem", py::none()); }

py::object TaskID(py::handle self) {
    py::object te = TaskEmblem(self);
    return te.is_none() ? te : py::object(te.attr("dtaskUID"));
}

py::object DTaskProfile(py::handle self) {
    py::object tp = G(self, FN->tp);
    if (!tp.is_none()) return tp;
    return TaskProp(self, "_daprofile", py::none());
}

py::object LcCeaseState(py::handle self) {
    py::object st = TaskProp(self, "ceaseTLBState", py::none());
    return st.is_none() ? R->ceaseNone : st;
}

bool InLcCeaseMode(py::handle self) { return !Truth(LcCeaseState(self).attr("_isNone")); }

void UpdateRunnableName(py::handle self) {
    py::object name = py::none();
    py::object te = TaskEmblem(self);
    if (!te.is_none()) name = te.attr("dtaskName");
    if (name.is_none()) {
        py::object prf = DTaskProfile(self);
        if (!prf.is_none() && Truth(prf.attr("isValid"))) name = prf.attr("dtaskName");
    }
    if (name.is_none())
        S(self, FN->rn, ClassName(self));
    else
        S(self, FN->rn, Text("eMisc_TNPrefix_Runnable") + py::str(name));
}

py::object RunnableName(py::handle self) {
    if (IsInvalid(self)) return ClassName(self);
    py::object rn = G(self, FN->rn);
    if (rn.is_none()) {
        UpdateRunnableName(self);
        rn = G(self, FN->rn);
    }
    return rn;
}

bool IsTerminating(py::handle self) {
    return Truth(self.attr("isTerminating"));
}

py::object FwDispRbl() { return R->runnable.attr(FN->fwDispRbl.c_str()); }

bool MsgDisabled() { return Truth(R->svcsshare.attr("_IsSubsysMsgDisabled")()); }

// The guide's answer of a discovery query; False without a guide.
bool GuideSays(py::handle self, const char* query) {
    py::object ag = G(self, FN->ag);
    return !ag.is_none() && Truth(ag.attr(query));
}

// Registers (bAdd_) or withdraws a dispatch filter of the runnable.
bool ForwardDispatchFilterRequest(py::handle self, py::object dispSieve_, py::object callback_, bool bAdd_) {
    if (dispSieve_.is_none()) {
        Report("VFE_00116");
        return false;
    }
    if (!IsA(dispSieve_, R->dispFilter)) {
        Report("VFE_00117");
        return false;
    }
    bool res = false;
    if (Truth(dispSieve_.attr("isInternalMessageFilter"))) {
        py::object cbr = G(self, FN->cbr);
        if (cbr.is_none()) {
            Report("VFE_00118");
            return false;
        }
        res = Truth(bAdd_ ? cbr.attr("_InsertDispatchFilter")(dispSieve_, self, py::arg("callback_") = callback_)
                          : cbr.attr("_EraseDispatchFilter")(dispSieve_, self, py::arg("callback_") = callback_));
    } else {
        py::object disp = FwDispRbl();
        if (disp.is_none()) {
            Report("VFE_00119");
            return false;
        }
        res = Truth(bAdd_ ? disp.attr("_RegisterAgentDispatchFilter")(dispSieve_, self, py::arg("callback_") = callback_)
                          : disp.attr("_DeregisterAgentDispatchFilter")(dispSieve_, self,
                                                                        py::arg("callback_") = callback_));
    }
    if (!res) Report("VFE_00120");
    if (!bAdd_) dispSieve_.attr("CleanUp")();
    return res;
}

// The default dispatch filter of the runnable's own task, withdrawn or
// registered at the dispatcher runnable when it runs. Answers whether the
// request was made and accepted.
bool DefaultFilterRequest(py::handle self, bool bAdd_) {
    if (MsgDisabled()) return false;
    py::object t = G(self, FN->t);
    if (t.is_none() || Truth(t.attr("isFwDispatcherRunnable"))) return false;
    if (!GuideSays(self, "_isProvidingProcessExternalQueue") && !GuideSays(self, "_isProvidingProcessExternalMsg"))
        return false;
    py::object disp = FwDispRbl();
    if (disp.is_none() || !Truth(disp.attr("isRunning"))) return false;
    py::object flt = R->dispFilter.attr("_CreateDefaultDispatchFilter")(py::arg("receiverID_") = TaskID(self));
    if (flt.is_none()) return false;
    return ForwardDispatchFilterRequest(self, flt, py::none(), bAdd_);
}

// ------------------------------------------------------------ construction

void FailConstruction(py::handle self) {
    py::object xt = G(self, FN->xtors);
    if (!xt.is_none()) {
        xt.attr("CleanUp")();
        S(self, FN->xtors, py::none());
    }
    py::object xp = G(self, FN->xp);
    if (!xp.is_none()) {
        xp.attr("CleanUp")();
        S(self, FN->xp, py::none());
    }
    py::object ag = G(self, FN->ag);
    if (!ag.is_none() && !ag.attr("apiMask").is_none()) {
        ag.attr("CleanUp")();
        S(self, FN->ag, py::none());
    }
    R->pcfh.attr("_CleanUp")(self);
    self.attr("CleanUp")();
}

// The API consistency check; reports the first rule that fires.
bool CheckApi(py::handle ag) {
    const bool r = Truth(ag.attr("_isProvidingRunExecutable"));
    const bool im = Truth(ag.attr("_isProvidingProcessInternalMsg"));
    const bool xm = Truth(ag.attr("_isProvidingProcessExternalMsg"));
    const bool iq = Truth(ag.attr("_isProvidingProcessInternalQueue"));
    const bool xq = Truth(ag.attr("_isProvidingProcessExternalQueue"));
    const char* code = nullptr;
    if (im && iq) code = "VFE_00127";
    else if (xm && xq) code = "VFE_00128";
    else if (r && xq) code = "VFE_00129";
    else if (!r && !xq && !xm) code = "VFE_00130";
    if (code) Report(code);
    return code == nullptr;
}

py::object BuildPlan(py::handle self) {
    py::dict ds;
    for (py::handle st : R->execStep) ds[st] = py::bool_(false);
    auto on = [&](const char* step) { ds[R->execStep.attr(step)] = py::bool_(true); };
    auto q = [&](const char* p) { return Truth(self.attr(p)); };
    if (q("_isProvidingSetUpRunnable")) on("eSetUpExecutable");
    if (q("_isProvidingTearDownRunnable")) on("eTeardownExecutable");
    const bool run = q("_isProvidingRunExecutable");
    if (q("_isProvidingCustomManagedExternalQueue")) {
        on("eCustomManagedExternalQueue");
    } else {
        on("eRunExecutable");
        if (q("_isProvidingAutoManagedExternalQueue"))
            on(run ? "eAutoManagedExternalQueue_By_RunExecutable" : "eAutoManagedExternalQueue");
    }
    if (q("_isProvidingCustomManagedInternalQueue"))
        on(run ? "eCustomManagedInternalQueue_By_RunExecutable" : "eCustomManagedInternalQueue_By_AutoManagedExternalQueue");
    else if (q("_isProvidingAutoManagedInternalQueue"))
        on(run ? "eAutoManagedInternalQueue_By_RunExecutable" : "eAutoManagedInternalQueue_By_AutoManagedExternalQueue");
    return R->plan(ds);
}

py::object BuildTable(py::handle self, bool bUtRbl) {
    py::dict dx;
    py::object ag = G(self, FN->ag);
    py::object handler = self.attr("_HandleXcp");
    for (py::handle tag : R->rblTag) {
        if (!Truth(tag.attr("isRunnableExecutionAPI"))) continue;
        if (!Truth(ag.attr("_IsProvidingApiFunction")(tag))) continue;
        dx[tag] = R->executor(py::bool_(bUtRbl), ag, tag, handler);
    }
    return R->table(dx);
}

void Construct(py::handle self, py::object rblType_, py::object utaskConn_, py::object rblXM_,
               py::object runLogAlert_, py::object txCard_, py::object doSkipSetup_) {
    for (const std::string* n : {&FN->a, &FN->s, &FN->t, &FN->ag, &FN->iq, &FN->md, &FN->rn, &FN->ft, &FN->tp,
                                 &FN->xc, &FN->xp, &FN->xq, &FN->cbr, &FN->utc, &FN->xtors})
        S(self, *n, py::none());
    R->fwXUnit.attr("__init__")(self);
    R->pcfh.attr("__init__")(self);
    R->iDispAgent.attr("__init__")(self);
    if (Truth(doSkipSetup_)) return;

    auto fail = [&](const char* code) {
        if (code) Report(code);
        FailConstruction(self);
    };
    py::object type = rblType_.is_none() ? py::object(R->rblType.attr("eUserRbl")) : rblType_;
    if (!IsA(type, R->rblType)) return fail("VFE_00091");
    if (!runLogAlert_.is_none() && !IsA(runLogAlert_, R->timeAlert)) return fail("VFE_00092");
    if (!txCard_.is_none() && !(IsA(txCard_, R->taskXSheet) && Truth(txCard_.attr("isValid"))))
        return fail("VFE_00093");
    py::object card = txCard_.is_none() ? R->taskXSheet() : txCard_.attr("_Clone")();
    const bool xtRbl = Truth(type.attr("isXTaskRunnable"));
    if (xtRbl || !utaskConn_.is_none()) {
        if (!xtRbl || !IsA(utaskConn_, R->iUTaskConn)) return fail("VFE_00095");
        py::object agent = utaskConn_.attr("_utAgent");
        if (!IsA(agent, R->iUTAgent) || !Truth(agent.attr("isAttachedToFW"))) return fail("VFE_00096");
    }
    py::object mask = rblXM_;
    if (MsgDisabled() && (mask.is_none() || IsA(mask, R->rblTag))) {
        if (mask.is_none()) mask = R->rblTag.attr("DefaultApiMask")();
        for (const char* t : {"eRFTProcessExternalMsg", "eRFTProcessInternalMsg", "eRFTProcessExternalQueue",
                              "eRFTProcessInternalQueue"})
            mask = R->rblTag.attr("AddApiFuncTag")(mask, R->rblTag.attr(t));
    }
    if (!mask.is_none() && !IsA(mask, R->rblTag)) return fail("VFE_00098");
    py::object ag = R->apiGuide(self, mask);
    S(self, FN->ag, ag);
    if (ag.attr("apiMask").is_none()) return fail(nullptr);
    if (Truth(type.attr("isCoreMainRunnable")) &&
        !(Truth(ag.attr("_isProvidingRunCeaseIteration")) && Truth(ag.attr("_isProvidingPrepareCeasing")) &&
          Truth(ag.attr("_isProvidingProcFwcErrorHandlerCallback"))))
        return fail("VFE_00099");
    if (!CheckApi(ag)) return fail(nullptr);
    S(self, FN->xp, BuildPlan(self));
    if (G(self, FN->xp).is_none()) return fail(nullptr);
    S(self, FN->xtors, BuildTable(self, xtRbl));
    if (G(self, FN->xtors).is_none()) return fail(nullptr);
    S(self, FN->t, type);
    S(self, FN->md, R->mutexCls());
    S(self, FN->xc, card);
    S(self, FN->utc, utaskConn_);
    if (Truth(type.attr("isFwDispatcherRunnable"))) {
        R->runnable.attr(FN->fwDispRbl.c_str()) = self;
        R->line.attr("_FwDispInst") = self;
    }
}


// ------------------------------------------------------------ control operations

bool IsStartable(py::handle self) {
    py::object ft = G(self, FN->ft);
    if (ft.is_none()) return !G(self, FN->tp).is_none();
    return Truth(ft.attr("isValid")) && !Truth(ft.attr("isStarted"));
}

// The task manager, or None while none is installed.
py::object TaskManager() { return R->taskadmin.attr("_TaskAdmin")(); }

void DefineControl(ClassBuilder& b) {
    b.Method("_Start", [](py::handle self, py::args, py::kwargs) -> py::object {
        if (!IsStartable(self)) {
            ReportUser("VUE_00007");
            return py::none();
        }
        py::object ft = G(self, FN->ft), tp = G(self, FN->tp);
        if (ft.is_none() && tp.is_none()) {
            Report("VFE_00121");
            return py::none();
        }
        py::object tm = TaskManager();
        if (tm.is_none()) return py::bool_(false);
        py::object res = ft.is_none() ? tm.attr("CreateTask")(py::arg("fwtPrf_") = tp, py::arg("bStart_") = true)
                                      : tm.attr("StartTask")(ft.attr("dtaskUID"));
        return py::bool_(!res.is_none());
    });
    b.Method("_Stop", [](py::handle self, py::object bCancel_, py::object bCleanupDriver_) {
        if (G(self, FN->ft).is_none()) return;
        py::object tm = TaskManager();
        if (tm.is_none()) return;
        tm.attr("StopTask")(TaskID(self), py::arg("bCancel_") = bCancel_, py::arg("bRemoveTask_") = bCleanupDriver_);
    }, py::arg("self"), py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
    b.Method("_Join", [](py::handle self, py::object timeout_) {
        py::object ft = G(self, FN->ft);
        if (ft.is_none()) return;
        if (Truth(ft.attr("isEnclosingStartupThread"))) return ReportUser("VUE_00008");
        py::object to = py::none();
        if (!timeout_.is_none()) {
            to = R->timeoutCls.attr("CreateTimeout")(timeout_);
            if (to.is_none()) return;  // a refused limit never becomes "no limit"
        }
        py::object tm = TaskManager();
        if (tm.is_none()) return;
        tm.attr("JoinTask")(TaskID(self), py::arg("timeout_") = to);
    }, py::arg("self"), py::arg("timeout_") = py::none());
    b.Method("_SelfCheck", [](py::handle self) {
        if (IsInvalid(self)) return false;
        py::object ft = G(self, FN->ft);
        if (ft.is_none()) return true;
        return !Truth(ft.attr("_SelfCheckTask")().attr("_isScrNOK"));
    }, py::arg("self"));
    b.Method("_ToString", [](py::handle self, py::object bCompact_) -> py::object {
        if (IsInvalid(self)) return ClassName(self);
        py::object name;
        py::object te = TaskEmblem(self);
        if (!te.is_none()) {
            name = te.attr("ToString")(py::arg("bCompact_") = bCompact_);
        } else {
            py::object prf = DTaskProfile(self);
            if (prf.is_none()) return ClassName(self);
            name = prf.attr("dtaskName");
        }
        if (name.is_none()) return ClassName(self);
        return Text("eMisc_TNPrefix_Runnable") + py::str(name);
    }, py::arg("self"), py::arg("bCompact_") = true);
}

// ------------------------------------------------------------ clean-up

void CleanUpRunnable(py::handle self) {
    if (IsInvalid(self)) return;
    py::object md = G(self, FN->md);
    const bool ceaseMode = InLcCeaseMode(self);
    R->pcfh.attr("_CleanUp")(self);
    {
        static const zeqkit::lockres::BaseApi* api = nullptr;
        if (!api) {
            api = zeqkit::ImportLockResApi();
            if (!api) throw py::error_already_set();
        }
        std::optional<zeqkit::MutexScope> lock;
        if (!md.is_none()) lock.emplace(api, md.ptr());
        for (const std::string* n : {&FN->cbr, &FN->xc, &FN->xtors, &FN->xp, &FN->ag}) {
            py::object o = G(self, *n);
            if (!o.is_none()) o.attr("CleanUp")();
        }
        py::object utc = G(self, FN->utc);
        if (!utc.is_none()) {
            utc.attr("_DisconnectUTask")();
            utc.attr("CleanUp")();
        }
        for (const std::string* n : {&FN->a, &FN->s, &FN->t, &FN->ag, &FN->iq, &FN->md, &FN->rn, &FN->ft, &FN->tp,
                                     &FN->xc, &FN->xp, &FN->xq, &FN->cbr, &FN->utc, &FN->xtors})
            S(self, *n, py::none());
    }
    if (!ceaseMode && !md.is_none()) md.attr("CleanUp")();
}

// ------------------------------------------------------------ message push

py::object PushMessage(py::handle self, py::object msg_, py::object msgDump_, py::object pldDump_,
                       py::object bCustomPL_, py::object customDesCB_, py::object callback_) {
    if (IsInvalid(self) || InLcCeaseMode(self)) return R->xcmdAbort;
    if (!Truth(self.attr("isRunning"))) {
        if (!Truth(self.attr("isStopping"))) return R->xcmdAbort;
        py::object ctx = self.attr("_GetTaskApiContext")();
        if (!Truth(ctx.attr("isTeardown"))) return R->xcmdAbort;
    }
    py::object xq = G(self, FN->xq);
    if (xq.is_none()) return R->xcmdAbort;
    py::object line = R->line(msg_.attr("isZeqMsg"), msg_.attr("uniqueID"), msgDump_, py::arg("pldDump_") = pldDump_,
                              py::arg("bCustomPL_") = bCustomPL_, py::arg("customDesCB_") = customDesCB_,
                              py::arg("callback_") = callback_);
    if (Truth(xq.attr("PushNowait")(line))) return R->xcmdContinue;
    line.attr("CleanUp")();
    if (Truth(self.attr("isRunning"))) {
        py::object cap = xq.attr("capacity");
        if (!cap.is_none() && zeqkit::Eq(xq.attr("qsize"), cap))
            R->logport.attr("_LogWarning")(
                Text("eLogMsg_AbsRunnable_TID_002").attr("format")(TaskID(self), msg_.attr("uniqueID")));
    }
    return R->xcmdStop;
}

// ------------------------------------------------------------ reporting

py::object SetTaskStatus(py::handle self, py::object newState_) {
    if (!Truth(R->baseTools.attr("_IsInstance")(newState_, R->taskStatus.attr("_EState"), py::arg("bThrowx_") = true)))
        return py::none();
    py::object ft = G(self, FN->ft);
    if (ft.is_none() || ft.attr("taskEmblem").is_none()) return py::none();
    if (zeqkit::Lt(newState_.attr("value"), R->taskStatus.attr("_EState").attr("eProcessingCanceled").attr("value"))) {
        Report("VFE_00110");
        return py::none();
    }
    if (!IsTerminating(self)) DefaultFilterRequest(self, false);
    return ft.attr("_CheckSetTaskStatus")(newState_);
}

py::object GetProcessingFeasibility(py::handle self, py::object errLog_) {
    py::object F = R->feasibility;
    py::object res;
    py::object t = G(self, FN->t);
    if (t.is_none()) {
        res = F.attr("eUnfeasible");
    } else if (Truth(self.attr("_PcIsLifeProxyModeShutdown")())) {
        res = F.attr("eLifeProxyUnavailable");
    } else if (!Truth(self.attr("_PcIsLcCoreOperable")())) {
        res = F.attr("eLcCoreInoperable");
    } else if (Truth(self.attr("_isAborting"))) {
        res = F.attr("eAborting");
    } else if (InLcCeaseMode(self)) {
        bool ceasing = false;
        if (Truth(t.attr("isCoreMainRunnable"))) {
            py::object st = LcCeaseState(self);
            py::object cs = R->ceaseState;
            ceasing = zeqkit::Eq(st, cs.attr("ePreShutdownPhase")) || zeqkit::Eq(st, cs.attr("eShutdownPhase"));
            if (!ceasing) {
                py::object rec = TaskProp(self, "lcCeaseTLB", py::none());
                ceasing = !rec.is_none() && Truth(rec.attr("_isCeasing"));
            }
        }
        res = ceasing ? F.attr("eFeasible") : F.attr("eInCeaseMode");
    } else {
        res = F.attr("eFeasible");
    }
    if (zeqkit::Eq(res, F.attr("eFeasible")) && Truth(self.attr("_PcHasLcAnyFailureState")())) {
        py::object view = self.attr("_PcGetLcCompFrcView")(t.attr("toLcCompID"),
                                                            py::arg("atask_") = G(self, FN->ft));
        if (!view.is_none()) {
            res = F.attr("eOwnLcCompFailureSet");
            view.attr("CleanUp")();
        }
    }
    if (zeqkit::Eq(res, F.attr("eFeasible")) && !errLog_.is_none() && Truth(errLog_.attr("hasNoErrorImpact")))
        res = F.attr("eUnfeasible");
    if (!zeqkit::Eq(res, F.attr("eFeasible")) && !errLog_.is_none() &&
        Truth(errLog_.attr("IsMyTaskError")(TaskID(self))))
        errLog_.attr("_UpdateErrorImpact")(R->errorImpact.attr("eNIByOwnerCondition"));
    return res;
}

void DefineQueries(ClassBuilder& b) {
    b.Method("__eq__", [](py::handle self, py::handle other_) { return !other_.is_none() && other_.is(self); },
             py::arg("self"), py::arg("other_"));
    b.Attr("__hash__", py::object(zeqkit::StdAttr("builtins", "object").attr("__hash__")));
    auto taskBool = [&](const char* prop, const char* taskProp) {
        const std::string tp = taskProp;
        b.Property(prop, [tp](py::handle self) { return TaskProp(self, tp.c_str(), py::bool_(false)); });
    };
    b.Property("_isAttachedToFW", [](py::handle self) { return !IsInvalid(self) && !DTaskProfile(self).is_none(); });
    for (const char* n : {"isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isStopping",
                          "isCanceling", "isAborting", "isTerminated", "isTerminating"})
        taskBool((std::string("_") + n).c_str(), n);
    b.Property("_taskUID", [](py::handle self) { return TaskID(self); });
    b.Property("_taskName", [](py::handle self) { return RunnableName(self); });
    b.Property("_taskConfig", [](py::handle self) { return AttrOr(G(self, FN->utc), "_taskConfig", py::none()); });
}

void DefineDiscovery(ClassBuilder& b) {
    auto guide = [&](const char* q) {
        const std::string s = q;
        b.Property(q, [s](py::handle self) { return GuideSays(self, s.c_str()); });
    };
    for (const char* q : {"_isProvidingRunExecutable", "_isProvidingSetUpRunnable", "_isProvidingTearDownRunnable",
                          "_isProvidingOnTimeoutExpired", "_isProvidingOnRunProgressNotification",
                          "_isProvidingProcFwcErrorHandlerCallback", "_isProvidingRunCeaseIteration",
                          "_isProvidingPrepareCeasing"})
        guide(q);
    b.Property("_isProvidingInternalQueue", [](py::handle self) {
        return GuideSays(self, "_isProvidingProcessInternalQueue") || GuideSays(self, "_isProvidingProcessInternalMsg");
    });
    guide("_isProvidingProcessInternalQueue");
    guide("_isProvidingProcessInternalMsg");
    b.Property("_isProvidingCustomManagedInternalQueue",
               [](py::handle self) { return Truth(self.attr("_isProvidingProcessInternalQueue")); });
    b.Property("_isProvidingAutoManagedInternalQueue",
               [](py::handle self) { return Truth(self.attr("_isProvidingProcessInternalMsg")); });
    b.Property("_isProvidingExternalQueue", [](py::handle self) {
        return GuideSays(self, "_isProvidingProcessExternalQueue") || GuideSays(self, "_isProvidingProcessExternalMsg");
    });
    guide("_isProvidingProcessExternalQueue");
    guide("_isProvidingProcessExternalMsg");
    b.Property("_isProvidingCustomManagedExternalQueue",
               [](py::handle self) { return Truth(self.attr("_isProvidingProcessExternalQueue")); });
    b.Property("_isProvidingAutoManagedExternalQueue",
               [](py::handle self) { return Truth(self.attr("_isProvidingProcessExternalMsg")); });
}

void DefineAgentAndAccessors(ClassBuilder& b) {
    b.Property("_isOperating", [](py::handle self) {
        if (IsInvalid(self) || InLcCeaseMode(self)) return false;
        if (Truth(self.attr("_isTerminated")) || Truth(self.attr("_isTerminating"))) return false;
        return true;
    });
    b.Property("_isFwAgent", [](py::handle self) {
        py::object t = G(self, FN->t);
        return !t.is_none() && Truth(t.attr("isFwRunnable"));
    });
    b.Property("_isXTaskAgent", [](py::handle self) {
        py::object t = G(self, FN->t);
        return !t.is_none() && Truth(t.attr("isXTaskRunnable"));
    });
    b.Property("_agentTaskID", [](py::handle self) { return TaskID(self); });
    b.Property("_agentName", [](py::handle self) { return RunnableName(self); });
    b.Method("_PushMessage", &PushMessage, py::arg("self"), py::arg("msg_"), py::arg("msgDump_"),
             py::arg("pldDump_") = py::none(), py::arg("bCustomPL_") = py::none(),
             py::arg("customDesCB_") = py::none(), py::arg("callback_") = py::none());
    b.Property("xrNumber", [](py::handle self) { return self.attr("_xrNumber"); });
    b.Property("taskEmblem", [](py::handle self) { return TaskEmblem(self); });
    b.Property("taskError", [](py::handle self) { return TaskProp(self, "taskError", py::none()); });
    b.Method("OnTimeoutExpired", [](py::handle, py::object, py::args, py::kwargs) { return R->xcmdStop; });
    b.Property("_isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Property("_isStartable", [](py::handle self) { return IsStartable(self); });
    b.Property("_isAlive", [](py::handle self) { return TaskProp(self, "isAlive", py::bool_(false)); });
    b.Property("_isPendingStopRequest",
               [](py::handle self) { return TaskProp(self, "isPendingStopRequest", py::bool_(false)); });
    b.Property("_isPendingCancelRequest",
               [](py::handle self) { return TaskProp(self, "isPendingCancelRequest", py::bool_(false)); });
    b.Property("_isInLcCeaseMode", [](py::handle self) { return InLcCeaseMode(self); });
    b.Property("_isSelfManagingInternalQueue", [](py::handle) { return false; });
    b.Property("_isSelfManagingExternalQueue", [](py::handle) { return false; });
    b.Property("_hpKA", [](py::handle self) {
        py::object ag = G(self, FN->ag);
        if (ag.is_none()) return false;
        py::object x = ag.attr("_xcmdReturn");
        return !x.is_none() && Truth(x.attr("isAbort"));
    });
    b.Property("_rblType", [](py::handle self) { return G(self, FN->t); });
    b.Property("_dTask", [](py::handle self) { return G(self, FN->ft); });
    b.Property("_dtaskName", [](py::handle self) { return AttrOr(TaskEmblem(self), "dtaskName", py::none()); });
    b.Property("_logPrefixCtr", [](py::handle self) {
        return Text("eMisc_LogPrefix_Runnable") + Text("eMisc_Shared_FmtStr_010").attr("format")(RunnableName(self)) +
               Text("eMisc_LogPrefix_ExecCounter").attr("format")(self.attr("_xrNumber"));
    });
    b.Property("_runnableName", [](py::handle self) { return RunnableName(self); });
    b.Property("_xcard", [](py::handle self) { return G(self, FN->xc); });
    b.Property("_utConn", [](py::handle self) { return G(self, FN->utc); });
    b.Property("_utAgent", [](py::handle self) { return AttrOr(G(self, FN->utc), "_utAgent", py::none()); });
    b.Property("_iqueue", [](py::handle self) { return G(self, FN->iq); });
    b.Property("_xqueue", [](py::handle self) { return G(self, FN->xq); });
    b.Property("_xrNumber", [](py::handle self) { return TaskProp(self, "xrNumber", py::int_(0)); });
    b.Property("_lcDynamicTLB", [](py::handle self) { return TaskProp(self, "lcDynamicTLB", py::none()); });
    b.Property("_lcCeaseTLB", [](py::handle self) { return TaskProp(self, "lcCeaseTLB", py::none()); });
    b.Static("_GetMCApiMNL", []() { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) { CleanUpRunnable(self); }, py::arg("self"));
}

void DefineReporting(ClassBuilder& b) {
    b.Method("_IncEuRNumber", [](py::handle self) {
        py::object ft = G(self, FN->ft);
        if (ft.is_none()) return;
        ft.attr("_IncEuRNumber")();
        py::object utc = G(self, FN->utc);
        if (!utc.is_none()) utc.attr("_IncEuRNumber")();
    }, py::arg("self"));
    b.Method("_GetTaskXPhase", [](py::handle self) {
        return TaskProp(self, "taskXPhase", R->taskXPhase.attr("eNA"));
    }, py::arg("self"));
    b.Method("_GetTaskApiContext", [](py::handle self) {
        return TaskProp(self, "taskApiContext", R->taskApiContext.attr("eDontCare"));
    }, py::arg("self"));
    b.Method("_GetDataMutex", [](py::handle self) { return G(self, FN->md); }, py::arg("self"));
    b.Method("_RblSetTaskXPhase", [](py::handle self, py::object xphaseID_) {
        py::object ft = G(self, FN->ft);
        if (!ft.is_none()) ft.attr("_SetTaskXPhase")(xphaseID_);
    }, py::arg("self"), py::arg("xphaseID_"));
    b.Method("_RblSetTaskAContext", [](py::handle self, py::object eACtxID_) {
        py::object ft = G(self, FN->ft);
        if (!ft.is_none()) ft.attr("_SetTaskApiContext")(eACtxID_);
    }, py::arg("self"), py::arg("eACtxID_"));
}

void DefineBinding(ClassBuilder& b) {
    b.Method("_RblSetTask", [](py::handle self, py::object coretask_) {
        if (coretask_.is_none()) {
            S(self, FN->ft, py::none());
            return;
        }
        if (!G(self, FN->ft).is_none()) return Report("VFE_00101");
        py::object tp = G(self, FN->tp);
        if (tp.is_none()) return Report("VFE_00102");
        if (!py::object(coretask_.attr("_daprofile")).is(tp)) return Report("VFE_00103");
        py::object te = coretask_.attr("taskError");
        if (te.is_none() || Truth(te.attr("isFatalError")) || Truth(te.attr("isNoImpactFatalErrorByFrcLinkage")))
            return Report("VFE_00104");
        S(self, FN->ft, coretask_);
        R->pcfh.attr("_SetUpPcEH")(self, G(self, FN->md));
        if (self.attr("_isForeignErrorListener").is_none()) {
            S(self, FN->ft, py::none());
            Report("VFE_00105");
        } else {
            UpdateRunnableName(self);
            py::object xc = G(self, FN->xc);
            if (!xc.is_none()) xc.attr("_UpdateUniqueName")(RunnableName(self));
        }
        py::object t = G(self, FN->t);
        if (!t.is_none() && !Truth(t.attr("isXTaskRunnable"))) {
            py::object xc = G(self, FN->xc);
            py::object args = tp.attr("args"), kwargs = tp.attr("kwargs");
            py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
            py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
            if (!xc.is_none()) xc.attr("_SetStartArgs")(*a, **k);
        }
    }, py::arg("self"), py::arg("coretask_"));
    b.Method("_RblSetTaskProfile", [](py::handle self, py::object fwtPrf_) {
        if (fwtPrf_.is_none()) {
            S(self, FN->iq, py::none());
            S(self, FN->xq, py::none());
            S(self, FN->tp, py::none());
            return;
        }
        if (!Truth(fwtPrf_.attr("isValid"))) return Report("VFE_00106");
        if (!G(self, FN->tp).is_none()) return Report("VFE_00107");
        if (!G(self, FN->ft).is_none()) return Report("VFE_00108");
        py::object iq = py::none(), xq = py::none();
        if (!MsgDisabled()) {
            iq = fwtPrf_.attr("internalQueue");
            xq = fwtPrf_.attr("externalQueue");
            if (!iq.is_none() != Truth(self.attr("_isProvidingInternalQueue")) ||
                !xq.is_none() != Truth(self.attr("_isProvidingExternalQueue")))
                return Report("VFE_00109");
            py::object t = G(self, FN->t);
            if (!(t.is_none() || Truth(t.attr("isFwDispatcherRunnable"))) && !xq.is_none())
                S(self, FN->cbr, R->dispRegistry(py::arg("bTaskRegistry_") = false));
        }
        S(self, FN->iq, iq);
        S(self, FN->xq, xq);
        S(self, FN->tp, fwtPrf_);
        UpdateRunnableName(self);
        py::object xc = G(self, FN->xc);
        if (!xc.is_none()) xc.attr("_UpdateUniqueName")(RunnableName(self));
    }, py::arg("self"), py::arg("fwtPrf_"));
    b.Method("_RblSetStopSyncSem", [](py::handle, py::object) {}, py::arg("self"), py::arg("semStop_"));
}

void DefineTaskReports(ClassBuilder& b) {
    b.Method("_SetTaskStatus", &SetTaskStatus, py::arg("self"), py::arg("newState_"));
    b.Method("_CreateCeaseTLB", [](py::handle self, py::object bEnding_) -> py::object {
        py::object ft = G(self, FN->ft);
        if (ft.is_none()) return py::none();
        return ft.attr("CreateLcCeaseTLB")(G(self, FN->md), bEnding_);
    }, py::arg("self"), py::arg("bEnding_") = false);
    b.Method("_UpdateCeaseTLB", [](py::handle self, py::object bEnding_) {
        py::object rec = TaskProp(self, "lcCeaseTLB", py::none());
        if (!rec.is_none()) rec.attr("UpdateCeaseState")(bEnding_);
    }, py::arg("self"), py::arg("bEnding_"));
    b.Method("_CheckNotifyLcFailure", [](py::handle self) -> py::object {
        py::object ft = G(self, FN->ft);
        if (ft.is_none()) return py::bool_(false);
        return ft.attr("_CheckNotifyLcFailure")();
    }, py::arg("self"));
    b.Method("_HandleXcp", [](py::handle self, py::object xcp_, py::object bCaughtByApiXtor_) -> py::object {
        py::object ft = G(self, FN->ft);
        if (ft.is_none()) return R->xcmd.attr("MapExecState2ExecCmdID")(self);
        return ft.attr("_HandleXcp")(xcp_, py::arg("bCaughtByApiXtor_") = bCaughtByApiXtor_);
    }, py::arg("self"), py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = true);
    b.Method("_OnTENotification", [](py::handle self, py::object errLog_) -> py::object {
        if (IsInvalid(self) || InLcCeaseMode(self)) return py::bool_(false);
        py::object f = GetProcessingFeasibility(self, errLog_);
        if (!Truth(f.attr("isFeasible"))) return py::bool_(false);
        return self.attr("_AddError")(errLog_);
    }, py::arg("self"), py::arg("errLog_"));
    b.Method("_GetProcessingFeasibility", &GetProcessingFeasibility, py::arg("self"), py::arg("errLog_") = py::none());
}

void DefinePrivate(ClassBuilder& b) {
    b.Property("__taskID", [](py::handle self) { return TaskID(self); });
    b.Property("__dtaskProfile", [](py::handle self) { return DTaskProfile(self); });
    b.Property("__logPrefix", [](py::handle self) { return self.attr("_logPrefixCtr"); });
    b.Property("__lcCeaseState", [](py::handle self) { return LcCeaseState(self); });
    b.Method("__UpdateRunnableName", [](py::handle self) { UpdateRunnableName(self); }, py::arg("self"));
    b.Method("__ForwardDispatchFilterRequest", [](py::handle self, py::object dispSieve_, py::object callback_,
                                                  py::object bAdd_) {
        return ForwardDispatchFilterRequest(self, dispSieve_, callback_, Truth(bAdd_));
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("callback_") = py::none(), py::arg("bAdd_") = true);
}

}  // namespace

// Used by the run driver.
bool RblIsInvalid(py::handle self) { return IsInvalid(self); }
bool RblInLcCeaseMode(py::handle self) { return InLcCeaseMode(self); }
py::object RblField(py::handle self, const char* which) {
    const std::string w = which;
    if (w == "ft") return G(self, FN->ft);
    if (w == "xp") return G(self, FN->xp);
    if (w == "xtors") return G(self, FN->xtors);
    if (w == "ag") return G(self, FN->ag);
    if (w == "iq") return G(self, FN->iq);
    if (w == "xq") return G(self, FN->xq);
    if (w == "xc") return G(self, FN->xc);
    if (w == "utc") return G(self, FN->utc);
    if (w == "s") return G(self, FN->s);
    if (w == "t") return G(self, FN->t);
    throw std::runtime_error("no runnable field " + w);
}
void RblClearStopSem(py::handle self) { S(self, FN->s, py::none()); }
void RblUpdateName(py::handle self) { UpdateRunnableName(self); }
py::object RblTaskID(py::handle self) { return TaskID(self); }
bool RblDefaultFilterRequest(py::handle self, bool bAdd) { return DefaultFilterRequest(self, bAdd); }
py::object RblFwDispRbl() { return FwDispRbl(); }
py::object RblLcCeaseState(py::handle self) { return LcCeaseState(self); }
py::object RblFeasibility(py::handle self, py::object errLog) { return GetProcessingFeasibility(self, errLog); }

void DefineRunnable(py::module_& m) {
    ClassBuilder b(m, "_AbsRunnable", py::make_tuple(R->iDispAgent, R->pcfh, R->fwXUnit));
    b.Attr("_RunnableExecutionPlan", R->plan);
    b.Attr("_RunnableExecutorTable", R->table);
    b.Attr("_ARBackLogLine", R->line);
    b.Slots({"__a", "__s", "__xq", "__iq", "__md", "__ag", "__t", "__utc", "__rn", "__tp", "__xp", "__xtors", "__xc",
             "__cbr", "__ft"});
    FN = new Fields{b.Mangle("__a"),  b.Mangle("__s"),  b.Mangle("__xq"), b.Mangle("__iq"),  b.Mangle("__md"),
                    b.Mangle("__ag"), b.Mangle("__t"),  b.Mangle("__utc"), b.Mangle("__rn"), b.Mangle("__tp"),
                    b.Mangle("__xp"), b.Mangle("__xtors"), b.Mangle("__xc"), b.Mangle("__cbr"), b.Mangle("__ft"),
                    b.Mangle("__FwDispRbl")};
    b.Attr("__FwDispRbl", py::none());
    b.ClassMethod("GetMCApiMNL", [](py::object cls_) { return cls_.attr("_GetMCApiMNL")(); }, py::arg("cls_"));
    b.Method("__init__", &Construct, py::arg("self"), py::arg("rblType_") = py::none(),
             py::arg("utaskConn_") = py::none(), py::arg("rblXM_") = py::none(), py::arg("runLogAlert_") = py::none(),
             py::arg("txCard_") = py::none(), py::arg("doSkipSetup_") = false);
    DefineQueries(b);
    DefineControl(b);
    DefineDiscovery(b);
    DefineAgentAndAccessors(b);
    DefineReporting(b);
    DefineBinding(b);
    DefineTaskReports(b);
    DefineRunDriver(b);
    DefineLcRole(b);
    DefinePrivate(b);
    R->runnable = b.Build();
}

}  // namespace rblcore
