// The start-method policy: _EProcessStartMethodID and the static class
// _MPLaunchPolicy.
//
// The framework never chooses or fixes the start method of child
// processes. The policy observes it (multiprocessing.get_start_method with
// allow_none, which fixes nothing; get_all_start_methods), records the first
// observed and the first fixed method, resolves "nothing fixed" to the
// platform default and tells whether the method changed after it was fixed.
//
// Platform default: on Linux the forkserver when the interpreter is 3.14 or
// later or runs without the GIL, else fork; spawn elsewhere. A process of
// this framework always runs threads, and a plain fork of a multi-threaded
// process hands the child every lock those threads held, without owners;
// the forkserver's children come from a fresh single-threaded server.
//
// State: one record per process, the atomics below (0: none); the latches
// and the fixed id are set once by compare-and-swap; the writes of one
// fetch are not atomic as a group. No lock. Not hot: per child creation and
// per utility call.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object smEnum, pubEnum, sysInfo, logport, codes, dash;
    // multiprocessing and multiprocessing.context, imported on first use
    // (late.hpp): a fetch before anything loaded multiprocessing finds
    // nothing fixed without loading it.
    std::atomic<PyObject*> mp{nullptr}, mpContext{nullptr};
    py::object members[4];  // system default, spawn, fork, forkserver
    long values[4] = {};
    py::list known;  // the compact names, in member order
    zeqkit::TextDb texts;
    std::atomic<long> initSm{0}, curSm{0}, prvSm{0}, fixedSm{0};
    std::atomic<bool> fatal{false}, changed{false};
    // Starts of children under way while nothing is fixed: the interpreter's
    // start of a forkserver or spawn child fixes its default method for a
    // moment (the connection undoes it); a fetch meanwhile takes that
    // default as not fixed.
    std::atomic<int> unfixedStarts{0};
};
zeqkit::ModuleState<Refs> refs;

const char* const kCompact[4] = {"systemdefault", "spawn", "fork", "forkserver"};
enum Idx { kSysDef = 0, kSpawn = 1, kFork = 2, kForkServer = 3 };

py::object LateMod(std::atomic<PyObject*>& slot, const char* name) {
    PyObject* m = zeqkit::LateModule(slot, name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
}
py::object Mp() { return LateMod(refs->mp, "multiprocessing"); }

// Whether the interpreter's multiprocessing is loaded (by anyone).
bool MpLoaded() {
    PyObject* m = PyImport_GetModule(ZEQ_NAME("multiprocessing").ptr());
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    Py_XDECREF(m);
    return m != nullptr;
}

py::object MemberOf(long v) {
    if (v == 0) return py::none();
    return refs->smEnum(v);
}
py::object CompactOf(long v) {
    if (v == 0) return refs->dash;
    return MemberOf(v).attr(ZEQ_NAME("compactName"));
}

py::object SystemDefault() {
    if (!Truth(refs->sysInfo.attr("_IsPlatformLinux")())) return refs->members[kSpawn];
    const bool server = Truth(refs->sysInfo.attr("_IsPyVersionSupportedFTPython")()) ||
                        Truth(refs->sysInfo.attr("_IsGilDisabled")());
    return refs->members[server ? kForkServer : kFork];
}

py::object ToString() {
    if (refs->fatal.load()) return py::none();
    const long cur = refs->curSm.load(), prv = refs->prvSm.load(), init = refs->initSm.load(),
               fixed = refs->fixedSm.load();
    py::object fixedName = fixed ? CompactOf(fixed) : py::object(py::none());
    return refs->texts.Raw("eLogMsg_MPLaunchPolicy_TID_007")
        .attr("format")(refs->sysInfo.attr("_GetPlatform")(), CompactOf(init), CompactOf(prv), CompactOf(cur),
                        fixedName);
}

py::object MapStartMethodToID(py::object smName_) {
    if (!PyUnicode_Check(smName_.ptr())) return py::none();
    py::str name = smName_.attr("strip")();
    if (py::len(name) == 0) return py::none();
    if (!refs->known.contains(name)) {
        refs->logport.attr("_LogWarning")(
            refs->texts.Raw("eLogMsg_MPLaunchPolicy_TID_008").attr("format")(name, ToString()));
        return py::none();
    }
    for (const py::object& mbr : refs->members)
        if (zeqkit::Eq(mbr.attr(ZEQ_NAME("compactName")), name)) return mbr;
    refs->fatal.store(true);
    refs->logport.attr("_LogFatalEC")(refs->codes.attr("FE_00048"),
                                      refs->texts.Raw("eLogMsg_MPLaunchPolicy_TID_009").attr("format")(name, ToString()));
    return py::none();
}

// The fetch: asks the interpreter each time; records what it saw.
long Fetch() {
    if (refs->fatal.load()) return 0;
    // Only a program that loaded multiprocessing can have fixed a method.
    py::object name = MpLoaded() ? Mp().attr("get_start_method")(py::arg("allow_none") = true) : py::none();
    if (!name.is_none() && refs->unfixedStarts.load() > 0) {
        py::object dc = LateMod(refs->mpContext, "multiprocessing.context").attr("_default_context");
        if (dc.attr("_actual_context").is(dc.attr("_default_context"))) name = py::none();
    }
    if (name.is_none()) name = py::str(kCompact[kSysDef]);
    py::object id = MapStartMethodToID(name);
    if (id.is_none() || refs->fatal.load()) return 0;
    const long v = py::cast<long>(id);
    if (refs->initSm.load() == 0) {
        refs->curSm.store(v);
        refs->prvSm.store(v);
        refs->initSm.store(v);
    }
    if (v != refs->curSm.load()) {
        refs->prvSm.store(refs->curSm.load());
        refs->curSm.store(v);
    }
    if (v != refs->values[kSysDef]) {
        long none = 0;
        refs->fixedSm.compare_exchange_strong(none, v);
    }
    return v;
}

py::object GetCurrentStartMethodID() {
    const long v = Fetch();
    if (v == 0) return py::none();
    if (v == refs->values[kSysDef]) return SystemDefault();
    return MemberOf(v);
}

py::object IsCurrentStartMethod(py::object smID_) {
    if (!zeqkit::IsInstance(smID_, refs->smEnum)) {
        py::object tname = py::type::of(smID_).attr("__name__");
        refs->logport.attr("_LogErrorEC")(
            refs->codes.attr("UE_00119"),
            refs->texts.Raw("eLogMsg_MPLaunchPolicy_TID_001").attr("format")(tname, refs->pubEnum.attr("__name__")));
        return py::bool_(false);
    }
    const long v = Fetch();
    if (v == 0) return py::bool_(false);
    py::object cur = v == refs->values[kSysDef] ? SystemDefault() : MemberOf(v);
    return py::bool_(zeqkit::Eq(cur, smID_));
}

py::object IsStartMethodChanged(py::handle bFaultLogOnChange_) {
    const long v = Fetch();
    if (v == 0 || refs->fatal.load()) return py::bool_(true);
    if (refs->changed.load()) return py::bool_(true);
    const long fixed = refs->fixedSm.load();
    if (fixed == 0 || v == fixed) return py::bool_(false);
    bool clear = false;
    if (refs->changed.compare_exchange_strong(clear, true) && Truth(bFaultLogOnChange_)) {
        refs->logport.attr("_LogWarning")(
            refs->texts.Raw("eLogMsg_MPLaunchPolicy_TID_015").attr("format")(CompactOf(fixed), CompactOf(v)));
    }
    return py::bool_(true);
}

py::list DefinedNames() {
    py::list res;
    for (py::handle n : Mp().attr("get_all_start_methods")()) {
        py::object id = MapStartMethodToID(py::reinterpret_borrow<py::object>(n));
        if (!id.is_none()) res.append(id.attr(ZEQ_NAME("compactName")));
    }
    return res;
}

}  // namespace

