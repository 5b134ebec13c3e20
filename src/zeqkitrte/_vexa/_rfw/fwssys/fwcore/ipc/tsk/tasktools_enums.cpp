// The task enumerations of the module tasktools: task types, task rights and
// resource flags, execution phases, API contexts, processing feasibility,
// API bookmarks, runnable execution steps, framework services, runnable
// types and the XTask API identifiers and tags.
//
// The classes are created once, at load, through the interpreter's enum
// metaclass with their members installed in one pass (enumbuild.hpp), and
// never change. Their predicates run all over task code and
// are plain C functions on the member's integer value; the operations that
// report through the bit-mask helpers or the text database call those.
#include <zeqkit/enumbuild.hpp>
#include <zeqkit/module.hpp>
#include "tasktools_int.hpp"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace tasktools {

using zeqkit::BuildEnum;
using zeqkit::ClassBuilder;
using zeqkit::EnumMembers;
using zeqkit::Keep;
using zeqkit::Ref;
using zeqkit::StdAttr;

namespace {

// A sentinel in the value column, so INT_MIN can never be the explicit value of a member.
constexpr int kAuto = INT_MIN;  // member numbered by the enumeration's rule

// One row of a member table. The order of rows matters, because an automatic member takes its
// number from the members before it.
struct Member {
    const char* name;
    int value;
};

// The array is taken by reference so that its length N is deduced from the table; adding a row
// needs no count to be changed elsewhere.
template <std::size_t N>
EnumMembers Table(const Member (&members)[N]) {
    EnumMembers t;
    for (const Member& d : members) {
        // Rows are passed on in table order. In kTaskTypes, 211 is followed by three automatic
        // rows, which the predicates expect to become 212, 213 and 214; the automatic rows after
        // 311 are expected to become 312 to 314.
        if (d.value == kAuto)
            t.Auto(d.name);
        else
            t.Add(d.name, py::int_(d.value));
    }
    return t;
}

// The native properties, then the members (values or automatic), decorated
// with enum.unique.
template <std::size_t N, std::size_t P>
py::object Fill(ClassBuilder& b, const Member (&members)[N], PyMethodDef (&props)[P]) {
    // The definitions are taken by reference from static arrays. CPython function objects keep a
    // pointer to their PyMethodDef, so a temporary definition would not do here.
    for (PyMethodDef& def : props) b.CProperty(def);
    return BuildEnum(b, Table(members), {Unique()});
}

// Defines a property getter that receives the member as its METH_O argument; the first parameter
// is unused. The expression sees the member's integer as v. When MemberValue fails, the getter
// returns nullptr, so the exception has to be set by then.
#define ZEQ_PRED(fname, expr)                    \
    PyObject* fname(PyObject*, PyObject* self) { \
        long v;                                  \
        if (!MemberValue(self, v)) return nullptr; \
        return Bool(expr);                       \
    }

// ---------------------------------------------------------------- _ETaskType

constexpr Member kTaskTypes[] = {
    {"eCCoreThread", 111}, {"eCoreThread", 211},   {"eCoreMainThread", kAuto}, {"eXTaskThread", kAuto},
    {"eMainXTaskThread", kAuto}, {"eCoreTask", 311}, {"eCoreMainTask", kAuto}, {"eXTaskTask", kAuto},
    {"eMainXTaskTask", kAuto},
};

// The literals in these predicates repeat the numbers in kTaskTypes, including the automatic ones,
// and the compiler does not compare the two. Inserting a row between eCoreThread and
// eMainXTaskThread shifts 212 to 214 and silently changes the answers. The groups overlap on
// purpose: 214 is a core thread, an XTask thread and the main XTask thread, while 111 satisfies
// only the first test.
ZEQ_PRED(TtIsCCoreThread, v == 111)
ZEQ_PRED(TtIsCoreThread, v >= 211 && v <= 214)
ZEQ_PRED(TtIsCoreTask, v >= 311)
ZEQ_PRED(TtIsCoreMain, v == 312 || v == 212)
ZEQ_PRED(TtIsCoreMainThread, v == 212)
ZEQ_PRED(TtIsCoreMainTask, v == 312)
ZEQ_PRED(TtIsXTaskThread, v >= 213 && v <= 214)
ZEQ_PRED(TtIsMainXTaskThread, v == 214)
ZEQ_PRED(TtIsXTaskTask, v >= 313 && v <= 314)
ZEQ_PRED(TtIsMainXTaskTask, v == 314)

PyMethodDef kTaskTypeProps[] = {
    {"isCCoreThread", TtIsCCoreThread, METH_O, nullptr},
    {"isCoreThread", TtIsCoreThread, METH_O, nullptr},
    {"isCoreTask", TtIsCoreTask, METH_O, nullptr},
    {"isCoreMain", TtIsCoreMain, METH_O, nullptr},
    {"isCoreMainThread", TtIsCoreMainThread, METH_O, nullptr},
    {"isCoreMainTask", TtIsCoreMainTask, METH_O, nullptr},
    {"isXTaskThread", TtIsXTaskThread, METH_O, nullptr},
    {"isMainXTaskThread", TtIsMainXTaskThread, METH_O, nullptr},
    {"isXTaskTask", TtIsXTaskTask, METH_O, nullptr},
    {"isMainXTaskTask", TtIsMainXTaskTask, METH_O, nullptr},
};

// ----------------------------------------------------- _ETaskResFlag and rights

struct Flags {
    // Filled from the finished classes in DefineTaskTypeAndFlags. The functions below use these
    // pointers without a null test, so they may run only after that.
    PyTypeObject* rightType = nullptr;  // _ETaskRightFlag
    PyObject* rCoreTask = nullptr;
    PyObject* rClientTask = nullptr;
    PyObject* rXTaskTask = nullptr;
    PyObject* rUTTask = nullptr;
    // Both resource members are kept so that _GetRessourcesMask can hand them out or combine them
    // without looking them up on the class at each call.
    PyObject* resNone = nullptr;  // _ETaskResFlag.eNone
    PyObject* resTimer = nullptr;
};
// Holds no Flags object until Create() has run, which is why DefineTaskTypeAndFlags calls it
// before anything else.
zeqkit::ModuleState<Flags> flags;

// Two high bits tell the kind of a task and the low five bits are single rights. Each constant is
// one distinct bit, which the tests with & below depend on.
constexpr unsigned kRCoreTask = 0x8000, kRClientTask = 0x4000, kRXTaskTask = 0x0001, kRUTTask = 0x0002,
                   kRErrorObserver = 0x0004, kRDieXcpTarget = 0x0008, kRDieXcpDelegateTarget = 0x0010;
// The unsigned constants may initialise the int field inside braces only because they are
// compile-time values that fit; a bit such as 0x80000000 would not compile here.
constexpr Member kRightFlags[] = {
    {"eNone", 0x0000},
    {"eCoreTask", kRCoreTask},
    {"eClientTask", kRClientTask},
    {"eXTaskTask", kRXTaskTask},
    {"eUTTask", kRUTTask},
    {"eErrorObserver", kRErrorObserver},
    {"eDieXcpTarget", kRDieXcpTarget},
    {"eDieXcpDelegateTarget", kRDieXcpDelegateTarget},
};

// The bits of the 16-bit range that no member uses, worked out from the
// members' values.
constexpr unsigned InvalidRightBits() {
    // The used bits are 0x8000, 0x4000 and 0x0001 to 0x0010, together 0xC01F, so clearing them
    // from 0xFFFF leaves 0x3FE0.
    unsigned r = 0xFFFF;
    for (const Member& d : kRightFlags)
        if (d.value != 0) r &= ~static_cast<unsigned>(d.value);
    return r;
}
// Stops the build when a right is added or removed without updating the expected mask. A new
// member 0x0020, for example, would turn the result into 0x3FC0.
static_assert(InvalidRightBits() == 0x3FE0);

// The low bits of a flag value (the rights live in the low 16 bits; an
// integer of any size is taken modulo 2**64, as its two's complement).
bool LowBits(PyObject* o, unsigned long long& bits) {
    // All ones is both the error result of this call and the true low bits of the integer -1, so
    // only a pending exception tells them apart. The caller must therefore enter with no exception
    // set.
    bits = PyLong_AsUnsignedLongLongMask(o);
    return !(bits == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

// Same shape as ZEQ_PRED, but it reads the value through LowBits, so a combined mask or an integer
// too large for a C long can still be tested.
#define ZEQ_RIGHT(fname, expr)                     \
    PyObject* fname(PyObject*, PyObject* self) {   \
        unsigned long long b;                      \
        if (!LowBits(self, b)) return nullptr;     \
        return Bool(expr);                         \
    }

// Each test looks at single bits, so it also works on combined masks. For 0x8005 the core, XTask
// and error observer tests are true, and both exception target tests are false.
ZEQ_RIGHT(HasCoreTaskRight, b & kRCoreTask)
ZEQ_RIGHT(HasClientTaskRight, !(b & kRCoreTask))
ZEQ_RIGHT(HasXTaskTaskRight, b & kRXTaskTask)
ZEQ_RIGHT(HasErrorObserverTaskRight, b & kRErrorObserver)
ZEQ_RIGHT(HasDieXcpTargetTaskRight, b & kRDieXcpTarget)
ZEQ_RIGHT(HasDieXcpDelegateTargetTaskRight, b & kRDieXcpDelegateTarget)
ZEQ_RIGHT(HasForeignErrorListnerTaskRight, b & (kRDieXcpTarget | kRDieXcpDelegateTarget))
#undef ZEQ_RIGHT

PyMethodDef kRightProps[] = {
    {"hasCoreTaskRight", HasCoreTaskRight, METH_O, nullptr},
    {"hasClientTaskRight", HasClientTaskRight, METH_O, nullptr},
    {"hasXTaskTaskRight", HasXTaskTaskRight, METH_O, nullptr},
    {"hasErrorObserverTaskRight", HasErrorObserverTaskRight, METH_O, nullptr},
    {"hasDieXcpTargetTaskRight", HasDieXcpTargetTaskRight, METH_O, nullptr},
    {"hasDieExceptionDelegateTargetTaskRight", HasDieXcpDelegateTargetTaskRight, METH_O, nullptr},
    {"hasForeignErrorListnerTaskRight", HasForeignErrorListnerTaskRight, METH_O, nullptr},
};

// Calls fn with two borrowed arguments and returns a new reference, or nullptr with the exception
// set.
PyObject* Call2(PyObject* fn, PyObject* a, PyObject* b) {
    // The plain count 2 is passed without the arguments-offset flag, since there is no spare slot
    // in front of this array for the callee to overwrite.
    PyObject* args[] = {a, b};
    return PyObject_Vectorcall(fn, args, 2, nullptr);
}

// _EBitMask.IsEnumBitFlagSet / AddEnumBitFlag with their defaults.
int FlagSet(PyObject* mask, PyObject* flags) {
    Ref r(Call2(imp.isEnumBitFlagSet, mask, flags));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}
// Passes on the helper's result as a new reference owned by the caller; nullptr means that an
// exception is pending.
PyObject* AddFlag(PyObject* mask, PyObject* flags) { return Call2(imp.addEnumBitFlag, mask, flags); }

// Validity of a rights mask: an _ETaskRightFlag without invalid bits. Any
// other object goes to the type test of the base utilities, which reports it.
int ValidRightMask(PyObject* mask) {
    // The direct type check spares the common case a Python call; it also accepts subclasses, as
    // isinstance does.
    if (!PyObject_TypeCheck(mask, flags->rightType)) {
        PyObject* args[] = {mask, reinterpret_cast<PyObject*>(flags->rightType), Py_True};
        Ref r(PyObject_Vectorcall(imp.isInstance, args, 3, nullptr));
        if (!r) return -1;
        const int ok = PyObject_IsTrue(r.get());
        // Both a refusal (0) and a failure of the truth test (-1) end here. Only an object that
        // the type test accepts goes on to the bit test.
        if (ok <= 0) return ok;
    }
    unsigned long long b;
    if (!LowBits(mask, b)) return -1;
    // For 0x8001 the overlap with 0x3FE0 is empty and the mask passes; for 0x8020 the bit 0x0020
    // remains and the mask is refused.
    return (b & InvalidRightBits()) == 0 ? 1 : 0;
}

// Kind test: valid, the one kind bit set and the other clear.
int ValidKindMask(PyObject* mask, unsigned want, unsigned refuse) {
    // General validity comes first, so an object of the wrong type is reported by the type test
    // before its bits are read.
    const int ok = ValidRightMask(mask);
    if (ok <= 0) return ok;
    unsigned long long b;
    if (!LowBits(mask, b)) return -1;
    // With want 0x8000 and refuse 0x4000, the mask 0x8001 gives 1, while 0xC000 (both kinds) and
    // 0x0001 (neither kind) give 0. A mask without a kind bit is thus valid for neither kind.
    return ((b & want) && !(b & refuse)) ? 1 : 0;
}

// Turns the 1, 0, -1 convention into a Python result: a negative value becomes nullptr, so the
// exception already set reaches the caller.
PyObject* FromInt(int r) { return r < 0 ? nullptr : Bool(r != 0); }


// The kept member is shared by all callers, so each call must return a new reference; returning
// the bare pointer would let callers drop a reference that is not theirs.
PyObject* RtCoreDefault(PyObject*, PyObject*) { return Py_NewRef(flags->rCoreTask); }
PyObject* RtClientDefault(PyObject*, PyObject*) { return Py_NewRef(flags->rClientTask); }

// Works in two steps through the bit-mask helper. The intermediate mask is owned by m, so it is
// released on both the failing and the normal path.
PyObject* RtAddCore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_AddCoreTaskRightFlag", 2, "trMask_", "trFlags_")
    Ref m(AddFlag(a[0], flags->rCoreTask));
    if (!m) return nullptr;
    return AddFlag(m.get(), a[1]);
}

// Adds only the caller's flags and does not set eClientTask itself. The core test has to come
// before the addition, so that a framework-task mask is turned away unchanged.
PyObject* RtAddClient(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_AddClientTaskRightFlag", 2, "trMask_", "trFlags_")
    const int core = FlagSet(a[0], flags->rCoreTask);
    if (core < 0) return nullptr;
    if (core) {
        // Reporting does not raise by itself: the Python caller gets None and must check for it.
        // Only a failure of the report call becomes an exception.
        if (imp.report.Report(true, "VFE_00314") < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return AddFlag(a[0], a[1]);
}

// Shared by the two single-right adders, which differ only in the flag and the report code. An
// exception during validation is passed on unreported; an invalid mask is reported under the given
// code and yields None.
PyObject* AddIfValid(PyObject* mask, PyObject* flag, const char* code) {
    const int ok = ValidRightMask(mask);
    if (ok < 0) return nullptr;
    if (!ok) {
        if (imp.report.Report(true, code) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return AddFlag(mask, flag);
}

PyObject* RtAddXTask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_AddXTaskTaskRight", 1, "trMask_")
    return AddIfValid(a[0], flags->rXTaskTask, "VFE_00315");
}

PyObject* RtAddUnitTest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_AddUnitTestTaskRight", 1, "trMask_")
    return AddIfValid(a[0], flags->rUTTask, "VFE_00316");
}

// This test and the client one below are mirror images: they call the same helper with the wanted
// and the refused bit swapped.
PyObject* RtIsValidCore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_IsValidCoreTaskRightMask", 1, "trMask_")
    return FromInt(ValidKindMask(a[0], kRCoreTask, kRClientTask));
}

PyObject* RtIsValidClient(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_IsValidClientTaskRightMask", 1, "trMask_")
    return FromInt(ValidKindMask(a[0], kRClientTask, kRCoreTask));
}

PyObject* RtIsValid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_IsValidTaskRightMask", 1, "trMask_")
    return FromInt(ValidRightMask(a[0]));
}

PyObject* RtIsFlagSet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("__IsTaskRightFlagSet", 2, "trMask_", "trFlags_")
    return FromInt(FlagSet(a[0], a[1]));
}

// The functions are attached while the class is still being built, yet several of them need its
// members. That works because they read the kept members when called, not when attached.
PyMethodDef kRightStatics[] = {
    {"_CoreTaskRightDefaultMask", RtCoreDefault, METH_NOARGS, "The rights mask of a framework task: eCoreTask."},
    {"_ClientTaskRightDefaultMask", RtClientDefault, METH_NOARGS, "The rights mask of a user task: eClientTask."},
    ZEQ_FAST("_AddCoreTaskRightFlag", RtAddCore,
     "The mask with eCoreTask added, then the given flags."),
    ZEQ_FAST("_AddClientTaskRightFlag", RtAddClient,
     "The mask with the given flags added; None (reported) for a framework-task mask."),
    ZEQ_FAST("_AddXTaskTaskRight", RtAddXTask,
     "The mask with eXTaskTask added; None (reported) for an invalid mask."),
    ZEQ_FAST("_AddUnitTestTaskRight", RtAddUnitTest,
     "The mask with eUTTask added; None (reported) for an invalid mask."),
    ZEQ_FAST("_IsValidCoreTaskRightMask", RtIsValidCore,
     "True for a valid mask with eCoreTask set and eClientTask clear."),
    ZEQ_FAST("_IsValidClientTaskRightMask", RtIsValidClient,
     "True for a valid mask with eClientTask set and eCoreTask clear."),
    ZEQ_FAST("_IsValidTaskRightMask", RtIsValid,
     "True for an _ETaskRightFlag without bits that no member uses."),
    ZEQ_FAST("__IsTaskRightFlagSet", RtIsFlagSet,
     "True when every given flag is set in the mask."),
};

PyObject* ResIsSet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_IsResourceFlagSet", 2, "resMask_", "resFlags_")
    return FromInt(FlagSet(a[0], a[1]));
}

