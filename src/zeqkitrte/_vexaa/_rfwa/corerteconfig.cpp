// Run-time configuration: the process-wide object that records the run-time
// policies and log-redirection sinks the application chose before start,
// the message of a refused configuration request, and whether the
// configuration is frozen.
//
// This first form holds what log redirection and the subsystem share read
// of it: the singleton with its creation and freezing, its validity, the
// log-redirection sink switches and the subsystem switches. The requests
// that configure policies and sinks are not there yet, so a configuration
// keeps its initial state: the console sink on, no file or TCP sink, no
// redirection service required, every subsystem enabled.
//
// The module imports nothing of the package at load: the logging modules
// import it while they load themselves.
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

// The whole initial policy mask: auto-stop enabled by default (bit 31).
constexpr unsigned long kInitialPolicyMask = 0x80000000UL;

constexpr const char* kSgltn = "_CoreRteConfig__sgltn";
constexpr const char* kL = "_CoreRteConfig__l";
constexpr const char* kBm = "_CoreRteConfig__bm";
constexpr const char* kBF = "_CoreRteConfig__bF";
constexpr const char* kFc = "_CoreRteConfig__fc";
constexpr const char* kTc = "_CoreRteConfig__tc";
constexpr const char* kM = "_CoreRteConfig__m";

// Serialises the creation and registration of the singleton, so that
// concurrent first calls of _GetInstance agree on one configuration. The
// thread that holds it may construct while holding it (re-entry).
// Rank 1 of the lock order: nothing but the new configuration's own
// construction runs under it.
zeqkit::ReentrantLock g_createLock{zeqkit::LockRank::kCreation, "configuration creation lock"};

// threading.RLock, bound at load and kept for the life of the process.
PyObject* g_rlock = nullptr;

bool MaskPresent(py::handle self) { return !self.attr(kBm).is_none(); }

// Runs f while holding the configuration's re-entrant lock.
template <typename F>
auto UnderLock(py::handle self, F&& f) {
    py::object l = self.attr(kL);
    l.attr("acquire")();
    try {
        auto r = f();
        l.attr("release")();
        return r;
    } catch (...) {
        l.attr("release")();
        throw;
    }
}

bool IsValid(py::handle self) {
    if (!MaskPresent(self)) return false;
    return UnderLock(self, [&] { return self.attr(kM).is_none(); });
}

bool IsFrozen(py::handle self) {
    if (!MaskPresent(self)) return false;
    return UnderLock(self, [&] {
        if (!self.attr(kM).is_none()) return false;
        return static_cast<bool>(py::bool_(self.attr(kBF)));
    });
}

// A run-time policy (subsystem switches, log-redirection sinks). None can be
// set before the policy requests exist, so every policy query answers False.
bool IsPolicySet(py::handle) { return false; }

}  // namespace

PYBIND11_MODULE(corerteconfig, m, py::mod_gil_not_used()) {
    m.doc() = "Run-time configuration of the framework.";
    g_rlock = zeqkit::Keep(py::module_::import("threading").attr("RLock"));

    ClassBuilder b(m, "_CoreRteConfig", py::tuple());
    b.Slots({"__l", "__bm", "__bF", "__fc", "__tc", "__m"});
    b.Attr("__sgltn", py::none());
    const ClassHandle cls = b.handle();

    b.Method("__init__", [cls](py::handle self) {
        self.attr(kL) = py::handle(g_rlock)();
        self.attr(kM) = py::none();
        self.attr(kBF) = py::bool_(false);
        self.attr(kBm) = py::int_(kInitialPolicyMask);
        self.attr(kFc) = py::none();
        self.attr(kTc) = py::none();
        zeqkit::ReentrantGuard guard(g_createLock);
        if (cls.get().attr(kSgltn).is_none()) cls.get().attr(kSgltn) = self;
    });
    b.Property("_isValid", [](py::handle self) { return IsValid(self); });
    b.Property("_isRteCfgFrozen", [](py::handle self) { return IsFrozen(self); });
    b.Property("_isSubSystemMessagingDisabled", [](py::handle self) { return IsPolicySet(self); });
    b.Property("_isSubSystemMultiProcessingDisabled", [](py::handle self) { return IsPolicySet(self); });
    b.Property("_isExceptionTrackingOfChildProcessesDisabled", [](py::handle self) { return IsPolicySet(self); });
    b.Property("_isLogRDConsoleSinkDisabled", [](py::handle self) { return IsPolicySet(self); });
    b.Property("_isLogRDFileSinkEnabled", [](py::handle self) { return IsPolicySet(self); });
    b.Property("_isLogRDTcpSinkEnabled", [](py::handle self) { return IsPolicySet(self); });
    b.Property("_isLogRDActiveServiceRequired", [](py::handle self) -> py::object {
        py::object r = self.attr("_isLogRDFileSinkEnabled");
        if (py::bool_(r)) return r;
        return self.attr("_isLogRDTcpSinkEnabled");
    });
    b.Property("_rdTcpSinkConfig", [](py::handle self) { return self.attr(kTc); });
    b.Property("_rdFileSinkConfig", [](py::handle self) { return self.attr(kFc); });
    b.Static(
        "_GetInstance",
        [cls](py::object bFreeze_) {
            const py::object& c = cls.get();
            py::object inst = c.attr(kSgltn);
            if (inst.is_none()) {
                zeqkit::ReentrantGuard guard(g_createLock);
                inst = c.attr(kSgltn);
                if (inst.is_none()) {
                    c();  // registers itself
                    inst = c.attr(kSgltn);
                }
            }
            if (py::bool_(bFreeze_) && !IsFrozen(inst)) inst.attr(kBF) = py::bool_(true);
            return inst;
        },
        py::arg("bFreeze_") = false);
    b.Build();
}
