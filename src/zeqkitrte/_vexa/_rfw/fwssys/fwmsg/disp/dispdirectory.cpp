// The dispatch registry: the registration cards of message receivers.
//
// So far the registry is built without cards: construction with its own
// mutex, the kind of registry, its size, the text form and the clean-up.
// Insertion, erasure, the target look-up and the drop of invalid targets
// come with the registration cards.
//
// The registry is valid while its mutex is set. The kind queries and the
// text form take no lock; the size is read under the registry's mutex.
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

constexpr const char* kBT = "_DispatchRegistry__bT";
constexpr const char* kMA = "_DispatchRegistry__ma";
constexpr const char* kT = "_DispatchRegistry__t";

struct Refs {
    py::object mutexCls, strEmpty;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;  // native take/give of a _Mutex
};
zeqkit::ModuleState<Refs> refs;

// The registry's mutex, read once; None for an invalid registry.
py::object Mutex(py::handle self) { return self.attr(kMA); }

// Code under the registry's mutex runs through zeqkit::UnderMutex. A mutex
// that refuses the take was cleaned up with the registry: the answer of an
// invalid registry; the clean-up still runs (every other user is refused).
using zeqkit::UnderMutex;

}  // namespace

PYBIND11_MODULE(dispdirectory, m, py::mod_gil_not_used()) {
    m.doc() = "The dispatch registry.";
    refs.Create();
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    const py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispsieve", "_DispatchFilter");
    refs->strEmpty = commonDefines.attr("_STR_EMPTY");

    ClassBuilder b(m, "_DispatchRegistry", py::make_tuple(slotsBase));
    b.Slots({"__bT", "__ma", "__t"});
    b.Method(
        "__init__",
        [slotsBase](py::handle self, py::object bTaskRegistry_) {
            self.attr(kBT) = bTaskRegistry_;
            self.attr(kMA) = refs->mutexCls();
            self.attr(kT) = py::none();
            slotsBase.attr("__init__")(self);
        },
        py::arg("self"), py::arg("bTaskRegistry_") = false);
    b.Property("_isTaskRegistry", [](py::handle self) -> py::object {
        py::object bt = self.attr(kBT);
        if (Mutex(self).is_none()) return py::bool_(false);
        return bt;
    });
    b.Property("_isCallbackRegistry", [](py::handle self) -> py::object {
        py::object bt = self.attr(kBT);
        if (Mutex(self).is_none()) return py::bool_(false);
        return py::bool_(!zeqkit::Truth(bt));
    });
    b.Property("_regSize", [](py::handle self) -> py::object {
        py::object mtx = Mutex(self);
        if (mtx.is_none()) return py::int_(0);
        return UnderMutex(refs->lockApi, mtx, [&]() -> py::object {
            py::object t = self.attr(kT);
            return t.is_none() ? py::int_(0) : py::int_(py::len(t));
        }, []() -> py::object { return py::int_(0); });
    });
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (Mutex(self).is_none()) return py::none();
        return refs->strEmpty;
    });
    b.Method("_CleanUp", [](py::handle self) {
        py::object mtx = Mutex(self);
        if (mtx.is_none()) return;
        auto cleanUp = [&] {
            py::object t = self.attr(kT);
            if (t.is_none()) return;
            for (py::handle card : py::list(t.attr("values")())) card.attr("CleanUp")();
            t.attr("clear")();
            self.attr(kT) = py::none();
        };
        UnderMutex(refs->lockApi, mtx, cleanUp, cleanUp);
        mtx.attr("CleanUp")();
        self.attr(kMA) = py::none();
        self.attr(kBT) = py::none();
    });
    b.Build();
}
