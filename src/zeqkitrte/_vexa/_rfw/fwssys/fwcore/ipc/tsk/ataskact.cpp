// Task-operation pre-check: whether a start, restart, stop, cancel or join
// request makes sense in the task's current state and from the calling
// thread, and how it is to be carried out.
//
//   _EATaskActID        the requested operation
//   _EATaskActCTID      the result (call type) of one evaluation
//   _ATaskActPreCheck   one pre-check: built for an operation, a task state
//                       object and the task's host thread; evaluated at once
//                       and again by Update, possibly for another operation
//
// A pre-check has no lock of its own: it is used by one thread at a time (its
// creator, or the thread it was handed to together with the operation), which
// re-evaluates it before acting. The task state is read through the state
// object, which takes the task-state mutex itself. Refusals by the decision
// table are reported by code (non-fatal) when reporting is asked for.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

// Module-wide Python objects, filled during module initialisation and read by the functions below.
// The op* and ct* members hold the enumeration members themselves, so an evaluation compares by
// identity and needs no attribute lookup.
struct Refs {
    py::object baseTools;   // _BaseTools
    py::object taskTools;   // _TaskTools
    py::object pyThread;    // _PyThread
    py::object taskStatus;  // _TaskStatus
    py::object vlogport;    // module vlogport
    zeqkit::CodeReport report;
    zeqkit::TextDb text;
    py::object opStart, opRestart, opStop, opCancel, opJoin;
    py::object ctNA, ctIgnore, ctSync, ctASync;
    ClassHandle opCls, ctCls;
};
zeqkit::ModuleState<Refs> refs;

// Slots (mangled names of the class body's private members).
constexpr const char* kId = "_ATaskActPreCheck__id";
constexpr const char* kIdct = "_ATaskActPreCheck__idct";
constexpr const char* kTst = "_ATaskActPreCheck__tst";
constexpr const char* kDht = "_ATaskActPreCheck__dht";
constexpr const char* kBE = "_ATaskActPreCheck__bE";

