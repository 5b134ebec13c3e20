// A small extension module for tests/test_arrivalspin.py: one waiter's
// record (zeqkit::ArrivalSpin) and one wait core with a flag for what the
// wait looks for, so the tests drive the record, the bounded busy wait and a
// wait through WaitOrStop directly.
//   note(ns)        records a wait of ns that ended now
//   would_spin()    whether the record lets the next wait spin
//   spin_for(ns, arrives=False)  spins with nothing arriving (arrives: an
//                   arrival at its first try); whether it caught one and the
//                   ns it lasted (0 when the record did not let it spin)
//   wait(ns, stopped)  WaitOrStop with the record on the core: a stop that is
//                   ended when stopped is true; (outcome, ns it lasted)
//   arrive()        sets the flag and wakes the wait as a push does; whether
//                   the wait was asleep (not spinning) then
//   clear()         clears the flag
#include <zeqkit/extmodule.hpp>
#include <zeqkit/lock.hpp>

#include <atomic>
#include <chrono>

namespace {

namespace py = pybind11;

zeqkit::ArrivalSpin g_record;
zeqkit::WaitCore g_core;
std::atomic<bool> g_arrived{false};

long long Since(zeqkit::Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(zeqkit::Clock::now() - t0).count();
}

bool Ended(const zeqkit::WakeLink&) { return true; }
void Link(zeqkit::WakeLink&) {}
void Unlink(zeqkit::WakeLink&) {}

const char* Name(zeqkit::Acq a) {
    switch (a) {
        case zeqkit::Acq::kOk: return "ok";
        case zeqkit::Acq::kTimedOut: return "timed_out";
        case zeqkit::Acq::kClosed: return "closed";
        case zeqkit::Acq::kInterrupted: return "interrupted";
    }
    return "?";
}

}  // namespace

ZEQKIT_MODULE(arrivalspin_probe, m) {
    m.def("note", [](long long ns) { g_record.Note(zeqkit::Clock::now() - std::chrono::nanoseconds(ns)); });
    m.def("would_spin", [] { return g_record.Spin(1'000'000'000LL, [] { return true; }); });
    m.def(
        "spin_for",
        [](long long ns, bool arrives) {
            const auto t0 = zeqkit::Clock::now();
            bool spun = false;
            const bool got = g_record.Spin(ns, [&] {
                spun = true;
                return arrives;
            });
            return py::make_tuple(got, spun ? Since(t0) : 0LL);
        },
        py::arg("ns"), py::arg("arrives") = false);
    m.def("wait", [](long long ns, bool stopped) {
        zeqkit::WaitStop stop;
        stop.ended = Ended;
        stop.link = Link;
        stop.unlink = Unlink;
        const auto t0 = zeqkit::Clock::now();
        const zeqkit::Acq r =
            zeqkit::WaitOrStop(g_core, ns, [] { return g_arrived.load(std::memory_order_seq_cst); },
                               zeqkit::Signals::kHandle, stopped ? &stop : nullptr, zeqkit::kSpinTries, &g_record);
        if (r == zeqkit::Acq::kInterrupted) throw py::error_already_set();
        return py::make_tuple(Name(r), Since(t0));
    });
    m.def("arrive", [] {
        g_arrived.store(true, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool asleep = g_core.waiters.load(std::memory_order_seq_cst) > 0;
        g_core.WakeAfterStore(false);
        return asleep;
    });
    m.def("clear", [] { g_arrived.store(false, std::memory_order_seq_cst); });
    m.attr("BOUND_NS") = zeqkit::ArrivalSpin::kBoundNs;
}
