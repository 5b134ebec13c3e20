// The object model: the object bases with managed clean-up (_AbsObject,
// _AbsSlotsObject and their common logic _AOCommon), the owner-protected
// objects (_ProtAbsObject, _ProtAbsSlotsObject), the profile base
// (_AbsFwProfile), the atomic integer (_AtomicInteger), the bit-mask helpers
// (_EBitMask) and the serialiser (_SerDes).
//
// Nearly every class of the system derives from the object bases, in C++ and
// in Python, so they are interpreter classes created through their real
// metaclass: a derived class adds its own __slots__ (the slot of
// _AbsSlotsObject holds _bCleanedUp; private members keep their mangled
// names, on which the pickled state of derived objects depends), and every
// hook (_CleanUp, _CleanUpByOwnerRequest, _ToString, ToString, CleanUp,
// _ClsDepInjection) is looked up on the object or class at the moment of the
// call, so that overrides win. Their frequent operations are method
// descriptors written against the interpreter's C API.
//
// Imports: at load only the common definitions, the error codes, the text
// database and the outside report port rlogport, which imports nothing of
// the package. The logging modules and the base tools are imported on first
// use: they pull in the log-redirection courier and the run-time
// configuration, which derive their classes from this module.
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
using zeqkit::IsInstance;
using zeqkit::LookUp;
using zeqkit::Truth;
using zeqkit::Guard;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;
using zeqkit::AddMethod;

