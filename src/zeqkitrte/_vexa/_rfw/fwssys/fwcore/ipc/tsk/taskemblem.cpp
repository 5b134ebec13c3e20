// The task emblem _TaskEmblem: the identity record of one framework task or
// framework thread (name, task id, task kind, rights, miscellaneous facts,
// framework service id and the two ids of its thread), with the nested flag
// enumeration _TaskEmblem._EMiscInfo.
//
// The emblem is built and checked once; afterwards only the thread ids
// change (_UpdateRuntimeIDs, uid before native id) and the clean-up empties
// it. An emblem that failed its checks, or was cleaned up, is invalid: its
// boolean queries answer False and its value queries None.
//
// The queries are read from every thread, often once per log line or state
// change, so they are answered natively: the kind, the rights mask and the
// misc mask are integer enumeration members, and every kind, right and misc
// predicate is a test of their integer value (the enumerations' own
// predicates are value tests too). Each slot is read and written as a whole
// through the slot access, so a reader sees the old or the new value.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/blockalloc.hpp>
#include <zeqkit/capi/taskemblem.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/compactint.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
using zeqkit::Truth;

namespace {

// _EMiscInfo bits.
enum Misc : long {
    ebfEnclPyThrd = 1, ebfAutoEnclPyThrd = 2, ebfEnclStartupThrd = 4, ebfRcTask = 8, ebfExtQueueSupport = 16,
    ebfIntQueueSupport = 32
};
// _ETaskRightFlag bits.
enum Right : long { rCoreTask = 0x8000, rXTaskTask = 0x1, rErrorObserver = 0x4, rDieXcp = 0x8, rDieXcpDelegate = 0x10 };

struct Refs {
    PyObject* cls = nullptr;
    PyObject* misc = nullptr;        // _EMiscInfo
    PyObject* taskType = nullptr;    // _ETaskType
    PyObject* rights = nullptr;      // _ETaskRightFlag
    PyObject* bitMask = nullptr;     // _EBitMask
    PyObject* baseTools = nullptr;   // _BaseTools
    zeqkit::CodeReport report;
    zeqkit::TextDb texts;
    PyObject* absInit = nullptr;
    PyObject* dash = nullptr;        // _CommonDefines._CHAR_SIGN_DASH
    PyObject* taskTools = nullptr;   // _TaskTools
    zeqkit::Slot t, bm, tid, rm, n, nid, uid, c;
    zeqkit::capi::TaskEmblemApi api{};  // the native table, published at load
    zeqkit::KeptMembers ctor;            // the class's __new__ and __init__ at load
    bool plainNew = false;               // that __new__ is object.__new__
};
zeqkit::ModuleState<Refs> refs;

py::handle H(PyObject* p) { return py::handle(p); }

bool IsInstanceChecked(py::handle obj, py::handle cls) {
    PyObject* a[] = {refs->baseTools, obj.ptr(), cls.ptr(), Py_True};
    PyObject* r = PyObject_VectorcallMethod(ZEQ_NAME("_IsInstance").ptr(), a, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            ZEQ_KWNAMES("bThrowx_"));
    if (!r) throw py::error_already_set();
    return Truth(py::reinterpret_steal<py::object>(r));
}

py::object Text(const char* id) { return refs->texts.Raw(id); }

// The integer value of a slot holding an integer enumeration member, or -1
// when the slot holds None. -2 with an exception set.
long SlotValue(const zeqkit::Slot& s, PyObject* self) {
    Ref v(s.Get(self));
    if (!v) return -2;
    if (v.get() == Py_None) return -1;
    const long r = PyLong_AsLong(v.get());
    if (r == -1 && PyErr_Occurred()) return -2;
    return r;
}

// ---- queries

bool KindTest(int which, long k) {
    switch (which) {
        case 0: return k == 111;                          // isCCoreThread
        case 1: return k >= 211 && k <= 214;              // isCoreThread
        case 2: return k >= 311;                          // isCoreTask
        case 3: return k == 212 || k == 312;              // isCoreMain
        case 4: return k == 212;                          // isCoreMainThread
        case 5: return k == 312;                          // isCoreMainTask
        case 6: return k >= 213 && k <= 214;              // isXTaskThread
        case 7: return k == 214;                          // isMainXTaskThread
        case 8: return k >= 313 && k <= 314;              // isXTaskTask
        case 9: return k == 314;                          // isMainXTaskTask
        case 10: return (k >= 313 && k <= 314) || (k >= 213 && k <= 214);  // isDrivingXTask
        default: return false;
    }
}

template <int W>
PyObject* KindQuery(PyObject* self, void*) {
    const long k = SlotValue(refs->t, self);
    if (k == -2) return nullptr;
    return zeqkit::Bool(k >= 0 && KindTest(W, k));
}

template <long Bit>
PyObject* MiscQuery(PyObject* self, void*) {
    if (refs->t.IsNone(self)) Py_RETURN_FALSE;
    const long m = SlotValue(refs->bm, self);
    if (m == -2) return nullptr;
    return zeqkit::Bool(m >= 0 && (m & Bit) != 0);
}

// W: 0 has the bits, 1 lacks them (client-task right), 2 has any of them.
template <long Bits, int W>
PyObject* RightQuery(PyObject* self, void*) {
    if (refs->t.IsNone(self)) Py_RETURN_FALSE;
    const long r = SlotValue(refs->rm, self);
    if (r == -2) return nullptr;
    if (r < 0) Py_RETURN_FALSE;
    if (W == 1) return zeqkit::Bool((r & Bits) == 0);
    if (W == 2) return zeqkit::Bool((r & Bits) != 0);
    return zeqkit::Bool((r & Bits) == Bits);
}

PyObject* IsValid(PyObject* self, void*) { return zeqkit::Bool(!refs->t.IsNone(self)); }

template <zeqkit::Slot Refs::*S>
PyObject* ValueQuery(PyObject* self, void*) {
    return ((*refs).*S).Get(self);
}

PyGetSetDef kGetSets[] = {
    {"isValid", IsValid, nullptr, "Whether the emblem holds a task kind.", nullptr},
    {"isCCoreThread", KindQuery<0>, nullptr, nullptr, nullptr},
    {"isCoreThread", KindQuery<1>, nullptr, nullptr, nullptr},
    {"isCoreTask", KindQuery<2>, nullptr, nullptr, nullptr},
    {"isCoreMain", KindQuery<3>, nullptr, nullptr, nullptr},
    {"isCoreMainThread", KindQuery<4>, nullptr, nullptr, nullptr},
    {"isCoreMainTask", KindQuery<5>, nullptr, nullptr, nullptr},
    {"isXTaskThread", KindQuery<6>, nullptr, nullptr, nullptr},
    {"isMainXTaskThread", KindQuery<7>, nullptr, nullptr, nullptr},
    {"isXTaskTask", KindQuery<8>, nullptr, nullptr, nullptr},
    {"isMainXTaskTask", KindQuery<9>, nullptr, nullptr, nullptr},
    {"isDrivingXTask", KindQuery<10>, nullptr, nullptr, nullptr},
    {"isRcTask", MiscQuery<ebfRcTask>, nullptr, nullptr, nullptr},
    {"isEnclosingPyThread", MiscQuery<ebfEnclPyThrd>, nullptr, nullptr, nullptr},
    {"isEnclosingStartupThread", MiscQuery<ebfEnclStartupThrd>, nullptr, nullptr, nullptr},
    {"isAutoEnclosed", MiscQuery<ebfAutoEnclPyThrd>, nullptr, nullptr, nullptr},
    {"isSupportingExternalQueue", MiscQuery<ebfExtQueueSupport>, nullptr, nullptr, nullptr},
    {"isSupportingInternalQueue", MiscQuery<ebfIntQueueSupport>, nullptr, nullptr, nullptr},
    {"hasCoreTaskRight", RightQuery<rCoreTask, 0>, nullptr, nullptr, nullptr},
    {"hasClientTaskRight", RightQuery<rCoreTask, 1>, nullptr, nullptr, nullptr},
    {"hasXTaskTaskRight", RightQuery<rXTaskTask, 0>, nullptr, nullptr, nullptr},
    {"hasErrorObserverTaskRight", RightQuery<rErrorObserver, 0>, nullptr, nullptr, nullptr},
    {"hasDieXcpTargetTaskRight", RightQuery<rDieXcp, 0>, nullptr, nullptr, nullptr},
    {"hasDieExceptionDelegateTargetTaskRight", RightQuery<rDieXcpDelegate, 0>, nullptr, nullptr, nullptr},
    {"hasForeignErrorListnerTaskRight", RightQuery<rDieXcp | rDieXcpDelegate, 2>, nullptr, nullptr, nullptr},
    {"fwSID", ValueQuery<&Refs::c>, nullptr, "The framework service id, or None.", nullptr},
    {"dtaskUID", ValueQuery<&Refs::tid>, nullptr, "The task id, or None.", nullptr},
    {"dtaskName", ValueQuery<&Refs::n>, nullptr, "The task name, or None.", nullptr},
    {"threadUID", ValueQuery<&Refs::uid>, nullptr, "The uid of the task's Python thread, or None.", nullptr},
    {"threadNID", ValueQuery<&Refs::nid>, nullptr, "The native id of the task's thread, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The native table: the same queries for native readers (the message header,
// per message). The kind and the misc mask hold enumeration members that
// the emblems of every task of one kind share; a reference taken to one
// from many threads at once would make them contend for its count. So the
// validity compares the kind's pointer only, and the mask's value is read
// in the emblem's own critical section (the one every slot write takes):
// no reference to the shared member, and no write can replace it meanwhile.
int ApiIsValid(PyObject* e) {
    PyObject* t = refs->t.Borrow(e);  // compared only
    return t && t != Py_None;
}
PyObject* ApiTaskUID(PyObject* e) { return ValueQuery<&Refs::tid>(e, nullptr); }
int ApiIsTask(PyObject* e, PyObject* taskID) {
    const zeqkit::Slot* slots[1] = {&refs->tid};
    return zeqkit::Slot::ReadMany(e, slots, 1, [taskID](PyObject* const* v) {
        if (!v[0]) return 2;  // unset: the read reports it
        if (v[0] == taskID) return 1;
        if (!PyLong_CheckExact(v[0]) || !PyLong_CheckExact(taskID)) return 0;
        Py_ssize_t a = 0, b = 0;
        if (!zeqkit::CompactIntOfAnyClass(v[0], a) || !zeqkit::CompactIntOfAnyClass(taskID, b)) return 2;
        return a == b ? 1 : 0;
    });
}
int ApiMisc(PyObject* e, long bit) {
    if (!ApiIsValid(e)) return 0;
    long m = -1;
    Py_BEGIN_CRITICAL_SECTION(e);
    PyObject* v = refs->bm.Borrow(e);
    if (Py_ssize_t c; v && zeqkit::CompactIntOfAnyClass(v, c)) {
        m = static_cast<long>(c);
    } else if (v && PyLong_Check(v)) {
        m = PyLong_AsLong(v);  // an int: no interpreter code runs
        if (m == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    Py_END_CRITICAL_SECTION();
    return m >= 0 && (m & bit) != 0;
}
int ApiIntQueue(PyObject* e) { return ApiMisc(e, ebfIntQueueSupport); }
int ApiExtQueue(PyObject* e) { return ApiMisc(e, ebfExtQueueSupport); }

// ---- construction and the other operations (run once per task)

void SetSlots(py::handle self, std::initializer_list<std::pair<const zeqkit::Slot*, py::handle>> values) {
    for (const auto& [s, v] : values)
        if (s->Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

void SetAllNone(py::handle self) {
    const py::handle none = py::none();
    SetSlots(self, {{&refs->c, none}, {&refs->n, none}, {&refs->t, none}, {&refs->bm, none}, {&refs->rm, none}, {&refs->nid, none},
                    {&refs->tid, none}, {&refs->uid, none}});
}

py::object Slot(const zeqkit::Slot& s, py::handle self) {
    PyObject* v = s.Get(self.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object ByValue(PyObject* enumCls, const py::object& member) { return H(enumCls)(member.attr("value")); }

void Init(py::handle self, py::handle taskName_, py::handle taskID_, py::handle threadUID_, py::handle taskType_,
          py::handle trMask_, py::handle threadNID_, py::handle fwsID_, bool bEnclHThrd_, bool bEnclSThrd_,
          bool bAEnclHThrd_, bool bXQ_, bool bIQ_, bool bRcTask_, py::handle cloneBy_) {
    if (!Ref(PyObject_CallOneArg(refs->absInit, self.ptr()))) throw py::error_already_set();
    SetAllNone(self);
    auto fail = [&](const char* code, bool reportFirst) {
        if (code && reportFirst) refs->report.Fatal(code);
        self.attr("CleanUp")();
        if (code && !reportFirst) refs->report.Fatal(code);
    };
    if (!cloneBy_.is_none()) {
        const int isEmblem = PyObject_IsInstance(cloneBy_.ptr(), refs->cls);
        if (isEmblem < 0) throw py::error_already_set();
        if (!isEmblem) return fail("VFE_00250", false);
        if (Slot(refs->tid, cloneBy_).is_none()) return fail("VFE_00251", false);
        py::object kind = Slot(refs->t, cloneBy_), mask = Slot(refs->bm, cloneBy_), rights = Slot(refs->rm, cloneBy_);
        if (kind.is_none() || mask.is_none() || rights.is_none()) return fail("VFE_00251", false);
        SetSlots(self, {{&refs->c, Slot(refs->c, cloneBy_)}, {&refs->n, Slot(refs->n, cloneBy_)}, {&refs->t, ByValue(refs->taskType, kind)},
                        {&refs->bm, ByValue(refs->misc, mask)}, {&refs->rm, ByValue(refs->rights, rights)},
                        {&refs->nid, Slot(refs->nid, cloneBy_)}, {&refs->tid, Slot(refs->tid, cloneBy_)},
                        {&refs->uid, Slot(refs->uid, cloneBy_)}});
        return;
    }
    py::handle pyInt(reinterpret_cast<PyObject*>(&PyLong_Type));
    if (!IsInstanceChecked(taskID_, pyInt)) return fail(nullptr, true);
    if (!Truth(H(refs->baseTools).attr("_IsIdentifier")(taskName_, py::arg("bThrowx_") = true))) return fail(nullptr, true);
    if (!IsInstanceChecked(taskType_, H(refs->taskType))) return fail(nullptr, true);
    if (!IsInstanceChecked(trMask_, H(refs->rights))) return fail(nullptr, true);
    if (bEnclHThrd_) {
        if (threadNID_.is_none()) {
            if (Truth(H(refs->taskTools).attr("IsNativeThreadIdSupported")())) return fail("VFE_00252", true);
        } else if (!IsInstanceChecked(threadNID_, pyInt)) {
            return fail(nullptr, true);
        }
    } else if (bEnclSThrd_ || bAEnclHThrd_) {
        return fail("VFE_00253", true);
    } else if ((bXQ_ || bIQ_) && !Truth(taskType_.attr("isCoreTask"))) {
        return fail("VFE_00254", true);
    }
    py::object miscCls = py::reinterpret_borrow<py::object>(refs->misc);
    py::object mask = miscCls.attr("DefaultMask")();
    SetSlots(self, {{&refs->c, fwsID_}, {&refs->n, taskName_},
                    {&refs->t, ByValue(refs->taskType, py::reinterpret_borrow<py::object>(taskType_))}, {&refs->bm, mask},
                    {&refs->rm, ByValue(refs->rights, py::reinterpret_borrow<py::object>(trMask_))}, {&refs->nid, threadNID_},
                    {&refs->tid, taskID_}, {&refs->uid, threadUID_}});
    auto add = [&](const char* flag) { mask = miscCls.attr("AddInfoBitFlag")(mask, miscCls.attr(flag)); };
    if (bEnclHThrd_) {
        add("ebfEnclPyThrd");
        if (bEnclSThrd_) add("ebfEnclStartupThrd");
        if (bAEnclHThrd_) add("ebfAutoEnclPyThrd");
    }
    if (bXQ_) add("ebfExtQueueSupport");
    if (bIQ_) add("ebfIntQueueSupport");
    if (bRcTask_ && (Truth(taskType_.attr("isXTaskTask")) || Truth(taskType_.attr("isXTaskThread"))))
        add("ebfRcTask");
    SetSlots(self, {{&refs->bm, mask}});
}

void UpdateRuntimeIDs(py::handle self, py::handle threadUID_, py::handle threadNID_) {
    if (refs->t.IsNone(self.ptr())) return;
    py::handle pyInt(reinterpret_cast<PyObject*>(&PyLong_Type));
    if (!threadUID_.is_none()) {
        IsInstanceChecked(threadUID_, pyInt);
        SetSlots(self, {{&refs->uid, threadUID_}});
    }
    if (!threadNID_.is_none()) {
        IsInstanceChecked(threadNID_, pyInt);
        SetSlots(self, {{&refs->nid, threadNID_}});
    }
}

// _TaskEmblem(..., cloneBy_=src). While the class keeps its __new__ and
// __init__ the copy is allocated and initialised directly: a copy is taken
// on a starting task's own thread (its monitor record), where the class
// call's keyword dictionary would take an allocator page of its own.
py::object NewCopy(py::handle src) {
    auto* type = reinterpret_cast<PyTypeObject*>(refs->cls);
    if (refs->plainNew && refs->ctor.Hold()) {
        PyObject* made = type->tp_alloc(type, 0);
        if (!made) throw py::error_already_set();
        py::object e = py::reinterpret_steal<py::object>(made);
        const py::handle none = py::none();
        // With a clone source the other arguments are not read.
        Init(e, none, none, none, none, none, none, none, false, false, false, false, false, false, src);
        return e;
    }
    PyObject* a[] = {Py_None, Py_None, Py_None, Py_None, src.ptr()};
    PyObject* made = PyObject_Vectorcall(refs->cls, a, 0,
                                         ZEQ_KWNAMES("taskName_", "taskID_", "threadUID_", "taskType_", "cloneBy_"));
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object Clone(py::handle self) {
    if (Slot(refs->tid, self).is_none()) return py::none();
    py::object e = NewCopy(self);
    if (Slot(refs->tid, e).is_none()) return py::none();
    return e;
}

py::object ToString(py::handle self, bool bCompact_, bool bExcludeUID_) {
    py::object kind = Slot(refs->t, self);
    if (kind.is_none()) return py::none();
    auto hex = [](const py::object& v) {
        PyObject* r = PyNumber_ToBase(v.ptr(), 16);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object res = Text("eTaskEmblem_ToString_01")
                         .attr("format")(Slot(refs->n, self), kind.attr("value"), hex(Slot(refs->bm, self)), hex(Slot(refs->rm, self)));
    if (bCompact_) return res;
    py::object fmt = Text("eMisc_Shared_FmtStr_018");
    py::object nid = Slot(refs->nid, self);
    res = res + fmt.attr("format")(nid.is_none() ? py::reinterpret_borrow<py::object>(refs->dash) : nid);
    if (!bExcludeUID_) res = res + fmt.attr("format")(Slot(refs->uid, self));
    return res;
}

}  // namespace

ZEQKIT_MODULE(taskemblem, m) {
    refs.Create();
    m.doc() = "The task emblem: identity record of a framework task or thread.";
    py::module_ tt = py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.tasktools");
    m.attr("_TaskTools") = tt.attr("_TaskTools");
    m.attr("_ETaskType") = tt.attr("_ETaskType");
    m.attr("_ETaskRightFlag") = tt.attr("_ETaskRightFlag");
    m.attr("_EFwsID") = tt.attr("_EFwsID");
    py::object absSlots = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    py::object bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    py::object baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object fwIntFlag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    py::module_ tdb = py::module_::import("_rfw.fwtdb.coretdbengine");
    m.attr("_ECoreTextID") = tdb.attr("_ECoreTextID");
    m.attr("_CoreTDbEngine") = tdb.attr("_CoreTDbEngine");

    refs->taskTools = zeqkit::Keep(tt.attr("_TaskTools"));
    refs->taskType = zeqkit::Keep(tt.attr("_ETaskType"));
    refs->rights = zeqkit::Keep(tt.attr("_ETaskRightFlag"));
    refs->bitMask = zeqkit::Keep(bitMask);
    refs->baseTools = zeqkit::Keep(baseTools);
    refs->texts.Load();
    refs->absInit = zeqkit::Keep(absSlots.attr("__dict__")["__init__"]);
    refs->dash = zeqkit::Keep(commonDefines.attr("_CHAR_SIGN_DASH"));

    py::object misc;
    {
        ClassBuilder b(m, "_EMiscInfo", py::make_tuple(fwIntFlag));
        b.Attr("__qualname__", py::str("_TaskEmblem._EMiscInfo"));
        b.Attr("ebfNone", py::int_(0));
        b.Attr("ebfEnclPyThrd", py::int_(static_cast<long>(ebfEnclPyThrd)));
        b.Attr("ebfAutoEnclPyThrd", py::int_(static_cast<long>(ebfAutoEnclPyThrd)));
        b.Attr("ebfEnclStartupThrd", py::int_(static_cast<long>(ebfEnclStartupThrd)));
        b.Attr("ebfRcTask", py::int_(static_cast<long>(ebfRcTask)));
        b.Attr("ebfExtQueueSupport", py::int_(static_cast<long>(ebfExtQueueSupport)));
        b.Attr("ebfIntQueueSupport", py::int_(static_cast<long>(ebfIntQueueSupport)));
        auto test = [](const char* flag) {
            return [flag](py::object eInfoBitMask_) {
                return H(refs->bitMask).attr("IsEnumBitFlagSet")(eInfoBitMask_, H(refs->misc).attr(flag));
            };
        };
        b.Static("IsEnclosingPyThread", test("ebfEnclPyThrd"), py::arg("eInfoBitMask_"));
        b.Static("IsEnclosingStartupThread", test("ebfEnclStartupThrd"), py::arg("eInfoBitMask_"));
        b.Static("IsAutoEnclosed", test("ebfAutoEnclPyThrd"), py::arg("eInfoBitMask_"));
        b.Static("IsRcTask", test("ebfRcTask"), py::arg("eInfoBitMask_"));
        b.Static("IsSupportingExtQueue", test("ebfExtQueueSupport"), py::arg("eInfoBitMask_"));
        b.Static("IsSupportingIntQueue", test("ebfIntQueueSupport"), py::arg("eInfoBitMask_"));
        b.Static("DefaultMask", []() { return H(refs->misc)(H(refs->misc).attr("ebfNone").attr("value")); });
        b.Static("AddInfoBitFlag", [](py::object eInfoBitMask_, py::object eInfoBitFlag_) {
            return H(refs->bitMask).attr("AddEnumBitFlag")(eInfoBitMask_, eInfoBitFlag_);
        }, py::arg("eInfoBitMask_"), py::arg("eInfoBitFlag_"));
        misc = b.Build({py::module_::import("enum").attr("unique")});
        py::delattr(m, "_EMiscInfo");
    }
    refs->misc = zeqkit::Keep(misc);

    const py::handle none = py::none();
    ClassBuilder b(m, "_TaskEmblem", py::make_tuple(absSlots));
    b.Slots({"__t", "__bm", "__tid", "__rm", "__n", "__nid", "__uid", "__c"});
    b.Attr("_EMiscInfo", misc);
    b.Method("__init__", &Init, py::arg("self"), py::kw_only(), py::arg("taskName_"), py::arg("taskID_"),
             py::arg("threadUID_"), py::arg("taskType_"), py::arg("trMask_") = tt.attr("_ETaskRightFlag").attr("eClientTask"),
             py::arg("threadNID_") = none, py::arg("fwsID_") = none, py::arg("bEnclHThrd_") = false,
             py::arg("bEnclSThrd_") = false, py::arg("bAEnclHThrd_") = false, py::arg("bXQ_") = false,
             py::arg("bIQ_") = false, py::arg("bRcTask_") = false, py::arg("cloneBy_") = none);
    b.Method("_UpdateRuntimeIDs", &UpdateRuntimeIDs, py::arg("self"), py::arg("threadUID_") = none,
             py::arg("threadNID_") = none);
    b.Method("_Clone", &Clone, py::arg("self"));
    b.Method("_ToString", &ToString, py::arg("self"), py::arg("bCompact_") = true, py::arg("bExcludeUID_") = true);
    b.Method("_CleanUp", [](py::handle self) { SetAllNone(self); }, py::arg("self"));
    py::object cls = b.Build();
    // A monitor record's copy of an emblem is made on the task's own thread.
    zeqkit::AllocInSharedBlocks(cls.ptr());
    refs->cls = zeqkit::Keep(cls);
    refs->ctor.Bind(reinterpret_cast<PyTypeObject*>(refs->cls), {"__new__", "__init__"});
    {
        zeqkit::KeptMembers object;
        object.Bind(&PyBaseObject_Type, {"__new__"});
        refs->plainNew = refs->ctor.Found(0) == object.Found(0) && Py_TYPE(refs->cls) == &PyType_Type;
    }
    const char* names[] = {"t", "bm", "tid", "rm", "n", "nid", "uid", "c"};
    zeqkit::Slot* slots[] = {&refs->t, &refs->bm, &refs->tid, &refs->rm, &refs->n, &refs->nid, &refs->uid, &refs->c};
    for (int i = 0; i < 8; ++i) slots[i]->Bind(refs->cls, std::string("_TaskEmblem__") + names[i]);
    zeqkit::AddGetSets(refs->cls, kGetSets);
    refs->api.version = zeqkit::capi::kTaskEmblemApiVersion;
    refs->api.IsValid = ApiIsValid;
    refs->api.TaskUID = ApiTaskUID;
    refs->api.IsTask = ApiIsTask;
    refs->api.SupportsInternalQueue = ApiIntQueue;
    refs->api.SupportsExternalQueue = ApiExtQueue;
    refs->api.emblemType = reinterpret_cast<PyTypeObject*>(refs->cls);
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kTaskEmblemApiName) < 0) throw py::error_already_set();
}
