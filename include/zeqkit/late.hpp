// Modules that only a later call needs, bound on first use.
//
// A module imports at load only what its load needs: a module (standard or
// of the package) or a name of one used only by some later call is imported
// by the first call that needs it, once, and kept natively; a module
// attribute that the package shows (the module itself, a name of it, or a
// class of ours whose base comes from it) is answered by the module-level
// __getattr__ on its first read; a class attribute that holds a class of
// another module (a registry slot) answers through a descriptor that imports
// it on its first read.
//
// Shared by several modules; keeps no state of its own: every slot belongs
// to the module that passes it.
#pragma once

#include <zeqkit/descrtype.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>

namespace zeqkit {

namespace py = pybind11;

// The interpreter's pickle module re-exports its C core: pickle.dumps is
// _pickle.dumps, and so are loads, dump, load and the exception classes. A
// module that only calls them binds them from the core, which loads without
// the pickle module's own code and imports (struct, re, ...); where the
// module shows `pickle` itself, that name is a late one (LateNames).
inline constexpr const char* kPickleCore = "_pickle";

// Where to bind pickle's functions from: the pickle module where it is
// loaded already (what it holds then, a program's own replacement
// included), else its C core. A new reference; throws on a failed import.
inline py::object PickleFunctions() {
    PyObject* loaded = PyImport_GetModule(py::str("pickle").ptr());
    if (loaded) return py::reinterpret_steal<py::object>(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(kPickleCore);
}
// pickle.HIGHEST_PROTOCOL of every interpreter this system runs on (3.8 on).
inline constexpr int kPickleHighestProtocol = 5;

// module.name imported on first use and kept in slot for the life of the
// process. A borrowed reference, or null with the error set when the import
// or the look-up fails (a later call tries again). Two first callers may
// both look it up; one of the two equal results is kept.
inline PyObject* LateAttr(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* v = slot.load(std::memory_order_acquire);
    if (v) return v;
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    v = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return v ? KeepFirstRef(slot, v) : nullptr;
}

// LateAttr as an object; a failure throws.
inline py::object LateAttrObj(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* v = LateAttr(slot, module, name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// Keeps v in slot unless the slot holds an object already (two first
// callers that made equal objects); answers the one kept.
inline py::object KeepFirst(std::atomic<PyObject*>& slot, py::object v) {
    return py::reinterpret_borrow<py::object>(KeepFirstRef(slot, v.release().ptr()));
}

// The attribute name of module m (a late name, LateNames below), read once
// and kept in slot.
inline py::object LateNameOf(std::atomic<PyObject*>& slot, PyObject* m, const char* name) {
    PyObject* v = slot.load(std::memory_order_acquire);
    if (v) return py::reinterpret_borrow<py::object>(v);
    return KeepFirst(slot, py::reinterpret_borrow<py::object>(m).attr(name));
}

// A module attribute given on its first read instead of at load: a standard
// module (attr null), a name of one (module.attr), or what make() builds (a
// class of ours whose base comes from such a module; make gets the module
// being read).
struct LateName {
    const char* name;
    const char* module;
    const char* attr;
    py::object (*make)(py::module_&);
};

// A stand-in for module m while make() builds a class: ClassBuilder takes the
// module's name from it and stores the class into it, not into the module,
// so that the class LateNames keeps is the only one the module shows.
inline py::object LateNamespace(py::module_& m) {
    return py::module_::import("types").attr("SimpleNamespace")(py::arg("__name__") = m.attr("__name__"));
}

// What a made entry (make != null) of LateNames keeps: the object built,
// or the error its build raised, each for the life of the process. The
// build runs once, under the entry's lock: a thread that asks while another
// builds waits for it (detached from the interpreter, as PyMutex waits) and
// gets the same object. The lock is held while make() runs, which may ask
// for another made entry (a base class of the one being built): those
// requests follow the classes' derivation, so they never come round in a
// circle; a build that asks for its own entry gets a RuntimeError. A caller
// never asks while it holds a lock of its own (make() allocates, so it may
// collect and run finalisers that take that lock): it gets the class first.
//
// A failed build is kept where its error is one of the build itself (an
// Exception other than MemoryError and RecursionError): the first asker
// gets the error as raised, each later one a new error of the same type and
// arguments whose __cause__ is the one kept (a copy without traceback, so
// no frame stays alive and no thread rewrites another's traceback). Any
// other error (no memory, too deep, an interrupt, an exit) is the caller's
// moment, not the build's: the next request builds again.
struct LateMade {
    PyMutex lock{};
    std::atomic<PyObject*> value{nullptr};    // the object built (kept)
    std::atomic<unsigned long> builder{0};    // thread running make(), 0: none
    PyObject* failure = nullptr;              // the build's error, a copy (kept; under lock)
};

// What the module-level __getattr__ and __dir__ of LateNames read: the
// module's static table, its name and the state of each made entry. Never
// freed (module state, see module.hpp): C++ code of the module reads it
// through the pointer LateNames answers.
struct LateNamesOf {
    const LateName* table;
    std::size_t count;
    std::string modName;
    LateMade* made;  // count entries
};

inline constexpr const char* kLateNamesCapsule = "zeqkit.late.LateNamesOf";

// The module of the table, a new reference; null with the error set.
inline PyObject* LateModuleOf(const LateNamesOf& of) {
    PyObject* raw = PyImport_GetModule(py::str(of.modName).ptr());
    if (!raw && !PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "module '%s' is not loaded", of.modName.c_str());
    return raw;
}

// A new error of the type and arguments of error e, without traceback, or
// null with the error set (the type takes no such arguments).
inline PyObject* LateFailureCopy(PyObject* e) {
    PyObject* args = PyException_GetArgs(e);
    if (!args) return nullptr;
    PyObject* c = PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(e)), args, nullptr);
    Py_DECREF(args);
    if (c && !PyExceptionInstance_Check(c)) {
        PyErr_Format(PyExc_TypeError, "%.200s(*args) gave no exception", Py_TYPE(e)->tp_name);
        Py_CLEAR(c);
    }
    return c;
}

// Whether error e is one of the build itself, kept for every later request.
inline bool LateFailureKept(PyObject* e) {
    return PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) &&
           !PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)) &&
           !PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(PyExc_RecursionError));
}