PyObject* ResAdd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_AddResourceFlag", 2, "resMask_", "resFlags_")
    return AddFlag(a[0], a[1]);
}

PyObject* ResMask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ZEQ_ARGS("_GetRessourcesMask", 0, "enableTimer_")
    int on = 0;
    // The argument is optional and its slot is null when it was left out, which counts as false.
    // The null test must come first, since PyObject_IsTrue may not be given a null pointer.
    if (a[0] && (on = PyObject_IsTrue(a[0])) < 0) return nullptr;
    if (!on) return Py_NewRef(flags->resNone);
    // Adding to eNone through the helper gives the caller a result made the same way as any other
    // resource mask, instead of handing out eTimer directly.
    return AddFlag(flags->resNone, flags->resTimer);
}

PyMethodDef kResStatics[] = {
    ZEQ_FAST("_IsResourceFlagSet", ResIsSet,
     "True when every given resource flag is set in the mask."),
    ZEQ_FAST("_AddResourceFlag", ResAdd,
     "The mask with the given resource flags added."),
    ZEQ_FAST("_GetRessourcesMask", ResMask,
     "eNone, or eTimer when enableTimer_ is true."),
};

// Needs _FwIntEnum on the module and a filled imp, because the value of eNone is read from there.
// A Python error during building leaves as a C++ exception, so the steps after it do not run.
void DefineTaskTypeAndFlags(py::module_& m) {
    flags.Create();
    {
        ClassBuilder b(m, "_ETaskType", py::make_tuple(m.attr("_FwIntEnum")));
        Fill(b, kTaskTypes, kTaskTypeProps);
    }
    py::object intFlag = StdAttr("enum", "IntFlag");
    {
        ClassBuilder b(m, "_ETaskResFlag", py::make_tuple(intFlag));
        EnumMembers t;
        // The empty resource mask takes its value from the shared bit-mask constant, not from a
        // literal, so the two cannot drift apart.
        t.Add("eNone", py::object(py::handle(imp.bitMaskNone).attr("value")));
        t.Add("eTimer", py::int_(0x0001));
        for (PyMethodDef& def : kResStatics) b.CStatic(def);
        py::object cls = BuildEnum(b, t, {Unique()});
        // The members can be fetched only from the finished class, so this has to follow
        // BuildEnum.
        flags->resNone = Keep(cls.attr("eNone"));
        flags->resTimer = Keep(cls.attr("eTimer"));
    }
    {
        ClassBuilder b(m, "_ETaskRightFlag", py::make_tuple(intFlag));
        for (PyMethodDef& def : kRightProps) b.CProperty(def);
        for (PyMethodDef& def : kRightStatics) b.CStatic(def);
        py::object cls = BuildEnum(b, Table(kRightFlags), {Unique()});
        // ValidRightMask compares against exactly this class object, so the class must stay alive
        // as long as the functions can be called.
        flags->rightType = reinterpret_cast<PyTypeObject*>(Keep(cls));
        flags->rCoreTask = Keep(cls.attr("eCoreTask"));
        flags->rClientTask = Keep(cls.attr("eClientTask"));
        flags->rXTaskTask = Keep(cls.attr("eXTaskTask"));
        flags->rUTTask = Keep(cls.attr("eUTTask"));
    }
}

