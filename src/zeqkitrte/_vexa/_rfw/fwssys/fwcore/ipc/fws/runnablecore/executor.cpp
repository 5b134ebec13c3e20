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
    std::string r, er, ag, af, fid, bTD, xph, xh, p1, p2, aa, ak;
};
XS* F = nullptr;

py::object Get(py::handle self, const std::string& n) { return self.attr(n.c_str()); }
void Set(py::handle self, const std::string& n, py::handle v) { self.attr(n.c_str()) = v; }

void ResetFields(py::handle self) {
    for (const std::string* n : {&F->r, &F->er, &F->ag, &F->af, &F->fid, &F->bTD, &F->xph, &F->xh, &F->p1, &F->p2,
                                 &F->aa, &F->ak})
        Set(self, *n, py::none());
}

// The guide's property that holds the function of an execution tag.
std::string GuideFunctionOf(py::handle tag) {
    for (const auto& [t, prop] : R->execTags)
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
    const bool isTaskXcp = IsA(v, R->taskXcp);
    if (isTaskXcp && Truth(R->isXTXcp(v))) return v;
    if (!isTaskXcp && IsA(v, R->xcpRootBase)) return v;
    PyErr_SetHandledException(v.ptr());
    py::object tb;
    try {
        tb = R->logport.attr("_GetFormattedTraceback")();
    } catch (...) {
        PyErr_SetHandledException(nullptr);
        throw;
    }
    PyErr_SetHandledException(nullptr);
    return R->zeqBaseXcp(v, py::arg("tb_") = tb);
}

