// Lifecycle definitions, second part: the abstract lifecycle state, guard
// and proxy. Their bodies are neutral (False for the state queries of the
// lifecycle state, None elsewhere); the lifecycle components and test doubles
// derive from them and override each member whole. All three are
// owner-protected objects without fields of their own. Nothing here takes a
// lock or keeps state besides the class attribute _sgltn of the guard and of
// the proxy.
#include "lifedefines_ifs.hpp"

#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <zeqkit/fastcall.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace zeqkit::lifedefines {

namespace {

// A neutral operation: its parameter names, how many of them are required
// (the others default to None, or to False where listed) and its answer.
struct NeutralOp {
    std::string name;
    std::vector<std::string> params;
    std::size_t nRequired;
    PyObject* answer;
    std::vector<const char*> names;  // the parameter names, for binding
};

// Binds the arguments after the object (so that a wrong call raises the
// interpreter's TypeError, as for a method of a class body) and answers.
PyObject* CallNeutral(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    auto* op = static_cast<NeutralOp*>(PyCapsule_GetPointer(capsule, "zeqkit.lifedefines.neutral"));
    if (!op) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::vector<PyObject*> bound(op->names.size(), nullptr);
    // args[0] is the object; the operation's own arguments follow it.
    if (nargs < 1 || !BindArgsOf(op->name.c_str(), op->names, op->nRequired, args + 1, nargs - 1, kwnames,
                                 bound.data()))
        return nullptr;
    return Py_NewRef(op->answer);
}

PyMethodDef kNeutralDef = {"neutral", ZEQ_FASTCALL(CallNeutral), METH_FASTCALL | METH_KEYWORDS, nullptr};

// Adds the neutral operation to the class being built. Its defaults are
// None, or the value listed.
void Neutral(ClassBuilder& b, const char* name, std::initializer_list<const char*> required,
             std::initializer_list<const char*> optional, py::object answer) {
    auto* op = new NeutralOp{name, {}, required.size(), answer.release().ptr(), {}};  // lives with the class
    for (const char* p : required) op->params.emplace_back(p);
    for (const char* p : optional) op->params.emplace_back(p);
    for (const std::string& p : op->params) op->names.push_back(p.c_str());
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(op, "zeqkit.lifedefines.neutral", nullptr));
    if (!capsule) throw py::error_already_set();
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&kNeutralDef, capsule.ptr(), nullptr));
    if (!fn) throw py::error_already_set();
    b.Attr(name, AsMethod(fn));
}

void Prop(ClassBuilder& b, const char* name, py::object answer) {
    b.Property(name, [answer](py::handle) { return answer; });
}

}  // namespace

void DefineInterfaces(py::module_& m) {
    py::object prot = Import("_rfw.fwssys.fwcore.types.commontypes2").attr("_ProtAbsSlotsObject");
    m.attr("_ProtAbsSlotsObject") = prot;
    const py::object none = py::none();
    const py::object no = py::bool_(false);

    py::object lifeState;
    {
        ClassBuilder b(m, "_ILifeState", py::make_tuple(prot));
        b.Slots({});
        b.Method("__init__", [prot](py::handle self, py::object ppass_) { prot.attr("__init__")(self, ppass_); },
                 py::arg("self"), py::arg("ppass_"));
        for (const char* p : {"isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted",
                              "isCoreMainStarted", "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped",
                              "isCoreMainStopped", "isMainXTaskStopped", "isLcFailed", "isTaskManagerFailed",
                              "isFwCompFailed", "isCoreMainFailed", "isXTaskFailed", "isMainXTaskFailed",
                              "isMiscCompFailed", "hasLcAnyFailureState"})
            Prop(b, p, no);
        Prop(b, "lifeFrcView", none);
        Neutral(b, "HasLcCompFRC", {"lcCID_"}, {"atask_"}, no);
        Neutral(b, "GetLcCompFrcView", {"lcCID_"}, {"atask_"}, none);
        lifeState = b.Build();
    }
    {
        ClassBuilder b(m, "_ILifeGuard", py::make_tuple(lifeState));
        b.Slots({});
        b.Attr("_sgltn", none);
        const ClassHandle cls = b.handle();
        b.Method("__init__",
                 [lifeState, cls](py::handle self, py::object ppass_) {
                     lifeState.attr("__init__")(self, ppass_);
                     cls.get().attr("_sgltn") = self;
                 },
                 py::arg("self"), py::arg("ppass_"));
        Neutral(b, "_GGetLifeState", {}, {"bBypassApiLock_"}, none);
        Neutral(b, "_GSetLcOperationalState", {"lcCID_", "bStartStopFlag_"}, {"atask_"}, none);
        Neutral(b, "_GSetLcFailure", {"failedCompID_", "frcError_"},
                {"atask_", "bSkipReply_", "bInternalCall_"}, none);
        b.Build();
    }
    {
        ClassBuilder b(m, "_ILifeProxy", py::make_tuple(prot));
        b.Slots({});
        b.Attr("_sgltn", none);
        b.Method("__init__", [prot](py::handle self, py::object ppass_) { prot.attr("__init__")(self, ppass_); },
                 py::arg("self"), py::arg("ppass_"));
        for (const char* op : {"_PxyIsLifeProxyModeNormal", "_PxyIsLifeProxyModeShutdown",
                               "_PxyIsLcMonShutdownEnabled", "_PxyGetLifeProxyOperationMode",
                               "_PxyIsLifeProxyInfoAvailable", "_PxyIsLcOperable", "_PxyIsLcCoreOperable",
                               "_PxyIsMainXTaskStarted", "_PxyIsMainXTaskStopped", "_PxyIsMainXTaskFailed",
                               "_PxyIsTaskAdminAvailable", "_PxyIsTaskAdminFailed", "_PxyHasLcAnyFailureState"})
            Neutral(b, op, {}, {}, none);
        Neutral(b, "_PxyHasLcCompAnyFailureState", {"lcCID_"}, {"atask_"}, none);
        for (const char* op : {"_PxyGetCurProxyInfo", "_PxyGetTaskAdmin", "_PxyGetTTaskAdmin", "_PxyGetLifeFrcView"})
            Neutral(b, op, {}, {}, none);
        Neutral(b, "_PxyGetLcCompFrcView", {"lcCID_"}, {"atask_"}, none);
        Neutral(b, "_PxySetLcOperationalState", {"lcCID_", "bStartStopFlag_", "atask_"}, {}, none);
        Neutral(b, "_PxyNotifyLcFailure", {"failedCompID_", "frcError_"}, {"atask_"}, none);
        b.Build();
    }
}

}  // namespace zeqkit::lifedefines
