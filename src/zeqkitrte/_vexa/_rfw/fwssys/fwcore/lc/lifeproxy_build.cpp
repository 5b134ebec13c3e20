// The lifecycle proxy, construction and clean-up: the checks of the
// construction's arguments, the framework main task with its task entry and
// info, the registration as the process-wide singleton, what the proxy
// resolves on its guard, the hand-over of the proxy to the task manager and
// the log manager; the owner clean-up and the text form.
#include "lifeproxy_int.hpp"

namespace lifeproxy {

namespace {

// Creates the framework main task and enters it into the task table:
// (main, mainInfo), both None on a failure.
std::pair<py::object, py::object> CreateMain(const py::object& tm, const py::object& lcMon) {
    py::object coreMainCls = zeqkit::Import("_rfw.fwssys.fwcore.ipc.fws.coremain").attr("_CoreMain");
    py::object main = coreMainCls(lcMon);
    py::object mainInfo = py::none();
    auto noFatal = [] { return refs->vlogport.attr("_GetFirstFatalError")().is_none(); };
    bool ok = refs->failures.IsErrorFree() && noFatal();
    py::object emblem = ok ? py::object(main.attr(refs->sTaskEmblem)) : py::object(py::none());
    ok = ok && !emblem.is_none() && zeqkit::Truth(emblem.attr("isCoreMain")) &&
         zeqkit::Truth(emblem.attr("isCoreTask"));
    if (!ok) {
        if (refs->failures.IsErrorFree()) refs->failures.SetupFailure("FE_LCSF_082");
        if (emblem.is_none())
            refs->report(false, "VUE_00037");
        else
            refs->report(true, "VFE_00396");
    } else if (zeqkit::Truth(emblem.attr("isEnclosingPyThread"))) {
        ok = false;
        refs->failures.SetupFailure("FE_LCSF_083");
        refs->report(true, "VFE_00397");
    } else {
        ok = zeqkit::Truth(emblem.attr("hasDieXcpTargetTaskRight")) &&
             zeqkit::Truth(emblem.attr("hasErrorObserverTaskRight")) &&
             zeqkit::Truth(emblem.attr("hasDieExceptionDelegateTargetTaskRight"));
        if (!ok) {
            refs->failures.SetupFailure("FE_LCSF_084");
            refs->report(true, "VFE_00398");
        } else {
            ok = zeqkit::Truth(tm.attr("_AddTaskEntry")(main, py::arg("bRemoveAutoEnclTE_") = true));
            if (!ok) {
                refs->failures.SetupFailure("FE_LCSF_085");
                refs->report(true, "VFE_00399");
            }
        }
    }
    if (ok) {
        py::object mx = refs->mutexCls();
        mainInfo = refs->taskInfoCls(main, mx);
        ok = !zeqkit::Truth(mainInfo.attr("_isInvalid"));
        if (!ok) {
            mainInfo.attr(refs->sCleanUp)();
            mx.attr(refs->sCleanUp)();
            refs->failures.SetupFailure("FE_LCSF_086");
            refs->report(true, "VFE_00400");
        }
    }
    if (!ok) {
        if (refs->failures.IsErrorFree()) refs->failures.SetupFailure("FE_LCSF_087");
        if (!main.is_none() && noFatal()) main.attr(refs->sCleanUp)();
        return {py::none(), py::none()};
    }
    return {main, mainInfo};
}

void CleanSelf(py::handle self) { self.attr("CleanUpByOwnerRequest")(self.attr("_myPPass")); }

int Unpublish() { return PyObject_SetAttr(refs->iLifeProxy.ptr(), refs->sSgltn, Py_None); }

}  // namespace

void BindGuard(ProxyState* st, const py::object& g) {
    st->guard = g;
    PyTypeObject* t = Py_TYPE(g.ptr());
    PyObject* cap = nullptr;
    if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(t), "_LifeGuard__capi", &cap) < 0)
        throw py::error_already_set();
    if (cap) {
        auto* api = static_cast<const zeqkit::capi::LifeGuardApi*>(
            PyCapsule_GetPointer(cap, zeqkit::capi::kLifeGuardApiName));
        Py_DECREF(cap);
        if (!api) PyErr_Clear();
        if (api && api->version == zeqkit::capi::kLifeGuardApiVersion && api->guardType == t) st->guardApi = api;
    }
    if (!st->guardApi) {
        for (int i = 0; i < lg::kCount; ++i) {
            PyObject* d = nullptr;
            if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(t), refs->queryNames[i], &d) < 0)
                throw py::error_already_set();
            // A data descriptor of the class (a property) is asked directly;
            // anything else through the attribute.
            if (d && Py_TYPE(d)->tp_descr_get && Py_TYPE(d)->tp_descr_set)
                st->guardQueryDescr[i] = py::reinterpret_steal<py::object>(d);
            else
                Py_XDECREF(d);
        }
    }
    st->guardHasComp = g.attr(refs->sHasLcCompFRC);
    st->guardCompView = g.attr(refs->sGetLcCompFrcView);
    st->guardSetOpState = g.attr(refs->sGSetLcOperationalState);
    st->guardSetFailure = g.attr(refs->sGSetLcFailure);
    st->guardGetLifeState = g.attr(refs->sGGetLifeState);
}

