// Native shortcuts past a class's members, valid while the class keeps them.
//
// KeptMembers remembers what a class finds under a few names at load and
// answers, per call, whether it still finds the same: a hot path may then do
// natively what those members would do, and goes through them by name once
// one was replaced (a patched method, an assignment to the class or to a
// base). The answer is one load of the class's version tag, which the
// interpreter sets anew (never to a value used before) whenever an attribute
// of the class or of one of its bases is assigned: a tag once checked
// against the look-ups stands for them until it changes, and a changed tag
// is checked once more (CallMethod then calls a kept C method without
// looking it up). KeptFunction does the same for a function of a
// module namespace; watched (a dictionary watcher of the calling module
// counting the namespace's changes, see dictwatch.hpp), its answer stands
// while the count it was found at does.
//
// ClassCall calls a slotted class whose __init__ is a C function. The
// interpreter calls a class through type.__call__: the arguments packed into
// a tuple (and a dictionary for keywords), the instance from __new__,
// __init__ looked up on the class and called with the tuple unpacked again.
// The entry ClassCall installs allocates the instance as object.__new__ does
// and runs the C __init__ on the arguments as they came, while the class
// keeps the __new__ and __init__ it had; otherwise the call goes through
// type.__call__ as before. The entry is never inherited: a derived class is
// called the interpreter's way.
//
// Pure C API; each object is a module's, kept in its module state (the
// checked tag is atomic). Shared by several modules.
#pragma once

