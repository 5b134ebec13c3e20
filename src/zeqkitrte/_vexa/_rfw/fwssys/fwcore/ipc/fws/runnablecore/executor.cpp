// The runnable API executor: calls one API function of a runnable (the
// function its guide bound for one tag), checks and records what it
// returned, and hands every exception that escapes to the runnable's
// exception handler.
#include "rbl.hpp"

namespace rblcore {

namespace {

using zeqkit::ClassBuilder;

constexpr const char* kFields[] = {"__r",  "__er",  "__ag", "__af", "__fid", "__bTD",
                                   "__xph", "__xh", "__p1", "__p2", "__aa",  "__ak"};

struct XS {
    py::handle r, er, ag, af, fid, bTD, xph, xh, p1, p2, aa, ak;
};
XS* execFields = nullptr;

py::object Get(py::handle self, py::handle n) { return self.attr(n); }
void Set(py::handle self, py::handle n, py::handle v) { self.attr(n) = v; }

void ResetFields(py::handle self) {
    const XS& f = *execFields;
    for (const py::handle* n : {&f.r, &f.er, &f.ag, &f.af, &f.fid, &f.bTD, &f.xph, &f.xh, &f.p1, &f.p2, &f.aa, &f.ak})
        Set(self, *n, py::none());
}

// The guide's property that holds the function of an execution tag.
std::string GuideFunctionOf(py::handle tag) {
    for (const auto& [t, prop] : refs->execTags)
        if (zeqkit::Eq(t, py::reinterpret_borrow<py::object>(tag))) return prop;
    return {};
}

// The first letter in lower case.
py::object DeCapitalised(py::object s) {
    std::string t = py::str(s);
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return py::str(t);
}

}  // namespace

// An exception that escaped framework or user code, as the handlers take
// it: task exceptions the framework knows and framework exceptions as they
// are, anything else wrapped with its traceback.
py::object WrapXcp(const py::error_already_set& e) {
    py::object v = e.value();
    const bool isTaskXcp = IsA(v, refs->taskXcp);
    if (isTaskXcp && Truth(refs->isXTXcp(v))) return v;
    if (!isTaskXcp && IsA(v, refs->xcpRootBase)) return v;
    PyErr_SetHandledException(v.ptr());
    py::object tb;
    try {
        tb = refs->logport.attr(ZEQ_NAME("_GetFormattedTraceback"))();
    } catch (...) {
        PyErr_SetHandledException(nullptr);
        throw;
    }
    PyErr_SetHandledException(nullptr);
    return refs->zeqBaseXcp(v, py::arg("tb_") = tb);
}

void DefineExecutor(py::module_& m) {
    ClassBuilder b(m, "_RunnableApiExecutor", py::make_tuple(refs->slotsBase));
    {
        py::list l;
        for (const char* s : kFields) l.append(py::str(s));
        b.Attr("__slots__", py::tuple(l));
    }
    auto in = [&](const char* n) { return py::handle(zeqkit::Intern(b.Mangle(n).c_str())); };
    execFields = new XS{in("__r"),  in("__er"), in("__ag"), in("__af"), in("__fid"), in("__bTD"),
               in("__xph"), in("__xh"), in("__p1"), in("__p2"), in("__aa"),  in("__ak")};
    py::object baseInit = refs->slotsBase.attr(ZEQ_NAME("__init__"));

    b.Method("__init__", [baseInit](py::handle self, py::object bUtRbl_, py::object apiGuide_, py::object fid_,
                                    py::object xcpHdlr_) {
        ResetFields(self);
        baseInit(self);
        auto fail = [&](const char* code) {
            Report(code);
            self.attr(ZEQ_NAME("CleanUp"))();
        };
        if (!IsA(fid_, refs->rblTag)) return fail("VFE_00135");
        if (xcpHdlr_.is_none()) return fail("VFE_00136");
        if (!IsA(apiGuide_, refs->apiGuide)) return fail("VFE_00137");
        py::object rbl = apiGuide_.attr(ZEQ_NAME("_runnable"));
        if (!IsA(rbl, refs->runnable)) return fail("VFE_00138");
        const std::string prop = GuideFunctionOf(fid_);
        if (prop.empty()) return fail("VFE_00139");
        py::object phase = fid_.attr(ZEQ_NAME("MapToTaskExecutionPhaseID"))(py::arg("bUTask_") = bUtRbl_);
        if (phase.is_none() || zeqkit::Eq(phase, refs->taskXPhase.attr(ZEQ_NAME("eNA")))) return fail("VFE_00140");
        py::object af = apiGuide_.attr(prop.c_str());
        if (af.is_none()) return fail("VFE_00142");
        Set(self, execFields->r, rbl);
        Set(self, execFields->er, py::bool_(Truth(bUtRbl_)));
        Set(self, execFields->ag, apiGuide_);
        Set(self, execFields->af, af);
        Set(self, execFields->fid, fid_);
        Set(self, execFields->bTD, py::bool_(false));
        Set(self, execFields->xph, phase);
        Set(self, execFields->xh, xcpHdlr_);
    }, py::arg("self"), py::arg("bUtRbl_"), py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));

