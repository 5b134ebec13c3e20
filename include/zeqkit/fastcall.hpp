// Helpers for functions written directly against the interpreter's C API
// (vectorcall / METH_FASTCALL | METH_KEYWORDS), used where a call sits on a
// hot path and the binding library's dispatch would cost too much.
// Shared by many modules; keeps no state of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

// A METH_FASTCALL(|METH_KEYWORDS) function as the PyCFunction a method table
// entry holds.
#define ZEQ_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

namespace zeqkit {

// Binds fast-call arguments to the parameter names given, in order: the
// first nargs slots from the positional arguments, the rest by keyword.
// Parameters left unbound stay null. Raises the interpreter's usual
// TypeError for too many, unknown, doubled or missing required arguments.
inline bool BindArgs(const char* fname, std::initializer_list<const char*> names, std::size_t nRequired,
                     PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    const std::size_t n = names.size();
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zu given)", fname, n,
                     n == 1 ? "" : "s", nargs);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            std::size_t idx = 0;
            bool found = false;
            for (const char* name : names) {
                if (PyUnicode_EqualToUTF8(key, name)) {
                    found = true;
                    break;
                }
                ++idx;
            }
            if (!found) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                return false;
            }
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
                return false;
            }
            out[idx] = args[nargs + static_cast<std::size_t>(j)];
        }
    }
    std::size_t i = 0;
    for (const char* name : names) {
        if (i >= nRequired) break;
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, name, i + 1);
            return false;
        }
        ++i;
    }
    return true;
}

// Owning reference to an interpreter object (a minimal smart pointer that
// needs no binding library).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* stolen) : m_p(stolen) {}
    static Ref Borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(m_p); }
    PyObject* get() const { return m_p; }
    PyObject* release() {
        PyObject* p = m_p;
        m_p = nullptr;
        return p;
    }
    explicit operator bool() const { return m_p != nullptr; }

private:
    PyObject* m_p = nullptr;
};

// Runs a body written with the binding library's objects inside a function
// of the C API and turns its exceptions into the interpreter's error state.
template <typename F>
PyObject* Guard(F&& f) {
    try {
        pybind11::object r = f();
        return r.release().ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// A reference kept for the life of the interpreter.
inline PyObject* Keep(pybind11::object o) { return o.release().ptr(); }

// An interned attribute name, kept for the life of the interpreter.
inline PyObject* Intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw pybind11::error_already_set();
    return o;
}

}  // namespace zeqkit
