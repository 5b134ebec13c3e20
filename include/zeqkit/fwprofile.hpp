// Helpers of the creation profiles derived from the profile base
// (_AbsFwProfile): the status and attribute dictionary of a profile read and
// written through the base's properties, the one-time registration of a
// profile class's attribute-handler list, and the merging of a constructor's
// further attributes (tpAttrs_) into its working dictionary.
//
// Shared by the profile modules; keeps no state of its own: the guard of a
// class's registration and the references to the base's members belong to
// the module that defines the class.
#pragma once

#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace zeqkit::fwprofile {

namespace py = pybind11;

// What every profile module binds at its load (into its module namespace as
// well): the object and profile bases with the validation states and the
// handler entry class, the report port and its codes, the base tools, the
// task tools with the host-thread class and the rights flags, and the text
// database (the module's `override` is given on its first read). A module's
// state derives from it.
struct Bindings {
    py::object override_;      // the override marker
    py::object objectBase;     // _AbsSlotsObject
    py::object fwProfile;      // _AbsFwProfile
    py::object eNone, eInvalid, eValid, eFrozen;
    py::object handlerEntry;   // _AbsFwProfile._ProfileAttributeHandler
    py::object codes;          // _EFwErrorCode
    py::object baseTools;      // _BaseTools
    py::object taskTools;      // _TaskTools
    py::object pyThread;       // _PyThread
    py::object rightFlag;      // _ETaskRightFlag
    py::object rlogport;       // module rlogport
    CodeReport report;         // code-only reports, through rlogport
    TextDb text;

    void Bind(py::module_& m) {
        override_ = OverrideMarker();
        LateOverrideName(m);
        objectBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
        fwProfile = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsFwProfile");
        codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
        baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
        taskTools = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
        pyThread = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_PyThread");
        rightFlag = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskRightFlag");
        m.attr("_CoreTDbEngine") = text.Engine();
        m.attr("_ECoreTextID") = text.Ids();
        rlogport = py::module_::import("_rfwpia.rlogport");
        m.attr("rlogport") = rlogport;
        report.SetPort(rlogport.ptr());
        py::object vstatus = fwProfile.attr("_EValidationStatus");
        eNone = vstatus.attr("eNone");
        eInvalid = vstatus.attr("eInvalid");
        eValid = vstatus.attr("eValid");
        eFrozen = vstatus.attr("eFrozen");
        handlerEntry = fwProfile.attr("_ProfileAttributeHandler");
    }
};

inline py::object Status(py::handle self) { return self.attr("profileStatus"); }
inline void SetStatus(py::handle self, py::handle st) { self.attr("profileStatus") = st; }
inline bool IsValid(py::handle self) { return Truth(self.attr("isValid")); }
inline bool IsFrozen(py::handle self) { return Truth(self.attr("isFrozen")); }
inline void Store(py::handle self, py::handle key, py::handle value) { self.attr("profileAttributes")[key] = value; }
// The attribute under key with the status check in force.
inline py::object Attr(py::handle self, py::handle key) { return self.attr("_GetProfileAttr")(key); }
// Drops the list or dictionary stored under key (whatever the status) and
// empties it in place, so that every holder sees it empty.
// The dictionary is read once, so a clean-up running at the same time on
// another thread, which drops the whole dictionary, does no harm.
inline void DropAndEmpty(py::handle self, py::handle key) {
    py::object aa = self.attr("profileAttributes");
    if (aa.is_none()) return;
    py::object v = aa.attr("get")(key);
    if (v.is_none()) return;
    aa[key] = py::none();
    v.attr("clear")();
}

inline bool Contains(py::handle d, py::handle k) {
    const int r = PySequence_Contains(d.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A non-null instance test without any report.
inline bool PlainInstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The gate of freezing and of the setters that need a valid profile: false
// after the fatal report of frozen for a frozen profile and of notValid for
// one that is not valid.
inline bool ValidAndOpen(py::handle self, const CodeReport& report, const char* frozen, const char* notValid) {
    if (IsFrozen(self)) {
        report.Fatal(frozen);
        return false;
    }
    if (!IsValid(self)) {
        report.Fatal(notValid);
        return false;
    }
    return true;
}

// The base constructor of a profile of kind kind: with the working
// dictionary attrs, which the base validates, or, on the invalid ending of a
// construction (attrs null), without attributes and then set invalid.
inline void InitBase(py::handle self, py::handle base, py::handle kind, py::handle invalid, const py::dict* attrs) {
    if (attrs) {
        base.attr("__init__")(self, kind, py::arg("profileAttrs_") = *attrs);
        return;
    }
    base.attr("__init__")(self, kind, py::arg("profileAttrs_") = py::none());
    SetStatus(self, invalid);
}

// One entry of a handler list: the setter named setter of the class cls
// handles key, with the values of the optional keys opt passed after it.
inline py::object HandlerEntry(py::handle entryCls, py::handle cls, py::handle key, const char* setter,
                               std::initializer_list<py::handle> opt) {
    py::object handler = cls.attr("__dict__")[setter];
    if (opt.size() == 0) return entryCls(key, handler);
    py::list names;
    for (py::handle k : opt) names.append(k);
    return entryCls(key, handler, names);
}

// The class's handler list is registered once per process: the first
// construction registers it (register_() answers whether the base took it)
// under the module's guard, and a construction that finds it registered
// (also one that waited here while another registered it) goes on with it.
template <typename Register>
bool EnsureHandlers(py::handle self, ReentrantLock& guard, Register&& register_) {
    if (!self.attr("_GetProfileHandlersList")().is_none()) return true;
    ReentrantGuard g(guard);
    if (!self.attr("_GetProfileHandlersList")().is_none()) return true;
    return register_();
}

}  // namespace zeqkit::fwprofile