namespace {

// ================================================================ shared set-up

constexpr const char* kModVLogPort = "_rfw.fwssys.fwcore.logging.vlogport";
constexpr const char* kModLogPort = "_rfw.fwssys.fwcore.logging.logport";
constexpr const char* kModBaseTools = "_rfw.fwssys.fwcore.base.basetools";

// Interpreter objects fixed when the module is loaded.
struct Refs {
    py::object CommonDefines, FwIntEnum, EPPVersion;
    py::object EFwErrorCode;
    py::object CoreTDbEngine, ECoreTextID;
    py::object rlogport;
    py::object IntFlag, pyInt, pyList;
    py::object pickleDumps, pickleLoads, pickleDump, pickleLoad;
    py::object osPathDirname, builtinOpen;
    ClassHandle AbsObject, AbsSlotsObject, AOCommon;
    ClassHandle EProfileType, EValidationStatus, AbsFwProfile, EBitMask, SerDes;
};
zeqkit::ModuleState<Refs> refs;

// The names the object bases work with: the texts fetched from the text
// database at load (the initialised mark and the hook names looked up on an
// object) and the fixed names under which the hooks are called.
struct Names {
    PyObject* mark = nullptr;         // text of ePreDefinedMethod_CleanedUp: "_bCleanedUp"
    PyObject* cleanUpStd = nullptr;   // text of ePreDefinedMethod_CleanUp: "_CleanUp"
    PyObject* cleanUpProt = nullptr;  // text of ePreDefinedMethod_CleanUpByOwnerRequest
    PyObject* toStringHook = nullptr; // text of ePreDefinedMethod_ToString: "_ToString"
    PyObject* fixedCleanUp = nullptr;
    PyObject* fixedCleanUpProt = nullptr;
    PyObject* fixedToString = nullptr;
    bool stdIsFixed = false, protIsFixed = false, toStringIsFixed = false;
    PyObject* ToString = nullptr;  // "ToString"
    PyObject* strEmpty = nullptr;  // _CommonDefines._STR_EMPTY
};
Names hookNames;



using zeqkit::LateModule;
std::atomic<PyObject*> g_vlogport{nullptr};
std::atomic<PyObject*> g_logport{nullptr};
std::atomic<PyObject*> g_basetools{nullptr};

py::object Module(std::atomic<PyObject*>& slot, const char* name) {
    PyObject* m = LateModule(slot, name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
}
py::object LogPort() { return Module(g_logport, kModLogPort); }
py::object BaseTools() { return Module(g_basetools, kModBaseTools).attr("_BaseTools"); }

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

// Texts read on frequent paths: fetched at the first use that finds them in
// the text database and kept (the database's texts never change once it is
// created; while it is not, the empty text comes back and is not kept).
struct CachedText {
    const char* id;
    std::atomic<PyObject*> text{nullptr};
    py::object Get() {
        PyObject* t = text.load(std::memory_order_acquire);
        if (t) return py::reinterpret_borrow<py::object>(t);
        py::object fresh = texts.Raw(id);
        if (!PyUnicode_Check(fresh.ptr()) || PyUnicode_GET_LENGTH(fresh.ptr()) == 0) return fresh;
        PyObject* expected = nullptr;
        PyObject* mine = fresh.inc_ref().ptr();
        if (!text.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
            Py_DECREF(mine);
            return py::reinterpret_borrow<py::object>(expected);
        }
        return fresh;
    }
};
CachedText g_txtValue{"eMisc_Value"};
CachedText g_txtName{"eMisc_Name"};
CachedText g_txtFmt006{"eMisc_Shared_FmtStr_006"};
CachedText g_txtFmt011{"eMisc_Shared_FmtStr_011"};

// ------------------------------------------------------------------ reports

// Code-only fatal report on the direct path (object bases, owner-protected
// objects).
void ReportV(const char* code) {
    py::object vlog = Module(g_vlogport, kModVLogPort);
    vlog.attr("_LogOEC")(true, refs->EFwErrorCode.attr(code));
}
// Same through the outside report port (profile base, atomic integer,
// bit-mask helpers, serialiser).
void ReportR(const char* code) { refs->rlogport.attr("_LogOEC")(true, refs->EFwErrorCode.attr(code)); }

// C-API forms: false with the exception set when the report itself fails.
bool ReportVC(const char* code) {
    try {
        ReportV(code);
        return true;
    } catch (py::error_already_set& e) {
        e.restore();
        return false;
    }
}

// Reporting type check: a plain instance test; only when it fails the base
// tools are asked, so that they report the bad use (their answer is then
// False as well).
bool CheckInstance(py::handle obj, py::handle cls) {
    if (PyList_Check(cls.ptr())) {
        for (py::handle c : py::reinterpret_borrow<py::list>(cls))
            if (IsInstance(obj, c)) return true;
    } else if (IsInstance(obj, cls)) {
        return true;
    }
    return Truth(BaseTools().attr("_IsInstance")(obj, cls, py::arg("bThrowx_") = true));
}

// ========================================================= object bases

// The initialised mark of an object: 1 with a new reference to its value when
// the object has it and it is not None, 0 when not, -1 on error.
int Mark(PyObject* self, PyObject** value) {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(self, hookNames.mark, &v) < 0) return -1;
    if (!v) return 0;
    if (v == Py_None) {
        Py_DECREF(v);
        return 0;
    }
    *value = v;
    return 1;
}

// Every read-test-write of an object's mark runs under one of these locks,
// chosen by the object's address, so that concurrent CleanUp calls on one
// object run its hook once. Rank 3 of the lock order: while one is held,
// only the mark attribute is read or written (no hook, no report). They are
// re-entrant, so an attribute access of a derived class that cleans up
// another object on the same thread cannot block itself. Created at load,
// never freed.
constexpr std::size_t kMarkLocks = 64;
zeqkit::ReentrantLock* g_markLocks = nullptr;

zeqkit::ReentrantLock& MarkLock(PyObject* self) {
    return g_markLocks[(reinterpret_cast<std::uintptr_t>(self) >> 4) % kMarkLocks];
}

int ObjInit(PyObject* self) {
    zeqkit::ReentrantGuard hold(MarkLock(self));
    PyObject* v = nullptr;
    const int r = Mark(self, &v);
    if (r < 0) return -1;
    if (r == 1) {  // already initialised: the flag stays as it is
        Py_DECREF(v);
        return 0;
    }
    return PyObject_SetAttr(self, hookNames.mark, Py_False);
}

// Claims the clean-up of an object in one step: -1 on error, 0 when the
// object was never initialised, 1 when it is cleaned up already, 2 when the
// mark was clear and is now set by this call (whose caller runs the hook).
int ClaimCleanUp(PyObject* self) {
    zeqkit::ReentrantGuard hold(MarkLock(self));
    PyObject* mark = nullptr;
    const int init = Mark(self, &mark);
    if (init <= 0) return init;
    const int done = PyObject_IsTrue(mark);
    Py_DECREF(mark);
    if (done < 0) return -1;
    if (done) return 1;
    if (PyObject_SetAttr(self, hookNames.mark, Py_True) < 0) return -1;
    return 2;
}

// Calls a hook found under its fetched name by its fixed name; when the two
// names agree, the attribute already fetched is called.
PyObject* CallHook(PyObject* self, PyObject* found, bool sameName, PyObject* fixedName, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
    if (sameName) return PyObject_Vectorcall(found, args, static_cast<size_t>(nargs), kwnames);
    PyObject* hook = PyObject_GetAttr(self, fixedName);
    if (!hook) return nullptr;
    PyObject* r = PyObject_Vectorcall(hook, args, static_cast<size_t>(nargs), kwnames);
    Py_DECREF(hook);
    return r;
}

// The managed clean-up: runs the standard hook (methodName null) or, when
// asked by its name, the protected hook, at most once per cycle.
int CleanUpImpl(PyObject* self, PyObject* methodName) {
    const int claim = ClaimCleanUp(self);
    if (claim < 0) return -1;
    if (claim == 0) return ReportVC("VFE_00472") ? 0 : -1;
    if (claim == 1) return 0;

    PyObject* name = methodName ? methodName : hookNames.cleanUpStd;
    PyObject* hook = nullptr;
    if (PyObject_GetOptionalAttr(self, name, &hook) < 0) return -1;
    if (!hook || hook == Py_None) {
        Py_XDECREF(hook);
        return 0;
    }
    PyObject* res = nullptr;
    if (!methodName) {
        res = CallHook(self, hook, hookNames.stdIsFixed, hookNames.fixedCleanUp, nullptr, 0, nullptr);
    } else {
        const int isProt = PyObject_RichCompareBool(methodName, hookNames.cleanUpProt, Py_EQ);
        if (isProt < 0) {
            Py_DECREF(hook);
            return -1;
        }
        if (!isProt) {
            Py_DECREF(hook);
            return ReportVC("VFE_00473") ? 0 : -1;
        }
        res = CallHook(self, hook, hookNames.protIsFixed, hookNames.fixedCleanUpProt, nullptr, 0, nullptr);
    }
    Py_DECREF(hook);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

int ResetCleanupFlagImpl(PyObject* self) {
    zeqkit::ReentrantGuard hold(MarkLock(self));
    PyObject* mark = nullptr;
    const int init = Mark(self, &mark);
    if (init <= 0) return init;
    Py_DECREF(mark);
    return PyObject_SetAttr(self, hookNames.mark, Py_False);
}

// The text form: the object's _ToString with the arguments given; anything
// but a string becomes the empty text.
PyObject* ToStringImpl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* hook = nullptr;
    if (PyObject_GetOptionalAttr(self, hookNames.toStringHook, &hook) < 0) return nullptr;
    if (!hook || hook == Py_None) {
        Py_XDECREF(hook);
        if (!ReportVC("VFE_00471")) return nullptr;
        return Py_NewRef(hookNames.strEmpty);
    }
    PyObject* r = CallHook(self, hook, hookNames.toStringIsFixed, hookNames.fixedToString, args, nargs, kwnames);
    Py_DECREF(hook);
    if (!r) return nullptr;
    if (!PyUnicode_Check(r)) {
        Py_DECREF(r);
        return Py_NewRef(hookNames.strEmpty);
    }
    return r;
}

PyObject* BuiltinStrImpl(PyObject* self) { return PyObject_CallMethodNoArgs(self, hookNames.ToString); }

// Number of initialised objects finalised while not cleaned up. Kept exact
// under concurrent finalisation; the class attribute of _AOCommon that holds
// it reads it through a descriptor.
std::atomic<std::int64_t> g_missingCleanup{0};

int BuiltinDelImpl(PyObject* self) {
    PyObject* mark = nullptr;
    const int init = Mark(self, &mark);
    if (init < 0) return -1;
    if (init == 0) {
        if (ReportVC("VFE_00470")) return 0;
        // Late in the interpreter's shut-down the logging may be gone.
        if (Py_IsFinalizing()) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    const int done = PyObject_IsTrue(mark);
    Py_DECREF(mark);
    if (done < 0) return -1;
    if (!done) g_missingCleanup.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// ---- method descriptors of _AbsObject and _AbsSlotsObject

bool NoArgs(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargs) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", fname);
        return false;
    }
    return true;
}

PyObject* ObInit(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!NoArgs("__init__", nargs, kwnames)) return nullptr;
    if (ObjInit(self) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* ObStr(PyObject* self, PyObject*) { return BuiltinStrImpl(self); }
PyObject* ObDel(PyObject* self, PyObject*) {
    if (BuiltinDelImpl(self) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* ObToString(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ToStringImpl(self, args, PyVectorcall_NARGS(nargs), kwnames);
}
PyObject* ObCleanUp(PyObject* self, PyObject*) {
    if (CleanUpImpl(self, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* ObResetCleanupFlag(PyObject* self, PyObject*) {
    if (ResetCleanupFlagImpl(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// One table per class: a method descriptor keeps its definition.
#define ZEQ_OBJECT_BASE_METHODS                                                                                     \
    {"__init__", ZEQ_FASTCALL(ObInit), METH_FASTCALL | METH_KEYWORDS, "Marks the object initialised."},             \
        {"__str__", ObStr, METH_NOARGS, "The text form, through the object's ToString."},                           \
        {"__del__", ObDel, METH_NOARGS, "Counts an initialised object dropped without its clean-up."},              \
        {"ToString", ZEQ_FASTCALL(ObToString), METH_FASTCALL | METH_KEYWORDS,                                       \
         "The text of the object's _ToString hook; always a string."},                                              \
        {"CleanUp", ObCleanUp, METH_NOARGS, "Runs the object's _CleanUp hook at most once."},                       \
        {"ResetCleanupFlag", ObResetCleanupFlag, METH_NOARGS, "Lets a later CleanUp run the hook again."},
PyMethodDef kAbsObjectMethods[] = {ZEQ_OBJECT_BASE_METHODS};
PyMethodDef kAbsSlotsObjectMethods[] = {ZEQ_OBJECT_BASE_METHODS};
#undef ZEQ_OBJECT_BASE_METHODS

// ---- recursive deletion

bool IsManaged(py::handle obj) { return IsInstance(obj, refs->AbsObject.get()) || IsInstance(obj, refs->AbsSlotsObject.get()); }

void Delete(py::handle obj, py::handle posFromOrKey, py::handle posTo);

struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while deleting nested containers")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

void DeletePartial(py::handle obj, py::handle posFromOrKey, py::handle posTo) {
    const bool isList = PyList_Check(obj.ptr());
    const bool isDict = PyDict_Check(obj.ptr());
    if (!isList && !isDict) return ReportV("VFE_00474");
    if (py::len(obj) == 0) return ReportV("VFE_00476");
    if (isDict) {
        const int has = PySequence_Contains(obj.ptr(), posFromOrKey.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return ReportV("VFE_00477");
        if (!posTo.is_none()) return ReportV("VFE_00478");
        py::object value = obj.attr("pop")(posFromOrKey);
        Delete(value, py::none(), py::none());
        return;
    }
    const Py_ssize_t len = static_cast<Py_ssize_t>(py::len(obj));
    auto isEmptyText = [](py::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) == 0; };
    auto asIndex = [](py::handle h) {
        const Py_ssize_t v = PyNumber_AsSsize_t(h.ptr(), nullptr);
        if (v == -1 && PyErr_Occurred()) {
            // Beyond the platform's index range: positive ones lie beyond
            // every list, negative ones count as the last position.
            PyErr_Clear();
            const int neg = PyObject_RichCompareBool(h.ptr(), py::int_(0).ptr(), Py_LT);
            if (neg < 0) throw py::error_already_set();
            return neg ? Py_ssize_t(-1) : PY_SSIZE_T_MAX;
        }
        return v;
    };
    Py_ssize_t from;
    if (isEmptyText(posFromOrKey)) {
        from = len - 1;
    } else if (PyLong_Check(posFromOrKey.ptr())) {
        from = asIndex(posFromOrKey);
        if (from < 0) from = len - 1;
    } else {
        return ReportV("VFE_00479");
    }
    if (from >= len) return ReportV("VFE_00481");
    Py_ssize_t to;
    if (posTo.is_none()) {
        to = from + 1;
    } else if (isEmptyText(posTo)) {
        to = len - 1;
    } else if (PyLong_Check(posTo.ptr())) {
        to = asIndex(posTo);
        if (to < 0) to = len - 1;
    } else {
        return ReportV("VFE_00482");
    }
    if (to > len) return ReportV("VFE_00484");
    if (to < from) std::swap(from, to);
    for (Py_ssize_t i = from; i < to; ++i) {
        py::object element = obj.attr("pop")(from);
        Delete(element, py::none(), py::none());
    }
}

void Delete(py::handle obj, py::handle posFromOrKey, py::handle posTo) {
    if (obj.is_none()) return;
    RecursionGuard guard;
    if (!posFromOrKey.is_none()) return DeletePartial(obj, posFromOrKey, posTo);
    if (PyList_Check(obj.ptr()) && py::len(obj) > 0) {
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(obj)); ++i) {
            py::object element = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
            if (!element) throw py::error_already_set();
            if (PySequence_SetItem(obj.ptr(), i, Py_None) < 0) throw py::error_already_set();
            Delete(element, py::none(), py::none());
        }
        obj.attr("clear")();
        Delete(obj, py::none(), py::none());
        return;
    }
    if (PyDict_Check(obj.ptr()) && py::len(obj) > 0) {
        // Snapshots of the keys and values, in the dictionary's order.
        py::list keys(obj.attr("keys")());
        py::list values(obj.attr("values")());
        for (py::handle k : keys) Delete(k, py::none(), py::none());
        for (py::handle v : values) Delete(v, py::none(), py::none());
        obj.attr("clear")();
        Delete(obj, py::none(), py::none());
        return;
    }
    if (IsManaged(obj)) obj.attr("CleanUp")();
}

// ---- the missing-clean-up count as a class attribute

// Descriptor whose value, read on the class, is the current count.
PyObject* CountGet(PyObject*, PyObject*, PyObject*) {
    return PyLong_FromLongLong(g_missingCleanup.load(std::memory_order_relaxed));
}
PyType_Slot kCountSlots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(CountGet)},
    {Py_tp_doc, const_cast<char*>("Number of initialised objects finalised while not cleaned up.")},
    {0, nullptr},
};

void DefineObjectBases(py::module_& m) {
    // The texts fetched at load, in this order.
    py::object markText = texts.Raw("ePreDefinedMethod_CleanedUp");
    py::object slotText = texts.Raw("ePreDefinedMethod_CleanedUp");
    py::object protText = texts.Raw("ePreDefinedMethod_CleanUpByOwnerRequest");
    py::object stdText = texts.Raw("ePreDefinedMethod_CleanUp");
    py::object strText = texts.Raw("ePreDefinedMethod_ToString");
    auto intern = [](const py::object& t) {
        PyObject* s = Py_NewRef(t.ptr());
        PyUnicode_InternInPlace(&s);
        return s;
    };
    hookNames.mark = intern(markText);
    hookNames.cleanUpStd = intern(stdText);
    hookNames.cleanUpProt = intern(protText);
    hookNames.toStringHook = intern(strText);
    hookNames.fixedCleanUp = zeqkit::Intern("_CleanUp");
    hookNames.fixedCleanUpProt = zeqkit::Intern("_CleanUpByOwnerRequest");
    hookNames.fixedToString = zeqkit::Intern("_ToString");
    hookNames.stdIsFixed = PyUnicode_Compare(hookNames.cleanUpStd, hookNames.fixedCleanUp) == 0;
    hookNames.protIsFixed = PyUnicode_Compare(hookNames.cleanUpProt, hookNames.fixedCleanUpProt) == 0;
    hookNames.toStringIsFixed = PyUnicode_Compare(hookNames.toStringHook, hookNames.fixedToString) == 0;
    hookNames.ToString = zeqkit::Intern("ToString");
    hookNames.strEmpty = zeqkit::Keep(refs->CommonDefines.attr("_STR_EMPTY"));

    auto depInjection = [](py::object cls_, py::args args, py::kwargs kwargs) {
        return cls_.attr("_ClsDepInjection")(*args, **kwargs);
    };
    auto del = [](py::object anobject_, py::object posFromOrKey_, py::object posTo_) {
        Delete(anobject_, posFromOrKey_, posTo_);
    };
    const auto none = py::none();

    py::object absObject;
    {
        ClassBuilder b(m, "_AbsObject", py::tuple());
        b.Attr("_AO_INIT_MEMBEER_VAR", markText);
        b.ClassMethod("_DepInjection", depInjection);
        b.Static("Delete", del, py::arg("anobject_"), py::arg("posFromOrKey_") = none, py::arg("posTo_") = none);
        absObject = b.Build();
        refs->AbsObject = b.handle();
        for (PyMethodDef& d : kAbsObjectMethods) AddMethod(absObject, &d);
    }
    py::object absSlotsObject;
    {
        ClassBuilder b(m, "_AbsSlotsObject", py::tuple());
        py::tuple slots = py::make_tuple(slotText);
        b.Attr("__slots__", slots);
        b.ClassMethod("_DepInjection", depInjection);
        b.Static("Delete", del, py::arg("anobject_"), py::arg("posFromOrKey_") = none, py::arg("posTo_") = none);
        absSlotsObject = b.Build();
        refs->AbsSlotsObject = b.handle();
        for (PyMethodDef& d : kAbsSlotsObjectMethods) AddMethod(absSlotsObject, &d);
    }

    {
        ClassBuilder b(m, "_AOCommon", py::tuple());
        b.Attr("_CLEANUP_METHOD_PROTECTED", protText);
        b.Attr("_CLEANUP_METHOD_STD", stdText);
        b.Attr("__TOSTRING_METHOD_STD", strText);
        PyType_Spec spec{"commontypes2._MissingCleanupCount", static_cast<int>(sizeof(PyObject)), 0,
                         Py_TPFLAGS_DEFAULT, kCountSlots};
        py::object countType = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
        if (!countType) throw py::error_already_set();
        py::object counter = py::reinterpret_steal<py::object>(PyType_GenericAlloc(
            reinterpret_cast<PyTypeObject*>(countType.ptr()), 0));
        if (!counter) throw py::error_already_set();
        b.Attr("__totalNumMissingManagedCleanup", counter);
        b.Static("BuiltinStr", [](py::object self_) {
            PyObject* r = BuiltinStrImpl(self_.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }, py::arg("self_"));
        b.Static("BuiltinDel", [](py::object self_) {
            if (BuiltinDelImpl(self_.ptr()) < 0) throw py::error_already_set();
        }, py::arg("self_"));
        b.Static("Delete", del, py::arg("anobject_"), py::arg("posFromOrKey_") = none, py::arg("posTo_") = none);
        b.Static("ResetCleanupFlag", [](py::object self_) {
            if (ResetCleanupFlagImpl(self_.ptr()) < 0) throw py::error_already_set();
        }, py::arg("self_"));
        b.Static("ToString", [](py::object self_, py::args args, py::kwargs kwargs) {
            py::tuple a(args);
            py::list values;
            for (py::handle v : a) values.append(v);
            py::list names;
            for (auto item : kwargs) {
                names.append(item.first);
                values.append(item.second);
            }
            // Vectorcall form: positional values, then the keyword values.
            std::vector<PyObject*> argv;
            for (py::handle v : values) argv.push_back(v.ptr());
            py::tuple kwnames(names);
            PyObject* r = ToStringImpl(self_.ptr(), argv.data(), static_cast<Py_ssize_t>(py::len(a)),
                                       py::len(names) ? kwnames.ptr() : nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }, py::arg("self_"));
        b.Static("CleanUp", [](py::object self_, py::object cleanupMethodName_) {
            if (CleanUpImpl(self_.ptr(), cleanupMethodName_.is_none() ? nullptr : cleanupMethodName_.ptr()) < 0)
                throw py::error_already_set();
        }, py::arg("self_"), py::arg("cleanupMethodName_") = none);
        b.Build();
        refs->AOCommon = b.handle();
    }
}

// ===================================================== owner-protected

void DefineProtected(py::module_& m, const char* name, py::handle base, const char* refusalCode) {
    ClassBuilder b(m, name, py::make_tuple(base));
    const std::string cls(name);
    const std::string pName = b.Mangle("__p");
    const std::string bcName = b.Mangle("__bBC");
    const bool slotted = base.is(refs->AbsSlotsObject.get());
    if (slotted) b.Slots({"__p", "__bBC"});
    py::object baseObj = py::reinterpret_borrow<py::object>(base);

    b.Method("__init__", [pName, bcName, baseObj, refusalCode](py::handle self, py::object ppass_,
                                                              py::object bBanCleanup_) {
        PyObject* mark = nullptr;
        const int init = Mark(self.ptr(), &mark);
        if (init < 0) throw py::error_already_set();
        if (init == 1) {
            Py_DECREF(mark);
            return;
        }
        self.attr(pName.c_str()) = py::none();
        self.attr(bcName.c_str()) = py::none();
        if (ObjInit(self.ptr()) < 0) throw py::error_already_set();
        if (!PyLong_Check(ppass_.ptr())) {
            // The base's own clean-up, past the ban: the object ends cleaned up
            // without pass and ban; the report follows the clean-up.
            if (CleanUpImpl(self.ptr(), nullptr) < 0) throw py::error_already_set();
            ReportV(refusalCode);
            return;
        }
        self.attr(pName.c_str()) = ppass_;
        self.attr(bcName.c_str()) = bBanCleanup_;
    }, py::arg("self"), py::arg("ppass_"), py::arg("bBanCleanup_") = true);

    b.Method("CleanUp", [bcName](py::handle self) {
        if (Truth(LookUp(self, py::str(bcName)))) return;
        if (LookUp(self, py::handle(hookNames.cleanUpStd)).is_none()) return;
        if (CleanUpImpl(self.ptr(), nullptr) < 0) throw py::error_already_set();
    });
    b.Method("CleanUpByOwnerRequest", [pName, bcName](py::handle self, py::object ppass_) {
        py::object stored = LookUp(self, py::str(pName));
        if (stored.is_none()) return;
        if (!ppass_.equal(stored)) return;
        if (CleanUpImpl(self.ptr(), hookNames.cleanUpProt) < 0) throw py::error_already_set();
        self.attr(pName.c_str()) = py::none();
        self.attr(bcName.c_str()) = py::none();
    }, py::arg("self"), py::arg("ppass_"));
    b.Property("_isCUB", [bcName](py::handle self) { return LookUp(self, py::str(bcName)); });
    b.Property("_myPPass", [pName](py::handle self) { return LookUp(self, py::str(pName)); });
    b.Build();
}

// ========================================================== profile base

constexpr const char* kPt = "_AbsFwProfile__pt";
constexpr const char* kPs = "_AbsFwProfile__ps";
constexpr const char* kAa = "_AbsFwProfile__aa";
constexpr const char* kRegistry = "_AbsFwProfile__dictProfileHandlersList";

py::object Registry() { return refs->AbsFwProfile.attr(kRegistry); }

// The registered handler list of a class name, or None.
py::object HandlersOf(py::handle className) {
    py::object reg = Registry();
    PyObject* v = nullptr;
    if (PyDict_Check(reg.ptr())) {
        if (PyDict_GetItemRef(reg.ptr(), className.ptr(), &v) < 0) throw py::error_already_set();
        return v ? py::reinterpret_steal<py::object>(v) : py::object(py::none());
    }
    const int has = PySequence_Contains(reg.ptr(), className.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::object(reg[className]) : py::object(py::none());
}

py::object ShortClassName(py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
}

void ProfileValidate(py::handle self, py::object dictAttrs_) {
    py::object vs = refs->EValidationStatus.get();
    if (self.attr("_GetProfileHandlersList")().is_none()) {
        self.attr(kPs) = vs.attr("eInvalid");
        ReportR("FE_00419");
        return;
    }
    if (!self.attr(kPs).is(vs.attr("eNone"))) {
        self.attr(kPs) = vs.attr("eInvalid");
        ReportR("FE_00827");
        return;
    }
    if (dictAttrs_.is_none() || py::len(dictAttrs_) == 0) return;
    py::object handlers = self.attr("_GetProfileHandlersList")();
    auto contains = [](py::handle d, py::handle k) {
        const int r = PySequence_Contains(d.ptr(), k.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    for (py::handle entry : handlers) {
        py::object key = entry.attr("attrName");
        if (!contains(dictAttrs_, key)) continue;
        py::object value = dictAttrs_[key];
        py::object optNames = entry.attr("optAttrsNames");
        py::list optValues;
        if (!optNames.is_none()) {
            for (py::handle k : optNames) optValues.append(contains(dictAttrs_, k) ? py::object(dictAttrs_[k]) : py::none());
        }
        py::object handler = entry.attr("handler");
        if (py::len(optValues) == 0) {
            handler(self, value);
        } else {
            py::list all;
            all.append(self);
            all.append(value);
            for (py::handle v : optValues) all.append(v);
            handler(*py::tuple(all));
        }
    }
}

void DefineProfile(py::module_& m) {
    py::object unique = StdAttr("enum", "unique");
    py::object property = StdAttr("builtins", "property");

    // Nested enumerations and the handler entry: created first, then placed
    // into the profile base's namespace under their qualified names.
    auto nestedEnum = [&](const char* name, std::initializer_list<std::pair<const char*, int>> members) {
        ClassBuilder b(m, name, py::make_tuple(refs->FwIntEnum));
        b.Attr("__qualname__", py::str(std::string("_AbsFwProfile.") + name));
        for (const auto& [n, v] : members) b.Attr(n, py::int_(v));
        py::object cls = b.Build({unique});
        py::delattr(m, name);
        return cls;
    };
    py::object eProfileType = nestedEnum("_EProfileType", {{"eTimer", 0}, {"eTask", 1}, {"eThread", 2}});
    py::object eValidationStatus =
        nestedEnum("_EValidationStatus", {{"eNone", 0}, {"eInvalid", 1}, {"eValid", 2}, {"eFrozen", 3}});
    refs->EProfileType.set(eProfileType);
    refs->EValidationStatus.set(eValidationStatus);

    py::object handlerCls;
    {
        ClassBuilder b(m, "_ProfileAttributeHandler", py::tuple());
        b.Attr("__qualname__", py::str("_AbsFwProfile._ProfileAttributeHandler"));
        b.Slots({"__h", "__n", "__an"});
        b.Method("__init__", [](py::handle self, py::object attrName_, py::object handler_, py::object opt_) {
            self.attr("_ProfileAttributeHandler__n") = attrName_;
            self.attr("_ProfileAttributeHandler__h") = handler_;
            self.attr("_ProfileAttributeHandler__an") = opt_;
        }, py::arg("self"), py::arg("attrName_"), py::arg("handler_"), py::arg("optionaAttrsNames_") = py::none());
        b.Property("handler", [](py::handle self) { return self.attr("_ProfileAttributeHandler__h"); });
        b.Property("attrName", [](py::handle self) { return self.attr("_ProfileAttributeHandler__n"); });
        b.Property("optAttrsNames", [](py::handle self) { return self.attr("_ProfileAttributeHandler__an"); });
        handlerCls = b.Build();
        py::delattr(m, "_ProfileAttributeHandler");
    }

    ClassBuilder b(m, "_AbsFwProfile", py::make_tuple(refs->AbsSlotsObject.get()));
    refs->AbsFwProfile = b.handle();
    b.Slots({"__pt", "__ps", "__aa"});
    b.Attr("_EProfileType", eProfileType);
    b.Attr("_EValidationStatus", eValidationStatus);
    b.Attr("_ProfileAttributeHandler", handlerCls);
    b.Attr("__dictProfileHandlersList", py::dict());
    for (const char* key : {"ARGS", "AUTO_START_ENCLOSED_PYTHREAD", "ENCLOSED_PYTHREAD", "KWARGS", "TASK_NAME",
                            "TASK_RIGHTS", "TASK_ID"}) {
        b.Attr(std::string("_ATTR_KEY_") + key, texts.Raw((std::string("eAbsFwP_AN_ATTR_KEY_") + key).c_str()));
    }

    b.Method("__init__", [](py::handle self, py::object ptype_, py::object profileAttrs_) {
        if (ObjInit(self.ptr()) < 0) throw py::error_already_set();
        self.attr(kPt) = py::none();
        self.attr(kAa) = py::dict();
        self.attr(kPs) = refs->EValidationStatus.attr("eNone");
        if (!IsInstance(ptype_, refs->EProfileType.get())) {
            ReportR("FE_00416");
            return;
        }
        self.attr(kPt) = ptype_;
        self.attr("_Validate")(profileAttrs_);
    }, py::arg("self"), py::arg("ptype_"), py::arg("profileAttrs_") = py::none());

    auto status = [](py::handle self) { return LookUp(self, py::str(kPs)); };
    auto kind = [](py::handle self) { return LookUp(self, py::str(kPt)); };
    b.Property("isValid", [status](py::handle self) {
        py::object s = status(self);
        if (s.is_none()) return false;
        return zeqkit::Compare(s.attr("value"), refs->EValidationStatus.attr("eValid").attr("value"), Py_GE);
    });
    b.Property("isFrozen", [status](py::handle self) {
        py::object s = status(self);
        return !s.is_none() && s.equal(refs->EValidationStatus.attr("eFrozen"));
    });
    auto kindIs = [kind](const char* member) {
        return [kind, member](py::handle self) {
            py::object k = kind(self);
            return !k.is_none() && k.equal(refs->EProfileType.attr(member));
        };
    };
    b.Property("isTimerProfile", kindIs("eTimer"));
    b.Property("isTaskProfile", kindIs("eTask"));
    b.Property("isThreadProfile", kindIs("eThread"));
    b.Property("isDrivingXTaskTaskProfile", [](py::handle self) { return self.attr("_isDrivingXTaskTaskProfile"); });
    auto rwProperty = [&](const char* name, const char* slot) {
        py::cpp_function getter([slot](py::handle self) { return LookUp(self, py::str(slot)); }, py::name(name));
        py::cpp_function setter([slot](py::handle self, py::object val_) { self.attr(slot) = val_; }, py::name(name),
                                py::arg("self"), py::arg("val_"));
        b.Attr(name, property(getter, setter));
    };
    rwProperty("profileStatus", kPs);
    rwProperty("profileAttributes", kAa);
    b.Property("internalQueue", [](py::handle) { return py::none(); });
    b.Property("externalQueue", [](py::handle) { return py::none(); });

    b.Method("Freeze", [](py::handle self, py::args, py::kwargs) {
        if (!Truth(self.attr("isValid"))) {
            ReportR("FE_00417");
            return false;
        }
        if (!Truth(self.attr("isFrozen"))) self.attr(kPs) = refs->EValidationStatus.attr("eFrozen");
        return true;
    });
    b.Static("_IsAutoGeneratedTaskNameEnabled", []() { return true; });
    b.Static("_SetProfileHandlersList", [](py::object className_, py::object profileHandlersList_) {
        if (!CheckInstance(profileHandlersList_, refs->pyList)) return false;
        // Check and store in one step, so that concurrent first instances of
        // a class register one list.
        py::object reg = Registry();
        if (!HandlersOf(className_).is_none()) {
            ReportR("FE_00826");
            return false;
        }
        py::object stored = reg.attr("setdefault")(className_, profileHandlersList_);
        if (!stored.is(profileHandlersList_)) {
            ReportR("FE_00826");
            return false;
        }
        return true;
    }, py::arg("className_"), py::arg("profileHandlersList_"));
    b.Static("_CheckMutuallyExclusiveAttrs", [](py::object dictAttrs_, py::object mutuallyExclusiveAttrs_) {
        if (py::len(dictAttrs_) == 0 || py::len(mutuallyExclusiveAttrs_) == 0) return true;
        int count = 0;
        for (py::handle k : mutuallyExclusiveAttrs_) {
            const int r = PySequence_Contains(dictAttrs_.ptr(), k.ptr());
            if (r < 0) throw py::error_already_set();
            count += r;
        }
        const bool ok = count < 2;
        if (!ok) ReportR("FE_00418");
        return ok;
    }, py::arg("dictAttrs_"), py::arg("mutuallyExclusiveAttrs_"));
    b.Property("_isDrivingXTaskTaskProfile", [](py::handle) { return false; });
    b.Method("_ToString", [](py::handle self) { return ShortClassName(self); });
    b.Method("_CleanUp", [](py::handle self) {
        py::object aa = LookUp(self, py::str(kAa));
        if (aa.is_none()) return;
        aa.attr("clear")();
        self.attr(kAa) = py::none();
        self.attr(kPs) = py::none();
        self.attr(kPt) = py::none();
    });
    b.Method("_GetProfileHandlersList", [](py::handle self) { return HandlersOf(ShortClassName(self)); });
    b.Method("_GetProfileAttr", [](py::handle self, py::object attrName_, py::object bIgnoreStatus_) -> py::object {
        if (!Truth(self.attr("isValid")) && !Truth(bIgnoreStatus_)) return py::none();
        py::object aa = LookUp(self, py::str(kAa));
        if (aa.is_none()) return py::none();
        const int has = PySequence_Contains(aa.ptr(), attrName_.ptr());
        if (has < 0) throw py::error_already_set();
        return has ? py::object(aa[attrName_]) : py::object(py::none());
    }, py::arg("self"), py::arg("attrName_"), py::arg("bIgnoreStatus_") = false);
    b.Method("_Validate", [](py::handle self, py::object dictAttrs_) { ProfileValidate(self, dictAttrs_); },
             py::arg("self"), py::arg("dictAttrs_"));
    b.Static("__GetProfileHandlersList", [](py::object className_) { return HandlersOf(className_); },
             py::arg("className_"));
    b.Build();
}

// ========================================================== atomic integer
//
// A native type: the held number and its re-entrant lock are plain C++, so
// that counters and state holders of the framework cost one lock and no call
// into the interpreter for Increment, Decrement, value and SetValue of plain
// integers. The lock is the one _lock hands out: a thread holding it keeps
// every operation of the holder out, as the interpreter's RLock would.

struct AtomicIntObject {
    PyObject_HEAD
    // The _NativeRLock of the holder (see capi/lockres.hpp): set once by the
    // first constructor run, kept until the holder is freed.
    std::atomic<PyObject*> lock;
    std::atomic<bool> hasLock;     // false before construction and after CleanUp
    std::atomic<bool> memberMode;  // written under the lock by the constructor
    bool native;                   // under the lock: plain integer held in num
    std::int64_t num;              // under the lock
    PyObject* value;               // under the lock: the held object when not native
};

// The table of lockresb, whose _NativeRLock the holders use; read at load.
const zeqkit::lockres::BaseApi* g_lockApi = nullptr;
PyTypeObject* g_atomicIntType = nullptr;
PyObject* g_one = nullptr;

// ---- the atomic integer

AtomicIntObject* AI(PyObject* o) { return reinterpret_cast<AtomicIntObject*>(o); }

// Holds the holder's lock for a scope (rank 2 of the lock order; under it
// only the held object is read or replaced, which may release an old
// value). Without a lock (cleaned up) the operation fails with the
// interpreter's AttributeError.
class HolderLock {
public:
    explicit HolderLock(PyObject* o) {
        AtomicIntObject* self = AI(o);
        PyObject* lock = self->lock.load(std::memory_order_acquire);
        if (!lock || !self->hasLock.load(std::memory_order_acquire)) {
            PyErr_SetString(PyExc_AttributeError, "__exit__: the holder's lock is gone (cleaned up)");
            return;
        }
        m_lock = &zeqkit::lockres::NativeLock(lock);
        m_lock->Lock();
    }
    ~HolderLock() {
        if (m_lock) m_lock->Unlock();
    }
    bool ok() const { return m_lock != nullptr; }

private:
    zeqkit::ReentrantLock* m_lock = nullptr;
};

// The held object (new reference); called under the lock.
PyObject* Held(AtomicIntObject* self) {
    if (self->native) return PyLong_FromLongLong(self->num);
    return Py_NewRef(self->value ? self->value : Py_None);
}
// Stores an object (stolen reference); called under the lock. Exact plain
// integers that fit are kept natively.
void Store(AtomicIntObject* self, PyObject* v) {
    if (!self->memberMode && PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && !(n == -1 && PyErr_Occurred())) {
            self->num = n;
            self->native = true;
            PyObject* old = self->value;
            self->value = nullptr;
            Py_XDECREF(old);
            Py_DECREF(v);
            return;
        }
        PyErr_Clear();
    }
    PyObject* old = self->value;
    self->value = v;
    self->native = false;
    Py_XDECREF(old);
}

int AIInit(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"value_", nullptr};
    PyObject* value_ = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:_AtomicInteger", const_cast<char**>(kwlist), &value_))
        return -1;
    AtomicIntObject* self = AI(o);
    try {
        bool member = false;
        py::object v;
        if (!value_ || value_ == Py_None) {
            v = py::int_(0);
        } else if (PyLong_Check(value_)) {
            v = py::reinterpret_borrow<py::object>(value_);
        } else {
            py::object attr = LookUp(value_, g_txtValue.Get());
            if (attr.is_none()) {
                ReportR("FE_00420");
                v = py::none();
            } else {
                py::object inner = py::handle(value_).attr("value");
                if (!PyLong_Check(inner.ptr())) CheckInstance(inner, refs->pyInt);  // reports the bad use
                member = true;
                v = py::reinterpret_borrow<py::object>(value_);
            }
        }
        // Two constructor runs at once agree on one lock: the first to
        // publish its lock wins, the other drops its own.
        PyObject* lock = self->lock.load(std::memory_order_acquire);
        if (!lock) {
            PyObject* mine = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_lockApi->rlockType));
            if (!mine) throw py::error_already_set();
            if (self->lock.compare_exchange_strong(lock, mine, std::memory_order_acq_rel)) {
                lock = mine;
            } else {
                Py_DECREF(mine);
            }
        }
        {
            zeqkit::ReentrantGuard hold(zeqkit::lockres::NativeLock(lock));
            self->memberMode.store(member, std::memory_order_relaxed);
            Store(self, v.release().ptr());
        }
        self->hasLock.store(true, std::memory_order_release);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

int AITraverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(AI(o)->value);
    Py_VISIT(Py_TYPE(o));
    return 0;
}
int AIClear(PyObject* o) {
    Py_CLEAR(AI(o)->value);
    return 0;
}
void AIDealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    AIClear(o);
    Py_XDECREF(AI(o)->lock.exchange(nullptr, std::memory_order_acq_rel));
    tp->tp_free(o);
    Py_DECREF(tp);
}

// The held object read under the lock, and in member mode its value.
PyObject* HeldValue(PyObject* o, bool unwrap) {
    PyObject* held;
    bool member;
    {
        HolderLock lock(o);
        if (!lock.ok()) return nullptr;
        held = Held(AI(o));
        member = AI(o)->memberMode.load(std::memory_order_relaxed);
    }
    if (!held || !unwrap || !member) return held;
    PyObject* v = PyObject_GetAttrString(held, "value");
    Py_DECREF(held);
    return v;
}

PyObject* AIGetValue(PyObject* o, void*) { return HeldValue(o, true); }

PyObject* AIGetName(PyObject* o, void*) {
    PyObject* held = HeldValue(o, false);
    if (!held) return nullptr;
    return Guard([&] {
        py::object h = py::reinterpret_steal<py::object>(held);
        if (AI(o)->memberMode && !LookUp(h, g_txtName.Get()).is_none()) return py::object(h.attr("name"));
        return py::object(py::str(h));
    });
}

PyObject* Step(PyObject* o, bool up) {
    AtomicIntObject* self = AI(o);
    if (self->memberMode) {
        try {
            ReportR(up ? "FE_00421" : "FE_00422");
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    HolderLock lock(o);
    if (!lock.ok()) return nullptr;
    if (self->native && (up ? self->num < INT64_MAX : self->num > INT64_MIN)) {
        self->num += up ? 1 : -1;
        return PyLong_FromLongLong(self->num);
    }
    PyObject* held = Held(self);
    if (!held) return nullptr;
    PyObject* next = up ? PyNumber_InPlaceAdd(held, g_one) : PyNumber_InPlaceSubtract(held, g_one);
    Py_DECREF(held);
    if (!next) return nullptr;
    Store(self, Py_NewRef(next));
    return next;
}
PyObject* AIIncrement(PyObject* o, PyObject*) { return Step(o, true); }
PyObject* AIDecrement(PyObject* o, PyObject*) { return Step(o, false); }

PyObject* AISetValue(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!BindArgs("SetValue", {"value_"}, 1, args, nargs, kwnames, a)) return nullptr;
    AtomicIntObject* self = AI(o);
    if (self->memberMode) {
        if (!Guard([&] { return BaseTools().attr("_GetAttribute")(py::handle(a[0]), g_txtValue.Get()); })) return nullptr;
        // (the answer is not used: a missing attribute has been reported)
    }
    {
        HolderLock lock(o);
        if (!lock.ok()) return nullptr;
        Store(self, Py_NewRef(a[0]));
    }
    if (self->memberMode) return PyObject_GetAttrString(a[0], "value");
    return Py_NewRef(a[0]);
}

PyObject* AICleanUp(PyObject* o, PyObject*) {
    AI(o)->hasLock.store(false, std::memory_order_release);
    Py_RETURN_NONE;
}

PyObject* AIToString(PyObject* o, PyObject*) { return PyObject_Str(o); }

PyObject* AIStr(PyObject* o) {
    PyObject* held = HeldValue(o, false);
    if (!held) return nullptr;
    return Guard([&] {
        py::object h = py::reinterpret_steal<py::object>(held);
        if (!AI(o)->memberMode) return py::object(g_txtFmt006.Get().attr("format")(h));
        py::object v = h.attr("value");
        py::object n = LookUp(h, g_txtName.Get());
        if (!n.is_none()) return py::object(g_txtFmt011.Get().attr("format")(n, v));
        return py::object(g_txtFmt006.Get().attr("format")(v));
    });
}

PyObject* AIGetLock(PyObject* o, void*) {
    AtomicIntObject* self = AI(o);
    PyObject* lock = self->lock.load(std::memory_order_acquire);
    if (!lock || !self->hasLock.load(std::memory_order_acquire)) Py_RETURN_NONE;
    return Py_NewRef(lock);
}

// The comparison: -1, 0, 1, or -2 (None) / -3 (an operand that is neither an
// integer nor carries a value) for a refused operand. The operand is read
// before this holder's lock is taken, and no report is made under it, so two
// holders compared in opposite orders on two threads cannot block each other.
int CompareImpl(PyObject* o, PyObject* other, int* result) {
    try {
        py::object operand;
        if (other == Py_None) {
            ReportR("FE_00423");
            *result = -2;
            return 0;
        }
        if (LookUp(other, g_txtValue.Get()).is_none()) {
            if (!PyLong_Check(other) && !CheckInstance(other, refs->pyInt)) {
                *result = -3;
                return 0;
            }
            operand = py::reinterpret_borrow<py::object>(other);
        } else {
            operand = py::handle(other).attr("value");
        }
        PyObject* own = HeldValue(o, true);
        if (!own) throw py::error_already_set();
        py::object mine = py::reinterpret_steal<py::object>(own);
        if (zeqkit::Lt(mine, operand)) *result = -1;
        else if (zeqkit::Compare(mine, operand, Py_GT)) *result = 1;
        else *result = 0;
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

PyObject* AIRichCompare(PyObject* o, PyObject* other, int op) {
    int r = 0;
    if (CompareImpl(o, other, &r) < 0) return nullptr;
    // A refused operand (r < -1) answers False to every operator.
    bool answer = false;
    switch (op) {
        case Py_EQ: answer = r == 0; break;
        case Py_NE: answer = r == -1 || r == 1; break;
        case Py_LT: answer = r == -1; break;
        case Py_LE: answer = r == -1 || r == 0; break;
        case Py_GT: answer = r == 1; break;
        case Py_GE: answer = r == 1 || r == 0; break;
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(answer);
}

PyMethodDef kAIMethods[] = {
    {"Increment", AIIncrement, METH_NOARGS, "Adds 1 under the holder's lock and answers the new value."},
    {"Decrement", AIDecrement, METH_NOARGS, "Subtracts 1 under the holder's lock and answers the new value."},
    {"SetValue", ZEQ_FASTCALL(AISetValue), METH_FASTCALL | METH_KEYWORDS,
     "Stores a new value under the holder's lock and answers it in the form of value."},
    {"CleanUp", AICleanUp, METH_NOARGS, "Drops the holder's lock; the holder is not used afterwards."},
    {"ToString", AIToString, METH_NOARGS, "The text form of the holder."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kAIGetSet[] = {
    {"value", AIGetValue, nullptr, "The held value (a wrapped member's value).", nullptr},
    {"name", AIGetName, nullptr, "A wrapped member's name, else the text of the held value.", nullptr},
    {"_lock", AIGetLock, nullptr, "The holder's re-entrant lock, or None after CleanUp.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kAISlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(AIInit)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(AIDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(AITraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(AIClear)},
    {Py_tp_str, reinterpret_cast<void*>(AIStr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(AIRichCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_methods, kAIMethods},
    {Py_tp_getset, kAIGetSet},
    {Py_tp_doc, const_cast<char*>("_AtomicInteger(value_=0): a number (or an enumeration-like member) held "
                                  "under its own re-entrant lock.")},
    {0, nullptr},
};

void DefineAtomicInteger(py::module_& m) {
    const std::string modName = py::str(m.attr("__name__"));
    static std::string aiName = modName + "._AtomicInteger";
    g_lockApi = zeqkit::ImportApi<zeqkit::lockres::BaseApi>(zeqkit::lockres::kModule, zeqkit::lockres::kApiName,
                                                            zeqkit::lockres::kApiVersion);
    if (!g_lockApi) throw py::error_already_set();
    m.attr("_NativeRLock") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_lockApi->rlockType));
    PyType_Spec aiSpec{aiName.c_str(), static_cast<int>(sizeof(AtomicIntObject)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kAISlots};
    PyObject* ai = PyType_FromModuleAndSpec(m.ptr(), &aiSpec, nullptr);
    if (!ai) throw py::error_already_set();
    g_atomicIntType = reinterpret_cast<PyTypeObject*>(ai);
    m.attr("_AtomicInteger") = py::reinterpret_borrow<py::object>(ai);
    g_one = zeqkit::Keep(py::int_(1));
}

// ========================================================== bit-mask helpers

py::list AsFlagList(py::handle flags) {
    if (PyList_Check(flags.ptr())) return py::reinterpret_borrow<py::list>(flags);
    py::list l;
    l.append(flags);
    return l;
}

bool SameClass(py::handle a, py::handle b) { return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()); }

bool IsNonZero(py::handle v) {
    py::object zero = refs->EBitMask.attr("eNone").attr("value");
    py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!value) throw py::error_already_set();
    return !value.equal(zero);
}

bool IsEnumBitFlagSet(py::object mask, py::object flags, bool check, bool any) {
    if (!CheckInstance(mask, refs->IntFlag)) return false;
    for (py::handle f : AsFlagList(flags)) {
        if (check && !SameClass(f, mask)) {
            ReportR("FE_00424");
            return false;
        }
        if (!CheckInstance(f, refs->IntFlag)) return false;
        const bool set = IsNonZero(mask & py::reinterpret_borrow<py::object>(f));
        if (any && set) return true;
        if (!any && !set) return false;
    }
    return !any;
}

// Adding (or removing) flags of an enumeration mask; None on refusal.
py::object ChangeEnumMask(py::object mask, py::object flags, bool check, bool add) {
    if (!CheckInstance(mask, refs->IntFlag)) return py::none();
    for (py::handle f : AsFlagList(flags)) {
        if (!CheckInstance(f, refs->IntFlag)) return py::none();
        if (check && !SameClass(f, mask)) {
            ReportR(add ? "FE_00425" : "FE_00426");
            return py::none();
        }
        py::object flag = py::reinterpret_borrow<py::object>(f);
        mask = add ? py::object(mask | flag) : py::object(mask & ~flag);
    }
    return mask;
}

py::object ChangeIntegerMask(py::object mask, py::object flags, bool add) {
    if (!CheckInstance(mask, refs->pyInt)) return py::none();
    for (py::handle f : AsFlagList(flags)) {
        if (!CheckInstance(f, refs->pyInt)) return py::none();
        py::object flag = py::reinterpret_borrow<py::object>(f);
        mask = add ? py::object(mask | flag) : py::object(mask & ~flag);
    }
    return mask;
}

void DefineBitMask(py::module_& m) {
    ClassBuilder b(m, "_EBitMask", py::make_tuple(refs->IntFlag));
    refs->EBitMask = b.handle();
    b.Attr("eNone", py::int_(0));
    b.Static("GetIntegerBitFlagsList", [](py::object iBitMask_) -> py::object {
        py::list classes;
        classes.append(refs->pyInt);
        classes.append(refs->IntFlag);
        if (!CheckInstance(iBitMask_, classes)) return py::none();
        py::object mask = IsInstance(iBitMask_, refs->IntFlag) ? py::object(iBitMask_.attr("value")) : iBitMask_;
        py::list out;
        if (IsNonZero(mask)) {
            const long long bits = mask.attr("bit_length")().cast<long long>();
            py::int_ one(1);
            for (long long p = 0; p < bits; ++p) {
                py::object bit = one.attr("__lshift__")(py::int_(p));
                if (IsNonZero(bit & mask)) out.append(bit);
            }
        }
        return out;
    }, py::arg("iBitMask_"));
    b.Static("IsEnumBitFlagSet", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_,
                                    py::object bAny_) {
        return IsEnumBitFlagSet(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), Truth(bAny_));
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true, py::arg("bAny_") = false);
    b.Static("IsAnyEnumBitFlagSet", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_) {
        return IsEnumBitFlagSet(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), true);
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true);
    b.Static("IsIntegerBitFlagSet", [](py::object iBitMask_, py::object iBitFlags_) {
        if (!CheckInstance(iBitMask_, refs->pyInt)) return false;
        for (py::handle f : AsFlagList(iBitFlags_)) {
            if (!CheckInstance(f, refs->pyInt)) return false;
            if (!IsNonZero(iBitMask_ & py::reinterpret_borrow<py::object>(f))) return false;
        }
        return true;
    }, py::arg("iBitMask_"), py::arg("iBitFlags_"));
    b.Static("AddEnumBitFlag", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_) {
        return ChangeEnumMask(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), true);
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true);
    b.Static("AddIntegerBitFlag", [](py::object iBitMask_, py::object iBitFlags_) {
        return ChangeIntegerMask(iBitMask_, iBitFlags_, true);
    }, py::arg("iBitMask_"), py::arg("iBitFlags_"));
    b.Static("RemoveEnumBitFlag", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_) {
        return ChangeEnumMask(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), false);
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true);
    b.Static("RemoveIntegerBitFlag", [](py::object iBitMask_, py::object iBitFlags_) {
        return ChangeIntegerMask(iBitMask_, iBitFlags_, false);
    }, py::arg("iBitMask_"), py::arg("iBitFlags_"));
    b.Build({StdAttr("enum", "unique")});
}

// ================================================================ serialiser
//
// Where the bytes come from: SerializeObject, Serialize and SerializeToFile
// pickle objects of this process; DeserializeData, Deserialize, IsNoneDump and
// DeserializeFromFile unpickle only what those produced: the framework's own
// messages and back-log entries and the user data it stored, in memory, and
// the serialiser's own file. Unpickling runs the constructors named in the
// bytes, so no byte string received from outside the process is ever handed
// to these operations.

constexpr const char* kFh = "_SerDes__fh";
constexpr const char* kPath = "_SerDes__filePath";
constexpr const char* kWOpen = "_SerDes__writeOpened";
constexpr const char* kROpen = "_SerDes__readOpened";
constexpr const char* kBin = "_SerDes__binaryFormat";

py::object Protocol() { return refs->SerDes.attr("_SerDes__ppVersion").attr("value"); }

// The failure text of a text identifier: formatted with the text of
// eLogMsg_SerDes_TID_002 and the exception caught.
py::object FailureText(const char* id, py::handle xcp) { return texts.Raw(id).attr("format")(texts.Raw("eLogMsg_SerDes_TID_002"), xcp); }

bool CaughtFailure(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Reports a failed system operation with the exception caught and its
// traceback; the traceback is taken while that exception counts as handled.
// Reports a caught exception of a system operation with its message and the
// formatted traceback of that exception.
void ReportSysExceptionMsg(const char* code, py::object msg, py::error_already_set& e) {
    py::object xcp = e.value();
    py::object lp = LogPort();
    py::object tb;
    {
        zeqkit::HandledExceptionScope handled(xcp.ptr());
        tb = lp.attr("_GetFormattedTraceback")();
    }
    lp.attr("_LogSysExceptionEC")(refs->EFwErrorCode.attr(code), msg, xcp, tb);
}

void ReportSysException(const char* code, const char* textId, py::error_already_set& e) {
    ReportSysExceptionMsg(code, FailureText(textId, e.value()), e);
}

bool IsBytes(py::handle h) { return PyBytes_Check(h.ptr()); }

py::object SerializeObject(py::object obj_, bool userError, bool allowNone) {
    if (obj_.is_none() && !allowNone) {
        ReportR("FE_00932");
        return py::none();
    }
    py::object xcp;
    try {
        return refs->pickleDumps(obj_, Protocol());
    } catch (py::error_already_set& e) {
        if (!CaughtFailure(e)) throw;
        xcp = e.value();
    }
    py::object lp = LogPort();
    py::object msg = FailureText("eLogMsg_SerDes_TID_003", xcp);
    if (userError) lp.attr("_LogErrorEC")(refs->EFwErrorCode.attr("UE_00111"), msg);
    else lp.attr("_LogFatalEC")(refs->EFwErrorCode.attr("FE_00045"), msg);
    return py::none();
}

py::object DeserializeData(py::object data_, bool userError) {
    if (!IsBytes(data_)) {
        ReportR("FE_00434");
        return py::none();
    }
    py::object xcp;
    try {
        // data_ is a byte string this process produced with SerializeObject.
        return refs->pickleLoads(data_);
    } catch (py::error_already_set& e) {
        if (!CaughtFailure(e)) throw;
        xcp = e.value();
    }
    py::object lp = LogPort();
    py::object msg = FailureText("eLogMsg_SerDes_TID_004", xcp);
    if (userError) lp.attr("_LogErrorEC")(refs->EFwErrorCode.attr("UE_00112"), msg);
    else lp.attr("_LogFatalEC")(refs->EFwErrorCode.attr("FE_00046"), msg);
    return py::none();
}

bool IsFileOpen(py::handle self, bool writeMode) { return Truth(self.attr(writeMode ? kWOpen : kROpen)); }

bool OpenFile(py::handle self, bool writeMode) {
    py::object path = self.attr(kPath);
    if (path.is_none()) {
        ReportR("FE_00438");
        return false;
    }
    if (IsFileOpen(self, !writeMode)) {
        py::object me = py::str(self);
        py::object lp = LogPort();
        if (IsFileOpen(self, true))
            lp.attr("_LogImplErrorEC")(refs->EFwErrorCode.attr("FE_00828"), texts.Raw("eLogMsg_SerDes_TID_009").attr("format")(me));
        else
            lp.attr("_LogImplErrorEC")(refs->EFwErrorCode.attr("FE_00829"), texts.Raw("eLogMsg_SerDes_TID_010").attr("format")(me));
        return false;
    }
    if (IsFileOpen(self, writeMode)) return true;
    py::object cd = refs->CommonDefines;
    py::object mode = cd.attr(writeMode ? "_CHAR_SIGN_FILE_MODE_WRITE" : "_CHAR_SIGN_FILE_MODE_READ");
    mode = mode + (Truth(self.attr("isBinaryFormat")) ? cd.attr("_CHAR_SIGN_FILE_MODE_BINARY") : cd.attr("_STR_EMPTY"));
    py::object fh;
    try {
        fh = refs->builtinOpen(path, mode);
    } catch (py::error_already_set& e) {
        if (!CaughtFailure(e)) throw;
        ReportSysExceptionMsg(
            "FE_00010", texts.Raw("eLogMsg_SerDes_TID_011").attr("format")(texts.Raw("eLogMsg_SerDes_TID_002"), py::str(self)), e);
        return false;
    }
    self.attr(kFh) = fh;
    self.attr(writeMode ? kWOpen : kROpen) = true;
    return true;
}

void CloseFile(py::handle self) {
    if (!IsFileOpen(self, true) && !IsFileOpen(self, false)) return;
    py::object fh = self.attr(kFh);
    self.attr(kFh) = py::none();
    self.attr(kWOpen) = false;
    self.attr(kROpen) = false;
    if (!fh.is_none()) fh.attr("close")();
}

void DefineSerDes(py::module_& m) {
    ClassBuilder b(m, "_SerDes", py::make_tuple(refs->AbsObject.get()));
    refs->SerDes = b.handle();
    const auto none = py::none();
    b.Attr("__ppVersion", refs->EPPVersion(StdAttr("pickle", "HIGHEST_PROTOCOL")));
    b.Method("__init__", [](py::handle self, py::object filePath_, py::object) {
        if (ObjInit(self.ptr()) < 0) throw py::error_already_set();
        self.attr(kFh) = py::none();
        self.attr(kPath) = filePath_;
        self.attr(kWOpen) = false;
        self.attr(kROpen) = false;
        self.attr(kBin) = true;  // files are always opened in binary mode
    }, py::arg("self"), py::arg("filePath_") = none, py::arg("binaryFormat_") = true);
    b.Static("IsNoneDump", [](py::object data_) {
        if (!IsBytes(data_)) return false;
        try {
            // data_ is a byte string this process produced with SerializeObject.
            return refs->pickleLoads(data_).is_none();
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            return false;
        }
    }, py::arg("data_"));
    b.Static("SerializeObject", [](py::object obj_, py::object bTreatAsUserError_, py::object bAllowNone_) {
        return SerializeObject(obj_, Truth(bTreatAsUserError_), Truth(bAllowNone_));
    }, py::arg("obj_"), py::arg("bTreatAsUserError_") = false, py::arg("bAllowNone_") = false);
    b.Static("DeserializeData", [](py::object data_, py::object bTreatAsUserError_) {
        return DeserializeData(data_, Truth(bTreatAsUserError_));
    }, py::arg("data_"), py::arg("bTreatAsUserError_") = false);
    b.Property("isBinaryFormat", [](py::handle self) { return self.attr(kBin); });
    b.Property("filePath", [](py::handle self) { return self.attr(kPath); });
    b.Method("Serialize", [](py::handle, py::object obj_) -> py::object {
        if (obj_.is_none()) {
            ReportR("FE_00435");
            return py::none();
        }
        try {
            return refs->pickleDumps(obj_, Protocol());
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            ReportSysException("FE_00006", "eLogMsg_SerDes_TID_005", e);
            return py::none();
        }
    }, py::arg("self"), py::arg("obj_"));
    b.Method("Deserialize", [](py::handle, py::object data_) -> py::object {
        if (data_.is_none()) {
            ReportR("FE_00436");
            return py::none();
        }
        try {
            // data_ is a byte string this process produced with Serialize.
            return refs->pickleLoads(data_);
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            ReportSysException("FE_00007", "eLogMsg_SerDes_TID_006", e);
            return py::none();
        }
    }, py::arg("self"), py::arg("data_"));
    b.Method("SerializeToFile", [](py::handle self, py::object obj_, py::object autoCloseFile_) {
        if (obj_.is_none()) {
            ReportR("FE_00437");
            return false;
        }
        // Missing directories of the path are created. A bare file name has
        // no directory part: it is written to the working directory, and
        // nothing is asked of the base tools (an empty directory name would
        // be reported as a failed creation).
        py::object path = self.attr(kPath);
        if (!path.is_none()) {
            py::object dir = refs->osPathDirname(path);
            if (Truth(dir)) BaseTools().attr("_MkDir")(dir);
        }
        if (!IsFileOpen(self, true) && !OpenFile(self, true)) return false;
        try {
            refs->pickleDump(obj_, self.attr(kFh), Protocol());
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            ReportSysException("FE_00008", "eLogMsg_SerDes_TID_007", e);
            self.attr("CloseFile")();
            return false;
        }
        if (Truth(autoCloseFile_)) self.attr("CloseFile")();
        return true;
    }, py::arg("self"), py::arg("obj_"), py::arg("autoCloseFile_") = true);
    b.Method("DeserializeFromFile", [](py::handle self, py::object autoCloseFile_) -> py::object {
        if (!IsFileOpen(self, false) && !OpenFile(self, false)) return py::none();
        py::object result = py::none();
        try {
            // The serialiser's own file, written by SerializeToFile.
            result = refs->pickleLoad(self.attr(kFh));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_EOFError)) {
                if (!CaughtFailure(e)) throw;
                ReportSysException("FE_00009", "eLogMsg_SerDes_TID_008", e);
            }
            result = py::none();
        }
        if (Truth(autoCloseFile_) || result.is_none()) self.attr("CloseFile")();
        return result;
    }, py::arg("self"), py::arg("autoCloseFile_") = true);
    b.Method("CloseFile", [](py::handle self) { CloseFile(self); });
    b.Method("_ToString", [](py::handle self, py::object bPropsOnly_) {
        py::object path = self.attr(kPath);
        py::object bin = self.attr(kBin);
        py::object text = path.is_none() ? texts.Raw("eSerDes_ToString_03").attr("format")(bin)
                                         : texts.Raw("eSerDes_ToString_04").attr("format")(bin, path);
        if (!Truth(bPropsOnly_)) text = texts.Raw("eSerDes_ToString_02").attr("format")(text);
        return text;
    }, py::arg("self"), py::arg("bPropsOnly_") = false);
    b.Method("_CleanUp", [](py::handle self) {
        self.attr("CloseFile")();
        self.attr(kPath) = py::none();
    });
    b.Method("__OpenFile", [](py::handle self, py::object writeMode_) { return OpenFile(self, Truth(writeMode_)); },
             py::arg("self"), py::arg("writeMode_"));
    b.Method("__IsFileOpen", [](py::handle self, py::object writeMode_) { return IsFileOpen(self, Truth(writeMode_)); },
             py::arg("self"), py::arg("writeMode_"));
    b.Build();
}


}  // namespace

PYBIND11_MODULE(commontypes2, m, py::mod_gil_not_used()) {
    m.doc() = "The object model: object bases with managed clean-up, owner-protected objects, profile base, "
              "atomic integer, bit-mask helpers and serialiser.";
    refs.Create();
    g_markLocks = new zeqkit::ReentrantLock[kMarkLocks];
    refs->CommonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->FwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    refs->EPPVersion = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EPPVersion");
    refs->EFwErrorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->CoreTDbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->ECoreTextID = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->rlogport = py::module_::import("_rfwpia.rlogport");
    m.attr("rlogport") = refs->rlogport;
    m.attr("_PyRLock") = StdAttr("threading", "RLock");
    refs->IntFlag = StdAttr("enum", "IntFlag");
    refs->pyInt = StdAttr("builtins", "int");
    refs->pyList = StdAttr("builtins", "list");
    py::object pickle = py::module_::import("pickle");
    m.attr("pickle") = pickle;
    refs->pickleDumps = pickle.attr("dumps");
    refs->pickleLoads = pickle.attr("loads");
    refs->pickleDump = pickle.attr("dump");
    refs->pickleLoad = pickle.attr("load");
    refs->osPathDirname = StdAttr("os.path", "dirname");
    refs->builtinOpen = StdAttr("builtins", "open");

    DefineObjectBases(m);
    DefineProtected(m, "_ProtAbsObject", refs->AbsObject.get(), "VFE_00485");
    DefineProtected(m, "_ProtAbsSlotsObject", refs->AbsSlotsObject.get(), "VFE_00486");
    DefineProfile(m);
    DefineAtomicInteger(m);
    DefineBitMask(m);
    DefineSerDes(m);
}
