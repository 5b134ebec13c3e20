// The frame of a compact byte form: a message model's own encoding of its
// objects that stays a valid pickle of this process.
//
// A module whose messages travel as bytes inside the process (the
// dispatcher serialises each message once and every receiver restores its
// own copy) may write its own classes in a form of its own instead of one
// generic pickle: no class is looked up by name, no reduce machinery runs.
// To every unpickler the bytes still are a pickle: the call of one restore
// function of the module (named by module and qualified name) with the body
// as its one bytes argument, so whoever unpickles them gets the object. The
// module's own reader takes the body straight out of the frame.
//
// Layout: prefix (protocol 5, the restore function's module and name, the
// BINBYTES opcode), 4 bytes of body length (little-endian), the body,
// trailer (TUPLE1, REDUCE, STOP). The body starts with the module's mark.
//
// Shared by several modules; keeps no state of its own (the prefix lives in
// the module that uses it).
#pragma once

#include <Python.h>

#include <zeqkit/capi/coremessage.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/compactint.hpp>
#include <zeqkit/dictwatch.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/slotaccess.hpp>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeqkit::compact {

inline constexpr char kTrailer[3] = {'\x85', 'R', '.'};

// The prefix of the frame for the restore function module.qualname.
inline std::string MakePrefix(const std::string& module, const std::string& qualname) {
    if (module.size() > 255 || qualname.size() > 255) throw std::runtime_error("name too long for a compact frame");
    std::string out = "\x80\x05";
    out += '\x8c';
    out += static_cast<char>(module.size());
    out += module;
    out += '\x8c';
    out += static_cast<char>(qualname.size());
    out += qualname;
    out += '\x93';
    out += 'B';
    return out;
}

// The bytes of a frame under construction, on the builder's stack. Each
// byte, integer and string is written straight into the room (an append is
// a compare and a copy, no library call); a small message's frame fits the
// room inside the object, a larger one moves to the heap once it outgrows it.
class Frame {
public:
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::size_t size() const { return m_size; }
    const char* data() const { return m_data; }
    char& operator[](std::size_t i) { return m_data[i]; }
    // Inlined at each call: a constant length is copied by plain stores.
    [[gnu::always_inline]] void push_back(char c) {
        if (m_size == m_cap) [[unlikely]]
            Grow(1);
        m_data[m_size++] = c;
    }
    [[gnu::always_inline]] void append(const char* b, std::size_t n) {
        if (m_cap - m_size < n) [[unlikely]]
            Grow(n);
        std::memcpy(m_data + m_size, b, n);
        m_size += n;
    }
    // Cuts the frame back to n bytes, or extends it to n (zero bytes added).
    void resize(std::size_t n) {
        if (n > m_size) {
            if (n - m_size > m_cap - m_size) Grow(n - m_size);
            std::memset(m_data + m_size, 0, n - m_size);
        }
        m_size = n;
    }

private:
    static constexpr std::size_t kInline = 512;  // a small message's whole frame
    [[gnu::noinline, gnu::cold]] void Grow(std::size_t more) {
        const std::size_t want = m_size + more;
        const std::size_t cap = want > 2 * m_cap ? want : 2 * m_cap;
        std::unique_ptr<char[]> room(new char[cap]);
        std::memcpy(room.get(), m_data, m_size);
        m_heap = std::move(room);
        m_data = m_heap.get();
        m_cap = cap;
    }
    char m_inline[kInline];
    char* m_data = m_inline;
    std::size_t m_size = 0;
    std::size_t m_cap = kInline;
    std::unique_ptr<char[]> m_heap;  // the room once it outgrew m_inline
};
static_assert(sizeof(Frame) == capi::kCoreMessageFrameSize && alignof(Frame) == alignof(std::size_t),
              "the frame's layout is part of the message table: bump kCoreMessageApiVersion with its size");

// 64-bit little-endian integers of a body. The value's bytes are put in
// that order with one copy (a byte swap first on a big-endian machine).
[[gnu::always_inline]] inline void LittleEndian(char* b, long long v) {
    unsigned long long u = static_cast<unsigned long long>(v);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
    std::memcpy(b, &u, sizeof u);
}
[[gnu::always_inline]] inline void PutInt(Frame& out, long long v) {
    char b[8];
    LittleEndian(b, v);
    out.append(b, sizeof b);  // one append: the bytes are put together first
}
// A tag byte and the integer after it, in one append.
[[gnu::always_inline]] inline void PutTagInt(Frame& out, unsigned char tag, long long v) {
    char b[9];
    b[0] = static_cast<char>(tag);
    LittleEndian(b + 1, v);
    out.append(b, sizeof b);
}
// Overwrites the 8 bytes at `at` (a place PutInt made) with v.
inline void SetInt(Frame& out, std::size_t at, long long v) { LittleEndian(&out[at], v); }
[[gnu::always_inline]] inline bool GetInt(const unsigned char*& p, const unsigned char* end, long long& v) {
    if (end - p < 8) return false;
    unsigned long long u = 0;
    std::memcpy(&u, p, sizeof u);  // one load
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
    p += 8;
    v = static_cast<long long>(u);
    return true;
}

// An exact int that fits 64 bits: 1 (v set), 0 (another value), -1 error.
[[gnu::always_inline]] inline int ExactInt(PyObject* o, long long& v) {
    if (Py_ssize_t small = 0; CompactInt(o, small)) {  // one digit: no call
        v = static_cast<long long>(small);
        return 1;
    }
    if (!PyLong_CheckExact(o)) return 0;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return 0;
    if (v == -1 && PyErr_Occurred()) return -1;
    return 1;
}