// ------------------------------------- phases, contexts, feasibility, bookmarks

constexpr Member kXPhases[] = {
    {"eNA", 0},
    {"eDummyRunningAutoEnclThread", 11},
    {"eRunningNonDrivingXTaskSyncThread", 12},
    {"eRunningNonDrivingXTaskASyncThread", 13},
    {"eFwHandling", 21},
    {"eRblSetup", 31},
    {"eRblTeardown", 32},
    {"eRblRun", 33},
    {"eRblProcIntMsg", 34},
    {"eRblProcIntQueue", 35},
    {"eRblProcExtMsg", 36},
    {"eRblProcExtQueue", 37},
    {"eRblMisc", 38},
    {"eXTaskSetup", 41},
    {"eXTaskTeardown", 42},
    {"eXTaskRun", 43},
    {"eXTaskProcIntMsg", 44},
    {"eXTaskProcExtMsg", 45},
};
// The phases are numbered in bands, and the predicates test the bands. Values 11 to 13 satisfy
// none of these four tests. The last band is open upwards: a new phase above 45 would count as
// XTask execution, while one added at 39 would need the range of _isRunnableExecution widened.
ZEQ_PRED(XpIsNA, v == 0)
ZEQ_PRED(XpIsFwHandling, v == 21)
ZEQ_PRED(XpIsRunnableExecution, v >= 31 && v <= 38)
ZEQ_PRED(XpIsXTaskExecution, v >= 41)
PyMethodDef kXPhaseProps[] = {
    {"_isNA", XpIsNA, METH_O, nullptr},
    {"_isFwHandling", XpIsFwHandling, METH_O, nullptr},
    {"_isRunnableExecution", XpIsRunnableExecution, METH_O, nullptr},
    {"_isXTaskExecution", XpIsXTaskExecution, METH_O, nullptr},
};

