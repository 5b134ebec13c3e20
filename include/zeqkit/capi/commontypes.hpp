// Native table of module commontypes (published as its module attribute
// _CAPI): the native making of enumeration classes and of their members
// (enumbuild.hpp) and of plain classes (classmaker.hpp), for the libraries
// that do not carry that code themselves. ClassBuilder takes it once commontypes is loaded (it never
// imports it for this), and the metaclass's own way before. Pure C API;
// keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kEnumBuildApiVersion = 2;
inline constexpr const char* kEnumBuildApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes._CAPI";
inline constexpr const char* kEnumBuildModule = "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes";

struct EnumBuildApi {
    int version;
    // Build(meta, name, bases, ns, kwds, n, names, values): the enumeration
    // class of the body ns (as the metaclass meta called with name, bases, ns
    // and the keywords kwds, a dictionary, makes it: natively where the class
    // is of the usual kind), with the n members held back from the body
    // installed in order (values[i] null: the member numbered
    // automatically). A new reference, or null with an exception set.
    PyObject* (*Build)(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns, PyObject* kwds,
                       Py_ssize_t n, const char* const* names, PyObject* const* values);
    // MakeClass(meta, name, bases, ns): the class type.__new__(meta, name,
    // bases, ns) makes (for meta type: type(name, bases, ns)), natively
    // where it is of the usual kind. A new reference, or null with an
    // exception set.
    PyObject* (*MakeClass)(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns);
};

inline constexpr ApiKey<EnumBuildApi> kEnumBuildApiKey{kEnumBuildModule, kEnumBuildApiName, kEnumBuildApiVersion};

}  // namespace zeqkit::capi
