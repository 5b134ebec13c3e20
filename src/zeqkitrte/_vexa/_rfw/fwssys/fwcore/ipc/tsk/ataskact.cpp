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
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object baseTools;   // _BaseTools
    py::object taskTools;   // _TaskTools
    py::object pyThread;    // _PyThread
    py::object taskStatus;  // _TaskStatus
    py::object vlogport;    // module vlogport
    py::object codeVUE12;   // _EFwErrorCode.VUE_00012
    zeqkit::TextDb text;
    py::object opStart, opRestart, opStop, opCancel, opJoin;
    py::object ctNA, ctIgnore, ctSync, ctASync;
    ClassHandle opCls, ctCls;
};
Refs* R = nullptr;

// Slots (mangled names of the class body's private members).
constexpr const char* kId = "_ATaskActPreCheck__id";
constexpr const char* kIdct = "_ATaskActPreCheck__idct";
constexpr const char* kTst = "_ATaskActPreCheck__tst";
constexpr const char* kDht = "_ATaskActPreCheck__dht";
constexpr const char* kBE = "_ATaskActPreCheck__bE";

// A slot's value, or None while it was never set.
py::object Slot(py::handle self, const char* name) {
    PyObject* v = PyObject_GetAttrString(self.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool CheckedInstance(py::handle obj, py::handle cls) {
    return Truth(R->baseTools.attr("_IsInstance")(obj, cls, py::arg("bThrowx_") = true));
}

bool ThreadQuery(const char* query, py::handle thrd) { return Truth(R->taskTools.attr(query)(thrd)); }

// Integer value of a task state (an integer enumeration member).
long StateValue(py::handle st) {
    const long v = PyLong_AsLong(st.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The decision table: operation x task state x thread classification.
py::object Decide(py::handle op, long state, bool own, bool joinable) {
    const bool initialized = state == 0;
    const bool pendingRun = state == 1;
    const bool running = state == 2;
    const bool terminated = state >= 3 && state <= 5;
    const bool terminating = state > 5;
    const py::object& syncOrAsync = own ? R->ctSync : R->ctASync;
    const py::object& joinCell = own ? R->ctIgnore : (joinable ? R->ctSync : R->ctNA);
    if (op.is(R->opStart)) return initialized ? syncOrAsync : R->ctNA;
    if (op.is(R->opRestart)) return (initialized || pendingRun || terminated) ? syncOrAsync : R->ctNA;
    if (op.is(R->opStop) || op.is(R->opCancel)) return running ? R->ctSync : R->ctIgnore;
    if (op.is(R->opJoin)) return (running || terminating) ? joinCell : R->ctIgnore;
    return R->ctNA;
}

py::object Update(py::handle self, py::object taskOpID_, py::object bReportErr_) {
    py::object tst = Slot(self, kTst);
    if (tst.is_none()) return R->ctNA;
    if (!taskOpID_.is_none()) {
        if (!CheckedInstance(taskOpID_, R->opCls.get())) return R->ctNA;
        self.attr(kId) = taskOpID_;
    }
    py::object op = Slot(self, kId);
    if (op.is_none()) {
        self.attr(kIdct) = R->ctNA;
        return R->ctNA;
    }
    py::object state = py::none();
    if (Truth(tst.attr("isValid"))) state = tst.attr("_GetStateID")();
    if (state.is_none()) {
        self.attr(kIdct) = R->ctNA;
        return R->ctNA;
    }
    py::object dht = Slot(self, kDht);
    const bool own = ThreadQuery("IsCurPyThread", dht);
    const bool main = ThreadQuery("IsMainPyThread", dht);
    const bool startup = ThreadQuery("IsStartupThread", dht);
    const bool joinable = own || (!startup && !main);
    py::object res = Decide(op, StateValue(state), own, joinable);
    if (res.is(R->ctNA) && Truth(bReportErr_)) R->vlogport.attr("_LogOEC")(false, R->codeVUE12);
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
        R->opCls = cls;
        for (auto [q, member] : {std::pair{"isStart", "eStart"}, {"isRestart", "eRestart"}, {"isStop", "eStop"},
                                 {"isCancel", "eCancel"}, {"isJoin", "eJoin"}}) {
            b.Property(q, [cls, member](py::handle self) { return self.is(cls.attr(member)); });
        }
        b.Build({unique});
    }
    {
        ClassBuilder b(m, "_EATaskActCTID", py::make_tuple(fwIntEnum));
        b.Attr("eNA", py::int_(-1));
        b.Attr("eIgnore", py::int_(0));
        b.Attr("eSyncOP", py::int_(1));
        b.Attr("eASyncOP", py::int_(2));
        const ClassHandle cls = b.handle();
        R->ctCls = cls;
        for (auto [q, member] : {std::pair{"isNotApplicable", "eNA"}, {"isIgnorable", "eIgnore"},
                                 {"isSynchronous", "eSyncOP"}, {"isASynchronous", "eASyncOP"}}) {
            b.Property(q, [cls, member](py::handle self) { return self.is(cls.attr(member)); });
        }
        b.Build({unique});
    }
    const py::object op = R->opCls.get();
    R->opStart = op.attr("eStart");
    R->opRestart = op.attr("eRestart");
    R->opStop = op.attr("eStop");
    R->opCancel = op.attr("eCancel");
    R->opJoin = op.attr("eJoin");
    const py::object ct = R->ctCls.get();
    R->ctNA = ct.attr("eNA");
    R->ctIgnore = ct.attr("eIgnore");
    R->ctSync = ct.attr("eSyncOP");
    R->ctASync = ct.attr("eASyncOP");
}

void DefinePreCheck(py::module_& m, py::handle absSlotsObject, py::handle override_) {
    ClassBuilder b(m, "_ATaskActPreCheck", py::make_tuple(absSlotsObject));
    b.Slots({"__id", "__idct", "__tst", "__dht", "__bE"});
    const py::object base = py::reinterpret_borrow<py::object>(absSlotsObject);

    b.Method("__init__", [base](py::handle self, py::object taskOpID_, py::object tskState_, py::object dhThrd_,
                                py::object bEnclHThrd_, py::object bReportErr_) {
        base.attr("__init__")(self);
        for (const char* s : {kId, kIdct, kTst, kDht, kBE}) self.attr(s) = py::none();
        if (!CheckedInstance(taskOpID_, R->opCls.get()) || !CheckedInstance(tskState_, R->taskStatus) ||
            !CheckedInstance(dhThrd_, R->pyThread)) {
            self.attr("CleanUp")();
            return;
        }
        self.attr(kBE) = bEnclHThrd_;
        self.attr(kId) = taskOpID_;
        self.attr(kDht) = dhThrd_;
        self.attr(kTst) = tskState_;
        self.attr(kIdct) = R->ctNA;
        Update(self, py::none(), bReportErr_);
    }, py::arg("self"), py::arg("taskOpID_"), py::arg("tskState_"), py::arg("dhThrd_"), py::arg("bEnclHThrd_"),
       py::arg("bReportErr_") = true);

    auto query = [](const char* member) {
        return [member](py::handle self) {
            py::object ct = Slot(self, kIdct);
            return !ct.is_none() && ct.is(R->ctCls.attr(member));
        };
    };
    b.Property("isNotApplicable", query("eNA"));
    b.Property("isIgnorable", query("eIgnore"));
    b.Property("isSynchronous", query("eSyncOP"));
    b.Property("isASynchronous", query("eASyncOP"));

    b.Method("Update", &Update, py::arg("self"), py::arg("taskOpID_") = py::none(), py::arg("bReportErr_") = true);

    b.Static("IsJoinableHostThread", [](py::object hostThrd_) {
        const int r = PyObject_IsInstance(hostThrd_.ptr(), R->pyThread.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) return false;
        return !ThreadQuery("IsCurPyThread", hostThrd_) && !ThreadQuery("IsStartupThread", hostThrd_);
    }, py::arg("hostThrd_"));

    auto overriding = [&b, override_](const char* name, py::cpp_function fn) {
        b.Attr(name, override_(zeqkit::AsMethod(fn)));
    };
    overriding("_ToString", py::cpp_function([](py::handle self) -> py::object {
        py::object op = Slot(self, kId);
        if (op.is_none()) return py::none();
        py::object ct = Slot(self, kIdct);
        py::object fmt = R->text.Raw("eMisc_Shared_FmtStr_001");
        return fmt.attr("format")(op.attr("name"), ct.is_none() ? py::object(py::none()) : ct.attr("name"));
    }, py::name("_ToString")));
    overriding("_CleanUp", py::cpp_function([](py::handle self) {
        for (const char* s : {kBE, kId, kDht, kTst, kIdct}) self.attr(s) = py::none();
    }, py::name("_CleanUp")));
    b.Build();
}

}  // namespace

PYBIND11_MODULE(ataskact, m, py::mod_gil_not_used()) {
    m.doc() = "Task-operation pre-check: the decision whether and how a task operation is carried out.";
    R = new Refs();
    using zeqkit::ImportFrom;
    py::object fwIntEnum = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    py::object override_ = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "override");
    py::object absSlotsObject = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    py::object codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    R->codeVUE12 = codes.attr("VUE_00012");
    R->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = R->vlogport;
    R->baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    R->taskTools = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    R->pyThread = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_PyThread");
    R->taskStatus = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    m.attr("_CoreTDbEngine") = R->text.Engine();
    m.attr("_ECoreTextID") = R->text.Ids();
    DefineEnums(m, fwIntEnum, zeqkit::StdAttr("enum", "unique"));
    DefinePreCheck(m, absSlotsObject, override_);
}
