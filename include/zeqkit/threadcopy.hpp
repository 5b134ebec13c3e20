// A per-thread copy of a reference that many threads read on every call
// and that changes rarely (a registry's published table, read by every
// sender on every message).
//
// Each thread keeps, in a slot of its own (one cache line per slot), the
// address of the owner it read (no reference: a copy never keeps its owner
// alive), a strong reference to the value it read and the generation it
// read it at. A read whose owner address and generation still match, and
// whose owner still holds the copy's value (a comparison of pointers, see
// Get), uses the copy: no lock, no reference count of a shared object, no
// write to a line that another thread reads. Every change of what the owners
// publish bumps the one generation counter (Changed), after the new value
// is in place, so the next read on any thread loads again; a read that
// raced the change loads again at its next call. Changed also gives back
// every copy that no read is using at that moment, so a replaced value is
// not kept alive by the copies of threads that read no more.
//
// A read takes its thread's copy out of the slot for the time it uses it
// (a read nested in it, on the same thread, finds the slot empty and loads
// for itself) and puts it back when done: a change meanwhile cannot give
// back a copy in use. Slots are kept per library and per Tag (the code of
// the library that owns the value reads it); a slot is taken by a thread at
// its first read and handed on to a later thread when it ends, with the
// copy it holds (still checked by owner, generation and value before any
// use; the next change gives it back).
//
// Reads, Changed and the release of copies run on threads attached to the
// interpreter.
#pragma once

#include <zeqkit/threadslots.hpp>

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace zeqkit {

template <class Tag>
class ThreadCopy {
    struct Entry {
        PyObject* owner;  // compared only: may be freed, its address reused
        PyObject* value;  // strong
        std::uint64_t gen;
    };
    // The test of a copy's lifetime guards allocations of exactly this size.
    static_assert(sizeof(Entry) == 24, "the record of a copy is three words");
    struct alignas(64) Slot {
        std::atomic<Entry*> entry{nullptr};
        std::atomic<bool> taken{true};
        Slot* next = nullptr;
    };
    static inline std::atomic<Slot*> s_head{nullptr};
    static inline std::atomic<std::uint64_t> s_gen{1};

    static Slot* Mine() { return ThreadSlots<Slot, &s_head>::Mine(); }
    // Off the reads' path: a copy is given back only after a change.
    [[gnu::noinline]] static void Release(Entry* e) {
        Py_DECREF(e->value);
        delete e;
    }

public:
    // The value read for one call: the thread's copy while it is in use.
    class Lease {
    public:
        Lease() = default;
        Lease(Slot* s, Entry* e) : m_s(s), m_e(e) {}
        Lease(Lease&& o) noexcept : m_s(o.m_s), m_e(o.m_e) { o.m_e = nullptr; }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (!m_e) return;
            const std::uint64_t gen = m_e->gen;
            if (gen != s_gen.load(std::memory_order_acquire)) {
                Release(m_e);  // changed while in use: not kept
                return;
            }
            // Once put back the copy is the slot's: a change may give it back
            // at any time, so it is not read again here.
            Entry* prev = m_s->entry.exchange(m_e, std::memory_order_seq_cst);
            // A change between the check above and the put-back may have
            // walked the slot while it was empty: take the copy back out.
            Entry* back = nullptr;
            if (gen != s_gen.load(std::memory_order_seq_cst))
                back = m_s->entry.exchange(nullptr, std::memory_order_seq_cst);
            // The releases last: they may run interpreter code that changes
            // an owner (a nested read's copy, its map freed).
            if (prev) [[unlikely]]
                Release(prev);
            if (back) [[unlikely]]
                Release(back);
        }
        // Borrowed: valid while the lease lives. Null after a failed load.
        PyObject* get() const { return m_e ? m_e->value : nullptr; }
        explicit operator bool() const { return m_e != nullptr; }

        // The lease handed on as two plain words (for a caller in another
        // library, on the same thread), and taken back to end it there: the
        // value stays valid until the lease made again from the token ends.
        struct Token {
            void* slot = nullptr;
            void* entry = nullptr;
        };
        Token Hand() && {
            const Token t{m_s, m_e};
            m_e = nullptr;
            return t;
        }
        static Lease Back(const Token& t) { return Lease(static_cast<Slot*>(t.slot), static_cast<Entry*>(t.entry)); }

    private:
        Slot* m_s = nullptr;
        Entry* m_e = nullptr;
    };

    // owner's value: the calling thread's copy when it was read from an
    // owner at this address at the current generation and valid(value)
    // answers that owner still holds it, else load() (a new reference, or
    // null with an error set, which the lease then answers as null). valid
    // compares pointers: the copy's references keep its objects, so their
    // addresses cannot be reused meanwhile, and a match is right whatever
    // object now sits at the owner's address (one freed and replaced at the
    // same address, or a value that the owner's fields replaced without a
    // call of Changed).
    template <class Valid, class Load>
    static Lease Get(PyObject* owner, Valid&& valid, Load&& load) {
        Slot* s = Mine();
        Entry* e = s->entry.exchange(nullptr, std::memory_order_acquire);
        const std::uint64_t g = s_gen.load(std::memory_order_acquire);
        if (e && e->owner == owner && e->gen == g && valid(e->value)) return Lease(s, e);
        if (e) Release(e);
        PyObject* v = load();
        if (!v) return Lease();
        return Lease(s, new Entry{owner, v, g});
    }

    // Called after every change of a value that Get reads (the new value in
    // place): the next Get on every thread loads again, and the copies not
    // in use are given back.
    static void Changed() {
        s_gen.fetch_add(1, std::memory_order_seq_cst);
        for (Slot* s = s_head.load(std::memory_order_acquire); s; s = s->next)
            if (Entry* e = s->entry.exchange(nullptr, std::memory_order_seq_cst)) Release(e);
    }

    // The current generation (for tests and diagnostics).
    static std::uint64_t Generation() { return s_gen.load(std::memory_order_acquire); }
};

}  // namespace zeqkit
