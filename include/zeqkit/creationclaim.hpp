// The creation claim of a singleton that is made without a lock held: one
// atomic flag that the creating caller takes (compare and set) and gives
// back once the singleton is made or refused. Making it may run interpreter
// code and take other creation locks, so no lock may be held meanwhile; a
// concurrent caller either is refused at once (TryTake) or waits for the
// claim to end (Take: detached from the interpreter, in 1 ms steps, bounded,
// a pending Ctrl-C ends it with its exception).
//
// Keeps no state of its own: the claim lives in the state of the module that
// makes the singleton.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zeqkit {

class CreationClaim {
public:
    // Takes the claim if it is free; true when taken.
    bool TryTake() {
        bool expected = false;
        return m_taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }
    // Takes the claim, waiting at most waitSec seconds for another holder to
    // give it back; false when the bound passed first. An interrupt that
    // arrives meanwhile is thrown (pybind11::error_already_set).
    bool Take(int waitSec) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::seconds(waitSec);
        for (;;) {
            if (TryTake()) return true;
            if (Clock::now() > end) return false;
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Py_END_ALLOW_THREADS
            if (PyErr_CheckSignals() < 0) throw pybind11::error_already_set();
        }
    }
    void Give() { m_taken.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_taken{false};
};

// Gives a taken claim back on every way out of the scope.
class ClaimHold {
public:
    ClaimHold(CreationClaim& claim, bool taken) : m_claim(claim), m_taken(taken) {}
    ~ClaimHold() {
        if (m_taken) m_claim.Give();
    }
    ClaimHold(const ClaimHold&) = delete;
    ClaimHold& operator=(const ClaimHold&) = delete;
    bool taken() const { return m_taken; }

private:
    CreationClaim& m_claim;
    bool m_taken;
};

}  // namespace zeqkit