#include <zeqkit/dictwatch.hpp>
#include <zeqkit/pyapi.hpp>

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace zeqkit {

// The class's version tag as the interpreter writes it (0: none): read
// atomically, since another thread may assign it at any time.
inline unsigned int VersionTag(PyTypeObject* t) {
    return std::atomic_ref<unsigned int>(t->tp_version_tag).load(std::memory_order_acquire);
}

// What t's __new__ make (t's tp_new, read once by the caller) makes of no
// arguments (called with the empty tuple empty): a new reference, or null
// with an error set. A class making its objects with object's own __new__
// is allocated straight, as that __new__ would (no arguments to refuse, no
// abstract methods to report).
inline PyObject* NewOfNoArgs(PyTypeObject* t, newfunc make, PyObject* empty) {
    if (make == PyBaseObject_Type.tp_new && !(t->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) return t->tp_alloc(t, 0);
    return make(t, empty, nullptr);
}
inline PyObject* NewOfNoArgs(PyTypeObject* t, PyObject* empty) { return NewOfNoArgs(t, t->tp_new, empty); }

// Whether a C function's calling convention (flags, METH_COEXIST ignored)
// takes a vector of arguments with keyword names (METH_FASTCALL |
// METH_KEYWORDS), as CallVectorOf calls it.
inline bool TakesVector(int flags) { return (flags & ~METH_COEXIST) == (METH_FASTCALL | METH_KEYWORDS); }
// A C function's call straight through its function, as the interpreter's
// call of it would end, with the vector arguments args[0..nargs) and kwnames
// (nullable), for a function whose flags TakesVector answered true for. A
// new reference, or null with an error set.
inline PyObject* CallVectorOf(PyCFunction meth, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    using Fast = PyCFunctionFastWithKeywords;
    return reinterpret_cast<Fast>(reinterpret_cast<void (*)()>(meth))(self, args, nargs, kwnames);
}

// A C function's call straight through its function, as the interpreter's
// call of it would end: meth with self and the call's one argument (arg null:
// none), where its calling convention (flags, METH_COEXIST ignored) takes
// them as they are; NoDirectCall() where it does not (the caller then calls
// the interpreter's way). A new reference, or null with an error set.
inline PyObject* NoDirectCall() { return reinterpret_cast<PyObject*>(static_cast<uintptr_t>(1)); }
inline PyObject* DirectCall(PyCFunction meth, int flags, PyObject* self, PyObject* arg) {
    PyObject* const one[1] = {arg};
    switch (flags & ~METH_COEXIST) {
        case METH_NOARGS: return arg ? NoDirectCall() : meth(self, nullptr);
        case METH_O: return arg ? meth(self, arg) : NoDirectCall();
        case METH_FASTCALL:
            return reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(meth))(self, one, arg ? 1 : 0);
        case METH_FASTCALL | METH_KEYWORDS: return CallVectorOf(meth, self, one, arg ? 1 : 0, nullptr);
        default: return NoDirectCall();
    }
}

class KeptMembers {
public:
    static constexpr int kMax = 4;

    // Remembers what type finds under names now (at load, once the class is
    // complete); raises when it finds nothing under one of them.
    void Bind(PyTypeObject* type, std::initializer_list<const char*> names) {
        m_type = type;
        for (const char* n : names) {
            if (m_count == kMax) throw std::runtime_error("too many kept members");
            PyObject* name = PyUnicode_InternFromString(n);  // kept
            if (!name) throw std::runtime_error("no memory");
            PyObject* found = _PyType_LookupRef(type, name);  // kept
            if (!found) throw std::runtime_error(std::string("no member ") + n);
            m_names[m_count] = name;
            m_found[m_count++] = found;
        }
    }
    PyObject* Found(int i) const { return m_found[i]; }
    PyObject* Name(int i) const { return m_names[i]; }
    // The class the members were bound on.
    PyTypeObject* Type() const { return m_type; }
    // Whether member i as bound is a C getter: a get-set descriptor, or a
    // property whose getter is a C function. A native shortcut stands only
    // for such a member; one replaced before the binding (a property over a
    // Python function) is not. Asked at load.
    bool CGetter(int i) const {
        PyObject* d = m_found[i];
        if (Py_IS_TYPE(d, &PyGetSetDescr_Type)) return true;
        if (!PyObject_TypeCheck(d, &PyProperty_Type)) return false;
        PyObject* get = PyObject_GetAttrString(d, "fget");
        if (!get) return PyErr_Clear(), false;
        const bool c = PyCFunction_Check(get);
        Py_DECREF(get);
        return c;
    }

    // Calls member i on self (arg null: without an argument) as a method,
    // for a caller that found Hold() true for self's class: a C method
    // straight through its function (DirectCall), anything else by its name.
    // A new reference, or null with an error set.
    PyObject* CallMethod(int i, PyObject* self, PyObject* arg = nullptr) const {
        PyObject* d = m_found[i];
        if (Py_IS_TYPE(d, &PyMethodDescr_Type)) {
            const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(d)->d_method;
            if (PyObject* r = DirectCall(def->ml_meth, def->ml_flags, self, arg); r != NoDirectCall()) return r;
        }
        return arg ? PyObject_CallMethodOneArg(self, m_names[i], arg) : PyObject_CallMethodNoArgs(self, m_names[i]);
    }

    // Calls member i on self with the vector arguments args[0..nargs) and
    // kwnames (nullable), for a caller that found Hold() true for self's
    // class: a C method taking a vector with keywords (TakesVector)
    // straight through its function, anything else by its name. args[-1]
    // must be writable (PY_VECTORCALL_ARGUMENTS_OFFSET). A new reference, or
    // null with an error set.
    PyObject* CallVector(int i, PyObject* self, PyObject** args, size_t nargs, PyObject* kwnames) const {
        PyObject* d = m_found[i];
        if (Py_IS_TYPE(d, &PyMethodDescr_Type)) {
            const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(d)->d_method;
            if (TakesVector(def->ml_flags))
                return CallVectorOf(def->ml_meth, self, args, static_cast<Py_ssize_t>(nargs), kwnames);
        }
        PyObject* const saved = args[-1];
        args[-1] = self;
        PyObject* r = PyObject_VectorcallMethod(m_names[i], args - 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        args[-1] = saved;
        return r;
    }

    // Whether the class still finds every member as it was bound.
    bool Hold() const {
        const unsigned int tag = Tag();
        if (Checked(tag)) [[likely]]
            return true;
        return Check(tag);
    }
    // Hold() without its look-up: false where Hold() would look the members
    // up again (its first use, or after a write to the class or a base). It
    // runs no interpreter code, so a caller inside a critical section keeps
    // the section (a look-up may wait on the type lock, which suspends it).
    bool HeldNow() const { return Checked(Tag()); }
    // HeldNow() where now (the caller is inside a critical section), else Hold().
    bool Hold(bool now) const { return now ? HeldNow() : Hold(); }

    // The class's state now (its version tag), read before a Hold() that a
    // caller wants to stand for a stretch of code: Unchanged(stamp) after it
    // answers whether nothing was assigned to the class or a base since.
    // Hold() alone answers for the moment it runs: a member replaced and put
    // back in between is not seen by it, but gives the class new tags.
    unsigned int Stamp() const { return Tag(); }
    bool Unchanged(unsigned int stamp) const { return stamp != 0 && Tag() == stamp; }

private:
    unsigned int Tag() const { return VersionTag(m_type); }
    // Whether tag is the one the members were last found for.
    bool Checked(unsigned int tag) const { return tag == m_checked.load(std::memory_order_acquire) && tag != 0; }

    // Hold() for a tag not checked yet.
    [[gnu::noinline]] bool Check(unsigned int tag) const {
        for (int i = 0; i < m_count; ++i)
            if (_PyType_Lookup(m_type, m_names[i]) != m_found[i]) return false;  // compared only
        // The look-ups stand for the tag they ran under (the first look-up
        // assigns one to a class that had none).
        const unsigned int after = Tag();
        if (after != 0 && after == tag) m_checked.store(after, std::memory_order_release);
        return true;
    }

    PyTypeObject* m_type = nullptr;
    PyObject* m_names[kMax] = {};
    PyObject* m_found[kMax] = {};
    int m_count = 0;
    mutable std::atomic<unsigned int> m_checked{0};
};

// Whether objects of class t may be handed to descriptor d's C function: a
// descriptor of a C type (get-set, member, method) applies only to objects
// of that type or of a type derived from it, as the interpreter checks
// before it calls one; anything else is not checked here.
inline bool DescrFits(PyTypeObject* t, PyObject* d) {
    if (!Py_IS_TYPE(d, &PyGetSetDescr_Type) && !Py_IS_TYPE(d, &PyMemberDescr_Type) &&
        !Py_IS_TYPE(d, &PyMethodDescr_Type))
        return true;
    return PyType_IsSubtype(t, PyDescr_TYPE(d)) != 0;
}

// Whether objects of class t may have a dictionary of their own (an entry
// there would shadow a class member that is no data descriptor).
inline bool MayOwnDict(PyTypeObject* t) { return t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT); }

// What obj's own dictionary holds under name: 1 (*found set, a new
// reference), 0 for nothing (also for an object without a dictionary), or
// -1 with an error set. A class member that is not a data descriptor (a
// method, say) is shadowed by such an entry.
inline int OwnAttr(PyObject* obj, PyObject* name, PyObject** found) {
    PyTypeObject* t = Py_TYPE(obj);
    if (!MayOwnDict(t)) return 0;
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) return -1;
    const int r = PyDict_Check(dict) ? PyDict_GetItemRef(dict, name, found) : 0;
    Py_DECREF(dict);
    return r;
}

