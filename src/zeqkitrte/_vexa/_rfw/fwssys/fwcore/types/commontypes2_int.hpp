// Internal header of the module commontypes2 (the object model): the
// module state and the helpers its sections share. Each section lives in
// a source of its own (commontypes2_<section>.cpp); commontypes2.cpp holds
// the shared set-up and the module's start-up.
#pragma once

#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace ct2 {

namespace py = pybind11;
using zeqkit::IsInstance;
using zeqkit::LookUp;
using zeqkit::Truth;
using zeqkit::Guard;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;
using zeqkit::AddMethod;


constexpr const char* kModLogPort = "_rfw.fwssys.fwcore.logging.logport";
constexpr const char* kModBaseTools = "_rfw.fwssys.fwcore.base.basetools";

// Interpreter objects fixed when the module is loaded.
struct Refs {
    py::object CommonDefines, FwIntEnum, EPPVersion;
    py::object EFwErrorCode;
    py::object CoreTDbEngine, ECoreTextID;
    py::object rlogport;
    // Code-only reports: on the direct path (object bases, owner-protected
    // objects), and through the outside report port (profile base, atomic
    // integer, bit-mask helpers, serialiser).
    zeqkit::CodeReport reportV, reportR;
    py::object IntFlag, pyInt, pyList;
    PyObject* flagAnd = nullptr;  // the enumeration's own __and__ of IntFlag (kept)
    py::object pickleDumps, pickleLoads, pickleDump, pickleLoad;
    py::object osPathDirname, builtinOpen;
    ClassHandle AbsObject, AbsSlotsObject, AOCommon;
    ClassHandle EProfileType, EValidationStatus, AbsFwProfile, EBitMask, SerDes;
    // The initialised mark's slot of _AbsSlotsObject and its descriptor
    // (held strongly), for reading the mark of an object of that layout.
    zeqkit::Slot markSlot;
    PyObject* markDescr = nullptr;
    PyTypeObject* atomicIntType = nullptr;  // _AtomicInteger
    PyObject* one = nullptr;                // 1
};
extern zeqkit::ModuleState<Refs> refs;

// The names the object bases work with: the texts fetched from the text
// database at load (the initialised mark and the hook names looked up on an
// object) and the fixed names under which the hooks are called.
struct Names {
    PyObject* mark = nullptr;         // text of ePreDefinedMethod_CleanedUp: "_bCleanedUp"
    PyObject* cleanUpStd = nullptr;   // text of ePreDefinedMethod_CleanUp: "_CleanUp"
    PyObject* cleanUpProt = nullptr;  // text of ePreDefinedMethod_CleanUpByOwnerRequest
    PyObject* toStringHook = nullptr; // text of ePreDefinedMethod_ToString: "_ToString"
    PyObject* fixedCleanUp = nullptr;
    PyObject* fixedCleanUpProt = nullptr;
    PyObject* fixedToString = nullptr;
    bool stdIsFixed = false, protIsFixed = false, toStringIsFixed = false;
    PyObject* ToString = nullptr;  // "ToString"
    PyObject* strEmpty = nullptr;  // _CommonDefines._STR_EMPTY
};
extern Names hookNames;

// The text database (see zeqkit/text.hpp).
extern zeqkit::TextDb texts;

// Texts read on frequent paths: fetched at the first use that finds them in
// the text database and kept (the database's texts never change once it is
// created; while it is not, the empty text comes back and is not kept).
struct CachedText {
    const char* id;
    std::atomic<PyObject*> text{nullptr};
    py::object Get() {
        PyObject* t = text.load(std::memory_order_acquire);
        if (t) return py::reinterpret_borrow<py::object>(t);
        py::object fresh = texts.Raw(id);
        if (!PyUnicode_Check(fresh.ptr()) || PyUnicode_GET_LENGTH(fresh.ptr()) == 0) return fresh;
        PyObject* expected = nullptr;
        PyObject* mine = fresh.inc_ref().ptr();
        if (!text.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
            Py_DECREF(mine);
            return py::reinterpret_borrow<py::object>(expected);
        }
        return fresh;
    }
};
extern CachedText g_txtValue;
extern CachedText g_txtName;
extern CachedText g_txtFmt006;
extern CachedText g_txtFmt011;

py::object Module(std::atomic<PyObject*>& slot, const char* name);
py::object LogPort();
py::object BaseTools();

// Reporting type check: a plain instance test; only when it fails the base
// tools are asked, so that they report the bad use (their answer is then
// False as well).
bool CheckInstance(py::handle obj, py::handle cls);

// Shared by the object bases and the owner-protected objects.
int Mark(PyObject* self, PyObject** value);
int ObjInit(PyObject* self);
int CleanUpImpl(PyObject* self, PyObject* methodName);
void CreateMarkLocks();

// The sections, in the order the module defines them.
void DefineObjectBases(py::module_& m);
void DefineProtected(py::module_& m, const char* name, py::handle base, const char* refusalCode);
void DefineProfile(py::module_& m);
void DefineAtomicInteger(py::module_& m);
void DefineBitMask(py::module_& m);
void DefineSerDes(py::module_& m);

}  // namespace ct2
