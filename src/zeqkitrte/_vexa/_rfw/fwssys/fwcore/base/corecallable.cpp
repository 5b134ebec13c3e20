// The callable wrapper _CoreCallable: one callback (a function, a bound
// method or a callable instance) that the framework keeps and calls later,
// for example the error callback of a task or a dispatch target.
//
// The wrapper classifies its target once, when it is built:
//   - a method bound to an object: the bound method itself is the callback
//     function (so signature counts leave the bound instance out), the
//     object it is bound to is its source;
//   - a plain function: function and source are the function;
//   - any other callable that is not a class: a callable instance, whose
//     bound __call__ is the callback function and which is its own source.
// A class, None or anything that cannot be called leaves the wrapper
// invalid. Construction never raises for a bad target; the creator tests
// isValid, or uses CreateInstance, which answers None for a bad target.
//
// Calling the wrapper forwards every positional and keyword argument to the
// target unchanged and answers its result; exceptions pass through. A wrapper
// that is invalid or cleaned up answers None and calls nothing. Two wrappers
// compare by identity.
//
// Thread safety: the slots are written while the wrapper is built and when it
// is cleaned up; every read takes a strong reference through the slot
// access, so a call that races the clean-up either calls the target or
// answers None.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

enum SpecType : int { kFunction = 1, kCallableInstance = 2, kInstanceMethod = 3 };

struct Refs {
    PyObject* cls = nullptr;        // _CoreCallable
    PyObject* specEnum = nullptr;   // _CoreCallable._ESpecType
    PyObject* specMembers[4] = {};  // by SpecType
    PyObject* absInit = nullptr;    // _AbsSlotsObject.__init__
    PyObject* sCall = nullptr;      // "__call__"
    PyObject* sName = nullptr;      // "__name__"
    PyObject* sSelf = nullptr;      // "__self__"
    PyObject* sCleanUp = nullptr;   // "CleanUp"
    zeqkit::TextDb texts;
    zeqkit::Slot target, function, source, spec, name;
};
zeqkit::ModuleState<Refs> refs;

// The target's kind, 0 when it cannot serve as a callback.
int Classify(PyObject* target) {
    if (target == Py_None || PyType_Check(target)) return 0;
    if (PyMethod_Check(target)) return kInstanceMethod;
    if (PyFunction_Check(target)) return kFunction;
    if (PyCallable_Check(target)) return kCallableInstance;
    return 0;
}

bool IsWrapper(PyObject* o) {
    const int r = PyObject_IsInstance(o, refs->cls);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool IsValid(PyObject* self) { return !refs->target.IsNone(self); }

void SetAll(PyObject* self, PyObject* t, PyObject* f, PyObject* s, PyObject* st, PyObject* n) {
    if (refs->target.Set(self, t) < 0 || refs->function.Set(self, f) < 0 || refs->source.Set(self, s) < 0 ||
        refs->spec.Set(self, st) < 0 || refs->name.Set(self, n) < 0)
        throw py::error_already_set();
}

// getattr(obj, name, None) that never raises an ordinary error.
Ref QuietAttr(PyObject* obj, PyObject* name) {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(obj, name, &v) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return Ref();
    }
    return Ref(v);
}

void Init(py::handle self, py::handle ifsource_, py::handle methodName_) {
    PyObject* s = self.ptr();
    SetAll(s, Py_None, Py_None, Py_None, Py_None, Py_None);
    if (!Ref(PyObject_CallOneArg(refs->absInit, s))) throw py::error_already_set();

    Ref target;
    if (methodName_.is_none()) {
        target = Ref::Borrow(ifsource_.ptr());
    } else {
        if (!PyUnicode_Check(methodName_.ptr())) return;
        target = QuietAttr(ifsource_.ptr(), methodName_.ptr());
        if (!target) return;
    }
    const int kind = Classify(target.get());
    if (!kind) return;
    Ref function, source;
    if (kind == kInstanceMethod) {
        function = Ref::Borrow(target.get());
        source = Ref::Borrow(PyMethod_GET_SELF(target.get()));
    } else if (kind == kFunction) {
        function = Ref::Borrow(target.get());
        source = Ref::Borrow(target.get());
    } else {
        function = QuietAttr(target.get(), refs->sCall);
        if (!function || !PyCallable_Check(function.get())) return;
        source = Ref::Borrow(target.get());
    }
    Ref name = QuietAttr(function.get(), refs->sName);
    if (!name || !PyUnicode_Check(name.get())) {
        name = Ref(PyObject_Str(target.get()));
        if (!name) throw py::error_already_set();
    }
    SetAll(s, target.get(), function.get(), source.get(), refs->specMembers[kind], name.get());
}

