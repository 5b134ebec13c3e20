// Helpers for code written directly against the interpreter's C API: the
// fast-call argument binding and method-table cast, an owning reference,
// and the small look-ups every module needs. Pure C API: no binding
// library, so a module that does without pybind11 can use all of it.
// Shared by many modules; keeps no state of its own (the table of shared
// names is the interpreter's; a library keeps only its pointer to it).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

// A METH_FASTCALL(|METH_KEYWORDS) function as the PyCFunction a method table
// entry holds.
#define ZEQ_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
// Method-table entries: a fast-call function with keywords, a function
// without arguments.
#define ZEQ_FAST(name, fn, doc) {name, ZEQ_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, doc}
#define ZEQ_NOARG(name, fn, doc) {name, fn, METH_NOARGS, doc}
// The slot table of a module written on the C API: loaded once per process
// (one interpreter), and no GIL needed.
#define ZEQ_MODULE_SLOTS(table)                                                    \
    PyModuleDef_Slot table[] = {                                                   \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_NOT_USED},                                         \
        {0, nullptr},                                                              \
    }

namespace zeqkit {

// Whether a keyword's name is the parameter name given: an ASCII string (every
// name a call spells out, interned or not) by its length and bytes, anything
// else as the interpreter compares it with UTF-8.
inline bool KeywordIs(PyObject* key, const char* name) {
    if (PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key)) {
        const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
        const char* data = static_cast<const char*>(PyUnicode_DATA(key));
        // The first character tells most names of a parameter list apart.
        if (len == 0 || data[0] != name[0]) return len == 0 && name[0] == '\0';
        return std::strlen(name) == len && std::memcmp(data, name, len) == 0;
    }
    return PyUnicode_EqualToUTF8(key, name);
}

// Binds fast-call arguments to the parameter names given, in order: the
// first nargs slots from the positional arguments, the rest by keyword.
// Parameters left unbound stay null. Raises the interpreter's usual
// TypeError for too many, unknown, doubled or missing required arguments.
// Names may be any range of C strings with size() (a list written at the
// call, or a table kept with a function built at load).
template <typename Names>
inline bool BindArgsOf(const char* fname, const Names& names, std::size_t nRequired, PyObject* const* args,
                       Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    const std::size_t n = names.size();
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zu given)", fname, n,
                     n == 1 ? "" : "s", nargs);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            std::size_t idx = 0;
            bool found = false;
            for (const char* name : names) {
                if (KeywordIs(key, name)) {
                    found = true;
                    break;
                }
                ++idx;
            }
            if (!found) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                return false;
            }
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
                return false;
            }
            out[idx] = args[nargs + static_cast<std::size_t>(j)];
        }
    }
    std::size_t i = 0;
    for (const char* name : names) {
        if (i >= nRequired) break;
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, name, i + 1);
            return false;
        }
        ++i;
    }
    return true;
}
inline bool BindArgs(const char* fname, std::initializer_list<const char*> names, std::size_t nRequired,
                     PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    return BindArgsOf(fname, names, nRequired, args, nargsf, kwnames, out);
}

// BindArgsOf for a hot function with a fixed parameter list, remembering
// the keyword layout of the first call that came with keywords: its names
// tuple (kept; a call site passes the same one each time) and the
// parameter each name binds, for that number of positional arguments. A
// later call with the same tuple and count binds without comparing names;
// any other binds as BindArgsOf does. Kept by its module for the process.
class KwLayout {
public:
    static constexpr std::size_t kMax = 8;

    KwLayout() = default;
    KwLayout(const KwLayout&) = delete;
    KwLayout& operator=(const KwLayout&) = delete;