// Whether obj's own dictionary holds something under one of names[0..n):
// 1, 0 (also for an object without a dictionary), or -1 with an error set.
inline int OwnAttrAny(PyObject* obj, PyObject* const* names, int n) {
    PyTypeObject* t = Py_TYPE(obj);
    if (!MayOwnDict(t)) return 0;
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) return -1;
    int r = 0;
    for (int i = 0; r == 0 && i < n; ++i) r = PyDict_Check(dict) ? PyDict_Contains(dict, names[i]) : 0;
    Py_DECREF(dict);
    return r;
}

// What a base class holds under a few names, asked for objects of the base
// or of any class derived from it: Kept(t, i) answers whether class t finds
// member i as the base holds it (the member is then the base's own, and a
// native shortcut for it applies). A class is remembered by its version tag
// together with which members it keeps (a few classes, each in the place its
// tag picks), so
// the next answer for it is a few loads instead of a look-up in the
// interpreter's type cache per member, also for a class that overrides some
// of them: the interpreter gives a class a new tag (never one used before)
// whenever an attribute of it or of a base is assigned, so a remembered tag
// stands for look-ups that would still find the same. A class without a tag
// is looked up at each call.
class KeptOnClasses {
public:
    static constexpr int kMax = 32;
    static constexpr int kTags = 16;

    // Remembers what base finds under names[0..n) now (at load, once the
    // class is complete), with the names interned; raises when it finds
    // nothing under one of them. The interned names and the members found
    // are kept for the life of the process.
    void Bind(PyTypeObject* base, const char* const* names, int n) {
        if (n > kMax) throw std::runtime_error("too many kept members");
        for (int i = 0; i < n; ++i) {
            PyObject* name = PyUnicode_InternFromString(names[i]);  // kept
            if (!name) throw std::runtime_error("no memory");
            PyObject* found = _PyType_LookupRef(base, name);  // kept
            if (!found) throw std::runtime_error(std::string("no member ") + names[i]);
            m_names[i] = name;
            m_found[i] = found;
        }
        m_count = n;
    }
    PyObject* Name(int i) const { return m_names[i]; }
    PyObject* Found(int i) const { return m_found[i]; }

