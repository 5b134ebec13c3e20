// The native state of an interpreter object, and the rules every object that
// keeps one follows.
//
// Many classes of the tree are interpreter classes with __slots__ whose real
// state is a C++ struct (its locks, atomics and references). The struct lives
// in a capsule held by one private slot of the object. This header is the one
// way to keep it:
//
//   - The slot is read-only from Python. StateSlot::Bind replaces the slot's
//     writable member descriptor by a read-only one at the same offset
//     (MakeSlotReadOnly, also for a slot whose state is an object of its
//     own kind rather than a capsule), so neither an assignment nor a del
//     through the class can rebind or drop the state; the object's layout,
//     its garbage-collector traversal and its deallocation are those of the
//     slot and stay untouched. Reading the private member from Python still
//     gives the capsule.
//   - Readers get a strong reference by default (Get). A borrowed read
//     (Borrow) is allowed where the caller holds the object for the whole
//     call: every state an object ever had lives until the object dies (see
//     the next rule), and nothing but Install writes the slot. A function
//     that borrows says so.
//   - A state replaced by a later Install (a repeated __init__) is retired,
//     not freed: the new state keeps a reference to the capsule it replaced
//     (a chain), so a reader still working on the old state never touches
//     freed memory. The chain goes when the object goes (link by link, so a
//     long chain never deepens the stack).
//   - A repeated __init__ of a registered singleton is refused before
//     anything is replaced (SingletonRegistration::IsRegistered, or
//     IsPublished / RegisterPublished where Python code writes the
//     publication too, first); the live object answers exactly as before.
//   - Clean-up runs once: ClaimCleanUp clears the validity flag first (under
//     the state's object lock when it has one, so a holder of that lock
//     finishes on a whole state and a later taker finds it invalid) and tells
//     exactly one caller to go on; that caller wakes the state's waiters
//     (closes its locks and semaphores) before it releases anything. A
//     registered singleton starts its owner clean-up with
//     SingletonRegistration::ClaimCleanUp (claim, then withdrawal).
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <zeqkit/lock.hpp>
#include <zeqkit/pyapi.hpp>

#include <Python.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace zeqkit {

// Base of every native state: the validity flag and the retired chain.
struct NativeState {
    std::atomic<bool> valid{false};
    // The capsule of the state this one replaced: kept, never freed, until
    // this state itself goes (the object's death or a later retirement chain
    // ending with it).
    Ref retired;

    bool IsValid() const { return valid.load(std::memory_order_acquire); }
};

// The state of an object together with the reference that keeps it alive.
template <typename T>
struct StateRef {
    Ref cap;
    T* p = nullptr;

    T* operator->() const { return p; }
    T& operator*() const { return *p; }
    explicit operator bool() const { return p != nullptr; }
    bool Valid() const { return p && p->IsValid(); }
};

// Makes the slot "mangledName" of cls read-only from Python: its writable
// member descriptor is replaced by a read-only one at the same offset, so
// neither an assignment nor a del (through the instance, object.__setattr__
// or a subclass) can rebind or drop what the slot holds. The object's layout,
// its garbage-collector traversal and its deallocation are those of the slot
// and stay untouched; reading the member from Python still gives its value.
// Native code keeps writing the slot at its offset (see StateSlot::Install,
// Slot::StoreIfUnset of slotaccess.hpp). Answers the slot's offset; raises
// (binding library's error) when the class has no such slot.
inline Py_ssize_t MakeSlotReadOnly(PyObject* cls, const char* mangledName) {
    PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls));
    if (!dict) throw pybind11::error_already_set();
    PyObject* d = nullptr;
    const int r = PyDict_GetItemStringRef(dict, mangledName, &d);
    Py_DECREF(dict);
    if (r < 0) throw pybind11::error_already_set();
    if (r == 0 || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
        Py_XDECREF(d);
        throw std::runtime_error(std::string("no slot ") + mangledName);
    }
    const PyMemberDef* slotDef = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    Py_DECREF(d);  // the class keeps its own member table
    if (slotDef->flags & Py_READONLY) return slotDef->offset;  // bound before
    // The read-only definition lives for the process, as the class does.
    auto* def = new PyMemberDef{slotDef->name, Py_T_OBJECT_EX, slotDef->offset, Py_READONLY, slotDef->doc};
    PyObject* ro = PyDescr_NewMember(reinterpret_cast<PyTypeObject*>(cls), def);
    if (!ro) throw pybind11::error_already_set();
    const int s = PyObject_SetAttrString(cls, mangledName, ro);
    Py_DECREF(ro);
    if (s < 0) throw pybind11::error_already_set();
    return slotDef->offset;
}

