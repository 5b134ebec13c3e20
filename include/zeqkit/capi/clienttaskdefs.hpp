// Native table of module clienttaskdefs (published as its module attribute
// _CAPI): a send's read of the connection a user-task mirror holds, in
// place, for a mirror of exactly mirrorType whose class keeps its mrUTConn
// getter (compare first; read any other through its properties). Keeps no
// state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kClientTaskDefsApiVersion = 2;
inline constexpr const char* kClientTaskDefsApiName = "zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskdefs._CAPI";
inline constexpr const char* kClientTaskDefsModule = "_rfw.fwssys.fwmt.utask.clienttaskdefs";

// Runs on the connection cc the mirror holds now (null for none), which no
// reference keeps: it stays alive while fn runs (announced, atomicref.hpp).
// fn is a few native loads: no interpreter code, no lock, no announced read
// of clienttaskdefs, nothing of cc kept past its return.
using MirrorConnFn = int (*)(PyObject* cc, void* ctx) noexcept;

struct ClientTaskDefsApi {
    int version;
    PyTypeObject* mirrorType;  // _UTaskMirror
    // fn's answer, or 0 for a mirror without its native state (fn not run).
    // Where fn answered 1 and uid is given, *uid is a new reference to what
    // the mirror's own mrUTaskUID getter answers, read from the same look-up
    // of the mirror's state (for a mirror whose class keeps that getter).
    int (*WithConn)(PyObject* mirror, MirrorConnFn fn, void* ctx, PyObject** uid);
};

inline constexpr ApiKey<ClientTaskDefsApi> kClientTaskDefsApiKey{kClientTaskDefsModule, kClientTaskDefsApiName,
                                                                 kClientTaskDefsApiVersion};

}  // namespace zeqkit::capi
