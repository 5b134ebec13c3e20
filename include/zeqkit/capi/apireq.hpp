// Native table of the front-end module zeqkitrte.api._apireq (published as
// its module attribute _CAPI): the request record and the request kinds as
// the API executor reads them per public call, without attribute look-ups.
//
//   - KindIndex: the position (0..51, the enumeration's definition order) of
//     an object that is a member of _EApiReqKind, or -1 for any other object
//     (an object that merely compares equal to a member included). One
//     pointer hash, no call into the interpreter, no reference taken.
//   - Fields: the four fields of a record of exactly requestType, as new
//     references (never null), read together inside the record's critical
//     section, so a field rebound meanwhile by another thread is never read
//     while it is being released.
//   - emptyKwargs: the shared read-only empty mapping a record stores when it
//     is made without keyword arguments (borrowed, lives for the process).
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kApiReqApiVersion = 1;
inline constexpr const char* kApiReqApiName = "zeqkitrte.api._apireq._CAPI";
inline constexpr const char* kApiReqModule = "zeqkitrte.api._apireq";
inline constexpr int kApiReqKindCount = 52;

struct ApiRequestFields {
    PyObject* kind;    // _hpK
    PyObject* args;    // _hpA
    PyObject* kwargs;  // _hpA2
    PyObject* out;     // _hpA3
};

struct ApiReqApi {
    int version;
    PyTypeObject* requestType;  // _ApiRequest (final: no subclass exists)
    PyObject* kindType;         // _EApiReqKind
    PyObject* emptyKwargs;
    int (*KindIndex)(PyObject* kind);
    void (*Fields)(PyObject* rec, ApiRequestFields* out);
};

}  // namespace zeqkit::capi