    b.Method("_SetExecutorParams", [](py::handle self, py::object p1_, py::object p2_, py::object args_,
                                      py::object kwargs_) {
        Set(self, execFields->p1, p1_);
        Set(self, execFields->p2, p2_);
        Set(self, execFields->aa, args_);
        Set(self, execFields->ak, kwargs_);
    }, py::arg("self"), py::arg("p1_") = py::none(), py::arg("p2_") = py::none(), py::arg("args_") = py::none(),
       py::arg("kwargs_") = py::none());

    // The abort state is the caller's: the evaluation requests it.
    b.Method("_Execute", [](py::handle self, py::object /*abortState_*/) -> py::object {
        py::object ag = Get(self, execFields->ag), fid = Get(self, execFields->fid);
        if (ag.is_none() || fid.is_none()) return refs->xcmdAbort;
        py::object af = Get(self, execFields->af);
        if (af.is_none()) {
            Report("VFE_00143");
            return refs->xcmdAbort;
        }
        py::object rbl = Get(self, execFields->r);
        py::object res;
        try {
            rbl.attr(ZEQ_NAME("_RblSetTaskXPhase"))(Get(self, execFields->xph));
            const std::string tag = py::str(fid.attr(ZEQ_NAME("name")));
            if (tag == "eRFTSetUpExecutable") {
                py::object card = rbl.attr(ZEQ_NAME("_xcard"));
                py::object args = card.is_none() ? py::object(py::none()) : card.attr(ZEQ_NAME("args"));
                py::object kwargs = card.is_none() ? py::object(py::none()) : card.attr(ZEQ_NAME("kwargs"));
                py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
                py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
                res = af(*a, **k);
            } else if (tag == "eRFTRunExecutable") {
                res = af();
            } else if (tag == "eRFTTearDownExecutable") {
                if (Truth(Get(self, execFields->bTD))) return refs->xcmdStop;
                Set(self, execFields->bTD, py::bool_(true));
                res = af();
            } else if (tag == "eRFTProcessExternalMsg" || tag == "eRFTProcessInternalMsg") {
                res = af(Get(self, execFields->p1), Get(self, execFields->p2));
            } else if (tag == "eRFTOnTimeoutExpired") {
                py::object aa = Get(self, execFields->aa), ak = Get(self, execFields->ak);
                py::list l;
                l.append(Get(self, execFields->p1));
                if (!aa.is_none())
                    for (py::handle x : aa) l.append(x);
                py::dict k = ak.is_none() ? py::dict() : py::dict(ak);
                res = af(*py::tuple(l), **k);
            } else {
                res = af(Get(self, execFields->p1));
            }
            const bool accepted = res.is_none() || PyBool_Check(res.ptr()) || IsA(res, refs->xcmd) ||
                                  IsA(res, refs->apiXcmd);
            if (!accepted) {
                py::object ctx = rbl.attr(ZEQ_NAME("_GetTaskApiContext"))();
                py::object ctxName = ctx.is_none() ? py::object(py::str("")) : DeCapitalised(ctx.attr(ZEQ_NAME("compactName")));
                py::object typeName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(res.ptr()))).attr(ZEQ_NAME("__name__"));
                refs->logport.attr(ZEQ_NAME("_LogErrorEC"))(refs->codes.attr(ZEQ_NAME("UE_00259")),
                                               Text("eMisc_Shared_BAD_XCMD_RETURN_TYPE").attr(ZEQ_NAME("format"))(typeName, ctxName));
                res = refs->xcmdStop;
            }
            rbl.attr(ZEQ_NAME("_RblSetTaskXPhase"))(refs->taskXPhase.attr(ZEQ_NAME("eFwHandling")));
            py::object task = rbl.attr(ZEQ_NAME("_dTask"));
            bool scNOK = false;
            if (!task.is_none()) {
                py::object sc = task.attr(ZEQ_NAME("_selfCheckResult"));
                scNOK = !sc.is_none() && Truth(sc.attr(ZEQ_NAME("_isScrNOK")));
            }
            if (scNOK) res = refs->xcmd.attr(ZEQ_NAME("MapExecState2ExecCmdID"))(rbl);
            res = ag.attr(ZEQ_NAME("_SetGetReturnedExecCmd"))(res);
            if (!scNOK && Truth(refs->xcmdConvert(res).attr(ZEQ_NAME("isAbort")))) self.attr(ZEQ_NAME("_RunnableApiExecutor__procXRAbort"))();
        } catch (py::error_already_set& e) {
            py::object xcp = WrapXcp(e);
            res = self.attr(ZEQ_NAME("_RunnableApiExecutor__HandleXcp"))(xcp);
        }
        return refs->xcmdConvert(res);
    }, py::arg("self"), py::arg("abortState_"));

    b.Method("_ToString", [](py::handle self) -> py::object {
        py::object ag = Get(self, execFields->ag), fid = Get(self, execFields->fid), rbl = Get(self, execFields->r);
        if (ag.is_none() || fid.is_none() || rbl.is_none()) return py::none();
        py::object clsName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(ZEQ_NAME("__name__"));
        return Text("eMisc_Shared_FmtStr_002").attr(ZEQ_NAME("format"))(clsName, rbl.attr(ZEQ_NAME("_runnableName")), fid.attr(ZEQ_NAME("functionName")));
    }, py::arg("self"));
    b.Method("_CleanUp", [](py::handle self) { ResetFields(self); }, py::arg("self"));
    b.Property("__logPrefix", [](py::handle self) -> py::object {
        py::object rbl = Get(self, execFields->r);
        return rbl.is_none() ? py::object(py::none()) : rbl.attr(ZEQ_NAME("_logPrefixCtr"));
    });
    b.Method("__HandleXcp", [](py::handle self, py::object xcp_) -> py::object {
        py::object xh = Get(self, execFields->xh);
        if (xh.is_none()) return refs->xcmdAbort;
        return xh(xcp_);
    }, py::arg("self"), py::arg("xcp_"));
    b.Method("__procXRAbort", [](py::handle self) {
        py::object rbl = Get(self, execFields->r);
        if (rbl.is_none()) return;
        rbl.attr(ZEQ_NAME("_SetTaskStatus"))(refs->taskStatus.attr(ZEQ_NAME("_EState")).attr(ZEQ_NAME("eFailedByXCmdReturn")));
        rbl.attr(ZEQ_NAME("_CheckNotifyLcFailure"))();
    }, py::arg("self"));
    refs->executor = b.Build();
}

}  // namespace rblcore