// A frame under construction: Begin, the body appended, End.
inline void Begin(Frame& out, const std::string& prefix) {
    static constexpr char kNoLength[4] = {};
    out.append(prefix.data(), prefix.size());
    out.append(kNoLength, sizeof kNoLength);
}
// The finished frame as bytes (new reference), or null with an error set.
inline PyObject* End(Frame& out, const std::string& prefix) {
    const std::size_t len = out.size() - prefix.size() - 4;
    if (len > 0xffffffffu) {
        PyErr_SetString(PyExc_OverflowError, "compact body too large");
        return nullptr;
    }
    std::uint32_t n = static_cast<std::uint32_t>(len);
    if constexpr (std::endian::native == std::endian::big) n = __builtin_bswap32(n);
    std::memcpy(&out[prefix.size()], &n, sizeof n);  // little-endian, one store
    out.append(kTrailer, sizeof kTrailer);
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// The body inside bytes framed with prefix, or false.
inline bool Body(PyObject* bytes, const std::string& prefix, const unsigned char*& p, const unsigned char*& end) {
    const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
    const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
    const std::size_t frame = prefix.size() + 4 + sizeof kTrailer;
    if (prefix.empty() || size < frame || std::memcmp(b, prefix.data(), prefix.size()) != 0 ||
        std::memcmp(b + size - sizeof kTrailer, kTrailer, sizeof kTrailer) != 0)
        return false;
    std::uint32_t n = 0;
    std::memcpy(&n, b + prefix.size(), sizeof n);  // little-endian, one load
    if constexpr (std::endian::native == std::endian::big) n = __builtin_bswap32(n);
    const std::size_t len = n;
    if (len != size - frame) return false;
    p = b + prefix.size() + 4;
    end = p + len;
    return true;
}

// ---------------------------------------------------------------- plain values
//
// The plain values of a payload written natively instead of through the
// pickle module: None, bool, int (of any size), float, str, bytes and the
// exact dict, list and tuple of them. The reader rebuilds equal values of the
// same types. A value outside these (another type, a subclass, a string that
// does not encode, a container met twice, nesting deeper than
// kPlainDepth) is not carried: PutPlain answers 0 and the caller keeps its
// general way (the pickle, which also keeps shared containers shared).

enum PlainTag : unsigned char {
    kPNone = 0x40, kPFalse, kPTrue, kPInt, kPFloat, kPStr, kPBytes, kPDict, kPList, kPTuple, kPBigInt
};
inline constexpr int kPlainDepth = 32;

// The containers met so far (a container met twice is not carried); the
// first few kept inline, as a payload has only a few.
class PlainSeen {
public:
    bool Add(PyObject* o) {
        for (std::size_t i = 0; i < m_count; ++i)
            if (m_inline[i] == o) return false;
        for (PyObject* x : m_more)
            if (x == o) return false;
        if (m_count < kInline)
            m_inline[m_count++] = o;
        else
            m_more.push_back(o);
        return true;
    }

private:
    static constexpr std::size_t kInline = 8;
    PyObject* m_inline[kInline];  // the first m_count are set
    std::size_t m_count = 0;
    std::vector<PyObject*> m_more;
};

inline void PutRaw(Frame& out, const char* b, Py_ssize_t n) {
    PutInt(out, n);
    out.append(b, static_cast<std::size_t>(n));
}
// A tag byte, the length and the bytes.
[[gnu::always_inline]] inline void PutTagRaw(Frame& out, unsigned char tag, const char* b, Py_ssize_t n) {
    PutTagInt(out, tag, n);
    out.append(b, static_cast<std::size_t>(n));
}

// The items of a dict or a list as strong references, taken under the
// container's critical section (a dict's as key, value pairs) and given
// back at the end; a small container's kept inline.
class PlainItems {
public:
    explicit PlainItems(PyObject* v) {
        Py_BEGIN_CRITICAL_SECTION(v);
        const bool dict = PyDict_CheckExact(v);
        const std::size_t n = static_cast<std::size_t>(dict ? 2 * PyDict_GET_SIZE(v) : PyList_GET_SIZE(v));
        if (n > kInline) {
            m_more.resize(n);
            m_items = m_more.data();
        }
        if (dict) {
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *x = nullptr;
            while (m_size + 2 <= n && PyDict_Next(v, &pos, &k, &x)) {
                m_items[m_size++] = Py_NewRef(k);
                m_items[m_size++] = Py_NewRef(x);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) m_items[m_size++] = Py_NewRef(PyList_GET_ITEM(v, static_cast<Py_ssize_t>(i)));
        }
        Py_END_CRITICAL_SECTION();
    }
    ~PlainItems() {
        for (std::size_t i = 0; i < m_size; ++i) Py_DECREF(m_items[i]);
    }
    PlainItems(const PlainItems&) = delete;
    PlainItems& operator=(const PlainItems&) = delete;
    std::size_t size() const { return m_size; }
    PyObject* const* begin() const { return m_items; }
    PyObject* const* end() const { return m_items + m_size; }

private:
    static constexpr std::size_t kInline = 16;
    PyObject* m_inline[kInline];
    PyObject** m_items = m_inline;
    std::size_t m_size = 0;
    std::vector<PyObject*> m_more;
};

// Appends v when it is a plain value other than a container: 1, 0 (not a
// plain value), -1 with an error set; 2 for an exact dict, list or tuple
// (nothing appended). Calls no interpreter code. In a container's critical
// section (inSection), a string other than ASCII answers 2 too: its UTF-8
// form may be made now, under the string's own lock, and waiting for that
// lock would suspend the container's section.
inline int PutScalar(Frame& out, PyObject* v, bool inSection = false) {
    if (v == Py_None) return out.push_back(static_cast<char>(kPNone)), 1;
    if (v == Py_False) return out.push_back(static_cast<char>(kPFalse)), 1;
    if (v == Py_True) return out.push_back(static_cast<char>(kPTrue)), 1;
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyLong_Type) {
        long long n = 0;
        const int r = ExactInt(v, n);
        if (r < 0) return r;
        if (r > 0) {
            PutTagInt(out, kPInt, n);
            return 1;
        }
        // Beyond 64 bits: its two's complement bytes, little-endian.
        const Py_ssize_t size = PyLong_AsNativeBytes(v, nullptr, 0, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
        if (size < 0) return -1;
        PutTagInt(out, kPBigInt, size);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(size));
        if (PyLong_AsNativeBytes(v, &out[at], size, Py_ASNATIVEBYTES_LITTLE_ENDIAN) < 0) return -1;
        return 1;
    }
    if (t == &PyUnicode_Type) {
        if (PyUnicode_IS_ASCII(v)) {  // its characters are its UTF-8 bytes
            PutTagRaw(out, kPStr, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), PyUnicode_GET_LENGTH(v));
            return 1;
        }
        if (inSection) return 2;
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();  // lone surrogates: the pickle carries them
            return 0;
        }
        PutTagRaw(out, kPStr, s, n);
        return 1;
    }
    if (t == &PyFloat_Type) {
        const double d = PyFloat_AS_DOUBLE(v);
        long long bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        PutTagInt(out, kPFloat, bits);
        return 1;
    }
    if (t == &PyBytes_Type) {
        PutTagRaw(out, kPBytes, PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
        return 1;
    }
    return t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type ? 2 : 0;
}

