// The live view of the run-time configuration that user code reads
// (_RteConfig): bound once, when it is made, to the process-wide
// configuration of that moment (made on demand, never frozen by the view),
// it copies nothing and reads the configuration's member of the same name
// with a leading underscore at every query, unchanged. A view of a
// configuration that was cleaned up answers what the configuration answers
// then (False, and the empty text); a later view binds to the new one.
//
// Made once per request for the configuration: a cold path.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/apiclass.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::CallMethodVec;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr const char* kProperties[] = {
    "isValid",
    "isAutoStopEnabled",
    "isForcedAutoStopEnabled",
    "isTerminalModeEnabled",
    "isSubSystemMessagingDisabled",
    "isSubSystemMultiProcessingDisabled",
    "isExceptionTrackingOfChildProcessesDisabled",
    "isLogRDConsoleSinkDisabled",
    "isLogRDFileSinkEnabled",
    "isLogRDTcpSinkEnabled",
};
constexpr int kCount = sizeof(kProperties) / sizeof(kProperties[0]);

struct Refs {
    zeqkit::SlotFields fields;      // __i
    PyObject* coreCls = nullptr;    // _CoreRteConfig
    PyObject* ifInit = nullptr;     // IRteConfig.__init__
    PyObject* members[kCount] = {}; // "_isValid", ...
    PyObject* sGetInstance = nullptr;
    PyObject* sStr = nullptr;
};
zeqkit::ModuleState<Refs> refs;

PyObject* Init(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (!zeqkit::BindArgs("__init__", {}, 0, args, nargsf, kwnames, nullptr)) return nullptr;
    // A view is bound once; a repeated __init__ leaves it as it is.
    if (refs->fields.Ptr(self, 0)) Py_RETURN_NONE;
    Ref r(PyObject_CallOneArg(refs->ifInit, self));
    if (!r) return nullptr;
    Ref cfg(CallMethodVec(refs->coreCls, refs->sGetInstance));
    if (!cfg) return nullptr;
    (void)zeqkit::SetOnce(refs->fields, self, 0, cfg.get());
    Py_RETURN_NONE;
}

template <int I>
PyObject* Get(PyObject* self, void*) {
    Ref cfg(refs->fields.Get(self, 0));
    return PyObject_GetAttr(cfg.get(), refs->members[I]);
}

PyObject* Str(PyObject* self, PyObject*) {
    Ref cfg(refs->fields.Get(self, 0));
    return CallMethodVec(cfg.get(), refs->sStr);
}

PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(Init), METH_FASTCALL | METH_KEYWORDS, "__init__()"},
    {"__str__", Str, METH_NOARGS, "The configuration's text, unchanged."},
    {nullptr, nullptr, 0, nullptr},
};

template <int... I>
void Install(const py::object& cls, const py::object& iface, std::integer_sequence<int, I...>) {
    zeqkit::InstallGetters(cls, iface, {zeqkit::NativeGetter{kProperties[I], Get<I>}...});
}

}  // namespace

ZEQKIT_MODULE(apigateb, m) {
    Refs& r = refs.Create();
    m.doc() = "The live view of the run-time configuration of the public API.";
    const py::object iface = zeqkit::ImportFrom(m, "zeqkitrte.api", "IRteConfig");
    r.coreCls = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfwa.corerteconfig", "_CoreRteConfig"));
    r.ifInit = zeqkit::Keep(iface.attr("__init__"));
    for (int i = 0; i < kCount; ++i) r.members[i] = zeqkit::Intern((std::string("_") + kProperties[i]).c_str());
    r.sGetInstance = zeqkit::Intern("_GetInstance");
    r.sStr = zeqkit::Intern("__str__");

    ClassBuilder b(m, "_RteConfig", py::make_tuple(iface));
    b.Doc("A live read-only view of the run-time configuration.");
    b.Slots({"__i"});
    b.Attr("__init__", py::none());
    b.Attr("__str__", py::none());
    for (const char* p : kProperties) b.Attr(p, py::none());
    py::object cls = b.Build();
    zeqkit::AddMethods(cls, kMethods);
    Install(cls, iface, std::make_integer_sequence<int, kCount>());
    r.fields.Bind(cls.ptr(), "_RteConfig", {"__i"});
}
