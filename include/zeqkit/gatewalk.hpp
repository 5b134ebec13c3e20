// The walk of the coordinated shutdown's gates by the one that drives it:
// the lifecycle guard's monitor thread in a stop, the main service in its
// cease, the lifecycle manager after a failed start. A coordinator made for
// the lifecycle monitor walks the ceasing gate, then the pre-shutdown gate
// while the coordinated shutdown still runs; after what the driver does
// between the two halves (the shutdown request, a wake-up of the guard),
// the shutdown gate while it still runs.
//
// Shared by several modules; keeps no state of its own.
#pragma once

#include <zeqkit/names.hpp>

#include <pybind11/pybind11.h>

namespace zeqkit {

class ShutdownGateWalk {
public:
    // A coordinator of class sdcCls (the coordinator class, or what replaces
    // it) for the lifecycle monitor mon.
    ShutdownGateWalk(pybind11::handle sdcCls, pybind11::handle mon) : m_sdc(sdcCls(mon)) {}

    // The ceasing gate; then, after step() (a sign of life of the walker),
    // the pre-shutdown gate while running() holds.
    template <typename Running, typename Step>
    void CeaseGates(Running running, Step step) {
        m_sdc.attr(ZEQ_NAME("_ExecuteCoordinatedCeasingGate"))();
        step();
        if (running()) m_sdc.attr(ZEQ_NAME("_ExecuteCoordinatedPreShutdownGate"))();
    }
    template <typename Running>
    void CeaseGates(Running running) {
        CeaseGates(running, [] {});
    }

    // The shutdown gate while running() holds; whether it was walked.
    template <typename Running>
    bool ShutdownGate(Running running) {
        if (!running()) return false;
        m_sdc.attr(ZEQ_NAME("_ExecuteCoordinatedShutdownGate"))();
        return true;
    }

private:
    pybind11::object m_sdc;
};

}  // namespace zeqkit
