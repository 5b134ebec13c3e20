// Reads of several announced slots of one object at once, in place, without
// a reference to any value (a sender's read of its receiver's task state:
// the task's holder and host thread, the holder's mutex and cell, message
// after message, while other senders read the same objects).
//
// The reader holds the object itself and announces it (the hazard slots of
// atomicref.hpp) for the few instructions of its read; the slot values it
// reads meanwhile stay alive, since every write of such a slot (Set below)
// hands the old value back only once no reader announces the object. A
// write before the announcement is seen by the reader's loads that follow
// it; one after waits for the read to end. The slots are written by Set
// alone, in the library that reads them so (the announcements are kept per
// library).
#pragma once

#include <zeqkit/atomicref.hpp>
#include <zeqkit/slotaccess.hpp>

#include <Python.h>

#include <atomic>

namespace zeqkit::held {

// fn() while owner (held by the caller) is announced: fn may read owner's
// slots with Slot::Borrow. fn is a few loads and compares of native fields: it
// makes no call into the interpreter, takes no lock, announces nothing in
// this library, keeps no pointer past its return and cannot throw (a
// writer of owner's slots waits for it).
template <class Fn>
auto With(PyObject* owner, Fn&& fn) {
    static_assert(noexcept(fn()), "fn runs while its object is announced: it must not throw");
    hazard::Slot* mine = hazard::Mine();
    mine->p.store(owner, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the loads of fn come after the announcement
    auto r = fn();
    hazard::EndRead(mine);
    return r;
}

// Stores value (not null) for PeekAnnounced's readers and for readers of
// self under With, then gives the old value back: the effect of an
// assignment.
inline void Set(const Slot& sl, PyObject* self, PyObject* value) {
    PyObject* old = sl.ExchangeAnnounced(self, Py_NewRef(value));
    if (old && old != value) hazard::AwaitUnannounced(self);
    Py_XDECREF(old);
}

}  // namespace zeqkit::held
