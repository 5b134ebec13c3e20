// The abstract runnable's construction, its control operations and its
// clean-up (the rest of the class is in runnable.cpp).
#include "runnable_int.hpp"

#include <zeqkit/mutexscope.hpp>

namespace rblcore {

using zeqkit::ClassBuilder;

// ------------------------------------------------------------ construction

namespace {

// Undoes a construction that stopped part-way, taking the pieces in the reverse of the order
// Construct stores them: xtors, xp, ag, then the base and the object itself. A piece not reached
// yet is still None and is skipped, so every failing exit of Construct can call this.
void FailConstruction(py::handle self) {
    py::object xt = RblField(self, RF::xtors);
    if (!xt.is_none()) {
        xt.attr(ZEQ_NAME("CleanUp"))();
        S(self, rblFields->xtors, py::none());
    }
    py::object xp = RblField(self, RF::xp);
    if (!xp.is_none()) {
        xp.attr(ZEQ_NAME("CleanUp"))();
        S(self, rblFields->xp, py::none());
    }
    py::object ag = RblField(self, RF::ag);
    // A guide whose apiMask is None failed its own set-up. Its CleanUp is not called here and it
    // stays in the field.
    if (!ag.is_none() && !ag.attr(ZEQ_NAME("apiMask")).is_none()) {
        ag.attr(ZEQ_NAME("CleanUp"))();
        S(self, rblFields->ag, py::none());
    }
    refs->pcfh.attr(ZEQ_NAME("_CleanUp"))(self);
    self.attr(ZEQ_NAME("CleanUp"))();
}

// The API consistency check; reports the first rule that fires.
bool CheckApi(py::handle ag) {
    const bool r = Truth(ag.attr(ZEQ_NAME("_isProvidingRunExecutable")));
    const bool im = Truth(ag.attr(ZEQ_NAME("_isProvidingProcessInternalMsg")));
    const bool xm = Truth(ag.attr(ZEQ_NAME("_isProvidingProcessExternalMsg")));
    const bool iq = Truth(ag.attr(ZEQ_NAME("_isProvidingProcessInternalQueue")));
    const bool xq = Truth(ag.attr(ZEQ_NAME("_isProvidingProcessExternalQueue")));
    const char* code = nullptr;
    // The order decides which code is told when several rules are broken. With im, iq, r and xq
    // all true, only VFE_00127 is reported, and VFE_00129 shows up once the first conflict is
    // gone.
    if (im && iq) code = "VFE_00127";
    else if (xm && xq) code = "VFE_00128";
    else if (r && xq) code = "VFE_00129";
    else if (!r && !xq && !xm) code = "VFE_00130";
    if (code) refs->report.Fatal(code);
    return code == nullptr;
}

// Turns what the runnable provides into one flag per execution step. For example, a runnable with
// its own run function and an auto-managed internal queue gets eRunExecutable and
// eAutoManagedInternalQueue_By_RunExecutable, and the other queue steps stay false.
py::object BuildPlan(py::handle self) {
    py::dict ds;
    // Every step gets an entry first, so the plan receives an explicit false for a step that is
    // off, not a missing key.
    for (py::handle st : refs->execStep) ds[st] = py::bool_(false);
    auto on = [&](const char* step) { ds[refs->execStep.attr(step)] = py::bool_(true); };
    auto q = [&](const char* p) { return Truth(self.attr(p)); };
    if (q("_isProvidingSetUpRunnable")) on("eSetUpExecutable");
    if (q("_isProvidingTearDownRunnable")) on("eTeardownExecutable");
    const bool run = q("_isProvidingRunExecutable");
    // A custom-managed external queue takes the place of eRunExecutable. Otherwise that step is on
    // even when run is false, and run only selects which queue variant goes with it.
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
    return refs->plan(ds);
}

// Maps each execution API function the runnable provides to its executor. Reads ag from the field,
// so Construct must have stored the guide before calling this.
py::object BuildTable(py::handle self, bool bUtRbl) {
    py::dict dx;
    py::object ag = RblField(self, RF::ag);
    py::object handler = self.attr(ZEQ_NAME("_HandleXcp"));
    for (py::handle tag : refs->rblTag) {
        // Tags outside the execution API, and those the guide does not provide, get no entry at
        // all in the table.
        if (!Truth(tag.attr(ZEQ_NAME("isRunnableExecutionAPI")))) continue;
        if (!Truth(ag.attr(ZEQ_NAME("_IsProvidingApiFunction"))(tag))) continue;
        dx[tag] = refs->executor(py::bool_(bUtRbl), ag, tag, handler);
    }
    return refs->table(dx);
}

}  // namespace

// Checks the arguments, then builds guide, plan and table in that order, since each later check or
// step needs the earlier piece. Problems are reported as fatal codes and undone by
// FailConstruction, not thrown, so a caller has to look at the object afterwards to learn whether
// it was set up.
void Construct(py::handle self, py::object rblType_, py::object utaskConn_, py::object rblXM_,
               py::object runLogAlert_, py::object txCard_, py::object doSkipSetup_) {
    const Fields& f = *rblFields;
    // All fields are emptied before the base initialisers run, so that clean-up and early exits
    // read None and not an unset field.
    for (const py::handle* n : {&f.a, &f.s, &f.t, &f.ag, &f.iq, &f.md, &f.rn, &f.ft, &f.tp, &f.xc, &f.xp, &f.xq, &f.cbr,
                                &f.utc, &f.xtors})
        S(self, *n, py::none());
    refs->fwXUnit.attr(ZEQ_NAME("__init__"))(self);
    refs->pcfh.attr(ZEQ_NAME("__init__"))(self);
    refs->iDispAgent.attr(ZEQ_NAME("__init__"))(self);
    // With set-up skipped the object keeps every one of these fields at None, including the mutex
    // md. CleanUpRunnable has a branch for that.
    if (Truth(doSkipSetup_)) return;

    // Pass a null code when the failure needs no report from here, as after CheckApi, which has
    // already made its own.
    auto fail = [&](const char* code) {
        if (code) refs->report.Fatal(code);
        FailConstruction(self);
    };
    py::object type = rblType_.is_none() ? py::object(refs->rblType.attr(ZEQ_NAME("eUserRbl"))) : rblType_;
    if (!IsA(type, refs->rblType)) return fail("VFE_00091");
    if (!runLogAlert_.is_none() && !IsA(runLogAlert_, refs->timeAlert)) return fail("VFE_00092");
    if (!txCard_.is_none() && !(IsA(txCard_, refs->taskXSheet) && Truth(txCard_.attr(ZEQ_NAME("isValid")))))
        return fail("VFE_00093");
    // The runnable keeps a clone because CleanUpRunnable cleans up the card in xc. The caller may
    // therefore clean up its own card right after construction.
    py::object card = txCard_.is_none() ? refs->taskXSheet() : txCard_.attr(ZEQ_NAME("_Clone"))();
    const bool xtRbl = Truth(type.attr(ZEQ_NAME("isXTaskRunnable")));
    // An X-task type and a connection must come together. A connection with another type, or an
    // X-task type with None, both end in VFE_00095.
    if (xtRbl || !utaskConn_.is_none()) {
        if (!xtRbl || !IsA(utaskConn_, refs->iUTaskConn)) return fail("VFE_00095");
        py::object agent = utaskConn_.attr(ZEQ_NAME("_utAgent"));
        if (!IsA(agent, refs->iUTAgent) || !Truth(agent.attr(ZEQ_NAME("isAttachedToFW")))) return fail("VFE_00096");
    }
    py::object mask = rblXM_;
    // With messaging disabled the four message and queue tags are added to the mask, starting from
    // the default mask if none was given. A mask of a wrong type skips this block and is refused
    // below with VFE_00098.
    if (MsgDisabled() && (mask.is_none() || IsA(mask, refs->rblTag))) {
        if (mask.is_none()) mask = refs->rblTag.attr(ZEQ_NAME("DefaultApiMask"))();
        for (const char* t : {"eRFTProcessExternalMsg", "eRFTProcessInternalMsg", "eRFTProcessExternalQueue",
                              "eRFTProcessInternalQueue"})
            mask = refs->rblTag.attr(ZEQ_NAME("AddApiFuncTag"))(mask, refs->rblTag.attr(t));
    }
    if (!mask.is_none() && !IsA(mask, refs->rblTag)) return fail("VFE_00098");
    py::object ag = refs->apiGuide(self, mask);
    // Stored before it is checked, so that FailConstruction and BuildTable find it in the field.
    S(self, rblFields->ag, ag);
    if (ag.attr(ZEQ_NAME("apiMask")).is_none()) return fail(nullptr);
    // A core main runnable must provide all three of these functions; one missing is enough for
    // VFE_00099.
    if (Truth(type.attr(ZEQ_NAME("isCoreMainRunnable"))) &&
        !(Truth(ag.attr(ZEQ_NAME("_isProvidingRunCeaseIteration"))) && Truth(ag.attr(ZEQ_NAME("_isProvidingPrepareCeasing"))) &&
          Truth(ag.attr(ZEQ_NAME("_isProvidingProcFwcErrorHandlerCallback")))))
        return fail("VFE_00099");
    if (!CheckApi(ag)) return fail(nullptr);
    S(self, rblFields->xp, BuildPlan(self));
    if (RblField(self, RF::xp).is_none()) return fail(nullptr);
    S(self, rblFields->xtors, BuildTable(self, xtRbl));
    if (RblField(self, RF::xtors).is_none()) return fail(nullptr);
    // These fields are filled only after the last check has passed, so a failed construction never
    // has a type, mutex, card or connection set.
    S(self, rblFields->t, type);
    S(self, rblFields->md, refs->mutexCls());
    S(self, rblFields->xc, card);
    S(self, rblFields->utc, utaskConn_);
    // Published last: the class attribute and the _FwDispInst entry never refer to a dispatcher
    // runnable whose construction failed.
    if (Truth(type.attr(ZEQ_NAME("isFwDispatcherRunnable")))) {
        refs->runnable.attr(rblFields->fwDispRbl) = self;
        refs->line.attr(ZEQ_NAME("_FwDispInst")) = self;
    }
}


// ------------------------------------------------------------ control operations

bool IsStartable(py::handle self) {
    // Without a task, a profile is enough, since _Start can create the task from it. With one, the
    // task must be valid and not started yet.
    py::object ft = RblField(self, RF::ft);
    if (ft.is_none()) return !G(self, rblFields->tp).is_none();
    return Truth(ft.attr(ZEQ_NAME("isValid"))) && !Truth(ft.attr(ZEQ_NAME("isStarted")));
}

namespace {
// The task manager, or None while none is installed.
py::object TaskManager() { return refs->taskadmin.attr(ZEQ_NAME("_TaskAdmin"))(); }
}  // namespace

void DefineControl(ClassBuilder& b) {
    // Answers None when the start is refused, False when there is no task manager or it returned
    // None, and True otherwise.
    b.Method("_Start", [](py::handle self, py::args, py::kwargs) -> py::object {
        if (!IsStartable(self)) {
            refs->report(false, "VUE_00007");
            return py::none();
        }
        py::object ft = RblField(self, RF::ft), tp = G(self, rblFields->tp);
        // IsStartable has just ruled this out, so it fires only if the fields changed between the
        // two reads.
        if (ft.is_none() && tp.is_none()) {
            refs->report.Fatal("VFE_00121");
            return py::none();
        }
        py::object tm = TaskManager();
        if (tm.is_none()) return py::bool_(false);
        // Without a task, one is created from the profile and started in the same call; an
        // existing one is started by its id.
        py::object res = ft.is_none() ? tm.attr(ZEQ_NAME("CreateTask"))(py::arg("fwtPrf_") = tp, py::arg("bStart_") = true)
                                      : tm.attr(ZEQ_NAME("StartTask"))(ft.attr(ZEQ_NAME("dtaskUID")));
        return py::bool_(!res.is_none());
    });
    b.Method("_Stop", [](py::handle self, py::object bCancel_, py::object bCleanupDriver_) {
        if (RblField(self, RF::ft).is_none()) return;
        py::object tm = TaskManager();
        if (tm.is_none()) return;
        // bCleanupDriver_ is handed on as bRemoveTask_ and defaults to true, so a plain _Stop()
        // also asks for the task's removal.
        tm.attr(ZEQ_NAME("StopTask"))(TaskID(self), py::arg("bCancel_") = bCancel_, py::arg("bRemoveTask_") = bCleanupDriver_);
    }, py::arg("self"), py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
    b.Method("_Join", [](py::handle self, py::object timeout_) {
        py::object ft = RblField(self, RF::ft);
        if (ft.is_none()) return;
        // This case is reported and refused before any timeout is created or the task manager is
        // asked.
        if (Truth(ft.attr(ZEQ_NAME("isEnclosingStartupThread")))) return refs->report(false, "VUE_00008");
        py::object to = py::none();
        if (!timeout_.is_none()) {
            to = refs->timeoutCls.attr(ZEQ_NAME("CreateTimeout"))(timeout_);
            if (to.is_none()) return;  // a refused limit never becomes "no limit"
        }
        py::object tm = TaskManager();
        if (tm.is_none()) return;
        tm.attr(ZEQ_NAME("JoinTask"))(TaskID(self), py::arg("timeout_") = to);
    }, py::arg("self"), py::arg("timeout_") = py::none());
    b.Method("_SelfCheck", [](py::handle self) {
        if (IsInvalid(self)) return false;
        py::object ft = RblField(self, RF::ft);
        // No task yet counts as healthy; only an invalid runnable or a task whose check answers
        // _isScrNOK gives false.
        if (ft.is_none()) return true;
        return !Truth(ft.attr(ZEQ_NAME("_SelfCheckTask"))().attr(ZEQ_NAME("_isScrNOK")));
    }, py::arg("self"));
    // Takes the name from the task emblem, else from the task profile, else falls back to the bare
    // class name. The prefix is added only to a task name, and bCompact_ matters only for the
    // emblem.
    b.Method("_ToString", [](py::handle self, py::object bCompact_) -> py::object {
        if (IsInvalid(self)) return ClassName(self);
        py::object name;
        py::object te = TaskEmblem(self);
        if (!te.is_none()) {
            name = te.attr(ZEQ_NAME("ToString"))(py::arg("bCompact_") = bCompact_);
        } else {
            py::object prf = DTaskProfile(self);
            if (prf.is_none()) return ClassName(self);
            name = prf.attr(ZEQ_NAME("dtaskName"));
        }
        if (name.is_none()) return ClassName(self);
        return Text("eMisc_TNPrefix_Runnable") + py::str(name);
    }, py::arg("self"), py::arg("bCompact_") = true);
}

// ------------------------------------------------------------ clean-up

void CleanUpRunnable(py::handle self) {
    if (IsInvalid(self)) return;
    // Both values are read before anything is torn down: the lambda below empties the md field,
    // and this local reference keeps the mutex usable for the release and the final CleanUp.
    py::object md = G(self, rblFields->md);
    const bool ceaseMode = InLcCeaseMode(self);
    refs->pcfh.attr(ZEQ_NAME("_CleanUp"))(self);
    {
        const zeqkit::lockres::BaseApi* api = refs->lockApi;  // resolved at load
        // Under the data mutex; one that refuses the take was cleaned up
        // already, and the clean-up runs alone (every other user is refused).
        auto cleanUp = [&] {
            // The executors in xtors were built from ag, so the table is cleaned up before the
            // guide.
            for (const py::handle* n : {&rblFields->cbr, &rblFields->xc, &rblFields->xtors, &rblFields->xp, &rblFields->ag}) {
                py::object o = G(self, *n);
                if (!o.is_none()) o.attr(ZEQ_NAME("CleanUp"))();
            }
            py::object utc = RblField(self, RF::utc);
            if (!utc.is_none()) {
                // The connection is detached from its task first, while it is still intact.
                utc.attr(ZEQ_NAME("_DisconnectUTask"))();
                utc.attr(ZEQ_NAME("CleanUp"))();
            }
            const Fields& f = *rblFields;
            // The remaining fields, such as the task ft and the profile tp, are only let go here
            // without a CleanUp call. A new field has to be added to this list and to the one in
            // Construct.
            for (const py::handle* n : {&f.a, &f.s, &f.t, &f.ag, &f.iq, &f.md, &f.rn, &f.ft, &f.tp, &f.xc, &f.xp, &f.xq, &f.cbr,
                                        &f.utc, &f.xtors})
                S(self, *n, py::none());
        };
        // No mutex exists when set-up was skipped or failed before md was stored.
        if (md.is_none()) cleanUp();
        else zeqkit::UnderMutex(api, md, cleanUp, cleanUp);
    }
    FtCopies::Changed();  // after the mutex: the copies given back may be the last references
    // In cease mode the mutex is released but not cleaned up here.
    if (!ceaseMode && !md.is_none()) md.attr(ZEQ_NAME("CleanUp"))();
}

}  // namespace rblcore
