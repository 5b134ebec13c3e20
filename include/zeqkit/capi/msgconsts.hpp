// Native table of module msgconsts (published as its module attribute
// _CAPI): the message identifier enumerations with their members, and the
// identifier validators of _SubsysMsgUtil, for native callers that check
// identifiers per message (the message header, the dispatch filter). Each
// validator answers exactly what the like-named static method answers for
// the same arguments (taken as they are) and makes the same report: 1 true,
// 0 false, -1 with an exception set (only a failing report can raise).
// Classes and members are kept for the life of the process; compare members
// by identity. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

namespace msgid {
// The five enumerations.
enum Kind : int { kType = 0, kChannel, kCluster, kLabel, kPeer, kKinds };
// Their members, enumeration by enumeration in definition order.
enum Member : int {
    kTDontCare = 0, kTIntraProcess, kTIncoming, kTOutgoing,
    kChDontCare, kChIntraTask, kChInterTask, kChInterProcess, kChInterCPU, kChNetwork, kChCustom,
    kCDontCare, kCFrameworkActivity,
    kLDontCare, kLTmrMgrBackLogAddTimer, kLTmrMgrBackLogRemoveTimer,
    kPDontCare, kPGlobalBroadcast, kPFwBroadcast, kPXTaskBroadcast, kPCoreMain, kPTmrMgr,
    kCount
};
}  // namespace msgid

inline constexpr int kMsgConstsApiVersion = 1;
inline constexpr const char* kMsgConstsApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.msgconsts._CAPI";
inline constexpr const char* kMsgConstsModule = "_rfw.fwssys.fwmsg.msg.msgconsts";

struct MsgConstsApi {
    int version;
    PyTypeObject* kinds[msgid::kKinds];  // _EMessageType, _EMessageChannel, _EMessageCluster, _EMessageLabel, _EMessagePeer
    PyObject* members[msgid::kCount];

    // _SubsysMsgUtil.IsValidClusterID(anID_, bAllowAsList_)
    int (*IsValidClusterID)(PyObject* anID, int bAllowAsList);
    // _SubsysMsgUtil.IsValidLabelID(anID_, bAllowAsList_, grpIDCalledFor_); grp null counts as None
    int (*IsValidLabelID)(PyObject* anID, int bAllowAsList, PyObject* grpIDCalledFor);
    // _SubsysMsgUtil.IsValidPeerID(anID_, bAllowAsList_, bSender_)
    int (*IsValidPeerID)(PyObject* anID, int bAllowAsList, int bSender);
    // _SubsysMsgUtil.IsValidTaskID(anID_, bSender_, bDoTypeCheck_): reports nothing, never fails
    int (*IsValidTaskID)(PyObject* anID, int bSender, int bDoTypeCheck);
    // _SubsysMsgUtil.StringizeID(someID_): a new reference, null with an exception set
    PyObject* (*StringizeID)(PyObject* someID);
};

inline constexpr ApiKey<MsgConstsApi> kMsgConstsApiKey{kMsgConstsModule, kMsgConstsApiName, kMsgConstsApiVersion};

inline const MsgConstsApi* ImportMsgConstsApi() {
    return ImportApi(kMsgConstsApiKey);
}

}  // namespace zeqkit::capi