// Each context is the value of the XTask phase it belongs to.
constexpr std::pair<const char*, const char*> kApiContexts[] = {
    {"eDontCare", "eNA"},     {"eSetup", "eXTaskSetup"},           {"eTeardown", "eXTaskTeardown"},
    {"eRun", "eXTaskRun"},    {"eProcIntQueue", "eXTaskProcIntMsg"}, {"eProcExtQueue", "eXTaskProcExtMsg"},
};
// These literals are the phase numbers that kApiContexts picks up from kXPhases: 41, 42 and 43,
// then 44 and 45 for the two queues. Renumbering an XTask phase changes the contexts by itself but
// not these tests, so both places must be edited together.
ZEQ_PRED(CtxIsDontCare, v == 0)
ZEQ_PRED(CtxIsSetup, v == 41)
ZEQ_PRED(CtxIsRun, v == 43)
ZEQ_PRED(CtxIsTeardown, v == 42)
ZEQ_PRED(CtxIsProcessingQueue, v > 43)
PyMethodDef kApiContextProps[] = {
    {"isDontCare", CtxIsDontCare, METH_O, nullptr},
    {"isSetup", CtxIsSetup, METH_O, nullptr},
    {"isRun", CtxIsRun, METH_O, nullptr},
    {"isTeardown", CtxIsTeardown, METH_O, nullptr},
    {"isProcessingQueue", CtxIsProcessingQueue, METH_O, nullptr},
};

