// Attribute names on hot paths.
//
// ZEQ_NAME("name") is the interned name as a pybind11 handle, made once per
// call site on first use (KeptOnce: one atomic read afterwards) and kept for
// the life of the interpreter, so that
// obj.attr(ZEQ_NAME("x")) looks the attribute up without building a string
// per call.
//
// NameOf("name") is the same interned name found by its text in a table of
// the library (for a name that reaches a function as a C string): a hash of
// the text and one compare, no lock. Why it matters without the interpreter
// lock: the interpreter's cache of type attributes is keyed by the name
// object, so a look-up by a freshly built string always misses it and takes
// the interpreter-wide type lock instead; threads that look names up this way
// take turns on that lock. Every module is linked so that the C API's
// look-ups by C string (obj.attr("x") of pybind11 among them) go through this
// table as well (src/support/attrnames.cpp).
//
// The table only holds interned strings, which the interpreter keeps anyway;
// a name that does not fit (the table is full, or the text is not ASCII)
// answers null and the caller builds the string as before.
#pragma once

#include <zeqkit/fastcall.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#define ZEQ_NAME(s)                                                                     \
    ([]() -> ::pybind11::handle {                                                       \
        static constinit std::atomic<PyObject*> kept{nullptr};                          \
        return ::zeqkit::KeptOnce(kept, [] { return ::zeqkit::Intern(s); });             \
    }())

// ZEQ_KWNAMES("a", "b") is the tuple of those interned keyword names for a
// vectorcall, made once per call site and kept: a call with keywords builds
// no names, list or dictionary of its own (pybind11's keyword call does).
#define ZEQ_KWNAMES(...)                                                                \
    ([]() -> PyObject* {                                                                \
        static constinit std::atomic<PyObject*> kept{nullptr};                          \
        return ::zeqkit::KeptOnce(kept, [] { return ::zeqkit::KwNames({__VA_ARGS__}); }); \
    }())

namespace zeqkit {

// The tuple of the interned names, kept for the life of the interpreter.
inline PyObject* KwNames(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) throw pybind11::error_already_set();
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(Intern(n)));
    return t;
}

namespace names_detail {

// Every library has its own table, and the pages of it that names hash to
// become resident: 512 slots (4 KiB) hold half again the names the busiest
// module looks up by text (about 250 over a framework run; most modules look
// up fewer than 64), where 1,024 kept two or three pages resident in each of
// the 130-odd libraries. A name past kMaxUsed is looked up as before, only
// without the cache hit.
inline constexpr std::size_t kSlots = 512;  // a power of two
inline constexpr std::size_t kProbes = 32;
inline constexpr int kMaxUsed = static_cast<int>(kSlots * 3 / 4);

struct Table {
    std::atomic<PyObject*> slot[kSlots] = {};
    std::atomic<int> used{0};
};
inline Table& TheTable() {
    static Table t;  // kept for the process: its strings are interned for good
    return t;
}

}  // namespace names_detail

// The interned name of the ASCII text s (a borrowed reference kept for the
// life of the process), or null without an error when the table does not
// take it.
inline PyObject* NameOf(const char* s) {
    using namespace names_detail;
    std::uint64_t h = 1469598103934665603ull;
    std::size_t n = 0;
    for (; s[n]; ++n) {
        const auto c = static_cast<unsigned char>(s[n]);
        if (c >= 0x80) return nullptr;
        h = (h ^ c) * 1099511628211ull;
    }
    Table& t = TheTable();
    for (std::size_t k = 0; k < kProbes; ++k) {
        std::atomic<PyObject*>& slot = t.slot[(h + k) & (kSlots - 1)];
        PyObject* o = slot.load(std::memory_order_acquire);
        if (!o) {
            if (t.used.load(std::memory_order_relaxed) >= kMaxUsed) return nullptr;
            PyObject* fresh = PyUnicode_InternFromString(s);
            if (!fresh) {
                PyErr_Clear();  // the caller's own way reports the failure
                return nullptr;
            }
            PyObject* expected = nullptr;
            if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                t.used.fetch_add(1, std::memory_order_relaxed);
                return fresh;
            }
            Py_DECREF(fresh);
            o = expected;
        }
        if (PyUnicode_IS_COMPACT_ASCII(o) && static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) == n &&
            std::memcmp(PyUnicode_DATA(o), s, n) == 0)
            return o;
    }
    return nullptr;
}

// The name s as a string object: the interned one of the table, or a new
// string when the table does not take it. A new reference, or null with an
// error set.
inline PyObject* NameRef(const char* s) {
    PyObject* o = NameOf(s);
    return o ? Py_NewRef(o) : PyUnicode_FromString(s);
}

}  // namespace zeqkit
