// The failure view _LifeFrcView: a read-only view of one lifecycle failure.
// It keeps which lifecycle component failed, its own clone of the fatal log
// entry behind the failure, whether that error belongs to another task, what
// kind of thread reported it (plain host thread: None, framework task: True,
// framework thread: False), the id and name of that host thread and the
// alias of the user task that failed (named by it in the text form).
//
// The class is a plain slotted class (the lifecycle state's failure record
// derives from it and adds no slot). The view takes no lock: its holder
// serialises calls. Its fields are interpreter slots read and written through
// the slot descriptors, so two threads misusing one view still see old or new
// references and never a freed one; the clone's own clean-up runs at most
// once whatever races it.
//
// A view is valid exactly while it holds its clone; clean-up releases the
// clone and clears every field for good.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <memory>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// Field order of the class: component, clone, foreign flag, reporter kind,
// host thread id, host thread name, alias of the failed task.
enum Field { kCid, kC, kBF, kBR, kId, kN, kA, kFieldCount };
constexpr std::array<const char*, kFieldCount> kFieldNames = {"__cid", "__c", "__bF", "__bR", "__id", "__n", "__a"};

struct Shared {
    std::array<zeqkit::Slot, kFieldCount> slots;
    py::object errorCodeRule;  // _LogErrorCode
    zeqkit::TextDb texts;
    py::str dash;              // _CommonDefines._CHAR_SIGN_DASH
};

using SharedPtr = std::shared_ptr<Shared>;

