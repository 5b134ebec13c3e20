// Module tasktools, second source file: the start of task host threads and
// the thread pre-run delay, the run-progress notes and self-check results,
// the runnable API identifiers and tags (and the mask operations of both tag
// enumerations), and the two API guides:
//
//   _UTaskApiGuide   which XTask API functions a user's task object defines
//   _ARblApiGuide    which runnable API functions a runnable defines
//
// A guide finds and binds the functions once, when it is built (thin code);
// afterwards its queries are bit tests of its mask and slot reads. The hot
// operation of a guide is the record of what an API function returned
// (_SetGetReturnedExecCmd, once per call of an API function), which is
// native: an execution command stays as it is, True and False map directly,
// every other value goes through _EExecutionCmdID.ConvertFrom. The record is
// a slot written and read as a whole, so a reader on another thread sees the
// old or the new reference.
#include "tasktools_int.hpp"

#include <zeqkit/cfunction.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/slotaccess.hpp>

#include <atomic>

#include <string>
#include <utility>
#include <vector>

namespace tasktools {

namespace {

using zeqkit::ClassBuilder;
using zeqkit::Keep;
using zeqkit::Ref;
using zeqkit::Truth;

// Wraps a raw pointer without touching its reference count, so the result is valid just as long as
// something else keeps the object alive.
py::handle H(PyObject* p) { return py::handle(p); }

// One process-wide set of references, filled while the module is being defined. The functions
// below use the entries without a null check, so DefineThreadStartAndApiGuides has to finish
// before a thread start, a guide or a tag operation is used from Python.
struct Guides {
    PyObject* taskTools = nullptr;     // _TaskTools
    PyObject* threadCls = nullptr;     // threading.Thread
    PyObject* sDelayAttr = nullptr;    // "_TaskTools__thrdPreRunDelayMS"
    PyObject* zero = nullptr;
    PyObject* xcmdCls = nullptr;       // _EExecutionCmdID
    PyObject* xcmdConvert = nullptr;   // _EExecutionCmdID.ConvertFrom
    PyObject* xcmdContinue = nullptr;  // eContinueOrOK
    PyObject* xcmdStop = nullptr;      // eStopOrNOK
    PyObject* phaseCls = nullptr;      // _ETaskXPhaseID
    PyObject* xtTag = nullptr;         // _EUTaskApiFuncTag
    PyObject* rblTag = nullptr;        // _ERblApiFuncTag
    PyObject* bitList = nullptr;       // _EBitMask.GetIntegerBitFlagsList
    PyObject* commonDefines = nullptr;
    // The index is the template argument G of the native functions below. Each entry is bound to
    // its class only after that class has been built.
    zeqkit::Slot xcr[2];               // __xcr of _UTaskApiGuide, _ARblApiGuide
    PyObject* intEnum = nullptr;       // enum.IntEnum
};
Guides guides;

// The commands that members of other integer enumerations (the front-end's
// EExecutionCmdID the user returns, above all) convert to, by the member's
// identity: filled by the first conversion of each member, then read without
// a call. A member's value is fixed when its class is made, so its
// conversion is too; the members entered are kept.
class ConvertedMembers {
public:
    // Bounds both the linear search in Find and the number of objects the table keeps alive, since
    // entries are never removed.
    static constexpr int kMax = 32;

