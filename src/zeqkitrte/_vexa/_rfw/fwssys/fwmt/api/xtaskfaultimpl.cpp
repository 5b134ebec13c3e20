// The task error record _XTaskErrorImpl: how user code sees the current
// error of its task. A snapshot made afresh each time the current error is
// asked for (by the user task connection, wrapped by the API gateway's task
// error class): unique id, message, error code (None when there is none to
// show), fatal flag and die flag (fatal while die mode was on), and a
// one-line text form.
//
// A plain slotted class without an instance dictionary. The five private
// slots are read-only from Python and written once, by the constructor; a
// repeated __init__ leaves a filled record as it was. Values are kept as
// passed: a flag stays the object given, not a bool. The record takes no
// lock: it never changes after its constructor.
//
// Cold path (once per query of a task's error): the die mode is read
// through a fresh _LogConfig() view, and the text form asks the text
// database and the anonymous-code rule at each call, so a replaced rule or
// view is honoured.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// Slot order of the class.
enum Field : int { kUid = 0, kEm, kEc, kBFE, kBDE };

struct Refs {
    zeqkit::SlotFields fields;
    PyObject* logConfig = nullptr;     // _LogConfig
    PyObject* logErrorCode = nullptr;  // _LogErrorCode
    PyObject* sDieMode = nullptr;      // "isDieModeEnabled"
    PyObject* sIsAnonymous = nullptr;  // "_IsAnonymousErrorCode"
    PyObject* sOpen = nullptr;         // "["
    PyObject* sClose = nullptr;        // "]"
    PyObject* sBlank = nullptr;        // " "
    PyObject* sEmpty = nullptr;        // ""
    zeqkit::TextDb texts;
};
zeqkit::ModuleState<Refs> refs;

// _XTaskErrorImpl(uid_, bFatal_, errMsg_, errCode_=None)
PyObject* Init(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("_XTaskErrorImpl", {"uid_", "bFatal_", "errMsg_", "errCode_"}, 3, args, nargsf, kwnames, a))
        return nullptr;
    const zeqkit::SlotFields& f = refs->fields;
    // A record is made once; a second __init__ changes nothing of it.
    if (f.Ptr(self, kEc) != nullptr) Py_RETURN_NONE;
    f.Put(self, kEc, a[3] ? a[3] : Py_None);
    f.Put(self, kEm, a[2]);
    f.Put(self, kBFE, a[1]);
    const int fatal = PyObject_IsTrue(a[1]);
    if (fatal < 0) return nullptr;
    if (fatal) {
        // A fresh view of the logging configuration, read now.
        Ref cfg(PyObject_CallNoArgs(refs->logConfig));
        if (!cfg) return nullptr;
        Ref die(PyObject_GetAttr(cfg.get(), refs->sDieMode));
        if (!die) return nullptr;
        f.Put(self, kBDE, die.get());
    } else {
        f.Put(self, kBDE, a[1]);
    }
    f.Put(self, kUid, a[0]);
    return Py_NewRef(Py_None);
}

// The text form of a value: a string as it is, anything else by format(v, "")
// (an integer code, also an integer enumeration member, in decimal).
PyObject* TextOf(PyObject* v) {
    if (PyUnicode_Check(v)) return Py_NewRef(v);
    return PyObject_Format(v, refs->sEmpty);
}

// Appends the pieces to list; -1 with an error set.
int Append(PyObject* list, PyObject* piece) {
    if (!piece) return -1;
    const int r = PyList_Append(list, piece);
    Py_DECREF(piece);
    return r;
}

