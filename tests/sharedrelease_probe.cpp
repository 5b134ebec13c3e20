// Preloaded into the interpreter: counts, by type name, the releases of
// references to objects another thread owns (the interpreter's
// _Py_DecRefShared, an atomic write on a line other threads write too).
// Every release made through the exported call is seen: the extension
// modules' and the interpreter's own, as its library reaches the call through
// its PLT too. SharedReleases(name) answers the count so far.
#include <Python.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kSlots = 4096;
struct Slot {
    std::atomic<const char*> name{nullptr};
    std::atomic<long> n{0};
};
Slot table[kSlots];
using Release = void (*)(PyObject*);
std::atomic<Release> real{nullptr};

void Count(const char* name) {
    std::size_t h = (reinterpret_cast<std::uintptr_t>(name) >> 3) % kSlots;
    for (int i = 0; i < kSlots; ++i, h = (h + 1) % kSlots) {
        const char* seen = table[h].name.load(std::memory_order_acquire);
        if (!seen && table[h].name.compare_exchange_strong(seen, name)) seen = name;
        if (seen == name) {
            table[h].n.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace

extern "C" {

void _Py_DecRefShared(PyObject* o) {
    Release r = real.load(std::memory_order_acquire);
    if (!r) {
        r = reinterpret_cast<Release>(dlsym(RTLD_NEXT, "_Py_DecRefShared"));
        real.store(r, std::memory_order_release);
    }
    Count(Py_TYPE(o)->tp_name);
    r(o);
}

__attribute__((visibility("default"))) long SharedReleases(const char* name) {
    long n = 0;
    for (const Slot& s : table) {
        const char* t = s.name.load(std::memory_order_acquire);
        if (t && std::strcmp(t, name) == 0) n += s.n.load(std::memory_order_relaxed);
    }
    return n;
}

}  // extern "C"
