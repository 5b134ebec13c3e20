// Per-thread slots of a list that only grows: a thread takes a free slot (or
// adds one) at its first use and hands it on to a later thread when it ends;
// a slot is reused, never freed, so a walk of the list never meets freed
// memory. Slot is any type with `std::atomic<bool> taken` (true for a new
// slot) and `Slot* next`.
//
// The calling thread's slot is kept in a plain per-thread pointer (constant
// initialised, nothing to destroy), so a use reaches it with one
// thread-local access; the hand-back when the thread ends is registered
// once, when the slot is taken, with the C++ runtime's thread-exit list
// (what a thread_local with a destructor uses), so the pointer is the only
// thread-local datum: a library's thread-local block stays small. The
// loader keeps the blocks of libraries loaded at run time in its spare
// static room while they fit (512 bytes for all of them together, by
// default), where a read is one load instead of a call of the resolver's
// dynamic path (see cmake/zeqkit.cmake): a per-thread record of any size
// belongs in a slot, not in a thread_local of its own. Where the room has
// run out, each thread-local access is a call, so a hot path reads the slot
// once and passes it on. A slot that has a member `owner` is told which
// thread took it (pthread_self(), a fork child's thread keeps its
// parent's); one that has TakenOver() is told when another thread takes it
// over.
#pragma once

#include <pthread.h>

#include <atomic>

// The C++ runtime's thread-exit list (declared by <cxxabi.h> too) and this
// library's handle for it (declared as the compiler declares it itself).
extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*) noexcept;
extern void* __dso_handle;

namespace zeqkit {

// The slots of the list at *Head for the threads of one library (Head: a
// distinct object per list).
template <class Slot, std::atomic<Slot*>* Head>
struct ThreadSlots {
    static inline thread_local constinit Slot* t_mine = nullptr;

    // The calling thread's slot, taken at its first call.
    [[gnu::always_inline]] static Slot* Mine() {
        Slot* s = t_mine;
        return s ? s : Claim();
    }

private:
    // Hands the slot on when the thread ends; the pointer is cleared first,
    // so a use after that (a late destructor of the thread) takes a slot of
    // its own again.
    static void HandBack(void* p) noexcept {
        t_mine = nullptr;
        static_cast<Slot*>(p)->taken.store(false, std::memory_order_release);
    }

    [[gnu::noinline]] static Slot* Claim() {
        Slot* mine = nullptr;
        for (Slot* s = Head->load(std::memory_order_acquire); s && !mine; s = s->next) {
            bool free = false;
            if (!s->taken.load(std::memory_order_relaxed) &&
                s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
                mine = s;
        }
        const bool added = !mine;
        if (added) mine = new Slot();
        if constexpr (requires { mine->TakenOver(); })
            if (!added) mine->TakenOver();
        if constexpr (requires { mine->owner; }) mine->owner.store(pthread_self(), std::memory_order_relaxed);
        if (added) {
            Slot* h = Head->load(std::memory_order_relaxed);
            do {
                mine->next = h;
            } while (!Head->compare_exchange_weak(h, mine, std::memory_order_seq_cst, std::memory_order_relaxed));
        }
        // (The C library aborts rather than fail here.) Past the thread's end
        // (its exit list run already) it may never run: the slot then stays
        // taken, never freed.
        (void)__cxa_thread_atexit(&HandBack, mine, &__dso_handle);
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