// Raises the kept error of a made entry's build: a new one of its type and
// arguments, caused by it.
inline PyObject* RaiseLateFailure(LateMade& s) {
    PyObject* e = LateFailureCopy(s.failure);
    if (!e) return nullptr;
    PyException_SetCause(e, Py_NewRef(s.failure));
    PyErr_SetRaisedException(e);
    return nullptr;
}

// Keeps the error e of made entry s's build (see LateMade) and raises e.
inline PyObject* KeepLateFailure(LateMade& s, PyObject* e) {
    if (LateFailureKept(e)) {
        s.failure = LateFailureCopy(e);
        // An error whose type cannot be made again from its arguments is
        // not kept: the next request builds again.
        if (!s.failure) PyErr_Clear();
    }
    PyErr_SetRaisedException(e);
    return nullptr;
}

// The object of made entry i, built on the first request (see LateMade); a
// borrowed reference (kept for the life of the process, and stored into the
// module's namespace unless the name is taken there), or null with the
// error set: the build's error, of the same kind each time asked.
inline PyObject* LateMadeRef(const LateNamesOf& of, std::size_t i) {
    LateMade& s = of.made[i];
    if (PyObject* v = s.value.load(std::memory_order_acquire)) return v;
    const unsigned long me = PyThread_get_thread_ident();
    if (s.builder.load(std::memory_order_acquire) == me) {
        PyErr_Format(PyExc_RuntimeError, "%s.%s is asked for while it is being built", of.modName.c_str(),
                     of.table[i].name);
        return nullptr;
    }
    PyMutex_Lock(&s.lock);
    struct Unlock {
        PyMutex& m;
        ~Unlock() { PyMutex_Unlock(&m); }
    } unlock{s.lock};
    if (PyObject* v = s.value.load(std::memory_order_acquire)) return v;
    if (s.failure) return RaiseLateFailure(s);
    PyObject* mod = LateModuleOf(of);
    if (!mod) return nullptr;
    py::module_ m = py::reinterpret_steal<py::module_>(mod);
    s.builder.store(me, std::memory_order_release);
    PyObject* v = Guard([&]() -> PyObject* { return of.table[i].make(m).release().ptr(); });
    s.builder.store(0, std::memory_order_release);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s.%s: its build gave nothing", of.modName.c_str(),
                                              of.table[i].name);
    if (!v) return KeepLateFailure(s, PyErr_GetRaisedException());
    s.value.store(v, std::memory_order_release);
    // The module shows it from now on, as after its first read through
    // __getattr__ (what the program stored under the name stays).
    PyObject* key = PyUnicode_FromString(of.table[i].name);
    if (!key) return nullptr;
    PyObject* kept = nullptr;
    const int r = PyDict_SetDefaultRef(PyModule_GetDict(m.ptr()), key, v, &kept);
    Py_DECREF(key);
    Py_XDECREF(kept);
    return r < 0 ? nullptr : v;
}