// PutScalar with its usual cases written in place (None, the bools, an int
// of one digit, an ASCII string): a dictionary's keys and flat values need
// no call of their own. Answers as PutScalar.
[[gnu::always_inline]] inline int PutScalarInline(Frame& out, PyObject* v, bool inSection = false) {
    if (v == Py_None) return out.push_back(static_cast<char>(kPNone)), 1;
    if (v == Py_False) return out.push_back(static_cast<char>(kPFalse)), 1;
    if (v == Py_True) return out.push_back(static_cast<char>(kPTrue)), 1;
    if (Py_TYPE(v) == &PyUnicode_Type && PyUnicode_IS_ASCII(v)) {
        PutTagRaw(out, kPStr, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), PyUnicode_GET_LENGTH(v));
        return 1;
    }
    if (Py_ssize_t small = 0; CompactInt(v, small)) {
        PutTagInt(out, kPInt, static_cast<long long>(small));
        return 1;
    }
    return PutScalar(out, v, inSection);
}

// Appends the items of the exact dict or list v when each is a plain value
// other than a container, written as they are read in one critical section
// of v (a replacement of an item takes it, so the item stays alive
// meanwhile): 1, 0 (an item is not a plain value), -1 with an error set; 2
// for an item that is a container or a string other than ASCII (out as it
// was).
inline int PutFlat(Frame& out, PyObject* v, bool dict) {
    const std::size_t start = out.size();
    int r = 1;
    Py_BEGIN_CRITICAL_SECTION(v);
    if (dict) {
        // Its size stays while the section is held: no look past the last entry.
        Py_ssize_t left = PyDict_GET_SIZE(v);
        PutTagInt(out, kPDict, left);
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *x = nullptr;
        while (r == 1 && left-- > 0 && PyDict_Next(v, &pos, &k, &x)) {
            r = PutScalarInline(out, k, true);
            if (r == 1) r = PutScalarInline(out, x, true);
        }
    } else {
        PutTagInt(out, kPList, PyList_GET_SIZE(v));
        for (Py_ssize_t i = 0; r == 1 && i < PyList_GET_SIZE(v); ++i) r = PutScalarInline(out, PyList_GET_ITEM(v, i), true);
    }
    Py_END_CRITICAL_SECTION();
    if (r == 2) out.resize(start);
    return r;
}

// Whether v may be a plain value (its type is one of theirs).
inline bool PlainType(PyObject* v) {
    if (v == Py_None || v == Py_False || v == Py_True) return true;
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
           t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type;
}

inline int PutPlain(Frame& out, PyObject* v, PlainSeen& seen, int depth = 0);

// Appends the exact dict or list v (in seen already) item by item, each a
// plain value at depth + 1: as PutPlain answers. For one PutFlat answered 2.
inline int PutItems(Frame& out, PyObject* v, bool dict, PlainSeen& seen, int depth) {
    const PlainItems items(v);
    PutTagInt(out, dict ? kPDict : kPList, static_cast<long long>(dict ? items.size() / 2 : items.size()));
    for (PyObject* x : items) {
        const int r = PutPlain(out, x, seen, depth + 1);
        if (r <= 0) return r;
    }
    return 1;
}

// Appends the plain value v: 1, 0 (not a plain value), -1 with an error set.
inline int PutPlain(Frame& out, PyObject* v, PlainSeen& seen, int depth) {
    const int scalar = PutScalar(out, v);
    if (scalar != 2) return scalar;
    PyTypeObject* t = Py_TYPE(v);
    const bool dict = t == &PyDict_Type, list = t == &PyList_Type, tuple = t == &PyTuple_Type;
    if (!dict && !list && !tuple) return 0;
    if (depth >= kPlainDepth || !seen.Add(v)) return 0;
    if (tuple) {
        PutTagInt(out, kPTuple, PyTuple_GET_SIZE(v));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) {
            const int r = PutPlain(out, PyTuple_GET_ITEM(v, i), seen, depth + 1);
            if (r <= 0) return r;
        }
        return 1;
    }
    // A flat container (the usual payload) without a reference per item.
    const int flat = PutFlat(out, v, dict);
    return flat != 2 ? flat : PutItems(out, v, dict, seen, depth);
}

// The string of the n UTF-8 bytes s (a new reference): null with *bad set
// for bytes that do not decode, or with an error set.
inline PyObject* DecodeStr(const char* s, std::size_t n, bool* bad) {
    // One ASCII character: the interpreter's own string of it, as the
    // decoder answers it, without the decoder's checks.
    if (n == 1 && static_cast<unsigned char>(s[0]) < 0x80) return PyUnicode_FromOrdinal(static_cast<unsigned char>(s[0]));
    PyObject* u = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict");
    if (!u && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        *bad = true;
    }
    return u;
}

// The plain value of a tag other than a container's (p past the tag), as
// GetPlain answers it.
[[gnu::always_inline]] inline PyObject* GetScalar(unsigned char tag, const unsigned char*& p, const unsigned char* end,
                                                  bool* bad) {
    long long n = 0;
    switch (tag) {
        case kPNone: return Py_NewRef(Py_None);
        case kPFalse: return Py_NewRef(Py_False);
        case kPTrue: return Py_NewRef(Py_True);
        case kPInt:
            if (!GetInt(p, end, n)) return *bad = true, nullptr;
            return PyLong_FromLongLong(n);
        case kPFloat: {
            if (!GetInt(p, end, n)) return *bad = true, nullptr;
            double d = 0;
            std::memcpy(&d, &n, sizeof d);
            return PyFloat_FromDouble(d);
        }
        case kPStr:
        case kPBytes:
        case kPBigInt: {
            if (!GetInt(p, end, n) || n < 0 || n > end - p) return *bad = true, nullptr;
            const char* s = reinterpret_cast<const char*>(p);
            p += n;
            if (tag == kPBytes) return PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(n));
            if (tag == kPBigInt) {
                if (n == 0) return *bad = true, nullptr;
                return PyLong_FromNativeBytes(s, static_cast<std::size_t>(n), Py_ASNATIVEBYTES_LITTLE_ENDIAN);
            }
            return DecodeStr(s, static_cast<std::size_t>(n), bad);
        }
        default: return *bad = true, nullptr;
    }
}

