// Native table of module xcbentry (published as its module attribute _CAPI):
// the call of a task callback _XCallback and the generic flag of a callback
// set _XCbEntry, for the agents of callback-based tasks, which run them every
// cycle and for every message.
//
// Both answer what the interpreter-level members answer, from the same
// native code; they are meant for objects of exactly the two classes named
// here (a subclass or a test double is reached through its members).
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <cstddef>

namespace zeqkit::capi {

inline constexpr int kXcbEntryApiVersion = 1;
inline constexpr const char* kXcbEntryApiName = "zeqkitrte._vexa._rfw.fwssys.fwmt.xcbentry._CAPI";
inline constexpr const char* kXcbEntryModule = "_rfw.fwssys.fwmt.xcbentry";

struct XcbEntryApi {
    int version;

    PyTypeObject* callbackType;  // _XCallback
    PyTypeObject* entryType;     // _XCbEntry

    // The call operator of an _XCallback: None for an invalid callback,
    // otherwise the user's callable called with the arguments as they are.
    // A new reference, or null with the callable's exception set.
    PyObject* (*Call)(PyObject* callback, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
    // isGeneric of an _XCbEntry: 1, 0, or -1 with an exception set.
    int (*IsGeneric)(PyObject* entry);
};

inline const XcbEntryApi* ImportXcbEntryApi() {
    return ImportApi<XcbEntryApi>(kXcbEntryModule, kXcbEntryApiName, kXcbEntryApiVersion);
}

}  // namespace zeqkit::capi
