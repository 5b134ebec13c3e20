// The extended task profile _XTaskConfExt: the task configuration a user
// task runs with. Besides every setting of the task configuration it holds
// the extension mask (callback-task flag), the callback-task instance, the
// booked task id and index and the link to the user task's mirror.
//
// The five extension fields are slots of the class, read-only from Python
// and written only here as whole references (zeqkit::SlotFields); their
// queries are native properties. Construction, booking and copying run on
// the thread that builds the user task or its agent; a refused construction
// reports its reason and leaves the profile invalid, it never raises.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// This one constant defines bfRcTask on the Python enumeration and is tested by RcFlagSet, so the
// two sides cannot drift apart.
constexpr long kRcTask = 1;

// Extension fields, in declaration order.
enum Field { kXBM = 0, kUTM = 1, kI = 2, kTID = 3, kIDX = 4 };

// Objects looked up once while the module initialises and then used by every function here. The
// flag members are filled in by DefineExtFlag, while cls and f are filled in by DefineExt, so none
// of the profile functions may run before both are done.
struct Refs {
    py::object extFlagCls;          // _XTaskConfExt._ETaskPrfExtFlag
    py::object flagNone, flagRc;
    py::object bitMask;             // _EBitMask
    py::object logport;
    py::object taskTools;           // _TaskTools
    py::object errCodes;            // _EFwErrorCode
    py::object iTaskConfig;
    py::object implCls;             // _XTaskConfImpl
    py::object cls;                 // _XTaskConfExt
    zeqkit::TextDb text;
    zeqkit::SlotFields f;
    PyObject* sIsValid = nullptr;
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ reads

bool IsValid(py::handle self) { return zeqkit::Truth(self.attr(refs->sIsValid)); }

// Tests the callback bit of the mask: a mask of 3 gives 3 & 1 = 1, so true, and a mask of 2 gives
// 0, so false. None, which CleanUp stores, counts as no flag, and so does a value that does not
// convert to a long.
bool RcFlagSet(PyObject* self) {
    Ref m(refs->f.Get(self, kXBM));
    if (m.get() == Py_None) return false;
    const long b = PyLong_AsLong(m.get());
    // A result of -1 can be a real value, so only a pending Python error marks a failed
    // conversion. The error is cleared because the caller gets a plain false and would otherwise
    // return with an exception still set.
    if (b == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return (b & kRcTask) != 0;
}

// Validity is asked first, so an invalid profile answers false whatever its mask holds. A negative
// result means that reading isValid raised, and that exception is passed on.
bool IsRcTask(PyObject* self) {
    const int v = zeqkit::AttrTruth(self, refs->sIsValid);
    if (v < 0) throw py::error_already_set();
    return v == 1 && RcFlagSet(self);
}

enum Query { qRc, qInst, qMirror, qTid, qIdx };

// One getter serves all five properties, and the closure pointer carries the Query number to
// answer. Only the qRc case can throw a C++ exception of its own, hence the Guard; the others hand
// out the slot value.
PyObject* Get(PyObject* self, void* closure) {
    switch (static_cast<Query>(reinterpret_cast<intptr_t>(closure))) {
        case qRc: return zeqkit::Guard([&] { return py::bool_(IsRcTask(self)); });
        case qInst: return refs->f.Get(self, kI);
        case qMirror: return refs->f.Get(self, kUTM);
        case qTid: return refs->f.Get(self, kTID);
        case qIdx: return refs->f.Get(self, kIDX);
    }
    return Py_NewRef(Py_None);
}

// The mirror link: stored unchecked, as often as it is written.
int SetMirror(PyObject* self, PyObject* v, void*) {
    // CPython calls a setter with a null value for a del statement, so this case must be turned
    // away before the value is stored.
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    refs->f.Put(self, kUTM, v);
    return 0;
}

// ------------------------------------------------------------ operations

void AddRcFlag(PyObject* self) {
    Ref m(refs->f.Get(self, kXBM));
    // The combined mask is stored as a new reference and the old object is left alone. That
    // matters because fresh profiles all start with the same flagNone object.
    py::object r = refs->bitMask.attr("AddEnumBitFlag")(py::reinterpret_borrow<py::object>(m.get()), refs->flagRc);
    refs->f.Put(self, kXBM, r.ptr());
}

void XLogErrorEC(const char* code, py::handle msg) {
    refs->logport.attr("_XLogErrorEC")(refs->errCodes.attr(code), msg);
}

py::object ClassNameOf(py::handle v) { return py::type::handle_of(v).attr("__name__"); }

void CleanUp(py::handle self) {
    for (Field i : {kI, kIDX, kTID, kXBM, kUTM}) refs->f.Put(self.ptr(), i, Py_None);
    refs->implCls.attr("_CleanUp")(self);
}

// Returns self on success and None on refusal, and callers must check for None. All three refusals
// come before the first extension slot is written, so a refused copy leaves this profile's
// extension fields as they were.
py::object AssignProfile(py::handle self, py::handle rhs_) {
    if (!zeqkit::Truth(refs->implCls.attr("_CheckFreezeState")(self))) return py::none();
    if (!zeqkit::IsInstance(rhs_, refs->cls)) return py::none();
    if (refs->implCls.attr("_AssignProfile")(self, rhs_).is_none()) return py::none();
    // The mirror link and the mask are not copied from the source. The callback flag is instead
    // derived below from the copied instance: a target mask of 0 becomes 1 when the source holds
    // an instance.
    for (Field i : {kI, kIDX, kTID}) {
        Ref v(refs->f.Get(rhs_.ptr(), i));
        refs->f.Put(self.ptr(), i, v.get());
    }
    if (zeqkit::Truth(rhs_.attr("isMainTask"))) refs->implCls.attr("_SetMainXTask")(self, true);
    if (refs->f.IsSet(self.ptr(), kI)) AddRcFlag(self.ptr());
    return py::reinterpret_borrow<py::object>(self);
}

// The order matters: slots first, then the base __init__, then the optional copy, and the main and
// callback flags last. CleanUp and AssignProfile thus always meet filled slots.
void Init(py::handle self, py::handle xtCfg_, py::handle bMainXT_, py::handle rctInst_) {
    // A repeated __init__ never replaces the state of a live profile.
    if (refs->f.Ptr(self.ptr(), kXBM)) return;
    refs->f.Put(self.ptr(), kI, rctInst_.ptr());
    for (Field i : {kIDX, kTID, kUTM}) refs->f.Put(self.ptr(), i, Py_None);
    refs->f.Put(self.ptr(), kXBM, refs->flagNone.ptr());
    refs->implCls.attr("__init__")(self);

    if (!xtCfg_.is_none()) {
        // The type check comes first, so isValid is read only from a real task configuration. A
        // wrong type and an invalid configuration share one error code, while a failed copy below
        // gets a different one.
        if (!zeqkit::IsInstance(xtCfg_, refs->iTaskConfig) || !IsValid(xtCfg_)) {
            CleanUp(self);
            XLogErrorEC("UE_00186", refs->text.Str("eLogMsg_XTaskConfExt_TID_001").format(ClassNameOf(xtCfg_)));
        } else {
            py::str msg = refs->text.Str("eLogMsg_XTaskConfExt_TID_002");
            const bool ext = zeqkit::IsInstance(xtCfg_, refs->cls);
            // An extended source also hands over its instance, task id and index, whereas a plain
            // configuration fills only the base part and leaves id and index None. These are
            // direct C++ calls, so a Python subclass's _AssignProfile is not consulted.
            py::object r = ext ? AssignProfile(self, xtCfg_) : refs->implCls.attr("_AssignProfile")(self, xtCfg_);
            if (r.is_none()) {
                CleanUp(self);
                XLogErrorEC(ext ? "UE_00235" : "UE_00187", msg.format(ClassNameOf(xtCfg_)));
            }
        }
    }
    // Both refusal paths above also arrive here; a profile that reports itself invalid gets
    // neither the main-task setting nor the callback flag.
    if (!IsValid(self)) return;
    const bool wantMain = zeqkit::Truth(bMainXT_);
    // The argument wins over a copied setting: copying a main-task profile with bMainXT_ left at
    // False finds false != true and calls _SetMainXTask with False.
    if (wantMain != zeqkit::Truth(self.attr("isMainTask")))
        refs->implCls.attr("_SetMainXTask")(self, py::reinterpret_borrow<py::object>(bMainXT_));
    if (!rctInst_.is_none()) AddRcFlag(self.ptr());
}

// Books at most once: if an id is present, including one copied from another profile, no further
// id is requested.
void BookTaskID(py::handle self) {
    if (refs->f.IsSet(self.ptr(), kTID)) return;
    py::object ctuid = refs->taskTools.attr("GetNextTaskID")(py::arg("bClientTask_") = true);
    py::tuple pair = py::tuple(ctuid);
    // The size is checked before either slot is written, so a bad result cannot leave an id
    // without its index. A result of (7, 2) stores 7 as the id and 2 as the index.
    if (pair.size() != 2) throw py::value_error("a compound task id unpacks into the task id and the task index");
    refs->f.Put(self.ptr(), kTID, pair[0].ptr());
    refs->f.Put(self.ptr(), kIDX, pair[1].ptr());
}

py::object ToString(py::handle self) {
    py::object base = refs->implCls.attr("ToString")(self);
    py::str line = refs->text.Str("eXTaskCfgBase_ToString_15")
                       .format(refs->text.Str("eXTaskConfExt_ToString_02"), py::str(IsRcTask(self.ptr()) ? "True" : "False"));
    return base.attr("__add__")(line);
}

// The copy is always an _XTaskConfExt, even when self is of a subclass. Its mirror link stays
// None, and the result is None if AssignProfile refuses.
py::object CloneProfile(py::handle self) {
    py::object clone = refs->cls();
    return AssignProfile(clone, self);
}

// ------------------------------------------------------------ classes

#define ZEQ_XQ(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
// Descriptors built from a PyGetSetDef keep pointing at its entry, so the table needs static
// storage. An entry with a null setter is read-only from Python.
PyGetSetDef g_getSets[] = {
    {"isRcTask", Get, nullptr, nullptr, ZEQ_XQ(qRc)},
    {"_rcTaskInst", Get, nullptr, nullptr, ZEQ_XQ(qInst)},
    {"_utaskMirror", Get, SetMirror, nullptr, ZEQ_XQ(qMirror)},
    {"_bookedTaskID", Get, nullptr, nullptr, ZEQ_XQ(qTid)},
    {"_bookedTaskIndex", Get, nullptr, nullptr, ZEQ_XQ(qIdx)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::object DefineExtFlag(py::module_& m) {
    ClassBuilder b(m, "_ETaskPrfExtFlag", py::make_tuple(m.attr("_FwIntFlag")));
    b.Attr("bfNone", py::int_(0));
    b.Attr("bfRcTask", py::int_(kRcTask));
    b.Attr("bfUnitTest", py::int_(2));
    // The compact name and the three mask operations are those of the
    // profile core's flag enumeration: the same members of its namespace.
    py::object coreFlags = m.attr("_XTaskCfgBase").attr("_ETaskPrfFlag").attr("__dict__");
    // Reading through __dict__ fetches the raw members, with any property or method wrapper
    // intact, rather than what attribute access on the class would return.
    for (const char* n : {"compactName", "AddTaskPrfFlag", "RemoveTaskPrfFlag", "IsTaskPrfFlagSet"})
        b.Attr(n, py::object(coreFlags[n]));
    // enum.unique raises on a repeated value, so a new flag needs a value other than 0, 1 and 2,
    // and a free bit if it is to be combined.
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    // The enumeration is built as a module attribute, then taken off the module and given a nested
    // qualified name, since DefineExt attaches it to the profile class.
    py::delattr(m, "_ETaskPrfExtFlag");
    cls.attr("__qualname__") = "_XTaskConfExt._ETaskPrfExtFlag";
    refs->flagNone = cls.attr("bfNone");
    refs->flagRc = cls.attr("bfRcTask");
    refs->extFlagCls = cls;
    return cls;
}

void DefineExt(py::module_& m) {
    py::object override = zeqkit::OverrideMarker();
    auto overriding = [&override](py::object fn) { return override(zeqkit::AsMethod(fn)); };
    ClassBuilder b(m, "_XTaskConfExt", py::make_tuple(refs->implCls));
    b.Doc("The extended task profile a user task runs with.");
    b.Attr("_ETaskPrfExtFlag", DefineExtFlag(m));
    b.Slots({"__xbm", "__utm", "__i", "__tid", "__idx"});
    b.Method("__init__", [](py::handle self, py::object xtCfg_, py::object bMainXT_, py::object rctInst_) {
        Init(self, xtCfg_, bMainXT_, rctInst_);
    }, py::arg("self"), py::arg("xtCfg_") = py::none(), py::arg("bMainXT_") = false, py::arg("rctInst_") = py::none());
    // ToString is looked up on the object, so a subclass that overrides it also changes what str()
    // gives.
    b.Method("__str__", [](py::handle self) { return self.attr("ToString")(); });
    b.Attr("isRcTask", py::none());
    b.Attr("ToString", overriding(zeqkit::Function("ToString", [](py::handle self) { return ToString(self); })));
    b.Attr("CloneProfile", overriding(zeqkit::Function("CloneProfile", [](py::handle self) { return CloneProfile(self); })));
    for (const char* n : {"_rcTaskInst", "_utaskMirror", "_bookedTaskID", "_bookedTaskIndex"}) b.Attr(n, py::none());
    b.Method("_BookTaskID", [](py::handle self) { BookTaskID(self); });
    b.Attr("_AssignProfile", overriding(zeqkit::Function("_AssignProfile", [](py::handle self, py::object rhs_) { return AssignProfile(self, rhs_); }, py::arg("self"), py::arg("rhs_"))));
    b.Attr("_CleanUp", overriding(zeqkit::Function("_CleanUp", [](py::handle self) { CleanUp(self); })));
    py::object cls = b.Build();
    // Binding needs the finished class. The names must stand in the same order as in Slots and in
    // Field, because slots are addressed by position: 0 is __xbm and 4 is __idx.
    refs->f.Bind(cls.ptr(), "_XTaskConfExt", {"__xbm", "__utm", "__i", "__tid", "__idx"});
    zeqkit::AddGetSets(cls, g_getSets);
    refs->cls = cls;
}

}  // namespace

ZEQKIT_MODULE(xtaskconfext, m) {
    m.doc() = "The extended task profile of a user task.";
    Refs& r = refs.Create();
    r.taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.implCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.api.xtaskconfimpl", "_XTaskConfImpl");
    // The return value is dropped here and on the next line because DefineExtFlag reads both names
    // from the module itself.
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.api.xtaskconfimpl", "_FwIntFlag");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.api.xtaskconfimpl", "_XTaskCfgBase");
    static constexpr zeqkit::LateName kLate[] = {{"override", "_rfw.fwssys.fwmt.api.xtaskconfimpl", "override", nullptr}};
    zeqkit::LateNames(m, kLate);
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.iTaskConfig = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_ITaskConfig");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    r.text.Load();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    m.attr("_ECoreTextID") = r.text.Ids();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmt.utask.clienttaskdefs", "_UTaskMirror");
    r.sIsValid = zeqkit::Intern("isValid");
    // This must come last, since it needs implCls and the names already placed on the module.
    DefineExt(m);
}