PyObject* Str(PyObject* self, PyObject*) {
    const zeqkit::SlotFields& f = refs->fields;
    Ref parts(PyList_New(0));
    if (!parts) return nullptr;
    Ref bFE(f.Get(self, kBFE));
    const int fatal = PyObject_IsTrue(bFE.get());
    if (fatal < 0) return nullptr;
    PyObject* prefix = refs->texts.Get(fatal ? "eXTaskErrorImpl_ToString_01" : "eXTaskErrorImpl_ToString_02");
    if (!prefix) return nullptr;
    if (!PyUnicode_Check(prefix)) Py_SETREF(prefix, Py_NewRef(refs->sEmpty));  // no text database yet
    if (Append(parts.get(), prefix) < 0) return nullptr;
    Ref uid(f.Get(self, kUid));
    if (Append(parts.get(), Py_NewRef(refs->sOpen)) < 0 || Append(parts.get(), TextOf(uid.get())) < 0 ||
        Append(parts.get(), Py_NewRef(refs->sClose)) < 0)
        return nullptr;
    Ref code(f.Get(self, kEc));
    if (code.get() != Py_None) {
        Ref anonymous(PyObject_CallMethodOneArg(refs->logErrorCode, refs->sIsAnonymous, code.get()));
        if (!anonymous) return nullptr;
        const int hidden = PyObject_IsTrue(anonymous.get());
        if (hidden < 0) return nullptr;
        if (!hidden && (Append(parts.get(), Py_NewRef(refs->sOpen)) < 0 ||
                        Append(parts.get(), TextOf(code.get())) < 0 ||
                        Append(parts.get(), Py_NewRef(refs->sClose)) < 0))
            return nullptr;
    }
    Ref msg(f.Get(self, kEm));
    if (Append(parts.get(), Py_NewRef(refs->sBlank)) < 0 || Append(parts.get(), TextOf(msg.get())) < 0) return nullptr;
    return PyUnicode_Join(refs->sEmpty, parts.get());
}

template <int F>
PyObject* Getter(PyObject*, PyObject* self) {
    return refs->fields.Get(self, F);
}

PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(Init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, uid_, bFatal_, errMsg_, errCode_=None)\n--\n\nFills the record once."},
    {"__str__", Str, METH_NOARGS, "The one-line text form of the error."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only properties, in class order.
PyMethodDef kGetters[] = {
    {"_isFatalError", Getter<kBFE>, METH_O, "The fatal flag, as passed."},
    {"_isDieError", Getter<kBDE>, METH_O, "Fatal while die mode was on."},
    {"_uniqueID", Getter<kUid>, METH_O, "The unique id of the error entry."},
    {"_message", Getter<kEm>, METH_O, "The message of the error."},
    {"_errorCode", Getter<kEc>, METH_O, "The error code, or None when there is none to show."},
};

void Define(py::module_& m) {
    ClassBuilder b(m, "_XTaskErrorImpl", py::tuple());
    b.Doc("The current error of a user task as user code sees it: an immutable snapshot.");
    b.Slots({"__uid", "__em", "__ec", "__bFE", "__bDE"});
    b.Attr("__init__", py::none());  // the C members replace the placeholders, keeping the order
    for (PyMethodDef& def : kGetters) b.CProperty(def);
    b.Attr("__str__", py::none());
    py::object cls = b.Build();
    zeqkit::AddMethods(cls.ptr(), kMethods);
    refs->fields.Bind(cls.ptr(), "_XTaskErrorImpl", {"__uid", "__em", "__ec", "__bFE", "__bDE"});
}

}  // namespace

ZEQKIT_MODULE(xtaskfaultimpl, m) {
    Refs& r = refs.Create();
    m.doc() = "The task error record.";
    const char* lc = "_rfw.fwssys.fwcore.logging.logconsts";
    r.logConfig = zeqkit::Keep(zeqkit::ImportFrom(m, lc, "_LogConfig"));
    r.logErrorCode = zeqkit::Keep(zeqkit::ImportFrom(m, lc, "_LogErrorCode"));
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();
    r.sDieMode = zeqkit::Intern("isDieModeEnabled");
    r.sIsAnonymous = zeqkit::Intern("_IsAnonymousErrorCode");
    r.sOpen = zeqkit::Intern("[");
    r.sClose = zeqkit::Intern("]");
    r.sBlank = zeqkit::Intern(" ");
    r.sEmpty = zeqkit::Intern("");
    Define(m);
}
