// Internal declarations of the module tasktools, shared by its source files
// (one library). Everything here belongs to this one module.
#pragma once

#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

// Binds the fast-call arguments of a C function to the parameter names
// given into the local array a (the first nreq required).
#define ZEQ_ARGS(fname, nreq, ...)                                       \
    PyObject* a[std::initializer_list<const char*>{__VA_ARGS__}.size()]; \
    if (!zeqkit::BindArgs(fname, {__VA_ARGS__}, nreq, args, nargs, kwnames, a)) return nullptr;

namespace tasktools {

namespace py = pybind11;

// Objects of other modules, resolved once while the module loads and kept for
// the life of the process.
struct Imports {
    PyObject* isEnumBitFlagSet = nullptr;  // _EBitMask.IsEnumBitFlagSet
    PyObject* addEnumBitFlag = nullptr;    // _EBitMask.AddEnumBitFlag
    PyObject* bitMaskNone = nullptr;       // _EBitMask.eNone
    PyObject* isInstance = nullptr;        // _BaseTools._IsInstance
    PyObject* lcCompID = nullptr;          // _ELcCompID
    zeqkit::CodeReport report;             // fatal reports by code alone
};
extern Imports imp;
// The text database of the module's texts (the XTask API function names).
extern zeqkit::TextDb texts;

using zeqkit::Bool;

// The enum.unique decorator of the enumerations.
inline py::object Unique() { return zeqkit::StdAttr("enum", "unique"); }

// Integer value of an enumeration member (the members are ints).
inline bool MemberValue(PyObject* self, long& v) {
    v = PyLong_AsLong(self);
    return !(v == -1 && PyErr_Occurred());
}

// The task enumerations (task types, rights, resources, phases, contexts,
// feasibility, bookmarks, execution steps, services, runnable types and the
// XTask API identifiers and tags).
void DefineEnums(py::module_& m);

// Thread start and pre-run delay, the run-progress, self-check and runnable
// API enumerations, the mask operations of the tag enumerations and the two
// API guides (tasktools_guides.cpp). Runs after DefineEnums.
void DefineThreadStartAndApiGuides(py::module_& m);

}  // namespace tasktools
