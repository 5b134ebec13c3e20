// Native access to the slots of slotted interpreter classes.
//
// Many classes of the run-time environment are interpreter classes with
// __slots__ (they derive from the object bases and are subclassed again in
// Python), yet some of their operations sit on hot paths. Those operations
// are written against the interpreter's C API and reach the slots through
// the member definitions that the class's slot descriptors carry: a read
// hands out a strong reference taken in the object's critical section, and
// a write replaces the reference in that section (as the interpreter's own
// slot write does) and gives the old one back after it, so a reader racing a
// writer gets the old or the new object, never a freed one.
//
// The methods and properties that use the slots are descriptors of the
// class itself (AddMethods, AddGetSets of pyclass.hpp), so the interpreter
// checks that the object they run on is an instance of that class (and so
// has the slot layout) before the native code runs.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <zeqkit/atomicref.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>

#include <Python.h>

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeqkit {

// A strong reference to what the slot at addr of self holds (null when it
// is empty). The load and the new reference run in self's critical section,
// which every replacement of such a slot takes as well (ExchangeSlotRef, the
// interpreter's own slot write), and a replaced reference is given back only
// after that section: so what the load finds is alive when its reference is
// taken, however a writer races the reader. (The interpreter's lock-free
// slot read counts on every writer having marked the stored object for
// concurrent reads, a mark no public call sets: a reader racing the last
// release of a replaced value could then take a reference to freed memory.)
inline PyObject* LoadSlotRef(PyObject* self, PyObject** addr) {
    PyObject* v;
    Py_BEGIN_CRITICAL_SECTION(self);
    v = Py_XNewRef(static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr)));
    Py_END_CRITICAL_SECTION();
    return v;
}
// Stores newRef (a reference the slot takes over; may be null) into the
// slot at addr of self in self's critical section and hands the old
// reference (or null) to the caller, who gives it back outside the section.
inline PyObject* ExchangeSlotRef(PyObject* self, PyObject** addr, PyObject* newRef) {
    PyObject* old;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = static_cast<PyObject*>(_Py_atomic_exchange_ptr(addr, newRef));
    Py_END_CRITICAL_SECTION();
    return old;
}

// Stores None into the n slots at addrs[0..n) of self in one critical
// section of self (the one every replacement of such a slot takes), then
// gives back the references they held, in the order given: the effect of n
// assignments of None, with one lock operation instead of n.
inline void ClearSlotRefs(PyObject* self, PyObject** const* addrs, int n) {
    PyObject* old[16];
    while (n > 0) {
        const int k = n < 16 ? n : 16;
        Py_BEGIN_CRITICAL_SECTION(self);
        for (int i = 0; i < k; ++i) old[i] = static_cast<PyObject*>(_Py_atomic_exchange_ptr(addrs[i], Py_None));
        Py_END_CRITICAL_SECTION();
        for (int i = 0; i < k; ++i) Py_XDECREF(old[i]);
        addrs += k;
        n -= k;
    }
}

// One slot of a class, found by its (mangled) name in the class's namespace.
class Slot {
public:
    Slot() = default;

