// Native table of the dispatcher service _SvcDispatcher (module svcdisp):
// the dispatch of one message for the runnables' send, which hands every
// message that is not internal to the dispatcher on the sender's thread.
//
// The table sits in the class attribute kSvcDispApiAttr of _SvcDispatcher
// (the runnable core, which svcdisp imports, cannot import svcdisp at its
// own load): a caller finds it through the type of the dispatcher it holds
// (ClassApiFinder) and uses it only while that type is exactly ownerType; a
// subclass or a stand-in is called through its _DispatchMessage by name.
// DispatchMessage itself answers what disp._DispatchMessage(msg) answers,
// also when the class's member was replaced (it then calls that member);
// DeserializeMsg likewise for the receiver's rebuild of a message through
// disp._DeserializeMsg.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kSvcDispApiVersion = 2;
inline constexpr const char* kSvcDispApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp.dispatch";
inline constexpr const char* kSvcDispApiAttr = "_SvcDispatcher__capi";

struct SvcDispApi {
    int version;
    PyTypeObject* ownerType;  // _SvcDispatcher; compare with Py_TYPE() exactly
    // _DispatchMessage(msg): 1 (True) or 0 (False), -1 with an exception set.
    int (*DispatchMessage)(PyObject* disp, PyObject* msg);
    // _DeserializeMsg(bXMsg_, msgUID_, msgDump_, pldDump_=pld, bCustomPL_=bC,
    // customDesCB_=cb): the message (a new reference), None, or null with an
    // exception set.
    PyObject* (*DeserializeMsg)(PyObject* disp, PyObject* bX, PyObject* uid, PyObject* dump, PyObject* pld,
                                PyObject* bC, PyObject* cb);
};

// The finder of the table, kept in the caller's module state.
class SvcDispApiFinder : public ClassApiFinder<SvcDispApi> {
public:
    SvcDispApiFinder() : ClassApiFinder<SvcDispApi>(kSvcDispApiAttr, kSvcDispApiName, kSvcDispApiVersion) {}
};

}  // namespace zeqkit::capi
