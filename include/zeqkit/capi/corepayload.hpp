// Native table of module corepayload (published as its module attribute
// _CAPI): what a byte form that writes the framework payload's state itself
// needs of its class. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit {
struct SlotState;  // slotaccess.hpp
}

namespace zeqkit::capi {

inline constexpr int kCorePayloadApiVersion = 4;
inline constexpr const char* kCorePayloadApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.corepayload._CAPI";
inline constexpr const char* kCorePayloadModule = "_rfw.fwssys.fwmsg.msg.corepayload";

// The index of the payload's marshaling flag (its field __bS) among the
// fields of state->fields.
inline constexpr int kCorePayloadFlagField = 1;

struct CorePayloadApi {
    int version;
    PyTypeObject* payloadType;  // _CorePayload
    // Its fields and the __reduce__ that reduces them.
    const SlotState* state;
    // Whether cls is payloadType still making its objects with the __new__
    // and C __init__ it had at load (ClassCall::Keeps): its arguments may
    // then be given by position.
    bool (*KeepsOwnCall)(PyTypeObject* cls);
    // While KeepsOwnCall(payloadType): what payloadType(cont, True, skip)
    // answers, without binding the arguments (a new reference, or null with
    // an error set).
    PyObject* (*Create)(PyObject* cont, PyObject* skip);
    // The read function (METH_O) of payloadType's own isMarshalingRequired:
    // a caller that found exactly it as the property's getter at its load
    // may read the flag's field in place instead (a bool, or None).
    PyCFunction ReadMarshaling;
};

inline constexpr ApiKey<CorePayloadApi> kCorePayloadApiKey{kCorePayloadModule, kCorePayloadApiName,
                                                           kCorePayloadApiVersion};

}  // namespace zeqkit::capi
