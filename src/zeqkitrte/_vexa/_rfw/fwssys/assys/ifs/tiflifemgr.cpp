// Interface of the lifecycle manager (_TILcManager), through which the
// lifecycle guard runs the manager's set-up and reports failures, shutdown
// requests and the final stop. It is a lifecycle driver token, so the
// manager may change the execution-state history, and owner-protected
// through that base.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(tiflifemgr, m) {
    m.doc() = "Interface of the lifecycle manager.";
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LifeXStateDriver");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FatalLog");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifedefines", "_ELcCompID");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask");
    const auto none = py::none();

    ClassBuilder b(m, "_TILcManager", py::make_tuple(base));
    b.Slots({});
    b.Method("__init__", [base](py::handle self, py::object ppass_) { base.attr("__init__")(self, ppass_); },
             py::arg("self"), py::arg("ppass_"));
    b.NoneMethod("_TIFOnLcFailure", py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_"),
                 py::arg("bPrvRequestReply_"));
    b.NoneMethod("_TIFOnLcShutdownRequest", py::arg("sdRequest_"));
    b.NoneMethod("_TIFFinalizeStopFW", py::arg("bCleanUpLifeMgr_"));
    b.NoneMethod("_HMBS", py::arg("ppass_"), py::arg("startOptions_"), py::arg("mainXT_") = none);
    b.Build();
}
