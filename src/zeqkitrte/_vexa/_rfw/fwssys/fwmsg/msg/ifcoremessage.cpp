// Message and header interfaces: the abstract header (_ICoreMessageHeader)
// and the abstract message (_ICoreMessage) through which the run-time
// environment handles headers and messages without knowing their class.
//
// The interfaces hold no state and take no lock: every abstract member
// answers None. Concrete are the header's three don't-care tests (the
// validity first, then the identifier once: the framework enumeration's own
// don't-care predicate, else equality with the public
// EXmsgPredefinedID.DontCare for a member of that enumeration) and the
// message's classifications (the validity when it is false, else the
// header's property of the same meaning).
//
// The enumerations come from the message package, whose initialiser binds
// them before it imports this module.
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// A constructor that runs the next one in the object's class order.
void DefineInit(ClassBuilder& b) {
    const zeqkit::ClassHandle cls = b.handle();
    b.Method("__init__", [cls](py::handle self) { zeqkit::InitNext(cls.get(), self); });
}

// The don't-care tests of a header, read per message by the dispatch
// registry: names interned and classes kept at load.
struct DontCare {
    PyObject* idProp;  // the identifier property read
    PyObject* cls;     // its framework enumeration
    PyObject* pred;    // that enumeration's don't-care predicate
};
struct Refs {
    PyObject* sIsValid = nullptr;
    PyObject* predefined = nullptr;  // EXmsgPredefinedID
    PyObject* dontCare = nullptr;    // EXmsgPredefinedID.DontCare
    DontCare tests[3] = {};
};
Refs g_refs;  // filled at load, read-only afterwards

// False for an invalid header (the identifier is not read); else the
// enumeration's predicate when it holds; else equality with
// EXmsgPredefinedID.DontCare for a member of that enumeration; else False.
template <int K>
PyObject* IsDontCare(PyObject*, PyObject* self) {
    const DontCare& t = g_refs.tests[K];
    zeqkit::Ref valid(PyObject_GetAttr(self, g_refs.sIsValid));
    if (!valid) return nullptr;
    const int ok = PyObject_IsTrue(valid.get());
    if (ok <= 0) return ok < 0 ? nullptr : Py_NewRef(Py_False);
    zeqkit::Ref v(PyObject_GetAttr(self, t.idProp));
    if (!v) return nullptr;
    const int member = PyObject_IsInstance(v.get(), t.cls);
    if (member < 0) return nullptr;
    if (member) {
        zeqkit::Ref p(PyObject_GetAttr(v.get(), t.pred));
        if (!p) return nullptr;
        const int holds = PyObject_IsTrue(p.get());
        if (holds < 0) return nullptr;
        if (holds) return p.release();
    }
    const int pub = PyObject_IsInstance(v.get(), g_refs.predefined);
    if (pub < 0) return nullptr;
    if (pub) return PyObject_RichCompare(v.get(), g_refs.dontCare, Py_EQ);
    return Py_NewRef(Py_False);
}

PyMethodDef kDontCare[] = {
    {"isDontCareCluster", IsDontCare<0>, METH_O, nullptr},
    {"isDontCareLabel", IsDontCare<1>, METH_O, nullptr},
    {"isDontCareReceiver", IsDontCare<2>, METH_O, nullptr},
};

void DefineHeader(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_ICoreMessageHeader", py::make_tuple(slotsBase));
    b.Attr("__slots__", py::list());
    DefineInit(b);
    for (const char* p : {"isValid", "isZeqMsgHeader", "isFwMsgHeader", "isInternalMsg", "isBroadcastMsg",
                          "isGlobalBroadcastMsg", "isFwBroadcastMsg", "isXTaskBroadcastMsg"})
        b.NoneProperty(p);
    for (PyMethodDef& def : kDontCare) b.CProperty(def);
    for (const char* p : {"typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID"}) b.NoneProperty(p);
    b.NoneMethod("Clone");
    b.NoneMethodAnyArgs("_ToString");
    b.NoneMethod("_CleanUp");
    b.Build();
}

void DefineMessage(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_ICoreMessage", py::make_tuple(slotsBase));
    b.Attr("__slots__", py::list());
    DefineInit(b);
    // A classification: the validity when it is false, else the header's
    // property of the given name.
    auto classify = [](const char* headerProp) {
        return [headerProp](py::handle self) -> py::object {
            py::object valid = self.attr("isValid");
            if (!zeqkit::Truth(valid)) return valid;
            return self.attr("header").attr(headerProp);
        };
    };
    b.NoneProperty("isValid");
    b.Property("isZeqMsg", classify("isZeqMsgHeader"));
    b.Property("isFwMsg", classify("isFwMsgHeader"));
    b.Property("isInternalMsg", classify("isInternalMsg"));
    b.Property("isBroadcastMsg", classify("isBroadcastMsg"));
    b.NoneProperty("uniqueID");
    b.NoneProperty("header");
    b.NoneProperty("payload");
    b.NoneMethod("AttachPayload", py::arg("payld_"));
    b.NoneMethod("Clone");
    b.NoneMethodAnyArgs("_ToString");
    b.NoneMethod("_CleanUp");
    b.Build();
}

}  // namespace

PYBIND11_MODULE(ifcoremessage, m, py::mod_gil_not_used()) {
    m.doc() = "The message and header interfaces.";
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    // Bound by the package initialiser before it imports this module.
    const char* const ids[3][3] = {{"clusterID", "_EMessageCluster", "isCDontCare"},
                                   {"labelID", "_EMessageLabel", "isLDontCare"},
                                   {"receiverID", "_EMessagePeer", "isPDontCare"}};
    for (int k = 0; k < 3; ++k) {
        g_refs.tests[k].idProp = zeqkit::Intern(ids[k][0]);
        g_refs.tests[k].cls = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", ids[k][1]));
        g_refs.tests[k].pred = zeqkit::Intern(ids[k][2]);
    }
    const py::object predefined = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID");
    g_refs.predefined = zeqkit::Keep(predefined);
    g_refs.dontCare = zeqkit::Keep(predefined.attr("DontCare"));
    g_refs.sIsValid = zeqkit::Intern("isValid");
    DefineHeader(m, slotsBase);
    DefineMessage(m, slotsBase);
}
