// Per-thread slots of a list that only grows: a thread takes a free slot (or
// adds one) at its first use and hands it on to a later thread when it ends;
// a slot is reused, never freed, so a walk of the list never meets freed
// memory. Slot is any type with `std::atomic<bool> taken` (true for a new
// slot) and `Slot* next`.
#pragma once

#include <atomic>

namespace zeqkit {

// The calling thread's hold on its slot (a thread_local of the user).
template <class Slot>
struct ThreadSlotOwner {
    Slot* s = nullptr;
    ~ThreadSlotOwner() {
        if (s) s->taken.store(false, std::memory_order_release);
    }
};

// The calling thread's slot of the list at head, taken at its first call.
template <class Slot>
Slot* ClaimThreadSlot(std::atomic<Slot*>& head, ThreadSlotOwner<Slot>& own) {
    if (own.s) return own.s;
    for (Slot* s = head.load(std::memory_order_acquire); s; s = s->next) {
        bool free = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            return own.s = s;
    }
    auto* s = new Slot();
    Slot* h = head.load(std::memory_order_relaxed);
    do {
        s->next = h;
    } while (!head.compare_exchange_weak(h, s, std::memory_order_seq_cst, std::memory_order_relaxed));
    return own.s = s;
}

}  // namespace zeqkit
