// The three classes nested in the runnable: the execution plan (which steps
// the run driver performs), the executor table (one executor per provided
// execution API function) and the back-log line (one delivered message
// waiting in the external queue).
#include "rbl.hpp"

#include <vector>

#include <zeqkit/classcall.hpp>
#include <zeqkit/pyapi.hpp>

namespace rblcore {

namespace {

using zeqkit::ClassBuilder;
using zeqkit::Slot;

// Builds a class nested in the runnable: bound in the module only while the
// runnable is built, named by its qualified name.
py::object BuildNested(ClassBuilder& b, py::module_& m) {
    py::object cls = b.Build();
    py::delattr(m, b.name().c_str());
    cls.attr(ZEQ_NAME("__qualname__")) = py::str("_AbsRunnable." + b.name());
    return cls;
}

py::object Steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// ------------------------------------------------------------ execution plan

void DefinePlan(py::module_& m) {
    ClassBuilder b(m, "_RunnableExecutionPlan", py::make_tuple(refs->slotsBase));
    b.Slots({"__ds"});
    // The slot's name interned once: a look-up with it hits the type cache
    // (a name built per call never does, and takes the interpreter's type lock).
    const py::object DS = py::reinterpret_borrow<py::object>(zeqkit::Intern(b.Mangle("__ds").c_str()));
    py::object baseInit = refs->slotsBase.attr(ZEQ_NAME("__init__"));
    b.Method("__init__", [DS, baseInit](py::handle self, py::object dictSteps_) {
        self.attr(DS) = dictSteps_;
        baseInit(self);
    }, py::arg("self"), py::arg("dictSteps_"));
    auto lookUp = [DS](py::handle self, py::handle step) -> bool {
        py::object ds = self.attr(DS);
        if (ds.is_none() || !IsA(step, refs->execStep)) return false;
        PyObject* v = nullptr;
        if (PyDict_GetItemRef(ds.ptr(), step.ptr(), &v) < 0) throw py::error_already_set();
        if (!v) return false;
        py::object val = py::reinterpret_steal<py::object>(v);
        return Truth(val);
    };
    static const char* const kProps[][2] = {
        {"_isIncludingSetUpExecutable", "eSetUpExecutable"},
        {"_isIncludingTeardownExecutable", "eTeardownExecutable"},
        {"_isIncludingRunExecutable", "eRunExecutable"},
        {"_isIncludingCustomManagedExternalQueue", "eCustomManagedExternalQueue"},
        {"_isIncludingAutoManagedExternalQueue", "eAutoManagedExternalQueue"},
        {"_isIncludingAutoManagedExternalQueue_By_RunExecutable", "eAutoManagedExternalQueue_By_RunExecutable"},
        {"_isIncludingCustomManagedInternalQueue_By_RunExecutable", "eCustomManagedInternalQueue_By_RunExecutable"},
        {"_isIncludingCustomManagedInternalQueue_By_AutoManagedExternalQueue",
         "eCustomManagedInternalQueue_By_AutoManagedExternalQueue"},
        {"_isIncludingAutoManagedInternalQueue_By_RunExecutable", "eAutoManagedInternalQueue_By_RunExecutable"},
        {"_isIncludingAutoManagedInternalQueue_By_AutoManagedExternalQueue",
         "eAutoManagedInternalQueue_By_AutoManagedExternalQueue"},
    };
    for (const auto& p : kProps) {
        py::object step = refs->execStep.attr(p[1]);
        b.Property(p[0], [lookUp, step](py::handle self) { return lookUp(self, step); });
    }
    b.Method("__IsIncludingExecStep", [lookUp](py::handle self, py::handle eExecStepID_) {
        return lookUp(self, eExecStepID_);
    }, py::arg("self"), py::arg("eExecStepID_"));
    b.Method("_ToString", [DS](py::handle self) -> py::object {
        py::object ds = self.attr(DS);
        if (ds.is_none()) return py::none();
        py::object res = refs->strEmpty;
        if (Truth(refs->logport.attr(ZEQ_NAME("_IsReleaseModeEnabled"))())) return res;
        py::object fmt = Text("eMisc_Shared_FmtStr_032");
        for (auto item : py::reinterpret_borrow<py::dict>(ds))
            if (Truth(item.second)) res = res + fmt.attr(ZEQ_NAME("format"))(item.first.attr(ZEQ_NAME("compactName")));
        return res;
    }, py::arg("self"));
    b.Method("_CleanUp", [DS](py::handle self) {
        py::object ds = self.attr(DS);
        if (ds.is_none()) return;
        ds.attr(ZEQ_NAME("clear"))();
        self.attr(DS) = py::none();
    }, py::arg("self"));
    refs->plan = BuildNested(b, m);
}

// ------------------------------------------------------------ executor table

void DefineTable(py::module_& m) {
    ClassBuilder b(m, "_RunnableExecutorTable", py::make_tuple(refs->slotsBase));
    b.Slots({"__dx"});
    const py::object DX = py::reinterpret_borrow<py::object>(zeqkit::Intern(b.Mangle("__dx").c_str()));
    py::object baseInit = refs->slotsBase.attr(ZEQ_NAME("__init__"));
    b.Method("__init__", [DX, baseInit](py::handle self, py::object dictExecutors_) {
        self.attr(DX) = dictExecutors_;
        baseInit(self);
    }, py::arg("self"), py::arg("dictExecutors_"));
    b.Method("_GetApiExecutor", [DX](py::handle self, py::handle fid_) -> py::object {
        py::object dx = self.attr(DX);
        if (dx.is_none() || !IsA(fid_, refs->rblTag)) return py::none();
        PyObject* v = nullptr;
        if (PyDict_GetItemRef(dx.ptr(), fid_.ptr(), &v) < 0) throw py::error_already_set();
        if (!v) return py::none();
        return py::reinterpret_steal<py::object>(v);
    }, py::arg("self"), py::arg("fid_"));
    b.Method("_CleanUp", [DX](py::handle self) {
        py::object dx = self.attr(DX);
        if (dx.is_none()) return;
        py::list executors = py::list(dx.attr(ZEQ_NAME("values"))());
        for (py::handle x : executors) x.attr(ZEQ_NAME("CleanUp"))();
        dx.attr(ZEQ_NAME("clear"))();
        self.attr(DX) = py::none();
    }, py::arg("self"));
    refs->table = BuildNested(b, m);
}

// ------------------------------------------------------------ back-log line

struct LineSlots {
    Slot m, cb, bC, bX, uid, dm, dp, cdcb;
    zeqkit::SlotFields mark;     // the object base's clean-up mark
    zeqkit::KeptMembers cleanUp;  // CleanUp (the object base's) and _CleanUp (the line's own hook)
    zeqkit::KeptClassAttr disp;   // the class's _FwDispInst, read per message
};
zeqkit::ModuleState<LineSlots> lineSlots;  // bound once at load
zeqkit::CleanedUpFinalizer* const lineFinalizer = new zeqkit::CleanedUpFinalizer;  // kept, see slotaccess.hpp
void LineFinalize(PyObject* self) { lineFinalizer->Run(self); }
void LineDealloc(PyObject* self) { lineFinalizer->Dealloc(self); }

}  // namespace

// The message, rebuilt by the dispatcher on first use. Two readers that
// race both may rebuild; the first message stored is kept, and a rebuild
// that lost the race is cleaned up.
py::object LineMessage(py::handle self) {
    PyObject* o = self.ptr();
    // The dispatcher as the class holds it now: borrowed while the class is
    // in a state already read (no look-up, no reference), else read.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(o));
    py::object found;
    py::handle disp(lineSlots->disp.Kept(cls));
    if (!disp) {
        found = Steal(lineSlots->disp.Get(cls));
        disp = found;
    }
    if (disp.is_none()) return py::none();
    if (lineSlots->uid.IsNone(o)) return py::none();
    // The message and the six fields it is rebuilt from, in one critical
    // section of the line; an empty one raises as its own read does.
    const LineSlots& L = *lineSlots;
    const Slot* const read[] = {&L.m, &L.uid, &L.dm, &L.bX, &L.dp, &L.bC, &L.cdcb};
    PyObject* v[7];
    Slot::GetMany(o, read, v, 7);
    py::object f[7];
    for (int i = 0; i < 7; ++i) f[i] = py::reinterpret_steal<py::object>(v[i]);
    auto field = [&](int i) -> py::object& {
        if (!f[i]) Steal(read[i]->Missing(o));
        return f[i];
    };
    if (!field(0).is_none()) return f[0];
    py::object &uid = field(1), &dm = field(2), &bX = field(3), &dp = field(4), &bC = field(5), &cdcb = field(6);
    py::object msg;
    if (const zeqkit::capi::SvcDispApi* api = refs->dispApis.Of(disp.ptr())) {
        // The dispatcher service's own rebuild (its member, if replaced).
        msg = Steal(api->DeserializeMsg(disp.ptr(), bX.ptr(), uid.ptr(), dm.ptr(), dp.ptr(), bC.ptr(), cdcb.ptr()));
    } else {
        // A method call with interned keyword names: no bound method, no keyword dict.
        PyObject* argv[] = {disp.ptr(), bX.ptr(), uid.ptr(), dm.ptr(), dp.ptr(), bC.ptr(), cdcb.ptr()};
        msg = Steal(PyObject_VectorcallMethod(ZEQ_NAME("_DeserializeMsg").ptr(), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              refs->kwDeserialize.ptr()));
    }
    if (msg.is_none()) return msg;
    if (lineSlots->m.StoreIfNone(o, msg.ptr())) return msg;
    py::object kept = Steal(lineSlots->m.Get(o));
    if (!kept.is(msg)) msg.attr(ZEQ_NAME("CleanUp"))();
    return kept;
}

py::object LineSortKey(py::handle self) {
    py::object uid = Steal(lineSlots->uid.Get(self.ptr()));
    if (uid.is_none()) return uid;
    return Steal(PyNumber_Absolute(uid.ptr()));
}

py::object LineUID(py::handle self) { return Steal(lineSlots->uid.Get(self.ptr())); }

py::object LineCallback(py::handle self) { return Steal(lineSlots->cb.Get(self.ptr())); }

bool IsLine(py::handle x) { return Py_TYPE(x.ptr()) == reinterpret_cast<PyTypeObject*>(refs->line.ptr()); }

namespace {
void LineCleanUpHook(PyObject* o);
}  // namespace

// The object base's CleanUp of a line, once per processed message: its mark
// exchanged from False to True by the one caller that then runs the hook.
// A line whose mark is neither (its constructor never ran) goes through
// CleanUp, which reports it.
void LineCleanUp(py::handle line) {
    PyObject* o = line.ptr();
    if (IsLine(line) && lineSlots->cleanUp.Hold()) {
        PyObject* mark = static_cast<PyObject*>(_Py_atomic_load_ptr_acquire(lineSlots->mark.MarkAddr(o)));
        if (mark == Py_True) return;  // cleaned up already
        if (mark == Py_False) {
            if (lineSlots->mark.ClaimCleanUp(o)) LineCleanUpHook(o);
            return;
        }
    }
    CallMethod(line, ZEQ_NAME("CleanUp"));
}

namespace {

PyObject* lineBaseInit = nullptr;  // _AbsSlotsObject.__init__, kept at load

// The line's fields from the seven constructor arguments in their order
// (false: an error is set). The object base's initialiser marks the line
// initialised: for a line of exactly this class that is one exchange of the
// mark. Fresh: no other thread can reach the line yet (its slots written
// straight).
[[gnu::noinline]] bool FillLine(PyObject* o, PyObject* const* a, bool fresh) {
    const LineSlots& L = *lineSlots;
    if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(refs->line.ptr())) {
        L.mark.MarkInitialised(o);
    } else {
        fresh = false;  // handed to the base's initialiser: others may reach it now
        PyObject* r = PyObject_Vectorcall(lineBaseInit, &o, 1, nullptr);
        if (!r) return false;
        Py_DECREF(r);
    }
    const Slot* const slots[] = {&L.m, &L.cb, &L.bC, &L.bX, &L.uid, &L.dm, &L.dp, &L.cdcb};
    PyObject* const values[] = {Py_None, a[6], a[4], a[0], a[1], a[2], a[3], a[5]};
    if (fresh) {
        for (int i = 0; i < 8; ++i) slots[i]->SetFresh(o, values[i]);
    } else {
        for (int i = 0; i < 8; ++i)
            if (slots[i]->Set(o, values[i]) < 0) return false;
    }
    return true;
}

// __init__(self, bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None)
// Fresh: the line was just made by the class call, so no other thread can
// reach it yet (its slots are written straight).
template <bool Fresh>
PyObject* LineInit(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[8];
    if (!zeqkit::BindArgs("__init__", {"self", "bXMsg_", "msgUID_", "msgDump_", "pldDump_", "bCustomPL_",
                                       "customDesCB_", "callback_"},
                          4, args, nargsf, kwnames, a))
        return nullptr;
    for (PyObject*& x : a)
        if (!x) x = Py_None;
    PyObject* o = a[0];
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(refs->line.ptr()))) {
        PyErr_SetString(PyExc_TypeError, "__init__() needs a back-log line");
        return nullptr;
    }
    if (!FillLine(o, a + 1, Fresh)) return nullptr;
    Py_RETURN_NONE;
}