    // The command x converts to (borrowed), or null when x is not entered.
    PyObject* Find(PyObject* x) const {
        // Find takes no lock. This acquire load pairs with the release store at the end of Add, so
        // a reader that sees a count of n also sees the first n keys and values completely
        // written.
        const int n = m_count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i)
            if (m_key[i] == x) return m_value[i];
        return nullptr;
    }
    // Enters x (a member of an integer enumeration) with its command; a full
    // table leaves x to the conversion call.
    void Add(PyObject* x, PyObject* cmd) {
        // Serialises writers only. As m_count changes solely under this lock, the relaxed load
        // that follows is enough here.
        zeqkit::PyMutexGuard hold(m_lock);  // leaf: compares and stores only
        const int n = m_count.load(std::memory_order_relaxed);
        if (n == kMax) return;
        // Two threads can both miss the same member in Find and both convert it. The second one to
        // arrive finds the key here and leaves, so a member takes one entry at most.
        for (int i = 0; i < n; ++i)
            if (m_key[i] == x) return;
        // The strong reference does more than keep the member: keys are compared by address, and a
        // freed key's address could be reused by a different object, which would then be given the
        // wrong command.
        m_key[n] = Py_NewRef(x);
        m_value[n] = Py_NewRef(cmd);
        // Has to stay the last store. Raising the count before the key and value are in place
        // would let Find return a null or stale entry.
        m_count.store(n + 1, std::memory_order_release);
    }

private:
    PyObject* m_key[kMax] = {};
    PyObject* m_value[kMax] = {};
    std::atomic<int> m_count{0};
    PyMutex m_lock{};
};
ConvertedMembers converted;

// ------------------------------------------------------------ thread start

// The pre-run delay: unset turns into 0.
py::object PreRunDelay() {
    // The None case is written back to _TaskTools as 0, so later calls read a number and the
    // comparison in ApplyDelay never gets None from here.
    py::object v = H(guides.taskTools).attr(guides.sDelayAttr);
    if (v.is_none()) {
        v = py::int_(0);
        H(guides.taskTools).attr(guides.sDelayAttr) = v;
    }
    return v;
}

void ApplyDelay(const py::object& delay) {
    // Strictly greater than zero: a delay of 0 or a negative one returns at once and SleepMS is
    // not called. A failing comparison or sleep reaches the caller as a Python exception.
    if (zeqkit::Compare(delay, py::reinterpret_borrow<py::object>(guides.zero), Py_GT))
        H(guides.taskTools).attr("SleepMS")(delay);
}

// Returns false for an object that is not a threading.Thread and for a thread that is already
// running, and true once start() has returned. A thread that has already finished is not alive
// either, so it gets as far as start(), which raises RuntimeError because Python threads start
// only once.
bool StartHThread(py::handle hthrd_, py::handle bNPRD_) {
    const int isThread = PyObject_IsInstance(hthrd_.ptr(), guides.threadCls);
    if (isThread < 0) throw py::error_already_set();
    if (!isThread) return false;
    if (Truth(hthrd_.attr("is_alive")())) return false;
    hthrd_.attr("start")();
    // A true bNPRD_ skips the delay. Otherwise the calling thread sleeps after the new thread has
    // been started; the start itself is not postponed.
    if (Truth(bNPRD_)) return true;
    ApplyDelay(PreRunDelay());
    return true;
}

// ------------------------------------------------------------ enumerations

long Value(py::handle member) {
    const long v = PyLong_AsLong(member.ptr());
    // -1 is also a legal integer value, so only the pending Python error tells a failed conversion
    // from a member whose value is -1.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Defines two integer enumerations whose automatic members count on from the explicit first one.
// The property tests compare with literal numbers, so inserting or reordering a member means
// adapting those numbers as well.
void DefineProgressAndSelfCheck(py::module_& m) {
    {
        ClassBuilder b(m, "_ERunProgressID", py::make_tuple(m.attr("_FwIntEnum")));
        // The base of the numbering: eExecuteSetupDone becomes 221, eExecuteRunDone 222,
        // eExecuteTeardownDone 223 and eRunDone 224.
        b.Attr("eReadyToRun", py::int_(220));
        for (const char* n : {"eExecuteSetupDone", "eExecuteRunDone", "eExecuteTeardownDone", "eRunDone"}) b.Auto(n);
        b.EnumProperty("isReadyToRun", [](py::handle s) { return Value(s) == 220; });
        b.EnumProperty("isExecuteSetupDone", [](py::handle s) { return Value(s) == 221; });
        // True for 223 and 224. eExecuteRunDone itself is 222 and does not count as post-run.
        b.EnumProperty("isPostRunPhase", [](py::handle s) { return Value(s) > 222; });
        b.Build({Unique()});
    }
    {
        ClassBuilder b(m, "_ETaskSelfCheckResultID", py::make_tuple(m.attr("_FwIntEnum")));
        // Starts at 0, which gives eScrOK 1, eScrStop 2 and eScrAbort 3.
        b.Attr("eScrNA", py::int_(0));
        for (const char* n : {"eScrOK", "eScrStop", "eScrAbort"}) b.Auto(n);
        // Covers stop (2) and abort (3). The values eScrNA (0) and eScrOK (1) are both not NOK, so
        // a false result does not by itself mean that the check passed.
        b.EnumProperty("_isScrNOK", [](py::handle s) { return Value(s) > 1; });
        b.EnumProperty("_isScrStop", [](py::handle s) { return Value(s) == 2; });
        b.EnumProperty("_isScrAbort", [](py::handle s) { return Value(s) == 3; });
        b.Build({Unique()});
    }
}

// The runnable API functions, in identifier order, with their phases for a
// runnable and for a user task (eNA: none).
struct RblApi {
    // The leading "e" is cut off to form the name of the static mask test: eRunExecutable gives
    // IsEnabledRunExecutable. An identifier without that one-letter prefix would lose a real
    // letter.
    const char* id;
    // Discover finds the property for a function by comparing this text with the tag's member
    // name, so the two have to match exactly.
    const char* tag;
    const char* query;        // query of the guide
    const char* property;     // function property of the guide
    // Written unmangled; DefineARblApiGuide mangles it for the class before using it as an
    // attribute name.
    const char* slot;         // its slot
    const char* phase;
    const char* phaseUTask;
};
// The position of a row is its identifier value and also its bit number: eRunExecutable is 0 and
// has bit 1, eOnRunProgressNotification is 8 and has bit 256. Moving or inserting rows changes the
// mask values and breaks both the limit in isRunnableExecutionAPI and the index list of the phase
// table. New functions belong at the end, unless those two places are changed too.
constexpr RblApi kRblApis[] = {
    {"eRunExecutable", "eRFTRunExecutable", "_isProvidingRunExecutable", "runExecutable", "__phxr", "eRblRun",
     "eXTaskRun"},
    {"eSetUpExecutable", "eRFTSetUpExecutable", "_isProvidingSetUpRunnable", "setUpRunnable", "__phxs", "eRblSetup",
     "eXTaskSetup"},
    {"eTearDownExecutable", "eRFTTearDownExecutable", "_isProvidingTearDownRunnable", "tearDownRunnable", "__phxt",
     "eRblTeardown", "eXTaskTeardown"},
    {"eProcessInternalMsg", "eRFTProcessInternalMsg", "_isProvidingProcessInternalMsg", "procInternalMsg", "__phxim",
     "eRblProcIntMsg", "eXTaskProcIntMsg"},
    {"eProcessExternalMsg", "eRFTProcessExternalMsg", "_isProvidingProcessExternalMsg", "procExternalMsg", "__phxxm",
     "eRblProcExtMsg", "eXTaskProcExtMsg"},
    {"eProcessInternalQueue", "eRFTProcessInternalQueue", "_isProvidingProcessInternalQueue", "procInternalQueue",
     "__phxiq", "eRblProcIntQueue", "eRblProcIntQueue"},
    {"eProcessExternalQueue", "eRFTProcessExternalQueue", "_isProvidingProcessExternalQueue", "procExternalQueue",
     "__phxxq", "eRblProcExtQueue", "eRblProcExtQueue"},
    {"eOnTimeoutExpired", "eRFTOnTimeoutExpired", "_isProvidingOnTimeoutExpired", "onTimeoutExpired", "__nt",
     "eRblMisc", "eRblMisc"},
    {"eOnRunProgressNotification", "eRFTOnRunProgressNotification", "_isProvidingOnRunProgressNotification",
     "onRunProgressNotification", "__nrp", "eRblMisc", "eRblMisc"},
    {"ePrepareCeasing", "eRFTPrepareCeasing", "_isProvidingPrepareCeasing", "prepareCeasing", "__cp", "eNA", "eNA"},
    {"eRunCeaseIteration", "eRFTRunCeaseIteration", "_isProvidingRunCeaseIteration", "runCeaseIteration", "__cri",
     "eNA", "eNA"},
    {"eProcFwcErrorHandlerCallback", "eRFTProcFwcErrorHandlerCallback", "_isProvidingProcFwcErrorHandlerCallback",
     "procFwcErrorHandlerCallback", "__nccb", "eNA", "eNA"},
};
constexpr int kNumRblApis = sizeof(kRblApis) / sizeof(kRblApis[0]);

// The XTask tags, with their guide properties, slots and phases.
struct XtApi {
    const char* tag;
    // Name of the static test that AddMaskOps puts on the tag class; the guide's properties look
    // it up again by this name.
    const char* test;
    const char* property;
    const char* slot;
    const char* phase;
};
// Needs a row for each nonzero tag of _EUTaskApiFuncTag that a task object may define. Discover
// fails the whole guide when it finds a function whose tag has no row.
constexpr XtApi kXtApis[] = {
    {"eXFTRunXTask", "IsEnabledRunXTask", "runXTask", "__phxr", "eXTaskRun"},
    {"eXFTSetUpXTask", "IsEnabledSetUpXTask", "setUpXTask", "__phxs", "eXTaskSetup"},
    {"eXFTTearDownXTask", "IsEnabledTearDownXTask", "tearDownXTask", "__phxt", "eXTaskTeardown"},
};

// Test and add of the tag enumerations, through the object model's bit masks.
py::object IsSet(py::handle mask, py::handle tag) { return H(imp.isEnumBitFlagSet)(mask, tag); }
// The sum is the return value, and the caller has to store it, as Discover does with the guide's
// mask slot.
py::object AddTag(py::handle mask, py::handle tag) { return H(imp.addEnumBitFlag)(mask, tag); }

// The static mask operations of a tag enumeration, added to its class.
void AddMaskOps(py::object cls, const std::vector<std::pair<std::string, std::string>>& tests) {
    // The wrapper keeps Python from passing a member as the first argument, so the operations can
    // be called on the class or on a member with the same arguments.
    py::object staticmethod = zeqkit::StdAttr("builtins", "staticmethod");
    auto put = [&](const std::string& name, py::object fn) { zeqkit::SetOnEnumClass(cls, name.c_str(), staticmethod(fn)); };
    for (const auto& [name, tag] : tests) {
        // The member is looked up once and captured by value in the test, so a missing tag name
        // fails here, during module definition, and not at the first query.
        py::object member = cls.attr(tag.c_str());
        put(name, zeqkit::Function(name, [member](py::object eApiMask_) { return IsSet(eApiMask_, member); }, py::arg("eApiMask_")));
    }
    put("IsEnabledApiFunction", zeqkit::Function("IsEnabledApiFunction", [](py::object eApiMask_, py::object apiFTag_) {
            return IsSet(eApiMask_, apiFTag_);
        }, py::arg("eApiMask_"), py::arg("apiFTag_")));
    // The empty mask is the member eNone, not Python's None. The guides rely on the difference:
    // eNone means that nothing has been found yet, None means that the guide is not usable.
    py::object none = cls.attr("eNone");
    put("DefaultApiMask", zeqkit::Function("DefaultApiMask", [none]() { return none; }));
    put("AddApiFuncTag", zeqkit::Function("AddApiFuncTag", [](py::object eApiMask_, py::object apiFTag_) {
            return AddTag(eApiMask_, apiFTag_);
        }, py::arg("eApiMask_"), py::arg("apiFTag_")));
}

// Needs _ETaskXPhaseID, _EUTaskApiFuncTag, _FwEnum and _FwIntFlag on the module already. The
// identifiers are built before the runnable tags because each tag's bit is computed from an
// identifier's value.
void DefineApiTags(py::module_& m) {
    py::object phases = m.attr("_ETaskXPhaseID");
    // XTask tags: the class exists; its phase mapping and mask operations follow.
    {
        py::object cls = m.attr("_EUTaskApiFuncTag");
        // Filled once and copied into the mapping function, which compares for equality and does
        // not test bits. A combination of two tags therefore equals no entry and maps to eNA, as
        // eNone does.
        std::vector<std::pair<py::object, py::object>> map;
        std::vector<std::pair<std::string, std::string>> tests;
        for (const XtApi& a : kXtApis) {
            map.emplace_back(cls.attr(a.tag), phases.attr(a.phase));
            tests.emplace_back(a.test, a.tag);
        }
        py::object na = phases.attr("eNA");
        zeqkit::SetOnEnumClass(cls, "MapToTaskExecutionPhaseID", zeqkit::AsMethod(zeqkit::Function("MapToTaskExecutionPhaseID", [map, na](py::handle self) {
            for (const auto& [tag, phase] : map)
                if (zeqkit::Eq(py::reinterpret_borrow<py::object>(self), tag)) return phase;
            return na;
        }, py::arg("self"))));
        AddMaskOps(cls, tests);
    }
    // Runnable identifiers: plain enumeration members, named by their compact name.
    py::object ids;
    {
        ClassBuilder b(m, "_ERblApiID", py::make_tuple(m.attr("_FwEnum")));
        for (int i = 0; i < kNumRblApis; ++i) b.Attr(kRblApis[i].id, py::int_(i));
        // This text is also the attribute name Discover looks for on a runnable, so changing how
        // it is formed changes which methods a runnable has to define.
        b.EnumProperty("functionName", [](py::handle self) {
            return py::str("_") + py::str(self.attr("compactName"));
        });
        ids = b.Build({Unique()});
    }
    // Runnable tags: one bit per identifier, from its value.
    {
        ClassBuilder b(m, "_ERblApiFuncTag", py::make_tuple(m.attr("_FwIntFlag")));
        // The zero member is needed by AddMaskOps for DefaultApiMask, and loops over the tags skip
        // it by its value.
        b.Attr("eNone", py::int_(0));
        // Computes 1 << value in Python: eProcessInternalMsg with value 3 gets 8, and
        // eProcFwcErrorHandlerCallback with value 11 gets 2048.
        for (int i = 0; i < kNumRblApis; ++i)
            b.Attr(kRblApis[i].tag, py::int_(1).attr("__lshift__")(ids.attr(kRblApis[i].id).attr("value")));
        b.EnumProperty("isRunnableExecutionAPI", [](py::handle self) {
            const long v = Value(self);
            // Accepts values from 1 to 511, which are the bits of rows 0 to 8. ePrepareCeasing is
            // 512 and falls outside, and so does a combination containing it: 1 | 512 is 513 and
            // gives false.
            return v != 0 && v < (1L << 9);
        });
        py::object idsCopy = ids;
        // Goes back from tag to identifier by using the bit position as the identifier's value:
        // tag 8 is 1 << 3 and leads to eProcessInternalMsg. The enumeration class is captured by
        // value, since the property outlives this function.
        b.EnumProperty("functionName", [idsCopy](py::handle self) {
            return idsCopy(self.attr("rightMostBitPosition")).attr("functionName");
        });
        py::object cls = b.Build({Unique()});
        guides.rblTag = Keep(cls);
        // Each entry holds a tag with two phases, first the one for a runnable, second the one for
        // a user task. Rows 9 to 11 are not entered; they end in the eNA fallback, which is also
        // what the table gives for them.
        std::vector<std::pair<py::object, std::pair<py::object, py::object>>> map;
        std::vector<std::pair<std::string, std::string>> tests;
        // The order of the phase table: run, set-up, tear-down, time-out,
        // external and internal message, external and internal queue, run progress.
        for (int i : {0, 1, 2, 7, 4, 3, 6, 5, 8})
            map.push_back({cls.attr(kRblApis[i].tag),
                           {phases.attr(kRblApis[i].phase), phases.attr(kRblApis[i].phaseUTask)}});
        // These names have to agree with those built in DefineARblApiGuide, which forms them from
        // a.id in the same way and looks them up at query time.
        for (const RblApi& a : kRblApis) tests.emplace_back(std::string("IsEnabled") + (a.id + 1), a.tag);
        py::object na = phases.attr("eNA");
        // With bUTask_ left at false, eRFTRunExecutable maps to eRblRun; with true it maps to
        // eXTaskRun. For the queue, time-out and progress tags both answers are the same.
        zeqkit::SetOnEnumClass(cls, "MapToTaskExecutionPhaseID", zeqkit::AsMethod(zeqkit::Function("MapToTaskExecutionPhaseID", [map, na](py::handle self, py::object bUTask_) {
                for (const auto& [tag, ph] : map)
                    if (zeqkit::Eq(py::reinterpret_borrow<py::object>(self), tag))
                        return Truth(bUTask_) ? ph.second : ph.first;
                return na;
            }, py::arg("self"), py::arg("bUTask_") = false)));
        AddMaskOps(cls, tests);
    }
    // Queries and construction of _UTaskApiGuide read this reference later, so it has to be set
    // before the first such guide is created.
    guides.xtTag = Keep(m.attr("_EUTaskApiFuncTag"));
}

// ------------------------------------------------------------ the guides

// The recorded command, converted first when asked.
template <int G>
PyObject* SetGetReturnedExecCmd(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    // One argument is required. The entry for an omitted bApplyConvertBefore_ is null, which the
    // test below uses to keep the default of true.
    if (!zeqkit::BindArgs("_SetGetReturnedExecCmd", {"xcmd_", "bApplyConvertBefore_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    bool convert = true;
    if (a[1]) {
        // The truth test can run Python code and fail. Returning here leaves the earlier record in
        // place, because the slot is written only at the very end.
        const int t = PyObject_IsTrue(a[1]);
        if (t < 0) return nullptr;
        convert = t == 1;
    }
    Ref value;
    PyObject* x = a[0];
    // The cases run from cheapest to dearest. With conversion switched off, x is recorded as it
    // is, whatever its type; otherwise only an exact _EExecutionCmdID takes this branch.
    if (!convert || Py_TYPE(x) == reinterpret_cast<PyTypeObject*>(guides.xcmdCls)) {
        value = Ref::Borrow(x);
    } else if (x == Py_True) {
        value = Ref::Borrow(guides.xcmdContinue);
    } else if (x == Py_False) {
        value = Ref::Borrow(guides.xcmdStop);
    } else if (PyObject* known = converted.Find(x)) {
        value = Ref::Borrow(known);
    } else {
        // If ConvertFrom raises, the exception goes to the caller and the slot keeps the
        // previously recorded command.
        value = Ref(PyObject_CallOneArg(guides.xcmdConvert, x));
        if (!value) return nullptr;
        // Only members of an IntEnum may enter the table, because the class keeps them as lasting
        // singletons with a fixed value. A plain int or another object is converted anew on each
        // call.
        const int member = PyObject_IsInstance(x, guides.intEnum);
        if (member < 0) return nullptr;
        // A conversion that yields something other than an _EExecutionCmdID is still recorded and
        // returned, but not remembered, so the next call with the same member asks ConvertFrom
        // again.
        if (member && Py_TYPE(value.get()) == reinterpret_cast<PyTypeObject*>(guides.xcmdCls))
            converted.Add(x, value.get());
    }
    // The slot is set before the reference is released to the caller, so a failed store returns
    // null with the exception set and value drops its reference on the way out.
    if (guides.xcr[G].Set(self, value.get()) < 0) return nullptr;
    return value.release();
}
template <int G>
PyObject* GetXcmdReturn(PyObject* self, void*) {
    // Both constructors and both _CleanUp methods store None in this slot, so a read before the
    // first record yields None and not an AttributeError.
    return guides.xcr[G].Get(self);
}

// Has static storage because Python's method descriptors keep pointing into such a table instead
// of copying it. The all-null last row ends it.
PyMethodDef kXtMethods[] = {
    {"_SetGetReturnedExecCmd", ZEQ_FASTCALL(SetGetReturnedExecCmd<0>), METH_FASTCALL | METH_KEYWORDS,
     "_SetGetReturnedExecCmd(xcmd_, bApplyConvertBefore_=True): records what an API function returned."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kRblMethods[] = {
    {"_SetGetReturnedExecCmd", ZEQ_FASTCALL(SetGetReturnedExecCmd<1>), METH_FASTCALL | METH_KEYWORDS,
     "_SetGetReturnedExecCmd(xcmd_, bApplyConvertBefore_=True): records what an API function returned."},
    {nullptr, nullptr, 0, nullptr},
};
// The null setter makes _xcmdReturn read-only from Python; a new value gets in through
// _SetGetReturnedExecCmd.
PyGetSetDef kXtGetSets[] = {
    {"_xcmdReturn", GetXcmdReturn<0>, nullptr, "The last recorded execution command, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kRblGetSets[] = {
    {"_xcmdReturn", GetXcmdReturn<1>, nullptr, "The last recorded execution command, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text of a mask: label, value, one line per set tag.
py::object MaskText(PyObject* tagCls, py::handle mask, bool excluded) {
    auto text = [](const char* id) { return texts.Raw(id); };
    py::object label = text(excluded ? "eMisc_Shared_ApiGuide_ExcludedApiMask" : "eMisc_Shared_ApiGuide_ApiMask");
    // Gives the prefixed form, for example 0x7 for a mask with the three lowest bits set. The new
    // reference is handed over to pybind11 in the format call below.
    PyObject* hex = PyNumber_ToBase(mask.ptr(), 16);
    if (!hex) throw py::error_already_set();
    py::object res = text("eMisc_Shared_FmtStr_005").attr("format")(label, py::reinterpret_steal<py::object>(hex));
    py::handle cd(guides.commonDefines);
    py::str lines = py::str(cd.attr("_STR_EMPTY"));
    for (py::handle tag : H(tagCls)) {
        // The zero member has no bit and no function to name, so it must not reach the
        // functionName lookup.
        if (Value(tag) == 0) continue;
        if (!Truth(IsSet(mask, tag))) continue;
        lines = py::str(lines + py::str(cd.attr("_CHAR_SIGN_TAB")) + py::str(tag.attr("functionName")) +
                        py::str(cd.attr("_CHAR_SIGN_LF")));
    }
    // With no tag set, the result stays the label and value alone. Otherwise a line feed separates
    // the heading from the list, and rstrip removes the line feed after the last name.
    if (py::len(lines)) res = res + py::str(cd.attr("_CHAR_SIGN_LF")) + lines.attr("rstrip")();
    return res;
}

py::object GuideToString(PyObject* tagCls, py::handle self, const char* mAttr, const char* xmAttr, bool compact) {
    py::object mask = self.attr(mAttr);
    // A guide that failed or was cleaned up has None as its mask, and the caller then gets None
    // instead of a text.
    if (mask.is_none()) return py::none();
    auto text = [](const char* id) { return texts.Raw(id); };
    // Takes the name from the object's actual type, so a class derived from a guide appears under
    // its own name.
    py::object clsName = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    py::object res = text("eMisc_Shared_FmtStr_004")
                         .attr("format")(clsName, text("eMisc_Shared_ApiGuide_ApiMask"), MaskText(tagCls, mask, false));
    py::object xm = self.attr(xmAttr);
    // The excluded mask is added only in the long form and only if the guide was given one.
    if (!compact && !xm.is_none()) res = res + text("eMisc_Shared_NewlineTab") + MaskText(tagCls, xm, true);
    return res;
}

// A property with a setter whose parameter has the given name.
py::object SlotProperty(const std::string& slot, const char* setterArg) {
    // The lambdas copy the mangled slot name, since they live as long as the class. The setter
    // writes the slot alone: assigning a function or None through the property leaves the guide's
    // API mask unchanged, so the queries keep answering by what construction found.
    py::object get = zeqkit::Function("", [slot](py::handle self) { return self.attr(slot.c_str()); }, py::arg("self"));
    py::object set = zeqkit::Function("", [slot](py::handle self, py::object v) { self.attr(slot.c_str()) = v; }, py::arg("self"),
                         py::arg(setterArg));
    return zeqkit::StdAttr("builtins", "property")(get, set);
}

// The discovery shared by both guides. Returns false when a found tag has no
// binding property (the guide then fails).
bool Discover(PyObject* tagCls, py::handle self, py::handle source, const py::object& excluded,
              const char* mAttr, const std::vector<std::pair<std::string, std::string>>& bindings) {
    // For each tag not yet set or excluded, looks up the tag's functionName on the source, adds
    // the tag to the mask and stores the function through its property. The mask slot must already
    // hold a mask, normally the one from DefaultApiMask, because the bits are added to what is
    // there.
    for (py::handle tag : H(tagCls)) {
        if (Value(tag) == 0) continue;
        py::object mask = self.attr(mAttr);
        if (Truth(IsSet(mask, tag))) continue;
        if (!excluded.is_none()) {
            // Compares by integer value against single bits: excluding a mask of 5 gives a list
            // with 1 and 4, which leaves out the tags with these two values while tag 2 is still
            // looked up.
            const int in = PySequence_Contains(excluded.ptr(), py::int_(Value(tag)).ptr());
            if (in < 0) throw py::error_already_set();
            if (in) continue;
        }
        PyObject* v = nullptr;
        // An absent attribute is no error here: the call returns 0 and v stays null. Any other
        // exception raised by the lookup, for instance from a property, ends the discovery.
        if (PyObject_GetOptionalAttr(source.ptr(), tag.attr("functionName").ptr(), &v) < 0)
            throw py::error_already_set();
        py::object value = v ? py::reinterpret_steal<py::object>(v) : py::object(py::none());
        // An attribute that exists but is None counts as not defined, so a class can switch off an
        // inherited API function by setting its name to None.
        if (value.is_none()) continue;
        // The bit is stored before the binding is checked. On a false return the mask is therefore
        // already partly filled, and the caller has to set it back to None.
        self.attr(mAttr) = AddTag(mask, tag);
        const std::string name = py::str(tag.attr("name"));
        const std::string* prop = nullptr;
        for (const auto& [t, p] : bindings)
            if (t == name) prop = &p;
        if (!prop) return false;
        // A method fetched from an instance is bound to it, so the stored function also keeps the
        // source object alive until the slot is cleared.
        self.attr(prop->c_str()) = value;
    }
    return true;
}

// The excluded list: None for no exclusion, else the list of single bits;
// sets *ok false when the list cannot be formed.
py::object ExcludedList(py::handle mask, bool* ok) {
    *ok = true;
    // None in the result means no exclusion, but None coming from the bit list call means failure.
    // The flag *ok tells the two apart, so callers have to check it before using the result.
    if (mask.is_none()) return py::none();
    py::object l = H(guides.bitList)(mask);
    if (l.is_none()) *ok = false;
    return l;
}

// Has to name the same slots as the Slots call below. The constructor sets each of them to None,
// and a slot left out would raise AttributeError when first read.
constexpr const char* kXtSlots[] = {"__m", "__ht", "__xcr", "__xm", "__phxr", "__phxs", "__phxt"};

void DefineUTaskApiGuide(py::module_& m, py::handle absSlots) {
    ClassBuilder b(m, "_UTaskApiGuide", py::make_tuple(absSlots));
    b.Slots({"__m", "__ht", "__xcr", "__xm", "__phxr", "__phxs", "__phxt"});
    // Python mangles private names only when it compiles a class body, so access from here needs
    // the full mangled names. The methods capture these strings by value because they outlive this
    // function.
    const std::string M = b.Mangle("__m"), HT = b.Mangle("__ht"), XCR = b.Mangle("__xcr"), XM = b.Mangle("__xm");
    std::vector<std::pair<std::string, std::string>> bindings;
    for (const XtApi& a : kXtApis) {
        b.Attr(a.property, SlotProperty(b.Mangle(a.slot), "val_"));
        bindings.emplace_back(a.tag, a.property);
    }
    std::vector<std::string> all;
    for (const char* s : kXtSlots) all.push_back(b.Mangle(s));
    // Taken from the class dictionary as a plain function, which is why self is passed explicitly.
    // _AbsSlotsObject has to define __init__ itself, or this lookup raises KeyError.
    py::object absInit = absSlots.attr("__dict__")["__init__"];
    b.Method("__init__", [=](py::handle self, py::object fwthrd_, py::object xtXM_) {
        // Runs before the base constructor and before the first possible failure, so CleanUp and
        // the queries find each slot assigned on every path.
        for (const std::string& s : all) self.attr(s.c_str()) = py::none();
        absInit(self);
        // The error paths report, clean up and return without raising. The Python object still
        // exists afterwards; its mask is None and its queries answer false.
        if (fwthrd_.is_none()) {
            imp.report.Fatal("VFE_00245");
            self.attr("CleanUp")();
            return;
        }
        py::object excluded = py::none();
        if (!xtXM_.is_none()) {
            const int isTag = PyObject_IsInstance(xtXM_.ptr(), guides.xtTag);
            if (isTag < 0) throw py::error_already_set();
            if (!isTag) {
                imp.report.Fatal("VFE_00247");
                self.attr("CleanUp")();
                return;
            }
            bool ok = true;
            // The exclusion is resolved before the mask is set, so a failure here leaves the guide
            // with a mask of None.
            excluded = ExcludedList(xtXM_, &ok);
            if (!ok) {
                imp.report.Fatal("VFE_00248");
                self.attr("CleanUp")();
                return;
            }
        }
        // Discover reads this mask and adds to it, so it has to be in place before the discovery
        // starts.
        self.attr(M.c_str()) = H(guides.xtTag).attr("DefaultApiMask")();
        self.attr(HT.c_str()) = fwthrd_;
        self.attr(XM.c_str()) = xtXM_;
        // The user's task object behind the thread's connection and agent;
        // a missing link counts as a missing task object.
        py::object obj = fwthrd_.attr("_utConn");
        if (!obj.is_none()) obj = obj.attr("_utAgent");
        if (!obj.is_none()) obj = obj.attr("_xtInst");
        bool ok = true;
        if (!obj.is_none()) ok = Discover(guides.xtTag, self, obj, excluded, M.c_str(), bindings);
        // The run function is compulsory: a task object with only set-up and tear-down functions
        // is rejected. The same happens if xtXM_ excludes eXFTRunXTask, because Discover then
        // skips it and runXTask stays None. A missing task object ends here too.
        if (!ok || self.attr("runXTask").is_none()) self.attr(M.c_str()) = py::none();
        if (self.attr(M.c_str()).is_none()) {
            self.attr(HT.c_str()) = py::none();
            self.attr(XM.c_str()) = py::none();
            self.attr("CleanUp")();
            imp.report.Fatal("VFE_00249");
        }
    }, py::arg("self"), py::arg("fwthrd_"), py::arg("xtXM_"));
    // Builds the getter for one tag. The None check comes first, so a failed or cleaned-up guide
    // answers false without handing None to the mask test. Keeping fn as a bare pointer works
    // because the callers pass string literals.
    auto test = [M](const char* fn) {
        return [M, fn](py::handle self) {
            py::object mask = self.attr(M.c_str());
            return !mask.is_none() && Truth(H(guides.xtTag).attr(fn)(mask));
        };
    };
    b.Property("isProvidingSetUpXTask", test("IsEnabledSetUpXTask"));
    b.Property("isProvidingTearDownXTask", test("IsEnabledTearDownXTask"));
    b.Property("apiMask", [M](py::handle self) { return self.attr(M.c_str()); });
    b.Property("exclApiMask", [XM](py::handle self) { return self.attr(XM.c_str()); });
    b.Property("_coreThread", [HT](py::handle self) { return self.attr(HT.c_str()); });
    b.Method("_IsProvidingApiFunction", [M](py::handle self, py::object apiFTag_) {
        py::object mask = self.attr(M.c_str());
        return !mask.is_none() && Truth(H(guides.xtTag).attr("IsEnabledApiFunction")(mask, apiFTag_));
    }, py::arg("self"), py::arg("apiFTag_"));
    b.Method("_ToString", [M, XM](py::handle self, bool bCompact_) {
        return GuideToString(guides.xtTag, self, M.c_str(), XM.c_str(), bCompact_);
    }, py::arg("self"), py::arg("bCompact_") = true);
    // The mask is cleared first, so the queries already answer false while the functions are being
    // removed. Dropping the functions and the thread also gives up the guide's references to the
    // task object.
    b.Method("_CleanUp", [M, HT, XM, XCR](py::handle self) {
        for (const std::string* s : {&M, &HT, &XM, &XCR}) self.attr(s->c_str()) = py::none();
        for (const XtApi& a : kXtApis) self.attr(a.property) = py::none();
    }, py::arg("self"));
    py::object cls = b.Build();
    // The slot's descriptor exists only once the class has been built, so binding, methods and
    // getters have to follow Build.
    guides.xcr[0].Bind(cls.ptr(), XCR);
    zeqkit::AddMethods(cls.ptr(), kXtMethods);
    zeqkit::AddGetSets(cls.ptr(), kXtGetSets);
}

// Apart from __r, kRblInitOrder has to list the same names. A slot added only here would stay
// unassigned after construction and raise AttributeError when read.
constexpr const char* kRblSlots[] = {"__r",    "__m",    "__xm",   "__xcr",   "__gt",    "__cp",
                                     "__cri",  "__nt",   "__nrp",  "__ncte",  "__nccb",  "__phxr",
                                     "__phxs", "__phxt", "__phxxm", "__phxim", "__phxxq", "__phxiq"};
// The order in which construction and clean-up set the slots after __r.
constexpr const char* kRblInitOrder[] = {"__m",    "__gt",   "__cp",    "__nt",    "__xm",    "__cri",
                                         "__nrp",  "__xcr",  "__ncte",  "__nccb",  "__phxr",  "__phxs",
                                         "__phxt", "__phxxm", "__phxim", "__phxxq", "__phxiq"};

void DefineARblApiGuide(py::module_& m, py::handle absSlots) {
    ClassBuilder b(m, "_ARblApiGuide", py::make_tuple(absSlots));
    {
        py::list l;
        for (const char* s : kRblSlots) l.append(py::str(s));
        // The names go in unmangled because Python mangles the entries of __slots__ itself when it
        // creates the class.
        b.Attr("__slots__", py::tuple(l));
    }
    const std::string R = b.Mangle("__r"), M = b.Mangle("__m"), XM = b.Mangle("__xm"), XCR = b.Mangle("__xcr");
    std::vector<std::string> order;
    for (const char* s : kRblInitOrder) order.push_back(b.Mangle(s));
    std::vector<std::pair<std::string, std::string>> bindings;
    for (const RblApi& a : kRblApis) {
        b.Attr(a.property, SlotProperty(b.Mangle(a.slot), "vv_"));
        bindings.emplace_back(a.tag, a.property);
    }
    // This slot and the next have a property but no row in kRblApis. Discover therefore never
    // fills them and no mask bit stands for them; they stay None until a value is assigned through
    // the property.
    b.Attr("getRunLoopCycleTimeout", SlotProperty(b.Mangle("__gt"), "vv_"));
    b.Attr("procFwcTENotification", SlotProperty(b.Mangle("__ncte"), "vv_"));
    py::object absInit = absSlots.attr("__dict__")["__init__"];
    b.Method("__init__", [=](py::handle self, py::object rbl_, py::object rblXM_) {
        // __r is not part of the order list, so it is assigned separately, here and in _CleanUp.
        self.attr(R.c_str()) = rbl_;
        for (const std::string& s : order) self.attr(s.c_str()) = py::none();
        absInit(self);
        py::object excluded = py::none();
        if (!rblXM_.is_none()) {
            const int isTag = PyObject_IsInstance(rblXM_.ptr(), guides.rblTag);
            if (isTag < 0) throw py::error_already_set();
            if (!isTag) {
                imp.report.Fatal("VFE_00148");
                self.attr("CleanUp")();
                return;
            }
            bool ok = true;
            excluded = ExcludedList(rblXM_, &ok);
            if (!ok) {
                imp.report.Fatal("VFE_00149");
                self.attr("CleanUp")();
                return;
            }
        }
        self.attr(M.c_str()) = H(guides.rblTag).attr("DefaultApiMask")();
        self.attr(XM.c_str()) = rblXM_;
        // Here the runnable itself is searched, and no function is compulsory: a runnable that
        // defines none keeps the mask eNone and the guide remains valid. Only a found tag without
        // a binding makes it fail.
        if (!Discover(guides.rblTag, self, rbl_, excluded, M.c_str(), bindings)) {
            imp.report.Fatal("VFE_00150");
            // Discover may have added bits before it failed, so the mask is withdrawn to make the
            // queries answer false.
            self.attr(M.c_str()) = py::none();
            self.attr(XM.c_str()) = py::none();
            self.attr("CleanUp")();
        }
    }, py::arg("self"), py::arg("rbl_"), py::arg("rblXM_"));
    // The query name and the test name come from different columns: _isProvidingSetUpRunnable
    // calls IsEnabledSetUpExecutable, which is built from eSetUpExecutable.
    for (const RblApi& a : kRblApis) {
        const std::string fn = std::string("IsEnabled") + (a.id + 1);
        b.Property(a.query, [M, fn](py::handle self) {
            py::object mask = self.attr(M.c_str());
            return !mask.is_none() && Truth(H(guides.rblTag).attr(fn.c_str())(mask));
        });
    }
    b.Property("apiMask", [M](py::handle self) { return self.attr(M.c_str()); });
    b.Property("exclApiMask", [XM](py::handle self) { return self.attr(XM.c_str()); });
    b.Property("_runnable", [R](py::handle self) { return self.attr(R.c_str()); });
    b.Method("_IsProvidingApiFunction", [M](py::handle self, py::object apiFTag_) {
        py::object mask = self.attr(M.c_str());
        return !mask.is_none() && Truth(H(guides.rblTag).attr("IsEnabledApiFunction")(mask, apiFTag_));
    }, py::arg("self"), py::arg("apiFTag_"));
    b.Method("_ToString", [M, XM](py::handle self, bool bCompact_) {
        return GuideToString(guides.rblTag, self, M.c_str(), XM.c_str(), bCompact_);
    }, py::arg("self"), py::arg("bCompact_") = true);
    // Lets go of the runnable and of the functions bound to it. Afterwards the mask is None, so
    // _ToString returns None and the queries answer false.
    b.Method("_CleanUp", [R, order](py::handle self) {
        self.attr(R.c_str()) = py::none();
        for (const std::string& s : order) self.attr(s.c_str()) = py::none();
    }, py::arg("self"));
    py::object cls = b.Build();
    // Index 1 belongs to the SetGetReturnedExecCmd<1> and GetXcmdReturn<1> entries in the tables
    // added next; a mismatch would make them work on the other guide's slot.
    guides.xcr[1].Bind(cls.ptr(), XCR);
    zeqkit::AddMethods(cls.ptr(), kRblMethods);
    zeqkit::AddGetSets(cls.ptr(), kRblGetSets);
}

}  // namespace

// The module must already hold _TaskTools, _FwIntEnum, _FwIntFlag, _ETaskXPhaseID and
// _EUTaskApiFuncTag. The shared references are filled first, then the enumerations are defined,
// and the guide classes that use both come last.
void DefineThreadStartAndApiGuides(py::module_& m) {
    py::object taskTools = m.attr("_TaskTools");
    guides.taskTools = Keep(taskTools);
    guides.threadCls = Keep(zeqkit::StdAttr("threading", "Thread"));
    // The mangled form of a private attribute of _TaskTools, written out because name mangling
    // does not apply to a lookup by string.
    guides.sDelayAttr = zeqkit::Intern("_TaskTools__thrdPreRunDelayMS");
    guides.zero = Keep(py::int_(0));
    py::object ct = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    py::object xcmd = ct.attr("_EExecutionCmdID");
    guides.xcmdCls = Keep(xcmd);
    // The bound function is fetched once, so replacing ConvertFrom on the class later has no
    // effect on the guides.
    guides.xcmdConvert = Keep(xcmd.attr("ConvertFrom"));
    guides.xcmdContinue = Keep(xcmd.attr("eContinueOrOK"));
    guides.xcmdStop = Keep(xcmd.attr("eStopOrNOK"));
    guides.intEnum = Keep(zeqkit::Import("enum").attr("IntEnum"));
    guides.commonDefines = Keep(ct.attr("_CommonDefines"));
    // DefineApiTags takes the base class of _ERblApiID from the module, so the name has to be
    // there by then. An entry that already exists is left alone.
    if (!py::hasattr(m, "_FwEnum")) m.attr("_FwEnum") = ct.attr("_FwEnum");
    py::object ct2 = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2");
    guides.bitList = Keep(ct2.attr("_EBitMask").attr("GetIntegerBitFlagsList"));
    py::object absSlots = ct2.attr("_AbsSlotsObject");
    if (!py::hasattr(m, "_AbsSlotsObject")) m.attr("_AbsSlotsObject") = absSlots;

    py::object staticmethod = zeqkit::StdAttr("builtins", "staticmethod");
    // bNPRD_ defaults to true, so a plain call starts the thread and returns without the delay;
    // the caller has to pass a false value to get it.
    py::setattr(taskTools, "_StartHThread", staticmethod(zeqkit::Function("_StartHThread", [](py::handle hthrd_, py::handle bNPRD_) { return StartHThread(hthrd_, bNPRD_); }, py::arg("hthrd_"), py::arg("bNPRD_") = true)));
    // Applies the delay on its own in the calling thread, for use apart from a thread start.
    py::setattr(taskTools, "_HMVPR", staticmethod(zeqkit::Function("_HMVPR", []() { ApplyDelay(PreRunDelay()); })));
    // Returns the delay without sleeping, but has the side effect of PreRunDelay: an unset value
    // is stored as 0.
    py::setattr(taskTools, "_TaskTools__HMPRVZ", staticmethod(zeqkit::Function("_TaskTools__HMPRVZ", []() { return PreRunDelay(); })));

    DefineProgressAndSelfCheck(m);
    DefineApiTags(m);
    DefineUTaskApiGuide(m, absSlots);
    DefineARblApiGuide(m, absSlots);
}

}  // namespace tasktools