// The value of a field; an empty slot reads as None.
py::object Get(const SharedPtr& S, py::handle self, Field f) {
    PyObject* v = S->slots[f].Get(self.ptr());
    if (!v) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

void Set(const SharedPtr& S, py::handle self, Field f, py::handle v) {
    if (S->slots[f].Set(self.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

py::object Text(const SharedPtr& S, const char* id) { return S->texts.Raw(id); }

// The clone's attribute, None for an invalid view.
auto CloneAttr(const SharedPtr& S, const char* name) {
    return [S, name](py::handle self) -> py::object {
        py::object c = Get(S, self, kC);
        return c.is_none() ? py::none() : py::object(c.attr(name));
    };
}

py::object ErrorCode(const SharedPtr& S, py::handle self) {
    py::object c = Get(S, self, kC);
    py::object v = c.is_none() ? py::none() : py::object(c.attr("errorCode"));
    if (zeqkit::Truth(S->errorCodeRule.attr("_IsAnonymousErrorCode")(v))) return py::none();
    return v;
}

// The text form; None for an invalid view.
py::object ToText(const SharedPtr& S, py::handle self, bool verbose) {
    py::object c = Get(S, self, kC);
    if (c.is_none()) return py::none();
    py::object uid = c.attr("dtaskUID");
    py::object name = c.attr("dtaskName");
    py::object idPart = uid.is_none() ? Get(S, self, kId) : uid;
    // The task is named by the alias its user gave it, if known.
    py::object alias = Get(S, self, kA);
    py::object namePart = !alias.is_none() ? alias : name.is_none() ? Get(S, self, kN) : name;
    py::object code = ErrorCode(S, self);
    const bool showCode = PyLong_Check(code.ptr()) &&
                          !zeqkit::Eq(code, S->errorCodeRule.attr("_GetAnonymousErrorCode")());
    py::object codePart = showCode ? code : py::object(S->dash);
    py::object reporter = Text(S, "eMisc_Shared_FmtStr_011").attr("format")(namePart, idPart);
    py::object cid = Get(S, self, kCid);
    py::object res = Text(S, "eLifeFrcView_ToString_01")
                         .attr("format")(uid, cid.attr("compactName"), codePart, reporter);
    py::object tail = verbose ? Text(S, "eMisc_Shared_FmtStr_012").attr("format")(c)
                              : Text(S, "eMisc_Shared_FmtStr_016").attr("format")(c.attr("shortMessage"));
    return res + tail;
}

void Define(py::module_& m, const SharedPtr& S) {
    ClassBuilder b(m, "_LifeFrcView", py::tuple());
    b.Slots({"__cid", "__c", "__bF", "__bR", "__id", "__n", "__a"});

    b.Method(
        "__init__",
        [S](py::handle self, py::object cid_, py::object ferr_, py::object bFFE_, py::object bRTT_,
            py::object thrdName_, py::object thrdID_, py::object alias_) {
            Set(S, self, kC, ferr_.attr("Clone")());
            Set(S, self, kA, alias_);
            Set(S, self, kN, thrdName_);
            Set(S, self, kBF, bFFE_);
            Set(S, self, kBR, bRTT_);
            Set(S, self, kId, thrdID_);
            Set(S, self, kCid, cid_);
        },
        py::arg("self"), py::kw_only(), py::arg("cid_"), py::arg("ferr_"), py::arg("bFFE_"), py::arg("bRTT_"),
        py::arg("thrdName_"), py::arg("thrdID_"), py::arg("alias_") = py::none());
    b.Method("__str__", [S](py::handle self) { return ToText(S, self, true); });

    b.Property("isValid", [S](py::handle self) { return !Get(S, self, kC).is_none(); });
    b.Property("isReportedByPyThread", [S](py::handle self) { return Get(S, self, kBR).is_none(); });
    b.Property("isReportedByCoreTask", [S](py::handle self) {
        py::object r = Get(S, self, kBR);
        return r.is_none() ? py::object(py::bool_(false)) : r;
    });
    b.Property("isReportedByCoreThread", [S](py::handle self) {
        py::object r = Get(S, self, kBR);
        return r.is_none() ? false : !zeqkit::Truth(r);
    });
    b.Property("dtaskUID", CloneAttr(S, "dtaskUID"));
    b.Property("dtaskName", CloneAttr(S, "dtaskName"));
    b.Property("dtaskAlias", [S](py::handle self) { return Get(S, self, kA); });
    b.Property("errorMessage", CloneAttr(S, "message"));
    b.Property("errorCode", [S](py::handle self) { return ErrorCode(S, self); });
    b.Property("errorImpact", CloneAttr(S, "errorImpact"));
    b.Property("lcCompID", [S](py::handle self) { return Get(S, self, kCid); });
    b.Property("hostThreadID", [S](py::handle self) { return Get(S, self, kId); });
    b.Property("hostThreadName", [S](py::handle self) { return Get(S, self, kN); });
    b.Property("asCompactString", [S](py::handle self) { return ToText(S, self, false); });
    b.Property("asVerboseString", [S](py::handle self) { return ToText(S, self, true); });
    b.Method("ToString", [S](py::handle self) { return ToText(S, self, true); });
    b.Method("CleanUp", [S](py::handle self) {
        py::object c = Get(S, self, kC);
        if (c.is_none()) return;
        c.attr("CleanUp")();
        for (Field f : {kC, kN, kBF, kBR, kId, kCid, kA}) Set(S, self, f, py::none());
    });
    b.Property("_isInvalid", [S](py::handle self) { return Get(S, self, kC).is_none(); });
    b.Property("_isFFE", [S](py::handle self) {
        py::object r = Get(S, self, kBF);
        return r.is_none() ? py::object(py::bool_(false)) : r;
    });
    b.Property("_feClone", [S](py::handle self) { return Get(S, self, kC); });
    b.Method(
        "_UpdateTaskInfo",
        [S](py::handle self, py::object bRTT_, py::object atsk_, py::object alias_) {
            py::object c = Get(S, self, kC);
            if (c.is_none()) return;
            Set(S, self, kBR, bRTT_);
            if (atsk_.is_none()) return;
            if (!alias_.is_none()) Set(S, self, kA, alias_);
            c.attr("_Adapt")(py::arg("taskName_") = atsk_.attr("dtaskName"),
                             py::arg("taskID_") = atsk_.attr("dtaskUID"));
        },
        py::arg("self"), py::arg("bRTT_"), py::arg("atsk_"), py::arg("alias_") = py::none());
    b.Method(
        "__ToString", [S](py::handle self, py::object bVerbose_) { return ToText(S, self, zeqkit::Truth(bVerbose_)); },
        py::arg("self"), py::arg("bVerbose_") = true);

    py::object cls = b.Build();
    for (int f = 0; f < kFieldCount; ++f) S->slots[f].Bind(cls.ptr(), b.Mangle(kFieldNames[f]));
}

}  // namespace

ZEQKIT_MODULE(lifefrcview, m) {
    m.doc() = "The failure view of one lifecycle failure.";
    auto S = std::make_shared<Shared>();
    py::object ct = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    m.attr("_CommonDefines") = ct.attr("_CommonDefines");
    S->dash = py::str(ct.attr("_CommonDefines").attr("_CHAR_SIGN_DASH"));
    m.attr("_CoreTDbEngine") = S->texts.Engine();
    m.attr("_ECoreTextID") = S->texts.Ids();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    S->errorCodeRule = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_LogErrorCode");
    Define(m, S);
}