void Init(py::handle self, py::object ppass_, py::object lcScope_, py::object lifeGuard_, py::object lcMon_,
          py::object startupCfg_, py::object /*mainXT_*/) {
    PyObject* me = self.ptr();
    // The registered proxy initialised again: refused before anything is
    // replaced, so the live proxy answers exactly as before.
    const int pub = refs->registration.IsPublished(me, &Published);
    if (pub < 0) throw py::error_already_set();
    if (pub == 1) {
        refs->failures.SetupFailure("FE_LCSF_103");
        return;
    }
    // A fresh state, invalid until the construction completes; a state this
    // object had is retired.
    ProxyState* st = refs->slot.Install(me, new ProxyState());
    if (!st) throw py::error_already_set();
    refs->iLifeProxy.attr("__init__")(self, ppass_);
    auto refuse = [&](const char* code) {
        CleanSelf(self);
        refs->failures.SetupFailure(code);
    };
    if (!refs->iLifeProxy.attr(refs->sSgltn).is_none()) return refuse("FE_LCSF_103");
    if (!zeqkit::IsInstance(lcScope_, refs->lcScope)) return refuse("FE_LCSF_066");
    if (!zeqkit::IsInstance(lifeGuard_, refs->iLifeGuard)) return refuse("FE_LCSF_067");
    if (!zeqkit::IsInstance(lcMon_, refs->lcMonImpl)) return refuse("FE_LCSF_068");
    {
        py::object cfgCls =
            zeqkit::Import("_rfw.fwssys.fwcore.config.corestartupconfig").attr("_CoreStartupConfig");
        if (!zeqkit::IsInstance(startupCfg_, cfgCls) || !zeqkit::Truth(startupCfg_.attr("_isValid")))
            return refuse("FE_LCSF_069");
    }
    py::object tm = refs->taskAdmin();
    if (!zeqkit::IsInstance(tm, refs->ittMgr)) {
        CleanSelf(self);
        if (refs->failures.IsErrorFree()) refs->failures.SetupFailure("FE_LCSF_072");
        refs->report(true, "VFE_00386");
        return;
    }
    auto [main, mainInfo] = CreateMain(tm, lcMon_);
    if (main.is_none()) {
        CleanSelf(self);
        if (refs->failures.IsErrorFree()) refs->failures.SetupFailure("FE_LCSF_073");
        return;
    }
    // Registration: a construction that lost the race ends as if the
    // singleton had been there at its first check, releasing what it made.
    const int reg = refs->registration.RegisterPublished(
        me, &Published, [me] { return PyObject_SetAttr(refs->iLifeProxy.ptr(), refs->sSgltn, me); });
    if (reg < 0) throw py::error_already_set();
    if (reg == 0) {
        mainInfo.attr(refs->sCleanUp)();
        if (refs->vlogport.attr("_GetFirstFatalError")().is_none()) main.attr(refs->sCleanUp)();
        return refuse("FE_LCSF_103");
    }
    try {
        BindGuard(st, lifeGuard_);
        st->coreMain = main;
        st->scope = lcScope_;
        st->mainErrorMutex = mainInfo.attr("_errorImpactSyncMutex");
        st->mainInfo = mainInfo;
        st->taskManager = tm;
        st->monitor = lcMon_;
        st->monNative = refs->monApi && Py_TYPE(lcMon_.ptr()) == refs->monApi->monitorType;
        st->modeMask.store(0);
        st->modeId.store(kModeIdle);
        st->modeLive = true;
        // Published last: a query that sees a valid proxy finds all of it.
        st->valid.store(true, std::memory_order_release);
        if (!zeqkit::Truth(tm.attr("_InjectLifeProxy")(self))) {
            refs->failures.SetupFailure("FE_LCSF_074");
        } else if (refs->absLogAdmin.attr("GetInstance")().is_none()) {
            py::object logAdmin = zeqkit::Import("_rfw.fwssys.fwcore.logging.logadmin").attr("_LogAdmin");
            if (logAdmin.attr("_GetInstance")(self, startupCfg_).is_none()) {
                refs->failures.SetupFailure("FE_LCSF_075");
                refs->report(false, "VUE_00034");
            }
        }
    } catch (py::error_already_set&) {
        // A registered proxy whose construction failed does not stay
        // registered: it cleans itself up, then the exception passes on.
        try {
            if (!st->IsValid()) {
                if (refs->registration.WithdrawPublished(me, &Published, &Unpublish) < 0)
                    throw py::error_already_set();
                mainInfo.attr(refs->sCleanUp)();
                if (refs->vlogport.attr("_GetFirstFatalError")().is_none()) main.attr(refs->sCleanUp)();
            }
            CleanSelf(self);
        } catch (py::error_already_set& inner) {
            inner.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
        }
        throw;
    }
    if (refs->failures.IsNotErrorFree()) CleanSelf(self);
}

// The owner clean-up (the _CleanUpByOwnerRequest hook of the owner-protected
// base, after the pass was checked): once, for the registered proxy. The
// validity goes first, then the registration; the API lock is closed so that
// waiting threads stop waiting (a hold taken before can still be given
// back). The state keeps its objects until the proxy goes: operations that
// overlap the clean-up finish on them or answer as for an invalid proxy.
void CleanUpByOwner(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (!st) return;
    const int claimed = refs->registration.ClaimCleanUp(self.ptr(), *st, nullptr, &Published, &Unpublish);
    if (claimed > 0 || (claimed < 0 && !st->IsValid())) st->apiLock.Close();  // waiting threads stop waiting
    if (claimed < 0) throw py::error_already_set();
    if (claimed == 0) return;
    st->taskManager.attr("_InjectLifeProxy")(py::none());
    for (const py::object* o : {&st->mainInfo, &st->coreMain, &st->mainErrorMutex})
        if (*o && !o->is_none()) o->attr(refs->sCleanUp)();
}

py::object ToString(py::handle self) {
    StateRef st = StateOf(self.ptr());
    if (Unavailable(st.p)) return refs->strEmpty;
    py::object state = st->guardGetLifeState();
    return refs->texts.Raw("eLifeProxy_ToString_01")
        .attr("format")(st->coreMain.attr("dtaskName"), st->scope.attr("compactName"), state, refs->strEmpty);
}

}  // namespace lifeproxy