// A slot's value, or None while it was never set.
py::object Slot(py::handle self, const char* name) {
    // A declared slot that was never assigned raises AttributeError, which is turned into None
    // here. Other exceptions are passed on, so a real failure is not mistaken for an empty slot.
    PyObject* v = PyObject_GetAttrString(self.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool CheckedInstance(py::handle obj, py::handle cls) {
    return Truth(refs->baseTools.attr("_IsInstance")(obj, cls, py::arg("bThrowx_") = true));
}

bool ThreadQuery(const char* query, py::handle thrd) { return Truth(refs->taskTools.attr(query)(thrd)); }

// Integer value of a task state (an integer enumeration member).
long StateValue(py::handle st) {
    const long v = PyLong_AsLong(st.ptr());
    // -1 is both a possible value and the error return of PyLong_AsLong, so only a pending Python
    // exception marks a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The decision table: operation x task state x thread classification.
py::object Decide(py::handle op, long state, bool own, bool joinable) {
    // The numeric values split the states into groups: 0, 1 and 2 stand alone, 3 to 5 count as
    // terminated, and anything above 5 as terminating. Renumbering the state enumeration would
    // silently shift these groups.
    const bool initialized = state == 0;
    const bool pendingRun = state == 1;
    const bool running = state == 2;
    const bool terminated = state >= 3 && state <= 5;
    const bool terminating = state > 5;
    // The host thread itself carries the operation out synchronously; a request from another
    // thread becomes asynchronous. Example: restart in state 4 gives eSyncOP on the host thread
    // and eASyncOP elsewhere, while start in state 4 gives eNA.
    const py::object& syncOrAsync = own ? refs->ctSync : refs->ctASync;
    // A thread cannot wait for its own end, so a join from the host thread is ignorable. For other
    // callers joinable decides between a synchronous wait and a refusal.
    const py::object& joinCell = own ? refs->ctIgnore : (joinable ? refs->ctSync : refs->ctNA);
    if (op.is(refs->opStart)) return initialized ? syncOrAsync : refs->ctNA;
    if (op.is(refs->opRestart)) return (initialized || pendingRun || terminated) ? syncOrAsync : refs->ctNA;
    // Stop and cancel are never refused: outside the running state there is nothing to do, so they
    // are ignorable and cause no report.
    if (op.is(refs->opStop) || op.is(refs->opCancel)) return running ? refs->ctSync : refs->ctIgnore;
    // Join matters only while the task runs or is terminating. In state 1 or 4, for example, the
    // result is eIgnore whatever the calling thread.
    if (op.is(refs->opJoin)) return (running || terminating) ? joinCell : refs->ctIgnore;
    return refs->ctNA;
}

// Evaluates the stored operation, or first replaces it with the one passed in, then combines the
// current task state with a fresh thread classification. The result is both returned and kept for
// the query properties, except on the first two early returns, which leave the kept result as it
// was.
py::object Update(py::handle self, py::object taskOpID_, py::object bReportErr_) {
    py::object tst = Slot(self, kTst);
    // No state object means the pre-check was refused at construction or has been cleaned up.
    // Passing a new operation does not revive it.
    if (tst.is_none()) return refs->ctNA;
    if (!taskOpID_.is_none()) {
        if (!CheckedInstance(taskOpID_, refs->opCls.get())) return refs->ctNA;
        // The new operation replaces the stored one for good, so a later call without an operation
        // evaluates this one again.
        self.attr(kId) = taskOpID_;
    }
    py::object op = Slot(self, kId);
    if (op.is_none()) {
        self.attr(kIdct) = refs->ctNA;
        return refs->ctNA;
    }
    // An invalid state object is not asked for its state. It is treated like a missing state: the
    // result becomes eNA, without a report.
    py::object state = py::none();
    if (Truth(tst.attr("isValid"))) state = tst.attr("_GetStateID")();
    if (state.is_none()) {
        self.attr(kIdct) = refs->ctNA;
        return refs->ctNA;
    }
    py::object dht = Slot(self, kDht);
    // The classification is done on each call because it depends on the caller: the same pre-check
    // can turn from eASyncOP to eSyncOP once it is evaluated on the host thread.
    const bool own = ThreadQuery("IsCurPyThread", dht);
    const bool main = ThreadQuery("IsMainPyThread", dht);
    const bool startup = ThreadQuery("IsStartupThread", dht);
    const bool joinable = own || (!startup && !main);
    py::object res = Decide(op, StateValue(state), own, joinable);
    // Only a refusal from the decision table reaches this report; an ignorable request is not an
    // error and stays silent.
    if (res.is(refs->ctNA) && Truth(bReportErr_)) refs->report(false, "VUE_00012");
    self.attr(kIdct) = res;
    return res;
}

void DefineEnums(py::module_& m, py::handle fwIntEnum, py::handle unique) {
    {
        ClassBuilder b(m, "_EATaskActID", py::make_tuple(fwIntEnum));
        b.Attr("eStart", py::int_(0));
        b.Attr("eRestart", py::int_(1));
        b.Attr("eStop", py::int_(2));
        b.Attr("eCancel", py::int_(3));
        b.Attr("eJoin", py::int_(4));
        const ClassHandle cls = b.handle();
        refs->opCls = cls;
        for (auto [q, member] : {std::pair{"isStart", "eStart"}, {"isRestart", "eRestart"}, {"isStop", "eStop"},
                                 {"isCancel", "eCancel"}, {"isJoin", "eJoin"}}) {
            b.Property(q, [cls, member](py::handle self) { return self.is(cls.attr(member)); });
        }
        // The unique decorator rejects two names with one value. Such names would be the same
        // enumeration member, and the identity tests could not tell them apart.
        b.Build({unique});
    }
    {
        ClassBuilder b(m, "_EATaskActCTID", py::make_tuple(fwIntEnum));
        b.Attr("eNA", py::int_(-1));
        b.Attr("eIgnore", py::int_(0));
        b.Attr("eSyncOP", py::int_(1));
        b.Attr("eASyncOP", py::int_(2));
        const ClassHandle cls = b.handle();
        refs->ctCls = cls;
        for (auto [q, member] : {std::pair{"isNotApplicable", "eNA"}, {"isIgnorable", "eIgnore"},
                                 {"isSynchronous", "eSyncOP"}, {"isASynchronous", "eASyncOP"}}) {
            b.Property(q, [cls, member](py::handle self) { return self.is(cls.attr(member)); });
        }
        b.Build({unique});
    }
    // The members are fetched only after Build, when the enumeration class has turned the plain
    // integers given above into its members. The decision table relies on these exact objects.
    const py::object op = refs->opCls.get();
    refs->opStart = op.attr("eStart");
    refs->opRestart = op.attr("eRestart");
    refs->opStop = op.attr("eStop");
    refs->opCancel = op.attr("eCancel");
    refs->opJoin = op.attr("eJoin");
    const py::object ct = refs->ctCls.get();
    refs->ctNA = ct.attr("eNA");
    refs->ctIgnore = ct.attr("eIgnore");
    refs->ctSync = ct.attr("eSyncOP");
    refs->ctASync = ct.attr("eASyncOP");
}

void DefinePreCheck(py::module_& m, py::handle absSlotsObject, py::handle override_) {
    ClassBuilder b(m, "_ATaskActPreCheck", py::make_tuple(absSlotsObject));
    b.Slots({"__id", "__idct", "__tst", "__dht", "__bE"});
    const py::object base = py::reinterpret_borrow<py::object>(absSlotsObject);

    b.Method("__init__", [base](py::handle self, py::object taskOpID_, py::object tskState_, py::object dhThrd_,
                                py::object bEnclHThrd_, py::object bReportErr_) {
        base.attr("__init__")(self);
        // The slots are set before the arguments are checked, so a refused object is still
        // readable: its queries all answer False and Update returns eNA.
        for (const char* s : {kId, kIdct, kTst, kDht, kBE}) self.attr(s) = py::none();
        if (!CheckedInstance(taskOpID_, refs->opCls.get()) || !CheckedInstance(tskState_, refs->taskStatus) ||
            !CheckedInstance(dhThrd_, refs->pyThread)) {
            self.attr("CleanUp")();
            return;
        }
        self.attr(kBE) = bEnclHThrd_;
        self.attr(kId) = taskOpID_;
        self.attr(kDht) = dhThrd_;
        self.attr(kTst) = tskState_;
        self.attr(kIdct) = refs->ctNA;
        // The operation and the state object must be stored before this call, since None as the
        // operation means the stored one. The return value is dropped because the kept result
        // serves the queries.
        Update(self, py::none(), bReportErr_);
    }, py::arg("self"), py::arg("taskOpID_"), py::arg("tskState_"), py::arg("dhThrd_"), py::arg("bEnclHThrd_"),
       py::arg("bReportErr_") = true);

    auto query = [](const char* member) {
        return [member](py::handle self) {
            // Without a kept result all four queries answer False, including isNotApplicable. That
            // sets a cleaned-up pre-check apart from one evaluated to eNA.
            py::object ct = Slot(self, kIdct);
            return !ct.is_none() && ct.is(refs->ctCls.attr(member));
        };
    };
    b.Property("isNotApplicable", query("eNA"));
    b.Property("isIgnorable", query("eIgnore"));
    b.Property("isSynchronous", query("eSyncOP"));
    b.Property("isASynchronous", query("eASyncOP"));

    b.Method("Update", &Update, py::arg("self"), py::arg("taskOpID_") = py::none(), py::arg("bReportErr_") = true);

    b.Static("IsJoinableHostThread", [](py::object hostThrd_) {
        // An object of another type simply answers False, while an exception raised by the type
        // test itself is passed on.
        const int r = PyObject_IsInstance(hostThrd_.ptr(), refs->pyThread.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) return false;
        return !ThreadQuery("IsCurPyThread", hostThrd_) && !ThreadQuery("IsStartupThread", hostThrd_);
    }, py::arg("hostThrd_"));

    auto overriding = [&b, override_](const char* name, py::object fn) {
        b.Attr(name, override_(zeqkit::AsMethod(fn)));
    };
    overriding("_ToString", zeqkit::Function("_ToString", [](py::handle self) -> py::object {
        py::object op = Slot(self, kId);
        // Without an operation there is nothing to format, so None is returned instead of a text.
        if (op.is_none()) return py::none();
        py::object ct = Slot(self, kIdct);
        py::object fmt = refs->text.Raw("eMisc_Shared_FmtStr_001");
        return fmt.attr("format")(op.attr("name"), ct.is_none() ? py::object(py::none()) : ct.attr("name"));
    }));
    overriding("_CleanUp", zeqkit::Function("_CleanUp", [](py::handle self) {
        // Dropping the references releases the state object and the host thread, and the empty
        // state slot makes later Update calls return eNA.
        for (const char* s : {kBE, kId, kDht, kTst, kIdct}) self.attr(s) = py::none();
    }));
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(ataskact, m) {
    m.doc() = "Task-operation pre-check: the decision whether and how a task operation is carried out.";
    // The holder must exist before anything is stored in it, and the imports below must precede
    // the class definitions that use them.
    refs.Create();
    using zeqkit::ImportFrom;
    py::object fwIntEnum = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    py::object override_ = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    py::object absSlotsObject = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    refs->baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    refs->taskTools = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    refs->pyThread = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_PyThread");
    refs->taskStatus = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    m.attr("_CoreTDbEngine") = refs->text.Engine();
    m.attr("_ECoreTextID") = refs->text.Ids();
    DefineEnums(m, fwIntEnum, zeqkit::StdAttr("enum", "unique"));
    DefinePreCheck(m, absSlotsObject, override_);
}