    template <typename Names>
    bool Bind(const char* fname, const Names& names, std::size_t nRequired, PyObject* const* args,
              Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
        const std::size_t n = names.size();
        const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
        const Entry* e = m_entry.load(std::memory_order_acquire);
        if (kwnames && e && e->kwnames == kwnames && e->nargs == nargs) {
            for (std::size_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
            for (std::size_t j = 0; j < e->nk; ++j) out[e->index[j]] = args[nargs + j];
            return true;  // the layout was checked whole when it was remembered
        }
        if (!BindArgsOf(fname, names, nRequired, args, nargsf, kwnames, out)) return false;
        if (kwnames && !e && n <= kMax) Remember(names, nargs, kwnames);
        return true;
    }

private:
    struct Entry {
        PyObject* kwnames;  // kept
        std::size_t nargs, nk;
        unsigned char index[kMax];
    };
    // Called after a successful bind: every name is one parameter's, none
    // doubled, the required ones all bound.
    template <typename Names>
    void Remember(const Names& names, std::size_t nargs, PyObject* kwnames) {
        const std::size_t nk = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
        if (nk > kMax) return;
        auto* e = new (std::nothrow) Entry{kwnames, nargs, nk, {}};
        if (!e) return;
        for (std::size_t j = 0; j < nk; ++j) {
            std::size_t idx = 0;
            for (const char* name : names) {
                if (KeywordIs(PyTuple_GET_ITEM(kwnames, j), name)) break;
                ++idx;
            }
            e->index[j] = static_cast<unsigned char>(idx);
        }
        Py_INCREF(kwnames);
        const Entry* expected = nullptr;
        if (!m_entry.compare_exchange_strong(expected, e, std::memory_order_acq_rel)) {
            Py_DECREF(kwnames);
            delete e;
        }
    }
    std::atomic<const Entry*> m_entry{nullptr};
};

// Whether the caller's reference to op is the only one, for good: op is
// the calling thread's (its count kept there, one reference) and no other
// thread holds one (the shared count, flags included, still zero). Such an
// object can get no reference from a lock-free read on another thread: the
// owner's fast increment fails off the owner thread, the shared increment
// refuses a zero (or merged) count, and the interpreter's slot and item
// reads then fall back to the container's critical section - so a
// reference the caller holds in a slot, read inside that section, stays
// the only one until the section ends. (The count alone would also answer
// 1 for an object another thread owns and might take a reference to
// meanwhile.) Immortal objects never are.
inline bool HeldOnlyHere(PyObject* op) {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
    return PyUnstable_Object_IsUniquelyReferenced(op);
#elif defined(Py_GIL_DISABLED)
    return _Py_atomic_load_uintptr_relaxed(&op->ob_tid) == _Py_ThreadId() &&
           _Py_atomic_load_uint32_relaxed(&op->ob_ref_local) == 1 &&
           _Py_atomic_load_ssize_relaxed(&op->ob_ref_shared) == 0;
#else
    return Py_REFCNT(op) == 1;
#endif
}

// Gives a new object, still known only to the calling thread (which holds
// its one reference), to no thread in particular: from now on its count is
// kept in the shared field alone, so that the thread that drops the last
// reference frees it there and then, instead of queueing it back to the
// thread that made it (which would merge the count and free it at its next
// check). For an object made to be handed to other threads, such as the
// bytes a message travels in. Anything else is left as it is.
inline void GiveToAnyThread(PyObject* op) {
#ifdef Py_GIL_DISABLED
    if (!op || !HeldOnlyHere(op)) return;
    _Py_atomic_store_ssize_relaxed(&op->ob_ref_shared, _Py_REF_SHARED(1, _Py_REF_MERGED));
    _Py_atomic_store_uint32_relaxed(&op->ob_ref_local, 0);
    _Py_atomic_store_uintptr_relaxed(&op->ob_tid, 0);
#else
    (void)op;
#endif
}

// Owning reference to an interpreter object (a minimal smart pointer that
// needs no binding library).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* stolen) : m_p(stolen) {}
    static Ref Borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(m_p); }
    PyObject* get() const { return m_p; }
    PyObject* release() {
        PyObject* p = m_p;
        m_p = nullptr;
        return p;
    }
    explicit operator bool() const { return m_p != nullptr; }

