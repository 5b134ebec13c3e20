// The logging interface of the framework: every operation reads the
// log-manager slot once and hands its request to the installed log manager
// (_AddLog with a log type and the message data), or, while no log manager is
// installed, to the operation of the same name of the direct path (vlogport).
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object self;
    py::object vlogport, ELogType, ELogPortOperationOption, LogUtil, AbsLogAdmin, CommonDefines;
    py::object CoreTDbEngine, ECoreTextID, EFwErrorCode, VLoggingImpl;
};
zeqkit::ModuleState<Refs> refs;

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

constexpr const char* kDefaultXcpText = "Caught system exception";

// The installed log manager, read once per call.
py::object Manager() { return refs->AbsLogAdmin.attr("GetInstance")(); }
py::object LT(const char* name) { return refs->ELogType.attr(name); }
py::object Opt(const char* name) { return refs->ELogPortOperationOption.attr(name); }
py::object Direct(const char* name) { return refs->vlogport.attr(name); }

// Log-manager path of the plain message operations.
void Dispatch(const char* logType, const char* directName, py::object msg) {
    py::object mgr = Manager();
    if (mgr.is_none()) {
        Direct(directName)(msg);
        return;
    }
    mgr.attr("_AddLog")(LT(logType), py::arg("msg_") = msg);
}

// Error-code operations of the log-manager path without option.
void DispatchEC(const char* logType, const char* directName, py::object errCode, py::object msg) {
    py::object mgr = Manager();
    if (mgr.is_none()) {
        Direct(directName)(errCode, msg);
        return;
    }
    mgr.attr("_AddLog")(LT(logType), py::arg("msg_") = msg, py::arg("errCode_") = errCode);
}

py::object StrictOption(py::handle bECSM) { return Truth(bECSM) ? Opt("eStrictEcMatch") : py::object(py::none()); }

// Fatal report: _AddLog, then its result to _RaiseException.
void FatalEC(const char* logType, const char* directName, py::object errCode, py::object msg) {
    py::object mgr = Manager();
    if (mgr.is_none()) {
        Direct(directName)(errCode, msg);
        return;
    }
    py::object res = mgr.attr("_AddLog")(LT(logType), py::arg("msg_") = msg, py::arg("errCode_") = errCode);
    refs->LogUtil.attr("_RaiseException")(res);
}

// Task-level info/warning type: demoted to the framework type at a silent
// framework log level unless bAC_ asks for the task type.
py::object TaskOrFwType(py::handle bAC, const char* xtype, const char* fwtype) {
    if (Truth(bAC)) return LT(xtype);
    return Truth(refs->VLoggingImpl.attr("_IsSilentFwLogLevel")()) ? LT(fwtype) : LT(xtype);
}

// Text of a caught system exception on the direct path.
py::object ComposeXcpText(py::object msg, py::object sysOpXcp, py::object tb) {
    if (sysOpXcp.is_none()) return msg;
    py::object text = py::str("sysOpXcp: {}").format(py::str(sysOpXcp));
    if (!msg.is_none()) text = msg.attr("__add__")(py::str("\n")).attr("__add__")(text);
    if (!tb.is_none()) text = text.attr("__add__")(py::str("\ntraceback: {}").format(py::str(tb)));
    return text;
}

py::object MsgOrDefault(py::object msg) { return msg.is_none() ? py::object(py::str(kDefaultXcpText)) : msg; }

