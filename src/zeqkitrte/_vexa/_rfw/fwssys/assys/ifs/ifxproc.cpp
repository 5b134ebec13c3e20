// Interfaces of the child-process handling: the process agent behind the
// public child-process object (_IXProcDelegate), the connection that owns
// one child process (_IXProcConn) and the process-manager service
// (_ISvcProcMgr). They hold no state and add no layout (empty slots), so
// their implementers combine them with slotted bases.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

ZEQKIT_MODULE(ifxproc, m) {
    m.doc() = "Interfaces of the child-process agent, connection and process manager.";
    // The state ids a child's connection answers: read on first use (a run
    // that starts no child never loads their module).
    static constexpr zeqkit::LateName kLate[] = {{"_EPState", "_rfw.fwssys.fwmp.xprocstatus", "_EPState", nullptr}};
    zeqkit::LateNames(m, kLate);
    const auto none = py::none();
    {
        ClassBuilder b(m, "_IXProcDelegate", py::tuple());
        b.Slots({});
        b.EmptyInit();
        for (const char* n : {"_isAttachedToFW", "_isStarted", "_isTerminated", "_xprocessPID", "_xprocessName",
                              "_xprocessAliasName"})
            b.NoneProperty(n);
        b.NoneMethod("_OnPTerminated", py::arg("tst_"), py::arg("xc_"), py::arg("sd_"));
        b.NoneMethod("_DetachFromFW");
        b.Build();
    }
    {
        ClassBuilder b(m, "_IXProcConn", py::tuple());
        b.Slots({});
        const zeqkit::ClassHandle cls = b.handle();
        b.Method("__init__", [cls](py::handle self) { zeqkit::InitNext(cls.get(), self); });
        b.NoneProperty("_xprocessAgent");
        b.NoneMethod("_ConfirmPUID");
        b.NoneMethod("_CleanUp");
        b.Build();
    }
    {
        ClassBuilder b(m, "_ISvcProcMgr", py::tuple());
        b.Slots({});
        b.EmptyInit();
        b.NoneMethod("_AddProcess", py::arg("xprocConn_"), py::arg("puid_"));
        b.NoneMethod("_GetXProcesses", py::arg("lstPIDs_") = none);
        b.Build();
    }
}