private:
    PyObject* m_p = nullptr;
};

// An object used either as the caller handed it (borrowed: the caller holds
// it for the whole call) or as a new reference got on the way (held here).
// The borrowed case changes no count: an object another thread owns has its
// count changed by atomic operations on a line that thread uses as well.
class MaybeRef {
public:
    MaybeRef() = default;
    static MaybeRef Borrowed(PyObject* p) {
        MaybeRef r;
        r.m_p = p;
        return r;
    }
    explicit MaybeRef(Ref owned) : m_p(owned.get()), m_hold(std::move(owned)) {}
    MaybeRef(MaybeRef&& o) noexcept : m_p(o.m_p), m_hold(std::move(o.m_hold)) { o.m_p = nullptr; }
    MaybeRef& operator=(MaybeRef&& o) noexcept {
        if (this != &o) {
            m_hold = std::move(o.m_hold);
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }
    PyObject* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    PyObject* m_p = nullptr;
    Ref m_hold;
};

// obj.name(...) by its interned name, with the arguments as they are: args
// holds the positional arguments and then the values of the keywords named
// by kwnames (a kept tuple, or null for none); at most seven arguments. No
// bound method is built. A new reference, or null with the error set.
inline PyObject* CallMethodVec(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                               PyObject* kwnames = nullptr) {
    PyObject* vec[8] = {obj};
    std::size_t n = 1;
    for (PyObject* a : args) {
        if (n == 8) {
            PyErr_SetString(PyExc_SystemError, "CallMethodVec: too many arguments");
            return nullptr;
        }
        vec[n++] = a;
    }
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return PyObject_VectorcallMethod(name, vec, n - nkw, kwnames);
}

// A new reference to p, or to None when p is null.
inline PyObject* OrNone(PyObject* p) { return Py_NewRef(p ? p : Py_None); }

// cls.name, read as the interpreter's class attribute read does it while cls
// is a class whose metaclass reads attributes as type does and defines
// nothing of that name: the value the class (or a base) holds, or what its
// descriptor's __get__ answers for the class; through the attribute
// otherwise. *held is what the class holds when the read was answered from
// it (a new reference), null when it went through the attribute. A new
// reference, or null with an error set.
inline PyObject* ClassAttrHeld(PyObject* cls, PyObject* name, PyObject** held) {
    *held = nullptr;
    if (PyType_Check(cls)) {
        PyTypeObject* meta = Py_TYPE(cls);
        if (meta->tp_getattro == PyType_Type.tp_getattro && !_PyType_Lookup(meta, name)) {
            PyObject* v = _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls), name);
            if (v) {
                *held = v;
                descrgetfunc get = Py_TYPE(v)->tp_descr_get;
                return get ? get(v, nullptr, cls) : Py_NewRef(v);
            }
        }
    }
    return PyObject_GetAttr(cls, name);
}

// cls.name as ClassAttrHeld reads it. A new reference, or null with an error
// set.
inline PyObject* ClassAttr(PyObject* cls, PyObject* name) {
    PyObject* held = nullptr;
    PyObject* r = ClassAttrHeld(cls, name, &held);
    Py_XDECREF(held);
    return r;
}

// getattr(obj, name, None) as a new reference: a missing attribute gives
// None; null with the error set for any other failure of the look-up.
inline PyObject* LookUpOrNone(PyObject* obj, PyObject* name) {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(obj, name, &v) < 0) return nullptr;
    return v ? v : Py_NewRef(Py_None);
}

// Truth of a value as "if v:" takes it: 1, 0, or -1 with the error set (a
// null v is a failed call before: -1, its error stays set). The constants
// are decided without a call.
inline int TruthOf(PyObject* v) {
    if (!v) return -1;
    if (v == Py_True) return 1;
    if (v == Py_False || v == Py_None) return 0;
    return PyObject_IsTrue(v);
}

