// Native table of module corethread (published as its module attribute
// _CAPI): the framework thread's send, for the user-task connection that
// hands a message of its task to it (per message). Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

// 2: OwnMessageKinds and SendOwned added at the end.
inline constexpr int kCoreThreadApiVersion = 2;
inline constexpr const char* kCoreThreadApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethread._CAPI";
inline constexpr const char* kCoreThreadModule = "_rfw.fwssys.fwcore.ipc.tsk.corethread";

// What the caller of SendKnown has found of the message just now (bits of
// its known).
namespace ctsend {
// self is the sending task, which the caller has just found running on its
// own host thread (the calling one) through the abstract task's own
// isRunning: while self's class keeps the abstract task's dtaskStatusID,
// that read stands for the send's read of the state.
inline constexpr unsigned kOwnRunning = 1u;
// msg is a message the caller built for this send: no other thread and no
// code of the application holds it.
inline constexpr unsigned kOwnMessage = 2u;
}  // namespace ctsend

// What OwnMessageKinds found of a message: kinds 0 while not asked, else its
// answer (1, 3, or 2 for anything else); with 1 or 3 the version tags of the
// message's class and of its header's class, read before the reads they
// stand for (0: none). The answer stands for a later point of the send only
// while both classes still have these tags (nothing assigned to either or
// to a base since).
struct OwnKinds {
    int kinds = 0;
    unsigned int msgStamp = 0, hdrStamp = 0;
};

struct CoreThreadApi {
    int version;
    // The C function of _CoreThread._SendMessage (kept: compared only), and
    // its work for a thread whose class calls it under that name: what
    // self._SendMessage(msg) answers, without the checks known names as made
    // (ctsend bits). A new reference, or null with an exception set.
    PyCFunction sendMeth;
    PyObject* (*SendKnown)(PyObject* self, PyObject* msg, unsigned known);
    // The kinds of a message the caller built for a send (no other thread
    // and no code of the application holds it) from one read of its header
    // in place, no interpreter code run, no error: 1 for a valid message of
    // the API's class that keeps its isValid, header and kinds, whose
    // header is the API's valid header of an intra-process message on the
    // inter-task channel (its isValid answers True, its isInternalMsg
    // False), 3 likewise on the intra-task channel (isInternalMsg True); 2
    // for anything else (ask its members). Fills *out.
    void (*OwnMessageKinds)(PyObject* msg, OwnKinds* out);
    // SendKnown of a message the caller built for this send (kOwnMessage
    // implied) with what OwnMessageKinds answered for it in the caller's
    // checks (kinds 0: not asked).
    PyObject* (*SendOwned)(PyObject* self, PyObject* msg, unsigned known, const OwnKinds* own);
};

inline constexpr ApiKey<CoreThreadApi> kCoreThreadApiKey{kCoreThreadModule, kCoreThreadApiName, kCoreThreadApiVersion};

}  // namespace zeqkit::capi
