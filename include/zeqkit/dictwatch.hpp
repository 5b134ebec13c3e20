// The count of a dictionary's changes, kept by a dictionary watcher. A
// watcher carries no context, so each count is a plain function and a
// counter that the module using it defines once, at namespace scope, with
// ZEQKIT_DICT_CHANGE_COUNT(name); name() answers both.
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
    std::atomic<unsigned long long>* changes = nullptr;
    PyDict_WatchCallback counter = nullptr;

    // Watches d with the counter: whether d is watched from now on (no
    // error is left set either way; unwatched, the count stands for nothing).
    bool Watch(PyObject* d) const {
        if (!changes || !counter || !d || !PyDict_Check(d)) return false;
        const int id = PyDict_AddWatcher(counter);
        const bool watched = id >= 0 && PyDict_Watch(id, d) == 0;
        if (PyErr_Occurred()) PyErr_Clear();
        return watched;
    }
};

}  // namespace zeqkit

#define ZEQKIT_DICT_CHANGE_COUNT(name)                                                   \
    namespace {                                                                          \
    std::atomic<unsigned long long> name##Changes{0};                                    \
    int name##Counter(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {              \
        name##Changes.fetch_add(1, std::memory_order_acq_rel);                           \
        return 0;                                                                        \
    }                                                                                    \
    ::zeqkit::DictChangeCount name() { return {&name##Changes, &name##Counter}; }        \
    }
