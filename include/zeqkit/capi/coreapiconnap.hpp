// Native table of module coreapiconnap (published as its module attribute
// _CAPI): the queries of the API access point _CoreApiConnectorAP that the
// messaging API and the user tasks ask per message and per task operation.
// Each answers what the like-named static method of the class answers, from
// the same native code: with no connector published one atomic load (and,
// for IsLcErrorFree, the lifecycle failure record's own answer); with one,
// the access lock taken only to copy the connector, which is then called
// outside the lock by the interned name of its front operation.
//
// Also the one unpacking of the two-value answers on the control path (the
// join answers, the current task's pair): exactly two values, or the
// interpreter's unpacking error.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

// 3: GetCurXTaskOf added at the end (a reader of 2 finds no such entry).
inline constexpr int kCoreApiConnApApiVersion = 3;
inline constexpr const char* kCoreApiConnApApiName = "zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap._CAPI";
inline constexpr const char* kCoreApiConnApModule = "_rfw.fwssys.fwctrl.coreapiconnap";

struct CoreApiConnApApi {
    int version;

    // _APIsCoreApiConnected: 1 connected, 0 not, -1 with an exception set.
    int (*IsCoreApiConnected)();
    // _APIsLcErrorFree, _APGetCurXTask, _APGetXTask(xtUID_): new references,
    // or null with an exception set (an error of the connector passes on).
    PyObject* (*IsLcErrorFree)();
    PyObject* (*GetCurXTask)();
    PyObject* (*GetXTask)(PyObject* xtUID);

    // The connection test, the error-free query and the current task a send
    // asks in a row, from one copy of the connector. Connector: 1 with *cn a
    // new reference to the published connector (copied as the queries above
    // copy it), 0 with *cn null when none is published, -1 with an exception
    // set. IsLcErrorFreeOf and GetCurXTaskOf answer what IsLcErrorFree and
    // GetCurXTask answer with that copy (cn null: the disconnected answers).
    int (*Connector)(PyObject** cn);
    PyObject* (*IsLcErrorFreeOf)(PyObject* cn);
    PyObject* (*GetCurXTaskOf)(PyObject* cn);
};

inline const CoreApiConnApApi* ImportCoreApiConnApApi() {
    return ImportApi<CoreApiConnApApi>(kCoreApiConnApModule, kCoreApiConnApApiName, kCoreApiConnApApiVersion);
}

// The two values of v as "a, b = v" takes them: 0 with first and second set
// to new references, or -1 with the interpreter's error (not iterable, or
// not exactly two values). v is borrowed.
inline int UnpackTwo(PyObject* v, PyObject** first, PyObject** second) {
    *first = *second = nullptr;
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {  // the usual answer: nothing to iterate
        *first = Py_NewRef(PyTuple_GET_ITEM(v, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(v, 1));
        return 0;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        return -1;
    }
    PyObject* got[2] = {nullptr, nullptr};
    Py_ssize_t n = 0;
    for (; n < 2; ++n) {
        got[n] = PyIter_Next(it);
        if (!got[n]) break;
    }
    int rc = 0;
    if (n < 2) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        rc = -1;
    } else if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        rc = -1;
    } else if (PyErr_Occurred()) {
        rc = -1;
    }
    Py_DECREF(it);
    if (rc < 0) {
        Py_XDECREF(got[0]);
        Py_XDECREF(got[1]);
        return -1;
    }
    *first = got[0];
    *second = got[1];
    return 0;
}

// The two values of v as a new pair; null with the unpacking error.
inline PyObject* NewPairOf(PyObject* v) {
    PyObject* a = nullptr;
    PyObject* b = nullptr;
    if (UnpackTwo(v, &a, &b) < 0) return nullptr;
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(a);
        Py_DECREF(b);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, a);
    PyTuple_SET_ITEM(t, 1, b);
    return t;
}

// The pair (0, None), the join answer with no connector available.
inline PyObject* NoJoinPair() { return Py_BuildValue("(iO)", 0, Py_None); }

}  // namespace zeqkit::capi