constexpr Member kFeasibility[] = {
    {"eFeasible", 440},      {"eUnfeasible", 441},          {"eAborting", 442},
    {"eInCeaseMode", 443},   {"eLcCoreInoperable", 444},    {"eLifeProxyUnavailable", 445},
    {"eOwnLcCompFailureSet", 446},
};
// Each predicate matches a single value, so exactly one of them is true for a given member;
// eAborting, for instance, is not reported as unfeasible.
ZEQ_PRED(PfIsFeasible, v == 440)
ZEQ_PRED(PfIsUnfeasible, v == 441)
ZEQ_PRED(PfIsAborting, v == 442)
ZEQ_PRED(PfIsInCeaseMode, v == 443)
ZEQ_PRED(PfIsLcCoreInoperable, v == 444)
ZEQ_PRED(PfIsLifeProxyUnavailable, v == 445)
ZEQ_PRED(PfIsOwnLcCompFailureSet, v == 446)
PyMethodDef kFeasibilityProps[] = {
    {"isFeasible", PfIsFeasible, METH_O, nullptr},
    {"isUnfeasible", PfIsUnfeasible, METH_O, nullptr},
    {"isAborting", PfIsAborting, METH_O, nullptr},
    {"isInCeaseMode", PfIsInCeaseMode, METH_O, nullptr},
    {"isLcCoreInoperable", PfIsLcCoreInoperable, METH_O, nullptr},
    {"isLifeProxyUnavailable", PfIsLifeProxyUnavailable, METH_O, nullptr},
    {"isOwnLcCompFailureSet", PfIsOwnLcCompFailureSet, METH_O, nullptr},
};

constexpr Member kBookmarks[] = {
    {"eNA", 0},
    {"eXTaskApiRequestStart", 31},
    {"eXTaskApiRequestRestart", 32},
    {"eXTaskApiRequestStop", 33},
    {"eXTaskApiRequestJoin", 34},
    {"eXTaskApiBeginActionStart", 74},
    {"eXTaskApiBeginActionRestart", 75},
    {"eXTaskApiBeginActionStop", 76},
    {"eXTaskApiBeginActionJoin", 77},
};
// Both ranges are closed, so eNA (0) is neither a request nor a begin action. A new bookmark must
// either fall inside its range or have the range extended.
ZEQ_PRED(BmIsRequest, v >= 31 && v <= 34)
ZEQ_PRED(BmIsBeginAction, v >= 74 && v <= 77)
PyMethodDef kBookmarkProps[] = {
    {"_isXTaskApiRequest", BmIsRequest, METH_O, nullptr},
    {"_isXTaskApiBeginAction", BmIsBeginAction, METH_O, nullptr},
};

constexpr Member kExecSteps[] = {
    {"eSetUpExecutable", 3821},
    {"eTeardownExecutable", 3822},
    {"eRunExecutable", 3823},
    {"eCustomManagedExternalQueue", 3824},
    {"eAutoManagedExternalQueue", 3825},
    {"eAutoManagedExternalQueue_By_RunExecutable", 3826},
    {"eCustomManagedInternalQueue_By_RunExecutable", 3827},
    {"eCustomManagedInternalQueue_By_AutoManagedExternalQueue", 3828},
    {"eAutoManagedInternalQueue_By_RunExecutable", 3829},
    {"eAutoManagedInternalQueue_By_AutoManagedExternalQueue", 3830},
};

