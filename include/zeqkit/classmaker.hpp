// Plain classes made natively.
//
// type(name, bases, ns) readies the new class and then sets every slot of
// the type object (about ninety) by looking its special method up along the
// method order, whether or not the namespace defines it: that walk is most
// of what a class costs the interpreter. A slot the namespace does not
// define comes out as the one the bases give, which readying the class
// already copies from them; so here the class is laid out and readied as
// type() does it, and only the slots of the special methods the class's own
// dictionary holds are set, through type's own attribute assignment (which
// sets a slot by the same rule as the walk).
//
// Taken for the usual kind of class only: metaclass type (or one laid out as
// type, as the enumerations' metaclass, where type.__new__ is asked for a
// class of it), a plain dictionary as namespace without class keywords,
// bases whose metaclass that is (and no native type with
// sequence or mapping slots), string keys, no class cell, no plain function
// as __new__, __init_subclass__ or __class_getitem__, __module__ given,
// __slots__ a string, tuple or list of plain identifiers (none over a base
// with items). Anything else, or an interpreter whose functions and tables
// are not the ones expected (see TypeKit), answers null without an error
// before anything is made: the caller then calls type(). The values'
// __set_name__ and the bases' __init_subclass__ are called as type() calls
// them. Lives in the library of commontypes, which offers it to the others
// through its native table (capi/commontypes.hpp); its state (the
// interpreter's functions and tables, learnt once, and a counter) is
// atomic.
#pragma once

