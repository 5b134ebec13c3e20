// Time-out objects: an immutable length of time in whole nanoseconds.
//
// A length of 0 stands for "without limit" everywhere in the framework: a
// wait on a semaphore or mutex with it waits until it succeeds, a join with
// it waits for the end, and it is not a finite time-out. Makers refuse what
// is no time span (a bool, a negative or not finite number, any other
// object, or a length beyond the 64-bit nanosecond range) with None.
//
// The object is a native type so that the synchronisation primitives read
// its length without a call into the interpreter (layout in
// zeqkit/capi/waitlimit.hpp).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/capi/waitlimit.hpp>

#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace py = pybind11;
using zeqkit::Ref;
using zeqkit::waitlimit::TimeoutObject;

namespace {

constexpr const char* kTypeName = "zeqkitrte._vexa._rfw.fwssys.fwcore.base.waitlimit._Timeout";
constexpr long long kNsPerMs = 1000000LL;
constexpr long long kNsPerSec = 1000000000LL;

// Set once while the module loads, read-only afterwards.
struct Refs {
    PyTypeObject* type = nullptr;  // _Timeout
};
zeqkit::ModuleState<Refs> refs;

long long& Ns(PyObject* self) { return reinterpret_cast<TimeoutObject*>(self)->ns; }

PyObject* NewTimeout(long long ns) {
    PyObject* o = refs->type->tp_alloc(refs->type, 0);
    if (!o) return nullptr;
    Ns(o) = ns;
    return o;
}

bool IsTimeoutObj(PyObject* o) { return PyObject_TypeCheck(o, refs->type); }

// Nanoseconds of a number of units (scale ns per unit). False for what is
// no time span: bool, not int/float, negative, not finite, out of range.
bool IntToNs(PyObject* v, long long scale, long long& out) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow || n < 0 || n > LLONG_MAX / scale) return false;
    out = n * scale;
    return true;
}

bool FloatToNs(PyObject* v, long long scale, long long& out) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (!std::isfinite(d) || d < 0.0) return false;
    const double x = d * static_cast<double>(scale);
    if (!(x < 9.2e18)) return false;
    out = std::llround(x);
    return true;
}

bool IsPlainInt(PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); }

bool NumberToNs(PyObject* v, long long scale, long long& out) {
    if (IsPlainInt(v)) return IntToNs(v, scale, out);
    if (PyFloat_Check(v)) return FloatToNs(v, scale, out);
    return false;
}

PyObject* MakeOrNone(PyObject* v, long long scale) {
    long long ns = 0;
    if (!NumberToNs(v, scale, ns)) Py_RETURN_NONE;
    return NewTimeout(ns);
}

// ------------------------------------------------------------- statics

PyObject* One(const char* fname, const char* pname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              PyObject** out) {
    return zeqkit::BindArgs(fname, {pname}, 1, args, nargs, kwnames, out) ? out[0] : nullptr;
}

PyObject* CreateTimeoutMS(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!One("CreateTimeoutMS", "timeoutMS_", args, nargs, kwnames, a)) return nullptr;
    return MakeOrNone(a[0], kNsPerMs);
}

PyObject* CreateTimeoutSec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!One("CreateTimeoutSec", "timeoutSec_", args, nargs, kwnames, a)) return nullptr;
    return MakeOrNone(a[0], kNsPerSec);
}

// Every number is milliseconds; a time-out object is handed back as it is.
PyObject* TimespanToTimeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!One("TimespanToTimeout", "timespan_", args, nargs, kwnames, a)) return nullptr;
    if (IsTimeoutObj(a[0])) return Py_NewRef(a[0]);
    return MakeOrNone(a[0], kNsPerMs);
}

// The join convention: an int is milliseconds, a float seconds.
PyObject* CreateTimeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!One("CreateTimeout", "timeout_", args, nargs, kwnames, a)) return nullptr;
    if (IsTimeoutObj(a[0])) return Py_NewRef(a[0]);
    if (IsPlainInt(a[0])) return MakeOrNone(a[0], kNsPerMs);
    if (PyFloat_Check(a[0])) return MakeOrNone(a[0], kNsPerSec);
    Py_RETURN_NONE;
}

// Reports nothing, whatever bThrowx_ says: a wrong object is simply no
// time-out, and callers answer with their own failure result.
PyObject* IsTimeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("IsTimeout", {"obj_", "bThrowx_"}, 1, args, nargs, kwnames, a)) return nullptr;
    return PyBool_FromLong(IsTimeoutObj(a[0]));
}

