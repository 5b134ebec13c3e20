// Lock resource guard: the process-wide record of which task holds how many
// takes of which synchronisation resource, and the forced release of a
// task's remaining takes once its thread has ended.
//
//   _LockResGuard              the guard (a singleton held by the class)
//   _LockResGuard._SResEntry   one guarded resource: its total of held takes
//                              and its holding tasks, in order of first take
//   _LockResGuard._TaskEntry   one task's count of takes on one resource
//
// The table and the task lists are plain lists searched from the front;
// resources are matched by identity, tasks by identifier value. The guard
// lock (a re-entrant interpreter lock) covers every recording, every forced
// release and the table work of the clean-up; a forced release calls into
// the resources while holding it.
//
// A give is charged only to the task that gives: a give by a task that
// holds nothing on a resource records nothing, so another task's count is
// never lowered by it.
//
// Errors are reported through _LogOEC with a VFE code; the guard itself
// raises nothing and goes on as described at each report.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::IsInstance;
using zeqkit::Truth;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

struct Refs {
    py::object module;
    py::object absSlotsObject, pyRLock;
    zeqkit::CodeReport report;  // through the _LogOEC bound in the module
    ClassHandle guard, taskEntry, resEntry;
};
zeqkit::ModuleState<Refs> refs;

// Serialises the check-and-set of the singleton. Rank 1 (the creation lock
// of the singleton): its holder reads and writes the singleton reference and
// gives the new guard its empty table and its lock (a new RLock); it takes no
// other lock and reports nothing (a refused second guard is reported and
// cleaned up after the lock is given back).
zeqkit::RankedPyMutex g_sgltnLock{zeqkit::LockRank::kCreation, "lock resource guard creation lock"};

// Slot names (mangled).
constexpr const char* kTeN = "_TaskEntry__n";
constexpr const char* kTeTid = "_TaskEntry__tid";
constexpr const char* kReN = "_SResEntry__n";
constexpr const char* kReAt = "_SResEntry__at";
constexpr const char* kReSr = "_SResEntry__sr";
constexpr const char* kGAr = "_LockResGuard__ar";
constexpr const char* kGRl = "_LockResGuard__rl";
constexpr const char* kSgltn = "_LockResGuard__sgltn";

void BaseInit(py::handle self) { refs->absSlotsObject.attr("__init__")(self); }