void DefineExecutor(py::module_& m) {
    ClassBuilder b(m, "_RunnableApiExecutor", py::make_tuple(R->slotsBase));
    {
        py::list l;
        for (const char* s : kFields) l.append(py::str(s));
        b.Attr("__slots__", py::tuple(l));
    }
    F = new XS{b.Mangle("__r"),  b.Mangle("__er"),  b.Mangle("__ag"), b.Mangle("__af"),
               b.Mangle("__fid"), b.Mangle("__bTD"), b.Mangle("__xph"), b.Mangle("__xh"),
               b.Mangle("__p1"), b.Mangle("__p2"), b.Mangle("__aa"), b.Mangle("__ak")};
    py::object baseInit = R->slotsBase.attr("__init__");

    b.Method("__init__", [baseInit](py::handle self, py::object bUtRbl_, py::object apiGuide_, py::object fid_,
                                    py::object xcpHdlr_) {
        ResetFields(self);
        baseInit(self);
        auto fail = [&](const char* code) {
            Report(code);
            self.attr("CleanUp")();
        };
        if (!IsA(fid_, R->rblTag)) return fail("VFE_00135");
        if (xcpHdlr_.is_none()) return fail("VFE_00136");
        if (!IsA(apiGuide_, R->apiGuide)) return fail("VFE_00137");
        py::object rbl = apiGuide_.attr("_runnable");
        if (!IsA(rbl, R->runnable)) return fail("VFE_00138");
        const std::string prop = GuideFunctionOf(fid_);
        if (prop.empty()) return fail("VFE_00139");
        py::object phase = fid_.attr("MapToTaskExecutionPhaseID")(py::arg("bUTask_") = bUtRbl_);
        if (phase.is_none() || zeqkit::Eq(phase, R->taskXPhase.attr("eNA"))) return fail("VFE_00140");
        py::object af = apiGuide_.attr(prop.c_str());
        if (af.is_none()) return fail("VFE_00142");
        Set(self, F->r, rbl);
        Set(self, F->er, py::bool_(Truth(bUtRbl_)));
        Set(self, F->ag, apiGuide_);
        Set(self, F->af, af);
        Set(self, F->fid, fid_);
        Set(self, F->bTD, py::bool_(false));
        Set(self, F->xph, phase);
        Set(self, F->xh, xcpHdlr_);
    }, py::arg("self"), py::arg("bUtRbl_"), py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));

    b.Method("_SetExecutorParams", [](py::handle self, py::object p1_, py::object p2_, py::object args_,
                                      py::object kwargs_) {
        Set(self, F->p1, p1_);
        Set(self, F->p2, p2_);
        Set(self, F->aa, args_);
        Set(self, F->ak, kwargs_);
    }, py::arg("self"), py::arg("p1_") = py::none(), py::arg("p2_") = py::none(), py::arg("args_") = py::none(),
       py::arg("kwargs_") = py::none());

    // The abort state is the caller's: the evaluation requests it.
    b.Method("_Execute", [](py::handle self, py::object /*abortState_*/) -> py::object {
        py::object ag = Get(self, F->ag), fid = Get(self, F->fid);
        if (ag.is_none() || fid.is_none()) return R->xcmdAbort;
        py::object af = Get(self, F->af);
        if (af.is_none()) {
            Report("VFE_00143");
            return R->xcmdAbort;
        }
        py::object rbl = Get(self, F->r);
        py::object res;
        try {
            rbl.attr("_RblSetTaskXPhase")(Get(self, F->xph));
            const std::string tag = py::str(fid.attr("name"));
            if (tag == "eRFTSetUpExecutable") {
                py::object card = rbl.attr("_xcard");
                py::object args = card.is_none() ? py::object(py::none()) : card.attr("args");
                py::object kwargs = card.is_none() ? py::object(py::none()) : card.attr("kwargs");
                py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
                py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
                res = af(*a, **k);
            } else if (tag == "eRFTRunExecutable") {
                res = af();
            } else if (tag == "eRFTTearDownExecutable") {
                if (Truth(Get(self, F->bTD))) return R->xcmdStop;
                Set(self, F->bTD, py::bool_(true));
                res = af();
            } else if (tag == "eRFTProcessExternalMsg" || tag == "eRFTProcessInternalMsg") {
                res = af(Get(self, F->p1), Get(self, F->p2));
            } else if (tag == "eRFTOnTimeoutExpired") {
                py::object aa = Get(self, F->aa), ak = Get(self, F->ak);
                py::list l;
                l.append(Get(self, F->p1));
                if (!aa.is_none())
                    for (py::handle x : aa) l.append(x);
                py::dict k = ak.is_none() ? py::dict() : py::dict(ak);
                res = af(*py::tuple(l), **k);
            } else {
                res = af(Get(self, F->p1));
            }
            const bool accepted = res.is_none() || PyBool_Check(res.ptr()) || IsA(res, R->xcmd) ||
                                  IsA(res, R->apiXcmd);
            if (!accepted) {
                py::object ctx = rbl.attr("_GetTaskApiContext")();
                py::object ctxName = ctx.is_none() ? py::object(py::str("")) : DeCapitalised(ctx.attr("compactName"));
                py::object typeName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(res.ptr()))).attr("__name__");
                R->logport.attr("_LogErrorEC")(R->codes.attr("UE_00259"),
                                               Text("eMisc_Shared_BAD_XCMD_RETURN_TYPE").attr("format")(typeName, ctxName));
                res = R->xcmdStop;
            }
            rbl.attr("_RblSetTaskXPhase")(R->taskXPhase.attr("eFwHandling"));
            py::object task = rbl.attr("_dTask");
            bool scNOK = false;
            if (!task.is_none()) {
                py::object sc = task.attr("_selfCheckResult");
                scNOK = !sc.is_none() && Truth(sc.attr("_isScrNOK"));
            }
            if (scNOK) res = R->xcmd.attr("MapExecState2ExecCmdID")(rbl);
            res = ag.attr("_SetGetReturnedExecCmd")(res);
            if (!scNOK && Truth(R->xcmdConvert(res).attr("isAbort"))) self.attr("_RunnableApiExecutor__procXRAbort")();
        } catch (py::error_already_set& e) {
            py::object xcp = WrapXcp(e);
            res = self.attr("_RunnableApiExecutor__HandleXcp")(xcp);
        }
        return R->xcmdConvert(res);
    }, py::arg("self"), py::arg("abortState_"));

    b.Method("_ToString", [](py::handle self) -> py::object {
        py::object ag = Get(self, F->ag), fid = Get(self, F->fid), rbl = Get(self, F->r);
        if (ag.is_none() || fid.is_none() || rbl.is_none()) return py::none();
        py::object clsName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
        return Text("eMisc_Shared_FmtStr_002").attr("format")(clsName, rbl.attr("_runnableName"), fid.attr("functionName"));
    }, py::arg("self"));
    b.Method("_CleanUp", [](py::handle self) { ResetFields(self); }, py::arg("self"));
    b.Property("__logPrefix", [](py::handle self) -> py::object {
        py::object rbl = Get(self, F->r);
        return rbl.is_none() ? py::object(py::none()) : rbl.attr("_logPrefixCtr");
    });
    b.Method("__HandleXcp", [](py::handle self, py::object xcp_) -> py::object {
        py::object xh = Get(self, F->xh);
        if (xh.is_none()) return R->xcmdAbort;
        return xh(xcp_);
    }, py::arg("self"), py::arg("xcp_"));
    b.Method("__procXRAbort", [](py::handle self) {
        py::object rbl = Get(self, F->r);
        if (rbl.is_none()) return;
        rbl.attr("_SetTaskStatus")(R->taskStatus.attr("_EState").attr("eFailedByXCmdReturn"));
        rbl.attr("_CheckNotifyLcFailure")();
    }, py::arg("self"));
    R->executor = b.Build();
}

}  // namespace rblcore
