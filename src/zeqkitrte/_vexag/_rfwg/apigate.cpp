// Factories of the API gateway: they turn internal objects into the objects
// of the public API, through the classes the implementation-class registry
// holds. The registry slot is read at every call, so a factory works as soon
// as the gateway has filled its registry; before that the call raises the
// interpreter's TypeError of calling None.
//
// The factories are plain functions of the module's own function table, so
// the threads that call them (one message view per received user message)
// share no reference count of the function object.
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// Set once while the module loads, read-only afterwards.
struct Refs {
    PyObject* registry = nullptr;     // _GImpDpy
    PyObject* slotMessage = nullptr;  // "_CXMessage"
    PyObject* slotTaskError = nullptr;  // "_CXTaskError"
    PyObject* slotTskXcp = nullptr;   // "_CXTskXcp"
    PyObject* slotPayload = nullptr;  // "_CXPayload"
    PyObject* kwPayload = nullptr;    // ("cont_", "bSkipSerDes_")
    PyObject* slotPTXcp = nullptr;    // "_CPTException"
    PyObject* slotPTWXcp = nullptr;   // "_CPTWrappedException"
    PyObject* sReason = nullptr;      // "reason"
};
zeqkit::ModuleState<Refs> refs;

// The class in the registry slot called with the one argument by position.
PyObject* CallSlot(PyObject* slot, PyObject* arg) {
    PyObject* cls = PyObject_GetAttr(refs->registry, slot);
    if (!cls) return nullptr;
    PyObject* r = PyObject_CallOneArg(cls, arg);
    Py_DECREF(cls);
    return r;
}

// _HMCM(msg_): wraps a framework message into the API message class.
PyObject* HMCM(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCM", {"msg_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return CallSlot(refs->slotMessage, a[0]);
}

// _HMCTE(terr_): wraps a task error record (_XTaskErrorImpl) into the task
// error class of the public API.
PyObject* HMCTE(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCTE", {"terr_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return CallSlot(refs->slotTaskError, a[0]);
}

// _HMCTX(txcp_): wraps a task-exception record (_XTaskXcpImpl) into the
// public task exception class.
PyObject* HMCTX(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCTX", {"txcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return CallSlot(refs->slotTskXcp, a[0]);
}

// _HMCPTX(xcp_): wraps the exception record of a child process into the
// public child-process exception class: the wrapped kind when the record's
// reason is a text (an empty one included), else the plain kind.
PyObject* HMCPTX(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_HMCPTX", {"xcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* reason = PyObject_GetAttr(a[0], refs->sReason);
    if (!reason) return nullptr;
    const bool text = PyUnicode_Check(reason);
    Py_DECREF(reason);
    return CallSlot(text ? refs->slotPTWXcp : refs->slotPTXcp, a[0]);
}

// _HMCP(cont_=None, bSkipSerDes_=False): a payload of the public API over
// the container cont_; the slot's class gets both values by keyword.
PyObject* HMCP(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_HMCP", {"cont_", "bSkipSerDes_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    PyObject* cls = PyObject_GetAttr(refs->registry, refs->slotPayload);
    if (!cls) return nullptr;
    PyObject* kw[2] = {a[0] ? a[0] : Py_None, a[1] ? a[1] : Py_False};
    PyObject* r = PyObject_Vectorcall(cls, kw, 0, refs->kwPayload);
    Py_DECREF(cls);
    return r;
}

PyMethodDef kFactories[] = {
    {"_HMCM", ZEQ_FASTCALL(HMCM), METH_FASTCALL | METH_KEYWORDS,
     "Wraps a framework message into the message class of the public API."},
    {"_HMCTE", ZEQ_FASTCALL(HMCTE), METH_FASTCALL | METH_KEYWORDS,
     "Wraps a task error record into the task error class of the public API."},
    {"_HMCTX", ZEQ_FASTCALL(HMCTX), METH_FASTCALL | METH_KEYWORDS,
     "Wraps a task-exception record into the task exception class of the public API."},
    {"_HMCPTX", ZEQ_FASTCALL(HMCPTX), METH_FASTCALL | METH_KEYWORDS,
     "Wraps the exception record of a child process into the child-process exception class of the public API."},
    {"_HMCP", ZEQ_FASTCALL(HMCP), METH_FASTCALL | METH_KEYWORDS,
     "_HMCP(cont_=None, bSkipSerDes_=False): a payload of the public API over the container cont_."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PYBIND11_MODULE(apigate, m, py::mod_gil_not_used()) {
    refs.Create();
    m.doc() = "Factories of the API gateway.";
    zeqkit::Import("_rfw.fwssys.fwerrh.coreerrorcodes");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    zeqkit::Import("_rfw.fwtdb.coretdbengine");
    zeqkit::ImportFrom(m, "zeqkitrte.api", "IPTException");
    zeqkit::ImportFrom(m, "zeqkitrte.api", "IPTWrappedException");
    py::object registry = zeqkit::StdAttr("_rfwg.apigatea", "_GImpDpy");
    m.attr("_GII") = registry;
    refs->registry = zeqkit::Keep(registry);
    refs->slotMessage = zeqkit::Intern("_CXMessage");
    refs->slotTaskError = zeqkit::Intern("_CXTaskError");
    refs->slotTskXcp = zeqkit::Intern("_CXTskXcp");
    refs->slotPayload = zeqkit::Intern("_CXPayload");
    refs->kwPayload = zeqkit::Keep(py::make_tuple(py::str("cont_"), py::str("bSkipSerDes_")));
    refs->slotPTXcp = zeqkit::Intern("_CPTException");
    refs->slotPTWXcp = zeqkit::Intern("_CPTWrappedException");
    refs->sReason = zeqkit::Intern("reason");
    if (zeqkit::AddSharedFunctions(m.ptr(), kFactories) < 0) throw py::error_already_set();
}
