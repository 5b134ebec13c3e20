// Native table of module coremessagehdr (published as its module attribute
// _CAPI): what the per-message readers of a framework message header (the
// dispatch registry's card matching, the queues, the runnables) read of a
// header of exactly headerType (compare Py_TYPE() first; any other header is
// read through its properties), without an interpreter call. Each answers
// what the like-named property answers; a header never changes after its
// construction but may be cleaned up meanwhile, which a reader sees as an
// invalid header (a field then reads None). Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit {
struct SlotState;  // slotaccess.hpp
}

namespace zeqkit::capi {

namespace hdrfield {
// The fields, in the header's slot order.
enum Field : int { kCluster = 0, kLabel, kSender, kType, kChannel, kReceiver, kMask, kCount };
}  // namespace hdrfield

// The broadcast bits (the values of _CoreMessageHeader._EFwMsgFlag).
inline constexpr int kHdrGlobalBroadcast = 1;
inline constexpr int kHdrFwBroadcast = 2;
inline constexpr int kHdrXTaskBroadcast = 4;

// 5: TaskManager added at the end. 6: FieldAs added at the end. 7: FieldIs
// added at the end. 8: Fields and CleanUpDrop added at the end. 9: DropsUnseen
// added at the end.
inline constexpr int kCoreMessageHdrApiVersion = 9;
inline constexpr const char* kCoreMessageHdrApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.coremessagehdr._CAPI";
inline constexpr const char* kCoreMessageHdrModule = "_rfw.fwssys.fwmsg.msg.coremessagehdr";

struct CoreMessageHdrApi {
    int version;
    PyTypeObject* headerType;                   // _CoreMessageHeader; isFwMsgHeader is True for it
    int (*IsValid)(PyObject* hdr);              // isValid: 1 or 0
    // typeID, channelID, ... by hdrfield (kMask: the flag member): a new reference, None when unset.
    PyObject* (*Field)(PyObject* hdr, int field);
    int (*BroadcastBits)(PyObject* hdr);        // the mask's bits; 0 for an invalid header
    int (*IsInternalMsg)(PyObject* hdr);        // isInternalMsg: 1 or 0
    // _CoreMessageHeader(typeID_, channelID_, clusterID_, labelID_,
    // senderID_, receiverID_) with its checks on, without the class call
    // (the framework message builds one per message): a new header, valid
    // or not, or null with an exception set. rcvGone non-null: the caller
    // saw the receiver running; a receiver whose emblem is gone since (it
    // ended meanwhile) then makes an invalid header without any report and
    // sets *rcvGone to 1 (else 0), for the caller to report.
    PyObject* (*Create)(PyObject* const* args6, int* rcvGone);
    // CleanUp() of any header (its owner's clean-up, once per header): a
    // header of exactly headerType whose CleanUp and _CleanUp are the
    // class's own is cleaned up natively, any other through its CleanUp.
    // 0, or -1 with an exception set.
    int (*CleanUp)(PyObject* hdr);
    // headerType's fields and the __reduce__ that reduces them, for a byte
    // form that writes a header's state itself.
    const SlotState* state;
    // What _TaskManager._theTMgrImpl reads (the task manager installed, or
    // None), answered from the headers' own snapshot of it while the class
    // still holds the object the snapshot was made of: borrowed (the
    // snapshot keeps it for the process; no count written per read), valid
    // while *hold is held - a new reference the caller releases, null where
    // the snapshot answered -, or null with an exception set.
    PyObject* (*TaskManager)(PyObject** hold);
    // Field, with a field that holds from answered as to (from compared by
    // its address only, its count untouched): a new reference.
    PyObject* (*FieldAs)(PyObject* hdr, int field, PyObject* from, PyObject* to);
    // Whether the field holds a or b, compared by address only (no count
    // written, nothing dereferenced): 1 or 0.
    int (*FieldIs)(PyObject* hdr, int field, PyObject* a, PyObject* b);
    // Field of n fields (valid hdrfield ids) read in one critical section of
    // hdr: out[i] a new reference for fields[i].
    void (*Fields)(PyObject* hdr, const int* fields, int n, PyObject** out);
    // CleanUp, then the caller's reference given back: for an owner that
    // drops the header with its clean-up. 0, or -1 with an exception set
    // and the reference still the caller's.
    int (*CleanUpDrop)(PyObject* hdr);
    // Whether CleanUpDrop of the caller's only reference to hdr would run
    // no interpreter code (no member, finaliser or __del__ called): 1 or 0,
    // nothing changed.
    int (*DropsUnseen)(PyObject* hdr);
};

inline constexpr ApiKey<CoreMessageHdrApi> kCoreMessageHdrApiKey{
    kCoreMessageHdrModule, kCoreMessageHdrApiName, kCoreMessageHdrApiVersion};

inline const CoreMessageHdrApi* ImportCoreMessageHdrApi() {
    return ImportApi(kCoreMessageHdrApiKey);
}

}  // namespace zeqkit::capi
