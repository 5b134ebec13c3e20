// A small extension module for tests/test_atomicref.py: the held read of an
// object's slot (zeqkit::hazard::WithHeld) made to last until the test ends
// it, and the slot's write (Slot::SetForHeld), so a test can tell whether
// the write gives the old value back while a reader still reads the object.
//   bind(cls, name)   the slot name of cls that read and set use
//   read(owner)       announces owner and stays in the read (detached from
//                     the interpreter) until release() or 30 s; whether the
//                     slot held an object throughout
//   inside()          whether a read is in progress
//   release()         ends the read
//   set(owner, value) SetForHeld of the slot
#include <zeqkit/atomicref.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/slotaccess.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace py = pybind11;

zeqkit::Slot g_slot;
std::atomic<bool> g_inside{false};
std::atomic<bool> g_release{false};

}  // namespace

ZEQKIT_MODULE(heldread_probe, m) {
    m.def("bind", [](py::handle cls, const std::string& name) { g_slot.Bind(cls.ptr(), name); });
    m.def("read", [](py::handle owner) {
        py::gil_scoped_release detached;
        return zeqkit::hazard::WithHeld(owner.ptr(), [&]() noexcept {
            g_release.store(false, std::memory_order_seq_cst);
            g_inside.store(true, std::memory_order_seq_cst);
            bool held = true;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!g_release.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < end) {
                held = held && g_slot.Borrow(owner.ptr()) != nullptr;
                std::this_thread::yield();
            }
            g_inside.store(false, std::memory_order_seq_cst);
            return held;
        });
    });
    m.def("inside", [] { return g_inside.load(std::memory_order_seq_cst); });
    m.def("release", [] { g_release.store(true, std::memory_order_seq_cst); });
    m.def("set", [](py::handle owner, py::handle value) { g_slot.SetForHeld(owner.ptr(), value.ptr()); });
}
