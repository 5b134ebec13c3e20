// The object model, atomic integer (_AtomicInteger).
#include "commontypes2_int.hpp"

namespace ct2 {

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
        zeqkit::ReentrantLock& l = zeqkit::lockres::NativeLock(lock);
        m_me = zeqkit::ThreadKey();
        // The holder's lock is never closed: the take waits until it holds.
        if (l.Acquire(m_me, -1) != zeqkit::Acq::kOk) {
            PyErr_SetString(PyExc_RuntimeError, "__exit__: the holder's lock could not be taken");
            return;
        }
        m_lock = &l;
    }
    ~HolderLock() {
        if (m_lock) m_lock->Release(m_me);
    }
    bool ok() const { return m_lock != nullptr; }

private:
    zeqkit::ReentrantLock* m_lock = nullptr;
    unsigned long m_me = 0;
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
    return zeqkit::GuardStatus([&] {
        bool member = false;
        py::object v;
        if (!value_ || value_ == Py_None) {
            v = py::int_(0);
        } else if (PyLong_Check(value_)) {
            v = py::reinterpret_borrow<py::object>(value_);
        } else {
            py::object attr = LookUp(value_, g_txtValue.Get());
            if (attr.is_none()) {
                refs->reportR.Fatal("FE_00420");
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
            zeqkit::lockres::NativeLock(mine).Name(zeqkit::LockRank::kObject, "atomic integer lock");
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
    });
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
    if (self->memberMode && refs->reportR.Report(true, up ? "FE_00421" : "FE_00422") < 0) return nullptr;
    HolderLock lock(o);
    if (!lock.ok()) return nullptr;
    if (self->native && (up ? self->num < INT64_MAX : self->num > INT64_MIN)) {
        self->num += up ? 1 : -1;
        return PyLong_FromLongLong(self->num);
    }
    PyObject* held = Held(self);
    if (!held) return nullptr;
    PyObject* next = up ? PyNumber_InPlaceAdd(held, refs->one) : PyNumber_InPlaceSubtract(held, refs->one);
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
    return zeqkit::GuardStatus([&] {
        py::object operand;
        if (other == Py_None) {
            refs->reportR.Fatal("FE_00423");
            *result = -2;
            return;
        }
        if (LookUp(other, g_txtValue.Get()).is_none()) {
            if (!PyLong_Check(other) && !CheckInstance(other, refs->pyInt)) {
                *result = -3;
                return;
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
    });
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
    refs->atomicIntType = reinterpret_cast<PyTypeObject*>(ai);
    m.attr("_AtomicInteger") = py::reinterpret_borrow<py::object>(ai);
    refs->one = zeqkit::Keep(py::int_(1));
}

}  // namespace ct2
