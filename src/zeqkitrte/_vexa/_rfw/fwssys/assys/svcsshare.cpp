// Subsystem share: the feature switches of the optional subsystems (_SSC)
// and the process-wide state several subsystems share (_SvcSShare): the main
// task, the lifecycle run-state holder, the once-only warnings about
// disabled subsystems and the count of booked keyboard interrupts. The module
// functions are how other modules reach both.
//
// _SSC combines a fixed feature mask with three run-time policies of the
// run-time configuration and answers afresh at each call. _SvcSShare keeps
// its state in private class attributes; the share lock (a re-entrant lock,
// itself a class attribute that injection renews) orders the warning step,
// the keyboard-interrupt booking and the main-task access. The run-state
// holder and the configuration are read without the lock (single reference
// reads).
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object flagCls;        // _SSC._ESSCF
    py::object intFlag;        // enum.IntFlag
    py::object cfg;            // _SSC.__RTE_CFG
    py::object mask;           // _SSC.__SUBSYSTEM_CONFIG_BM
    py::object rteConfigCls;   // _CoreRteConfig
    py::object subSysID;       // _ESubSysID
    py::object textIDs, errorCodes, logport, vlogport;
    zeqkit::TextDb texts;
    py::object colon;          // _CommonDefines._CHAR_SIGN_COLON
    py::object share;          // _SvcSShare
    py::object rlock;          // threading.RLock
};
zeqkit::ModuleState<Refs> refs;

constexpr const char* kLstWng = "_SvcSShare__lstWng";
constexpr const char* kNumKBI = "_SvcSShare__numKBI";
constexpr const char* kTheMXT = "_SvcSShare__theMXT";
constexpr const char* kTheLck = "_SvcSShare__theLck";
constexpr const char* kRteSt = "_SvcSShare__rteSt";

// ------------------------------------------------------- feature switches

bool IsInstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Every flag (one flag, or a list of flags) set in the mask; false for a mask
// or flag that is no flag enumeration or of another type than the mask.
bool IsSubsysFlagSet(const py::object& mask, const py::object& flags) {
    if (!IsInstance(mask, refs->intFlag)) return false;
    py::list lst;
    if (py::isinstance<py::list>(flags)) {
        lst = py::reinterpret_borrow<py::list>(flags);
    } else {
        lst.append(flags);
    }
    for (py::handle f : lst) {
        if (Py_TYPE(f.ptr()) != Py_TYPE(mask.ptr())) return false;
        if (!IsInstance(f, refs->intFlag)) return false;
        if (!Truth(mask.attr("__and__")(f))) return false;
    }
    return true;
}

bool MaskHas(const char* flag) { return IsSubsysFlagSet(refs->mask, refs->flagCls.attr(flag)); }

bool XMsgEnabled() { return !Truth(refs->cfg.attr("_isSubSystemMessagingDisabled")); }
bool XmpEnabled() { return !Truth(refs->cfg.attr("_isSubSystemMultiProcessingDisabled")); }
bool TmrConfigured() { return MaskHas("eSubsysTmrMgr"); }
bool WithMsg(const char* flag) { return XMsgEnabled() && MaskHas(flag); }
bool AnonymousAddressing() { return WithMsg("eAnonymousAddressing"); }