    // Finds the slot descriptor; raises when the class has no such slot.
    void Bind(PyObject* cls, const std::string& mangledName) {
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls));
        if (!dict) throw pybind11::error_already_set();
        PyObject* d = nullptr;
        const int r = PyDict_GetItemStringRef(dict, mangledName.c_str(), &d);
        Py_DECREF(dict);
        if (r < 0) throw pybind11::error_already_set();
        if (r == 0 || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
            Py_XDECREF(d);
            throw std::runtime_error("no slot " + mangledName);
        }
        m_descr = d;  // kept for the life of the interpreter, with its definition
        m_def = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    }

    // Whether type finds this slot's descriptor under its name (a derived
    // class that defines nothing of that name does): its objects' attribute
    // of that name is then the slot (one look-up in the interpreter's type
    // cache; the descriptor is compared only).
    bool FoundOn(PyTypeObject* type, PyObject* name) const { return _PyType_Lookup(type, name) == m_descr; }

    // Whether the slot holds v at the moment (its address compared, no
    // reference taken, no lock): for a v the caller holds.
    bool Holds(PyObject* self, PyObject* v) const { return Borrow(self) == v; }
    // A strong reference to the slot's value; null (no exception) when the
    // slot is empty.
    PyObject* Peek(PyObject* self) const {
        return LoadSlotRef(self, reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset));
    }
    // A strong reference to the slot's value taken without self's lock;
    // null (no exception) when the slot is empty. The reader announces the
    // object it takes a reference to (the hazard slots of atomicref.hpp),
    // checks that the slot still holds it and takes the reference. Only for
    // a slot that Python cannot write (MakeSlotReadOnly of nativestate.hpp)
    // or writes only through AnnouncedSetter below, and that is written by
    // ExchangeAnnounced alone, in the code of the
    // library that reads it so (the announcements are kept per library): such
    // a write hands the old reference out only once no reader announces it.
    // Nothing is kept past the read, so no object outlives its slot.
    PyObject* PeekAnnounced(PyObject* self) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        return hazard::TakeAnnounced(static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(addr)), [addr] {
            return static_cast<PyObject*>(_Py_atomic_load_ptr(addr));  // sequentially consistent
        });
    }
    // The same with the calling thread's hazard slot (hazard::Mine(), taken
    // in this library) read once by a caller that makes several such reads.
    PyObject* PeekAnnounced(PyObject* self, hazard::Slot* mine) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        return hazard::TakeAnnounced(mine, static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(addr)), [addr] {
            return static_cast<PyObject*>(_Py_atomic_load_ptr(addr));  // sequentially consistent
        });
    }
    // Stores value (a new strong reference; null empties the slot) for
    // PeekAnnounced's readers: the exchange runs in self's critical section
    // (readers that lock the object take their reference inside it), and the
    // old reference (or null) is handed to the caller, who gives it back,
    // once no reader announces it.
    PyObject* ExchangeAnnounced(PyObject* self, PyObject* value) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        PyObject* old = ExchangeSlotRef(self, addr, value);
        if (old && old != value) hazard::AwaitUnannounced(old);  // value itself stays stored
        return old;
    }
    // Stores value (not null) for PeekAnnounced's readers and gives the old
    // reference back: the effect of an assignment.
    void SetAnnounced(PyObject* self, PyObject* value) const { Py_XDECREF(ExchangeAnnounced(self, Py_NewRef(value))); }
    // SetAnnounced that also keeps the readers of self under
    // hazard::WithHeld safe: the old value is given back only once no reader
    // announces self.
    void SetForHeld(PyObject* self, PyObject* value) const {
        PyObject* old = ExchangeAnnounced(self, Py_NewRef(value));
        if (old && old != value) hazard::AwaitUnannounced(self);
        Py_XDECREF(old);
    }
    // A get/set descriptor's pair for such a slot that Python may write too
    // (closure: the Slot): every write, Python's included, goes through
    // ExchangeAnnounced in the library that defines the descriptor, so the
    // slot's PeekAnnounced readers there stay safe. Deleting an empty slot
    // raises as the slot's own descriptor does.
    static PyObject* AnnouncedGetter(PyObject* self, void* closure) {
        const auto& sl = *static_cast<const Slot*>(closure);
        PyObject* v = sl.PeekAnnounced(self);
        return v ? v : sl.Missing(self);
    }
    static int AnnouncedSetter(PyObject* self, PyObject* v, void* closure) {
        const auto& sl = *static_cast<const Slot*>(closure);
        PyObject* old = sl.ExchangeAnnounced(self, Py_XNewRef(v));
        if (!v && !old) {
            sl.Missing(self);
            return -1;
        }
        Py_XDECREF(old);
        return 0;
    }
    // A strong reference to the slot's value; null with an exception set
    // when the slot is empty.
    PyObject* Get(PyObject* self) const {
        PyObject* v = Peek(self);
        return v ? v : Missing(self);
    }
    // Strong references to the values of n slots of self (each of the same
    // class as self), all taken in one critical section of self: one lock
    // operation instead of n for a reader that needs several slots at once
    // (and a consistent view of them). out[i] is null for an empty slot.
    static void GetMany(PyObject* self, const Slot* const* slots, PyObject** out, int n) {
        Py_BEGIN_CRITICAL_SECTION(self);
        for (int i = 0; i < n; ++i) {
            auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + slots[i]->m_def->offset);
            out[i] = Py_XNewRef(static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr)));
        }
        Py_END_CRITICAL_SECTION();
    }
    // The values of n slots of self (n <= 8, each of the same class as
    // self) handed to read as borrowed pointers (null for an empty slot),
    // all inside one critical section of self, without taking a reference:
    // no other thread can replace them meanwhile. read answers the caller's
    // result and must stay inside that section's rules: it reads (or
    // writes) the values' native fields and atomics only, or replaces slots
    // of self through ExchangeHeld or SwapHeld, makes no call into the
    // interpreter and keeps no pointer past its return.
    template <typename ReadFn>
    static int ReadMany(PyObject* self, const Slot* const* slots, int n, ReadFn read) {
        PyObject* v[8];
        int r = 0;
        Py_BEGIN_CRITICAL_SECTION(self);
        for (int i = 0; i < n && i < 8; ++i) {
            auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + slots[i]->m_def->offset);
            v[i] = static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr));
        }
        r = read(static_cast<PyObject* const*>(v));
        Py_END_CRITICAL_SECTION();
        return r;
    }
    // Inside a critical section of self that the caller holds (ReadMany's
    // read): stores newRef (a reference the slot takes over; not null) and
    // answers the old reference (or null), which the caller gives back after
    // the section. The write an assignment makes, without its own lock
    // operation.
    PyObject* ExchangeHeld(PyObject* self, PyObject* newRef) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        return static_cast<PyObject*>(_Py_atomic_exchange_ptr(addr, newRef));
    }
    // ExchangeHeld with the interpreter's own store of an assignment, a
    // release store after a plain read, with no locked instruction (which
    // would wait for every store of this core before it). Only for a slot
    // that (a) no code writes by an exchange outside self's critical
    // section (a header's clean-up exchanging its own slots, a state put in
    // by Fill or a mark read in straight: their store between the read and
    // this one would be lost or given back twice), and (b) no PeekAnnounced
    // reads (a release store gives no store-load fence before the writer's
    // scan of the announcements). SetFresh uses it on an object no other
    // thread can reach yet.
    PyObject* SwapHeld(PyObject* self, PyObject* newRef) const {
        return SwapStraight(reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset), newRef);
    }
    static PyObject* SwapStraight(PyObject** addr, PyObject* newRef) {
        PyObject* old = static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr));
        _Py_atomic_store_ptr_release(addr, newRef);
        return old;
    }
    // The effect of an assignment of value (not null) in one critical
    // section of self, without the descriptor's: a slot that holds value
    // already is left as it is (no count written), the one it replaces is
    // given back after the section.
    void Assign(PyObject* self, PyObject* value) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        PyObject* old = nullptr;
        Py_BEGIN_CRITICAL_SECTION(self);
        if (_Py_atomic_load_ptr_relaxed(addr) != value)
            old = static_cast<PyObject*>(_Py_atomic_exchange_ptr(addr, Py_NewRef(value)));
        Py_END_CRITICAL_SECTION();
        Py_XDECREF(old);
    }
    // The slot's value taken out: a set slot is left holding None, in one
    // critical section of self (a read and an assignment of None in one
    // lock operation instead of two); an empty slot stays empty and reads
    // None. A new reference.
    PyObject* Take(PyObject* self) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        PyObject* v;
        Py_BEGIN_CRITICAL_SECTION(self);
        v = static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr));
        if (v) _Py_atomic_store_ptr_release(addr, Py_None);
        Py_END_CRITICAL_SECTION();
        return v ? v : Py_NewRef(Py_None);
    }
    // Sets n slots of self (each of the same class as self) to None in one
    // critical section (ClearSlotRefs).
    static void ClearMany(PyObject* self, const Slot* const* slots, int n) {
        PyObject** addrs[16];
        while (n > 0) {
            const int k = n < 16 ? n : 16;
            for (int i = 0; i < k; ++i)
                addrs[i] = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + slots[i]->m_def->offset);
            ClearSlotRefs(self, addrs, k);
            slots += k;
            n -= k;
        }
    }
    // Stores values[i] (none null) into the n slots of self (each of the
    // same class as self) in one critical section of self, the one each
    // assignment through a slot's descriptor takes, then gives back the
    // references they held, in the order given: the effect of n assignments,
    // with one lock operation instead of n. For slots that Python may write.
    static void SetMany(PyObject* self, const Slot* const* slots, PyObject* const* values, int n) {
        PyObject* old[16];
        while (n > 0) {
            const int k = n < 16 ? n : 16;
            Py_BEGIN_CRITICAL_SECTION(self);
            for (int i = 0; i < k; ++i) {
                auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + slots[i]->m_def->offset);
                old[i] = static_cast<PyObject*>(_Py_atomic_exchange_ptr(addr, Py_NewRef(values[i])));
            }
            Py_END_CRITICAL_SECTION();
            for (int i = 0; i < k; ++i) Py_XDECREF(old[i]);
            slots += k;
            values += k;
            n -= k;
        }
    }
    // The error of Get for this slot's empty value (null answered).
    PyObject* Missing(PyObject* self) const {
        PyErr_Format(PyExc_AttributeError, "'%T' object has no attribute '%s'", self, m_def->name);
        return nullptr;
    }
    // The slot's value; an empty slot reads None. Null with an exception set
    // only on another error.
    PyObject* GetOrNone(PyObject* self) const {
        PyObject* v = Peek(self);
        return v ? v : Py_NewRef(Py_None);
    }
    // 0 on success, -1 with an exception set.
    int Set(PyObject* self, PyObject* value) const {
        return PyMember_SetOne(reinterpret_cast<char*>(self), m_def, value);
    }
    // Set's effect on an object its class's tp_new has just made and no
    // other thread can reach yet: value (a new reference is taken) stored
    // straight into the slot, without the descriptor and the critical
    // section.
    // (No other writer can meet the store: SwapHeld's.)
    void SetFresh(PyObject* fresh, PyObject* value) const { Py_XDECREF(SwapHeld(fresh, Py_NewRef(value))); }
    // Whether the slot holds None (an empty slot counts as None). An object
    // slot is compared by one atomic read of its pointer: taking a reference
    // (the interpreter's read) would lock the object whenever another thread
    // owns the value, and the check needs none.
    bool IsNone(PyObject* self) const {
        PyObject* v = Borrow(self);  // compared only
        return !v || v == Py_None;
    }

    // The slot's value without a new reference (null when empty). Only for
    // a slot nobody can rebind while the caller uses the value: the slot is
    // read-only from Python (MakeSlotReadOnly of nativestate.hpp) and native
    // code writes it only where the value it replaces stays alive as long as
    // the object (StoreIfNone / StoreIfUnset over None or an empty slot, or
    // a state that keeps the one it replaced), and the caller holds the
    // object for the whole use. On any other slot a concurrent assignment
    // may free the value under the reader: use Get there. (A comparison of
    // the pointer alone, which never touches the object, is safe on any
    // slot.)
    PyObject* Borrow(PyObject* self) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        return static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(addr));
    }

    // Stores value (a new strong reference) when the slot still holds None,
    // in one atomic step; a concurrent reader sees None or value. Returns
    // whether value was stored.
    bool StoreIfNone(PyObject* self, PyObject* value) const { return StoreOver(self, value, false); }
    // The same for a slot that holds None or is empty.
    bool StoreIfUnset(PyObject* self, PyObject* value) const { return StoreOver(self, value, true); }