void DefinePhases(py::module_& m) {
    py::object fwIntEnum = m.attr("_FwIntEnum");
    // Declared outside the block because the contexts below read their values from the finished
    // phase class, so the phases have to be built first.
    py::object phases;
    {
        ClassBuilder b(m, "_ETaskXPhaseID", py::make_tuple(fwIntEnum));
        phases = Fill(b, kXPhases, kXPhaseProps);
    }
    {
        ClassBuilder b(m, "_ETaskApiContextID", py::make_tuple(fwIntEnum));
        EnumMembers t;
        // The plain integer is taken through value. For example, eRun looks up eXTaskRun and
        // becomes 43, as a member of its own class and not a phase.
        for (const auto& [name, phase] : kApiContexts) t.Add(name, py::object(phases.attr(phase).attr("value")));
        for (PyMethodDef& def : kApiContextProps) b.CProperty(def);
        BuildEnum(b, t, {Unique()});
    }
    {
        ClassBuilder b(m, "_EProcessingFeasibilityID", py::make_tuple(fwIntEnum));
        Fill(b, kFeasibility, kFeasibilityProps);
    }
    {
        ClassBuilder b(m, "_EFwApiBookmarkID", py::make_tuple(fwIntEnum));
        Fill(b, kBookmarks, kBookmarkProps);
    }
    {
        ClassBuilder b(m, "_ERblExecStepID", py::make_tuple(fwIntEnum));
        // Built directly instead of through Fill, which needs an array of properties with at least
        // one entry; this enumeration has none.
        BuildEnum(b, Table(kExecSteps), {Unique()});
    }
}

// ----------------------------------------------- services and runnable types

constexpr int kSvcMain = 3750, kSvcLogRD = 3751, kSvcDisp = 3752, kSvcProcMgr = 3753, kFwsTmrMgr = 3754;
// The automatic rows must come out as the constants above, so their order is fixed: eSvcLogRD is
// second and has to be 3751. Swapping two rows would make the predicates answer for the wrong
// service.
constexpr Member kFwsIDs[] = {
    {"eSvcMain", kSvcMain}, {"eSvcLogRD", kAuto}, {"eSvcDisp", kAuto}, {"eSvcProcMgr", kAuto}, {"eFwsTmrMgr", kAuto},
};
ZEQ_PRED(FwsIsSvcMain, v == kSvcMain)
ZEQ_PRED(FwsIsSvcDisp, v == kSvcDisp)
ZEQ_PRED(FwsIsProcMgr, v == kSvcProcMgr)
ZEQ_PRED(FwsIsSvcLogRD, v == kSvcLogRD)
ZEQ_PRED(FwsIsTmrMgr, v == kFwsTmrMgr)
PyMethodDef kFwsProps[] = {
    {"isSvcMain", FwsIsSvcMain, METH_O, nullptr},  {"isSvcDisp", FwsIsSvcDisp, METH_O, nullptr},
    {"isFwsPMgr", FwsIsProcMgr, METH_O, nullptr},  {"isSvcLogRD", FwsIsSvcLogRD, METH_O, nullptr},
    {"isFwsTmrMgr", FwsIsTmrMgr, METH_O, nullptr},
};

// 2751 has no constant here; it is the number left for eUTRbl, which stands between eUserRbl and
// eXTaskRbl when the members are added.
constexpr int kUserRbl = 2750, kXTaskRbl = 2752, kMainXTaskRbl = 2753, kFwRbl = 2754;
// The service members take the values of their services.
constexpr std::pair<const char*, const char*> kServiceRbls[] = {
    {"eCoreMainRbl", "eSvcMain"},     {"eFwDsprRbl", "eSvcDisp"},     {"eFwProcMgrRbl", "eSvcProcMgr"},
    {"eFwLogRDRbl", "eSvcLogRD"},     {"eFwTmrMgrRbl", "eFwsTmrMgr"},
};

// Kept members of other enumerations, so that the two conversions on a runnable type need only an
// index or a comparison. The pointers stay null until DefineServicesAndRunnables has run, and the
// conversions do not test for that.
struct RblState {
    PyObject* fwsByOffset[5] = {};  // _EFwsID members by value - 3750
    PyObject* lcMainXTask = nullptr;
    PyObject* lcXTask = nullptr;
    PyObject* lcCoreMain = nullptr;
    PyObject* lcFwDspr = nullptr;
    PyObject* lcProcMgr = nullptr;
    PyObject* lcFwLogRD = nullptr;
    PyObject* lcTmrMgr = nullptr;
    PyObject* lcFwSrv = nullptr;
    PyObject* lcMiscComp = nullptr;
};
RblState rblTypeMembers;

// The runnable types share one number space with the services: general types lie at 2750 to 2754,
// service runnables at 3750 to 3754. The open test v >= 2754 therefore covers eFwRbl and all five
// service runnables, but not the user and XTask types.
ZEQ_PRED(RtIsXTaskRunnable, v == kXTaskRbl || v == kMainXTaskRbl)
ZEQ_PRED(RtIsMainXTaskRunnable, v == kMainXTaskRbl)
ZEQ_PRED(RtIsFwRunnable, v >= kFwRbl)
ZEQ_PRED(RtIsCoreMainRunnable, v == kSvcMain)
ZEQ_PRED(RtIsFwDispatcherRunnable, v == kSvcDisp)
ZEQ_PRED(RtIsFwProcessMgrRunnable, v == kSvcProcMgr)
ZEQ_PRED(RtIsFwLogRDRunnable, v == kSvcLogRD)
ZEQ_PRED(RtIsCoreTimerMgrRunnable, v == kFwsTmrMgr)

