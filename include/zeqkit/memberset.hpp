// A set of members of one enum class, compared by identity. Hot paths that
// ask an enum member one of its boolean properties (state.isRunning,
// result._isScrNOK, ...) or compare it with a named member ask the set
// instead: which members hold the properties is asked of the enum once, at
// the loading module's load, so the answers stay the enum's own. Anything
// that is not exactly a member of the enum's class is left to the caller,
// which asks the object as before.
//
// A MemberSet lives in the loading module's state; the header keeps no state
// of its own.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <zeqkit/compactint.hpp>
#include <zeqkit/slotaccess.hpp>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace zeqkit {

class MemberSet {
public:
    // The members of enumCls for which any of props is true, and the members
    // named in names.
    void Load(pybind11::handle enumCls, std::initializer_list<const char*> props,
              std::initializer_list<const char*> names = {}) {
        namespace py = pybind11;
        m_type = reinterpret_cast<PyTypeObject*>(enumCls.ptr());
        for (py::handle member : enumCls) {
            bool in = false;
            for (const char* p : props) in = in || py::bool_(member.attr(p));
            if (in) Add(member);
        }
        for (const char* n : names) Add(enumCls.attr(n));
    }
    // Every member of enumCls.
    void LoadAll(pybind11::handle enumCls) {
        m_type = reinterpret_cast<PyTypeObject*>(enumCls.ptr());
        for (pybind11::handle member : enumCls) Add(member);
    }

    // 1 when x is one of the members, 0 when x is another member of the
    // enum's class, -1 when x is not exactly of that class.
    int Holds(PyObject* x) const {
        if (!m_type || Py_TYPE(x) != m_type) return -1;
        return std::find(m_members.begin(), m_members.end(), x) != m_members.end() ? 1 : 0;
    }

    // Whether x is one of the members, by its address alone: x is not
    // touched, so it may be a pointer read without a reference that another
    // thread has since given back. A member found is alive (the set keeps it).
    bool Kept(const PyObject* x) const { return std::find(m_members.begin(), m_members.end(), x) != m_members.end(); }

private:
    void Add(pybind11::handle member) {
        if (Py_TYPE(member.ptr()) != m_type) throw pybind11::type_error("not a member of the enum's own class");
        m_members.push_back(Py_NewRef(member.ptr()));  // kept for the life of the interpreter
    }

    PyTypeObject* m_type = nullptr;
    std::vector<PyObject*> m_members;
};

// The same question for an int enum whose members have the values 0..63
// (a task's states), answered by one look-up instead of a search: each
// member is kept under its value and the set is a mask of values. Holds
// answers as MemberSet::Holds does: an object of exactly the enum's class
// that is not the member kept under its value (made without the enum, with
// a member's value) is another object of the class, not in the set.
class MemberBits {
public:
    static constexpr int kValues = 64;

    // The members of enumCls for which any of props is true.
    // (MemberSet::Load's question, each member kept under its value)
    void Load(pybind11::handle enumCls, std::initializer_list<const char*> props) {
        namespace py = pybind11;
        m_type = reinterpret_cast<PyTypeObject*>(enumCls.ptr());
        for (py::handle member : enumCls) {
            const int v = Py_TYPE(member.ptr()) == m_type ? ValueOf(member.ptr()) : -1;
            if (v < 0) throw py::type_error("not a member of an int enum with the values 0..63");
            bool in = false;
            for (const char* p : props) in = in || py::bool_(member.attr(p));
            if (in) m_mask |= 1ull << v;
            if (!m_byValue[v]) m_byValue[v] = Py_NewRef(member.ptr());  // kept for the life of the interpreter
        }
    }

    // 1 when x is one of the members, 0 when x is another object of the
    // enum's class, -1 when x is not exactly of that class.
    int Holds(PyObject* x) const {
        if (!m_type || Py_TYPE(x) != m_type) return -1;
        const int v = ValueOf(x);
        return v >= 0 && m_byValue[v] == x && ((m_mask >> v) & 1) ? 1 : 0;
    }

private:
    // The value of an int of 0..63 (-1 for anything else).
    static int ValueOf(PyObject* x) {
        Py_ssize_t v = 0;
        return CompactIntOfAnyClass(x, v) && v >= 0 && v < kValues ? static_cast<int>(v) : -1;
    }

    PyTypeObject* m_type = nullptr;
    PyObject* m_byValue[kValues] = {};
    unsigned long long m_mask = 0;
};

// The value of slot sl of self as Slot::GetOrNone answers it. A value that
// is one of set's members is taken by one atomic read of the slot, without
// self's lock: the set keeps the member alive whatever the slot holds by the
// time the reference is taken. (A task's own thread reads such records
// several times a message; each lock would pull away the object's header,
// which the threads that send to the task keep refcounting.)
inline PyObject* GetMemberOrNone(const Slot& sl, PyObject* self, const MemberSet& set) {
    PyObject* v = sl.Borrow(self);  // compared only, until found kept
    if (v && set.Kept(v)) return Py_NewRef(v);
    return sl.GetOrNone(self);
}

}  // namespace zeqkit