// Truth of an optional argument as BindArgs leaves it: a missing one (null)
// is false; else TruthOf.
inline int ArgTruth(PyObject* arg) { return arg ? TruthOf(arg) : 0; }

// Truth of obj.name (name interned: ZEQ_NAME or a name resolved at load):
// 1, 0, or -1 with the error set.
inline int AttrTruth(PyObject* obj, PyObject* name) {
    Ref v(PyObject_GetAttr(obj, name));
    return TruthOf(v.get());
}

// Makes an exception count as the one being handled (what sys.exception()
// and a formatted traceback of "the current exception" read) for the life
// of the scope, and puts the previous one back afterwards, also when the
// scope is left by an exception.
class HandledExceptionScope {
public:
    explicit HandledExceptionScope(PyObject* xcp) : m_prev(PyErr_GetHandledException()) {
        PyErr_SetHandledException(xcp);
    }
    ~HandledExceptionScope() {
        PyErr_SetHandledException(m_prev);
        Py_XDECREF(m_prev);
    }
    HandledExceptionScope(const HandledExceptionScope&) = delete;
    HandledExceptionScope& operator=(const HandledExceptionScope&) = delete;

private:
    PyObject* m_prev;
};

// Keeps the raised exception aside for the life of the scope (so that calls
// made meanwhile start with no error set) and raises it again at the end.
class PendingException {
public:
    PendingException() : m_exc(PyErr_GetRaisedException()) {}
    ~PendingException() {
        if (m_exc) PyErr_SetRaisedException(m_exc);
    }
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;

private:
    PyObject* m_exc;
};

// Keeps the new reference v in an empty slot for the life of the process
// and answers it borrowed; when another caller filled the slot first, v is
// released and the kept object answered.
inline PyObject* KeepFirstRef(std::atomic<PyObject*>& slot, PyObject* v) {
    PyObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, v, std::memory_order_acq_rel)) return v;
    Py_DECREF(v);
    return expected;
}

// A module imported on first use and kept in slot for the life of the
// process (for a module that cannot be imported at load, for example
// because it imports the caller); a borrowed reference, or null with the
// error set when the import fails (a later call tries again).
inline PyObject* LateModule(std::atomic<PyObject*>& slot, const char* name) {
    PyObject* m = slot.load(std::memory_order_acquire);
    if (m) return m;
    m = PyImport_ImportModule(name);
    return m ? KeepFirstRef(slot, m) : nullptr;
}

// The names interned by the libraries of the package, shared by all of them.
//
// Every library interns the names it uses once (its call sites' names, its
// parameter names, the attribute names it looks up by text); most of those
// names are the same across libraries ("self", "name", "__name__", ...), and
// each interning by text builds a string, hashes it and searches the
// interpreter's table of interned strings, only to drop the string again for
// the one that is there. The package's owner of them (_sharednames), which the
// package initialiser loads before any other library, owns one table of
// them: it makes it and publishes where it is in the interpreter's own
// dictionary for extension state (Publish). Each library finds it there once
// and keeps the pointer to the owner's record, and every later interning of
// the same text by any library is a hash of the text and one compare, no
// lock. A library loaded without the package finds none and interns by the
// interpreter, as does every library once the owner has freed the table; a
// name that does not fit (the table is full, the text is not ASCII) is
// interned as before too.
namespace shared_names {

inline constexpr std::size_t kSlots = 16384;  // a power of two; 128 KiB
inline constexpr std::size_t kProbes = 64;
inline constexpr int kMaxUsed = static_cast<int>(kSlots * 3 / 4);
inline constexpr const char* kKey = "zeqkitrte.shared_names";

struct Table {
    std::atomic<int> used{0};
    std::atomic<PyObject*> slot[kSlots] = {};
};

// The object that holds a native function's record (include/zeqkit/
// cfunction.hpp): of one type for every library, the owner's; each object
// carries its library's own code to free and to pickle its record.
struct RecordOps {
    void (*drop)(void* rec);
    PyObject* (*reduce)(PyObject* self);
};
struct RecordHead {
    PyObject_HEAD
    void* rec;
    const RecordOps* ops;
};

inline void RecordHeadDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* h = reinterpret_cast<RecordHead*>(self);
    h->ops->drop(h->rec);
    PyObject_Free(self);
    Py_DECREF(tp);  // each object holds its type: the type outlives them all
}

