// A method of a user's class called per message or per cycle without the
// bound method the attribute read would build.
//
// KeptUserMethod finds what obj.name reads for an object of a class that
// reads attributes the generic way and holds a plain Python function under
// the name: the function itself, called with the object as its first
// argument (what the bound method's call does). The function found for a
// class is remembered by the class's version tag (the first kTags class
// states met; later ones are looked up at each call): the interpreter gives
// a class a new tag whenever an attribute of it or of a base is assigned, so
// a replaced method, an override in a derived class or a changed base is
// found anew. The object's own dictionary still comes first, as for any
// function of the class (a non-data descriptor): an attribute the object
// holds under the name is answered as it is. Anything else (a class with its
// own attribute access, a descriptor that is not a plain function) is read
// by name. The functions remembered are kept for the life of the process.
//
// Pure C API; each object is a module's, kept in its module state.
#pragma once

#include <zeqkit/classcall.hpp>

#include <Python.h>

#include <atomic>

namespace zeqkit {

class KeptUserMethod {
public:
    static constexpr int kTags = 8;

    // name: interned, kept by the caller for the life of the process.
    void Bind(PyObject* name) { m_name = name; }
    PyObject* Name() const { return m_name; }

    // What obj.name reads: 1 with *fn the class's function remembered
    // (borrowed: kept for the life of the process, so our own pair of count
    // writes around the call is left out; the call itself still counts the
    // function for its frame) or 2 with *fn the class's function
    // as a new reference, either to be called with obj first; 0 with *fn the
    // attribute as read (a new reference), or null when obj has nothing
    // under the name; -1 with an error set.
    int Find(PyObject* obj, PyObject** fn) {
        *fn = nullptr;
        PyTypeObject* t = Py_TYPE(obj);
        if (t->tp_getattro == PyObject_GenericGetAttr) {
            const unsigned int tag = VersionTag(t);
            PyObject* f = nullptr;
            int found = 1;
            if (tag != 0)
                if (const Entry* e = m_entries.Find(tag)) f = e->fn;
            if (!f) {
                found = 2;
                PyObject* d = _PyType_LookupRef(t, m_name);
                if (!d || !PyFunction_Check(d)) {
                    Py_XDECREF(d);
                    return Read(obj, fn);
                }
                // The look-up stands for the tag it ran under.
                if (tag != 0 && VersionTag(t) == tag)
                    m_entries.Remember(Entry{tag, d}, d);
                f = d;
            }
            // The object's own attribute wins over the class's function.
            const int own = OwnAttr(obj, fn);
            if (own != 0) {
                if (found == 2) Py_DECREF(f);
                return own < 0 ? -1 : 0;
            }
            *fn = f;
            return found;
        }
        return Read(obj, fn);
    }

    // obj.name(*args) for args[1..nargs] (args[0] free for obj): a new
    // reference, or null with an error set. missing: what a missing or None
    // attribute answers (a new reference).
    template <class Missing>
    PyObject* Call(PyObject* obj, PyObject** argv, size_t nargs, PyObject* kwnames, Missing missing) {
        PyObject* fn = nullptr;
        const int r = Find(obj, &fn);
        if (r < 0) return nullptr;
        if (!fn) return missing();
        if (r == 1) {
            argv[0] = obj;
            return PyObject_Vectorcall(fn, argv, nargs + 1, kwnames);
        }
        PyObject* res;
        if (r == 2) {
            argv[0] = obj;
            res = PyObject_Vectorcall(fn, argv, nargs + 1, kwnames);
        } else if (fn == Py_None) {
            res = missing();
        } else {
            res = PyObject_Vectorcall(fn, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        }
        Py_DECREF(fn);
        return res;
    }

private:
    struct Entry {
        unsigned int tag = 0;
        PyObject* fn = nullptr;
    };

    int Read(PyObject* obj, PyObject** fn) const {
        return PyObject_GetOptionalAttr(obj, m_name, fn) < 0 ? -1 : 0;
    }
    // The object's own attribute under the name: 1 (*fn set), 0 none, -1 error.
    int OwnAttr(PyObject* obj, PyObject** fn) const { return zeqkit::OwnAttr(obj, m_name, fn); }

    PyObject* m_name = nullptr;
    TagEntries<Entry, kTags> m_entries;
};

}  // namespace zeqkit
