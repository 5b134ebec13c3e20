// Task-manager facade: the one way every subsystem reaches the task manager.
// _TaskManager declares the public task-management operations; each passes
// its arguments unchanged, defaults filled in, to the implementation
// operation of the same name with a leading underscore and answers its
// result unchanged (CancelTask forwards to _StopTask with the cancel flag
// set). Every argument is passed by keyword, in the order of the
// implementation operation's parameters. The implementation is a subclass that stores its one instance in the
// class attribute _theTMgrImpl; the module functions read it at each call.
//
// The facade checks nothing, logs nothing, takes no lock and keeps no state
// besides that class attribute, whose reads and writes are single reference
// stores.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// One forwarding operation: its parameters with their defaults (null for a
// required one), the implementation operation, and an argument the facade
// puts in itself (CancelTask's cancel flag) with its position.
struct ForwardOp {
    std::string name;
    PyObject* impl;  // interned implementation operation name
    std::vector<std::string> params;
    std::vector<const char*> names;  // the parameter names, for binding
    std::size_t nRequired = 0;
    std::vector<PyObject*> defaults;
    int fixedAt = -1;
    PyObject* fixed = nullptr;
    PyObject* kwnames = nullptr;  // every argument goes by keyword, in this order
};

// The most parameters an operation has (checked where each is added), so a
// call binds and hands on its arguments on the stack.
constexpr std::size_t kMaxParams = 12;

PyObject* CallForward(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    auto* op = static_cast<ForwardOp*>(PyCapsule_GetPointer(capsule, "zeqkit.taskadmin.forward"));
    if (!op) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t n = op->names.size();
    PyObject* bound[kMaxParams] = {};
    // args[0] is the object; the operation's own arguments follow it.
    if (nargs < 1 || !zeqkit::BindArgsOf(op->name.c_str(), op->names, op->nRequired, args + 1, nargs - 1, kwnames,
                                         bound))
        return nullptr;
    PyObject* callArgs[1 + kMaxParams + 1];
    std::size_t k = 0;
    callArgs[k++] = args[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<int>(i) == op->fixedAt) callArgs[k++] = op->fixed;
        callArgs[k++] = bound[i] ? bound[i] : op->defaults[i];
    }
    return PyObject_VectorcallMethod(op->impl, callArgs, 1, op->kwnames);
}

PyMethodDef kForwardDef = {"forward", ZEQ_FASTCALL(CallForward), METH_FASTCALL | METH_KEYWORDS, nullptr};

// Adds the forwarding operation name(params...) -> self._name(params...).
// A parameter written "x=" defaults to None, "x=F" to False, "x=T" to True.
void Forward(ClassBuilder& b, const char* name, std::initializer_list<const char*> params, const char* impl = nullptr,
             int fixedAt = -1, PyObject* fixed = nullptr, const char* fixedName = nullptr) {
    auto* op = new ForwardOp();  // lives with the class
    op->name = name;
    op->impl = zeqkit::Intern(impl ? impl : (std::string("_") + name).c_str());
    op->fixedAt = fixedAt;
    op->fixed = fixed;
    for (std::string p : params) {
        PyObject* d = nullptr;
        const auto eq = p.find('=');
        if (eq != std::string::npos) {
            const std::string v = p.substr(eq + 1);
            d = v == "F" ? Py_False : v == "T" ? Py_True : Py_None;
            p = p.substr(0, eq);
        }
        if (!d) ++op->nRequired;
        op->params.push_back(p);
        op->defaults.push_back(d);
    }
    if (op->params.size() > kMaxParams) throw std::logic_error("a forwarding operation with too many parameters");
    for (const std::string& p : op->params) op->names.push_back(p.c_str());
    op->kwnames = PyTuple_New(static_cast<Py_ssize_t>(op->params.size() + (fixedName ? 1 : 0)));
    if (!op->kwnames) throw py::error_already_set();
    Py_ssize_t k = 0;
    for (std::size_t i = 0; i < op->params.size(); ++i) {
        if (fixedName && static_cast<int>(i) == fixedAt) PyTuple_SET_ITEM(op->kwnames, k++, zeqkit::Intern(fixedName));
        // The implementation names the user-task connection of CreateThread utConn_.
        const char* kw = op->params[i] == "utaskConn_" ? "utConn_" : op->params[i].c_str();
        PyTuple_SET_ITEM(op->kwnames, k++, zeqkit::Intern(kw));
    }
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(op, "zeqkit.taskadmin.forward", nullptr));
    if (!capsule) throw py::error_already_set();
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&kForwardDef, capsule.ptr(), nullptr));
    if (!fn) throw py::error_already_set();
    b.Attr(name, zeqkit::AsMethod(fn));
}

}  // namespace

ZEQKIT_MODULE(taskadmin, m) {
    m.doc() = "Task-manager facade.";
    zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.iftadminimpl", "_ITMgrImpl");
    zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_ITTMgr");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskSelfCheckResultID");
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqXcpRootBase");

    ClassBuilder b(m, "_TaskManager", py::make_tuple(slotsBase));
    b.Slots({});
    b.Attr("_theTMgrImpl", py::none());
    b.Method("__init__", [slotsBase](py::handle self) { slotsBase.attr("__init__")(self); });
    // The object itself, seen as its implementation side.
    b.Property("__impl", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); });
    b.Property("isTMgrAvailable", [](py::handle self) { return self.attr("_isTMgrAvailable"); });
    Forward(b, "IsCurTask", {"taskID_"});
    Forward(b, "CreateTask", {"fwtPrf_=", "rbl_=", "taskName_=", "enclHThrd_=", "rmask_=", "delayedStartMS_=",
                              "args_=", "kwargs_=", "tpAttrs_=", "bStart_=F", "tskOpPCheck_="});
    Forward(b, "CreateThread", {"fwthrdPrf_=", "utaskConn_=", "taskName_=", "enclHThrd_=", "bStart_=",
                                "thrdTgtCIF_=", "args_=", "kwargs_=", "tpAttrs_=", "tskOpPCheck_="});
    Forward(b, "GetCurTaskEmblem", {});
    Forward(b, "GetTask", {"taskID_", "bDoWarn_=T"});
    Forward(b, "GetTaskID", {"taskName_"});
    Forward(b, "GetTaskEmblem", {"taskID_", "bDoWarn_=T"});
    Forward(b, "GetTaskError", {"taskID_="});
    Forward(b, "StartTask", {"taskID_", "tskOpPCheck_="});
    Forward(b, "StopTask", {"taskID_", "bCancel_=F", "bRemoveTask_=T", "tskOpPCheck_="});
    Forward(b, "CancelTask", {"taskID_", "bRemoveTask_=T", "tskOpPCheck_="}, "_StopTask", 1, Py_True, "bCancel_");
    Forward(b, "JoinTask", {"taskID_", "timeout_=", "tskOpPCheck_="});
    Forward(b, "SelfCheckTask", {"taskID_"});
    Forward(b, "StartUTask", {"utConn_", "tskOpPCheck_="});
    Forward(b, "StopUTask", {"utConn_", "bCancel_=F", "bCleanupDriver_=T", "tskOpPCheck_="});
    Forward(b, "JoinUTask", {"utConn_", "timeout_=", "tskOpPCheck_="});
    py::object cls = b.Build();

    zeqkit::Def(m, "_TaskAdmin", [cls]() { return cls.attr("_theTMgrImpl"); });
    zeqkit::Def(m, "_TTaskAdmin", [cls]() { return cls.attr("_theTMgrImpl"); });
}