// The module-level __getattr__(name): a C function (no binding-library
// function object, so a module on the C API carries none of its machinery).
// The object is stored into the module's namespace (unless something was
// stored there meanwhile, which is answered instead).
inline PyObject* LateNamesGetAttr(PyObject* self, PyObject* name) {
    return Guard([&]() -> PyObject* {
        auto* of = static_cast<LateNamesOf*>(PyCapsule_GetPointer(self, kLateNamesCapsule));
        if (!of) return nullptr;
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
            return nullptr;
        }
        for (std::size_t i = 0; i < of->count; ++i) {
            const LateName& e = of->table[i];
            if (PyUnicode_CompareWithASCIIString(name, e.name) != 0) continue;
            py::object v;
            if (e.make) {
                PyObject* made = LateMadeRef(*of, i);
                if (!made) return nullptr;
                v = py::reinterpret_borrow<py::object>(made);
            } else {
                v = py::module_::import(e.module);
                if (e.attr) v = v.attr(e.attr);
            }
            PyObject* raw = LateModuleOf(*of);
            if (!raw) return nullptr;
            py::module_ mod = py::reinterpret_steal<py::module_>(raw);
            PyObject* kept = nullptr;
            if (PyDict_SetDefaultRef(PyModule_GetDict(mod.ptr()), name, v.ptr(), &kept) < 0) return nullptr;
            return kept;
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", of->modName.c_str(), name);
        return nullptr;
    });
}

// The module-level __dir__(): the module's namespace and the names of the
// table not read yet.
inline PyObject* LateNamesDir(PyObject* self, PyObject*) {
    return Guard([&]() -> PyObject* {
        auto* of = static_cast<LateNamesOf*>(PyCapsule_GetPointer(self, kLateNamesCapsule));
        if (!of) return nullptr;
        PyObject* raw = LateModuleOf(*of);
        if (!raw) return nullptr;
        py::module_ mod = py::reinterpret_steal<py::module_>(raw);
        py::dict d = py::reinterpret_borrow<py::dict>(PyModule_GetDict(mod.ptr()));
        py::list names = py::reinterpret_steal<py::list>(PyDict_Keys(d.ptr()));
        if (!names) return nullptr;
        for (std::size_t i = 0; i < of->count; ++i) {
            py::str n(of->table[i].name);
            const int has = PyDict_Contains(d.ptr(), n.ptr());
            if (has < 0 || (!has && PyList_Append(names.ptr(), n.ptr()) < 0)) return nullptr;
        }
        return names.release().ptr();
    });
}