// One line per pushed message: the class is called natively (its instance
// allocated as object.__new__ does, LineInit run on the arguments as they
// came) while it keeps the __new__ and __init__ it was built with.
zeqkit::ClassCall lineCall;
PyObject* LineInitOn(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t all = n + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* small[8];
    std::vector<PyObject*> surplus;  // more than the parameters: the binder reports it
    PyObject** argv = small;
    if (all >= 8) {
        surplus.resize(static_cast<std::size_t>(all) + 1);
        argv = surplus.data();
    }
    argv[0] = self;
    for (Py_ssize_t i = 0; i < all; ++i) argv[i + 1] = args[i];
    return LineInit<true>(nullptr, argv, n + 1, kwnames);
}
PyObject* LineCall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return lineCall.Call(cls, args, nargsf, kwnames, LineInitOn);
}

}  // namespace

// The push's own line: no argument binding, its slots written straight (no
// other thread can reach the line yet).
py::object NewLine(PyObject* const args[7]) {
    auto* type = reinterpret_cast<PyTypeObject*>(refs->line.ptr());
    if (!lineCall.Keeps(type)) return Owned(PyObject_Vectorcall(refs->line.ptr(), args, 7, nullptr));
    py::object line = Owned(type->tp_alloc(type, 0));
    FillLine(line.ptr(), args, true);  // a fresh line of exactly the class: nothing can fail
    return line;
}

