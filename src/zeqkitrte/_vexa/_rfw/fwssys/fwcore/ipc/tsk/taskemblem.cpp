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
#include <zeqkit/fastcall.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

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

struct Globals {
    PyObject* cls = nullptr;
    PyObject* misc = nullptr;        // _EMiscInfo
    PyObject* taskType = nullptr;    // _ETaskType
    PyObject* rights = nullptr;      // _ETaskRightFlag
    PyObject* bitMask = nullptr;     // _EBitMask
    PyObject* baseTools = nullptr;   // _BaseTools
    PyObject* vlogport = nullptr;    // module
    PyObject* codes = nullptr;       // _EFwErrorCode
    PyObject* textIds = nullptr;     // _ECoreTextID
    PyObject* engine = nullptr;      // _CoreTDbEngine
    PyObject* absInit = nullptr;
    PyObject* dash = nullptr;        // _CommonDefines._CHAR_SIGN_DASH
    PyObject* taskTools = nullptr;   // _TaskTools
    zeqkit::Slot t, bm, tid, rm, n, nid, uid, c;
};
Globals g;

py::handle H(PyObject* p) { return py::handle(p); }

void Report(const char* code) { H(g.vlogport).attr("_LogOEC")(true, H(g.codes).attr(code)); }

bool IsInstanceChecked(py::handle obj, py::handle cls) {
    return Truth(H(g.baseTools).attr("_IsInstance")(obj, cls, py::arg("bThrowx_") = true));
}

py::object Text(const char* id) { return H(g.engine).attr("GetText")(H(g.textIds).attr(id)); }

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
    const long k = SlotValue(g.t, self);
    if (k == -2) return nullptr;
    return zeqkit::Bool(k >= 0 && KindTest(W, k));
}

template <long Bit>
PyObject* MiscQuery(PyObject* self, void*) {
    if (g.t.IsNone(self)) Py_RETURN_FALSE;
    const long m = SlotValue(g.bm, self);
    if (m == -2) return nullptr;
    return zeqkit::Bool(m >= 0 && (m & Bit) != 0);
}

// W: 0 has the bits, 1 lacks them (client-task right), 2 has any of them.
template <long Bits, int W>
PyObject* RightQuery(PyObject* self, void*) {
    if (g.t.IsNone(self)) Py_RETURN_FALSE;
    const long r = SlotValue(g.rm, self);
    if (r == -2) return nullptr;
    if (r < 0) Py_RETURN_FALSE;
    if (W == 1) return zeqkit::Bool((r & Bits) == 0);
    if (W == 2) return zeqkit::Bool((r & Bits) != 0);
    return zeqkit::Bool((r & Bits) == Bits);
}

PyObject* IsValid(PyObject* self, void*) { return zeqkit::Bool(!g.t.IsNone(self)); }