inline bool ContainerTag(unsigned char tag) { return tag == kPDict || tag == kPList || tag == kPTuple; }

// The short ASCII keys of the dictionaries a reader rebuilds, kept as
// interned strings: a key met again is taken from here instead of being
// decoded (and hashed on insertion) anew. Interned strings are immortal in
// this build, so every reader thread shares them without reference counts.
// An entry is written once (from empty, by one compare-exchange) and never
// freed; a key that finds no free entry among its probes is decoded as
// before. Kept in the state of the module that reads the form.
class KeyStrings {
public:
    static constexpr std::size_t kMaxLen = 32;

    // The string of the n UTF-8 bytes s, as DecodeStr answers it.
    PyObject* Get(const char* s, std::size_t n, bool* bad) {
        if (n < 2 || n > kMaxLen) return DecodeStr(s, n, bad);  // the short ones are the interpreter's own
        const std::size_t h = Hash(s, n);
        for (std::size_t k = 0; k < kProbes; ++k) {
            std::atomic<PyObject*>& e = m_keys[(h + k) & (kSize - 1)];
            PyObject* u = e.load(std::memory_order_acquire);
            if (!u) return Enter(e, s, n, bad);
            if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(u)) == n && std::memcmp(PyUnicode_1BYTE_DATA(u), s, n) == 0)
                return Py_NewRef(u);
        }
        return DecodeStr(s, n, bad);
    }

private:
    static constexpr std::size_t kSize = 64;  // a power of two
    static constexpr std::size_t kProbes = 4;
    static std::size_t Hash(const char* s, std::size_t n) {
        std::size_t h = 2166136261u ^ n;
        for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
        return h;
    }
    // Decodes a key not met yet and enters it at e when it is ASCII and
    // interns as an immortal string (e taken by another thread meanwhile:
    // the key is answered all the same).
    static PyObject* Enter(std::atomic<PyObject*>& e, const char* s, std::size_t n, bool* bad) {
        PyObject* u = DecodeStr(s, n, bad);
        if (!u || !PyUnicode_IS_ASCII(u)) return u;
        PyUnicode_InternInPlace(&u);
        if (PyUnicode_CHECK_INTERNED(u) >= SSTATE_INTERNED_IMMORTAL) {
            PyObject* empty = nullptr;
            e.compare_exchange_strong(empty, u, std::memory_order_acq_rel);
        }
        return u;
    }

    std::atomic<PyObject*> m_keys[kSize] = {};  // interned, immortal; not counted
};

// The plain value at p (a new reference): null with *bad set for bytes not
// of this form, or with an error set.
// keys: the reader's known dictionary keys (null: none).
inline PyObject* GetPlain(const unsigned char*& p, const unsigned char* end, bool* bad, int depth = 0,
                          KeyStrings* keys = nullptr) {
    if (p == end || depth > kPlainDepth) return *bad = true, nullptr;
    const unsigned char tag = *p++;
    if (!ContainerTag(tag)) return GetScalar(tag, p, end, bad);
    long long n = 0;
    // An item that is no container is read here, without a call of its own.
    auto item = [&]() -> PyObject* {
        if (depth < kPlainDepth && p != end && !ContainerTag(*p)) {
            const unsigned char t = *p++;
            return GetScalar(t, p, end, bad);
        }
        return GetPlain(p, end, bad, depth + 1, keys);
    };
    // A dictionary's string key through the known keys.
    auto key = [&]() -> PyObject* {
        if (!keys || p == end || *p != kPStr) return item();
        ++p;
        long long len = 0;
        if (!GetInt(p, end, len) || len < 0 || len > end - p) return *bad = true, nullptr;
        const char* s = reinterpret_cast<const char*>(p);
        p += len;
        return keys->Get(s, static_cast<std::size_t>(len), bad);
    };
    // Every entry takes one byte at least: a count beyond the bytes left is not of this form.
    if (!GetInt(p, end, n) || n < 0 || n > end - p) return *bad = true, nullptr;
    const Py_ssize_t count = static_cast<Py_ssize_t>(n);
    PyObject* c = tag == kPDict ? PyDict_New() : (tag == kPList ? PyList_New(count) : PyTuple_New(count));
    if (!c) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* k = tag == kPDict ? key() : nullptr;
        if (tag == kPDict && !k) return Py_DECREF(c), nullptr;
        PyObject* x = item();
        if (!x) {
            Py_XDECREF(k);
            Py_DECREF(c);
            return nullptr;
        }
        if (tag == kPList) {
            PyList_SET_ITEM(c, i, x);
        } else if (tag == kPTuple) {
            PyTuple_SET_ITEM(c, i, x);
        } else {
            const int r = PyDict_SetItem(c, k, x);
            Py_DECREF(k);
            Py_DECREF(x);
            if (r < 0) return Py_DECREF(c), nullptr;
        }
    }
    return c;
}

// The items of a reduced object's state as a reader decodes them (new
// references it owns until they are handed on): up to kInline of them kept
// inline, a longer state (its length given at the start) put into its tuple
// at once. They go either straight into the fields of the new object
// (FillInto: the fields' own SetState, while the class keeps it) or into the
// state tuple for the class's __setstate__ (Tuple).
class StateItems {
public:
    static constexpr Py_ssize_t kInline = 16;

    // expected: the state's length when known beforehand (-1: at most kInline).
    explicit StateItems(Py_ssize_t expected = -1) {
        if (expected > kInline) m_tuple = PyTuple_New(expected);  // null: Failed
    }
    StateItems(const StateItems&) = delete;
    StateItems& operator=(const StateItems&) = delete;
    ~StateItems() {
        for (Py_ssize_t i = 0; i < m_n && !m_tuple; ++i) Py_DECREF(m_items[i]);
        Py_XDECREF(m_tuple);
    }

