// The error and exception classes user code receives: the current error of
// a task (_XTaskError, over a task error record), a task exception
// (_XTskXcp, over a task exception record), and the failure of a child
// process (_PTException, and _PTWrappedException when an exception raised in
// the child caused it), over the child's failure record.
//
// Thin forwarders: each holds the object it presents in one private member
// set once by its constructor, copies nothing out of it and reads it anew at
// every query, so a later change of the record shows through; a record
// lacking a member answers the interpreter's attribute error. Made when a
// task's error is asked for, when a task fails and when a child process
// ends with a failure: none of this is a hot path.
//
// No member of these classes carries a documentation string.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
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

// The record members read, by property of the API classes.
enum Name : int {
    kUniqueIDRec,  // _uniqueID
    kMessageRec,   // _message
    kErrorCodeRec, // _errorCode
    kIsFatalRec,   // _isFatalError
    kIsDieXcp,     // _isDieXcp
    kUniqueID,
    kMessage,
    kErrorCode,
    kCallstack,
    kTraceback,
    kCode,
    kReason,
    kReasonType,
    kNameCount
};
constexpr const char* kNames[kNameCount] = {"_uniqueID", "_message",  "_errorCode", "_isFatalError", "_isDieXcp",
                                            "uniqueID",  "message",   "errorCode",  "callstack",     "traceback",
                                            "code",      "reason",    "reasonType"};

struct Refs {
    PyObject* names[kNameCount] = {};
    zeqkit::SlotFields teF;        // _XTaskError.__te
    PyObject* teCls = nullptr;     // _XTaskError
    PyObject* xcpBase = nullptr;   // _XTaskXcpBase
    PyObject* ifXcpInit = nullptr; // ITaskException.__init__
    PyObject* ptCls = nullptr;     // _PTException
    PyObject* ptwCls = nullptr;    // _PTWrappedException
    PyObject* ptInit = nullptr;    // _PTException.__init__
    PyObject* ifPtwInit = nullptr; // IPTWrappedException.__init__
    std::atomic<PyObject*> isClass{nullptr};  // inspect.isclass, on first use
    PyObject* holders[3] = {};     // by Holder
    PyObject* sStr = nullptr;
};
zeqkit::ModuleState<Refs> refs;

// super(cls, self).__init__(): the next initialiser of self's method order.
int NextInit(PyObject* cls, PyObject* self) {
    return zeqkit::GuardStatus([&] { zeqkit::InitNext(py::reinterpret_borrow<py::object>(cls), self); });
}

// fn(self), or fn(self, arg); 0, or -1 with an error.
int CallInit(PyObject* fn, PyObject* self, PyObject* arg = nullptr) {
    PyObject* args[2] = {self, arg};
    Ref r(PyObject_Vectorcall(fn, args, arg ? 2 : 1, nullptr));
    return r ? 0 : -1;
}

// The members the classes without slot list keep in their attribute
// dictionaries.
enum Holder : int {
    kBxcp,   // _XTskXcp.__bxcp
    kPtXcp,  // _PTException.__xcp
    kPtwXcp  // _PTWrappedException.__xcp
};
constexpr const char* kHolders[] = {"_XTskXcp__bxcp", "_PTException__xcp", "_PTWrappedException__xcp"};

// The member an object keeps in its attribute dictionary:
// a strong reference, or null with the interpreter's attribute error.
PyObject* Held(PyObject* self, PyObject* name) { return PyObject_GenericGetAttr(self, name); }
// Whether the object holds the member already (a repeated __init__ leaves a
// live object as it is): 1, 0, -1 with an error.
int Holds(PyObject* self, PyObject* name) {
    PyObject* v = nullptr;
    const int r = PyObject_GetOptionalAttr(self, name, &v);
    Py_XDECREF(v);
    return r;
}

// record.<name> of the member held under H, read now.
template <int H, int N>
PyObject* GHeld(PyObject* self, void* = nullptr) {
    Ref rec(Held(self, refs->holders[H]));
    return rec ? PyObject_GetAttr(rec.get(), refs->names[N]) : nullptr;
}
// The text form of the record held under H.
template <int H>
PyObject* HeldStr(PyObject* self, PyObject*) {
    Ref rec(Held(self, refs->holders[H]));
    return rec ? PyObject_Str(rec.get()) : nullptr;
}

// ================================================================ _XTaskError

