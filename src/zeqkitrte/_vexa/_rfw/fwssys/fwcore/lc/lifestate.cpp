// The lifecycle state machine (module lifestate):
//
//   _ELifeStateFlag          the state bit mask: a Started, a Stopped and a
//                            Failed bit per component group
//   _ELifeStateTransReq      the fifteen transition requests
//   _EFrcRecTaskType         the reporter kind of a failure record
//   _TransReqPreCheckResult  the read-only record of one pre-checked request
//   _FrcRecord, _FrcRecMgr   failure records and their list (lifestate_frc.cpp)
//   _LifeState               the lifecycle state object (lifestate_state.cpp)
//
// This file holds the module's load, the enumerations, the pre-check record
// and the helpers shared by the other two files. The enumerations are made
// once, at load, and never change.
#include "lifestate_int.hpp"
#include <zeqkit/extmodule.hpp>

#include <cstdint>

namespace lifestate {

// Builds the module's script-visible enumerations and its pre-check record from constant tables,
// and keeps the imported classes and cached members in one shared object, refs. The module load
// creates refs, fills it by imports and then runs the Define functions, which read those imports
// and store the finished classes back. The lambdas registered on the classes look into refs when
// they are called, not when they are defined. Request values are derived from the component ids at
// load, so the request helpers work on the arrays filled there rather than on constants.
zeqkit::ModuleState<Refs> refs;

namespace {

// One row per member of the flag enumeration. DefineFlags turns each row into a class attribute,
// and FlagOfQuery searches the same rows backwards, from query name to member name.
struct FlagDef {
    const char* name;
    std::uint32_t value;
    const char* query;  // the group query testing this bit, if any
};

// A null query means that no group query is generated for the bit: ebfXTaskStarted has none, while
// ebfXTaskFailed is tested by IsXTaskFailed. A new query needs its name both here and in
// kGroupQueries.
constexpr FlagDef kFlags[] = {
    {"ebfIdle", kIdle, nullptr},
    {"ebfLcStarted", kLcStarted, "IsLcStarted"},
    {"ebfTMgrStarted", kTMgrStarted, "IsTMgrStarted"},
    {"ebfFwCompStarted", kFwCompStarted, nullptr},
    {"ebfCoreMainStarted", kCoreMainStarted, "IsCoreMainStarted"},
    {"ebfUThreadStarted", kUThreadStarted, nullptr},
    {"ebfXTaskStarted", kXTaskStarted, nullptr},
    {"ebfMainXTaskStarted", kMainXTaskStarted, "IsMainXTaskStarted"},
    {"ebfMiscCompStarted", kMiscCompStarted, nullptr},
    {"ebfMiscCompStopped", kMiscCompStopped, nullptr},
    {"ebfMainXTaskStopped", kMainXTaskStopped, "IsMainXTaskStopped"},
    {"ebfXTaskStopped", kXTaskStopped, nullptr},
    {"ebfUThreadStopped", kUThreadStopped, nullptr},
    {"ebfCoreMainStopped", kCoreMainStopped, "IsCoreMainStopped"},
    {"ebfFwCompStopped", kFwCompStopped, nullptr},
    {"ebfTMgrStopped", kTMgrStopped, "IsTMgrStopped"},
    {"ebfLcStopped", kLcStopped, "IsLcStopped"},
    {"ebfLcFailed", kLcFailed, "IsLcFailed"},
    {"ebfTMgrFailed", kTMgrFailed, "IsTMgrFailed"},
    {"ebfFwCompFailed", kFwCompFailed, "IsFwCompFailed"},
    {"ebfCoreMainFailed", kCoreMainFailed, "IsCoreMainFailed"},
    {"ebfUThreadFailed", kUThreadFailed, "IsUThreadFailed"},
    {"ebfXTaskFailed", kXTaskFailed, "IsXTaskFailed"},
    {"ebfMainXTaskFailed", kMainXTaskFailed, "IsMainXTaskFailed"},
    {"ebfMiscCompFailed", kMiscCompFailed, "IsMiscCompFailed"},
};

// The group queries in their declaration order.
constexpr const char* kGroupQueries[] = {
    "IsLcStarted",   "IsTMgrStarted",      "IsCoreMainStarted", "IsMainXTaskStarted", "IsLcStopped",
    "IsTMgrStopped", "IsCoreMainStopped",  "IsMainXTaskStopped", "IsLcFailed",       "IsTMgrFailed",
    "IsFwCompFailed", "IsCoreMainFailed",  "IsUThreadFailed",   "IsXTaskFailed",      "IsMainXTaskFailed",
    "IsMiscCompFailed",
};

// Compares by text, not by pointer, and skips rows without a query. The result points to a string
// literal, so a lambda may keep it for as long as the module lives.
const char* FlagOfQuery(const char* q) {
    for (const FlagDef& f : kFlags)
        if (f.query && std::string_view(f.query) == q) return f.name;
    // Reached only for a name that no row carries. Each entry of kGroupQueries has a row, and this
    // must stay so, because DefineFlags uses the result as an attribute name without a null test.
    return nullptr;
}

// Transition requests: member name and text of the compact name, in
// declaration order (failed, started, stopped per group).
struct TrDef {
    const char* name;
    const char* textID;
};
// The position is the request's index k, shared with refs->trValues and refs->transReqs. Group g
// takes 3*g for failed, 3*g+1 for started and 3*g+2 for stopped, so rows can't be reordered on
// their own. Index 7, for example, is group 2, started: eFwSrvStarted.
constexpr TrDef kTrs[kTrCount] = {
    {"eLcFailed", "eLifeStateImpl_ELifeStateTransReq_LcFailed"},
    {"eLcStarted", "eLifeStateImpl_ELifeStateTransReq_LcStarted"},
    {"eLcStopped", "eLifeStateImpl_ELifeStateTransReq_LcStopped"},
    {"eTMgrFailed", "eLifeStateImpl_ELifeStateTransReq_TMgrFailed"},
    {"eTMgrStarted", "eLifeStateImpl_ELifeStateTransReq_TMgrStarted"},
    {"eTMgrStopped", "eLifeStateImpl_ELifeStateTransReq_TMgrStopped"},
    {"eFwSrvFailed", "eLifeStateImpl_ELifeStateTransReq_FwSrvFailed"},
    {"eFwSrvStarted", "eLifeStateImpl_ELifeStateTransReq_FwSrvStarted"},
    {"eFwSrvStopped", "eLifeStateImpl_ELifeStateTransReq_FwSrvStopped"},
    {"eXTaskFailed", "eLifeStateImpl_ELifeStateTransReq_XTaskFailed"},
    {"eXTaskStarted", "eLifeStateImpl_ELifeStateTransReq_XTaskStarted"},
    {"eXTaskStopped", "eLifeStateImpl_ELifeStateTransReq_XTaskStopped"},
    {"eMiscCompFailed", "eLifeStateImpl_ELifeStateTransReq_MiscCompFailed"},
    {"eMiscCompStarted", "eLifeStateImpl_ELifeStateTransReq_MiscCompStarted"},
    {"eMiscCompStopped", "eLifeStateImpl_ELifeStateTransReq_MiscCompStopped"},
};
// Group heads of the component ids, in the order of the request groups.
constexpr const char* kGroupHeads[] = {"eLifeMgr", "eTMgr", "eFwSrv", "eXTask", "eMiscComp"};

// Reads an integer or an integer-based enumeration member as a native number. A failed conversion
// leaves as the pending Python exception.
long long ValueOf(py::handle v) {
    const long long r = PyLong_AsLongLong(v.ptr());
    // -1 is both a legal value and the error result of the conversion, so only a pending error
    // tells the two apart.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Index of a request member by its value; -1 when none has it.
int TrIndexOfValue(long long v) {
    for (int k = 0; k < kTrCount; ++k)
        if (refs->trValues[k] == v) return k;
    return -1;
}

}  // namespace

// ------------------------------------------------------------ helpers

py::object TrCompactName(int k) { return Text(kTrs[k].textID); }

// None is ruled out first, so callers can pass an absent task directly.
bool IsAbsCoreTask(py::handle obj) { return !obj.is_none() && zeqkit::IsInstance(obj, refs->absCoreTask); }

// The class test runs first, so isValid is read only on a real core task and never on None or some
// other object.
bool IsValidCoreTask(py::handle obj) {
    return IsAbsCoreTask(obj) && zeqkit::Truth(obj.attr("isValid"));
}


// Has two outcomes: it throws SystemExit with msg when the log port enables system exit, and
// otherwise files a fatal report. Callers can't rely on the throw, which is why the record list's
// Find and Add still return None or false after calling it.
void RaiseException(py::handle msg) {
    if (zeqkit::Truth(refs->vlogport.attr("_IsVSystemExitEnabled")())) {
        // The exception type is a borrowed global, hence reinterpret_borrow; calling it makes the
        // instance that carries msg.
        py::object xcp = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(msg);
        PyErr_SetObject(PyExc_SystemExit, xcp.ptr());
        // error_already_set takes over the pending Python error, so PyErr_SetObject has to come
        // before it.
        throw py::error_already_set();
    }
    refs->report.Fatal("VFE_00413");
}

// ------------------------------------------------------------ _ELifeStateFlag

void DefineFlags(py::module_& m, const py::object& fwIntFlag) {
    ClassBuilder b(m, "_ELifeStateFlag", py::make_tuple(fwIntFlag));
    for (const FlagDef& f : kFlags) b.Attr(f.name, py::int_(f.value));
    // Taken before the class is built so that the lambdas below can capture it. They resolve
    // members through it only when called, by which time Build has run.
    const zeqkit::ClassHandle cls = b.handle();

    b.Static(
        "IsLcIdle", [cls](py::object eLcBitMask_) { return zeqkit::Eq(eLcBitMask_, cls.attr("ebfIdle")); },
        py::arg("eLcBitMask_"));
    // The group queries keep the object model's checks and reports.
    for (const char* q : kGroupQueries) {
        // Looked up once per query at load; the lambda then holds just the member name and fetches
        // the member on each call.
        const char* flag = FlagOfQuery(q);
        b.Static(
            q,
            [cls, flag](py::object eLcBitMask_) {
                return refs->bitMask.attr("IsEnumBitFlagSet")(eLcBitMask_, cls.attr(flag));
            },
            py::arg("eLcBitMask_"));
    }
    b.Static("LcDefaultMask", [cls]() { return cls.get()(cls.attr("ebfIdle")); });
    auto delegate = [&b](const char* name, const char* op) {
        // op is captured by value because the parameters of delegate are gone by the time the
        // static is called. The pointer stays good since literals are passed in.
        b.Static(
            name,
            [op](py::object eLcBitMask_, py::object eLcBitFlag_) {
                return refs->bitMask.attr(op)(eLcBitMask_, eLcBitFlag_);
            },
            py::arg("eLcBitMask_"), py::arg("eLcBitFlag_"));
    };
    delegate("AddLcBitFlag", "AddEnumBitFlag");
    delegate("RemoveLcBitFlag", "RemoveEnumBitFlag");
    delegate("IsLcBitFlagSet", "IsEnumBitFlagSet");
    // True when the mask equals the value of one single member, ebfIdle included. A mask combining
    // two flags, such as started bits of two groups, equals no member and gives false.
    b.Static(
        "IsLcBitMaskExclusive",
        [cls](py::object eLcBitMask_) {
            py::object members = cls.attr("__members__").attr("items")();
            for (py::handle item : members) {
                // Each item is a (name, member) pair, so index 1 is the member.
                py::object member = py::reinterpret_borrow<py::tuple>(item)[1];
                if (zeqkit::Eq(eLcBitMask_, member.attr("value"))) return true;
            }
            return false;
        },
        py::arg("eLcBitMask_"));
    b.Static(
        "IsAnyFailedBitFlagSet",
        [cls](py::object eLcBitMask_) {
            // One comparison stands for a test of all failed bits. It holds only while ebfLcFailed
            // is the lowest failed bit and all other flags lie below it; a new non-failed flag
            // placed above it would count as a failure.
            return zeqkit::Compare(eLcBitMask_, cls.attr("ebfLcFailed"), Py_GE);
        },
        py::arg("eLcBitMask_"));
    // The unique decorator rejects the class if two members share a value, so a clash in kFlags
    // stops the module load instead of creating a silent alias.
    refs->flagCls = b.Build({zeqkit::StdAttr("enum", "unique")});
}

// ------------------------------------------------------------ _ELifeStateTransReq

void DefineTransReq(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_ELifeStateTransReq", py::make_tuple(fwIntEnum));
    // Five groups of three requests fill the fifteen slots. kGroupHeads and kTrs must list the
    // groups in the same order, or a request would get another group's value.
    for (int g = 0; g < 5; ++g) {
        // The failed request reuses the component id's value and the other two are derived from
        // it. With an id of -21, failed is -21, started is 21 and stopped is 20. The kind tests
        // below need ids that are negative and end in 1.
        const long long failed = ValueOf(refs->lcCompID.attr(kGroupHeads[g]).attr("value"));
        const long long started = -1 * failed;
        const long long stopped = started - 1;
        refs->trValues[3 * g] = failed;
        refs->trValues[3 * g + 1] = started;
        refs->trValues[3 * g + 2] = stopped;
        b.Attr(kTrs[3 * g].name, py::int_(failed));
        b.Attr(kTrs[3 * g + 1].name, py::int_(started));
        b.Attr(kTrs[3 * g + 2].name, py::int_(stopped));
    }
    auto kind = [&b](const char* name, auto test) {
        // test is copied into the getter, which applies it to the member's own number; no table
        // lookup is involved.
        b.Property(name, [test](py::handle self) { return test(ValueOf(self)); });
    };
    // The last digit separates the two positive kinds: 21 leaves 1 and is a start, 20 leaves 0 and
    // is a stop. The test for v > 0 keeps failure values out.
    kind("isStartTransitionRequest", [](long long v) { return v > 0 && v % 10 == 1; });
    kind("isStopTransitionRequest", [](long long v) { return v > 0 && v % 10 == 0; });
    kind("isFailureTransitionRequest", [](long long v) { return v < 0; });
    b.Property("compactName", [](py::handle self) -> py::object {
        const int k = TrIndexOfValue(ValueOf(self));
        // A value without a table entry yields None rather than an error.
        return k < 0 ? py::none() : TrCompactName(k);
    });
    // Maps a component id to the request of its group. The flag selects the kind: None for failed,
    // true for started, false for stopped. Anything that isn't a component id gives None.
    b.Static(
        "_ConvertFromLcCompID",
        [](py::object lcCID_, py::object bStartStopFailFlag_) -> py::object {
            if (!zeqkit::IsInstance(lcCID_, refs->lcCompID)) return py::none();
            py::object g = lcCID_.attr("lcCompGroupID");
            // Starting value for the search: a group that matches none of the first four heads is
            // treated as eMiscComp, so the loop needs to test only four.
            int k = kTrMiscCompFailed;
            for (int i = 0; i < 4; ++i) {
                if (zeqkit::Eq(g, refs->lcCompID.attr(kGroupHeads[i]))) {
                    // Index of the group's failed request, from which the other two kinds are
                    // computed.
                    k = 3 * i;
                    break;
                }
            }
            if (bStartStopFailFlag_.is_none()) return refs->transReqs[k];
            // Repeats the arithmetic of DefineTransReq, and the two must stay in step. For a
            // failed value of -21, true gives 21 and false gives 20.
            long long v = -1 * refs->trValues[k];
            if (!zeqkit::Truth(bStartStopFailFlag_)) v -= 1;
            // Calling the enumeration with a number returns the existing member of that value, and
            // raises if there is none.
            return refs->transReqCls(v);
        },
        py::arg("lcCID_"), py::arg("bStartStopFailFlag_"));
    refs->transReqCls = b.Build({zeqkit::StdAttr("enum", "unique")});
    // The members exist only after Build, so they are cached here; the index matches trValues.
    for (int k = 0; k < kTrCount; ++k) refs->transReqs[k] = refs->transReqCls.attr(kTrs[k].name);
}

// ------------------------------------------------------------ _EFrcRecTaskType

void DefineFrcTaskType(py::module_& m, const py::object& fwIntFlag) {
    ClassBuilder b(m, "_EFrcRecTaskType", py::make_tuple(fwIntFlag));
    b.Attr("eByHThrd", py::int_(0));
    b.Attr("eByThrd", py::int_(1));
    b.Attr("eByTsk", py::int_(2));
    refs->frcTaskTypeCls = b.Build({zeqkit::StdAttr("enum", "unique")});
}

// ------------------------------------------------------------ _TransReqPreCheckResult

namespace {

// Fields in declared order, and the constructor position each is set from.
constexpr const char* kPcrFields[13] = {"__c", "__t", "__f", "__p", "__fr", "__fs", "__ff",
                                        "__bR", "__bS", "__ps", "__tr", "__bF", "__fi"};
// The order must equal that of kPcrFields, because these values index refs->pcr, whose entry i is
// bound to the i-th field name.
enum PcrField { kPcC, kPcT, kPcF, kPcP, kPcFr, kPcFs, kPcFf, kPcBR, kPcBS, kPcPs, kPcTr, kPcBF, kPcFi };
// a1_ .. a13_: absTask, fatalError, lcTrans, lcCompID, paramsStr,
// paramsCurStateStr, ebfRequest, ebfCpFailed, ebfCpStopped, ebfRequestInv,
// bStopSeeded, bFailSeeded, bRequestSeeded.
constexpr PcrField kCtorOrder[13] = {kPcT, kPcF, kPcTr, kPcC, kPcP, kPcPs, kPcFr,
                                     kPcFf, kPcFs, kPcFi, kPcBS, kPcBF, kPcBR};
struct PcrProp {
    const char* name;
    PcrField field;
};
// Maps public property names to fields by enumerator, so its row order doesn't affect which value
// a property returns.
constexpr PcrProp kPcrProps[13] = {
    {"lcTrans", kPcTr},         {"lcCompID", kPcC},      {"fatalError", kPcF},     {"absTask", kPcT},
    {"paramsStr", kPcP},        {"paramsCurStateStr", kPcPs}, {"ebfRequest", kPcFr}, {"ebfRequestInv", kPcFi},
    {"ebfCpStopped", kPcFs},    {"ebfCpFailed", kPcFf},  {"bRequestSeeded", kPcBR}, {"bStopSeeded", kPcBS},
    {"bFailSeeded", kPcBF},
};

}  // namespace

void DefinePreCheckResult(py::module_& m) {
    ClassBuilder b(m, "_TransReqPreCheckResult", py::tuple());
    b.Slots({"__c", "__t", "__f", "__p", "__fr", "__fs", "__ff", "__bR", "__bS", "__ps", "__tr", "__bF", "__fi"});
    b.Method(
        "__init__",
        [](py::handle self, py::object a1_, py::object a2_, py::object a3_, py::object a4_, py::object a5_,
           py::object a6_, py::object a7_, py::object a8_, py::object a9_, py::object a10_, py::object a11_,
           py::object a12_, py::object a13_) {
            const py::object a[13] = {a1_, a2_, a3_, a4_, a5_, a6_, a7_, a8_, a9_, a10_, a11_, a12_, a13_};
            // Argument i goes to the field named by kCtorOrder[i], not to field i. For example
            // a8_, at index 7, maps to kPcFf, which is 6, and so lands in "__ff".
            for (int i = 0; i < 13; ++i) SlotSet(refs->pcr[kCtorOrder[i]], self, a[i]);
        },
        py::arg("self"), py::arg("a1_"), py::arg("a2_"), py::arg("a3_"), py::arg("a4_"), py::arg("a5_"),
        py::arg("a6_"), py::arg("a7_"), py::arg("a8_"), py::arg("a9_"), py::arg("a10_"), py::arg("a11_"),
        py::arg("a12_"), py::arg("a13_"));
    for (const PcrProp& p : kPcrProps) {
        // The getter captures only the field number. The slot itself is bound after Build, further
        // down, and is looked up at each read.
        const PcrField f = p.field;
        b.Property(p.name, [f](py::handle self) { return SlotGet(refs->pcr[f], self); });
    }
    // Immutable once built: the constructor writes the fields natively.
    b.Method(
        "__setattr__",
        [](py::handle self, py::object name, py::object) {
            // Refuses each assignment made through normal attribute access, whatever the name, and
            // reports the object's type and the attribute.
            throw py::attribute_error("'" + std::string(py::str(TypeName(self))) + "' object is read-only: " +
                                      std::string(py::str(name)));
        },
        py::arg("self"), py::arg("name"), py::arg("value"));
    b.Method(
        "__delattr__",
        [](py::handle self, py::object name) {
            throw py::attribute_error("'" + std::string(py::str(TypeName(self))) + "' object is read-only: " +
                                      std::string(py::str(name)));
        },
        py::arg("self"), py::arg("name"));
    refs->preCheckCls = b.Build();
    // Binding needs the finished class, since its slots don't exist before. The names start with
    // two underscores, so Python stores them mangled with the class name, and the lookup must use
    // that form.
    for (int i = 0; i < 13; ++i) refs->pcr[i].Bind(refs->preCheckCls.ptr(), b.Mangle(kPcrFields[i]));
}

}  // namespace lifestate

// ------------------------------------------------------------ module load

ZEQKIT_MODULE(lifestate, m) {
    using namespace lifestate;
    namespace zq = zeqkit;
    m.doc() = "The lifecycle state machine: state flags, transition requests, failure records and the state object.";
    // Must come before anything that touches refs, including the Define functions and the text
    // helpers.
    Refs& r = refs.Create();

    // Load-time imports, in this order.
    zq::ImportFrom(m, "enum", "auto");
    zq::ImportFrom(m, "enum", "unique");
    r.vlogport = zq::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = r.vlogport;
    r.baseTools = zq::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    r.errorImpact = zq::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    r.logErrorCode = zq::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogErrorCode");
    r.absCoreTask = zq::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    r.taskTools = zq::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    zq::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_PyRLock");
    // DefineTransReq reads the group heads' values from this class, so it must be imported before
    // the request enumeration is built.
    r.lcCompID = zq::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    const py::object iface = zq::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ILifeState");
    r.lcFailure = zq::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure");
    const py::object cd = zq::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    const py::object fwIntFlag = zq::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    const py::object fwIntEnum = zq::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    r.execCmd = zq::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    r.bitMask = zq::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.fwErrorCode = zq::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.fatalLog = zq::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    // Serves twice: as the base class of _FrcRecord and as the class that CloneView instantiates
    // for callers outside.
    r.lifeFrcView = zq::ImportFrom(m, "_rfw.fwssys.fwerrh.lifefrcview", "_LifeFrcView");
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();

    // These attributes are fetched once and kept. If one is missing, the import of the module
    // fails here rather than some later call.
    r.strEmpty = cd.attr("_STR_EMPTY");
    r.space = cd.attr("_CHAR_SIGN_SPACE");
    r.dash = cd.attr("_CHAR_SIGN_DASH");
    r.lf = cd.attr("_CHAR_SIGN_LF");
    r.tab = cd.attr("_CHAR_SIGN_TAB");
    r.cidLifeMgr = r.lcCompID.attr("eLifeMgr");
    r.cidTMgr = r.lcCompID.attr("eTMgr");
    r.cidFwSrv = r.lcCompID.attr("eFwSrv");
    r.cidXTask = r.lcCompID.attr("eXTask");
    r.cidCoreMain = r.lcCompID.attr("eCoreMain");
    r.cidMainXTask = r.lcCompID.attr("eMainXTask");

    // All definitions run after the imports because they use them while building: the flag and
    // request classes take their bases from there, and DefineFrcRecord derives from lifeFrcView.
    // An exception in any of them ends the load.
    DefineFlags(m, fwIntFlag);
    DefineTransReq(m, fwIntEnum);
    DefineFrcTaskType(m, fwIntFlag);
    DefinePreCheckResult(m);
    DefineFrcRecord(m);
    DefineFrcRecMgr(m);
    DefineLifeState(m, iface);
}