    // Reads member i of self, for a caller that found Kept(Py_TYPE(self), i):
    // a get-set descriptor's getter straight (it comes before the instance's
    // dictionary, as in the interpreter's look-up), anything else by its
    // name. A new reference, or null with an error set.
    PyObject* Read(int i, PyObject* self) const {
        PyObject* d = m_found[i];
        if (Py_IS_TYPE(d, &PyGetSetDescr_Type)) {
            PyGetSetDef* g = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset;
            if (g->get) return g->get(self, g->closure);
        }
        return PyObject_GetAttr(self, m_names[i]);
    }
    // Member i of self: through Read while Py_TYPE(self) keeps it, else by name.
    PyObject* ReadOn(int i, PyObject* self) const {
        return Kept(Py_TYPE(self), i) ? Read(i, self) : PyObject_GetAttr(self, m_names[i]);
    }
    // The truth of ReadOn(i, self): 1, 0, or -1 with an error set.
    int TruthOn(int i, PyObject* self) const {
        PyObject* v = ReadOn(i, self);
        if (!v) return -1;
        const int t = PyObject_IsTrue(v);
        Py_DECREF(v);
        return t;
    }

    // Whether t finds every member as the base holds it.
    bool KeptAll(PyTypeObject* t) const { return Mask(t) == (1ull << m_count) - 1; }

    // Whether t finds member i as the base holds it.
    bool Kept(PyTypeObject* t, int i) const { return (Mask(t) >> i) & 1u; }

    // Whether t finds every member i with bit i set in which as the base
    // holds it: one answer for several members.
    bool KeptEvery(PyTypeObject* t, unsigned long long which) const { return (Mask(t) & which) == which; }

private:
    // The members t finds as the base holds them, one bit each: remembered
    // for t's tag, or looked up (and remembered when the tag held still).
    // An entry is the tag (low half) with the mask of the members the class
    // keeps (high half), written as one word, in one of two places the tag
    // picks (its low bits, and a hash of all of them): a call is one load,
    // two where the class sits in its second place, so that two classes
    // whose tags share their low bits each keep a place of their own.
    unsigned long long Mask(PyTypeObject* t) const {
        const unsigned int tag = VersionTag(t);
        if (tag != 0) {
            const unsigned long long e = m_tags[First(tag)].load(std::memory_order_acquire);
            if (static_cast<unsigned int>(e) == tag) [[likely]]
                return e >> 32;
        }
        return LookUp(t, tag);
    }
    static unsigned int First(unsigned int tag) { return tag % kTags; }
    static unsigned int Second(unsigned int tag) { return (tag * 0x9E3779B1u >> 16) % kTags; }
    [[gnu::noinline]] unsigned long long LookUp(PyTypeObject* t, unsigned int tag) const {
        if (tag != 0) {
            const unsigned long long e = m_tags[Second(tag)].load(std::memory_order_acquire);
            if (static_cast<unsigned int>(e) == tag) return e >> 32;
        }
        unsigned long long mask = 0;
        for (int j = 0; j < m_count; ++j)
            if (_PyType_Lookup(t, m_names[j]) == m_found[j] && DescrFits(t, m_found[j]))
                mask |= 1ull << j;  // compared only
        // The look-ups stand for the tag they ran under. The first place
        // while it is free, else the second: the class that holds a first
        // place keeps it, and those that meet it there share their second.
        if (tag != 0 && VersionTag(t) == tag) {
            auto& first = m_tags[First(tag)];
            auto& place = first.load(std::memory_order_relaxed) == 0 ? first : m_tags[Second(tag)];
            place.store((mask << 32) | tag, std::memory_order_release);
        }
        return mask;
    }
    PyObject* m_names[kMax] = {};
    PyObject* m_found[kMax] = {};
    int m_count = 0;
    mutable std::atomic<unsigned long long> m_tags[kTags] = {};
};