// ---- the call: forwards everything to the target

PyObject* Call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Ref target(refs->target.Get(self));
    if (!target) return nullptr;
    if (target.get() == Py_None) Py_RETURN_NONE;
    return PyObject_Vectorcall(target.get(), args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* CleanUpHook(PyObject* self, PyObject*) {
    return zeqkit::Guard([&] {
        SetAll(self, Py_None, Py_None, Py_None, Py_None, Py_None);
        return py::object(py::none());
    });
}

PyObject* ToStringHook(PyObject* self, PyObject*) {
    return zeqkit::Guard([&]() -> py::object {
        py::object name = py::reinterpret_steal<py::object>(refs->name.Get(self));
        if (!name) throw py::error_already_set();
        if (name.is_none()) return py::none();
        py::object source = py::reinterpret_steal<py::object>(refs->source.Get(self));
        py::object spec = py::reinterpret_steal<py::object>(refs->spec.Get(self));
        if (!source || !spec) throw py::error_already_set();
        py::str shown = name;
        if (spec.ptr() == refs->specMembers[kCallableInstance] || spec.ptr() == refs->specMembers[kInstanceMethod]) {
            py::object clsName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr())))
                                     .attr("__qualname__");
            shown = py::str(clsName) + py::str(".") + py::str(name);
        }
        py::object clsName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self))).attr("__name__");
        return refs->texts.Raw("eCoreCallable_ToString_01").attr("format")(clsName, shown);
    });
}

