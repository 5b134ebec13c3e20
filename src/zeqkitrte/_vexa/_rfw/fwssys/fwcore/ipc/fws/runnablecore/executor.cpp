// The runnable API executor: calls one API function of a runnable (the
// function its guide bound for one tag), checks and records what it
// returned, and hands every exception that escapes to the runnable's
// exception handler.
#include "rbl.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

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

// The fields the execution reads, as slots (bound once the class is built).
struct XSlots {
    zeqkit::Slot r, ag, af, fid, bTD, xph, xh, p1, p2, aa, ak;
};
XSlots xslots;

void CheckExecutor(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(refs->executor.ptr())))
        throw py::type_error("not a runnable API executor");
}

// A reference a slot read answered; null: the error it set, thrown.
py::object StealRead(PyObject* v) {
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
py::object SGet(const zeqkit::Slot& s, py::handle self) {
    PyObject* v = s.Get(self.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
void SSet(const zeqkit::Slot& s, py::handle self, py::handle v) {
    if (s.Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The places of the execution tags in refs->execTags.
enum : int { kRun = 0, kSetUp = 1, kTearDown = 2, kIntMsg = 3, kExtMsg = 4, kOnTimeout = 7 };

// Calls fn with the arguments given, positionally.
py::object Call(py::handle fn, std::initializer_list<PyObject*> args) {
    PyObject* r = PyObject_Vectorcall(fn.ptr(), const_cast<PyObject**>(args.begin()), args.size(), nullptr);
    if (!r) {
        // Taken over by the handling in ExecutorExecute, the only caller's caller.
        refs->faultApi->BookFailure();
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}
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

bool IsExecutor(py::handle x) { return Py_TYPE(x.ptr()) == reinterpret_cast<PyTypeObject*>(refs->executor.ptr()); }

void ExecutorSetParams(py::handle self, py::handle p1, py::handle p2, py::handle aa, py::handle ak) {
    CheckExecutor(self);
    // The four parameters in one critical section of the executor.
    static const zeqkit::Slot* const params[] = {&xslots.p1, &xslots.p2, &xslots.aa, &xslots.ak};
    PyObject* const values[] = {p1.ptr(), p2.ptr(), aa.ptr(), ak.ptr()};
    zeqkit::Slot::SetMany(self.ptr(), params, values, 4);
}

namespace {

// Calls the API function af with the arguments of its tag, checks and
// records what it returned.
zeqkit::MaybeRef CallApi(py::handle self, py::handle rbl, py::handle ag, py::handle af, int tag, py::handle xph,
                         PyObject* stepRbl, int* selfCheckNOK, PyObject* const* given, zeqkit::MaybeRef* stepTask) {
    py::object res;
    // Parameters handed in are the message function's own; any other
    // function reads its parameters from the executor.
    if (given && tag != kExtMsg && tag != kIntMsg) {
        ExecutorSetParams(self, given[0], given[1], Py_None, Py_None);
        given = nullptr;
    }
    // Held through the call on purpose: the read after it takes this one
    // while the field still holds it (compared by address).
    zeqkit::MaybeRef ft = RblBoundTask(rbl);
    if (ft.get() != Py_None) TaskSetXPhase(ft.get(), xph);
    if (tag == kSetUp) {
        py::object card = RblField(rbl, RF::xc);
        py::object args = card.is_none() ? py::object(py::none()) : card.attr(ZEQ_NAME("args"));
        py::object kwargs = card.is_none() ? py::object(py::none()) : card.attr(ZEQ_NAME("kwargs"));
        py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
        py::dict k = kwargs.is_none() ? py::dict() : py::dict(kwargs);
        res = af(*a, **k);
    } else if (tag == kRun) {
        res = Call(af, {});
    } else if (tag == kTearDown) {
        if (Truth(SGet(xslots.bTD, self))) return zeqkit::MaybeRef::Borrowed(refs->xcmdStop.ptr());
        SSet(xslots.bTD, self, Py_True);
        res = Call(af, {});
    } else if (given) {
        res = Call(af, {given[0], given[1]});
    } else if (tag == kExtMsg || tag == kIntMsg) {
        // Both parameters in one critical section of the executor.
        static const zeqkit::Slot* const params[] = {&xslots.p1, &xslots.p2};
        PyObject* p[2];
        zeqkit::Slot::GetMany(self.ptr(), params, p, 2);
        py::object p1 = p[0] ? StealRead(p[0]) : StealRead(xslots.p1.Missing(self.ptr()));
        py::object p2 = p[1] ? StealRead(p[1]) : StealRead(xslots.p2.Missing(self.ptr()));
        res = Call(af, {p1.ptr(), p2.ptr()});
    } else if (tag == kOnTimeout) {
        py::object aa = SGet(xslots.aa, self), ak = SGet(xslots.ak, self);
        py::list l;
        l.append(SGet(xslots.p1, self));
        if (!aa.is_none())
            for (py::handle x : aa) l.append(x);
        py::dict k = ak.is_none() ? py::dict() : py::dict(ak);
        res = af(*py::tuple(l), **k);
    } else {
        py::object p1 = SGet(xslots.p1, self);
        res = Call(af, {p1.ptr()});
    }
    // An answer of a user task's phase or message function that the task
    // cannot take (None, or another type) is a fatal error: the task fails,
    // the lifecycle records it and the report is printed when it happens. On
    // a task thread the report raises the task's exception (which goes to
    // the handler); elsewhere it returns and the step aborts. A framework
    // runnable's None keeps its meaning (abort) without a report.
    auto userFn = [&] {
        return (tag == kSetUp || tag == kRun || tag == kTearDown || tag == kExtMsg || tag == kIntMsg) &&
               Truth(rbl.attr(ZEQ_NAME("_rblType")).attr(ZEQ_NAME("isXTaskRunnable")));
    };
    // A member of either command class is recognised by its exact type first (what the user
    // returns nearly always is one): no instance check of the other class.
    PyTypeObject* const resType = Py_TYPE(res.ptr());
    const bool accepted = PyBool_Check(res.ptr()) || resType == refs->xcmdType ||
                          resType == reinterpret_cast<PyTypeObject*>(refs->apiXcmd.ptr()) || IsA(res, refs->xcmd) ||
                          IsA(res, refs->apiXcmd) ||
                          (res.is_none() && !userFn());
    if (!accepted) {
        py::object ctx = rbl.attr(ZEQ_NAME("_GetTaskApiContext"))();
        py::object ctxName = ctx.is_none() ? py::object(py::str("")) : DeCapitalised(ctx.attr(ZEQ_NAME("compactName")));
        py::object typeName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(res.ptr()))).attr(ZEQ_NAME("__name__"));
        refs->logport.attr(ZEQ_NAME("_LogFatalEC"))(refs->codes.attr(ZEQ_NAME("UE_00259")),
                                       Text("eMisc_Shared_BAD_XCMD_RETURN_TYPE").attr(ZEQ_NAME("format"))(typeName, ctxName));
        res = refs->xcmdAbort;
    }
    // The bound task read again (the call may have ended the binding) for
    // the phase report and the self-check: the one read before while the
    // field still holds it (no count written on a task another thread owns).
    // A task the call unbound is let go first: freed here if that was its
    // last reference, as when it was not held.
    zeqkit::MaybeRef task;
    if (RblFieldIs(rbl, RF::ft, ft.get())) {
        task = std::move(ft);
    } else {
        ft = zeqkit::MaybeRef();
        task = RblBoundTask(rbl);
    }
    bool scNOK = false, keptRead = false;
    if (task.get() != Py_None) {
        TaskSetXPhase(task.get(), refs->phaseFwHandling);
        if (PyObject* kept = TaskKeptSelfCheck(task.get())) {
            scNOK = kept != Py_None && ScrNOK(kept);
            keptRead = true;
        } else {
            py::object sc = TaskSelfCheck(task.get());
            scNOK = !sc.is_none() && ScrNOK(sc);
        }
        if (selfCheckNOK && rbl.ptr() == stepRbl) *selfCheckNOK = scNOK ? 1 : 0;
    }
    if (scNOK) res = refs->xcmd.attr(ZEQ_NAME("MapExecState2ExecCmdID"))(rbl);
    // The task read is handed on where only native code ran since the read
    // (its kept self-check read, no mapping call, the guide's own record);
    // the record's release may still run code: the caller checks the binding.
    if (stepTask && selfCheckNOK && keptRead && rbl.ptr() == stepRbl && !scNOK && refs->taskApis.Of(task.get()) &&
        Py_TYPE(ag.ptr()) == refs->apiGuideType && refs->guideSetGet.Hold())
        *stepTask = std::move(task);  // its last use here
    const zeqkit::MaybeRef recorded = SetGetReturned(ag, res, true);
    zeqkit::MaybeRef cmd = KeptConv(recorded.get());
    if (!scNOK && cmd.get() == refs->xcmdAbort.ptr()) {
        if (stepTask) *stepTask = zeqkit::MaybeRef();
        self.attr(ZEQ_NAME("_RunnableApiExecutor__procXRAbort"))();
    }
    return cmd;
}

}  // namespace

zeqkit::MaybeRef ExecutorCmd(py::handle self, PyObject* stepRbl, int* selfCheckNOK, PyObject* const* params,
                             zeqkit::MaybeRef* stepTask) {
    CheckExecutor(self);
    if (selfCheckNOK) *selfCheckNOK = -1;
    // The five fields the execution starts from, in one critical section of
    // the executor. Those that outlive the call anyway are not counted: the
    // tag (only its place in the tag table is used), the phase while it is
    // a member (its class keeps it; every task's thread would write its
    // count), found by address among the members (an instance of the class
    // that is no member is counted), the step's own runnable (its caller's)
    // and the guide the thread's run holds (OwnTaskScope).
    static const zeqkit::Slot* const start[] = {&xslots.ag, &xslots.fid, &xslots.af, &xslots.r, &xslots.xph};
    const auto& members = refs->phaseMembers;
    PyObject* const runGuide = OwnTaskScope::Guide();
    PyObject* v[5];
    bool own[5] = {true, false, true, true, true};
    zeqkit::Slot::ReadMany(self.ptr(), start, 5, [&](PyObject* const* f) {
        std::copy(f, f + 5, v);
        own[0] = !v[0] || v[0] != runGuide;
        own[3] = v[3] != stepRbl;
        own[4] = v[4] && std::find(members.begin(), members.end(), v[4]) == members.end();
        for (int i = 0; i < 5; ++i)
            if (own[i]) Py_XINCREF(v[i]);
        return 0;
    });
    zeqkit::MaybeRef held[5];
    for (int i = 0; i < 5; ++i)
        if (v[i]) held[i] = own[i] ? zeqkit::MaybeRef(zeqkit::Ref(v[i])) : zeqkit::MaybeRef::Borrowed(v[i]);
    // Each field in place (an empty slot raises as its own read does).
    auto field = [&](int i) -> py::handle {
        if (!v[i]) StealRead(start[i]->Missing(self.ptr()));
        return v[i];
    };
    const py::handle ag = field(0), fid = field(1);
    if (ag.is_none() || fid.is_none()) return zeqkit::MaybeRef::Borrowed(refs->xcmdAbort.ptr());
    int tag = -1;  // the tag compared by its address only
    for (std::size_t k = 0; tag < 0 && k < refs->execTags.size(); ++k)
        if (refs->execTags[k].first.ptr() == fid.ptr()) tag = static_cast<int>(k);
    const py::handle af = field(2);
    if (af.is_none()) {
        refs->report.Fatal("VFE_00143");
        return zeqkit::MaybeRef::Borrowed(refs->xcmdAbort.ptr());
    }
    const py::handle rbl = field(3), xph = field(4);
    zeqkit::MaybeRef cmd;
    try {
        // An exception of any kind (see AsInterpreterError) goes to the handler.
        AsInterpreterError([&] {
            cmd = CallApi(self, rbl, ag, af, tag, xph, stepRbl, selfCheckNOK, params, stepTask);
            return py::none();
        });
    } catch (py::error_already_set& e) {
        if (selfCheckNOK) *selfCheckNOK = -1;  // the handler may have run any code since
        if (stepTask) *stepTask = zeqkit::MaybeRef();
        zeqkit::capi::FailureInProcessing busy(refs->faultApi);  // a stop requested meanwhile waits for it
        py::object xcp = WrapXcp(e);
        return KeptConv(self.attr(ZEQ_NAME("_RunnableApiExecutor__HandleXcp"))(xcp));
    }
    return cmd;
}

py::object ExecutorExecute(py::handle self, PyObject* stepRbl, int* selfCheckNOK, PyObject* const* params) {
    return py::reinterpret_borrow<py::object>(ExecutorCmd(self, stepRbl, selfCheckNOK, params).get());
}


// An exception that escaped framework or user code, as the handlers take
// it: task exceptions the framework knows and framework exceptions as they
// are, anything else wrapped with its traceback. A keyboard interrupt is
// noted for the framework call that runs the task on the user's thread
// (zeqkit/interrupt.hpp).
py::object WrapXcp(const py::error_already_set& e) {
    py::object v = e.value();
    zeqkit::NoteInterrupt(v.ptr());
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
            refs->report.Fatal(code);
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
                                      py::object kwargs_) { ExecutorSetParams(self, p1_, p2_, args_, kwargs_); }, py::arg("self"), py::arg("p1_") = py::none(), py::arg("p2_") = py::none(), py::arg("args_") = py::none(),
       py::arg("kwargs_") = py::none());

    // The abort state is the caller's: the evaluation requests it.
    b.Method("_Execute", [](py::handle self, py::object /*abortState_*/) { return ExecutorExecute(self); },
             py::arg("self"), py::arg("abortState_"));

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
    auto bind = [&](zeqkit::Slot& slot, const char* n) { slot.Bind(refs->executor.ptr(), b.Mangle(n)); };
    bind(xslots.r, "__r");
    bind(xslots.ag, "__ag");
    bind(xslots.af, "__af");
    bind(xslots.fid, "__fid");
    bind(xslots.bTD, "__bTD");
    bind(xslots.xph, "__xph");
    bind(xslots.xh, "__xh");
    bind(xslots.p1, "__p1");
    bind(xslots.p2, "__p2");
    bind(xslots.aa, "__aa");
    bind(xslots.ak, "__ak");
}

}  // namespace rblcore
