// Native table of module lifemonimpl (published as its module attribute
// _CAPI): the flag reads of the lifecycle monitor _LcMonitorImpl that every
// task's monitor records make once per run-loop cycle. A record that holds a
// monitor of exactly monitorType reads here (atomic loads, no lock, no call
// into the interpreter); for any other object (a test double, a subclass) it
// goes through the attributes. Besides the reads, what the main service tells
// when its run ends. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <cstdint>

namespace zeqkit::capi {

inline constexpr int kLifeMonImplApiVersion = 2;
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
    // The end of the main runnable's run: unless the coordinated shutdown
    // is enabled already, no later enable takes the main runnable's offer
    // to drive it (the offer itself stands until that enable, so the guard
    // keeps watching the main task's signs of life meanwhile). Decided
    // under the monitor's API mutex, as the enable decides whether it takes
    // the offer, so exactly one of the two comes first. 1: enabled already
    // (the offer stays as the enable decided on it); 0: not enabled (an
    // invalid monitor too). Never fails. Also for a subclass of
    // monitorType.
    int (*MainRunEnded)(PyObject* mon);
    // Whether the main runnable's run ended before the coordinated shutdown
    // was enabled (MainRunEnded answered 0): it drives nothing and is handed
    // no shutdown request. False for an invalid monitor.
    bool (*MainRunOver)(PyObject* mon);
};

}  // namespace zeqkit::capi
