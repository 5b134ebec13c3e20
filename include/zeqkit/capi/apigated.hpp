// Native table of module apigated (published as its module attribute
// _CAPI): what the release of a user message does with the payload of the
// messaging API it carries, and what the receiver does with the view of a
// delivered message, without an interpreter call. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit {
struct SlotState;  // slotaccess.hpp
}

namespace zeqkit::capi {

// 7: MarshalFlags added at the end. 8: CreateCounted added at the end.
inline constexpr int kApiGatedApiVersion = 8;
inline constexpr const char* kApiGatedApiName = "zeqkitrte._vexag._rfwg.apigated._CAPI";
inline constexpr const char* kApiGatedModule = "zeqkitrte._vexag._rfwg.apigated";

struct ApiGatedApi {
    int version;
    PyTypeObject* payloadType;  // _XPayload
    // The payload's step in a release, for a payload of exactly
    // payloadType: what DetachContainer() answers when isMarshalingRequired
    // is true (the payload is then not valid for good), None without
    // detaching when it is false. Natively while the class keeps both
    // members, else through them. A new reference, or null with an
    // exception set.
    PyObject* (*ReleaseDetach)(PyObject* payload);
    PyTypeObject* messageType;  // _XMessage
    // _Detach() of a view of exactly messageType: natively while the class
    // keeps its own, else by its name. A new reference, or null with an
    // exception set.
    PyObject* (*DetachView)(PyObject* view);
    // payloadType's fields and the __reduce__ that reduces them, for a byte
    // form that writes a payload's state itself.
    const SlotState* payloadState;
    // Whether cls is payloadType still making its objects with the __new__
    // and C __init__ it had at load (ClassCall::Keeps): its arguments may
    // then be given by position.
    bool (*KeepsOwnCall)(PyTypeObject* cls);
    // messageType(msg): natively while the class keeps its own __new__ and
    // __init__, else by the call. A new reference, or null with an exception
    // set.
    PyObject* (*MakeView)(PyObject* msg);
    // payloadType(cont, skip) made natively, for a class KeepsOwnCall
    // answers true for (cont and skip never null). A new reference, or null
    // with an exception set.
    PyObject* (*Create)(PyObject* cont, PyObject* skip);
    // isMarshalingRequired and isCustomMarshalingRequired of a payload of
    // exactly payloadType, as its properties answer them, read without
    // running interpreter code while the class keeps both and its
    // framework payload's flag reads natively: kPayloadMarshal and
    // kPayloadCustom set for the true ones; kPayloadByName when they are to
    // be read by name. Raises nothing.
    int (*MarshalFlags)(PyObject* payload);
    // Create, answering as well what numParameters of the new payload
    // answers while no one else holds it: *num a new reference when the
    // payload is valid, its container no dictionary or an exact one (one
    // whose size runs no code), and the class keeps its own isValidPayload
    // and numParameters (a read of either goes to the class's own getter,
    // and isValidPayload answers True), else null (read them as before).
    // The payload, or null with an exception set (*num null).
    PyObject* (*CreateCounted)(PyObject* cont, PyObject* skip, PyObject** num);
};
inline constexpr int kPayloadMarshal = 1;
inline constexpr int kPayloadCustom = 2;
inline constexpr int kPayloadByName = 4;

inline constexpr ApiKey<ApiGatedApi> kApiGatedApiKey{kApiGatedModule, kApiGatedApiName, kApiGatedApiVersion};

}  // namespace zeqkit::capi