    // Whether the tuple of a long state could not be made (an error is set).
    bool Failed(Py_ssize_t expected) const { return expected > kInline && !m_tuple; }
    // Takes over x (a new reference). Past the room there is (the length
    // given at the start, else kInline) x is dropped: false with an error set.
    [[nodiscard]] bool Add(PyObject* x) {
        if (m_n >= (m_tuple ? PyTuple_GET_SIZE(m_tuple) : kInline)) {
            Py_DECREF(x);
            PyErr_SetString(PyExc_ValueError, "a state of more items than its room");
            return false;
        }
        if (m_tuple) PyTuple_SET_ITEM(m_tuple, m_n++, x);
        else m_items[m_n++] = x;
        return true;
    }
    // Hands the items to the fields of obj (new, not yet shared) when they
    // are a state of that many fields: true once done.
    bool FillInto(const SlotFields& f, PyObject* obj) {
        if (m_tuple || !f.Fill(obj, m_items, m_n)) return false;
        m_n = 0;
        return true;
    }
    // The state tuple (a new reference; null with an error set).
    PyObject* Tuple() {
        if (m_tuple) return Py_NewRef(m_tuple);
        PyObject* t = PyTuple_New(m_n);
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < m_n; ++i) PyTuple_SET_ITEM(t, i, m_items[i]);
        m_n = 0;
        return t;
    }
    // Restores obj (just made by its class's tp_new, not yet shared) from
    // the items, while its class keeps the members kept holds (bound by
    // SlotState::BindHooks): straight into its fields f (the fields whose
    // SetState the class held then; null: none), else through the kept
    // __setstate__; once the class has changed, through the __setstate__ it
    // finds now. 0, or -1 with an error set.
    int Restore(PyObject* obj, const KeptMembers& kept, const SlotFields* f) {
        // A __new__ put on the class may answer an object of another class:
        // neither the fields nor the kept members are its own.
        const bool holds = Py_IS_TYPE(obj, kept.Type()) && kept.Hold();
        if (f && holds && FillInto(*f, obj)) return 0;
        PyObject* state = Tuple();
        if (!state) return -1;
        constexpr int i = SlotState::kSetStateMember;
        PyObject* done = holds ? kept.CallMethod(i, obj, state) : PyObject_CallMethodOneArg(obj, kept.Name(i), state);
        Py_DECREF(state);
        if (!done) return -1;
        Py_DECREF(done);
        return 0;
    }

private:
    PyObject* m_items[kInline];
    Py_ssize_t m_n = 0;
    PyObject* m_tuple = nullptr;
};

// ---------------------------------------------------------------- plain objects
//
// An object of a plain class travels as its class's index in the writer
// module's table of such classes (this process only) and its instance
// dictionary as a plain value; the reader calls the class's tp_new without
// arguments and fills the new object's dictionary, as the unpickler does for
// the default reduction (NEWOBJ, BUILD). A class is plain while the pickle
// would take that default way: a heap class with a managed dictionary and no
// storage of its own beyond it, the reduction, state and new-argument hooks
// of object unchanged, no __setstate__, no reducer of its own in
// copyreg.dispatch_table, and the class found again under its module and
// qualified name (checked once, when it enters the table). Everything else
// keeps the pickle. Kept in the state of the module that writes the form.
//
// A reduced object is one whose class reduces it itself, as the framework's
// slot classes do (SlotFields::Reduce): its __reduce__ answers
// (copyreg.__newobj__, (its class,), a tuple state), and the class has a
// __setstate__, the reduction and new-argument hooks of object otherwise,
// no reducer in copyreg.dispatch_table and is found again by name. It travels
// as its class's index in a second table and its state, whose items are
// plain values or reduced objects again; the reader calls the class's tp_new
// without arguments and its __setstate__ with the state, as the unpickler
// does (NEWOBJ, BUILD). A class made known with its SlotState (its fields'
// reduction) has its state written straight from the object's fields while
// it keeps that __reduce__: the same bytes, without calling the member.
class PlainClasses {
public:
    static constexpr int kMax = 32;

    // At load: the hooks of object to compare with, copyreg's dispatch table
    // (watched with the count given, so that a class found without a
    // reducer there is not looked up again until the table changes).
    // 0, or -1 with a Python error set (the watch's warning raised); any
    // other failure throws.
    int Load(DictChangeCount watch = {}) {
        static const char* const kHooks[kHookCount] = {"__reduce_ex__", "__reduce__", "__getstate__",
                                                       "__getnewargs_ex__", "__getnewargs__", "__setstate__"};
        for (int i = 0; i < kHookCount; ++i) {
            m_hook[i] = PyUnicode_InternFromString(kHooks[i]);  // kept
            if (!m_hook[i]) throw std::runtime_error("no memory");
            m_objectHook[i] = _PyType_Lookup(&PyBaseObject_Type, m_hook[i]);  // object's own: immortal
        }
        m_dict = PyUnicode_InternFromString("__dict__");
        m_module = PyUnicode_InternFromString("__module__");
        m_qualname = PyUnicode_InternFromString("__qualname__");
        m_dot = PyUnicode_InternFromString(".");
        PyObject* copyreg = PyImport_ImportModule("copyreg");
        if (!copyreg || !m_dict || !m_module || !m_qualname || !m_dot) throw std::runtime_error("copyreg not loaded");
        m_dispatch = PyObject_GetAttrString(copyreg, "dispatch_table");  // kept
        m_newObj = PyObject_GetAttrString(copyreg, "__newobj__");       // kept
        Py_DECREF(copyreg);
        if (!m_newObj) throw std::runtime_error("no copyreg.__newobj__");
        if (!m_dispatch || !PyDict_Check(m_dispatch)) throw std::runtime_error("no copyreg.dispatch_table");
        m_empty = PyTuple_New(0);
        if (!m_empty) throw std::runtime_error("no memory");
        m_watch = watch;
        const int w = watch.Watch(m_dispatch);
        m_watched = w > 0;
        return w < 0 ? -1 : 0;
    }

