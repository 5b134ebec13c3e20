// Reads of several announced slots of one object at once, in place, without
// a reference to any value (a sender's read of its receiver's task state:
// the task's holder and host thread, the holder's mutex and cell, message
// after message, while other senders read the same objects).
//
// The hazard announcement of atomicref.hpp, with one difference in what is
// announced: there a reader announces the value it takes from a reference
// (and checks that it is still the stored one), and a replacement waits for
// the announcements of the old value; here the reader announces the object
// that holds the slots (held by the caller, so nothing to check), and a
// write of any of its slots (Set below) waits for the announcements of that
// object before it gives the old value back. So the slot values read
// meanwhile stay alive: a write before the announcement is seen by the
// reader's loads that follow it, one after it waits for the read to end.
// The slots are written by Set alone, in the library that reads them so
// (the announcements are kept per library).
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
    return hazard::WithAnnounced(
        owner,
        [owner] {
            std::atomic_thread_fence(std::memory_order_seq_cst);  // the loads of fn come after the announcement
            return owner;  // held: it stays the one announced
        },
        [&](PyObject*) noexcept { return fn(); });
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