// The private slot of a class that holds a native state T (T derives from
// NativeState). One per class, kept in the module's state; bound at load.
template <typename T>
class StateSlot {
public:
    StateSlot() = default;
    StateSlot(const StateSlot&) = delete;
    StateSlot& operator=(const StateSlot&) = delete;

    // Finds the slot "mangledName" of cls and makes it read-only from Python.
    // tag names the capsules of this state (a string that lives for the
    // process); a capsule of another tag is never taken for this state.
    // Raises (binding library's error) when the class has no such slot. The
    // slot is read and written only on instances of cls (the class lives as
    // long as the module state that keeps this slot): a method whose object
    // arrives unchecked (a function of the class namespace called with
    // anything) finds no state on an object of another class, and never
    // reads or writes that object's memory at the slot's offset.
    void Bind(PyObject* cls, const char* mangledName, const char* tag) {
        m_offset = MakeSlotReadOnly(cls, mangledName);
        m_type = reinterpret_cast<PyTypeObject*>(cls);
        m_tag = tag;
    }

    // The state of self with a strong reference to it; empty when self has
    // none (never initialised). Never sets an error. The caller holds self.
    // The load and the new reference need no lock: whatever capsule the load
    // finds stays alive while self does (only Install writes the slot, and
    // it retires the capsule it replaces instead of giving it back), so many
    // threads reading one object's state never contend for its critical
    // section.
    StateRef<T> Get(PyObject* self) const {
        StateRef<T> r;
        if (!IsOwner(self)) return r;
        PyObject* v = Py_XNewRef(Load(self));
        r.cap = Ref(v);
        r.p = Unwrap(v);
        return r;
    }

    // The state of self without a reference, or null. Only while the caller
    // holds self for the whole use: every state self had lives as long as
    // self (retired states are chained, never freed), and only Install
    // writes the slot.
    T* Borrow(PyObject* self) const { return IsOwner(self) ? Unwrap(Load(self)) : nullptr; }
    // Borrow for a function of the C API that answers an error when there is
    // no state: null with a TypeError when self is not an instance of the
    // bound class, with an AttributeError when it has no state (never
    // initialised). The same rules as Borrow.
    T* BorrowOrRaise(PyObject* self) const {
        if (CheckOwner(self) < 0) return nullptr;
        T* st = Unwrap(Load(self));
        if (!st) PyErr_Format(PyExc_AttributeError, "%s object is not initialised", m_type->tp_name);
        return st;
    }
    // Borrow for a caller that knows self is an instance of the bound class
    // already (a descriptor of the class checked it, or a native table was
    // reached through self's exact type): the same rules, without the check.
    T* BorrowOwned(PyObject* self) const { return Unwrap(Load(self)); }

    // Makes fresh (a new, still invalid state; ownership passes here) the
    // state of self. A state self had is retired into fresh->retired. The
    // caller sets fresh->valid once the state is complete. Returns fresh, or
    // null with an exception set (fresh is deleted then; a TypeError when
    // self is not an instance of the bound class).
    T* Install(PyObject* self, T* fresh) {
        if (CheckOwner(self) < 0) {
            delete fresh;
            return nullptr;
        }
        PyObject* cap = PyCapsule_New(fresh, m_tag, &Delete);
        if (!cap) {
            delete fresh;
            return nullptr;
        }
        if (PyCapsule_SetContext(cap, fresh) < 0) {  // what Unwrap reads (see there)
            Py_DECREF(cap);  // its destructor deletes fresh
            return nullptr;
        }
        Py_BEGIN_CRITICAL_SECTION(self);
        PyObject** addr = Addr(self);
        // The old capsule's reference moves into the retired chain.
        fresh->retired = Ref(static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(addr)));
        _Py_atomic_store_ptr_release(addr, cap);
        Py_END_CRITICAL_SECTION();
        return fresh;
    }

    // The class check of an entry point that takes its object unchecked (a
    // function of the class namespace): 0 when self is an instance of the
    // bound class, else -1 with a TypeError.
    int CheckOwner(PyObject* self) const {
        if (IsOwner(self)) return 0;
        PyErr_Format(PyExc_TypeError, "a %s object is required", m_type ? m_type->tp_name : "bound");
        return -1;
    }

    bool IsBound() const { return m_tag != nullptr; }

