// Per-thread slots of a list that only grows: a thread takes a free slot (or
// adds one) at its first use and hands it on to a later thread when it ends;
// a slot is reused, never freed, so a walk of the list never meets freed
// memory. Slot is any type with `std::atomic<bool> taken` (true for a new
// slot) and `Slot* next`.
//
// The calling thread's slot is kept in a plain per-thread pointer (constant
// initialised, nothing to destroy), so a use reaches it with one
// thread-local access; the hold that hands the slot on when the thread ends
// is made once, when the slot is taken. Code in a library loaded at run time
// pays a call for each thread-local access, so a hot path reads the slot once
// and passes it on.
#pragma once

#include <atomic>

namespace zeqkit {

// The slots of the list at *Head for the threads of one library (Head: a
// distinct object per list).
template <class Slot, std::atomic<Slot*>* Head>
struct ThreadSlots {
    static inline thread_local constinit Slot* t_mine = nullptr;

    // The calling thread's slot, taken at its first call.
    static Slot* Mine() {
        Slot* s = t_mine;
        return s ? s : Claim();
    }

private:
    // Hands the slot on when the thread ends; the pointer is cleared first,
    // so a use after that (a late destructor of the thread) takes a slot of
    // its own, which is then never handed on.
    struct Owner {
        Slot* s = nullptr;
        ~Owner() {
            t_mine = nullptr;
            if (s) s->taken.store(false, std::memory_order_release);
        }
    };

    [[gnu::noinline]] static Slot* Claim() {
        thread_local Owner own;
        Slot* mine = nullptr;
        for (Slot* s = Head->load(std::memory_order_acquire); s && !mine; s = s->next) {
            bool free = false;
            if (!s->taken.load(std::memory_order_relaxed) &&
                s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
                mine = s;
        }
        if (!mine) {
            mine = new Slot();
            Slot* h = Head->load(std::memory_order_relaxed);
            do {
                mine->next = h;
            } while (!Head->compare_exchange_weak(h, mine, std::memory_order_seq_cst, std::memory_order_relaxed));
        }
        if (!own.s) own.s = mine;  // else: past the thread's end, kept taken
        return t_mine = mine;
    }
};

// The calling thread's copy of a thread-local v, its address found once: the
// compiler would otherwise ask the dynamic TLS resolver (the library is
// loaded at run time) again at a later use within the same call. A function
// that answers ThreadOwn(t) is what a hot path calls once and passes on.
template <class T>
T& ThreadOwn(T& v) {
    T* p = &v;
    asm("" : "+r"(p));
    return *p;
}

}  // namespace zeqkit