private:
    // The test and the store run in the object's critical section, the one
    // the interpreter's own slot write (PyMember_SetOne) takes, so a
    // concurrent assignment through the slot's descriptor comes wholly
    // before or after them: neither write is lost, no reference leaks. What
    // the store replaces is None (immortal) or nothing, so no reference is
    // given back here and no interpreter code runs inside the section.
    bool StoreOver(PyObject* self, PyObject* value, bool orEmpty) const {
        auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_def->offset);
        bool stored = false;
        Py_BEGIN_CRITICAL_SECTION(self);
        PyObject* cur = static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr));
        if (cur == Py_None || (orEmpty && cur == nullptr)) {
            _Py_atomic_store_ptr_release(addr, Py_NewRef(value));
            stored = true;
        }
        Py_END_CRITICAL_SECTION();
        return stored;
    }

    PyObject* m_descr = nullptr;
    PyMemberDef* m_def = nullptr;
};

// The private fields of a slotted class whose operations are native: each
// slot is made read-only from Python (MakeSlotReadOnly of nativestate.hpp)
// and written only here, by an exchange in the object's critical section
// whose old reference is given back after it; a read takes its strong
// reference in that section (LoadSlotRef), so a reader racing a writer gets
// the old or the new object, never a freed one. Bound once per class at load (the
// definitions live as long as the class). A pointer read (Ptr) is for
// comparisons only.
//
// The managed clean-up mark of the object base (_AbsSlotsObject's one slot)
// can be bound as well: the classes built on these fields skip the base's
// constructor and set the mark directly, and their byte form (Reduce /
// SetState, the pickling protocol's reduce and state pair) carries it
// beside the fields.
class SlotFields {
public:
    static constexpr int kMax = 8;