PyObject* RtToFwcID(PyObject*, PyObject* self) {
    long v;
    if (!MemberValue(self, v)) return nullptr;
    // Types below the service range have no service, and this includes eFwRbl (2754), although it
    // is a framework runnable. Callers must expect None for them.
    if (v < kSvcMain) Py_RETURN_NONE;
    // The checks on both sides keep the index within 0 to 4. For eFwDsprRbl, 3752 - 3750 = 2 gives
    // the member eSvcDisp.
    if (v <= kFwsTmrMgr) return Py_NewRef(rblTypeMembers.fwsByOffset[v - kSvcMain]);
    PyErr_Format(PyExc_ValueError, "%ld is not a valid framework service", v);
    return nullptr;
}

// The order of the tests matters: the service values are also at least 2754, so they must be tried
// before the general framework case, or each would map to lcFwSrv. What remains for the last
// branch is 2750 and 2751.
PyObject* RtToLcCompID(PyObject*, PyObject* self) {
    long v;
    if (!MemberValue(self, v)) return nullptr;
    PyObject* r;
    if (v == kMainXTaskRbl) r = rblTypeMembers.lcMainXTask;
    else if (v == kXTaskRbl) r = rblTypeMembers.lcXTask;
    else if (v == kSvcMain) r = rblTypeMembers.lcCoreMain;
    else if (v == kSvcDisp) r = rblTypeMembers.lcFwDspr;
    else if (v == kSvcProcMgr) r = rblTypeMembers.lcProcMgr;
    else if (v == kSvcLogRD) r = rblTypeMembers.lcFwLogRD;
    else if (v == kFwsTmrMgr) r = rblTypeMembers.lcTmrMgr;
    else if (v >= kFwRbl) r = rblTypeMembers.lcFwSrv;
    else r = rblTypeMembers.lcMiscComp;
    return Py_NewRef(r);
}

PyMethodDef kRblProps[] = {
    {"isXTaskRunnable", RtIsXTaskRunnable, METH_O, nullptr},
    {"isMainXTaskRunnable", RtIsMainXTaskRunnable, METH_O, nullptr},
    {"isFwRunnable", RtIsFwRunnable, METH_O, nullptr},
    {"isCoreMainRunnable", RtIsCoreMainRunnable, METH_O, nullptr},
    {"isFwDispatcherRunnable", RtIsFwDispatcherRunnable, METH_O, nullptr},
    {"isFwProcessMgrRunnable", RtIsFwProcessMgrRunnable, METH_O, nullptr},
    {"isFwLogRDRunnable", RtIsFwLogRDRunnable, METH_O, nullptr},
    {"isCoreTimerMgrRunnable", RtIsCoreTimerMgrRunnable, METH_O, nullptr},
    {"toFwcID", RtToFwcID, METH_O, nullptr},
    {"toLcCompID", RtToLcCompID, METH_O, nullptr},
};

void DefineServicesAndRunnables(py::module_& m) {
    py::object fwIntEnum = m.attr("_FwIntEnum");
    py::object fws;
    {
        ClassBuilder b(m, "_EFwsID", py::make_tuple(fwIntEnum));
        fws = Fill(b, kFwsIDs, kFwsProps);
        // Calling the class with a value returns its member and raises for an unknown one, so a
        // gap in the numbering 3750 to 3754 shows up at load and not in a later lookup.
        for (int i = 0; i < 5; ++i) rblTypeMembers.fwsByOffset[i] = Keep(fws(kSvcMain + i));
    }
    {
        ClassBuilder b(m, "_ERblType", py::make_tuple(fwIntEnum));
        EnumMembers t;
        t.Add("eUserRbl", py::int_(kUserRbl));
        // The four automatic members must directly follow eUserRbl (2750) to become 2751 to 2754,
        // the values the constants expect. Adding the service members first would disturb that
        // numbering.
        for (const char* n : {"eUTRbl", "eXTaskRbl", "eMainXTaskRbl", "eFwRbl"}) t.Auto(n);
        for (const auto& [name, svc] : kServiceRbls) t.Add(name, py::object(fws.attr(svc).attr("value")));
        for (PyMethodDef& def : kRblProps) b.CProperty(def);
        BuildEnum(b, t, {Unique()});
    }
    // Needs imp.lcCompID to be filled beforehand. A missing component member raises here, so the
    // conversion never meets a null pointer once loading has succeeded.
    py::handle lc(imp.lcCompID);
    rblTypeMembers.lcMainXTask = Keep(lc.attr("eMainXTask"));
    rblTypeMembers.lcXTask = Keep(lc.attr("eXTask"));
    rblTypeMembers.lcCoreMain = Keep(lc.attr("eCoreMain"));
    rblTypeMembers.lcFwDspr = Keep(lc.attr("eFwDspr"));
    rblTypeMembers.lcProcMgr = Keep(lc.attr("eProcMgr"));
    rblTypeMembers.lcFwLogRD = Keep(lc.attr("eFwLogRD"));
    rblTypeMembers.lcTmrMgr = Keep(lc.attr("eTmrMgr"));
    rblTypeMembers.lcFwSrv = Keep(lc.attr("eFwSrv"));
    rblTypeMembers.lcMiscComp = Keep(lc.attr("eMiscComp"));
}

// ------------------------------------------- XTask API identifiers and tags