PyMethodDef kMethods[] = {
    {"__call__", ZEQ_FASTCALL(Call), METH_FASTCALL | METH_KEYWORDS,
     "Calls the target with the arguments given and answers its result; None when invalid."},
    {"_CleanUp", CleanUpHook, METH_NOARGS, "Drops every reference; the wrapper becomes invalid."},
    {"_ToString", ToStringHook, METH_NOARGS, "The text form, or None when invalid."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- properties

PyObject* SlotOrNone(const zeqkit::Slot& slot, PyObject* self) { return slot.Get(self); }

PyObject* GetIsValid(PyObject* self, void*) { return zeqkit::Bool(IsValid(self)); }
PyObject* GetFunction(PyObject* self, void*) { return SlotOrNone(refs->function, self); }
PyObject* GetSource(PyObject* self, void*) { return SlotOrNone(refs->source, self); }
PyObject* GetSpec(PyObject* self, void*) { return SlotOrNone(refs->spec, self); }
PyObject* GetName(PyObject* self, void*) { return SlotOrNone(refs->name, self); }
template <int K>
PyObject* GetIsSpecifiedBy(PyObject* self, void*) {
    Ref spec(refs->spec.Get(self));
    if (!spec) return nullptr;
    return zeqkit::Bool(spec.get() == refs->specMembers[K]);
}

PyGetSetDef kGetSets[] = {
    {"isValid", GetIsValid, nullptr, "Whether the wrapper holds a usable target.", nullptr},
    {"_callbackFunction", GetFunction, nullptr,
     "The function whose parameters are counted: the function, the bound method or the bound __call__.", nullptr},
    {"ifsoruce", GetSource, nullptr, "The object the callable comes from.", nullptr},
    {"ifSpecType", GetSpec, nullptr, "How the callable was specified (_ESpecType), or None.", nullptr},
    {"callbackName", GetName, nullptr, "The callback's name as shown in messages, or None.", nullptr},
    {"isSpecifiedByFunction", GetIsSpecifiedBy<kFunction>, nullptr, "A plain function.", nullptr},
    {"isSpecifiedByCallableInstance", GetIsSpecifiedBy<kCallableInstance>, nullptr, "An object with a call operator.",
     nullptr},
    {"isSpecifiedByInstanceMethod", GetIsSpecifiedBy<kInstanceMethod>, nullptr, "A method bound to an object.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool IsValidSpec(py::handle obj) {
    if (IsWrapper(obj.ptr())) return IsValid(obj.ptr());
    return Classify(obj.ptr()) != 0;
}

}  // namespace

ZEQKIT_MODULE(corecallable, m) {
    m.doc() = "The callable wrapper of callbacks and targets.";
    static constexpr zeqkit::LateName kLate[] = {{"inspect", "inspect", nullptr, nullptr}};
    zeqkit::LateNames(m, kLate);  // the module's inspect, answered on first read
    py::object ct2 = py::module_::import("_rfw.fwssys.fwcore.types.commontypes2");
    py::object absSlots = ct2.attr("_AbsSlotsObject");
    m.attr("_AbsSlotsObject") = absSlots;
    py::object fwIntEnum = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_FwIntEnum");
    Refs& r = refs.Create();
    r.texts.Load();
    r.absInit = zeqkit::Keep(absSlots.attr("__dict__")["__init__"]);
    r.sCall = zeqkit::Intern("__call__");
    r.sName = zeqkit::Intern("__name__");
    r.sSelf = zeqkit::Intern("__self__");
    r.sCleanUp = zeqkit::Intern("CleanUp");

    py::object specEnum;
    {
        ClassBuilder b(m, "_ESpecType", py::make_tuple(fwIntEnum));
        b.Attr("__qualname__", py::str("_CoreCallable._ESpecType"));
        b.Attr("eFunction", py::int_(static_cast<int>(kFunction)));
        b.Attr("eCallableInstance", py::int_(static_cast<int>(kCallableInstance)));
        b.Attr("eInstanceMethod", py::int_(static_cast<int>(kInstanceMethod)));
        b.EnumProperty("isSpecifiedByFunction", [](py::object self) { return self.cast<int>() == kFunction; });
        b.EnumProperty("isSpecifiedByCallableInstance",
                       [](py::object self) { return self.cast<int>() == kCallableInstance; });
        b.EnumProperty("isSpecifiedByInstanceMethod", [](py::object self) { return self.cast<int>() == kInstanceMethod; });
        specEnum = b.Build({py::module_::import("enum").attr("unique")});
        py::delattr(m, "_ESpecType");
    }
    r.specEnum = zeqkit::Keep(specEnum);
    r.specMembers[kFunction] = zeqkit::Keep(specEnum.attr("eFunction"));
    r.specMembers[kCallableInstance] = zeqkit::Keep(specEnum.attr("eCallableInstance"));
    r.specMembers[kInstanceMethod] = zeqkit::Keep(specEnum.attr("eInstanceMethod"));

    ClassBuilder b(m, "_CoreCallable", py::make_tuple(absSlots));
    b.Slots({"__t", "__f", "__s", "__st", "__n"});
    b.Attr("_ESpecType", specEnum);
    b.Method("__init__", [](py::handle self, py::handle ifsource_, py::handle methodName_) {
        Init(self, ifsource_, methodName_);
    }, py::arg("self"), py::arg("ifsource_"), py::arg("methodName_") = py::none());
    b.Static("CreateInstance", [](py::object ifsource_, py::object methodName_, py::object /*bWarn_*/) -> py::object {
        py::object w = py::reinterpret_borrow<py::object>(refs->cls)(ifsource_, methodName_);
        if (IsValid(w.ptr())) return w;
        w.attr("CleanUp")();
        return py::none();
    }, py::arg("ifsource_"), py::arg("methodName_") = py::none(), py::arg("bWarn_") = true);
    b.Static("IsValidCallableSpec", [](py::object obj_) { return IsValidSpec(obj_); }, py::arg("obj_"));
    py::object cls = b.Build();
    r.cls = zeqkit::Keep(cls);
    r.target.Bind(r.cls, "_CoreCallable__t");
    r.function.Bind(r.cls, "_CoreCallable__f");
    r.source.Bind(r.cls, "_CoreCallable__s");
    r.spec.Bind(r.cls, "_CoreCallable__st");
    r.name.Bind(r.cls, "_CoreCallable__n");
    zeqkit::AddMethods(r.cls, kMethods);
    zeqkit::AddGetSets(r.cls, kGetSets);
}