inline PyObject* RecordHeadReduce(PyObject* self, PyObject*) {
    return reinterpret_cast<RecordHead*>(self)->ops->reduce(self);
}

// A new type of the records, or null with an error.
[[gnu::cold, gnu::noinline]] inline PyObject* MakeRecordType() {
    static PyMethodDef methods[] = {
        {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&RecordHeadReduce)), METH_O,
         nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&RecordHeadDealloc)}, {Py_tp_methods, methods}, {0, nullptr}};
    static PyType_Spec spec = {"zeqkitrte.native_function_record", sizeof(RecordHead), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return PyType_FromSpec(&spec);
}

// What the owner publishes: its record of the table and of the records'
// type, each null once freed. It lives in the owner's library, which is
// never unloaded.
struct Owner {
    // a record of another layout is not used
    std::size_t size = sizeof(Owner) + sizeof(Table) + sizeof(RecordHead) + sizeof(RecordOps);
    std::atomic<Table*> table{nullptr};
    std::atomic<PyObject*> recordType{nullptr};  // the owner's reference
};
inline constexpr std::size_t kOwnerSize = sizeof(Owner) + sizeof(Table) + sizeof(RecordHead) + sizeof(RecordOps);

// The record of a library that found no owner: never a table.
inline constexpr Owner kNoOwner{};

// This library's pointer to the owner's record (kNoOwner where there is
// none), null until its first interning.
inline constinit std::atomic<const Owner*> gOwner{nullptr};

// The owner's record, or kNoOwner; null (and no error) while an error is
// pending (the error is the caller's; a later interning looks again). Run
// about once per library: kept small.
[[gnu::noinline, gnu::cold]] inline const Owner* Find() {
    if (PyErr_Occurred()) return nullptr;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* kept = nullptr;
    if (dict) PyDict_GetItemStringRef(dict, kKey, &kept);
    // Only the speed of interning depends on the table: without it each
    // name is interned by the interpreter, which reports its own failures.
    const auto* o = kept ? static_cast<const Owner*>(PyCapsule_GetPointer(kept, kKey)) : nullptr;
    Py_XDECREF(kept);
    PyErr_Clear();
    if (!o || o->size != kOwnerSize) o = &kNoOwner;
    gOwner.store(o, std::memory_order_release);
    return o;
}

// Frees the owner's table and drops its reference to the records' type
// when the interpreter clears its dictionary for extension state, after
// every module is gone: from then on each library's interning goes to the
// interpreter (and a record made after, to a type of its library's own). Only the finalising thread
// runs interpreter code by then, so no interning is under way meanwhile.
// The strings stay: interned for good (immortal), handed out as borrowed
// references for the rest of the interpreter, and freed with the
// interpreter's own table of interned strings.
inline void Unpublish(PyObject* cap) {
    auto* o = static_cast<Owner*>(PyCapsule_GetPointer(cap, kKey));
    if (!o) {
        PyErr_Clear();  // not a capsule of ours: nothing to free
        return;
    }
    delete o->table.exchange(nullptr, std::memory_order_acq_rel);
    // (a record still alive keeps the type: it holds a reference of its own)
    Py_XDECREF(o->recordType.exchange(nullptr, std::memory_order_acq_rel));
}