ZEQKIT_MODULE(mplaunchpolicy, m) {
    m.doc() = "The start-method policy of child processes.";
    Refs& r = refs.Create();
    static constexpr zeqkit::LateName kLate[] = {{"multiprocessing", "multiprocessing", nullptr, nullptr}};
    zeqkit::LateNames(m, kLate);
    py::object ct = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    r.sysInfo = ct.attr("_SystemInfo");
    r.dash = ct.attr("_CommonDefines").attr("_CHAR_SIGN_DASH");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    r.texts.Load();
    r.pubEnum = zeqkit::ImportFrom(m, "zeqkitrte.api", "EProcessStartMethodID");

    const char* pubNames[4] = {"SystemDefault", "Spawn", "Fork", "ForkServer"};
    const char* names[4] = {"eSystemDefault", "eSpawn", "eFork", "eForkServer"};
    {
        ClassBuilder b(m, "_EProcessStartMethodID", py::make_tuple(zeqkit::StdAttr("enum", "IntEnum")));
        for (int i = 0; i < 4; ++i) {
            r.values[i] = py::cast<long>(r.pubEnum.attr(pubNames[i]).attr("value"));
            b.Attr(names[i], py::int_(r.values[i]));
        }
        b.EnumProperty("compactName", [](py::object self) {
            return py::str(self.attr("name")).attr("__getitem__")(py::slice(1, {}, {})).attr("lower")();
        });
        b.EnumProperty("isSystemDefault", [](py::object self) { return py::cast<long>(self) == refs->values[kSysDef]; });
        b.EnumProperty("isSpawn", [](py::object self) { return py::cast<long>(self) == refs->values[kSpawn]; });
        b.EnumProperty("isFork", [](py::object self) { return py::cast<long>(self) == refs->values[kFork]; });
        b.EnumProperty("isForkServer",
                       [](py::object self) { return py::cast<long>(self) == refs->values[kForkServer]; });
        r.smEnum = b.Build({zeqkit::StdAttr("enum", "unique")});
    }
    for (int i = 0; i < 4; ++i) {
        r.members[i] = r.smEnum.attr(names[i]);
        r.known.append(py::str(kCompact[i]));
    }

    ClassBuilder b(m, "_MPLaunchPolicy", py::make_tuple());
    b.Doc("The start-method policy: observes the start method of child processes, never sets it.");
    b.Slots({});
    b.Method("__init__", [](py::handle) {}, py::arg("self"));
    b.Static("_IsCurrentStartMethod", &IsCurrentStartMethod, py::arg("smID_"));
    b.Static("_IsStartMethodChanged", &IsStartMethodChanged, py::arg("bFaultLogOnChange_") = true);
    b.Static("_GetSystemDefaultStartMethodID", &SystemDefault);
    b.Static("_GetDefinedStartMethdsNameList", &DefinedNames);
    b.Static("_GetCurrentStartMethodID", &GetCurrentStartMethodID);
    b.Static("_MapStartMethodToID", &MapStartMethodToID, py::arg("smName_"));
    b.Static("_ToString", &ToString);
    b.Static("__IsEncounteredFatalError", [] { return refs->fatal.load(); });
    b.Static("__FetchCurrentStartMethodID", []() { return MemberOf(Fetch()); });
    // The connection's start brackets the interpreter's start of a child
    // while nothing is fixed with these two (cold path).
    b.Static("__EnterUnfixedStart", [] { refs->unfixedStarts.fetch_add(1); });
    b.Static("__LeaveUnfixedStart", [] { refs->unfixedStarts.fetch_sub(1); });
    b.Build();
}
