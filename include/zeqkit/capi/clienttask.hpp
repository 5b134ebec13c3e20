// Native table of module clienttask (published as its module attribute
// _CAPI): what a send reads of a user task (_ClientTask) or of the
// front-end task it serves, from one read of its mirror and of its
// connection instead of one per property. Keeps no state of its own beyond
// the way to the user task, bound on first use.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kClientTaskApiVersion = 2;
inline constexpr const char* kClientTaskApiName = "zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttask._CAPI";
inline constexpr const char* kClientTaskModule = "_rfw.fwssys.fwmt.utask.clienttask";

// Which facts SendFacts reads (bits of its which).
inline constexpr unsigned kUtFactAttached = 1u;  // attached
inline constexpr unsigned kUtFactUID = 2u;       // taskUID
inline constexpr unsigned kUtFactActive = 4u;    // running, else stopping, else canceling (the rest 0)
inline constexpr unsigned kUtFactConfig = 8u;    // taskConfig

// The answers of the user task's _isAttachedToFW, _taskUID, _isRunning,
// _isStopping, _isCanceling and _taskConfig, as far as asked (the others
// are left 0 and null); taskUID and taskConfig are new references.
struct ClientTaskFacts {
    int attached;
    int running, stopping, canceling;
    PyObject* taskUID;
    PyObject* taskConfig;
};

struct ClientTaskApi {
    int version;
    PyTypeObject* taskType;  // _ClientTask
    // The facts of ut of exactly taskType while its class keeps the getters
    // of those six properties: 1 (out filled), 0 for any other user task (out
    // untouched: read each property), -1 with an exception set (nothing held).
    int (*SendFacts)(PyObject* ut, unsigned which, ClientTaskFacts* out);
    // The same facts of a front-end task (what its isDetachedFromFW, as the
    // negation of attached, taskUID, isRunning, isStopping, isCanceling and
    // taskConfig answer), through its agent to its user task while the
    // front-end task's and the agent's classes keep those properties: 1, 0
    // for any other task, -1 with an exception set.
    int (*FrontEndFacts)(PyObject* xtask, unsigned which, ClientTaskFacts* out);
    // The function _ClientTask._SendXMsg(tx_, xmsg_) the class was given
    // (kept: compared only), and its work for a sending front-end task whose
    // attached and taskUID the caller has just read through FrontEndFacts
    // (known; taskUID borrowed), the sender being the calling thread's
    // current task, and of a message it has built for this send and found
    // valid (held by no other thread yet): the call's answer, or null with
    // an exception set.
    PyObject* sendXMsgFn;
    PyObject* (*SendXMsgKnown)(PyObject* tx, PyObject* xmsg, const ClientTaskFacts* known);
};

inline constexpr ApiKey<ClientTaskApi> kClientTaskApiKey{kClientTaskModule, kClientTaskApiName, kClientTaskApiVersion};

}  // namespace zeqkit::capi