PyObject* TEInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"te_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    if (refs->teF.Ptr(self, 0)) Py_RETURN_NONE;
    if (NextInit(refs->teCls, self) < 0) return nullptr;
    (void)zeqkit::SetOnce(refs->teF, self, 0, a[0]);
    Py_RETURN_NONE;
}
// The record's member, read now (an empty record slot reads None).
template <int N>
PyObject* GTE(PyObject* self, void*) {
    Ref rec(refs->teF.Get(self, 0));
    return PyObject_GetAttr(rec.get(), refs->names[N]);
}
PyObject* TEStr(PyObject* self, PyObject*) {
    Ref rec(refs->teF.Get(self, 0));
    return PyObject_Str(rec.get());
}

// ================================================================ _XTskXcp

PyObject* TXInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"xcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int held = Holds(self, refs->holders[kBxcp]);
    if (held != 0) return held < 0 ? nullptr : Py_NewRef(Py_None);
    if (CallInit(refs->ifXcpInit, self) < 0) return nullptr;
    Ref base(PyObject_CallOneArg(refs->xcpBase, a[0]));
    if (!base) return nullptr;
    if (PyObject_GenericSetAttr(self, refs->holders[kBxcp], base.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* TXIsDie(PyObject* self, PyObject*) { return GHeld<kBxcp, kIsDieXcp>(self); }
// The record base's own __str__, its answer unchanged.
PyObject* TXStr(PyObject* self, PyObject*) {
    Ref b(Held(self, refs->holders[kBxcp]));
    return b ? CallMethodVec(b.get(), refs->sStr) : nullptr;
}
PyObject* TXCleanUp(PyObject*, PyObject*) { Py_RETURN_NONE; }

// ================================================================ _PTException

PyObject* PTInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"xcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int held = Holds(self, refs->holders[kPtXcp]);
    if (held != 0) return held < 0 ? nullptr : Py_NewRef(Py_None);
    if (PyObject_GenericSetAttr(self, refs->holders[kPtXcp], a[0]) < 0) return nullptr;
    if (NextInit(refs->ptCls, self) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* GPTIsWrapped(PyObject* self, void*) {
    const int r = PyObject_IsInstance(self, refs->ptwCls);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

// ================================================================ _PTWrappedException

PyObject* PTWInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("__init__", {"xcp_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    const int held = Holds(self, refs->holders[kPtwXcp]);
    if (held != 0) return held < 0 ? nullptr : Py_NewRef(Py_None);
    if (PyObject_GenericSetAttr(self, refs->holders[kPtwXcp], a[0]) < 0) return nullptr;
    if (CallInit(refs->ptInit, self, a[0]) < 0) return nullptr;
    if (CallInit(refs->ifPtwInit, self) < 0) return nullptr;
    Py_RETURN_NONE;
}
// Whether cls_ is a class equal to the recorded one (no subclass test); a
// value that is no class answers False without a read of the record.
PyObject* IsReasonType(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("IsReasonType", {"cls_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* isClass = zeqkit::LateAttr(refs->isClass, "inspect", "isclass");
    if (!isClass) return nullptr;
    Ref isCls(PyObject_CallOneArg(isClass, a[0]));
    if (!isCls) return nullptr;
    const int t = PyObject_IsTrue(isCls.get());
    if (t <= 0) return t < 0 ? nullptr : isCls.release();
    Ref rt(PyObject_GetAttr(self, refs->names[kReasonType]));
    return rt ? PyObject_RichCompare(rt.get(), a[0], Py_EQ) : nullptr;
}

// ================================================================ classes

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kTEMethods[] = {
    {"__init__", ZEQ_FASTCALL(TEInit), kFast, nullptr},
    {"__str__", TEStr, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kTXMethods[] = {
    {"__init__", ZEQ_FASTCALL(TXInit), kFast, nullptr},
    {"__str__", TXStr, METH_NOARGS, nullptr},
    {"isDieException", TXIsDie, METH_NOARGS, nullptr},
    {"CleanUp", TXCleanUp, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kPTMethods[] = {
    {"__init__", ZEQ_FASTCALL(PTInit), kFast, nullptr},
    {"__str__", HeldStr<kPtXcp>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kPTWMethods[] = {
    {"__init__", ZEQ_FASTCALL(PTWInit), kFast, nullptr},
    {"__str__", HeldStr<kPtwXcp>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kPTWIsReasonType = {"IsReasonType", ZEQ_FASTCALL(IsReasonType), kFast, nullptr};

// A class with its members' names in their order (placeholders, replaced by
// the native members).
py::object Declare(py::module_& m, const char* name, py::tuple bases, std::initializer_list<const char*> members,
                   bool slots = false, std::initializer_list<const char*> slotNames = {}) {
    ClassBuilder b(m, name, std::move(bases));
    if (slots) b.Slots(slotNames);
    for (const char* n : members) b.Attr(n, py::none());
    py::object cls = b.Build();
    cls.attr("__doc__") = py::none();
    return cls;
}

void Define(py::module_& m, const py::object& api, const py::object& override) {
    const py::object none = py::none();
    py::object te = Declare(m, "_XTaskError", py::make_tuple(api.attr("ITaskError")),
                            {"__init__", "__str__", "isFatalError", "uniqueID", "message", "errorCode"}, true,
                            {"__te"});
    refs->teCls = zeqkit::Keep(te);
    zeqkit::AddMethods(te, kTEMethods);
    zeqkit::InstallGetters(te, none, {{"isFatalError", GTE<kIsFatalRec>},
                                      {"uniqueID", GTE<kUniqueIDRec>},
                                      {"message", GTE<kMessageRec>},
                                      {"errorCode", GTE<kErrorCodeRec>}});
    refs->teF.Bind(te.ptr(), "_XTaskError", {"__te"});

    py::object ifXcp = api.attr("ITaskException");
    refs->ifXcpInit = zeqkit::Keep(ifXcp.attr("__init__"));
    py::object tx = Declare(m, "_XTskXcp", py::make_tuple(ifXcp),
                            {"__init__", "__str__", "isDieException", "uniqueID", "message", "errorCode", "callstack",
                             "traceback", "CleanUp"});
    zeqkit::AddMethods(tx, kTXMethods);
    zeqkit::InstallGetters(tx, none, {{"uniqueID", GHeld<kBxcp, kUniqueID>},
                                      {"message", GHeld<kBxcp, kMessage>},
                                      {"errorCode", GHeld<kBxcp, kErrorCode>},
                                      {"callstack", GHeld<kBxcp, kCallstack>},
                                      {"traceback", GHeld<kBxcp, kTraceback>}});

    py::object pt = Declare(m, "_PTException", py::make_tuple(api.attr("IPTException")),
                            {"__init__", "__str__", "isWrappedException", "message", "code", "reason"});
    refs->ptCls = zeqkit::Keep(pt);
    zeqkit::AddMethods(pt, kPTMethods);
    zeqkit::InstallGetters(pt, none, {{"isWrappedException", GPTIsWrapped},
                                      {"message", GHeld<kPtXcp, kMessage>},
                                      {"code", GHeld<kPtXcp, kCode>},
                                      {"reason", GHeld<kPtXcp, kReason>}});
    refs->ptInit = zeqkit::Keep(pt.attr("__dict__")["__init__"]);

    py::object ifPtw = api.attr("IPTWrappedException");
    refs->ifPtwInit = zeqkit::Keep(ifPtw.attr("__init__"));
    py::object ptw = Declare(m, "_PTWrappedException", py::make_tuple(pt, ifPtw),
                             {"__init__", "__str__", "message", "code", "reason", "reasonType", "IsReasonType"});
    refs->ptwCls = zeqkit::Keep(ptw);
    zeqkit::AddMethods(ptw, kPTWMethods);
    zeqkit::InstallGetters(ptw, none, {{"message", GHeld<kPtwXcp, kMessage>},
                                       {"code", GHeld<kPtwXcp, kCode>},
                                       {"reason", GHeld<kPtwXcp, kReason>},
                                       {"reasonType", GHeld<kPtwXcp, kReasonType>}});
    ptw.attr("IsReasonType") = override(zeqkit::MethodDescriptor(ptw, &kPTWIsReasonType));
}

}  // namespace

ZEQKIT_MODULE(apigatec, m) {
    Refs& r = refs.Create();
    m.doc() = "The task error, task exception and child-process exception classes of the public API.";
    const char* zx = "_rfw.fwssys.fwerrh.logs.zeqexception";
    r.xcpBase = zeqkit::Keep(zeqkit::ImportFrom(m, zx, "_XTaskXcpBase"));
    zeqkit::ImportFrom(m, zx, "_XTaskXcpImpl");
    const py::object api = zeqkit::Import("zeqkitrte.api");
    for (const char* n : {"ITaskError", "ITaskException", "IPTException", "IPTWrappedException"})
        m.attr(n) = api.attr(n);
    const py::object override = zeqkit::OverrideMarker();
    static constexpr zeqkit::LateName kLate[] = {{"override", "zeqkitrte.api", "override", nullptr}};
    zeqkit::LateNames(m, kLate);
    for (int i = 0; i < kNameCount; ++i) r.names[i] = zeqkit::Intern(kNames[i]);
    for (int i = 0; i < 3; ++i) r.holders[i] = zeqkit::Intern(kHolders[i]);
    r.sStr = zeqkit::Intern("__str__");
    Define(m, api, override);
}
