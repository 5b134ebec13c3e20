// Native table of module runnablecore (published as its module attribute
// _CAPI): what the dispatcher asks of a receiving runnable and of itself on
// every message, without an interpreter call: the push into a runnable's
// external queue, its agent identity and state, and the state of its bound
// task.
//
// Each function answers exactly what the like-named member of _AbsRunnable
// answers, from the same native code. A caller uses it only for an object
// whose class still finds the base's own member under that name (Inherits
// with the member kept below); a class that overrides the member (a test
// double, a subclass defined in the interpreter) is reached through the
// member by its name as before.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/capi/coretask.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kRunnableApiVersion = 7;
inline constexpr const char* kRunnableApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.runnablecore._CAPI";
inline constexpr const char* kRunnableModule = "_rfw.fwssys.fwcore.ipc.fws.runnablecore";

// The members of _AbsRunnable the table stands for, by index into
// RunnableApi::members.
namespace rblmember {
enum Member : int {
    kPushMessage = 0, kAgentTaskID, kIsOperating, kIsInvalid, kInLcCeaseMode, kIsRunning,
    kIsAborting, kOwnIsAborting, kTaskEmblem, kCount
};
inline constexpr const char* kNames[kCount] = {"_PushMessage", "_agentTaskID",     "_isOperating",
                                               "_isInvalid",   "_isInLcCeaseMode", "isRunning",
                                               "isAborting",   "_isAborting",      "taskEmblem"};
}  // namespace rblmember

// The calling thread's dispatch state, as SendBegin answers it (opaque to
// callers): given to the functions that take it, so that one dispatch finds
// it once; null there: the function finds it itself.
struct SendState;

struct RunnableApi {
    int version;
    PyTypeObject* runnableType;  // _AbsRunnable
    // What _AbsRunnable itself finds under rblmember::kNames (kept for the
    // life of the process; compared only).
    PyObject* members[rblmember::kCount];
    // The interned names of rblmember::kNames.
    PyObject* names[rblmember::kCount];

    // _PushMessage(msg_, msgDump_, pldDump_, bCustomPL_=, customDesCB_=,
    // callback_=): args holds the six values in this order (borrowed, None
    // for an unset one). The execution command, borrowed (one of the
    // enumeration's members, which the module keeps for the run), or null
    // with an exception set. Never waits.
    PyObject* (*PushMessage)(PyObject* rbl, PyObject* const* args, SendState* send);
    // _agentTaskID: a new reference (None while unbound), null on error.
    PyObject* (*AgentTaskID)(PyObject* rbl, SendState* send);
    // _isOperating, _isInvalid, _isInLcCeaseMode: 1 or 0, -1 on error.
    int (*IsOperating)(PyObject* rbl, SendState* send);
    int (*IsInvalid)(PyObject* rbl);
    int (*InLcCeaseMode)(PyObject* rbl);
    // The bound task's predicate tpred::kNames[pred] (isRunning: kRunning);
    // 0 while unbound; 1 or 0, -1 on error.
    int (*TaskQuery)(PyObject* rbl, int pred);
    // taskEmblem: a new reference (None while unbound), null on error.
    PyObject* (*TaskEmblem)(PyObject* rbl);
    // The members above as _AbsRunnable holds them, with the classes found
    // to keep all of them remembered by their version tags.
    const KeptOnClasses* kept;
    // One dispatch of the calling thread: within it IsOperating answers a
    // receiver it was asked of already from that answer, until SendForget
    // (called before anything that can run application code) or SendEnd.
    // Begin and End pair; a nested Begin leaves the answers off.
    SendState* (*SendBegin)();
    void (*SendEnd)(SendState* send);
    void (*SendForget)();
    // Since version 4. The three questions of an admission in one read of
    // the runnable: not _isInvalid, not _isInLcCeaseMode and isRunning, asked
    // in this order up to the first that refuses. 1 or 0, -1 on error.
    int (*Admits)(PyObject* rbl);
    // Since version 7. Whether taskEmblem is None, without a reference to
    // the emblem: 1 or 0 while a step of rbl is open on this thread and its
    // task answers natively; -1 (no error) when taskEmblem is to be read.
    int (*TaskEmblemNone)(PyObject* rbl);
};

// SendBegin .. SendEnd of a table (none: nothing).
class SendScope {
public:
    explicit SendScope(const RunnableApi* api) : m_api(api), m_state(api ? api->SendBegin() : nullptr) {}
    ~SendScope() { Close(); }
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;
    void Close() {
        if (m_api) m_api->SendEnd(m_state);
        m_api = nullptr;
    }
    // The thread's state (null without a table), also once closed.
    SendState* State() const { return m_state; }

private:
    const RunnableApi* m_api;
    SendState* m_state;
};

inline constexpr ApiKey<RunnableApi> kRunnableApiKey{kRunnableModule, kRunnableApiName, kRunnableApiVersion};

// Whether objects of type t reach member m of the table natively: t derives
// from _AbsRunnable and finds the base's own member under its name (a few
// loads for a class known to keep them all, else look-ups in the
// interpreter's type cache).
inline bool Inherits(const RunnableApi* api, PyTypeObject* t, int m) { return api->kept->Kept(t, m); }

inline const RunnableApi* ImportRunnableApi() {
    return ImportApi(kRunnableApiKey);
}

}  // namespace zeqkit::capi
