// Native table of module coremessage (published as its module attribute
// _CAPI): the process-wide message counter and the per-message reads of a
// framework message of exactly messageType (compare Py_TYPE() first; any
// other message is read through its properties), without an interpreter
// call. Each answers what the like-named member answers. Keeps no state of
// its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace zeqkit::compact {
class Frame;  // compactform.hpp
}  // namespace zeqkit::compact

namespace zeqkit::capi {

inline constexpr int kCoreMessageApiVersion = 4;
// EncodeValue's compact::Frame crosses the table by pointer, so its layout
// is part of the table: a change of its members (their kinds, order, the
// inline room) bumps the version above and this size with it, which the
// frame's definition checks.
inline constexpr std::size_t kCoreMessageFrameSize = 544;
inline constexpr const char* kCoreMessageApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.coremessage._CAPI";
inline constexpr const char* kCoreMessageModule = "_rfw.fwssys.fwmsg.msg.coremessage";

struct CoreMessageApi {
    int version;
    PyTypeObject* messageType;  // _CoreMessage
    // _CoreMessage._GetNextUniqueNr(bFwMsg_): one atomic add on the one
    // counter of the process; negative for a framework message, never 0.
    std::int64_t (*GetNextUniqueNr)(int bFwMsg);
    // isValid: 1 or 0 (-1 with an exception set only for a header of a
    // derived class whose own isValid failed).
    int (*IsValid)(PyObject* msg);
    // header, payload, uniqueID: new references (None when unset).
    PyObject* (*Header)(PyObject* msg);
    PyObject* (*Payload)(PyObject* msg);
    PyObject* (*UniqueID)(PyObject* msg);
    // The compact byte form of one value of the message model (None, a
    // boolean, an integer, a member of the message enumerations, a
    // framework message, header or payload; any other value as its own
    // pickle), for a message that carries a framework header inside its own
    // compact form. EncodeValue: appends the value's bytes to *out and
    // answers 1; 0 for a value the form does not carry (*out then holds a
    // part to drop), -1 with an exception set. DecodeValue: the value at
    // *p (advanced past it) as a new reference; null with *bad set for
    // bytes not of this form, or with an exception set.
    int (*EncodeValue)(PyObject* value, zeqkit::compact::Frame* out);
    PyObject* (*DecodeValue)(const unsigned char** p, const unsigned char* end, int* bad);
};

inline constexpr ApiKey<CoreMessageApi> kCoreMessageApiKey{
    kCoreMessageModule, kCoreMessageApiName, kCoreMessageApiVersion};

inline const CoreMessageApi* ImportCoreMessageApi() {
    return ImportApi(kCoreMessageApiKey);
}

}  // namespace zeqkit::capi