    // Binds the slots named (unmangled, "__x"; a name without the two
    // underscores stands as it is) of class clsName, and the
    // mark slot of the object base slotsBase (null: none).
    void Bind(PyObject* cls, const char* clsName, std::initializer_list<const char*> names,
              PyObject* slotsBase = nullptr);

    int count() const { return m_count; }
    PyObject** Addr(PyObject* self, int i) const {
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_defs[i].offset);
    }
    // A strong reference to field i; None for an empty one.
    PyObject* Get(PyObject* self, int i) const {
        PyObject* v = LoadSlotRef(self, Addr(self, i));
        return v ? v : Py_NewRef(Py_None);
    }
    // f(value of field i, borrowed; null when empty) run in self's critical
    // section, the one every write of the field takes, so the value stays
    // alive through f without a reference of the reader's own (no count
    // change on an object other threads share). f runs no interpreter code.
    template <class F>
    auto WithBorrowed(PyObject* self, int i, F&& f) const {
        decltype(f(static_cast<PyObject*>(nullptr))) r{};
        Py_BEGIN_CRITICAL_SECTION(self);
        r = f(static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(Addr(self, i))));
        Py_END_CRITICAL_SECTION();
        return r;
    }
    // Strong references to every field (None for an empty one), read in one
    // critical section of self: out holds count() of them.
    void GetAll(PyObject* self, PyObject** out) const {
        Py_BEGIN_CRITICAL_SECTION(self);
        for (int i = 0; i < m_count; ++i) {
            PyObject* v = static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(Addr(self, i)));
            out[i] = Py_NewRef(v ? v : Py_None);
        }
        Py_END_CRITICAL_SECTION();
    }
    // The pointer in field i, only to be compared (null when empty).
    PyObject* Ptr(PyObject* self, int i) const {
        return static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(Addr(self, i)));
    }
    // Whether field i holds an object other than None.
    bool IsSet(PyObject* self, int i) const {
        PyObject* p = Ptr(self, i);
        return p && p != Py_None;
    }
    // Stores a new reference to value (null counts as None) and hands the
    // old reference (or null) to the caller.
    PyObject* Exchange(PyObject* self, int i, PyObject* value) const {
        return ExchangeSlotRef(self, Addr(self, i), Py_NewRef(value ? value : Py_None));
    }
    void Put(PyObject* self, int i, PyObject* value) const { Py_XDECREF(Exchange(self, i, value)); }
    // Put on an object its class's tp_alloc has just made and no other
    // thread can reach yet: value (a new reference is taken) stored straight.
    // The store is Slot::SetFresh's.
    void PutFresh(PyObject* fresh, int i, PyObject* value) const {
        Py_XDECREF(Slot::SwapStraight(Addr(fresh, i), Py_NewRef(value ? value : Py_None)));
    }
    // Stores a new reference to values[k] (null counts as None) into field
    // which[k] for each k < n (at most kMax), in one critical section of
    // self, and hands the old references (or nulls) to the caller in old.
    void ExchangeMany(PyObject* self, const int* which, PyObject* const* values, PyObject** old, int n) const {
        Py_BEGIN_CRITICAL_SECTION(self);
        for (int k = 0; k < n; ++k)
            old[k] = static_cast<PyObject*>(
                _Py_atomic_exchange_ptr(Addr(self, which[k]), Py_NewRef(values[k] ? values[k] : Py_None)));
        Py_END_CRITICAL_SECTION();
    }
    // Put of values[k] into field which[k] for each k < n (at most kMax), in
    // one critical section of self; the old references are given back after it.
    void PutMany(PyObject* self, const int* which, PyObject* const* values, int n) const {
        PyObject* old[kMax];
        ExchangeMany(self, which, values, old, n);
        for (int k = 0; k < n; ++k) Py_XDECREF(old[k]);
    }
    // A first value of field i: stores a new reference to value while field
    // i is None or empty and field whileSet holds an object other than None,
    // in one critical section of self (the one Put and ExchangeMany take).
    // Answers a new reference to what field i then holds (value, or the one
    // stored before), or null (no error) when field whileSet held none;
    // *stored: whether value was stored. What the store replaces is None or
    // nothing, so no reference is given back.
    PyObject* StoreFirstWhile(PyObject* self, int i, PyObject* value, int whileSet, bool* stored) const {
        PyObject* kept = nullptr;
        *stored = false;
        Py_BEGIN_CRITICAL_SECTION(self);
        PyObject* cur = Ptr(self, i);
        if (cur && cur != Py_None) {
            kept = Py_NewRef(cur);
        } else if (IsSet(self, whileSet)) {
            _Py_atomic_store_ptr_release(Addr(self, i), Py_NewRef(value));
            kept = Py_NewRef(value);
            *stored = true;
        }
        Py_END_CRITICAL_SECTION();
        return kept;
    }

    // The object base's mark: set once its constructor ran (False, then True
    // once cleaned up).
    bool HasMark() const { return m_markOffset != 0; }
    Py_ssize_t MarkOffset() const { return m_markOffset; }
    PyObject** MarkAddr(PyObject* self) const {
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_markOffset);
    }
    // The base constructor's effect on an object it never ran for: the mark
    // set to False (immortal). Answers whether it did so (false: the object
    // was initialised before, and keeps its mark).
    bool MarkInitialised(PyObject* self) const {
        PyObject* cur = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(MarkAddr(self)));
        if (cur == Py_True || cur == Py_False) return false;
        return _Py_atomic_compare_exchange_ptr(MarkAddr(self), &cur, Py_False);
    }
    // MarkInitialised on an object its class has just made, before any code
    // that could reach it ran: the mark (still unset) stored straight.
    void MarkFresh(PyObject* fresh) const { _Py_atomic_store_ptr_release(MarkAddr(fresh), Py_False); }
    // The first half of the base's CleanUp: true for the one caller that set
    // the mark from False to True (who then runs the clean-up).
    bool ClaimCleanUp(PyObject* self) const {
        PyObject* expected = Py_False;
        return _Py_atomic_compare_exchange_ptr(MarkAddr(self), &expected, Py_True);
    }
    // The mark of an object made bare (its class's tp_new, no constructor)
    // that is dropped before anything initialised it: set to True (cleaned
    // up) while it is unset (nothing or None), so that its finalisation
    // takes it for no object of the program. None and True are immortal:
    // the exchange gives back no reference to drop.
    void MarkCleanedUpIfUnset(PyObject* self) const {
        PyObject* cur = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(MarkAddr(self)));
        if (!cur || cur == Py_None) _Py_atomic_compare_exchange_ptr(MarkAddr(self), &cur, Py_True);
    }

    // The pickling pair: (copyreg.__newobj__, (type,), (mark, fields...)),
    // and its restoration without the constructor. Null / -1 with an error.
    PyObject* Reduce(PyObject* self) const;
    // The state's first item: the mark as it is (True, False) or None
    // (borrowed: immortal).
    PyObject* StateMark(PyObject* self) const {
        PyObject* mark = HasMark() ? static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(MarkAddr(self))) : nullptr;
        return mark ? mark : Py_None;  // a mark is True, False or None
    }
    int SetState(PyObject* self, PyObject* state) const;
    // SetState of a state given as its items (items[0] the mark, then one
    // per field; n of them), on an object its class's tp_new has just made
    // and no other thread can reach yet: the items are stored straight into
    // the slots (their references taken over), without the state tuple and
    // the object's critical section. False (nothing taken) when n is not
    // the number SetState accepts.
    bool Fill(PyObject* self, PyObject* const* items, Py_ssize_t n) const;