private:
    // The capsule's destructor. The retired chain is let go link by link,
    // not by recursion (an object initialised many times over leaves a long
    // chain): a retired capsule of this kind that holds its last reference
    // hands its own chain on before it goes. Nobody else can reach such a
    // capsule any more (it sits in no slot), so its count cannot rise.
    static void Delete(PyObject* cap) {
        T* st = static_cast<T*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
        if (!st) {
            PyErr_Clear();
            return;
        }
        PyObject* next = st->retired.release();
        delete st;
        while (next) {
            PyObject* cur = next;
            next = nullptr;
            if (Py_REFCNT(cur) == 1 && PyCapsule_CheckExact(cur) && PyCapsule_GetDestructor(cur) == &Delete) {
                if (T* old = static_cast<T*>(PyCapsule_GetPointer(cur, PyCapsule_GetName(cur))))
                    next = old->retired.release();
                else
                    PyErr_Clear();
            }
            Py_DECREF(cur);
        }
    }

    PyObject** Addr(PyObject* self) const {
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m_offset);
    }
    PyObject* Load(PyObject* self) const {
        return static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(Addr(self)));
    }
    // The capsule's tag is compared by its address (every capsule of this
    // state is made by Install with m_tag itself), and the state is read from
    // the capsule's context, which Install sets to the same pointer: reading
    // the pointer would compare the tag's characters once more.
    T* Unwrap(PyObject* v) const {
        if (!v || !PyCapsule_CheckExact(v) || PyCapsule_GetName(v) != m_tag) return nullptr;
        return static_cast<T*>(PyCapsule_GetContext(v));
    }

    // Whether self is an instance of the bound class (one compare for the
    // class itself, the method order's walk for a subclass).
    bool IsOwner(PyObject* self) const { return m_type && PyObject_TypeCheck(self, m_type); }

    Py_ssize_t m_offset = 0;
    PyTypeObject* m_type = nullptr;
    const char* m_tag = nullptr;
};

// The clean-up claim: clears the validity of st and answers true for the
// one caller that cleared it (that caller runs the clean-up, waking the
// state's waiters before it releases anything), false for every other and
// for a state that never turned valid. With lock given, the flag is cleared
// under it, so a thread that holds the lock finishes on a whole state.
inline bool ClaimCleanUp(NativeState& st, ReentrantLock* lock = nullptr) {
    if (!lock) return st.valid.exchange(false, std::memory_order_acq_rel);
    const unsigned long me = ThreadKey();
    // The take waits without watching for signals, so it fails only when the
    // lock was closed (the state is being torn down already): the flag is
    // then cleared without it.
    if (lock->Acquire(me, -1) != Acq::kOk) return st.valid.exchange(false, std::memory_order_acq_rel);
    const bool was = st.valid.exchange(false, std::memory_order_acq_rel);
    lock->Release(me);
    return was;
}

// The registration of a process-wide singleton (one per singleton class,
// kept in the module's state). The registered object is held here with a
// strong reference; the interpreter-level publication (a class attribute)
// is the caller's and runs under the registration lock, so the two never
// disagree for longer than the publication takes.
//
// Lock: rank 1 (the creation lock of a singleton). Its holder may call the
// interpreter (the publication) and take locks of later ranks only.
class SingletonRegistration {
public:
    SingletonRegistration() = default;
    SingletonRegistration(const SingletonRegistration&) = delete;
    SingletonRegistration& operator=(const SingletonRegistration&) = delete;

    // Whether obj is the registered singleton (one atomic load).
    bool IsRegistered(PyObject* obj) const { return m_obj.load(std::memory_order_acquire) == obj; }
    // Whether any object is registered.
    bool Any() const { return m_obj.load(std::memory_order_acquire) != nullptr; }
    // The registered object, borrowed: only for a comparison or while the
    // caller otherwise keeps it alive.
    PyObject* Current() const { return m_obj.load(std::memory_order_acquire); }

    // Registers obj when no object is registered, running publish() under
    // the registration lock after the registration. Answers 1 when obj was
    // registered, 0 when another object is registered (nothing changed), -1
    // with an exception set when publish failed (the registration is undone)
    // or the lock could not be taken. publish returns 0 or -1.
    template <typename Publish>
    int Register(PyObject* obj, Publish&& publish) {
        Held h(*this);
        if (!h.ok()) return -1;
        if (m_obj.load(std::memory_order_acquire)) return 0;
        m_obj.store(Py_NewRef(obj), std::memory_order_release);
        if (publish() < 0) {
            m_obj.store(nullptr, std::memory_order_release);
            h.Later(obj);
            return -1;
        }
        return 1;
    }
    // Withdraws obj when it is the registered object, running publish()
    // under the lock after the withdrawal. Answers 1 when obj was withdrawn,
    // 0 when it was not registered, -1 with an exception set when publish
    // failed (obj stays withdrawn) or the lock could not be taken.
    template <typename Publish>
    int Withdraw(PyObject* obj, Publish&& publish) {
        Held h(*this);
        if (!h.ok()) return -1;
        if (m_obj.load(std::memory_order_acquire) != obj) return 0;
        m_obj.store(nullptr, std::memory_order_release);
        h.Later(obj);  // the registration's reference, given back after the lock
        return publish() < 0 ? -1 : 1;
    }