#include <zeqkit/names.hpp>

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace zeqkit {

class PlainClassMaker {
public:
    // The class type(name, bases, ns) makes: a new reference; null with an
    // error set where making it failed; null without one where it is not of
    // the kind made here.
    static PyObject* Make(PyObject* name, PyObject* bases, PyObject* ns) { return MakeOf(&PyType_Type, name, bases, ns); }

    // The same for type.__new__(meta, name, bases, ns), where meta is type
    // or a metaclass whose instances are laid out as type's (as the
    // enumerations' metaclass).
    static PyObject* MakeOf(PyTypeObject* meta, PyObject* name, PyObject* bases, PyObject* ns) {
        const TypeKit* kit = GetKit();
        if (!kit) return nullptr;
        if (meta != &PyType_Type &&
            (!PyType_IsSubtype(meta, &PyType_Type) || meta->tp_alloc != PyType_Type.tp_alloc ||
             meta->tp_basicsize != PyType_Type.tp_basicsize || meta->tp_itemsize != PyType_Type.tp_itemsize))
            return nullptr;
        Plan plan;
        plan.meta = meta;
        if (!Check(name, bases, ns, *kit, plan)) return nullptr;
        PyObject* cls = Create(name, ns, *kit, plan);
        Py_XDECREF(plan.bases);
        Py_XDECREF(plan.slots);
        if (cls) s_made.fetch_add(1, std::memory_order_relaxed);
        return cls;
    }

    // What type() made: where it holds what the kit has not learnt yet (the
    // dictionary-only attribute table), they are taken from it.
    static void Learn(PyObject* cls) {
        const TypeKit* kit = GetKit();
        if (!kit || !cls || Py_TYPE(cls) != &PyType_Type) return;
        auto* t = reinterpret_cast<PyTypeObject*>(cls);
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_dealloc != kit->dealloc || !t->tp_getset) return;
        if (GetSetNames(t->tp_getset, "__dict__", nullptr)) s_dictOnly.store(t->tp_getset, std::memory_order_release);
    }

    // How many classes were made here.
    static Py_ssize_t MadeNatively() { return s_made.load(std::memory_order_relaxed); }

private:
    // What type() gives every class it makes, which the interpreter does
    // not export: its instance destructor, traversal and clearing, the
    // attribute tables for an instance dictionary and weak references, the
    // iteration stub of a class without __next__ and where a managed weak
    // reference list is reached. Read
    // from two classes of the import system that a class statement made
    // (the module spec: both added; the deadlock error: weak references
    // added to an exception); the table for a dictionary alone is learnt
    // from the first such class type() makes (Learn).
    struct TypeKit {
        destructor dealloc;
        traverseproc traverse;
        inquiry clear;
        PyGetSetDef* full;
        PyGetSetDef* weakOnly;
        iternextfunc nextMissing;  // tp_iternext of a class whose order has no __next__
        Py_ssize_t weakOffset;  // where a managed weak reference list is reached
        PyObject* deferredWitness;  // a class made with deferred counting (immortal once made so)
    };

    // What Check settles for Create.
    struct Plan {
        PyTypeObject* meta = &PyType_Type;
        PyObject* bases = nullptr;  // new reference
        PyTypeObject* base = nullptr;
        PyObject* slots = nullptr;  // the mangled, sorted names (new reference), or null without __slots__
        bool addDict = false;
        bool addWeak = false;
        PyGetSetDef* getset = nullptr;
        PyObject* doc = nullptr;  // borrowed from ns
        bool names = false;       // a value may have __set_name__
    };

#ifdef Py_GIL_DISABLED
    static constexpr std::uint8_t kDeferredBit = 64;  // the collector's mark for deferred counting
#endif

    static const TypeKit* GetKit() {
        // (the kit is the main interpreter's: another one is answered
        // without reading it)
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) return nullptr;
        int state = s_state.load(std::memory_order_acquire);
        if (state == 0) state = Discover();
        return state > 0 ? &s_kit : nullptr;
    }

    // Reads the kit once; concurrent readers find the same values.
    static int Discover() {
        TypeKit p{};
        bool ok = false;
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
        PyObject* boot = PyImport_GetModule(ZEQ_NAME("_frozen_importlib").ptr());
        if (!boot) PyErr_Clear();
        PyObject* spec = boot ? PyObject_GetAttrString(boot, "ModuleSpec") : nullptr;
        PyObject* dead = boot ? PyObject_GetAttrString(boot, "_DeadlockError") : nullptr;
        if (!spec || !dead) PyErr_Clear();
        if (spec && dead && Py_TYPE(spec) == &PyType_Type && Py_TYPE(dead) == &PyType_Type) {
            auto* s = reinterpret_cast<PyTypeObject*>(spec);
            auto* d = reinterpret_cast<PyTypeObject*>(dead);
            ok = (s->tp_flags & Py_TPFLAGS_HEAPTYPE) && (d->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                 s->tp_base == &PyBaseObject_Type && s->tp_dealloc && s->tp_dealloc == d->tp_dealloc &&
                 s->tp_traverse && s->tp_traverse == d->tp_traverse && s->tp_clear &&
                 s->tp_clear == d->tp_clear && s->tp_getset && d->tp_getset &&
                 GetSetNames(s->tp_getset, "__dict__", "__weakref__") &&
                 GetSetNames(d->tp_getset, "__weakref__", nullptr) &&
                 (s->tp_flags & Py_TPFLAGS_MANAGED_WEAKREF) && (s->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
                 s->tp_dictoffset == -1 && s->tp_weaklistoffset < 0 && s->tp_iternext &&
                 !FindInOrder(s, ZEQ_NAME("__next__").ptr(), 0);
#ifdef Py_GIL_DISABLED
            // made with deferred counting, or immortal: what the interpreter
            // makes of such objects once a second thread has started
            ok = ok && ((s->ob_base.ob_base.ob_gc_bits & kDeferredBit) ||
                        s->ob_base.ob_base.ob_ref_local == _Py_IMMORTAL_REFCNT_LOCAL);
#endif
            if (ok) {
                p.dealloc = s->tp_dealloc;
                p.traverse = s->tp_traverse;
                p.clear = s->tp_clear;
                p.full = s->tp_getset;
                p.weakOnly = d->tp_getset;
                p.weakOffset = s->tp_weaklistoffset;
                p.nextMissing = s->tp_iternext;
                p.deferredWitness = spec;  // the import system keeps it for the process's life
            }
        }
        Py_XDECREF(spec);
        Py_XDECREF(dead);
        Py_XDECREF(boot);
#endif
        int expected = 0;
        if (ok) {
            static std::atomic<bool> filling{false};
            if (!filling.exchange(true)) {
                s_kit = p;
                s_state.store(1, std::memory_order_release);
            }
        } else {
            s_state.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
        }
        const int state = s_state.load(std::memory_order_acquire);
        return state == 0 ? -1 : state;
    }

    // Whether the attribute table holds exactly the names given (second
    // may be null: one entry).
    static bool GetSetNames(const PyGetSetDef* g, const char* first, const char* second) {
        if (!g[0].name || std::strcmp(g[0].name, first) != 0) return false;
        if (!second) return g[1].name == nullptr;
        return g[1].name && std::strcmp(g[1].name, second) == 0 && g[2].name == nullptr;
    }

    static bool IsDunder(PyObject* key) {
        if (!PyUnicode_IS_ASCII(key)) return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
        return n > 4 && s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_';
    }
    static bool Is(PyObject* key, const char* text) { return PyUnicode_CompareWithASCIIString(key, text) == 0; }

    // The special method names that type's slots are set from.
    static bool SetsSlot(PyObject* key) {
        static constexpr std::string_view kNames[] = {
            "__abs__", "__add__", "__aiter__", "__and__", "__anext__", "__await__", "__bool__",
            "__buffer__", "__call__", "__contains__", "__del__", "__delattr__", "__delete__",
            "__delitem__", "__divmod__", "__eq__", "__float__", "__floordiv__", "__ge__", "__get__",
            "__getattr__", "__getattribute__", "__getitem__", "__gt__", "__hash__", "__iadd__", "__iand__",
            "__ifloordiv__", "__ilshift__", "__imatmul__", "__imod__", "__imul__", "__index__", "__init__",
            "__int__", "__invert__", "__ior__", "__ipow__", "__irshift__", "__isub__", "__iter__",
            "__itruediv__", "__ixor__", "__le__", "__len__", "__lshift__", "__lt__", "__matmul__", "__mod__",
            "__mul__", "__ne__", "__neg__", "__new__", "__next__", "__or__", "__pos__", "__pow__",
            "__radd__", "__rand__", "__rdivmod__", "__release_buffer__", "__repr__", "__rfloordiv__",
            "__rlshift__", "__rmatmul__", "__rmod__", "__rmul__", "__ror__", "__rpow__", "__rrshift__",
            "__rshift__", "__rsub__", "__rtruediv__", "__rxor__", "__set__", "__setattr__", "__setitem__",
            "__str__", "__sub__", "__truediv__", "__xor__"};
        if (!IsDunder(key)) return false;
        const std::string_view k(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
        return std::binary_search(std::begin(kNames), std::end(kNames), k);
    }

    // Whether the value's type has __set_name__, looked up as type() looks
    // it up (through the attribute cache).
    static bool MayNameValue(PyObject* v) {
        PyObject* f = _PyType_LookupRef(Py_TYPE(v), ZEQ_NAME("__set_name__").ptr());
        Py_XDECREF(f);
        return f != nullptr;
    }

    // Whether a table of slots has one set.
    template <class Table>
    static bool HoldsSlot(const Table* table) {
        static constexpr Table kNone{};
        return table && std::memcmp(table, &kNone, sizeof(Table)) != 0;
    }

    // The layout base of the bases (the interpreter's best base), null
    // where their layouts conflict.
    static PyTypeObject* SolidBase(PyTypeObject* type) {
        PyTypeObject* base = type->tp_base ? SolidBase(type->tp_base) : &PyBaseObject_Type;
        const bool differs = type->tp_basicsize != base->tp_basicsize || type->tp_itemsize != base->tp_itemsize;
        return differs ? type : base;
    }
    static PyTypeObject* BestBase(PyObject* bases) {
        PyTypeObject* base = nullptr;
        PyTypeObject* winner = nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
            auto* b = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
            PyTypeObject* candidate = SolidBase(b);
            if (!winner) {
                winner = candidate;
                base = b;
            } else if (PyType_IsSubtype(winner, candidate)) {
            } else if (PyType_IsSubtype(candidate, winner)) {
                winner = candidate;
                base = b;
            } else {
                return nullptr;
            }
        }
        return base;
    }

    // "__x" inside class name, as the compiler mangles it (ASCII names).
    static PyObject* Mangle(PyObject* cls, PyObject* ident) {
        const std::string_view c(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(cls)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(cls)));
        const std::string_view n(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(ident)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(ident)));
        const std::size_t strip = c.find_first_not_of('_');
        if (n.size() < 2 || n[0] != '_' || n[1] != '_' || (n.size() >= 2 && n.substr(n.size() - 2) == "__") ||
            n.find('.') != std::string_view::npos || strip == std::string_view::npos)
            return Py_NewRef(ident);
        char buf[256];
        const std::size_t len = 1 + (c.size() - strip) + n.size();
        if (len > sizeof buf) return nullptr;  // (left to type())
        buf[0] = '_';
        std::memcpy(buf + 1, c.data() + strip, c.size() - strip);
        std::memcpy(buf + 1 + (c.size() - strip), n.data(), n.size());
        return PyUnicode_FromStringAndSize(buf, static_cast<Py_ssize_t>(len));
    }

    // Settles the plan; false (no error) where the class is left to type().
    static bool Check(PyObject* name, PyObject* bases, PyObject* ns, const TypeKit& kit, Plan& plan) {
        if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name) || !PyTuple_CheckExact(bases) ||
            !PyDict_CheckExact(ns))
            return false;
        if (std::strlen(PyUnicode_AsUTF8(name)) != static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)))
            return false;
        plan.bases = PyTuple_GET_SIZE(bases) ? Py_NewRef(bases) : PyTuple_Pack(1, &PyBaseObject_Type);
        if (!plan.bases) return PyErr_Clear(), false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(plan.bases); ++i) {
            PyObject* b = PyTuple_GET_ITEM(plan.bases, i);
            if (!PyType_Check(b)) return false;
            auto* t = reinterpret_cast<PyTypeObject*>(b);
            if (!(t->tp_flags & Py_TPFLAGS_READY) || !(t->tp_flags & Py_TPFLAGS_BASETYPE) || !t->tp_getattro ||
                !t->tp_setattro)
                return false;
            if (Py_TYPE(b) != plan.meta && (plan.meta == &PyType_Type || !PyType_IsSubtype(plan.meta, Py_TYPE(b))))
                return false;  // another metaclass wins
            // A native type with sequence or mapping slots (static, or made
            // on the heap by an extension: one whose tables hold a slot) may
            // hold a special method for two slots, where the walk gives the
            // generic slot function and readying copies the type's own; a
            // class type() made has its slots from the walk already.
            if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) ? (t->tp_as_sequence || t->tp_as_mapping)
                                                     : t->tp_dealloc != kit.dealloc &&
                                                           (HoldsSlot(t->tp_as_sequence) || HoldsSlot(t->tp_as_mapping)))
                return false;
        }
        plan.base = BestBase(plan.bases);
        if (!plan.base) return false;

        bool module = false;
        PyObject* slots = nullptr;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(ns, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            if (IsDunder(key)) {
                if (Is(key, "__module__")) {
                    module = true;
                } else if (Is(key, "__qualname__")) {
                    if (!PyUnicode_Check(value)) return false;
                } else if (Is(key, "__doc__")) {
                    if (PyUnicode_Check(value)) plan.doc = value;
                } else if (Is(key, "__slots__")) {
                    slots = value;
                } else if (Is(key, "__classcell__") || Is(key, "__classdictcell__")) {
                    return false;
                } else if ((Is(key, "__new__") || Is(key, "__init_subclass__") || Is(key, "__class_getitem__")) &&
                           PyFunction_Check(value)) {
                    return false;
                }
            }
            plan.names = plan.names || MayNameValue(value);
        }
        if (!module) return false;

        const PyTypeObject* base = plan.base;
        const bool mayDict = base->tp_dictoffset == 0;
        const bool mayWeak = base->tp_weaklistoffset == 0 && base->tp_itemsize == 0;
        if (!slots) {
            plan.addDict = mayDict;
            plan.addWeak = mayWeak;
        } else if (!SlotNames(name, ns, slots, mayDict, mayWeak, plan) ||
                   (base->tp_itemsize && PyTuple_GET_SIZE(plan.slots))) {
            return false;
        }
        if (plan.addWeak && plan.addDict) plan.getset = kit.full;
        else if (plan.addWeak) plan.getset = kit.weakOnly;
        else if (plan.addDict) {
            plan.getset = s_dictOnly.load(std::memory_order_acquire);
            if (!plan.getset) return false;
        }
        return true;
    }

    // The names of __slots__ as type() keeps them: mangled and sorted, the
    // instance dictionary and weak references taken out.
    static bool SlotNames(PyObject* name, PyObject* ns, PyObject* slots, bool mayDict, bool mayWeak, Plan& plan) {
        // a string is one name; a tuple or list is read as type() reads it
        PyObject* given = PyUnicode_CheckExact(slots) ? PyTuple_Pack(1, slots)
                          : (PyTuple_CheckExact(slots) || PyList_CheckExact(slots)) ? PySequence_Tuple(slots)
                                                                                    : nullptr;
        if (!given) return PyErr_Clear(), false;
        const Py_ssize_t n = PyTuple_GET_SIZE(given);
        PyObject* list = PyList_New(0);
        if (!list) return Py_DECREF(given), PyErr_Clear(), false;
        bool ok = true;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            PyObject* s = PyTuple_GET_ITEM(given, i);
            if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s) || !PyUnicode_IsIdentifier(s)) {
                ok = false;
            } else if (Is(s, "__dict__")) {
                ok = mayDict && !plan.addDict;
                plan.addDict = true;
            } else if (Is(s, "__weakref__")) {
                ok = mayWeak && !plan.addWeak;
                plan.addWeak = true;
            } else if (IsDunder(s)) {
                ok = false;  // a special name as a slot: type()'s own way
            } else {
                PyObject* m = Mangle(name, s);
                ok = m && PyDict_Contains(ns, m) == 0 && PyList_Append(list, m) == 0;
                Py_XDECREF(m);
            }
        }
        ok = ok && PyList_Sort(list) == 0;
        // a name given twice: type()'s own way
        for (Py_ssize_t i = 1; ok && i < PyList_GET_SIZE(list); ++i)
            ok = PyUnicode_Compare(PyList_GET_ITEM(list, i - 1), PyList_GET_ITEM(list, i)) != 0;
        if (ok) plan.slots = PyList_AsTuple(list);
        Py_DECREF(list);
        Py_DECREF(given);
        if (!ok || !plan.slots) return PyErr_Clear(), false;
        // secondary bases may bring an instance dictionary or weak references
        const Py_ssize_t nb = PyTuple_GET_SIZE(plan.bases);
        for (Py_ssize_t i = 0; nb > 1 && i < nb; ++i) {
            auto* b = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(plan.bases, i));
            if (b == plan.base) continue;
            if (mayDict && !plan.addDict && b->tp_dictoffset != 0) plan.addDict = true;
            if (mayWeak && !plan.addWeak && b->tp_weaklistoffset != 0) plan.addWeak = true;
            if ((!mayDict || plan.addDict) && (!mayWeak || plan.addWeak)) break;
        }
        return true;
    }

    // Where the member definitions of a heap type begin (after the type).
    static PyMemberDef* Members(PyHeapTypeObject* et) {
        return reinterpret_cast<PyMemberDef*>(reinterpret_cast<char*>(et) + Py_TYPE(et)->tp_basicsize);
    }

    // The class laid out and readied as type() does it.
    static PyObject* Create(PyObject* name, PyObject* ns, const TypeKit& kit, const Plan& plan) {
        const Py_ssize_t nslot = plan.slots ? PyTuple_GET_SIZE(plan.slots) : 0;
        PyObject* dict = PyDict_Copy(ns);
        if (!dict) return nullptr;
        auto* type = reinterpret_cast<PyTypeObject*>(plan.meta->tp_alloc(plan.meta, nslot));
        if (!type) return Py_DECREF(dict), nullptr;
        auto* et = reinterpret_cast<PyHeapTypeObject*>(type);
        type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        type->tp_as_async = &et->as_async;
        type->tp_as_number = &et->as_number;
        type->tp_as_sequence = &et->as_sequence;
        type->tp_as_mapping = &et->as_mapping;
        type->tp_as_buffer = &et->as_buffer;
        type->tp_bases = Py_NewRef(plan.bases);
        type->tp_base = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(plan.base)));
        type->tp_dealloc = kit.dealloc;
        type->tp_alloc = PyType_GenericAlloc;
        type->tp_free = PyObject_GC_Del;
        type->tp_traverse = kit.traverse;
        type->tp_clear = kit.clear;
        et->ht_name = Py_NewRef(name);
        et->ht_module = nullptr;
        et->_ht_tpname = nullptr;
        SetDeferred(reinterpret_cast<PyObject*>(type), kit);
        type->tp_dict = dict;
        et->ht_slots = Py_XNewRef(plan.slots);

        PyObject* cls = reinterpret_cast<PyObject*>(type);
        type->tp_name = PyUnicode_AsUTF8(name);
        PyObject* qualname = nullptr;
        if (PyDict_Pop(dict, ZEQ_NAME("__qualname__").ptr(), &qualname) < 0) return Py_DECREF(cls), nullptr;
        et->ht_qualname = qualname ? qualname : Py_NewRef(name);
        if (plan.doc) {
            const char* text = PyUnicode_AsUTF8(plan.doc);
            if (!text) return Py_DECREF(cls), nullptr;
            const std::size_t size = std::strlen(text) + 1;
            auto* copy = static_cast<char*>(PyMem_Malloc(size));
            if (!copy) return Py_DECREF(cls), PyErr_NoMemory();
            std::memcpy(copy, text, size);
            type->tp_doc = copy;
        }
        Py_ssize_t offset = plan.base->tp_basicsize;
        PyMemberDef* mp = Members(et);
        for (Py_ssize_t i = 0; i < nslot; ++i, ++mp) {
            mp->name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(plan.slots, i));
            mp->type = Py_T_OBJECT_EX;
            mp->offset = offset;
            offset += static_cast<Py_ssize_t>(sizeof(PyObject*));
        }
        if (plan.addWeak) {
            type->tp_flags |= Py_TPFLAGS_MANAGED_WEAKREF;
            type->tp_weaklistoffset = kit.weakOffset;
        }
        if (plan.addDict) {
            type->tp_flags |= Py_TPFLAGS_MANAGED_DICT;
            type->tp_dictoffset = -1;
        }
        type->tp_basicsize = offset;
        type->tp_itemsize = plan.base->tp_itemsize;
        type->tp_members = Members(et);
        type->tp_getset = plan.getset;

        // Readying a class whose metaclass is not type itself calls the
        // metaclass's mro() while the interpreter's type lock is held, and
        // type.mro() takes that lock again: the interpreter then waits for a
        // lock its own thread holds, yielding the processor tens of times
        // before it parks (and so lets go of it). Where the metaclass's mro
        // is type's, the order is the one type computes directly: the class
        // is readied as a class of type and then given its metaclass (no
        // other step of readying reads the metaclass). The class keeps its
        // reference to the metaclass meanwhile; a thread that meets it among
        // its base's subclasses before it is complete (as it may meet any
        // class there that type() is still making) may find type as its
        // class for that time (and a subclass it makes of it then keeps type
        // as its metaclass): only a thread that walks a framework base's
        // subclasses while the package is imported can meet it.
        const bool asType = plan.meta != &PyType_Type && MroOfType(plan.meta);
        if (PyErr_Occurred()) return Py_DECREF(cls), nullptr;
        if (asType) SetClassOf(cls, &PyType_Type);
        const int ready = PyType_Ready(type);
        if (asType) SetClassOf(cls, plan.meta);
        if (ready < 0) return Py_DECREF(cls), nullptr;
        // what setting the slots from the order gives a class without __next__
        if (!type->tp_iternext && !FindInOrder(type, ZEQ_NAME("__next__").ptr(), 0)) {
            if (PyErr_Occurred()) return Py_DECREF(cls), nullptr;
            type->tp_iternext = kit.nextMissing;
        }
        if (SetOwnSlots(type) < 0 || (plan.names && SetNames(type) < 0) || InitSubclass(type) < 0)
            return Py_DECREF(cls), nullptr;
        return cls;
    }

    static void SetClassOf(PyObject* op, PyTypeObject* cls) {
        __atomic_store_n(&op->ob_type, cls, __ATOMIC_RELEASE);
    }

    // Whether the metaclass's mro is type's own: the first class of its
    // order that defines mro is type (false with an error set where a
    // dictionary could not be read).
    static bool MroOfType(PyTypeObject* meta) {
        return FindInOrder(meta, ZEQ_NAME("mro").ptr(), 0) == &PyType_Type;
    }

    // Deferred reference counting, as type() gives a new class (or
    // immortality, once the interpreter makes such objects immortal).
    static void SetDeferred([[maybe_unused]] PyObject* op, [[maybe_unused]] const TypeKit& kit) {
#ifdef Py_GIL_DISABLED
        const std::uint8_t bits = __atomic_load_n(&op->ob_gc_bits, __ATOMIC_RELAXED);
        __atomic_store_n(&op->ob_gc_bits, static_cast<std::uint8_t>(bits | kDeferredBit), __ATOMIC_RELAXED);
        if (__atomic_load_n(&kit.deferredWitness->ob_ref_local, __ATOMIC_RELAXED) == _Py_IMMORTAL_REFCNT_LOCAL) {
            if (PyObject_GC_IsTracked(op)) PyObject_GC_UnTrack(op);
            op->ob_tid = _Py_UNOWNED_TID;
            op->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
            op->ob_ref_shared = 0;
            return;
        }
        op->ob_ref_local += 1;
        op->ob_ref_shared = _Py_REF_QUEUED;
#endif
    }

    // The slots of the special methods the class's dictionary holds, set
    // through type's attribute assignment of the same value.
    static int SetOwnSlots(PyTypeObject* type) {
        PyObject* dict = type->tp_dict;
        // A class that defines __hash__ without __eq__ inherits neither
        // comparison nor hash when readied; its comparison comes from the
        // order then: set there by naming __eq__ once on the class.
        if (!type->tp_richcompare) {
            PyObject* eq = ZEQ_NAME("__eq__").ptr();
            const int own = PyDict_Contains(dict, eq);
            if (own < 0) return -1;
            if (!own) {
                PyObject* cls = reinterpret_cast<PyObject*>(type);
                if (PyType_Type.tp_setattro(cls, eq, Py_None) < 0 || PyType_Type.tp_setattro(cls, eq, nullptr) < 0)
                    return -1;
            }
        }
        // (setting a value of a key the dictionary holds leaves its keys as they are)
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!SetsSlot(key)) continue;
            Py_INCREF(key);
            Py_INCREF(value);
            const int rc = PyType_Type.tp_setattro(reinterpret_cast<PyObject*>(type), key, value);
            Py_DECREF(value);
            Py_DECREF(key);
            if (rc < 0) return -1;
        }
        return 0;
    }

    // value.__set_name__(type, key) for the values of the class's
    // dictionary whose type has it, as type() calls it (a failure carries
    // the same note).
    static int SetNames(PyTypeObject* type) {
        PyObject* names = PyDict_Copy(type->tp_dict);
        if (!names) return -1;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        int rc = 0;
        while (rc == 0 && PyDict_Next(names, &pos, &key, &value)) {
            PyObject* f = _PyType_LookupRef(Py_TYPE(value), ZEQ_NAME("__set_name__").ptr());
            if (!f) continue;
            PyObject* args[3] = {value, reinterpret_cast<PyObject*>(type), key};
            PyObject* res;
            if (PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
                // (a method called with its object first, as binding it would)
                res = PyObject_Vectorcall(f, args, 3, nullptr);
                Py_DECREF(f);
            } else {
                PyObject* bound = f;
                if (descrgetfunc get = Py_TYPE(f)->tp_descr_get) {
                    bound = get(f, value, reinterpret_cast<PyObject*>(Py_TYPE(value)));
                    Py_DECREF(f);
                    if (!bound) {
                        rc = -1;
                        break;
                    }
                }
                res = PyObject_Vectorcall(bound, args + 1, 2, nullptr);
                Py_DECREF(bound);
            }
            if (res) {
                Py_DECREF(res);
                continue;
            }
            rc = -1;
            PyObject* exc = PyErr_GetRaisedException();
            PyObject* note = PyUnicode_FromFormat("Error calling __set_name__ on '%.100s' instance %R in '%.100s'",
                                                  Py_TYPE(value)->tp_name, key, type->tp_name);
            // (BaseException's own add_note, as type() adds it, whatever the
            // exception's class defines)
            PyObject* add = note ? PyObject_GetAttr(PyExc_BaseException, ZEQ_NAME("add_note").ptr()) : nullptr;
            PyObject* added = add ? PyObject_CallFunctionObjArgs(add, exc, note, nullptr) : nullptr;
            Py_XDECREF(add);
            Py_XDECREF(note);
            if (added) {
                Py_DECREF(added);
                PyErr_SetRaisedException(exc);
            } else {
                Py_DECREF(exc);  // the note's own failure is raised instead
            }
        }
        Py_DECREF(names);
        return rc;
    }

    // The class of type's method order, from index first on, whose own
    // dictionary holds name (without the attribute cache); null: none (or
    // an error set).
    static PyTypeObject* FindInOrder(PyTypeObject* type, PyObject* name, Py_ssize_t first) {
        PyObject* mro = type->tp_mro;
        for (Py_ssize_t i = first; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            auto* b = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            PyObject* d = PyType_GetDict(b);
            if (!d) return nullptr;
            const int r = PyDict_Contains(d, name);
            Py_DECREF(d);
            if (r < 0) return nullptr;
            if (r) return b;
        }
        return nullptr;
    }

    // super(type, type).__init_subclass__(), as type() calls it, where a
    // base defines one (object's does nothing).
    static int InitSubclass(PyTypeObject* type) {
        PyObject* name = Py_NewRef(ZEQ_NAME("__init_subclass__").ptr());
        PyTypeObject* owner = FindInOrder(type, name, 1);
        if (!owner && PyErr_Occurred()) return Py_DECREF(name), -1;
        if (!owner || owner == &PyBaseObject_Type) return Py_DECREF(name), 0;
        PyObject* args[2] = {reinterpret_cast<PyObject*>(type), reinterpret_cast<PyObject*>(type)};
        PyObject* super = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr);
        PyObject* func = super ? PyObject_GetAttr(super, name) : nullptr;
        Py_XDECREF(super);
        Py_DECREF(name);
        if (!func) return -1;
        PyObject* res = PyObject_CallNoArgs(func);
        Py_DECREF(func);
        if (!res) return -1;
        Py_DECREF(res);
        return 0;
    }

    static inline std::atomic<int> s_state{0};  // 0: not read yet, 1: read, -1: not usable
    static inline TypeKit s_kit{};
    static inline std::atomic<PyGetSetDef*> s_dictOnly{nullptr};
    static inline std::atomic<Py_ssize_t> s_made{0};
};

// The entry of commontypes' table: the class type.__new__(meta, name, bases,
// ns) makes (for meta type: type(name, bases, ns)), natively where it is of
// the kind made here, else by type.__new__ itself.
inline PyObject* MakePlainClassEntry(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns) noexcept {
    if (!PyType_Check(meta)) return PyErr_SetString(PyExc_TypeError, "class maker: no metaclass"), nullptr;
    auto* mt = reinterpret_cast<PyTypeObject*>(meta);
    PyObject* cls = nullptr;
    try {
        cls = PlainClassMaker::MakeOf(mt, name, bases, ns);
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "class not made: unexpected native error");
        return nullptr;
    }
    if (cls || PyErr_Occurred()) return cls;
    PyObject* args = PyTuple_Pack(3, name, bases, ns);
    if (!args) return nullptr;
    cls = PyType_Type.tp_new(mt, args, nullptr);
    Py_DECREF(args);
    PlainClassMaker::Learn(cls);
    return cls;
}

}  // namespace zeqkit