private:
    PyMemberDef m_defs[kMax] = {};
    int m_count = 0;
    Py_ssize_t m_markOffset = 0;
    PyObject* m_newObj = nullptr;  // copyreg.__newobj__, kept
};

inline void SlotFields::Bind(PyObject* cls, const char* clsName, std::initializer_list<const char*> names,
                             PyObject* slotsBase) {
    for (const char* n : names) {
        if (m_count == kMax) throw std::runtime_error("too many fields");
        const char* bare = clsName;  // the interpreter's private-name mangling ("__x" only)
        while (*bare == '_') ++bare;
        const bool priv = n[0] == '_' && n[1] == '_';
        const std::string mangled = priv ? std::string("_") + bare + n : std::string(n);
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls));
        if (!dict) throw pybind11::error_already_set();
        PyObject* d = nullptr;
        const int r = PyDict_GetItemStringRef(dict, mangled.c_str(), &d);
        Py_DECREF(dict);
        if (r <= 0 || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
            Py_XDECREF(d);
            throw std::runtime_error("no slot " + mangled);
        }
        const PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
        // A read-only descriptor with the same definition, kept for the process.
        auto* ro = new PyMemberDef{def->name, Py_T_OBJECT_EX, def->offset, Py_READONLY, def->doc};
        Py_DECREF(d);
        PyObject* rd = PyDescr_NewMember(reinterpret_cast<PyTypeObject*>(cls), ro);
        if (!rd) throw pybind11::error_already_set();
        const int s = PyObject_SetAttrString(cls, mangled.c_str(), rd);
        Py_DECREF(rd);
        if (s < 0) throw pybind11::error_already_set();
        m_defs[m_count++] = *ro;
    }
    if (slotsBase) {
        PyObject* slots = PyObject_GetAttrString(slotsBase, "__slots__");
        if (!slots) throw pybind11::error_already_set();
        PyObject* seq = PySequence_Tuple(slots);
        Py_DECREF(slots);
        if (!seq || PyTuple_GET_SIZE(seq) < 1) {
            Py_XDECREF(seq);
            throw std::runtime_error("the object base has no mark slot");
        }
        PyObject* d = _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(slotsBase), PyTuple_GET_ITEM(seq, 0));
        Py_DECREF(seq);
        if (!d || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
            Py_XDECREF(d);
            throw std::runtime_error("the object base has no mark slot");
        }
        m_markOffset = reinterpret_cast<PyMemberDescrObject*>(d)->d_member->offset;
        Py_DECREF(d);  // the base class keeps it
    }
    PyObject* copyreg = PyImport_ImportModule("copyreg");
    if (!copyreg) throw pybind11::error_already_set();
    m_newObj = PyObject_GetAttrString(copyreg, "__newobj__");
    Py_DECREF(copyreg);
    if (!m_newObj) throw pybind11::error_already_set();
}