void DefineSSC(py::module_& m) {
    ClassBuilder b(m, "_SSC", py::tuple());
    {
        ClassBuilder f(m, "_ESSCF", py::make_tuple(refs->intFlag));
        f.Attr("eNone", py::int_(0));
        int v = 2;
        for (const char* n : {"eSubsysTmrMgr", "eIntQueueSupport", "eSelfExtMessaging", "eAutoCreateCluster",
                              "eAnonymousAddressing", "eCustomPayloadSerDes", "eNegativeDispatchFilters",
                              "eMandatorySenderExtQueue"}) {
            f.Attr(n, py::int_(v));
            v <<= 1;
        }
        f.Property("_compactName", [](py::handle self) {
            py::object name = self.attr("name");
            if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
            return name[py::slice(1, std::nullopt, std::nullopt)];
        });
        for (auto [q, flag] : {std::pair{"_IsIntQueueSupportSet", "eIntQueueSupport"},
                               {"_IsSelfExtMessaging", "eSelfExtMessaging"},
                               {"_IsSubsysTmrMgrSet", "eSubsysTmrMgr"},
                               {"_IsAutoCreateClusterSet", "eAutoCreateCluster"},
                               {"_IsAnonymousAddressingSet", "eAnonymousAddressing"},
                               {"_IsNegativeDispatchFiltersSet", "eNegativeDispatchFilters"},
                               {"_IsMandatorySenderExtQueueSet", "eMandatorySenderExtQueue"},
                               {"_IsCustomPayloadSerDesSet", "eCustomPayloadSerDes"}}) {
            const char* fl = flag;
            f.Static(q, [fl](py::object eSubsysMask_) { return IsSubsysFlagSet(eSubsysMask_, refs->flagCls.attr(fl)); },
                     py::arg("eSubsysMask_"));
        }
        f.Static("__IsSubsysFlagSet", &IsSubsysFlagSet, py::arg("eSubsysMask_"), py::arg("eBitFlags_"));
        refs->flagCls = f.Build({StdAttr("enum", "unique")});
        py::delattr(m, "_ESSCF");
        refs->flagCls.attr("__qualname__") = "_SSC._ESSCF";
    }
    refs->cfg = refs->rteConfigCls.attr("_GetInstance")();
    refs->mask = refs->flagCls.attr("eNone").attr("__or__")(refs->flagCls.attr("eAutoCreateCluster"));
    b.Attr("_ESSCF", refs->flagCls);
    b.Attr("__RTE_CFG", refs->cfg);
    b.Attr("__SUBSYSTEM_CONFIG_BM", refs->mask);
    b.Static("_IsSubsysXMsgEnabled", &XMsgEnabled);
    b.Static("_IsSubsysXmpEnabled", &XmpEnabled);
    b.Static("_IsSubsysXmpXcpTrackingDisabled", []() { return refs->cfg.attr("_isExceptionTrackingOfChildProcessesDisabled"); });
    b.Static("_IsSubsysTmrConfigured", &TmrConfigured);
    b.Static("_IsInternalQueueSupportEnabled", []() { return WithMsg("eIntQueueSupport"); });
    b.Static("_IsSelfExternalMessagingEnabled", []() { return WithMsg("eSelfExtMessaging"); });
    b.Static("_IsAnonymousAddressingEnabled", &AnonymousAddressing);
    b.Static("_IsAutoCreateClusterEnabled", []() { return MaskHas("eAutoCreateCluster"); });
    b.Static("_IsNegativeDispatchFiltersEnabled",
             []() { return AnonymousAddressing() && MaskHas("eNegativeDispatchFilters"); });
    b.Static("_IsCustomPayloadSerDesEnabled", []() { return WithMsg("eCustomPayloadSerDes"); });
    b.Static("_IsSenderExternalQueueSupportMandatory", []() { return WithMsg("eMandatorySenderExtQueue"); });
    b.Build();
}

// ------------------------------------------------------------ share state

py::object ShareAttr(const char* name) { return refs->share.attr(name); }

// Runs f while holding the share lock (zeqkit/mutexscope.hpp); released on
// every exit. The lock is a threading.RLock, taken as a context manager,
// which cannot refuse a take; without a lock f runs alone.
template <typename F>
auto WithShareLock(F&& f) {
    py::object lck = ShareAttr(kTheLck);
    if (lck.is_none()) return f();
    return zeqkit::UnderMutex(nullptr, lck, f, f);
}

py::object Text(const py::object& textID) { return zeqkit::TextDb::Steal(refs->texts.Get(textID.ptr())); }

// Warning message of a disabled subsystem, with the annex text appended.
py::object WarningText(const char* textID, const py::object& annexID_) {
    py::object msg = refs->texts.Raw(textID);
    if (!IsInstance(annexID_, refs->textIDs)) return msg;
    py::object annex = refs->texts.Raw("eMisc_Shared_FmtStr_012").attr("format")(Text(annexID_));
    py::object head = msg[py::slice(std::nullopt, -1, std::nullopt)];
    return head + refs->colon + annex;
}