void DefineFunctions(py::module_& m) {
    const auto none = py::none();
    // ------------------------------------------------ ordinary operations
    m.def("_IsReleaseModeEnabled", []() -> py::object {
        py::object mgr = Manager();
        if (mgr.is_none()) return Direct("_IsReleaseModeEnabled")();
        return mgr.attr("_isReleaseModeEnabled");
    });
    m.def("_PrintException", [](py::object anyXcp_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_PrintException")(anyXcp_);
            return;
        }
        mgr.attr("_AddLog")(LT("FTL"), py::arg("msg_") = anyXcp_, py::arg("logportOpOption_") = Opt("ePrintXcpOnly"));
    }, py::arg("anyXcp_"));
    m.def("_GetFormattedTraceback", []() { return refs->LogUtil.attr("_GetFormattedTraceback")(); });
    m.def("_LogOEC", [](py::object bFatal_, py::object errCode_) { Direct("_LogOEC")(bFatal_, errCode_); },
          py::arg("bFatal_"), py::arg("errCode_"));
    m.def("_LogNewline", []() {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_LogNewline")();
            return;
        }
        mgr.attr("_AddLog")(LT("FREE"), py::arg("msg_") = refs->CommonDefines.attr("_CHAR_SIGN_LF"));
    });
    m.def("_LogFree", [](py::object msg_) { Dispatch("FREE", "_LogFree", msg_); }, py::arg("msg_"));
    m.def("_XLogTrace", [](py::object msg_) { Dispatch("XTRC", "_XLogTrace", msg_); }, py::arg("msg_"));
    m.def("_XLogDebug", [](py::object msg_) { Dispatch("XDBG", "_XLogDebug", msg_); }, py::arg("msg_"));
    m.def("_LogInfo", [](py::object msg_) { Dispatch("INF", "_LogInfo", msg_); }, py::arg("msg_"));
    m.def("_XLogInfo", [](py::object msg_, py::object bAC_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_XLogInfo")(msg_, py::arg("bAC_") = bAC_);
            return;
        }
        mgr.attr("_AddLog")(TaskOrFwType(bAC_, "XINF", "INF"), py::arg("msg_") = msg_);
    }, py::arg("msg_"), py::arg("bAC_") = false);
    m.def("_LogKPI", [](py::object msg_) { Direct("_LogKPI")(msg_, py::arg("bForce_") = true); }, py::arg("msg_"));
    m.def("_LogUrgentWarning", [](py::object msg_) { Direct("_LogUrgentWarning")(msg_, py::arg("bForce_") = true); },
          py::arg("msg_"));
    m.def("_LogWarning", [](py::object msg_) { Dispatch("WNG", "_LogWarning", msg_); }, py::arg("msg_"));
    m.def("_XLogWarning", [](py::object msg_, py::object bAC_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_XLogWarning")(msg_, py::arg("bAC_") = bAC_);
            return;
        }
        mgr.attr("_AddLog")(TaskOrFwType(bAC_, "XWNG", "WNG"), py::arg("msg_") = msg_);
    }, py::arg("msg_"), py::arg("bAC_") = false);
    m.def("_LogErrorEC", [](py::object errCode_, py::object msg_) { DispatchEC("ERR", "_LogErrorEC", errCode_, msg_); },
          py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_XLogErrorEC", [](py::object errCode_, py::object msg_, py::object bECSM_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_XLogErrorEC")(errCode_, msg_, py::arg("bECSM_") = bECSM_);
            return;
        }
        mgr.attr("_AddLog")(LT("XERR"), py::arg("msg_") = msg_, py::arg("errCode_") = errCode_,
                            py::arg("logportOpOption_") = StrictOption(bECSM_));
    }, py::arg("errCode_"), py::arg("msg_") = none, py::arg("bECSM_") = false);
    m.def("_LogNotSupportedEC", [](py::object errCode_, py::object msg_) {
        DispatchEC("ERR_NSY", "_LogNotSupportedEC", errCode_, msg_);
    }, py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_XLogNotSupportedEC", [](py::object errCode_, py::object msg_) {
        DispatchEC("XERR_NSY", "_XLogNotSupportedEC", errCode_, msg_);
    }, py::arg("errCode_"), py::arg("msg_") = none);

    // ------------------------------------------- fatal and error reports
    m.def("_LogFatalEC", [](py::object errCode_, py::object msg_) { FatalEC("FTL", "_LogFatalEC", errCode_, msg_); },
          py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_XLogFatalEC", [](py::object errCode_, py::object msg_, py::object bECSM_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_XLogFatalEC")(errCode_, msg_, py::arg("bECSM_") = bECSM_);
            return;
        }
        py::object res = mgr.attr("_AddLog")(LT("XFTL"), py::arg("msg_") = msg_, py::arg("errCode_") = errCode_,
                                             py::arg("logportOpOption_") = StrictOption(bECSM_));
        refs->LogUtil.attr("_RaiseException")(res);
    }, py::arg("errCode_"), py::arg("msg_") = none, py::arg("bECSM_") = false);
    m.def("_LogBadUseEC", [](py::object errCode_, py::object msg_) { FatalEC("FTL_BU", "_LogBadUseEC", errCode_, msg_); },
          py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_LogImplErrorEC",
          [](py::object errCode_, py::object msg_) { FatalEC("FTL_IE", "_LogImplErrorEC", errCode_, msg_); },
          py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_LogNotImplementedEC",
          [](py::object errCode_, py::object msg_) { FatalEC("FTL_NIY", "_LogNotImplementedEC", errCode_, msg_); },
          py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_LogSysErrorEC",
          [](py::object errCode_, py::object msg_) { FatalEC("FTL_SOE", "_LogSysErrorEC", errCode_, msg_); },
          py::arg("errCode_"), py::arg("msg_") = none);
    m.def("_LogSysExceptionEC", [](py::object errCode_, py::object msg_, py::object sysOpXcp_, py::object xcpTraceback_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_LogSysExceptionEC")(errCode_, ComposeXcpText(msg_, sysOpXcp_, xcpTraceback_));
            return;
        }
        mgr.attr("_AddLog")(LT("FTL_SOX"), py::arg("msg_") = MsgOrDefault(msg_), py::arg("errCode_") = errCode_,
                            py::arg("sysOpXcp_") = sysOpXcp_, py::arg("xcpTraceback_") = xcpTraceback_);
    }, py::arg("errCode_"), py::arg("msg_"), py::arg("sysOpXcp_"), py::arg("xcpTraceback_"));
    m.def("_XLogSysExceptionEC", [](py::object errCode_, py::object msg_, py::object sysOpXcp_, py::object bECSM_) {
        // The traceback of the exception being handled, taken first, in the calling thread.
        py::object tb = refs->self.attr("_GetFormattedTraceback")();
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_LogSysExceptionEC")(errCode_, ComposeXcpText(msg_, sysOpXcp_, tb), py::arg("bECSM_") = bECSM_);
            return;
        }
        mgr.attr("_AddLog")(LT("XFTL_SOX"), py::arg("msg_") = MsgOrDefault(msg_), py::arg("errCode_") = errCode_,
                            py::arg("sysOpXcp_") = sysOpXcp_, py::arg("xcpTraceback_") = tb,
                            py::arg("logportOpOption_") = StrictOption(bECSM_));
    }, py::arg("errCode_"), py::arg("msg_"), py::arg("sysOpXcp_"), py::arg("bECSM_") = false);
    m.def("_LogUnhandledZeqBaseXcpEC", [](py::object errCode_, py::object zeqBaseXcp_) {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_PrintException")(zeqBaseXcp_, py::arg("bForce_") = true);
            return;
        }
        py::object attrName = texts.Raw("ePreDefinedMethod_IsZeqBaseException");
        bool isBase = false;
        if (py::isinstance<py::str>(attrName) && py::len(attrName) > 0) {
            py::object found = py::getattr(zeqBaseXcp_, attrName, py::none());
            isBase = !found.is_none() && Truth(zeqBaseXcp_.attr("isZeqBaseXcp"));
        }
        if (isBase) {
            mgr.attr("_AddLog")(LT("FTL_SOX"), py::arg("msg_") = py::none(), py::arg("errCode_") = errCode_,
                                py::arg("sysOpXcp_") = py::none(), py::arg("xcpTraceback_") = py::none(),
                                py::arg("unhZeqBaseXcp_") = zeqBaseXcp_);
            return;
        }
        Direct("_PrintException")(zeqBaseXcp_, py::arg("bForce_") = true);
        Direct("_LogOEC")(true, refs->EFwErrorCode.attr("VFE_00436"));
    }, py::arg("errCode_"), py::arg("zeqBaseXcp_"));
    m.def("_CreateLogFatalEC", [](py::object bFW_, py::object errCode_, py::object msg_,
                                  py::object bDueToXCmdAbort_) -> py::object {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_LogImplErrorEC")(errCode_, msg_);
            return py::none();
        }
        py::object opt = Truth(bDueToXCmdAbort_) ? Opt("eCreateLogOnlyByAbortCmd") : Opt("eCreateLogOnly");
        return mgr.attr("_AddLog")(Truth(bFW_) ? LT("FTL") : LT("XFTL"), py::arg("msg_") = msg_,
                                   py::arg("errCode_") = errCode_, py::arg("logportOpOption_") = opt);
    }, py::arg("bFW_"), py::arg("errCode_"), py::arg("msg_") = none, py::arg("bDueToXCmdAbort_") = false);
    m.def("_CreateLogImplErrorEC", [](py::object errCode_, py::object msg_) -> py::object {
        py::object mgr = Manager();
        if (mgr.is_none()) {
            Direct("_LogImplErrorEC")(errCode_, msg_);
            return py::none();
        }
        return mgr.attr("_AddLog")(LT("FTL_IE"), py::arg("msg_") = msg_, py::arg("errCode_") = errCode_,
                                   py::arg("logportOpOption_") = Opt("eCreateLogOnly"));
    }, py::arg("errCode_"), py::arg("msg_") = none);

    // ------------------------------------------------- task-error accessors
    m.def("_GetCurrentXTaskError", []() -> py::object {
        py::object mgr = Manager();
        return mgr.is_none() ? py::object(py::none()) : mgr.attr("_GetCurrentXTaskError")();
    });
    m.def("_GetCurrentXTaskErrorEntry", [](py::object xuErrUniqueID_) -> py::object {
        py::object mgr = Manager();
        return mgr.is_none() ? py::object(py::none()) : mgr.attr("_GetCurrentXTaskErrorEntry")(xuErrUniqueID_);
    }, py::arg("xuErrUniqueID_"));
    m.def("_ClearCurrentXTaskError", []() -> py::object {
        py::object mgr = Manager();
        return mgr.is_none() ? py::object(py::bool_(false)) : mgr.attr("_ClearCurrentXTaskError")();
    });
    auto setOnly = [&m, none](const char* name, const char* logType) {
        m.def(name, [logType](py::object errCode_, py::object msg_) {
            py::object mgr = Manager();
            if (mgr.is_none()) return;
            mgr.attr("_AddLog")(LT(logType), py::arg("msg_") = msg_, py::arg("errCode_") = errCode_,
                                py::arg("logportOpOption_") = Opt("eSetErrorOnly"));
        }, py::arg("errCode_"), py::arg("msg_") = none);
    };
    setOnly("_SetXErrorEC", "XERR");
    setOnly("_SetXFatalErrorEC", "XFTL");
    m.def("_PrintSummary", []() {
        py::object mgr = Manager();
        if (!mgr.is_none()) mgr.attr("_PrintSummary")();
    });
}

}  // namespace

PYBIND11_MODULE(logport, m, py::mod_gil_not_used()) {
    m.doc() = "The logging interface of the framework.";
    refs.Create();
    refs->self = py::reinterpret_borrow<py::object>(m);
    refs->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    constexpr const char* kConsts = "_rfw.fwssys.fwcore.logging.logconsts";
    refs->ELogType = zeqkit::ImportFrom(m, kConsts, "_ELogType");
    refs->ELogPortOperationOption = zeqkit::ImportFrom(m, kConsts, "_ELogPortOperationOption");
    refs->LogUtil = zeqkit::ImportFrom(m, kConsts, "_LogUtil");
    refs->AbsLogAdmin = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.alogadmin", "_AbsLogAdmin");
    refs->CommonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->CoreTDbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->ECoreTextID = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->EFwErrorCode = py::module_::import("_rfw.fwssys.fwerrh.coreerrorcodes").attr("_EFwErrorCode");
    refs->VLoggingImpl = refs->vlogport.attr("_VLoggingImpl");
    DefineFunctions(m);
}