inline PyObject* SlotFields::Reduce(PyObject* self) const {
    PyObject* state = PyTuple_New(1 + m_count);
    if (!state) return nullptr;
    PyTuple_SET_ITEM(state, 0, Py_NewRef(StateMark(self)));
    for (int i = 0; i < m_count; ++i) PyTuple_SET_ITEM(state, 1 + i, Get(self, i));
    // Built directly: once per object a message carries.
    PyObject* args = PyTuple_New(1);
    PyObject* red = args ? PyTuple_New(3) : nullptr;
    if (!red) {
        Py_XDECREF(args);
        Py_DECREF(state);
        return nullptr;
    }
    PyTuple_SET_ITEM(args, 0, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    PyTuple_SET_ITEM(red, 0, Py_NewRef(m_newObj));
    PyTuple_SET_ITEM(red, 1, args);
    PyTuple_SET_ITEM(red, 2, state);
    return red;
}

// What a class whose __reduce__ is its fields' Reduce (and whose
// __setstate__ is their SetState) tells a byte form that writes and reads
// the states of objects itself (published in its module's native table): the
// class, those two members as the class holds them at load, and the fields.
// While the class still finds that __reduce__, an object's reduction is
// (copyreg.__newobj__, (type,), (StateMark, each field)), so the writer takes
// those values straight from the object instead of calling the member; while
// it still finds that __setstate__, the reader fills a new object's fields
// with the state's items (SlotFields::Fill) instead of calling it.
struct SlotState {
    PyTypeObject* type = nullptr;
    PyObject* reduce = nullptr;    // kept
    PyObject* setState = nullptr;  // kept
    const SlotFields* fields = nullptr;

    // At load, once the class is complete and its fields are bound.
    void Bind(PyTypeObject* cls, const SlotFields& f) {
        PyObject* name = PyUnicode_InternFromString("__reduce__");  // kept
        PyObject* setName = PyUnicode_InternFromString("__setstate__");  // kept
        if (!name || !setName) throw pybind11::error_already_set();
        reduce = _PyType_LookupRef(cls, name);
        setState = _PyType_LookupRef(cls, setName);
        if (!reduce || !setState) throw std::runtime_error("the class has no __reduce__ or __setstate__");
        type = cls;
        fields = &f;
    }

    // A byte form's members of a class it writes and reads: the class's
    // __reduce__ (kReduceMember) and __setstate__ (kSetStateMember) as it
    // finds them when it enters the form's table (Bind of kept), called
    // directly while the class keeps them.
    static constexpr int kReduceMember = 0;
    static constexpr int kSetStateMember = 1;
    static void BindHooks(KeptMembers& kept, PyTypeObject* cls) { kept.Bind(cls, {"__reduce__", "__setstate__"}); }

    // The fields a byte form may use for class t, bound (BindHooks) to kept:
    // for the writer (reduce) when t is this class and held this __reduce__
    // then, for the reader (setState) when it held this __setstate__; null
    // where not.
    struct Matched {
        const SlotFields* reduce = nullptr;
        const SlotFields* setState = nullptr;
    };
    Matched Match(PyTypeObject* t, const KeptMembers& kept) const {
        Matched m;
        if (!type || t != type) return m;
        if (kept.Found(kReduceMember) == reduce) m.reduce = fields;
        if (kept.Found(kSetStateMember) == setState) m.setState = fields;
        return m;
    }
};

inline int SlotFields::SetState(PyObject* self, PyObject* state) const {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 1 + m_count) {
        PyErr_SetString(PyExc_TypeError, "not a state of this class");
        return -1;
    }
    PyObject* mark = PyTuple_GET_ITEM(state, 0);
    if (HasMark() && (mark == Py_True || mark == Py_False)) Py_XDECREF(_Py_atomic_exchange_ptr(MarkAddr(self), mark));
    for (int i = 0; i < m_count; ++i) Put(self, i, PyTuple_GET_ITEM(state, 1 + i));
    return 0;
}

inline bool SlotFields::Fill(PyObject* self, PyObject* const* items, Py_ssize_t n) const {
    if (n != 1 + m_count) return false;
    PyObject* mark = items[0];
    if (HasMark() && (mark == Py_True || mark == Py_False)) {
        Py_XDECREF(_Py_atomic_exchange_ptr(MarkAddr(self), mark));  // the mark's reference passes to the slot
    } else {
        Py_DECREF(mark);
    }
    for (int i = 0; i < m_count; ++i) Py_XDECREF(_Py_atomic_exchange_ptr(Addr(self, i), items[1 + i]));
    return true;
}

// The deallocation of a class whose objects hold their slots only (no
// dictionary, no weak references), built in Python on object alone, with no
// finaliser: the slots of the class and its bases are cleared and the object
// freed, as the interpreter does it, without its search of the class's bases
// per object (a finaliser the class gets later is called first, as there). A subclass made in Python keeps the interpreter's deallocation,
// which clears what the subclass added and then hands the object to this one.
// Installed once per class at load (the module's deallocator function calls
// Run); a class that does not fit keeps the interpreter's deallocation.
class SlotsDealloc {
public:
    // Whether it was installed.
    bool Install(PyTypeObject* type, destructor dealloc) {
        constexpr unsigned long kPreHeader = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF;
        if (type->tp_dictoffset != 0 || type->tp_weaklistoffset != 0 || (type->tp_flags & kPreHeader) ||
            type->tp_itemsize != 0 || !PyType_IS_GC(type) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_del)
            return false;
        const destructor heapDealloc = type->tp_dealloc;
        PyTypeObject* base = type;
        int n = 0;
        for (; base->tp_dealloc == heapDealloc; base = base->tp_base) {
            if (!base->tp_base || Py_SIZE(base) == 0) continue;
            for (PyMemberDef* m = base->tp_members; m && m->name; ++m) {
                if (m->type != Py_T_OBJECT_EX || (m->flags & Py_READONLY)) continue;
                if (n == kMaxSlots) return false;
                m_slots[n++] = m->offset;
            }
        }
        if (base != &PyBaseObject_Type) return false;
        m_count = n;
        m_dealloc = dealloc;
        type->tp_dealloc = dealloc;
        return true;
    }
    // For an object untracked by the collector.
    void Free(PyObject* self) const {
        PyTypeObject* type = Py_TYPE(self);
        for (int i = 0; i < m_count; ++i) Py_CLEAR(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_slots[i]));
        type->tp_free(self);
        Py_DECREF(type);
    }
    void Run(PyObject* self) const {
        PyObject_GC_UnTrack(self);
        Py_TRASHCAN_BEGIN(self, m_dealloc)
        // a __del__ assigned since
        if (!Py_TYPE(self)->tp_finalize || Finalized(self)) Free(self);
        Py_TRASHCAN_END
    }
    // Calls the finaliser of an untracked object about to be freed, as the
    // interpreter does in its deallocation: whether it is gone (false: the
    // finaliser revived it, and it stays tracked).
    static bool Finalized(PyObject* self) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return false;
        PyObject_GC_UnTrack(self);
        return true;
    }
    destructor m_dealloc = nullptr;

