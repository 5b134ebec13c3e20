// Native table of module lifemonimpl (published as its module attribute
// _CAPI): the flag reads of the lifecycle monitor _LcMonitorImpl that every
// task's monitor records make once per run-loop cycle. A record that holds a
// monitor of exactly monitorType reads here (atomic loads, no lock, no call
// into the interpreter); for any other object (a test double, a subclass) it
// goes through the attributes. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <cstdint>

namespace zeqkit::capi {

inline constexpr int kLifeMonImplApiVersion = 1;
inline constexpr const char* kLifeMonImplApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemonimpl._CAPI";
inline constexpr const char* kLifeMonImplModule = "_rfw.fwssys.fwcore.lc.lcmn.lifemonimpl";

// Bits of the coordinated-shutdown flag word (the values of
// _LcMonitorImpl._ELcMonStateFlag).
namespace lcmon {
inline constexpr std::uint32_t kByMR = 1;
inline constexpr std::uint32_t kMode = 2;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kCeasingGate = 8;
inline constexpr std::uint32_t kPreShutdownGate = 16;
inline constexpr std::uint32_t kShutdownGate = 32;
}  // namespace lcmon

struct LifeMonImplApi {
    int version;
    PyTypeObject* monitorType;  // _LcMonitorImpl; compare with Py_TYPE() exactly
    // Whether the monitor is valid (constructed and not cleaned up).
    bool (*IsValid)(PyObject* mon);
    // The flag word; 0 for an invalid monitor (every flag query answers False).
    std::uint32_t (*StateWord)(PyObject* mon);
    // The current shutdown phase: a new reference, None when none is set or
    // the monitor is invalid.
    PyObject* (*Phase)(PyObject* mon);
};

}  // namespace zeqkit::capi
