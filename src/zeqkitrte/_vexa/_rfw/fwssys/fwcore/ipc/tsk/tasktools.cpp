// Task utilities: the task-identifier number plan and the static helpers
// about interpreter threads.
//
// So far this module holds what the synchronisation layer needs: the
// invalid task id and the runtime id of the calling thread.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// Native thread ids are offered by every interpreter from 3.8 on.
constexpr bool kNativeThreadIds = PY_VERSION_HEX >= 0x03080000;

// The runtime id of the calling thread, read once per thread.
long long CurRuntimeID() {
    static thread_local long long tid = -1;
    if (tid < 0) {
        tid = kNativeThreadIds ? static_cast<long long>(PyThread_get_thread_native_id())
                               : static_cast<long long>(PyThread_get_thread_ident());
    }
    return tid;
}

}  // namespace

PYBIND11_MODULE(tasktools, m, py::mod_gil_not_used()) {
    m.doc() = "Task utilities: task-identifier number plan and thread helpers.";
    py::object limits = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_Limits");
    m.attr("_Limits") = limits;
    const py::object invalidID = limits.attr("MIN_INT");
    {
        ClassBuilder b(m, "_TaskIDDefines", py::tuple());
        b.Attr("_INVALID_TASK_ID", invalidID);
        b.Build();
    }
    {
        ClassBuilder b(m, "_TaskTools", py::tuple());
        b.Static("GetInvalidTaskID", [invalidID]() { return invalidID; });
        b.Static("IsNativeThreadIdSupported", []() { return kNativeThreadIds; });
        // The operating system's id of the calling thread where native ids
        // are offered, else the interpreter's thread identifier.
        b.Static("GetCurPyThreadRuntimeID", []() { return CurRuntimeID(); });
        b.Build();
    }
}