constexpr int kNumUTaskApiIDs = 5;
// The values double as indexes into nameTextIDs and as bit positions for the tags, so they must
// start at 0 and have no gaps.
constexpr Member kUTaskApiIDs[] = {
    {"eRunXTask", 0}, {"eSetUpXTask", kAuto}, {"eTearDownXTask", kAuto},
    {"eProcessInternalMessage", kAuto}, {"eProcessExternalMessage", kAuto},
};

// Only the names of the text identifiers are stored, not the texts, so the text database still
// decides the wording at each call.
struct ApiState {
    PyObject* apiIDCls = nullptr;                    // _EUTaskApiID
    std::string nameTextIDs[kNumUTaskApiIDs];        // text identifiers of the function names
};
ApiState api;

// The text of the identifier eEUTaskApiID_RunXTask + n, asked at every call.
PyObject* ApiIDFunctionName(PyObject*, PyObject* self) {
    long v;
    if (!MemberValue(self, v)) return nullptr;
    // Guards the array access below, since a member value is otherwise an unchecked index.
    if (v < 0 || v >= kNumUTaskApiIDs) {
        PyErr_Format(PyExc_ValueError, "%ld is not a valid _EUTaskApiID", v);
        return nullptr;
    }
    return texts.Get(api.nameTextIDs[v].c_str());
}
PyMethodDef kApiIDProps[] = {{"functionName", ApiIDFunctionName, METH_O, nullptr}};

// Not the empty mask: the integer's own truth, without the flag's methods.
PyObject* TagIsXTaskExecutionAPI(PyObject*, PyObject* self) {
    if (!PyLong_Check(self)) return PyErr_Format(PyExc_TypeError, "not a tag: %R", self);
    // Goes straight to the slot of int, so a truth method defined by the flag class is not called.
    const int nz = PyLong_Type.tp_as_number->nb_bool(self);
    return nz < 0 ? nullptr : Bool(nz != 0);
}

// The identifier of the lowest set bit (-1 for the empty mask, which the
// identifier enumeration refuses with its value error) names the callback.
PyObject* TagFunctionName(PyObject*, PyObject* self) {
    unsigned long long b;
    if (!LowBits(self, b)) return nullptr;
    Ref pos;
    if (b != 0) {
        // The intrinsic is undefined for zero, hence the separate branch. For tag 4 it gives 2,
        // which is eTearDownXTask; for the combination 6 the lowest bit wins and gives 1,
        // eSetUpXTask.
        pos = Ref(PyLong_FromLong(__builtin_ctzll(b)));
    } else {
        // Nothing in the low 64 bits: the flag base tells the position.
        pos = Ref(PyObject_GetAttrString(self, "rightMostBitPosition"));
    }
    if (!pos) return nullptr;
    // The enumeration class itself checks the position: a bit above 4 has no identifier, and the
    // value error raised by the call is passed on.
    Ref id(PyObject_CallOneArg(api.apiIDCls, pos.get()));
    if (!id) return nullptr;
    return ApiIDFunctionName(nullptr, id.get());
}
PyMethodDef kTagProps[] = {
    {"isXTaskExecutionAPI", TagIsXTaskExecutionAPI, METH_O, nullptr},
    {"functionName", TagFunctionName, METH_O, nullptr},
};

void DefineXTaskApi(py::module_& m) {
    // Outlives the first block because the tags are computed from the finished identifiers; the
    // two classes must be built in this order.
    py::object ids;
    {
        ClassBuilder b(m, "_EUTaskApiID", py::make_tuple(m.attr("_FwIntEnum")));
        ids = Fill(b, kUTaskApiIDs, kApiIDProps);
        api.apiIDCls = Keep(ids);
        // The identifiers that follow eEUTaskApiID_RunXTask, by value.
        py::object textIDs = texts.Ids();
        py::object first = textIDs.attr("eEUTaskApiID_RunXTask").attr("value");
        // Relies on the five text identifiers having consecutive values in the same order as
        // kUTaskApiIDs. With first as the value of eEUTaskApiID_RunXTask, index 2 takes the name
        // of identifier first + 2 for eTearDownXTask.
        for (int i = 0; i < kNumUTaskApiIDs; ++i)
            api.nameTextIDs[i] = py::str(textIDs(first + py::int_(i)).attr("name"));
    }
    {
        ClassBuilder b(m, "_EUTaskApiFuncTag", py::make_tuple(m.attr("_FwIntFlag")));
        EnumMembers t;
        t.Add("eNone", py::int_(0));
        py::int_ one(1);
        // Each tag is 1 shifted by its identifier, giving 1, 2 and 4, which is what lets
        // TagFunctionName get back from a bit to the identifier. The two message callbacks (3 and
        // 4) get no tag.
        for (const auto& [tag, id] : {std::pair{"eXFTRunXTask", "eRunXTask"}, std::pair{"eXFTSetUpXTask", "eSetUpXTask"},
                                      std::pair{"eXFTTearDownXTask", "eTearDownXTask"}})
            t.Add(tag, one.attr("__lshift__")(ids.attr(id).attr("value")));
        for (PyMethodDef& def : kTagProps) b.CProperty(def);
        BuildEnum(b, t, {Unique()});
    }
}
#undef ZEQ_PRED

}  // namespace

// To be called once while the module loads, after the base enumerations are on m and after imp and
// texts are ready. The four steps do not use each other's results; the ordering that matters is
// inside each of them.
void DefineEnums(py::module_& m) {
    DefineTaskTypeAndFlags(m);
    DefinePhases(m);
    DefineServicesAndRunnables(m);
    DefineXTaskApi(m);
}

}  // namespace tasktools
