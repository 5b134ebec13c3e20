// The multiprocessing utilities _XMPToolsImpl: the static functions behind
// the front-end's start-method questions. Each one guards on the
// multiprocessing subsystem being enabled and, most of them, on the
// framework being available, then asks the start-method policy and converts
// between the public EProcessStartMethodID and the internal
// _EProcessStartMethodID by value.
//
// No state and no lock. Not hot: the front-end asks these once in a while.
// The policy's operations, the availability static of _CoreApiBase and the
// share's warning are looked up by name at each call, so a replaced static
// is honoured.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object share, logport, common, coreApi, policy, smID, pubSmID, codes, textIDs;
    zeqkit::TextDb text;
};
zeqkit::ModuleState<Refs> refs;

// Guard "disabled": true when the run-time configuration disables
// multiprocessing (the share warns).
bool IsDisabled() {
    return Truth(refs->share.attr("_WarnOnDisabledSubsysMP")(
        py::arg("annexID_") = refs->textIDs.attr("eMisc_Shared_Disabled_Subsys_MP")));
}

// Guard "available": the disabled guard first, then whether the framework
// published its API connector; warns once per call when it did not.
bool IsFWAvailable() {
    if (IsDisabled()) return false;
    const bool res = Truth(refs->coreApi.attr(ZEQ_NAME("FwApiIsFwAvailable"))());
    if (!res) refs->logport.attr("_LogWarning")(refs->text.Str("eLogMsg_XMPToolsImpl_TID_002"));
    return res;
}

py::object ToPublic(const py::object& internal) { return refs->pubSmID(internal.attr("value")); }

bool Negative(const py::object& id) {
    const py::object v = id.attr("value");
    return zeqkit::Lt(v, py::object(py::int_(0)));
}

py::object DefinedNames() {
    if (!IsFWAvailable()) return py::none();
    return refs->policy.attr("_GetDefinedStartMethdsNameList")();
}

py::object IsCurrent(py::object smID_) {
    if (IsDisabled() || !IsFWAvailable()) return py::bool_(false);
    if (!zeqkit::IsInstance(smID_, refs->pubSmID)) {
        py::str msg = refs->text.Str("eLogMsg_XMPToolsImpl_TID_001")
                          .format(py::type::of(smID_).attr("__name__"), refs->pubSmID.attr("__name__"));
        refs->logport.attr("_LogErrorEC")(refs->codes.attr("UE_00118"), msg);
        return py::bool_(false);
    }
    return refs->policy.attr("_IsCurrentStartMethod")(refs->smID(smID_.attr("value")));
}

py::object IsValidName(py::object smName_) {
    if (IsDisabled()) return py::bool_(false);
    if (!PyUnicode_Check(smName_.ptr())) return py::bool_(false);
    py::object names = DefinedNames();
    if (names.is_none()) return py::bool_(false);
    const int in = PySequence_Contains(names.ptr(), smName_.ptr());
    if (in < 0) throw py::error_already_set();
    return py::bool_(in == 1);
}

py::object SystemDefaultID() {
    if (IsDisabled()) return py::none();
    return ToPublic(refs->policy.attr("_GetSystemDefaultStartMethodID")());
}

py::object CurrentID() {
    if (!IsFWAvailable()) return py::none();
    py::object id = refs->policy.attr("_GetCurrentStartMethodID")();
    if (id.is_none() || Negative(id)) return py::none();
    return ToPublic(id);
}

py::object CurrentName() {
    if (!IsFWAvailable()) return py::none();
    py::object id = refs->policy.attr("_GetCurrentStartMethodID")();
    return id.is_none() ? refs->common.attr("_CHAR_SIGN_DASH") : id.attr("compactName");
}

py::object MapToID(py::object smName_) {
    if (IsDisabled()) return py::none();
    py::object name = smName_;
    if (name.is_none()) name = py::str(refs->pubSmID.attr("SystemDefault").attr("name")).attr("lower")();
    py::object id = refs->policy.attr("_MapStartMethodToID")(name);
    if (id.is_none() || Negative(id)) return id;
    return ToPublic(id);
}

py::object AsString() {
    if (!IsFWAvailable()) return py::none();
    return refs->policy.attr("_ToString")();
}

void DefineTools(py::module_& m) {
    ClassBuilder b(m, "_XMPToolsImpl", py::tuple());
    b.Doc("The multiprocessing utilities behind the front-end's start-method questions.");
    b.Slots({});
    b.Method("__init__", [](py::handle) {}, py::arg("self"));
    b.Static("_MPIsCurrentStartMethod", &IsCurrent, py::arg("smID_"));
    b.Static("_MPIsValidStartMethodName", &IsValidName, py::arg("smName_"));
    b.Static("_MPGetSystemDefaultStartMethodID", &SystemDefaultID);
    b.Static("_MPGetCurrentStartMethodID", &CurrentID);
    b.Static("_MPGetCurrentStartMethodName", &CurrentName);
    b.Static("_MPMapStartMethodToID", &MapToID, py::arg("smName_"));
    b.Static("_MPCurrentStartMethodAsString", &AsString);
    b.Static("_MPGetDefinedStartMethdsNameList", &DefinedNames);
    b.Static("__IsFWAvailable", [] { return IsFWAvailable(); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(xmptoolsimpl, m) {
    m.doc() = "The multiprocessing utilities.";
    Refs& r = refs.Create();
    r.pubSmID = zeqkit::ImportFrom(m, "zeqkitrte.api", "EProcessStartMethodID");
    r.share = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = r.share;
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    r.common = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    r.coreApi = zeqkit::ImportFrom(m, "_rfw.fwssys.fwctrl.coreapibase", "_CoreApiBase");
    r.smID = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmp.api.mplaunchpolicy", "_EProcessStartMethodID");
    r.policy = zeqkit::ImportFrom(m, "_rfw.fwssys.fwmp.api.mplaunchpolicy", "_MPLaunchPolicy");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.text.Load();
    r.textIDs = r.text.Ids();
    m.attr("_ECoreTextID") = r.textIDs;
    m.attr("_CoreTDbEngine") = r.text.Engine();
    DefineTools(m);
}
