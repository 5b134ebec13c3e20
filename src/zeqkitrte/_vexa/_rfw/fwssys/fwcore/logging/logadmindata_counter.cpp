// The counter mapping of the log manager's state record: the live view of
// the counts per log type that `counter` answers, a mapping whose absent keys
// read 0. It shares the counts with the record's state and may outlive it.
#include "logadmindata_int.hpp"

#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyapi.hpp>

#include <new>

namespace logadmindata {

using zeqkit::Ref;

namespace {

// The shared_ptr sits in memory that Python allocates, so no C++ constructor or destructor runs
// for it by itself: NewCounterView constructs it in place and CounterDealloc destroys it by hand.
struct CounterObject {
    PyObject_HEAD
    std::shared_ptr<Counters> c;
};

CounterObject* AsCounter(PyObject* self) { return reinterpret_cast<CounterObject*>(self); }

// The type is read before tp_free, since self is gone afterwards, and released last: it is a heap
// type, and each instance holds a reference to it that PyType_GenericAlloc took.
void CounterDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    AsCounter(self)->c.~shared_ptr<Counters>();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// 1 with the key in range, 0 for a key that no count can have, -1 on error.
int KeyOf(PyObject* key, int* out) {
    // A key of another type counts as absent, not as an error, so m["x"] reads 0. A bool passes as
    // an int: True is key 1.
    if (!PyLong_Check(key)) return 0;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(key, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    // On overflow the call returns -1 with no exception set, and -1 is itself a valid key. Without
    // this test 2**70 would be taken for key -1.
    if (overflow || !Counters::InRange(v)) return 0;
    *out = static_cast<int>(v);
    return 1;
}

Py_ssize_t CounterLen(PyObject* self) {
    Py_ssize_t n = 0;
    for (int k = kMinKey; k <= kMaxKey; ++k) n += AsCounter(self)->c->Has(k) ? 1 : 0;
    return n;
}

PyObject* CounterGet(PyObject* self, PyObject* key) {
    int k = 0;
    const int r = KeyOf(key, &k);
    if (r < 0) return nullptr;
    return PyLong_FromLongLong(r ? AsCounter(self)->c->Get(k) : 0);
}

int CounterSet(PyObject* self, PyObject* key, PyObject* value) {
    int k = 0;
    const int r = KeyOf(key, &k);
    if (r < 0) return -1;
    // Deletion comes before the range check below, so deleting a key out of range or of another
    // type does nothing.
    if (!value) {  // del m[k]: an absent key is no error, as for a counting map
        if (r) AsCounter(self)->c->Remove(k);
        return 0;
    }
    // Reads answer 0 for such a key, but a write has no slot to go to: m[128] = 1 raises KeyError.
    if (!r) {
        PyErr_Format(PyExc_KeyError, "log counters take integer keys from %d to %d", kMinKey, kMaxKey);
        return -1;
    }
    const long long v = PyLong_AsLongLong(value);
    // A count of -1 is legal, so only a pending exception marks failure. A value too big for long
    // long raises here, before anything is stored.
    if (v == -1 && PyErr_Occurred()) return -1;
    AsCounter(self)->c->Set(k, v);
    return 0;
}

int CounterContains(PyObject* self, PyObject* key) {
    int k = 0;
    const int r = KeyOf(key, &k);
    // Both 0 and -1 already mean "absent" and "error" to the `in` operator.
    if (r <= 0) return r;
    return AsCounter(self)->c->Has(k) ? 1 : 0;
}

// The present keys (which = 0), counts (1) or pairs (2), ascending by key.
PyObject* CounterList(PyObject* self, int which) {
    Ref out(PyList_New(0));
    if (!out) return nullptr;
    const Counters& c = *AsCounter(self)->c;
    for (int k = kMinKey; k <= kMaxKey; ++k) {
        if (!c.Has(k)) continue;
        Ref item;
        if (which == 0) {
            item = Ref(PyLong_FromLong(k));
        } else if (which == 1) {
            item = Ref(PyLong_FromLongLong(c.Get(k)));
        } else {
            // "L" must match the long long that Get returns, because variadic arguments are not
            // converted.
            item = Ref(Py_BuildValue("(iL)", k, c.Get(k)));
        }
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

// Iterates over a list of the keys built up front, so changing the mapping inside the loop neither
// breaks it nor shows up in it.
PyObject* CounterIter(PyObject* self) {
    Ref keys(CounterList(self, 0));
    return keys ? PyObject_GetIter(keys.get()) : nullptr;
}
PyObject* CounterKeys(PyObject* self, PyObject*) { return CounterList(self, 0); }
PyObject* CounterValues(PyObject* self, PyObject*) { return CounterList(self, 1); }
PyObject* CounterItems(PyObject* self, PyObject*) { return CounterList(self, 2); }
PyObject* CounterClear(PyObject* self, PyObject*) {
    AsCounter(self)->c->Clear();
    Py_RETURN_NONE;
}
// Absence gives the default here, not 0: with key 5 absent, m[5] is 0 but m.get(5) is None. A key
// stored with count 0 is present and gives 0.
PyObject* CounterGetOr(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes a key and an optional default");
        return nullptr;
    }
    const int has = CounterContains(self, args[0]);
    if (has < 0) return nullptr;
    if (has) return CounterGet(self, args[0]);
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}
PyObject* CounterRepr(PyObject* self) {
    Ref items(CounterList(self, 2));
    if (!items) return nullptr;
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        // PyDict_SetItem takes its own references, so the borrowed tuple items need none. Keys go
        // in ascending, which the dict's repr keeps: _LogCounter({-1: 4, 3: 2}).
        if (PyDict_SetItem(d.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return nullptr;
    }
    return PyUnicode_FromFormat("_LogCounter(%R)", d.get());
}

PyMethodDef kCounterMethods[] = {
    {"keys", CounterKeys, METH_NOARGS, "The present keys, ascending."},
    {"values", CounterValues, METH_NOARGS, "The counts of the present keys."},
    {"items", CounterItems, METH_NOARGS, "The (key, count) pairs of the present keys."},
    {"clear", CounterClear, METH_NOARGS, "Removes every key."},
    {"get", ZEQ_FASTCALL(CounterGetOr), METH_FASTCALL, "get(key, default=None)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCounterSlots[] = {
    {Py_tp_doc, const_cast<char*>("Live view of the log manager's counters per log type; an absent key reads 0.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(CounterDealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(CounterRepr)},
    {Py_tp_iter, reinterpret_cast<void*>(CounterIter)},
    {Py_tp_methods, kCounterMethods},
    {Py_mp_length, reinterpret_cast<void*>(CounterLen)},
    {Py_mp_subscript, reinterpret_cast<void*>(CounterGet)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(CounterSet)},
    {Py_sq_contains, reinterpret_cast<void*>(CounterContains)},
    {0, nullptr},
};

}  // namespace

PyObject* NewCounterView(PyTypeObject* type, const std::shared_ptr<Counters>& c) {
    PyObject* o = PyType_GenericAlloc(type, 0);
    if (!o) return nullptr;
    // The allocator only zero-fills the memory, so the member must be constructed, not assigned.
    // The copy shares ownership, which keeps the counts alive as long as the view.
    new (&AsCounter(o)->c) std::shared_ptr<Counters>(c);
    return o;
}

// Instantiation from Python is disallowed because such an object would hold an empty shared_ptr,
// which the methods dereference unchecked.
PyType_Spec kCounterSpec = {
    "zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmindata._LogCounter",
    static_cast<int>(sizeof(CounterObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kCounterSlots,
};

}  // namespace logadmindata