// Holds an interpreter lock for a scope; released on every way out.
class Holding {
public:
    explicit Holding(py::object lock) : m_lock(std::move(lock)) { m_lock.attr("acquire")(); }
    ~Holding() {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethod(m_lock.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(m_lock.ptr());
        Py_XDECREF(r);
        PyErr_SetRaisedException(exc);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    py::object m_lock;
};

// ---------------------------------------------------------------- _TaskEntry

void DefineTaskEntry(py::module_& m) {
    ClassBuilder b(m, "_TaskEntry", py::make_tuple(refs->absSlotsObject));
    refs->taskEntry = b.handle();
    b.Slots({"__n", "__tid"});
    b.Method("__init__", [](py::handle self, py::object taskID_, py::object lock_) {
        BaseInit(self);
        self.attr(kTeN) = py::int_(Truth(lock_) ? 1 : 0);
        self.attr(kTeTid) = taskID_;
    }, py::arg("self"), py::arg("taskID_"), py::arg("lock_"));
    const ClassHandle te = refs->taskEntry;
    b.Method("__eq__", [te](py::handle self, py::object other_) -> py::object {
        if (!IsInstance(other_, te.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(zeqkit::Eq(self.attr("dtaskUID"), other_.attr("dtaskUID")));
    }, py::arg("self"), py::arg("other_"));
    b.Property("dtaskUID", [](py::handle self) { return self.attr(kTeTid); });
    b.Property("numLocks", [](py::handle self) { return self.attr(kTeN); });
    b.Method("IncNumLocks", [](py::handle self) {
        py::object n = self.attr(kTeN).attr("__add__")(1);
        self.attr(kTeN) = n;
        return n;
    });
    b.Method("DecNumLocks", [](py::handle self) {
        py::object n = self.attr(kTeN).attr("__sub__")(1);
        self.attr(kTeN) = n;
        return n;
    });
    b.Method("_ToString", [](py::handle) { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) {
        if (self.attr(kTeTid).is_none()) return;
        self.attr(kTeN) = py::none();
        self.attr(kTeTid) = py::none();
    });
    py::object cls = b.Build();
    cls.attr("__qualname__") = "_LockResGuard._TaskEntry";
}

// ---------------------------------------------------------------- _SResEntry

// The task entries of a list whose task identifier equals taskID.
py::list TasksOf(py::handle list, py::handle taskID) {
    py::list found;
    for (py::handle te : list)
        if (zeqkit::Eq(py::reinterpret_borrow<py::object>(te).attr("dtaskUID"), py::reinterpret_borrow<py::object>(taskID)))
            found.append(te);
    return found;
}

py::object UpdateTask(py::handle self, py::object taskID, py::object bAdding) {
    if (self.attr(kReSr).is_none()) return py::none();
    const bool adding = Truth(bAdding);
    py::list at = self.attr(kReAt);
    py::object te = py::none();
    if (py::len(at) == 0) {
        if (!adding) return py::none();
        te = refs->taskEntry.get()(taskID, true);
        at.append(te);
    } else {
        py::list found = TasksOf(at, taskID);
        if (py::len(found) > 1) refs->report.Fatal("VFE_00174");
        if (py::len(found)) te = found[0];
        if (te.is_none()) {
            // A give by a task that holds nothing is charged to nobody.
            if (!adding) return py::none();
            te = refs->taskEntry.get()(taskID, false);
            at.append(te);
        }
        if (adding) {
            te.attr("IncNumLocks")();
        } else if (zeqkit::Le(te.attr("DecNumLocks")(), py::int_(0))) {
            at.attr("remove")(te);
            te.attr("CleanUp")();
            te = py::none();
        }
    }
    self.attr(kReN) = self.attr(kReN).attr(adding ? "__add__" : "__sub__")(1);
    return te;
}

void DefineResEntry(py::module_& m) {
    ClassBuilder b(m, "_SResEntry", py::make_tuple(refs->absSlotsObject));
    refs->resEntry = b.handle();
    b.Slots({"__n", "__at", "__sr"});
    b.Method("__init__", [](py::handle self, py::object sres_) {
        BaseInit(self);
        self.attr(kReN) = py::int_(0);
        self.attr(kReAt) = py::list();
        self.attr(kReSr) = sres_;
    }, py::arg("self"), py::arg("sres_"));
    const ClassHandle re = refs->resEntry;
    b.Method("__eq__", [re](py::handle self, py::object other_) -> py::object {
        if (!IsInstance(other_, re.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self.attr("sres").is(other_.attr("sres")));
    }, py::arg("self"), py::arg("other_"));
    b.Property("sres", [](py::handle self) { return self.attr(kReSr); });
    b.Property("tasks", [](py::handle self) { return self.attr(kReAt); });
    b.Property("numTasks", [](py::handle self) -> py::int_ {
        if (self.attr(kReSr).is_none()) return py::int_(0);
        return py::int_(py::len(self.attr(kReAt)));
    });
    b.Property("numLocks", [](py::handle self) { return self.attr(kReN); });
    b.Method("DecNumLocks", [](py::handle self, py::object decVal_) {
        if (self.attr(kReSr).is_none()) return;
        py::object n = self.attr(kReN);
        if (zeqkit::Compare(decVal_, n, Py_GT)) return;
        self.attr(kReN) = n.attr("__sub__")(decVal_);
    }, py::arg("self"), py::arg("decVal_"));
    b.Method("UpdateTask", &UpdateTask, py::arg("self"), py::arg("taskID_"), py::arg("bAdding_"));
    b.Method("_ToString", [](py::handle) { return py::none(); });
    b.Method("_CleanUp", [](py::handle self) {
        if (self.attr(kReSr).is_none()) return;
        py::object at = self.attr(kReAt);
        for (py::handle te : py::list(at)) py::reinterpret_borrow<py::object>(te).attr("CleanUp")();
        at.attr("clear")();
        self.attr(kReN) = py::none();
        self.attr(kReAt) = py::none();
        self.attr(kReSr) = py::none();
    });
    py::object cls = b.Build();
    cls.attr("__qualname__") = "_LockResGuard._SResEntry";
}

// ------------------------------------------------------------- _LockResGuard

// The resource entries of the table that refer to the very object sres.
py::list EntriesOf(py::handle table, py::handle sres) {
    py::list found;
    for (py::handle e : table)
        if (py::object(py::reinterpret_borrow<py::object>(e).attr("sres")).is(sres)) found.append(e);
    return found;
}

void UpdateLockRes(py::handle self, py::object sres, py::object taskID, py::object bAdding, py::object syncPeer) {
    py::object rl = self.attr(kGRl);
    if (rl.is_none() || sres.is_none() || !Truth(sres.attr("_isValid"))) return;
    const bool adding = Truth(bAdding);
    Holding hold(rl);
    py::object ar = self.attr(kGAr);
    if (ar.is_none()) return;  // cleaned up meanwhile
    py::list found = EntriesOf(ar, sres);
    if (py::len(found) > 1) refs->report.Fatal("VFE_00177");
    py::object entry = py::len(found) ? py::object(found[0]) : py::object(py::none());
    if (entry.is_none()) {
        if (!adding) return;
        entry = refs->resEntry.get()(sres);
        ar.attr("append")(entry);
    }
    entry.attr("UpdateTask")(taskID, adding);
    if (zeqkit::Le(entry.attr("numTasks"), py::int_(0))) {
        ar.attr("remove")(entry);
        entry.attr("CleanUp")();
    }
    if (adding && !syncPeer.is_none()) {
        py::list peers = EntriesOf(ar, syncPeer);
        if (py::len(peers) > 1) refs->report.Fatal("VFE_00178");
        if (py::len(peers)) py::object(peers[0]).attr("UpdateTask")(taskID, true);
    }
}

void ReleaseAcquired(py::handle self, py::object taskID) {
    py::object rl = self.attr(kGRl);
    if (rl.is_none()) return;
    Holding hold(rl);
    py::object ar = self.attr(kGAr);
    if (ar.is_none()) return;
    py::list drop;
    for (py::handle h : py::list(ar)) {
        py::object entry = py::reinterpret_borrow<py::object>(h);
        py::object sres = entry.attr("sres");
        if (!Truth(sres.attr("_isValid"))) continue;
        py::object tasks = entry.attr("tasks");
        py::list found = TasksOf(tasks, taskID);
        if (py::len(found) > 1) refs->report.Fatal("VFE_00176");
        if (py::len(found)) {
            py::object te = found[0];
            py::object n = te.attr("numLocks");
            sres.attr("_TryRelease")(py::arg("maxTryNum_") = n);
            entry.attr("DecNumLocks")(n);
            tasks.attr("remove")(te);
            te.attr("CleanUp")();
        }
        if (zeqkit::Le(entry.attr("numTasks"), py::int_(0))) drop.append(entry);
    }
    for (py::handle e : drop) {
        ar.attr("remove")(e);
        py::reinterpret_borrow<py::object>(e).attr("CleanUp")();
    }
}

py::object ReadSingleton() { return refs->guard.get().attr(kSgltn); }
void WriteSingleton(py::handle v) { refs->guard.get().attr(kSgltn) = v; }

void GuardInit(py::handle self) {
    BaseInit(self);
    self.attr(kGAr) = py::none();
    self.attr(kGRl) = py::none();
    bool refused = false;
    {
        zeqkit::PyMutexGuard lk(g_sgltnLock);
        if (!ReadSingleton().is_none()) {
            refused = true;
        } else {
            self.attr(kGAr) = py::list();
            self.attr(kGRl) = refs->pyRLock();
            WriteSingleton(self);
        }
    }
    if (refused) {
        refs->report.Fatal("VFE_00175");
        self.attr("CleanUp")();
    }
}

void GuardCleanUp(py::handle self) {
    py::object rl = self.attr(kGRl);
    if (rl.is_none()) return;
    {
        zeqkit::PyMutexGuard lk(g_sgltnLock);
        if (ReadSingleton().is(self)) WriteSingleton(py::none());
    }
    {
        Holding hold(rl);
        py::object ar = self.attr(kGAr);
        if (!ar.is_none()) {
            for (py::handle e : py::list(ar)) py::reinterpret_borrow<py::object>(e).attr("CleanUp")();
            ar.attr("clear")();
        }
        // Whoever gets the lock after this finds no table and changes nothing.
        self.attr(kGAr) = py::none();
    }
    self.attr(kGRl) = py::none();
}

py::object CreateInstance() {
    refs->guard.get()();
    return ReadSingleton();
}

py::object ClsDepInjection(py::object dinjCmd) {
    py::object isDeInject = py::getattr(dinjCmd, "isDeInject", py::bool_(false));
    if (Truth(isDeInject)) {
        py::object g = ReadSingleton();
        if (!g.is_none()) g.attr("CleanUp")();
        return py::bool_(true);
    }
    if (CreateInstance().is_none()) {
        refs->report.Fatal("VFE_00956");
        return py::bool_(false);
    }
    return py::bool_(true);
}

void DefineGuard(py::module_& m) {
    ClassBuilder b(m, "_LockResGuard", py::make_tuple(refs->absSlotsObject));
    refs->guard = b.handle();
    b.Slots({"__ar", "__rl"});
    b.Attr("__sgltn", py::none());
    b.Attr("_TaskEntry", refs->taskEntry.get());
    b.Attr("_SResEntry", refs->resEntry.get());
    b.Method("__init__", &GuardInit);
    b.Property("numResources", [](py::handle self) -> py::int_ {
        if (self.attr(kGRl).is_none()) return py::int_(0);
        py::object ar = self.attr(kGAr);
        return py::int_(ar.is_none() ? 0 : py::len(ar));
    });
    b.Method("GuardLockResource", [](py::handle self, py::object sres_, py::object taskID_, py::object syncPeer_) {
        UpdateLockRes(self, sres_, taskID_, py::bool_(true), syncPeer_);
    }, py::arg("self"), py::arg("sres_"), py::arg("taskID_"), py::arg("syncPeer_") = py::none());
    b.Method("DisregardLockResource", [](py::handle self, py::object sres_, py::object taskID_) {
        UpdateLockRes(self, sres_, taskID_, py::bool_(false), py::none());
    }, py::arg("self"), py::arg("sres_"), py::arg("taskID_"));
    b.Method("ReleaseAcquiredLockResources", &ReleaseAcquired, py::arg("self"), py::arg("taskID_"));
    b.Static("_GetInstance", &ReadSingleton);
    b.Static("_CreateInstance", &CreateInstance);
    b.Static("_ClsDepInjection", &ClsDepInjection, py::arg("dinjCmd_"));
    b.Method("_ToString", [](py::handle) { return py::none(); });
    b.Method("_CleanUp", &GuardCleanUp);
    b.Method("__UpdateLockRes", &UpdateLockRes, py::arg("self"), py::arg("sres_"), py::arg("taskID_"),
             py::arg("bAdding_"), py::arg("syncPeer_") = py::none());
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(lockresg, m) {
    m.doc() = "Lock resource guard: which task holds which synchronisation resource.";
    refs.Create();
    refs->module = py::reinterpret_borrow<py::object>(m);
    refs->report.SetPort(m.ptr());
    m.attr("_EDepInjCmd") = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_EDepInjCmd");
    refs->absSlotsObject = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    m.attr("_LogOEC") = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport").attr("_LogOEC");
    refs->pyRLock = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockresb", "_PyRLock");

    DefineTaskEntry(m);
    DefineResEntry(m);
    DefineGuard(m);
    // The record classes are reached through the guard.
    py::delattr(m, "_TaskEntry");
    py::delattr(m, "_SResEntry");
}