private:
    static constexpr int kMaxSlots = 12;
    Py_ssize_t m_slots[kMaxSlots] = {};
    int m_count = 0;
};

// The finaliser of a class built on the object base, for its objects that
// were cleaned up. The base's __del__ only counts an object dropped without
// its clean-up, so for an object whose mark is True it does nothing: such an
// object of exactly the class is dropped without the call (the look-up and
// the method call, once per object a message uses), while the class keeps
// the __del__ it had at load. Any other object goes through the finaliser the
// interpreter gave the class (which calls __del__). Assigning __del__ to the
// class gives it the interpreter's finaliser back.
//
// Installed once per class at load; the object is the module's for the
// process (never freed: the last objects go at the interpreter's end, after
// the module state). The module's finaliser function calls Run.
//
// With a deallocator function as well (it calls Dealloc), a class that
// SlotsDealloc fits frees its objects that way: a cleaned-up object of
// exactly the class skips the finaliser call altogether (the interpreter
// would call it, only for it to return at once); any other object is
// finalised first, as the interpreter does it.
class CleanedUpFinalizer {
public:
    void Install(PyTypeObject* type, Py_ssize_t markOffset, destructor finalize, destructor dealloc = nullptr) {
        if (!type->tp_finalize || markOffset <= 0) throw std::runtime_error("no finaliser to take over");
        m_type = type;
        m_markOffset = markOffset;
        m_original = type->tp_finalize;
        m_del.Bind(type, {"__del__"});
        type->tp_finalize = finalize;
        if (dealloc) m_free.Install(type, dealloc);
    }
    // Whether a cleaned-up self would go without the finaliser call (the
    // object of exactly the class, whose __del__ is still the one it had):
    // compared only, nothing run.
    // now: inside a critical section (KeptMembers::HeldNow, no look-up).
    bool Skips(PyObject* self, bool now = false) const { return Py_TYPE(self) == m_type && m_del.Hold(now); }
    // Whether self, not cleaned up yet and held by the caller's reference
    // alone (HeldOnlyHere), would go unseen once cleaned up: its class keeps
    // its clean-up members (cleanUp), no finaliser call, no one else to see
    // its fields reset first. now: as for Skips.
    bool DropsUnseen(PyObject* self, const KeptMembers& cleanUp, bool now) const {
        return cleanUp.Hold(now) && Skips(self, now) && HeldOnlyHere(self) && Mark(self) == Py_False;
    }
    void Run(PyObject* self) const {
        if (Skips(self) && Mark(self) == Py_True) return;
        m_original(self);
    }
    void Dealloc(PyObject* self) const {
        PyObject_GC_UnTrack(self);
        Py_TRASHCAN_BEGIN(self, m_free.m_dealloc)
        if ((Skips(self) && Mark(self) == Py_True) || SlotsDealloc::Finalized(self)) m_free.Free(self);
        Py_TRASHCAN_END
    }

private:
    // The clean-up mark (compared only).
    void* Mark(PyObject* self) const {
        return _Py_atomic_load_ptr_acquire(reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_markOffset));
    }
    PyTypeObject* m_type = nullptr;
    Py_ssize_t m_markOffset = 0;
    destructor m_original = nullptr;
    KeptMembers m_del;
    SlotsDealloc m_free;
};

