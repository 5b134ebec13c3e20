// Definitions both sides of a child-process start share: the exchange error
// ids _EPxsTXErrorID (exit codes of child processes are read in the same
// number space, so the enumeration also maps an integer back to an id and
// renders an exit code as text) and the process lineage seed _PxsSeed.
//
// State: the immutable enumeration, and the seed's process-wide pair (this
// process's id and whether it is the lineage's master). The pair is two
// atomics of this library, each written only while unset (compare and set),
// so the first writer in a process decides it: a fresh interpreter starts
// with both unset, a forked child keeps its parent's pair. The signal
// numbers bound at load are read again at each call.
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

#include <unistd.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;

namespace {

struct IdDef {
    const char* name;
    long value;
};

// Declaration order; after eDontCare each member is one more than the one
// before.
constexpr IdDef kIds[] = {
    {"eSuccess", 0},
    {"eDontCare", 40},
    {"eLowLevelTokenError", 41},
    {"eInvalidXprocessTarget", 42},
    {"eInvalidDXParam", 43},
    {"eAttchToChildProcess", 44},
    {"eCreateRteToken", 45},
    {"eOpenRteToken", 46},
    {"eWriteRteToken", 47},
    {"eUnlinkRteToken", 48},
    {"eUnexpectedTokenPayload", 49},
    {"eInvalidExitCodeByHostProc", 50},
    {"eDetachedFromFW", 51},
    {"eDisallowedXcpDataType", 52},
    {"eDisallowedSuppliedDataType", 53},
    {"eSysExitXcpByChildProcess", 54},
    {"eOtherXcpByChildProcess", 55},
};
constexpr long kSuccess = 0;
constexpr long kDontCare = 40;
constexpr long kLowLevelTokenError = 41;
constexpr long kLast = 55;

zeqkit::TextDb texts;

long ValueOf(py::handle member) {
    const long v = PyLong_AsLong(member.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::str CompactName(py::handle member) {
    const std::string name = py::str(member.attr("_name_"));
    return py::str(name.substr(1));
}

// An integer value that fits a C long, or false for any other object (an
// integer too large for one is outside every range asked about here).
bool SmallInt(py::handle o, long& out) {
    if (!PyLong_Check(o.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(o.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) out = kLast + 1;  // neither an id nor a signal
    return true;
}

void DefineErrorIds(py::module_& m) {
    ClassBuilder b(m, "_EPxsTXErrorID", py::make_tuple(StdAttr("enum", "IntEnum")));
    b.Doc("Results of the parent-to-child exchange of a child process; exit codes share the number space.");
    for (const IdDef& d : kIds) b.Attr(d.name, py::int_(d.value));
    const ClassHandle cls = b.handle();
    py::module_ mod = m;

    b.Property("compactName", [](py::handle self) { return CompactName(self); });
    auto is = [](long value) { return [value](py::handle self) { return ValueOf(self) == value; }; };
    b.Property("_isSuccess", is(kSuccess));
    b.Property("_isDontCare", is(kDontCare));
    b.Property("_isLowLevelTokenError", is(kLowLevelTokenError));

    b.Static(
        "_FromInt2Str",
        [cls, mod](py::handle val_) -> py::str {
            long v = 0;
            if (!SmallInt(val_, v)) return py::str(val_);
            py::str num = py::str(py::reinterpret_steal<py::object>(PyNumber_Long(val_.ptr())));
            if (v == kSuccess || (v >= kDontCare && v <= kLast)) {
                py::object member = cls.get()(py::int_(v));
                return py::str("{}:{}").format(num, CompactName(member));
            }
            // Read at each call, as bound at load.
            if (v == -mod.attr("SIGTERM").cast<long>())
                return py::str("{}:{}").format(num, texts.Str("eLogMsg_XProcLink_TID_021"));
            if (v == -mod.attr("SIGKILL").cast<long>())
                return py::str("{}:{}").format(num, texts.Str("eLogMsg_XProcLink_TID_022"));
            return num;
        },
        py::arg("val_"));
    b.Static(
        "_FromInt",
        [cls](py::handle errID_, py::object default_) -> py::object {
            if (zeqkit::IsInstance(errID_, cls.get())) return py::reinterpret_borrow<py::object>(errID_);
            long v = 0;
            if (!SmallInt(errID_, v)) return default_;
            if (v == kSuccess) return cls.attr("eSuccess");
            if (v < kDontCare || v > kLast) return default_;
            return cls.get()(py::int_(v));
        },
        py::arg("errID_"), py::arg("default_"));
    b.Build({StdAttr("enum", "unique")});
}

// The seed's process-wide pair. kUnset in both means "not decided yet";
// a process id is never 0.
constexpr long long kNoSeed = 0;
constexpr int kNoMaster = -1;
std::atomic<long long> g_rteSeed{kNoSeed};
std::atomic<int> g_rteMaster{kNoMaster};

void FillUnsetPair(int master) {
    long long noSeed = kNoSeed;
    g_rteSeed.compare_exchange_strong(noSeed, static_cast<long long>(::getpid()));
    int noMaster = kNoMaster;
    g_rteMaster.compare_exchange_strong(noMaster, master);
}

// The lineage seed: a plain slotted class without serialisation hooks of its
// own; restoring a pickled seed runs __new__ (which fills this process's
// unset pair) but not the constructor, so the fields keep what was sent.
void DefineSeed(py::module_& m) {
    ClassBuilder b(m, "_PxsSeed", py::make_tuple());
    b.Doc("Process lineage seed: the id of one process of a lineage and whether it is the lineage's master.");
    const std::string bM = b.Mangle("__bM"), s = b.Mangle("__s");
    b.Slots({bM.c_str(), s.c_str()});
    const ClassHandle cls = b.handle();

    py::object objectNew = py::module_::import("builtins").attr("object").attr("__new__");
    b.Static(
        "__new__",
        [objectNew](py::object cls_, py::args, py::kwargs) {
            FillUnsetPair(0);
            return objectNew(cls_);
        },
        py::arg("cls"));
    b.Method(
        "__init__",
        [bM, s](py::handle self) {
            self.attr(s.c_str()) = py::int_(g_rteSeed.load());
            self.attr(bM.c_str()) = py::bool_(g_rteMaster.load() == 1);
        },
        py::arg("self"));
    b.Method("__str__", [](py::handle) { return py::str(""); });
    b.Static("CheckCreateMasterSeed", [cls]() {
        int noMaster = kNoMaster;
        g_rteMaster.compare_exchange_strong(noMaster, 1);
        return cls.get()();
    });
    b.Property("seed", [s](py::handle self) { return self.attr(s.c_str()); });
    b.Method(
        "CloneAndUpdateChild",
        [cls, bM, s](py::handle self) {
            py::object sent = self.attr(s.c_str()), sentMaster = self.attr(bM.c_str());
            py::object copy = cls.get()();
            copy.attr(s.c_str()) = sent;
            copy.attr(bM.c_str()) = sentMaster;
            self.attr(s.c_str()) = py::int_(static_cast<long long>(::getpid()));
            self.attr(bM.c_str()) = py::bool_(false);
            return copy;
        },
        py::arg("self"));
    b.Static("_Reset", []() {
        g_rteSeed.store(kNoSeed);
        g_rteMaster.store(kNoMaster);
    });
    b.Build();
}

// A platform without a kill signal renders both as the terminate signal.
py::object KillSignal(py::module_&) {
    py::module_ signal = py::module_::import("signal");
    try {
        return signal.attr("SIGKILL");
    } catch (py::error_already_set&) {
        return signal.attr("SIGTERM");
    }
}

}  // namespace

ZEQKIT_MODULE(pxsconsts, m) {
    m.doc() = "Exchange error ids and the process lineage seed of a child-process start.";
    // The signals, answered on first read (the rendering of a child's end).
    static constexpr zeqkit::LateName kLate[] = {{"SIGTERM", "signal", "SIGTERM", nullptr},
                                                 {"SIGKILL", nullptr, nullptr, KillSignal}};
    zeqkit::LateNames(m, kLate);
    DefineErrorIds(m);
    DefineSeed(m);
}