namespace {

// The line's clean-up hook: the message (with its payload's container) is
// cleaned up and every field emptied; a line cleaned up before is left alone.
void LineCleanUpHook(PyObject* o) {
    if (lineSlots->dm.IsNone(o)) return;
    py::object msg = Steal(lineSlots->m.Get(o));
    if (!msg.is_none()) {
        // A user message of exactly its class through its module's table
        // (its release detaches the payload's container, unemptied); anything
        // else through its members (AttachPayload(None), CleanUp).
        const zeqkit::capi::XMsgObjImplApi* xa = refs->xmsg.Get();
        if (xa && Py_TYPE(msg.ptr()) == xa->messageType) {
            if (xa->CleanUpReceived(msg.ptr()) < 0) throw py::error_already_set();
        } else {
            py::object pld = msg.attr(ZEQ_NAME("AttachPayload"))(py::none());
            const zeqkit::capi::ApiGatedApi* pa = pld.is_none() ? nullptr : refs->payApi.Get();
            if (pa && Py_TYPE(pld.ptr()) == pa->payloadType) {
                Steal(pa->ReleaseDetach(pld.ptr()));
            } else if (!pld.is_none() && Truth(pld.attr(ZEQ_NAME("isMarshalingRequired"))) &&
                       IsA(pld, refs->ixPayload)) {
                pld.attr(ZEQ_NAME("DetachContainer"))();
            }
            msg.attr(ZEQ_NAME("CleanUp"))();
        }
    }
    // The eight slots emptied in one step of the line's lock.
    const Slot* const slots[] = {&lineSlots->m,  &lineSlots->bC, &lineSlots->bX,  &lineSlots->cb,
                                 &lineSlots->dm, &lineSlots->dp, &lineSlots->uid, &lineSlots->cdcb};
    Slot::ClearMany(o, slots, 8);
}

void DefineLine(py::module_& m) {
    ClassBuilder b(m, "_ARBackLogLine", py::make_tuple(refs->slotsBase));
    b.Slots({"__m", "__cb", "__bC", "__bX", "__uid", "__dm", "__dp", "__cdcb"});
    b.Attr("_FwDispInst", py::none());
    // One line per pushed message: the constructor is a plain fast-call method.
    lineBaseInit = zeqkit::Keep(refs->slotsBase.attr(ZEQ_NAME("__init__")));
    static PyMethodDef initDef = {"__init__", ZEQ_FASTCALL(LineInit<false>), METH_FASTCALL | METH_KEYWORDS, nullptr};
    b.CMethod(initDef);
    b.Property("_message", [](py::handle self) { return LineMessage(self); });
    b.Property("_msgUID", [](py::handle self) { return LineUID(self); });
    b.Property("_sortKey", [](py::handle self) { return LineSortKey(self); });
    b.Property("_callback", [](py::handle self) { return LineCallback(self); });
    b.Method("_ToString", [](py::handle) { return py::none(); }, py::arg("self"));
    // The clean-up hook runs once per processed message: a plain C method.
    static PyMethodDef cleanUpDef = {"_CleanUp", [](PyObject*, PyObject* o) -> PyObject* {
        if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(refs->line.ptr()))) {
            PyErr_SetString(PyExc_TypeError, "_CleanUp() needs a back-log line");
            return nullptr;
        }
        return zeqkit::Guard([o]() -> py::object {
            LineCleanUpHook(o);
            return py::none();
        });
    }, METH_O, nullptr};
    b.CMethod(cleanUpDef);
    py::object cls = BuildNested(b, m);
    lineSlots.Create();
    lineSlots->disp.Bind(zeqkit::Intern("_FwDispInst"));
    const char* names[] = {"__m", "__cb", "__bC", "__bX", "__uid", "__dm", "__dp", "__cdcb"};
    Slot* slots[] = {&lineSlots->m, &lineSlots->cb, &lineSlots->bC, &lineSlots->bX, &lineSlots->uid, &lineSlots->dm, &lineSlots->dp, &lineSlots->cdcb};
    for (int i = 0; i < 8; ++i) slots[i]->Bind(cls.ptr(), b.Mangle(names[i]));
    lineSlots->mark.Bind(cls.ptr(), "_ARBackLogLine", {}, refs->slotsBase.ptr());
    lineSlots->cleanUp.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), {"CleanUp", "_CleanUp"});
    // A line cleaned up (every processed message's) is dropped without the base's __del__.
    lineFinalizer->Install(reinterpret_cast<PyTypeObject*>(cls.ptr()), lineSlots->mark.MarkOffset(), LineFinalize, LineDealloc);
    lineCall.Install(reinterpret_cast<PyTypeObject*>(cls.ptr()), LineCall);
    refs->line = cls;
}

}  // namespace

void DefineNested(py::module_& m) {
    DefinePlan(m);
    DefineTable(m);
    DefineLine(m);
}

}  // namespace rblcore
