// Lifecycle proxy definitions: the kinds of shutdown request, the
// operation-mode flags of the lifecycle proxy, and the task and proxy info
// records the proxy hands to the tasks that ask for them.
//
// The records are live views over borrowed objects: they read the task
// through its properties at every query, never clean up, start, stop, lock or
// log what they borrow, and a proxy info cleans up only the task info it
// created itself. The log manager builds one proxy info per log request, so
// construction and every query are native, read the slots through their
// descriptors and look attributes up by interned names; nothing here builds
// a text, takes a lock or logs.
//
// The framework task class is bound at the first construction of a proxy
// info, not at load: the framework task's module reaches this one through
// the subsystem share, so a load-time import would close a ring.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>

namespace py = pybind11;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Ref;
using zeqkit::StdAttr;

namespace {

// State that the whole module shares, filled once at load except for absCoreTask. The slots give
// direct access to the private fields of the two record classes. The interned names have no
// default here, so each must be listed in the table the module init walks before a query can use
// it.
struct State {
    zeqkit::Slot t, m;            // _TaskInfo: __t, __m
    zeqkit::Slot ci, mi;          // _ProxyInfo: __ci, __mi
    // Kept for Build, which tests the main info against this class and calls it to create a task
    // info of its own.
    PyObject* taskInfoCls = nullptr;
    // The kept reference behind the taskXPhase default; the property table stores only the bare
    // pointer.
    PyObject* xphaseNA = nullptr;  // _ETaskXPhaseID.eNA
    std::atomic<PyObject*> absCoreTask{nullptr};  // bound at the first proxy info
    // interned attribute names
    PyObject *taskEmblem, *taskError, *isInLcCeaseMode, *isAutoEnclosed, *isEnclosingPyThread, *isDrivingXTask,
        *dtaskUID, *dtaskName, *dtaskAlias, *utConn, *xrNumber, *taskXPhase, *dHThrd, *is_alive, *threadUID, *CleanUp;
};
zeqkit::ModuleState<State> state;

// Reads a slot as a new reference and never returns null. An unset slot reads as None, so callers
// need to test only for None, whether the record was cleaned up or never filled.
PyObject* GetSlot(const zeqkit::Slot& s, PyObject* self) {
    PyObject* v = s.Get(self);
    if (!v) {  // never set: the construction stopped early
        PyErr_Clear();
        return Py_NewRef(Py_None);
    }
    return v;
}

// ------------------------------------------------------------- task info

// The task of a valid info (new reference), or null without error for an
// invalid one; -1 in err on an error.
PyObject* ValidTask(PyObject* self, bool& err, PyObject** emblem = nullptr) {
    // An info is valid when its task slot is filled and both the task's emblem and its taskError
    // are other than None. The answer is worked out afresh for each query, so it can change
    // between two calls.
    err = false;
    // The strong reference keeps the task alive through the query, even if the slot is set to None
    // meanwhile.
    Ref t(GetSlot(state->t, self));
    if (t.get() == Py_None) return nullptr;
    Ref e(PyObject_GetAttr(t.get(), state->taskEmblem));
    if (!e) return err = true, nullptr;
    if (e.get() == Py_None) return nullptr;
    Ref te(PyObject_GetAttr(t.get(), state->taskError));
    if (!te) return err = true, nullptr;
    if (te.get() == Py_None) return nullptr;
    // The emblem is handed over only on the success path. Callers therefore own it exactly when a
    // task comes back, and have nothing to release otherwise.
    if (emblem) *emblem = e.release();
    return t.release();
}

// A task property, or the default for an invalid info.
template <PyObject* State::*Name>
PyObject* TaskProp(PyObject* self, void* dflt) {
    bool err;
    Ref t(ValidTask(self, err));
    if (err) return nullptr;
    // The closure of the property entry carries the default, and a null closure stands for None.
    // On an info whose task slot is None, isInLcCeaseMode gives False while utConn gives None.
    if (!t) return Py_NewRef(dflt ? static_cast<PyObject*>(dflt) : Py_None);
    return PyObject_GetAttr(t.get(), (*state).*Name);
}

// An emblem property, or the default for an invalid info.
template <PyObject* State::*Name>
PyObject* EmblemProp(PyObject* self, void* dflt) {
    bool err;
    PyObject* e = nullptr;
    Ref t(ValidTask(self, err, &e));
    if (err) return nullptr;
    if (!t) return Py_NewRef(dflt ? static_cast<PyObject*>(dflt) : Py_None);
    // Takes ownership of the emblem ValidTask passed out. This comes after the validity test
    // because e is still null for an invalid info.
    Ref emblem(e);
    return PyObject_GetAttr(emblem.get(), (*state).*Name);
}

// The name texts give the task: the alias of the user task it drives,
// else the task's name; the default for an invalid info.
PyObject* TextName(PyObject* self, void*) {
    bool err;
    PyObject* e = nullptr;
    Ref t(ValidTask(self, err, &e));
    if (err) return nullptr;
    if (!t) Py_RETURN_NONE;
    Ref emblem(e);
    PyObject* alias = nullptr;
    // A task without the alias attribute is no error: the call then returns 0 and leaves alias
    // null, which leads to the fallback below. Only a failing lookup gives a negative result.
    if (PyObject_GetOptionalAttr(t.get(), state->dtaskAlias, &alias) < 0) return nullptr;
    // Returns the reference just obtained without a further increment. An alias of None is
    // released below and counts as no alias, but an empty text is returned as it is.
    if (alias && alias != Py_None) return alias;
    Py_XDECREF(alias);
    return PyObject_GetAttr(emblem.get(), state->dtaskName);
}

// A valid info counts as core main when it holds a mutex. The info Build creates gets None for the
// mutex and so answers False here.
PyObject* IsCoreMain(PyObject* self, void*) {
    bool err;
    Ref t(ValidTask(self, err));
    if (err) return nullptr;
    if (!t) Py_RETURN_FALSE;
    Ref m(GetSlot(state->m, self));
    return zeqkit::Bool(m.get() != Py_None);
}

// None has two meanings here: the info is invalid, or it is valid but was created without a mutex.
PyObject* ErrorImpactSyncMutex(PyObject* self, void*) {
    bool err;
    Ref t(ValidTask(self, err));
    if (err) return nullptr;
    if (!t) Py_RETURN_NONE;
    return GetSlot(state->m, self);
}

// Turns a missing task into True, but passes on an exception raised while reading the emblem or
// taskError instead of reporting the info as invalid.
PyObject* IsInvalid(PyObject* self, void*) {
    bool err;
    Ref t(ValidTask(self, err));
    if (err) return nullptr;
    return zeqkit::Bool(!t);
}

// Responsive: the task has an emblem and a host thread that is alive.
int Responsive(PyObject* self) {
    // Reads the task directly rather than through ValidTask, so taskError plays no part. A task
    // whose taskError is None is invalid yet can still be responsive, which is why Build tests
    // both.
    Ref t(GetSlot(state->t, self));
    if (t.get() == Py_None) return 0;
    Ref e(PyObject_GetAttr(t.get(), state->taskEmblem));
    if (!e) return -1;
    if (e.get() == Py_None) return 0;
    Ref th(PyObject_GetAttr(t.get(), state->dHThrd));
    if (!th) return -1;
    if (th.get() == Py_None) return 0;
    Ref alive(PyObject_CallMethodNoArgs(th.get(), state->is_alive));
    if (!alive) return -1;
    // Gives 1 or 0, or -1 if the truth test itself raises; callers have to keep the three results
    // apart.
    return PyObject_IsTrue(alive.get());
}

// Maps the three-way result to Python: negative means an exception is already set, 1 is True and 0
// is False.
PyObject* IsResponsive(PyObject* self, void*) {
    const int r = Responsive(self);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

// Hands out the stored task without a validity test, so it still returns the task when the other
// properties have fallen back to their defaults.
PyObject* TaskInst(PyObject* self, void*) { return GetSlot(state->t, self); }

// The last field of each entry is the default that TaskProp and EmblemProp receive as their
// closure. The table is not const because the taskXPhase default exists only once its enumeration
// is imported. It must stay in static storage, as the descriptors keep pointers into it.
PyGetSetDef kTaskInfoProps[] = {
    {"isInLcCeaseMode", TaskProp<&State::isInLcCeaseMode>, nullptr, nullptr, Py_False},
    {"isCoreMain", IsCoreMain, nullptr, nullptr, nullptr},
    {"isAutoEnclosed", EmblemProp<&State::isAutoEnclosed>, nullptr, nullptr, Py_False},
    {"isEnclosingPyThread", EmblemProp<&State::isEnclosingPyThread>, nullptr, nullptr, Py_False},
    {"isDrivingXTask", EmblemProp<&State::isDrivingXTask>, nullptr, nullptr, Py_False},
    {"dtaskUID", EmblemProp<&State::dtaskUID>, nullptr, nullptr, nullptr},
    {"dtaskName", EmblemProp<&State::dtaskName>, nullptr, nullptr, nullptr},
    {"taskError", TaskProp<&State::taskError>, nullptr, nullptr, nullptr},
    {"taskEmblem", TaskProp<&State::taskEmblem>, nullptr, nullptr, nullptr},
    {"utConn", TaskProp<&State::utConn>, nullptr, nullptr, nullptr},
    {"xrNumber", TaskProp<&State::xrNumber>, nullptr, nullptr, nullptr},
    {"taskXPhase", TaskProp<&State::taskXPhase>, nullptr, nullptr, nullptr},  // default set at load
    {"dtaskTextName", TextName, nullptr, "The name texts give the task: its user task's alias, else its name.",
     nullptr},
    {"_isInvalid", IsInvalid, nullptr, nullptr, nullptr},
    {"_errorImpactSyncMutex", ErrorImpactSyncMutex, nullptr, nullptr, nullptr},
    {"_isResponsive", IsResponsive, nullptr, nullptr, nullptr},
    {"_taskInst", TaskInst, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Uses the type of the instance, so a subclass reports its own name. Arguments are accepted and
// ignored.
PyObject* ClassName(PyObject* self, PyObject*, PyObject*) { return PyType_GetName(Py_TYPE(self)); }
PyObject* NoText(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

// Once the task slot is None, ValidTask finds no task and the properties return their defaults.
// Calling it again just stores None again.
PyObject* TaskInfoCleanUp(PyObject* self, PyObject*) {
    if (state->m.Set(self, Py_None) < 0 || state->t.Set(self, Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A method table stores every function as PyCFunction, and the flags beside it tell Python the
// real signature. The cast hides a mismatch, so an entry using it must carry flags that fit the
// function's parameters.
#define ZEQ_VARARGS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kTaskInfoMethods[] = {
    {"_ToString", ZEQ_VARARGS(ClassName), METH_VARARGS | METH_KEYWORDS, "The class name."},
    {"_CleanUp", TaskInfoCleanUp, METH_NOARGS, "Drops the mutex, then the task."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------ proxy info

PyObject* AbsCoreTask() {
    // Returns a borrowed reference that the state keeps alive, so callers must not release it. The
    // acquire load pairs with the exchange below, so a thread that sees the pointer also sees the
    // class behind it.
    PyObject* c = state->absCoreTask.load(std::memory_order_acquire);
    if (c) return c;
    PyObject* mod = PyImport_ImportModule("_rfw.fwssys.fwcore.ipc.tsk.acoretask");
    // A failed import is not remembered: the exception goes to the caller, and the next
    // construction tries again.
    if (!mod) return nullptr;
    c = PyObject_GetAttrString(mod, "_AbsCoreTask");
    Py_DECREF(mod);
    if (!c) return nullptr;
    PyObject* expected = nullptr;
    // Several threads may get this far together, and only one exchange succeeds. The loser drops
    // its own reference and returns the winner's pointer, which the failed exchange has written
    // into expected.
    if (!state->absCoreTask.compare_exchange_strong(expected, c, std::memory_order_acq_rel)) {
        Py_DECREF(c);  // another thread bound the same class first
        return expected;
    }
    return c;
}

// Calls CleanUp by name on the object and discards its result; -1 means the exception is still
// set.
int CleanUpObj(PyObject* o) {
    Ref r(PyObject_CallMethodNoArgs(o, state->CleanUp));
    return r ? 0 : -1;
}

// Returns a new reference, or null with an exception set.
PyObject* ThreadUID(PyObject* task) { return PyObject_GetAttr(task, state->threadUID); }

// The construction steps after the base initialiser; returns whether the
// info stays as built (false: the caller cleans it up); -1 on an error.
int Build(PyObject* self, PyObject* cur, PyObject* mainInfo, PyObject* ignoreCease) {
    PyObject* absCoreTask = AbsCoreTask();
    if (!absCoreTask) return -1;
    // A current task of another class is not an error: the result 0 goes back as a refusal, and
    // only a failing test gives -1. The main info is checked in the same way.
    int r = PyObject_IsInstance(cur, absCoreTask);
    if (r <= 0) return r;
    r = PyObject_IsInstance(mainInfo, state->taskInfoCls);
    if (r <= 0) return r;

    Ref mainTask(GetSlot(state->t, mainInfo));
    Ref curUID(ThreadUID(cur));
    if (!curUID) return -1;
    bool same = false;
    // A main info that has lost its task has no thread to compare. It is treated as a different
    // thread here and refused later, because Responsive gives 0 for it.
    if (mainTask.get() != Py_None) {
        Ref mainUID(ThreadUID(mainTask.get()));
        if (!mainUID) return -1;
        if ((r = PyObject_RichCompareBool(curUID.get(), mainUID.get(), Py_EQ)) < 0) return -1;
        same = r == 1;
    }
    // Decides who owns the current task info. On equal thread UIDs the main info itself fills ci
    // and mi stays None. Otherwise ci gets a newly created info and mi the borrowed main info.
    // Both slots being filled thus marks ci as owned, which ProxyInfoCleanUp relies on.
    if (same) {
        if (state->ci.Set(self, mainInfo) < 0) return -1;
    } else {
        // The task comes first and the mutex second, matching the _TaskInfo constructor; None as
        // mutex makes the new info a non-main one.
        PyObject* args[] = {cur, Py_None};
        Ref own(PyObject_Vectorcall(state->taskInfoCls, args, 2, nullptr));
        if (!own) return -1;
        if (state->ci.Set(self, own.get()) < 0 || state->mi.Set(self, mainInfo) < 0) return -1;
    }
    Ref ci(GetSlot(state->ci, self));
    bool err;
    Ref valid(ValidTask(ci.get(), err));
    if (err) return -1;
    // From here on, 0 means the construction is refused and 1 that the info stays. Both are free
    // of exceptions.
    if (!valid) return 0;
    if ((r = Responsive(ci.get())) <= 0) return r;
    Ref mi(GetSlot(state->mi, self));
    // With mi at None, ci is the main info and has just been checked. Otherwise the main task must
    // be responsive too, or the info is refused although the current task is fine.
    if (mi.get() != Py_None && (r = Responsive(mi.get())) <= 0) return r;
    if ((r = PyObject_IsTrue(ignoreCease)) < 0) return -1;
    // With the flag true, which is also the default, cease mode is never looked at. The validity
    // and responsiveness tests above apply either way.
    if (r == 1) return 1;
    Ref cease(PyObject_GetAttr(cur, state->isInLcCeaseMode));
    if (!cease) return -1;
    // The sense is reversed here: a true cease mode refuses the info with 0, an error gives -1,
    // and only false goes on to the main task.
    if ((r = PyObject_IsTrue(cease.get())) != 0) return r < 0 ? -1 : 0;
    if (mi.get() != Py_None) {
        Ref mt(GetSlot(state->t, mi.get()));
        Ref mcease(PyObject_GetAttr(mt.get(), state->isInLcCeaseMode));
        if (!mcease) return -1;
        if ((r = PyObject_IsTrue(mcease.get())) != 0) return r < 0 ? -1 : 0;
    }
    return 1;
}

PyObject* ProxyInfoInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                        PyObject* base) {
    PyObject* a[3];
    if (!BindArgs("_ProxyInfo", {"curTaskInst_", "coreMainTaskInfo_", "bIgnoreCeaseMode_"}, 2, args, nargsf,
                  kwnames, a))
        return nullptr;
    // Both slots start at None before the base initialiser and Build run, so the properties have a
    // defined value at every later step, and a repeated __init__ does not carry over old entries.
    if (state->ci.Set(self, Py_None) < 0 || state->mi.Set(self, Py_None) < 0) return nullptr;
    Ref init(PyObject_CallMethod(base, "__init__", "O", self));
    if (!init) return nullptr;
    // The third argument is optional, and BindArgs leaves its entry null when it is not passed;
    // that is read as True.
    const int r = Build(self, a[0], a[1], a[2] ? a[2] : Py_True);
    if (r < 0) return nullptr;
    // A refusal does not raise. CleanUp is called on the new object and the constructor still
    // returns normally, so code that builds a proxy info has to look at its contents rather than
    // expect an exception.
    if (r == 0 && CleanUpObj(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ProxyInfoCleanUp(PyObject* self, PyObject*) {
    // The local references keep both infos alive until the end, also after the slots are set to
    // None.
    Ref ci(GetSlot(state->ci, self));
    Ref mi(GetSlot(state->mi, self));
    // Both slots are filled only when Build created ci itself. If ci is the shared main info, mi
    // is None and ci is merely dropped, so other users of the main info keep it intact. After a
    // first run both are None and a second one does nothing.
    if (ci.get() != Py_None && mi.get() != Py_None && CleanUpObj(ci.get()) < 0) return nullptr;
    if (state->ci.Set(self, Py_None) < 0 || state->mi.Set(self, Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Returns the live record, not a copy, or None once the slot is cleared.
PyObject* CurTaskInfo(PyObject* self, void*) { return GetSlot(state->ci, self); }
// None also for a proxy info built on the main task's own thread, where curTaskInfo is the main
// info.
PyObject* CoreMainInfo(PyObject* self, void*) { return GetSlot(state->mi, self); }

PyGetSetDef kProxyInfoProps[] = {
    {"curTaskInfo", CurTaskInfo, nullptr, nullptr, nullptr},
    {"coreMainInfo", CoreMainInfo, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef kProxyInfoMethods[] = {
    {"_ToString", ZEQ_VARARGS(NoText), METH_VARARGS | METH_KEYWORDS, "None: the text form is empty."},
    {"_CleanUp", ProxyInfoCleanUp, METH_NOARGS, "Cleans up the task info it created, then drops both."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------ enumerations

void DefineSDRequest(py::module_& m, const py::object& fwEnum) {
    ClassBuilder b(m, "_ELcSDRequest", py::make_tuple(fwEnum));
    b.Attr("eRLcFailure", py::int_(40));
    b.Attr("eRPreShutdown", py::int_(51));
    b.Attr("eRShutdown", py::int_(52));
    const ClassHandle cls = b.handle();
    // Compares by identity, which suits enumeration members as each exists once. The member is
    // looked up at every query, so the handle can be taken before the class is built. The captured
    // name is a bare pointer and must be a string literal.
    auto is = [cls](const char* member) { return [cls, member](py::handle self) { return self.is(cls.attr(member)); }; };
    b.Property("isFailureHandling", is("eRLcFailure"));
    b.Property("isPreShutdown", is("eRPreShutdown"));
    b.Property("isShutdown", is("eRShutdown"));
    b.Build({StdAttr("enum", "unique")});
}

void DefineOpModeBitFlag(py::module_& m, const py::object& fwIntFlag, const py::object& modes,
                         const py::object& sdRequest, const py::object& bitMask) {
    ClassBuilder b(m, "_ELcOpModeBitFlag", py::make_tuple(fwIntFlag));
    // Shifts 1 by the value of the mode, so the flags follow the mode enumeration: a mode with
    // value 2 would give 4. The idle flag is not derived this way but set to 0, the mask with no
    // bit set.
    auto bit = [&](const char* mode) { return py::int_(1).attr("__lshift__")(modes.attr(mode).attr("value")); };
    b.Attr("ebfIdle", py::int_(0));
    b.Attr("ebfLcNormal", bit("eLcNormal"));
    b.Attr("ebfLcPreShutdown", bit("eLcPreShutdown"));
    b.Attr("ebfLcShutdown", bit("eLcShutdown"));
    const ClassHandle cls = b.handle();
    b.Property("_toLcOperationModeID", [cls, modes](py::handle self) -> py::object {
        // The whole value is compared, not single bits. A mask combining normal and shutdown
        // equals none of the three flags and therefore maps to eIdle, like the empty mask.
        py::object v = py::reinterpret_borrow<py::object>(self);
        if (zeqkit::Eq(v, cls.attr("ebfLcNormal"))) return modes.attr("eLcNormal");
        if (zeqkit::Eq(v, cls.attr("ebfLcPreShutdown"))) return modes.attr("eLcPreShutdown");
        if (zeqkit::Eq(v, cls.attr("ebfLcShutdown"))) return modes.attr("eLcShutdown");
        return modes.attr("eIdle");
    });
    b.Property("_toLcShutdownRequest", [cls, sdRequest](py::handle self) -> py::object {
        py::object v = py::reinterpret_borrow<py::object>(self);
        // Only the two exact shutdown flags have a request. Normal, idle and any combined mask
        // give None.
        if (zeqkit::Eq(v, cls.attr("ebfLcPreShutdown"))) return sdRequest.attr("eRPreShutdown");
        if (zeqkit::Eq(v, cls.attr("ebfLcShutdown"))) return sdRequest.attr("eRShutdown");
        return py::none();
    });
    // The member prefix "ebf" is cut, also from a combined mask's name.
    b.Property("compactName", [](py::handle self) {
        py::object name = self.attr("name");
        // A mask may have no name. Slicing None in Python would raise a TypeError, and the same
        // error is raised here.
        if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        // Cuts three characters from the front only: ebfLcShutdown becomes LcShutdown. In a joined
        // name such as ebfLcNormal|ebfLcShutdown the second prefix stays.
        return name[py::slice(3, std::nullopt, std::nullopt)];
    });
    // Calls the class with the idle member, so the result is of the flag type and not a plain
    // integer 0.
    b.Static("DefaultMask", [cls]() { return cls.get()(cls.attr("ebfIdle")); });
    // Makes a one-argument test for a fixed flag. Both the flag and the helper function are looked
    // up by name at each call, and the name must be a literal because only its pointer is
    // captured.
    auto isSet = [cls, bitMask](const char* flag) {
        return [cls, bitMask, flag](py::object eOmBitMask_) {
            return bitMask.attr("IsEnumBitFlagSet")(eOmBitMask_, cls.attr(flag));
        };
    };
    b.Static("IsNormal", isSet("ebfLcNormal"), py::arg("eOmBitMask_"));
    b.Static("IsPreShutdown", isSet("ebfLcPreShutdown"), py::arg("eOmBitMask_"));
    b.Static("IsShutdown", isSet("ebfLcShutdown"), py::arg("eOmBitMask_"));
    // Makes a two-argument forwarder to the named _EBitMask function. Mask and flag are passed on
    // unchanged, and the helper's result or exception goes straight back.
    auto pass = [bitMask](const char* op) {
        return [bitMask, op](py::object eOmBitMask_, py::object eOmBitFlag_) {
            return bitMask.attr(op)(eOmBitMask_, eOmBitFlag_);
        };
    };
    b.Static("IsBitFlagSet", pass("IsEnumBitFlagSet"), py::arg("eOmBitMask_"), py::arg("eOmBitFlag_"));
    b.Static("AddBitFlag", pass("AddEnumBitFlag"), py::arg("eOmBitMask_"), py::arg("eOmBitFlag_"));
    b.Static("RemoveBitFlag", pass("RemoveEnumBitFlag"), py::arg("eOmBitMask_"), py::arg("eOmBitFlag_"));
    b.Build({StdAttr("enum", "unique")});
}

}  // namespace

ZEQKIT_MODULE(lifeproxydefines, m) {
    // Must come first: the kept objects, interned names and slots below are all stored in this
    // state.
    state.Create();
    m.doc() = "Shutdown requests, operation-mode flags and the task and proxy info records.";
    m.attr("unique") = StdAttr("enum", "unique");
    const py::object xphase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskXPhaseID");
    const py::object modes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcOperationModeID");
    const py::object fwEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwEnum");
    const py::object fwIntFlag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    const py::object bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");

    state->xphaseNA = zeqkit::Keep(xphase.attr("eNA"));
    // Index 11, counted from zero, is the taskXPhase entry. Adding or removing an entry above it
    // in the table requires changing this number, or another property gets the default. It is set
    // before the table is attached to the class.
    kTaskInfoProps[11].closure = state->xphaseNA;
    // Pairs each state field with the attribute name it looks up. The two agree except for utConn,
    // which reads the task's _utConn, so the public property name and the attribute behind it
    // differ.
    for (auto [slot, name] : std::initializer_list<std::pair<PyObject* State::*, const char*>>{
             {&State::taskEmblem, "taskEmblem"}, {&State::taskError, "taskError"},
             {&State::isInLcCeaseMode, "isInLcCeaseMode"}, {&State::isAutoEnclosed, "isAutoEnclosed"},
             {&State::isEnclosingPyThread, "isEnclosingPyThread"}, {&State::isDrivingXTask, "isDrivingXTask"},
             {&State::dtaskUID, "dtaskUID"}, {&State::dtaskName, "dtaskName"},
             {&State::dtaskAlias, "dtaskAlias"}, {&State::utConn, "_utConn"},
             {&State::xrNumber, "xrNumber"}, {&State::taskXPhase, "taskXPhase"}, {&State::dHThrd, "dHThrd"},
             {&State::is_alive, "is_alive"}, {&State::threadUID, "threadUID"}, {&State::CleanUp, "CleanUp"}})
        (*state).*slot = zeqkit::Intern(name);

    // Has to precede the flag class, which takes _ELcSDRequest from the module as an argument.
    DefineSDRequest(m, fwEnum);
    DefineOpModeBitFlag(m, fwIntFlag, modes, m.attr("_ELcSDRequest"), bitMask);

    {
        ClassBuilder b(m, "_TaskInfo", py::make_tuple(slotsBase));
        b.Slots({"__t", "__m"});
        // Python mangles private names only in compiled class bodies. Native code has to use the
        // mangled form itself, both for the attribute writes in __init__ and for binding the
        // slots.
        const std::string tName = b.Mangle("__t"), mName = b.Mangle("__m");
        b.Method("__init__",
                 [slotsBase, tName, mName](py::handle self, py::object taskInst_, py::object mm_) {
                     // The mutex is stored before the task. Validity hangs on the task slot, so
                     // the info cannot count as valid before its mutex is in place.
                     slotsBase.attr("__init__")(self);
                     self.attr(mName.c_str()) = mm_;
                     self.attr(tName.c_str()) = taskInst_;
                 },
                 py::arg("self"), py::arg("taskInst_"), py::arg("mm_"));
        py::object cls = b.Build();
        state->taskInfoCls = zeqkit::Keep(cls);
        // The slot descriptors belong to the finished class, so binding has to follow Build and
        // precede any query.
        state->t.Bind(cls.ptr(), tName);
        state->m.Bind(cls.ptr(), mName);
        zeqkit::AddGetSets(cls.ptr(), kTaskInfoProps);
        zeqkit::AddMethods(cls.ptr(), kTaskInfoMethods);
    }
    {
        ClassBuilder b(m, "_ProxyInfo", py::make_tuple(slotsBase));
        b.Slots({"__ci", "__mi"});
        const std::string ciName = b.Mangle("__ci"), miName = b.Mangle("__mi");
        py::object cls = b.Build();
        state->ci.Bind(cls.ptr(), ciName);
        state->mi.Bind(cls.ptr(), miName);
        // Static so that the lambda below can use it without a capture; a capturing lambda would
        // not convert to the plain function pointer the method table needs.
        static PyObject* base = zeqkit::Keep(slotsBase);
        // Static because Python's function objects keep a pointer to their definition, which must
        // outlive this init function.
        static PyMethodDef initDef = {
            "__init__",
            ZEQ_FASTCALL(+[](PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
                return ProxyInfoInit(self, args, nargsf, kwnames, base);
            }),
            METH_FASTCALL | METH_KEYWORDS,
            "_ProxyInfo(curTaskInst_, coreMainTaskInfo_, bIgnoreCeaseMode_=True)"};
        zeqkit::AddMethod(cls.ptr(), &initDef);
        zeqkit::AddGetSets(cls.ptr(), kProxyInfoProps);
        zeqkit::AddMethods(cls.ptr(), kProxyInfoMethods);
    }
}