// Installs the module-level __getattr__ and __dir__ of module m that answer
// the names of the static table on their first read, each stored into the
// module's namespace so that later reads (and a program's own assignment)
// find it there; dir(), help() and inspect list them before. An imported
// entry may be imported by two first readers at once (the first one stored
// is answered to both; a failed import is tried again by the next read); a
// made entry is built once (LateMade). Any other name raises the
// interpreter's AttributeError. Answers the table's state, through which
// the module's own code reaches its made entries (LateHandle).
template <std::size_t N>
inline const LateNamesOf* LateNames(py::module_& m, const LateName (&table)[N]) {
    static PyMethodDef def = {"__getattr__", reinterpret_cast<PyCFunction>(&LateNamesGetAttr), METH_O,
                              "Answers a name of the module given on its first read."};
    static PyMethodDef dirDef = {"__dir__", &LateNamesDir, METH_NOARGS,
                                 "The module's names, those given on their first read included."};
    auto* of = new LateNamesOf{table, N, py::str(m.attr("__name__")), new LateMade[N]};
    PyObject* cap = PyCapsule_New(of, kLateNamesCapsule, nullptr);
    if (!cap) throw py::error_already_set();
    PyObject* fn = PyCFunction_NewEx(&def, cap, m.attr("__name__").ptr());
    PyObject* dirFn = fn ? PyCFunction_NewEx(&dirDef, cap, m.attr("__name__").ptr()) : nullptr;
    Py_DECREF(cap);
    if (!dirFn) {
        Py_XDECREF(fn);
        throw py::error_already_set();
    }
    m.attr("__getattr__") = py::reinterpret_steal<py::object>(fn);
    m.attr("__dir__") = py::reinterpret_steal<py::object>(dirFn);
    return of;
}

