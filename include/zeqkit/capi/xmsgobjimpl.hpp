// Native table of module xmsgobjimpl (published as its module attribute
// _CAPI): what the messaging request manager does with the user message it
// builds, without an interpreter call. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

// 7: KindsPayload and HoldsHeader added at the end.
inline constexpr int kXMsgObjImplApiVersion = 7;
inline constexpr const char* kXMsgObjImplApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl._CAPI";
inline constexpr const char* kXMsgObjImplModule = "_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl";

struct XMsgObjImplApi {
    int version;
    PyTypeObject* messageType;  // _XMsgObjImpl
    // _XMsgObjImpl(uid_, header_, payld_=payld) without the class call
    // (payld null counts as None): a new message, valid or released, or null
    // with an exception set.
    PyObject* (*Create)(PyObject* uid, PyObject* header, PyObject* payld);
    // isValid of a message of exactly messageType (natively while the class
    // keeps its own isValid, else through it): 1, 0, -1 with an exception
    // set.
    int (*IsValid)(PyObject* msg);
    // uniqueID of such a message: a new reference.
    PyObject* (*UniqueID)(PyObject* msg);
    // Takes the payload out of such a message (the slot set to None) and
    // hands it to the caller: a new reference, None when it had none. The
    // caller keeps a payload that a later release would otherwise empty.
    PyObject* (*TakePayload)(PyObject* msg);
    // CleanUp() of a message (the release after the hand-over, once):
    // natively for exactly messageType while it keeps its clean-up members,
    // else through CleanUp. 0, or -1 with an exception set.
    int (*CleanUp)(PyObject* msg);
    // The byte form the dispatcher sends to each receiver: compact for a
    // message of exactly messageType (its own classes by index, the payload
    // as a plain object or as its own pickle), and still a pickle of this
    // process. Encode: the
    // bytes, None for a message this form does not carry (pickle it), or
    // null with an exception set (a payload that does not pickle). Decode:
    // the receiver's own copy (a new reference), None for bytes not in this
    // form (unpickle them), or null with an exception set.
    PyObject* (*Encode)(PyObject* msg);
    PyObject* (*Decode)(PyObject* bytes);
    // What AttachPayload(None) answers for such a message (the payload of a
    // valid message, else None), natively while the class keeps its own
    // AttachPayload: a new reference, or null with an exception set.
    PyObject* (*Payload)(PyObject* msg);
    // isInternalMsg and isFwMsg of such a message (the dispatcher reads them
    // per message): natively while the class keeps those properties and the
    // isValid and header they read (the header's kind read through the API
    // header's table), else through the property. 1, 0, -1 with an exception
    // set.
    int (*IsInternalMsg)(PyObject* msg);
    int (*IsFwMsg)(PyObject* msg);
    // isZeqMsg of a message of exactly messageType: natively while the
    // class keeps isZeqMsg, isValid and header and the header's class keeps
    // isZeqMsgHeader, else through the member that was replaced. 1, 0, -1
    // with an exception set.
    int (*IsZeqMsg)(PyObject* msg);
    // Since version 5. isValid, then isInternalMsg and isFwMsg of a valid
    // message of exactly messageType, with one read of its header, while the
    // class keeps all of them: 1 with *internal and *fw set (1 or 0), 0 for
    // an invalid message (both left as they were), -1 with an exception
    // set; 2 for any other class, or one that replaced a member the reads
    // use (ask IsValid, IsInternalMsg and IsFwMsg as before).
    int (*Kinds)(PyObject* msg, int* internal, int* fw);
    // Since version 6. A receiver's CleanUp of its copy of a message of
    // exactly messageType: the same release, but the payload's container is
    // only detached, not emptied (what the receiver's user code took of it
    // keeps its entries). 0, or -1 with an exception set.
    int (*CleanUpReceived)(PyObject* msg);
    // Since version 7. Kinds, and for a valid message that is not internal
    // what the dispatcher reads of it next, with no interpreter code run in
    // between: the payload as the class's own payload property answers it
    // (*payload, a new reference) and its isMarshalingRequired and
    // isCustomMarshalingRequired as *pflags (apigated.hpp's kPayloadMarshal
    // and kPayloadCustom; 0 for None; kPayloadByName for a payload of any
    // other class, or flags to be read by name), and the header the kinds
    // were read of (*header, a new reference). Answers as Kinds; *payload
    // and *header are null (the payload to be read as before, *pflags
    // untouched) unless it answers 1 with *internal 0 and the class keeps
    // its payload too.
    int (*KindsPayload)(PyObject* msg, int* internal, int* fw, PyObject** payload, int* pflags, PyObject** header);
    // Whether msg, of exactly messageType, still keeps its own header
    // property (and the kind reads) and holds hdr as its header now (what
    // that property would answer): 1 or 0, compared by address (hdr held by
    // the caller). Raises nothing.
    int (*HoldsHeader)(PyObject* msg, PyObject* hdr);
};

inline constexpr ApiKey<XMsgObjImplApi> kXMsgObjImplApiKey{
    kXMsgObjImplModule, kXMsgObjImplApiName, kXMsgObjImplApiVersion};

inline const XMsgObjImplApi* ImportXMsgObjImplApi() {
    return ImportApi(kXMsgObjImplApiKey);
}

}  // namespace zeqkit::capi
