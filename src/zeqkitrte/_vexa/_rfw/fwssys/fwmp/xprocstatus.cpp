// The state of a child process (_EPState) and its holder _XProcStatus.
//
// The holder keeps the state of one child in an atomic integer and reads or
// changes it under its mutex (own or supplied). Every read and change
// compares the recorded state with the host process's aliveness (the
// alive-mismatch flag, kept for diagnostics only). Any member is accepted
// after any member: the connection enforces the order of states.
//
// Fields (private slots): __st the atomic integer, __ma the mutex (validity:
// set while valid), __h the host process object or None (read and replaced
// whole, so a concurrent read sees the process or None), __bM the mismatch
// flag, __bA whether the mutex is the holder's own.
//
// Locks: __ma (object rank) is held for a whole read or read-compare-write,
// including the host's is_alive(); the atomic integer's own lock nests
// inside it. Not hot: per start, per evaluation, per agent query before the
// end of the child.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

constexpr long kInitialized = 30;
constexpr long kRunning = 31;
constexpr long kDone = 32;
constexpr long kFailed = 33;
constexpr long kTermByCmd = 34;

long Value(py::handle self) {
    const long v = PyLong_AsLong(self.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

struct Refs {
    py::object stateEnum, slotsBase, baseTools, mutexCls, atomicInt;
    // Every process class of the interpreter (those of a start-method
    // context included) derives from multiprocessing.process.BaseProcess;
    // bound by the first status given a host process (late.hpp).
    std::atomic<PyObject*> baseProcess{nullptr};
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    std::string st, ma, h, bM, bA;  // mangled slot names
};
zeqkit::ModuleState<Refs> refs;

py::object Get(py::handle self, const std::string& n) { return self.attr(n.c_str()); }
void Set(py::handle self, const std::string& n, py::handle v) { self.attr(n.c_str()) = v; }

bool Checked(py::handle value, py::handle cls) {
    return Truth(refs->baseTools.attr("_IsInstance")(value, cls, py::arg("bThrowx_") = true));
}

py::object CurrentState(py::handle self) {
    return refs->stateEnum(Get(self, refs->st).attr(ZEQ_NAME("value")));
}

// The alive-mismatch check: the flag is written only when it changes.
void CheckAM(py::handle self, bool alive, py::handle cur) {
    const long v = Value(cur);
    const bool expected = v > kInitialized && v <= kRunning;
    const bool mismatch = alive != expected;
    if (Truth(Get(self, refs->bM)) != mismatch) Set(self, refs->bM, py::bool_(mismatch));
}

// The state read (mutex held): (current state, host alive).
std::pair<py::object, bool> ReadState(py::handle self) {
    py::object cur = CurrentState(self);
    py::object host = Get(self, refs->h);
    const bool alive = !host.is_none() && Truth(host.attr(ZEQ_NAME("is_alive"))());
    CheckAM(self, alive, cur);
    return {cur, alive};
}

template <typename F>
py::object UnderOwnMutex(py::handle self, F&& body) {
    py::object mx = Get(self, refs->ma);
    if (mx.is_none()) return py::none();
    return zeqkit::UnderMutex(refs->lockApi, mx, std::forward<F>(body), [] { return py::object(py::none()); });
}

void Init(py::handle self, py::object xpState_, py::object hostProc_, py::object mtx_) {
    for (const std::string* n : {&refs->st, &refs->ma, &refs->h, &refs->bM, &refs->bA}) Set(self, *n, py::none());
    refs->slotsBase.attr("__init__")(self);
    if (xpState_.is_none()) xpState_ = refs->stateEnum.attr("ePInitialized");
    const bool ok = Checked(xpState_, refs->stateEnum) &&
                    (hostProc_.is_none() ||
                     Checked(hostProc_, zeqkit::LateAttrObj(refs->baseProcess, "multiprocessing.process", "BaseProcess"))) &&
                    (mtx_.is_none() || Checked(mtx_, refs->mutexCls));
    if (!ok) {
        self.attr(ZEQ_NAME("CleanUp"))();
        return;
    }
    const bool own = mtx_.is_none();
    py::object mx = own ? refs->mutexCls() : mtx_;
    Set(self, refs->h, hostProc_);
    Set(self, refs->bA, py::bool_(own));
    Set(self, refs->bM, py::bool_(false));
    Set(self, refs->ma, mx);
    Set(self, refs->st, refs->atomicInt(xpState_));
}

py::object GetPStateID(py::handle self) {
    return UnderOwnMutex(self, [&] { return ReadState(self).first; });
}

// The argument is checked before the mutex is taken: its report goes
// through the logging, which may take locks of an earlier rank.
py::object SetGetPStateID(py::handle self, py::object eNewStateID_) {
    if (Get(self, refs->ma).is_none()) return py::none();
    if (!Checked(eNewStateID_, refs->stateEnum)) return py::none();
    return UnderOwnMutex(self, [&]() -> py::object {
        auto [cur, alive] = ReadState(self);
        if (!cur.is(eNewStateID_)) {
            Get(self, refs->st).attr(ZEQ_NAME("SetValue"))(eNewStateID_);
            cur = CurrentState(self);
        }
        CheckAM(self, alive, cur);
        return cur;
    });
}

void CleanUpHook(py::handle self) {
    py::object mx = Get(self, refs->ma);
    if (mx.is_none()) return;
    if (Truth(Get(self, refs->bA))) mx.attr(ZEQ_NAME("CleanUp"))();
    py::object st = Get(self, refs->st);
    if (!st.is_none()) st.attr(ZEQ_NAME("CleanUp"))();
    for (const std::string* n : {&refs->h, &refs->bA, &refs->bM, &refs->ma, &refs->st}) Set(self, *n, py::none());
}

void DefineHolder(py::module_& m) {
    ClassBuilder b(m, "_XProcStatus", py::make_tuple(refs->slotsBase));
    b.Doc("The current state of one child process, checked against its host process's aliveness.");
    refs->st = b.Mangle("__st");
    refs->ma = b.Mangle("__ma");
    refs->h = b.Mangle("__h");
    refs->bM = b.Mangle("__bM");
    refs->bA = b.Mangle("__bA");
    b.Slots({refs->st.c_str(), refs->ma.c_str(), refs->h.c_str(), refs->bM.c_str(), refs->bA.c_str()});
    b.Method("__init__", &Init, py::arg("self"), py::arg("xpState_") = py::none(), py::arg("hostProc_") = py::none(),
             py::arg("mtx_") = py::none());
    b.Property("isValid", [](py::handle self) { return !Get(self, refs->ma).is_none(); });
    b.Method("GetPStateID", &GetPStateID, py::arg("self"));
    b.Method("SetGetPStateID", &SetGetPStateID, py::arg("self"), py::arg("eNewStateID_"));
    b.Method("_UnsetHostProcess", [](py::handle self) { Set(self, refs->h, py::none()); }, py::arg("self"));
    b.Method("_CleanUp", &CleanUpHook, py::arg("self"));
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(xprocstatus, m) {
    m.doc() = "The state of a child process and its holder.";
    refs.Create();
    py::object fwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    refs->slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->atomicInt = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AtomicInteger");
    refs->baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    refs->mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();

    ClassBuilder b(m, "_EPState", py::make_tuple(fwIntEnum));
    b.Attr("ePInitialized", py::int_(kInitialized));
    b.Attr("ePRunning", py::int_(kRunning));
    b.Attr("ePDone", py::int_(kDone));
    b.Attr("ePFailed", py::int_(kFailed));
    b.Attr("ePTermByCmd", py::int_(kTermByCmd));
    b.Property("isPStarted", [](py::handle self) { return Value(self) > kInitialized; });
    b.Property("isPRunning", [](py::handle self) { return Value(self) == kRunning; });
    b.Property("isPDone", [](py::handle self) { return Value(self) == kDone; });
    b.Property("isPFailed", [](py::handle self) { return Value(self) == kFailed; });
    b.Property("isPTerminated", [](py::handle self) { return Value(self) > kRunning; });
    b.Property("isPTerminatedByCmd", [](py::handle self) { return Value(self) == kTermByCmd; });
    refs->stateEnum = b.Build({zeqkit::StdAttr("enum", "unique")});
    DefineHolder(m);
}
