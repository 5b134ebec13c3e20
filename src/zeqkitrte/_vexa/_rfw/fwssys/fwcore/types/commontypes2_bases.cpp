// The object model, object bases (_AbsObject, _AbsSlotsObject, _AOCommon).
#include "commontypes2_int.hpp"

#include <zeqkit/slotaccess.hpp>

namespace ct2 {

// The slot of _AbsSlotsObject that holds the mark, with its descriptor: an
// object whose class still finds that descriptor under the mark's name has
// its mark read from the slot directly. The slot holds None, True or False
// (immortal), or nothing before the first initialisation; anything else is
// read through the attribute as usual. Bound at load, then only read.

// The initialised mark of an object: 1 with a new reference to its value when
// the object has it and it is not None, 0 when not, -1 on error.
int Mark(PyObject* self, PyObject** value) {
    // The look-up's borrowed result is only compared with the descriptor this
    // module holds strongly: an object freed meanwhile cannot share its address.
    if (refs->markDescr && _PyType_Lookup(Py_TYPE(self), hookNames.mark) == refs->markDescr) {
        // A strong reference: the slot is writable from Python, so another
        // thread may rebind it while this one reads.
        PyObject* m = refs->markSlot.Peek(self);
        if (!m) return 0;  // never initialised
        if (m == Py_True || m == Py_False) {
            *value = m;
            return 1;
        }
        const bool none = m == Py_None;
        Py_DECREF(m);
        if (none) return 0;
    }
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

// The clean-up claim of an object reads its mark and sets it through the
// attribute, which may run code of a derived class (a property, its
// __setattr__, whatever those call, such as the clean-up of another
// object), so no lock is held while it does. Instead, an object whose claim
// runs on a thread is recorded for the length of the claim in one of these
// stripes (chosen by the object's address). A claim on another thread that
// finds it recorded answers "cleaned up already" at once, without waiting:
// the running claim either sets the mark, and its thread runs the hook, or
// finds the mark set. So concurrent CleanUp calls on one object run its hook
// once, and two claims that each clean up the other's object end. A nested
// claim of the object on the same thread (an attribute access of a derived
// class that cleans the object up again) goes on as it would alone.
//
// The lock of a stripe is a leaf (rank 3): held only to add or remove a
// record, never while interpreter code runs. The initialiser and the reset
// of the flag write the mark in one step each and need no record: any
// interleaving of them with a claim is one a serial order gives. Created at
// load, never freed.
struct ClaimStripe {
    PyMutex lock{};
    std::vector<std::pair<PyObject*, unsigned long>> running;  // (object, thread) of running claims
};
constexpr std::size_t kClaimStripes = 64;
ClaimStripe* g_claims = nullptr;

void CreateMarkLocks() { g_claims = new ClaimStripe[kClaimStripes]; }

ClaimStripe& StripeOf(PyObject* self) {
    return g_claims[(reinterpret_cast<std::uintptr_t>(self) >> 4) % kClaimStripes];
}

// Records a claim of self by the thread me: 1 recorded, 0 when a claim of
// self runs on another thread (nothing recorded), -1 with an error set.
int BeginClaim(PyObject* self, unsigned long me) {
    ClaimStripe& s = StripeOf(self);
    zeqkit::PyMutexGuard hold(s.lock);
    for (const auto& r : s.running)
        if (r.first == self && r.second != me) return 0;
    return zeqkit::GuardStatus([&] {
        s.running.emplace_back(self, me);
        return 1;
    });
}

void EndClaim(PyObject* self, unsigned long me) {
    ClaimStripe& s = StripeOf(self);
    zeqkit::PyMutexGuard hold(s.lock);
    for (auto it = s.running.end(); it != s.running.begin();) {
        --it;
        if (it->first == self && it->second == me) {
            s.running.erase(it);
            return;
        }
    }
}

int ObjInit(PyObject* self) {
    PyObject* v = nullptr;
    const int r = Mark(self, &v);
    if (r < 0) return -1;
    if (r == 1) {  // already initialised: the flag stays as it is
        Py_DECREF(v);
        return 0;
    }
    return PyObject_SetAttr(self, hookNames.mark, Py_False);
}

// The read-test-write of a claim; runs with no lock held.
int ClaimMark(PyObject* self) {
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

// Claims the clean-up of an object: -1 on error, 0 when the object was never
// initialised, 1 when it is cleaned up already (or its claim runs on another
// thread), 2 when the mark was clear and is now set by this call (whose
// caller runs the hook).
int ClaimCleanUp(PyObject* self) {
    const unsigned long me = zeqkit::ThreadKey();
    const int begun = BeginClaim(self, me);
    if (begun <= 0) return begun < 0 ? -1 : 1;
    const int res = ClaimMark(self);
    EndClaim(self, me);
    return res;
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
    if (claim == 0) return refs->reportV.Report(true, "VFE_00472");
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
            return refs->reportV.Report(true, "VFE_00473");
        }
        res = CallHook(self, hook, hookNames.protIsFixed, hookNames.fixedCleanUpProt, nullptr, 0, nullptr);
    }
    Py_DECREF(hook);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

int ResetCleanupFlagImpl(PyObject* self) {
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
        if (refs->reportV.Report(true, "VFE_00471") < 0) return nullptr;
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
        if (refs->reportV.Report(true, "VFE_00470") == 0) return 0;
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
    if (!isList && !isDict) return refs->reportV.Fatal("VFE_00474");
    if (py::len(obj) == 0) return refs->reportV.Fatal("VFE_00476");
    if (isDict) {
        const int has = PySequence_Contains(obj.ptr(), posFromOrKey.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return refs->reportV.Fatal("VFE_00477");
        if (!posTo.is_none()) return refs->reportV.Fatal("VFE_00478");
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
        return refs->reportV.Fatal("VFE_00479");
    }
    if (from >= len) return refs->reportV.Fatal("VFE_00481");
    Py_ssize_t to;
    if (posTo.is_none()) {
        to = from + 1;
    } else if (isEmptyText(posTo)) {
        to = len - 1;
    } else if (PyLong_Check(posTo.ptr())) {
        to = asIndex(posTo);
        if (to < 0) to = len - 1;
    } else {
        return refs->reportV.Fatal("VFE_00482");
    }
    if (to > len) return refs->reportV.Fatal("VFE_00484");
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
    py::object markText = texts.AtLoad("ePreDefinedMethod_CleanedUp");
    py::object slotText = texts.AtLoad("ePreDefinedMethod_CleanedUp");
    py::object protText = texts.AtLoad("ePreDefinedMethod_CleanUpByOwnerRequest");
    py::object stdText = texts.AtLoad("ePreDefinedMethod_CleanUp");
    py::object strText = texts.AtLoad("ePreDefinedMethod_ToString");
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
        for (PyMethodDef& d : kAbsObjectMethods) AddMethod(absObject.ptr(), &d);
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
        refs->markSlot.Bind(absSlotsObject.ptr(), py::str(slotText));
        // A strong reference, kept for the life of the interpreter.
        refs->markDescr = _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(absSlotsObject.ptr()), hookNames.mark);
        if (!refs->markDescr) throw std::runtime_error("_AbsSlotsObject has no mark slot");
        for (PyMethodDef& d : kAbsSlotsObjectMethods) AddMethod(absSlotsObject.ptr(), &d);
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

}  // namespace ct2