// What a few class states (version tags) were found to hold under one name,
// for the KeptGetter and KeptMethod below: entries (each with its tag) are
// written once, under the lock, and published by the count; the descriptor
// an entry stands for is kept for the life of the process.
template <class E, int N>
class TagEntries {
public:
    // The entry remembered for tag (not 0), or null.
    const E* Find(unsigned int tag) const {
        const int n = m_used.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i)
            if (m_entries[i].tag == tag) return &m_entries[i];
        return nullptr;
    }
    void Remember(const E& e, PyObject* descr) {
        PyMutex_Lock(&m_lock);
        const int n = m_used.load(std::memory_order_relaxed);
        bool known = false;
        for (int i = 0; i < n; ++i) known = known || m_entries[i].tag == e.tag;
        if (!known && n < N) {
            Py_INCREF(descr);  // kept with the entry
            m_entries[n] = e;
            m_used.store(n + 1, std::memory_order_release);
        }
        PyMutex_Unlock(&m_lock);
    }

private:
    E m_entries[N];
    std::atomic<int> m_used{0};
    PyMutex m_lock{};
};

// An attribute read through the C getter of the get-set descriptor that
// the object's class holds under the name: what the interpreter's read does
// for such a data descriptor (it wins over the instance's dictionary) when
// the class reads attributes the generic way, without the look-up and the
// dispatch. The getter is remembered per class by its version tag (the
// first kTags class states met; later ones are looked up at each read), so
// a class that gets anything else under the name (a property, a replaced
// member, an override in a derived class) or reads attributes its own way
// gets a new tag and is read by name. The descriptors remembered are kept
// for the life of the process.
class KeptGetter {
public:
    static constexpr int kTags = 4;

    // name: interned, kept by the caller for the life of the process.
    void Bind(PyObject* name) { m_name = name; }
    PyObject* Name() const { return m_name; }

    // A new reference, or null with an error set.
    PyObject* Get(PyObject* obj) { return Get(obj, [] {}); }
    // Get with before(): called right before the read by name (which may
    // run a replaced member), decided from the same look-up as the read.
    template <class Before>
    PyObject* Get(PyObject* obj, Before&& before) {
        PyTypeObject* t = Py_TYPE(obj);
        const unsigned int tag = VersionTag(t);
        if (tag != 0)
            if (const Entry* e = m_entries.Find(tag)) return e->get(obj, e->closure);
        if (t->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* d = _PyType_LookupRef(t, m_name);
            if (d && Py_IS_TYPE(d, &PyGetSetDescr_Type) && DescrFits(t, d)) {
                PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset;
                if (def->get) {
                    // The look-up stands for the tag it ran under.
                    if (tag != 0 && VersionTag(t) == tag)
                        m_entries.Remember(Entry{tag, def->get, def->closure}, d);
                    PyObject* r = def->get(obj, def->closure);
                    Py_DECREF(d);  // a remembered one keeps its own reference
                    return r;
                }
            }
            Py_XDECREF(d);
        }
        before();
        return PyObject_GetAttr(obj, m_name);
    }
    // Records the getter of the get-set descriptor the class t holds under
    // the name now as its own (nothing when it holds anything else, or one
    // whose C getter does not apply to objects of t): the only getter
    // GetKept calls.
    void BindOwn(PyTypeObject* t) {
        PyObject* d = _PyType_LookupRef(t, m_name);
        if (d && Py_IS_TYPE(d, &PyGetSetDescr_Type) && DescrFits(t, d)) {
            const PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset;
            m_own = Entry{0, def->get, def->closure};
        }
        Py_XDECREF(d);
    }
    // The read through the own getter (BindOwn) when obj's class state is
    // remembered with it: its answer (a new reference) with *kept true.
    // Otherwise null with *kept false and no error set: the state is not
    // remembered or remembered with another getter (nothing called), or the
    // read failed (its error dropped; the ordinary Get reads again and
    // raises it). No look-up and no read by name, so it fits where no
    // interpreter code may run (for an own getter that runs none).
    PyObject* GetKept(PyObject* obj, bool* kept) const noexcept {
        const Entry* e = OwnEntry(obj);
        PyObject* r = nullptr;
        if (e && !(r = e->get(obj, e->closure))) PyErr_Clear();
        *kept = r != nullptr;
        return r;
    }
    // Whether a read of obj would go through the own getter (BindOwn) at
    // once: its class state is remembered with it. Nothing is read or looked
    // up (a caller that needs no answer may then leave an own getter that
    // runs no interpreter code unread).
    bool ReadsOwn(PyObject* obj) const noexcept { return OwnEntry(obj) != nullptr; }
    // The truth of the read: 1, 0, or -1 with an error set.
    int Truth(PyObject* obj) {
        PyObject* v = Get(obj);
        if (!v) return -1;
        const int t = PyObject_IsTrue(v);
        Py_DECREF(v);
        return t;
    }

private:
    struct Entry {
        unsigned int tag = 0;
        getter get = nullptr;
        void* closure = nullptr;
    };
    // The entry of obj's class state when it is remembered with the own
    // getter (BindOwn), else null.
    const Entry* OwnEntry(PyObject* obj) const noexcept {
        const unsigned int tag = VersionTag(Py_TYPE(obj));
        const Entry* e = tag != 0 ? m_entries.Find(tag) : nullptr;
        return e && m_own.get && e->get == m_own.get && e->closure == m_own.closure ? e : nullptr;
    }

