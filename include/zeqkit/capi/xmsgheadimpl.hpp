// Native table of module xmsgheadimpl (published as its module attribute
// _CAPI): the construction and the validity of an API message header,
// without an interpreter call, for the message that holds it and the
// messaging request manager that builds it. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

// 6: IntraTaskKinds added at the end. 7: ValidKind and CleanUpDrop. 8: XMsgHeaderFields.kept.
// 9: DropsUnseen added at the end. 10: CreateValid added at the end.
inline constexpr int kXMsgHeadImplApiVersion = 10;
inline constexpr const char* kXMsgHeadImplApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl._CAPI";
inline constexpr const char* kXMsgHeadImplModule = "_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl";

// What the dispatcher's match reads of an API header: its identifiers as its
// properties answer them (new references) and whether it is a broadcast.
// A cluster or label that is the public DontCare (a member the module keeps
// for the process) comes borrowed, its bit set in kept: no count written on
// a member every sending thread reads.
struct XMsgHeaderFields {
    PyObject* sender;
    PyObject* cluster;
    PyObject* label;
    PyObject* receiver;
    int broadcast;
    int kept;  // kKeptCluster, kKeptLabel
};
inline constexpr int kKeptCluster = 1;
inline constexpr int kKeptLabel = 2;

struct XMsgHeadImplApi {
    int version;
    PyTypeObject* headerType;  // _XMsgHeaderImpl
    // _XMsgHeaderImpl(clusterID_, labelID_, receiverID_, senderID_,
    // bInternal_=internal) without the class call, while the class keeps its
    // own constructor (else through the class): a new header, valid or
    // cleaned up, or null with an exception set. rcvGone: null, or as for
    // the framework header's Create (coremessagehdr.hpp): *rcvGone 1 for a
    // header refused, unreported, because its receiver ended meanwhile.
    PyObject* (*Create)(PyObject* cluster, PyObject* label, PyObject* receiver, PyObject* sender, int internal,
                        int* rcvGone);
    // isValid of a header of exactly headerType: 1, 0, -1 with an exception set.
    int (*IsValid)(PyObject* hdr);
    // CleanUp() of a header (its holder's release, once per header): natively
    // for exactly headerType while it keeps its clean-up members, else
    // through CleanUp. 0, or -1 with an exception set.
    int (*CleanUp)(PyObject* hdr);
    // isInternalMsg and isFwMsgHeader of any header (the dispatcher reads
    // them per message): natively for exactly headerType while the class
    // keeps its own properties, else through the property. 1, 0, -1 with
    // an exception set.
    int (*IsInternalMsg)(PyObject* hdr);
    int (*IsFwMsgHeader)(PyObject* hdr);
    // senderID, clusterID, labelID, receiverID and isBroadcastMsg of a
    // header of exactly headerType, read at once from its framework header,
    // while the class keeps its own isValid, isFwMsgHeader and these
    // properties (and the interpreter's attribute access) and holds a
    // framework header of that module's own class:
    // 1 with out filled (a valid header), 0 for a header that is not valid,
    // 2 when the properties are to be read by name (out untouched), -1 with
    // an exception set.
    int (*MatchFields)(PyObject* hdr, XMsgHeaderFields* out);
    // channelID and typeID of any header, as its properties answer them (the
    // core thread's send reads both per message): natively for exactly
    // headerType while the class keeps its own two properties, else through
    // them (channelID first). 0 with *channel and *type new references, or
    // -1 with an exception set (both left null).
    int (*ChannelAndType)(PyObject* hdr, PyObject** channel, PyObject** type);
    // The core thread's two header checks of a send in one read, for a
    // header of exactly headerType that keeps its own channelID, typeID and
    // isInternalMsg and holds a valid framework header of that module's own
    // class whose typeID is type and whose channelID is ch1 or ch2 (each
    // compared by address: no count written): 1 when it is not internal, 3
    // when it is; 2 for any other header (ask ChannelAndType and
    // IsInternalMsg as before). Raises nothing.
    int (*IntraTaskKinds)(PyObject* hdr, PyObject* type, PyObject* ch1, PyObject* ch2);
    // isValid and isInternalMsg at once (isFwMsgHeader then False), for a
    // header of exactly headerType that keeps its own kind properties and
    // holds a framework header of that module's own class: 0 not valid, 1
    // valid, 3 valid and internal; 2 for any other header (asked as above).
    int (*ValidKind)(PyObject* hdr);
    // CleanUp, then the caller's reference given back: for a holder that
    // drops the header with its release. 0, or -1 with an exception set
    // and the reference still the caller's.
    int (*CleanUpDrop)(PyObject* hdr);
    // Whether CleanUpDrop of the caller's only reference to hdr would run
    // no interpreter code (no member, finaliser or __del__ called, its
    // framework header's step included): 1 or 0, nothing changed. hdr is
    // held by one reference of the calling thread alone (a slot that no
    // other thread can read meanwhile counts), else it answers 0.
    int (*DropsUnseen)(PyObject* hdr);
    // Create, answering as well what isValid of the new header answers
    // while no one else holds it: *valid 1 for a header made natively that
    // holds its valid framework header; 2 for any other (ask IsValid).
    PyObject* (*CreateValid)(PyObject* cluster, PyObject* label, PyObject* receiver, PyObject* sender, int internal,
                             int* rcvGone, int* valid);
};

inline constexpr ApiKey<XMsgHeadImplApi> kXMsgHeadImplApiKey{
    kXMsgHeadImplModule, kXMsgHeadImplApiName, kXMsgHeadImplApiVersion};

inline const XMsgHeadImplApi* ImportXMsgHeadImplApi() {
    return ImportApi(kXMsgHeadImplApiKey);
}

}  // namespace zeqkit::capi
