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
// header's property of the same meaning). Both are plain C getters (the
// registry reads them per card and message).
//
// The enumerations come from the message package, whose initialiser binds
// them before it imports this module.
#include <zeqkit/extmodule.hpp>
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

// The don't-care tests of a header and the classifications of a message,
// read per message (the dispatch registry per card): names interned,
// classes and members kept at load. The enumerations have members, so they
// have no subclasses: membership is an exact-type test, and the one
// don't-care member (or EXmsgPredefinedID.DontCare) is compared by identity,
// which is what the predicate and the equality answer for members.
struct DontCare {
    PyObject* idProp;    // the identifier property read
    PyTypeObject* cls;   // its framework enumeration
    PyObject* member;    // that enumeration's don't-care member
};
struct Refs {
    PyObject* sIsValid = nullptr;
    PyObject* sHeader = nullptr;
    PyTypeObject* predefined = nullptr;  // EXmsgPredefinedID
    PyObject* dontCare = nullptr;        // EXmsgPredefinedID.DontCare
    DontCare tests[3] = {};
    PyObject* classified[4] = {};        // the header properties a message answers
};
Refs g_refs;  // filled at load, read-only afterwards

// False for an invalid header (the identifier is not read); else True for
// the enumeration's don't-care member; else, for a member of
// EXmsgPredefinedID, whether it is EXmsgPredefinedID.DontCare; else False.
template <int K>
PyObject* IsDontCare(PyObject*, PyObject* self) {
    const DontCare& t = g_refs.tests[K];
    zeqkit::Ref valid(PyObject_GetAttr(self, g_refs.sIsValid));
    if (!valid) return nullptr;
    const int ok = PyObject_IsTrue(valid.get());
    if (ok <= 0) return ok < 0 ? nullptr : Py_NewRef(Py_False);
    zeqkit::Ref v(PyObject_GetAttr(self, t.idProp));
    if (!v) return nullptr;
    PyTypeObject* type = Py_TYPE(v.get());
    if (type == t.cls && v.get() == t.member) return Py_NewRef(Py_True);
    if (type == g_refs.predefined) return Py_NewRef(v.get() == g_refs.dontCare ? Py_True : Py_False);
    return Py_NewRef(Py_False);
}

// A classification: the validity when it is false (header not read), else
// the header's property of the same meaning.
template <int K>
PyObject* Classify(PyObject*, PyObject* self) {
    zeqkit::Ref valid(PyObject_GetAttr(self, g_refs.sIsValid));
    if (!valid) return nullptr;
    const int ok = PyObject_IsTrue(valid.get());
    if (ok < 0) return nullptr;
    if (!ok) return valid.release();
    zeqkit::Ref hdr(PyObject_GetAttr(self, g_refs.sHeader));
    if (!hdr) return nullptr;
    return PyObject_GetAttr(hdr.get(), g_refs.classified[K]);
}
PyMethodDef kClassify[] = {
    {"isZeqMsg", Classify<0>, METH_O, nullptr},
    {"isFwMsg", Classify<1>, METH_O, nullptr},
    {"isInternalMsg", Classify<2>, METH_O, nullptr},
    {"isBroadcastMsg", Classify<3>, METH_O, nullptr},
};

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
    b.NoneProperty("isValid");
    for (PyMethodDef& def : kClassify) b.CProperty(def);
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

ZEQKIT_MODULE(ifcoremessage, m) {
    m.doc() = "The message and header interfaces.";
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    // Bound by the package initialiser before it imports this module.
    const char* const ids[3][3] = {{"clusterID", "_EMessageCluster", "eCDontCare"},
                                   {"labelID", "_EMessageLabel", "eLDontCare"},
                                   {"receiverID", "_EMessagePeer", "ePDontCare"}};
    for (int k = 0; k < 3; ++k) {
        g_refs.tests[k].idProp = zeqkit::Intern(ids[k][0]);
        const py::object cls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", ids[k][1]);
        g_refs.tests[k].cls = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
        g_refs.tests[k].member = zeqkit::Keep(cls.attr(ids[k][2]));
    }
    const py::object predefined = zeqkit::ImportFrom(m, "zeqkitrte.api", "EXmsgPredefinedID");
    g_refs.predefined = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(predefined));
    g_refs.dontCare = zeqkit::Keep(predefined.attr("DontCare"));
    g_refs.sIsValid = zeqkit::Intern("isValid");
    g_refs.sHeader = zeqkit::Intern("header");
    const char* const classified[4] = {"isZeqMsgHeader", "isFwMsgHeader", "isInternalMsg", "isBroadcastMsg"};
    for (int k = 0; k < 4; ++k) g_refs.classified[k] = zeqkit::Intern(classified[k]);
    DefineHeader(m, slotsBase);
    DefineMessage(m, slotsBase);
}