    // The table index of o's class when o travels as a plain object: >= 0,
    // -2 (not a plain object), -1 with an error set.
    int IndexOf(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        const int n = m_count.load(std::memory_order_acquire);
        int i = 0;
        while (i < n && m_types[i].load(std::memory_order_acquire) != t) ++i;
        if (i == n) {
            const int plain = PlainClass(t);
            if (plain <= 0) return plain < 0 ? -1 : -2;
            i = Add(m_types, m_count, t);
            if (i < 0) return -2;
        } else if (!HooksStand(t, m_tag[i], [this](PyTypeObject* c) { return HooksPlain(c); })) {
            return -2;
        }
        const int reducer = Reducer(t, m_reducerKnown[i]);
        if (reducer != 0) return reducer < 0 ? -1 : -2;
        return i;
    }

    // Makes a class known whose __reduce__ is its fields' (see SlotState);
    // known again is known once. Before or after the class enters the table.
    void KnowSlotState(const SlotState& s) {
        if (!s.type || !s.reduce || !s.fields) return;
        PyMutexGuard hold(m_lock);  // leaf: compares and stores only
        for (int k = 0; k < m_knownCount; ++k)
            if (m_known[k].type == s.type) return;
        if (m_knownCount == kMaxKnown) return;  // its objects keep the call of the member
        m_known[m_knownCount++] = s;
        const int n = m_rcount.load(std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
            if (m_rtypes[i].load(std::memory_order_relaxed) == s.type) StateFieldsFor(i);
    }

    // Appends a plain object's body (its dictionary): 1, 0 (not carried),
    // -1 with an error set.
    int Put(Frame& out, PyObject* o, int index) {
        PyObject* d = PyObject_GenericGetDict(o, nullptr);
        if (!d) return -1;
        int r = PyDict_CheckExact(d) ? 1 : 0;
        if (r) {
            // An instance entry under a hook's name would be the pickle's.
            for (int i = 0; i < kHookCount && r; ++i) {
                const int has = PyDict_Contains(d, m_hook[i]);
                r = has < 0 ? -1 : !has;
            }
        }
        if (r > 0) {
            out.push_back(static_cast<char>(index));
            PlainSeen seen;
            r = PutPlain(out, d, seen);
        }
        Py_DECREF(d);
        return r;
    }

    // The plain object at p (a new reference): null with *bad set for
    // bytes not of this form, or with an error set.
    PyObject* Get(const unsigned char*& p, const unsigned char* end, bool* bad) const {
        if (p == end || *p >= m_count.load(std::memory_order_acquire)) return *bad = true, nullptr;
        PyTypeObject* t = m_types[*p++].load(std::memory_order_acquire);
        PyObject* state = GetPlain(p, end, bad, 0, &m_keys);
        if (!state) return nullptr;
        if (!PyDict_CheckExact(state)) {
            Py_DECREF(state);
            return *bad = true, nullptr;
        }
        PyObject* o = NewOfNoArgs(t, m_empty);
        if (o && PyDict_GET_SIZE(state) > 0 && Build(o, state) < 0) Py_CLEAR(o);
        Py_DECREF(state);
        return o;
    }

    // A reduced object's body (its class's index and its state): 1, 0 (not
    // a reduced object, or a state this form does not carry), -1 with an
    // error set.
    int PutReduced(Frame& out, PyObject* o, int depth = 0) {
        if (depth >= kPlainDepth) return 0;
        const int i = ReducedIndexOf(Py_TYPE(o));
        if (i < 0) return i == -1 ? -1 : 0;
        const bool kept = m_rkept[i].Hold();
        // The fields' own reduction: its state read straight from them.
        if (const SlotFields* f = m_rfields[i].load(std::memory_order_acquire); f && kept) {
            PutTagInt(out, static_cast<unsigned char>(i), 1 + f->count());
            PyObject* mark = f->StateMark(o);  // True, False or None
            int r = PutFlag(out, mark) ? 1 : PutItem(out, mark, depth);
            PyObject* x[SlotFields::kMax];
            f->GetAll(o, x);
            for (int k = 0; r > 0 && k < f->count(); ++k)
                if (!PutFlag(out, x[k])) r = PutItem(out, x[k], depth);
            for (int k = 0; k < f->count(); ++k) Py_DECREF(x[k]);
            return r;
        }
        PyObject* red = kept ? m_rkept[i].CallMethod(SlotState::kReduceMember, o)
                             : PyObject_CallMethodNoArgs(o, m_hook[kReduce]);
        if (!red) return -1;
        int r = 0;
        if (PyTuple_CheckExact(red) && PyTuple_GET_SIZE(red) == 3 && PyTuple_GET_ITEM(red, 0) == m_newObj) {
            PyObject* args = PyTuple_GET_ITEM(red, 1);
            PyObject* state = PyTuple_GET_ITEM(red, 2);
            if (PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
                PyTuple_GET_ITEM(args, 0) == reinterpret_cast<PyObject*>(Py_TYPE(o)) && PyTuple_CheckExact(state)) {
                PutTagInt(out, static_cast<unsigned char>(i), PyTuple_GET_SIZE(state));
                r = 1;
                for (Py_ssize_t k = 0; r > 0 && k < PyTuple_GET_SIZE(state); ++k)
                    r = PutItem(out, PyTuple_GET_ITEM(state, k), depth);
            }
        }
        Py_DECREF(red);
        return r;
    }

    // The reduced object at p (a new reference): null with *bad set for
    // bytes not of this form, or with an error set.
    PyObject* GetReduced(const unsigned char*& p, const unsigned char* end, bool* bad, int depth = 0) const {
        if (depth > kPlainDepth || p == end || *p >= m_rcount.load(std::memory_order_acquire))
            return *bad = true, nullptr;
        const int index = *p++;
        PyTypeObject* t = m_rtypes[index].load(std::memory_order_acquire);
        long long n = 0;
        if (!GetInt(p, end, n) || n < 0 || n > end - p) return *bad = true, nullptr;
        StateItems items(static_cast<Py_ssize_t>(n));
        if (items.Failed(static_cast<Py_ssize_t>(n))) return nullptr;
        for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(n); ++k) {
            PyObject* x = GetItem(p, end, bad, depth);
            if (!x || !items.Add(x)) return nullptr;
        }
        PyObject* o = NewOfNoArgs(t, m_empty);
        if (o && items.Restore(o, m_rkept[index], m_sfields[index].load(std::memory_order_acquire)) < 0) Py_CLEAR(o);
        return o;
    }

private:
    static constexpr int kHookCount = 6;
    static constexpr int kReduce = 1;
    static constexpr int kSetState = 5;
    // An item of a reduced object's state: a plain value, or a reduced object.
    enum ItemTag : unsigned char { kItemPlain = 0, kItemReduced = 1 };