PyObject* IsFiniteTimeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!One("IsFiniteTimeout", "obj_", args, nargs, kwnames, a)) return nullptr;
    return PyBool_FromLong(IsTimeoutObj(a[0]) && Ns(a[0]) > 0);
}

// ---------------------------------------------------------- properties

PyObject* GetNSec(PyObject* self, void*) { return PyLong_FromLongLong(Ns(self)); }
PyObject* GetMSec(PyObject* self, void*) { return PyLong_FromLongLong(Ns(self) / kNsPerMs); }
PyObject* GetSec(PyObject* self, void*) { return PyFloat_FromDouble(static_cast<double>(Ns(self)) / 1e9); }
PyObject* GetInfinite(PyObject* self, void*) { return PyBool_FromLong(Ns(self) == 0); }

// ------------------------------------------------------------ methods

// Nothing to release: every value stays readable, so any holder may call it.
PyObject* CleanUp(PyObject*, PyObject*) { Py_RETURN_NONE; }

std::string Text(long long ns) {
    if (ns == 0) return "infinite";
    char buf[64];
    const long long whole = ns / kNsPerMs;
    const long long frac = ns % kNsPerMs;
    if (frac == 0) {
        std::snprintf(buf, sizeof buf, "%lld ms", whole);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%lld.%06lld", whole, frac);
    std::string s(buf);
    while (s.back() == '0') s.pop_back();
    return s + " ms";
}

PyObject* Str(PyObject* self) { return PyUnicode_FromString(Text(Ns(self)).c_str()); }

PyObject* Repr(PyObject* self) {
    return PyUnicode_FromFormat("%s(%s)", Py_TYPE(self)->tp_name, Text(Ns(self)).c_str());
}

// _Timeout(nsec_): a length in whole nanoseconds, an int >= 0.
PyObject* TimeoutNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"nsec_", nullptr};
    PyObject* v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_Timeout", const_cast<char**>(kw), &v)) return nullptr;
    long long ns = 0;
    if (!IsPlainInt(v) || !IntToNs(v, 1, ns)) {
        PyErr_SetString(PyExc_ValueError, "_Timeout: nsec_ must be an int from 0 to 2**63-1");
        return nullptr;
    }
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    Ns(o) = ns;
    return o;
}

void TimeoutDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}


PyMethodDef kMethods[] = {
    {"CreateTimeoutMS", ZEQ_FASTCALL(CreateTimeoutMS), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "A time-out of the given milliseconds (int or float >= 0), else None."},
    {"CreateTimeoutSec", ZEQ_FASTCALL(CreateTimeoutSec), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "A time-out of the given seconds (int or float >= 0), else None."},
    {"CreateTimeout", ZEQ_FASTCALL(CreateTimeout), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "A time-out as it is, an int as milliseconds, a float as seconds; else None."},
    {"TimespanToTimeout", ZEQ_FASTCALL(TimespanToTimeout), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "A time-out as it is, a number as milliseconds; else None."},
    {"IsTimeout", ZEQ_FASTCALL(IsTimeout), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "IsTimeout(obj_, bThrowx_=True): whether obj_ is a time-out object."},
    {"IsFiniteTimeout", ZEQ_FASTCALL(IsFiniteTimeout), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "Whether obj_ is a time-out object with a length above 0."},
    {"CleanUp", CleanUp, METH_NOARGS, "Releases the time-out; its values stay readable."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"toNSec", GetNSec, nullptr, "Length in nanoseconds (int).", nullptr},
    {"toMSec", GetMSec, nullptr, "Length in whole milliseconds (int).", nullptr},
    {"toSec", GetSec, nullptr, "Length in seconds (float).", nullptr},
    {"isInfiniteTimeout", GetInfinite, nullptr, "True for the length 0, which waits without limit.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("An immutable time-out; the length 0 stands for no limit.")},
    {Py_tp_new, reinterpret_cast<void*>(TimeoutNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(TimeoutDealloc)},
    {Py_tp_str, reinterpret_cast<void*>(Str)},
    {Py_tp_repr, reinterpret_cast<void*>(Repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    kTypeName,
    static_cast<int>(sizeof(TimeoutObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

ZEQKIT_MODULE(waitlimit, m) {
    refs.Create();
    m.doc() = "Time-out objects.";
    PyObject* t = PyType_FromSpec(&kSpec);
    if (!t) throw py::error_already_set();
    refs->type = reinterpret_cast<PyTypeObject*>(t);
    m.attr("_Timeout") = py::reinterpret_borrow<py::object>(t);
}
