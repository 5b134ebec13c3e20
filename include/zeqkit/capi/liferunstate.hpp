// Native table of module liferunstate (published as its module attribute
// _CAPI): the run state of the lifecycle holder _HCLZ read without a call
// into the interpreter. Queues, the messaging code and the logging interface
// ask the holder on every push, pop, send or code-only report; a caller that
// holds an object of exactly the holder's type reads its state word here, and
// calls through the attribute for any other run-state object (the null run
// state of the subsystem share, a subclass, a test double).
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <cstdint>

namespace zeqkit::capi {

inline constexpr int kLifeRunStateApiVersion = 1;
inline constexpr const char* kLifeRunStateApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.liferunstate._CAPI";
inline constexpr const char* kLifeRunStateModule = "_rfw.fwssys.fwcore.lc.liferunstate";

// Bits of the state word (the values of _HCLZ._HCLZK).
namespace rst {
inline constexpr std::uint32_t kLcNormal = 1;
inline constexpr std::uint32_t kLcFailure = 2;
inline constexpr std::uint32_t kCsdsRunning = 16;
inline constexpr std::uint32_t kCsdsStopped = 32;
}  // namespace rst

struct LifeRunStateApi {
    int version;
    PyTypeObject* holderType;  // _HCLZ; compare with Py_TYPE() exactly
    // The state word of a holder of exactly holderType: one atomic load, no
    // lock, callable from any thread with any locks held.
    std::uint32_t (*StateWord)(PyObject* holder);
    // The current shutdown phase (a new reference, None when none is set).
    PyObject* (*Phase)(PyObject* holder);
};

// The answers of the holder's queries, from one state word.
inline bool RstLcNormal(std::uint32_t w) { return (w & rst::kLcNormal) != 0; }
inline bool RstLcFailure(std::uint32_t w) { return (w & rst::kLcFailure) != 0; }
inline bool RstCsdsRunning(std::uint32_t w) { return (w & rst::kCsdsRunning) != 0; }
inline bool RstCsdsStopped(std::uint32_t w) { return (w & rst::kCsdsStopped) != 0; }
// Shutdown engaged (running or over): the answer by which readers refuse work.
inline bool RstShutdownEngaged(std::uint32_t w) { return (w & (rst::kCsdsRunning | rst::kCsdsStopped)) != 0; }

}  // namespace zeqkit::capi
