// Internal declarations of the log manager's state record (logadmindata.cpp:
// the record, its native state and table; logadmindata_counter.cpp: the
// counter mapping `counter` answers). See logadmindata.cpp for the design and
// its locks.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

namespace logadmindata {

// ------------------------------------------------------------ counters

constexpr int kMinKey = -128;
constexpr int kMaxKey = 127;
constexpr int kKeys = kMaxKey - kMinKey + 1;

// One atomic count per key; a key is present once written. Shared between
// the record's state and the mapping objects handed out by `counter`, which
// may outlive the record.
struct Counters {
    std::atomic<long long> count[kKeys]{};
    std::atomic<unsigned char> present[kKeys]{};

    static bool InRange(long key) { return key >= kMinKey && key <= kMaxKey; }
    static int Index(long key) { return static_cast<int>(key - kMinKey); }

    void Add(int key, long long n) {
        count[Index(key)].fetch_add(n, std::memory_order_relaxed);
        present[Index(key)].store(1, std::memory_order_release);
    }
    void Set(int key, long long v) {
        count[Index(key)].store(v, std::memory_order_relaxed);
        present[Index(key)].store(1, std::memory_order_release);
    }
    bool Has(int key) const { return present[Index(key)].load(std::memory_order_acquire) != 0; }
    long long Get(int key) const { return Has(key) ? count[Index(key)].load(std::memory_order_relaxed) : 0; }
    void Remove(int key) {
        present[Index(key)].store(0, std::memory_order_release);
        count[Index(key)].store(0, std::memory_order_relaxed);
    }
    void Clear() {
        for (int k = kMinKey; k <= kMaxKey; ++k) Remove(k);
    }
};

// ------------------------------------------------------------ the counter mapping

// The type of the mapping, made once at load (logadmindata_counter.cpp).
extern PyType_Spec kCounterSpec;

// A new live view of the counts c, of the type made from kCounterSpec.
PyObject* NewCounterView(PyTypeObject* type, const std::shared_ptr<Counters>& c);

}  // namespace logadmindata
