// The count of a dictionary's changes, kept by a dictionary watcher. A
// watcher carries no context, so each count is a plain function, a counter
// and the watcher id taken for that function, which the module using it
// defines once, at namespace scope, with ZEQKIT_DICT_CHANGE_COUNT(name);
// name() answers all three.
//
// The interpreter calls the watcher before each change of the dictionary,
// inside the dictionary's critical section. An answer read from the
// dictionary in that critical section, together with the count, therefore
// stands while the count stays what it was: a later change moves the count
// first.
#pragma once
#include <Python.h>

#include <atomic>

namespace zeqkit {

struct DictChangeCount {
    static constexpr int kUntaken = -1;  // no watcher id asked for yet
    static constexpr int kNone = -2;     // none was left (reported then)

    std::atomic<unsigned long long>* changes = nullptr;
    PyDict_WatchCallback counter = nullptr;
    std::atomic<int>* id = nullptr;  // the counter's watcher id, taken once and kept

    // Watches d with the counter: 1 when d is watched from now on, 0 when it
    // is not (the count then stands for nothing), -1 with an error set (the
    // warning that no watcher id is left raised).
    int Watch(PyObject* d) const {
        if (!changes || !counter || !id || !d || !PyDict_Check(d)) return 0;
        bool none = false;  // no id was left for this counter just now
        int w = id->load(std::memory_order_acquire);
        if (w == kUntaken) {
            // The interpreter's table of watchers has no lock of its own:
            // the ids this package takes are taken one at a time, in the
            // critical section of the interpreter's module table (a take
            // of other code is not serialised with them).
            PyObject* const modules = PyImport_GetModuleDict();
            Py_BEGIN_CRITICAL_SECTION(modules);
            w = id->load(std::memory_order_acquire);
            if (w == kUntaken) {
                w = PyDict_AddWatcher(counter);
                if (w < 0) {
                    PyErr_Clear();
                    w = kNone;
                    none = true;
                }
                id->store(w, std::memory_order_release);
            }
            Py_END_CRITICAL_SECTION();
        }
        if (none && PyErr_WarnEx(PyExc_RuntimeWarning,
                                 "no dictionary watcher id is left: a dictionary's changes go uncounted and it is "
                                 "looked up at every use",
                                 1) < 0)
            return -1;
        if (w < 0) return 0;
        // The watch bit lives in the dictionary's version tag, which every
        // change writes anew under the dictionary's lock: set it under that
        // lock too, or a change meanwhile drops it.
        int r = 0;
        Py_BEGIN_CRITICAL_SECTION(d);
        r = PyDict_Watch(w, d);
        Py_END_CRITICAL_SECTION();
        if (r < 0) PyErr_Clear();  // a valid id of ours on a dict: not expected
        return r == 0 ? 1 : 0;
    }
};

// One answer (0 or 1) about a watched dictionary d, kept with the count of
// d's changes it was read at: ask() runs in d's critical section with the
// count read there first, and its answer stands while the count stays (as
// count + 1 beside the answer, so that nothing stands before the first
// ask). An unwatched d (changes null) is asked every time; a failure (-1,
// an error set) is not kept.
class DictAnswer {
public:
    template <class Ask>
    int Get(const std::atomic<unsigned long long>* changes, PyObject* d, Ask&& ask) const {
        if (!changes) return ask();
        const unsigned long long seen = m_seen.load(std::memory_order_acquire);
        if ((seen >> 1) == changes->load(std::memory_order_acquire) + 1) return static_cast<int>(seen & 1);
        int r = 0;
        Py_BEGIN_CRITICAL_SECTION(d);
        const unsigned long long count = changes->load(std::memory_order_acquire);
        r = ask();
        if (r >= 0) m_seen.store(((count + 1) << 1) | (r ? 1 : 0), std::memory_order_release);
        Py_END_CRITICAL_SECTION();
        return r;
    }

private:
    mutable std::atomic<unsigned long long> m_seen{0};
};

}  // namespace zeqkit

#define ZEQKIT_DICT_CHANGE_COUNT(name)                                                       \
    namespace {                                                                              \
    std::atomic<unsigned long long> name##Changes{0};                                        \
    std::atomic<int> name##Id{::zeqkit::DictChangeCount::kUntaken};                          \
    int name##Counter(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {                  \
        name##Changes.fetch_add(1, std::memory_order_acq_rel);                               \
        return 0;                                                                            \
    }                                                                                        \
    ::zeqkit::DictChangeCount name() { return {&name##Changes, &name##Counter, &name##Id}; } \
    }
