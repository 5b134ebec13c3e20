// Code-only error reports of the modules, and the lifecycle's failure
// registry as the lifecycle modules report to it.
//
// A module that reports an error by its code alone (the framework's
// "_LogOEC(bFatal_, errCode_)") does it through its CodeReport: the code is
// looked up by its name in _EFwErrorCode and the port's _LogOEC is called,
// both found at each report, so that a replaced report function (or a
// stand-in for the logging module) is honoured; a report is a cold path.
// The port is the logging module vlogport, imported on the first report (a
// module that vlogport imports itself can report too), unless the module
// reports through another one (the outside report port rlogport, or a
// _LogOEC bound in the module itself).
//
// Shared by many modules; keeps no state of its own (a CodeReport lives in
// the state of the module that reports through it).
#pragma once

#include <zeqkit/pyapi.hpp>

#include <Python.h>

#include <pybind11/pybind11.h>

#include <atomic>

namespace zeqkit {

class CodeReport {
public:
    CodeReport() = default;
    CodeReport(const CodeReport&) = delete;
    CodeReport& operator=(const CodeReport&) = delete;

    // Reports through port (a module kept for the life of the interpreter)
    // instead of vlogport; set at load.
    void SetPort(PyObject* port) { m_port.store(port, std::memory_order_release); }

    // Reports code (a member name of _EFwErrorCode). 0, or -1 with an error
    // set (the report itself failed); never throws.
    int Report(bool fatal, const char* code) const noexcept {
        PyObject* port = LateModule(m_port, "_rfw.fwssys.fwcore.logging.vlogport");
        return port ? ReportVia(port, fatal, code) : -1;
    }
    // The same through port, for a module whose port is chosen at the
    // report.
    int ReportVia(PyObject* port, bool fatal, const char* code) const noexcept {
        if (!port) return Report(fatal, code);
        PyObject* codes = LateModule(m_codes, "_rfw.fwssys.fwerrh.coreerrorcodes");
        if (!codes) return -1;
        Ref cls(PyObject_GetAttrString(codes, "_EFwErrorCode"));
        if (!cls) return -1;
        Ref c(PyObject_GetAttrString(cls.get(), code));
        if (!c) return -1;
        Ref fn(PyObject_GetAttrString(port, "_LogOEC"));
        if (!fn) return -1;
        PyObject* argv[2] = {fatal ? Py_True : Py_False, c.get()};
        Ref r(PyObject_Vectorcall(fn.get(), argv, 2, nullptr));
        return r ? 0 : -1;
    }
    // The same for a body written with the binding library: a failed report
    // throws.
    void operator()(bool fatal, const char* code) const {
        if (Report(fatal, code) < 0) throw pybind11::error_already_set();
    }
    void Fatal(const char* code) const { (*this)(true, code); }

    // A report made while an error may be set (on the way out of a failed
    // call): the error is kept across the report, and a failure of the
    // report itself is written as unraisable (obj names its context).
    void Aside(bool fatal, const char* code, PyObject* obj) const noexcept {
        PendingException pending;
        if (Report(fatal, code) < 0) PyErr_WriteUnraisable(obj);
    }

private:
    mutable std::atomic<PyObject*> m_port{nullptr};   // the port module, once known
    mutable std::atomic<PyObject*> m_codes{nullptr};  // module coreerrorcodes, once imported
};

// A failure a native shortcut falls back from (the plain way then answers):
// the error set is written as unraisable, "Exception ignored <what>" with
// its traceback (printed at the default level), the first time reported is
// found clear, and only cleared after that, so a failure met at every call
// is reported once.
inline void ReportFallbackOnce(std::atomic<bool>& reported, const char* what) noexcept {
    if (!PyErr_Occurred()) return;
    if (!reported.exchange(true, std::memory_order_relaxed))
        PyErr_FormatUnraisable("Exception ignored %s", what);
    else
        PyErr_Clear();
}

// The lifecycle's failure registry (_LcFailure of lifexstate) for the
// lifecycle modules: set-up failures by code, and whether the lifecycle is
// free of failures. Bound at load; the methods are for bodies written with
// the binding library (a failure throws).
class LcFailureRegistry {
public:
    void Bind(pybind11::object registry, pybind11::object codes) {
        m_registry = std::move(registry);
        m_codes = std::move(codes);
    }
    // _LcFailure.CheckSetLcSetupFailure(_EFwErrorCode.<code>)
    void SetupFailure(const char* code) const { m_registry.attr("CheckSetLcSetupFailure")(m_codes.attr(code)); }
    bool IsErrorFree() const { return Truth("IsLcErrorFree"); }
    bool IsNotErrorFree() const { return Truth("IsLcNotErrorFree"); }
    const pybind11::object& registry() const { return m_registry; }

private:
    bool Truth(const char* query) const {
        const int r = PyObject_IsTrue(m_registry.attr(query)().ptr());
        if (r < 0) throw pybind11::error_already_set();
        return r == 1;
    }

    pybind11::object m_registry, m_codes;
};

}  // namespace zeqkit