    // One item of a reduced object's state at p, with its tag (a new
    // reference): null with *bad set for bytes not of this form, or with an
    // error set.
    PyObject* GetItem(const unsigned char*& p, const unsigned char* end, bool* bad, int depth) const {
        if (p == end || *p > kItemReduced) return *bad = true, nullptr;
        const bool plain = *p++ == kItemPlain;
        if (plain && p != end && *p >= kPNone && *p <= kPTrue) {  // a mark or flag (immortal)
            PyObject* x = Py_NewRef(*p == kPNone ? Py_None : *p == kPTrue ? Py_True : Py_False);
            ++p;
            return x;
        }
        return plain ? GetPlain(p, end, bad, 0, &m_keys) : GetReduced(p, end, bad, depth + 1);
    }

    // Appends x with its tag when it is a mark or a flag (None, True,
    // False: its two bytes), written in place: whether it was one.
    [[gnu::always_inline]] static bool PutFlag(Frame& out, PyObject* x) {
        if (x != Py_None && x != Py_False && x != Py_True) return false;
        const char b[2] = {static_cast<char>(kItemPlain),
                           static_cast<char>(x == Py_None ? kPNone : x == Py_True ? kPTrue : kPFalse)};
        out.append(b, sizeof b);
        return true;
    }

    // Appends one item of a state with its tag (a plain value if it is one):
    // 1, 0 (not carried), -1 with an error set.
    int PutItem(Frame& out, PyObject* x, int depth) {
        if (PutFlag(out, x)) return 1;
        const std::size_t mark = out.size();
        // A flat dict or list (a payload's container) needs no record of
        // the containers met; one that is not goes on item by item, its
        // flat scan not repeated.
        const bool dict = PyDict_CheckExact(x);
        if (dict || PyList_CheckExact(x)) {
            out.push_back(static_cast<char>(kItemPlain));
            int r = PutFlat(out, x, dict);
            if (r == 2) {
                PlainSeen seen;
                r = seen.Add(x) ? PutItems(out, x, dict, seen, 0) : 0;
            }
            if (r != 0) return r;
            out.resize(mark);
        } else if (PlainType(x)) {
            out.push_back(static_cast<char>(kItemPlain));
            PlainSeen seen;
            const int r = PutPlain(out, x, seen);
            if (r != 0) return r;
            out.resize(mark);
        }
        out.push_back(static_cast<char>(kItemReduced));
        return PutReduced(out, x, depth + 1);
    }

    // Under m_lock: records the fields of reduced class i when the class is
    // known and held the known __reduce__ (for the writer) or __setstate__
    // (for the reader) when it entered the table.
    void StateFieldsFor(int i) {
        PyTypeObject* t = m_rtypes[i].load(std::memory_order_relaxed);
        for (int k = 0; k < m_knownCount; ++k) {
            const SlotState::Matched m = m_known[k].Match(t, m_rkept[i]);
            if (m.reduce) m_rfields[i].store(m.reduce, std::memory_order_release);
            if (m.setState) m_sfields[i].store(m.setState, std::memory_order_release);
        }
    }

    // The index of class t in the table of reduced classes: >= 0, -2 (not
    // such a class), -1 with an error set.
    int ReducedIndexOf(PyTypeObject* t) {
        const int n = m_rcount.load(std::memory_order_acquire);
        int i = 0;
        while (i < n && m_rtypes[i].load(std::memory_order_acquire) != t) ++i;
        if (i == n) {
            const int reduced = ReducedClass(t);
            if (reduced <= 0) return reduced < 0 ? -1 : -2;
            i = Add(m_rtypes, m_rcount, t, m_rkept);
            if (i < 0) return -2;
        } else if (!HooksStand(t, m_rtag[i], [this](PyTypeObject* c) { return ReducedHooks(c); })) {
            return -2;
        }
        const int reducer = Reducer(t, m_rreducerKnown[i]);
        if (reducer != 0) return reducer < 0 ? -1 : -2;
        return i;
    }

    // Whether copyreg's dispatch table holds a reducer for t: 1, 0, -1 with
    // an error set; the answer kept in known while the table's change count
    // stays (DictAnswer).
    int Reducer(PyTypeObject* t, const DictAnswer& known) const {
        return known.Get(m_watched ? m_watch.changes : nullptr, m_dispatch,
                         [&] { return PyDict_Contains(m_dispatch, reinterpret_cast<PyObject*>(t)); });
    }

    // Whether t reduces its objects itself: object's __reduce_ex__ and
    // new-argument hooks, a __reduce__ and a __setstate__ of its own.
    bool ReducedHooks(PyTypeObject* t) const {
        for (int i = 0; i < kHookCount; ++i) {
            PyObject* found = _PyType_Lookup(t, m_hook[i]);  // compared only
            const bool own = i == kReduce || i == kSetState;
            if (own ? (!found || found == m_objectHook[i]) : (i != 2 && found != (i < kObjectHooks ? m_objectHook[i] : nullptr)))
                return false;
        }
        return true;
    }

    // 1 a class of reduced objects, 0 not, -1 with an error set.
    int ReducedClass(PyTypeObject* t) const {
        if (!t->tp_new || !ReducedHooks(t)) return 0;
        return FoundByName(t);
    }
    static constexpr int kObjectHooks = 3;  // the first three are object's; the others are absent

    // Whether the known class t still has the hooks check asks for. They
    // are looked up again only after the class changed (a new version tag):
    // a tag once checked (kept in checked) stands for them.
    template <class Check>
    static bool HooksStand(PyTypeObject* t, std::atomic<unsigned int>& checked, Check check) {
        const unsigned int tag = VersionTag(t);
        if (tag != 0 && tag == checked.load(std::memory_order_acquire)) return true;
        if (!check(t)) return false;
        if (tag != 0 && tag == VersionTag(t)) checked.store(tag, std::memory_order_release);
        return true;
    }