bool CheckOnDisabledSubsys(py::object eSSysID_, bool bWarn_, bool bForce_, py::object annexID_) {
    if (!IsInstance(eSSysID_, refs->subSysID)) return true;
    if (!Truth(eSSysID_.attr("_isPublicSubsystem"))) return false;
    bool enabled;
    const char *code, *textID;
    if (Truth(eSSysID_.attr("_isTmr"))) {
        enabled = TmrConfigured();
        code = "UE_00239";
        textID = "eLogMsg_FwSubsysShare_TID_001";
    } else if (Truth(eSSysID_.attr("_isMP"))) {
        enabled = XmpEnabled();
        code = "UE_00240";
        textID = "eLogMsg_FwSubsysShare_TID_002";
    } else {
        enabled = XMsgEnabled();
        code = "UE_00241";
        textID = "eLogMsg_FwSubsysShare_TID_003";
    }
    if (enabled) return false;
    if (!bWarn_) return true;
    return WithShareLock([&] {
        bool report = bForce_;
        py::object lst = ShareAttr(kLstWng);
        if (lst.is_none()) {
            lst = py::list();
            refs->share.attr(kLstWng) = lst;
        }
        py::object value = eSSysID_.attr("value");
        if (!lst.contains(value)) {
            report = true;
            lst.attr("append")(value);
        }
        if (report) refs->logport.attr("_XLogErrorEC")(refs->errorCodes.attr(code), WarningText(textID, annexID_));
        return true;
    });
}

bool IsSubsysDisabled(py::object eSSysID_) { return CheckOnDisabledSubsys(eSSysID_, false, false, py::none()); }
bool WarnOnDisabledSubsys(py::object eSSysID_, bool bForce_, py::object annexID_) {
    return CheckOnDisabledSubsys(eSSysID_, true, bForce_, annexID_);
}

py::object GetMainXTask() {
    return WithShareLock([&]() -> py::object {
        py::object t = ShareAttr(kTheMXT);
        if (t.is_none()) return t;
        if (Truth(t.attr("isAttachedToFW"))) return t;
        refs->share.attr(kTheMXT) = py::none();
        return py::none();
    });
}

py::object BookKBI(py::object wngMsg_, bool bIgnoreWng_) {
    WithShareLock([&] {
        if (!bIgnoreWng_) refs->vlogport.attr("_LogUrgentWarning")(wngMsg_, py::arg("bForce_") = true);
        refs->share.attr(kNumKBI) = ShareAttr(kNumKBI) + py::int_(1);
        return 0;
    });
    return ShareAttr(kNumKBI);
}

void DepInjection(py::object dinjCmd_) {
    if (Truth(dinjCmd_.attr("isDeInject"))) {
        py::object lst = ShareAttr(kLstWng);
        if (py::isinstance<py::list>(lst)) lst.attr("clear")();
        refs->share.attr(kLstWng) = py::none();
        refs->share.attr(kTheMXT) = py::none();
        return;
    }
    refs->share.attr(kNumKBI) = py::int_(0);
    refs->share.attr(kTheLck) = refs->rlock();
}

py::object SubSys(const char* name) { return refs->subSysID.attr(name); }
py::object Config() { return refs->rteConfigCls.attr("_GetInstance")(); }

void DefineShare(py::module_& m, const py::object& runStateIF) {
    ClassBuilder b(m, "_SvcSShare", py::tuple());
    b.Slots({});
    b.Attr("__lstWng", py::none());
    b.Attr("__numKBI", py::int_(0));
    b.Attr("__theMXT", py::none());
    b.Attr("__theLck", refs->rlock());
    b.Attr("__rteSt", runStateIF());
    b.Method("__init__", [](py::handle) {});
    b.Static("_HMDivCE", []() { return ShareAttr(kRteSt); });
    b.Static("_HMDivCG", [](py::object rs_) { refs->share.attr(kRteSt) = rs_; }, py::arg("rs_"));
    b.Static("_GetMainXTask", &GetMainXTask);
    b.Static("_SetMainXTask", [](py::object mainXT_) {
        WithShareLock([&] {
            refs->share.attr(kTheMXT) = mainXT_;
            return 0;
        });
    }, py::arg("mainXT_"));
    b.Static("_IsSubsysDisabled", &IsSubsysDisabled, py::arg("eSSysID_"));
    b.Static("_WarnOnDisabledSubsys", &WarnOnDisabledSubsys, py::arg("eSSysID_"), py::arg("bForce_") = false,
             py::arg("annexID_") = py::none());
    b.Static("_BookKBI", &BookKBI, py::arg("wngMsg_"), py::arg("bIgnoreWng_") = false);
    b.Static("_DepInjection", &DepInjection, py::arg("dinjCmd_"));
    b.Static("__CheckOnDisabledSubsys", &CheckOnDisabledSubsys, py::arg("eSSysID_"), py::arg("bWarn_") = true,
             py::arg("bForce_") = false, py::arg("annexID_") = py::none());
    refs->share = b.Build();
}