    PyObject* m_name = nullptr;
    Entry m_own;
    TagEntries<Entry, kTags> m_entries;
};

// Whether a class finds nothing under a name (the name interned, kept by the
// caller), remembered by the class's version tag: the tag the look-up last
// found nothing under answers the next ask without one. Tags are never
// reused, so a remembered tag stands for one class in one state; a class
// without a tag is looked up at each ask.
class KeptAbsence {
public:
    bool Lacks(PyTypeObject* t, PyObject* name) const {
        const unsigned int tag = VersionTag(t);
        if (tag != 0 && m_tag.load(std::memory_order_acquire) == tag) return true;
        if (_PyType_Lookup(t, name)) return false;  // compared only
        if (tag != 0 && VersionTag(t) == tag) m_tag.store(tag, std::memory_order_release);
        return true;
    }

private:
    mutable std::atomic<unsigned int> m_tag{0};
};

// Whether a class is a base class itself or one of its subclasses, as
// PyType_IsSubtype answers it, remembered by the class's version tag for a
// few class states (the place a tag picks keeps the last one found there):
// tags are never reused and an assignment to the class's bases gives it a
// new one, so a remembered tag answers without a walk of the class's order.
// A class without a tag is asked each time; only a yes is remembered.
class KeptSubclass {
public:
    static constexpr unsigned int kTags = 4;
    // base: kept by the caller for the life of the process.
    void Bind(PyTypeObject* base) {
        m_base = base;
        for (auto& t : m_tags) t.store(0, std::memory_order_relaxed);
    }
    bool Of(PyTypeObject* t) const {
        if (t == m_base) return true;
        const unsigned int tag = VersionTag(t);
        if (tag != 0 && m_tags[tag % kTags].load(std::memory_order_acquire) == tag) return true;
        if (!m_base || !PyType_IsSubtype(t, m_base)) return false;
        if (tag != 0 && VersionTag(t) == tag) m_tags[tag % kTags].store(tag, std::memory_order_release);
        return true;
    }

private:
    PyTypeObject* m_base = nullptr;
    mutable std::atomic<unsigned int> m_tags[kTags] = {};
};

// A method call past the look-up: the C function of the method descriptor
// that the object's class holds under the name, called as the interpreter's
// call of the bound method would call it. The function is remembered per
// class by its version tag (the first kTags class states met; later ones are
// looked up at each call), so a class that gets anything else under the name
// (a Python function, a replaced member, an override in a derived class) gets
// a new tag and is called by name. Only a class whose objects have no
// dictionary of their own and that reads attributes the generic way is
// remembered (an object's dictionary could hold something under the name).
// The descriptors remembered are kept for the life of the process.
class KeptMethod {
public:
    static constexpr int kTags = 8;

    // name: interned, kept by the caller for the life of the process.
    void Bind(PyObject* name) { m_name = name; }
    PyObject* Name() const { return m_name; }