    // The same for a singleton whose interpreter-level publication Python
    // code writes too (an interface's class attribute that owners and test
    // doubles set or reset themselves): there the publication decides.
    // published() answers the published object as a new reference (None
    // when there is none), or null with an exception set; it runs under the
    // registration lock, so the check and the change are one step.
    //
    // IsPublished: 1 when obj is the published object, 0 when not, -1 with
    // an exception set.
    template <typename Published>
    int IsPublished(PyObject* obj, Published&& published) {
        Held h(*this);
        if (!h.ok()) return -1;
        Ref cur(published());
        if (!cur) return -1;
        return cur.get() == obj ? 1 : 0;
    }
    // RegisterPublished: registers obj when nothing is published (1), and
    // runs publish() under the lock after the registration; 0 when any
    // object, obj itself included, is published (nothing changed, publish()
    // not run); -1 with an exception set when published() or publish()
    // failed (the registration is undone) or the lock could not be taken.
    // A registration the publication no longer names (reset from Python)
    // is let go. publish returns 0 or -1.
    template <typename Published, typename Publish>
    int RegisterPublished(PyObject* obj, Published&& published, Publish&& publish) {
        Held h(*this);
        if (!h.ok()) return -1;
        Ref cur(published());
        if (!cur) return -1;
        if (cur.get() != Py_None) return 0;
        h.Later(m_obj.exchange(Py_NewRef(obj), std::memory_order_acq_rel));
        if (publish() < 0) {
            Py_DECREF(m_obj.exchange(nullptr, std::memory_order_acq_rel));
            return -1;
        }
        return 1;
    }
    // WithdrawPublished: withdraws obj when it is the published object,
    // running publish() (which unpublishes) under the lock after the
    // withdrawal: 1; 0 when obj is not published (a registration of obj the
    // publication no longer names is let go); -1 with an exception set when
    // published() or publish() failed (obj stays withdrawn) or the lock
    // could not be taken.
    template <typename Published, typename Publish>
    int WithdrawPublished(PyObject* obj, Published&& published, Publish&& publish) {
        Held h(*this);
        if (!h.ok()) return -1;
        Ref cur(published());
        if (!cur) return -1;
        PyObject* mine = m_obj.load(std::memory_order_acquire);
        if (cur.get() != obj) {
            if (mine == obj) h.Later(m_obj.exchange(nullptr, std::memory_order_acq_rel));
            return 0;
        }
        if (mine == obj) h.Later(m_obj.exchange(nullptr, std::memory_order_acq_rel));
        return publish() < 0 ? -1 : 1;
    }

    // The start of a published singleton's owner clean-up, in the one order:
    // obj's state still valid and obj the published object, then the
    // clean-up claim on its state (ClaimCleanUp, under lock when given),
    // then the withdrawal (unpublish() under the registration lock). 1 for
    // the one caller that goes on with the clean-up (it wakes the state's
    // waiters before it releases anything); 0 when there is nothing to
    // clean up (invalid, not published, or another caller won the claim);
    // -1 with an exception set when the publication could not be read or
    // changed (what was done stays done).
    template <typename Published, typename Unpublish>
    int ClaimCleanUp(PyObject* obj, NativeState& st, ReentrantLock* lock, Published&& published,
                     Unpublish&& unpublish) {
        if (!st.IsValid()) return 0;
        const int pub = IsPublished(obj, published);
        if (pub <= 0) return pub;
        if (!zeqkit::ClaimCleanUp(st, lock)) return 0;
        return WithdrawPublished(obj, published, unpublish) < 0 ? -1 : 1;
    }

private:
    // The registration lock held for a scope; a reference handed to Later()
    // is released once the lock has been given back.
    class Held {
    public:
        explicit Held(SingletonRegistration& r) : m_r(r), m_me(ThreadKey()) {
            m_ok = m_r.m_lock.Acquire(m_me, -1) == Acq::kOk;
            if (!m_ok && !PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "the singleton registration lock could not be taken");
        }
        ~Held() {
            if (m_ok) m_r.m_lock.Release(m_me);
            Py_XDECREF(m_later);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        bool ok() const { return m_ok; }
        void Later(PyObject* o) { m_later = o; }

    private:
        SingletonRegistration& m_r;
        unsigned long m_me;
        bool m_ok = false;
        PyObject* m_later = nullptr;
    };

    ReentrantLock m_lock{LockRank::kCreation, "singleton registration lock"};  // rank 1: see above
    std::atomic<PyObject*> m_obj{nullptr};  // a strong reference while registered
};

}  // namespace zeqkit
