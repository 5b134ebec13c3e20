// A guard-page allocator for small C++ objects, loaded first (LD_PRELOAD) by
// a test: once GuardOn() is called, every global operator new of the given
// size gets a page of its own, and its operator delete makes that page
// inaccessible for good, so a later read of the freed object faults at once
// instead of reading what the heap left there.
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kPages = 8192;  // each page is a mapping of its own while in use
std::atomic<std::size_t> g_size{0};   // 0: off
std::atomic<std::size_t> g_next{0};
std::atomic<char*> g_pool{nullptr};
std::atomic<std::size_t> g_missed{0};  // allocations of the size left to malloc: the pages ran out

bool Pooled(void* p) {
    char* const b = g_pool.load(std::memory_order_acquire);
    return b && static_cast<char*>(p) >= b && static_cast<char*>(p) < b + kPage * kPages;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GuardOn(std::size_t size) {
    void* p = mmap(nullptr, kPage * kPages, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return -1;
    g_pool.store(static_cast<char*>(p), std::memory_order_release);
    g_size.store(size, std::memory_order_release);
    return 0;
}

// Whether p is an object given a page here, and how many allocations of the
// guarded size fell back to malloc: a caller checks that the objects it
// means to guard are served here, and that none went unguarded.
extern "C" __attribute__((visibility("default"))) int Guarded(const void* p) {
    return Pooled(const_cast<void*>(p)) ? 1 : 0;
}
extern "C" __attribute__((visibility("default"))) std::size_t Missed() { return g_missed.load(); }

__attribute__((visibility("default"))) void* operator new(std::size_t n) {
    if (n && n == g_size.load(std::memory_order_acquire)) {
        const std::size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
        char* const p = g_pool.load(std::memory_order_acquire) + i * kPage;
        if (i < kPages && mprotect(p, kPage, PROT_READ | PROT_WRITE) == 0) return p;
        g_missed.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

__attribute__((visibility("default"))) void operator delete(void* p) noexcept {
    if (!p) return;
    if (Pooled(p)) {
        mprotect(p, kPage, PROT_NONE);  // never handed out again
        return;
    }
    std::free(p);
}

__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
