// Lifecycle definitions: the lifecycle scopes, the operation modes, the
// identifiers of the lifecycle components and the lifecycle configuration
// (its target scope); the lifecycle state, guard and proxy interfaces are in
// lifedefines_ifs.cpp.
//
// The enumerations are created once, at load, and never change; their
// predicates are plain C functions on the member's integer value. The only
// mutable state is the target scope of _LcConfig, stored once.
#include "lifedefines_ifs.hpp"

#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;

namespace {

// ----------------------------------------------------------- definitions

struct Member {
    const char* name;
    int value;
};

constexpr Member kScopes[] = {{"eIdle", 0}, {"ePreIPC", 1}, {"eSemiIPC", 2}, {"eFullIPC", 3}};
constexpr int kScIdle = 0, kScPreIPC = 1, kScSemiIPC = 2, kScFullIPC = 3;

constexpr Member kOpModes[] = {
    {"eLcCeaseMode", -2}, {"eIdle", -1}, {"eLcNormal", 0}, {"eLcPreShutdown", 1}, {"eLcShutdown", 2},
};

struct CompDef {
    const char* name;
    int value;
    const char* textID;  // text of compactName
};

// Heads first, then the members group by group.
constexpr CompDef kComps[] = {
    {"eLifeMgr", -7311, "eELcCompID_LifeMgr"},   {"eTMgr", -7411, "eELcCompID_TMgr"},
    {"eFwSrv", -7511, "eELcCompID_FwSrv"},       {"eXTask", -7611, "eELcCompID_XTask"},
    {"eMiscComp", -7711, "eELcCompID_MiscComp"}, {"eLcDMgr", -7312, "eELcCompID_LcDMgr"},
    {"eLcPxy", -7313, "eELcCompID_LcPxy"},       {"eCoreMain", -7512, "eELcCompID_CoreMain"},
    {"eFwDspr", -7513, "eELcCompID_FwDspr"},     {"eProcMgr", -7514, "eELcCompID_ProcMgr"},
    {"eFwLogRD", -7515, "eELcCompID_FwLogRD"},   {"eTmrMgr", -7516, "eELcCompID_TmrMgr"},
    {"eUThrd", -7612, "eELcCompID_UserThrd"},    {"eMainXTask", -7613, "eELcCompID_XMainTask"},
    {"eFwRbl", -7712, "eELcCompID_FwRbl"},       {"eUserRbl", -7713, "eELcCompID_UserRbl"},
    {"eUTRbl", -7714, "eELcCompID_UTRbl"},       {"eFwThrd", -7715, "eELcCompID_FwThrd"},
};
constexpr int kNumComps = sizeof(kComps) / sizeof(kComps[0]);
constexpr int kLifeMgr = -7311, kTMgr = -7411, kFwSrv = -7511, kXTask = -7611, kMiscComp = -7711;
constexpr int kCoreMain = -7512, kUThrd = -7612, kMainXTask = -7613;

// ----------------------------------------------------------- module state

// Filled once while the module loads; read-only afterwards.
struct State {
    PyObject* compByIndex[kNumComps] = {};  // members, in table order
};
zeqkit::ModuleState<State> refs;
zeqkit::TextDb texts;

using zeqkit::Bool;

// Integer value of a member; members of integer enumerations are ints.
bool Value(PyObject* self, long& v) {
    v = PyLong_AsLong(self);
    return !(v == -1 && PyErr_Occurred());
}

#define ZEQ_PRED(fname, expr)                       \
    PyObject* fname(PyObject*, PyObject* self) {    \
        long v;                                     \
        if (!Value(self, v)) return nullptr;        \
        return Bool(expr);                          \
    }

// ------------------------------------------------------------- _ELcScope

ZEQ_PRED(ScIsIdle, v == kScIdle)
ZEQ_PRED(ScIsPreIPC, v == kScPreIPC)
ZEQ_PRED(ScIsSemiIPC, v == kScSemiIPC)
ZEQ_PRED(ScIsFullIPC, v == kScFullIPC)
ZEQ_PRED(ScIsIPC, v == kScFullIPC || v == kScSemiIPC)

PyObject* ScOrder(PyObject*, PyObject* self) {
    long v;
    if (!Value(self, v)) return nullptr;
    return PyLong_FromLong(v);
}

PyMethodDef kScopeProps[] = {
    {"isIdle", ScIsIdle, METH_O, nullptr},       {"isPreIPC", ScIsPreIPC, METH_O, nullptr},
    {"isSemiIPC", ScIsSemiIPC, METH_O, nullptr}, {"isFullIPC", ScIsFullIPC, METH_O, nullptr},
    {"isIPC", ScIsIPC, METH_O, nullptr},         {"lcTransitionalOrder", ScOrder, METH_O, nullptr},
};

// ------------------------------------------------------------ _ELcCompID

int CompIndex(long v) {
    for (int i = 0; i < kNumComps; ++i)
        if (kComps[i].value == v) return i;
    return -1;
}

// The head of a member's group, by the values of the heads.
long GroupHead(long v) {
    if (v == kTMgr) return kTMgr;
    if (v > kTMgr) return kLifeMgr;
    if (v <= kFwSrv && v > kXTask) return kFwSrv;
    if (v <= kXTask && v > kMiscComp) return kXTask;
    return kMiscComp;
}

// The text of the member's text identifier, asked anew at every access.
PyObject* CompCompactName(PyObject*, PyObject* self) {
    long v;
    if (!Value(self, v)) return nullptr;
    const int i = CompIndex(v);
    if (i < 0) {
        PyErr_Format(PyExc_ValueError, "%ld is not a lifecycle component", v);
        return nullptr;
    }
    return texts.Get(kComps[i].textID);
}

PyObject* CompGroupID(PyObject*, PyObject* self) {
    long v;
    if (!Value(self, v)) return nullptr;
    return Py_NewRef(refs->compByIndex[CompIndex(GroupHead(v))]);
}

ZEQ_PRED(CompIsXtask, v == kXTask || v == kMainXTask)
ZEQ_PRED(CompIsMainXtask, v == kMainXTask)
ZEQ_PRED(CompIsUThread, v == kUThrd)
ZEQ_PRED(CompIsCoreMain, v == kCoreMain)
ZEQ_PRED(CompIsTaskManager, v == kTMgr)
#undef ZEQ_PRED

PyMethodDef kCompProps[] = {
    {"compactName", CompCompactName, METH_O, nullptr}, {"lcCompGroupID", CompGroupID, METH_O, nullptr},
    {"isXtask", CompIsXtask, METH_O, nullptr},         {"isMainXtask", CompIsMainXtask, METH_O, nullptr},
    {"isUThread", CompIsUThread, METH_O, nullptr},     {"isCoreMain", CompIsCoreMain, METH_O, nullptr},
    {"isTaskManager", CompIsTaskManager, METH_O, nullptr},
};

// ------------------------------------------------------------- building

template <std::size_t N>
py::object DefineEnum(py::module_& m, const char* name, const Member (&members)[N], PyMethodDef* props,
                      std::size_t nProps) {
    ClassBuilder b(m, name, py::make_tuple(m.attr("_FwIntEnum")));
    for (const Member& d : members) b.Attr(d.name, py::int_(d.value));
    for (std::size_t i = 0; i < nProps; ++i) b.CProperty(props[i]);
    return b.Build({StdAttr("enum", "unique")});
}

void DefineLcCompID(py::module_& m) {
    ClassBuilder b(m, "_ELcCompID", py::make_tuple(m.attr("_FwIntEnum")));
    for (const CompDef& d : kComps) b.Attr(d.name, py::int_(d.value));
    for (PyMethodDef& def : kCompProps) b.CProperty(def);
    py::object cls = b.Build({StdAttr("enum", "unique")});
    for (int i = 0; i < kNumComps; ++i) refs->compByIndex[i] = zeqkit::Keep(cls.attr(kComps[i].name));
}

// A class without instances: the target scope is stored by the first
// GetTargetScope and never changed afterwards.
void DefineLcConfig(py::module_& m) {
    ClassBuilder b(m, "_LcConfig", py::tuple());
    b.Attr("__eTargetScope", py::none());
    const zeqkit::ClassHandle cls = b.handle();
    py::object scopes = m.attr("_ELcScope");
    py::object attrName = py::str(b.Mangle("__eTargetScope"));
    auto getTargetScope = [cls, scopes, attrName]() -> py::object {
        py::object s = cls.get().attr(attrName);
        if (!s.is_none()) return s;
        // Racing first callers all store the same member.
        py::object full = scopes.attr("eFullIPC");
        cls.get().attr(attrName) = full;
        return full;
    };
    b.Static("GetTargetScope", getTargetScope);
    b.Static("ToString", [getTargetScope]() -> py::object {
        py::object name = py::str(getTargetScope().attr("compactName"));
        py::object fmt = texts.Raw("eLcConfig_ToString");
        // Without a text the scope's name stands alone.
        if (!py::isinstance<py::str>(fmt)) return name;
        return fmt.attr("format")(name);
    });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(lifedefines, m) {
    refs.Create();
    m.doc() = "Lifecycle scopes, operation modes, component identifiers and the lifecycle configuration.";
    py::module_::import("_rfw.fwssys.fwcore.types.commontypes2");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    texts.Load();
    m.attr("_CoreTDbEngine") = texts.Engine();
    m.attr("_ECoreTextID") = texts.Ids();

    DefineEnum(m, "_ELcScope", kScopes, kScopeProps, sizeof(kScopeProps) / sizeof(kScopeProps[0]));
    DefineEnum(m, "_ELcOperationModeID", kOpModes, nullptr, 0);
    DefineLcCompID(m);
    DefineLcConfig(m);
    zeqkit::lifedefines::DefineInterfaces(m);
}