    // Whether t finds object's reduction hooks and none of the others.
    bool HooksPlain(PyTypeObject* t) const {
        for (int i = 0; i < kHookCount; ++i)
            if (_PyType_Lookup(t, m_hook[i]) != (i < kObjectHooks ? m_objectHook[i] : nullptr)) return false;
        return true;
    }

    // 1 plain, 0 not, -1 with an error set.
    int PlainClass(PyTypeObject* t) const {
        const unsigned long need = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT;
        if ((t->tp_flags & need) != need || t->tp_basicsize != PyBaseObject_Type.tp_basicsize ||
            t->tp_itemsize != 0 || !t->tp_new || !HooksPlain(t))
            return 0;
        return FoundByName(t);
    }

    // Whether the class is what its module answers under its qualified name
    // (the pickle's test of a class it writes by name): 1, 0, -1.
    int FoundByName(PyTypeObject* t) const {
        PyObject* cls = reinterpret_cast<PyObject*>(t);
        PyObject *mod = nullptr, *qual = nullptr, *cur = nullptr, *parts = nullptr;
        int r = -1;
        if (PyObject_GetOptionalAttr(cls, m_module, &mod) >= 0 && PyObject_GetOptionalAttr(cls, m_qualname, &qual) >= 0) {
            r = 0;
            if (mod && qual && PyUnicode_CheckExact(mod) && PyUnicode_CheckExact(qual)) {
                cur = PyImport_Import(mod);
                parts = cur ? PyUnicode_Split(qual, m_dot, -1) : nullptr;
                r = parts ? 1 : -1;
            }
            for (Py_ssize_t i = 0; r == 1 && i < PyList_GET_SIZE(parts); ++i) {
                PyObject* name = PyList_GET_ITEM(parts, i);
                PyObject* next = nullptr;
                if (PyUnicode_CompareWithASCIIString(name, "<locals>") == 0) r = 0;
                else if (PyObject_GetOptionalAttr(cur, name, &next) < 0) r = -1;
                else if (!next) r = 0;
                Py_SETREF(cur, next);
            }
            if (r == 1 && cur != cls) r = 0;
        }
        if (r < 0 && PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();  // not found: the pickle reports it
            r = 0;
        }
        Py_XDECREF(cur);
        Py_XDECREF(parts);
        Py_XDECREF(mod);
        Py_XDECREF(qual);
        return r;
    }

    // Enters t (kept for the process): its index, or -1 when the table is full.
    // (types, count: the table of plain or of reduced classes; kept, for the
    // reduced ones: the reduction and state hooks t has now, called
    // directly while t keeps them.)
    int Add(std::atomic<PyTypeObject*> (&types)[kMax], std::atomic<int>& count, PyTypeObject* t,
            KeptMembers* kept = nullptr) {
        PyMutexGuard hold(m_lock);  // leaf: compares, stores and the class's own look-ups only
        const int n = count.load(std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
            if (types[i].load(std::memory_order_relaxed) == t) return i;
        if (n == kMax) return -1;
        if (kept) {
            // Both are found (a reduced class); the look-ups take no lock of ours.
            try {
                SlotState::BindHooks(kept[n], t);
            } catch (const std::exception&) {
                return -1;  // not entered: the pickle carries its objects
            }
        }
        types[n].store(reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t))),
                       std::memory_order_relaxed);
        if (kept) StateFieldsFor(n);
        count.store(n + 1, std::memory_order_release);
        return n;
    }

    // The unpickler's BUILD of a dictionary state: the class's __setstate__
    // when it has gained one since, else every entry stored in the object's
    // __dict__, string keys interned. 0, or -1 with an error set.
    int Build(PyObject* o, PyObject* state) const {
        if (_PyType_Lookup(Py_TYPE(o), m_hook[kHookCount - 1])) {  // compared only
            PyObject* done = PyObject_CallMethodOneArg(o, m_hook[kHookCount - 1], state);
            Py_XDECREF(done);
            return done ? 0 : -1;
        }
        PyObject* d = PyObject_GetAttr(o, m_dict);
        if (!d) return -1;
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        int r = 0;
        while (r == 0 && PyDict_Next(state, &pos, &k, &v)) {  // state is this reader's own
            Py_INCREF(k);
            if (PyUnicode_CheckExact(k)) PyUnicode_InternInPlace(&k);
            r = PyObject_SetItem(d, k, v);
            Py_DECREF(k);
        }
        Py_DECREF(d);
        return r;
    }

    std::atomic<PyTypeObject*> m_types[kMax] = {};
    std::atomic<unsigned int> m_tag[kMax] = {};
    DictAnswer m_reducerKnown[kMax];  // see Reducer
    std::atomic<int> m_count{0};
    std::atomic<PyTypeObject*> m_rtypes[kMax] = {};
    std::atomic<unsigned int> m_rtag[kMax] = {};
    DictAnswer m_rreducerKnown[kMax];
    KeptMembers m_rkept[kMax];
    std::atomic<const SlotFields*> m_rfields[kMax] = {};  // a known class's fields (see KnowSlotState)
    std::atomic<const SlotFields*> m_sfields[kMax] = {};  // and those filled by the reader
    std::atomic<int> m_rcount{0};
    mutable KeyStrings m_keys;  // the dictionary keys the reader met
    static constexpr int kMaxKnown = 8;
    SlotState m_known[kMaxKnown];  // under m_lock
    int m_knownCount = 0;
    PyMutex m_lock{};
    PyObject* m_hook[kHookCount] = {};
    PyObject* m_objectHook[kHookCount] = {};
    PyObject* m_dict = nullptr;
    PyObject* m_module = nullptr;
    PyObject* m_qualname = nullptr;
    PyObject* m_dot = nullptr;
    PyObject* m_dispatch = nullptr;
    DictChangeCount m_watch;  // of m_dispatch, while m_watched (both set once by Load)
    bool m_watched = false;
    PyObject* m_newObj = nullptr;
    PyObject* m_empty = nullptr;
};

}  // namespace zeqkit::compact