// The module's own reference to a class of its LateNames table built on
// first request (in place of the ClassHandle of a class built at load):
// get() builds it where nothing asked for it before, and answers the same
// object whatever the module's namespace holds meanwhile; a failed build
// raises its error, of the same kind each time. Never called while the
// caller holds a lock (see LateMade). Set by
// the module's init function once its table is installed.
class LateHandle {
public:
    LateHandle() = default;
    LateHandle(const LateNamesOf* of, const char* name) : m_of(of) {
        for (std::size_t i = 0; i < of->count; ++i)
            if (of->table[i].make && std::string_view(of->table[i].name) == name) m_i = i;
        if (m_i == kNone) throw py::attribute_error(std::string("no late class ") + name + " in " + of->modName);
    }
    py::object get() const {
        PyObject* v = LateMadeRef(*m_of, m_i);
        if (!v) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    py::object attr(const char* name) const { return get().attr(name); }
    // The class where it is built already, else null (then no object of it
    // exists: an isinstance check answers false without building it).
    PyObject* IfBuilt() const { return m_of->made[m_i].value.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    const LateNamesOf* m_of = nullptr;
    std::size_t m_i = kNone;
};

// ------------------------------------------------------ the override marker

// The module of the object model's override marker (its module-level
// `override`: the interpreter's typing.override, or a fallback where typing
// has none), which binds it on its first read unless typing was loaded
// before it.
inline constexpr const char* kOverrideModule = "_rfw.fwssys.fwcore.types.commontypes";

// The `override` a module shows beside the methods it marks, given on its
// first read (an entry of its LateNames table).
inline constexpr LateName kLateOverride = {"override", kOverrideModule, "override", nullptr};

// Marks method as the object model's marker does, for a module that marks
// its methods at load: through the marker itself where its module holds it
// already, else as typing.override does (method.__override__ = True where
// the object takes attributes), without loading typing. Answers the marked
// object, a new reference; null with the error set.
inline PyObject* MarkOverrideRef(PyObject*, PyObject* method) {
    PyObject* mod = PyImport_ImportModule(kOverrideModule);
    if (!mod) return nullptr;
    PyObject* marker = nullptr;
    const int has = PyDict_GetItemStringRef(PyModule_GetDict(mod), "override", &marker);
    Py_DECREF(mod);
    if (has < 0) return nullptr;
    if (has > 0) {
        PyObject* r = PyObject_CallOneArg(marker, method);
        Py_DECREF(marker);
        return r;
    }
    if (PyObject_SetAttrString(method, "__override__", Py_True) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
    }
    return Py_NewRef(method);
}

// MarkOverrideRef as a callable, for a module that keeps the marker it
// applies (a C function; one per caller).
inline py::object OverrideMarker() {
    static PyMethodDef def = {"override", &MarkOverrideRef, METH_O,
                              "Marks a method as overriding, as the object model's marker does."};
    PyObject* fn = PyCFunction_New(&def, nullptr);
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

// Shows `override` in module m on its first read, for a module whose only
// late name it is.
inline void LateOverrideName(py::module_& m) {
    static constexpr LateName kTable[] = {kLateOverride};
    LateNames(m, kTable);
}

// ------------------------------------------- class attributes on first read

// A class attribute that answers module.attr (a class of a module that only
// some later call needs), imported on its first read: a descriptor that
// stays in the class's dictionary and keeps the class natively, so that
// resolving it writes nothing into its class (a write would invalidate the
// interpreter's attribute cache of that class, possibly long after start-up,
// e.g. at the first message). Every read from any thread answers the same
// object; a failed import raises from the read and the next read tries
// again. Two first readers may both import it; one of the two equal results
// is kept. An assignment to the attribute replaces the descriptor itself.
struct LateClassAttrObject {
    PyObject_HEAD
    const char* module;
    const char* attr;
    std::atomic<PyObject*> value;
    std::atomic<bool> placed;  // stored into its class once (PlaceOnce)
};

inline PyObject* LateClassAttrGet(PyObject* self, PyObject*, PyObject*) {
    auto* s = reinterpret_cast<LateClassAttrObject*>(self);
    PyObject* v = LateAttr(s->value, s->module, s->attr);
    return v ? Py_NewRef(v) : nullptr;
}

inline PyObject* LateClassAttrRepr(PyObject* self) {
    auto* s = reinterpret_cast<LateClassAttrObject*>(self);
    return PyUnicode_FromFormat("<%s.%s, imported on first read>", s->module, s->attr);
}

inline void LateClassAttrDealloc(PyObject* self) {
    auto* s = reinterpret_cast<LateClassAttrObject*>(self);
    Py_XDECREF(s->value.load(std::memory_order_acquire));
    FreeDescriptor(self);
}

// The type of the late class attributes, created once by the init function
// of module m (typeName: its full dotted name) and kept by the caller; null
// with the error set.
inline PyObject* NewLateClassAttrType(PyObject* m, const char* typeName) {
    return NewDescriptorType(m, typeName, static_cast<int>(sizeof(LateClassAttrObject)), &LateClassAttrGet,
                             &LateClassAttrDealloc, "A class attribute imported on its first read.",
                             &LateClassAttrRepr);
}

// A late class attribute of type (NewLateClassAttrType) for module.attr; the
// texts are static. A new reference, or null with the error set.
inline PyObject* NewLateClassAttr(PyObject* type, const char* module, const char* attr) {
    auto* s = NewDescriptor<LateClassAttrObject>(type);
    if (!s) return nullptr;
    s->module = module;
    s->attr = attr;
    new (&s->value) std::atomic<PyObject*>(nullptr);
    new (&s->placed) std::atomic<bool>(false);
    return reinterpret_cast<PyObject*>(s);
}

// The type name of the late slots of the API gateway's registry (apigatea).
inline constexpr const char* kRegistryLateSlotType = "zeqkitrte._vexag._rfwg.apigatea._GLateSlot";

// What the late class attribute d answers once its first read resolved it
// (borrowed), or null: d is no late class attribute of the type typeName
// (made by NewLateClassAttrType; a class made in Python always admits
// subclasses, so it never passes), or nothing was imported yet. The answer
// of a resolved one never changes.
inline PyObject* LateClassAttrResolved(PyObject* d, const char* typeName) {
    PyTypeObject* t = Py_TYPE(d);
    constexpr unsigned long kNeed = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if ((t->tp_flags & (kNeed | Py_TPFLAGS_BASETYPE)) != kNeed ||
        t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LateClassAttrObject)) ||
        std::string_view(t->tp_name) != typeName)
        return nullptr;
    return reinterpret_cast<LateClassAttrObject*>(d)->value.load(std::memory_order_acquire);
}

// Whether this caller is the first to place the late attribute into its
// class: it goes in once, so that a later store (two first fillers at once)
// never puts it back over what the program assigned meanwhile.
inline bool PlaceOnce(PyObject* standIn) {
    return !reinterpret_cast<LateClassAttrObject*>(standIn)->placed.exchange(true, std::memory_order_acq_rel);
}

}  // namespace zeqkit
