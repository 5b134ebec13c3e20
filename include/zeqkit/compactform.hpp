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

#include <cstring>
#include <stdexcept>
#include <string>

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

// 64-bit little-endian integers of a body.
inline void PutInt(std::string& out, long long v) {
    const unsigned long long u = static_cast<unsigned long long>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}
inline bool GetInt(const unsigned char*& p, const unsigned char* end, long long& v) {
    if (end - p < 8) return false;
    unsigned long long u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<unsigned long long>(p[i]) << (8 * i);
    p += 8;
    v = static_cast<long long>(u);
    return true;
}

// An exact int that fits 64 bits: 1 (v set), 0 (another value), -1 error.
inline int ExactInt(PyObject* o, long long& v) {
    if (!PyLong_CheckExact(o)) return 0;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return 0;
    if (v == -1 && PyErr_Occurred()) return -1;
    return 1;
}

// A frame under construction: Begin, the body appended to the string, End.
inline std::string Begin(const std::string& prefix) {
    std::string out = prefix;
    out.append(4, '\0');
    return out;
}
// The finished frame as bytes (new reference), or null with an error set.
inline PyObject* End(std::string& out, const std::string& prefix) {
    const std::size_t len = out.size() - prefix.size() - 4;
    if (len > 0xffffffffu) {
        PyErr_SetString(PyExc_OverflowError, "compact body too large");
        return nullptr;
    }
    for (int i = 0; i < 4; ++i) out[prefix.size() + i] = static_cast<char>((len >> (8 * i)) & 0xff);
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
    std::size_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::size_t>(b[prefix.size() + i]) << (8 * i);
    if (len != size - frame) return false;
    p = b + prefix.size() + 4;
    end = p + len;
    return true;
}

}  // namespace zeqkit::compact