// A bool as a new reference.
inline PyObject* Bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// pickle.loads for bytes whose failure leaves no half-restored object of
// the object bases behind. The pickle makes such an object bare (its
// class's tp_new, no constructor: a NEWOBJ) before it reads the object's
// state; when a value of that state cannot be restored (its reduction
// raises, its __setstate__ does), the unpickler drops the bare object,
// whose finalisation would take it for an object its program never
// initialised. Such an object is no object of the program: it is marked
// cleaned up before the unpickler lets it go, and the unpickling error
// stays the caller's to report. Only what this load made bare is marked:
// an object the bytes name (a global, what a reduction's callable answers)
// is the program's and keeps its mark. While the loads held is the
// interpreter's own, the bytes are read as it reads them, by its Unpickler
// over them, whose memo still holds what it made once it failed; a loads
// put in its place is called as it is. Bound once at load.
class RestoringUnpickler {
public:
    // loads: pickle.loads as the caller holds it (kept by the caller);
    // slotMark: the slot object base's mark (bound on that base's class);
    // slotsBase, dictBase: the slot and the dict-based object base.
    void Bind(PyObject* loads, const SlotFields* slotMark, PyObject* slotsBase, PyObject* dictBase) {
        m_loads = loads;
        const py::module_ core = py::module_::import(kPickleCore);
        if (core.attr("loads").ptr() == loads) {
            m_unpickler = Keep(core.attr("Unpickler"));
            m_load = Keep(core.attr("Unpickler").attr("load"));  // the method itself: no look-up per call
            m_bytesIO = Keep(py::module_::import("io").attr("BytesIO"));  // loaded at the interpreter's start
        }
        m_slotMark = slotMark;
        m_slotsBase = reinterpret_cast<PyTypeObject*>(slotsBase);
        m_dictBase = reinterpret_cast<PyTypeObject*>(dictBase);
        // The name under which the dict-based base keeps its mark.
        PyObject* name = Keep(py::reinterpret_borrow<py::object>(dictBase).attr("_AO_INIT_MEMBEER_VAR"));
        PyUnicode_InternInPlace(&name);
        m_dictMark = name;
        m_memo = Intern("memo");
        m_copy = Intern("copy");
        m_name = Intern("name");
    }
    // The object of data (a new reference), or null with the error set.
    PyObject* Loads(PyObject* data) const {
        if (!m_unpickler) return PyObject_CallOneArg(m_loads, data);
        PyObject* file = PyObject_CallOneArg(m_bytesIO, data);
        if (!file) return nullptr;
        PyObject* u = PyObject_CallOneArg(m_unpickler, file);
        Py_DECREF(file);
        if (!u) return nullptr;
        PyObject* obj = PyObject_CallOneArg(m_load, u);
        if (!obj) ForgetHalfRestored(u, data);
        Py_DECREF(u);
        return obj;
    }

private:
    // Marks the objects of the object bases that u made bare from data and
    // that were never initialised; the pending error stays as it was (a
    // failure to look is the lesser one, dropped).
    void ForgetHalfRestored(PyObject* u, PyObject* data) const {
        PendingException unpickling;
        const std::vector<bool> bare = MadeBare(data);
        PyObject* proxy = bare.empty() ? nullptr : PyObject_GetAttr(u, m_memo);
        PyObject* memo = proxy ? PyObject_CallMethodNoArgs(proxy, m_copy) : nullptr;
        Py_XDECREF(proxy);
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *obj = nullptr;
        while (memo && PyDict_Check(memo) && PyDict_Next(memo, &pos, &key, &obj)) {
            const Py_ssize_t k = PyLong_Check(key) ? PyLong_AsSsize_t(key) : -1;
            if (k < 0 || static_cast<std::size_t>(k) >= bare.size() || !bare[k]) continue;
            if (PyObject_TypeCheck(obj, m_slotsBase)) m_slotMark->MarkCleanedUpIfUnset(obj);
            else if (PyObject_TypeCheck(obj, m_dictBase)) MarkDictCleanedUpIfUnset(obj);
        }
        Py_XDECREF(memo);
        PyErr_Clear();
    }
    // The mark of the dict-based base, in the instance's dictionary (where
    // its constructor puts it), set to True where it has none or None; no
    // code of the object's class runs.
    void MarkDictCleanedUpIfUnset(PyObject* obj) const {
        PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
        if (!dict) return;
        PyObject* cur = nullptr;
        const int has = PyDict_GetItemRef(dict, m_dictMark, &cur);
        if (has == 0 || (has > 0 && cur == Py_None)) PyDict_SetItem(dict, m_dictMark, Py_True);
        Py_XDECREF(cur);
        Py_DECREF(dict);
    }
    // Which memo entries of the pickle data hold an object it makes bare:
    // by the entry's index, those stored right after a NEWOBJ / NEWOBJ_EX.
    // Read on a failed load only, by the interpreter's own opcode reader; a
    // failure to read ends the list where it stopped.
    std::vector<bool> MadeBare(PyObject* data) const {
        std::vector<bool> bare;
        PyObject* genops = LateAttr(m_genops, "pickletools", "genops");
        PyObject* ops = genops ? PyObject_CallOneArg(genops, data) : nullptr;
        PyObject* it = ops ? PyObject_GetIter(ops) : nullptr;
        Py_XDECREF(ops);
        std::size_t stored = 0;  // memo entries so far (a MEMOIZE's index)
        bool afterNew = false;
        while (PyObject* op = it ? PyIter_Next(it) : nullptr) {
            PyObject* name = PyTuple_Check(op) && PyTuple_GET_SIZE(op) == 3
                                 ? PyObject_GetAttr(PyTuple_GET_ITEM(op, 0), m_name) : nullptr;
            Py_ssize_t at = -1;  // the memo entry this opcode stores, if any
            if (name && PyUnicode_EqualToUTF8(name, "MEMOIZE")) {
                at = static_cast<Py_ssize_t>(stored);
            } else if (name && (PyUnicode_EqualToUTF8(name, "PUT") || PyUnicode_EqualToUTF8(name, "BINPUT") ||
                                PyUnicode_EqualToUTF8(name, "LONG_BINPUT"))) {
                PyObject* arg = PyTuple_GET_ITEM(op, 1);
                at = PyLong_Check(arg) ? PyLong_AsSsize_t(arg) : -1;
            }
            if (at >= 0) {
                ++stored;
                if (afterNew) {
                    if (bare.size() <= static_cast<std::size_t>(at)) bare.resize(at + 1);
                    bare[at] = true;
                }
            }
            // A frame's start sits between opcodes, not within the store of an object.
            if (name && !PyUnicode_EqualToUTF8(name, "FRAME"))
                afterNew = PyUnicode_EqualToUTF8(name, "NEWOBJ") || PyUnicode_EqualToUTF8(name, "NEWOBJ_EX");
            Py_XDECREF(name);
            Py_DECREF(op);
            if (PyErr_Occurred()) break;
        }
        Py_XDECREF(it);
        PyErr_Clear();
        return bare;
    }

    PyObject* m_loads = nullptr;
    PyObject* m_bytesIO = nullptr;
    PyObject* m_unpickler = nullptr;  // null: m_loads is called
    PyObject* m_load = nullptr;                               // Unpickler.load
    PyObject *m_memo = nullptr, *m_copy = nullptr, *m_name = nullptr;  // interned, kept
    PyObject* m_dictMark = nullptr;                           // interned, kept
    mutable std::atomic<PyObject*> m_genops{nullptr};         // pickletools.genops, on the first failed load
    const SlotFields* m_slotMark = nullptr;
    PyTypeObject *m_slotsBase = nullptr, *m_dictBase = nullptr;
};


}  // namespace zeqkit
