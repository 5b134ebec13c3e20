// Native entry points of the log-redirection modules.
//
// Every printed line of the process passes through the courier, which builds
// a log record, hands it to a sink or to the redirection service and cleans
// it up. To keep that path in plain C++ the modules logitem, rdoutlets and
// logrdcourier publish a table of functions in a capsule (module attribute
// _CAPI); a module that needs them imports the module as usual and reads the
// table at its own load. No module links against another: the table is found
// through the import system only.
//
// Every function works on any object: records, colours and sinks of the
// exact classes are served natively, anything else through its attributes,
// just as an interpreter-level caller would see it.
#pragma once

#include <pybind11/pybind11.h>

namespace zeqkit::logrd {

inline constexpr int kLogItemApiVersion = 1;
inline constexpr const char* kLogItemApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logitem._CAPI";

struct LogItemApi {
    int version;
    PyTypeObject* itemType;  // _LogItem
    PyObject* rpType;        // _IRDLogRP
    // _LogItem(rec, color_=color, logType_=type); a new reference, null on error.
    PyObject* (*New)(PyObject* rec, PyObject* color, PyObject* type);
    // The properties _recToStr, _recColor, _recType of a record; new references.
    PyObject* (*RecToStr)(PyObject* rec);
    PyObject* (*RecColor)(PyObject* rec);
    PyObject* (*RecType)(PyObject* rec);
    // rec._CleanUp(); 0, or -1 with an error set.
    int (*CleanUp)(PyObject* rec);
    // t.isError of a record type; 1, 0, or -1 with an error set.
    int (*IsErrorType)(PyObject* t);
    // c.isColor of a colour; 1, 0, or -1 with an error set.
    int (*IsColor)(PyObject* c);
    // The escape sequence of a colour member with isColor true (borrowed),
    // null for anything else; never sets an error.
    PyObject* (*ColorSequence)(PyObject* c);
    // The reset sequence, the code of END (borrowed).
    PyObject* endSequence;
    // The members NONE of the colours and LR_FREE of the record types (borrowed).
    PyObject* colorNone;
    PyObject* typeFree;
};

inline constexpr int kOutletsApiVersion = 1;
inline constexpr const char* kOutletsApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets._CAPI";

struct OutletsApi {
    int version;
    PyObject* consoleSinkType;  // _ConsoleSink
    // sink.Flush(rec) for one record, result dropped; 0, or -1 with an error set.
    int (*FlushOne)(PyObject* sink, PyObject* rec);
};

inline constexpr int kCourierApiVersion = 1;
inline constexpr const char* kCourierApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logrdcourier._CAPI";

struct CourierApi {
    int version;
    // _LogRDCourier._GetInstance()._PutLR(lrec, color_=color, logType_=type);
    // color and type may be null for their defaults. 0, or -1 with an error set.
    int (*PutLR)(PyObject* lrec, PyObject* color, PyObject* type);
};

// Publishes a module's table as its attribute _CAPI (the table lives as long
// as the module's library).
template <typename Api>
void PublishApi(PyObject* module, Api* api, const char* capsuleName) {
    PyObject* cap = PyCapsule_New(api, capsuleName, nullptr);
    if (!cap) throw pybind11::error_already_set();
    const int rc = PyObject_SetAttrString(module, "_CAPI", cap);
    Py_DECREF(cap);
    if (rc < 0) throw pybind11::error_already_set();
}

// Reads the table a module publishes; null with an error set when the
// module offers none of this name and version.
template <typename Api>
const Api* ImportApi(const char* moduleName, const char* capsuleName, int version) {
    PyObject* mod = PyImport_ImportModule(moduleName);
    if (!mod) return nullptr;
    PyObject* cap = PyObject_GetAttrString(mod, "_CAPI");
    Py_DECREF(mod);
    if (!cap) return nullptr;
    auto* api = static_cast<const Api*>(PyCapsule_GetPointer(cap, capsuleName));
    Py_DECREF(cap);
    if (!api) return nullptr;
    if (api->version != version) {
        PyErr_Format(PyExc_ImportError, "%s: table version %d, expected %d", moduleName, api->version, version);
        return nullptr;
    }
    return api;
}

}  // namespace zeqkit::logrd