void DefineFunctions(py::module_& m) {
    const py::object none = py::none();
    auto warnOn = [](const char* sys) {
        return [sys](bool bForce_, py::object annexID_) { return WarnOnDisabledSubsys(SubSys(sys), bForce_, annexID_); };
    };
    m.def("_HMDivCF", []() { return ShareAttr(kRteSt); });
    m.def("_IsRteCfgFrozen", []() { return Config().attr("_isRteCfgFrozen"); });
    m.def("_IsLogRDConsoleSinkEnabled", []() { return !Truth(Config().attr("_isLogRDConsoleSinkDisabled")); });
    m.def("_IsLogRDActiveServiceRequired", []() { return Config().attr("_isLogRDActiveServiceRequired"); });
    m.def("_GetRteConfig", &Config);
    m.def("_IsSubsysDisabled", &IsSubsysDisabled, py::arg("eSSysID_"));
    m.def("_WarnOnDisabledSubsys", &WarnOnDisabledSubsys, py::arg("eSSysID_"), py::arg("bForce_") = false,
          py::arg("annexID_") = none);
    m.def("_IsSubsysTmrDisabled", []() { return IsSubsysDisabled(SubSys("eTmr")); });
    m.def("_WarnOnDisabledSubsysTmr", warnOn("eTmr"), py::arg("bForce_") = false, py::arg("annexID_") = none);
    m.def("_IsSubsysMPDisabled", []() { return IsSubsysDisabled(SubSys("eMP")); });
    m.def("_WarnOnDisabledSubsysMP", warnOn("eMP"), py::arg("bForce_") = false, py::arg("annexID_") = none);
    m.def("_IsSubsysMPXcpTrackingDisabled", []() { return refs->cfg.attr("_isExceptionTrackingOfChildProcessesDisabled"); });
    m.def("_IsSubsysMsgDisabled", []() { return IsSubsysDisabled(SubSys("eMsg")); });
    m.def("_WarnOnDisabledSubsysMsg", warnOn("eMsg"), py::arg("bForce_") = false, py::arg("annexID_") = none);
    m.def("_BookKBI", &BookKBI, py::arg("wngMsg_"), py::arg("bIgnoreWng_") = false);
    py::object sscCls = m.attr("_SSC");
    for (const char* q : {"_IsInternalQueueSupportEnabled", "_IsSenderExternalQueueSupportMandatory",
                          "_IsCustomPayloadSerDesEnabled", "_IsAutoCreateClusterEnabled",
                          "_IsAnonymousAddressingEnabled", "_IsSelfExternalMessagingEnabled",
                          "_IsNegativeDispatchFiltersEnabled"}) {
        py::object fn = sscCls.attr(q);
        m.def(q, [fn]() { return fn(); });
    }
}

}  // namespace

PYBIND11_MODULE(svcsshare, m, py::mod_gil_not_used()) {
    m.doc() = "Subsystem feature switches and the subsystem share.";
    refs.Create();
    refs->intFlag = StdAttr("enum", "IntFlag");
    refs->rlock = StdAttr("threading", "RLock");
    refs->errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->rteConfigCls = zeqkit::ImportFrom(m, "_rfwa.corerteconfig", "_CoreRteConfig");
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    refs->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = refs->vlogport;
    m.attr("logport") = refs->logport;
    refs->subSysID = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_ESubSysID");
    refs->colon = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_CHAR_SIGN_COLON");
    refs->textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->texts.Load();
    const py::object runStateIF = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifliferunstate", "_HCSLZ");

    DefineSSC(m);
    DefineShare(m, runStateIF);
    DefineFunctions(m);
}