    // obj.name() (arg null) or obj.name(arg): a new reference, or null with
    // an error set.
    PyObject* Call(PyObject* obj, PyObject* arg = nullptr) {
        PyTypeObject* t = Py_TYPE(obj);
        const unsigned int tag = VersionTag(t);
        if (tag != 0)
            if (const Entry* e = m_entries.Find(tag))
                if (PyObject* r = DirectCall(e->meth, e->flags, obj, arg); r != NoDirectCall()) return r;
        if (tag != 0 && t->tp_getattro == PyObject_GenericGetAttr && !MayOwnDict(t)) {
            PyObject* d = _PyType_LookupRef(t, m_name);
            if (d && Py_IS_TYPE(d, &PyMethodDescr_Type) && DescrFits(t, d)) {
                const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(d)->d_method;
                const Entry e{tag, def->ml_meth, def->ml_flags & ~METH_COEXIST};
                // The look-up stands for the tag it ran under.
                if (VersionTag(t) == tag)
                    m_entries.Remember(e, d);
                PyObject* r = DirectCall(e.meth, e.flags, obj, arg);
                Py_DECREF(d);  // a remembered one keeps its own reference
                if (r != NoDirectCall()) return r;
            } else {
                Py_XDECREF(d);
            }
        }
        return arg ? PyObject_CallMethodOneArg(obj, m_name, arg) : PyObject_CallMethodNoArgs(obj, m_name);
    }
    // The C function a Call on obj calls straight, as remembered for the
    // state of obj's class by an earlier Call (null when none is: Call then,
    // which looks it up). A caller that knows the function may do its work
    // without the call.
    PyCFunction Remembered(PyObject* obj) const {
        const unsigned int tag = VersionTag(Py_TYPE(obj));
        const Entry* e = tag != 0 ? m_entries.Find(tag) : nullptr;
        return e ? e->meth : nullptr;
    }

private:
    struct Entry {
        unsigned int tag = 0;
        PyCFunction meth = nullptr;
        int flags = 0;
    };
    PyObject* m_name = nullptr;
    TagEntries<Entry, kTags> m_entries;
};

// A class attribute read, cls.name, past the look-ups: what the read found
// is remembered per class state (version tag; the first kTags met, later ones
// are looked up at each read) for a class of the plain metaclass whose
// attribute is a plain object or a static method (the read answers the same
// object while the class keeps it). An assignment to the class or to a base
// gives the class a new tag, so a filled or replaced attribute is seen by the
// next read. The values remembered are kept for the life of the process.
class KeptClassAttr {
public:
    static constexpr int kTags = 4;

    // name: interned, kept by the caller for the life of the process.
    void Bind(PyObject* name) { m_name = name; }
    PyObject* Name() const { return m_name; }

    // A new reference, or null with an error set.
    PyObject* Get(PyObject* cls) {
        if (!PyType_CheckExact(cls)) return ClassAttr(cls, m_name);
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
        const unsigned int tag = VersionTag(t);
        if (tag != 0)
            if (const Entry* e = m_entries.Find(tag)) return Py_NewRef(e->value);
        // The read itself, as ClassAttr reads it; it is remembered when the
        // class itself answered it with what it holds, a plain object or a
        // static method's function (the plain metaclass cannot change).
        PyObject* held = nullptr;
        PyObject* r = ClassAttrHeld(cls, m_name, &held);
        if (r && held && tag != 0 && (!Py_TYPE(held)->tp_descr_get || Py_IS_TYPE(held, &PyStaticMethod_Type)) &&
            VersionTag(t) == tag)
            m_entries.Remember(Entry{tag, r}, r);
        Py_XDECREF(held);
        return r;
    }
    // Get's answer borrowed while the class is in a state remembered (the
    // value is kept for the process), null (no error) otherwise: Get then.
    PyObject* Kept(PyObject* cls) const {
        if (!PyType_CheckExact(cls)) return nullptr;
        const unsigned int tag = VersionTag(reinterpret_cast<PyTypeObject*>(cls));
        const Entry* e = tag != 0 ? m_entries.Find(tag) : nullptr;
        return e ? e->value : nullptr;
    }
    // The value for a call: Kept's borrowed where the class is in a state
    // remembered, else Get's, held. Empty with an error set when Get fails.
    MaybeRef Use(PyObject* cls) {
        if (PyObject* kept = Kept(cls)) return MaybeRef::Borrowed(kept);
        return MaybeRef(Ref(Get(cls)));
    }

private:
    struct Entry {
        unsigned int tag = 0;
        PyObject* value = nullptr;
    };
    PyObject* m_name = nullptr;
    TagEntries<Entry, kTags> m_entries;
};