// For the owner only: makes the table and the records' type and publishes
// the record owner, unless the interpreter's dictionary holds one already.
// 0, or -1 with an error.
inline int Publish(Owner& owner) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dictionary for extension state");
        return -1;
    }
    const int has = PyDict_ContainsString(dict, kKey);
    if (has != 0) return has < 0 ? -1 : 0;
    Table* fresh = new (std::nothrow) Table;
    Table* none = nullptr;
    if (!fresh) {
        PyErr_NoMemory();
        return -1;
    }
    if (!owner.table.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // published meanwhile
        return 0;
    }
    PyObject* type = MakeRecordType();
    PyObject* cap = type ? PyCapsule_New(&owner, kKey, Unpublish) : nullptr;
    if (!cap) {
        Py_XDECREF(type);
        owner.table.store(nullptr, std::memory_order_release);
        delete fresh;
        return -1;
    }
    owner.recordType.store(type, std::memory_order_release);
    const int r = PyDict_SetItemString(dict, kKey, cap);
    Py_DECREF(cap);  // frees the table if the dictionary did not take it
    return r;
}

// The interned string of the ASCII text s, put in the table if it is not
// there (a borrowed reference kept for the life of the process), or null
// without an error when the table does not take it.
[[gnu::noinline]] inline PyObject* Lookup(const char* s) {
    std::uint64_t h = 1469598103934665603ull;
    std::size_t n = 0;
    for (; s[n]; ++n) {
        const auto c = static_cast<unsigned char>(s[n]);
        if (c >= 0x80) return nullptr;
        h = (h ^ c) * 1099511628211ull;
    }
    const Owner* owner = gOwner.load(std::memory_order_acquire);
    if (!owner && !(owner = Find())) return nullptr;
    Table* t = owner->table.load(std::memory_order_acquire);
    if (!t) return nullptr;
    for (std::size_t k = 0; k < kProbes; ++k) {
        std::atomic<PyObject*>& slot = t->slot[(h + k) & (kSlots - 1)];
        PyObject* o = slot.load(std::memory_order_acquire);
        if (!o) {
            if (t->used.load(std::memory_order_relaxed) >= kMaxUsed) return nullptr;
            PyObject* fresh = PyUnicode_InternFromString(s);  // the table's reference
            if (!fresh) {
                PyErr_Clear();  // the caller's own way reports the failure
                return nullptr;
            }
            PyObject* expected = nullptr;
            if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                t->used.fetch_add(1, std::memory_order_relaxed);
                return fresh;
            }
            Py_DECREF(fresh);
            o = expected;  // another thread's name: the same one, or one to pass over
        }
        if (PyUnicode_GET_LENGTH(o) == static_cast<Py_ssize_t>(n) && std::memcmp(PyUnicode_DATA(o), s, n) == 0)
            return o;
    }
    return nullptr;
}

// The interned string of the text s (a new reference), or null with an error.
inline PyObject* Intern(const char* s) {
    PyObject* o = Lookup(s);
    return o ? Py_NewRef(o) : PyUnicode_InternFromString(s);
}

}  // namespace shared_names

// An interned text kept for the life of the interpreter; null with an error.
inline PyObject* InternOrNull(const char* s) { return shared_names::Intern(s); }

// The object a call site makes once by interpreter code and keeps for the
// life of the interpreter: `make` answers a new reference, or null with the
// error set (then null is answered and nothing kept); the slot keeps the
// first one stored. Not a function-local static: a thread that
// waits on a static's initialisation guard stays attached to the interpreter,
// so when the thread that runs the initialiser stops for a pause of all
// threads (a collection, a switch of the interpreter lock), neither goes on.
// Here two threads may make the object at once; the one that comes second
// releases its own and answers the kept one.
template <class Make>
PyObject* KeptOnce(std::atomic<PyObject*>& slot, Make&& make) {
    if (PyObject* kept = slot.load(std::memory_order_acquire)) return kept;
    PyObject* made = make();
    if (!made) return nullptr;
    PyObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    Py_DECREF(made);
    return expected;
}

}  // namespace zeqkit
