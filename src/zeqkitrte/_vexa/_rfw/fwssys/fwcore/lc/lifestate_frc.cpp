// Failure records of the lifecycle state and their list.
//
// A record (_FrcRecord) is a failure view (_LifeFrcView) that also knows who
// reported the failure: it is keyed by component and host thread, found by
// the same component from the same host thread (directly or through the task
// that runs on it), and adopts that task once when it was filed for a bare
// host thread. Records never leave the state object: callers outside it get
// independent views (_CloneFrcView).
//
// The list (_FrcRecMgr) keeps the records in filing order in an interpreter
// list held by its slot. It has no lock: the state object uses it only under
// its own lock. Every walk goes over a snapshot, so two threads misusing one
// list still never touch a freed record.
#include "lifestate_int.hpp"

namespace lifestate {

namespace {

py::object TaskTool(const char* name) { return refs->taskTools.attr(name); }

// The combined hash of a component id and a host-thread id: the hash of the
// pair (the component's compact name, the id). A missing id (a task without
// host thread) hashes like any other value.
Py_hash_t GetHash(py::handle cid, py::handle tuid) {
    py::tuple pair = py::make_tuple(cid.attr("compactName"), tuid);
    const Py_hash_t h = PyObject_Hash(pair.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

bool IsInvalid(py::handle rec) { return zeqkit::Truth(rec.attr("_isInvalid")); }

py::object OwnHash(py::handle rec) {
    if (IsInvalid(rec)) return py::none();
    return py::int_(GetHash(rec.attr("lcCompID"), rec.attr("hostThreadID")));
}

py::object ThreadName(py::handle thrd) {
    if (thrd.is_none()) return py::none();
    return py::str(thrd.attr("name"));
}

// The alias of the user task a core task drives, None for a framework task.
py::object AliasOf(py::handle atask_) { return zeqkit::UserTaskAlias(zeqkit::LookUp(atask_, ZEQ_NAME("_utConn"))); }

void RecordInit(py::handle self, py::object cid_, py::object ferr_, py::object atask_) {
    py::object bFFE, bRTT, thrd, alias = py::none();
    if (!IsValidCoreTask(atask_)) {
        // Reported by a bare host thread: the calling thread.
        thrd = TaskTool("GetCurPyThread")();
        bFFE = py::bool_(false);
        bRTT = py::none();
    } else {
        const bool coreTask = zeqkit::Truth(atask_.attr("taskEmblem").attr("isCoreTask"));
        bFFE = ferr_.attr("IsForeignTaskError")(atask_.attr("dtaskUID"));
        bRTT = py::bool_(coreTask);
        thrd = atask_.attr("dHThrd");
        alias = AliasOf(atask_);
    }
    py::object tid = TaskTool("GetPyThreadUID")(thrd);
    py::object name = ThreadName(thrd);
    refs->lifeFrcView.attr("__init__")(self, py::arg("cid_") = cid_, py::arg("ferr_") = ferr_,
                                       py::arg("bFFE_") = bFFE, py::arg("bRTT_") = bRTT,
                                       py::arg("thrdName_") = name, py::arg("thrdID_") = tid,
                                       py::arg("alias_") = alias);
}

bool IsMatching(py::handle self, py::object cid_, py::object atask_) {
    // A cleaned-up record matches nothing and adopts nothing.
    if (IsInvalid(self)) return false;
    if (!zeqkit::Eq(cid_, self.attr("lcCompID"))) return false;
    Py_hash_t h;
    if (atask_.is_none()) {
        h = GetHash(cid_, TaskTool("GetCurPyThreadUID")());
    } else {
        if (!IsValidCoreTask(atask_)) return false;
        py::object tuid = TaskTool("GetPyThreadUID")(atask_.attr("dHThrd"));
        h = GetHash(cid_, tuid);
        // A record filed for a bare host thread adopts the task that runs on
        // that thread, once.
        if (zeqkit::Truth(self.attr("isReportedByPyThread")) &&
            zeqkit::Eq(self.attr("hostThreadID"), tuid)) {
            self.attr("_UpdateTaskInfo")(atask_.attr("taskEmblem").attr("isCoreTask"), atask_, AliasOf(atask_));
        }
    }
    return h == GetHash(self.attr("lcCompID"), self.attr("hostThreadID"));
}

// The record list's sequence (an interpreter list), or None.
py::object Seq(py::handle rm) { return SlotGet(refs->rmAr, rm); }

// A snapshot of the sequence; empty without one.
py::tuple Snapshot(py::handle rm) {
    py::object ar = Seq(rm);
    if (ar.is_none()) return py::tuple();
    return py::tuple(ar);
}

}  // namespace

// ------------------------------------------------------------ list operations

namespace frc {

Py_ssize_t Size(py::handle rm) {
    py::object ar = Seq(rm);
    return ar.is_none() ? 0 : py::len(ar);
}

py::object First(py::handle rm) {
    py::tuple s = Snapshot(rm);
    return s.empty() ? py::none() : py::object(s[0]);
}

py::object Last(py::handle rm) {
    py::tuple s = Snapshot(rm);
    return s.empty() ? py::none() : py::object(s[s.size() - 1]);
}

py::object Find(py::handle rm, py::handle cid, py::handle atask) {
    if (cid.is_none()) {
        RaiseException(Text("eLogMsg_LifeStateImpl_TID_001"));
        return py::none();
    }
    py::object found = py::none();
    // Every record is asked (matching may adopt a task); the last match wins.
    for (py::handle rec : Snapshot(rm)) {
        if (IsMatching(rec, py::reinterpret_borrow<py::object>(cid), py::reinterpret_borrow<py::object>(atask)))
            found = py::reinterpret_borrow<py::object>(rec);
    }
    return found;
}

bool Add(py::handle rm, py::handle cid, py::handle ferr, py::handle atask) {
    if (cid.is_none() || !zeqkit::IsInstance(ferr, refs->fatalLog) || !zeqkit::Truth(ferr.attr("isClone"))) {
        refs->report.Fatal("VFE_00408");
        RaiseException(Fmt("eLogMsg_LifeStateImpl_TID_002", py::str(cid), py::str(ferr)));
        return false;
    }
    if (atask.is_none() && !ferr.attr("_taskInstance").is_none()) {
        refs->report.Fatal("VFE_00409");
        return false;
    }
    py::object ar = Seq(rm);
    if (ar.is_none()) {
        ar = py::list();
        SlotSet(refs->rmAr, rm, ar);
    }
    py::object rec = refs->frcRecordCls(cid, ferr, py::arg("atask_") = atask);
    if (PyList_Append(ar.ptr(), rec.ptr()) < 0) throw py::error_already_set();
    return true;
}

py::object ToString(py::handle rm) {
    py::tuple s = Snapshot(rm);
    if (s.empty()) return py::none();
    py::object res = refs->strEmpty;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0) {
            if (i == 1) res = res + Text("eLifeStateImpl_FrcList_ToString_001");
            res = res + Fmt("eLifeStateImpl_FrcList_ToString_002", py::int_(i));
        }
        res = res + s[i].attr("ToString")();
    }
    return res;
}

void CleanUp(py::handle rm) {
    py::object ar = Seq(rm);
    if (ar.is_none()) return;
    for (py::handle rec : py::tuple(ar)) rec.attr("CleanUp")();
    if (PyList_SetSlice(ar.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
    SlotSet(refs->rmAr, rm, py::none());
}

void DropEmpty(py::handle rm) {
    py::object ar = Seq(rm);
    if (!ar.is_none() && py::len(ar) == 0) SlotSet(refs->rmAr, rm, py::none());
}

void Drop(py::handle rm, py::handle rec) {
    py::object ar = Seq(rm);
    if (ar.is_none()) return;
    py::tuple s(ar);
    for (std::size_t i = s.size(); i-- > 0;) {
        if (s[i].ptr() == rec.ptr()) {
            if (PySequence_DelItem(ar.ptr(), static_cast<Py_ssize_t>(i)) < 0) throw py::error_already_set();
            break;
        }
    }
    if (py::len(ar) == 0) SlotSet(refs->rmAr, rm, py::none());
    rec.attr("CleanUp")();
}

py::object CloneView(py::handle rec) {
    py::object fe = rec.attr("_feClone");
    if (fe.is_none()) return py::none();
    // The view keeps a clone of the one made here; this one goes again.
    py::object c = fe.attr("Clone")();
    py::object view;
    try {
        py::object bRTT = zeqkit::Truth(rec.attr("isReportedByPyThread")) ? py::none()
                                                                          : py::object(rec.attr("isReportedByCoreTask"));
        view = refs->lifeFrcView(py::arg("cid_") = rec.attr("lcCompID"), py::arg("ferr_") = c,
                                 py::arg("bFFE_") = rec.attr("_isFFE"), py::arg("bRTT_") = bRTT,
                                 py::arg("thrdName_") = rec.attr("hostThreadName"),
                                 py::arg("thrdID_") = rec.attr("hostThreadID"),
                                 py::arg("alias_") = rec.attr("dtaskAlias"));
    } catch (py::error_already_set&) {
        if (!c.is_none()) {
            try {
                c.attr("CleanUp")();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    if (!c.is_none()) c.attr("CleanUp")();
    return view;
}

}  // namespace frc

// ------------------------------------------------------------ _FrcRecord

void DefineFrcRecord(py::module_& m) {
    ClassBuilder b(m, "_FrcRecord", py::make_tuple(refs->lifeFrcView));
    b.Slots({});
    b.Method("__init__", &RecordInit, py::arg("self"), py::arg("cid_"), py::arg("ferr_"),
             py::arg("atask_") = py::none());
    b.Method("__hash__", [](py::handle self) { return OwnHash(self); });
    b.Method(
        "_IsMatching", [](py::handle self, py::object cid_, py::object atask_) { return IsMatching(self, cid_, atask_); },
        py::arg("self"), py::arg("cid_"), py::arg("atask_") = py::none());
    b.Method("_CloneFrcView", [](py::handle self) { return frc::CloneView(self); });
    b.Static(
        "__GetHash", [](py::object cid_, py::object tuid_) { return py::int_(GetHash(cid_, tuid_)); },
        py::arg("cid_"), py::arg("tuid_"));
    refs->frcRecordCls = b.Build();
}

// ------------------------------------------------------------ _FrcRecMgr

void DefineFrcRecMgr(py::module_& m) {
    ClassBuilder b(m, "_FrcRecMgr", py::tuple());
    b.Slots({"__ar"});
    b.Method("__init__", [](py::handle self) { SlotSet(refs->rmAr, self, py::none()); });
    b.Method("__str__", [](py::handle self) { return frc::ToString(self); });
    b.Property("size", [](py::handle self) { return frc::Size(self); });
    b.Property("firstFrcRecord", [](py::handle self) { return frc::First(self); });
    b.Method(
        "FindFrcRecord", [](py::handle self, py::object cid_, py::object atask_) { return frc::Find(self, cid_, atask_); },
        py::arg("self"), py::arg("cid_"), py::arg("atask_") = py::none());
    b.Method(
        "AddFrcRecord",
        [](py::handle self, py::object cid_, py::object ferr_, py::object atask_) {
            return frc::Add(self, cid_, ferr_, atask_);
        },
        py::arg("self"), py::arg("cid_"), py::arg("ferr_"), py::arg("atask_") = py::none());
    b.Method("ToString", [](py::handle self) { return frc::ToString(self); });
    b.Method("CleanUp", [](py::handle self) { frc::CleanUp(self); });
    refs->frcRecMgrCls = b.Build();
    refs->rmAr.Bind(refs->frcRecMgrCls.ptr(), b.Mangle("__ar"));
}

}  // namespace lifestate
