// The static and the dynamic task record and the placeholder record.
//
// _LcStaticTLB: the record's own copies of a task's emblem and execution
// sheet, and whether the task drives a user task; fixed from construction
// until its clean-up.
//
// _LcDynamicTLB: what the task reports while it lives (state, run-phase
// iteration number, execution phase, clean-up, update time). The class holds
// the registered lifecycle monitor; a record is valid while a monitor is
// registered and its static record is set.
//
// Threading: neither record takes a lock. The task's own thread reports, the
// thread that cleans the task up reports the clean-up, the monitor's thread
// and the lifecycle guard read. Every field is a slot replaced and read as a
// whole (the update time is one native stamp whose two parts are atomics),
// so a reader sees each field before or after a report. Each operation reads
// the class-wide registration once into a local.
#include "lifemontlb_int.hpp"

#include <array>
#include <string>

namespace lmt {

namespace {

using zeqkit::Guard;

// ------------------------------------------------------------ static record

void StaticInit(py::handle self_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    PyObject* self = self_.ptr();
    Set(refs->stBU, self, Py_None);
    Set(refs->stTb, self, Py_None);
    Set(refs->stXc, self, Py_None);
    Own(PyObject_CallOneArg(refs->absInit, self));
    // A missing emblem or sheet counts as a copy that cannot be made.
    py::object xc = xcard_.is_none() ? py::none() : Own(PyObject_CallMethodNoArgs(xcard_.ptr(), refs->n.clone));
    py::object tb = tskBadg_.is_none() ? py::none() : Own(PyObject_CallMethodNoArgs(tskBadg_.ptr(), refs->n.clone));
    if (xc.is_none() || tb.is_none()) {
        if (!xc.is_none()) Own(PyObject_CallMethodNoArgs(xc.ptr(), refs->n.cleanUp));
        if (!tb.is_none()) Own(PyObject_CallMethodNoArgs(tb.ptr(), refs->n.cleanUp));
        Own(PyObject_CallMethodNoArgs(self, refs->n.cleanUp));
        refs->report.Fatal("VFE_00420");
        return;
    }
    Set(refs->stBU, self, bUTask_.ptr());
    Set(refs->stXc, self, xc.ptr());
    Set(refs->stTb, self, tb.ptr());
}

py::object StaticToString(py::handle self) {
    if (refs->stTb.IsNone(self.ptr())) return py::none();
    py::object name = StaticTaskName(self.ptr());
    return FormatText("eLcTLB_ToString_001", {name});
}

void StaticCleanUp(py::handle self_) {
    PyObject* self = self_.ptr();
    py::object tb = Get(refs->stTb, self);
    if (tb.is_none()) return;
    py::object xc = Get(refs->stXc, self);
    if (!xc.is_none()) Own(PyObject_CallMethodNoArgs(xc.ptr(), refs->n.cleanUp));
    Own(PyObject_CallMethodNoArgs(tb.ptr(), refs->n.cleanUp));
    Set(refs->stBU, self, Py_None);
    Set(refs->stTb, self, Py_None);
    Set(refs->stXc, self, Py_None);
}

PyObject* StIsValid(PyObject* self, void*) { return zeqkit::Bool(!refs->stTb.IsNone(self)); }
PyObject* StIsXTask(PyObject* self, void*) { return Guard([&] { return Get(refs->stBU, self); }); }
PyObject* StEmblem(PyObject* self, void*) { return Guard([&] { return Get(refs->stTb, self); }); }
PyObject* StXCard(PyObject* self, void*) { return Guard([&] { return Get(refs->stXc, self); }); }

PyGetSetDef kStaticGetSets[] = {
    {"isValid", StIsValid, nullptr, "Whether the record holds its copies.", nullptr},
    {"isXTaskTLB", StIsXTask, nullptr, "Whether the task drives a user task (None when invalid).", nullptr},
    {"taskEmblem", StEmblem, nullptr, "The record's copy of the task's emblem, or None.", nullptr},
    {"xCard", StXCard, nullptr, "The record's copy of the task's execution sheet, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ dynamic record

bool DynValidWith(PyObject* self, const py::object& mon) { return !mon.is_none() && !refs->dyTst.IsNone(self); }

bool DynCleanedUpWith(PyObject* self, const py::object& mon) {
    if (!DynValidWith(self, mon)) return true;
    py::object bc = Get(refs->dyBC, self);
    return !bc.is_none() && IsTrue(bc.ptr());
}

// The state's own predicate (isRunning / isTerminated); false when invalid
// or when no state is recorded.
bool DynStatePred(PyObject* self, PyObject* pred) {
    py::object mon = Registered(refs->dynMon);
    if (!DynValidWith(self, mon)) return false;
    py::object st = Get(refs->dySt, self);
    return !st.is_none() && AttrTrue(st.ptr(), pred);
}

PyObject* DyIsValid(PyObject* self, void*) {
    return Guard([&] { return py::bool_(DynValidWith(self, Registered(refs->dynMon))); });
}
PyObject* DyIsCleanedUp(PyObject* self, void*) {
    return Guard([&] { return py::bool_(DynCleanedUpWith(self, Registered(refs->dynMon))); });
}
PyObject* DyIsRunning(PyObject* self, void*) {
    return Guard([&] { return py::bool_(DynStatePred(self, refs->n.isRunning)); });
}
PyObject* DyIsTerminated(PyObject* self, void*) {
    return Guard([&] { return py::bool_(DynStatePred(self, refs->n.isTerminated)); });
}
PyObject* DyStatic(PyObject* self, void*) { return Guard([&] { return Get(refs->dyTst, self); }); }
PyObject* DyXrNumber(PyObject* self, void*) { return Guard([&] { return Get(refs->dyXrn, self); }); }
PyObject* DyTaskStatus(PyObject* self, void*) { return Guard([&] { return Get(refs->dySt, self); }); }
PyObject* DyTaskXPhase(PyObject* self, void*) { return Guard([&] { return Get(refs->dyXph, self); }); }
PyObject* DyUpdateTime(PyObject* self, void*) {
    return Guard([&] { return StampDateTime(Get(refs->dyUt, self).ptr()); });
}
PyObject* DyIsDummy(PyObject* self, void*) { return zeqkit::Bool(refs->dummy.Is(self)); }
PyObject* DyCsdsEnabled(PyObject* self, void*) {
    return Guard([&]() -> py::object {
        py::object mon = Registered(refs->dynMon);
        if (!DynValidWith(self, mon) || refs->dummy.Is(self)) return py::bool_(false);
        return MonFlagObj(mon.ptr(), lcmon::kMode, refs->n.isCsdsEnabled);
    });
}
PyObject* DyCsdsRunning(PyObject* self, void*) {
    return Guard([&]() -> py::object {
        py::object mon = Registered(refs->dynMon);
        if (!DynValidWith(self, mon)) return py::bool_(false);
        return MonFlagObj(mon.ptr(), lcmon::kRunning, refs->n.isCsdsRunning);
    });
}
PyObject* DyLcMonitor(PyObject*, void*) { return Guard([&] { return LcMonitor(Registered(refs->dynMon)); }); }

PyGetSetDef kDynGetSets[] = {
    {"isValid", DyIsValid, nullptr, "Whether a monitor is registered and the record has its static record.", nullptr},
    {"isCleanedUp", DyIsCleanedUp, nullptr, "True when invalid or when the task reported its clean-up.", nullptr},
    {"isRunning", DyIsRunning, nullptr, "Whether the recorded task state is eRunning.", nullptr},
    {"isTerminated", DyIsTerminated, nullptr, "Whether the recorded task state is a terminal one.", nullptr},
    {"lcStaticTLB", DyStatic, nullptr, "The static record of the same task.", nullptr},
    {"xrNumber", DyXrNumber, nullptr, "The run-phase iteration number last reported.", nullptr},
    {"taskStatus", DyTaskStatus, nullptr, "The task state last reported.", nullptr},
    {"taskXPhase", DyTaskXPhase, nullptr, "The execution phase last reported.", nullptr},
    {"updateTime", DyUpdateTime, nullptr, "Local time of construction or of the last accepted report.", nullptr},
    {"_isDummyTLB", DyIsDummy, nullptr, "Whether this is the placeholder record.", nullptr},
    {"_isCsdsEnabled", DyCsdsEnabled, nullptr, "The monitor's coordinated-shutdown mode; False when invalid.",
     nullptr},
    {"_isCsdsRunning", DyCsdsRunning, nullptr, "Whether the monitor's coordinated shutdown runs.", nullptr},
    {"_lcMonitor", DyLcMonitor, nullptr, "The registered, valid, real lifecycle monitor, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* DyInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"lcStatTLB_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Guard([&] {
        Own(PyObject_CallOneArg(refs->absInit, self));
        Set(refs->dyBC, self, Py_False);
        Set(refs->dySt, self, Py_None);
        Set(refs->dyUt, self, NewStamp().ptr());
        Set(refs->dyTst, self, a[0]);
        Set(refs->dyXph, self, Py_None);
        Set(refs->dyXrn, self, Py_None);
        return py::none();
    });
}

constexpr std::array<const char*, 4> kUpdateNames = {"euRNumber_", "xphaseID_", "tskState_", "bCleanedUp_"};

// A monitor of the monitor's own class answers its mode from its native
// word, which has no side effect, so it is asked first (the monitor read in
// place, no reference taken): 0 no monitor registered (the record is
// invalid, cleaned up), 1 the mode off, 2 on, 3 another monitor.
int SeenMonitor() {
    return refs->dynMon.WithStored([](PyObject* m) noexcept {
        if (!m) return 0;
        const auto* native = NativeMonitor(m);
        if (!native) return 3;
        return (native->StateWord(m) & lcmon::kMode) != 0 ? 2 : 1;
    });
}

// The slots a native report reads in its one critical section of the
// record, in this order.
const Slot* const* ReportReads() {
    static const Slot* const reads[] = {&refs->dyTst, &refs->dyBC, &refs->dyUt};
    return reads;
}

// Inside that section, with v the three slots read: the checks of a report
// and, for one the record takes, write() (the given fields replaced) and
// the update time renewed in place. 0 no report (invalid or cleaned up), 1
// done, 2 a clean-up mark other than None, True or False (nothing written:
// asked for its truth outside), 3 written but the update time to be made anew.
template <typename Write>
int ReportInSection(PyObject* const* v, Write&& write) {
    if (!v[0] || v[0] == Py_None) return 0;  // invalid: counts as cleaned up
    PyObject* const bc = v[1];
    if (bc && bc != Py_None && bc != Py_False) return bc == Py_True ? 0 : 2;
    PyObject* const ut = v[2];  // not among the fields written
    write();
    if (!ut || !IsStamp(ut)) return 3;
    Restamp(ut);
    return 1;
}

// A new update time in place of one that is not a stamp.
int FreshStamp(PyObject* self) {
    PyObject* fresh = Guard([] { return NewStamp(); });
    if (!fresh) return -1;
    zeqkit::Ref hold(fresh);
    return refs->dyUt.Set(self, fresh);
}

// A report of the task: a[4] are euRNumber_, xphaseID_, tskState_ and
// bCleanedUp_ (null or None: unchanged). An invalid or cleaned-up record
// takes none, nor does any but the placeholder while the monitor's
// coordinated shutdown is enabled; an accepted one renews the update time.
// The one body of _UpdateDynTLB and of the table's report, which a task
// makes up to three times a run cycle: plain C API, the fields its checks
// read taken in one critical section of the record, the clean-up mark
// compared by identity first, the monitor's mode read natively from a
// monitor of the monitor's own class. 0 when done, -1 on error.
int DynReport(PyObject* self, PyObject* const* a) {
    const int seen = SeenMonitor();
    if (seen == 0) return 0;
    const Slot* const kSet[4] = {&refs->dySt, &refs->dyXrn, &refs->dyXph, &refs->dyBC};
    PyObject* const given[4] = {a[2], a[0], a[1], a[3]};
    // For a native monitor the checks, the given fields and the renewal of
    // the update time then take one critical section of the record instead
    // of three (the references the fields held are given back after it).
    if (seen != 3) {
        if (seen == 2 && !refs->dummy.Is(self)) return 0;
        PyObject* old[4] = {};
        const int done = Slot::ReadMany(self, ReportReads(), 3, [&](PyObject* const* v) {
            return ReportInSection(v, [&] {
                for (int i = 0; i < 4; ++i)
                    if (given[i] && given[i] != Py_None) old[i] = kSet[i]->ExchangeHeld(self, Py_NewRef(given[i]));
            });
        });
        // Most reports replace one or two of the four fields: only those give a reference back.
        for (PyObject* o : old)
            if (o) Py_DECREF(o);
        if (done == 0 || done == 1) return 0;
        if (done == 3) return FreshStamp(self);
        // A clean-up mark other than None, True or False: asked for its truth below.
    }
    zeqkit::Ref mon(refs->dynMon.Load());
    if (!mon) return 0;
    const Slot* const kRead[] = {&refs->dyTst, &refs->dyBC};
    // The checks look at the fields in place (1 go on, 0 no report); only a
    // clean-up mark other than None, True or False is asked for its truth (2).
    const int go = Slot::ReadMany(self, kRead, 2, [](PyObject* const* v) {
        if (!v[0] || v[0] == Py_None) return 0;  // invalid: counts as cleaned up
        PyObject* const bc = v[1];
        if (!bc || bc == Py_None || bc == Py_False) return 1;
        return bc == Py_True ? 0 : 2;
    });
    if (go == 0) return 0;
    if (go == 2) {
        zeqkit::Ref bc(refs->dyBC.Peek(self));
        const int t = bc ? PyObject_IsTrue(bc.get()) : 0;
        if (t != 0) return t < 0 ? -1 : 0;
    }
    if (!refs->dummy.Is(self)) {
        const int csds =
            zeqkit::GuardStatus([&] { return MonFlag(mon.get(), lcmon::kMode, refs->n.isCsdsEnabled) ? 1 : 0; });
        if (csds != 0) return csds < 0 ? -1 : 0;
    }
    for (int i = 0; i < 4; ++i)
        if (given[i] && given[i] != Py_None && kSet[i]->Set(self, given[i]) < 0) return -1;
    // The update time renewed in place: one stamp whose two parts are atomics.
    const Slot* const kStamp[] = {&refs->dyUt};
    if (Slot::ReadMany(self, kStamp, 1, [](PyObject* const* v) {
            if (!v[0] || !IsStamp(v[0])) return 0;
            Restamp(v[0]);
            return 1;
        }))
        return 0;
    return FreshStamp(self);
}

// DynReport of a phase alone (xphaseID_ given, the other three unchanged),
// the report of every phase set (twice a message): for a native monitor one
// slot replaced in the record's section, without the walk over the four
// fields; anything else (another monitor, a phase of None, a clean-up mark
// to be asked its truth) as DynReport does it. self: a record the caller
// found not to be the placeholder, so the enabled mode takes no report.
int PhaseReport(PyObject* self, PyObject* xph) {
    const int seen = SeenMonitor();
    if (seen == 0 || seen == 2) return 0;
    PyObject* const a[4] = {nullptr, xph, nullptr, nullptr};
    if (seen == 3 || xph == Py_None) return DynReport(self, a);
    PyObject* old = nullptr;
    const int done = Slot::ReadMany(self, ReportReads(), 3, [&](PyObject* const* v) {
        return ReportInSection(v, [&] { old = refs->dyXph.ExchangeHeld(self, Py_NewRef(xph)); });
    });
    Py_XDECREF(old);
    if (done == 2) return DynReport(self, a);  // nothing written yet
    return done == 3 ? FreshStamp(self) : 0;
}

// The table's report (capi/lifemontlb.hpp): natively for a record of exactly
// the class while it keeps _isDummyTLB and _UpdateDynTLB.
int ApiUpdate(PyObject* rec, PyObject* eu, PyObject* xph, PyObject* tst, PyObject* clean) {
    if (Py_TYPE(rec) != reinterpret_cast<PyTypeObject*>(refs->dynCls) || !refs->dynKept.Hold()) return 0;
    if (refs->dummy.Is(rec)) return 1;  // the placeholder takes no report
    PyObject* a[4] = {eu, xph, tst, clean};
    return DynReport(rec, a) < 0 ? -1 : 1;
}
int ApiUpdatePhase(PyObject* rec, PyObject* xph) {
    if (Py_TYPE(rec) != reinterpret_cast<PyTypeObject*>(refs->dynCls) || !refs->dynKept.Hold()) return 0;
    if (refs->dummy.Is(rec)) return 1;  // the placeholder takes no report
    return PhaseReport(rec, xph) < 0 ? -1 : 1;
}

PyObject* DyUpdate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgsOf("_UpdateDynTLB", kUpdateNames, 0, args, nargsf, kwnames, a)) return nullptr;
    if (DynReport(self, a) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* DyCreateCease(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_CreateCeaseTLB", {"md_", "bEnding_"}, 2, args, nargsf, kwnames, a)) return nullptr;
    return Guard([&]() -> py::object {
        py::object mon = Registered(refs->dynMon);
        if (DynCleanedUpWith(self, mon)) return py::none();
        if (mon.is_none() || MonIsDummy(mon.ptr())) return py::none();
        py::object tst = Get(refs->dyTst, self);
        py::object emblem = tst.is_none()                        ? py::none()
                            : IsType(tst.ptr(), refs->staticCls) ? Get(refs->stTb, tst.ptr())
                                                                 : Attr(tst.ptr(), refs->n.taskEmblem);
        py::object tid = emblem.is_none() ? py::none() : Attr(emblem.ptr(), refs->n.dtaskUID);
        PyObject* cargs[] = {mon.ptr(), tid.ptr(), a[0], a[1]};
        return Own(PyObject_VectorcallMethod(refs->n.createCeaseTLB, cargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
    });
}

PyObject* DyToString(PyObject* self, PyObject*) {
    return Guard([&]() -> py::object {
        py::object mon = Registered(refs->dynMon);
        if (!DynValidWith(self, mon)) return py::none();
        py::object tst = Get(refs->dyTst, self);
        py::object st = Get(refs->dySt, self);
        return FormatText("eLcTLB_ToString_002", {StaticTaskName(tst.ptr()), st});
    });
}

PyObject* DyCleanUp(PyObject* self, PyObject*) {
    return Guard([&] {
        if (refs->dyTst.IsNone(self)) return py::none();
        for (const Slot* s : {&refs->dyBC, &refs->dySt, &refs->dyUt, &refs->dyTst, &refs->dyXrn, &refs->dyXph})
            Set(*s, self, Py_None);
        return py::none();
    });
}

PyMethodDef kDynMethods[] = {
    {"__init__", ZEQ_FASTCALL(DyInit), METH_FASTCALL | METH_KEYWORDS, "A record over the task's static record."},
    {"_UpdateDynTLB", ZEQ_FASTCALL(DyUpdate), METH_FASTCALL | METH_KEYWORDS,
     "_UpdateDynTLB(euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None): a report of the task."},
    {"_CreateCeaseTLB", ZEQ_FASTCALL(DyCreateCease), METH_FASTCALL | METH_KEYWORDS,
     "_CreateCeaseTLB(md_, bEnding_): the task's cease record from the monitor, or None."},
    {"_ToString", DyToString, METH_NOARGS, "Text form; None when invalid."},
    {"_CleanUp", DyCleanUp, METH_NOARGS, "Drops every field; the static record is not touched."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------ class-wide operations

// Stores a registration and mirrors it in the class attribute of its name.
void Register(zeqkit::AtomicRef& slot, PyObject* cls, PyObject* attr, PyObject* mon) {
    LoadMonitorApi(mon);
    slot.Store(mon);
    if (PyObject_SetAttr(cls, attr, mon) < 0) throw py::error_already_set();
}

py::object CreateTLB(py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    py::object mon = Registered(refs->dynMon);
    if (mon.is_none()) return py::none();
    if (MonIsDummy(mon.ptr())) return Registered(refs->dummy);
    PyObject* cargs[] = {mon.ptr(), tskInst_.ptr(), tskBadg_.ptr(), xcard_.ptr(), bUTask_.ptr()};
    py::object tlb = Own(PyObject_VectorcallMethod(refs->n.createTLB, cargs, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   nullptr));
    if (tlb.is_none()) return py::none();
    return Attr(tlb.ptr(), refs->n.lcDynamicTLB);
}

void CreateDummy() {
    zeqkit::ReentrantGuard lock(refs->dummyLock);
    if (refs->dummy.IsSet()) return;
    py::object d = Own(PyObject_CallNoArgs(refs->dummyCls));
    refs->dummy.Store(d.ptr());
    if (PyObject_SetAttr(refs->dynCls, refs->n.dtlb, d.ptr()) < 0) throw py::error_already_set();
}

void CleanUpDummy() {
    zeqkit::ReentrantGuard lock(refs->dummyLock);
    py::object d = Registered(refs->dummy);
    if (d.is_none()) return;
    Own(PyObject_CallMethodNoArgs(d.ptr(), refs->n.cleanUp));
    refs->dummy.Store(nullptr);
    if (PyObject_SetAttr(refs->dynCls, refs->n.dtlb, Py_None) < 0) throw py::error_already_set();
}

}  // namespace

// ------------------------------------------------------------ queries for the monitor record

bool DynIsCleanedUp(PyObject* td) {
    if (IsType(td, refs->dynCls)) return DynCleanedUpWith(td, Registered(refs->dynMon));
    return AttrTrue(td, refs->n.isCleanedUp);
}
bool DynIsRunning(PyObject* td) {
    if (IsType(td, refs->dynCls)) return DynStatePred(td, refs->n.isRunning);
    return AttrTrue(td, refs->n.isRunning);
}
bool DynIsTerminated(PyObject* td) {
    if (IsType(td, refs->dynCls)) return DynStatePred(td, refs->n.isTerminated);
    return AttrTrue(td, refs->n.isTerminated);
}
py::object DynStatic(PyObject* td) {
    return IsType(td, refs->dynCls) ? Get(refs->dyTst, td) : Attr(td, refs->n.lcStaticTLB);
}
py::object DynTaskStatus(PyObject* td) {
    return IsType(td, refs->dynCls) ? Get(refs->dySt, td) : Attr(td, refs->n.taskStatus);
}
py::object DynXrNumber(PyObject* td) {
    return IsType(td, refs->dynCls) ? Get(refs->dyXrn, td) : Attr(td, refs->n.xrNumber);
}

void DefineStaticAndDynamic(py::module_& m, const py::object& slotsBase) {
    const py::handle none = py::none();
    {
        zeqkit::ClassBuilder b(m, "_LcStaticTLB", py::make_tuple(slotsBase));
        b.Slots({"__bU", "__tb", "__xc"});
        b.Method("__init__", &StaticInit, py::arg("self"), py::arg("tskBadg_"), py::arg("xcard_"),
                 py::arg("bUTask_"));
        b.Method("_ToString", &StaticToString, py::arg("self"));
        b.Method("_CleanUp", &StaticCleanUp, py::arg("self"));
        py::object cls = b.Build();
        refs->staticCls = zeqkit::Keep(cls);
        BindSlots(cls.ptr(), "_LcStaticTLB", {{&refs->stBU, "__bU"}, {&refs->stTb, "__tb"}, {&refs->stXc, "__xc"}});
        zeqkit::AddGetSets(cls.ptr(), kStaticGetSets);
    }
    py::object dyn;
    {
        zeqkit::ClassBuilder b(m, "_LcDynamicTLB", py::make_tuple(slotsBase));
        b.Slots({"__st", "__bC", "__ut", "__tst", "__xph", "__xrn"});
        b.Attr("__sgltn", none);
        b.Attr("_dtlb", none);
        b.Static("_GetDummyTLB", []() { return Registered(refs->dummy); });
        b.Static("_CreateTLB", &CreateTLB, py::arg("tskInst_"), py::arg("tskBadg_"), py::arg("xcard_"),
                 py::arg("bUTask_") = false);
        b.Static("_SetLcMonitorImpl", [](py::handle lifeMonImpl_) {
            Register(refs->dynMon, refs->dynCls, refs->n.sgltnDyn, lifeMonImpl_.ptr());
        }, py::arg("lifeMonImpl_"));
        dyn = b.Build();
        zeqkit::AllocInSharedBlocks(dyn.ptr());  // made on the task's own thread
        refs->dynCls = zeqkit::Keep(dyn);
        BindSlots(dyn.ptr(), "_LcDynamicTLB", {{&refs->dySt, "__st"}, {&refs->dyBC, "__bC"}, {&refs->dyUt, "__ut"},
                                               {&refs->dyTst, "__tst"}, {&refs->dyXph, "__xph"}, {&refs->dyXrn, "__xrn"}});
        zeqkit::AddMethods(dyn.ptr(), kDynMethods);
        zeqkit::AddGetSets(dyn.ptr(), kDynGetSets);
        refs->dynKept.Bind(reinterpret_cast<PyTypeObject*>(dyn.ptr()), {"_isDummyTLB", "_UpdateDynTLB"});
    }
    {
        zeqkit::ClassBuilder b(m, "_LcDummyDynamicTLB", py::make_tuple(dyn));
        b.Attr("__slots__", py::tuple());
        b.Method("__init__", [](py::handle self) {
            Own(PyObject_CallMethod(refs->dynCls, "__init__", "OO", self.ptr(), Py_None));
        }, py::arg("self"));
        b.Static("_CreateDummyTLB", &CreateDummy);
        b.Static("_CleanUpDummyTLB", &CleanUpDummy);
        refs->dummyCls = zeqkit::Keep(b.Build());
    }
    Refs& r = *refs;
    r.api.version = zeqkit::capi::kLifeMonTlbApiVersion;
    r.api.dynamicType = reinterpret_cast<PyTypeObject*>(r.dynCls);
    r.api.Update = &ApiUpdate;
    r.api.UpdatePhase = &ApiUpdatePhase;
    if (zeqkit::PublishApi(m.ptr(), &r.api, zeqkit::capi::kLifeMonTlbApiName) < 0) throw py::error_already_set();
}

}  // namespace lmt