template <zeqkit::Slot Globals::*S>
PyObject* ValueQuery(PyObject* self, void*) {
    return (g.*S).Get(self);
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
    {"fwSID", ValueQuery<&Globals::c>, nullptr, "The framework service id, or None.", nullptr},
    {"dtaskUID", ValueQuery<&Globals::tid>, nullptr, "The task id, or None.", nullptr},
    {"dtaskName", ValueQuery<&Globals::n>, nullptr, "The task name, or None.", nullptr},
    {"threadUID", ValueQuery<&Globals::uid>, nullptr, "The uid of the task's Python thread, or None.", nullptr},
    {"threadNID", ValueQuery<&Globals::nid>, nullptr, "The native id of the task's thread, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- construction and the other operations (run once per task)

void SetSlots(py::handle self, std::initializer_list<std::pair<const zeqkit::Slot*, py::handle>> values) {
    for (const auto& [s, v] : values)
        if (s->Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

void SetAllNone(py::handle self) {
    const py::handle none = py::none();
    SetSlots(self, {{&g.c, none}, {&g.n, none}, {&g.t, none}, {&g.bm, none}, {&g.rm, none}, {&g.nid, none},
                    {&g.tid, none}, {&g.uid, none}});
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
    if (!Ref(PyObject_CallOneArg(g.absInit, self.ptr()))) throw py::error_already_set();
    SetAllNone(self);
    auto fail = [&](const char* code, bool reportFirst) {
        if (code && reportFirst) Report(code);
        self.attr("CleanUp")();
        if (code && !reportFirst) Report(code);
    };
    if (!cloneBy_.is_none()) {
        const int isEmblem = PyObject_IsInstance(cloneBy_.ptr(), g.cls);
        if (isEmblem < 0) throw py::error_already_set();
        if (!isEmblem) return fail("VFE_00250", false);
        if (Slot(g.tid, cloneBy_).is_none()) return fail("VFE_00251", false);
        py::object kind = Slot(g.t, cloneBy_), mask = Slot(g.bm, cloneBy_), rights = Slot(g.rm, cloneBy_);
        if (kind.is_none() || mask.is_none() || rights.is_none()) return fail("VFE_00251", false);
        SetSlots(self, {{&g.c, Slot(g.c, cloneBy_)}, {&g.n, Slot(g.n, cloneBy_)}, {&g.t, ByValue(g.taskType, kind)},
                        {&g.bm, ByValue(g.misc, mask)}, {&g.rm, ByValue(g.rights, rights)},
                        {&g.nid, Slot(g.nid, cloneBy_)}, {&g.tid, Slot(g.tid, cloneBy_)},
                        {&g.uid, Slot(g.uid, cloneBy_)}});
        return;
    }
    py::handle pyInt(reinterpret_cast<PyObject*>(&PyLong_Type));
    if (!IsInstanceChecked(taskID_, pyInt)) return fail(nullptr, true);
    if (!Truth(H(g.baseTools).attr("_IsIdentifier")(taskName_, py::arg("bThrowx_") = true))) return fail(nullptr, true);
    if (!IsInstanceChecked(taskType_, H(g.taskType))) return fail(nullptr, true);
    if (!IsInstanceChecked(trMask_, H(g.rights))) return fail(nullptr, true);
    if (bEnclHThrd_) {
        if (threadNID_.is_none()) {
            if (Truth(H(g.taskTools).attr("IsNativeThreadIdSupported")())) return fail("VFE_00252", true);
        } else if (!IsInstanceChecked(threadNID_, pyInt)) {
            return fail(nullptr, true);
        }
    } else if (bEnclSThrd_ || bAEnclHThrd_) {
        return fail("VFE_00253", true);
    } else if ((bXQ_ || bIQ_) && !Truth(taskType_.attr("isCoreTask"))) {
        return fail("VFE_00254", true);
    }
    py::object miscCls = py::reinterpret_borrow<py::object>(g.misc);
    py::object mask = miscCls.attr("DefaultMask")();
    SetSlots(self, {{&g.c, fwsID_}, {&g.n, taskName_},
                    {&g.t, ByValue(g.taskType, py::reinterpret_borrow<py::object>(taskType_))}, {&g.bm, mask},
                    {&g.rm, ByValue(g.rights, py::reinterpret_borrow<py::object>(trMask_))}, {&g.nid, threadNID_},
                    {&g.tid, taskID_}, {&g.uid, threadUID_}});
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
    SetSlots(self, {{&g.bm, mask}});
}

void UpdateRuntimeIDs(py::handle self, py::handle threadUID_, py::handle threadNID_) {
    if (g.t.IsNone(self.ptr())) return;
    py::handle pyInt(reinterpret_cast<PyObject*>(&PyLong_Type));
    if (!threadUID_.is_none()) {
        IsInstanceChecked(threadUID_, pyInt);
        SetSlots(self, {{&g.uid, threadUID_}});
    }
    if (!threadNID_.is_none()) {
        IsInstanceChecked(threadNID_, pyInt);
        SetSlots(self, {{&g.nid, threadNID_}});
    }
}

py::object Clone(py::handle self) {
    if (Slot(g.tid, self).is_none()) return py::none();
    const py::handle none = py::none();
    py::object e = H(g.cls)(py::arg("taskName_") = none, py::arg("taskID_") = none, py::arg("threadUID_") = none,
                            py::arg("taskType_") = none, py::arg("cloneBy_") = self);
    if (Slot(g.tid, e).is_none()) return py::none();
    return e;
}

py::object ToString(py::handle self, bool bCompact_, bool bExcludeUID_) {
    py::object kind = Slot(g.t, self);
    if (kind.is_none()) return py::none();
    auto hex = [](const py::object& v) {
        PyObject* r = PyNumber_ToBase(v.ptr(), 16);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object res = Text("eTaskEmblem_ToString_01")
                         .attr("format")(Slot(g.n, self), kind.attr("value"), hex(Slot(g.bm, self)), hex(Slot(g.rm, self)));
    if (bCompact_) return res;
    py::object fmt = Text("eMisc_Shared_FmtStr_018");
    py::object nid = Slot(g.nid, self);
    res = res + fmt.attr("format")(nid.is_none() ? py::reinterpret_borrow<py::object>(g.dash) : nid);
    if (!bExcludeUID_) res = res + fmt.attr("format")(Slot(g.uid, self));
    return res;
}

}  // namespace

PYBIND11_MODULE(taskemblem, m, py::mod_gil_not_used()) {
    m.doc() = "The task emblem: identity record of a framework task or thread.";
    py::module_ tt = py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.tasktools");
    m.attr("_TaskTools") = tt.attr("_TaskTools");
    m.attr("_ETaskType") = tt.attr("_ETaskType");
    m.attr("_ETaskRightFlag") = tt.attr("_ETaskRightFlag");
    m.attr("_EFwsID") = tt.attr("_EFwsID");
    py::object absSlots = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    py::object bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    py::object codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    py::object baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object fwIntFlag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    py::module_ tdb = py::module_::import("_rfw.fwtdb.coretdbengine");
    m.attr("_ECoreTextID") = tdb.attr("_ECoreTextID");
    m.attr("_CoreTDbEngine") = tdb.attr("_CoreTDbEngine");

    g.taskTools = zeqkit::Keep(tt.attr("_TaskTools"));
    g.taskType = zeqkit::Keep(tt.attr("_ETaskType"));
    g.rights = zeqkit::Keep(tt.attr("_ETaskRightFlag"));
    g.bitMask = zeqkit::Keep(bitMask);
    g.baseTools = zeqkit::Keep(baseTools);
    g.vlogport = zeqkit::Keep(vlogport);
    g.codes = zeqkit::Keep(codes);
    g.textIds = zeqkit::Keep(tdb.attr("_ECoreTextID"));
    g.engine = zeqkit::Keep(tdb.attr("_CoreTDbEngine"));
    g.absInit = zeqkit::Keep(absSlots.attr("__dict__")["__init__"]);
    g.dash = zeqkit::Keep(commonDefines.attr("_CHAR_SIGN_DASH"));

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
                return H(g.bitMask).attr("IsEnumBitFlagSet")(eInfoBitMask_, H(g.misc).attr(flag));
            };
        };
        b.Static("IsEnclosingPyThread", test("ebfEnclPyThrd"), py::arg("eInfoBitMask_"));
        b.Static("IsEnclosingStartupThread", test("ebfEnclStartupThrd"), py::arg("eInfoBitMask_"));
        b.Static("IsAutoEnclosed", test("ebfAutoEnclPyThrd"), py::arg("eInfoBitMask_"));
        b.Static("IsRcTask", test("ebfRcTask"), py::arg("eInfoBitMask_"));
        b.Static("IsSupportingExtQueue", test("ebfExtQueueSupport"), py::arg("eInfoBitMask_"));
        b.Static("IsSupportingIntQueue", test("ebfIntQueueSupport"), py::arg("eInfoBitMask_"));
        b.Static("DefaultMask", []() { return H(g.misc)(H(g.misc).attr("ebfNone").attr("value")); });
        b.Static("AddInfoBitFlag", [](py::object eInfoBitMask_, py::object eInfoBitFlag_) {
            return H(g.bitMask).attr("AddEnumBitFlag")(eInfoBitMask_, eInfoBitFlag_);
        }, py::arg("eInfoBitMask_"), py::arg("eInfoBitFlag_"));
        misc = b.Build({py::module_::import("enum").attr("unique")});
        py::delattr(m, "_EMiscInfo");
    }
    g.misc = zeqkit::Keep(misc);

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
    g.cls = zeqkit::Keep(cls);
    const char* names[] = {"t", "bm", "tid", "rm", "n", "nid", "uid", "c"};
    zeqkit::Slot* slots[] = {&g.t, &g.bm, &g.tid, &g.rm, &g.n, &g.nid, &g.uid, &g.c};
    for (int i = 0; i < 8; ++i) slots[i]->Bind(g.cls, std::string("_TaskEmblem__") + names[i]);
    zeqkit::AddGetSets(g.cls, kGetSets);
}