// A function of a module that a native caller answers itself while the
// module still holds the function it held at load; a replacement (a test
// double, say) is called instead. One look-up in the module's namespace,
// compared by identity (the function found at load is kept, so no other
// object can take its address): no call, no reference taken.
class KeptFunction {
public:
    // Remembers what module finds under name now (at load); raises when it
    // finds nothing. Only the C function the module defined under this name
    // counts: the binding module may load after the function was replaced (a
    // module loaded on first use), and a replacement found then (a Python
    // function, or another function of the module) never holds.
    void Bind(PyObject* module, const char* name) {
        PyObject* dict = PyModule_GetDict(module);  // borrowed: the module is kept by its importer
        PyObject* n = PyUnicode_InternFromString(name);  // kept
        if (!dict || !n) throw std::runtime_error("no module namespace");
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict, n, &found) <= 0) throw std::runtime_error(std::string("no function ") + name);
        m_module = Py_NewRef(module);  // kept, with its namespace
        m_dict = dict;
        m_name = n;
        m_found = found;  // kept
        if (!PyCFunction_Check(found) || PyCFunction_GET_SELF(found) != module || !DefinedAs(found, name))
            m_dict = nullptr;
    }
    // Lets Hold answer from its last look-up while the namespace is unchanged:
    // count's watcher is put on the namespace (at load, after Bind). 1 when
    // watched, 0 when not (no watcher to be had: looked up per call), -1 with
    // the error raised.
    int Watch(const DictChangeCount& count) {
        if (!m_dict) return 0;
        const int w = count.Watch(m_dict);
        if (w > 0) m_changes = count.changes;
        return w;
    }
    // Whether the module still holds the function it held at load, its own.
    // Watched, the look-up's answer stands while the namespace's change
    // count does (DictAnswer).
    bool Hold() const {
        if (!m_dict) return false;
        return m_held.Get(m_changes, m_dict, [this] { return LookUp() ? 1 : 0; }) == 1;
    }
    PyObject* Name() const { return m_name; }
    PyObject* Module() const { return m_module; }

private:
    // Whether the C function was defined under name.
    static bool DefinedAs(PyObject* function, const char* name) {
        const char* defined = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name;
        return defined && std::strcmp(defined, name) == 0;
    }
    bool LookUp() const {
        PyObject* cur = PyDict_GetItemWithError(m_dict, m_name);  // compared only
        if (!cur && PyErr_Occurred()) PyErr_Clear();
        return cur == m_found;
    }
    PyObject* m_module = nullptr;
    PyObject* m_dict = nullptr;
    PyObject* m_name = nullptr;
    PyObject* m_found = nullptr;
    std::atomic<unsigned long long>* m_changes = nullptr;  // set once at load
    DictAnswer m_held;
};

class ClassCall {
public:
    using Init = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

    // Installs entry (a function that calls Call with the class's C
    // __init__) on type, whose __new__ is object.__new__ and whose
    // metaclass is type. At load, once the class is complete.
    void Install(PyTypeObject* type, vectorcallfunc entry) {
        m_members.Bind(type, {"__new__", "__init__"});
        KeptMembers object;
        object.Bind(&PyBaseObject_Type, {"__new__"});
        if (m_members.Found(0) != object.Found(0) || Py_TYPE(type) != &PyType_Type)
            throw std::runtime_error("a class called natively needs object.__new__ and the metaclass type");
        m_type = type;
        type->tp_vectorcall = entry;
    }

    // Whether type is the installed class and still holds the __new__ and
    // __init__ it had then: a call of it makes its objects natively, its C
    // __init__ binding arguments by position as by keyword. A library that
    // calls another library's class asks this through that library's table.
    bool Keeps(PyTypeObject* type) const { return type == m_type && m_members.Hold(); }

    // The call of the class (callable) with init as its __init__.
    PyObject* Call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames, Init init) const {
        auto* type = reinterpret_cast<PyTypeObject*>(callable);
        if (!Keeps(type)) return Generic(callable, args, nargsf, kwnames);
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        PyObject* r = init(self, args, static_cast<Py_ssize_t>(nargsf), kwnames);
        if (!r) {
            Py_DECREF(self);
            return nullptr;
        }
        Py_DECREF(r);  // the C __init__ answers None
        return self;
    }

private:
    // type.__call__ with the arguments packed as it takes them.
    static PyObject* Generic(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
        PyObject* tuple = PyTuple_New(n);
        if (!tuple) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
        PyObject* kwargs = nullptr;
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            kwargs = PyDict_New();
            for (Py_ssize_t j = 0; kwargs && j < PyTuple_GET_SIZE(kwnames); ++j)
                if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[n + j]) < 0) Py_CLEAR(kwargs);
            if (!kwargs) {
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        PyObject* r = PyType_Type.tp_call(callable, tuple, kwargs);
        Py_DECREF(tuple);
        Py_XDECREF(kwargs);
        return r;
    }

    KeptMembers m_members;
    PyTypeObject* m_type = nullptr;
};

}  // namespace zeqkit
