// Native table of module apigate (published as its module attribute _CAPI):
// the receiver's wrapping of a delivered message for the user code without
// an interpreter call. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

// 2: hmcp and MakePayload added at the end. 3: MakePayloadCounted added at the end.
inline constexpr int kApiGateApiVersion = 3;
inline constexpr const char* kApiGateApiName = "zeqkitrte._vexag._rfwg.apigate._CAPI";
inline constexpr const char* kApiGateModule = "zeqkitrte._vexag._rfwg.apigate";

struct ApiGateApi {
    int version;
    // The module's own _HMCM function: a caller that resolved the module's
    // _HMCM to it may call MakeMessage instead; one that found anything
    // else calls what it found.
    PyObject* hmcm;
    // What _HMCM(msg) answers. A new reference, or null with an exception set.
    PyObject* (*MakeMessage)(PyObject* msg);
    // The module's own _HMCP function, and what _HMCP(cont) answers (the
    // same rule as for hmcm and MakeMessage). A new reference, or null with
    // an exception set.
    PyObject* hmcp;
    PyObject* (*MakePayload)(PyObject* cont);
    // MakePayload, answering as well what numParameters of the new payload
    // answers while no one else holds it (the payload table's
    // CreateCounted): *num a new reference, or null where the payload's
    // isValidPayload and numParameters are to be read as before.
    PyObject* (*MakePayloadCounted)(PyObject* cont, PyObject** num);
};

}  // namespace zeqkit::capi
